/*
 * Allocates one statistics slot and one worker pointer per configured worker, and totals a chosen
 * counter over the slots.
 */
#include "engine/engine.h"

nrdpi_engine::nrdpi_engine(const kiv::engine::EngineConfig& cfg) : config(cfg) {
  size_t slots = cfg.nbWorkers > 0 ? size_t(cfg.nbWorkers) : 0;
  counters.reset(new kiv::engine::WorkerCounters[slots ? slots : 1]);
  // The trailing parentheses null the pointers, which marks every slot free.
  workers.reset(new nrdpi_worker*[slots ? slots : 1]());
  addMemory(sizeof(*this) + slots * (sizeof(kiv::engine::WorkerCounters) + sizeof(void*)));
}

uint64_t nrdpi_engine::sum(std::atomic<uint32_t> kiv::engine::WorkerCounters::*field) const {
  uint64_t total = 0;
  for (int i = 0; i < config.nbWorkers; ++i)
    total += (counters[i].*field).load(std::memory_order_relaxed);
  return total;
}
