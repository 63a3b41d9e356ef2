/*
 * Fans requests out to the registered modules and moves the FQDN configuration between files and
 * the active trie. Statistics, heartbeat tests and debug switches walk the module list in
 * registration order, with results gathering in the public maps. The configuration calls go
 * through ConfigCache: dumping and matching read its current trie, while loading fills a separate
 * trie and swaps it in only once complete.
 */
#include "control/lumo_stats.h"

#include <sys/socket.h>

#include <memory>
#include <thread>

#include "config/config_cache.h"
#include "config/trie_regex.h"
#include "control/config_file.h"
#include "logging/logger.h"

namespace quendel {

LUMOStats::LUMOStats() : socketFd(-1) {}

LUMOStats::~LUMOStats() = default;

void LUMOStats::registerModule(LUMOStatsInterface* module) { modules.push_back(module); }

void LUMOStats::collectStats() {
  for (LUMOStatsInterface* module : modules) module->getStats(stats);
}

void LUMOStats::testThreads() {
  for (LUMOStatsInterface* module : modules) {
    module->requestHeartbeat();
    // The pause falls inside the loop, so the caller is blocked for the pause times the number of
    // modules: three modules at 2000 ms take 6 s before the first status is read.
    std::this_thread::sleep_for(heartbeatPause);
  }
  for (LUMOStatsInterface* module : modules) module->getThreadStatus(threadStatus);
}

void LUMOStats::enableDebug() {
  daemonLogLevel.store(kiv::LVL_DEBUG, std::memory_order_relaxed);
  kiv::Logger::logLevel.store(kiv::LVL_DEBUG, std::memory_order_relaxed);
  for (LUMOStatsInterface* module : modules) module->enableDebug();
}

void LUMOStats::disableDebug() {
  daemonLogLevel.store(kiv::LVL_INFO, std::memory_order_relaxed);
  kiv::Logger::logLevel.store(kiv::LVL_INFO, std::memory_order_relaxed);
  for (LUMOStatsInterface* module : modules) module->disableDebug();
}

void LUMOStats::run() { daemonLog(kiv::LVL_INFO, "Starting lumo stats server"); }

void LUMOStats::stop() { ::shutdown(socketFd, SHUT_RDWR); }

bool LUMOStats::dumpConfig(const std::string& path) {
  // The shared pointer keeps this trie alive through the dump even if another becomes active
  // meanwhile.
  std::shared_ptr<TrieRegexInterface> trie = ConfigCache::GetInstance()->GetActiveTrie();
  ExpressionUUIDTable table;
  trie->dumpExpressionUUIDTable(table);
  return writeConfigFile(path, table);
}

bool LUMOStats::loadConfig(const std::string& path) {
  ExpressionUUIDTable table;
  if (!readConfigFile(path.c_str(), table)) {
    daemonLog(kiv::LVL_ERROR, "lumo stats server: failed to process input config with name %s",
              path.c_str());
    return false;
  }
  auto trie = std::make_shared<TrieRegexInterface>(0);
  for (const auto& entry : table) {
    // An expression with three ids is added three times, once per id; a single refusal discards
    // everything added so far.
    for (const Uuid& id : entry.second) {
      if (!trie->addExpression(entry.first, id)) {
        daemonLog(kiv::LVL_ERROR, "failed to add regex %s", entry.first.c_str());
        return false;
      }
    }
  }
  // On return `trie` holds the trie that was active; it is released here, outside the lock.
  ConfigCache::GetInstance()->ReplaceActiveTrie(trie);
  return true;
}

UuidSet LUMOStats::matchFqdn(const std::string& name) {
  std::shared_ptr<TrieRegexInterface> trie = ConfigCache::GetInstance()->GetActiveTrie();
  UuidSet result;
  trie->getMatchingUUIDs(std::string(name), result);
  return result;
}

}  // namespace quendel
