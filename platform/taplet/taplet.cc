// The packet-filter stand-in. Packets live in a preallocated slot array; a handle is the slot
// number plus the slot's generation, and every state change of a slot is one atomic word, so
// delivering and ending a packet takes no lock. Each delivery thread owns a partition of the
// slots and is the only one that hands them out.
#include "platform/taplet/taplet.h"

#include <pcap/pcap.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/oxilfw/journal.h"
#include "platform/oxilfw/oxilfw_control.h"
#include "platform/taplet/capture.h"
#include "platform/taplet/taplet_control.h"

namespace {

using taplet::control::Filter;
using taplet::control::Options;
using taplet::control::Summary;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxFilters = 64;
constexpr uint32_t kMaxThreads = 16;
constexpr int kDpQueues = 3;
constexpr size_t kMaxErrorTexts = 1000;
constexpr size_t kMaxStderrLines = 100;
constexpr size_t kMaxSummaryConnections = 100000;

struct alignas(64) Slot {
  std::atomic<uint64_t> word{0};  // generation << 1 | live
  std::atomic<const uint8_t*> data{nullptr};
  std::atomic<uint32_t> len{0};
  std::atomic<uint32_t> segs{0};
  std::atomic<uint64_t> filterHash{0};
  std::atomic<uint64_t> connId{0};
  std::atomic<uint32_t> meta{0};  // type | kind << 8 | filter << 16
  std::atomic<int64_t> tsSec{0};
  std::atomic<int32_t> tsUsec{0};
  std::vector<uint8_t> own;  // bytes of packets that are not in the replay store
};

// The delivery thread's counters and those of whoever ends packets sit on separate cache lines.
struct alignas(64) Counters {
  std::atomic<uint64_t> delivered{0};
  alignas(64) std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> sendFailed{0};
  std::atomic<uint64_t> freed[5]{};  // reasons 0..3, other
  std::atomic<uint64_t> freedError{0};
  std::atomic<uint64_t> freedCopy{0};
  std::atomic<uint64_t> filterOut[kMaxFilters]{};
  alignas(64) std::atomic<uint64_t> sizes[4]{};
  std::atomic<uint64_t> filterIn[kMaxFilters]{};
  uint32_t cursor = 0;  // owner only
};

struct FilterEntry {
  Filter filter;
  uint64_t hash;
};
using FilterTable = std::vector<FilterEntry>;

struct Lib {
  std::mutex mutex;  // options, feed start/end, error texts, output capture, summary
  bool optionsOverride = false;
  Options options;

  // Slots: partitions 0..kMaxThreads-1 for delivery threads, the last one for injected packets.
  std::unique_ptr<Slot[]> slots;
  uint32_t slotCount = 0;
  uint32_t partitionSize = 0;
  uint32_t partitions = 0;
  Counters counters[kMaxThreads + 1];

  std::shared_ptr<const FilterTable> filters;  // atomic_load / atomic_store
  // Raised after every store to `filters`, so that per-thread copies know when to reload.
  std::atomic<uint64_t> filtersGeneration{0};
  std::shared_ptr<const taplet::Capture> store;

  std::atomic<bool> feeding{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> shutdown{false};
  std::condition_variable blockCond;
  // The live capture while it runs: a stop breaks its wait, which lasts while no packet comes.
  std::mutex liveMutex;
  pcap_t* live = nullptr;

  std::atomic<TapletDpUpdateCallback> dpCallback{nullptr};
  std::atomic<void*> dpContext{nullptr};
  std::atomic<int> dpConnects{0};
  std::atomic<bool> dpStop{false};
  std::vector<std::thread> dpThreads;
  // A data-path queue is drained by one caller at a time. While a replay runs, delivery thread
  // q drains queue q itself (`dpOwned`), between its packets and while it waits for free slots:
  // the packets it sent come back through that queue, so ending them stays on its core, and the
  // poll threads only cover the queues nobody delivers for and the time outside a replay.
  std::atomic<bool> dpCalling[kDpQueues]{};
  std::atomic<bool> dpOwned[kDpQueues]{};
  // A poll thread whose queue is owned waits here rather than waking on a timer (each timed
  // sleep costs tens of microseconds on a virtual machine).
  std::mutex dpMutex;
  std::condition_variable dpCond;

  std::atomic<TapletDropIdsFlowCallback> dropCb{nullptr};
  std::atomic<TapletBypassIdsFlowCallback> bypassCb{nullptr};

  std::atomic<uint64_t> errorCount{0}, useAfterEnd{0}, mismatched{0}, sendCalls{0};
  std::atomic<uint64_t> sendFailEvery{0};
  std::atomic<bool> journalSends{true};
  std::vector<std::string> errorTexts;
  size_t stderrLines = 0;

  pcap_t* outPcap = nullptr;
  pcap_dumper_t* outDumper = nullptr;
  std::atomic<bool> outOpen{false};  // outDumper is set: SendPkt takes the mutex only then

  Summary last;
  std::string lastJson;
  // The connection list of `last` and lastJson are built from these when first asked for:
  // a run that writes no summary does not pay for listing every connection.
  std::shared_ptr<const taplet::Capture> lastCapture;
  std::shared_ptr<const FilterTable> lastFilters;
};

// Never destroyed: the daemon's threads may still call in while the process exits.
Lib& lib() {
  static Lib* l = new Lib;
  return *l;
}

void report(const std::string& text) {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.mutex);
  if (l.errorTexts.size() < kMaxErrorTexts) l.errorTexts.push_back(text);
  if (l.stderrLines++ < kMaxStderrLines) std::fprintf(stderr, "taplet: ERROR %s\n", text.c_str());
}

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
  return buf;
}

uint64_t hashName(const std::string& name) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : name) h = (h ^ c) * 0x100000001B3ull;
  h = taplet::mix64(h);
  return h == 0 ? 1 : h;
}

std::shared_ptr<const FilterTable> makeTable(const std::vector<Filter>& filters) {
  auto t = std::make_shared<FilterTable>();
  for (const Filter& f : filters) {
    if (t->size() == kMaxFilters) break;
    t->push_back({f, hashName(f.name)});
  }
  return t;
}

std::vector<Filter> defaultFilters() {
  return {{"nic-0-velorn-sfw", 1, true}, {"nic-1-velorn-sfw", 0x1000002u, true}};
}

std::shared_ptr<const FilterTable> filterTable() {
  Lib& l = lib();
  auto t = std::atomic_load(&l.filters);
  if (t) return t;
  auto fresh = makeTable(defaultFilters());
  std::shared_ptr<const FilterTable> expected;
  if (std::atomic_compare_exchange_strong(&l.filters, &expected, fresh)) return fresh;
  return expected;
}

// Slot array, made once (or again by reset).
void ensureSlotsLocked(Lib& l, uint32_t requested, uint32_t threads) {
  if (l.slots) return;
  l.partitions = threads + 1;
  l.partitionSize = std::max<uint32_t>(requested / l.partitions, 64);
  l.slotCount = l.partitionSize * l.partitions;
  l.slots.reset(new Slot[l.slotCount]);
}

