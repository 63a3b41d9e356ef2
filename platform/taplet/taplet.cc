// The packet-filter stand-in, a plain model of the library:
// - the feed: the thread in InitTapletUser reads the captures frame by frame with libpcap,
//   every round, and puts each packet in a slot of a bounded pool, waiting until a handle ends
//   when no slot is free; a packet's bytes stay in its slot until its handle ends; packets go
//   on to the delivery threads in bursts of up to 32, as a NIC's receive ring hands them over;
// - delivery threads (the library's own threads), each owning the connections whose
//   connId % threads is its number, hand their packets to the packet callback in the order
//   the feed read them;
// - the registry: a handle names a slot and its generation, so a handle that ended never
//   becomes valid again; every read and end checks it under the slot's lock;
// - one poll thread per data-path queue calls the data-path callback.
#include "platform/taplet/taplet.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/journal/journal.h"
#include "platform/taplet/capture.h"
#include "platform/taplet/options.h"
#include "platform/taplet/taplet_control.h"

namespace {

using taplet::control::Filter;
using taplet::control::Options;
using taplet::control::Summary;
using Seconds = std::chrono::duration<double>;

constexpr uint32_t kMaxFilters = 64;
constexpr uint32_t kNoFilter = kMaxFilters;  // an injected packet whose hash is in no table
constexpr int kDpQueues = 3;
constexpr auto kPollInterval = std::chrono::milliseconds(1);
constexpr auto kIdlePollInterval = std::chrono::milliseconds(50);
constexpr uint32_t kBurst = 32;  // packets the feed hands on at once, as a NIC ring
constexpr size_t kKeptBufferBytes = 2048;  // a slot's buffer past this is not reused
constexpr size_t kMaxErrorTexts = 1000;
constexpr size_t kMaxStderrLines = 100;
constexpr size_t kMaxSummaryConnections = 100000;

// A packet from the feed (or a test) until its handle ends.
struct Slot {
  std::mutex mutex;  // guards `generation` and `live` against concurrent reads and ends
  uint32_t generation = 0;
  bool live = false;
  // Written before the handle is handed out; read by whoever holds the handle.
  PacketDesc desc{};
  std::vector<uint8_t> bytes;
  uint32_t filter = kNoFilter;
  int64_t tsSec = 0;
  int32_t tsUsec = 0;
};

struct Pool {
  std::mutex mutex;
  std::condition_variable slotFreed;  // the feed waits here for a free slot or for the last end
  std::unique_ptr<Slot[]> slots;
  std::atomic<uint32_t> size{0};
  std::vector<uint32_t> free;  // numbers of the free slots
};

struct Counters {
  std::atomic<uint64_t> delivered{0}, sent{0}, sendFailed{0};
  std::atomic<uint64_t> freed[5]{};  // reasons 0..3, other
  std::atomic<uint64_t> freedError{0}, freedCopy{0};
  std::atomic<uint64_t> sizes[4]{};  // < 128, < 2k, < 10k, larger
  std::atomic<uint64_t> filterIn[kMaxFilters]{}, filterOut[kMaxFilters]{};
  std::atomic<uint64_t> errors{0}, useAfterEnd{0}, mismatched{0}, sendCalls{0};
};

struct FilterEntry {
  Filter filter;
  uint64_t hash;
};
using FilterTable = std::vector<FilterEntry>;

// A connection of a feed's first round; later rounds are the same connections moved.
struct ConnInfo {
  uint64_t base = 0;  // hash of the canonical tuple
  uint8_t proto = 0, family = 4;
  uint8_t client[16] = {}, server[16] = {};  // the client sent the first packet
  uint16_t clientPort = 0, serverPort = 0;
};

// The summary of the last feed; its connection list is made when first asked for.
struct Last {
  Summary summary;
  std::vector<ConnInfo> conns;
  std::shared_ptr<const FilterTable> filters;
};

struct Lib {
  std::mutex mutex;  // error texts, the last summary
  std::vector<std::string> errorTexts;
  size_t stderrLines = 0;
  Last last;

  std::mutex filtersMutex;
  std::shared_ptr<const FilterTable> filters;

  Pool pool;
  Counters counters;

  std::atomic<bool> feeding{false}, stop{false}, shutdown{false};
  std::condition_variable shutdownCond;  // with `mutex`
  std::mutex liveMutex;
  pcap_t* live = nullptr;  // the live capture while it runs, so that a stop can break its wait

  std::mutex dpMutex;
  std::condition_variable dpCond;
  TapletDpUpdateCallback dpCallback = nullptr;
  void* dpContext = nullptr;
  int dpConnects = 0;
  bool dpStop = false;
  std::vector<std::thread> dpThreads;

  std::atomic<TapletDropIdsFlowCallback> dropCb{nullptr};
  std::atomic<TapletBypassIdsFlowCallback> bypassCb{nullptr};
  std::atomic<uint64_t> sendFailEvery{0};
  std::atomic<bool> journalSends{true};

  std::mutex outMutex;
  std::atomic<bool> outOpen{false};
  pcap_t* outPcap = nullptr;
  pcap_dumper_t* outDumper = nullptr;
};

// Never destroyed: the daemon's threads may still call in while the process exits.
Lib& lib() {
  static Lib* l = new Lib;
  return *l;
}

bool stopped() { return lib().stop.load() || lib().shutdown.load(); }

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

// --- filters --------------------------------------------------------------------------------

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

void setTable(std::shared_ptr<const FilterTable> table) {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.filtersMutex);
  l.filters = std::move(table);
}

