// The firewall stand-in. Many threads program flows at once, so a call takes only what it
// touches: a handle's shard for building up an attribute set or command, a connection's or a
// domain's shard of its filter's tables for a commit (journaled under that lock, so the journal
// holds each connection's and each domain's commits in their order), nothing for counting. The
// table lock guards the list of filters, the verbosity levels and the library handle.
// Lock order: handle shard, then table lock or one table shard, then the error list.
#include "platform/oxilfw/oxilfw.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <tuple>
#include <vector>

#include "platform/oxilfw/journal.h"
#include "platform/oxilfw/oxilfw_control.h"

namespace {

using oxilfw::control::Attr;
using oxilfw::control::DomainIdEntry;
using Uuid = std::array<uint8_t, 16>;

// The kind is the top byte of an object handle and is not zero, so no object handle is 0 and
// Object::result can use 0 for "not executed". lookup also reads this byte to tell which sort of
// handle a stale number claims to be.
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

// One address of a domain, kept in the order added; an address added twice stays twice.
struct IpAddr {
  FwIpAddress addr;
  uint32_t ttl;
};

// One FW_AddDomainUuidEntry call waiting in a modify command. It reaches the filter's table only
// when the command is executed and is lost if the command is released first.
struct PendingIds {
  std::string domain;
  std::vector<Uuid> ids;
  uint64_t generation;
  uint64_t ttl;
};

// A copy of a domain's entry made when the get command was created. revalidate is worked out at
// that moment, so later commits or marks do not change what the command reports.
struct SnapshotEntry {
  std::string domain;
  DomainIdEntry entry;
  bool revalidate;
};

// One struct serves all five kinds; lookup hands an object only to a function that asks for its
// kind, which keeps each function to the fields meant for it. The object lives in its shard's map
// from insertHandle until its release call or a reset, and is used there under the shard's lock.
struct Object {
  explicit Object(Kind k, std::string f = {}) : kind(k), filter(std::move(f)) {}
  Kind kind;
  std::string filter;
  // Taken from the filter record at creation; FW_GetDomainUuidEntry hands it back to the caller.
  uint32_t filterIndex = 0;
  uint64_t connId = 0;
  std::vector<Attr> attrs;          // attribute set
  std::string domain;               // domain-to-ip
  std::vector<IpAddr> addrs;        // domain-to-ip
  std::vector<PendingIds> pending;  // modify command
  std::vector<SnapshotEntry> snapshot;  // get command
  // Entries can be read only once this is set, and a second execution is refused.
  bool executed = false;            // get command
  uint64_t result = 0;              // get command: its result handle
  uint64_t getCmd = 0;              // result: its get command
  std::string rangeText;            // get command: the request's pair
};

// Connection attributes in shards by connection id: flows are committed from many threads.
constexpr size_t kConnShards = 16;

// Shards start on a cache line of their own: a neighbour's lock and table stay off it.
struct alignas(64) ConnShard {
  std::mutex mutex;
  // Holds the merged outcome of a connection's commits, not a list of them.
  std::unordered_map<uint64_t, std::vector<Attr>> conns;
};

// Domain tables in shards by domain name, for the same reason.
constexpr size_t kDomainShards = 16;

// The two tables are independent: a domain may be in one and not in the other, and a commit to one
// leaves the other alone.
struct alignas(64) DomainShard {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<IpAddr>> ips;
  std::map<std::string, DomainIdEntry> ids;
};

// Everything kept for one filter name. Its mutexes and atomics rule out copying and moving, so it
// is built in place in State::filters. Map nodes keep their address when other filters are added,
// and tablesOf relies on that to hand out references that outlast the table lock.
struct FilterTables {
  ConnShard connShards[kConnShards];
  DomainShard domainShards[kDomainShards];
  // Highest generation put in for any domain of the filter; it only grows until a reset. With 5
  // here, an entry of generation 4 counts as stale and one of 5 does not, unless it is marked.
  std::atomic<uint64_t> newestGeneration{0};
  std::mutex revalMutex;
  // Connection ids in call order, duplicates kept.
  std::vector<uint64_t> revalDone;
};

// A function can have several faults; enter returns the code of the first one in the list that
// matches, so an earlier entry for every call hides those behind it.
struct Fault {
  uint64_t nth;  // 0: every call
  uint32_t code;
};

// Connection tables are dropped past this size so that long benchmark runs stay bounded;
// OXILFW_MAX_CONNS lowers it, so that a soak sees the daemon's memory rather than these tables.
size_t maxConnsPerFilter() {
  // Read once, at the first connection commit, so changing the variable later has no effect. The
  // whole text has to parse: "5000" gives 5000, while "5k", "0" or an empty value falls back to 1
  // << 20, which is 1048576.
  static const size_t limit = [] {
    const char* text = std::getenv("OXILFW_MAX_CONNS");
    char* end = nullptr;
    const unsigned long long n = text != nullptr ? std::strtoull(text, &end, 10) : 0;
    // The null test comes first because end is set only when there was text to parse.
    return text != nullptr && *text != '\0' && *end == '\0' && n > 0 ? static_cast<size_t>(n)
                                                                     : size_t{1} << 20;
  }();
  return limit;
}

// A component's number is its position here: "core" is 0 and "dns" is 3. FW_StringToComponent
// returns that index and the verbosity levels are stored by it, so reordering the names would
// change the numbers callers hold.
const char* const kComponents[FW_COMPONENT_COUNT] = {
    "core", "conn", "attr", "dns", "domain", "ids", "reval", "io", "ioctl", "rule",
    "filter", "addrset", "l7", "stats", "session", "timer", "mem", "config", "misc"};

// Every function of the library, for the call counters.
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

// The shard field of a handle has 8 bits, so this cannot go above 256. With 64, field values from
// 64 up are not handed out, and lookup calls such handles unknown.
constexpr size_t kHandleShards = 64;

// A handle is kind (8 bits) | shard (8 bits) | sequence in its shard (48 bits). Each thread
// creates its handles in a shard of its own, so that threads building attribute sets at once
// do not meet on one lock.
struct alignas(64) HandleShard {
  std::mutex mutex;
  std::unordered_map<uint64_t, Object> live;
  // Starts at 1, so sequence 0 marks a number that was not handed out. A reset leaves it alone, so
  // handles from before the reset are reported as released and not confused with new ones.
  std::atomic<uint64_t> nextSeq{1};
};

// Calls of one function, counted in cells on separate cache lines: every firewall call counts
// itself, and one shared counter per function would be a line that all threads fight over.
constexpr size_t kCountCells = 16;

std::atomic<uint32_t> nextCountCell{0};

size_t countCell() {
  // Threads take cells in turn when they first count: the first gets 0, the sixteenth 15, and the
  // seventeenth shares cell 0. Sharing costs speed but loses no counts, because the cells are
  // atomic.
  static thread_local const size_t mine = nextCountCell.fetch_add(1) % kCountCells;
  return mine;
}

struct CallCounter {
  struct alignas(64) Cell {
    std::atomic<uint64_t> n{0};
  };
  Cell cells[kCountCells];

  void add() { cells[countCell()].n.fetch_add(1, std::memory_order_relaxed); }
  // Reads the cells one after another, so calls counted meanwhile may or may not be in the sum.
  uint64_t total() const {
    uint64_t sum = 0;
    for (const Cell& c : cells) sum += c.n.load(std::memory_order_relaxed);
    return sum;
  }
  void clear() {
    for (Cell& c : cells) c.n.store(0);
  }
};

// The single instance behind state(). The table lock may be held when callMutex or errorMutex is
// taken, as FW_Initialize does through enter and FW_Exit through checkLib. Code that holds either
// of those two must therefore not take the table lock.
struct State {
  // Tables, verbosity levels, the library handle's changes and journal appends.
  std::mutex mutex;
  std::atomic<bool> open{false};
  // 0 while the library is closed. Being atomic, it lets checkLib run without the table lock.
  std::atomic<uint64_t> libHandle{0};
  // Each open takes the next value, so a handle kept from an earlier session no longer matches
  // after FW_Exit and a new FW_Initialize.
  uint64_t nextLibHandle = 0x0F1D000000000001ull;
  std::atomic<uint32_t> nextShard{0};
  std::map<std::string, FilterTables> filters;
  // Raised by a reset, which drops the tables: per-thread table references expire with it.
  std::atomic<uint64_t> tablesGeneration{0};
  uint32_t levels[FW_COMPONENT_COUNT] = {};
  HandleShard shards[kHandleShards];

  // Counters are filled in once at construction, so lookups need no lock.
  std::unordered_map<std::string_view, CallCounter> callCounts;

  // Scripted faults and the call record; the flags let a call skip the mutex when both are off.
  std::mutex callMutex;
  // The transparent comparison lets enter search with its C string without building a std::string.
  std::map<std::string, std::vector<Fault>, std::less<>> faults;
  // Set once OXILFW_FAIL has been dealt with. reset clears it to read the variable again;
  // clearFailures sets it to keep the variable out.
  bool faultsFromEnv = false;
  std::vector<std::string> calls;
  std::atomic<bool> faultsLoaded{false};
  std::atomic<bool> anyFaults{false};
  std::atomic<bool> recording{false};

