#include "config/config_cache.h"

#include <utility>

#include "logging/logger.h"

ContextProfileEntry::ContextProfileEntry(const Uuid& profileId) : id(profileId) {}

std::size_t ContextProfileEntry::AttributeCount() const { return attributes.size(); }

void ContextProfileEntry::AddAttribute(const OxilFirewall::COxilFWL7Attribute& attribute) {
  attributes.insert(attribute);
}

void ContextProfileEntry::CollectAttributes(
    std::set<OxilFirewall::COxilFWL7Attribute>& out) const {
  out.insert(attributes.begin(), attributes.end());
}

ConfigCache::ConfigCache()
    : activeTrie(std::make_shared<quendel::TrieRegexInterface>(0)),
      stagingTrie(std::make_shared<quendel::TrieRegexInterface>(0)) {}

ConfigCache* ConfigCache::GetInstance() {
  // Built once, thread-safely, and deliberately leaked: DPI workers, packet consumers and the
  // command server may still reach it while exit() runs static destructors.
  static ConfigCache* const instance = new ConfigCache();
  return instance;
}

std::shared_ptr<quendel::TrieRegexInterface> ConfigCache::GetActiveTrie() {
  std::lock_guard<std::mutex> lock(mutex);
  return activeTrie;
}

void ConfigCache::ReplaceActiveTrie(std::shared_ptr<quendel::TrieRegexInterface>& trie) {
  if (!trie) return;
  std::lock_guard<std::mutex> lock(mutex);
  activeTrie.swap(trie);
}

ContextProfileEntry* ConfigCache::FindProfile(const Uuid& id) {
  auto it = profiles.find(id);
  return it == profiles.end() ? nullptr : it->second.get();
}

bool ConfigCache::RemoveProfile(const Uuid& id) { return profiles.erase(id) > 0; }

void ConfigCache::SetProfile(const Uuid& id, ContextProfileEntry* entry) {
  if (entry == nullptr) return;
  std::unique_ptr<ContextProfileEntry> owned(entry);
  auto it = profiles.find(id);
  if (it != profiles.end()) {
    it->second = std::move(owned);
  } else {
    profiles.emplace(id, std::move(owned));
  }
}

std::size_t ConfigCache::ProfileCount() const { return profiles.size(); }

std::vector<Uuid> ConfigCache::ProfileIds() const {
  std::vector<Uuid> ids;
  ids.reserve(profiles.size());
  for (const auto& profile : profiles) ids.push_back(profile.first);
  return ids;
}

void ConfigCache::UpdateGenerationNumber(uint64_t value) {
  uint64_t current = generation.load();
  while (current < value) {
    if (generation.compare_exchange_weak(current, value)) {
      daemonLog(kiv::LVL_INFO, "Updated generation number from %lu to %lu",
                static_cast<unsigned long>(current), static_cast<unsigned long>(value));
      return;
    }
  }
  daemonLog(kiv::LVL_DEBUG, "No generation update required from %lu to %lu.",
            static_cast<unsigned long>(current), static_cast<unsigned long>(value));
}

bool ConfigCache::Compile() {
  for (const auto& profile : profiles) {
    std::set<OxilFirewall::COxilFWL7Attribute> attributes;
    profile.second->CollectAttributes(attributes);
    for (const auto& attribute : attributes) {
      if (!stagingTrie->addExpression(attribute.getString(), attribute.getUUID())) {
        daemonLog(kiv::LVL_ERROR, "failed to compile regex %s", attribute.getString().c_str());
        // Drop the half-filled trie: the next compile starts from an empty one.
        stagingTrie = std::make_shared<quendel::TrieRegexInterface>(0);
        return false;
      }
    }
  }
  compiledGeneration = generation.load();
  stagingTrie->generation = compiledGeneration;
  return true;
}

void ConfigCache::ClearDirty() {
  // Cleared first, checked second: a raise whose dirty mark this store overwrote is seen by
  // the check.
  dirty = false;
  if (generation.load() != compiledGeneration) dirty = true;
}

void ConfigCache::Commit() {
  // Made before the lock, and the trie that was active is released after it: the mutex never
  // covers a trie's construction or destruction.
  std::shared_ptr<quendel::TrieRegexInterface> fresh =
      std::make_shared<quendel::TrieRegexInterface>(0);
  {
    std::lock_guard<std::mutex> lock(mutex);
    activeTrie.swap(stagingTrie);
    stagingTrie.swap(fresh);
  }
  // `fresh` now holds the previously active trie; it goes here unless a reader still has it.
}
