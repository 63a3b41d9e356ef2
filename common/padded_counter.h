// PaddedCounter: an atomic 64-bit counter alone on its cache line. Counters that different
// threads bump for every packet are kept apart, so that one thread's increments do not keep
// evicting another's line.
//
// ShardedCounter: one count that many threads bump for every packet, kept in cells on lines of
// their own, one cell per thread (threads beyond kCells share): an increment touches only the
// calling thread's line, and a read sums the cells.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

struct alignas(64) PaddedCounter : std::atomic<uint64_t> {
  PaddedCounter() noexcept : std::atomic<uint64_t>(0) {}
  using std::atomic<uint64_t>::operator=;
};

class ShardedCounter {
 public:
  static constexpr size_t kCells = 16;

  // Adds `n`; returns the calling thread's cell's count after the add. A thread that has a cell
  // to itself writes it with a plain store: only readers share its line, and they read whole
  // values.
  uint64_t add(uint64_t n = 1) {
    const Cell mine = cellOfThisThread();
    PaddedCounter& c = cells_[mine.index];
    if (mine.own) {
      const uint64_t next = c.load(std::memory_order_relaxed) + n;
      c.store(next, std::memory_order_relaxed);
      return next;
    }
    return c.fetch_add(n, std::memory_order_relaxed) + n;
  }
  uint64_t load() const {
    uint64_t sum = 0;
    for (const PaddedCounter& c : cells_) sum += c.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct Cell {
    size_t index;
    bool own;  // no other thread is given this cell
  };
  // The first kCells - kShared threads to count get a cell each; later ones share one of the
  // last kShared cells, which are only ever added to with locked adds.
  static constexpr size_t kShared = 4;
  static Cell cellOfThisThread() {
    static std::atomic<size_t> next{0};
    thread_local const Cell cell = [] {
      const size_t n = next.fetch_add(1, std::memory_order_relaxed);
      if (n < kCells - kShared) return Cell{n, true};
      return Cell{kCells - kShared + n % kShared, false};
    }();
    return cell;
  }

  std::array<PaddedCounter, kCells> cells_{};
};