uint32_t slotOf(uint64_t handle) { return static_cast<uint32_t>(handle & 0xFFFFFFFFu) - 1; }
uint32_t genOf(uint64_t handle) { return static_cast<uint32_t>(handle >> 32); }

// The live slot of `handle`, or null (reported as a use after end by `what`).
Slot* liveSlot(uint64_t handle, const char* what) {
  Lib& l = lib();
  const uint32_t idx = slotOf(handle);
  if (!l.slots || handle == 0 || idx >= l.slotCount) {
    l.useAfterEnd.fetch_add(1, std::memory_order_relaxed);
    report(std::string(what) + " of unknown packet handle " + hex(handle));
    return nullptr;
  }
  Slot& s = l.slots[idx];
  const uint64_t w = s.word.load(std::memory_order_acquire);
  if (w != ((static_cast<uint64_t>(genOf(handle)) << 1) | 1)) {
    l.useAfterEnd.fetch_add(1, std::memory_order_relaxed);
    report(std::string(what) + " of packet " + hex(handle) + " after its end");
    return nullptr;
  }
  return &s;
}

uint64_t endedIn(const Counters& c) {
  uint64_t n = c.sent.load(std::memory_order_relaxed) + c.sendFailed.load(std::memory_order_relaxed);
  for (const auto& f : c.freed) n += f.load(std::memory_order_relaxed);
  return n;
}

// Hands out a free slot of partition `p` (its owner only). Null when none frees up in time.
// Before each wait it calls `beforeWait`, which may end packets itself; true from it means
// progress: the slots are looked at again at once and the wait's deadline starts anew.
template <typename BeforeWait>
Slot* allocSlot(uint32_t p, uint64_t* handle, const std::atomic<bool>* stop, double waitSeconds,
                BeforeWait&& beforeWait) {
  Lib& l = lib();
  Counters& c = l.counters[p];
  const uint32_t base = p * l.partitionSize;
  // Takes the slot at the cursor when it is free; moves the cursor on either way.
  auto tryCursor = [&]() -> Slot* {
    const uint32_t i = c.cursor;
    c.cursor = c.cursor + 1 == l.partitionSize ? 0 : c.cursor + 1;
    Slot& s = l.slots[base + i];
    const uint64_t w = s.word.load(std::memory_order_acquire);
    if ((w & 1) != 0) return nullptr;
    uint32_t gen = static_cast<uint32_t>(w >> 1) + 1;
    if (gen == 0) gen = 1;
    *handle = (static_cast<uint64_t>(gen) << 32) | (base + i + 1);
    return &s;
  };
  // Slots mostly end in the order they were handed out: the one at the cursor is usually free,
  // and trying it first spares reading the end counters, which other threads keep writing.
  if (Slot* s = tryCursor()) return s;
  Clock::time_point deadline{};
  bool armed = false;
  int idle = 0;
  // Once the partition is full, handing out again waits until a quarter of it has ended:
  // waking for every slot that frees up costs more than the packets it lets through.
  const uint32_t resumeAt = l.partitionSize - l.partitionSize / 4;
  for (;;) {
    // Scan only when the partition's counters say a slot is free.
    const uint64_t delivered = c.delivered.load(std::memory_order_relaxed);
    const uint64_t ended = endedIn(c);
    const uint64_t inFlight = delivered > ended ? delivered - ended : 0;
    for (uint32_t n = 0; inFlight <= resumeAt && n < l.partitionSize; ++n) {
      if (Slot* s = tryCursor()) return s;
    }
    if (stop != nullptr && stop->load()) return nullptr;
    if (beforeWait()) {
      armed = false;
      continue;
    }
    if (!armed) {
      deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(waitSeconds));
      armed = true;
    } else if (Clock::now() > deadline) {
      return nullptr;
    }
    // A quarter of a partition takes milliseconds to end under load and every wake-up costs
    // tens of microseconds: the sleeps double from 50 us to 800 us.
    if (idle++ == 0) std::this_thread::yield();
    else std::this_thread::sleep_for(std::chrono::microseconds(50 << std::min(idle - 2, 4)));
  }
}

Slot* allocSlot(uint32_t p, uint64_t* handle, const std::atomic<bool>* stop, double waitSeconds) {
  return allocSlot(p, handle, stop, waitSeconds, [] { return false; });
}

void publish(Slot& s, uint64_t handle, const uint8_t* data, uint32_t len, uint32_t segSize,
             uint64_t filterHash, uint64_t connId, uint8_t type, uint8_t kind, uint32_t filter,
             int64_t tsSec, int32_t tsUsec) {
  s.data.store(data, std::memory_order_relaxed);
  s.len.store(len, std::memory_order_relaxed);
  s.segs.store(len == 0 ? 1 : (len + segSize - 1) / segSize, std::memory_order_relaxed);
  s.filterHash.store(filterHash, std::memory_order_relaxed);
  s.connId.store(connId, std::memory_order_relaxed);
  s.meta.store(type | (kind << 8) | (filter << 16), std::memory_order_relaxed);
  s.tsSec.store(tsSec, std::memory_order_relaxed);
  s.tsUsec.store(tsUsec, std::memory_order_relaxed);
  s.word.store((static_cast<uint64_t>(genOf(handle)) << 1) | 1, std::memory_order_release);
}

void countDelivery(uint32_t p, uint32_t len, uint32_t filter) {
  Counters& c = lib().counters[p];
  c.delivered.fetch_add(1, std::memory_order_relaxed);
  const int bucket = len < 128 ? 0 : len < 2048 ? 1 : len < 10240 ? 2 : 3;
  c.sizes[bucket].fetch_add(1, std::memory_order_relaxed);
  if (filter < kMaxFilters) c.filterIn[filter].fetch_add(1, std::memory_order_relaxed);
}

struct Ended {
  uint64_t filterHash, connId;
  uint32_t meta;
  uint32_t len;
  const uint8_t* data;
  int64_t tsSec;
  int32_t tsUsec;
};

// Ends `handle` exactly once. False (reported) for an unknown or already ended handle.
bool endPacket(uint64_t handle, const char* how, Ended* info) {
  Lib& l = lib();
  const uint32_t idx = slotOf(handle);
  if (!l.slots || handle == 0 || idx >= l.slotCount || genOf(handle) == 0) {
    l.errorCount.fetch_add(1, std::memory_order_relaxed);
    report(std::string(how) + " of unknown packet handle " + hex(handle));
    return false;
  }
  Slot& s = l.slots[idx];
  // Read while the packet is still ours; once the word flips the owner may reuse the slot.
  info->filterHash = s.filterHash.load(std::memory_order_relaxed);
  info->connId = s.connId.load(std::memory_order_relaxed);
  info->meta = s.meta.load(std::memory_order_relaxed);
  info->len = s.len.load(std::memory_order_relaxed);
  info->data = s.data.load(std::memory_order_relaxed);
  info->tsSec = s.tsSec.load(std::memory_order_relaxed);
  info->tsUsec = s.tsUsec.load(std::memory_order_relaxed);
  uint64_t expected = (static_cast<uint64_t>(genOf(handle)) << 1) | 1;
  if (!s.word.compare_exchange_strong(expected, expected & ~1ull, std::memory_order_acq_rel)) {
    l.errorCount.fetch_add(1, std::memory_order_relaxed);
    const uint32_t nowGen = static_cast<uint32_t>(expected >> 1);
    if (nowGen == genOf(handle) || static_cast<int32_t>(nowGen - genOf(handle)) > 0)
      report("packet " + hex(handle) + " ended twice (again by " + how + ")");
    else
      report(std::string(how) + " of unknown packet handle " + hex(handle));
    return false;
  }
  return true;
}

