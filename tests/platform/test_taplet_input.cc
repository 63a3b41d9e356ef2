// Capture input: link types, bad files, frames that are not IP or too short.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fstream>
#include <mutex>
#include <set>

#include "platform/oxilfw/oxilfw_control.h"
#include "platform/taplet/taplet.h"
#include "platform/taplet/taplet_control.h"
#include "platform_test_util.h"

namespace tc = taplet::control;
using testutil::ipv4Packet;
using testutil::withEthernet;

namespace {

// Feeds small generated captures to InitTapletUser and checks which frames reach the packet
// callback and in what form. TapletInput::replay sets the options and passes a Collected as
// context; its onPacket copies each frame and connection id, then ends the packet. Log text goes
// through logSink into the shared logged vector, where tests look for the reason of a failure.
// Tests that need other options call InitTapletUser themselves, and the last one captures live on
// loopback.
struct Collected {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint64_t> connIds;
  static int onPacket(void* ctx, PacketDesc* d) {
    auto* self = static_cast<Collected*>(ctx);
    uint8_t buf[1500];
    // The result may point into the library's memory or into buf, so the bytes are copied out
    // before SendPkt ends the packet.
    const auto* p = static_cast<const uint8_t*>(GetPktBuf(d->packet, buf, sizeof buf, d->pktLen));
    {
      // One lock covers both vectors, so a frame and its connection id keep the same index even if
      // callbacks overlap.
      std::lock_guard<std::mutex> lock(self->mutex);
      self->frames.emplace_back(p, p + GetPktLen(d->packet));
      self->connIds.push_back(d->connId);
    }
    SendPkt(d->filterHash, d->kind, d->type, d->packet, true);
    return 0;
  }
};

// Global because the log callback receives no context pointer; SetUp empties it for each test.
std::vector<std::string> logged;
int logSink(int level, const char* text) {
  // The level goes in front of the text, which is why expectations begin with a number, as in "2
  // cannot read capture ".
  logged.push_back(std::to_string(level) + " " + text);
  return 0;
}

class TapletInput : public ::testing::Test {
 protected:
  void SetUp() override {
    tc::reset();
    oxilfw::control::reset();
    logged.clear();
  }
  void TearDown() override {
    tc::clearOptions();
    tc::reset();
    for (const std::string& p : files) unlink(p.c_str());
  }
  // Creates nothing: it notes the path for deletion in TearDown and returns a copy, which stays
  // valid when the vector grows.
  std::string file(const std::string& name) {
    files.push_back(testutil::tempPath(name));
    return files.back();
  }
  // Replaces all options with a fresh set, so nothing from an earlier replay in the same test
  // carries over. The result is InitTapletUser's own, 0 on success.
  int replay(const std::string& path, Collected& c) {
    tc::Options o;
    o.captures = {path};
    o.waitSeconds = 2;
    tc::setOptions(o);
    return InitTapletUser(1, Collected::onPacket, logSink, &c);
  }
  std::vector<std::string> files;
};

// Takes head by value, so the caller's header bytes stay unchanged and can be used again.
std::vector<uint8_t> cat(std::vector<uint8_t> head, const std::vector<uint8_t>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST_F(TapletInput, EveryLinkTypeBecomesTheSameEthernetFrame) {
  const std::vector<uint8_t> ip = ipv4Packet("192.0.2.1", "192.0.2.2", 5000, 53, 17);
  // Twelve address bytes, the 0x8100 tag with VLAN 5, then type 0x0800: 18 bytes before the IP
  // header.
  std::vector<uint8_t> vlan = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x81, 0x00, 0x00, 0x05, 0x08, 0x00};
  // The Linux cooked header has 16 bytes with the protocol in the last two, so setting byte 14 to
  // 0x08 gives 0x0800, IPv4.
  std::vector<uint8_t> sll(16, 0);
  sll[14] = 0x08;
  // Four bytes of address family, the value 2 in little-endian order.
  std::vector<uint8_t> nullHdr = {2, 0, 0, 0};
  struct Case { const char* name; uint32_t dlt; std::vector<uint8_t> frame; };
  const Case cases[] = {
      {"en10mb", 1, withEthernet(ip)},
      {"vlan", 1, cat(vlan, ip)},
      {"raw", 101, ip},
      {"raw12", 12, ip},
      {"ipv4", 228, ip},
      {"null", 0, cat(nullHdr, ip)},
      {"linux_sll", 113, cat(sll, ip)},
  };
  std::set<uint64_t> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(std::string(c.name) + ".pcap");
    testutil::writePcap(path, c.dlt, {c.frame});
    tc::reset();
    Collected got;
    ASSERT_EQ(replay(path, got), 0);
    ASSERT_EQ(got.frames.size(), 1u);
    const std::vector<uint8_t>& f = got.frames[0];
    // Each case must come out with a plain 14-byte header: the VLAN frame loses its 4-byte tag,
    // and raw IP gains a header.
    ASSERT_EQ(f.size(), 14 + ip.size());
    EXPECT_EQ(f[12], 0x08);
    EXPECT_EQ(f[13], 0x00);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 14, f.end()), ip);
    ids.insert(got.connIds[0]);
  }
  EXPECT_EQ(ids.size(), 1u);  // the connection does not depend on the link type
}

