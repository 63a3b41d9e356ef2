// quendel::FlowTable: groups diverted packets into flows, binds each flow to one DPI queue and
// one data-path queue, decides what a classification result means for the flow, and expires
// idle flows on a thread of its own.
//
// Locks: a slot's mutex guards its map and the taking of holds; it is always released before
// any queue's mutex is taken. The expiry thread holds one slot mutex at a time.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/queue.h"
#include "common/stats_interface.h"
#include "flow/dpi_queues.h"
#include "flow/flow_entry.h"
#include "flow/records.h"

namespace quendel {

class DataPathUpdate;
class HandOff;
class LUMOStats;

struct FlowSlot {
  std::unordered_map<FlowKey, FlowEntry, FlowKeyHash> flows;
  std::mutex mutex;
};

class FlowTable : public LUMOStatsInterface {
 public:
  static constexpr uint32_t kNumSlots = 32771;
  static constexpr int kMaxDpiQueues = 64;
  // Expiry ages in seconds: flows idle longer than these are offloaded or removed.
  static constexpr time_t kIdleTimeout = 30;
  static constexpr time_t kOffloadedTimeout = 10;

  // Registers with `stats` (when given) as its last step.
  FlowTable(int numDpiQueues, std::shared_ptr<DataPathUpdate> dataPathUpdate,
            std::shared_ptr<LUMOStats>& stats);
  ~FlowTable() override;
  FlowTable(const FlowTable&) = delete;
  FlowTable& operator=(const FlowTable&) = delete;

  // A `handOff` given to the calls below is one of this table's, owned by the calling loop:
  // what the call hands to a queue is held there until its flush. Without one it is queued at
  // once.

  // ---- packet path (packet consumer threads) ----
  // Every packet ends queued for inspection, pushed to a data-path queue, or freed.
  void processPacket(const FlowKey& key, uint64_t packet, uint8_t type, uint8_t kind,
                     uint32_t dpuSelector, HandOff* handOff = nullptr);
  // Caller holds slot.mutex.
  FlowEntry* findFlow(FlowSlot& slot, const FlowKey& key);
  // Starts loading the slot of `key` into the cache, for a packet a few places ahead in a
  // consumer's batch; touches nothing.
  void prefetchSlot(const FlowKey& key) const {
    const FlowSlot* slot = &slots[flowKeyHash(key.connId, key.filterHash) % kNumSlots];
    __builtin_prefetch(slot, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(slot) + sizeof(FlowSlot) - 1, 1);
  }
  // DPI queue of a new flow: hash mod H, in the upper half for type 2 (H = queues / 2), among
  // the queues whose worker is alive; -1 when none is.
  int dpiQueueIndex(uint64_t connId, uint64_t filterHash, uint8_t type);

  // ---- called by the DPI worker that holds the flow ----
  // Decides keep inspecting / program / program and offload; -1 when the flow is offloaded
  // with an attribute record (already offloaded, or attributes complete), else 0.
  int processClassification(FlowEntry* flow, const std::vector<int>& path,
                            HandOff* handOff = nullptr);
  // A new connection on the addresses of one that ended: the flow starts again, with nothing
  // of the old connection's state, attributes or decisions, and is inspected from here on.
  void restartFlow(FlowEntry* flow);
  // Queues a packet record on data-path queue dpuQueue (0..2); frees the packet with
  // kPktFreeQueueFailed when the push fails. Also called by the consumers for offloaded flows.
  void pushDataPathUpdate(uint32_t type, uint64_t packet, uint64_t filterHash, int dpuQueue,
                          HandOff* handOff = nullptr);
  // Gives back the hold of a packet just passed to pushDataPathUpdate (or freed): at the
  // flush of `handOff` when given, at once otherwise.
  void releaseAfterDataPath(FlowEntry* flow, HandOff* handOff = nullptr);
  void dumpAttributes(std::vector<int64_t> path, const std::map<int, std::string>& strAttrs,
                      const std::map<int, int>& intAttrs);
  // A DPI worker is ending on a failure: no new flow is given its queue any more, packets of
  // existing flows bound to it bypass inspection, and every packet record still in its queue is
  // passed on or freed with its hold released. Call from the failing worker, after it has
  // stopped using its engine handle and flushed its hand-off. Lowers numDpiQueues by one.
  void dpiWorkerFailed(int queue);

  // ---- lifecycle ----
  // Takes the DPI engine (owner of the DPI queues) and starts the expiry thread.
  void start(std::shared_ptr<DpiQueues> engine);
  // The same with the DPI queues given directly (start uses it; tests too, some without the
  // expiry thread so that they can run passes at chosen times).
  void startWithQueues(const std::vector<Queue<DpiQueueRecord>*>& queues,
                       bool expiryThread = true);
  void cleanupThread(int firstSlot);
  // One expiry pass at the current time; removeAll: the stop's removal of every idle flow.
  void Flow_cleanup(int firstSlot, bool removeAll);
  // One expiry pass as if the wall clock read `now` (tests).
  void Flow_cleanupAt(int firstSlot, bool removeAll, time_t now);
  // Stops the expiry thread, removes idle flows, queues stop records into the data-path
  // queues and every DPI queue. Before start it leaves the DPI queues' records to start, which
  // then starts nothing.
  void stop();

