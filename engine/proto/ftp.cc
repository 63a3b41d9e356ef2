// FTP control connections: detection on the server's greeting or the client's first command, and
// on the FTP port from any command or reply, for a capture that joins a session after its start;
// the first file transfer or listing command (RETR, STOR, LIST) is the flow's command. Session
// commands (USER, PASS, PORT, ...) are not reported, so the command the firewall gets is the one
// that says what the session did.
#include <cstring>

#include "engine/proto/flow.h"

namespace kiv::engine::proto {
namespace {

constexpr uint8_t kMaxCommands = 64;
constexpr size_t kMaxLine = 1024;
constexpr uint8_t kFtpPastVerb = 0xFF;  // FtpState::have: enough of the line was seen  // how far a line seen mid-session is searched for its end

const char* const kReported[] = {"RETR", "STOR", "LIST"};

// The commands of a control connection, its extensions included.
const char* const kCommands[] = {
    "ABOR", "ACCT", "ADAT", "ALLO", "APPE", "AUTH", "CCC",  "CDUP", "CONF", "CWD",  "DELE",
    "ENC",  "EPRT", "EPSV", "FEAT", "HELP", "LANG", "LIST", "MDTM", "MIC",  "MKD",  "MLSD",
    "MLST", "MODE", "NLST", "NOOP", "OPTS", "PASS", "PASV", "PBSZ", "PORT", "PROT", "PWD",
    "QUIT", "REIN", "REST", "RETR", "RMD",  "RNFR", "RNTO", "SITE", "SIZE", "SMNT", "STAT",
    "STOR", "STOU", "STRU", "SYST", "TYPE", "USER", "XCUP", "XCWD", "XMKD", "XPWD", "XRMD"};

uint8_t upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c; }

bool isLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Verb at the start of a line: 3 or 4 letters followed by a blank or the line end.
size_t verb(ByteReader line, uint8_t out[4]) {
  size_t n = 0;
  uint8_t c = 0;
  while (n < 4 && line.peek8(n, c) && isLetter(c)) out[n] = upper(c), ++n;
  if (n < 3) return 0;
  if (line.peek8(n, c) && c != ' ' && c != '\r' && c != '\n') return 0;
  return n;
}

bool isCommand(const uint8_t* v, size_t n) {
  for (const char* c : kCommands)
    if (std::strlen(c) == n && std::memcmp(v, c, n) == 0) return true;
  return false;
}

// The greeting line "220 ..." or "220-...".
bool greeting(const ByteReader& r) {
  uint8_t c = 0;
  return r.startsWith("220", 3) && r.peek8(3, c) && (c == ' ' || c == '-');
}

// A reply line: a code 100 to 599, then a blank or a hyphen, and the line's end in the segment.
bool reply(const ByteReader& r) {
  uint8_t a = 0, b = 0, c = 0, sep = 0;
  if (!r.peek8(0, a) || !r.peek8(1, b) || !r.peek8(2, c) || !r.peek8(3, sep)) return false;
  if (a < '1' || a > '5' || b < '0' || b > '9' || c < '0' || c > '9') return false;
  return (sep == ' ' || sep == '-') && r.find('\n', kMaxLine) != ByteReader::npos;
}

// The greeting line (its first 256 bytes) names FTP, in any case.
bool mentionsFtp(const ByteReader& r) {
  ByteReader line = r;
  size_t end = r.find('\n', 256);
  line.limit(end == ByteReader::npos ? 256 : end);
  uint8_t a = 0, b = 0, c = 0;
  for (size_t i = 0; line.peek8(i + 2, c); ++i) {
    line.peek8(i, a);
    line.peek8(i + 1, b);
    if (upper(a) == 'F' && upper(b) == 'T' && upper(c) == 'P') return true;
  }
  return false;
}

}  // namespace