  std::mutex errorMutex;
  std::vector<std::string> errors;
};

// Never destroyed: the daemon's threads may still call in while the process exits.
State* newState() {
  State* s = new State;
  // Counters hold atomics and cannot be moved, so each is constructed inside the map. The keys are
  // views of the literals in kFunctions, which last as long as the program.
  for (const char* fn : kFunctions)
    s->callCounts.emplace(std::piecewise_construct, std::forward_as_tuple(fn),
                          std::forward_as_tuple());
  // A commit holds the lock for a microsecond or so: a caller that finds it taken spins a
  // little before it sleeps, instead of paying a futex wait and wake-up for each collision.
  for (std::mutex* m : {&s->mutex}) {
    // The type has to be set before any thread can lock the mutex. This runs inside the one-time
    // initialisation in state(), which holds other first callers back until it is done.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(m->native_handle(), &attr);
    pthread_mutexattr_destroy(&attr);
  }
  return s;
}

State& state() {
  static State* s = newState();
  return *s;
}

// The shard bits are reduced modulo the shard count, so any number a caller passes picks an
// existing shard and lookup can then report it. For 0xA102000000000005 the shard is 2.
HandleShard& shardOf(State& s, uint64_t h) { return s.shards[(h >> 48 & 0xFF) % kHandleShards]; }

// The tables of filter `name`, created on first use. Tables are only dropped by a reset, which
// runs with no call in progress; each thread remembers the last few it used, so that a call
// does not take the table lock just to find them.
FilterTables& tablesOf(State& s, std::string_view name) {
  struct Cached {
    uint64_t generation = 0;
    std::string name;
    FilterTables* tables = nullptr;
  };
  static thread_local std::array<Cached, 4> cache;
  static thread_local size_t nextCached = 0;
  // A slot filled before a reset carries an older number and is passed over, so its pointer to
  // dropped tables is not followed.
  const uint64_t generation = s.tablesGeneration.load(std::memory_order_acquire);
  for (const Cached& c : cache)
    if (c.tables != nullptr && c.generation == generation && c.name == name) return *c.tables;
  FilterTables* tables;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Builds empty tables for a name seen for the first time, so a mere query such as
    // FW_GetDomainUuidNumAndSize creates them too.
    tables = &s.filters[std::string(name)];
  }
  // Slots are overwritten in turn. A thread that cycles through five filters misses the four slots
  // each time and takes the table lock: slower, with the same result.
  Cached& c = cache[nextCached++ % cache.size()];
  c.generation = generation;
  c.name.assign(name);
  c.tables = tables;
  return *tables;
}

// Existing tables of `name`, or null (reads of the test control).
FilterTables* findTables(State& s, const std::string& name) {
  // Unlike tablesOf, this adds nothing, so asking about an unknown filter leaves the list as it
  // was. The pointer stays good after the lock is gone because only reset removes tables.
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.filters.find(name);
  return it == s.filters.end() ? nullptr : &it->second;
}

// The shard follows from the exact bytes of the name, so "A.com" and "a.com" are two domains here.
DomainShard& domainShard(FilterTables& t, const std::string& domain) {
  return t.domainShards[std::hash<std::string>{}(domain) % kDomainShards];
}

void raiseGeneration(FilterTables& t, uint64_t generation) {
  // A failed exchange loads the current value into seen, so the loop ends when this generation has
  // been stored or when one at least as high is already there. Raising 7 to 5 changes nothing.
  uint64_t seen = t.newestGeneration.load();
  while (generation > seen && !t.newestGeneration.compare_exchange_weak(seen, generation)) {
  }
}

// Every domain-to-id entry of `t`, in domain order, under one shard lock at a time.
std::vector<std::pair<std::string, DomainIdEntry>> sortedDomainIds(FilterTables& t) {
  std::vector<std::pair<std::string, DomainIdEntry>> all;
  for (DomainShard& d : t.domainShards) {
    // Each shard is copied consistently, but a commit running alongside can be missed in a shard
    // already copied and still show up in a later one.
    std::lock_guard<std::mutex> lock(d.mutex);
    all.insert(all.end(), d.ids.begin(), d.ids.end());
  }
  // The shards give hash order; sorting makes the order depend on the names alone. No name occurs
  // twice, since a domain lives in one shard.
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return all;
}

// Parses comma-separated items of the form function:nth:code, where nth counts from 1 and * means
// every call. "FW_Exit:*:7,FW_AddAttrINT:3:0x10" makes each FW_Exit return 7 and the third
// FW_AddAttrINT return 16. The caller holds callMutex.
bool parseFailuresLocked(State& s, const std::string& text) {
  std::map<std::string, std::vector<Fault>> parsed;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // After the last item the position goes one past the end, which stops the loop; stopping at
    // the end itself would yield an empty item over and over.
    pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
    // Lets empty text and trailing or doubled commas through.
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
    // Base 0 takes decimal, hex with 0x and octal with a leading 0, so "010" means 8.
    unsigned long c = std::strtoul(code.c_str(), &end, 0);
    if (code.empty() || *end != '\0' || c > 0xffffffffUL) return false;
    parsed[fn].push_back({nth, static_cast<uint32_t>(c)});
  }
  // Merged only after the whole text has parsed, so malformed text adds no fault at all. New
  // faults go behind those the function already has.
  for (auto& [fn, list] : parsed)
    for (auto& f : list) s.faults[fn].push_back(f);
  s.anyFaults.store(!s.faults.empty());
  return true;
}

// Caller holds callMutex.
void loadEnvFaultsLocked(State& s) {
  if (!s.faultsFromEnv) {
    s.faultsFromEnv = true;
    const char* text = std::getenv("OXILFW_FAIL");
    if (text != nullptr && !parseFailuresLocked(s, text))
      std::fprintf(stderr, "oxilfw: ignoring malformed OXILFW_FAIL \"%s\"\n", text);
  }
  // Stored last, with release order: a thread whose acquire load in enter sees true also sees the
  // anyFaults value set above.
  s.faultsLoaded.store(true, std::memory_order_release);
}

// Null for a name missing from kFunctions. Such a call is not counted, and in enter only a fault
// for every call could match it.
CallCounter* counterFor(State& s, const char* fn) {
  auto it = s.callCounts.find(fn);
  return it == s.callCounts.end() ? nullptr : &it->second;
}

// Counts the call, records it (the argument text is built only then), and returns the injected
// code (0 for none). Takes no lock unless faults or the call record are on.
template <typename ArgsText>
uint32_t enter(State& s, const char* fn, ArgsText argsText) {
  if (!s.faultsLoaded.load(std::memory_order_acquire)) {
    // Two threads may both find the flag unset; the second then finds faultsFromEnv already true
    // and does not load the variable again.
    std::lock_guard<std::mutex> lock(s.callMutex);
    loadEnvFaultsLocked(s);
  }
  // Every call site passes its own lambda type, so this is one counter lookup per call site.
  static CallCounter* const counter = counterFor(s, fn);
  // Read once, so the decision to build the text and the decision to store it agree even if
  // recording is switched in between.
  const bool recording = s.recording.load(std::memory_order_relaxed);
  if (!recording && !s.anyFaults.load(std::memory_order_acquire)) {
    if (counter != nullptr) counter->add();
    return 0;
  }
  const std::string text = recording ? argsText() : std::string();
  std::lock_guard<std::mutex> lock(s.callMutex);
  // Under the lock, so that with faults on every call gets its own number.
  if (counter != nullptr) counter->add();
  // Counts calls since the last reset, including those made before a fault was set. After three
  // calls, a fault with nth 5 hits the second call from now.
  const uint64_t n = counter == nullptr ? 0 : counter->total();
  if (recording) s.calls.push_back(text.empty() ? std::string(fn) : std::string(fn) + " " + text);
  auto it = s.faults.find(fn);
  if (it == s.faults.end()) return 0;
  for (const Fault& f : it->second)
    if (f.nth == 0 || f.nth == n) return f.code;
  return 0;
}

std::string hex(uint64_t v) {
  // "0x", up to sixteen digits and the NUL need 19 bytes.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
  return buf;
}

// Joins the parts with single spaces for the call record: hex(26) and num(3) give "0x1a 3".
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
std::string fname(const FilterInfo* f) {
  if (f == nullptr) return "null";
  // The name may fill its field without a NUL, so the length is bounded by the field's size.
  return "\"" + std::string(f->filterName, strnlen(f->filterName, sizeof f->filterName)) + "\"";
}
std::string snum(int64_t v) { return std::to_string(v); }
// Tells only null from set, so recorded calls do not differ between runs through their addresses.
std::string ptr(const void* p) { return p == nullptr ? "null" : "ptr"; }

