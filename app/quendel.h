// quendel::Quendel: the daemon's one application object. run() brings every component up in a
// fixed order, starts their threads, the command server and the process heartbeat, waits until
// a stop is requested and then runs the orderly clean-up.
//
// Threads: run on an application thread of its own; requestStop from any thread; the command
// server reads dpiEngine and lumoStats, which are set before it starts and never change.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/queue.h"
#include "config/config_item.h"

namespace kiv {
class AsioKivProvider;
namespace sha {
class ShaPmClient;
}
}  // namespace kiv

namespace DpiCLI {
class CliServer;
}

namespace quendel {

class CfgMsgDispatcher;
class DataPathUpdate;
class DPIEngine;
class FilterConnectorAL;
class FlowTable;
class HarrowdbClient;
class LUMOStats;
class PacketHandler;

class SignalHandler {
 public:
  virtual void requestStop() = 0;
  virtual ~SignalHandler() = default;
};

class Quendel : public SignalHandler {
 public:
  // Installs `connector` as the program-wide filterConnector; starts nothing.
  explicit Quendel(std::shared_ptr<FilterConnectorAL> connector);
  // Runs the clean-up when it has not run, then releases everything. Threads still running
  // are detached, never destroyed joinable.
  ~Quendel() override;
  Quendel(const Quendel&) = delete;
  Quendel& operator=(const Quendel&) = delete;

  // The application thread's body; returns after the clean-up.
  void run();
  // Sets the stop flag and wakes the wait loop. Safe from any thread.
  void requestStop() override;
  // Orderly shutdown, firewall library last. A std::exception ends it early (logged).
  void cleanup();

  // The command server to use instead of the process-wide one (tests, on their own socket);
  // null stands for a process-wide instance that could not be created.
  void setCliServer(DpiCLI::CliServer* server) {
    cliServer = server;
    cliServerGiven = true;
  }

  std::vector<int> signals;
  std::shared_ptr<DPIEngine> dpiEngine;
  std::shared_ptr<FlowTable> flowTable;
  std::shared_ptr<DataPathUpdate> dataPathUpdate;
  PacketHandler* packetHandler = nullptr;
  std::shared_ptr<LUMOStats> lumoStats;
  std::shared_ptr<HarrowdbClient> harrowdbClient;
  std::shared_ptr<kiv::AsioKivProvider> ioProvider;
  std::shared_ptr<Queue<ConfigQueueEntry*>> configQueue;
  std::shared_ptr<CfgMsgDispatcher> cfgMsgDispatcher;
  std::vector<std::thread> threads;
  std::shared_ptr<kiv::sha::ShaPmClient> shaPmClient;
  bool stopRequested = false;
  std::mutex loopMutex;
  std::condition_variable loopCond;
  bool initialised = false;
  uint64_t fwHandle = 0;

 private:
  DpiCLI::CliServer* commandServer();

  DpiCLI::CliServer* cliServer = nullptr;
  bool cliServerGiven = false;
  // Set once the DPI engine's set-up thread has started the workers; its stop waits for it.
  std::mutex setupMutex;
  std::condition_variable setupCond;
  bool dpiSetupDone = false;
};

// signal(2) with exitOnSignal for every number, in order; SIGPIPE is ignored as well.
void installSignalHandlers(const std::vector<int>& signals);
// Ends the process at once: status 0, but non-zero after SIGABRT (an abort is no clean exit).
void exitOnSignal(int signal);

}  // namespace quendel
