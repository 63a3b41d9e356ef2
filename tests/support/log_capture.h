// Captures the lines that the logger and rawSyslog hand to the sink, for tests.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.h"

namespace kivtest {

struct CapturedLine {
  int priority;
  std::string text;
};

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> lock(mu());
    lines().clear();
    kiv::setLogSink(&LogCapture::sink);
  }
  ~LogCapture() { kiv::setLogSink(nullptr); }

  std::vector<CapturedLine> take() {
    std::lock_guard<std::mutex> lock(mu());
    return std::exchange(lines(), {});
  }
  // Number of captured lines whose text contains `needle`.
  size_t count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu());
    size_t n = 0;
    for (const auto& l : lines())
      if (l.text.find(needle) != std::string::npos) ++n;
    return n;
  }
  bool contains(const std::string& needle) { return count(needle) > 0; }

 private:
  // Never destroyed: daemon threads that are never joined may still log while the test
  // program's static objects are torn down.
  static std::mutex& mu() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::vector<CapturedLine>& lines() {
    static auto* l = new std::vector<CapturedLine>;
    return *l;
  }
  static void sink(int priority, const char* line) {
    std::lock_guard<std::mutex> lock(mu());
    lines().push_back({priority, line});
  }
};

}  // namespace kivtest