uint32_t partitionOf(uint64_t handle) { return slotOf(handle) / lib().partitionSize; }

uint64_t sumCounter(std::atomic<uint64_t> Counters::*field) {
  Lib& l = lib();
  uint64_t total = 0;
  for (uint32_t p = 0; p <= kMaxThreads; ++p) total += (l.counters[p].*field).load(std::memory_order_relaxed);
  return total;
}

uint64_t endedTotal() {
  Lib& l = lib();
  uint64_t total = 0;
  for (uint32_t p = 0; p <= kMaxThreads; ++p) {
    const Counters& c = l.counters[p];
    total += c.sent.load(std::memory_order_relaxed) + c.sendFailed.load(std::memory_order_relaxed);
    for (const auto& f : c.freed) total += f.load(std::memory_order_relaxed);
  }
  return total;
}

// --- options -----------------------------------------------------------------------------

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    if (comma > pos) out.push_back(text.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return out;
}

bool parseUint(const char* text, uint64_t* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || text[0] == '-') return false;
  *out = v;
  return true;
}

void envUint(const char* name, uint64_t* out, uint64_t min, uint64_t max) {
  const char* v = std::getenv(name);
  if (v == nullptr) return;
  uint64_t n = 0;
  if (!parseUint(v, &n) || n < min || n > max) {
    std::fprintf(stderr, "taplet: ignoring %s=\"%s\"\n", name, v);
    return;
  }
  *out = n;
}

bool envFlag(const char* name, bool def) {
  const char* v = std::getenv(name);
  if (v == nullptr) return def;
  return std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0 || std::strcmp(v, "yes") == 0;
}

}  // namespace

namespace taplet {
namespace control {

Options optionsFromEnvironment() {
  Options o;
  if (const char* v = std::getenv("TAPLET_CAPTURE")) o.captures = splitList(v);
  envUint("TAPLET_LOOP", &o.loop, 1, 1ull << 32);
  if (const char* v = std::getenv("TAPLET_IFACE")) o.iface = v;
  o.hold = envFlag("TAPLET_HOLD", false);
  if (const char* v = std::getenv("TAPLET_SUMMARY")) o.summaryPath = v;
  if (const char* v = std::getenv("TAPLET_OUT")) o.outPath = v;
  if (const char* v = std::getenv("TAPLET_FILTERS")) {
    // NAME[:INDEX], a leading '!' for a filter the library does not report.
    for (const std::string& item : splitList(v)) {
      Filter f;
      std::string name = item;
      if (!name.empty() && name[0] == '!') { f.known = false; name.erase(0, 1); }
      const size_t colon = name.rfind(':');
      uint64_t index = o.filters.size() + 1;
      if (colon != std::string::npos) {
        if (!parseUint(name.c_str() + colon + 1, &index) || index > 0xFFFFFFFFu) {
          std::fprintf(stderr, "taplet: ignoring filter \"%s\"\n", item.c_str());
          continue;
        }
        name.erase(colon);
      }
      if (name.empty() || name.size() > 63) {
        std::fprintf(stderr, "taplet: ignoring filter \"%s\"\n", item.c_str());
        continue;
      }
      f.name = name;
      f.index = static_cast<uint32_t>(index);
      o.filters.push_back(f);
    }
  }
  uint64_t threads = 3;
  envUint("TAPLETLIB_NUM_SHMDEV", &threads, 1, kMaxThreads);
  envUint("TAPLET_THREADS", &threads, 1, kMaxThreads);
  o.threads = static_cast<uint32_t>(threads);
  uint64_t slots = o.slots;
  envUint("TAPLET_SLOTS", &slots, 256, 1u << 24);
  o.slots = static_cast<uint32_t>(slots);
  if (const char* v = std::getenv("TAPLET_WAIT")) {
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    if (*v != '\0' && *end == '\0' && d >= 0 && d < 86400) o.waitSeconds = d;
    else std::fprintf(stderr, "taplet: ignoring TAPLET_WAIT=\"%s\"\n", v);
  }
  o.copyMode = envFlag("TAPLET_COPY_MODE", false);
  envUint("TAPLET_REVAL_EVERY", &o.revalEvery, 0, ~0ull);
  envUint("TAPLET_SEND_FAIL_EVERY", &o.sendFailEvery, 0, ~0ull);
  envUint("TAPLET_IDS_EVERY", &o.idsEvery, 0, ~0ull);
  uint64_t seg = o.segmentSize;
  envUint("TAPLET_SEGMENT", &seg, 64, 1u << 20);
  o.segmentSize = static_cast<uint32_t>(seg);
  o.journalSends = envFlag("TAPLET_JOURNAL_SENDS", true);
  o.exitOnInputError = true;
  return o;
}

void setOptions(const Options& options) {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.options = options;
  l.optionsOverride = true;
}

void clearOptions() {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.optionsOverride = false;
}

}  // namespace control
}  // namespace taplet

namespace {

Options currentOptions() {
  Lib& l = lib();
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.optionsOverride) return l.options;
  }
  return taplet::control::optionsFromEnvironment();
}

