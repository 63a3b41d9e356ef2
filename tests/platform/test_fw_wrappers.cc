// The firewall wrappers against the firewall stand-in: messages, priorities, codes, arguments.
#include <gtest/gtest.h>
#include <syslog.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "datapath/filter_connector.h"
#include "datapath/fw_wrappers.h"
#include "logging/logger.h"
#include "platform/oxilfw/oxilfw_control.h"
#include "platform/taplet/taplet_control.h"

namespace oc = oxilfw::control;

namespace {

// Runs the wrappers against a scriptable library and checks what they log, return and pass on. The
// fixture opens the library, builds one filter record and installs captureSink, which appends log
// lines to the shared list under linesMutex. Tests then arm a failure of the next library call,
// make a wrapper call and compare the captured line and the code. Two tests walk the same table
// from messageCases, once with a failing library call and once with no library handle recorded.
// The others look at the life of the handle, an exit that overlaps a call, the filter record and
// the arguments that arrive.
std::mutex linesMutex;
std::vector<std::pair<int, std::string>> lines;
// Copies the text into a string, so the captured line doesn't depend on how long the caller keeps
// its buffer.
void captureSink(int priority, const char* line) {
  std::lock_guard<std::mutex> lock(linesMutex);
  lines.emplace_back(priority, line);
}

// Opens the library for each test and closes it afterwards. A test that closes the library itself
// has to open it again or set handleVar to 0 before TearDown calls exit.
class FwWrappers : public ::testing::Test {
 protected:
  void SetUp() override {
    oc::reset();
    taplet::control::reset();
    // The index is wider than 24 bits on purpose, so that the cut made by buildFilterInfo shows in
    // the record.
    taplet::control::setFilters({{"f1", 0x1234567u, true}});
    // Has to exist before buildFilterInfo runs below: without a connector the lookup returns
    // false.
    filterConnector = std::make_shared<quendel::FilterConnectorImpl>();
    // Kept so that TearDown can put it back; the sink belongs to the process, not to the test.
    previousSink = kiv::logSink();
    kiv::setLogSink(captureSink);
    ASSERT_EQ(initFirewallLib(&handleVar), 0);
    ASSERT_TRUE(buildFilterInfo(taplet::control::filterHash("f1"), info));
    // Drops whatever the set-up logged, so that a test can expect an exact number of lines, or
    // none.
    lines.clear();
  }
  void TearDown() override {
    // Runs while captureSink is still installed, so a message from the exit goes to the list and
    // not to the previous sink.
    exitFirewallLib(&handleVar);
    kiv::setLogSink(previousSink);
    filterConnector.reset();
    oc::reset();
  }
  // Arms a failure of the next call of `fn`.
  static void failNext(const char* fn, uint32_t code) { oc::failCall(fn, oc::callCount(fn) + 1, code); }

  // The wrappers keep the address of this variable in fwHandlePtr, not a copy of its value. It
  // therefore has to live for as long as the library is open.
  uint64_t handleVar = 0;
  FilterInfo info{};
  kiv::LogSink previousSink = nullptr;
};

// Goes through open, close, failed open and open again. The pointer must be null after the close
// and stay null after the failed open, so that later wrapper calls don't use a handle that was
// never given.
TEST_F(FwWrappers, InitialisationRecordsTheHandleOnlyOnSuccess) {
  EXPECT_EQ(fwHandlePtr.load(), &handleVar);
  EXPECT_NE(handleVar, 0u);
  EXPECT_EQ(currentFwHandle(), handleVar);
  exitFirewallLib(&handleVar);
  EXPECT_EQ(fwHandlePtr.load(), nullptr);
  EXPECT_EQ(oc::libraryHandle(), 0u);  // FW_Exit ran
  // Recording starts after the first open and close, so the list holds just the two
  // initialisations below. The one that was made to fail is recorded too, which puts the
  // successful one at index 1.
  oc::recordCalls(true);
  uint64_t other = 0;
  failNext("FW_Initialize", 3);
  EXPECT_EQ(initFirewallLib(&other), -1);
  EXPECT_EQ(fwHandlePtr.load(), nullptr);
  // Also leaves the library open for the exit in TearDown.
  EXPECT_EQ(initFirewallLib(&handleVar), 0);
  const auto calls = oc::calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "FW_Initialize 0x10000 ptr 1 2 ptr ptr");
  EXPECT_EQ(fwHandlePtr.load(), &handleVar);
}

