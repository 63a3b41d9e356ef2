// DNS over UDP and TCP: header, first question's name, and the answer-section records that
// belong to that name: those owned by the name itself or by a CNAME target reached from it
// (type, TTL, raw record, and for a CNAME its target). Authority and additional records are not
// handed out, nor anything of multicast DNS or LLMNR.
#include <cstring>

#include "engine/proto/flow.h"

namespace kiv::engine::proto {
namespace {

constexpr size_t kHeader = 12;
constexpr int kMaxPointers = 64;    // compression pointers followed per name
constexpr size_t kMaxWireName = 255;
constexpr size_t kMaxRaw = 512;     // longest value the daemon takes
constexpr uint16_t kTypeCname = 5;
// Names of one answer's CNAME chain, the question's included; longer chains are not followed.
constexpr size_t kMaxChain = 16;
// Answer records looked at per message; more than fit one packet's attributes anyway.
constexpr unsigned kMaxAnswers = 256;
constexpr uint16_t kPortMdns = 5353;
constexpr uint16_t kPortLlmnr = 5355;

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

// A name with its pointers followed: each label's length byte and bytes, the root's zero last.
struct WireName {
  size_t at;   // where its first label stands, leading pointers followed
  size_t len;  // bytes used in b
  uint8_t b[kMaxWireName + 1];
};

// Reads the name at `at` of the message; false when it is malformed. `end` receives the offset
// just past the name in place.
bool readWireName(const uint8_t* msg, size_t msgLen, size_t at, WireName& n, size_t* end) {
  const ByteReader whole(msg, msgLen);
  ByteReader r = whole.from(at);
  size_t wire = 0;
  bool jumped = false;
  int pointers = 0;
  n.at = at;
  n.len = 0;
  for (;;) {
    uint8_t len = 0;
    if (!r.u8(len)) return false;
    if (len == 0) break;
    if ((len & 0xC0) == 0xC0) {
      uint8_t lo = 0;
      if (!r.u8(lo)) return false;
      if (!jumped && end) *end = msgLen - r.remaining();
      jumped = true;
      if (++pointers > kMaxPointers) return false;
      size_t target = (static_cast<size_t>(len & 0x3F) << 8) | lo;
      if (n.len == 0) n.at = target;
      r = whole.from(target);
      if (!r.ok()) return false;
      continue;
    }
    if (len & 0xC0) return false;
    wire += len + 1u;
    const uint8_t* label = nullptr;
    if (wire > kMaxWireName || !r.bytes(len, label)) return false;
    n.b[n.len++] = len;
    std::memcpy(n.b + n.len, label, len);
    n.len += len;
  }
  if (!jumped && end) *end = msgLen - r.remaining();
  n.b[n.len++] = 0;
  return true;
}

// The name as dotted text into out (NUL-terminated): its length, or -1 when it cannot be written
// as text that reads as this name and no other. A dot inside a label would read as two labels;
// a byte outside printable ASCII (a control byte, a NUL that ends the text early, a byte of some
// other character set that may look like a letter) is not shown as itself.
int nameText(const WireName& n, char* out, size_t outSize) {
  size_t o = 0;
  bool ok = true;
  for (size_t i = 0; ok && n.b[i] != 0;) {
    const size_t len = n.b[i++];
    if (o + (o ? 1 : 0) + len + 1 > outSize) {
      ok = false;
      break;
    }
    if (o) out[o++] = '.';
    for (const size_t labelEnd = i + len; i < labelEnd; ++i) {
      const uint8_t c = n.b[i];
      if (c < 0x20 || c > 0x7E || c == '.') {
        ok = false;
        break;
      }
      out[o++] = static_cast<char>(c);
    }
  }
  out[ok ? o : 0] = '\0';
  return ok ? static_cast<int>(o) : -1;
}

uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c | 0x20) : c; }

// Names compare without regard to ASCII case. Two names whose first labels stand at the same
// place are the same name.
bool sameName(const WireName& a, const WireName& b) {
  if (a.at == b.at) return true;
  if (a.len != b.len) return false;
  for (size_t i = 0; i < a.len; ++i) {
    if (lower(a.b[i]) != lower(b.b[i])) return false;
  }
  return true;
}

// Where the first label of the name at `at` stands, its leading pointers followed (bounded).
size_t firstLabel(const uint8_t* msg, size_t len, size_t at) {
  for (int i = 0; i < kMaxPointers && at + 1 < len && (msg[at] & 0xC0) == 0xC0; ++i)
    at = (static_cast<size_t>(msg[at] & 0x3F) << 8) | msg[at + 1];
  return at;
}

// The question's name and the CNAME targets reached from it.
struct Chain {
  WireName names[kMaxChain];
  size_t count = 0;