void libLog(TapletLogCallback log, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void libLog(TapletLogCallback log, int level, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (level == 2) std::fprintf(stderr, "taplet: %s\n", buf);
  if (log != nullptr) log(level, buf);
}

uint64_t connIdFor(uint64_t base, uint64_t round) {
  uint64_t id = round == 0 ? base : taplet::mix64(base + round * 0x9E3779B97F4A7C15ull);
  return id == 0 ? 1 : id;
}

struct Feed {
  std::shared_ptr<const taplet::Capture> capture;
  std::shared_ptr<const FilterTable> filters;
  Options options;
  TapletPacketCallback onPacket;
  void* context;
  std::atomic<bool> aborted{false};
  std::string inputError;  // the capture that could not be read, and why
};

// A connection's data-path selector varies with the connection; for a replay it also sends the
// connection back through the queue of the thread that delivers it (connId modulo threads).
uint32_t dpuSelectorFor(uint64_t connId, uint32_t threads) {
  const uint32_t spread = static_cast<uint32_t>(taplet::mix64(connId ^ 0xD1B54A32D192ED03ull) >> 34);
  const uint32_t q = threads == 0 ? 0 : static_cast<uint32_t>(connId % threads);
  return spread * kDpQueues + q % kDpQueues;
}

uint32_t filterFor(const FilterTable& filters, uint64_t base) {
  return static_cast<uint32_t>((base >> 33) % filters.size());
}
uint32_t filterFor(const Feed& f, uint64_t base) { return filterFor(*f.filters, base); }

// Packets between two drains of a delivery thread's own data-path queue.
constexpr uint64_t kDrainEvery = 32;
// Packets a delivery thread hands to the callback at once.
constexpr size_t kBurst = 256;

bool drainQueue(int q);

void deliverShard(Feed& f, uint32_t t) {
  Lib& l = lib();
  const taplet::Capture& cap = *f.capture;
  const uint32_t threads = f.options.threads;
  uint64_t count = 0;
  uint64_t handed = 0;
  uint32_t revalSeq = 0;
  // Connections of this thread go back through data-path queue t (see dpuSelectorFor), which it
  // drains itself; a thread beyond the queue count drains none.
  const int drainQ = t < static_cast<uint32_t>(kDpQueues) ? static_cast<int>(t) : -1;
  struct Owner {
    int q;
    explicit Owner(int queue) : q(queue) {
      if (q >= 0) lib().dpOwned[q].store(true);
    }
    ~Owner() {
      if (q < 0) return;
      Lib& lb = lib();
      {
        std::lock_guard<std::mutex> lock(lb.dpMutex);
        lb.dpOwned[q].store(false);
      }
      lb.dpCond.notify_all();
    }
  } owner(drainQ);
  // Packets are handed to the callback in bursts, as a receive ring gives them: the daemon's
  // consumer then wakes once per burst rather than for every few packets.
  std::vector<PacketDesc> burst;
  burst.reserve(kBurst);
  auto handOver = [&]() {
    for (PacketDesc& d : burst) {
      ++handed;
      f.onPacket(f.context, &d);
      // IDS verdicts now and then, on this library thread: drop and bypass in turn.
      if (f.options.idsEvery != 0 && handed % f.options.idsEvery == 0) {
        if ((handed / f.options.idsEvery) % 2 == 1) {
          if (TapletDropIdsFlowCallback cb = l.dropCb.load()) cb(d.connId, handed);
        } else if (TapletBypassIdsFlowCallback cb = l.bypassCb.load()) {
          cb(d.connId, handed, 1);
        }
      }
    }
    burst.clear();
  };
  // Every way out hands over what was published: those packets are counted as delivered.
  struct HandOverAtExit {
    decltype(handOver)& fn;
    ~HandOverAtExit() { fn(); }
  } atExit{handOver};
  for (uint64_t round = 0; round < f.options.loop; ++round) {
    for (const taplet::FramePacket& pkt : cap.packets) {
      if (l.stop.load(std::memory_order_relaxed) || f.aborted.load(std::memory_order_relaxed)) return;
      const uint64_t base = cap.conns[pkt.conn].baseHash;
      const uint64_t connId = connIdFor(base, round);
      if (connId % threads != t) continue;
      uint64_t handle = 0;
      // Before waiting for slots: packets held back for a burst go out (only their ending may
      // free the slots), and ending packets of its own frees slots sooner than any sleep.
      Slot* s = allocSlot(t, &handle, &l.stop, f.options.waitSeconds, [&] {
        handOver();
        return drainQ >= 0 && drainQueue(drainQ);
      });
      if (s == nullptr) {
        if (!l.stop.load()) {
          report("no free packet slot for " + std::to_string(f.options.waitSeconds) +
                 " s: packets are not being ended; input abandoned");
          f.aborted.store(true);
        }
        return;
      }
      const uint32_t filter = filterFor(f, base);
      const FilterEntry& fe = (*f.filters)[filter];
      uint8_t kind = pkt.ends ? kTapletKindEnd : kTapletKindNormal;
      if (f.options.copyMode) kind = kTapletKindCopy;
      const uint8_t* bytes = cap.bytes.data() + pkt.offset;
      if (round > 0) {
        taplet::copyShifted(s->own, bytes, pkt.length, pkt.family, round);
        bytes = s->own.data();
      }
      publish(*s, handle, bytes, pkt.length, f.options.segmentSize, fe.hash, connId, pkt.type,
              kind, filter, pkt.tsSec, pkt.tsUsec);
      countDelivery(t, pkt.length, filter);
      burst.emplace_back();
      PacketDesc& d = burst.back();
      std::memset(&d, 0, sizeof d);
      d.filterHash = fe.hash;
      d.type = pkt.type;
      d.kind = kind;
      d.packet = handle;
      d.connId = connId;
      d.pktLen = pkt.length;
      d.segCount = s->segs.load(std::memory_order_relaxed);
      d.dpuSelector = dpuSelectorFor(connId, threads);
      ++count;
      if (f.options.revalEvery != 0 && count % f.options.revalEvery == 0) {
        d.flags = kTapletFlagRevalidate;
        d.revalParam = (t << 24) | (revalSeq++ & 0xFFFFFF);
      }
      if (burst.size() >= kBurst) handOver();
      if (drainQ >= 0 && count % kDrainEvery == 0) drainQueue(drainQ);
    }
  }
}

std::string summaryJson(const Summary& s) {
  using oxilfw::journal::quote;
  std::string j = "{\"delivered\":" + std::to_string(s.delivered) + ",\"sent\":" +
                  std::to_string(s.sent) + ",\"send_failed\":" + std::to_string(s.sendFailed) +
                  ",\"freed\":{";
  bool first = true;
  for (const auto& [reason, n] : s.freed) {
    j += (first ? "\"" : ",\"") + std::to_string(reason) + "\":" + std::to_string(n);
    first = false;
  }
  j += "},\"leaked\":" + std::to_string(s.leaked) + ",\"errors\":" + std::to_string(s.errors) +
       ",\"use_after_end\":" + std::to_string(s.useAfterEnd) + ",\"mismatched\":" +
       std::to_string(s.mismatched) + ",\"skipped\":{\"non_ip\":" + std::to_string(s.skippedNonIp) +
       ",\"short\":" + std::to_string(s.skippedShort) + "},\"rounds\":" + std::to_string(s.rounds) +
       ",\"fw_leaked\":" + std::to_string(s.fwLeaked) + ",\"input_errors\":[";
  for (size_t i = 0; i < s.inputErrors.size(); ++i) j += (i ? "," : "") + quote(s.inputErrors[i]);
  j += "],\"leaked_handles\":[";
  for (size_t i = 0; i < s.leakedHandles.size(); ++i) j += (i ? "," : "") + quote(s.leakedHandles[i]);
  j += "],\"connections\":[";
  for (size_t i = 0; i < s.connections.size(); ++i) {
    const auto& c = s.connections[i];
    j += std::string(i ? "," : "") + "{\"conn\":" + std::to_string(c.connId) + ",\"filter\":" +
         quote(c.filter) + ",\"proto\":" + quote(c.proto) + ",\"client\":" + quote(c.client) +
         ",\"server\":" + quote(c.server) + "}";
  }
  return j + "]}";
}

Summary countsNow() {
  Lib& l = lib();
  Summary s;
  s.delivered = sumCounter(&Counters::delivered);
  s.sent = sumCounter(&Counters::sent);
  s.sendFailed = sumCounter(&Counters::sendFailed);
  for (uint32_t r = 0; r < 5; ++r) {
    uint64_t n = 0;
    for (uint32_t p = 0; p <= kMaxThreads; ++p) n += l.counters[p].freed[r].load(std::memory_order_relaxed);
    if (r < 4 || n > 0) s.freed[r < 4 ? r : 4] = n;
  }
  s.errors = l.errorCount.load();
  s.useAfterEnd = l.useAfterEnd.load();
  s.mismatched = l.mismatched.load();
  return s;
}

// Lists the connections of the last feed's summary and builds its JSON, once; the JSON.
const std::string& completeLastLocked(Lib& l) {
  if (!l.lastCapture || !l.lastFilters) return l.lastJson;
  Summary& s = l.last;
  const FilterTable& filters = *l.lastFilters;
  for (uint64_t r = 0; r < s.rounds && s.connections.size() < kMaxSummaryConnections; ++r) {
    for (const taplet::ConnInfo& c : l.lastCapture->conns) {
      if (s.connections.size() == kMaxSummaryConnections) break;
      uint8_t client[16], server[16];
      std::memcpy(client, c.clientAddr, 16);
      std::memcpy(server, c.serverAddr, 16);
      taplet::shiftAddress(client, c.family, r);
      taplet::shiftAddress(server, c.family, r);
      s.connections.push_back({connIdFor(c.baseHash, r), filters[filterFor(filters, c.baseHash)].filter.name,
                               c.proto, taplet::endpointText(c.family, client, c.clientPort),
                               taplet::endpointText(c.family, server, c.serverPort)});
    }
  }
  l.lastJson = summaryJson(s);
  l.lastCapture.reset();
  l.lastFilters.reset();
  return l.lastJson;
}

// Waits (bounded) for every packet and firewall handle to end, then reports what did not.
Summary finish(Feed& f, uint64_t rounds, TapletLogCallback log) {
  Lib& l = lib();
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(f.options.waitSeconds));
  while (Clock::now() < deadline && !l.shutdown.load() &&
         sumCounter(&Counters::delivered) != endedTotal())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Attribute records may still be on their way to the firewall after the last packet ended.
  const auto fwDeadline = std::min(deadline, Clock::now() + std::chrono::seconds(2));
  while (Clock::now() < fwDeadline && !l.shutdown.load() && oxilfw::control::liveHandleCount() != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  Summary s = countsNow();
  s.rounds = rounds;
  s.skippedNonIp = f.capture->skippedNonIp;
  s.skippedShort = f.capture->skippedShort;
  s.inputErrors = f.capture->warnings;
  s.inputError = f.inputError;
  for (uint32_t i = 0; i < l.slotCount; ++i) {
    const uint64_t w = l.slots[i].word.load(std::memory_order_acquire);
    if ((w & 1) == 0) continue;
    ++s.leaked;
    const uint64_t handle = ((w >> 1) << 32) | (i + 1);
    const std::string text =
        hex(handle) + " conn " + std::to_string(l.slots[i].connId.load(std::memory_order_relaxed));
    if (s.leakedHandles.size() < kMaxErrorTexts) s.leakedHandles.push_back(text);
    report("packet " + text + " never ended");
  }
  const std::vector<std::string> fwLeaks = oxilfw::control::leakReport();
  s.fwLeaked = fwLeaks.size();
  for (const std::string& text : fwLeaks) report("firewall " + text + " never released");
  oxilfw::control::journalLeaks();
  std::string freed;
  for (const auto& [reason, n] : s.freed) freed += " freed[" + std::to_string(reason) + "]=" + std::to_string(n);
  char counts[512];
  std::snprintf(counts, sizeof counts,
                "summary delivered=%" PRIu64 " sent=%" PRIu64 " send_failed=%" PRIu64 "%s leaked=%" PRIu64
                " errors=%" PRIu64 " fw_leaked=%" PRIu64,
                s.delivered, s.sent, s.sendFailed, freed.c_str(), s.leaked, s.errors, s.fwLeaked);
  std::string line = counts;
  if (!s.inputError.empty()) line += " input_error=\"" + s.inputError + "\"";
  if (log != nullptr) log(1, line.c_str());
  std::string json;
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    l.last = s;
    l.lastJson.clear();
    l.lastCapture = f.capture;
    l.lastFilters = f.filters;
    if (!f.options.summaryPath.empty()) json = completeLastLocked(l);
  }
  bool written = false;
  // A refused replay delivered nothing and writes no summary: its file would read as a run.
  if (!f.options.summaryPath.empty() && f.inputError.empty()) {
    FILE* out = std::fopen(f.options.summaryPath.c_str(), "w");
    if (out != nullptr) {
      written = std::fprintf(out, "%s\n", json.c_str()) > 0;
      written = (std::fclose(out) == 0) && written;
    }
    if (!written) std::fprintf(stderr, "taplet: cannot write summary %s\n", f.options.summaryPath.c_str());
  }
  if (!written) std::fprintf(stderr, "taplet: %s\n", line.c_str());
  return s;
}

