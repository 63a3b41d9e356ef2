// The simulated platform's journal: one JSON object per line, numbered by one sequence that every
// writer shares (the firewall stand-in's commits, the packet-filter stand-in's SendPkt events),
// so the order of events across the stand-ins can be checked. It belongs to neither stand-in.
//
// Lines are written by the journal's own thread, in sequence order: a caller only hands its
// event over and never waits for the file, nor for another caller's line. A process that ends
// with _exit loses what is still queued, so the end of a run calls flush() first; exit() and
// quick_exit() flush by themselves.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace simplat {
namespace journal {

using Event = nlohmann::ordered_json;

class List;

// An event's members written straight as JSON text, in the order added: the text an Event with
// the same members gives, without building a document (the packet filter journals every packet
// it sends).
class Fields {
 public:
  Fields& add(std::string_view key, std::string_view text);  // UTF-8; invalid bytes as Event writes them
  Fields& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
  Fields& add(std::string_view key, const std::string& text) { return add(key, std::string_view(text)); }
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Fields& add(std::string_view key, T number) {
    addKey(key);
    addNumber(text_, number);
    return *this;
  }
  Fields& add(std::string_view key, const Fields& object);
  Fields& add(std::string_view key, const List& list);
  // A byte string as bytes() would write it.
  Fields& addBytes(std::string_view key, std::string_view raw);

 private:
  friend class List;
  friend class Prepared;
  template <typename T>
  static void addNumber(std::string& out, T number) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, number).ptr;
    out.append(buf, end);
  }
  void addKey(std::string_view key);
  std::string text_;  // the members without braces
};

// A JSON list for Fields::add, its elements written as they are added.
class List {
 public:
  List& add(std::string_view text);
  List& add(const Fields& object);
  List& addBytes(std::string_view raw);

 private:
  friend class Fields;
  void next();
  std::string text_;  // the elements without brackets
};

// True when a journal file is open (OXILFW_JOURNAL, or setPath).
bool enabled();

// An event turned into text ahead of its append: a caller that numbers its events under a lock
// of its own (to journal changes in the order it applies them) holds that lock only for the
// numbering.
class Prepared {
 public:
  Prepared() = default;
  Prepared(Fields fields) : members_(std::move(fields.text_)), set_(true) {}
  bool empty() const { return !set_; }

 private:
  friend Prepared prepare(const Event& event);
  friend uint64_t append(Prepared line);
  std::string members_;  // without braces
  bool set_ = false;
};
Prepared prepare(const Event& event);

// Numbers the event and queues it to be written as {"seq":N, ...its members}. Returns N, or 0
// when the journal is disabled (the event is dropped). A numbered line is always written, to
// the file open when it was numbered.
uint64_t append(Prepared line);
uint64_t append(const Event& event);  // a JSON object
inline uint64_t append(Fields fields) { return append(Prepared(std::move(fields))); }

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
