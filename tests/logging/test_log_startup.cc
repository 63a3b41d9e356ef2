/*
 * Checks how logging picks up its outside settings: the log level and syslog method values, the
 * node type file and the structured-data catalogue. Most tests run one loader over a table of
 * inputs and read the outcome from a global or from the lines LogCapture collected. The globals
 * outlive each test, so they are set to a known value before a load, which also shows when a
 * loader left them alone.
 */
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log_catalog.h"
#include "logging/logger.h"
#include "support/log_capture.h"

namespace {

class TempFile {
 public:
  // mkstemp writes the final name into p, so path is copied after it. fclose flushes the text and
  // closes fd too, so the loader finds the whole file.
  explicit TempFile(const std::string& contents) {
    char p[] = "/tmp/kiv-logtest-XXXXXX";
    int fd = mkstemp(p);
    path = p;
    FILE* f = fdopen(fd, "w");
    fputs(contents.c_str(), f);
    fclose(f);
  }
  ~TempFile() { unlink(path.c_str()); }
  std::string path;
};

TEST(LogStartup, LogLevelEnvironment) {
  kivtest::LogCapture cap;
  // Names match by case, so "info" is refused. A refused value falls back to INFO, level 4, and
  // its message shows at most nine characters: VERBOSEXYZ appears as VERBOSEXY.
  const struct {
    const char* value;
    int level;
    std::vector<std::string> messages;
  } cases[] = {
      {"VERBOSE", 5, {"Set log level to VERBOSE"}},
      {"PANIC", 1, {"Set log level to PANIC"}},
      {"TRIVIA", 6, {"Set log level to TRIVIA"}},
      {"info", 4, {"Invalid log level info, ignore", "Set log level to INFO"}},
      {"VERBOSEXYZ", 4, {"Invalid log level VERBOSEXY, ignore", "Set log level to INFO"}},
      {"", 4, {"Invalid log level , ignore", "Set log level to INFO"}},
  };
  for (const auto& c : cases) {
    // No row expects 3, so a call that fails to set the level shows.
    kiv::Logger::logLevel = 3;
    kiv::applyLogLevelEnv(c.value);
    EXPECT_EQ(kiv::Logger::logLevel.load(), c.level) << c.value;
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), c.messages.size()) << c.value;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].text, c.messages[i]);
  }
  // Null stands for an unset variable: no change and no line, while the empty string above counts
  // as invalid.
  kiv::Logger::logLevel = 3;
  kiv::applyLogLevelEnv(nullptr);
  EXPECT_EQ(kiv::Logger::logLevel.load(), 3);
  EXPECT_TRUE(cap.take().empty());
  kiv::Logger::logLevel = 4;
  EXPECT_EQ(daemonLogLevel.load(), 4);
}

TEST(LogStartup, SyslogMethodEnvironment) {
  kivtest::LogCapture cap;
  const std::string err =
      "Invalid UDP port provided in KIV_SYSLOG_METHOD environment variable: %s. Using default "
      "syslog UDP port";
  auto errFor = [&](const std::string& v) {
    std::string e = err;
    return e.replace(e.find("%s"), 2, v);
  };
  // Besides DEVLOG, a signed 32-bit number is accepted: +2147483647 passes, and 2147483648, one
  // more, is an error.
  const struct {
    const char* value;
    bool error;
  } cases[] = {{nullptr, false}, {"DEVLOG", false}, {"514", false}, {"-7", false},
               {"+2147483647", false}, {"2147483648", true}, {"udp", true}, {"", true},
               {"12a", true}, {"+", true}};
  for (const auto& c : cases) {
    kiv::applySyslogMethodEnv(c.value);
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), c.error ? 2u : 1u) << (c.value ? c.value : "(unset)");
    if (c.error) {
      EXPECT_EQ(lines[0].priority, LOG_ERR);
      EXPECT_EQ(lines[0].text, errFor(c.value));
    }
    EXPECT_EQ(lines.back().text, "Use default syslog");
    EXPECT_EQ(lines.back().priority, LOG_INFO);
  }
}

TEST(LogStartup, NodeTypeFile) {
  // The key must start its line and the line may hold one colon only. The value ends at the next
  // blank, a later match wins, and an empty value still replaces the default.
  const struct {
    const char* contents;
    const char* expected;
  } cases[] = {
      {"node-type:  kiv-esx other\n", "kiv-esx"},
      {" node-type: kiv-esx\n", "kiv-hxo"},
      {"node-type: a:b\n", "kiv-hxo"},
      {"# node-type: x\nnode-type: y\n", "y"},
      {"node-type: one\nnode-type: two", "two"},
      {"node-type:\n", ""},
      {"garbage\n\n:::\n", "kiv-hxo"},
  };
  for (const auto& c : cases) {
    kiv::nodeType = "kiv-hxo";
    TempFile f(c.contents);
    kiv::loadNodeType(f.path.c_str());
    EXPECT_STREQ(kiv::nodeType, c.expected) << c.contents;
  }
  // A line longer than the buffer is cut and ends the reading.
  kiv::nodeType = "kiv-hxo";
  TempFile longLine("node-type: " + std::string(300, 'z') + "\nnode-type: late\n");
  kiv::loadNodeType(longLine.path.c_str());
  // 255 characters are read, and "node-type: " takes 11 of them, which leaves 244.
  EXPECT_EQ(std::string(kiv::nodeType), std::string(255 - 11, 'z'));
  kiv::nodeType = "kiv-hxo";
  kiv::loadNodeType("/nonexistent/kiv_issue");
  EXPECT_STREQ(kiv::nodeType, "kiv-hxo");
}

TEST(LogStartup, StructuredDataCatalogue) {
  TempFile f(
      "# comment\n"
      "tag:LUMO001, LUMO002\n"
      "tag:LUMO001\n"
      "any:\n"
      "sev: a,b \n"
      "sev:\n"
      "bad:line:here\n"
      "noseparator\n");
  kiv::LogCatalog cat;
  cat.loadStructuredData(f.path.c_str());
  const auto& m = cat.map();
  // Lines with no colon or with two are skipped, which leaves tag, any and sev.
  ASSERT_EQ(m.size(), 3u);
  // The blank after a comma stays part of the value, so plain LUMO002 is refused below. The second
  // tag line takes nothing away.
  EXPECT_EQ(m.at("tag"), (std::unordered_set<std::string>{"LUMO001", " LUMO002"}));
  EXPECT_TRUE(m.at("any").empty());
  EXPECT_EQ(m.at("sev"), (std::unordered_set<std::string>{"a", "b"}));
  // A key with an empty set allows every value; a key not listed is refused unless the whole
  // catalogue is empty.
  EXPECT_TRUE(cat.allows("any", "whatever"));
  EXPECT_FALSE(cat.allows("tag", "LUMO002"));
  EXPECT_FALSE(cat.allows("missing", "x"));

  kiv::LogCatalog none;
  none.loadStructuredData("/nonexistent/structured-data.txt");
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.allows("x", "y"));
}

}  // namespace
