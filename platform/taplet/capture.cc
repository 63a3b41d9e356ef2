#include "platform/taplet/capture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/reader.h"

namespace taplet {
namespace {

// Link types read here (numbers as stored in capture files); the others are raw IP.
constexpr int kDltNull = 0, kDltEn10mb = 1, kDltLoop = 108, kDltLinuxSll = 113, kDltLinuxSll2 = 276;
constexpr int kSupported[] = {kDltNull, kDltEn10mb, 12, 14, 101, kDltLoop, kDltLinuxSll, 228, 229, kDltLinuxSll2};

using kiv::ByteReader;

bool lessEndpoint(const uint8_t* a, uint16_t pa, const uint8_t* b, uint16_t pb) {
  const int c = std::memcmp(a, b, 16);
  return c != 0 ? c < 0 : pa < pb;
}

bool isIpEtherType(uint16_t et) { return et == 0x0800 || et == 0x86DD; }

// Ethernet II with up to four VLAN tags and an optional PPPoE session header.
bool skipEthernet(ByteReader& r) {
  uint16_t et = 0;
  if (!(r.skip(12) && r.be16(et))) return false;
  for (int i = 0; i < 4 && (et == 0x8100 || et == 0x88A8 || et == 0x9100); ++i)
    if (!(r.skip(2) && r.be16(et))) return false;
  if (et == 0x8864) {  // PPPoE session: 6-byte header, then the PPP protocol
    uint16_t ppp = 0;
    if (!(r.skip(6) && r.be16(ppp))) return false;
    if (ppp != 0x0021 && ppp != 0x0057) return false;
    et = ppp == 0x0021 ? 0x0800 : 0x86DD;
  }
  return isIpEtherType(et);
}

// Moves `r` past the link-layer header to the IP packet; false for a frame that carries no IP.
bool skipLinkHeader(int dlt, ByteReader& r) {
  uint16_t et = 0;
  switch (dlt) {
    case kDltEn10mb: return skipEthernet(r);
    case kDltNull: case kDltLoop: return r.skip(4);
    case kDltLinuxSll: return r.skip(14) && r.be16(et) && isIpEtherType(et);
    case kDltLinuxSll2: return r.be16(et) && r.skip(18) && isIpEtherType(et);
    default: return true;  // raw IP
  }
}

// The IPv4 header, options included; `ip` moves to the L4 header. False when it is cut short.
bool readIpv4(ByteReader& ip, uint8_t* src, uint8_t* dst, uint8_t& proto, bool& hasL4) {
  uint8_t first = 0;
  uint16_t frag = 0;
  ByteReader h;
  if (!ip.peek8(0, first)) return false;
  const size_t ihl = (first & 0x0F) * 4u;
  if (ihl < 20 || !ip.sub(ihl, h)) return false;
  // The reads cannot run short: `h` holds the whole header.
  (void)(h.skip(6) && h.be16(frag) && h.skip(1) && h.u8(proto) && h.skip(2) && h.copy(src, 4) && h.copy(dst, 4));
  hasL4 = (frag & 0x1FFF) == 0;  // later fragments carry no ports
  return true;
}

// Walks up to eight extension headers to the upper-layer protocol. False when its header cannot
// be reached: an extension header cut short, or a fragment after the first.
bool skipIpv6Extensions(ByteReader& ip, uint8_t& proto) {
  for (int i = 0; i < 8; ++i) {
    uint8_t next = 0, units = 0;
    uint16_t fragment = 0;
    if (proto == 0 || proto == 43 || proto == 60 || proto == 51) {  // 51: units of 4 bytes, less 2
      if (!(ip.u8(next) && ip.u8(units))) return false;
      ip.skip(proto == 51 ? 4u * (units + 2u) - 2 : 8u * (units + 1u) - 2);
      proto = next;
    } else if (proto == 44) {
      if (!(ip.u8(next) && ip.skip(1) && ip.be16(fragment) && ip.skip(4))) return false;
      proto = next;
      if ((fragment >> 3) != 0) return false;
    } else {
      break;
    }
  }
  return true;
}

// Fills the L3/L4 part of the tuple from the IP packet `ip`. 1 IP, -1 short.
int parseIp(ByteReader ip, ConnTuple& t, bool& fromA, bool& ends) {
  uint8_t first = 0;
  if (!ip.peek8(0, first)) return -1;
  const uint8_t version = first >> 4;
  uint8_t src[16] = {}, dst[16] = {};
  uint8_t proto = 0;
  bool hasL4 = true;
  if (version != 4 && version != 6) return -1;
  if (version == 4 && !readIpv4(ip, src, dst, proto, hasL4)) return -1;
  if (version == 6) {  // the fixed header, then the extension headers up to the L4 header
    if (!(ip.skip(6) && ip.u8(proto) && ip.skip(1) && ip.copy(src, 16) && ip.copy(dst, 16))) return -1;
    hasL4 = skipIpv6Extensions(ip, proto);
  }
  t.family = version;
  uint16_t sport = 0, dport = 0;
  uint8_t tcpFlags = 0;
  ends = false;
  if (hasL4 && (proto == 6 || proto == 17 || proto == 132 || proto == 136) && ip.has(4)) {
    ip.be16(sport);
    ip.be16(dport);
    // Sequence and acknowledgement numbers and the data offset come before the flags.
    if (proto == 6 && ip.skip(9) && ip.u8(tcpFlags)) ends = (tcpFlags & 0x05) != 0;  // FIN or RST
  }
  t.proto = proto;
  fromA = !lessEndpoint(dst, dport, src, sport);
  std::memcpy(t.addrA, fromA ? src : dst, 16);
  std::memcpy(t.addrB, fromA ? dst : src, 16);
  t.portA = fromA ? sport : dport;
  t.portB = fromA ? dport : sport;
  return 1;
}

}  // namespace

uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t hashTuple(const ConnTuple& t) {
  uint64_t h = 0xCBF29CE484222325ull;
  auto feed = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  };
  const uint8_t head[2] = {t.proto, t.family};
  const uint8_t ports[4] = {uint8_t(t.portA >> 8), uint8_t(t.portA), uint8_t(t.portB >> 8), uint8_t(t.portB)};
  feed(head, 2);
  feed(t.addrA, 16);
  feed(t.addrB, 16);
  feed(ports, 4);
  return mix64(h);
}

