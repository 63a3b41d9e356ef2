// Thin wrappers over the kernel firewall library: each makes one library call (setDomainToIpMap
// makes two), writes a failure straight to syslog with kiv::rawSyslog and returns the library's
// result code (0 success). They keep no state besides the library handle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/oxilfw/oxilfw.h"

// FilterInfo (the firewall's 100-byte filter record) is declared by the firewall library.
static_assert(sizeof(FilterInfo) == 100, "FilterInfo is 100 bytes");
static_assert(offsetof(FilterInfo, filterName) == 0 && sizeof(FilterInfo::filterName) == 64,
              "filterName at 0, 64 bytes");
static_assert(offsetof(FilterInfo, agentName) == 64 && sizeof(FilterInfo::agentName) == 32,
              "agentName at 64, 32 bytes");
static_assert(offsetof(FilterInfo, indexWord) == 96 && sizeof(FilterInfo::indexWord) == 4,
              "indexWord at 96, 4 bytes");

// The result every handle-needing wrapper returns, after its usual message, while no library
// handle is recorded (initialisation failed, or the library has been exited).
constexpr uint32_t kFwNoLibraryHandle = 0x00FF0001u;

// Where the application's library handle lives; null until initFirewallLib succeeds and again
// after exitFirewallLib.
extern std::atomic<uint64_t*> fwHandlePtr;

// Fills `info` for `filterHash`: zeroes it, sets the agent name "velorn-sfw" and version 7,
// asks the packet-filter library (through filterConnector) for the name and index and stores the
// index's low 24 bits. Returns the lookup's result; on false the caller logs
// "failed to find filter with hash (%lu)" and gives up.
bool buildFilterInfo(uint64_t filterHash, FilterInfo& info);

// FW_Initialize on "/dev/kiv-oxil"; on success records `handle` in fwHandlePtr and returns 0,
// else -1.
int initFirewallLib(uint64_t* handle);
// Clears fwHandlePtr, waits for the wrapper calls that read the handle before to end, then
// FW_Exit(*handle) when it is not 0. Later wrapper calls fail as without a handle.
void exitFirewallLib(uint64_t* handle);
// The recorded library handle, 0 when there is none (for direct library calls, which exit
// does not wait for).
uint64_t currentFwHandle();

// IDS callbacks registered with the packet-filter library.
uint32_t bypassIdsFlow(uint64_t flowId, uint64_t stateId, uint32_t reason);
uint32_t dropIdsFlow(uint64_t flowId, uint64_t stateId);

int createConnAttr(uint64_t connId, const FilterInfo* info, uint64_t* attrSet);
void releaseConnAttr(uint64_t attrSet);
int addAttrInt(uint64_t attrSet, uint32_t keyId, int64_t value);
int addAttrStr(uint64_t attrSet, uint32_t keyId, const char* value, uint32_t length);
int addAttrDns(uint64_t attrSet, uint32_t keyId, const char* domain, uint32_t length,
               uint32_t rrType, uint32_t rcode, uint32_t txnId);
int setConnAttr(const FilterInfo* info, uint64_t attrSet);

// `length` includes the terminating NUL.
int createDomainToIpHandle(const FilterInfo* info, const char* domain, uint32_t length,
                           uint64_t* d2ip);
int addDomainIpAddress(uint64_t d2ip, const FwIpAddress* address, uint32_t ttl);
// Sets the map, then releases the handle whatever the set gave. Returns the set's code when it
// failed (logged at LOG_INFO), else the release's code.
int setDomainToIpMap(uint64_t d2ip);

int createDomainUuidModifyCmd(const FilterInfo* info, void* data, uint32_t dataLength,
                              uint64_t* cmd);
// `uuids` holds `count` ids of 16 bytes each.
int addDomainUuidEntry(const char* domain, uint32_t count, const uint8_t* uuids,
                       uint64_t generation, uint64_t ttl, uint64_t cmd);
int executeDomainUuidModifyCmd(const FilterInfo* info, uint64_t flags, uint64_t cmd);
int releaseDomainUuidModifyCmd(uint64_t cmd);

int getDomainUuidNumAndSize(const FilterInfo* info, uint32_t scope, uint32_t rangeBegin,
                            uint32_t rangeEnd, uint32_t* count, uint32_t* size);
int createGetDomainUuidCmd(const FilterInfo* info, uint32_t what, uint32_t scope,
                           uint32_t bufferSize, uint32_t rangeBegin, uint32_t rangeEnd,
                           uint64_t* getCmd);
int executeGetDomainUuidCmd(uint64_t* result, uint64_t getCmd);
// `domain` must hold 256 bytes.
int getDomainUuidEntry(uint32_t index, uint32_t version, char* domain, uint64_t* generation,
                       uint32_t* idCount, uint32_t* domainLength, uint32_t* entryIndex,
                       uint32_t* filterIndex, uint64_t* expiry, uint32_t* ttl,
                       uint8_t* revalidate, uint64_t getCmd);
int releaseGetDomainUuidMapCmd(uint64_t result, uint64_t getCmd);
int setDnsRevalDone(const FilterInfo* info, uint64_t connId);
