#include "classify/dpi_engine.h"

#include <arpa/inet.h>
#include <sys/time.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "classify/nrdpi_api.h"
#include "control/lumo_stats.h"
#include "datapath/filter_connector.h"
#include "datapath/flow_table.h"
#include "datapath/hand_off.h"
#include "flow/dns_flow_state.h"
#include "flow/flow_entry.h"
#include "logging/logger.h"

namespace quendel {

DPIEngine* DPIEngine::instance = nullptr;

namespace {

// lookupAppSupplement's answer for an id without a supplement.
constexpr int kNoSupplement = 4;
// SMB's supplement, which names SMB as its engine id does.
constexpr int kSmbSupplement = 5330;

}  // namespace

const std::map<int, int> AppIdSupplementMap = {
    {68, 199},    {3955, 5327}, {4074, 5328},
    {2372, 4844}, {596, 5329},  {NRDPI_PROTO_SMB, kSmbSupplement},
    {208, 5331},  {4357, 5331}, {213, 5332},
    {100, 5333},  {3920, 3921},
};

int lookupAppSupplement(int engineId) {
  auto it = AppIdSupplementMap.find(engineId);
  return it == AppIdSupplementMap.end() ? kNoSupplement : it->second;
}

// Protocol and attribute pairs that init registers with the bundle. A pair that is refused is
// logged, and the others are still registered.
const std::vector<std::pair<const char*, const char*>> L7AttributeList = {
    {"dns", "query"},          {"dns", "dns_query"},
    {"dns", "header_raw"},     {"dns", "section_answer_raw"},
    {"dns", "ttl"},            {"dns", "host_type"},
    {"dns", "host"},           {"http", "method"},
    {"ftp", "method"},         {"ssl", "common_name"},
    {"ssl", "protocol_version"}, {"ssl", "cipher_suite_list"},
    {"ssl", "cipher_suite_id"}, {"smb", "version"},
    {"snmp", "version"},
};

namespace {

constexpr size_t kStackBufferSize = 1500;
constexpr size_t kPrefetchAhead = 2;
// Records ahead whose packets are read from the library before they are inspected.
constexpr size_t kReadAhead = 2;
constexpr int kMaxExpirePerPacket = 100;
// Result flags that change the flow's state.
constexpr uint16_t kStateFlags = NRDPI_FLAG_CLASSIFIED | NRDPI_FLAG_CLASSIFIED_GUESS |
                                 NRDPI_FLAG_OFFLOADED | NRDPI_FLAG_APP_DETECTED |
                                 NRDPI_FLAG_FINAL;

// The two INFO lines about engine flows are wanted only while debugging.
bool engineFlowLinesEnabled() {
  // Those lines go directly to the logger at INFO, so its own level has to admit them as well.
  // Checking both first avoids building a line that would be discarded.
  return daemonLogLevel.load(std::memory_order_relaxed) >= kiv::LVL_DEBUG &&
         kiv::Logger::logLevel.load(std::memory_order_relaxed) >= kiv::LVL_INFO;
}

bool debugEnabled() {
  return daemonLogLevel.load(std::memory_order_relaxed) >= kiv::LVL_DEBUG;
}

// The time of day a worker gives the engine: taken once per kClockEvery packets, and anew at
// every batch (the worker may have slept before it), instead of for every packet.
constexpr unsigned kClockEvery = 64;
struct BatchClock {
  struct timeval now {};
  unsigned left = 0;  // packets that may still use `now`
  const struct timeval& get() {
    if (left == 0) {
      gettimeofday(&now, nullptr);
      left = kClockEvery;
    }
    --left;
    return now;
  }
};
// The running worker's clock; null on other threads, which take the time for each packet.
thread_local BatchClock* workerClock = nullptr;

// The calling thread's heap buffer for packets that do not fit the stack buffer, at least
// `size` bytes; null when it cannot grow that far.
uint8_t* workerHeapBuffer(size_t size) {
  thread_local std::unique_ptr<uint8_t[]> buffer;
  thread_local size_t capacity = 0;
  if (capacity < size) {
    const size_t want = size < 4096 ? 4096 : size;
    buffer.reset(new (std::nothrow) uint8_t[want]);
    capacity = buffer ? want : 0;
    if (!buffer) return nullptr;
  }
  return buffer.get();
}

}  // namespace

DPIEngine::DPIEngine(const std::shared_ptr<FlowTable>& table, int queueCount,
                     const std::shared_ptr<LUMOStats>& stats)
    // One bit per worker in the alive and heartbeat words.
    : numQueues(queueCount < 0 ? 0 : (queueCount > 64 ? 64 : queueCount)), flowTable(table) {
  instance = this;
  queuePacketCounts.reset(new PaddedCounter[numQueues > 0 ? numQueues : 1]);
  for (int i = 0; i < numQueues; ++i) {
    queuePacketCounts[i].store(0);
    queues.push_back(new Queue<DpiQueueRecord>());
  }
  // Registration comes last, when the queues and counters that getStats reads already exist.
  if (stats) stats->registerModule(this);
}

DPIEngine::~DPIEngine() {
  // Workers still running (stop never ran) are told to end, so no joinable thread is destroyed.
  for (size_t i = 0; i < workers.size(); ++i) {
    // Threads that stop has joined are skipped. For the others, workers[i] serves queues[i], so
    // the stop record reaches the right thread.
    if (!workers[i].joinable()) continue;
    DpiQueueRecord stopRecord;
    stopRecord.stop = true;
    queues[i]->push(stopRecord);
    workers[i].join();
  }
  workers.clear();
  flowTable.reset();
  // The queues can be deleted only after the joins above, because a running worker still pops from
  // its queue.
  for (Queue<DpiQueueRecord>* q : queues) delete q;
  queues.clear();
  // A later engine may have taken over the pointer, so it is cleared only if it still refers to
  // this object.
  if (instance == this) instance = nullptr;
}

// Swapping the pointers to null first means a second call finds nothing to destroy. The bundle
// goes before the engine it was created from. The mutex keeps out the statistics and version
// readers but not the workers, so this may run only before they start, as in init, or after they
// are joined, as in stop.
void DPIEngine::destroyHandles() {
  std::lock_guard<std::mutex> lock(handleMutex);
  nrdpi_bundle_t* b = bundle.exchange(nullptr);
  nrdpi_engine_t* e = engine.exchange(nullptr);
  if (b) nrdpi.bundle_destroy(b);
  if (e) {
    nrdpi.classification_cache_reset(e);
    nrdpi.engine_destroy(e);
  }
}

// The engine, the bundle, the enabled signatures and the activation are each required: a failure
// there destroys what exists and skips the rest. Failed attribute registrations and tunings are
// only logged. The worker threads start in either case.
void DPIEngine::init() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
  heartbeatBits.store(0);

