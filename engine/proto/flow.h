// Inside of proto::FlowState and the table of dissectors; private to engine/proto.
#ifndef KIV_ENGINE_PROTO_FLOW_H
#define KIV_ENGINE_PROTO_FLOW_H

#include <cstdint>
#include <type_traits>

#include "engine/proto/dissector.h"
#include "common/reader.h"

namespace kiv::engine::proto {

enum class Kind : uint8_t { None = 0, Dns, Tls, Http, Ftp, Smb, Snmp, Ssh, Ntp, Tftp };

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

enum class Detect : uint8_t { No, Maybe, Yes };

// One detector per protocol: looks at a packet of a not yet classified flow. `hint` is true when
// a port of the flow is one of the protocol's well-known ports. Must be cheap on a mismatch.
// A dissector is called for every packet of a flow of its kind, the detecting packet included.
Detect detectDns(const Packet& p, bool hint);
void dissectDns(FlowCtx& f, const Packet& p, AttrSink& out);
Detect detectTls(const Packet& p, bool hint);
void dissectTls(FlowCtx& f, const Packet& p, AttrSink& out);
Detect detectHttp(const Packet& p, bool hint);
void dissectHttp(FlowCtx& f, const Packet& p, AttrSink& out);
Detect detectFtp(const Packet& p, bool hint);
void dissectFtp(FlowCtx& f, const Packet& p, AttrSink& out);
Detect detectSmb(const Packet& p, bool hint);
void dissectSmb(FlowCtx& f, const Packet& p, AttrSink& out);
Detect detectSnmp(const Packet& p, bool hint);
void dissectSnmp(FlowCtx& f, const Packet& p, AttrSink& out);
Detect detectSsh(const Packet& p, bool hint);
Detect detectNtp(const Packet& p, bool hint);
Detect detectTftp(const Packet& p, bool hint);

// DNS name helpers, shared with tests: reads the name at `at` of the message (following
// compression pointers, bounded) as dotted text into out (NUL-terminated). Returns the text
// length, or -1 for a malformed name or one without a text form (a dot inside a label, a byte
// outside printable ASCII). `end` receives the offset just past the name in place.
int dnsReadName(const uint8_t* msg, size_t msgLen, size_t at, char* out, size_t outSize,
                size_t* end);

}  // namespace kiv::engine::proto

#endif  // KIV_ENGINE_PROTO_FLOW_H
