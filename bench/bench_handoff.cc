// The daemon's thread and queue structure alone, with no packet work: what its hand-offs cost
// before anything is parsed, classified or programmed.
//
// Three library threads push one packet record at a time on the packet queue of the record's
// connection (as the packet callback does); three consumers take their queue in batches and
// pass each record on, a batch at a time, to one of six DPI queues by connection; six workers
// take theirs in batches and pass each record on, a batch at a time, to one of three data-path
// queues; three poll threads drain those once a millisecond, one record at a time, as the
// library's drain does. At most kInFlight records are between a library thread and a poll
// thread at once, as the library's packet pool bounds them. CPU per packet counts every thread.
//
//   KIV_BENCH_PACKETS  records per run (default 2000000)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "common/queue.h"
#include "datapath/hand_off.h"
#include "flow/records.h"

namespace {

constexpr int kPacketQueues = 3;
constexpr int kDpiQueues = 6;
constexpr int kDataPathQueues = 3;
constexpr int64_t kInFlight = 4096;
constexpr int64_t kRefill = 32;
// As the daemon's hand-offs batch them.
constexpr size_t kFlushEvery = quendel::HandOff::kFlushEvery;
constexpr size_t kDataPathFlushEvery = quendel::HandOff::kDataPathFlushEvery;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  return x;
}

struct Chain {
  Queue<PacketRecord> packets[kPacketQueues];
  Queue<DpiQueueRecord> dpi[kDpiQueues];
  Queue<DataPathRecord> dataPath[kDataPathQueues];

  // Records handed out by the library threads and not yet drained; a library thread takes
  // room for kRefill at a time, as the library refills its ring.
  std::mutex creditMutex;
  std::condition_variable creditFreed;
  int64_t inFlight = 0;
  int waiters = 0;
  std::atomic<uint64_t> drained{0};
  std::atomic<bool> pollStop{false};

  void takeCredits(int64_t n) {
    std::unique_lock<std::mutex> lock(creditMutex);
    ++waiters;
    creditFreed.wait(lock, [&] { return inFlight + n <= kInFlight; });
    --waiters;
    inFlight += n;
  }

  void returnCredits(int64_t n) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(creditMutex);
      inFlight -= n;
      wake = waiters > 0;
    }
    if (wake) creditFreed.notify_all();
  }
};

void library(Chain& c, int t, uint64_t count) {
  int64_t credits = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (credits == 0) {
      c.takeCredits(kRefill);
      credits = kRefill;
    }
    --credits;
    PacketRecord r;
    // Connections of this thread only, as the library shards them.
    r.connId = mix(i % 997 + 1000 * static_cast<uint64_t>(t)) / kPacketQueues * kPacketQueues + t;
    r.dpuSelector = static_cast<uint32_t>(mix(r.connId));
    r.packet = i + 1;
    c.packets[r.connId % kPacketQueues].push(r);
  }
}

void consumer(Chain& c, int q) {
  std::vector<PacketRecord> batch;
  std::vector<DpiQueueRecord> out[kDpiQueues];
  for (;;) {
    c.packets[q].popAll(batch);
    bool stop = false;
    for (const PacketRecord& r : batch) {
      if (r.stop) {
        stop = true;
        break;
      }
      DpiQueueRecord d;
      d.packet = r.packet;
      d.filterHash = r.dpuSelector;  // stands in for the flow's data-path queue
      auto& o = out[r.connId % kDpiQueues];
      o.push_back(d);
      if (o.size() >= kFlushEvery) c.dpi[r.connId % kDpiQueues].pushAll(o);
    }
    batch.clear();
    for (int w = 0; w < kDpiQueues; ++w) c.dpi[w].pushAll(out[w]);
    if (stop) return;
  }
}

void worker(Chain& c, int w) {
  std::vector<DpiQueueRecord> batch;
  std::vector<DataPathRecord> out[kDataPathQueues];
  for (;;) {
    c.dpi[w].popAll(batch);
    bool stop = false;
    for (const DpiQueueRecord& r : batch) {
      if (r.stop) {
        stop = true;
        break;
      }
      DataPathRecord d;
      d.action = DpActionPacket;
      d.packet = r.packet;
      auto& o = out[r.filterHash % kDataPathQueues];
      o.emplace_back(std::move(d));
      if (o.size() >= kDataPathFlushEvery) c.dataPath[r.filterHash % kDataPathQueues].pushAll(o);
    }
    batch.clear();
    for (int q = 0; q < kDataPathQueues; ++q) c.dataPath[q].pushAll(out[q]);
    if (stop) return;
  }
}

void poller(Chain& c, int q) {
  std::mutex m;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(m);
  for (;;) {
    const bool last = c.pollStop.load();  // set once nothing more comes: drain once more
    int64_t n = 0;
    DataPathRecord r;
    while (c.dataPath[q].tryPop(r)) ++n;
    if (n > 0) {
      c.drained.fetch_add(static_cast<uint64_t>(n));
      c.returnCredits(n);
    }
    if (last) return;
    never.wait_for(lock, std::chrono::milliseconds(1));
  }
}

void BM_HandOffChain(benchmark::State& state) {
  const char* env = std::getenv("KIV_BENCH_PACKETS");
  const uint64_t perThread = (env != nullptr ? std::strtoull(env, nullptr, 10) : 2000000) / 3;
  double cpu = 0;
  uint64_t packets = 0;
  for (auto _ : state) {
    Chain c;
    std::vector<std::thread> threads;
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int q = 0; q < kDataPathQueues; ++q) threads.emplace_back(poller, std::ref(c), q);
    for (int w = 0; w < kDpiQueues; ++w) threads.emplace_back(worker, std::ref(c), w);
    for (int q = 0; q < kPacketQueues; ++q) threads.emplace_back(consumer, std::ref(c), q);
    std::vector<std::thread> lib;
    for (int t = 0; t < kPacketQueues; ++t) lib.emplace_back(library, std::ref(c), t, perThread);
    for (auto& t : lib) t.join();
    // Stop records follow the packets down the chain, so every packet is drained first.
    PacketRecord stop;
    stop.stop = 1;
    for (auto& q : c.packets) q.push(stop);
    for (int i = kDataPathQueues + kDpiQueues; i < static_cast<int>(threads.size()); ++i)
      threads[i].join();
    DpiQueueRecord dpiStop;
    dpiStop.stop = true;
    for (auto& q : c.dpi) q.push(dpiStop);
    for (int i = kDataPathQueues; i < kDataPathQueues + kDpiQueues; ++i) threads[i].join();
    c.pollStop.store(true);
    for (int i = 0; i < kDataPathQueues; ++i) threads[i].join();
    const auto t1 = std::chrono::steady_clock::now();
    cpu += cpuSeconds() - cpu0;
    packets += c.drained.load();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (c.drained.load() != perThread * kPacketQueues) state.SkipWithError("records lost");
  }
  state.counters["packets_per_second"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["cpu_ns_per_packet"] = packets ? cpu * 1e9 / static_cast<double>(packets) : 0;
}

BENCHMARK(BM_HandOffChain)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
