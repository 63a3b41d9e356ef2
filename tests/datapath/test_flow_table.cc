// Flow table: packet path into the table, DPI queue choice, failed workers, the programming
// decision, expiry, stop and statistics.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "datapath/data_path_update.h"
#include "datapath/flow_table.h"
#include "datapath/hand_off.h"
#include "fake_connector.h"
#include "support/log_capture.h"
#include "support/wait.h"

using quendel::DataPathUpdate;
using quendel::FlowBit;
using quendel::FlowTable;
using quendel::HandOff;

namespace {

// Raises or lowers both log levels for a scope and puts the old values back, so a test that needs
// debug output does not change what later tests log. The old values are read in the initialiser
// list, before the body overwrites them.
struct LogLevels {
  explicit LogLevels(int level)
      : savedDaemon(daemonLogLevel.load()), savedLogger(kiv::Logger::logLevel.load()) {
    daemonLogLevel.store(level);
    kiv::Logger::logLevel.store(level);
  }
  ~LogLevels() {
    daemonLogLevel.store(savedDaemon);
    kiv::Logger::logLevel.store(savedLogger);
  }
  int savedDaemon, savedLogger;
};

// The tests play both neighbours of the table: they hand in packets as the consumer and pop the
// queues as the DPI workers and the writer. Each packet record on a DPI queue carries a hold on
// its flow, so a test that pops one must release it, or the flow never becomes idle.
class FlowTableTest : public ::testing::Test {
 protected:
  // The number of DPI queues the table is told and the number of queue objects it gets are
  // separate, so a test can have zero of the first with six of the second. Without the expiry
  // thread, passes run just when a test calls Flow_cleanupAt, which keeps counters and removals
  // predictable.
  void build(int numDpiQueues, int queueObjects = 6, bool expiryThread = false) {
    // A new writer as well, so its queues hold nothing from an earlier build.
    dp = std::make_shared<DataPathUpdate>(noStats);
    dpiQueues.clear();
    std::vector<Queue<DpiQueueRecord>*> raw;
    for (int i = 0; i < queueObjects; ++i) {
      dpiQueues.emplace_back(new Queue<DpiQueueRecord>());
      // The table gets plain pointers; dpiQueues keeps the ownership.
      raw.push_back(dpiQueues.back().get());
    }
    table.reset(new FlowTable(numDpiQueues, dp, noStats));
    table->startWithQueues(raw, expiryThread);
  }
  void SetUp() override { build(6); }
  void TearDown() override {
    // Tests that destroy the table themselves leave the pointer null.
    if (table) table->stop();
  }

  // Empties the queue in order but leaves the flow holds in place, so the caller can still look at
  // refCount before releasing them.
  std::vector<DpiQueueRecord> takeDpi(int q) {
    std::vector<DpiQueueRecord> out;
    DpiQueueRecord r;
    while (dpiQueues[q]->tryPop(r)) out.push_back(r);
    return out;
  }
  // Takes the records instead of the writer, so their packets are never sent and show no end in
  // the fake.
  std::vector<DataPathRecord> takeDp(int q) {
    std::vector<DataPathRecord> out;
    DataPathRecord r;
    while (dp->queues[q].tryPop(r)) out.push_back(r);
    return out;
  }
  // Plays the DPI worker for every queued packet: releases its hold.
  void releaseAll() {
    for (auto& q : dpiQueues) {
      DpiQueueRecord r;
      while (q->tryPop(r)) {
        // Heartbeat and stop records have no flow and so no hold to give back.
        if (r.flow) releaseFlowHold(r.flow);
      }
    }
  }
  FlowEntry* flowOf(uint64_t connId, uint64_t hash = 77) {
    return table->lookupFlow(FlowKey{connId, hash});
  }

  kivtest::FakeConnectorScope scope;
  std::shared_ptr<quendel::LUMOStats> noStats;
  std::shared_ptr<DataPathUpdate> dp;
  std::vector<std::unique_ptr<Queue<DpiQueueRecord>>> dpiQueues;
  // Declared last and so destroyed first, while the DPI queues it points to still exist.
  std::unique_ptr<FlowTable> table;
};

// The arguments after the key are packet, direction type, kind and the number that picks the
// data-path queue. Each queued packet adds one hold to refCount, while packetCount leaves out the
// packet that created the flow: 0 after the first, 1 after the second.
TEST_F(FlowTableTest, FirstPacketCreatesFlowAndLaterPacketsFollowIt) {
  table->processPacket(FlowKey{10, 77}, 1001, 1, 5, 7);
  FlowEntry* flow = flowOf(10);
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(flow->state.load(), 0u);
  EXPECT_EQ(flow->refCount.load(), 1u);
  EXPECT_EQ(flow->inUse.load(), 1u);
  EXPECT_EQ(flow->dpuQueue, 1);  // 7 mod 3
  EXPECT_EQ(flow->packetCount.load(), 0u);
  EXPECT_NE(flow->lastSeen.load(), 0);

  // 8 mod 3 would give queue 2, and type 2 would choose among other DPI queues, yet both choices
  // stay as the first packet made them. This keeps a connection's packets in order on one worker.
  table->processPacket(FlowKey{10, 77}, 1002, 2, 5, 8);
  EXPECT_EQ(flow->refCount.load(), 2u);
  EXPECT_EQ(flow->packetCount.load(), 1u);
  EXPECT_EQ(flow->dpuQueue, 1);  // fixed by the first packet

  auto records = takeDpi(flow->dpiQueue);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].packet, 1001u);
  EXPECT_EQ(records[1].packet, 1002u);
  for (const auto& r : records) {
    EXPECT_EQ(r.flow, flow);
    EXPECT_EQ(r.filterHash, 77u);
    EXPECT_EQ(r.kind, 5);
    EXPECT_FALSE(r.stop);
    EXPECT_FALSE(r.heartbeat);
    releaseFlowHold(r.flow);
  }
  // The packets are just queued; neither has been sent or freed.
  EXPECT_EQ(scope.fake->endCount(), 0u);
}

// With six queues, type 1 uses 0 to 2 and type 2 uses 3 to 5; within a half the hash mod 3
// decides. A hash with remainder 2 gives queue 2 for type 1 and queue 5 for type 2.
TEST_F(FlowTableTest, QueueChoiceByDirectionAndHash) {
  std::vector<int> used(6, 0);
  for (uint64_t conn = 1; conn <= 300; ++conn) {
    const uint8_t type = conn % 2 ? 2 : 1;
    const int q = table->dpiQueueIndex(conn, 77, type);
    if (type == 2) {
      EXPECT_GE(q, 3);
      EXPECT_LE(q, 5);
    } else {
      EXPECT_GE(q, 0);
      EXPECT_LE(q, 2);
    }
    EXPECT_EQ(q, static_cast<int>(flowKeyHash(conn, 77) % 3) + (type == 2 ? 3 : 0));
    ++used[q];
  }
  // Over 300 connections no queue may stay unused, which would point to a hash that spreads badly.
  for (int q = 0; q < 6; ++q) EXPECT_GT(used[q], 0) << "queue " << q;
}

