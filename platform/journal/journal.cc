#include "platform/journal/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace simplat {
namespace journal {
namespace {

struct Journal {
  std::mutex mutex;         // everything below
  bool configured = false;  // OXILFW_JOURNAL read, or setPath called
  std::string path;
  int fd = -1;
  bool failed = false;  // a line was lost since `path` was opened (or it could not be)
  uint64_t lastSeq = 0;
  std::vector<std::function<void()>> hooks;
};

// Never destroyed: daemon threads may still append while the process exits.
Journal& instance() {
  static Journal* j = new Journal;
  return *j;
}

void openLocked(Journal& j, const std::string& path) {
  if (j.fd >= 0) ::close(j.fd);
  std::string error;
  j.configured = true;
  j.path = path;
  j.fd = path.empty() ? -1 : openForWriting(path, O_APPEND | O_CREAT, error);
  j.failed = !path.empty() && j.fd < 0;
  if (j.failed) std::fprintf(stderr, "journal: cannot open %s\n", error.c_str());
}

Journal& configured() {
  Journal& j = instance();
  if (!j.configured) openLocked(j, std::getenv("OXILFW_JOURNAL") != nullptr ? std::getenv("OXILFW_JOURNAL") : "");
  return j;
}

// `fn(journal)` under the journal's lock, the journal configured first.
template <typename Fn>
auto locked(Fn fn) {
  std::lock_guard<std::mutex> lock(instance().mutex);
  return fn(configured());
}

// The whole line, or false with errno set. A line cut short is taken off a file again, so the
// file keeps only whole lines.
bool writeAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    const int error = n == 0 ? EIO : errno;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (done > 0 && end >= static_cast<off_t>(done) && ::ftruncate(fd, end - static_cast<off_t>(done)) == 0) done = 0;
    errno = error;
    return false;
  }
  return true;
}

}  // namespace

bool enabled() { return locked([](Journal& j) { return j.fd >= 0; }); }

uint64_t append(const Event& event) {
  const std::string members =
      event.empty() ? "}" : "," + event.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace).substr(1);
  std::lock_guard<std::mutex> lock(instance().mutex);
  Journal& j = configured();
  if (j.fd < 0) return 0;
  const uint64_t seq = ++j.lastSeq;
  // After a failed write later lines are dropped too: the file ends with the lines before it.
  if (!j.failed && !writeAll(j.fd, "{\"seq\":" + std::to_string(seq) + members + "\n")) {
    j.failed = true;
    std::fprintf(stderr, "journal: cannot write %s: %s; lines from seq %llu on are lost\n", j.path.c_str(),
                 std::strerror(errno), static_cast<unsigned long long>(seq));
  }
  return seq;
}

bool flush() {
  for (const auto& hook : locked([](Journal& j) { return j.hooks; })) hook();
  return locked([](Journal& j) { return !j.failed; });
}

void atFlush(std::function<void()> hook) { locked([&](Journal& j) { j.hooks.push_back(std::move(hook)); }); }

void setPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(instance().mutex);
  openLocked(instance(), path);
}

std::string hex(uint64_t handle) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(handle));
  return buf;
}

std::string bytes(const std::string& raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (c >= 0x80) out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(c < 0x80 ? c : 0x80 | (c & 0x3F));
  }
  return out;
}

int openForWriting(const std::string& path, int flags, std::string& error) {
  // Without O_NONBLOCK, opening a FIFO waits for a reader for ever.
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  struct stat st {};
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  else if (errno == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
    error = path + ": a FIFO with no reader";
  else error = path + ": " + std::strerror(errno);
  return fd;
}

}  // namespace journal
}  // namespace simplat
