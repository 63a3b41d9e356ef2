// The kernel firewall stand-in, a plain model of the library: tables per filter, a registry of
// the handles it gave out, scripted faults and a call record for tests, and a journal line for
// every committed change (platform/README.md gives the formats). Each table (the library's
// state, the handle registry, the filters' tables, the call record, the misuse list) has one
// lock; a commit is journaled under its table's lock, so the journal holds the commits in the
// order they were applied.
#include "platform/oxilfw/oxilfw.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/journal/journal.h"
#include "platform/oxilfw/oxilfw_control.h"

namespace {

namespace journal = simplat::journal;
using journal::Event;
using journal::hex;
using oxilfw::control::Attr;
using oxilfw::control::DomainIdEntry;
using oxilfw::control::IpEntry;
using Uuid = std::array<uint8_t, 16>;
using NamedEntry = std::pair<std::string, DomainIdEntry>;  // a domain and its ids

// The value becomes the top byte of a handle. The values must stay consecutive from AttrSet,
// because kindName uses the distance from it as an array index.
enum class Kind : uint8_t { AttrSet = 0xA1, D2Ip = 0xA2, ModifyCmd = 0xA3, GetCmd = 0xA4 };

const char* kindName(Kind k) {
  static const char* const names[] = {"attribute set", "domain-to-ip handle", "domain-uuid modify command",
                                      "domain-uuid get command"};
  return names[static_cast<uint8_t>(k) - static_cast<uint8_t>(Kind::AttrSet)];
}

// The result handle of an executed get command: the command's number under a kind of its own.
uint64_t resultOf(uint64_t getCmd) { return (getCmd & 0x00FFFFFFFFFFFFFFull) | 0xA500000000000000ull; }

// A live handle; which members are used depends on its kind.
struct Handle {
  Kind kind = Kind::AttrSet;
  std::string filter;
  uint32_t filterIndex = 0;
  uint64_t connId = 0;              // attribute set
  std::vector<Attr> attrs;          // attribute set, in the order added
  std::string domain;               // domain-to-ip
  std::vector<IpEntry> addrs;       // domain-to-ip
  std::vector<NamedEntry> entries;  // modify command: added since the last execute; get
                                    // command: the snapshot, flagged for revalidation
  bool executed = false;            // get command
  // Set once the leak has been told, so that FW_Exit and the flush hook that runs right after it
  // do not report the same handle twice.
  bool leakReported = false;
};

// One filter's committed state, guarded by State::tablesMutex. onTables creates it empty the first
// time a filter name is used.
struct FilterTables {
  std::unordered_map<uint64_t, std::vector<Attr>> conns;  // merged by key
  std::map<std::string, std::vector<IpEntry>> ips;        // domain and cname maps
  // Written through putIdsLocked, which keeps idOrder in step: a domain present here but absent
  // from idOrder would be missing from snapshots.
  std::map<std::string, DomainIdEntry> ids;
  // Domains of `ids` in the order first written. Entries are never removed, so a snapshot in
  // this order starts with every entry an earlier size query counted.
  std::vector<std::string> idOrder;
  // Highest generation written so far for the filter; it never goes down. A snapshot flags entries
  // whose generation is below it.
  uint64_t newestGeneration = 0;
  std::vector<uint64_t> revalDone;
};

struct Fault { uint64_t nth; uint32_t code; };  // nth 0: every call

// Shared by all calls. The registry, table and call locks are not nested in one another;
// errorsMutex may be taken inside handlesMutex, because findLocked reports misuse while its caller
// holds the registry. Keep errorsMutex innermost. The journal is appended to under some of these
// locks, but flush() must run without handlesMutex, since its hook takes that lock.
struct State {
  std::mutex libMutex;     // the library's state
  uint64_t libHandle = 0;  // 0 while closed
  // Goes up by one at each successful FW_Initialize and is not rewound by reset(), so a library
  // handle kept from an earlier opening is refused.
  uint64_t nextLibHandle = 0x0F1D000000000001ull;
  uint32_t levels[FW_COMPONENT_COUNT] = {};

  // Handles are the kind (top 8 bits) and a number never reused, so that a released handle is
  // told apart from one never issued.
  std::mutex handlesMutex;
  std::map<uint64_t, Handle> handles;
  // Shared by all kinds. It starts at 1, so number 0 is never issued, and findLocked counts on
  // that.
  uint64_t nextSeq = 1;

  std::mutex tablesMutex;
  std::map<std::string, FilterTables, std::less<>> filters;

  std::mutex callsMutex;
  std::map<std::string, uint64_t, std::less<>> counts;
  std::map<std::string, std::vector<Fault>, std::less<>> faults;
  bool recording = false;
  std::vector<std::string> record;

  std::mutex errorsMutex;
  std::vector<std::string> errors;