TEST(FlowKeyHashTest, KnownValues) {
  // hash_combine of 0 then 0 from seed 0, computed by hand from the mixing steps.
  uint64_t h = 0;
  const uint64_t m = 0xc6a4a7935bd1e995ULL;
  // With zero inputs the input mixing adds nothing, and each round comes down to h = h * m +
  // 0xe6546b64, modulo 2^64. Round one leaves 0xe6546b64, and round two multiplies that by m and
  // adds the constant again.
  for (int i = 0; i < 2; ++i) {
    h ^= 0;
    h *= m;
    h += 0xe6546b64ULL;
  }
  EXPECT_EQ(flowKeyHash(0, 0), h);
  // The order of the two parts matters: swapping connection id and filter hash must not give the
  // same value.
  EXPECT_NE(flowKeyHash(1, 2), flowKeyHash(2, 1));
  EXPECT_EQ(FlowKeyHash()(FlowKey{5, 9}), flowKeyHash(5, 9));
}

// Packets of an offloaded flow bypass inspection, as their kind says, except the end of the
// connection (kind 12) and anything after the worker read that end: those go to the worker,
// which looks for a new connection on the same addresses. lastSeen stays either way.
TEST_F(FlowTableTest, OffloadedFlowBypassesInspection) {
  // Where the second packet of a case is to end up: on the data-path queue, freed through the
  // connector, or on the DPI queue.
  enum Fate { kSentBack, kFreed, kToWorker };
  struct Case {
    uint8_t kind;
    bool ended;
    Fate fate;
  } cases[] = {{5, false, kSentBack}, {10, false, kSentBack}, {3, false, kFreed},
               {12, false, kToWorker}, {5, true, kToWorker}, {12, true, kToWorker}};
  // Every case takes a new connection and two new packet numbers (5001 and 5002 for the first), so
  // the lookup in the fake cannot find a packet of an earlier case.
  uint64_t packet = 5000;
  uint64_t conn = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << (c.ended ? ", ended" : ""));
    ++conn;
    table->processPacket(FlowKey{conn, 77}, ++packet, 1, 5, 2);
    // The first packet's hold has to go, because a flow with packets in flight does not bypass;
    // the next test shows that.
    releaseAll();
    FlowEntry* flow = flowOf(conn);
    flow->state.store(FlowBit::Offloaded | FlowBit::AppDetected);
    flow->protocol.store(L7ProtoHttp);
    flow->connectionEnded.store(c.ended);
    // An old time, so that any update to the current time would show.
    flow->lastSeen.store(1234);

    table->processPacket(FlowKey{conn, 77}, ++packet, 2, c.kind, 2);
    EXPECT_EQ(flow->lastSeen.load(), 1234);
    EXPECT_EQ(flow->state.load(), uint32_t(FlowBit::Offloaded | FlowBit::AppDetected));
    auto toWorker = takeDpi(flow->dpiQueue);
    // Queue 2 because the first packet's last argument was 2, and 2 mod 3 is 2.
    auto records = takeDp(2);
    kivtest::PacketEnd end;
    if (c.fate == kToWorker) {
      ASSERT_EQ(toWorker.size(), 1u);
      EXPECT_EQ(toWorker[0].packet, packet);
      EXPECT_EQ(toWorker[0].kind, c.kind);
      EXPECT_EQ(flow->refCount.load(), 1u);  // the hold goes with it
      EXPECT_TRUE(records.empty());
      releaseFlowHold(flow);
      continue;
    }
    EXPECT_TRUE(toWorker.empty());
    EXPECT_EQ(flow->refCount.load(), 0u);
    EXPECT_EQ(flow->inUse.load(), 0u);
    if (c.fate == kSentBack) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].packet, packet);
      EXPECT_EQ(records[0].action, 0u);
      // The type is the second packet's own, not the 1 of the packet that created the flow.
      EXPECT_EQ(records[0].type, 2u);
      EXPECT_EQ(records[0].filterHash, 77u);
      EXPECT_TRUE(records[0].appPath().empty());
      // Not ended yet: the record waits for the writer, which is not running here.
      EXPECT_FALSE(scope.fake->endOf(packet, &end));
    } else {
      EXPECT_TRUE(records.empty());
      ASSERT_TRUE(scope.fake->endOf(packet, &end));
      EXPECT_FALSE(end.sent);
      EXPECT_EQ(end.value, 0u);
    }
  }
}

// Packet 1 still has its hold, so packet 2 goes to the DPI queue although the flow is offloaded.
// Sent directly, it would reach the data path before packet 1.
TEST_F(FlowTableTest, OffloadedFlowWithPacketsInFlightQueuesBehindThem) {
  table->processPacket(FlowKey{20, 77}, 1, 1, 5, 0);
  FlowEntry* flow = flowOf(20);
  flow->state.store(FlowBit::Offloaded);  // offloaded by the worker while packet 1 is still queued
  table->processPacket(FlowKey{20, 77}, 2, 1, 5, 0);
  auto records = takeDpi(flow->dpiQueue);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].packet, 2u);
  EXPECT_TRUE(takeDp(0).empty());
  for (auto& r : records) releaseFlowHold(r.flow);
  EXPECT_TRUE(flow->idle());
}