// Prints a caller's mistake and keeps it for errors(). It does not end the call: the function that
// found the mistake returns its own error code. The error lock comes last in the lock order, so
// this may run with a handle shard or the table lock held.
void misuse(State& s, const std::string& text) {
  std::fprintf(stderr, "oxilfw: ERROR %s\n", text.c_str());
  std::lock_guard<std::mutex> lock(s.errorMutex);
  s.errors.push_back(text);
}

// The live object for `h` of kind `k`, or null after reporting why not. Caller holds the
// handle's shard lock (`sh`).
Object* lookup(State& s, HandleShard& sh, uint64_t h, Kind k, const char* fn) {
  auto it = sh.live.find(h);
  if (it != sh.live.end() && it->second.kind == k) return &it->second;
  // These parts pick the explanation. If 0xA102000000000005 is asked for as an attribute set but
  // is not live, its tag matches, shard 2 exists, and a sequence of 5 below nextSeq means it was
  // released. The number 5 alone has tag 0 and is unknown, as is a released handle of another
  // kind.
  const uint8_t tag = static_cast<uint8_t>(h >> 56);
  const uint64_t seq = h & 0x0000FFFFFFFFFFFFull;
  if (it != sh.live.end()) {
    misuse(s, std::string(fn) + ": " + hex(h) + " is a " + kindName(it->second.kind) + ", not the expected " + kindName(k));
  } else if (tag == static_cast<uint8_t>(k) && seq != 0 && (h >> 48 & 0xFF) < kHandleShards &&
             seq < sh.nextSeq.load()) {
    misuse(s, std::string(fn) + ": " + kindName(k) + " " + hex(h) + " used after release");
  } else {
    misuse(s, std::string(fn) + ": unknown " + kindName(k) + " " + hex(h));
  }
  return nullptr;
}

// Gives out a number without storing an object, for FW_ExecuteGetDomainUuidCmd, which needs the
// number first; newHandle does both steps. A thread keeps the shard it draws here at its first
// handle, and beyond 64 threads shards are shared.
uint64_t reserveHandle(State& s, Kind kind) {
  static thread_local const uint64_t mine = s.nextShard.fetch_add(1) % kHandleShards;
  const uint64_t seq = s.shards[mine].nextSeq.fetch_add(1) & 0x0000FFFFFFFFFFFFull;
  // Kind 0xA1, shard 2 and sequence 5 give 0xA102000000000005.
  return (static_cast<uint64_t>(kind) << 56) | (mine << 48) | seq;
}

// Takes the shard lock itself, so the caller must hold no handle shard lock: if both handles fell
// in the same shard, the thread would wait for itself.
void insertHandle(State& s, uint64_t h, Object obj) {
  HandleShard& sh = shardOf(s, h);
  std::lock_guard<std::mutex> lock(sh.mutex);
  sh.live.emplace(h, std::move(obj));
}

uint64_t newHandle(State& s, Object obj) {
  // The kind is read before the object is moved away, and the handle is returned only once the
  // object is live, so the caller can use it at once.
  const uint64_t h = reserveHandle(s, obj.kind);
  insertHandle(s, h, std::move(obj));
  return h;
}

// Both failures are reported as misuse, and callers turn them into FW_ERR_NOT_OPEN. Functions that
// take only an object handle, such as FW_AddAttrINT, do not come here and so still work on live
// objects after FW_Exit.
bool checkLib(State& s, uint64_t handle, const char* fn) {
  if (!s.open.load()) {
    misuse(s, std::string(fn) + ": library not initialised");
    return false;
  }
  if (handle != s.libHandle.load()) {
    misuse(s, std::string(fn) + ": wrong library handle " + hex(handle));
    return false;
  }
  return true;
}

// The filter's name (a view into the record), or false when the record is missing or not a
// valid record.
bool filterOf(State& s, const FilterInfo* info, const char* fn, std::string_view* name,
              uint32_t* index) {
  // A null record is reported as misuse, while a bad name or index word just gives false; callers
  // answer both with FW_ERR_NOT_FOUND.
  if (info == nullptr) {
    misuse(s, std::string(fn) + ": null filter record");
    return false;
  }
  const size_t len = strnlen(info->filterName, sizeof info->filterName);
  // A length equal to the field's size means there is no terminating NUL; such a name is refused,
  // as is an empty one.
  if (len == 0 || len == sizeof info->filterName) return false;
  // Bits 24 to 27 must hold 7 and the low 24 bits are the index: 0x07000012 passes with index
  // 0x12, 0x06000012 fails.
  if (((info->indexWord >> 24) & 0xF) != 7) return false;
  *name = std::string_view(info->filterName, len);
  *index = info->indexWord & 0xFFFFFF;
  return true;
}

// filterOf for a new object, which keeps its own copy of the name.
bool filterOf(State& s, const FilterInfo* info, const char* fn, std::string* name,
              uint32_t* index) {
  std::string_view view;
  if (!filterOf(s, info, fn, &view, index)) return false;
  name->assign(view);
  return true;
}

std::string ipText(const FwIpAddress& a) {
  // Stays "?" for any other address type. FW_AddIPAddress can need that, because it builds the
  // call record's text before it checks the type.
  char buf[INET6_ADDRSTRLEN] = "?";
  if (a.type == FW_IP_TYPE_V4) inet_ntop(AF_INET, a.addr, buf, sizeof buf);
  else if (a.type == FW_IP_TYPE_V6) inet_ntop(AF_INET6, a.addr, buf, sizeof buf);
  return buf;
}

std::string uuidText(const Uuid& u) {
  // The text has 36 characters, 37 bytes with its NUL.
  char buf[40];
  std::snprintf(buf, sizeof buf,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
                u[15]);
  return buf;
}

// Key 5 with integer 7 gives [{"key":5,"int":7}], and no attributes give []. Strings hold raw
// bytes from the caller, so they go through quote.
std::string attrsJson(const std::vector<Attr>& attrs) {
  using oxilfw::journal::quote;
  std::string out = "[";
  for (size_t i = 0; i < attrs.size(); ++i) {
    const Attr& a = attrs[i];
    if (i) out += ",";
    out += "{\"key\":" + std::to_string(a.key) + ",";
    if (a.kind == Attr::Int) {
      out += "\"int\":" + std::to_string(a.intValue);
    } else if (a.kind == Attr::Str) {
      out += "\"str\":" + quote(a.strValue);
    } else {
      out += "\"dns\":{\"domain\":" + quote(a.strValue) + ",\"rrtype\":" + std::to_string(a.rrType) +
             ",\"rcode\":" + std::to_string(a.rcode) + ",\"txn\":" + std::to_string(a.txnId) + "}";
    }
    out += "}";
  }
  return out + "]";
}

std::string filterMember(std::string_view filter) {
  return "\"filter\":" + oxilfw::journal::quote(std::string(filter));
}

// Size charged for one entry: "example.com" with 2 ids takes 32 + 11 + 1 + 32 = 76 bytes.
// FW_GetDomainUuidNumAndSize and FW_CreateGetDomainUuidCmd must share this formula, so that a
// buffer of the reported size holds the entries that were counted.
size_t entrySize(const std::string& domain, const DomainIdEntry& e) {
  return 32 + domain.size() + 1 + 16 * e.ids.size();
}

}  // namespace

// Opens the single session. The table lock is held throughout, so two threads cannot both find the
// library closed. enter runs before the arguments are checked, so a refused call still counts and
// an injected fault wins over validation; the other functions that call enter work the same way.
uint32_t FW_Initialize(uint32_t apiVersion, uint32_t* libVersion, uint32_t optionCount,
                       uint32_t clientType, const FwInitOption* options, uint64_t* handle) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (uint32_t rc = enter(s, "FW_Initialize", [&] { return args({hex(apiVersion), ptr(libVersion), num(optionCount), num(clientType),
                                ptr(options), ptr(handle)}); }))
    return rc;
  if (handle == nullptr || (optionCount > 0 && options == nullptr) || apiVersion != 0x10000)
    return FW_ERR_INVALID;
  std::string device;
  for (uint32_t i = 0; i < optionCount; ++i) {
    // A null or unknown option refuses the whole call before any state has changed. If the device
    // name is given twice, the last value is used.
    if (options[i].key == nullptr || options[i].value == nullptr) return FW_ERR_INVALID;
    if (std::strcmp(options[i].key, "FWIODeviceName") == 0) device = options[i].value;
    else return FW_ERR_INVALID;
  }
  // A second open without FW_Exit in between is refused, and the first handle stays valid.
  if (s.open) return FW_ERR_INVALID;
  s.open = true;
  s.libHandle = s.nextLibHandle++;
  *handle = s.libHandle;
  if (libVersion != nullptr) *libVersion = 0x10000;
  oxilfw::journal::append("\"op\":\"init\",\"filter\":\"\",\"device\":" +
                          oxilfw::journal::quote(device) + ",\"client\":" + num(clientType));
  return FW_OK;
}

