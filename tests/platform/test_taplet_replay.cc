// Replay of real captures through the packet-filter stand-in with a trivial consumer.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/journal/journal.h"
#include "platform/taplet/taplet.h"
#include "platform/taplet/taplet_control.h"
#include "platform_test_util.h"

namespace {

// One delivered packet as the consumer saw it. Everything is copied out here because the checks
// run after the replay, when the packet's handle has ended and its bytes can no longer be read. An
// unreadable packet gets an empty key and checksumsOk false.
struct Seen {
  uint64_t connId;
  std::string key;
  bool checksumsOk;
  std::thread::id thread;
  uint8_t type, kind;
  uint32_t dpuSelector;
};

// Reads every packet's bytes like the daemon does and sends it straight back.
struct Consumer {
  // Guards seen and unreadable, since several delivery threads run onPacket at once. The tests
  // read both without the lock, which holds because they do so after InitTapletUser has returned.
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
    // A packet in two or more segments gets a heap buffer of its full length, so its size is not
    // bound by the 1500 bytes on the stack. The heap vector lives outside this block because bytes
    // may point into it until the function ends.
    if (GetSegCount(d->packet) >= 2) {
      heap.resize(len);
      buf = heap.data();
      size = heap.size();
    }
    // The packet is read through the returned pointer, never through buf directly, and a null
    // return marks the packet as unreadable.
    const auto* bytes = static_cast<const uint8_t*>(GetPktBuf(d->packet, buf, size, len));
    // The null and length tests come first so that bytes[12] is not read from a missing or short
    // frame. 34 is 14 bytes of Ethernet plus a 20-byte IPv4 header, and 0x08 is the first byte of
    // EtherType 0x0800. An IPv6 frame (0x86DD) therefore records false, which is no sign of a bad
    // checksum.
    Seen s{d->connId, bytes ? testutil::connectionKey(bytes, len) : "",
           bytes && len > 34 && bytes[12] == 0x08 && testutil::checksumsValid(bytes + 14, len - 14),
           std::this_thread::get_id(), d->type, d->kind, d->dpuSelector};
    {
      // Recording comes before SendPkt, and a connection stays on one thread, so the packets of
      // one connection stand in seen in capture order. Packets of different connections may be
      // mixed in any order.
      std::lock_guard<std::mutex> lock(self->mutex);
      if (bytes == nullptr) ++self->unreadable;
      self->seen.push_back(s);
    }
    // Sending ends the handle, so this has to follow the last use of bytes. The lock is already
    // released here, so delivery threads do not queue up behind each other's sends.
    SendPkt(d->filterHash, d->kind, d->type, d->packet, true);
    return 0;
  }
};

// The environment variable wins over the path compiled in under the same name, so a built test can
// be pointed at another source tree. The captures lie beside that tree, not in it.
std::string pcapRoot() {
  const char* src = std::getenv("KIV_SOURCE_DIR");
  return std::string(src ? src : KIV_SOURCE_DIR) + "/../shared/pcaps";
}

// A missing directory is skipped, so the list may be empty and the caller has to handle that. The
// name test is a substring match: "a.pcapng" is taken as well as "a.pcap". Sorting gives a stable
// order, which readdir does not promise.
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

// The wait bounds how long a replay holds out for handles that do not end, so a consumer that
// loses packets gives a failed check instead of a hanging test.
taplet::control::Options replayOptions(const std::vector<std::string>& captures) {
  taplet::control::Options o;
  o.captures = captures;
  o.waitSeconds = 5;
  return o;
}

// Options, errors and the last summary live in taplet::control and not in the fixture, so they
// would carry over from one test to the next. Each test therefore starts from a reset and leaves
// neither options nor poll threads behind.
class TapletReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    taplet::control::reset();
  }
  void TearDown() override {
    taplet::control::clearOptions();
    taplet::control::reset();
  }
};