// A worker with a hand-off keeps the hold of a packet it has passed on until the flush, so that
// the consumer queues the connection's next packet behind it rather than sending it ahead on
// its own.
TEST_F(FlowTableTest, PacketHeldInAWorkersBatchIsNotOvertaken) {
  table->processPacket(FlowKey{25, 77}, 1, 1, 5, 0);
  FlowEntry* flow = flowOf(25);
  flow->state.store(FlowBit::Offloaded | FlowBit::AppDetected);
  flow->protocol.store(L7ProtoHttp);
  // Popping the record does not release the hold, as with a worker that is still busy with the
  // packet.
  auto held = takeDpi(flow->dpiQueue);
  ASSERT_EQ(held.size(), 1u);

  // Worker and consumer get threads of their own, but each is joined before the next step depends
  // on it, so the order is fixed. A failed ASSERT in here leaves the lambda and not the whole
  // test.
  std::thread worker([&] {
    HandOff handOff(*table);
    table->pushDataPathUpdate(1, held[0].packet, 77, flow->dpuQueue, &handOff);
    // The hold is handed to the batch together with the packet. The size stays at 1, so a pending
    // release does not count as a record.
    table->releaseAfterDataPath(flow, &handOff);
    EXPECT_EQ(handOff.size(), 1u);
    EXPECT_TRUE(takeDp(flow->dpuQueue).empty());  // nothing queued before the flush
    EXPECT_EQ(flow->refCount.load(), 1u);          // and the hold is still there

    // The consumer's next packet, on a thread of its own.
    std::thread([&] { table->processPacket(FlowKey{25, 77}, 2, 1, 5, 0); }).join();
    // Packet 1's hold is still there, so packet 2 queues for the worker, even though packet 1 has
    // already left the DPI queue.
    auto behind = takeDpi(flow->dpiQueue);
    ASSERT_EQ(behind.size(), 1u);
    EXPECT_EQ(behind[0].packet, 2u);

    // Queues packet 1 and lets go of its hold. Once packet 2's hold is released too, the flow is
    // idle.
    handOff.flush();
    EXPECT_EQ(handOff.size(), 0u);
    auto records = takeDp(flow->dpuQueue);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].packet, 1u);
    releaseFlowHold(behind[0].flow);
  });
  worker.join();
  EXPECT_TRUE(flow->idle());

  // Without a batch the hold goes at once and an offloaded flow's packet is passed on directly.
  table->processPacket(FlowKey{25, 77}, 3, 1, 5, 0);
  auto direct = takeDp(flow->dpuQueue);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].packet, 3u);
}

// A consumer's hand-off holds its DPI records back until the flush: queued in order with their
// holds, or passed on when the worker failed in the meantime.
TEST_F(FlowTableTest, ConsumerBatchQueuesDpiRecordsAtTheFlush) {
  // Which queue a connection gets depends on its hash, so suitable ids are searched for instead of
  // written down.
  std::vector<uint64_t> onQueue1;
  for (uint64_t conn = 1; onQueue1.size() < 2; ++conn) {
    if (table->dpiQueueIndex(conn, 77, 1) == 1) onQueue1.push_back(conn);
  }
  HandOff handOff(*table);
  table->processPacket(FlowKey{onQueue1[0], 77}, 1, 1, 5, 0, &handOff);
  table->processPacket(FlowKey{onQueue1[0], 77}, 2, 1, 5, 0, &handOff);
  FlowEntry* a = flowOf(onQueue1[0]);
  EXPECT_EQ(handOff.size(), 2u);
  EXPECT_TRUE(takeDpi(1).empty());
  // The holds are taken when the packets come in, not at the flush, so the flow counts as busy
  // while its records sit in the batch and cannot be expired under them.
  EXPECT_EQ(a->refCount.load(), 2u);
  handOff.flush();
  auto records = takeDpi(1);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].packet, 1u);
  EXPECT_EQ(records[1].packet, 2u);
  for (auto& r : records) releaseFlowHold(r.flow);

  table->processPacket(FlowKey{onQueue1[1], 77}, 3, 1, 5, 0, &handOff);
  FlowEntry* b = flowOf(onQueue1[1]);
  // The worker fails after the record was put in the batch and before the flush. The flush has to
  // notice this, since nobody would read a record put on queue 1 now.
  table->dpiWorkerFailed(1);
  handOff.flush();
  EXPECT_TRUE(takeDpi(1).empty());
  // Packet 3 goes uninspected to the flow's data-path queue, and its hold is dropped with it.
  auto toDp = takeDp(b->dpuQueue);
  ASSERT_EQ(toDp.size(), 1u);
  EXPECT_EQ(toDp[0].packet, 3u);
  EXPECT_TRUE(a->idle());
  EXPECT_TRUE(b->idle());
}

// A DPI queue with a flush's worth of held records goes out alone: a queue with a few records
// waits for the flush, so its worker is not woken for each of the busy queue's flushes.
TEST_F(FlowTableTest, ConsumerBatchSendsAFullDpiQueueAlone) {
  // Collects a full flush's worth of connections for queue 0 and a single one for queue 1.
  std::vector<uint64_t> onQueue0, onQueue1;
  for (uint64_t conn = 1; onQueue0.size() < HandOff::kFlushEvery || onQueue1.empty(); ++conn) {
    const int q = table->dpiQueueIndex(conn, 77, 1);
    if (q == 0 && onQueue0.size() < HandOff::kFlushEvery) onQueue0.push_back(conn);
    if (q == 1 && onQueue1.empty()) onQueue1.push_back(conn);
  }
  HandOff handOff(*table);
  uint64_t packet = 1;
  table->processPacket(FlowKey{onQueue1[0], 77}, packet++, 1, 5, 0, &handOff);
  // One record short of a full queue 0: packets 2 up to kFlushEvery.
  for (size_t i = 0; i + 1 < onQueue0.size(); ++i)
    table->processPacket(FlowKey{onQueue0[i], 77}, packet++, 1, 5, 0, &handOff);
  EXPECT_TRUE(takeDpi(0).empty());
  // One record for queue 1 and kFlushEvery - 1 for queue 0 make kFlushEvery in total, and still
  // nothing has gone out. The limit applies to each DPI queue and not to the sum.
  EXPECT_EQ(handOff.size(), HandOff::kFlushEvery);
  // The record that fills queue 0 and sends it.
  table->processPacket(FlowKey{onQueue0.back(), 77}, packet++, 1, 5, 0, &handOff);
  auto full = takeDpi(0);
  ASSERT_EQ(full.size(), HandOff::kFlushEvery);
  // Packet 1 went to queue 1, so queue 0 starts with packet 2.
  for (size_t i = 0; i < full.size(); ++i) EXPECT_EQ(full[i].packet, i + 2);
  EXPECT_TRUE(takeDpi(1).empty());
  EXPECT_EQ(handOff.size(), 1u);
  handOff.flush();
  auto few = takeDpi(1);
  ASSERT_EQ(few.size(), 1u);
  EXPECT_EQ(few[0].packet, 1u);
  for (auto& r : full) releaseFlowHold(r.flow);
  releaseFlowHold(few[0].flow);
}

