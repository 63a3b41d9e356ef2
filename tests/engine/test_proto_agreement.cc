// Agreement with the reference reading of the captures: every capture in the shared capture
// folder is run through the engine (nrdpi API, one worker, every attribute registered) and
// through tshark, and per flow the layer-7 attributes must agree:
//   DNS   every answer-section A, AAAA and CNAME record: owner name, type, address or target, TTL
//   TLS   negotiated version (supported_versions when present) and cipher suite of the first
//         ServerHello
//   HTTP  method of the first request
//   FTP   first file transfer or listing command (RETR, STOR, LIST)
//   SMB   dialect of the NEGOTIATE response (1 for SMB1)
//   SNMP  version of the first message
// A flow of the engine is tied to tshark's frames through the frames it produced results for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/capture.h"
#include "engine/nrdpi.h"
#include "engine/proto/flow.h"

namespace {

using FlowId = uint64_t;

// The environment variable overrides the path compiled in, and the captures are looked up beside
// the source directory, not inside it.
std::string pcapRoot() {
  const char* src = std::getenv("KIV_SOURCE_DIR");
  std::string root = std::string(src ? src : KIV_SOURCE_DIR) + "/../shared/pcaps";
  return root;
}

bool haveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

std::vector<std::string> captures() {
  std::vector<std::string> out;
  for (const char* sub : {"live", "public", "synth"}) {
    std::string dir = pcapRoot() + "/" + sub;
    DIR* d = opendir(dir.c_str());
    // A missing subfolder is skipped, so any subset of the three may be present.
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 5 && (n.rfind(".pcap") == n.size() - 5 || n.rfind(".pcapng") == n.size() - 7))
        out.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  // readdir returns entries in no defined order; sorting keeps test output and notes comparable
  // between runs.
  std::sort(out.begin(), out.end());
  return out;
}

// Collects standard output only. A command that cannot be started gives an empty string, and the
// exit status is not passed on, so callers see failure as little or no output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Undoes XML escaping in one pass: "&#x41;" is read in base 16 and "&#65;" in base 10, and both
// give "A". An ampersand with no later semicolon, or an entity not listed here, is copied through
// unchanged.
std::string xmlUnescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string::npos) {
      out += s[i];
      continue;
    }
    std::string ent = s.substr(i + 1, semi - i - 1);
    if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "amp") out += '&';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (!ent.empty() && ent[0] == '#')
      out += char(std::strtol(ent.c_str() + (ent[1] == 'x' ? 2 : 1), nullptr, ent[1] == 'x' ? 16 : 10));
    else out += "&" + ent + ";";
    // Lands on the semicolon; the loop's own increment then steps past it.
    i = semi;
  }
  return out;
}

std::string attrOf(const std::string& line, const char* name) {
  // The leading space makes the whole attribute name match: without it, looking for name would
  // also hit the end of showname.
  std::string key = std::string(" ") + name + "=\"";
  size_t p = line.find(key);
  if (p == std::string::npos) return "";
  p += key.size();
  size_t e = line.find('"', p);
  return xmlUnescape(line.substr(p, e - p));
}

// One DNS answer record as text: "name type value ttl".
using Record = std::string;
std::string record(const std::string& name, unsigned type, const std::string& value,
                   uint32_t ttl) {
  return name + " " + std::to_string(type) + " " + value + " " + std::to_string(ttl);
}

// One frame as tshark reads it: its fields in order and its answer-section records. Whatever
// follows an encapsulation the engine does not open (the packet quoted in an ICMP error, a
// tunnel) is left out.
struct TPacket {
  uint32_t frame = 0;
  // Set when tshark shows a TLS layer in the frame; the HTTP comparison uses it to pass over
  // requests read from decrypted data.
  bool tls = false;
  std::set<std::string> protos;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<Record> dns;
};

