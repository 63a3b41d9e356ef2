/*
 * Keeps one append-only file of JSON lines behind a mutex, opened from the OXILFW_JOURNAL variable
 * at first use or replaced through setPath. append numbers each record under that mutex, so
 * sequence order is file order, while enabled answers from an atomic flag, so that callers can
 * skip building text when there is no journal. Callers pass ready-made members and use quote for
 * their strings.
 */
#include "platform/oxilfw/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>

namespace oxilfw {
namespace journal {
namespace {

struct Journal {
  std::mutex mutex;
  int fd = -1;
  bool initialised = false;
  uint64_t seq = 0;
  std::atomic<int> open{-1};  // -1 not yet looked at, 0 off, 1 on: read without the mutex
};

// Never destroyed: daemon threads may still write while the process exits.
Journal& instance() {
  static Journal* j = new Journal;
  return *j;
}

void openLocked(Journal& j, const std::string& path) {
  if (j.fd >= 0) ::close(j.fd);
  // Descriptor and flag go back to closed first, so an empty path or a failed open leaves the
  // journal off.
  j.fd = -1;
  j.open.store(0);
  if (path.empty()) return;
  j.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (j.fd < 0) std::fprintf(stderr, "oxilfw: cannot open journal %s: errno %d\n", path.c_str(), errno);
  j.open.store(j.fd >= 0 ? 1 : 0);
}

void initLocked(Journal& j) {
  if (j.initialised) return;
  j.initialised = true;
  const char* path = std::getenv("OXILFW_JOURNAL");
  if (path != nullptr) openLocked(j, path);
  else j.open.store(0);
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

uint64_t append(const std::string& members) {
  Journal& j = instance();
  std::lock_guard<std::mutex> lock(j.mutex);
  initLocked(j);
  if (j.fd < 0) return 0;
  // Numbers run on across setPath: if the old file ended at 7, the new one starts at 8.
  const uint64_t seq = ++j.seq;
  std::string line = "{\"seq\":" + std::to_string(seq);
  if (!members.empty()) line += "," + members;
  line += "}\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(j.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return seq;
}

void setPath(const std::string& path) {
  Journal& j = instance();
  std::lock_guard<std::mutex> lock(j.mutex);
  // Marks the environment as handled, so a later first append cannot replace this path.
  j.initialised = true;
  openLocked(j, path);
}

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