// A packet a consumer's hand-off holds for the data path goes out before the DPI records held
// after it, also when a full DPI queue goes out alone: the end of an offloaded connection that
// a worker is to see never overtakes the packets bypassed before it.
TEST_F(FlowTableTest, BypassedPacketsLeaveBeforeLaterPacketsForTheWorker) {
  table->processPacket(FlowKey{40, 77}, 1, 1, 5, 0);
  // Leaves the flow idle, so that packet 2 below can bypass the worker.
  releaseAll();
  FlowEntry* flow = flowOf(40);
  flow->state.store(FlowBit::Offloaded | FlowBit::AppDetected);
  flow->protocol.store(L7ProtoHttp);
  const int q = flow->dpiQueue;
  // Together with the end of connection 40 these make exactly kFlushEvery records for queue q. The
  // ids start at 1000 to stay clear of 40.
  std::vector<uint64_t> sameQueue;
  for (uint64_t conn = 1000; sameQueue.size() + 1 < HandOff::kFlushEvery; ++conn)
    if (table->dpiQueueIndex(conn, 77, 1) == q) sameQueue.push_back(conn);
  HandOff handOff(*table);
  table->processPacket(FlowKey{40, 77}, 2, 1, 5, 0, &handOff);   // bypassed, held
  table->processPacket(FlowKey{40, 77}, 3, 1, 12, 0, &handOff);  // its end, for the worker
  // Both are still in the batch, so the order seen later is the one the hand-off chose.
  EXPECT_TRUE(takeDp(0).empty());
  uint64_t packet = 10;
  for (uint64_t conn : sameQueue) table->processPacket(FlowKey{conn, 77}, packet++, 1, 5, 0, &handOff);
  // The DPI queue filled up and went out alone: the bypassed packet went out before it.
  auto sent = takeDp(0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].packet, 2u);
  auto toWorker = takeDpi(q);
  ASSERT_EQ(toWorker.size(), HandOff::kFlushEvery);
  // The end of the connection came before the filler packets and keeps its place at the head of
  // the queue.
  EXPECT_EQ(toWorker[0].packet, 3u);
  for (auto& r : toWorker) releaseFlowHold(r.flow);
}

// Two tables used on one thread: each hand-off queues only on its own table's queues.
TEST_F(FlowTableTest, HandOffsOfTwoTablesOnOneThreadKeepToTheirOwnQueues) {
  // The second table gets a writer and DPI queues of its own. These are declared before it and so
  // outlive it.
  auto otherDp = std::make_shared<DataPathUpdate>(noStats);
  std::vector<std::unique_ptr<Queue<DpiQueueRecord>>> otherQueues(6);
  std::vector<Queue<DpiQueueRecord>*> raw;
  for (auto& q : otherQueues) raw.push_back((q = std::make_unique<Queue<DpiQueueRecord>>()).get());
  FlowTable other(6, otherDp, noStats);
  other.startWithQueues(raw, false);
  auto packetsOn = [](std::vector<std::unique_ptr<Queue<DpiQueueRecord>>>& queues) {
    std::vector<DpiQueueRecord> out;
    for (auto& q : queues) {
      DpiQueueRecord r;
      while (q->tryPop(r)) out.push_back(r);
    }
    return out;
  };

  HandOff mine(*table);
  HandOff theirs(other);
  // The calls alternate between the hand-offs, so state shared by the thread and not by the table
  // would mix packets 1 and 3 with 2 and 4.
  table->processPacket(FlowKey{40, 77}, 1, 1, 5, 0, &mine);
  other.processPacket(FlowKey{41, 77}, 2, 1, 5, 0, &theirs);
  table->pushDataPathUpdate(1, 3, 77, 0, &mine);
  other.pushDataPathUpdate(1, 4, 77, 0, &theirs);
  mine.flush();
  auto onMine = packetsOn(dpiQueues);
  ASSERT_EQ(onMine.size(), 1u);
  EXPECT_EQ(onMine[0].packet, 1u);
  auto dpMine = takeDp(0);
  ASSERT_EQ(dpMine.size(), 1u);
  EXPECT_EQ(dpMine[0].packet, 3u);
  // Flushing one hand-off must not push out what the other still holds, on neither the DPI nor the
  // data-path side.
  EXPECT_TRUE(packetsOn(otherQueues).empty());
  DataPathRecord none;
  EXPECT_FALSE(otherDp->queues[0].tryPop(none));

  theirs.flush();
  auto onTheirs = packetsOn(otherQueues);
  ASSERT_EQ(onTheirs.size(), 1u);
  EXPECT_EQ(onTheirs[0].packet, 2u);
  DataPathRecord dpTheirs;
  ASSERT_TRUE(otherDp->queues[0].tryPop(dpTheirs));
  EXPECT_EQ(dpTheirs.packet, 4u);
  EXPECT_TRUE(packetsOn(dpiQueues).empty());
  releaseFlowHold(onMine[0].flow);
  releaseFlowHold(onTheirs[0].flow);
  // TearDown stops the fixture's table; this one needs its own stop.
  other.stop();
}

// The packet goes to the worker, which resets the state when it takes it: the consumer never
// changes a state that the worker may still be changing.
TEST_F(FlowTableTest, OffloadedDnsFlowIsInspectedAgain) {
  // The flow is idle and offloaded, which is enough for an HTTP flow to bypass. A DNS flow is the
  // exception: later packets may carry further queries, so packet 2 goes to the worker.
  table->processPacket(FlowKey{30, 77}, 1, 1, 5, 0);
  releaseAll();
  FlowEntry* flow = flowOf(30);
  flow->state.store(FlowBit::Offloaded | FlowBit::Classified | FlowBit::Programmed);
  flow->protocol.store(L7ProtoDns);
  table->processPacket(FlowKey{30, 77}, 2, 2, 5, 0);
  // Programmed and Offloaded are still set after the consumer is done.
  EXPECT_EQ(flow->state.load(),
            uint32_t(FlowBit::Offloaded | FlowBit::Classified | FlowBit::Programmed));
  auto records = takeDpi(flow->dpiQueue);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].packet, 2u);
  releaseFlowHold(flow);
}

TEST_F(FlowTableTest, WithoutDpiQueuesEveryPacketIsFreed) {
  // Six queue objects exist, but the configured count of 0 decides. The packets are freed before
  // any flow is made for them, so the table stays empty.
  build(0);
  for (uint64_t p = 1; p <= 3; ++p) table->processPacket(FlowKey{p, 77}, p, 1, 5, 0);
  EXPECT_EQ(table->flowCount(), 0u);
  auto ends = scope.fake->ends();
  ASSERT_EQ(ends.size(), 3u);
  for (const auto& e : ends) EXPECT_FALSE(e.sent);
}

