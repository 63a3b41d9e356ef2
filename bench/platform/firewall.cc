// The kernel firewall of kiv-lumo-bench: the firewall library's interface (oxilfw.h) answering
// and counting every call, and keeping only what the daemon reads back: the domain-to-id
// entries (read for revalidation) and the library's log levels. Connection attributes,
// domain-to-IP maps, DNS summaries and IDS verdicts are counted, not kept.
//
// Handles of attribute sets and domain-to-IP maps are tokens: their kind, the creating thread's
// cell and a number; creations and releases are counted per kind. Domain-to-id commands, which
// carry what the daemon reads back, live in a registry under a lock.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/platform/report.h"
#include "bench/platform/thread_cells.h"
#include "platform/oxilfw/oxilfw.h"

namespace {

using benchplat::bump;

// Indexes both the call counters and kFnNames, so a new function needs its entry at the same
// position in each list, before kFnCount.
enum Fn : uint32_t {
  kInitialize, kExit, kCreateConnectionAttr, kAddAttrINT, kAddAttrSTR, kAddAttrDNS,
  kSetConnectionAttr, kReleaseConnectionAttr, kCreateDomain2IPHandle, kAddIPAddress,
  kSetDomain2IP, kReleaseDomain2IPHandle, kCreateDomainUuidModifyCmd, kAddDomainUuidEntry,
  kExecuteDomainUuidModifyCmd, kReleaseDomainUuidModifyCmd, kGetDomainUuidNumAndSize,
  kCreateGetDomainUuidCmd, kExecuteGetDomainUuidCmd, kGetDomainUuidEntry,
  kReleaseGetDomainUuidMapCmd, kSetDNSRevalDone, kBypassIDSFlow, kSetIDSFlowAttr,
  kStringToComponent, kGetLibVerboseLevel, kSetLibVerboseLevel, kFnCount
};

// Must keep the order of Fn. A name left out still compiles: the names after it move up by one and
// the last element becomes a null pointer.
const char* const kFnNames[kFnCount] = {
    "FW_Initialize", "FW_Exit", "FW_CreateConnectionAttr", "FW_AddAttrINT", "FW_AddAttrSTR",
    "FW_AddAttrDNS", "FW_SetConnectionAttr", "FW_ReleaseConnectionAttr",
    "FW_CreateDomain2IPHandle", "FW_AddIPAddress", "FW_SetDomain2IP",
    "FW_ReleaseDomain2IPHandle", "FW_CreateDomainUuidModifyCmd", "FW_AddDomainUuidEntry",
    "FW_ExecuteDomainUuidModifyCmd", "FW_ReleaseDomainUuidModifyCmd",
    "FW_GetDomainUuidNumAndSize", "FW_CreateGetDomainUuidCmd", "FW_ExecuteGetDomainUuidCmd",
    "FW_GetDomainUuidEntry", "FW_ReleaseGetDomainUuidMapCmd", "FW_SetDNSRevalDone",
    "FW_BypassIDSFlow", "FW_SetIDSFlowAttr", "FW_StringToComponent", "FW_GetLibVerboseLevel",
    "FW_SetLibVerboseLevel"};

// A name's position is its component number, in both directions of the conversion.
const char* const kComponents[FW_COMPONENT_COUNT] = {
    "core", "conn", "attr", "dns", "domain", "ids", "reval", "io", "ioctl", "rule",
    "filter", "addrset", "l7", "stats", "session", "timer", "mem", "config", "misc"};

// Stored in the top byte of every token and command id. Numbering starts at 1, so no valid handle
// is 0. Only kAttrSet and kDomain2Ip are counted in the cells; the two command kinds are counted
// by their presence in the registry.
enum Kind : uint64_t { kAttrSet = 1, kDomain2Ip = 2, kModifyCmd = 3, kGetCmd = 4, kResult = 5,
                       kKinds = 6 };

// One thread's counters. They are atomic because firewallCounts() reads them from another thread,
// while nextToken is touched only inside the owner's update.
struct CallCell {
  std::atomic<uint64_t> calls[kFnCount]{};
  std::atomic<uint64_t> created[kKinds]{}, released[kKinds]{};
  uint64_t nextToken = 0;  // the owner's numbering of its tokens
};

struct IdEntry {
  std::vector<uint8_t> ids;  // 16 bytes each
  uint64_t generation = 0;
  uint64_t ttl = 0;
};

// Entries of one filter, kept in name order, which is also the order of a snapshot.
// newestGeneration only rises, and an entry below it counts as due for revalidation.
struct FilterTable {
  std::map<std::string, IdEntry> ids;
  uint64_t newestGeneration = 0;
};

// An entry waiting in a modify command; the filter's table does not see it until the command is
// executed.
struct Pending {
  std::string domain;
  IdEntry entry;
};

// Serves modify and get commands alike; kind decides which of the fields are in use. The filter is
// fixed at creation.
struct Command {
  Command(Kind kind, std::string filter) : kind(kind), filter(std::move(filter)) {}
  Kind kind;
  std::string filter;
  uint32_t filterIndex = 0;
  std::vector<Pending> pending;                           // a modify command's entries
  std::vector<std::pair<std::string, IdEntry>> snapshot;  // a get command's entries
  // Parallel to snapshot: element i belongs to entry i, so both must grow together.
  std::vector<bool> stale;
  bool executed = false;
  uint64_t result = 0;
};

struct State {
  std::atomic<uint64_t> handle{0};
  // Never reused, so a handle from before FW_Exit does not match a later opening.
  uint64_t nextHandle = 1;
  std::mutex libMutex;
  std::array<std::atomic<uint32_t>, FW_COMPONENT_COUNT> levels{};

