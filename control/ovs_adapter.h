// The command server's view of the unixctl library. Only ovs_adapter.cc includes the library's
// headers (they define hundreds of macros); everything else goes through these declarations.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace DpiCLI {

// One JSON value built by the library, owned by this handle. Members and elements handed to
// put/add are moved into the container.
class JsonValue {
 public:
  static JsonValue Object();
  static JsonValue Array();
  static JsonValue String(const std::string& text);
  static JsonValue Integer(long long value);

  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(JsonValue&& other) noexcept;
  JsonValue(const JsonValue&) = delete;
  JsonValue& operator=(const JsonValue&) = delete;
  ~JsonValue();

  // Object member; a repeated name replaces the earlier value.
  JsonValue& put(const std::string& name, JsonValue value);
  JsonValue& putString(const std::string& name, const std::string& value);
  JsonValue& putInteger(const std::string& name, long long value);
  // Array element, appended.
  JsonValue& add(JsonValue value);

  // The library's serialisation; sortMembers orders object members by name (flags 2), otherwise
  // the library's own member order (flags 0).
  std::string toString(bool sortMembers) const;

 private:
  explicit JsonValue(void* json) : json(json) {}
  void* json;
};

namespace ovs {

// Runs one request on the serving thread: command id (as registered), argc and argv (command
// name first). Returns the reply text, sent as the request's successful result. Must not throw.
using RequestHandler = std::function<std::string(int id, int argc, const char* argv[])>;

// What one server holds for its clients.
struct ServerLimits {
  // Connections open at once; at the limit the one quiet longest is closed for a new one.
  size_t maxConnections;
  // Bytes of one request; a connection whose unfinished request passes it is closed.
  size_t maxRequestBytes;
  // Bytes of unfinished requests on all connections together; past it, the connection holding
  // most is closed.
  size_t maxBufferedBytes;
};

// A unixctl server: the library's protocol (JSON-RPC over a Unix socket, the built-in
// "list-commands" and "version", the library's error replies) on the library's stream and
// JSON-RPC layers, with the limits above. When accepting fails for want of descriptors, the
// quietest connection is closed to make room, or the listener rests for a moment: a failing
// accept is never retried at once.
struct Server;

// Registers a command for every server of the process. A name is registered once per process:
// later calls with the same name are ignored.
void registerCommand(int id, const char* name, const char* usage, int minArgs, int maxArgs);

// Creates a server listening on `path` (an absolute path). 0 on success, else an errno value
// (the library then writes its own line to the standard error stream).
int createServer(const std::string& path, const ServerLimits& limits, Server** server);
// Serves the requests that are ready through `handler`, then accepts pending connections.
void runServer(Server* server, const RequestHandler& handler);
// Blocks until the server's socket or one of its connections needs attention.
void waitServer(Server* server);
// Closes every connection and the socket.
void destroyServer(Server* server);
// Connections open now (serving thread).
size_t connectionCount(const Server* server);
// Opens a client connection to `path` and closes it again; 0 when it could be opened.
int touchServer(const std::string& path);

}  // namespace ovs
}  // namespace DpiCLI
