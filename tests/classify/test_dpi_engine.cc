// The DPI engine wrapper against a scripted engine: set-up and teardown, result processing,
// statistics, and the worker's handling of queue records.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "classify/classify_fixture.h"
#include "classify/dpi_engine.h"
#include "classify/nrdpi_api.h"
#include "datapath/data_path_update.h"
#include "datapath/flow_table.h"
#include "flow/flow_entry.h"
#include "support/log_capture.h"

namespace {

using quendel::DPIEngine;
using quendel::FlowBit;
using quendel::nrdpi;

// ---- the scripted engine -------------------------------------------------------------------

struct FakeAttr {
  uint32_t proto;
  int id;
  // fakeAttrNext hands the wrapper a pointer into this vector instead of a copy, so the result
  // that owns the attribute has to stay alive until process_result has returned.
  std::vector<uint8_t> value;
};

// Stands behind the opaque nrdpi_result_t pointer. Setting one of the has* members to false makes
// the matching getter return null, which is how a test scripts an engine answer with that part
// missing. The defaults give a result with a flag word of 0, a path of no ids, a flow and no
// attributes.
struct FakeResult {
  bool hasFlags = true;
  uint16_t flags = 0;
  bool hasPath = true;
  nrdpi_path_t path{};
  bool hasFlow = true;
  std::vector<FakeAttr> attrs;
  // Read position of fakeAttrNext. The fakes do not rewind it, so the attributes of one FakeResult
  // can be walked once; a test that wants them again needs a fresh copy.
  size_t next = 0;
};

// What the engine was handed for one packet.
struct PduCall {
  std::vector<uint8_t> bytes;  // `length` bytes read at the pointer given
  uint32_t length;
  int type, link;
  uint32_t hint;
  uint64_t pending;  // the wrapper's backingBufPending while the engine had the packet
};

// The engine functions are plain function pointers and cannot carry state of their own, so what
// they answer and what they saw lives in one global. Its members have no lock: the worker tests
// change them while the worker of queue 0 has no packet in hand, and read pdus and the counters
// after settle() has seen the packet's hold released.
struct Script {
  bool engineFails = false;
  bool bundleFails = false;
  int enableRc = 0;
  int activateRc = 0;
  // Compared with the protocol, a colon and the attribute name joined together, for example
  // "ssl:common_name". While no test sets it, no registration fails, because the joined text has a
  // colon in it whatever the names are.
  std::string failPair;  // "proto:attr" whose registration fails
  int tuneRc = 0;
  std::string config;
  std::vector<std::string> calls;
  uint32_t pools[6] = {0, 0, 0, 0, 0, 0};
  int pduRc = 0;
  bool pduThrows = false;
  // 0 tells the wrapper that a flow was expired and that it may ask again, and 1 ends its loop.
  // With the default the wrapper therefore makes one expiry call per packet.
  int expireAnswer = 1;  // what flow_expire_next returns
  int expireCalls = 0;
  int processCalls = 0;
  // The pointers are not owned here. The test that fills the list keeps the FakeResult objects
  // alive until the worker has finished the packet.
  std::vector<FakeResult*> results;  // handed out by worker_process, one per call
  std::vector<PduCall> pdus;
};
// EngineTest::SetUp assigns a new Script before each test. pduGateOpen is not part of it, so a
// test that closes the gate has to open it again itself.
Script script;
// A throwing pdu_set waits for this, so a test can queue more records behind the packet.
std::atomic<bool> pduGateOpen{true};

// Only the addresses are used. They serve as distinct non-null handles for the engine, bundle,
// worker and flow, and no fake reads through them.
char engineTag, bundleTag, workerTag, flowTag;

nrdpi_engine_t* fakeEngineCreate(const char* config) {
  script.calls.push_back("engine_create");
  script.config = config;
  return script.engineFails ? nullptr : reinterpret_cast<nrdpi_engine_t*>(&engineTag);
}
int fakeEngineDestroy(nrdpi_engine_t*) { script.calls.push_back("engine_destroy"); return 0; }
int fakeCacheReset(nrdpi_engine_t*) { script.calls.push_back("cache_reset"); return 0; }
nrdpi_bundle_t* fakeBundleCreate(nrdpi_engine_t*, const char*) {
  script.calls.push_back("bundle_create");
  return script.bundleFails ? nullptr : reinterpret_cast<nrdpi_bundle_t*>(&bundleTag);
}
int fakeEnableAll(nrdpi_bundle_t*) { script.calls.push_back("enable_all"); return script.enableRc; }
int fakeActivate(nrdpi_bundle_t*) { script.calls.push_back("activate"); return script.activateRc; }
// Reports an error on every call. SetUpRegistersAndTunes still expects 15 attribute registrations
// and 3 tune calls, so a failure here must not end the set-up.
int fakeGenAttr(nrdpi_bundle_t*, const char*) { script.calls.push_back("gen_attr"); return -4; }
int fakeAttrRegister(nrdpi_bundle_t*, const char* p, const char* a) {
  script.calls.push_back("attr_register");
  return script.failPair == std::string(p) + ":" + a ? -4 : 0;
}
int fakeTune(nrdpi_bundle_t*, const char*, const char*, int) {
  script.calls.push_back("tune");
  return script.tuneRc;
}
int fakeBundleDestroy(nrdpi_bundle_t*) { script.calls.push_back("bundle_destroy"); return 0; }
nrdpi_worker_t* fakeWorkerCreate(nrdpi_engine_t*) {
  return reinterpret_cast<nrdpi_worker_t*>(&workerTag);
}
int fakeWorkerDestroy(nrdpi_worker_t*) { return 0; }
int fakePduSet(nrdpi_worker_t*, const void* data, uint32_t length, const struct timeval*,
               int type, int link, uint32_t hint) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // May be null when no wrapper exists; the pending count is then recorded as 0.
  const DPIEngine* e = DPIEngine::instance;
  // The bytes are copied during the call, because the wrapper may pass its stack buffer, whose
  // content does not outlast the packet. Recording comes before the throw and before the return
  // code, so a refused or failing packet shows up in pdus as well.
  script.pdus.push_back({std::vector<uint8_t>(bytes, bytes + length), length, type, link, hint,
                         e ? e->backingBufPending.load() : 0});
  if (script.pduThrows) {
    while (!pduGateOpen.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    throw std::runtime_error("boom");
  }
  return script.pduRc;
}
// Returns 1 while further results wait, which makes the wrapper call again for the same packet.
// With two scripted results the first call hands out one and returns 1, and the second hands out
// the other and returns 0. With none scripted the result stays null and the wrapper has nothing to
// process.
int fakeProcess(nrdpi_worker_t*, void*, nrdpi_result_t** result) {
  ++script.processCalls;
  *result = nullptr;
  if (script.results.empty()) return 0;
  *result = reinterpret_cast<nrdpi_result_t*>(script.results.front());
  script.results.erase(script.results.begin());
  return script.results.empty() ? 0 : 1;
}
// Leaves the result null even when it answers 0, so an expired flow brings no result processing
// with it and the tests can look at the number of calls alone.
int fakeExpire(nrdpi_worker_t*, const struct timeval*, nrdpi_result_t** result) {
  ++script.expireCalls;
  *result = nullptr;
  return script.expireAnswer;
}
int fakeGetProto(nrdpi_worker_t*, int) { return 0; }
const uint8_t* fakeGetHeader(nrdpi_worker_t*, int) { return nullptr; }
int fakePathToBuffer(nrdpi_worker_t*, nrdpi_bundle_t*, char* b, size_t n, const nrdpi_path_t*) {
  snprintf(b, n, "path");
  return 4;
}
// Polls until `done` holds; the deadline only keeps a broken build from hanging, and is far
// beyond what a loaded sanitizer run needs.
template <typename Pred>
bool waitFor(Pred done) {
  // Taken from the steady clock, so a change of the system time can neither cut the wait short nor
  // stretch it. On timeout the function returns false and leaves it to the caller's ASSERT_TRUE to
  // fail the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Undoes the cast made in fakeProcess and ResultTest::run. It is valid only for pointers that
// began as a FakeResult.
FakeResult* fr(nrdpi_result_t* r) { return reinterpret_cast<FakeResult*>(r); }
const uint16_t* fakeFlags(nrdpi_result_t* r) { return fr(r)->hasFlags ? &fr(r)->flags : nullptr; }
const nrdpi_path_t* fakePath(nrdpi_result_t* r) { return fr(r)->hasPath ? &fr(r)->path : nullptr; }
nrdpi_flow_t* fakeFlow(nrdpi_result_t* r) {
  return fr(r)->hasFlow ? reinterpret_cast<nrdpi_flow_t*>(&flowTag) : nullptr;
}
// Returns 0 when it has filled in an attribute and 1 at the end of the list, in which case the
// output arguments are left untouched. The wrapper must test the return value before it reads
// them.
int fakeAttrNext(nrdpi_result_t* r, uint32_t* proto, int* id, const void** value, int* length,
                 int* flags) {
  FakeResult* f = fr(r);
  if (f->next >= f->attrs.size()) return 1;
  const FakeAttr& a = f->attrs[f->next++];
  *proto = a.proto;
  *id = a.id;
  *value = a.value.data();
  *length = static_cast<int>(a.value.size());
  *flags = 0;
  return 0;
}
// The debug log prints this id in hexadecimal, which is why the tests look for "flow 55".
uint64_t fakeFlowId(const nrdpi_flow_t*) { return 0x55; }
nrdpi_bundle_t* fakeFlowBundle(const nrdpi_flow_t*) {
  return reinterpret_cast<nrdpi_bundle_t*>(&bundleTag);
}
uint64_t fakeMem(nrdpi_engine_t*) { return 1000; }
uint64_t fakeMemTotal(nrdpi_engine_t*) { return 5000; }
uint64_t fakeFlowCount(nrdpi_engine_t*) { return 12; }
// The index is used as given, so the wrapper may ask for pools 0 to 5 and no others.
uint32_t fakePool(nrdpi_engine_t*, int pool) { return script.pools[pool]; }
const char* fakeEngineVersion(nrdpi_engine_t*) { return "engine 5.1"; }
const char* fakeBundleVersion(nrdpi_bundle_t*) { return "bundle 1.7"; }
// The same code and text whichever step failed, so in SetUpFailures only the part before the colon
// tells which step reported the error.
int fakeErrorGet() { return -3; }
const char* fakeErrorString(nrdpi_bundle_t*, int) { return "scripted failure"; }

// Builds the whole function table the wrapper works with. When the wrapper starts to use another
// engine function, a fake for it has to be added here, or the tests will call whatever NrdpiApi
// holds by default.
quendel::NrdpiApi fakeApi() {
  quendel::NrdpiApi api;
  api.engine_create = fakeEngineCreate;
  api.engine_destroy = fakeEngineDestroy;
  api.classification_cache_reset = fakeCacheReset;
  api.bundle_create_from_file = fakeBundleCreate;
  api.bundle_signature_enable_all = fakeEnableAll;
  api.bundle_activate = fakeActivate;
  api.bundle_gen_attr_register = fakeGenAttr;
  api.bundle_attr_register = fakeAttrRegister;
  api.bundle_tune_set = fakeTune;
  api.bundle_destroy = fakeBundleDestroy;
  api.worker_create = fakeWorkerCreate;
  api.worker_destroy = fakeWorkerDestroy;
  api.worker_pdu_set = fakePduSet;
  api.worker_process = fakeProcess;
  api.flow_expire_next = fakeExpire;
  api.worker_pdu_ntuple_get_proto = fakeGetProto;
  api.worker_pdu_ntuple_get_header = fakeGetHeader;
  api.worker_data_path_to_buffer = fakePathToBuffer;
  api.result_flags_get = fakeFlags;
  api.result_path_get = fakePath;
  api.result_flow_get = fakeFlow;
  api.result_attr_getnext = fakeAttrNext;
  api.flow_id_get = fakeFlowId;
  api.flow_bundle_get = fakeFlowBundle;
  api.engine_malloc_get_size = fakeMem;
  api.engine_malloc_get_total_size = fakeMemTotal;
  api.engine_flow_table_allocated_get_count = fakeFlowCount;
  api.engine_pool_get_used = fakePool;
  api.engine_version_get_string = fakeEngineVersion;
  api.bundle_version_get_string = fakeBundleVersion;
  api.error_get = fakeErrorGet;
  api.error_get_string = fakeErrorString;
  return api;
}

// The path starts out zeroed, so ids past count read as 0. The ids must fit the fixed array in
// nrdpi_path_t; the tests use at most four.
nrdpi_path_t pathOf(std::vector<uint32_t> ids) {
  nrdpi_path_t p{};
  p.count = static_cast<uint32_t>(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) p.ids[i] = ids[i];
  return p;
}

size_t countCalls(const std::string& name) {
  size_t n = 0;
  for (const auto& c : script.calls) n += (c == name);
  return n;
}

// Replaces the global nrdpi table with the fakes for the length of one test. A DPIEngine has to be
// created, used and stopped between SetUp and TearDown, since its calls go through that table.
class EngineTest : public clstest::FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    script = Script();
    // The table has to be saved before the next line overwrites it, as TearDown puts this copy
    // back.
    saved = nrdpi;
    nrdpi = fakeApi();
  }
  void TearDown() override {
    nrdpi = saved;
    FirewallTest::TearDown();
  }
  // Joins the workers of `e` by giving each its stop record.
  static void stopWorkers(DPIEngine& e) {
    // A stop record goes to every queue before stop() is called, because stop() waits for the
    // threads and a worker blocked on its queue would not end by itself. WorkerTest does without
    // this helper, since FlowTable::stop() queues the records there.
    for (auto* q : e.queues) {
      DpiQueueRecord stop;
      stop.stop = true;
      q->push(stop);
    }
    e.stop();
  }
  quendel::NrdpiApi saved;
};

