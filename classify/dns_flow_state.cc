// DNS transactions of one flow: opening, naming, completion and time-out.
#include "flow/dns_flow_state.h"

#include <cctype>
#include <cstring>

#include "config/config_cache.h"
#include "flow/flow_entry.h"
#include "logging/logger.h"

// Collects what a DNS flow's queries and responses say and programs the result once an answer is
// in. A header sets message_ through startMessage, and the names, questions and records after it
// apply to that message until the next header. settleMessage judges a response at its first usable
// answer record, at the next header or at the end of the engine result, whichever comes first.
// classifyCallBackAt then programs and erases answered transactions and expires old ones. The list
// txns owns the transactions; byId_, answered_ and message_.txn point into it, so removal goes
// through eraseTransaction.
std::atomic<uint64_t> dnsTxnDuplicated{0};
std::atomic<uint64_t> dnsTxnMissing{0};
std::atomic<uint64_t> dnsTxnEvicted{0};

namespace {

// A transaction that is neither complete nor lacking data waits this long for its response.
constexpr double kTxnWaitSeconds = 3.0;

}  // namespace

void DnsFlowState::processDNSAttribute(FlowEntry* flow, uint32_t kind, const uint8_t* value,
                                       uint32_t length) {
  daemonLog(kiv::LVL_DEBUG, "Processing DNS attribute %d", static_cast<int>(kind));
  switch (kind) {
    case QueryHeader:
      createTransaction(flow, value, length);
      break;
    case QueryName:
      processDNSQueryName(flow, value, static_cast<int32_t>(length));
      break;
    case ResponseHeader:
      processDNSResponseHeader(flow, value, length);
      break;
    case AnswerRecord:
      processResponseRR(flow, value, length);
      break;
    // An unknown kind leaves message_ as it was, so later values still belong to the last header.
    default:
      daemonLog(kiv::LVL_ERROR, "Unknown DNS attribute %d", static_cast<int>(kind));
      break;
  }
}

void DnsFlowState::startMessage(DnsMessage::Kind kind, uint32_t id) {
  // The previous message must be settled before it is overwritten: a response without answer
  // records may still be pending, and its verdict would be lost.
  settleMessage();
  message_ = DnsMessage();
  message_.kind = kind;
  if (kind != DnsMessage::None) message_.txn = findTransaction(id);
}

void DnsFlowState::createTransaction(FlowEntry* flow, const uint8_t* header, uint32_t length) {
  if (header == nullptr || length < 12) {
    daemonLog(kiv::LVL_ERROR, "invalid input");
    startMessage(DnsMessage::None, 0);  // what follows belongs to no message read here
    return;
  }
  // The id is in network order: bytes 0x12 0x34 give 0x1234, the same value the response header
  // parser reads, so both sides meet under one key in byId_.
  const uint32_t id = (static_cast<uint32_t>(header[0]) << 8) | header[1];
  startMessage(DnsMessage::Query, id);
  // The query's name and question go to the transaction of its own id, never to another.
  currentTxnId = id;
  // An open id is reused rather than opened twice, because byId_ holds one transaction per id. Its
  // name and any records stay until a query name or the callback changes them.
  if (DnsTxn* txn = message_.txn) {
    dnsTxnDuplicated.fetch_add(1, std::memory_order_relaxed);
    txn->lastSeen = time(nullptr);
    // Least recently queried first: a repeated query waits its 3 seconds again.
    txns.splice(txns.end(), txns, byId_.at(id));
    daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: duplicate transaction : %u : %zu", id,
              static_cast<size_t>(flow->filterHash));
    return;
  }
  // Evicting before the insert keeps the list at no more than kMaxOpenTxns entries.
  if (txns.size() >= kMaxOpenTxns) evictOldest(flow);
  txns.emplace_back();
  DnsTxn& txn = txns.back();
  txn.id = id;
  txn.lastSeen = time(nullptr);
  // List nodes do not move, so this iterator and the pointers in message_ and answered_ stay valid
  // through later inserts and splices, until the node itself is erased.
  byId_[id] = std::prev(txns.end());
  message_.txn = &txn;
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: creating transaction : %u %zu", id,
            static_cast<size_t>(flow->filterHash));
}

