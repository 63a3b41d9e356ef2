// Result of a request to the configuration database.
#pragma once

#include <cstdint>
#include <string>

namespace kiv {
namespace rpc {

struct Status {
  uint32_t code = 0;  // 0 success; 14 the channel is down or went down before the reply
  std::string message;
};

constexpr uint32_t kStatusUnavailable = 14;

}  // namespace rpc
}  // namespace kiv
