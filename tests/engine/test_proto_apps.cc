// HTTP, FTP, SMB and SNMP dissectors, the detect-only protocols, and when a flow is given up.
#include <gtest/gtest.h>

#include "engine/nrdpi.h"
#include "proto_fixture.h"

namespace {

using namespace prototest;

// Keeps the values of one attribute as text, in the order they were reported. The result is empty
// when the attribute is absent, so the per-segment results of a flow can simply be appended to
// each other.
std::vector<std::string> values(const std::vector<Got>& got, int attr) {
  std::vector<std::string> out;
  for (const auto& g : got)
    if (g.attr == attr) out.push_back(str(g.value));
  return out;
}

// Sends each string of a case as one segment and judges the flow on everything it reported, so it
// does not matter which segment completes the method. The port counts: "GET /x" without a version
// is accepted on 80 and refused on 5000.
TEST(HttpDissector, MethodOfTheFirstRequest) {
  // Each element of client is a separate TCP segment; a split request is written as two strings,
  // such as "G" and "ET / HTTP/1.1".
  struct Case {
    const char* name;
    uint16_t port;
    std::vector<std::string> client;
    const char* method;  // null: not HTTP
  } cases[] = {
      {"GET", 80, {"GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n"}, "GET"},
      {"POST off the port", 5000, {"POST /form HTTP/1.0\r\n\r\nx=1"}, "POST"},
      {"PROPFIND", 80, {"PROPFIND /d HTTP/1.1\r\n"}, "PROPFIND"},
      {"request line split, on the port", 8080, {"OPTIONS * HT", "TP/1.1\r\n\r\n"}, "OPTIONS"},
      {"method split after its first byte", 80, {"G", "ET / HTTP/1.1\r\n\r\n"}, "GET"},
      {"line ended by a bare line feed", 5000, {"GET / HTTP/1.0\n\n"}, "GET"},
      {"request line longer than its segment, off the port", 3128,
       {"GET /search?q=" + std::string(1400, 'a'), "aa HTTP/1.1\r\nHost: a\r\n\r\n"}, "GET"},
      {"proxy request longer than its segment", 3128,
       {"POST http://a.example/" + std::string(1400, 'b'), " HTTP/1.1\r\n\r\n"}, "POST"},
      {"known method, then text cut short, off the port", 5000, {"GET over here, and then"}, nullptr},
      {"vendor method", 80, {"CCM_POST /ccmweb HTTP/1.1\r\n\r\n"}, "CCM_POST"},
      {"extension method off the port", 5000, {"VERSION-CONTROL /d HTTP/1.1\r\n"}, "VERSION-CONTROL"},
      {"method is case-sensitive: a lower-case token is its own", 80, {"get / HTTP/1.1\r\n"}, "get"},
      {"version cut short", 80, {"DELETE / HTTP/1.\n\n"}, "DELETE"},
      {"no blank before the version", 80, {"TRACE /HTTP/1.1\n\n"}, "TRACE"},
      {"no target", 80, {"OPTIONS HTTP/1.1\n\n"}, "OPTIONS"},
      {"method alone on its line, on the port", 80, {"OPTIONS\nHost: a\n\n"}, "OPTIONS"},
      {"request without a version, on the port", 80, {"GET /x\r\n"}, "GET"},
      {"no version off the port", 5000, {"GET /x\r\n"}, nullptr},
      {"unknown method without a version", 80, {"FETCH /x\r\n"}, nullptr},
      {"another protocol's version, on the port", 8080, {"OPTIONS rtsp://cam/ RTSP/1.0\r\n"}, nullptr},
      {"mail command on the port", 8080, {"EHLO mail.example\r\n"}, nullptr},
      {"tagged mail command", 5000, {"a1 LOGIN user pass\r\n"}, nullptr},
      {"file transfer command on the port", 80, {"USER anonymous\r\n"}, nullptr},
      {"chat line ending in a version", 5000, {"PRIVMSG #web :use HTTP/1.1\r\n"}, nullptr},
      {"unknown method, target with a control byte", 80, {"ETA /a\x01" "b HTTP/1.1\r\n"}, nullptr},
      {"known method, any target", 5000, {"GET /a\x01" "b HTTP/1.1\r\n"}, "GET"},
      {"token too long for a method", 80, {std::string(40, 'A') + " / HTTP/1.1\r\n"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f(6, 40000, c.port);
    std::vector<std::string> methods;
    for (const auto& seg : c.client) {
      // Methods are gathered over all segments, because a split request reports its method only
      // once enough of the line has arrived.
      auto m = values(f.send(text(seg)), NRDPI_ATTR_HTTP_METHOD);
      methods.insert(methods.end(), m.begin(), m.end());
    }
    if (c.method) {
      EXPECT_TRUE(f.classified());
      EXPECT_EQ(f.app(), uint32_t(NRDPI_PROTO_HTTP));
      // Comparing with a one-element list also fails when the method is reported twice, for
      // instance once per segment.
      EXPECT_EQ(methods, std::vector<std::string>{c.method});
      EXPECT_TRUE(f.finished());
    } else {
      // The flow may still be classified as another protocol, such as the mail or RTSP cases; only
      // HTTP is ruled out here.
      EXPECT_FALSE(f.classified() && f.app() == NRDPI_PROTO_HTTP);
      EXPECT_TRUE(methods.empty());
    }
  }
}

// A status line is enough to classify the flow but carries no method, so the flow has to stay open
// until the client's request supplies one.
TEST(HttpDissector, ResponseSeenFirst) {
  Flow f(6, 40000, 80);
  EXPECT_TRUE(f.reply(text("HTTP/1.1 200 OK\r\n\r\n")).empty());
  EXPECT_TRUE(f.classified());
  EXPECT_FALSE(f.finished());
  EXPECT_EQ(values(f.send(text("HEAD / HTTP/1.1\r\n\r\n")), NRDPI_ATTR_HTTP_METHOD),
            std::vector<std::string>{"HEAD"});
}

// A real session: the command that is reported is the transfer or listing, never USER.
TEST(FtpDissector, SessionReportsTheFileCommand) {
  struct Case {
    const char* name;
    uint16_t port;
    std::vector<std::string> client;
    // Compared in full with what the session reported. "listing" sends LIST and later RETR but
    // wants LIST alone, so reporting stops at the first transfer command; lower-case "stor" comes
    // out as STOR.
    std::vector<std::string> want;
    bool joined = false;  // the capture starts after the greeting and the login
  } cases[] = {
      {"listing", 21, {"USER anonymous\r\n", "PASS x\r\n", "PASV\r\n", "LIST\r\n", "RETR a\r\n"}, {"LIST"}},
      {"download", 21, {"USER u\r\n", "PASS p\r\nTYPE I\r\n", "EPSV\r\n", "RETR file.bin\r\n"}, {"RETR"}},
      {"upload, lower case", 21, {"user u\r\n", "stor up.txt\r\n"}, {"STOR"}},
      {"two commands in one segment", 21, {"USER u\r\nPASS p\r\nRETR x\r\n"}, {"RETR"}},
      {"no transfer", 21, {"USER u\r\n", "PASS p\r\n", "QUIT\r\n"}, {}},
      {"RETRX is not RETR", 21, {"USER u\r\n", "RETRX a\r\n"}, {}},
      {"joined mid-session", 21, {"PASV\r\n", "CWD /rfc/\r\n", "RETR /rfc/rfc1001.txt\r\n"}, {"RETR"}, true},
      {"joined mid-session, transfer first", 21, {"RETR rfc959.txt\r\n"}, {"RETR"}, true},
      {"command split in its verb", 21, {"USER u\r\n", "RE", "TR a.txt\r\n"}, {"RETR"}},
      {"command split after its verb", 21, {"USER u\r\n", "STOR", " b.txt\r\n"}, {"STOR"}},
      {"verb split twice", 21, {"USER u\r\n", "L", "IS", "T\r\n"}, {"LIST"}},
      {"a long line's rest is no line start", 21,
       {"USER u\r\n", "SITE x" + std::string(20, 'y'), "RETR z\r\n", "QUIT\r\n"}, {}},
      {"split verb that is no transfer", 21, {"USER u\r\n", "RET", "RX a\r\n"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f(6, 40000, c.port);
    // On port 21 the greeting alone classifies the flow. A joined case skips it, so there the
    // client's commands have to do so.
    if (!c.joined) {
      f.reply(text("220 Service ready\r\n"));
      EXPECT_TRUE(f.classified());
    }
    std::vector<std::string> got;
    for (const auto& cmd : c.client) {
      auto v = values(f.send(text(cmd)), NRDPI_ATTR_FTP_METHOD);
      got.insert(got.end(), v.begin(), v.end());
      // The server answers after each segment, even one that ends inside a verb. With "RE", reply,
      // "TR a.txt", the start of the verb has to survive traffic in the other direction for RETR
      // to be found.
      f.reply(text("200 ok\r\n"));
    }
    EXPECT_TRUE(f.classified());
    EXPECT_EQ(f.app(), uint32_t(NRDPI_PROTO_FTP));
    // An unfinished line counts as well: "SITE xyyy..." has no line end, so the "RETR z" that
    // follows is the rest of that line and nothing is reported.
    EXPECT_EQ(got, c.want);
    // The end of the flow is checked only when a transfer was reported or the client quit. The
    // back() call needs a case with at least one client segment.
    if (!c.want.empty() || c.client.back() == "QUIT\r\n") {
      EXPECT_TRUE(f.finished());
    }
  }
}

// A control connection that turns to TLS shows no more commands: it ends within a bound.
TEST(FtpDissector, EncryptedSessionEnds) {
  Flow f(6, 40000, 21);
  f.reply(text("220 ready\r\n"));
  f.send(text("AUTH TLS\r\n"));
  // Starts at 2 for the greeting and the AUTH command already sent.
  int packets = 2;
  // The limit of 1000 makes a flow that does not finish fail the checks below instead of looping
  // forever. The payload of 0x17 bytes contains no line end, so no command can complete.
  while (!f.finished() && packets < 1000) {
    f.send(Bytes(200, 0x17));
    ++packets;
  }
  EXPECT_TRUE(f.finished());
  EXPECT_LT(packets, 300);
}

// A capture may join a control connection after its greeting and login: on the port, one
// command or reply line identifies it; off the port, nothing but the greeting does.
TEST(FtpDetection, SessionInProgress) {
  // Each case is a flow of one packet, so the decision rests on a single line, its direction and
  // the port.
  struct Case {
    const char* name;
    uint16_t port;
    bool fromServer;
    const char* line;
    bool ftp;
  } cases[] = {
      {"passive mode request", 21, false, "PASV\r\n", true},
      {"directory change", 21, false, "CWD /pub\r\n", true},
      {"lower-case command", 21, false, "size rfc1001.txt\r\n", true},
      {"reply", 21, true, "227 Entering Passive Mode (10,0,0,2,183,187)\r\n", true},
      {"first line of a multi-line reply", 21, true, "211-Features:\r\n", true},
      {"command off the port", 2121, false, "PASV\r\n", false},
      {"reply off the port", 2121, true, "227 Entering Passive Mode (10,0,0,2,183,187)\r\n", false},
      {"not a command", 21, false, "HELO there\r\n", false},
      {"command without its line end", 21, false, "CWD /pub", false},
      {"not a reply code", 21, true, "999 nine\r\n", false},
      {"web request on the port", 21, false, "GET / HTTP/1.1\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f(6, 40000, c.port);
    f.send(text(c.line), c.fromServer ? proto::Dir::ToClient : proto::Dir::ToServer);
    // An unclassified flow and one given to another protocol both count as "not FTP", which
    // matters for the web request on port 21.
    EXPECT_EQ(f.classified() && f.app() == NRDPI_PROTO_FTP, c.ftp);
  }
}

// Code 220 opens mail sessions too, so off port 21 the text has to tell them apart. "pyftpdlib"
// qualifies although "ftp" stands in lower case inside a longer word; "ESMTP" does not.
TEST(FtpDetection, GreetingOffThePortNeedsToSayFtp) {
  Flow named(6, 40000, 2121);
  named.reply(text("220 pyftpdlib 1.5.7 ready.\r\n"));
  EXPECT_TRUE(named.classified());
  Flow mail(6, 40000, 2525);
  mail.reply(text("220 mail.example ESMTP\r\n"));
  EXPECT_FALSE(mail.classified());
}

// SMB messages inside their NetBIOS session header.
Bytes nbss(const Bytes& msg) { return Bytes{0} + be24(unsigned(msg.size())) + msg; }
// The fields written out take 4+2+2+4+2+2+4 = 20 bytes, and the zeros fill the header up to its
// 64. A new field must be taken off the padding, or the body that callers append moves. The low
// bit of the flags marks a response.
Bytes smb2Header(unsigned cmd, bool response, uint32_t status = 0) {
  return Bytes{0xFE, 'S', 'M', 'B'} + le16(64) + le16(0) + le32(status) + le16(cmd) + le16(1) +
         le32(response ? 1 : 0) + zeros(64 - 20);
}
// The chosen dialect stands 4 bytes into the body, after the structure size and the security mode.
Bytes smb2Negotiate(unsigned dialect) {
  return nbss(smb2Header(0, true) + le16(65) + le16(1) + le16(dialect) + zeros(58));
}
// The fixed part is 2+2+32 = 36 bytes, matching the size it declares; the two dialects counted in
// its second field follow directly.
Bytes smb2NegotiateRequest() {
  return nbss(smb2Header(0, false) + le16(36) + le16(2) + zeros(32) + le16(0x0202) + le16(0x0311));
}
// Ten bytes are written before the padding brings the header to 32. The reply differs from the
// request in the top bit of the flags: 0x18 becomes 0x98.
Bytes smb1Negotiate(bool response, unsigned dialectIndex = 5) {
  Bytes h = Bytes{0xFF, 'S', 'M', 'B', 0x72} + le32(0) + Bytes{uint8_t(response ? 0x98 : 0x18)} +
            zeros(32 - 10);
  // The first byte counts 16-bit words: 17 words are 34 bytes, the dialect index plus 32 zeros.
  // The request has no words, then a byte count of 12 and twelve filler bytes. An index of 0xFFFF
  // means that no dialect was accepted.
  Bytes words = response ? Bytes{17} + le16(dialectIndex) + zeros(32) : Bytes{0} + le16(12) + Bytes(12, 2);
  return nbss(h + words);
}

// A version comes from the server's choice, not from the client's offer. The answer 0x02FF to an
// SMB1 negotiate settles nothing yet, so that flow has to wait for the second exchange and report
// 0x0210 only.
TEST(SmbDissector, VersionFromNegotiate) {
  struct Case {
    const char* name;
    std::vector<std::pair<bool, Bytes>> msgs;  // (from the server, bytes)
    int version;                               // -1: none
    bool finished = true;                      // nothing more to learn afterwards
  } cases[] = {
      {"SMB 3.1.1", {{false, smb2NegotiateRequest()}, {true, smb2Negotiate(0x0311)}}, 0x0311},
      {"SMB 2.1 after a wildcard answer",
       {{false, smb1Negotiate(false)}, {true, smb2Negotiate(0x02FF)}, {false, smb2NegotiateRequest()},
        {true, smb2Negotiate(0x0210)}},
       0x0210},
      {"SMB1", {{false, smb1Negotiate(false)}, {true, smb1Negotiate(true)}}, 1},
      {"SMB1 with no dialect accepted", {{false, smb1Negotiate(false)}, {true, smb1Negotiate(true, 0xFFFF)}}, -1},
      {"failed negotiation", {{false, smb2NegotiateRequest()}, {true, nbss(smb2Header(0, true, 0xC0000001) + zeros(8))}}, -1,
       false},
      {"encrypted from the start", {{false, nbss(Bytes{0xFD, 'S', 'M', 'B'} + zeros(60))}}, -1},
      {"session set-up first", {{false, nbss(smb2Header(1, false) + zeros(24))}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f(6, 40000, 445);
    std::vector<Got> got;
    for (const auto& [server, bytes] : c.msgs) {
      auto g = server ? f.reply(bytes) : f.send(bytes);
      got.insert(got.end(), g.begin(), g.end());
    }
    // Classification does not depend on a version: flows that begin encrypted or at session set-up
    // are still SMB.
    EXPECT_TRUE(f.classified());
    EXPECT_EQ(f.app(), uint32_t(NRDPI_PROTO_SMB));
    if (c.version < 0) {
      EXPECT_TRUE(got.empty());
    } else {
      // Exactly one report is allowed, so a wildcard reported before the real version fails here.
      // The check is fatal because got[0] is read next.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].attr, NRDPI_ATTR_SMB_VERSION);
      // The value is two bytes, low byte first: 0x0311 is reported as 11 03, and SMB1 as 01 00.
      EXPECT_EQ(got[0].value, le16(unsigned(c.version)));
    }
    EXPECT_EQ(f.finished(), c.finished);
  }
}

// A well-formed session header is not enough: the message inside must start with the SMB mark. On
// port 139 the NetBIOS handshake may come first, and it must neither classify the flow nor rule
// SMB out.
TEST(SmbDetection, NeedsTheProtocolMark) {
  Flow notSmb(6, 40000, 445);
  notSmb.send(nbss(text("XSMBhello there, not smb at all.")));
  EXPECT_FALSE(notSmb.classified());
  Flow session(6, 40000, 139);
  session.send(Bytes{0x81, 0, 0, 4, 1, 2, 3, 4});  // NetBIOS session request, then SMB
  EXPECT_FALSE(session.classified());
  session.reply(Bytes{0x82, 0, 0, 0});
  session.send(smb1Negotiate(false));
  EXPECT_TRUE(session.classified());
}

// SNMP messages: SEQUENCE { INTEGER version, community or v3 header ... }.
Bytes snmp(unsigned version, const Bytes& rest) {
  // The outer length is written in one byte, which in BER holds for bodies up to 127 bytes. The
  // community message has 3 + 21 = 24 bytes of body, so it starts with 0x30, 24.
  Bytes body = Bytes{0x02, 0x01, uint8_t(version)} + rest;
  return Bytes{0x30, uint8_t(body.size())} + body;
}

// Alters only the outer length byte, in a copy of the message. With delta 1 a 24-byte body claims
// 25, one byte more than is there.
Bytes withLength(Bytes m, int delta) {
  m[1] = uint8_t(m[1] + delta);
  return m;
}

TEST(SnmpDissector, VersionInTheDetectingResult) {
  Bytes community = Bytes{0x04, 6} + text("public") + Bytes{0xA0, 0x0B} + Bytes(11, 0x02);
  // Version 3 has a SEQUENCE where versions 0 and 1 have the community's OCTET STRING; the case
  // that puts a community behind version 3 must be refused.
  Bytes v3 = Bytes{0x30, 0x04, 0x02, 0x02, 0x12, 0x34};
  struct Case {
    const char* name;
    Bytes msg;
    uint16_t port;
    // This is the number on the wire, which is not the one in the name: v2c is sent as 1, and 2 is
    // refused.
    int version;  // -1: not SNMP
  } cases[] = {
      {"v1", snmp(0, community), 161, 0},
      {"v2c", snmp(1, community), 161, 1},
      {"v3", snmp(3, v3), 161, 3},
      {"v2c off the port", snmp(1, community), 1161, 1},
      {"version 2 does not exist", snmp(2, community), 161, -1},
      {"v3 with a community", snmp(3, community), 161, -1},
      {"length off by one, off the port", withLength(snmp(1, community), 1), 1161, -1},
      {"length off by one, on the port", withLength(snmp(1, community), 1), 161, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f(17, 40000, c.port);
    // One message has to do everything: classify the flow, report the version and finish it.
    auto got = f.send(c.msg);
    if (c.version < 0) {
      EXPECT_FALSE(f.classified() && f.app() == NRDPI_PROTO_SNMP);
      continue;
    }
    EXPECT_TRUE(f.classified());
    EXPECT_EQ(f.app(), uint32_t(NRDPI_PROTO_SNMP));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].proto, uint32_t(NRDPI_PROTO_SNMP));
    EXPECT_EQ(got[0].attr, NRDPI_ATTR_SNMP_VERSION);
    EXPECT_EQ(got[0].value, le16(unsigned(c.version)));
    EXPECT_TRUE(f.finished());
  }
}

// These protocols are recognised without reporting any attribute. TFTP moves its transfers away
// from port 69, so data block 1 and the ack of block 0 are accepted on any port, while a later
// block is not.
TEST(DetectOnly, SshNtpTftp) {
  // 0x23 is 00 100 011 in bits: version 4, mode 3. The "mode 0" case uses 0x20, which clears just
  // the low three bits.
  Bytes ntp = Bytes{0x23} + zeros(47);  // version 4, client
  struct Case {
    const char* name;
    uint8_t l4;
    uint16_t port;
    Bytes payload;
    uint32_t app;  // 0: not detected
  } cases[] = {
      {"ssh", 6, 2222, text("SSH-2.0-OpenSSH_9.2\r\n"), proto::kProtoSsh},
      {"ssh 3 does not exist", 6, 22, text("SSH-3.0-x\r\n"), 0},
      {"ntp", 17, 123, ntp, proto::kProtoNtp},
      {"ntp header off the port", 17, 1230, ntp, 0},
      {"ntp mode 0", 17, 123, Bytes{0x20} + zeros(47), 0},
      {"tftp read request", 17, 6969, be16(1) + text("boot.img") + Bytes{0} + text("OCTET") + Bytes{0}, proto::kProtoTftp},
      {"tftp with an unknown mode", 17, 6969, be16(2) + text("f") + Bytes{0} + text("binary") + Bytes{0}, 0},
      {"tftp ack on its port", 17, 69, be16(4) + be16(1), proto::kProtoTftp},
      {"tftp name without its end", 17, 69, be16(1) + text("boot.img"), 0},
      {"tftp transfer's first data block", 17, 50000, be16(3) + be16(1) + text("#!/bin/sh"), proto::kProtoTftp},
      {"tftp later data block off the port", 17, 50000, be16(3) + be16(2) + text("abc"), 0},
      {"tftp ack of block 0 off the port", 17, 50000, be16(4) + be16(0), proto::kProtoTftp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f(c.l4, 40000, c.port);
    EXPECT_TRUE(f.send(c.payload).empty());
    if (c.app) {
      EXPECT_TRUE(f.classified());
      EXPECT_EQ(f.app(), c.app);
      EXPECT_TRUE(f.finished());
      // A flow can finish by being recognised or by being given up; this tells the two apart.
      EXPECT_FALSE(f.givenUp());
    } else {
      // Stricter than the HTTP and SNMP tests: being classified as any protocol at all fails here.
      EXPECT_FALSE(f.classified());
    }
  }
}

TEST(Detection, UnknownTrafficIsGivenUp) {
  Flow tcp(6, 40000, 7777);
  // Seven TCP packets with payload leave the flow open and the eighth gives it up. For UDP, four
  // are enough.
  for (int i = 0; i < 7; ++i) tcp.send(Bytes(100, uint8_t(i)));
  EXPECT_FALSE(tcp.finished());
  tcp.send(Bytes(100, 9));
  EXPECT_TRUE(tcp.givenUp());
  EXPECT_TRUE(tcp.finished());
  EXPECT_FALSE(tcp.classified());

  Flow udp(17, 40000, 7777);
  for (int i = 0; i < 4; ++i) udp.send(Bytes(30, 0x11));
  EXPECT_TRUE(udp.givenUp());

  // Packets without payload do not count; one side's FIN leaves the other side to be read, and
  // the end of the connection gives the flow up.
  Flow quiet(6, 40000, 7777);
  for (int i = 0; i < 20; ++i) quiet.send({});
  EXPECT_FALSE(quiet.finished());
  quiet.send({}, proto::Dir::ToServer, proto::kTcpFin);
  EXPECT_FALSE(quiet.finished());
  // The FIN above closed the client's direction; this closes the server's, and only then is the
  // flow given up.
  quiet.end(proto::Dir::ToClient);
  EXPECT_TRUE(quiet.givenUp());
}

// Looking up each table entry by its names must return its own index, so an entry's position is
// its attribute number. Reordering the table without the matching constants breaks this, and so
// does a repeated pair of names.
TEST(Registry, NamesAndNumbers) {
  const auto* t = proto::attrTable();
  for (int i = 0; i < proto::kAttrCount; ++i) {
    SCOPED_TRACE(t[i].attrName);
    EXPECT_EQ(proto::findAttr(t[i].protoName, t[i].attrName), i);
    EXPECT_EQ(proto::protoByName(t[i].protoName), t[i].protoId);
  }
  EXPECT_EQ(proto::findAttr("dns", "nope"), -1);
  // A null protocol name is a valid argument and simply finds nothing.
  EXPECT_EQ(proto::findAttr(nullptr, "query"), -1);
  EXPECT_EQ(proto::findAttr("ssl", "cipher_suite_id"), int(proto::kAttrSslCipherSuiteId));
  EXPECT_STREQ(proto::protoName(NRDPI_PROTO_TCP), "tcp");
  EXPECT_EQ(proto::protoName(4242), nullptr);
  EXPECT_TRUE(proto::knownTune("http", "max_header_size"));
  EXPECT_FALSE(proto::knownTune("http", "max_everything"));
  // Tuning names belong to a protocol: the same name is known for http and unknown for dns.
  EXPECT_FALSE(proto::knownTune("dns", "max_header_size"));
}

// The sink has two limits, bytes of value storage and number of attributes. Reaching either makes
// add return false and raises the dropped count, while what is already stored stays.
TEST(AttrSink, FullSinkDropsAndCounts) {
  proto::AttrSink* sink = new proto::AttrSink;
  uint8_t big[proto::AttrSink::kArenaBytes] = {};
  // Leaves at most one byte of the arena free, so the two-byte value after it cannot fit.
  EXPECT_TRUE(sink->add(proto::kAttrHttpMethod, big, sizeof big - 1));
  EXPECT_FALSE(sink->add(proto::kAttrHttpMethod, big, 2));
  EXPECT_EQ(sink->dropped(), 1u);
  EXPECT_EQ(sink->size(), 1u);
  sink->clear();
  // The values are small, so this reaches the limit on the number of attributes and not the one on
  // bytes.
  for (size_t i = 0; i < proto::AttrSink::kMaxAttrs; ++i) EXPECT_TRUE(sink->addLe16(proto::kAttrSmbVersion, 1));
  EXPECT_FALSE(sink->addLe16(proto::kAttrSmbVersion, 1));
  // The count is 1 and not 2, because clear() also reset the drop from the first half.
  EXPECT_EQ(sink->dropped(), 1u);
  delete sink;
}

}  // namespace