// ---- set-up and teardown -------------------------------------------------------------------

TEST_F(EngineTest, SetUpRegistersAndTunes) {
  kivtest::LogCapture log;
  script.failPair = "ssl:common_name";
  DPIEngine e(nullptr, 6, nullptr);
  e.init();
  EXPECT_EQ(script.config,
            "fm_flow_table_alloc_mode=1;injection_mode=packet;nb_workers=6;nb_flows=15000;");
  // All 15 pairs are tried even though one fails. The line for the failed pair says "registration
  // failed", which does not contain "registered", so the next count is 14 successes plus the
  // closing line.
  EXPECT_EQ(countCalls("attr_register"), 15u);
  EXPECT_EQ(log.count("registered"), 15u);  // 14 pairs and the closing line
  EXPECT_EQ(log.count("L7APPID attribute ssl:common_name registration failed"), 1u);
  EXPECT_EQ(log.count("L7APPID protocol attributes registered"), 1u);
  EXPECT_EQ(countCalls("tune"), 3u);
  EXPECT_EQ(e.workers.size(), 6u);
  EXPECT_EQ(e.getVendorName(), "Nerida");
  EXPECT_EQ(e.getEngineVersion(), "engine 5.1");
  EXPECT_EQ(e.getBundleVersion(), "bundle 1.7");
  stopWorkers(e);
  EXPECT_EQ(countCalls("bundle_destroy"), 1u);
  EXPECT_EQ(countCalls("engine_destroy"), 1u);
  EXPECT_EQ(e.getEngineVersion(), "");
  EXPECT_EQ(log.count("L7APPID Engines stopped"), 1u);
}

