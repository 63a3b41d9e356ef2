// Packet-filter library (simulated platform). The daemon holds packets as opaque 64-bit handles
// and reads, returns or frees them through these calls. Every handle handed out must end exactly
// once, with SendPkt or PktFree; the library reports a second end, a use after the end and a
// handle that never ends.
//
// Packets are handed over as Ethernet II frames (captures of other link types get a synthetic
// Ethernet header; VLAN tags are removed). All calls are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// What the library passes to the packet callback, one per packet. Layout is fixed.
struct PacketDesc {
  uint64_t filterHash;   // 0: filter that diverted the packet (see GetFilterInfoFromHash)
  uint8_t type;          // 8: direction: 1 from the lower endpoint of the connection, 2 back
  uint8_t kind;          // 9: 5 ordinary, 12 ends a TCP connection (FIN/RST), 10 copy mode
  uint8_t reserved0[6];  // 10
  uint64_t packet;       // 16: packet handle
  uint64_t connId;       // 24: connection id, equal for both directions
  uint32_t pktLen;       // 32: packet length in bytes
  uint32_t segCount;     // 36: memory segments of the packet
  uint32_t reserved1;    // 40
  uint32_t dpuSelector;  // 44: varies per connection; picks the data-path queue
  uint8_t flags;         // 48: bit 3 (8): the packet asks for domain revalidation
  uint8_t reserved2[3];  // 49
  uint32_t revalParam;   // 52: firewall reference for the revalidation query
};
static_assert(offsetof(PacketDesc, filterHash) == 0 && offsetof(PacketDesc, type) == 8 &&
                  offsetof(PacketDesc, kind) == 9 && offsetof(PacketDesc, packet) == 16 &&
                  offsetof(PacketDesc, connId) == 24 && offsetof(PacketDesc, dpuSelector) == 44 &&
                  offsetof(PacketDesc, flags) == 48 && offsetof(PacketDesc, revalParam) == 52 &&
                  sizeof(PacketDesc) == 56,
              "PacketDesc layout");

constexpr uint8_t kTapletKindNormal = 5;
constexpr uint8_t kTapletKindCopy = 10;
constexpr uint8_t kTapletKindEnd = 12;
constexpr uint8_t kTapletFlagRevalidate = 8;

// Counters of GetTapletUserStats, in this order.
struct TapletUserStats {
  uint64_t bitmap_set, libtpluser_in, libtpluser_out, lumo_in;
  uint64_t lumo_out, ids_in, ids_out, reject_out;
  uint64_t err_cpu_rx_high, err_cpu_rx_very_high, err_cpu_rx_over_drop, err_cpu_rx_over_bypass;
  uint64_t err_cpu_rx_drop, err_cpu_rx_bypass, err_net_rx_high, err_net_rx_very_high;
  uint64_t err_bm_full_2k, err_bm_full_10k, err_bm_full_65k, libtplsend_error;
  uint64_t pkt_size_lt_128b, pkt_size_lt_2kb, pkt_size_lt_10kb, pkt_size_lt_64kb;
};
static_assert(sizeof(TapletUserStats) == 24 * 8, "TapletUserStats layout");

// Counters of GetTPLIdsFilterStats, in this order.
struct IdsFilterStats {
  uint64_t pkts_ids_in, pkts_ids_out, oversub_bypass, oversub_drop;
};
static_assert(sizeof(IdsFilterStats) == 4 * 8, "IdsFilterStats layout");

// Callbacks. Results are 0 on success.
using TapletPacketCallback = int (*)(void* context, PacketDesc* desc);
using TapletLogCallback = int (*)(int level, const char* text);  // 1 info, 2 error, 3 debug
using TapletDpUpdateCallback = int (*)(void* context, int queue);
using TapletDropIdsFlowCallback = uint32_t (*)(uint64_t flowId, uint64_t stateId);
using TapletBypassIdsFlowCallback = uint32_t (*)(uint64_t flowId, uint64_t stateId, uint32_t reason);

// Feeds packets to `onPacket` from several library threads (all packets of one connection from
// the same thread, in capture order) and blocks while it does. Returns 0 when the input has
// ended and every packet has ended (or the wait for them timed out), non-zero when the live
// input cannot be opened, there is no input or a feed is already running. `mode` must be 1.
//
// A replay with a capture that cannot be read (missing, not a regular file, not a capture, an
// unsupported link type) is refused whole: nothing is delivered, the counts line names the file
// and the reason, no summary file is written, and the process ends with status
// kTapletExitInputError; one whose summary, output capture or journal could not be written
// whole ends it with status 4. Returning would only make the caller try the start again; tests
// that set their options through taplet::control::setOptions get the status returned instead.
int InitTapletUser(int mode, TapletPacketCallback onPacket, TapletLogCallback log, void* context);
constexpr int kTapletExitInputError = 3;

// Hands the packet back to the data path. `action` is the packet's kind or the daemon's action,
// `type` the descriptor's type. Returns 0 when sent; the packet has ended either way.
int32_t SendPkt(uint64_t filterHash, uint32_t action, uint32_t type, uint64_t packet, bool flag);
// The packet's bytes as one block: the library's memory when the packet has one segment, else a
// copy in `buffer` (null when `bufferSize` < the packet's length). Null for an ended handle.
void* GetPktBuf(uint64_t packet, void* buffer, uint64_t bufferSize, uint32_t packetLength);
uint32_t GetPktLen(uint64_t packet);    // 0 for an ended handle
uint32_t GetSegCount(uint64_t packet);  // 0 for an ended handle
// Ends the packet without sending it. Reasons: 0 dropped, 1 not handled, 2 queue full, 3 copy.
int32_t PktFree(uint64_t packet, uint32_t reason);
uint64_t GetPktFreeCount();       // every free
uint64_t GetPktFreeCountError();  // frees with reason 1 or 2
uint64_t GetPktFreeCountCopy();   // frees of copy-mode (kind 10) packets
uint64_t GetPktOutCount();        // packets sent back
// Stops the network-extensibility service: the feed stops delivering new packets.
int stop_ovex_service();
// Starts one thread per data-path queue (0..2) that calls `callback(context, queue)` until the
// process ends; a second call replaces the callback. Returns 0.
int dp_update_thread_connect(TapletDpUpdateCallback callback, void* context);
// Copies the filter's name (at most `nameCapacity` characters, terminated) and sets its index.
bool GetFilterInfoFromHash(uint64_t filterHash, char* name, uint32_t nameCapacity, uint32_t* index);

int TapletRegisterDropIDSFlow(TapletDropIdsFlowCallback callback);
int TapletRegisterBypassIDSFlow(TapletBypassIdsFlowCallback callback);

int GetTapletUserStats(TapletUserStats* stats);
// 0 when `filterName` is a known filter and `stats` was filled.
int GetTPLIdsFilterStats(const char* filterName, IdsFilterStats* stats);
// Writes every filter's IDS counters to `path` (its folder is created). 0 on success.
int DumpTPLIdsFilterStats(const char* path);
