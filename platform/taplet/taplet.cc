// The packet-filter stand-in, a plain model of the library; one lock guards all of its state.
// The feed (the thread in InitTapletUser) reads the captures and puts each packet in a slot of
// the pool, waiting for a free one; delivery threads, each owning the connections whose
// connId % threads is its number, hand them to the packet callback in the order read; one poll
// thread per data-path queue calls the data-path callback once a millisecond. At the end of
// input the feed waits for every packet to end, has every data-path queue drained once more (so
// that what the daemon queued for the firewall is programmed before the call returns), reports
// what never ended and writes the summary.
#include "platform/taplet/taplet.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "platform/journal/journal.h"
#include "platform/taplet/capture.h"
#include "platform/taplet/taplet_control.h"

namespace {

namespace journal = simplat::journal;
using journal::hex;
using taplet::control::Connection;
using taplet::control::Filter;
using taplet::control::Options;
using taplet::control::Summary;
using Json = nlohmann::ordered_json;
using Seconds = std::chrono::duration<double>;

constexpr uint32_t kMaxFilters = 64;
constexpr uint32_t kNoFilter = kMaxFilters;  // an injected packet whose hash is in no table
constexpr int kDpQueues = 3;
constexpr size_t kMaxErrorTexts = 1000, kMaxSummaryConnections = 100000;

// A packet from the feed (or a test) until its handle ends.
struct Slot {
  uint32_t generation = 0;
  bool live = false;
  PacketDesc desc{};
  std::vector<uint8_t> bytes;
  uint32_t filter = kNoFilter;
  timeval ts{};
};

struct FilterEntry {
  Filter filter;
  uint64_t hash;
  uint64_t in = 0, out = 0;  // packets delivered and sent
};
using FilterTable = std::vector<FilterEntry>;


// The hash a filter's packets carry; never 0.
uint64_t hashName(const std::string& name) { return taplet::mix64(std::hash<std::string>()(name)) | 1; }

// The table of `filters`; the default one when there are none.
FilterTable makeTable(const std::vector<Filter>& filters) {
  if (filters.empty()) return makeTable({{"nic-0-velorn-sfw", 1, true}, {"nic-1-velorn-sfw", 0x1000002u, true}});
  FilterTable t;
  for (const Filter& f : filters)
    if (t.size() < kMaxFilters) t.push_back({f, hashName(f.name)});
  return t;
}

uint32_t filterOfHash(const FilterTable& t, uint64_t hash) {
  const auto e = std::find_if(t.begin(), t.end(), [&](const FilterEntry& f) { return f.hash == hash; });
  return e == t.end() ? kNoFilter : static_cast<uint32_t>(e - t.begin());
}

// What control::reset forgets.
struct State {
  std::vector<Slot> slots;     // the pool, made once until reset
  std::vector<uint32_t> free;  // numbers of the free slots
  uint64_t ends = 0;           // packets ended so far
  Summary counts;              // its counters
  uint64_t sendCalls = 0, freedCopy = 0;
  TapletUserStats sizes{};  // the packet size classes counted, nothing else
  std::vector<std::string> errorTexts;
  Summary last;
  FilterTable filters = makeTable({});

  bool feeding = false, stop = false, shutdown = false;
  pcap_t* live = nullptr;  // the live capture while it runs, so that a stop can break its wait

  TapletDpUpdateCallback dpCallback = nullptr;
  void* dpContext = nullptr;
  int dpConnects = 0;
  bool dpStop = false;
  std::vector<std::thread> dpThreads;
  uint64_t drainAsked = 0;             // drains asked for so far
  uint64_t drainDone[kDpQueues] = {};  // per queue: the last drain asked before a call began

  TapletDropIdsFlowCallback dropCb = nullptr;
  TapletBypassIdsFlowCallback bypassCb = nullptr;
  uint64_t sendFailEvery = 0;
  bool journalSends = true;

