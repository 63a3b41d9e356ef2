/*
 * Turns single attribute values reported by the engine into state on the flow they belong to.
 * nrdpi_attr_process is the entry: it drops unsupported protocols and unusable lengths, makes a
 * NUL-terminated private copy and passes that to the handler of the protocol. The handlers lean on
 * those checks, since they read value[0] and value[1] without testing the length. TLS, HTTP, FTP
 * and SMB values end up in the flow's attribute maps, DNS values feed its dnsState, and an SNMP
 * version becomes an application id. DNS values depend on their order, because a record's type
 * must arrive before its host value.
 */
#include "classify/l7_attributes.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "classify/dpi_engine.h"
#include "engine/nrdpi.h"
#include "flow/dns_flow_state.h"
#include "flow/flow_entry.h"
#include "logging/logger.h"

namespace quendel {

// The version values stored as they are; extractSslAttribute replaces a value outside this set
// with kUnknownTlsVersion, which is itself a member.
const std::unordered_set<uint64_t> KnownTlsVersions = {0x02FF, 0x0300, 0x0301,
                                                       0x0302, 0x0303, 0x0304};

namespace {

constexpr uint64_t kUnknownTlsVersion = 0x02FF;

// Little-endian 16-bit value; a one-byte value reads the copy's terminating 0 as its high byte.
int le16(const uint8_t* value) { return value[0] + 256 * value[1]; }

// The text of a value, cut at its first NUL.
std::string textOf(const uint8_t* value, int length) {
  // The search is bounded by length, so a value without a NUL is taken whole: 'G','E','T',0,'x'
  // with length 5 gives "GET", and "GET" with length 3 also gives "GET".
  const void* nul = memchr(value, 0, static_cast<size_t>(length));
  const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - value)
                       : static_cast<size_t>(length);
  return std::string(reinterpret_cast<const char*>(value), n);
}

}  // namespace

// Routes one DNS value into the flow's dnsState. What is kept between calls, such as hostType,
// lives there, so the values of one record may come in separate calls.
void extractDnsAttribute(FlowEntry* flow, int attrId, const uint8_t* value, int length) {
  DnsFlowState& dns = flow->dnsState;
  const uint32_t len = static_cast<uint32_t>(length);
  switch (attrId) {
    case NRDPI_ATTR_DNS_HEADER_RAW:
      // A DNS header is 12 bytes long; a shorter value is dropped before its flag byte is read.
      if (length < 12) {
        daemonLog(kiv::LVL_DEBUG, "l7dpidns: DNS header processing, short header, skipping");
        return;
      }
      // The top bit of the third header byte is the query/response flag: flags 0x8180 give 0x81
      // here, a response, and 0x0100 give 0x01, a query.
      if (value[2] & 0x80) {
        daemonLog(kiv::LVL_DEBUG, "l7dpi: dns response header recvd");
        dns.processDNSAttribute(flow, ResponseHeader, value, len);
      } else {
        daemonLog(kiv::LVL_DEBUG, "l7dpi dns query header recvd [%zu]",
                  static_cast<size_t>(flow->filterHash));
        dns.processDNSAttribute(flow, QueryHeader, value, len);
      }
      return;
    case NRDPI_ATTR_DNS_SECTION_ANSWER_RAW:
      daemonLog(kiv::LVL_DEBUG, "DNS answer rr");
      dns.processDNSAttribute(flow, AnswerRecord, value, len);
      return;
    case NRDPI_ATTR_DNS_QUERY:
      // Printing with %s relies on the 0 that nrdpi_attr_process puts behind the copy.
      daemonLog(kiv::LVL_DEBUG, "l7dpiattrib: DNS query name : %s",
                reinterpret_cast<const char*>(value));
      dns.processDNSAttribute(flow, QueryName, value, len);
      return;
    case NRDPI_ATTR_DNS_DNS_QUERY:
      dns.processDNSQuestion(flow, value, length);
      return;
    case NRDPI_ATTR_DNS_HOST_TYPE:
      // Too short a value leaves hostType as the previous record set it.
      if (length >= 2) {
        uint16_t type;
        // Copied in the host's byte order without a swap; bytes after the second are ignored.
        memcpy(&type, value, sizeof type);
        dns.hostType = type;
        if (type == 28) {
          daemonLog(kiv::LVL_DEBUG, "l7dpiattrib: dns IPv6 resp recvd");
        } else if (type == 1) {
          daemonLog(kiv::LVL_DEBUG, "l7dpiattrib: dns IPv4 resp recvd");
        }
        daemonLog(kiv::LVL_DEBUG, "l7dpiattrib: DNS host type :%d", static_cast<int>(type));
      } else {
        daemonLog(kiv::LVL_DEBUG, "l7dpiattrib: DNS host type attr_length:%d too short", length);
      }
      return;
    case NRDPI_ATTR_DNS_TTL:
      if (length >= 4) {
        uint32_t ttl;
        memcpy(&ttl, value, sizeof ttl);
        dns.lastTtl = ttl;
      }
      return;
    case NRDPI_ATTR_DNS_HOST:
      // Type 5 is CNAME. Host values following any other type, for example 1 (A) or 28 (AAAA), are
      // ignored here.
      if (dns.hostType == 5) {
        dns.processCnameRR(flow, value, length);
        // A further host value is not a CNAME target until the next record type says so.
        dns.hostType = 65535;
      }
      return;
    default:
      daemonLog(kiv::LVL_DEBUG, "l7dpi: dns attr not processing attr_id %d ", attrId);
      return;
  }
}

