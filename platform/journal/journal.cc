#include "platform/journal/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace simplat {
namespace journal {
namespace {

// The lines still to be written to a file that has been replaced; the writer closes it after.
struct Retired {
  int fd;
  std::string text;
};

// The writer is woken when this much text is waiting, or when the first line has waited
// kLatency: a wake-up per line would cost the callers more than the lines.
constexpr size_t kBatchBytes = 64 * 1024;
constexpr auto kLatency = std::chrono::milliseconds(2);
// A buffer grown past this by a burst of long lines is given back once written.
constexpr size_t kKeepBytes = 1024 * 1024;

struct Journal {
  std::mutex mutex;
  std::condition_variable wake;     // the writer: lines are waiting
  std::condition_variable written;  // flush: the writer caught up
  // The writer alone writes and closes the files, so that a line always goes to the file that
  // was open when it was numbered.
  int fd = -1;              // the file lines are numbered for now, -1 for none
  std::string pending;      // lines numbered for `fd`, in sequence order, not yet taken
  std::vector<Retired> retired;  // replaced files, oldest first
  uint64_t lastSeq = 0;     // last line number handed out
  uint64_t queued = 0;      // lines and file switches so far
  uint64_t handled = 0;     // of those, what the writer has dealt with
  int flushing = 0;         // callers waiting for the writer
  bool writerStarted = false;
  bool writerIdle = false;  // waiting for a first line
  std::vector<std::function<void()>> hooks;
  // -1 not yet looked at, 0 off, 1 on: read without the mutex, on every append, so kept apart
  // from what the appends write.
  alignas(64) std::atomic<int> open{-1};
};

// Never destroyed, and its writer never joined: daemon threads may still append while the
// process exits.
Journal& instance() {
  static Journal* j = new Journal;
  return *j;
}

void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (fd >= 0 && left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool waiting(const Journal& j) { return !j.pending.empty() || !j.retired.empty(); }

// Takes everything waiting at once and writes it with one write per file.
void writerLoop(Journal& j) {
  std::string text;
  std::vector<Retired> retired;
  std::unique_lock<std::mutex> lock(j.mutex);
  for (;;) {
    j.writerIdle = true;
    j.wake.wait(lock, [&] { return waiting(j); });
    j.writerIdle = false;
    j.wake.wait_for(lock, kLatency, [&] {
      return j.pending.size() >= kBatchBytes || !j.retired.empty() || j.flushing > 0;
    });
    text.swap(j.pending);
    retired.swap(j.retired);
    const int fd = j.fd;
    const uint64_t taken = j.queued;
    lock.unlock();
    for (Retired& r : retired) {
      writeAll(r.fd, r.text);
      if (r.fd >= 0) ::close(r.fd);
    }
    retired.clear();
    writeAll(fd, text);
    text.clear();
    if (text.capacity() > kKeepBytes) std::string().swap(text);
    lock.lock();
    j.handled = taken;
    j.written.notify_all();
  }
}

// Wakes the writer and waits until it has dealt with everything queued so far; at exit for
// 10 s at most, so that a stuck writer cannot hold the process.
void flushLocked(Journal& j, std::unique_lock<std::mutex>& lock, bool atExit = false) {
  const uint64_t target = j.queued;
  const auto done = [&] { return j.handled >= target; };
  ++j.flushing;
  j.wake.notify_one();
  if (atExit) j.written.wait_for(lock, std::chrono::seconds(10), done);
  else j.written.wait(lock, done);
  --j.flushing;
}

// exit() and quick_exit(): what was appended reaches the file, unless the writer is stuck.
void flushAtExit() {
  Journal& j = instance();
  std::unique_lock<std::mutex> lock(j.mutex);
  flushLocked(j, lock, true);
}

void startWriterLocked(Journal& j) {
  if (j.writerStarted) return;
  j.writerStarted = true;
  std::thread(writerLoop, std::ref(j)).detach();
  std::atexit(flushAtExit);
  std::at_quick_exit(flushAtExit);
}

// Makes `fd` (-1: none) the file for every line numbered from now on.
void switchLocked(Journal& j, int fd) {
  if (j.fd >= 0) {
    startWriterLocked(j);
    j.retired.push_back(Retired{j.fd, std::move(j.pending)});
    j.pending.clear();
    ++j.queued;
    j.wake.notify_one();
  }
  j.fd = fd;
  j.open.store(fd >= 0 ? 1 : 0);
}

int openFile(const std::string& path) {
  if (path.empty()) return -1;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) std::fprintf(stderr, "journal: cannot open %s: errno %d\n", path.c_str(), errno);
  return fd;
}

// Text that a JSON string holds as it is.
bool plain(std::string_view text) {
  bool plain = true;
  for (const char c : text) plain &= c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  return plain;
}

// Appends `before`, the quoted text and `after` in one step (this runs for every member).
void addPlain(std::string& out, std::string_view before, std::string_view text, std::string_view after) {
  const size_t at = out.size();
  out.resize(at + before.size() + text.size() + after.size() + 2);
  char* p = out.data() + at;
  p = std::copy(before.begin(), before.end(), p);
  *p++ = '"';
  p = std::copy(text.begin(), text.end(), p);
  *p++ = '"';
  std::copy(after.begin(), after.end(), p);
}

// A JSON string as Event writes it: text that needs no escaping is copied, the rest is left to
// the JSON library.
void addString(std::string& out, std::string_view text) {
  if (plain(text)) {
    addPlain(out, {}, text, {});
    return;
  }
  out += Event(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

void addEnclosed(std::string& out, char open, const std::string& inner, char close) {
  out += open;
  out += inner;
  out += close;
}

}  // namespace

void Fields::addKey(std::string_view key) {
  if (text_.empty()) text_.reserve(160);  // most events in one allocation
  const std::string_view comma = text_.empty() ? "" : ",";
  if (plain(key)) {
    addPlain(text_, comma, key, ":");
    return;
  }
  text_ += comma;
  addString(text_, key);
  text_ += ':';
}

Fields& Fields::add(std::string_view key, std::string_view text) {
  addKey(key);
  addString(text_, text);
  return *this;
}

Fields& Fields::addBytes(std::string_view key, std::string_view raw) {
  return add(key, bytes(std::string(raw)));
}

Fields& Fields::add(std::string_view key, const Fields& object) {
  addKey(key);
  addEnclosed(text_, '{', object.text_, '}');
  return *this;
}

Fields& Fields::add(std::string_view key, const List& list) {
  addKey(key);
  addEnclosed(text_, '[', list.text_, ']');
  return *this;
}

void List::next() {
  if (!text_.empty()) text_ += ',';
}

List& List::add(std::string_view text) {
  next();
  addString(text_, text);
  return *this;
}

List& List::addBytes(std::string_view raw) { return add(bytes(std::string(raw))); }

List& List::add(const Fields& object) {
  next();
  addEnclosed(text_, '{', object.text_, '}');
  return *this;
}

bool enabled() {
  Journal& j = instance();
  const int state = j.open.load(std::memory_order_acquire);
  if (state >= 0) return state == 1;
  std::lock_guard<std::mutex> lock(j.mutex);
  if (j.open.load() < 0) {
    const char* path = std::getenv("OXILFW_JOURNAL");
    switchLocked(j, path != nullptr ? openFile(path) : -1);
  }
  return j.open.load() == 1;
}

// The text is built, and the event freed, on the caller's thread and outside the lock.
Prepared prepare(const Event& event) {
  Prepared line;
  line.set_ = true;
  if (event.is_object() && !event.empty()) {
    line.members_ = event.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    line.members_.pop_back();
    line.members_.erase(0, 1);
  }
  return line;
}

// One short section under the lock: the line is numbered and its text copied behind the others.
// The writer is woken after the lock is let go, so that it does not wake only to wait for it.
uint64_t append(Prepared line) {
  Journal& j = instance();
  if (!enabled()) return 0;
  char seq[24];
  uint64_t n = 0;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(j.mutex);
    if (j.open.load() != 1) return 0;
    n = ++j.lastSeq;
    startWriterLocked(j);
    const bool wasEmpty = !waiting(j);
    const size_t before = j.pending.size();
    j.pending += "{\"seq\":";
    j.pending.append(seq, std::to_chars(seq, seq + sizeof seq, n).ptr);
    if (!line.members_.empty()) {
      j.pending += ',';
      j.pending += line.members_;
    }
    j.pending += "}\n";
    ++j.queued;
    wake = (wasEmpty && j.writerIdle) || (before < kBatchBytes && j.pending.size() >= kBatchBytes);
  }
  if (wake) j.wake.notify_one();
  return n;
}

uint64_t append(const Event& event) {
  if (!enabled()) return 0;
  return append(prepare(event));
}

void flush() {
  Journal& j = instance();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(j.mutex);
    hooks = j.hooks;
  }
  for (const auto& hook : hooks) hook();
  std::unique_lock<std::mutex> lock(j.mutex);
  flushLocked(j, lock);
}

void atFlush(std::function<void()> hook) {
  Journal& j = instance();
  std::lock_guard<std::mutex> lock(j.mutex);
  j.hooks.push_back(std::move(hook));
}

void setPath(const std::string& path) {
  Journal& j = instance();
  const int fd = openFile(path);
  std::unique_lock<std::mutex> lock(j.mutex);
  switchLocked(j, fd);
  flushLocked(j, lock);
}

std::string bytes(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace journal
}  // namespace simplat
