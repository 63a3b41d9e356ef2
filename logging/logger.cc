/*
 * Turns each Logger object into one structured syslog line. Chained calls collect tags,
 * identifiers and formatted text, and the destructor has writeLine compose them and pass the
 * result to the current sink. Threshold, node type, sink and tag catalogue are process-wide and
 * read at that moment, not when the object is created. rawSyslog takes a shorter way to the same
 * sink, without threshold or structured data, and also carries the logger's own error messages.
 */
#include "logging/logger.h"

#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "logging/log_catalog.h"

std::atomic<int32_t> daemonLogLevel{4};

namespace kiv {

// Constant initialisation gives this and the sink below their values before any static constructor
// runs, so start-up code in another file can already set the level and log.
std::atomic<int32_t> Logger::logLevel{4};
const char* nodeType = "kiv-hxo";

namespace {

// The fixed "%s" keeps percent signs in the line from being read as conversions.
void defaultSink(int priority, const char* line) { syslog(priority, "%s", line); }

std::atomic<LogSink> currentSink{&defaultSink};

// put() doubles from the first size to the last, 2048 to 2097152, which makes eleven attempts at
// most.
constexpr int kFirstBufferSize = 2048;
constexpr int kLastBufferSize = 2097152;

struct LevelInfo {
  const char* name;
  int priority;
};

// Levels 1 to 6 index the table from 0. Any other level returns false and leaves out untouched.
bool levelInfo(int32_t level, LevelInfo& out) {
  static const LevelInfo table[] = {
      {"FATAL", 178}, {"ERROR", 179}, {"WARNING", 180},
      {"INFO", 182},  {"DEBUG", 183}, {"TRACE", 183},
  };
  if (level < 1 || level > 6) return false;
  out = table[level - 1];
  return true;
}

// RFC 5424 section 6.3.3: '"', '\' and ']' are escaped inside parameter values.
void appendEscaped(std::string& out, const char* value) {
  for (const char* p = value; *p; ++p) {
    if (*p == '"' || *p == '\\' || *p == ']') out.push_back('\\');
    out.push_back(*p);
  }
}

// Only the value is escaped; the name is written as given.
void appendParam(std::string& out, const char* name, const char* value) {
  out.push_back(' ');
  out.append(name);
  out.append("=\"");
  appendEscaped(out, value);
  out.push_back('"');
}

// Every run of newlines becomes one blank; carriage returns stay.
void appendFolded(std::string& out, const std::string& text) {
  // The flag lets only the first newline of a run add a blank: "a\n\nb" becomes "a b".
  bool inRun = false;
  for (char c : text) {
    if (c == '\n') {
      if (!inRun) out.push_back(' ');
      inRun = true;
    } else {
      out.push_back(c);
      inRun = false;
    }
  }
}

}  // namespace

// A null sink restores the default, so currentSink can be called without a check.
void setLogSink(LogSink sink) { currentSink.store(sink ? sink : &defaultSink); }

LogSink logSink() { return currentSink.load(); }

void rawSyslog(int priority, const char* format, ...) {
  char small[1024];
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so the second pass for long text needs its own copy, which
  // every return path must end.
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(copy);
    return;
  }
  // n leaves out the terminator: 1023 characters still fit in the small buffer, 1024 do not.
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(copy);
    currentSink.load()(priority, small);
    return;
  }
  // If this allocation fails, the message is dropped instead of an exception reaching the caller.
  std::unique_ptr<char[]> big(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
  if (big) {
    vsnprintf(big.get(), static_cast<size_t>(n) + 1, format, copy);
    currentSink.load()(priority, big.get());
  }
  va_end(copy);
}

Logger::Logger(LibraryLogLevel lvl)
    : level(lvl), stream(new std::ostringstream), s2compText(nullptr) {}