// Stores the TLS version and cipher suite as integers; a later value for the same key overwrites
// the earlier one.
void extractSslAttribute(FlowEntry* flow, int attrId, const uint8_t* value, int /*length*/) {
  if (attrId == NRDPI_ATTR_SSL_PROTOCOL_VERSION) {
    const uint64_t v = static_cast<uint64_t>(le16(value));
    daemonLog(kiv::LVL_DEBUG, "tls version : %x : %x = %x", value[1], value[0],
              static_cast<unsigned>(v));
    // Bytes 03 03 give 0x0303, which is known and stored as 771; bytes 05 03 give 0x0305, which is
    // not, so 0x02FF (767) is stored.
    const uint64_t stored = KnownTlsVersions.count(v) ? v : kUnknownTlsVersion;
    flow->intAttrs[kAttrKeyTlsVersion] = static_cast<int>(stored);
    daemonLog(kiv::LVL_DEBUG, "l7dpi: extracted attribute tls version [%d]",
              static_cast<int>(stored));
  } else if (attrId == NRDPI_ATTR_SSL_CIPHER_SUITE_ID) {
    flow->intAttrs[kAttrKeyTlsCipher] = le16(value);
    daemonLog(kiv::LVL_DEBUG, "l7dpi: cipher suite [%x] found",
              static_cast<unsigned>(le16(value)));
  } else {
    daemonLog(kiv::LVL_DEBUG, "l7dpi: ssl attr not processing attr_id %d ", attrId);
  }
}

// Keeps only the first word of the value, so "GET /index" is stored as "GET"; a value without a
// blank is stored whole.
void extractHttpAttribute(FlowEntry* flow, int attrId, const uint8_t* value, int length) {
  if (attrId != NRDPI_ATTR_HTTP_METHOD) return;
  std::string method = textOf(value, length);
  const size_t blank = method.find(' ');
  if (blank != std::string::npos) method.resize(blank);
  daemonLog(kiv::LVL_DEBUG, "Extracted http method : %s", method.c_str());
  flow->strAttrs[kAttrKeyHttpMethod] = std::move(method);
}

// Maps the transfer commands to generic names. The comparison is exact, and any other command
// still sets the attribute, as "UNKNOWN", replacing what an earlier command stored.
void extractFtpAttribute(FlowEntry* flow, int attrId, const uint8_t* value, int length) {
  if (attrId != NRDPI_ATTR_FTP_METHOD) return;
  const std::string command = textOf(value, length);
  std::string stored;
  if (command == "RETR") {
    stored = "GET";
  } else if (command == "STOR") {
    stored = "PUT";
  } else if (command == "LIST") {
    stored = "LS";
  } else {
    daemonLog(kiv::LVL_DEBUG, "l7dpi: ignoring extracted ftp command [%s-%s]", command.c_str(),
              stored.c_str());
    stored = "UNKNOWN";
  }
  daemonLog(kiv::LVL_DEBUG, "l7dpi: extracted ftp command [%s]", stored.c_str());
  flow->strAttrs[kAttrKeyFtpCommand] = std::move(stored);
}

