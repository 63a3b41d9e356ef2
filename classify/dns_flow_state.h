// Per-flow DNS learning: the open transactions of one DNS flow, built up from the engine's DNS
// attributes, and the programming of finished transactions into the firewall's domain maps.
// A flow's state is used only by the DPI worker that owns the flow, so nothing here locks;
// the two process-wide counters are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/uuid.h"
#include "platform/oxilfw/oxilfw.h"

struct FlowEntry;

// How attribute extraction hands a DNS value over.
enum DnsAttrKind : uint32_t {
  QueryHeader = 0,
  QueryName = 1,
  ResponseHeader = 2,
  AnswerRecord = 3,
};

// One A or AAAA answer.
struct DnsAddrRecord {
  uint32_t ttl = 0;     // host order
  uint16_t rrType = 0;  // 1 A, 28 AAAA
  FwIpAddress address;  // zero-filled, family then the address bytes in network order
};

// One CNAME target, taken from a host value while the flow's host type is 5.
struct CnameRecord {
  uint32_t ttl = 0;
  uint16_t rrType = 5;
  std::string name;  // lower-cased
};

// One query of the flow and what its response taught.
struct DnsTxn {
  uint32_t id = 0;
  std::string qname;  // lower-cased; empty until the name arrives
  bool responseReceived = false;
  uint32_t rcode = 0;
  time_t lastSeen = 0;  // the 3-second wait counts from here
  UuidSet uuids;        // ids of every active-trie pattern matching qname
  std::vector<DnsAddrRecord> addrRecords;
  std::vector<CnameRecord> respRecordsCname;
};

class DnsFlowState {
 public:
  uint32_t currentTxnId = 0;  // transaction that names, answers and CNAMEs go to
  uint32_t lastTtl = 0;       // latest TTL attribute: TTL of the next CNAME record
  uint16_t hostType = 0;      // latest record-type attribute; 5 makes the next host a CNAME
  bool anyTxnProgrammed = false;   // some transaction was programmed; never cleared
  bool allTxnsProgrammed = false;  // the last call that found transactions programmed all
  bool programRequested = false;   // written only by the flow table's programming decision
  std::vector<DnsTxn> txns;        // open transactions in creation order

  // Entry for attribute extraction: value is 1..512 bytes followed by a NUL not counted in
  // length. Unknown kinds are logged and ignored.
  void processDNSAttribute(FlowEntry* flow, uint32_t kind, const uint8_t* value,
                           uint32_t length);

  // Opens the transaction of a query header (>= 12 bytes), or refreshes a duplicate.
  void createTransaction(FlowEntry* flow, const uint8_t* header, uint32_t length);
  // Names the current transaction (lower-cased) and adds the ids of matching patterns.
  void processDNSQueryName(FlowEntry* flow, const uint8_t* name, int32_t length);

  // First open transaction with that id, or null.
  DnsTxn* findTransaction(uint32_t id);
  static bool isComplete(const DnsTxn& txn);
  bool lacksRequiredData(const DnsTxn& txn) const;

  // After each engine result of a DNS flow: programs complete transactions, drops those that
  // lack data or waited 3 s, and updates the two programmed flags. Adds failed programming
  // steps to `errors` and expired transactions to `timeouts`.
  void classifyCallBack(FlowEntry* flow, uint32_t& errors, uint32_t& timeouts);
  // Same, with the current time given (tests).
  void classifyCallBackAt(FlowEntry* flow, uint32_t& errors, uint32_t& timeouts, time_t now);

  // Reads the process-wide counters; uses no field of this object.
  void getDnsTxnCounters(uint64_t& duplicated, uint64_t& missing) const;

  // Answer parsing (dns_parse.cc).
  void processDNSResponseHeader(FlowEntry* flow, const uint8_t* header, uint32_t length);
  void processResponseRR(FlowEntry* flow, const uint8_t* record, uint32_t length);
  // rr points at the type field after the owner name; remaining counts from there.
  void processIPv4RR(FlowEntry* flow, const uint8_t* rr, int32_t remaining);
  void processIPv6RR(FlowEntry* flow, const uint8_t* rr, int32_t remaining);
  void processCnameRR(FlowEntry* flow, const uint8_t* name, int32_t length);

  // Firewall programming (dns_program.cc); each returns false on failure, after logging it.
  bool programDomainToUuid(FlowEntry* flow, const DnsTxn& txn);
  bool programDomainToIp(FlowEntry* flow, const DnsTxn& txn);
  bool programCnameToIp(FlowEntry* flow, const DnsTxn& txn);
  bool programDnsSummary(FlowEntry* flow, const DnsTxn& txn);
};

// Process-wide, never reset.
extern std::atomic<uint64_t> dnsTxnDuplicated;  // query headers whose id was already open
extern std::atomic<uint64_t> dnsTxnMissing;     // response headers without an open transaction

// Length of a name value without its trailing NUL bytes; -1 when nothing is left or a byte of
// the name is outside printable ASCII: a NUL inside would make the firewall see a shorter,
// different domain, and a control byte or a byte of another character set is not shown as
// itself, so the domain would read as another one.
int32_t dnsNameLength(const uint8_t* value, int32_t length);

// Skips the owner name at the start of buf by walking its labels: a zero byte ends it, a byte
// 11xxxxxx starts a two-byte compression pointer (not followed), a byte 01xxxxxx or 10xxxxxx is
// invalid. Returns the first byte after the name, with `remaining` the bytes from there to the
// end, or null when the name is invalid or runs to the end of the buffer.
const uint8_t* skipDNSName(const uint8_t* buf, int32_t length, const uint8_t** next,
                           uint32_t* remaining);
