#include "control/cli_server.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "common/uuid.h"
#include "control/lumo_stats.h"
#include "control/ovs_adapter.h"
#include "logging/logger.h"
#include "platform/oxilfw/oxilfw.h"
#include "platform/taplet/taplet.h"

namespace DpiCLI {

namespace {

// Firewall library components that "all" stands for, and the marker of an unknown name.
constexpr uint32_t kLibComponentCount = 19;
constexpr uint32_t kLibComponentUnknown = 64;

// Ready-made JSON, returned as it stands. An edit here has to keep the quoting valid by hand,
// unlike replies assembled through JsonValue.
const char kUnknownComponentReply[] = "{\"result\" : \"unknown component\"}";
const char kInvalidInputReply[] = "{\"result\" : \"invalid input\"}";
const char kNoFilterNameReply[] = "{\"result\" : \"invalid input, please specify a filter name\"}";
const char kHandlerFailedReply[] = "{\"result\":\"failed\"}";

std::string resultReply(const std::string& result) {
  return JsonValue::Object().putString("result", result).toString(true);
}

// Names of the packet-filter library's user counters, in record order.
const char* const kTapletCounterNames[24] = {
    "bitmap_set",
    "libtpluser_in",
    "libtpluser_out",
    "lumo_in",
    "lumo_out",
    "ids_in",
    "ids_out",
    "reject_out",
    "err_cpu_rx_high",
    "err_cpu_rx_very_high",
    "err_cpu_rx_over_drop",
    "err_cpu_rx_over_bypass",
    "err_cpu_rx_drop",
    "err_cpu_rx_bypass",
    "err_net_rx_high",
    "err_net_rx_very_high",
    "err_bm_full_2k",
    "err_bm_full_10k",
    "err_bm_full_65k",
    "libtplsend_error",
    "pkt_size_stats(< 128b)",
    "pkt_size_stats(< 2kb)",
    "pkt_size_stats(< 10kb)",
    "pkt_size_stats(< 64kb)",
};
// Which counters go to "tapletuser statistics"; 8..15 are the oversubscription counters.
const int kTapletUserCounters[] = {0, 1, 2, 3, 4, 5, 6, 7, 19, 16, 17, 18, 20, 21, 22, 23};

// Uses find rather than operator[], so asking for a level outside 0..4 yields "unknown" without
// adding an entry to the shared map.
std::string libLevelName(uint8_t level) {
  auto it = CliServer::libLevelNames.find(level);
  return it == CliServer::libLevelNames.end() ? "unknown" : it->second;
}

// A null from the library is replaced before the conversion, because building a std::string from a
// null pointer is undefined behaviour.
std::string componentName(uint32_t component) {
  const char* name = FW_ComponentToString(component);
  return name ? name : "unknown";
}

// Opens a client connection to `path` and closes it again: 0 when a server accepted it,
// otherwise the errno value (ECONNREFUSED: a socket nobody listens on).
int touchSocket(const std::string& path) {
  // The library probes a new connection with a one-byte send; when the serving thread has just
  // closed the socket that send fails, and its SIGPIPE must not reach the caller's thread.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  const int rc = ovs::touchServer(path);
  if (!sigismember(&old, SIGPIPE)) {
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      const struct timespec zero = {0, 0};
      sigtimedwait(&pipe, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  return rc;
}

// The library binds with a mode of its own minus the umask; under a umask of 0177 the socket is
// at most owner read-write from the moment it exists. The umask is changed on a thread with
// file-system attributes of its own, so that files other threads create meanwhile keep the
// process umask; where the system refuses that split, it is the process umask for the moment
// of the creation.
int createOwnerOnlyServer(const std::string& path, const ovs::ServerLimits& limits,
                          ovs::Server** server) {
  int rc = 0;
  std::thread creator([&] {
    (void)::unshare(CLONE_FS);
    const mode_t previous = ::umask(0177);
    rc = ovs::createServer(path, limits, server);
    ::umask(previous);
  });
  creator.join();
  return rc;
}

// A quarter of the descriptor limit, and never more than kMaxConnections.
size_t defaultMaxConnections() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return CliServer::kMaxConnections;
  return std::max<size_t>(1, std::min<size_t>(CliServer::kMaxConnections, limit.rlim_cur / 4));
}

}  // namespace

CliServer* CliServer::instance = nullptr;
// This mutex and the two maps below are references to heap objects, so no destructor runs for them
// at process exit and a thread still running then can go on using them.
Locks::Mutex& CliServer::instanceMutex = *new Locks::Mutex();
std::map<int, std::string>& CliServer::libLevelNames = *new std::map<int, std::string>();
std::map<std::string, int>& CliServer::libLevelValues = *new std::map<std::string, int>();

// The lock is held across construction, so concurrent first callers get the same object. When
// memory runs out the pointer stays null, the caller receives nullptr and must check for it, and a
// later call tries again.
CliServer* CliServer::GetInstance() {
  Locks::ScopedLock lock(&instanceMutex);
  if (!instance) {
    try {
      instance = new CliServer();
    } catch (const std::bad_alloc&) {
      daemonLog(kiv::LVL_ERROR, "Out of memory\n");
      return nullptr;
    }
  }
  return instance;
}

CliServer::CliServer(std::string path)
    : maxConnections(defaultMaxConnections()), socketPath(std::move(path)) {
  FillLevelMaps();
}

void CliServer::SetLimits(size_t connectionLimit, size_t requestLimit) {
  maxConnections = connectionLimit;
  maxRequestBytes = requestLimit;
}

// Without a thread there is nothing to end. After an earlier Stop the flag is already down and
// only the join remains; it is needed because destroying a joinable std::thread terminates the
// process, and because Run uses this object until it returns.
CliServer::~CliServer() {
  if (!thread) return;
  if (running.load()) Stop();
  if (thread->joinable()) thread->join();
}

// Fills both directions of the mapping, for example 2 to "verbose" and "verbose" to 2. Both the
// constructor and Start call it, and call_once turns the repeat into a no-op; afterwards the code
// here only reads the maps, which is why handlers use them without a lock.
void CliServer::FillLevelMaps() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const char* const names[] = {"off", "debug", "verbose", "noise", "trace"};
    for (int level = 0; level < 5; ++level) {
      libLevelNames.emplace(level, names[level]);
      libLevelValues.emplace(names[level], level);
    }
  });
}

