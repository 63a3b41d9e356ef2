// The packet filter of kiv-lumo-bench: the packet-filter library's interface (taplet.h) over
// captures read into memory before the clock starts, so that a run measures the daemon and not
// a model of the library.
//
// - InitTapletUser reads every frame of TAPLET_CAPTURE (TAPLET_LOOP rounds, each round with its
//   addresses and connection ids moved as the simulated platform moves them) into one block;
//   a packet handle is the packet's index there plus one.
// - The library's delivery threads (TAPLETLIB_NUM_SHMDEV, 3 by default) each hand the packets
//   of their connections (connId % threads) to the packet callback in capture order.
// - dp_update_thread_connect starts one poll thread per data-path queue that calls the
//   data-path callback and then sleeps a millisecond, for as long as the process lives.
// - SendPkt and PktFree note every end in a log of the calling thread; at the end of input the
//   logs are checked: every packet delivered ended exactly once.
//
// TAPLET_PERF_CONTROL=CTL_FIFO[,ACK_FIFO] names the control FIFOs of a perf record or perf stat
// started with --control and -D -1 (events off): events are enabled right before the first
// packet is delivered and disabled once the last one has ended, so that only the run counts.
//
// At the end it prints the counts (stderr) and, as the last line on stdout,
//   packets=N sent=N freed=N leaked=N seconds=S pps=P
// where S runs from the first packet delivered to the last one ended. It returns 0 when every
// packet ended exactly once; otherwise the process ends with status 1.
#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/platform/report.h"
#include "bench/platform/thread_cells.h"
#include "platform/taplet/capture.h"
#include "platform/taplet/taplet.h"

namespace {

using benchplat::bump;
using Clock = std::chrono::steady_clock;

constexpr int kDpQueues = 3;
constexpr auto kPollInterval = std::chrono::milliseconds(1);
constexpr uint32_t kSegmentSize = 1500;  // a longer packet comes in two or more segments
constexpr uint32_t kMaxThreads = 16;
constexpr uint32_t kFilters = 2;
constexpr int kExitInputError = 3;

// The simulated platform's default filters, so that a run programs what a stand-in run does.
struct FilterDef {
  const char* name;
  uint32_t index;
};
constexpr FilterDef kFilterDefs[kFilters] = {{"nic-0-velorn-sfw", 1},
                                             {"nic-1-velorn-sfw", 0x1000002u}};

// One packet: its descriptor (the handle filled in) and its bytes, on one cache line.
struct alignas(64) Packet {
  PacketDesc desc;
  const uint8_t* data;
};
static_assert(sizeof(Packet) == 64, "one packet, one line");

// Counts of one thread that ends packets; only that thread writes them.
struct EndCell {
  std::atomic<uint64_t> sent{0}, freed{0}, freedError{0}, freedCopy{0};
  std::atomic<uint64_t> freedBy[5]{};  // reasons 0..3, other
  std::atomic<uint64_t> filterOut[kFilters]{};
  std::atomic<int64_t> lastEndNs{0};
  // The indexes of the packets it ended, in order; `logged` of them are published.
  std::atomic<uint64_t> logged{0};
  std::unique_ptr<uint32_t[]> log;
  uint64_t capacity = 0;
  std::atomic<uint64_t> overflow{0};  // ends past the log's room (so: some packet ended twice)
  // A poll thread publishes its sends, and the time of its last end, once per callback instead
  // of once per packet.
  uint64_t pendingSent = 0;
  bool pendingTime = false;
};

// Counts of one delivery thread.
struct alignas(64) DeliveryCount {
  std::atomic<uint64_t> delivered{0};
};

struct Lib {
  std::atomic<bool> feeding{false}, ran{false}, stop{false};

  // Written by InitTapletUser before the first delivery; read-only afterwards.
  std::vector<uint8_t> bytes;
  std::unique_ptr<Packet[]> packets;
  std::atomic<uint64_t> count{0};

