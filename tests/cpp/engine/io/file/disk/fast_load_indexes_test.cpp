/*
 * Builds type-index and id-index files byte by byte in memory and checks how the fast_load readers
 * treat them. The helpers append to a byte vector, and the tests then patch or cut the result so
 * that one rule fails at a time. Three outcomes are kept apart: a parsed map, which may be empty;
 * a false result for input that is not taken; and an engine error with an exact message. The
 * fixture's interner supplies the type keys, so the same interner must be handed to the reader for
 * them to resolve.
 */
#include "engine/io/file/disk/fast_load_indexes.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/datatypes/string_interner.h"
#include "test_support/engine_error.h"

namespace tovlex {
namespace {

using test_support::engine_error;
using FlBytes = std::vector<std::uint8_t>;

// Appends the low width bytes of v, least significant first: v = 0x0102 with width 4 gives 02 01
// 00 00. Width must not exceed 8, since a shift by 64 or more is undefined.
void fl_put(FlBytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// With the eight-character magics used here the header is 16 bytes: version at byte 8, count at
// byte 12. The patched indexes in the tests depend on these positions.
FlBytes fl_header(std::string_view magic, std::uint32_t version, std::uint32_t count) {
  FlBytes out(magic.begin(), magic.end());
  fl_put(out, version, 4);
  fl_put(out, count, 4);
  return out;
}

// (key, node lists) laid out as the type file; n overrides the node count when given.
FlBytes fl_type_file(const std::vector<std::pair<std::uint64_t, std::vector<std::uint32_t>>>& types,
                     std::optional<std::uint64_t> n = std::nullopt) {
  std::uint64_t total = 0;
  for (const auto& t : types) total += t.second.size();
  FlBytes out = fl_header("TVXTIDX1", 1, static_cast<std::uint32_t>(types.size()));
  // An override changes only this number; the offsets and nodes below still describe the real
  // lists, which is how a test makes the header disagree with the body.
  fl_put(out, n.value_or(total), 8);
  for (const auto& t : types) fl_put(out, t.first, 8);
  std::uint64_t at = 0;
  fl_put(out, 0, 8);
  // Running end offsets, one more entry than there are types: lists of 2 and 3 nodes give 0, 2, 5,
  // so type i owns nodes from offsets[i] up to offsets[i+1].
  for (const auto& t : types) fl_put(out, at += t.second.size(), 8);
  for (const auto& t : types)
    for (std::uint32_t node : t.second) fl_put(out, node, 4);
  return out;
}

// An integer id block: (id, node) pairs in the given order.
void fl_int_block(FlBytes& out, std::uint64_t key,
                  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ids) {
  fl_put(out, key, 8);
  // Tag 0 marks an integer block; seven zero bytes pad it so the count starts 16 bytes into the
  // block.
  out.push_back(0);
  out.insert(out.end(), 7, 0);
  fl_put(out, ids.size(), 8);
  // All ids come first, then all nodes, so pairs {5,0}, {9,3} are stored as 5, 9, 0, 3.
  for (const auto& p : ids) fl_put(out, p.first, 4);
  for (const auto& p : ids) fl_put(out, p.second, 4);
}

class FastLoadIndexesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = interner_.intern("A").as_u64();
    b_ = interner_.intern("B").as_u64();
    // The readers demand strictly increasing type keys, so the smaller must be a_. The names are
    // looked up after the swap and stay matched to their keys, whichever string got the smaller
    // one.
    if (b_ < a_) std::swap(a_, b_);
    first_ = *interner_.find(InternedKey(a_));
    second_ = *interner_.find(InternedKey(b_));
  }
  StringInterner interner_;
  std::uint64_t a_ = 0, b_ = 0;
  std::string first_, second_;
};

TEST_F(FastLoadIndexesTest, TypeIndexFileParsesAndNamesEachBrokenRule) {
  const auto parsed = fast_load::read_type_indices(fl_type_file({{a_, {1, 4}}, {b_, {0, 2, 3}}}),
                                                   interner_);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at(first_), (std::vector<std::uint32_t>{1, 4}));
  EXPECT_EQ(parsed->at(second_), (std::vector<std::uint32_t>{0, 2, 3}));
  // Zero types is still a valid file: the result is present but empty, unlike the false results
  // below.
  EXPECT_TRUE(fast_load::read_type_indices(fl_type_file({}), interner_)->empty());

  // Not this format: no error, the loader just falls back.
  FlBytes short_file = fl_type_file({});
  // One byte less than the 24 bytes of magic, version, count and node total.
  short_file.resize(23);
  FlBytes other_magic = fl_type_file({});
  other_magic[7] = '2';
  for (const FlBytes& bytes : {short_file, other_magic})
    EXPECT_FALSE(fast_load::read_type_indices(bytes, interner_));

