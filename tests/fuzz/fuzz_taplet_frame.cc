// Frame parsing of the packet-filter stand-in: any bytes under any link type it accepts.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/taplet/capture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int kLinkTypes[] = {0, 1, 12, 14, 101, 108, 113, 228, 229, 276};
  if (size < 1) return 0;
  const int dlt = kLinkTypes[data[0] % (sizeof kLinkTypes / sizeof kLinkTypes[0])];
  std::vector<uint8_t> frame;
  taplet::ConnTuple tuple;
  bool fromA = true, ends = false;
  const int rc = taplet::parseFrame(dlt, data + 1, static_cast<uint32_t>(size - 1), frame, tuple, fromA, ends);
  if (rc == 1) {
    // What a loop round does to the frame must stay inside it.
    taplet::shiftAddresses(frame.data(), static_cast<uint32_t>(frame.size()), tuple.family, data[0] + 1u);
    (void)taplet::hashTuple(tuple);
  }
  return 0;
}
