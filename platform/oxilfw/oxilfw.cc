// The kernel firewall stand-in, a plain model of the library: tables per filter, a registry of
// the handles it gave out, scripted faults and a call record for tests, and a journal line for
// every committed change (platform/README.md gives the formats).
//
// Each table (the handle registry, the filters' tables, the library's state, the call record,
// the misuse list) has one lock, and a call holds one at a time, except that a handle lookup
// reports a misuse under the registry's. A commit is journaled under its table's lock, so that
// the journal holds the commits in the order they were applied; the line's text is built before.
#include "platform/oxilfw/oxilfw.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/journal/journal.h"
#include "platform/oxilfw/oxilfw_control.h"

namespace {

namespace journal = simplat::journal;
using journal::Fields;
using oxilfw::control::Attr;
using oxilfw::control::DomainIdEntry;
using Uuid = std::array<uint8_t, 16>;

enum class Kind : uint8_t { AttrSet = 0xA1, D2Ip = 0xA2, ModifyCmd = 0xA3, GetCmd = 0xA4, Result = 0xA5 };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::AttrSet: return "attribute set";
    case Kind::D2Ip: return "domain-to-ip handle";
    case Kind::ModifyCmd: return "domain-uuid modify command";
    case Kind::GetCmd: return "domain-uuid get command";
    case Kind::Result: return "domain-uuid get result";
  }
  return "handle";
}

struct IpAddr {
  FwIpAddress addr;
  uint32_t ttl;
};

struct PendingIds {
  std::string domain;
  std::vector<Uuid> ids;
  uint64_t generation;
  uint64_t ttl;
};

struct SnapshotEntry {
  std::string domain;
  DomainIdEntry entry;
  bool revalidate;
};

// A live handle; which members are used depends on its kind.
struct Handle {
  explicit Handle(Kind k) : kind(k) {}
  Kind kind;
  std::string filter;
  uint32_t filterIndex = 0;
  uint64_t connId = 0;                  // attribute set
  std::vector<Attr> attrs;              // attribute set, in the order added
  std::string domain;                   // domain-to-ip
  std::vector<IpAddr> addrs;            // domain-to-ip
  std::vector<PendingIds> pending;      // modify command: added since the last execute
  std::vector<SnapshotEntry> snapshot;  // get command
  bool executed = false;                // get command
  uint64_t result = 0;                  // get command: its result handle
  bool leakReported = false;
};

// Handles are the kind (top 8 bits) and a number never reused, so that a released handle is
// told apart from one never issued.
using Entries = std::map<uint64_t, Handle>;

struct Registry {
  std::mutex mutex;
  std::condition_variable released;
  Entries live;
  uint64_t nextSeq = 1;
};

struct FilterTables {
  std::unordered_map<uint64_t, std::vector<Attr>> conns;  // merged by key
  std::map<std::string, std::vector<IpAddr>> ips;         // domain and cname maps
  std::map<std::string, DomainIdEntry> ids;               // in domain order, as snapshots list them
  uint64_t newestGeneration = 0;
  std::vector<uint64_t> revalDone;
};

struct Tables {
  std::mutex mutex;
  std::map<std::string, FilterTables, std::less<>> filters;
};

struct Library {
  std::mutex mutex;                 // opening, closing and the levels, with their journal lines
  std::atomic<uint64_t> handle{0};  // 0 while closed
  uint64_t nextHandle = 0x0F1D000000000001ull;
  uint32_t levels[FW_COMPONENT_COUNT] = {};
};

struct Fault {
  uint64_t nth;  // 0: every call
  uint32_t code;
};

const char* const kFunctions[] = {
    "FW_Initialize", "FW_Exit", "FW_CreateConnectionAttr", "FW_AddAttrINT", "FW_AddAttrSTR",
    "FW_AddAttrDNS", "FW_SetConnectionAttr", "FW_ReleaseConnectionAttr",
    "FW_CreateDomain2IPHandle", "FW_AddIPAddress", "FW_SetDomain2IP",
    "FW_ReleaseDomain2IPHandle", "FW_CreateDomainUuidModifyCmd", "FW_AddDomainUuidEntry",
    "FW_ExecuteDomainUuidModifyCmd", "FW_ReleaseDomainUuidModifyCmd",
    "FW_GetDomainUuidNumAndSize", "FW_CreateGetDomainUuidCmd", "FW_ExecuteGetDomainUuidCmd",
    "FW_GetDomainUuidEntry", "FW_ReleaseGetDomainUuidMapCmd", "FW_SetDNSRevalDone",
    "FW_BypassIDSFlow", "FW_SetIDSFlowAttr", "FW_StringToComponent", "FW_GetLibVerboseLevel",
    "FW_SetLibVerboseLevel"};

// Every call is counted, each function with its own atomic, so that callers never meet here;
// the faults and the call record, when a test turns them on, are kept under the lock.
struct Calls {
  Calls() {
    for (const char* fn : kFunctions) counts[fn] = 0;
  }
  std::map<std::string_view, std::atomic<uint64_t>> counts;  // the set of keys never changes
  std::mutex mutex;
  std::map<std::string, std::vector<Fault>, std::less<>> faults;
  bool recording = false;
  std::vector<std::string> record;
  std::atomic<bool> active{false};  // faults or the record are on
};

struct Errors {
  std::mutex mutex;
  std::vector<std::string> texts;
};

struct State {
  Library library;
  Registry handles;
  Tables tables;
  Calls calls;
  Errors errors;
};

void reportLeaksAtEnd();
void readEnvFaultsLocked(Calls& c);
void updateActiveLocked(Calls& c);

// Never destroyed: the daemon's threads may still call in while the process exits.
State& state() {
  static State* s = [] {
    journal::atFlush(reportLeaksAtEnd);
    State* created = new State;
    std::lock_guard<std::mutex> lock(created->calls.mutex);
    readEnvFaultsLocked(created->calls);
    updateActiveLocked(created->calls);
    return created;
  }();
  return *s;
}