TEST_F(TapletInput, FilesThatAreNoCaptureGiveAClearError) {
  const std::string junk = file("junk.pcap");
  std::ofstream(junk) << "this is not a capture file at all\n";
  const std::string unknownLink = file("link147.pcap");
  // The file itself is well formed; its link type is the reason for the refusal.
  testutil::writePcap(unknownLink, 147, {ipv4Packet("1.1.1.1", "2.2.2.2", 1, 2, 17)});
  const std::string empty = file("empty.pcap");
  std::ofstream(empty).close();
  struct Case { std::string path; std::string message; };
  const Case cases[] = {
      {"/nonexistent/x.pcap", "/nonexistent/x.pcap"},
      {junk, junk},
      {unknownLink, "unsupported link type 147"},
      {empty, empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Emptied for each case, so that logged.back() below cannot be a message from the previous
    // file.
    logged.clear();
    Collected got;
    EXPECT_NE(replay(c.path, got), 0);
    EXPECT_TRUE(got.frames.empty());
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().rfind("2 cannot read capture ", 0), 0u) << logged.back();
    EXPECT_NE(logged.back().find(c.message), std::string::npos) << logged.back();
  }
}

TEST_F(TapletInput, TruncatedFileKeepsItsCompletePacketsAndSaysSo) {
  const std::string path = file("trunc.pcap");
  std::vector<std::vector<uint8_t>> frames;
  for (uint16_t p = 1; p <= 3; ++p) frames.push_back(withEthernet(ipv4Packet("10.0.0.1", "10.0.0.2", p, 80, 6)));
  testutil::writePcap(path, 1, frames);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A frame has 14 Ethernet bytes and at least 20 of IP, so removing 20 bytes damages the third
  // record and leaves the first two whole.
  bytes.resize(bytes.size() - 20);  // cut into the last packet
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  Collected got;
  // Damage at the end does not fail the replay; it is recorded in inputErrors instead.
  ASSERT_EQ(replay(path, got), 0);
  EXPECT_EQ(got.frames.size(), 2u);
  const tc::Summary s = tc::lastSummary();
  ASSERT_EQ(s.inputErrors.size(), 1u);
  EXPECT_NE(s.inputErrors[0].find("after 2 frames"), std::string::npos) << s.inputErrors[0];
}

TEST_F(TapletInput, NonIpAndShortFramesAreSkippedAndCounted) {
  const std::vector<uint8_t> ok = withEthernet(ipv4Packet("10.0.0.1", "10.0.0.2", 1, 2, 17));
  std::vector<uint8_t> arp = withEthernet(std::vector<uint8_t>(28, 0), 0x0806);
  std::vector<uint8_t> shortIp = withEthernet({0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6});  // 10 of 20 bytes
  std::vector<uint8_t> badIhl = ok;
  // Byte 14 is the first IP byte. A length field of 15 words claims a 60-byte header.
  badIhl[14] = 0x4F;  // header longer than the frame
  std::vector<uint8_t> runt = {1, 2, 3};
  std::vector<uint8_t> shortTcp = withEthernet(ipv4Packet("10.0.0.1", "10.0.0.2", 1, 2, 6));
  shortTcp.resize(14 + 20 + 2);  // IP header whole, TCP cut: still an IP packet
  const std::string path = file("mixed.pcap");
  // Seven frames go in: two are delivered, three counted as not IP and two as short (shortIp and
  // badIhl).
  testutil::writePcap(path, 1, {ok, arp, shortIp, badIhl, runt, shortTcp, {}});
  Collected got;
  ASSERT_EQ(replay(path, got), 0);
  EXPECT_EQ(got.frames.size(), 2u);
  const tc::Summary s = tc::lastSummary();
  EXPECT_EQ(s.skippedNonIp, 3u);  // ARP, the 3-byte runt, the empty frame
  EXPECT_EQ(s.skippedShort, 2u);
  EXPECT_EQ(s.leaked, 0u);
}

