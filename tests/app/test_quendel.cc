// The application object on the simulated platform: start-up order and environment, the stop
// path's order and log lines (firewall library last), a failed firewall start, and the process
// signals.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include "app/quendel.h"
#include "classify/dpi_engine.h"
#include "config/cfg_dispatcher.h"
#include "control/cli_server.h"
#include "control/lumo_stats.h"
#include "datapath/data_path_update.h"
#include "datapath/fake_connector.h"
#include "datapath/flow_table.h"
#include "datapath/packet_handler.h"
#include "platform/oxilfw/oxilfw_control.h"
#include "support/log_capture.h"

// The daemon's start-up threads are never joined by design; under ThreadSanitizer that is not
// a finding of this test.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace {

// The application is never destroyed in the daemon (threads that are never joined use it), so
// the tests keep theirs alive too. An empty socket name: no command-server instance.
quendel::Quendel* startApp(const std::string& socketName,
                           std::shared_ptr<kivtest::FakeConnector> connector = nullptr) {
  setenv("HARROWDB_ENDPOINT", "tcp:127.0.0.1:1", 1);
  if (!connector) connector = std::make_shared<kivtest::FakeConnector>();
  auto* app = new quendel::Quendel(connector);
  static auto* keep = new std::vector<quendel::Quendel*>();
  keep->push_back(app);
  if (socketName.empty()) {
    app->setCliServer(nullptr);
    return app;
  }
  std::string path = testing::TempDir() + "/" + socketName + std::to_string(getpid()) + ".sock";
  app->setCliServer(new DpiCLI::CliServer(path));
  return app;
}

template <typename Pred>
bool waitFor(Pred pred, int ms = 20000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

bool workersUp(quendel::Quendel* app) {
  for (int q = 0; q < 6; ++q)
    if (!app->dpiEngine->workerAlive(q)) return false;
  return true;
}

// Index of the first captured line containing `needle` at or after `from`, or -1.
int lineIndex(const std::vector<kivtest::CapturedLine>& lines, const std::string& needle,
              int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i)
    if (lines[i].text.find(needle) != std::string::npos) return i;
  return -1;
}

TEST(QuendelTest, StartUpAndOrderlyStop) {
  kivtest::LogCapture logs;
  oxilfw::control::reset();
  oxilfw::control::recordCalls(true);
  setenv("TAPLETLIB_NUM_SHMDEV", "8", 1);
  setenv("TAPLETLIB_HXO_SHMDEV", "0", 1);
  quendel::Quendel* app = startApp("lifecycle");
  std::thread runner(&quendel::Quendel::run, app);
  // Fields written before the statistics thread started are visible once it has logged.
  ASSERT_TRUE(waitFor([&] { return logs.contains("Starting lumo stats server"); }));
  ASSERT_TRUE(waitFor([&] { return logs.contains("Flow Table cleanup thread started"); }));
  ASSERT_TRUE(waitFor([&] { return workersUp(app); }));

  EXPECT_STREQ(getenv("TAPLETLIB_NUM_SHMDEV"), "3");
  EXPECT_STREQ(getenv("TAPLETLIB_HXO_SHMDEV"), "1");
  EXPECT_NE(app->fwHandle, 0u);
  EXPECT_TRUE(app->initialised);
  EXPECT_EQ(app->signals, (std::vector<int>{1, 6, 15}));
  ASSERT_EQ(app->lumoStats->modules.size(), 4u);
  EXPECT_EQ(app->lumoStats->modules[0], app->dataPathUpdate.get());
  EXPECT_EQ(app->lumoStats->modules[1], app->flowTable.get());
  EXPECT_EQ(app->lumoStats->modules[2], app->dpiEngine.get());
  EXPECT_EQ(app->lumoStats->modules[3], app->packetHandler);

  app->requestStop();
  app->requestStop();  // a second request changes nothing
  runner.join();
  EXPECT_EQ(app->threads.size(), 7u);
  EXPECT_EQ(app->dpiEngine->workers.size(), 6u);
  EXPECT_NE(app->shaPmClient, nullptr);

  auto lines = logs.take();
  const int start = lineIndex(lines, "Starting Lumo  ");
  const int cleanup = lineIndex(lines, "Lumo cleanup called ");
  ASSERT_GE(start, 0);
  ASSERT_GT(cleanup, start);
  int at = cleanup;
  for (const char* step : {"PacketHandler stopped", "Flow Table stopped", "L7APPID Engines stopped",
                           "DataPathUpdate stopped", "Exiting Lumo "}) {
    const int next = lineIndex(lines, step, at);
    EXPECT_GT(next, at) << step;
    if (next > at) at = next;
  }
  EXPECT_EQ(lineIndex(lines, "Exception received in cleanup"), -1);
  EXPECT_FALSE(app->initialised);

  // The firewall library was exited, and nothing called it after that.
  auto calls = oxilfw::control::calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().rfind("FW_Exit", 0), 0u) << calls.back();
  EXPECT_EQ(oxilfw::control::callCount("FW_Exit"), 1u);
  oxilfw::control::recordCalls(false);
}

