#include "datapath/packet_handler.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>

#include "control/lumo_stats.h"
#include "datapath/domain_revalidation.h"
#include "datapath/filter_connector.h"
#include "datapath/flow_table.h"
#include "datapath/fw_wrappers.h"
#include "datapath/hand_off.h"
#include "logging/logger.h"

namespace quendel {

namespace {
// How far ahead in a batch the flow-table slot of a packet is fetched into the cache.
constexpr size_t kPrefetchAhead = 4;
}  // namespace

PacketHandler::PacketHandler(const std::string& filterName, std::shared_ptr<FlowTable> flowTable,
                             std::shared_ptr<LUMOStats>& stats)
    : flowTable(std::move(flowTable)), filterName(filterName) {
  if (stats) stats->registerModule(this);
}

// If stop() ran first, `running` is already false and its stop records are queued, so no second
// set is pushed.
PacketHandler::~PacketHandler() {
  // Consumers still serving get their stop records and are joined, so none outlives the
  // handler. The filter thread may sit in the library's blocking call for ever: detached.
  if (running.exchange(false)) {
    PacketRecord stopRecord;
    stopRecord.stop = 1;
    for (auto& q : queues) q.push(stopRecord);
  }
  // run() adds the consumers first, so indexes 0 to 2 are consumers and index 3 is the filter
  // thread.
  for (size_t i = 0; i < threads.size(); ++i) {
    if (!threads[i].joinable()) continue;
    if (i < static_cast<size_t>(kNumQueues)) {
      threads[i].join();
    } else {
      threads[i].detach();
    }
  }
}

// The caller is the library, which cannot be expected to handle a C++ exception, so one is
// swallowed here and the result is 0 either way.
int onPacketCallback(void* context, PacketDesc* desc) {
  try {
    static_cast<PacketHandler*>(context)->onPacket(desc);
  } catch (...) {
  }
  return 0;
}

int libraryLog(int level, const char* text) {
  try {
    if (text == nullptr) return 0;
    switch (level) {
      case 1:
        // The text goes through "%s" so that a percent sign in it is not read as a format
        // directive.
        daemonLog(kiv::LVL_INFO, "%s", text);
        break;
      case 2:
        daemonLog(kiv::LVL_ERROR, "%s", text);
        break;
      case 3:
        daemonLog(kiv::LVL_DEBUG, "%s", text);
        break;
      default:
        break;
    }
  } catch (...) {
  }
  return 0;
}

void PacketHandler::onPacket(const PacketDesc* desc) {
  const uint64_t mine = packetsIn.add(1);
  std::shared_ptr<FilterConnectorAL>& fc = filterConnector;
  if (mine == 1 || mine % kInlineEvery == 0) {
    const uint64_t inline_ = packetsIn.load() - (fc ? fc->GetPktOutCount() : 0);
    packetsCurInline.store(inline_, std::memory_order_relaxed);
    uint64_t seenMax = packetsMaxInline.load(std::memory_order_relaxed);
    while (inline_ > seenMax &&
           !packetsMaxInline.compare_exchange_weak(seenMax, inline_, std::memory_order_relaxed)) {
    }
  }

  PacketRecord record;
  record.type = desc->type;
  record.filterHash = desc->filterHash;
  record.kind = desc->kind;
  record.connId = desc->connId;
  record.packet = desc->packet;
  record.dpuSelector = desc->dpuSelector;
  record.flags = desc->flags;
  record.revalParam = desc->revalParam;
  if (!queues[desc->connId % kNumQueues].push(record)) {
    if (fc) fc->PktFree(desc->packet, kPktFreeQueueFailed);
  }
}

void PacketHandler::run() {
  // Must come before the consumers start: their loop tests `running` and would end at once if it
  // were still false.
  running.store(true);
  for (auto& bit : aliveBits) bit.store(false);
  for (int i = 0; i < kNumQueues; ++i) threads.emplace_back(&PacketHandler::consumerThread, this, i);
  TapletRegisterDropIDSFlow(dropIdsFlow);
  TapletRegisterBypassIDSFlow(bypassIdsFlow);
  std::this_thread::sleep_for(filterStartDelay);
  threads.emplace_back(&PacketHandler::filterThread, this);
}

// A non-zero result is retried after filterRetryDelay. Zero ends the loop, and SIGHUP is then
// raised; what follows depends on the process's handling of that signal.
void PacketHandler::filterThread() {
  while (InitTapletUser(1, onPacketCallback, libraryLog, this) != 0) {
    std::this_thread::sleep_for(filterRetryDelay);
  }
  raise(SIGHUP);
}

void PacketHandler::dispatchPacket(const PacketRecord& record, HandOff* handOff) {
  flowTable->processPacket(FlowKey{record.connId, record.filterHash}, record.packet, record.type,
                           record.kind, record.dpuSelector, handOff);
}

void PacketHandler::revalidateDomains(const PacketRecord& record) {
  quendel::revalidateDomains(record);
}

void PacketHandler::consumerThread(int queue) {
  // Outside the try: a failure exits at once, without queueing what it holds.
  std::optional<HandOff> handOff;
  try {
    daemonLog(kiv::LVL_INFO, "Packet Consumer thread started");
    Queue<PacketRecord>& q = queues[queue];
    // Records are taken in batches; what is left of a batch at a stop goes back to the queue.
    // Packets of offloaded flows go on to the data path per batch as well.
    std::vector<PacketRecord> batch;
    Queue<PacketRecord>::makeRoom(batch);
    FlowTable* const table = flowTable.get();
    if (table) handOff.emplace(*table);
    bool serving = true;
    while (serving && running.load()) {
      q.popAll(batch);
      for (size_t i = 0; i < batch.size(); ++i) {
        if (table && i + kPrefetchAhead < batch.size()) {
          const PacketRecord& ahead = batch[i + kPrefetchAhead];
          table->prefetchSlot(FlowKey{ahead.connId, ahead.filterHash});
        }
        if (!running.load() || batch[i].stop) {
          q.pushFront(batch, batch[i].stop ? i + 1 : i);
          serving = false;
          break;
        }
        const PacketRecord& record = batch[i];
        if ((record.flags & kPacketFlagRevalidate) != 0) {
          // Sent straight back: what this consumer holds for the data path goes first.
          if (handOff) handOff->flush();
          revalidateDomains(record);
          const std::shared_ptr<FilterConnectorAL>& fc = filterConnector;
          if (fc) fc->SendPkt(record.filterHash, record.kind, record.type, record.packet, true);
        } else if (record.heartbeat) {
          aliveBits[queue].store(true);
        } else {
          dispatchPacket(record, handOff ? &*handOff : nullptr);
        }
      }
      batch.clear();
      if (handOff) handOff->flush();
    }
    if (handOff) handOff->flush();
    daemonLog(kiv::LVL_INFO, "Exiting packet consumer thread ");
  } catch (const std::exception& e) {
    daemonLog(kiv::LVL_ERROR, "packet consumer thread failed %s", e.what());
    // Quick exit: no static destructors run under the library's threads that still call in.
    std::quick_exit(1);
  }
}

// `running` is cleared before the stop records go in; the records reach consumers whose queue is
// empty and which would not otherwise look at the flag again.
void PacketHandler::stop() {
  running.store(false);
  {
    std::shared_ptr<FilterConnectorAL> fc = filterConnector;
    if (fc) fc->StopOvexService();
  }
  PacketRecord stopRecord;
  stopRecord.stop = 1;
  for (auto& q : queues) q.push(stopRecord);
  daemonLog(kiv::LVL_INFO, "PacketHandler stopped");
}

// The values are read one after another while packets keep flowing, so they need not add up
// exactly.
void PacketHandler::getStats(std::map<std::string, uint64_t>& stats) {
  std::shared_ptr<FilterConnectorAL> fc = filterConnector;
  stats["packets_in"] = packetsIn.load();
  stats["packets_freed"] = fc ? fc->GetPktFreeCount() : 0;
  stats["packets_freed_in_error"] = fc ? fc->GetPktFreeCountError() : 0;
  stats["packets_freed_in_copy_mode"] = fc ? fc->GetPktFreeCountCopy() : 0;
  stats["packets_max_inline"] = packetsMaxInline.load();
  stats["packets_cur_inline"] = packetsCurInline.load();
  for (int i = 0; i < kNumQueues; ++i) {
    stats["packets_pkt_consumer_queue[" + std::to_string(i) + "]"] = queues[i].size();
  }
}

void PacketHandler::getThreadStatus(std::map<std::string, std::string>& status) {
  for (int i = 0; i < kNumQueues; ++i) {
    // Read and cleared in one step: an answer arriving in between is never wiped.
    status["pkt_consumer_thread_status_" + std::to_string(i)] =
        aliveBits[i].exchange(false) ? "RUNNING" : "BUSY/ABORTED";
  }
}

// The record queues behind waiting packets, so an answer shows that the consumer has worked
// through them.
void PacketHandler::requestHeartbeat() {
  PacketRecord heartbeat;
  heartbeat.heartbeat = 1;
  for (auto& q : queues) q.push(heartbeat);
}

void PacketHandler::enableDebug() { debugEnabled.store(true); }
void PacketHandler::disableDebug() { debugEnabled.store(false); }

}  // namespace quendel