// Reads the PDML line by line, not with an XML parser, and relies on each element's opening or
// closing tag having a line to itself. The frame being filled is always out.back().
std::vector<TPacket> tsharkPackets(const std::string& file) {
  std::vector<TPacket> out;
  std::istringstream in(run("tshark -n -r '" + file + "' -T pdml 2>/dev/null"));
  std::string line;
  // depth counts the open field and proto elements; answersDepth is the depth at which the answer
  // section was opened, or -1 outside one.
  int depth = 0, answersDepth = -1;
  bool stopped = false;
  struct Cur {
    std::string name, value;
    unsigned type = 0;
    uint32_t ttl = 0;
    bool open = false;
  } cur;
  // Finishes the record being collected. Types other than A (1), AAAA (28) and CNAME (5) and
  // records without a value are dropped, and the state is cleared in every case so nothing leaks
  // into the next record.
  auto flush = [&] {
    if (cur.open && (cur.type == 1 || cur.type == 28 || cur.type == 5) && !cur.value.empty() &&
        !out.empty())
      out.back().dns.push_back(record(cur.name, cur.type, cur.value, cur.ttl));
    cur = Cur();
  };
  static const std::set<std::string> kEncaps = {"icmp", "icmpv6", "l2tp", "gre", "teredo",
                                                "vxlan", "ipx"};
  while (std::getline(in, line)) {
    size_t s = line.find_first_not_of(' ');
    if (s == std::string::npos) continue;
    std::string t = line.substr(s);
    if (t.rfind("<packet>", 0) == 0) {
      out.emplace_back();
      depth = 0;
      answersDepth = -1;
      stopped = false;
      continue;
    }
    if (out.empty()) continue;
    TPacket& pk = out.back();
    // If the answer section opened at depth 4, a record inside it opens at 5 and closes back to 4,
    // which changes nothing. Closing the section itself gives 3, below 4, and that flushes the
    // last record, which has no following name to do it.
    if (t.rfind("</field>", 0) == 0 || t.rfind("</proto>", 0) == 0) {
      --depth;
      if (answersDepth >= 0 && depth < answersDepth) {
        flush();
        answersDepth = -1;
      }
      continue;
    }
    bool isProto = t.rfind("<proto", 0) == 0;
    // An element ending in "/>" has no closing line, so counting it would leave depth too high for
    // the rest of the frame.
    bool isOpen = (t.rfind("<field", 0) == 0 || isProto) && t.size() >= 2 &&
                  t.compare(t.size() - 2, 2, "/>") != 0;
    if (isOpen) ++depth;
    std::string name = attrOf(t, "name");
    std::string show = attrOf(t, "show");
    if (name == "num" && pk.frame == 0) pk.frame = uint32_t(std::strtoul(show.c_str(), nullptr, 10));
    // Stays set until the next packet. The depth bookkeeping comes before this test and the
    // storing after it, so nesting remains balanced while the encapsulating layer and all that
    // follows it are ignored.
    if (isProto && kEncaps.count(name)) stopped = true;
    if (stopped) continue;
    if (isProto && name == "tls") pk.tls = true;
    if (isProto) pk.protos.insert(name);
    if (!name.empty()) pk.fields.emplace_back(name, show);
    if (name.empty() && show == "Answers" && isOpen) {
      answersDepth = depth;
    } else if (answersDepth >= 0) {
      // A name field starts each record, so it also marks the end of the one before. Type, TTL and
      // value then fill in the new one.
      if (name == "dns.resp.name") {
        flush();
        cur.open = true;
        cur.name = show;
      } else if (name == "dns.resp.type") {
        cur.type = unsigned(std::strtoul(show.c_str(), nullptr, 10));
      } else if (name == "dns.resp.ttl") {
        cur.ttl = uint32_t(std::strtoul(show.c_str(), nullptr, 10));
      } else if (name == "dns.a" || name == "dns.aaaa" || name == "dns.cname") {
        if (cur.value.empty()) cur.value = show;
      }
    }
  }
  return out;
}

// What the engine said about one flow.
struct EngineFlow {
  uint32_t app = 0;  // last id of the path
  std::vector<Record> dns;
  std::vector<std::pair<int, std::string>> attrs;  // (proto << 16 | attr, value) in order
  // Returns an empty string both for an absent attribute and for one with an empty value; use
  // has() to tell them apart.
  std::string first(uint32_t proto, int attr) const {
    for (const auto& a : attrs)
      if (a.first == int(proto << 16 | uint32_t(attr))) return a.second;
    return "";
  }
  bool has(uint32_t proto, int attr) const {
    for (const auto& a : attrs)
      if (a.first == int(proto << 16 | uint32_t(attr))) return true;
    return false;
  }
};

struct EngineRun {
  std::map<uint32_t, FlowId> frameFlow;  // frame number -> engine flow
  std::map<FlowId, EngineFlow> flows;
};

