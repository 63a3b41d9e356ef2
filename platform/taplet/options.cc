#include "platform/taplet/options.h"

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

// TAPLET_FILTERS: NAME[:INDEX],..., a leading '!' for a filter the library does not report.
std::vector<Filter> parseFilters(const char* text) {
  std::vector<Filter> out;
  for (const std::string& item : splitList(text)) {
    Filter f;
    std::string name = item;
    if (!name.empty() && name[0] == '!') {
      f.known = false;
      name.erase(0, 1);
    }
    const size_t colon = name.rfind(':');
    uint64_t index = out.size() + 1;
    bool ok = true;
    if (colon != std::string::npos) {
      ok = parseUint(name.c_str() + colon + 1, &index) && index <= 0xFFFFFFFFu;
      name.erase(colon);
    }
    if (!ok || name.empty() || name.size() > 63) {
      std::fprintf(stderr, "taplet: ignoring filter \"%s\"\n", item.c_str());
      continue;
    }
    f.name = name;
    f.index = static_cast<uint32_t>(index);
    out.push_back(f);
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
    if (*v != '\0' && *end == '\0' && d > 0 && d < 86400) o.waitSeconds = d;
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

}  // namespace control

Options currentOptions() {
  {
    std::lock_guard<std::mutex> lock(overrideMutex);
    if (overrideOptions) return *overrideOptions;
  }
  return control::optionsFromEnvironment();
}

}  // namespace taplet
