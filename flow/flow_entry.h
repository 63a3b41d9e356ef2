// Per-flow records of the flow table. A FlowEntry lives inside its slot's map from its first
// packet until the expiry thread (or the table's stop) removes it; the DPI worker of the flow's
// queue reaches it through DpiQueueRecord::flow while it holds the flow.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "flow/dns_flow_state.h"

namespace quendel {

// FlowEntry::state bits, changed by atomic OR (and stored whole where a DNS flow is reset or
// inspection ends). Plain words in a scope of their own rather than an enum class: a state is
// built with | and tested with &.
struct FlowBit {
  static constexpr uint32_t AppDetected = 1;
  static constexpr uint32_t Classified = 2;
  static constexpr uint32_t Final = 4;
  static constexpr uint32_t Offloaded = 8;
  static constexpr uint32_t Programmed = 16;
};

}  // namespace quendel

// Protocol kind of a flow (FlowEntry::protocol); 0 until the engine names one.
enum L7Protocol : uint32_t {
  L7ProtoUnknown = 0,
  L7ProtoHttp = 1,
  L7ProtoSsl = 2,
  L7ProtoDns = 3,
  L7ProtoFtp = 4,
  L7ProtoSmb = 7,
};

// Identifies a flow: the packet-filter library's connection id and filter hash.
struct FlowKey {
  uint64_t connId = 0;
  uint64_t filterHash = 0;

  bool operator==(const FlowKey& other) const {
    return connId == other.connId && filterHash == other.filterHash;
  }
};

// 64-bit hash_combine of connId then filterHash, seed 0. One value serves the slot index, the
// slot map's buckets and the DPI queue choice.
inline uint64_t flowKeyHash(uint64_t connId, uint64_t filterHash) {
  const uint64_t m = 0xc6a4a7935bd1e995ULL;
  uint64_t h = 0;
  for (uint64_t k : {connId, filterHash}) {
    k *= m;
    k ^= k >> 47;
    k *= m;
    h ^= k;
    h *= m;
    h += 0xe6546b64ULL;
  }
  return h;
}

// noexcept and cheap, so the slot maps keep no copy of it in their nodes: the key is then
// compared on the node's first cache line instead of reading the stored hash at its end.
struct FlowKeyHash {
  size_t operator()(const FlowKey& key) const noexcept {
    return static_cast<size_t>(flowKeyHash(key.connId, key.filterHash));
  }
};

// The fields that other threads read or change are atomic (state, counts, holds, lastSeen,
// protocol). Path, attribute maps, appId, classifiedApp, forceClassified and dnsState belong to
// the flow's DPI worker alone, since a flow never changes its DPI queue.
struct FlowEntry {
  uint64_t connId = 0;
  uint64_t filterHash = 0;
  int32_t dpiQueue = 0;
  std::atomic<uint32_t> packetCount{0};
  int32_t appId = 0;
  std::atomic<uint32_t> state{0};
  int32_t classifiedApp = 0;
  std::atomic<time_t> lastSeen{0};
  // A hold is inUse raised plus one unit of refCount, taken for one packet queued to a DPI
  // worker. The flow is destroyed only while both are 0, tested under the slot's mutex.
  std::atomic<uint32_t> refCount{0};
  std::atomic<uint32_t> inUse{0};
  std::vector<int64_t> appPath;
  std::atomic<uint32_t> protocol{0};
  std::map<int, std::string> strAttrs;
  std::map<int, int> intAttrs;
  int32_t dpuQueue = 0;
  bool forceClassified = false;
  // The engine read the end of the flow's TCP connection (both sides' FIN, or a reset the
  // receiver takes). Written by the flow's DPI worker; the consumers then send the flow's later
  // packets to it, where a new connection on the same addresses starts the flow again.
  std::atomic<bool> connectionEnded{false};
  DnsFlowState dnsState;

  FlowEntry() = default;
  explicit FlowEntry(const FlowKey& key) : connId(key.connId), filterHash(key.filterHash) {}
  FlowEntry(const FlowEntry&) = delete;
  FlowEntry& operator=(const FlowEntry&) = delete;

  bool idle() const { return inUse.load() == 0 && refCount.load() == 0; }
};

// Gives back the holds that `holds` queued packets carried. The entry may be destroyed by the expiry
// thread as soon as this returns, so the caller must not touch it afterwards.
inline void releaseFlowHold(FlowEntry* flow, uint32_t holds = 1) {
  // The subtraction publishes the store before it: whoever sees the holds gone sees inUse 0.
  flow->inUse.store(0, std::memory_order_relaxed);
  flow->refCount.fetch_sub(holds, std::memory_order_acq_rel);
}