// Connection tables are emptied past this size so that long benchmark runs stay bounded.
size_t maxConnsPerFilter() {
  static const size_t limit = [] {
    const char* text = std::getenv("OXILFW_MAX_CONNS");
    char* end = nullptr;
    const unsigned long long n = text != nullptr ? std::strtoull(text, &end, 10) : 0;
    return text != nullptr && *text != '\0' && *end == '\0' && n > 0 ? static_cast<size_t>(n)
                                                                     : size_t{1} << 20;
  }();
  return limit;
}

const char* const kComponents[FW_COMPONENT_COUNT] = {
    "core", "conn", "attr", "dns", "domain", "ids", "reval", "io", "ioctl", "rule",
    "filter", "addrset", "l7", "stats", "session", "timer", "mem", "config", "misc"};

// ---- Call record and scripted faults

bool parseFailuresLocked(Calls& c, const std::string& text) {
  std::map<std::string, std::vector<Fault>> parsed;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t c1 = item.find(':');
    size_t c2 = c1 == std::string::npos ? std::string::npos : item.find(':', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos || c1 == 0) return false;
    std::string fn = item.substr(0, c1);
    std::string n = item.substr(c1 + 1, c2 - c1 - 1);
    std::string code = item.substr(c2 + 1);
    char* end = nullptr;
    uint64_t nth = 0;
    if (n != "*") {
      nth = std::strtoull(n.c_str(), &end, 10);
      if (n.empty() || *end != '\0' || nth == 0) return false;
    }
    unsigned long value = std::strtoul(code.c_str(), &end, 0);
    if (code.empty() || *end != '\0' || value > 0xffffffffUL) return false;
    parsed[fn].push_back({nth, static_cast<uint32_t>(value)});
  }
  for (auto& [fn, list] : parsed)
    for (auto& f : list) c.faults[fn].push_back(f);
  return true;
}

void readEnvFaultsLocked(Calls& c) {
  const char* text = std::getenv("OXILFW_FAIL");
  if (text != nullptr && !parseFailuresLocked(c, text))
    std::fprintf(stderr, "oxilfw: ignoring malformed OXILFW_FAIL \"%s\"\n", text);
}

void updateActiveLocked(Calls& c) { c.active = c.recording || !c.faults.empty(); }

// Counts the call, records it (the argument text is built only then), and returns the scripted
// code, 0 for none.
template <typename ArgsText>
uint32_t enter(const char* fn, ArgsText argsText) {
  Calls& c = state().calls;
  const uint64_t n = ++c.counts.at(fn);
  if (!c.active.load()) return 0;
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.recording) {
    const std::string text = argsText();
    c.record.push_back(text.empty() ? std::string(fn) : std::string(fn) + " " + text);
  }
  auto faults = c.faults.find(fn);
  if (faults == c.faults.end()) return 0;
  for (const Fault& f : faults->second)
    if (f.nth == 0 || f.nth == n) return f.code;
  return 0;
}

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
  return buf;
}

