// The records that travel through the packet path's hand-off queues, copied by value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct FlowEntry;

// One entry of a packet queue (packet callback -> packet consumer). A packet record copies the
// descriptor; a stop record has only `stop` set, a heartbeat record only `heartbeat`.
struct PacketRecord {
  uint8_t type = 0;
  uint8_t stop = 0;
  uint64_t filterHash = 0;
  uint8_t kind = 0;
  uint64_t connId = 0;
  uint64_t packet = 0;
  uint8_t heartbeat = 0;
  uint32_t dpuSelector = 0;
  uint8_t flags = 0;  // bit 3 (value 8): the packet asks for domain revalidation
  uint32_t revalParam = 0;
};

// PacketRecord::flags bit that asks for domain revalidation.
constexpr uint8_t kPacketFlagRevalidate = 8;

// One entry of a DPI queue (flow table -> DPI worker). A packet record carries one hold on
// `flow`; stop, heartbeat and wake-up (kind 1) records have a null flow.
struct DpiQueueRecord {
  FlowEntry* flow = nullptr;
  uint32_t type = 0;
  bool stop = false;
  bool heartbeat = false;
  uint64_t packet = 0;
  uint64_t filterHash = 0;
  uint8_t kind = 0;
};

// Packet kind of the wake-up record that the DPI statistics push.
constexpr uint8_t kDpiKindWakeUp = 1;

// DataPathRecord::action values.
enum DataPathAction : uint32_t {
  DpActionPacket = 0,      // send `packet` back
  DpActionOffload = 2,     // attribute record; the flow is offloaded with it
  DpActionProgram = 3,     // attribute record; the flow stays under inspection
};

// One entry of a data-path queue (flow table / DPI worker -> data-path drain). Exactly one of:
// stop record, heartbeat record, packet record (action 0 and a packet), attribute record
// (action 2 or 3, no packet).
struct DataPathRecord {
  uint32_t type = 0;
  bool stop = false;
  bool heartbeat = false;
  uint32_t action = 0;
  uint64_t filterHash = 0;
  uint64_t connId = 0;
  std::vector<int64_t> appPath;
  std::map<int, std::string> strAttrs;
  std::map<int, int> intAttrs;
  uint64_t packet = 0;
};