TEST_F(FlowTableTest, SingleQueueTakesEveryFlow) {
  build(1, 1);
  // A single queue cannot be split in halves by direction, so both types get index 0.
  for (uint8_t type : {1, 2}) EXPECT_EQ(table->dpiQueueIndex(99, 77, type), 0);
  table->processPacket(FlowKey{40, 77}, 1, 2, 5, 0);
  EXPECT_EQ(takeDpi(0).size(), 1u);
  releaseFlowHold(flowOf(40));
}

TEST_F(FlowTableTest, FailedWorkerStrandsNothing) {
  // Find connections that land on queue 1 (type 1) before the failure.
  std::vector<uint64_t> onQueue1;
  for (uint64_t conn = 1; onQueue1.size() < 2; ++conn) {
    if (table->dpiQueueIndex(conn, 77, 1) == 1) onQueue1.push_back(conn);
  }
  table->processPacket(FlowKey{onQueue1[0], 77}, 11, 1, 5, 0);
  // Kind 7, in contrast to kind 5 above, and data-path queue 1, so the two packets end in
  // different ways.
  table->processPacket(FlowKey{onQueue1[1], 77}, 12, 1, 7, 1);
  // Puts a record without a flow on the queue as well, which the clean-up after the failure has to
  // cope with.
  table->requestHeartbeat();
  FlowEntry* a = flowOf(onQueue1[0]);
  FlowEntry* b = flowOf(onQueue1[1]);

  // Empties the dead worker's queue: each packet is sent back or freed according to its kind, and
  // the holds go, so that the flows can expire later.
  table->dpiWorkerFailed(1);
  EXPECT_EQ(table->numDpiQueues.load(), 5);
  EXPECT_TRUE(takeDpi(1).empty());
  EXPECT_TRUE(a->idle());
  EXPECT_TRUE(b->idle());
  // Kind 5 goes back through the flow's data-path queue, kind 7 is freed.
  auto toDp = takeDp(0);
  ASSERT_EQ(toDp.size(), 2u);  // heartbeat record first, then the packet
  EXPECT_TRUE(toDp[0].heartbeat);
  EXPECT_EQ(toDp[1].packet, 11u);
  kivtest::PacketEnd end;
  ASSERT_TRUE(scope.fake->endOf(12, &end));
  EXPECT_FALSE(end.sent);
  EXPECT_EQ(end.value, 0u);

  // An existing flow of the failed worker bypasses inspection from now on.
  table->processPacket(FlowKey{onQueue1[0], 77}, 13, 1, 12, 0);
  EXPECT_TRUE(takeDpi(1).empty());
  toDp = takeDp(0);
  ASSERT_EQ(toDp.size(), 1u);
  EXPECT_EQ(toDp[0].packet, 13u);
  EXPECT_TRUE(a->idle());

  // No new flow is given the failed queue.
  for (uint64_t conn = 1000; conn < 1300; ++conn) {
    // Alternating types cover both halves; the lower one now shares its flows between queues 0 and
    // 2.
    const int q = table->dpiQueueIndex(conn, 77, conn % 2 ? 2 : 1);
    EXPECT_NE(q, 1);
    EXPECT_GE(q, 0);
  }
  // With all of the lower half gone, flows of that half move to a live queue.
  table->dpiWorkerFailed(0);
  table->dpiWorkerFailed(2);
  // Type 1 normally stays within 0 to 2. With these all failed, it has to fall back on 3 to 5.
  for (uint64_t conn = 1; conn < 50; ++conn) EXPECT_GE(table->dpiQueueIndex(conn, 77, 1), 3);
  EXPECT_EQ(table->numDpiQueues.load(), 3);
  EXPECT_TRUE(scope.fake->doubleEnds().empty());
}

// ---- programming decision ----

struct DecisionCase {
  const char* name;
  uint32_t state;
  uint32_t protocol;
  // Number of ids in the path handed in. The first three never reach the record, so 4 is the
  // shortest path that yields an application.
  int pathLength;
  int strAttrs;
  int intAttrs;
  bool forceClassified;
  int appId;
  // DNS flags: all, any, requested
  bool dnsAll, dnsAny, dnsRequested;
  // expected
  int result;
  // In the rows below, action 2 goes with a flow that ends up offloaded, and action 3 with DNS
  // answers programmed while the flow stays under inspection.
  int recordAction;  // -1: no record
  // The complete state word, so a bit that is wrongly kept or added fails the case too.
  uint32_t stateAfter;
};

class DecisionTest : public FlowTableTest,
                     public ::testing::WithParamInterface<DecisionCase> {};

// Uses a flow that is not in the table; processClassification works on the pointer it gets. The
// data-path records end up on queue 2 of the fixture's writer, as set in dpuQueue.
TEST_P(DecisionTest, Outcome) {
  const DecisionCase& c = GetParam();
  FlowEntry flow(FlowKey{555, 77});
  flow.dpuQueue = 2;
  flow.state.store(c.state);
  flow.protocol.store(c.protocol);
  flow.forceClassified = c.forceClassified;
  flow.appId = c.appId;
  flow.dnsState.allTxnsProgrammed = c.dnsAll;
  flow.dnsState.anyTxnProgrammed = c.dnsAny;
  flow.dnsState.programRequested = c.dnsRequested;
  // String attributes go in under keys 4, 6 and so on, integer attributes under 1, 2 and so on
  // with the values 771, 772.
  for (int i = 0; i < c.strAttrs; ++i) flow.strAttrs[4 + 2 * i] = "GET";
  for (int i = 0; i < c.intAttrs; ++i) flow.intAttrs[1 + i] = 771 + i;
  std::vector<int> path;
  for (int i = 0; i < c.pathLength; ++i) path.push_back(100 + i);

  EXPECT_EQ(table->processClassification(&flow, path), c.result);
  // The decision counts the packet, also when it produces no record.
  EXPECT_EQ(flow.packetCount.load(), 1u);
  EXPECT_EQ(flow.state.load(), c.stateAfter);
  auto records = takeDp(2);
  if (c.recordAction < 0) {
    EXPECT_TRUE(records.empty());
    return;
  }
  ASSERT_EQ(records.size(), 1u);
  const DataPathRecord& r = records[0];
  EXPECT_EQ(r.action, static_cast<uint32_t>(c.recordAction));
  EXPECT_EQ(r.connId, 555u);
  EXPECT_EQ(r.filterHash, 77u);
  // No packet travels with an attribute record; the packet follows in a record of its own.
  EXPECT_EQ(r.packet, 0u);
  std::vector<int64_t> expectedPath;
  // A path of five, 100 to 104, leaves {103, 104}. A path of three or fewer leaves nothing and is
  // replaced by {-1}, so the record always has an id to program.
  for (int i = 3; i < c.pathLength; ++i) expectedPath.push_back(100 + i);
  if (expectedPath.empty()) expectedPath.push_back(-1);
  EXPECT_EQ(r.appPath(), expectedPath);
  EXPECT_EQ(flow.classifiedApp, expectedPath.back());
  EXPECT_EQ(r.strAttrs().size(), static_cast<size_t>(c.strAttrs));
  EXPECT_EQ(r.intAttrs().size(), static_cast<size_t>(c.intAttrs));
  // The attributes now belong to the record. Left in the flow, they would be programmed a second
  // time with the next decision.
  EXPECT_TRUE(flow.appPath.empty());
  EXPECT_TRUE(flow.strAttrs.empty());
  EXPECT_TRUE(flow.intAttrs.empty());
  // The table is new for each case, so the counter is 1 exactly when the path had no id beyond the
  // first three.
  EXPECT_EQ(table->flowsClassifiedWithoutL7.load(), c.pathLength <= 3 ? 1u : 0u);
}

