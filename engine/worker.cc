#include "engine/worker.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/bundle.h"
#include "engine/engine.h"
#include "engine/error.h"

using namespace kiv::engine;

namespace {

constexpr int64_t kUsPerSecond = 1000000;
// Flows of a worker that may wait for a hole at once; others hand over what comes past one.
constexpr uint32_t kHeldBuffers = 32;
// How far past a hole's start an acknowledgment may reach and still be taken for one.
constexpr uint32_t kMaxAckPastHole = 1u << 20;

bool pathHas(const nrdpi_path_t& path, uint32_t id) {
  for (uint32_t i = 0; i < path.count; ++i)
    if (path.ids[i] == id) return true;
  return false;
}

}  // namespace

nrdpi_worker::nrdpi_worker(nrdpi_engine* owner, int slotIndex)
    : engine(owner), slot(slotIndex), counters(owner->counters[slotIndex]) {}

bool nrdpi_worker::init() {
  if (!pool_.init(flowsPerWorker(engine->config))) return false;
  if (!held_.init(kHeldBuffers)) return false;
  memory_ = pool_.memoryBytes() + held_.memoryBytes() + sizeof(nrdpi_worker);
  const EngineConfig& c = engine->config;
  timeoutUs_[kListTcp] = int64_t(c.tcpTimeout) * kUsPerSecond;
  timeoutUs_[kListOther] = int64_t(c.udpTimeout) * kUsPerSecond;
  timeoutUs_[kListClosed] = int64_t(c.closedTimeout) * kUsPerSecond;
  engine->addMemory(memory_);
  counters.clear();
  return true;
}

inline int64_t nrdpi_worker::clock(const struct timeval* now) {
  // The same time of day as the last call (a packet's expiry calls come with its own): no
  // arithmetic needed.
  if (now->tv_sec == lastSec_ && now->tv_usec == lastUsec_) return lastNowUs_;
  lastSec_ = now->tv_sec;
  lastUsec_ = now->tv_usec;
  // Out-of-range fields (captures carry any bytes there) are clamped, never overflowed.
  auto clamp = [](int64_t v) {
    constexpr int64_t kMax = int64_t(1) << 40;
    return v < 0 ? 0 : (v > kMax ? kMax : v);
  };
  int64_t us = clamp(now->tv_sec) * kUsPerSecond + clamp(now->tv_usec);
  // Idle lists stay in last-seen order only if time never runs backwards for them.
  if (us < lastNowUs_) us = lastNowUs_;
  lastNowUs_ = us;
  return us;
}

// A flow the dissectors are done with ages like a closed one: the daemon forgets its own record
// of such a flow after a short quiet spell, and a later packet there is a new conversation.
IdleList nrdpi_worker::listFor(const Flow& f) const {
  if (f.tcpClosed || (f.flags & NRDPI_FLAG_OFFLOADED)) return kListClosed;
  return f.key.l4 == 6 ? kListTcp : kListOther;
}


void nrdpi_worker::makeKey(const DecodedPacket& p, TupleKey& key, bool& fromA) const {
  // Built from whole words, so that hashing and comparing read back what was stored at once.
  uint64_t src[2], dst[2];
  if (p.ipVersion == 6) {
    std::memcpy(src, p.src, 16);
    std::memcpy(dst, p.dst, 16);
  } else {
    uint32_t s4, d4;
    std::memcpy(&s4, p.src, 4);
    std::memcpy(&d4, p.dst, 4);
    src[0] = dst[0] = 0;
    src[1] = s4;
    dst[1] = d4;
  }
  bool srcFirst = src[0] != dst[0]   ? src[0] < dst[0]
                  : src[1] != dst[1] ? src[1] < dst[1]
                                     : p.srcPort <= p.dstPort;
  fromA = srcFirst;
  uint64_t words[5];
  words[0] = srcFirst ? src[0] : dst[0];
  words[1] = srcFirst ? src[1] : dst[1];
  words[2] = srcFirst ? dst[0] : src[0];
  words[3] = srcFirst ? dst[1] : src[1];
  uint16_t portA = srcFirst ? p.srcPort : p.dstPort;
  uint16_t portB = srcFirst ? p.dstPort : p.srcPort;
  // portA, portB, l4, ipVersion, pad: the layout of TupleKey's last word.
  words[4] = uint64_t(portA) | uint64_t(portB) << 16 | uint64_t(p.l4) << 32 |
             uint64_t(p.ipVersion) << 40;
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "key words are composed little-endian");
  static_assert(offsetof(TupleKey, portA) == 32 && offsetof(TupleKey, portB) == 34 &&
                    offsetof(TupleKey, l4) == 36 && offsetof(TupleKey, ipVersion) == 37,
                "last key word layout");
  std::memcpy(&key, words, sizeof(words));
}