// Closes the session but keeps the filter tables and live objects, so leakReport can still list
// what was not released.
uint32_t FW_Exit(uint64_t handle) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (uint32_t rc = enter(s, "FW_Exit", [&] { return args({hex(handle)}); })) return rc;
  if (!checkLib(s, handle, "FW_Exit")) return FW_ERR_NOT_OPEN;
  s.open = false;
  s.libHandle = 0;
  oxilfw::journal::append("\"op\":\"exit\",\"filter\":\"\"");
  return FW_OK;
}

// Starts an empty attribute set bound to one filter and one connection. The FW_AddAttr functions
// fill it, FW_SetConnectionAttr commits it and FW_ReleaseConnectionAttr drops it; before the
// commit nothing reaches the filter's tables.
uint32_t FW_CreateConnectionAttr(uint64_t handle, const FilterInfo* filter, uint32_t flags,
                                 uint32_t reserved, uint64_t connId, uint64_t* attrSet) {
  State& s = state();
  if (uint32_t rc = enter(s, "FW_CreateConnectionAttr", [&] { return args({hex(handle), fname(filter), num(flags),
                                num(reserved), num(connId), ptr(attrSet)}); }))
    return rc;
  if (!checkLib(s, handle, "FW_CreateConnectionAttr")) return FW_ERR_NOT_OPEN;
  if (attrSet == nullptr) return FW_ERR_INVALID;
  Object obj(Kind::AttrSet);
  if (!filterOf(s, filter, "FW_CreateConnectionAttr", &obj.filter, &obj.filterIndex))
    return FW_ERR_NOT_FOUND;
  obj.connId = connId;
  obj.attrs.reserve(8);  // a path of a few ids and an attribute or two: one allocation
  *attrSet = newHandle(s, std::move(obj));
  return FW_OK;
}

uint32_t FW_AddAttrINT(uint64_t attrSet, uint32_t keyId, int64_t value) {
  State& s = state();
  if (uint32_t rc = enter(s, "FW_AddAttrINT", [&] { return args({hex(attrSet), num(keyId), snum(value)}); })) return rc;
  HandleShard& sh = shardOf(s, attrSet);
  std::lock_guard<std::mutex> handleLock(sh.mutex);
  Object* o = lookup(s, sh, attrSet, Kind::AttrSet, "FW_AddAttrINT");
  if (o == nullptr) return FW_ERR_BAD_HANDLE;
  Attr a{keyId, Attr::Int, value, {}, 0, 0, 0};
  // Appends without looking for the key: the same key added twice leaves two values in the set,
  // and a commit stores both.
  o->attrs.push_back(a);
  return FW_OK;
}

uint32_t FW_AddAttrSTR(uint64_t attrSet, uint32_t keyId, const char* value, uint32_t length) {
  State& s = state();
  // The given length decides where the value ends, not a NUL. A null pointer counts as an empty
  // string here and is accepted below only with length 0.
  std::string text = value == nullptr ? std::string() : std::string(value, length);
  if (uint32_t rc = enter(s, "FW_AddAttrSTR", [&] { return args({hex(attrSet), num(keyId), "\"" + text + "\"", num(length)}); }))
    return rc;
  HandleShard& sh = shardOf(s, attrSet);
  std::lock_guard<std::mutex> handleLock(sh.mutex);
  Object* o = lookup(s, sh, attrSet, Kind::AttrSet, "FW_AddAttrSTR");
  if (o == nullptr) return FW_ERR_BAD_HANDLE;
  // Checked after the handle, so FW_ERR_BAD_HANDLE is the answer when both are wrong.
  if (value == nullptr && length > 0) return FW_ERR_INVALID;
  Attr a{keyId, Attr::Str, 0, text, 0, 0, 0};
  o->attrs.push_back(a);
  return FW_OK;
}

uint32_t FW_AddAttrDNS(uint64_t attrSet, uint32_t keyId, const char* domain, uint32_t length,
                       uint32_t rrType, uint32_t rcode, uint32_t txnId) {
  State& s = state();
  std::string text = domain == nullptr ? std::string() : std::string(domain, length);
  if (uint32_t rc = enter(s, "FW_AddAttrDNS", [&] { return args({hex(attrSet), num(keyId), "\"" + text + "\"", num(length),
                                num(rrType), num(rcode), num(txnId)}); }))
    return rc;
  HandleShard& sh = shardOf(s, attrSet);
  std::lock_guard<std::mutex> handleLock(sh.mutex);
  Object* o = lookup(s, sh, attrSet, Kind::AttrSet, "FW_AddAttrDNS");
  if (o == nullptr) return FW_ERR_BAD_HANDLE;
  if (domain == nullptr && length > 0) return FW_ERR_INVALID;
  // The name shares strValue with string attributes; the Dns kind is what makes attrsJson print it
  // together with the three numbers as one nested object.
  Attr a{keyId, Attr::Dns, 0, text, rrType, rcode, txnId};
  o->attrs.push_back(a);
  return FW_OK;
}

// Merges the set into the connection's stored attributes and leaves the set unchanged, so it can
// be committed again. The handle's shard lock is held to the end, so no other thread can add to
// the set or release it while it is copied.
uint32_t FW_SetConnectionAttr(uint64_t handle, const FilterInfo* filter, uint32_t flags,
                              uint64_t attrSet, uint32_t* status) {
  State& s = state();
  if (uint32_t rc = enter(s, "FW_SetConnectionAttr", [&] { return args({hex(handle), fname(filter), num(flags),
                                hex(attrSet), ptr(status)}); }))
    return rc;
  if (!checkLib(s, handle, "FW_SetConnectionAttr")) return FW_ERR_NOT_OPEN;
  HandleShard& sh = shardOf(s, attrSet);
  std::lock_guard<std::mutex> handleLock(sh.mutex);
  Object* o = lookup(s, sh, attrSet, Kind::AttrSet, "FW_SetConnectionAttr");
  if (o == nullptr) return FW_ERR_BAD_HANDLE;
  std::string_view name;
  uint32_t index = 0;
  if (!filterOf(s, filter, "FW_SetConnectionAttr", &name, &index)) return FW_ERR_NOT_FOUND;
  // The record must name the filter the set was created for; another valid filter is refused.
  if (name != o->filter) return FW_ERR_INVALID;
  FilterTables* t = &tablesOf(s, name);
  ConnShard& cs = t->connShards[o->connId % kConnShards];
  std::lock_guard<std::mutex> connLock(cs.mutex);
  // The limit is split over the shards, rounded up: 100 connections give (100 + 15) / 16 = 7 per
  // shard, and the default of 1048576 gives 65536.
  const size_t shardLimit = (maxConnsPerFilter() + kConnShards - 1) / kConnShards;
  // Only a connection new to a full shard triggers the drop. It empties that shard alone;
  // connections in the other shards keep their attributes.
  if (cs.conns.size() >= shardLimit && cs.conns.count(o->connId) == 0) cs.conns.clear();
  std::vector<Attr>& stored = cs.conns[o->connId];
  // A set replaces the values of the keys it carries and keeps the others (sets are small).
  stored.erase(std::remove_if(stored.begin(), stored.end(),
                              [&](const Attr& a) {
                                for (const Attr& n : o->attrs)
                                  if (n.key == a.key) return true;
                                return false;
                              }),
               stored.end());
  // Stored keys 1 and 2 and a set with 2 and 3 end as 1, 2 and 3, with 2 taken from the set.
  stored.insert(stored.end(), o->attrs.begin(), o->attrs.end());
  if (status != nullptr) *status = 0;
  // Journal text is built only for a journal; a connection's commits are journaled in their
  // order under its shard lock.
  if (oxilfw::journal::enabled())
    oxilfw::journal::append("\"op\":\"conn_attr\"," + filterMember(name) + ",\"conn\":" +
                            num(o->connId) + ",\"attrs\":" + attrsJson(o->attrs));
  return FW_OK;
}

// Drops the set, not what was committed from it. A second release finds nothing live, is reported
// as misuse and returns FW_ERR_BAD_HANDLE.
uint32_t FW_ReleaseConnectionAttr(uint64_t attrSet) {
  State& s = state();
  if (uint32_t rc = enter(s, "FW_ReleaseConnectionAttr", [&] { return args({hex(attrSet)}); })) return rc;
  HandleShard& sh = shardOf(s, attrSet);
  std::lock_guard<std::mutex> handleLock(sh.mutex);
  if (lookup(s, sh, attrSet, Kind::AttrSet, "FW_ReleaseConnectionAttr") == nullptr) return FW_ERR_BAD_HANDLE;
  sh.live.erase(attrSet);
  return FW_OK;
}

