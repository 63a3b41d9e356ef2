// The command handlers called directly, without a socket, against the firewall and
// packet-filter stand-ins and fake statistics modules.
#include "control/cli_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_cache.h"
#include "config/trie_regex.h"
#include "control/config_file.h"
#include "control/lumo_stats.h"
#include "fake_module.h"
#include "logging/logger.h"
#include "platform/oxilfw/oxilfw.h"
#include "platform/oxilfw/oxilfw_control.h"
#include "platform/taplet/taplet.h"
#include "platform/taplet/taplet_control.h"
#include "support/log_capture.h"

namespace {

using ctltest::FakeModule;
using DpiCLI::CliServer;

// The two ids differ from the first byte on, so a reply or table that mixes them up cannot compare
// equal.
const Uuid kIdA = {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 0xa6, 0xb7,
                   0xc8, 0xd9, 0xea, 0xf0, 0xb1, 0xc2, 0xd3, 0xe4};
const Uuid kIdB = {0xb0, 0xc1, 0xd2, 0xe3, 0xf4, 0xa5, 0xb6, 0xc7,
                   0xd8, 0xe9, 0xfa, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f};

// Calls a handler the way the library would: command name first, then the arguments.
std::string call(CliServer& server, const std::string& command,
                 const std::vector<std::string>& args = {}) {
  // Handle takes the position in the command table, so the name is looked up here and the tests
  // need not know the table's order.
  const auto& commands = CliServer::Commands();
  for (size_t i = 0; i < commands.size(); ++i) {
    if (command != commands[i].name) continue;
    // argv holds bare pointers into the table and into args. Both outlive the Handle call, since a
    // temporary vector passed by a test lives to the end of the full expression.
    std::vector<const char*> argv{commands[i].name};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // argc counts the command name but not the closing null: {"dns", "trace"} gives 3. Nothing
    // here checks the count against minArgs and maxArgs, which lets tests reach the handlers' own
    // argument checks.
    return server.Handle(static_cast<int>(i), static_cast<int>(args.size()) + 1, argv.data());
  }
  // ADD_FAILURE does not stop the test, so an empty reply follows and the caller's comparison
  // usually fails as well.
  ADD_FAILURE() << "no command " << command;
  return "";
}

// The text of the object member `name` of a flat or nested reply, e.g. "{...}" or "\"x\"".
std::string member(const std::string& reply, const std::string& name) {
  // The search takes the first match at whatever depth and needs the colon right after the closing
  // quote. A reply written as "result" : with a blank before the colon counts as absent, so tests
  // compare such replies whole.
  const std::string key = "\"" + name + "\":";
  size_t at = reply.find(key);
  // The marker has no quotes around it, so it cannot be confused with a member whose value is the
  // empty string, which comes back as two quote characters.
  if (at == std::string::npos) return "<absent>";
  size_t start = at + key.size(), end = start;
  int depth = 0;
  bool inString = false;
  // Walks to the comma or bracket that ends the value at its own level. For member a of
  // {"a":{"b":1,"c":2},"d":3} the inner brace raises depth to 1, the comma after 1 is passed over,
  // the brace after 2 brings depth back to 0, and the next comma stops the walk at {"b":1,"c":2}.
  for (; end < reply.size(); ++end) {
    char c = reply[end];
    if (inString) {
      // Skips the escaped character too, so an escaped quote does not end the string. Brackets and
      // commas inside strings never reach the depth count.
      if (c == '\\') ++end;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the enclosing object, which is how the value of a
      // last member ends.
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) break;
  }
  return reply.substr(start, end - start);
}

// Saves the two process-wide log levels on construction and puts them back on destruction. As a
// fixture member it covers a whole test, including one that stops early at a failed ASSERT.
struct Levels {
  Levels() : daemon(daemonLogLevel.load()), logger(kiv::Logger::logLevel.load()) {}
  ~Levels() {
    daemonLogLevel.store(daemon);
    kiv::Logger::logLevel.store(logger);
  }
  int32_t daemon, logger;
};

// Gives each test its own server, statistics object, pair of fake modules and scratch directory.
// The server starts without an application; a test that needs one calls attach(), and the tests of
// the detached replies rely on that split.
class CliHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    oxilfw::control::reset();
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/ctl-cli-XXXXXX";
    dir = mkdtemp(pattern);
    stats = std::make_shared<quendel::LUMOStats>();
    stats->setHeartbeatPause(std::chrono::milliseconds(5));
    // Registration passes the address of a fixture member, and later changes to the module show up
    // in the replies. The modules therefore have to live as long as stats is in use.
    stats->registerModule(&moduleA);
    stats->registerModule(&moduleB);
  }
  void TearDown() override {
    oxilfw::control::reset();
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  // May be called again on the same server: the Version test swaps its provider this way, and the
  // next command uses the new one. Without an argument no version provider is set.
  void attach(DpiCLI::VersionProvider versions = nullptr) { server.SetApp(stats, versions); }

  std::string dir;
  // Declared before stats and server on purpose of lifetime: members are destroyed in reverse
  // order, so the modules go after the objects that refer to them.
  FakeModule moduleA{"a", nullptr}, moduleB{"b", nullptr};
  std::shared_ptr<quendel::LUMOStats> stats;
  // The directory does not exist, so no socket can be created or reached there. Handlers are
  // called directly and do not need one, and the Stop test expects the failed connection in the
  // log.
  CliServer server{"/nonexistent-ctl-dir/lumo.sock"};
  Levels levels;
};

