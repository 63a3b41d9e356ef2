// DNS answer parsing: owner-name skipping, answer records and response headers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flow/dns_flow_state.h"
#include "flow/flow_entry.h"
#include "support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A length byte is read only where a label starts, and label text is stepped over unread, so 0xC0
// or 0 inside a label neither jumps nor ends the name. For the bytes 01 'x' C0 0C the walk moves 2
// over the label and 2 over the pointer and stops at offset 4. A pointer ends the name in place
// and its target is not followed.
TEST(SkipDnsName, WalksLabelsByTheirLengths) {
  struct Case {
    const char* name;
    Bytes buf;
    int expected;  // offset of the first byte after the name, -1 for none
  };
  const std::vector<Case> cases = {
      {"pointer", {0xC0, 0x0C, 0x00, 0x01}, 2},
      {"labels then zero", {0x03, 'a', 'b', 'c', 0x00, 0x00, 0x01}, 5},
      {"root name", {0x00, 0x00, 0x01}, 1},
      {"labels then pointer", {0x01, 'x', 0xC0, 0x0C, 0x00}, 4},
      {"label text holding 0xc0", {0x03, 0xC0, 'a', 'b', 0x00, 0x00, 0x01}, 5},
      {"label text holding 0", {0x03, 'a', 0x00, 'b', 0x00, 0x00, 0x01}, 5},
      {"ends exactly after zero", {0x01, 'a', 0x00}, 3},
      {"ends exactly after pointer", {0xC0, 0x0C}, 2},
      {"pointer byte last", {0x01, 'a', 0xC0}, -1},
      {"label runs past end", {0x05, 'a', 'b'}, -1},
      {"label reaches end without zero", {0x02, 'a', 'b'}, -1},
      {"reserved 0x40 length", {0x41, 'a', 0x00}, -1},
      {"reserved 0x80 length", {0x80, 0x00}, -1},
      {"only label text", {'a', 'b', 'c'}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t* next = nullptr;
    // A value that no case yields, so the later check on the remaining length passes only if the
    // call wrote it.
    uint32_t remaining = 12345;
    const uint8_t* r =
        skipDNSName(c.buf.data(), static_cast<int32_t>(c.buf.size()), &next, &remaining);
    if (c.expected < 0) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r - c.buf.data(), c.expected);
      EXPECT_EQ(next, r);
      // Offset and rest add up to the buffer: "labels then zero" has 7 bytes, its name ends at
      // offset 5, and 2 remain.
      EXPECT_EQ(remaining, c.buf.size() - c.expected);
    }
  }
  // A lone zero byte is a valid root name, so the null results for lengths 0 and -3 come from the
  // length alone.
  const uint8_t one = 0;
  EXPECT_EQ(skipDNSName(nullptr, 4, nullptr, nullptr), nullptr);
  EXPECT_EQ(skipDNSName(&one, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(skipDNSName(&one, -3, nullptr, nullptr), nullptr);
}

// Starts each test with one open transaction, id 0x2A, that has already received a response header
// with code 0. Records fed in afterwards are therefore taken without further setup.
class AnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flow.filterHash = 11;
    Bytes query = {0x00, 0x2A, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    flow.dnsState.createTransaction(&flow, query.data(), 12);
    Bytes response = query;
    // The top bit of the third byte marks a response. The fourth byte stays 0, which means no
    // error, so addresses may be learned.
    response[2] = 0x81;
    // The transaction must exist before this call: the header selects it by id as the current one,
    // and later records go there.
    flow.dnsState.processDNSResponseHeader(&flow, response.data(), 12);
  }
  // Needs at least one open transaction, since front() on an empty container is undefined. SetUp
  // opens one, and repeating its id does not add a second.
  DnsTxn& txn() { return flow.dnsState.txns.front(); }
  void record(const Bytes& b) {
    flow.dnsState.processResponseRR(&flow, b.data(), static_cast<uint32_t>(b.size()));
  }
  FlowEntry flow;
};

