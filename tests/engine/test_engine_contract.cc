// The nrdpi interface as its callers rely on it: configuration, registration and tuning after
// activation, the process loop, flow keys, reuse and expiry, layers, statistics and errors.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/nrdpi.h"
#include "engine_test_packets.h"

using namespace enginetest;

namespace {

// Exercises the engine through its C interface with hand-built frames. The fixture creates engine,
// bundle and worker; feed() sets one frame, runs the process loop to its end and returns copies of
// the results, which the tests compare by flags, path, flow id and attributes. Time comes only
// from the stamp given with each frame or expiry call, so time-outs are tested without waiting. A
// packet that replaces or evicts a flow yields two results, the expired flow first and the new one
// second, and many tests rely on that order.
const char* const kDaemonAttributes[][2] = {
    {"dns", "query"}, {"dns", "dns_query"}, {"dns", "header_raw"}, {"dns", "section_answer_raw"},
    {"dns", "ttl"}, {"dns", "host_type"}, {"dns", "host"}, {"http", "method"}, {"ftp", "method"},
    {"ssl", "common_name"}, {"ssl", "protocol_version"}, {"ssl", "cipher_suite_list"},
    {"ssl", "cipher_suite_id"}, {"smb", "version"}, {"snmp", "version"},
};

// Owns copies of everything read from an engine result, so it can be compared after later packets
// have been processed.
struct Result {
  uint16_t flags = 0;
  std::vector<uint32_t> path;
  uint64_t flowId = 0;
  std::vector<std::pair<uint32_t, std::string>> attrs;  // (protocol, value)
};

FrameSpec tcp(Endpoint s, Endpoint d, uint8_t flags, uint32_t seq, std::string payload = "");

class Engine : public ::testing::Test {
 protected:
  void SetUp() override { open("nb_workers=2;nb_flows=64;", true); }
  void TearDown() override { close(); }

  // The engine comes first because bundle and worker are created from it. With activate false the
  // bundle stays inactive, and a test may activate it later while the worker exists. The ASSERT
  // macros leave only this helper, not the test that called it.
  void open(const char* config, bool activate) {
    close();
    engine = nrdpi_engine_create(config);
    ASSERT_NE(engine, nullptr) << config;
    bundle = nrdpi_bundle_create_from_file(engine, nullptr);
    ASSERT_NE(bundle, nullptr);
    if (activate) {
      ASSERT_EQ(nrdpi_bundle_signature_enable_all(bundle), 0);
      ASSERT_EQ(nrdpi_bundle_activate(bundle), 0);
    }
    worker = nrdpi_worker_create(engine);
    ASSERT_NE(worker, nullptr);
  }
  // Tears down in the reverse order of creation. Clearing the pointers makes a repeated call
  // harmless, which matters because open() closes first and TearDown closes again.
  void close() {
    if (worker) nrdpi_worker_destroy(worker);
    if (bundle) nrdpi_bundle_destroy(bundle);
    if (engine) nrdpi_engine_destroy(engine);
    worker = nullptr;
    bundle = nullptr;
    engine = nullptr;
  }
  void registerAll() {
    for (const auto& a : kDaemonAttributes) ASSERT_EQ(nrdpi_bundle_attr_register(bundle, a[0], a[1]), 0);
  }

  // Sets the frame and collects its results the way the daemon's worker loop does.
  std::vector<Result> feed(const FrameSpec& shape, long sec, uint32_t hint = 0) {
    // The engine reads the bytes in place: they must outlive the layer headers read below.
    lastFrame = frame(shape);
    std::vector<uint8_t>& f = lastFrame;
    struct timeval tv = at(sec);
    std::vector<Result> out;
    EXPECT_EQ(nrdpi_worker_pdu_set(worker, f.data(), uint32_t(f.size()), &tv, 1, 2, hint), 0);
    nrdpi_result_t* r = nullptr;
    int rc, calls = 0;
    do {
      rc = nrdpi_worker_process(worker, nullptr, &r);
      EXPECT_GE(rc, 0);
      EXPECT_LT(++calls, 8) << "process loop does not end";
      if (rc < 0 || calls >= 8) break;
      if (r != nullptr) out.push_back(read(r));
    } while (rc == 1);
    return out;
  }
  // The opening SYN and its SYN-ACK: the client's bytes start at 100, the server's at 5000.
  void connect(const Endpoint& client, const Endpoint& server) {
    feed(tcp(client, server, 0x02, 99), 1);
    feed(tcp(server, client, 0x12, 4999), 1);
  }
  static Result read(nrdpi_result_t* r) {
    Result res;
    const uint16_t* flags = nrdpi_result_flags_get(r);
    const nrdpi_path_t* p = nrdpi_result_path_get(r);
    nrdpi_flow_t* fl = nrdpi_result_flow_get(r);
    EXPECT_NE(flags, nullptr);
    EXPECT_NE(p, nullptr);
    EXPECT_NE(fl, nullptr);
    if (!flags || !p || !fl) return res;
    res.flags = *flags;
    res.path.assign(p->ids, p->ids + p->count);
    res.flowId = nrdpi_flow_id_get(fl);
    uint32_t proto;
    int attr, len, aflags;
    const void* value;
    while (nrdpi_result_attr_getnext(r, &proto, &attr, &value, &len, &aflags) == 0)
      res.attrs.emplace_back(proto, std::string(static_cast<const char*>(value), size_t(len)));
    return res;
  }

  nrdpi_engine_t* engine = nullptr;
  nrdpi_bundle_t* bundle = nullptr;
  nrdpi_worker_t* worker = nullptr;
  std::vector<uint8_t> lastFrame;
};

const Endpoint kClient{"10.0.0.1", 40000};
const Endpoint kServer{"10.0.0.2", 80};

FrameSpec tcp(Endpoint s, Endpoint d, uint8_t flags, uint32_t seq, std::string payload) {
  FrameSpec f;
  f.src = s;
  f.dst = d;
  f.tcpFlags = flags;
  f.seq = seq;
  f.payload = std::move(payload);
  return f;
}

// A complete request ending in the blank line; one such segment is enough to classify a flow, even
// without a handshake before it.
const std::string kGet = "GET /index.html HTTP/1.1\r\nHost: a.test\r\n\r\n";

// Spaces around names and values, a missing last semicolon and an empty text are accepted. A wrong
// type, a negative or huge number, an unknown name, a name without a value and a zero time-out
// each refuse the whole text.
TEST(EngineConfig, TextsAcceptedAndRefused) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"fm_flow_table_alloc_mode=1;injection_mode=packet;nb_workers=6;nb_flows=15000;", true},
      {"nb_workers=0;nb_flows=15000;", true},
      {" nb_workers = 3 ; nb_flows=10 ", true},
      {"", true},
      {"tcp_timeout=30;udp_timeout=5;closed_timeout=1;", true},
      {"nb_workers=six;", false},
      {"nb_workers=-1;", false},
      {"nb_flows=99999999999;", false},
      {"colour=blue;", false},
      {"nb_workers", false},
      {"injection_mode=stream;", false},
      {"tcp_timeout=0;", false},
  };
  for (const Case& c : cases) {
    nrdpi_engine_t* e = nrdpi_engine_create(c.text);
    EXPECT_EQ(e != nullptr, c.ok) << c.text;
    if (e) {
      EXPECT_EQ(nrdpi_classification_cache_reset(e), 0);
      EXPECT_EQ(nrdpi_engine_destroy(e), 0);
    } else {
      // A failed create has no engine to ask, so the reason comes from nrdpi_error_get, read
      // before any other engine call.
      EXPECT_EQ(nrdpi_error_get(), NRDPI_ERR_CONFIG) << c.text;
    }
  }
}

TEST(EngineErrors, TextNeverNull) {
  // Mixes small negative codes with values far outside that range, all with a null engine: the
  // lookup needs neither an engine nor a known code.
  for (int code : {0, -1, -2, -3, -4, -5, -6, -7, -8, -9, -1000, 7, 123456}) {
    ASSERT_NE(nrdpi_error_get_string(nullptr, code), nullptr);
    EXPECT_GT(std::strlen(nrdpi_error_get_string(nullptr, code)), 0u);
  }
  EXPECT_EQ(nrdpi_worker_create(nullptr), nullptr);
  EXPECT_EQ(nrdpi_error_get(), NRDPI_ERR_INVALID_ARG);
  EXPECT_LT(nrdpi_bundle_activate(nullptr), 0);
  EXPECT_EQ(nrdpi_engine_version_get_string(nullptr), nullptr);
  EXPECT_EQ(nrdpi_engine_malloc_get_size(nullptr), 0u);
}

