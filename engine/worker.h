// A worker: one thread's packet path through the engine. It decodes the packet set, finds or
// creates its flow, runs the dissectors, and builds the packet's results. Nothing on this path
// allocates: flows come from the worker's pool, attributes from its sink.
#pragma once

#include <cstdint>

#include "engine/decode.h"
#include "engine/flow_pool.h"
#include "engine/held_bytes.h"
#include "engine/nrdpi.h"
#include "engine/proto/dissector.h"

namespace kiv::engine {
struct WorkerCounters;
}

struct nrdpi_result {
  uint16_t flags = 0;
  nrdpi_path_t path{};
  nrdpi_flow* flow = nullptr;
  nrdpi_flow ghost;  // the handle of a flow that no longer exists (expired results)
  const kiv::engine::proto::Attr* attrs = nullptr;
  uint32_t attrCount = 0;
  uint32_t attrNext = 0;
};

struct nrdpi_worker {
  nrdpi_worker(nrdpi_engine* engine, int slot);

  bool init();
  // `hint` names the caller's flow; flows are still found by their 5-tuple.
  int pduSet(const uint8_t* data, uint32_t length, const struct timeval* now, int linkType,
             uint32_t hint);
  int process(nrdpi_result** out);
  int expireNext(const struct timeval* now, nrdpi_result** out);
  int layerProto(int layer) const;
  const uint8_t* layerHeader(int layer) const;
  // Gives back the worker's memory figures before it is destroyed.
  void releaseAll();

  nrdpi_engine* const engine;
  const int slot;
  kiv::engine::WorkerCounters& counters;

 private:
  __attribute__((always_inline)) int64_t clock(const struct timeval* now);
  kiv::engine::IdleList listFor(const kiv::engine::Flow& f) const;
  // Builds a key from the decoded packet; fromA tells whether the sender is key side a.
  void makeKey(const kiv::engine::DecodedPacket& p, kiv::engine::TupleKey& key, bool& fromA) const;
  kiv::engine::Flow* createFlow(const kiv::engine::TupleKey& key, uint32_t hash, bool fromA);
  void retire(kiv::engine::Flow* f);
  nrdpi_result& addExpiredResult(const kiv::engine::Flow& f);
  // ends: the connection ends with this packet (trackTcp).
  void inspect(kiv::engine::Flow& f, bool fromClient, const kiv::engine::DecodedPacket& p,
               uint32_t mask, bool ends);
  // Follows a SYN, FIN or RST of side s (0 client, 1 server); true when the connection ends
  // with it.
  __attribute__((noinline)) bool trackTcpControl(kiv::engine::Flow& f, int s,
                                                 const kiv::engine::DecodedPacket& p);
  // For a TCP segment that does not simply continue its stream: hands over to the dissectors
  // all but the last of the spans not handed over yet, and leaves the last in pkt. False when
  // nothing is left to hand over.
  __attribute__((noinline)) bool handOverUnseen(kiv::engine::Flow& f, int d,
                                                kiv::engine::proto::Packet& pkt);
  // Bytes past a hole are held (HeldBytes) when there is room, and handed over once the hole
  // is filled: the span that continues the stream is left in pkt (true), or nothing is (false).
  bool holdOrHandOver(kiv::engine::Flow& f, int d, kiv::engine::proto::Packet& pkt);
  // Gives up waiting for the hole of direction d: what is held is handed over as it would have
  // been without holding it (the hole's bytes are lost). `like` gives the packet's fields.
  void giveUpHole(kiv::engine::Flow& f, int d, const kiv::engine::proto::Packet& like);
  // Before a packet of a flow holding bytes: the connection's end, or the peer's acknowledgment
  // of bytes past a hole (the capture missed them), ends the wait for that hole.
  __attribute__((noinline)) void settleHoles(kiv::engine::Flow& f, int d,
                                             const kiv::engine::DecodedPacket& p,
                                             const kiv::engine::proto::Packet& pkt);
  void dropHeld(kiv::engine::Flow& f);
  void countInspected(kiv::engine::Flow& f) {
    if (!f.l7Counted) {
      f.l7Counted = true;
      ++l7Flows_;
    }
  }
  void publishCounters();

  kiv::engine::FlowPool pool_;
  kiv::engine::DecodedPacket packet_;
  bool pduValid_ = false;
  int64_t lastNowUs_ = 0;
  // Idle time after which a flow may be expired, per idle list.
  int64_t timeoutUs_[kiv::engine::kListCount] = {0, 0, 0};
  // The time of day clock() was last given (lastNowUs_ is what it made of it).
  int64_t lastSec_ = -1;
  int64_t lastUsec_ = -1;
  nrdpi_result results_[3];
  uint32_t resultCount_ = 0;
  uint32_t resultNext_ = 0;
  nrdpi_result expired_;
  kiv::engine::proto::AttrSink sink_;
  kiv::engine::HeldBytesPool held_;
  uint64_t memory_ = 0;
  uint64_t flowSerial_ = 0;
  uint64_t packets_ = 0;
  uint32_t l7Flows_ = 0;
  // No flow is due before this time (a lower bound: flows only move away from list heads, and a
  // flow that becomes the head of an empty list lowers it).
  int64_t earliestDueUs_ = 0;
};
