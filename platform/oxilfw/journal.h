// Forwarding to the platform journal (platform/journal/journal.h) for callers that still hand
// over member text; new code appends events there itself.
#pragma once

#include <cstdint>
#include <string>

namespace oxilfw {
namespace journal {

bool enabled();
// Appends {"seq":N,<members>}, where `members` is a JSON member list without braces, e.g.
// "\"op\":\"send\",\"filter\":\"f\"". Returns N (0 when the journal is disabled).
uint64_t append(const std::string& members);
void setPath(const std::string& path);
// A JSON string literal (quotes included) for `text`; bytes outside ASCII as \u00XX.
std::string quote(const std::string& text);

}  // namespace journal
}  // namespace oxilfw