  do {
    char config[512];
    // nb_workers equals the number of queues because each queue's thread creates one engine worker
    // for itself.
    snprintf(config, sizeof config,
             "fm_flow_table_alloc_mode=1;injection_mode=packet;nb_workers=%d;nb_flows=%d;",
             numQueues, kEngineFlows);
    nrdpi_engine_t* e = nrdpi.engine_create(config);
    if (e == nullptr) {
      daemonLog(kiv::LVL_ERROR, "cannot create DPI engine instance: %s\n",
                nrdpi.error_get_string(nullptr, nrdpi.error_get()));
      break;
    }
    engine.store(e);
    daemonLog(kiv::LVL_INFO, "L7APPID Engine created : %p", static_cast<void*>(e));

    nrdpi_bundle_t* b = nrdpi.bundle_create_from_file(e, nullptr);
    if (b == nullptr) {
      daemonLog(kiv::LVL_ERROR, "cannot create bundle instance: %s\n",
                nrdpi.error_get_string(nullptr, nrdpi.error_get()));
      // This also resets the engine pointer, so the threads started below find null and run
      // without an engine worker.
      destroyHandles();
      break;
    }
    bundle.store(b);
    daemonLog(kiv::LVL_INFO, "L7APPID bundle created : %p", static_cast<void*>(b));

    int rc = nrdpi.bundle_signature_enable_all(b);
    if (rc < 0) {
      daemonLog(kiv::LVL_ERROR, "error enabling all protocols: %s\n",
                nrdpi.error_get_string(b, rc));
      destroyHandles();
      break;
    }
    daemonLog(kiv::LVL_INFO, "L7APPID signatures enabled : %p", static_cast<void*>(e));

    rc = nrdpi.bundle_activate(b);
    if (rc < 0) {
      daemonLog(kiv::LVL_ERROR, "cannot activate bundle: %s\n", nrdpi.error_get_string(b, rc));
      destroyHandles();
      break;
    }
    daemonLog(kiv::LVL_INFO, "L7APPID bundle activated");

    nrdpi.bundle_gen_attr_register(b, "classification_method");
    for (const auto& pair : L7AttributeList) {
      if (nrdpi.bundle_attr_register(b, pair.first, pair.second) >= 0) {
        daemonLog(kiv::LVL_INFO, "L7APPID attribute %s:%s registered", pair.first, pair.second);
      } else {
        daemonLog(kiv::LVL_ERROR, "L7APPID attribute %s:%s registration failed", pair.first,
                  pair.second);
      }
    }
    daemonLog(kiv::LVL_INFO, "L7APPID protocol attributes registered");

    rc = nrdpi.bundle_tune_set(b, "http", "max_flat_buffer_len", 0);
    if (rc < 0) daemonLog(kiv::LVL_ERROR, "L7APPID http max buffer prototune set failed %d", rc);
    rc = nrdpi.bundle_tune_set(b, "http", "max_header_size", 500);
    if (rc < 0) daemonLog(kiv::LVL_ERROR, "L7APPID http max header prototune set failed %d", rc);
    rc = nrdpi.bundle_tune_set(b, "http", "disable_fast_cases", 1);
    if (rc < 0) {
      daemonLog(kiv::LVL_ERROR, "L7APPID http disable fast case prototune set failed %d", rc);
    }
  } while (false);

  // Without an engine the workers still pass every queued packet on or free it.
  for (int i = 0; i < numQueues; ++i) {
    // Set before the thread exists. If it were set afterwards, a thread that failed at once could
    // clear its bit first and then be shown as alive for good.
    aliveBits.fetch_or(1ULL << i);
    workers.emplace_back(&DPIEngine::dequeueThread, this, i);
  }
}

