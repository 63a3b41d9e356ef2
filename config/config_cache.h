// ConfigCache: the process-wide store of context profiles (their FQDN attributes), the
// configuration generation number and the two FQDN tries.
//
// Threads: profiles and the staging trie belong to the configuration dispatcher thread.
// `mutex` guards only the two trie pointers and is never held while a trie is matched,
// filled or destroyed. Readers copy the active trie's pointer with GetActiveTrie() and match
// on the copy without a lock; the copy keeps that trie alive until they drop it.
// The instance is created on first use and never destroyed (threads may still use it while
// the process exits).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "common/uuid.h"
#include "config/trie_regex.h"
#include "platform/oxilfw/oxilfw.h"

// One stored context profile: its id and its FQDN attributes (key id 7, attribute id,
// pattern text, operator 0), held once each under the firewall library's order.
class ContextProfileEntry {
 public:
  explicit ContextProfileEntry(const Uuid& id);

  std::size_t AttributeCount() const;
  // Inserts a copy; an attribute equal under operator< leaves the set unchanged.
  void AddAttribute(const OxilFirewall::COxilFWL7Attribute& attribute);
  // Inserts a copy of every attribute into `out`.
  void CollectAttributes(std::set<OxilFirewall::COxilFWL7Attribute>& out) const;

  Uuid id;
  std::set<OxilFirewall::COxilFWL7Attribute> attributes;
};

using ProfileMap = std::unordered_map<Uuid, std::unique_ptr<ContextProfileEntry>, UuidXorHash>;

class ConfigCache {
 public:
  // The one instance, created on the first call (concurrent first calls make one instance).
  static ConfigCache* GetInstance();

  // A copy of the active trie's pointer, taken under `mutex`; never null.
  std::shared_ptr<quendel::TrieRegexInterface> GetActiveTrie();
  // Swaps `trie` in as the active trie under `mutex`; on return `trie` holds the trie that
  // was active, for the caller to release outside the lock. A null `trie` is refused (the
  // active trie stays). Staging trie, profiles, dirty flag and generation are untouched.
  void ReplaceActiveTrie(std::shared_ptr<quendel::TrieRegexInterface>& trie);

  // Dispatcher thread only.
  ContextProfileEntry* FindProfile(const Uuid& id);
  // True when a profile was stored under `id` (it is deleted); false changes nothing.
  bool RemoveProfile(const Uuid& id);
  // Takes ownership of `entry` (null is ignored); an entry stored under `id` is deleted.
  void SetProfile(const Uuid& id, ContextProfileEntry* entry);
  std::size_t ProfileCount() const;
  // The ids of every stored profile, in no particular order.
  std::vector<Uuid> ProfileIds() const;

  // Raises `generation` to `value` when larger (any thread).
  void UpdateGenerationNumber(uint64_t value);

  // Dispatcher thread only. Rebuilds the staging trie from every stored profile and stamps it
  // with `generation`. False (ERROR "failed to compile regex %s", staging trie emptied, active
  // trie untouched) at the first refused pattern.
  bool Compile();
  // Publishes the staging trie as the active one and installs a new empty staging trie. The
  // trie that was active is released after `mutex` is dropped.
  void Commit();
  // Dispatcher thread, after a successful Commit: clears `dirty`, unless the generation was
  // raised on another thread after Compile read it; then `dirty` stays set, so the raise is
  // compiled with the next entry instead of being lost. Same as `dirty = false` otherwise.
  void ClearDirty();

  // Set when profiles or the generation changed since the last successful commit. Written by
  // the dispatcher and by the database I/O thread (generation reply), hence atomic.
  std::atomic<bool> dirty{false};
  // Configuration generation number; starts at 0 and is only ever raised.
  std::atomic<uint64_t> generation{0};

  ConfigCache(const ConfigCache&) = delete;
  ConfigCache& operator=(const ConfigCache&) = delete;

 private:
  ConfigCache();
  ~ConfigCache() = delete;  // never destroyed

  ProfileMap profiles;
  uint64_t compiledGeneration = 0;  // stamped on the staging trie by the last Compile
  std::mutex mutex;
  std::shared_ptr<quendel::TrieRegexInterface> activeTrie;
  std::shared_ptr<quendel::TrieRegexInterface> stagingTrie;
};
