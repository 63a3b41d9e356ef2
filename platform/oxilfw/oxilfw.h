// Kernel firewall control library (simulated platform): in-memory tables per filter, every
// committed change appended to a journal (see platform/README.md). Result codes: 0 success,
// anything else a failure (FW_ERR_*). All calls are safe from any thread; each attribute-set,
// domain-to-IP or command handle belongs to one thread from creation to release.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

// Names a packet filter. Filled by the caller (the name from the packet-filter library).
struct FilterInfo {
  char filterName[64];  // NUL-terminated
  char agentName[32];   // NUL-padded
  uint32_t indexWord;   // bits 0-23 filter index, bits 24-27 record version (7)
};
static_assert(sizeof(FilterInfo) == 100 && offsetof(FilterInfo, filterName) == 0 &&
                  offsetof(FilterInfo, agentName) == 64 && offsetof(FilterInfo, indexWord) == 96,
              "FilterInfo layout");

// An address as the firewall stores it: zero-filled, then family and address bytes.
struct FwIpAddress {
  uint16_t type;       // 0: FW_IP_TYPE_V4 or FW_IP_TYPE_V6
  uint16_t reserved;   // 2: zero
  uint8_t addr[16];    // 4: network order; IPv4 uses the first 4 bytes
  uint8_t pad[124];    // 20: zero
};
static_assert(sizeof(FwIpAddress) == 144 && offsetof(FwIpAddress, addr) == 4, "FwIpAddress layout");

constexpr uint16_t FW_IP_TYPE_V4 = 1;
constexpr uint16_t FW_IP_TYPE_V6 = 2;

// One option of FW_Initialize.
struct FwInitOption {
  const char* key;    // "FWIODeviceName"
  const char* value;  // "/dev/kiv-oxil"
};

constexpr uint32_t FW_OK = 0;
constexpr uint32_t FW_ERR_INVALID = 22;      // bad argument
constexpr uint32_t FW_ERR_BAD_HANDLE = 9;    // unknown, released or wrong-kind handle
constexpr uint32_t FW_ERR_NOT_FOUND = 2;     // no such filter, entry or component
constexpr uint32_t FW_ERR_NO_MEMORY = 12;
constexpr uint32_t FW_ERR_NOT_OPEN = 19;     // library not initialised or already exited

constexpr uint32_t FW_COMPONENT_COUNT = 19;  // components 0..18
constexpr uint32_t FW_COMPONENT_UNKNOWN = 64;

// Opens the library. `apiVersion` 0x10000; `libVersion` receives the library's version;
// `options` holds `optionCount` pairs; `clientType` 2 is the inspection daemon. Writes the
// library handle (never 0) into `handle`.
uint32_t FW_Initialize(uint32_t apiVersion, uint32_t* libVersion, uint32_t optionCount,
                       uint32_t clientType, const FwInitOption* options, uint64_t* handle);
uint32_t FW_Exit(uint64_t handle);

// Connection attribute sets: create, add, apply, release. The set is committed to the filter's
// table for the connection (replacing the previous set) by FW_SetConnectionAttr.
uint32_t FW_CreateConnectionAttr(uint64_t handle, const FilterInfo* filter, uint32_t flags,
                                 uint32_t reserved, uint64_t connId, uint64_t* attrSet);
uint32_t FW_AddAttrINT(uint64_t attrSet, uint32_t keyId, int64_t value);
uint32_t FW_AddAttrSTR(uint64_t attrSet, uint32_t keyId, const char* value, uint32_t length);
uint32_t FW_AddAttrDNS(uint64_t attrSet, uint32_t keyId, const char* domain, uint32_t length,
                       uint32_t rrType, uint32_t rcode, uint32_t txnId);
uint32_t FW_SetConnectionAttr(uint64_t handle, const FilterInfo* filter, uint32_t flags,
                              uint64_t attrSet, uint32_t* status);
uint32_t FW_ReleaseConnectionAttr(uint64_t attrSet);

// Domain-to-IP (and cname-to-IP) maps. `length` counts the terminating NUL.
uint32_t FW_CreateDomain2IPHandle(uint64_t handle, const FilterInfo* filter, const char* domain,
                                  uint32_t length, uint64_t* d2ip);
uint32_t FW_AddIPAddress(uint64_t d2ip, const FwIpAddress* address, uint32_t ttl);
uint32_t FW_SetDomain2IP(uint64_t handle, uint64_t d2ip);
uint32_t FW_ReleaseDomain2IPHandle(uint64_t handle, uint64_t d2ip);

// Domain-to-id map: a modify command collects entries; each execute commits what was added
// since the previous execute. `uuids` holds `count` ids of 16 bytes.
uint32_t FW_CreateDomainUuidModifyCmd(uint64_t handle, const FilterInfo* filter, void* data,
                                      uint32_t dataLength, uint64_t* cmd);
uint32_t FW_AddDomainUuidEntry(const char* domain, uint32_t count, const uint8_t* uuids,
                               uint64_t generation, uint64_t ttl, uint64_t cmd);
uint32_t FW_ExecuteDomainUuidModifyCmd(uint64_t handle, const FilterInfo* filter,
                                       uint64_t flags, uint64_t cmd);