// Decodes an attribute held as two raw bytes, low byte first: 03 03 becomes "771" and 01 03
// becomes "769". The "?" for short values can never equal a decimal number from tshark, so such a
// value shows up as a mismatch.
std::string u16le(const std::string& v) {
  if (v.size() < 2) return "?";
  unsigned x = uint8_t(v[0]) | uint8_t(v[1]) << 8;
  return std::to_string(x);
}

// Turns a raw answer record (with the message it sits in) into the text form.
bool decodeRecord(const uint8_t* msg, size_t msgLen, const uint8_t* rec, size_t recLen,
                  const std::string& cnameTarget, Record& out) {
  using kiv::engine::proto::dnsReadName;
  char name[256];
  size_t end = 0;
  // Names are read by their offset in the message, not in the record, because DNS compression
  // pointers count from the start of the message.
  size_t at = size_t(rec - msg);
  if (dnsReadName(msg, msgLen, at, name, sizeof name, &end) < 0) return false;
  size_t off = end - at;
  // Ten fixed bytes follow the owner name: type (2), class (2), TTL (4) and data length (2), all
  // big-endian. They must lie within the record before any of them is read.
  if (off + 10 > recLen) return false;
  const uint8_t* f = rec + off;
  unsigned type = unsigned(f[0] << 8 | f[1]);
  uint32_t ttl = uint32_t(f[4]) << 24 | uint32_t(f[5]) << 16 | uint32_t(f[6]) << 8 | f[7];
  unsigned rdlen = unsigned(f[8] << 8 | f[9]);
  const uint8_t* rd = f + 10;
  char text[INET6_ADDRSTRLEN] = "";
  std::string value;
  // 14 is the ten fixed bytes plus a 4-byte address; the IPv6 case needs 10 + 16 = 26. A record
  // cut short fails the test and is rejected.
  if (type == 1 && rdlen == 4 && off + 14 <= recLen) {
    inet_ntop(AF_INET, rd, text, sizeof text);
    value = text;
  } else if (type == 28 && rdlen == 16 && off + 26 <= recLen) {
    inet_ntop(AF_INET6, rd, text, sizeof text);
    value = text;
  } else if (type == 5) {
    // The target is taken from the caller, which receives it as a separate attribute; without one
    // the record is rejected below.
    value = cnameTarget;
  } else {
    return false;
  }
  if (value.empty()) return false;
  // An empty owner name is written the way tshark prints the root, otherwise the texts would
  // differ.
  out = record(name[0] ? name : "<Root>", type, value, ttl);
  return true;
}

