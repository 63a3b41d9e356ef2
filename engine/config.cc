/*
 * Turns the configuration text into an EngineConfig, starting from the defaults so that absent
 * keys keep theirs. The text is cut at each ';', each item at its first '=', and both halves are
 * trimmed before the key picks a range check. Parsing stops at the first error, with earlier items
 * already written to the result. A repeated key takes its last value.
 */
#include "engine/config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kiv::engine {
namespace {

constexpr size_t kMaxConfigLen = 4096;
constexpr uint32_t kMaxFlows = 1u << 24;
constexpr int kMaxWorkers = 256;
constexpr uint32_t kMaxTimeout = 86400;

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

bool parseUnsigned(const std::string& v, uint64_t max, uint64_t* out) {
  // Twelve digits at most fit easily in 64 bits, so the conversion cannot overflow; leading zeros
  // count towards the twelve.
  if (v.empty() || v.size() > 12) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  uint64_t n = std::strtoull(v.c_str(), nullptr, 10);
  if (n > max) return false;
  *out = n;
  return true;
}

}  // namespace

bool parseEngineConfig(const char* text, EngineConfig* out, std::string* why) {
  *out = EngineConfig();
  if (text == nullptr) return true;
  // Looking one byte past the limit tells a text of exactly 4096 bytes, which is accepted, from a
  // longer one without scanning all of it.
  size_t len = strnlen(text, kMaxConfigLen + 1);
  if (len > kMaxConfigLen) {
    *why = "configuration text too long";
    return false;
  }
  std::string all(text, len);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find(';', pos);
    if (end == std::string::npos) end = all.size();
    std::string item = trim(all.substr(pos, end - pos));
    // Without a final ';' this lands past the end and stops the loop: "nb_flows=5" has end 10 and
    // pos 11.
    pos = end + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos) {
      *why = "missing '=' in \"" + item + "\"";
      return false;
    }
    std::string key = trim(item.substr(0, eq));
    std::string value = trim(item.substr(eq + 1));
    uint64_t n = 0;
    bool ok = true;
    if (key == "nb_workers") {
      ok = parseUnsigned(value, kMaxWorkers, &n);
      out->nbWorkers = static_cast<int>(n);
    } else if (key == "nb_flows") {
      ok = parseUnsigned(value, kMaxFlows, &n);
      out->nbFlows = static_cast<uint32_t>(n);
    } else if (key == "fm_flow_table_alloc_mode") {
      ok = parseUnsigned(value, 1, &n);
      out->flowTableAllocMode = static_cast<int>(n);
    } else if (key == "injection_mode") {
      // Checked but not stored, as "packet" is the one accepted mode.
      ok = value == "packet";
    } else if (key == "tcp_timeout") {
      // Zero is refused for the timeouts, while nb_workers and nb_flows accept it.
      ok = parseUnsigned(value, kMaxTimeout, &n) && n > 0;
      out->tcpTimeout = static_cast<uint32_t>(n);
    } else if (key == "udp_timeout") {
      ok = parseUnsigned(value, kMaxTimeout, &n) && n > 0;
      out->udpTimeout = static_cast<uint32_t>(n);
    } else if (key == "closed_timeout") {
      ok = parseUnsigned(value, kMaxTimeout, &n) && n > 0;
      out->closedTimeout = static_cast<uint32_t>(n);
    } else {
      *why = "unknown key \"" + key + "\"";
      return false;
    }
    if (!ok) {
      *why = "bad value \"" + value + "\" for " + key;
      return false;
    }
  }
  return true;
}

uint32_t flowsPerWorker(const EngineConfig& config) {
  // Every worker can hold the whole capacity: the daemon does not spread flows evenly over its
  // workers, and a flow evicted while the daemon still inspects it is lost to classification.
  // A worker always has room for a few flows, so that reuse and eviction have something to work on.
  return config.nbFlows < 16 ? 16 : config.nbFlows;
}

}  // namespace kiv::engine
