// Arbitrary sequences of DNS attributes through attribute extraction, the flow's DNS state and
// classifyCallBack, programming into the firewall stand-in. Besides memory errors it checks
// that no firewall handle is left behind or released twice.
//
// Input: records of [selector byte][length byte][length bytes]. The selector picks the DNS
// attribute id (or a callback run, with a clock step); a length past the input end takes what
// is left.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "classify/dpi_engine.h"
#include "config/config_cache.h"
#include "config/trie_regex.h"
#include "datapath/filter_connector.h"
#include "datapath/fw_wrappers.h"
#include "flow/dns_flow_state.h"
#include "flow/flow_entry.h"
#include "platform/oxilfw/oxilfw_control.h"

namespace {

constexpr uint64_t kFilterHash = 77;

class Connector : public quendel::FilterConnectorAL {
 public:
  int32_t SendPkt(uint64_t, uint32_t, uint32_t, uint64_t, bool) override { return 0; }
  void* GetPktBuf(uint64_t, void*, uint64_t, uint32_t) override { return nullptr; }
  uint32_t GetPktLen(uint64_t) override { return 0; }
  uint32_t GetSegCount(uint64_t) override { return 1; }
  int32_t PktFree(uint64_t, uint32_t) override { return 0; }
  uint64_t GetPktFreeCount() override { return 0; }
  uint64_t GetPktFreeCountError() override { return 0; }
  uint64_t GetPktFreeCountCopy() override { return 0; }
  uint64_t GetPktOutCount() override { return 0; }
  int StopOvexService() override { return 0; }
  int DpUpdateThreadConnect(TapletDpUpdateCallback, void*) override { return 0; }
  bool GetFilterInfoFromHash(uint64_t hash, char* name, uint32_t capacity,
                             uint32_t* index) override {
    if (hash != kFilterHash) return false;
    snprintf(name, capacity + 1, "fuzz");
    *index = 1;
    return true;
  }
};

uint64_t fwHandle = 0;
quendel::DPIEngine* engine = nullptr;

void setUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  oxilfw::control::setJournal("");
  initFirewallLib(&fwHandle);
  filterConnector = std::make_shared<Connector>();
  auto trie = std::make_shared<quendel::TrieRegexInterface>(0);
  Uuid id{};
  id[8] = 1;
  trie->addExpression("example\\.com", id);
  id[8] = 2;
  trie->addExpression(".*\\.com", id);
  id[8] = 3;
  trie->addExpression("[a-z]+\\.org", id);
  trie->generation = 3;
  ConfigCache::GetInstance()->ReplaceActiveTrie(trie);
  engine = new quendel::DPIEngine(nullptr, 0, nullptr);
}

// The DNS attribute ids the engine produces, and two it does not.
const int kAttrIds[] = {91, 90, 581, 14, 17, 9, 582, 3};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUpOnce();
  // Occasional firewall failures, driven by the input's first byte.
  oxilfw::control::clearFailures();
  if (size > 0 && (data[0] & 0x80)) {
    static const char* kFunctions[] = {"FW_CreateDomainUuidModifyCmd", "FW_AddDomainUuidEntry",
                                       "FW_ExecuteDomainUuidModifyCmd",
                                       "FW_ReleaseDomainUuidModifyCmd", "FW_CreateDomain2IPHandle",
                                       "FW_AddIPAddress", "FW_SetDomain2IP",
                                       "FW_CreateConnectionAttr", "FW_AddAttrDNS",
                                       "FW_SetConnectionAttr"};
    const char* fn = kFunctions[data[0] % 10];
    oxilfw::control::failCall(fn, oxilfw::control::callCount(fn) + 1 + (data[0] >> 4 & 3), 5);
  }
  const size_t handlesBefore = oxilfw::control::liveHandleCount();

  auto flow = std::make_unique<FlowEntry>();
  flow->connId = 5;
  flow->filterHash = (size > 1 && data[1] == 0xFF) ? kFilterHash + 1 : kFilterHash;
  flow->protocol = L7ProtoDns;
  std::vector<int> ids;
  time_t now = time(nullptr);
  size_t pos = 0;
  while (pos + 2 <= size) {
    const uint8_t selector = data[pos];
    size_t length = data[pos + 1];
    pos += 2;
    if (length > size - pos) length = size - pos;
    const uint8_t* value = data + pos;
    pos += length;
    if (selector >= 0xF0) {
      uint32_t errors = 0, timeouts = 0;
      now += selector & 0x03;
      flow->dnsState.classifyCallBackAt(flow.get(), errors, timeouts, now);
      continue;
    }
    if (selector >= 0xE0) {
      // Straight into the state, with any kind, bypassing extraction's filters.
      flow->dnsState.processDNSAttribute(flow.get(), selector & 0x07, value,
                                         static_cast<uint32_t>(length));
      continue;
    }
    const int attr = kAttrIds[selector % (sizeof kAttrIds / sizeof kAttrIds[0])];
    engine->nrdpi_attr_process(flow.get(), 32, attr, value, static_cast<int>(length), ids);
  }
  uint32_t errors = 0, timeouts = 0;
  flow->dnsState.classifyCallBackAt(flow.get(), errors, timeouts, now + 10);
  if (!flow->dnsState.txns.empty()) abort();

  // Every handle obtained was given back, except a modify command whose one release was made
  // to fail (the library keeps it; it is never released twice).
  oxilfw::control::clearFailures();
  const size_t handlesAfter = oxilfw::control::liveHandleCount();
  if (handlesAfter > handlesBefore + 1) {
    fprintf(stderr, "handles left behind: %zu\n", handlesAfter - handlesBefore);
    abort();
  }
  if (!oxilfw::control::errors().empty()) {
    fprintf(stderr, "firewall misuse: %s\n", oxilfw::control::errors()[0].c_str());
    abort();
  }
  // The stand-in's tables only grow; start afresh now and then.
  static unsigned runs = 0;
  if (++runs % 4096 == 0) {
    oxilfw::control::reset();
    oxilfw::control::setJournal("");
    initFirewallLib(&fwHandle);
  }
  return 0;
}