// Only waits for the workers; it does not tell them to end. A worker returns on a stop record or
// after a failure, so a stop record must be put on each queue for the joins to finish. The
// lifecycle mutex keeps this from overlapping with init.
void DPIEngine::stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
  for (std::thread& t : workers) {
    if (t.joinable()) t.join();
  }
  // By now each thread has destroyed its own engine worker, so nothing uses the engine any more.
  destroyHandles();
  daemonLog(kiv::LVL_INFO, "L7APPID Engines stopped");
}

std::string DPIEngine::getVendorName() const { return "Nerida"; }

std::string DPIEngine::getEngineVersion() {
  std::lock_guard<std::mutex> lock(handleMutex);
  nrdpi_engine_t* e = engine.load();
  const char* text = e ? nrdpi.engine_version_get_string(e) : nullptr;
  // The text is copied into the string while the mutex is still held, so the engine cannot be
  // destroyed during the copy.
  return text ? std::string(text) : std::string();
}

std::string DPIEngine::getBundleVersion() {
  std::lock_guard<std::mutex> lock(handleMutex);
  nrdpi_bundle_t* b = bundle.load();
  const char* text = b ? nrdpi.bundle_version_get_string(b) : nullptr;
  return text ? std::string(text) : std::string();
}

bool DPIEngine::workerAlive(int queue) const {
  // The limit of 64 also protects the shift below, which is undefined for the width of the word or
  // more.
  if (queue < 0 || queue >= numQueues || queue >= 64) return false;
  return (aliveBits.load() >> queue) & 1ULL;
}

// ---- statistics ----------------------------------------------------------------------------

void DPIEngine::getStats(std::map<std::string, uint64_t>& stats) {
  {
    std::lock_guard<std::mutex> lock(handleMutex);
    nrdpi_engine_t* e = engine.load();
    uint32_t poolSum = 0;
    if (e) {
      for (int pool = 1; pool <= 5; ++pool) poolSum += nrdpi.engine_pool_get_used(e, pool);
    }
    stats["dpi_engine_L7_classify_failed"] = classifyFailed.load();
    stats["dpi_engine_backing_buf_failed"] = backingBufFailed.load();
    stats["dpi_engine_backing_buf_pending"] = backingBufPending.load();
    for (int i = 0; i < numQueues; ++i) {
      char name[64];
      snprintf(name, sizeof name, "dpi_engine_queue[%u]", static_cast<unsigned>(i));
      stats[name] = queuePacketCounts[i].load(std::memory_order_relaxed);
    }
    stats["dpi_engine_mem_size"] = e ? nrdpi.engine_malloc_get_size(e) : 0;
    stats["dpi_engine_mem_tot_size"] = e ? nrdpi.engine_malloc_get_total_size(e) : 0;
    stats["dpi_engine_pool_size"] = poolSum;
    stats["dpi_flows_reused"] = flowsReused.load();
    stats["dpi_engine_flow_tbl_cnt"] = e ? nrdpi.engine_flow_table_allocated_get_count(e) : 0;
  }
  // Wake-up records only for workers that serve their queue; a dead worker's queue would only
  // pile them up.
  for (int i = 0; i < numQueues; ++i) {
    if (!workerAlive(i)) continue;
    DpiQueueRecord wake;
    wake.kind = kDpiKindWakeUp;
    queues[i]->push(wake);
  }
  uint64_t duplicated = 0;
  uint64_t missing = 0;
  DnsFlowState().getDnsTxnCounters(duplicated, missing);
  stats["dpi_dns_txn_duplicated"] = duplicated;
  stats["dpi_dns_txn_missing"] = missing;
  stats["dpi_dns_txn_timeouts"] = dnsTxnTimeouts.load();
  stats["dpi_dns_txn_evicted"] = dnsTxnEvicted.load(std::memory_order_relaxed);
  stats["dpi_dns_ioctl_errors"] = dnsIoctlErrors.load();
}

void DPIEngine::getThreadStatus(std::map<std::string, std::string>& status) {
  for (int i = 0; i < numQueues; ++i) {
    char name[64];
    snprintf(name, sizeof name, "dpi_engine_thread_status_%d", i);
    const uint64_t bit = i < 64 ? (1ULL << i) : 0;
    // Reads and clears the bit in one step, so RUNNING means that the worker handled a heartbeat
    // record since the previous call. For queue 2 the bit is 4: a word of 6 gives RUNNING and
    // leaves 2. Two calls without a heartbeat between them report BUSY/ABORTED the second time.
    const uint64_t before = heartbeatBits.fetch_and(~bit);
    status[name] = (before & bit) ? "RUNNING" : "BUSY/ABORTED";
  }
}

void DPIEngine::requestHeartbeat() {}

void DPIEngine::enableDebug() { debugFlag.store(true); }

void DPIEngine::disableDebug() { debugFlag.store(false); }

// ---- workers -------------------------------------------------------------------------------