  benchplat::ThreadCells<CallCell> cells;
  // Calls refused by bad(): a token of the wrong kind, an unknown command or a result that does
  // not belong to its command.
  std::atomic<uint64_t> misuse{0};

  // Separate from libMutex, which only serialises opening and closing.
  std::mutex mutex;  // the tables and the commands
  std::map<std::string, FilterTable> tables;
  std::unordered_map<uint64_t, Command> commands;
  uint64_t nextCommand = 1;
};

// Never destroyed: the daemon's threads call in until the process ends.
State& state() {
  static State* s = new State;
  return *s;
}

// Called ahead of the argument checks, so refused calls are counted too.
void count(Fn fn) {
  state().cells.update([fn](CallCell& c, size_t) { bump(c.calls[fn]); });
}

uint32_t bad() {
  state().misuse.fetch_add(1);
  return FW_ERR_BAD_HANDLE;
}

// The test for 0 matters while the library is closed: the stored handle is then 0, and a caller
// passing 0 would otherwise match. Relaxed order is enough, since only the number itself is
// compared.
bool libOpen(uint64_t handle) {
  const uint64_t h = state().handle.load(std::memory_order_relaxed);
  return h != 0 && h == handle;
}

constexpr int kKindShift = 56;

// Builds a token without a lock: kind from bit 56, cell from bit 40, the cell's own number below.
// The second token of cell 3, an attribute set, is 0x0100030000000002. The cell part keeps threads
// from issuing equal tokens, and the mask keeps a large number from spilling into it.
uint64_t newToken(Kind kind) {
  uint64_t token = 0;
  state().cells.update([&](CallCell& c, size_t cell) {
    bump(c.created[kind]);
    token = (static_cast<uint64_t>(kind) << kKindShift) | (static_cast<uint64_t>(cell) << 40) |
            (++c.nextToken & ((1ull << 40) - 1));
  });
  return token;
}

// Reads the kind byte only, so the attribute calls need neither a lock nor a lookup.
bool isToken(uint64_t token, Kind kind) { return token != 0 && (token >> kKindShift) == kind; }

// Counts in the releasing thread's cell, which need not be the cell that created the token.
void releasedToken(Kind kind) {
  state().cells.update([kind](CallCell& c, size_t) { bump(c.released[kind]); });
}

// The name may fill its array without a terminator, so the length is bounded by the array.
std::string filterName(const FilterInfo* filter) {
  return std::string(filter->filterName, strnlen(filter->filterName, sizeof filter->filterName));
}

// A registered command (caller holds state().mutex), or null.
Command* commandLocked(uint64_t id, Kind kind) {
  // An id of the other kind is treated as unknown. The pointer returned stays valid until the
  // command is erased, which also happens under the mutex.
  auto it = state().commands.find(id);
  return it == state().commands.end() || it->second.kind != kind ? nullptr : &it->second;
}

// Both command kinds draw on one number sequence. If the very first command is a get command, its
// id is 0x0400000000000001.
uint64_t addCommandLocked(Command c) {
  State& s = state();
  const uint64_t id = (static_cast<uint64_t>(c.kind) << kKindShift) | s.nextCommand++;
  s.commands.emplace(id, std::move(c));
  return id;
}

// Size of an entry as reported to callers: a name of 9 characters with two ids takes 32 + 9 + 1 +
// 32 = 74 bytes. The size query and the snapshot must both use it, or a buffer of the reported
// size would not hold the table.
size_t entrySize(const std::string& domain, const IdEntry& e) {
  return 32 + domain.size() + 1 + e.ids.size();
}

}  // namespace