TEST_F(EngineTest, SetUpFailures) {
  struct Case {
    const char* name;
    void (*arrange)();
    const char* message;
    // How many destroy calls the failed set-up must make: one for each object it had already
    // created. If bundle creation fails there is only an engine to destroy (0 and 1); if enabling
    // or activating fails, both exist (1 and 1).
    size_t bundleDestroys, engineDestroys;
  };
  const std::vector<Case> cases = {
      {"no engine", [] { script.engineFails = true; },
       "cannot create DPI engine instance: scripted failure", 0, 0},
      {"no bundle", [] { script.bundleFails = true; },
       "cannot create bundle instance: scripted failure", 0, 1},
      {"enable fails", [] { script.enableRc = -2; },
       "error enabling all protocols: scripted failure", 1, 1},
      {"activate fails", [] { script.activateRc = -5; },
       "cannot activate bundle: scripted failure", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one test, so the script is reset here, before arrange() sets the one
    // failure. The log capture and the engine below are new for each case too, which lets the
    // counts be absolute.
    script = Script();
    c.arrange();
    kivtest::LogCapture log;
    DPIEngine e(nullptr, 6, nullptr);
    e.init();
    EXPECT_EQ(log.count(c.message), 1u);
    EXPECT_EQ(countCalls("attr_register"), 0u);
    EXPECT_EQ(countCalls("tune"), 0u);
    EXPECT_EQ(countCalls("bundle_destroy"), c.bundleDestroys);
    EXPECT_EQ(countCalls("engine_destroy"), c.engineDestroys);
    // The worker threads are there even after a failed init(), so they still have to be stopped
    // and joined.
    EXPECT_EQ(e.workers.size(), 6u);
    EXPECT_EQ(e.getEngineVersion(), "");
    EXPECT_EQ(e.getBundleVersion(), "");
    std::map<std::string, uint64_t> stats;
    e.getStats(stats);
    // fakeMem would answer 1000 and fakeFlowCount 12. The zeros show that the statistics do not
    // ask an engine that was never set up or is already destroyed.
    EXPECT_EQ(stats["dpi_engine_mem_size"], 0u);
    EXPECT_EQ(stats["dpi_engine_flow_tbl_cnt"], 0u);
    // init() has already destroyed what it created, so stopping must not do so a second time. The
    // worker messages are counted after stopWorkers() has joined the threads, when all six have
    // been written.
    const size_t callsBefore = script.calls.size();
    stopWorkers(e);
    EXPECT_EQ(script.calls.size(), callsBefore);  // stop touches no engine function
    EXPECT_EQ(log.count("cannot create worker instance"), 6u);  // no engine left for them
    EXPECT_EQ(log.count("L7APPID Engines stopped"), 1u);
  }
}

TEST_F(EngineTest, NoQueuesNoWorkers) {
  DPIEngine e(nullptr, 0, nullptr);
  e.init();
  EXPECT_EQ(script.config,
            "fm_flow_table_alloc_mode=1;injection_mode=packet;nb_workers=0;nb_flows=15000;");
  EXPECT_TRUE(e.queues.empty());
  EXPECT_TRUE(e.workers.empty());
  e.stop();
}

// ---- result processing ---------------------------------------------------------------------

class ResultTest : public EngineTest {
 protected:
  // An engine with 0 queues has no worker threads, so run() calls process_result directly on the
  // test's own thread and the results need no waiting.
  void SetUp() override {
    EngineTest::SetUp();
    engine.reset(new DPIEngine(nullptr, 0, nullptr));
    // Takes the place of the flow table. It keeps the application ids the wrapper passes on and
    // returns 7, a value the early exits do not use: in the table below 7 means the ids were
    // handed on, 0 that the result was ignored and -1 that the flag word was missing.
    engine->resultSink = [this](FlowEntry*, const std::vector<int>& ids) {
      ++sinkCalls;
      lastIds = ids;
      return 7;
    };
  }
  void TearDown() override {
    // The engine goes first, while the fakes are still installed, so nothing its destruction calls
    // can reach the real function table.
    engine.reset();
    EngineTest::TearDown();
  }
  int run(FlowEntry& flow, FakeResult& r) {
    return engine->process_result(reinterpret_cast<nrdpi_worker_t*>(&workerTag), &flow,
                                  reinterpret_cast<nrdpi_result_t*>(&r));
  }
  std::unique_ptr<DPIEngine> engine;
  int sinkCalls = 0;
  std::vector<int> lastIds;
};

TEST_F(ResultTest, ResultTable) {
  struct Case {
    const char* name;
    FakeResult result;
    uint32_t stateBefore, protocolBefore;
    int ret;
    uint32_t state;
    // Compared only in cases that list ids, together with the number of sink calls. In the other
    // cases the value here has no effect.
    int appId;  // -99: not checked
    uint32_t protocol;
    std::vector<int> ids;  // empty: the flow table is not called
    uint64_t reused;
  };
  auto res = [](uint16_t flags, std::vector<uint32_t> path, std::vector<FakeAttr> attrs = {}) {
    FakeResult r;
    r.flags = flags;
    r.path = pathOf(path);
    r.attrs = attrs;
    return r;
  };
  // The three broken results are otherwise complete or nearly so, which ties the outcome to the
  // part taken away. A missing flag word is an error and gives -1, while a missing path or flow
  // just ends processing with 0.
  FakeResult noFlags = res(0x0001, {1, 81, 205, 67});
  noFlags.hasFlags = false;
  FakeResult noPath = res(0x0001, {1});
  noPath.hasPath = false;
  FakeResult noFlow = res(0x0001, {1, 81, 205, 67});
  noFlow.hasFlow = false;
  // Flag 0x0001 adds Classified and 0x0200 adds AppDetected, so 0x0201 gives both, while 0x0000
  // still passes the ids on and leaves the state alone. The application id is the last id of the
  // path unless a supplement is appended: a path ending in 185 gets 5330, which becomes the
  // application id. The SNMP case differs, as 5359 is appended to the ids but the application id
  // stays 190.
  const std::vector<Case> cases = {
      {"no flag word", noFlags, 0, 0, -1, 0, 0, 0, {}, 0},
      {"no path", noPath, 0, 0, 0, 0, 0, 0, {}, 0},
      {"empty path", res(0x0001, {}), 0, 0, 0, 0, 0, 0, {}, 0},
      {"no engine flow", noFlow, 0, 0, 0, 0, 0, 0, {}, 0},
      {"created and expired", res(0x0C00, {1, 81, 205}), 0, 0, 0, 0, 0, 0, {}, 1},
      {"classified", res(0x0009, {1, 81, 205, 67}), 0, 0, 7, FlowBit::Classified, 67, 1,
       {1, 81, 205, 67}, 0},
      {"no state change", res(0x0000, {1, 81, 205}), 0, 0, 7, 0, 205, 0, {1, 81, 205}, 0},
      {"all state bits", res(0x8211, {1, 81, 205, 199}), 0, 0, 7,
       FlowBit::Offloaded | FlowBit::Final | FlowBit::Classified | FlowBit::AppDetected, 199, 2,
       {1, 81, 205, 199}, 0},
      {"smb supplement", res(0x0001, {1, 81, 205, 185}), 0, 0, 7, FlowBit::Classified, 5330, 7,
       {1, 81, 205, 185, 5330}, 0},
      {"68 becomes tls", res(0x0201, {1, 81, 205, 68}), 0, 0, 7,
       FlowBit::Classified | FlowBit::AppDetected, 199, 2, {1, 81, 205, 68, 199}, 0},
      {"supplement keeps kind", res(0x0001, {1, 81, 205, 4074}), 0, 4, 7, FlowBit::Classified,
       5328, 4, {1, 81, 205, 4074, 5328}, 0},
      {"dns kind", res(0x0001, {1, 81, 216, 32}), 0, 0, 7, FlowBit::Classified, 32, 3,
       {1, 81, 216, 32}, 0},
      {"ftp kind", res(0x0001, {1, 81, 205, 45}), 0, 0, 7, FlowBit::Classified, 45, 4,
       {1, 81, 205, 45}, 0},
      {"snmp version id appended", res(0x0001, {1, 81, 216, 190}, {{190, 608, {1, 0}}}), 0, 0, 7,
       FlowBit::Classified, 190, 0, {1, 81, 216, 190, 5359}, 0},
      {"state kept by OR", res(0x0001, {1, 81, 205, 67}), FlowBit::Programmed, 0, 7,
       FlowBit::Programmed | FlowBit::Classified, 67, 1, {1, 81, 205, 67}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowEntry flow;
    flow.state = c.stateBefore;
    flow.protocol = c.protocolBefore;
    // The case is const and process_result moves the attribute cursor, so it works on a copy.
    FakeResult r = c.result;
    sinkCalls = 0;
    lastIds.clear();
    // The counter belongs to the engine, which all cases share, so each case compares the increase
    // and not the total.
    const uint64_t reusedBefore = engine->flowsReused.load();
    EXPECT_EQ(run(flow, r), c.ret);
    EXPECT_EQ(flow.state.load(), c.state);
    EXPECT_EQ(flow.protocol.load(), c.protocol);
    if (!c.ids.empty()) {
      EXPECT_EQ(flow.appId, c.appId);
      EXPECT_EQ(sinkCalls, 1);
      EXPECT_EQ(lastIds, c.ids);
    } else {
      EXPECT_EQ(sinkCalls, 0);
    }
    EXPECT_EQ(engine->flowsReused.load() - reusedBefore, c.reused);
  }
}

TEST_F(ResultTest, EngineFlowLinesOnlyWhileDebugging) {
  FakeResult r;
  // Carries both the created and the expired bit, so one run at the debug level must write one
  // line for each. The same result can be processed twice because it has no attributes to use up.
  r.flags = 0x0C00;
  r.path = pathOf({1, 81, 205});
  FlowEntry flow;
  {
    kivtest::LogCapture log;
    run(flow, r);
    EXPECT_EQ(log.count("liblumo:dpi:process_result"), 0u);
  }
  // The level is global. It is set back to 4 straight after the run, so later tests do not log at
  // the debug level.
  daemonLogLevel.store(5);
  kivtest::LogCapture log;
  run(flow, r);
  daemonLogLevel.store(4);
  EXPECT_EQ(log.count("liblumo:dpi:process_result:[0] flow 55 created packet 0"), 1u);
  EXPECT_EQ(log.count("liblumo:dpi:process_result:[0] flow 55 expired packet 0"), 1u);
}

TEST_F(ResultTest, DnsFlowsReportProgrammingErrorsAndTimeouts) {
  FlowEntry flow;
  flow.filterHash = clstest::kUnknownFilterHash;  // every programming step needing it fails
  flow.protocol = L7ProtoDns;
  DnsFlowState& dns = flow.dnsState;
  // Never answered, long past its wait.
  const uint8_t staleQuery[12] = {0, 2, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  dns.processDNSAttribute(&flow, QueryHeader, staleQuery, 12);
  // front() is the stale query because it is the only transaction so far; this has to happen
  // before the second query is added. Moving its time back by 60 seconds saves the test from
  // waiting for the timeout.
  dns.txns.front().lastSeen = time(nullptr) - 60;
  // A name error without records: the id and summary steps fail.
  const uint8_t query[12] = {0, 1, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  // Has the same id bytes, 0 and 1, as the query, which pairs the two. In the DNS header the top
  // bit of 0x81 marks a response, and the low four bits of 0x83 are response code 3, the name
  // error.
  const uint8_t response[12] = {0, 1, 0x81, 0x83, 0, 1, 0, 0, 0, 0, 0, 0};
  const uint8_t* name = reinterpret_cast<const uint8_t*>("gone.example");
  dns.processDNSAttribute(&flow, QueryHeader, query, 12);
  // 12 is the length of "gone.example" without its terminator.
  dns.processDNSAttribute(&flow, QueryName, name, 12);
  dns.processDNSAttribute(&flow, ResponseHeader, response, 12);
  dns.processDNSAttribute(&flow, QueryName, name, 12);
  FakeResult r;
  r.flags = 0x0001;
  r.path = pathOf({1, 81, 216, 32});
  // The failed programming steps do not change the return value, which is still the sink's 7. One
  // result clears both transactions: the answered one adds two errors and the stale one adds a
  // timeout.
  EXPECT_EQ(run(flow, r), 7);
  EXPECT_EQ(engine->dnsIoctlErrors.load(), 2u);
  EXPECT_EQ(engine->dnsTxnTimeouts.load(), 1u);
  EXPECT_TRUE(flow.dnsState.txns.empty());
}

// ---- statistics ----------------------------------------------------------------------------

TEST_F(EngineTest, StatisticsAndThreadStatus) {
  DPIEngine e(nullptr, 6, nullptr);
  e.init();
  // With pool 4 at 1 and the others at 0 the sum wraps: 0xFFFFFFFF + 1 is 0 in 32 bits, where a
  // 64-bit sum would give 4294967296.
  script.pools[1] = 0xFFFFFFFFu;
  script.pools[4] = 1;
  std::map<std::string, uint64_t> stats;
  e.getStats(stats);
  // The size is checked before the lookups below, because operator[] on a map adds a missing key
  // with the value 0. For the same reason the presence of a key is tested with count().
  EXPECT_EQ(stats.size(), 19u);
  EXPECT_EQ(stats.count("dpi_dns_txn_evicted"), 1u);
  EXPECT_EQ(stats["dpi_engine_pool_size"], 0u);  // added in 32 bits
  EXPECT_EQ(stats["dpi_engine_mem_size"], 1000u);
  EXPECT_EQ(stats["dpi_engine_mem_tot_size"], 5000u);
  EXPECT_EQ(stats["dpi_engine_flow_tbl_cnt"], 12u);
  EXPECT_EQ(stats.count("dpi_engine_queue[5]"), 1u);
  std::map<std::string, uint64_t> again;
  e.getStats(again);
  EXPECT_EQ(again["dpi_engine_queue[3]"], stats["dpi_engine_queue[3]"]);

  std::map<std::string, std::string> status;
  e.requestHeartbeat();
  e.getThreadStatus(status);
  EXPECT_EQ(status.size(), 6u);
  // No heartbeat record has been queued yet, so no worker has had anything to answer.
  for (const auto& s : status) EXPECT_EQ(s.second, "BUSY/ABORTED") << s.first;
  // Heartbeat records for workers 0 and 4 only.
  for (int q : {0, 4}) {
    DpiQueueRecord hb;
    hb.heartbeat = true;
    e.queues[q]->push(hb);
  }
  // Worker q answers by setting bit q, and 0x11 is bits 0 and 4. The wait reads the bits directly
  // because getThreadStatus uses up the answers: the second call further down already reports
  // worker 0 as busy again.
  ASSERT_TRUE(waitFor([&] { return (e.heartbeatBits.load() & 0x11) == 0x11; }));
  e.getThreadStatus(status);
  EXPECT_EQ(status["dpi_engine_thread_status_0"], "RUNNING");
  EXPECT_EQ(status["dpi_engine_thread_status_4"], "RUNNING");
  EXPECT_EQ(status["dpi_engine_thread_status_1"], "BUSY/ABORTED");
  e.getThreadStatus(status);
  EXPECT_EQ(status["dpi_engine_thread_status_0"], "BUSY/ABORTED");
  stopWorkers(e);
}

// ---- the worker ----------------------------------------------------------------------------

class WorkerTest : public EngineTest {
 protected:
  // The objects depend on each other in this order: the flow table needs the data path, the engine
  // needs the table, and the table then gets the engine's queues. init() comes last, so that
  // everything is connected before the engine is set up.
  void SetUp() override {
    EngineTest::SetUp();
    std::shared_ptr<quendel::LUMOStats> none;
    dataPath = std::make_shared<quendel::DataPathUpdate>(none);
    table = std::make_shared<quendel::FlowTable>(6, dataPath, none);
    engine.reset(new DPIEngine(table, 6, nullptr));
    table->startWithQueues(engine->queues);
    engine->init();
  }
  void TearDown() override {
    // The stop records must be queued before engine->stop() waits for the threads. The engine is
    // then released ahead of the table it was given, and the fakes stay installed until the end.
    table->stop();  // queues the workers' stop records
    engine->stop();
    engine.reset();
    table.reset();
    EngineTest::TearDown();
  }
  // Queues one packet of `flow` on queue 0 with a hold, as the flow table would.
  void queuePacket(FlowEntry& flow, uint64_t packet, uint8_t kind, size_t size = 60,
                   uint32_t segments = 1, bool unreadable = false) {
    {
      std::lock_guard<std::mutex> lock(connector->mu);
      clstest::FakeConnector::Packet p;
      // Bytes that differ along the packet and between packets, so a wrong pointer, offset
      // or length shows in what the engine got.
      uint32_t x = static_cast<uint32_t>(packet) * 2654435761u;
      // A fixed generator seeded from the packet number: the same number gives the same bytes on
      // every run. The top byte of x is used.
      for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        p.bytes.push_back(static_cast<uint8_t>(x >> 24));
      }
      p.segments = segments;
      p.unreadable = unreadable;
      connector->packets[packet] = p;
    }
    // Both marks are set before the record is pushed, because the worker may take the record and
    // release the hold at once. refCount counts one hold per queued packet, whereas inUse is
    // simply set to 1 however many packets are waiting.
    flow.inUse = 1;
    flow.refCount.fetch_add(1);
    DpiQueueRecord r;
    r.flow = &flow;
    r.packet = packet;
    r.kind = kind;
    r.filterHash = flow.filterHash;
    engine->queues[0]->push(r);
  }
  // Waits until the worker released every hold on `flow`.
  void settle(FlowEntry& flow) {
    // The flows are locals of the tests, so this wait must come before one goes out of scope while
    // a worker still points at it. inUse is checked right after the last hold is gone, so a worker
    // has to clear it before it drops that hold.
    ASSERT_TRUE(waitFor([&] { return flow.refCount.load() == 0; }));
    EXPECT_EQ(flow.inUse.load(), 0u);
  }
  // Takes everything off one data path queue. Called after settle(), when the packets' records
  // have been pushed; a flow whose dpuQueue was not set is looked for on queue 0.
  std::vector<DataPathRecord> drain(int q) {
    std::vector<DataPathRecord> out;
    DataPathRecord r;
    while (dataPath->queues[q].tryPop(r)) out.push_back(r);
    return out;
  }
  // Returns a copy made under the connector's lock, as the workers use the same map. Ask only for
  // packets that were queued, because the lookup would add an unknown number as an empty packet.
  std::vector<uint8_t> bytesOf(uint64_t packet) {
    std::lock_guard<std::mutex> lock(connector->mu);
    return connector->packets[packet].bytes;
  }
  std::vector<std::pair<uint64_t, uint32_t>> freed() {
    std::lock_guard<std::mutex> lock(connector->mu);
    return connector->freed;
  }

  std::shared_ptr<quendel::DataPathUpdate> dataPath;
  std::shared_ptr<quendel::FlowTable> table;
  std::unique_ptr<DPIEngine> engine;
};

TEST_F(WorkerTest, PacketKindsDecideWherePacketsGo) {
  FlowEntry flow;
  flow.filterHash = clstest::kFilterHash;
  // Sends the flow's packets to data path queue 1, so drain(1) below also checks that the worker
  // follows this setting.
  flow.dpuQueue = 1;
  queuePacket(flow, 101, 5);
  DpiQueueRecord wake;  // reads no packet and counts nothing
  wake.kind = kDpiKindWakeUp;
  engine->queues[0]->push(wake);
  queuePacket(flow, 102, 10);
  queuePacket(flow, 103, 7);
  queuePacket(flow, 104, 5, 60, 1, true);  // unreadable
  queuePacket(flow, 105, 12);
  settle(flow);
  const auto records = drain(1);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].packet, 101u);
  EXPECT_EQ(records[1].packet, 105u);
  EXPECT_FALSE(flow.forceClassified);  // the engine read no end of the connection
  // Pairs of packet number and the value given with the free. Kind 10 is freed with 3, kind 7 with
  // 0 and the unreadable packet with 1, while kinds 5 and 12 go to the data path. One worker
  // handles the whole queue, so the order is fixed.
  const std::vector<std::pair<uint64_t, uint32_t>> expected = {{102, 3}, {103, 0}, {104, 1}};
  EXPECT_EQ(freed(), expected);
  std::map<std::string, uint64_t> stats;
  engine->getStats(stats);
  // The four are packets 101, 102, 103 and 105; freed packets count as long as they could be read.
  EXPECT_EQ(stats["dpi_engine_queue[0]"], 4u);  // the unreadable packet is not counted
}

// What reaches the engine follows from the flow's state as its earlier packets left it, as the
// consumer decides for a packet it sends on without inspection: an offloaded flow's packets are
// not classified again, but for the end of its connection and what follows that end. An
// offloaded DNS flow is reset by its worker and inspected again.
TEST_F(WorkerTest, OnlyFlowsThatAskForItAreClassified) {
  struct Case {
    uint32_t state;
    uint8_t kind;
    bool ended;
    uint32_t protocol;
    bool classified;
    uint32_t stateAfter;
  };
  const uint32_t done = FlowBit::Offloaded | FlowBit::AppDetected;
  // Offloaded or Programmed, even alone, keeps a kind-5 packet from the engine, while Classified
  // alone does not. For an offloaded flow either kind 12 or an end already seen lets the packet
  // through, and the state then stays as it was. The DNS row is the exception: its state is
  // cleared to 0 before the packet is inspected.
  for (const Case& c : std::vector<Case>{
           {0, 5, false, 0, true, 0},
           {FlowBit::Classified, 5, false, 0, true, FlowBit::Classified},
           {FlowBit::Offloaded, 5, false, 0, false, FlowBit::Offloaded},
           {FlowBit::Offloaded | FlowBit::Programmed, 5, false, 0, false,
            FlowBit::Offloaded | FlowBit::Programmed},
           {FlowBit::Programmed, 5, false, 0, false, FlowBit::Programmed},
           {done, 5, false, L7ProtoHttp, false, done},
           {done, 12, false, L7ProtoHttp, true, done},
           {FlowBit::Offloaded, 12, false, 0, true, FlowBit::Offloaded},
           {done, 5, true, L7ProtoHttp, true, done},
           {FlowBit::Offloaded | FlowBit::Classified | FlowBit::Programmed, 5, false, L7ProtoDns,
            true, 0}}) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " kind " << int(c.kind)
                                    << (c.ended ? " ended" : "") << " protocol " << c.protocol);
    FlowEntry flow;
    flow.filterHash = clstest::kFilterHash;
    flow.state = c.state;
    flow.protocol = c.protocol;
    flow.connectionEnded = c.ended;
    // Cleared while the worker is idle: settle() in the previous round saw its last packet
    // released, and the next one is queued only afterwards.
    script.pdus.clear();
    queuePacket(flow, 200, c.kind);
    settle(flow);
    EXPECT_EQ(script.pdus.size(), c.classified ? 1u : 0u);
    EXPECT_FALSE(flow.forceClassified);  // the engine gave no result
    EXPECT_EQ(flow.state.load(), c.stateAfter);
    const auto records = drain(0);  // given back to the data path either way
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].packet, 200u);
  }
}

