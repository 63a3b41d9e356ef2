#include "datapath/data_path_update.h"

#include "control/lumo_stats.h"
#include "datapath/filter_connector.h"
#include "datapath/fw_wrappers.h"
#include "logging/logger.h"

namespace quendel {

DataPathUpdate::DataPathUpdate(std::shared_ptr<LUMOStats>& stats) {
  if (stats) stats->registerModule(this);
}

void DataPathUpdate::run() {
  std::shared_ptr<FilterConnectorAL> fc = filterConnector;
  if (fc) fc->DpUpdateThreadConnect(dpUpdateCallback, this);
}

int dpUpdateCallback(void* context, int queue) {
  try {
    static_cast<DataPathUpdate*>(context)->GetDPIFlowData(queue);
  } catch (...) {
  }
  return 0;
}

void DataPathUpdate::GetDPIFlowData(int queue) {
  if (static_cast<unsigned>(queue) > 2u) {
    daemonLog(kiv::LVL_ERROR, "GetDPIFlowData : invalid queue %d", queue);
    return;
  }
  const std::shared_ptr<FilterConnectorAL>& fc = filterConnector;
  DataPathQueue& q = queues[queue];
  // Whatever is queued is taken under one lock and handled outside it; at a stop record the
  // records behind it go back to the front of the queue. One batch per library thread, left
  // empty by every call: a drain of an empty queue allocates nothing, and no record of this
  // queue is left over for a call that drains another.
  static thread_local std::vector<DataPathRecord> batch;
  Queue<DataPathRecord>::makeRoom(batch);
  // Packets sent back and records drained are added to the shared counts once per call, on
  // every way out: the drains would otherwise fight over their lines for each record.
  struct CountOnExit {
    std::atomic<uint64_t>& total;
    uint64_t n = 0;
    ~CountOnExit() {
      if (n != 0) total.fetch_add(n, std::memory_order_relaxed);
    }
  } sent{dpPacketsOut}, drained{recordsDrained[queue]};
  while (q.tryPopAll(batch)) {
    for (size_t next = 0; next < batch.size(); ++next) {
      DataPathRecord& record = batch[next];
      ++drained.n;
      if (record.stop) {
        if (q.pushFront(batch, next + 1)) return;
        // Without memory to queue them again, the records behind the stop are handled now.
        continue;
      }
      try {
        if (record.heartbeat) {
          aliveBits[queue].store(true);
        } else if (record.action == DpActionPacket) {
          if (record.packet != 0 && fc) {
            if (fc->SendPkt(record.filterHash, record.action, record.type, record.packet, true) ==
                0) {
              ++sent.n;
            } else {
              dpPacketsOutErr.fetch_add(1, std::memory_order_relaxed);
            }
          }
        } else {
          programRecord(record);
        }
      } catch (...) {
        // The record that threw is dropped, as a failed single pop would have lost it; the
        // others are still handled.
      }
    }
    batch.clear();
  }
}

void DataPathUpdate::programRecord(const DataPathRecord& record) {
  FilterInfo info;
  if (!buildFilterInfo(record.filterHash, info)) {
    daemonLog(kiv::LVL_ERROR, "failed to find filter with hash (%lu)",
              (unsigned long)record.filterHash);
    dpFlowsNotProgrammed.fetch_add(1);
    return;
  }
  uint64_t attr = 0;
  if (createConnAttr(record.connId, &info, &attr) != 0) {
    dpFlowsNotProgrammed.fetch_add(1);
    return;
  }
  for (int64_t id : record.appPath()) {
    if (addAttrInt(attr, 0, id) != 0) {
      dpFlowsNotProgrammed.fetch_add(1);
      releaseConnAttr(attr);
      return;
    }
  }
  for (const auto& entry : record.strAttrs()) {
    if (addAttrStr(attr, static_cast<uint32_t>(entry.first), entry.second.c_str(),
                   static_cast<uint32_t>(entry.second.size())) != 0) {
      daemonLog(kiv::LVL_ERROR, "failed to add STR attribute keyid : %d, value : %s", entry.first,
                entry.second.c_str());
    }
  }
  for (const auto& entry : record.intAttrs()) {
    if (addAttrInt(attr, static_cast<uint32_t>(entry.first), static_cast<int64_t>(entry.second)) !=
        0) {
      daemonLog(kiv::LVL_ERROR, "failed to add INT attribute keyid : %d, value : %d", entry.first,
                entry.second);
    }
  }
  if (setConnAttr(&info, attr) != 0) {
    dpFlowsNotProgrammed.fetch_add(1);
    releaseConnAttr(attr);
    return;
  }
  releaseConnAttr(attr);
  dpFlowsProgrammed.fetch_add(1);
}

void DataPathUpdate::stop() { daemonLog(kiv::LVL_INFO, "DataPathUpdate stopped"); }

void DataPathUpdate::getStats(std::map<std::string, uint64_t>& stats) {
  stats["dp_flows_programmed"] = dpFlowsProgrammed.load();
  stats["dp_flows_not_programmed"] = dpFlowsNotProgrammed.load();
  stats["dp_packets_out"] = dpPacketsOut.load();
  stats["dp_packets_out_err"] = dpPacketsOutErr.load();
  for (int i = 0; i < kNumQueues; ++i) {
    stats["dp_update_queue[" + std::to_string(i) + "]"] = recordsDrained[i].load();
  }
}

void DataPathUpdate::getThreadStatus(std::map<std::string, std::string>& status) {
  for (int i = 0; i < kNumQueues; ++i) {
    // Read and cleared in one step: an answer arriving in between is never wiped.
    status["dp_update_thread_status_" + std::to_string(i)] =
        aliveBits[i].exchange(false) ? "RUNNING" : "BUSY/ABORTED";
  }
}

// The flow table's heartbeat request feeds these queues.
void DataPathUpdate::requestHeartbeat() {}
void DataPathUpdate::enableDebug() { debugEnabled.store(true); }
void DataPathUpdate::disableDebug() { debugEnabled.store(false); }

}  // namespace quendel