namespace benchplat {

// Sums over all threads' cells while they may still be counting, so the figures are exact only
// when no calls are running.
FirewallCounts firewallCounts() {
  FirewallCounts out;
  uint64_t byFn[kFnCount] = {};
  uint64_t open = 0;
  state().cells.forEach([&](const CallCell& c) {
    for (uint32_t f = 0; f < kFnCount; ++f) byFn[f] += c.calls[f].load();
    // One cell can hold more releases than creations. The unsigned difference then wraps, but the
    // total comes out right: 1 from the creating cell plus 2^64 - 1 from the releasing one gives
    // 0.
    for (uint32_t k = 0; k < kKinds; ++k) open += c.created[k].load() - c.released[k].load();
  });
  for (uint32_t f = 0; f < kFnCount; ++f) {
    out.calls += byFn[f];
    // Functions never called are left out, giving text such as "FW_Initialize=1 FW_Exit=1".
    if (byFn[f] != 0) out.byFunction += std::string(out.byFunction.empty() ? "" : " ") +
                                        kFnNames[f] + "=" + std::to_string(byFn[f]);
  }
  out.handlesOpen = open;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Released commands are erased, so those still registered are the open ones; none of them is
    // in the cells' counts.
    out.handlesOpen += state().commands.size();
  }
  out.misuse = state().misuse.load();
  return out;
}

}  // namespace benchplat

uint32_t FW_Initialize(uint32_t apiVersion, uint32_t* libVersion, uint32_t optionCount,
                       uint32_t clientType, const FwInitOption* options, uint64_t* handle) {
  (void)clientType;
  count(kInitialize);
  if (handle == nullptr || (optionCount > 0 && options == nullptr) || apiVersion != 0x10000)
    return FW_ERR_INVALID;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.libMutex);
  // One opening at a time: a second one is refused until FW_Exit. The lock joins this test and the
  // store below into one step.
  if (s.handle.load() != 0) return FW_ERR_INVALID;
  s.handle.store(s.nextHandle++);
  *handle = s.handle.load();
  if (libVersion != nullptr) *libVersion = 0x10000;
  return FW_OK;
}

// Clears the handle only. Tables, commands, log levels and counts stay, and a later opening finds
// them as they were.
uint32_t FW_Exit(uint64_t handle) {
  count(kExit);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.libMutex);
  if (!libOpen(handle)) return FW_ERR_NOT_OPEN;
  s.handle.store(0);
  return FW_OK;
}

// The token records neither filter nor connection; both checks come before it is made, so a
// refused call leaves nothing to release.
uint32_t FW_CreateConnectionAttr(uint64_t handle, const FilterInfo* filter, uint32_t flags,
                                 uint32_t reserved, uint64_t connId, uint64_t* attrSet) {
  (void)flags;
  (void)reserved;
  (void)connId;
  count(kCreateConnectionAttr);
  if (!libOpen(handle)) return FW_ERR_NOT_OPEN;
  if (filter == nullptr || attrSet == nullptr) return FW_ERR_INVALID;
  *attrSet = newToken(kAttrSet);
  return FW_OK;
}

