// The platform journal: one numbered line per event, in sequence order, whatever thread wrote it.
#include <fstream>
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

}  // namespace
