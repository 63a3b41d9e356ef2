// Capture input: link types, bad files, frames that are not IP or too short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/taplet/taplet.h"
#include "platform/taplet/taplet_control.h"
#include "platform_test_util.h"

namespace tc = taplet::control;
using testutil::ipv4Packet;
using testutil::withEthernet;

namespace {

// Receives the packets of a replay. InitTapletUser gets onPacket with a Collected as context, and
// the test reads the vectors once that call has returned. Entry i of frames and entry i of connIds
// belong to the same packet, because both are appended under one lock.
struct Collected {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint64_t> connIds;
  static int onPacket(void* ctx, PacketDesc* d) {
    auto* self = static_cast<Collected*>(ctx);
    uint8_t buf[1500];
    // The result may point into the library's own memory or into buf, so the code below reads
    // through p and never through buf.
    const auto* p = static_cast<const uint8_t*>(GetPktBuf(d->packet, buf, sizeof buf, d->pktLen));
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      // The bytes are copied before SendPkt ends the packet; after that the handle and the memory
      // behind it must not be used.
      self->frames.emplace_back(p, p + GetPktLen(d->packet));
      self->connIds.push_back(d->connId);
    }
    SendPkt(d->filterHash, d->kind, d->type, d->packet, true);
    return 0;
  }
};

// The log callback has no context argument, so its lines go into a global that SetUp empties for
// each test.
std::vector<std::string> logged;
int logSink(int level, const char* text) {
  // The level goes in front, so a level 2 message is stored as the digit 2, a space and the text;
  // tests match on that prefix.
  logged.push_back(std::to_string(level) + " " + text);
  return 0;
}

class TapletInput : public testutil::TapletTest {
 protected:
  void SetUp() override {
    TapletTest::SetUp();
    logged.clear();
  }
  // Runs one capture through the library and returns the result of InitTapletUser. The options
  // replace whatever was set before, and c must outlive the call because callbacks write to it.
  int replay(const std::string& path, Collected& c) {
    tc::Options o;
    o.captures = {path};
    o.waitSeconds = 2;
    tc::setOptions(o);
    return InitTapletUser(1, Collected::onPacket, logSink, &c);
  }
};

// Takes head by value and grows that copy, so the header passed in can be used again.
std::vector<uint8_t> cat(std::vector<uint8_t> head, const std::vector<uint8_t>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST_F(TapletInput, EveryLinkTypeBecomesTheSameEthernetFrame) {
  const std::vector<uint8_t> ip = ipv4Packet("192.0.2.1", "192.0.2.2", 5000, 53, 17);
  // Twelve address bytes, the tag type 0x8100, VLAN 5 and then the IPv4 type 0x0800: 18 bytes in
  // place of the usual 14.
  std::vector<uint8_t> vlan = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x81, 0x00, 0x00, 0x05, 0x08, 0x00};
  std::vector<uint8_t> sll(16, 0);
  // The Linux cooked header is 16 bytes long and ends in the protocol; with byte 15 left at zero
  // this gives 0x0800, IPv4.
  sll[14] = 0x08;
  // The loopback header is a 4-byte address family in the byte order of the writing host; here it
  // is 2, AF_INET, in little-endian order.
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
    // Whatever came before the IP packet, the result has a plain 14-byte Ethernet header: the VLAN
    // tag is gone, and raw IP has gained a header.
    ASSERT_EQ(f.size(), 14 + ip.size());
    EXPECT_EQ(f[12], 0x08);
    EXPECT_EQ(f[13], 0x00);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 14, f.end()), ip);
    ids.insert(got.connIds[0]);
  }
  EXPECT_EQ(ids.size(), 1u);  // the connection does not depend on the link type
}