  benchplat::ThreadCells<EndCell> ends;
  std::mutex logMutex;  // allocation of the end logs
  std::atomic<uint64_t> misuse{0};

  std::atomic<TapletDpUpdateCallback> dpCallback{nullptr};
  std::atomic<void*> dpContext{nullptr};
  std::mutex dpMutex;
  std::vector<std::thread> dpThreads;

  std::atomic<TapletDropIdsFlowCallback> dropCb{nullptr};
  std::atomic<TapletBypassIdsFlowCallback> bypassCb{nullptr};
};

// Never destroyed: the daemon's threads call in until the process ends.
Lib& lib() {
  static Lib* l = new Lib;
  return *l;
}

thread_local bool inPollThread = false;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void misuse(const char* what, uint64_t handle) {
  if (lib().misuse.fetch_add(1) < 100)
    std::fprintf(stderr, "taplet-bench: ERROR %s of unknown packet handle 0x%" PRIx64 "\n", what,
                 handle);
}

// The packet of `handle`, or null (reported) for a handle that names none.
const Packet* packetOf(uint64_t handle, const char* what) {
  Lib& l = lib();
  if (handle == 0 || handle > l.count.load(std::memory_order_relaxed)) {
    misuse(what, handle);
    return nullptr;
  }
  return &l.packets[handle - 1];
}

uint64_t hashName(const char* name) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; ++c)
    h = (h ^ *c) * 0x100000001B3ull;
  h = taplet::mix64(h);
  return h == 0 ? 1 : h;
}

// The filters' hashes, as the simulated platform makes them from their names.
const uint64_t* filterHashes() {
  static const uint64_t* hashes = [] {
    static uint64_t h[kFilters];
    for (uint32_t f = 0; f < kFilters; ++f) h[f] = hashName(kFilterDefs[f].name);
    return h;
  }();
  return hashes;
}

uint32_t filterOf(uint64_t filterHash) {
  for (uint32_t f = 0; f < kFilters; ++f)
    if (filterHashes()[f] == filterHash) return f;
  return kFilters;
}

// Notes the end of `handle` in the calling thread's log; `counts` adds the kind of end.
template <typename Counts>
bool endPacket(uint64_t handle, const char* what, Counts&& counts) {
  Lib& l = lib();
  const Packet* p = packetOf(handle, what);
  if (p == nullptr) return false;
  l.ends.update([&](EndCell& c, size_t) {
    if (!c.log) {
      std::lock_guard<std::mutex> lock(l.logMutex);
      c.capacity = l.count.load();
      c.log.reset(new uint32_t[c.capacity]);  // left untouched, so only what is written is paged in
    }
    const uint64_t n = c.logged.load(std::memory_order_relaxed);
    if (n < c.capacity) {
      c.log[n] = static_cast<uint32_t>(handle - 1);
      c.logged.store(n + 1, std::memory_order_release);
    } else {
      bump(c.overflow);
    }
    counts(c, *p);
    if (inPollThread) c.pendingTime = true;
    else c.lastEndNs.store(nowNs(), std::memory_order_relaxed);
  });
  return true;
}

uint64_t connIdFor(uint64_t base, uint64_t round) {
  const uint64_t id = round == 0 ? base : taplet::mix64(base + round * 0x9E3779B97F4A7C15ull);
  return id == 0 ? 1 : id;
}

// ---- options and input ------------------------------------------------------------------------

struct Options {
  std::vector<std::string> captures;
  uint64_t loop = 1;
  uint32_t threads = 3;
  double waitSeconds = 10;
};

uint64_t envUint(const char* name, uint64_t def, uint64_t min, uint64_t max) {
  const char* v = std::getenv(name);
  if (v == nullptr) return def;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(v, &end, 0);
  if (*v == '\0' || *end != '\0' || errno != 0 || v[0] == '-' || n < min || n > max) {
    std::fprintf(stderr, "taplet-bench: ignoring %s=\"%s\"\n", name, v);
    return def;
  }
  return n;
}

