// The options of the packet-filter stand-in: its environment (platform/README.md), or what a
// test gave taplet::control::setOptions.
#pragma once

#include <cstdint>

#include "platform/taplet/taplet_control.h"

namespace taplet {

constexpr uint32_t kMaxThreads = 16;  // delivery threads a feed can run

// The options the next feed runs with.
control::Options currentOptions();

}  // namespace taplet
