// The firewall stand-in: tables, journal, handle tracking, faults, attribute classes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "platform/journal/journal.h"
#include "platform/oxilfw/oxilfw.h"
#include "platform/oxilfw/oxilfw_control.h"
#include "platform_test_util.h"

namespace oc = oxilfw::control;

namespace {

// Calls the firewall library directly and checks its tables, its journal and its record of live
// handles. The fixture points the journal at a fresh file before opening the library, so an init
// line comes first in the counts below. Changes are gathered on a handle, take effect when that
// handle is set or executed, and the handle must then be released. What is still live at exit or
// at a journal flush is reported as a leak, so reading through readLines can itself add lines,
// while fileLines only looks at the file.
FilterInfo filter(const char* name, uint32_t index = 4) {
  FilterInfo f{};
  std::snprintf(f.filterName, sizeof f.filterName, "%s", name);
  std::snprintf(f.agentName, sizeof f.agentName, "velorn-sfw");
  f.indexWord = (7u << 24) | index;
  return f;
}

// The journal file as it stands: no flush first.
std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The journal after the end of a run (a flush, which also reports handles never released).
std::vector<std::string> readLines(const std::string& path) {
  // Not just a read: the flush writes leak lines and error messages for handles that are still
  // live.
  simplat::journal::flush();
  return fileLines(path);
}

// Standard error of `run()`, as written to the file behind it.
template <typename Run>
std::string stderrOf(Run run) {
  const std::string path = testutil::tempPath("stderr.txt");
  // Sends text buffered earlier to the real standard error before the descriptor changes.
  std::fflush(stderr);
  const int saved = dup(2);
  FILE* f = std::fopen(path.c_str(), "w");
  // Works on the descriptor, so output that bypasses the stdio stream is caught as well.
  dup2(fileno(f), 2);
  run();
  // Pushes the text of run() into the file while descriptor 2 still points there; after the next
  // line it would go to the real standard error.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(f);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path.c_str());
  return text;
}

class Oxilfw : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the tables, errors and handles kept by the process, so that tests don't depend on
    // their order.
    oc::reset();
    journal = testutil::tempPath("journal.jsonl");
    unlink(journal.c_str());
    // Set before FW_Initialize, so that the init line is in the file.
    oc::setJournal(journal);
    FwInitOption opt{"FWIODeviceName", "/dev/kiv-oxil"};
    uint32_t version = 0;
    ASSERT_EQ(FW_Initialize(0x10000, &version, 1, 2, &opt, &lib), FW_OK);
  }
  void TearDown() override {
    // Turned off before the file is removed, so that nothing more is written to it by the reset
    // below.
    oc::setJournal("");
    unlink(journal.c_str());
    oc::reset();
  }
  // Journal lines without their "seq" member, which the order test checks on its own.
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    // Cuts at the first comma, which ends the number: {"seq":5,"op":"exit"} becomes {"op":"exit"}.
    for (const std::string& l : readLines(journal)) out.push_back("{" + l.substr(l.find(',') + 1));
    return out;
  }
  std::string journal;
  uint64_t lib = 0;
  FilterInfo f1 = filter("f1");
};