// Replays the capture in file order through a fresh engine. If the engine cannot be created the
// result is empty, and each value tshark found then counts as missing or unmatched.
EngineRun runEngine(const std::string& file) {
  EngineRun er;
  std::vector<kiv::engine::CaptureFrame> frames;
  std::string err;
  kiv::engine::loadCapture(file, frames, &err);
  nrdpi_engine_t* engine =
      nrdpi_engine_create("fm_flow_table_alloc_mode=1;injection_mode=packet;nb_workers=1;nb_flows=15000;");
  if (!engine) return er;
  nrdpi_bundle_t* bundle = nrdpi_bundle_create_from_file(engine, nullptr);
  nrdpi_bundle_signature_enable_all(bundle);
  nrdpi_bundle_activate(bundle);
  // Registration is driven by the engine's own attribute table, so an attribute added there is
  // requested here without further change.
  const kiv::engine::proto::AttrInfo* table = kiv::engine::proto::attrTable();
  for (int i = 0; i < kiv::engine::proto::kAttrCount; ++i)
    nrdpi_bundle_attr_register(bundle, table[i].protoName, table[i].attrName);
  nrdpi_worker_t* w = nrdpi_worker_create(engine);
  for (const auto& fr : frames) {
    if (fr.linkType == 0 || fr.bytes.empty()) continue;
    if (nrdpi_worker_pdu_set(w, fr.bytes.data(), uint32_t(fr.bytes.size()), &fr.ts,
                             NRDPI_PDU_PACKET, fr.linkType, 0) != 0)
      continue;
    // Upper bound for every read into a DNS message below: the message length passed on is the
    // distance from its header to this point.
    const uint8_t* frameEnd = fr.bytes.data() + fr.bytes.size();
    nrdpi_result_t* r = nullptr;
    int rc;
    do {
      rc = nrdpi_worker_process(w, nullptr, &r);
      if (rc < 0 || !r) break;
      const uint16_t* flags = nrdpi_result_flags_get(r);
      nrdpi_flow_t* flow = nrdpi_result_flow_get(r);
      // An expiry result may concern a different flow from the one this frame belongs to;
      // recording it would tie the frame to the wrong flow. The continue still evaluates the loop
      // condition, so further results are fetched.
      if (!flags || !flow || (*flags & NRDPI_FLAG_FLOW_EXPIRED)) continue;
      FlowId id = nrdpi_flow_id_get(flow);
      er.frameFlow[fr.number] = id;
      EngineFlow& ef = er.flows[id];
      // Later results overwrite earlier ones, so the flow ends up with its latest classification.
      // A path of four ids stores ids[3]; three or fewer leave the value as it was.
      if (const nrdpi_path_t* path = nrdpi_result_path_get(r))
        if (path->count > 3) ef.app = path->ids[path->count - 1];
      uint32_t proto;
      int attr, len, aflags;
      const void* value;
      const uint8_t* msg = nullptr;
      // An answer record waits here until its value is known: at once for addresses, with a later
      // attribute for a CNAME.
      const uint8_t* pendingRec = nullptr;
      size_t pendingLen = 0;
      auto flushRec = [&](const std::string& target) {
        Record rec;
        if (pendingRec && msg && decodeRecord(msg, size_t(frameEnd - msg), pendingRec, pendingLen,
                                              target, rec))
          ef.dns.push_back(rec);
        pendingRec = nullptr;
      };
      while (nrdpi_result_attr_getnext(r, &proto, &attr, &value, &len, &aflags) == 0) {
        const uint8_t* v = static_cast<const uint8_t*>(value);
        // Copied because the frames are freed when this function returns, while the collected
        // flows live on.
        std::string s(reinterpret_cast<const char*>(v), size_t(len));
        // Protocol in the upper 16 bits, attribute in the lower: protocol 7 with attribute 3 gives
        // 458755. The lookups in EngineFlow build the same key.
        ef.attrs.emplace_back(int(proto << 16 | uint32_t(attr)), s);
        if (proto != NRDPI_PROTO_DNS) continue;
        // Offsets and lengths are computed by pointer subtraction against the frame, which is only
        // meaningful for values lying inside it. Others are not decoded as records.
        bool inFrame = v >= fr.bytes.data() && v < frameEnd;
        // A header starts a new message. Whatever is pending must be flushed before msg changes,
        // since its name is resolved against the old message; a CNAME still without a target is
        // dropped at this point.
        if (attr == NRDPI_ATTR_DNS_HEADER_RAW) {
          if (pendingRec) flushRec("");
          msg = inFrame ? v : nullptr;
        } else if (attr == NRDPI_ATTR_DNS_SECTION_ANSWER_RAW) {
          if (pendingRec) flushRec("");
          pendingRec = inFrame ? v : nullptr;
          pendingLen = size_t(len);
          // A CNAME's target follows as its own attribute; anything else is complete now.
          if (pendingRec && msg) {
            // Skips the owner name to peek at the type. Type 5 stays pending until its target
            // arrives; any other type is decoded now. If the name cannot be read, the record also
            // stays pending.
            char name[256];
            size_t end = 0;
            size_t at = size_t(pendingRec - msg);
            if (kiv::engine::proto::dnsReadName(msg, size_t(frameEnd - msg), at, name,
                                                 sizeof name, &end) >= 0 &&
                end - at + 2 <= pendingLen) {
              const uint8_t* f = pendingRec + (end - at);
              if ((f[0] << 8 | f[1]) != 5) flushRec("");
            }
          }
        } else if (attr == NRDPI_ATTR_DNS_HOST) {
          // With no record pending, this does nothing, so host names that do not follow a CNAME
          // record add no entry.
          flushRec(s);
        }
      }
      if (pendingRec) flushRec("");
    } while (rc == 1);
  }
  nrdpi_worker_destroy(w);
  nrdpi_bundle_destroy(bundle);
  nrdpi_engine_destroy(engine);
  return er;
}

struct Tally {
  int flows = 0;      // flows tshark reports a value for
  int agree = 0;      // ... for which the engine has the same value
  int records = 0;    // DNS: records tshark lists
  int recordsOk = 0;
  int engineOnly = 0; // flows or records the engine reports and tshark does not
  std::vector<std::string> notes;
};

