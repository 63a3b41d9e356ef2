// The engine object: configuration, the one bundle, the workers' statistics slots and the
// memory figures, all readable from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/config.h"
#include "engine/nrdpi.h"

namespace kiv::engine {

// Figures one worker publishes; it is their only writer (plain relaxed stores).
struct alignas(64) WorkerCounters {
  std::atomic<uint32_t> flowsInUse{0};
  std::atomic<uint32_t> l7Flows{0};
  std::atomic<uint32_t> closedFlows{0};
  std::atomic<uint32_t> pendingResults{0};
  std::atomic<uint64_t> packets{0};
  void clear() {
    flowsInUse.store(0, std::memory_order_relaxed);
    l7Flows.store(0, std::memory_order_relaxed);
    closedFlows.store(0, std::memory_order_relaxed);
    pendingResults.store(0, std::memory_order_relaxed);
  }
};

}  // namespace kiv::engine

struct nrdpi_engine {
  explicit nrdpi_engine(const kiv::engine::EngineConfig& cfg);

  void addMemory(uint64_t bytes) {
    memNow.fetch_add(bytes, std::memory_order_relaxed);
    memTotal.fetch_add(bytes, std::memory_order_relaxed);
  }
  void releaseMemory(uint64_t bytes) { memNow.fetch_sub(bytes, std::memory_order_relaxed); }
  nrdpi_bundle* currentBundle() const { return bundle.load(std::memory_order_acquire); }

  // Sum of one counter over every worker slot.
  uint64_t sum(std::atomic<uint32_t> kiv::engine::WorkerCounters::*field) const;

  const kiv::engine::EngineConfig config;
  std::atomic<nrdpi_bundle*> bundle{nullptr};
  std::atomic<uint64_t> memNow{0};
  std::atomic<uint64_t> memTotal{0};
  std::atomic<uint64_t> nextFlowSerial{1};
  std::atomic<uint32_t> workerCount{0};

  std::mutex lifecycle;  // guards workers[] and bundle creation/destruction
  std::unique_ptr<kiv::engine::WorkerCounters[]> counters;  // config.nbWorkers slots
  std::unique_ptr<nrdpi_worker*[]> workers;                 // same slots; null when free
};
