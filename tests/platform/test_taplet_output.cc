// What a feed writes (summary, output capture, journal) and how its end waits: outputs that are
// not regular files, outputs that cannot be written, the wait for the last packets and the last
// drain of the data-path queues.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/journal/journal.h"
#include "platform/taplet/taplet.h"
#include "platform/taplet/taplet_control.h"
#include "platform_test_util.h"

namespace tc = taplet::control;

namespace {

std::vector<std::string> logged;
int logSink(int level, const char* text) {
  logged.push_back(std::to_string(level) + " " + text);
  return 0;
}

bool loggedLine(const std::string& needle) {
  for (const std::string& l : logged)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

int sendBack(void*, PacketDesc* d) { return SendPkt(d->filterHash, d->kind, d->type, d->packet, true), 0; }

// `conns` UDP connections of `packets` packets each.
std::string writeCapture(const std::string& name, int conns, int packets) {
  const std::string path = testutil::tempPath(name);
  std::vector<std::vector<uint8_t>> frames;
  for (int seq = 0; seq < packets; ++seq)
    for (int c = 0; c < conns; ++c)
      frames.push_back(testutil::withEthernet(
          testutil::ipv4Packet("10.4.0.1", "10.4.0.2", static_cast<uint16_t>(20000 + c), 53, 17)));
  testutil::writePcap(path, 1, frames);
  return path;
}

// The feed's status, or -1 when it has not returned within `seconds`.
int feedWithin(double seconds, TapletPacketCallback onPacket, void* context = nullptr) {
  auto result = std::async(std::launch::async, [&] { return InitTapletUser(1, onPacket, logSink, context); });
  if (result.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready) return result.get();
  ADD_FAILURE() << "the feed is still blocked after " << seconds << " s";
  tc::shutdown();
  result.wait();
  return -1;
}

class TapletOutput : public testutil::TapletTest {
 protected:
  void SetUp() override {
    TapletTest::SetUp();
    logged.clear();
  }
  void TearDown() override {
    TapletTest::TearDown();
    simplat::journal::setPath("");
  }
};

// A summary path that names a FIFO (or a device) is written in place: it is never replaced by
// a regular file renamed onto it.
TEST_F(TapletOutput, ASummaryPathThatIsNoRegularFileIsWrittenInPlace) {
  const std::string capture = writeCapture("summary-in.pcap", 3, 2);
  files.push_back(capture);
  const std::string fifo = file("summary.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  tc::Options o;
  o.captures = {capture};
  o.summaryPath = fifo;
  tc::setOptions(o);
  EXPECT_EQ(feedWithin(30, sendBack), 0);
  struct stat st {};
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
  const auto summary = nlohmann::json::parse(testutil::drainFifo(reader), nullptr, false);
  EXPECT_EQ(summary.value("delivered", 0), 6) << summary;
  close(reader);
}

// Every output that cannot be written, whole or at all, is said on a level-2 line and ends the
// feed with kTapletExitOutputError, at once, whatever kind of file it is.
TEST_F(TapletOutput, OutputsThatCannotBeWrittenEndTheFeedWithAnError) {
  const std::string capture = writeCapture("outputs-in.pcap", 300, 10);
  files.push_back(capture);
  const std::string fifo = file("outputs.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<void(tc::Options&)> set;
    rlim_t limit;  // the largest file the run may write
    std::string said;
  };
  const std::string summary = file("outputs-summary.json"), out = file("outputs-out.pcap");
  const std::string journal = file("outputs-journal.jsonl");
  const Case cases[] = {
      {"summary on a full file system", [&](tc::Options& o) { o.summaryPath = summary; }, 16384,
       "cannot write summary " + summary + ".part: "},
      {"output capture on a full file system", [&](tc::Options& o) { o.outPath = out; }, 16384,
       "cannot write output capture " + out + ": "},
      {"output capture on a FIFO with no reader", [&](tc::Options& o) { o.outPath = fifo; }, RLIM_INFINITY,
       "cannot write output capture " + fifo + ": a FIFO with no reader"},
      {"journal on a full file system", [&](tc::Options&) { simplat::journal::setPath(journal); }, 16384,
       "the platform journal could not be written whole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tc::reset();
    logged.clear();
    tc::Options o;
    o.captures = {capture};
    c.set(o);
    tc::setOptions(o);
    int status;
    {
      testutil::FileSizeLimit limit(c.limit);
      status = feedWithin(60, sendBack);
    }
    simplat::journal::setPath("");
    EXPECT_EQ(status, tc::kTapletExitOutputError);
    EXPECT_TRUE(loggedLine("2 " + c.said)) << (logged.empty() ? "" : logged.back());
    EXPECT_EQ(tc::lastSummary().delivered, 3000u);  // the input itself was read to its end
  }
}


// TAPLET_WAIT=0 cannot tell a packet in flight from a lost one: it is refused, so that a pool
// that fills up with healthy packets is waited for and nothing is reported as leaked.
TEST_F(TapletOutput, AWaitOfZeroSecondsIsRefused) {
  const std::string capture = writeCapture("wait-in.pcap", 300, 20);
  files.push_back(capture);
  testing::internal::CaptureStderr();
  setenv("TAPLET_WAIT", "0", 1);
  setenv("TAPLET_CAPTURE", capture.c_str(), 1);
  setenv("TAPLET_SLOTS", "256", 1);
  EXPECT_EQ(tc::optionsFromEnvironment().waitSeconds, tc::Options().waitSeconds);
  testutil::QueuedPath path;
  struct StopPolls {
    ~StopPolls() { tc::reset(); }
  } stopPolls;
  ASSERT_EQ(dp_update_thread_connect(testutil::QueuedPath::onDrain, &path), 0);
  const int status = feedWithin(120, testutil::QueuedPath::onPacket, &path);
  unsetenv("TAPLET_WAIT");
  unsetenv("TAPLET_CAPTURE");
  unsetenv("TAPLET_SLOTS");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ignoring TAPLET_WAIT=\"0\""), std::string::npos);
  EXPECT_EQ(status, 0);
  const tc::Summary s = tc::lastSummary();
  EXPECT_EQ(s.delivered, 6000u);
  EXPECT_EQ(s.sent, 6000u);
  EXPECT_EQ(s.leaked, 0u);
}

// A consumer that, as the daemon in copy mode, queues a record for the data path and frees the
// packet at once; the data-path callback handles records slowly, as a busy firewall would.
struct CopyPath {
  std::mutex mutex;
  std::vector<uint64_t> queued[3];
  std::atomic<uint64_t> handled{0};
  static int onPacket(void* context, PacketDesc* d) {
    auto* self = static_cast<CopyPath*>(context);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->queued[d->dpuSelector % 3].push_back(d->connId);
    }
    PktFree(d->packet, 3);
    return 0;
  }
  static int onDrain(void* context, int q) {
    auto* self = static_cast<CopyPath*>(context);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(self->mutex);
    self->handled += self->queued[q].size();
    self->queued[q].clear();
    return 0;
  }
};

// Every record queued before the last packet ended is handled before the replay returns: the
// caller may end the process right after.
TEST_F(TapletOutput, TheDataPathIsDrainedOnceMoreBeforeTheReplayReturns) {
  const std::string capture = writeCapture("drain-in.pcap", 50, 4);
  files.push_back(capture);
  tc::Options o;
  o.captures = {capture};
  o.copyMode = true;
  tc::setOptions(o);
  CopyPath path;
  struct StopPolls {
    ~StopPolls() { tc::reset(); }
  } stopPolls;
  ASSERT_EQ(dp_update_thread_connect(CopyPath::onDrain, &path), 0);
  ASSERT_EQ(feedWithin(60, CopyPath::onPacket, &path), 0);
  EXPECT_EQ(path.handled.load(), 200u);
  EXPECT_EQ(tc::lastSummary().freed.at(3), 200u);
}

}  // namespace