// Compares the replay with an independent count by tshark, then checks that connection ids and
// connection keys map one to one. Without captures or tshark the test is skipped, not failed.
TEST_F(TapletReplay, EveryCaptureDeliversWhatTsharkCountsAsIp) {
  const std::vector<std::string> captures = allCaptures();
  if (captures.empty()) GTEST_SKIP() << "no captures under " << pcapRoot();
  if (!testutil::haveTshark()) GTEST_SKIP() << "tshark not available";
  // tshark is slow to start: ask it about all files at once.
  std::vector<std::future<long>> expected;
  // std::launch::async forces real threads; a deferred launch would run the counts one by one at
  // get(). expected[i] belongs to captures[i]. If an assertion ends the test early, the remaining
  // futures still block in their destructors until their tshark has finished.
  for (const std::string& path : captures)
    expected.push_back(std::async(std::launch::async, testutil::tsharkIpCount, path));

  for (size_t i = 0; i < captures.size(); ++i) {
    SCOPED_TRACE(captures[i]);
    const long want = expected[i].get();
    ASSERT_GE(want, 0) << "tshark failed";
    // Each capture starts from a reset and has its own consumer, so the figures below belong to
    // this one file.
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
    // The two maps check opposite mistakes: idsOfKey finds a connection split over several ids,
    // for example one per direction, and keysOfId finds two connections that share an id.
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
  // The last argument is the TCP flags byte: 0x02 is SYN, 0x12 SYN+ACK, 0x11 FIN+ACK and 0x04 RST.
  // The packets alternate in direction, so 0 and 2 come from the client, 1 and 3 from the server.
  testutil::writePcap(path, 1,
                      {withEthernet(ipv4Packet("10.0.0.1", "10.0.0.2", 40000, 80, 6, 0x02)),
                       withEthernet(ipv4Packet("10.0.0.2", "10.0.0.1", 80, 40000, 6, 0x12)),
                       withEthernet(ipv4Packet("10.0.0.1", "10.0.0.2", 40000, 80, 6, 0x11)),
                       withEthernet(ipv4Packet("10.0.0.2", "10.0.0.1", 80, 40000, 6, 0x04))});
  taplet::control::setOptions(replayOptions({path}));
  Consumer consumer;
  ASSERT_EQ(InitTapletUser(1, Consumer::onPacket, nullptr, &consumer), 0);
  // An assertion and not an expectation, because the lines below index seen[0] to seen[3]. The
  // indexes match the capture order since all four packets belong to one connection and so to one
  // thread.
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
  // The client is the side that sent the first packet, here the SYN from port 40000.
  EXPECT_EQ(s.connections[0].client, "10.0.0.1:40000");
  EXPECT_EQ(s.connections[0].server, "10.0.0.2:80");
  unlink(path.c_str());
}

// 300 ports in two directions make 600 frames; three rounds make 1800 packets and 900 connections.
// The ports repeat in each round, so 900 distinct clients can only come from addresses that change
// with the round.
TEST_F(TapletReplay, LoopRoundsAreDistinctConnectionsSpreadOverShards) {
  const std::string path = testutil::tempPath("many.pcap");
  std::vector<std::vector<uint8_t>> frames;
  for (uint16_t port = 1000; port < 1300; ++port) {
    for (bool reply : {false, true}) {
      auto ip = reply ? testutil::ipv4Packet("10.1.0.2", "10.1.0.1", 53, port, 17)
                      : testutil::ipv4Packet("10.1.0.1", "10.1.0.2", port, 53, 17);
      // The checksums have to be right in the capture, or checksumsOk could not show that they
      // still are after a round's addresses were rewritten.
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
    // Counts connections, not packets, by id modulo 3. An even spread of 900 gives 300 each; the
    // bound of 200 leaves room for chance but catches ids that favour one shard.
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
  // One byte less than the buffer is read, so the zero that ends the string below is still there.
  ASSERT_GT(std::fread(buf, 1, sizeof buf - 1, f), 0u);
  std::fclose(f);
  const std::string text = buf;
  // With exceptions turned off, a parse error yields a discarded value, for which is_object() is
  // false. The searches that follow also pin the exact spelling: the comma in "delivered":1, keeps
  // 10 or 12 from matching.
  EXPECT_TRUE(nlohmann::json::parse(text, nullptr, false).is_object()) << text;
  EXPECT_NE(text.find("\"delivered\":1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"sent\":0,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"freed\":{\"0\":0,\"1\":1,\"2\":0,\"3\":0}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"leaked\":0,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"input_errors\":[],\"leaked_handles\":[],"), std::string::npos) << text;
  EXPECT_NE(text.find("\"client\":\"10.0.0.1:1\""), std::string::npos) << text;
  unlink(path.c_str());
  unlink(summary.c_str());
}

// UDP connections from port `first` on, `packets` each, interleaved; each packet carries its
// place in its connection in the first two payload bytes.
std::string writeInterleaved(const std::string& name, uint16_t first, int conns, int packets) {
  const std::string path = testutil::tempPath(name);
  std::vector<std::vector<uint8_t>> frames;
  for (int seq = 0; seq < packets; ++seq) {
    for (int c = 0; c < conns; ++c) {
      auto ip = testutil::ipv4Packet("10.3.0.1", "10.3.0.2", static_cast<uint16_t>(first + c), 80, 17);
      // Offset 28 is the start of the UDP payload: 20 bytes of IPv4 header and 8 of UDP. The place
      // is stored high byte first, so 300 becomes 0x01 0x2C. The checksums are set afterwards
      // because the UDP one covers these bytes.
      ip[28] = static_cast<uint8_t>(seq >> 8);
      ip[29] = static_cast<uint8_t>(seq);
      testutil::setChecksums(ip);
      frames.push_back(testutil::withEthernet(ip));
    }
  }
  testutil::writePcap(path, 1, frames);
  return path;
}

// Reverses writeInterleaved on a whole frame, hence the 14 extra bytes of Ethernet: 0x01 0x2C at
// offsets 42 and 43 gives 300. The frame must hold at least 44 bytes.
int sequenceOf(const uint8_t* frame) { return frame[14 + 28] << 8 | frame[14 + 29]; }

TEST_F(TapletReplay, TheSummaryFileIsNeverSeenHalfWritten) {
  const std::string path = writeInterleaved("whole.pcap", 10000, 1000, 1);
  const std::string summary = testutil::tempPath("whole.json");
  // A file left by an earlier run would be read as this run's summary.
  unlink(summary.c_str());
  auto o = replayOptions({path});
  o.loop = 100;  // 100000 connections to list
  o.summaryPath = summary;
  taplet::control::setOptions(o);
  // Reads the file whenever it is there, as a test waiting for the summary does, until the
  // replay has returned.
  std::atomic<bool> returned{false};
  // broken decides the test; reads just tells in the failure message how many times the file was
  // seen with content.
  std::atomic<int> reads{0}, broken{0};
  std::thread reader([&] {
    while (!returned.load()) {
      std::ifstream in(summary);
      if (!in) continue;
      std::stringstream text;
      text << in.rdbuf();
      // A file that is absent or empty is tried again and counts neither as a read nor as broken.
      if (text.str().empty()) continue;
      ++reads;
      if (!nlohmann::json::parse(text.str(), nullptr, false).is_object()) ++broken;
    }
  });
  Consumer consumer;
  // An expectation, so that the lines below run even when the replay fails: the reader loops until
  // returned is set, and destroying a thread that was not joined would terminate the process.
  EXPECT_EQ(InitTapletUser(1, Consumer::onPacket, nullptr, &consumer), 0);
  returned = true;
  reader.join();
  EXPECT_EQ(broken.load(), 0) << "of " << reads.load() << " reads";
  const auto whole = nlohmann::json::parse(std::ifstream(summary), nullptr, false);
  ASSERT_TRUE(whole.is_object());
  EXPECT_EQ(whole["connections"].size(), 100000u);
  unlink(summary.c_str());
  unlink(path.c_str());
}

// 50 connections of 40 interleaved packets over four delivery threads: each connection must arrive
// as 0, 1, ... 39 and on a single thread.
TEST_F(TapletReplay, EachConnectionKeepsItsOrderOnOneDeliveryThread) {
  const std::string path = writeInterleaved("order.pcap", 3000, 50, 40);
  auto o = replayOptions({path});
  o.threads = 4;
  taplet::control::setOptions(o);
  struct Order {
    std::mutex mutex;
    std::map<uint64_t, std::vector<int>> seqs;
    std::map<uint64_t, std::set<std::thread::id>> threads;
  } order;
  auto onPacket = [](void* context, PacketDesc* d) {
    auto* self = static_cast<Order*>(context);
    uint8_t buf[1500];
    const auto* bytes = static_cast<const uint8_t*>(GetPktBuf(d->packet, buf, sizeof buf, d->pktLen));
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      // An unreadable packet is recorded as -1, so it shows up as a wrong sequence and not as a
      // missing entry.
      self->seqs[d->connId].push_back(bytes ? sequenceOf(bytes) : -1);
      self->threads[d->connId].insert(std::this_thread::get_id());
    }
    SendPkt(d->filterHash, d->kind, d->type, d->packet, true);
    return 0;
  };
  ASSERT_EQ(InitTapletUser(1, onPacket, nullptr, &order), 0);
  ASSERT_EQ(order.seqs.size(), 50u);
  std::set<std::thread::id> all;
  std::vector<int> want(40);
  for (int i = 0; i < 40; ++i) want[i] = i;
  for (const auto& [conn, seqs] : order.seqs) {
    EXPECT_EQ(seqs, want) << conn;
    EXPECT_EQ(order.threads[conn].size(), 1u) << conn;
    all.insert(order.threads[conn].begin(), order.threads[conn].end());
  }
  EXPECT_EQ(all.size(), 4u);  // several library threads deliver
  unlink(path.c_str());
}

TEST_F(TapletReplay, DataPathSelectorIsTheConnectionsOwnNotItsDeliveryThreads) {
  const std::string path = writeInterleaved("selector.pcap", 4000, 300, 2);
  auto o = replayOptions({path});
  o.loop = 3;
  taplet::control::setOptions(o);
  Consumer consumer;
  ASSERT_EQ(InitTapletUser(1, Consumer::onPacket, nullptr, &consumer), 0);
  ASSERT_EQ(consumer.seen.size(), 1800u);
  std::map<uint64_t, std::set<uint32_t>> selectorsOfConn;
  // If the selector followed the delivery thread, each thread would reach a single queue here.
  // Selectors are reduced modulo 3 because that is the number of data-path queues.
  std::map<std::thread::id, std::set<uint32_t>> queuesOfThread;
  for (const Seen& p : consumer.seen) {
    selectorsOfConn[p.connId].insert(p.dpuSelector);
    queuesOfThread[p.thread].insert(p.dpuSelector % 3);
  }
  for (const auto& [conn, selectors] : selectorsOfConn) EXPECT_EQ(selectors.size(), 1u) << conn;
  // Each delivery thread's connections go back through every data-path queue.
  ASSERT_EQ(queuesOfThread.size(), 3u);
  for (const auto& [thread, queues] : queuesOfThread) EXPECT_EQ(queues.size(), 3u);
  unlink(path.c_str());
}


// The callback only queues packets, and 12000 packets (300 connections in 40 rounds) pass through
// 256 slots. The replay can finish only if the poll threads keep ending handles while the feed is
// waiting.
TEST_F(TapletReplay, PacketsEndingOnlyThroughThePollThreadsAllEnd) {
  const std::string path = writeInterleaved("drain.pcap", 2000, 300, 1);
  auto o = replayOptions({path});
  o.loop = 40;
  // Far fewer slots than packets: the feed keeps waiting for handles that only the poll
  // threads end.
  o.slots = 256;
  taplet::control::setOptions(o);
  testutil::QueuedPath qp;
  // The poll threads call in with &qp until they are stopped, also when an assertion ends the
  // test early.
  struct StopPolls {
    // stopPolls is declared after qp and so destroyed before it: the poll threads are stopped
    // while the object they call into still exists.
    ~StopPolls() { taplet::control::reset(); }
  } stopPolls;
  // Connected before the feed starts, since nothing else ends the packets once all the slots are
  // taken.
  ASSERT_EQ(dp_update_thread_connect(testutil::QueuedPath::onDrain, &qp), 0);
  ASSERT_EQ(InitTapletUser(1, testutil::QueuedPath::onPacket, nullptr, &qp), 0);
  const auto s = taplet::control::lastSummary();
  EXPECT_EQ(s.delivered, 12000u);
  EXPECT_EQ(s.sent, 12000u);
  EXPECT_EQ(s.leaked, 0u);
  EXPECT_EQ(s.errors, 0u);
  // Stops the poll threads before the sets in qp are read without a lock. The summary was copied
  // above, ahead of this reset.
  taplet::control::reset();
  // One poll thread per queue, none of them a delivery thread.
  std::set<std::thread::id> pollers;
  for (int q = 0; q < 3; ++q) {
    // Has to be an assertion, because the next line dereferences begin().
    ASSERT_EQ(qp.drainers[q].size(), 1u) << q;
    pollers.insert(*qp.drainers[q].begin());
    EXPECT_EQ(qp.deliverers.count(*qp.drainers[q].begin()), 0u) << q;
  }
  EXPECT_EQ(pollers.size(), 3u);
  unlink(path.c_str());
}

// Packets the callback keeps: their handles and the bytes read at delivery. Signals when
// `want` are kept.
struct Keeper {
  // Guards kept, which delivery threads fill while another thread may wait on it or walk through
  // it.
  std::mutex mutex;
  std::condition_variable full;
  size_t want = 0;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> kept;

  // Returns without sending or freeing, so the handle stays open and its slot stays taken until
  // someone calls PktFree on it. The bytes are copied so that they can be compared with the slot's
  // content later.
  static int onPacket(void* context, PacketDesc* d) {
    auto* self = static_cast<Keeper*>(context);
    uint8_t buf[1500];
    const auto* bytes = static_cast<const uint8_t*>(GetPktBuf(d->packet, buf, sizeof buf, d->pktLen));
    std::lock_guard<std::mutex> lock(self->mutex);
    self->kept.emplace_back(d->packet, std::vector<uint8_t>(bytes, bytes + d->pktLen));
    if (self->kept.size() == self->want) self->full.notify_all();
    return 0;
  }
  void waitFull() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a signal sent before the wait began as well as spurious wakeups. With
    // want left at 0 it returns at once.
    full.wait(lock, [&] { return kept.size() >= want; });
  }
  void freeAll() {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& k : kept) PktFree(k.first, 0);
  }
};