void blockUntilShutdown() {
  Lib& l = lib();
  std::unique_lock<std::mutex> lock(l.mutex);
  l.blockCond.wait(lock, [&] { return l.shutdown.load(); });
}

void openOutput(const Options& o) {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.mutex);
  if (l.outDumper != nullptr || o.outPath.empty()) return;
  l.outPcap = pcap_open_dead(DLT_EN10MB, 262144);
  l.outDumper = pcap_dump_open(l.outPcap, o.outPath.c_str());
  if (l.outDumper == nullptr) {
    std::fprintf(stderr, "taplet: cannot open %s: %s\n", o.outPath.c_str(), pcap_geterr(l.outPcap));
    pcap_close(l.outPcap);
    l.outPcap = nullptr;
    return;
  }
  l.outOpen.store(true, std::memory_order_release);
}

void closeOutputLocked(Lib& l) {
  l.outOpen.store(false, std::memory_order_release);
  if (l.outDumper != nullptr) pcap_dump_close(l.outDumper);
  if (l.outPcap != nullptr) pcap_close(l.outPcap);
  l.outDumper = nullptr;
  l.outPcap = nullptr;
}

int liveFeed(Feed& f, TapletLogCallback log) {
  Lib& l = lib();
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t* p = pcap_open_live(f.options.iface.c_str(), 65535, 1, 100, err);
  if (p == nullptr) {
    libLog(log, 2, "cannot capture on %s: %s", f.options.iface.c_str(), err);
    return 1;
  }
  const int dlt = pcap_datalink(p);
  if (!taplet::linkTypeSupported(dlt)) {
    libLog(log, 2, "%s: unsupported link type %d", f.options.iface.c_str(), dlt);
    pcap_close(p);
    return 1;
  }
  libLog(log, 1, "capturing live on %s", f.options.iface.c_str());
  {
    std::lock_guard<std::mutex> lock(l.liveMutex);
    l.live = p;
  }
  while (!l.stop.load() && !l.shutdown.load()) {
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    const int rc = pcap_next_ex(p, &hdr, &data);
    if (rc == 0) continue;
    if (rc != 1) break;
    std::vector<uint8_t> frame;
    taplet::ConnTuple t;
    bool fromA = true, ends = false;
    if (taplet::parseFrame(dlt, data, hdr->caplen, frame, t, fromA, ends) != 1) continue;
    const uint64_t base = taplet::hashTuple(t);
    uint64_t handle = 0;
    Slot* s = allocSlot(0, &handle, &l.stop, f.options.waitSeconds);
    if (s == nullptr) continue;
    s->own.swap(frame);
    const uint32_t filter = filterFor(f, base);
    const FilterEntry& fe = (*f.filters)[filter];
    const uint8_t kind = f.options.copyMode ? kTapletKindCopy : ends ? kTapletKindEnd : kTapletKindNormal;
    const uint32_t len = static_cast<uint32_t>(s->own.size());
    publish(*s, handle, s->own.data(), len, f.options.segmentSize, fe.hash, base, fromA ? 1 : 2,
            kind, filter, hdr->ts.tv_sec, static_cast<int32_t>(hdr->ts.tv_usec));
    countDelivery(0, len, filter);
    PacketDesc d;
    std::memset(&d, 0, sizeof d);
    d.filterHash = fe.hash;
    d.type = fromA ? 1 : 2;
    d.kind = kind;
    d.packet = handle;
    d.connId = base;
    d.pktLen = len;
    d.segCount = s->segs.load(std::memory_order_relaxed);
    d.dpuSelector = static_cast<uint32_t>(taplet::mix64(base ^ 0xD1B54A32D192ED03ull) >> 32);
    f.onPacket(f.context, &d);
  }
  {
    std::lock_guard<std::mutex> lock(l.liveMutex);
    l.live = nullptr;
  }
  pcap_close(p);
  return 0;
}