  // Connection tables are emptied past this size so that long runs stay bounded.
  const size_t maxConns = [] {
    // Unset, zero or text without a leading number falls back to 1 << 20, which is 1048576
    // connections per filter.
    const char* text = std::getenv("OXILFW_MAX_CONNS");
    const unsigned long long n = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
    return n > 0 ? static_cast<size_t>(n) : size_t{1} << 20;
  }();
};

size_t reportLeaks();
bool parseFailuresLocked(State& s, const std::string& text);

// The caller holds callsMutex, or is state() while the object is still private to it. Malformed
// text adds no fault at all, because parsing stores nothing until the whole text has been
// accepted.
void readEnvFaultsLocked(State& s) {
  const char* text = std::getenv("OXILFW_FAIL");
  if (text != nullptr && !parseFailuresLocked(s, text))
    std::fprintf(stderr, "oxilfw: ignoring malformed OXILFW_FAIL \"%s\"\n", text);
}

// Never destroyed: the daemon's threads may still call in while the process exits.
State& state() {
  // The initialiser runs once even when several threads arrive together. It must work on `created`
  // and not call state(), which would re-enter its own initialisation; this is why the helper
  // takes the State as a parameter.
  static State* s = [] {
    // A replay ends with a journal flush and then _exit, without FW_Exit: leaks are told then.
    journal::atFlush([] { reportLeaks(); });
    State* created = new State;
    readEnvFaultsLocked(*created);
    return created;
  }();
  return *s;
}

// `fn()` under `mutex`.
template <typename Fn>
auto locked(std::mutex& mutex, Fn fn) {
  std::lock_guard<std::mutex> lock(mutex);
  // The plain `auto` return type gives a value, so a result such as state().record is copied
  // before the lock is released. The mutex is not recursive: `fn` must not lock it again.
  return fn();
}

// The position is the component number, used by both name conversions and as the index into
// State::levels, so reordering the names renumbers the components.
const char* const kComponents[FW_COMPONENT_COUNT] = {
    "core", "conn", "attr", "dns", "domain", "ids", "reval", "io", "ioctl", "rule",
    "filter", "addrset", "l7", "stats", "session", "timer", "mem", "config", "misc"};


// Reads a comma-separated list of NAME:N:CODE. For example "FW_Exit:2:0x5,FW_AddAttrINT:*:7" makes
// the second FW_Exit return 5 and every FW_AddAttrINT return 7. Items gather in a local map first,
// so one bad item leaves the existing faults unchanged. The caller holds callsMutex.
bool parseFailuresLocked(State& s, const std::string& text) {
  std::map<std::string, std::vector<Fault>> parsed;
  for (size_t pos = 0, comma; pos <= text.size(); pos = comma + 1) {
    // Without a further comma this is the end of the text, so the next `pos` is size + 1 and the
    // loop stops. Empty items, including an empty text, are skipped.
    comma = std::min(text.find(',', pos), text.size());
    const std::string item = text.substr(pos, comma - pos);
    if (item.empty()) continue;
    const size_t c1 = item.find(':');
    const size_t c2 = c1 == std::string::npos ? std::string::npos : item.find(':', c1 + 1);
    if (c2 == std::string::npos || c1 == 0) return false;
    const std::string n = item.substr(c1 + 1, c2 - c1 - 1), code = item.substr(c2 + 1);
    char* end = nullptr;
    const uint64_t nth = n == "*" ? 0 : std::strtoull(n.c_str(), &end, 10);
    // A written 0 is refused because 0 stands for every call inside Fault; "*" is the way to ask
    // for that. The test on `n` comes first because `end` is still null for "*".
    if (n != "*" && (n.empty() || *end != '\0' || nth == 0)) return false;
    // Base 0 lets the code be decimal or 0x hex, while the call number above is decimal only.
    const unsigned long value = std::strtoul(code.c_str(), &end, 0);
    if (code.empty() || *end != '\0' || value > 0xffffffffUL) return false;
    parsed[item.substr(0, c1)].push_back({nth, static_cast<uint32_t>(value)});
  }
  // Appended after the faults already scripted for the function; enter() takes the first match, so
  // earlier ones win.
  for (auto& [fn, list] : parsed) s.faults[fn].insert(s.faults[fn].end(), list.begin(), list.end());
  return true;
}

// How an argument reads in the call record: handles in hex, numbers in decimal, texts quoted,
// filter records by name, other pointers as "ptr" or "null".
struct Hex { uint64_t value; };
// Text that goes into the record without quotes, such as an IP address.
struct Raw { std::string text; };
std::string arg(Hex h) { return hex(h.value); }
std::string arg(const Raw& r) { return r.text; }
std::string arg(const std::string& text) { return "\"" + text + "\""; }
std::string arg(const char* p) { return p == nullptr ? "(null)" : arg(std::string(p)); }
// Catches output pointers and other structures. The address itself is left out, so records do not
// differ from run to run.
std::string arg(const void* p) { return p == nullptr ? "null" : "ptr"; }
// The length is bounded by the array because a caller's record may lack a terminating NUL.
std::string arg(const FilterInfo* f) {
  return f == nullptr ? "null" : arg(std::string(f->filterName, strnlen(f->filterName, sizeof f->filterName)));
}
// Limited to integral types; otherwise this template would be a better match than the const void*
// overload for other pointer types, and std::to_string cannot take those.
template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
std::string arg(T v) { return std::to_string(v); }

// Counts and records the call ("FN ARGS..."), and returns its scripted code, 0 for none.
template <typename... Args>
uint32_t enter(const char* fn, const Args&... args) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.callsMutex);
  // Counted from 1 whether or not recording is on, and also for calls that go on to fail. With a
  // fault {2, 5} the first call gets 0, the second 5 and the third 0. Callers return a non-zero
  // code before they touch handles or tables, so a scripted failure changes nothing but the count
  // and the record.
  const uint64_t n = ++s.counts[fn];
  if (s.recording) {
    std::string text = fn;
    ((text += " " + arg(args)), ...);
    s.record.push_back(std::move(text));
  }
  auto faults = s.faults.find(fn);
  if (faults != s.faults.end())
    for (const Fault& f : faults->second)
      if (f.nth == 0 || f.nth == n) return f.code;
  return 0;
}


// Called with the registry lock held from findLocked, so it must not take handlesMutex itself.
void misuse(const std::string& text) {
  std::fprintf(stderr, "oxilfw: ERROR %s\n", text.c_str());
  locked(state().errorsMutex, [&] { state().errors.push_back(text); });
}

// Copies the open handle under libMutex and compares after releasing it. The `open != 0` test
// matters: without it a handle of 0 would match the closed library.
bool checkLib(uint64_t handle, const char* fn) {
  const uint64_t open = locked(state().libMutex, [] { return state().libHandle; });
  if (open == 0) misuse(std::string(fn) + ": library not initialised");
  else if (handle != open) misuse(std::string(fn) + ": wrong library handle " + hex(handle));
  return open != 0 && handle == open;
}

// A call with the library handle first: its scripted code; else FW_ERR_NOT_OPEN when `handle`
// is not the open library's; else 0.
template <typename... Args>
uint32_t enterLib(const char* fn, uint64_t handle, const Args&... args) {
  // The scripted code comes before the handle check, so a test can make the call fail without a
  // misuse entry being recorded.
  if (uint32_t rc = enter(fn, Hex{handle}, args...)) return rc;
  return checkLib(handle, fn) ? FW_OK : FW_ERR_NOT_OPEN;
}