TEST_F(Engine, RegistrationAndTuningAfterActivation) {
  EXPECT_EQ(nrdpi_bundle_gen_attr_register(bundle, "classification_method"), 0);
  registerAll();
  // Registering twice is harmless.
  EXPECT_EQ(nrdpi_bundle_attr_register(bundle, "dns", "query"), 0);
  struct {
    const char* name;
    int value;
  } tunes[] = {{"max_flat_buffer_len", 0}, {"max_header_size", 500}, {"disable_fast_cases", 1}};
  for (const auto& t : tunes) EXPECT_EQ(nrdpi_bundle_tune_set(bundle, "http", t.name, t.value), 0);

  // The last pair joins two names that are each valid elsewhere: http has attributes and query
  // belongs to dns, but the combination must still be refused.
  struct {
    const char* proto;
    const char* attr;
  } unknown[] = {{"dns", "colour"}, {"gopher", "method"}, {"", ""}, {"http", "query"}};
  for (const auto& u : unknown) {
    EXPECT_EQ(nrdpi_bundle_attr_register(bundle, u.proto, u.attr), NRDPI_ERR_UNKNOWN_NAME)
        << u.proto << ":" << u.attr;
    EXPECT_EQ(nrdpi_error_get(), NRDPI_ERR_UNKNOWN_NAME);
  }
  EXPECT_EQ(nrdpi_bundle_tune_set(bundle, "http", "max_colours", 3), NRDPI_ERR_UNKNOWN_NAME);
  EXPECT_EQ(nrdpi_bundle_tune_set(bundle, "gopher", "max_header_size", 3), NRDPI_ERR_UNKNOWN_NAME);
  // The name is known and 1 was accepted above, so this refusal is about the value 7.
  EXPECT_LT(nrdpi_bundle_tune_set(bundle, "http", "disable_fast_cases", 7), 0);
  EXPECT_EQ(nrdpi_bundle_gen_attr_register(bundle, "no_such_attribute"), NRDPI_ERR_UNKNOWN_NAME);
  // One bundle per engine, and only the built-in one.
  EXPECT_EQ(nrdpi_bundle_create_from_file(engine, nullptr), nullptr);
  EXPECT_EQ(nrdpi_error_get(), NRDPI_ERR_STATE);
  EXPECT_EQ(nrdpi_bundle_create_from_file(engine, "/tmp/bundle.bin"), nullptr);
  EXPECT_LT(nrdpi_bundle_attr_register(bundle, nullptr, "query"), 0);
}

TEST_F(Engine, AttributesOnlyOnceRegistered) {
  // Before registration the flow is classified but carries no method.
  auto r = feed(tcp(kClient, kServer, 0x18, 1, kGet), 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].attrs.empty());
  ASSERT_EQ(nrdpi_bundle_attr_register(bundle, "http", "method"), 0);
  // A different client makes this a new flow, so the result doesn't depend on what the first flow
  // had already passed.
  r = feed(tcp({"10.0.0.3", 40001}, kServer, 0x18, 1, kGet), 2);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].attrs.size(), 1u);
  EXPECT_EQ(r[0].attrs[0].first, uint32_t(NRDPI_PROTO_HTTP));
  EXPECT_EQ(r[0].attrs[0].second.substr(0, 3), "GET");
}

TEST_F(Engine, ClassificationBeforeActivationIsOff) {
  // Replaces the active bundle from SetUp with one that is not activated.
  open("nb_workers=1;nb_flows=64;", false);
  registerAll();
  auto r = feed(tcp(kClient, kServer, 0x18, 1, kGet), 1);
  ASSERT_EQ(r.size(), 1u);
  // Layers are still found without signatures: 1, 81, 205 stand for base, ip and tcp, and the http
  // entry that would follow is absent.
  EXPECT_EQ(r[0].path, (std::vector<uint32_t>{1, 81, 205}));
  EXPECT_EQ(r[0].flags & (NRDPI_FLAG_CLASSIFIED | NRDPI_FLAG_APP_DETECTED), 0);
  // Activated while the worker exists: the next packet is classified.
  ASSERT_EQ(nrdpi_bundle_signature_enable_all(bundle), 0);
  ASSERT_EQ(nrdpi_bundle_activate(bundle), 0);
  r = feed(tcp({"10.0.0.3", 40001}, kServer, 0x18, 1, kGet), 2);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].path.back(), uint32_t(NRDPI_PROTO_HTTP));
}

TEST_F(Engine, ProcessLoopEnds) {
  nrdpi_result_t* r = nullptr;
  EXPECT_LT(nrdpi_worker_process(worker, nullptr, &r), 0) << "no packet set yet";
  auto results = feed(tcp(kClient, kServer, 0x02, 1), 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].flags & NRDPI_FLAG_FLOW_CREATED);
  // Once every result is taken, process keeps answering 0 without a result.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(nrdpi_worker_process(worker, nullptr, &r), 0);
    EXPECT_EQ(r, nullptr);
  }
  // A frame that is not IP is accepted and gives no result.
  std::vector<uint8_t> arp(60, 0);
  // Bytes 12 and 13 hold the Ethernet type; 0x0806 is ARP.
  arp[12] = 0x08;
  arp[13] = 0x06;
  struct timeval tv = at(2);
  EXPECT_EQ(nrdpi_worker_pdu_set(worker, arp.data(), uint32_t(arp.size()), &tv, 1, 2, 0), 0);
  EXPECT_EQ(nrdpi_worker_process(worker, nullptr, &r), 0);
  EXPECT_EQ(r, nullptr);
  // Bad arguments are refused.
  EXPECT_LT(nrdpi_worker_pdu_set(worker, nullptr, 10, &tv, 1, 2, 0), 0);
  EXPECT_LT(nrdpi_worker_pdu_set(worker, arp.data(), 0, &tv, 1, 2, 0), 0);
  EXPECT_LT(nrdpi_worker_pdu_set(worker, arp.data(), 60, nullptr, 1, 2, 0), 0);
  EXPECT_LT(nrdpi_worker_process(worker, nullptr, nullptr), 0);
  // A capture's garbage time stamp is no reason to refuse the packet.
  std::vector<uint8_t> syn = frame(tcp(kClient, kServer, 0x02, 1));
  // A negative second, a microsecond count far above 999999, and a second count of 2^47 - 1 with
  // negative microseconds.
  for (struct timeval odd : {at(-5, 0), at(3, 808464432), at(0x7FFFFFFFFFFFll, -1)}) {
    EXPECT_EQ(nrdpi_worker_pdu_set(worker, syn.data(), uint32_t(syn.size()), &odd, 1, 2, 0), 0);
    // A jump far ahead expires the flow first: two results then.
    int rc = nrdpi_worker_process(worker, nullptr, &r);
    // Only one extra call is made: the first result would be the expired flow, the second the
    // packet's own, and after it the loop must be at its end.
    if (rc == 1) rc = nrdpi_worker_process(worker, nullptr, &r);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(r, nullptr);
  }
}

TEST_F(Engine, BothDirectionsOneFlowWhateverTheHint) {
  // The three packets of one connection carry different hints, and the second has its endpoints
  // swapped. The shared flow id shows that addresses and ports name the flow while the hint does
  // not.
  auto a = feed(tcp(kClient, kServer, 0x02, 1), 1, 111);
  auto b = feed(tcp(kServer, kClient, 0x12, 5000), 1, 222);
  auto c = feed(tcp(kClient, kServer, 0x10, 2), 1, 333);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(a[0].flowId, b[0].flowId);
  EXPECT_EQ(a[0].flowId, c[0].flowId);
  EXPECT_FALSE(b[0].flags & NRDPI_FLAG_FLOW_CREATED);
  // Another port pair is another flow, even with the same hint.
  auto d = feed(tcp({"10.0.0.1", 40002}, kServer, 0x02, 1), 1, 111);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_NE(d[0].flowId, a[0].flowId);
  // The connection on port 40000 and the one on port 40002.
  EXPECT_EQ(nrdpi_engine_flow_table_allocated_get_count(engine), 2u);
}

