// Attribute extraction: one table from (protocol, attribute, value) to what the flow holds.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "classify/dpi_engine.h"
#include "classify/l7_attributes.h"
#include "flow/flow_entry.h"
#include "support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters without a terminating NUL, so the vector's size is the exact attribute
// length: text("GET") is 3 bytes.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One row of the table, filled by position, so the order of the fields matters. The two maps are
// the flow's complete expected contents: an empty map means nothing may be stored.
struct Case {
  const char* name;
  uint32_t proto;
  int attr;
  Bytes value;
  int length;  // -1: the value's size
  std::map<int, int> ints;
  std::map<int, std::string> strs;
  std::vector<int> appIds;  // appended to the vector
};

// Each test gets its own engine, built without a flow table and never started with init(), so
// attributes are handled directly on the test's thread and the flow can be checked as soon as the
// call returns.
class AttributeTest : public ::testing::Test {
 protected:
  void SetUp() override { engine.reset(new quendel::DPIEngine(nullptr, 0, nullptr)); }
  void TearDown() override { engine.reset(); }
  void process(FlowEntry& flow, uint32_t proto, int attr, const Bytes& value, int length,
               std::vector<int>& ids) {
    // data() of an empty vector may be null, so an empty value is passed as a pointer to a real
    // byte. A length of 0 or more overrides the vector's size, which lets a row claim length 0
    // while bytes are present.
    engine->nrdpi_attr_process(&flow, proto, attr,
                               value.empty() ? static_cast<const void*>("") : value.data(),
                               length < 0 ? static_cast<int>(value.size()) : length, ids);
  }
  std::unique_ptr<quendel::DPIEngine> engine;
};