// The table in force; the default one when none (or an empty one) was set.
std::shared_ptr<const FilterTable> filterTable() {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.filtersMutex);
  if (!l.filters || l.filters->empty())
    l.filters = makeTable({{"nic-0-velorn-sfw", 1, true}, {"nic-1-velorn-sfw", 0x1000002u, true}});
  return l.filters;
}

// A connection's filter follows from its addresses, the same in every round.
uint32_t filterFor(const FilterTable& filters, uint64_t base) {
  return static_cast<uint32_t>((base >> 33) % filters.size());
}

// --- the registry ---------------------------------------------------------------------------

uint64_t handleOf(uint32_t slot, uint32_t generation) {
  return static_cast<uint64_t>(generation) << 32 | (slot + 1);
}

// The slot `handle` names, or -1 when it names none.
int64_t slotOf(uint64_t handle) {
  const uint64_t n = handle & 0xFFFFFFFFu;
  if ((handle >> 32) == 0 || n == 0 || n > lib().pool.size.load()) return -1;
  return static_cast<int64_t>(n - 1);
}

void ensurePool(uint32_t count) {
  Pool& p = lib().pool;
  std::lock_guard<std::mutex> lock(p.mutex);
  if (p.slots) return;
  count = std::max<uint32_t>(count, 1);
  p.slots.reset(new Slot[count]);
  p.free.clear();
  for (uint32_t i = count; i-- > 0;) p.free.push_back(i);
  p.size.store(count);
}

// A free slot, or -1 when none is free.
int64_t takeSlot() {
  Pool& p = lib().pool;
  std::lock_guard<std::mutex> lock(p.mutex);
  if (p.free.empty()) return -1;
  const uint32_t n = p.free.back();
  p.free.pop_back();
  return n;
}

// Moves up to `count` free slots into `into`, as a NIC refills its ring: many at a time. With
// `seconds`, first waits (that long at most) until `count` are free or the feed is stopped.
void takeSlots(std::vector<uint32_t>& into, uint32_t count, double seconds = 0) {
  Pool& p = lib().pool;
  std::unique_lock<std::mutex> lock(p.mutex);
  count = std::min(count, p.size.load());
  if (p.free.size() < count && seconds > 0)
    p.slotFreed.wait_for(lock, Seconds(seconds), [&] { return p.free.size() >= count || stopped(); });
  if (stopped()) return;
  const size_t n = std::min<size_t>(count, p.free.size());
  into.insert(into.end(), p.free.end() - static_cast<std::ptrdiff_t>(n), p.free.end());
  p.free.resize(p.free.size() - n);
}

void returnSlots(std::vector<uint32_t>& slots) {
  Pool& p = lib().pool;
  if (slots.empty()) return;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.free.insert(p.free.end(), slots.begin(), slots.end());
  }
  slots.clear();
  p.slotFreed.notify_all();
}

void releaseSlot(uint32_t n) {
  Pool& p = lib().pool;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.free.push_back(n);
    // Waiters want a burst of slots (the feed; one for a live feed) or all of them (the end
    // of input): only those counts can end a wait.
    const size_t free = p.free.size();
    wake = free == 1 || free % kBurst == 0 || free == p.size.load();
  }
  if (wake) p.slotFreed.notify_all();
}

// Makes the packet in slot `n` live under a new handle and returns it.
uint64_t publish(uint32_t n, const PacketDesc& desc, uint32_t filter, int64_t tsSec, int32_t tsUsec) {
  Slot& s = lib().pool.slots[n];
  std::lock_guard<std::mutex> lock(s.mutex);
  if (++s.generation == 0) s.generation = 1;
  s.live = true;
  s.desc = desc;
  s.desc.packet = handleOf(n, s.generation);
  s.filter = filter;
  s.tsSec = tsSec;
  s.tsUsec = tsUsec;
  return s.desc.packet;
}

PacketDesc makeDesc(uint64_t filterHash, uint64_t connId, uint8_t type, uint8_t kind,
                    uint32_t len, uint32_t segmentSize) {
  PacketDesc d;
  std::memset(&d, 0, sizeof d);
  d.filterHash = filterHash;
  d.type = type;
  d.kind = kind;
  d.connId = connId;
  d.pktLen = len;
  d.segCount = len == 0 ? 1 : (len + segmentSize - 1) / segmentSize;
  // What the platform computes for a connection: a hash of it, the same for all its packets.
  d.dpuSelector = static_cast<uint32_t>(taplet::mix64(connId ^ 0xD1B54A32D192ED03ull) >> 32);
  return d;
}

void countDelivery(uint32_t len, uint32_t filter) {
  Counters& c = lib().counters;
  c.delivered.fetch_add(1, std::memory_order_relaxed);
  const int bucket = len < 128 ? 0 : len < 2048 ? 1 : len < 10240 ? 2 : 3;
  c.sizes[bucket].fetch_add(1, std::memory_order_relaxed);
  if (filter < kMaxFilters) c.filterIn[filter].fetch_add(1, std::memory_order_relaxed);
}

// Ends `handle` once and returns its slot, which stays out of the pool (its bytes readable by
// the caller) until releaseSlot. -1, reported and counted, for an unknown or ended handle.
int64_t endPacket(uint64_t handle, const char* how) {
  Lib& l = lib();
  const int64_t n = slotOf(handle);
  if (n >= 0) {
    Slot& s = l.pool.slots[n];
    std::lock_guard<std::mutex> lock(s.mutex);
    const uint32_t gen = static_cast<uint32_t>(handle >> 32);
    if (s.live && s.generation == gen) {
      s.live = false;
      return n;
    }
    if (static_cast<int32_t>(s.generation - gen) >= 0) {
      l.counters.errors.fetch_add(1);
      report("packet " + hex(handle) + " ended twice (again by " + how + ")");
      return -1;
    }
  }
  l.counters.errors.fetch_add(1);
  report(std::string(how) + " of unknown packet handle " + hex(handle));
  return -1;
}

