// Packet handles, packet access and the library's other calls.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/taplet/taplet.h"
#include "platform/taplet/taplet_control.h"
#include "platform_test_util.h"
#include "support/wait.h"

namespace tc = taplet::control;

namespace {

// Each test starts from a freshly reset library and leaves no options behind. A test either
// injects packets and checks what the calls on their handles return, count and report, or it runs
// a replay, queries the filter table or registers callbacks.
class TapletHandles : public ::testing::Test {
 protected:
  void SetUp() override { tc::reset(); }
  void TearDown() override {
    // SetUp only resets, so clearing here is what keeps the captures, hold or sendFailEvery of one
    // test from reaching the next.
    tc::clearOptions();
    tc::reset();
  }
  // Matches a substring of any recorded error, so a hit proves that the error is in the list, not
  // that the latest call raised it.
  static bool reported(const std::string& needle) {
    for (const std::string& e : tc::errors())
      if (e.find(needle) != std::string::npos) return true;
    return false;
  }
  // Error texts carry handles in this form, lower case and without padding: 12345 becomes 0x3039
  // and zero becomes 0x0. The longest result is 18 characters and a terminator, which fits the 24
  // bytes.
  static std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
  }
};

TEST_F(TapletHandles, SecondEndAndUseAfterEndAreReportedWithTheHandle) {
  const uint64_t h = tc::injectPacket(std::vector<uint8_t>(60, 1), 7, 42, 1, 5);
  ASSERT_NE(h, 0u);
  // A successful send ends the packet just as a free does, so h is stale from here on and the free
  // below counts as a second end.
  EXPECT_EQ(SendPkt(7, 5, 1, h, true), 0);
  EXPECT_NE(PktFree(h, 0), 0);
  EXPECT_TRUE(reported("packet " + hex(h) + " ended twice"));
  EXPECT_EQ(GetPktLen(h), 0u);
  EXPECT_EQ(GetPktBuf(h, nullptr, 0, 60), nullptr);
  EXPECT_TRUE(reported("GetPktLen of packet " + hex(h) + " after its end"));
  // A reused slot does not make an old handle valid again.
  uint64_t again = 0;
  // The low 32 bits identify the slot. Packets are injected until one lands in the slot h had,
  // while the full 64-bit values still differ; the bound stops the search if that slot never comes
  // back.
  for (int i = 0; i < 100000 && (again & 0xFFFFFFFFu) != (h & 0xFFFFFFFFu); ++i) {
    again = tc::injectPacket(std::vector<uint8_t>(60, 2), 7, 43, 1, 5);
    // Packets in other slots are ended at once so they do not pile up; the one that matches stays
    // live for the checks below.
    if ((again & 0xFFFFFFFFu) != (h & 0xFFFFFFFFu)) PktFree(again, 0);
  }
  ASSERT_EQ(again & 0xFFFFFFFFu, h & 0xFFFFFFFFu);
  // The stale handle is refused although its slot is occupied, and the refusal must not end the
  // new packet, which still reports its 60 bytes and can be freed once.
  EXPECT_NE(PktFree(h, 0), 0);
  EXPECT_EQ(GetPktLen(again), 60u);
  EXPECT_EQ(PktFree(again, 0), 0);
  const tc::Summary s = tc::currentCounts();
  // The two kinds of misuse have separate counters: h was freed twice after its send, and it was
  // read twice, by GetPktLen and GetPktBuf.
  EXPECT_EQ(s.errors, 2u);
  EXPECT_EQ(s.useAfterEnd, 2u);
}

TEST_F(TapletHandles, UnknownHandlesAreReported) {
  // Covers both ends of the range, zero and all bits set, and a plain number that no injectPacket
  // call in this test returned.
  for (uint64_t bogus : {0ull, 0xFFFFFFFFFFFFFFFFull, 12345ull}) {
    EXPECT_NE(SendPkt(1, 5, 1, bogus, true), 0);
    EXPECT_TRUE(reported("SendPkt of unknown packet handle " + hex(bogus))) << bogus;
  }
}