std::string args(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::string str(const char* p) { return p == nullptr ? "(null)" : std::string("\"") + p + "\""; }
std::string num(uint64_t v) { return std::to_string(v); }
std::string snum(int64_t v) { return std::to_string(v); }
std::string ptr(const void* p) { return p == nullptr ? "null" : "ptr"; }
std::string fname(const FilterInfo* f) {
  if (f == nullptr) return "null";
  return "\"" + std::string(f->filterName, strnlen(f->filterName, sizeof f->filterName)) + "\"";
}

// ---- Misuse, the library handle and filter records

void misuse(const std::string& text) {
  std::fprintf(stderr, "oxilfw: ERROR %s\n", text.c_str());
  Errors& e = state().errors;
  std::lock_guard<std::mutex> lock(e.mutex);
  e.texts.push_back(text);
}

bool checkLib(uint64_t handle, const char* fn) {
  const uint64_t open = state().library.handle.load();
  if (open == 0) {
    misuse(std::string(fn) + ": library not initialised");
    return false;
  }
  if (handle != open) {
    misuse(std::string(fn) + ": wrong library handle " + hex(handle));
    return false;
  }
  return true;
}

// The filter's name (a view into the record) and index, or false when the record is missing or
// not a valid record.
bool filterOf(const FilterInfo* info, const char* fn, std::string_view* name, uint32_t* index) {
  if (info == nullptr) {
    misuse(std::string(fn) + ": null filter record");
    return false;
  }
  const size_t len = strnlen(info->filterName, sizeof info->filterName);
  if (len == 0 || len == sizeof info->filterName) return false;
  if (((info->indexWord >> 24) & 0xF) != 7) return false;
  *name = std::string_view(info->filterName, len);
  *index = info->indexWord & 0xFFFFFF;
  return true;
}

// A new handle's filter from its record.
bool filterOf(const FilterInfo* info, const char* fn, Handle* h) {
  std::string_view name;
  if (!filterOf(info, fn, &name, &h->filterIndex)) return false;
  h->filter.assign(name);
  return true;
}

// ---- Handle registry

// The live handle `h` of kind `k`, or null after reporting why not. Caller holds the registry's
// lock.
Handle* findLocked(Registry& r, uint64_t h, Kind k, const char* fn) {
  auto it = r.live.find(h);
  if (it != r.live.end() && it->second.kind == k) return &it->second;
  const uint64_t seq = h & 0x00FFFFFFFFFFFFFFull;
  if (it != r.live.end()) {
    misuse(std::string(fn) + ": " + hex(h) + " is a " + kindName(it->second.kind) +
           ", not the expected " + kindName(k));
  } else if (static_cast<uint8_t>(h >> 56) == static_cast<uint8_t>(k) && seq != 0 &&
             seq < r.nextSeq) {
    misuse(std::string(fn) + ": " + kindName(k) + " " + hex(h) + " used after release");
  } else {
    misuse(std::string(fn) + ": unknown " + kindName(k) + " " + hex(h));
  }
  return nullptr;
}

// A registry entry for `handle`, allocated without the registry's lock; linking it in gives it
// its number.
Entries::node_type entryFor(Handle handle) {
  Entries made;
  return made.extract(made.emplace(0, std::move(handle)).first);
}

uint64_t addLocked(Registry& r, Entries::node_type entry) {
  entry.key() = (static_cast<uint64_t>(entry.mapped().kind) << 56) | r.nextSeq++;
  return r.live.insert(std::move(entry)).position->first;
}

uint64_t add(Handle handle) {
  Registry& r = state().handles;
  Entries::node_type entry = entryFor(std::move(handle));
  std::lock_guard<std::mutex> lock(r.mutex);
  return addLocked(r, std::move(entry));
}

// Unlinks `h` and hands back its entry, which the caller may free after letting the lock go.
Entries::node_type eraseLocked(Registry& r, uint64_t h) {
  Entries::node_type gone = r.live.extract(h);
  r.released.notify_all();
  return gone;
}

// Runs `use(handle)` under the registry's lock and returns its code; FW_ERR_BAD_HANDLE when `h`
// is not a live handle of kind `k`.
template <typename Use>
uint32_t withHandle(uint64_t h, Kind k, const char* fn, Use use) {
  Registry& r = state().handles;
  std::lock_guard<std::mutex> lock(r.mutex);
  Handle* handle = findLocked(r, h, k, fn);
  return handle == nullptr ? FW_ERR_BAD_HANDLE : use(*handle);
}

uint32_t release(uint64_t h, Kind k, const char* fn) {
  Registry& r = state().handles;
  Entries::node_type gone;  // freed after the lock is let go
  std::lock_guard<std::mutex> lock(r.mutex);
  if (findLocked(r, h, k, fn) == nullptr) return FW_ERR_BAD_HANDLE;
  gone = eraseLocked(r, h);
  return FW_OK;
}

std::string describe(uint64_t h, const Handle& o) {
  std::string text = std::string(kindName(o.kind)) + " " + hex(h) + " (filter " + o.filter;
  if (o.kind == Kind::AttrSet) text += ", conn " + num(o.connId);
  if (o.kind == Kind::D2Ip) text += ", domain " + o.domain;
  return text + ")";
}

// Reports each live handle not reported before, on standard error and as a "leak" journal line;
// returns their number. Waits up to `grace` first for them to be released.
size_t reportLeaks(std::chrono::milliseconds grace) {
  Registry& r = state().handles;
  std::unique_lock<std::mutex> lock(r.mutex);
  auto allReported = [&] {
    return std::all_of(r.live.begin(), r.live.end(), [](const auto& l) { return l.second.leakReported; });
  };
  r.released.wait_for(lock, grace, allReported);
  size_t n = 0;
  for (auto& [h, o] : r.live) {
    if (o.leakReported) continue;
    o.leakReported = true;
    ++n;
    std::fprintf(stderr, "oxilfw: ERROR %s never released\n", describe(h, o).c_str());
    Fields e;
    e.add("op", "leak").addBytes("filter", o.filter).add("handle", hex(h)).add("kind", kindName(o.kind));
    if (o.kind == Kind::AttrSet) e.add("conn", o.connId);
    journal::append(std::move(e));
  }
  return n;
}

// At the end of a replay (the packet filter flushes the journal before the daemon's _exit), the
// daemon may still be programming a flow whose last packet has ended: its handles get a while.
void reportLeaksAtEnd() { reportLeaks(std::chrono::seconds(2)); }

// ---- Tables

FilterTables& tablesLocked(Tables& t, std::string_view filter) {
  auto it = t.filters.find(filter);
  if (it == t.filters.end()) it = t.filters.emplace(std::string(filter), FilterTables{}).first;
  return it->second;
}

std::string ipText(const FwIpAddress& a) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (a.type == FW_IP_TYPE_V4) inet_ntop(AF_INET, a.addr, buf, sizeof buf);
  else if (a.type == FW_IP_TYPE_V6) inet_ntop(AF_INET6, a.addr, buf, sizeof buf);
  return buf;
}

std::string uuidText(const Uuid& u) {
  char buf[40];
  std::snprintf(buf, sizeof buf,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
                u[15]);
  return buf;
}

journal::List attrsJson(const std::vector<Attr>& attrs) {
  journal::List out;
  for (const Attr& a : attrs) {
    Fields e;
    e.add("key", a.key);
    if (a.kind == Attr::Int) {
      e.add("int", a.intValue);
    } else if (a.kind == Attr::Str) {
      e.addBytes("str", a.strValue);
    } else {
      e.add("dns", Fields().addBytes("domain", a.strValue).add("rrtype", a.rrType).add("rcode", a.rcode)
                       .add("txn", a.txnId));
    }
    out.add(e);
  }
  return out;
}

size_t entrySize(const std::string& domain, const DomainIdEntry& e) {
  return 32 + domain.size() + 1 + 16 * e.ids.size();
}

// Appends an attribute to a set; the set's code is checked first.
uint32_t addAttr(uint64_t attrSet, const char* fn, bool valid, Attr a) {
  return withHandle(attrSet, Kind::AttrSet, fn, [&](Handle& h) {
    if (!valid) return FW_ERR_INVALID;
    h.attrs.push_back(std::move(a));
    return FW_OK;
  });
}

}  // namespace

uint32_t FW_Initialize(uint32_t apiVersion, uint32_t* libVersion, uint32_t optionCount,
                       uint32_t clientType, const FwInitOption* options, uint64_t* handle) {
  if (uint32_t rc = enter("FW_Initialize", [&] { return args({hex(apiVersion), ptr(libVersion), num(optionCount), num(clientType),
                                ptr(options), ptr(handle)}); }))
    return rc;
  if (handle == nullptr || (optionCount > 0 && options == nullptr) || apiVersion != 0x10000)
    return FW_ERR_INVALID;
  std::string device;
  for (uint32_t i = 0; i < optionCount; ++i) {
    if (options[i].key == nullptr || options[i].value == nullptr) return FW_ERR_INVALID;
    if (std::strcmp(options[i].key, "FWIODeviceName") == 0) device = options[i].value;
    else return FW_ERR_INVALID;
  }
  Library& lib = state().library;
  std::lock_guard<std::mutex> lock(lib.mutex);
  if (lib.handle.load() != 0) return FW_ERR_INVALID;
  lib.handle = lib.nextHandle++;
  *handle = lib.handle;
  if (libVersion != nullptr) *libVersion = 0x10000;
  journal::append(Fields().add("op", "init").add("filter", "").addBytes("device", device).add("client", clientType));
  return FW_OK;
}

