// The configuration file reader on arbitrary text: it must never crash, and whatever it accepts
// must come back unchanged through the writer's text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/config_file.h"
#include "logging/logger.h"

namespace {
void discard(int, const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    kiv::setLogSink(&discard);
    return true;
  }();
  (void)quiet;

  const std::string text(reinterpret_cast<const char*>(data), size);
  ExpressionUUIDTable table;
  if (!readConfigText(text, table)) return 0;
  if (table.empty()) __builtin_trap();  // an accepted file holds at least one entry
  ExpressionUUIDTable again;
  if (!readConfigText(formatConfigText(table), again) || again != table) __builtin_trap();
  return 0;
}