void breakLiveCapture(Lib& l) {
  std::lock_guard<std::mutex> lock(l.liveMutex);
  if (l.live != nullptr) pcap_breakloop(l.live);
}

// Packets ended on this thread; the data-path poll threads use it to see whether a drain did work.
thread_local uint64_t endedHere = 0;

int32_t endCommon(uint64_t handle, bool send, uint32_t action, uint32_t type, uint64_t filterHash,
                  uint32_t reason) {
  Lib& l = lib();
  ++endedHere;
  Ended e{};
  if (!endPacket(handle, send ? "SendPkt" : "PktFree", &e)) return 9;
  Counters& c = l.counters[partitionOf(handle)];
  const uint32_t filter = e.meta >> 16;
  const uint8_t kind = static_cast<uint8_t>(e.meta >> 8);
  if (!send) {
    c.freed[reason < 4 ? reason : 4].fetch_add(1, std::memory_order_relaxed);
    if (reason == 1 || reason == 2) c.freedError.fetch_add(1, std::memory_order_relaxed);
    if (kind == kTapletKindCopy) c.freedCopy.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  if (filterHash != e.filterHash || type != (e.meta & 0xFF)) {
    l.mismatched.fetch_add(1, std::memory_order_relaxed);
    report("SendPkt of packet " + hex(handle) + " with filter hash " + hex(filterHash) + " type " +
           std::to_string(type) + ", the packet has " + hex(e.filterHash) + " type " +
           std::to_string(e.meta & 0xFF));
  }
  // Sends are only numbered for scripted failures: one counter for every thread's sends would
  // be a cache line they all fight over.
  const uint64_t every = l.sendFailEvery.load(std::memory_order_relaxed);
  if (every != 0 && (l.sendCalls.fetch_add(1, std::memory_order_relaxed) + 1) % every == 0) {
    c.sendFailed.fetch_add(1, std::memory_order_relaxed);
    return 5;
  }
  c.sent.fetch_add(1, std::memory_order_relaxed);
  if (filter < kMaxFilters) c.filterOut[filter].fetch_add(1, std::memory_order_relaxed);
  if (l.journalSends.load(std::memory_order_relaxed) && oxilfw::journal::enabled()) {
    auto table = filterTable();
    const std::string name = filter < table->size() ? (*table)[filter].filter.name : "";
    oxilfw::journal::append("\"op\":\"send\",\"filter\":" + oxilfw::journal::quote(name) +
                            ",\"conn\":" + std::to_string(e.connId) + ",\"packet\":\"" + hex(handle) +
                            "\",\"action\":" + std::to_string(action) + ",\"type\":" +
                            std::to_string(type) + ",\"kind\":" + std::to_string(kind) +
                            ",\"len\":" + std::to_string(e.len));
  }
  if (l.outOpen.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.outDumper != nullptr && e.data != nullptr) {
      pcap_pkthdr h{};
      h.ts.tv_sec = e.tsSec;
      h.ts.tv_usec = e.tsUsec;
      h.caplen = h.len = e.len;
      pcap_dump(reinterpret_cast<u_char*>(l.outDumper), &h, e.data);
    }
  }
  return 0;
}

// Calls the data-path callback for queue `q` unless another caller is in it. True when the
// call ended at least one packet.
bool drainQueue(int q) {
  Lib& l = lib();
  TapletDpUpdateCallback cb = l.dpCallback.load(std::memory_order_acquire);
  if (cb == nullptr || l.dpStop.load(std::memory_order_relaxed)) return false;
  if (l.dpCalling[q].exchange(true, std::memory_order_acquire)) return false;
  const uint64_t before = endedHere;
  cb(l.dpContext.load(std::memory_order_acquire), q);
  l.dpCalling[q].store(false, std::memory_order_release);
  return endedHere != before;
}

}  // namespace

int InitTapletUser(int mode, TapletPacketCallback onPacket, TapletLogCallback log, void* context) {
  Lib& l = lib();
  if (mode != 1 || onPacket == nullptr) {
    libLog(log, 2, "InitTapletUser: invalid arguments");
    return 22;
  }
  bool expected = false;
  if (!l.feeding.compare_exchange_strong(expected, true)) {
    libLog(log, 2, "InitTapletUser: a feed is already running");
    return 16;
  }
  struct Done {
    ~Done() { lib().feeding.store(false); }
  } done;
  Feed f;
  f.options = currentOptions();
  f.onPacket = onPacket;
  f.context = context;
  if (!f.options.filters.empty()) {
    std::atomic_store(&l.filters, makeTable(f.options.filters));
    l.filtersGeneration.fetch_add(1);
  }
  f.filters = filterTable();
  l.sendFailEvery.store(f.options.sendFailEvery);
  l.journalSends.store(f.options.journalSends);
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    ensureSlotsLocked(l, f.options.slots, kMaxThreads);
  }
  if (f.options.threads > kMaxThreads || f.options.threads == 0) f.options.threads = 3;
  openOutput(f.options);

  if (!f.options.iface.empty()) {
    f.capture = std::make_shared<taplet::Capture>();
    const int rc = liveFeed(f, log);
    if (rc != 0) return rc;
    finish(f, 1, log);
    blockUntilShutdown();
    return 0;
  }
  if (f.options.captures.empty()) {
    libLog(log, 2, "no input: set TAPLET_CAPTURE or TAPLET_IFACE");
    return 2;
  }
  auto cap = std::make_shared<taplet::Capture>();
  // A replay is refused whole when any of its captures cannot be read: nothing is delivered,
  // so a run never programs half of what it was asked to replay.
  size_t readCount = 0;
  for (const std::string& path : f.options.captures) {
    std::string error;
    if (!taplet::loadCapture(path, *cap, error)) {
      libLog(log, 2, "cannot read capture %s", error.c_str());
      f.inputError = error;
      cap = std::make_shared<taplet::Capture>();
      readCount = 0;
      break;
    }
    ++readCount;
  }
  for (const std::string& w : cap->warnings) libLog(log, 2, "%s", w.c_str());
  f.capture = cap;
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    l.store = cap;  // kept until reset: late readers of a packet's bytes stay safe
  }
  libLog(log, 1, "replaying %zu packets of %zu connections from %zu captures, %" PRIu64 " rounds",
         cap->packets.size(), cap->conns.size(), readCount, f.options.loop);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < f.options.threads; ++t) threads.emplace_back(deliverShard, std::ref(f), t);
  for (auto& t : threads) t.join();
  finish(f, f.options.loop, log);
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.outDumper != nullptr) pcap_dump_flush(l.outDumper);
  }
  if (f.options.hold || l.stop.load()) blockUntilShutdown();
  if (f.inputError.empty()) return 0;
  if (!f.options.exitOnInputError) return kTapletExitInputError;
  // The caller would take any other return for a library not up yet and start it again later.
  libLog(log, 2, "replay ended by an unreadable capture: exiting with status %d",
         kTapletExitInputError);
  std::fflush(nullptr);
  _exit(kTapletExitInputError);
}

