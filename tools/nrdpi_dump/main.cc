// nrdpi_dump: runs capture files through the DPI engine, one worker, every attribute
// registered, and prints per engine flow its addresses, path, flags and attributes.
//
//   nrdpi_dump [--text] CAPTURE...
//   nrdpi_dump --seeds DIR CAPTURE...   (writes fuzzing seeds for fuzz_engine_decode instead)
//
// Output (default): one JSON object per flow, in the order the flows were created:
//   {"flow":ID,"first_frame":N,"l4":"tcp","client":"IP:PORT","server":"IP:PORT",
//    "path":[1,81,205,67],"path_text":"base.ipv4.tcp.http","flags":N,
//    "attrs":[{"frame":N,"proto":67,"attr":555,"len":3,"hex":"474554","text":"GET"},...]}
// "client" is the sender of the flow's first packet; "text" is present for printable values.
// With several captures, each is its own run (flows are numbered per capture).
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/capture.h"
#include "engine/nrdpi.h"

namespace {

// Turns each capture either into a flow report or into fuzzing seeds. For a report, run builds a
// fresh engine, bundle and worker, registers the attributes in this table, and feeds the frames in
// order. Results gather in a map keyed by the engine's flow id, with a separate list keeping
// creation order. Printing starts after the last frame, so each flow shows its final path and all
// its flags. Seed writing uses only the capture loader, not the engine.
const char* const kAttributes[][2] = {
    {"dns", "query"}, {"dns", "dns_query"}, {"dns", "header_raw"}, {"dns", "section_answer_raw"},
    {"dns", "ttl"}, {"dns", "host_type"}, {"dns", "host"}, {"http", "method"}, {"ftp", "method"},
    {"ssl", "common_name"}, {"ssl", "protocol_version"}, {"ssl", "cipher_suite_list"},
    {"ssl", "cipher_suite_id"}, {"smb", "version"}, {"snmp", "version"},
};

// One attribute value, tied to the frame being processed when the engine reported it. The value is
// a byte string and may contain zero bytes.
struct AttrOut {
  uint32_t frame;
  uint32_t proto;
  int attr;
  std::string value;
};

// The first result of a flow sets its id, first frame and endpoints; later results replace the
// path, add flags and append attributes. The id is the engine's, not the number that is printed.
struct FlowOut {
  uint64_t id = 0;
  uint32_t firstFrame = 0;
  std::string l4, client, server;
  nrdpi_path_t path{};
  uint16_t flags = 0;
  std::vector<AttrOut> attrs;
};

std::string jsonEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char b[8];
      std::snprintf(b, sizeof(b), "\\u%04x", c);
      out += b;
    } else {
      out += char(c);
    }
  }
  return out;
}

// Two lower-case digits per byte, high half first, so "GET" gives 474554.
std::string hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// True only for a non-empty string of bytes 0x20 to 0x7E, so an empty value gets no "text" member.
bool printable(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7F) return false;
  return true;
}

// Addresses of the packet just set, from its layer headers.
void endpoints(nrdpi_worker_t* w, FlowOut& f) {
  // The "?" stays when no IP header is found, and the ports stay 0 for protocols without them.
  char src[INET6_ADDRSTRLEN] = "?", dst[INET6_ADDRSTRLEN] = "?";
  unsigned sport = 0, dport = 0;
  // Later layers overwrite earlier ones, so when a packet holds two IP headers the addresses of
  // the higher-indexed one are reported.
  for (int i = 0; nrdpi_worker_pdu_ntuple_get_proto(w, i) > 0; ++i) {
    int proto = nrdpi_worker_pdu_ntuple_get_proto(w, i);
    const uint8_t* h = nrdpi_worker_pdu_ntuple_get_header(w, i);
    if (h == nullptr) continue;
    if (proto == NRDPI_PROTO_IPV4) {
      inet_ntop(AF_INET, h + 12, src, sizeof(src));
      inet_ntop(AF_INET, h + 16, dst, sizeof(dst));
      // A provisional name from the IPv4 protocol byte; a TCP or UDP layer replaces it further on.
      f.l4 = h[9] == 6 ? "tcp" : h[9] == 17 ? "udp" : h[9] == 1 ? "icmp" : std::to_string(h[9]);
    } else if (proto == NRDPI_PROTO_IPV6) {
      inet_ntop(AF_INET6, h + 8, src, sizeof(src));
      inet_ntop(AF_INET6, h + 24, dst, sizeof(dst));
      f.l4 = h[6] == 58 ? "icmpv6" : std::to_string(h[6]);
    } else if (proto == NRDPI_PROTO_TCP || proto == NRDPI_PROTO_UDP) {
      // Ports are in network byte order: bytes 0x01 0xBB give 443.
      sport = unsigned(h[0] << 8 | h[1]);
      dport = unsigned(h[2] << 8 | h[3]);
      f.l4 = proto == NRDPI_PROTO_TCP ? "tcp" : "udp";
    }
  }
  // IPv6 addresses get brackets so that the port can be told apart, as in "[::1]:53".
  bool v6 = std::strchr(src, ':') != nullptr;
  f.client = (v6 ? "[" + std::string(src) + "]" : std::string(src)) + ":" + std::to_string(sport);
  f.server = (v6 ? "[" + std::string(dst) + "]" : std::string(dst)) + ":" + std::to_string(dport);
}