// A wrapper call that read the library handle holds off the library's exit until it returns:
// here the call is kept inside its failure message, and exit must wait for it.
struct MessageGate {
  // Guards both flags. The one condition variable serves both directions: the sink tells the test
  // it is inside, and the test tells the sink to go on.
  std::mutex mutex;
  std::condition_variable cond;
  bool inside = false;
  bool released = false;
};
MessageGate gate;
// Holds the logging thread inside the wrapper's failure message. The wait gives up the mutex, so
// the test can take it to see `inside` and to set `released`; the predicate covers a release that
// comes before the wait.
void gateSink(int, const char*) {
  std::unique_lock<std::mutex> lock(gate.mutex);
  gate.inside = true;
  gate.cond.notify_all();
  gate.cond.wait(lock, [] { return gate.released; });
}

// Three threads take part: one stuck in a wrapper's message, one in exit, and the test, which lets
// the first go. The order matters, because an exit that began before the call had read the handle
// would have nothing to wait for.
TEST_F(FwWrappers, ExitWaitsForACallInProgress) {
  {
    // The gate is a global, so flags left from an earlier run of this test in the same process are
    // cleared first.
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.inside = gate.released = false;
  }
  // Set before the call starts; with captureSink in place the call would log and return without
  // stopping.
  kiv::setLogSink(gateSink);
  failNext("FW_SetIDSFlowAttr", 5);
  std::thread user([] { EXPECT_EQ(dropIdsFlow(1, 42), 5u); });
  {
    std::unique_lock<std::mutex> lock(gate.mutex);
    // Only from here on is it certain that the wrapper call is in progress.
    gate.cond.wait(lock, [] { return gate.inside; });
  }
  std::promise<void> exited;
  std::future<void> done = exited.get_future();
  // Exit needs its own thread, since it is expected to block until the test opens the gate further
  // down.
  std::thread exiter([&] {
    exitFirewallLib(&handleVar);
    exited.set_value();
  });
  // Exit ends within microseconds when it does not wait; while the call is inside, it must not.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  // The library is still open, so the waiting exit has not reached the library's own exit.
  EXPECT_NE(oc::libraryHandle(), 0u);
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    // Changed under the mutex, so the sink can't check the predicate, miss the notification and
    // then sleep for good.
    gate.released = true;
  }
  gate.cond.notify_all();
  user.join();
  exiter.join();
  // Put back after both threads have ended, so no call can still be inside gateSink.
  kiv::setLogSink(captureSink);
  EXPECT_EQ(oc::libraryHandle(), 0u);
  EXPECT_EQ(fwHandlePtr.load(), nullptr);
  EXPECT_TRUE(oc::errors().empty());
  handleVar = 0;  // closed already
}

