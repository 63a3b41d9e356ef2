// DNS dissector: the attribute sequence the daemon's DNS learning consumes, over UDP and TCP,
// and malformed messages.
#include <gtest/gtest.h>

#include "engine/nrdpi.h"
#include "engine/proto/flow.h"
#include "proto_fixture.h"

namespace {

using namespace prototest;

Bytes name(const std::string& dotted) {
  Bytes out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(uint8_t(dot - start));
    out = out + text(dotted.substr(start, dot - start));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}
Bytes ptr(unsigned off) { return {uint8_t(0xC0 | (off >> 8)), uint8_t(off)}; }
Bytes header(unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns = 0,
             unsigned ar = 0) {
  return be16(id) + be16(flags) + be16(qd) + be16(an) + be16(ns) + be16(ar);
}
Bytes rr(const Bytes& owner, unsigned type, uint32_t ttl, const Bytes& rdata) {
  return owner + be16(type) + be16(1) + be32(ttl) + be16(unsigned(rdata.size())) + rdata;
}

const Bytes kQuestion = name("www.example.test") + be16(1) + be16(1);
// Offset of the question's name in a message: just after the header.
constexpr unsigned kQName = 12;

// A response: www.example.test CNAME cdn.example.test (pointer into the question's suffix),
// cdn A 192.0.2.10, cdn AAAA 2001:db8::1; one authority and one additional record after them.
Bytes response() {
  Bytes cnameTarget = Bytes{3, 'c', 'd', 'n'} + ptr(kQName + 4);  // cdn + example.test
  Bytes m = header(0x1234, 0x8180, 1, 3, 1, 1) + kQuestion;
  unsigned cnameAt = unsigned(m.size()) + 12;  // where the CNAME's rdata will start
  m = m + rr(ptr(kQName), 5, 60, cnameTarget);
  m = m + rr(ptr(cnameAt), 1, 300, {192, 0, 2, 10});
  m = m + rr(ptr(cnameAt), 28, 301,
             {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  m = m + rr(ptr(kQName + 4), 2, 900, name("ns.example.test"));   // authority
  m = m + rr(ptr(kQName + 4), 1, 900, {192, 0, 2, 53});           // additional
  return m;
}

std::vector<int> ids(const std::vector<Got>& got) {
  std::vector<int> out;
  for (const auto& g : got) out.push_back(g.attr);
  return out;
}

TEST(DnsDissector, ResponseGivesHeaderNameAndEachAnswerInOrder) {
  Flow f(17, 40000, 53);
  Bytes msg = response();
  auto got = f.reply(msg);
  EXPECT_TRUE(f.classified());
  EXPECT_EQ(f.app(), uint32_t(NRDPI_PROTO_DNS));
  ASSERT_EQ(ids(got), (std::vector<int>{NRDPI_ATTR_DNS_HEADER_RAW, NRDPI_ATTR_DNS_QUERY,
                                        NRDPI_ATTR_DNS_DNS_QUERY,
                                        NRDPI_ATTR_DNS_HOST_TYPE, NRDPI_ATTR_DNS_TTL,
                                        NRDPI_ATTR_DNS_SECTION_ANSWER_RAW, NRDPI_ATTR_DNS_HOST,
                                        NRDPI_ATTR_DNS_HOST_TYPE, NRDPI_ATTR_DNS_TTL,
                                        NRDPI_ATTR_DNS_SECTION_ANSWER_RAW,
                                        NRDPI_ATTR_DNS_HOST_TYPE, NRDPI_ATTR_DNS_TTL,
                                        NRDPI_ATTR_DNS_SECTION_ANSWER_RAW}));
  for (const auto& g : got) EXPECT_EQ(g.proto, uint32_t(NRDPI_PROTO_DNS));
  EXPECT_EQ(got[0].value, Bytes(msg.begin(), msg.begin() + 12));
  EXPECT_EQ(str(got[1].value), "www.example.test");
  EXPECT_EQ(got[2].value, kQuestion);  // the question as it stands: name, type, class
  EXPECT_EQ(got[3].value, le16(5));
  EXPECT_EQ(got[4].value, le32(60));
  EXPECT_EQ(str(got[6].value), "cdn.example.test");
  EXPECT_EQ(got[7].value, le16(1));
  EXPECT_EQ(got[8].value, le32(300));
  // The raw record as it stands in the message: owner pointer, fixed part, address.
  EXPECT_EQ(got[9].value, rr(ptr(unsigned(12 + kQuestion.size() + 12)), 1, 300, {192, 0, 2, 10}));
  EXPECT_EQ(got[10].value, le16(28));
  EXPECT_EQ(got[11].value, le32(301));
  EXPECT_FALSE(f.finished());  // DNS flows keep answering
}

TEST(DnsDissector, QueryGivesHeaderNameAndQuestion) {
  Flow f(17, 40000, 53);
  auto got = f.send(header(7, 0x0100, 1, 0) + kQuestion);
  ASSERT_EQ(ids(got), (std::vector<int>{NRDPI_ATTR_DNS_HEADER_RAW, NRDPI_ATTR_DNS_QUERY,
                                        NRDPI_ATTR_DNS_DNS_QUERY}));
  EXPECT_EQ(str(got[1].value), "www.example.test");
  EXPECT_EQ(got[2].value, kQuestion);
  // Several queries on one flow each give their header.
  EXPECT_EQ(f.send(header(8, 0x0100, 1, 0) + kQuestion).size(), 3u);
  // The root name has no text, but its question is still the message's.
  Bytes root = header(10, 0x0100, 1, 0) + Bytes{0} + be16(2) + be16(1);
  got = f.send(root);
  ASSERT_EQ(ids(got), (std::vector<int>{NRDPI_ATTR_DNS_HEADER_RAW, NRDPI_ATTR_DNS_DNS_QUERY}));
  EXPECT_EQ(got[1].value, (Bytes{0} + be16(2) + be16(1)));
}

// The answer records that are reported, each as "type ttl" (and "-> target" for a CNAME).
std::vector<std::string> answers(const std::vector<Got>& got) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    if (got[i].attr != NRDPI_ATTR_DNS_HOST_TYPE) continue;
    const Bytes& t = got[i].value;
    const Bytes& l = got[i + 1].value;
    std::string s = std::to_string(t[0] | t[1] << 8) + " " +
                    std::to_string(l[0] | l[1] << 8 | l[2] << 16 | uint32_t(l[3]) << 24);
    if (i + 3 < got.size() && got[i + 3].attr == NRDPI_ATTR_DNS_HOST)
      s += " -> " + str(got[i + 3].value);
    out.push_back(s);
  }
  return out;
}

TEST(DnsDissector, AnswersWithoutQuestionGiveTheHeaderOnly) {
  Flow f(17, 40000, 53);
  auto got = f.reply(header(0, 0x8400, 0, 1) + rr(name("printer.example"), 1, 120, {10, 1, 2, 3}));
  EXPECT_EQ(ids(got), (std::vector<int>{NRDPI_ATTR_DNS_HEADER_RAW}));
}

// Multicast DNS and LLMNR: any host of the link answers there, and announces unasked.
TEST(DnsDissector, LinkLocalResolutionReportsNothing) {
  Bytes q = name("printer.local") + be16(1) + be16(1);
  Bytes answer = header(0, 0x8400, 1, 1) + q + rr(ptr(kQName), 1, 120, {10, 1, 2, 3});
  for (auto ports : {std::pair<uint16_t, uint16_t>{5353, 5353}, {40000, 5353}, {5353, 40000},
                     {40000, 5355}}) {
    SCOPED_TRACE(ports.second);
    Flow f(17, ports.first, ports.second);
    EXPECT_TRUE(f.send(header(0, 0x0000, 1, 0) + q).empty());
    EXPECT_TRUE(f.classified());
    EXPECT_TRUE(f.reply(answer).empty());
  }
  // The same over TCP, each message behind its length.
  auto framed = [](const Bytes& m) { return be16(unsigned(m.size())) + m; };
  for (uint16_t port : {5355, 5353}) {
    SCOPED_TRACE("tcp " + std::to_string(port));
    Flow f(6, 40000, port);
    EXPECT_TRUE(f.send(framed(header(0, 0x0000, 1, 0) + q)).empty());
    EXPECT_TRUE(f.classified());
    EXPECT_TRUE(f.reply(framed(answer)).empty());
  }
  // A resolver on port 53 asked from port 5353 is plain DNS, over UDP and TCP.
  Flow f(17, 5353, 53);
  f.send(header(0, 0x0100, 1, 0) + q);
  EXPECT_EQ(answers(f.reply(answer)), (std::vector<std::string>{"1 120"}));
  Flow t(6, 5355, 53);
  t.send(framed(header(0, 0x0100, 1, 0) + q));
  EXPECT_EQ(answers(t.reply(framed(answer))), (std::vector<std::string>{"1 120"}));
}

// Records are reported only when their owner is the question's name or a CNAME target reached
// from it, whatever order the records stand in and however their owner names are spelled. A
// record whose owner only a later CNAME reaches comes after that CNAME.
TEST(DnsDissector, AnswersOfOtherOwnersAreLeftOut) {
  const Bytes a = {192, 0, 2, 1};
  const unsigned ans = unsigned(12 + kQuestion.size());  // where the first answer starts
  const Bytes cdn = name("cdn.example.test");
  const unsigned cdnAt = ans + 12;  // target of a CNAME that is the first answer
  struct Case {
    const char* what;
    std::vector<Bytes> records;
    std::vector<std::string> want;
  } cases[] = {
      {"owners are the question, spelled out, as a pointer, in other case",
       {rr(name("www.example.test"), 1, 1, a), rr(ptr(kQName), 1, 2, a),
        rr(name("WWW.Example.TEST"), 1, 3, a), rr(Bytes{3, 'w', 'w', 'W'} + ptr(kQName + 4), 1, 4, a)},
       {"1 1", "1 2", "1 3", "1 4"}},
      {"service discovery: the addresses are another host's",
       {rr(ptr(kQName), 12, 5, name("host.example.test")), rr(name("host.example.test"), 1, 6, a),
        rr(name("host.example.test"), 28, 7, Bytes(16, 1))},
       {"12 5"}},
      {"a record of another name between the question's",
       {rr(ptr(kQName), 1, 1, a), rr(name("other.example.test"), 1, 2, a), rr(ptr(kQName), 1, 3, a)},
       {"1 1", "1 3"}},
      {"CNAME chain in order",
       {rr(ptr(kQName), 5, 1, cdn), rr(ptr(cdnAt), 5, 2, name("edge.example.net")),
        rr(name("edge.example.net"), 1, 3, a)},
       {"5 1 -> cdn.example.test", "5 2 -> edge.example.net", "1 3"}},
      {"CNAME chain backwards",
       {rr(name("edge.example.net"), 1, 3, a), rr(name("cdn.example.test"), 5, 2, name("edge.example.net")),
        rr(ptr(kQName), 5, 1, cdn)},
       {"5 1 -> cdn.example.test", "5 2 -> edge.example.net", "1 3"}},
      {"CNAME chain shuffled, target in other case",
       {rr(name("C.example.net"), 5, 3, name("d.example.net")), rr(name("d.example.NET"), 1, 4, a),
        rr(ptr(kQName), 5, 1, name("b.example.net")), rr(name("b.example.net"), 5, 2, name("c.example.net"))},
       {"5 1 -> b.example.net", "5 2 -> c.example.net", "5 3 -> d.example.net", "1 4"}},
      {"a CNAME of another name leads nowhere",
       {rr(name("other.example.test"), 5, 1, cdn), rr(ptr(cdnAt), 1, 2, a)},
       {}},
      {"CNAMEs that loop",
       {rr(ptr(kQName), 5, 1, cdn), rr(ptr(cdnAt), 5, 2, ptr(kQName)), rr(ptr(cdnAt), 1, 3, a)},
       {"5 1 -> cdn.example.test", "5 2 -> www.example.test", "1 3"}},
  };
  std::vector<Case> more(std::begin(cases), std::end(cases));
  // An answer without compression, and one where many other owners come first.
  Case spelled{"forty answers, owners spelled out", {}, {}};
  Case others{"forty other owners, then the question's", {}, {}};
  for (uint32_t i = 0; i < 40; ++i) {
    spelled.records.push_back(rr(name("www.example.test"), 1, i, a));
    spelled.want.push_back("1 " + std::to_string(i));
    others.records.push_back(rr(name("o" + std::to_string(i) + ".example.test"), 1, i, a));
  }
  others.records.push_back(rr(ptr(kQName), 1, 99, a));
  others.want.push_back("1 99");
  more.push_back(spelled);
  more.push_back(others);
  for (const auto& c : more) {
    SCOPED_TRACE(c.what);
    Bytes m = header(0x1234, 0x8180, 1, unsigned(c.records.size())) + kQuestion;
    for (const Bytes& r : c.records) m = m + r;
    Flow f(17, 40000, 53);
    f.send(header(0x1234, 0x0100, 1, 0) + kQuestion);
    EXPECT_EQ(answers(f.reply(m)), c.want);
  }
}

// A name is reported exactly as it is or not at all: a label holding a dot, or a byte outside
// printable ASCII, has no text form that reads as that name alone.
TEST(DnsDissector, NamesWithoutATextFormAreRefused) {
  struct Case {
    Bytes label;
    const char* text;  // null: refused
  } cases[] = {
      {Bytes{1, 2, 3}, nullptr},        {text("ab") + Bytes{1} + text("c"), nullptr},
      {text("a.b"), nullptr},           {text("a") + Bytes{0} + text("b"), nullptr},
      {text("a\x7f" "b"), nullptr},    {text("caf\xc3\xa9"), nullptr},
      {text("\x80"), nullptr},          {text("a\tb"), nullptr},
      {text("A-Z_x"), "A-Z_x.example.test"}, {text("a b"), "a b.example.test"},
      {text("a\\b~"), "a\\b~.example.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "refused");
    Bytes label = Bytes{uint8_t(c.label.size())} + c.label;
    Bytes q = label + name("example.test") + be16(1) + be16(1);
    Flow f(17, 40000, 53);
    auto got = f.send(header(9, 0x0100, 1, 0) + q);
    // A refused question name takes the answers with it.
    auto answer = f.reply(header(9, 0x8180, 1, 1) + q + rr(ptr(kQName), 1, 60, {192, 0, 2, 1}));
    if (c.text) {
      ASSERT_EQ(ids(got), (std::vector<int>{NRDPI_ATTR_DNS_HEADER_RAW, NRDPI_ATTR_DNS_QUERY,
                                            NRDPI_ATTR_DNS_DNS_QUERY}));
      EXPECT_EQ(str(got[1].value), c.text);
      EXPECT_EQ(answers(answer), (std::vector<std::string>{"1 60"}));
    } else {
      EXPECT_EQ(ids(got), (std::vector<int>{NRDPI_ATTR_DNS_HEADER_RAW}));
      EXPECT_EQ(ids(answer), (std::vector<int>{NRDPI_ATTR_DNS_HEADER_RAW}));
    }
    // A CNAME target of that form: the record goes out without it, and the chain is still
    // followed, so the address is the question's.
    Bytes cname = Bytes{uint8_t(c.label.size())} + c.label + ptr(kQName + 4);
    Bytes m = header(10, 0x8180, 1, 2) + kQuestion;
    unsigned targetAt = unsigned(m.size()) + 12;
    m = m + rr(ptr(kQName), 5, 30, cname) + rr(ptr(targetAt), 1, 60, {192, 0, 2, 1});
    f.send(header(10, 0x0100, 1, 0) + kQuestion);
    auto chain = answers(f.reply(m));
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], c.text ? std::string("5 30 -> ") + c.text : std::string("5 30"));
    EXPECT_EQ(chain[1], "1 60");
  }
}

