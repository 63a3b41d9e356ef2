// Test control of the firewall stand-in: reset, scripted failures, table reads, the call record
// and the handle leak report.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace oxilfw {
namespace control {

// Forgets every table, handle, fault, call record and reported misuse, closes the library and
// re-reads OXILFW_FAIL. Handles issued before stay invalid.
void reset();

// The `nth` call (1-based, counted from the last reset) of `function` (e.g. "FW_AddAttrINT")
// returns `code` without any effect. nth 0: every call.
void failCall(const std::string& function, uint64_t nth, uint32_t code);
// Parses "FUNCTION:N:CODE[,...]" (N may be "*"); false on a malformed text.
bool parseFailures(const std::string& text);
void clearFailures();
uint64_t callCount(const std::string& function);

// Call record: one line per library call, e.g. "FW_AddAttrINT 0xa100000000000001 3 -1".
void recordCalls(bool on);
std::vector<std::string> calls();

struct Attr {
  uint32_t key;
  enum Kind { Int, Str, Dns } kind;
  int64_t intValue;
  std::string strValue;  // text, or the DNS domain
  uint32_t rrType, rcode, txnId;
};
struct DomainIdEntry {
  std::vector<std::array<uint8_t, 16>> ids;
  uint64_t generation, ttl;
  bool markedForRevalidation;
};
struct IpEntry {
  std::string ip;  // printable
  uint32_t ttl;
};

// Committed connection attributes of a filter's connection (merged by key), empty when none.
std::vector<Attr> connAttrs(const std::string& filter, uint64_t connId);
bool domainIds(const std::string& filter, const std::string& domain, DomainIdEntry* out);
bool domainIps(const std::string& filter, const std::string& domain, std::vector<IpEntry>* out);
std::vector<uint64_t> revalDone(const std::string& filter);
// Seeds or marks domain-to-id entries, e.g. for revalidation tests.
void putDomainIds(const std::string& filter, const std::string& domain,
                  const DomainIdEntry& entry);
void markForRevalidation(const std::string& filter, const std::string& domain);
uint64_t libraryHandle();  // 0 while closed

// Handles created and not released: one text per handle, e.g.
// "attribute set 0xa100000000000003 (filter f, conn 42)".
std::vector<std::string> leakReport();
size_t liveHandleCount();
// The end of a run: reports each live handle not reported before as a leak (standard error and
// a "leak" journal line) and flushes the journal; returns their number.
size_t journalLeaks();
// Misuse seen since the last reset (double release, use after release, unknown handle), in
// the text also written to standard error.
std::vector<std::string> errors();

// Where the journal goes (appending); "" disables it.
void setJournal(const std::string& path);

}  // namespace control
}  // namespace oxilfw