void DnsFlowState::evictOldest(FlowEntry* flow) {
  const DnsTxn& oldest = txns.front();
  dnsTxnEvicted.fetch_add(1, std::memory_order_relaxed);
  // The warning appears once per flow state; the counter and the debug line still record each
  // eviction.
  if (!evictionLogged_) {
    evictionLogged_ = true;
    daemonLog(kiv::LVL_WARNING,
              "L7DPIDNS: flow %zu holds %zu open DNS transactions, dropping the oldest for "
              "each new query",
              static_cast<size_t>(flow->connId), txns.size());
  }
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: txn : %u dropped for a newer query", oldest.id);
  eraseTransaction(txns.begin());
}

// Drops the pointers to the transaction before freeing it. The list erase comes last because the
// id for byId_ is read from the node.
void DnsFlowState::eraseTransaction(std::list<DnsTxn>::iterator it) {
  DnsTxn* txn = &*it;
  // Names or records that arrive later for this message then find a null transaction and are
  // dropped instead of writing to freed memory.
  if (message_.txn == txn) message_.txn = nullptr;
  if (txn->answered) {
    for (size_t i = 0; i < answered_.size(); ++i) {
      if (answered_[i] == txn) {
        answered_.erase(answered_.begin() + static_cast<long>(i));
        break;
      }
    }
  }
  byId_.erase(txn->id);
  txns.erase(it);
}

namespace {

// The name value lower-cased, or false when it is no name (see dnsNameLength).
bool lowerName(const uint8_t* name, int32_t length, std::string& out) {
  // A rejected name comes back as -1 and fails the check below, so out is written only for a
  // usable name.
  if (name != nullptr && length > 0) length = dnsNameLength(name, length);
  if (name == nullptr || length <= 0) return false;
  out.assign(reinterpret_cast<const char*>(name), static_cast<size_t>(length));
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return true;
}

}  // namespace

void DnsFlowState::processDNSQueryName(FlowEntry* flow, const uint8_t* name, int32_t length) {
  std::string lowered;
  if (!lowerName(name, length, lowered)) {
    daemonLog(kiv::LVL_ERROR, "invalid input query name buffer");
    return;
  }
  DnsTxn* txn = message_.txn;
  if (txn == nullptr) {
    daemonLog(kiv::LVL_DEBUG, "%s: failed to find transaction with id : %u",
              "processDNSQueryName", currentTxnId);
    return;
  }
  if (message_.kind == DnsMessage::Response) {
    // A response's question says which query it answers; it never renames one.
    message_.nameSeen = true;
    // Both sides are lower-cased, so a response that spells the name in another case still agrees.
    message_.nameAgrees = lowered == txn->qname;
    daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: response qname : %s, txnid: %u asked %s", lowered.c_str(),
              txn->id, txn->qname.c_str());
    return;
  }
  // A query with another name under an open id asks something else: only the ids of the name
  // now asked may be programmed with it.
  if (!txn->qname.empty() && txn->qname != lowered) txn->uuids.clear();
  txn->qname = std::move(lowered);
  // Holding the shared_ptr keeps this trie alive until the match is done. Without an active trie
  // the name is stored and no ids are added.
  std::shared_ptr<quendel::TrieRegexInterface> trie = ConfigCache::GetInstance()->GetActiveTrie();
  if (trie) trie->getMatchingUUIDs(txn->qname, txn->uuids);
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: adding qname : %s, to txnid: %u-%zu", txn->qname.c_str(),
            txn->id, static_cast<size_t>(flow->filterHash));
}