void extractSmbAttribute(FlowEntry* flow, int attrId, const uint8_t* value, int /*length*/) {
  if (attrId == NRDPI_ATTR_SMB_VERSION) {
    flow->intAttrs[kAttrKeySmbVersion] = le16(value);
    daemonLog(kiv::LVL_DEBUG, "l7dpi: extracted attribute smb version [%d]", le16(value));
  } else {
    daemonLog(kiv::LVL_DEBUG, "l7dpi: smb attr not processing attr_id %d ", attrId);
  }
}

// Reports through appIds instead of the flow: the version picks an id that is appended to the
// caller's vector. Repeated values append again, as nothing here removes duplicates.
void extractSnmpAttribute(FlowEntry* /*flow*/, int attrId, const uint8_t* value, int /*length*/,
                          std::vector<int>& appIds) {
  if (attrId != NRDPI_ATTR_SNMP_VERSION) {
    daemonLog(kiv::LVL_DEBUG, "l7dpi:snmp:  attr not processing attr_id %d ", attrId);
    return;
  }
  const int v = le16(value);
  int app = 0;
  // The number on the wire is not the version's name: 0 means SNMPv1 and 1 means v2c, while 3 is
  // v3. Other values add no id.
  if (v == 0) {
    app = 5358;
  } else if (v == 1 || v == 2) {
    app = 5359;
  } else if (v == 3) {
    app = 5360;
  } else {
    return;
  }
  appIds.push_back(app);
  daemonLog(kiv::LVL_DEBUG, "l7dpi:snmp: Extracted SNMP version: %d, pushing_app:%d", v, app);
}

// Filters first and copies afterwards, so a rejected attribute costs no allocation. Every
// rejection returns silently to the caller, with at most a debug line, and leaves flow and appIds
// untouched.
void DPIEngine::nrdpi_attr_process(FlowEntry* flow, uint32_t protoId, int attrId,
                                   const void* value, int length, std::vector<int>& appIds) {
  if (attrId < 0) return;
  switch (protoId) {
    case NRDPI_PROTO_DNS:
    case NRDPI_PROTO_HTTP:
    case NRDPI_PROTO_FTP:
    case NRDPI_PROTO_SSL:
    case NRDPI_PROTO_SMB:
    case NRDPI_PROTO_SNMP:
      break;
    default:
      daemonLog(kiv::LVL_DEBUG, "l7dpi: attr_process ignoring proto %d unsupported",
                static_cast<int>(protoId));
      return;
  }
  // From here on length is at least 1, which the handlers need for reading value[0].
  if (length < 1 || length > kMaxAttrLength || value == nullptr) {
    daemonLog(kiv::LVL_DEBUG, "l7dpi: attr_process: attr_id %d invalid length %d", attrId,
              length);
    return;
  }
  // The extra byte holds the terminator. With nothrow a failed allocation yields null, so only
  // this attribute is lost and no exception leaves the method.
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length + 1]);
  if (!copy) {
    daemonLog(kiv::LVL_DEBUG, "l7dpi: %s malloc failure %d", "nrdpi_attr_process", length);
    return;
  }
  memcpy(copy.get(), value, static_cast<size_t>(length));
  // Lets %s logging stop at the end of the value, and lets le16 read value[1] of a one-byte value:
  // a lone 03 reads as 3.
  copy[length] = 0;
  daemonLog(kiv::LVL_DEBUG, "l7dpi: attr_process: proto %d attr %d len %d",
            static_cast<int>(protoId), attrId, length);
  // The copy is freed on return, so a handler must not keep this pointer beyond its call.
  const uint8_t* v = copy.get();
  switch (protoId) {
    case NRDPI_PROTO_DNS:
      extractDnsAttribute(flow, attrId, v, length);
      break;
    case NRDPI_PROTO_HTTP:
      extractHttpAttribute(flow, attrId, v, length);
      break;
    case NRDPI_PROTO_FTP:
      extractFtpAttribute(flow, attrId, v, length);
      break;
    case NRDPI_PROTO_SSL:
      extractSslAttribute(flow, attrId, v, length);
      break;
    case NRDPI_PROTO_SMB:
      extractSmbAttribute(flow, attrId, v, length);
      break;
    // The only handler given appIds; the others can change nothing but the flow.
    case NRDPI_PROTO_SNMP:
      extractSnmpAttribute(flow, attrId, v, length, appIds);
      break;
  }
}

}  // namespace quendel