// Binds a domain name to a filter, ready for FW_AddIPAddress. The name must have one NUL, at its
// very end: "a.com" goes with length 6, and 5 is refused because the last byte is then a letter.
// The limit of 256 leaves 255 bytes for the name.
uint32_t FW_CreateDomain2IPHandle(uint64_t handle, const FilterInfo* filter, const char* domain,
                                  uint32_t length, uint64_t* d2ip) {
  State& s = state();
  if (uint32_t rc = enter(s, "FW_CreateDomain2IPHandle", [&] { return args({hex(handle), fname(filter), str(domain),
                                num(length), ptr(d2ip)}); }))
    return rc;
  if (!checkLib(s, handle, "FW_CreateDomain2IPHandle")) return FW_ERR_NOT_OPEN;
  // The length counts the terminating NUL.
  if (domain == nullptr || d2ip == nullptr || length == 0 || length > 256 ||
      domain[length - 1] != '\0' || strnlen(domain, length) != length - 1)
    return FW_ERR_INVALID;
  Object obj(Kind::D2Ip);
  if (!filterOf(s, filter, "FW_CreateDomain2IPHandle", &obj.filter, &obj.filterIndex))
    return FW_ERR_NOT_FOUND;
  obj.domain = domain;
  *d2ip = newHandle(s, std::move(obj));
  return FW_OK;
}

uint32_t FW_AddIPAddress(uint64_t d2ip, const FwIpAddress* address, uint32_t ttl) {
  State& s = state();
  if (uint32_t rc = enter(s, "FW_AddIPAddress", [&] { return args({hex(d2ip), address ? ipText(*address) : "null", num(ttl)}); }))
    return rc;
  HandleShard& sh = shardOf(s, d2ip);
  std::lock_guard<std::mutex> handleLock(sh.mutex);
  Object* o = lookup(s, sh, d2ip, Kind::D2Ip, "FW_AddIPAddress");
  if (o == nullptr) return FW_ERR_BAD_HANDLE;
  if (address == nullptr || (address->type != FW_IP_TYPE_V4 && address->type != FW_IP_TYPE_V6))
    return FW_ERR_INVALID;
  // The address is copied into the handle; the filter's table sees it only at FW_SetDomain2IP.
  o->addrs.push_back({*address, ttl});
  return FW_OK;
}

// Replaces the domain's whole address list with the one in the handle, so a handle without
// addresses leaves the domain known but empty. Filter and domain were fixed when the handle was
// created. The handle survives and needs its own release.
uint32_t FW_SetDomain2IP(uint64_t handle, uint64_t d2ip) {
  State& s = state();
  if (uint32_t rc = enter(s, "FW_SetDomain2IP", [&] { return args({hex(handle), hex(d2ip)}); })) return rc;
  if (!checkLib(s, handle, "FW_SetDomain2IP")) return FW_ERR_NOT_OPEN;
  HandleShard& sh = shardOf(s, d2ip);
  std::lock_guard<std::mutex> handleLock(sh.mutex);
  Object* o = lookup(s, sh, d2ip, Kind::D2Ip, "FW_SetDomain2IP");
  if (o == nullptr) return FW_ERR_BAD_HANDLE;
  DomainShard& d = domainShard(tablesOf(s, o->filter), o->domain);
  std::lock_guard<std::mutex> lock(d.mutex);
  d.ips[o->domain] = o->addrs;
  // Still under the domain's shard lock, so the journal shows commits for one domain in the order
  // they took effect.
  if (!oxilfw::journal::enabled()) return FW_OK;
  std::string addrs = "[";
  for (size_t i = 0; i < o->addrs.size(); ++i) {
    if (i) addrs += ",";
    addrs += "{\"ip\":" + oxilfw::journal::quote(ipText(o->addrs[i].addr)) + ",\"ttl\":" +
             num(o->addrs[i].ttl) + "}";
  }
  addrs += "]";
  oxilfw::journal::append("\"op\":\"domain_ip\"," + filterMember(o->filter) +
                          ",\"domain\":" + oxilfw::journal::quote(o->domain) + ",\"addrs\":" + addrs);
  return FW_OK;
}

uint32_t FW_ReleaseDomain2IPHandle(uint64_t handle, uint64_t d2ip) {
  State& s = state();
  if (uint32_t rc = enter(s, "FW_ReleaseDomain2IPHandle", [&] { return args({hex(handle), hex(d2ip)}); })) return rc;
  HandleShard& sh = shardOf(s, d2ip);
  std::unique_lock<std::mutex> handleLock(sh.mutex);
  if (lookup(s, sh, d2ip, Kind::D2Ip, "FW_ReleaseDomain2IPHandle") == nullptr) return FW_ERR_BAD_HANDLE;
  // Released even when the library handle is wrong, so a handle never leaks on that path.
  sh.live.erase(d2ip);
  // The object is gone and the check below needs no shard, so the lock is not held any longer.
  handleLock.unlock();
  if (!checkLib(s, handle, "FW_ReleaseDomain2IPHandle")) return FW_ERR_NOT_OPEN;
  return FW_OK;
}

uint32_t FW_CreateDomainUuidModifyCmd(uint64_t handle, const FilterInfo* filter, void* data,
                                      uint32_t dataLength, uint64_t* cmd) {
  State& s = state();
  if (uint32_t rc = enter(s, "FW_CreateDomainUuidModifyCmd", [&] { return args({hex(handle), fname(filter), ptr(data),
                                num(dataLength), ptr(cmd)}); }))
    return rc;
  if (!checkLib(s, handle, "FW_CreateDomainUuidModifyCmd")) return FW_ERR_NOT_OPEN;
  if (cmd == nullptr || (data == nullptr && dataLength != 0)) return FW_ERR_INVALID;
  Object obj(Kind::ModifyCmd);
  if (!filterOf(s, filter, "FW_CreateDomainUuidModifyCmd", &obj.filter, &obj.filterIndex))
    return FW_ERR_NOT_FOUND;
  *cmd = newHandle(s, std::move(obj));
  return FW_OK;
}

// Queues one domain's complete id list in a modify command. The ids are packed at 16 bytes each,
// so a count of 3 reads 48 bytes from uuids. A count of 0 is allowed and, once executed, leaves
// the domain with no ids.
uint32_t FW_AddDomainUuidEntry(const char* domain, uint32_t count, const uint8_t* uuids,
                               uint64_t generation, uint64_t ttl, uint64_t cmd) {
  State& s = state();
  if (uint32_t rc = enter(s, "FW_AddDomainUuidEntry", [&] { return args({str(domain), num(count), ptr(uuids), num(generation), num(ttl),
                                hex(cmd)}); }))
    return rc;
  HandleShard& sh = shardOf(s, cmd);
  std::lock_guard<std::mutex> handleLock(sh.mutex);
  Object* o = lookup(s, sh, cmd, Kind::ModifyCmd, "FW_AddDomainUuidEntry");
  if (o == nullptr) return FW_ERR_BAD_HANDLE;
  // Up to 255 bytes of name are accepted, which is also the most FW_GetDomainUuidEntry returns.
  // The count limit bounds the copy at 4096 * 16 = 65536 bytes.
  if (domain == nullptr || domain[0] == '\0' || strnlen(domain, 256) > 255 ||
      (count > 0 && uuids == nullptr) || count > 4096)
    return FW_ERR_INVALID;
  PendingIds p{domain, {}, generation, ttl};
  p.ids.resize(count);
  if (count > 0) std::memcpy(p.ids.data(), uuids, 16u * count);
  o->pending.push_back(std::move(p));
  return FW_OK;
}

// Applies the queued entries in the order they were added, each under its own domain's shard lock.
// The command is not atomic as a whole: a reader can see the first domains updated and the rest
// not yet. If a domain was queued twice, the later entry wins.
uint32_t FW_ExecuteDomainUuidModifyCmd(uint64_t handle, const FilterInfo* filter, uint64_t flags,
                                       uint64_t cmd) {
  State& s = state();
  if (uint32_t rc = enter(s, "FW_ExecuteDomainUuidModifyCmd", [&] { return args({hex(handle), fname(filter), num(flags),
                                hex(cmd)}); }))
    return rc;
  if (!checkLib(s, handle, "FW_ExecuteDomainUuidModifyCmd")) return FW_ERR_NOT_OPEN;
  HandleShard& sh = shardOf(s, cmd);
  std::lock_guard<std::mutex> handleLock(sh.mutex);
  Object* o = lookup(s, sh, cmd, Kind::ModifyCmd, "FW_ExecuteDomainUuidModifyCmd");
  if (o == nullptr) return FW_ERR_BAD_HANDLE;
  std::string_view name;
  uint32_t index = 0;
  if (!filterOf(s, filter, "FW_ExecuteDomainUuidModifyCmd", &name, &index)) return FW_ERR_NOT_FOUND;
  if (name != o->filter) return FW_ERR_INVALID;
  FilterTables& t = tablesOf(s, name);
  for (PendingIds& p : o->pending) {
    DomainShard& d = domainShard(t, p.domain);
    std::lock_guard<std::mutex> lock(d.mutex);
    DomainIdEntry& e = d.ids[p.domain];
    // Copied and not moved, because the journal text below still reads p.ids.
    e.ids = p.ids;
    e.generation = p.generation;
    e.ttl = p.ttl;
    // A new commit settles the revalidation request for this domain.
    e.markedForRevalidation = false;
    // Can make other domains stale: once one is committed with generation 6, those still at 5 are
    // reported for revalidation.
    raiseGeneration(t, p.generation);
    if (!oxilfw::journal::enabled()) continue;
    std::string ids = "[";
    for (size_t i = 0; i < p.ids.size(); ++i) ids += (i ? ",\"" : "\"") + uuidText(p.ids[i]) + "\"";
    ids += "]";
    oxilfw::journal::append("\"op\":\"domain_ids\"," + filterMember(name) +
                            ",\"domain\":" + oxilfw::journal::quote(p.domain) + ",\"ids\":" + ids +
                            ",\"generation\":" + num(p.generation) + ",\"ttl\":" + num(p.ttl));
  }
  // Executing the command again commits nothing unless new entries have been added since.
  o->pending.clear();
  return FW_OK;
}

