// DNS transactions of a flow and their programming into the firewall stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classify/classify_fixture.h"
#include "classify/dns_flow_state.h"
#include "datapath/flow_entry.h"
#include "support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fwc = oxilfw::control;

Bytes header(uint16_t id, bool response, uint8_t rcode = 0) {
  return {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), response ? uint8_t(0x81) : uint8_t(0x01),
          static_cast<uint8_t>((response ? 0x80 : 0x00) | rcode), 0, 1, 0, 1, 0, 0, 0, 0};
}

Bytes aRecord(uint8_t last, uint32_t ttl) {
  return {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, static_cast<uint8_t>(ttl >> 24),
          static_cast<uint8_t>(ttl >> 16), static_cast<uint8_t>(ttl >> 8), static_cast<uint8_t>(ttl),
          0x00, 0x04, 192, 0, 2, last};
}

class DnsTest : public clstest::FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    flow.connId = 42;
    flow.filterHash = clstest::kFilterHash;
  }
  DnsFlowState& dns() { return flow.dnsState; }
  void query(uint16_t id, const std::string& name) {
    Bytes h = header(id, false);
    dns().processDNSAttribute(&flow, QueryHeader, h.data(), 12);
    dns().processDNSAttribute(&flow, QueryName, reinterpret_cast<const uint8_t*>(name.data()),
                              static_cast<uint32_t>(name.size()));
  }
  void answer(uint16_t id, uint8_t rcode = 0) {
    Bytes h = header(id, true, rcode);
    dns().processDNSAttribute(&flow, ResponseHeader, h.data(), 12);
  }
  void addA(uint8_t last, uint32_t ttl) {
    Bytes r = aRecord(last, ttl);
    dns().processDNSAttribute(&flow, AnswerRecord, r.data(), static_cast<uint32_t>(r.size()));
  }
  void addCname(const std::string& name, uint32_t ttl) {
    dns().lastTtl = ttl;
    dns().processCnameRR(&flow, reinterpret_cast<const uint8_t*>(name.data()),
                         static_cast<int32_t>(name.size()));
  }
  // Runs the callback; returns {errors, timeouts}.
  std::pair<uint32_t, uint32_t> callback(time_t now = time(nullptr)) {
    uint32_t errors = 0, timeouts = 0;
    dns().classifyCallBackAt(&flow, errors, timeouts, now);
    return {errors, timeouts};
  }
  std::vector<std::string> ips(const std::string& domain) {
    std::vector<fwc::IpEntry> entries;
    std::vector<std::string> out;
    if (!fwc::domainIps(clstest::kFilterName, domain, &entries)) return {"<none>"};
    for (const auto& e : entries) out.push_back(e.ip + "/" + std::to_string(e.ttl));
    return out;
  }
  FlowEntry flow;
};

TEST_F(DnsTest, TransactionsByIdAndDuplicates) {
  kivtest::LogCapture log;
  Bytes shortHeader = header(1, false);
  dns().createTransaction(&flow, shortHeader.data(), 11);
  EXPECT_TRUE(dns().txns.empty());
  EXPECT_EQ(log.count("invalid input"), 1u);

  uint64_t dup0, miss0, dup1, miss1;
  dns().getDnsTxnCounters(dup0, miss0);
  Bytes h = header(0x1234, false);
  dns().createTransaction(&flow, h.data(), 12);
  ASSERT_EQ(dns().txns.size(), 1u);
  EXPECT_EQ(dns().txns[0].id, 4660u);

  query(1, "one");
  query(2, "two");
  dns().txns[1].lastSeen = 5;
  Bytes again = header(1, false);
  dns().processDNSAttribute(&flow, QueryHeader, again.data(), 12);
  dns().getDnsTxnCounters(dup1, miss1);
  EXPECT_EQ(dup1, dup0 + 1);
  EXPECT_EQ(dns().txns.size(), 3u);
  EXPECT_GT(dns().txns[1].lastSeen, 5);
  EXPECT_EQ(dns().currentTxnId, 2u);  // the duplicate does not become current
  const std::string renamed = "Renamed.Two";
  dns().processDNSQueryName(&flow, reinterpret_cast<const uint8_t*>(renamed.data()),
                            static_cast<int32_t>(renamed.size()));
  EXPECT_EQ(dns().txns[2].qname, "renamed.two");
  EXPECT_EQ(dns().txns[1].qname, "one");

  dns().processDNSAttribute(&flow, 4, h.data(), 12);
  EXPECT_EQ(log.count("Unknown DNS attribute 4"), 1u);
  dns().processDNSQueryName(&flow, nullptr, 3);
  EXPECT_EQ(log.count("invalid input query name buffer"), 1u);
  // A name with a control byte is refused, not learned with the byte or without it.
  const std::string control = std::string("\x01\x02\x03") + ".example.com";
  dns().processDNSQueryName(&flow, reinterpret_cast<const uint8_t*>(control.data()),
                            static_cast<int32_t>(control.size()));
  EXPECT_EQ(log.count("invalid input query name buffer"), 2u);
  EXPECT_EQ(dns().txns[2].qname, "renamed.two");
}

