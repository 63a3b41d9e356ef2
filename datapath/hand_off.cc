#include "datapath/hand_off.h"

#include "datapath/flow_table.h"
#include "flow/flow_entry.h"

namespace quendel {

void HandOff::flush() {
  if (flushing) return;
  flushing = true;
  // Data-path records first: a packet sent on from here goes out before a later packet of its
  // flow that a worker is to see (the end of a connection offloaded before it). Then the DPI
  // records, and what a failed worker's records pass on.
  flushDataPath();
  while (dpiUsed != 0) flushDpiQueue(__builtin_ctzll(dpiUsed));
  flushDataPath();
  sinceFlush = 0;
  clock = 0;
  for (const HeldRun& run : holds) releaseFlowHold(run.flow, run.holds);
  holds.clear();
  flushing = false;
}

size_t HandOff::size() const {
  size_t n = 0;
  for (const auto& queued : records) n += queued.size();
  for (const auto& queued : dpi) n += queued.size();
  return n;
}

bool HandOff::addDpi(int q, const DpiQueueRecord& record) {
  try {
    if (dpi.size() <= static_cast<size_t>(q)) dpi.resize(static_cast<size_t>(q) + 1);
    Queue<DpiQueueRecord>::makeRoom(dpi[q]);
    dpi[q].push_back(record);
  } catch (const std::bad_alloc&) {
    return false;
  }
  dpiUsed |= 1ULL << q;
  // Each queue goes out once it has a flush's worth of its own: a worker that gets only a few
  // of a batch's packets is then woken once per batch, not once per flush. The data-path
  // records held go first, as in a flush.
  if (dpi[q].size() >= kFlushEvery && !flushing) {
    flushing = true;
    flushDataPath();
    flushDpiQueue(q);
    flushing = false;
  }
  return true;
}

bool HandOff::addHold(FlowEntry* flow) {
  try {
    if (!holds.empty() && holds.back().flow == flow) {
      ++holds.back().holds;
    } else {
      holds.push_back({flow, 1});
    }
    return true;
  } catch (const std::bad_alloc&) {
    // Without room to note the hold, queue what is held first; then the hold can go.
    flush();
    return false;
  }
}

void HandOff::flushDataPath() {
  for (int q = 0; q < 3; ++q) {
    if (!records[q].empty()) flushDataPathQueue(q);
  }
}

void HandOff::flushDataPathQueue(int q) { table.pushDataPathRecords(q, records[q]); }

void HandOff::flushDpiQueue(int q) {
  dpiUsed &= ~(1ULL << q);
  table.pushDpiRecords(q, dpi[q], *this);
}

}  // namespace quendel
