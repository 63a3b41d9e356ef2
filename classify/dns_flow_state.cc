// DNS transactions of one flow: opening, naming, completion and time-out.
#include "classify/dns_flow_state.h"

#include <cctype>
#include <cstring>

#include "config/config_cache.h"
#include "datapath/flow_entry.h"
#include "logging/logger.h"

std::atomic<uint64_t> dnsTxnDuplicated{0};
std::atomic<uint64_t> dnsTxnMissing{0};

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
    default:
      daemonLog(kiv::LVL_ERROR, "Unknown DNS attribute %d", static_cast<int>(kind));
      break;
  }
}

void DnsFlowState::createTransaction(FlowEntry* flow, const uint8_t* header, uint32_t length) {
  if (header == nullptr || length < 12) {
    daemonLog(kiv::LVL_ERROR, "invalid input");
    return;
  }
  const uint32_t id = (static_cast<uint32_t>(header[0]) << 8) | header[1];
  if (DnsTxn* txn = findTransaction(id)) {
    dnsTxnDuplicated.fetch_add(1, std::memory_order_relaxed);
    txn->lastSeen = time(nullptr);
    daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: duplicate transaction : %u : %zu", id,
              static_cast<size_t>(flow->filterHash));
    return;
  }
  DnsTxn txn;
  txn.id = id;
  txn.lastSeen = time(nullptr);
  txns.push_back(std::move(txn));
  currentTxnId = id;
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: creating transaction : %u %zu", id,
            static_cast<size_t>(flow->filterHash));
}

void DnsFlowState::processDNSQueryName(FlowEntry* flow, const uint8_t* name, int32_t length) {
  if (name != nullptr && length > 0) length = dnsNameLength(name, length);
  if (name == nullptr || length <= 0) {
    daemonLog(kiv::LVL_ERROR, "invalid input query name buffer");
    return;
  }
  DnsTxn* txn = findTransaction(currentTxnId);
  if (txn == nullptr) {
    daemonLog(kiv::LVL_DEBUG, "%s: failed to find transaction with id : %u",
              "processDNSQueryName", currentTxnId);
    return;
  }
  txn->qname.assign(reinterpret_cast<const char*>(name), static_cast<size_t>(length));
  for (char& c : txn->qname) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::shared_ptr<quendel::TrieRegexInterface> trie = ConfigCache::GetInstance()->GetActiveTrie();
  if (trie) trie->getMatchingUUIDs(txn->qname, txn->uuids);
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: adding qname : %s, to txnid: %u-%zu", txn->qname.c_str(),
            currentTxnId, static_cast<size_t>(flow->filterHash));
}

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
  for (DnsTxn& txn : txns) {
    if (txn.id == id) return &txn;
  }
  return nullptr;
}

bool DnsFlowState::isComplete(const DnsTxn& txn) {
  return txn.responseReceived &&
         (!txn.addrRecords.empty() || !txn.respRecordsCname.empty() || txn.rcode != 0);
}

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
  const int n = static_cast<int>(txns.size());
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: dns classify txns %d for %zu", n,
            static_cast<size_t>(flow->connId));
  if (n == 0) return;

  int programmed = 0;
  for (auto it = txns.begin(); it != txns.end();) {
    DnsTxn& txn = *it;
    if (lacksRequiredData(txn)) {
      it = txns.erase(it);
      continue;
    }
    if (isComplete(txn)) {
      const char* name = txn.qname.c_str();
      if (!programDomainToUuid(flow, txn)) {
        ++errors;
        daemonLog(kiv::LVL_ERROR, "failed to program domain -> uuid map for %s", name);
      }
      if (!programDomainToIp(flow, txn)) {
        ++errors;
        daemonLog(kiv::LVL_ERROR, "failed to program ip -> domain map for %s", name);
      }
      if (!programCnameToIp(flow, txn)) {
        ++errors;
        daemonLog(kiv::LVL_ERROR, "failed to program ip -> cname map for %s", name);
      }
      if (!programDnsSummary(flow, txn)) {
        ++errors;
        daemonLog(kiv::LVL_ERROR, "failed to program dns summary information %s", name);
      }
      ++programmed;
      daemonLog(kiv::LVL_DEBUG, "%s: programmed transaction with id : %u", "classifyCallBack",
                txn.id);
      it = txns.erase(it);
      continue;
    }
    if (difftime(now, txn.lastSeen) < kTxnWaitSeconds) {
      daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: txn : %u not complete:resp %d size %d-%d rcode %d",
                txn.id, txn.responseReceived ? 1 : 0, static_cast<int>(txn.addrRecords.size()),
                static_cast<int>(txn.respRecordsCname.size()), static_cast<int>(txn.rcode));
      ++it;
      continue;
    }
    ++timeouts;
    daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: txn : %u timed out erasing it", txn.id);
    it = txns.erase(it);
  }
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: %d dns txns  programmed total %d", programmed, n);
  if (programmed > 0) anyTxnProgrammed = true;
  allTxnsProgrammed = (programmed == n);
}

void DnsFlowState::getDnsTxnCounters(uint64_t& duplicated, uint64_t& missing) const {
  duplicated = dnsTxnDuplicated.load(std::memory_order_relaxed);
  missing = dnsTxnMissing.load(std::memory_order_relaxed);
}
