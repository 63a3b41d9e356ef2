// kiv::harrowdb::HarrowDbClient: the platform's client of the local configuration database.
// It keeps one TCP connection to the database (length-prefixed frames, platform/harrowdb/
// frame.h), registers monitors, delivers the transactions of the monitored object types and
// answers object requests. It reconnects after a lost connection.
//
// With the initial synchronisation asked for, the first transaction delivered after every
// (re)connection is the whole initial synchronisation of the monitored objects: its updates may
// arrive over several frames, and its end is delivered only when the database's last frame of it
// has come with every update it announced. No other transaction is delivered before it. A
// transaction, the synchronisation included, that cannot be completed (the connection lost, a
// frame missing, no progress for the frame time-out) never gets its end: the channel goes down
// instead.
//
// Threads: every callback runs on the thread that runs the provider's loop, one at a time.
// The other operations may be called from any thread. The environment variable
// HARROWDB_ENDPOINT, when set and not empty, replaces the endpoint given to the constructor;
// HARROWDB_FRAME_TIMEOUT_MS (default 10000) is how long a started frame, or a transaction sent
// in several frames, may go without progress before the connection is given up as out of step.
#pragma once

#include <boost/function.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "platform/harrowdb/harrowdb.pb.h"
#include "platform/harrowdb/rpc_status.h"
#include "platform/kiv/asio_kiv_provider.h"
#include "platform/kiv/endpoint.h"

namespace kiv {
namespace harrowdb {

using ChannelStatusCallback = boost::function<void(bool up)>;
using MonitorUpdateCallback = boost::function<void(const velorn::kiv::harrowdb::MonitorUpdateMsg&)>;
using TransactionEndCallback = boost::function<void()>;
using GetObjectsCallback = boost::function<void(
    const std::list<velorn::kiv::harrowdb::TypedObjectMsg>&, const kiv::rpc::Status&)>;

class HarrowDbClient {
 public:
  // Does nothing until StartAsync. `callbackMutex`, when not null, is held around every
  // callback. `reconnect`: connect again after a lost connection (else stay down).
  // `initialSync`: ask the database for the monitored objects on every connection.
  // `traceFrames`: log every frame received at DEBUG.
  HarrowDbClient(const std::string& clientName, const kiv::net::Endpoint& endpoint,
                 kiv::AsioKivProvider& provider, std::recursive_mutex* callbackMutex,
                 bool reconnect, bool initialSync, bool traceFrames);
  // No callback runs once the destructor has returned (it waits for one in progress).
  ~HarrowDbClient();
  HarrowDbClient(const HarrowDbClient&) = delete;
  HarrowDbClient& operator=(const HarrowDbClient&) = delete;

  // Called with true once connected, before the first transaction; with false when the
  // connection is lost.
  void SetChannelStatusCallback(ChannelStatusCallback callback);
  // Updates of each delivered transaction, in order, then one transaction end. `ordered` is
  // accepted for compatibility; delivery is always in order.
  void SetMonitorCallbacks(uint32_t monitorId, MonitorUpdateCallback onUpdate,
                           TransactionEndCallback onEnd, bool ordered);
  // Adds and removes statements of monitor `monitorId` (removal by equal content). False,
  // with nothing changed, when a statement to add has no object type. `notify` sends the new
  // set to the database at once when connected.
  bool UpdateMonitors(const std::list<velorn::kiv::harrowdb::MonitorStatementMsg>& add,
                      const std::list<velorn::kiv::harrowdb::MonitorStatementMsg>& remove,
                      uint32_t monitorId, bool notify);
  // Starts connecting; returns at once.
  void StartAsync();
  // Asks for every object of the requested types. The reply comes later on the loop thread;
  // while the channel is down (or when it goes down first) the status code is 14, and after
  // `timeoutMs` without a reply it is 4 (0: wait for as long as the connection lasts).
  void GetObjects(const std::list<velorn::kiv::harrowdb::ObjectRequestMsg>& requests,
                  GetObjectsCallback onReply, uint32_t timeoutMs);

  // The endpoint text in use ("tcp://HOST:PORT", or empty).
  std::string endpointText() const;

 private:
  friend class HarrowDbClientStream;
  struct Impl;
  std::shared_ptr<Impl> impl;
};

// For tests: drives a client's handling of the database stream in-process, without a socket
// or the loop. Use it on a client built with `reconnect` false and never started, from one
// thread; callbacks run on that thread.
class HarrowDbClientStream {
 public:
  explicit HarrowDbClientStream(HarrowDbClient& client);
  // A new connection, when there is none: its stream starts afresh; the channel goes up.
  void connect();
  // The database closes the connection.
  void close();
  // Bytes as read from the connection; ignored while there is none.
  void feed(const char* data, size_t n);
  // The frame time-out passes without a frame.
  void stall();
  bool connected() const;
  size_t buffered() const;  // bytes of a frame not yet whole
  bool transactionOpen() const;

 private:
  HarrowDbClient::Impl& impl;
};

}  // namespace harrowdb
}  // namespace kiv