// Closing the library ends the run: handles still live are leaks, and the journal is flushed,
// since the daemon may end the process with _exit right after.
uint32_t FW_Exit(uint64_t handle) {
  if (uint32_t rc = enter("FW_Exit", [&] { return args({hex(handle)}); })) return rc;
  Library& lib = state().library;
  {
    std::lock_guard<std::mutex> lock(lib.mutex);
    if (!checkLib(handle, "FW_Exit")) return FW_ERR_NOT_OPEN;
    lib.handle = 0;
  }
  reportLeaks(std::chrono::milliseconds(0));
  journal::append(Fields().add("op", "exit").add("filter", ""));
  journal::flush();
  return FW_OK;
}

uint32_t FW_CreateConnectionAttr(uint64_t handle, const FilterInfo* filter, uint32_t flags,
                                 uint32_t reserved, uint64_t connId, uint64_t* attrSet) {
  if (uint32_t rc = enter("FW_CreateConnectionAttr", [&] { return args({hex(handle), fname(filter), num(flags),
                                num(reserved), num(connId), ptr(attrSet)}); }))
    return rc;
  if (!checkLib(handle, "FW_CreateConnectionAttr")) return FW_ERR_NOT_OPEN;
  if (attrSet == nullptr) return FW_ERR_INVALID;
  Handle h(Kind::AttrSet);
  if (!filterOf(filter, "FW_CreateConnectionAttr", &h)) return FW_ERR_NOT_FOUND;
  h.connId = connId;
  *attrSet = add(std::move(h));
  return FW_OK;
}

uint32_t FW_AddAttrINT(uint64_t attrSet, uint32_t keyId, int64_t value) {
  if (uint32_t rc = enter("FW_AddAttrINT", [&] { return args({hex(attrSet), num(keyId), snum(value)}); })) return rc;
  return addAttr(attrSet, "FW_AddAttrINT", true, Attr{keyId, Attr::Int, value, {}, 0, 0, 0});
}

uint32_t FW_AddAttrSTR(uint64_t attrSet, uint32_t keyId, const char* value, uint32_t length) {
  std::string text = value == nullptr ? std::string() : std::string(value, length);
  if (uint32_t rc = enter("FW_AddAttrSTR", [&] { return args({hex(attrSet), num(keyId), "\"" + text + "\"", num(length)}); }))
    return rc;
  return addAttr(attrSet, "FW_AddAttrSTR", value != nullptr || length == 0,
                 Attr{keyId, Attr::Str, 0, std::move(text), 0, 0, 0});
}

uint32_t FW_AddAttrDNS(uint64_t attrSet, uint32_t keyId, const char* domain, uint32_t length,
                       uint32_t rrType, uint32_t rcode, uint32_t txnId) {
  std::string text = domain == nullptr ? std::string() : std::string(domain, length);
  if (uint32_t rc = enter("FW_AddAttrDNS", [&] { return args({hex(attrSet), num(keyId), "\"" + text + "\"", num(length),
                                num(rrType), num(rcode), num(txnId)}); }))
    return rc;
  return addAttr(attrSet, "FW_AddAttrDNS", domain != nullptr || length == 0,
                 Attr{keyId, Attr::Dns, 0, std::move(text), rrType, rcode, txnId});
}

uint32_t FW_SetConnectionAttr(uint64_t handle, const FilterInfo* filter, uint32_t flags,
                              uint64_t attrSet, uint32_t* status) {
  if (uint32_t rc = enter("FW_SetConnectionAttr", [&] { return args({hex(handle), fname(filter), num(flags),
                                hex(attrSet), ptr(status)}); }))
    return rc;
  if (!checkLib(handle, "FW_SetConnectionAttr")) return FW_ERR_NOT_OPEN;
  std::string_view name;
  uint64_t connId = 0;
  std::vector<Attr> attrs;
  const uint32_t rc = withHandle(attrSet, Kind::AttrSet, "FW_SetConnectionAttr", [&](Handle& h) {
    uint32_t index = 0;
    if (!filterOf(filter, "FW_SetConnectionAttr", &name, &index)) return FW_ERR_NOT_FOUND;
    if (name != h.filter) return FW_ERR_INVALID;
    connId = h.connId;
    attrs = h.attrs;
    return FW_OK;
  });
  if (rc != FW_OK) return rc;
  journal::Prepared line;
  if (journal::enabled())
    line = Fields().add("op", "conn_attr").addBytes("filter", name).add("conn", connId)
               .add("attrs", attrsJson(attrs));
  Tables& t = state().tables;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    FilterTables& tables = tablesLocked(t, name);
    if (tables.conns.size() >= maxConnsPerFilter() && tables.conns.count(connId) == 0)
      tables.conns.clear();
    // A set replaces the values of the keys it carries and keeps the others.
    std::vector<Attr>& stored = tables.conns[connId];
    stored.erase(std::remove_if(stored.begin(), stored.end(),
                                [&](const Attr& a) {
                                  return std::any_of(attrs.begin(), attrs.end(),
                                                     [&](const Attr& n) { return n.key == a.key; });
                                }),
                 stored.end());
    stored.insert(stored.end(), attrs.begin(), attrs.end());
    if (!line.empty()) journal::append(std::move(line));
  }
  if (status != nullptr) *status = 0;
  return FW_OK;
}

