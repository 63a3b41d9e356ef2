// PaddedCounter: an atomic 64-bit counter alone on its cache line. Counters that different
// threads bump for every packet are kept apart, so that one thread's increments do not keep
// evicting another's line.
#pragma once

#include <atomic>
#include <cstdint>

struct alignas(64) PaddedCounter : std::atomic<uint64_t> {
  PaddedCounter() noexcept : std::atomic<uint64_t>(0) {}
  using std::atomic<uint64_t>::operator=;
};