TEST_F(TapletHandles, PacketNeverEndedIsReportedAtEndOfInput) {
  const std::string path = testutil::tempPath("leak.pcap");
  std::vector<std::vector<uint8_t>> frames;
  for (uint16_t p = 1; p <= 4; ++p)
    frames.push_back(testutil::withEthernet(testutil::ipv4Packet("10.9.0.1", "10.9.0.2", p, 9, 17)));
  testutil::writePcap(path, 1, frames);
  tc::Options o;
  o.captures = {path};
  o.waitSeconds = 0.2;
  tc::setOptions(o);
  // The callback is a plain function pointer, so the lambda cannot capture; a static carries the
  // kept handle out to the checks.
  static std::atomic<uint64_t> kept{0};
  auto keepOne = [](void*, PacketDesc* d) {
    uint64_t none = 0;
    // The exchange succeeds only while kept is zero, so the first packet is stored and not sent. A
    // failed exchange overwrites none, which is why it is set to zero anew in each call.
    if (!kept.compare_exchange_strong(none, d->packet)) SendPkt(d->filterHash, 5, d->type, d->packet, true);
    return 0;
  };
  ASSERT_EQ(InitTapletUser(1, keepOne, nullptr, nullptr), 0);
  const tc::Summary s = tc::lastSummary();
  // Four frames go in, three are sent back and one is held, so 3 sent plus 1 leaked equals 4
  // delivered.
  EXPECT_EQ(s.delivered, 4u);
  EXPECT_EQ(s.sent, 3u);
  EXPECT_EQ(s.leaked, 1u);
  ASSERT_EQ(s.leakedHandles.size(), 1u);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(s.leakedHandles[0].rfind(hex(kept.load()) + " conn ", 0), 0u) << s.leakedHandles[0];
  EXPECT_TRUE(reported("packet " + hex(kept.load()) + " conn"));
  EXPECT_NE(tc::lastSummaryJson().find("\"leaked\":1,"), std::string::npos);
  unlink(path.c_str());
}

TEST_F(TapletHandles, GetPktBufIsContiguousAndCopiesMultiSegmentPackets) {
  std::vector<uint8_t> small(100), big(4000);
  // The byte pattern lets the comparison with the copy notice segments that are missing or joined
  // wrongly; big[40], for example, is 280 modulo 256, or 24.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(i);
  const uint64_t hs = tc::injectPacket(small, 1, 1, 1, 5);
  const uint64_t hb = tc::injectPacket(big, 1, 2, 1, 5);
  EXPECT_EQ(GetSegCount(hs), 1u);
  EXPECT_EQ(GetSegCount(hb), 3u);
  uint8_t buf1500[1500];
  // One segment: the library's own memory, whatever the caller's buffer.
  const auto* p = static_cast<const uint8_t*>(GetPktBuf(hs, buf1500, sizeof buf1500, 100));
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p, buf1500);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 100), small);
  // Several segments: copied into the caller's buffer, which must be large enough.
  EXPECT_EQ(GetPktBuf(hb, buf1500, sizeof buf1500, 4000), nullptr);
  std::vector<uint8_t> heap(4000);
  EXPECT_EQ(GetPktBuf(hb, heap.data(), heap.size(), 4000), heap.data());
  EXPECT_EQ(heap, big);
  PktFree(hs, 0);
  PktFree(hb, 0);
}

TEST_F(TapletHandles, FreeReasonsAndCountersAddUp) {
  struct Case { uint8_t kind; bool send; uint32_t reason; };
  // Two sends and six frees. Reason 3 appears twice, and 9 stands for a value outside the known
  // reasons.
  const Case cases[] = {{5, true, 0}, {12, true, 0}, {5, false, 0}, {5, false, 1}, {5, false, 2},
                        {10, false, 3}, {10, false, 3}, {5, false, 9}};
  for (const Case& c : cases) {
    const uint64_t h = tc::injectPacket(std::vector<uint8_t>(64), 3, 1, 1, c.kind);
    if (c.send) EXPECT_EQ(SendPkt(3, c.kind, 1, h, true), 0);
    else EXPECT_EQ(PktFree(h, c.reason), 0);
  }
  // The totals must agree with each other: 2 out plus 6 freed makes the 8 packets in, and the
  // freed entries 1, 1, 1, 2 and 1 add up to 6.
  EXPECT_EQ(GetPktOutCount(), 2u);
  EXPECT_EQ(GetPktFreeCount(), 6u);
  EXPECT_EQ(GetPktFreeCountError(), 2u);
  EXPECT_EQ(GetPktFreeCountCopy(), 2u);
  const tc::Summary s = tc::currentCounts();
  EXPECT_EQ(s.freed.at(0), 1u);
  EXPECT_EQ(s.freed.at(1), 1u);
  EXPECT_EQ(s.freed.at(2), 1u);
  EXPECT_EQ(s.freed.at(3), 2u);
  EXPECT_EQ(s.freed.at(4), 1u);  // reasons the library does not know
  TapletUserStats st;
  GetTapletUserStats(&st);
  EXPECT_EQ(st.libtpluser_in, 8u);
  EXPECT_EQ(st.libtpluser_out, 2u);
  // All eight packets are 64 bytes long, so they fall into the bucket below 128.
  EXPECT_EQ(st.pkt_size_lt_128b, 8u);
}

