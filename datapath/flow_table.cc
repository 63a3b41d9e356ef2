#include "datapath/flow_table.h"

#include <array>
#include <new>
#include <tuple>
#include <utility>

#include "control/lumo_stats.h"
#include "datapath/data_path_update.h"
#include "datapath/filter_connector.h"
#include "datapath/hand_off.h"
#include "logging/logger.h"

namespace quendel {

namespace {

using FlowMap = std::unordered_map<FlowKey, FlowEntry, FlowKeyHash>;

// processClassification marks a flow with one of these app ids Offloaded before it looks at path
// length or attributes, so the mark stays even when it then returns early.
const uint32_t kMonitoredApps[] = {37, 174, 176, 182};

bool isMonitoredApp(int appId) {
  for (uint32_t id : kMonitoredApps) {
    if (static_cast<int>(id) == appId) return true;
  }
  return false;
}

bool returnsAfterBypass(uint8_t kind) {
  return kind == kTapletKindNormal || kind == kTapletKindEnd || kind == kTapletKindCopy;
}

// Does nothing when no connector is installed.
void freePacket(uint64_t packet, uint32_t reason) {
  const std::shared_ptr<FilterConnectorAL>& fc = filterConnector;
  if (fc) fc->PktFree(packet, reason);
}

}  // namespace

// Inside the initialisers the bracketed names are the parameters, not the members.
// configuredDpiQueues keeps the number given here, while numDpiQueues is lowered as workers fail.
// Registration comes last, after the slots exist, because it makes the table reachable through
// `stats`.
FlowTable::FlowTable(int numDpiQueues, std::shared_ptr<DataPathUpdate> dataPathUpdate,
                     std::shared_ptr<LUMOStats>& stats)
    : numDpiQueues(numDpiQueues),
      dataPathUpdate(std::move(dataPathUpdate)),
      configuredDpiQueues(numDpiQueues) {
  slots.reset(new FlowSlot[kNumSlots]);
  if (stats) stats->registerModule(this);
}

FlowTable::~FlowTable() {
  // Never destroy a joinable thread, also when stop was not run.
  {
    std::lock_guard<std::mutex> lock(cleanupMutex);
    running = false;
  }
  cleanupCond.notify_all();
  if (started.load()) {
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }
}

// The caller must hold slot.mutex. The pointer survives a rehash, since unordered_map does not
// move its nodes, but once the mutex is released only a hold keeps the entry from being erased.
FlowEntry* FlowTable::findFlow(FlowSlot& slot, const FlowKey& key) {
  auto it = slot.flows.find(key);
  return it == slot.flows.end() ? nullptr : &it->second;
}

// Bit q is set when queue q is usable and has not failed. With 4 usable queues and queue 1 failed,
// 1111 becomes 1101 in binary. The case of 64 is separate because shifting a 64-bit value by 64 is
// undefined.
uint64_t FlowTable::aliveDpiMask() const {
  const int usable = usableDpiQueues;
  const uint64_t all = usable >= 64 ? ~0ULL : ((1ULL << usable) - 1);
  return all & ~dpiFailedMask.load();
}

// The range tests come first so that the shift count is valid. The shift binds tighter than the &,
// so this tests the single bit of `queue`.
bool FlowTable::dpiQueueAlive(int queue) const {
  return queue >= 0 && queue < usableDpiQueues && (dpiFailedMask.load() >> queue & 1u) == 0;
}

// Picks a queue from the key's hash among the live ones, or -1 when there is none. Example with 8
// queues and type 2: the preferred half is 4 to 7; if queue 5 has failed, the candidates are 4, 6
// and 7, and a hash with remainder 1 modulo 3 picks 6. The result changes when a worker fails, so
// processPacket stores it in the entry rather than asking again for each packet.
int FlowTable::dpiQueueIndex(uint64_t connId, uint64_t filterHash, uint8_t type) {
  const bool isStarted = started.load();
  int total = isStarted ? usableDpiQueues : configuredDpiQueues;
  if (total > kMaxDpiQueues) total = kMaxDpiQueues;
  if (total <= 0) return -1;
  const uint64_t h = flowKeyHash(connId, filterHash);
  const uint64_t alive = isStarted ? aliveDpiMask()
                                   : (total == 64 ? ~0ULL : ((1ULL << total) - 1)) &
                                         ~dpiFailedMask.load();
  // Preferred half: [0, H) for most flows, [H, 2H) for type 2. With one queue there is no half.
  const int half = total / 2;
  int lo = 0;
  int hi = total;
  if (half > 0) {
    lo = type == 2 ? half : 0;
    hi = lo + half;
  }
  for (int pass = 0; pass < 2; ++pass) {
    uint64_t candidates = 0;
    for (int q = lo; q < hi; ++q) candidates |= alive & (1ULL << q);
    const int n = __builtin_popcountll(candidates);
    if (n > 0) {
      int pick = static_cast<int>(h % static_cast<uint64_t>(n));
      for (int q = lo; q < hi; ++q) {
        if (candidates >> q & 1u) {
          if (pick-- == 0) return q;
        }
      }
    }
    // Every worker of the preferred half has failed: any live queue will do.
    lo = 0;
    hi = total;
  }
  return -1;
}

// Tells two failures apart: workerDead true means that the queue index is invalid or its worker
// has failed, workerDead false with a false result means that a live worker's queue refused the
// push.
template <typename Push>
bool FlowTable::pushToWorker(int q, bool& workerDead, Push&& push) {
  workerDead = false;
  if (q < 0 || q >= static_cast<int>(dpiQueues.size())) {
    workerDead = true;
    return false;
  }
  // Announce the push before testing the worker, so that a failing worker either is seen here
  // or waits for this push before it drains its queue.
  dpiPushing[q].n.fetch_add(1);
  if (!dpiQueueAlive(q)) {
    dpiPushing[q].n.fetch_sub(1);
    workerDead = true;
    return false;
  }
  const bool pushed = push(*dpiQueues[q]);
  // Lowered only after the push has finished, because dpiWorkerFailed takes a count of 0 to mean
  // that no more records will arrive.
  dpiPushing[q].n.fetch_sub(1);
  return pushed;
}

bool FlowTable::pushDpi(int q, const DpiQueueRecord& record, bool& workerDead) {
  return pushToWorker(q, workerDead,
                      [&](Queue<DpiQueueRecord>& queue) { return queue.push(record); });
}

void FlowTable::notQueuedToWorker(const DpiQueueRecord& record, bool workerDead,
                                  const char* refusedLine, HandOff* handOff) {
  if (workerDead) {
    passOn(record.type, record.packet, record.filterHash, record.kind, record.flow->dpuQueue,
           handOff);
    releaseAfterDataPath(record.flow, handOff);
  } else {
    daemonLog(kiv::LVL_DEBUG, "%s", refusedLine);
    freePacket(record.packet, kPktFreeQueueFailed);
    releaseFlowHold(record.flow);
  }
}

void FlowTable::passOn(uint32_t type, uint64_t packet, uint64_t filterHash, uint8_t kind,
                       int dpuQueue, HandOff* handOff) {
  if (returnsAfterBypass(kind) && dpuQueue >= 0 && dpuQueue <= 2) {
    pushDataPathUpdate(type, packet, filterHash, dpuQueue, handOff);
  } else {
    freePacket(packet, kPktFreeDropped);
  }
}

void FlowTable::processPacket(const FlowKey& key, uint64_t packet, uint8_t type, uint8_t kind,
                              uint32_t dpuSelector, HandOff* handOff) {
  if (numDpiQueues.load() <= 0 || !started.load()) {
    freePacket(packet, kPktFreeUnhandled);
    return;
  }
  const uint64_t h = flowKeyHash(key.connId, key.filterHash);
  FlowSlot& slot = slots[h % kNumSlots];
  std::unique_lock<std::mutex> lock(slot.mutex);
  FlowEntry* flow = findFlow(slot, key);

  if (flow != nullptr) {
    // Written only when it changes: the flow's worker reads this line for the packets it holds.
    // A plain store under the slot's mutex, which the expiry thread holds for its test.
    if (flow->inUse.load(std::memory_order_relaxed) == 0)
      flow->inUse.store(1, std::memory_order_relaxed);
    const uint32_t othersHeld = flow->refCount.fetch_add(1);
    lock.unlock();
    flow->packetCount.fetch_add(1);

    if (flow->dpiQueue < 0 || flow->dpiQueue >= usableDpiQueues ||
        flow->dpuQueue < 0 || flow->dpuQueue > 2) {
      daemonLog(kiv::LVL_INFO, "l7dpi: Invalid queue %d %d on flow", flow->dpiQueue,
                flow->dpuQueue);
      freePacket(packet, kPktFreeDropped);
      releaseFlowHold(flow);
      return;
    }
    // With no other packet of the flow held, its state is what its own earlier packets made
    // it; with one held, the flow's worker decides on the state those packets leave, and
    // decides as this would. The state is never changed here: the worker resets an offloaded
    // DNS flow when it takes the packet.
    const uint32_t state = flow->state.load();
    if ((state & FlowBit::Offloaded) != 0 && flow->protocol.load() != L7ProtoDns) {
      daemonLog(kiv::LVL_DEBUG, "l7dpi : flow %zu offloaded", (size_t)key.filterHash);
      // Bypassed, unless earlier packets of the flow are still held (queued behind them so
      // the connection's order holds), or the packet may end the connection or follow its
      // end: the engine reads those, to learn of a new connection on the same addresses.
      const bool toEngine = kind == kTapletKindEnd || flow->connectionEnded.load();
      if ((othersHeld == 0 && !toEngine) || !dpiQueueAlive(flow->dpiQueue)) {
        passOn(type, packet, key.filterHash, kind, flow->dpuQueue, handOff);
        releaseFlowHold(flow);
        return;
      }
    } else {
      const time_t now = handOff ? handOff->now() : time(nullptr);
      if (flow->lastSeen.load(std::memory_order_relaxed) != now) flow->lastSeen.store(now);
    }
    queueToWorker(flow, DpiQueueRecord{flow, packet, key.filterHash, type, false, false, kind},
                  "l7dpi : unable to update dpi queue", handOff);
    return;
  }

  // New flow: allocate the entry outside the slot's lock, in a per-thread staging map whose
  // node is then moved into the slot.
  lock.unlock();
  static thread_local FlowMap staging;
  FlowMap::node_type node;
  try {
    auto it = staging
                  .emplace(std::piecewise_construct, std::forward_as_tuple(key),
                           std::forward_as_tuple(key))
                  .first;
    node = staging.extract(it);
  } catch (const std::bad_alloc&) {
  }
  lock.lock();
  bool added = false;
  if (!node.empty() && findFlow(slot, key) == nullptr) {
    try {
      auto result = slot.flows.insert(std::move(node));
      flow = &result.position->second;
      added = result.inserted;
    } catch (const std::bad_alloc&) {
    }
  }
  if (!added) {
    lock.unlock();
    daemonLog(kiv::LVL_WARNING, "l7dpi: flow add failed dropping packet");
    freePacket(packet, kPktFreeUnhandled);
    return;
  }
  flow->inUse.store(1);
  flow->refCount.store(1);
  flow->state.store(0);
  flow->packetCount.store(0);
  flow->protocol.store(0);
  flow->dpiQueue = dpiQueueIndex(key.connId, key.filterHash, type);
  flow->dpuQueue = static_cast<int32_t>(dpuSelector % 3u);
  flow->lastSeen.store(handOff ? handOff->now() : time(nullptr));
  lock.unlock();

  daemonLog(kiv::LVL_DEBUG, "l7dpi : flow %zu created", (size_t)key.filterHash);
  queueToWorker(flow, DpiQueueRecord{flow, packet, key.filterHash, type, false, false, kind},
                "l7dpi : dpi queue full, dropping packet", handOff);
}

void FlowTable::queueToWorker(FlowEntry* flow, const DpiQueueRecord& record,
                              const char* refusedLine, HandOff* handOff) {
  const int q = flow->dpiQueue;
  // Without room to hold it back it is queued at once.
  if (handOff != nullptr && q >= 0 && q < static_cast<int>(dpiQueues.size()) &&
      handOff->addDpi(q, record)) {
    return;
  }
  bool workerDead = false;
  if (!pushDpi(q, record, workerDead)) notQueuedToWorker(record, workerDead, refusedLine, handOff);
}

void FlowTable::restartFlow(FlowEntry* flow) {
  daemonLog(kiv::LVL_DEBUG, "l7dpi : flow %zu connection starts again", (size_t)flow->filterHash);
  flow->state.store(0);
  flow->forceClassified = false;
  flow->connectionEnded.store(false);
  flow->appId = 0;
  flow->classifiedApp = 0;
  flow->protocol.store(L7ProtoUnknown);
  flow->appPath.clear();
  flow->strAttrs.clear();
  flow->intAttrs.clear();
  flow->dnsState.programRequested = false;
  flow->lastSeen.store(time(nullptr));
}

void FlowTable::pushDataPathUpdate(uint32_t type, uint64_t packet, uint64_t filterHash,
                                   int dpuQueue, HandOff* handOff) {
  if (dpuQueue < 0 || dpuQueue > 2 || !dataPathUpdate) {
    freePacket(packet, kPktFreeDropped);
    return;
  }
  if (!queueDataPath(dpuQueue, handOff, [&](DataPathRecord& record) {
        record.type = type;
        record.filterHash = filterHash;
        record.packet = packet;
        record.action = DpActionPacket;
      })) {
    daemonLog(kiv::LVL_DEBUG, "l7dpi : packet drop unable to push packet");
    freePacket(packet, kPktFreeQueueFailed);
  }
}

namespace {

// What a classification result makes of its flow: an attribute record with `action`, or none
// (the flow stays under inspection, or was marked without one), and processClassification's
// value.
struct Decision {
  bool program = false;
  uint32_t action = 0;  // DpActionOffload or DpActionProgram
  int result = 0;
};

constexpr Decision kNoRecord{};

// A flow of another protocol than DNS is offloaded with its record once its path names an
// application and its protocol's attributes are all in.
Decision decideByAttributes(const FlowEntry* flow, const std::vector<int>& path) {
  if (path.size() < 4) return kNoRecord;
  const uint32_t protocol = flow->protocol.load();
  const size_t n = flow->strAttrs.size() + flow->intAttrs.size();
  if ((protocol == L7ProtoHttp || protocol == L7ProtoFtp || protocol == L7ProtoSmb) && n != 1)
    return kNoRecord;
  if (protocol == L7ProtoSsl && n != 2) return kNoRecord;
  daemonLog(kiv::LVL_DEBUG, "l7dpi: flow %zu attrs done pkt %d app %d", (size_t)flow->filterHash,
            (int)flow->packetCount.load(), (int)protocol);
  return Decision{true, DpActionOffload, -1};
}

// A DNS flow by its DNS state: offloaded once every transaction is programmed, programmed
// (once) while answers are pending, kept when nothing was programmed since it asked.
Decision decideDns(FlowEntry* flow) {
  DnsFlowState& dns = flow->dnsState;
  if (dns.allTxnsProgrammed) {
    daemonLog(kiv::LVL_DEBUG, "l7dpi: dns all responses recvd count %d",
              (int)flow->intAttrs.size());
    return Decision{true, DpActionOffload, 0};
  }
  if (dns.programRequested && !dns.anyTxnProgrammed) {
    daemonLog(kiv::LVL_DEBUG, "l7dpi: dns responses pending for %zu", (size_t)flow->filterHash);
    return kNoRecord;
  }
  dns.programRequested = true;
  daemonLog(kiv::LVL_DEBUG, "l7dpi: dns responses still pending for %zu",
            (size_t)flow->filterHash);
  if ((flow->state.load() & FlowBit::Programmed) != 0) {
    daemonLog(kiv::LVL_DEBUG, "L7DPILIB: flow [%zu] already programmed app now %d",
              (size_t)flow->connId, flow->appPath.empty() ? 0 : (int)flow->appPath.back());
    return kNoRecord;
  }
  return Decision{true, DpActionProgram, 0};
}

// The decision on a flow after a result, by its state, its application and its protocol. A
// forced end and a monitored application store Offloaded alone on the way, and the DNS rule
// notes that programming was asked for.
Decision decide(FlowEntry* flow, const std::vector<int>& path) {
  const uint32_t state = flow->state.load();
  // Offloaded meanwhile: what was collected goes with the offload.
  if ((state & FlowBit::Offloaded) != 0) {
    daemonLog(kiv::LVL_DEBUG, "l7dpi: classified and offloaded  %zu", (size_t)flow->filterHash);
    return Decision{true, DpActionOffload, -1};
  }
  // Nothing known yet.
  if ((state & (FlowBit::Final | FlowBit::Classified | FlowBit::AppDetected)) == 0)
    return kNoRecord;
  daemonLog(kiv::LVL_DEBUG,
            "l7dpi: class_state %d, app_id %d, total apps %d, packet # [%zu], filter hash "
            "[%zu]",
            (int)state, flow->appId, (int)path.size(), (size_t)flow->packetCount.load(),
            (size_t)flow->filterHash);
  if (flow->forceClassified) {
    daemonLog(kiv::LVL_DEBUG, "l7dpi: force classified %zu", (size_t)flow->filterHash);
    flow->state.store(FlowBit::Offloaded);
    return kNoRecord;
  }
  // A monitored application ends inspection, whatever the protocol rules decide.
  if (isMonitoredApp(flow->appId)) {
    daemonLog(kiv::LVL_DEBUG, "l7dpi: Monitoring app %d", flow->appId);
    flow->state.store(FlowBit::Offloaded);
  }
  return flow->protocol.load() == L7ProtoDns ? decideDns(flow) : decideByAttributes(flow, path);
}

}  // namespace

int FlowTable::processClassification(FlowEntry* flow, const std::vector<int>& path,
                                     HandOff* handOff) {
  flow->packetCount.fetch_add(1);
  const Decision decision = decide(flow, path);
  if (decision.program) programFlow(flow, path, decision.action, handOff);
  return decision.result;
}

void FlowTable::programFlow(FlowEntry* flow, const std::vector<int>& path, uint32_t action,
                            HandOff* handOff) {
  // The first three path entries are never programmed.
  flow->appPath.clear();
  for (size_t i = 3; i < path.size(); ++i) flow->appPath.push_back(path[i]);
  if (!flow->appPath.empty()) {
    flow->classifiedApp = static_cast<int32_t>(flow->appPath.back());
    daemonLog(kiv::LVL_DEBUG, "l7dpi: flow [%zu] %s : classified app  %d", (size_t)flow->connId,
              action == DpActionOffload ? "offloading" : "programming", flow->classifiedApp);
  } else {
    flow->classifiedApp = -1;
    flow->appPath.push_back(-1);
    const uint64_t count = flowsClassifiedWithoutL7.fetch_add(1) + 1;
    daemonLog(kiv::LVL_DEBUG, "l7dpi:  set action : no apps without L7 %d %zu", (int)count,
              (size_t)flow->connId);
  }
  if (daemonLogLevel.load(std::memory_order_relaxed) >= kiv::LVL_DEBUG) {
    dumpAttributes(flow->appPath, flow->strAttrs, flow->intAttrs);
  }
  if (flow->dpuQueue >= 0 && flow->dpuQueue <= 2 && dataPathUpdate) {
    // A refused push loses the record; the flow is marked all the same.
    queueDataPath(flow->dpuQueue, handOff, [&](DataPathRecord& record) {
      record.action = action;
      record.filterHash = flow->filterHash;
      record.connId = flow->connId;
      DataPathAttributes& attrs = record.attributes();
      attrs.appPath = std::move(flow->appPath);
      attrs.strAttrs = std::move(flow->strAttrs);
      attrs.intAttrs = std::move(flow->intAttrs);
    });
  }
  flow->appPath.clear();
  flow->strAttrs.clear();
  flow->intAttrs.clear();
  flow->state.fetch_or(action == DpActionOffload ? FlowBit::Offloaded : FlowBit::Programmed);
}

template <typename Fill>
bool FlowTable::queueDataPath(int dpuQueue, HandOff* handOff, Fill&& fill) {
  if (handOff != nullptr) return handOff->addDataPath(dpuQueue, fill);
  DataPathRecord record;
  fill(record);
  return dataPathUpdate->queues[dpuQueue].push(std::move(record));
}

void FlowTable::pushDpiRecords(int q, std::vector<DpiQueueRecord>& records, HandOff& handOff) {
  bool workerDead = false;
  if (pushToWorker(q, workerDead,
                   [&](Queue<DpiQueueRecord>& queue) { return queue.pushAll(records); }))
    return;
  for (const DpiQueueRecord& r : records)
    notQueuedToWorker(r, workerDead, "l7dpi : unable to update dpi queue", &handOff);
  records.clear();
}

void FlowTable::pushDataPathRecords(int q, std::vector<DataPathRecord>& records) {
  if (dataPathUpdate && dataPathUpdate->queues[q].pushAll(records)) return;
  daemonLog(kiv::LVL_DEBUG, "l7dpi : packet drop unable to push packet");
  for (const DataPathRecord& r : records) {
    if (r.action == DpActionPacket && r.packet != 0) freePacket(r.packet, kPktFreeQueueFailed);
  }
  records.clear();
}

void FlowTable::releaseAfterDataPath(FlowEntry* flow, HandOff* handOff) {
  if (handOff == nullptr || !handOff->addHold(flow)) releaseFlowHold(flow);
}

void FlowTable::dumpAttributes(std::vector<int64_t> path,
                               const std::map<int, std::string>& strAttrs,
                               const std::map<int, int>& intAttrs) {
  for (int64_t id : path) {
    daemonLog(kiv::LVL_DEBUG, "L7APPID:  setting DPI app : %d", (int)(int32_t)id);
  }
  for (const auto& entry : strAttrs) {
    daemonLog(kiv::LVL_DEBUG, "L7APPID:  setting  strattr %d : %s ", entry.first,
              entry.second.c_str());
  }
  for (const auto& entry : intAttrs) {
    daemonLog(kiv::LVL_DEBUG, "L7APPID:  setting intattr %d : %d ", entry.first, entry.second);
  }
}

void FlowTable::dpiWorkerFailed(int queue) {
  if (queue < 0 || queue >= kMaxDpiQueues) return;
  const uint64_t bit = 1ULL << queue;
  const uint64_t before = dpiFailedMask.fetch_or(bit);
  if ((before & bit) == 0) {
    int n = numDpiQueues.load();
    while (n > 0 && !numDpiQueues.compare_exchange_weak(n, n - 1)) {
    }
  }
  // Before start nothing can have been queued; start leaves the failed queue out.
  if (!started.load() || queue >= static_cast<int>(dpiQueues.size())) return;
  // Wait for pushes that saw the worker alive; after them nothing else lands in the queue.
  while (dpiPushing[queue].n.load() != 0) std::this_thread::yield();
  DpiQueueRecord record;
  while (dpiQueues[queue]->tryPop(record)) {
    if (record.flow == nullptr) continue;  // stop, heartbeat and wake-up records
    notQueuedToWorker(record, true, nullptr, nullptr);
  }
}

void FlowTable::start(std::shared_ptr<DpiQueues> engine) {
  dpiEngine = std::move(engine);
  startWithQueues(dpiEngine ? dpiEngine->dpiQueues() : std::vector<Queue<DpiQueueRecord>*>());
}

void FlowTable::startWithQueues(const std::vector<Queue<DpiQueueRecord>*>& queues,
                                bool expiryThread) {
  dpiQueues = queues;
  if (dpiQueues.size() > static_cast<size_t>(kMaxDpiQueues)) dpiQueues.resize(kMaxDpiQueues);
  int usable = static_cast<int>(dpiQueues.size());
  if (configuredDpiQueues < usable) usable = configuredDpiQueues < 0 ? 0 : configuredDpiQueues;
  usableDpiQueues = usable;
  const int live = __builtin_popcountll(aliveDpiMask());
  if (numDpiQueues.load() > live) numDpiQueues.store(live);
  bool stoppedFirst;
  {
    std::lock_guard<std::mutex> lock(cleanupMutex);
    stoppedFirst = stopped;
    if (!stoppedFirst) {
      running = true;
      if (expiryThread) threads.emplace_back(&FlowTable::cleanupThread, this, 0);
      // Publishes the queues and the thread to the consumers, to failing workers and to stop.
      started.store(true);
    }
  }
  // A stop that came first had no DPI queues to stop: their workers get their records here,
  // and the table stays stopped.
  if (stoppedFirst) pushDpiStopRecords();
}

void FlowTable::cleanupThread(int firstSlot) {
  daemonLog(kiv::LVL_INFO, "Flow Table cleanup thread started ");
  std::unique_lock<std::mutex> lock(cleanupMutex);
  for (;;) {
    // The predicate makes a stop end the wait early. The mutex is released during a pass, so stop
    // can clear `running` without waiting for the sweep.
    cleanupCond.wait_for(lock, std::chrono::seconds(1), [this] { return !running; });
    if (!running) break;
    lock.unlock();
    Flow_cleanup(firstSlot, false);
    lock.lock();
  }
  lock.unlock();
  daemonLog(kiv::LVL_INFO, "Flow Table cleanup thread exiting ");
}

void FlowTable::Flow_cleanup(int firstSlot, bool removeAll) {
  Flow_cleanupAt(firstSlot, removeAll, time(nullptr));
}

void FlowTable::Flow_cleanupAt(int firstSlot, bool removeAll, time_t now) {
  aliveBit.store(true);
  auto countPass = [this](int seen, int removed, bool withMessage) {
    const int passes = cleanupPassCount.fetch_add(1) + 1;
    if (passes >= 64) {
      if (withMessage && (seen != 0 || removed != 0)) {
        daemonLog(kiv::LVL_DEBUG, "Flow_cleanup : Flows %d  removed %d\n", seen, removed);
      }
      cleanupPassCount.store(0);
    }
  };

  if (removeAll) {
    for (uint32_t i = 0; i < kNumSlots; ++i) {
      FlowSlot& slot = slots[i];
      std::lock_guard<std::mutex> lock(slot.mutex);
      for (auto it = slot.flows.begin(); it != slot.flows.end();) {
        it = it->second.idle() ? slot.flows.erase(it) : std::next(it);
      }
    }
    flowsLastPass.store(0);
    flowsRemovedLastPass.store(0);
    countPass(0, 0, false);
    return;
  }

  if (firstSlot < 0 || static_cast<uint32_t>(firstSlot) >= kNumSlots) {
    flowsLastPass.store(0);
    flowsRemovedLastPass.store(0);
    countPass(0, 0, false);
    return;
  }

  int seen = 0;
  int removed = 0;
  for (uint32_t s = static_cast<uint32_t>(firstSlot); s < kNumSlots; ++s) {
    FlowSlot& slot = slots[s];
    std::lock_guard<std::mutex> lock(slot.mutex);
    for (auto it = slot.flows.begin(); it != slot.flows.end();) {
      FlowEntry& flow = it->second;
      ++seen;
      const time_t age = now - flow.lastSeen.load();
      const uint32_t state = flow.state.load();
      bool remove = false;
      if (state == 0) {
        remove = age > kIdleTimeout && flow.idle();
      } else if ((state & FlowBit::Offloaded) != 0) {
        remove = age > kOffloadedTimeout && flow.idle();
      } else if ((state & FlowBit::AppDetected) != 0) {
        if (age > kIdleTimeout && flow.idle()) {
          flow.state.fetch_or(FlowBit::Offloaded);
          const uint32_t protocol = flow.protocol.load();
          if (protocol == L7ProtoHttp) flowsHttpTimeOut.fetch_add(1);
          if (protocol == L7ProtoFtp) flowsFtpTimeOut.fetch_add(1);
        }
      } else if ((state & FlowBit::Classified) != 0) {
        if (age > kIdleTimeout && flow.idle()) flow.state.fetch_or(FlowBit::Offloaded);
      } else {
        // Final or Programmed alone: no later state would ever make it removable.
        remove = age > kIdleTimeout && flow.idle();
      }
      if (remove) {
        it = slot.flows.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
  }
  flowsLastPass.store(seen);
  flowsRemovedLastPass.store(removed);
  countPass(seen, removed, true);
}

void FlowTable::stop() {
  bool wasStarted;
  {
    std::lock_guard<std::mutex> lock(cleanupMutex);
    running = false;
    stopped = true;
    wasStarted = started.load();
  }
  cleanupCond.notify_one();
  if (wasStarted) {
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  Flow_cleanup(0, true);
  if (dataPathUpdate) {
    DataPathRecord stopRecord;
    stopRecord.stop = true;
    for (int q = 0; q < 3; ++q) dataPathUpdate->queues[q].push(stopRecord);
  }
  if (wasStarted) pushDpiStopRecords();
  daemonLog(kiv::LVL_INFO, "Flow Table stopped");
}

void FlowTable::pushDpiStopRecords() {
  DpiQueueRecord stopRecord;
  stopRecord.stop = true;
  for (Queue<DpiQueueRecord>* queue : dpiQueues) queue->push(stopRecord);
}

void FlowTable::getStats(std::map<std::string, uint64_t>& stats) {
  stats["flows_classified"] = 0;
  stats["flows_unclassified"] = 0;
  stats["flows_classified_without_l7"] = flowsClassifiedWithoutL7.load();
  stats["flows_http_time_out"] = flowsHttpTimeOut.load();
  stats["flows_ftp_time_out"] = flowsFtpTimeOut.load();
  // Bytes for the flows seen in the last pass, at the size of a map value; heap memory behind
  // strings, vectors and maps is not included.
  stats["flows_table_size"] = static_cast<uint64_t>(flowsLastPass.load()) *
                              sizeof(FlowMap::value_type);
  stats["flows_expired_last"] = static_cast<uint64_t>(flowsRemovedLastPass.load());
}

void FlowTable::getThreadStatus(std::map<std::string, std::string>& status) {
  // Read and cleared in one step: a pass ending in between is never wiped.
  status["flow_table_cleanup_thread_status"] =
      aliveBit.exchange(false) ? "RUNNING" : "BUSY/ABORTED";
}

// The heartbeat records travel through the same queues as the traffic, so a consumer answers only
// after working through what was queued before them.
void FlowTable::requestHeartbeat() {
  aliveBit.store(false);
  if (dataPathUpdate) {
    DataPathRecord heartbeat;
    heartbeat.heartbeat = true;
    for (int q = 0; q < 3; ++q) dataPathUpdate->queues[q].push(heartbeat);
  }
  DpiQueueRecord heartbeat;
  heartbeat.heartbeat = true;
  if (started.load()) {
    for (Queue<DpiQueueRecord>* queue : dpiQueues) queue->push(heartbeat);
  }
}

void FlowTable::enableDebug() { debugEnabled.store(true); }
void FlowTable::disableDebug() { debugEnabled.store(false); }

// Locks the slots one after another, so the sum is not a snapshot while packets arrive.
size_t FlowTable::flowCount() {
  size_t n = 0;
  for (uint32_t i = 0; i < kNumSlots; ++i) {
    std::lock_guard<std::mutex> lock(slots[i].mutex);
    n += slots[i].flows.size();
  }
  return n;
}

// Takes no hold: the pointer stays valid only as long as nothing erases the entry after the mutex
// is released.
FlowEntry* FlowTable::lookupFlow(const FlowKey& key) {
  FlowSlot& slot = slots[flowKeyHash(key.connId, key.filterHash) % kNumSlots];
  std::lock_guard<std::mutex> lock(slot.mutex);
  return findFlow(slot, key);
}

}  // namespace quendel
