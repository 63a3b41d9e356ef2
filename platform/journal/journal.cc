#include "platform/journal/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace simplat {
namespace journal {
namespace {

// A queued line, or (seq 0) the switch to another file: the writer alone owns the file, so a
// line always goes to the file that was open when it was numbered.
struct Entry {
  uint64_t seq;
  std::string members;  // the event's JSON text, "{...}", built by the caller
  int fd;               // seq 0: the file from here on, -1 for none
};

// The writer is woken once per this many lines, or when the first line has waited kLatency: a
// wake-up per line would cost the callers more than the lines.
constexpr size_t kBatch = 256;
constexpr auto kLatency = std::chrono::milliseconds(2);

struct Journal {
  std::mutex mutex;
  std::condition_variable wake;     // the writer: entries are queued
  std::condition_variable written;  // flush: the writer caught up
  std::deque<Entry> queue;
  uint64_t lastSeq = 0;   // last line number handed out
  uint64_t queued = 0;    // entries queued so far
  uint64_t handled = 0;   // entries the writer has dealt with
  int flushing = 0;       // callers waiting for the writer
  bool writerStarted = false;
  bool writerIdle = false;  // waiting for a first entry
  std::vector<std::function<void()>> hooks;
  std::atomic<int> open{-1};  // -1 not yet looked at, 0 off, 1 on: read without the mutex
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

void addLine(std::string& text, const Entry& e) {
  text += "{\"seq\":";
  text += std::to_string(e.seq);
  if (e.members.size() > 2) {
    text += ',';
    text.append(e.members, 1, std::string::npos);
  } else {
    text += '}';
  }
  text += '\n';
}

void writerLoop(Journal& j) {
  int fd = -1;
  std::string text;
  std::unique_lock<std::mutex> lock(j.mutex);
  for (;;) {
    j.writerIdle = true;
    j.wake.wait(lock, [&] { return !j.queue.empty(); });
    j.writerIdle = false;
    j.wake.wait_for(lock, kLatency, [&] { return j.queue.size() >= kBatch || j.flushing > 0; });
    std::deque<Entry> batch;
    batch.swap(j.queue);
    lock.unlock();
    for (const Entry& e : batch) {
      if (e.seq == 0) {
        writeAll(fd, text);
        text.clear();
        if (fd >= 0) ::close(fd);
        fd = e.fd;
        continue;
      }
      addLine(text, e);
      if (text.size() >= 64 * 1024) {
        writeAll(fd, text);
        text.clear();
      }
    }
    writeAll(fd, text);
    text.clear();
    const size_t n = batch.size();
    batch.clear();
    lock.lock();
    j.handled += n;
    j.written.notify_all();
  }
}

void flushLocked(Journal& j, std::unique_lock<std::mutex>& lock) {
  const uint64_t target = j.queued;
  ++j.flushing;
  j.wake.notify_one();
  j.written.wait(lock, [&] { return j.handled >= target; });
  --j.flushing;
}

// exit() and quick_exit(): what was appended reaches the file, unless the writer is stuck.
void flushAtExit() {
  Journal& j = instance();
  std::unique_lock<std::mutex> lock(j.mutex);
  const uint64_t target = j.queued;
  ++j.flushing;
  j.wake.notify_one();
  j.written.wait_for(lock, std::chrono::seconds(10), [&] { return j.handled >= target; });
  --j.flushing;
}

void pushLocked(Journal& j, Entry e) {
  if (!j.writerStarted) {
    j.writerStarted = true;
    std::thread(writerLoop, std::ref(j)).detach();
    std::atexit(flushAtExit);
    std::at_quick_exit(flushAtExit);
  }
  j.queue.push_back(std::move(e));
  ++j.queued;
  if ((j.queue.size() == 1 && j.writerIdle) || j.queue.size() == kBatch) j.wake.notify_one();
}

// Hands `fd` (-1: none) to the writer as the file for every line numbered from now on.
void switchLocked(Journal& j, int fd) {
  j.open.store(fd >= 0 ? 1 : 0);
  if (fd >= 0 || j.writerStarted) pushLocked(j, Entry{0, std::string(), fd});
}

int openFile(const std::string& path) {
  if (path.empty()) return -1;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) std::fprintf(stderr, "journal: cannot open %s: errno %d\n", path.c_str(), errno);
  return fd;
}

}  // namespace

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
Prepared prepare(Event event) {
  Prepared line;
  line.members_ = event.is_object() ? event.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) : "{}";
  return line;
}

uint64_t append(Prepared line) {
  Journal& j = instance();
  if (!enabled()) return 0;
  std::lock_guard<std::mutex> lock(j.mutex);
  if (j.open.load() != 1) return 0;
  const uint64_t seq = ++j.lastSeq;
  pushLocked(j, Entry{seq, std::move(line.members_), -1});
  return seq;
}

uint64_t append(Event event) {
  if (!enabled()) return 0;
  return append(prepare(std::move(event)));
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
