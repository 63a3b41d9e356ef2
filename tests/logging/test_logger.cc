/*
 * Checks the finished log line: its priority, its structured data, its text, and whether it is
 * sent at all. A test sets the thresholds through LevelsGuard, logs through daemonLog or a Logger,
 * then takes the lines from LogCapture and compares them. Loggers are gone before the lines are
 * taken. Levels and the catalogue instance are process-wide, so the guard's cleanup is what keeps
 * the tests independent.
 */
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "logging/log_catalog.h"
#include "logging/logger.h"
#include "support/log_capture.h"

namespace {

// Restores the fixed value 4, not what was set before, and removes the catalogue instance, also
// when an ASSERT leaves the test early.
struct LevelsGuard {
  LevelsGuard(int daemon = 4, int logger = 4) {
    daemonLogLevel = daemon;
    kiv::Logger::logLevel = logger;
  }
  ~LevelsGuard() {
    daemonLogLevel = 4;
    kiv::Logger::logLevel = 4;
    kiv::LogCatalog::setInstance(nullptr);
  }
};

// Leaves the bracket open so that a test can append the tag part. It holds the caller's thread id,
// so call it on the thread that logged.
std::string prefix(const char* level) {
  return "KIV " + std::to_string(getpid()) + " - [kiv@48077 comp=\"" + kiv::nodeType +
         "\" subcomp=\"kiv-lumo\" tid=\"" + std::to_string(syscall(SYS_gettid)) + "\" level=\"" +
         level + "\"";
}

TEST(Logger, ErrorLineMatchesTheDocumentedExample) {
  LevelsGuard levels;
  kivtest::LogCapture cap;
  daemonLog(kiv::LVL_ERROR, "packet consumer thread failed %s", "std::bad_alloc");
  auto lines = cap.take();
  ASSERT_EQ(lines.size(), 1u);
  // A syslog priority is facility times 8 plus severity: 22 * 8 + 3 gives 179, severity 3 being
  // error.
  EXPECT_EQ(lines[0].priority, 179);
  EXPECT_EQ(lines[0].text,
            prefix("ERROR") + " tag=\"LUMO001\"] packet consumer thread failed std::bad_alloc");
}

TEST(Logger, OnlyErrorLinesCarryTheTag) {
  LevelsGuard levels(6, 6);
  kivtest::LogCapture cap;
  // DEBUG and TRACE share a priority because syslog has no severity below debug, so only the level
  // name tells them apart.
  const struct {
    int level;
    const char* name;
    int priority;
  } cases[] = {{2, "ERROR", 179}, {3, "WARNING", 180}, {4, "INFO", 182},
               {5, "DEBUG", 183}, {6, "TRACE", 183}};
  for (const auto& c : cases) {
    daemonLog(c.level, "x");
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].priority, c.priority) << c.name;
    EXPECT_EQ(lines[0].text.find("LUMO001") != std::string::npos, c.level == 2) << c.name;
    EXPECT_NE(lines[0].text.find(std::string("level=\"") + c.name + "\""), std::string::npos);
  }
}

int sideEffects = 0;
const char* touch() {
  ++sideEffects;
  return "x";
}

TEST(Logger, NothingIsEvaluatedBelowEitherThreshold) {
  kivtest::LogCapture cap;
  // In each pair at least one threshold is below DEBUG, which is 5. That alone must keep touch()
  // from being called, so its counter stays 0.
  for (auto levels : {std::pair<int, int>{4, 4}, {5, 4}, {4, 5}}) {
    LevelsGuard g(levels.first, levels.second);
    sideEffects = 0;
    daemonLog(kiv::LVL_DEBUG, "%s", touch());
    EXPECT_EQ(sideEffects, 0);
  }
  EXPECT_TRUE(cap.take().empty());
  LevelsGuard g(5, 5);
  daemonLog(kiv::LVL_DEBUG, "%s", touch());
  EXPECT_EQ(sideEffects, 1);
  EXPECT_EQ(cap.take().size(), 1u);
}