int32_t SendPkt(uint64_t filterHash, uint32_t action, uint32_t type, uint64_t packet, bool flag) {
  (void)flag;
  return endCommon(packet, true, action, type, filterHash, 0);
}

int32_t PktFree(uint64_t packet, uint32_t reason) { return endCommon(packet, false, 0, 0, 0, reason); }

void* GetPktBuf(uint64_t packet, void* buffer, uint64_t bufferSize, uint32_t packetLength) {
  (void)packetLength;
  Slot* s = liveSlot(packet, "GetPktBuf");
  if (s == nullptr) return nullptr;
  const uint8_t* data = s->data.load(std::memory_order_relaxed);
  const uint32_t len = s->len.load(std::memory_order_relaxed);
  void* result;
  if (s->segs.load(std::memory_order_relaxed) < 2) {
    result = const_cast<uint8_t*>(data);
  } else {
    if (buffer == nullptr || bufferSize < len) return nullptr;
    std::memcpy(buffer, data, len);
    result = buffer;
  }
  return result;
}

uint32_t GetPktLen(uint64_t packet) {
  Slot* s = liveSlot(packet, "GetPktLen");
  if (s == nullptr) return 0;
  const uint32_t len = s->len.load(std::memory_order_relaxed);
  // The length is asked for right before the bytes: start fetching the headers and the first
  // payload bytes now, they were written on the delivering core.
  const uint8_t* data = s->data.load(std::memory_order_relaxed);
  for (uint32_t off = 0; off < len && off < 256; off += 64) __builtin_prefetch(data + off);
  return len;
}

uint32_t GetSegCount(uint64_t packet) {
  Slot* s = liveSlot(packet, "GetSegCount");
  return s == nullptr ? 0 : s->segs.load(std::memory_order_relaxed);
}

uint64_t GetPktFreeCount() {
  Lib& l = lib();
  uint64_t n = 0;
  for (uint32_t p = 0; p <= kMaxThreads; ++p)
    for (const auto& f : l.counters[p].freed) n += f.load(std::memory_order_relaxed);
  return n;
}
uint64_t GetPktFreeCountError() { return sumCounter(&Counters::freedError); }
uint64_t GetPktFreeCountCopy() { return sumCounter(&Counters::freedCopy); }
uint64_t GetPktOutCount() { return sumCounter(&Counters::sent); }

int stop_ovex_service() {
  lib().stop.store(true);
  breakLiveCapture(lib());
  return 0;
}

int dp_update_thread_connect(TapletDpUpdateCallback callback, void* context) {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.dpContext.store(context);
  l.dpCallback.store(callback);
  l.dpConnects.fetch_add(1);
  if (!l.dpThreads.empty()) return 0;
  l.dpStop.store(false);
  for (int q = 0; q < kDpQueues; ++q) {
    l.dpThreads.emplace_back([q] {
      Lib& lb = lib();
      int idle = 0;
      while (!lb.dpStop.load(std::memory_order_relaxed)) {
        if (lb.dpOwned[q].load(std::memory_order_relaxed)) {
          std::unique_lock<std::mutex> lock(lb.dpMutex);
          lb.dpCond.wait(lock, [&] { return !lb.dpOwned[q].load() || lb.dpStop.load(); });
          idle = 0;
          continue;
        }
        if (drainQueue(q)) {
          idle = 0;
          continue;
        }
        // Nothing moved: back off up to 2 ms so an idle daemon costs little.
        idle = std::min(idle + 1, 6);
        std::this_thread::sleep_for(std::chrono::microseconds(30 << idle));
      }
    });
  }
  return 0;
}

bool GetFilterInfoFromHash(uint64_t filterHash, char* name, uint32_t nameCapacity, uint32_t* index) {
  // Called for every flow the daemon programs, from many threads: each keeps its own reference
  // to the table instead of taking the shared one (a lock and a shared count) per call.
  struct Cached {
    uint64_t generation = ~0ull;
    std::shared_ptr<const FilterTable> table;
  };
  static thread_local Cached cached;
  Lib& l = lib();
  const uint64_t generation = l.filtersGeneration.load(std::memory_order_acquire);
  if (cached.generation != generation || !cached.table) {
    cached.table = filterTable();
    cached.generation = generation;
  }
  const std::shared_ptr<const FilterTable>& table = cached.table;
  for (const FilterEntry& e : *table) {
    if (e.hash != filterHash || !e.filter.known) continue;
    if (name != nullptr && nameCapacity > 0) {
      const size_t n = std::min<size_t>(e.filter.name.size(), nameCapacity);
      std::memcpy(name, e.filter.name.data(), n);
      name[n] = '\0';
    }
    if (index != nullptr) *index = e.filter.index;
    return true;
  }
  return false;
}

int TapletRegisterDropIDSFlow(TapletDropIdsFlowCallback callback) {
  lib().dropCb.store(callback);
  return 0;
}

int TapletRegisterBypassIDSFlow(TapletBypassIdsFlowCallback callback) {
  lib().bypassCb.store(callback);
  return 0;
}

int GetTapletUserStats(TapletUserStats* stats) {
  if (stats == nullptr) return 22;
  Lib& l = lib();
  std::memset(stats, 0, sizeof *stats);
  const Summary s = countsNow();
  uint64_t freed = 0;
  for (const auto& [r, n] : s.freed) freed += n;
  stats->bitmap_set = filterTable()->size();
  stats->libtpluser_in = s.delivered;
  stats->libtpluser_out = s.sent;
  stats->lumo_in = s.delivered;
  stats->lumo_out = s.sent + freed;
  stats->reject_out = freed;
  stats->libtplsend_error = s.sendFailed;
  uint64_t sizes[4] = {};
  for (uint32_t p = 0; p <= kMaxThreads; ++p)
    for (int b = 0; b < 4; ++b) sizes[b] += l.counters[p].sizes[b].load(std::memory_order_relaxed);
  stats->pkt_size_lt_128b = sizes[0];
  stats->pkt_size_lt_2kb = sizes[1];
  stats->pkt_size_lt_10kb = sizes[2];
  stats->pkt_size_lt_64kb = sizes[3];
  return 0;
}

