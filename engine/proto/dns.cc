// DNS over UDP and TCP: header, first question's name, and the answer section record by record
// (type, TTL, raw record, and for a CNAME its target). Authority and additional records are not
// handed out.
#include <cstring>

#include "engine/proto/flow.h"

namespace kiv::engine::proto {
namespace {

constexpr size_t kHeader = 12;
constexpr int kMaxPointers = 64;    // compression pointers followed per name
constexpr size_t kMaxWireName = 255;
constexpr size_t kMaxRaw = 512;     // longest value the daemon takes
constexpr uint16_t kTypeCname = 5;

// Walks the owner name at the reader's position without following pointers; false when it is
// malformed or runs past the end.
bool skipName(ByteReader& r) {
  for (size_t total = 0;;) {
    uint8_t len = 0;
    if (!r.u8(len)) return false;
    if (len == 0) return true;
    if ((len & 0xC0) == 0xC0) return r.skip(1);
    if (len & 0xC0) return false;  // 01 and 10 label types are not in use
    total += len + 1u;
    if (total > kMaxWireName || !r.skip(len)) return false;
  }
}

struct Header {
  uint16_t id, flags, qd, an, ns, ar;
};

bool readHeader(ByteReader r, Header& h) {
  return r.be16(h.id) && r.be16(h.flags) && r.be16(h.qd) && r.be16(h.an) && r.be16(h.ns) &&
         r.be16(h.ar);
}

// Offset just past the question section, or 0 when it is malformed.
size_t skipQuestions(const uint8_t* msg, size_t len, uint16_t qd) {
  ByteReader r = ByteReader(msg, len).from(kHeader);
  for (uint16_t i = 0; i < qd; ++i) {
    if (!skipName(r) || !r.skip(4)) return 0;
  }
  return len - r.remaining();
}

void parseMessage(const uint8_t* msg, size_t len, AttrSink& out) {
  Header h{};
  if (len < kHeader || !readHeader(ByteReader(msg, len), h)) return;
  out.addRef(kAttrDnsHeaderRaw, msg, kHeader);

  char name[kMaxWireName + 1];
  size_t end = 0;
  size_t pos = kHeader;
  // Multicast DNS answers come without a question.
  if (h.qd > 0) {
    int n = dnsReadName(msg, len, kHeader, name, sizeof name, &end);
    if (n > 0) out.add(kAttrDnsQuery, name, static_cast<size_t>(n));
    if (n < 0) return;
    pos = skipQuestions(msg, len, h.qd);
    if (pos == 0) return;
  }
  ByteReader r = ByteReader(msg, len).from(pos);
  for (uint16_t i = 0; i < h.an; ++i) {
    const uint8_t* start = r.data();
    uint16_t type = 0, cls = 0, rdlen = 0;
    uint32_t ttl = 0;
    if (!skipName(r) || !r.be16(type) || !r.be16(cls) || !r.be32(ttl) || !r.be16(rdlen)) return;
    size_t rdataAt = len - r.remaining();
    if (!r.skip(rdlen)) return;
    size_t rawLen = static_cast<size_t>(r.data() - start);

    int targetLen = -1;
    if (type == kTypeCname) {
      targetLen = dnsReadName(msg, len, rdataAt, name, sizeof name, &end);
      if (targetLen <= 0 || end > rdataAt + rdlen) targetLen = -1;
    }
    // The record's values go out together or not at all, so the daemon never pairs a type
    // with another record's TTL or target.
    if (!out.fits(4, 2 + 4 + (targetLen > 0 ? targetLen : 0))) return;
    out.addLe16(kAttrDnsHostType, type);
    out.addLe32(kAttrDnsTtl, ttl);
    if (rawLen > kMaxRaw) out.addRef(kAttrDnsAnswerRaw, start, kMaxRaw, kAttrTruncated);
    else out.addRef(kAttrDnsAnswerRaw, start, rawLen);
    if (targetLen > 0) out.add(kAttrDnsHost, name, static_cast<size_t>(targetLen));
  }
}

// Plausible header and first question; `strict` when no port speaks for DNS.
bool plausible(const uint8_t* msg, size_t len, bool strict, bool udp) {
  Header h{};
  if (len < kHeader || !readHeader(ByteReader(msg, len), h)) return false;
  unsigned opcode = (h.flags >> 11) & 0xF;
  if (opcode > 5 || opcode == 3) return false;
  // On a DNS port a malformed question still makes a DNS message: it is reported as far as it
  // can be read.
  if (!strict) return h.qd <= 16;
  if (opcode != 0 || h.qd != 1 || h.an > 64 || h.ns > 64 || h.ar > 64) return false;
  bool response = h.flags & 0x8000;
  if (!response && (h.an != 0 || h.ns != 0)) return false;
  size_t q = skipQuestions(msg, len, 1);
  if (q == 0) return false;
  uint16_t qtype = 0, qclass = 0;
  ByteReader r = ByteReader(msg, len).from(q - 4);
  if (!r.be16(qtype) || !r.be16(qclass) || qtype == 0) return false;
  qclass &= 0x7FFF;  // top bit: multicast DNS unicast-response request
  if (qclass != 1 && qclass != 3 && qclass != 255) return false;
  // A query carries nothing after its question but EDNS data.
  if (udp && !response && h.ar == 0 && q != len) return false;
  return true;
}

}  // namespace

int dnsReadName(const uint8_t* msg, size_t msgLen, size_t at, char* out, size_t outSize,
                size_t* end) {
  if (!out || outSize == 0) return -1;
  const ByteReader whole(msg, msgLen);
  ByteReader r = whole.from(at);
  size_t outLen = 0, wire = 0;
  bool jumped = false;
  int pointers = 0;
  out[0] = '\0';
  for (;;) {
    uint8_t len = 0;
    if (!r.u8(len)) return -1;
    if (len == 0) break;
    if ((len & 0xC0) == 0xC0) {
      uint8_t lo = 0;
      if (!r.u8(lo)) return -1;
      if (!jumped && end) *end = msgLen - r.remaining();
      jumped = true;
      if (++pointers > kMaxPointers) return -1;
      size_t target = (static_cast<size_t>(len & 0x3F) << 8) | lo;
      r = whole.from(target);
      if (!r.ok()) return -1;
      continue;
    }
    if (len & 0xC0) return -1;
    wire += len + 1u;
    const uint8_t* label = nullptr;
    if (wire > kMaxWireName || !r.bytes(len, label)) return -1;
    size_t need = outLen + (outLen ? 1 : 0) + len;
    if (need + 1 > outSize) return -1;
    if (outLen) out[outLen++] = '.';
    std::memcpy(out + outLen, label, len);
    outLen += len;
  }
  if (!jumped && end) *end = msgLen - r.remaining();
  out[outLen] = '\0';
  return static_cast<int>(outLen);
}

Detect detectDns(const Packet& p, bool hint) {
  if (p.l4 == 17) return plausible(p.payload, p.length, !hint, true) ? Detect::Yes : Detect::No;
  ByteReader r(p.payload, p.length);
  uint16_t msgLen = 0;
  if (!r.be16(msgLen) || msgLen < kHeader) return Detect::No;
  size_t avail = msgLen < r.remaining() ? msgLen : r.remaining();
  return plausible(r.data(), avail, !hint, false) ? Detect::Yes : Detect::No;
}

void dissectDns(FlowCtx& f, const Packet& p, AttrSink& out) {
  if (p.length == 0) return;
  if (p.l4 == 17) {
    parseMessage(p.payload, p.length, out);
    return;
  }
  // TCP: each message has a two-byte length in front; a message may go on in later segments,
  // and a sender may write the length in a segment of its own.
  int d = static_cast<int>(p.dir);
  ByteReader r(p.payload, p.length);
  uint16_t& skip = f.u.dns.tcpSkip[d];
  uint16_t& next = f.u.dns.tcpNext[d];
  uint16_t& half = f.u.dns.tcpHalf[d];
  if (f.gap) skip = next = half = 0;
  if (skip) {
    size_t n = skip < r.remaining() ? skip : r.remaining();
    r.skip(n);
    skip = static_cast<uint16_t>(skip - n);
  }
  uint8_t lo = 0;
  if (half && r.u8(lo)) next = static_cast<uint16_t>((half & 0xFF) << 8 | lo);
  half = 0;
  for (;;) {
    uint16_t msgLen = next;
    next = 0;
    if (msgLen == 0) {
      if (r.remaining() < 2) break;
      r.be16(msgLen);
    }
    size_t avail = msgLen < r.remaining() ? msgLen : r.remaining();
    if (avail == 0 && msgLen > 0) {
      next = msgLen;  // the message starts with the next segment
      break;
    }
    parseMessage(r.data(), avail, out);
    r.skip(avail);
    if (avail < msgLen) skip = static_cast<uint16_t>(msgLen - avail);
  }
  uint8_t hi = 0;
  if (r.remaining() == 1 && r.u8(hi)) half = static_cast<uint16_t>(0x100 | hi);
}

}  // namespace kiv::engine::proto