TEST_F(Engine, StickyFlagsAndPath) {
  registerAll();
  feed(tcp(kClient, kServer, 0x02, 1), 1);
  feed(tcp(kServer, kClient, 0x12, 5000), 1);
  auto r = feed(tcp(kClient, kServer, 0x18, 2, kGet), 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].path, (std::vector<uint32_t>{1, 81, 205, 67}));
  // Taken from the third packet rather than the one that opened the flow, then used as a mask: the
  // later packet may add flags but must keep these.
  uint16_t classified = r[0].flags;
  EXPECT_TRUE(classified & NRDPI_FLAG_CLASSIFIED);
  EXPECT_TRUE(classified & NRDPI_FLAG_APP_DETECTED);
  auto later = feed(tcp(kServer, kClient, 0x18, 5001, "HTTP/1.1 200 OK\r\n\r\n"), 2);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].flags & classified, classified);
  EXPECT_EQ(later[0].path, r[0].path);
  // Attributes belong to the packet that carried them, so the method seen in the request is not
  // reported again with the response.
  EXPECT_TRUE(later[0].attrs.empty());
}

// Packets queued behind the one that finished a flow add nothing: for a second after the
// flow's last result, packets with the same hint give none; another hint, or a later packet,
// gets the flow's result again, and a new SYN still opens a new flow.
TEST_F(Engine, DoneFlowQuietRightBehindItsLastResult) {
  Endpoint c{"10.0.1.40", 41500};
  feed(tcp(c, kServer, 0x02, 1), 20, 7);
  auto fin = feed(tcp(kServer, c, 0x14, 9), 20, 7);  // refused: the reset ends it
  ASSERT_EQ(fin.size(), 1u);
  ASSERT_TRUE(fin[0].flags & NRDPI_FLAG_OFFLOADED);
  struct Step {
    long sec;
    uint32_t hint;
    size_t results;
  };
  for (const Step& s : {Step{20, 7, 0}, Step{20, 8, 1}, Step{20, 8, 0}, Step{20, 7, 1},
                        Step{20, 7, 0}, Step{21, 7, 1}}) {
    SCOPED_TRACE(testing::Message() << s.sec << " s, hint " << s.hint);
    auto r = feed(tcp(c, kServer, 0x10, 2), s.sec, s.hint);
    ASSERT_EQ(r.size(), s.results);
    if (!r.empty()) {
      EXPECT_EQ(r[0].flowId, fin[0].flowId);
      EXPECT_EQ(r[0].flags, fin[0].flags);
      EXPECT_EQ(r[0].path, fin[0].path);
    }
  }
  auto syn = feed(tcp(c, kServer, 0x02, 5000), 21, 7);
  ASSERT_EQ(syn.size(), 2u);
  EXPECT_TRUE(syn[1].flags & NRDPI_FLAG_FLOW_CREATED);
}

TEST_F(Engine, ReuseOnNewSynAfterFinOrRst) {
  for (uint8_t closing : {uint8_t(0x11), uint8_t(0x04)}) {
    SCOPED_TRACE(int(closing));
    // The closing flags are added to the port, giving 41017 for FIN-ACK and 41004 for RST, so the
    // two rounds use separate flows.
    Endpoint c{"10.0.1.1", uint16_t(41000 + closing)};
    const long t = closing == 0x11 ? 10 : 20;  // the worker's clock never runs back
    auto first = feed(tcp(c, kServer, 0x02, 1), t);
    ASSERT_EQ(first.size(), 1u);
    feed(tcp(kServer, c, closing, 9), t + 1);
    // A non-SYN packet after the close still belongs to the old flow (a second later: right
    // behind the close, a done flow gives no result).
    auto ack = feed(tcp(c, kServer, 0x10, 2), t + 2);
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].flowId, first[0].flowId);
    // The SYN comes in the same second as the ACK, so it is the close that allows the replacement,
    // not a time-out.
    auto again = feed(tcp(c, kServer, 0x02, 777), t + 2);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_TRUE(again[0].flags & NRDPI_FLAG_FLOW_EXPIRED);
    EXPECT_EQ(again[0].flowId, first[0].flowId);
    EXPECT_TRUE(again[1].flags & NRDPI_FLAG_FLOW_CREATED);
    EXPECT_FALSE(again[1].flags & NRDPI_FLAG_FLOW_EXPIRED);
    EXPECT_NE(again[1].flowId, first[0].flowId);
  }
}

TEST_F(Engine, NewSynWithAnotherSequenceIsANewConnection) {
  Endpoint c{"10.0.1.9", 41999};
  auto first = feed(tcp(c, kServer, 0x02, 1), 10);
  // The same SYN again (a retransmission) stays in the flow.
  auto again = feed(tcp(c, kServer, 0x02, 1), 11);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].flowId, first[0].flowId);
  // Another initial sequence number: the port was reused without a close being seen.
  auto reused = feed(tcp(c, kServer, 0x02, 5555), 12);
  ASSERT_EQ(reused.size(), 2u);
  EXPECT_EQ(reused[0].flowId, first[0].flowId);
  EXPECT_TRUE(reused[0].flags & NRDPI_FLAG_FLOW_EXPIRED);
  EXPECT_TRUE(reused[1].flags & NRDPI_FLAG_FLOW_CREATED);
  // A flow first seen mid-stream with data is replaced by the SYN that follows.
  Endpoint m{"10.0.1.10", 42000};
  auto mid = feed(tcp(m, kServer, 0x18, 7000, "x"), 13);
  auto syn = feed(tcp(m, kServer, 0x02, 1), 14);
  ASSERT_EQ(syn.size(), 2u);
  EXPECT_EQ(syn[0].flowId, mid[0].flowId);
  // A SYN captured behind its own SYN-ACK belongs to the flow, and so does its repetition.
  Endpoint late{"10.0.1.11", 42001};
  // The flow is opened by the server's packet here. The client's SYN then supplies a sequence
  // number the flow has not seen, which must not be taken for a reused port.
  auto synAck = feed(tcp(kServer, late, 0x12, 900), 15);
  for (int i = 0; i < 2; ++i) {
    auto behind = feed(tcp(late, kServer, 0x02, 4321), 15);
    ASSERT_EQ(behind.size(), 1u);
    EXPECT_EQ(behind[0].flowId, synAck[0].flowId);
  }
}

// A flow first seen mid-stream that is done without a data segment of its own (its server's
// banner came on the SYN-ACK, the handshake's SYN was not seen) is replaced by the SYN that
// follows, as one that carried data is.
TEST_F(Engine, NewSynReplacesAFlowDoneMidStreamWithoutData) {
  Endpoint client{"10.0.1.12", 42002};
  Endpoint server{"10.0.0.2", 22};
  auto banner = feed(tcp(server, client, 0x12, 900, "SSH-2.0-srv\r\n"), 16, 3);
  ASSERT_EQ(banner.size(), 1u);
  ASSERT_TRUE(banner[0].flags & NRDPI_FLAG_OFFLOADED) << "SSH is done once detected";
  auto syn = feed(tcp(client, server, 0x02, 5000), 16, 3);
  ASSERT_EQ(syn.size(), 2u);
  EXPECT_EQ(syn[0].flowId, banner[0].flowId);
  EXPECT_TRUE(syn[0].flags & NRDPI_FLAG_FLOW_EXPIRED);
  EXPECT_TRUE(syn[1].flags & NRDPI_FLAG_FLOW_CREATED);
  EXPECT_FALSE(syn[1].flags & NRDPI_FLAG_OFFLOADED);
  EXPECT_NE(syn[1].flowId, banner[0].flowId);
}