// One tally per protocol, added up over all captures and printed at the end of the test. It has no
// lock, which holds because only the main thread reaches it.
std::map<std::string, Tally>& totals() {
  static std::map<std::string, Tally> t;
  return t;
}

std::string base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Per flow: the first value `value` finds in the frames that belong to it.
std::map<FlowId, std::string> firstPerFlow(const EngineRun& er, const std::vector<TPacket>& pkts,
                                           std::string (*value)(const TPacket&)) {
  // An empty value does not settle a flow: a later frame may still supply one. Frames that the
  // engine gave no flow are passed over.
  std::map<FlowId, std::string> out;
  for (const auto& pk : pkts) {
    auto it = er.frameFlow.find(pk.frame);
    if (it == er.frameFlow.end() || out.count(it->second)) continue;
    std::string v = value(pk);
    if (!v.empty()) out[it->second] = v;
  }
  return out;
}

// Strict in one direction only. Each value from tshark must be matched exactly, and a missing flow
// counts as an empty answer; a value that only the engine has is counted and noted but does not
// fail the test.
void compare(const std::string& proto, const std::string& file,
             const std::map<FlowId, std::string>& want, const EngineRun& er,
             std::string (*got)(const EngineFlow&)) {
  Tally& t = totals()[proto];
  for (const auto& [id, v] : want) {
    ++t.flows;
    auto it = er.flows.find(id);
    std::string g = it == er.flows.end() ? "" : got(it->second);
    if (g == v) ++t.agree;
    else t.notes.push_back(base(file) + " flow " + std::to_string(id) + ": tshark " + v + ", engine " + (g.empty() ? "-" : g));
    EXPECT_EQ(g, v) << proto << " " << file << " flow " << id;
  }
  for (const auto& [id, f] : er.flows) {
    if (!want.count(id) && !got(f).empty()) {
      ++t.engineOnly;
      t.notes.push_back(base(file) + " flow " + std::to_string(id) + ": engine only " + got(f));
    }
  }
}

// Base 0 accepts both notations, so "0x0303" and "771" both become "771" and can be compared with
// the engine's decimal text.
std::string number(const std::string& s) {
  if (s.empty()) return "";
  return std::to_string(std::strtoul(s.c_str(), nullptr, 0));
}

std::string field(const TPacket& pk, const char* name) {
  for (const auto& f : pk.fields)
    if (f.first == name) return f.second;
  return "";
}

// The first ServerHello of the frame: "version/cipher", version from supported_versions when
// the hello has it.
std::string serverHello(const TPacket& pk) {
  bool in = false;
  std::string version, supported, cipher;
  for (const auto& [name, show] : pk.fields) {
    if (name == "tls.handshake.type") {
      // Leaves with the flag still set, so the fields gathered from the first ServerHello are used
      // and a following handshake message cannot add to them.
      if (in) break;
      in = show == "2";
      continue;
    }
    if (!in) continue;
    if (name == "tls.handshake.version" && version.empty()) version = show;
    if (name == "tls.handshake.extensions.supported_version" && supported.empty()) supported = show;
    if (name == "tls.handshake.ciphersuite" && cipher.empty()) cipher = show;
  }
  if (!in || cipher.empty()) return "";
  // A TLS 1.3 hello carries 0x0303 as its version and 0x0304 in the extension; with cipher 0x1301
  // the result is "772/4865".
  return number(supported.empty() ? version : supported) + "/" + number(cipher);
}

// The dialect of an SMB2 NEGOTIATE response (not the wildcard), or 1 for an SMB1 one.
std::string smbNegotiate(const TPacket& pk) {
  // Works as a small state machine: a command field starts a message, its response flag comes
  // next, then the dialect. Each command resets the state, so a flag from one message cannot be
  // combined with a dialect from another in the same frame.
  bool negotiate = false, response = false, smb1 = false;
  for (const auto& [name, show] : pk.fields) {
    if (name == "smb2.cmd") {
      negotiate = show == "0";
      response = smb1 = false;
    } else if (name == "smb.cmd") {
      negotiate = number(show) == "114";
      response = false;
      smb1 = true;
    } else if ((name == "smb2.flags.response" || name == "smb.flags.response") && negotiate) {
      response = show == "1";
      if (smb1 && response) return "1";
    } else if (name == "smb2.dialect" && negotiate && response && number(show) != "767") {
      return number(show);
    }
  }
  return "";
}