  bool holds(const WireName& n) const {
    for (size_t k = 0; k < count; ++k) {
      if (sameName(names[k], n)) return true;
    }
    return false;
  }
  // The name at `at` is one of the chain's. Owners are mostly pointers to a chain name's place,
  // which settles it without reading the name.
  bool owns(const uint8_t* msg, size_t len, size_t at) const {
    const size_t first = firstLabel(msg, len, at);
    for (size_t k = 0; k < count; ++k) {
      if (names[k].at == first) return true;
    }
    WireName owner;
    return readWireName(msg, len, at, owner, nullptr) && holds(owner);
  }
};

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

struct Record {
  size_t start;    // owner name
  size_t rdataAt;
  uint16_t type, rdlen;
  uint32_t ttl;
};

// The record at the reader's position; false when it is malformed or runs past the end.
bool nextRecord(ByteReader& r, size_t len, Record& rec) {
  uint16_t cls = 0;
  rec.start = len - r.remaining();
  if (!skipName(r) || !r.be16(rec.type) || !r.be16(cls) || !r.be32(rec.ttl) ||
      !r.be16(rec.rdlen))
    return false;
  rec.rdataAt = len - r.remaining();
  return r.skip(rec.rdlen);
}

// Adds the targets of the CNAME records owned by a chain name, whatever order the records stand
// in: a walk that added a target walks again while some CNAME's owner was not yet known.
void followCnames(const uint8_t* msg, size_t len, size_t pos, unsigned an, Chain& chain) {
  for (bool again = true; again;) {
    bool grew = false;
    unsigned waiting = 0;
    ByteReader r = ByteReader(msg, len).from(pos);
    for (unsigned i = 0; i < an && chain.count < kMaxChain; ++i) {
      Record rec;
      if (!nextRecord(r, len, rec)) break;
      if (rec.type != kTypeCname) continue;
      if (!chain.owns(msg, len, rec.start)) {
        ++waiting;
        continue;
      }
      WireName& target = chain.names[chain.count];
      size_t end = 0;
      if (!readWireName(msg, len, rec.rdataAt, target, &end) || end > rec.rdataAt + rec.rdlen ||
          chain.holds(target))
        continue;
      ++chain.count;
      grew = true;
    }
    again = grew && waiting > 0 && chain.count < kMaxChain;
  }
}

void parseMessage(const uint8_t* msg, size_t len, AttrSink& out) {
  Header h{};
  if (len < kHeader || !readHeader(ByteReader(msg, len), h)) return;
  out.addRef(kAttrDnsHeaderRaw, msg, kHeader);
  // Answers are learned under the question's name: without one there is nothing to learn.
  if (h.qd == 0) return;

  Chain chain;
  char name[kMaxWireName + 1];
  size_t end = 0;
  if (!readWireName(msg, len, kHeader, chain.names[0], &end)) return;
  chain.count = 1;
  int n = nameText(chain.names[0], name, sizeof name);
  if (n > 0) out.add(kAttrDnsQuery, name, static_cast<size_t>(n));
  // A name that is not text is refused, and with it every answer.
  if (n < 0) return;
  size_t pos = skipQuestions(msg, len, h.qd);
  if (pos == 0) return;
  const unsigned an = h.an < kMaxAnswers ? h.an : kMaxAnswers;
  followCnames(msg, len, pos, an, chain);

  ByteReader r = ByteReader(msg, len).from(pos);
  for (unsigned i = 0; i < an; ++i) {
    Record rec;
    if (!nextRecord(r, len, rec)) return;
    // A record of another owner says nothing about the question's name.
    if (!chain.owns(msg, len, rec.start)) continue;
    const uint8_t* start = msg + rec.start;
    size_t rawLen = rec.rdataAt + rec.rdlen - rec.start;

    int targetLen = -1;
    if (rec.type == kTypeCname) {
      targetLen = dnsReadName(msg, len, rec.rdataAt, name, sizeof name, &end);
      if (targetLen <= 0 || end > rec.rdataAt + rec.rdlen) targetLen = -1;
    }
    // The record's values go out together or not at all, so the daemon never pairs a type
    // with another record's TTL or target.
    if (!out.fits(4, 2 + 4 + (targetLen > 0 ? targetLen : 0))) return;
    out.addLe16(kAttrDnsHostType, rec.type);
    out.addLe32(kAttrDnsTtl, rec.ttl);
    if (rawLen > kMaxRaw) out.addRef(kAttrDnsAnswerRaw, start, kMaxRaw, kAttrTruncated);
    else out.addRef(kAttrDnsAnswerRaw, start, rawLen);
    if (targetLen > 0) out.add(kAttrDnsHost, name, static_cast<size_t>(targetLen));
  }
}

// Multicast DNS and LLMNR: names of the link, answered by whichever host claims them.
bool linkLocal(const Packet& p) {
  return p.clientPort == kPortMdns || p.serverPort == kPortMdns || p.clientPort == kPortLlmnr ||
         p.serverPort == kPortLlmnr;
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
  out[0] = '\0';
  WireName n;
  if (!readWireName(msg, msgLen, at, n, end)) return -1;
  return nameText(n, out, outSize);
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
    // Any host on the link may answer or announce there: nothing of it is reported.
    if (!linkLocal(p)) parseMessage(p.payload, p.length, out);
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