// Pointer owner, type 1, class 1, TTL 0x0000012C = 300, data length 4, then 10.0.0.1. Other tests
// edit copies of it by offset, so the layout must stay as it is.
const Bytes kA = {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
                  0x01, 0x2C, 0x00, 0x04, 0x0A, 0x00, 0x00, 0x01};

TEST_F(AnswerTest, AnswerRecordTable) {
  Bytes aaaa = {0xC0, 0x0C, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x10};
  const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  aaaa.insert(aaaa.end(), v6.begin(), v6.end());
  Bytes spelled = {0x03, 'a', 'b', 'c', 0x00};
  // Drops the two pointer bytes and puts the 5-byte spelled name in their place, so the fixed
  // fields start at offset 5 instead of 2.
  spelled.insert(spelled.end(), kA.begin() + 2, kA.end());
  Bytes dataLen8 = kA;
  // Offset 11 is the low byte of the data length. The record now claims 8 bytes and carries them,
  // yet the address is still the first four because the type decides its size.
  dataLen8[11] = 0x08;
  dataLen8.insert(dataLen8.end(), {0xFF, 0xFF, 0xFF, 0xFF});
  Bytes cname = {0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0, 0, 0, 60, 0, 2, 0xC0, 0x10};
  Bytes txt = {0xC0, 0x0C, 0x00, 0x10, 0x00, 0x01, 0, 0, 0, 60, 0, 2, 0x01, 'x'};
  // 12 bytes in all, enough for the minimum size, but only 7 follow the name where type, class,
  // TTL and length need 10. This is dropped without an error line.
  Bytes shortAfterName = {0x03, 'a', 'b', 'c', 0x00, 0x00, 0x01, 0x00, 0x01, 0, 0, 1};
  // Length byte, ten letters and 0xC0 make exactly 12 bytes, so the record passes the size check
  // and fails in the name walk, on a pointer lacking its second byte.
  Bytes pointerLast = {0x0A, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0xC0};
  Bytes badLabel = kA;
  badLabel[0] = 0x40;
  Bytes v6Short = Bytes(aaaa.begin(), aaaa.begin() + 25);

  struct Case {
    const char* name;
    Bytes value;
    int family;  // 0: no record added
    uint32_t ttl;
    uint16_t type;
    std::string address;
    const char* error;  // expected ERROR text, or null
  };
  const std::vector<Case> cases = {
      {"A with pointer owner", kA, 1, 300, 1, "10.0.0.1", nullptr},
      {"AAAA", aaaa, 2, 60, 28, "2001:db8::1", nullptr},
      {"A with spelled owner", spelled, 1, 300, 1, "10.0.0.1", nullptr},
      {"data length ignored", dataLen8, 1, 300, 1, "10.0.0.1", nullptr},
      {"A missing address", Bytes(kA.begin(), kA.begin() + 12), 0, 0, 0, "", "invalid input"},
      {"AAAA one byte short", v6Short, 0, 0, 0, "", "invalid input"},
      {"cname record stores nothing", cname, 0, 0, 0, "", nullptr},
      {"other type ignored", txt, 0, 0, 0, "", nullptr},
      {"fixed part short", shortAfterName, 0, 0, 0, "", nullptr},
      {"pointer as last byte", pointerLast, 0, 0, 0, "", "failed to skip name field"},
      {"reserved label bits", badLabel, 0, 0, 0, "", "failed to skip name field"},
      {"under 12 bytes", Bytes(kA.begin(), kA.begin() + 11), 0, 0, 0, "", "invalid input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::LogCapture log;
    // The cases share one transaction, so a record left from the case before would spoil the size
    // checks below.
    txn().addrRecords.clear();
    record(c.value);
    if (c.error) {
      EXPECT_EQ(log.count(c.error), 1u);
    } else {
      EXPECT_EQ(log.count("LUMO001"), 0u);
    }
    if (c.family == 0) {
      EXPECT_TRUE(txn().addrRecords.empty());
      continue;
    }
    ASSERT_EQ(txn().addrRecords.size(), 1u);
    const DnsAddrRecord& r = txn().addrRecords[0];
    EXPECT_EQ(r.ttl, c.ttl);
    EXPECT_EQ(r.rrType, c.type);
    EXPECT_EQ(r.address.type, c.family);
    EXPECT_EQ(r.address.reserved, 0);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(c.family == 1 ? AF_INET : AF_INET6, r.address.addr, text, sizeof text);
    EXPECT_EQ(text, c.address);
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&r.address);
    // The bytes after the address must be zero up to the end of the struct. The two starting
    // points, 8 and 20, differ by 12, just as a 4-byte address differs from a 16-byte one.
    for (size_t i = c.family == 1 ? 8 : 20; i < sizeof(FwIpAddress); ++i) ASSERT_EQ(raw[i], 0);
  }
}

