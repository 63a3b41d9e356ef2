// Helpers for the platform tests: capture files written on the fly, frame parsing independent
// of the stand-in, tshark as the reference reading.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/taplet/taplet.h"
#include "platform/taplet/taplet_control.h"

namespace testutil {

// The process id keeps parallel runs apart. Within one process the same name gives the same path,
// and the caller removes the file.
inline std::string tempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/kiv-plat-" + std::to_string(getpid()) + "-" + name;
}

// A classic pcap file of link type `linkType` with the given frames.
inline void writePcap(const std::string& path, uint32_t linkType,
                      const std::vector<std::vector<uint8_t>>& frames) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // Written in host byte order, which a reader recognises from the magic number. On a
  // little-endian host the second word lays down major version 2, then minor 4.
  const uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, linkType};
  std::fwrite(hdr, sizeof hdr, 1, f);
  uint32_t ts = 1000;
  for (const auto& fr : frames) {
    // Captured and original length are equal, so no frame reads as truncated. Frames are one
    // second apart.
    const uint32_t rec[4] = {ts++, 0, static_cast<uint32_t>(fr.size()), static_cast<uint32_t>(fr.size())};
    std::fwrite(rec, sizeof rec, 1, f);
    if (!fr.empty()) std::fwrite(fr.data(), fr.size(), 1, f);
  }
  std::fclose(f);
}

// Appends in network byte order, high byte first.
inline void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

// An IPv4 UDP (proto 17) or TCP (proto 6, with `tcpFlags`) packet without link header.
inline std::vector<uint8_t> ipv4Packet(const char* src, const char* dst, uint16_t sport,
                                       uint16_t dport, uint8_t proto, uint8_t tcpFlags = 0x10,
                                       size_t payload = 8) {
  std::vector<uint8_t> p;
  const size_t l4 = proto == 6 ? 20 : 8;
  // TCP with the default payload gives 20 + 20 + 8 = 48. The sum must stay within 65535 to fit the
  // field.
  const uint16_t total = static_cast<uint16_t>(20 + l4 + payload);
  p.push_back(0x45); p.push_back(0);
  put16(p, total);
  put16(p, 1); put16(p, 0);
  p.push_back(64); p.push_back(proto);
  // The checksums stay zero here; setChecksums fills them in.
  put16(p, 0);
  uint8_t a[4], b[4];
  inet_pton(AF_INET, src, a);
  inet_pton(AF_INET, dst, b);
  p.insert(p.end(), a, a + 4);
  p.insert(p.end(), b, b + 4);
  put16(p, sport); put16(p, dport);
  if (proto == 6) {
    for (int i = 0; i < 8; ++i) p.push_back(0);
    // The high half of 0x50 is the header length in 32-bit words: 5 * 4 = 20 bytes, as counted in
    // l4.
    p.push_back(0x50); p.push_back(tcpFlags);
    put16(p, 1024); put16(p, 0); put16(p, 0);
  } else {
    put16(p, static_cast<uint16_t>(8 + payload)); put16(p, 0);
  }
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>('a' + i % 26));
  return p;
}

// One's-complement sum of `n` bytes as 16-bit words.
inline uint16_t onesSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  // `sum` lets a caller continue from the pseudo-header. An odd last byte counts as the high half
  // of a word. Carries are folded back until 16 bits remain: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF.
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Fills in the IPv4 header checksum and the UDP/TCP checksum of an IPv4 packet.
inline void setChecksums(std::vector<uint8_t>& p) {
  const size_t ihl = (p[0] & 15) * 4u;
  // The checksum field lies inside the summed bytes, so it must be zero while the sum is taken.
  p[10] = p[11] = 0;
  const uint16_t h = static_cast<uint16_t>(~onesSum(p.data(), ihl));
  p[10] = static_cast<uint8_t>(h >> 8);
  p[11] = static_cast<uint8_t>(h);
  // The checksum sits at byte 16 of a TCP header and byte 6 of a UDP header; every protocol but 6
  // is treated as UDP.
  const size_t off = p[9] == 6 ? 16 : 6;
  p[ihl + off] = p[ihl + off + 1] = 0;
  const uint16_t len = static_cast<uint16_t>(p.size() - ihl);
  uint8_t pseudo[12];
  // Source and destination address are adjacent from byte 12, so one copy takes both.
  std::memcpy(pseudo, p.data() + 12, 8);
  pseudo[8] = 0;
  pseudo[9] = p[9];
  pseudo[10] = static_cast<uint8_t>(len >> 8);
  pseudo[11] = static_cast<uint8_t>(len);
  const uint16_t c = static_cast<uint16_t>(~onesSum(p.data() + ihl, len, onesSum(pseudo, 12)));
  p[ihl + off] = static_cast<uint8_t>(c >> 8);
  p[ihl + off + 1] = static_cast<uint8_t>(c);
}