TEST(CliLevels, DaemonLevelNames) {
  const char* names[] = {"off", "fatal", "error", "warn", "info", "debug", "trace"};
  // Checks both directions for each level, so a name and its number cannot drift apart.
  for (int i = 0; i <= 6; ++i) {
    EXPECT_EQ(CliServer::LogLevelToString(i), names[i]);
    EXPECT_EQ(CliServer::LogLevelFromString(names[i]), i);
  }
  // Numbers outside 0 to 6 give an empty name, and names that are not an exact lower-case match
  // give -1. Neither is reported by an exception.
  EXPECT_EQ(CliServer::LogLevelToString(7), "");
  EXPECT_EQ(CliServer::LogLevelToString(-1), "");
  EXPECT_EQ(CliServer::LogLevelFromString("Info"), -1);
  EXPECT_EQ(CliServer::LogLevelFromString(""), -1);
  CliServer server("/nonexistent-ctl-dir/lumo.sock");  // fills the library level maps
  // The library's scale is not the daemon's: trace is 4 here but 6 there, and debug is 1 here but
  // 5 there. A number from one scale must not be looked up in the other.
  EXPECT_EQ(CliServer::libLevelNames,
            (std::map<int, std::string>{{0, "off"}, {1, "debug"}, {2, "verbose"}, {3, "noise"},
                                        {4, "trace"}}));
  EXPECT_EQ(CliServer::libLevelValues.size(), 5u);
}

// Compares the table position by position, so reordering commands fails as well as renaming them.
// The counts leave out the command name: set/loglevel has 1 where its handler sees an argc of 2.
TEST(CliLevels, CommandTable) {
  struct Want {
    const char* name;
    const char* usage;
    int min, max;
  } want[] = {
      {"get/loglevel", "", 0, 0},
      {"set/loglevel", "<fatal|error|warn|info|debug|trace|off>", 1, 1},
      {"get/libloglevel", "<COMPONENT|all>", 1, 1},
      {"set/libloglevel", "<COMPONENT|all> <debug|verbose|noise|trace|off>", 2, 2},
      {"debug/enable", "", 0, 0},
      {"debug/disable", "", 0, 0},
      {"get/stats", "", 0, 0},
      {"get/idsfilterstats", "<filter-name>", 1, 1},
      {"dump/idsfilterstats", "", 0, 0},
      {"test/threads", "", 0, 0},
      {"config/dump", "[full file name]", 0, 1},
      {"config/load", "[full file name]", 0, 1},
      {"config/match", "<fqdn pattern>", 1, 1},
      {"get/version", "", 0, 0},
  };
  const auto& commands = CliServer::Commands();
  // An ASSERT, because the loop below indexes the table up to 13 and would run past the end of a
  // shorter one.
  ASSERT_EQ(commands.size(), 14u);
  for (size_t i = 0; i < 14; ++i) {
    EXPECT_STREQ(commands[i].name, want[i].name);
    EXPECT_STREQ(commands[i].usage, want[i].usage);
    EXPECT_EQ(commands[i].minArgs, want[i].min) << want[i].name;
    EXPECT_EQ(commands[i].maxArgs, want[i].max) << want[i].name;
  }
}

