// The boundary between the engine core (decoding, flow tables, results) and the protocol
// dissectors.
//
// Per packet with an L4 payload (or the TCP segment that ends the connection), the core fills a `proto::Packet`, clears the
// worker's `proto::AttrSink` and calls `proto::inspect` with the flow's `proto::FlowState`.
// Detection (payload signatures first, ports as a hint) and dissection both happen inside.
// Afterwards the core reads, from the state, whether the flow is classified, its layer-7 path ids
// (appended after [base, L3, L4]) and whether it is finished; from the sink, the attributes the
// packet produced, in the order `nrdpi_result_attr_getnext` must hand them out.
//
// Nothing here allocates: the flow state is a fixed block embedded in the core's flow record, the
// sink is a fixed block per worker. Everything is single-threaded per worker. What each dissector
// reports, and when a flow is finished, is written down in engine/proto/attributes.md.
#ifndef KIV_ENGINE_PROTO_DISSECTOR_H
#define KIV_ENGINE_PROTO_DISSECTOR_H

#include <cstddef>
#include <cstdint>

#include "engine/nrdpi.h"

namespace kiv::engine::proto {

// ---- Protocol and attribute numbering ---------------------------------------------------------
// Protocol ids are nrdpi.h's; these name the protocols detected but not dissected.
enum : uint32_t {
  kProtoNtp = NRDPI_PROTO_NTP,    // monitored: nothing to inspect after detection
  kProtoSsh = NRDPI_PROTO_SSH,    // followed by its supplementary id in the daemon's vector
  kProtoTftp = NRDPI_PROTO_TFTP,  // monitored
};

// One registrable (protocol, attribute) pair.
struct AttrInfo {
  const char* protoName;
  const char* attrName;
  uint32_t protoId;
  int attrId;
};
// The registrable pairs, one line each: X(index, protocol name, attribute name, protocol id,
// attribute id). `index` names the pair's AttrIndex; a sink's mask bit (1 << index) enables it.
#define KIV_ATTRIBUTES(X)                                                                     \
  X(kAttrDnsQuery, "dns", "query", NRDPI_PROTO_DNS, NRDPI_ATTR_DNS_QUERY)                     \
  X(kAttrDnsDnsQuery, "dns", "dns_query", NRDPI_PROTO_DNS, NRDPI_ATTR_DNS_DNS_QUERY)          \
  X(kAttrDnsHeaderRaw, "dns", "header_raw", NRDPI_PROTO_DNS, NRDPI_ATTR_DNS_HEADER_RAW)       \
  X(kAttrDnsAnswerRaw, "dns", "section_answer_raw", NRDPI_PROTO_DNS,                          \
    NRDPI_ATTR_DNS_SECTION_ANSWER_RAW)                                                        \
  X(kAttrDnsTtl, "dns", "ttl", NRDPI_PROTO_DNS, NRDPI_ATTR_DNS_TTL)                           \
  X(kAttrDnsHostType, "dns", "host_type", NRDPI_PROTO_DNS, NRDPI_ATTR_DNS_HOST_TYPE)          \
  X(kAttrDnsHost, "dns", "host", NRDPI_PROTO_DNS, NRDPI_ATTR_DNS_HOST)                        \
  X(kAttrHttpMethod, "http", "method", NRDPI_PROTO_HTTP, NRDPI_ATTR_HTTP_METHOD)              \
  X(kAttrFtpMethod, "ftp", "method", NRDPI_PROTO_FTP, NRDPI_ATTR_FTP_METHOD)                  \
  X(kAttrSslCommonName, "ssl", "common_name", NRDPI_PROTO_SSL, NRDPI_ATTR_SSL_COMMON_NAME)    \
  X(kAttrSslProtocolVersion, "ssl", "protocol_version", NRDPI_PROTO_SSL,                      \
    NRDPI_ATTR_SSL_PROTOCOL_VERSION)                                                          \
  X(kAttrSslCipherSuiteList, "ssl", "cipher_suite_list", NRDPI_PROTO_SSL,                     \
    NRDPI_ATTR_SSL_CIPHER_SUITE_LIST)                                                         \
  X(kAttrSslCipherSuiteId, "ssl", "cipher_suite_id", NRDPI_PROTO_SSL,                         \
    NRDPI_ATTR_SSL_CIPHER_SUITE_ID)                                                           \
  X(kAttrSmbVersion, "smb", "version", NRDPI_PROTO_SMB, NRDPI_ATTR_SMB_VERSION)               \
  X(kAttrSnmpVersion, "snmp", "version", NRDPI_PROTO_SNMP, NRDPI_ATTR_SNMP_VERSION)

#define KIV_ATTR_INDEX(index, ...) index,
enum AttrIndex : int { KIV_ATTRIBUTES(KIV_ATTR_INDEX) kAttrCount };
#undef KIV_ATTR_INDEX
const AttrInfo* attrTable();  // kAttrCount entries, in AttrIndex order
// Index of (protocol name, attribute name), or -1 when the bundle has no such pair.
int findAttr(const char* protoName, const char* attrName);

// Protocol name of an id ("tcp", "http", ...), or null. Covers every id a path can hold.
const char* protoName(uint32_t id);
// Id of a protocol name, or 0.
uint32_t protoByName(const char* name);
// True when (protocol, tune) names a tuning the bundle accepts.
bool knownTune(const char* protoName, const char* tuneName);

// ---- What the core hands in -------------------------------------------------------------------
enum class Dir : uint8_t {
  ToServer = 0,  // from the side that opened the flow (SYN sender, else first sender)
  ToClient = 1,
};

enum : uint8_t {
  kTcpFin = 0x01,
  kTcpSyn = 0x02,
  kTcpRst = 0x04,
  kTcpPsh = 0x08,
  kTcpAck = 0x10,
};

struct Packet {
  const uint8_t* payload = nullptr;  // L4 payload; may be null when length is 0
  uint32_t length = 0;
  Dir dir = Dir::ToServer;
  uint8_t l4 = 0;           // 6 TCP, 17 UDP
  uint8_t tcpFlags = 0;     // kTcp* bits; 0 for UDP
  uint16_t clientPort = 0;  // port of the side that opened the flow
  uint16_t serverPort = 0;
  uint32_t tcpSeq = 0;      // sequence number of payload[0] (TCP only); retransmitted bytes
                            // are trimmed by the core before the call
  bool ends = false;        // TCP: the connection ends with this segment (both sides have sent
                            // their FIN, or a reset its peer takes); a FIN alone ends one side
};

// ---- Per-flow state ---------------------------------------------------------------------------
// Opaque to the core. Zero it (or call reset) when a flow is created or reused.
struct alignas(8) FlowState {
  static constexpr size_t kBytes = 96;
  uint8_t raw[kBytes];
};
void reset(FlowState& st);

constexpr size_t kMaxL7Path = 3;

// True once a layer-7 protocol is identified (stays true for the flow's life).
bool isClassified(const FlowState& st);
// True when identification came from the port only (no payload evidence yet); no detector
// guesses at present.
bool isGuess(const FlowState& st);
// True when the dissector has nothing more to learn (finished, or unknown traffic given up):
// the core may report the flow offloaded and stop calling inspect. Never true for DNS.
bool isFinished(const FlowState& st);
// True when the flow was given up as unknown.
bool isGivenUp(const FlowState& st);
// Layer-7 ids to append after [base, L3, L4], most specific last; returns the count (0 until
// classified, at most kMaxL7Path).
size_t l7Path(const FlowState& st, uint32_t* ids, size_t max);

// ---- What the dissectors hand out -------------------------------------------------------------
struct Attr {
  uint32_t protoId;
  int32_t attrId;
  const uint8_t* value;  // into the sink, or into the packet (valid while it is)
  uint32_t length;
  uint32_t flags;        // 0, or kAttrTruncated
};
enum : uint32_t { kAttrTruncated = 1 };

// Attributes of one packet, in order. Fixed capacity; a full sink drops what does not fit (a
// DNS record's group of attributes is added whole or not at all).
class AttrSink {
 public:
  static constexpr size_t kMaxAttrs = 256;
  static constexpr size_t kArenaBytes = 8192;

