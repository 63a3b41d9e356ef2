// Whole packet path on the simulated platform: captures looped many times are fed by the
// packet-filter stand-in through packet intake, flow table, the DPI workers with the real engine
// and the data-path writer, until every packet has ended. Reports packets per second and CPU
// time per packet (all threads of the process). BM_FeedOnly measures the stand-in alone, so
// the difference is what the daemon costs.
//
//   KIV_BENCH_CAPTURE  captures to replay, comma-separated (default: every live capture beside
//                      the sources)
//   KIV_BENCH_LOOP     rounds of the captures (default 200)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "classify/dpi_engine.h"
#include "control/lumo_stats.h"
#include "datapath/data_path_update.h"
#include "datapath/filter_connector.h"
#include "datapath/flow_table.h"
#include "datapath/fw_wrappers.h"
#include "datapath/packet_handler.h"
#include "logging/logger.h"
#include "platform/taplet/taplet_control.h"

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = getenv(name);
  return v && *v ? v : fallback;
}

std::vector<std::string> benchCaptures() {
  const std::string live = std::string(KIV_SOURCE_DIR) + "/../shared/pcaps/live/";
  std::string list = envOr("KIV_BENCH_CAPTURE", "");
  if (list.empty()) {
    for (const char* name : {"dns_live.pcap", "ftp_live.pcap", "http_live.pcap",
                             "smb2_live.pcap", "snmp_live.pcap", "tls_live.pcap"}) {
      list += (list.empty() ? "" : ",") + live + name;
    }
  }
  std::vector<std::string> captures;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string item =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) captures.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return captures;
}

uint64_t benchLoop() {
  return std::strtoull(envOr("KIV_BENCH_LOOP", "200").c_str(), nullptr, 10);
}

// Replays the captures once through `callback`; false when they cannot be replayed.
bool replay(TapletPacketCallback callback, void* context) {
  taplet::control::Options options;
  options.captures = benchCaptures();
  options.loop = benchLoop();
  options.journalSends = false;
  taplet::control::setOptions(options);
  const bool ok = InitTapletUser(1, callback, quendel::libraryLog, context) == 0;
  taplet::control::clearOptions();
  return ok;
}

void report(benchmark::State& state, uint64_t packets, double cpu) {
  state.counters["packets_per_second"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["cpu_ns_per_packet"] = packets ? cpu * 1e9 / static_cast<double>(packets) : 0;
  state.counters["packets"] = static_cast<double>(packets);
}

void BM_Pipeline(benchmark::State& state) {
  daemonLogLevel.store(kiv::LVL_WARNING);
  filterConnector = std::make_shared<quendel::FilterConnectorImpl>();
  uint64_t fwHandle = 0;
  initFirewallLib(&fwHandle);
  auto stats = std::make_shared<quendel::LUMOStats>();
  auto writer = std::make_shared<quendel::DataPathUpdate>(stats);
  auto table = std::make_shared<quendel::FlowTable>(6, writer, stats);
  auto engine = std::make_shared<quendel::DPIEngine>(table, 6, stats);
  quendel::PacketHandler handler("velorn-sfw", table, stats);
  writer->run();
  engine->init();
  table->start(engine);
  handler.running.store(true);
  for (int i = 0; i < 3; ++i)
    handler.threads.emplace_back(&quendel::PacketHandler::consumerThread, &handler, i);

  uint64_t packets = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t in0 = handler.packetsIn.load();
    if (!replay(quendel::onPacketCallback, &handler)) {
      state.SkipWithError("cannot replay the captures");
      break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    cpu += cpuSeconds() - cpu0;
    packets += handler.packetsIn.load() - in0;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  report(state, packets, cpu);

  handler.stop();
  for (auto& t : handler.threads) t.join();
  handler.threads.clear();
  table->stop();
  engine->stop();
  exitFirewallLib(&fwHandle);
  // The handler's stop also stopped the library's service; later runs start afresh.
  taplet::control::reset();
}

BENCHMARK(BM_Pipeline)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int sendBack(void*, PacketDesc* desc) {
  SendPkt(desc->filterHash, 0, desc->type, desc->packet, true);
  return 0;
}

void BM_FeedOnly(benchmark::State& state) {
  uint64_t packets = 0;
  double cpu = 0;
  for (auto _ : state) {
    const uint64_t out0 = GetPktOutCount();
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    if (!replay(sendBack, nullptr)) {
      state.SkipWithError("cannot replay the captures");
      break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    cpu += cpuSeconds() - cpu0;
    packets += GetPktOutCount() - out0;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  report(state, packets, cpu);
}

BENCHMARK(BM_FeedOnly)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
