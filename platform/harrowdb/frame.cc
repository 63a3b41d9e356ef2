/*
 * Turns messages into length-prefixed frames and a stream of bytes back into message bodies.
 * encodeTransaction splits a long list of updates over several frames, closing one whenever the
 * next update would exceed the size budget. On the receiving side FrameDecoder cuts the bodies out
 * of its buffer and parseWireMsg interprets them, so a bad body and a bad length are told apart.
 */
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

// A successful result has at least the four header bytes, so an empty string can only mean
// failure.
std::string encodeFrame(const velorn::kiv::harrowdb::WireMsg& msg) {
  std::string body;
  if (!msg.SerializeToString(&body) || body.size() > kMaxFrameBytes) return std::string();
  return frameHeader(static_cast<uint32_t>(body.size())) + body;
}

namespace {

// Seven bits go into each byte: 127 takes one, 128 and 300 take two, and 0 still takes one.
size_t varintBytes(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Bytes a frame's body takes besides its updates, at most: the message's own tag and length,
// and the transaction's id, flags and count.
constexpr size_t kTransactionOverhead = (1 + 5) + (1 + 10) + 2 + 2 + (1 + 10);

}  // namespace

std::vector<std::string> encodeTransaction(
    uint64_t txnId, const std::vector<velorn::kiv::harrowdb::MonitorUpdateMsg>& updates,
    bool initialSync, uint32_t maxFrame) {
  std::vector<std::string> frames;
  if (maxFrame <= kTransactionOverhead) return frames;
  // The overhead adds up to 32 bytes, so a maxFrame of 100 leaves 68 for updates.
  const size_t budget = maxFrame - kTransactionOverhead;
  velorn::kiv::harrowdb::WireMsg msg;
  auto* txn = msg.mutable_transaction();
  size_t used = 0;
  // Closes the frame being filled, then clears the transaction for the next one; the id and flags
  // are therefore set again in every frame.
  auto flush = [&](bool last) {
    txn->set_txn_id(txnId);
    if (initialSync) txn->set_initial_sync(true);
    if (last) {
      txn->set_update_count(updates.size());
    } else {
      txn->set_more(true);
    }
    std::string body;
    if (!msg.SerializeToString(&body) || body.size() > maxFrame) return false;
    frames.push_back(frameHeader(static_cast<uint32_t>(body.size())) + body);
    txn->Clear();
    used = 0;
    return true;
  };
  for (const auto& update : updates) {
    const size_t length = update.ByteSizeLong();
    // Tag, length and content: an update of 200 bytes counts as 1 + 2 + 200 = 203.
    const size_t element = 1 + varintBytes(length) + length;
    if (element > budget) return {};
    // The test above ensures that an update fits an empty frame, so this flush happens only when
    // the frame already holds something.
    if (used + element > budget && !flush(false)) return {};
    *txn->add_update() = update;
    used += element;
  }
  // Runs for an empty list too, giving one frame with a count of 0.
  if (!flush(true)) return {};
  return frames;
}

FrameDecoder::Result FrameDecoder::next(std::string* body, uint32_t* announced) {
  ByteReader pending(buffer.data() + offset, buffered());
  uint32_t length = 0;
  // Nothing is consumed until the whole frame is there: offset stays put, and the next call reads
  // the header again.
  if (!pending.be32(length)) return Result::kNeedMore;
  if (announced) *announced = length;
  if (length > maxFrame) return Result::kOversized;
  const uint8_t* bytes = nullptr;
  if (!pending.bytes(length, bytes)) return Result::kNeedMore;
  // Copied out before the compaction below, which would invalidate the pointer into the buffer.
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
  // An empty body parses without error but sets no field, so it is refused here.
  return msg->body_case() != velorn::kiv::harrowdb::WireMsg::BODY_NOT_SET;
}

}  // namespace harrowdb
}  // namespace kiv