TEST_F(TapletHandles, SendPktWithAnotherFilterOrTypeIsReportedAndScriptedFailuresCount) {
  const uint64_t a = tc::injectPacket(std::vector<uint8_t>(64), 11, 1, 2, 5);
  // A mismatch is counted, yet the send still returns 0 and ends the packet.
  EXPECT_EQ(SendPkt(11, 5, 1, a, true), 0);  // type 1 instead of the packet's 2
  EXPECT_EQ(tc::currentCounts().mismatched, 1u);
  const uint64_t b = tc::injectPacket(std::vector<uint8_t>(64), 11, 1, 2, 5);
  EXPECT_EQ(SendPkt(2, 5, 11, b, true), 0);  // filter hash and type swapped
  EXPECT_EQ(tc::currentCounts().mismatched, 2u);

  tc::Options o;
  o.sendFailEvery = 2;
  o.captures = {"/nonexistent"};
  tc::setOptions(o);
  // The missing capture makes this call fail, but the sends below still follow sendFailEvery.
  ASSERT_NE(InitTapletUser(1, [](void*, PacketDesc*) { return 0; }, nullptr, nullptr), 0);
  int failed = 0;
  for (int i = 0; i < 4; ++i) {
    const uint64_t h = tc::injectPacket(std::vector<uint8_t>(64), 11, 1, 2, 5);
    // With sendFailEvery at 2, two of the four sends return an error.
    failed += SendPkt(11, 5, 2, h, true) != 0;
    EXPECT_NE(PktFree(h, 0), 0);  // a failed send ends the packet too
  }
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(tc::currentCounts().sendFailed, 2u);
}

