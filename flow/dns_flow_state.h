// Per-flow DNS learning: the open transactions of one DNS flow, built up from the engine's DNS
// attributes, and the programming of finished transactions into the firewall's domain maps.
// A flow's state is used only by the DPI worker that owns the flow, so nothing here locks;
// the two process-wide counters are atomics.
//
// The state is part of every flow record, so it is declared beside FlowEntry; what reads and
// changes it is the classifier's, built in classify/ (dns_flow_state.cc, dns_parse.cc,
// dns_program.cc) and called only from there.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <unordered_map>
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
  // The question's type and class, once the query's question arrived with them.
  bool questionKnown = false;
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  bool answered = false;  // waits in the flow's list of answered transactions
};

// The DNS message whose values are arriving. A query's values go to the transaction its header
// opened; a response's are held apart until its question shows whether it answers that
// transaction: the same id, name (without case), type and class.
struct DnsMessage {
  enum Kind : uint8_t { None, Query, Response };
  enum Verdict : uint8_t { Pending, Answers, Refused };
  Kind kind = None;
  Verdict verdict = Pending;
  uint8_t rcode = 0;
  bool nameSeen = false;
  bool nameAgrees = false;
  bool questionSeen = false;
  bool questionAgrees = false;
  DnsTxn* txn = nullptr;  // the transaction with the message's id, if one is open
};

class DnsFlowState {
 public:
  DnsFlowState() = default;
  // The lookup and the message being read point into txns: a copy would point into another
  // flow's list. A move keeps every node where it is.
  DnsFlowState(const DnsFlowState&) = delete;
  DnsFlowState& operator=(const DnsFlowState&) = delete;
  DnsFlowState(DnsFlowState&&) = default;
  DnsFlowState& operator=(DnsFlowState&&) = default;

  uint32_t currentTxnId = 0;  // transaction that names, answers and CNAMEs go to
  uint32_t lastTtl = 0;       // latest TTL attribute: TTL of the next CNAME record
  uint16_t hostType = 0;      // latest record-type attribute; 5 makes the next host a CNAME
  bool anyTxnProgrammed = false;   // some transaction was programmed; never cleared
  bool allTxnsProgrammed = false;  // the last call that found transactions programmed all
  bool programRequested = false;   // written only by the flow table's programming decision
  // Open transactions, least recently queried first; at most kMaxOpenTxns of them.
  std::list<DnsTxn> txns;

  // A flow holds this many open transactions at most; a new query beyond it drops the oldest.
  static constexpr size_t kMaxOpenTxns = 1024;

  // Entry for attribute extraction: value is 1..512 bytes followed by a NUL not counted in
  // length. Unknown kinds are logged and ignored.
  void processDNSAttribute(FlowEntry* flow, uint32_t kind, const uint8_t* value,
                           uint32_t length);

  // Opens the transaction of a query header (>= 12 bytes), or refreshes a duplicate.
  void createTransaction(FlowEntry* flow, const uint8_t* header, uint32_t length);
  // A query's name names its transaction (lower-cased) with the ids of matching patterns; a
  // response's name is compared with its transaction's.
  void processDNSQueryName(FlowEntry* flow, const uint8_t* name, int32_t length);
  // The first question as it stands in the message (name, type, class): a query's type and
  // class are kept with its transaction, a response's compared with them.
  void processDNSQuestion(FlowEntry* flow, const uint8_t* question, int32_t length);

  // The open transaction with that id, or null.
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

  // The transaction an answer record or CNAME of the current message may add to: that of a
  // response that answers it, or null.
  DnsTxn* answeringTransaction(const char* op);

 private:
  // Decides whether the response being read answers its transaction, once its question is in.
  void settleMessage();
  // Starts reading a message of that kind and id, after deciding the one before.
  void startMessage(DnsMessage::Kind kind, uint32_t id);
  void eraseTransaction(std::list<DnsTxn>::iterator it);
  void evictOldest(FlowEntry* flow);

  DnsMessage message_;
  std::unordered_map<uint32_t, std::list<DnsTxn>::iterator> byId_;
  // Transactions a response answered since the last classifyCallBack, in answer order.
  std::vector<DnsTxn*> answered_;
  bool evictionLogged_ = false;
};

// Process-wide, never reset.
extern std::atomic<uint64_t> dnsTxnDuplicated;  // query headers whose id was already open
extern std::atomic<uint64_t> dnsTxnMissing;     // response headers without an open transaction
extern std::atomic<uint64_t> dnsTxnEvicted;     // open transactions dropped for a newer query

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