// A row's position is its command id: Start registers the index and Handle uses it to find the
// member function. The two numbers are the minimum and maximum argument counts without the command
// name, so the first argument of "set/loglevel" is argv[1]. The table is built once and never
// freed.
const std::vector<CliServer::Command>& CliServer::Commands() {
  static const std::vector<Command>* table = new std::vector<Command>{
      {"get/loglevel", "", 0, 0, &CliServer::GetLogLevel},
      {"set/loglevel", "<fatal|error|warn|info|debug|trace|off>", 1, 1, &CliServer::SetLogLevel},
      {"get/libloglevel", "<COMPONENT|all>", 1, 1, &CliServer::GetLibLogLevel},
      {"set/libloglevel", "<COMPONENT|all> <debug|verbose|noise|trace|off>", 2, 2,
       &CliServer::SetLibLogLevel},
      {"debug/enable", "", 0, 0, &CliServer::EnableDebug},
      {"debug/disable", "", 0, 0, &CliServer::DisableDebug},
      {"get/stats", "", 0, 0, &CliServer::GetStats},
      {"get/idsfilterstats", "<filter-name>", 1, 1, &CliServer::GetIdsFilterStats},
      {"dump/idsfilterstats", "", 0, 0, &CliServer::DumpIdsFilterStats},
      {"test/threads", "", 0, 0, &CliServer::TestThreads},
      {"config/dump", "[full file name]", 0, 1, &CliServer::DumpConfig},
      {"config/load", "[full file name]", 0, 1, &CliServer::LoadConfig},
      {"config/match", "<fqdn pattern>", 1, 1, &CliServer::MatchConfig},
      {"get/version", "", 0, 0, &CliServer::GetVersion},
  };
  return *table;
}

// The array index is the level, 0 to 6, so "warn" is 3. A level outside that range gives an empty
// string instead of reading past the array.
std::string CliServer::LogLevelToString(int level) {
  static const char* const names[] = {"off", "fatal", "error", "warn", "info", "debug", "trace"};
  if (level < 0 || level > 6) return std::string();
  return names[level];
}