// Runs `call` on a thread of its own and waits for it for at most `seconds`; a call still
// blocked then fails the test, and `unblock` (when given) is run to set it free.
int returnsWithin(double seconds, const std::function<int()>& call,
                  const std::function<void()>& unblock = nullptr) {
  std::packaged_task<int()> task(call);
  // The future must be taken before the task moves into the thread, since the local task is empty
  // afterwards.
  std::future<int> result = task.get_future();
  std::thread runner(std::move(task));
  if (result.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
    ADD_FAILURE() << "still blocked after " << seconds << " s";
    // Without this the join below would wait as long as the call stays blocked. When no unblock is
    // given, the time limit only records a failure and cannot end the call.
    if (unblock) unblock();
  }
  runner.join();
  return result.get();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(TapletInput, InputsThatCannotBeReadEndTheReplayAtOnceWithAClearError) {
  const std::vector<uint8_t> ip = ipv4Packet("1.1.1.1", "2.2.2.2", 1, 2, 17);
  const std::string junk = file("junk.pcap");
  std::ofstream(junk) << "this is not a capture file at all\n";
  const std::string empty = file("empty.pcap");
  std::ofstream(empty).close();
  const std::string dir = file("dir.pcap");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string fifo = file("fifo.pcap");
  // Opening a FIFO for reading normally blocks until a writer appears, so this entry tests that
  // the type is checked before anything waits on it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A dlt of zero marks a path that is prepared above or meant to be missing; the other entries
  // get a capture with that link type written for them.
  struct Case { std::string path; std::string reason; uint32_t dlt = 0; };
  std::vector<Case> cases = {
      {"/nonexistent/x.pcap", "No such file or directory"},
      {junk, "not a readable capture (unknown file format)"},
      {empty, "not a readable capture"},
      {dir, "a directory, not a regular file"},
      {fifo, "a FIFO, not a regular file"},
      {file("ppp.pcap"), "unsupported link type 9 (PPP)", 9},
      {file("chdlc.pcap"), "unsupported link type 104", 104},
      {file("can.pcap"), "unsupported link type 227", 227},
      {file("wlan.pcap"), "unsupported link type 105", 105},
      {file("link147.pcap"), "unsupported link type 147", 147},
  };
  for (const Case& c : cases)
    if (c.dlt != 0) testutil::writePcap(c.path, c.dlt, {ip, ip});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    tc::reset();
    // The search below covers the whole log, so a line left from the previous case must not be
    // able to satisfy it.
    logged.clear();
    Collected got;
    // A reader blocked on the FIFO is set free by a writer that comes and goes.
    auto release = [&] {
      // A non-blocking open for writing fails at once when nobody reads the FIFO, so release
      // cannot hang itself. If a reader is waiting, the open lets it go on and the close gives it
      // end of file.
      const int fd = open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    };
    EXPECT_EQ(returnsWithin(5, [&] { return replay(c.path, got); }, release), kTapletExitInputError);
    EXPECT_TRUE(got.frames.empty());
    const std::string line = "2 cannot read capture " + c.path + ": ";
    bool said = false;
    // The line must start with the level, the path and a colon, while the reason may stand
    // anywhere in it, as some entries give only a part of the text.
    for (const std::string& l : logged) said = said || (l.rfind(line, 0) == 0 && l.find(c.reason) != std::string::npos);
    EXPECT_TRUE(said) << (logged.empty() ? "" : logged.front());
    const tc::Summary s = tc::lastSummary();
    // The summary holds the same path and reason as the log line, but without the level and the
    // leading words.
    EXPECT_EQ(s.inputError.rfind(c.path + ": ", 0), 0u) << s.inputError;
    EXPECT_NE(s.inputError.find(c.reason), std::string::npos) << s.inputError;
    EXPECT_EQ(s.delivered, 0u);
  }
  rmdir(dir.c_str());
}

