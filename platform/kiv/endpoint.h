// Network endpoint text "tcp://HOST:PORT" (HOST may be "[v6]"). An empty or malformed text makes
// an invalid endpoint; connecting to it fails.
#pragma once

#include <cstdint>
#include <string>

namespace kiv {
namespace net {

class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(const std::string& text);

  bool IsValid() const { return valid_; }
  const std::string& ToString() const { return text_; }
  const std::string& Scheme() const { return scheme_; }  // "tcp"
  const std::string& Host() const { return host_; }      // without brackets
  uint16_t Port() const { return port_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  uint16_t port_ = 0;
  bool valid_ = false;
};

}  // namespace net
}  // namespace kiv
