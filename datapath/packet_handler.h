// quendel::PacketHandler: where diverted packets enter the daemon. The packet-filter library
// calls onPacketCallback on its own threads; the callback queues a PacketRecord on packet queue
// connId mod 3, so one consumer sees all packets of a connection in order. Three consumers hand
// packets to the flow table, or answer a domain revalidation request and send the packet back.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/padded_counter.h"
#include "common/queue.h"
#include "common/stats_interface.h"
#include "flow/records.h"
#include "platform/taplet/taplet.h"

namespace quendel {

class FlowTable;
class HandOff;
class LUMOStats;

class PacketHandler : public LUMOStatsInterface {
 public:
  static constexpr int kNumQueues = 3;

  // Registers with `stats` (when given) as its last step.
  PacketHandler(const std::string& filterName, std::shared_ptr<FlowTable> flowTable,
                std::shared_ptr<LUMOStats>& stats);
  // Joins or detaches whatever threads are left, so no joinable thread is destroyed.
  ~PacketHandler() override;
  PacketHandler(const PacketHandler&) = delete;
  PacketHandler& operator=(const PacketHandler&) = delete;

  // Thread body: starts the consumers, registers the IDS callbacks, pauses, starts the filter
  // thread and returns.
  void run();
  // Clears running, stops the library's service and queues one stop record per queue. Joins
  // nothing.
  void stop();

  void onPacket(const PacketDesc* desc);
  void filterThread();
  // Hands its packets to the flow table through a hand-off of its own, flushed per batch.
  void consumerThread(int queue);
  void dispatchPacket(const PacketRecord& record, HandOff* handOff = nullptr);
  void revalidateDomains(const PacketRecord& record);

  void getStats(std::map<std::string, uint64_t>& stats) override;
  void getThreadStatus(std::map<std::string, std::string>& status) override;
  void requestHeartbeat() override;
  void enableDebug() override;
  void disableDebug() override;

  // Start-up pause before the filter thread starts (tests shorten it).
  std::chrono::milliseconds filterStartDelay{5000};
  // Pause between failed InitTapletUser calls (tests shorten it).
  std::chrono::milliseconds filterRetryDelay{300000};

  // Packets in flight are worked out by a library thread on its first packet and then once per
  // kInlineEvery of its packets, not for every packet: working it out reads every thread's
  // count of packets in and the library's count of packets out, lines that other threads keep
  // writing, and that round of cache misses cost more than the rest of the callback together
  // when it came every 16 packets.
  static constexpr uint64_t kInlineEvery = 256;

  // Counted by every library thread for every packet, each in a cell of its own.
  ShardedCounter packetsIn;
  PaddedCounter packetsMaxInline;
  PaddedCounter packetsCurInline;
  std::shared_ptr<FlowTable> flowTable;
  std::vector<std::thread> threads;
  // One cache line or more per queue, so that the library's threads do not contend across
  // queues.
  struct alignas(64) PacketQueue : Queue<PacketRecord> {};
  std::array<PacketQueue, kNumQueues> queues;
  std::string filterName;
  std::atomic<bool> running{false};
  std::atomic<bool> debugEnabled{false};
  std::array<std::atomic<bool>, kNumQueues> aliveBits{};
};

// Handed to InitTapletUser; context is the handler. Return 0 and never let an exception out.
int onPacketCallback(void* context, PacketDesc* desc);
int libraryLog(int level, const char* text);

}  // namespace quendel
