// SMB over TCP (direct, port 445, and NetBIOS sessions, port 139): the dialect the server
// chose in its NEGOTIATE response. SMB2/3 report the dialect revision (0x0202 ... 0x0311); an
// SMB1 session reports 1. A wildcard answer (0x02FF) waits for the second negotiation.
#include "engine/proto/flow.h"

namespace kiv::engine::proto {
namespace {

constexpr uint8_t kMaxPackets = 32;
constexpr uint16_t kSmb1Version = 1;
constexpr uint16_t kSmb2Wildcard = 0x02FF;
constexpr uint8_t kSmb1Negotiate = 0x72;

enum class Msg { None, Smb1, Smb2, Transform };

Msg protocolOf(const ByteReader& r) {
  uint8_t b = 0;
  if (!r.peek8(0, b) || !r.from(1).startsWith("SMB", 3)) return Msg::None;
  if (b == 0xFF) return Msg::Smb1;
  if (b == 0xFE) return Msg::Smb2;
  if (b == 0xFD) return Msg::Transform;
  return Msg::None;
}

// Reads the NetBIOS session header; false when it is not one or the message is not SMB.
bool sessionMessage(ByteReader& r, ByteReader& msg) {
  uint8_t type = 0, b1 = 0;
  uint16_t lo = 0;
  if (!r.u8(type) || !r.u8(b1) || !r.be16(lo) || type != 0) return false;
  uint32_t len = (uint32_t(b1 & 0x01) << 16) | lo;
  if (len > 0x00FFFFFF) return false;
  msg = r;
  msg.limit(len);
  r.skip(len < r.remaining() ? len : r.remaining());
  return protocolOf(msg) != Msg::None;
}

// 1 version found, 0 keep looking, -1 nothing more to learn.
int negotiate(ByteReader msg, uint16_t& version) {
  Msg kind = protocolOf(msg);
  if (kind == Msg::Transform) return -1;  // encrypted: the negotiation is behind us
  if (kind == Msg::Smb1) {
    uint8_t cmd = 0, flags = 0, wordCount = 0;
    uint32_t status = 0;
    uint16_t dialect = 0;
    ByteReader h = msg.from(4);
    if (!h.u8(cmd) || !h.le32(status) || !h.u8(flags)) return 0;
    if (cmd != kSmb1Negotiate) return -1;
    if (!(flags & 0x80)) return 0;  // the request
    ByteReader body = msg.from(32);
    if (status != 0 || !body.u8(wordCount) || wordCount == 0 || !body.le16(dialect)) return 0;
    if (dialect == 0xFFFF) return -1;
    version = kSmb1Version;
    return 1;
  }
  uint16_t size = 0, cmd = 0, bodySize = 0, mode = 0, dialect = 0;
  uint32_t status = 0, flags = 0;
  ByteReader h = msg.from(4);
  if (!h.le16(size) || size != 64 || !h.skip(2) || !h.le32(status) || !h.le16(cmd) ||
      !h.skip(2) || !h.le32(flags))
    return 0;
  if (cmd != 0) return -1;       // past negotiation already
  if (!(flags & 1)) return 0;    // the request
  ByteReader body = msg.from(64);
  if (status != 0 || !body.le16(bodySize) || bodySize != 65 || !body.le16(mode) ||
      !body.le16(dialect))
    return 0;
  if (dialect == kSmb2Wildcard) return 0;
  version = dialect;
  return 1;
}

}  // namespace

Detect detectSmb(const Packet& p, bool hint) {
  ByteReader r(p.payload, p.length);
  uint8_t type = 0;
  if (!r.peek8(0, type)) return Detect::No;
  if (type == 0x81 && hint) return Detect::Maybe;  // NetBIOS session request comes first
  ByteReader msg;
  return sessionMessage(r, msg) ? Detect::Yes : Detect::No;
}

void dissectSmb(FlowCtx& f, const Packet& p, AttrSink& out) {
  if (p.length == 0) return;
  if (++f.u.smb.packets > kMaxPackets) {
    finish(f);
    return;
  }
  ByteReader r(p.payload, p.length);
  ByteReader msg;
  while (r.remaining() >= 8 && sessionMessage(r, msg)) {
    uint16_t version = 0;
    int got = negotiate(msg, version);
    if (got > 0) {
      out.addLe16(kAttrSmbVersion, version);
      finish(f);
      return;
    }
    if (got < 0) {
      finish(f);
      return;
    }
  }
}

}  // namespace kiv::engine::proto