struct Packet {
  const uint8_t* data;
  uint32_t len, segs;
};

// The live packet of `handle`; false, reported and counted by `what`, otherwise.
bool readPacket(uint64_t handle, const char* what, Packet* out) {
  Lib& l = lib();
  const int64_t n = slotOf(handle);
  if (n < 0) {
    l.counters.useAfterEnd.fetch_add(1);
    report(std::string(what) + " of unknown packet handle " + hex(handle));
    return false;
  }
  Slot& s = l.pool.slots[n];
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.live && s.generation == static_cast<uint32_t>(handle >> 32)) {
      *out = {s.bytes.data(), s.desc.pktLen, s.desc.segCount};
      return true;
    }
  }
  l.counters.useAfterEnd.fetch_add(1);
  report(std::string(what) + " of packet " + hex(handle) + " after its end");
  return false;
}

void journalSend(const Slot& s, uint32_t action, uint32_t type) {
  auto table = filterTable();
  const std::string_view name =
      s.filter < table->size() ? std::string_view((*table)[s.filter].filter.name) : "";
  simplat::journal::Fields e;
  e.add("op", "send").add("filter", name).add("conn", s.desc.connId).add("packet", hex(s.desc.packet))
      .add("action", action).add("type", type).add("kind", s.desc.kind).add("len", s.desc.pktLen);
  simplat::journal::append(std::move(e));
}

void writeOut(const Slot& s) {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.outMutex);
  if (l.outDumper == nullptr) return;
  pcap_pkthdr h{};
  h.ts.tv_sec = s.tsSec;
  h.ts.tv_usec = s.tsUsec;
  h.caplen = h.len = s.desc.pktLen;
  pcap_dump(reinterpret_cast<u_char*>(l.outDumper), &h, s.bytes.data());
}

// --- the feed -------------------------------------------------------------------------------

uint64_t connIdFor(uint64_t base, uint64_t round) {
  const uint64_t id = round == 0 ? base : taplet::mix64(base + round * 0x9E3779B97F4A7C15ull);
  return id == 0 ? 1 : id;
}

// The packets of one delivery thread's connections, in the order the feed read them.
struct Shard {
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<uint32_t> slots;
  bool closed = false;
  std::vector<uint32_t> burst;  // the feed's packets for this shard not yet queued
};

struct Feed {
  Options options;
  std::shared_ptr<const FilterTable> filters;
  TapletPacketCallback onPacket = nullptr;
  void* context = nullptr;
  TapletLogCallback log = nullptr;
  std::vector<std::unique_ptr<Shard>> shards;
  std::vector<std::thread> threads;
  uint32_t burst = kBurst;  // a live capture hands on every packet at once
  std::vector<uint32_t> ring;  // free slots the feed has taken and not yet filled
  std::vector<char> readBuffer;  // of the capture file being read
  // Kept by the feed thread, from the first round.
  std::vector<ConnInfo> conns;
  std::unordered_set<uint64_t> known;
  uint64_t skippedNonIp = 0, skippedShort = 0;
  std::vector<std::string> warnings;  // files read only in part
  std::string inputError;             // the capture that could not be read, and why
};

// Hands the packet in slot `n` to the callback; after a stop it goes back to the pool
// undelivered.
void deliverOne(Feed& f, uint32_t t, uint32_t n, uint64_t& count, uint32_t& revalSeq) {
  Lib& l = lib();
  Slot& s = l.pool.slots[n];
  if (stopped()) {
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.live = false;
    }
    releaseSlot(n);
    return;
  }
  PacketDesc d = s.desc;
  ++count;
  if (f.options.revalEvery != 0 && count % f.options.revalEvery == 0) {
    d.flags = kTapletFlagRevalidate;
    d.revalParam = (t << 24) | (revalSeq++ & 0xFFFFFF);
  }
  countDelivery(d.pktLen, s.filter);
  f.onPacket(f.context, &d);
  // IDS verdicts now and then, on this library thread: drop and bypass in turn.
  if (f.options.idsEvery != 0 && count % f.options.idsEvery == 0) {
    if ((count / f.options.idsEvery) % 2 == 1) {
      if (TapletDropIdsFlowCallback cb = l.dropCb.load()) cb(d.connId, count);
    } else if (TapletBypassIdsFlowCallback cb = l.bypassCb.load()) {
      cb(d.connId, count, 1);
    }
  }
}

// A delivery thread: takes what its shard holds and hands it to the callback, one packet at a
// time.
void deliver(Feed& f, uint32_t t) {
  Shard& shard = *f.shards[t];
  uint64_t count = 0;
  uint32_t revalSeq = 0;
  std::vector<uint32_t> taken;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(shard.mutex);
      shard.ready.wait(lock, [&] { return !shard.slots.empty() || shard.closed; });
      if (shard.slots.empty()) return;
      taken.swap(shard.slots);
    }
    for (uint32_t n : taken) deliverOne(f, t, n, count, revalSeq);
    taken.clear();
  }
}