TEST_F(AnswerTest, RecordsGoToTheCurrentTransactionOnly) {
  // A response header whose id is not open makes it current: later answers are dropped.
  uint64_t dup0, missing0, dup1, missing1;
  flow.dnsState.getDnsTxnCounters(dup0, missing0);
  Bytes other = {0x00, 0x2B, 0x81, 0x83, 0, 1, 0, 1, 0, 0, 0, 0};
  flow.dnsState.processDNSResponseHeader(&flow, other.data(), 12);
  flow.dnsState.getDnsTxnCounters(dup1, missing1);
  // Compared with the earlier reading, so the check does not depend on where the counter stood.
  EXPECT_EQ(missing1, missing0 + 1);
  EXPECT_EQ(flow.dnsState.currentTxnId, 0x2Bu);
  record(kA);
  EXPECT_TRUE(txn().addrRecords.empty());
  const Bytes cname = {'x', '.', 'y'};
  flow.dnsState.processCnameRR(&flow, cname.data(), 3);
  EXPECT_TRUE(txn().respRecordsCname.empty());

  // Back to the open id: the code of a second response header replaces the first, and an
  // error response's address is not taken.
  Bytes again = {0x00, 0x2A, 0x81, 0x83, 0, 1, 0, 1, 0, 0, 0, 0};
  flow.dnsState.processDNSResponseHeader(&flow, again.data(), 12);
  record(kA);
  EXPECT_EQ(txn().rcode, 3u);
  EXPECT_TRUE(txn().addrRecords.empty());
  // Low bits 0 again: the error code is replaced, and the same record that was just refused is now
  // taken.
  again[3] = 0x80;
  flow.dnsState.processDNSResponseHeader(&flow, again.data(), 12);
  record(kA);
  EXPECT_EQ(txn().rcode, 0u);
  EXPECT_EQ(txn().addrRecords.size(), 1u);

  // A query's answer section is the asker's own word: nothing of it is taken.
  Bytes query = {0x00, 0x2A, 0x01, 0x00, 0, 1, 0, 1, 0, 0, 0, 0};
  // Repeating the id keeps the transaction and the address it learned, but the current message is
  // now a query. The count therefore stays at 1, neither cleared nor raised to 2.
  flow.dnsState.processDNSAttribute(&flow, QueryHeader, query.data(), 12);
  record(kA);
  flow.dnsState.processCnameRR(&flow, cname.data(), 3);
  EXPECT_EQ(txn().addrRecords.size(), 1u);
  EXPECT_TRUE(txn().respRecordsCname.empty());
}

