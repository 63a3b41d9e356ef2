#include "control/config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/uuid.h"
#include "logging/logger.h"

namespace {

// Reader states.
enum : int {
  // A text with one entry and one id passes through 0, 2, 4, 5, 7, 7, 6, 3, 1. nextConfigState
  // rejects states by comparing numbers, so kInvalid has to stay above kInUuidBlock.
  kStart = 0,
  kComplete = 1,
  kInOuter = 2,
  kAfterEntry = 3,
  kExpectExpression = 4,
  kAfterExpression = 5,
  kAfterUuidBlock = 6,
  kInUuidBlock = 7,
  kInvalid = 8,
};

const char kExpressionKey[] = "EXPRESSION:";
const char kUuidKey[] = "UUID:";

// Hands out the lines of a text one at a time, like getline: '\n' ends a line, a last line
// without one still counts, and nothing follows a final '\n'.
class LineCursor {
 public:
  explicit LineCursor(const std::string& text) : text(text) {}

  // For "a\nb" pos goes 0, 2, 4, and 4 is past the size of 3, which ends the text. A blank line
  // still returns true, with an empty string.
  bool next(std::string& line) {
    if (pos >= text.size()) return false;
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    line.assign(text, pos, end - pos);
    pos = end + 1;
    return true;
  }

 private:
  const std::string& text;
  std::size_t pos = 0;
};

// The rest of the trimmed `line` after `key` and the one character that follows it (normally a
// blank), whatever that character is; empty when the line ends before. False when the line
// does not start with the key: text in front of a keyword makes a line that does not parse.
bool afterKey(const std::string& line, const char* key, std::string* rest) {
  const std::size_t length = std::strlen(key);
  rest->clear();
  if (line.compare(0, length, key) != 0) return false;
  if (length + 1 < line.size()) rest->assign(line, length + 1, std::string::npos);
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 16 hex pairs grouped 8-4-4-4-12 with "-" between the groups; nothing else (no signs,
// no 0x prefixes, no blanks inside).
bool parseUuid(const std::string& text, Uuid& id) {
  if (text.size() != 36) return false;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (text[pos] != '-') return false;
      ++pos;
    }
    const int high = hexDigit(text[pos]);
    const int low = hexDigit(text[pos + 1]);
    if (high < 0 || low < 0) return false;
    id[i] = static_cast<unsigned char>(high << 4 | low);
    pos += 2;
  }
  return true;
}

// Why the reader would not give `expression` back as it is, or null when it would: it splits
// lines at '\n', trims both ends of each line, and refuses an empty expression.
const char* unwritableExpression(const std::string& expression) {
  if (expression.empty()) return "it is empty";
  if (expression.find('\n') != std::string::npos) return "it holds a newline";
  if (std::string(kConfigTrimSet).find(expression.back()) != std::string::npos)
    return "it ends in white space";
  return nullptr;
}

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// kExpectExpression has no row because its line carries free text, and kComplete has none because
// reading ends there. After an entry, "{" opens another and "}" closes the text.
const std::map<int, std::vector<std::pair<const char*, int>>>& configStateTable =
    *new std::map<int, std::vector<std::pair<const char*, int>>>{
        {kStart, {{"{", kInOuter}}},
        {kInOuter, {{"{", kExpectExpression}, {"}", kAfterEntry}}},
        {kAfterEntry, {{"{", kExpectExpression}, {"}", kComplete}}},
        {kAfterExpression, {{"{", kInUuidBlock}, {"}", kAfterUuidBlock}}},
        {kAfterUuidBlock, {{"}", kAfterEntry}}},
        {kInUuidBlock, {{"}", kAfterUuidBlock}}},
    };

const char* const kConfigTrimSet = " \t\n\r\f\v";

std::string ltrim(const std::string& text, const std::string& set) {
  std::size_t first = text.find_first_not_of(set);
  return first == std::string::npos ? std::string() : text.substr(first);
}

std::string rtrim(const std::string& text, const std::string& set) {
  std::size_t last = text.find_last_not_of(set);
  return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

int nextConfigState(const std::string& line, int state) {
  daemonLog(kiv::LVL_TRACE, "Current state is %d", state);
  if (state > kInUuidBlock) return kInvalid;
  auto row = configStateTable.find(state);
  if (row == configStateTable.end()) return kInvalid;
  for (const auto& pair : row->second) {
    daemonLog(kiv::LVL_TRACE, "Checking %s", pair.first);
    if (line == pair.first) return pair.second;
  }
  return kInvalid;
}

bool readConfigText(const std::string& text, ExpressionUUIDTable& table) {
  LineCursor cursor(text);
  int lineno = 0;
  int state = kStart;
  std::string expression;
  UuidSet uuids;
  std::string raw;
  for (;;) {
    if (!cursor.next(raw)) {
      daemonLog(kiv::LVL_ERROR, "(lineno : %d) unexpected EOF enountered", lineno);
      return false;
    }
    const std::string line = ltrim(rtrim(raw, kConfigTrimSet), kConfigTrimSet);
    // The text only after it parsed: a file that is no configuration (secrets, say) must not
    // reach the log.
    daemonLog(kiv::LVL_DEBUG, "(lineno : %d) state : %d", lineno, state);

    int next = kInvalid;
    switch (state) {
      case kInOuter:
        expression.clear();
        next = nextConfigState(line, state);
        break;
      case kExpectExpression: {
        if (!afterKey(line, kExpressionKey, &expression)) {
          daemonLog(kiv::LVL_ERROR, "(lineno : %d) invalid syntax, expected EXPRESSION:", lineno);
          return false;
        }
        if (expression.empty()) {
          daemonLog(kiv::LVL_ERROR, "(lineno : %d) invalid expression length", lineno);
          return false;
        }
        daemonLog(kiv::LVL_DEBUG, "expression : %s", expression.c_str());
        next = kAfterExpression;
        break;
      }
      case kAfterExpression:
        uuids.clear();
        next = nextConfigState(line, state);
        break;
      case kInUuidBlock: {
        next = nextConfigState(line, state);
        if (next != kInvalid) break;
        std::string rest;
        if (!afterKey(line, kUuidKey, &rest)) {
          daemonLog(kiv::LVL_ERROR, "(lineno : %d) invalid syntax, expected UUID: or }", lineno);
          return false;
        }
        const std::string idText = ltrim(rtrim(rest, kConfigTrimSet), kConfigTrimSet);
        if (idText.size() != 36) {
          daemonLog(kiv::LVL_ERROR, "(lineno : %d) invalid uuid length", lineno);
          return false;
        }
        Uuid id{};
        if (!parseUuid(idText, id)) {
          daemonLog(kiv::LVL_ERROR, "(lineno : %d) failed to read uuid", lineno);
          return false;
        }
        uuids.insert(id);
        next = kInUuidBlock;
        break;
      }
      case kAfterEntry:
        if (expression.empty()) {
          daemonLog(kiv::LVL_ERROR, "(lineno : %d) empty expression string", lineno);
          return false;
        }
        if (uuids.empty()) {
          daemonLog(kiv::LVL_ERROR, "(lineno : %d) empty uuid set", lineno);
          return false;
        }
        table[expression] = uuids;
        next = nextConfigState(line, state);
        break;
      default:  // kStart, kAfterUuidBlock
        next = nextConfigState(line, state);
        break;
    }

    if (next == kInvalid) {
      daemonLog(kiv::LVL_ERROR, "(lineno : %d) invalid input", lineno + 1);
      return false;
    }
    daemonLog(kiv::LVL_DEBUG, "(lineno : %d) input string : %s", lineno, line.c_str());
    if (next == kComplete) return true;
    state = next;
    ++lineno;
  }
}

bool readConfigFile(const char* path, ExpressionUUIDTable& table) {
  struct stat st;
  if (::stat(path, &st) != 0) {
    daemonLog(kiv::LVL_ERROR, "failed to read input file %s", path);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    daemonLog(kiv::LVL_ERROR, "input file %s is not a regular file", path);
    return false;
  }
  // Non-blocking, so that a FIFO swapped in after the check cannot hang the command thread.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    daemonLog(kiv::LVL_ERROR, "(lineno : %d) unexpected EOF enountered", 0);
    return false;
  }
  // Repeats the check on the open descriptor, since the path may name another file by now, and
  // refreshes st so that the size below belongs to the file being read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    daemonLog(kiv::LVL_ERROR, "input file %s is not a regular file", path);
    return false;
  }
  if (static_cast<unsigned long long>(st.st_size) > kMaxConfigFileBytes) {
    ::close(fd);
    daemonLog(kiv::LVL_ERROR, "input file %s is larger than %zu bytes", path,
              kMaxConfigFileBytes);
    return false;
  }

