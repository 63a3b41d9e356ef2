// Connections that close, come back or misbehave, through the flow table, the real engine and
// the DPI workers, at different tempos: what is programmed follows from the packets and their
// order alone. One packet at a time (each done before the next: the consumers bypass every
// packet of an offloaded flow that they may), and all at once in one consumer batch (every
// packet reaches its worker behind the one before) must program the same attribute sets, and
// those the connections call for.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "classify/classify_fixture.h"
#include "classify/dpi_engine.h"
#include "datapath/data_path_update.h"
#include "datapath/flow_table.h"
#include "datapath/hand_off.h"
#include "engine/engine_test_packets.h"
#include "flow/flow_entry.h"
#include "support/wait.h"

namespace {

using enginetest::Endpoint;
using enginetest::FrameSpec;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

struct Packet {
  uint64_t conn;
  std::vector<uint8_t> bytes;
  uint8_t type;  // 1 from the client, 2 from the server
  uint8_t kind;  // 12 for a FIN or RST, as the packet filter marks them
};

// One TCP connection written packet by packet; side 0 is the client, 1 the server.
class Conversation {
 public:
  Conversation(uint64_t conn, Endpoint client, Endpoint server, std::vector<Packet>& out)
      : conn_(conn), ends_{client, server}, out_(out) {}

  // Sends from `side`; with `at` given the segment goes there and the side's stream stays.
  void send(int side, uint8_t flags, const std::string& payload = "", int64_t at = -1,
            const std::string& options = "") {
    FrameSpec f;
    f.src = ends_[side];
    f.dst = ends_[1 - side];
    f.tcpFlags = flags;
    f.seq = at >= 0 ? uint32_t(at) : next_[side];
    f.ack = (flags & kAck) ? next_[1 - side] : 0;
    f.tcpOptions = options;
    f.payload = payload;
    out_.push_back({conn_, enginetest::frame(f), uint8_t(side + 1),
                    uint8_t((flags & (kFin | kRst)) ? 12 : 5)});
    if (at < 0) next_[side] += uint32_t(payload.size()) + ((flags & (kSyn | kFin)) ? 1 : 0);
  }
  void open() {
    send(0, kSyn);
    send(1, kSyn | kAck);
    send(0, kAck);
  }
  void data(int side, const std::string& payload) {
    send(side, kPsh | kAck, payload);
    send(1 - side, kAck);
  }
  void fin(int side) {
    send(side, kFin | kAck);
    send(1 - side, kAck);
  }
  uint32_t next(int side) const { return next_[side]; }
  void restart(uint32_t clientIsn, uint32_t serverIsn) {
    next_[0] = clientIsn;
    next_[1] = serverIsn;
  }

