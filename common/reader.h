// ByteReader: the one bounded cursor every parse of outside bytes goes through.
//
// A reader is a view (pointer, remaining length) over bytes it does not own. Every read takes
// what it needs from the front and advances; a read that would go past the end fails, returns
// false, and leaves the reader empty and failed (sticky), so a parse that runs short simply ends.
// No operation ever touches a byte outside [data(), data() + remaining()).
#ifndef KIV_COMMON_READER_H
#define KIV_COMMON_READER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kiv {

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const uint8_t* data, size_t length) : p_(data), n_(data ? length : 0) {}
  ByteReader(const void* data, size_t length)
      : ByteReader(static_cast<const uint8_t*>(data), length) {}

  const uint8_t* data() const { return p_; }
  size_t remaining() const { return n_; }
  bool empty() const { return n_ == 0; }
  // False once any read has run short.
  bool ok() const { return !failed_; }
  bool has(size_t n) const { return n <= n_; }

  bool skip(size_t n) {
    if (!has(n)) return fail();
    p_ += n;
    n_ -= n;
    return true;
  }

  bool u8(uint8_t& v) {
    if (!has(1)) return fail();
    v = p_[0];
    p_ += 1;
    n_ -= 1;
    return true;
  }
  bool be16(uint16_t& v) {
    if (!has(2)) return fail();
    v = static_cast<uint16_t>((p_[0] << 8) | p_[1]);
    return advance(2);
  }
  bool be24(uint32_t& v) {
    if (!has(3)) return fail();
    v = (uint32_t(p_[0]) << 16) | (uint32_t(p_[1]) << 8) | p_[2];
    return advance(3);
  }
  bool be32(uint32_t& v) {
    if (!has(4)) return fail();
    v = (uint32_t(p_[0]) << 24) | (uint32_t(p_[1]) << 16) | (uint32_t(p_[2]) << 8) | p_[3];
    return advance(4);
  }
  bool le16(uint16_t& v) {
    if (!has(2)) return fail();
    v = static_cast<uint16_t>(p_[0] | (p_[1] << 8));
    return advance(2);
  }
  bool le32(uint32_t& v) {
    if (!has(4)) return fail();
    v = uint32_t(p_[0]) | (uint32_t(p_[1]) << 8) | (uint32_t(p_[2]) << 16) |
        (uint32_t(p_[3]) << 24);
    return advance(4);
  }
  bool le64(uint64_t& v) {
    uint32_t lo = 0, hi = 0;
    if (!has(8)) return fail();
    le32(lo);
    le32(hi);
    v = (uint64_t(hi) << 32) | lo;
    return true;
  }

  // A view of the next n bytes; the reader moves past them.
  bool bytes(size_t n, const uint8_t*& out) {
    if (!has(n)) return fail();
    out = p_;
    return advance(n);
  }
  // Copies the next n bytes into out.
  bool copy(void* out, size_t n) {
    if (!has(n)) return fail();
    if (n) std::memcpy(out, p_, n);
    return advance(n);
  }
  // A reader over the next n bytes; this reader moves past them.
  bool sub(size_t n, ByteReader& out) {
    if (!has(n)) return fail();
    out = ByteReader(p_, n);
    return advance(n);
  }

  // Look-ahead without moving; false (not failed) when the byte is not there.
  bool peek8(size_t at, uint8_t& v) const {
    if (at >= n_) return false;
    v = p_[at];
    return true;
  }
  bool peekBe16(size_t at, uint16_t& v) const {
    if (at >= n_ || n_ - at < 2) return false;
    v = static_cast<uint16_t>((p_[at] << 8) | p_[at + 1]);
    return true;
  }
  bool peekBe32(size_t at, uint32_t& v) const {
    if (at >= n_ || n_ - at < 4) return false;
    v = (uint32_t(p_[at]) << 24) | (uint32_t(p_[at + 1]) << 16) | (uint32_t(p_[at + 2]) << 8) |
        p_[at + 3];
    return true;
  }
  bool peekLe16(size_t at, uint16_t& v) const {
    if (at >= n_ || n_ - at < 2) return false;
    v = static_cast<uint16_t>(p_[at] | (p_[at + 1] << 8));
    return true;
  }
  // True when the next bytes equal s (len bytes); does not move.
  bool startsWith(const void* s, size_t len) const {
    return has(len) && (len == 0 || std::memcmp(p_, s, len) == 0);
  }

  // Offset of the first byte c within the first `within` bytes, or npos; does not move.
  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t find(uint8_t c, size_t within = npos) const {
    size_t n = within < n_ ? within : n_;
    if (n == 0) return npos;
    const void* hit = std::memchr(p_, c, n);
    return hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - p_) : npos;
  }

  // The reader from offset `at` of the current view, or an empty failed one past the end.
  ByteReader from(size_t at) const {
    ByteReader r;
    if (at <= n_) {
      r.p_ = p_ + at;
      r.n_ = n_ - at;
    } else {
      r.failed_ = true;
    }
    return r;
  }
  // Cuts the view to at most n bytes (never longer).
  void limit(size_t n) {
    if (n < n_) n_ = n;
  }

 private:
  bool advance(size_t n) {
    p_ += n;
    n_ -= n;
    return true;
  }
  bool fail() {
    p_ += n_;
    n_ = 0;
    failed_ = true;
    return false;
  }

  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
  bool failed_ = false;
};

}  // namespace kiv

#endif  // KIV_COMMON_READER_H
