#include "engine/decode.h"

#include "engine/nrdpi.h"
#include "common/reader.h"

namespace kiv::engine {
namespace {

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint16_t kEtherQinQ = 0x88A8;
constexpr uint16_t kEtherVlanOld = 0x9100;
constexpr uint16_t kEtherPppoe = 0x8864;
constexpr int kMaxVlanTags = 4;
constexpr int kMaxIpv6ExtHeaders = 8;

bool decodeIp(ByteReader r, DecodedPacket& out, int depth);

constexpr uint16_t kL2tpPort = 1701;

// L2TPv2 data message carrying PPP: the reader is left on the PPP payload when it is IPv4 or
// IPv6 (anything else, control messages included, stays a plain UDP flow).
bool l2tpPayload(ByteReader& r) {
  uint16_t flags, word;
  if (!r.be16(flags) || (flags & 0x000F) != 2 || (flags & 0x8000)) return false;
  if ((flags & 0x4000) && !r.skip(2)) return false;     // length
  if (!r.skip(4)) return false;                          // tunnel and session ids
  if ((flags & 0x0800) && !r.skip(4)) return false;     // Ns, Nr
  if (flags & 0x0200) {                                  // offset size and padding
    if (!r.be16(word) || !r.skip(word)) return false;
  }
  if (r.startsWith("\xFF\x03", 2)) r.skip(2);         // PPP address and control
  uint8_t first;
  if (!r.peek8(0, first)) return false;
  uint16_t proto;
  if (first & 1) {  // compressed one-byte protocol field
    r.skip(1);
    proto = first;
  } else if (!r.be16(proto)) {
    return false;
  }
  return proto == 0x0021 || proto == 0x0057;
}

// Big-endian fields of a header whose bytes a reader has already bounded.
inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t load32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The options of a SYN or RST segment: kind 0 ends them, kind 1 is one byte, others carry
// their length.
void readTcpOptions(ByteReader r, DecodedPacket& out) {
  uint8_t kind = 0, len = 0;
  while (r.u8(kind) && kind != 0) {
    if (kind == 1) continue;
    if (!r.u8(len) || len < 2 || !r.has(len - 2u)) return;
    if (kind == 19) out.tcpOptions |= kOptMd5;
    uint8_t shift = 0;
    if (kind == 3 && len == 3 && r.peek8(0, shift)) {
      out.tcpOptions |= kOptWindowScale;
      out.windowShift = shift > 14 ? 14 : shift;
    }
    r.skip(len - 2u);
  }
}

// TCP from its header on (`avail` bytes captured): the fields up to the flags are needed; the
// window and options may be cut off by the capture, and then so is the payload. Inline: it is
// most packets' transport.
inline bool decodeTcp(const uint8_t* header, size_t avail, DecodedPacket& out) {
  if (avail < 14) return false;
  const uint8_t flags = header[13];
  const size_t hlen = size_t(header[12] >> 4) * 4;
  if (hlen < 20) return false;
  out.srcPort = load16(header);
  out.dstPort = load16(header + 2);
  out.seq = load32(header + 4);
  out.ack = load32(header + 8);
  out.window = avail >= 16 ? load16(header + 14) : 0;
  out.tcpFlags = flags;
  if ((flags & (kSyn | kRst)) && hlen > 20 && avail > 20) {
    // What the capture kept of the options.
    readTcpOptions(ByteReader(header + 20, (hlen < avail ? hlen : avail) - 20), out);
  }
  if (avail >= hlen) {
    out.payload = header + hlen;
    out.payloadLen = static_cast<uint32_t>(avail - hlen);
  }
  out.layers[out.layerCount++] = {NRDPI_PROTO_TCP, header};
  out.l4Decoded = true;
  return true;
}

bool decodeTransport(ByteReader r, DecodedPacket& out, int depth) {
  const uint8_t* header = r.data();
  if (out.l4 == 6) return decodeTcp(header, r.remaining(), out);
  if (out.l4 == 17) {
    uint16_t sport, dport, len, sum;
    if (!r.be16(sport) || !r.be16(dport) || !r.be16(len) || !r.be16(sum)) return false;
    // The length field bounds the payload; a field past the captured bytes is cut to them.
    if (len >= 8) r.limit(len - 8u);
    if (depth == 0 && (sport == kL2tpPort || dport == kL2tpPort)) {
      // A tunnelled packet is the inner packet's: its flow and layers replace the outer ones.
      ByteReader inner = r;
      DecodedPacket saved = out;
      if (l2tpPayload(inner)) {
        out.layerCount = 1;
        out.ip = false;
        if (decodeIp(inner, out, depth + 1)) return true;
      }
      out = saved;
    }
    out.srcPort = sport;
    out.dstPort = dport;
    out.payload = r.data();
    out.payloadLen = static_cast<uint32_t>(r.remaining());
    out.layers[out.layerCount++] = {NRDPI_PROTO_UDP, header};
    out.l4Decoded = true;
    return true;
  }
  // Other transports: the flow is keyed by addresses and protocol only.
  out.payload = r.data();
  out.payloadLen = static_cast<uint32_t>(r.remaining());
  return true;
}

bool decodeIpv4(ByteReader r, DecodedPacket& out, int depth) {
  const uint8_t* header = r.data();
  uint8_t vihl;
  if (!r.peek8(0, vihl) || (vihl >> 4) != 4) return false;
  size_t hlen = size_t(vihl & 0x0F) * 4;
  if (hlen < 20 || !r.has(hlen)) return false;
  const uint16_t total = load16(header + 2);
  const uint16_t fragWord = load16(header + 6);
  // The total length bounds the datagram (it strips link padding); never beyond the capture.
  // A zero length is a segment captured before the interface cut it up (segmentation
  // offload): the captured bytes are the datagram.
  if (total >= hlen) r.limit(total);
  else if (total != 0) return false;
  out.ip = true;
  out.ipVersion = 4;
  out.l4 = header[9];
  out.src = header + 12;
  out.dst = header + 16;
  out.layers[out.layerCount++] = {NRDPI_PROTO_IPV4, header};
  r.skip(hlen);
  if ((fragWord & 0x1FFF) != 0) {
    out.laterFragment = true;
    return true;
  }
  if (out.l4 == 6) decodeTcp(r.data(), r.remaining(), out);
  else decodeTransport(r, out, depth);
  return true;
}

bool isIpv6Extension(uint8_t next) {
  return next == 0 || next == 43 || next == 44 || next == 60 || next == 51 || next == 135 ||
         next == 139 || next == 140;
}

bool decodeIpv6(ByteReader r, DecodedPacket& out, int depth) {
  const uint8_t* header = r.data();
  uint8_t v;
  uint16_t payloadLen;
  if (!r.peek8(0, v) || (v >> 4) != 6 || !r.has(40) || !r.peekBe16(4, payloadLen)) return false;
  uint8_t next = header[6];
  r.skip(40);
  // A zero payload length is a jumbogram (or a broken header): take what was captured.
  if (payloadLen != 0) r.limit(payloadLen);
  out.ip = true;
  out.ipVersion = 6;
  out.src = header + 8;
  out.dst = header + 24;
  out.layers[out.layerCount++] = {NRDPI_PROTO_IPV6, header};
  for (int i = 0; i < kMaxIpv6ExtHeaders && isIpv6Extension(next); ++i) {
    uint8_t nh, len8;
    if (!r.peek8(0, nh) || !r.peek8(1, len8)) {
      out.l4 = next;
      return true;
    }
    size_t extLen;
    if (next == 44) {
      uint16_t offWord;
      if (!r.peekBe16(2, offWord)) {
        out.l4 = next;
        return true;
      }
      if ((offWord & 0xFFF8) != 0) out.laterFragment = true;
      extLen = 8;
    } else if (next == 51) {
      extLen = (size_t(len8) + 2) * 4;
    } else {
      extLen = (size_t(len8) + 1) * 8;
    }
    if (!r.skip(extLen)) {
      out.l4 = next;
      return true;
    }
    next = nh;
  }
  out.l4 = next;
  if (out.laterFragment || isIpv6Extension(next)) return true;
  if (next == 6) decodeTcp(r.data(), r.remaining(), out);
  else decodeTransport(r, out, depth);
  return true;
}

bool decodeIp(ByteReader r, DecodedPacket& out, int depth) {
  uint8_t v;
  if (!r.peek8(0, v)) return false;
  if ((v >> 4) == 4) return decodeIpv4(r, out, depth);
  if ((v >> 4) == 6) return decodeIpv6(r, out, depth);
  return false;
}

}  // namespace

bool decodePacket(const uint8_t* data, uint32_t length, int linkType, DecodedPacket& out) {
  out.clear();
  ByteReader r(data, length);
  if (linkType == NRDPI_LINK_IP) {
    out.layers[out.layerCount++] = {NRDPI_PROTO_BASE, nullptr};
    return decodeIp(r, out, 0);
  }
  if (linkType != NRDPI_LINK_ETHERNET) return false;
  const uint8_t* eth = r.data();
  uint16_t type;
  if (!r.skip(12) || !r.be16(type)) return false;
  out.layers[out.layerCount++] = {NRDPI_PROTO_BASE, eth};
  for (int i = 0; i < kMaxVlanTags && (type == kEtherVlan || type == kEtherQinQ ||
                                       type == kEtherVlanOld);
       ++i) {
    if (!r.skip(2) || !r.be16(type)) return false;
  }
  if (type == kEtherPppoe) {
    uint16_t pppProto;
    if (!r.skip(6) || !r.be16(pppProto)) return false;
    if (pppProto == 0x0021) type = kEtherIPv4;
    else if (pppProto == 0x0057) type = kEtherIPv6;
    else return false;
  }
  if (type == kEtherIPv4) return decodeIpv4(r, out, 0);
  if (type == kEtherIPv6) return decodeIpv6(r, out, 0);
  return false;
}

}  // namespace kiv::engine
