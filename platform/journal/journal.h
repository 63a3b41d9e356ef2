// The simulated platform's journal: one JSON object per line, numbered by one sequence that every
// writer shares (the firewall stand-in's commits, the packet-filter stand-in's SendPkt events),
// so the order of events across the stand-ins can be checked. It belongs to neither stand-in.
//
// Lines are written by the journal's own thread, in sequence order: a caller only hands its
// event over and never waits for the file, nor for another caller's line. A process that ends
// with _exit loses what is still queued, so the end of a run calls flush() first; exit() and
// quick_exit() flush by themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace simplat {
namespace journal {

using Event = nlohmann::ordered_json;

// True when a journal file is open (OXILFW_JOURNAL, or setPath).
bool enabled();
// Numbers `event` (a JSON object) and queues it to be written as {"seq":N, ...its members}.
// Returns N, or 0 when the journal is disabled (the event is dropped). A numbered line is
// always written, to the file open when it was numbered.
uint64_t append(Event event);

// An event turned into text ahead of its append: a caller that numbers its events under a lock
// of its own (to journal changes in the order it applies them) holds that lock only for the
// numbering.
class Prepared {
 public:
  Prepared() = default;
  bool empty() const { return members_.empty(); }

 private:
  friend Prepared prepare(Event event);
  friend uint64_t append(Prepared line);
  std::string members_;
};
Prepared prepare(Event event);
uint64_t append(Prepared line);
// The end of a run (the packet filter's replay calls it before it returns): runs the hooks,
// then returns once every line appended before is in the file (or could not be written).
void flush();
// Runs `hook` on the flushing thread at the start of every later flush(): a stand-in adds there
// what it reports at the end of a run. A hook must not call flush().
void atFlush(std::function<void()> hook);
// Writes what was appended so far to the current file, then replaces it (appending); an empty
// path disables the journal. Runs no hooks.
void setPath(const std::string& path);
// A byte string as JSON text that keeps every byte: read as Latin-1, so that bytes outside
// ASCII are written as \u00XX and a reader gets back exactly the bytes.
std::string bytes(const std::string& raw);

}  // namespace journal
}  // namespace simplat
