// Data-path writer: the drain's record rules and the programming of attribute records into the
// firewall stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <sstream>

#include "datapath/data_path_update.h"
#include "datapath/fw_wrappers.h"
#include "fake_connector.h"
#include "platform/oxilfw/oxilfw_control.h"
#include "support/log_capture.h"

using quendel::DataPathUpdate;

namespace {
// When set, the calling thread's next allocation fails (once).
thread_local bool failNextAllocation = false;
}  // namespace

// Replaces the global allocator of the whole test program, so it also serves the containers and
// strings inside the code under test. Because the flag is thread_local, a test can make its own
// thread fail without disturbing threads that gtest or another test has running.
void* operator new(std::size_t size) {
  if (failNextAllocation) {
    // Cleared before the throw, so exactly one allocation fails and the code that handles the
    // bad_alloc can allocate again.
    failNextAllocation = false;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would read as out of memory here, while operator new has to
  // return a real pointer even for size 0. Asking for 1 byte keeps the two cases apart.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The pair of the allocation above (out of line, so that the compiler does not pair a new
// expression with free).
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
// Compilers with sized deallocation call this form where they know the size. It has to end in free
// as well, since the memory came from malloc above.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// gtest builds a new fixture for every test, so queues, counters and the fake's packet list start
// empty each time. No thread drains the queues: a test pushes records and then runs the drain
// itself, on its own thread.
class DataPathUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oxilfw::control::reset();
    ASSERT_EQ(initFirewallLib(&fwHandle), 0);
    // Hash 77 is what packetRecord and attrRecord put in their records; an attribute record with
    // another hash fails its filter lookup.
    scope.fake->addFilter(77, "filter-a", 3);
    writer = std::make_shared<DataPathUpdate>(noStats);
    oxilfw::control::recordCalls(true);
  }
  // Recording ends before the library is closed, the mirror image of SetUp.
  void TearDown() override {
    oxilfw::control::recordCalls(false);
    exitFirewallLib(&fwHandle);
  }
  // The action is left at its default, which the drain test sees arrive at SendPkt as 0, next to
  // type 2.
  static DataPathRecord packetRecord(uint64_t packet) {
    DataPathRecord r;
    r.type = 2;
    r.filterHash = 77;
    r.packet = packet;
    return r;
  }
  // Carries no packet, so handling it leads to firewall calls for connection 4242 and not to a
  // SendPkt. Tests add string and integer attributes through attributes() before they push it.
  static DataPathRecord attrRecord(std::vector<int64_t> path) {
    DataPathRecord r;
    r.action = 2;
    r.filterHash = 77;
    r.connId = 4242;
    r.attributes().appPath = std::move(path);
    return r;
  }
  // The library calls made since recording started: function name and its arguments.
  static std::vector<std::vector<std::string>> calls() {
    // Splits each recorded line at white space: word 0 is the function name and the arguments
    // follow. An argument containing a blank would take up two places, so tests that index into
    // the words use arguments without blanks.
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : oxilfw::control::calls()) {
      std::istringstream in(line);
      std::vector<std::string> words;
      for (std::string w; in >> w;) words.push_back(w);
      out.push_back(words);
    }
    return out;
  }
  static std::vector<std::string> callNames() {
    std::vector<std::string> names;
    for (auto& c : calls()) names.push_back(c[0]);
    return names;
  }

  // Declared before the writer, so the global adapter is installed before the writer is built and
  // removed after the fixture's reference to it is gone.
  kivtest::FakeConnectorScope scope;
  // Stays null; the writer runs without a statistics object in all these tests.
  std::shared_ptr<quendel::LUMOStats> noStats;
  std::shared_ptr<DataPathUpdate> writer;
  uint64_t fwHandle = 0;
};

