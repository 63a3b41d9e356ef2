// DpiCLI::CliServer: the operator command socket. One unixctl server with the daemon's 14
// commands, served one request at a time on a thread of its own; every reply is one JSON text
// sent as a successful result (failures are reported inside the text).
//
// Threads: Start and Stop run on the application thread; every handler runs on the serving
// thread. Handlers are plain member functions returning the reply text, so they can be called
// without a socket. The daemon uses the singleton from GetInstance (default socket path); other
// instances on other paths may run in the same process.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/locks.h"

namespace quendel {
class LUMOStats;
}

namespace DpiCLI {

namespace ovs {
struct Server;
}

// The DPI engine's version texts for get/version.
struct EngineVersions {
  std::string vendor;
  std::string engine;
  std::string bundle;
};

// Fills the texts and returns true, or returns false while there is no DPI engine.
using VersionProvider = std::function<bool(EngineVersions&)>;

// What the handlers reach of the application: its statistics object and its DPI engine.
struct CliContext {
  std::shared_ptr<quendel::LUMOStats> lumoStats;
  VersionProvider versions;
};

class CliServer {
 public:
  static constexpr const char* kDefaultSocketPath = "/var/run/velorn/kiv-lumo/lumo.sock";
  static constexpr const char* kIdsStatsPath = "/var/log/kiv-idps/filter_stats.txt";
  static constexpr const char* kDefaultDumpPath = "/var/run/kiv-lumo-config.dump";
  static constexpr const char* kDefaultLoadPath = "/var/run/kiv-lumo-config.dat";
  // Connections the socket serves at once, at most; fewer when the descriptor limit is low (a
  // quarter of it), so that idle clients cannot take the daemon's descriptors.
  static constexpr size_t kMaxConnections = 256;
  // One request, at most: far above any argument an operator sends.
  static constexpr size_t kMaxRequestBytes = 16u << 20;

  // The process-wide instance on kDefaultSocketPath, created on the first call; never deleted.
  // Null (after ERROR "Out of memory\n") when it cannot be allocated. Throws
  // Locks::LockException when the creation lock fails.
  static CliServer* GetInstance();

  explicit CliServer(std::string socketPath = kDefaultSocketPath);
  // Stops a running server and waits for its thread (instances other than the singleton).
  ~CliServer();
  CliServer(const CliServer&) = delete;
  CliServer& operator=(const CliServer&) = delete;

  // Registers the commands, creates the socket (owner read-write only from its creation on) and
  // starts serving. A path where a server answers, or that holds something other than a socket,
  // is left alone; a socket nobody listens on is replaced. On a refused path or a failed socket
  // creation logs ERROR and returns without a thread. `lumoStats` must not be null.
  void Start(std::shared_ptr<quendel::LUMOStats> lumoStats, VersionProvider versions);
  // Gives the handlers the application (Start does this first; handler tests call it alone).
  void SetApp(std::shared_ptr<quendel::LUMOStats> lumoStats, VersionProvider versions);
  // Drops the application, ends the serving loop after one more pass and returns at once.
  void Stop();
  // Connects to the socket and disconnects, so that a blocked serving loop makes one more pass.
  void WakeServer();

  // Runs the handler of command `id` (index into Commands()). An exception becomes ERROR
  // "failed to process command" and the reply {"result":"failed"}.
  std::string Handle(int id, int argc, const char* argv[]);

  // Handlers: argv holds the command name first, then the arguments; each returns its reply.
  std::string GetLogLevel(int argc, const char* argv[]);
  std::string SetLogLevel(int argc, const char* argv[]);
  std::string GetLibLogLevel(int argc, const char* argv[]);
  std::string SetLibLogLevel(int argc, const char* argv[]);
  std::string EnableDebug(int argc, const char* argv[]);
  std::string DisableDebug(int argc, const char* argv[]);
  std::string GetStats(int argc, const char* argv[]);
  std::string GetIdsFilterStats(int argc, const char* argv[]);
  std::string DumpIdsFilterStats(int argc, const char* argv[]);
  std::string TestThreads(int argc, const char* argv[]);
  std::string DumpConfig(int argc, const char* argv[]);
  std::string LoadConfig(int argc, const char* argv[]);
  std::string MatchConfig(int argc, const char* argv[]);
  std::string GetVersion(int argc, const char* argv[]);

  using Handler = std::string (CliServer::*)(int argc, const char* argv[]);
  struct Command {
    const char* name;
    const char* usage;
    int minArgs;
    int maxArgs;
    Handler handler;
  };
  // The command table in registration order.
  static const std::vector<Command>& Commands();

  // The daemon's level names: 0 "off" .. 6 "trace"; "" and -1 for anything else.
  static std::string LogLevelToString(int level);
  static int LogLevelFromString(const std::string& name);

  const std::string& SocketPath() const { return socketPath; }
  // Where dump/idsfilterstats has the library write: always kIdsStatsPath in the daemon; tests
  // point it elsewhere.
  void SetIdsStatsPath(std::string path) { idsStatsPath = std::move(path); }
  // The socket's connection and request limits (before Start; tests set small ones). Unfinished
  // requests of all connections together may hold twice `maxRequestBytes`.
  void SetLimits(size_t maxConnections, size_t maxRequestBytes);
  // Connections the serving thread holds open now (0 while not serving).
  size_t ConnectionCount() const { return connections.load(); }
  size_t MaxConnections() const { return maxConnections; }
  bool Running() const { return running.load(); }

  // Firewall library level number to name and back ("off" 0 .. "trace" 4). Never destroyed.
  static std::map<int, std::string>& libLevelNames;
  static std::map<std::string, int>& libLevelValues;

 private:
  static void FillLevelMaps();
  // True when the socket path is free or holds a socket nobody listens on; otherwise logs ERROR.
  bool SocketPathFree() const;
  void Run(ovs::Server* served);
  // The application as one request sees it: loaded once, null after Stop.
  std::shared_ptr<const CliContext> LoadApp() const;

  static CliServer* instance;
  static Locks::Mutex& instanceMutex;

  std::atomic<ovs::Server*> server{nullptr};
  std::atomic<size_t> connections{0};
  size_t maxConnections;
  size_t maxRequestBytes = kMaxRequestBytes;
  std::atomic<bool> running{false};
  // Raised by the serving thread just before it closes the socket: a wake-up that then finds no
  // listener is the normal end of a stop, not a failure.
  std::atomic<bool> serverClosing{false};
  std::unique_ptr<std::thread> thread;
  std::shared_ptr<const CliContext> app;  // accessed only through std::atomic_load/store
  std::string socketPath;
  std::string idsStatsPath = kIdsStatsPath;
};

}  // namespace DpiCLI