TEST(Logger, TagsAgainstTheCatalogue) {
  LevelsGuard levels;
  kivtest::LogCapture cap;
  kiv::LogCatalog catalog;
  // A tag splits at its first colon: a:b:c gives key a and value b:c. With no key the name tag is
  // used, and with neither key nor value nothing is written. A pair the catalogue refuses is
  // replaced by invalid="true".
  const struct {
    const char* catalogue;  // file contents, or null for an empty catalogue
    const char* tag;
    const char* expected;  // structured-data tail after level="INFO"
  } cases[] = {
      {nullptr, "a:b:c", " a=\"b:c\"]"},
      {nullptr, ":x", " tag=\"x\"]"},
      {nullptr, "k:", " k=\"\"]"},
      {nullptr, ":", "]"},
      {nullptr, "", "]"},
      {nullptr, "v\"q", " tag=\"v\\\"q\"]"},
      {"other:1\n", "LUMO001", " invalid=\"true\"]"},
      {"tag:\n", "LUMO001", " tag=\"LUMO001\"]"},
      {"tag:LUMO001, LUMO002\n", "LUMO002", " invalid=\"true\"]"},
      {"tag:LUMO001, LUMO002\n", " LUMO002", " tag=\" LUMO002\"]"},
  };
  char path[] = "/tmp/kiv-catalog-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const auto& c : cases) {
    kiv::LogCatalog cat;
    if (c.catalogue) {
      FILE* f = fopen(path, "w");
      fputs(c.catalogue, f);
      fclose(f);
      cat.loadStructuredData(path);
    }
    kiv::LogCatalog::setInstance(&cat);
    { kiv::Logger(kiv::LVL_INFO).tag(c.tag).put("m"); }
    // Cleared before cat, which lives for one round only, goes out of scope.
    kiv::LogCatalog::setInstance(nullptr);
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, prefix("INFO") + c.expected + " m") << c.tag;
  }
  unlink(path);
}

TEST(Logger, EntityAndSecondSubcomponentAndEscaping) {
  LevelsGuard levels;
  kivtest::LogCapture cap;
  {
    kiv::Logger l(kiv::LVL_INFO);
    // The later null and empty entid calls must leave the first value in place.
    l.subcomp("sub]x").s2comp("two").entid("e\\1").tag(nullptr).entid(nullptr).entid("");
    l.put("a\n\nb\r\nc");
  }
  auto lines = cap.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("subcomp=\"sub\\]x\" s2comp=\"two\" entId=\"e\\\\1\" tid="),
            std::string::npos);
  // A run of newlines becomes one blank and a carriage return is kept, so b\r\nc turns into b\r c.
  EXPECT_NE(lines[0].text.find("] a b\r c"), std::string::npos);
}

TEST(Logger, BufferBoundariesAndOversizedText) {
  LevelsGuard levels;
  kivtest::LogCapture cap;
  // Lengths just below, at and well above 2048 must all arrive whole; the last n + 2 characters
  // are the closing bracket, a blank and the text.
  for (size_t n : {size_t(2047), size_t(2048), size_t(5000)}) {
    std::string text(n, 'x');
    { kiv::Logger(kiv::LVL_INFO).put("%s", text.c_str()); }
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.substr(lines[0].text.size() - n - 2), "] " + text) << n;
  }
  std::string huge(2097152, 'y');
  { kiv::Logger(kiv::LVL_INFO).put("%s", huge.c_str()); }
  auto lines = cap.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.back(), ' ');  // structured data kept, no text
  EXPECT_EQ(lines[0].text.find('y'), std::string::npos);
}

TEST(Logger, InvalidLevelWritesOnlyItsMessage) {
  LevelsGuard levels;
  kivtest::LogCapture cap;
  { kiv::Logger(static_cast<kiv::LibraryLogLevel>(7)).put("hidden"); }
  // Level 7 is one past TRACE. The text is dropped, and the message about it has the bare LOG_ERR,
  // 3, without a facility.
  auto lines = cap.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  EXPECT_EQ(lines[0].text, "Invalid log level 7");
}

TEST(Logger, LinesAboveTheThresholdAreNotSent) {
  // The daemon threshold of 6 does not help a Logger used directly: its own level 3 drops INFO, 4,
  // and lets WARNING, 3, through.
  LevelsGuard levels(6, 3);
  kivtest::LogCapture cap;
  { kiv::Logger(kiv::LVL_INFO).put("no"); }
  { kiv::Logger(kiv::LVL_WARNING).put("yes"); }
  auto lines = cap.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("yes"), std::string::npos);
}

}  // namespace
