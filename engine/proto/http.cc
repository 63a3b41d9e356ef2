// HTTP: detection on a request line or a status line; the method of the flow's first request.
#include <cstring>

#include "engine/proto/flow.h"

namespace kiv::engine::proto {
namespace {

constexpr size_t kMaxLine = 2048;       // how far a request line is searched for its version
constexpr uint8_t kMaxPackets = 16;     // payload packets without a request before giving up

const char* const kMethods[] = {"GET",       "POST",   "HEAD",   "PUT",    "DELETE",
                                "OPTIONS",   "CONNECT", "TRACE", "PATCH",  "PROPFIND",
                                "PROPPATCH", "MKCOL",  "COPY",   "MOVE",   "LOCK",
                                "UNLOCK",    "SEARCH", "REPORT"};

// Length of the method token when the payload starts with a known method and a blank, else 0.
size_t methodLength(const ByteReader& r) {
  uint8_t c = 0;
  if (!r.peek8(0, c) || c < 'A' || c > 'Z') return 0;  // cheap exit for most payloads
  for (const char* m : kMethods) {
    size_t n = std::strlen(m);
    uint8_t blank = 0;
    if (r.startsWith(m, n) && r.peek8(n, blank) && blank == ' ') return n;
  }
  return 0;
}

// True when the first line (as far as this segment and kMaxLine reach) names an HTTP version;
// `open` when the line is not complete here.
bool lineHasVersion(const ByteReader& r, bool& open) {
  size_t end = r.find('\n', kMaxLine);
  open = end == ByteReader::npos;
  if (open) return false;
  uint8_t cr = 0;
  if (end > 0 && r.peek8(end - 1, cr) && cr == '\r') --end;
  return end >= 8 && r.from(end - 8).startsWith("HTTP/", 5);
}

}  // namespace

Detect detectHttp(const Packet& p, bool hint) {
  ByteReader r(p.payload, p.length);
  if (r.startsWith("HTTP/1.", 7)) return Detect::Yes;
  if (methodLength(r) == 0) return Detect::No;
  bool open = false;
  if (lineHasVersion(r, open)) return Detect::Yes;
  return open && hint ? Detect::Yes : (open ? Detect::Maybe : Detect::No);
}

void dissectHttp(FlowCtx& f, const Packet& p, AttrSink& out) {
  ByteReader r(p.payload, p.length);
  size_t n = methodLength(r);
  if (n > 0) {
    out.add(kAttrHttpMethod, r.data(), n);
    finish(f);
  } else if (f.payloadPackets >= kMaxPackets) {
    finish(f);
  }
}

}  // namespace kiv::engine::proto
