/*
 * Wraps the firewall library's C calls for the rest of the program: each wrapper makes its library
 * call, logs a nonzero result and, unless it returns void, hands that result back. initFirewallLib
 * publishes where the library handle lives, and wrappers that need the handle borrow it through a
 * HandleUse for the length of the call. exitFirewallLib withdraws the handle, waits for the
 * borrowers and then closes the library. Wrappers whose library call takes no library handle skip
 * the borrowing. Attribute sets, domain-to-IP handles and domain-UUID commands are made by one
 * wrapper, filled or run by others, and must be given back at the end.
 */
#include "datapath/fw_wrappers.h"

#include <syslog.h>

#include <cstring>
#include <string>
#include <thread>

#include "datapath/filter_connector.h"
#include "logging/logger.h"

// Address of the caller's handle variable, not a copy of the handle; null while no library is open
// for the wrappers.
std::atomic<uint64_t*> fwHandlePtr{nullptr};

namespace {

const char kAgentName[] = "velorn-sfw";

// The filter name at the start of the record, bounded by its field.
std::string nameOf(const FilterInfo* info) {
  // The wrappers pass `info` on unchecked and call this only to log a failure, so a null record
  // must still give printable text.
  if (info == nullptr) return "(null)";
  // strnlen stops at the end of the field, so a name that fills it with no terminator is still
  // read within bounds.
  return std::string(info->filterName, strnlen(info->filterName, sizeof info->filterName));
}

// Calls that may be using the library handle, counted per thread in cells on lines of their
// own, so that concurrent calls do not meet on one counter. exitFirewallLib waits for all of
// them to end before it closes the library.
constexpr size_t kUseCells = 16;
// The alignment gives each counter its own 64 bytes; packed together, neighbouring counters would
// share a cache line and the threads would contend again.
struct alignas(64) UseCell {
  std::atomic<int> n{0};
};
UseCell useCells[kUseCells];
std::atomic<size_t> nextUseCell{0};

UseCell& useCell() {
  // Runs once per thread, which then keeps its cell for life. Cells are dealt in turn: the 17th
  // thread draws 16, and 16 % 16 = 0, so it shares cell 0 with the first. Sharing costs only
  // speed, since the counter is atomic and exitFirewallLib needs just the zero.
  static thread_local UseCell& mine = useCells[nextUseCell.fetch_add(1) % kUseCells];
  return mine;
}

// The library handle for one wrapper call, or null while none is recorded; holds off
// exitFirewallLib until the call is over. The count is raised before the handle is read (both
// sequentially consistent, as are exit's clearing and its reading of the counts): a call either
// sees no handle or is waited for.
class HandleUse {
 public:
  HandleUse() : cell(useCell()) {
    // Must stay ahead of the load below. Read first, the handle could be seen, then cleared by
    // exitFirewallLib, which would find a count of 0 and close the library under this call.
    cell.n.fetch_add(1);
    handle = fwHandlePtr.load();
  }
  ~HandleUse() { cell.n.fetch_sub(1); }
  // A copy would lower the count twice for one raise: with two calls in a cell, the count would
  // reach 0 while one was still running.
  HandleUse(const HandleUse&) = delete;
  HandleUse& operator=(const HandleUse&) = delete;
  explicit operator bool() const { return handle != nullptr; }
  // Valid only after the bool test has succeeded, because it reads through the pointer.
  uint64_t operator*() const { return *handle; }

 private:
  UseCell& cell;
  const uint64_t* handle;
};

}  // namespace

// Fills `info` for the filter with this hash and tells whether the connector knew it. On false the
// record still carries the agent name and the top byte of indexWord; with no connector the filter
// name is empty and the index 0.
bool buildFilterInfo(uint64_t filterHash, FilterInfo& info) {
  std::memset(&info, 0, sizeof info);
  uint32_t index = 0;
  // Copied after the memset, which would otherwise wipe it.
  std::strncpy(info.agentName, kAgentName, sizeof info.agentName);
  info.indexWord = 7u << 24;
  bool found = false;
  // Bound by reference, which avoids touching the reference count; filterConnector must not be
  // replaced while this runs.
  const std::shared_ptr<quendel::FilterConnectorAL>& connector = filterConnector;
  if (connector) {
    // The length is one short of the field, leaving its last byte at the zero set by the memset as
    // terminator.
    found = connector->GetFilterInfoFromHash(filterHash, info.filterName,
                                             sizeof info.filterName - 1, &index);
  }
  // Keeps the top byte and puts the index in the low 24 bits: index 5 gives 0x07000005. Higher
  // index bits are cut off, so 0x01000005 gives the same word.
  info.indexWord = (info.indexWord & 0xFF000000u) | (index & 0x00FFFFFFu);
  return found;
}

