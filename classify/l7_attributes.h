// Layer-7 attribute extraction: per-protocol handlers that turn one engine attribute value into
// a firewall attribute of the flow, DNS learning input, or an SNMP application id. They run on
// the flow's DPI worker; `value` is a private copy of `length` + 1 bytes whose last byte is 0.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

struct FlowEntry;

namespace quendel {

// Firewall attribute key ids written per connection.
enum FwAttrKey : int {
  kAttrKeyAppId = 0,
  kAttrKeyTlsVersion = 1,
  kAttrKeyTlsCipher = 2,
  kAttrKeySmbVersion = 3,
  kAttrKeyHttpMethod = 4,
  kAttrKeyFtpCommand = 6,
  kAttrKeyDnsSummary = 17,
};

// TLS versions stored as they are; any other value is stored as 0x02FF.
extern const std::unordered_set<uint64_t> KnownTlsVersions;

// Longest attribute value that is handled.
constexpr int kMaxAttrLength = 512;

void extractDnsAttribute(FlowEntry* flow, int attrId, const uint8_t* value, int length);
void extractHttpAttribute(FlowEntry* flow, int attrId, const uint8_t* value, int length);
void extractFtpAttribute(FlowEntry* flow, int attrId, const uint8_t* value, int length);
void extractSslAttribute(FlowEntry* flow, int attrId, const uint8_t* value, int length);
void extractSmbAttribute(FlowEntry* flow, int attrId, const uint8_t* value, int length);
void extractSnmpAttribute(FlowEntry* flow, int attrId, const uint8_t* value, int length,
                          std::vector<int>& appIds);

}  // namespace quendel