// Inverse of LogLevelToString, done by trying each level in turn, so the names live in one place.
// The comparison is exact and case-sensitive: "info" gives 4, "INFO" gives -1.
int CliServer::LogLevelFromString(const std::string& name) {
  for (int level = 0; level <= 6; ++level) {
    if (name == LogLevelToString(level)) return level;
  }
  return -1;
}

void CliServer::Start(std::shared_ptr<quendel::LUMOStats> lumoStats, VersionProvider versions) {
  FillLevelMaps();
  SetApp(std::move(lumoStats), std::move(versions));

  daemonLog(kiv::LVL_INFO, "Registering LUMO CLI commands");
  const auto& commands = Commands();
  for (size_t i = 0; i < commands.size(); ++i) {
    ovs::registerCommand(static_cast<int>(i), commands[i].name, commands[i].usage,
                         commands[i].minArgs, commands[i].maxArgs);
  }

  if (!SocketPathFree()) return;
  ovs::Server* created = nullptr;
  const ovs::ServerLimits limits{maxConnections, maxRequestBytes, 2 * maxRequestBytes};
  int rc = createOwnerOnlyServer(socketPath, limits, &created);
  if (rc != 0) {
    daemonLog(kiv::LVL_ERROR, "Cannot create kiv-lumo unixctl server: %s", std::strerror(rc));
    return;
  }

  server.store(created);
  serverClosing.store(false, std::memory_order_release);
  // Raised before the thread exists, so that a Stop right after Start is never lost.
  running.store(true, std::memory_order_release);
  if (thread) {
    thread->detach();
    thread.reset();
  }
  thread.reset(new std::thread(&CliServer::Run, this, created));
  daemonLog(kiv::LVL_INFO, "LUMO CLI server is running");
}

// Both parts are wrapped in a new const context and swapped in as one, so a handler never sees the
// statistics of one call with the version provider of another. lumoStats must not be null:
// handlers test the context but not this pointer. An empty version provider is allowed.
void CliServer::SetApp(std::shared_ptr<quendel::LUMOStats> lumoStats, VersionProvider versions) {
  std::atomic_store(&app, std::shared_ptr<const CliContext>(std::make_shared<CliContext>(
                              CliContext{std::move(lumoStats), std::move(versions)})));
}

// Clearing the context first makes later commands that depend on it fail, while one already
// running keeps its snapshot. The flag must drop before the wake-up; otherwise Run could wake,
// still see true and block again. This returns without waiting for the thread to finish.
void CliServer::Stop() {
  std::atomic_store(&app, std::shared_ptr<const CliContext>());
  running.store(false);
  WakeServer();
}

bool CliServer::SocketPathFree() const {
  struct stat st;
  if (::lstat(socketPath.c_str(), &st) != 0) return true;  // nothing there
  if (!S_ISSOCK(st.st_mode)) {
    daemonLog(kiv::LVL_ERROR,
              "Cannot create kiv-lumo unixctl server: %s exists and is not a socket",
              socketPath.c_str());
    return false;
  }
  // The library removes whatever socket is on the path before it binds; only one that nobody
  // listens on may go.
  const int rc = touchSocket(socketPath);
  if (rc == ECONNREFUSED || rc == ENOENT) return true;
  if (rc == 0) {
    daemonLog(kiv::LVL_ERROR, "Cannot create kiv-lumo unixctl server: a server answers on %s",
              socketPath.c_str());
  } else {
    daemonLog(kiv::LVL_ERROR, "Cannot create kiv-lumo unixctl server: %s: %s",
              socketPath.c_str(), std::strerror(rc));
  }
  return false;
}

void CliServer::WakeServer() {
  const int rc = touchSocket(socketPath);
  if (rc != 0 && !serverClosing.load(std::memory_order_acquire))
    daemonLog(kiv::LVL_ERROR, "unixctl client create failed");
}

void CliServer::Run(ovs::Server* served) {
  // A client that goes away before its reply must not end the process: the failed write then
  // only returns EPIPE on this thread.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  const ovs::RequestHandler handler = [this](int id, int argc, const char* argv[]) {
    return Handle(id, argc, argv);
  };
  for (;;) {
    try {
      ovs::runServer(served, handler);
    } catch (...) {
      daemonLog(kiv::LVL_ERROR, "failed to process command");
    }
    connections.store(ovs::connectionCount(served));
    if (!running.load(std::memory_order_acquire)) break;
    ovs::waitServer(served);
  }
  serverClosing.store(true, std::memory_order_release);
  ovs::destroyServer(served);
  connections.store(0);
  ovs::Server* expected = served;
  server.compare_exchange_strong(expected, nullptr);
  daemonLog(kiv::LVL_INFO, "Cli server terminated");
}

