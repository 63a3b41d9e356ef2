// The records that travel through the packet path's hand-off queues, copied by value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct FlowEntry;

// One entry of a packet queue (packet callback -> packet consumer). A packet record copies the
// descriptor; a stop record has only `stop` set, a heartbeat record only `heartbeat`. The wide
// fields come first, so that a record fills 40 bytes instead of 56.
struct PacketRecord {
  uint64_t filterHash = 0;
  uint64_t connId = 0;
  uint64_t packet = 0;
  uint32_t dpuSelector = 0;
  uint32_t revalParam = 0;
  uint8_t type = 0;
  uint8_t stop = 0;
  uint8_t kind = 0;
  uint8_t heartbeat = 0;
  uint8_t flags = 0;  // bit 3 (value 8): the packet asks for domain revalidation
};
static_assert(sizeof(PacketRecord) == 40, "a packet record fills 40 bytes");

// PacketRecord::flags bit that asks for domain revalidation.
constexpr uint8_t kPacketFlagRevalidate = 8;

// One entry of a DPI queue (flow table -> DPI worker). A packet record carries one hold on
// `flow`; stop, heartbeat and wake-up (kind 1) records have a null flow. Wide fields first: 32
// bytes, two records to a cache line.
struct DpiQueueRecord {
  FlowEntry* flow = nullptr;
  uint64_t packet = 0;
  uint64_t filterHash = 0;
  uint32_t type = 0;
  bool stop = false;
  bool heartbeat = false;
  uint8_t kind = 0;
};
static_assert(sizeof(DpiQueueRecord) == 32, "a DPI record fills 32 bytes");

// Packet kind of the wake-up record that the DPI statistics push.
constexpr uint8_t kDpiKindWakeUp = 1;

// DataPathRecord::action values.
enum DataPathAction : uint32_t {
  DpActionPacket = 0,      // send `packet` back
  DpActionOffload = 2,     // attribute record; the flow is offloaded with it
  DpActionProgram = 3,     // attribute record; the flow stays under inspection
};

// What an attribute record programs: application ids (attribute key 0, in path order) and the
// string and integer attributes by firewall attribute key id.
struct DataPathAttributes {
  std::vector<int64_t> appPath;
  std::map<int, std::string> strAttrs;
  std::map<int, int> intAttrs;
};

// One entry of a data-path queue (flow table / DPI worker -> data-path drain). Exactly one of:
// stop record, heartbeat record, packet record (action 0 and a packet), attribute record
// (action 2 or 3, no packet). Nearly every record is a packet record: an attribute record's
// path and maps are held apart, so that a record is a few words that move as they are.
struct DataPathRecord {
  uint32_t type = 0;
  bool stop = false;
  bool heartbeat = false;
  uint32_t action = 0;
  uint64_t filterHash = 0;
  uint64_t connId = 0;
  uint64_t packet = 0;

  DataPathRecord() = default;
  DataPathRecord(DataPathRecord&&) noexcept = default;
  DataPathRecord& operator=(DataPathRecord&&) noexcept = default;
  // A copy has copies of the attributes.
  DataPathRecord(const DataPathRecord& other)
      : type(other.type), stop(other.stop), heartbeat(other.heartbeat), action(other.action),
        filterHash(other.filterHash), connId(other.connId), packet(other.packet),
        attrs_(other.attrs_ ? std::make_unique<DataPathAttributes>(*other.attrs_) : nullptr) {}
  DataPathRecord& operator=(const DataPathRecord& other) {
    if (this != &other) *this = DataPathRecord(other);
    return *this;
  }

  // The record's attributes for filling (made at first use; may throw std::bad_alloc).
  DataPathAttributes& attributes() {
    if (!attrs_) attrs_ = std::make_unique<DataPathAttributes>();
    return *attrs_;
  }
  // What the record programs; empty for a record without attributes.
  const std::vector<int64_t>& appPath() const { return attrs_ ? attrs_->appPath : none().appPath; }
  const std::map<int, std::string>& strAttrs() const {
    return attrs_ ? attrs_->strAttrs : none().strAttrs;
  }
  const std::map<int, int>& intAttrs() const { return attrs_ ? attrs_->intAttrs : none().intAttrs; }

 private:
  static const DataPathAttributes& none() {
    static const DataPathAttributes empty;
    return empty;
  }

  std::unique_ptr<DataPathAttributes> attrs_;
};