Options options() {
  Options o;
  if (const char* v = std::getenv("TAPLET_CAPTURE")) {
    std::string text(v);
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t comma = text.find(',', pos);
      if (comma == std::string::npos) comma = text.size();
      if (comma > pos) o.captures.push_back(text.substr(pos, comma - pos));
      pos = comma + 1;
    }
  }
  o.loop = envUint("TAPLET_LOOP", 1, 1, 1u << 20);
  o.threads = static_cast<uint32_t>(envUint("TAPLETLIB_NUM_SHMDEV", 3, 1, kMaxThreads));
  if (const char* v = std::getenv("TAPLET_WAIT")) {
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    if (*v != '\0' && *end == '\0' && d > 0 && d < 86400) o.waitSeconds = d;
  }
  return o;
}

// A frame of the first round.
struct Frame {
  uint64_t offset;
  uint32_t len;
  uint64_t base;  // hash of the connection's canonical tuple
  uint8_t family;
  uint8_t type;
  bool ends;
};

[[noreturn]] void inputError(TapletLogCallback log, const std::string& text) {
  std::fprintf(stderr, "taplet-bench: cannot read capture %s\n", text.c_str());
  if (log != nullptr) log(2, ("cannot read capture " + text).c_str());
  std::fflush(nullptr);
  _exit(kExitInputError);
}

// Reads the first round into `bytes` and `frames`; every frame starts on a line of its own.
void readCaptures(const Options& o, TapletLogCallback log, std::vector<uint8_t>& bytes,
                  std::vector<Frame>& frames, uint64_t& skipped) {
  std::vector<uint8_t> frame;
  for (const std::string& path : o.captures) {
    std::string error;
    pcap_t* p = taplet::openCapture(path, error);
    if (p == nullptr) inputError(log, error);
    const int dlt = pcap_datalink(p);
    for (;;) {
      pcap_pkthdr* hdr = nullptr;
      const u_char* data = nullptr;
      if (pcap_next_ex(p, &hdr, &data) != 1) break;  // the end, or a file cut off in a record
      frame.clear();
      taplet::ConnTuple t;
      bool fromA = true, ends = false;
      if (taplet::parseFrame(dlt, data, hdr->caplen, frame, t, fromA, ends) <= 0) {
        ++skipped;
        continue;
      }
      const uint64_t offset = (bytes.size() + 63) & ~uint64_t(63);
      bytes.resize(offset + frame.size());
      std::memcpy(bytes.data() + offset, frame.data(), frame.size());
      frames.push_back({offset, static_cast<uint32_t>(frame.size()), taplet::hashTuple(t),
                        t.family, static_cast<uint8_t>(fromA ? 1 : 2), ends});
    }
    pcap_close(p);
  }
}

// Builds every round's packets from the first round's frames.
void buildPackets(Lib& l, const Options& o, const std::vector<Frame>& frames) {
  const uint64_t roundBytes = (l.bytes.size() + 63) & ~uint64_t(63);
  l.bytes.resize(roundBytes * o.loop);
  for (uint64_t r = 1; r < o.loop; ++r) {
    uint8_t* to = l.bytes.data() + r * roundBytes;
    std::memcpy(to, l.bytes.data(), roundBytes);
    for (const Frame& f : frames) taplet::shiftAddresses(to + f.offset, f.len, f.family, r);
  }
  const uint64_t n = frames.size() * o.loop;
  l.packets.reset(new Packet[n]);
  for (uint64_t r = 0; r < o.loop; ++r) {
    for (size_t i = 0; i < frames.size(); ++i) {
      const Frame& f = frames[i];
      const uint64_t k = r * frames.size() + i;
      Packet& p = l.packets[k];
      std::memset(&p.desc, 0, sizeof p.desc);
      p.desc.filterHash = filterHashes()[(f.base >> 33) % kFilters];
      p.desc.type = f.type;
      p.desc.kind = f.ends ? kTapletKindEnd : kTapletKindNormal;
      p.desc.packet = k + 1;
      p.desc.connId = connIdFor(f.base, r);
      p.desc.pktLen = f.len;
      p.desc.segCount = f.len == 0 ? 1 : (f.len + kSegmentSize - 1) / kSegmentSize;
      p.desc.dpuSelector =
          static_cast<uint32_t>(taplet::mix64(p.desc.connId ^ 0xD1B54A32D192ED03ull) >> 32);
      p.data = l.bytes.data() + r * roundBytes + f.offset;
    }
  }
  l.count.store(n);
}

