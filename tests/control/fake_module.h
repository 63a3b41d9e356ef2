// A statistics module for tests: reports fixed counters and thread states and records the order
// of every call in a shared journal.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/stats_interface.h"

namespace ctltest {

// Entries carry steady-clock times, which never run backwards, so the gap between two calls can be
// measured even across modules.
struct CallRecord {
  std::string module;
  std::string call;
  std::chrono::steady_clock::time_point at;
};

// The journal is borrowed and must outlive the module; a null journal turns recording off.
class FakeModule : public quendel::LUMOStatsInterface {
 public:
  FakeModule(std::string name, std::vector<CallRecord>* journal) : name(std::move(name)), journal(journal) {}

  void getStats(std::map<std::string, uint64_t>& out) override {
    note("getStats");
    for (const auto& c : counters) out[c.first] = c.second;
  }
  // Reading the status uses up the heartbeat answer: after one answered request the first read
  // gives "RUNNING", and a second read without a new request gives "BUSY/ABORTED".
  void getThreadStatus(std::map<std::string, std::string>& out) override {
    note("getThreadStatus");
    for (const auto& t : threads) out[t.first] = answered ? "RUNNING" : "BUSY/ABORTED";
    answered = false;
  }
  // The answer is settled here, so a later change of answersHeartbeat counts only from the next
  // request.
  void requestHeartbeat() override {
    note("requestHeartbeat");
    answered = answersHeartbeat;
  }
  void enableDebug() override {
    note("enableDebug");
    debug = true;
  }
  void disableDebug() override {
    note("disableDebug");
    debug = false;
  }

  std::string name;
  std::map<std::string, uint64_t> counters;
  std::map<std::string, std::string> threads;  // names; values unused
  bool answersHeartbeat = true;
  bool answered = false;
  bool debug = false;

 private:
  void note(const char* call) {
    if (journal) journal->push_back({name, call, std::chrono::steady_clock::now()});
  }
  std::vector<CallRecord>* journal;
};

}  // namespace ctltest
