// DNS learning on one flow that only asks: N queries with distinct ids and no answer, each fed
// as the engine hands it over (header, then name) and followed by the result's callback, as the
// DPI worker runs them. No query times out (the clock stands still), so every one stays pending
// as long as the flow keeps it.
//
// The cost per query must not grow with the queries already pending: N = 65,536 may cost at
// most ten times what N = 6,554 costs. Reports the time of the whole run of N queries and
// "per_query".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "flow/dns_flow_state.h"
#include "flow/flow_entry.h"

namespace {

void BM_PendingQueriesOnOneFlow(benchmark::State& state) {
  const int queries = static_cast<int>(state.range(0));
  const time_t now = time(nullptr);
  for (auto _ : state) {
    auto flow = std::make_unique<FlowEntry>();
    flow->connId = 1;
    flow->filterHash = 1;
    DnsFlowState& dns = flow->dnsState;
    uint8_t header[12] = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    char name[32];
    for (int i = 0; i < queries; ++i) {
      header[0] = static_cast<uint8_t>(i >> 8);
      header[1] = static_cast<uint8_t>(i);
      const int n = snprintf(name, sizeof name, "q%d.example.test", i);
      dns.processDNSAttribute(flow.get(), QueryHeader, header, sizeof header);
      dns.processDNSAttribute(flow.get(), QueryName, reinterpret_cast<const uint8_t*>(name),
                              static_cast<uint32_t>(n));
      uint32_t errors = 0, timeouts = 0;
      dns.classifyCallBackAt(flow.get(), errors, timeouts, now);
    }
    benchmark::DoNotOptimize(dns.txns.size());
  }
  // Seconds per query, printed with its SI prefix.
  state.counters["per_query"] = benchmark::Counter(
      queries, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_PendingQueriesOnOneFlow)->Arg(6554)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
