// Inside of proto::FlowState and the table of dissectors; private to engine/proto.
#ifndef KIV_ENGINE_PROTO_FLOW_H
#define KIV_ENGINE_PROTO_FLOW_H

#include <cstdint>
#include <type_traits>

#include "engine/proto/dissector.h"
#include "common/reader.h"

namespace kiv::engine::proto {

// ---- The protocols ---------------------------------------------------------------------------
// One line per layer-7 protocol, in the order the detectors are tried (among detectors that
// could both claim a payload, the cheaper and stricter signature first):
//   X(kind, id, name, ports over TCP, ports over UDP, detector, dissector)
// `kind` names Kind::kind; `id` is the protocol's id in nrdpi.h and `name` its text in a path.
// The ports are its well-known ones on each transport (at most 4), in parentheses; it is looked
// for only over a transport that lists some. The detector and the dissector are the protocol's
// own file's; dissectNothing serves a protocol whose detection is all there is to learn.
// Everything else about a protocol is derived from this list, except its per-flow state (a
// member of FlowCtx::u) and its attributes (AttrIndex and the registry's names).
#define KIV_PROTOCOLS(X)                                                                  \
  X(Tls, NRDPI_PROTO_SSL, "ssl", (443, 853, 8443), (), detectTls, dissectTls)             \
  X(Http, NRDPI_PROTO_HTTP, "http", (80, 8080, 8000), (), detectHttp, dissectHttp)        \
  X(Smb, NRDPI_PROTO_SMB, "smb", (445, 139), (), detectSmb, dissectSmb)                   \
  X(Ssh, NRDPI_PROTO_SSH, "ssh", (22), (), detectSsh, dissectNothing)                     \
  X(Ftp, NRDPI_PROTO_FTP, "ftp", (21), (), detectFtp, dissectFtp)                         \
  X(Dns, NRDPI_PROTO_DNS, "dns", (53, 5353), (53, 5353, 5355), detectDns, dissectDns)     \
  X(Snmp, NRDPI_PROTO_SNMP, "snmp", (), (161, 162), detectSnmp, dissectSnmp)              \
  X(Ntp, NRDPI_PROTO_NTP, "ntp", (), (123), detectNtp, dissectNothing)                    \
  X(Tftp, NRDPI_PROTO_TFTP, "tftp", (), (69), detectTftp, dissectNothing)

#define KIV_PROTO_KIND(kind, ...) kind,
enum class Kind : uint8_t { None = 0, KIV_PROTOCOLS(KIV_PROTO_KIND) };
#undef KIV_PROTO_KIND

struct FlowCtx;

enum class Detect : uint8_t { No, Maybe, Yes };

// A detector looks at a packet of a not yet classified flow; `hint` is true when a port of the
// flow is one of the protocol's well-known ports. It must be cheap on a mismatch. A dissector
// is called for every packet of a flow of its kind, the detecting packet included.
#define KIV_PROTO_DECLARE(kind, id, name, tcp, udp, detector, dissector) \
  Detect detector(const Packet& p, bool hint);                            \
  void dissector(FlowCtx& f, const Packet& p, AttrSink& out);
KIV_PROTOCOLS(KIV_PROTO_DECLARE)
#undef KIV_PROTO_DECLARE

struct Protocol {
  Kind kind;
  uint32_t id;
  const char* name;
  uint16_t ports[2][4];  // well-known ports over TCP, over UDP; 0-terminated
  Detect (*detect)(const Packet& p, bool hint);
  void (*dissect)(FlowCtx& f, const Packet& p, AttrSink& out);
};

#define KIV_PROTO_PORTS(...) {__VA_ARGS__}
#define KIV_PROTO_ENTRY(kind, id, name, tcp, udp, detector, dissector) \
  {Kind::kind, id, name, {KIV_PROTO_PORTS tcp, KIV_PROTO_PORTS udp}, detector, dissector},
// In Kind order: the protocol of Kind k is kProtocols[k - 1].
inline constexpr Protocol kProtocols[] = {KIV_PROTOCOLS(KIV_PROTO_ENTRY)};
#undef KIV_PROTO_ENTRY
#undef KIV_PROTO_PORTS

inline const Protocol& protocolOf(Kind k) { return kProtocols[static_cast<size_t>(k) - 1]; }

// TLS server direction: a streaming walk over records and the ServerHello, so a hello split
// over any number of segments needs no buffer.
struct TlsState {
  uint32_t skip;      // bytes of the handshake stream still to pass over
  uint32_t hsRemain;  // bytes left in the ServerHello body
  uint16_t recRemain; // bytes left in the current record
  uint16_t extRemain;
  uint16_t version;
  uint16_t supported;  // from supported_versions, 0 when absent
  uint16_t cipher;
  uint8_t recHave;     // bytes of the record header gathered
  uint8_t recHdr[5];
  uint16_t afterField; // bytes to pass over after the supported_versions value
  uint8_t step;        // TlsStep
  uint8_t have;        // bytes of the current field gathered
  uint8_t field[4];
  uint8_t serverPackets;
  uint8_t serverDir;   // 0 unknown, else Dir + 1
  // The walk's place in the server's stream. Segments past it wait for the bytes between; the
  // first of them (lostFrom) is where the walk ends if it gets there, since the core hands a
  // byte over only once.
  uint8_t walking;
  uint8_t lost;
  uint8_t waits;       // segments passed by out of order
  uint32_t pos;
  uint32_t lostFrom;
};

struct DnsState {
  uint16_t tcpSkip[2];  // bytes of a TCP DNS message that continue in later segments
  uint16_t tcpNext[2];  // length of a message whose prefix ended the last segment
  uint16_t tcpHalf[2];  // 0x100 | first byte of a prefix split after it
};

struct FtpState {
  uint8_t commands;
  // Per direction: a line that did not end in its segment (its next bytes continue it), and
  // the first bytes of it while too few to tell its verb (0xFF once they were enough).
  uint8_t inLine[2];
  uint8_t have[2];
  uint8_t head[2][4];
};

struct SmbState {
  uint8_t packets;
};

constexpr size_t kHeadBytes = 8;

struct FlowCtx {
  uint32_t path[kMaxL7Path];
  // TCP, per direction: end of the bytes handed over before the current segment, or where the
  // core said the stream stands when its first bytes were missing.
  uint32_t nextSeq[2];
  uint8_t pathLen;
  uint8_t status;  // kSt* bits
  Kind kind;
  uint8_t payloadPackets;
  uint8_t seqKnown;  // bit per direction
  uint8_t gap;       // this segment does not start at nextSeq: bytes before it are missing, or
                     // it fills a hole before bytes handed over earlier
  // While a TCP flow is unidentified: the first bytes of each direction, when they came in
  // segments too short to tell (a handshake split into one-byte segments).
  uint8_t headLen[2];
  uint8_t head[2][kHeadBytes];
  union {
    TlsState tls;
    DnsState dns;
    FtpState ftp;
    SmbState smb;
  } u;
};
static_assert(sizeof(FlowCtx) <= FlowState::kBytes, "per-flow state must stay small");
static_assert(std::is_trivially_copyable<FlowCtx>::value, "flow state is plain bytes");

enum : uint8_t {
  kStClassified = 1,
  kStGuess = 2,
  kStFinished = 4,
  kStGivenUp = 8,
};

inline FlowCtx& ctx(FlowState& st) { return *reinterpret_cast<FlowCtx*>(st.raw); }
inline const FlowCtx& ctx(const FlowState& st) {
  return *reinterpret_cast<const FlowCtx*>(st.raw);
}

inline void classify(FlowCtx& f, Kind k, uint32_t id) {
  f.kind = k;
  f.status |= kStClassified;
  f.path[0] = id;
  f.pathLen = 1;
}
inline void finish(FlowCtx& f) { f.status |= kStFinished; }

// For a protocol whose detection is all there is to learn: finishes the flow.
void dissectNothing(FlowCtx& f, const Packet& p, AttrSink& out);

// DNS name helpers, shared with tests: reads the name at `at` of the message (following
// compression pointers, bounded) as dotted text into out (NUL-terminated). Returns the text
// length, or -1 for a malformed name or one without a text form (a dot inside a label, a byte
// outside printable ASCII). `end` receives the offset just past the name in place.
int dnsReadName(const uint8_t* msg, size_t msgLen, size_t at, char* out, size_t outSize,
                size_t* end);

}  // namespace kiv::engine::proto

#endif  // KIV_ENGINE_PROTO_FLOW_H