// Queues 0 to 2 are the ones in use, so 3 is the first number past the end and -1 lies below the
// start. The records wait on queue 0 to show that a bad number is not turned into a drain of some
// valid queue: after two rounds both are still there.
TEST_F(DataPathUpdateTest, InvalidQueueNumbers) {
  kivtest::LogCapture logs;
  for (int q : {3, -1}) {
    writer->queues[0].push(packetRecord(1));
    quendel::dpUpdateCallback(writer.get(), q);
    // The number is part of the message searched for, so each round finds exactly its own line
    // although one capture spans both.
    EXPECT_EQ(logs.count("GetDPIFlowData : invalid queue " + std::to_string(q)), 1u);
  }
  for (auto& n : writer->recordsDrained) EXPECT_EQ(n.load(), 0u);
  EXPECT_EQ(writer->queues[0].size(), 2u);
}

// A stop ends the drain even with records behind it, and those stay on the queue for a later call
// instead of being lost.
TEST_F(DataPathUpdateTest, DrainStopsAtStopRecord) {
  writer->GetDPIFlowData(1);  // empty: nothing happens
  EXPECT_EQ(writer->recordsDrained[1].load(), 0u);

  DataPathRecord heartbeat, stop;
  heartbeat.heartbeat = true;
  stop.stop = true;
  writer->queues[1].push(packetRecord(10));
  writer->queues[1].push(heartbeat);
  writer->queues[1].push(stop);
  writer->queues[1].push(packetRecord(11));
  writer->GetDPIFlowData(1);
  // Packet 10, the heartbeat and the stop itself are counted; packet 11 is not, because it was not
  // handled.
  EXPECT_EQ(writer->recordsDrained[1].load(), 3u);
  EXPECT_TRUE(writer->aliveBits[1].load());
  EXPECT_EQ(writer->dpPacketsOut.load(), 1u);
  EXPECT_EQ(writer->queues[1].size(), 1u);
  kivtest::PacketEnd end;
  ASSERT_TRUE(scope.fake->endOf(10, &end));
  EXPECT_TRUE(end.sent);
  EXPECT_EQ(end.value, 0u);
  EXPECT_EQ(end.type, 2u);
  EXPECT_FALSE(scope.fake->endOf(11, &end));

  // With the stop gone, the next drain reaches packet 11. A non-zero SendPkt result moves it to
  // the error counter, so the count of packets sent stays at 1.
  scope.fake->sendResult.store(5);
  writer->GetDPIFlowData(1);
  EXPECT_EQ(writer->dpPacketsOutErr.load(), 1u);
  EXPECT_EQ(writer->dpPacketsOut.load(), 1u);
}

// Without memory to put the records behind a stop back, the drain handles them itself: none is
// left in the thread's batch, where the next call, for another queue, would take it.
TEST_F(DataPathUpdateTest, RecordsThatCannotGoBackAreHandledInTheSameCall) {
  DataPathRecord stop;
  stop.stop = true;
  writer->queues[0].push(stop);
  writer->queues[0].push(packetRecord(20));
  writer->queues[0].push(packetRecord(21));
  writer->queues[1].push(packetRecord(30));
  // The batch needs its memory before the flag is set, or its set-up would use up the single
  // failure and the give-back would succeed.
  writer->GetDPIFlowData(2);  // empty: sets up this thread's batch
  failNextAllocation = true;  // the give-back at the stop
  writer->GetDPIFlowData(0);
  // Proves that an allocation really failed during the drain. Without this check the test could
  // pass without ever reaching the path it is about.
  EXPECT_FALSE(failNextAllocation);
  // The stop plus packets 20 and 21, all counted for queue 0, where they came from.
  EXPECT_EQ(writer->recordsDrained[0].load(), 3u);
  EXPECT_EQ(writer->queues[0].size(), 0u);
  for (uint64_t packet : {20, 21}) {
    kivtest::PacketEnd end;
    ASSERT_TRUE(scope.fake->endOf(packet, &end)) << packet;
    EXPECT_TRUE(end.sent);
  }
  // Had 20 or 21 stayed in the thread's batch, this call would have counted them for queue 1 as
  // well. A count of 1 means it saw packet 30 alone; the three sends are 20, 21 and 30.
  writer->GetDPIFlowData(1);
  EXPECT_EQ(writer->recordsDrained[1].load(), 1u);
  EXPECT_EQ(writer->dpPacketsOut.load(), 3u);
  EXPECT_EQ(scope.fake->endCount(), 3u);
  EXPECT_TRUE(scope.fake->doubleEnds().empty());
}