TEST_F(TapletInput, AnUnreadableCaptureRefusesTheWholeReplay) {
  std::vector<std::vector<uint8_t>> frames;
  for (uint16_t p = 1; p <= 6; ++p) frames.push_back(withEthernet(ipv4Packet("10.0.0.1", "10.0.0.2", p, 53, 17)));
  const std::string first = file("first.pcap");
  testutil::writePcap(first, 1, frames);
  const std::string ppp = file("second-ppp.pcap");
  testutil::writePcap(ppp, 9, {ipv4Packet("10.0.0.3", "10.0.0.4", 1, 2, 17)});
  const std::string third = file("third.pcap");
  testutil::writePcap(third, 1, {withEthernet(ipv4Packet("10.0.0.5", "10.0.0.6", 7, 8, 17))});
  const std::string summary = file("mixed.json");
  tc::Options o;
  // The bad capture stands between two good ones. Zero delivered packets therefore shows that all
  // inputs are checked before the first frame of the first file goes out.
  o.captures = {first, ppp, third};
  o.loop = 3;
  o.waitSeconds = 2;
  o.summaryPath = summary;
  tc::setOptions(o);
  Collected got;
  EXPECT_EQ(returnsWithin(10, [&] { return InitTapletUser(1, Collected::onPacket, logSink, &got); }),
            kTapletExitInputError);
  EXPECT_TRUE(got.frames.empty());
  const tc::Summary s = tc::lastSummary();
  EXPECT_EQ(s.delivered, 0u);
  EXPECT_EQ(s.leaked, 0u);
  EXPECT_EQ(s.inputError, ppp + ": unsupported link type 9 (PPP)");
  // A nonzero result from access means the file does not exist.
  EXPECT_NE(access(summary.c_str(), F_OK), 0) << "a refused replay wrote a summary";
}

// With the environment's options the replay cannot hand the error back (the caller would only
// try again later): the process ends, and no summary file says it ran.
TEST_F(TapletInput, AnUnreadableReplayFromTheEnvironmentEndsTheProcess) {
  const std::string ppp = file("env-ppp.pcap");
  testutil::writePcap(ppp, 9, {ipv4Packet("10.0.0.3", "10.0.0.4", 1, 2, 17)});
  const std::string summary = file("env.json");
  // The fixture's options have to be out of the way for the environment variables to be used.
  tc::clearOptions();
  setenv("TAPLET_CAPTURE", ppp.c_str(), 1);
  setenv("TAPLET_SUMMARY", summary.c_str(), 1);
  setenv("TAPLET_WAIT", "2", 1);
  // The call runs in a child process, so its exit does not end the test program. With no log
  // callback the message has to appear on stderr, which is where the pattern is matched.
  EXPECT_EXIT(InitTapletUser(1, Collected::onPacket, nullptr, nullptr),
              ::testing::ExitedWithCode(kTapletExitInputError),
              "cannot read capture .*unsupported link type 9");
  // The variables belong to the whole process and would otherwise reach later tests that clear
  // their options.
  unsetenv("TAPLET_CAPTURE");
  unsetenv("TAPLET_SUMMARY");
  unsetenv("TAPLET_WAIT");
  EXPECT_NE(access(summary.c_str(), F_OK), 0);
}

// Frames tshark reads from a capture it may find cut short (it then exits 2); -1 without tshark.
long tsharkFramesRead(const std::string& path) {
  if (!testutil::haveTshark()) return -1;
  // The path is put between single quotes for the shell, so it must not contain one itself.
  FILE* p = popen(("tshark -r '" + path + "' -T fields -e frame.number 2>/dev/null").c_str(), "r");
  if (p == nullptr) return -1;
  long lines = 0;
  // One frame number is printed on each line, so the number of newlines is the number of frames.
  for (int c; (c = std::fgetc(p)) != EOF;) lines += c == '\n';
  pclose(p);
  return lines;
}