// Goes through each kind of change once and compares the whole journal. Creating a handle, adding
// to it and releasing it leave no line; the set or execute writes one line with all that was
// gathered. Everything is released before the exit, so no leak line comes between.
TEST_F(Oxilfw, CommittedChangesBecomeJournalLines) {
  uint64_t a = 0;
  ASSERT_EQ(FW_CreateConnectionAttr(lib, &f1, 0, 0, 77, &a), FW_OK);
  FW_AddAttrINT(a, 0, 67);
  // The quote in the value checks that the journal escapes it.
  FW_AddAttrSTR(a, 4, "GE\"T", 4);
  FW_AddAttrDNS(a, 17, "a.b", 3, 1, 0, 9);
  // Starts at 1, so that the 0 expected at the end must have been written by the set call.
  uint32_t status = 1;
  ASSERT_EQ(FW_SetConnectionAttr(lib, &f1, 0, a, &status), FW_OK);
  FW_ReleaseConnectionAttr(a);

  uint64_t d = 0;
  // The length 4 counts the terminator after "a.b".
  ASSERT_EQ(FW_CreateDomain2IPHandle(lib, &f1, "a.b", 4, &d), FW_OK);
  FwIpAddress v4{}, v6{};
  v4.type = FW_IP_TYPE_V4;
  const uint8_t four[4] = {192, 0, 2, 1};
  std::memcpy(v4.addr, four, 4);
  v6.type = FW_IP_TYPE_V6;
  // Bytes in network order, written out in the journal as 2001:db8::1.
  v6.addr[0] = 0x20; v6.addr[1] = 0x01; v6.addr[2] = 0x0d; v6.addr[3] = 0xb8; v6.addr[15] = 1;
  FW_AddIPAddress(d, &v4, 300);
  FW_AddIPAddress(d, &v6, 60);
  ASSERT_EQ(FW_SetDomain2IP(lib, d), FW_OK);
  FW_ReleaseDomain2IPHandle(lib, d);
  ASSERT_EQ(FW_CreateDomain2IPHandle(lib, &f1, "c.d", 4, &d), FW_OK);
  ASSERT_EQ(FW_SetDomain2IP(lib, d), FW_OK);  // empty map
  FW_ReleaseDomain2IPHandle(lib, d);

  uint64_t cmd = 0;
  ASSERT_EQ(FW_CreateDomainUuidModifyCmd(lib, &f1, nullptr, 0, &cmd), FW_OK);
  uint8_t ids[16] = {};
  // Byte 8 is the first one of the fourth group in the text form, hence 0500 there.
  ids[8] = 5;
  FW_AddDomainUuidEntry("a.b", 1, ids, 3, 0, cmd);
  ASSERT_EQ(FW_ExecuteDomainUuidModifyCmd(lib, &f1, 0, cmd), FW_OK);
  FW_ReleaseDomainUuidModifyCmd(cmd);
  FW_SetDNSRevalDone(lib, &f1, 77);
  // Component 3 appears in the journal by its name, dns.
  FW_SetLibVerboseLevel(3, 2);
  FW_Exit(lib);

  const std::vector<std::string> want = {
      R"({"op":"init","filter":"","device":"/dev/kiv-oxil","client":2})",
      R"({"op":"conn_attr","filter":"f1","conn":77,"attrs":[{"key":0,"int":67},{"key":4,"str":"GE\"T"},{"key":17,"dns":{"domain":"a.b","rrtype":1,"rcode":0,"txn":9}}]})",
      R"({"op":"domain_ip","filter":"f1","domain":"a.b","addrs":[{"ip":"192.0.2.1","ttl":300},{"ip":"2001:db8::1","ttl":60}]})",
      R"({"op":"domain_ip","filter":"f1","domain":"c.d","addrs":[]})",
      R"({"op":"domain_ids","filter":"f1","domain":"a.b","ids":["00000000-0000-0000-0500-000000000000"],"generation":3,"ttl":0})",
      R"({"op":"reval_done","filter":"f1","conn":77})",
      R"({"op":"lib_level","filter":"","component":"dns","level":2})",
      R"({"op":"exit","filter":""})",
  };
  EXPECT_EQ(ops(), want);
  EXPECT_EQ(status, 0u);
}

// The first round stores key 0 twice (1 and 2) and key 1 once (771). The second sets only key 0 to
// 3: both older values of key 0 go, key 1 stays, and the new value is placed after it.
TEST_F(Oxilfw, LaterSetsReplaceOnlyTheirKeys) {
  for (int round = 0; round < 2; ++round) {
    uint64_t a = 0;
    FW_CreateConnectionAttr(lib, &f1, 0, 0, 5, &a);
    if (round == 0) {
      FW_AddAttrINT(a, 0, 1);
      FW_AddAttrINT(a, 0, 2);
      FW_AddAttrINT(a, 1, 771);
    } else {
      FW_AddAttrINT(a, 0, 3);
    }
    FW_SetConnectionAttr(lib, &f1, 0, a, nullptr);
    FW_ReleaseConnectionAttr(a);
  }
  const auto attrs = oc::connAttrs("f1", 5);
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0].key, 1u);
  EXPECT_EQ(attrs[0].intValue, 771);
  EXPECT_EQ(attrs[1].intValue, 3);
}