namespace {
bool filterCounts(uint32_t filter, IdsFilterStats* out) {
  Lib& l = lib();
  std::memset(out, 0, sizeof *out);
  for (uint32_t p = 0; p <= kMaxThreads; ++p) {
    out->pkts_ids_in += l.counters[p].filterIn[filter].load(std::memory_order_relaxed);
    out->pkts_ids_out += l.counters[p].filterOut[filter].load(std::memory_order_relaxed);
  }
  return true;
}
}  // namespace

int GetTPLIdsFilterStats(const char* filterName, IdsFilterStats* stats) {
  if (filterName == nullptr || stats == nullptr) return 22;
  auto table = filterTable();
  for (uint32_t i = 0; i < table->size(); ++i)
    if ((*table)[i].filter.known && (*table)[i].filter.name == filterName) return filterCounts(i, stats) ? 0 : 5;
  return 2;
}

int DumpTPLIdsFilterStats(const char* path) {
  if (path == nullptr || *path == '\0') return 22;
  std::string dir(path);
  const size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    dir.erase(slash);
    for (size_t pos = 1; pos <= dir.size(); ++pos)
      if (pos == dir.size() || dir[pos] == '/') ::mkdir(dir.substr(0, pos).c_str(), 0755);
  }
  FILE* out = std::fopen(path, "w");
  if (out == nullptr) return errno == 0 ? 5 : errno;
  auto table = filterTable();
  bool ok = true;
  for (uint32_t i = 0; i < table->size(); ++i) {
    if (!(*table)[i].filter.known) continue;
    IdsFilterStats s;
    filterCounts(i, &s);
    ok = std::fprintf(out,
                      "filter: %s index: %u pkts_ids_in: %" PRIu64 " pkts_ids_out: %" PRIu64
                      " oversub_bypass: %" PRIu64 " oversub_drop: %" PRIu64 "\n",
                      (*table)[i].filter.name.c_str(), (*table)[i].filter.index, s.pkts_ids_in,
                      s.pkts_ids_out, s.oversub_bypass, s.oversub_drop) > 0 && ok;
  }
  ok = std::fclose(out) == 0 && ok;
  return ok ? 0 : 5;
}

namespace taplet {
namespace control {

void shutdown() {
  Lib& l = lib();
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    l.shutdown.store(true);
  }
  l.blockCond.notify_all();
  breakLiveCapture(l);
}

void reset() {
  Lib& l = lib();
  std::vector<std::thread> dp;
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    {
      std::lock_guard<std::mutex> dpLock(l.dpMutex);
      l.dpStop.store(true);
    }
    dp.swap(l.dpThreads);
  }
  l.dpCond.notify_all();
  for (auto& t : dp) t.join();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.dpCallback.store(nullptr);
  l.dpContext.store(nullptr);
  l.dpConnects.store(0);
  l.dropCb.store(nullptr);
  l.bypassCb.store(nullptr);
  l.slots.reset();
  l.slotCount = l.partitionSize = l.partitions = 0;
  for (Counters& c : l.counters) {
    c.delivered = 0; c.sent = 0; c.sendFailed = 0; c.freedError = 0; c.freedCopy = 0; c.cursor = 0;
    for (auto& f : c.freed) f = 0;
    for (auto& f : c.sizes) f = 0;
    for (auto& f : c.filterIn) f = 0;
    for (auto& f : c.filterOut) f = 0;
  }
  std::atomic_store(&l.filters, std::shared_ptr<const FilterTable>());
  l.filtersGeneration.fetch_add(1);
  l.store.reset();
  l.stop = false;
  l.shutdown = false;
  l.errorCount = 0; l.useAfterEnd = 0; l.mismatched = 0; l.sendCalls = 0; l.sendFailEvery = 0;
  l.journalSends = true;
  l.errorTexts.clear();
  l.stderrLines = 0;
  closeOutputLocked(l);
  l.last = Summary();
  l.lastJson.clear();
  l.lastCapture.reset();
  l.lastFilters.reset();
}

Summary lastSummary() {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.mutex);
  completeLastLocked(l);
  return l.last;
}

std::string lastSummaryJson() {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.mutex);
  return completeLastLocked(l);
}

Summary currentCounts() { return countsNow(); }

std::vector<std::string> errors() {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.mutex);
  return l.errorTexts;
}

uint64_t injectPacket(const std::vector<uint8_t>& bytes, uint64_t filterHash, uint64_t connId,
                      uint8_t type, uint8_t kind, PacketDesc* desc) {
  Lib& l = lib();
  static std::mutex injectMutex;  // tests may inject from several threads
  std::lock_guard<std::mutex> injectLock(injectMutex);
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    ensureSlotsLocked(l, taplet::control::Options{}.slots, kMaxThreads);
  }
  uint64_t handle = 0;
  Slot* s = allocSlot(kMaxThreads, &handle, nullptr, 0);
  if (s == nullptr) return 0;
  s->own = bytes;
  auto table = filterTable();
  uint32_t filter = kMaxFilters - 1;
  for (uint32_t i = 0; i < table->size(); ++i)
    if ((*table)[i].hash == filterHash) filter = i;
  const uint32_t len = static_cast<uint32_t>(bytes.size());
  publish(*s, handle, s->own.data(), len, 1500, filterHash, connId, type, kind, filter, 0, 0);
  countDelivery(kMaxThreads, len, filter);
  if (desc != nullptr) {
    std::memset(desc, 0, sizeof *desc);
    desc->filterHash = filterHash;
    desc->type = type;
    desc->kind = kind;
    desc->packet = handle;
    desc->connId = connId;
    desc->pktLen = len;
    desc->segCount = s->segs.load();
    desc->dpuSelector = static_cast<uint32_t>(taplet::mix64(connId ^ 0xD1B54A32D192ED03ull) >> 32);
  }
  return handle;
}

std::vector<uint64_t> liveHandles() {
  Lib& l = lib();
  std::vector<uint64_t> out;
  for (uint32_t i = 0; i < l.slotCount; ++i) {
    const uint64_t w = l.slots[i].word.load(std::memory_order_acquire);
    if (w & 1) out.push_back(((w >> 1) << 32) | (i + 1));
  }
  return out;
}

uint64_t filterHash(const std::string& name) { return hashName(name); }

void setFilters(const std::vector<Filter>& filters) {
  std::atomic_store(&lib().filters, makeTable(filters));
}

uint32_t callDropIdsFlow(uint64_t flowId, uint64_t stateId, bool* registered) {
  TapletDropIdsFlowCallback cb = lib().dropCb.load();
  if (registered != nullptr) *registered = cb != nullptr;
  return cb == nullptr ? 0 : cb(flowId, stateId);
}

uint32_t callBypassIdsFlow(uint64_t flowId, uint64_t stateId, uint32_t reason, bool* registered) {
  TapletBypassIdsFlowCallback cb = lib().bypassCb.load();
  if (registered != nullptr) *registered = cb != nullptr;
  return cb == nullptr ? 0 : cb(flowId, stateId, reason);
}

bool stopRequested() { return lib().stop.load(); }
int dataPathConnects() { return lib().dpConnects.load(); }

}  // namespace control
}  // namespace taplet
