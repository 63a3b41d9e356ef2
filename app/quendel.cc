/*
 * Wires the daemon's components together and takes them down again. The statistics and the
 * data-path writer go into the flow table, and the flow table goes into the engine and the packet
 * handler, while the configuration client and its dispatcher share configQueue. The threads are
 * detached, so shutdown rests on the components' own stop calls, not on joins. loopCond ends the
 * wait in run(), and setupCond holds cleanup() back until the engine's init() has returned.
 * SIGHUP, SIGABRT and SIGTERM bypass all this: the process ends without cleanup().
 */
#include "app/quendel.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>

#include "classify/dpi_engine.h"
#include "config/cfg_dispatcher.h"
#include "config/harrowdb_client.h"
#include "control/cli_server.h"
#include "control/lumo_stats.h"
#include "datapath/data_path_update.h"
#include "datapath/filter_connector.h"
#include "datapath/flow_table.h"
#include "datapath/fw_wrappers.h"
#include "datapath/packet_handler.h"
#include "logging/logger.h"
#include "platform/kiv/asio_kiv_provider.h"
#include "platform/kiv/sha_pm_client.h"

namespace quendel {

namespace {
constexpr int kDpiQueues = 6;
constexpr const char* kFilterName = "velorn-sfw";
}  // namespace

// _exit may be called from a signal handler; it runs no destructors and no atexit functions.
// SIGABRT is 6 on Linux, so an abort ends with status 134.
void exitOnSignal(int signal) { _exit(signal == SIGABRT ? 128 + SIGABRT : 0); }

void installSignalHandlers(const std::vector<int>& signals) {
  // A command-socket client that goes away must not end the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  for (int sig : signals) ::signal(sig, exitOnSignal);
}

Quendel::Quendel(std::shared_ptr<FilterConnectorAL> connector) {
  filterConnector = std::move(connector);
}

Quendel::~Quendel() {
  // cleanup() clears the flag as its last step, so one cut short by an exception is tried again
  // here.
  if (initialised) cleanup();
  for (std::thread& t : threads) {
    // Detaching a thread that is not joinable throws, and run() normally has detached them all by
    // now.
    if (t.joinable()) t.detach();
  }
  delete packetHandler;
  packetHandler = nullptr;
}

// The separate flag tells a null server that was set on purpose from none being set; only the
// latter falls back to the process-wide instance.
DpiCLI::CliServer* Quendel::commandServer() {
  return cliServerGiven ? cliServer : DpiCLI::CliServer::GetInstance();
}

void Quendel::run() {
  daemonLog(kiv::LVL_INFO, "Starting Lumo  ");
  {
    std::lock_guard<std::mutex> lock(loopMutex);
    stopRequested = false;
  }
  initialised = true;
  signals = {SIGHUP, SIGABRT, SIGTERM};
  installSignalHandlers(signals);

  // Set before run() starts any thread, as setenv is not safe beside concurrent reads of the
  // environment. The last argument replaces inherited values.
  setenv("TAPLETLIB_NUM_SHMDEV", "3", 1);
  setenv("TAPLETLIB_HXO_SHMDEV", "1", 1);
  // Start-up goes on without the firewall; the clean-up then skips its exit.
  initFirewallLib(&fwHandle);

  lumoStats = std::make_shared<LUMOStats>();
  dataPathUpdate = std::make_shared<DataPathUpdate>(lumoStats);
  flowTable = std::make_shared<FlowTable>(kDpiQueues, dataPathUpdate, lumoStats);
  dpiEngine = std::make_shared<DPIEngine>(flowTable, kDpiQueues, lumoStats);
  packetHandler = new PacketHandler(kFilterName, flowTable, lumoStats);

  configQueue = std::make_shared<Queue<ConfigQueueEntry*>>();
  ioProvider = std::make_shared<kiv::AsioKivProvider>(kiv::AsioKivProvider::Options{}, "");
  harrowdbClient = std::make_shared<HarrowdbClient>(*ioProvider, configQueue);
  cfgMsgDispatcher = std::make_shared<CfgMsgDispatcher>(configQueue, harrowdbClient);

  {
    // The thread owns a share of its component, which therefore outlives this object if the thread
    // does.
    std::shared_ptr<CfgMsgDispatcher> dispatcher = cfgMsgDispatcher;
    threads.emplace_back([dispatcher] { dispatcher->run(); });
  }
  harrowdbClient->start();
  {
    std::shared_ptr<kiv::AsioKivProvider> provider = ioProvider;
    threads.emplace_back([provider] { provider->Run(1); });
  }
  {
    std::shared_ptr<DataPathUpdate> writer = dataPathUpdate;
    threads.emplace_back([writer] { writer->run(); });
  }
  {
    // A raw pointer: the destructor deletes the handler, so this object must outlive the thread.
    PacketHandler* handler = packetHandler;
    threads.emplace_back([handler] { handler->run(); });
  }
  {
    DPIEngine* engine = dpiEngine.get();
    threads.emplace_back([this, engine] {
      engine->init();
      std::lock_guard<std::mutex> lock(setupMutex);
      dpiSetupDone = true;
      setupCond.notify_all();
    });
  }
  {
    std::shared_ptr<FlowTable> table = flowTable;
    std::shared_ptr<DPIEngine> engine = dpiEngine;
    threads.emplace_back([table, engine]() mutable { table->start(engine); });
  }
  {
    std::shared_ptr<LUMOStats> stats = lumoStats;
    threads.emplace_back([stats] { stats->run(); });
  }
  // Never joined: detached at once, so that none is left joinable (or reported as leaked) when
  // the process ends through a signal or exit().
  for (std::thread& t : threads) t.detach();

  // No instance (it could not be allocated) means no command server: neither started nor
  // stopped.
  if (DpiCLI::CliServer* cli = commandServer()) {
    std::shared_ptr<DPIEngine> engine = dpiEngine;
    cli->Start(lumoStats, [engine](DpiCLI::EngineVersions& versions) {
      if (!engine) return false;
      versions.vendor = engine->getVendorName();
      versions.engine = engine->getEngineVersion();
      versions.bundle = engine->getBundleVersion();
      return true;
    });
  }
  shaPmClient = std::make_shared<kiv::sha::ShaPmClient>("kiv-lumo");
  shaPmClient->Start();
  shaPmClient->StartProcessHeartbeat(5, 30);

  // Waits with its predicate, so a stop requested at any moment is seen at once.
  for (;;) {
    std::unique_lock<std::mutex> lock(loopMutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A timeout returns the predicate's value, false, and the loop waits another 60 seconds.
    if (loopCond.wait_until(lock, deadline, [this] { return stopRequested; })) break;
  }

  if (initialised) cleanup();
  daemonLog(kiv::LVL_INFO, "Exiting Lumo ");
}

void Quendel::requestStop() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the waiter's test
    // and its sleep.
    std::lock_guard<std::mutex> lock(loopMutex);
    stopRequested = true;
  }
  loopCond.notify_one();
}