// The filter's name (and index), or false when the record is missing or not a valid record.
bool filterOf(const FilterInfo* info, const char* fn, std::string* name, uint32_t* index = nullptr) {
  // A null record is reported as misuse; a record with a bad name or index word only gives false,
  // and the callers turn both into FW_ERR_NOT_FOUND.
  if (info == nullptr) misuse(std::string(fn) + ": null filter record");
  const size_t len = info == nullptr ? 0 : strnlen(info->filterName, sizeof info->filterName);
  // A name that fills the whole array has no terminator and is refused, as is an empty one. Bits
  // 24 to 27 of the index word must hold 7 and the low 24 bits are the index: 0x07000012 passes
  // with index 18.
  if (len == 0 || len == sizeof info->filterName || ((info->indexWord >> 24) & 0xF) != 7) return false;
  name->assign(info->filterName, len);
  if (index != nullptr) *index = info->indexWord & 0xFFFFFF;
  return true;
}


// The live handle `h` of kind `k`, or null after reporting why not. Caller holds the registry's
// lock.
Handle* findLocked(State& s, uint64_t h, Kind k, const char* fn) {
  // The returned pointer may be used only while the caller keeps the registry lock, since another
  // thread could erase the entry after that.
  auto it = s.handles.find(h);
  if (it != s.handles.end() && it->second.kind == k) return &it->second;
  const uint64_t seq = h & 0x00FFFFFFFFFFFFFFull;
  if (it != s.handles.end())
    misuse(std::string(fn) + ": " + hex(h) + " is a " + kindName(it->second.kind) + ", not the expected " +
           kindName(k));
  else if (static_cast<uint8_t>(h >> 56) == static_cast<uint8_t>(k) && seq != 0 && seq < s.nextSeq)
    misuse(std::string(fn) + ": " + kindName(k) + " " + hex(h) + " used after release");
  else
    misuse(std::string(fn) + ": unknown " + kindName(k) + " " + hex(h));
  return nullptr;
}

// The caller holds handlesMutex. With nextSeq at 7, a domain-to-ip handle becomes
// 0xA200000000000007.
uint64_t addLocked(State& s, Handle handle) {
  const uint64_t h = (static_cast<uint64_t>(handle.kind) << 56) | s.nextSeq++;
  s.handles.emplace(h, std::move(handle));
  return h;
}

// A new handle of kind `k`, `h` with its filter, into `out`; FW_ERR_NOT_FOUND for a record that
// names no filter.
uint32_t create(Kind k, const FilterInfo* filter, const char* fn, uint64_t* out, Handle h = {}) {
  // `out` must not be null; the callers check that first. It is written only on success, so a
  // failed create leaves the caller's variable as it was.
  h.kind = k;
  if (!filterOf(filter, fn, &h.filter, &h.filterIndex)) return FW_ERR_NOT_FOUND;
  *out = locked(state().handlesMutex, [&] { return addLocked(state(), std::move(h)); });
  return FW_OK;
}

// Runs `use(handle)` under the registry's lock and returns its code; FW_ERR_BAD_HANDLE when `h`
// is not a live handle of kind `k`.
template <typename Use>
uint32_t withHandle(uint64_t h, Kind k, const char* fn, Use use) {
  State& s = state();
  // Held while `use` runs, so `use` may change or erase the handle but must not call create,
  // release or reportLeaks, which take the same lock.
  std::lock_guard<std::mutex> lock(s.handlesMutex);
  Handle* handle = findLocked(s, h, k, fn);
  return handle == nullptr ? FW_ERR_BAD_HANDLE : use(*handle);
}

// The erase ends the life of the Handle that the callback was given, so nothing may use it
// afterwards. A second release of the same handle is reported as misuse and returns
// FW_ERR_BAD_HANDLE.
uint32_t release(uint64_t h, Kind k, const char* fn) {
  return withHandle(h, k, fn, [&](Handle&) {
    state().handles.erase(h);
    return FW_OK;
  });
}

std::string describe(uint64_t h, const Handle& o) {
  std::string text = std::string(kindName(o.kind)) + " " + hex(h) + " (filter " + o.filter;
  if (o.kind == Kind::AttrSet) text += ", conn " + std::to_string(o.connId);
  if (o.kind == Kind::D2Ip) text += ", domain " + o.domain;
  return text + ")";
}

// Reports each live handle not reported before, on standard error and as a "leak" journal line;
// returns their number.
size_t reportLeaks() {
  // The handles stay in the registry and are only flagged, so leakReport still lists them and they
  // can still be released. A later call counts only handles that were not flagged before.
  State& s = state();
  std::lock_guard<std::mutex> lock(s.handlesMutex);
  size_t n = 0;
  for (auto& [h, o] : s.handles) {
    if (o.leakReported) continue;
    o.leakReported = true;
    ++n;
    std::fprintf(stderr, "oxilfw: ERROR %s never released\n", describe(h, o).c_str());
    Event e{{"op", "leak"}, {"filter", journal::bytes(o.filter)}, {"handle", hex(h)}, {"kind", kindName(o.kind)}};
    if (o.kind == Kind::AttrSet) e["conn"] = o.connId;
    journal::append(e);
  }
  return n;
}


// `fn(tables)` on the filter's tables under their lock.
template <typename Fn>
auto onTables(const std::string& filter, Fn fn) {
  // operator[] creates the tables for a name not seen before, so even a query adds an empty entry.
  // `fn` must not call onTables again, because the lock is not recursive.
  return locked(state().tablesMutex, [&] { return fn(state().filters[filter]); });
}

// Also used to record an address before it has been validated, so an unknown type must still give
// a text, which is "?".
std::string ipText(const FwIpAddress& a) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (a.type == FW_IP_TYPE_V4 || a.type == FW_IP_TYPE_V6)
    inet_ntop(a.type == FW_IP_TYPE_V4 ? AF_INET : AF_INET6, a.addr, buf, sizeof buf);
  return buf;
}