TEST_F(Engine, FinishedFlowsAgeLikeClosedOnes) {
  // The closed time-out is far below the UDP one, so which of the two applies can be told from
  // when the flow ends.
  open("nb_workers=1;nb_flows=64;udp_timeout=120;closed_timeout=10;", true);
  FrameSpec u;
  u.src = {"10.0.5.1", 5000};
  u.dst = {"10.0.5.2", 7777};
  u.l4 = 17;
  u.payload = std::string(30, char(0xA7));
  uint64_t id = 0;
  uint16_t flags = 0;
  // Sends the same unknown datagram until the engine gives the flow up; ten is only an upper
  // bound, and the assertion below catches a flow that never gets there.
  for (int i = 0; i < 10 && !(flags & NRDPI_FLAG_OFFLOADED); ++i) {
    auto r = feed(u, 100);
    id = r.back().flowId;
    flags = r.back().flags;
  }
  ASSERT_TRUE(flags & NRDPI_FLAG_OFFLOADED) << "unknown UDP traffic is given up";
  EXPECT_EQ(nrdpi_engine_pool_get_used(engine, 3), 1u);
  auto soon = feed(u, 105);
  ASSERT_EQ(soon.size(), 1u);
  EXPECT_EQ(soon[0].flowId, id);
  // Quiet past the closed time-out (well within the UDP one): a new conversation.
  auto later = feed(u, 116);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].flowId, id);
  EXPECT_TRUE(later[0].flags & NRDPI_FLAG_FLOW_EXPIRED);
  // The replacement starts undecided and does not inherit the old flow's done state.
  EXPECT_FALSE(later[1].flags & NRDPI_FLAG_OFFLOADED);
  // And expire_next finds such flows at the head of their list.
  for (int i = 0; i < 10; ++i) feed(u, 120);
  nrdpi_result_t* r = nullptr;
  struct timeval tv = at(131);
  EXPECT_EQ(nrdpi_flow_expire_next(worker, &tv, &r), 0);
}

TEST_F(Engine, ReuseAfterTimeout) {
  open("nb_workers=1;nb_flows=64;udp_timeout=30;", true);
  FrameSpec u;
  u.src = {"10.0.0.1", 5000};
  u.dst = {"10.0.0.2", 7000};
  u.l4 = 17;
  u.payload = "hello";
  auto a = feed(u, 100);
  // 29 s idle is inside the limit, and the packet restarts the idle time. The next one comes at
  // 159, exactly 30 s later, which already counts as expired.
  auto b = feed(u, 129);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].flowId, a[0].flowId);
  auto c = feed(u, 159);
  ASSERT_EQ(c.size(), 2u);
  // Each result must carry exactly one of the two flags, so a caller can tell the end of the old
  // flow from the start of the new one.
  EXPECT_EQ(c[0].flags & (NRDPI_FLAG_FLOW_EXPIRED | NRDPI_FLAG_FLOW_CREATED),
            NRDPI_FLAG_FLOW_EXPIRED);
  EXPECT_EQ(c[1].flags & (NRDPI_FLAG_FLOW_EXPIRED | NRDPI_FLAG_FLOW_CREATED),
            NRDPI_FLAG_FLOW_CREATED);
}

TEST_F(Engine, ExpireNextOnEmptyAndIdleTables) {
  open("nb_workers=1;nb_flows=64;tcp_timeout=60;udp_timeout=20;closed_timeout=5;", true);
  // Starts as a non-null dummy, so the null check below proves that the call itself cleared the
  // pointer.
  nrdpi_result_t* r = reinterpret_cast<nrdpi_result_t*>(1);
  struct timeval tv = at(1000);
  EXPECT_NE(nrdpi_flow_expire_next(worker, &tv, &r), 0);
  EXPECT_EQ(r, nullptr);

  FrameSpec u;
  u.src = {"10.0.0.1", 5000};
  u.dst = {"10.0.0.2", 7000};
  u.l4 = 17;
  u.payload = "x";
  uint64_t udpId = feed(u, 1000)[0].flowId;
  uint64_t tcpId = feed(tcp(kClient, kServer, 0x02, 1), 1001)[0].flowId;
  // An RST as the very first packet still opens a flow, but one that is closed from the start and
  // ages by the 5 s limit.
  uint64_t closedId = feed(tcp({"10.0.0.9", 1234}, kServer, 0x04, 1), 1002)[0].flowId;
  EXPECT_EQ(nrdpi_engine_pool_get_used(engine, 3), 1u);

  // Due times are last packet plus limit, with the limit itself included: closed 1002 + 5 = 1007,
  // UDP 1000 + 20 = 1020, TCP 1001 + 60 = 1061. Each flow is handed out once, so a repeated call
  // at the same time finds nothing.
  struct Step {
    long now;
    uint64_t expect;  // 0: nothing due
  } steps[] = {
      {1003, 0}, {1007, closedId}, {1007, 0}, {1020, udpId}, {1020, 0}, {1061, tcpId}, {5000, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now);
    tv = at(s.now);
    int rc = nrdpi_flow_expire_next(worker, &tv, &r);
    if (s.expect == 0) {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_EQ(rc, 0);
    ASSERT_NE(r, nullptr);
    Result res = read(r);
    EXPECT_EQ(res.flowId, s.expect);
    EXPECT_TRUE(res.flags & NRDPI_FLAG_FLOW_EXPIRED);
  }
  EXPECT_EQ(nrdpi_engine_flow_table_allocated_get_count(engine), 0u);
}

TEST_F(Engine, CapacityFromConfigurationEvictsOldest) {
  // Each of the 2 workers holds 16 flows.
  open("nb_workers=2;nb_flows=16;", true);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 16; ++i)
    ids.push_back(feed(tcp({"10.0.2.1", uint16_t(1000 + i)}, kServer, 0x02, 1), 10 + i)[0].flowId);
  EXPECT_EQ(nrdpi_engine_flow_table_allocated_get_count(engine), 16u);
  // The seventeenth flow in a table of 16. The flow last seen at 10 s gives way and is reported as
  // expired, so the count stays at 16.
  auto r = feed(tcp({"10.0.2.1", 2000}, kServer, 0x02, 1), 100);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0].flags & NRDPI_FLAG_FLOW_EXPIRED);
  EXPECT_EQ(r[0].flowId, ids[0]);
  EXPECT_TRUE(r[1].flags & NRDPI_FLAG_FLOW_CREATED);
  EXPECT_EQ(nrdpi_engine_flow_table_allocated_get_count(engine), 16u);
  EXPECT_EQ(nrdpi_engine_pool_get_used(engine, 1), 16u);
}

TEST_F(Engine, WorkersLimitedByConfiguration) {
  // The fixture's worker is the first of the two allowed, so the next creation must fail with the
  // limit error. Destroying one frees its place for another.
  nrdpi_worker_t* second = nrdpi_worker_create(engine);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(nrdpi_worker_create(engine), nullptr);
  EXPECT_EQ(nrdpi_error_get(), NRDPI_ERR_LIMIT);
  EXPECT_EQ(nrdpi_engine_pool_get_used(engine, 5), 2u);
  EXPECT_EQ(nrdpi_worker_destroy(second), 0);
  second = nrdpi_worker_create(engine);
  EXPECT_NE(second, nullptr);
  // The fixture destroys only its own worker, so this one has to go before the engine does.
  nrdpi_worker_destroy(second);
}

