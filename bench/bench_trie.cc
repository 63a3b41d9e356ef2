// FQDN matching: the trie beside one Boost.Regex per expression, an anchored RE2::Set and a
// Hyperscan block-mode database, over 100 to 50k expressions (mostly exact names, some .*\.
// and [^.]+\. prefixes, a few .+? labels).
//
// Lookups come in three kinds: names that match, misses under a known top-level label, misses
// under an unknown one. Build benchmarks report the heap grown by the structure ("bytes").
// RE2 and Hyperscan are compiled in when bench/trie.cmake found them (KIV_BENCH_RE2,
// KIV_BENCH_HS); every engine reports "ids", the ids found per lookup, so that a reader can
// see that they all agree.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "config/trie_regex.h"

#if defined(KIV_BENCH_RE2)
#include <re2/re2.h>
#include <re2/set.h>
#endif
#if defined(KIV_BENCH_HS)
#include <hs.h>
#endif

namespace {

// Spreads the low 24 bits of n over bytes 8 to 10, low byte first: 49999 is 0xC34F, so u[8] is
// 0x4F, u[9] is 0xC3 and u[10] is 0. Ids must differ, because matches are counted by the size of a
// set.
Uuid idOf(uint32_t n) {
  Uuid u{};
  u[8] = static_cast<unsigned char>(n);
  u[9] = static_cast<unsigned char>(n >> 8);
  u[10] = static_cast<unsigned char>(n >> 16);
  return u;
}

// The indexes below are taken modulo 10 or from pick(10), so this list must keep at least ten
// entries.
const char* const kTops[] = {"com", "net", "org", "io", "de", "uk", "fr", "info", "biz", "co"};
constexpr int kLookups = 1024;

// The index into names is the benchmark's second argument and also indexes kKindNames; the three
// must stay in the same order.
struct Workload {
  std::vector<std::string> expressions;  // as the trie takes them
  std::vector<std::string> wholeRegex;   // one whole-name regex per expression
  std::vector<std::string> names[3];     // hits, misses under a known top, under an unknown one
};

// Expressions under N/8 second-level domains: 85% exact hosts, 7% .*\. prefixes, 5% [^.]+\.
// prefixes, 3% .+? labels (shop.+?, .+?cdn).
Workload makeWorkload(int n) {
  // A fixed seed per size gives every engine the same expressions and names, run after run.
  std::mt19937 rng(12345 + n);
  auto pick = [&](int k) { return std::uniform_int_distribution<int>(0, k - 1)(rng); };
  Workload w;
  // At least one domain, since pick(0) would ask for an empty range. 100 expressions share 12
  // domains, so one name can match several of them.
  const int domains = n / 8 > 0 ? n / 8 : 1;
  for (int e = 0; e < n; ++e) {
    const int d = pick(domains);
    // The domain number decides its top-level label: site23 is always under kTops[3], "io".
    const std::string top = kTops[d % 10];
    const std::string domain = "site" + std::to_string(d);
    const std::string tail = domain + "\\." + top;
    const std::string tailRe = domain + "\\." + top;
    const std::string host = "host" + std::to_string(e);
    // 0 to 84 gives an exact host, 85 to 91 the .* prefix, 92 to 96 the single-label prefix, 97
    // and 98 shop, and 99 cdn.
    const int kind = pick(100);
    std::string hit;
    if (kind < 85) {
      w.expressions.push_back(host + "\\." + tail);
      w.wholeRegex.push_back(host + "\\." + tailRe);
      hit = host + "." + domain + "." + top;
    } else if (kind < 92) {
      w.expressions.push_back(".*\\." + tail);
      w.wholeRegex.push_back(".*\\." + tailRe);
      // Two labels stand before the domain here, because .* may cross a dot; the [^.]+ case below
      // gets just one.
      hit = "a.b" + std::to_string(e) + "." + domain + "." + top;
    } else if (kind < 97) {
      w.expressions.push_back("[^.]+\\." + tail);
      w.wholeRegex.push_back("[^.]+\\." + tailRe);
      hit = "x" + std::to_string(e) + "." + domain + "." + top;
    } else if (kind < 99) {
      w.expressions.push_back("shop.+?\\." + tail);
      w.wholeRegex.push_back("shop.+?\\." + tailRe);
      hit = "shop" + std::to_string(e) + "." + domain + "." + top;
    } else {
      w.expressions.push_back(".+?cdn\\." + tail);
      // The whole-name form uses .* where the trie gets .+?; the generated hit has "edge" and a
      // number before "cdn", so it fits both.
      w.wholeRegex.push_back(".*cdn\\." + tailRe);
      hit = "edge" + std::to_string(e) + "cdn." + domain + "." + top;
    }
    // Only the first 1024 expressions supply a hit name; larger workloads add expressions without
    // adding names.
    if (static_cast<int>(w.names[0].size()) < kLookups) w.names[0].push_back(hit);
  }
  // Small workloads repeat their names in order: with n = 100, entry 100 copies entry 0 and entry
  // 101 copies entry 1. From 1024 expressions on, the loop does not run.
  while (static_cast<int>(w.names[0].size()) < kLookups) {
    w.names[0].push_back(w.names[0][w.names[0].size() % static_cast<size_t>(n)]);
  }
  for (int i = 0; i < kLookups; ++i) {
    // No expression has an "other" domain, so these miss below a known top-level label. The next
    // line does the reverse: a domain number in use, under a label that kTops lacks.
    w.names[1].push_back("www.other" + std::to_string(pick(1000000)) + "." + kTops[pick(10)]);
    w.names[2].push_back("www.site" + std::to_string(pick(domains)) + ".example");
  }
  return w;
}

// Builds each size once and returns a reference that stays valid until exit. The map has no lock,
// so calls must come from one thread at a time.
const Workload& workload(int n) {
  static std::map<int, std::unique_ptr<Workload>> cache;
  auto& slot = cache[n];
  if (!slot) slot.reset(new Workload(makeWorkload(n)));
  return *slot;
}

// glibc counts blocks served by mmap apart from those in its arenas, so both figures are needed to
// see large allocations.
size_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// ---- engines ---------------------------------------------------------------------------

struct TrieEngine {
  explicit TrieEngine(const Workload& w) : trie(0) {
    for (size_t e = 0; e < w.expressions.size(); ++e)
      trie.addExpression(w.expressions[e], idOf(static_cast<uint32_t>(e)));
  }
  // The set is built afresh for each name, so its cost is part of the measured lookup.
  size_t match(const std::string& name) const {
    UuidSet out;
    trie.getMatchingUUIDs(name, out);
    return out.size();
  }
  quendel::TrieRegexInterface trie;
};

// Tries every expression on every name, so the time grows in step with n. regex_match accepts only
// a match of the whole name, so the patterns need no anchors.
struct BoostEngine {
  explicit BoostEngine(const Workload& w) {
    regexes.reserve(w.wholeRegex.size());
    for (const std::string& r : w.wholeRegex) regexes.emplace_back(r);
  }
  size_t match(const std::string& name) const {
    size_t found = 0;
    for (const boost::regex& re : regexes) found += boost::regex_match(name, re) ? 1 : 0;
    return found;
  }
  std::vector<boost::regex> regexes;
};

#if defined(KIV_BENCH_RE2)
struct Re2Engine {
  explicit Re2Engine(const Workload& w) : set(options(), RE2::ANCHOR_BOTH) {
    for (const std::string& r : w.wholeRegex) set.Add(r, nullptr);
    // RE2::Set accepts Match() only after Compile(), and Add() only before it.
    ok = set.Compile();
  }
  static RE2::Options options() {
    RE2::Options o;
    // 2 GiB; the shift needs int64_t because the result does not fit a 32-bit int.
    o.set_max_mem(int64_t{2} << 30);
    o.set_log_errors(false);
    return o;
  }
  size_t match(const std::string& name) const {
    std::vector<int> ids;
    set.Match(name, &ids);
    return ids.size();
  }
  RE2::Set set;
  bool ok = false;
};
#endif

#if defined(KIV_BENCH_HS)
struct HsEngine {
  explicit HsEngine(const Workload& w) {
    std::vector<std::string> anchored;
    // Hyperscan reports matches anywhere in the data, so the anchors make it compare whole names
    // as the other engines do.
    for (const std::string& r : w.wholeRegex) anchored.push_back("^" + r + "$");
    std::vector<const char*> patterns;
    std::vector<unsigned> flags, ids;
    for (size_t i = 0; i < anchored.size(); ++i) {
      // These pointers refer into anchored, which must be complete before this loop: growing it
      // could move the strings.
      patterns.push_back(anchored[i].c_str());
      // SINGLEMATCH reports an expression at most once per scan, so counting callbacks counts
      // expressions.
      flags.push_back(HS_FLAG_SINGLEMATCH | HS_FLAG_DOTALL);
      ids.push_back(static_cast<unsigned>(i));
    }
    hs_compile_error_t* error = nullptr;
    if (hs_compile_multi(patterns.data(), flags.data(), ids.data(),
                         static_cast<unsigned>(patterns.size()), HS_MODE_BLOCK, nullptr, &db,
                         &error) != HS_SUCCESS) {
      std::fprintf(stderr, "hyperscan: %s\n", error ? error->message : "?");
      hs_free_compile_error(error);
      // db and scratch both stay null after a failed compile; the destructor's free calls accept
      // null.
      db = nullptr;
      return;
    }
    hs_alloc_scratch(db, &scratch);
  }
  ~HsEngine() {
    hs_free_scratch(scratch);
    hs_free_database(db);
  }
  static int onMatch(unsigned, unsigned long long, unsigned long long, unsigned, void* ctx) {
    ++*static_cast<size_t*>(ctx);
    // Zero tells Hyperscan to go on; any other value would end the scan at the first match.
    return 0;
  }
  // Although const, this writes to the shared scratch space, so one HsEngine can serve only one
  // scan at a time.
  size_t match(const std::string& name) const {
    size_t found = 0;
    hs_scan(db, name.data(), static_cast<unsigned>(name.size()), 0, scratch, &HsEngine::onMatch,
            &found);
    return found;
  }
  size_t bytes() const {
    size_t size = 0;
    if (db) hs_database_size(db, &size);
    return size;
  }
  hs_database_t* db = nullptr;
  hs_scratch_t* scratch = nullptr;
};
#endif

template <typename Engine>
const Engine& engine(int n) {
  // Each Engine type gets a map of its own, so the benchmark library can call lookup() repeatedly
  // without paying for another build.
  static std::map<int, std::unique_ptr<Engine>> cache;
  auto& slot = cache[n];
  if (!slot) slot.reset(new Engine(workload(n)));
  return *slot;
}

const char* const kKindNames[] = {"hit", "miss_known_top", "miss_unknown_top"};

template <typename Engine>
void lookup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  // Engine and workload are fetched before the timed loop, so building them is not measured.
  const Engine& e = engine<Engine>(n);
  const std::vector<std::string>& names = workload(n).names[kind];
  size_t i = 0, found = 0, lookups = 0;
  for (auto _ : state) {
    found += e.match(names[i]);
    ++lookups;
    i = (i + 1) % names.size();
  }
  state.SetLabel(kKindNames[kind]);
  // Average ids per lookup. The names are made so that a hit finds at least one and a miss finds
  // none.
  state.counters["ids"] = benchmark::Counter(static_cast<double>(found) / static_cast<double>(lookups));
  state.SetItemsProcessed(static_cast<int64_t>(lookups));
}

