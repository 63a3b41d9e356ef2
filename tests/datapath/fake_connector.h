// A scriptable packet-filter adapter for the packet-path tests: records every end of a packet
// (SendPkt or PktFree), reports packets that end twice, and answers filter lookups from a table.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "datapath/filter_connector.h"

namespace kivtest {

struct PacketEnd {
  uint64_t packet;
  bool sent;        // SendPkt, else PktFree
  uint32_t value;   // SendPkt's action / kind argument, or the free reason
  uint32_t type;    // SendPkt's type argument
  uint64_t filterHash;
};

class FakeConnector : public quendel::FilterConnectorAL {
 public:
  int32_t SendPkt(uint64_t filterHash, uint32_t action, uint32_t type, uint64_t packet,
                  bool) override {
    if (throwOnSendOf.load() == packet && packet != 0) throw std::runtime_error("send failed");
    record({packet, true, action, type, filterHash});
    outCount.fetch_add(1);
    return sendResult.load();
  }
  void* GetPktBuf(uint64_t, void* buffer, uint64_t, uint32_t) override { return buffer; }
  uint32_t GetPktLen(uint64_t) override { return 64; }
  uint32_t GetSegCount(uint64_t) override { return 1; }
  int32_t PktFree(uint64_t packet, uint32_t reason) override {
    record({packet, false, reason, 0, 0});
    return 0;
  }
  uint64_t GetPktFreeCount() override { return 11; }
  uint64_t GetPktFreeCountError() override { return 12; }
  uint64_t GetPktFreeCountCopy() override { return 13; }
  uint64_t GetPktOutCount() override { return outCount.load() + outBias.load(); }
  int StopOvexService() override {
    stopOvexCalls.fetch_add(1);
    if (throwOnStopOvex.load()) throw std::runtime_error("service stop failed");
    return 0;
  }
  int DpUpdateThreadConnect(TapletDpUpdateCallback, void*) override { return 0; }
  bool GetFilterInfoFromHash(uint64_t filterHash, char* name, uint32_t capacity,
                             uint32_t* index) override {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = filters.find(filterHash);
    if (it == filters.end()) return false;
    std::strncpy(name, it->second.first.c_str(), capacity);
    name[capacity] = '\0';
    *index = it->second.second;
    return true;
  }

  void addFilter(uint64_t hash, const std::string& name, uint32_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    filters[hash] = {name, index};
  }
  std::vector<PacketEnd> ends() {
    std::lock_guard<std::mutex> lock(mutex);
    return endList;
  }
  // Packets that ended more than once.
  std::vector<uint64_t> doubleEnds() {
    std::lock_guard<std::mutex> lock(mutex);
    return twice;
  }
  size_t endCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return endList.size();
  }
  // The one end of `packet`; null when it has not ended.
  bool endOf(uint64_t packet, PacketEnd* out) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& e : endList) {
      if (e.packet == packet) {
        *out = e;
        return true;
      }
    }
    return false;
  }

  std::atomic<int32_t> sendResult{0};
  std::atomic<uint64_t> outCount{0};
  std::atomic<uint64_t> outBias{0};
  std::atomic<int> stopOvexCalls{0};
  std::atomic<bool> throwOnStopOvex{false};
  // SendPkt of this packet throws, and the packet does not end.
  std::atomic<uint64_t> throwOnSendOf{0};

 private:
  void record(const PacketEnd& end) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!ended.insert({end.packet, true}).second) twice.push_back(end.packet);
    endList.push_back(end);
  }

  std::mutex mutex;
  std::map<uint64_t, std::pair<std::string, uint32_t>> filters;
  std::map<uint64_t, bool> ended;
  std::vector<PacketEnd> endList;
  std::vector<uint64_t> twice;
};

// Installs a fresh fake as the program-wide adapter for the life of the object.
struct FakeConnectorScope {
  FakeConnectorScope() : fake(std::make_shared<FakeConnector>()) { filterConnector = fake; }
  ~FakeConnectorScope() { filterConnector.reset(); }
  std::shared_ptr<FakeConnector> fake;
};

}  // namespace kivtest