// The returned pointer keeps the context alive for the whole command, even if Stop or SetApp
// replaces it meanwhile. It is null before Start and after Stop, so callers must check it.
std::shared_ptr<const CliContext> CliServer::LoadApp() const { return std::atomic_load(&app); }

// Checks the id before indexing the table, then calls through the member pointer. Every exception
// becomes the fixed failure reply here, so none unwinds into the adapter that made the call.
std::string CliServer::Handle(int id, int argc, const char* argv[]) {
  try {
    const auto& commands = Commands();
    if (id < 0 || static_cast<size_t>(id) >= commands.size()) return kHandlerFailedReply;
    return (this->*commands[static_cast<size_t>(id)].handler)(argc, argv);
  } catch (...) {
    daemonLog(kiv::LVL_ERROR, "failed to process command");
    return kHandlerFailedReply;
  }
}

std::string CliServer::GetLogLevel(int, const char*[]) {
  const std::string name = LogLevelToString(daemonLogLevel.load(std::memory_order_relaxed));
  daemonLog(kiv::LVL_INFO, "CliServer: getting log level %s", name.c_str());
  return JsonValue::Object().putString("Logging level", name).toString(false);
}

std::string CliServer::SetLogLevel(int argc, const char* argv[]) {
  const std::string current = LogLevelToString(daemonLogLevel.load(std::memory_order_relaxed));
  const std::string wanted = argc > 1 ? argv[1] : "";
  daemonLog(kiv::LVL_INFO, "CliServer: setting log level from %s to %s", current.c_str(),
            wanted.c_str());
  const int level = LogLevelFromString(wanted);
  const char* result = "failed";
  if (level > 0) {
    // The daemon and kiv::Logger keep separate levels, and both must change together. Relaxed
    // order is enough because no other data is published through them. An unknown name gives -1
    // and leaves both untouched.
    daemonLogLevel.store(level, std::memory_order_relaxed);
    kiv::Logger::logLevel.store(level, std::memory_order_relaxed);
    result = "success";
  }
  return JsonValue::Object().putString("Set log level", result).toString(false);
}

std::string CliServer::GetLibLogLevel(int argc, const char* argv[]) {
  daemonLog(kiv::LVL_INFO, "CliServer: getting oxilfwlib log level.");
  JsonValue levels = JsonValue::Object();
  if (argc < 2 || std::strcmp(argv[1], "all") == 0) {
    for (uint32_t component = 0; component < kLibComponentCount; ++component) {
      uint32_t level = 0;
      // In the "all" listing a component whose level cannot be read is left out; a single named
      // component is instead reported at level 0, which prints as "off".
      if (FW_GetLibVerboseLevel(component, &level) != 0) continue;
      levels.putString(componentName(component), libLevelName(static_cast<uint8_t>(level)));
    }
  } else {
    const uint32_t component = FW_StringToComponent(argv[1]) & 0xff;
    if (component == kLibComponentUnknown) return kUnknownComponentReply;
    uint32_t level = 0;
    if (FW_GetLibVerboseLevel(component, &level) != 0) {
      daemonLog(kiv::LVL_WARNING, "Unable to get oxilfwlib component (%d) log level.",
                static_cast<int>(component));
      level = 0;
    }
    levels.putString(componentName(component), libLevelName(static_cast<uint8_t>(level)));
  }
  return JsonValue::Object().put("libLogLevel", std::move(levels)).toString(true);
}

