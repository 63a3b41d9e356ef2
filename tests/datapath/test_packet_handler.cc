// Packet intake: the callback's queue choice and counters, the consumers' rules, statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "datapath/data_path_update.h"
#include "datapath/flow_table.h"
#include "datapath/packet_handler.h"
#include "fake_connector.h"
#include "support/log_capture.h"

using quendel::DataPathUpdate;
using quendel::FlowTable;
using quendel::PacketHandler;

namespace {

// Drives the packet handler against a fake connector, with nothing behind the flow table to
// inspect packets. A descriptor enters through onPacketCallback and lands in a consumer queue.
// When a test starts the consumers, they carry it through the flow table to one of the fixture's
// six DPI queues, where it waits until the test pops it and releases the flow hold. Tests that
// leave the consumers off can read queues and counters at once, while the others have to poll. The
// last test exercises libraryLog alone.
PacketDesc desc(uint64_t connId, uint64_t packet, uint8_t flags = 0) {
  PacketDesc d{};
  d.filterHash = 77;
  d.type = 1;
  d.kind = 5;
  d.packet = packet;
  d.connId = connId;
  d.dpuSelector = 4;
  d.flags = flags;
  d.revalParam = 9;
  return d;
}

class PacketHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dp = std::make_shared<DataPathUpdate>(noStats);
    std::vector<Queue<DpiQueueRecord>*> raw;
    for (auto& q : dpiQueues) raw.push_back(&q);
    table = std::make_shared<FlowTable>(6, dp, noStats);
    table->startWithQueues(raw, false);
    handler.reset(new PacketHandler("velorn-sfw", table, noStats));
  }
  void TearDown() override {
    handler->stop();
    handler.reset();
    table->stop();
  }
  // Runs the consumers without the library's feed.
  void startConsumers() {
    // Set before the threads exist, so each consumer sees the flag as true from its first
    // instruction.
    handler->running.store(true);
    for (int i = 0; i < 3; ++i)
      handler->threads.emplace_back(&PacketHandler::consumerThread, handler.get(), i);
  }
  // Sizes are read queue by queue while consumers may still push, so the sum is a passing value;
  // callers poll it until the expected total is reached.
  size_t queuedForInspection() {
    size_t n = 0;
    for (auto& q : dpiQueues) n += q.size();
    return n;
  }
  // Polls up to 500 times, 5 ms apart, so a condition that stays false costs at least 2.5 s; a
  // final check follows the last sleep.
  template <typename Pred>
  static bool waitFor(Pred pred) {
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }

  // Declared first and so destroyed last: the handler, table and updater are gone before the fake
  // connector is.
  kivtest::FakeConnectorScope scope;
  std::shared_ptr<quendel::LUMOStats> noStats;
  std::shared_ptr<DataPathUpdate> dp;
  // The table is given raw pointers to these queues, so they are declared before it and outlive
  // it.
  Queue<DpiQueueRecord> dpiQueues[6];
  std::shared_ptr<FlowTable> table;
  std::unique_ptr<PacketHandler> handler;
};

