// DNS transactions of a flow and their programming into the firewall stand-in.
#include <gtest/gtest.h>

#include <strings.h>

#include <functional>
#include <string>
#include <vector>

#include "classify/classify_fixture.h"
#include "flow/dns_flow_state.h"
#include "flow/flow_entry.h"
#include "support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fwc = oxilfw::control;

Bytes header(uint16_t id, bool response, uint8_t rcode = 0, uint8_t opcode = 0) {
  return {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
          static_cast<uint8_t>((response ? 0x81 : 0x01) | opcode << 3),
          static_cast<uint8_t>((response ? 0x80 : 0x00) | rcode), 0, 1, 0, 1, 0, 0, 0, 0};
}

// Builds a 16-byte A record for 192.0.2.`last`. C0 0C is a compression pointer to offset 12, the
// name right behind the header; then come type 1, class 1, the TTL with its high byte first (300
// is 00 00 01 2C) and the address length 4.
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
  // A response header and its question's name (none when empty).
  void answer(uint16_t id, const std::string& name, uint8_t rcode = 0, uint8_t opcode = 0) {
    Bytes h = header(id, true, rcode, opcode);
    dns().processDNSAttribute(&flow, ResponseHeader, h.data(), 12);
    if (!name.empty()) {
      dns().processDNSAttribute(&flow, QueryName, reinterpret_cast<const uint8_t*>(name.data()),
                                static_cast<uint32_t>(name.size()));
    }
  }
  DnsTxn& txn(uint32_t id) {
    DnsTxn* t = dns().findTransaction(id);
    EXPECT_NE(t, nullptr) << id;
    static DnsTxn none;
    return t ? *t : none;
  }
  // The question as the engine hands it over: the name in labels, then type and class.
  void question(const std::string& name, uint16_t type = 1, uint16_t cls = 1) {
    Bytes q;
    size_t start = 0;
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      q.push_back(static_cast<uint8_t>(dot - start));
      q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    q.insert(q.end(), {0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                       static_cast<uint8_t>(cls >> 8), static_cast<uint8_t>(cls)});
    dns().processDNSQuestion(&flow, q.data(), static_cast<int32_t>(q.size()));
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
  EXPECT_EQ(dns().txns.front().id, 4660u);

  query(1, "one");
  query(2, "two");
  txn(1).lastSeen = 5;
  Bytes again = header(1, false);
  dns().processDNSAttribute(&flow, QueryHeader, again.data(), 12);
  dns().getDnsTxnCounters(dup1, miss1);
  EXPECT_EQ(dup1, dup0 + 1);
  EXPECT_EQ(dns().txns.size(), 3u);
  EXPECT_GT(txn(1).lastSeen, 5);
  EXPECT_EQ(dns().txns.back().id, 1u);  // waits its time again, after the others
  // The repeated query's name is its own transaction's, never the one opened before it.
  EXPECT_EQ(dns().currentTxnId, 1u);
  const std::string renamed = "Renamed.One";
  dns().processDNSQueryName(&flow, reinterpret_cast<const uint8_t*>(renamed.data()),
                            static_cast<int32_t>(renamed.size()));
  EXPECT_EQ(txn(1).qname, "renamed.one");
  EXPECT_EQ(txn(2).qname, "two");

  dns().processDNSAttribute(&flow, 4, h.data(), 12);
  EXPECT_EQ(log.count("Unknown DNS attribute 4"), 1u);
  dns().processDNSQueryName(&flow, nullptr, 3);
  EXPECT_EQ(log.count("invalid input query name buffer"), 1u);
  // A name with a control byte is refused, not learned with the byte or without it.
  const std::string control = std::string("\x01\x02\x03") + ".example.com";
  dns().processDNSQueryName(&flow, reinterpret_cast<const uint8_t*>(control.data()),
                            static_cast<int32_t>(control.size()));
  EXPECT_EQ(log.count("invalid input query name buffer"), 2u);
  EXPECT_EQ(txn(1).qname, "renamed.one");
}

