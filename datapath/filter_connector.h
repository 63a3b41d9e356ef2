// Adapter to the packet-filter library: the packet path reads, returns and frees packets only
// through `filterConnector`, so tests can install a substitute.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/taplet/taplet.h"

namespace quendel {

// Reasons given with PktFree.
constexpr uint32_t kPktFreeDropped = 0;      // offloaded flow, bad queue index, not passed on
constexpr uint32_t kPktFreeUnhandled = 1;    // flow not added, or bytes not readable
constexpr uint32_t kPktFreeQueueFailed = 2;  // a hand-off queue refused the packet
constexpr uint32_t kPktFreeCopyKind = 3;     // kind 10 packet after inspection

class FilterConnectorAL {
 public:
  virtual ~FilterConnectorAL();
  // 0 when the packet went back to the data path.
  virtual int32_t SendPkt(uint64_t filterHash, uint32_t action, uint32_t type, uint64_t packet,
                          bool flag) = 0;
  // The packet's bytes as one block (library memory or `buffer`), null when not obtainable.
  virtual void* GetPktBuf(uint64_t packet, void* buffer, uint64_t bufferSize,
                          uint32_t packetLength) = 0;
  virtual uint32_t GetPktLen(uint64_t packet) = 0;
  virtual uint32_t GetSegCount(uint64_t packet) = 0;
  virtual int32_t PktFree(uint64_t packet, uint32_t reason) = 0;
  virtual uint64_t GetPktFreeCount() = 0;
  virtual uint64_t GetPktFreeCountError() = 0;
  virtual uint64_t GetPktFreeCountCopy() = 0;
  virtual uint64_t GetPktOutCount() = 0;
  virtual int StopOvexService() = 0;
  virtual int DpUpdateThreadConnect(TapletDpUpdateCallback callback, void* context) = 0;
  virtual bool GetFilterInfoFromHash(uint64_t filterHash, char* name, uint32_t nameCapacity,
                                     uint32_t* index) = 0;
};

// Forwards every operation to the library function of the same name.
class FilterConnectorImpl final : public FilterConnectorAL {
 public:
  ~FilterConnectorImpl() override;
  int32_t SendPkt(uint64_t filterHash, uint32_t action, uint32_t type, uint64_t packet,
                  bool flag) override;
  void* GetPktBuf(uint64_t packet, void* buffer, uint64_t bufferSize,
                  uint32_t packetLength) override;
  uint32_t GetPktLen(uint64_t packet) override;
  uint32_t GetSegCount(uint64_t packet) override;
  int32_t PktFree(uint64_t packet, uint32_t reason) override;
  uint64_t GetPktFreeCount() override;
  uint64_t GetPktFreeCountError() override;
  uint64_t GetPktFreeCountCopy() override;
  uint64_t GetPktOutCount() override;
  int StopOvexService() override;
  int DpUpdateThreadConnect(TapletDpUpdateCallback callback, void* context) override;
  bool GetFilterInfoFromHash(uint64_t filterHash, char* name, uint32_t nameCapacity,
                             uint32_t* index) override;
};

}  // namespace quendel

// The program-wide adapter: empty before main, set once by the application before any other
// thread starts, and never replaced while packets flow. The packet path reads it by reference:
// a copy per packet would bump one shared count from every thread. Never destroyed (threads may
// still call through it while the process exits).
extern std::shared_ptr<quendel::FilterConnectorAL>& filterConnector;
