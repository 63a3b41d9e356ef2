// A worker's flow pool: its flow records (their address space reserved whole, each record
// built when the pool first hands it out, so that memory follows the flows alive), an
// open-addressing hash index keyed by the canonical bidirectional 5-tuple (TupleKey), and three
// idle lists (open TCP, other, closed TCP) kept in last-seen order, so that the oldest flow of
// each list is at its head. Single-threaded.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "engine/nrdpi.h"
#include "engine/proto/dissector.h"

// The handle an engine result hands out. An expired flow's result carries a copy of it.
struct nrdpi_flow {
  uint64_t id = 0;
  nrdpi_worker* worker = nullptr;
};

namespace kiv::engine {

// Both directions of a connection give the same key: side a is the lesser (address, port).
struct TupleKey {
  uint8_t a[16];
  uint8_t b[16];
  uint16_t portA;
  uint16_t portB;
  uint8_t l4;
  uint8_t ipVersion;
  uint8_t pad[2];
};
static_assert(sizeof(TupleKey) == 40, "packed key");

inline bool operator==(const TupleKey& x, const TupleKey& y) {
  uint64_t a[5], b[5];
  std::memcpy(a, &x, sizeof(a));
  std::memcpy(b, &y, sizeof(b));
  return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3]) | (a[4] ^ b[4])) == 0;
}
uint32_t hashKey(const TupleKey& k);

enum IdleList : uint8_t { kListTcp = 0, kListOther = 1, kListClosed = 2, kListCount = 3, kListNone = 0xFF };

constexpr uint32_t kNoFlow = 0xFFFFFFFFu;

struct Flow {
  nrdpi_flow handle;
  TupleKey key;
  uint32_t hash = 0;
  uint32_t prev = kNoFlow, next = kNoFlow;  // idle list links, or the free list's next
  uint8_t list = kListNone;
  bool clientIsA = false;   // the side that opened the flow is key side a
  bool tcpClosed = false;   // the connection ended: both sides' FIN, or a reset its peer takes
  bool inspecting = false;  // the dissectors still want its packets
  bool l7Counted = false;   // counted in the layer-7 pool
  bool synSeen = false;     // the opening SYN was seen; clientIsn holds its sequence number
  bool dataSeen = false;    // a TCP segment with payload (not a SYN) was seen
  uint32_t clientIsn = 0;
  uint16_t flags = 0;       // sticky result flags
  // TCP bytes handed to the dissectors, per direction: all before seqNext, and those of
  // [aheadStart, aheadEnd) past a hole (none when the two are equal).
  uint32_t seqNext[2] = {0, 0};
  uint32_t aheadStart[2] = {0, 0};
  uint32_t aheadEnd[2] = {0, 0};
  bool seqValid[2] = {false, false};
  // Per direction: the worker's HeldBytes number holding bytes past a hole, or 0.
  uint8_t held[2] = {0, 0};
  // The TCP connection as its endpoints see it, per side (0 the client, 1 the server): the last
  // acknowledgment and window field each sent, the window scale its SYN offered, and kTcp*
  // bits below.
  uint32_t ackSent[2] = {0, 0};
  uint16_t windowSent[2] = {0, 0};
  uint8_t windowShift[2] = {0, 0};
  uint16_t tcpSides = 0;
  int64_t lastSeenUs = 0;
  // `pdu_set` hint and time of the flow's last result (see pduSet).
  uint32_t reportedHint = 0;
  int64_t reportedUs = 0;
  nrdpi_path_t path;
  proto::FlowState l7;
};

// Flow::tcpSides bits, per side s (0 client, 1 server) shifted left by s.
enum TcpSideBit : uint16_t {
  kTcpAckKnown = 1 << 0,   // the side has sent an acknowledgment (ackSent, windowSent hold it)
  kTcpFinSent = 1 << 2,    // the side has sent its FIN
  kTcpSynSent = 1 << 4,    // the side's SYN was seen (windowShift holds its scale, or 0)
  kTcpScaled = 1 << 6,     // the side's SYN offered window scaling
};
constexpr uint16_t kTcpSigned = 1 << 8;  // not per side: the connection's SYNs carry MD5 signatures

static_assert(std::is_trivially_destructible<Flow>::value, "records are dropped with their pages");

class FlowPool {
 public:
  FlowPool() = default;
  FlowPool(const FlowPool&) = delete;
  FlowPool& operator=(const FlowPool&) = delete;
  ~FlowPool();
  // False when the memory cannot be had.
  bool init(uint32_t capacity);
  uint32_t capacity() const { return capacity_; }
  uint32_t used() const { return used_; }
  size_t memoryBytes() const;

  Flow* find(const TupleKey& key, uint32_t hash);
  // A record from the pool, indexed under key and at the tail of list; null when the pool is
  // empty.
  Flow* insert(const TupleKey& key, uint32_t hash, IdleList list);
  // Unindexes the flow and returns its record to the pool.
  void remove(Flow* f);
  // Moves the flow to the tail of list (it was just seen).
  void touch(Flow* f, IdleList list);
  // Oldest flow of a list, or null.
  Flow* oldest(IdleList list) {
    return heads_[list] == kNoFlow ? nullptr : &flows_[heads_[list]];
  }
  uint32_t listSize(IdleList list) const { return sizes_[list]; }

 private:
  uint32_t indexOf(const Flow* f) const { return static_cast<uint32_t>(f - flows_); }
  void unlink(Flow* f);
  void linkTail(Flow* f, IdleList list);
  void release();

  Flow* flows_ = nullptr;  // capacity_ records of reserved address space
  uint32_t built_ = 0;     // records built so far, the first built_ of flows_
  std::unique_ptr<uint64_t[]> slots_;  // (hash << 32) | (index + 1); 0 is an empty slot
  uint32_t capacity_ = 0;
  uint32_t mask_ = 0;
  uint32_t used_ = 0;
  uint32_t freeHead_ = kNoFlow;
  uint32_t heads_[kListCount] = {kNoFlow, kNoFlow, kNoFlow};
  uint32_t tails_[kListCount] = {kNoFlow, kNoFlow, kNoFlow};
  uint32_t sizes_[kListCount] = {0, 0, 0};
};

}  // namespace kiv::engine