// Neighbouring rows mark the limits. HTTP is done with one attribute and waits without; SSL waits
// with one and is done with two; an unknown protocol needs a path of four. Forced and
// MonitoredShortPath replace the whole state by Offloaded and produce no record. DnsAllDone
// returns 0 although it offloads, unlike the other rows with action 2, which return -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecisionTest,
    ::testing::Values(
        DecisionCase{"Unclassified", 0, 1, 5, 1, 0, false, 67, false, false, false, 0, -1, 0},
        DecisionCase{"HttpDone", FlowBit::AppDetected, 1, 5, 1, 0, false, 67, false, false, false,
                     -1, 2, FlowBit::AppDetected | FlowBit::Offloaded},
        DecisionCase{"HttpNoAttr", FlowBit::AppDetected, 1, 5, 0, 0, false, 67, false, false, false,
                     0, -1, FlowBit::AppDetected},
        DecisionCase{"SmbTwoAttrs", FlowBit::AppDetected, 7, 5, 1, 1, false, 67, false, false,
                     false, 0, -1, FlowBit::AppDetected},
        DecisionCase{"SslOneAttr", FlowBit::Classified, 2, 5, 0, 1, false, 199, false, false, false,
                     0, -1, FlowBit::Classified},
        DecisionCase{"SslTwoAttrs", FlowBit::Classified, 2, 5, 0, 2, false, 199, false, false,
                     false, -1, 2, FlowBit::Classified | FlowBit::Offloaded},
        DecisionCase{"UnknownShortPath", FlowBit::Classified, 0, 3, 0, 0, false, 5, false, false,
                     false, 0, -1, FlowBit::Classified},
        DecisionCase{"UnknownFourPath", FlowBit::Classified, 0, 4, 0, 0, false, 5, false, false,
                     false, -1, 2, FlowBit::Classified | FlowBit::Offloaded},
        DecisionCase{"AlreadyOffloaded", FlowBit::Offloaded, 1, 2, 0, 0, false, 67, false, false,
                     false, -1, 2, FlowBit::Offloaded},
        DecisionCase{"Forced", FlowBit::Classified | FlowBit::Final, 1, 5, 1, 0, true, 67, false,
                     false, false, 0, -1, FlowBit::Offloaded},
        DecisionCase{"MonitoredShortPath", FlowBit::Classified, 1, 3, 0, 0, false, 176, false,
                     false, false, 0, -1, FlowBit::Offloaded},
        DecisionCase{"DnsFirst", FlowBit::Classified, 3, 3, 0, 0, false, 32, false, false, false, 0,
                     3, FlowBit::Classified | FlowBit::Programmed},
        DecisionCase{"DnsAlreadyProgrammed", FlowBit::Classified | FlowBit::Programmed, 3, 3, 0, 0,
                     false, 32, false, true, true, 0, -1,
                     FlowBit::Classified | FlowBit::Programmed},
        DecisionCase{"DnsPendingNothingYet", FlowBit::Classified, 3, 3, 0, 0, false, 32, false,
                     false, true, 0, -1, FlowBit::Classified},
        DecisionCase{"DnsMoreAnswersProgrammed", FlowBit::Classified, 3, 4, 0, 0, false, 32, false,
                     true, true, 0, 3, FlowBit::Classified | FlowBit::Programmed},
        DecisionCase{"DnsAllDone", FlowBit::Classified | FlowBit::Programmed, 3, 4, 0, 0, false, 32,
                     true, true, true, 0, 2,
                     FlowBit::Classified | FlowBit::Programmed | FlowBit::Offloaded}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) { return info.param.name; });

// The flag tells later decisions that programming has been asked for, which is what separates the
// DnsFirst row from DnsPendingNothingYet. The table-driven test does not check it. The path of
// three has no application id, hence -1.
TEST_F(FlowTableTest, DnsFirstDecisionSetsProgramRequested) {
  FlowEntry flow(FlowKey{1, 77});
  flow.state.store(FlowBit::Classified);
  flow.protocol.store(L7ProtoDns);
  EXPECT_EQ(table->processClassification(&flow, {1, 2, 3}), 0);
  EXPECT_TRUE(flow.dnsState.programRequested);
  EXPECT_EQ(flow.classifiedApp, -1);
}

TEST_F(FlowTableTest, AttributeRecordPrecedesItsPacket) {
  FlowEntry flow(FlowKey{1, 77});
  flow.dpuQueue = 1;
  flow.state.store(FlowBit::AppDetected);
  flow.protocol.store(L7ProtoHttp);
  flow.strAttrs[4] = "GET";
  table->processClassification(&flow, {1, 2, 3, 67});
  // Same data-path queue as the attribute record. The queue keeps its order, so the writer
  // programs the connection before it lets the packet go.
  table->pushDataPathUpdate(1, 4242, 77, flow.dpuQueue);
  auto records = takeDp(1);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].action, 2u);
  EXPECT_EQ(records[0].strAttrs().at(4), "GET");
  EXPECT_EQ(records[1].packet, 4242u);
}

TEST_F(FlowTableTest, DebugDumpOfDecision) {
  // The dump is debug output, so the level has to be raised before the decision is made.
  LogLevels levels(5);
  kivtest::LogCapture logs;
  FlowEntry flow(FlowKey{1, 77});
  flow.state.store(FlowBit::AppDetected);
  flow.protocol.store(L7ProtoFtp);
  flow.strAttrs[6] = "GET";
  // The first three ids are skipped, so 45 and 99 are each logged, and the last one, 99, is named
  // as the classified application.
  table->processClassification(&flow, {1, 2, 3, 45, 99});
  EXPECT_EQ(logs.count("L7APPID:  setting DPI app : 45"), 1u);
  EXPECT_EQ(logs.count("L7APPID:  setting DPI app : 99"), 1u);
  EXPECT_EQ(logs.count("L7APPID:  setting  strattr 6 : GET "), 1u);
  EXPECT_EQ(logs.count("l7dpi: flow [1] offloading : classified app  99"), 1u);
}

