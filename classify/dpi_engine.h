// quendel::DPIEngine: owns the DPI engine and its protocol bundle, one DPI queue and one worker
// thread per queue, and the engine's counters. The flow table pushes packet, heartbeat and stop
// records into `queues`; each worker classifies its packets and hands every engine result to
// process_result, which ends in FlowTable::processClassification.
//
// Threads: construction and stop on the application thread; init on a set-up thread of its
// own; the workers; the statistics and version getters on the command-server thread at any
// time (also during init and stop: the handles are atomics and their destruction is serialised
// with those readers by handleMutex).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/padded_counter.h"
#include "common/queue.h"
#include "common/stats_interface.h"
#include "engine/nrdpi.h"
#include "flow/dpi_queues.h"
#include "flow/records.h"

struct FlowEntry;

namespace quendel {

class FlowTable;
class HandOff;
class LUMOStats;

// Engine application id -> supplementary id placed right behind it in the application-id
// vector.
extern const std::map<int, int> AppIdSupplementMap;
// The supplementary id of an engine id, or 4 when it has none.
int lookupAppSupplement(int engineId);

// (protocol, attribute) pairs registered with the bundle, in registration order.
extern const std::vector<std::pair<const char*, const char*>> L7AttributeList;

// What the worker knows of the packet it classifies, beyond its bytes.
struct PacketContext {
  // A kind-12 packet (the packet filter's end of a connection) of a flow whose state was not
  // exactly Offloaded: inspection ends with it if the engine reads the connection's end there.
  bool mayEndInspection = false;
  // The flow was offloaded before the packet: only the end of its connection, and a new
  // connection on its addresses (which starts the flow again), matter.
  bool afterOffload = false;
};

class DPIEngine : public LUMOStatsInterface, public DpiQueues {
 public:
  static constexpr int kEngineFlows = 15000;

  // Creates the queues (packets queued before init wait there) and registers with `stats`
  // (when given).
  DPIEngine(const std::shared_ptr<FlowTable>& flowTable, int numQueues,
            const std::shared_ptr<LUMOStats>& stats);
  ~DPIEngine() override;
  DPIEngine(const DPIEngine&) = delete;
  DPIEngine& operator=(const DPIEngine&) = delete;

  // Creates and tunes the engine, then starts the workers whatever happened before.
  void init();
  // Joins the workers (the flow table's stop has queued their stop records), then destroys
  // bundle and engine.
  void stop();

  // Version texts for the command server; "" without an engine or text.
  std::string getVendorName() const;
  std::string getEngineVersion();
  std::string getBundleVersion();

  // ---- statistics (command-server thread) ----
  void getStats(std::map<std::string, uint64_t>& stats) override;
  void getThreadStatus(std::map<std::string, std::string>& status) override;
  void requestHeartbeat() override;
  void enableDebug() override;
  void disableDebug() override;

  // ---- worker side ----
  // Serves one queue; what it hands on goes through a hand-off of its own, flushed per batch.
  void dequeueThread(int queueIndex);
  // Runs one packet through the engine worker; 0, or -1 when the engine did not take it.
  // `handOff` (the worker's, or none) goes on to process_result.
  int classify(nrdpi_worker_t* worker, FlowEntry* flow, const uint8_t* bytes, uint32_t length,
               HandOff* handOff = nullptr, PacketContext packet = PacketContext());
  // Turns one engine result into flow state, application ids and attributes; -1 without a
  // flag word, 0 when dropped, else FlowTable::processClassification's value; what that
  // queues is held in `handOff` when given.
  int process_result(nrdpi_worker_t* worker, FlowEntry* flow, nrdpi_result_t* result,
                     HandOff* handOff = nullptr);
  // The same for a result of a packet described by `packet` (a new connection clears its
  // afterOffload).
  int process_result(nrdpi_worker_t* worker, FlowEntry* flow, nrdpi_result_t* result,
                     HandOff* handOff, PacketContext& packet);
  void logClassification(nrdpi_worker_t* worker, const nrdpi_path_t* path,
                         const char* stateText);
  // Filters one result attribute and hands it to its protocol's handler (l7_attributes.cc).
  void nrdpi_attr_process(FlowEntry* flow, uint32_t protoId, int attrId, const void* value,
                          int length, std::vector<int>& appIds);