// Queues a shard's burst, waking its delivery thread once.
void flushBurst(Shard& shard) {
  if (shard.burst.empty()) return;
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.slots.insert(shard.slots.end(), shard.burst.begin(), shard.burst.end());
  }
  shard.ready.notify_one();
  shard.burst.clear();
}

void flushBursts(Feed& f) {
  for (auto& shard : f.shards) flushBurst(*shard);
}

void startDelivery(Feed& f) {
  for (uint32_t t = 0; t < f.options.threads; ++t) f.shards.push_back(std::make_unique<Shard>());
  for (uint32_t t = 0; t < f.options.threads; ++t) f.threads.emplace_back(deliver, std::ref(f), t);
}

// Lets the delivery threads finish what is queued and joins them.
void stopDelivery(Feed& f) {
  flushBursts(f);
  returnSlots(f.ring);
  for (auto& shard : f.shards) {
    {
      std::lock_guard<std::mutex> lock(shard->mutex);
      shard->closed = true;
    }
    shard->ready.notify_all();
  }
  for (std::thread& t : f.threads) t.join();
  f.threads.clear();
}

void noteConnection(Feed& f, uint64_t base, const taplet::ConnTuple& t, bool fromA) {
  if (f.conns.size() == kMaxSummaryConnections || !f.known.insert(base).second) return;
  ConnInfo c;
  c.base = base;
  c.proto = t.proto;
  c.family = t.family;
  std::memcpy(c.client, fromA ? t.addrA : t.addrB, 16);
  std::memcpy(c.server, fromA ? t.addrB : t.addrA, 16);
  c.clientPort = fromA ? t.portA : t.portB;
  c.serverPort = fromA ? t.portB : t.portA;
  f.conns.push_back(c);
}

// Puts `frame` (swapped with the slot's old buffer) in a free slot and adds it to its
// connection's shard's burst. False when no slot freed up in time or the feed was stopped.
bool queuePacket(Feed& f, std::vector<uint8_t>& frame, uint64_t base, uint64_t round,
                 uint8_t type, bool ends, const timeval& ts) {
  if (f.ring.empty()) takeSlots(f.ring, f.burst);
  if (f.ring.empty() && !stopped()) {
    // The bursts so far must go out before waiting: ending those packets frees slots.
    flushBursts(f);
    takeSlots(f.ring, f.burst, f.options.waitSeconds);
  }
  if (f.ring.empty() || stopped()) {
    if (!stopped())
      report("no free packet slot for " + std::to_string(f.options.waitSeconds) +
             " s: packets are not being ended; input abandoned");
    return false;
  }
  const uint32_t n = f.ring.back();
  f.ring.pop_back();
  Slot& s = lib().pool.slots[n];
  s.bytes.swap(frame);
  // A buffer that once held a large frame is not kept for the next: the pool's memory follows
  // the packets in it, not the largest frames seen.
  if (frame.capacity() > kKeptBufferBytes) std::vector<uint8_t>().swap(frame);
  const uint64_t connId = connIdFor(base, round);
  const uint32_t filter = filterFor(*f.filters, base);
  const uint8_t kind = f.options.copyMode ? kTapletKindCopy : ends ? kTapletKindEnd : kTapletKindNormal;
  publish(n,
          makeDesc((*f.filters)[filter].hash, connId, type, kind,
                   static_cast<uint32_t>(s.bytes.size()), f.options.segmentSize),
          filter, ts.tv_sec, static_cast<int32_t>(ts.tv_usec));
  Shard& shard = *f.shards[connId % f.shards.size()];
  shard.burst.push_back(n);
  if (shard.burst.size() >= f.burst) flushBurst(shard);
  return true;
}

// Reads `p` to its end (a live capture: until a stop) and queues every IP packet. Rounds after
// the first move addresses and connection ids. False when the feed must end early.
bool readFrames(Feed& f, pcap_t* p, const std::string& name, uint64_t round) {
  const int dlt = pcap_datalink(p);
  std::vector<uint8_t> frame;
  uint64_t frames = 0;
  while (!stopped()) {
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    const int rc = pcap_next_ex(p, &hdr, &data);
    if (rc == 0) continue;  // a live capture's read timeout
    if (rc == PCAP_ERROR_BREAK) return true;
    if (rc != 1) {
      // A file cut off in a record keeps the packets before the cut, as tshark reads it.
      if (round == 0) {
        f.warnings.push_back(name + ": " + pcap_geterr(p) + " after " + std::to_string(frames) +
                             " frames; the rest is skipped");
        libLog(f.log, 2, "%s", f.warnings.back().c_str());
      }
      return true;
    }
    ++frames;
    frame.clear();
    frame.reserve(hdr->caplen + 14);  // one allocation, with room for a made-up link header
    taplet::ConnTuple t;
    bool fromA = true, ends = false;
    const int kind = taplet::parseFrame(dlt, data, hdr->caplen, frame, t, fromA, ends);
    if (kind <= 0) {
      if (round == 0) ++(kind == 0 ? f.skippedNonIp : f.skippedShort);
      continue;
    }
    const uint64_t base = taplet::hashTuple(t);
    if (round == 0) noteConnection(f, base, t, fromA);
    else taplet::shiftAddresses(frame.data(), static_cast<uint32_t>(frame.size()), t.family, round);
    if (!queuePacket(f, frame, base, round, fromA ? 1 : 2, ends, hdr->ts)) return false;
  }
  return false;
}

// --- the end of input -------------------------------------------------------------------------