Logger::~Logger() {
  // Composing the line allocates and may throw. An exception leaving a destructor would terminate
  // the process, so it is reported here instead.
  try {
    writeLine();
  } catch (const std::exception& e) {
    rawSyslog(LOG_ERR, "Failed to log message: %s", e.what());
  } catch (...) {
    rawSyslog(LOG_ERR, "Failed to log message: unknown error");
  }
  delete stream;
}

Logger& Logger::tag(const char* text) {
  if (text && *text) tags.emplace_back(text);
  return *this;
}

Logger& Logger::entid(const char* text) {
  if (text && *text) entId = text;
  return *this;
}

Logger& Logger::s2comp(const char* text) {
  // Only the pointer is kept, so the text must live until the destructor has written the line.
  s2compText = text;
  return *this;
}

Logger& Logger::subcomp(const char* text) {
  subcompText = text;
  return *this;
}

Logger& Logger::put() { return *this; }

Logger& Logger::put(const char* format, ...) {
  for (int size = kFirstBufferSize; size <= kLastBufferSize; size *= 2) {
    va_list args;
    // Each attempt restarts the argument list, because vput consumes it.
    va_start(args, format);
    bool done = vput(format, size, args);
    va_end(args);
    if (done) break;
  }
  return *this;
}

bool Logger::vput(const char* format, int size, va_list args) {
  if (!format || !*format) return true;
  char local[1024];
  std::unique_ptr<char[]> heap;
  char* buf = local;
  if (size > static_cast<int>(sizeof local)) {
    heap.reset(new char[size]);
    buf = heap.get();
  }
  // r is the full length the text needs, so r >= size means it was cut. Nothing is written then,
  // and the false result makes put() retry with a larger buffer.
  int r = vsnprintf(buf, static_cast<size_t>(size), format, args);
  if (r >= 0 && r < size) stream->write(buf, r);
  return r < size;
}

// Higher numbers are less severe: at threshold 4, a level 5 line is dropped. The level is
// validated first, so an invalid one is reported whatever the threshold.
void Logger::writeLine() {
  LevelInfo info;
  if (!levelInfo(level, info)) {
    rawSyslog(LOG_ERR, "Invalid log level %d", static_cast<int>(level));
    return;
  }
  // Nothing composed above the threshold: the line would not be sent anyway.
  if (level > logLevel.load(std::memory_order_relaxed)) return;

  std::string line;
  line.reserve(256);
  line.append("KIV ");
  line.append(std::to_string(getpid()));
  line.append(" - [kiv@48077");
  appendParam(line, "comp", nodeType);
  appendParam(line, "subcomp", subcompText.empty() ? "kiv-lumo" : subcompText.c_str());
  if (s2compText) appendParam(line, "s2comp", s2compText);
  if (!entId.empty()) appendParam(line, "entId", entId.c_str());
  appendParam(line, "tid", std::to_string(static_cast<long>(syscall(SYS_gettid))).c_str());
  appendParam(line, "level", info.name);

  const LogCatalog* catalog = LogCatalog::instance();
  bool invalid = false;
  for (const std::string& t : tags) {
    // The first colon splits the tag: "a:b:c" has key "a" and value "b:c". Without a key, as in
    // "x" or ":x", the key becomes "tag", which a non-empty catalogue must then list.
    size_t colon = t.find(':');
    std::string key = colon == std::string::npos ? std::string() : t.substr(0, colon);
    std::string value = colon == std::string::npos ? t : t.substr(colon + 1);
    if (key.empty()) {
      if (value.empty()) continue;
      key = "tag";
    }
    if (catalog && !catalog->allows(key, value)) {
      // Refused tags are left out, and one invalid parameter marks the line however many there
      // were.
      invalid = true;
      continue;
    }
    appendParam(line, key.c_str(), value.c_str());
  }
  if (invalid) appendParam(line, "invalid", "true");
  line.append("] ");
  appendFolded(line, stream->str());

  currentSink.load()(info.priority, line.c_str());
}

}  // namespace kiv