// The response code is the low four bits of the header's fourth byte, codes 8 to 15 included,
// whatever the flag bits above them; the address of an error response is not taken.
TEST(ResponseHeader, ResponseCodeIsTheLowFourBits) {
  struct Case {
    uint8_t flags;
    uint32_t rcode;
  };
  // 0xB9 and 0x89 both give 9, as only the low half counts. 0x70 gives 0 despite its high bits, so
  // its address is kept.
  const std::vector<Case> cases = {{0x80, 0}, {0x83, 3}, {0x88, 8},  {0x89, 9},
                                   {0x8F, 15}, {0xB9, 9}, {0x70, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fourth byte " << int(c.flags));
    // A new flow for each case, so front() is the transaction opened here and holds no earlier
    // records.
    FlowEntry flow;
    const Bytes query = {0x00, 0x2A, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    flow.dnsState.createTransaction(&flow, query.data(), 12);
    const Bytes response = {0x00, 0x2A, 0x81, c.flags, 0, 1, 0, 1, 0, 0, 0, 0};
    flow.dnsState.processDNSResponseHeader(&flow, response.data(), 12);
    flow.dnsState.processResponseRR(&flow, kA.data(), static_cast<uint32_t>(kA.size()));
    const DnsTxn& txn = flow.dnsState.txns.front();
    EXPECT_EQ(txn.rcode, c.rcode);
    EXPECT_EQ(txn.addrRecords.size(), c.rcode == 0 ? 1u : 0u);
  }
}

TEST_F(AnswerTest, CnameValues) {
  // processCnameRR receives only the name; the TTL stored with it is taken from lastTtl, which
  // must be set first.
  flow.dnsState.lastTtl = 60;
  struct Case {
    const char* name;
    Bytes value;
    const char* stored;  // null: refused with "invalid input"
  };
  // One NUL at the very end is cut off, so 'a' '.' 'b' 0 is stored as "a.b", while a lone NUL
  // leaves an empty name and is refused. Space and '~', the two ends of printable ASCII, are kept.
  // A name with a bad byte is refused whole, not stored with the byte removed.
  const std::vector<Case> cases = {
      {"lower-cased", {'A', 'l', 'i', 'a', 's', '.', 'H', 'o', 's', 't'}, "alias.host"},
      {"trailing NUL dropped", {'a', '.', 'b', 0}, "a.b"},
      {"NUL inside refused", {'a', 0, '.', 'e', 'v', 'i', 'l'}, nullptr},
      {"only NUL refused", {0}, nullptr},
      {"control bytes refused", {1, 2, 3, '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}, nullptr},
      {"byte outside ASCII refused", {'c', 'a', 'f', 0xC3, 0xA9, '.', 'f', 'r'}, nullptr},
      {"printable ASCII kept", {'a', ' ', 'b', '~', '_', '.', 'c'}, "a b~_.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::LogCapture log;
    txn().respRecordsCname.clear();
    flow.dnsState.processCnameRR(&flow, c.value.data(), static_cast<int32_t>(c.value.size()));
    if (!c.stored) {
      EXPECT_TRUE(txn().respRecordsCname.empty());
      EXPECT_EQ(log.count("invalid input"), 1u);
      continue;
    }
    ASSERT_EQ(txn().respRecordsCname.size(), 1u);
    EXPECT_EQ(txn().respRecordsCname[0].name, c.stored);
    EXPECT_EQ(txn().respRecordsCname[0].ttl, 60u);
  }
  kivtest::LogCapture log;
  flow.dnsState.processCnameRR(&flow, nullptr, 4);
  flow.dnsState.processCnameRR(&flow, reinterpret_cast<const uint8_t*>("x"), 0);
  // A null buffer with a positive length and a real buffer with length 0 are each refused with
  // their own log line.
  EXPECT_EQ(log.count("invalid input"), 2u);
}

// Eleven bytes are one short of a header. The id 0x2B is readable in the first two, but the length
// is checked before it is used, so 0x2A stays current.
TEST_F(AnswerTest, ShortResponseHeaderChangesNothing) {
  kivtest::LogCapture log;
  Bytes shortHeader = {0x00, 0x2B, 0x81, 0x83, 0, 1, 0, 1, 0, 0, 0};
  flow.dnsState.processDNSResponseHeader(&flow, shortHeader.data(), 11);
  EXPECT_EQ(flow.dnsState.currentTxnId, 0x2Au);
  EXPECT_EQ(log.count("invalid input"), 1u);
}

}  // namespace
