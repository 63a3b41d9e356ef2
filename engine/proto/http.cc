// HTTP: detection on a request line or a status line; the method of the flow's first request.
//
// A request line is a method token, a blank, the target, a blank and the version. Any token is
// taken for a method when its line ends in an HTTP version, so vendor and extension verbs are
// read like the common ones below; those are also taken from a line that the segment cuts short
// or, on an HTTP port, that carries no version, since that is all such a line shows.

#include "engine/proto/flow.h"

namespace kiv::engine::proto {
namespace {

constexpr size_t kMaxLine = 2048;        // how far a request line is searched for its end
constexpr size_t kMaxMethod = 32;        // longer tokens are not taken for a method
constexpr size_t kMaxVersionDigits = 3;  // "1.1"; fewer when the line is cut short ("HTTP/1.")
constexpr uint8_t kMaxPackets = 16;      // payload packets without a request before giving up

struct Method {
  const char* name;
  size_t length;
};
template <size_t N>
constexpr Method method(const char (&name)[N]) {
  return {name, N - 1};
}
constexpr Method kMethods[] = {
    method("GET"),       method("POST"),    method("HEAD"),  method("PUT"),   method("DELETE"),
    method("OPTIONS"),   method("CONNECT"), method("TRACE"), method("PATCH"), method("PROPFIND"),
    method("PROPPATCH"), method("MKCOL"),   method("COPY"),  method("MOVE"),  method("LOCK"),
    method("UNLOCK"),    method("SEARCH"),  method("REPORT")};

// The token characters of a method.
struct TokenChars {
  bool is[256] = {};
  constexpr TokenChars() {
    for (int c = '0'; c <= '9'; ++c) is[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) is[c] = is[c + 32] = true;
    for (const char* s = "!#$%&'*+-.^_`|~"; *s; ++s) is[static_cast<uint8_t>(*s)] = true;
  }
};
constexpr TokenChars kToken;

// Length of the token the payload starts with; kMaxMethod + 1 when it is longer.
size_t tokenLength(const ByteReader& r) {
  const uint8_t* p = r.data();
  size_t limit = r.remaining() < kMaxMethod + 1 ? r.remaining() : kMaxMethod + 1;
  size_t n = 0;
  while (n < limit && kToken.is[p[n]]) ++n;
  return n;
}

bool knownMethod(const ByteReader& r, size_t n) {
  const uint8_t first = r.data()[0];  // the caller has seen a token of n >= 1 bytes
  for (const Method& m : kMethods)
    if (m.length == n && static_cast<uint8_t>(m.name[0]) == first && r.startsWith(m.name, n))
      return true;
  return false;
}

enum class Line : uint8_t {
  Version,   // ends in an HTTP version
  Complete,  // ends within this segment, without a version
  Open,      // does not end within this segment (and kMaxLine)
};

// What the rest of a request line after its method and blank looks like. `at` is where "HTTP/"
// starts for a version, where the line ends for a complete line.
Line restOfLine(const ByteReader& rest, size_t& at) {
  size_t end = rest.find('\n', kMaxLine);
  if (end == ByteReader::npos) return Line::Open;
  uint8_t c = 0;
  if (end > 0 && rest.peek8(end - 1, c) && c == '\r') --end;
  size_t v = end;
  while (v > 0 && end - v < kMaxVersionDigits && rest.peek8(v - 1, c) &&
         ((c >= '0' && c <= '9') || c == '.'))
    --v;
  if (v >= 5 && rest.from(v - 5).startsWith("HTTP/", 5)) {
    at = v - 5;
    return Line::Version;
  }
  at = end;
  return Line::Complete;
}

// The target before the version is visible ASCII, and the blank before the version the only one:
// what a method nobody lists must show, so that text which merely ends in a version (a chat line,
// a damaged stream) is not taken for a request.
bool plainTarget(const ByteReader& rest, size_t at) {
  uint8_t c = 0;
  for (size_t i = 0; i < at && rest.peek8(i, c); ++i)
    if ((c < 0x21 || c > 0x7E) && !(c == ' ' && i + 1 == at)) return false;
  return true;
}

// A target that runs on, visible and without a blank, to the end of the segment (or kMaxLine): a
// request line longer than its first segment, a long query say.
bool targetRunsOn(const ByteReader& rest) {
  if (!rest.startsWith("/", 1) && !rest.startsWith("http://", 7) && !rest.startsWith("https://", 8))
    return false;
  size_t seen = rest.remaining() < kMaxLine ? rest.remaining() : kMaxLine;
  return plainTarget(rest, seen);
}

enum class Trust : uint8_t {
  None,  // any port: the line must end in a version, or a known method's target run on
  Port,  // an HTTP port: a known method on a line cut short or without a blank will do
  Flow,  // the flow is HTTP: a known method and a blank or the line end will do
};

// Length of the method of the request line the payload starts with, or 0. `open` is set when a
// known method's line goes on past this segment.
size_t requestMethod(const ByteReader& r, Trust trust, bool& open) {
  open = false;
  size_t n = tokenLength(r);
  uint8_t next = 0;
  if (n == 0 || n > kMaxMethod || !r.peek8(n, next)) return 0;  // cheap exit for most payloads
  if (next == '\r' || next == '\n') return trust != Trust::None && knownMethod(r, n) ? n : 0;
  if (next != ' ') return 0;
  if (trust == Trust::Flow && knownMethod(r, n)) return n;
  ByteReader rest = r.from(n + 1);
  size_t at = 0;
  Line line = restOfLine(rest, at);
  if (line == Line::Version) return knownMethod(r, n) || plainTarget(rest, at) ? n : 0;
  if (line == Line::Complete && trust == Trust::None) return 0;
  if (!knownMethod(r, n)) return 0;
  if (line == Line::Open) {
    open = true;
    return trust == Trust::Port || targetRunsOn(rest) ? n : 0;
  }
  // A target alone, as the oldest requests have it; a blank says another protocol's version
  // ("RTSP/1.0") or no request at all.
  return trust == Trust::Port && rest.find(' ', at) == ByteReader::npos ? n : 0;
}

}  // namespace

Detect detectHttp(const Packet& p, bool hint) {
  ByteReader r(p.payload, p.length);
  if (r.startsWith("HTTP/1.", 7)) return Detect::Yes;
  bool open = false;
  if (requestMethod(r, hint ? Trust::Port : Trust::None, open) > 0) return Detect::Yes;
  return open ? Detect::Maybe : Detect::No;
}

void dissectHttp(FlowCtx& f, const Packet& p, AttrSink& out) {
  ByteReader r(p.payload, p.length);
  bool open = false;
  size_t n = requestMethod(r, Trust::Flow, open);
  if (n > 0) {
    out.add(kAttrHttpMethod, r.data(), n);
    finish(f);
  } else if (f.payloadPackets >= kMaxPackets) {
    finish(f);
  }
}

}  // namespace kiv::engine::proto
