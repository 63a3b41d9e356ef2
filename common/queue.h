// Queue<T>: unbounded FIFO hand-off between threads; one consumer, any number of producers.
// The mutex is only held while the deque is touched, so it is always the innermost lock.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>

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
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends a copy; wakes one waiter on the empty-to-non-empty transition. False (and the
  // queue unchanged) when the copy cannot be stored for lack of memory.
  bool push(const T& value) {
    bool wasEmpty;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wasEmpty = items.empty();
      try {
        items.push_back(value);
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    if (wasEmpty) cond.notify_one();
    return true;
  }

  // Appends `value` by moving it; the same contract as push(const T&).
  bool push(T&& value) {
    bool wasEmpty;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wasEmpty = items.empty();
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
  bool pushAll(std::deque<T>& values) {
    if (values.empty()) return true;
    bool wasEmpty;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wasEmpty = items.empty();
      if (wasEmpty) {
        items.swap(values);
      } else {
        try {
          items.insert(items.end(), std::make_move_iterator(values.begin()),
                       std::make_move_iterator(values.end()));
        } catch (const std::bad_alloc&) {
          return false;
        }
      }
    }
    values.clear();
    if (wasEmpty) cond.notify_one();
    return true;
  }

  // Blocks until a value is there, then takes the oldest.
  T pop() {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [this] { return !items.empty(); });
    T value = std::move(items.front());
    items.pop_front();
    return value;
  }

  // Blocks until a value is there, then moves every queued value, oldest first, to the back of
  // `out` under one lock: a busy consumer takes the lock once per batch, not once per value.
  void popAll(std::deque<T>& out) {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [this] { return !items.empty(); });
    takeAllLocked(out);
  }

  // Non-blocking popAll: false (and `out` unchanged) when the queue is empty.
  bool tryPopAll(std::deque<T>& out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (items.empty()) return false;
    takeAllLocked(out);
    return true;
  }

  // Puts the values of `values` back in front of the queue, in their order, and empties it: what
  // a consumer took with popAll and did not handle goes back for whoever serves the queue next.
  // False (and the queue unchanged) for lack of memory.
  bool pushFront(std::deque<T>& values) {
    if (values.empty()) return true;
    {
      std::lock_guard<std::mutex> lock(mutex);
      try {
        items.insert(items.begin(), std::make_move_iterator(values.begin()),
                     std::make_move_iterator(values.end()));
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
    if (items.empty()) return false;
    out = std::move(items.front());
    items.pop_front();
    return true;
  }

  // Drops every pending value under one lock and wakes every waiter (who wait again while
  // the queue stays empty). Pointed-to records of a pointer queue are not freed.
  void clear() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      items.clear();
    }
    cond.notify_all();
  }

  // Current length, read under the mutex (statistics).
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return items.size();
  }

 private:
  void takeAllLocked(std::deque<T>& out) {
    if (out.empty()) {
      out.swap(items);
    } else {
      for (T& v : items) out.push_back(std::move(v));
      items.clear();
    }
  }

  std::deque<T> items;
  std::mutex mutex;
  std::condition_variable cond;
};
