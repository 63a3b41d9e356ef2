// quendel::HandOff: the records one packet consumer or DPI worker hands to one flow table's
// data-path queues and DPI queues, held back and queued together, one lock per queue and in
// their order. Each loop owns its own and passes it to the flow-table calls that add to it;
// a call given none queues at once.
//
// A packet bound for a DPI worker keeps the hold taken for it, so later packets of its flow
// follow it there; the hold of a packet held for the data path is kept until the flush
// (FlowTable::releaseAfterDataPath), so that no later packet of the connection overtakes it
// on another path.
//
// Used by one thread at a time; bound to its table for its whole life.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <new>
#include <vector>

#include "common/queue.h"
#include "flow/records.h"

namespace quendel {

class FlowTable;

class HandOff {
 public:
  // A DPI queue's records go out on their own once this many of them are held.
  static constexpr size_t kFlushEvery = 64;
  // A data-path queue's records go out on their own once this many of them are held. Every
  // worker and consumer pushes into the same three queues, whose locks they then meet on: a
  // longer batch means fewer meetings for the same records.
  static constexpr size_t kDataPathFlushEvery = 256;
  // Data-path records added before a whole flush gives the holds back.
  static constexpr size_t kFlushHoldsEvery = 2 * kDataPathFlushEvery;

  explicit HandOff(FlowTable& table) : table(table) {}
  // Flushes what is left.
  ~HandOff() { flush(); }
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  // Queues the held records on the table's queues: the data-path records first, then the DPI
  // records (those of a failed worker are passed on, those that cannot be stored freed) and
  // what they passed on; then gives back the holds kept until now.
  void flush();
  // Records held back.
  size_t size() const;
  // The wall-clock second for the flows the batch touches: read once and kept until the next
  // flush, instead of once per packet.
  time_t now() {
    if (clock == 0) clock = time(nullptr);
    return clock;
  }

 private:
  friend class FlowTable;

  // Builds a data-path record in place with `fill`, for data-path queue q (0..2). False when
  // it could not be stored.
  template <typename Fill>
  bool addDataPath(int q, Fill&& fill);
  // Holds a record for DPI queue q; false when it could not be stored.
  bool addDpi(int q, const DpiQueueRecord& record);
  // Keeps the hold on `flow` until the flush; false when it must go at once (held records
  // are then queued first).
  bool addHold(FlowEntry* flow);
  void flushDpiQueue(int q);
  void flushDataPath();
  void flushDataPathQueue(int q);

  FlowTable& table;
  bool flushing = false;  // a flush in progress queues what it passes on, without flushing again
  size_t sinceFlush = 0;  // data-path records added since the last whole flush
  std::array<std::vector<DataPathRecord>, 3> records;
  // Holds kept until the flush, consecutive ones on the same flow as one run: given back with
  // one write to the flow's line instead of one per packet.
  struct HeldRun {
    FlowEntry* flow;
    uint32_t holds;
  };
  std::vector<HeldRun> holds;
  std::vector<std::vector<DpiQueueRecord>> dpi;  // by DPI queue
  uint64_t dpiUsed = 0;                          // bit q: dpi[q] is not empty
  time_t clock = 0;                              // 0: to be read
};

template <typename Fill>
bool HandOff::addDataPath(int q, Fill&& fill) {
  // Built in place: a record is moved once, when it is copied into its queue.
  try {
    Queue<DataPathRecord>::makeRoom(records[q]);
    fill(records[q].emplace_back());
  } catch (const std::bad_alloc&) {
    return false;
  }
  // A queue's records go out once it has a flush's worth of its own, as DPI records do; the
  // holds, given back only by a whole flush, after kFlushHoldsEvery.
  if (records[q].size() >= kDataPathFlushEvery && !flushing) {
    flushDataPathQueue(q);
  }
  if (++sinceFlush >= kFlushHoldsEvery) flush();
  return true;
}

}  // namespace quendel