Summary countsNow() {
  const Counters& c = lib().counters;
  Summary s;
  s.delivered = c.delivered.load();
  s.sent = c.sent.load();
  s.sendFailed = c.sendFailed.load();
  for (uint32_t r = 0; r < 5; ++r)
    if (r < 4 || c.freed[r].load() > 0) s.freed[r] = c.freed[r].load();
  s.errors = c.errors.load();
  s.useAfterEnd = c.useAfterEnd.load();
  s.mismatched = c.mismatched.load();
  return s;
}

using Json = nlohmann::ordered_json;

// Calls `fn` with every connection the summary lists: those of the first round, moved as each
// round moves them, at most kMaxSummaryConnections.
template <typename Fn>
void forEachConnection(const Last& last, Fn&& fn) {
  if (!last.filters) return;
  size_t listed = 0;
  for (uint64_t r = 0; r < last.summary.rounds; ++r) {
    for (const ConnInfo& c : last.conns) {
      if (listed++ == kMaxSummaryConnections) return;
      uint8_t client[16], server[16];
      std::memcpy(client, c.client, 16);
      std::memcpy(server, c.server, 16);
      taplet::shiftAddress(client, c.family, r);
      taplet::shiftAddress(server, c.family, r);
      fn(taplet::control::Connection{
          connIdFor(c.base, r), (*last.filters)[filterFor(*last.filters, c.base)].filter.name,
          taplet::protocolText(c.proto), taplet::endpointText(c.family, client, c.clientPort),
          taplet::endpointText(c.family, server, c.serverPort)});
    }
  }
}

// Fills the summary's connection list when first asked for.
void listConnectionsLocked(Last& last) {
  forEachConnection(last, [&](taplet::control::Connection c) {
    last.summary.connections.push_back(std::move(c));
  });
  last.conns.clear();
  last.filters.reset();
}

Json connectionJson(const taplet::control::Connection& c) {
  return {{"conn", c.connId}, {"filter", c.filter}, {"proto", c.proto}, {"client", c.client},
          {"server", c.server}};
}

std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The summary object with its connections from `s.connections`.
Json summaryObject(const Summary& s) {
  Json freed = Json::object();
  for (const auto& [reason, n] : s.freed) freed[std::to_string(reason)] = n;
  Json conns = Json::array();
  for (const auto& c : s.connections) conns.push_back(connectionJson(c));
  return {{"delivered", s.delivered},
          {"sent", s.sent},
          {"send_failed", s.sendFailed},
          {"freed", freed},
          {"leaked", s.leaked},
          {"errors", s.errors},
          {"use_after_end", s.useAfterEnd},
          {"mismatched", s.mismatched},
          {"skipped", {{"non_ip", s.skippedNonIp}, {"short", s.skippedShort}}},
          {"rounds", s.rounds},
          {"input_errors", s.inputErrors},
          {"leaked_handles", s.leakedHandles},
          {"connections", conns}};
}

// Writes the summary of `last` as one line. Its connections, the last member, are written one
// at a time, so that a long list is never held as one document; the file is written beside
// `path` and renamed into place, so that a reader finds it whole or not at all.
bool writeSummary(const std::string& path, const Last& last) {
  const std::string part = path + ".part";
  FILE* out = std::fopen(part.c_str(), "w");
  if (out == nullptr) return false;
  std::string head = dump(summaryObject(last.summary));  // ends in "[]}": no connections yet
  head.resize(head.size() - 2);
  bool ok = std::fputs(head.c_str(), out) >= 0;
  bool first = true;
  forEachConnection(last, [&](const taplet::control::Connection& c) {
    ok = std::fprintf(out, "%s%s", first ? "" : ",", dump(connectionJson(c)).c_str()) > 0 && ok;
    first = false;
  });
  ok = std::fputs("]}\n", out) >= 0 && ok;
  ok = std::fclose(out) == 0 && ok;
  if (ok && std::rename(part.c_str(), path.c_str()) == 0) return true;
  std::remove(part.c_str());
  return false;
}

// Waits (bounded) for every handle to end, reports those that did not, and writes the summary.
void finish(Feed& f, uint64_t rounds) {
  Lib& l = lib();
  Pool& pool = l.pool;
  {
    std::unique_lock<std::mutex> lock(pool.mutex);
    pool.slotFreed.wait_for(lock, Seconds(f.options.waitSeconds), [&] {
      return pool.free.size() == pool.size.load() || l.shutdown.load();
    });
  }
  Summary s = countsNow();
  s.rounds = rounds;
  s.skippedNonIp = f.skippedNonIp;
  s.skippedShort = f.skippedShort;
  s.inputErrors = f.warnings;
  s.inputError = f.inputError;
  for (uint32_t i = 0; i < pool.size.load(); ++i) {
    Slot& slot = pool.slots[i];
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (!slot.live) continue;
    ++s.leaked;
    const std::string text = hex(slot.desc.packet) + " conn " + std::to_string(slot.desc.connId);
    if (s.leakedHandles.size() < kMaxErrorTexts) s.leakedHandles.push_back(text);
    report("packet " + text + " never ended");
  }
  std::string line = "summary delivered=" + std::to_string(s.delivered) + " sent=" +
                     std::to_string(s.sent) + " send_failed=" + std::to_string(s.sendFailed);
  for (const auto& [reason, n] : s.freed)
    line += " freed[" + std::to_string(reason) + "]=" + std::to_string(n);
  line += " leaked=" + std::to_string(s.leaked) + " errors=" + std::to_string(s.errors);
  if (!s.inputError.empty()) line += " input_error=\"" + s.inputError + "\"";
  if (f.log != nullptr) f.log(1, line.c_str());

  Last last{s, std::move(f.conns), f.filters};
  // A refused replay delivered nothing and writes no summary: its file would read as a run.
  bool written = false;
  if (!f.options.summaryPath.empty() && f.inputError.empty()) {
    written = writeSummary(f.options.summaryPath, last);
    if (!written) std::fprintf(stderr, "taplet: cannot write summary %s\n", f.options.summaryPath.c_str());
  }
  if (!written) std::fprintf(stderr, "taplet: %s\n", line.c_str());
  std::lock_guard<std::mutex> lock(l.mutex);
  l.last = std::move(last);
}