// The end of a connection is the engine's to read: a kind-12 packet ends inspection only when
// the engine's result says the connection ended there (a FIN of one side, or a reset the
// receiver drops, does not). After the end, the flow's packets reach the engine; a new engine
// flow there is a new connection, and the flow starts again with it. Nothing else of an
// offloaded flow is programmed.
TEST_F(WorkerTest, EndOfConnectionDecidesFromTheEngine) {
  const uint16_t closed = NRDPI_FLAG_CONN_CLOSED;
  const uint16_t classified = NRDPI_FLAG_CLASSIFIED | NRDPI_FLAG_APP_DETECTED;
  const uint16_t finished = classified | NRDPI_FLAG_OFFLOADED | NRDPI_FLAG_FINAL;
  const std::vector<uint32_t> http = {1, 81, 205, 67};
  struct Case {
    const char* name;
    uint32_t state;
    bool ended;
    uint8_t kind;
    // With two entries the engine reports twice for one packet, first the old flow's expiry and
    // then the new flow's creation. The order matters: the creation is what clears connectionEnded
    // and resets the state, and flags in that same result then apply to the new connection.
    std::vector<uint16_t> results;  // flags of the packet's results, in order
    bool forced, endedAfter;
    // A forced end leaves Offloaded alone, so Classified and AppDetected are gone in the first
    // case. In the last case the reset drops the old Offloaded and the creating result sets all
    // four bits anew, which brings the one attribute record.
    uint32_t stateAfter;
    size_t attributeRecords;
  } cases[] = {
      {"the end read on a kind-12 packet", FlowBit::Classified | FlowBit::AppDetected, false, 12,
       {classified | closed}, true, true, FlowBit::Offloaded, 0},
      {"one side's FIN", FlowBit::Classified | FlowBit::AppDetected, false, 12, {classified},
       false, false, FlowBit::Classified | FlowBit::AppDetected, 0},
      {"the end on another kind", FlowBit::Classified | FlowBit::AppDetected, false, 5,
       {classified | closed}, false, true, FlowBit::Classified | FlowBit::AppDetected, 0},
      {"the end of an offloaded flow",
       FlowBit::Offloaded | FlowBit::Classified | FlowBit::AppDetected, false, 12,
       {finished | closed}, false, true,
       FlowBit::Offloaded | FlowBit::Classified | FlowBit::AppDetected, 0},
      {"after the end, the old connection", FlowBit::Offloaded, true, 5, {finished | closed},
       false, true, FlowBit::Offloaded, 0},
      {"after the end, a new connection", FlowBit::Offloaded, true, 5,
       {NRDPI_FLAG_FLOW_EXPIRED | finished | closed, NRDPI_FLAG_FLOW_CREATED}, false, false, 0,
       0},
      {"a new connection finished by its first packet", FlowBit::Offloaded, true, 5,
       {NRDPI_FLAG_FLOW_EXPIRED | finished | closed, NRDPI_FLAG_FLOW_CREATED | finished}, false,
       false, FlowBit::Offloaded | FlowBit::Final | FlowBit::Classified | FlowBit::AppDetected, 1},
  };
  uint64_t packet = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowEntry flow;
    flow.filterHash = clstest::kFilterHash;
    flow.state = c.state;
    flow.protocol = L7ProtoHttp;
    flow.connectionEnded = c.ended;
    // Planted so that the last case can tell whether the reset cleared the old attributes: its
    // attribute record must carry no strings.
    if (c.state & FlowBit::Offloaded) flow.strAttrs[4] = "GET";  // what the old connection left
    // Given its full size up front, because script.results keeps pointers to the elements and a
    // vector that grew would move them.
    std::vector<FakeResult> results(c.results.size());
    script.results.clear();
    for (size_t i = 0; i < results.size(); ++i) {
      results[i].flags = c.results[i];
      results[i].path = pathOf(http);
      script.results.push_back(&results[i]);
    }
    queuePacket(flow, ++packet, c.kind);
    settle(flow);
    // Shows that the worker kept calling until fakeProcess returned 0; stopping after the first
    // result would leave the second one here.
    EXPECT_TRUE(script.results.empty());
    EXPECT_EQ(flow.forceClassified, c.forced);
    EXPECT_EQ(flow.connectionEnded.load(), c.endedAfter);
    EXPECT_EQ(flow.state.load(), c.stateAfter);
    size_t attributeRecords = 0;
    for (const DataPathRecord& r : drain(0)) {
      // An attribute record has packet number 0. The packets themselves are numbered from 901, so
      // the flow's own packet is not counted.
      if (r.packet == 0) {
        ++attributeRecords;
        EXPECT_TRUE(r.strAttrs().empty()) << "nothing of the old connection is programmed";
      }
    }
    EXPECT_EQ(attributeRecords, c.attributeRecords);
  }
}

