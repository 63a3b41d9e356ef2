// The engine's configuration text: "key=value;" pairs (blanks around keys and values ignored,
// the final ';' optional). Unknown keys and malformed values are refused.
#pragma once

#include <cstdint>
#include <string>

namespace kiv::engine {

struct EngineConfig {
  int nbWorkers = 1;
  uint32_t nbFlows = 15000;      // flows each worker can hold
  int flowTableAllocMode = 1;    // 1: preallocate every worker's flows at creation
  uint32_t tcpTimeout = 600;     // seconds idle before an open TCP flow may be expired
  uint32_t udpTimeout = 120;     // UDP and other transports
  uint32_t closedTimeout = 10;   // TCP flow after FIN or RST
};

// Fills out from text; false with a reason in *why on error (out is then unspecified).
bool parseEngineConfig(const char* text, EngineConfig* out, std::string* why);

// Flows each worker can hold.
uint32_t flowsPerWorker(const EngineConfig& config);

}  // namespace kiv::engine
