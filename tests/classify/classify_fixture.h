// Shared pieces of the classification tests: a packet-filter adapter that knows a few filters
// and records what happens to packets, and the firewall stand-in opened on a clean slate.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/config_cache.h"
#include "config/trie_regex.h"
#include "datapath/filter_connector.h"
#include "datapath/fw_wrappers.h"
#include "platform/oxilfw/oxilfw_control.h"

namespace clstest {

// GetFilterInfoFromHash below knows this hash and no other.
constexpr uint64_t kFilterHash = 0x1234;
constexpr const char* kFilterName = "filter-a";
// In decimal this is 39321, the form in which a test finds it in the log.
constexpr uint64_t kUnknownFilterHash = 0x9999;

// Packets are looked up by handle in a map that a test fills. SendPkt and PktFree only append to
// their lists and leave the map alone, so a handle stays readable after its end and a second end
// shows up only as a second list entry. The methods that touch the map or the lists take mu first.
class FakeConnector : public quendel::FilterConnectorAL {
 public:
  struct Packet {
    std::vector<uint8_t> bytes;
    uint32_t segments = 1;
    bool unreadable = false;
  };

  int32_t SendPkt(uint64_t, uint32_t, uint32_t, uint64_t packet, bool) override {
    std::lock_guard<std::mutex> lock(mu);
    sent.push_back(packet);
    return 0;
  }
  // Copies into the caller's buffer even for a one-segment packet. The result is null for an
  // unknown handle, a packet marked unreadable, or a length above either the buffer size or the
  // stored bytes.
  void* GetPktBuf(uint64_t packet, void* buffer, uint64_t bufferSize, uint32_t length) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = packets.find(packet);
    if (it == packets.end() || it->second.unreadable) return nullptr;
    if (length > bufferSize || length > it->second.bytes.size()) return nullptr;
    memcpy(buffer, it->second.bytes.data(), length);
    return buffer;
  }
  // Ignores the unreadable mark, so such a packet still reports its length while GetPktBuf returns
  // null.
  uint32_t GetPktLen(uint64_t packet) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = packets.find(packet);
    return it == packets.end() ? 0 : static_cast<uint32_t>(it->second.bytes.size());
  }
  // An unknown handle counts as one segment here, where the library's own call gives 0.
  uint32_t GetSegCount(uint64_t packet) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = packets.find(packet);
    return it == packets.end() ? 1 : it->second.segments;
  }
  int32_t PktFree(uint64_t packet, uint32_t reason) override {
    std::lock_guard<std::mutex> lock(mu);
    freed.emplace_back(packet, reason);
    return 0;
  }
  uint64_t GetPktFreeCount() override { return 0; }
  uint64_t GetPktFreeCountError() override { return 0; }
  uint64_t GetPktFreeCountCopy() override { return 0; }
  uint64_t GetPktOutCount() override { return 0; }
  int StopOvexService() override { return 0; }
  int DpUpdateThreadConnect(TapletDpUpdateCallback, void*) override { return 0; }
  bool GetFilterInfoFromHash(uint64_t filterHash, char* name, uint32_t capacity,
                             uint32_t* index) override {
    if (filterHash != kFilterHash) return false;
    // The capacity counts characters without the terminator, so the caller's array needs one byte
    // more: with capacity 8 the name "filter-a" fits whole and the ninth byte takes the
    // terminator.
    snprintf(name, capacity + 1, "%s", kFilterName);
    *index = 5;
    return true;
  }

  std::mutex mu;
  std::map<uint64_t, Packet> packets;
  std::vector<uint64_t> sent;
  std::vector<std::pair<uint64_t, uint32_t>> freed;
};

// Opens the firewall stand-in afresh and installs a FakeConnector for the test's length.
class FirewallTest : public ::testing::Test {
 protected:
  // The old connector is saved before it is replaced, so that TearDown can put it back. The empty
  // trie means that no pattern matches until a test installs its own.
  void SetUp() override {
    oxilfw::control::reset();
    oxilfw::control::setJournal("");
    ASSERT_EQ(initFirewallLib(&fwHandle), 0);
    connector = std::make_shared<FakeConnector>();
    saved = filterConnector;
    filterConnector = connector;
    installTrie({});
  }
  // The connector and the active trie outlive the test object, so both are put back here;
  // otherwise the next test would start with this one's patterns.
  void TearDown() override {
    exitFirewallLib(&fwHandle);
    filterConnector = saved;
    installTrie({});
  }

  // Makes a trie of (expression, id byte) pairs active, stamped with `generation`.
  static void installTrie(const std::vector<std::pair<std::string, uint8_t>>& patterns,
                          uint64_t generation = 0) {
    // The trie gets its expressions and generation before it becomes the active one, so no reader
    // of the active trie meets it half filled.
    auto trie = std::make_shared<quendel::TrieRegexInterface>(0);
    for (const auto& p : patterns) EXPECT_TRUE(trie->addExpression(p.first, idOf(p.second)));
    trie->generation = generation;
    ConfigCache::GetInstance()->ReplaceActiveTrie(trie);
  }
  // Only byte 8 differs between ids, which is why tests compare that byte alone.
  static Uuid idOf(uint8_t b) {
    Uuid id{};
    id[8] = b;
    return id;
  }

  uint64_t fwHandle = 0;
  std::shared_ptr<FakeConnector> connector;
  std::shared_ptr<quendel::FilterConnectorAL> saved;
};

}  // namespace clstest