uint32_t FW_ReleaseDomainUuidModifyCmd(uint64_t cmd) {
  State& s = state();
  if (uint32_t rc = enter(s, "FW_ReleaseDomainUuidModifyCmd", [&] { return args({hex(cmd)}); })) return rc;
  HandleShard& sh = shardOf(s, cmd);
  std::lock_guard<std::mutex> handleLock(sh.mutex);
  if (lookup(s, sh, cmd, Kind::ModifyCmd, "FW_ReleaseDomainUuidModifyCmd") == nullptr)
    return FW_ERR_BAD_HANDLE;
  // Entries queued but not executed are discarded with the command.
  sh.live.erase(cmd);
  return FW_OK;
}

// Tells the caller how large a buffer to pass to FW_CreateGetDomainUuidCmd. Shards are summed one
// at a time, so commits made meanwhile or afterwards can outdate the answer.
uint32_t FW_GetDomainUuidNumAndSize(uint64_t handle, const FilterInfo* filter, uint32_t flags,
                                    uint32_t scope, uint32_t rangeBegin, uint32_t rangeEnd,
                                    uint32_t* count, uint32_t* size) {
  State& s = state();
  if (uint32_t rc = enter(s, "FW_GetDomainUuidNumAndSize", [&] { return args({hex(handle), fname(filter), num(flags),
                                num(scope), num(rangeBegin), num(rangeEnd), ptr(count), ptr(size)}); }))
    return rc;
  if (!checkLib(s, handle, "FW_GetDomainUuidNumAndSize")) return FW_ERR_NOT_OPEN;
  if (count == nullptr || size == nullptr) return FW_ERR_INVALID;
  std::string_view name;
  uint32_t index = 0;
  if (!filterOf(s, filter, "FW_GetDomainUuidNumAndSize", &name, &index)) return FW_ERR_NOT_FOUND;
  FilterTables& t = tablesOf(s, name);
  // Summed in size_t and capped at 0xFFFFFFFF on return, so a very large table does not wrap round
  // to a small size.
  size_t bytes = 0;
  size_t entries = 0;
  for (DomainShard& d : t.domainShards) {
    std::lock_guard<std::mutex> lock(d.mutex);
    for (const auto& [domain, e] : d.ids) bytes += entrySize(domain, e);
    entries += d.ids.size();
  }
  *count = static_cast<uint32_t>(entries);
  *size = static_cast<uint32_t>(std::min<size_t>(bytes, 0xFFFFFFFFu));
  return FW_OK;
}

// Takes the snapshot here and not at execution, so commits made after this call are not seen
// through the command. The sequence for a caller is create, execute, read entries by index,
// release.
uint32_t FW_CreateGetDomainUuidCmd(uint64_t handle, const FilterInfo* filter, uint32_t flags,
                                   uint32_t what, uint32_t scope, uint32_t bufferSize,
                                   uint32_t rangeBegin, uint32_t rangeEnd, uint64_t* getCmd) {
  State& s = state();
  if (uint32_t rc = enter(s, "FW_CreateGetDomainUuidCmd", [&] { return args({hex(handle), fname(filter), num(flags),
                                num(what), num(scope), num(bufferSize), num(rangeBegin),
                                num(rangeEnd), ptr(getCmd)}); }))
    return rc;
  if (!checkLib(s, handle, "FW_CreateGetDomainUuidCmd")) return FW_ERR_NOT_OPEN;
  if (getCmd == nullptr) return FW_ERR_INVALID;
  Object obj(Kind::GetCmd);
  if (!filterOf(s, filter, "FW_CreateGetDomainUuidCmd", &obj.filter, &obj.filterIndex))
    return FW_ERR_NOT_FOUND;
  FilterTables& t = tablesOf(s, obj.filter);
  // Read once, so that every entry is compared with the same generation even if a commit raises it
  // while they are copied.
  const uint64_t newest = t.newestGeneration.load();
  // Entries that do not fit the caller's buffer are left out of the snapshot.
  size_t used = 0;
  for (auto& [domain, e] : sortedDomainIds(t)) {
    used += entrySize(domain, e);
    // Stops at the first entry that does not fit, even if a later one would. With a buffer of 100
    // and entries of 60, 50 and 30 bytes only the first is kept, since 60 + 50 = 110. The snapshot
    // is thus an unbroken start of the sorted list.
    if (used > bufferSize) break;
    const bool stale = e.markedForRevalidation || e.generation < newest;
    // Entries come from the copied list, so moving them out leaves the filter's table intact.
    obj.snapshot.push_back({std::move(domain), std::move(e), stale});
  }
  obj.rangeText = num(rangeBegin) + "-" + num(rangeEnd);
  *getCmd = newHandle(s, std::move(obj));
  return FW_OK;
}

uint32_t FW_ExecuteGetDomainUuidCmd(uint64_t handle, uint32_t flags, uint64_t* result,
                                    uint64_t getCmd) {
  State& s = state();
  if (uint32_t rc = enter(s, "FW_ExecuteGetDomainUuidCmd", [&] { return args({hex(handle), num(flags), ptr(result), hex(getCmd)}); }))
    return rc;
  if (!checkLib(s, handle, "FW_ExecuteGetDomainUuidCmd")) return FW_ERR_NOT_OPEN;
  HandleShard& sh = shardOf(s, getCmd);
  std::unique_lock<std::mutex> handleLock(sh.mutex);
  Object* o = lookup(s, sh, getCmd, Kind::GetCmd, "FW_ExecuteGetDomainUuidCmd");
  if (o == nullptr) return FW_ERR_BAD_HANDLE;
  if (result == nullptr || o->executed) return FW_ERR_INVALID;
  // Set under the shard lock, so if two threads execute the same command, one gets the result and
  // the other FW_ERR_INVALID.
  o->executed = true;
  Object r(Kind::Result, o->filter);
  r.getCmd = getCmd;
  // Reserved first so that the command can note the number while its lock is held. The object is
  // inserted after the unlock, because both handles may share a shard and its mutex cannot be
  // locked twice.
  const uint64_t rh = reserveHandle(s, Kind::Result);
  o->result = rh;
  handleLock.unlock();
  // Shards are never held two at a time.
  insertHandle(s, rh, std::move(r));
  *result = rh;
  return FW_OK;
}

// Copies out one entry of the snapshot. A caller counts index up from 0 until FW_ERR_NOT_FOUND,
// and gets the domains in name order. The domain buffer must have room for 256 bytes. Only the
// number of ids is given, not the ids.
uint32_t FW_GetDomainUuidEntry(uint32_t index, uint32_t version, char* domain,
                               uint64_t* generation, uint32_t* idCount, uint32_t* domainLength,
                               uint32_t* entryIndex, uint32_t* filterIndex, uint64_t* expiry,
                               uint32_t* ttl, uint8_t* revalidate, uint64_t getCmd) {
  State& s = state();
  if (uint32_t rc = enter(s, "FW_GetDomainUuidEntry", [&] { return args({num(index), num(version), ptr(domain), ptr(generation), ptr(idCount),
                                ptr(domainLength), ptr(entryIndex), ptr(filterIndex), ptr(expiry),
                                ptr(ttl), ptr(revalidate), hex(getCmd)}); }))
    return rc;
  HandleShard& sh = shardOf(s, getCmd);
  std::lock_guard<std::mutex> handleLock(sh.mutex);
  Object* o = lookup(s, sh, getCmd, Kind::GetCmd, "FW_GetDomainUuidEntry");
  if (o == nullptr) return FW_ERR_BAD_HANDLE;
  if (!o->executed || domain == nullptr || generation == nullptr || idCount == nullptr ||
      domainLength == nullptr || entryIndex == nullptr || filterIndex == nullptr ||
      expiry == nullptr || ttl == nullptr || revalidate == nullptr)
    return FW_ERR_INVALID;
  if (index >= o->snapshot.size()) return FW_ERR_NOT_FOUND;
  const SnapshotEntry& e = o->snapshot[index];
  // putDomainIds puts no limit on a name's length, so the cut at 255 keeps the copy and its NUL
  // within 256 bytes.
  const size_t n = std::min<size_t>(e.domain.size(), 255);
  std::memcpy(domain, e.domain.data(), n);
  domain[n] = '\0';
  *generation = e.entry.generation;
  *idCount = static_cast<uint32_t>(e.entry.ids.size());
  *domainLength = static_cast<uint32_t>(n);
  *entryIndex = index;
  *filterIndex = o->filterIndex;
  *expiry = 0;
  *ttl = static_cast<uint32_t>(std::min<uint64_t>(e.entry.ttl, 0xFFFFFFFFu));
  *revalidate = e.revalidate ? 1 : 0;
  return FW_OK;
}