  pcap_t* outPcap = nullptr;
  pcap_dumper_t* outDumper = nullptr;
  std::string outPath, outError;  // outError: "PATH: reason" once TAPLET_OUT failed
};

struct Lib : State {
  std::mutex mutex;  // all of State
  std::condition_variable slotFreed;  // the feed: a packet ended, a stop, a shutdown
  std::condition_variable polled;     // poll threads: a drain asked for, a stop; a call finished
  std::optional<Options> options;     // what setOptions gave, until clearOptions
};

// Never destroyed: the daemon's threads may still call in while the process exits.
Lib& lib() {
  static Lib* l = new Lib;
  return *l;
}

// `fn(lib)` under the library's lock.
template <typename Fn>
auto locked(Fn fn) {
  std::lock_guard<std::mutex> lock(lib().mutex);
  return fn(lib());
}

bool stoppedLocked(const Lib& l) { return l.stop || l.shutdown; }

// Reports a misuse: the first kMaxErrorTexts go to standard error and the list tests read.
void reportLocked(Lib& l, const std::string& text) {
  if (l.errorTexts.size() == kMaxErrorTexts) return;
  l.errorTexts.push_back(text);
  std::fprintf(stderr, "taplet: ERROR %s\n", text.c_str());
}

// A line for the library's log callback (level 1 info, 2 error); errors go to standard error too.
void libLog(TapletLogCallback log, int level, const std::string& text) {
  if (level == 2) std::fprintf(stderr, "taplet: %s\n", text.c_str());
  if (log != nullptr) log(level, text.c_str());
}


void ensurePoolLocked(Lib& l, uint32_t count) {
  if (!l.slots.empty()) return;
  l.slots.resize(std::max<uint32_t>(count, 1));
  for (uint32_t i = static_cast<uint32_t>(l.slots.size()); i-- > 0;) l.free.push_back(i);
}

// Makes `bytes` the live packet of a free slot, whose number it returns.
uint32_t newPacketLocked(Lib& l, std::vector<uint8_t> bytes, PacketDesc desc, uint32_t filter, timeval ts) {
  const uint32_t n = l.free.back();
  l.free.pop_back();
  const uint32_t generation = std::max<uint32_t>(l.slots[n].generation + 1, 1);  // never 0
  desc.packet = static_cast<uint64_t>(generation) << 32 | (n + 1);
  l.slots[n] = Slot{generation, true, desc, std::move(bytes), filter, ts};
  return n;
}

void releaseLocked(Lib& l, const Slot* s) {
  l.free.push_back(static_cast<uint32_t>(s - l.slots.data()));
  ++l.ends;
  l.slotFreed.notify_all();
}

void countDeliveryLocked(Lib& l, const Slot& s) {
  const uint32_t len = s.desc.pktLen;
  ++l.counts.delivered;
  ++(len < 128 ? l.sizes.pkt_size_lt_128b : len < 2048 ? l.sizes.pkt_size_lt_2kb
                : len < 10240 ? l.sizes.pkt_size_lt_10kb : l.sizes.pkt_size_lt_64kb);
  if (s.filter < l.filters.size()) ++l.filters[s.filter].in;
}

uint64_t freedLocked(const Lib& l) {
  return std::accumulate(l.counts.freed.begin(), l.counts.freed.end(), uint64_t{0},
                         [](uint64_t n, const auto& reason) { return n + reason.second; });
}

PacketDesc makeDesc(uint64_t filterHash, uint64_t connId, uint8_t type, uint8_t kind, uint32_t len,
                    uint32_t segmentSize) {
  // The data-path selector is what the platform computes for a connection: a hash of it.
  return PacketDesc{filterHash, type, kind, {}, 0, connId, len, len == 0 ? 1 : (len + segmentSize - 1) / segmentSize,
                    0, static_cast<uint32_t>(taplet::mix64(connId ^ 0xD1B54A32D192ED03ull) >> 32), 0, {}, 0};
}

// The slot of the live packet `handle`; null, reported and counted, for a handle that names none:
// one never given out, or one that has ended (`ending` it again, or reading it).
Slot* liveSlotLocked(Lib& l, uint64_t handle, const char* how, bool ending) {
  const uint64_t n = handle & 0xFFFFFFFFu;
  const uint32_t gen = static_cast<uint32_t>(handle >> 32);
  Slot* s = gen != 0 && n != 0 && n <= l.slots.size() ? &l.slots[n - 1] : nullptr;
  if (s != nullptr && s->live && s->generation == gen) return s;
  const bool ended = s != nullptr && static_cast<int32_t>(s->generation - gen) >= 0;
  ++(ending ? l.counts.errors : l.counts.useAfterEnd);
  reportLocked(l, !ended  ? std::string(how) + " of unknown packet handle " + hex(handle)
                  : ending ? "packet " + hex(handle) + " ended twice (again by " + how + ")"
                           : std::string(how) + " of packet " + hex(handle) + " after its end");
  return nullptr;
}

// Ends `handle` once and returns its slot, which the caller gives back with releaseLocked.
Slot* endLocked(Lib& l, uint64_t handle, const char* how) {
  Slot* s = liveSlotLocked(l, handle, how, true);
  if (s != nullptr) s->live = false;
  return s;
}

// The live packet of `handle` (its bytes stay put until the handle ends), or null.
const Slot* readPacket(uint64_t handle, const char* what) {
  return locked([&](Lib& l) { return liveSlotLocked(l, handle, what, false); });
}

// The packets of one delivery thread's connections, in the order the feed read them.
struct Shard {
  std::deque<uint32_t> slots;
  bool closed = false;  // the feed has queued its last packet
  std::condition_variable ready;
};

struct Feed {
  Feed(Options o, TapletPacketCallback cb, void* ctx, TapletLogCallback lg)
      : options(std::move(o)), onPacket(cb), context(ctx), log(lg) {}
  Options options;
  FilterTable filters;
  TapletPacketCallback onPacket;
  void* context;
  TapletLogCallback log;
  std::unique_ptr<Shard[]> shards;
  std::vector<std::thread> threads;
  // Kept by the feed thread: connections in the order first seen, at most kMaxSummaryConnections
  // (the side that sent the first packet is the client), and frames skipped in the first round.
  std::vector<Connection> conns;
  std::unordered_set<uint64_t> known;
  uint64_t skippedNonIp = 0, skippedShort = 0;
  std::vector<std::string> warnings;  // files read only in part
  std::string inputError;             // the capture that could not be read, and why
};

// A delivery thread: hands its shard's packets to the callback one at a time. After a stop,
// packets not yet delivered go back to the pool.
void deliver(Feed& f, uint32_t t) {
  Lib& l = lib();
  Shard& shard = f.shards[t];
  uint32_t revalSeq = 0;
  for (uint64_t count = 1;; ++count) {
    PacketDesc d;
    TapletDropIdsFlowCallback drop;
    TapletBypassIdsFlowCallback bypass;
    {
      std::unique_lock<std::mutex> lock(l.mutex);
      shard.ready.wait(lock, [&] { return !shard.slots.empty() || shard.closed; });
      if (shard.slots.empty()) return;
      Slot& s = l.slots[shard.slots.front()];
      shard.slots.pop_front();
      if (stoppedLocked(l)) {
        s.live = false;
        releaseLocked(l, &s);
        continue;
      }
      countDeliveryLocked(l, s);
      d = s.desc;
      drop = l.dropCb;
      bypass = l.bypassCb;
    }
    if (f.options.revalEvery != 0 && count % f.options.revalEvery == 0) {
      d.flags = kTapletFlagRevalidate;
      d.revalParam = (t << 24) | (revalSeq++ & 0xFFFFFF);
    }
    f.onPacket(f.context, &d);
    // IDS verdicts now and then, on this library thread: drop and bypass in turn.
    const bool ids = f.options.idsEvery != 0 && count % f.options.idsEvery == 0;
    if (ids && (count / f.options.idsEvery) % 2 == 1 && drop != nullptr) drop(d.connId, count);
    if (ids && (count / f.options.idsEvery) % 2 == 0 && bypass != nullptr) bypass(d.connId, count, 1);
  }
}

// Reads `p` to its end (a live capture: until a stop) and puts every IP packet in a free slot,
// queued for its connection's delivery thread. Rounds after the first move addresses and
// connection ids. False when the feed must end early: stopped, or no slot freed up in time.
bool readFrames(Feed& f, pcap_t* p, const std::string& name, uint64_t round) {
  const int dlt = pcap_datalink(p);
  for (uint64_t frames = 0;;) {
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    const int rc = pcap_next_ex(p, &hdr, &data);
    if (rc == 0 && locked(stoppedLocked)) return false;
    if (rc == 0) continue;                    // a live capture's read timeout
    if (rc == PCAP_ERROR_BREAK) return true;  // the end of a file, or a stop
    if (rc != 1) {
      // A file cut off in a record keeps the packets before the cut, as tshark reads it.
      if (round == 0) {
        f.warnings.push_back(name + ": " + pcap_geterr(p) + " after " + std::to_string(frames) +
                             " frames; the rest is skipped");
        libLog(f.log, 2, f.warnings.back());
      }
      return true;
    }
    ++frames;
    std::vector<uint8_t> frame;
    frame.reserve(hdr->caplen + 14);  // room for a made-up link header
    taplet::ConnTuple t;
    bool fromA = true, ends = false;
    const int kind = taplet::parseFrame(dlt, data, hdr->caplen, frame, t, fromA, ends);
    if (kind <= 0) {
      if (round == 0) ++(kind == 0 ? f.skippedNonIp : f.skippedShort);
      continue;
    }
    // Later rounds are other connections (another id, moved addresses), of the same filter.
    const uint64_t base = taplet::hashTuple(t);
    const uint64_t shifted = round == 0 ? base : taplet::mix64(base + round * 0x9E3779B97F4A7C15ull);
    const uint64_t connId = std::max<uint64_t>(shifted, 1);
    const uint32_t filter = static_cast<uint32_t>((base >> 33) % f.filters.size());
    if (round > 0) {
      taplet::shiftAddresses(frame.data(), static_cast<uint32_t>(frame.size()), t.family, round);
      taplet::shiftAddress(t.addrA, t.family, round);
      taplet::shiftAddress(t.addrB, t.family, round);
    }
    if (f.conns.size() < kMaxSummaryConnections && f.known.insert(connId).second) {
      const std::string a = taplet::endpointText(t.family, t.addrA, t.portA);
      const std::string b = taplet::endpointText(t.family, t.addrB, t.portB);
      f.conns.push_back({connId, f.filters[filter].filter.name, taplet::protocolText(t.proto), fromA ? a : b,
                         fromA ? b : a});
    }
    Lib& l = lib();
    std::unique_lock<std::mutex> lock(l.mutex);
    l.slotFreed.wait_for(lock, Seconds(f.options.waitSeconds), [&] { return !l.free.empty() || stoppedLocked(l); });
    if (stoppedLocked(l)) return false;
    if (l.free.empty()) {
      reportLocked(l, "no free packet slot for " + std::to_string(f.options.waitSeconds) +
                          " s: packets are not being ended; input abandoned");
      return false;
    }
    const uint8_t type = fromA ? 1 : 2;
    const uint8_t packetKind = f.options.copyMode ? kTapletKindCopy : ends ? kTapletKindEnd : kTapletKindNormal;
    const PacketDesc d = makeDesc(f.filters[filter].hash, connId, type, packetKind,
                                  static_cast<uint32_t>(frame.size()), f.options.segmentSize);
    Shard& shard = f.shards[connId % f.options.threads];
    shard.slots.push_back(newPacketLocked(l, std::move(frame), d, filter, hdr->ts));
    shard.ready.notify_one();
  }
}


std::string dump(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

Json connectionJson(const Connection& c) {
  return {{"conn", c.connId}, {"filter", c.filter}, {"proto", c.proto}, {"client", c.client}, {"server", c.server}};
}

// The summary object; its connections only with `withConnections`.
Json summaryObject(const Summary& s, bool withConnections) {
  Json freed = Json::object();
  for (const auto& [reason, n] : s.freed) freed[std::to_string(reason)] = n;
  Json conns = Json::array();
  for (size_t i = 0; withConnections && i < s.connections.size(); ++i)
    conns.push_back(connectionJson(s.connections[i]));
  return {{"delivered", s.delivered}, {"sent", s.sent}, {"send_failed", s.sendFailed}, {"freed", freed},
          {"leaked", s.leaked}, {"errors", s.errors}, {"use_after_end", s.useAfterEnd},
          {"mismatched", s.mismatched}, {"skipped", {{"non_ip", s.skippedNonIp}, {"short", s.skippedShort}}},
          {"rounds", s.rounds}, {"input_errors", s.inputErrors}, {"leaked_handles", s.leakedHandles},
          {"connections", conns}};
}

// Opens `path` (created or truncated unless `inPlace`) as a stream; null with `error` set.
FILE* openStream(const std::string& path, bool inPlace, std::string& error) {
  const int fd = journal::openForWriting(path, inPlace ? 0 : O_CREAT | O_TRUNC, error);
  FILE* out = fd < 0 ? nullptr : ::fdopen(fd, "w");
  if (fd >= 0 && out == nullptr) {
    error = path + ": " + std::strerror(errno);
    ::close(fd);
  }
  return out;
}

// Writes the summary as one line, a connection at a time (a long list is never one document).
// A regular file (or none yet) is written beside `path` and renamed into place, so a reader finds
// it whole or not at all; a device or a FIFO is written in place, never replaced.
bool writeSummary(const std::string& path, const Summary& s, std::string& error) {
  struct stat st {};
  const bool inPlace = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  const std::string target = inPlace ? path : path + ".part";
  FILE* out = openStream(target, inPlace, error);
  if (out == nullptr) return false;
  std::string head = dump(summaryObject(s, false));  // ends in "[]}": no connections yet
  head.resize(head.size() - 2);
  bool ok = std::fputs(head.c_str(), out) >= 0;
  for (size_t i = 0; i < s.connections.size() && ok; ++i)
    ok = std::fprintf(out, "%s%s", i == 0 ? "" : ",", dump(connectionJson(s.connections[i])).c_str()) > 0;
  ok = std::fputs("]}\n", out) >= 0 && ok;
  ok = std::fclose(out) == 0 && ok;
  if (ok && !inPlace && std::rename(target.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) error = target + ": " + std::strerror(errno);
  if (!ok && !inPlace) std::remove(target.c_str());
  return ok;
}

// Waits for every packet to end (giving up after `waitSeconds` in which none ended), drains the
// data-path queues once more, reports what never ended and writes the summary; false when it
// could not be written.
bool finish(Feed& f, uint64_t rounds) {
  Lib& l = lib();
  {
    std::unique_lock<std::mutex> lock(l.mutex);
    for (uint64_t ends = l.ends; l.free.size() < l.slots.size() && !l.shutdown; ends = l.ends)
      if (!l.slotFreed.wait_for(lock, Seconds(f.options.waitSeconds), [&] { return l.ends != ends || l.shutdown; }))
        break;
  }
  // Every data-path queue drained once more, by a call that starts now.
  const bool drained = [&] {
    std::unique_lock<std::mutex> lock(l.mutex);
    const uint64_t asked = ++l.drainAsked;
    l.polled.notify_all();
    return l.dpThreads.empty() || l.polled.wait_for(lock, Seconds(f.options.waitSeconds), [&] {
      return l.dpStop ||
             std::all_of(std::begin(l.drainDone), std::end(l.drainDone), [&](uint64_t d) { return d >= asked; });
    });
  }();
  Summary s = locked([&](Lib&) {
    if (!drained)
      reportLocked(l, "data-path queues not drained within " + std::to_string(f.options.waitSeconds) + " s");
    Summary counts = l.counts;
    for (const Slot& slot : l.slots) {
      if (!slot.live) continue;
      ++counts.leaked;
      const std::string text = hex(slot.desc.packet) + " conn " + std::to_string(slot.desc.connId);
      if (counts.leakedHandles.size() < kMaxErrorTexts) counts.leakedHandles.push_back(text);
      reportLocked(l, "packet " + text + " never ended");
    }
    return counts;
  });
  s.rounds = rounds;
  s.skippedNonIp = f.skippedNonIp;
  s.skippedShort = f.skippedShort;
  s.inputErrors = f.warnings;
  s.inputError = f.inputError;
  s.connections = std::move(f.conns);
  std::string line = "summary delivered=" + std::to_string(s.delivered) + " sent=" + std::to_string(s.sent) +
                     " send_failed=" + std::to_string(s.sendFailed);
  for (const auto& [reason, n] : s.freed) line += " freed[" + std::to_string(reason) + "]=" + std::to_string(n);
  line += " leaked=" + std::to_string(s.leaked) + " errors=" + std::to_string(s.errors);
  if (!s.inputError.empty()) line += " input_error=\"" + s.inputError + "\"";
  if (f.log != nullptr) f.log(1, line.c_str());
  // A refused replay delivered nothing and writes no summary: its file would read as a run.
  bool ok = true, written = false;
  if (!f.options.summaryPath.empty() && f.inputError.empty()) {
    std::string error;
    ok = written = writeSummary(f.options.summaryPath, s, error);
    if (!ok) libLog(f.log, 2, "cannot write summary " + error);
  }
  if (!written) std::fprintf(stderr, "taplet: %s\n", line.c_str());
  locked([&](Lib&) { l.last = std::move(s); });
  return ok;
}

void openOutputLocked(Lib& l, const std::string& path) {
  if (l.outDumper != nullptr || path.empty()) return;
  std::string error;
  FILE* file = openStream(path, false, error);
  l.outPath = path;
  l.outPcap = pcap_open_dead(DLT_EN10MB, 262144);
  if (file != nullptr && (l.outDumper = pcap_dump_fopen(l.outPcap, file)) != nullptr) return;
  l.outError = file == nullptr ? error : path + ": " + pcap_geterr(l.outPcap);
  std::fprintf(stderr, "taplet: cannot open output capture %s\n", l.outError.c_str());
  if (file != nullptr) std::fclose(file);
}

// Notes the first write of the output capture that failed (errno says why).
void noteOutputErrorLocked(Lib& l) {
  if (!l.outError.empty() || !std::ferror(pcap_dump_file(l.outDumper))) return;
  l.outError = l.outPath + ": " + (errno != 0 ? std::strerror(errno) : "a write failed");
  std::fprintf(stderr, "taplet: cannot write output capture %s\n", l.outError.c_str());
}

// Raises `flag` (a stop or the shutdown) and wakes the feed wherever it waits: for a free slot,
// for the last end, in the hold, in the live capture.
void raiseLocked(Lib& l, bool& flag) {
  flag = true;
  l.slotFreed.notify_all();
  if (l.live != nullptr) pcap_breakloop(l.live);
}

// Runs the delivery threads around `read`, then ends the feed (summary, output capture, hold)
// and returns its status, saying why when it is not 0. With the environment's options a failed
// replay ends the process instead: the caller would take a return for a library not up yet.
template <typename Read>
int run(Feed& f, uint64_t rounds, Read read) {
  Lib& l = lib();
  if (f.inputError.empty()) {
    f.shards.reset(new Shard[f.options.threads]);
    for (uint32_t t = 0; t < f.options.threads; ++t) f.threads.emplace_back(deliver, std::ref(f), t);
    rounds = read();
    // The delivery threads finish what is queued and end.
    locked([&](Lib&) {
      for (uint32_t t = 0; t < f.options.threads; ++t) {
        f.shards[t].closed = true;
        f.shards[t].ready.notify_all();
      }
    });
    for (std::thread& t : f.threads) t.join();
  }
  bool written = finish(f, rounds);
  const std::string output = locked([&](Lib&) {
    errno = 0;
    if (l.outDumper != nullptr && pcap_dump_flush(l.outDumper) != 0) noteOutputErrorLocked(l);
    return l.outError;
  });
  if (!output.empty()) libLog(f.log, 2, "cannot write output capture " + output);
  {
    std::unique_lock<std::mutex> lock(l.mutex);
    if (f.options.hold || l.stop) l.slotFreed.wait(lock, [&] { return l.shutdown; });
  }
  // The caller may end the process as soon as this returns.
  if (!journal::flush()) {
    libLog(f.log, 2, "the platform journal could not be written whole");
    written = false;
  }
  int status = 0;
  if (!f.inputError.empty()) status = kTapletExitInputError;
  else if (!written || !output.empty()) status = taplet::control::kTapletExitOutputError;
  if (status == 0 || !f.options.exitOnError) return status;
  const char* why = status == kTapletExitInputError ? "an unreadable capture" : "output that could not be written";
  libLog(f.log, 2, std::string("replay ended by ") + why + ": exiting with status " + std::to_string(status));
  std::fflush(nullptr);
  _exit(status);
}

int liveFeed(Feed& f) {
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t* p = pcap_open_live(f.options.iface.c_str(), 65535, 1, 100, err);
  if (p != nullptr && !taplet::linkTypeSupported(pcap_datalink(p))) {
    std::snprintf(err, sizeof err, "unsupported link type %d", pcap_datalink(p));
    pcap_close(p);
    p = nullptr;
  }
  if (p == nullptr) {
    libLog(f.log, 2, "cannot capture on " + f.options.iface + ": " + err);
    return 1;
  }
  libLog(f.log, 1, "capturing live on " + f.options.iface);
  f.options.hold = true;  // a live capture runs until the process ends
  return run(f, 1, [&] {
    locked([&](Lib& l) {
      l.live = p;
      if (stoppedLocked(l)) pcap_breakloop(p);
    });
    readFrames(f, p, f.options.iface, 0);
    locked([](Lib& l) { l.live = nullptr; });
    pcap_close(p);
    return uint64_t{1};
  });
}

int replay(Feed& f) {
  // A replay is refused whole when any of its captures cannot be read: nothing is delivered,
  // so a run never programs half of what it was asked to replay.
  for (const std::string& path : f.options.captures) {
    pcap_t* p = taplet::openCapture(path, f.inputError);
    if (p == nullptr) {
      libLog(f.log, 2, "cannot read capture " + f.inputError);
      break;
    }
    pcap_close(p);
  }
  return run(f, 0, [&] {
    for (std::unique_lock<std::mutex> lock(lib().mutex); !f.options.startFile.empty() && ::access(f.options.startFile.c_str(), F_OK) != 0 && !stoppedLocked(lib());)
      lib().slotFreed.wait_for(lock, std::chrono::milliseconds(10));
    libLog(f.log, 1, "replaying " + std::to_string(f.options.captures.size()) + " captures, " +
                         std::to_string(f.options.loop) + " rounds");
    uint64_t rounds = 0;
    for (bool more = true; more && rounds < f.options.loop; ++rounds) {
      for (size_t i = 0; more && i < f.options.captures.size(); ++i) {
        std::string error;
        pcap_t* p = taplet::openCapture(f.options.captures[i], error);
        if (p == nullptr) {  // gone since the check: what was delivered stays delivered
          f.warnings.push_back(error + "; not read in round " + std::to_string(rounds + 1));
          libLog(f.log, 2, f.warnings.back());
          continue;
        }
        more = readFrames(f, p, f.options.captures[i], rounds);
        pcap_close(p);
      }
    }
    return rounds;
  });
}

// Calls the data-path callback for queue `q` once a millisecond, and at once when a drain is
// asked for, until the poll threads are stopped.
void pollQueue(int q) {
  Lib& l = lib();
  std::unique_lock<std::mutex> lock(l.mutex);
  while (!l.dpStop) {
    const uint64_t asked = l.drainAsked;
    const TapletDpUpdateCallback cb = l.dpCallback;
    void* const context = l.dpContext;
    lock.unlock();
    if (cb != nullptr) cb(context, q);
    lock.lock();
    l.drainDone[q] = asked;
    l.polled.notify_all();
    l.polled.wait_for(lock, std::chrono::milliseconds(1), [&] { return l.dpStop || l.drainAsked != asked; });
  }
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  for (size_t pos = 0, comma; pos <= text.size(); pos = comma + 1) {
    comma = std::min(text.find(',', pos), text.size());
    if (comma > pos) out.push_back(text.substr(pos, comma - pos));
  }
  return out;
}

bool parseUint(const char* text, uint64_t* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0, so "010" is 8. The minus
  // test is needed because strtoull would turn "-1" into the largest value. `*out` changes only on
  // success.
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || text[0] == '-') return false;
  *out = v;
  return true;
}

template <typename T>
void envUint(const char* name, T* out, uint64_t min, uint64_t max) {
  const char* v = std::getenv(name);
  uint64_t n = 0;
  if (v != nullptr && parseUint(v, &n) && n >= min && n <= max) *out = static_cast<T>(n);
  else if (v != nullptr) std::fprintf(stderr, "taplet: ignoring %s=\"%s\"\n", name, v);
}

bool envFlag(const char* name, bool def) {
  const char* v = std::getenv(name);
  if (v == nullptr) return def;
  // A variable that is set overrides `def` even when its text is not one of these three:
  // TAPLET_JOURNAL_SENDS=on turns that option off, just as 0 does.
  return std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0 || std::strcmp(v, "yes") == 0;
}

// TAPLET_FILTERS: NAME[:INDEX],..., a leading '!' for a filter the library does not report.
std::vector<Filter> parseFilters(const char* text) {
  std::vector<Filter> out;
  for (const std::string& item : splitList(text)) {
    const bool known = item[0] != '!';
    std::string name = item.substr(known ? 0 : 1);
    const size_t colon = name.rfind(':');
    uint64_t index = out.size() + 1;
    const bool ok = colon == std::string::npos || (parseUint(name.c_str() + colon + 1, &index) && index <= 0xFFFFFFFFu);
    if (colon != std::string::npos) name.erase(colon);
    if (ok && !name.empty() && name.size() <= 63) out.push_back({name, static_cast<uint32_t>(index), known});
    else std::fprintf(stderr, "taplet: ignoring filter \"%s\"\n", item.c_str());
  }
  return out;
}

}  // namespace

int InitTapletUser(int mode, TapletPacketCallback onPacket, TapletLogCallback log, void* context) {
  if (mode != 1 || onPacket == nullptr) {
    libLog(log, 2, "InitTapletUser: invalid arguments");
    return 22;
  }
  Feed f(taplet::control::currentOptions(), onPacket, context, log);
  if (f.options.threads == 0 || f.options.threads > taplet::control::kMaxThreads) f.options.threads = 3;
  const bool busy = locked([&](Lib& l) {
    if (l.feeding) return true;
    l.feeding = true;
    if (!f.options.filters.empty()) l.filters = makeTable(f.options.filters);
    f.filters = l.filters;
    l.sendFailEvery = f.options.sendFailEvery;
    l.journalSends = f.options.journalSends;
    ensurePoolLocked(l, f.options.slots);
    openOutputLocked(l, f.options.outPath);
    // A feed that starts has the data-path queues polled at once.
    ++l.drainAsked;
    l.polled.notify_all();
    return false;
  });
  if (busy) {
    libLog(log, 2, "InitTapletUser: a feed is already running");
    return 16;
  }
  struct Done {
    ~Done() { locked([](Lib& l) { l.feeding = false; }); }
  } done;
  if (!f.options.iface.empty()) return liveFeed(f);
  if (f.options.captures.empty()) {
    libLog(log, 2, "no input: set TAPLET_CAPTURE or TAPLET_IFACE");
    return 2;
  }
  return replay(f);
}

int32_t SendPkt(uint64_t filterHash, uint32_t action, uint32_t type, uint64_t packet, bool /*flag*/) {
  Json line;
  const int32_t rc = locked([&](Lib& l) {
    Slot* s = endLocked(l, packet, "SendPkt");
    if (s == nullptr) return 9;
    if (filterHash != s->desc.filterHash || type != s->desc.type) {
      ++l.counts.mismatched;
      reportLocked(l, "SendPkt of packet " + hex(packet) + " with filter hash " + hex(filterHash) + " type " +
                          std::to_string(type) + ", the packet has " + hex(s->desc.filterHash) + " type " +
                          std::to_string(s->desc.type));
    }
    const bool fail = l.sendFailEvery != 0 && ++l.sendCalls % l.sendFailEvery == 0;
    ++(fail ? l.counts.sendFailed : l.counts.sent);
    if (!fail && s->filter < l.filters.size()) ++l.filters[s->filter].out;
    if (!fail && l.journalSends)
      line = {{"op", "send"}, {"filter", s->filter < l.filters.size() ? l.filters[s->filter].filter.name : ""},
              {"conn", s->desc.connId}, {"packet", hex(packet)}, {"action", action}, {"type", type},
              {"kind", s->desc.kind}, {"len", s->desc.pktLen}};
    if (!fail && l.outDumper != nullptr) {
      pcap_pkthdr h{s->ts, s->desc.pktLen, s->desc.pktLen};
      errno = 0;
      pcap_dump(reinterpret_cast<u_char*>(l.outDumper), &h, s->bytes.data());
      noteOutputErrorLocked(l);
    }
    releaseLocked(l, s);
    return fail ? 5 : 0;
  });
  if (!line.is_null()) journal::append(line);
  return rc;
}

int32_t PktFree(uint64_t packet, uint32_t reason) {
  return locked([&](Lib& l) {
    Slot* s = endLocked(l, packet, "PktFree");
    if (s == nullptr) return 9;
    ++l.counts.freed[std::min<uint32_t>(reason, 4)];
    if (s->desc.kind == kTapletKindCopy) ++l.freedCopy;
    releaseLocked(l, s);
    return 0;
  });
}

void* GetPktBuf(uint64_t packet, void* buffer, uint64_t bufferSize, uint32_t /*packetLength*/) {
  const Slot* s = readPacket(packet, "GetPktBuf");
  if (s == nullptr) return nullptr;
  if (s->desc.segCount < 2) return const_cast<uint8_t*>(s->bytes.data());
  if (buffer == nullptr || bufferSize < s->desc.pktLen) return nullptr;
  return std::memcpy(buffer, s->bytes.data(), s->desc.pktLen);
}

uint32_t GetPktLen(uint64_t packet) {
  const Slot* s = readPacket(packet, "GetPktLen");
  return s != nullptr ? s->desc.pktLen : 0;
}

uint32_t GetSegCount(uint64_t packet) {
  const Slot* s = readPacket(packet, "GetSegCount");
  return s != nullptr ? s->desc.segCount : 0;
}

uint64_t GetPktFreeCount() { return locked(freedLocked); }
uint64_t GetPktFreeCountError() { return locked([](Lib& l) { return l.counts.freed[1] + l.counts.freed[2]; }); }
uint64_t GetPktFreeCountCopy() { return locked([](Lib& l) { return l.freedCopy; }); }
uint64_t GetPktOutCount() { return locked([](Lib& l) { return l.counts.sent; }); }

int stop_ovex_service() {
  locked([](Lib& l) { raiseLocked(l, l.stop); });
  return 0;
}

int dp_update_thread_connect(TapletDpUpdateCallback callback, void* context) {
  return locked([&](Lib& l) {
    l.dpCallback = callback;
    l.dpContext = context;
    ++l.dpConnects;
    for (int q = static_cast<int>(l.dpThreads.size()); q < kDpQueues; ++q) l.dpThreads.emplace_back(pollQueue, q);
    return 0;
  });
}

bool GetFilterInfoFromHash(uint64_t filterHash, char* name, uint32_t nameCapacity, uint32_t* index) {
  return locked([&](Lib& l) {
    const uint32_t i = filterOfHash(l.filters, filterHash);
    if (i == kNoFilter || !l.filters[i].filter.known) return false;
    const Filter& f = l.filters[i].filter;
    if (name != nullptr && nameCapacity > 0) std::snprintf(name, nameCapacity + 1, "%s", f.name.c_str());
    if (index != nullptr) *index = f.index;
    return true;
  });
}

int TapletRegisterDropIDSFlow(TapletDropIdsFlowCallback callback) {
  locked([&](Lib& l) { l.dropCb = callback; });
  return 0;
}

int TapletRegisterBypassIDSFlow(TapletBypassIdsFlowCallback callback) {
  locked([&](Lib& l) { l.bypassCb = callback; });
  return 0;
}

int GetTapletUserStats(TapletUserStats* stats) {
  if (stats == nullptr) return 22;
  return locked([&](Lib& l) {
    *stats = l.sizes;
    stats->bitmap_set = l.filters.size();
    stats->libtpluser_in = stats->lumo_in = l.counts.delivered;
    stats->libtpluser_out = l.counts.sent;
    stats->reject_out = freedLocked(l);
    stats->lumo_out = l.counts.sent + stats->reject_out;
    stats->libtplsend_error = l.counts.sendFailed;
    return 0;
  });
}

int GetTPLIdsFilterStats(const char* filterName, IdsFilterStats* stats) {
  if (filterName == nullptr || stats == nullptr) return 22;
  return locked([&](Lib& l) {
    const auto e = std::find_if(l.filters.begin(), l.filters.end(),
                                [&](const FilterEntry& f) { return f.filter.known && f.filter.name == filterName; });
    if (e != l.filters.end()) *stats = IdsFilterStats{e->in, e->out, 0, 0};
    return e != l.filters.end() ? 0 : 2;
  });
}

int DumpTPLIdsFilterStats(const char* path) {
  if (path == nullptr || *path == '\0') return 22;
  struct stat st {};  // only into a regular file or a new one: never a FIFO or device to wait on
  if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return 22;
  const std::string file(path);
  for (size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1))
    ::mkdir(file.substr(0, slash).c_str(), 0755);
  const std::string text = locked([](Lib& l) {
    std::string out;
    for (const FilterEntry& e : l.filters)
      if (e.filter.known)
        out += "filter: " + e.filter.name + " index: " + std::to_string(e.filter.index) + " pkts_ids_in: " +
               std::to_string(e.in) + " pkts_ids_out: " + std::to_string(e.out) +
               " oversub_bypass: 0 oversub_drop: 0\n";
    return out;
  });
  std::string error;
  FILE* out = openStream(file, false, error);
  if (out == nullptr) return 5;
  const bool ok = std::fputs(text.c_str(), out) >= 0;
  return std::fclose(out) == 0 && ok ? 0 : 5;
}

