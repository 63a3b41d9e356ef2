// SNMP: detection on the BER message header, the version (0 v1, 1 v2c, 3 v3) in the same
// result.
#include "engine/proto/flow.h"

namespace kiv::engine::proto {
namespace {

bool berLength(ByteReader& r, uint32_t& len) {
  uint8_t b = 0;
  if (!r.u8(b)) return false;
  if (b < 0x80) {
    len = b;
    return true;
  }
  if (b == 0x81) {
    uint8_t v = 0;
    if (!r.u8(v)) return false;
    len = v;
    return true;
  }
  if (b == 0x82) {
    uint16_t v = 0;
    if (!r.be16(v)) return false;
    len = v;
    return true;
  }
  return false;
}

// The version when the payload starts like an SNMP message, else -1. Without a port hint the
// outer length must match the datagram.
int version(const Packet& p, bool hint) {
  ByteReader r(p.payload, p.length);
  uint8_t tag = 0, intLen = 0, v = 0, next = 0;
  uint32_t len = 0;
  if (!r.u8(tag) || tag != 0x30 || !berLength(r, len)) return -1;
  if (!hint && len != r.remaining()) return -1;
  if (!r.u8(tag) || tag != 0x02 || !r.u8(intLen) || intLen != 1 || !r.u8(v)) return -1;
  if (v != 0 && v != 1 && v != 3) return -1;
  if (!r.u8(next) || next != (v == 3 ? 0x30 : 0x04)) return -1;
  return v;
}

}  // namespace

Detect detectSnmp(const Packet& p, bool hint) {
  return version(p, hint) >= 0 ? Detect::Yes : Detect::No;
}

void dissectSnmp(FlowCtx& f, const Packet& p, AttrSink& out) {
  int v = version(p, true);
  if (v >= 0) out.addLe16(kAttrSnmpVersion, static_cast<uint16_t>(v));
  finish(f);
}

}  // namespace kiv::engine::proto