  // ---- statistics (command-server thread) ----
  void getStats(std::map<std::string, uint64_t>& stats) override;
  void getThreadStatus(std::map<std::string, std::string>& status) override;
  void requestHeartbeat() override;
  void enableDebug() override;
  void disableDebug() override;

  // Number of flows in the table (walks every slot; tests and diagnostics).
  size_t flowCount();
  // The flow of `key`, or null; only safe while the caller knows it is not being removed.
  FlowEntry* lookupFlow(const FlowKey& key);

  std::atomic<uint64_t> flowsClassifiedWithoutL7{0};
  std::atomic<uint64_t> flowsHttpTimeOut{0};
  std::atomic<uint64_t> flowsFtpTimeOut{0};
  std::atomic<int> flowsLastPass{0};
  std::atomic<int> flowsRemovedLastPass{0};
  std::atomic<int> cleanupPassCount{0};

  std::mutex cleanupMutex;
  std::condition_variable cleanupCond;
  std::atomic<int> numDpiQueues;
  bool running = false;  // guarded by cleanupMutex
  bool stopped = false;  // guarded by cleanupMutex; set by stop, never cleared
  std::vector<std::thread> threads;

  std::shared_ptr<DataPathUpdate> dataPathUpdate;
  std::shared_ptr<DpiQueues> dpiEngine;
  // kNumSlots slots in one block: finding a packet's slot costs no extra pointer chase.
  std::unique_ptr<FlowSlot[]> slots;
  std::atomic<bool> aliveBit{false};
  std::atomic<bool> debugEnabled{false};

 private:
  friend class HandOff;

  bool dpiQueueAlive(int queue) const;
  // Runs `push` on DPI queue q unless its worker has failed (workerDead then), announced so that
  // a failing worker waits for it before draining the queue; false when nothing was queued.
  template <typename Push>
  bool pushToWorker(int q, bool& workerDead, Push&& push);
  // Pushes a packet record into DPI queue q unless its worker has failed; false when the
  // packet was not queued (the caller still owns packet and hold).
  bool pushDpi(int q, const DpiQueueRecord& record, bool& workerDead);
  // A held packet that did not reach its worker: passed on (dead worker) or freed with
  // kPktFreeQueueFailed after `refusedLine` (unused for a dead worker); its hold is released.
  void notQueuedToWorker(const DpiQueueRecord& record, bool workerDead, const char* refusedLine,
                         HandOff* handOff);
  // Queues a held packet to its flow's worker; when that fails the packet is passed on (dead
  // worker) or freed with kPktFreeQueueFailed after `refusedLine`, and the hold is released.
  void queueToWorker(FlowEntry* flow, const DpiQueueRecord& record, const char* refusedLine,
                     HandOff* handOff);
  // A packet that cannot be inspected: the kinds that return after a bypass (normal, copy,
  // end) go back to the data path, others are freed with kPktFreeDropped.
  void passOn(uint32_t type, uint64_t packet, uint64_t filterHash, uint8_t kind, int dpuQueue,
              HandOff* handOff);

  // The programming of processClassification: the flow's path from its fourth entry on (or
  // -1), its attributes and `action` (offload or program) as one attribute record on its
  // data-path queue; the flow is then marked Offloaded or Programmed and its path and maps
  // emptied.
  void programFlow(FlowEntry* flow, const std::vector<int>& path, uint32_t action,
                   HandOff* handOff);

  // Queues a record that `fill` writes on data-path queue dpuQueue (0..2), or holds it in
  // `handOff`. False when it could not be stored.
  template <typename Fill>
  bool queueDataPath(int dpuQueue, HandOff* handOff, Fill&& fill);
  // A hand-off's flush of the records it held for DPI queue q, under one lock; those of a
  // failed worker are passed on into `handOff`, those that cannot be stored freed. Empties
  // `records`.
  void pushDpiRecords(int q, std::vector<DpiQueueRecord>& records, HandOff& handOff);
  // A hand-off's flush of the records it held for data-path queue q, under one lock; the
  // packets of records that cannot be stored are freed. Empties `records`.
  void pushDataPathRecords(int q, std::vector<DataPathRecord>& records);
  // One stop record into every DPI queue taken at start, in queue order.
  void pushDpiStopRecords();

  // Queues [0, usableDpiQueues) whose bit is clear in dpiFailedMask.
  uint64_t aliveDpiMask() const;

  // DPI queues taken at start; fixed afterwards, published by `started`.
  std::vector<Queue<DpiQueueRecord>*> dpiQueues;
  int usableDpiQueues = 0;
  std::atomic<bool> started{false};
  int configuredDpiQueues;
  // Bit i set once DPI worker i has failed; never cleared.
  std::atomic<uint64_t> dpiFailedMask{0};
  // Pushes into DPI queue i in progress; a failing worker waits for them to end before it
  // drains the queue, so no packet lands behind the drain.
  struct alignas(64) PushCount {
    std::atomic<int> n{0};
  };
  std::array<PushCount, kMaxDpiQueues> dpiPushing{};
};

}  // namespace quendel
