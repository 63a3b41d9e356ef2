// Detection and dispatch: which dissector a flow belongs to, and when a flow is given up.
#include <cstring>

#include "engine/proto/flow.h"

namespace kiv::engine::proto {
namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
// Payload packets an unidentified flow may carry before it is given up as unknown.
constexpr uint8_t kGiveUpTcp = 8;
constexpr uint8_t kGiveUpUdp = 4;
// Payload packets after which a classified flow is finished whatever its dissector waits for.
constexpr uint8_t kMaxInspected = 250;

bool hinted(const uint16_t (&ports)[4], const Packet& p) {
  for (uint16_t port : ports) {
    if (port == 0) break;
    if (port == p.serverPort || port == p.clientPort) return true;
  }
  return false;
}

// Signatures look at the start of a stream: a TCP segment too short for them is kept and put in
// front of the next one. The joined bytes go to the sink, not the stack: the dissector's
// attributes may refer to them after the call.
constexpr size_t kViewBytes = 256;
static_assert(kHeadBytes + kViewBytes <= AttrSink::kStreamStartBytes, "joined bytes must fit");

// Out of line: it runs on a flow's first packets only, and inlined it weighs on every call.
__attribute__((noinline)) void detect(FlowCtx& f, const Packet& pkt, AttrSink& out) {
  Packet p = pkt;
  uint8_t* view = out.streamStart();
  int d = static_cast<int>(pkt.dir);
  uint8_t& headLen = f.headLen[d];
  bool streamStart = pkt.l4 == kTcp && headLen < kHeadBytes;
  if (streamStart && headLen > 0 && !f.gap) {
    size_t n = pkt.length < kViewBytes ? pkt.length : kViewBytes;
    std::memcpy(view, f.head[d], headLen);
    std::memcpy(view + headLen, pkt.payload, n);
    p.payload = view;
    p.length = static_cast<uint32_t>(headLen + n);
    p.tcpSeq = pkt.tcpSeq - headLen;
  }
  // The dissector gets the joined bytes when they hold the whole segment.
  const Packet& whole = (p.payload == view && pkt.length <= kViewBytes) ? p : pkt;
  if (streamStart) {
    if (f.gap || pkt.length >= kHeadBytes || headLen + pkt.length > kHeadBytes) {
      headLen = kHeadBytes;  // enough seen: later segments are looked at on their own
    } else {
      std::memcpy(f.head[d] + headLen, pkt.payload, pkt.length);
      headLen = static_cast<uint8_t>(headLen + pkt.length);
    }
  }
  // Port-hinted candidates first: on their own port a looser signature suffices.
  constexpr size_t kCount = sizeof kProtocols / sizeof kProtocols[0];
  const Protocol* order[kCount];
  bool hints[kCount];
  size_t n = 0, hintedCount = 0;
  const int transport = p.l4 == kTcp ? 0 : p.l4 == kUdp ? 1 : -1;
  for (const Protocol& c : kProtocols) {
    if (transport < 0 || c.ports[transport][0] == 0) continue;
    if (hinted(c.ports[transport], p)) {
      // Hinted ones move to the front, keeping their order.
      for (size_t i = n; i > hintedCount; --i) {
        order[i] = order[i - 1];
        hints[i] = hints[i - 1];
      }
      order[hintedCount] = &c;
      hints[hintedCount++] = true;
    } else {
      order[n] = &c;
      hints[n] = false;
    }
    ++n;
  }
  for (size_t i = 0; i < n; ++i) {
    const Protocol& c = *order[i];
    if (c.detect(p, hints[i]) == Detect::Yes) {
      classify(f, c.kind, c.id);
      c.dissect(f, whole, out);
      return;
    }
  }
  uint8_t limit = p.l4 == kTcp ? kGiveUpTcp : kGiveUpUdp;
  if (f.payloadPackets >= limit || (p.l4 != kTcp && p.l4 != kUdp)) {
    f.status |= kStGivenUp | kStFinished;
  }
}

}  // namespace

void dissectNothing(FlowCtx& f, const Packet&, AttrSink&) { finish(f); }

void reset(FlowState& st) { std::memset(st.raw, 0, sizeof st.raw); }

bool isClassified(const FlowState& st) { return ctx(st).status & kStClassified; }
bool isGuess(const FlowState& st) { return ctx(st).status & kStGuess; }
bool isFinished(const FlowState& st) { return ctx(st).status & kStFinished; }
bool isGivenUp(const FlowState& st) { return ctx(st).status & kStGivenUp; }

size_t l7Path(const FlowState& st, uint32_t* ids, size_t max) {
  const FlowCtx& f = ctx(st);
  size_t n = f.pathLen < max ? f.pathLen : max;
  for (size_t i = 0; i < n; ++i) ids[i] = f.path[i];
  return n;
}

void inspect(FlowState& st, const Packet& pkt, AttrSink& out) {
  FlowCtx& f = ctx(st);
  if (f.status & kStFinished) return;
  Packet p = pkt;
  if (!p.payload) p.length = 0;

  const int d = static_cast<int>(p.dir);
  const uint8_t dirBit = static_cast<uint8_t>(1u << d);
  if (p.l4 == kTcp) {
    // The core hands each byte over once; what is left to know here is whether this segment
    // continues the bytes handed over so far, for dissectors that walk a stream. Before a
    // segment past a hole the core tells, with an empty segment, where the stream stands.
    if (p.length == 0 && !p.ends) {
      if (!(f.seqKnown & dirBit)) {
        f.seqKnown |= dirBit;
        f.nextSeq[d] = p.tcpSeq;
      }
      return;
    }
    if (p.length > 0) {
      f.gap = (f.seqKnown & dirBit) && p.tcpSeq != f.nextSeq[d];
      f.seqKnown |= dirBit;
    }
  }

  if (p.length > 0 && f.payloadPackets < 255) ++f.payloadPackets;

  if (f.status & kStClassified) {
    protocolOf(f.kind).dissect(f, p, out);
    // Whatever a dissector still waits for, a flow this long will not show it any more.
    if (f.payloadPackets >= kMaxInspected && f.kind != Kind::Dns) finish(f);
  } else if (p.length > 0) {
    detect(f, p, out);
  }
  // Dissectors read the end of the bytes before this segment; it moves only now.
  if (p.l4 == kTcp && p.length > 0) f.nextSeq[d] = p.tcpSeq + p.length;
  // A TCP connection that has ended has nothing more to show, unless it carries DNS. One side's
  // FIN is not its end: the other side may still be sending (a server's hello after the
  // client's FIN, say).
  if (p.l4 == kTcp && p.ends && f.kind != Kind::Dns) {
    if (!(f.status & kStClassified)) f.status |= kStGivenUp;
    f.status |= kStFinished;
  }
}

}  // namespace kiv::engine::proto
