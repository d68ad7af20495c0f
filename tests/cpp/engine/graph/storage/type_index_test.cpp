/*
 * Checks how a node type's list is found and changed when it may live in packed base bytes, be
 * hidden by the shadow set, or sit in an owned layer of levels. Reads report the shape they found,
 * and a missing, hidden or out-of-range type gives no list, which differs from an empty one. The
 * first write, or a position lookup, moves a base type into the owned map. Copies of an index
 * share data, so several tests keep a second holder and confirm that it sees no change.
 */
#include "engine/graph/storage/type_index.h"

#include <gtest/gtest.h>

namespace tovlex {
namespace {

// Writes each node as four bytes, lowest first, after `skew` filler bytes. With skew 1, node 4
// becomes EE 04 00 00 00, so the numbers start at an unaligned offset.
std::vector<std::uint8_t> packed(std::initializer_list<std::uint32_t> nodes, std::size_t skew = 0) {
  std::vector<std::uint8_t> out(skew, 0xEE);
  for (std::uint32_t n : nodes) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  return out;
}

// A base holding Film at an odd offset (3 nodes), Empty with count 0 and Broken past the end.
TypeIndex index_with_base() {
  auto base = make_arc<TypeIndexFile>();
  const std::vector<std::uint8_t> bytes = packed({4, 9, 12}, 1);
  base.get_mut()->region.assign(bytes.begin(), bytes.end());
  // Entries are a byte offset and a node count. The region is 1 + 3 * 4 = 13 bytes, which Film
  // fills exactly.
  base.get_mut()->entries["Film"] = {1, 3};
  base.get_mut()->entries["Empty"] = {0, 0};
  // Would need bytes 5 to 16, but the region ends after byte 12.
  base.get_mut()->entries["Broken"] = {5, 3};
  // The end of this range, offset plus 4, wraps round to 1, so a bounds check that simply adds the
  // two would accept it.
  base.get_mut()->entries["Huge"] = {UINT64_MAX - 2, 1};
  TypeIndex index;
  index.base = base;
  return index;
}

TEST(TypeIndexRead, ShapesOfTheNodeList) {
  TypeIndex index = index_with_base();
  auto film = nodes_of_type(index, "Film");
  ASSERT_TRUE(film);
  EXPECT_EQ(film->shape(), NodeList::Shape::Packed);
  EXPECT_EQ(film->packed_bytes().size(), 12u);
  EXPECT_EQ(film->to_vec(), (std::vector<std::uint32_t>{4, 9, 12}));

  auto empty = nodes_of_type(index, "Empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_FALSE(nodes_of_type(index, "Broken"));
  EXPECT_FALSE(nodes_of_type(index, "Huge"));
  EXPECT_FALSE(nodes_of_type(index, "Unknown"));

  // The base entry is still there; the shadow name alone hides it from reads.
  index.shadow.insert("Film");
  EXPECT_FALSE(nodes_of_type(index, "Film"));

  // An owned layer without levels still counts as a present type, so the result is an empty chunk
  // list and not a missing one.
  index.owned["NoLevel"] = TypeIndexLayer();
  auto none = nodes_of_type(index, "NoLevel");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->shape(), NodeList::Shape::Chunks);
  EXPECT_TRUE(none->chunk_list().empty());

  TypeIndexLayer three;
  for (auto part : {TypeIndexLevel{1, 2}, TypeIndexLevel{5}, TypeIndexLevel{7, 8, 9}}) {
    three.levels.push_back(make_arc<TypeIndexLevel>(part));
  }
  index.owned["Three"] = three;
  auto chunks = nodes_of_type(index, "Three");
  EXPECT_EQ(chunks->chunk_list().size(), 3u);
  EXPECT_EQ(chunks->size(), 6u);
  EXPECT_EQ(chunks->to_vec(), (std::vector<std::uint32_t>{1, 2, 5, 7, 8, 9}));
}

TEST(TypeIndexRead, FirstWriteMovesABaseTypeIntoTheOwnedMap) {
  TypeIndex index = index_with_base();
  // Shares the base with `index`, so the write below must leave the packed list of three nodes as
  // it was.
  TypeIndex snapshot = index;
  type_index_entry(index, "Film").push_back(20);
  auto film = nodes_of_type(index, "Film");
  EXPECT_EQ(film->shape(), NodeList::Shape::Plain);
  EXPECT_EQ(film->to_vec(), (std::vector<std::uint32_t>{4, 9, 12, 20}));
  EXPECT_EQ(nodes_of_type(snapshot, "Film")->size(), 3u);

  // A shadowed type starts over, empty, and leaves the shadow set.
  index.shadow.insert("Empty");
  type_index_entry(index, "Empty").push_back(1);
  EXPECT_FALSE(index.shadow.contains("Empty"));
  EXPECT_EQ(nodes_of_type(index, "Empty")->to_vec(), (std::vector<std::uint32_t>{1}));
}

TEST(TypeIndexRead, WritingAFlattenedLayerLeavesSharersAlone) {
  TypeIndex index;
  type_index_entry(index, "T") = {1, 2, 3};
  TypeIndex copy = index;
  type_index_entry(copy, "T").push_back(4);
  EXPECT_EQ(nodes_of_type(index, "T")->size(), 3u);
  EXPECT_EQ(nodes_of_type(copy, "T")->size(), 4u);
}

TEST(TypeIndexRead, Positions) {
  using Positions = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
  TypeIndex index = index_with_base();
  const std::vector<std::uint32_t> none;
  // Asking for no nodes succeeds with an empty result even for an unknown type, whereas asking for
  // a node there fails.
  EXPECT_EQ(type_index_positions(index, "Unknown", none), Positions{});
  const std::vector<std::uint32_t> missing{9, 5};
  // One absent node fails the whole request: 9 is in Film, 5 is not.
  EXPECT_FALSE(type_index_positions(index, "Film", missing));
  const std::vector<std::uint32_t> twice{9, 9};
  EXPECT_FALSE(type_index_positions(index, "Film", twice));
  const std::vector<std::uint32_t> unknown{1};
  EXPECT_FALSE(type_index_positions(index, "Unknown", unknown));
  const std::vector<std::uint32_t> given{12, 4};
  // Pairs are position then node, sorted by position and not in the order asked: 4 sits at 0 and
  // 12 at 2.
  EXPECT_EQ(type_index_positions(index, "Film", given), (Positions{{0, 4}, {2, 12}}));
  // The call moved the type into the owned map.
  EXPECT_EQ(nodes_of_type(index, "Film")->shape(), NodeList::Shape::Plain);
}

TEST(TypeIndexLayer, MergeOwnedLevelsFoldsTheOwnedTopOnly) {
  // Each case: the levels bottom-up, which of them another copy holds, and the level sizes after.
  struct Case {
    const char* name;
    // In these cases the fold starts at the lowest level nobody else holds and takes in everything
    // above it. With only the bottom shared, {5} and {7, 8, 9} become one level of 4; with only
    // the middle shared, all three become one of 6.
    std::vector<bool> shared;
    std::vector<std::size_t> sizes_after;
  };
  const std::vector<TypeIndexLevel> parts = {{1, 2}, {5}, {7, 8, 9}};
  const Case cases[] = {
      {"all owned: one level", {false, false, false}, {6}},
      {"shared bottom: the two above fold", {true, false, false}, {2, 4}},
      {"shared middle: copied into the fold, kept for its holder", {false, true, false}, {6}},
      {"only the top owned: unchanged", {true, true, false}, {2, 1, 3}},
      {"nothing owned: unchanged", {true, true, true}, {2, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypeIndexLayer layer;
    std::vector<Arc<TypeIndexLevel>> holders;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      layer.levels.push_back(make_arc<TypeIndexLevel>(parts[k]));
      // This extra handle is what makes the level shared, so it has to exist before the merge
      // runs.
      if (c.shared[k]) holders.push_back(layer.levels.back());
    }
    layer.merge_owned_levels();
    std::vector<std::size_t> sizes;
    std::vector<std::uint32_t> all;
    for (const auto& level : layer.levels) {
      sizes.push_back(level->size());
      all.insert(all.end(), level->begin(), level->end());
    }
    EXPECT_EQ(sizes, c.sizes_after);
    // Whatever was folded, reading the levels bottom-up must give the same nodes in the same
    // order.
    EXPECT_EQ(all, (std::vector<std::uint32_t>{1, 2, 5, 7, 8, 9}));
    // A level another copy holds is never changed.
    std::size_t h = 0;
    // `holders` has entries for shared levels only, so `h` advances separately from `k`.
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (c.shared[k]) EXPECT_EQ(*holders[h++], parts[k]);
    }
  }
}

}  // namespace
}  // namespace tovlex
