// Domain revalidation against the firewall stand-in: the normal run, and each firewall call
// failing once (error line, clean-up, releases, whether the revalidation is reported done).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classify/classify_fixture.h"
#include "datapath/domain_revalidation.h"
#include "support/log_capture.h"

namespace {

namespace fwc = oxilfw::control;

class RevalidationTest : public clstest::FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    seed();
    // The number beside a pattern comes back in byte 8 of the id made for it, which is how the
    // tests tell whose pattern matched.
    installTrie({{"a\\.example", 1}, {"b\\.example", 2}}, 9);
    record.filterHash = clstest::kFilterHash;
    record.connId = 42;
    record.revalParam = 7;
    record.flags = kPacketFlagRevalidate;
  }
  // Two entries marked for revalidation and one that is not, all of generation 1.
  static void seed() {
    fwc::DomainIdEntry stale;
    stale.ids = {idOf(7)};
    stale.generation = 1;
    stale.ttl = 50;
    stale.markedForRevalidation = true;
    fwc::putDomainIds(clstest::kFilterName, "a.example", stale);
    fwc::putDomainIds(clstest::kFilterName, "b.example", stale);
    stale.markedForRevalidation = false;
    fwc::putDomainIds(clstest::kFilterName, "c.example", stale);
  }
  static fwc::DomainIdEntry entry(const std::string& domain) {
    fwc::DomainIdEntry e{};
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. An absent domain fails the test and the caller goes on.
    EXPECT_TRUE(fwc::domainIds(clstest::kFilterName, domain, &e)) << domain;
    return e;
  }
  bool reportedDone() {
    for (uint64_t c : fwc::revalDone(clstest::kFilterName))
      if (c == 42) return true;
    return false;
  }
  PacketRecord record;
};

// Ids and generation are replaced while the TTL is carried over: a.example goes from generation 1
// to 9 and keeps its TTL of 50. All three entries are read, but the modify command runs once per
// flagged entry, so twice.
TEST_F(RevalidationTest, FlaggedEntriesGetFreshIdsAndGeneration) {
  kivtest::LogCapture log;
  quendel::revalidateDomains(record);
  EXPECT_TRUE(log.contains("Revalidating domains to generation number 9"));
  EXPECT_FALSE(log.contains("Cleaning up"));
  EXPECT_FALSE(log.contains("LUMO001"));
  const fwc::DomainIdEntry a = entry("a.example");
  ASSERT_EQ(a.ids.size(), 1u);
  EXPECT_EQ(a.ids[0][8], 1);  // a's pattern only
  EXPECT_EQ(a.generation, 9u);
  EXPECT_EQ(a.ttl, 50u);
  const fwc::DomainIdEntry b = entry("b.example");
  ASSERT_EQ(b.ids.size(), 1u);
  EXPECT_EQ(b.ids[0][8], 2);
  EXPECT_EQ(entry("c.example").generation, 1u);  // not flagged: read, not written
  EXPECT_EQ(fwc::callCount("FW_ExecuteDomainUuidModifyCmd"), 2u);
  EXPECT_EQ(fwc::callCount("FW_GetDomainUuidEntry"), 3u);
  EXPECT_TRUE(reportedDone());
  EXPECT_EQ(fwc::liveHandleCount(), 0u);
  EXPECT_TRUE(fwc::errors().empty());
}

// With an empty trie a flagged entry is still written: its old id is dropped and its generation
// moves to 4, so the stale id does not stay in force.
TEST_F(RevalidationTest, UnmatchedEntryIsWrittenWithNoIds) {
  installTrie({}, 4);
  quendel::revalidateDomains(record);
  const fwc::DomainIdEntry a = entry("a.example");
  EXPECT_TRUE(a.ids.empty());
  EXPECT_EQ(a.generation, 4u);
  EXPECT_EQ(a.ttl, 50u);
  EXPECT_TRUE(reportedDone());
}

TEST_F(RevalidationTest, EmptyMapAndUnknownFilter) {
  // Empties the seeded map, after which the library is initialised again before it is used.
  fwc::reset();
  ASSERT_EQ(initFirewallLib(&fwHandle), 0);
  {
    kivtest::LogCapture log;
    quendel::revalidateDomains(record);
    EXPECT_EQ(fwc::callCount("FW_GetDomainUuidEntry"), 0u);
    EXPECT_TRUE(reportedDone());
    // Both handles are created even when there is no entry to walk, and both have to be released.
    EXPECT_EQ(fwc::callCount("FW_ReleaseDomainUuidModifyCmd"), 1u);
    EXPECT_EQ(fwc::callCount("FW_ReleaseGetDomainUuidMapCmd"), 1u);
    EXPECT_FALSE(log.contains("Cleaning up"));
  }
  fwc::reset();
  ASSERT_EQ(initFirewallLib(&fwHandle), 0);
  kivtest::LogCapture log;
  record.filterHash = clstest::kUnknownFilterHash;
  quendel::revalidateDomains(record);
  // An unknown filter ends the run before any handle is made, so there is nothing to clean up.
  EXPECT_EQ(log.count("failed to find filter with hash (39321)"), 1u);
  EXPECT_FALSE(log.contains("Cleaning up"));
  EXPECT_EQ(fwc::callCount("FW_GetDomainUuidNumAndSize"), 0u);
  EXPECT_EQ(fwc::callCount("FW_CreateDomainUuidModifyCmd"), 0u);
}

