// What the benchmark platform's firewall tells its packet filter for the end-of-run report.
#pragma once

#include <cstdint>
#include <string>

namespace benchplat {

struct FirewallCounts {
  uint64_t calls = 0;        // every library call
  uint64_t handlesOpen = 0;  // handles created and not released
  uint64_t misuse = 0;       // unknown or wrong-kind handles, bad arguments
  std::string byFunction;    // "FW_Name=N ..." for every function called
};

FirewallCounts firewallCounts();

}  // namespace benchplat
