/*
 * Sets up the logging state before main. The static object at the end calls loggerStaticInit,
 * which fills a tag catalogue from a file, publishes it, and then applies the log level, the node
 * type and the syslog setting in that order. Both files go through forEachLine and splitAll, so
 * lines that do not split into exactly two colon-separated fields are ignored. The results land in
 * catalogInstance, Logger::logLevel and nodeType, which the logger reads whenever it writes a
 * line.
 */
#include <syslog.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

#include "logging/log_catalog.h"
#include "logging/logger.h"

namespace kiv {

namespace {

// The release store in setInstance pairs with the acquire load in instance, so a thread that sees
// the pointer also sees the filled map behind it.
std::atomic<const LogCatalog*> catalogInstance{nullptr};
// The start-up catalogue stays reachable here even when tests swap the instance.
LogCatalog* processCatalog = nullptr;

// Node-type copies are never freed (a thread may still read an old pointer); chaining them
// keeps them reachable.
struct RetainedText {
  RetainedText* prev;
  std::string text;
};
RetainedText* retainedTexts = nullptr;

// The returned pointer stays valid because the node's string is never changed or freed. The list
// head is a plain pointer, so calls must not overlap.
const char* retain(const std::string& text) {
  retainedTexts = new RetainedText{retainedTexts, text};
  return retainedTexts->text.c_str();
}

// Empty fields are kept: "a::b" gives "a", "" and "b". Empty text gives one empty field, so
// element 0 exists for any input.
std::vector<std::string> splitAll(const std::string& text, char sep) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::string::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

// Line-by-line reading with a fixed buffer: a line longer than the buffer is handled with what
// fitted and ends the reading, as does end of file or an error.
template <typename Handler>
void forEachLine(const char* path, size_t bufferSize, Handler handle) {
  std::ifstream in(path);
  if (!in.is_open()) return;
  std::vector<char> buf(bufferSize);
  do {
    buf[0] = '\0';
    // At most bufferSize - 1 characters fit. A longer line sets failbit, which ends the loop below
    // after this line is handled.
    in.getline(buf.data(), static_cast<std::streamsize>(bufferSize));
    std::string line(buf.data());
    // In a do-while loop, continue still evaluates the condition, so a comment on the last line
    // ends the reading too.
    if (!line.empty() && line[0] == '#') continue;
    handle(line);
  } while (in.good());
}

bool isInt32(const char* text) {
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  if (!*p) return false;
  // Checking the digits first rejects the leading blanks that strtoll would skip.
  for (const char* q = p; *q; ++q)
    if (*q < '0' || *q > '9') return false;
  // strtoll reports overflow only through errno and does not reset it on success, so an old value
  // has to be cleared first.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  return errno == 0 && *end == '\0' && v >= INT32_MIN && v <= INT32_MAX;
}

}  // namespace

LogCatalog::LogCatalog() : entries(16) { entries.max_load_factor(1.0f); }

const LogCatalog* LogCatalog::instance() { return catalogInstance.load(std::memory_order_acquire); }

void LogCatalog::setInstance(const LogCatalog* catalog) {
  catalogInstance.store(catalog, std::memory_order_release);
}

bool LogCatalog::allows(const std::string& key, const std::string& value) const {
  if (entries.empty()) return true;
  auto it = entries.find(key);
  if (it == entries.end()) return false;
  // A known name with an empty value set accepts any value; an unknown name was already refused
  // above.
  return it->second.empty() || it->second.count(value) > 0;
}

void LogCatalog::loadStructuredData(const char* path) {
  forEachLine(path, 512, [this](const std::string& line) {
    std::vector<std::string> fields = splitAll(line, ':');
    if (fields.size() != 2) return;
    const std::string& name = fields[0];
    // Only the outer blanks go: "color: red, blue" yields "red" and " blue", the second with its
    // blank. The name is not trimmed at all.
    std::string values = trim(fields[1]);
    auto it = entries.find(name);
    if (it == entries.end()) {
      it = entries.emplace(name, std::unordered_set<std::string>(16)).first;
      it->second.max_load_factor(1.0f);
    }
    // The name is already registered here, so a line without values leaves a new entry empty,
    // which allows() treats as unrestricted. Repeated names add to the same set.
    if (values.empty()) return;
    for (const std::string& v : splitAll(values, ',')) it->second.insert(v);
  });
}

void applyLogLevelEnv(const char* value) {
  if (!value) return;
  static const struct {
    const char* name;
    int32_t level;
  } names[] = {{"PANIC", 1}, {"ERROR", 2}, {"WARNING", 3},
               {"INFO", 4},  {"VERBOSE", 5}, {"TRIVIA", 6}};
  // The longest name has seven characters, so cutting at nine cannot turn a longer value into a
  // match; it only bounds the text in the error message.
  std::string shortened(value, strnlen(value, 9));
  const char* used = nullptr;
  for (const auto& n : names) {
    if (shortened == n.name) {
      Logger::logLevel.store(n.level, std::memory_order_relaxed);
      used = n.name;
      break;
    }
  }
  if (!used) {
    rawSyslog(LOG_ERR, "Invalid log level %s, ignore", shortened.c_str());
    // An unknown value forces INFO, whatever the level was before; an unset variable leaves the
    // level alone.
    Logger::logLevel.store(4, std::memory_order_relaxed);
    used = "INFO";
  }
  rawSyslog(LOG_INFO, "Set log level to %s", used);
}

void applySyslogMethodEnv(const char* value) {
  if (value && std::strcmp(value, "DEVLOG") != 0 && !isInt32(value)) {
    rawSyslog(LOG_ERR,
              "Invalid UDP port provided in KIV_SYSLOG_METHOD environment variable: %s. Using "
              "default syslog UDP port",
              value);
  }
  rawSyslog(LOG_INFO, "Use default syslog");
}

void loadNodeType(const char* path) {
  forEachLine(path, 256, [](const std::string& line) {
    std::vector<std::string> fields = splitAll(line, ':');
    if (fields.size() != 2 || fields[0] != "node-type") return;
    // The outer trim comes before the split, since a leading blank would make the first field
    // empty: " abc def" becomes "abc def" and then "abc".
    std::string value = trim(splitAll(trim(fields[1]), ' ')[0]);
    // The replaced text is never freed: other threads may be reading the old pointer.
    nodeType = retain(value);
  });
}

void loggerStaticInit() {
  std::ios_base::Init streams;
  // Never destroyed: threads may still write lines while the process exits.
  processCatalog = new LogCatalog();
  // Loading has to finish before the catalogue is published, because readers search the map
  // without a lock.
  processCatalog->loadStructuredData();
  LogCatalog::setInstance(processCatalog);
  applyLogLevelEnv(std::getenv("KIV_LOG_LEVEL"));
  loadNodeType();
  applySyslogMethodEnv(std::getenv("KIV_SYSLOG_METHOD"));
}

namespace {
// Constructing this object is what triggers the start-up. Lines logged by static objects
// constructed earlier find no catalogue, and their tags go unchecked.
struct StaticInit {
  StaticInit() { loggerStaticInit(); }
} staticInit;
}  // namespace

}  // namespace kiv
