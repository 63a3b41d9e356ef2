// The protocol bundle: which attributes results carry and the protocol tunings. Registration
// and tuning may change while workers classify; workers read the mask with one atomic load per
// packet. The names themselves are the dissectors' tables (engine/proto/dissector.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/nrdpi.h"

namespace kiv::engine {
enum class Tune : int { HttpMaxFlatBufferLen = 0, HttpMaxHeaderSize, HttpDisableFastCases, Count };
}

struct nrdpi_bundle {
  explicit nrdpi_bundle(nrdpi_engine* owner);

  bool enabled() const { return signaturesEnabled.load(std::memory_order_acquire); }
  bool active() const { return activated.load(std::memory_order_acquire); }
  // Set of registered attributes, one bit per kiv::engine::proto::AttrIndex.
  uint32_t attributes() const { return attributeMask.load(std::memory_order_acquire); }
  int tune(kiv::engine::Tune t) const {
    return tunes[static_cast<int>(t)].load(std::memory_order_relaxed);
  }

  int registerAttribute(const char* protoName, const char* attrName);
  int registerGeneralAttribute(const char* attrName);
  int setTune(const char* protoName, const char* tuneName, int value);

  nrdpi_engine* const engine;
  std::atomic<bool> signaturesEnabled{false};
  std::atomic<bool> activated{false};
  std::atomic<uint32_t> attributeMask{0};
  std::atomic<int> tunes[static_cast<int>(kiv::engine::Tune::Count)];
};
