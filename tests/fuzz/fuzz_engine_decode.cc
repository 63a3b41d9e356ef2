// Fuzzes the engine's packet path: decoding, flow lookup and reuse, the dissectors behind it,
// results, attributes, layers and expiry. One engine lives across inputs so that flow tables
// fill, evict and expire as in a long run.
//
// Input: byte 0 bit 0 picks the link type (0 Ethernet, 1 bare IP); bit 1 set: the rest is a
// series of packets, each a 2-byte big-endian length and that many bytes; clear: the rest is one
// packet. `nrdpi_dump --seeds DIR CAPTURE...` writes seeds in this form.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/nrdpi.h"

namespace {

struct Fixture {
  Fixture() {
    engine = nrdpi_engine_create("nb_workers=1;nb_flows=256;tcp_timeout=20;udp_timeout=10;");
    bundle = nrdpi_bundle_create_from_file(engine, nullptr);
    nrdpi_bundle_signature_enable_all(bundle);
    nrdpi_bundle_activate(bundle);
    const char* const attrs[][2] = {
        {"dns", "query"}, {"dns", "header_raw"}, {"dns", "section_answer_raw"}, {"dns", "ttl"},
        {"dns", "host_type"}, {"dns", "host"}, {"http", "method"}, {"ftp", "method"},
        {"ssl", "common_name"}, {"ssl", "protocol_version"}, {"ssl", "cipher_suite_list"},
        {"ssl", "cipher_suite_id"}, {"smb", "version"}, {"snmp", "version"}};
    for (const auto& a : attrs) nrdpi_bundle_attr_register(bundle, a[0], a[1]);
    worker = nrdpi_worker_create(engine);
  }
  nrdpi_engine_t* engine;
  nrdpi_bundle_t* bundle;
  nrdpi_worker_t* worker;
  long now = 1000;
};

volatile uint64_t sink;

void runPacket(Fixture& fx, const uint8_t* data, size_t len, int link) {
  if (len == 0) return;
  // A copy of exactly len bytes, so that any read past the packet is caught.
  std::vector<uint8_t> pkt(data, data + len);
  struct timeval tv = {fx.now, 0};
  if (nrdpi_worker_pdu_set(fx.worker, pkt.data(), uint32_t(len), &tv, NRDPI_PDU_PACKET, link, 0) != 0)
    return;
  for (int i = 0; nrdpi_worker_pdu_ntuple_get_proto(fx.worker, i) > 0 && i < 8; ++i) {
    const uint8_t* h = nrdpi_worker_pdu_ntuple_get_header(fx.worker, i);
    if (h) sink += h[0];
  }
  nrdpi_result_t* r = nullptr;
  int rc;
  int guard = 0;
  while ((rc = nrdpi_worker_process(fx.worker, nullptr, &r)) >= 0 && ++guard < 16) {
    if (r) {
      const uint16_t* f = nrdpi_result_flags_get(r);
      const nrdpi_path_t* p = nrdpi_result_path_get(r);
      if (f) sink += *f;
      if (p) {
        char text[256];
        nrdpi_worker_data_path_to_buffer(fx.worker, fx.bundle, text, sizeof(text), p);
        sink += text[0];
      }
      uint32_t proto;
      int attr, alen, aflags;
      const void* value;
      while (nrdpi_result_attr_getnext(r, &proto, &attr, &value, &alen, &aflags) == 0) {
        const uint8_t* v = static_cast<const uint8_t*>(value);
        for (int k = 0; k < alen; ++k) sink += v[k];
      }
    }
    if (rc != 1) break;
  }
  for (int i = 0; i < 100; ++i)
    if (nrdpi_flow_expire_next(fx.worker, &tv, &r) != 0) break;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  if (size < 1) return 0;
  int link = (data[0] & 1) ? NRDPI_LINK_IP : NRDPI_LINK_ETHERNET;
  bool series = data[0] & 2;
  fx.now += 1 + (data[0] >> 4);
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  if (!series) {
    runPacket(fx, p, n, link);
    return 0;
  }
  while (n >= 2) {
    size_t len = size_t(p[0]) << 8 | p[1];
    p += 2;
    n -= 2;
    if (len > n) len = n;
    runPacket(fx, p, len, link);
    p += len;
    n -= len;
  }
  return 0;
}
