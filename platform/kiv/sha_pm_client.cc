/*
 * Records each client call in a process-wide list, and in a file when SHA_PM_LOG names one, and
 * returns 0 or -1 as the override or SHA_PM_FAIL decides. The heartbeat is a real thread per
 * client that merely counts beats; it starts with a successful StartProcessHeartbeat and ends with
 * StopProcessHeartbeat or the destructor. Start and Stop are only recorded and do not touch it.
 */
#include "platform/kiv/sha_pm_client.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/kiv/kiv_control.h"

namespace {

struct Record {
  std::mutex mutex;
  std::vector<std::string> calls;
  int failOverride = -1;  // -1: SHA_PM_FAIL decides
};

Record& record() {
  static Record* r = new Record;
  return *r;
}

// Records the call; the result every call returns.
int note(const std::string& text) {
  Record& r = record();
  bool fail;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.calls.push_back(text);
    if (r.failOverride >= 0) {
      fail = r.failOverride == 1;
    } else {
      const char* v = std::getenv("SHA_PM_FAIL");
      fail = v != nullptr && std::strcmp(v, "1") == 0;
    }
  }
  if (const char* path = std::getenv("SHA_PM_LOG")) {
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\n", text.c_str());
      std::fclose(f);
    }
  }
  return fail ? -1 : 0;
}

}  // namespace

namespace kiv {
namespace sha {

ShaPmClient::ShaPmClient(const std::string& processName) : processName_(processName) {}

ShaPmClient::~ShaPmClient() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    beating_ = false;
    // Taking the thread out under the lock and joining after its release lets beatLoop, which
    // needs mutex_ to leave its wait, finish.
    t.swap(beater_);
  }
  cond_.notify_all();
  if (t.joinable()) t.join();
}

int ShaPmClient::Start() { return note(processName_ + " Start"); }

int ShaPmClient::StartProcessHeartbeat(uint32_t interval, uint32_t timeout) {
  const int rc = note(processName_ + " StartProcessHeartbeat " + std::to_string(interval) + " " +
                      std::to_string(timeout));
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> lock(mutex_);
  // A repeated start is recorded, but the running beat keeps its first interval.
  if (beating_) return 0;
  beating_ = true;
  // The interval is in seconds; 0 becomes 1, as a zero wait would make beatLoop spin. `timeout` is
  // only recorded.
  beater_ = std::thread(&ShaPmClient::beatLoop, this, interval == 0 ? 1 : interval);
  return 0;
}

int ShaPmClient::StopProcessHeartbeat() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!beating_) return note(processName_ + " StopProcessHeartbeat");
    beating_ = false;
    t.swap(beater_);
  }
  cond_.notify_all();
  if (t.joinable()) t.join();
  return note(processName_ + " StopProcessHeartbeat");
}

int ShaPmClient::Stop() { return note(processName_ + " Stop"); }

uint64_t ShaPmClient::BeatCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return beats_;
}

void ShaPmClient::beatLoop(uint32_t interval) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (beating_) {
    ++beats_;
    // The first beat counts at once, then one per interval. The predicate ends the wait early when
    // the heartbeat is stopped.
    cond_.wait_for(lock, std::chrono::seconds(interval), [this] { return !beating_; });
  }
}

}  // namespace sha

namespace control {

std::vector<std::string> shaCalls() {
  Record& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.calls;
}

void shaReset() {
  Record& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.calls.clear();
  r.failOverride = -1;
}

void shaFail(bool fail) {
  Record& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.failOverride = fail ? 1 : 0;
}

}  // namespace control
}  // namespace kiv
