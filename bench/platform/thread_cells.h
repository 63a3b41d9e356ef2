// Per-thread counter cells of the benchmark platform: each calling thread counts in a cell of its
// own, on cache lines of its own, and a reader sums the cells. The owner is the only writer, so
// its updates are plain relaxed stores, no locked instructions. Threads beyond the first
// kCells - 1 share the last cell, whose updates then go under its lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace benchplat {

// Adds `n` to a counter that only its cell's owner (or the holder of a shared cell's lock)
// writes.
inline void bump(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

template <typename Cell, size_t kCells = 64>
class ThreadCells {
 public:
  // Runs `fn(cell)` on the calling thread's cell: as its only writer, or under the shared
  // cell's lock.
  template <typename Fn>
  void update(Fn&& fn) {
    Slot& s = mine();
    if (&s == &slots_[kCells - 1]) {
      std::lock_guard<std::mutex> lock(sharedMutex_);
      fn(s.cell, kCells - 1);
    } else {
      fn(s.cell, static_cast<size_t>(&s - slots_));
    }
  }

  // Calls `fn(cell)` for every cell in use.
  template <typename Fn>
  void forEach(Fn&& fn) const {
    size_t n = used_.load(std::memory_order_acquire);
    if (n > kCells) n = kCells;
    for (size_t i = 0; i < n; ++i) fn(slots_[i].cell);
  }

  Cell& at(size_t i) { return slots_[i].cell; }

 private:
  struct alignas(64) Slot {
    Cell cell;
  };

  Slot& mine() {
    thread_local Slot* slot = nullptr;
    thread_local const ThreadCells* owner = nullptr;
    if (owner != this) {
      const size_t i = used_.fetch_add(1);
      slot = &slots_[i < kCells - 1 ? i : kCells - 1];
      owner = this;
    }
    return *slot;
  }

  Slot slots_[kCells];
  std::atomic<size_t> used_{0};
  std::mutex sharedMutex_;
};

}  // namespace benchplat
