// Capture files for the engine's tools, tests and benchmarks: every frame of a pcap or pcapng
// file read into memory (through libpcap) with the link layer reduced to what
// nrdpi_worker_pdu_set takes.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::engine {

struct CaptureFrame {
  uint32_t number = 0;  // 1-based, as packet analysers count frames
  struct timeval ts {};
  int linkType = 0;     // NRDPI_LINK_*, or 0 when the frame cannot be handed to the engine
  std::vector<uint8_t> bytes;
};

// Reads path; false with the reason in *error.
bool loadCapture(const std::string& path, std::vector<CaptureFrame>& frames, std::string* error);

}  // namespace kiv::engine
