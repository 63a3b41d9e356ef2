// quendel::CfgMsgDispatcher: the configuration thread. It pops one database transaction at a
// time from the configuration queue, applies its items in order to ConfigCache and to the IDS
// switch, and, when the cache changed, compiles every profile into the staging trie and
// commits it as the active trie. Nothing is written back to the database.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/uuid.h"
#include "config/config_item.h"
#include "config/harrowdb_client.h"

// The IDS switch for code outside the daemon that looks it up by name; written only by the
// dispatcher thread, never read by the daemon.
extern "C" __attribute__((visibility("default"))) bool _lumoIdsEnabled;

namespace quendel {

class CfgMsgDispatcher {
 public:
  // `client` may be null (no generation query is made then).
  CfgMsgDispatcher(std::shared_ptr<ConfigQueue> queue, std::shared_ptr<HarrowdbClient> client);

  // Thread body: returns after an exit command or an unknown command; a std::exception ends
  // the process with status 1.
  void run();
  void dispatchLoop();
  // Applies one entry; false only when the compilation failed.
  bool processConfigUpdate(ConfigQueueEntry& entry);
  // Logs the realisation status; nothing is sent.
  void updateRuntimeStatus(uint32_t error, const std::string& meta);
  // Queues the exit command (application thread).
  void stop();

  bool ids() const { return idsEnabled.load(); }
  const std::string& toggleId() const { return toggleUuid; }

 private:
  // Per item type; false from applyBarrier ends the walk over the entry.
  bool applyBarrier(const ConfigItem& item, uint64_t& maxBarrier);
  // `named`, when not null, collects the id of a profile that a SET item names.
  void applyContextProfile(const ConfigItem& item, UuidSet* named);
  // After an initial sync: removes every stored profile that the sync did not name.
  void removeProfilesMissingFrom(const UuidSet& named);
  void applySecurityFeatureToggle(const ConfigItem& item);
  void applyLcpL7(const ConfigItem& item);

  std::shared_ptr<ConfigQueue> queue;
  std::shared_ptr<HarrowdbClient> client;
  bool runtimeStatusError = false;
  std::atomic<bool> idsEnabled{false};
  std::string toggleUuid;
};

}  // namespace quendel