uint32_t FW_ReleaseConnectionAttr(uint64_t attrSet) {
  if (uint32_t rc = enter("FW_ReleaseConnectionAttr", [&] { return args({hex(attrSet)}); })) return rc;
  return release(attrSet, Kind::AttrSet, "FW_ReleaseConnectionAttr");
}

uint32_t FW_CreateDomain2IPHandle(uint64_t handle, const FilterInfo* filter, const char* domain,
                                  uint32_t length, uint64_t* d2ip) {
  if (uint32_t rc = enter("FW_CreateDomain2IPHandle", [&] { return args({hex(handle), fname(filter), str(domain),
                                num(length), ptr(d2ip)}); }))
    return rc;
  if (!checkLib(handle, "FW_CreateDomain2IPHandle")) return FW_ERR_NOT_OPEN;
  // The length counts the terminating NUL.
  if (domain == nullptr || d2ip == nullptr || length == 0 || length > 256 ||
      domain[length - 1] != '\0' || strnlen(domain, length) != length - 1)
    return FW_ERR_INVALID;
  Handle h(Kind::D2Ip);
  if (!filterOf(filter, "FW_CreateDomain2IPHandle", &h)) return FW_ERR_NOT_FOUND;
  h.domain = domain;
  *d2ip = add(std::move(h));
  return FW_OK;
}

uint32_t FW_AddIPAddress(uint64_t d2ip, const FwIpAddress* address, uint32_t ttl) {
  if (uint32_t rc = enter("FW_AddIPAddress", [&] { return args({hex(d2ip), address ? ipText(*address) : "null", num(ttl)}); }))
    return rc;
  return withHandle(d2ip, Kind::D2Ip, "FW_AddIPAddress", [&](Handle& h) {
    if (address == nullptr || (address->type != FW_IP_TYPE_V4 && address->type != FW_IP_TYPE_V6))
      return FW_ERR_INVALID;
    h.addrs.push_back({*address, ttl});
    return FW_OK;
  });
}

uint32_t FW_SetDomain2IP(uint64_t handle, uint64_t d2ip) {
  if (uint32_t rc = enter("FW_SetDomain2IP", [&] { return args({hex(handle), hex(d2ip)}); })) return rc;
  if (!checkLib(handle, "FW_SetDomain2IP")) return FW_ERR_NOT_OPEN;
  std::string filter, domain;
  std::vector<IpAddr> addrs;
  const uint32_t rc = withHandle(d2ip, Kind::D2Ip, "FW_SetDomain2IP", [&](Handle& h) {
    filter = h.filter;
    domain = h.domain;
    addrs = h.addrs;
    return FW_OK;
  });
  if (rc != FW_OK) return rc;
  journal::Prepared line;
  if (journal::enabled()) {
    journal::List list;
    for (const IpAddr& a : addrs) list.add(Fields().add("ip", ipText(a.addr)).add("ttl", a.ttl));
    line = Fields().add("op", "domain_ip").addBytes("filter", filter).addBytes("domain", domain)
               .add("addrs", list);
  }
  Tables& t = state().tables;
  std::lock_guard<std::mutex> lock(t.mutex);
  tablesLocked(t, filter).ips[domain] = std::move(addrs);
  if (!line.empty()) journal::append(std::move(line));
  return FW_OK;
}

uint32_t FW_ReleaseDomain2IPHandle(uint64_t handle, uint64_t d2ip) {
  if (uint32_t rc = enter("FW_ReleaseDomain2IPHandle", [&] { return args({hex(handle), hex(d2ip)}); })) return rc;
  // Released even when the library handle is wrong, so a handle never leaks on that path.
  if (release(d2ip, Kind::D2Ip, "FW_ReleaseDomain2IPHandle") != FW_OK) return FW_ERR_BAD_HANDLE;
  if (!checkLib(handle, "FW_ReleaseDomain2IPHandle")) return FW_ERR_NOT_OPEN;
  return FW_OK;
}

uint32_t FW_CreateDomainUuidModifyCmd(uint64_t handle, const FilterInfo* filter, void* data,
                                      uint32_t dataLength, uint64_t* cmd) {
  if (uint32_t rc = enter("FW_CreateDomainUuidModifyCmd", [&] { return args({hex(handle), fname(filter), ptr(data),
                                num(dataLength), ptr(cmd)}); }))
    return rc;
  if (!checkLib(handle, "FW_CreateDomainUuidModifyCmd")) return FW_ERR_NOT_OPEN;
  if (cmd == nullptr || (data == nullptr && dataLength != 0)) return FW_ERR_INVALID;
  Handle h(Kind::ModifyCmd);
  if (!filterOf(filter, "FW_CreateDomainUuidModifyCmd", &h)) return FW_ERR_NOT_FOUND;
  *cmd = add(std::move(h));
  return FW_OK;
}

uint32_t FW_AddDomainUuidEntry(const char* domain, uint32_t count, const uint8_t* uuids,
                               uint64_t generation, uint64_t ttl, uint64_t cmd) {
  if (uint32_t rc = enter("FW_AddDomainUuidEntry", [&] { return args({str(domain), num(count), ptr(uuids), num(generation), num(ttl),
                                hex(cmd)}); }))
    return rc;
  return withHandle(cmd, Kind::ModifyCmd, "FW_AddDomainUuidEntry", [&](Handle& h) {
    if (domain == nullptr || domain[0] == '\0' || strnlen(domain, 256) > 255 ||
        (count > 0 && uuids == nullptr) || count > 4096)
      return FW_ERR_INVALID;
    PendingIds p{domain, std::vector<Uuid>(count), generation, ttl};
    if (count > 0) std::memcpy(p.ids.data(), uuids, 16u * count);
    h.pending.push_back(std::move(p));
    return FW_OK;
  });
}

