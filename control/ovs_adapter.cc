// The one file that includes the unixctl library's headers. The library's build configuration
// comes first (its stream header depends on it), then util.h: it defines a C++ template and must
// stay outside every extern "C" block.
#include <ovs-lib/ovs-config.h>
#include <ovs-lib/util.h>
#include <ovs-lib/timeval.h>
#include <ovs-lib/unixctl.h>
#include <openvswitch/json.h>
#include <openvswitch/poll-loop.h>
#include <openvswitch/vlog.h>
extern "C" {
#include <ovs-lib/jsonrpc.h>
#include <ovs-lib/stream.h>
}

#include <errno.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "control/ovs_adapter.h"
#include "logging/logger.h"

namespace DpiCLI {

namespace {

struct json* asJson(void* value) { return static_cast<struct json*>(value); }

}  // namespace

JsonValue JsonValue::Object() { return JsonValue(json_object_create()); }
JsonValue JsonValue::Array() { return JsonValue(json_array_create_empty()); }
JsonValue JsonValue::String(const std::string& text) {
  return JsonValue(json_string_create(text.c_str()));
}
JsonValue JsonValue::Integer(long long value) { return JsonValue(json_integer_create(value)); }

JsonValue::JsonValue(JsonValue&& other) noexcept : json(other.json) { other.json = nullptr; }

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    if (json) json_destroy(asJson(json));
    json = other.json;
    other.json = nullptr;
  }
  return *this;
}

JsonValue::~JsonValue() {
  if (json) json_destroy(asJson(json));
}

JsonValue& JsonValue::put(const std::string& name, JsonValue value) {
  json_object_put(asJson(json), name.c_str(), asJson(value.json));
  value.json = nullptr;
  return *this;
}

JsonValue& JsonValue::putString(const std::string& name, const std::string& value) {
  json_object_put_string(asJson(json), name.c_str(), value.c_str());
  return *this;
}

JsonValue& JsonValue::putInteger(const std::string& name, long long value) {
  return put(name, Integer(value));
}

JsonValue& JsonValue::add(JsonValue value) {
  json_array_add(asJson(json), asJson(value.json));
  value.json = nullptr;
  return *this;
}

std::string JsonValue::toString(bool sortMembers) const {
  char* text = json_to_string(asJson(json), sortMembers ? JSSF_SORT : 0);
  std::string result(text ? text : "");
  free(text);
  return result;
}

namespace ovs {

namespace {

// Ids of the library's built-in commands, apart from every id the owner registers.
constexpr int kListCommands = -1;
constexpr int kVersion = -2;
// How long the listener rests after an accept that failed.
constexpr std::chrono::milliseconds kAcceptPause{100};

std::mutex registryMutex;

struct CommandEntry {
  int id;
  std::string usage;
  int minArgs;
  int maxArgs;
};
// Name to command, for every server of the process; never destroyed.
std::map<std::string, CommandEntry>* commands = new std::map<std::string, CommandEntry>();

// Once per process, before any server exists: name the program (the library starts the lines
// it writes itself, such as a failed socket creation, with it; "version" answers with it),
// silence the library's own logging, and start its clock.
void prepareLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_program_name("kiv-lumo");
    vlog_set_levels(nullptr, VLF_ANY_DESTINATION, VLL_OFF);
    (void)time_msec();
  });
}

using Clock = std::chrono::steady_clock;

// A line at most every ten seconds for an event that a stuck client can repeat at will, with the
// count of those left out.
class Throttle {
 public:
  // True when a line is due now; `suppressed` is then how many went unlogged before it.
  bool due(uint64_t* suppressed) {
    const Clock::time_point now = Clock::now();
    if (now < next) {
      ++skipped;
      return false;
    }
    next = now + std::chrono::seconds(10);
    *suppressed = skipped;
    skipped = 0;
    return true;
  }

 private:
  Clock::time_point next{};
  uint64_t skipped = 0;
};

}  // namespace

struct Server {
  struct Connection {
    struct jsonrpc* rpc;
    unsigned int requestStart;  // received-byte count where the unfinished request began
    Clock::time_point lastActive;
  };

  struct pstream* listener = nullptr;
  ServerLimits limits;
  std::list<Connection> connections;
  Clock::time_point acceptPausedUntil{};
  Throttle atLimit, acceptFailed;
};