// The misused calls below return the same code, so the recorded error text is what tells a
// released handle, one of another kind and an unknown one apart.
TEST_F(Oxilfw, HandleMisuseIsReported) {
  uint64_t a = 0, d = 0;
  FW_CreateConnectionAttr(lib, &f1, 0, 0, 42, &a);
  FW_CreateDomain2IPHandle(lib, &f1, "x.y", 4, &d);
  // Both are still open here, and the leak report lists them in the order of creation.
  EXPECT_EQ(oc::liveHandleCount(), 2u);
  const auto leaks = oc::leakReport();
  ASSERT_EQ(leaks.size(), 2u);
  EXPECT_NE(leaks[0].find("attribute set"), std::string::npos);
  EXPECT_NE(leaks[0].find("conn 42"), std::string::npos);
  EXPECT_EQ(FW_ReleaseConnectionAttr(a), FW_OK);
  EXPECT_EQ(FW_ReleaseConnectionAttr(a), FW_ERR_BAD_HANDLE);
  EXPECT_EQ(FW_AddAttrINT(a, 0, 1), FW_ERR_BAD_HANDLE);
  EXPECT_EQ(FW_AddAttrINT(d, 0, 1), FW_ERR_BAD_HANDLE);  // wrong kind
  EXPECT_EQ(FW_ReleaseConnectionAttr(0xA1000000FFFFFFull), FW_ERR_BAD_HANDLE);
  const auto errors = oc::errors();
  // One error for each refused call, in call order; the first, valid release added none.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_NE(errors[0].find("used after release"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("used after release"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("not the expected attribute set"), std::string::npos) << errors[2];
  EXPECT_NE(errors[3].find("unknown attribute set"), std::string::npos) << errors[3];
  FW_ReleaseDomain2IPHandle(lib, d);
  EXPECT_EQ(oc::liveHandleCount(), 0u);
}

// Handles still live when the library is closed are reported as leaks, once.
TEST_F(Oxilfw, ExitReportsLeaks) {
  uint64_t a = 0, d = 0;
  ASSERT_EQ(FW_CreateConnectionAttr(lib, &f1, 0, 0, 42, &a), FW_OK);
  ASSERT_EQ(FW_CreateDomain2IPHandle(lib, &f1, "x.y", 4, &d), FW_OK);
  // Released, so that only the attribute set is left to report.
  ASSERT_EQ(FW_ReleaseDomain2IPHandle(lib, d), FW_OK);
  // An ASSERT inside the lambda would leave only the lambda, not the test.
  const std::string err = stderrOf([&] { ASSERT_EQ(FW_Exit(lib), FW_OK); });
  // Read without a flush, which shows that FW_Exit itself got the lines into the file.
  const auto lines = fileLines(journal);
  // The init, the leak and the exit. The leak has to come before the exit line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].substr(lines[1].find(',')),
            ",\"op\":\"leak\",\"filter\":\"f1\",\"handle\":\"" + hex(a) + "\",\"kind\":\"attribute set\",\"conn\":42}");
  EXPECT_NE(lines[2].find("\"op\":\"exit\""), std::string::npos) << lines[2];
  EXPECT_EQ(err, "oxilfw: ERROR attribute set " + hex(a) + " (filter f1, conn 42) never released\n");
  EXPECT_EQ(readLines(journal).size(), 3u);  // not reported again
  // Reporting a leak does not end the handle: it can still be released, even with the library
  // closed.
  EXPECT_EQ(FW_ReleaseConnectionAttr(a), FW_OK);
}

