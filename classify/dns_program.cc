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

constexpr uint32_t kDnsSummaryKey = 17;

bool filterRecord(const FlowEntry* flow, FilterInfo& info) {
  if (buildFilterInfo(flow->filterHash, info)) return true;
  daemonLog(kiv::LVL_ERROR, "failed to find filter with hash (%lu)",
            static_cast<unsigned long>(flow->filterHash));
  return false;
}

uint64_t activeGeneration() {
  std::shared_ptr<quendel::TrieRegexInterface> trie = ConfigCache::GetInstance()->GetActiveTrie();
  return trie ? trie->generation : 0;
}

// Sets one name's map to every address of the transaction. `cname` picks the messages.
bool programNameToIps(const FilterInfo& info, const std::string& name, const DnsTxn& txn,
                      bool cname) {
  uint64_t handle = 0;
  if (createDomainToIpHandle(&info, name.c_str(),
                             static_cast<uint32_t>(name.size() + 1), &handle) != 0) {
    daemonLog(kiv::LVL_ERROR, cname ? "failed to create cname to ip connection handle"
                                    : "failed to create domain to ip connection handle");
    return false;
  }
  for (const DnsAddrRecord& record : txn.addrRecords) {
    if (addDomainIpAddress(handle, &record.address, record.ttl) != 0) {
      daemonLog(kiv::LVL_ERROR, cname ? "failed to add ip address to cname ip connection handle"
                                      : "failed to add ip address to domain ip connection handle");
      // The map was not set, so the handle goes back directly.
      FW_ReleaseDomain2IPHandle(currentFwHandle(), handle);
      return false;
    }
  }
  if (setDomainToIpMap(handle) != 0) {
    daemonLog(kiv::LVL_ERROR,
              cname ? "failed to set cname to ip mapping" : "failed to set domain to ip mapping");
    return false;
  }
  return true;
}

}  // namespace

bool DnsFlowState::programDomainToUuid(FlowEntry* flow, const DnsTxn& txn) {
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: Program domain uuid mapping");
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: transaction id : %u, qname : %s, number of uuids : %lu",
            txn.id, txn.qname.c_str(), static_cast<unsigned long>(txn.uuids.size()));
  const uint64_t generation = activeGeneration();
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: Got generation number %lu",
            static_cast<unsigned long>(generation));
  FilterInfo info;
  if (!filterRecord(flow, info)) return false;

  uint64_t cmd = 0;
  bool held = false;
  std::unique_ptr<uint8_t[]> ids;
  bool ok = false;
  do {
    const int rc = static_cast<int>(createDomainUuidModifyCmd(&info, nullptr, 0, &cmd));
    if (rc != 0) {
      daemonLog(kiv::LVL_ERROR, "failed to create domain to uuid connection handle, returned %d",
                rc);
      break;
    }
    held = true;
    const size_t count = txn.uuids.size();
    ids.reset(new (std::nothrow) uint8_t[16 * (count > 0 ? count : 1)]);
    if (!ids) {
      daemonLog(kiv::LVL_ERROR, "could not allocate space for uuids");
      break;
    }
    size_t i = 0;
    for (const Uuid& id : txn.uuids) {
      memcpy(ids.get() + 16 * i++, id.data(), 16);
      daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: uuid info : %s", UuidToString(id).c_str());
    }
    int r = static_cast<int>(addDomainUuidEntry(txn.qname.c_str(), static_cast<uint32_t>(count),
                                                ids.get(), generation, 0, cmd));
    if (r != 0) {
      daemonLog(kiv::LVL_ERROR, "failed to add domain to uuid entry, returned %d", r);
      break;
    }
    r = static_cast<int>(executeDomainUuidModifyCmd(&info, 0, cmd));
    if (r != 0) {
      daemonLog(kiv::LVL_ERROR, "failed to set domain to uuid mapping, returned %d", r);
      break;
    }
    bool cnamesOk = true;
    for (const CnameRecord& cname : txn.respRecordsCname) {
      daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: transaction id : %u, cname : %s, ttl:%u ", txn.id,
                cname.name.c_str(), cname.ttl);
      r = static_cast<int>(addDomainUuidEntry(cname.name.c_str(), static_cast<uint32_t>(count),
                                              ids.get(), generation, cname.ttl, cmd));
      if (r != 0) {
        daemonLog(kiv::LVL_ERROR, "failed to add cname to uuid entry, returned %d", r);
        cnamesOk = false;
        break;
      }
      r = static_cast<int>(executeDomainUuidModifyCmd(&info, 0, cmd));
      if (r != 0) {
        daemonLog(kiv::LVL_ERROR, "failed to set domain to uuid mapping, returned %d", r);
        cnamesOk = false;
        break;
      }
    }
    if (!cnamesOk) break;
    held = false;  // released below whatever the outcome; a failed release is not repeated
    r = static_cast<int>(releaseDomainUuidModifyCmd(cmd));
    if (r != 0) {
      daemonLog(kiv::LVL_ERROR, "failed to clean up domain uuid handle, returned %d", r);
      break;
    }
    ok = true;
  } while (false);

  if (!ok) {
    daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: Cleaning up after programming domain to uuid map");
    if (held) {
      const int r = static_cast<int>(releaseDomainUuidModifyCmd(cmd));
      if (r != 0) {
        daemonLog(kiv::LVL_ERROR, "failed to clean up domain uuid handle, returned %d", r);
      }
    }
  }
  return ok;
}

bool DnsFlowState::programDomainToIp(FlowEntry* flow, const DnsTxn& txn) {
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: transaction id : %u, qname : %s, number of ips : %lu",
            txn.id, txn.qname.c_str(), static_cast<unsigned long>(txn.addrRecords.size()));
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
  bool ok = true;
  for (size_t i = 0; i < txn.addrRecords.size(); ++i) {
    const DnsAddrRecord& record = txn.addrRecords[i];
    daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: A/AAAA response record %d rrtype : %u",
              static_cast<int>(i), static_cast<unsigned>(record.rrType));
    rc = addAttrDns(attrSet, kDnsSummaryKey, txn.qname.c_str(), nameLength, record.rrType,
                    txn.rcode, txn.id);
    if (rc != 0) {
      daemonLog(kiv::LVL_ERROR, "L7DPIDNS: failed to add dns txn for A/AAAA record, returned %u",
                rc);
      ok = false;
      break;
    }
  }
  if (ok && txn.rcode != 0) {
    daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: response code %u", txn.rcode);
    rc = addAttrDns(attrSet, kDnsSummaryKey, txn.qname.c_str(), nameLength, 0, txn.rcode, txn.id);
    if (rc != 0) {
      daemonLog(kiv::LVL_ERROR, "failed to add dns txn for response error, returned %u", rc);
      ok = false;
    }
  }
  if (ok) {
    rc = setConnAttr(&info, attrSet);
    if (rc != 0) {
      daemonLog(kiv::LVL_ERROR, "failed to set dns summary attributes, returned %u", rc);
      ok = false;
    }
  }
  releaseConnAttr(attrSet);
  return ok;
}
