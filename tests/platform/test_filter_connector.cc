// The adapter forwards every slot to the packet-filter function of the same name, arguments in
// order: each check below gives distinct values so a swapped argument or slot shows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "datapath/filter_connector.h"
#include "platform/journal/journal.h"
#include "platform/oxilfw/oxilfw_control.h"
#include "platform/taplet/taplet_control.h"
#include "platform_test_util.h"
#include "support/wait.h"

namespace tc = taplet::control;

namespace {

class FilterConnector : public ::testing::Test {
 protected:
  void SetUp() override {
    tc::reset();
    oxilfw::control::reset();
    tc::setFilters({{"fa", 0x2000001u, true}, {"fb", 2, true}});
    adapter = std::make_shared<quendel::FilterConnectorImpl>();
    filterConnector = adapter;
  }
  void TearDown() override {
    filterConnector.reset();
    simplat::journal::setPath("");
    tc::reset();
  }
  std::shared_ptr<quendel::FilterConnectorAL> adapter;
};

TEST_F(FilterConnector, PacketSlotsForwardTheirArguments) {
  const uint64_t fa = tc::filterHash("fa");
  std::vector<uint8_t> big(3100);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i ^ 0x5A);
  const uint64_t h = tc::injectPacket(big, fa, 99, 2, 12);
  EXPECT_EQ(adapter->GetPktLen(h), 3100u);
  EXPECT_EQ(adapter->GetSegCount(h), 3u);
  std::vector<uint8_t> buf(4000);
  // The buffer really holds 4000 bytes; only the stated size, 3000, is too small for 3100. With
  // the two numbers swapped the copy would fit and the call would return the buffer.
  EXPECT_EQ(adapter->GetPktBuf(h, buf.data(), 3000, 3100), nullptr);  // size honoured
  EXPECT_EQ(adapter->GetPktBuf(h, buf.data(), buf.size(), 3100), buf.data());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), buf.begin()));

  const std::string journal = testutil::tempPath("conn-journal.jsonl");
  simplat::journal::setPath(journal);
  EXPECT_EQ(adapter->SendPkt(fa, 0, 2, h, true), 0);
  simplat::journal::setPath("");
  EXPECT_EQ(tc::currentCounts().mismatched, 0u);
  std::ifstream in(journal);
  std::stringstream text;
  text << in.rdbuf();
  // Connection 99 and kind 12 were given only at injection, so finding them here shows that the
  // handle reached the right packet.
  EXPECT_NE(text.str().find("\"op\":\"send\",\"filter\":\"fa\",\"conn\":99"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\"action\":0,\"type\":2,\"kind\":12,\"len\":3100"), std::string::npos) << text.str();
  unlink(journal.c_str());

  const uint64_t f = tc::injectPacket(std::vector<uint8_t>(64), fa, 1, 1, 5);
  // The 2 differs from the packet's type (1) and kind (5), so the count under 2 can only come from
  // this argument.
  EXPECT_EQ(adapter->PktFree(f, 2), 0);
  EXPECT_EQ(tc::currentCounts().freed.at(2), 1u);
  EXPECT_TRUE(tc::errors().empty());
}

TEST_F(FilterConnector, CounterSlotsReadTheirOwnCounters) {
  const uint64_t fa = tc::filterHash("fa");
  for (int i = 0; i < 4; ++i) adapter->SendPkt(fa, 5, 1, tc::injectPacket(std::vector<uint8_t>(64), fa, 1, 1, 5), true);
  for (int i = 0; i < 3; ++i) adapter->PktFree(tc::injectPacket(std::vector<uint8_t>(64), fa, 1, 1, 5), 1);
  for (int i = 0; i < 2; ++i) adapter->PktFree(tc::injectPacket(std::vector<uint8_t>(64), fa, 1, 1, 10), 3);
  // Four sends, then 3 + 2 = 5 frees: the expected counts 4, 5, 3 and 2 all differ, so two swapped
  // slots can't both pass.
  EXPECT_EQ(adapter->GetPktOutCount(), 4u);
  EXPECT_EQ(adapter->GetPktFreeCount(), 5u);
  EXPECT_EQ(adapter->GetPktFreeCountError(), 3u);
  EXPECT_EQ(adapter->GetPktFreeCountCopy(), 2u);
}

TEST_F(FilterConnector, ControlSlotsReachTheLibrary) {
  char name[64] = {};
  uint32_t index = 0;
  EXPECT_TRUE(adapter->GetFilterInfoFromHash(tc::filterHash("fa"), name, 1, &index));
  EXPECT_STREQ(name, "f");  // capacity honoured
  // Cut to 24 bits this index would read 1.
  EXPECT_EQ(index, 0x2000001u);
  EXPECT_TRUE(adapter->GetFilterInfoFromHash(tc::filterHash("fb"), name, 63, &index));
  EXPECT_STREQ(name, "fb");
  EXPECT_EQ(index, 2u);
  EXPECT_FALSE(adapter->GetFilterInfoFromHash(3, name, 63, &index));

  EXPECT_FALSE(tc::stopRequested());
  adapter->StopOvexService();
  EXPECT_TRUE(tc::stopRequested());

  // Static because a lambda passed as a plain function pointer can't capture locals.
  static std::atomic<void*> seenContext{nullptr};
  static std::atomic<int> seenQueues{0};
  int token = 0;
  // Queues 0, 1 and 2 set bits 1, 2 and 4, which makes 7. The context is stored first, so it is
  // already visible once all the bits are.
  adapter->DpUpdateThreadConnect([](void* ctx, int q) { seenContext = ctx; seenQueues |= 1 << q; return 0; }, &token);
  kivtest::eventually([&] { return seenQueues == 7; });
  EXPECT_EQ(seenQueues.load(), 7);
  EXPECT_EQ(seenContext.load(), &token);
  EXPECT_EQ(tc::dataPathConnects(), 1);
}

}  // namespace