// Covers a known filter, an unknown hash and a missing connector. In the failing case the record
// is still filled in with an empty name, index 0 and the agent name.
TEST_F(FwWrappers, FilterRecordHoldsNameAgentAndCutIndex) {
  EXPECT_STREQ(info.filterName, "f1");
  EXPECT_EQ(info.indexWord, 0x07234567u);  // 0x1234567 cut to 24 bits, 7 above
  // The initialiser fills the rest of the array with zeros, so comparing all 32 bytes checks the
  // padding after the name as well.
  const char agent[32] = "velorn-sfw";
  EXPECT_EQ(std::memcmp(info.agentName, agent, 32), 0);

  FilterInfo unknown;
  // Fills the record with a pattern, so that any byte the function leaves unwritten makes the
  // comparisons below fail.
  std::memset(&unknown, 0xAB, sizeof unknown);
  EXPECT_FALSE(buildFilterInfo(999, unknown));
  EXPECT_EQ(unknown.filterName[0], '\0');
  EXPECT_EQ(unknown.indexWord, 0x07000000u);
  EXPECT_EQ(std::memcmp(unknown.agentName, agent, 32), 0);

  // With no connector the lookup must report failure and not go through the null pointer.
  filterConnector.reset();
  EXPECT_FALSE(buildFilterInfo(taplet::control::filterHash("f1"), unknown));
}

// Each wrapper with the library call made to fail: its one line, priority and returned code.
struct MessageCase {
  const char* name;
  // Names the library call to fail, which is what tells apart the two rows that call
  // setDomainToIpMap: one fails its set, the other its release.
  const char* libraryCall;
  std::function<void(uint64_t& a, uint64_t& b)> setup;  // creates what the call needs
  std::function<int(const FilterInfo* info, uint64_t a, uint64_t b)> call;
  const char* message;  // %u is the code
  int priority;
  // True where the message is also expected with no handle recorded. The release row of
  // setDomainToIpMap has false, since without a handle the line written is that of the set.
  bool needsHandle;
};

// Calls the library directly and not through createConnAttr, so a fault in that wrapper can't
// disturb the rows for the others. Gives 0 if the creation fails.
uint64_t makeAttrSet(const FilterInfo* info) {
  uint64_t a = 0;
  FW_CreateConnectionAttr(currentFwHandle(), info, 0, 0, 9, &a);
  return a;
}