TEST_F(PacketHandlerTest, CallbackQueuesByConnectionAndCounts) {
  // kInlineEvery packets of one library thread: in flight is worked out at its first and its
  // last.
  constexpr uint64_t n = PacketHandler::kInlineEvery;
  size_t perQueue[3] = {};
  for (uint64_t conn = 3; conn < 3 + n; ++conn) {
    PacketDesc d = desc(conn, 100 + conn);
    EXPECT_EQ(quendel::onPacketCallback(handler.get(), &d), 0);
    ++perQueue[conn % 3];
    if (conn == 6) {
      EXPECT_EQ(handler->packetsIn.load(), 4u);
      EXPECT_EQ(handler->packetsCurInline.load(), 1u) << "worked out at the first packet only";
    }
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(handler->queues[i].size(), perQueue[i]) << i;
  EXPECT_EQ(handler->packetsIn.load(), n);
  EXPECT_EQ(handler->packetsCurInline.load(), n);
  EXPECT_EQ(handler->packetsMaxInline.load(), n);

  PacketRecord r;
  ASSERT_TRUE(handler->queues[1].tryPop(r));
  EXPECT_EQ(r.connId, 4u);
  EXPECT_EQ(r.packet, 104u);
  EXPECT_EQ(r.filterHash, 77u);
  EXPECT_EQ(r.dpuSelector, 4u);
  EXPECT_EQ(r.revalParam, 9u);
  EXPECT_EQ(r.stop, 0);
  EXPECT_EQ(r.heartbeat, 0);
}

TEST_F(PacketHandlerTest, EveryLibraryThreadCountsInFlight) {
  // Each library thread works out packets in flight from the total of all of them.
  std::vector<std::thread> library;
  for (int t = 0; t < 3; ++t) {
    library.emplace_back([&, t] {
      for (uint64_t i = 0; i < PacketHandler::kInlineEvery; ++i) {
        PacketDesc d = desc(3 * i + t, 1 + 100 * t + i);
        quendel::onPacketCallback(handler.get(), &d);
      }
    });
  }
  for (auto& t : library) t.join();
  constexpr uint64_t n = PacketHandler::kInlineEvery;
  EXPECT_EQ(handler->packetsIn.load(), 3 * n);
  EXPECT_GE(handler->packetsMaxInline.load(), n);
  EXPECT_LE(handler->packetsMaxInline.load(), 3 * n);
  for (auto& q : handler->queues) EXPECT_EQ(q.size(), n);
}

TEST_F(PacketHandlerTest, InlineCountWrapsAsUnsignedDifference) {
  // One packet in minus ten out gives 2^64 - 9; the maximum takes that value too, because the
  // comparison is unsigned.
  scope.fake->outBias.store(10);
  PacketDesc d = desc(1, 1);
  quendel::onPacketCallback(handler.get(), &d);
  EXPECT_EQ(handler->packetsCurInline.load(), uint64_t(1) - 10);
  EXPECT_EQ(handler->packetsMaxInline.load(), uint64_t(1) - 10);
}

TEST_F(PacketHandlerTest, ConsumersDispatchKeepOrderAndAnswerHeartbeats) {
  startConsumers();
  for (uint64_t p = 1; p <= 30; ++p) {
    // The connection is p % 5, so the checks below can recover it from the packet number alone.
    PacketDesc d = desc(p % 5, p);
    quendel::onPacketCallback(handler.get(), &d);
  }
  ASSERT_TRUE(waitFor([&] { return queuedForInspection() == 30; }));
  // Per connection the DPI queue holds the packets in arrival order.
  for (auto& q : dpiQueues) {
    std::map<uint64_t, uint64_t> last;
    DpiQueueRecord r;
    while (q.tryPop(r)) {
      // A missing map entry reads as 0 and packets start at 1, so the first packet of a connection
      // passes.
      EXPECT_GT(r.packet, last[r.packet % 5]);
      last[r.packet % 5] = r.packet;
      releaseFlowHold(r.flow);
    }
  }
  handler->requestHeartbeat();
  ASSERT_TRUE(waitFor([&] {
    return handler->aliveBits[0] && handler->aliveBits[1] && handler->aliveBits[2];
  }));
  std::map<std::string, std::string> status;
  handler->getThreadStatus(status);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(status["pkt_consumer_thread_status_" + std::to_string(i)], "RUNNING");
  // No new heartbeat was requested since the first call, which used up the answers, so the same
  // threads now read as not responding.
  handler->getThreadStatus(status);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(status["pkt_consumer_thread_status_" + std::to_string(i)], "BUSY/ABORTED");
}

// An answer that lands while getThreadStatus runs is reported by that call or by the next one,
// never wiped. Each round an answerer sets the flag once, after a delay that follows the
// moment the first call reads the flag (longer when the answer came before the read, shorter
// when after), so the answers keep landing around that read; with a separate read and clear,
// those landing between the two steps are reported by neither call.
TEST_F(PacketHandlerTest, AnAnswerDuringTheThreadTestIsNeverLost) {
  struct Case {
    const char* name;
    quendel::LUMOStatsInterface* module;
    std::atomic<bool>* flag;
    const char* entry;
  } cases[] = {
      {"packet consumer", handler.get(), &handler->aliveBits[0], "pkt_consumer_thread_status_0"},
      {"data-path drain", dp.get(), &dp->aliveBits[0], "dp_update_thread_status_0"},
      {"expiry thread", table.get(), &table->aliveBit, "flow_table_cleanup_thread_status"},
  };
  constexpr int kRounds = 50000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> status;
    c.module->getThreadStatus(status);
    std::atomic<int> round{0};
    std::atomic<int> answered{0};
    std::atomic<int> delay{0};  // spin steps between the round's start and the answer
    std::thread answerer([&] {
      for (int r = 1; r <= kRounds; ++r) {
        while (round.load() != r) std::this_thread::yield();
        for (volatile int i = delay.load(); i > 0; i = i - 1) {
        }
        c.flag->store(true);
        answered.store(r);
      }
    });
    int lost = 0;
    for (int r = 1; r <= kRounds; ++r) {
      round.store(r);
      c.module->getThreadStatus(status);
      const bool first = status[c.entry] == "RUNNING";
      while (answered.load() != r) std::this_thread::yield();
      c.module->getThreadStatus(status);
      const bool second = status[c.entry] == "RUNNING";
      if (!first && !second) ++lost;
      delay.store(first ? delay.load() + 1 : std::max(0, delay.load() - 1));
    }
    answerer.join();
    EXPECT_EQ(lost, 0);
  }
}

