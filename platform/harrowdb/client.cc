/*
 * Runs the database connection as a chain of asynchronous steps on the io_context: resolve,
 * connect, send hello and the monitor set, then read until the connection is lost and a retry
 * timer starts the chain again. Bytes read go through the frame decoder to onFrame, which hands
 * transactions to the monitors and replies to the waiting requests. The public methods do little
 * themselves: they store callbacks and statements under stateMutex, or post work to the loop,
 * which alone touches the socket. User callbacks pass through invoke, which takes the callback
 * gate first and then the user's mutex. A generation number, raised whenever a connection starts
 * or ends, lets handlers left over from an earlier connection recognise themselves and stop.
 */
#include "platform/harrowdb/client.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>

#include "logging/logger.h"
#include "platform/harrowdb/frame.h"

namespace kiv {
namespace harrowdb {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace pb = velorn::kiv::harrowdb;

namespace {

constexpr int kFirstRetryMs = 100;
constexpr int kMaxRetryMs = 2000;
constexpr int kDefaultFrameTimeoutMs = 10000;

// Tests the threshold first, so the arguments are not evaluated for a line that would be dropped.
// The temporary Logger dies at the end of the statement, and that is when the line is sent. The
// level appears twice in the expansion, so pass a plain constant.
#define HDB_LOG(lvl, ...)                                                 \
  do {                                                                    \
    if (::kiv::Logger::logLevel.load(std::memory_order_relaxed) >= (lvl)) \
      ::kiv::Logger(lvl).subcomp("harrowdb").put(__VA_ARGS__);            \
  } while (0)

}  // namespace

// Shared ownership lets pending handlers outlive the client: each one captures a shared_ptr to the
// Impl, which is freed only when the last handler has gone.
struct HarrowDbClient::Impl : std::enable_shared_from_this<HarrowDbClient::Impl> {
  Impl(asio::io_context& io) : io(io), socket(io), retryTimer(io), stallTimer(io), resolver(io) {}

  asio::io_context& io;
  // The settings from here to traceFrames, like userMutex and frameTimeoutMs, are written by the
  // constructor before anything is posted to the loop, and are read without a lock afterwards.
  std::string name;
  std::string endpoint;
  bool reconnect = true;
  bool initialSync = true;
  bool traceFrames = false;

  // Callbacks and monitors: set from any thread, read on the loop thread.
  std::mutex stateMutex;
  ChannelStatusCallback onStatus;
  struct Monitor {
    MonitorUpdateCallback onUpdate;
    TransactionEndCallback onEnd;
    std::list<pb::MonitorStatementMsg> statements;
  };
  std::map<uint32_t, Monitor> monitors;

  // Held while a callback runs; the destructor takes it to wait for the one in progress.
  std::recursive_mutex callbackGate;
  std::recursive_mutex* userMutex = nullptr;
  bool shutDown = false;  // under callbackGate

  // Loop thread only.
  tcp::socket socket;
  asio::steady_timer retryTimer;
  // A frame that stays incomplete this long means the stream lost its framing.
  asio::steady_timer stallTimer;
  int frameTimeoutMs = kDefaultFrameTimeoutMs;
  bool stallArmed = false;
  // Counts whole frames over the life of the client and is not reset on reconnection; the stall
  // timer only compares two readings of it.
  uint64_t framesSeen = 0;
  tcp::resolver resolver;
  bool started = false;
  bool connected = false;
  bool connecting = false;
  // Raised by startStream, lose and close. A read, write or stall handler keeps the value it was
  // started with and does nothing once the two differ.
  uint64_t generationOfSocket = 0;
  int retryMs = kFirstRetryMs;
  FrameDecoder decoder;
  // One buffer is enough because the next read starts only after consume has copied the bytes into
  // the decoder.
  char buf[16384];
  // Encoded frames waiting to be written, the front one being in progress. A deque keeps
  // references to its elements valid on push_back, so send may add frames while asio still reads
  // the front string.
  std::deque<std::string> out;
  bool writing = false;
  // Not reset on reconnection, so a request id is never used for two different requests of this
  // client.
  uint64_t nextRequestId = 1;
  // Requests without an answer yet. An entry is taken out before its callback runs, so a reply,
  // the time-out and a lost connection cannot each answer the same request.
  std::map<uint64_t, GetObjectsCallback> pending;
  // The initial synchronisation asked for on this connection has not ended yet.
  bool awaitingSync = false;
  // The transaction whose frames are arriving.
  struct OpenTransaction {
    bool open = false;
    uint64_t id = 0;
    bool sync = false;
    uint64_t delivered = 0;
  } txn;