// Returns 0, or -1 with the library's own code dropped. `handleVar` must stay valid until
// exitFirewallLib has returned, since the wrappers read the handle through it.
int initFirewallLib(uint64_t* handleVar) {
  uint32_t libVersion = 0;
  FwInitOption option{"FWIODeviceName", "/dev/kiv-oxil"};
  const uint32_t rc = FW_Initialize(0x10000, &libVersion, 1, 2, &option, handleVar);
  if (rc != 0) return -1;
  // Published only after success, so a failed start leaves the wrappers without a handle. The
  // release order makes the handle value written by FW_Initialize visible to a thread that loads
  // this pointer.
  fwHandlePtr.store(handleVar, std::memory_order_release);
  return 0;
}

// Must not be called by a thread that has a HandleUse alive: it would wait for its own count
// forever.
void exitFirewallLib(uint64_t* handleVar) {
  // Calls from here on find no handle; those that read it before are waited for, so none
  // reaches the library after FW_Exit.
  fwHandlePtr.store(nullptr);
  // One pass over the cells is enough. A cell that rises again after it was checked belongs to a
  // call that came after the clearing and found null.
  for (UseCell& cell : useCells) {
    while (cell.n.load() != 0) std::this_thread::yield();
  }
  // A handle of 0 counts as never opened and is not closed.
  if (handleVar != nullptr && *handleVar != 0) FW_Exit(*handleVar);
}

// The hold ends on return, so exitFirewallLib does not wait for what the caller does with the
// value; 0 means no library.
uint64_t currentFwHandle() {
  const HandleUse h;
  return h ? *h : 0;
}

uint32_t bypassIdsFlow(uint64_t flowId, uint64_t stateId, uint32_t reason) {
  const HandleUse h;
  // With no handle the library is not called, and kFwNoLibraryHandle takes the place of its result
  // code. The other wrappers that borrow the handle do the same.
  const uint32_t rc = h ? FW_BypassIDSFlow(*h, flowId, stateId, reason) : kFwNoLibraryHandle;
  if (rc != 0) kiv::rawSyslog(LOG_ERR, "Failed to set bypass for IDS flow %u\n", rc);
  return rc;
}

uint32_t dropIdsFlow(uint64_t flowId, uint64_t stateId) {
  const HandleUse h;
  const uint32_t rc = h ? FW_SetIDSFlowAttr(*h, flowId, stateId, 1) : kFwNoLibraryHandle;
  if (rc != 0)
    kiv::rawSyslog(LOG_ERR, "Failed to SetIDSFlowAttr for state_id %lu. rc %u\n",
                   static_cast<unsigned long>(stateId), rc);
  return rc;
}

// Starts an attribute set, which addAttrInt, addAttrStr and addAttrDns fill and setConnAttr
// submits. Without a library handle `*attrSet` is not written, so check the result before using
// it.
int createConnAttr(uint64_t connId, const FilterInfo* info, uint64_t* attrSet) {
  const HandleUse h;
  const uint32_t rc = h ? FW_CreateConnectionAttr(*h, info, 0, 0, connId, attrSet) : kFwNoLibraryHandle;
  if (rc != 0)
    kiv::rawSyslog(LOG_ERR, "Failed to CreateConnAttr for filter %s. rc %u\n", nameOf(info).c_str(), rc);
  return static_cast<int>(rc);
}

// setConnAttr makes no release call, so the set's owner comes here whether or not submitting
// worked. A failure shows only in the log.
void releaseConnAttr(uint64_t attrSet) {
  const uint32_t rc = FW_ReleaseConnectionAttr(attrSet);
  if (rc != 0) kiv::rawSyslog(LOG_ERR, "Failed to release attr for filter rc %u\n", rc);
}

int addAttrInt(uint64_t attrSet, uint32_t keyId, int64_t value) {
  const uint32_t rc = FW_AddAttrINT(attrSet, keyId, value);
  if (rc != 0)
    kiv::rawSyslog(LOG_ERR, "Failed to add INT attr for keyID (%u), value(%ld). rc %u\n", keyId,
                   static_cast<long>(value), rc);
  return static_cast<int>(rc);
}

int addAttrStr(uint64_t attrSet, uint32_t keyId, const char* value, uint32_t length) {
  const uint32_t rc = FW_AddAttrSTR(attrSet, keyId, value, length);
  if (rc != 0) {
    // The copy supplies the terminator that %s needs, as `value` is given by length. The null test
    // matters because std::string must not be built from a null pointer. Text after an embedded
    // zero byte is missing from the log line.
    const std::string text = value == nullptr ? std::string() : std::string(value, length);
    kiv::rawSyslog(LOG_ERR, "Failed to add STR attr for keyID (%u), value(%s), rc %u\n", keyId,
                   text.c_str(), rc);
  }
  return static_cast<int>(rc);
}