// A replay ends with a journal flush and then _exit, without FW_Exit: the flush reports what was
// never released.
TEST_F(Oxilfw, EndOfRunFlushReportsHandlesNeverReleased) {
  uint64_t a = 0, d = 0;
  ASSERT_EQ(FW_CreateConnectionAttr(lib, &f1, 0, 0, 7, &a), FW_OK);
  ASSERT_EQ(FW_CreateDomain2IPHandle(lib, &f1, "x.y", 4, &d), FW_OK);
  ASSERT_EQ(FW_ReleaseConnectionAttr(a), FW_OK);
  std::vector<std::string> lines;
  // The flush inside readLines makes the report, so it has to run while standard error is being
  // captured.
  const std::string err = stderrOf([&] { lines = readLines(journal); });
  // The init and the leak; the library was not closed, so there is no exit line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(lines[1].find(',')),
            ",\"op\":\"leak\",\"filter\":\"f1\",\"handle\":\"" + hex(d) + "\",\"kind\":\"domain-to-ip handle\"}");
  EXPECT_EQ(err, "oxilfw: ERROR domain-to-ip handle " + hex(d) + " (filter f1, domain x.y) never released\n");
  EXPECT_EQ(oc::journalLeaks(), 0u);  // reported once
  // Still counted as live, since a report is not a release.
  EXPECT_EQ(oc::liveHandleCount(), 1u);
}

// Run as a child by the test below: programs a flow, closes the library and ends the process
// with _exit straight away, as the daemon may.
TEST(OxilfwChild, ExitsRightAfterTheLibrary) {
  // Skipped in a normal run, because the body would end the whole test process.
  if (std::getenv("OXILFW_TEST_CHILD") == nullptr) GTEST_SKIP() << "run by ExitLeavesTheJournalWritten";
  FwInitOption opt{"FWIODeviceName", "/dev/kiv-oxil"};
  uint64_t lib = 0, a = 0;
  FilterInfo f1 = filter("f1");
  FW_Initialize(0x10000, nullptr, 1, 2, &opt, &lib);
  for (uint64_t conn = 1; conn <= 100; ++conn) {
    FW_CreateConnectionAttr(lib, &f1, 0, 0, conn, &a);
    FW_AddAttrINT(a, 0, 67);
    FW_SetConnectionAttr(lib, &f1, 0, a, nullptr);
    // The last set, for connection 100, is kept, so that the exit has one leak to write.
    if (conn < 100) FW_ReleaseConnectionAttr(a);
  }
  FW_Exit(lib);
  // Runs no exit handlers and no destructors, so whatever FW_Exit has not yet written is lost.
  _exit(0);
}

TEST(OxilfwExit, ExitLeavesTheJournalWritten) {
  const std::string path = testutil::tempPath("exit-journal.jsonl");
  unlink(path.c_str());
  // readlink adds no terminator. The zeroed buffer and the size reduced by one provide it.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // Starts this same program again with only the child test selected. The journal path goes
  // through the environment, so the child journals without calling setJournal.
  ASSERT_EQ(std::system(("OXILFW_JOURNAL=" + path + " OXILFW_TEST_CHILD=1 " + self +
                         " --gtest_filter=OxilfwChild.* >/dev/null 2>&1").c_str()), 0);
  const auto lines = fileLines(path);
  ASSERT_EQ(lines.size(), 103u);  // init, 100 sets, a leak, exit
  EXPECT_NE(lines[101].find("\"op\":\"leak\""), std::string::npos) << lines[101];
  EXPECT_NE(lines[102].find("\"op\":\"exit\""), std::string::npos) << lines[102];
  unlink(path.c_str());
}