// Seeds in the input form of tests/fuzz/fuzz_engine_decode.cc: the first frames of the capture as
// one series, and each of them alone.
int writeSeeds(const char* path, const std::string& dir) {
  std::vector<kiv::engine::CaptureFrame> frames;
  std::string err;
  // A load error counts as failure only when no frame was read; otherwise the frames obtained are
  // still used.
  if (!kiv::engine::loadCapture(path, frames, &err) && frames.empty()) {
    std::fprintf(stderr, "nrdpi_dump: %s: %s\n", path, err.c_str());
    return 1;
  }
  std::string base = path;
  // Without a slash, npos + 1 wraps to 0 and the whole path is kept.
  base = base.substr(base.find_last_of('/') + 1);
  std::string series;
  int link = 0, written = 0;
  auto save = [&](const std::string& name, const std::string& bytes) {
    FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so the file is closed even after a short write; its result matters
    // because buffered data may only fail to reach the disk here.
    return std::fclose(f) == 0 && ok;
  };
  for (const auto& fr : frames) {
    // The upper limit keeps each size within the two-byte length prefix used in the series.
    if (fr.linkType == 0 || fr.bytes.empty() || fr.bytes.size() > 65535) continue;
    // The first usable frame fixes the link type and frames of other types are dropped, because
    // one leading byte describes the whole seed.
    if (link == 0) link = fr.linkType;
    if (fr.linkType != link) continue;
    std::string one(1, char(link == NRDPI_LINK_IP ? 1 : 0));
    one.append(fr.bytes.begin(), fr.bytes.end());
    if (written < 64) {
      if (!save(base + "." + std::to_string(fr.number), one)) return 1;
      ++written;
    }
    // Tested before appending, so the last frame may take the series past 16384 bytes. The length
    // goes high byte first: 300 is written as 0x01 0x2C.
    if (series.size() < 16384) {
      series += char(fr.bytes.size() >> 8);
      series += char(fr.bytes.size());
      series.append(fr.bytes.begin(), fr.bytes.end());
    }
  }
  // The leading byte is 2 or 3 for a series, against 0 or 1 for a single frame; the odd values
  // mark NRDPI_LINK_IP.
  if (!series.empty() && !save(base + ".series", char(link == NRDPI_LINK_IP ? 3 : 2) + series))
    return 1;
  return 0;
}

