// Framing of the database stream: lengths, partial input, several frames per read, the cap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/harrowdb/frame.h"

namespace {

using kiv::harrowdb::FrameDecoder;
using Result = FrameDecoder::Result;

// The header counts the body alone, so frame("") is a bare header of length 0 and still decodes as
// a frame.
std::string frame(const std::string& body) {
  return kiv::harrowdb::frameHeader(static_cast<uint32_t>(body.size())) + body;
}

TEST(HarrowdbFrame, Decoding) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;  // fed one after the other
    std::vector<std::string> frames;  // expected bodies, in order
    Result last;                      // what next() says after the last frame
    // Limit on the body, header not counted: with a cap of 100, a body of 100 bytes passes and one
    // of 101 is refused.
    uint32_t cap;
  };
  const std::string big(100, 'x');
  // Pieces with zero bytes give their length explicitly, since a plain literal would stop at the
  // first zero. In the third row from the top the header arrives as 0 0 and 0 3, announcing 3
  // bytes, and "ab" then "c" complete them. The partial frame of six bytes is the whole header
  // plus "th", 2 of the 5 bytes announced.
  const std::vector<Row> rows = {
      {"nothing", {}, {}, Result::kNeedMore, 1024},
      {"header only in parts",
       {std::string("\0\0", 2), std::string("\0\3", 2), "ab"},
       {},
       Result::kNeedMore,
       1024},
      {"one frame in parts",
       {std::string("\0\0", 2), std::string("\0\3", 2), "ab", "c"},
       {"abc"},
       Result::kNeedMore,
       1024},
      {"two frames and a partial one in one read",
       {frame("one") + frame("") + frame("three").substr(0, 6)},
       {"one", ""},
       Result::kNeedMore,
       1024},
      {"exactly the cap", {frame(big)}, {big}, Result::kNeedMore, 100},
      {"one byte over the cap", {frame(big + "y")}, {}, Result::kOversized, 100},
      {"a frame then an oversized header",
       {frame("ok") + kiv::harrowdb::frameHeader(0xffffffffu)},
       {"ok"},
       Result::kOversized,
       1024},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FrameDecoder decoder(row.cap);
    std::vector<std::string> got;
    std::string body;
    // Stands as the result for the row without pieces, where next() is not called at all.
    Result r = Result::kNeedMore;
    for (const std::string& piece : row.pieces) {
      // Drained after each piece, because one piece may complete several frames. The loop leaves r
      // at the first result that is not a frame, which is what the row's last value is compared
      // with.
      decoder.feed(piece.data(), piece.size());
      while ((r = decoder.next(&body)) == Result::kFrame) got.push_back(body);
    }
    EXPECT_EQ(got, row.frames);
    EXPECT_EQ(r, row.last);
  }
}

TEST(HarrowdbFrame, WireMessages) {
  velorn::kiv::harrowdb::WireMsg msg;
  msg.mutable_hello()->set_client_name("lumo");
  std::string encoded = kiv::harrowdb::encodeFrame(msg);
  ASSERT_GT(encoded.size(), kiv::harrowdb::kFrameHeaderBytes);
  velorn::kiv::harrowdb::WireMsg back;
  // The decoder hands out bodies without their header, so the four header bytes are cut off here
  // too.
  EXPECT_TRUE(kiv::harrowdb::parseWireMsg(encoded.substr(4), &back));
  EXPECT_EQ(back.hello().client_name(), "lumo");
  EXPECT_FALSE(kiv::harrowdb::parseWireMsg(std::string("\x0a\xff\xff\xff\xff\x0f", 6), &back));
  EXPECT_FALSE(
      kiv::harrowdb::parseWireMsg(std::string("\xf8\x07\x01", 3), &back));  // no known member
  // An empty body is a valid frame for the decoder but not a message for the parser.
  EXPECT_FALSE(kiv::harrowdb::parseWireMsg("", &back));
}

// A transaction goes in as many frames as it takes, each within the cap; every frame but the last
// says more follow, and the last carries the count of updates of all of them.
TEST(HarrowdbFrame, TransactionsSplitIntoFrames) {
  namespace pb = velorn::kiv::harrowdb;
  // The index at the start of each body makes the updates distinct, so a lost, repeated or swapped
  // one shows in the final comparison.
  auto updates = [](size_t n, size_t bodyBytes) {
    std::vector<pb::MonitorUpdateMsg> out(n);
    for (size_t i = 0; i < n; ++i) {
      out[i].set_object_type(129);
      out[i].set_object_body(std::to_string(i) + std::string(bodyBytes, 'b'));
    }
    return out;
  };
  struct Row {
    const char* name;
    std::vector<pb::MonitorUpdateMsg> updates;
    bool initialSync;
    uint32_t cap;
    size_t frames;  // 0: none, the transaction cannot be framed
  };
  // The frame counts follow from the sizes: 30 bodies of 80 bytes are 2400 bytes of filler, more
  // than two frames of 1024 can hold, and two bodies of 900 cannot share one. The empty
  // transaction still takes a frame, since the receiver has to learn of its end.
  const std::vector<Row> rows = {
      {"empty", {}, true, 1024, 1},
      {"within one frame", updates(5, 50), false, 1024, 1},
      {"three frames", updates(30, 80), true, 1024, 3},
      {"an update that fits a frame alone", updates(3, 900), false, 1024, 3},
      {"an update larger than a frame", updates(3, 1100), false, 1024, 0},
      {"the default cap", updates(3, 2u << 20), true, kiv::harrowdb::kMaxFrameBytes, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto frames =
        kiv::harrowdb::encodeTransaction(42, row.updates, row.initialSync, row.cap);
    ASSERT_EQ(frames.size(), row.frames);
    if (frames.empty()) continue;
    // Built with the same cap the encoder was given, so a frame that exceeds it fails as oversized
    // below.
    FrameDecoder decoder(row.cap);
    std::vector<pb::MonitorUpdateMsg> got;
    for (size_t i = 0; i < frames.size(); ++i) {
      decoder.feed(frames[i].data(), frames[i].size());
      std::string body;
      ASSERT_EQ(decoder.next(&body), Result::kFrame);
      pb::WireMsg msg;
      ASSERT_TRUE(kiv::harrowdb::parseWireMsg(body, &msg));
      const auto& txn = msg.transaction();
      EXPECT_EQ(txn.txn_id(), 42u);
      EXPECT_EQ(txn.initial_sync(), row.initialSync);
      const bool last = i + 1 == frames.size();
      EXPECT_EQ(txn.more(), !last);
      // Presence is checked apart from the value: the empty transaction has a count of 0 and must
      // still carry it.
      EXPECT_EQ(txn.has_update_count(), last);
      if (last) {
        EXPECT_EQ(txn.update_count(), row.updates.size());
      }
      got.insert(got.end(), txn.update().begin(), txn.update().end());
    }
    ASSERT_EQ(got.size(), row.updates.size());
    // Generated messages have no equality operator, so their serialised bytes are compared,
    // position by position.
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i].SerializeAsString(), row.updates[i].SerializeAsString()) << i;
  }
}

}  // namespace