// ---- expiry ----

struct ExpiryCase {
  const char* name;
  uint32_t state;
  uint32_t protocol;
  // Seconds since the last packet, subtracted from the time given to the pass.
  int age;
  uint32_t refCount;
  uint32_t inUse;
  // True when the pass deletes the entry. Otherwise stateAfter tells whether it was marked as
  // offloaded or left alone.
  bool removed;
  uint32_t stateAfter;
  uint64_t httpTimeouts, ftpTimeouts;
};

class ExpiryTest : public FlowTableTest, public ::testing::WithParamInterface<ExpiryCase> {};

// A real packet creates the entry, then its fields are overwritten to give the wanted age, state
// and holds.
TEST_P(ExpiryTest, Pass) {
  const ExpiryCase& c = GetParam();
  table->processPacket(FlowKey{7, 77}, 1, 1, 5, 0);
  releaseAll();
  FlowEntry* flow = flowOf(7);
  const time_t now = time(nullptr);
  flow->state.store(c.state);
  flow->protocol.store(c.protocol);
  flow->lastSeen.store(now - c.age);
  flow->refCount.store(c.refCount);
  flow->inUse.store(c.inUse);

  // Passing the same time that lastSeen was computed from makes the ages exact; a slow test run
  // cannot turn 30 into 31.
  table->Flow_cleanupAt(0, false, now);
  // The entry counts as visited even when this pass removes it.
  EXPECT_EQ(table->flowsLastPass.load(), 1);
  EXPECT_EQ(table->flowsRemovedLastPass.load(), c.removed ? 1 : 0);
  EXPECT_EQ(flowOf(7) != nullptr, !c.removed);
  // After a removal the pointer refers to a deleted entry, so the flow is touched only if it
  // stayed.
  if (!c.removed) {
    EXPECT_EQ(flow->state.load(), c.stateAfter);
    // Drops the artificial holds, so that the stop in TearDown finds an idle flow.
    flow->refCount.store(0);
    flow->inUse.store(0);
  }
  EXPECT_EQ(table->flowsHttpTimeOut.load(), c.httpTimeouts);
  EXPECT_EQ(table->flowsFtpTimeOut.load(), c.ftpTimeouts);
}

// The limits are exclusive: an undecided flow stays at 30 seconds and goes at 31, an offloaded one
// stays at 10 and goes at 11. A detected or final-classified flow is marked as offloaded at 31
// instead of being removed. A hold in either counter protects the entry at any age.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpiryTest,
    ::testing::Values(
        ExpiryCase{"NewAt30Stays", 0, 0, 30, 0, 0, false, 0, 0, 0},
        ExpiryCase{"NewAt31Removed", 0, 0, 31, 0, 0, true, 0, 0, 0},
        ExpiryCase{"OffloadedAt10Stays", FlowBit::Offloaded, 1, 10, 0, 0, false, FlowBit::Offloaded,
                   0, 0},
        ExpiryCase{"OffloadedAt11Removed", FlowBit::Offloaded, 1, 11, 0, 0, true, 0, 0, 0},
        ExpiryCase{"OffloadedHeldStays", FlowBit::Offloaded, 1, 500, 1, 0, false,
                   FlowBit::Offloaded, 0, 0},
        ExpiryCase{"InUseStays", 0, 0, 500, 0, 1, false, 0, 0, 0},
        ExpiryCase{"HttpDetectedMarked", FlowBit::AppDetected, 1, 31, 0, 0, false,
                   FlowBit::AppDetected | FlowBit::Offloaded, 1, 0},
        ExpiryCase{"FtpDetectedMarked", FlowBit::AppDetected, 4, 31, 0, 0, false,
                   FlowBit::AppDetected | FlowBit::Offloaded, 0, 1},
        ExpiryCase{"SslDetectedMarked", FlowBit::AppDetected, 2, 31, 0, 0, false,
                   FlowBit::AppDetected | FlowBit::Offloaded, 0, 0},
        ExpiryCase{"DetectedAt30Stays", FlowBit::AppDetected, 1, 30, 0, 0, false,
                   FlowBit::AppDetected, 0, 0},
        ExpiryCase{"ClassifiedFinalMarked", FlowBit::Classified | FlowBit::Final, 0, 31, 0, 0,
                   false, FlowBit::Classified | FlowBit::Final | FlowBit::Offloaded, 0, 0},
        ExpiryCase{"HeldDetectedNotMarked", FlowBit::AppDetected, 1, 100, 1, 1, false,
                   FlowBit::AppDetected, 0, 0},
        // No row of the aging table would ever match these; they must not stay for ever.
        ExpiryCase{"FinalOnlyAt30Stays", FlowBit::Final, 0, 30, 0, 0, false, FlowBit::Final, 0, 0},
        ExpiryCase{"FinalProgrammedAt31Removed", FlowBit::Final | FlowBit::Programmed, 0, 31, 0, 0,
                   true, 0, 0, 0}),
    [](const ::testing::TestParamInfo<ExpiryCase>& info) { return info.param.name; });

// The first pass finds an age of 31, over the limit of 30, and marks the flow. lastSeen is not
// renewed, so the second pass sees an offloaded flow older than 10 seconds and removes it, even at
// the same time value.
TEST_F(FlowTableTest, MarkedFlowIsRemovedByALaterPass) {
  table->processPacket(FlowKey{8, 77}, 1, 1, 5, 0);
  releaseAll();
  FlowEntry* flow = flowOf(8);
  const time_t now = time(nullptr);
  flow->state.store(FlowBit::AppDetected);
  flow->lastSeen.store(now - 31);
  table->Flow_cleanupAt(0, false, now);
  ASSERT_NE(flowOf(8), nullptr);
  table->Flow_cleanupAt(0, false, now);
  EXPECT_EQ(flowOf(8), nullptr);
}

