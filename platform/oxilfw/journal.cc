/*
 * Passes calls straight to the platform journal; the work added here is building an event from
 * member text, wrapped in braces and parsed, and escaping strings for such text.
 */
#include "platform/oxilfw/journal.h"

#include <cstdio>

#include "platform/journal/journal.h"

namespace oxilfw {
namespace journal {

bool enabled() { return simplat::journal::enabled(); }

uint64_t append(const std::string& members) {
  if (!simplat::journal::enabled()) return 0;
  return simplat::journal::append(simplat::journal::Event::parse("{" + members + "}"));
}

void setPath(const std::string& path) { simplat::journal::setPath(path); }

std::string quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace journal
}  // namespace oxilfw
