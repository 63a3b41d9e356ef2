#include "platform/harrowdb/sim_server.h"

#include <google/protobuf/text_format.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/harrowdb/frame.h"
#include "platform/harrowdb/object_types.h"

namespace kiv {
namespace harrowdb {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace pb = velorn::kiv::harrowdb;

namespace {

// A length-delimited field whose length runs past the end: never parses.
const std::string kUnparsable("\x0a\xff\xff\xff\xff\x0f", 6);

// The status of an object request whose reply would not fit a frame (resource exhausted).
constexpr uint32_t kStatusReplyTooLarge = 8;

std::string opBytes(uint32_t code) {
  pb::ContextProfileOpMsg op;  // every *OpMsg has the same layout
  op.mutable_op()->set_op_code(code);
  return op.SerializeAsString();
}

pb::MonitorUpdateMsg setUpdate(uint32_t type, const std::string& body) {
  pb::MonitorUpdateMsg u;
  u.set_object_type(type);
  u.set_operation(opBytes(OP_SET));
  u.set_object_body(body);
  return u;
}

// The body is parsed as ObjectIdMsg, which picks out just the id field whatever the object type.
// The serialised id is the second half of the store key, so two bodies of one type with the same
// id share one entry.
std::string idKey(const std::string& body) {
  pb::ObjectIdMsg id;
  id.ParseFromString(body);
  return id.id().SerializeAsString();
}

// Copies the id into a fresh message because the parsed one would carry the object's other fields
// along as unknown fields when serialised.
std::string idOnlyBody(const std::string& body) {
  pb::ObjectIdMsg id;
  id.ParseFromString(body);
  pb::ObjectIdMsg out;
  *out.mutable_id() = id.id();
  return out.SerializeAsString();
}

// Accepts plain decimal digits, no sign or blanks, and leaves *out alone on failure. Twenty
// characters are enough for the largest 64-bit value, but 99999999999999999999 also has twenty, so
// errno is cleared first and then tells whether strtoull overflowed.
bool parseUnsigned(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno) return false;
  *out = v;
  return true;
}

// Takes two digits per byte, high half first: "5a" gives 5, then 5 << 4 | 10 = 90. On failure *out
// may already hold some bytes; an empty text succeeds with none.
bool parseHex(const std::string& text, std::string* out) {
  if (text.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (size_t k = 0; k < 2; ++k) {
      char c = text[i + k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return false;
    }
    out->push_back(static_cast<char>(v));
  }
  return true;
}

// Splits off the first word of `rest`.
std::string word(std::string& rest) {
  size_t b = rest.find_first_not_of(" \t");
  if (b == std::string::npos) {
    rest.clear();
    return std::string();
  }
  size_t e = rest.find_first_of(" \t", b);
  std::string w = rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
  rest = e == std::string::npos ? std::string() : rest.substr(e);
  return w;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

struct SimServer::Impl : std::enable_shared_from_this<SimServer::Impl> {
  // A session is held by the sessions list and by its pending handlers, so it lives on after close
  // until the last of them is gone; the closed flag makes those late handlers do nothing.
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    FrameDecoder decoder;
    // The front element is the buffer of the running write and must stay in place until that
    // completes; push_back on a deque does not move it.
    std::deque<std::string> out;
    bool writing = false;
    bool synced = false;
    bool closed = false;
    std::set<uint32_t> types;
    char buf[16384];
  };

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::string host;
  uint16_t boundPort = 0;

  // Owned by the server thread.
  std::list<std::shared_ptr<Session>> sessions;
  // Keyed by type and serialised id. A set or clear changes it at once, even inside an open
  // transaction; only the sending waits for commit.
  std::map<std::pair<uint32_t, std::string>, std::string> store;
  bool inTransaction = false;
  std::vector<pb::MonitorUpdateMsg> pendingUpdates;
  uint32_t failGetCode = 0;
  bool ignoreGet = false;
  uint64_t nextTxnId = 1;

  std::mutex statsMutex;
  std::condition_variable statsCond;
  Stats counters;

  std::mutex logMutex;
  std::function<void(const std::string&)> logFn;

  // Called on the server thread with logMutex held, so the log function must neither call
  // setLogFunction, which locks the same mutex, nor send a command through execute, which would
  // wait for the thread it is blocking.
  void log(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex);
    if (logFn)
      logFn(text);
    else
      std::cerr << "harrowdb-sim: " << text << std::endl;
  }

  void updateSessionCounts() {
    size_t synced = 0;
    for (auto& s : sessions) synced += s->synced ? 1 : 0;
    std::lock_guard<std::mutex> lock(statsMutex);
    counters.clients = sessions.size();
    counters.synced = synced;
    statsCond.notify_all();
  }

  void countTxn(bool sync, size_t frames) {
    std::lock_guard<std::mutex> lock(statsMutex);
    counters.transactions++;
    counters.frames += frames;
    if (sync) counters.syncs++;
    statsCond.notify_all();
  }

  // Sends one transaction to `s`, in as many frames as it takes. A transaction that cannot be
  // sent whole (an update larger than a frame) is not sent in part: the connection is closed,
  // so that the client starts again from an initial sync rather than miss a change.
  bool sendTransaction(const std::shared_ptr<Session>& s,
                       const std::vector<pb::MonitorUpdateMsg>& updates, bool initialSync) {
    std::vector<std::string> frames = encodeTransaction(nextTxnId++, updates, initialSync);
    if (frames.empty()) {
      log(std::string(initialSync ? "initial sync" : "transaction") + " of " +
          std::to_string(updates.size()) +
          " updates cannot be framed; connection closed");
      close(s);
      return false;
    }
    const size_t n = frames.size();
    for (auto& f : frames) sendRaw(s, std::move(f));
    countTxn(initialSync, n);
    return true;
  }

  // Whether `update` can go to a client at all: in a frame of its own.
  static bool frameable(const pb::MonitorUpdateMsg& update) {
    return !encodeTransaction(0, {update}, true).empty();
  }

  // Each accept waits with a ready session for its socket, and its handler starts the next one.
  // Closing the acceptor completes a pending accept with operation_aborted, which is not retried;
  // other errors are.
  void accept() {
    auto session = std::make_shared<Session>(io);
    auto self = shared_from_this();
    acceptor.async_accept(session->socket, [self, session](const boost::system::error_code& ec) {
      if (ec) {
        if (ec != asio::error::operation_aborted) self->accept();
        return;
      }
      boost::system::error_code ignored;
      session->socket.set_option(tcp::no_delay(true), ignored);
      self->sessions.push_back(session);
      self->updateSessionCounts();
      self->read(session);
      self->accept();
    });
  }

  // May be called repeatedly; only the first call acts. It removes the session from the list, so
  // loops over the sessions that call it go over a copy.
  void close(const std::shared_ptr<Session>& s) {
    if (s->closed) return;
    s->closed = true;
    boost::system::error_code ignored;
    s->socket.shutdown(tcp::socket::shutdown_both, ignored);
    s->socket.close(ignored);
    sessions.remove(s);
    updateSessionCounts();
  }

  // Reads one chunk, which may hold part of a frame or several, and handles each complete frame
  // before asking for more, so there is one read into buf at a time. An unparsable message is
  // skipped and the connection kept; an oversized frame closes it.
  void read(const std::shared_ptr<Session>& s) {
    auto self = shared_from_this();
    s->socket.async_read_some(
        asio::buffer(s->buf), [self, s](const boost::system::error_code& ec, size_t n) {
          if (s->closed) return;
          if (ec) {
            self->close(s);
            return;
          }
          s->decoder.feed(s->buf, n);
          std::string body;
          for (;;) {
            uint32_t announced = 0;
            auto r = s->decoder.next(&body, &announced);
            if (r == FrameDecoder::Result::kNeedMore) break;
            if (r == FrameDecoder::Result::kOversized) {
              self->log("client frame of " + std::to_string(announced) + " bytes refused");
              self->close(s);
              return;
            }
            pb::WireMsg msg;
            if (!parseWireMsg(body, &msg)) {
              self->log("unparsable client frame dropped");
              continue;
            }
            self->handle(s, msg);
            if (s->closed) return;
          }
          self->read(s);
        });
  }

  void sendRaw(const std::shared_ptr<Session>& s, std::string bytes) {
    if (s->closed) return;
    s->out.push_back(std::move(bytes));
    // While a write is running, its completion handler picks up the queue. Starting a second
    // async_write on the socket could mix the bytes of two frames.
    if (!s->writing) writeNext(s);
  }

  void send(const std::shared_ptr<Session>& s, const pb::WireMsg& msg) {
    std::string frame = encodeFrame(msg);
    if (frame.empty()) {
      log("message too large to send");
      return;
    }
    sendRaw(s, std::move(frame));
  }

  void writeNext(const std::shared_ptr<Session>& s) {
    if (s->out.empty() || s->closed) {
      s->writing = false;
      return;
    }
    s->writing = true;
    auto self = shared_from_this();
    asio::async_write(s->socket, asio::buffer(s->out.front()),
                      [self, s](const boost::system::error_code& ec, size_t) {
                        if (s->closed) return;
                        if (ec) {
                          self->close(s);
                          return;
                        }
                        s->out.pop_front();
                        self->writeNext(s);
                      });
  }

  void handle(const std::shared_ptr<Session>& s, const pb::WireMsg& msg) {
    switch (msg.body_case()) {
      case pb::WireMsg::kHello:
        log("client \"" + msg.hello().client_name() + "\" connected");
        break;
      case pb::WireMsg::kMonitors: {
        s->types.clear();
        for (const auto& st : msg.monitors().statement())
          if (st.statement().has_object_type()) s->types.insert(st.statement().object_type());
        if (!s->synced && !msg.monitors().initial_sync()) {
          s->synced = true;  // deltas from now on, no snapshot
          updateSessionCounts();
        } else if (!s->synced) {
          std::vector<pb::MonitorUpdateMsg> updates;
          for (const auto& kv : store) {
            if (!s->types.count(kv.first.first)) continue;
            updates.push_back(setUpdate(kv.first.first, kv.second));
          }
          // Synchronised only once the whole store is on its way.
          if (sendTransaction(s, updates, true)) {
            s->synced = true;
            updateSessionCounts();
          }
        }
        break;
      }
      case pb::WireMsg::kGetObjects: {
        if (ignoreGet) break;
        pb::WireMsg reply;
        auto* r = reply.mutable_get_objects_reply();
        r->set_request_id(msg.get_objects().request_id());
        r->set_status_code(failGetCode);
        if (failGetCode == 0) {
          for (const auto& req : msg.get_objects().request())
            for (const auto& kv : store)
              if (kv.first.first == req.object_type()) {
                auto* o = r->add_object();
                o->set_object_type(kv.first.first);
                o->set_object(kv.second);
              }
        } else {
          r->set_status_text("request refused by the simulator");
        }
        if (encodeFrame(reply).empty()) {
          // Too large for a frame: a failure the client can see, not silence.
          r->clear_object();
          r->set_status_code(kStatusReplyTooLarge);
          r->set_status_text("reply too large for one frame");
        }
        send(s, reply);
        std::lock_guard<std::mutex> lock(statsMutex);
        counters.objectRequests++;
        break;
      }
      default:
        log("unexpected client message dropped");
        break;
    }
  }

  // Sends one transaction to every synchronised client; with `filter`, each gets only the
  // updates of the types it monitors and nothing when none is left.
  void pushTransaction(const std::vector<pb::MonitorUpdateMsg>& updates, bool filter) {
    for (auto& s : std::vector<std::shared_ptr<Session>>(sessions.begin(), sessions.end())) {
      if (!s->synced) continue;
      std::vector<pb::MonitorUpdateMsg> own;
      for (const auto& u : updates)
        if (!filter || s->types.count(u.object_type())) own.push_back(u);
      if (filter && own.empty() && !updates.empty()) continue;
      sendTransaction(s, own, false);
    }
  }

  void emit(pb::MonitorUpdateMsg update) {
    pendingUpdates.push_back(std::move(update));
    if (!inTransaction) {
      pushTransaction(pendingUpdates, true);
      pendingUpdates.clear();
    }
  }

  void sendRawToAll(const std::string& bytes) {
    for (auto& s : std::vector<std::shared_ptr<Session>>(sessions.begin(), sessions.end()))
      sendRaw(s, bytes);
  }

  bool parseObject(uint32_t type, const std::string& text, std::string* body, std::string* err) {
    auto msg = newObjectMessage(type);
    google::protobuf::TextFormat::Parser parser;
    if (!parser.ParseFromString(text, msg.get())) {
      *err = "error: cannot read the object text for " + objectTypeName(type);
      return false;
    }
    *body = msg->SerializeAsString();
    return true;
  }

  // The simulator's commands. A handler gets the command's name and the rest of its line,
  // trimmed, and returns the reply: "ok...", or "error: ...".
  using Handler = std::string (Impl::*)(const std::string& cmd, std::string rest);
  struct Command {
    const char* name;
    Handler handler;
  };
  static const std::vector<Command>& Commands() {
    static const std::vector<Command>* table = new std::vector<Command>{
        {"set", &Impl::storeObject}, {"clear", &Impl::storeObject},
        {"clear-noold", &Impl::storeObject}, {"clear-nobody", &Impl::storeObject},
        {"raw", &Impl::rawUpdate},
        {"begin", &Impl::begin}, {"commit", &Impl::commit}, {"empty", &Impl::emptyTransaction},
        {"drop", &Impl::dropClients},
        {"fail-get", &Impl::failGet}, {"ignore-get", &Impl::ignoreGets},
        {"inject", &Impl::inject},
        {"status", &Impl::status},
    };
    return *table;
  }

  // Runs on the server thread.
  std::string run(const std::string& line) {
    std::string rest = line;
    const std::string cmd = word(rest);
    for (const Command& command : Commands()) {
      if (cmd == command.name) return (this->*command.handler)(cmd, trim(rest));
    }
    return "error: unknown command " + cmd;
  }

  // set TYPE OBJECT, or clear / clear-noold / clear-nobody TYPE OBJECT: stores or removes the
  // object and sends the change (a clear without the object's id body or without its old body).
  std::string storeObject(const std::string& cmd, std::string rest) {
    const std::string typeText = word(rest);
    uint32_t type;
    if (!parseObjectType(typeText, &type)) return "error: unknown object type " + typeText;
    std::string body;
    std::string err;
    if (!parseObject(type, trim(rest), &body, &err)) return err;
    const auto key = std::make_pair(type, idKey(body));
    pb::MonitorUpdateMsg u;
    u.set_object_type(type);
    if (cmd == "set") {
      // A database keeps only what it can hand to its clients, in its set and in its clear.
      pb::MonitorUpdateMsg largest;
      largest.set_object_type(type);
      largest.set_operation(opBytes(OP_CLEAR));
      largest.set_object_body(idOnlyBody(body));
      largest.set_old_object_body(body);
      if (!frameable(largest))
        return "error: an object of " + std::to_string(body.size()) +
               " bytes does not fit a frame of " + std::to_string(kMaxFrameBytes) + " bytes";
      store[key] = body;
      u.set_operation(opBytes(OP_SET));
      u.set_object_body(body);
    } else {
      auto it = store.find(key);
      if (it == store.end()) return "error: no such object stored";
      u.set_operation(opBytes(OP_CLEAR));
      if (cmd != "clear-nobody") u.set_object_body(idOnlyBody(it->second));
      if (cmd != "clear-noold") u.set_old_object_body(it->second);
      store.erase(it);
    }
    emit(std::move(u));
    return "ok";
  }

  // raw TYPE OP OBJECT|-: an update with any op code, sent to every client whatever it monitors.
  std::string rawUpdate(const std::string&, std::string rest) {
    const std::string typeText = word(rest), opText = word(rest);
    uint32_t type;
    uint64_t op;
    if (!parseObjectType(typeText, &type)) return "error: unknown object type " + typeText;
    if (!parseUnsigned(opText, &op) || op > 0xffffffffu) return "error: bad op code";
    pb::MonitorUpdateMsg u;
    u.set_object_type(type);
    u.set_operation(opBytes(static_cast<uint32_t>(op)));
    rest = trim(rest);
    if (rest != "-") {
      std::string body;
      std::string err;
      if (!parseObject(type, rest, &body, &err)) return err;
      u.set_object_body(body);
      if (op == OP_CLEAR) u.set_old_object_body(body);
    }
    if (!frameable(u)) return "error: the update does not fit a frame";
    pendingUpdates.push_back(std::move(u));
    if (!inTransaction) {
      pushTransaction(pendingUpdates, false);
      pendingUpdates.clear();
    }
    return "ok";
  }

  std::string begin(const std::string&, std::string) {
    if (inTransaction) return "error: transaction already open";
    inTransaction = true;
    return "ok";
  }

  std::string commit(const std::string&, std::string) {
    if (!inTransaction) return "error: no transaction open";
    inTransaction = false;
    pushTransaction(pendingUpdates, true);
    pendingUpdates.clear();
    return "ok";
  }

  std::string emptyTransaction(const std::string&, std::string) {
    pushTransaction({}, false);
    return "ok";
  }

  std::string dropClients(const std::string&, std::string) {
    const size_t n = sessions.size();
    for (auto& s : std::vector<std::shared_ptr<Session>>(sessions.begin(), sessions.end()))
      close(s);
    return "ok dropped " + std::to_string(n);
  }

  std::string failGet(const std::string&, std::string rest) {
    uint64_t code;
    if (!parseUnsigned(word(rest), &code) || code > 0xffffffffu) return "error: bad status code";
    failGetCode = static_cast<uint32_t>(code);
    return "ok";
  }

  std::string ignoreGets(const std::string&, std::string rest) {
    const std::string v = word(rest);
    if (v != "on" && v != "off") return "error: ignore-get takes on or off";
    ignoreGet = v == "on";
    return "ok";
  }

  std::string status(const std::string&, std::string) {
    std::lock_guard<std::mutex> lock(statsMutex);
    return "ok clients=" + std::to_string(counters.clients) +
           " synced=" + std::to_string(counters.synced) +
           " syncs=" + std::to_string(counters.syncs) +
           " transactions=" + std::to_string(counters.transactions) +
           " requests=" + std::to_string(counters.objectRequests) +
           " objects=" + std::to_string(store.size()) +
           " frames=" + std::to_string(counters.frames);
  }

  // inject WHAT ...: bytes that no database would send, to every client.
  std::string inject(const std::string&, std::string rest) {
    std::string what = word(rest);
    if (what == "oversize") {
      sendRawToAll(frameHeader(kMaxFrameBytes + 1) + std::string(64, '\x5a'));
      return "ok";
    }
    if (what == "garbage") {
      // A well-framed body that is not a message.
      uint64_t n = 32;
      std::string arg = word(rest);
      if (!arg.empty() && (!parseUnsigned(arg, &n) || n == 0 || n > kMaxFrameBytes))
        return "error: bad length";
      std::string body(n, '\0');
      uint32_t x = 2463534242u;
      for (auto& c : body) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      body.replace(0, std::min<size_t>(body.size(), kUnparsable.size()), kUnparsable, 0,
                   std::min<size_t>(body.size(), kUnparsable.size()));
      sendRawToAll(frameHeader(static_cast<uint32_t>(body.size())) + body);
      return "ok";
    }
    if (what == "bytes") {
      std::string bytes;
      if (!parseHex(trim(rest), &bytes) || bytes.empty()) return "error: bad hex bytes";
      sendRawToAll(bytes);
      return "ok";
    }
    if (what == "nobody") {
      // A message that parses but carries nothing the client knows.
      std::string body("\xf8\x07\x01", 3);  // field 127, varint 1
      sendRawToAll(frameHeader(static_cast<uint32_t>(body.size())) + body);
      return "ok";
    }
    if (what == "badbody" || what == "badop" || what == "badoperation") {
      uint32_t type;
      std::string typeText = word(rest);
      if (!parseObjectType(typeText, &type)) return "error: unknown object type " + typeText;
      uint64_t op = OP_SET;
      std::string opText = word(rest);
      if (!opText.empty() && (!parseUnsigned(opText, &op) || op > 0xffffffffu))
        return "error: bad op code";
      pb::MonitorUpdateMsg u;
      u.set_object_type(type);
      if (what == "badbody") {
        u.set_operation(opBytes(static_cast<uint32_t>(op)));
        u.set_object_body(kUnparsable);
        if (op == OP_CLEAR) u.set_old_object_body(kUnparsable);
      } else {
        // A valid object with a surprising operation.
        std::string body;
        std::string err;
        if (!parseObject(type, "id { left: 1 right: 1 }", &body, &err)) return err;
        u.set_object_body(body);
        u.set_old_object_body(body);
        u.set_operation(what == "badop" ? opBytes(static_cast<uint32_t>(op)) : kUnparsable);
      }
      pushTransaction({u}, false);
      return "ok";
    }
    return "error: unknown injection " + what;
  }
};

// `host` must be a numeric address, since make_address does no name lookup. The first accept is
// queued before the thread starts, while nothing else can touch Impl. With port 0 the system picks
// the port, so the real one is read back from the socket.
SimServer::SimServer(const std::string& host, uint16_t port) : impl(std::make_shared<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address(host), port);
  impl->acceptor.open(ep.protocol());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(ep);
  impl->acceptor.listen();
  impl->host = host;
  impl->boundPort = impl->acceptor.local_endpoint().port();
  impl->accept();
  auto i = impl;
  impl->thread = std::thread([i] { i->io.run(); });
}

// Closing is posted because the acceptor and the sessions belong to the server thread. With the
// work guard gone, run() can return once no operation is left, and join waits for that. Must not
// run on the server thread, which cannot join itself.
SimServer::~SimServer() {
  auto i = impl;
  asio::post(impl->io, [i] {
    boost::system::error_code ignored;
    i->acceptor.close(ignored);
    for (auto& s :
         std::vector<std::shared_ptr<Impl::Session>>(i->sessions.begin(), i->sessions.end()))
      i->close(s);
    i->work.reset();
  });
  impl->thread.join();
  // Handlers still queued hold the sessions; running them to completion frees everything.
  impl->io.restart();
  impl->io.run();
}

uint16_t SimServer::port() const { return impl->boundPort; }

std::string SimServer::endpoint() const {
  return "tcp://" + impl->host + ":" + std::to_string(impl->boundPort);
}

std::string SimServer::execute(const std::string& rawLine) {
  std::string line = trim(rawLine);
  if (line.empty() || line[0] == '#') return "ok";
  std::string rest = line;
  std::string cmd = word(rest);
  // sleep, load and wait-syncs run on the calling thread because they block: on the server thread,
  // wait-syncs would hold up the very syncs it waits for.
  if (cmd == "sleep") {
    uint64_t ms;
    if (!parseUnsigned(word(rest), &ms)) return "error: bad duration";
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return "ok";
  }
  if (cmd == "load") return executeFile(trim(rest));
  if (cmd == "wait-syncs") {
    uint64_t n, ms = 10000;
    if (!parseUnsigned(word(rest), &n)) return "error: bad count";
    std::string t = word(rest);
    if (!t.empty() && !parseUnsigned(t, &ms)) return "error: bad duration";
    return waitForSyncs(n, std::chrono::milliseconds(ms)) ? "ok" : "error: timed out";
  }
  std::promise<std::string> result;
  auto future = result.get_future();
  auto i = impl;
  // Capturing `result` by reference works because get() below keeps this frame alive until the
  // value is set. Exceptions from run become error replies instead of leaving io.run().
  asio::post(impl->io, [i, line, &result] {
    try {
      result.set_value(i->run(line));
    } catch (const std::exception& e) {
      result.set_value(std::string("error: ") + e.what());
    }
  });
  return future.get();
}

// Stops at the first reply starting with "error", so failure replies must keep that prefix; lines
// before it stay in effect. Nested loads add their position in turn, as in "error: bad count (b:3)
// (a:7)".
std::string SimServer::executeFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "error: cannot open " + path;
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::string r = execute(line);
    if (r.compare(0, 5, "error") == 0) return r + " (" + path + ":" + std::to_string(n) + ")";
  }
  return "ok";
}

SimServer::Stats SimServer::stats() {
  std::lock_guard<std::mutex> lock(impl->statsMutex);
  return impl->counters;
}

// The predicate is tested before waiting, so syncs already sent count and n = 0 returns true at
// once; countTxn wakes the waiter.
bool SimServer::waitForSyncs(uint64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl->statsMutex);
  return impl->statsCond.wait_for(lock, timeout, [&] { return impl->counters.syncs >= n; });
}

// Taking logMutex means the former function is no longer running when this returns. An empty
// function brings back standard error.
void SimServer::setLogFunction(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> lock(impl->logMutex);
  impl->logFn = std::move(fn);
}

}  // namespace harrowdb
}  // namespace kiv