  std::string text;
  char buffer[65536];
  bool failed = false;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    // A file that grows after the size check is stopped here, before the append would pass the
    // limit.
    if (text.size() + static_cast<std::size_t>(n) > kMaxConfigFileBytes) {
      ::close(fd);
      daemonLog(kiv::LVL_ERROR, "input file %s is larger than %zu bytes", path,
                kMaxConfigFileBytes);
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) {
    daemonLog(kiv::LVL_ERROR, "failed to read input file %s", path);
    return false;
  }
  return readConfigText(text, table);
}

std::string formatConfigText(const ExpressionUUIDTable& table) {
  // One entry gives "{", "{", the expression, "{", a line per id, then "}" three times, the order
  // the reader's states expect. The blank after each key is the separator that afterKey skips.
  std::string text = "{\n";
  for (const auto& entry : table) {
    text += "\t{\n\t\tEXPRESSION: ";
    text += entry.first;
    text += "\n\t\t{\n";
    for (const Uuid& id : entry.second) {
      text += "\t\t\tUUID: ";
      text += UuidToString(id);
      text += '\n';
    }
    text += "\t\t}\n\t}\n";
  }
  text += "}\n";
  return text;
}

bool writeConfigFile(const std::string& path, const ExpressionUUIDTable& table) {
  struct stat st;
  if (path.empty() || (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
    daemonLog(kiv::LVL_ERROR, "lumo stats server: failed to open file %s", path.c_str());
    return false;
  }
  for (const auto& entry : table) {
    if (const char* why = unwritableExpression(entry.first)) {
      daemonLog(kiv::LVL_ERROR,
                "lumo stats server: expression \"%s\" cannot be written to file %s: %s",
                entry.first.c_str(), path.c_str(), why);
      return false;
    }
  }
  const std::string text = formatConfigText(table);

  std::string temp = path + ".tmp.XXXXXX";
  int fd = ::mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) {
    daemonLog(kiv::LVL_ERROR, "lumo stats server: failed to open file %s", path.c_str());
    return false;
  }
  bool written = ::fchmod(fd, 0644) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  if (::close(fd) != 0) written = false;
  if (!written) {
    ::unlink(temp.c_str());
    daemonLog(kiv::LVL_ERROR, "lumo stats server: failed to write file %s", path.c_str());
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    daemonLog(kiv::LVL_ERROR, "lumo stats server: failed to replace file %s", path.c_str());
    return false;
  }
  return true;
}
