// The one file that includes the unixctl library's headers. util.h comes first: it defines a C++
// template and must stay outside every extern "C" block.
#include <ovs-lib/util.h>
#include <ovs-lib/timeval.h>
#include <ovs-lib/unixctl.h>
#include <openvswitch/json.h>
#include <openvswitch/poll-loop.h>
#include <openvswitch/vlog.h>
extern "C" {
#include <ovs-lib/jsonrpc.h>
}

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "control/ovs_adapter.h"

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

// The handler of the server being run on this thread; requests arrive only inside runServer.
thread_local const RequestHandler* currentHandler = nullptr;

std::mutex registryMutex;
std::set<std::string>* registeredNames = new std::set<std::string>();  // never destroyed

void dispatch(struct unixctl_conn* conn, int argc, const char* argv[], void* aux) {
  const int id = static_cast<int>(reinterpret_cast<intptr_t>(aux));
  std::string reply;
  try {
    if (currentHandler) {
      reply = (*currentHandler)(id, argc, argv);
    } else {
      reply = "{\"result\" : \"failed\"}";
    }
  } catch (...) {
    // Never unwind through the library; the handler wrapper has already logged.
    reply = "{\"result\" : \"failed\"}";
  }
  unixctl_command_reply(conn, reply.c_str());
}

// Once per process, before any server exists: name the program (the library starts the lines
// it writes itself, such as a failed socket creation, with it), silence the library's own
// logging, and start its clock, whose start-up registers commands of its own; done later on a
// serving thread it would change the command table while another thread reads it.
void prepareLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_program_name("kiv-lumo");
    vlog_set_levels(nullptr, VLF_ANY_DESTINATION, VLL_OFF);
    (void)time_msec();
  });
}

}  // namespace

void registerCommand(int id, const char* name, const char* usage, int minArgs, int maxArgs) {
  prepareLibrary();
  std::lock_guard<std::mutex> lock(registryMutex);
  if (!registeredNames->insert(name).second) return;
  unixctl_command_register(name, usage, minArgs, maxArgs, dispatch,
                           reinterpret_cast<void*>(static_cast<intptr_t>(id)));
}

int createServer(const std::string& path, unixctl_server** server) {
  prepareLibrary();
  std::lock_guard<std::mutex> lock(registryMutex);  // creation also registers built-in commands
  return unixctl_server_create(path.c_str(), server);
}

void runServer(unixctl_server* server, const RequestHandler& handler) {
  struct Restore {
    const RequestHandler* previous;
    ~Restore() { currentHandler = previous; }
  } restore{currentHandler};
  currentHandler = &handler;
  unixctl_server_run(server);
}

void waitServer(unixctl_server* server) {
  unixctl_server_wait(server);
  poll_block();
}

void destroyServer(unixctl_server* server) { unixctl_server_destroy(server); }

int touchServer(const std::string& path) {
  prepareLibrary();
  struct jsonrpc* client = nullptr;
  int rc = unixctl_client_create(path.c_str(), &client);
  if (rc == 0 && client) jsonrpc_close(client);
  return rc;
}

}  // namespace ovs
}  // namespace DpiCLI