// A query's name carries the ids of every pattern it matches; a query that asks another name
// under the same id carries that name's ids only, since they are programmed with it.
TEST_F(DnsTest, QueryNamesCarryTheIdsOfTheirOwnPatterns) {
  installTrie({{"myhost\\.lab", 1}, {"other\\.lab", 2}, {".*\\.lab", 3}});
  query(7, "MyHost.Lab");
  EXPECT_EQ(txn(7).qname, "myhost.lab");
  EXPECT_EQ(txn(7).uuids, (UuidSet{idOf(1), idOf(3)}));
  query(7, "other.lab");
  EXPECT_EQ(txn(7).qname, "other.lab");
  EXPECT_EQ(txn(7).uuids, (UuidSet{idOf(2), idOf(3)}));
  query(7, "OTHER.lab");
  EXPECT_EQ(txn(7).uuids, (UuidSet{idOf(2), idOf(3)}));
  EXPECT_EQ(dns().txns.size(), 1u);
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
  answer(3, "");
  addA(1, 30);
  EXPECT_EQ(callback(), std::make_pair(0u, 0u));
  EXPECT_TRUE(dns().txns.empty());
  EXPECT_FALSE(dns().allTxnsProgrammed);
  EXPECT_FALSE(dns().anyTxnProgrammed);

  // Unanswered: kept at 2 s, timed out at 3 s.
  query(4, "slow.example");
  const time_t created = txn(4).lastSeen;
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
  answer(10, "a.example");
  addA(10, 60);
  answer(11, "b.example", 3);
  EXPECT_EQ(callback(), std::make_pair(0u, 0u));
  EXPECT_TRUE(dns().anyTxnProgrammed);
  EXPECT_FALSE(dns().allTxnsProgrammed);
  ASSERT_EQ(dns().txns.size(), 1u);
  answer(12, "c.example");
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
  answer(1, "a.b");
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
  answer(2, "c.example");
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
  answer(3, "gone.example", 3);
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
  answer(4, "e.example");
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
  answer(1, "a.b");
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
      // An error response teaches no address: the summary's one entry is the error.
      {"FW_AddAttrDNS", 1, "failed to add dns txn for response error, returned", true, true, true, false, 2},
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
    s.processDNSQueryName(&f, reinterpret_cast<const uint8_t*>("a.b"), 3);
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
    const std::vector<std::string> address =
        c.rcode ? std::vector<std::string>{} : std::vector<std::string>{"192.0.2.1/300"};
    if (c.ipMapOk) {
      EXPECT_EQ(ips("a.b"), c.rcode ? std::vector<std::string>{"<none>"} : address);
    }
    if (c.cnameMapOk) {
      EXPECT_EQ(ips("c.d"), address);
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

// A response teaches only when it answers a query of its flow: the same id, the same name
// (without regard to case), type and class. Whatever else comes along teaches nothing, and the
// query keeps waiting for its own answer.
TEST_F(DnsTest, ResponsesTeachOnlyWhatTheirQueryAsked) {
  struct Message {
    uint16_t id;
    const char* name;   // "" for none
    uint16_t type = 1;  // 0: the question's type and class are missing
    uint16_t cls = 1;
    uint8_t rcode = 0;
    std::vector<uint8_t> addresses = {};  // last bytes of 192.0.2.x A records
    uint8_t opcode = 0;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> inQuery;  // answer records the query itself carries
    Message response;
    std::vector<std::string> learned;  // under the query's name
    bool waits;                        // the query still waits for its response
  };
  const char* asked = "www.shop.example.test";
  const std::vector<Case> cases = {
      {"its own response", {}, {1, asked, 1, 1, 0, {5}}, {"192.0.2.5/300"}, false},
      {"name in other case", {}, {1, "WWW.Shop.Example.TEST", 1, 1, 0, {5}}, {"192.0.2.5/300"}, false},
      {"answers carried by the query", {10}, {1, asked, 1, 1, 0, {5}}, {"192.0.2.5/300"}, false},
      {"a query's answers, no response", {10}, {2, asked, 1, 1, 0, {5}}, {"<none>"}, true},
      {"another name under its id", {}, {1, "api.corp.example.test", 1, 1, 0, {66}}, {"<none>"}, true},
      {"another type", {}, {1, asked, 28, 1, 0, {5}}, {"<none>"}, true},
      {"another class", {}, {1, asked, 1, 3, 0, {5}}, {"<none>"}, true},
      {"no question at all", {}, {1, "", 0, 0, 0, {5}}, {"<none>"}, true},
      {"name without type and class", {}, {1, asked, 0, 0, 0, {5}}, {"<none>"}, true},
      {"name error carrying an address", {}, {1, asked, 1, 1, 3, {77}}, {"<none>"}, false},
      {"server failure carrying an address", {}, {1, asked, 1, 1, 2, {78}}, {"<none>"}, false},
      {"a response of another opcode", {}, {1, asked, 1, 1, 0, {5}, 2}, {"<none>"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fwc::reset();
    ASSERT_EQ(initFirewallLib(&fwHandle), 0);
    flow.dnsState = DnsFlowState();
    query(1, asked);
    question(asked);
    for (uint8_t a : c.inQuery) addA(a, 300);
    callback();
    const Message& r = c.response;
    answer(r.id, r.name, r.rcode, r.opcode);
    if (r.type != 0) question(r.name, r.type, r.cls);
    for (uint8_t a : r.addresses) addA(a, 300);
    callback();
    EXPECT_EQ(ips(asked), c.learned);
    if (std::string(r.name) != "" && strcasecmp(r.name, asked) != 0) {
      EXPECT_EQ(ips(r.name), std::vector<std::string>{"<none>"});
      fwc::DomainIdEntry entry;
      EXPECT_FALSE(fwc::domainIds(clstest::kFilterName, r.name, &entry));
    }
    // An error response is still a name error for the summary, without the address.
    if (r.rcode != 0) {
      std::vector<fwc::Attr> attrs = fwc::connAttrs(clstest::kFilterName, 42);
      ASSERT_EQ(attrs.size(), 1u);
      EXPECT_EQ(attrs[0].rrType, 0u);
      EXPECT_EQ(attrs[0].rcode, r.rcode);
    }
    EXPECT_EQ(dns().findTransaction(1) != nullptr, c.waits);
    if (!c.waits) continue;
    // The query's own response still teaches, and only its own addresses.
    answer(1, asked);
    question(asked);
    addA(9, 60);
    callback();
    EXPECT_EQ(ips(asked), std::vector<std::string>{"192.0.2.9/60"});
    EXPECT_TRUE(dns().txns.empty());
  }
}

// Each message is read on its own: a malformed one, whatever it left unfinished, changes
// nothing about how the next message on the flow is read.
TEST_F(DnsTest, AMalformedMessageLeavesTheNextOnesAlone) {
  struct Case {
    const char* what;
    std::function<void()> malformed;
  };
  Bytes shortHeader = header(5, true);
  shortHeader.pop_back();
  const std::vector<Case> cases = {
      {"query without a readable name, answered with FORMERR",
       [&] {
         Bytes h = header(5, false);
         dns().processDNSAttribute(&flow, QueryHeader, h.data(), 12);
         answer(5, "", 1);
       }},
      {"FORMERR echoing a name that was never asked",
       [&] {
         query(5, "bad..name");
         answer(5, "other.example", 1);
         addA(4, 30);
       }},
      {"response cut after its header",
       [&] {
         query(5, "cut.example");
         Bytes h = header(5, true);
         dns().processDNSAttribute(&flow, ResponseHeader, h.data(), 12);
       }},
      {"header too short, then records",
       [&] {
         query(5, "short.example");
         answer(5, "short.example");
         dns().processDNSAttribute(&flow, ResponseHeader, shortHeader.data(), 11);
         addA(4, 30);
       }},
      {"CNAME type without its target",
       [&] {
         query(5, "alias.example");
         answer(5, "alias.example");
         dns().hostType = 5;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fwc::reset();
    ASSERT_EQ(initFirewallLib(&fwHandle), 0);
    flow.dnsState = DnsFlowState();
    c.malformed();
    callback();
    query(6, "after.malformed.test");
    answer(6, "after.malformed.test");
    dns().hostType = 1;
    addA(7, 300);
    callback();
    EXPECT_EQ(ips("after.malformed.test"), std::vector<std::string>{"192.0.2.7/300"});
    EXPECT_EQ(dns().findTransaction(6), nullptr);
  }
}

// One flow holds kMaxOpenTxns open transactions at most: each query beyond drops the oldest,
// counted, with one warning for the flow. The transactions kept still learn, and the time-outs
// still take the oldest first.
TEST_F(DnsTest, OpenTransactionsAreBoundedOldestFirst) {
  kivtest::LogCapture log;
  const size_t limit = DnsFlowState::kMaxOpenTxns;
  const uint64_t evictedBefore = dnsTxnEvicted.load();
  for (uint32_t i = 0; i < limit + 10; ++i) query(static_cast<uint16_t>(i), "q" + std::to_string(i) + ".example");
  EXPECT_EQ(dns().txns.size(), limit);
  EXPECT_EQ(dnsTxnEvicted.load(), evictedBefore + 10);
  EXPECT_EQ(log.count("open DNS transactions, dropping the oldest"), 1u);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(dns().findTransaction(i), nullptr) << i;
  EXPECT_EQ(dns().txns.front().id, 10u);

  // A repeated query moves to the back: it is now the one dropped last.
  query(10, "q10.example");
  EXPECT_EQ(dns().txns.back().id, 10u);
  EXPECT_EQ(dns().txns.front().id, 11u);

  // An answer to a dropped query finds nothing; one to a kept query is learned.
  answer(3, "q3.example");
  addA(3, 60);
  answer(500, "q500.example");
  addA(5, 60);
  const time_t now = time(nullptr);
  EXPECT_EQ(callback(now), std::make_pair(0u, 0u));
  EXPECT_EQ(ips("q3.example"), std::vector<std::string>{"<none>"});
  EXPECT_EQ(ips("q500.example"), std::vector<std::string>{"192.0.2.5/60"});
  EXPECT_EQ(dns().txns.size(), limit - 1);
  EXPECT_FALSE(dns().allTxnsProgrammed);

  // All left wait past their 3 seconds: every one times out, none is programmed.
  const std::pair<uint32_t, uint32_t> expired = callback(now + 3);
  EXPECT_EQ(expired.second, limit - 1);
  EXPECT_TRUE(dns().txns.empty());
  EXPECT_EQ(log.count("LUMO001"), 0u);
}

}  // namespace
