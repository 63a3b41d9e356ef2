// Queue<T>: unbounded FIFO hand-off between threads; one consumer, any number of producers.
// The mutex is only held while the storage is touched, so it is always the innermost lock.
//
// The values sit in one vector read from an index. A consumer that takes everything at once
// (popAll) swaps its emptied batch vector for the queue's, so in steady state the two buffers
// go back and forth and a hand-off allocates nothing; producers' batches are copied in.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

template <typename T>
class Queue {
 public:
  // Hand-offs hold the lock for a few hundred nanoseconds: a thread that finds it taken spins
  // a little before it sleeps, rather than paying a futex wait and wake-up per collision.
  Queue() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(mutex.native_handle(), &attr);
    pthread_mutexattr_destroy(&attr);
    makeRoom(items);
  }

  // Gives `v` room for a burst of values, as the queue's own storage has: the vectors that
  // producers and consumers swap with the queue then never have to grow (and move what they
  // hold) while a burst passes, least of all under the queue's lock. Untouched room is address
  // space only.
  static void makeRoom(std::vector<T>& v) {
    if (v.capacity() < kRoom) v.reserve(kRoom);
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends a copy; wakes one waiter on the empty-to-non-empty transition. False (and the
  // queue unchanged) when the copy cannot be stored for lack of memory.
  bool push(const T& value) {
    try {
      T copy(value);
      return push(std::move(copy));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // Appends `value` by moving it; the same contract as push(const T&).
  bool push(T&& value) {
    bool wasEmpty;
    {
      std::lock_guard<std::mutex> lock(mutex);
      wasEmpty = emptyLocked();
      try {
        items.push_back(std::move(value));
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    if (wasEmpty) cond.notify_one();
    return true;
  }

  // Appends every value of `values` in order under one lock and empties it: a producer with a
  // batch in hand takes the lock once. False (queue and `values` unchanged) for lack of memory.
  bool pushAll(std::vector<T>& values) {
    if (values.empty()) return true;
    bool wasEmpty;
    {
      std::lock_guard<std::mutex> lock(mutex);
      wasEmpty = emptyLocked();
      if (wasEmpty) {
        items.clear();
        head = 0;
      }
      // Copied in, never swapped in: the queue's storage then only ever trades places with its
      // consumer's batch, and a producer's vector stays the size of what it hands over. Swapped
      // in, every producer's vector would in turn carry the queue's whole backlog, and each be
      // grown into fresh memory for it.
      try {
        reserveFor(items, items.size() + values.size());
      } catch (const std::bad_alloc&) {
        return false;
      }
      for (T& v : values) items.push_back(std::move(v));
    }
    values.clear();
    if (wasEmpty) cond.notify_one();
    return true;
  }

  // Blocks until a value is there, then takes the oldest.
  T pop() {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [this] { return !emptyLocked(); });
    return takeOneLocked();
  }

  // Blocks until a value is there, then moves every queued value, oldest first, to the back of
  // `out` under one lock: a busy consumer takes the lock once per batch, not once per value.
  // Hand in an emptied `out` (its storage becomes the queue's); a non-empty one is appended to.
  void popAll(std::vector<T>& out) {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [this] { return !emptyLocked(); });
    takeAllLocked(out);
  }

  // Non-blocking popAll: false (and `out` unchanged) when the queue is empty.
  bool tryPopAll(std::vector<T>& out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (emptyLocked()) return false;
    takeAllLocked(out);
    return true;
  }

  // Puts values[from..] back in front of the queue, in their order, and empties `values`: what a
  // consumer took with popAll and did not handle goes back for whoever serves the queue next.
  // False (queue and `values` unchanged) for lack of memory.
  bool pushFront(std::vector<T>& values, size_t from = 0) {
    if (from >= values.size()) {
      values.clear();
      return true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      try {
        std::vector<T> merged;
        merged.reserve(values.size() - from + items.size() - head);
        for (size_t i = from; i < values.size(); ++i) merged.push_back(std::move(values[i]));
        for (size_t i = head; i < items.size(); ++i) merged.push_back(std::move(items[i]));
        items.swap(merged);
        head = 0;
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    values.clear();
    cond.notify_one();
    return true;
  }

  // Non-blocking: moves the oldest value into `out` and returns true, or false when empty.
  bool tryPop(T& out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (emptyLocked()) return false;
    out = takeOneLocked();
    return true;
  }

  // Drops every pending value under one lock and wakes every waiter (who wait again while
  // the queue stays empty). Pointed-to records of a pointer queue are not freed.
  void clear() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      items.clear();
      head = 0;
    }
    cond.notify_all();
  }

  // Current length, read under the mutex (statistics).
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return items.size() - head;
  }

 private:
  bool emptyLocked() const { return head == items.size(); }

  // Room for `n` values, grown by doubling: batches appended one after another to a queue
  // that is not drained in between would otherwise move every queued value each time.
  static void reserveFor(std::vector<T>& v, size_t n) {
    if (v.capacity() < n) v.reserve(n < 2 * v.capacity() ? 2 * v.capacity() : n);
  }

  T takeOneLocked() {
    T value = std::move(items[head]);
    if (++head == items.size()) {
      items.clear();
      head = 0;
    } else if (head >= kCompactAfter && head * 2 >= items.size()) {
      // A queue taken one value at a time while producers keep adding may never run empty:
      // the taken front is dropped now and then, so its storage follows what is queued.
      items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
    return value;
  }

  // Only an `out` handed in non-empty can make this allocate (and throw, leaving the queue as
  // it was: room is made before anything moves).
  void takeAllLocked(std::vector<T>& out) {
    if (head != 0) {
      items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
    if (out.empty()) {
      out.swap(items);
      return;
    }
    reserveFor(out, out.size() + items.size());
    for (T& v : items) out.push_back(std::move(v));
    items.clear();
  }

  static constexpr size_t kCompactAfter = 1024;
  static constexpr size_t kRoom = (size_t(2) << 20) / sizeof(T);

  std::vector<T> items;  // values[head..] are queued
  size_t head = 0;
  std::mutex mutex;
  std::condition_variable cond;
};