void blockUntilShutdown() {
  Lib& l = lib();
  std::unique_lock<std::mutex> lock(l.mutex);
  l.shutdownCond.wait(lock, [&] { return l.shutdown.load(); });
}

void openOutput(const Options& o) {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.outMutex);
  if (l.outDumper != nullptr || o.outPath.empty()) return;
  l.outPcap = pcap_open_dead(DLT_EN10MB, 262144);
  l.outDumper = pcap_dump_open(l.outPcap, o.outPath.c_str());
  if (l.outDumper == nullptr) {
    std::fprintf(stderr, "taplet: cannot open %s: %s\n", o.outPath.c_str(), pcap_geterr(l.outPcap));
    pcap_close(l.outPcap);
    l.outPcap = nullptr;
    return;
  }
  l.outOpen.store(true);
}

void flushOutput() {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.outMutex);
  if (l.outDumper != nullptr) pcap_dump_flush(l.outDumper);
}

void closeOutput() {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.outMutex);
  l.outOpen.store(false);
  if (l.outDumper != nullptr) pcap_dump_close(l.outDumper);
  if (l.outPcap != nullptr) pcap_close(l.outPcap);
  l.outDumper = nullptr;
  l.outPcap = nullptr;
}

void breakLiveCapture() {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.liveMutex);
  if (l.live != nullptr) pcap_breakloop(l.live);
}

// Wakes the feed wherever it waits: for a free slot, for the last end, in the hold.
void wakeFeed() {
  Lib& l = lib();
  { std::lock_guard<std::mutex> lock(l.pool.mutex); }
  l.pool.slotFreed.notify_all();
  { std::lock_guard<std::mutex> lock(l.mutex); }
  l.shutdownCond.notify_all();
  breakLiveCapture();
}

int liveFeed(Feed& f) {
  Lib& l = lib();
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t* p = pcap_open_live(f.options.iface.c_str(), 65535, 1, 100, err);
  if (p == nullptr) {
    libLog(f.log, 2, "cannot capture on %s: %s", f.options.iface.c_str(), err);
    return 1;
  }
  if (!taplet::linkTypeSupported(pcap_datalink(p))) {
    libLog(f.log, 2, "%s: unsupported link type %d", f.options.iface.c_str(), pcap_datalink(p));
    pcap_close(p);
    return 1;
  }
  libLog(f.log, 1, "capturing live on %s", f.options.iface.c_str());
  f.burst = 1;
  {
    std::lock_guard<std::mutex> lock(l.liveMutex);
    l.live = p;
  }
  startDelivery(f);
  readFrames(f, p, f.options.iface, 0);
  stopDelivery(f);
  {
    std::lock_guard<std::mutex> lock(l.liveMutex);
    l.live = nullptr;
  }
  pcap_close(p);
  finish(f, 1);
  blockUntilShutdown();
  simplat::journal::flush();
  return 0;
}

int replay(Feed& f) {
  Lib& l = lib();
  // A replay is refused whole when any of its captures cannot be read: nothing is delivered,
  // so a run never programs half of what it was asked to replay.
  for (const std::string& path : f.options.captures) {
    pcap_t* p = taplet::openCapture(path, f.inputError);
    if (p == nullptr) {
      libLog(f.log, 2, "cannot read capture %s", f.inputError.c_str());
      break;
    }
    pcap_close(p);
  }
  uint64_t rounds = 0;
  if (f.inputError.empty()) {
    libLog(f.log, 1, "replaying %zu captures, %" PRIu64 " rounds", f.options.captures.size(),
           f.options.loop);
    startDelivery(f);
    bool more = true;
    for (; more && rounds < f.options.loop; ++rounds) {
      for (const std::string& path : f.options.captures) {
        std::string error;
        pcap_t* p = taplet::openCapture(path, error, &f.readBuffer);
        if (p == nullptr) {  // gone since the check: what was delivered stays delivered
          f.warnings.push_back(error + "; not read in round " + std::to_string(rounds + 1));
          libLog(f.log, 2, "%s", f.warnings.back().c_str());
          continue;
        }
        more = readFrames(f, p, path, rounds);
        pcap_close(p);
        if (!more) break;
      }
    }
    stopDelivery(f);
  }
  finish(f, rounds);
  flushOutput();
  if (f.options.hold || l.stop.load()) blockUntilShutdown();
  // The caller may end the process as soon as this returns.
  simplat::journal::flush();
  if (f.inputError.empty()) return 0;
  if (!f.options.exitOnInputError) return kTapletExitInputError;
  // The caller would take any other return for a library not up yet and start it again later.
  libLog(f.log, 2, "replay ended by an unreadable capture: exiting with status %d",
         kTapletExitInputError);
  std::fflush(nullptr);
  _exit(kTapletExitInputError);
}

// Whether some delivered packet has not ended yet.
bool packetsOut() {
  const Counters& c = lib().counters;
  uint64_t ended = c.sent.load(std::memory_order_relaxed) + c.sendFailed.load(std::memory_order_relaxed);
  for (const auto& n : c.freed) ended += n.load(std::memory_order_relaxed);
  return c.delivered.load(std::memory_order_relaxed) > ended;
}

