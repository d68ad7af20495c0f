/*
 * Feeds hand-built column files to string_column_fault and pins the exact fault text for each kind
 * of damage. uc_test_file supplies the bytes, and a StrColMeta says where the text, end offsets
 * and null bytes lie in them.
 */
#include "engine/io/file/disk/unified_columns.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovlex {
namespace {

// "a" then "é" (two bytes): two rows ending at 1 and 3, then their end offsets and null bytes.
std::vector<std::uint8_t> uc_test_file(std::uint64_t end0, std::uint64_t end1, bool bad_text = false) {
  // The result has 21 bytes: text at 0 to 2, two little-endian 64-bit offsets at 3 to 18, null
  // bytes at 19 and 20.
  std::vector<std::uint8_t> f = {'a', 0xC3, 0xA9};
  // 0xFF never occurs in UTF-8, so the text is invalid while every offset stays in range.
  if (bad_text) f[1] = 0xFF;
  for (std::uint64_t e : {end0, end1})
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(e >> (8 * i)));
  f.push_back(0);
  f.push_back(0);
  return f;
}

TEST(UnifiedColumnFile, StringColumnChecksNameTheFault) {
  const StrColMeta good{{0, 3}, {3, 16}, {19, 2}};
  StrColMeta short_offsets = good;
  // Two rows need 16 bytes of offsets.
  short_offsets.offsets.len = 15;
  StrColMeta past_file = good;
  past_file.data.len = 40;
  StrColMeta overflowing = good;
  // Adding the length 2 would wrap to 1, which looks like a position inside the file.
  overflowing.nulls.offset = UINT64_MAX;
  struct Case {
    std::vector<std::uint8_t> file;
    StrColMeta column;
    std::uint32_t rows;
    std::optional<std::string> fault;
  };
  const std::vector<Case> cases = {
      {uc_test_file(1, 3), good, 2, std::nullopt},
      {uc_test_file(1, 3), StrColMeta{}, 7, std::nullopt},
      {uc_test_file(1, 3), short_offsets, 2, "offsets region too small for the row count"},
      {uc_test_file(2, 3), good, 2, "offset at row 0 splits a UTF-8 code point"},
      {uc_test_file(1, 4), good, 2, "non-monotonic or out-of-range offset at row 1"},
      {uc_test_file(3, 1), good, 2, "non-monotonic or out-of-range offset at row 1"},
      {uc_test_file(1, 3), past_file, 2, "data region extends past the file"},
      {uc_test_file(1, 3), overflowing, 2, "nulls region offset + length overflows"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(unified_columns::string_column_fault(c.file, c.column, c.rows), c.fault)
        << (c.fault ? *c.fault : "valid");
  const auto bad = unified_columns::string_column_fault(uc_test_file(1, 3, true), good, 2);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->rfind("invalid UTF-8: ", 0), 0u) << *bad;
}

}  // namespace
}  // namespace tovlex