uint32_t FW_ExecuteDomainUuidModifyCmd(uint64_t handle, const FilterInfo* filter, uint64_t flags,
                                       uint64_t cmd) {
  if (uint32_t rc = enter("FW_ExecuteDomainUuidModifyCmd", [&] { return args({hex(handle), fname(filter), num(flags),
                                hex(cmd)}); }))
    return rc;
  if (!checkLib(handle, "FW_ExecuteDomainUuidModifyCmd")) return FW_ERR_NOT_OPEN;
  std::string_view name;
  std::vector<PendingIds> pending;
  const uint32_t rc = withHandle(cmd, Kind::ModifyCmd, "FW_ExecuteDomainUuidModifyCmd", [&](Handle& h) {
    uint32_t index = 0;
    if (!filterOf(filter, "FW_ExecuteDomainUuidModifyCmd", &name, &index)) return FW_ERR_NOT_FOUND;
    if (name != h.filter) return FW_ERR_INVALID;
    pending.swap(h.pending);
    return FW_OK;
  });
  if (rc != FW_OK) return rc;
  std::vector<journal::Prepared> lines;
  if (journal::enabled()) {
    for (const PendingIds& p : pending) {
      journal::List ids;
      for (const Uuid& u : p.ids) ids.add(uuidText(u));
      lines.push_back(Fields().add("op", "domain_ids").addBytes("filter", name).addBytes("domain", p.domain)
                          .add("ids", ids).add("generation", p.generation).add("ttl", p.ttl));
    }
  }
  Tables& t = state().tables;
  std::lock_guard<std::mutex> lock(t.mutex);
  FilterTables& tables = tablesLocked(t, name);
  for (PendingIds& p : pending) {
    tables.ids[p.domain] = DomainIdEntry{std::move(p.ids), p.generation, p.ttl, false};
    tables.newestGeneration = std::max(tables.newestGeneration, p.generation);
  }
  for (journal::Prepared& line : lines) journal::append(std::move(line));
  return FW_OK;
}

uint32_t FW_ReleaseDomainUuidModifyCmd(uint64_t cmd) {
  if (uint32_t rc = enter("FW_ReleaseDomainUuidModifyCmd", [&] { return args({hex(cmd)}); })) return rc;
  return release(cmd, Kind::ModifyCmd, "FW_ReleaseDomainUuidModifyCmd");
}

uint32_t FW_GetDomainUuidNumAndSize(uint64_t handle, const FilterInfo* filter, uint32_t flags,
                                    uint32_t scope, uint32_t rangeBegin, uint32_t rangeEnd,
                                    uint32_t* count, uint32_t* size) {
  if (uint32_t rc = enter("FW_GetDomainUuidNumAndSize", [&] { return args({hex(handle), fname(filter), num(flags),
                                num(scope), num(rangeBegin), num(rangeEnd), ptr(count), ptr(size)}); }))
    return rc;
  if (!checkLib(handle, "FW_GetDomainUuidNumAndSize")) return FW_ERR_NOT_OPEN;
  if (count == nullptr || size == nullptr) return FW_ERR_INVALID;
  std::string_view name;
  uint32_t index = 0;
  if (!filterOf(filter, "FW_GetDomainUuidNumAndSize", &name, &index)) return FW_ERR_NOT_FOUND;
  Tables& t = state().tables;
  std::lock_guard<std::mutex> lock(t.mutex);
  const FilterTables& tables = tablesLocked(t, name);
  size_t bytes = 0;
  for (const auto& [domain, e] : tables.ids) bytes += entrySize(domain, e);
  *count = static_cast<uint32_t>(tables.ids.size());
  *size = static_cast<uint32_t>(std::min<size_t>(bytes, 0xFFFFFFFFu));
  return FW_OK;
}

uint32_t FW_CreateGetDomainUuidCmd(uint64_t handle, const FilterInfo* filter, uint32_t flags,
                                   uint32_t what, uint32_t scope, uint32_t bufferSize,
                                   uint32_t rangeBegin, uint32_t rangeEnd, uint64_t* getCmd) {
  if (uint32_t rc = enter("FW_CreateGetDomainUuidCmd", [&] { return args({hex(handle), fname(filter), num(flags),
                                num(what), num(scope), num(bufferSize), num(rangeBegin),
                                num(rangeEnd), ptr(getCmd)}); }))
    return rc;
  if (!checkLib(handle, "FW_CreateGetDomainUuidCmd")) return FW_ERR_NOT_OPEN;
  if (getCmd == nullptr) return FW_ERR_INVALID;
  Handle h(Kind::GetCmd);
  if (!filterOf(filter, "FW_CreateGetDomainUuidCmd", &h)) return FW_ERR_NOT_FOUND;
  {
    Tables& t = state().tables;
    std::lock_guard<std::mutex> lock(t.mutex);
    const FilterTables& tables = tablesLocked(t, h.filter);
    // Entries that do not fit the caller's buffer are left out of the snapshot.
    size_t used = 0;
    for (const auto& [domain, e] : tables.ids) {
      used += entrySize(domain, e);
      if (used > bufferSize) break;
      const bool stale = e.markedForRevalidation || e.generation < tables.newestGeneration;
      h.snapshot.push_back({domain, e, stale});
    }
  }
  *getCmd = add(std::move(h));
  return FW_OK;
}

uint32_t FW_ExecuteGetDomainUuidCmd(uint64_t handle, uint32_t flags, uint64_t* result,
                                    uint64_t getCmd) {
  if (uint32_t rc = enter("FW_ExecuteGetDomainUuidCmd", [&] { return args({hex(handle), num(flags), ptr(result), hex(getCmd)}); }))
    return rc;
  if (!checkLib(handle, "FW_ExecuteGetDomainUuidCmd")) return FW_ERR_NOT_OPEN;
  return withHandle(getCmd, Kind::GetCmd, "FW_ExecuteGetDomainUuidCmd", [&](Handle& h) {
    if (result == nullptr || h.executed) return FW_ERR_INVALID;
    h.executed = true;
    Handle r(Kind::Result);
    r.filter = h.filter;
    h.result = addLocked(state().handles, entryFor(std::move(r)));
    *result = h.result;
    return FW_OK;
  });
}

