// Capture input of the packet-filter stand-in: reads capture files into memory once, turns every
// IP frame into an Ethernet II frame and works out its connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace taplet {

// Canonical connection: the lower (address, port) endpoint first, so both directions agree.
struct ConnTuple {
  uint8_t proto = 0;
  uint8_t family = 0;  // 4 or 6
  uint8_t addrA[16] = {};
  uint8_t addrB[16] = {};
  uint16_t portA = 0, portB = 0;
};

struct ConnInfo {
  uint64_t baseHash = 0;   // hash of the canonical tuple; connection ids derive from it
  std::string proto;       // "tcp", "udp", "icmp", ...
  uint8_t family = 4;
  uint8_t clientAddr[16] = {}, serverAddr[16] = {};  // the client sent the first packet
  uint16_t clientPort = 0, serverPort = 0;
};

struct FramePacket {
  uint64_t offset;      // into Capture::bytes
  uint32_t length;
  uint32_t conn;        // index into Capture::conns
  uint8_t type;         // 1 from endpoint A, 2 from endpoint B
  uint8_t family;       // 4 or 6; the IP header starts at byte 14
  bool ends;            // TCP FIN or RST
  int64_t tsSec;
  int32_t tsUsec;
};

struct Capture {
  std::vector<uint8_t> bytes;
  std::vector<FramePacket> packets;
  std::vector<ConnInfo> conns;
  uint64_t skippedNonIp = 0;
  uint64_t skippedShort = 0;
  std::vector<std::string> warnings;  // e.g. a truncated file: its complete packets are kept
};

// Reads `path` and appends its packets to `out`. False with `error` ("PATH: reason") set, and
// `out` unchanged, when the file cannot be read as a capture at all: missing or not readable,
// not a regular file (a FIFO, a directory, a device; never waited for), not a capture,
// unsupported link type. A file cut off in a record keeps the packets before it and adds a
// warning.
bool loadCapture(const std::string& path, Capture& out, std::string& error);

// Parses one frame of link type `dlt`. On success appends the Ethernet frame to `frame` and fills
// `tuple`, `fromA`, `ends`. Returns 1 for an IP packet, 0 for a frame that is not IP, -1 for an
// IP frame shorter than its headers.
int parseFrame(int dlt, const uint8_t* data, uint32_t caplen, std::vector<uint8_t>& frame,
               ConnTuple& tuple, bool& fromA, bool& ends);

bool linkTypeSupported(int dlt);

// Loop rounds after the first move every address by `round` in a way that keeps IP, TCP and UDP
// checksums valid, so each round is new traffic to a flow tracker that keys on addresses.
// `frame` is an Ethernet frame made by parseFrame.
void shiftAddresses(uint8_t* frame, uint32_t length, uint8_t family, uint64_t round);
void shiftAddress(uint8_t* addr, uint8_t family, uint64_t round);
// `dst` = the `length` bytes at `src`, with their addresses shifted as shiftAddresses does.
void copyShifted(std::vector<uint8_t>& dst, const uint8_t* src, uint32_t length, uint8_t family,
                 uint64_t round);

uint64_t hashTuple(const ConnTuple& t);
uint64_t mix64(uint64_t x);
std::string endpointText(uint8_t family, const uint8_t* addr, uint16_t port);

}  // namespace taplet