  // The shutDown test and the callback happen under one hold of the gate, so the destructor either
  // waits for this callback or stops it from starting. The gate is recursive, so a callback that
  // destroys the client can take it again on the same thread. Exceptions end here; otherwise they
  // would unwind through the io_context's run loop.
  template <typename Fn>
  void invoke(Fn&& fn, const char* what) {
    std::lock_guard<std::recursive_mutex> gate(callbackGate);
    if (shutDown) return;
    std::unique_lock<std::recursive_mutex> user;
    if (userMutex) user = std::unique_lock<std::recursive_mutex>(*userMutex);
    try {
      fn();
    } catch (const std::exception& e) {
      HDB_LOG(LVL_ERROR, "exception in %s callback: %s", what, e.what());
    } catch (...) {
      HDB_LOG(LVL_ERROR, "exception in %s callback", what);
    }
  }

  // Builds the complete set of statements of all monitors, not a difference. Equal statements held
  // by two monitors both go in.
  pb::WireMsg monitorSet() {
    pb::WireMsg msg;
    auto* set = msg.mutable_monitors();
    std::lock_guard<std::mutex> lock(stateMutex);
    for (const auto& m : monitors)
      for (const auto& st : m.second.statements) *set->add_statement() = st;
    set->set_initial_sync(initialSync);
    return msg;
  }

  void start() {
    // Repeated StartAsync calls end here, so there is only one connect chain.
    if (started) return;
    started = true;
    connect();
  }

  void connect() {
    if (shutDownNow()) return;
    kiv::net::Endpoint ep(endpoint);
    // No retry is scheduled, because the endpoint text is fixed at construction and would fail the
    // same way again.
    if (!ep.IsValid()) {
      HDB_LOG(LVL_ERROR, "harrowdb endpoint \"%s\" is not tcp://HOST:PORT; not connecting",
              endpoint.c_str());
      return;
    }
    connecting = true;
    auto self = shared_from_this();
    resolver.async_resolve(
        ep.Host(), std::to_string(ep.Port()),
        [self](const boost::system::error_code& ec, tcp::resolver::results_type results) {
          if (ec) {
            self->connectFailed(ec.message());
            return;
          }
          asio::async_connect(self->socket, results,
                              [self](const boost::system::error_code& ec, const tcp::endpoint&) {
                                if (ec) {
                                  self->connectFailed(ec.message());
                                  return;
                                }
                                self->connected_();
                              });
        });
  }

  bool shutDownNow() {
    std::lock_guard<std::recursive_mutex> gate(callbackGate);
    return shutDown;
  }

  void connectFailed(const std::string& why) {
    connecting = false;
    boost::system::error_code ignored;
    socket.close(ignored);
    HDB_LOG(LVL_DEBUG, "harrowdb connect to %s failed: %s", endpoint.c_str(), why.c_str());
    scheduleRetry();
  }

  // The delay doubles after each attempt up to the cap: 100, 200, 400, 800, 1600, then 2000 ms. It
  // goes back to 100 only in connected_, once a connection has been made.
  void scheduleRetry() {
    if (!reconnect || shutDownNow()) return;
    retryTimer.expires_after(std::chrono::milliseconds(retryMs));
    retryMs = std::min(retryMs * 2, kMaxRetryMs);
    auto self = shared_from_this();
    retryTimer.async_wait([self](const boost::system::error_code& ec) {
      // A cancelled timer reports an error here, so close() also stops the retry.
      if (!ec) self->connect();
    });
  }

  // The order matters. The stream state and the write queue are reset before the first send, hello
  // goes out ahead of the monitor set, and reading begins last, so the status callback has
  // returned before any transaction can be delivered.
  void connected_() {
    connecting = false;
    connected = true;
    retryMs = kFirstRetryMs;
    startStream();
    out.clear();
    writing = false;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    HDB_LOG(LVL_INFO, "harrowdb connected to %s", endpoint.c_str());
    pb::WireMsg hello;
    hello.mutable_hello()->set_client_name(name);
    send(hello);
    send(monitorSet());
    announceStatus(true);
    read(generationOfSocket);
  }

  // What the stream of a new connection starts from.
  void startStream() {
    ++generationOfSocket;
    decoder = FrameDecoder();
    awaitingSync = initialSync;
    txn = OpenTransaction();
  }