TEST_F(TapletInput, ReplayWritesSentPacketsToTheOutputCapture) {
  const std::string in = file("in.pcap");
  const std::string out = file("out.pcap");
  testutil::writePcap(in, 101, {ipv4Packet("10.0.0.1", "10.0.0.2", 1, 2, 17), ipv4Packet("10.0.0.2", "10.0.0.1", 2, 1, 17)});
  tc::Options o;
  o.captures = {in};
  o.outPath = out;
  tc::setOptions(o);
  Collected got;
  ASSERT_EQ(InitTapletUser(1, Collected::onPacket, nullptr, &got), 0);
  // The reset has to come before the second replay, so that the output file is complete when it is
  // read.
  tc::reset();  // closes the output
  // Fresh options without outPath, so the second replay does not write to the file it is reading.
  tc::Options o2;
  o2.captures = {out};
  tc::setOptions(o2);
  Collected again;
  ASSERT_EQ(InitTapletUser(1, Collected::onPacket, nullptr, &again), 0);
  EXPECT_EQ(again.frames.size(), 2u);
}

TEST_F(TapletInput, IdsCallbacksAreCalledDuringAReplay) {
  const std::string path = file("ids.pcap");
  std::vector<std::vector<uint8_t>> frames;
  for (uint16_t p = 1; p <= 8; ++p) frames.push_back(withEthernet(ipv4Packet("10.0.0.1", "10.0.0.2", p, 9, 17)));
  testutil::writePcap(path, 1, frames);
  static std::atomic<int> drops{0}, bypasses{0};
  drops = bypasses = 0;
  // The comma expression counts the call and returns 0 as an unsigned value.
  TapletRegisterDropIDSFlow([](uint64_t, uint64_t) { return ++drops, 0u; });
  TapletRegisterBypassIDSFlow([](uint64_t, uint64_t, uint32_t) { return ++bypasses, 0u; });
  tc::Options o;
  o.captures = {path};
  o.threads = 1;
  // Eight packets with a callback on every second one make four calls, shared evenly: two drops
  // and two bypasses.
  o.idsEvery = 2;
  tc::setOptions(o);
  Collected got;
  ASSERT_EQ(InitTapletUser(1, Collected::onPacket, nullptr, &got), 0);
  EXPECT_EQ(drops.load(), 2);
  EXPECT_EQ(bypasses.load(), 2);
}

TEST_F(TapletInput, LiveCaptureOnLoopback) {
  tc::Options o;
  o.iface = "lo";
  tc::setOptions(o);
  static std::atomic<int> seen{0};
  seen = 0;
  // The value -1 means that InitTapletUser has not returned yet; the sending loop uses it to stop
  // early when the capture cannot start.
  std::atomic<int> rc{-1};
  std::thread feed([&] {
    rc = InitTapletUser(1, [](void*, PacketDesc* d) {
      ++seen;
      return SendPkt(d->filterHash, d->kind, d->type, d->packet, true), 0;
    }, logSink, nullptr);
  });
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Sending is repeated because datagrams sent before the capture is open go unseen. It gives up
  // after 300 tries, about three seconds.
  for (int i = 0; i < 300 && seen == 0 && rc == -1; ++i) {
    sendto(sock, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(sock);
  // Ends the live capture, which has no end of input of its own, so that the join can return.
  tc::shutdown();
  feed.join();
  // A machine that does not allow live capture skips the test instead of failing it. The log is
  // read after the join, when the feed thread no longer writes to it.
  if (rc != 0) GTEST_SKIP() << "no live capture here: " << (logged.empty() ? "" : logged.back());
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(tc::lastSummary().leaked, 0u);
}

}  // namespace