uint32_t FW_ReleaseDomainUuidModifyCmd(uint64_t cmd);

// Reading the domain-to-id map back for revalidation. `scope` 1 = entries of the filter;
// [rangeBegin, rangeEnd) is the revalidation request's reference pair (kept in the journal).
// `count` receives the number of entries, `size` the bytes a get command needs.
uint32_t FW_GetDomainUuidNumAndSize(uint64_t handle, const FilterInfo* filter, uint32_t flags,
                                    uint32_t scope, uint32_t rangeBegin, uint32_t rangeEnd,
                                    uint32_t* count, uint32_t* size);
// Snapshots every entry (`what` 3 = domain, ids, ttl and flag; `scope` as above), those first
// written first, so a size query's count reads what it counted whatever was learned since.
uint32_t FW_CreateGetDomainUuidCmd(uint64_t handle, const FilterInfo* filter, uint32_t flags,
                                   uint32_t what, uint32_t scope, uint32_t bufferSize,
                                   uint32_t rangeBegin, uint32_t rangeEnd, uint64_t* getCmd);
uint32_t FW_ExecuteGetDomainUuidCmd(uint64_t handle, uint32_t flags, uint64_t* result,
                                    uint64_t getCmd);
// Entry `index` of an executed get command. `domain` must hold 256 bytes. Outputs: generation,
// id count, domain length, entry index, filter index, expiry (seconds since the epoch, 0 never),
// ttl and the revalidate flag (1 when the entry is older than the filter's newest generation or
// was marked through the control header).
uint32_t FW_GetDomainUuidEntry(uint32_t index, uint32_t version, char* domain,
                               uint64_t* generation, uint32_t* idCount, uint32_t* domainLength,
                               uint32_t* entryIndex, uint32_t* filterIndex, uint64_t* expiry,
                               uint32_t* ttl, uint8_t* revalidate, uint64_t getCmd);
uint32_t FW_ReleaseGetDomainUuidMapCmd(uint64_t handle, uint64_t result, uint64_t getCmd);
uint32_t FW_SetDNSRevalDone(uint64_t handle, const FilterInfo* filter, uint64_t connId);

// IDS flows.
uint32_t FW_BypassIDSFlow(uint64_t handle, uint64_t flowId, uint64_t stateId, uint32_t reason);
uint32_t FW_SetIDSFlowAttr(uint64_t handle, uint64_t flowId, uint64_t stateId, uint32_t attr);

// Library log levels per component (0..18, levels 0..4 by convention).
uint32_t FW_StringToComponent(const char* name);  // FW_COMPONENT_UNKNOWN when unknown
const char* FW_ComponentToString(uint32_t component);  // "unknown" out of range
uint32_t FW_GetLibVerboseLevel(uint32_t component, uint32_t* level);
uint32_t FW_SetLibVerboseLevel(uint32_t component, uint32_t level);

namespace OxilFirewall {

enum FWAttrKeyID : uint16_t {
  FW_ATTR_KEY_APP_ID = 0,
  FW_ATTR_KEY_TLS_VERSION = 1,
  FW_ATTR_KEY_TLS_CIPHER_SUITE = 2,
  FW_ATTR_KEY_SMB_VERSION = 3,
  FW_ATTR_KEY_HTTP_METHOD = 4,
  FW_ATTR_KEY_URL = 5,
  FW_ATTR_KEY_FTP_COMMAND = 6,
  FW_ATTR_KEY_DOMAIN_NAME = 7,
  FW_ATTR_KEY_DNS_SUMMARY = 17,
};

enum FwAttrOperator : uint32_t {
  FW_ATTR_OP_EQUALS = 0,
  FW_ATTR_OP_MATCHES = 1,
};

// Descriptor of an attribute key; the second 16-bit field is the key id.
struct FWAttrKey {
  uint16_t valueType;  // 0 integer, 1 text, 2 DNS entry
  uint16_t keyId;
  const char* name;
};

// The descriptor of a key text ("APP_ID", "TLS_VERSION", "TLS_CIPHER_SUITE", "SMB_VERSION",
// "HTTP_METHOD", "URL", "FTP_COMMAND", "DOMAIN_NAME", "DNS_SUMMARY"), or null.
const FWAttrKey* str2attrkey(const std::string& key);

class COxilFWException : public std::exception {
 public:
  explicit COxilFWException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A layer-7 attribute of a context profile. Throws COxilFWException for an unknown key id,
// an unknown operator, an empty text or a text longer than 255 bytes.
class COxilFWL7Attribute {
 public:
  COxilFWL7Attribute(FWAttrKeyID keyId, const std::array<unsigned char, 16>& uuid,
                     const std::string& value, FwAttrOperator op);

  const std::string& getString() const { return value_; }
  const std::array<unsigned char, 16>& getUUID() const { return uuid_; }
  FWAttrKeyID getKeyID() const { return keyId_; }
  FwAttrOperator getOperator() const { return op_; }

  // Orders by key id, then id bytes, then text, then operator.
  bool operator<(const COxilFWL7Attribute& other) const;

 private:
  FWAttrKeyID keyId_;
  std::array<unsigned char, 16> uuid_;
  std::string value_;
  FwAttrOperator op_;
};

}  // namespace OxilFirewall