void DPIEngine::dequeueThread(int queueIndex) {
  std::shared_ptr<FlowTable> table = flowTable;
  daemonLog(kiv::LVL_DEBUG, "DPIEngine thread for queue %d started", queueIndex);
  nrdpi_worker_t* worker = nullptr;
  nrdpi_engine_t* e = engine.load();
  if (e) worker = nrdpi.worker_create(e);
  if (worker) {
    daemonLog(kiv::LVL_DEBUG, "L7APPID worker created : %p for queue %d",
              static_cast<void*>(worker), queueIndex);
  } else {
    daemonLog(kiv::LVL_ERROR, "cannot create worker instance: %s\n",
              nrdpi.error_get_string(nullptr, nrdpi.error_get()));
  }

  Queue<DpiQueueRecord>& queue = *queues[queueIndex];
  DpiQueueRecord record;
  // Records are taken in batches; what is left of a batch when the worker stops or fails goes
  // back to the front of its queue, so the drain of a failed queue sees every record.
  std::vector<DpiQueueRecord> batch;
  Queue<DpiQueueRecord>::makeRoom(batch);
  size_t next = 0;  // batch[next..] not yet taken in hand
  // What goes on to the data path is queued per batch too.
  std::optional<HandOff> handOff;
  if (table) handOff.emplace(*table);
  bool packetDone = true;
  BatchClock clock;
  workerClock = &clock;
  // One place more than the records read ahead: a packet's place is read into again only once
  // it has been handled.
  std::unique_ptr<std::array<PreRead, kReadAhead + 1>> readAheadSlots(
      new std::array<PreRead, kReadAhead + 1>());
  std::array<PreRead, kReadAhead + 1>& readAhead = *readAheadSlots;
  try {
    for (bool serving = true; serving;) {
      batch.clear();
      next = 0;
      queue.popAll(batch);
      clock.left = 0;
      for (PreRead& slot : readAhead) slot.position = SIZE_MAX;
      while (next < batch.size()) {
        // The flow of a record a few places ahead is loaded while this one is inspected: its
        // entry was last written by a consumer on another core. So are the first bytes of a
        // packet a little less far ahead: the library hands them over cold.
        if (next + kPrefetchAhead < batch.size()) {
          if (const FlowEntry* ahead = batch[next + kPrefetchAhead].flow) {
            __builtin_prefetch(ahead, 1);
            __builtin_prefetch(reinterpret_cast<const char*>(ahead) + 64, 1);
          }
        }
        if (next + kReadAhead < batch.size()) {
          preRead(batch[next + kReadAhead], next + kReadAhead,
                  readAhead[(next + kReadAhead) % readAhead.size()]);
        }
        const PreRead& pre = readAhead[next % readAhead.size()];
        const bool havePre = pre.position == next;
        record = batch[next++];
        packetDone = false;
        if (!handleRecord(queueIndex, worker, table.get(), handOff ? &*handOff : nullptr, record,
                          packetDone, havePre ? &pre : nullptr)) {
          queue.pushFront(batch, next);
          serving = false;
          break;
        }
        packetDone = true;
      }
      if (handOff) handOff->flush();
    }
    if (handOff) handOff->flush();
  } catch (const std::exception& ex) {
    queue.pushFront(batch, next);
    // The packet in hand when the failure struck is not lost: freed, and its hold released.
    if (!packetDone && record.flow != nullptr) {
      std::shared_ptr<FilterConnectorAL> connector = filterConnector;
      if (connector) connector->PktFree(record.packet, kPktFreeDropped);
      releaseFlowHold(record.flow);
    }
    if (worker) nrdpi.worker_destroy(worker);
    worker = nullptr;
    if (handOff) handOff->flush();
    // Lowers the flow table's DPI queue count, routes new and existing flows away from this
    // queue, and passes on or frees every packet still queued here.
    if (table) table->dpiWorkerFailed(queueIndex);
    daemonLog(kiv::LVL_ERROR, "DPIEngine thread failed  for queue %d : %s", queueIndex,
              ex.what());
    // Cleared last, so whoever sees the worker gone also sees its queue handed over and the
    // failure logged. Routing away from the queue is the flow table's (dpiWorkerFailed); a
    // wake-up record that getStats queues meanwhile holds nothing.
    workerClock = nullptr;
    aliveBits.fetch_and(~(1ULL << queueIndex));
    return;
  }
  daemonLog(kiv::LVL_DEBUG, "Exiting DPIEngine dequeue thread for queue %d on exit flag",
            queueIndex);
  if (worker) nrdpi.worker_destroy(worker);
  daemonLog(kiv::LVL_DEBUG, "Exiting DPIEngine thread for queue %d", queueIndex);
  workerClock = nullptr;
  aliveBits.fetch_and(~(1ULL << queueIndex));
}

bool DPIEngine::mayInspect(const DpiQueueRecord& record) {
  const FlowEntry* flow = record.flow;
  const uint32_t state = flow->state.load(std::memory_order_relaxed);
  if ((state & FlowBit::Offloaded) == 0) return true;
  return record.kind == kTapletKindEnd || flow->protocol.load(std::memory_order_relaxed) == L7ProtoDns ||
         flow->connectionEnded.load(std::memory_order_relaxed);
}