  // Copies the callback and releases stateMutex before calling it. That mutex is not recursive, so
  // a callback that set a new status callback would otherwise deadlock.
  void announceStatus(bool up) {
    ChannelStatusCallback cb;
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      cb = onStatus;
    }
    if (cb) invoke([&] { cb(up); }, "channel status");
  }

  // Ends a connection once: the connected flag is cleared first, so a second call returns at the
  // top. Outstanding requests are failed before the channel is announced down, and the retry is
  // scheduled after both.
  void lose(const std::string& why) {
    if (!connected) return;
    connected = false;
    ++generationOfSocket;
    stallTimer.cancel();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    out.clear();
    writing = false;
    HDB_LOG(LVL_ERROR, "harrowdb connection to %s lost: %s", endpoint.c_str(), why.c_str());
    // The map is emptied before any callback runs, so time-out handlers that fire later find
    // nothing to answer.
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& p : waiting) failRequest(p.second);
    announceStatus(false);
    scheduleRetry();
  }

  void failRequest(const GetObjectsCallback& cb, uint32_t code = kiv::rpc::kStatusUnavailable,
                   const char* text = "channel down") {
    if (!cb) return;
    kiv::rpc::Status status;
    status.code = code;
    status.message = text;
    std::list<pb::TypedObjectMsg> none;
    invoke([&] { cb(none, status); }, "object reply");
  }

  // Keeps one read outstanding. Each completed read handles its bytes and then starts the next, so
  // the chain ends as soon as a handler returns early.
  void read(uint64_t gen) {
    auto self = shared_from_this();
    socket.async_read_some(
        asio::buffer(buf), [self, gen](const boost::system::error_code& ec, size_t n) {
          // This must come before the error test: closing the socket in lose() completes the old
          // read with an error, which must not bring down a newer connection.
          if (gen != self->generationOfSocket) return;
          if (ec) {
            self->lose(ec == asio::error::eof ? "closed by the database" : ec.message());
            return;
          }
          if (!self->consume(gen, self->buf, n)) return;
          if (self->waitingForMore()) self->armStallTimer(gen);
          self->read(gen);
        });
  }

  // Bytes read on connection `gen`: every whole frame in them is handled. False when the
  // connection is gone (or the client shut down) meanwhile.
  bool consume(uint64_t gen, const char* data, size_t n) {
    decoder.feed(data, n);
    std::string body;
    for (;;) {
      uint32_t announced = 0;
      auto r = decoder.next(&body, &announced);
      if (r == FrameDecoder::Result::kNeedMore) return true;
      if (r == FrameDecoder::Result::kOversized) {
        HDB_LOG(LVL_ERROR, "harrowdb frame of %u bytes exceeds the limit of %u bytes",
                announced, kMaxFrameBytes);
        lose("oversized frame");
        return false;
      }
      ++framesSeen;
      onFrame(body);
      // A callback run by onFrame may have shut the client down, and onFrame itself may have lost
      // the connection. The bytes still buffered must not be handled after either.
      if (gen != generationOfSocket || shutDownNow()) return false;
    }
  }

  // A frame or a transaction has started and not ended.
  bool waitingForMore() const { return decoder.buffered() > 0 || txn.open; }

  // Arms at most one timer, which measures progress in whole frames; bytes trickling into an
  // unfinished frame do not count. With 10000 ms, armed at 0 s and a last frame at 3 s, the check
  // at 10 s sees a new count and arms again, and the one at 20 s gives up. A stall is therefore
  // noticed after one to two time-outs.
  void armStallTimer(uint64_t gen) {
    if (stallArmed) return;
    stallArmed = true;
    const uint64_t mark = framesSeen;
    stallTimer.expires_after(std::chrono::milliseconds(frameTimeoutMs));
    auto self = shared_from_this();
    stallTimer.async_wait([self, gen, mark](const boost::system::error_code& ec) {
      // Cleared before anything else, since armStallTimer below would otherwise return without
      // arming.
      self->stallArmed = false;
      if (ec || gen != self->generationOfSocket || !self->waitingForMore()) return;
      if (self->framesSeen != mark) {
        self->armStallTimer(gen);  // progress since: look again later
        return;
      }
      self->giveUpStalled();
    });
  }