// The fake throws before it records anything, so packet 20 shows no end. Both records count as
// drained and the queue is empty, so the failed one is not retried, while the sent count covers
// packet 21 alone.
TEST_F(DataPathUpdateTest, ARecordThatThrowsIsDroppedAndTheOthersHandled) {
  scope.fake->throwOnSendOf.store(20);
  writer->queues[0].push(packetRecord(20));
  writer->queues[0].push(packetRecord(21));
  quendel::dpUpdateCallback(writer.get(), 0);
  EXPECT_EQ(writer->recordsDrained[0].load(), 2u);
  EXPECT_EQ(writer->queues[0].size(), 0u);
  kivtest::PacketEnd end;
  EXPECT_FALSE(scope.fake->endOf(20, &end));
  ASSERT_TRUE(scope.fake->endOf(21, &end));
  EXPECT_TRUE(end.sent);
  EXPECT_EQ(writer->dpPacketsOut.load(), 1u);
}

// The order is create, path ids, string attributes, integer attributes, set, release. Path {5, 7}
// accounts for the first two FW_AddAttrINT calls, and integer attribute 3 for the one after
// FW_AddAttrSTR.
TEST_F(DataPathUpdateTest, AttributeRecordProgrammedInOrder) {
  DataPathRecord r = attrRecord({5, 7});
  r.attributes().strAttrs[1] = "TLSv1";
  r.attributes().intAttrs[3] = -1;
  writer->queues[0].push(r);
  writer->GetDPIFlowData(0);
  EXPECT_EQ(writer->dpFlowsProgrammed.load(), 1u);
  EXPECT_EQ(callNames(),
            (std::vector<std::string>{"FW_CreateConnectionAttr", "FW_AddAttrINT", "FW_AddAttrINT",
                                      "FW_AddAttrSTR", "FW_AddAttrINT", "FW_SetConnectionAttr",
                                      "FW_ReleaseConnectionAttr"}));
  // Index 0 is the create, 1 and 2 are the path ids, 3 is the string and 4 the integer attribute.
  // Word 2 is the key and word 3 the value: path ids go in under key 0, and -1 must come out
  // signed.
  auto c = calls();
  EXPECT_EQ(c[1][2], "0");
  EXPECT_EQ(c[1][3], "5");
  EXPECT_EQ(c[2][3], "7");
  EXPECT_EQ(c[4][2], "3");
  EXPECT_EQ(c[4][3], "-1");
  // Found under "filter-a", which shows that hash 77 was resolved to the filter's name through the
  // connector.
  auto attrs = oxilfw::control::connAttrs("filter-a", 4242);
  EXPECT_FALSE(attrs.empty());
  EXPECT_EQ(oxilfw::control::liveHandleCount(), 0u);
}

// Without path ids the single FW_AddAttrINT comes from intAttrs, and set still follows. Action 3
// takes the same route as action 2 in the test above.
TEST_F(DataPathUpdateTest, EmptyPathStillApplied) {
  DataPathRecord r = attrRecord({});
  r.attributes().intAttrs[3] = 2;
  r.action = 3;
  writer->queues[2].push(r);
  writer->GetDPIFlowData(2);
  EXPECT_EQ(writer->dpFlowsProgrammed.load(), 1u);
  EXPECT_EQ(callNames(), (std::vector<std::string>{"FW_CreateConnectionAttr", "FW_AddAttrINT",
                                                   "FW_SetConnectionAttr",
                                                   "FW_ReleaseConnectionAttr"}));
}

