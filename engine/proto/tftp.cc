// TFTP: a read or write request (opcode, file name, mode), the first packet of a transfer on
// its own ports, and on port 69 also the other opcodes, for captures that miss the request.
#include <cstring>

#include "engine/proto/flow.h"

namespace kiv::engine::proto {
namespace {

constexpr size_t kMaxName = 255;

bool modeIs(const uint8_t* s, size_t n, const char* mode) {
  if (n != std::strlen(mode)) return false;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + 32);
    if (c != static_cast<uint8_t>(mode[i])) return false;
  }
  return true;
}

// Reads a NUL-terminated printable string of 1 to max bytes.
bool text(ByteReader& r, const uint8_t*& s, size_t& n, size_t max) {
  s = r.data();
  for (n = 0;; ++n) {
    uint8_t c = 0;
    if (!r.u8(c)) return false;
    if (c == 0) return n > 0;
    if (c < 0x20 || c > 0x7E || n >= max) return false;
  }
}

}  // namespace

Detect detectTftp(const Packet& p, bool hint) {
  ByteReader r(p.payload, p.length);
  uint16_t op = 0;
  if (!r.be16(op)) return Detect::No;
  if (op == 1 || op == 2) {
    const uint8_t* s = nullptr;
    size_t n = 0;
    if (!text(r, s, n, kMaxName) || !text(r, s, n, 16)) return Detect::No;
    return modeIs(s, n, "octet") || modeIs(s, n, "netascii") || modeIs(s, n, "mail")
               ? Detect::Yes
               : Detect::No;
  }
  // A transfer runs between two ports of its own: its first packet is data block 1 (after a
  // read request) or the acknowledgement of block 0 (after a write request).
  uint16_t block = 0;
  if (!hint) {
    if (!r.be16(block)) return Detect::No;
    if (op == 3 && block == 1 && p.length > 4 && p.length <= 4 + 512) return Detect::Yes;
    if (op == 4 && block == 0 && p.length == 4) return Detect::Yes;
    return Detect::No;
  }
  if (op == 3) return p.length <= 4 + 512 && p.length >= 4 ? Detect::Yes : Detect::No;
  if (op == 4) return p.length == 4 ? Detect::Yes : Detect::No;
  if (op == 5) return p.length >= 5 && p.payload[p.length - 1] == 0 ? Detect::Yes : Detect::No;
  return Detect::No;
}

}  // namespace kiv::engine::proto