TEST_F(Engine, Layers) {
  struct Case {
    const char* name;
    FrameSpec shape;
    std::vector<int> protos;
  };
  FrameSpec v4 = tcp(kClient, kServer, 0x02, 1);
  FrameSpec vlan = v4;
  vlan.vlanTags = 2;
  FrameSpec v6 = tcp({"2001:db8::1", 40000}, {"2001:db8::2", 443}, 0x02, 1);
  FrameSpec v6ext = v6;
  v6ext.ipv6HopByHop = true;
  FrameSpec udp6 = v6ext;
  udp6.l4 = 17;
  udp6.payload = "x";
  FrameSpec icmp = v4;
  // Protocol 1 makes frame() write the payload straight after the IP header, so the layers end at
  // ip.
  icmp.l4 = 1;
  icmp.payload = std::string(8, '\0');
  Case cases[] = {
      {"ipv4 tcp", v4, {1, 81, 205}},      {"vlan", vlan, {1, 81, 205}},
      {"ipv6 tcp", v6, {1, 82, 205}},      {"ipv6 ext headers", v6ext, {1, 82, 205}},
      {"ipv6 ext udp", udp6, {1, 82, 216}}, {"icmp", icmp, {1, 81}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = feed(c.shape, 1);
    ASSERT_EQ(r.size(), 1u);
    std::vector<int> got;
    // The layers have no count; the list ends at the first index whose protocol is not positive.
    for (int i = 0; nrdpi_worker_pdu_ntuple_get_proto(worker, i) > 0; ++i)
      got.push_back(nrdpi_worker_pdu_ntuple_get_proto(worker, i));
    EXPECT_EQ(got, c.protos);
    EXPECT_EQ(r[0].path, std::vector<uint32_t>(c.protos.begin(), c.protos.end()));
    const uint8_t* l3 = nrdpi_worker_pdu_ntuple_get_header(worker, 1);
    ASSERT_NE(l3, nullptr);
    // The upper half of the first IP byte is the version, which shows that the header pointer
    // skipped the VLAN tags.
    EXPECT_EQ(l3[0] >> 4, c.protos[1] == 81 ? 4 : 6);
    if (c.protos.size() > 2) {
      const uint8_t* l4 = nrdpi_worker_pdu_ntuple_get_header(worker, 2);
      ASSERT_NE(l4, nullptr);
      // The first four transport bytes are the two ports in network order. For the IPv6 cases with
      // extension headers this proves that the pointer lies behind them.
      EXPECT_EQ(l4[0] << 8 | l4[1], c.shape.src.port);
      EXPECT_EQ(l4[2] << 8 | l4[3], c.shape.dst.port);
    }
    EXPECT_EQ(nrdpi_worker_pdu_ntuple_get_header(worker, int(c.protos.size())), nullptr);
  }
  // Other transports are not inspected: their flows are done at once.
  EXPECT_TRUE(feed(icmp, 2)[0].flags & NRDPI_FLAG_OFFLOADED);
}

// A DNS query over TCP: length prefix, header, one question.
std::string tcpDnsQuery(uint16_t id, const std::string& label) {
  // The lengths given to std::string keep the zero bytes, at which a plain C string would end. The
  // name is the given label followed by test, so label must be a single DNS label.
  std::string q;
  q += char(id >> 8);
  q += char(id);
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  q += char(label.size());
  q += label;
  q += std::string("\x04test\x00\x00\x01\x00\x01", 11);
  std::string m;
  // DNS over TCP puts a two-byte length in front of each message; it does not count itself.
  m += char(q.size() >> 8);
  m += char(q.size());
  return m + q;
}

// Recognizes a raw DNS header by its fixed size of 12 bytes. The names used here, alpha.test and
// beta.test, have 10 and 9 characters in dotted form, so they are not counted by mistake.
size_t headerCount(const std::vector<Result>& r) {
  size_t n = 0;
  for (const Result& x : r)
    for (const auto& a : x.attrs)
      if (a.first == NRDPI_PROTO_DNS && a.second.size() == 12) ++n;
  return n;
}

TEST_F(Engine, RetransmittedBytesReachTheDissectorsOnce) {
  registerAll();
  Endpoint c{"10.0.3.1", 45000}, dns{"10.0.3.2", 53};
  feed(tcp(c, dns, 0x02, 99), 1);
  feed(tcp(dns, c, 0x12, 5000), 1);
  std::string a = tcpDnsQuery(0x1111, "alpha"), b = tcpDnsQuery(0x2222, "beta");
  // The SYN at 99 takes up one sequence number, so data starts at 100, and the second query
  // follows directly on the first.
  uint32_t seqA = 100, seqB = seqA + uint32_t(a.size());
  struct Case {
    const char* name;
    uint32_t seq;
    std::string payload;
    // In the third case the segment starts 5 bytes before the new data. Those bytes must be
    // dropped and the query behind them still parsed, giving one header; sending the same segment
    // again gives none.
    size_t headers;  // DNS headers the segment must yield
  } cases[] = {
      {"first query", seqA, a, 1},
      {"whole retransmission", seqA, a, 0},
      {"overlap then new query", seqB - 5, a.substr(a.size() - 5) + b, 1},
      {"retransmission of the overlap", seqB - 5, a.substr(a.size() - 5) + b, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = feed(tcp(c, dns, 0x18, k.seq, k.payload), 2);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(headerCount(r), k.headers);
    EXPECT_EQ(r[0].path.back(), uint32_t(NRDPI_PROTO_DNS));
    EXPECT_FALSE(r[0].flags & NRDPI_FLAG_OFFLOADED) << "DNS flows are never done";
  }
}

// Segments out of order, overlapping, and sent again before and after a hole is filled: each
// query reaches the dissector once, in order (what comes past a hole waits for it).
TEST_F(Engine, ReorderedBytesReachTheDissectorsOnce) {
  registerAll();
  Endpoint c{"10.0.3.3", 45001}, dns{"10.0.3.4", 53};
  connect(c, dns);
  std::vector<std::string> q;
  std::vector<uint32_t> at;  // sequence number of each query
  for (uint32_t i = 0, seq = 100; i < 8; ++i) {
    q.push_back(tcpDnsQuery(uint16_t(0x1000 + i), "name" + std::to_string(i)));
    at.push_back(seq);
    seq += uint32_t(q.back().size());
  }
  auto queries = [&](size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) s += q[i];
    return s;
  };
  struct Step {
    const char* name;
    uint8_t flags;
    uint32_t seq;
    std::string payload;
    size_t headers;  // DNS headers the segment must yield
  } steps[] = {
      {"q0", 0x18, at[0], q[0], 1},
      {"the opening SYN again", 0x02, 99, "", 0},
      {"q0 again after it", 0x18, at[0], q[0], 0},
      {"q2 past a hole", 0x18, at[2], q[2], 0},
      {"q2 again", 0x18, at[2], q[2], 0},
      {"q1 fills the hole", 0x18, at[1], q[1], 2},
      {"q2 again after the fill", 0x18, at[2], q[2], 0},
      {"q1 and q2 again", 0x18, at[1], queries(1, 3), 0},
      {"q4 past a hole", 0x18, at[4], q[4], 0},
      {"q3 to q5 at once, over q4", 0x18, at[3], queries(3, 6), 3},
      {"q5 again with the end of q4", 0x18, at[5] - 3, q[4].substr(q[4].size() - 3) + q[5], 0},
      {"q7 past a hole", 0x18, at[7], q[7], 0},
      {"q6 with the start of q7", 0x18, at[6], q[6] + q[7].substr(0, 20), 2},
      {"q6 and q7 again", 0x18, at[6], queries(6, 8), 0},
  };
  for (const Step& k : steps) {
    SCOPED_TRACE(k.name);
    auto r = feed(tcp(c, dns, k.flags, k.seq, k.payload), 2);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(headerCount(r), k.headers);
  }
}

// Segments of whole queries, each a run of them, sent in any order and again, then the whole
// stream once more: no query reaches the dissector twice.
TEST_F(Engine, SegmentsInAnyOrderReachTheDissectorsOnce) {
  registerAll();
  std::mt19937 random(7);
  const size_t kQueries = 10;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Endpoint c{"10.0.3.5", uint16_t(20000 + round)}, dns{"10.0.3.6", 53};
    connect(c, dns);
    std::vector<std::string> q;
    std::vector<uint32_t> at;
    for (uint32_t i = 0, seq = 100; i <= kQueries; ++i) {
      at.push_back(seq);
      if (i == kQueries) break;
      q.push_back(tcpDnsQuery(uint16_t(0x100 * round + i), "q" + std::to_string(i)));
      seq += uint32_t(q.back().size());
    }
    std::vector<std::pair<size_t, size_t>> runs;
    for (int k = 0; k < 6; ++k) {
      size_t from = random() % kQueries, to = from + 1 + random() % 3;
      runs.emplace_back(from, to < kQueries ? to : kQueries);
    }
    runs.emplace_back(0, kQueries);
    std::map<std::string, int> seen;
    for (auto [from, to] : runs) {
      std::string payload;
      for (size_t i = from; i < to; ++i) payload += q[i];
      for (const Result& r : feed(tcp(c, dns, 0x18, at[from], payload), 2))
        for (const auto& a : r.attrs)
          if (a.first == NRDPI_PROTO_DNS && a.second.size() == 12) ++seen[a.second.substr(0, 2)];
    }
    for (const auto& [id, times] : seen) EXPECT_EQ(times, 1) << "query " << int(uint8_t(id[1]));
  }
}

std::string tlsRecord(uint8_t type, const std::string& body) {
  return std::string{char(type), 3, 3, char(body.size() >> 8), char(body.size())} + body;
}
std::string tlsHandshake(uint8_t type, const std::string& body) {
  return std::string{char(type), char(body.size() >> 16), char(body.size() >> 8), char(body.size())} +
         body;
}