// Nothing is freed until all 500 packets (100 connections of 5) are kept, so the default pool must
// hold at least 500 at once; with fewer slots the ender would wait for packets that cannot be
// delivered.
TEST_F(TapletReplay, BytesStayInTheirSlotUntilTheHandleEnds) {
  const std::string path = writeInterleaved("kept.pcap", 5000, 100, 5);
  taplet::control::setOptions(replayOptions({path}));
  Keeper keeper;
  keeper.want = 500;
  // Ends every packet once the feed has read the whole capture, each after comparing its bytes
  // with what they were at delivery.
  std::thread ender([&] {
    // Runs on its own thread because InitTapletUser, called below, does not return until the
    // handles have ended or its wait is over. Holding the mutex afterwards delays no delivery, as
    // all 500 have been made.
    keeper.waitFull();
    std::lock_guard<std::mutex> lock(keeper.mutex);
    for (const auto& [handle, bytes] : keeper.kept) {
      uint8_t buf[1500];
      const auto* now = static_cast<const uint8_t*>(GetPktBuf(handle, buf, sizeof buf, GetPktLen(handle)));
      // Compared before PktFree, because the slot may be reused once the handle ends. This order
      // is also what keeps useAfterEnd at 0.
      EXPECT_TRUE(now != nullptr && std::vector<uint8_t>(now, now + GetPktLen(handle)) == bytes);
      PktFree(handle, 0);
    }
  });
  ASSERT_EQ(InitTapletUser(1, Keeper::onPacket, nullptr, &keeper), 0);
  ender.join();
  const auto s = taplet::control::lastSummary();
  EXPECT_EQ(s.delivered, 500u);
  EXPECT_EQ(s.freed.at(0), 500u);
  EXPECT_EQ(s.leaked, 0u);
  EXPECT_EQ(s.useAfterEnd, 0u);
  unlink(path.c_str());
}