int addAttrDns(uint64_t attrSet, uint32_t keyId, const char* domain, uint32_t length,
               uint32_t rrType, uint32_t rcode, uint32_t txnId) {
  const uint32_t rc = FW_AddAttrDNS(attrSet, keyId, domain, length, rrType, rcode, txnId);
  if (rc != 0) {
    const std::string text = domain == nullptr ? std::string() : std::string(domain, length);
    kiv::rawSyslog(LOG_ERR, "Failed to add DNS attr for keyID (%u), domain(%s), txn_id(%u). rc %u\n",
                   keyId, text.c_str(), txnId, rc);
  }
  return static_cast<int>(rc);
}

int setConnAttr(const FilterInfo* info, uint64_t attrSet) {
  const HandleUse h;
  // Whether the record offloads or keeps inspecting does not reach the firewall.
  uint32_t status = 0;
  // `status` only receives the library's output and is then dropped; the result code alone decides
  // success.
  const uint32_t rc = h ? FW_SetConnectionAttr(*h, info, 0, attrSet, &status) : kFwNoLibraryHandle;
  if (rc != 0)
    kiv::rawSyslog(LOG_ERR, "Failed to set attr for filter %s. rc %u\n", nameOf(info).c_str(), rc);
  return static_cast<int>(rc);
}

int createDomainToIpHandle(const FilterInfo* info, const char* domain, uint32_t length,
                           uint64_t* d2ip) {
  const HandleUse h;
  const uint32_t rc = h ? FW_CreateDomain2IPHandle(*h, info, domain, length, d2ip) : kFwNoLibraryHandle;
  if (rc != 0)
    kiv::rawSyslog(LOG_ERR, "Failed to Create domain to ip handle for filter %s. rc %u\n",
                   nameOf(info).c_str(), rc);
  return static_cast<int>(rc);
}

int addDomainIpAddress(uint64_t d2ip, const FwIpAddress* address, uint32_t ttl) {
  const uint32_t rc = FW_AddIPAddress(d2ip, address, ttl);
  // A null address is logged as type -1 instead of being read for the log.
  if (rc != 0)
    kiv::rawSyslog(LOG_ERR, "Failed to add domain ip address type (%d), ttl (%u). rc %u\n",
                   address == nullptr ? -1 : static_cast<int>(address->type), ttl, rc);
  return static_cast<int>(rc);
}

// Ends the life of `d2ip`: it is released here even when setting fails, so the caller must neither
// use nor release it afterwards.
int setDomainToIpMap(uint64_t d2ip) {
  const HandleUse h;
  const uint64_t lib = h ? *h : 0;
  const uint32_t setRc = h ? FW_SetDomain2IP(lib, d2ip) : kFwNoLibraryHandle;
  // The handle goes back on both outcomes (without a library handle too, so it cannot leak).
  const uint32_t releaseRc = FW_ReleaseDomain2IPHandle(lib, d2ip);
  // A failed set wins over the release result. If the set gives 0 and the release 5, the caller
  // gets 5 although the map was set.
  if (setRc != 0) {
    kiv::rawSyslog(LOG_INFO, "Failed to set domain to ip map. rc %u\n", setRc);
    return static_cast<int>(setRc);
  }
  if (releaseRc != 0) kiv::rawSyslog(LOG_ERR, "Failed to release domain to ip map. rc %u\n", releaseRc);
  return static_cast<int>(releaseRc);
}

// The command made here is filled by addDomainUuidEntry and run by executeDomainUuidModifyCmd.
// Unlike setDomainToIpMap, running it releases nothing: releaseDomainUuidModifyCmd is a separate
// step.
int createDomainUuidModifyCmd(const FilterInfo* info, void* data, uint32_t dataLength,
                              uint64_t* cmd) {
  const HandleUse h;
  const uint32_t rc =
      h ? FW_CreateDomainUuidModifyCmd(*h, info, data, dataLength, cmd) : kFwNoLibraryHandle;
  if (rc != 0)
    kiv::rawSyslog(LOG_ERR, "Failed to Create domain to uuid handle for filter %s. rc %u\n",
                   nameOf(info).c_str(), rc);
  return static_cast<int>(rc);
}

int addDomainUuidEntry(const char* domain, uint32_t count, const uint8_t* uuids,
                       uint64_t generation, uint64_t ttl, uint64_t cmd) {
  const uint32_t rc = FW_AddDomainUuidEntry(domain, count, uuids, generation, ttl, cmd);
  // `domain` comes without a length and is logged with %s, so it must be zero-terminated.
  if (rc != 0)
    kiv::rawSyslog(LOG_ERR, "Failed to add domain uuid set for domain %s, gennum (%lu). rc %u\n",
                   domain == nullptr ? "(null)" : domain, static_cast<unsigned long>(generation), rc);
  return static_cast<int>(rc);
}

