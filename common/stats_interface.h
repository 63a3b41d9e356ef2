// The four thread-owning modules report to quendel::LUMOStats through this interface. Only the
// command-server thread calls it, while the modules' own threads run.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quendel {

class LUMOStatsInterface {
 public:
  // Adds or overwrites the module's counters; never removes an entry.
  virtual void getStats(std::map<std::string, uint64_t>& stats) = 0;
  // One entry per thread: "RUNNING" when it answered since the last requestHeartbeat, else
  // "BUSY/ABORTED"; then clears the answers.
  virtual void getThreadStatus(std::map<std::string, std::string>& status) = 0;
  virtual void requestHeartbeat() = 0;
  virtual void enableDebug() = 0;
  virtual void disableDebug() = 0;
  virtual ~LUMOStatsInterface() = default;
};

}  // namespace quendel