// Releases a get command and its result together; the result handle has no release function of its
// own. Both go before the library handle is checked, so a wrong library handle gives an error but
// leaves nothing live.
uint32_t FW_ReleaseGetDomainUuidMapCmd(uint64_t handle, uint64_t result, uint64_t getCmd) {
  State& s = state();
  if (uint32_t rc = enter(s, "FW_ReleaseGetDomainUuidMapCmd", [&] { return args({hex(handle), hex(result), hex(getCmd)}); }))
    return rc;
  HandleShard& sh = shardOf(s, getCmd);
  std::unique_lock<std::mutex> handleLock(sh.mutex);
  Object* o = lookup(s, sh, getCmd, Kind::GetCmd, "FW_ReleaseGetDomainUuidMapCmd");
  if (o == nullptr) return FW_ERR_BAD_HANDLE;
  // The result handle goes with its command; 0 is accepted for a command never executed.
  if (o->result != result && !(result == 0 && !o->executed)) {
    misuse(s, "FW_ReleaseGetDomainUuidMapCmd: result " + hex(result) + " does not belong to " + hex(getCmd));
    return FW_ERR_INVALID;
  }
  // Copied out because the erase below destroys the object o points to.
  const uint64_t resultHandle = o->result;
  sh.live.erase(getCmd);
  handleLock.unlock();
  if (resultHandle != 0) {
    HandleShard& rs = shardOf(s, resultHandle);
    std::lock_guard<std::mutex> resultLock(rs.mutex);
    rs.live.erase(resultHandle);
  }
  if (!checkLib(s, handle, "FW_ReleaseGetDomainUuidMapCmd")) return FW_ERR_NOT_OPEN;
  return FW_OK;
}

// Keeps each call for revalDone(). The list and the journal are written under one lock, so both
// show the same order. Revalidation marks on domains are left as they are.
uint32_t FW_SetDNSRevalDone(uint64_t handle, const FilterInfo* filter, uint64_t connId) {
  State& s = state();
  if (uint32_t rc = enter(s, "FW_SetDNSRevalDone", [&] { return args({hex(handle), fname(filter), num(connId)}); }))
    return rc;
  if (!checkLib(s, handle, "FW_SetDNSRevalDone")) return FW_ERR_NOT_OPEN;
  std::string_view name;
  uint32_t index = 0;
  if (!filterOf(s, filter, "FW_SetDNSRevalDone", &name, &index)) return FW_ERR_NOT_FOUND;
  FilterTables& t = tablesOf(s, name);
  std::lock_guard<std::mutex> lock(t.revalMutex);
  t.revalDone.push_back(connId);
  oxilfw::journal::append("\"op\":\"reval_done\"," + filterMember(name) + ",\"conn\":" + num(connId));
  return FW_OK;
}

// Checks the session and writes one journal line; nothing is stored about the flow. The table lock
// is held across the append, so the line cannot land after the exit line of its session.
uint32_t FW_BypassIDSFlow(uint64_t handle, uint64_t flowId, uint64_t stateId, uint32_t reason) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (uint32_t rc = enter(s, "FW_BypassIDSFlow", [&] { return args({hex(handle), num(flowId), num(stateId), num(reason)}); }))
    return rc;
  if (!checkLib(s, handle, "FW_BypassIDSFlow")) return FW_ERR_NOT_OPEN;
  oxilfw::journal::append("\"op\":\"ids_flow\",\"filter\":\"\",\"action\":\"bypass\",\"flow\":" +
                          num(flowId) + ",\"state\":" + num(stateId) + ",\"value\":" + num(reason));
  return FW_OK;
}

uint32_t FW_SetIDSFlowAttr(uint64_t handle, uint64_t flowId, uint64_t stateId, uint32_t attr) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (uint32_t rc = enter(s, "FW_SetIDSFlowAttr", [&] { return args({hex(handle), num(flowId), num(stateId), num(attr)}); }))
    return rc;
  if (!checkLib(s, handle, "FW_SetIDSFlowAttr")) return FW_ERR_NOT_OPEN;
  // Shares the op with FW_BypassIDSFlow; a reader of the journal tells the two apart by the
  // action.
  oxilfw::journal::append("\"op\":\"ids_flow\",\"filter\":\"\",\"action\":\"drop\",\"flow\":" +
                          num(flowId) + ",\"state\":" + num(stateId) + ",\"value\":" + num(attr));
  return FW_OK;
}

// The return value is a component number, not an error code, so a caller will read an injected
// fault code as a component. Names are matched exactly, case included; null and unknown names give
// FW_COMPONENT_UNKNOWN.
uint32_t FW_StringToComponent(const char* name) {
  State& s = state();
  if (uint32_t rc = enter(s, "FW_StringToComponent", [&] { return args({str(name)}); })) return rc;
  if (name == nullptr) return FW_COMPONENT_UNKNOWN;
  for (uint32_t i = 0; i < FW_COMPONENT_COUNT; ++i)
    if (std::strcmp(name, kComponents[i]) == 0) return i;
  return FW_COMPONENT_UNKNOWN;
}

// Does not go through enter, so it is neither counted nor recorded and cannot be made to fail.
const char* FW_ComponentToString(uint32_t component) {
  return component < FW_COMPONENT_COUNT ? kComponents[component] : "unknown";
}

// Works with the library closed too: there is no handle to check. Levels are 0 until set, and
// FW_Exit leaves them alone.
uint32_t FW_GetLibVerboseLevel(uint32_t component, uint32_t* level) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (uint32_t rc = enter(s, "FW_GetLibVerboseLevel", [&] { return args({num(component), ptr(level)}); })) return rc;
  if (component >= FW_COMPONENT_COUNT) return FW_ERR_NOT_FOUND;
  if (level == nullptr) return FW_ERR_INVALID;
  *level = s.levels[component];
  return FW_OK;
}

uint32_t FW_SetLibVerboseLevel(uint32_t component, uint32_t level) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (uint32_t rc = enter(s, "FW_SetLibVerboseLevel", [&] { return args({num(component), num(level)}); })) return rc;
  if (component >= FW_COMPONENT_COUNT) return FW_ERR_NOT_FOUND;
  // The level and its journal line change under one lock, so lines for a component appear in the
  // order its levels were set.
  s.levels[component] = level;
  oxilfw::journal::append(std::string("\"op\":\"lib_level\",\"filter\":\"\",\"component\":") +
                          oxilfw::journal::quote(kComponents[component]) + ",\"level\":" + num(level));
  return FW_OK;
}

namespace OxilFirewall {

namespace {
// Both str2attrkey and the COxilFWL7Attribute constructor search this table, so a new key needs a
// row here before either accepts it.
const FWAttrKey kKeys[] = {
    {0, FW_ATTR_KEY_APP_ID, "APP_ID"},
    {0, FW_ATTR_KEY_TLS_VERSION, "TLS_VERSION"},
    {0, FW_ATTR_KEY_TLS_CIPHER_SUITE, "TLS_CIPHER_SUITE"},
    {0, FW_ATTR_KEY_SMB_VERSION, "SMB_VERSION"},
    {1, FW_ATTR_KEY_HTTP_METHOD, "HTTP_METHOD"},
    {1, FW_ATTR_KEY_URL, "URL"},
    {1, FW_ATTR_KEY_FTP_COMMAND, "FTP_COMMAND"},
    {1, FW_ATTR_KEY_DOMAIN_NAME, "DOMAIN_NAME"},
    {2, FW_ATTR_KEY_DNS_SUMMARY, "DNS_SUMMARY"},
};
}  // namespace

// Exact match, case included. The pointer leads into the static table, so the caller does not free
// it.
const FWAttrKey* str2attrkey(const std::string& key) {
  for (const FWAttrKey& k : kKeys)
    if (key == k.name) return &k;
  return nullptr;
}

COxilFWL7Attribute::COxilFWL7Attribute(FWAttrKeyID keyId, const std::array<unsigned char, 16>& uuid,
                                       const std::string& value, FwAttrOperator op)
    : keyId_(keyId), uuid_(uuid), value_(value), op_(op) {
  // The checks run in the order key, operator, value, and the first to fail throws. An object that
  // gets through starts with a key from the table, one of two operators and a value of 1 to 255
  // bytes.
  bool known = false;
  for (const FWAttrKey& k : kKeys) known = known || k.keyId == keyId;
  if (!known) throw COxilFWException("COxilFWL7Attribute: unknown attribute key id " + std::to_string(keyId));
  if (op != FW_ATTR_OP_EQUALS && op != FW_ATTR_OP_MATCHES)
    throw COxilFWException("COxilFWL7Attribute: unknown operator " + std::to_string(op));
  if (value.empty()) throw COxilFWException("COxilFWL7Attribute: empty attribute value");
  if (value.size() > 255)
    throw COxilFWException("COxilFWL7Attribute: attribute value longer than 255 bytes");
}

// Goes on to the next field only on a tie, which gives a strict order: an ordered container treats
// two attributes as the same only when key, uuid, value and operator all match.
bool COxilFWL7Attribute::operator<(const COxilFWL7Attribute& other) const {
  if (keyId_ != other.keyId_) return keyId_ < other.keyId_;
  if (uuid_ != other.uuid_) return uuid_ < other.uuid_;
  if (value_ != other.value_) return value_ < other.value_;
  return op_ < other.op_;
}

}  // namespace OxilFirewall