TEST_F(DnsTest, QueryNamesCollectIdsOfEveryMatchingName) {
  installTrie({{"myhost\\.lab", 1}, {"other\\.lab", 2}, {".*\\.lab", 3}});
  query(7, "MyHost.Lab");
  EXPECT_EQ(dns().txns[0].qname, "myhost.lab");
  const std::string second = "other.lab";
  dns().processDNSQueryName(&flow, reinterpret_cast<const uint8_t*>(second.data()),
                            static_cast<int32_t>(second.size()));
  EXPECT_EQ(dns().txns[0].qname, "other.lab");
  UuidSet expected = {idOf(1), idOf(2), idOf(3)};
  EXPECT_EQ(dns().txns[0].uuids, expected);
}

TEST_F(DnsTest, CallbackOutcomes) {
  // Nothing open: flags untouched.
  dns().allTxnsProgrammed = true;
  EXPECT_EQ(callback(), std::make_pair(0u, 0u));
  EXPECT_TRUE(dns().allTxnsProgrammed);
  dns().allTxnsProgrammed = false;

  // An answered transaction whose name never came is dropped, neither error nor time-out.
  Bytes h = header(3, false);
  dns().createTransaction(&flow, h.data(), 12);
  answer(3);
  addA(1, 30);
  EXPECT_EQ(callback(), std::make_pair(0u, 0u));
  EXPECT_TRUE(dns().txns.empty());
  EXPECT_FALSE(dns().allTxnsProgrammed);
  EXPECT_FALSE(dns().anyTxnProgrammed);

  // Unanswered: kept at 2 s, timed out at 3 s.
  query(4, "slow.example");
  const time_t created = dns().txns[0].lastSeen;
  EXPECT_EQ(callback(created + 2), std::make_pair(0u, 0u));
  EXPECT_EQ(dns().txns.size(), 1u);
  EXPECT_EQ(callback(created + 3), std::make_pair(0u, 1u));
  EXPECT_TRUE(dns().txns.empty());
  EXPECT_FALSE(dns().allTxnsProgrammed);
  EXPECT_EQ(callback(), std::make_pair(0u, 0u));
  EXPECT_FALSE(dns().allTxnsProgrammed);

  // Two programmed, one waiting; then the third.
  query(10, "a.example");
  query(11, "b.example");
  query(12, "c.example");
  dns().currentTxnId = 10;
  answer(10);
  addA(10, 60);
  answer(11, 3);
  EXPECT_EQ(callback(), std::make_pair(0u, 0u));
  EXPECT_TRUE(dns().anyTxnProgrammed);
  EXPECT_FALSE(dns().allTxnsProgrammed);
  ASSERT_EQ(dns().txns.size(), 1u);
  answer(12);
  addCname("alias.example", 20);
  EXPECT_EQ(callback(), std::make_pair(0u, 0u));
  EXPECT_TRUE(dns().allTxnsProgrammed);
  EXPECT_TRUE(dns().txns.empty());
  EXPECT_FALSE(dns().programRequested);
  EXPECT_EQ(fwc::liveHandleCount(), 0u);
  EXPECT_TRUE(fwc::errors().empty());
}