// Each refused call has one thing wrong and differs from a valid call only in that. None of them
// may leave a handle behind, which the count at the end confirms.
TEST_F(Oxilfw, CallsNeedTheOpenLibraryAndValidRecords) {
  uint64_t a = 0;
  FilterInfo noVersion = f1;
  // Drops the 7 from the top byte and keeps the index; the record is then treated as not found.
  noVersion.indexWord = 4;
  FilterInfo noName = filter("");
  EXPECT_EQ(FW_CreateConnectionAttr(lib, &noVersion, 0, 0, 1, &a), FW_ERR_NOT_FOUND);
  EXPECT_EQ(FW_CreateConnectionAttr(lib, &noName, 0, 0, 1, &a), FW_ERR_NOT_FOUND);
  EXPECT_EQ(FW_CreateConnectionAttr(lib + 1, &f1, 0, 0, 1, &a), FW_ERR_NOT_OPEN);
  uint64_t d = 0;
  EXPECT_EQ(FW_CreateDomain2IPHandle(lib, &f1, "abc", 3, &d), FW_ERR_INVALID);  // length without NUL
  EXPECT_EQ(FW_Exit(lib), FW_OK);
  // The very same handle is refused once the library is closed.
  EXPECT_EQ(FW_CreateConnectionAttr(lib, &f1, 0, 0, 1, &a), FW_ERR_NOT_OPEN);
  EXPECT_EQ(oc::liveHandleCount(), 0u);
}

// A failure is written as name, call number and code, and a star stands for every call. With 2 and
// 99 the first and third calls work and the second gives 99, while each set gives 7.
TEST_F(Oxilfw, FaultsHitTheNthCallOnly) {
  ASSERT_TRUE(oc::parseFailures("FW_AddAttrINT:2:99,FW_SetConnectionAttr:*:7"));
  uint64_t a = 0;
  FW_CreateConnectionAttr(lib, &f1, 0, 0, 1, &a);
  EXPECT_EQ(FW_AddAttrINT(a, 0, 1), FW_OK);
  EXPECT_EQ(FW_AddAttrINT(a, 0, 2), 99u);
  EXPECT_EQ(FW_AddAttrINT(a, 0, 3), FW_OK);
  EXPECT_EQ(FW_SetConnectionAttr(lib, &f1, 0, a, nullptr), 7u);
  EXPECT_EQ(FW_SetConnectionAttr(lib, &f1, 0, a, nullptr), 7u);
  FW_ReleaseConnectionAttr(a);
  // A set that was made to fail stores nothing.
  EXPECT_TRUE(oc::connAttrs("f1", 1).empty());
  // Refused forms: no number or code, call number 0, no code, no name, a number that is not one,
  // and a field too many.
  for (const char* bad : {"FW_AddAttrINT", "FW_AddAttrINT:0:1", "FW_X:1:", ":1:2", "FW_X:one:2", "FW_X:1:2:3"})
    EXPECT_FALSE(oc::parseFailures(bad)) << bad;
  // From the environment at reset.
  setenv("OXILFW_FAIL", "FW_ReleaseConnectionAttr:1:5", 1);
  // The variable is read by the reset, so it has to be set before and can be removed right after;
  // left in place it would also arm later tests.
  oc::reset();
  unsetenv("OXILFW_FAIL");
  FwInitOption opt{"FWIODeviceName", "/dev/kiv-oxil"};
  ASSERT_EQ(FW_Initialize(0x10000, nullptr, 1, 2, &opt, &lib), FW_OK);
  FW_CreateConnectionAttr(lib, &f1, 0, 0, 1, &a);
  // A failed release leaves the handle live, so the second attempt succeeds.
  EXPECT_EQ(FW_ReleaseConnectionAttr(a), 5u);
  EXPECT_EQ(FW_ReleaseConnectionAttr(a), FW_OK);
}

