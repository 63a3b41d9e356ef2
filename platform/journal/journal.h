// The simulated platform's journal: one JSON object per line, numbered by one sequence that every
// writer shares (the firewall's commits, the packet filter's SendPkt events) and written under
// one lock, so the file holds the lines in sequence order and a reader sees each line as soon as
// it is appended. It belongs to neither stand-in.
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

// Numbers the event (a JSON object) and writes it as {"seq":N, ...its members}. Returns N, or 0
// when the journal is disabled (the event is dropped).
uint64_t append(const Event& event);

// The end of a run (the packet filter's replay calls it before it returns): runs the hooks.
// False when a line could not be written, or the file asked for could not be opened, since the
// file was opened: the journal is not whole, and the error was written to standard error.
bool flush();
// Runs `hook` at the start of every later flush(): a stand-in adds there what it reports at the
// end of a run. A hook must not call flush().
void atFlush(std::function<void()> hook);
// Closes the current file and opens `path` (appending); an empty path disables the journal.
void setPath(const std::string& path);

// A handle as the journal writes it: "0x" and lower-case hex digits.
std::string hex(uint64_t handle);
// A byte string as JSON text that keeps every byte: read as Latin-1, so that bytes outside
// ASCII are written as \u00XX and a reader gets back exactly the bytes.
std::string bytes(const std::string& raw);

// Opens `path` for writing with open(2) `flags` (O_WRONLY and O_CLOEXEC added) without waiting
// for a reader when it is a FIFO; a FIFO with no reader is an error. -1 with `error` ("PATH:
// reason") set on failure. Shared by the stand-ins' output files.
int openForWriting(const std::string& path, int flags, std::string& error);

}  // namespace journal
}  // namespace simplat