uint32_t FW_AddAttrINT(uint64_t attrSet, uint32_t keyId, int64_t value) {
  (void)keyId;
  (void)value;
  count(kAddAttrINT);
  return isToken(attrSet, kAttrSet) ? FW_OK : bad();
}

uint32_t FW_AddAttrSTR(uint64_t attrSet, uint32_t keyId, const char* value, uint32_t length) {
  (void)keyId;
  count(kAddAttrSTR);
  if (!isToken(attrSet, kAttrSet)) return bad();
  // A null value is accepted with length 0, as an empty string.
  return value == nullptr && length > 0 ? FW_ERR_INVALID : FW_OK;
}

uint32_t FW_AddAttrDNS(uint64_t attrSet, uint32_t keyId, const char* domain, uint32_t length,
                       uint32_t rrType, uint32_t rcode, uint32_t txnId) {
  (void)keyId;
  (void)rrType;
  (void)rcode;
  (void)txnId;
  count(kAddAttrDNS);
  if (!isToken(attrSet, kAttrSet)) return bad();
  return domain == nullptr && length > 0 ? FW_ERR_INVALID : FW_OK;
}

// Does not use up the attribute set, which stays open until FW_ReleaseConnectionAttr.
uint32_t FW_SetConnectionAttr(uint64_t handle, const FilterInfo* filter, uint32_t flags,
                              uint64_t attrSet, uint32_t* status) {
  (void)flags;
  count(kSetConnectionAttr);
  if (!libOpen(handle)) return FW_ERR_NOT_OPEN;
  if (filter == nullptr) return FW_ERR_INVALID;
  if (!isToken(attrSet, kAttrSet)) return bad();
  if (status != nullptr) *status = 0;
  return FW_OK;
}

uint32_t FW_ReleaseConnectionAttr(uint64_t attrSet) {
  count(kReleaseConnectionAttr);
  if (!isToken(attrSet, kAttrSet)) return bad();
  releasedToken(kAttrSet);
  return FW_OK;
}

uint32_t FW_CreateDomain2IPHandle(uint64_t handle, const FilterInfo* filter, const char* domain,
                                  uint32_t length, uint64_t* d2ip) {
  count(kCreateDomain2IPHandle);
  if (!libOpen(handle)) return FW_ERR_NOT_OPEN;
  // Unlike an attribute's text, the domain may not be empty.
  if (filter == nullptr || domain == nullptr || length == 0 || d2ip == nullptr)
    return FW_ERR_INVALID;
  *d2ip = newToken(kDomain2Ip);
  return FW_OK;
}

uint32_t FW_AddIPAddress(uint64_t d2ip, const FwIpAddress* address, uint32_t ttl) {
  (void)ttl;
  count(kAddIPAddress);
  if (!isToken(d2ip, kDomain2Ip)) return bad();
  return address == nullptr ? FW_ERR_INVALID : FW_OK;
}

uint32_t FW_SetDomain2IP(uint64_t handle, uint64_t d2ip) {
  count(kSetDomain2IP);
  if (!libOpen(handle)) return FW_ERR_NOT_OPEN;
  return isToken(d2ip, kDomain2Ip) ? FW_OK : bad();
}

// The library handle is not checked, so a map can still be released after FW_Exit.
uint32_t FW_ReleaseDomain2IPHandle(uint64_t handle, uint64_t d2ip) {
  (void)handle;
  count(kReleaseDomain2IPHandle);
  if (!isToken(d2ip, kDomain2Ip)) return bad();
  releasedToken(kDomain2Ip);
  return FW_OK;
}