// True when both checksums of an IPv4 packet verify.
inline bool checksumsValid(const uint8_t* p, size_t n) {
  const size_t ihl = (p[0] & 15) * 4u;
  // Summed with its own complement in place, a correct header gives 0xFFFF.
  if (onesSum(p, ihl) != 0xFFFF) return false;
  // n must be the exact packet length, since trailing link padding would enter both the length and
  // the sum. A zero UDP checksum is not taken as absent.
  const uint16_t len = static_cast<uint16_t>(n - ihl);
  uint8_t pseudo[12];
  std::memcpy(pseudo, p + 12, 8);
  pseudo[8] = 0;
  pseudo[9] = p[9];
  pseudo[10] = static_cast<uint8_t>(len >> 8);
  pseudo[11] = static_cast<uint8_t>(len);
  return onesSum(p + ihl, len, onesSum(pseudo, 12)) == 0xFFFF;
}

// Adds the 14-byte header only, with no padding of short frames.
inline std::vector<uint8_t> withEthernet(const std::vector<uint8_t>& ip, uint16_t etherType = 0x0800) {
  std::vector<uint8_t> f = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  put16(f, etherType);
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

// Canonical connection text of an Ethernet II frame as the test reads it, "" when not IP.
inline std::string connectionKey(const uint8_t* f, uint32_t len) {
  if (len < 14) return "";
  const uint16_t et = static_cast<uint16_t>(f[12] << 8 | f[13]);
  const uint8_t* ip = f + 14;
  const uint32_t n = len - 14;
  char src[64], dst[64];
  uint8_t proto;
  uint32_t l4;
  bool ports = true;
  if (et == 0x0800 && n >= 20) {
    inet_ntop(AF_INET, ip + 12, src, sizeof src);
    inet_ntop(AF_INET, ip + 16, dst, sizeof dst);
    proto = ip[9];
    l4 = (ip[0] & 15) * 4u;
    // Later fragments carry no port numbers, so their ports stay 0 and their key differs from the
    // first fragment's.
    ports = ((ip[6] << 8 | ip[7]) & 0x1FFF) == 0;
  } else if (et == 0x86DD && n >= 40) {
    inet_ntop(AF_INET6, ip + 8, src, sizeof src);
    inet_ntop(AF_INET6, ip + 24, dst, sizeof dst);
    // The next-header byte is used as it is. Extension headers are not walked, so such packets get
    // ports 0.
    proto = ip[6];
    l4 = 40;
  } else {
    return "";
  }
  unsigned sp = 0, dp = 0;
  if (ports && (proto == 6 || proto == 17) && l4 + 4 <= n) {
    sp = ip[l4] << 8 | ip[l4 + 1];
    dp = ip[l4 + 2] << 8 | ip[l4 + 3];
  }
  std::string a = std::string(src) + "/" + std::to_string(sp);
  std::string b = std::string(dst) + "/" + std::to_string(dp);
  if (b < a) std::swap(a, b);
  return std::to_string(proto) + " " + a + " " + b;
}

// Number of frames tshark reads as IP, -1 when tshark cannot be run.
inline long tsharkIpCount(const std::string& path) {
  // The path stands in single quotes, so it must not contain one.
  const std::string cmd = "tshark -r '" + path + "' -Y 'ip or ipv6' -T fields -e frame.number 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  long lines = 0;
  int c;
  while ((c = std::fgetc(p)) != EOF)
    if (c == '\n') ++lines;
  const int status = pclose(p);
  // popen starts a shell even when tshark is missing, so that case shows only in the exit status.
  return status == 0 ? lines : -1;
}

inline bool haveTshark() { return std::system("tshark -v >/dev/null 2>&1") == 0; }

// While it lives, no regular file this process writes can grow past `bytes`: a write beyond
// fails with EFBIG, as on a full file system (SIGXFSZ is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

// Everything a FIFO's reader end `fd` (opened with O_NONBLOCK) holds now.
inline std::string drainFifo(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A consumer that only queues each packet on its data-path queue; the data-path callback sends
// the queued packets back, as the daemon's packet path does.
struct QueuedPath {
  struct Pkt {
    uint64_t handle, filterHash;
    uint8_t type, kind;
  };
  std::mutex mutex;
  std::vector<Pkt> queues[3];
  std::set<std::thread::id> deliverers;
  std::set<std::thread::id> drainers[3];

  static int onPacket(void* context, PacketDesc* d) {
    auto* self = static_cast<QueuedPath*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->deliverers.insert(std::this_thread::get_id());
    self->queues[d->dpuSelector % 3].push_back({d->packet, d->filterHash, d->type, d->kind});
    return 0;
  }
  static int onDrain(void* context, int q) {
    auto* self = static_cast<QueuedPath*>(context);
    std::vector<Pkt> batch;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      batch.swap(self->queues[q]);
      self->drainers[q].insert(std::this_thread::get_id());
    }
    for (const Pkt& p : batch) SendPkt(p.filterHash, p.kind, p.type, p.handle, true);
    return 0;
  }
};

// A test of the packet-filter stand-in: a library reset before and after, and temporary files
// that are removed when the test ends.
class TapletTest : public ::testing::Test {
 protected:
  void SetUp() override { taplet::control::reset(); }
  void TearDown() override {
    taplet::control::clearOptions();
    taplet::control::reset();
    for (const std::string& p : files) unlink(p.c_str());
  }
  // A temporary path, nothing there yet.
  std::string file(const std::string& name) {
    files.push_back(tempPath(name));
    unlink(files.back().c_str());
    return files.back();
  }
  std::vector<std::string> files;
};

}  // namespace testutil
