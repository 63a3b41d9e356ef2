#include "platform/journal/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace simplat {
namespace journal {
namespace {

struct Journal {
  std::mutex mutex;
  std::condition_variable wake;     // the writer: lines are queued
  std::condition_variable written;  // flush: the writer caught up
  std::deque<Event> queue;
  uint64_t appended = 0;            // last sequence number handed out
  uint64_t done = 0;                // last sequence number written
  int fd = -1;
  bool initialised = false;
  bool writerStarted = false;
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
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void writerLoop(Journal& j) {
  std::unique_lock<std::mutex> lock(j.mutex);
  for (;;) {
    j.wake.wait(lock, [&] { return !j.queue.empty(); });
    std::deque<Event> batch;
    batch.swap(j.queue);
    const uint64_t last = j.appended;
    const int fd = j.fd;
    lock.unlock();
    std::string text;
    for (const Event& e : batch) text += e.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
    if (fd >= 0) writeAll(fd, text);
    lock.lock();
    j.done = last;
    j.written.notify_all();
  }
}

void openLocked(Journal& j, const std::string& path) {
  if (j.fd >= 0) ::close(j.fd);
  j.fd = -1;
  j.open.store(0);
  if (path.empty()) return;
  j.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (j.fd < 0) std::fprintf(stderr, "journal: cannot open %s: errno %d\n", path.c_str(), errno);
  j.open.store(j.fd >= 0 ? 1 : 0);
  if (j.fd >= 0 && !j.writerStarted) {
    j.writerStarted = true;
    std::thread(writerLoop, std::ref(j)).detach();
  }
}

void initLocked(Journal& j) {
  if (j.initialised) return;
  j.initialised = true;
  const char* path = std::getenv("OXILFW_JOURNAL");
  if (path != nullptr) openLocked(j, path);
  else j.open.store(0);
}

void flushLocked(Journal& j, std::unique_lock<std::mutex>& lock) {
  const uint64_t target = j.appended;
  j.written.wait(lock, [&] { return j.done >= target || !j.writerStarted; });
}

}  // namespace

bool enabled() {
  Journal& j = instance();
  const int state = j.open.load(std::memory_order_acquire);
  if (state >= 0) return state == 1;
  std::lock_guard<std::mutex> lock(j.mutex);
  initLocked(j);
  return j.fd >= 0;
}

uint64_t append(Event event) {
  Journal& j = instance();
  if (!enabled()) return 0;
  Event line = Event::object();
  std::lock_guard<std::mutex> lock(j.mutex);
  if (j.fd < 0) return 0;
  const uint64_t seq = ++j.appended;
  line["seq"] = seq;
  for (auto& member : event.items()) line[member.key()] = std::move(member.value());
  const bool wasEmpty = j.queue.empty();
  j.queue.push_back(std::move(line));
  if (wasEmpty) j.wake.notify_one();
  return seq;
}

void flush() {
  Journal& j = instance();
  std::unique_lock<std::mutex> lock(j.mutex);
  flushLocked(j, lock);
}

void setPath(const std::string& path) {
  Journal& j = instance();
  std::unique_lock<std::mutex> lock(j.mutex);
  flushLocked(j, lock);
  j.initialised = true;
  openLocked(j, path);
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
