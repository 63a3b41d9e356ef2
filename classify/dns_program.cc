// Writing a finished DNS transaction into the firewall: domain-to-id entries, domain-to-IP and
// cname-to-IP maps, and the connection's DNS summary. Every handle, command and attribute set a
// step obtains is given back exactly once on every path.
#include <cstring>
#include <memory>
#include <vector>

#include "config/config_cache.h"
#include "datapath/fw_wrappers.h"
#include "flow/dns_flow_state.h"
#include "flow/flow_entry.h"
#include "logging/logger.h"

namespace {

// Writes the results of one DNS transaction into the firewall, in four steps that can run
// independently. Each step looks up the filter through the flow's hash, obtains a handle, command
// or attribute set, fills it, applies it and gives it back. Names are tied to ids through one
// modify command shared by the query name and its CNAMEs, while both IP steps go through the same
// helper with one handle per name. A step returns true when it went through or had nothing to
// write, and false at its first failure; nothing here undoes what was already applied.
constexpr uint32_t kDnsSummaryKey = 17;

// Callers run this before obtaining anything from the firewall, so they can return on false with
// nothing to release.
bool filterRecord(const FlowEntry* flow, FilterInfo& info) {
  if (buildFilterInfo(flow->filterHash, info)) return true;
  daemonLog(kiv::LVL_ERROR, "failed to find filter with hash (%lu)",
            static_cast<unsigned long>(flow->filterHash));
  return false;
}

// The local shared_ptr keeps the trie alive while its generation is read, even if another becomes
// active meanwhile. With no active trie the generation is 0.
uint64_t activeGeneration() {
  std::shared_ptr<quendel::TrieRegexInterface> trie = ConfigCache::GetInstance()->GetActiveTrie();
  return trie ? trie->generation : 0;
}

// Sets one name's map to every address of the transaction. `cname` picks the messages.
bool programNameToIps(const FilterInfo& info, const std::string& name, const DnsTxn& txn,
                      bool cname) {
  uint64_t handle = 0;
  // The length counts the terminating null: an 11-character name is passed as 12. The DNS summary
  // passes its name length without it.
  if (createDomainToIpHandle(&info, name.c_str(),
                             static_cast<uint32_t>(name.size() + 1), &handle) != 0) {
    daemonLog(kiv::LVL_ERROR, cname ? "failed to create cname to ip connection handle"
                                    : "failed to create domain to ip connection handle");
    return false;
  }
  for (const DnsAddrRecord& record : txn.addrRecords) {
    // One failed address gives up the whole map, so a partly filled one is never set.
    if (addDomainIpAddress(handle, &record.address, record.ttl) != 0) {
      daemonLog(kiv::LVL_ERROR, cname ? "failed to add ip address to cname ip connection handle"
                                      : "failed to add ip address to domain ip connection handle");
      // The map was not set, so the handle goes back directly.
      FW_ReleaseDomain2IPHandle(currentFwHandle(), handle);
      return false;
    }
  }
  // From this call on the handle is no longer released here, whether the call succeeds or fails.
  // The direct release above is only for the path that never gets this far.
  if (setDomainToIpMap(handle) != 0) {
    daemonLog(kiv::LVL_ERROR,
              cname ? "failed to set cname to ip mapping" : "failed to set domain to ip mapping");
    return false;
  }
  return true;
}

// The domain-to-id modify command of one transaction, with the id array that all its entries
// share. The command is released exactly once and the array freed, whatever happens: by
// release(), or when the step ends early, by the destructor, which logs the clean-up first.
class DomainUuidCommand {
 public:
  // Filter and transaction are kept by reference, so both must outlive the command.
  DomainUuidCommand(const FilterInfo& info, const DnsTxn& txn, uint64_t generation)
      : info_(info), txn_(txn), generation_(generation) {}
  // A failed create() or a failed release() also ends up here with released_ false. The clean-up
  // is then logged, but held_ is false, so no release is attempted.
  ~DomainUuidCommand() {
    if (released_) return;
    daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: Cleaning up after programming domain to uuid map");
    if (held_) releaseOnce();
  }
  // A copy would hold the same cmd_ and release it a second time.
  DomainUuidCommand(const DomainUuidCommand&) = delete;
  DomainUuidCommand& operator=(const DomainUuidCommand&) = delete;