// The text is 36 characters and a NUL, which fits the buffer.
std::string uuidText(const Uuid& u) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return buf;
}

void putIdsLocked(FilterTables& t, const std::string& domain, DomainIdEntry entry) {
  // Must come before the assignment below, after which every domain looks known. A rewritten
  // domain keeps its first position in idOrder while its entry is replaced whole, revalidation
  // mark included.
  if (t.ids.count(domain) == 0) t.idOrder.push_back(domain);
  t.newestGeneration = std::max(t.newestGeneration, entry.generation);
  t.ids[domain] = std::move(entry);
}

// The handle is looked up before `valid` is considered, so a dead handle gives FW_ERR_BAD_HANDLE
// even when the value is bad too. Nothing is merged here: the same key added twice is stored
// twice.
uint32_t addAttr(uint64_t attrSet, const char* fn, bool valid, Attr a) {
  return withHandle(attrSet, Kind::AttrSet, fn, [&](Handle& h) {
    if (!valid) return FW_ERR_INVALID;
    h.attrs.push_back(std::move(a));
    return FW_OK;
  });
}

// A copy of the handle `h`, for committing it, when the filter record (if given) names the
// handle's filter. A modify command commits what was added since its last execute.
uint32_t copyForCommit(uint64_t h, Kind k, const FilterInfo* filter, const char* fn, Handle* out) {
  // Copying lets the caller work on the tables after the registry lock is released, so the two
  // locks are never held together.
  return withHandle(h, k, fn, [&](Handle& handle) {
    std::string name;
    if (filter != nullptr && !filterOf(filter, fn, &name)) return FW_ERR_NOT_FOUND;
    if (filter != nullptr && name != handle.filter) return FW_ERR_INVALID;
    *out = handle;
    // Only modify entries are used up by a commit. Attributes and addresses stay in the handle, so
    // committing an attribute set or a domain-to-ip handle again sends all of them again.
    handle.entries.clear();
    return FW_OK;
  });
}


// IDS flow changes are only journaled: nothing reads them back.
uint32_t idsFlow(const char* fn, uint64_t handle, const char* action, uint64_t flow, uint64_t id, uint32_t value) {
  if (uint32_t rc = enterLib(fn, handle, flow, id, value)) return rc;
  journal::append(
      {{"op", "ids_flow"}, {"filter", ""}, {"action", action}, {"flow", flow}, {"state", id}, {"value", value}});
  return FW_OK;
}
}  // namespace

uint32_t FW_Initialize(uint32_t apiVersion, uint32_t* libVersion, uint32_t optionCount, uint32_t clientType,
                       const FwInitOption* options, uint64_t* handle) {
  if (uint32_t rc = enter(__func__, Hex{apiVersion}, libVersion, optionCount, clientType, options, handle)) return rc;
  // These checks come before the lock and before any change, so a refused call leaves the library
  // closed and `handle` unwritten.
  if (handle == nullptr || (optionCount > 0 && options == nullptr) || apiVersion != 0x10000) return FW_ERR_INVALID;
  std::string device;
  for (uint32_t i = 0; i < optionCount; ++i) {
    // The device name is the one option accepted; if it is given more than once, the last value is
    // journaled.
    if (options[i].key == nullptr || options[i].value == nullptr || std::strcmp(options[i].key, "FWIODeviceName") != 0)
      return FW_ERR_INVALID;
    device = options[i].value;
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.libMutex);
  // One opening at a time: a second call before FW_Exit fails and leaves the current handle valid.
  if (s.libHandle != 0) return FW_ERR_INVALID;
  *handle = s.libHandle = s.nextLibHandle++;
  if (libVersion != nullptr) *libVersion = 0x10000;
  journal::append({{"op", "init"}, {"filter", ""}, {"device", journal::bytes(device)}, {"client", clientType}});
  return FW_OK;
}

// Closing the library ends the run: handles still live are leaks.
uint32_t FW_Exit(uint64_t handle) {
  if (uint32_t rc = enterLib(__func__, handle)) return rc;
  // Closed first, so calls that check the library handle fail from here on. The leaks are then
  // journaled before the "exit" line, and the flush hook finds nothing more to tell about them.
  // Handles survive the close, and those whose release takes no library handle can still be
  // released normally.
  locked(state().libMutex, [] { state().libHandle = 0; });
  reportLeaks();
  journal::append({{"op", "exit"}, {"filter", ""}});
  journal::flush();
  return FW_OK;
}

// The flags and the reserved word are only recorded. Nothing reaches the connection's table until
// FW_SetConnectionAttr, and several sets may exist for one connection.
uint32_t FW_CreateConnectionAttr(uint64_t handle, const FilterInfo* filter, uint32_t flags, uint32_t reserved,
                                 uint64_t connId, uint64_t* attrSet) {
  if (uint32_t rc = enterLib(__func__, handle, filter, flags, reserved, connId, attrSet)) return rc;
  if (attrSet == nullptr) return FW_ERR_INVALID;
  Handle h;
  h.connId = connId;
  return create(Kind::AttrSet, filter, __func__, attrSet, std::move(h));
}

uint32_t FW_AddAttrINT(uint64_t attrSet, uint32_t keyId, int64_t value) {
  if (uint32_t rc = enter(__func__, Hex{attrSet}, keyId, value)) return rc;
  return addAttr(attrSet, __func__, true, Attr{keyId, Attr::Int, value, {}, 0, 0, 0});
}

// `length` decides how much is copied, so the value needs no terminator and may contain NUL bytes.
// The copy is made before the call is recorded, because the record shows the text.
uint32_t FW_AddAttrSTR(uint64_t attrSet, uint32_t keyId, const char* value, uint32_t length) {
  std::string text = value == nullptr ? std::string() : std::string(value, length);
  if (uint32_t rc = enter(__func__, Hex{attrSet}, keyId, text, length)) return rc;
  // A null value is accepted only with length 0, where it means an empty text; null with length 4
  // gives FW_ERR_INVALID.
  return addAttr(attrSet, __func__, value != nullptr || length == 0,
                 Attr{keyId, Attr::Str, 0, std::move(text), 0, 0, 0});
}