// The engine gets every byte of a packet at the pointer it is given: from the stack buffer, or
// from a heap buffer, counted as pending while in use, for a packet the stack buffer cannot
// hold or one in segments.
TEST_F(WorkerTest, PacketsReachTheEngineWhole) {
  struct Case {
    const char* name;
    size_t size;
    uint32_t segments;
    bool allocFails;
    // pendingDuring is the pending count seen inside fakePduSet: 1 when the packet sat in a heap
    // buffer, 0 when it was on the stack. failed is the increase in failed allocations.
    uint64_t pendingDuring, failed;
  };
  // The boundary is 1500 bytes: exactly that much still fits the stack buffer. A segmented packet
  // takes a heap buffer; when that allocation fails, as in the last case, the 1000 bytes fit the
  // stack buffer and must still arrive whole, with one failure counted and nothing pending.
  const std::vector<Case> cases = {
      {"short", 60, 1, false, 0, 0},
      {"as long as the stack buffer", 1500, 1, false, 0, 0},
      {"longer than the stack buffer", 4000, 1, false, 1, 0},
      {"segmented", 4000, 3, false, 1, 0},
      {"segmented, no heap buffer", 1000, 3, true, 0, 1},
  };
  uint64_t packet = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++packet;
    // The hook is set before the packet is queued and cleared after settle(), so it does not
    // change while the worker may be using it.
    if (c.allocFails) engine->backingAlloc = [](size_t) -> uint8_t* { return nullptr; };
    FlowEntry flow;
    // Has bits set above the low 32 so that the cut is visible: the hint must come out as 0x5678
    // with 0xABCD gone.
    flow.filterHash = 0xABCD00005678ULL;
    script.pdus.clear();
    const uint64_t failedBefore = engine->backingBufFailed.load();
    queuePacket(flow, packet, 5, c.size, c.segments);
    settle(flow);
    engine->backingAlloc = nullptr;
    ASSERT_EQ(script.pdus.size(), 1u);
    const PduCall& pdu = script.pdus[0];
    EXPECT_EQ(pdu.length, c.size);
    EXPECT_TRUE(pdu.bytes == bytesOf(packet));
    EXPECT_EQ(pdu.type, NRDPI_PDU_PACKET);
    EXPECT_EQ(pdu.link, NRDPI_LINK_ETHERNET);
    EXPECT_EQ(pdu.hint, 0x5678u);  // the low half of the filter hash
    EXPECT_EQ(pdu.pending, c.pendingDuring);
    EXPECT_EQ(engine->backingBufFailed.load() - failedBefore, c.failed);
    // The heap buffer must be given back by the time the packet's hold is released, or the pending
    // count would grow with each large packet.
    EXPECT_EQ(engine->backingBufPending.load(), 0u);
    const auto records = drain(0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].packet, packet);
    EXPECT_EQ(engine->classifyFailed.load(), 0u);
  }
  EXPECT_TRUE(freed().empty());
}

