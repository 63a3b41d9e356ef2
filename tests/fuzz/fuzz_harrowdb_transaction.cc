// The database client's assembly of transactions from frames, on one connection at a time,
// checked against a model of the wire rules: updates reach every monitor in order as their
// frames come, a transaction's end only when it arrived whole with the updates it announced,
// and the channel goes down at the first frame (or time-out) that breaks it, with nothing
// delivered after.
//
// Input: byte 0 picks the client (bit 0: initial synchronisation asked for) and how often the
// second monitor's callback throws (bits 1-3); then operations, each a byte whose low 3 bits
// pick:
//   0 raw bytes: a length byte, then that many stream bytes
//   1, 7 a transaction frame: a flags byte (bit 0 more, bit 1 initial_sync, bits 2-3 count:
//     none / right / off by one / a byte of its own, bits 4-5 the id: 1, 2, 3 / a byte of its
//     own), an update count byte (low 3 bits), each update's type and body from the input, and
//     a byte where the frame is split between two reads
//   2 the frame time-out passes
//   3 the database closes the connection, or (when there is none) a new connection
//   4 an object reply to an unknown request; 5 a message the database does not send
//   6 a frame header (top bit of the next byte: announcing more than the cap) and raw body
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "platform/harrowdb/client.h"
#include "platform/harrowdb/frame.h"

namespace {

namespace pb = velorn::kiv::harrowdb;

void quiet(int, const char*) {}

struct Input {
  const uint8_t* p;
  size_t left;
  uint8_t byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  std::string bytes(size_t n) {
    n = std::min(n, left);
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
    return s;
  }
};

// What the wire rules say the client does with the same stream.
struct Model {
  bool up = false;
  bool awaitingSync = false;
  std::string pending;  // bytes of a frame not yet whole
  bool open = false;
  uint64_t id = 0;
  bool sync = false;
  uint64_t count = 0;
  std::vector<std::string> events;  // expected, as recorded below
  int monitors = 2;

