// Packet decoding: link layer (Ethernet with VLAN tags and PPPoE, or bare IP), IPv4, IPv6 with
// its extension headers, TCP and UDP. Pointers in the result point into the decoded bytes.
#pragma once

#include <cstdint>

namespace kiv::engine {

struct Layer {
  uint32_t proto = 0;               // NRDPI_PROTO_* id
  const uint8_t* header = nullptr;  // raw header, null when the layer has none (bare IP base)
};

struct DecodedPacket {
  Layer layers[3];  // base, network, transport
  int layerCount = 0;
  bool ip = false;         // a network layer was decoded
  uint8_t ipVersion = 0;   // 4 or 6
  uint8_t l4 = 0;          // IP protocol number of the transport (after extension headers)
  bool l4Decoded = false;  // ports (and for TCP flags and sequence) are valid
  bool laterFragment = false;  // not the first fragment of an IP datagram: no transport header
  const uint8_t* src = nullptr;  // 4 or 16 address bytes
  const uint8_t* dst = nullptr;
  uint16_t srcPort = 0, dstPort = 0;
  uint8_t tcpFlags = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint16_t window = 0;   // as sent, before any window scaling
  uint8_t tcpOptions = 0;  // kOpt* bits, read on SYN and RST segments only
  uint8_t windowShift = 0; // the window scale option's shift (kOptWindowScale)
  const uint8_t* payload = nullptr;
  uint32_t payloadLen = 0;

  // As newly built, but for the layers past layerCount, which nothing reads.
  void clear() {
    layerCount = 0;
    ip = false;
    ipVersion = 0;
    l4 = 0;
    l4Decoded = false;
    laterFragment = false;
    src = dst = nullptr;
    srcPort = dstPort = 0;
    tcpFlags = 0;
    seq = ack = 0;
    window = 0;
    tcpOptions = 0;
    windowShift = 0;
    payload = nullptr;
    payloadLen = 0;
  }
};

enum TcpFlag : uint8_t { kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10 };
// TCP options the connection tracking needs: the MD5 signature (a peer that does not sign its
// segments drops one that carries it, and the reverse) and the window scale of a SYN.
enum TcpOption : uint8_t { kOptMd5 = 1, kOptWindowScale = 2 };

// Decodes data (length bytes) of the given NRDPI_LINK_* type. False when no IP layer could be
// decoded; out then holds what was decoded so far.
bool decodePacket(const uint8_t* data, uint32_t length, int linkType, DecodedPacket& out);

}  // namespace kiv::engine