// Follows the whole path of a reader: ask for count and size, create the command with them,
// execute it, read by index, release. Of the three entries, the one with the older generation (3
// against 5) and the marked one come back with the revalidation flag, the third without it.
TEST_F(Oxilfw, RevalidationReadsBackStaleEntries) {
  oc::putDomainIds("f1", "old.example", {{}, 3, 30, false});
  oc::putDomainIds("f1", "new.example", {{{}}, 5, 60, false});
  oc::putDomainIds("f1", "marked.example", {{}, 5, 90, false});
  oc::markForRevalidation("f1", "marked.example");
  uint32_t count = 0, size = 0;
  ASSERT_EQ(FW_GetDomainUuidNumAndSize(lib, &f1, 0, 1, 10, 11, &count, &size), FW_OK);
  EXPECT_EQ(count, 3u);
  uint64_t get = 0, result = 0;
  ASSERT_EQ(FW_CreateGetDomainUuidCmd(lib, &f1, 0, 3, 1, size, 10, 11, &get), FW_OK);
  char domain[256];
  uint64_t gen = 0, expiry = 0;
  uint32_t ids = 0, len = 0, idx = 0, fidx = 0, ttl = 0;
  uint8_t reval = 0;
  EXPECT_EQ(FW_GetDomainUuidEntry(0, 1, domain, &gen, &ids, &len, &idx, &fidx, &expiry, &ttl, &reval, get),
            FW_ERR_INVALID);  // not executed yet
  ASSERT_EQ(FW_ExecuteGetDomainUuidCmd(lib, 0, &result, get), FW_OK);
  // Keyed by name, so the test doesn't rely on the order in which entries are returned.
  std::map<std::string, std::pair<uint8_t, uint32_t>> seen;
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_EQ(FW_GetDomainUuidEntry(i, 1, domain, &gen, &ids, &len, &idx, &fidx, &expiry, &ttl, &reval, get), FW_OK);
    seen[domain] = {reval, ttl};
    // The index from the filter record, where filter() puts 4 by default.
    EXPECT_EQ(fidx, 4u);
  }
  // Indexes run from 0 to count - 1, so the count itself is just past the end.
  EXPECT_EQ(FW_GetDomainUuidEntry(count, 1, domain, &gen, &ids, &len, &idx, &fidx, &expiry, &ttl, &reval, get),
            FW_ERR_NOT_FOUND);
  EXPECT_EQ(seen["old.example"], std::make_pair(uint8_t{1}, 30u));
  EXPECT_EQ(seen["new.example"], std::make_pair(uint8_t{0}, 60u));
  EXPECT_EQ(seen["marked.example"], std::make_pair(uint8_t{1}, 90u));
  // A result that doesn't belong to the command is refused and nothing is released, so the correct
  // call after it still works.
  EXPECT_EQ(FW_ReleaseGetDomainUuidMapCmd(lib, result + 1, get), FW_ERR_INVALID);
  EXPECT_EQ(FW_ReleaseGetDomainUuidMapCmd(lib, result, get), FW_OK);
  EXPECT_EQ(oc::liveHandleCount(), 0u);
}

