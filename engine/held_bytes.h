// Bytes of one direction of a TCP flow that came past a hole, held until the hole is filled, so
// that the dissectors read the stream in order and each byte as its first copy had it (what
// most stacks keep when segments overlap with other bytes). A worker owns a fixed pool of them,
// reserved at its creation; a flow takes one for a direction while a hole there is open.
// Single-threaded, like the worker.
#pragma once

#include <cstdint>
#include <memory>

namespace kiv::engine {

class HeldBytes {
 public:
  // How far past the end of the stream handed over bytes are held.
  static constexpr uint32_t kWindow = 2048;
  // Segments held while one hole stays open; past it the hole is given up.
  static constexpr uint16_t kMaxSegments = 64;

  // Starts empty at sequence number `at`, the end of what was handed over.
  void start(uint32_t at);
  // Sequence number of the first byte not handed over yet.
  uint32_t base() const { return base_ + consumed_; }
  // Copies the bytes of [seq, seq + length) it does not hold yet (the first copy of a byte is
  // the one kept). Requires base() <= seq and seq + length <= base() + kWindow.
  void store(uint32_t seq, const uint8_t* bytes, uint32_t length);
  uint16_t segments() const { return segments_; }
  // Bytes held in one run from base(), and where they are. The bytes stay in place until the
  // next call of anything but prefix(): what the dissectors made of them may point there.
  uint32_t prefix(const uint8_t** bytes);
  // Marks the first n bytes handed over.
  void consume(uint32_t n) { consumed_ += n; }
  bool empty() const;
  // Calls fn(seq, bytes, length) for every run held, in order.
  template <typename Fn>
  void forEachRun(Fn&& fn) {
    compact();
    for (uint32_t i = 0; i < kWindow;) {
      if (!present_[i]) {
        ++i;
        continue;
      }
      uint32_t j = i;
      while (j < kWindow && present_[j]) ++j;
      fn(base_ + i, data_ + i, j - i);
      i = j;
    }
  }

 private:
  // Moves what is held past the bytes handed over to the front.
  void compact();

  uint32_t base_ = 0;      // sequence number of data_[0]
  uint32_t consumed_ = 0;  // bytes at the front already handed over
  uint16_t segments_ = 0;
  uint8_t present_[kWindow];
  uint8_t data_[kWindow];
};

class HeldBytesPool {
 public:
  // False when the memory cannot be had.
  bool init(uint32_t count);
  size_t memoryBytes() const { return size_t(count_) * sizeof(HeldBytes); }
  // A free buffer's number (1 and up), or 0 when none is free.
  uint8_t take();
  void release(uint8_t n);
  HeldBytes& at(uint8_t n) { return buffers_[n - 1]; }

 private:
  std::unique_ptr<HeldBytes[]> buffers_;
  std::unique_ptr<uint8_t[]> free_;
  uint32_t count_ = 0;
  uint32_t freeCount_ = 0;
};

}  // namespace kiv::engine