  // A whole frame time-out has passed without a frame while one was waited for.
  void giveUpStalled() {
    if (decoder.buffered() > 0) {
      HDB_LOG(LVL_ERROR, "harrowdb frame incomplete for %d ms (%zu bytes waiting)",
              frameTimeoutMs, decoder.buffered());
      lose("incomplete frame");
      return;
    }
    HDB_LOG(LVL_ERROR, "harrowdb transaction %lu incomplete for %d ms (%lu updates so far)",
            static_cast<unsigned long>(txn.id), frameTimeoutMs,
            static_cast<unsigned long>(txn.delivered));
    lose("incomplete transaction");
  }

  // A body that cannot be parsed costs only that frame: its length was good, so the decoder
  // already stands at the next header.
  void onFrame(const std::string& body) {
    pb::WireMsg msg;
    if (!parseWireMsg(body, &msg)) {
      HDB_LOG(LVL_ERROR, "harrowdb frame of %zu bytes is not a known message; dropped",
              body.size());
      return;
    }
    if (traceFrames) HDB_LOG(LVL_DEBUG, "harrowdb frame: %s", msg.ShortDebugString().c_str());
    switch (msg.body_case()) {
      case pb::WireMsg::kTransaction:
        receive(msg.transaction());
        break;
      case pb::WireMsg::kGetObjectsReply: {
        const auto& r = msg.get_objects_reply();
        // A reply that arrives after its request timed out finds no entry and is dropped here.
        auto it = pending.find(r.request_id());
        if (it == pending.end()) {
          HDB_LOG(LVL_WARNING, "harrowdb reply to unknown request %lu dropped",
                  static_cast<unsigned long>(r.request_id()));
          return;
        }
        // Taken out of the map before the call, so the request's timer no longer finds it.
        GetObjectsCallback cb = std::move(it->second);
        pending.erase(it);
        std::list<pb::TypedObjectMsg> objects(r.object().begin(), r.object().end());
        kiv::rpc::Status status;
        status.code = r.status_code();
        status.message = r.status_text();
        if (cb) invoke([&] { cb(objects, status); }, "object reply");
        break;
      }
      default:
        HDB_LOG(LVL_ERROR, "harrowdb message of kind %d not expected from the database; dropped",
                static_cast<int>(msg.body_case()));
        break;
    }
  }

  // One frame of a transaction. Its updates are delivered as they come; its end only with its
  // last frame, and only when every update it announced has arrived. Whatever breaks that ends
  // the connection, so that a cut-off transaction is never ended: the channel goes down instead,
  // and the next connection starts again from an initial synchronisation.
  void receive(const pb::TransactionMsg& part) {
    if (txn.open && part.txn_id() != txn.id) {
      HDB_LOG(LVL_ERROR, "harrowdb transaction %lu cut off by transaction %lu",
              static_cast<unsigned long>(txn.id), static_cast<unsigned long>(part.txn_id()));
      lose("transaction cut off");
      return;
    }
    if (!txn.open) {
      // Checked on the first frame of a transaction only; the flag seen there is kept in txn.sync
      // for the frames that follow.
      if (awaitingSync && !part.initial_sync()) {
        HDB_LOG(LVL_ERROR, "harrowdb transaction %lu came before the initial synchronisation",
                static_cast<unsigned long>(part.txn_id()));
        lose("no initial synchronisation");
        return;
      }
      txn.open = true;
      txn.id = part.txn_id();
      txn.sync = part.initial_sync();
      txn.delivered = 0;
    }
    // A copy taken anew for each frame, so callbacks changed during a transaction take effect from
    // its next frame. Every target receives all updates; nothing is filtered by monitor id.
    const auto targets = monitorTargets();
    for (auto& t : targets)
      for (const auto& u : part.update())
        if (t.first) invoke([&] { t.first(u); }, "monitor update");
    // Counted once per update, however many monitors received it. Frames with 3 and 2 updates give
    // 5, which the last frame's update_count must equal.
    txn.delivered += static_cast<uint64_t>(part.update_size());
    if (part.more()) return;
    txn.open = false;
    // A last frame that carries no count skips this comparison.
    if (part.has_update_count() && part.update_count() != txn.delivered) {
      HDB_LOG(LVL_ERROR, "harrowdb transaction %lu incomplete: %lu of %lu updates arrived",
              static_cast<unsigned long>(txn.id), static_cast<unsigned long>(txn.delivered),
              static_cast<unsigned long>(part.update_count()));
      lose("incomplete transaction");
      return;
    }
    // Cleared only after the count has matched, so ordinary transactions are refused until a
    // complete synchronisation has been seen.
    if (txn.sync) awaitingSync = false;
    for (auto& t : targets)
      if (t.second) invoke([&] { t.second(); }, "transaction end");
  }

