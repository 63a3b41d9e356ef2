// The firewall journal: one JSON object per line, one sequence number shared by every writer
// (the firewall stand-in's commits and the packet-filter stand-in's SendPkt events), so the
// order of events across both can be checked. Lines are written whole with one write(2).
#pragma once

#include <cstdint>
#include <string>

namespace oxilfw {
namespace journal {

// True when a journal file is open (OXILFW_JOURNAL, or setPath from a test).
bool enabled();
// Writes {"seq":N,<members>} where `members` is a JSON member list without braces, e.g.
// "\"op\":\"send\",\"filter\":\"f\"". Returns N (0 when the journal is disabled).
uint64_t append(const std::string& members);
// Replaces the journal file (appending); an empty path disables the journal.
void setPath(const std::string& path);
// A JSON string literal (quotes included) for `text`.
std::string quote(const std::string& text);

}  // namespace journal
}  // namespace oxilfw
