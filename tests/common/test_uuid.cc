// Uuid text form, XOR hash and the set built on them.
#include <gtest/gtest.h>

#include <utility>

#include "common/uuid.h"

namespace {

// Builds an id that is zero except for the given (index, value) pairs, so {{8, 5}} sets only byte
// 8. Indexes must be 0 to 15.
Uuid bytes(std::initializer_list<std::pair<int, unsigned char>> set) {
  Uuid u{};
  for (const auto& p : set) u[p.first] = p.second;
  return u;
}

Uuid sequence() {
  Uuid u{};
  for (int i = 0; i < 16; ++i) u[i] = static_cast<unsigned char>(i);
  return u;
}

// Bytes are printed in storage order with no swapping inside a group: byte 8 set to 5 appears as
// the leading 05 of the fourth group.
TEST(UuidToString, MemoryOrderLowerCaseGroups) {
  Uuid ab;
  ab.fill(0xAB);
  const struct {
    Uuid id;
    const char* text;
  } rows[] = {
      {Uuid{}, "00000000-0000-0000-0000-000000000000"},
      {sequence(), "00010203-0405-0607-0809-0a0b0c0d0e0f"},
      {ab, "abababab-abab-abab-abab-abababababab"},
      {bytes({{8, 5}}), "00000000-0000-0000-0500-000000000000"},
      {bytes({{0, 0xff}, {15, 0x01}}), "ff000000-0000-0000-0000-000000000001"},
  };
  for (const auto& row : rows) EXPECT_EQ(UuidToString(row.id), row.text);
}

// Equal bits cancel, so 1 ^ 2 ^ 3 ^ 4 leaves 4, and the bytes 0 to 15 together leave 0. The
// position of a byte has no influence.
TEST(UuidXorHash, XorOfAllBytes) {
  const struct {
    Uuid id;
    std::size_t hash;
  } rows[] = {
      {sequence(), 0},
      {bytes({{7, 0x5a}}), 0x5a},
      {bytes({{8, 1}, {9, 2}, {10, 3}, {11, 4}}), 4},
      {bytes({{0, 0xff}, {1, 0x0f}}), 0xf0},
  };
  for (const auto& row : rows) EXPECT_EQ(UuidXorHash()(row.id), row.hash);
}

TEST(UuidSet, CollidingIdsAreKeptApart) {
  // Both ids hash to 1 ^ 2 = 3, so only a comparison of the full ids can keep them apart.
  const Uuid a = bytes({{0, 1}, {1, 2}});
  const Uuid b = bytes({{0, 2}, {1, 1}});
  ASSERT_EQ(UuidXorHash()(a), UuidXorHash()(b));
  UuidSet set;
  EXPECT_TRUE(set.insert(a).second);
  EXPECT_TRUE(set.insert(b).second);
  EXPECT_FALSE(set.insert(a).second);
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.count(a), 1u);
  EXPECT_EQ(set.count(b), 1u);
  EXPECT_EQ(set.count(bytes({{0, 3}})), 0u);  // same hash, absent
}

TEST(UuidSet, RangeInsertCopyAndMove) {
  UuidSet first{bytes({{8, 1}}), bytes({{8, 2}})};
  const UuidSet second{bytes({{8, 2}}), bytes({{8, 3}})};
  // The id with byte 8 set to 2 is in both sets and is held once, which makes 3 and not 4.
  first.insert(second.begin(), second.end());
  EXPECT_EQ(first.size(), 3u);

  UuidSet copy(first);
  copy.insert(bytes({{8, 4}}));
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(copy.size(), 4u);

  UuidSet moved(std::move(copy));
  EXPECT_EQ(moved.size(), 4u);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): the moved-from set is usable
  EXPECT_TRUE(copy.insert(bytes({{8, 9}})).second);
  EXPECT_EQ(copy.size(), 1u);

  copy = second;
  EXPECT_EQ(copy, second);
}

TEST(UuidSet, ManyIdsOnFewHashValues) {
  // 4096 ids on 256 hash values: growth and lookups stay correct.
  UuidSet set;
  // The low byte of i goes to byte 8 and the high byte, 0 to 15, to byte 9. All ids differ, yet
  // each of the 256 XOR values is shared by 16 of them.
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(set.insert(bytes({{8, static_cast<unsigned char>(i)}, {9, static_cast<unsigned char>(i >> 8)}})).second);
  EXPECT_EQ(set.size(), 4096u);
  // The bucket count has to follow the number of ids, not the number of distinct hash values.
  EXPECT_LE(set.load_factor(), 1.0f);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(set.count(bytes({{8, static_cast<unsigned char>(i)}, {9, static_cast<unsigned char>(i >> 8)}})), 1u);
}

}  // namespace
