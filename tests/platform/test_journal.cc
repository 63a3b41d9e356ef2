// The platform journal: one numbered line per event, in sequence order, whatever thread wrote it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/journal/journal.h"
#include "platform_test_util.h"

namespace {

namespace j = simplat::journal;

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The bytes behind text that holds only code points below 256 (what j::bytes writes).
std::string latin1(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = utf8[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (i + 1 < utf8.size()) {
      out += static_cast<char>(((c & 0x1F) << 6) | (utf8[++i] & 0x3F));
    }
  }
  return out;
}

TEST(PlatformJournal, LinesOfAllThreadsAreWrittenInSequenceOrder) {
  const std::string path = testutil::tempPath("platform-journal.jsonl");
  unlink(path.c_str());
  j::setPath(path);
  ASSERT_TRUE(j::enabled());
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) j::append({{"op", "test"}, {"thread", t}, {"i", i}});
    });
  for (auto& w : writers) w.join();
  // Bytes outside ASCII and control bytes come back as they went in.
  const std::string raw("a\x01\"\\\n\xc3\xff", 7);
  const uint64_t last = j::append({{"op", "bytes"}, {"text", j::bytes(raw)}});
  j::flush();
  std::vector<std::string> lines = readLines(path);
  ASSERT_EQ(lines.size(), size_t(kThreads * kEach + 1));
  EXPECT_EQ(lines.back().rfind("{\"seq\":" + std::to_string(last) + ",\"op\":\"bytes\"", 0), 0u)
      << lines.back();
  uint64_t seq = 0;
  std::vector<int> next(kThreads, 0);
  for (size_t n = 0; n + 1 < lines.size(); ++n) {
    const auto e = nlohmann::json::parse(lines[n]);
    EXPECT_EQ(e["seq"].get<uint64_t>(), ++seq);
    const int t = e["thread"];
    EXPECT_EQ(e["i"].get<int>(), next[t]++);  // one thread's events keep their order
  }
  const std::string text = nlohmann::json::parse(lines.back())["text"];
  EXPECT_EQ(latin1(text), raw);
  j::setPath("");
  EXPECT_FALSE(j::enabled());
  EXPECT_EQ(j::append({{"op", "dropped"}}), 0u);
  unlink(path.c_str());
}

// A line is the JSON library's text of the event after its number, whatever the texts hold:
// text that is not UTF-8 gets the library's replacement, and bytes() keeps every byte.
TEST(PlatformJournal, LinesAreTheEventsJsonText) {
  const std::string path = testutil::tempPath("platform-journal-text.jsonl");
  unlink(path.c_str());
  j::setPath(path);
  const std::vector<std::string> texts = {
      "", "plain text", "q\"uote", "back\\slash", std::string("nul\0in", 6), "\x01\x1f", "del\x7f",
      "\b\f\n\r\t", "caf\xc3\xa9 \xe2\x82\xac", "bad \xff\xc3 utf-8", "/slash"};
  std::vector<j::Event> events;
  for (const std::string& t : texts) events.push_back({{"op", "text"}, {"text", t}, {"raw", j::bytes(t)}});
  events.push_back({{"op", "numbers"}, {"a", 0}, {"b", -1}, {"c", INT64_MIN}, {"d", UINT64_MAX},
                    {"e", uint32_t{4294967295u}}, {"f", int16_t{-7}}});
  events.push_back({{"op", "nested"},
                    {"list", j::Event::array({{{"key", 1}, {"dns", {{"domain", j::bytes("a\x80")}}}}, "x\ty"})},
                    {"empty", j::Event::array()},
                    {"object", j::Event::object()}});
  events.push_back(j::Event::object());
  for (const j::Event& e : events) j::append(e);
  ASSERT_TRUE(j::flush());
  const std::vector<std::string> lines = readLines(path);
  ASSERT_EQ(lines.size(), events.size());
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    ASSERT_EQ(line.rfind("{\"seq\":", 0), 0u) << line;
    const std::string members = line.substr(line.find_first_not_of("0123456789", 7));
    const std::string want = events[n].dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(members, events[n].empty() ? "}" : "," + want.substr(1)) << line;
    if (n < texts.size()) {
      EXPECT_EQ(latin1(nlohmann::json::parse(line)["raw"]), texts[n]) << line;
    }
  }
  j::setPath("");
  unlink(path.c_str());
}

// Lines are numbered while the file is replaced and the journal turned off and on: each line that
// got a number is in the file, and only those.
TEST(PlatformJournal, EveryNumberedLineIsWrittenWhileTheFileIsReplaced) {
  const std::string path = testutil::tempPath("platform-journal-switch.jsonl");
  unlink(path.c_str());
  j::setPath(path);
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::vector<std::vector<uint64_t>> numbered(kThreads);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      while (!stop.load())
        if (const uint64_t seq = j::append({{"op", "test"}, {"thread", t}})) numbered[t].push_back(seq);
    });
  for (int round = 0; round < 300; ++round) {
    j::setPath("");
    j::setPath(path);
  }
  stop = true;
  for (auto& w : writers) w.join();
  j::setPath("");
  std::set<uint64_t> want;
  for (const auto& list : numbered) want.insert(list.begin(), list.end());
  std::set<uint64_t> got;
  for (const std::string& line : readLines(path)) got.insert(nlohmann::json::parse(line)["seq"].get<uint64_t>());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  unlink(path.c_str());
}