TEST_F(WorkerTest, RefusedPacketCountsAsFailedAndStillGoesOn) {
  script.pduRc = -1;
  kivtest::LogCapture log;
  FlowEntry flow;
  flow.filterHash = clstest::kFilterHash;
  queuePacket(flow, 400, 5);
  settle(flow);
  EXPECT_EQ(engine->classifyFailed.load(), 1u);
  EXPECT_EQ(drain(0).size(), 1u);
  EXPECT_EQ(log.count("l7dpi: Classify error settig PDU for [4660] "), 1u);
}

TEST_F(WorkerTest, ExpiryIsBoundedPerPacket) {
  // fakeExpire would keep the loop going for ever, so the wrapper's own limit of 100 calls per
  // packet has to end it. The second packet gets the answer 1 at once and adds a single call,
  // which makes 101.
  script.expireAnswer = 0;  // always another flow to expire
  FlowEntry flow;
  flow.filterHash = clstest::kFilterHash;
  queuePacket(flow, 500, 5);
  settle(flow);
  EXPECT_EQ(script.expireCalls, 100);
  script.expireAnswer = 1;
  queuePacket(flow, 501, 5);
  settle(flow);
  EXPECT_EQ(script.expireCalls, 101);
}

TEST_F(WorkerTest, StopEndsTheWorkerAfterEarlierRecords) {
  FlowEntry flow;
  flow.filterHash = clstest::kFilterHash;
  queuePacket(flow, 600, 5);
  DpiQueueRecord stop;
  stop.stop = true;
  engine->queues[0]->push(stop);
  // The packet was queued ahead of the stop record, so it has to be finished and passed on before
  // the thread ends. Worker 1 got no stop record and must still be alive.
  settle(flow);
  ASSERT_TRUE(waitFor([&] { return !engine->workerAlive(0); }));
  EXPECT_TRUE(engine->workerAlive(1));
  EXPECT_EQ(drain(0).size(), 1u);
  // No wake-up records for the ended worker's queue.
  std::map<std::string, uint64_t> stats;
  engine->getStats(stats);
  EXPECT_EQ(engine->queues[0]->size(), 0u);
}