// The server's hello read across segments that come out of order or again, as the client
// received them.
TEST_F(Engine, ServerHelloAcrossReorderedSegments) {
  registerAll();
  const std::string clientHello = tlsRecord(
      22, tlsHandshake(1, std::string("\x03\x03", 2) + std::string(32, 'r') +
                              std::string("\x00\x00\x02\x13\x01\x01\x00\x00\x00", 9)));
  // TLS 1.3: key share, then supported_versions; cipher 0x1302.
  const std::string hello = tlsHandshake(
      2, std::string("\x03\x03", 2) + std::string(32, 'r') + "\x20" + std::string(32, 's') +
             std::string("\x13\x02\x00\x00\x2e\x00\x33\x00\x24\x00\x1d\x00\x20", 13) +
             std::string(32, 'k') + std::string("\x00\x2b\x00\x02\x03\x04", 6));
  const std::string flight = tlsRecord(22, hello) + tlsRecord(20, "\x01") +
                             tlsRecord(23, std::string(300, 'e'));
  // Pieces of the server's flight: a hole in the hello is filled while bytes past the hello
  // were handed over before it.
  const uint32_t cuts[] = {0, 50, 127, 140, 200, uint32_t(flight.size())};
  ASSERT_EQ(tlsRecord(22, hello).size(), 127u);
  struct Case {
    const char* name;
    std::vector<size_t> order;  // pieces as captured
  } cases[] = {
      {"in order", {0, 1, 2, 3, 4}},
      {"a piece again", {0, 0, 1, 2}},
      {"a piece past a hole, then the hole", {0, 2, 1, 2, 3, 4}},
      {"two pieces past a hole", {0, 3, 2, 1, 2, 3, 4}},
      {"the first pieces last", {2, 3, 4, 0, 1}},
  };
  uint16_t port = 47000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Endpoint cl{"10.0.5.1", ++port}, srv{"10.0.5.2", 443};
    connect(cl, srv);
    feed(tcp(cl, srv, 0x18, 100, clientHello), 1);
    std::vector<std::string> version, cipher;
    for (size_t i : k.order) {
      std::string piece = flight.substr(cuts[i], cuts[i + 1] - cuts[i]);
      for (const Result& r : feed(tcp(srv, cl, 0x18, 5000 + cuts[i], piece), 1))
        for (const auto& a : r.attrs) {
          if (a.first != NRDPI_PROTO_SSL) continue;
          (version.size() == cipher.size() ? version : cipher).push_back(a.second);
        }
    }
    EXPECT_EQ(version, std::vector<std::string>{std::string("\x04\x03", 2)});
    EXPECT_EQ(cipher, std::vector<std::string>{std::string("\x02\x13", 2)});
  }
}

// Sends the segments of one side, each given as (offset into the stream, bytes), and gathers
// the attributes of `proto` that come back, in order.
std::vector<std::string> sendPieces(
    const std::function<std::vector<Result>(const FrameSpec&)>& feedOne, Endpoint from,
    Endpoint to, uint32_t isn, const std::vector<std::pair<uint32_t, std::string>>& pieces,
    uint32_t proto) {
  std::vector<std::string> got;
  for (const auto& [at, bytes] : pieces)
    for (const Result& r : feedOne(tcp(from, to, 0x18, isn + at, bytes)))
      for (const auto& a : r.attrs)
        if (a.first == proto) got.push_back(a.second);
  return got;
}

// One side's FIN ends its side only: what the other side sends after it is still read, and the
// connection ends with the second FIN, whose result says so. Over IPv4 and IPv6.
TEST_F(Engine, HalfClosedConnectionIsReadToItsEnd) {
  registerAll();
  const std::string clientHello = tlsRecord(
      22, tlsHandshake(1, std::string("\x03\x03", 2) + std::string(32, 'r') +
                              std::string("\x00\x00\x02\xc0\x2f\x01\x00\x00\x00", 9)));
  const std::string serverHello = tlsRecord(
      22, tlsHandshake(2, std::string("\x03\x03", 2) + std::string(32, 's') +
                              std::string("\x00\xc0\x2f\x00\x00\x00", 6)));
  const std::pair<const char*, const char*> hosts[] = {{"10.0.7.1", "10.0.7.2"},
                                                       {"fd00::7:1", "fd00::7:2"}};
  for (const auto& [client, server] : hosts) {
    SCOPED_TRACE(client);
    Endpoint c{client, 43100}, srv{server, 443};
    connect(c, srv);
    feed(tcp(c, srv, 0x18, 100, clientHello), 3);
    auto fin = feed(tcp(c, srv, 0x11, 100 + uint32_t(clientHello.size())), 3);
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_FALSE(fin[0].flags & (NRDPI_FLAG_OFFLOADED | NRDPI_FLAG_CONN_CLOSED));
    auto hello = feed(tcp(srv, c, 0x18, 5000, serverHello), 3);
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0].attrs.size(), 2u) << "version and cipher from the server's hello";
    EXPECT_FALSE(hello[0].flags & NRDPI_FLAG_CONN_CLOSED);
    auto last = feed(tcp(srv, c, 0x11, 5000 + uint32_t(serverHello.size())), 3);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_TRUE(last[0].flags & NRDPI_FLAG_CONN_CLOSED);
  }
}

// A reset ends the connection only when its receiver would take it: with a sequence number in
// the window the receiver last advertised, and signed as the connection's SYNs were. What the
// endpoints send after a reset they drop is read as before.
TEST_F(Engine, ResetsTheReceiverDropsLeaveTheConnectionOpen) {
  registerAll();
  const std::string md5 = std::string("\x13\x12", 2) + std::string(16, '\x5a');
  const std::string scale7("\x03\x03\x07", 3);
  struct Case {
    const char* name;
    std::string synOptions;  // both SYNs
    uint16_t window;         // the server's window field, after its SYN-ACK
    int64_t offset;          // of the reset's sequence number from the server's acknowledgment
    std::string resetOptions;
    bool taken;
  } cases[] = {
      {"at the acknowledged sequence number", "", 65535, 0, "", true},
      {"inside the window", "", 65535, 60000, "", true},
      {"just past the window", "", 65535, 65535, "", false},
      {"far outside the window", "", 65535, 0x40000000, "", false},
      {"before the window", "", 65535, -1, "", false},
      {"inside a scaled window", scale7, 1000, 100000, "", true},
      {"past a scaled window", scale7, 1000, 128000, "", false},
      {"past an unscaled window", "", 1000, 2000, "", false},
      {"signed, the connection not", "", 65535, 0, md5, false},
      {"unsigned, the connection signed", md5, 65535, 0, "", false},
      {"signed like the connection", md5, 65535, 0, md5, true},
  };
  uint16_t port = 43200;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Endpoint c{"10.0.7.3", ++port}, srv{"10.0.7.4", 80};
    FrameSpec syn = tcp(c, srv, 0x02, 99);
    syn.tcpOptions = k.synOptions;
    feed(syn, 4);
    FrameSpec synAck = tcp(srv, c, 0x12, 4999);
    synAck.ack = 100;
    synAck.tcpOptions = k.synOptions;
    feed(synAck, 4);
    FrameSpec ack = tcp(srv, c, 0x10, 5000);
    ack.ack = 100;
    ack.window = k.window;
    feed(ack, 4);
    FrameSpec rst = tcp(c, srv, 0x14, uint32_t(int64_t(100) + k.offset));
    rst.tcpOptions = k.resetOptions;
    auto r = feed(rst, 4);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ((r[0].flags & NRDPI_FLAG_CONN_CLOSED) != 0, k.taken);
    FrameSpec request = tcp(c, srv, 0x18, 100, kGet);
    request.ack = 5000;
    std::vector<std::string> methods;
    for (const Result& x : feed(request, 4))
      for (const auto& a : x.attrs) methods.push_back(a.second);
    EXPECT_EQ(methods, k.taken ? std::vector<std::string>{} : std::vector<std::string>{"GET"});
  }
  // A reset in answer to a SYN, before the client acknowledged anything, ends the attempt.
  Endpoint c{"10.0.7.5", 43300}, srv{"10.0.7.6", 80};
  feed(tcp(c, srv, 0x02, 99), 5);
  FrameSpec refused = tcp(srv, c, 0x14, 0);
  refused.ack = 100;
  EXPECT_TRUE(feed(refused, 5)[0].flags & NRDPI_FLAG_CONN_CLOSED);
}