// Follows the same null and length rule as FW_AddAttrSTR. The domain is kept in the attribute's
// text member, next to the three DNS numbers.
uint32_t FW_AddAttrDNS(uint64_t attrSet, uint32_t keyId, const char* domain, uint32_t length, uint32_t rrType,
                       uint32_t rcode, uint32_t txnId) {
  std::string text = domain == nullptr ? std::string() : std::string(domain, length);
  if (uint32_t rc = enter(__func__, Hex{attrSet}, keyId, text, length, rrType, rcode, txnId)) return rc;
  return addAttr(attrSet, __func__, domain != nullptr || length == 0,
                 Attr{keyId, Attr::Dns, 0, std::move(text), rrType, rcode, txnId});
}

uint32_t FW_SetConnectionAttr(uint64_t handle, const FilterInfo* filter, uint32_t flags, uint64_t attrSet,
                              uint32_t* status) {
  if (uint32_t rc = enterLib(__func__, handle, filter, flags, Hex{attrSet}, status)) return rc;
  Handle h;
  if (uint32_t rc = copyForCommit(attrSet, Kind::AttrSet, filter, __func__, &h)) return rc;
  onTables(h.filter, [&](FilterTables& t) {
    // The whole table is emptied, not one entry, and only when a new connection arrives. With a
    // limit of 3 and connections 1, 2 and 3 stored, setting 4 leaves only 4, while setting 2 again
    // keeps all three.
    if (t.conns.size() >= state().maxConns && t.conns.count(h.connId) == 0) t.conns.clear();
    // A set replaces the values of the keys it carries and keeps the others.
    std::vector<Attr>& stored = t.conns[h.connId];
    // All carried keys are erased before anything is inserted, so repeated keys within one set
    // survive. Stored {1:a, 2:b} and a set {2:c, 2:d} give {1:a, 2:c, 2:d}.
    for (const Attr& n : h.attrs)
      stored.erase(std::remove_if(stored.begin(), stored.end(), [&](const Attr& a) { return a.key == n.key; }),
                   stored.end());
    stored.insert(stored.end(), h.attrs.begin(), h.attrs.end());
    // The journal line carries what this set holds, not the merged result.
    Event attrs = Event::array();
    for (const Attr& a : h.attrs) {
      Event& e = attrs.emplace_back(Event{{"key", a.key}});
      if (a.kind == Attr::Int) e["int"] = a.intValue;
      else if (a.kind == Attr::Str) e["str"] = journal::bytes(a.strValue);
      else
        e["dns"] = {{"domain", journal::bytes(a.strValue)}, {"rrtype", a.rrType}, {"rcode", a.rcode}, {"txn", a.txnId}};
    }
    journal::append({{"op", "conn_attr"}, {"filter", journal::bytes(h.filter)}, {"conn", h.connId}, {"attrs", attrs}});
  });
  // Written only on success, so a caller must look at the return code before reading it.
  if (status != nullptr) *status = 0;
  return FW_OK;
}

uint32_t FW_ReleaseConnectionAttr(uint64_t attrSet) {
  if (uint32_t rc = enter(__func__, Hex{attrSet})) return rc;
  return release(attrSet, Kind::AttrSet, __func__);
}

// For "a.com" the length is 6. Length 5 fails because the last byte is not NUL, and a NUL earlier
// in the text fails the strnlen comparison. The longest name is 255 bytes.
uint32_t FW_CreateDomain2IPHandle(uint64_t handle, const FilterInfo* filter, const char* domain, uint32_t length,
                                  uint64_t* d2ip) {
  if (uint32_t rc = enterLib(__func__, handle, filter, domain, length, d2ip)) return rc;
  // The length counts the terminating NUL.
  if (domain == nullptr || d2ip == nullptr || length == 0 || length > 256 || domain[length - 1] != '\0' ||
      strnlen(domain, length) != length - 1)
    return FW_ERR_INVALID;
  Handle h;
  h.domain = domain;
  return create(Kind::D2Ip, filter, __func__, d2ip, std::move(h));
}

// The address is stored as text in the order added, and duplicates are kept. An unsupported type
// is refused only after the handle has been found.
uint32_t FW_AddIPAddress(uint64_t d2ip, const FwIpAddress* address, uint32_t ttl) {
  if (uint32_t rc = enter(__func__, Hex{d2ip}, Raw{address ? ipText(*address) : "null"}, ttl)) return rc;
  return withHandle(d2ip, Kind::D2Ip, __func__, [&](Handle& h) {
    if (address == nullptr || (address->type != FW_IP_TYPE_V4 && address->type != FW_IP_TYPE_V6)) return FW_ERR_INVALID;
    h.addrs.push_back({ipText(*address), ttl});
    return FW_OK;
  });
}

uint32_t FW_SetDomain2IP(uint64_t handle, uint64_t d2ip) {
  if (uint32_t rc = enterLib(__func__, handle, Hex{d2ip})) return rc;
  Handle h;
  // This call has no filter record to compare, hence the null; the filter named when the handle
  // was created is used.
  if (uint32_t rc = copyForCommit(d2ip, Kind::D2Ip, nullptr, __func__, &h)) return rc;
  onTables(h.filter, [&](FilterTables& t) {
    // Replaces the domain's earlier list instead of merging. A handle without addresses stores an
    // empty list, and domainIps then still finds the domain.
    t.ips[h.domain] = h.addrs;
    Event addrs = Event::array();
    for (const IpEntry& a : h.addrs) addrs.push_back({{"ip", a.ip}, {"ttl", a.ttl}});
    journal::append({{"op", "domain_ip"}, {"filter", journal::bytes(h.filter)}, {"domain", journal::bytes(h.domain)},
                     {"addrs", addrs}});
  });
  return FW_OK;
}