template <typename Engine>
void build(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Made before the first heap reading, so the workload's own memory is not charged to the engine.
  const Workload& w = workload(n);
  size_t bytes = 0;
  for (auto _ : state) {
    const size_t before = heapInUse();
    std::unique_ptr<Engine> e(new Engine(w));
    bytes = heapInUse() - before;
#if defined(KIV_BENCH_HS)
    // The heap difference would include the scratch space too. if constexpr is required, as the
    // other engines have no bytes() and a plain if would not compile.
    if constexpr (std::is_same<Engine, HsEngine>::value) bytes = e->bytes();
#endif
    benchmark::DoNotOptimize(e.get());
    // Freeing the engine is left out of the time, yet happens in every round, so the next reading
    // starts without it.
    state.PauseTiming();
    e.reset();
    state.ResumeTiming();
  }
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes));
  state.counters["bytes_per_expr"] = benchmark::Counter(static_cast<double>(bytes) / n);
}

// Four sizes by three kinds of name: twelve runs for each engine.
void lookupArgs(benchmark::internal::Benchmark* b) {
  for (int n : {100, 1000, 10000, 50000})
    for (int kind = 0; kind < 3; ++kind) b->Args({n, kind});
}

void buildArgs(benchmark::internal::Benchmark* b) {
  for (int n : {100, 1000, 10000, 50000}) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(lookup, TrieEngine)->Apply(lookupArgs);
// One lookup at the largest size makes 50000 regex_match calls, so a shorter minimum time keeps
// these runs brief.
BENCHMARK_TEMPLATE(lookup, BoostEngine)->Apply(lookupArgs)->MinTime(0.05);
#if defined(KIV_BENCH_RE2)
BENCHMARK_TEMPLATE(lookup, Re2Engine)->Apply(lookupArgs);
#endif
#if defined(KIV_BENCH_HS)
BENCHMARK_TEMPLATE(lookup, HsEngine)->Apply(lookupArgs);
#endif

// Iterations() fixes the number of builds, in place of repeating them until a minimum time is
// reached.
BENCHMARK_TEMPLATE(build, TrieEngine)->Apply(buildArgs)->Iterations(3);
BENCHMARK_TEMPLATE(build, BoostEngine)->Apply(buildArgs)->Iterations(1);
#if defined(KIV_BENCH_RE2)
BENCHMARK_TEMPLATE(build, Re2Engine)->Apply(buildArgs)->Iterations(1);
#endif
#if defined(KIV_BENCH_HS)
BENCHMARK_TEMPLATE(build, HsEngine)->Apply(buildArgs)->Iterations(1);
#endif

}  // namespace

BENCHMARK_MAIN();