  // True while worker `queue` serves its queue (false before init and after a failure or
  // stop). A failed worker turns false only after its queue is handed over and the failure
  // logged; a stopped one after its last line.
  bool workerAlive(int queue) const;

  static DPIEngine* instance;

  // When set, process_result hands its outcome here instead of the flow table (tests).
  std::function<int(FlowEntry*, const std::vector<int>&)> resultSink;
  // When set, a packet's heap buffer comes from here: a new[] block of the size asked for, or
  // null as from a failed allocation (tests).
  std::function<uint8_t*(size_t)> backingAlloc;

  std::vector<Queue<DpiQueueRecord>*> queues;
  // What the flow table is given at its start: `queues`.
  const std::vector<Queue<DpiQueueRecord>*>& dpiQueues() const override { return queues; }
  std::atomic<uint64_t> classifyFailed{0};
  std::atomic<uint64_t> flowsReused{0};
  std::atomic<uint64_t> backingBufFailed{0};
  // Raised and lowered by every worker for each packet that needs a heap buffer: per-thread
  // cells.
  ShardedCounter backingBufPending;
  std::atomic<uint64_t> dnsTxnTimeouts{0};
  std::atomic<uint64_t> dnsIoctlErrors{0};
  // One per worker, each on a line of its own: neighbours would share a line otherwise.
  std::unique_ptr<PaddedCounter[]> queuePacketCounts;
  std::atomic<nrdpi_engine_t*> engine{nullptr};
  std::atomic<nrdpi_bundle_t*> bundle{nullptr};
  int numQueues;
  std::shared_ptr<FlowTable> flowTable;
  std::vector<std::thread> workers;
  std::atomic<bool> debugFlag{false};
  // Bit i: worker i took a heartbeat record since the last getThreadStatus.
  std::atomic<uint64_t> heartbeatBits{0};

 private:
  // The attribute of a result read last.
  struct LastAttribute {
    uint32_t protoId = 0;
    int attrId = 0;
  };
  // Steps of process_result (the others are the file's own).
  // The connection's life as the engine read it: a new connection where one ended starts the
  // flow again; the end of the connection is noted, and a kind-12 packet there ends inspection.
  void followConnection(FlowEntry* flow, uint16_t flags, PacketContext& packet);
  // Hands every attribute of the result to its protocol's handler; the last one, or zeros.
  LastAttribute processAttributes(FlowEntry* flow, nrdpi_result_t* result,
                                  std::vector<int>& appIds);
  // A DNS flow's finished transactions go into the firewall; failures and time-outs counted.
  void learnDns(FlowEntry* flow);

  // Destroys bundle and engine (those not null) and nulls them, under handleMutex.
  void destroyHandles();
  // A packet's length, segments and (for one contiguous block within the stack buffer's size)
  // bytes, read from the library a few records before the worker inspects it, so that its first
  // bytes are fetched into the cache meanwhile.
  struct PreRead {
    size_t position = SIZE_MAX;  // the record's place in the batch
    uint32_t length = 0;
    uint32_t segments = 0;
    bool bytesRead = false;
    const void* bytes = nullptr;
    uint8_t buffer[1500];  // where the library copies the bytes, when it does
  };
  void preRead(const DpiQueueRecord& record, size_t position, PreRead& into);
  // False when, as the flow stands, its packet of `record` is passed on without being read.
  static bool mayInspect(const DpiQueueRecord& record);
  // A handled packet goes back to the data path or is freed by its kind; its hold is released.
  void finishPacket(FlowTable* table, HandOff* handOff, const DpiQueueRecord& record);

  // One queue record; false on a stop record. `handOff` is the worker's, one of `table`'s;
  // `pre`, when given, what was read of the record's packet before.
  bool handleRecord(int queueIndex, nrdpi_worker_t* worker, FlowTable* table, HandOff* handOff,
                    const DpiQueueRecord& record, bool& packetDone,
                    const PreRead* pre = nullptr);

  // Serialises destruction of engine/bundle with the command thread's reads.
  mutable std::mutex handleMutex;
  // Held by init for its whole run and by stop, so stop never races a half-done set-up.
  std::mutex lifecycleMutex;
  // Bit i: worker i is serving its queue.
  std::atomic<uint64_t> aliveBits{0};
};

}  // namespace quendel