uint32_t FW_CreateDomainUuidModifyCmd(uint64_t handle, const FilterInfo* filter, void* data,
                                      uint32_t dataLength, uint64_t* cmd) {
  (void)data;
  (void)dataLength;
  count(kCreateDomainUuidModifyCmd);
  if (!libOpen(handle)) return FW_ERR_NOT_OPEN;
  if (filter == nullptr || cmd == nullptr) return FW_ERR_INVALID;
  // Takes its own copy of the filter's name, before the lock is taken.
  Command c(kModifyCmd, filterName(filter));
  std::lock_guard<std::mutex> lock(state().mutex);
  *cmd = addCommandLocked(std::move(c));
  return FW_OK;
}

// The entry is copied in full before the lock is taken, so other threads do not wait for the
// copying. The parameter is count_ because count is the function that records the call.
uint32_t FW_AddDomainUuidEntry(const char* domain, uint32_t count_, const uint8_t* uuids,
                               uint64_t generation, uint64_t ttl, uint64_t cmd) {
  count(kAddDomainUuidEntry);
  if (domain == nullptr || (count_ > 0 && uuids == nullptr)) return FW_ERR_INVALID;
  Pending p;
  // Stops at the terminator or after 255 bytes, the longest name FW_GetDomainUuidEntry can hand
  // back.
  p.domain.assign(domain, strnlen(domain, 255));
  // Three ids copy 48 bytes. The cast makes the product size_t, so a large count does not overflow
  // 32 bits.
  p.entry.ids.assign(uuids, uuids + 16 * static_cast<size_t>(count_));
  p.entry.generation = generation;
  p.entry.ttl = ttl;
  std::lock_guard<std::mutex> lock(state().mutex);
  Command* c = commandLocked(cmd, kModifyCmd);
  if (c == nullptr) return bad();
  c->pending.push_back(std::move(p));
  return FW_OK;
}

uint32_t FW_ExecuteDomainUuidModifyCmd(uint64_t handle, const FilterInfo* filter, uint64_t flags,
                                       uint64_t cmd) {
  (void)flags;
  count(kExecuteDomainUuidModifyCmd);
  if (!libOpen(handle)) return FW_ERR_NOT_OPEN;
  if (filter == nullptr) return FW_ERR_INVALID;
  std::lock_guard<std::mutex> lock(state().mutex);
  Command* c = commandLocked(cmd, kModifyCmd);
  if (c == nullptr) return bad();
  // The table is that of the filter named at creation; the filter passed to this call is only
  // checked for null. A filter's first use creates its table.
  FilterTable& t = state().tables[c->filter];
  for (Pending& p : c->pending) {
    t.newestGeneration = std::max(t.newestGeneration, p.entry.generation);
    // Replaces a domain's earlier entry whole, ids included; nothing is merged. If a command names
    // a domain twice, the later entry stays.
    t.ids[p.domain] = std::move(p.entry);
  }
  // The command stays registered and may be filled again; executing it twice does not apply its
  // entries twice.
  c->pending.clear();
  return FW_OK;
}

// Entries added but never executed are dropped with the command.
uint32_t FW_ReleaseDomainUuidModifyCmd(uint64_t cmd) {
  count(kReleaseDomainUuidModifyCmd);
  std::lock_guard<std::mutex> lock(state().mutex);
  if (commandLocked(cmd, kModifyCmd) == nullptr) return bad();
  state().commands.erase(cmd);
  return FW_OK;
}

uint32_t FW_GetDomainUuidNumAndSize(uint64_t handle, const FilterInfo* filter, uint32_t flags,
                                    uint32_t scope, uint32_t rangeBegin, uint32_t rangeEnd,
                                    uint32_t* count_, uint32_t* size) {
  (void)flags;
  (void)scope;
  (void)rangeBegin;
  (void)rangeEnd;
  count(kGetDomainUuidNumAndSize);
  if (!libOpen(handle)) return FW_ERR_NOT_OPEN;
  if (filter == nullptr || count_ == nullptr || size == nullptr) return FW_ERR_INVALID;
  std::lock_guard<std::mutex> lock(state().mutex);
  // A filter without entries gets an empty table here and reports 0 entries and 0 bytes.
  const FilterTable& t = state().tables[filterName(filter)];
  size_t bytes = 0;
  for (const auto& [domain, e] : t.ids) bytes += entrySize(domain, e);
  *count_ = static_cast<uint32_t>(t.ids.size());
  *size = static_cast<uint32_t>(std::min<size_t>(bytes, 0xFFFFFFFFu));
  return FW_OK;
}