namespace oxilfw {
namespace control {

// Brings the state back to its start, except for the journal, the handle sequences and the library
// handle counter, which run on. The locks are taken one after another, so the reset is not a
// single step. No other call may be running, since it could hold a reference to tables dropped
// here.
void reset() {
  State& s = state();
  for (HandleShard& sh : s.shards) {
    std::lock_guard<std::mutex> lock(sh.mutex);
    sh.live.clear();
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.open = false;
    s.libHandle = 0;
    s.filters.clear();
    // Without this, tablesOf would go on returning the dropped tables from each thread's cache.
    s.tablesGeneration.fetch_add(1);
    std::fill(std::begin(s.levels), std::end(s.levels), 0u);
  }
  {
    std::lock_guard<std::mutex> lock(s.errorMutex);
    s.errors.clear();
  }
  std::lock_guard<std::mutex> lock(s.callMutex);
  // Zeroed in place, because enter keeps pointers to the counters in its statics.
  for (auto& [fn, n] : s.callCounts) n.clear();
  s.faults.clear();
  s.anyFaults.store(false);
  // Makes the load below read OXILFW_FAIL again, so faults from the environment come back after a
  // reset while those set by failCall do not.
  s.faultsFromEnv = false;
  s.recording = false;
  s.calls.clear();
  loadEnvFaultsLocked(s);
}

void failCall(const std::string& function, uint64_t nth, uint32_t code) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.callMutex);
  // Loaded first, so that faults from the environment stand ahead of this one in the function's
  // list.
  loadEnvFaultsLocked(s);
  s.faults[function].push_back({nth, code});
  s.anyFaults.store(true);
}

// Adds to the faults already set. False means the text was malformed and nothing was added.
bool parseFailures(const std::string& text) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.callMutex);
  loadEnvFaultsLocked(s);
  return parseFailuresLocked(s, text);
}

void clearFailures() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.callMutex);
  // Without this mark, the next load would read OXILFW_FAIL and bring back the faults just
  // cleared.
  s.faultsFromEnv = true;
  s.faultsLoaded.store(true);
  s.faults.clear();
  s.anyFaults.store(false);
}

// Needs no lock, as the map does not change after construction. Calls that returned an injected
// code are included, because enter counts before it looks for a fault. An unknown name gives 0.
uint64_t callCount(const std::string& function) {
  State& s = state();
  auto it = s.callCounts.find(function);
  return it == s.callCounts.end() ? 0 : it->second.total();
}

void recordCalls(bool on) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.callMutex);
  // Switching off keeps the lines recorded so far; reset empties them.
  s.recording = on;
}

std::vector<std::string> calls() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.callMutex);
  return s.calls;
}

// Returns a copy. An unknown filter, an unknown connection and one whose shard was emptied at the
// size limit all give an empty list.
std::vector<Attr> connAttrs(const std::string& filter, uint64_t connId) {
  FilterTables* t = findTables(state(), filter);
  if (t == nullptr) return {};
  ConnShard& cs = t->connShards[connId % kConnShards];
  std::lock_guard<std::mutex> connLock(cs.mutex);
  auto c = cs.conns.find(connId);
  return c == cs.conns.end() ? std::vector<Attr>{} : c->second;
}

bool domainIds(const std::string& filter, const std::string& domain, DomainIdEntry* out) {
  FilterTables* t = findTables(state(), filter);
  if (t == nullptr) return false;
  DomainShard& ds = domainShard(*t, domain);
  std::lock_guard<std::mutex> lock(ds.mutex);
  auto d = ds.ids.find(domain);
  if (d == ds.ids.end()) return false;
  // out may be null to ask only whether the domain is known; it is left untouched when the answer
  // is false.
  if (out != nullptr) *out = d->second;
  return true;
}

bool domainIps(const std::string& filter, const std::string& domain, std::vector<IpEntry>* out) {
  FilterTables* t = findTables(state(), filter);
  if (t == nullptr) return false;
  DomainShard& ds = domainShard(*t, domain);
  std::lock_guard<std::mutex> lock(ds.mutex);
  auto d = ds.ips.find(domain);
  if (d == ds.ips.end()) return false;
  if (out != nullptr) {
    // Old content of out is replaced. A domain committed without addresses gives true and an empty
    // list.
    out->clear();
    for (const IpAddr& a : d->second) out->push_back({ipText(a.addr), a.ttl});
  }
  return true;
}

std::vector<uint64_t> revalDone(const std::string& filter) {
  FilterTables* t = findTables(state(), filter);
  if (t == nullptr) return {};
  std::lock_guard<std::mutex> lock(t->revalMutex);
  return t->revalDone;
}

// Plants an entry directly, with no journal line, creating the filter's tables if needed. Unlike a
// modify command, it keeps the entry's own revalidation mark. It also raises the newest
// generation, which can make other domains stale.
void putDomainIds(const std::string& filter, const std::string& domain, const DomainIdEntry& entry) {
  FilterTables& t = tablesOf(state(), filter);
  DomainShard& ds = domainShard(t, domain);
  std::lock_guard<std::mutex> lock(ds.mutex);
  ds.ids[domain] = entry;
  raiseGeneration(t, entry.generation);
}

// The mark shows in get commands created afterwards and lasts until a modify command commits the
// domain again. An unknown filter or domain is ignored.
void markForRevalidation(const std::string& filter, const std::string& domain) {
  FilterTables* t = findTables(state(), filter);
  if (t == nullptr) return;
  DomainShard& ds = domainShard(*t, domain);
  std::lock_guard<std::mutex> lock(ds.mutex);
  auto d = ds.ids.find(domain);
  if (d != ds.ids.end()) d->second.markedForRevalidation = true;
}

uint64_t libraryHandle() { return state().libHandle.load(); }

namespace {
std::string describe(uint64_t h, const Object& o) {
  std::string text = std::string(kindName(o.kind)) + " " + hex(h) + " (filter " + o.filter;
  if (o.kind == Kind::AttrSet) text += ", conn " + num(o.connId);
  if (o.kind == Kind::D2Ip) text += ", domain " + o.domain;
  return text + ")";
}
}  // namespace

std::vector<std::string> leakReport() {
  State& s = state();
  // Sorting by number groups the report by kind, which is the top byte, then by shard, then by
  // order of creation in the shard.
  std::map<uint64_t, std::string> sorted;
  for (HandleShard& sh : s.shards) {
    std::lock_guard<std::mutex> lock(sh.mutex);
    for (const auto& [h, o] : sh.live) sorted[h] = describe(h, o);
  }
  std::vector<std::string> out;
  for (auto& [h, text] : sorted) out.push_back(text);
  return out;
}

// Locks one shard at a time, so the sum is exact only while no other calls run. An executed get
// command counts twice, once for itself and once for its result.
size_t liveHandleCount() {
  State& s = state();
  size_t n = 0;
  for (HandleShard& sh : s.shards) {
    std::lock_guard<std::mutex> lock(sh.mutex);
    n += sh.live.size();
  }
  return n;
}

// Lines are built under the shard locks but written after those are released, so no shard stays
// locked during file writes. The return value is the number of live handles found, even when the
// journal is off.
size_t journalLeaks() {
  State& s = state();
  std::map<uint64_t, std::string> sorted;
  for (HandleShard& sh : s.shards) {
    std::lock_guard<std::mutex> lock(sh.mutex);
    for (const auto& [h, o] : sh.live) {
      std::string members = "\"op\":\"leak\"," + filterMember(o.filter) + ",\"handle\":" +
                            oxilfw::journal::quote(hex(h)) + ",\"kind\":" +
                            oxilfw::journal::quote(kindName(o.kind));
      if (o.kind == Kind::AttrSet) members += ",\"conn\":" + num(o.connId);
      sorted[h] = members;
    }
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const auto& [h, members] : sorted) oxilfw::journal::append(members);
  return sorted.size();
}

std::vector<std::string> errors() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.errorMutex);
  return s.errors;
}

void setJournal(const std::string& path) { oxilfw::journal::setPath(path); }

}  // namespace control
}  // namespace oxilfw