// Builds the table; nothing runs until a test calls a row's setup and then its call. The setups
// keep the pointer, so the record must outlive the table. Wrapper results pass through as they
// are, except for releaseConnAttr: its row returns 77 itself to fit the common check, so there the
// log line is the real evidence.
std::vector<MessageCase> messageCases(const FilterInfo* fi) {
  const FilterInfo* info = fi;
  auto none = [](uint64_t&, uint64_t&) {};
  auto attr = [info](uint64_t& a, uint64_t&) { a = makeAttrSet(info); };
  auto d2ip = [info](uint64_t& a, uint64_t&) { FW_CreateDomain2IPHandle(currentFwHandle(), info, "a.b", 4, &a); };
  auto modify = [info](uint64_t& a, uint64_t&) {
    FW_CreateDomainUuidModifyCmd(currentFwHandle(), info, nullptr, 0, &a);
  };
  auto get = [info](uint64_t& a, uint64_t&) {
    // Gives the filter one entry, so that the get command has something to read.
    oc::putDomainIds("f1", "x.y", {{}, 1, 30, true});
    FW_CreateGetDomainUuidCmd(currentFwHandle(), info, 0, 3, 1, 4096, 0, 1, &a);
  };
  // Holds a copy of `get`, because the local one is gone when the row runs. Leaves the command in
  // a and the result in b.
  auto executed = [get](uint64_t& a, uint64_t& b) {
    get(a, b);
    FW_ExecuteGetDomainUuidCmd(currentFwHandle(), 0, &b, a);
  };
  // Static, so the row's lambda can use it without a capture and it is still there after this
  // function returns.
  static FwIpAddress addr{};
  addr.type = FW_IP_TYPE_V4;
  return {
      {"createConnAttr", "FW_CreateConnectionAttr", none,
       [](const FilterInfo* i, uint64_t, uint64_t) { uint64_t s; return createConnAttr(5, i, &s); },
       "Failed to CreateConnAttr for filter f1. rc %u\n", LOG_ERR, true},
      {"releaseConnAttr", "FW_ReleaseConnectionAttr", attr,
       [](const FilterInfo*, uint64_t a, uint64_t) { releaseConnAttr(a); return 77; },
       "Failed to release attr for filter rc %u\n", LOG_ERR, false},
      {"addAttrInt", "FW_AddAttrINT", attr,
       [](const FilterInfo*, uint64_t a, uint64_t) { return addAttrInt(a, 3, -1); },
       "Failed to add INT attr for keyID (3), value(-1). rc %u\n", LOG_ERR, false},
      {"addAttrStr", "FW_AddAttrSTR", attr,
       [](const FilterInfo*, uint64_t a, uint64_t) { return addAttrStr(a, 4, "GETX", 3); },
       "Failed to add STR attr for keyID (4), value(GET), rc %u\n", LOG_ERR, false},
      {"addAttrDns", "FW_AddAttrDNS", attr,
       [](const FilterInfo*, uint64_t a, uint64_t) { return addAttrDns(a, 17, "a.b", 3, 1, 0, 99); },
       "Failed to add DNS attr for keyID (17), domain(a.b), txn_id(99). rc %u\n", LOG_ERR, false},
      {"setConnAttr", "FW_SetConnectionAttr", attr,
       [](const FilterInfo* i, uint64_t a, uint64_t) { return setConnAttr(i, a); },
       "Failed to set attr for filter f1. rc %u\n", LOG_ERR, true},
      {"createDomainToIpHandle", "FW_CreateDomain2IPHandle", none,
       [](const FilterInfo* i, uint64_t, uint64_t) { uint64_t h; return createDomainToIpHandle(i, "a.b", 4, &h); },
       "Failed to Create domain to ip handle for filter f1. rc %u\n", LOG_ERR, true},
      {"addDomainIpAddress", "FW_AddIPAddress", d2ip,
       [](const FilterInfo*, uint64_t a, uint64_t) { return addDomainIpAddress(a, &addr, 300); },
       "Failed to add domain ip address type (1), ttl (300). rc %u\n", LOG_ERR, false},
      {"setDomainToIpMap/set", "FW_SetDomain2IP", d2ip,
       [](const FilterInfo*, uint64_t a, uint64_t) { return setDomainToIpMap(a); },
       "Failed to set domain to ip map. rc %u\n", LOG_INFO, true},
      {"setDomainToIpMap/release", "FW_ReleaseDomain2IPHandle", d2ip,
       [](const FilterInfo*, uint64_t a, uint64_t) { return setDomainToIpMap(a); },
       "Failed to release domain to ip map. rc %u\n", LOG_ERR, false},
      {"createDomainUuidModifyCmd", "FW_CreateDomainUuidModifyCmd", none,
       [](const FilterInfo* i, uint64_t, uint64_t) { uint64_t c; return createDomainUuidModifyCmd(i, nullptr, 0, &c); },
       "Failed to Create domain to uuid handle for filter f1. rc %u\n", LOG_ERR, true},
      {"addDomainUuidEntry", "FW_AddDomainUuidEntry", modify,
       [](const FilterInfo*, uint64_t a, uint64_t) { return addDomainUuidEntry("a.b", 0, nullptr, 5, 0, a); },
       "Failed to add domain uuid set for domain a.b, gennum (5). rc %u\n", LOG_ERR, false},
      {"executeDomainUuidModifyCmd", "FW_ExecuteDomainUuidModifyCmd", modify,
       [](const FilterInfo* i, uint64_t a, uint64_t) { return executeDomainUuidModifyCmd(i, 0, a); },
       "Failed to set domain to uuid map for filter f1. rc %u\n", LOG_ERR, true},
      {"releaseDomainUuidModifyCmd", "FW_ReleaseDomainUuidModifyCmd", modify,
       [](const FilterInfo*, uint64_t a, uint64_t) { return releaseDomainUuidModifyCmd(a); },
       "Failed to release domain to uuid map. rc %u\n", LOG_ERR, false},
      {"getDomainUuidNumAndSize", "FW_GetDomainUuidNumAndSize", none,
       [](const FilterInfo* i, uint64_t, uint64_t) { uint32_t n, s; return getDomainUuidNumAndSize(i, 1, 7, 8, &n, &s); },
       "Failed to get domain uuid map number and size for filter f1. rc %u\n", LOG_ERR, true},
      {"createGetDomainUuidCmd", "FW_CreateGetDomainUuidCmd", none,
       [](const FilterInfo* i, uint64_t, uint64_t) { uint64_t g; return createGetDomainUuidCmd(i, 3, 1, 100, 7, 8, &g); },
       "Failed to Create get domain uuid map handle for filter f1. rc %u\n", LOG_ERR, true},
      {"executeGetDomainUuidCmd", "FW_ExecuteGetDomainUuidCmd", get,
       [](const FilterInfo*, uint64_t a, uint64_t) { uint64_t r; return executeGetDomainUuidCmd(&r, a); },
       "Failed to set domain to uuid map. rc %u\n", LOG_ERR, true},
      {"getDomainUuidEntry", "FW_GetDomainUuidEntry", executed,
       [](const FilterInfo*, uint64_t a, uint64_t) {
         // Room for the output arguments; none is read, as only the code and the message count
         // here.
         char d[256]; uint64_t g, e; uint32_t n, l, x, f, t; uint8_t r;
         return getDomainUuidEntry(0, 1, d, &g, &n, &l, &x, &f, &e, &t, &r, a);
       },
       "Failed to get domain uuid entry. rc %u\n", LOG_ERR, false},
      {"releaseGetDomainUuidMapCmd", "FW_ReleaseGetDomainUuidMapCmd", executed,
       [](const FilterInfo*, uint64_t a, uint64_t b) { return releaseGetDomainUuidMapCmd(b, a); },
       "Failed to release get domain uuid map handle . rc %u\n", LOG_ERR, true},
      {"setDnsRevalDone", "FW_SetDNSRevalDone", none,
       [](const FilterInfo* i, uint64_t, uint64_t) { return setDnsRevalDone(i, 77); },
       "Failed to set dns revalidation to done for filter f1. rc %u\n", LOG_ERR, true},
      {"bypassIdsFlow", "FW_BypassIDSFlow", none,
       [](const FilterInfo*, uint64_t, uint64_t) { return static_cast<int>(bypassIdsFlow(1, 2, 3)); },
       "Failed to set bypass for IDS flow %u\n", LOG_ERR, true},
      {"dropIdsFlow", "FW_SetIDSFlowAttr", none,
       [](const FilterInfo*, uint64_t, uint64_t) { return static_cast<int>(dropIdsFlow(1, 42)); },
       "Failed to SetIDSFlowAttr for state_id 42. rc %u\n", LOG_ERR, true},
  };
}