// Polls at kPollInterval while a feed runs or packets are out, and backs off to
// kIdlePollInterval otherwise, as a poll-mode driver does while its port is down.
void pollQueue(int q) {
  Lib& l = lib();
  std::unique_lock<std::mutex> lock(l.dpMutex);
  while (!l.dpStop) {
    const TapletDpUpdateCallback cb = l.dpCallback;
    void* const context = l.dpContext;
    lock.unlock();
    if (cb != nullptr) cb(context, q);
    const auto pause = l.feeding.load() || packetsOut() ? kPollInterval : kIdlePollInterval;
    lock.lock();
    l.dpCond.wait_for(lock, pause, [&] { return l.dpStop; });
  }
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
  f.options = taplet::currentOptions();
  f.onPacket = onPacket;
  f.context = context;
  f.log = log;
  if (!f.options.filters.empty()) setTable(makeTable(f.options.filters));
  f.filters = filterTable();
  if (f.options.threads == 0 || f.options.threads > taplet::kMaxThreads) f.options.threads = 3;
  l.sendFailEvery.store(f.options.sendFailEvery);
  l.journalSends.store(f.options.journalSends);
  ensurePool(f.options.slots);
  openOutput(f.options);
  if (!f.options.iface.empty()) return liveFeed(f);
  if (f.options.captures.empty()) {
    libLog(log, 2, "no input: set TAPLET_CAPTURE or TAPLET_IFACE");
    return 2;
  }
  return replay(f);
}

int32_t SendPkt(uint64_t filterHash, uint32_t action, uint32_t type, uint64_t packet, bool flag) {
  (void)flag;
  Lib& l = lib();
  const int64_t n = endPacket(packet, "SendPkt");
  if (n < 0) return 9;
  const Slot& s = l.pool.slots[n];
  if (filterHash != s.desc.filterHash || type != s.desc.type) {
    l.counters.mismatched.fetch_add(1);
    report("SendPkt of packet " + hex(packet) + " with filter hash " + hex(filterHash) + " type " +
           std::to_string(type) + ", the packet has " + hex(s.desc.filterHash) + " type " +
           std::to_string(s.desc.type));
  }
  int32_t rc = 0;
  const uint64_t every = l.sendFailEvery.load();
  if (every != 0 && (l.counters.sendCalls.fetch_add(1) + 1) % every == 0) {
    l.counters.sendFailed.fetch_add(1);
    rc = 5;
  } else {
    l.counters.sent.fetch_add(1);
    if (s.filter < kMaxFilters) l.counters.filterOut[s.filter].fetch_add(1);
    if (l.journalSends.load() && simplat::journal::enabled()) journalSend(s, action, type);
    if (l.outOpen.load()) writeOut(s);
  }
  releaseSlot(static_cast<uint32_t>(n));
  return rc;
}

int32_t PktFree(uint64_t packet, uint32_t reason) {
  Lib& l = lib();
  const int64_t n = endPacket(packet, "PktFree");
  if (n < 0) return 9;
  Counters& c = l.counters;
  c.freed[reason < 4 ? reason : 4].fetch_add(1);
  if (reason == 1 || reason == 2) c.freedError.fetch_add(1);
  if (l.pool.slots[n].desc.kind == kTapletKindCopy) c.freedCopy.fetch_add(1);
  releaseSlot(static_cast<uint32_t>(n));
  return 0;
}

void* GetPktBuf(uint64_t packet, void* buffer, uint64_t bufferSize, uint32_t packetLength) {
  (void)packetLength;
  Packet p;
  if (!readPacket(packet, "GetPktBuf", &p)) return nullptr;
  if (p.segs < 2) return const_cast<uint8_t*>(p.data);
  if (buffer == nullptr || bufferSize < p.len) return nullptr;
  std::memcpy(buffer, p.data, p.len);
  return buffer;
}

uint32_t GetPktLen(uint64_t packet) {
  Packet p;
  return readPacket(packet, "GetPktLen", &p) ? p.len : 0;
}

uint32_t GetSegCount(uint64_t packet) {
  Packet p;
  return readPacket(packet, "GetSegCount", &p) ? p.segs : 0;
}

uint64_t GetPktFreeCount() {
  uint64_t n = 0;
  for (const auto& f : lib().counters.freed) n += f.load();
  return n;
}
uint64_t GetPktFreeCountError() { return lib().counters.freedError.load(); }
uint64_t GetPktFreeCountCopy() { return lib().counters.freedCopy.load(); }
uint64_t GetPktOutCount() { return lib().counters.sent.load(); }

int stop_ovex_service() {
  lib().stop.store(true);
  wakeFeed();
  return 0;
}

int dp_update_thread_connect(TapletDpUpdateCallback callback, void* context) {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.dpMutex);
  l.dpCallback = callback;
  l.dpContext = context;
  ++l.dpConnects;
  if (l.dpThreads.empty())
    for (int q = 0; q < kDpQueues; ++q) l.dpThreads.emplace_back(pollQueue, q);
  return 0;
}

bool GetFilterInfoFromHash(uint64_t filterHash, char* name, uint32_t nameCapacity, uint32_t* index) {
  auto table = filterTable();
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
  const Counters& c = lib().counters;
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
  stats->pkt_size_lt_128b = c.sizes[0].load();
  stats->pkt_size_lt_2kb = c.sizes[1].load();
  stats->pkt_size_lt_10kb = c.sizes[2].load();
  stats->pkt_size_lt_64kb = c.sizes[3].load();
  return 0;
}

