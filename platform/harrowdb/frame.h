// Framing of the database stream: a 4-byte big-endian length, then that many bytes of one
// serialized WireMsg. Both ends refuse a frame longer than kMaxFrameBytes: after a refused
// length the stream cannot be resynchronised, so the connection has to go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/harrowdb/harrowdb_wire.pb.h"

namespace kiv {
namespace harrowdb {

constexpr uint32_t kMaxFrameBytes = 4u << 20;
constexpr size_t kFrameHeaderBytes = 4;

// Header and body of one frame for `msg`; empty when the message is larger than the cap.
std::string encodeFrame(const velorn::kiv::harrowdb::WireMsg& msg);
// Header for a body of `length` bytes (the simulator uses it to write lying headers).
std::string frameHeader(uint32_t length);

// The frames of one transaction: its updates in order, as many to a frame as `maxFrame` allows,
// every frame but the last marked `more`, the last one carrying the count of all updates. An
// empty transaction is one frame. Empty (no frames) when an update does not fit a frame of its
// own.
std::vector<std::string> encodeTransaction(uint64_t txnId,
                                           const std::vector<velorn::kiv::harrowdb::MonitorUpdateMsg>& updates,
                                           bool initialSync, uint32_t maxFrame = kMaxFrameBytes);

// Incremental decoder: bytes go in as they arrive, whole frame bodies come out.
class FrameDecoder {
 public:
  enum class Result { kFrame, kNeedMore, kOversized };

  explicit FrameDecoder(uint32_t maxFrame = kMaxFrameBytes) : maxFrame(maxFrame) {}

  void feed(const char* data, size_t len) { buffer.append(data, len); }
  // kFrame: `body` holds the next frame's bytes. kOversized: the next header announces more
  // than the cap (`announced` tells how much); the decoder stays in that state.
  Result next(std::string* body, uint32_t* announced = nullptr);
  size_t buffered() const { return buffer.size() - offset; }

 private:
  uint32_t maxFrame;
  std::string buffer;
  size_t offset = 0;
};

// Parses one frame body; false for bytes that are not a WireMsg or carry no known body.
bool parseWireMsg(const std::string& body, velorn::kiv::harrowdb::WireMsg* msg);

}  // namespace harrowdb
}  // namespace kiv
