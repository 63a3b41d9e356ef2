// Many connections from several producer threads through the whole packet path (callback,
// consumers, flow table, stand-in DPI workers, data-path drain): every packet ends exactly once,
// a connection's packets come back in the order they were delivered, and the table empties once
// the flows have aged.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <map>
#include <thread>
#include <vector>

#include "datapath/data_path_update.h"
#include "datapath/flow_table.h"
#include "datapath/packet_handler.h"
#include "fake_connector.h"
#include "support/wait.h"

using quendel::DataPathUpdate;
using quendel::FlowBit;
using quendel::FlowTable;
using quendel::PacketHandler;

namespace {

constexpr int kProducers = 4;
constexpr int kConnsPerProducer = 40;
constexpr int kPacketsPerConn = 30;
constexpr int kOffloadAfter = 5;  // the stand-in worker offloads a flow after this many packets

uint64_t handleOf(uint64_t conn, uint64_t seq) { return conn << 20 | seq; }

TEST(PacketPathStress, OrderKeptEveryPacketEndsOnceTableEmpties) {
  kivtest::FakeConnectorScope scope;
  std::shared_ptr<quendel::LUMOStats> noStats;
  auto dp = std::make_shared<DataPathUpdate>(noStats);
  std::vector<std::unique_ptr<Queue<DpiQueueRecord>>> dpiQueues;
  std::vector<Queue<DpiQueueRecord>*> raw;
  for (int i = 0; i < 6; ++i) {
    dpiQueues.emplace_back(new Queue<DpiQueueRecord>());
    raw.push_back(dpiQueues.back().get());
  }
  auto table = std::make_shared<FlowTable>(6, dp, noStats);
  table->startWithQueues(raw, false);
  PacketHandler handler("velorn-sfw", table, noStats);
  handler.running.store(true);
  for (int i = 0; i < 3; ++i)
    handler.threads.emplace_back(&PacketHandler::consumerThread, &handler, i);

  // Stand-in DPI workers: pass the packet on, and offload a flow after a few packets so that
  // later packets take the bypass while earlier ones may still be queued.
  std::vector<std::thread> workers;
  for (int q = 0; q < 6; ++q) {
    workers.emplace_back([&, q] {
      for (;;) {
        DpiQueueRecord r = dpiQueues[q]->pop();
        if (r.stop) return;
        if (!r.flow) continue;
        if ((r.packet & 0xfffff) >= kOffloadAfter)
          r.flow->state.fetch_or(FlowBit::AppDetected | FlowBit::Offloaded);
        table->pushDataPathUpdate(r.type, r.packet, r.filterHash, r.flow->dpuQueue);
        releaseFlowHold(r.flow);
      }
    });
  }
  std::atomic<bool> draining{true};
  std::vector<std::thread> drains;
  for (int q = 0; q < 3; ++q) {
    drains.emplace_back([&, q] {
      while (draining.load()) {
        quendel::dpUpdateCallback(dp.get(), q);
        std::this_thread::yield();
      }
    });
  }

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int seq = 0; seq < kPacketsPerConn; ++seq) {
        for (int c = 0; c < kConnsPerProducer; ++c) {
          const uint64_t conn = 1 + p * kConnsPerProducer + c;
          PacketDesc d{};
          d.filterHash = 77;
          d.type = seq % 2 ? 2 : 1;
          d.kind = 5;
          d.packet = handleOf(conn, seq);
          d.connId = conn;
          d.dpuSelector = static_cast<uint32_t>(conn * 7);
          quendel::onPacketCallback(&handler, &d);
        }
      }
    });
  }
  for (auto& t : producers) t.join();

  const size_t total = kProducers * kConnsPerProducer * kPacketsPerConn;
  kivtest::eventually([&] { return scope.fake->endCount() >= total; });
  ASSERT_EQ(scope.fake->endCount(), total);
  EXPECT_TRUE(scope.fake->doubleEnds().empty());

  std::map<uint64_t, int64_t> lastSeq;
  for (const auto& end : scope.fake->ends()) {
    ASSERT_TRUE(end.sent);
    const uint64_t conn = end.packet >> 20;
    const int64_t seq = static_cast<int64_t>(end.packet & 0xfffff);
    auto it = lastSeq.find(conn);
    if (it != lastSeq.end()) {
      EXPECT_EQ(seq, it->second + 1) << "connection " << conn;
    }
    lastSeq[conn] = seq;
  }
  EXPECT_EQ(lastSeq.size(), static_cast<size_t>(kProducers * kConnsPerProducer));

  handler.stop();
  for (auto& t : handler.threads) t.join();
  handler.threads.clear();

  EXPECT_EQ(table->flowCount(), static_cast<size_t>(kProducers * kConnsPerProducer));
  const time_t now = time(nullptr);
  table->Flow_cleanupAt(0, false, now + 5);
  EXPECT_EQ(table->flowCount(), static_cast<size_t>(kProducers * kConnsPerProducer));
  table->Flow_cleanupAt(0, false, now + 31);
  EXPECT_EQ(table->flowCount(), 0u);

  table->stop();
  for (auto& t : workers) t.join();
  draining.store(false);
  for (auto& t : drains) t.join();
}

}  // namespace