void Quendel::cleanup() {
  try {
    daemonLog(kiv::LVL_INFO, "Lumo cleanup called ");
    // Producers are stopped before what they feed: commands and packet intake first, then flow
    // table, engine and writer.
    if (DpiCLI::CliServer* cli = commandServer()) cli->Stop();
    if (packetHandler) packetHandler->stop();
    if (flowTable) flowTable->stop();
    // The engine's stop needs its set-up finished (its worker list complete).
    {
      std::unique_lock<std::mutex> lock(setupMutex);
      // Without an engine no set-up thread will ever signal, so the wait must pass at once.
      setupCond.wait(lock, [this] { return dpiSetupDone || !dpiEngine; });
    }
    if (dpiEngine) dpiEngine->stop();
    if (dataPathUpdate) dataPathUpdate->stop();
    if (lumoStats) lumoStats->stop();
    if (harrowdbClient) harrowdbClient->stop();
    if (cfgMsgDispatcher) cfgMsgDispatcher->stop();
    if (shaPmClient) {
      shaPmClient->StopProcessHeartbeat();
      shaPmClient->Stop();
    }
    // Last: every user of the firewall handle has stopped.
    exitFirewallLib(&fwHandle);
    initialised = false;
  } catch (const std::exception& e) {
    daemonLog(kiv::LVL_ERROR, "Exception received in cleanup: %s", e.what());
  }
}

}  // namespace quendel
