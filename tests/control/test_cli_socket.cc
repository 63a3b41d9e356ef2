// The command server on a real socket, in this process, driven by ovs-appctl.
#include "control/cli_server.h"

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/lumo_stats.h"
#include "fake_module.h"
#include "logging/logger.h"
#include "support/log_capture.h"

namespace {

using DpiCLI::CliServer;
using namespace std::chrono_literals;

struct Reply {
  int status;  // ovs-appctl's exit status
  std::string out;
};

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

Reply appctl(const std::string& socket, const std::vector<std::string>& args) {
  std::string command = "ovs-appctl --timeout=30 -t " + quote(socket);
  for (const auto& a : args) command += " " + quote(a);
  command += " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool waitFor(kivtest::LogCapture& capture, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (capture.contains(text)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// What `body` writes to the standard error stream (the library writes some lines there itself).
template <typename Body>
std::string stderrOf(Body body) {
  char name[] = "/tmp/ctl-stderr-XXXXXX";
  const int file = mkstemp(name);
  unlink(name);
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  body();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  char buffer[4096];
  ssize_t n;
  lseek(file, 0, SEEK_SET);
  while ((n = read(file, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(file);
  return text;
}

class CliSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v ovs-appctl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ovs-appctl";
    char pattern[] = "/tmp/ctl-sock-XXXXXX";
    dir = mkdtemp(pattern);
    path = dir + "/lumo.sock";
    stats = std::make_shared<quendel::LUMOStats>();
    stats->registerModule(&module);
    module.threads = {{"dp_update_thread_status_0", ""}};
    savedDaemon = daemonLogLevel.load();
    savedLogger = kiv::Logger::logLevel.load();
  }
  void TearDown() override {
    server.reset();
    daemonLogLevel.store(savedDaemon);
    kiv::Logger::logLevel.store(savedLogger);
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
  void start(DpiCLI::VersionProvider versions = nullptr) {
    server.reset(new CliServer(path));
    server->Start(stats, versions);
    ASSERT_TRUE(server->Running());
  }

  std::string dir, path;
  ctltest::FakeModule module{"m", nullptr};
  std::shared_ptr<quendel::LUMOStats> stats;
  std::unique_ptr<CliServer> server;
  int32_t savedDaemon = 4, savedLogger = 4;
};

TEST_F(CliSocket, ServesTheCommandsOnAnOwnerOnlySocket) {
  stats->setHeartbeatPause(10ms);
  daemonLogLevel.store(4);
  kiv::Logger::logLevel.store(4);
  // Even under the most open umask the socket is owner-only when it appears: its mode is never
  // changed after the creation (no attribute event), and it is 0600.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_ATTRIB), 0);
  const mode_t savedUmask = umask(0);
  start();
  umask(savedUmask);
  bool created = false, changed = false;
  alignas(struct inotify_event) char events[4096];
  ssize_t n;
  while ((n = read(watch, events, sizeof events)) > 0) {
    for (char* at = events; at < events + n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(at);
      if (event->len > 0 && std::string(event->name) == "lumo.sock") {
        created = created || (event->mask & IN_CREATE);
        changed = changed || (event->mask & IN_ATTRIB);
      }
      at += sizeof(struct inotify_event) + event->len;
    }
  }
  close(watch);
  EXPECT_TRUE(created);
  EXPECT_FALSE(changed);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Reply list = appctl(path, {"list-commands"});
  EXPECT_EQ(list.status, 0);
  for (const auto& c : CliServer::Commands()) {
    EXPECT_NE(list.out.find(std::string(c.name) + " "), std::string::npos) << c.name;
    if (*c.usage) {
      EXPECT_NE(list.out.find(c.usage), std::string::npos) << c.usage;
    }
  }

  struct Case {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"get/loglevel"}, "{\"Logging level\":\"info\"}\n"},
      {{"set/loglevel", "debug"}, "{\"Set log level\":\"success\"}\n"},
      {{"get/loglevel"}, "{\"Logging level\":\"debug\"}\n"},
      {{"set/loglevel", "verbose"}, "{\"Set log level\":\"failed\"}\n"},
      {{"get/loglevel"}, "{\"Logging level\":\"debug\"}\n"},
      {{"test/threads"}, "{\"dp_update_thread_status_0\":\"RUNNING\"}\n"},
      {{"config/match", "nothing.example"}, "{\"match result\":\"no matching UUIDs found\"}\n"},
  };
  for (const auto& c : cases) {
    Reply r = appctl(path, c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
}

TEST_F(CliSocket, BadRequestsAreRefusedAndServingGoesOn) {
  start();
  mkfifo((dir + "/fifo").c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // null: not checked
  } cases[] = {
      {{"set/loglevel"}, 2, nullptr},
      {{"get/loglevel", "extra"}, 2, nullptr},
      {{"set/libloglevel", "all"}, 2, nullptr},
      {{"config/dump", "a", "b"}, 2, nullptr},
      {{"no/such/command"}, 2, nullptr},
      {{"set/loglevel", "loud"}, 0, "{\"Set log level\":\"failed\"}\n"},
      {{"get/libloglevel", "nosuch"}, 0, "{\"result\" : \"unknown component\"}\n"},
      {{"config/load", dir + "/fifo"}, 0, "{\"result\":\"failed\"}\n"},
      {{"config/load", dir}, 0, "{\"result\":\"failed\"}\n"},
      {{"config/load", dir + "/missing"}, 0, "{\"result\":\"failed\"}\n"},
      {{"config/dump", dir + "/fifo"}, 0, "{\"result\":\"failed\"}\n"},
      {{"config/dump", dir}, 0, "{\"result\":\"failed\"}\n"},
      {{"get/loglevel"}, 0, nullptr},
  };
  for (const auto& c : cases) {
    Reply r = appctl(path, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    if (c.out) {
      EXPECT_EQ(r.out, c.out) << c.args[0];
    }
  }
}

TEST_F(CliSocket, ClientLeavingBeforeItsReplyDoesNotEndTheProcess) {
  stats->setHeartbeatPause(300ms);
  start();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const char request[] = "{\"id\":0,\"method\":\"test/threads\",\"params\":[]}";
  ASSERT_EQ(write(fd, request, sizeof request - 1), static_cast<ssize_t>(sizeof request - 1));
  close(fd);

  std::this_thread::sleep_for(500ms);  // the reply is written to the closed connection
  Reply r = appctl(path, {"get/loglevel"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Logging level"), std::string::npos);
}

TEST_F(CliSocket, StopEndsTheServingThread) {
  kivtest::LogCapture capture;
  start();
  EXPECT_TRUE(capture.contains("Registering LUMO CLI commands"));
  EXPECT_TRUE(capture.contains("LUMO CLI server is running"));
  server->Stop();
  EXPECT_TRUE(waitFor(capture, "Cli server terminated"));
  EXPECT_FALSE(capture.contains("unixctl client create failed"));
  EXPECT_NE(appctl(path, {"get/loglevel"}).status, 0);
}

TEST_F(CliSocket, StopRightAfterStartIsNotLost) {
  kivtest::LogCapture capture;
  for (int i = 0; i < 5; ++i) {
    start();
    server->Stop();
    server.reset();  // joins the serving thread
  }
  EXPECT_EQ(capture.count("Cli server terminated"), 5u);
}

TEST_F(CliSocket, CreationFailureLeavesNoThread) {
  kivtest::LogCapture capture;
  CliServer failing(dir + "/no/such/folder/lumo.sock");
  const std::string libraryLines = stderrOf([&] { failing.Start(stats, nullptr); });
  // The library's own line about the socket names the program.
  EXPECT_NE(libraryLines.find("could not"), std::string::npos) << libraryLines;
  EXPECT_EQ(libraryLines.rfind("kiv-lumo: ", 0), 0u) << libraryLines;
  EXPECT_FALSE(failing.Running());
  EXPECT_TRUE(capture.contains("Cannot create kiv-lumo unixctl server: No such file or directory"));
  EXPECT_TRUE(capture.contains("LUMO001"));
  failing.Stop();
  EXPECT_TRUE(capture.contains("unixctl client create failed"));
}

// A second daemon on the same path must not cut the running one off: a path where a server
// answers, or that holds something other than a socket, is left as it is.
TEST_F(CliSocket, APathInUseIsNotTakenOver) {
  start([](DpiCLI::EngineVersions& v) {
    v = {"Nerida", "first", "b1"};
    return true;
  });
  const std::string file = dir + "/file", link = dir + "/link";
  std::ofstream(file) << "keep\n";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {path, "Cannot create kiv-lumo unixctl server: a server answers on " + path},
      {file, "Cannot create kiv-lumo unixctl server: " + file + " exists and is not a socket"},
      {link, "Cannot create kiv-lumo unixctl server: " + link + " exists and is not a socket"},
  };
  for (const auto& c : cases) {
    kivtest::LogCapture capture;
    CliServer second(c.path);
    second.Start(std::make_shared<quendel::LUMOStats>(), [](DpiCLI::EngineVersions& v) {
      v = {"Nerida", "second", "b2"};
      return true;
    });
    EXPECT_FALSE(second.Running()) << c.path;
    EXPECT_TRUE(capture.contains(c.error)) << c.path;
    EXPECT_TRUE(capture.contains("LUMO001")) << c.path;
    EXPECT_FALSE(capture.contains("LUMO CLI server is running")) << c.path;
  }
  EXPECT_NE(appctl(path, {"get/version"}).out.find("\"first\""), std::string::npos);
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::ifstream in(file);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep");
}

// A socket left behind by a daemon that is gone (nobody listens) is replaced.
TEST_F(CliSocket, AStaleSocketIsReplaced) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  ASSERT_TRUE(S_ISSOCK(st.st_mode));

  kivtest::LogCapture capture;
  start();
  EXPECT_FALSE(capture.contains("LUMO001"));
  Reply r = appctl(path, {"get/loglevel"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Logging level"), std::string::npos);
}

TEST_F(CliSocket, TwoServersAnswerForTheirOwnApplication) {
  start([](DpiCLI::EngineVersions& v) {
    v = {"Nerida", "one", "b1"};
    return true;
  });
  auto otherStats = std::make_shared<quendel::LUMOStats>();
  CliServer other(dir + "/other.sock");
  other.Start(otherStats, [](DpiCLI::EngineVersions& v) {
    v = {"Nerida", "two", "b2"};
    return true;
  });
  for (int round = 0; round < 2; ++round) {
    EXPECT_NE(appctl(path, {"get/version"}).out.find("\"one\""), std::string::npos);
    EXPECT_NE(appctl(dir + "/other.sock", {"get/version"}).out.find("\"two\""), std::string::npos);
  }
}

}  // namespace