void DnsFlowState::processDNSQuestion(FlowEntry* /*flow*/, const uint8_t* question,
                                      int32_t length) {
  // The name as it stands, then type and class: nothing else may follow.
  uint32_t remaining = 0;
  const uint8_t* fixed = nullptr;
  // Five bytes is the smallest question: a one-byte root name, then two bytes each of type and
  // class.
  if (question == nullptr || length < 5 ||
      skipDNSName(question, length, &fixed, &remaining) == nullptr || remaining != 4) {
    daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: question of %d bytes not read", length);
    return;
  }
  const uint16_t qtype = static_cast<uint16_t>(fixed[0] << 8 | fixed[1]);
  const uint16_t qclass = static_cast<uint16_t>(fixed[2] << 8 | fixed[3]);
  DnsTxn* txn = message_.txn;
  if (txn == nullptr) return;
  if (message_.kind == DnsMessage::Response) {
    message_.questionSeen = true;
    // A question in the response cannot agree when the query's own question was never read.
    message_.questionAgrees = txn->questionKnown && txn->qtype == qtype && txn->qclass == qclass;
    return;
  }
  txn->questionKnown = true;
  txn->qtype = qtype;
  txn->qclass = qclass;
}

void DnsFlowState::settleMessage() {
  // A verdict is final, so repeated calls are harmless, and a name or question that arrives after
  // the first address no longer counts.
  if (message_.kind != DnsMessage::Response || message_.verdict != DnsMessage::Pending) return;
  // Example: the query gave a name and a question, and the response repeats only the name.
  // questionSeen is false while questionKnown is true, so the response is refused. The transaction
  // stays open and keeps waiting for another response until it times out.
  DnsTxn* txn = message_.txn;
  // What the response does not carry must be missing from the query too.
  const bool answers =
      txn != nullptr && (message_.nameSeen ? message_.nameAgrees : txn->qname.empty()) &&
      (message_.questionSeen ? message_.questionAgrees : !txn->questionKnown);
  if (!answers) {
    message_.verdict = DnsMessage::Refused;
    if (txn != nullptr) {
      daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: response %u does not answer the query for %s",
                txn->id, txn->qname.c_str());
    }
    return;
  }
  message_.verdict = DnsMessage::Answers;
  txn->responseReceived = true;
  // The code is copied only now, so a refused response leaves the transaction's rcode untouched.
  txn->rcode = message_.rcode;
  // A second accepted response to the same transaction must not list it twice: the callback erases
  // each listed transaction and would then follow a freed pointer.
  if (!txn->answered) {
    txn->answered = true;
    answered_.push_back(txn);
  }
}

DnsTxn* DnsFlowState::answeringTransaction(const char* op) {
  // Asking for the transaction is what settles a pending response, so its name and question have
  // to be read before its first answer.
  settleMessage();
  // The result may be null even here, if the transaction was erased after the verdict, so callers
  // check it.
  if (message_.kind == DnsMessage::Response && message_.verdict == DnsMessage::Answers)
    return message_.txn;
  if (message_.kind == DnsMessage::Query) {
    daemonLog(kiv::LVL_DEBUG, "%s: answer in a query of txnid: %u not taken", op, currentTxnId);
  } else {
    daemonLog(kiv::LVL_DEBUG, "%s: failed to find transaction with id : %u", op, currentTxnId);
  }
  return nullptr;
}

// Example: "a.b" followed by two NULs, length 5, gives 3; "a", NUL, "b" gives -1, because only
// trailing NULs are trimmed.
int32_t dnsNameLength(const uint8_t* value, int32_t length) {
  if (value == nullptr || length <= 0) return -1;
  while (length > 0 && value[length - 1] == 0) --length;
  if (length == 0) return -1;
  for (int32_t i = 0; i < length; ++i) {
    if (value[i] < 0x20 || value[i] > 0x7E) return -1;
  }
  return length;
}

DnsTxn* DnsFlowState::findTransaction(uint32_t id) {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : &*it->second;
}

// An error code completes a transaction without any record: a response with rcode 3 and no answers
// counts as complete, one with rcode 0 and no answers does not.
bool DnsFlowState::isComplete(const DnsTxn& txn) {
  return txn.responseReceived &&
         (!txn.addrRecords.empty() || !txn.respRecordsCname.empty() || txn.rcode != 0);
}

// True for an answered transaction without a name, or with neither records nor an error code. One
// still waiting for its response lacks nothing yet.
bool DnsFlowState::lacksRequiredData(const DnsTxn& txn) const {
  if (!txn.responseReceived) return false;
  const bool noAnswer =
      txn.addrRecords.empty() && txn.respRecordsCname.empty() && txn.rcode == 0;
  if (!txn.qname.empty() && !noAnswer) return false;
  daemonLog(kiv::LVL_DEBUG,
            "L7DPIDNS: txn : %u is not having required data in DNS response record", txn.id);
  return true;
}