std::string ftpCommand(const TPacket& pk) {
  for (const auto& [name, show] : pk.fields)
    if (name == "ftp.request.command" && (show == "RETR" || show == "STOR" || show == "LIST"))
      return show;
  return "";
}

// An absent attribute gives an empty string, which compare() takes as no answer; one that is
// present but too short gives "?", which is reported as a wrong answer.
std::string engineNumber(const EngineFlow& f, uint32_t proto, int attr) {
  return f.has(proto, attr) ? u16le(f.first(proto, attr)) : "";
}

void checkCapture(const std::string& file, const std::vector<TPacket>& pkts) {
  EngineRun er = runEngine(file);

  compare("tls", file, firstPerFlow(er, pkts, serverHello), er, [](const EngineFlow& f) -> std::string {
    // Without this test an engine flow lacking TLS would yield "/", which is not empty and would
    // count as an engine-only value.
    if (!f.has(NRDPI_PROTO_SSL, NRDPI_ATTR_SSL_PROTOCOL_VERSION)) return "";
    return engineNumber(f, NRDPI_PROTO_SSL, NRDPI_ATTR_SSL_PROTOCOL_VERSION) + "/" +
           engineNumber(f, NRDPI_PROTO_SSL, NRDPI_ATTR_SSL_CIPHER_SUITE_ID);
  });
  // Requests that tshark reads out of decrypted TLS are invisible on the wire.
  compare("http", file,
          firstPerFlow(er, pkts, [](const TPacket& pk) { return pk.tls ? std::string() : field(pk, "http.request.method"); }),
          er, [](const EngineFlow& f) { return f.first(NRDPI_PROTO_HTTP, NRDPI_ATTR_HTTP_METHOD); });
  compare("ftp", file, firstPerFlow(er, pkts, ftpCommand), er,
          [](const EngineFlow& f) { return f.first(NRDPI_PROTO_FTP, NRDPI_ATTR_FTP_METHOD); });
  compare("smb", file, firstPerFlow(er, pkts, smbNegotiate), er,
          [](const EngineFlow& f) { return engineNumber(f, NRDPI_PROTO_SMB, NRDPI_ATTR_SMB_VERSION); });
  compare("snmp", file, firstPerFlow(er, pkts, [](const TPacket& pk) {
            // SNMPv3 names its version field apart.
            std::string v = field(pk, "snmp.version");
            return v.empty() ? field(pk, "snmp.msgVersion") : v;
          }),
          er, [](const EngineFlow& f) { return engineNumber(f, NRDPI_PROTO_SNMP, NRDPI_ATTR_SNMP_VERSION); });

  // Detection: a flow in which tshark finds one of the bundle's protocols is classified as it,
  // unless tshark itself calls the flow malformed.
  {
    // Order is priority, as the first entry found in a frame wins. TLS stands before HTTP so that
    // a frame in which tshark shows both is expected to be classified as SSL.
    static const std::pair<const char*, uint32_t> kApps[] = {
        {"tls", NRDPI_PROTO_SSL},   {"ssh", kiv::engine::proto::kProtoSsh},
        {"smb2", NRDPI_PROTO_SMB},  {"smb", NRDPI_PROTO_SMB},
        {"ftp", NRDPI_PROTO_FTP},   {"dns", NRDPI_PROTO_DNS},
        {"snmp", NRDPI_PROTO_SNMP}, {"ntp", kiv::engine::proto::kProtoNtp},
        {"tftp", kiv::engine::proto::kProtoTftp}, {"http", NRDPI_PROTO_HTTP}};
    std::map<FlowId, uint32_t> want;
    std::set<FlowId> malformed;
    for (const auto& pk : pkts) {
      auto it = er.frameFlow.find(pk.frame);
      if (it == er.frameFlow.end()) continue;
      // Must come before the check for a settled flow, because the malformed frame may be a later
      // one than the frame that decided the protocol.
      if (pk.protos.count("_ws.malformed")) malformed.insert(it->second);
      if (want.count(it->second)) continue;
      for (const auto& [name, id] : kApps) {
        if (pk.protos.count(name)) {
          want[it->second] = id;
          break;
        }
      }
    }
    Tally& t = totals()["detection"];
    for (const auto& [id, app] : want) {
      uint32_t got = er.flows.count(id) ? er.flows.at(id).app : 0;
      // Malformed flows are only noted: they enter neither the flow count nor the expectations.
      if (malformed.count(id)) {
        t.notes.push_back(base(file) + " flow " + std::to_string(id) + ": malformed, tshark " +
                          std::to_string(app) + ", engine " + std::to_string(got));
        continue;
      }
      ++t.flows;
      if (got == app) ++t.agree;
      else t.notes.push_back(base(file) + " flow " + std::to_string(id) + ": tshark " +
                             std::to_string(app) + ", engine " + std::to_string(got));
      EXPECT_EQ(got, app) << "detection " << file << " flow " << id;
    }
    for (const auto& [id, f] : er.flows)
      if (f.app && !want.count(id)) ++t.engineOnly;
  }

  // DNS: every answer-section A, AAAA and CNAME record, per flow, as multisets.
  std::map<FlowId, std::multiset<Record>> want;
  for (const auto& pk : pkts) {
    if (pk.dns.empty()) continue;
    auto it = er.frameFlow.find(pk.frame);
    // Records in frames without an engine flow are gathered under an id of all ones. No engine
    // records are found under it, so they surface as missing instead of disappearing.
    FlowId id = it == er.frameFlow.end() ? ~0ull : it->second;
    for (const auto& r : pk.dns) want[id].insert(r);
  }
  Tally& t = totals()["dns"];
  // The union of both sides, so that records in a flow where tshark lists none are still reported
  // as extra.
  std::set<FlowId> ids;
  for (const auto& [id, f] : er.flows)
    if (!f.dns.empty()) ids.insert(id);
  for (const auto& [id, w] : want) ids.insert(id);
  for (FlowId id : ids) {
    std::multiset<Record> w = want.count(id) ? want[id] : std::multiset<Record>();
    std::multiset<Record> g;
    auto it = er.flows.find(id);
    if (it != er.flows.end()) g.insert(it->second.dns.begin(), it->second.dns.end());
    if (!w.empty()) ++t.flows;
    t.records += int(w.size());
    std::multiset<Record> missing, extra;
    // Multisets iterate in sorted order, as set_difference requires, and duplicates count: two
    // copies from tshark against one from the engine leave one missing, and recordsOk grows by 2 -
    // 1 = 1.
    std::set_difference(w.begin(), w.end(), g.begin(), g.end(), std::inserter(missing, missing.end()));
    std::set_difference(g.begin(), g.end(), w.begin(), w.end(), std::inserter(extra, extra.end()));
    t.recordsOk += int(w.size() - missing.size());
    t.engineOnly += int(extra.size());
    if (!w.empty() && missing.empty() && extra.empty()) ++t.agree;
    for (const auto& m : missing) t.notes.push_back(base(file) + ": tshark only " + m);
    for (const auto& e : extra) t.notes.push_back(base(file) + ": engine only " + e);
    EXPECT_TRUE(missing.empty() && extra.empty())
        << file << " flow " << id << ": " << missing.size() << " records missing, " << extra.size()
        << " extra";
  }
}