Flow* nrdpi_worker::createFlow(const TupleKey& key, uint32_t hash, bool fromA) {
  Flow* f = pool_.insert(key, hash, key.l4 == 6 ? kListTcp : kListOther);
  if (f == nullptr) return nullptr;
  const DecodedPacket& p = packet_;
  bool senderIsClient;
  if (p.l4 == 6 && (p.tcpFlags & kSyn)) {
    senderIsClient = (p.tcpFlags & kAck) == 0;
  } else {
    // Seen mid-conversation: a well-known port answering an ephemeral one is the server.
    senderIsClient = !(p.srcPort < 1024 && p.dstPort >= 1024);
  }
  f->handle.id = (uint64_t(slot + 1) << 48) | (++flowSerial_ & 0xFFFFFFFFFFFFull);
  f->handle.worker = this;
  f->clientIsA = senderIsClient == fromA;
  f->tcpClosed = false;
  f->tcpSides = 0;
  f->l7Counted = false;
  f->synSeen = p.l4 == 6 && (p.tcpFlags & (kSyn | kAck)) == kSyn;
  f->clientIsn = f->synSeen ? p.seq : 0;
  f->dataSeen = false;
  f->seqValid[0] = f->seqValid[1] = false;
  f->seqNext[0] = f->seqNext[1] = 0;
  f->aheadStart[0] = f->aheadStart[1] = f->aheadEnd[0] = f->aheadEnd[1] = 0;
  f->held[0] = f->held[1] = 0;
  f->path.count = 0;
  f->path.ids[f->path.count++] = NRDPI_PROTO_BASE;
  f->path.ids[f->path.count++] = p.ipVersion == 6 ? NRDPI_PROTO_IPV6 : NRDPI_PROTO_IPV4;
  if (p.l4 == 6 || p.l4 == 17) {
    f->path.ids[f->path.count++] = p.l4 == 6 ? NRDPI_PROTO_TCP : NRDPI_PROTO_UDP;
    f->inspecting = true;
    f->flags = 0;
  } else {
    // Nothing is inspected above other transports.
    f->inspecting = false;
    f->flags = NRDPI_FLAG_OFFLOADED | NRDPI_FLAG_FINAL;
  }
  proto::reset(f->l7);
  return f;
}

void nrdpi_worker::dropHeld(Flow& f) {
  for (uint8_t& h : f.held) {
    held_.release(h);
    h = 0;
  }
}

void nrdpi_worker::retire(Flow* f) {
  dropHeld(*f);
  if (f->l7Counted) --l7Flows_;
  pool_.remove(f);
}

nrdpi_result& nrdpi_worker::addExpiredResult(const Flow& f) {
  nrdpi_result& r = results_[resultCount_++];
  r.flags = f.flags | NRDPI_FLAG_FLOW_EXPIRED;
  r.path = f.path;
  r.ghost = f.handle;
  r.flow = &r.ghost;
  r.attrs = nullptr;
  r.attrCount = r.attrNext = 0;
  return r;
}