void DnsFlowState::classifyCallBack(FlowEntry* flow, uint32_t& errors, uint32_t& timeouts) {
  classifyCallBackAt(flow, errors, timeouts, time(nullptr));
}

void DnsFlowState::classifyCallBackAt(FlowEntry* flow, uint32_t& errors, uint32_t& timeouts,
                                      time_t now) {
  // A response without answer records is decided here, at the end of its engine result.
  settleMessage();
  // Taken before anything is erased, since allTxnsProgrammed compares against the number open at
  // the start.
  const int n = static_cast<int>(txns.size());
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: dns classify txns %d for %zu", n,
            static_cast<size_t>(flow->connId));
  // With nothing open, both programmed flags keep their values from earlier calls.
  if (n == 0) return;

  // Only transactions a response reached can be complete, and each of them leaves now: the
  // cost follows what this result carried, not what the flow holds.
  int programmed = 0;
  for (size_t i = 0; i < answered_.size(); ++i) {
    DnsTxn* txn = answered_[i];
    txn->answered = false;  // so that erasing it leaves answered_ alone
    if (!lacksRequiredData(*txn) && isComplete(*txn)) {
      const char* name = txn->qname.c_str();
      // The four steps are independent: a failed one adds an error and the next still runs. The
      // transaction is counted as programmed and erased either way, so there is no retry and one
      // transaction can add up to 4 errors.
      if (!programDomainToUuid(flow, *txn)) {
        ++errors;
        daemonLog(kiv::LVL_ERROR, "failed to program domain -> uuid map for %s", name);
      }
      if (!programDomainToIp(flow, *txn)) {
        ++errors;
        daemonLog(kiv::LVL_ERROR, "failed to program ip -> domain map for %s", name);
      }
      if (!programCnameToIp(flow, *txn)) {
        ++errors;
        daemonLog(kiv::LVL_ERROR, "failed to program ip -> cname map for %s", name);
      }
      if (!programDnsSummary(flow, *txn)) {
        ++errors;
        daemonLog(kiv::LVL_ERROR, "failed to program dns summary information %s", name);
      }
      ++programmed;
      daemonLog(kiv::LVL_DEBUG, "%s: programmed transaction with id : %u", "classifyCallBack",
                txn->id);
    }
    // Answered transactions leave whether or not they were programmed. name points into the
    // transaction, so it must not be used after this.
    eraseTransaction(byId_.at(txn->id));
  }
  // By now the entries point to erased transactions, so they are cleared before anything can read
  // them.
  answered_.clear();
  // The rest wait for their response, oldest first: those past their 3 seconds leave.
  while (!txns.empty() && difftime(now, txns.front().lastSeen) >= kTxnWaitSeconds) {
    ++timeouts;
    daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: txn : %u timed out erasing it", txns.front().id);
    eraseTransaction(txns.begin());
  }
  if (!txns.empty()) {
    const DnsTxn& txn = txns.front();
    daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: txn : %u not complete:resp %d size %d-%d rcode %d",
              txn.id, txn.responseReceived ? 1 : 0, static_cast<int>(txn.addrRecords.size()),
              static_cast<int>(txn.respRecordsCname.size()), static_cast<int>(txn.rcode));
  }
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: %d dns txns  programmed total %d", programmed, n);
  if (programmed > 0) anyTxnProgrammed = true;
  // Transactions that timed out or still wait count against this: 3 open at the start and 2
  // programmed gives false.
  allTxnsProgrammed = (programmed == n);
}

void DnsFlowState::getDnsTxnCounters(uint64_t& duplicated, uint64_t& missing) const {
  // The two loads are separate, so the pair is not one consistent snapshot while other workers
  // count.
  duplicated = dnsTxnDuplicated.load(std::memory_order_relaxed);
  missing = dnsTxnMissing.load(std::memory_order_relaxed);
}
