// Minimal pthread mutex helpers used by the command server's singleton.
#pragma once

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace Locks {

// Carries the pthread result of a failed lock operation.
class LockException : public std::exception {
 public:
  explicit LockException(int error)
      : errorNumber(error), message(std::string("LockException: ") + std::strerror(error)) {}
  ~LockException() override = default;
  const char* what() const noexcept override { return message.c_str(); }
  int error() const { return errorNumber; }

 private:
  int errorNumber;
  std::string message;
};

class Mutex {
 public:
  // Throws LockException when pthread_mutex_init fails.
  Mutex() {
    int rc = pthread_mutex_init(&mutex, nullptr);
    if (rc != 0) throw LockException(rc);
  }
  ~Mutex() { pthread_mutex_destroy(&mutex); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  int lock() { return pthread_mutex_lock(&mutex); }
  int unlock() { return pthread_mutex_unlock(&mutex); }

 private:
  pthread_mutex_t mutex;
};

// Locks for the life of the object. The constructor throws LockException when the lock fails;
// the destructor never throws and reports a failed unlock on standard error.
class ScopedLock {
 public:
  explicit ScopedLock(Mutex* m) : mutex(m) {
    int rc = mutex->lock();
    if (rc != 0) throw LockException(rc);
  }
  ~ScopedLock() {
    int rc = mutex->unlock();
    if (rc == 0) return;
    try {
      std::fprintf(stderr, "failed to mutex unlock: %s\n", LockException(rc).what());
    } catch (...) {
    }
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Mutex* mutex;
};

}  // namespace Locks