std::string protocolText(uint8_t proto) {
  switch (proto) {
    case 1: return "icmp";
    case 6: return "tcp";
    case 17: return "udp";
    case 58: return "icmpv6";
    case 132: return "sctp";
    default: return "ip-" + std::to_string(proto);
  }
}

std::string endpointText(uint8_t family, const uint8_t* addr, uint16_t port) {
  char buf[INET6_ADDRSTRLEN] = "?";
  inet_ntop(family == 4 ? AF_INET : AF_INET6, addr, buf, sizeof buf);
  return (family == 4 ? std::string(buf) : "[" + std::string(buf) + "]") + ":" + std::to_string(port);
}

namespace {
// One's-complement add of `value` to the 16-bit word at `p`.
void addWord(uint8_t* p, uint16_t value) {
  uint32_t w = static_cast<uint32_t>(p[0] << 8 | p[1]) + value;
  w = (w & 0xFFFF) + (w >> 16);
  p[0] = static_cast<uint8_t>(w >> 8);
  p[1] = static_cast<uint8_t>(w);
}
}  // namespace

void shiftAddress(uint8_t* addr, uint8_t family, uint64_t round) {
  const uint16_t k = static_cast<uint16_t>(round % 0xFFFF);
  if (k == 0) return;
  // +k on one word and -k on the next leave the one's-complement sum, and so every checksum
  // over the address, unchanged.
  const size_t at = family == 4 ? 0 : 12;
  addWord(addr + at, k);
  addWord(addr + at + 2, static_cast<uint16_t>(~k));
}

void shiftAddresses(uint8_t* frame, uint32_t length, uint8_t family, uint64_t round) {
  // Source and destination sit 12 and 16 bytes into an IPv4 header, 8 and 24 into an IPv6 one.
  const uint32_t src = 14 + (family == 4 ? 12 : 8), dst = 14 + (family == 4 ? 16 : 24);
  if ((family != 4 && family != 6) || length < 14 + (family == 4 ? 20u : 40u)) return;
  shiftAddress(frame + src, family, round);
  shiftAddress(frame + dst, family, round);
}

bool linkTypeSupported(int dlt) {
  return std::find(std::begin(kSupported), std::end(kSupported), dlt) != std::end(kSupported);
}

int parseFrame(int dlt, const uint8_t* data, uint32_t caplen, std::vector<uint8_t>& frame,
               ConnTuple& tuple, bool& fromA, bool& ends) {
  ByteReader ip(data, caplen);
  if (!skipLinkHeader(dlt, ip)) return 0;
  uint8_t first = 0;
  if (!ip.peek8(0, first)) return -1;
  const uint8_t version = first >> 4;
  if (version != 4 && version != 6) return dlt == kDltEn10mb || dlt == kDltLinuxSll ? -1 : 0;
  tuple = ConnTuple();
  if (parseIp(ip, tuple, fromA, ends) != 1) return -1;
  // Ethernet II header: the original addresses when there are some, else made-up ones.
  static const uint8_t macs[12] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
  const uint8_t* addresses = dlt == kDltEn10mb ? data : macs;
  frame.insert(frame.end(), addresses, addresses + 12);
  frame.push_back(version == 4 ? 0x08 : 0x86);
  frame.push_back(version == 4 ? 0x00 : 0xDD);
  frame.insert(frame.end(), ip.data(), ip.data() + ip.remaining());
  return 1;
}

namespace {

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// Opens `path` for reading, refusing anything but a regular file. The open does not block: a
// FIFO with no writer would otherwise wait in open() for ever.
FILE* openRegularFile(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  FILE* f = nullptr;
  if (fd < 0 || ::fstat(fd, &st) != 0) error = path + ": " + std::strerror(errno);
  else if (!S_ISREG(st.st_mode)) error = path + ": " + fileKind(st.st_mode) + ", not a regular file";
  else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || (f = ::fdopen(fd, "rb")) == nullptr)
    error = path + ": " + std::strerror(errno);
  if (f == nullptr && fd >= 0) ::close(fd);
  return f;
}

}  // namespace

pcap_t* openCapture(const std::string& path, std::string& error) {
  FILE* file = openRegularFile(path, error);
  if (file == nullptr) return nullptr;
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t* p = pcap_fopen_offline(file, err);
  if (p == nullptr) {
    std::fclose(file);  // only a capture that opened owns its file
    error = path + ": not a readable capture (" + err + ")";
    return nullptr;
  }
  const int dlt = pcap_datalink(p);
  if (!linkTypeSupported(dlt)) {
    const char* name = pcap_datalink_val_to_name(dlt);
    error = path + ": unsupported link type " + std::to_string(dlt) +
            (name != nullptr ? std::string(" (") + name + ")" : std::string());
    pcap_close(p);
    return nullptr;
  }
  return p;
}

}  // namespace taplet