  FlBytes bad_version = fl_type_file({});
  bad_version[8] = 2;
  FlBytes five_missing = fl_type_file({}, 5);
  FlBytes five_unowned = fl_type_file({}, 5);
  // Five zero nodes of 4 bytes make the size agree with N = 5, so the check reached is the final
  // offset, still 0.
  five_unowned.resize(five_unowned.size() + 20, 0);
  FlBytes offset_not_zero = fl_type_file({{a_, {1}}});
  // Byte 32 is the low byte of offsets[0]: 24 header bytes plus one 8-byte key.
  offset_not_zero[32] = 1;
  FlBytes past_n = fl_type_file({{a_, {1}}, {b_, {2}}});
  past_n[24 + 16 + 8] = 3;  // offsets[1] beyond N = 2
  // In the overflow row, 2^62 nodes times 4 bytes wraps to 0 in 64 bits, so an unchecked product
  // would match this file's empty node array.
  const std::vector<std::pair<FlBytes, std::string>> cases = {
      {bad_version, "unsupported type_indices.bin.zst version"},
      {fl_type_file({}, std::uint64_t{1} << 62), "type index node array size overflow"},
      {five_missing, "type_indices.bin.zst size does not match header"},
      {five_unowned, "type index final offset disagrees with node count"},
      {offset_not_zero, "type index offsets must start at zero"},
      {fl_type_file({{a_, {1}}, {a_, {2}}}), "type index keys are not strictly increasing"},
      {past_n, "type index offsets are not monotonic or contained"},
      {fl_type_file({{a_ ^ 1, {1}}}), "type index contains an unresolved type key"},
      {fl_type_file({{a_, {3, 3}}}), "type index node ids are not strictly increasing"},
  };
  for (const auto& [bytes, message] : cases)
    EXPECT_EQ(engine_error([&] { fast_load::read_type_indices(bytes, interner_); }).message(),
              message);
  // The same well-formed bytes fail when the interner does not know the key.
  StringInterner empty;
  EXPECT_EQ(engine_error([&] { fast_load::read_type_indices(fl_type_file({{a_, {1}}}), empty); })
                .message(),
            "type index contains an unresolved type key");
}

TEST_F(FastLoadIndexesTest, IdIndexFileParsesAndNamesEachBrokenRule) {
  FlBytes good = fl_header("TVXIIDX1", 1, 2);
  fl_int_block(good, a_, {{5, 0}, {9, 3}});
  fl_int_block(good, b_, {});
  const auto parsed = fast_load::read_id_indices(good, interner_);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at(first_).at(Value::unique_id(9)), 3u);
  EXPECT_EQ(parsed->at(first_).size(), 2u);
  EXPECT_TRUE(parsed->at(second_).empty());
  EXPECT_TRUE(fast_load::read_id_indices(fl_header("TVXIIDX1", 1, 0), interner_)->empty());

  // A general block, well formed, makes the whole file not taken even after a good block.
  FlBytes general = fl_header("TVXIIDX1", 1, 2);
  fl_int_block(general, a_, {{1, 1}});
  fl_put(general, b_, 8);
  general.push_back(1);
  general.insert(general.end(), 7, 0);
  fl_put(general, 0, 8);
  fl_put(general, 2, 8);
  general.push_back(0);
  general.push_back(0);
  EXPECT_FALSE(fast_load::read_id_indices(general, interner_));
  // One byte short of the 16-byte header is not taken, without an error.
  EXPECT_FALSE(fast_load::read_id_indices(FlBytes(15, 0), interner_));

  FlBytes trailing = fl_header("TVXIIDX1", 1, 0);
  trailing.push_back(0);
  FlBytes bad_version = fl_header("TVXIIDX1", 2, 0);
  FlBytes repeated_id = fl_header("TVXIIDX1", 1, 1);
  fl_int_block(repeated_id, a_, {{5, 0}, {5, 1}});
  // Cut from the file with the repeated id, yet the expected message is truncation: the block's
  // length is checked before its id order.
  FlBytes cut_block = repeated_id;
  cut_block.resize(cut_block.size() - 1);
  FlBytes kind7 = fl_header("TVXIIDX1", 1, 1);
  fl_int_block(kind7, a_, {});
  // The tag byte follows the 16-byte header and the 8-byte key.
  kind7[16 + 8] = 7;
  FlBytes same_keys = fl_header("TVXIIDX1", 1, 2);
  fl_int_block(same_keys, a_, {});
  fl_int_block(same_keys, a_, {});
  FlBytes unresolved = fl_header("TVXIIDX1", 1, 1);
  fl_int_block(unresolved, a_ ^ 1, {});
  // The header promises two blocks and only one follows.
  FlBytes too_many = fl_header("TVXIIDX1", 1, 2);
  fl_int_block(too_many, a_, {});
  FlBytes general_cut = fl_header("TVXIIDX1", 1, 1);
  fl_put(general_cut, a_, 8);
  general_cut.push_back(1);
  general_cut.insert(general_cut.end(), 7, 0);
  fl_put(general_cut, 0, 8);
  // Announces a 4-byte blob with nothing after it; the well-formed general block above announces 2
  // and supplies both bytes.
  fl_put(general_cut, 4, 8);
  const std::vector<std::pair<FlBytes, std::string>> cases = {
      {bad_version, "unsupported id_indices.bin.zst version"},
      {trailing, "id_indices.bin.zst has trailing bytes"},
      {repeated_id, "id index integer keys are not strictly increasing"},
      {cut_block, "id_indices Integer block truncated"},
      {kind7, "id_indices unknown variant tag 7"},
      {same_keys, "id index type keys are not strictly increasing"},
      {unresolved, "id index contains an unresolved type key"},
      {too_many, "id_indices.bin.zst directory count is truncated"},
      {general_cut, "id_indices General blob truncated"},
  };
  for (const auto& [bytes, message] : cases)
    EXPECT_EQ(engine_error([&] { fast_load::read_id_indices(bytes, interner_); }).message(),
              message);
}

}  // namespace
}  // namespace tovlex