// The capture holds 300 packets and the pool 256 slots. The first 256 are delivered and kept, the
// next finds no slot, and after 0.2 seconds the feed gives up on the other 44. The call still
// returns 0; the failure shows in errors() and in the leaked count.
TEST_F(TapletReplay, APoolThatNeverFreesUpAbandonsTheInputAfterTheWait) {
  const std::string path = writeInterleaved("abandon.pcap", 7000, 100, 3);
  auto o = replayOptions({path});
  o.slots = 256;
  o.waitSeconds = 0.2;
  taplet::control::setOptions(o);
  Keeper keeper;
  ASSERT_EQ(InitTapletUser(1, Keeper::onPacket, nullptr, &keeper), 0);
  const auto s = taplet::control::lastSummary();
  EXPECT_EQ(s.delivered, 256u);
  EXPECT_EQ(s.leaked, 256u);
  bool said = false;
  for (const std::string& e : taplet::control::errors())
    said = said || e.find("no free packet slot") != std::string::npos;
  EXPECT_TRUE(said);
  // The kept handles are still open after the replay has given up on them, so the test ends them
  // itself.
  keeper.freeAll();
  unlink(path.c_str());
}

// The caller may end the process as soon as the replay returns: every line appended to the
// journal before the last packet ended is in the file by then.
TEST_F(TapletReplay, TheJournalIsWrittenWhenTheReplayReturns) {
  const std::string path = writeInterleaved("journal.pcap", 8000, 100, 30);
  const std::string journal = testutil::tempPath("replay-journal.jsonl");
  unlink(journal.c_str());
  simplat::journal::setPath(journal);
  taplet::control::setOptions(replayOptions({path}));
  // Static because a lambda used as a plain function pointer cannot capture, and the context is
  // already taken by the consumer. It is set to zero below because a static keeps its value when
  // the test is repeated in one process.
  static std::atomic<int> delivered{0};
  delivered = 0;
  // Before ending the last packet the consumer appends lines that take the journal far longer
  // to write than to take.
  auto onPacket = [](void* context, PacketDesc* d) {
    // The atomic increment lets exactly one call see 3000, the size of the capture (100
    // connections of 30). That packet is not yet ended here, so the replay cannot return before
    // the lines are appended: 400 of 64 KiB, about 25 MiB.
    if (++delivered == 3000) {
      const std::string big(64 * 1024, 'x');
      for (int i = 0; i < 400; ++i)
        simplat::journal::append(simplat::journal::Event{{"op", "late"}, {"text", big}});
    }
    return Consumer::onPacket(context, d);
  };
  Consumer consumer;
  ASSERT_EQ(InitTapletUser(1, onPacket, nullptr, &consumer), 0);
  // Read straight after the return, with no wait or flush, since that is the promise under test.
  // Each match adds 1: one "send" line per packet and one "late" line per append.
  std::ifstream in(journal);
  size_t sends = 0, late = 0;
  for (std::string line; std::getline(in, line);) {
    sends += line.find("\"op\":\"send\"") != std::string::npos;
    late += line.find("\"op\":\"late\"") != std::string::npos;
  }
  simplat::journal::setPath("");
  EXPECT_EQ(sends, 3000u);
  EXPECT_EQ(late, 400u);
  unlink(journal.c_str());
  unlink(path.c_str());
}

}  // namespace