TEST_F(DnsTest, ProgrammingWritesWhatTheAnswerTaught) {
  installTrie({{"a\\.b", 1}}, 17);
  query(1, "a.b");
  answer(1);
  addA(1, 300);
  addA(2, 60);
  EXPECT_EQ(callback(), std::make_pair(0u, 0u));
  fwc::DomainIdEntry entry;
  ASSERT_TRUE(fwc::domainIds(clstest::kFilterName, "a.b", &entry));
  ASSERT_EQ(entry.ids.size(), 1u);
  EXPECT_EQ(entry.ids[0][8], 1);
  EXPECT_EQ(entry.generation, 17u);
  EXPECT_EQ(entry.ttl, 0u);
  EXPECT_EQ(ips("a.b"), (std::vector<std::string>{"192.0.2.1/300", "192.0.2.2/60"}));
  std::vector<fwc::Attr> attrs = fwc::connAttrs(clstest::kFilterName, 42);
  ASSERT_EQ(attrs.size(), 2u);
  for (const auto& a : attrs) {
    EXPECT_EQ(a.key, 17u);
    EXPECT_EQ(a.strValue, "a.b");
    EXPECT_EQ(a.rrType, 1u);
    EXPECT_EQ(a.rcode, 0u);
    EXPECT_EQ(a.txnId, 1u);
  }

  // One CNAME and one address; no pattern matches, so the ids are empty.
  query(2, "c.example");
  answer(2);
  addCname("d.example", 30);
  addA(9, 120);
  EXPECT_EQ(callback(), std::make_pair(0u, 0u));
  ASSERT_TRUE(fwc::domainIds(clstest::kFilterName, "c.example", &entry));
  EXPECT_TRUE(entry.ids.empty());
  EXPECT_EQ(entry.ttl, 0u);
  ASSERT_TRUE(fwc::domainIds(clstest::kFilterName, "d.example", &entry));
  EXPECT_EQ(entry.ttl, 30u);
  EXPECT_EQ(ips("c.example"), (std::vector<std::string>{"192.0.2.9/120"}));
  EXPECT_EQ(ips("d.example"), (std::vector<std::string>{"192.0.2.9/120"}));

  // Name error without records: id entry and a summary of type 0, code 3; no IP map.
  query(3, "gone.example");
  answer(3, 3);
  EXPECT_EQ(callback(), std::make_pair(0u, 0u));
  EXPECT_TRUE(fwc::domainIds(clstest::kFilterName, "gone.example", &entry));
  EXPECT_EQ(ips("gone.example"), (std::vector<std::string>{"<none>"}));
  attrs = fwc::connAttrs(clstest::kFilterName, 42);
  bool sawNxdomain = false;
  for (const auto& a : attrs) sawNxdomain |= (a.strValue == "gone.example" && a.rrType == 0 && a.rcode == 3);
  EXPECT_TRUE(sawNxdomain);

  // CNAME only: id entries for both names, an empty map for the alias, no summary.
  const size_t attrsBefore = fwc::connAttrs(clstest::kFilterName, 42).size();
  query(4, "e.example");
  answer(4);
  addCname("f.example", 40);
  EXPECT_EQ(callback(), std::make_pair(0u, 0u));
  EXPECT_TRUE(fwc::domainIds(clstest::kFilterName, "f.example", &entry));
  EXPECT_EQ(ips("f.example"), std::vector<std::string>{});
  EXPECT_EQ(ips("e.example"), (std::vector<std::string>{"<none>"}));
  EXPECT_EQ(fwc::connAttrs(clstest::kFilterName, 42).size(), attrsBefore);

  EXPECT_EQ(fwc::liveHandleCount(), 0u);
  EXPECT_TRUE(fwc::errors().empty());
}

TEST_F(DnsTest, UnknownFilterFailsEveryStepThatHasWork) {
  flow.filterHash = clstest::kUnknownFilterHash;
  kivtest::LogCapture log;
  query(1, "a.b");
  answer(1);
  addCname("c.d", 30);
  addA(1, 300);
  EXPECT_EQ(callback(), std::make_pair(4u, 0u));
  EXPECT_EQ(log.count("failed to find filter with hash (39321)"), 4u);
  EXPECT_EQ(log.count("failed to program domain -> uuid map for a.b"), 1u);
  EXPECT_EQ(log.count("failed to program ip -> domain map for a.b"), 1u);
  EXPECT_EQ(log.count("failed to program ip -> cname map for a.b"), 1u);
  EXPECT_EQ(log.count("failed to program dns summary information a.b"), 1u);
  EXPECT_TRUE(dns().anyTxnProgrammed);  // counted as programmed, nothing retried
  EXPECT_TRUE(dns().txns.empty());
}

