// Capture input of the packet-filter stand-in: opens capture files, turns every IP frame into an
// Ethernet II frame and works out its connection.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <string>
#include <vector>

namespace taplet {

// Canonical connection: the lower (address, port) endpoint first, so both directions agree.
struct ConnTuple {
  uint8_t proto = 0, family = 0;  // family 4 or 6
  uint8_t addrA[16] = {}, addrB[16] = {};
  uint16_t portA = 0, portB = 0;
};

// Opens `path` to be read frame by frame. Null with `error` ("PATH: reason") set when it cannot
// be read as a capture: missing or not readable, not a regular file (a FIFO, a directory, a
// device; never waited for), no capture header libpcap reads, an unsupported link type.
pcap_t* openCapture(const std::string& path, std::string& error);

bool linkTypeSupported(int dlt);

// Parses one frame of link type `dlt`. On success appends the Ethernet frame to `frame` and fills
// `tuple`, `fromA` (sent by endpoint A) and `ends` (TCP FIN or RST). Returns 1 for an IP packet,
// 0 for a frame that is not IP, -1 for an IP frame shorter than its headers.
int parseFrame(int dlt, const uint8_t* data, uint32_t caplen, std::vector<uint8_t>& frame,
               ConnTuple& tuple, bool& fromA, bool& ends);

// Loop rounds after the first move every address by `round` in a way that keeps IP, TCP and UDP
// checksums valid, so each round is new traffic to a flow tracker that keys on addresses.
// `frame` is an Ethernet frame made by parseFrame.
void shiftAddresses(uint8_t* frame, uint32_t length, uint8_t family, uint64_t round);
void shiftAddress(uint8_t* addr, uint8_t family, uint64_t round);

uint64_t hashTuple(const ConnTuple& t);
uint64_t mix64(uint64_t x);
// "tcp", "udp", "icmp", ... or "ip-N".
std::string protocolText(uint8_t proto);
std::string endpointText(uint8_t family, const uint8_t* addr, uint16_t port);

}  // namespace taplet