// DNS learning may add entries between the size query and the get command: every entry the
// query counted can still be read with the count it gave, the stale one included.
TEST_F(Oxilfw, EntriesAddedAfterTheSizeQueryDoNotHideCountedOnes) {
  oc::putDomainIds("f1", "b.example", {{}, 5, 30, false});
  oc::putDomainIds("f1", "c.example", {{}, 5, 30, false});
  // The stale entry sorts last, so it would be the first to be lost if the new name took up room
  // in the buffer.
  oc::putDomainIds("f1", "d.example", {{}, 5, 30, true});
  uint32_t count = 0, size = 0;
  ASSERT_EQ(FW_GetDomainUuidNumAndSize(lib, &f1, 0, 1, 10, 11, &count, &size), FW_OK);
  ASSERT_EQ(count, 3u);
  // Learned meanwhile: a name that sorts before the others, as long as the stale one.
  uint64_t cmd = 0;
  ASSERT_EQ(FW_CreateDomainUuidModifyCmd(lib, &f1, nullptr, 0, &cmd), FW_OK);
  // Has the same length as "d.example". With a buffer sized for three entries and filled in name
  // order, a, b and c would fit and d would be missing.
  ASSERT_EQ(FW_AddDomainUuidEntry("a.example", 0, nullptr, 5, 30, cmd), FW_OK);
  ASSERT_EQ(FW_ExecuteDomainUuidModifyCmd(lib, &f1, 0, cmd), FW_OK);
  ASSERT_EQ(FW_ReleaseDomainUuidModifyCmd(cmd), FW_OK);
  uint64_t get = 0, result = 0;
  ASSERT_EQ(FW_CreateGetDomainUuidCmd(lib, &f1, 0, 3, 1, size, 10, 11, &get), FW_OK);
  ASSERT_EQ(FW_ExecuteGetDomainUuidCmd(lib, 0, &result, get), FW_OK);
  std::map<std::string, uint8_t> read;
  // Uses the count from before the addition, as a reader unaware of the new entry would.
  for (uint32_t i = 0; i < count; ++i) {
    char domain[256];
    uint64_t gen = 0, expiry = 0;
    uint32_t ids = 0, len = 0, idx = 0, fidx = 0, ttl = 0;
    uint8_t reval = 0;
    ASSERT_EQ(FW_GetDomainUuidEntry(i, 1, domain, &gen, &ids, &len, &idx, &fidx, &expiry, &ttl, &reval, get), FW_OK)
        << "entry " << i;
    read[domain] = reval;
  }
  // The new name is not among the three read, and d.example keeps its flag.
  const std::map<std::string, uint8_t> want = {{"b.example", 0}, {"c.example", 0}, {"d.example", 1}};
  EXPECT_EQ(read, want);
  EXPECT_EQ(FW_ReleaseGetDomainUuidMapCmd(lib, result, get), FW_OK);
}

TEST_F(Oxilfw, LibraryLevelsPerComponent) {
  EXPECT_EQ(FW_StringToComponent("dns"), 3u);
  EXPECT_EQ(FW_StringToComponent("nope"), FW_COMPONENT_UNKNOWN);
  // Turning a number into a name and back must give the same number, so no two components may
  // share a name.
  for (uint32_t c = 0; c < FW_COMPONENT_COUNT; ++c) EXPECT_EQ(FW_StringToComponent(FW_ComponentToString(c)), c);
  EXPECT_STREQ(FW_ComponentToString(19), "unknown");
  uint32_t level = 9;
  // 18 is the highest number accepted; 19 is refused for both setting and reading.
  EXPECT_EQ(FW_SetLibVerboseLevel(18, 4), FW_OK);
  EXPECT_EQ(FW_GetLibVerboseLevel(18, &level), FW_OK);
  EXPECT_EQ(level, 4u);
  EXPECT_NE(FW_GetLibVerboseLevel(19, &level), FW_OK);
  EXPECT_NE(FW_SetLibVerboseLevel(19, 1), FW_OK);
}

