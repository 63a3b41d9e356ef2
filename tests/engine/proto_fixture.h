// Helpers for the dissector tests: one flow driven straight through proto::inspect.
#ifndef KIV_TESTS_ENGINE_PROTO_FIXTURE_H
#define KIV_TESTS_ENGINE_PROTO_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/proto/dissector.h"

namespace prototest {

using Bytes = std::vector<uint8_t>;
namespace proto = kiv::engine::proto;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes be16(unsigned v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes be24(unsigned v) { return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
inline Bytes le16(unsigned v) { return {uint8_t(v), uint8_t(v >> 8)}; }
inline Bytes le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
inline Bytes zeros(size_t n) { return Bytes(n, 0); }

struct Got {
  uint32_t proto;
  int attr;
  Bytes value;
};

// A flow between a client and a server port; each send() is one packet through inspect.
class Flow {
 public:
  Flow(uint8_t l4, uint16_t clientPort, uint16_t serverPort)
      : l4_(l4), cport_(clientPort), sport_(serverPort), sink_(new proto::AttrSink) {
    proto::reset(st_);
  }
  // Sends payload in one direction and returns the attributes of that packet.
  // `ends`: the core found that the connection ends with this segment.
  std::vector<Got> send(const Bytes& payload, proto::Dir dir = proto::Dir::ToServer,
                        uint8_t flags = 0, bool ends = false) {
    sink_->clear();
    // An exact-size heap copy, so a read past the end is caught by the address sanitizer.
    std::unique_ptr<uint8_t[]> buf(payload.empty() ? nullptr : new uint8_t[payload.size()]);
    if (!payload.empty()) std::memcpy(buf.get(), payload.data(), payload.size());
    proto::Packet p;
    p.payload = buf.get();
    p.length = uint32_t(payload.size());
    p.dir = dir;
    p.l4 = l4_;
    p.tcpFlags = l4_ == 6 ? uint8_t(flags | proto::kTcpAck) : 0;
    p.clientPort = cport_;
    p.serverPort = sport_;
    int d = int(dir);
    p.tcpSeq = seq_[d];
    p.ends = l4_ == 6 && ends;
    seq_[d] += uint32_t(payload.size());
    proto::inspect(st_, p, *sink_);
    std::vector<Got> out;
    for (const proto::Attr& a : *sink_)
      out.push_back({a.protoId, a.attrId, Bytes(a.value, a.value + a.length)});
    return out;
  }
  std::vector<Got> reply(const Bytes& payload) { return send(payload, proto::Dir::ToClient); }
  // The segment that ends the connection: a FIN after the other side's.
  std::vector<Got> end(proto::Dir dir = proto::Dir::ToServer) {
    return send({}, dir, proto::kTcpFin, true);
  }
  // Skips bytes of one direction, as if a segment was lost.
  void lose(proto::Dir dir, uint32_t n) { seq_[int(dir)] += n; }

  bool classified() const { return proto::isClassified(st_); }
  bool finished() const { return proto::isFinished(st_); }
  bool givenUp() const { return proto::isGivenUp(st_); }
  uint32_t app() const {
    uint32_t ids[proto::kMaxL7Path];
    size_t n = proto::l7Path(st_, ids, proto::kMaxL7Path);
    return n ? ids[n - 1] : 0;
  }
  proto::AttrSink& sink() { return *sink_; }

 private:
  uint8_t l4_;
  uint16_t cport_, sport_;
  uint32_t seq_[2] = {1000, 5000};
  proto::FlowState st_;
  std::unique_ptr<proto::AttrSink> sink_;
};

inline std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace prototest

#endif  // KIV_TESTS_ENGINE_PROTO_FIXTURE_H
