// TLS: detection on the first handshake record, then a streaming walk over the server's records
// to the ServerHello for the negotiated version (supported_versions when present) and cipher
// suite, as the server sent them. The walk keeps a few bytes of state, so a hello split over any
// number of segments or records is read without buffering it; alerts and ChangeCipherSpec
// records before it are passed over, and so is a hello request before it in its record.
#include "engine/proto/flow.h"

namespace kiv::engine::proto {
namespace {

enum TlsStep : uint8_t {
  kHsHeader = 0,
  kVersion,
  kSidLen,
  kCipher,
  kComp,
  kExtLen,
  kExtHeader,
  kSupVer,
  kDone,
};

constexpr uint8_t kNeed[] = {4, 2, 1, 2, 1, 2, 4, 2, 0};
constexpr uint8_t kRecHandshake = 22;
constexpr uint8_t kRecCcs = 20;
constexpr uint8_t kRecAlert = 21;
constexpr uint8_t kAlertFatal = 2;
constexpr uint8_t kHelloRequest = 0;
constexpr uint8_t kServerHello = 2;
constexpr uint16_t kExtSupportedVersions = 43;
constexpr uint8_t kMaxServerPackets = 200;
// Server segments past a hole that the walk lets by while it waits for the hole's bytes.
constexpr uint8_t kMaxWaits = 32;
constexpr uint8_t kDirUnknown = 0;

void go(TlsState& t, uint8_t step) {
  t.step = step;
  t.have = 0;
}

// Hellos of TLS 1.3 drafts before 22 carry their version in the version field and have neither
// session id nor compression method.
bool earlyDraft(uint16_t version) { return (version >> 8) == 0x7F && (version & 0xFF) < 22; }

bool before(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

bool emit(FlowCtx& f, AttrSink& out) {
  TlsState& t = f.u.tls;
  uint16_t v = t.supported ? t.supported : t.version;
  out.addLe16(kAttrSslProtocolVersion, v);
  out.addLe16(kAttrSslCipherSuiteId, t.cipher);
  finish(f);
  return true;
}

// A ServerHello field is complete in t.field; returns false when the walk cannot go on.
bool onField(TlsState& t) {
  const uint8_t* b = t.field;
  uint16_t v16 = static_cast<uint16_t>((b[0] << 8) | b[1]);
  switch (t.step) {
    case kHsHeader: {
      uint32_t length = (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
      if (b[0] == kHelloRequest) {
        t.skip = length;
        go(t, kHsHeader);
        return true;
      }
      if (b[0] != kServerHello) return false;  // else the server's first message is its hello
      t.hsRemain = length;
      go(t, kVersion);
      return true;
    }
    case kVersion:
      t.version = v16;
      t.skip = 32;  // random
      go(t, earlyDraft(v16) ? kCipher : kSidLen);
      return true;
    case kSidLen:
      t.skip = b[0];
      go(t, kCipher);
      return true;
    case kCipher:
      t.cipher = v16;
      go(t, t.hsRemain == 0 ? kDone : earlyDraft(t.version) ? kExtLen : kComp);
      return true;
    case kComp:
      go(t, t.hsRemain == 0 ? kDone : kExtLen);
      return true;
    case kExtLen:
      t.extRemain = v16;
      go(t, t.extRemain == 0 ? kDone : kExtHeader);
      return true;
    case kExtHeader: {
      uint16_t type = v16;
      uint16_t len = static_cast<uint16_t>((b[2] << 8) | b[3]);
      uint32_t used = 4u + len;
      t.extRemain = used >= t.extRemain ? 0 : static_cast<uint16_t>(t.extRemain - used);
      if (type == kExtSupportedVersions && len >= 2) {
        t.afterField = static_cast<uint16_t>(len - 2);
        go(t, kSupVer);
      } else {
        t.skip = len;
        go(t, t.extRemain == 0 ? kDone : kExtHeader);
      }
      return true;
    }
    case kSupVer:
      t.supported = v16;
      t.skip = t.afterField;
      go(t, t.extRemain == 0 ? kDone : kExtHeader);
      return true;
    default:
      return false;
  }
}

// Feeds handshake-stream bytes; true once the hello is read (kDone), false on a dead end.
bool feedHandshake(TlsState& t, ByteReader& r, bool& dead) {
  while (!r.empty() && t.step != kDone) {
    bool inBody = t.step != kHsHeader;
    if (inBody && t.skip > t.hsRemain) {
      dead = true;  // a field longer than the hello that holds it
      break;
    }
    if (t.skip) {
      size_t k = t.skip < r.remaining() ? t.skip : r.remaining();
      r.skip(k);
      t.skip -= static_cast<uint32_t>(k);
      if (inBody) t.hsRemain = k >= t.hsRemain ? 0 : t.hsRemain - static_cast<uint32_t>(k);
      continue;
    }
    if (inBody && t.hsRemain == 0) {
      // The hello ended before the fields we walk to: what is there is what was negotiated.
      if (t.step > kCipher) t.step = kDone;
      else dead = true;
      break;
    }
    r.u8(t.field[t.have++]);
    if (inBody) --t.hsRemain;
    if (t.have < kNeed[t.step]) continue;
    if (!onField(t)) {
      dead = true;
      break;
    }
  }
  if (!dead && t.step != kDone && t.step != kHsHeader && t.skip == 0 && t.hsRemain == 0) {
    if (t.step > kCipher) t.step = kDone;
    else dead = true;
  }
  return t.step == kDone;
}

// Feeds one server segment through the record layer.
void feedServer(FlowCtx& f, ByteReader r, AttrSink& out) {
  TlsState& t = f.u.tls;
  while (!r.empty()) {
    if (t.recRemain == 0) {
      while (t.recHave < 5 && !r.empty()) r.u8(t.recHdr[t.recHave++]);
      if (t.recHave < 5) return;
      t.recHave = 0;
      uint8_t type = t.recHdr[0];
      t.recRemain = static_cast<uint16_t>((t.recHdr[3] << 8) | t.recHdr[4]);
      if (t.recHdr[1] != 3 || (type != kRecHandshake && type != kRecCcs && type != kRecAlert)) {
        finish(f);  // application data or not TLS at all: no hello will come
        return;
      }
      if (t.recRemain == 0) continue;
    }
    size_t n = t.recRemain < r.remaining() ? t.recRemain : r.remaining();
    ByteReader body;
    r.sub(n, body);
    uint8_t level = 0;
    bool recordStart = t.recRemain == ((t.recHdr[3] << 8) | t.recHdr[4]);
    t.recRemain = static_cast<uint16_t>(t.recRemain - n);
    if (t.recHdr[0] == kRecAlert && recordStart && body.peek8(0, level) && level == kAlertFatal) {
      finish(f);  // a warning may come before the hello; after a fatal alert none comes
      return;
    }
    if (t.recHdr[0] != kRecHandshake) continue;
    bool dead = false;
    // A malformed extension block still leaves the version and cipher read before it.
    if (feedHandshake(t, body, dead) || (dead && t.step > kCipher)) {
      emit(f, out);
      return;
    }
    if (dead) {
      finish(f);
      return;
    }
  }
}

bool startsRecord(const Packet& p, uint8_t hsType) {
  ByteReader r(p.payload, p.length);
  uint8_t type = 0, major = 0, minor = 0, hs = 0;
  uint16_t len = 0;
  return r.u8(type) && type == kRecHandshake && r.u8(major) && major == 3 && r.u8(minor) &&
         minor <= 4 && r.be16(len) && len >= 1 && r.u8(hs) && hs == hsType;
}

// An SSL 2 style ClientHello that offers SSL 3 or later.
bool ssl2Hello(const Packet& p) {
  ByteReader r(p.payload, p.length);
  uint8_t b0 = 0, b1 = 0, type = 0, major = 0;
  return r.u8(b0) && (b0 & 0x80) && r.u8(b1) && (((b0 & 0x7F) << 8) | b1) >= 9 && r.u8(type) &&
         type == 1 && r.u8(major) && major == 3;
}

}  // namespace

Detect detectTls(const Packet& p, bool) {
  if (p.length < 6) return Detect::No;
  if (startsRecord(p, 1) || startsRecord(p, 2) || ssl2Hello(p)) return Detect::Yes;
  return Detect::No;
}

void dissectTls(FlowCtx& f, const Packet& p, AttrSink& out) {
  TlsState& t = f.u.tls;
  if (p.length == 0) return;
  uint8_t dir = static_cast<uint8_t>(static_cast<uint8_t>(p.dir) + 1);
  if (t.serverDir == kDirUnknown) {
    if (startsRecord(p, 2)) {
      t.serverDir = dir;
    } else if (startsRecord(p, 1) || ssl2Hello(p)) {
      t.serverDir = static_cast<uint8_t>(3 - dir);
      return;
    } else {
      return;
    }
  }
  if (dir != t.serverDir) return;
  if (++t.serverPackets > kMaxServerPackets) {
    finish(f);
    return;
  }
  if (!t.walking) {
    t.walking = 1;
    // Bytes before this segment are missing: the walk starts where the stream does.
    t.pos = f.gap ? f.nextSeq[static_cast<int>(p.dir)] : p.tcpSeq;
  }
  if (p.tcpSeq != t.pos) {
    if (startsRecord(p, kServerHello)) {
      // Out of the walk's order, a new hello record: the walk starts again there.
      TlsState fresh{};
      fresh.serverDir = t.serverDir;
      fresh.serverPackets = t.serverPackets;
      fresh.waits = t.waits;
      fresh.walking = 1;
      t = fresh;
      t.pos = p.tcpSeq;
    } else {
      if (before(t.pos, p.tcpSeq) && (!t.lost || before(p.tcpSeq, t.lostFrom))) {
        t.lost = 1;
        t.lostFrom = p.tcpSeq;
      }
      if (++t.waits > kMaxWaits) finish(f);
      return;
    }
  }
  feedServer(f, ByteReader(p.payload, p.length), out);
  t.pos = p.tcpSeq + p.length;
  // Past here the walk would need bytes it has let by.
  if (t.lost && !before(t.pos, t.lostFrom)) finish(f);
}

}  // namespace kiv::engine::proto