// Segments that overlap with other bytes, in and out of order: every byte is read as its first
// copy had it, and the request is read whole, once.
TEST_F(Engine, OverlapsKeepEachBytesFirstCopy) {
  registerAll();
  const std::string req = "GET /a/b HTTP/1.1\r\nHost: x.test\r\n\r\n";
  const std::string other(req.size(), '#');
  auto firstCopies = [&](std::vector<std::pair<uint32_t, uint32_t>> ranges) {
    // Each piece's bytes: the request's where no earlier piece had them, '#' where one had.
    std::vector<bool> had(req.size(), false);
    std::vector<std::pair<uint32_t, std::string>> pieces;
    for (auto [from, to] : ranges) {
      std::string bytes;
      for (uint32_t i = from; i < to; ++i) {
        bytes += had[i] ? other[i] : req[i];
        had[i] = true;
      }
      pieces.emplace_back(from, bytes);
    }
    return pieces;
  };
  const uint32_t n = uint32_t(req.size());
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // byte ranges of the request, as sent
  } cases[] = {
      {"in order, each over the end of the one before", {{0, 6}, {3, 20}, {10, n}}},
      {"the same start twice", {{0, 4}, {0, n}}},
      {"past a hole, then over it", {{10, n}, {0, 14}}},
      {"the start last", {{20, n}, {6, 24}, {0, 8}}},
      {"a hole filled by pieces on both sides of it", {{0, 5}, {12, n}, {4, 9}, {8, 13}}},
      {"one byte at a time, backwards", [&] {
         std::vector<std::pair<uint32_t, uint32_t>> r;
         for (uint32_t i = n; i-- > 0;) r.emplace_back(i, i + 1);
         return r;
       }()},
  };
  uint16_t port = 43400;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Endpoint c{"10.0.7.7", ++port}, srv{"10.0.7.8", 80};
    connect(c, srv);
    auto methods = sendPieces([&](const FrameSpec& f) { return feed(f, 6); }, c, srv, 100,
                              firstCopies(k.ranges), NRDPI_PROTO_HTTP);
    EXPECT_EQ(methods, std::vector<std::string>{"GET"});
  }
}

// What waits for a hole goes on as it came (the hole's bytes lost) once the receiver
// acknowledges bytes past the hole (the capture missed them), once no more room is left, and
// when the connection ends.
TEST_F(Engine, HeldBytesGoOnWhenTheHoleIsGivenUp) {
  registerAll();
  std::vector<std::string> q;
  std::vector<uint32_t> at;
  for (uint32_t i = 0, seq = 100; i < 4; ++i) {
    q.push_back(tcpDnsQuery(uint16_t(0x3000 + i), "held" + std::to_string(i)));
    at.push_back(seq);
    seq += uint32_t(q.back().size());
  }
  uint16_t port = 43500;
  struct Case {
    const char* name;
    std::function<size_t(Endpoint, Endpoint)> giveUp;  // headers read when the hole is given up
  } cases[] = {
      {"the receiver acknowledges past the hole",
       [&](Endpoint c, Endpoint dns) {
         FrameSpec ack = tcp(dns, c, 0x10, 5000);
         ack.ack = at[2];
         return headerCount(feed(ack, 7));
       }},
      {"no room left",
       [&](Endpoint c, Endpoint dns) {
         std::string many;
         while (many.size() < 2100) many += q[3];
         return headerCount(feed(tcp(c, dns, 0x18, at[3], many), 7));
       }},
      {"the connection ends",
       [&](Endpoint c, Endpoint dns) {
         feed(tcp(c, dns, 0x11, at[3]), 7);
         return headerCount(feed(tcp(dns, c, 0x11, 5000), 7));
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Endpoint c{"10.0.7.9", ++port}, dns{"10.0.7.10", 53};
    connect(c, dns);
    ASSERT_EQ(headerCount(feed(tcp(c, dns, 0x18, at[0], q[0]), 7)), 1u);
    // q1 is lost; q2 waits for it.
    ASSERT_EQ(headerCount(feed(tcp(c, dns, 0x18, at[2], q[2]), 7)), 0u);
    FrameSpec early = tcp(dns, c, 0x10, 5000);
    early.ack = at[1];  // the receiver still waits for q1 too
    ASSERT_EQ(headerCount(feed(early, 7)), 0u);
    EXPECT_GE(k.giveUp(c, dns), 1u) << "q2 read once the wait is over";
  }
}

// Another call's frame over the stack below the caller, before attributes are read.
__attribute__((noinline)) void scribbleStack() {
  volatile uint8_t junk[16384];
  for (size_t i = 0; i < sizeof junk; ++i) junk[i] = 0xEE;
}

// A DNS message whose length prefix came in a segment of its own is detected on the two
// segments joined: its raw attributes must still hold the message after pdu_set has returned
// and the stack has been used again.
TEST_F(Engine, JoinedStreamStartAttributesOutliveTheCall) {
  registerAll();
  const std::string question("\x05" "alpha" "\x04" "test" "\x00\x00\x01\x00\x01", 16);
  const std::string query =
      std::string("\x11\x11\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) + question;
  const std::string header("\xAB\xCD\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 12);
  // alpha.test A 192.0.2.7, TTL 300, its owner a pointer to the question
  const std::string record(
      "\xC0\x0C\x00\x01\x00\x01\x00\x00\x01\x2C\x00\x04\xC0\x00\x02\x07", 16);
  const std::string response = header + question + record;
  using Attrs = std::vector<std::pair<int, std::string>>;
  struct Case {
    const char* name;
    bool fromServer;  // the first payload the engine sees is the server's
    std::string message;
    Attrs want;
  } cases[] = {
      {"query", false, query,
       {{NRDPI_ATTR_DNS_HEADER_RAW, query.substr(0, 12)},
        {NRDPI_ATTR_DNS_QUERY, "alpha.test"},
        {NRDPI_ATTR_DNS_DNS_QUERY, query.substr(12)}}},
      {"response", true, response,
       {{NRDPI_ATTR_DNS_HEADER_RAW, header},
        {NRDPI_ATTR_DNS_QUERY, "alpha.test"},
        {NRDPI_ATTR_DNS_DNS_QUERY, question},
        {NRDPI_ATTR_DNS_HOST_TYPE, std::string("\x01\x00", 2)},
        {NRDPI_ATTR_DNS_TTL, std::string("\x2C\x01\x00\x00", 4)},
        {NRDPI_ATTR_DNS_SECTION_ANSWER_RAW, record}}},
  };
  uint16_t port = 46000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Endpoint c{"10.0.3.1", ++port}, dns{"10.0.3.2", 53};
    connect(c, dns);
    Endpoint from = k.fromServer ? dns : c, to = k.fromServer ? c : dns;
    uint32_t seq = k.fromServer ? 5000 : 100;
    std::string length{char(k.message.size() >> 8), char(k.message.size())};
    ASSERT_EQ(headerCount(feed(tcp(from, to, 0x18, seq, length), 2)), 0u);

    std::vector<uint8_t> bytes = frame(tcp(from, to, 0x18, seq + 2, k.message));
    struct timeval tv = at(2);
    ASSERT_EQ(nrdpi_worker_pdu_set(worker, bytes.data(), uint32_t(bytes.size()), &tv, 1, 2, 0), 0);
    scribbleStack();
    nrdpi_result_t* r = nullptr;
    ASSERT_EQ(nrdpi_worker_process(worker, nullptr, &r), 0);
    ASSERT_NE(r, nullptr);
    Attrs got;
    uint32_t proto;
    int attr, len, aflags;
    const void* value;
    while (nrdpi_result_attr_getnext(r, &proto, &attr, &value, &len, &aflags) == 0)
      got.emplace_back(attr, std::string(static_cast<const char*>(value), size_t(len)));
    EXPECT_EQ(got, k.want);
  }
}

TEST_F(Engine, UnknownTrafficGivenUpAsOffloaded) {
  registerAll();
  Endpoint c{"10.0.4.1", 45000}, s{"10.0.4.2", 5555};
  feed(tcp(c, s, 0x02, 1), 1);
  uint16_t flags = 0;
  std::vector<uint32_t> path;
  uint32_t seq = 2;
  for (int i = 0; i < 20 && !(flags & NRDPI_FLAG_OFFLOADED); ++i) {
    std::string junk(40, char(0x9C + i));
    auto r = feed(tcp(c, s, 0x18, seq, junk), 2);
    // Advancing the sequence number makes each segment new data; otherwise it would be taken for a
    // retransmission and not reach the dissectors.
    seq += uint32_t(junk.size());
    ASSERT_EQ(r.size(), 1u);
    flags = r[0].flags;
    path = r[0].path;
  }
  EXPECT_TRUE(flags & NRDPI_FLAG_OFFLOADED);
  // Done and classified are separate: a flow that was given up is offloaded while its path still
  // ends at tcp.
  EXPECT_FALSE(flags & NRDPI_FLAG_CLASSIFIED);
  EXPECT_EQ(path, (std::vector<uint32_t>{1, 81, 205}));
  // Once done, it stays done.
  auto r = feed(tcp(s, c, 0x18, 77, "more"), 3);
  EXPECT_TRUE(r[0].flags & NRDPI_FLAG_OFFLOADED);
}

TEST_F(Engine, L2tpTunnelledPacketsAreTheirInnerFlows) {
  registerAll();
  Endpoint in{"172.16.0.1", 43000}, web{"172.16.0.2", 80};
  auto tunnelled = [&](const FrameSpec& inner, const std::string& l2tp) {
    std::vector<uint8_t> ip = frame(inner);
    FrameSpec outer;
    outer.src = {"198.51.100.1", 1701};
    outer.dst = {"198.51.100.2", 1701};
    outer.l4 = 17;
    // Drops the 14-byte Ethernet header, so the tunnel carries the bare inner IP packet.
    outer.payload = l2tp + std::string(ip.begin() + 14, ip.end());
    return outer;
  };
  // Data message with length and sequence fields, PPP address/control, then IPv4.
  const unsigned char header[] = {0x48, 0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x09,
                                  0x00, 0x01, 0x00, 0x02, 0xFF, 0x03, 0x00, 0x21};
  const std::string fixed(reinterpret_cast<const char*>(header), sizeof(header));
  auto r = feed(tunnelled(tcp(in, web, 0x18, 1, kGet), fixed), 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].path, (std::vector<uint32_t>{1, 81, 205, 67}));
  const uint8_t* l4 = nrdpi_worker_pdu_ntuple_get_header(worker, 2);
  ASSERT_NE(l4, nullptr);
  // The inner port 43000, not the tunnel's 1701: the layer headers describe the inner packet as
  // well.
  EXPECT_EQ(l4[0] << 8 | l4[1], in.port);
  // A control message (T bit) is no tunnel payload: the outer UDP flow stays.
  std::string control = fixed;
  // 0x48 with the top bit set; everything behind the first byte stays the same, so only this bit
  // makes the difference.
  control[0] = char(0xC8);
  r = feed(tunnelled(tcp(in, web, 0x18, 1, kGet), control), 2);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].path[2], uint32_t(NRDPI_PROTO_UDP));
}

