/*
 * Settles which options apply: a set given in code wins, otherwise they are built from environment
 * variables. The given set sits behind a mutex and is handed out as a copy, so later changes to it
 * do not reach a caller that already has its options. The environment is parsed again on each call
 * that finds no given set. A numeric or filter value that does not parse or is out of range is
 * reported on standard error and skipped, leaving the default in place.
 */
#include "platform/taplet/taplet_control.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace taplet {
namespace {

using control::Filter;
using control::Options;

// What setOptions gave, until clearOptions; never destroyed, as daemon threads may still read
// it while the process exits.
std::mutex& overrideMutex = *new std::mutex;
std::unique_ptr<Options>& overrideOptions = *new std::unique_ptr<Options>;

// Empty items are dropped, so "a,,b," gives "a" and "b", and callers may read the first character
// of an item.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  for (size_t pos = 0, comma; pos <= text.size(); pos = comma + 1) {
    // Without a further comma this is the text's size, so the next pos is past the end and the
    // loop stops.
    comma = std::min(text.find(',', pos), text.size());
    if (comma > pos) out.push_back(text.substr(pos, comma - pos));
  }
  return out;
}

// Base 0 takes decimal, 0x hex and leading-zero octal: "0x10" is 16, "010" is 8. On failure *out
// is left alone.
bool parseUint(const char* text, uint64_t* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and does not clear an old value.
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || text[0] == '-') return false;
  *out = v;
  return true;
}

// The range is checked on 64 bits before the cast, so max must fit T.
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
  return std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0 || std::strcmp(v, "yes") == 0;
}

// TAPLET_FILTERS: NAME[:INDEX],..., a leading '!' for a filter the library does not report.
std::vector<Filter> parseFilters(const char* text) {
  std::vector<Filter> out;
  for (const std::string& item : splitList(text)) {
    const bool known = item[0] != '!';
    std::string name = item.substr(known ? 0 : 1);
    const size_t colon = name.rfind(':');
    // The default index counts accepted filters only: "a,b:7,c" gives 1, 7 and 3.
    uint64_t index = out.size() + 1;
    const bool ok = colon == std::string::npos || (parseUint(name.c_str() + colon + 1, &index) && index <= 0xFFFFFFFFu);
    if (colon != std::string::npos) name.erase(colon);
    if (ok && !name.empty() && name.size() <= 63) out.push_back({name, static_cast<uint32_t>(index), known});
    else std::fprintf(stderr, "taplet: ignoring filter \"%s\"\n", item.c_str());
  }
  return out;
}

}  // namespace

namespace control {

Options optionsFromEnvironment() {
  Options o;
  if (const char* v = std::getenv("TAPLET_CAPTURE")) o.captures = splitList(v);
  envUint("TAPLET_LOOP", &o.loop, 1, 1ull << 32);
  if (const char* v = std::getenv("TAPLET_IFACE")) o.iface = v;
  o.hold = envFlag("TAPLET_HOLD", false);
  if (const char* v = std::getenv("TAPLET_SUMMARY")) o.summaryPath = v;
  if (const char* v = std::getenv("TAPLET_OUT")) o.outPath = v;
  if (const char* v = std::getenv("TAPLET_FILTERS")) o.filters = parseFilters(v);
  envUint("TAPLETLIB_NUM_SHMDEV", &o.threads, 1, kMaxThreads);
  // Read second, so it wins over TAPLETLIB_NUM_SHMDEV when both are valid.
  envUint("TAPLET_THREADS", &o.threads, 1, kMaxThreads);
  envUint("TAPLET_SLOTS", &o.slots, 256, 1u << 24);
  if (const char* v = std::getenv("TAPLET_WAIT")) {
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    // The bounds also turn away "inf" and "nan", which strtod accepts.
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

void setOptions(const Options& options) {
  std::lock_guard<std::mutex> lock(overrideMutex);
  overrideOptions = std::make_unique<Options>(options);
}

void clearOptions() {
  std::lock_guard<std::mutex> lock(overrideMutex);
  overrideOptions.reset();
}

Options currentOptions() {
  {
    std::lock_guard<std::mutex> lock(overrideMutex);
    if (overrideOptions) return *overrideOptions;
  }
  return optionsFromEnvironment();
}

}  // namespace control
}  // namespace taplet