  bool create() {
    const int rc = static_cast<int>(createDomainUuidModifyCmd(&info_, nullptr, 0, &cmd_));
    if (rc != 0) {
      daemonLog(kiv::LVL_ERROR, "failed to create domain to uuid connection handle, returned %d",
                rc);
      return false;
    }
    // Set only after a successful create, so the destructor never releases a command that was not
    // obtained.
    held_ = true;
    return true;
  }

  // The transaction's ids, 16 bytes each, in the set's order (room for one at least).
  bool fillIds() {
    const size_t count = txn_.uuids.size();
    // The nothrow form makes the null check below meaningful. Three ids take 48 bytes; with no ids
    // 16 uninitialized bytes are allocated, and the entry is given a count of 0.
    ids_.reset(new (std::nothrow) uint8_t[16 * (count > 0 ? count : 1)]);
    if (!ids_) {
      daemonLog(kiv::LVL_ERROR, "could not allocate space for uuids");
      return false;
    }
    size_t i = 0;
    for (const Uuid& id : txn_.uuids) {
      // The ids are packed without gaps: the first at offset 0, the second at 16, the third at 32.
      memcpy(ids_.get() + 16 * i++, id.data(), 16);
      daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: uuid info : %s", UuidToString(id).c_str());
    }
    return true;
  }

  // The entry of one name (the query name, or a CNAME's), then the command executed.
  bool addAndExecute(const std::string& name, uint32_t ttl, bool cname) {
    // Needs create() and fillIds() to have succeeded, since it uses both cmd_ and ids_. Every name
    // gets the same ids and generation; only name and ttl differ.
    int r = static_cast<int>(addDomainUuidEntry(name.c_str(),
                                                static_cast<uint32_t>(txn_.uuids.size()),
                                                ids_.get(), generation_, ttl, cmd_));
    if (r != 0) {
      daemonLog(kiv::LVL_ERROR, cname ? "failed to add cname to uuid entry, returned %d"
                                      : "failed to add domain to uuid entry, returned %d",
                r);
      return false;
    }
    // The same command is executed again after each added entry, so a query name with two CNAMEs
    // leads to three executions.
    r = static_cast<int>(executeDomainUuidModifyCmd(&info_, 0, cmd_));
    if (r != 0) {
      daemonLog(kiv::LVL_ERROR, "failed to set domain to uuid mapping, returned %d", r);
      return false;
    }
    return true;
  }

  // The end of a step that went through: true when the release succeeded. A failed release
  // is not repeated.
  bool release() {
    released_ = releaseOnce();
    return released_;
  }

 private:
  bool releaseOnce() {
    // Cleared before the call, so that a failed release is not tried again by the destructor.
    held_ = false;
    const int r = static_cast<int>(releaseDomainUuidModifyCmd(cmd_));
    if (r != 0) {
      daemonLog(kiv::LVL_ERROR, "failed to clean up domain uuid handle, returned %d", r);
      return false;
    }
    return true;
  }

  const FilterInfo& info_;
  const DnsTxn& txn_;
  const uint64_t generation_;
  uint64_t cmd_ = 0;
  bool held_ = false;      // created and not released
  bool released_ = false;  // released at the end of a step that went through
  // Members are destroyed after the destructor's body, so the array still exists while the command
  // is released there.
  std::unique_ptr<uint8_t[]> ids_;
};

}  // namespace

bool DnsFlowState::programDomainToUuid(FlowEntry* flow, const DnsTxn& txn) {
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: Program domain uuid mapping");
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: transaction id : %u, qname : %s, number of uuids : %lu",
            txn.id, txn.qname.c_str(), static_cast<unsigned long>(txn.uuids.size()));
  // Read once, so all entries of the transaction carry the same generation even if the active trie
  // changes in between.
  const uint64_t generation = activeGeneration();
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: Got generation number %lu",
            static_cast<unsigned long>(generation));
  FilterInfo info;
  if (!filterRecord(flow, info)) return false;

  // Declared after info, so it is destroyed first and its reference stays valid.
  DomainUuidCommand command(info, txn, generation);
  // The order matters, and the first failure skips the rest. The query name is entered with ttl 0,
  // the CNAMEs below with their own.
  if (!command.create() || !command.fillIds() || !command.addAndExecute(txn.qname, 0, false)) {
    return false;
  }
  for (const CnameRecord& cname : txn.respRecordsCname) {
    daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: transaction id : %u, cname : %s, ttl:%u ", txn.id,
              cname.name.c_str(), cname.ttl);
    if (!command.addAndExecute(cname.name, cname.ttl, true)) return false;
  }
  return command.release();
}

