// SSH: the identification string either side sends first.
#include "engine/proto/flow.h"

namespace kiv::engine::proto {

Detect detectSsh(const Packet& p, bool) {
  ByteReader r(p.payload, p.length);
  uint8_t major = 0, dot = 0;
  if (!r.startsWith("SSH-", 4) || !r.peek8(4, major) || !r.peek8(5, dot)) return Detect::No;
  return (major == '1' || major == '2') && dot == '.' ? Detect::Yes : Detect::No;
}

}  // namespace kiv::engine::proto