// A worker that fails ends alone: its packet in hand and everything still queued for it are
// passed on or freed with their holds released, and no new flow is given its queue.
TEST_F(WorkerTest, FailingWorkerStrandsNothing) {
  kivtest::LogCapture log;
  // The worker is held inside the first packet's classification until the rest is queued.
  FlowEntry flow;
  flow.filterHash = clstest::kFilterHash;
  // The gate is closed before the first packet is queued. The worker then waits inside fakePduSet
  // with packet 700, which guarantees that 701 and 702 are in the queue when the exception is
  // thrown.
  pduGateOpen = false;
  script.pduThrows = true;
  queuePacket(flow, 700, 5);
  queuePacket(flow, 701, 5);
  queuePacket(flow, 702, 10);
  pduGateOpen = true;
  settle(flow);
  // A wait of its own, since released holds do not yet mean that the worker is marked as ended.
  ASSERT_TRUE(waitFor([&] { return !engine->workerAlive(0); }));
  EXPECT_EQ(table->numDpiQueues.load(), 5);
  EXPECT_EQ(log.count("DPIEngine thread failed  for queue 0 : boom"), 1u);
  // 700 was in hand when the worker failed (freed); 701 and 702 were queued behind it.
  const auto records = drain(0);
  std::vector<uint64_t> sent;
  for (const auto& r : records) sent.push_back(r.packet);
  // A running worker frees a kind-10 packet with the value 3, as PacketKindsDecideWherePacketsGo
  // shows. Here 702 is of that kind and is still passed on, because after the failure what is left
  // in the queue is no longer inspected.
  EXPECT_EQ(sent, (std::vector<uint64_t>{701, 702}));  // passed on as for a bypassed flow
  const std::vector<std::pair<uint64_t, uint32_t>> expected = {{700, 0}};
  EXPECT_EQ(freed(), expected);
  std::map<std::string, uint64_t> stats;
  engine->getStats(stats);
  EXPECT_EQ(engine->queues[0]->size(), 0u);  // no wake-up record for the dead worker
  // The first argument is varied over 200 values to spread the choice of queue; with one of the
  // six queues dropped, none of them may land on queue 0.
  for (int i = 0; i < 200; ++i) {
    if (table->dpiQueueIndex(i, 1, 1) == 0) ADD_FAILURE() << "new flow given the dead queue";
  }
  script.pduThrows = false;
}

}  // namespace