TEST_F(AttributeTest, ExtractionTable) {
  // These values sit on both sides of the length limit: 512 bytes are accepted, 513 refused. The
  // FTP row with 512 bytes expects UNKNOWN rather than an empty map, which shows that the value
  // was read and not refused.
  const Bytes big512(512, 'A');
  Bytes big513(513, 'A');
  // The blank after GET ends the method, so the filler up to 512 bytes must not show up in the
  // stored string.
  Bytes http512 = text("GET ");
  http512.resize(512, 'x');
  // Two-byte numbers are given low byte first: {0x2F, 0xC0} is cipher 0xC02F. For TLS, {0x7F,
  // 0x1C} is 0x1C7F, which is not a known version and so becomes 0x02FF, or 767.
  const std::vector<Case> cases = {
      // TLS version: known values kept, others become 0x02FF.
      {"tls 1.2", 199, 26, {0x03, 0x03}, -1, {{1, 0x0303}}, {}, {}},
      {"tls 1.0", 199, 26, {0x01, 0x03}, -1, {{1, 0x0301}}, {}, {}},
      {"tls 1.3", 199, 26, {0x04, 0x03}, -1, {{1, 0x0304}}, {}, {}},
      {"tls unknown", 199, 26, {0x7F, 0x1C}, -1, {{1, 767}}, {}, {}},
      {"tls one byte 0x04", 199, 26, {0x04}, -1, {{1, 767}}, {}, {}},
      {"tls 0x02ff kept", 199, 26, {0xFF, 0x02}, -1, {{1, 767}}, {}, {}},
      {"cipher", 199, 17, {0x2F, 0x00}, -1, {{2, 0x002F}}, {}, {}},
      {"cipher 0xc02f", 199, 17, {0x2F, 0xC0}, -1, {{2, 0xC02F}}, {}, {}},
      {"ssl other attr", 199, 13, text("example.com"), -1, {}, {}, {}},
      {"smb version", 185, 608, {0x11, 0x03}, -1, {{3, 0x0311}}, {}, {}},
      {"smb other", 185, 7, {0x11, 0x03}, -1, {}, {}, {}},
      {"http method and path", 67, 555, text("GET /index.html HTTP/1.1"), -1, {}, {{4, "GET"}}, {}},
      {"http method alone", 67, 555, text("POST"), -1, {}, {{4, "POST"}}, {}},
      {"http cut at NUL", 67, 555, {'P', 'U', 'T', 0, 'X'}, -1, {}, {{4, "PUT"}}, {}},
      {"http 512 bytes", 67, 555, http512, -1, {}, {{4, "GET"}}, {}},
      {"http 513 bytes refused", 67, 555, big513, -1, {}, {}, {}},
      {"http length 0 refused", 67, 555, text("GET"), 0, {}, {}, {}},
      {"http length 1", 67, 555, text("D"), -1, {}, {{4, "D"}}, {}},
      {"http other attr", 67, 7, text("GET"), -1, {}, {}, {}},
      {"ftp RETR", 45, 555, text("RETR"), -1, {}, {{6, "GET"}}, {}},
      {"ftp STOR", 45, 555, text("STOR"), -1, {}, {{6, "PUT"}}, {}},
      {"ftp LIST", 45, 555, text("LIST"), -1, {}, {{6, "LS"}}, {}},
      {"ftp lower case", 45, 555, text("retr"), -1, {}, {{6, "UNKNOWN"}}, {}},
      {"ftp trailing blank", 45, 555, text("RETR "), -1, {}, {{6, "UNKNOWN"}}, {}},
      {"ftp cut at NUL", 45, 555, {'L', 'I', 'S', 'T', 0, 'z'}, -1, {}, {{6, "LS"}}, {}},
      {"ftp 512 bytes", 45, 555, big512, -1, {}, {{6, "UNKNOWN"}}, {}},
      {"snmp v1", 190, 608, {0x00, 0x00}, -1, {}, {}, {5358}},
      {"snmp v2c", 190, 608, {0x01, 0x00}, -1, {}, {}, {5359}},
      {"snmp v2 one byte", 190, 608, {0x02}, -1, {}, {}, {5359}},
      {"snmp v3", 190, 608, {0x03, 0x00}, -1, {}, {}, {5360}},
      {"snmp v7 nothing", 190, 608, {0x07, 0x00}, -1, {}, {}, {}},
      {"snmp other attr", 190, 1, {0x01, 0x00}, -1, {}, {}, {}},
      {"unsupported proto", 77, 555, text("GET"), -1, {}, {}, {}},
      {"negative attr id", 67, -1, text("GET"), -1, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowEntry flow;
    // The list starts with ids already in it, so the comparison below fails if the call clears,
    // reorders or overwrites them instead of appending. For SNMP v1 the result must be 1, 81, 205,
    // 5358.
    std::vector<int> ids = {1, 81, 205};
    process(flow, c.proto, c.attr, c.value, c.length, ids);
    // Whole maps are compared, so an attribute stored under an unexpected key fails the row as
    // well as a wrong value.
    EXPECT_EQ(flow.intAttrs, c.ints);
    EXPECT_EQ(flow.strAttrs, c.strs);
    std::vector<int> expected = {1, 81, 205};
    expected.insert(expected.end(), c.appIds.begin(), c.appIds.end());
    EXPECT_EQ(ids, expected);
  }
}

// Both calls write key 1 of the same flow: 0x0301 first, then 0x0303. One entry must remain,
// holding the second value.
TEST_F(AttributeTest, LaterValueReplacesEarlierOne) {
  FlowEntry flow;
  std::vector<int> ids;
  process(flow, 199, 26, {0x01, 0x03}, -1, ids);
  process(flow, 199, 26, {0x03, 0x03}, -1, ids);
  EXPECT_EQ(flow.intAttrs.at(1), 0x0303);
  EXPECT_EQ(flow.intAttrs.size(), 1u);
}

TEST_F(AttributeTest, RejectionsLogOnlyAtDebug) {
  kivtest::LogCapture log;
  // The daemon and the logger keep separate levels, and both are raised for the messages to be
  // counted. They outlive the test, so they are set back to 4 at the end; a failed EXPECT still
  // reaches those lines, whereas a failed ASSERT would return before them.
  daemonLogLevel.store(5);
  kiv::Logger::logLevel.store(5);
  FlowEntry flow;
  std::vector<int> ids;
  process(flow, 77, 1, text("x"), -1, ids);
  process(flow, 67, 555, Bytes(513, 'a'), -1, ids);
  process(flow, 67, 555, text("x"), 0, ids);
  EXPECT_EQ(log.count("l7dpi: attr_process ignoring proto 77 unsupported"), 1u);
  EXPECT_EQ(log.count("l7dpi: attr_process: attr_id 555 invalid length 513"), 1u);
  EXPECT_EQ(log.count("l7dpi: attr_process: attr_id 555 invalid length 0"), 1u);
  EXPECT_EQ(log.count("LUMO001"), 0u);
  daemonLogLevel.store(4);
  kiv::Logger::logLevel.store(4);
}

// The DNS handler's routing: header kind by the QR bit, TTL and host type, CNAME only right
// after a record type of 5.
TEST_F(AttributeTest, DnsAttributesFeedTheFlowState) {
  FlowEntry flow;
  flow.filterHash = 7;
  std::vector<int> ids;
  Bytes query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  // Eleven bytes, one short of the fixed 12-byte DNS header, must not open a transaction.
  process(flow, 32, 91, Bytes(query.begin(), query.begin() + 11), -1, ids);
  EXPECT_TRUE(flow.dnsState.txns.empty());  // short header skipped
  process(flow, 32, 91, query, -1, ids);
  ASSERT_EQ(flow.dnsState.txns.size(), 1u);
  // The reference is used to the end of the test, so the response's packets have to update the
  // transaction the query opened.
  DnsTxn& txn = flow.dnsState.txns.front();
  EXPECT_EQ(txn.id, 0x1234u);
  // Names are stored in lower case. The response below spells the same name with other capitals
  // and must still belong to this transaction.
  process(flow, 32, 581, text("Alias.Example"), -1, ids);
  EXPECT_EQ(txn.qname, "alias.example");
  // The question as it stands: its name, then type 1 and class 1.
  const Bytes question = {5, 'a', 'l', 'i', 'a', 's', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0,
                          0, 1, 0, 1};
  // The question takes 19 bytes: 15 for the length-prefixed labels with their closing zero, then
  // type and class, two bytes each with the high byte first.
  process(flow, 32, 582, question, -1, ids);
  EXPECT_TRUE(txn.questionKnown);
  EXPECT_EQ(txn.qtype, 1);
  EXPECT_EQ(txn.qclass, 1);

  Bytes response = query;
  // 0x81 sets the top bit, QR, which marks a response, and keeps the recursion-desired bit of the
  // query's 0x01. The id is unchanged, and the answer count copied from the query is still 0, yet
  // the CNAME below must be recorded.
  response[2] = 0x81;
  response[3] = 0x80;
  process(flow, 32, 91, response, -1, ids);
  process(flow, 32, 581, text("alias.EXAMPLE"), -1, ids);
  process(flow, 32, 582, question, -1, ids);

  uint16_t type = 1;
  // Record type and TTL are passed as the bytes of a native integer, in host order, unlike the
  // header and question, which are in network order.
  process(flow, 32, 14, Bytes(reinterpret_cast<uint8_t*>(&type), reinterpret_cast<uint8_t*>(&type) + 2), -1, ids);
  EXPECT_EQ(flow.dnsState.hostType, 1);
  // The pending type is 1, an address record, so this name is not an alias and must leave the
  // CNAME list empty.
  process(flow, 32, 9, text("ignored.host"), -1, ids);
  EXPECT_TRUE(txn.respRecordsCname.empty());

  uint32_t ttl = 60;
  process(flow, 32, 17, Bytes(reinterpret_cast<uint8_t*>(&ttl), reinterpret_cast<uint8_t*>(&ttl) + 4), -1, ids);
  process(flow, 32, 17, {0x01, 0x02, 0x03}, -1, ids);  // too short: TTL stays
  EXPECT_EQ(flow.dnsState.lastTtl, 60u);
  type = 5;
  process(flow, 32, 14, Bytes(reinterpret_cast<uint8_t*>(&type), reinterpret_cast<uint8_t*>(&type) + 2), -1, ids);
  process(flow, 32, 14, {0x05}, -1, ids);  // too short: host type stays
  // The pending type 5 is used up by this name, which is stored in lower case with the last TTL,
  // 60. The host type then returns to 65535, so the second name finds no pending CNAME and is
  // dropped.
  process(flow, 32, 9, text("Alias.Host"), -1, ids);
  process(flow, 32, 9, text("second.host"), -1, ids);
  EXPECT_TRUE(txn.responseReceived);
  ASSERT_EQ(txn.respRecordsCname.size(), 1u);
  EXPECT_EQ(txn.respRecordsCname[0].name, "alias.host");
  EXPECT_EQ(txn.respRecordsCname[0].ttl, 60u);
  EXPECT_EQ(txn.respRecordsCname[0].rrType, 5);
  EXPECT_EQ(flow.dnsState.hostType, 65535);
  // DNS values go to the flow's DNS state alone; the general attribute maps stay empty throughout.
  EXPECT_TRUE(flow.intAttrs.empty());
  EXPECT_TRUE(flow.strAttrs.empty());
}

TEST(AppSupplement, Lookup) {
  EXPECT_EQ(quendel::lookupAppSupplement(3920), 3921);
  EXPECT_EQ(quendel::lookupAppSupplement(67), 4);
  EXPECT_EQ(quendel::lookupAppSupplement(68), 199);
  EXPECT_EQ(quendel::lookupAppSupplement(185), 5330);
  // The sizes are pinned because only four entries are looked up above: adding or removing any
  // other entry fails here until the count is updated.
  EXPECT_EQ(quendel::AppIdSupplementMap.size(), 11u);
  EXPECT_EQ(quendel::KnownTlsVersions.size(), 6u);
}

}  // namespace
