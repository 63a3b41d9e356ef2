// Frames for the engine's tests: Ethernet (optionally VLAN-tagged) + IPv4/IPv6 + TCP/UDP.
#pragma once

#include <arpa/inet.h>
#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace enginetest {

struct Endpoint {
  std::string ip;  // dotted IPv4 or IPv6 text
  uint16_t port;
};

// The defaults describe a mid-stream TCP data segment: flags 0x18 are PSH and ACK.
struct FrameSpec {
  Endpoint src, dst;
  uint8_t l4 = 6;  // 6 TCP, 17 UDP, other: bare IP payload
  uint8_t tcpFlags = 0x18;
  uint32_t seq = 1000;
  uint32_t ack = 0;
  uint16_t window = 65535;
  std::string tcpOptions;  // raw option bytes, padded with NOPs to a multiple of 4
  std::string payload;
  int vlanTags = 0;
  bool ipv6HopByHop = false;  // IPv6 only: a hop-by-hop and a destination-options header
};

// Appends in network byte order, high byte first: 0x86DD goes out as 86, DD.
inline void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}
inline void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, uint16_t(x >> 16));
  put16(v, uint16_t(x));
}

// Builds the transport part first, because the IP length fields need its size. The source address
// alone picks the IP version, so both endpoints must be of the same family. Checksums stay zero.
inline std::vector<uint8_t> frame(const FrameSpec& s) {
  bool v6 = s.src.ip.find(':') != std::string::npos;
  std::vector<uint8_t> l4;
  if (s.l4 == 6) {
    put16(l4, s.src.port);
    put16(l4, s.dst.port);
    std::string options = s.tcpOptions;
    while (options.size() % 4) options.push_back('\x01');
    put32(l4, s.seq);
    put32(l4, s.ack);
    // The data offset counts 32-bit words in the high nibble: 3 option bytes are padded to 4,
    // giving (5 + 1) << 4 = 0x60. Options beyond 40 bytes would not fit.
    l4.push_back(uint8_t((5 + options.size() / 4) << 4));
    l4.push_back(s.tcpFlags);
    put16(l4, s.window);
    // Checksum and urgent pointer together.
    put32(l4, 0);
    l4.insert(l4.end(), options.begin(), options.end());
  } else if (s.l4 == 17) {
    put16(l4, s.src.port);
    put16(l4, s.dst.port);
    put16(l4, uint16_t(8 + s.payload.size()));
    put16(l4, 0);
  }
  l4.insert(l4.end(), s.payload.begin(), s.payload.end());

  std::vector<uint8_t> f = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1};
  // Tags are numbered from 100, outermost first, and the EtherType follows the last one.
  for (int i = 0; i < s.vlanTags; ++i) {
    put16(f, 0x8100);
    put16(f, uint16_t(100 + i));
  }
  put16(f, v6 ? 0x86DD : 0x0800);
  if (!v6) {
    f.push_back(0x45);
    f.push_back(0);
    put16(f, uint16_t(20 + l4.size()));
    // Identification 0, then the don't-fragment flag with offset 0.
    put32(f, 0x00004000);
    f.push_back(64);
    f.push_back(s.l4);
    put16(f, 0);
    uint8_t a[4];
    inet_pton(AF_INET, s.src.ip.c_str(), a);
    f.insert(f.end(), a, a + 4);
    inet_pton(AF_INET, s.dst.ip.c_str(), a);
    f.insert(f.end(), a, a + 4);
  } else {
    std::vector<uint8_t> ext;
    uint8_t first = s.l4;
    if (s.ipv6HopByHop) {
      first = 0;  // hop-by-hop, then destination options (16 bytes), then the transport
      // Each length byte counts 8-byte units after the first 8, so 0 means 8 bytes and 1 means 16;
      // padding options fill both.
      ext = {60, 0, 1, 4, 0, 0, 0, 0, s.l4, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    }
    put32(f, 0x60000000);
    // Unlike the IPv4 total length, this leaves out the fixed header but includes the extension
    // headers.
    put16(f, uint16_t(ext.size() + l4.size()));
    f.push_back(first);
    f.push_back(64);
    uint8_t a[16];
    inet_pton(AF_INET6, s.src.ip.c_str(), a);
    f.insert(f.end(), a, a + 16);
    inet_pton(AF_INET6, s.dst.ip.c_str(), a);
    f.insert(f.end(), a, a + 16);
    f.insert(f.end(), ext.begin(), ext.end());
  }
  f.insert(f.end(), l4.begin(), l4.end());
  return f;
}

// Values are stored without normalising, so tests can pass out-of-range microseconds.
inline struct timeval at(long sec, long usec = 0) {
  struct timeval tv;
  tv.tv_sec = sec;
  tv.tv_usec = usec;
  return tv;
}

}  // namespace enginetest