int executeDomainUuidModifyCmd(const FilterInfo* info, uint64_t flags, uint64_t cmd) {
  const HandleUse h;
  const uint32_t rc = h ? FW_ExecuteDomainUuidModifyCmd(*h, info, flags, cmd) : kFwNoLibraryHandle;
  if (rc != 0)
    kiv::rawSyslog(LOG_ERR, "Failed to set domain to uuid map for filter %s. rc %u\n",
                   nameOf(info).c_str(), rc);
  return static_cast<int>(rc);
}

int releaseDomainUuidModifyCmd(uint64_t cmd) {
  const uint32_t rc = FW_ReleaseDomainUuidModifyCmd(cmd);
  if (rc != 0) kiv::rawSyslog(LOG_ERR, "Failed to release domain to uuid map. rc %u\n", rc);
  return static_cast<int>(rc);
}

int getDomainUuidNumAndSize(const FilterInfo* info, uint32_t scope, uint32_t rangeBegin,
                            uint32_t rangeEnd, uint32_t* count, uint32_t* size) {
  const HandleUse h;
  const uint32_t rc = h ? FW_GetDomainUuidNumAndSize(*h, info, 0, scope, rangeBegin, rangeEnd, count, size)
                        : kFwNoLibraryHandle;
  if (rc != 0)
    kiv::rawSyslog(LOG_ERR, "Failed to get domain uuid map number and size for filter %s. rc %u\n",
                   nameOf(info).c_str(), rc);
  return static_cast<int>(rc);
}

int createGetDomainUuidCmd(const FilterInfo* info, uint32_t what, uint32_t scope,
                           uint32_t bufferSize, uint32_t rangeBegin, uint32_t rangeEnd,
                           uint64_t* getCmd) {
  const HandleUse h;
  const uint32_t rc =
      h ? FW_CreateGetDomainUuidCmd(*h, info, 0, what, scope, bufferSize, rangeBegin, rangeEnd, getCmd)
        : kFwNoLibraryHandle;
  if (rc != 0)
    kiv::rawSyslog(LOG_ERR, "Failed to Create get domain uuid map handle for filter %s. rc %u\n",
                   nameOf(info).c_str(), rc);
  return static_cast<int>(rc);
}

// Keep both `*result` and `getCmd`: getDomainUuidEntry reads entries through the command, and
// releaseGetDomainUuidMapCmd wants the two together.
int executeGetDomainUuidCmd(uint64_t* result, uint64_t getCmd) {
  const HandleUse h;
  const uint32_t rc = h ? FW_ExecuteGetDomainUuidCmd(*h, 0, result, getCmd) : kFwNoLibraryHandle;
  if (rc != 0) kiv::rawSyslog(LOG_ERR, "Failed to set domain to uuid map. rc %u\n", rc);
  return static_cast<int>(rc);
}

int getDomainUuidEntry(uint32_t index, uint32_t version, char* domain, uint64_t* generation,
                       uint32_t* idCount, uint32_t* domainLength, uint32_t* entryIndex,
                       uint32_t* filterIndex, uint64_t* expiry, uint32_t* ttl,
                       uint8_t* revalidate, uint64_t getCmd) {
  const uint32_t rc = FW_GetDomainUuidEntry(index, version, domain, generation, idCount, domainLength,
                                            entryIndex, filterIndex, expiry, ttl, revalidate, getCmd);
  if (rc != 0) kiv::rawSyslog(LOG_ERR, "Failed to get domain uuid entry. rc %u\n", rc);
  return static_cast<int>(rc);
}

// Call this before exitFirewallLib, since without a library handle the library's release is not
// reached.
int releaseGetDomainUuidMapCmd(uint64_t result, uint64_t getCmd) {
  const HandleUse h;
  const uint32_t rc = h ? FW_ReleaseGetDomainUuidMapCmd(*h, result, getCmd) : kFwNoLibraryHandle;
  if (rc != 0) kiv::rawSyslog(LOG_ERR, "Failed to release get domain uuid map handle . rc %u\n", rc);
  return static_cast<int>(rc);
}

int setDnsRevalDone(const FilterInfo* info, uint64_t connId) {
  const HandleUse h;
  const uint32_t rc = h ? FW_SetDNSRevalDone(*h, info, connId) : kFwNoLibraryHandle;
  if (rc != 0)
    kiv::rawSyslog(LOG_ERR, "Failed to set dns revalidation to done for filter %s. rc %u\n",
                   nameOf(info).c_str(), rc);
  return static_cast<int>(rc);
}
