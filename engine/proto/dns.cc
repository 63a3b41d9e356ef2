// DNS over UDP and TCP: header, first question's name and the question as it stands, and the
// answer-section records that belong to that name: those owned by the name itself or by a CNAME
// target reached from it (type, TTL, raw record, and for a CNAME its target). Authority and
// additional records are not handed out, nor anything of multicast DNS or LLMNR.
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
// Owner names per message read in full and found to be no chain name's: owners are mostly
// pointers to a chain name, which need no reading. Past it, such an owner is taken as another's.
constexpr int kMaxOwnerMisses = 32;
constexpr uint16_t kPortDns = 53;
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

// Visits the labels of the name at `at` of the message, pointers followed (bounded): label(bytes,
// length) for each; false when the name is malformed or `label` refuses one. `first` receives
// where the first label stands once leading pointers are followed, `end` the offset just past
// the name in place.
template <typename Label>
bool eachLabel(const uint8_t* msg, size_t msgLen, size_t at, size_t* first, size_t* end,
               Label&& label) {
  const ByteReader whole(msg, msgLen);
  ByteReader r = whole.from(at);
  size_t wire = 0;
  bool jumped = false, labels = false;
  int pointers = 0;
  if (first) *first = at;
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
      if (!labels && first) *first = target;
      r = whole.from(target);
      if (!r.ok()) return false;
      continue;
    }
    if (len & 0xC0) return false;
    wire += len + 1u;
    const uint8_t* bytes = nullptr;
    if (wire > kMaxWireName || !r.bytes(len, bytes) || !label(bytes, len)) return false;
    labels = true;
  }
  if (!jumped && end) *end = msgLen - r.remaining();
  return true;
}

// A name with its pointers followed: each label's length byte and bytes, the root's zero last.
struct WireName {
  size_t at;   // where its first label stands, leading pointers followed
  size_t len;  // bytes used in b
  uint8_t b[kMaxWireName + 1];
};

bool readWireName(const uint8_t* msg, size_t msgLen, size_t at, WireName& n, size_t* end) {
  n.len = 0;
  bool ok = eachLabel(msg, msgLen, at, &n.at, end, [&n](const uint8_t* bytes, uint8_t len) {
    n.b[n.len++] = len;
    std::memcpy(n.b + n.len, bytes, len);
    n.len += len;
    return true;
  });
  n.b[n.len++] = 0;
  return ok;
}

// Label bytes the text form does not show as themselves. A dot would read as a label boundary;
// a byte outside printable ASCII (a control byte, a NUL that ends the text early, a byte of
// another character set that may look like a letter) is not shown as itself.
struct NotPlain {
  bool b[256];
  constexpr NotPlain() : b() {
    for (int c = 0; c < 256; ++c) b[c] = c < 0x20 || c > 0x7E || c == '.';
  }
};
constexpr NotPlain kNotPlain;

uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c | 0x20) : c; }

