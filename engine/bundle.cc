#include "engine/bundle.h"

#include <cstring>

#include "engine/error.h"
#include "engine/proto/dissector.h"

namespace kiv::engine {
namespace {

struct TuneRange {
  const char* protoName;
  const char* tuneName;
  Tune tune;
  int minValue, maxValue, initial;
};

// Tunings whose values are kept; other tunings the dissectors accept are taken without storage.
constexpr TuneRange kTunes[] = {
    {"http", "max_flat_buffer_len", Tune::HttpMaxFlatBufferLen, 0, 1 << 20, 0},
    {"http", "max_header_size", Tune::HttpMaxHeaderSize, 0, 1 << 20, 4096},
    {"http", "disable_fast_cases", Tune::HttpDisableFastCases, 0, 1, 0},
};

const char* const kGeneralAttributes[] = {"classification_method"};

bool same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

}  // namespace
}  // namespace kiv::engine

using namespace kiv::engine;

nrdpi_bundle::nrdpi_bundle(nrdpi_engine* owner) : engine(owner) {
  // The enumerator is the slot index, and each Tune before Count needs a row in kTunes to get its
  // starting value here.
  for (const TuneRange& t : kTunes) tunes[static_cast<int>(t.tune)].store(t.initial);
}

int nrdpi_bundle::registerAttribute(const char* protoName, const char* attrName) {
  if (protoName == nullptr || attrName == nullptr) return fail(NRDPI_ERR_INVALID_ARG);
  int index = proto::findAttr(protoName, attrName);
  if (index < 0 || index >= proto::kAttrCount) return fail(NRDPI_ERR_UNKNOWN_NAME);
  // Index 3 sets bit 0x8; registering twice changes nothing, and the atomic OR keeps bits that
  // other threads set meanwhile.
  attributeMask.fetch_or(uint32_t(1) << index, std::memory_order_acq_rel);
  return NRDPI_OK;
}

int nrdpi_bundle::registerGeneralAttribute(const char* attrName) {
  if (attrName == nullptr) return fail(NRDPI_ERR_INVALID_ARG);
  for (const char* g : kGeneralAttributes)
    if (same(g, attrName)) return NRDPI_OK;
  return fail(NRDPI_ERR_UNKNOWN_NAME);
}

int nrdpi_bundle::setTune(const char* protoName, const char* tuneName, int value) {
  if (protoName == nullptr || tuneName == nullptr) return fail(NRDPI_ERR_INVALID_ARG);
  for (const TuneRange& t : kTunes) {
    if (same(t.protoName, protoName) && same(t.tuneName, tuneName)) {
      // Both bounds are allowed, and a refused value leaves the earlier one in place.
      if (value < t.minValue || value > t.maxValue) return fail(NRDPI_ERR_BAD_VALUE);
      tunes[static_cast<int>(t.tune)].store(value, std::memory_order_relaxed);
      return NRDPI_OK;
    }
  }
  if (proto::knownTune(protoName, tuneName)) return NRDPI_OK;
  return fail(NRDPI_ERR_UNKNOWN_NAME);
}