TEST_F(TapletInput, TruncatedFileKeepsItsCompletePacketsAndSaysSo) {
  std::vector<std::vector<uint8_t>> frames;
  for (uint16_t p = 1; p <= 3; ++p) frames.push_back(withEthernet(ipv4Packet("10.0.0.1", "10.0.0.2", p, 80, 6)));
  const std::string whole = file("whole.pcap");
  testutil::writePcap(whole, 1, frames);
  const std::string bytes = slurp(whole);
  const size_t last = frames.back().size();
  // cut is the number of bytes taken off the end of a file whose last record is a 16-byte header
  // followed by last bytes of data.
  struct Case { const char* name; size_t cut; };
  const Case cases[] = {
      {"in the last packet's bytes", 20},
      {"in the last record header", last + 8},
      {"right after the last record header", last},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file("trunc.pcap");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - c.cut);
    tc::reset();
    Collected got;
    ASSERT_EQ(returnsWithin(10, [&] { return replay(path, got); }), 0);
    // In each case only the third packet is damaged, so the first two must still arrive.
    EXPECT_EQ(got.frames.size(), 2u);
    const long tshark = tsharkFramesRead(path);
    if (tshark >= 0) {
      EXPECT_EQ(tshark, 2);
    }
    const tc::Summary s = tc::lastSummary();
    // A cut file does not refuse the replay, so inputError stays empty and the return value is 0;
    // the problem is listed in inputErrors with the number of frames read before it.
    EXPECT_TRUE(s.inputError.empty()) << s.inputError;
    ASSERT_EQ(s.inputErrors.size(), 1u);
    EXPECT_NE(s.inputErrors[0].find("after 2 frames"), std::string::npos) << s.inputErrors[0];
  }
}

TEST_F(TapletInput, NonIpAndShortFramesAreSkippedAndCounted) {
  const std::vector<uint8_t> ok = withEthernet(ipv4Packet("10.0.0.1", "10.0.0.2", 1, 2, 17));
  std::vector<uint8_t> arp = withEthernet(std::vector<uint8_t>(28, 0), 0x0806);
  // 0x45 means version 4 and a header of five 32-bit words, or 20 bytes, of which only 10 are
  // there.
  std::vector<uint8_t> shortIp = withEthernet({0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6});  // 10 of 20 bytes
  std::vector<uint8_t> badIhl = ok;
  // Byte 14 is the first IP byte after the Ethernet header. The low digit F claims 15 words, or 60
  // bytes of header.
  badIhl[14] = 0x4F;  // header longer than the frame
  std::vector<uint8_t> runt = {1, 2, 3};
  std::vector<uint8_t> shortTcp = withEthernet(ipv4Packet("10.0.0.1", "10.0.0.2", 1, 2, 6));
  shortTcp.resize(14 + 20 + 2);  // IP header whole, TCP cut: still an IP packet
  const std::string path = file("mixed.pcap");
  testutil::writePcap(path, 1, {ok, arp, shortIp, badIhl, runt, shortTcp, {}});
  Collected got;
  ASSERT_EQ(replay(path, got), 0);
  // Only ok and shortTcp are delivered. With 3 skipped as not IP and 2 as too short, all seven
  // frames are accounted for.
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
  // The output has to be closed before the second replay reads it, or packets still buffered could
  // be missing.
  tc::reset();  // closes the output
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
  // Statics keep their values if the test runs again in the same process, so they are set to zero
  // here.
  drops = bypasses = 0;
  TapletRegisterDropIDSFlow([](uint64_t, uint64_t) { return ++drops, 0u; });
  TapletRegisterBypassIDSFlow([](uint64_t, uint64_t, uint32_t) { return ++bypasses, 0u; });
  tc::Options o;
  o.captures = {path};
  o.threads = 1;
  // With eight packets, every second one leads to a call, which makes four; the checks expect them
  // shared evenly, two drops and two bypasses.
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
  // Stays at -1 while the feed runs, which lets the sending loop below stop early if the capture
  // could not be opened.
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
  // The feed thread may not be capturing yet when the first datagram goes out, so sending repeats
  // every 10 ms, up to 300 times or about three seconds, until a packet is seen or the feed
  // returns.
  for (int i = 0; i < 300 && seen == 0 && rc == -1; ++i) {
    sendto(sock, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(sock);
  // A live capture has no end of input, so the shutdown has to come before the join. Only after
  // the join are rc and the log lines final.
  tc::shutdown();
  feed.join();
  // Opening a live capture usually needs special rights, so a machine that refuses it skips the
  // test and shows the last log line as the reason.
  if (rc != 0) GTEST_SKIP() << "no live capture here: " << (logged.empty() ? "" : logged.back());
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(tc::lastSummary().leaked, 0u);
}

}  // namespace
