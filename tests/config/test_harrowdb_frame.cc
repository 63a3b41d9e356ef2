// Framing of the database stream: lengths, partial input, several frames per read, the cap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/harrowdb/frame.h"

namespace {

using kiv::harrowdb::FrameDecoder;
using Result = FrameDecoder::Result;

// Prefixes the body with its length. The header counts the body alone, not its own four bytes, so
// "abc" is announced as 3 and the whole frame is 7 bytes long.
std::string frame(const std::string& body) {
  return kiv::harrowdb::frameHeader(static_cast<uint32_t>(body.size())) + body;
}

TEST(HarrowdbFrame, Decoding) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;  // fed one after the other
    std::vector<std::string> frames;  // expected bodies, in order
    Result last;                      // what next() says after the last frame
    uint32_t cap;
  };
  const std::string big(100, 'x');
  // In the row with two frames, the third is cut to 6 bytes: the 4-byte header and 2 of the 5 body
  // bytes, so the decoder has to wait. frame("") must still come out, as an empty body.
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
      // The decoder is drained after each piece, because one read can complete several frames and
      // next() hands out one at a time. r keeps the answer that ended the last drain.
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
  // parseWireMsg takes a bare body, so the four header bytes are cut off first.
  EXPECT_TRUE(kiv::harrowdb::parseWireMsg(encoded.substr(4), &back));
  EXPECT_EQ(back.hello().client_name(), "lumo");
  EXPECT_FALSE(kiv::harrowdb::parseWireMsg(std::string("\x0a\xff\xff\xff\xff\x0f", 6), &back));
  EXPECT_FALSE(
      kiv::harrowdb::parseWireMsg(std::string("\xf8\x07\x01", 3), &back));  // no known member
  // An empty body is refused here, although the decoder delivers one as a frame.
  EXPECT_FALSE(kiv::harrowdb::parseWireMsg("", &back));
}

}  // namespace