TEST(QuendelTest, FailedFirewallStartStillComesUpAndSkipsExit) {
  kivtest::LogCapture logs;
  oxilfw::control::reset();
  oxilfw::control::failCall("FW_Initialize", 1, 19);
  quendel::Quendel* app = startApp("nofw");
  std::thread runner(&quendel::Quendel::run, app);
  ASSERT_TRUE(waitFor([&] { return logs.contains("Starting lumo stats server"); }));
  ASSERT_TRUE(waitFor([&] { return logs.contains("Flow Table cleanup thread started"); }));
  ASSERT_TRUE(waitFor([&] { return workersUp(app); }));
  EXPECT_EQ(app->fwHandle, 0u);
  app->requestStop();
  runner.join();
  EXPECT_NE(app->shaPmClient, nullptr);  // start-up went on to the heartbeat
  EXPECT_TRUE(logs.contains("Exiting Lumo "));
  EXPECT_EQ(oxilfw::control::callCount("FW_Exit"), 0u);
  oxilfw::control::clearFailures();
}

TEST(QuendelTest, ExceptionEndsTheCleanUp) {
  kivtest::LogCapture logs;
  oxilfw::control::reset();
  auto connector = std::make_shared<kivtest::FakeConnector>();
  connector->throwOnStopOvex.store(true);  // the packet handler's stop throws
  quendel::Quendel* app = startApp("throwing", connector);
  std::thread runner(&quendel::Quendel::run, app);
  ASSERT_TRUE(waitFor([&] { return logs.contains("Starting lumo stats server"); }));
  ASSERT_TRUE(waitFor([&] { return workersUp(app); }));
  app->requestStop();
  runner.join();
  EXPECT_EQ(logs.count("Exception received in cleanup: service stop failed"), 1u);
  EXPECT_FALSE(logs.contains("Flow Table stopped"));
  EXPECT_FALSE(logs.contains("DataPathUpdate stopped"));
  EXPECT_TRUE(logs.contains("Exiting Lumo "));
  for (const auto& line : logs.take()) {
    if (line.text.find("Exception received in cleanup") != std::string::npos) {
      EXPECT_NE(line.text.find("LUMO001"), std::string::npos);
    }
  }
  EXPECT_TRUE(app->initialised);
  EXPECT_EQ(oxilfw::control::callCount("FW_Exit"), 0u);
  // The clean-up never reached the configuration dispatcher; it is ended here, so that it does
  // not run on beside the applications of later tests.
  app->cfgMsgDispatcher->stop();
  EXPECT_TRUE(waitFor([&] { return logs.contains("exiting config dispatcher"); }));
}

// Without a command-server instance the daemon comes up and goes down without one: nothing is
// started on it or stopped.
TEST(QuendelTest, NoCommandServerInstanceIsSkipped) {
  kivtest::LogCapture logs;
  oxilfw::control::reset();
  quendel::Quendel* app = startApp("");
  std::thread runner(&quendel::Quendel::run, app);
  ASSERT_TRUE(waitFor([&] { return logs.contains("Starting lumo stats server"); }));
  ASSERT_TRUE(waitFor([&] { return workersUp(app); }));
  app->requestStop();
  runner.join();
  EXPECT_NE(app->shaPmClient, nullptr);  // start-up went on past the command server
  EXPECT_TRUE(logs.contains("Exiting Lumo "));
  EXPECT_FALSE(logs.contains("Registering LUMO CLI commands"));
  EXPECT_FALSE(logs.contains("unixctl client create failed"));
  EXPECT_FALSE(logs.contains("Exception received in cleanup"));
  EXPECT_FALSE(app->initialised);
}

TEST(QuendelSignalTest, SignalsEndTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int sig;
    int status;
  } cases[] = {{SIGTERM, 0}, {SIGHUP, 0}, {SIGABRT, 128 + SIGABRT}};
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          quendel::installSignalHandlers({SIGHUP, SIGABRT, SIGTERM});
          raise(c.sig);
          _exit(99);
        },
        ::testing::ExitedWithCode(c.status), "")
        << c.sig;
  }
  // A vanished command-socket client must not end the daemon.
  EXPECT_EXIT(
      {
        quendel::installSignalHandlers({SIGHUP, SIGABRT, SIGTERM});
        raise(SIGPIPE);
        _exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  // abort() itself: handled, but not a clean exit.
  EXPECT_EXIT(
      {
        quendel::installSignalHandlers({SIGHUP, SIGABRT, SIGTERM});
        abort();
      },
      ::testing::ExitedWithCode(128 + SIGABRT), "");
}

}  // namespace