// Covers the lookup of keys by name and the attribute class: what it stores, how it sorts and what
// it refuses.
TEST_F(Oxilfw, AttributeKeysAndLayer7Attributes) {
  const OxilFirewall::FWAttrKey* k = OxilFirewall::str2attrkey("DOMAIN_NAME");
  ASSERT_NE(k, nullptr);
  uint16_t second;
  // Reads the raw bytes at offset 2, so the test depends on the layout of the struct and not on
  // the name of the field. Copying avoids reading through a pointer of the wrong type.
  std::memcpy(&second, reinterpret_cast<const char*>(k) + 2, 2);  // the second 16-bit field
  EXPECT_EQ(second, 7);
  EXPECT_EQ(OxilFirewall::str2attrkey("APP_ID")->keyId, 0);
  // An unknown name gives null and not a default key, and upper and lower case differ.
  EXPECT_EQ(OxilFirewall::str2attrkey("IDS"), nullptr);
  EXPECT_EQ(OxilFirewall::str2attrkey("domain_name"), nullptr);

  using OxilFirewall::COxilFWL7Attribute;
  std::array<unsigned char, 16> id{};
  id[8] = 5;
  COxilFWL7Attribute a(OxilFirewall::FW_ATTR_KEY_DOMAIN_NAME, id, "*.example.com", OxilFirewall::FW_ATTR_OP_EQUALS);
  EXPECT_EQ(a.getString(), "*.example.com");
  EXPECT_EQ(a.getUUID(), id);
  std::array<unsigned char, 16> id2 = id;
  id2[8] = 6;
  COxilFWL7Attribute b(OxilFirewall::FW_ATTR_KEY_DOMAIN_NAME, id2, "*.example.com", OxilFirewall::FW_ATTR_OP_EQUALS);
  COxilFWL7Attribute a2(OxilFirewall::FW_ATTR_KEY_DOMAIN_NAME, id, "*.example.com", OxilFirewall::FW_ATTR_OP_EQUALS);
  // Key, text and operator are equal, so the id decides: byte 8 is 5 in one and 6 in the other.
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  // Equal attributes must not sort before each other in either direction, or ordered containers
  // would hold them as different elements.
  EXPECT_FALSE(a < a2);
  EXPECT_FALSE(a2 < a);
  struct Bad { uint16_t key; std::string text; uint32_t op; };
  // In turn: empty text, text of 256 characters, an unknown key and an unknown operator.
  const Bad bad[] = {{7, "", 0}, {7, std::string(256, 'a'), 0}, {99, "x", 0}, {7, "x", 9}};
  for (const Bad& c : bad) {
    // The casts let values without an enumerator reach the constructor, which has to check them
    // itself.
    EXPECT_THROW(COxilFWL7Attribute(static_cast<OxilFirewall::FWAttrKeyID>(c.key), id, c.text,
                                    static_cast<OxilFirewall::FwAttrOperator>(c.op)),
                 OxilFirewall::COxilFWException);
  }
  // The loop above already requires the throw; this looks at the reason given in the text.
  try {
    COxilFWL7Attribute(OxilFirewall::FW_ATTR_KEY_DOMAIN_NAME, id, "", OxilFirewall::FW_ATTR_OP_EQUALS);
  } catch (const OxilFirewall::COxilFWException& e) {
    EXPECT_NE(std::string(e.what()).find("empty"), std::string::npos);
  }
}

// Six threads write through the library, and now and then straight to the journal, so both ways
// must share one numbering and never mix their bytes within a line.
TEST_F(Oxilfw, ConcurrentWritersKeepLinesWholeAndSequenced) {
  constexpr int kThreads = 6, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        uint64_t a = 0;
        // Gives every set its own connection number, since i stays below 1000: thread 2 at step 5
        // uses 2005.
        FW_CreateConnectionAttr(lib, &f1, 0, 0, t * 1000 + i, &a);
        FW_AddAttrSTR(a, 4, "a fairly long text value to make lines longer than a few bytes", 60);
        FW_SetConnectionAttr(lib, &f1, 0, a, nullptr);
        FW_ReleaseConnectionAttr(a);
        if (i % 10 == 0) simplat::journal::append({{"op", "send"}, {"filter", "f1"}});
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto lines = readLines(journal);
  // One init line, 1200 sets and 120 direct events make 1321. A leaked handle would add a line
  // here.
  ASSERT_EQ(lines.size(), 1u + kThreads * kEach + kThreads * kEach / 10);
  uint64_t previous = 0;
  for (const std::string& l : lines) {
    ASSERT_EQ(l.rfind("{\"seq\":", 0), 0u) << l;
    ASSERT_EQ(l.back(), '}') << l;
    // Skips the 7 characters before the number; the conversion stops at the comma.
    const uint64_t seq = std::stoull(l.substr(7));
    // Asks only for rising numbers in file order, not for numbers without gaps.
    EXPECT_GT(seq, previous);
    previous = seq;
  }
  EXPECT_EQ(oc::liveHandleCount(), 0u);
}

}  // namespace
