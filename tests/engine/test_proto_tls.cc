// TLS dissector: negotiated version and cipher suite from the ServerHello, however it is split.
#include <gtest/gtest.h>

#include "engine/nrdpi.h"
#include "proto_fixture.h"

namespace {

using namespace prototest;

// Puts the five-byte record header in front of `body`: type, version, then the body's length in
// two bytes. `version` is the record layer's own field, so a test can set it apart from the
// version inside the hello.
Bytes record(uint8_t type, const Bytes& body, unsigned version = 0x0303) {
  return Bytes{type} + be16(version) + be16(unsigned(body.size())) + body;
}
// The handshake header is four bytes, type and a three-byte length. Results can be joined before
// they go into `record`, which puts several messages in one record.
Bytes handshake(uint8_t type, const Bytes& body) {
  return Bytes{type} + be24(unsigned(body.size())) + body;
}
Bytes ext(unsigned type, const Bytes& data) { return be16(type) + be16(unsigned(data.size())) + data; }

Bytes clientHello() {
  Bytes body = be16(0x0303) + zeros(32) + Bytes{0} + be16(4) + be16(0x1301) + be16(0xc02f) +
               Bytes{1, 0};
  // The server name list counts 8 bytes: one of name type, two of name length and the five of
  // "a.tes". Extension 43 offers 0x0304 and 0x0303, after a length byte of 4.
  Bytes exts = ext(0, Bytes{0, 8, 0, 0, 5, 'a', '.', 't', 'e', 's'}) + ext(43, Bytes{4, 3, 4, 3, 3});
  return record(22, handshake(1, body + be16(unsigned(exts.size())) + exts), 0x0301);
}

// A ServerHello; `exts` empty gives one without an extensions block.
Bytes serverHello(unsigned version, unsigned cipher, const Bytes& exts, bool withExtBlock = true) {
  // Session id and random have fixed sizes, so the cipher sits at bytes 71 and 72 of the message:
  // 4 of header, 2 of version, 32 of random, 1 of id length and 32 of id. The offsets in the split
  // and loss tests rest on this layout.
  Bytes body = be16(version) + Bytes(32, 0xAB) + Bytes{32} + Bytes(32, 0xCD) + be16(cipher) +
               Bytes{0};
  // With the default flag, empty `exts` still writes a block length of zero. Only `withExtBlock`
  // false ends the message at the compression byte.
  if (withExtBlock) body = body + be16(unsigned(exts.size())) + exts;
  return handshake(2, body);
}

// Drops what other protocols reported on the flow and keeps the order, so callers can check exact
// counts and positions.
std::vector<Got> tlsAttrs(const std::vector<Got>& got) {
  std::vector<Got> out;
  for (const auto& g : got)
    if (g.proto == NRDPI_PROTO_SSL) out.push_back(g);
  return out;
}

void expectNegotiated(const std::vector<Got>& got, unsigned version, unsigned cipher) {
  // The size check guards the indexing below. A failure returns from this helper only, and the
  // calling test goes on.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].attr, NRDPI_ATTR_SSL_PROTOCOL_VERSION);
  EXPECT_EQ(got[0].value, le16(version));  // the byte order the daemon reads
  EXPECT_EQ(got[1].attr, NRDPI_ATTR_SSL_CIPHER_SUITE_ID);
  EXPECT_EQ(got[1].value, le16(cipher));
}

TEST(TlsDissector, VersionAndCipherFromServerHello) {
  Bytes keyShare = ext(51, be16(29) + be16(32) + Bytes(32, 7));
  // In the last case the block length of 5 is right, but the extension inside claims 200 bytes and
  // has one. The version and cipher read before it must still be reported.
  struct Case {
    const char* name;
    Bytes hello;
    unsigned version, cipher;
  } cases[] = {
      {"TLS 1.2 without extensions", serverHello(0x0303, 0xc02f, {}, false), 0x0303, 0xc02f},
      {"TLS 1.2 with an empty extension block", serverHello(0x0303, 0x009c, {}), 0x0303, 0x009c},
      {"TLS 1.0", serverHello(0x0301, 0x0035, ext(65281, Bytes{0})), 0x0301, 0x0035},
      {"TLS 1.3 from supported_versions", serverHello(0x0303, 0x1301, keyShare + ext(43, be16(0x0304))),
       0x0304, 0x1301},
      {"supported_versions first", serverHello(0x0303, 0x1302, ext(43, be16(0x0304)) + keyShare),
       0x0304, 0x1302},
      {"extension longer than the hello", serverHello(0x0303, 0xc02b, be16(65281) + be16(200) + Bytes{0}),
       0x0303, 0xc02b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f(6, 50000, 443);
    // The client's hello classifies the flow but must give no TLS attributes, since its suites and
    // versions are only offers. The flow has to stay unfinished until the reply, or the server's
    // choice would be missed.
    EXPECT_TRUE(tlsAttrs(f.send(clientHello())).empty());
    EXPECT_TRUE(f.classified());
    EXPECT_EQ(f.app(), uint32_t(NRDPI_PROTO_SSL));
    EXPECT_FALSE(f.finished());
    expectNegotiated(tlsAttrs(f.reply(record(22, c.hello))), c.version, c.cipher);
    EXPECT_TRUE(f.finished());
  }
}

// The hello arrives in pieces: one byte per segment, and split over two records.
TEST(TlsDissector, SplitServerHello) {
  Bytes hello = serverHello(0x0303, 0x1303, ext(51, Bytes(36, 1)) + ext(43, be16(0x0304)));
  Bytes certificate = handshake(11, Bytes(3000, 0x30));
  // Both messages share one record, so the hello is complete after 127 of the 3131 bytes.
  Bytes flight = record(22, hello + certificate);
  {
    Flow f(6, 50000, 8443);
    f.send(clientHello());
    // The attributes may come out on different segments, so they are gathered over the whole loop
    // and checked together.
    std::vector<Got> all;
    for (size_t i = 0; i < flight.size() && !f.finished(); ++i) {
      auto got = tlsAttrs(f.reply(Bytes{flight[i]}));
      all.insert(all.end(), got.begin(), got.end());
    }
    expectNegotiated(all, 0x0304, 0x1303);
  }
  {
    Flow f(6, 50000, 443);
    f.send(clientHello());
    // Byte 20 falls inside the random, so the second record starts in mid-message with no
    // handshake header of its own.
    Bytes two = record(22, Bytes(hello.begin(), hello.begin() + 20)) +
                record(22, Bytes(hello.begin() + 20, hello.end()));
    expectNegotiated(tlsAttrs(f.reply(two)), 0x0304, 0x1303);
  }
}

TEST(TlsDissector, NoHelloToRead) {
  // In the cut hello the length of 10 is true: 2 bytes of version and 8 of random. The message is
  // whole, yet ends before any cipher.
  struct Case {
    const char* name;
    Bytes server;
  } cases[] = {
      {"alert", record(21, Bytes{2, 40})},
      {"application data", record(23, Bytes(40, 1))},
      {"certificate first", record(22, handshake(11, Bytes(10, 0)))},
      {"hello cut before the cipher", record(22, Bytes{2, 0, 0, 10} + be16(0x0303) + Bytes(8, 0))},
      {"not TLS at all", text("HTTP/1.1 400 Bad Request\r\n\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f(6, 50000, 443);
    f.send(clientHello());
    EXPECT_TRUE(tlsAttrs(f.reply(c.server)).empty());
    EXPECT_TRUE(f.finished());
  }
}

// Records and messages a server may send before its hello, and hellos of TLS 1.3 drafts and
// vendor variants: the version and cipher come out as the server sent them.
TEST(TlsDissector, WhatComesBeforeTheHelloAndDraftVersions) {
  Bytes hello12 = serverHello(0x0303, 0xc02f, ext(65281, Bytes{0}));
  Bytes keyShare = ext(51, be16(29) + be16(32) + Bytes(32, 7));
  // Drafts before the middlebox-compatible layout: no session id, no compression method.
  auto draftHello = [&](unsigned version, unsigned cipher) {
    Bytes body = be16(version) + Bytes(32, 0xAB) + be16(cipher) + be16(unsigned(keyShare.size())) +
                 keyShare;
    return handshake(2, body);
  };
  // The alert has level 1, a warning, and must not end the reading. The fatal one in
  // NoHelloToRead, level 2, finishes the flow.
  Bytes warning = record(21, Bytes{1, 112}), ccs = record(20, Bytes{1});
  struct Case {
    const char* name;
    // Each element is sent as a reply of its own, and the attributes of all of them together must
    // be exactly one version and one cipher.
    std::vector<Bytes> segments;
    unsigned version, cipher;
  } cases[] = {
      {"warning alert in the hello's segment", {warning + record(22, hello12)}, 0x0303, 0xc02f},
      {"warning alert in a segment of its own", {warning, record(22, hello12)}, 0x0303, 0xc02f},
      {"hello request in the hello's record", {record(22, handshake(0, {}) + hello12)}, 0x0303, 0xc02f},
      {"ChangeCipherSpec first", {ccs + record(22, hello12)}, 0x0303, 0xc02f},
      {"draft 18", {record(22, draftHello(0x7f12, 0x1301), 0x0301) + record(23, Bytes(40, 1))},
       0x7f12, 0x1301},
      {"draft 14", {record(22, draftHello(0x7f0e, 0xcca9), 0x0301)}, 0x7f0e, 0xcca9},
      {"draft 23 in supported_versions",
       {record(22, serverHello(0x0303, 0x1301, keyShare + ext(43, be16(0x7f17))))}, 0x7f17, 0x1301},
      {"vendor draft in supported_versions",
       {record(22, serverHello(0x0303, 0x1302, ext(43, be16(0xfb1a)) + keyShare))}, 0xfb1a, 0x1302},
      {"experiment version", {record(22, serverHello(0x0303, 0x1301, keyShare + ext(43, be16(0x7e01))))},
       0x7e01, 0x1301},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f(6, 50000, 443);
    f.send(clientHello());
    std::vector<Got> all;
    for (const Bytes& s : c.segments) {
      auto got = tlsAttrs(f.reply(s));
      all.insert(all.end(), got.begin(), got.end());
    }
    expectNegotiated(all, c.version, c.cipher);
    EXPECT_TRUE(f.finished());
  }
}

// A lost segment inside the hello: what follows the hole is never read as hello bytes, and a
// hole that stays open gives the flow up.
TEST(TlsDissector, LostSegment) {
  // The flight is 87 bytes long. Bytes 30 to 39 are lost, and the cipher at 76 and the extension
  // after it arrive behind the hole, where they must not be reported.
  Bytes flight = record(22, serverHello(0x0303, 0xc030, ext(43, be16(0x0304))));
  Flow f(6, 50000, 443);
  f.send(clientHello());
  EXPECT_TRUE(f.reply(Bytes(flight.begin(), flight.begin() + 30)).empty());
  f.lose(proto::Dir::ToClient, 10);
  EXPECT_TRUE(tlsAttrs(f.reply(Bytes(flight.begin() + 40, flight.end()))).empty());
  // The bound of 100 records keeps the test from running forever if the flow never gives up; the
  // check after the loop then fails.
  for (int i = 0; i < 100 && !f.finished(); ++i)
    EXPECT_TRUE(tlsAttrs(f.reply(record(22, handshake(11, Bytes(100, 0x30))))).empty());
  EXPECT_TRUE(f.finished());
}

// A capture that starts with the server's hello still gives it.
TEST(TlsDissector, ServerHelloFirst) {
  // No client hello is sent, so the server's record alone must be enough to recognise the flow.
  Flow f(6, 50000, 443);
  expectNegotiated(tlsAttrs(f.reply(record(22, serverHello(0x0302, 0x002f, {})))), 0x0302, 0x002f);
}

// A client that writes its hello a byte at a time is still recognised, and its server's hello
// read.
TEST(TlsDetection, HelloInOneByteSegments) {
  Flow f(6, 50000, 443);
  Bytes hello = clientHello();
  // Eight bytes cover the five of the record header and the first three of the handshake header,
  // and the flow must be classified by then.
  for (size_t i = 0; i < 8 && !f.classified(); ++i) f.send(Bytes{hello[i]});
  EXPECT_TRUE(f.classified());
  EXPECT_EQ(f.app(), uint32_t(NRDPI_PROTO_SSL));
  f.send(Bytes(hello.begin() + 8, hello.end()));
  expectNegotiated(tlsAttrs(f.reply(record(22, serverHello(0x0303, 0xc02c, {})))), 0x0303, 0xc02c);
}

TEST(TlsDetection, Signatures) {
  // The port must not decide: a hello on 9999 counts as TLS, while application data on 443 does
  // not. The bad version case differs from a good record in its version field, and the short one
  // ends inside the record header.
  struct Case {
    const char* name;
    Bytes payload;
    uint16_t port;
    bool tls;
  } cases[] = {
      {"ClientHello on another port", clientHello(), 9999, true},
      {"SSL 2 style hello", Bytes{0x80, 0x2e, 0x01, 0x03, 0x01} + zeros(44), 443, true},
      {"application data", record(23, Bytes(20, 0)), 443, false},
      {"handshake with a bad version", record(22, handshake(1, zeros(40)), 0x0903), 443, false},
      {"too short", Bytes{22, 3, 3}, 443, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f(6, 50000, c.port);
    f.send(c.payload);
    // A flow left unclassified and one classified as another protocol both count as not TLS.
    EXPECT_EQ(f.classified() && f.app() == NRDPI_PROTO_SSL, c.tls);
  }
}

}  // namespace