bool DnsFlowState::programDomainToIp(FlowEntry* flow, const DnsTxn& txn) {
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: transaction id : %u, qname : %s, number of ips : %lu",
            txn.id, txn.qname.c_str(), static_cast<unsigned long>(txn.addrRecords.size()));
  // No addresses counts as success, before the filter is even looked up.
  if (txn.addrRecords.empty()) return true;
  FilterInfo info;
  if (!filterRecord(flow, info)) return false;
  return programNameToIps(info, txn.qname, txn, false);
}

bool DnsFlowState::programCnameToIp(FlowEntry* flow, const DnsTxn& txn) {
  if (txn.respRecordsCname.empty()) return true;
  FilterInfo info;
  if (!filterRecord(flow, info)) return false;
  for (const CnameRecord& cname : txn.respRecordsCname) {
    // Each CNAME gets its own map with all the transaction's addresses. If the second fails, the
    // first stays set and the third is not tried.
    if (!programNameToIps(info, cname.name, txn, true)) return false;
  }
  return true;
}

bool DnsFlowState::programDnsSummary(FlowEntry* flow, const DnsTxn& txn) {
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: Program DNS summary information");
  daemonLog(kiv::LVL_DEBUG,
            "L7DPIDNS: transaction id : %u, qname : %s, # A/AAAA response records : %u, rcode "
            ": %u, rrtype : %u",
            txn.id, txn.qname.c_str(), static_cast<unsigned>(txn.addrRecords.size()), txn.rcode,
            0u);
  // Without addresses a summary is still written when the response code is not zero.
  if (txn.addrRecords.empty() && txn.rcode == 0) {
    if (!txn.respRecordsCname.empty()) {
      daemonLog(kiv::LVL_DEBUG,
                "L7DPIDNS: Only CNAME records processed for txn %u. Not programming dns summary.",
                txn.id);
    } else {
      daemonLog(kiv::LVL_DEBUG,
                "L7DPIDNS: No response records processed for txn %u. Not programming dns "
                "summary.",
                txn.id);
    }
    return true;
  }
  FilterInfo info;
  if (!filterRecord(flow, info)) return false;

  uint64_t attrSet = 0;
  uint32_t rc = createConnAttr(flow->connId, &info, &attrSet);
  if (rc != 0) {
    daemonLog(kiv::LVL_ERROR, "L7DPIDNS: failed to create attribute connection handle, returned %u",
              rc);
    return false;
  }
  const uint32_t nameLength = static_cast<uint32_t>(txn.qname.size());
  // Once the attribute set exists, failures are noted here instead of returning, so that every
  // path reaches the release at the end.
  bool ok = true;
  for (size_t i = 0; i < txn.addrRecords.size(); ++i) {
    const DnsAddrRecord& record = txn.addrRecords[i];
    daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: A/AAAA response record %d rrtype : %u",
              static_cast<int>(i), static_cast<unsigned>(record.rrType));
    // One entry per address record, carrying its type but not the address: three records give
    // three entries with the same name, code and transaction id.
    rc = addAttrDns(attrSet, kDnsSummaryKey, txn.qname.c_str(), nameLength, record.rrType,
                    txn.rcode, txn.id);
    if (rc != 0) {
      daemonLog(kiv::LVL_ERROR, "L7DPIDNS: failed to add dns txn for A/AAAA record, returned %u",
                rc);
      ok = false;
      break;
    }
  }
  // A nonzero code adds one entry with record type 0. With code 3, no addresses give one entry in
  // all, and two addresses give three.
  if (ok && txn.rcode != 0) {
    daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: response code %u", txn.rcode);
    rc = addAttrDns(attrSet, kDnsSummaryKey, txn.qname.c_str(), nameLength, 0, txn.rcode, txn.id);
    if (rc != 0) {
      daemonLog(kiv::LVL_ERROR, "failed to add dns txn for response error, returned %u", rc);
      ok = false;
    }
  }
  if (ok) {
    // Applied only when every entry was added, so an incomplete summary is not set.
    rc = setConnAttr(&info, attrSet);
    if (rc != 0) {
      daemonLog(kiv::LVL_ERROR, "failed to set dns summary attributes, returned %u", rc);
      ok = false;
    }
  }
  releaseConnAttr(attrSet);
  return ok;
}