TEST_F(RevalidationTest, RangeSuccessorWrapsAtThirtyTwoBits) {
  fwc::recordCalls(true);
  record.revalParam = 4294967295u;
  quendel::revalidateDomains(record);
  bool seen = false;
  for (const std::string& call : fwc::calls()) {
    if (call.rfind("FW_GetDomainUuidNumAndSize", 0) == 0) {
      seen = true;
      // The number after revalParam is its successor kept in 32 bits, so 4294967295 is followed by
      // 0. The spaces in the searched text prevent a match inside a longer number.
      EXPECT_NE(call.find(" 4294967295 0 "), std::string::npos) << call;
    }
  }
  EXPECT_TRUE(seen);
  fwc::recordCalls(false);
}

// The release counts show how far a run got. Before any handle exists both are 0; when the modify
// handle cannot be created, only the map handle is released; later steps release both. A release
// that fails is called again by the clean-up, hence the 2, and done stays true there because the
// report went out before the releases.
TEST_F(RevalidationTest, EachFirewallCallFailingOnce) {
  struct Case {
    const char* function;
    uint64_t nth;
    const char* message;
    bool done;               // revalidation reported done
    uint64_t modifyReleases;  // calls of FW_ReleaseDomainUuidModifyCmd
    uint64_t getReleases;     // calls of FW_ReleaseGetDomainUuidMapCmd
  };
  const std::vector<Case> cases = {
      {"FW_GetDomainUuidNumAndSize", 1, "failed to get domain uuid map number and size", false, 0, 0},
      {"FW_CreateGetDomainUuidCmd", 1, "failed to create domain to uuid map handle", false, 0, 0},
      {"FW_CreateDomainUuidModifyCmd", 1, "failed to create domain to uuid connection handle", false, 0, 1},
      {"FW_ExecuteGetDomainUuidCmd", 1, "failed to execute get domain uuid map", false, 1, 1},
      {"FW_GetDomainUuidEntry", 1, "failed to get domain uuid entry", false, 1, 1},
      {"FW_GetDomainUuidEntry", 3, "failed to get domain uuid entry", false, 1, 1},
      {"FW_AddDomainUuidEntry", 1, "failed to add domain to uuid entry", false, 1, 1},
      {"FW_AddDomainUuidEntry", 2, "failed to add domain to uuid entry", false, 1, 1},
      {"FW_ExecuteDomainUuidModifyCmd", 1, "failed to set domain to uuid mapping", false, 1, 1},
      {"FW_SetDNSRevalDone", 1, "failed to set DNS revalidation to done.", false, 1, 1},
      {"FW_ReleaseDomainUuidModifyCmd", 1, "failed to release domain to uuid handle", true, 2, 1},
      {"FW_ReleaseGetDomainUuidMapCmd", 1, "failed to release domain uuid map handle", true, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " #" + std::to_string(c.nth));
    // Starts the call counting afresh, so that nth refers to calls made in this case.
    fwc::reset();
    ASSERT_EQ(initFirewallLib(&fwHandle), 0);
    seed();
    fwc::failCall(c.function, c.nth, 5);
    kivtest::LogCapture log;
    quendel::revalidateDomains(record);
    EXPECT_EQ(log.count(c.message), 1u);
    EXPECT_EQ(log.count("Cleaning up"), 1u);
    EXPECT_EQ(log.count("LUMO001"), 1u);  // only the step's own line: the clean-up succeeded
    EXPECT_EQ(reportedDone(), c.done);
    EXPECT_EQ(fwc::callCount("FW_ReleaseDomainUuidModifyCmd"), c.modifyReleases);
    EXPECT_EQ(fwc::callCount("FW_ReleaseGetDomainUuidMapCmd"), c.getReleases);
    // Holds for the failing releases too: the second call made by the clean-up has to free the
    // handle.
    EXPECT_EQ(fwc::liveHandleCount(), 0u) << ::testing::PrintToString(fwc::leakReport());
    EXPECT_TRUE(fwc::errors().empty()) << ::testing::PrintToString(fwc::errors());
    // Entries are written one at a time, and a later failure does not undo the earlier ones.
    if (std::string(c.function) == "FW_AddDomainUuidEntry" && c.nth == 2) {
      EXPECT_EQ(entry("a.example").generation, 9u);  // the first flagged entry was written
      EXPECT_EQ(entry("b.example").generation, 1u);
    }
  }
}

}  // namespace