// Fills in the one %u of a table message: "rc %u" with 77 becomes "rc 77". Text beyond 255
// characters would be cut.
std::string expand(const char* format, uint32_t code) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, code);
  return buf;
}

TEST_F(FwWrappers, EachFailureWritesItsOneLineAndReturnsTheCode) {
  for (const MessageCase& c : messageCases(&info)) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so no row sees handles of the one before.
    uint64_t a = 0, b = 0;
    c.setup(a, b);
    lines.clear();
    // Armed after the setup, because failNext counts the calls made so far. A setup that has
    // already made the call once means the second one fails.
    failNext(c.libraryCall, 77);
    EXPECT_EQ(c.call(&info, a, b), 77);
    // Stops the test here if the list is empty, since the next lines read its first element.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, c.priority);
    EXPECT_EQ(lines[0].second, expand(c.message, 77));
  }
}

// Takes the recorded pointer away while the library itself stays open. The wrappers must then log
// their usual message with kFwNoLibraryHandle in place of a library code.
TEST_F(FwWrappers, WithoutALibraryHandleTheyFailWithTheFixedCode) {
  for (const MessageCase& c : messageCases(&info)) {
    if (!c.needsHandle) continue;
    SCOPED_TRACE(c.name);
    uint64_t a = 0, b = 0;
    // Comes before the pointer is cleared, because the setups get their library handle from
    // currentFwHandle.
    c.setup(a, b);
    fwHandlePtr.store(nullptr);
    lines.clear();
    EXPECT_EQ(static_cast<uint32_t>(c.call(&info, a, b)), kFwNoLibraryHandle);
    // Put back before the assertions: a failed ASSERT leaves the function at once, and both the
    // next setup and TearDown need the pointer.
    fwHandlePtr.store(&handleVar);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, c.priority);
    EXPECT_EQ(lines[0].second, expand(c.message, kFwNoLibraryHandle));
  }
}