TEST(DnsDissector, OnlyRegisteredAttributesAreProduced) {
  Flow f(17, 40000, 53);
  f.sink().setMask(1u << proto::kAttrDnsQuery);
  auto got = f.reply(response());
  ASSERT_EQ(ids(got), (std::vector<int>{NRDPI_ATTR_DNS_QUERY}));
}

// Malformed messages: what comes before the fault is reported, nothing after it, no crash.
TEST(DnsDissector, MalformedMessages) {
  Bytes a = rr(ptr(kQName), 1, 5, {10, 0, 0, 1});
  struct Case {
    const char* name;
    Bytes msg;
    std::vector<int> want;
  } cases[] = {
      {"short header", Bytes{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0}, {}},
      {"header only, no question", header(1, 0x8180, 0, 0), {NRDPI_ATTR_DNS_HEADER_RAW}},
      {"question name loops on itself", header(1, 0x8180, 1, 1) + ptr(12) + be16(1) + be16(1) + a,
       {NRDPI_ATTR_DNS_HEADER_RAW}},
      {"pointer past the end", header(1, 0x8180, 1, 0) + ptr(0x3FF) + be16(1) + be16(1),
       {NRDPI_ATTR_DNS_HEADER_RAW}},
      {"unused label type 01", header(1, 0x8180, 1, 0) + Bytes{0x41, 'a', 0} + be16(1) + be16(1),
       {NRDPI_ATTR_DNS_HEADER_RAW}},
      {"label runs past the end", header(1, 0x8180, 1, 0) + Bytes{9, 'a', 'b'},
       {NRDPI_ATTR_DNS_HEADER_RAW}},
      {"question cut in its type", header(1, 0x8180, 1, 0) + name("www.example.test") + be16(1),
       {NRDPI_ATTR_DNS_HEADER_RAW, NRDPI_ATTR_DNS_QUERY}},
      {"answer count above the records present", header(1, 0x8180, 1, 5) + kQuestion + a,
       {NRDPI_ATTR_DNS_HEADER_RAW, NRDPI_ATTR_DNS_QUERY, NRDPI_ATTR_DNS_DNS_QUERY,
        NRDPI_ATTR_DNS_HOST_TYPE,
        NRDPI_ATTR_DNS_TTL, NRDPI_ATTR_DNS_SECTION_ANSWER_RAW}},
      {"data length past the end", header(1, 0x8180, 1, 2) + kQuestion + a +
                                       ptr(kQName) + be16(1) + be16(1) + be32(5) + be16(40) +
                                       Bytes{1, 2, 3, 4},
       {NRDPI_ATTR_DNS_HEADER_RAW, NRDPI_ATTR_DNS_QUERY, NRDPI_ATTR_DNS_DNS_QUERY,
        NRDPI_ATTR_DNS_HOST_TYPE,
        NRDPI_ATTR_DNS_TTL, NRDPI_ATTR_DNS_SECTION_ANSWER_RAW}},
      {"CNAME target that loops", header(1, 0x8180, 1, 1) + kQuestion + ptr(kQName) + be16(5) +
                                      be16(1) + be32(5) + be16(2) + ptr(unsigned(12 + kQuestion.size() + 12)),
       {NRDPI_ATTR_DNS_HEADER_RAW, NRDPI_ATTR_DNS_QUERY, NRDPI_ATTR_DNS_DNS_QUERY,
        NRDPI_ATTR_DNS_HOST_TYPE,
        NRDPI_ATTR_DNS_TTL, NRDPI_ATTR_DNS_SECTION_ANSWER_RAW}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f(17, 40000, 53);
    f.send(header(1, 0x0100, 1, 0) + kQuestion);
    ASSERT_TRUE(f.classified());
    EXPECT_EQ(ids(f.reply(c.msg)), c.want);
  }
}

TEST(DnsDissector, NameDecompressionIsBounded) {
  // A name that is a chain of 100 pointers, each to the one before, ending in "a".
  Bytes msg = header(1, 0x8180, 1, 0) + Bytes{1, 'a', 0};
  for (int i = 0; i < 100; ++i) {
    unsigned prev = unsigned(msg.size()) - (i == 0 ? 3 : 2);
    msg = msg + ptr(prev);
  }
  char out[256];
  size_t end = 0;
  EXPECT_EQ(proto::dnsReadName(msg.data(), msg.size(), 12, out, sizeof out, &end), 1);
  EXPECT_EQ(proto::dnsReadName(msg.data(), msg.size(), msg.size() - 2, out, sizeof out, &end), -1);
  // 60 hops are fine.
  EXPECT_EQ(proto::dnsReadName(msg.data(), msg.size(), 15 + 2 * 59, out, sizeof out, &end), 1);
  EXPECT_STREQ(out, "a");
  EXPECT_EQ(end, size_t(15 + 2 * 59 + 2));

  // A name over 255 wire bytes is refused, even when every label is fine.
  Bytes longName;
  for (int i = 0; i < 5; ++i) longName = longName + Bytes{60} + Bytes(60, 'x');
  longName.push_back(0);
  Bytes m2 = header(1, 0x8180, 1, 0) + longName;
  EXPECT_EQ(proto::dnsReadName(m2.data(), m2.size(), 12, out, sizeof out, &end), -1);
  // A small output buffer is never overrun.
  Bytes m3 = header(1, 0x8180, 1, 0) + name("abcdef.example");
  char small[8];
  EXPECT_EQ(proto::dnsReadName(m3.data(), m3.size(), 12, small, sizeof small, &end), -1);
}

// What a message with a question and no answer gives.
const std::vector<int> kMessageIds = {NRDPI_ATTR_DNS_HEADER_RAW, NRDPI_ATTR_DNS_QUERY,
                                      NRDPI_ATTR_DNS_DNS_QUERY};

TEST(DnsDissector, TcpMessagesWithLengthPrefix) {
  Flow f(6, 40000, 53);
  Bytes q1 = header(1, 0x0100, 1, 0) + kQuestion;
  Bytes q2 = header(2, 0x0100, 1, 0) + kQuestion;
  // Two messages in one segment.
  auto got = f.send(be16(unsigned(q1.size())) + q1 + be16(unsigned(q2.size())) + q2);
  EXPECT_TRUE(f.classified());
  EXPECT_EQ(ids(got), (std::vector<int>{NRDPI_ATTR_DNS_HEADER_RAW, NRDPI_ATTR_DNS_QUERY,
                                        NRDPI_ATTR_DNS_DNS_QUERY, NRDPI_ATTR_DNS_HEADER_RAW,
                                        NRDPI_ATTR_DNS_QUERY, NRDPI_ATTR_DNS_DNS_QUERY}));
  // A response split over two segments: the first part is read as far as it goes, the rest of
  // the message is passed over, and the message after it is read.
  Bytes r = response();
  Bytes framed = be16(unsigned(r.size())) + r;
  size_t cut = 2 + 12 + kQuestion.size() + 18 + 16 + 6;  // inside the third answer
  got = f.reply(Bytes(framed.begin(), framed.begin() + long(cut)));
  EXPECT_EQ(got.size(), 3u + 4u + 3u);  // header, name, question, the CNAME's four, the A's three
  Bytes next = header(3, 0x8180, 1, 0) + kQuestion;
  got = f.reply(Bytes(framed.begin() + long(cut), framed.end()) + be16(unsigned(next.size())) + next);
  ASSERT_EQ(ids(got), kMessageIds);
  EXPECT_EQ(got[0].value, Bytes(next.begin(), next.begin() + 12));
  // A length in a segment of its own, whole or split after its first byte: the message after it
  // is read all the same.
  Bytes m4 = header(4, 0x8180, 1, 0) + kQuestion;
  Bytes m5 = header(5, 0x8180, 1, 0) + kQuestion;
  EXPECT_TRUE(f.reply(be16(unsigned(m4.size()))).empty());
  got = f.reply(m4 + Bytes{uint8_t(m5.size() >> 8)});
  ASSERT_EQ(ids(got), kMessageIds);
  EXPECT_EQ(got[0].value, Bytes(m4.begin(), m4.begin() + 12));
  got = f.reply(Bytes{uint8_t(m5.size())} + m5);
  ASSERT_EQ(ids(got), kMessageIds);
  EXPECT_EQ(got[0].value, Bytes(m5.begin(), m5.begin() + 12));
  // The end of the connection does not end a DNS flow.
  f.end();
  EXPECT_FALSE(f.finished());
}

// A message whose length does not tell where it ends, malformed as it is, leaves the messages
// after it alone: a segment of whole messages is read as them.
TEST(DnsDissector, TcpMessagesAfterAFramingFault) {
  Bytes bad = header(1, 0x0100, 1, 0) + kQuestion;
  Bytes good = header(2, 0x0100, 1, 0) + kQuestion;
  struct Case {
    const char* what;
    Bytes first;
  } cases[] = {
      {"length promising more than was sent", be16(200) + bad},
      {"length promising less than was sent", be16(14) + bad},
      {"no length at all", bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Flow f(6, 40000, 53);
    ASSERT_EQ(f.send(be16(unsigned(good.size())) + good).size(), kMessageIds.size());
    f.send(c.first);
    auto got = f.send(be16(unsigned(good.size())) + good);
    ASSERT_EQ(ids(got), kMessageIds);
    EXPECT_EQ(got[0].value, Bytes(good.begin(), good.begin() + 12));
    // Two whole messages in the next segment are both read.
    got = f.send(be16(unsigned(good.size())) + good + be16(unsigned(bad.size())) + bad);
    EXPECT_EQ(got.size(), 2 * kMessageIds.size());
  }
  // The rest of a message that is not itself whole messages is still passed over.
  Flow f(6, 40000, 53);
  f.send(be16(200) + bad);
  EXPECT_TRUE(f.send(Bytes(40, 0x5A)).empty());
  EXPECT_TRUE(f.send(be16(unsigned(good.size())) + good + Bytes{1}).empty());
}

TEST(DnsDetection, SignatureOffThePortIsStrict) {
  struct Case {
    const char* name;
    uint16_t port;
    Bytes payload;
    bool dns;
  } cases[] = {
      {"query on 53", 53, header(1, 0x0100, 1, 0) + kQuestion, true},
      {"query on another port", 5300, header(1, 0x0100, 1, 0) + kQuestion, true},
      {"response on another port", 5300, response(), true},
      {"query with answers off the port", 5300, header(1, 0x0100, 1, 1) + kQuestion, false},
      {"two questions off the port", 5300, header(1, 0x0100, 2, 0) + kQuestion + kQuestion, false},
      {"trailing bytes off the port", 5300, header(1, 0x0100, 1, 0) + kQuestion + Bytes{1, 2}, false},
      {"random bytes off the port", 5300, Bytes(40, 0x5A), false},
      {"bad opcode on 53", 53, header(1, 0x7900, 1, 0) + kQuestion, false},
      {"malformed question on 53", 53, header(1, 0x0100, 1, 0) + Bytes{0x41, 'a', 0}, true},
      {"malformed question off the port", 5300, header(1, 0x0100, 1, 0) + Bytes{0x41, 'a', 0}, false},
      {"too many questions on 53", 53, header(1, 0x0100, 40, 0) + kQuestion, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f(17, 40000, c.port);
    f.send(c.payload);
    EXPECT_EQ(f.classified() && f.app() == NRDPI_PROTO_DNS, c.dns);
  }
}

}  // namespace
