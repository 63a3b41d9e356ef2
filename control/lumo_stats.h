// quendel::LUMOStats: the daemon's one statistics object. The four thread-owning modules register
// with it at construction; the command server uses it to collect counters, test the modules'
// threads, switch debug logging, and dump, load and match the active FQDN configuration.
//
// Threads: registerModule runs during start-up on the application thread; every other
// operation runs on the command-server thread, one command at a time, so nothing here locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/stats_interface.h"
#include "common/uuid.h"

namespace quendel {

class LUMOStats {
 public:
  LUMOStats();
  ~LUMOStats();
  LUMOStats(const LUMOStats&) = delete;
  LUMOStats& operator=(const LUMOStats&) = delete;

  // Appends the module (not owned; no check for null or duplicates).
  void registerModule(LUMOStatsInterface* module);
  // getStats of every module, in registration order, into `stats`.
  void collectStats();
  // requestHeartbeat of each module followed by one pause (2 s unless changed), then
  // getThreadStatus of every module into `threadStatus`.
  void testThreads();
  // Both log levels to 5 (DEBUG), then enableDebug of every module.
  void enableDebug();
  // Both log levels to 4 (INFO), then disableDebug of every module.
  void disableDebug();
  // Body of the statistics thread: logs its start and returns.
  void run();
  void stop();

  // Writes the active FQDN trie to `path` (control/config_file.h). False on any failure.
  bool dumpConfig(const std::string& path);
  // Reads `path` into a new trie and makes it the active one; on false the active trie stays.
  bool loadConfig(const std::string& path);
  // The ids of every expression of the active trie that matches `name`.
  UuidSet matchFqdn(const std::string& name);

  // The pause after each module's heartbeat request in testThreads (tests shorten it).
  void setHeartbeatPause(std::chrono::milliseconds pause) { heartbeatPause = pause; }

  std::vector<LUMOStatsInterface*> modules;
  std::map<std::string, uint64_t> stats;
  std::map<std::string, std::string> threadStatus;
  int socketFd;

 private:
  std::chrono::milliseconds heartbeatPause{2000};
};

}  // namespace quendel