namespace taplet {
namespace control {

void shutdown() { locked([](Lib& l) { raiseLocked(l, l.shutdown); }); }

void reset() {
  std::vector<std::thread> polls;
  locked([&](Lib& l) {
    l.dpStop = true;
    polls.swap(l.dpThreads);
    l.polled.notify_all();
  });
  for (std::thread& t : polls) t.join();
  locked([](Lib& l) {
    if (l.outDumper != nullptr) pcap_dump_close(l.outDumper);
    if (l.outPcap != nullptr) pcap_close(l.outPcap);
    static_cast<State&>(l) = State();
  });
}

Summary lastSummary() { return locked([](Lib& l) { return l.last; }); }
std::string lastSummaryJson() { return locked([](Lib& l) { return dump(summaryObject(l.last, true)); }); }
Summary currentCounts() { return locked([](Lib& l) { return l.counts; }); }
std::vector<std::string> errors() { return locked([](Lib& l) { return l.errorTexts; }); }

uint64_t injectPacket(const std::vector<uint8_t>& bytes, uint64_t filterHash, uint64_t connId, uint8_t type,
                      uint8_t kind, PacketDesc* desc) {
  return locked([&](Lib& l) -> uint64_t {
    ensurePoolLocked(l, Options{}.slots);
    if (l.free.empty()) return 0;
    const PacketDesc d = makeDesc(filterHash, connId, type, kind, static_cast<uint32_t>(bytes.size()), 1500);
    const Slot& s = l.slots[newPacketLocked(l, bytes, d, filterOfHash(l.filters, filterHash), timeval{})];
    countDeliveryLocked(l, s);
    if (desc != nullptr) *desc = s.desc;
    return s.desc.packet;
  });
}

uint64_t filterHash(const std::string& name) { return hashName(name); }
void setFilters(const std::vector<Filter>& filters) { locked([&](Lib& l) { l.filters = makeTable(filters); }); }

uint32_t callDropIdsFlow(uint64_t flowId, uint64_t stateId, bool* registered) {
  const TapletDropIdsFlowCallback cb = locked([](Lib& l) { return l.dropCb; });
  if (registered != nullptr) *registered = cb != nullptr;
  return cb == nullptr ? 0 : cb(flowId, stateId);
}

uint32_t callBypassIdsFlow(uint64_t flowId, uint64_t stateId, uint32_t reason, bool* registered) {
  const TapletBypassIdsFlowCallback cb = locked([](Lib& l) { return l.bypassCb; });
  if (registered != nullptr) *registered = cb != nullptr;
  return cb == nullptr ? 0 : cb(flowId, stateId, reason);
}

bool stopRequested() { return locked([](Lib& l) { return l.stop; }); }
int dataPathConnects() { return locked([](Lib& l) { return l.dpConnects; }); }

Options optionsFromEnvironment() {
  Options o;
  if (const char* v = std::getenv("TAPLET_CAPTURE")) o.captures = splitList(v);
  envUint("TAPLET_LOOP", &o.loop, 1, 1ull << 32);
  if (const char* v = std::getenv("TAPLET_IFACE")) o.iface = v;
  o.hold = envFlag("TAPLET_HOLD", false);
  if (const char* v = std::getenv("TAPLET_SUMMARY")) o.summaryPath = v;
  if (const char* v = std::getenv("TAPLET_OUT")) o.outPath = v;
  if (const char* v = std::getenv("TAPLET_START_FILE")) o.startFile = v;
  if (const char* v = std::getenv("TAPLET_FILTERS")) o.filters = parseFilters(v);
  envUint("TAPLETLIB_NUM_SHMDEV", &o.threads, 1, kMaxThreads);
  envUint("TAPLET_THREADS", &o.threads, 1, kMaxThreads);
  envUint("TAPLET_SLOTS", &o.slots, 256, 1u << 24);
  if (const char* v = std::getenv("TAPLET_WAIT")) {
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    if (*v != '\0' && *end == '\0' && d > 0 && d < 86400) o.waitSeconds = d;
    else std::fprintf(stderr, "taplet: ignoring TAPLET_WAIT=\"%s\"\n", v);
  }
  o.copyMode = envFlag("TAPLET_COPY_MODE", false);
  envUint("TAPLET_REVAL_EVERY", &o.revalEvery, 0, ~0ull);
  envUint("TAPLET_SEND_FAIL_EVERY", &o.sendFailEvery, 0, ~0ull);
  envUint("TAPLET_IDS_EVERY", &o.idsEvery, 0, ~0ull);
  envUint("TAPLET_SEGMENT", &o.segmentSize, 64, 1u << 20);
  o.journalSends = envFlag("TAPLET_JOURNAL_SENDS", true);
  o.exitOnError = true;
  return o;
}

void setOptions(const Options& options) { locked([&](Lib& l) { l.options = options; }); }
void clearOptions() { locked([](Lib& l) { l.options.reset(); }); }

Options currentOptions() {
  const std::optional<Options> given = locked([](Lib& l) { return l.options; });
  return given ? *given : optionsFromEnvironment();
}

}  // namespace control
}  // namespace taplet