namespace {

// Bytes of the request that `c` has not finished (the received count wraps around at 2^32).
size_t unfinished(const Server::Connection& c) {
  return static_cast<unsigned int>(jsonrpc_get_received_bytes(c.rpc) - c.requestStart);
}

void sendReply(struct jsonrpc* rpc, const struct json* id, bool success, const std::string& text) {
  // Replies end with a newline, as the library's own server sends them.
  const std::string body = text.empty() || text.back() == '\n' ? text : text + "\n";
  struct json* value = json_string_create(body.c_str());
  struct jsonrpc_msg* reply = success ? jsonrpc_create_reply(value, id)
                                      : jsonrpc_create_error(value, id);
  // A failed send shows in the connection's status, which the next pass acts on.
  jsonrpc_send(rpc, reply);
}

std::string listCommands() {
  std::string text = "The available commands are:\n";
  std::lock_guard<std::mutex> lock(registryMutex);
  for (const auto& entry : *commands) {
    char line[512];
    std::snprintf(line, sizeof line, "  %-23s %s\n", entry.first.c_str(),
                  entry.second.usage.c_str());
    text += line;
  }
  return text;
}

// One request, answered with the handler's text or the library's error texts for a command it
// does not know or arguments it does not take.
void processRequest(struct jsonrpc* rpc, const struct jsonrpc_msg* request,
                    const RequestHandler& handler) {
  const std::string method = request->method;
  const struct json_array* params = json_array(request->params);
  CommandEntry command{-1, "", 0, 0};
  bool known;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = commands->find(method);
    known = it != commands->end();
    if (known) command = it->second;
  }
  char error[512] = "";
  if (!known) {
    std::snprintf(error, sizeof error,
                  "\"%s\" is not a valid command (use \"list-commands\" to see a list of valid "
                  "commands)",
                  method.c_str());
  } else if (params->n < static_cast<size_t>(command.minArgs)) {
    std::snprintf(error, sizeof error, "\"%s\" command requires at least %d arguments",
                  method.c_str(), command.minArgs);
  } else if (params->n > static_cast<size_t>(command.maxArgs)) {
    std::snprintf(error, sizeof error, "\"%s\" command takes at most %d arguments",
                  method.c_str(), command.maxArgs);
  }
  std::vector<const char*> argv{method.c_str()};
  for (size_t i = 0; !*error && i < params->n; ++i) {
    if (params->elems[i]->type != JSON_STRING) {
      std::snprintf(error, sizeof error, "\"%s\" command has non-string argument",
                    method.c_str());
      break;
    }
    argv.push_back(json_string(params->elems[i]));
  }
  if (*error) {
    sendReply(rpc, request->id, false, error);
    return;
  }
  std::string reply;
  if (command.id == kListCommands) {
    reply = listCommands();
  } else if (command.id == kVersion) {
    reply = ovs_get_program_version();
  } else {
    argv.push_back(nullptr);
    try {
      reply = handler(command.id, static_cast<int>(argv.size() - 1), argv.data());
    } catch (...) {
      reply = "{\"result\" : \"failed\"}";
    }
  }
  sendReply(rpc, request->id, true, reply);
}

// Serves what `c` has sent. False when the connection is to be closed.
bool runConnection(Server& server, Server::Connection& c, const RequestHandler& handler) {
  jsonrpc_run(c.rpc);
  if (jsonrpc_get_status(c.rpc)) return false;
  if (jsonrpc_get_backlog(c.rpc)) return true;  // the last reply is still being sent
  for (int i = 0; i < 10; ++i) {
    const unsigned int before = jsonrpc_get_received_bytes(c.rpc);
    struct jsonrpc_msg* msg = nullptr;
    jsonrpc_recv(c.rpc, &msg);
    if (jsonrpc_get_received_bytes(c.rpc) != before) c.lastActive = Clock::now();
    if (msg) {
      const bool request = msg->type == JSONRPC_REQUEST;
      if (request) processRequest(c.rpc, msg, handler);
      jsonrpc_msg_destroy(msg);
      if (!request) return false;
      // What came in beyond the message already belongs to the next request; close enough.
      c.requestStart = jsonrpc_get_received_bytes(c.rpc);
    } else if (unfinished(c) > server.limits.maxRequestBytes) {
      daemonLog(kiv::LVL_ERROR, "CliServer: a request passed %zu bytes; connection closed",
                server.limits.maxRequestBytes);
      return false;
    }
    if (jsonrpc_get_status(c.rpc)) return false;
    if (!msg) break;
  }
  return true;
}

void closeConnection(Server& server, std::list<Server::Connection>::iterator it) {
  jsonrpc_close(it->rpc);
  server.connections.erase(it);
}

// Closes the connection that has been quiet longest; false when there is none.
bool closeLeastActive(Server& server) {
  if (server.connections.empty()) return false;
  auto oldest = server.connections.begin();
  for (auto it = server.connections.begin(); it != server.connections.end(); ++it)
    if (it->lastActive < oldest->lastActive) oldest = it;
  closeConnection(server, oldest);
  return true;
}