std::string CliServer::SetLibLogLevel(int argc, const char* argv[]) {
  if (argc < 3) {
    daemonLog(kiv::LVL_WARNING, "%s: Invalid input", "SetLibLogLevel");
    return kInvalidInputReply;
  }
  daemonLog(kiv::LVL_INFO, "CliServer: setting oxilfwlib log level for %s", argv[1]);
  const bool all = std::strcmp(argv[1], "all") == 0;
  uint32_t component = 0;
  // The component is checked before the level, so a request with both wrong is answered with the
  // unknown component reply. Nothing is set until both have been accepted, so bad input changes no
  // level.
  if (!all) {
    component = FW_StringToComponent(argv[1]) & 0xff;
    if (component == kLibComponentUnknown) return kUnknownComponentReply;
  }
  auto level = libLevelValues.find(argv[2]);
  if (level == libLevelValues.end()) {
    return resultReply("valid lib log levels: off, debug, verbose, noise, trace");
  }
  const uint32_t value = static_cast<uint32_t>(level->second);
  if (all) {
    for (uint32_t c = 0; c < kLibComponentCount; ++c) FW_SetLibVerboseLevel(c, value);
  } else {
    FW_SetLibVerboseLevel(component, value);
  }
  return resultReply("success");
}

std::string CliServer::EnableDebug(int, const char*[]) {
  daemonLog(kiv::LVL_INFO, "CliServer: enabling debug.");
  auto ctx = LoadApp();
  if (!ctx) return resultReply("failed");
  ctx->lumoStats->enableDebug();
  return resultReply("success");
}

std::string CliServer::DisableDebug(int, const char*[]) {
  daemonLog(kiv::LVL_INFO, "CliServer: disabling debug.");
  auto ctx = LoadApp();
  if (!ctx) return resultReply("failed");
  ctx->lumoStats->disableDebug();
  return resultReply("success");
}

std::string CliServer::GetStats(int, const char*[]) {
  daemonLog(kiv::LVL_INFO, "CliServer: getting lumo stats.");
  auto ctx = LoadApp();
  if (!ctx) return resultReply("failed");
  ctx->lumoStats->collectStats();
  const std::map<std::string, uint64_t> stats = ctx->lumoStats->stats;

  TapletUserStats record{};
  GetTapletUserStats(&record);
  uint64_t counters[24];
  // The record is read as 24 consecutive 64-bit counters, matched to kTapletCounterNames by
  // position. The assertion checks the size only, so reordering the record's fields also means
  // reordering the names.
  static_assert(sizeof counters == sizeof record, "one slot per counter");
  std::memcpy(counters, &record, sizeof counters);

  JsonValue producer = JsonValue::Object();
  for (const auto& entry : stats) {
    producer.putInteger(entry.first, static_cast<long long>(entry.second));
  }
  JsonValue user = JsonValue::Object();
  // The index list and the 8..15 loop below together cover each of the 24 slots once. Index 19,
  // "libtplsend_error", is added right after index 7, ahead of 16 to 18.
  for (int i : kTapletUserCounters) {
    user.putInteger(kTapletCounterNames[i], static_cast<long long>(counters[i]));
  }
  JsonValue oversubscription = JsonValue::Object();
  for (int i = 8; i <= 15; ++i) {
    oversubscription.putInteger(kTapletCounterNames[i], static_cast<long long>(counters[i]));
  }
  return JsonValue::Object()
      .put("producer statistics", std::move(producer))
      .put("tapletuser statistics", std::move(user))
      .put("oversubscription statistics", std::move(oversubscription))
      .toString(true);
}

std::string CliServer::GetIdsFilterStats(int argc, const char* argv[]) {
  if (argc < 2) {
    daemonLog(kiv::LVL_WARNING, "%s: argc Invalid input", "GetIdsFilterStats");
    return kNoFilterNameReply;
  }
  const std::string name = argv[1];
  if (name.empty()) {
    daemonLog(kiv::LVL_WARNING, "%s: argv Invalid input, filter name empty", "GetIdsFilterStats");
    return kNoFilterNameReply;
  }
  daemonLog(kiv::LVL_INFO, "CliServer: getting idps stats for filter: %s", name.c_str());
  auto ctx = LoadApp();
  IdsFilterStats record{};
  // The context serves only as a gate here: once Stop has cleared it, the short-circuit keeps the
  // library from being called and the command reports failure.
  if (!ctx || GetTPLIdsFilterStats(name.c_str(), &record) != 0) {
    daemonLog(kiv::LVL_WARNING, "%s: Unable to get ids filter stats for filter %s",
              "GetIdsFilterStats", name.c_str());
    return resultReply("failed to get stats for the specified filter");
  }
  return JsonValue::Object()
      .putString("filter_name", name)
      .putInteger("pkts_ids_in", static_cast<long long>(record.pkts_ids_in))
      .putInteger("pkts_ids_out", static_cast<long long>(record.pkts_ids_out))
      .putInteger("oversub_bypass", static_cast<long long>(record.oversub_bypass))
      .putInteger("oversub_drop", static_cast<long long>(record.oversub_drop))
      .toString(true);
}