// flush() runs the hooks first, so that what they append is written too; setPath runs none.
TEST(PlatformJournal, FlushRunsTheHooksFirst) {
  const std::string path = testutil::tempPath("platform-journal-hook.jsonl");
  unlink(path.c_str());
  j::setPath(path);
  // Hooks stay for the process: this one acts only while the test runs.
  static std::atomic<bool> armed{true};
  static std::atomic<int> runs{0};
  j::atFlush([] {
    if (!armed) return;
    ++runs;
    j::append({{"op", "hook"}});
  });
  j::append({{"op", "first"}});
  j::setPath(path);
  EXPECT_EQ(runs, 0);
  j::flush();
  EXPECT_EQ(runs, 1);
  const std::vector<std::string> lines = readLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["op"], "hook");
  armed = false;
  j::setPath("");
  unlink(path.c_str());
}

// A file system that fills up (a device that is always full, a file that cannot grow) loses
// lines: the first failure is said at once, flush() reports it, and the file keeps whole lines.
TEST(PlatformJournal, AWriteThatFailsIsReportedAndTheFileKeepsWholeLines) {
  const std::string regular = testutil::tempPath("platform-journal-full.jsonl");
  struct Case { std::string path; rlim_t limit; };
  for (const Case& c : {Case{"/dev/full", RLIM_INFINITY}, Case{regular, 4000}}) {
    SCOPED_TRACE(c.path);
    unlink(regular.c_str());
    j::setPath(c.path);
    ASSERT_TRUE(j::enabled());
    testing::internal::CaptureStderr();
    {
      testutil::FileSizeLimit limit(c.limit);
      for (int i = 0; i < 200; ++i) EXPECT_GT(j::append({{"op", "fill"}, {"i", i}, {"pad", std::string(40, 'x')}}), 0u);
    }
    EXPECT_FALSE(j::flush());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("journal: cannot write " + c.path + ": "), std::string::npos) << err;
    j::setPath("");
    EXPECT_TRUE(j::flush());  // no journal asked for, none lost
    if (c.path != regular) continue;
    const std::vector<std::string> lines = readLines(regular);
    EXPECT_GT(lines.size(), 10u);
    EXPECT_LT(lines.size(), 200u);
    for (size_t n = 0; n < lines.size(); ++n)
      EXPECT_EQ(nlohmann::json::parse(lines[n], nullptr, false).value("i", -1), static_cast<int>(n)) << lines[n];
  }
  unlink(regular.c_str());
}

// Opening a FIFO never waits for a reader: without one the journal is refused at once and the
// run's flush says so; with one, lines go to the reader.
TEST(PlatformJournal, AFifoIsWrittenOnlyWhileItHasAReader) {
  const std::string fifo = testutil::tempPath("platform-journal.fifo");
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  auto opened = std::async(std::launch::async, [&] { j::setPath(fifo); });
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "setPath waits for a reader";
  EXPECT_NE(testing::internal::GetCapturedStderr().find(fifo + ": a FIFO with no reader"), std::string::npos);
  EXPECT_FALSE(j::enabled());
  EXPECT_FALSE(j::flush());
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  j::setPath(fifo);
  const uint64_t seq = j::append({{"op", "through"}});
  EXPECT_TRUE(j::flush());
  EXPECT_EQ(testutil::drainFifo(reader), "{\"seq\":" + std::to_string(seq) + ",\"op\":\"through\"}\n");
  j::setPath("");
  close(reader);
  unlink(fifo.c_str());
}

// Run as a child of the test below: appends, then ends the process with exit().
TEST(PlatformJournal, ChildAppendsAndExits) {
  if (std::getenv("JOURNAL_TEST_CHILD") == nullptr) GTEST_SKIP() << "run by ExitWritesWhatWasAppended";
  for (int i = 0; i < 1000; ++i) j::append({{"op", "child"}, {"i", i}});
  std::exit(0);
}

TEST(PlatformJournal, ExitWritesWhatWasAppended) {
  const std::string path = testutil::tempPath("platform-journal-exit.jsonl");
  unlink(path.c_str());
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string child = "OXILFW_JOURNAL=" + path + " JOURNAL_TEST_CHILD=1 " + self +
                            " --gtest_filter=PlatformJournal.ChildAppendsAndExits >/dev/null";
  ASSERT_EQ(std::system(child.c_str()), 0);
  const std::vector<std::string> lines = readLines(path);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(nlohmann::json::parse(lines.back())["i"], 999);
  unlink(path.c_str());
}

}  // namespace
