// The command server on a real socket, in this process, driven by ovs-appctl.
#include "control/cli_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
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

// An embedded quote closes the string, adds an escaped quote and opens it again, so a'b becomes
// 'a'\''b' and the shell hands it over unchanged. An empty argument becomes '' and so still counts
// as an argument.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Blocks until the client exits. A status of -1 means that popen failed or the command did not
// exit normally, so a comparison with 0 or 2 fails in those cases too.
Reply appctl(const std::string& socket, const std::vector<std::string>& args) {
  std::string command = "ovs-appctl --timeout=30 -t " + quote(socket);
  for (const auto& a : args) command += " " + quote(a);
  // popen captures standard output only; without this redirection the client's complaints about
  // refused requests would mix with the test's own output.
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

// A client connection to `socket`, non-blocking once connected; -1 when it cannot be made.
// Connects `fd` (a new socket when -1) to the server; the connected descriptor, or -1.
int connectTo(const std::string& socket, int fd = -1) {
  if (fd < 0) fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// True when the server has closed `fd`: a read finds the end of the stream (or a reset).
bool closedByServer(int fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Writes all of `data` unless the server closes the connection first; false then.
bool sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1000);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

// The next reply on `fd` as the server sent it (empty when none comes).
std::string readReply(int fd) {
  std::string reply;
  for (int i = 0; i < 3000 && reply.find('}') == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 10);
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) break;
    if (n > 0) reply.append(buffer, static_cast<size_t>(n));
  }
  return reply;
}

// One request without arguments on `fd`, and its reply.
std::string roundTrip(int fd, const std::string& method) {
  if (!sendAll(fd, "{\"id\":7,\"method\":\"" + method + "\",\"params\":[]}")) return "";
  return readReply(fd);
}

