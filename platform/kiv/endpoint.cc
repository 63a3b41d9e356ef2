/*
 * Parses endpoint text in the constructor, which returns early on malformed input so that just the
 * original text is kept and the endpoint stays invalid.
 */
#include "platform/kiv/endpoint.h"

#include <cstdlib>

namespace kiv {
namespace net {

Endpoint::Endpoint(const std::string& text) : text_(text) {
  const size_t sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return;
  std::string scheme = text.substr(0, sep);
  std::string rest = text.substr(sep + 3);
  std::string host, port;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return;
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    // Splitting at the last colon would read "::1:80" as host "::1"; an IPv6 address needs
    // brackets.
    if (host.find(':') != std::string::npos) return;
  }
  if (host.empty() || port.empty() || port.size() > 5) return;
  for (char c : port)
    if (c < '0' || c > '9') return;
  const long p = std::strtol(port.c_str(), nullptr, 10);
  if (p <= 0 || p > 65535) return;
  scheme_ = scheme;
  host_ = host;
  port_ = static_cast<uint16_t>(p);
  // Another scheme still fills in its parts, but the endpoint counts as invalid.
  valid_ = scheme == "tcp";
}

}  // namespace net
}  // namespace kiv