  // Which AttrIndex bits are registered; others are never produced.
  void setMask(uint32_t mask) { mask_ = mask; }
  uint32_t mask() const { return mask_; }
  bool wants(AttrIndex i) const { return (mask_ >> i) & 1u; }

  void clear() {
    count_ = 0;
    used_ = 0;
    dropped_ = 0;
  }
  size_t size() const { return count_; }
  const Attr& operator[](size_t i) const { return attrs_[i]; }
  const Attr* begin() const { return attrs_; }
  const Attr* end() const { return attrs_ + count_; }
  // Attributes that did not fit since the last clear.
  uint32_t dropped() const { return dropped_; }

  // Room for n more attributes with `bytes` copied bytes in total.
  bool fits(size_t n, size_t bytes) const {
    return count_ + n <= kMaxAttrs && used_ + bytes <= kArenaBytes;
  }
  // Copies the value into the arena. False (and counted as dropped) when it does not fit or is
  // not registered (not counted then).
  bool add(AttrIndex i, const void* value, size_t length, uint32_t flags = 0);
  // Refers to bytes that stay valid until the core is done with the packet: the packet's own,
  // or the sink's stream start.
  bool addRef(AttrIndex i, const uint8_t* value, size_t length, uint32_t flags = 0);
  // Where detection puts a short first segment joined with the next one. Dissectors may refer
  // to these bytes: they stay as they are until the next packet's inspect.
  static constexpr size_t kStreamStartBytes = 264;
  uint8_t* streamStart() { return streamStart_; }

  bool addLe16(AttrIndex i, uint16_t v) {
    uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    return add(i, b, 2);
  }
  bool addLe32(AttrIndex i, uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return add(i, b, 4);
  }

 private:
  uint32_t mask_ = ~0u;
  uint32_t count_ = 0;
  uint32_t used_ = 0;
  uint32_t dropped_ = 0;
  Attr attrs_[kMaxAttrs];
  alignas(8) uint8_t arena_[kArenaBytes];
  uint8_t streamStart_[kStreamStartBytes];
};

// Detects and dissects one packet of a flow; may change the state's classification and append
// attributes to out. Safe on any bytes.
void inspect(FlowState& st, const Packet& pkt, AttrSink& out);

}  // namespace kiv::engine::proto

#endif  // KIV_ENGINE_PROTO_DISSECTOR_H