TEST_F(Engine, TruncatedTcpOptionsStillKeyTheFlow) {
  // A short capture length can cut a TCP header's options: the fixed part still names the flow.
  std::vector<uint8_t> f = frame(tcp(kClient, kServer, 0x02, 1));
  // The data offset byte: 14 bytes of Ethernet, 20 of IPv4 and 12 into TCP. The upper half, 8,
  // means 8 words of 4 bytes.
  f[14 + 20 + 12] = 0x80;  // 32-byte header claimed, 20 present
  struct timeval tv = at(1);
  ASSERT_EQ(nrdpi_worker_pdu_set(worker, f.data(), uint32_t(f.size()), &tv, 1, 2, 0), 0);
  nrdpi_result_t* r = nullptr;
  EXPECT_EQ(nrdpi_worker_process(worker, nullptr, &r), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(nrdpi_worker_pdu_ntuple_get_proto(worker, 2), NRDPI_PROTO_TCP);
  // A transport header shorter than its fixed part gives no result.
  f.resize(14 + 20 + 10);
  // The IPv4 total length is set to 20 + 10 = 30 to match the cut frame, so the short TCP header
  // is the only thing wrong with it.
  f[16] = 0;
  f[17] = 30;
  ASSERT_EQ(nrdpi_worker_pdu_set(worker, f.data(), uint32_t(f.size()), &tv, 1, 2, 0), 0);
  EXPECT_EQ(nrdpi_worker_process(worker, nullptr, &r), 0);
  EXPECT_EQ(r, nullptr);
}

// A capture taken before segmentation offload cut a segment up holds IPv4 datagrams with a zero
// total length: the captured bytes are the datagram.
TEST_F(Engine, ZeroIpv4TotalLengthIsTheCapturedDatagram) {
  registerAll();
  std::vector<uint8_t> f = frame(tcp(kClient, kServer, 0x18, 1, kGet));
  f[14 + 2] = f[14 + 3] = 0;
  struct timeval tv = at(1);
  ASSERT_EQ(nrdpi_worker_pdu_set(worker, f.data(), uint32_t(f.size()), &tv, 1, 2, 0), 0);
  nrdpi_result_t* r = nullptr;
  EXPECT_EQ(nrdpi_worker_process(worker, nullptr, &r), 0);
  ASSERT_NE(r, nullptr);
  Result res = read(r);
  EXPECT_EQ(res.path.back(), uint32_t(NRDPI_PROTO_HTTP));
  EXPECT_EQ(res.attrs, (std::vector<std::pair<uint32_t, std::string>>{{NRDPI_PROTO_HTTP, "GET"}}));
}

TEST_F(Engine, PathText) {
  nrdpi_path_t p{};
  uint32_t ids[] = {1, 81, 205, 67};
  p.count = 4;
  std::memcpy(p.ids, ids, sizeof(ids));
  char buf[256];
  int n = nrdpi_worker_data_path_to_buffer(worker, bundle, buf, sizeof(buf), &p);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf), "base.ip.tcp.http");
  char tiny[6];
  // Five characters and the terminating zero fill the six bytes. The return value is the length
  // written, not the 16 characters the full text would need.
  n = nrdpi_worker_data_path_to_buffer(worker, bundle, tiny, sizeof(tiny), &p);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(std::string(tiny), "base.");
  // An id without a name is written as its number instead of failing the whole path.
  p.ids[3] = 999999;
  nrdpi_worker_data_path_to_buffer(worker, bundle, buf, sizeof(buf), &p);
  EXPECT_EQ(std::string(buf), "base.ip.tcp.999999");
  EXPECT_LT(nrdpi_worker_data_path_to_buffer(worker, bundle, nullptr, 10, &p), 0);
}

TEST_F(Engine, StatisticsAndVersions) {
  EXPECT_GT(nrdpi_engine_malloc_get_size(engine), 0u);
  EXPECT_GE(nrdpi_engine_malloc_get_total_size(engine), nrdpi_engine_malloc_get_size(engine));
  ASSERT_NE(nrdpi_engine_version_get_string(engine), nullptr);
  ASSERT_NE(nrdpi_bundle_version_get_string(bundle), nullptr);
  // Indexes 0 and 6 lie on either side of the pools read in these tests and answer 0 rather than
  // an error.
  EXPECT_EQ(nrdpi_engine_pool_get_used(engine, 0), 0u);
  EXPECT_EQ(nrdpi_engine_pool_get_used(engine, 6), 0u);
  registerAll();
  auto r = feed(tcp(kClient, kServer, 0x18, 1, kGet), 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(nrdpi_engine_flow_table_allocated_get_count(engine), 1u);
  EXPECT_EQ(nrdpi_engine_pool_get_used(engine, 1), 1u);
  EXPECT_EQ(nrdpi_engine_pool_get_used(engine, 4), 0u) << "every result was taken";
  EXPECT_EQ(nrdpi_engine_pool_get_used(engine, 5), 1u);
  // Result keeps only the flow's id, so the handle itself is fetched with direct calls. It is used
  // after the frame's buffer is gone, and its id must match the flow of the first packet.
  nrdpi_flow_t* flow = nullptr;
  {
    std::vector<uint8_t> f = frame(tcp(kClient, kServer, 0x10, 100));
    struct timeval tv = at(2);
    ASSERT_EQ(nrdpi_worker_pdu_set(worker, f.data(), uint32_t(f.size()), &tv, 1, 2, 0), 0);
    nrdpi_result_t* res = nullptr;
    ASSERT_EQ(nrdpi_worker_process(worker, nullptr, &res), 0);
    ASSERT_NE(res, nullptr);
    flow = nrdpi_result_flow_get(res);
  }
  EXPECT_EQ(nrdpi_flow_bundle_get(flow), bundle);
  EXPECT_EQ(nrdpi_flow_id_get(flow), r[0].flowId);
}

}  // namespace