  void drop() {
    up = false;
    events.push_back("D");
  }
  void connect(bool initialSync) {
    up = true;
    awaitingSync = initialSync;
    pending.clear();
    open = false;
    count = 0;
    events.push_back("U");
  }
  void feed(const std::string& bytes) {
    if (!up) return;
    pending += bytes;
    while (up && pending.size() >= 4) {
      const uint32_t length = (uint32_t(uint8_t(pending[0])) << 24) |
                              (uint32_t(uint8_t(pending[1])) << 16) |
                              (uint32_t(uint8_t(pending[2])) << 8) | uint8_t(pending[3]);
      if (length > kiv::harrowdb::kMaxFrameBytes) {
        drop();
        return;
      }
      if (pending.size() < 4 + size_t(length)) return;
      std::string body = pending.substr(4, length);
      pending.erase(0, 4 + size_t(length));
      pb::WireMsg msg;
      if (!msg.ParseFromString(body) || !msg.has_transaction()) continue;
      frame(msg.transaction());
    }
  }
  void frame(const pb::TransactionMsg& t) {
    if (open && t.txn_id() != id) return drop();
    if (!open) {
      if (awaitingSync && !t.initial_sync()) return drop();
      open = true;
      id = t.txn_id();
      sync = t.initial_sync();
      count = 0;
    }
    for (int m = 0; m < monitors; ++m)
      for (const auto& u : t.update()) events.push_back(std::to_string(m) + u.SerializeAsString());
    count += uint64_t(t.update_size());
    if (t.more()) return;
    open = false;
    if (t.has_update_count() && t.update_count() != count) return drop();
    if (sync) awaitingSync = false;
    for (int m = 0; m < monitors; ++m) events.push_back("e" + std::to_string(m));
  }
  void stall() {
    if (up && (!pending.empty() || open)) drop();
  }
};

struct Side {
  explicit Side(bool initialSync)
      : client("fuzz", kiv::net::Endpoint(""), provider, nullptr, false, initialSync, false),
        stream(client),
        initialSync(initialSync) {
    client.SetChannelStatusCallback([this](bool up) { events.push_back(up ? "U" : "D"); });
    for (uint32_t m = 0; m < 2; ++m)
      client.SetMonitorCallbacks(
          m,
          [this, m](const pb::MonitorUpdateMsg& u) {
            events.push_back(std::to_string(m) + u.SerializeAsString());
            if (m == 1 && throwEvery && ++updatesSeen % throwEvery == 0)
              throw std::runtime_error("fuzz");
          },
          [this, m] { events.push_back("e" + std::to_string(m)); }, true);
  }
  kiv::AsioKivProvider provider{kiv::AsioKivProvider::Options{}, ""};
  kiv::harrowdb::HarrowDbClient client;
  kiv::harrowdb::HarrowDbClientStream stream;
  bool initialSync;
  unsigned throwEvery = 0;
  unsigned updatesSeen = 0;
  std::vector<std::string> events;
};

struct Harness {
  Harness() {
    kiv::setLogSink(&quiet);
    daemonLogLevel = 6;
    kiv::Logger::logLevel = 6;
    unsetenv("HARROWDB_ENDPOINT");
    sides[0] = std::make_unique<Side>(false);
    sides[1] = std::make_unique<Side>(true);
  }
  std::unique_ptr<Side> sides[2];
};

std::string frameOf(const pb::WireMsg& msg) { return kiv::harrowdb::encodeFrame(msg); }

[[noreturn]] void fail(const char* what, const Side& side, const Model& model) {
  std::fprintf(stderr, "fuzz_harrowdb_transaction: %s\n", what);
  const size_t n = std::max(side.events.size(), model.events.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string got = i < side.events.size() ? side.events[i].substr(0, 16) : "-";
    const std::string want = i < model.events.size() ? model.events[i].substr(0, 16) : "-";
    std::fprintf(stderr, "  %zu: client %zu bytes [%c] model %zu bytes [%c]\n", i, got.size(),
                 got[0], want.size(), want[0]);
  }
  std::abort();
}

void check(const Side& side, const Model& model, size_t fedSinceFrame) {
  if (side.events != model.events) fail("deliveries differ from the wire rules", side, model);
  if (side.stream.connected() != model.up) fail("channel state differs", side, model);
  if (!model.up) return;
  if (side.stream.buffered() != model.pending.size() || side.stream.buffered() > fedSinceFrame)
    fail("buffered bytes differ from the stream's unfinished frame", side, model);
  if (side.stream.transactionOpen() != model.open) fail("open transaction differs", side, model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness;
  if (size == 0) return 0;
  Input in{data, size};
  const uint8_t config = in.byte();
  Side& side = *h->sides[config & 1];
  side.throwEvery = (config >> 1) & 7;
  side.updatesSeen = 0;
  side.events.clear();
  Model model;
  model.connect(side.initialSync);
  side.stream.connect();
  size_t fed = 0;  // bytes fed on this connection, for the bound on what the client buffers
  auto feed = [&](const std::string& bytes) {
    model.feed(bytes);
    side.stream.feed(bytes.data(), bytes.size());
    fed += bytes.size();
    check(side, model, fed);
  };
  while (in.left > 0) {
    const uint8_t op = in.byte();
    switch (op & 7) {
      case 0:
        feed(in.bytes(in.byte()));
        break;
      case 1:
      case 7: {
        const uint8_t flags = in.byte();
        const uint8_t updates = in.byte() & 7;
        pb::WireMsg msg;
        auto* t = msg.mutable_transaction();
        static const uint64_t kIds[] = {1, 2, 3};
        const unsigned idPick = (flags >> 4) & 3;
        t->set_txn_id(idPick < 3 ? kIds[idPick] : in.byte());
        if (flags & 1) t->set_more(true);
        if (flags & 2) t->set_initial_sync(true);
        for (uint8_t i = 0; i < updates; ++i) {
          auto* u = t->add_update();
          u->set_object_type(in.byte());
          u->set_object_body(in.bytes(in.byte() & 15));
        }
        const uint64_t total =
            (model.up && model.open && model.id == t->txn_id() ? model.count : 0) + updates;
        switch ((flags >> 2) & 3) {
          case 1: t->set_update_count(total); break;
          case 2: t->set_update_count(total + 1); break;
          case 3: t->set_update_count(in.byte()); break;
          default: break;
        }
        const std::string frame = frameOf(msg);
        const size_t split = frame.size() * in.byte() / 256;
        feed(frame.substr(0, split));
        feed(frame.substr(split));
        break;
      }
      case 2:
        model.stall();
        side.stream.stall();
        check(side, model, fed);
        break;
      case 3:
        if (model.up) {
          model.drop();
          side.stream.close();
        } else {
          model.connect(side.initialSync);
          side.stream.connect();
          fed = 0;
        }
        check(side, model, fed);
        break;
      case 4: {
        pb::WireMsg msg;
        auto* r = msg.mutable_get_objects_reply();
        r->set_request_id(in.byte());
        r->add_object()->set_object(in.bytes(in.byte() & 15));
        feed(frameOf(msg));
        break;
      }
      case 5: {
        pb::WireMsg msg;
        switch (in.byte() % 3) {
          case 0: msg.mutable_hello()->set_client_name(in.bytes(4)); break;
          case 1: msg.mutable_monitors()->set_initial_sync(true); break;
          default: msg.mutable_get_objects()->set_request_id(in.byte()); break;
        }
        feed(frameOf(msg));
        break;
      }
      case 6: {
        const uint8_t b = in.byte();
        if (b & 0x80) {
          feed(kiv::harrowdb::frameHeader(kiv::harrowdb::kMaxFrameBytes + 1 + (b & 0x7f)));
        } else {
          feed(kiv::harrowdb::frameHeader(b) + in.bytes(b));
        }
        break;
      }
    }
    // A frame whose bytes are all in has been handled: what is buffered is only its own tail.
    if (model.pending.empty()) fed = 0;
  }
  // The next input starts on a new connection.
  side.stream.close();
  return 0;
}
