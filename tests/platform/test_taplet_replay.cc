// Replay of real captures through the packet-filter stand-in with a trivial consumer.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/oxilfw/oxilfw_control.h"
#include "platform/taplet/taplet.h"
#include "platform/taplet/taplet_control.h"
#include "platform_test_util.h"

namespace {

struct Seen {
  uint64_t connId;
  std::string key;
  bool checksumsOk;
  std::thread::id thread;
  uint8_t type, kind;
};

// Reads every packet's bytes like the daemon does and sends it straight back.
struct Consumer {
  std::mutex mutex;
  std::vector<Seen> seen;
  uint64_t unreadable = 0;

  static int onPacket(void* context, PacketDesc* d) {
    auto* self = static_cast<Consumer*>(context);
    std::vector<uint8_t> heap;
    uint8_t stackBuf[1500];
    const uint32_t len = GetPktLen(d->packet);
    void* buf = stackBuf;
    uint64_t size = sizeof stackBuf;
    if (GetSegCount(d->packet) >= 2) {
      heap.resize(len);
      buf = heap.data();
      size = heap.size();
    }
    const auto* bytes = static_cast<const uint8_t*>(GetPktBuf(d->packet, buf, size, len));
    Seen s{d->connId, bytes ? testutil::connectionKey(bytes, len) : "",
           bytes && len > 34 && bytes[12] == 0x08 && testutil::checksumsValid(bytes + 14, len - 14),
           std::this_thread::get_id(), d->type, d->kind};
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      if (bytes == nullptr) ++self->unreadable;
      self->seen.push_back(s);
    }
    SendPkt(d->filterHash, d->kind, d->type, d->packet, true);
    return 0;
  }
};

std::string pcapRoot() {
  const char* src = std::getenv("KIV_SOURCE_DIR");
  return std::string(src ? src : KIV_SOURCE_DIR) + "/../shared/pcaps";
}

std::vector<std::string> allCaptures() {
  std::vector<std::string> out;
  for (const char* sub : {"live", "public", "synth"}) {
    const std::string dir = pcapRoot() + "/" + sub;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.find(".pcap") != std::string::npos) out.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

taplet::control::Options replayOptions(const std::vector<std::string>& captures) {
  taplet::control::Options o;
  o.captures = captures;
  o.waitSeconds = 5;
  return o;
}

class TapletReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    taplet::control::reset();
    oxilfw::control::reset();
  }
  void TearDown() override {
    taplet::control::clearOptions();
    taplet::control::reset();
  }
};

TEST_F(TapletReplay, EveryCaptureDeliversWhatTsharkCountsAsIp) {
  const std::vector<std::string> captures = allCaptures();
  if (captures.empty()) GTEST_SKIP() << "no captures under " << pcapRoot();
  if (!testutil::haveTshark()) GTEST_SKIP() << "tshark not available";
  // tshark is slow to start: ask it about all files at once.
  std::vector<std::future<long>> expected;
  for (const std::string& path : captures)
    expected.push_back(std::async(std::launch::async, testutil::tsharkIpCount, path));

  for (size_t i = 0; i < captures.size(); ++i) {
    SCOPED_TRACE(captures[i]);
    const long want = expected[i].get();
    ASSERT_GE(want, 0) << "tshark failed";
    taplet::control::reset();
    taplet::control::setOptions(replayOptions({captures[i]}));
    Consumer consumer;
    ASSERT_EQ(InitTapletUser(1, Consumer::onPacket, nullptr, &consumer), 0);
    const taplet::control::Summary s = taplet::control::lastSummary();
    EXPECT_EQ(consumer.seen.size(), static_cast<size_t>(want));
    EXPECT_EQ(s.delivered, static_cast<uint64_t>(want));
    EXPECT_EQ(s.sent, s.delivered);
    EXPECT_EQ(s.leaked, 0u);
    EXPECT_EQ(s.errors, 0u);
    EXPECT_EQ(s.mismatched, 0u);
    EXPECT_EQ(consumer.unreadable, 0u);

    // One id per connection, the same for both directions, each connection on one thread.
    std::map<std::string, std::set<uint64_t>> idsOfKey;
    std::map<uint64_t, std::set<std::string>> keysOfId;
    std::map<uint64_t, std::set<std::thread::id>> threadsOfId;
    for (const Seen& p : consumer.seen) {
      idsOfKey[p.key].insert(p.connId);
      keysOfId[p.connId].insert(p.key);
      threadsOfId[p.connId].insert(p.thread);
      EXPECT_TRUE(p.type == 1 || p.type == 2);
      EXPECT_TRUE(p.kind == kTapletKindNormal || p.kind == kTapletKindEnd);
    }
    for (const auto& [key, ids] : idsOfKey) EXPECT_EQ(ids.size(), 1u) << key;
    for (const auto& [id, keys] : keysOfId) EXPECT_EQ(keys.size(), 1u) << id;
    for (const auto& [id, threads] : threadsOfId) EXPECT_EQ(threads.size(), 1u) << id;
    EXPECT_EQ(s.connections.size(), idsOfKey.size());
  }
}