uint32_t FW_GetDomainUuidEntry(uint32_t index, uint32_t version, char* domain,
                               uint64_t* generation, uint32_t* idCount, uint32_t* domainLength,
                               uint32_t* entryIndex, uint32_t* filterIndex, uint64_t* expiry,
                               uint32_t* ttl, uint8_t* revalidate, uint64_t getCmd) {
  if (uint32_t rc = enter("FW_GetDomainUuidEntry", [&] { return args({num(index), num(version), ptr(domain), ptr(generation), ptr(idCount),
                                ptr(domainLength), ptr(entryIndex), ptr(filterIndex), ptr(expiry),
                                ptr(ttl), ptr(revalidate), hex(getCmd)}); }))
    return rc;
  return withHandle(getCmd, Kind::GetCmd, "FW_GetDomainUuidEntry", [&](Handle& h) {
    if (!h.executed || domain == nullptr || generation == nullptr || idCount == nullptr ||
        domainLength == nullptr || entryIndex == nullptr || filterIndex == nullptr ||
        expiry == nullptr || ttl == nullptr || revalidate == nullptr)
      return FW_ERR_INVALID;
    if (index >= h.snapshot.size()) return FW_ERR_NOT_FOUND;
    const SnapshotEntry& e = h.snapshot[index];
    const size_t n = std::min<size_t>(e.domain.size(), 255);
    std::memcpy(domain, e.domain.data(), n);
    domain[n] = '\0';
    *generation = e.entry.generation;
    *idCount = static_cast<uint32_t>(e.entry.ids.size());
    *domainLength = static_cast<uint32_t>(n);
    *entryIndex = index;
    *filterIndex = h.filterIndex;
    *expiry = 0;
    *ttl = static_cast<uint32_t>(std::min<uint64_t>(e.entry.ttl, 0xFFFFFFFFu));
    *revalidate = e.revalidate ? 1 : 0;
    return FW_OK;
  });
}

uint32_t FW_ReleaseGetDomainUuidMapCmd(uint64_t handle, uint64_t result, uint64_t getCmd) {
  if (uint32_t rc = enter("FW_ReleaseGetDomainUuidMapCmd", [&] { return args({hex(handle), hex(result), hex(getCmd)}); }))
    return rc;
  const uint32_t rc = withHandle(getCmd, Kind::GetCmd, "FW_ReleaseGetDomainUuidMapCmd", [&](Handle& h) {
    // The result handle goes with its command; 0 is accepted for a command never executed.
    if (h.result != result && !(result == 0 && !h.executed)) {
      misuse("FW_ReleaseGetDomainUuidMapCmd: result " + hex(result) + " does not belong to " + hex(getCmd));
      return FW_ERR_INVALID;
    }
    if (h.result != 0) eraseLocked(state().handles, h.result);
    eraseLocked(state().handles, getCmd);
    return FW_OK;
  });
  if (rc != FW_OK) return rc;
  if (!checkLib(handle, "FW_ReleaseGetDomainUuidMapCmd")) return FW_ERR_NOT_OPEN;
  return FW_OK;
}

uint32_t FW_SetDNSRevalDone(uint64_t handle, const FilterInfo* filter, uint64_t connId) {
  if (uint32_t rc = enter("FW_SetDNSRevalDone", [&] { return args({hex(handle), fname(filter), num(connId)}); }))
    return rc;
  if (!checkLib(handle, "FW_SetDNSRevalDone")) return FW_ERR_NOT_OPEN;
  std::string_view name;
  uint32_t index = 0;
  if (!filterOf(filter, "FW_SetDNSRevalDone", &name, &index)) return FW_ERR_NOT_FOUND;
  journal::Prepared line;
  if (journal::enabled())
    line = Fields().add("op", "reval_done").addBytes("filter", name).add("conn", connId);
  Tables& t = state().tables;
  std::lock_guard<std::mutex> lock(t.mutex);
  tablesLocked(t, name).revalDone.push_back(connId);
  if (!line.empty()) journal::append(std::move(line));
  return FW_OK;
}

// IDS flow changes are only journaled: nothing reads them back.
uint32_t FW_BypassIDSFlow(uint64_t handle, uint64_t flowId, uint64_t stateId, uint32_t reason) {
  if (uint32_t rc = enter("FW_BypassIDSFlow", [&] { return args({hex(handle), num(flowId), num(stateId), num(reason)}); }))
    return rc;
  if (!checkLib(handle, "FW_BypassIDSFlow")) return FW_ERR_NOT_OPEN;
  if (journal::enabled())
    journal::append(Fields().add("op", "ids_flow").add("filter", "").add("action", "bypass").add("flow", flowId)
                        .add("state", stateId).add("value", reason));
  return FW_OK;
}

uint32_t FW_SetIDSFlowAttr(uint64_t handle, uint64_t flowId, uint64_t stateId, uint32_t attr) {
  if (uint32_t rc = enter("FW_SetIDSFlowAttr", [&] { return args({hex(handle), num(flowId), num(stateId), num(attr)}); }))
    return rc;
  if (!checkLib(handle, "FW_SetIDSFlowAttr")) return FW_ERR_NOT_OPEN;
  if (journal::enabled())
    journal::append(Fields().add("op", "ids_flow").add("filter", "").add("action", "drop").add("flow", flowId)
                        .add("state", stateId).add("value", attr));
  return FW_OK;
}

uint32_t FW_StringToComponent(const char* name) {
  if (uint32_t rc = enter("FW_StringToComponent", [&] { return args({str(name)}); })) return rc;
  if (name == nullptr) return FW_COMPONENT_UNKNOWN;
  for (uint32_t i = 0; i < FW_COMPONENT_COUNT; ++i)
    if (std::strcmp(name, kComponents[i]) == 0) return i;
  return FW_COMPONENT_UNKNOWN;
}

const char* FW_ComponentToString(uint32_t component) {
  return component < FW_COMPONENT_COUNT ? kComponents[component] : "unknown";
}

