/*
 * Buffers out-of-order bytes in a fixed window with a presence mark per byte, and lends the
 * buffers out by number. After consume, the bytes shift forward only when a later call compacts.
 */
#include "engine/held_bytes.h"

#include <cstring>
#include <new>

namespace kiv::engine {

void HeldBytes::start(uint32_t at) {
  base_ = at;
  consumed_ = 0;
  segments_ = 0;
  // Clearing the marks is enough: stale data_ bytes count as held only where a mark is set.
  std::memset(present_, 0, sizeof present_);
}

void HeldBytes::compact() {
  if (consumed_ == 0) return;
  const uint32_t n = consumed_ < kWindow ? consumed_ : kWindow;
  std::memmove(present_, present_ + n, kWindow - n);
  std::memmove(data_, data_ + n, kWindow - n);
  std::memset(present_ + (kWindow - n), 0, n);
  base_ += consumed_;
  consumed_ = 0;
}

void HeldBytes::store(uint32_t seq, const uint8_t* bytes, uint32_t length) {
  compact();
  // Unsigned subtraction survives sequence wrap: base_ 0xFFFFFFF0 and seq 0x10 give 0x20. A seq
  // just before base_ comes out huge and is dropped.
  const uint32_t at = seq - base_;
  if (at >= kWindow) return;
  if (length > kWindow - at) length = kWindow - at;
  for (uint32_t i = 0; i < length; ++i) {
    if (present_[at + i]) continue;
    present_[at + i] = 1;
    data_[at + i] = bytes[i];
  }
  ++segments_;
}

uint32_t HeldBytes::prefix(const uint8_t** bytes) {
  compact();
  uint32_t n = 0;
  while (n < kWindow && present_[n]) ++n;
  *bytes = data_;
  return n;
}

bool HeldBytes::empty() const {
  for (uint32_t i = consumed_; i < kWindow; ++i)
    if (present_[i]) return false;
  return true;
}

bool HeldBytesPool::init(uint32_t count) {
  // Numbers are uint8_t with 0 meaning none, so 255 is the most.
  if (count > 255) count = 255;
  buffers_.reset(new (std::nothrow) HeldBytes[count]);
  free_.reset(new (std::nothrow) uint8_t[count]);
  if (!buffers_ || !free_) {
    buffers_.reset();
    free_.reset();
    return false;
  }
  count_ = freeCount_ = count;
  // Stacked in descending order, so the first take gives 1.
  for (uint32_t i = 0; i < count; ++i) free_[i] = static_cast<uint8_t>(count - i);
  return true;
}

uint8_t HeldBytesPool::take() { return freeCount_ == 0 ? 0 : free_[--freeCount_]; }

void HeldBytesPool::release(uint8_t n) {
  if (n != 0 && freeCount_ < count_) free_[freeCount_++] = n;
}

}  // namespace kiv::engine