TEST_F(TapletHandles, FilterTableAnswersNamesAndIndexes) {
  // The third field decides whether a filter can be found: ghost is listed with false, and lookups
  // by its hash or name fail just like those of unknown filters.
  tc::setFilters({{"alpha", 5, true}, {"big", 0x1234567u, true}, {"ghost", 3, false}});
  char name[64];
  uint32_t index = 0;
  ASSERT_TRUE(GetFilterInfoFromHash(tc::filterHash("big"), name, 63, &index));
  EXPECT_STREQ(name, "big");
  EXPECT_EQ(index, 0x1234567u);
  EXPECT_FALSE(GetFilterInfoFromHash(tc::filterHash("ghost"), name, 63, &index));
  EXPECT_FALSE(GetFilterInfoFromHash(12345, name, 63, &index));
  char tiny[4];
  // The length excludes the terminator: 3 characters fit a 4-byte array, and alpha is cut to alp.
  // That is also why 63 goes with the 64-byte array above.
  ASSERT_TRUE(GetFilterInfoFromHash(tc::filterHash("alpha"), tiny, 3, &index));
  EXPECT_STREQ(tiny, "alp");
  IdsFilterStats ids;
  EXPECT_EQ(GetTPLIdsFilterStats("alpha", &ids), 0);
  EXPECT_NE(GetTPLIdsFilterStats("ghost", &ids), 0);
  EXPECT_NE(GetTPLIdsFilterStats("nope", &ids), 0);
  const std::string dir = testutil::tempPath("ids") + "/sub";
  const std::string file = dir + "/filter_stats.txt";
  // The test does not create the sub directory itself, so the dump has to make the missing
  // directories on its way to the file.
  EXPECT_EQ(DumpTPLIdsFilterStats(file.c_str()), 0);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // 19088743 is 0x1234567 in decimal, so the index must reach the file without being cut to 24
  // bits.
  EXPECT_NE(text.str().find("filter: big index: 19088743"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("ghost"), std::string::npos);
  EXPECT_NE(DumpTPLIdsFilterStats("/proc/no/such/place"), 0);
  std::system(("rm -rf " + testutil::tempPath("ids")).c_str());
}

TEST_F(TapletHandles, DefaultFiltersIncludeAnIndexAboveTwentyFourBits) {
  bool big = false;
  for (const char* n : {"nic-0-velorn-sfw", "nic-1-velorn-sfw"}) {
    char name[64];
    uint32_t index = 0;
    ASSERT_TRUE(GetFilterInfoFromHash(tc::filterHash(n), name, 63, &index)) << n;
    // 0xFFFFFF is the largest 24-bit value; one of the two default filters above it is enough.
    big = big || index > 0xFFFFFFu;
  }
  EXPECT_TRUE(big);
}

TEST_F(TapletHandles, DataPathCallbackIsPolledForEachQueue) {
  static std::atomic<int> calls[4];
  static std::atomic<void*> context{nullptr};
  for (auto& c : calls) c = 0;
  auto cb = [](void* ctx, int q) {
    context = ctx;
    // Queues 0 to 2 have their own counters and any other number lands in the last one, which must
    // stay at zero.
    calls[q >= 0 && q < 3 ? q : 3]++;
    return 0;
  };
  int token = 0;
  EXPECT_EQ(dp_update_thread_connect(cb, &token), 0);
  // Two calls for each queue show repeated polling and not a single call at registration.
  kivtest::eventually([&] { return calls[0] >= 2 && calls[1] >= 2 && calls[2] >= 2; });
  EXPECT_GE(calls[0].load(), 2);
  EXPECT_GE(calls[1].load(), 2);
  EXPECT_GE(calls[2].load(), 2);
  EXPECT_EQ(calls[3].load(), 0);
  EXPECT_EQ(context.load(), &token);
  // The callback is given the address of the local token, so polling has to stop before the test
  // returns.
  tc::reset();  // joins the poll threads
}

TEST_F(TapletHandles, HoldKeepsTheFeedBlockedUntilShutdown) {
  const std::string path = testutil::tempPath("hold.pcap");
  testutil::writePcap(path, 1, {testutil::withEthernet(testutil::ipv4Packet("10.0.0.1", "10.0.0.2", 1, 2, 17))});
  tc::Options o;
  o.captures = {path};
  o.hold = true;
  tc::setOptions(o);
  std::atomic<bool> returned{false};
  std::thread feed([&] {
    InitTapletUser(1, [](void*, PacketDesc* d) { return SendPkt(d->filterHash, 5, d->type, d->packet, true), 0; },
                   nullptr, nullptr);
    returned = true;
  });
  kivtest::eventually([&] { return tc::lastSummary().delivered != 0; });
  EXPECT_EQ(tc::lastSummary().delivered, 1u);
  // The packet has already been delivered, so a feed without hold would have time to return here;
  // the pause gives that a chance to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  // A second feed while one runs is refused.
  EXPECT_NE(InitTapletUser(1, [](void*, PacketDesc*) { return 0; }, nullptr, nullptr), 0);
  // Must come before the join, since with hold set the feed thread returns only after the
  // shutdown.
  tc::shutdown();
  feed.join();
  EXPECT_TRUE(returned.load());
  unlink(path.c_str());
}

TEST_F(TapletHandles, IdsCallbacksAreKeptForTheLibrary) {
  // Starts as true so that the check proves the call wrote false when no callback was registered.
  bool registered = true;
  tc::callDropIdsFlow(1, 2, &registered);
  EXPECT_FALSE(registered);
  TapletRegisterDropIDSFlow([](uint64_t f, uint64_t s) { return static_cast<uint32_t>(f + s); });
  TapletRegisterBypassIDSFlow([](uint64_t f, uint64_t s, uint32_t r) { return static_cast<uint32_t>(f * s + r); });
  // The two callbacks use different formulas, so a mix-up would show: 3 + 4 gives 7, and 3 * 4 + 5
  // gives 17.
  EXPECT_EQ(tc::callDropIdsFlow(3, 4, &registered), 7u);
  EXPECT_TRUE(registered);
  EXPECT_EQ(tc::callBypassIdsFlow(3, 4, 5, &registered), 17u);
}

}  // namespace
