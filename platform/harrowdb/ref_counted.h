// Intrusive reference counting of the platform's client objects.
#pragma once

#include <atomic>
#include <cstdint>

namespace kiv {

class IRefCountable {
 public:
  virtual ~IRefCountable() = default;
  virtual void AddRef() = 0;
  virtual void Release() = 0;
};

// Derived is the most derived class; an object whose count drops to 0 deletes itself.
template <typename Derived, typename Interface = IRefCountable>
class RefCounted : public Interface {
 public:
  void AddRef() override { count.fetch_add(1, std::memory_order_relaxed); }
  void Release() override {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not model fences; the acq_rel form is equivalent here.
    if (count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
#else
    if (count.fetch_sub(1, std::memory_order_release) == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      delete this;
    }
#endif
  }

 protected:
  RefCounted() = default;
  ~RefCounted() override = default;

 private:
  std::atomic<uint32_t> count{0};
};

}  // namespace kiv