// The counters add up over the steps: not programmed goes 1, 2, 4, while programmed reaches 1 in
// the string step and stays there.
TEST_F(DataPathUpdateTest, FailuresCountAsNotProgrammed) {
  kivtest::LogCapture logs;
  // Unknown filter: nothing reaches the firewall.
  DataPathRecord unknown = attrRecord({5});
  unknown.filterHash = 99;
  writer->queues[0].push(unknown);
  writer->GetDPIFlowData(0);
  EXPECT_EQ(logs.count("failed to find filter with hash (99)"), 1u);
  EXPECT_EQ(writer->dpFlowsNotProgrammed.load(), 1u);
  EXPECT_TRUE(calls().empty());

  // Second application id fails: released, nothing else added or applied.
  oxilfw::control::failCall("FW_AddAttrINT", 2, 22);
  // The record carries a string attribute so that the missing FW_AddAttrSTR shows that the adding
  // stopped at the failed id. It is pushed again in the next step.
  DataPathRecord r = attrRecord({5, 7});
  r.attributes().strAttrs[4] = "GET";
  writer->queues[0].push(r);
  writer->GetDPIFlowData(0);
  EXPECT_EQ(writer->dpFlowsNotProgrammed.load(), 2u);
  EXPECT_EQ(callNames(), (std::vector<std::string>{"FW_CreateConnectionAttr", "FW_AddAttrINT",
                                                   "FW_AddAttrINT", "FW_ReleaseConnectionAttr"}));
  EXPECT_EQ(oxilfw::control::liveHandleCount(), 0u);

  // A failing string attribute is logged and the record still applied.
  oxilfw::control::clearFailures();
  // Call 1 is right because the step before never got as far as a string.
  oxilfw::control::failCall("FW_AddAttrSTR", 1, 22);
  writer->queues[0].push(r);
  writer->GetDPIFlowData(0);
  EXPECT_EQ(logs.count("failed to add STR attribute keyid : 4, value : GET"), 1u);
  EXPECT_EQ(writer->dpFlowsProgrammed.load(), 1u);

  // A failed create: nothing added or applied. A failed apply: the set goes back. Both count
  // as not programmed.
  oxilfw::control::clearFailures();
  // Call numbers count on from earlier steps, so "the next call" is the current count plus one.
  // Record {5} uses up the failing create; {6} is created normally and then meets the failing set,
  // which {5} never reached.
  for (const char* fn : {"FW_CreateConnectionAttr", "FW_SetConnectionAttr"})
    oxilfw::control::failCall(fn, oxilfw::control::callCount(fn) + 1, 22);
  // The recorded list keeps growing, so only the part after this point is compared.
  const size_t before = callNames().size();
  writer->queues[0].push(attrRecord({5}));
  writer->queues[0].push(attrRecord({6}));
  writer->GetDPIFlowData(0);
  EXPECT_EQ(writer->dpFlowsNotProgrammed.load(), 4u);
  EXPECT_EQ(writer->dpFlowsProgrammed.load(), 1u);
  const auto names = callNames();
  EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(before),
                                     names.end()),
            (std::vector<std::string>{"FW_CreateConnectionAttr", "FW_CreateConnectionAttr",
                                      "FW_AddAttrINT", "FW_SetConnectionAttr",
                                      "FW_ReleaseConnectionAttr"}));
  EXPECT_EQ(oxilfw::control::liveHandleCount(), 0u);
}

// A heartbeat counts as a drained record and sets the queue's alive bit. Reading the status clears
// that bit, so a thread that has not answered a new heartbeat by the next read shows as
// BUSY/ABORTED, as queue 2 does in the second read.
TEST_F(DataPathUpdateTest, StatisticsAndThreadStatus) {
  std::map<std::string, uint64_t> stats;
  DataPathRecord heartbeat;
  heartbeat.heartbeat = true;
  writer->queues[2].push(heartbeat);
  writer->GetDPIFlowData(2);
  writer->getStats(stats);
  EXPECT_EQ(stats.size(), 7u);
  EXPECT_EQ(stats["dp_update_queue[2]"], 1u);
  EXPECT_EQ(stats["dp_update_queue[0]"], 0u);
  std::map<std::string, std::string> status;
  writer->getThreadStatus(status);
  EXPECT_EQ(status["dp_update_thread_status_2"], "RUNNING");
  EXPECT_EQ(status["dp_update_thread_status_0"], "BUSY/ABORTED");
  writer->getThreadStatus(status);
  EXPECT_EQ(status["dp_update_thread_status_2"], "BUSY/ABORTED");
}

}  // namespace