// ---- the end of input -------------------------------------------------------------------------

struct Ended {
  uint64_t sent = 0, freed = 0, total = 0;
  uint64_t freedBy[5] = {};
  int64_t lastNs = 0;
};

Ended endedNow() {
  Ended e;
  lib().ends.forEach([&](const EndCell& c) {
    e.sent += c.sent.load(std::memory_order_relaxed);
    e.freed += c.freed.load(std::memory_order_relaxed);
    for (int r = 0; r < 5; ++r) e.freedBy[r] += c.freedBy[r].load(std::memory_order_relaxed);
    e.total += c.logged.load(std::memory_order_acquire) + c.overflow.load(std::memory_order_relaxed);
    e.lastNs = std::max(e.lastNs, c.lastEndNs.load(std::memory_order_relaxed));
  });
  return e;
}

double cpuSeconds(const rusage& u, bool user) {
  const timeval& t = user ? u.ru_utime : u.ru_stime;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// A perf session's control FIFOs (TAPLET_PERF_CONTROL), or none.
class PerfControl {
 public:
  PerfControl() {
    const char* v = std::getenv("TAPLET_PERF_CONTROL");
    if (v == nullptr || *v == '\0') return;
    std::string text(v);
    const size_t comma = text.find(',');
    ctl_ = ::open(text.substr(0, comma).c_str(), O_WRONLY | O_CLOEXEC);
    if (comma != std::string::npos) ack_ = ::open(text.substr(comma + 1).c_str(), O_RDONLY | O_CLOEXEC);
    if (ctl_ < 0) std::fprintf(stderr, "taplet-bench: cannot open %s\n", v);
  }
  ~PerfControl() {
    if (ctl_ >= 0) ::close(ctl_);
    if (ack_ >= 0) ::close(ack_);
  }
  PerfControl(const PerfControl&) = delete;
  PerfControl& operator=(const PerfControl&) = delete;

  void send(const char* command) {
    if (ctl_ < 0) return;
    const std::string line = std::string(command) + "\n";
    if (::write(ctl_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
    char ack[16];
    if (ack_ >= 0 && ::read(ack_, ack, sizeof ack) <= 0) return;
  }

 private:
  int ctl_ = -1;
  int ack_ = -1;
};

// ---- data-path polling ------------------------------------------------------------------------

void pollQueue(int q) {
  inPollThread = true;
  Lib& l = lib();
  for (;;) {
    const TapletDpUpdateCallback cb = l.dpCallback.load();
    if (cb != nullptr) {
      cb(l.dpContext.load(), q);
      // What this call sent is published at once, with the time of its last end.
      l.ends.update([&](EndCell& c, size_t) {
        if (c.pendingSent != 0) bump(c.sent, c.pendingSent);
        c.pendingSent = 0;
        if (c.pendingTime) c.lastEndNs.store(nowNs(), std::memory_order_relaxed);
        c.pendingTime = false;
      });
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

// ---- the library's interface ------------------------------------------------------------------

int InitTapletUser(int mode, TapletPacketCallback onPacket, TapletLogCallback log, void* context) {
  Lib& l = lib();
  if (mode != 1 || onPacket == nullptr) return 22;
  if (l.ran.load()) {
    if (log != nullptr) log(2, "InitTapletUser: the benchmark's input has been replayed already");
    return 16;
  }
  bool expected = false;
  if (!l.feeding.compare_exchange_strong(expected, true)) return 16;
  l.ran.store(true);

  const Options o = options();
  if (o.captures.empty()) inputError(log, "(none given: set TAPLET_CAPTURE)");
  std::vector<Frame> frames;
  uint64_t skipped = 0;
  readCaptures(o, log, l.bytes, frames, skipped);
  buildPackets(l, o, frames);
  std::vector<Frame>().swap(frames);
  const uint64_t n = l.count.load();

  // Each delivery thread's packets, in capture order.
  std::vector<std::vector<uint32_t>> shares(o.threads);
  for (uint64_t i = 0; i < n; ++i)
    shares[l.packets[i].desc.connId % o.threads].push_back(static_cast<uint32_t>(i));
  std::unique_ptr<DeliveryCount[]> delivered(new DeliveryCount[o.threads]);
  std::atomic<uint32_t> finished{0};
  std::mutex startMutex;
  std::condition_variable startCond;
  bool go = false;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> lock(startMutex);
        startCond.wait(lock, [&] { return go; });
      }
      for (uint32_t i : shares[t]) {
        if (l.stop.load(std::memory_order_relaxed)) break;
        PacketDesc d = l.packets[i].desc;
        bump(delivered[t].delivered);
        onPacket(context, &d);
      }
      finished.fetch_add(1);
    });
  }
  if (log != nullptr) {
    const std::string line = "benchmark input: " + std::to_string(n) + " packets in memory, " +
                             std::to_string(o.threads) + " delivery threads";
    log(1, line.c_str());
  }

  PerfControl perf;
  perf.send("enable");
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const int64_t startNs = nowNs();
  {
    std::lock_guard<std::mutex> lock(startMutex);
    go = true;
  }
  startCond.notify_all();

  // Wait for every delivered packet to end, or for the ends to stop coming for waitSeconds.
  uint64_t lastTotal = 0;
  int64_t lastProgressNs = startNs;
  uint64_t sumDelivered = 0;
  for (;;) {
    std::this_thread::sleep_for(kPollInterval);
    const Ended e = endedNow();
    const bool allDelivered = finished.load() == o.threads;
    sumDelivered = 0;
    for (uint32_t t = 0; t < o.threads; ++t) sumDelivered += delivered[t].delivered.load();
    if (allDelivered && e.total >= sumDelivered) break;
    const int64_t now = nowNs();
    if (e.total != lastTotal) {
      lastTotal = e.total;
      lastProgressNs = now;
    } else if (static_cast<double>(now - lastProgressNs) / 1e9 > o.waitSeconds) {
      std::fprintf(stderr, "taplet-bench: no packet ended for %.0f s; giving up the wait\n",
                   o.waitSeconds);
      break;
    }
  }
  getrusage(RUSAGE_SELF, &after);
  perf.send("disable");
  for (std::thread& t : threads) t.join();

  // Every delivered packet must appear in the logs exactly once.
  const Ended e = endedNow();
  std::vector<uint8_t> seen(n, 0);
  uint64_t twice = 0;
  l.ends.forEach([&](const EndCell& c) {
    twice += c.overflow.load();
    const uint64_t k = c.logged.load(std::memory_order_acquire);
    for (uint64_t j = 0; j < k; ++j) {
      uint8_t& s = seen[c.log[j]];
      if (s != 0) ++twice;
      s = 1;
    }
  });
  uint64_t leaked = 0, undelivered = 0;
  for (uint32_t t = 0; t < o.threads; ++t) {
    const uint64_t k = delivered[t].delivered.load();
    for (uint64_t j = 0; j < shares[t].size(); ++j) {
      const uint32_t i = shares[t][j];
      if (j < k && seen[i] == 0) ++leaked;
      if (j >= k && seen[i] != 0) ++undelivered;  // ended without being handed out
    }
  }
  const double seconds =
      static_cast<double>(std::max<int64_t>(e.lastNs, startNs + 1) - startNs) / 1e9;
  const benchplat::FirewallCounts fw = benchplat::firewallCounts();
  const uint64_t errors = twice + undelivered + l.misuse.load();
  std::fprintf(stderr,
               "taplet-bench: delivered=%" PRIu64 " sent=%" PRIu64 " freed[0]=%" PRIu64
               " freed[1]=%" PRIu64 " freed[2]=%" PRIu64 " freed[3]=%" PRIu64
               " freed[other]=%" PRIu64 " leaked=%" PRIu64 " ended_twice=%" PRIu64
               " unknown_handles=%" PRIu64 " skipped_frames=%" PRIu64 "\n",
               sumDelivered, e.sent, e.freedBy[0], e.freedBy[1], e.freedBy[2], e.freedBy[3],
               e.freedBy[4], leaked, twice, l.misuse.load() + undelivered, skipped);
  std::fprintf(stderr,
               "oxilfw-bench: calls=%" PRIu64 " handles_open=%" PRIu64 " misuse=%" PRIu64
               " %s\n",
               fw.calls, fw.handlesOpen, fw.misuse, fw.byFunction.c_str());
  std::printf("window cpu_user=%.3f cpu_sys=%.3f threads=%u\n",
              cpuSeconds(after, true) - cpuSeconds(before, true),
              cpuSeconds(after, false) - cpuSeconds(before, false), o.threads);
  std::printf("packets=%" PRIu64 " sent=%" PRIu64 " freed=%" PRIu64 " leaked=%" PRIu64
              " seconds=%.6f pps=%.0f\n",
              sumDelivered, e.sent, e.freed, leaked, seconds,
              static_cast<double>(sumDelivered) / seconds);
  std::fflush(nullptr);
  l.feeding.store(false);
  if (leaked != 0 || errors != 0 || fw.misuse != 0) _exit(1);
  return 0;
}

int32_t SendPkt(uint64_t filterHash, uint32_t action, uint32_t type, uint64_t packet, bool flag) {
  (void)action;
  (void)flag;
  const bool ok = endPacket(packet, "SendPkt", [&](EndCell& c, const Packet& p) {
    if (p.desc.filterHash != filterHash || p.desc.type != type) lib().misuse.fetch_add(1);
    if (inPollThread) ++c.pendingSent;
    else bump(c.sent);
    const uint32_t f = filterOf(p.desc.filterHash);
    if (f < kFilters) bump(c.filterOut[f]);
  });
  return ok ? 0 : 9;
}

int32_t PktFree(uint64_t packet, uint32_t reason) {
  const bool ok = endPacket(packet, "PktFree", [&](EndCell& c, const Packet& p) {
    bump(c.freed);
    bump(c.freedBy[reason < 4 ? reason : 4]);
    if (reason == 1 || reason == 2) bump(c.freedError);
    if (p.desc.kind == kTapletKindCopy) bump(c.freedCopy);
  });
  return ok ? 0 : 9;
}

void* GetPktBuf(uint64_t packet, void* buffer, uint64_t bufferSize, uint32_t packetLength) {
  (void)packetLength;
  const Packet* p = packetOf(packet, "GetPktBuf");
  if (p == nullptr) return nullptr;
  if (p->desc.segCount < 2) return const_cast<uint8_t*>(p->data);
  if (buffer == nullptr || bufferSize < p->desc.pktLen) return nullptr;
  std::memcpy(buffer, p->data, p->desc.pktLen);
  return buffer;
}

uint32_t GetPktLen(uint64_t packet) {
  const Packet* p = packetOf(packet, "GetPktLen");
  return p == nullptr ? 0 : p->desc.pktLen;
}

uint32_t GetSegCount(uint64_t packet) {
  const Packet* p = packetOf(packet, "GetSegCount");
  return p == nullptr ? 0 : p->desc.segCount;
}

namespace {
template <typename Field>
uint64_t sumEnds(Field field) {
  uint64_t n = 0;
  lib().ends.forEach([&](const EndCell& c) { n += (c.*field).load(std::memory_order_relaxed); });
  return n;
}
}  // namespace

uint64_t GetPktFreeCount() { return sumEnds(&EndCell::freed); }
uint64_t GetPktFreeCountError() { return sumEnds(&EndCell::freedError); }
uint64_t GetPktFreeCountCopy() { return sumEnds(&EndCell::freedCopy); }
uint64_t GetPktOutCount() { return sumEnds(&EndCell::sent); }

int stop_ovex_service() {
  lib().stop.store(true);
  return 0;
}

int dp_update_thread_connect(TapletDpUpdateCallback callback, void* context) {
  Lib& l = lib();
  std::lock_guard<std::mutex> lock(l.dpMutex);
  l.dpContext.store(context);
  l.dpCallback.store(callback);
  if (l.dpThreads.empty()) {
    for (int q = 0; q < kDpQueues; ++q) {
      l.dpThreads.emplace_back(pollQueue, q);
      l.dpThreads.back().detach();
    }
  }
  return 0;
}

bool GetFilterInfoFromHash(uint64_t filterHash, char* name, uint32_t nameCapacity, uint32_t* index) {
  const uint32_t f = filterOf(filterHash);
  if (f == kFilters) return false;
  if (name != nullptr && nameCapacity > 0) {
    const size_t n = std::min<size_t>(std::strlen(kFilterDefs[f].name), nameCapacity);
    std::memcpy(name, kFilterDefs[f].name, n);
    name[n] = '\0';
  }
  if (index != nullptr) *index = kFilterDefs[f].index;
  return true;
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
  std::memset(stats, 0, sizeof *stats);
  const Ended e = endedNow();
  stats->bitmap_set = kFilters;
  stats->libtpluser_in = lib().count.load();
  stats->libtpluser_out = e.sent;
  stats->lumo_in = lib().count.load();
  stats->lumo_out = e.sent + e.freed;
  stats->reject_out = e.freed;
  return 0;
}

int GetTPLIdsFilterStats(const char* filterName, IdsFilterStats* stats) {
  if (filterName == nullptr || stats == nullptr) return 22;
  for (uint32_t f = 0; f < kFilters; ++f) {
    if (std::strcmp(filterName, kFilterDefs[f].name) != 0) continue;
    std::memset(stats, 0, sizeof *stats);
    const Lib& l = lib();
    for (uint64_t i = 0; i < l.count.load(); ++i)
      if (l.packets[i].desc.filterHash == filterHashes()[f]) ++stats->pkts_ids_in;
    lib().ends.forEach([&](const EndCell& c) { stats->pkts_ids_out += c.filterOut[f].load(); });
    return 0;
  }
  return 2;
}

int DumpTPLIdsFilterStats(const char* path) {
  if (path == nullptr || *path == '\0') return 22;
  FILE* out = std::fopen(path, "w");
  if (out == nullptr) return errno == 0 ? 5 : errno;
  bool ok = true;
  for (uint32_t f = 0; f < kFilters; ++f) {
    IdsFilterStats s{};
    GetTPLIdsFilterStats(kFilterDefs[f].name, &s);
    ok = std::fprintf(out,
                      "filter: %s index: %u pkts_ids_in: %" PRIu64 " pkts_ids_out: %" PRIu64
                      " oversub_bypass: 0 oversub_drop: 0\n",
                      kFilterDefs[f].name, kFilterDefs[f].index, s.pkts_ids_in,
                      s.pkts_ids_out) > 0 && ok;
  }
  ok = std::fclose(out) == 0 && ok;
  return ok ? 0 : 5;
}