// Polls up to 500 times with 10 ms between looks, about 5 seconds in all, because the text may be
// logged by another thread after the call that causes it has returned.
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
    // The skip returns from SetUp at once, but TearDown still runs, so it has to cope with a null
    // server and an empty dir.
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
    // This comes first because it joins the serving thread: after it no command can change the
    // levels restored below or use the folder about to be removed.
    server.reset();
    daemonLogLevel.store(savedDaemon);
    kiv::Logger::logLevel.store(savedLogger);
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
  // A failed ASSERT_TRUE returns only from this helper, and the calling test goes on. Reset the
  // server before a second call, or the new one is constructed on the same path while the old one
  // still exists.
  void start(DpiCLI::VersionProvider versions = nullptr) {
    server.reset(new CliServer(path));
    server->Start(stats, versions);
    ASSERT_TRUE(server->Running());
  }

  std::string dir, path;
  // Registered in stats by address, so it is declared ahead of stats and server and is destroyed
  // after both.
  ctltest::FakeModule module{"m", nullptr};
  std::shared_ptr<quendel::LUMOStats> stats;
  std::unique_ptr<CliServer> server;
  // TearDown stores these defaults if SetUp skipped before it could save the real levels.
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
  // A plain open of a FIFO waits for a peer and none comes here, so the fifo cases also require
  // the server to answer without waiting.
  mkfifo((dir + "/fifo").c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    // 2 when the request itself is refused, for a wrong number of arguments or an unknown name; 0
    // when the command ran, even if its reply reports a failure.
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

// Idle connections cannot pile up: at the limit the one quiet longest goes, and new clients are
// still served.
TEST_F(CliSocket, IdleConnectionsAreBounded) {
  kivtest::LogCapture capture;
  server.reset(new CliServer(path));
  server->SetLimits(8, 1u << 20);
  server->Start(stats, nullptr);
  ASSERT_TRUE(server->Running());
  std::vector<int> idle;
  for (int i = 0; i < 30; ++i) {
    idle.push_back(connectTo(path));
    ASSERT_GE(idle.back(), 0);
  }
  // Served after every idle connection was accepted: the listener hands them out in order.
  Reply r = appctl(path, {"get/loglevel"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Logging level"), std::string::npos);
  EXPECT_LE(server->ConnectionCount(), 8u);
  // 31 accepted, 8 kept: the 23 oldest were closed, the newest stay open.
  for (size_t i = 0; i < idle.size(); ++i) {
    EXPECT_EQ(closedByServer(idle[i]), i < 23) << i;
  }
  EXPECT_TRUE(capture.contains(
      "CliServer: 8 connections open, the most allowed; the one quiet longest is closed"));
  // A connection that stayed open is served like any other.
  EXPECT_NE(roundTrip(idle.back(), "get/loglevel").find("Logging level"), std::string::npos);
  for (int fd : idle) close(fd);
}

TEST(CliServerLimits, DefaultConnectionLimitIsWellBelowTheDescriptorLimit) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Case {
    rlim_t soft;
    size_t limit;
  } cases[] = {{20000, CliServer::kMaxConnections}, {1024, 256}, {200, 50}, {3, 1}};
  for (const auto& c : cases) {
    struct rlimit lowered = saved;
    lowered.rlim_cur = std::min(c.soft, saved.rlim_max);
    if (lowered.rlim_cur != c.soft) continue;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    CliServer server("/nonexistent/lumo.sock");
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(server.MaxConnections(), c.limit) << c.soft;
  }
}

// A request that never ends is not buffered without bound: its connection is closed once it
// passes the limit, with an ERROR line, and so is the one holding most when unfinished requests
// together pass twice the limit.
TEST_F(CliSocket, RequestsAreBounded) {
  kivtest::LogCapture capture;
  const size_t limit = 64u << 10;
  server.reset(new CliServer(path));
  server->SetLimits(8, limit);
  server->Start(stats, nullptr);
  ASSERT_TRUE(server->Running());
  const std::string start = "{\"id\":1,\"method\":\"config/match\",\"params\":[\"";

  // Just under the limit: answered.
  const int fits = connectTo(path);
  ASSERT_GE(fits, 0);
  ASSERT_TRUE(sendAll(fits, start + std::string(limit - 100, 'a') + "\"]}"));
  EXPECT_NE(readReply(fits).find("no matching UUIDs found"), std::string::npos);
  close(fits);

  // Past it: closed.
  const int endless = connectTo(path);
  ASSERT_GE(endless, 0);
  sendAll(endless, start + std::string(4 * limit, 'a'));
  EXPECT_TRUE(waitFor(capture, "CliServer: a request passed 65536 bytes; connection closed"));
  for (int i = 0; i < 500 && !closedByServer(endless); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(closedByServer(endless));
  EXPECT_TRUE(capture.contains("LUMO001"));
  close(endless);

  // Three unfinished requests, each within the limit: 40 + 40 + 60 KiB pass 128 KiB in all.
  // Whenever the total passes it, the third holds most.
  std::vector<int> partial;
  for (size_t kib : {40, 40, 60}) {
    partial.push_back(connectTo(path));
    ASSERT_GE(partial.back(), 0);
    ASSERT_TRUE(sendAll(partial.back(), start + std::string(kib << 10, 'b')));
  }
  EXPECT_TRUE(waitFor(capture, "CliServer: unfinished requests passed 131072 bytes in all"));
  for (int i = 0; i < 500 && !closedByServer(partial[2]); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(closedByServer(partial[2]));
  EXPECT_FALSE(closedByServer(partial[0]));
  EXPECT_FALSE(closedByServer(partial[1]));
  for (int fd : partial) close(fd);

  Reply r = appctl(path, {"get/loglevel"});
  EXPECT_EQ(r.status, 0);
}

// Out of descriptors with no connection to give up, the server leaves its listener alone for a
// moment instead of retrying the accept at once, and serves again once descriptors are free.
TEST_F(CliSocket, AcceptingWithoutDescriptorsDoesNotSpin) {
  kivtest::LogCapture capture;
  start();
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (int fd = 0; fd < 65536 && fd < static_cast<int>(saved.rlim_cur); ++fd)
    if (fcntl(fd, F_GETFD) >= 0) highest = fd;
  struct rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // The client's socket made first, then every free descriptor taken, so the server has none
  // for its side of the connection (and no other thread can take the client's).
  const int socketFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socketFd, 0);
  std::vector<int> filler;
  for (;;) {
    const int fd = dup(STDIN_FILENO);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  ASSERT_FALSE(filler.empty());
  const int client = connectTo(path, socketFd);
  ASSERT_GE(client, 0);
  EXPECT_TRUE(waitFor(capture, "CliServer: cannot accept a connection: Too many open files"));

  struct rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(1s);
  getrusage(RUSAGE_SELF, &after);
  auto micros = [](const struct rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec +
           u.ru_stime.tv_usec;
  };
  // A loop that retried at once would take the whole second.
  EXPECT_LT(micros(after) - micros(before), 300000LL);

  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_NE(roundTrip(client, "get/loglevel").find("Logging level"), std::string::npos);
  close(client);
}

TEST_F(CliSocket, ClientLeavingBeforeItsReplyDoesNotEndTheProcess) {
  // With one module registered the reply takes at least 300 ms, so the client below has closed its
  // end long before the reply is written.
  stats->setHeartbeatPause(300ms);
  start();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const char request[] = "{\"id\":0,\"method\":\"test/threads\",\"params\":[]}";
  // The terminating null is not part of the request, hence the size less one.
  ASSERT_EQ(write(fd, request, sizeof request - 1), static_cast<ssize_t>(sizeof request - 1));
  close(fd);

  std::this_thread::sleep_for(500ms);  // the reply is written to the closed connection
  // Writing to a closed connection raises SIGPIPE by default, which would end this very process;
  // an answer here shows that the process and its serving thread both live on.
  Reply r = appctl(path, {"get/loglevel"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Logging level"), std::string::npos);
}

TEST_F(CliSocket, StopEndsTheServingThread) {
  kivtest::LogCapture capture;
  start();
  // Looked for without polling, so both lines have to be logged by the time Start returns.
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
    // Stop may come before the new thread has begun to serve. If it were lost, the join in the
    // next step would wait on a thread that goes on serving.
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
  // Asking both servers in turn, twice, shows that starting or using one does not replace the
  // version provider of the other.
  for (int round = 0; round < 2; ++round) {
    EXPECT_NE(appctl(path, {"get/version"}).out.find("\"one\""), std::string::npos);
    EXPECT_NE(appctl(dir + "/other.sock", {"get/version"}).out.find("\"two\""), std::string::npos);
  }
}

}  // namespace
