/*
 * Appends the frames of a capture to the caller's vector, asking reduce() how many link bytes to
 * cut for the file's datalink type. A frame that cannot be reduced is still appended, with
 * linkType 0 and no bytes, so numbers keep matching the file. After a read error the frames read
 * so far stay in the vector.
 */
#include "engine/capture.h"

#include <pcap/pcap.h>

#include "engine/nrdpi.h"

namespace kiv::engine {
namespace {

// Strips the capture's link header down to Ethernet or bare IP; false when the frame has neither.
bool reduce(int dlt, const uint8_t* data, uint32_t len, int& link, uint32_t& skip) {
  skip = 0;
  switch (dlt) {
    case DLT_EN10MB: link = NRDPI_LINK_ETHERNET; return true;
    case DLT_RAW:
#ifdef DLT_IPV4
    case DLT_IPV4:
#endif
#ifdef DLT_IPV6
    case DLT_IPV6:
#endif
      link = NRDPI_LINK_IP;
      return true;
    case DLT_NULL:
    case DLT_LOOP: skip = 4; break;
    case DLT_LINUX_SLL: skip = 16; break;
#ifdef DLT_LINUX_SLL2
    case DLT_LINUX_SLL2: skip = 20; break;
#endif
    default: return false;
  }
  // The version nibble sits just past the skipped header: with a skip of 16, a 16-byte frame is
  // refused and a 17-byte one can be checked.
  if (len <= skip) return false;
  uint8_t v = data[skip] >> 4;
  if (v != 4 && v != 6) return false;
  link = NRDPI_LINK_IP;
  return true;
}

}  // namespace

bool loadCapture(const std::string& path, std::vector<CaptureFrame>& frames, std::string* error) {
  char errbuf[PCAP_ERRBUF_SIZE] = {0};
  pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
  if (p == nullptr) {
    if (error) *error = errbuf;
    return false;
  }
  int dlt = pcap_datalink(p);
  struct pcap_pkthdr* h;
  const u_char* data;
  uint32_t number = 0;
  int rc;
  while ((rc = pcap_next_ex(p, &h, &data)) == 1) {
    CaptureFrame f;
    f.number = ++number;
    f.ts = h->ts;
    uint32_t skip = 0;
    int link = 0;
    if (reduce(dlt, data, h->caplen, link, skip)) {
      f.linkType = link;
      // Copied because libpcap may reuse its buffer at the next read.
      f.bytes.assign(data + skip, data + h->caplen);
    }
    frames.push_back(std::move(f));
  }
  if (rc == -1 && error) *error = pcap_geterr(p);
  pcap_close(p);
  return rc != -1;
}

}  // namespace kiv::engine