TEST_F(PacketHandlerTest, RevalidationPacketGoesStraightBack) {
  kivtest::LogCapture logs;
  startConsumers();
  // Filter 77 is unknown to the adapter: the revalidation fails, the packet still goes back.
  PacketDesc flagged = desc(2, 500, 8);
  flagged.kind = 12;
  flagged.type = 2;
  PacketDesc other = desc(2, 501, 4);  // another flag bit: inspected as usual
  quendel::onPacketCallback(handler.get(), &flagged);
  quendel::onPacketCallback(handler.get(), &other);
  // Both packets are on connection 2 and so share one consumer queue. Once 501 has reached a DPI
  // queue, 500 has been dealt with, and its end can be checked without another wait.
  ASSERT_TRUE(waitFor([&] { return queuedForInspection() == 1; }));
  kivtest::PacketEnd end;
  ASSERT_TRUE(scope.fake->endOf(500, &end));
  EXPECT_TRUE(end.sent);
  EXPECT_EQ(end.value, 12u);  // the kind in the place of the action
  EXPECT_EQ(end.type, 2u);
  EXPECT_EQ(end.filterHash, 77u);
  EXPECT_FALSE(scope.fake->endOf(501, &end));
  EXPECT_EQ(table->lookupFlow(FlowKey{2, 77})->packetCount.load(), 0u);
  for (auto& q : dpiQueues) {
    DpiQueueRecord r;
    while (q.tryPop(r)) {
      EXPECT_EQ(r.packet, 501u);
      releaseFlowHold(r.flow);
    }
  }
}

TEST_F(PacketHandlerTest, StopWakesWaitingConsumers) {
  kivtest::LogCapture logs;
  startConsumers();
  // Stopping only after all three have started, with no packet delivered, makes this about
  // consumers that have nothing to do.
  ASSERT_TRUE(waitFor([&] { return logs.count("Packet Consumer thread started") == 3; }));
  handler->stop();
  for (auto& t : handler->threads) t.join();
  // A joined std::thread can't be joined again, so the vector is emptied before TearDown calls
  // stop a second time.
  handler->threads.clear();
  EXPECT_EQ(logs.count("Exiting packet consumer thread "), 3u);
  EXPECT_EQ(logs.count("PacketHandler stopped"), 1u);
  EXPECT_EQ(scope.fake->stopOvexCalls.load(), 1);
}

TEST_F(PacketHandlerTest, Statistics) {
  PacketDesc d = desc(1, 1);
  quendel::onPacketCallback(handler.get(), &d);
  std::map<std::string, uint64_t> stats;
  handler->getStats(stats);
  // Checked before the lookups below, because operator[] would add an entry for a missing name and
  // change the size.
  EXPECT_EQ(stats.size(), 9u);
  EXPECT_EQ(stats["packets_in"], 1u);
  EXPECT_EQ(stats["packets_freed"], 11u);
  EXPECT_EQ(stats["packets_freed_in_error"], 12u);
  EXPECT_EQ(stats["packets_freed_in_copy_mode"], 13u);
  EXPECT_EQ(stats["packets_pkt_consumer_queue[1]"], 1u);
  EXPECT_EQ(stats["packets_pkt_consumer_queue[0]"], 0u);
  std::map<std::string, std::string> status;
  handler->getThreadStatus(status);
  EXPECT_EQ(status.size(), 3u);
  EXPECT_EQ(status["pkt_consumer_thread_status_0"], "BUSY/ABORTED");
}

TEST(LibraryLogTest, LevelsAndVerbatimText) {
  kivtest::LogCapture logs;
  struct Case {
    int level;
    bool debugOn;           // both log gates at DEBUG
    const char* lineLevel;  // level of the line written, or null for none
  } cases[] = {{1, false, "INFO"}, {2, false, "ERROR"}, {3, false, nullptr},
               {4, false, nullptr}, {3, true, "DEBUG"}};
  struct SavedLevels {
    int daemon = daemonLogLevel.load();
    int logger = kiv::Logger::logLevel.load();
    ~SavedLevels() {
      daemonLogLevel.store(daemon);
      kiv::Logger::logLevel.store(logger);
    }
  } saved;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " debug " << c.debugOn);
    daemonLogLevel.store(c.debugOn ? kiv::LVL_DEBUG : saved.daemon);
    kiv::Logger::logLevel.store(c.debugOn ? kiv::LVL_DEBUG : saved.logger);
    logs.take();
    EXPECT_EQ(quendel::libraryLog(c.level, "text with %s and %n inside"), 0);
    auto lines = logs.take();
    ASSERT_EQ(lines.size(), c.lineLevel ? 1u : 0u);
    if (c.lineLevel) {
      EXPECT_NE(lines[0].text.find("text with %s and %n inside"), std::string::npos);
      EXPECT_NE(lines[0].text.find(std::string("level=\"") + c.lineLevel + "\""),
                std::string::npos)
          << lines[0].text;
      EXPECT_EQ(lines[0].text.find("LUMO001") != std::string::npos,
                std::string(c.lineLevel) == "ERROR");
    }
  }
}

}  // namespace
