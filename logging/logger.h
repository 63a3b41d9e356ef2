// One kiv::Logger object per log line; the destructor composes an RFC 5424 tail with the
// kiv@48077 structured-data element and hands it to syslog(3) through the replaceable sink.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace kiv {

enum LibraryLogLevel : int32_t {
  LVL_FATAL = 1,
  LVL_ERROR = 2,
  LVL_WARNING = 3,
  LVL_INFO = 4,
  LVL_DEBUG = 5,
  LVL_TRACE = 6,
};

// Where finished lines go: priority (syslog's, facility included) and the line. The default
// calls syslog(priority, "%s", line). A plain function pointer so that it works during static
// initialisation; tests swap it to capture lines.
using LogSink = void (*)(int priority, const char* line);
void setLogSink(LogSink sink);
LogSink logSink();
// Writes one plain line through the sink (the logger start-up and the firewall wrappers log this
// way: no structured data, the process's default facility).
void rawSyslog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

class Logger {
 public:
  explicit Logger(LibraryLogLevel level);
  virtual ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  Logger& tag(const char* text);
  Logger& entid(const char* text);
  Logger& s2comp(const char* text);
  Logger& subcomp(const char* text);
  Logger& put(const char* format, ...) __attribute__((format(printf, 2, 3)));
  Logger& put();
  // One formatting attempt with a buffer of `size` bytes; true when put is done.
  bool vput(const char* format, int size, va_list args);

  // Process-wide threshold; lines above it are not sent. Relaxed atomic, starts at 4.
  static std::atomic<int32_t> logLevel;

 private:
  void writeLine();

  LibraryLogLevel level;
  std::string entId;
  std::vector<std::string> tags;
  std::ostringstream* stream;
  std::string subcompText;
  const char* s2compText;
};

// Component written into every line; "kiv-hxo" unless the node-type file says otherwise.
extern const char* nodeType;

}  // namespace kiv

// The daemon's own gate, changed only by the command server. Relaxed atomic, starts at 4.
extern std::atomic<int32_t> daemonLogLevel;

// daemonLog(level, format, ...): nothing is evaluated unless both levels admit the line. ERROR
// lines, and no others, carry the tag "LUMO001".
#define daemonLog(lvl, ...)                                                            \
  do {                                                                                 \
    const int32_t kivLvl_ = (lvl);                                                     \
    if (daemonLogLevel.load(std::memory_order_relaxed) >= kivLvl_ &&                   \
        ::kiv::Logger::logLevel.load(std::memory_order_relaxed) >= kivLvl_) {          \
      ::kiv::Logger kivLine_(static_cast<::kiv::LibraryLogLevel>(kivLvl_));            \
      kivLine_.subcomp("kiv-lumo");                                                    \
      if (kivLvl_ == ::kiv::LVL_ERROR) kivLine_.tag("LUMO001");                        \
      kivLine_.put(__VA_ARGS__);                                                       \
    }                                                                                  \
  } while (0)