  // Copies the callbacks so that they run without stateMutex and may themselves call
  // SetMonitorCallbacks or UpdateMonitors. Monitors that have statements but no callbacks are left
  // out.
  std::vector<std::pair<MonitorUpdateCallback, TransactionEndCallback>> monitorTargets() {
    std::vector<std::pair<MonitorUpdateCallback, TransactionEndCallback>> targets;
    std::lock_guard<std::mutex> lock(stateMutex);
    for (const auto& m : monitors)
      if (m.second.onUpdate || m.second.onEnd)
        targets.emplace_back(m.second.onUpdate, m.second.onEnd);
    return targets;
  }

  // Drops the message when there is no connection. For monitor changes nothing is lost, as
  // connected_ sends the whole set again.
  void send(const pb::WireMsg& msg) {
    if (!connected) return;
    std::string frame = encodeFrame(msg);
    if (frame.empty()) {
      HDB_LOG(LVL_ERROR, "harrowdb request too large; not sent");
      return;
    }
    out.push_back(std::move(frame));
    // Two async_write operations on one socket could interleave their bytes, so a new write starts
    // only when none is running; writeNext then drains the queue.
    if (!writing) writeNext(generationOfSocket);
  }

  void writeNext(uint64_t gen) {
    if (out.empty()) {
      writing = false;
      return;
    }
    writing = true;
    auto self = shared_from_this();
    asio::async_write(socket, asio::buffer(out.front()),
                      [self, gen](const boost::system::error_code& ec, size_t) {
                        if (gen != self->generationOfSocket) return;
                        if (ec) {
                          self->lose(ec.message());
                          return;
                        }
                        // The string had to stay in the queue until now because asio was reading
                        // from it.
                        self->out.pop_front();
                        self->writeNext(gen);
                      });
  }

  void getObjects(const pb::GetObjectsRequestMsg& req0, GetObjectsCallback cb, uint32_t timeoutMs) {
    if (!connected) {
      failRequest(cb);
      return;
    }
    pb::WireMsg msg;
    auto* req = msg.mutable_get_objects();
    *req = req0;
    uint64_t id = nextRequestId++;
    // Overwrites any id the caller put in the request, since replies are matched by this number.
    req->set_request_id(id);
    pending[id] = std::move(cb);
    send(msg);
    if (timeoutMs == 0) return;
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(timeoutMs));
    auto self = shared_from_this();
    // The handler holds the timer, which would otherwise be destroyed, and so cancelled, on
    // return. A reply does not cancel it; it then fires and finds no entry.
    timer->async_wait([self, id, timer](const boost::system::error_code& ec) {
      if (ec) return;
      auto it = self->pending.find(id);
      if (it == self->pending.end()) return;
      GetObjectsCallback late = std::move(it->second);
      self->pending.erase(it);
      self->failRequest(late, kiv::rpc::kStatusDeadlineExceeded, "no reply in time");
    });
  }

  // The quiet counterpart of lose(): no status is announced, no retry is scheduled, and
  // outstanding requests are discarded without calling their callbacks.
  void close() {
    connected = false;
    ++generationOfSocket;
    boost::system::error_code ignored;
    retryTimer.cancel();
    stallTimer.cancel();
    resolver.cancel();
    socket.close(ignored);
    pending.clear();
  }
};

HarrowDbClient::HarrowDbClient(const std::string& clientName, const kiv::net::Endpoint& endpoint,
                               kiv::AsioKivProvider& provider, std::recursive_mutex* callbackMutex,
                               bool reconnect, bool initialSync, bool traceFrames)
    : impl(std::make_shared<Impl>(provider.GetIoContext())) {
  impl->name = clientName;
  impl->endpoint = endpoint.ToString();
  // The replacement text is stored as it is; its form is checked only when connect() parses it.
  const char* over = std::getenv("HARROWDB_ENDPOINT");
  if (over && *over) impl->endpoint = over;
  impl->userMutex = callbackMutex;
  impl->reconnect = reconnect;
  impl->initialSync = initialSync;
  impl->traceFrames = traceFrames;
  const char* timeout = std::getenv("HARROWDB_FRAME_TIMEOUT_MS");
  if (timeout && *timeout) {
    long ms = std::strtol(timeout, nullptr, 10);
    // Accepts 1 to 3600000 ms, one hour. Since strtol stops at the first non-digit, "5000ms" gives
    // 5000, while "abc" gives 0 and leaves the default.
    if (ms > 0 && ms <= 3600000) impl->frameTimeoutMs = static_cast<int>(ms);
  }
}