TEST(ProtoAgreement, EveryCaptureAgreesWithTshark) {
  if (!haveTshark()) GTEST_SKIP() << "tshark not installed";
  auto files = captures();
  if (files.empty()) GTEST_SKIP() << "no captures under " << pcapRoot();
  // tshark's start-up dominates: read the captures in parallel.
  std::vector<std::vector<TPacket>> reads(files.size());
  // Each increment hands out one index, so a capture is read by exactly one thread. The result
  // vector already has its full size and each thread writes only its own elements, so no lock is
  // needed.
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < 8; ++i)
    pool.emplace_back([&] {
      for (size_t k; (k = next++) < files.size();) reads[k] = tsharkPackets(files[k]);
    });
  // All reads must be finished here: the checks below use them, and they run one at a time since
  // they share the tallies.
  for (auto& th : pool) th.join();
  for (size_t k = 0; k < files.size(); ++k) {
    SCOPED_TRACE(files[k]);
    checkCapture(files[k], reads[k]);
  }
  for (const auto& [proto, t] : totals()) {
    if (proto == "dns")
      std::printf("agreement %-5s flows %d/%d records %d/%d engine-only records %d\n",
                  proto.c_str(), t.agree, t.flows, t.recordsOk, t.records, t.engineOnly);
    else
      std::printf("agreement %-5s flows %d/%d engine-only flows %d\n", proto.c_str(), t.agree,
                  t.flows, t.engineOnly);
    for (const auto& n : t.notes) std::printf("  %s: %s\n", proto.c_str(), n.c_str());
  }
}

}  // namespace
