#include "platform/harrowdb/frame.h"

#include "common/reader.h"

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
  if (!msg.SerializeToString(&body) || body.size() > kMaxFrameBytes) return std::string();
  return frameHeader(static_cast<uint32_t>(body.size())) + body;
}

FrameDecoder::Result FrameDecoder::next(std::string* body, uint32_t* announced) {
  ByteReader pending(buffer.data() + offset, buffered());
  uint32_t length = 0;
  if (!pending.be32(length)) return Result::kNeedMore;
  if (announced) *announced = length;
  if (length > maxFrame) return Result::kOversized;
  const uint8_t* bytes = nullptr;
  if (!pending.bytes(length, bytes)) return Result::kNeedMore;
  body->assign(reinterpret_cast<const char*>(bytes), length);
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