// Copies the filter's entries into the command at creation, so later modifications do not disturb
// a caller that reads them one by one.
uint32_t FW_CreateGetDomainUuidCmd(uint64_t handle, const FilterInfo* filter, uint32_t flags,
                                   uint32_t what, uint32_t scope, uint32_t bufferSize,
                                   uint32_t rangeBegin, uint32_t rangeEnd, uint64_t* getCmd) {
  (void)flags;
  (void)what;
  (void)scope;
  (void)rangeBegin;
  (void)rangeEnd;
  count(kCreateGetDomainUuidCmd);
  if (!libOpen(handle)) return FW_ERR_NOT_OPEN;
  if (filter == nullptr || getCmd == nullptr) return FW_ERR_INVALID;
  Command c(kGetCmd, filterName(filter));
  // Keeps the low 24 bits: 0x02000007 gives index 7.
  c.filterIndex = filter->indexWord & 0x00FFFFFFu;
  std::lock_guard<std::mutex> lock(state().mutex);
  const FilterTable& t = state().tables[c.filter];
  // Entries that do not fit the caller's buffer are left out of the snapshot.
  size_t used = 0;
  for (const auto& [domain, e] : t.ids) {
    used += entrySize(domain, e);
    // Ends at the first entry that does not fit, even if a later one would. With 100 bytes and
    // entries of 74 and 50, only the first is kept, as 124 exceeds 100.
    if (used > bufferSize) break;
    c.snapshot.emplace_back(domain, e);
    // Judged against the newest generation at this moment: once generation 6 has been written, an
    // entry still at 5 is marked and one at 6 is not.
    c.stale.push_back(e.generation < t.newestGeneration);
  }
  *getCmd = addCommandLocked(std::move(c));
  return FW_OK;
}

uint32_t FW_ExecuteGetDomainUuidCmd(uint64_t handle, uint32_t flags, uint64_t* result,
                                    uint64_t getCmd) {
  (void)flags;
  count(kExecuteGetDomainUuidCmd);
  if (!libOpen(handle)) return FW_ERR_NOT_OPEN;
  std::lock_guard<std::mutex> lock(state().mutex);
  Command* c = commandLocked(getCmd, kGetCmd);
  if (c == nullptr) return bad();
  // A get command runs once; a second execution is refused and leaves the first result valid.
  if (result == nullptr || c->executed) return FW_ERR_INVALID;
  c->executed = true;
  // The command's id with its kind byte exchanged: 0x0400000000000007 gives 0x0500000000000007.
  // The result is not registered by itself and needs no release of its own.
  c->result = (static_cast<uint64_t>(kResult) << kKindShift) | (getCmd & ((1ull << 56) - 1));
  *result = c->result;
  return FW_OK;
}

// Reads one snapshot entry of an executed command. A caller counts index up from 0 until
// FW_ERR_NOT_FOUND. The number of ids is returned, not the ids themselves.
uint32_t FW_GetDomainUuidEntry(uint32_t index, uint32_t version, char* domain,
                               uint64_t* generation, uint32_t* idCount, uint32_t* domainLength,
                               uint32_t* entryIndex, uint32_t* filterIndex, uint64_t* expiry,
                               uint32_t* ttl, uint8_t* revalidate, uint64_t getCmd) {
  (void)version;
  count(kGetDomainUuidEntry);
  std::lock_guard<std::mutex> lock(state().mutex);
  const Command* c = commandLocked(getCmd, kGetCmd);
  if (c == nullptr) return bad();
  if (!c->executed || domain == nullptr || generation == nullptr || idCount == nullptr ||
      domainLength == nullptr || entryIndex == nullptr || filterIndex == nullptr ||
      expiry == nullptr || ttl == nullptr || revalidate == nullptr)
    return FW_ERR_INVALID;
  if (index >= c->snapshot.size()) return FW_ERR_NOT_FOUND;
  const auto& [name, e] = c->snapshot[index];
  // The caller's buffer needs room for 256 bytes: up to 255 of the name and the terminator.
  const size_t n = std::min<size_t>(name.size(), 255);
  std::memcpy(domain, name.data(), n);
  domain[n] = '\0';
  *generation = e.generation;
  *idCount = static_cast<uint32_t>(e.ids.size() / 16);
  *domainLength = static_cast<uint32_t>(n);
  *entryIndex = index;
  *filterIndex = c->filterIndex;
  *expiry = 0;
  *ttl = static_cast<uint32_t>(std::min<uint64_t>(e.ttl, 0xFFFFFFFFu));
  *revalidate = c->stale[index] ? 1 : 0;
  return FW_OK;
}