uint32_t FW_ReleaseDomain2IPHandle(uint64_t handle, uint64_t d2ip) {
  // Uses enter, not enterLib, so that the library check can wait until the release is done. After
  // FW_ERR_NOT_OPEN the handle is already gone and must not be released again.
  if (uint32_t rc = enter(__func__, Hex{handle}, Hex{d2ip})) return rc;
  // Released even when the library handle is wrong, so a handle never leaks on that path.
  if (release(d2ip, Kind::D2Ip, __func__) != FW_OK) return FW_ERR_BAD_HANDLE;
  return checkLib(handle, __func__) ? FW_OK : FW_ERR_NOT_OPEN;
}

uint32_t FW_CreateDomainUuidModifyCmd(uint64_t handle, const FilterInfo* filter, void* data, uint32_t dataLength,
                                      uint64_t* cmd) {
  if (uint32_t rc = enterLib(__func__, handle, filter, data, dataLength, cmd)) return rc;
  // `data` is never read; only a null pointer with a non-zero length is refused.
  if (cmd == nullptr || (data == nullptr && dataLength != 0)) return FW_ERR_INVALID;
  return create(Kind::ModifyCmd, filter, __func__, cmd);
}

uint32_t FW_AddDomainUuidEntry(const char* domain, uint32_t count, const uint8_t* uuids, uint64_t generation,
                               uint64_t ttl, uint64_t cmd) {
  if (uint32_t rc = enter(__func__, domain, count, uuids, generation, ttl, Hex{cmd})) return rc;
  return withHandle(cmd, Kind::ModifyCmd, __func__, [&](Handle& h) {
    // A name of 255 bytes passes and one of 256 does not. An entry with no ids is allowed, and
    // `uuids` may then be null.
    if (domain == nullptr || domain[0] == '\0' || strnlen(domain, 256) > 255 || (count > 0 && uuids == nullptr) ||
        count > 4096)
      return FW_ERR_INVALID;
    DomainIdEntry e{std::vector<Uuid>(count), generation, ttl, false};
    // The ids lie one after another, 16 bytes each, so a count of 3 reads 48 bytes. The guard
    // keeps a null source away from memcpy.
    if (count > 0) std::memcpy(e.ids.data(), uuids, 16u * count);
    h.entries.emplace_back(domain, std::move(e));
    return FW_OK;
  });
}

uint32_t FW_ExecuteDomainUuidModifyCmd(uint64_t handle, const FilterInfo* filter, uint64_t flags, uint64_t cmd) {
  if (uint32_t rc = enterLib(__func__, handle, filter, flags, Hex{cmd})) return rc;
  Handle h;
  if (uint32_t rc = copyForCommit(cmd, Kind::ModifyCmd, filter, __func__, &h)) return rc;
  onTables(h.filter, [&](FilterTables& t) {
    // Applied in the order added: a domain added twice gives two journal lines, and the later
    // entry is the one kept. An execute with nothing added since the last one writes no line.
    for (NamedEntry& e : h.entries) {
      Event ids = Event::array();
      for (const Uuid& u : e.second.ids) ids.push_back(uuidText(u));
      // Journaled before the move below, which takes the ids out of the entry.
      journal::append({{"op", "domain_ids"}, {"filter", journal::bytes(h.filter)}, {"domain", journal::bytes(e.first)},
                       {"ids", ids}, {"generation", e.second.generation}, {"ttl", e.second.ttl}});
      putIdsLocked(t, e.first, std::move(e.second));
    }
  });
  return FW_OK;
}

uint32_t FW_ReleaseDomainUuidModifyCmd(uint64_t cmd) {
  if (uint32_t rc = enter(__func__, Hex{cmd})) return rc;
  // Entries added but not yet executed are dropped with the command.
  return release(cmd, Kind::ModifyCmd, __func__);
}

// Scope and range are only recorded; all domains of the filter are counted. The numbers are a
// moment's view, since other threads may add domains before the snapshot is created.
uint32_t FW_GetDomainUuidNumAndSize(uint64_t handle, const FilterInfo* filter, uint32_t flags, uint32_t scope,
                                    uint32_t rangeBegin, uint32_t rangeEnd, uint32_t* count, uint32_t* size) {
  if (uint32_t rc = enterLib(__func__, handle, filter, flags, scope, rangeBegin, rangeEnd, count, size)) return rc;
  if (count == nullptr || size == nullptr) return FW_ERR_INVALID;
  std::string name;
  if (!filterOf(filter, __func__, &name)) return FW_ERR_NOT_FOUND;
  onTables(name, [&](FilterTables& t) {
    size_t bytes = 0;
    // Each entry counts 32 bytes, the name with its NUL, and 16 bytes per id: "a.com" with two ids
    // is 32 + 5 + 1 + 32 = 70.
    for (const auto& [domain, e] : t.ids) bytes += 32 + domain.size() + 1 + 16 * e.ids.size();
    *count = static_cast<uint32_t>(t.ids.size());
    *size = static_cast<uint32_t>(std::min<size_t>(bytes, 0xFFFFFFFFu));
  });
  return FW_OK;
}

uint32_t FW_CreateGetDomainUuidCmd(uint64_t handle, const FilterInfo* filter, uint32_t flags, uint32_t what,
                                   uint32_t scope, uint32_t bufferSize, uint32_t rangeBegin, uint32_t rangeEnd,
                                   uint64_t* getCmd) {
  if (uint32_t rc = enterLib(__func__, handle, filter, flags, what, scope, bufferSize, rangeBegin, rangeEnd, getCmd))
    return rc;
  if (getCmd == nullptr) return FW_ERR_INVALID;
  Handle h;
  if (!filterOf(filter, __func__, &h.filter)) return FW_ERR_NOT_FOUND;
  // Every entry, those a size query counted first, whatever was written since: a caller reads
  // them all with the count it was given, even when the buffer size it passes is now short.
  onTables(h.filter, [&](FilterTables& t) {
    for (const std::string& domain : t.idOrder) {
      h.entries.emplace_back(domain, t.ids.at(domain));
      DomainIdEntry& e = h.entries.back().second;
      // Changes the snapshot's copy, not the table. With the newest generation at 7, an entry of
      // generation 5 is flagged and one of 7 is not, unless it was marked explicitly.
      e.markedForRevalidation = e.markedForRevalidation || e.generation < t.newestGeneration;
    }
  });
  // Runs after the tables' lock is released, and also fills in the filter index that each entry
  // reports. If it fails, the snapshot is simply discarded.
  return create(Kind::GetCmd, filter, __func__, getCmd, std::move(h));
}