// A caller hands the handle over to setDomainToIpMap and does not release it afterwards. The
// release must follow a successful set, a failed one and one that was never made for want of a
// library handle; otherwise the handle would leak.
TEST_F(FwWrappers, DomainToIpHandleIsReleasedWhateverTheSetGives) {
  for (bool failSet : {false, true}) {
    uint64_t h = 0;
    ASSERT_EQ(createDomainToIpHandle(&info, "a.b", 4, &h), 0);
    if (failSet) failNext("FW_SetDomain2IP", 5);
    // The code of the failed set comes back, even though the release after it succeeds.
    EXPECT_EQ(setDomainToIpMap(h), failSet ? 5 : 0);
    EXPECT_EQ(oc::liveHandleCount(), 0u) << failSet;
  }
  // Without a library handle too.
  uint64_t h = 0;
  ASSERT_EQ(createDomainToIpHandle(&info, "a.b", 4, &h), 0);
  fwHandlePtr.store(nullptr);
  setDomainToIpMap(h);
  fwHandlePtr.store(&handleVar);
  EXPECT_EQ(oc::liveHandleCount(), 0u);
}

// Checks the attribute calls by what the library stored, and the rest mainly by the recorded text
// of the calls. Values at the edge of 32 bits, negative numbers and lengths shorter than the text
// would show a wrong conversion or a swapped argument.
TEST_F(FwWrappers, ArgumentsReachTheLibraryUnchanged) {
  uint64_t attr = 0;
  ASSERT_EQ(createConnAttr(42, &info, &attr), 0);
  ASSERT_EQ(addAttrInt(attr, 0, 5), 0);
  // The same key again: both values are kept within one set, which is why four attributes are
  // expected below.
  ASSERT_EQ(addAttrInt(attr, 0, -7), 0);
  // The length decides, not the terminator: 4 of the 6 characters arrive, giving "POST".
  ASSERT_EQ(addAttrStr(attr, 4, "POSTXX", 4), 0);
  ASSERT_EQ(addAttrDns(attr, 17, "ex.org", 6, 28, 3, 4660), 0);
  ASSERT_EQ(setConnAttr(&info, attr), 0);
  // Released before the check, as the stored attributes belong to connection 42 and not to the
  // set.
  releaseConnAttr(attr);
  const auto attrs = oc::connAttrs("f1", 42);
  ASSERT_EQ(attrs.size(), 4u);
  EXPECT_EQ(attrs[0].intValue, 5);
  EXPECT_EQ(attrs[1].intValue, -7);
  EXPECT_EQ(attrs[2].key, 4u);
  EXPECT_EQ(attrs[2].strValue, "POST");
  EXPECT_EQ(attrs[3].strValue, "ex.org");
  EXPECT_EQ(attrs[3].rrType, 28u);
  EXPECT_EQ(attrs[3].rcode, 3u);
  EXPECT_EQ(attrs[3].txnId, 4660u);

  // Recording starts here, so the eleven entries checked below are just the calls that follow.
  oc::recordCalls(true);
  uint32_t n = 0, size = 0;
  ASSERT_EQ(getDomainUuidNumAndSize(&info, 1, 4294967295u, 0, &n, &size), 0);
  uint64_t get = 0, result = 0;
  // Passes on the size that the query returned, in the order a real reader of the map would use.
  ASSERT_EQ(createGetDomainUuidCmd(&info, 3, 1, size, 4294967295u, 0, &get), 0);
  ASSERT_EQ(executeGetDomainUuidCmd(&result, get), 0);
  ASSERT_EQ(releaseGetDomainUuidMapCmd(result, get), 0);
  uint64_t cmd = 0;
  ASSERT_EQ(createDomainUuidModifyCmd(&info, nullptr, 0, &cmd), 0);
  // Two ids of 16 bytes in a row. Byte 16 holds 17, so the second id has to begin with 17; the
  // bytes after it are zero.
  const uint8_t ids[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  ASSERT_EQ(addDomainUuidEntry("q.r", 2, ids, 11, 30, cmd), 0);
  ASSERT_EQ(executeDomainUuidModifyCmd(&info, 0, cmd), 0);
  ASSERT_EQ(releaseDomainUuidModifyCmd(cmd), 0);
  ASSERT_EQ(setDnsRevalDone(&info, 123), 0);
  ASSERT_EQ(bypassIdsFlow(10, 20, 30), 0u);
  ASSERT_EQ(dropIdsFlow(11, 21), 0u);
  char lib[24];
  std::snprintf(lib, sizeof lib, "0x%llx", static_cast<unsigned long long>(handleVar));
  const std::string L = lib;
  const auto calls = oc::calls();
  ASSERT_EQ(calls.size(), 11u);
  EXPECT_EQ(calls[0], "FW_GetDomainUuidNumAndSize " + L + " \"f1\" 0 1 4294967295 0 ptr ptr");
  // Finding the text at position 0 makes this a prefix test. It is used where the recorded call
  // ends in a value that the test does not spell out.
  EXPECT_EQ(calls[1].rfind("FW_CreateGetDomainUuidCmd " + L + " \"f1\" 0 3 1 " + std::to_string(size) +
                               " 4294967295 0 ptr", 0), 0u) << calls[1];
  EXPECT_EQ(calls[2].rfind("FW_ExecuteGetDomainUuidCmd " + L + " 0 ptr 0x", 0), 0u) << calls[2];
  EXPECT_EQ(calls[3].rfind("FW_ReleaseGetDomainUuidMapCmd " + L + " 0x", 0), 0u) << calls[3];
  EXPECT_EQ(calls[4], "FW_CreateDomainUuidModifyCmd " + L + " \"f1\" null 0 ptr");
  EXPECT_EQ(calls[5].rfind("FW_AddDomainUuidEntry \"q.r\" 2 ptr 11 30 0x", 0), 0u) << calls[5];
  EXPECT_EQ(calls[7].rfind("FW_ReleaseDomainUuidModifyCmd 0x", 0), 0u) << calls[7];
  EXPECT_EQ(calls[8], "FW_SetDNSRevalDone " + L + " \"f1\" 123");
  EXPECT_EQ(calls[9], "FW_BypassIDSFlow " + L + " 10 20 30");
  // The caller gave only 11 and 21; the last 1 is added by dropIdsFlow.
  EXPECT_EQ(calls[10], "FW_SetIDSFlowAttr " + L + " 11 21 1");
  oc::DomainIdEntry e;
  ASSERT_TRUE(oc::domainIds("f1", "q.r", &e));
  ASSERT_EQ(e.ids.size(), 2u);
  EXPECT_EQ(e.ids[1][0], 17);
  EXPECT_EQ(e.generation, 11u);
  EXPECT_EQ(e.ttl, 30u);
  EXPECT_EQ(oc::revalDone("f1"), std::vector<uint64_t>{123});
  // Successful calls log nothing.
  EXPECT_TRUE(lines.empty());
}

}  // namespace