void DPIEngine::preRead(const DpiQueueRecord& record, size_t position, PreRead& into) {
  static_assert(sizeof(into.buffer) == kStackBufferSize, "read ahead into a stack-sized buffer");
  into.position = SIZE_MAX;
  if (record.stop || record.heartbeat || record.flow == nullptr || record.kind == kDpiKindWakeUp)
    return;
  // Most packets of an offloaded flow only pass through, queued behind earlier ones of their
  // flow: nothing of theirs is read. Should the flow be inspected again by the time its turn
  // comes, handleRecord reads the packet itself.
  if (!mayInspect(record)) return;
  const std::shared_ptr<FilterConnectorAL>& connector = filterConnector;
  if (!connector) return;
  into.length = connector->GetPktLen(record.packet);
  into.segments = connector->GetSegCount(record.packet);
  into.bytesRead = into.segments < 2 && into.length <= kStackBufferSize;
  into.bytes = into.bytesRead ? connector->GetPktBuf(record.packet, into.buffer, kStackBufferSize,
                                                     into.length)
                              : nullptr;
  if (into.bytes != nullptr) {
    __builtin_prefetch(into.bytes);
    __builtin_prefetch(static_cast<const char*>(into.bytes) + 64);
  }
  into.position = position;
}

bool DPIEngine::handleRecord(int queueIndex, nrdpi_worker_t* worker, FlowTable* table,
                             HandOff* handOff, const DpiQueueRecord& record, bool& packetDone,
                             const PreRead* pre) {
  if (record.stop) return false;
  if (record.heartbeat) {
    heartbeatBits.fetch_or(1ULL << queueIndex);
    packetDone = true;
    return true;
  }
  FlowEntry* flow = record.flow;
  if (record.kind == kDpiKindWakeUp || flow == nullptr) {
    packetDone = true;
    return true;
  }

  const std::shared_ptr<FilterConnectorAL>& connector = filterConnector;
  const uint64_t packet = record.packet;

  // The state as the flow's own earlier packets left it: while this packet holds the flow,
  // only this worker changes it. What is decided here is what the consumer decides for a
  // packet it finds no other packet of the flow held for, so a packet's road never changes
  // the outcome.
  const uint32_t state = flow->state.load();
  PacketContext context;
  context.mayEndInspection = record.kind == kTapletKindEnd && state != FlowBit::Offloaded;
  bool inspect;
  bool dnsAgain = false;
  if ((state & FlowBit::Offloaded) != 0 && flow->protocol.load() == L7ProtoDns) {
    // An offloaded DNS flow is inspected again from its next packet on.
    dnsAgain = true;
    inspect = true;
  } else if ((state & FlowBit::Offloaded) != 0) {
    // As if it had bypassed inspection, but for the end of the connection and what follows.
    context.afterOffload = true;
    context.mayEndInspection = false;
    inspect = record.kind == kTapletKindEnd || flow->connectionEnded.load();
  } else {
    inspect = state == 0 ||
              (state & (FlowBit::AppDetected | FlowBit::Classified | FlowBit::Final)) != 0 ||
              flow->protocol.load() == L7ProtoDns;
  }
  // Its worker is the only writer: a plain store of the next value, no locked add.
  PaddedCounter& counted = queuePacketCounts[queueIndex];
  if (!inspect) {
    // Passed on unread.
    counted.store(counted.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    packetDone = true;
    finishPacket(table, handOff, record);
    return true;
  }

  const uint32_t length = pre ? pre->length : connector->GetPktLen(packet);
  const uint32_t segments = pre ? pre->segments : connector->GetSegCount(packet);
  // Only written by a copy of a packet's bytes; nothing reads past what was copied.
  uint8_t stackBuffer[kStackBufferSize];
  // A heap buffer (a segmented packet, or one longer than the stack buffer) counts as pending
  // for exactly as long as the packet holds it, also when classification throws. It is the
  // worker's own, kept from packet to packet (grown when a longer one comes), not one
  // allocation per packet.
  struct HeapBuffer {
    ShardedCounter& pending;
    uint8_t* bytes = nullptr;
    std::unique_ptr<uint8_t[]> owned;  // a block from backingAlloc
    ~HeapBuffer() {
      if (bytes) pending.add(~uint64_t(0));
    }
  } heap{backingBufPending, nullptr, nullptr};
  void* bytes;
  if (pre && pre->bytesRead) {
    bytes = const_cast<void*>(pre->bytes);
  } else if (segments < 2 && length <= kStackBufferSize) {
    bytes = connector->GetPktBuf(packet, stackBuffer, kStackBufferSize, length);
  } else {
    const size_t size = length > 0 ? length : 1;
    if (backingAlloc) {
      heap.owned.reset(backingAlloc(size));
      heap.bytes = heap.owned.get();
    } else {
      heap.bytes = workerHeapBuffer(size);
    }
    if (heap.bytes) {
      backingBufPending.add(1);
      bytes = connector->GetPktBuf(packet, heap.bytes, length, length);
    } else {
      backingBufFailed.fetch_add(1);
      bytes = connector->GetPktBuf(packet, stackBuffer, kStackBufferSize, length);
    }
  }
  if (bytes == nullptr) {
    daemonLog(kiv::LVL_DEBUG, "l7dpi: drop packet - could not get buffer");
    connector->PktFree(packet, kPktFreeUnhandled);
    packetDone = true;
    releaseFlowHold(flow);
    return true;
  }
  counted.store(counted.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);

  if (dnsAgain) {
    flow->state.store(0);
    daemonLog(kiv::LVL_DEBUG, "l7dpi : DNS flow %zu seen after offload",
              static_cast<size_t>(record.filterHash));
  }
  if (classify(worker, flow, static_cast<const uint8_t*>(bytes), length, handOff, context) != 0) {
    classifyFailed.fetch_add(1);
  }

  packetDone = true;  // from here the packet is passed on or freed
  finishPacket(table, handOff, record);
  return true;
}

void DPIEngine::finishPacket(FlowTable* table, HandOff* handOff, const DpiQueueRecord& record) {
  FlowEntry* flow = record.flow;
  const uint64_t packet = record.packet;
  const std::shared_ptr<FilterConnectorAL>& connector = filterConnector;
  if (record.kind == kTapletKindNormal || record.kind == kTapletKindEnd) {
    if (flow->dpuQueue <= 2 && flow->dpuQueue >= 0 && table != nullptr) {
      table->pushDataPathUpdate(record.type, packet, record.filterHash, flow->dpuQueue, handOff);
    } else {
      daemonLog(kiv::LVL_INFO, "l7dpi: Incorrect out_queues %d", flow->dpuQueue);
      connector->PktFree(packet, kPktFreeDropped);
    }
  } else if (record.kind == kTapletKindCopy) {
    connector->PktFree(packet, kPktFreeCopyKind);
  } else {
    connector->PktFree(packet, kPktFreeDropped);
  }
  // With the worker's hand-off the hold lasts until the packet is queued: a later packet of the
  // connection then follows it through this worker instead of overtaking it.
  if (table != nullptr) {
    table->releaseAfterDataPath(flow, handOff);
  } else {
    releaseFlowHold(flow);
  }
}

int DPIEngine::classify(nrdpi_worker_t* worker, FlowEntry* flow, const uint8_t* bytes,
                        uint32_t length, HandOff* handOff, PacketContext packet) {
  struct timeval now;
  if (workerClock != nullptr) {
    now = workerClock->get();
  } else {
    gettimeofday(&now, nullptr);
  }
  daemonLog(kiv::LVL_DEBUG, "l7dpi: dpi classify %zu", static_cast<size_t>(flow->filterHash));
  if (worker == nullptr) return -1;
  if (nrdpi.worker_pdu_set(worker, bytes, length, &now, NRDPI_PDU_PACKET, NRDPI_LINK_ETHERNET,
                           static_cast<uint32_t>(flow->filterHash)) != 0) {
    daemonLog(kiv::LVL_ERROR, "l7dpi: Classify error settig PDU for [%zu] ",
              static_cast<size_t>(flow->filterHash));
    return -1;
  }
  int rc;
  do {
    nrdpi_result_t* result = nullptr;
    rc = nrdpi.worker_process(worker, nullptr, &result);
    if (rc >= 0 && result != nullptr) process_result(worker, flow, result, handOff, packet);
  } while (rc == 1);
  for (int i = 0; i < kMaxExpirePerPacket; ++i) {
    nrdpi_result_t* expired = nullptr;
    if (nrdpi.flow_expire_next(worker, &now, &expired) != 0) break;
  }
  return 0;
}

namespace {

// ---- the steps of process_result ----

// One INFO line about an engine flow; `format` takes 0, the engine flow's id and the flow's
// packet count.
void engineFlowLine(const char* format, const FlowEntry* flow, nrdpi_flow_t* engineFlow) {
  kiv::Logger line(kiv::LVL_INFO);
  line.subcomp("kiv-lumo");
  line.put(format, 0UL, static_cast<unsigned long>(nrdpi.flow_id_get(engineFlow)),
           static_cast<int>(flow->packetCount.load()));
}

// The INFO lines of an engine flow that this packet created or that expired.
void logEngineFlow(const FlowEntry* flow, nrdpi_flow_t* engineFlow, uint16_t flags) {
  if (flags & NRDPI_FLAG_FLOW_CREATED) {
    engineFlowLine("liblumo:dpi:process_result:[%lx] flow %lx created packet %d", flow,
                   engineFlow);
  }
  if (flags & NRDPI_FLAG_FLOW_EXPIRED) {
    engineFlowLine("liblumo:dpi:process_result:[%lx] flow %lx expired packet %d", flow,
                   engineFlow);
  }
}

// The result flags: the flow's state bits they name, ORed in.
void applyResultFlags(FlowEntry* flow, uint16_t flags) {
  if ((flags & kStateFlags) == 0) {
    daemonLog(kiv::LVL_DEBUG, "l7dpi: no state change");
    return;
  }
  if (flags & NRDPI_FLAG_OFFLOADED) flow->state.fetch_or(FlowBit::Offloaded);
  if (flags & NRDPI_FLAG_FINAL) flow->state.fetch_or(FlowBit::Final);
  if (flags & (NRDPI_FLAG_CLASSIFIED | NRDPI_FLAG_CLASSIFIED_GUESS)) {
    flow->state.fetch_or(FlowBit::Classified);
  }
  if (flags & NRDPI_FLAG_APP_DETECTED) flow->state.fetch_or(FlowBit::AppDetected);
}

// The DEBUG line of the result's path as the flow's bundle writes it.
void logClassificationPath(nrdpi_worker_t* worker, nrdpi_flow_t* engineFlow,
                           const nrdpi_path_t* path) {
  char text[256];
  memset(text, 0, sizeof text);
  nrdpi_bundle_t* b = nrdpi.flow_bundle_get(engineFlow);
  if (b == nullptr) return;
  nrdpi.worker_data_path_to_buffer(worker, b, text, sizeof text, path);
  daemonLog(kiv::LVL_DEBUG, "Classification path:\t%s", text);
}

// The application ids of the path, first to last, each followed by its supplement when it has
// one. Kept per worker thread, so that a result costs no allocation.
std::vector<int>& applicationIds(const nrdpi_path_t* path) {
  static thread_local std::vector<int> appIds;
  const uint32_t count = path->count < NRDPI_PATH_MAX ? path->count : NRDPI_PATH_MAX;
  appIds.clear();
  appIds.reserve(count * 2);
  for (uint32_t i = 0; i < count; ++i) {
    const int id = static_cast<int>(path->ids[i]);
    appIds.push_back(id);
    const int supplement = lookupAppSupplement(id);
    if (supplement != kNoSupplement) appIds.push_back(supplement);
  }
  return appIds;
}

// The protocol kind of an application id; L7ProtoUnknown for an id that names none, which leaves
// the flow's kind as it was.
uint32_t protocolOfApplication(int appId) {
  switch (appId) {
    case NRDPI_PROTO_HTTP:
      return L7ProtoHttp;
    case NRDPI_PROTO_SSL:
      return L7ProtoSsl;
    case NRDPI_PROTO_DNS:
      return L7ProtoDns;
    case NRDPI_PROTO_FTP:
      return L7ProtoFtp;
    case NRDPI_PROTO_SMB:
    case kSmbSupplement:
      return L7ProtoSmb;
    default:
      return L7ProtoUnknown;
  }
}

// The state text of the classification line: the flow's state bits by name, then its filter
// hash.
std::string stateText(const FlowEntry& flow) {
  const uint32_t state = flow.state.load();
  std::string text;
  if (state & FlowBit::AppDetected) text += "AppDetected:";
  if (state & FlowBit::Classified) text += "Classified:";
  if (state & FlowBit::Final) text += "Final:";
  if (state & FlowBit::Programmed) text += "Programmed:";
  if (state & FlowBit::Offloaded) text += "Offloaded:";
  char hash[32];
  snprintf(hash, sizeof hash, "%lu", static_cast<unsigned long>(flow.filterHash));
  return text + hash;
}

}  // namespace

int DPIEngine::process_result(nrdpi_worker_t* worker, FlowEntry* flow, nrdpi_result_t* result,
                              HandOff* handOff) {
  PacketContext packet;
  return process_result(worker, flow, result, handOff, packet);
}

int DPIEngine::process_result(nrdpi_worker_t* worker, FlowEntry* flow, nrdpi_result_t* result,
                              HandOff* handOff, PacketContext& packet) {
  const uint16_t* flagsPtr = nrdpi.result_flags_get(result);
  if (flagsPtr == nullptr) {
    daemonLog(kiv::LVL_DEBUG, "l7dpi: No Flags present in result");
    return -1;
  }
  const uint16_t flags = *flagsPtr;
  const nrdpi_path_t* path = nrdpi.result_path_get(result);
  if (path == nullptr || path->count < 1) {
    daemonLog(kiv::LVL_DEBUG, "l7dpi: Invalid result in state %d ",
              static_cast<int>(flow->state.load()));
    return 0;
  }
  nrdpi_flow_t* engineFlow = nrdpi.result_flow_get(result);
  if (engineFlow == nullptr) {
    daemonLog(kiv::LVL_WARNING, "liblumo:dpi:process_result:[%d] null flow ",
              static_cast<int>(flow->state.load()));
    return 0;
  }
  if (engineFlowLinesEnabled()) logEngineFlow(flow, engineFlow, flags);
  if (flags & NRDPI_FLAG_FLOW_EXPIRED) {
    flowsReused.fetch_add(1);
    return 0;
  }
  followConnection(flow, flags, packet);
  // A flow offloaded before this packet gains nothing from it.
  if (packet.afterOffload) return 0;

  applyResultFlags(flow, flags);
  if (debugEnabled()) logClassificationPath(worker, engineFlow, path);
  std::vector<int>& appIds = applicationIds(path);
  flow->appId = appIds.back();
  const uint32_t protocol = protocolOfApplication(flow->appId);
  if (protocol != L7ProtoUnknown) flow->protocol.store(protocol);
  if (debugEnabled()) logClassification(worker, path, stateText(*flow).c_str());

  // An attribute handler may append an id (SNMP's version); appId and the protocol kind stay
  // as the path set them.
  const LastAttribute last = processAttributes(flow, result, appIds);
  if (flow->protocol.load() == L7ProtoDns) learnDns(flow);
  daemonLog(kiv::LVL_DEBUG, "l7dpi: flowtable insert proto %d attr %d",
            static_cast<int>(last.protoId), last.attrId);

  if (resultSink) return resultSink(flow, appIds);
  return flowTable ? flowTable->processClassification(flow, appIds, handOff) : 0;
}

void DPIEngine::followConnection(FlowEntry* flow, uint16_t flags, PacketContext& packet) {
  if ((flags & NRDPI_FLAG_FLOW_CREATED) && flow->connectionEnded.load()) {
    // A new connection where one ended: the flow starts again with it.
    if (flowTable) flowTable->restartFlow(flow);
    packet.afterOffload = false;
    packet.mayEndInspection = false;
  }
  if (flags & NRDPI_FLAG_CONN_CLOSED) {
    // The engine read the end of the connection; a kind-12 packet there ends inspection.
    if (packet.mayEndInspection) flow->forceClassified = true;
    flow->connectionEnded.store(true);
  }
}

DPIEngine::LastAttribute DPIEngine::processAttributes(FlowEntry* flow, nrdpi_result_t* result,
                                                      std::vector<int>& appIds) {
  LastAttribute last;
  uint32_t protoId = 0;
  int attrId = 0;
  const void* value = nullptr;
  int length = 0;
  int attrFlags = 0;
  while (nrdpi.result_attr_getnext(result, &protoId, &attrId, &value, &length, &attrFlags) == 0) {
    nrdpi_attr_process(flow, protoId, attrId, value, length, appIds);
    last.protoId = protoId;
    last.attrId = attrId;
  }
  return last;
}

void DPIEngine::learnDns(FlowEntry* flow) {
  uint32_t errors = 0;
  uint32_t timeouts = 0;
  daemonLog(kiv::LVL_DEBUG, "nrdpi_result DNS plugin classify: %d ",
            static_cast<int>(flow->state.load()));
  flow->dnsState.classifyCallBack(flow, errors, timeouts);
  dnsIoctlErrors.fetch_add(errors);
  dnsTxnTimeouts.fetch_add(timeouts);
}

void DPIEngine::logClassification(nrdpi_worker_t* worker, const nrdpi_path_t* path,
                                  const char* stateText) {
  char piece[128];
  snprintf(piece, sizeof piece, "L7APPID classify [%s]: Flow: ", stateText);
  std::string line(piece);
  // Walks the packet's layers from the outermost until the engine reports no further protocol. A
  // layer without a header is left out, but the walk goes on.
  for (int layer = 0;; ++layer) {
    const int proto = nrdpi.worker_pdu_ntuple_get_proto(worker, layer);
    if (proto < 1) break;
    const uint8_t* header = nrdpi.worker_pdu_ntuple_get_header(worker, layer);
    if (header == nullptr) continue;
    switch (proto) {
      case NRDPI_PROTO_IPV4: {
        char src[INET_ADDRSTRLEN], dst[INET_ADDRSTRLEN];
        // In an IPv4 header the source address starts at byte 12, the destination at 16, and byte
        // 9 is the protocol.
        inet_ntop(AF_INET, header + 12, src, sizeof src);
        inet_ntop(AF_INET, header + 16, dst, sizeof dst);
        snprintf(piece, sizeof piece, "[IPv4: %s, -> %s, IP Proto:%u] ", src, dst,
                 static_cast<unsigned>(header[9]));
        break;
      }
      case NRDPI_PROTO_IPV6: {
        char src[INET6_ADDRSTRLEN], dst[INET6_ADDRSTRLEN];
        // In an IPv6 header the source address starts at byte 8, the destination at 24, and byte 6
        // names the next header.
        inet_ntop(AF_INET6, header + 8, src, sizeof src);
        inet_ntop(AF_INET6, header + 24, dst, sizeof dst);
        snprintf(piece, sizeof piece, "[IPv6: %s -> %s Next Proto:%u] ", src, dst,
                 static_cast<unsigned>(header[6]));
        break;
      }
      case NRDPI_PROTO_TCP:
        // TCP and UDP both start with the two ports, high byte first: 00 35 prints as 53.
        snprintf(piece, sizeof piece, "[TCP: %u -> %u] ",
                 static_cast<unsigned>((header[0] << 8) | header[1]),
                 static_cast<unsigned>((header[2] << 8) | header[3]));
        break;
      case NRDPI_PROTO_UDP:
        snprintf(piece, sizeof piece, "[UDP: %u -> %u] ",
                 static_cast<unsigned>((header[0] << 8) | header[1]),
                 static_cast<unsigned>((header[2] << 8) | header[3]));
        break;
      default:
        snprintf(piece, sizeof piece, "[proto -> %d] ", proto);
        break;
    }
    line += piece;
  }
  line += "APP-ID's: ";
  // Clamped as in process_result, so the ids are not read past their array.
  const uint32_t count = path->count < NRDPI_PATH_MAX ? path->count : NRDPI_PATH_MAX;
  for (uint32_t i = 0; i < count; ++i) {
    snprintf(piece, sizeof piece, " %u ", path->ids[i]);
    line += piece;
  }
  daemonLog(kiv::LVL_DEBUG, "%s", line.c_str());
}

}  // namespace quendel