uint32_t FW_GetLibVerboseLevel(uint32_t component, uint32_t* level) {
  if (uint32_t rc = enter("FW_GetLibVerboseLevel", [&] { return args({num(component), ptr(level)}); })) return rc;
  if (component >= FW_COMPONENT_COUNT) return FW_ERR_NOT_FOUND;
  if (level == nullptr) return FW_ERR_INVALID;
  Library& lib = state().library;
  std::lock_guard<std::mutex> lock(lib.mutex);
  *level = lib.levels[component];
  return FW_OK;
}

uint32_t FW_SetLibVerboseLevel(uint32_t component, uint32_t level) {
  if (uint32_t rc = enter("FW_SetLibVerboseLevel", [&] { return args({num(component), num(level)}); })) return rc;
  if (component >= FW_COMPONENT_COUNT) return FW_ERR_NOT_FOUND;
  Library& lib = state().library;
  std::lock_guard<std::mutex> lock(lib.mutex);
  lib.levels[component] = level;
  journal::append(Fields().add("op", "lib_level").add("filter", "").add("component", kComponents[component])
                      .add("level", level));
  return FW_OK;
}

namespace oxilfw {
namespace control {

void reset() {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.handles.mutex);
    s.handles.live.clear();
    s.handles.released.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(s.library.mutex);
    s.library.handle = 0;
    std::fill(std::begin(s.library.levels), std::end(s.library.levels), 0u);
  }
  {
    std::lock_guard<std::mutex> lock(s.tables.mutex);
    s.tables.filters.clear();
  }
  {
    std::lock_guard<std::mutex> lock(s.errors.mutex);
    s.errors.texts.clear();
  }
  std::lock_guard<std::mutex> lock(s.calls.mutex);
  for (auto& [fn, n] : s.calls.counts) n = 0;
  s.calls.faults.clear();
  s.calls.recording = false;
  s.calls.record.clear();
  readEnvFaultsLocked(s.calls);
  updateActiveLocked(s.calls);
}

void failCall(const std::string& function, uint64_t nth, uint32_t code) {
  Calls& c = state().calls;
  std::lock_guard<std::mutex> lock(c.mutex);
  c.faults[function].push_back({nth, code});
  updateActiveLocked(c);
}

bool parseFailures(const std::string& text) {
  Calls& c = state().calls;
  std::lock_guard<std::mutex> lock(c.mutex);
  const bool ok = parseFailuresLocked(c, text);
  updateActiveLocked(c);
  return ok;
}

void clearFailures() {
  Calls& c = state().calls;
  std::lock_guard<std::mutex> lock(c.mutex);
  c.faults.clear();
  updateActiveLocked(c);
}

uint64_t callCount(const std::string& function) {
  const Calls& c = state().calls;
  auto it = c.counts.find(function);
  return it == c.counts.end() ? 0 : it->second.load();
}

void recordCalls(bool on) {
  Calls& c = state().calls;
  std::lock_guard<std::mutex> lock(c.mutex);
  c.recording = on;
  updateActiveLocked(c);
}

std::vector<std::string> calls() {
  Calls& c = state().calls;
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.record;
}

namespace {
// Runs `read` on the filter's tables under their lock; false when the filter has none.
template <typename Read>
bool readTables(const std::string& filter, Read read) {
  Tables& t = state().tables;
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.filters.find(filter);
  return it != t.filters.end() && read(it->second);
}
}  // namespace

std::vector<Attr> connAttrs(const std::string& filter, uint64_t connId) {
  std::vector<Attr> out;
  readTables(filter, [&](FilterTables& t) {
    auto c = t.conns.find(connId);
    if (c != t.conns.end()) out = c->second;
    return true;
  });
  return out;
}

bool domainIds(const std::string& filter, const std::string& domain, DomainIdEntry* out) {
  return readTables(filter, [&](FilterTables& t) {
    auto d = t.ids.find(domain);
    if (d == t.ids.end()) return false;
    if (out != nullptr) *out = d->second;
    return true;
  });
}

bool domainIps(const std::string& filter, const std::string& domain, std::vector<IpEntry>* out) {
  return readTables(filter, [&](FilterTables& t) {
    auto d = t.ips.find(domain);
    if (d == t.ips.end()) return false;
    if (out != nullptr) {
      out->clear();
      for (const IpAddr& a : d->second) out->push_back({ipText(a.addr), a.ttl});
    }
    return true;
  });
}

std::vector<uint64_t> revalDone(const std::string& filter) {
  std::vector<uint64_t> out;
  readTables(filter, [&](FilterTables& t) {
    out = t.revalDone;
    return true;
  });
  return out;
}

void putDomainIds(const std::string& filter, const std::string& domain, const DomainIdEntry& entry) {
  Tables& t = state().tables;
  std::lock_guard<std::mutex> lock(t.mutex);
  FilterTables& tables = tablesLocked(t, filter);
  tables.ids[domain] = entry;
  tables.newestGeneration = std::max(tables.newestGeneration, entry.generation);
}

void markForRevalidation(const std::string& filter, const std::string& domain) {
  readTables(filter, [&](FilterTables& t) {
    auto d = t.ids.find(domain);
    if (d != t.ids.end()) d->second.markedForRevalidation = true;
    return true;
  });
}

uint64_t libraryHandle() { return state().library.handle.load(); }

std::vector<std::string> leakReport() {
  Registry& r = state().handles;
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::string> out;
  for (const auto& [h, o] : r.live) out.push_back(describe(h, o));
  return out;
}

size_t liveHandleCount() {
  Registry& r = state().handles;
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.live.size();
}

size_t journalLeaks() {
  const size_t n = reportLeaks(std::chrono::milliseconds(0));
  journal::flush();
  return n;
}

std::vector<std::string> errors() {
  Errors& e = state().errors;
  std::lock_guard<std::mutex> lock(e.mutex);
  return e.texts;
}

void setJournal(const std::string& path) { journal::setPath(path); }

}  // namespace control
}  // namespace oxilfw
