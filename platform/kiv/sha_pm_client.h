// Health-agent client (simulated platform). Records every call (see kiv_control.h); while the
// heartbeat runs, a thread counts beats every `interval` seconds. SHA_PM_FAIL=1 makes every call
// return -1; SHA_PM_LOG=PATH appends one line per call to PATH.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kiv {
namespace sha {

class ShaPmClient {
 public:
  explicit ShaPmClient(const std::string& processName);
  ~ShaPmClient();
  ShaPmClient(const ShaPmClient&) = delete;
  ShaPmClient& operator=(const ShaPmClient&) = delete;

  int Start();
  int StartProcessHeartbeat(uint32_t interval, uint32_t timeout);
  int StopProcessHeartbeat();
  int Stop();

  uint64_t BeatCount() const;

 private:
  void beatLoop(uint32_t interval);

  std::string processName_;
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::thread beater_;
  bool beating_ = false;
  uint64_t beats_ = 0;
};

}  // namespace sha
}  // namespace kiv
