// quendel::DataPathUpdate: the last station of the packet path. Owns the three data-path
// queues that the flow table fills; the packet-filter library drains them by calling
// dpUpdateCallback on its own threads. A packet record goes back with SendPkt; an attribute
// record becomes one connection attribute set of the packet's filter in the kernel firewall.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "common/padded_counter.h"
#include "common/queue.h"
#include "common/stats_interface.h"
#include "flow/records.h"

namespace quendel {

class LUMOStats;

class DataPathUpdate : public LUMOStatsInterface {
 public:
  static constexpr int kNumQueues = 3;

  // Registers with `stats` (when given) as its last step.
  explicit DataPathUpdate(std::shared_ptr<LUMOStats>& stats);
  ~DataPathUpdate() override = default;
  DataPathUpdate(const DataPathUpdate&) = delete;
  DataPathUpdate& operator=(const DataPathUpdate&) = delete;

  // Thread body: connects the drain callback to the packet-filter library.
  void run();
  // Drains one queue until it is empty or a stop record is met; never waits.
  void GetDPIFlowData(int queue);
  // Logs only; the library may go on draining.
  void stop();

  void getStats(std::map<std::string, uint64_t>& stats) override;
  void getThreadStatus(std::map<std::string, std::string>& status) override;
  void requestHeartbeat() override;
  void enableDebug() override;
  void disableDebug() override;

  // One cache line or more per queue, so that pushes into different queues do not contend.
  // `pending` counts records pushed and not yet drained (raised before the push, lowered after
  // the removal, so it is never below the queue's length): a drain of an empty queue returns
  // without taking the queue's lock, which the library's threads would otherwise take in a
  // tight poll against the pushing workers.
  struct alignas(64) DataPathQueue : Queue<DataPathRecord> {
    bool push(const DataPathRecord& record) {
      try {
        return push(DataPathRecord(record));
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    bool push(DataPathRecord&& record) {
      pending.fetch_add(1);
      const bool pushed = Queue<DataPathRecord>::push(std::move(record));
      if (!pushed) pending.fetch_sub(1);
      return pushed;
    }
    bool pushAll(std::vector<DataPathRecord>& values) {
      const auto n = static_cast<int64_t>(values.size());
      pending.fetch_add(n);
      const bool pushed = Queue<DataPathRecord>::pushAll(values);
      if (!pushed) pending.fetch_sub(n);
      return pushed;
    }
    bool tryPop(DataPathRecord& record) {
      if (pending.load() <= 0) return false;
      const bool popped = Queue<DataPathRecord>::tryPop(record);
      if (popped) pending.fetch_sub(1);
      return popped;
    }
    bool tryPopAll(std::vector<DataPathRecord>& out) {
      if (pending.load() <= 0) return false;
      const size_t before = out.size();
      const bool popped = Queue<DataPathRecord>::tryPopAll(out);
      if (popped) pending.fetch_sub(static_cast<int64_t>(out.size() - before));
      return popped;
    }
    bool pushFront(std::vector<DataPathRecord>& values, size_t from = 0) {
      const auto n = static_cast<int64_t>(values.size() > from ? values.size() - from : 0);
      pending.fetch_add(n);
      const bool pushed = Queue<DataPathRecord>::pushFront(values, from);
      if (!pushed) pending.fetch_sub(n);
      return pushed;
    }
    std::atomic<int64_t> pending{0};
  };
  std::array<DataPathQueue, kNumQueues> queues;
  std::atomic<uint64_t> dpFlowsProgrammed{0};
  std::atomic<uint64_t> dpFlowsNotProgrammed{0};
  // Bumped by every drain for every packet: on lines of their own.
  PaddedCounter dpPacketsOut;
  std::atomic<uint64_t> dpPacketsOutErr{0};
  std::array<PaddedCounter, kNumQueues> recordsDrained{};
  std::atomic<bool> debugEnabled{false};
  std::array<std::atomic<bool>, kNumQueues> aliveBits{};

 private:
  void programRecord(const DataPathRecord& record);
};

// Handed to the packet-filter library; context is the writer. Never lets an exception out.
int dpUpdateCallback(void* context, int queue);

}  // namespace quendel