TEST_F(TapletReplay, BothDirectionsShareIdButDifferInType) {
  const std::string path = testutil::tempPath("twoway.pcap");
  using testutil::ipv4Packet;
  using testutil::withEthernet;
  testutil::writePcap(path, 1,
                      {withEthernet(ipv4Packet("10.0.0.1", "10.0.0.2", 40000, 80, 6, 0x02)),
                       withEthernet(ipv4Packet("10.0.0.2", "10.0.0.1", 80, 40000, 6, 0x12)),
                       withEthernet(ipv4Packet("10.0.0.1", "10.0.0.2", 40000, 80, 6, 0x11)),
                       withEthernet(ipv4Packet("10.0.0.2", "10.0.0.1", 80, 40000, 6, 0x04))});
  taplet::control::setOptions(replayOptions({path}));
  Consumer consumer;
  ASSERT_EQ(InitTapletUser(1, Consumer::onPacket, nullptr, &consumer), 0);
  ASSERT_EQ(consumer.seen.size(), 4u);
  for (const Seen& p : consumer.seen) EXPECT_EQ(p.connId, consumer.seen[0].connId);
  EXPECT_NE(consumer.seen[0].type, consumer.seen[1].type);
  EXPECT_EQ(consumer.seen[0].type, consumer.seen[2].type);
  // SYN and SYN-ACK are ordinary; FIN and RST end the connection.
  const uint8_t kinds[4] = {consumer.seen[0].kind, consumer.seen[1].kind, consumer.seen[2].kind,
                            consumer.seen[3].kind};
  EXPECT_EQ(kinds[0], kTapletKindNormal);
  EXPECT_EQ(kinds[1], kTapletKindNormal);
  EXPECT_EQ(kinds[2], kTapletKindEnd);
  EXPECT_EQ(kinds[3], kTapletKindEnd);
  const auto s = taplet::control::lastSummary();
  ASSERT_EQ(s.connections.size(), 1u);
  EXPECT_EQ(s.connections[0].proto, "tcp");
  EXPECT_EQ(s.connections[0].client, "10.0.0.1:40000");
  EXPECT_EQ(s.connections[0].server, "10.0.0.2:80");
  unlink(path.c_str());
}

TEST_F(TapletReplay, LoopRoundsAreDistinctConnectionsSpreadOverShards) {
  const std::string path = testutil::tempPath("many.pcap");
  std::vector<std::vector<uint8_t>> frames;
  for (uint16_t port = 1000; port < 1300; ++port) {
    for (bool reply : {false, true}) {
      auto ip = reply ? testutil::ipv4Packet("10.1.0.2", "10.1.0.1", 53, port, 17)
                      : testutil::ipv4Packet("10.1.0.1", "10.1.0.2", port, 53, 17);
      testutil::setChecksums(ip);
      frames.push_back(testutil::withEthernet(ip));
    }
  }
  testutil::writePcap(path, 1, frames);
  auto o = replayOptions({path});
  o.loop = 3;
  taplet::control::setOptions(o);
  Consumer consumer;
  ASSERT_EQ(InitTapletUser(1, Consumer::onPacket, nullptr, &consumer), 0);
  ASSERT_EQ(consumer.seen.size(), 1800u);
  // Every round is new traffic: new ids and new addresses, both directions still paired, and
  // the checksums still valid.
  std::map<std::string, std::set<uint64_t>> idsOfKey;
  std::map<uint64_t, std::set<std::string>> keysOfId;
  size_t shard[3] = {};
  for (const Seen& p : consumer.seen) {
    idsOfKey[p.key].insert(p.connId);
    keysOfId[p.connId].insert(p.key);
    EXPECT_TRUE(p.checksumsOk) << p.key;
  }
  for (const auto& [id, keys] : keysOfId) {
    EXPECT_EQ(keys.size(), 1u);
    ++shard[id % 3];
  }
  for (const auto& [key, ids] : idsOfKey) EXPECT_EQ(ids.size(), 1u) << key;
  EXPECT_EQ(keysOfId.size(), 900u);
  EXPECT_EQ(idsOfKey.size(), 900u);
  for (size_t n : shard) EXPECT_GT(n, 200u);  // about 300 each
  const auto s = taplet::control::lastSummary();
  EXPECT_EQ(s.rounds, 3u);
  ASSERT_EQ(s.connections.size(), 900u);
  std::set<std::string> clients;
  for (const auto& c : s.connections) clients.insert(c.client);
  EXPECT_EQ(clients.size(), 900u);
  unlink(path.c_str());
}