namespace {
IdsFilterStats filterCounts(uint32_t filter) {
  const Counters& c = lib().counters;
  IdsFilterStats out{};
  out.pkts_ids_in = c.filterIn[filter].load();
  out.pkts_ids_out = c.filterOut[filter].load();
  return out;
}
}  // namespace

int GetTPLIdsFilterStats(const char* filterName, IdsFilterStats* stats) {
  if (filterName == nullptr || stats == nullptr) return 22;
  auto table = filterTable();
  for (uint32_t i = 0; i < table->size(); ++i) {
    if ((*table)[i].filter.known && (*table)[i].filter.name == filterName) {
      *stats = filterCounts(i);
      return 0;
    }
  }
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
  // Only into a regular file, or a new one: a FIFO or device at the path is neither waited on
  // nor written.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return errno == 0 ? 5 : errno;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return 22;
  }
  FILE* out = ::fdopen(fd, "w");
  if (out == nullptr) {
    ::close(fd);
    return 5;
  }
  auto table = filterTable();
  bool ok = true;
  for (uint32_t i = 0; i < table->size(); ++i) {
    const Filter& f = (*table)[i].filter;
    if (!f.known) continue;
    const IdsFilterStats s = filterCounts(i);
    ok = std::fprintf(out,
                      "filter: %s index: %u pkts_ids_in: %" PRIu64 " pkts_ids_out: %" PRIu64
                      " oversub_bypass: %" PRIu64 " oversub_drop: %" PRIu64 "\n",
                      f.name.c_str(), f.index, s.pkts_ids_in, s.pkts_ids_out, s.oversub_bypass,
                      s.oversub_drop) > 0 && ok;
  }
  ok = std::fclose(out) == 0 && ok;
  return ok ? 0 : 5;
}

namespace taplet {
namespace control {

void shutdown() {
  lib().shutdown.store(true);
  wakeFeed();
}

void reset() {
  Lib& l = lib();
  std::vector<std::thread> polls;
  {
    std::lock_guard<std::mutex> lock(l.dpMutex);
    l.dpStop = true;
    polls.swap(l.dpThreads);
  }
  l.dpCond.notify_all();
  for (std::thread& t : polls) t.join();
  {
    std::lock_guard<std::mutex> lock(l.dpMutex);
    l.dpStop = false;
    l.dpCallback = nullptr;
    l.dpContext = nullptr;
    l.dpConnects = 0;
  }
  l.dropCb.store(nullptr);
  l.bypassCb.store(nullptr);
  {
    std::lock_guard<std::mutex> lock(l.pool.mutex);
    l.pool.size.store(0);
    l.pool.slots.reset();
    l.pool.free.clear();
  }
  Counters& c = l.counters;
  for (auto* a : {&c.delivered, &c.sent, &c.sendFailed, &c.freedError, &c.freedCopy, &c.errors,
                  &c.useAfterEnd, &c.mismatched, &c.sendCalls})
    a->store(0);
  for (auto& a : c.freed) a.store(0);
  for (auto& a : c.sizes) a.store(0);
  for (auto& a : c.filterIn) a.store(0);
  for (auto& a : c.filterOut) a.store(0);
  setTable(nullptr);
  l.stop.store(false);
  l.shutdown.store(false);
  l.sendFailEvery.store(0);
  l.journalSends.store(true);
  closeOutput();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.errorTexts.clear();
  l.stderrLines = 0;
  l.last = Last();
}

Summary lastSummary() {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.mutex);
  listConnectionsLocked(l.last);
  return l.last.summary;
}

std::string lastSummaryJson() {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.mutex);
  listConnectionsLocked(l.last);
  return dump(summaryObject(l.last.summary));
}

Summary currentCounts() { return countsNow(); }

std::vector<std::string> errors() {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.mutex);
  return l.errorTexts;
}

uint64_t injectPacket(const std::vector<uint8_t>& bytes, uint64_t filterHash, uint64_t connId,
                      uint8_t type, uint8_t kind, PacketDesc* desc) {
  ensurePool(Options{}.slots);
  const int64_t n = takeSlot();
  if (n < 0) return 0;
  Slot& s = lib().pool.slots[n];
  s.bytes = bytes;
  auto table = filterTable();
  uint32_t filter = kNoFilter;
  for (uint32_t i = 0; i < table->size(); ++i)
    if ((*table)[i].hash == filterHash) filter = i;
  const uint32_t len = static_cast<uint32_t>(bytes.size());
  PacketDesc d = makeDesc(filterHash, connId, type, kind, len, 1500);
  d.packet = publish(static_cast<uint32_t>(n), d, filter, 0, 0);
  countDelivery(len, filter);
  if (desc != nullptr) *desc = d;
  return d.packet;
}

std::vector<uint64_t> liveHandles() {
  Pool& p = lib().pool;
  std::vector<uint64_t> out;
  for (uint32_t i = 0; i < p.size.load(); ++i) {
    std::lock_guard<std::mutex> lock(p.slots[i].mutex);
    if (p.slots[i].live) out.push_back(p.slots[i].desc.packet);
  }
  return out;
}

uint64_t filterHash(const std::string& name) { return hashName(name); }

void setFilters(const std::vector<Filter>& filters) { setTable(makeTable(filters)); }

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

int dataPathConnects() {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.dpMutex);
  return l.dpConnects;
}

}  // namespace control
}  // namespace taplet