Detect detectFtp(const Packet& p, bool hint) {
  ByteReader r(p.payload, p.length);
  if (greeting(r)) return (hint || mentionsFtp(r)) ? Detect::Yes : Detect::Maybe;
  uint8_t v[4];
  size_t n = verb(r, v);
  if (n == 4 && (std::memcmp(v, "USER", 4) == 0 || std::memcmp(v, "AUTH", 4) == 0 ||
                 std::memcmp(v, "FEAT", 4) == 0)) {
    return hint ? Detect::Yes : Detect::Maybe;
  }
  // A session in progress shows neither greeting nor login: on the port, any command line or
  // reply line will do.
  if (!hint) return Detect::No;
  bool line = n > 0 ? isCommand(v, n) && r.find('\n', kMaxLine) != ByteReader::npos : reply(r);
  return line ? Detect::Yes : Detect::No;
}

namespace {

// Looks at the verb of the line starting `line`; true when the flow is done.
bool onLine(FlowCtx& f, const ByteReader& line, AttrSink& out) {
  uint8_t v[4];
  if (verb(line, v) != 4) return false;
  if (f.u.ftp.commands < 255) ++f.u.ftp.commands;
  for (const char* c : kReported) {
    if (std::memcmp(v, c, 4) == 0) {
      out.add(kAttrFtpMethod, v, 4);
      finish(f);
      return true;
    }
  }
  if (std::memcmp(v, "QUIT", 4) != 0) return false;
  finish(f);
  return true;
}

// The line `rest` starts and that does not end in the segment: its first bytes are kept while
// they are too few to tell its verb (a blank or line end must follow four letters).
void keepLineStart(FtpState& s, int d, const ByteReader& rest) {
  s.inLine[d] = 1;
  if (rest.remaining() >= sizeof s.head[d] + 1) {
    s.have[d] = kFtpPastVerb;
    return;
  }
  s.have[d] = static_cast<uint8_t>(rest.remaining());
  for (size_t i = 0; i < rest.remaining(); ++i) rest.peek8(i, s.head[d][i]);
}

// A segment that continues a line: its verb, when the line's start was too short to tell, from
// the kept bytes and these; true when the flow is done. `r` is left after the line's end (or
// empty when it does not end here either).
bool continueLine(FlowCtx& f, int d, ByteReader& r, AttrSink& out) {
  FtpState& s = f.u.ftp;
  const size_t nl = r.find('\n');
  if (s.have[d] != kFtpPastVerb) {
    uint8_t joined[sizeof s.head[d] + 5];
    size_t n = s.have[d];
    std::memcpy(joined, s.head[d], n);
    for (uint8_t c = 0; n < sizeof joined && r.peek8(n - s.have[d], c); ++n) joined[n] = c;
    ByteReader line(joined, n);
    if (nl == ByteReader::npos) {
      keepLineStart(s, d, line);
      if (s.have[d] != kFtpPastVerb) {
        r.skip(r.remaining());
        return false;
      }
    }
    if (onLine(f, line, out)) return true;
  }
  if (nl == ByteReader::npos) {
    r.skip(r.remaining());
  } else {
    r.skip(nl + 1);
    s.inLine[d] = 0;
  }
  return false;
}

}  // namespace

void dissectFtp(FlowCtx& f, const Packet& p, AttrSink& out) {
  FtpState& s = f.u.ftp;
  const int d = static_cast<int>(p.dir);
  // After a hole, where the segment stands in its line is unknown: it is read as a line start.
  if (f.gap) s.inLine[d] = 0;
  ByteReader r(p.payload, p.length);
  if (s.inLine[d] && continueLine(f, d, r, out)) return;
  while (!r.empty()) {
    if (onLine(f, r, out)) return;
    size_t nl = r.find('\n');
    if (nl == ByteReader::npos) {
      keepLineStart(s, d, r);
      break;
    }
    r.skip(nl + 1);
  }
  if (s.commands >= kMaxCommands) finish(f);
}

}  // namespace kiv::engine::proto
