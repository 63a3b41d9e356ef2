// Waiting for an event in a test: the condition is polled until it holds. The deadline is only
// a safety net, far beyond what a loaded sanitizer run needs, so it never decides a result.
#pragma once

#include <chrono>
#include <thread>

namespace kivtest {

template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kivtest
