// Test control of the packet-filter stand-in: options instead of the environment, packets made
// up by a test, the last summary and the misuse reports.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/taplet/taplet.h"

namespace taplet {
namespace control {

struct Filter {
  std::string name;
  uint32_t index = 0;
  bool known = true;  // false: packets carry its hash but GetFilterInfoFromHash does not know it
};

// Everything the environment can set (see platform/README.md), with the same defaults.
struct Options {
  std::vector<std::string> captures;   // TAPLET_CAPTURE
  uint64_t loop = 1;                   // TAPLET_LOOP
  std::string iface;                   // TAPLET_IFACE
  bool hold = false;                   // TAPLET_HOLD
  std::string summaryPath;             // TAPLET_SUMMARY
  std::string outPath;                 // TAPLET_OUT
  std::vector<Filter> filters;         // TAPLET_FILTERS
  uint32_t threads = 3;                // TAPLET_THREADS (else TAPLETLIB_NUM_SHMDEV)
  uint32_t slots = 2048;               // TAPLET_SLOTS (the pool is made once, until reset)
  double waitSeconds = 10;             // TAPLET_WAIT
  bool copyMode = false;               // TAPLET_COPY_MODE
  uint64_t revalEvery = 0;             // TAPLET_REVAL_EVERY
  uint64_t sendFailEvery = 0;          // TAPLET_SEND_FAIL_EVERY
  uint64_t idsEvery = 0;               // TAPLET_IDS_EVERY
  uint32_t segmentSize = 1500;         // TAPLET_SEGMENT
  bool journalSends = true;            // TAPLET_JOURNAL_SENDS
  std::string startFile;  // TAPLET_START_FILE: the replay waits for it (a test's sign that all is set)
  // Not an environment setting: on for the environment's options, so that a replay whose
  // input could not be read, or whose output could not be written, ends the process (see
  // InitTapletUser).
  bool exitOnError = false;
};

// The status of a feed whose summary, output capture or journal could not be written whole
// (the process ends with it when exitOnError is set).
constexpr int kTapletExitOutputError = 4;

constexpr uint32_t kMaxThreads = 16;  // delivery threads a feed can run

// The options the environment gives right now.
Options optionsFromEnvironment();
// The options the next feed runs with: those of setOptions, else the environment's.
Options currentOptions();
// The next InitTapletUser uses these instead of the environment, until clearOptions.
void setOptions(const Options& options);
void clearOptions();

// Makes a blocked InitTapletUser (hold mode, or after stop_ovex_service) return.
void shutdown();
// Stops the data-path poll threads and forgets counters, packets, errors and callbacks. No feed
// may be running.
void reset();

struct Connection {
  uint64_t connId;
  std::string filter, proto, client, server;
};

struct Summary {
  uint64_t delivered = 0, sent = 0, sendFailed = 0, leaked = 0, rounds = 0;
  std::map<uint32_t, uint64_t> freed = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};  // reason -> count
  uint64_t errors = 0;       // ends of unknown or already ended handles
  uint64_t useAfterEnd = 0;  // reads of ended or unknown handles
  uint64_t mismatched = 0;   // SendPkt with another filter hash or type than the packet's
  uint64_t skippedNonIp = 0, skippedShort = 0;
  std::vector<std::string> inputErrors;  // warnings: files read only in part
  std::string inputError;                // the capture that could not be read ended the input
  std::vector<std::string> leakedHandles;  // "0x... conn N"
  std::vector<Connection> connections;
};
// The summary of the last feed that reached the end of its input.
Summary lastSummary();
std::string lastSummaryJson();
// Counters of packets ended so far (all feeds and injected packets since reset).
Summary currentCounts();

// Every misuse report since reset, as written to standard error.
std::vector<std::string> errors();

// A packet handle for `bytes` without a feed (tests of the packet path). The descriptor is
// filled as a feed would; the packet must be ended like any other.
uint64_t injectPacket(const std::vector<uint8_t>& bytes, uint64_t filterHash, uint64_t connId,
                      uint8_t type, uint8_t kind, PacketDesc* desc = nullptr);

// The hash packets of a filter carry (the filter table from the options in force).
uint64_t filterHash(const std::string& name);
// Replaces the filter table now (also for GetFilterInfoFromHash outside a feed).
void setFilters(const std::vector<Filter>& filters);

// Calls the registered IDS callbacks; `registered` tells whether one was registered.
uint32_t callDropIdsFlow(uint64_t flowId, uint64_t stateId, bool* registered);
uint32_t callBypassIdsFlow(uint64_t flowId, uint64_t stateId, uint32_t reason, bool* registered);

// Last values the daemon passed.
bool stopRequested();
int dataPathConnects();

}  // namespace control
}  // namespace taplet