HarrowDbClient::~HarrowDbClient() {
  {
    std::lock_guard<std::recursive_mutex> gate(impl->callbackGate);
    impl->shutDown = true;
  }
  {
    std::lock_guard<std::mutex> lock(impl->stateMutex);
    impl->onStatus.clear();
    impl->monitors.clear();
  }
  auto i = impl;
  // The socket and timers belong to the loop thread, so closing them is posted there; the captured
  // pointer keeps the Impl alive until it has run.
  asio::post(impl->io, [i] { i->close(); });
}

void HarrowDbClient::SetChannelStatusCallback(ChannelStatusCallback callback) {
  std::lock_guard<std::mutex> lock(impl->stateMutex);
  impl->onStatus = std::move(callback);
}

void HarrowDbClient::SetMonitorCallbacks(uint32_t monitorId, MonitorUpdateCallback onUpdate,
                                         TransactionEndCallback onEnd, bool /*ordered*/) {
  std::lock_guard<std::mutex> lock(impl->stateMutex);
  // Creates the monitor when the id is new, and leaves the statements of an existing one alone.
  auto& m = impl->monitors[monitorId];
  m.onUpdate = std::move(onUpdate);
  m.onEnd = std::move(onEnd);
}

bool HarrowDbClient::UpdateMonitors(const std::list<pb::MonitorStatementMsg>& add,
                                    const std::list<pb::MonitorStatementMsg>& remove,
                                    uint32_t monitorId, bool notify) {
  // All additions are checked before the first change, so a refused call leaves the set untouched.
  for (const auto& st : add)
    if (!st.statement().has_object_type()) return false;
  {
    std::lock_guard<std::mutex> lock(impl->stateMutex);
    auto& list = impl->monitors[monitorId].statements;
    for (const auto& r : remove) {
      std::string bytes = r.SerializeAsString();
      for (auto it = list.begin(); it != list.end(); ++it) {
        // Each entry to remove deletes at most one match, and one without a match is ignored.
        // Removals come before additions, so a statement in both lists is present afterwards.
        if (it->SerializeAsString() == bytes) {
          list.erase(it);
          break;
        }
      }
    }
    for (const auto& a : add) list.push_back(a);
  }
  if (notify) {
    auto i = impl;
    asio::post(impl->io, [i] {
      // The connection is tested on the loop thread, when the posted work runs, not when
      // UpdateMonitors was called.
      if (i->connected) i->send(i->monitorSet());
    });
  }
  return true;
}

void HarrowDbClient::StartAsync() {
  auto i = impl;
  asio::post(impl->io, [i] { i->start(); });
}

void HarrowDbClient::GetObjects(const std::list<pb::ObjectRequestMsg>& requests,
                                GetObjectsCallback onReply, uint32_t timeoutMs) {
  pb::GetObjectsRequestMsg req;
  for (const auto& r : requests) *req.add_request() = r;
  auto i = impl;
  asio::post(impl->io, [i, req, onReply, timeoutMs] { i->getObjects(req, onReply, timeoutMs); });
}

std::string HarrowDbClient::endpointText() const { return impl->endpoint; }

// Holds a plain reference into the client, which must outlive this object.
HarrowDbClientStream::HarrowDbClientStream(HarrowDbClient& client) : impl(*client.impl) {}

// Takes the same stream reset and status announcement as connected_, without hello, monitor set or
// read.
void HarrowDbClientStream::connect() {
  if (impl.connected) return;
  impl.connected = true;
  impl.startStream();
  impl.announceStatus(true);
}

void HarrowDbClientStream::close() { impl.lose("closed by the database"); }

// Calls consume directly and arms no timer; stall() plays that part.
void HarrowDbClientStream::feed(const char* data, size_t n) {
  if (impl.connected) impl.consume(impl.generationOfSocket, data, n);
}

void HarrowDbClientStream::stall() {
  if (impl.connected && impl.waitingForMore()) impl.giveUpStalled();
}

bool HarrowDbClientStream::connected() const { return impl.connected; }
size_t HarrowDbClientStream::buffered() const { return impl.decoder.buffered(); }
bool HarrowDbClientStream::transactionOpen() const { return impl.txn.open; }

}  // namespace harrowdb
}  // namespace kiv