std::string CliServer::DumpIdsFilterStats(int, const char*[]) {
  const std::string path = idsStatsPath;
  daemonLog(kiv::LVL_INFO, "CliServer: dumping idps stats to: %s", path.c_str());
  auto ctx = LoadApp();
  if (ctx && DumpTPLIdsFilterStats(path.c_str()) == 0) {
    return resultReply("Successfully dumped ids filter stats at " + path);
  }
  daemonLog(kiv::LVL_WARNING, "%s: Unable to dump ids filter stats at path %s",
            "DumpIdsFilterStats", path.c_str());
  return resultReply("Failed to dump ids filter stats at " + path);
}

// With no context the reply is an empty object, not a "failed" result. Otherwise the status map is
// copied after the test has run and gives one entry per thread name.
std::string CliServer::TestThreads(int, const char*[]) {
  daemonLog(kiv::LVL_INFO, "CliServer: testing threads.");
  JsonValue reply = JsonValue::Object();
  auto ctx = LoadApp();
  if (ctx) {
    ctx->lumoStats->testThreads();
    const std::map<std::string, std::string> status = ctx->lumoStats->threadStatus;
    for (const auto& entry : status) reply.putString(entry.first, entry.second);
  }
  return reply.toString(true);
}

std::string CliServer::DumpConfig(int argc, const char* argv[]) {
  daemonLog(kiv::LVL_INFO, "CliServer: dumping config.");
  const std::string path = argc > 1 ? argv[1] : kDefaultDumpPath;
  auto ctx = LoadApp();
  if (ctx && ctx->lumoStats->dumpConfig(path)) return resultReply("config written to " + path);
  return resultReply("failed");
}

// The file name is optional, with kDefaultLoadPath used when it is left out. Success is reported
// only when loadConfig returns true; a missing context and a failed load give the same reply.
std::string CliServer::LoadConfig(int argc, const char* argv[]) {
  daemonLog(kiv::LVL_INFO, "CliServer: loading new config.");
  const std::string path = argc > 1 ? argv[1] : kDefaultLoadPath;
  auto ctx = LoadApp();
  if (ctx && ctx->lumoStats->loadConfig(path)) {
    return resultReply("loaded new config from " + path);
  }
  return resultReply("failed");
}

std::string CliServer::MatchConfig(int argc, const char* argv[]) {
  daemonLog(kiv::LVL_INFO, "CliServer: matching fqdn pattern.");
  auto ctx = LoadApp();
  if (!ctx) return resultReply("failed");
  const UuidSet ids = ctx->lumoStats->matchFqdn(argc > 1 ? argv[1] : "");
  JsonValue reply = JsonValue::Object();
  // The value under "match result" changes type: a plain string when nothing matched, an array of
  // UUID strings otherwise, even for a single match. Clients have to handle both.
  if (ids.empty()) {
    reply.putString("match result", "no matching UUIDs found");
  } else {
    JsonValue list = JsonValue::Array();
    for (const Uuid& id : ids) list.add(JsonValue::String(UuidToString(id)));
    reply.put("match result", std::move(list));
  }
  return reply.toString(true);
}

std::string CliServer::GetVersion(int, const char*[]) {
  daemonLog(kiv::LVL_INFO, "CliServer: getting version.");
  auto ctx = LoadApp();
  EngineVersions versions;
  // Tested in this order because calling an empty provider would throw. A missing context, an
  // empty provider and a provider returning false all lead to the fallback reply below.
  if (ctx && ctx->versions && ctx->versions(versions)) {
    return JsonValue::Object()
        .putString("Name", versions.vendor)
        .putString("Core Engine", versions.engine)
        .putString("Protocol Bundle", versions.bundle)
        .toString(false);
  }
  return JsonValue::Object().putString("unknown", "failed").toString(false);
}

}  // namespace DpiCLI