TEST_F(TapletReplay, SummaryFileIsOneJsonObject) {
  const std::string path = testutil::tempPath("sum.pcap");
  const std::string summary = testutil::tempPath("sum.json");
  testutil::writePcap(path, 1, {testutil::withEthernet(testutil::ipv4Packet("10.0.0.1", "10.0.0.9", 1, 2, 17))});
  auto o = replayOptions({path});
  o.summaryPath = summary;
  taplet::control::setOptions(o);
  // A consumer that frees instead of sending.
  auto freeAll = [](void*, PacketDesc* d) { return PktFree(d->packet, 1), 0; };
  ASSERT_EQ(InitTapletUser(1, freeAll, nullptr, nullptr), 0);
  FILE* f = std::fopen(summary.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[4096] = {};
  ASSERT_GT(std::fread(buf, 1, sizeof buf - 1, f), 0u);
  std::fclose(f);
  const std::string text = buf;
  EXPECT_EQ(text.front(), '{');
  EXPECT_NE(text.find("\"delivered\":1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"sent\":0,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"freed\":{\"0\":0,\"1\":1,\"2\":0,\"3\":0}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"leaked\":0,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"input_errors\":[],\"leaked_handles\":[],"), std::string::npos) << text;
  EXPECT_NE(text.find("\"client\":\"10.0.0.1:1\""), std::string::npos) << text;
  unlink(path.c_str());
  unlink(summary.c_str());
}

// A consumer that only queues each packet on its data-path queue; the data-path callback sends
// the queued packets back, as the daemon's packet path does.
struct QueuedPath {
  struct Pkt {
    uint64_t handle, filterHash;
    uint8_t type, kind;
  };
  std::mutex mutex;
  std::vector<Pkt> queues[3];
  std::set<std::thread::id> deliverers[3];
  std::set<std::thread::id> drainers[3];
  uint64_t offQueue = 0;

  static int onPacket(void* context, PacketDesc* d) {
    auto* self = static_cast<QueuedPath*>(context);
    const uint32_t q = d->dpuSelector % 3;
    std::lock_guard<std::mutex> lock(self->mutex);
    if (q != d->connId % 3) ++self->offQueue;
    self->deliverers[q].insert(std::this_thread::get_id());
    self->queues[q].push_back({d->packet, d->filterHash, d->type, d->kind});
    return 0;
  }
  static int onDrain(void* context, int q) {
    auto* self = static_cast<QueuedPath*>(context);
    std::vector<Pkt> batch;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      batch.swap(self->queues[q]);
      if (!batch.empty()) self->drainers[q].insert(std::this_thread::get_id());
    }
    for (const Pkt& p : batch) SendPkt(p.filterHash, p.kind, p.type, p.handle, true);
    return 0;
  }
};

TEST_F(TapletReplay, DeliveryThreadsDrainTheirOwnDataPathQueue) {
  const std::string path = testutil::tempPath("drain.pcap");
  std::vector<std::vector<uint8_t>> frames;
  for (uint16_t port = 2000; port < 2300; ++port) {
    auto ip = testutil::ipv4Packet("10.2.0.1", "10.2.0.2", port, 80, 6);
    testutil::setChecksums(ip);
    frames.push_back(testutil::withEthernet(ip));
  }
  testutil::writePcap(path, 1, frames);
  auto o = replayOptions({path});
  o.loop = 40;
  // 64 slots per delivery thread against 4000 packets each: the replay keeps waiting for its
  // own packets to end, and only its own draining ends them while it waits.
  o.slots = 64 * 17;
  taplet::control::setOptions(o);
  QueuedPath qp;
  // The poll threads call in with &qp until they are stopped, also when an assertion ends the
  // test early.
  struct StopPolls {
    ~StopPolls() { taplet::control::reset(); }
  } stopPolls;
  ASSERT_EQ(dp_update_thread_connect(QueuedPath::onDrain, &qp), 0);
  ASSERT_EQ(InitTapletUser(1, QueuedPath::onPacket, nullptr, &qp), 0);
  const auto s = taplet::control::lastSummary();
  EXPECT_EQ(s.delivered, 12000u);
  EXPECT_EQ(s.sent, 12000u);
  EXPECT_EQ(s.leaked, 0u);
  EXPECT_EQ(qp.offQueue, 0u);
  taplet::control::reset();
  for (int q = 0; q < 3; ++q) {
    ASSERT_EQ(qp.deliverers[q].size(), 1u) << q;
    EXPECT_EQ(qp.drainers[q].count(*qp.deliverers[q].begin()), 1u) << q;
  }
  unlink(path.c_str());
}

}  // namespace