uint32_t FW_ExecuteGetDomainUuidCmd(uint64_t handle, uint32_t flags, uint64_t* result, uint64_t getCmd) {
  if (uint32_t rc = enterLib(__func__, handle, flags, result, Hex{getCmd})) return rc;
  return withHandle(getCmd, Kind::GetCmd, __func__, [&](Handle& h) {
    // A command runs once. The snapshot was taken at creation, so executing only opens it for
    // reading and hands out the result: command 0xA400000000000009 gives 0xA500000000000009.
    if (result == nullptr || h.executed) return FW_ERR_INVALID;
    h.executed = true;
    *result = resultOf(getCmd);
    return FW_OK;
  });
}

uint32_t FW_GetDomainUuidEntry(uint32_t index, uint32_t version, char* domain, uint64_t* generation,
                               uint32_t* idCount, uint32_t* domainLength, uint32_t* entryIndex,
                               uint32_t* filterIndex, uint64_t* expiry, uint32_t* ttl, uint8_t* revalidate,
                               uint64_t getCmd) {
  // As const void*, `domain` is recorded as a pointer. Passed as char* it would be recorded as
  // text, reading a buffer that the caller has not filled yet.
  const void* outputs[] = {domain, generation, idCount, domainLength, entryIndex, filterIndex, expiry, ttl, revalidate};
  if (uint32_t rc = enter(__func__, index, version, outputs[0], generation, idCount, domainLength, entryIndex,
                          filterIndex, expiry, ttl, revalidate, Hex{getCmd}))
    return rc;
  return withHandle(getCmd, Kind::GetCmd, __func__, [&](Handle& h) {
    if (!h.executed || std::find(std::begin(outputs), std::end(outputs), nullptr) != std::end(outputs))
      return FW_ERR_INVALID;
    // An index equal to the entry count is already past the end, so a caller can also step upwards
    // until it gets this code.
    if (index >= h.entries.size()) return FW_ERR_NOT_FOUND;
    const auto& [name, e] = h.entries[index];
    // At most 255 bytes and a NUL are written, so the caller's buffer must hold 256. The length
    // reported below is the cut one, without the NUL.
    const size_t n = std::min<size_t>(name.size(), 255);
    std::memcpy(domain, name.data(), n);
    domain[n] = '\0';
    *generation = e.generation;
    *idCount = static_cast<uint32_t>(e.ids.size());
    *domainLength = static_cast<uint32_t>(n);
    *entryIndex = index;
    *filterIndex = h.filterIndex;
    *expiry = 0;
    *ttl = static_cast<uint32_t>(std::min<uint64_t>(e.ttl, 0xFFFFFFFFu));
    *revalidate = e.markedForRevalidation ? 1 : 0;
    return FW_OK;
  });
}

uint32_t FW_ReleaseGetDomainUuidMapCmd(uint64_t handle, uint64_t result, uint64_t getCmd) {
  if (uint32_t rc = enter(__func__, Hex{handle}, Hex{result}, Hex{getCmd})) return rc;
  // A wrong result leaves the command live, so the caller can release it again with the right one.
  // The library handle is checked last, as in FW_ReleaseDomain2IPHandle: FW_ERR_NOT_OPEN then
  // means that the command has been released.
  const uint32_t rc = withHandle(getCmd, Kind::GetCmd, __func__, [&](Handle& h) {
    // The result handle goes with its command; 0 is accepted for a command never executed.
    if (h.executed ? result != resultOf(getCmd) : result != 0) {
      misuse("FW_ReleaseGetDomainUuidMapCmd: result " + hex(result) + " does not belong to " + hex(getCmd));
      return FW_ERR_INVALID;
    }
    state().handles.erase(getCmd);
    return FW_OK;
  });
  if (rc != FW_OK) return rc;
  return checkLib(handle, __func__) ? FW_OK : FW_ERR_NOT_OPEN;
}

uint32_t FW_SetDNSRevalDone(uint64_t handle, const FilterInfo* filter, uint64_t connId) {
  if (uint32_t rc = enterLib(__func__, handle, filter, connId)) return rc;
  std::string name;
  if (!filterOf(filter, __func__, &name)) return FW_ERR_NOT_FOUND;
  onTables(name, [&](FilterTables& t) {
    // Only notes the connection, with repeats kept in call order; revalidation marks on the
    // domains are not cleared.
    t.revalDone.push_back(connId);
    journal::append({{"op", "reval_done"}, {"filter", journal::bytes(name)}, {"conn", connId}});
  });
  return FW_OK;
}


uint32_t FW_BypassIDSFlow(uint64_t handle, uint64_t flowId, uint64_t stateId, uint32_t reason) {
  return idsFlow(__func__, handle, "bypass", flowId, stateId, reason);
}

// Journaled with the action "drop" whatever `attr` holds; the number itself goes into "value".
uint32_t FW_SetIDSFlowAttr(uint64_t handle, uint64_t flowId, uint64_t stateId, uint32_t attr) {
  return idsFlow(__func__, handle, "drop", flowId, stateId, attr);
}

uint32_t FW_StringToComponent(const char* name) {
  if (uint32_t rc = enter(__func__, name)) return rc;
  // The match is exact and case-sensitive, and a null name falls through to FW_COMPONENT_UNKNOWN.
  // The index is the return value itself, so a scripted code for this function reads as a
  // component number.
  for (uint32_t i = 0; name != nullptr && i < FW_COMPONENT_COUNT; ++i)
    if (std::strcmp(name, kComponents[i]) == 0) return i;
  return FW_COMPONENT_UNKNOWN;
}

