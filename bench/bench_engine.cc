// The DPI engine alone: a capture held in memory is run through engine workers again and again,
// every attribute registered, results and attributes read as the daemon reads them, expiry
// called after each packet. Each pass moves the clock on by an hour, so every pass is a new set
// of connections (flows created, classified, expired) rather than a replay into finished flows.
//
//   KIV_BENCH_CAPTURE  capture to run (default: every live capture beside the sources, in turn)
//
// Reports packets per second per worker ("pps_per_worker"), on 1 and on 6 threads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "engine/capture.h"
#include "engine/nrdpi.h"

namespace {

struct Packet {
  std::vector<uint8_t> bytes;
  struct timeval ts;
  int link;
};

const std::vector<Packet>& packets() {
  static std::vector<Packet> all = [] {
    std::vector<std::string> files;
    const char* env = std::getenv("KIV_BENCH_CAPTURE");
    if (env && *env) {
      files.push_back(env);
    } else {
      for (const char* n : {"dns", "ftp", "http", "smb2", "snmp", "tls"})
        files.push_back(std::string(KIV_SOURCE_DIR) + "/../shared/pcaps/live/" + n + "_live.pcap");
    }
    std::vector<Packet> out;
    // Captures follow one another on one clock that never runs backwards.
    long clock = 0;
    for (const std::string& f : files) {
      std::vector<kiv::engine::CaptureFrame> frames;
      std::string err;
      kiv::engine::loadCapture(f, frames, &err);
      long first = -1, start = clock;
      for (auto& fr : frames) {
        if (fr.linkType == 0 || fr.bytes.empty() || fr.bytes.size() > 65535) continue;
        if (first < 0) first = fr.ts.tv_sec;
        Packet p{std::move(fr.bytes), fr.ts, fr.linkType};
        p.ts.tv_sec = start + (p.ts.tv_sec - first);
        if (p.ts.tv_sec < clock) p.ts.tv_sec = clock;
        clock = p.ts.tv_sec;
        out.push_back(std::move(p));
      }
      clock += 1;
    }
    return out;
  }();
  return all;
}

nrdpi_engine_t* sharedEngine() {
  static nrdpi_engine_t* engine = [] {
    nrdpi_engine_t* e = nrdpi_engine_create(
        "fm_flow_table_alloc_mode=1;injection_mode=packet;nb_workers=16;nb_flows=15000;");
    nrdpi_bundle_t* b = nrdpi_bundle_create_from_file(e, nullptr);
    nrdpi_bundle_signature_enable_all(b);
    nrdpi_bundle_activate(b);
    const char* const attrs[][2] = {
        {"dns", "query"}, {"dns", "dns_query"}, {"dns", "header_raw"},
        {"dns", "section_answer_raw"}, {"dns", "ttl"}, {"dns", "host_type"}, {"dns", "host"},
        {"http", "method"}, {"ftp", "method"}, {"ssl", "common_name"},
        {"ssl", "protocol_version"}, {"ssl", "cipher_suite_list"}, {"ssl", "cipher_suite_id"},
        {"smb", "version"}, {"snmp", "version"}};
    for (const auto& a : attrs) nrdpi_bundle_attr_register(b, a[0], a[1]);
    return e;
  }();
  return engine;
}

std::mutex setupMutex;

void BM_EngineWorker(benchmark::State& state) {
  nrdpi_worker_t* w;
  {
    std::lock_guard<std::mutex> lock(setupMutex);
    w = nrdpi_worker_create(sharedEngine());
  }
  const std::vector<Packet>& pk = packets();
  if (w == nullptr || pk.empty()) {
    state.SkipWithError("no worker or no capture");
    return;
  }
  long pass = 0;
  uint64_t count = 0, bytes = 0, attrs = 0;
  for (auto _ : state) {
    long shift = ++pass * 3600;
    for (const Packet& p : pk) {
      struct timeval tv = p.ts;
      tv.tv_sec += shift;
      if (nrdpi_worker_pdu_set(w, p.bytes.data(), uint32_t(p.bytes.size()), &tv, 1, p.link, 0) != 0)
        continue;
      nrdpi_result_t* r;
      int rc;
      while ((rc = nrdpi_worker_process(w, nullptr, &r)) >= 0) {
        if (r != nullptr) {
          benchmark::DoNotOptimize(nrdpi_result_flags_get(r));
          benchmark::DoNotOptimize(nrdpi_result_path_get(r));
          uint32_t proto;
          int attr, len, flags;
          const void* value;
          while (nrdpi_result_attr_getnext(r, &proto, &attr, &value, &len, &flags) == 0) ++attrs;
        }
        if (rc != 1) break;
      }
      for (int i = 0; i < 100; ++i)
        if (nrdpi_flow_expire_next(w, &tv, &r) != 0) break;
      bytes += p.bytes.size();
    }
    count += pk.size();
  }
  state.SetItemsProcessed(int64_t(count));
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["pps_per_worker"] =
      benchmark::Counter(double(count), benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
  state.counters["attrs_per_pass"] = double(attrs) / double(pass ? pass : 1);
  state.counters["packets_per_pass"] = double(pk.size());
  std::lock_guard<std::mutex> lock(setupMutex);
  nrdpi_worker_destroy(w);
}
BENCHMARK(BM_EngineWorker)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EngineWorker)->Threads(6)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