// Unfinished requests of all connections together stay within the limit: the one holding
// most goes first.
void boundBufferedRequests(Server& server) {
  for (;;) {
    size_t total = 0;
    auto largest = server.connections.end();
    for (auto it = server.connections.begin(); it != server.connections.end(); ++it) {
      total += unfinished(*it);
      if (largest == server.connections.end() || unfinished(*it) > unfinished(*largest))
        largest = it;
    }
    if (total <= server.limits.maxBufferedBytes) return;
    daemonLog(kiv::LVL_ERROR,
              "CliServer: unfinished requests passed %zu bytes in all; the connection holding "
              "%zu of them is closed",
              server.limits.maxBufferedBytes, unfinished(*largest));
    closeConnection(server, largest);
  }
}

void acceptConnections(Server& server) {
  if (Clock::now() < server.acceptPausedUntil) return;
  for (int i = 0; i < 10; ++i) {
    struct stream* stream = nullptr;
    const int error = pstream_accept(server.listener, &stream);
    if (error == EAGAIN) return;
    if (error) {
      // Out of descriptors (or another failure the listener would report again at once):
      // make room by closing the quietest connection, or leave the listener alone for a while;
      // retrying at once would only spin.
      const bool outOfDescriptors = error == EMFILE || error == ENFILE;
      if (outOfDescriptors && closeLeastActive(server)) continue;
      server.acceptPausedUntil = Clock::now() + kAcceptPause;
      uint64_t suppressed = 0;
      if (server.acceptFailed.due(&suppressed))
        daemonLog(kiv::LVL_WARNING,
                  "CliServer: cannot accept a connection: %s; accepting again in %d ms "
                  "(%llu more failures since the last line)",
                  std::strerror(error), static_cast<int>(kAcceptPause.count()),
                  static_cast<unsigned long long>(suppressed));
      return;
    }
    if (server.connections.size() >= server.limits.maxConnections) {
      closeLeastActive(server);
      uint64_t suppressed = 0;
      if (server.atLimit.due(&suppressed))
        daemonLog(kiv::LVL_WARNING,
                  "CliServer: %zu connections open, the most allowed; the one quiet longest is "
                  "closed (%llu more since the last line)",
                  server.limits.maxConnections, static_cast<unsigned long long>(suppressed));
    }
    if (server.connections.size() >= server.limits.maxConnections) {  // a limit of 0
      stream_close(stream);
      continue;
    }
    struct jsonrpc* rpc = jsonrpc_open(stream);
    server.connections.push_back({rpc, jsonrpc_get_received_bytes(rpc), Clock::now()});
  }
}

}  // namespace

void registerCommand(int id, const char* name, const char* usage, int minArgs, int maxArgs) {
  std::lock_guard<std::mutex> lock(registryMutex);
  commands->emplace(name, CommandEntry{id, usage, minArgs, maxArgs});
}

int createServer(const std::string& path, const ServerLimits& limits, Server** server) {
  prepareLibrary();
  *server = nullptr;
  struct pstream* listener = nullptr;
  const int error = pstream_open(("punix:" + path).c_str(), &listener, 0);
  if (error) {
    ovs_error(error, "%s: could not initialize control socket", path.c_str());
    return error;
  }
  registerCommand(kListCommands, "list-commands", "", 0, 0);
  registerCommand(kVersion, "version", "", 0, 0);
  Server* created = new Server();
  created->listener = listener;
  created->limits = limits;
  *server = created;
  return 0;
}

void runServer(Server* server, const RequestHandler& handler) {
  for (auto it = server->connections.begin(); it != server->connections.end();) {
    auto current = it++;
    if (!runConnection(*server, *current, handler)) closeConnection(*server, current);
  }
  boundBufferedRequests(*server);
  // After serving, so that a connection whose request is waiting unread is not taken for idle.
  acceptConnections(*server);
}

void waitServer(Server* server) {
  const Clock::time_point now = Clock::now();
  if (now < server->acceptPausedUntil) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        server->acceptPausedUntil - now);
    poll_timer_wait(left.count() + 1);
  } else {
    pstream_wait(server->listener);
  }
  for (auto& c : server->connections) {
    jsonrpc_wait(c.rpc);
    if (!jsonrpc_get_backlog(c.rpc)) jsonrpc_recv_wait(c.rpc);
  }
  poll_block();
}

void destroyServer(Server* server) {
  while (!server->connections.empty()) closeConnection(*server, server->connections.begin());
  pstream_close(server->listener);
  delete server;
}

size_t connectionCount(const Server* server) { return server->connections.size(); }

int touchServer(const std::string& path) {
  prepareLibrary();
  struct jsonrpc* client = nullptr;
  int rc = unixctl_client_create(path.c_str(), &client);
  if (rc == 0 && client) jsonrpc_close(client);
  return rc;
}

}  // namespace ovs
}  // namespace DpiCLI
