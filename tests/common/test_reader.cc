// The bounded byte reader: exact reads, short buffers that end a parse, no read outside.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/reader.h"

namespace {

using kiv::ByteReader;

TEST(ByteReader, ReadsBothByteOrders) {
  const uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                       0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  ByteReader r(b, sizeof b);
  uint8_t v8 = 0;
  uint16_t v16 = 0, w16 = 0;
  uint32_t v24 = 0, v32 = 0, w32 = 0;
  uint64_t w64 = 0;
  ASSERT_TRUE(r.u8(v8) && r.be16(v16) && r.be24(v24) && r.be32(v32) && r.le16(w16) &&
              r.le32(w32) && r.le64(w64));
  EXPECT_EQ(v8, 0x01);
  EXPECT_EQ(v16, 0x0203);
  EXPECT_EQ(v24, 0x040506u);
  EXPECT_EQ(v32, 0x0708090Au);
  EXPECT_EQ(w16, 0x0C0B);
  EXPECT_EQ(w32, 0x100F0E0Du);
  EXPECT_EQ(w64, 0x1817161514131211ull);
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(r.ok());
}

// Every read on a buffer one byte too short fails, leaves the reader empty and failed, and a
// later read fails too (a short buffer ends the parse).
TEST(ByteReader, ShortBufferEndsTheParse) {
  struct Case {
    const char* name;
    size_t need;
    bool (*read)(ByteReader&);
  } cases[] = {
      {"u8", 1, [](ByteReader& r) { uint8_t v; return r.u8(v); }},
      {"be16", 2, [](ByteReader& r) { uint16_t v; return r.be16(v); }},
      {"be24", 3, [](ByteReader& r) { uint32_t v; return r.be24(v); }},
      {"be32", 4, [](ByteReader& r) { uint32_t v; return r.be32(v); }},
      {"le16", 2, [](ByteReader& r) { uint16_t v; return r.le16(v); }},
      {"le32", 4, [](ByteReader& r) { uint32_t v; return r.le32(v); }},
      {"le64", 8, [](ByteReader& r) { uint64_t v; return r.le64(v); }},
      {"skip", 5, [](ByteReader& r) { return r.skip(5); }},
      {"bytes", 6, [](ByteReader& r) { const uint8_t* p; return r.bytes(6, p); }},
      {"copy", 3, [](ByteReader& r) { uint8_t o[3]; return r.copy(o, 3); }},
      {"sub", 7, [](ByteReader& r) { ByteReader s; return r.sub(7, s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly sized heap buffers: the sanitizer build catches a read past them.
    std::unique_ptr<uint8_t[]> full(new uint8_t[c.need]());
    ByteReader ok(full.get(), c.need);
    EXPECT_TRUE(c.read(ok));
    EXPECT_TRUE(ok.empty());
    EXPECT_TRUE(ok.ok());

    std::unique_ptr<uint8_t[]> shortBuf(new uint8_t[c.need - 1 + 1]());
    ByteReader r(shortBuf.get(), c.need - 1);
    EXPECT_FALSE(c.read(r));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
    uint8_t v;
    EXPECT_FALSE(r.u8(v));
  }
}

TEST(ByteReader, NullAndEmptyInput) {
  ByteReader r(static_cast<const uint8_t*>(nullptr), 10);
  EXPECT_EQ(r.remaining(), 0u);
  uint8_t v;
  EXPECT_FALSE(r.u8(v));
  ByteReader e;
  EXPECT_TRUE(e.skip(0));
  EXPECT_FALSE(e.peek8(0, v));
  EXPECT_TRUE(e.startsWith("", 0));
}

TEST(ByteReader, LookAheadAndViewsStayInside) {
  const uint8_t b[] = {'G', 'E', 'T', ' ', 0x12, 0x34};
  ByteReader r(b, sizeof b);
  uint8_t v8 = 0;
  uint16_t v16 = 0;
  uint32_t v32 = 0;
  EXPECT_TRUE(r.startsWith("GET ", 4));
  EXPECT_FALSE(r.startsWith("GET /xx", 7));
  EXPECT_TRUE(r.peekBe16(4, v16));
  EXPECT_EQ(v16, 0x1234);
  EXPECT_TRUE(r.peekLe16(4, v16));
  EXPECT_EQ(v16, 0x3412);
  EXPECT_FALSE(r.peekBe16(5, v16));
  EXPECT_FALSE(r.peekBe16(size_t(-1), v16));  // no wrap-around of at + 2
  EXPECT_FALSE(r.peekBe32(3, v32));
  EXPECT_FALSE(r.peek8(6, v8));
  EXPECT_TRUE(r.ok());  // look-ahead never fails the reader
  EXPECT_EQ(r.remaining(), 6u);

  ByteReader tail = r.from(4);
  EXPECT_EQ(tail.remaining(), 2u);
  EXPECT_TRUE(r.from(6).empty());
  EXPECT_FALSE(r.from(7).ok());
  ByteReader cut = r;
  cut.limit(3);
  EXPECT_EQ(cut.remaining(), 3u);
  cut.limit(100);
  EXPECT_EQ(cut.remaining(), 3u);

  EXPECT_EQ(r.find(' '), 3u);
  EXPECT_EQ(r.find(' ', 3), ByteReader::npos);  // only the first 3 bytes are searched
  EXPECT_EQ(r.find('x'), ByteReader::npos);
  EXPECT_EQ(ByteReader().find(0), ByteReader::npos);

  ByteReader sub;
  ASSERT_TRUE(r.sub(4, sub));
  EXPECT_EQ(sub.remaining(), 4u);
  EXPECT_EQ(r.remaining(), 2u);
  EXPECT_TRUE(sub.skip(4));
  EXPECT_FALSE(sub.skip(1));
  EXPECT_EQ(r.remaining(), 2u);  // a sub-reader's failure stays its own
}

}  // namespace
