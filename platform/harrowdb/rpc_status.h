// Result of a request to the configuration database.
#pragma once

#include <cstdint>
#include <string>

namespace kiv {
namespace rpc {

struct Status {
  uint32_t code = 0;  // 0 success; 4 no reply in time; 14 the channel is down or went down
  std::string message;
};

constexpr uint32_t kStatusDeadlineExceeded = 4;
constexpr uint32_t kStatusUnavailable = 14;

}  // namespace rpc
}  // namespace kiv
