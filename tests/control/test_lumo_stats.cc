// quendel::LUMOStats: registry order, thread test timing, debug switch, and the configuration
// dump, load and match operations against the process's configuration cache.
#include "control/lumo_stats.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_cache.h"
#include "control/config_file.h"
#include "fake_module.h"
#include "logging/logger.h"
#include "support/log_capture.h"

namespace {

using ctltest::CallRecord;
using ctltest::FakeModule;
using namespace std::chrono_literals;

const Uuid kIdA = {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 0xa6, 0xb7,
                   0xc8, 0xd9, 0xea, 0xf0, 0xb1, 0xc2, 0xd3, 0xe4};
const Uuid kIdB = {0xb0, 0xc1, 0xd2, 0xe3, 0xf4, 0xa5, 0xb6, 0xc7,
                   0xd8, 0xe9, 0xfa, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f};

// Both levels are global to the process, so a test that switches debugging holds one of these. It
// restores them on every way out, an early return from an ASSERT included. Declared first in a
// test, it is destroyed last, after the stats object and the modules.
struct Levels {
  Levels() : daemon(daemonLogLevel.load()), logger(kiv::Logger::logLevel.load()) {}
  ~Levels() {
    daemonLogLevel.store(daemon);
    kiv::Logger::logLevel.store(logger);
  }
  int32_t daemon, logger;
};

// Reduces each record to text such as b.getStats and drops its time, so the order of calls can be
// compared with a plain list.
std::vector<std::string> calls(const std::vector<CallRecord>& journal) {
  std::vector<std::string> out;
  for (const auto& r : journal) out.push_back(r.module + "." + r.call);
  return out;
}

TEST(LumoStats, EmptyRegistry) {
  Levels saved;
  quendel::LUMOStats stats;
  EXPECT_EQ(stats.socketFd, -1);
  // Entries put in beforehand show that a collection or thread test without modules neither clears
  // the maps nor adds to them.
  stats.stats["kept"] = 7;
  stats.threadStatus["kept"] = "RUNNING";
  auto start = std::chrono::steady_clock::now();
  stats.collectStats();
  stats.testThreads();
  // The pause is waited for each module, so with none registered the thread test has nothing to
  // wait for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(stats.stats, (std::map<std::string, uint64_t>{{"kept", 7}}));
  EXPECT_EQ(stats.threadStatus, (std::map<std::string, std::string>{{"kept", "RUNNING"}}));

  // The two levels start from different values, so finding 5 in both shows that each was set and
  // not just one of them.
  daemonLogLevel.store(2);
  kiv::Logger::logLevel.store(3);
  stats.enableDebug();
  EXPECT_EQ(daemonLogLevel.load(), 5);
  EXPECT_EQ(kiv::Logger::logLevel.load(), 5);
  daemonLogLevel.store(6);
  stats.disableDebug();
  // disableDebug always goes to 4: neither the 6 stored just before nor the 2 and 3 from before
  // enableDebug come back.
  EXPECT_EQ(daemonLogLevel.load(), 4);
  EXPECT_EQ(kiv::Logger::logLevel.load(), 4);

  // stop must be harmless without an earlier run and when repeated.
  stats.stop();
  stats.stop();
}

TEST(LumoStats, ModulesAreVisitedInRegistrationOrder) {
  Levels saved;
  // The modules keep a pointer to this journal, so it is declared before them and outlives them.
  std::vector<CallRecord> journal;
  FakeModule a("a", &journal), b("b", &journal);
  a.counters = {{"a_count", 1}};
  b.counters = {{"b_count", 2}};
  quendel::LUMOStats stats;
  // b goes in before a, so a registry that sorted its modules by name would fail the order check
  // below.
  stats.registerModule(&b);
  stats.registerModule(&a);

  stats.collectStats();
  stats.enableDebug();
  stats.disableDebug();
  EXPECT_EQ(calls(journal), (std::vector<std::string>{"b.getStats", "a.getStats", "b.enableDebug",
                                                       "a.enableDebug", "b.disableDebug",
                                                       "a.disableDebug"}));
  EXPECT_FALSE(a.debug);

  // A second collection overwrites values and keeps names a module no longer reports.
  a.counters = {{"a_count", 10}};
  b.counters.clear();
  stats.collectStats();
  // Collected values are merged into the map: a_count goes from 1 to 10, while b_count keeps its 2
  // although b now reports nothing. An old name in the map therefore does not prove that a module
  // still counts it.
  EXPECT_EQ(stats.stats, (std::map<std::string, uint64_t>{{"a_count", 10}, {"b_count", 2}}));
}

TEST(LumoStats, ThreadTestReadsStatusesAfterTheLastPause) {
  std::vector<CallRecord> journal;
  FakeModule m1("m1", &journal), m2("m2", &journal), m3("m3", &journal), m4("m4", &journal);
  m1.threads = {{"t1", ""}};
  m2.threads = {{"t2_0", ""}, {"t2_1", ""}};
  m3.threads = {{"t3", ""}};
  m4.threads = {{"t4", ""}};
  // One silent module in the middle shows that a missing answer changes only its own status and
  // does not hold up the one after it.
  m3.answersHeartbeat = false;
  quendel::LUMOStats stats;
  for (auto* m : {&m1, &m2, &m3, &m4}) stats.registerModule(m);
  const auto pause = 60ms;
  stats.setHeartbeatPause(pause);

  auto start = std::chrono::steady_clock::now();
  stats.testThreads();
  // Four modules at 60 ms each make at least 240 ms. Only lower bounds are checked, because a busy
  // machine can stretch the waits.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4 * pause);

  EXPECT_EQ(calls(journal),
            (std::vector<std::string>{"m1.requestHeartbeat", "m2.requestHeartbeat",
                                      "m3.requestHeartbeat", "m4.requestHeartbeat",
                                      "m1.getThreadStatus", "m2.getThreadStatus",
                                      "m3.getThreadStatus", "m4.getThreadStatus"}));
  for (size_t i = 1; i < 4; ++i) EXPECT_GE(journal[i].at - journal[i - 1].at, pause);
  // Records 0 to 3 are the requests and record 4 is the first status read, so a pause must follow
  // the last request as well; otherwise m4 would have no time to answer.
  EXPECT_GE(journal[4].at - journal[3].at, pause);
  EXPECT_EQ(stats.threadStatus,
            (std::map<std::string, std::string>{{"t1", "RUNNING"},
                                                {"t2_0", "RUNNING"},
                                                {"t2_1", "RUNNING"},
                                                {"t3", "BUSY/ABORTED"},
                                                {"t4", "RUNNING"}}));
}

TEST(LumoStats, RunLogsItsStart) {
  kivtest::LogCapture capture;
  quendel::LUMOStats stats;
  // Called on the test's own thread, so run has to return for the check after it to be reached.
  stats.run();
  EXPECT_TRUE(capture.contains("Starting lumo stats server"));
}

// The configuration cache is shared by the whole process and is not reset here, so a test must
// load what it wants to match and not count on an empty start.
class LumoStatsConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ctl-stats-XXXXXX";
    dir = mkdtemp(pattern);
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string file(const std::string& name) { return dir + "/" + name; }
  void write(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // loadConfig opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string dir;
  quendel::LUMOStats stats;
};

TEST_F(LumoStatsConfig, LoadMatchDumpRoundTrip) {
  write(file("in"), formatConfigText({{"aa\\.bb", {kIdA, kIdB}}, {".*\\.example\\.org", {kIdB}}}));
  ASSERT_TRUE(stats.loadConfig(file("in")));
  EXPECT_EQ(ConfigCache::GetInstance()->GetActiveTrie()->generation, 0u);
  EXPECT_EQ(stats.matchFqdn("aa.bb"), (UuidSet{kIdA, kIdB}));
  EXPECT_EQ(stats.matchFqdn("www.example.org"), (UuidSet{kIdB}));
  // An expression has to match the whole name: aa\.bb fits the start of aa.bb.cc, yet the answer
  // is an empty set.
  EXPECT_TRUE(stats.matchFqdn("aa.bb.cc").empty());

  ASSERT_TRUE(stats.dumpConfig(file("dump")));
  ExpressionUUIDTable dumped;
  ASSERT_TRUE(readConfigFile(file("dump").c_str(), dumped));
  // The dump is read back and compared as a table, since the order of entries and ids in the file
  // is not part of the contract.
  EXPECT_EQ(dumped, (ExpressionUUIDTable{{"aa\\.bb", {kIdA, kIdB}},
                                          {".*\\.example\\.org", {kIdB}}}));

  // Loading the dump gives the same answers.
  ASSERT_TRUE(stats.loadConfig(file("dump")));
  EXPECT_EQ(stats.matchFqdn("aa.bb"), (UuidSet{kIdA, kIdB}));
}

TEST_F(LumoStatsConfig, FailedLoadsKeepTheActiveTrie) {
  write(file("good"), formatConfigText({{"keep\\.me", {kIdA}}}));
  ASSERT_TRUE(stats.loadConfig(file("good")));
  auto before = ConfigCache::GetInstance()->GetActiveTrie();

  std::string tooLong = "a";
  // One label and 127 more make 128. The file itself is well formed, so reading it succeeds and
  // the load fails only later, when the expression is added.
  for (int i = 0; i < 127; ++i) tooLong += "\\.a";  // 128 labels
  write(file("refused"), formatConfigText({{tooLong, {kIdB}}}));
  write(file("broken"), "{\n}\n");
  struct Case {
    std::string path;
    const char* error;
  } cases[] = {
      {file("refused"), "failed to add regex "},
      {file("broken"), "lumo stats server: failed to process input config with name "},
      {file("missing"), "lumo stats server: failed to process input config with name "},
  };
  for (const auto& c : cases) {
    kivtest::LogCapture capture;
    EXPECT_FALSE(stats.loadConfig(c.path)) << c.path;
    EXPECT_TRUE(capture.contains(c.error)) << c.path;
    // Compares the trie itself and not its answers, so replacing it with a rebuilt one of equal
    // content would fail as well.
    EXPECT_EQ(ConfigCache::GetInstance()->GetActiveTrie(), before) << c.path;
  }
  EXPECT_EQ(stats.matchFqdn("keep.me"), (UuidSet{kIdA}));
}

TEST_F(LumoStatsConfig, DumpToADirectoryFails) {
  kivtest::LogCapture capture;
  EXPECT_FALSE(stats.dumpConfig(dir));
  // The writer's own message has to reach the log with the path at its end, the same text its
  // refusal tests expect.
  EXPECT_TRUE(capture.contains("lumo stats server: failed to open file " + dir));
}

}  // namespace