int run(const char* path, bool text) {
  const int workers = 1;
  std::vector<kiv::engine::CaptureFrame> frames;
  std::string err;
  if (!kiv::engine::loadCapture(path, frames, &err)) {
    std::fprintf(stderr, "nrdpi_dump: %s: %s\n", path, err.c_str());
    if (frames.empty()) return 1;
  }
  std::string cfg = "fm_flow_table_alloc_mode=1;injection_mode=packet;nb_workers=" +
                    std::to_string(workers) + ";nb_flows=200000;";
  nrdpi_engine_t* engine = nrdpi_engine_create(cfg.c_str());
  // A failed engine leaves the bundle null, so the check below covers both.
  nrdpi_bundle_t* bundle = engine ? nrdpi_bundle_create_from_file(engine, nullptr) : nullptr;
  if (bundle == nullptr || nrdpi_bundle_signature_enable_all(bundle) < 0 ||
      nrdpi_bundle_activate(bundle) < 0) {
    std::fprintf(stderr, "nrdpi_dump: engine set-up: %s\n",
                 nrdpi_error_get_string(nullptr, nrdpi_error_get()));
    return 1;
  }
  for (const auto& a : kAttributes) nrdpi_bundle_attr_register(bundle, a[0], a[1]);
  // One worker with room for every flow of a large capture: its table sees every packet in
  // capture order.
  nrdpi_worker_t* w = nrdpi_worker_create(engine);
  std::map<uint64_t, FlowOut> flows;
  std::vector<uint64_t> order;
  for (const auto& fr : frames) {
    if (fr.linkType == 0 || fr.bytes.empty() || fr.bytes.size() > 262144) continue;
    if (nrdpi_worker_pdu_set(w, fr.bytes.data(), uint32_t(fr.bytes.size()), &fr.ts,
                             NRDPI_PDU_PACKET, fr.linkType, 0) != 0)
      continue;
    nrdpi_result_t* r = nullptr;
    int rc;
    // One packet can yield several results; rc 1 asks for another round. A continue in this loop
    // jumps to that test, so it skips one result and not the rest of the packet.
    do {
      rc = nrdpi_worker_process(w, nullptr, &r);
      if (rc < 0 || r == nullptr) break;
      const uint16_t* flags = nrdpi_result_flags_get(r);
      nrdpi_flow_t* flow = nrdpi_result_flow_get(r);
      const nrdpi_path_t* p = nrdpi_result_path_get(r);
      if (flags == nullptr || flow == nullptr || p == nullptr) continue;
      // Expiry results are dropped before the lookup, so they neither create a flow nor change
      // one.
      if (*flags & NRDPI_FLAG_FLOW_EXPIRED) continue;
      uint64_t id = nrdpi_flow_id_get(flow);
      auto it = flows.find(id);
      if (it == flows.end()) {
        it = flows.emplace(id, FlowOut()).first;
        it->second.id = id;
        it->second.firstFrame = fr.number;
        // Has to run while the flow's first packet is still set in the worker, since a later
        // packet could be a reply with the two sides swapped.
        endpoints(w, it->second);
        order.push_back(id);
      }
      FlowOut& f = it->second;
      f.path = *p;
      // Flags build up over the flow, while the path above keeps only the latest value. The
      // created bit is masked out and so never printed.
      f.flags |= *flags & ~(NRDPI_FLAG_FLOW_CREATED);
      uint32_t proto;
      int attr, len, aflags;
      const void* value;
      // Drains the attributes of this result, copying by length so that embedded zero bytes
      // survive.
      while (nrdpi_result_attr_getnext(r, &proto, &attr, &value, &len, &aflags) == 0)
        f.attrs.push_back({fr.number, proto, attr,
                           std::string(static_cast<const char*>(value), size_t(len))});
    } while (rc == 1);
  }
  // Printed numbers start at 1 and follow creation order, whatever ids the engine gave.
  uint64_t number = 0;
  for (uint64_t id : order) {
    const FlowOut& f = flows[id];
    ++number;
    char pathText[256];
    nrdpi_worker_data_path_to_buffer(w, bundle, pathText, sizeof(pathText), &f.path);
    if (text) {
      std::printf("flow %llu frame %u %s %s -> %s %s flags 0x%04x\n", (unsigned long long)number,
                  f.firstFrame, f.l4.c_str(), f.client.c_str(), f.server.c_str(), pathText,
                  f.flags);
      for (const AttrOut& a : f.attrs)
        std::printf("  frame %u attr %u:%d len %zu %s\n", a.frame, a.proto, a.attr,
                    a.value.size(),
                    printable(a.value) ? ("\"" + a.value + "\"").c_str() : hex(a.value).c_str());
      continue;
    }
    std::string line = "{\"flow\":" + std::to_string(number) +
                       ",\"first_frame\":" + std::to_string(f.firstFrame) + ",\"l4\":\"" + f.l4 +
                       "\",\"client\":\"" + f.client + "\",\"server\":\"" + f.server +
                       "\",\"path\":[";
    // Bounded by NRDPI_PATH_MAX as well as by the count, so the loop cannot go past that many ids.
    for (uint32_t i = 0; i < f.path.count && i < NRDPI_PATH_MAX; ++i)
      line += (i ? "," : "") + std::to_string(f.path.ids[i]);
    line += "],\"path_text\":\"" + jsonEscape(pathText) + "\",\"flags\":" +
            std::to_string(f.flags) + ",\"attrs\":[";
    bool first = true;
    for (const AttrOut& a : f.attrs) {
      line += first ? "" : ",";
      first = false;
      line += "{\"frame\":" + std::to_string(a.frame) + ",\"proto\":" + std::to_string(a.proto) +
              ",\"attr\":" + std::to_string(a.attr) + ",\"len\":" +
              std::to_string(a.value.size()) + ",\"hex\":\"" + hex(a.value) + "\"";
      // "hex" is always written; "text" is added only for printable values, where quotes and
      // backslashes still need escaping.
      if (printable(a.value)) line += ",\"text\":\"" + jsonEscape(a.value) + "\"";
      line += "}";
    }
    line += "]}";
    std::puts(line.c_str());
  }
  // Torn down in reverse order of creation; the cache reset takes the engine, so it must precede
  // the engine's destruction.
  nrdpi_worker_destroy(w);
  nrdpi_bundle_destroy(bundle);
  nrdpi_classification_cache_reset(engine);
  nrdpi_engine_destroy(engine);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool text = false;
  std::string seedDir;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--text") == 0) {
      // As the last argument, --seeds has no directory to take, so it falls to the next branch and
      // prints the usage. When a directory is given, --text has no effect.
      text = true;
    } else if (std::strcmp(argv[i], "--seeds") == 0 && i + 1 < argc) {
      seedDir = argv[++i];
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: nrdpi_dump [--text | --seeds DIR] CAPTURE...\n");
      return 2;
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: nrdpi_dump [--text | --seeds DIR] CAPTURE...\n");
    return 2;
  }
  int status = 0;
  // A capture that fails sets the status to 1 but the remaining ones are still processed.
  for (const char* f : files)
    if ((seedDir.empty() ? run(f, text) : writeSeeds(f, seedDir)) != 0) status = 1;
  return status;
}