// The rows build on each other. After debug sets 5, the three refused names (off, verbose, DEBUG)
// must leave both levels at 5, and fatal then moves them to 1. Off is refused by this command
// although LogLevelFromString maps it to 0.
TEST_F(CliHandlers, DaemonLogLevel) {
  struct Case {
    const char* name;
    const char* reply;
    int level;  // both levels afterwards
  } cases[] = {
      {"debug", "{\"Set log level\":\"success\"}", 5},
      {"off", "{\"Set log level\":\"failed\"}", 5},
      {"verbose", "{\"Set log level\":\"failed\"}", 5},
      {"DEBUG", "{\"Set log level\":\"failed\"}", 5},
      {"fatal", "{\"Set log level\":\"success\"}", 1},
      {"trace", "{\"Set log level\":\"success\"}", 6},
      {"info", "{\"Set log level\":\"success\"}", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(server, "set/loglevel", {c.name}), c.reply) << c.name;
    EXPECT_EQ(daemonLogLevel.load(), c.level) << c.name;
    // The daemon and the logger hold separate level variables, and the command has to move them
    // together.
    EXPECT_EQ(kiv::Logger::logLevel.load(), c.level) << c.name;
    EXPECT_EQ(call(server, "get/loglevel"),
              "{\"Logging level\":\"" + CliServer::LogLevelToString(c.level) + "\"}");
  }
  // Stored directly, since no command can set a level without a name. The reply keeps its form,
  // with an empty string as the level.
  daemonLogLevel.store(9);
  EXPECT_EQ(call(server, "get/loglevel"), "{\"Logging level\":\"\"}");
}