// Does not go through enter(), so it is neither counted nor recorded and cannot be scripted to
// fail.
const char* FW_ComponentToString(uint32_t c) { return c < FW_COMPONENT_COUNT ? kComponents[c] : "unknown"; }

uint32_t FW_GetLibVerboseLevel(uint32_t component, uint32_t* level) {
  if (uint32_t rc = enter(__func__, component, level)) return rc;
  if (component >= FW_COMPONENT_COUNT) return FW_ERR_NOT_FOUND;
  if (level == nullptr) return FW_ERR_INVALID;
  *level = locked(state().libMutex, [&] { return state().levels[component]; });
  return FW_OK;
}

uint32_t FW_SetLibVerboseLevel(uint32_t component, uint32_t level) {
  if (uint32_t rc = enter(__func__, component, level)) return rc;
  if (component >= FW_COMPONENT_COUNT) return FW_ERR_NOT_FOUND;
  // The level is stored and journaled under one lock, so the last line for a component shows its
  // current level. No open library is needed, and FW_Exit leaves the levels as they are.
  return locked(state().libMutex, [&] {
    state().levels[component] = level;
    journal::append({{"op", "lib_level"}, {"filter", ""}, {"component", kComponents[component]}, {"level", level}});
    return FW_OK;
  });
}

namespace oxilfw {
namespace control {

// Takes the locks one after another, so it is not one atomic step and other threads should be
// idle. The number counters are not rewound: a handle from before the reset is reported as used
// after release. The journal file is left alone.
void reset() {
  State& s = state();
  locked(s.handlesMutex, [&] { s.handles.clear(); });
  locked(s.libMutex, [&] {
    s.libHandle = 0;
    std::fill(std::begin(s.levels), std::end(s.levels), 0u);
  });
  locked(s.tablesMutex, [&] { s.filters.clear(); });
  locked(s.errorsMutex, [&] { s.errors.clear(); });
  locked(s.callsMutex, [&] {
    s.counts.clear();
    s.faults.clear();
    s.recording = false;
    s.record.clear();
    // Must follow the clear above, so that each reset starts again with the faults from the
    // environment.
    readEnvFaultsLocked(s);
  });
}

void failCall(const std::string& function, uint64_t nth, uint32_t code) {
  // `nth` counts from the last reset, not from this call: after three calls of the function, 4
  // hits the next one. With 0 every call fails.
  locked(state().callsMutex, [&] { state().faults[function].push_back({nth, code}); });
}

bool parseFailures(const std::string& text) {
  return locked(state().callsMutex, [&] { return parseFailuresLocked(state(), text); });
}

// Also drops faults that came from the environment. The call counts go on, so a fault scripted
// later must allow for the calls already made.
void clearFailures() { locked(state().callsMutex, [] { state().faults.clear(); }); }

uint64_t callCount(const std::string& function) {
  return locked(state().callsMutex, [&] {
    auto it = state().counts.find(function);
    return it == state().counts.end() ? uint64_t{0} : it->second;
  });
}

// Switching off keeps what was recorded, and switching on again adds to it; reset() is what
// empties it.
void recordCalls(bool on) { locked(state().callsMutex, [&] { state().recording = on; }); }
std::vector<std::string> calls() { return locked(state().callsMutex, [] { return state().record; }); }

namespace {
// The entry of `key` in `map` into `out` (when given); false when there is none.
template <typename Map, typename Key, typename Out>
bool lookup(Map& map, const Key& key, Out* out) {
  auto it = map.find(key);
  // When the key is absent `out` keeps its old value, so connAttrs returns an empty list for an
  // unknown connection. A null `out` only asks whether the entry exists.
  if (it != map.end() && out != nullptr) *out = it->second;
  return it != map.end();
}
}  // namespace

std::vector<Attr> connAttrs(const std::string& filter, uint64_t connId) {
  std::vector<Attr> out;
  onTables(filter, [&](FilterTables& t) { lookup(t.conns, connId, &out); });
  return out;
}

bool domainIds(const std::string& filter, const std::string& domain, DomainIdEntry* out) {
  return onTables(filter, [&](FilterTables& t) { return lookup(t.ids, domain, out); });
}

bool domainIps(const std::string& filter, const std::string& domain, std::vector<IpEntry>* out) {
  return onTables(filter, [&](FilterTables& t) { return lookup(t.ips, domain, out); });
}

std::vector<uint64_t> revalDone(const std::string& filter) {
  return onTables(filter, [](FilterTables& t) { return t.revalDone; });
}

// Writes the table directly, without a handle, a call count or a journal line. It still moves the
// newest generation, so older entries are flagged in later snapshots.
void putDomainIds(const std::string& filter, const std::string& domain, const DomainIdEntry& entry) {
  onTables(filter, [&](FilterTables& t) { putIdsLocked(t, domain, entry); });
}

void markForRevalidation(const std::string& filter, const std::string& domain) {
  onTables(filter, [&](FilterTables& t) {
    // The test keeps operator[] from adding a domain that idOrder does not know. The mark lasts
    // until the domain is written again.
    if (t.ids.count(domain) != 0) t.ids[domain].markedForRevalidation = true;
  });
}

uint64_t libraryHandle() { return locked(state().libMutex, [] { return state().libHandle; }); }

std::vector<std::string> leakReport() {
  return locked(state().handlesMutex, [] {
    std::vector<std::string> out;
    // Lists all live handles, including those already told as leaks, and flags none of them.
    for (const auto& [h, o] : state().handles) out.push_back(describe(h, o));
    return out;
  });
}

size_t liveHandleCount() { return locked(state().handlesMutex, [] { return state().handles.size(); }); }

size_t journalLeaks() {
  // Must run before the flush, whose hook reports the same leaks and would leave nothing to count
  // here.
  const size_t n = reportLeaks();
  journal::flush();
  return n;
}

std::vector<std::string> errors() { return locked(state().errorsMutex, [] { return state().errors; }); }
void setJournal(const std::string& path) { journal::setPath(path); }

}  // namespace control
}  // namespace oxilfw