 private:
  uint64_t conn_;
  Endpoint ends_[2];
  std::vector<Packet>& out_;
  uint32_t next_[2] = {1000, 5000};
};

std::string be16(unsigned v) { return {char(v >> 8), char(v)}; }
std::string record(uint8_t hsType, const std::string& body) {
  std::string hs = std::string{char(hsType), 0} + be16(unsigned(body.size())) + body;
  return std::string("\x16\x03\x01", 3) + be16(unsigned(hs.size())) + hs;
}
std::string clientHello() {
  return record(1, std::string("\x03\x03", 2) + std::string(32, 'c') +
                       std::string("\x00\x00\x02\xc0\x2f\x01\x00\x00\x00", 9));
}
std::string serverHello(unsigned version, unsigned cipher) {
  std::string ext = version == 0x0304 ? std::string("\x00\x2b\x00\x02\x03\x04", 6) : "";
  return record(2, be16(version == 0x0304 ? 0x0303 : version) + std::string(32, 's') + '\0' +
                       be16(cipher) + '\0' + be16(unsigned(ext.size())) + ext);
}
std::string request(const std::string& method) {
  return method + " /index.html HTTP/1.1\r\nHost: www.example.test\r\n\r\n";
}
const std::string kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The connections, and what each must program, in order: "key:value" per attribute.
struct Scene {
  std::vector<Packet> packets;
  std::map<uint64_t, std::vector<std::string>> want;
};

Scene scene() {
  Scene s;
  auto& p = s.packets;
  const std::string tls12 = "0:199 1:771 2:49199", tls13 = "0:199 1:772 2:4865";
  {  // The client's hello and FIN, then the server's hello: a FIN ends one side only.
    for (const auto& [conn, client, server] :
         {std::tuple<uint64_t, const char*, const char*>{11, "192.0.2.1", "198.51.100.1"},
          {12, "2001:db8::1", "2001:db8::2"}}) {
      Conversation c(conn, {client, 40001}, {server, 443}, p);
      c.open();
      c.data(0, clientHello());
      c.fin(0);
      c.data(1, serverHello(0x0303, 0xC02F));
      c.fin(1);
      s.want[conn] = {tls12};
    }
  }
  {  // Resets the server would drop: signed on an unsigned connection, and far out of window.
    Conversation md5(21, {"192.0.2.3", 40003}, {"198.51.100.3", 80}, p);
    md5.open();
    md5.send(1, kRst | kAck, "", -1, std::string("\x13\x12", 2) + std::string(16, 'k'));
    md5.data(0, request("POST"));
    md5.data(1, kResponse);
    md5.fin(0);
    md5.fin(1);
    s.want[21] = {"0:67 4:POST"};
    Conversation far(22, {"192.0.2.4", 40004}, {"198.51.100.4", 80}, p);
    far.open();
    far.send(0, kRst | kAck, "", int64_t(far.next(0)) + 0x40000000);
    far.data(0, request("PUT"));
    far.data(1, kResponse);
    far.fin(0);
    far.fin(1);
    s.want[22] = {"0:67 4:PUT"};
  }
  {  // A SYN refused with a reset, sent again and answered; a connection closed and opened again.
    Conversation again(31, {"192.0.2.5", 40005}, {"198.51.100.5", 443}, p);
    again.send(0, kSyn);
    again.send(1, kRst | kAck, "", 0);
    again.restart(1000, 5000);
    again.open();
    again.data(0, clientHello());
    again.data(1, serverHello(0x0304, 0x1301));
    again.fin(0);
    again.fin(1);
    s.want[31] = {"0:-1", tls13};
    Conversation twice(32, {"192.0.2.6", 40006}, {"198.51.100.6", 80}, p);
    twice.open();
    twice.data(0, request("GET"));
    twice.data(1, kResponse);
    twice.fin(0);
    twice.fin(1);
    twice.restart(90000, 70000);
    twice.open();
    twice.data(0, request("DELETE"));
    twice.data(1, kResponse);
    twice.fin(0);
    twice.fin(1);
    s.want[32] = {"0:67 4:GET", "0:67 4:DELETE"};
  }
  {  // A request in overlapping pieces out of order, the later copies of a byte other bytes.
    Conversation overlap(41, {"192.0.2.7", 40007}, {"198.51.100.7", 80}, p);
    overlap.open();
    const std::string req = request("GET");
    const int64_t base = overlap.next(0);
    overlap.send(0, kPsh | kAck, req.substr(14), base + 14);  // "l HTTP/1.1...": not a start
    overlap.send(0, kPsh | kAck, req.substr(8, 6) + std::string(10, '#'), base + 8);
    overlap.send(0, kPsh | kAck, req.substr(0, 8) + std::string(16, '#'), base);
    overlap.restart(base + uint32_t(req.size()), overlap.next(1));
    overlap.send(1, kAck);
    overlap.data(1, kResponse);
    overlap.fin(0);
    overlap.fin(1);
    s.want[41] = {"0:67 4:GET"};
  }
  return s;
}

std::string describe(const DataPathRecord& r) {
  std::string out;
  for (int64_t id : r.appPath()) out += (out.empty() ? "" : " ") + std::string("0:") + std::to_string(id);
  for (const auto& [k, v] : r.intAttrs()) out += " " + std::to_string(k) + ":" + std::to_string(v);
  for (const auto& [k, v] : r.strAttrs()) out += " " + std::to_string(k) + ":" + v;
  return out;
}

class SameProgramming : public clstest::FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    std::shared_ptr<quendel::LUMOStats> none;
    dataPath = std::make_shared<quendel::DataPathUpdate>(none);
    table = std::make_shared<quendel::FlowTable>(6, dataPath, none);
    engine = std::make_shared<quendel::DPIEngine>(table, 6, nullptr);
    table->startWithQueues(engine->queues, false);
    engine->init();
  }
  void TearDown() override {
    table->stop();
    engine->stop();
    engine.reset();
    table.reset();
    FirewallTest::TearDown();
  }

  void deliver(const Packet& p, uint64_t handle, quendel::HandOff* handOff) {
    {
      std::lock_guard<std::mutex> lock(connector->mu);
      connector->packets[handle].bytes = p.bytes;
    }
    table->processPacket(FlowKey{p.conn, clstest::kFilterHash}, handle, p.type, p.kind,
                         uint32_t(p.conn), handOff);
  }
  // Waits until no packet of `conn` is held anywhere.
  void settle(uint64_t conn) {
    FlowEntry* flow = table->lookupFlow(FlowKey{conn, clstest::kFilterHash});
    ASSERT_NE(flow, nullptr);
    ASSERT_TRUE(kivtest::eventually([&] { return flow->idle(); }));
  }
  // The attribute records queued so far, per connection, and how many packets went back.
  std::map<uint64_t, std::vector<std::string>> programmed(size_t& packetsBack) {
    std::map<uint64_t, std::vector<std::string>> out;
    for (auto& q : dataPath->queues) {
      DataPathRecord r;
      while (q.tryPop(r)) {
        if (r.packet != 0) ++packetsBack;
        else out[r.connId].push_back(describe(r));
      }
    }
    return out;
  }

  // Delivers the scene's packets, one at a time (each settled before the next) or all in one
  // consumer batch, and compares what was programmed with what the connections call for.
  void run(bool batch) {
    const Scene s = scene();
    uint64_t handle = 0;
    {
      quendel::HandOff handOff(*table);
      for (const Packet& p : s.packets) {
        deliver(p, ++handle, batch ? &handOff : nullptr);
        if (!batch) settle(p.conn);
      }
    }
    for (const auto& entry : s.want) settle(entry.first);
    size_t back = 0;
    EXPECT_EQ(programmed(back), s.want);
    EXPECT_EQ(back, s.packets.size()) << "every packet goes back to the data path";
  }

  std::shared_ptr<quendel::DataPathUpdate> dataPath;
  std::shared_ptr<quendel::FlowTable> table;
  std::shared_ptr<quendel::DPIEngine> engine;
};

TEST_F(SameProgramming, OnePacketAtATime) { run(false); }

TEST_F(SameProgramming, AllAtOnceInOneConsumerBatch) { run(true); }

}  // namespace
