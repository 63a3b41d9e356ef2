// The configuration dump file: the FQDN trie's expressions with their ids as brace-nested text.
// The format is written down in control/config_file.md. Reader and writer report every failure
// as an ERROR line and a false result; neither throws on bad contents.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/regex_interface.h"

// Reader state to its (token, next state) pairs; a token is compared with the whole trimmed
// line. Built before main and never destroyed.
extern const std::map<int, std::vector<std::pair<const char*, int>>>& configStateTable;

// Blank, tab, newline, carriage return, form feed and vertical tab.
extern const char* const kConfigTrimSet;

// Largest file readConfigFile accepts.
constexpr std::size_t kMaxConfigFileBytes = 64u << 20;

// Copies of `text` without the leading (ltrim) or trailing (rtrim) characters of `set`.
std::string ltrim(const std::string& text, const std::string& set);
std::string rtrim(const std::string& text, const std::string& set);

// The state after `line` in `state` by configStateTable; 8 (invalid) when nothing matches or
// the state is above 7.
int nextConfigState(const std::string& line, int state);

// Adds the entries of the file at `path` to `table`. Only regular files of at most
// kMaxConfigFileBytes are read (a FIFO is never opened for blocking reads). On false the table
// keeps the entries committed before the fault.
bool readConfigFile(const char* path, ExpressionUUIDTable& table);
// The same reader over text already in memory.
bool readConfigText(const std::string& text, ExpressionUUIDTable& table);

// The file text for `table`: entries and ids in the containers' iteration order.
std::string formatConfigText(const ExpressionUUIDTable& table);
// Writes formatConfigText(table) to a new file beside `path`, then renames it onto `path`, so a
// failed dump leaves an existing file untouched. Refuses a path that exists and is not a regular
// file, and a table with an expression that would not read back as it is (empty, holding a
// newline, or ending in a character of kConfigTrimSet). True when the whole file was written
// and renamed.
bool writeConfigFile(const std::string& path, const ExpressionUUIDTable& table);