TEST_F(FlowTableTest, ProgressMessageEverySixtyFourthPass) {
  LogLevels levels(5);
  kivtest::LogCapture logs;
  table->processPacket(FlowKey{9, 77}, 1, 1, 5, 0);
  releaseAll();
  const time_t now = time(nullptr);
  // The flow was seen just now and survives all passes, hence "Flows 1  removed 0" in the message
  // of pass 64, after which the counter starts again at 0.
  for (int pass = 1; pass <= 63; ++pass) table->Flow_cleanupAt(0, false, now);
  EXPECT_EQ(logs.count("Flow_cleanup : Flows"), 0u);
  table->Flow_cleanupAt(0, false, now);
  EXPECT_EQ(logs.count("Flow_cleanup : Flows 1  removed 0"), 1u);
  EXPECT_EQ(table->cleanupPassCount.load(), 0);
}

// A pass that starts behind the last slot visits nothing and must still overwrite the result of
// the previous pass, here 1, with 0.
TEST_F(FlowTableTest, PassBeyondLastSlotCountsNothing) {
  table->processPacket(FlowKey{9, 77}, 1, 1, 5, 0);
  releaseAll();
  table->Flow_cleanupAt(0, false, time(nullptr));
  EXPECT_EQ(table->flowsLastPass.load(), 1);
  table->Flow_cleanupAt(FlowTable::kNumSlots, false, time(nullptr));
  EXPECT_EQ(table->flowsLastPass.load(), 0);
  EXPECT_EQ(table->flowsRemovedLastPass.load(), 0);
}

// ---- stop, heartbeat, statistics ----

TEST_F(FlowTableTest, StopRemovesIdleFlowsAndQueuesStopRecords) {
  // With a real expiry thread, so that the stop also has one to end.
  build(6, 6, true);
  table->processPacket(FlowKey{2, 77}, 2, 1, 5, 0);
  releaseAll();
  table->processPacket(FlowKey{1, 77}, 1, 1, 5, 0);  // stays held
  FlowEntry* held = flowOf(1);
  table->dpiWorkerFailed(4);  // a lowered count still gets every queue its stop record
  table->stop();
  EXPECT_EQ(flowOf(2), nullptr);
  // The entry survives the stop because a queued record still points to it; removing it would
  // leave that pointer dangling.
  EXPECT_EQ(flowOf(1), held);
  for (int q = 0; q < 3; ++q) {
    auto records = takeDp(q);
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(records.back().stop);
  }
  for (int q = 0; q < 6; ++q) {
    auto records = takeDpi(q);
    ASSERT_FALSE(records.empty()) << q;
    // The stop comes last, so a worker handles the packets queued before it first.
    EXPECT_TRUE(records.back().stop);
    EXPECT_EQ(records.back().flow, nullptr);
    // The holds have to be released before the table is destroyed below, since the flow belongs to
    // it.
    for (auto& r : records)
      if (r.flow) releaseFlowHold(r.flow);
  }
  // The expiry thread has been joined, or is no longer in the list.
  EXPECT_TRUE(table->threads.empty() || !table->threads[0].joinable());
  table.reset();
}

// The application may stop the table before its start thread has run: the DPI workers still
// get their stop records (from the late start), and no expiry thread is left running.
TEST_F(FlowTableTest, StopBeforeStartStillStopsTheDpiWorkers) {
  table.reset(new FlowTable(6, dp, noStats));
  // The writer is known since construction, so its queues get their stop records at once. The DPI
  // queues are handed over only at the start.
  table->stop();
  for (int q = 0; q < 3; ++q) {
    auto records = takeDp(q);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].stop);
  }
  std::vector<Queue<DpiQueueRecord>*> raw;
  for (auto& q : dpiQueues) raw.push_back(q.get());
  // The start finds the table already stopped: it queues one stop record on each DPI queue and,
  // although asked for an expiry thread, creates none.
  table->startWithQueues(raw, true);
  for (int q = 0; q < 6; ++q) {
    auto records = takeDpi(q);
    ASSERT_EQ(records.size(), 1u) << q;
    EXPECT_TRUE(records[0].stop);
  }
  EXPECT_TRUE(table->threads.empty());
  table.reset();
}

TEST_F(FlowTableTest, HeartbeatReachesEveryQueueAndExpiryThreadAnswers) {
  build(6, 6, true);
  // The count drops to five, but the heartbeat still goes to all six queues, including the failed
  // one.
  table->dpiWorkerFailed(5);
  table->requestHeartbeat();
  for (int q = 0; q < 3; ++q) {
    auto records = takeDp(q);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].heartbeat);
  }
  for (int q = 0; q < 6; ++q) {
    auto records = takeDpi(q);
    ASSERT_EQ(records.size(), 1u) << q;
    EXPECT_TRUE(records[0].heartbeat);
  }
  std::map<std::string, std::string> status;
  // The expiry thread sets its bit in its own time, so the test waits for it before reading the
  // status.
  kivtest::eventually([&] { return table->aliveBit.load(); });
  // Reading the status clears the bit. After the stop no thread is left to set it again, so the
  // second heartbeat goes unanswered and the status turns to BUSY/ABORTED.
  table->getThreadStatus(status);
  EXPECT_EQ(status["flow_table_cleanup_thread_status"], "RUNNING");
  table->stop();
  table->requestHeartbeat();
  table->getThreadStatus(status);
  EXPECT_EQ(status["flow_table_cleanup_thread_status"], "BUSY/ABORTED");
  table.reset();
}

TEST_F(FlowTableTest, Statistics) {
  std::map<std::string, uint64_t> stats;
  table->getStats(stats);
  // All entries are present, with value 0, before the first pass has run.
  EXPECT_EQ(stats.size(), 7u);
  EXPECT_EQ(stats["flows_table_size"], 0u);
  EXPECT_EQ(stats["flows_expired_last"], 0u);

  const time_t now = time(nullptr);
  for (uint64_t c = 1; c <= 10; ++c) table->processPacket(FlowKey{c, 77}, c, 1, 5, 0);
  releaseAll();
  // An age of 40 is over the limit of 30 for undecided flows; the other eight were seen just now.
  flowOf(1)->lastSeen.store(now - 40);
  flowOf(2)->lastSeen.store(now - 40);
  table->Flow_cleanupAt(0, false, now);
  table->getStats(stats);
  EXPECT_EQ(stats.size(), 7u);
  // The size is based on the flows the last pass visited, so it covers all ten although two of
  // them were removed in that pass.
  EXPECT_EQ(stats["flows_table_size"],
            10 * sizeof(std::unordered_map<FlowKey, FlowEntry, FlowKeyHash>::value_type));
  EXPECT_EQ(stats["flows_expired_last"], 2u);
  EXPECT_EQ(stats["flows_classified"], 0u);
  EXPECT_EQ(stats["flows_unclassified"], 0u);
}

}  // namespace