namespace {

// The window side s last advertised, scaled as its SYN and the peer's agreed; when the
// handshake was not seen, by the largest scale there is (any window may be scaled).
uint32_t windowOf(const Flow& f, int s) {
  const uint16_t bothSyns = kTcpSynSent | kTcpSynSent << 1;
  const uint16_t bothScaled = kTcpScaled | kTcpScaled << 1;
  uint32_t shift = 14;
  if ((f.tcpSides & bothSyns) == bothSyns)
    shift = (f.tcpSides & bothScaled) == bothScaled ? f.windowShift[s] : 0;
  else if (f.tcpSides & (kTcpSynSent << s))
    shift = (f.tcpSides & (kTcpScaled << s)) ? f.windowShift[s] : 0;
  return uint32_t(f.windowSent[s]) << shift;
}

// Whether the peer of side s takes this reset, as a stack does: signed like the connection's
// SYNs (a peer drops a segment signed when it signs nothing, and an unsigned one when it signs),
// and with a sequence number in the window the peer last advertised. Without an
// acknowledgment of the peer's to judge it by, it is taken.
bool resetTaken(const Flow& f, int s, const DecodedPacket& p) {
  const uint16_t anySyn = kTcpSynSent | kTcpSynSent << 1;
  if ((f.tcpSides & anySyn) &&
      ((p.tcpOptions & kOptMd5) != 0) != ((f.tcpSides & kTcpSigned) != 0))
    return false;
  const int r = 1 - s;
  if (!(f.tcpSides & (kTcpAckKnown << r))) return true;
  const uint32_t window = windowOf(f, r);
  return p.seq - f.ackSent[r] < (window != 0 ? window : 1);
}

struct Span {
  uint32_t seq, length;
};

bool before(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

// Cuts the segment [seq, seq + length) of direction d down to the bytes not yet handed over
// and records them as handed over. Gives up to 2 spans: the bytes that fill a hole, and those
// after the bytes handed over past it; or, for a first segment past a hole, an empty span where
// the stream stands, then the segment. One range past a hole is remembered: a segment past a
// second hole joins it, and the bytes of that hole are given up.
uint32_t unseenSpans(Flow& f, int d, uint32_t seq, uint32_t length, Span out[2]) {
  uint32_t end = seq + length;
  uint32_t& next = f.seqNext[d];
  if (!f.seqValid[d]) {
    f.seqValid[d] = true;
    next = end;
    out[0] = {seq, length};
    return 1;
  }
  if (before(seq, next)) {
    if (!before(next, end)) return 0;
    seq = next;
  }
  uint32_t& aheadStart = f.aheadStart[d];
  uint32_t& aheadEnd = f.aheadEnd[d];
  if (aheadStart == aheadEnd) {
    if (seq == next) {
      out[0] = {seq, end - seq};
      next = end;
      return 1;
    }
    out[0] = {next, 0};
    out[1] = {seq, end - seq};
    aheadStart = seq;
    aheadEnd = end;
    return 2;
  }
  uint32_t n = 0;
  if (before(seq, aheadStart)) {
    uint32_t cut = before(end, aheadStart) ? end : aheadStart;
    out[n++] = {seq, cut - seq};
    if (seq == next && cut != aheadStart) {
      next = end;
      return n;
    }
    if (seq == next) {
      // The hole is filled: the stream goes on after the bytes handed over past it.
      next = aheadEnd;
      aheadStart = aheadEnd;
      if (before(next, end)) {
        out[n++] = {next, end - next};
        next = aheadStart = aheadEnd = end;
      }
      return n;
    }
    aheadStart = seq;
  } else if (before(aheadEnd, seq)) {
    out[n++] = {seq, end - seq};
    aheadEnd = end;
    return n;
  }
  if (before(aheadEnd, end)) {
    out[n++] = {aheadEnd, end - aheadEnd};
    aheadEnd = end;
  }
  return n;
}

}  // namespace

void nrdpi_worker::inspect(Flow& f, bool fromClient, const DecodedPacket& p, uint32_t mask,
                           bool ends) {
  proto::Packet pkt;
  pkt.ends = ends;
  pkt.payload = p.payload;
  pkt.length = p.payloadLen;
  pkt.dir = fromClient ? proto::Dir::ToServer : proto::Dir::ToClient;
  pkt.l4 = p.l4;
  pkt.clientPort = f.clientIsA ? f.key.portA : f.key.portB;
  pkt.serverPort = f.clientIsA ? f.key.portB : f.key.portA;
  pkt.tcpSeq = p.seq;
  sink_.setMask(mask);
  if (p.l4 == 6) {
    // Each byte of a stream reaches the dissectors once: bytes already handed over are cut off.
    pkt.tcpFlags = p.tcpFlags;
    int d = fromClient ? 0 : 1;
    if (f.held[0] | f.held[1]) settleHoles(f, d, p, pkt);
    if (p.tcpFlags & kSyn) {
      pkt.tcpSeq += 1;
      if (!f.seqValid[d]) {
        f.seqValid[d] = true;
        f.seqNext[d] = pkt.tcpSeq;
      }
    }
    if (pkt.length != 0) {
      if (f.seqValid[d] && pkt.tcpSeq == f.seqNext[d] && f.aheadStart[d] == f.aheadEnd[d] &&
          f.held[d] == 0)
        f.seqNext[d] = pkt.tcpSeq + pkt.length;  // the stream goes on
      else if (!handOverUnseen(f, d, pkt))
        return;
    } else if (!ends) {
      return;
    }
  } else if (pkt.length == 0) {
    return;
  }
  countInspected(f);
  proto::inspect(f.l7, pkt, sink_);
}

void nrdpi_worker::settleHoles(Flow& f, int d, const DecodedPacket& p, const proto::Packet& pkt) {
  for (int h = 0; h < 2; ++h) {
    if (f.held[h] == 0) continue;
    bool over = pkt.ends;
    if (!over && h != d && (p.tcpFlags & kAck)) {
      const uint32_t past = p.ack - held_.at(f.held[h]).base();
      over = past != 0 && past <= kMaxAckPastHole;
    }
    if (over) giveUpHole(f, h, pkt);
  }
}

void nrdpi_worker::giveUpHole(Flow& f, int d, const proto::Packet& like) {
  HeldBytes& b = held_.at(f.held[d]);
  proto::Packet piece = like;
  piece.dir = d == 0 ? proto::Dir::ToServer : proto::Dir::ToClient;
  piece.tcpFlags = static_cast<uint8_t>(like.tcpFlags & ~(kFin | kRst | kSyn));
  piece.ends = false;
  b.forEachRun([&](uint32_t seq, const uint8_t* bytes, uint32_t length) {
    Span spans[2];
    const uint32_t count = unseenSpans(f, d, seq, length, spans);
    for (uint32_t i = 0; i < count; ++i) {
      piece.length = spans[i].length;
      piece.payload = piece.length ? bytes + (spans[i].seq - seq) : nullptr;
      piece.tcpSeq = spans[i].seq;
      proto::inspect(f.l7, piece, sink_);
    }
  });
  countInspected(f);
  held_.release(f.held[d]);
  f.held[d] = 0;
}

bool nrdpi_worker::holdOrHandOver(Flow& f, int d, proto::Packet& pkt) {
  uint32_t seq = pkt.tcpSeq;
  const uint32_t end = seq + pkt.length;
  HeldBytes& b = held_.at(f.held[d]);
  const uint32_t base = b.base();
  const uint8_t* payload = pkt.payload;
  if (!before(base, end)) return false;  // nothing past what was handed over
  if (before(seq, base)) {
    payload += base - seq;  // bytes handed over already keep their first copy
    seq = base;
  }
  if (end - base > HeldBytes::kWindow && seq != base) {
    // No room to wait for this hole: what is held goes on as it came, and so does the segment.
    giveUpHole(f, d, pkt);
    return handOverUnseen(f, d, pkt);
  }
  b.store(seq, payload, end - seq);
  const uint8_t* run = nullptr;
  const uint32_t ready = b.prefix(&run);
  if (ready == 0) {
    if (b.segments() > HeldBytes::kMaxSegments) giveUpHole(f, d, pkt);
    return false;
  }
  // The hole is filled: the bytes held from it on go over in one span, and what the segment
  // holds past the room held follows it.
  countInspected(f);
  b.consume(ready);
  const uint32_t from = base + ready;
  f.seqNext[d] = from;
  proto::Packet first = pkt;
  first.payload = run;
  first.length = ready;
  first.tcpSeq = base;
  if (before(from, end)) {
    first.tcpFlags = static_cast<uint8_t>(pkt.tcpFlags & ~(kFin | kRst));
    first.ends = false;
    proto::inspect(f.l7, first, sink_);
    pkt.payload = payload + (from - seq);
    pkt.length = end - from;
    pkt.tcpSeq = from;
    f.seqNext[d] = end;
  } else {
    pkt = first;
  }
  if (b.empty()) {
    held_.release(f.held[d]);
    f.held[d] = 0;
  }
  return true;
}

bool nrdpi_worker::handOverUnseen(Flow& f, int d, proto::Packet& pkt) {
  if (f.held[d] != 0) return holdOrHandOver(f, d, pkt);
  // A segment past a hole: its bytes wait for the hole's, if there is room.
  if (f.seqValid[d] && f.aheadStart[d] == f.aheadEnd[d] && !pkt.ends &&
      before(f.seqNext[d], pkt.tcpSeq) &&
      pkt.tcpSeq + pkt.length - f.seqNext[d] <= HeldBytes::kWindow) {
    const uint8_t h = held_.take();
    if (h != 0) {
      f.held[d] = h;
      held_.at(h).start(f.seqNext[d]);
      held_.at(h).store(pkt.tcpSeq, pkt.payload, pkt.length);
      return false;
    }
  }
  Span spans[2];
  uint32_t count = unseenSpans(f, d, pkt.tcpSeq, pkt.length, spans);
  const uint8_t* payload = pkt.payload;
  uint32_t base = pkt.tcpSeq;
  uint8_t flags = pkt.tcpFlags;
  const bool ends = pkt.ends;
  if (count == 0) {
    if (!ends) return false;
    pkt.payload = nullptr;
    pkt.length = 0;
    return true;
  }
  countInspected(f);
  for (uint32_t i = 0; i < count; ++i) {
    pkt.length = spans[i].length;
    pkt.payload = pkt.length ? payload + (spans[i].seq - base) : nullptr;
    pkt.tcpSeq = spans[i].seq;
    pkt.tcpFlags = flags;
    pkt.ends = ends;
    if (i + 1 == count) break;  // the caller hands over the last span
    // A FIN or RST goes with the last span only.
    pkt.tcpFlags = static_cast<uint8_t>(flags & ~(kFin | kRst));
    pkt.ends = false;
    proto::inspect(f.l7, pkt, sink_);
  }
  return true;
}

bool nrdpi_worker::trackTcpControl(Flow& f, int s, const DecodedPacket& p) {
  const uint8_t flags = p.tcpFlags;
  if (flags & kSyn) {
    f.tcpSides |= kTcpSynSent << s;
    if (p.tcpOptions & kOptMd5) f.tcpSides |= kTcpSigned;
    if (p.tcpOptions & kOptWindowScale) {
      f.tcpSides |= kTcpScaled << s;
      f.windowShift[s] = p.windowShift;
    }
  }
  if (f.tcpClosed || !(flags & (kFin | kRst))) return false;
  if (flags & kRst) {
    if (!resetTaken(f, s, p)) return false;
  } else {
    f.tcpSides |= kTcpFinSent << s;
    if (!(f.tcpSides & (kTcpFinSent << (1 - s)))) return false;
  }
  f.tcpClosed = true;
  return true;
}

int nrdpi_worker::pduSet(const uint8_t* data, uint32_t length, const struct timeval* now,
                         int linkType, uint32_t hint) {
  resultCount_ = resultNext_ = 0;
  sink_.clear();
  pduValid_ = true;
  int64_t nowUs = clock(now);
  bool ip = decodePacket(data, length, linkType, packet_);
  ++packets_;
  const DecodedPacket& p = packet_;
  bool usable = ip && !p.laterFragment && (p.l4Decoded || (p.l4 != 6 && p.l4 != 17));
  if (!usable) {
    publishCounters();
    return NRDPI_OK;
  }

  TupleKey key;
  bool fromA;
  makeKey(p, key, fromA);
  uint32_t hash = hashKey(key);
  bool syn = p.l4 == 6 && (p.tcpFlags & kSyn) && !(p.tcpFlags & kAck);
  Flow* f = pool_.find(key, hash);
  if (f != nullptr) {
    // Its list is the one its last packet left it on: nothing changed it since.
    bool idle = nowUs - f->lastSeenUs >= timeoutUs_[f->list];
    // A SYN without ACK starts a new connection on a closed flow, on a flow whose own opening
    // SYN had another initial sequence number (the port was reused), and on a flow first seen
    // mid-stream that already carried data or is done. A repeated SYN, or the SYN behind its
    // SYN-ACK in a capture, belongs to the flow.
    bool newSyn = false;
    if (syn) {
      if (f->tcpClosed) newSyn = true;
      else if (f->synSeen) newSyn = p.seq != f->clientIsn;
      else newSyn = f->dataSeen || (f->flags & NRDPI_FLAG_OFFLOADED);
    }
    if (idle || newSyn) {
      addExpiredResult(*f);
      retire(f);
      f = nullptr;
    }
  }
  bool created = false;
  if (f == nullptr) {
    f = createFlow(key, hash, fromA);
    if (f == nullptr) {
      // Pool exhausted: the flow idle longest makes room, closed flows first.
      Flow* victim = pool_.oldest(kListClosed);
      if (victim == nullptr) {
        Flow* tcp = pool_.oldest(kListTcp);
        Flow* other = pool_.oldest(kListOther);
        victim = tcp == nullptr ? other
                 : (other != nullptr && other->lastSeenUs < tcp->lastSeenUs) ? other : tcp;
      }
      if (victim == nullptr) {
        publishCounters();
        return NRDPI_OK;
      }
      addExpiredResult(*victim);
      retire(victim);
      f = createFlow(key, hash, fromA);
    }
    created = true;
  }

  // A flow done before this packet has nothing new to report. Its callers may still have
  // packets of it queued behind the one that finished it: for a second after its last result,
  // packets with the same hint give none. Another hint (another caller's flow on the same
  // 5-tuple), or a packet after that second, gets the flow's result again.
  bool fromClient = fromA == f->clientIsA;
  bool ends = false;
  if (p.l4 == 6) {
    const int side = fromClient ? 0 : 1;
    if (p.tcpFlags & kAck) {
      f->ackSent[side] = p.ack;
      f->windowSent[side] = p.window;
      f->tcpSides |= kTcpAckKnown << side;
    }
    if (p.tcpFlags & (kSyn | kFin | kRst)) ends = trackTcpControl(*f, side, p);
    if (p.payloadLen > 0 && !(p.tcpFlags & kSyn)) f->dataSeen = true;
    if (syn && !f->synSeen) {
      f->synSeen = true;
      f->clientIsn = p.seq;
    }
  }
  f->lastSeenUs = nowUs;
  // The packet that ends a connection is always reported: its caller learns of the end there.
  const bool quiet = !created && !ends && (f->flags & NRDPI_FLAG_OFFLOADED) != 0 &&
                     hint == f->reportedHint && nowUs - f->reportedUs < kUsPerSecond;
  if (ends) f->flags |= NRDPI_FLAG_CONN_CLOSED;

  nrdpi_bundle* bundle = engine->currentBundle();
  if (f->inspecting && bundle != nullptr && bundle->enabled() && bundle->active()) {
    inspect(*f, fromClient, p, bundle->attributes(), ends);
    size_t base = p.l4 == 6 || p.l4 == 17 ? 3 : 2;
    f->path.count = static_cast<uint32_t>(
        base + proto::l7Path(f->l7, f->path.ids + base, NRDPI_PATH_MAX - base));
    if (proto::isClassified(f->l7))
      f->flags |= NRDPI_FLAG_APP_DETECTED |
                  (proto::isGuess(f->l7) ? NRDPI_FLAG_CLASSIFIED_GUESS : NRDPI_FLAG_CLASSIFIED);
    if (proto::isFinished(f->l7)) {
      dropHeld(*f);
      f->flags |= NRDPI_FLAG_FINAL;
      // A DNS flow keeps answering new queries: it is never reported done.
      if (!pathHas(f->path, NRDPI_PROTO_DNS)) f->flags |= NRDPI_FLAG_OFFLOADED;
      f->inspecting = false;
      if (f->l7Counted) {
        f->l7Counted = false;
        --l7Flows_;
      }
    }
  }

  // After the dissectors ran: a flow they finished now ages as a closed one.
  IdleList list = listFor(*f);
  pool_.touch(f, list);
  if (pool_.listSize(list) == 1) {
    int64_t due = nowUs + timeoutUs_[list];
    if (due < earliestDueUs_) earliestDueUs_ = due;
  }

  if (!quiet) {
    f->reportedHint = hint;
    f->reportedUs = nowUs;
    nrdpi_result& r = results_[resultCount_++];
    r.flags = f->flags | (created ? NRDPI_FLAG_FLOW_CREATED : 0);
    r.path = f->path;
    r.flow = &f->handle;
    r.attrs = sink_.begin();
    r.attrCount = static_cast<uint32_t>(sink_.size());
    r.attrNext = 0;
  }
  publishCounters();
  return NRDPI_OK;
}

int nrdpi_worker::process(nrdpi_result** out) {
  if (!pduValid_) return fail(NRDPI_ERR_NO_PDU);
  if (resultNext_ >= resultCount_) {
    *out = nullptr;
    return 0;
  }
  *out = &results_[resultNext_++];
  counters.pendingResults.store(resultCount_ - resultNext_, std::memory_order_relaxed);
  return resultNext_ < resultCount_ ? 1 : 0;
}

int nrdpi_worker::expireNext(const struct timeval* now, nrdpi_result** out) {
  *out = nullptr;
  resultCount_ = resultNext_ = 0;
  int64_t nowUs = clock(now);
  if (nowUs < earliestDueUs_) return 1;
  int64_t earliest = INT64_MAX;
  for (IdleList l : {kListClosed, kListTcp, kListOther}) {
    Flow* f = pool_.oldest(l);
    if (f == nullptr) continue;
    int64_t due = f->lastSeenUs + timeoutUs_[l];
    if (nowUs < due) {
      if (due < earliest) earliest = due;
      continue;
    }
    expired_.flags = f->flags | NRDPI_FLAG_FLOW_EXPIRED;
    expired_.path = f->path;
    expired_.ghost = f->handle;
    expired_.flow = &expired_.ghost;
    expired_.attrs = nullptr;
    expired_.attrCount = expired_.attrNext = 0;
    retire(f);
    publishCounters();
    earliestDueUs_ = 0;  // the next call looks again
    *out = &expired_;
    return 0;
  }
  earliestDueUs_ = earliest;
  return 1;
}

int nrdpi_worker::layerProto(int layer) const {
  if (!pduValid_ || layer < 0 || layer >= packet_.layerCount) return 0;
  return static_cast<int>(packet_.layers[layer].proto);
}

const uint8_t* nrdpi_worker::layerHeader(int layer) const {
  if (!pduValid_ || layer < 0 || layer >= packet_.layerCount) return nullptr;
  return packet_.layers[layer].header;
}

void nrdpi_worker::publishCounters() {
  counters.flowsInUse.store(pool_.used(), std::memory_order_relaxed);
  counters.closedFlows.store(pool_.listSize(kListClosed), std::memory_order_relaxed);
  counters.l7Flows.store(l7Flows_, std::memory_order_relaxed);
  counters.pendingResults.store(resultCount_ - resultNext_, std::memory_order_relaxed);
  counters.packets.store(packets_, std::memory_order_relaxed);
}

void nrdpi_worker::releaseAll() {
  engine->releaseMemory(memory_);
  memory_ = 0;
  counters.clear();
}