// Each firewall call of the programming fails once: the step's error line, one error for the
// caller, the other steps still run, and every handle is given back exactly once.
TEST_F(DnsTest, EveryFirewallCallFailingOnce) {
  struct Case {
    const char* function;
    uint64_t nth;
    const char* message;
    bool uuidMapOk, ipMapOk, cnameMapOk, summaryOk;
    uint8_t rcode = 0;  // of the answer
  };
  const std::vector<Case> cases = {
      {"FW_CreateDomainUuidModifyCmd", 1, "failed to create domain to uuid connection handle, returned", false, true, true, true},
      {"FW_AddDomainUuidEntry", 1, "failed to add domain to uuid entry, returned", false, true, true, true},
      {"FW_AddDomainUuidEntry", 2, "failed to add cname to uuid entry, returned", false, true, true, true},
      {"FW_ExecuteDomainUuidModifyCmd", 1, "failed to set domain to uuid mapping, returned", false, true, true, true},
      {"FW_ExecuteDomainUuidModifyCmd", 2, "failed to set domain to uuid mapping, returned", false, true, true, true},
      {"FW_ReleaseDomainUuidModifyCmd", 1, "failed to clean up domain uuid handle, returned", false, true, true, true},
      {"FW_CreateDomain2IPHandle", 1, "failed to create domain to ip connection handle", true, false, true, true},
      {"FW_AddIPAddress", 1, "failed to add ip address to domain ip connection handle", true, false, true, true},
      {"FW_SetDomain2IP", 1, "failed to set domain to ip mapping", true, false, true, true},
      {"FW_CreateDomain2IPHandle", 2, "failed to create cname to ip connection handle", true, true, false, true},
      {"FW_AddIPAddress", 2, "failed to add ip address to cname ip connection handle", true, true, false, true},
      {"FW_SetDomain2IP", 2, "failed to set cname to ip mapping", true, true, false, true},
      {"FW_CreateConnectionAttr", 1, "L7DPIDNS: failed to create attribute connection handle, returned", true, true, true, false},
      {"FW_AddAttrDNS", 1, "L7DPIDNS: failed to add dns txn for A/AAAA record, returned", true, true, true, false},
      {"FW_AddAttrDNS", 2, "failed to add dns txn for response error, returned", true, true, true, false, 2},
      {"FW_SetConnectionAttr", 1, "failed to set dns summary attributes, returned", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " #" + std::to_string(c.nth));
    fwc::reset();
    ASSERT_EQ(initFirewallLib(&fwHandle), 0);
    fwc::failCall(c.function, c.nth, 5);
    FlowEntry f;
    f.connId = 42;
    f.filterHash = clstest::kFilterHash;
    flow.connId = 42;
    kivtest::LogCapture log;
    DnsFlowState& s = f.dnsState;
    Bytes h = header(1, false);
    s.createTransaction(&f, h.data(), 12);
    s.processDNSQueryName(&f, reinterpret_cast<const uint8_t*>("a.b"), 3);
    Bytes r = header(1, true, c.rcode);
    s.processDNSResponseHeader(&f, r.data(), 12);
    Bytes a = aRecord(1, 300);
    s.processResponseRR(&f, a.data(), static_cast<uint32_t>(a.size()));
    s.lastTtl = 30;
    s.processCnameRR(&f, reinterpret_cast<const uint8_t*>("c.d"), 3);
    uint32_t errors = 0, timeouts = 0;
    s.classifyCallBack(&f, errors, timeouts);
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(log.count(c.message), 1u);
    EXPECT_EQ(log.count("failed to program domain -> uuid map for a.b"), c.uuidMapOk ? 0u : 1u);
    EXPECT_EQ(log.count("failed to program ip -> domain map for a.b"), c.ipMapOk ? 0u : 1u);
    EXPECT_EQ(log.count("failed to program ip -> cname map for a.b"), c.cnameMapOk ? 0u : 1u);
    EXPECT_EQ(log.count("failed to program dns summary information a.b"), c.summaryOk ? 0u : 1u);
    EXPECT_EQ(fwc::callCount("FW_ReleaseDomainUuidModifyCmd"),
              std::string(c.function) == "FW_CreateDomainUuidModifyCmd" ? 0u : 1u);
    EXPECT_EQ(fwc::callCount("FW_ReleaseConnectionAttr"),
              std::string(c.function) == "FW_CreateConnectionAttr" ? 0u : 1u);
    if (c.ipMapOk) {
      EXPECT_EQ(ips("a.b"), (std::vector<std::string>{"192.0.2.1/300"}));
    }
    if (c.cnameMapOk) {
      EXPECT_EQ(ips("c.d"), (std::vector<std::string>{"192.0.2.1/300"}));
    }
    // A summary that failed part-way is not set at all.
    EXPECT_EQ(fwc::connAttrs(clstest::kFilterName, 42).size(), c.summaryOk ? 1u : 0u);
    // A failed release is not repeated; anything else leaves no handle behind.
    if (std::string(c.function) != "FW_ReleaseDomainUuidModifyCmd") {
      EXPECT_EQ(fwc::liveHandleCount(), 0u) << ::testing::PrintToString(fwc::leakReport());
    }
    EXPECT_TRUE(fwc::errors().empty()) << ::testing::PrintToString(fwc::errors());
    EXPECT_TRUE(s.txns.empty());
  }
}

}  // namespace