bool sameName(const WireName& a, const WireName& b) {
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

// The question's name and the CNAME targets reached from it. Names compare without regard to
// ASCII case; two whose first labels stand at the same place are the same name, which settles
// most owners (pointers to a chain name) without reading them.
class Chain {
 public:
  Chain(const uint8_t* msg, size_t len) : msg_(msg), len_(len) {}
  bool full() const { return count_ == kMaxChain; }

  // Adds the name at `at`, which must be well-formed and end by `limit`, unless the chain
  // holds it already; true when added.
  bool add(size_t at, size_t limit) {
    if (full() || known(firstLabel(msg_, len_, at))) return false;
    WireName& n = names_[count_];
    size_t end = 0;
    if (!readWireName(msg_, len_, at, n, &end) || end > limit || holds(n)) return false;
    read_[count_] = true;
    ++count_;
    return true;
  }
  // Adds the question's name, of `textLen` characters as text; it is read only when an owner
  // of the same length needs it.
  void addQuestion(size_t textLen) {
    names_[0].at = firstLabel(msg_, len_, kHeader);
    names_[0].len = textLen ? textLen + 2 : 1;
    read_[0] = false;
    count_ = 1;
  }
  // The name at `at`, whose first label stands at `first`, is one of the chain's.
  bool owns(size_t at, size_t first) {
    if (known(first)) return true;
    if (misses_ == 0) return false;
    size_t wire = 1;
    bool sameLength = false;
    WireName owner;
    if (eachLabel(msg_, len_, at, nullptr, nullptr, [&wire](const uint8_t*, uint8_t len) {
          wire += len + 1u;
          return true;
        })) {
      for (size_t k = 0; k < count_; ++k) sameLength |= names_[k].len == wire;
    }
    if (sameLength && readWireName(msg_, len_, at, owner, nullptr) && holds(owner)) return true;
    --misses_;
    return false;
  }

 private:
  bool known(size_t first) const {
    for (size_t k = 0; k < count_; ++k) {
      if (names_[k].at == first) return true;
    }
    return false;
  }
  bool holds(const WireName& n) {
    for (size_t k = 0; k < count_; ++k) {
      if (names_[k].len != n.len) continue;
      if (!read_[k]) {
        size_t at = names_[k].at;
        readWireName(msg_, len_, at, names_[k], nullptr);
        names_[k].at = at;
        read_[k] = true;
      }
      if (sameName(names_[k], n)) return true;
    }
    return false;
  }

  const uint8_t* msg_;
  size_t len_;
  size_t count_ = 0;
  int misses_ = kMaxOwnerMisses;
  bool read_[kMaxChain];
  WireName names_[kMaxChain];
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

// The record's values, together or not at all, so the daemon never pairs a type with another
// record's TTL or target; false when the packet's attributes are full.
bool emitRecord(const uint8_t* msg, size_t len, const Record& rec, AttrSink& out) {
  char name[kMaxWireName + 1];
  size_t end = 0;
  int targetLen = -1;
  if (rec.type == kTypeCname) {
    targetLen = dnsReadName(msg, len, rec.rdataAt, name, sizeof name, &end);
    if (targetLen <= 0 || end > rec.rdataAt + rec.rdlen) targetLen = -1;
  }
  if (!out.fits(4, 2 + 4 + (targetLen > 0 ? targetLen : 0))) return false;
  const uint8_t* start = msg + rec.start;
  size_t rawLen = rec.rdataAt + rec.rdlen - rec.start;
  out.addLe16(kAttrDnsHostType, rec.type);
  out.addLe32(kAttrDnsTtl, rec.ttl);
  if (rawLen > kMaxRaw) out.addRef(kAttrDnsAnswerRaw, start, kMaxRaw, kAttrTruncated);
  else out.addRef(kAttrDnsAnswerRaw, start, rawLen);
  if (targetLen > 0) out.add(kAttrDnsHost, name, static_cast<size_t>(targetLen));
  return true;
}

void parseMessage(const uint8_t* msg, size_t len, AttrSink& out) {
  Header h{};
  if (len < kHeader || !readHeader(ByteReader(msg, len), h)) return;
  out.addRef(kAttrDnsHeaderRaw, msg, kHeader);
  // Answers are learned under the question's name: without one there is nothing to learn.
  if (h.qd == 0) return;

  char name[kMaxWireName + 1];
  size_t end = 0;
  int n = dnsReadName(msg, len, kHeader, name, sizeof name, &end);
  if (n > 0) out.add(kAttrDnsQuery, name, static_cast<size_t>(n));
  // A malformed question, or a name without a text form, which is refused with every answer.
  if (n < 0) return;
  // The question as it stands (name, type, class): a response answers only the query that
  // asked the same.
  if (end + 4 <= len) out.addRef(kAttrDnsDnsQuery, msg + kHeader, end + 4 - kHeader);
  // The first question ends where its name does; further ones are walked.
  size_t pos = h.qd == 1 ? (end + 4 <= len ? end + 4 : 0) : skipQuestions(msg, len, h.qd);
  if (pos == 0) return;
  const unsigned an = h.an < kMaxAnswers ? h.an : kMaxAnswers;

  // Records of owners not (yet) in the chain wait; a CNAME reported later may reach them, as
  // CNAMEs may stand in any order. A record of another owner says nothing about the question's
  // name and is never reported.
  Chain chain(msg, len);
  chain.addQuestion(static_cast<size_t>(n));
  struct Waiting {
    size_t start, first;
  } waiting[kMaxAnswers];
  unsigned waits = 0;
  bool again = false;  // the chain grew while records waited
  ByteReader r = ByteReader(msg, len).from(pos);
  for (unsigned i = 0; i < an; ++i) {
    Record rec;
    if (!nextRecord(r, len, rec)) break;
    const size_t first = firstLabel(msg, len, rec.start);
    if (!chain.owns(rec.start, first)) {
      waiting[waits++] = {rec.start, first};
      continue;
    }
    if (!emitRecord(msg, len, rec, out)) return;
    if (rec.type == kTypeCname && chain.add(rec.rdataAt, rec.rdataAt + rec.rdlen) && waits)
      again = true;
  }
  while (again) {
    again = false;
    unsigned kept = 0;
    for (unsigned k = 0; k < waits; ++k) {
      if (!chain.owns(waiting[k].start, waiting[k].first)) {
        waiting[kept++] = waiting[k];
        continue;
      }
      Record rec;
      ByteReader at = ByteReader(msg, len).from(waiting[k].start);
      nextRecord(at, len, rec);
      if (!emitRecord(msg, len, rec, out)) return;
      if (rec.type == kTypeCname && chain.add(rec.rdataAt, rec.rdataAt + rec.rdlen)) again = true;
    }
    waits = kept;
    again = again && waits > 0;
  }
}

// Multicast DNS and LLMNR: names of the link, answered by whichever host claims them. A
// resolver asked on port 53 is plain DNS whatever port the asker uses.
bool linkLocal(const Packet& p) {
  auto port = [&p](uint16_t n) { return p.clientPort == n || p.serverPort == n; };
  return (port(kPortMdns) || port(kPortLlmnr)) && !port(kPortDns);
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

// The bytes hold nothing but whole length-prefixed messages, each with a plausible header and
// question: a segment that starts afresh, whatever an earlier message's length promised.
bool wholeMessages(ByteReader r) {
  if (r.remaining() == 0) return false;
  while (r.remaining() > 0) {
    uint16_t msgLen = 0;
    if (!r.be16(msgLen) || msgLen < kHeader || msgLen > r.remaining() ||
        !plausible(r.data(), msgLen, true, false))
      return false;
    r.skip(msgLen);
  }
  return true;
}

}  // namespace

int dnsReadName(const uint8_t* msg, size_t msgLen, size_t at, char* out, size_t outSize,
                size_t* end) {
  if (!out || outSize == 0) return -1;
  size_t outLen = 0;
  bool ok = eachLabel(msg, msgLen, at, nullptr, end, [&](const uint8_t* label, uint8_t len) {
    size_t need = outLen + (outLen ? 1 : 0) + len;
    if (need + 1 > outSize) return false;
    if (outLen) out[outLen++] = '.';
    bool notPlain = false;
    for (size_t k = 0; k < len; ++k) notPlain |= kNotPlain.b[label[k]];
    std::memcpy(out + outLen, label, len);
    outLen += len;
    return !notPlain;
  });
  out[ok ? outLen : 0] = '\0';
  return ok ? static_cast<int>(outLen) : -1;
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
  // Any host on the link may answer or announce there, over UDP or TCP: nothing of it is
  // reported.
  if (p.length == 0 || linkLocal(p)) return;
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
  // A message whose length promised more than its sender wrote, or a sender that wrote no
  // length at all, would make every later message of the direction read as its rest: a segment
  // made of whole messages is read as such. The rest of a message is passed over anyway.
  if (skip && wholeMessages(r)) skip = 0;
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
