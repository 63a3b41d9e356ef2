// Shared driver of the dissector fuzz targets: one flow fed a series of segments.
//
// The dispatcher and the target's own dissector are compiled into the target (each target
// includes its dissector's source before this header); the engine library's objects for those
// sources are then never pulled in, so nothing is defined twice. A fuzzing build instruments
// every library for coverage, the engine's too.
//
// Input: a series of segments, each a 2-byte header and its bytes: header bit 15 set, the
// segment goes server to client; bit 14 set, 1 to 64 bytes of that direction are lost before
// it; bits 0-13, the length (cut to what is left). `tests/fuzz/seeds.sh` writes seeds in this
// form from the shared captures.
#ifndef KIV_TESTS_FUZZ_PROTO_COMMON_H
#define KIV_TESTS_FUZZ_PROTO_COMMON_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/proto/inspect.cc"
#include "engine/proto/registry.cc"

namespace fuzzproto {

namespace proto = kiv::engine::proto;

inline volatile uint32_t g_touch;

// Reads every byte of every attribute, so a value pointing outside its packet is caught.
inline void touch(const proto::AttrSink& sink) {
  uint32_t sum = 0;
  for (const proto::Attr& a : sink)
    for (uint32_t i = 0; i < a.length; ++i) sum += a.value[i];
  g_touch = sum;
}

// Runs the input as one flow. `kind` other than None starts the flow classified as that
// protocol, so the dissector sees every input, whatever its detection would say.
inline void runFlow(proto::Kind kind, uint32_t id, uint8_t l4, uint16_t serverPort,
                    const uint8_t* data, size_t size) {
  static proto::AttrSink* sink = new proto::AttrSink;
  proto::FlowState st;
  proto::reset(st);
  if (kind != proto::Kind::None) proto::classify(proto::ctx(st), kind, id);
  uint32_t seq[2] = {1, 1000000};
  kiv::ByteReader in(data, size);
  while (!in.empty()) {
    uint16_t h = 0;
    if (!in.be16(h)) break;
    size_t len = h & 0x3FFF;
    if (len > in.remaining()) len = in.remaining();
    const uint8_t* bytes = nullptr;
    in.bytes(len, bytes);
    int dir = (h & 0x8000) ? 1 : 0;
    if (h & 0x4000) seq[dir] += 1 + (len & 63);
    // An exact-size copy: a read past the segment is a heap overflow the sanitizer reports.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[len ? len : 1]);
    if (len) std::memcpy(buf.get(), bytes, len);
    proto::Packet p;
    p.payload = buf.get();
    p.length = static_cast<uint32_t>(len);
    p.dir = dir ? proto::Dir::ToClient : proto::Dir::ToServer;
    p.l4 = l4;
    p.tcpFlags = l4 == 6 ? proto::kTcpAck : 0;
    p.clientPort = 40000;
    p.serverPort = serverPort;
    p.tcpSeq = seq[dir];
    seq[dir] += static_cast<uint32_t>(len);
    sink->clear();
    proto::inspect(st, p, *sink);
    touch(*sink);
    if (proto::isFinished(st)) break;
  }
}

}  // namespace fuzzproto

#endif  // KIV_TESTS_FUZZ_PROTO_COMMON_H