uint32_t FW_ReleaseGetDomainUuidMapCmd(uint64_t handle, uint64_t result, uint64_t getCmd) {
  (void)handle;
  count(kReleaseGetDomainUuidMapCmd);
  std::lock_guard<std::mutex> lock(state().mutex);
  const Command* c = commandLocked(getCmd, kGetCmd);
  if (c == nullptr) return bad();
  // The result goes with its command; 0 is accepted for a command never executed.
  if (c->result != result && !(result == 0 && !c->executed)) return bad();
  // Frees the snapshot too, so this is the last use of both the command and its result.
  state().commands.erase(getCmd);
  return FW_OK;
}

uint32_t FW_SetDNSRevalDone(uint64_t handle, const FilterInfo* filter, uint64_t connId) {
  (void)connId;
  count(kSetDNSRevalDone);
  if (!libOpen(handle)) return FW_ERR_NOT_OPEN;
  return filter == nullptr ? FW_ERR_INVALID : FW_OK;
}

uint32_t FW_BypassIDSFlow(uint64_t handle, uint64_t flowId, uint64_t stateId, uint32_t reason) {
  (void)flowId;
  (void)stateId;
  (void)reason;
  count(kBypassIDSFlow);
  return libOpen(handle) ? FW_OK : FW_ERR_NOT_OPEN;
}

uint32_t FW_SetIDSFlowAttr(uint64_t handle, uint64_t flowId, uint64_t stateId, uint32_t attr) {
  (void)flowId;
  (void)stateId;
  (void)attr;
  count(kSetIDSFlowAttr);
  return libOpen(handle) ? FW_OK : FW_ERR_NOT_OPEN;
}

// The comparison is exact and case-sensitive: "dns" gives 3, "DNS" gives FW_COMPONENT_UNKNOWN.
uint32_t FW_StringToComponent(const char* name) {
  count(kStringToComponent);
  if (name == nullptr) return FW_COMPONENT_UNKNOWN;
  for (uint32_t i = 0; i < FW_COMPONENT_COUNT; ++i)
    if (std::strcmp(name, kComponents[i]) == 0) return i;
  return FW_COMPONENT_UNKNOWN;
}

// Not counted, having no entry in Fn. The text is static and must not be freed.
const char* FW_ComponentToString(uint32_t component) {
  return component < FW_COMPONENT_COUNT ? kComponents[component] : "unknown";
}

// Works without an open library; a component's level is 0 until one is set.
uint32_t FW_GetLibVerboseLevel(uint32_t component, uint32_t* level) {
  count(kGetLibVerboseLevel);
  if (component >= FW_COMPONENT_COUNT) return FW_ERR_NOT_FOUND;
  if (level == nullptr) return FW_ERR_INVALID;
  *level = state().levels[component].load();
  return FW_OK;
}

uint32_t FW_SetLibVerboseLevel(uint32_t component, uint32_t level) {
  count(kSetLibVerboseLevel);
  if (component >= FW_COMPONENT_COUNT) return FW_ERR_NOT_FOUND;
  // Any level is stored as given, and it outlasts FW_Exit.
  state().levels[component].store(level);
  return FW_OK;
}
