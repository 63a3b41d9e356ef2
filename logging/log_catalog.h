// Start-up of the logging code before main: threshold from KIV_LOG_LEVEL, KIV_SYSLOG_METHOD,
// the node type and the structured-data catalogue. The parsing steps take values or paths so
// that tests can drive them with fixtures.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kiv {

constexpr const char* kNodeTypePath = "/etc/kiv_issue";
constexpr const char* kStructuredDataPath = "/opt/velorn/kiv-common/logging/structured-data.txt";

// Parameter name -> allowed values; an empty set allows every value, an empty catalogue turns
// the tag check off. Filled before main, read without a lock afterwards, never destroyed
// (threads may still log while the process exits).
class LogCatalog {
 public:
  LogCatalog();
  // Reads the catalogue file; a missing file leaves the catalogue as it is.
  void loadStructuredData(const char* path = kStructuredDataPath);
  // True when a tag key:value may be written (always, with an empty catalogue).
  bool allows(const std::string& key, const std::string& value) const;
  bool empty() const { return entries.empty(); }
  const std::unordered_map<std::string, std::unordered_set<std::string>>& map() const {
    return entries;
  }

  // The process-wide catalogue the logger checks; null before start-up has run.
  static const LogCatalog* instance();
  static void setInstance(const LogCatalog* catalog);

 private:
  std::unordered_map<std::string, std::unordered_set<std::string>> entries;
};

// Applies a KIV_LOG_LEVEL value (null: not set) to kiv::Logger::logLevel, with its messages.
void applyLogLevelEnv(const char* value);
// Reports what a KIV_SYSLOG_METHOD value (null: not set) asks for; output is always syslog.
void applySyslogMethodEnv(const char* value);
// Reads a node-type file; sets kiv::nodeType from its last matching line.
void loadNodeType(const char* path = kNodeTypePath);
// The whole start-up, with the fixed paths and the real environment.
void loggerStaticInit();

}  // namespace kiv
