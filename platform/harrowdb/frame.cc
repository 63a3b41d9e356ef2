/*
 * Turns a message into length-prefixed bytes and cuts a received stream back into message bodies.
 * The decoder appends arriving bytes to one buffer and moves an offset over it, so callers repeat
 * next() until it stops returning kFrame, then hand each body to parseWireMsg.
 */
#include "platform/harrowdb/frame.h"

namespace kiv {
namespace harrowdb {

std::string frameHeader(uint32_t length) {
  std::string header(kFrameHeaderBytes, '\0');
  header[0] = static_cast<char>((length >> 24) & 0xff);
  header[1] = static_cast<char>((length >> 16) & 0xff);
  header[2] = static_cast<char>((length >> 8) & 0xff);
  header[3] = static_cast<char>(length & 0xff);
  return header;
}

std::string encodeFrame(const velorn::kiv::harrowdb::WireMsg& msg) {
  std::string body;
  // A good frame has at least its 4 header bytes, so an empty result can only mean failure.
  if (!msg.SerializeToString(&body) || body.size() > kMaxFrameBytes) return std::string();
  return frameHeader(static_cast<uint32_t>(body.size())) + body;
}

FrameDecoder::Result FrameDecoder::next(std::string* body, uint32_t* announced) {
  if (buffered() < kFrameHeaderBytes) return Result::kNeedMore;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + offset);
  uint32_t length =
      (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  if (announced) *announced = length;
  // Tested before waiting for the body, so an excessive length is refused without buffering that
  // much. Neither early return moves offset, so the header is read again next time.
  if (length > maxFrame) return Result::kOversized;
  if (buffered() - kFrameHeaderBytes < length) return Result::kNeedMore;
  body->assign(buffer, offset + kFrameHeaderBytes, length);
  offset += kFrameHeaderBytes + length;
  // Compact once the consumed prefix dominates, so the buffer does not grow with the stream.
  if (offset > 65536 && offset * 2 > buffer.size()) {
    buffer.erase(0, offset);
    offset = 0;
  }
  return Result::kFrame;
}

bool parseWireMsg(const std::string& body, velorn::kiv::harrowdb::WireMsg* msg) {
  if (!msg->ParseFromString(body)) return false;
  return msg->body_case() != velorn::kiv::harrowdb::WireMsg::BODY_NOT_SET;
}

}  // namespace harrowdb
}  // namespace kiv
