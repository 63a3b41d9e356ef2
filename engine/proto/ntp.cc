// NTP: a 48-byte (or longer) packet with a sane version and mode, on its port only; the
// header alone is too weak a signature elsewhere.
#include "engine/proto/flow.h"

namespace kiv::engine::proto {

Detect detectNtp(const Packet& p, bool hint) {
  ByteReader r(p.payload, p.length);
  uint8_t b = 0;
  if (!hint || r.remaining() < 48 || !r.u8(b)) return Detect::No;
  unsigned version = (b >> 3) & 7, mode = b & 7;
  return version >= 1 && version <= 4 && mode >= 1 && mode <= 5 ? Detect::Yes : Detect::No;
}

}  // namespace kiv::engine::proto