TEST_F(CliHandlers, LibraryLogLevelReadsAndWrites) {
  const std::string all = call(server, "get/libloglevel", {"all"});
  const std::string inner = member(all, "libLogLevel");
  // Counts the quoted value instead of listing the components: one "off" per component gives 19.
  size_t offs = 0;
  for (size_t at = inner.find("\"off\""); at != std::string::npos; at = inner.find("\"off\"", at + 1))
    ++offs;
  EXPECT_EQ(offs, 19u) << all;
  EXPECT_EQ(member(inner, "core"), "\"off\"");
  EXPECT_EQ(member(inner, "misc"), "\"off\"");

  EXPECT_EQ(call(server, "set/libloglevel", {"all", "noise"}), "{\"result\":\"success\"}");
  // There is no single library call for "all": the handler sets the 19 components one by one.
  EXPECT_EQ(oxilfw::control::callCount("FW_SetLibVerboseLevel"), 19u);
  // Reads the levels back from the library itself, so the check does not rest on the success
  // reply. Noise is 3 on the library's scale.
  for (uint32_t c = 0; c < 19; ++c) {
    uint32_t level = 0;
    ASSERT_EQ(FW_GetLibVerboseLevel(c, &level), 0u);
    EXPECT_EQ(level, 3u) << c;
  }

  // Later rows see what earlier ones set: dns stays at trace through the refused rows until "all
  // off" resets it. With both arguments wrong, as in nosuch loud, the component is the one
  // reported.
  struct Case {
    std::vector<std::string> args;
    const char* command;
    const char* reply;
  } cases[] = {
      {{"dns", "trace"}, "set/libloglevel", "{\"result\":\"success\"}"},
      {{"dns"}, "get/libloglevel", "{\"libLogLevel\":{\"dns\":\"trace\"}}"},
      {{"nosuch"}, "get/libloglevel", "{\"result\" : \"unknown component\"}"},
      {{"nosuch", "loud"}, "set/libloglevel", "{\"result\" : \"unknown component\"}"},
      {{"dns", "loud"}, "set/libloglevel",
       "{\"result\":\"valid lib log levels: off, debug, verbose, noise, trace\"}"},
      {{"dns", "Trace"}, "set/libloglevel",
       "{\"result\":\"valid lib log levels: off, debug, verbose, noise, trace\"}"},
      {{"dns"}, "get/libloglevel", "{\"libLogLevel\":{\"dns\":\"trace\"}}"},
      {{"all", "off"}, "set/libloglevel", "{\"result\":\"success\"}"},
      {{"dns"}, "get/libloglevel", "{\"libLogLevel\":{\"dns\":\"off\"}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(server, c.command, c.args), c.reply) << c.command << " " << c.args[0];
  }
  // 19 calls for "all noise", 1 for "dns trace" and 19 for "all off" make 39. The refused rows add
  // nothing, so bad input is turned away before the library is called.
  EXPECT_EQ(oxilfw::control::callCount("FW_SetLibVerboseLevel"), 19u + 1u + 19u);

  // A level the daemon has no name for.
  ASSERT_EQ(FW_SetLibVerboseLevel(2, 7), 0u);
  EXPECT_EQ(call(server, "get/libloglevel", {"attr"}), "{\"libLogLevel\":{\"attr\":\"unknown\"}}");

  // Too few arguments (only reachable without the library's own count check).
  kivtest::LogCapture capture;
  // Handle gets an argc of 2 where the command needs two arguments after its name, and must answer
  // without reading the missing one.
  EXPECT_EQ(call(server, "set/libloglevel", {"all"}), "{\"result\" : \"invalid input\"}");
  EXPECT_TRUE(capture.contains("SetLibLogLevel: Invalid input"));
}

// The two forms of the command treat a failed read differently. With "all" the component is left
// out, which empties the object when all reads fail; a component asked for by name is reported as
// off, with a warning in the log.
TEST_F(CliHandlers, LibraryLevelReadFailures) {
  oxilfw::control::failCall("FW_GetLibVerboseLevel", 0, 5);
  EXPECT_EQ(call(server, "get/libloglevel", {"all"}), "{\"libLogLevel\":{}}");
  kivtest::LogCapture capture;
  EXPECT_EQ(call(server, "get/libloglevel", {"dns"}), "{\"libLogLevel\":{\"dns\":\"off\"}}");
  EXPECT_TRUE(capture.contains("Unable to get oxilfwlib component (3) log level."));
  // This code accompanies the failed dump and the caught exception in other tests; a level that
  // cannot be read must not raise it.
  EXPECT_FALSE(capture.contains("LUMO001"));
}

TEST_F(CliHandlers, RepliesWithoutAnApplication) {
  struct Case {
    const char* command;
    std::vector<std::string> args;
    std::string reply;
  } cases[] = {
      {"debug/enable", {}, "{\"result\":\"failed\"}"},
      {"debug/disable", {}, "{\"result\":\"failed\"}"},
      {"get/stats", {}, "{\"result\":\"failed\"}"},
      {"test/threads", {}, "{}"},
      {"config/dump", {dir + "/dump"}, "{\"result\":\"failed\"}"},
      {"config/load", {dir + "/dump"}, "{\"result\":\"failed\"}"},
      {"config/match", {"aa.bb"}, "{\"result\":\"failed\"}"},
      {"get/version", {}, "{\"unknown\":\"failed\"}"},
      {"get/idsfilterstats", {"velorn-sfw"},
       "{\"result\":\"failed to get stats for the specified filter\"}"},
      {"dump/idsfilterstats", {},
       "{\"result\":\"Failed to dump ids filter stats at /var/log/kiv-idps/filter_stats.txt\"}"},
  };
  // Runs the same table in both detached states, before any attach and after Stop, so the replies
  // must be identical. The prefix tells in a failure message which pass it came from.
  auto check = [&](const char* when) {
    for (const auto& c : cases) EXPECT_EQ(call(server, c.command, c.args), c.reply) << when << c.command;
  };
  check("never attached: ");

  // After Stop the handlers see no application either; Stop without a socket still returns.
  attach();
  kivtest::LogCapture capture;
  server.Stop();
  EXPECT_TRUE(capture.contains("unixctl client create failed"));
  check("after Stop: ");
  EXPECT_FALSE(moduleA.debug);
}

TEST_F(CliHandlers, DebugSwitch) {
  attach();
  // Starts at 2 so that both later values are visible changes. Disabling sets 4 (info) and does
  // not bring back the 2 from before.
  daemonLogLevel.store(2);
  EXPECT_EQ(call(server, "debug/enable"), "{\"result\":\"success\"}");
  EXPECT_EQ(daemonLogLevel.load(), 5);
  EXPECT_EQ(kiv::Logger::logLevel.load(), 5);
  EXPECT_TRUE(moduleA.debug && moduleB.debug);
  EXPECT_EQ(call(server, "debug/disable"), "{\"result\":\"success\"}");
  EXPECT_EQ(daemonLogLevel.load(), 4);
  EXPECT_EQ(kiv::Logger::logLevel.load(), 4);
  EXPECT_FALSE(moduleA.debug || moduleB.debug);
}

TEST_F(CliHandlers, StatisticsOfModulesAndPacketFilter) {
  attach();
  moduleA.counters = {{"pkts in", 12}, {"zeta", 1}};
  moduleB.counters = {{"alpha", 3}};
  std::string reply = call(server, "get/stats");
  // The counters of both modules are merged into one flat object sorted by name: alpha from the
  // second module comes before the two from the first.
  EXPECT_EQ(member(reply, "producer statistics"), "{\"alpha\":3,\"pkts in\":12,\"zeta\":1}");
  // A changed counter has to appear in the next reply, which rules out values cached at the first
  // request.
  moduleA.counters["pkts in"] = 13;
  reply = call(server, "get/stats");
  EXPECT_EQ(member(reply, "producer statistics"), "{\"alpha\":3,\"pkts in\":13,\"zeta\":1}");

  // Distinct non-zero counters where the stand-in has them: 4 filters, 5 delivered, 2 sent,
  // 1 freed, 2 still held.
  taplet::control::reset();
  taplet::control::setFilters(
      {{"velorn-sfw", 1, true}, {"f2", 2, true}, {"f3", 3, true}, {"f4", 4, true}});
  const uint64_t hash = taplet::control::filterHash("velorn-sfw");
  std::vector<uint8_t> frame(60, 0);
  uint64_t packets[5];
  // Of the five packets, 0 and 1 are sent, 2 is freed unsent, and 3 and 4 stay held while the
  // statistics are read.
  for (int i = 0; i < 5; ++i) {
    PacketDesc desc{};
    packets[i] = taplet::control::injectPacket(frame, hash, 100 + i, 1, 5, &desc);
  }
  SendPkt(hash, 5, 1, packets[0], false);
  SendPkt(hash, 5, 1, packets[1], false);
  PktFree(packets[2], 0);
  // The reply is taken before the direct read below, and the two held packets are freed after
  // both. Freeing them in between could make the reply and the expected values describe different
  // states.
  reply = call(server, "get/stats");

  TapletUserStats want{};
  GetTapletUserStats(&want);
  PktFree(packets[3], 0);
  PktFree(packets[4], 0);
  // A set drops duplicates, so a size of 5 proves the five values differ. If two were equal, a
  // handler that swapped those fields would still pass.
  const std::set<uint64_t> distinct{want.bitmap_set, want.libtpluser_in, want.libtpluser_out,
                                    want.lumo_out, want.reject_out};
  EXPECT_EQ(distinct.size(), 5u) << "the stand-in's counters no longer tell the slots apart";
  const std::string user = member(reply, "tapletuser statistics");
  const std::string over = member(reply, "oversubscription statistics");
  // The flag says which of the two reply objects carries the counter. The loop checks that it is
  // there with the right value and also that it is absent from the other one.
  struct Counter {
    const char* name;
    uint64_t value;
    bool oversubscription;
  } counters[] = {
      {"bitmap_set", want.bitmap_set, false},
      {"libtpluser_in", want.libtpluser_in, false},
      {"libtpluser_out", want.libtpluser_out, false},
      {"lumo_in", want.lumo_in, false},
      {"lumo_out", want.lumo_out, false},
      {"ids_in", want.ids_in, false},
      {"ids_out", want.ids_out, false},
      {"reject_out", want.reject_out, false},
      {"err_cpu_rx_high", want.err_cpu_rx_high, true},
      {"err_cpu_rx_very_high", want.err_cpu_rx_very_high, true},
      {"err_cpu_rx_over_drop", want.err_cpu_rx_over_drop, true},
      {"err_cpu_rx_over_bypass", want.err_cpu_rx_over_bypass, true},
      {"err_cpu_rx_drop", want.err_cpu_rx_drop, true},
      {"err_cpu_rx_bypass", want.err_cpu_rx_bypass, true},
      {"err_net_rx_high", want.err_net_rx_high, true},
      {"err_net_rx_very_high", want.err_net_rx_very_high, true},
      {"err_bm_full_2k", want.err_bm_full_2k, false},
      {"err_bm_full_10k", want.err_bm_full_10k, false},
      {"err_bm_full_65k", want.err_bm_full_65k, false},
      {"libtplsend_error", want.libtplsend_error, false},
      {"pkt_size_stats(< 128b)", want.pkt_size_lt_128b, false},
      {"pkt_size_stats(< 2kb)", want.pkt_size_lt_2kb, false},
      {"pkt_size_stats(< 10kb)", want.pkt_size_lt_10kb, false},
      {"pkt_size_stats(< 64kb)", want.pkt_size_lt_64kb, false},
  };
  for (const auto& c : counters) {
    EXPECT_EQ(member(c.oversubscription ? over : user, c.name), std::to_string(c.value)) << c.name;
    EXPECT_EQ(member(c.oversubscription ? user : over, c.name), "<absent>") << c.name;
  }
}

TEST_F(CliHandlers, IdsFilterStatistics) {
  attach();
  taplet::control::setFilters({{"velorn-sfw", 1, true}});
  // The expected numbers come from the same library call, so the test pins the names, order and
  // layout of the reply and not particular values.
  IdsFilterStats want{};
  ASSERT_EQ(GetTPLIdsFilterStats("velorn-sfw", &want), 0);
  EXPECT_EQ(call(server, "get/idsfilterstats", {"velorn-sfw"}),
            "{\"filter_name\":\"velorn-sfw\",\"oversub_bypass\":" +
                std::to_string(want.oversub_bypass) +
                ",\"oversub_drop\":" + std::to_string(want.oversub_drop) +
                ",\"pkts_ids_in\":" + std::to_string(want.pkts_ids_in) +
                ",\"pkts_ids_out\":" + std::to_string(want.pkts_ids_out) + "}");

  // An unknown name, an empty name and no name at all. The first gets the library's failure, while
  // the other two are refused as input, with different log lines but the same reply.
  struct Case {
    std::vector<std::string> args;
    const char* reply;
    const char* warning;
  } cases[] = {
      {{"no-such-filter"}, "{\"result\":\"failed to get stats for the specified filter\"}",
       "GetIdsFilterStats: Unable to get ids filter stats for filter no-such-filter"},
      {{""}, "{\"result\" : \"invalid input, please specify a filter name\"}",
       "GetIdsFilterStats: argv Invalid input, filter name empty"},
      {{}, "{\"result\" : \"invalid input, please specify a filter name\"}",
       "GetIdsFilterStats: argc Invalid input"},
  };
  for (const auto& c : cases) {
    // A new capture per row, so a warning logged for an earlier row cannot satisfy this one.
    kivtest::LogCapture capture;
    EXPECT_EQ(call(server, "get/idsfilterstats", c.args), c.reply) << c.warning;
    EXPECT_TRUE(capture.contains(c.warning)) << c.warning;
  }

  // The idps directory does not exist yet in the fresh scratch directory, so a successful dump
  // also shows that it gets created.
  const std::string path = dir + "/idps/filter_stats.txt";
  server.SetIdsStatsPath(path);
  EXPECT_EQ(call(server, "dump/idsfilterstats"),
            "{\"result\":\"Successfully dumped ids filter stats at " + path + "\"}");
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
}

// The library writes the dump only into a regular file (or a new one): whatever else holds the
// path answers at once with the failure reply and is left as it was. A FIFO must not hold up the
// command thread, with or without a reader.
TEST_F(CliHandlers, IdsFilterStatisticsDumpOnlyIntoARegularFile) {
  attach();
  const std::string fifo = dir + "/filter_stats.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string older = dir + "/filter_stats.txt";
  // Longer than the dump will be, so that leftover bytes would show in the file size.
  std::ofstream(older) << std::string(100000, 'x');
  struct Case {
    std::string path;
    bool reader;  // a reader holds the FIFO open
    bool dumped;
    mode_t type;  // of the path afterwards
  } cases[] = {
      {fifo, false, false, S_IFIFO},
      {fifo, true, false, S_IFIFO},
      {"/dev/null", false, false, S_IFCHR},
      {dir, false, false, S_IFDIR},
      {older, false, true, S_IFREG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // O_NONBLOCK lets the open of a FIFO return without a writer; a plain read-only open would
    // block here. Rows without a reader keep -1.
    const int reader = c.reader ? open(c.path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    server.SetIdsStatsPath(c.path);
    // Runs on its own thread so that a dump stuck on a FIFO becomes a failed expectation after 30
    // seconds and not a hung test.
    auto reply = std::async(std::launch::async, [&] { return call(server, "dump/idsfilterstats"); });
    const bool prompt = reply.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Opening the read end releases a writer blocked in open, and reading until it closes lets its
    // writes finish. Without this, reply.get() below would wait forever.
    if (!prompt) {  // let a blocked open go on, and take what is written
      const int drain = open(c.path.c_str(), O_RDONLY);
      char buffer[4096];
      while (drain >= 0 && read(drain, buffer, sizeof buffer) > 0) {
      }
      close(drain);
    }
    EXPECT_TRUE(prompt);
    EXPECT_EQ(reply.get(), std::string("{\"result\":\"") +
                               (c.dumped ? "Successfully dumped" : "Failed to dump") +
                               " ids filter stats at " + c.path + "\"}");
    if (reader >= 0) {
      char byte;
      // A FIFO with no writer reads as 0 and one with a writer but no data as -1, so 1 is the sole
      // result that means something was written.
      EXPECT_LE(read(reader, &byte, 1), 0) << "nothing is written into a FIFO";
      close(reader);
    }
    struct stat st;
    // lstat looks at the path itself, so replacing the special file with a symbolic link would be
    // noticed.
    ASSERT_EQ(lstat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    if (c.dumped) {
      std::ifstream in(c.path);
      std::string first;
      std::getline(in, first);
      // rfind with position 0 can match only at the start, which makes it a prefix test.
      EXPECT_EQ(first.rfind("filter: ", 0), 0u) << first;
      EXPECT_LT(st.st_size, 100000) << "the older contents are replaced";
    }
  }
}

TEST_F(CliHandlers, ThreadTest) {
  attach();
  moduleA.threads = {{"pkt_consumer_thread_status_0", ""}};
  moduleB.threads = {{"flow_table_cleanup_thread_status", ""}};
  // The module that stays silent gets its thread reported as BUSY/ABORTED, while the other
  // module's thread is still RUNNING. The reply is sorted by thread name, so the second module's
  // entry comes first.
  moduleB.answersHeartbeat = false;
  EXPECT_EQ(call(server, "test/threads"),
            "{\"flow_table_cleanup_thread_status\":\"BUSY/ABORTED\","
            "\"pkt_consumer_thread_status_0\":\"RUNNING\"}");
}

TEST_F(CliHandlers, ConfigurationCommands) {
  attach();
  const std::string in = dir + "/in.dat";
  // The unnamed stream is closed at the end of this statement, so the file is complete before
  // config/load reads it.
  std::ofstream(in) << formatConfigText({{"aa\\.bb", {kIdA, kIdB}}});
  EXPECT_EQ(call(server, "config/load", {in}),
            "{\"result\":\"loaded new config from " + in + "\"}");

  const std::string match = call(server, "config/match", {"aa.bb"});
  const std::string list = member(match, "match result");
  // The order of ids in a match is not fixed, so both orders are accepted.
  EXPECT_TRUE(list == "[\"" + UuidToString(kIdA) + "\",\"" + UuidToString(kIdB) + "\"]" ||
              list == "[\"" + UuidToString(kIdB) + "\",\"" + UuidToString(kIdA) + "\"]")
      << match;
  EXPECT_EQ(call(server, "config/match", {"cc.dd"}),
            "{\"match result\":\"no matching UUIDs found\"}");

  const std::string out = dir + "/out.dump";
  EXPECT_EQ(call(server, "config/dump", {out}), "{\"result\":\"config written to " + out + "\"}");
  ExpressionUUIDTable dumped;
  // Reading the dump back through the config file reader compares contents and leaves the text
  // layout open.
  ASSERT_TRUE(readConfigFile(out.c_str(), dumped));
  EXPECT_EQ(dumped, (ExpressionUUIDTable{{"aa\\.bb", {kIdA, kIdB}}}));

  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // A directory, a FIFO, a missing file and an empty name. The FIFO has no peer, so a plain
  // blocking open on it would hang the test.
  for (const std::string& bad : {dir, dir + "/fifo", dir + "/missing", std::string()}) {
    EXPECT_EQ(call(server, "config/load", {bad}), "{\"result\":\"failed\"}") << bad;
    // Dumping to the missing path is left out because a new file could rightly be created there.
    if (bad != dir + "/missing") {
      EXPECT_EQ(call(server, "config/dump", {bad}), "{\"result\":\"failed\"}") << bad;
    }
  }
  // The configuration loaded first is still active.
  EXPECT_NE(call(server, "config/match", {"aa.bb"}).find(UuidToString(kIdA)), std::string::npos);

  // Expressions come from the database: one that the file cannot carry fails the dump instead
  // of writing a file that loads back as something else.
  for (const std::string& expression : {std::string("aa\\.bb\ncc"), std::string("aa\\.bb ")}) {
    auto trie = std::make_shared<quendel::TrieRegexInterface>(0);
    ASSERT_TRUE(trie->addExpression(expression, kIdA));
    // Put straight into the cache, bypassing config/load, because a config file could not deliver
    // these expressions.
    ConfigCache::GetInstance()->ReplaceActiveTrie(trie);
    kivtest::LogCapture capture;
    EXPECT_EQ(call(server, "config/dump", {out}), "{\"result\":\"failed\"}");
    EXPECT_TRUE(capture.contains("cannot be written to file " + out));
    EXPECT_TRUE(capture.contains("LUMO001"));
  }
  // The failed dumps were aimed at the file written earlier, which must still hold the first
  // configuration. Clearing the table first keeps the old contents from passing for a new read.
  dumped.clear();
  ASSERT_TRUE(readConfigFile(out.c_str(), dumped));
  EXPECT_EQ(dumped, (ExpressionUUIDTable{{"aa\\.bb", {kIdA, kIdB}}}));
  // The cache is shared by the whole process, so an empty trie replaces the last one to keep its
  // expression out of later tests.
  auto empty = std::make_shared<quendel::TrieRegexInterface>(0);
  ConfigCache::GetInstance()->ReplaceActiveTrie(empty);
}

TEST_F(CliHandlers, Version) {
  attach([](DpiCLI::EngineVersions& v) {
    v = {"Nerida", "5.1.2", "1.9.0"};
    return true;
  });
  const std::string reply = call(server, "get/version");
  EXPECT_EQ(member(reply, "Name"), "\"Nerida\"");
  EXPECT_EQ(member(reply, "Core Engine"), "\"5.1.2\"");
  EXPECT_EQ(member(reply, "Protocol Bundle"), "\"1.9.0\"");

  // An empty version is a valid answer and is passed on as an empty string. A provider that
  // returns false gets the same reply as a server with no application.
  attach([](DpiCLI::EngineVersions& v) {
    v = {"Nerida", "", ""};
    return true;
  });
  EXPECT_EQ(member(call(server, "get/version"), "Core Engine"), "\"\"");

  attach([](DpiCLI::EngineVersions&) { return false; });
  EXPECT_EQ(call(server, "get/version"), "{\"unknown\":\"failed\"}");
}

// Stands in for a module that fails while its counters are collected; the rest of its behaviour is
// inherited.
class ThrowingModule : public FakeModule {
 public:
  ThrowingModule() : FakeModule("throws", nullptr) {}
  void getStats(std::map<std::string, uint64_t>&) override { throw std::runtime_error("boom"); }
};

TEST_F(CliHandlers, ExceptionBecomesAFailureReply) {
  ThrowingModule throwing;
  stats->registerModule(&throwing);
  attach();
  kivtest::LogCapture capture;
  // The whole reply is the failure text, with nothing of what the other two modules could have
  // supplied.
  EXPECT_EQ(call(server, "get/stats"), "{\"result\":\"failed\"}");
  EXPECT_EQ(capture.count("failed to process command"), 1u);
  EXPECT_TRUE(capture.contains("LUMO001"));
}

TEST(CliSingleton, ConcurrentFirstCallsShareOneInstance) {
  CliServer* seen[8] = {};
  std::vector<std::thread> threads;
  // Each thread writes its own array slot, so the slots need no lock; the joins make the writes
  // visible to the checks below.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = CliServer::GetInstance(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(seen[0]->SocketPath(), "/var/run/velorn/kiv-lumo/lumo.sock");
  // Getting the instance does not start it, so no socket is opened at the system path by this
  // test.
  EXPECT_FALSE(seen[0]->Running());
}

TEST(CliLocks, LockExceptionText) {
  Locks::LockException e(EINVAL);
  // The expected text comes from strerror at run time, so the test does not depend on one
  // platform's wording.
  EXPECT_EQ(std::string(e.what()), std::string("LockException: ") + std::strerror(EINVAL));
  EXPECT_EQ(e.error(), EINVAL);
  Locks::Mutex m;
  { Locks::ScopedLock lock(&m); }
  Locks::ScopedLock again(&m);  // released by the first lock's end
}

}  // namespace
