/*
 * Checks that the save walk skips stores without an index and yields the others one at a time in
 * list order, each with its index, a held lock and the slots overwritten since the build.
 */
#include "engine/graph/schema/index_save_walk.h"

#include <gtest/gtest.h>

namespace tovlex {
namespace {

EmbeddingStore store_with(std::uint64_t slots, bool indexed) {
  EmbeddingStore s(2, std::nullopt);
  for (std::uint64_t e = 0; e < slots; ++e) s.upsert(e, std::vector<float>{1.0f, 0.0f});
  // Installed after all the inserts, so the index covers each slot and only later overwrites count
  // as changed.
  if (indexed) s.install_index(HnswIndex{});
  return s;
}

TEST(IndexSaveWalkTest, YieldsIndexedStoresWithTheirChangedSlots) {
  EmbeddingStore plain = store_with(2, false);
  EmbeddingStore indexed = store_with(3, true);
  indexed.upsert(2, std::vector<float>{0.0f, 1.0f});  // overwrite of a covered slot
  indexed.upsert(0, std::vector<float>{0.5f, 0.5f});
  EmbeddingStore fresh = store_with(1, true);
  IndexDeltaSaveWalk walk({{"A", "a", &plain}, {"B", "b", &indexed}, {"C", "c", &fresh}});

  std::optional<IndexSaveItem> item = index_delta_snapshot_for_save(walk);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->type_name, "B");
  EXPECT_EQ(item->text_column, "b");
  // Slot 2 was written before slot 0, yet the slots come out in ascending order.
  EXPECT_EQ(item->changed_slots, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_NE(item->index.index, nullptr);
  EXPECT_TRUE(item->index.lock.owns_lock());
  // The item owns the lock on the index, so it is released before the walk moves on.
  item.reset();  // the writer is done with B's index

  item = index_delta_snapshot_for_save(walk);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->type_name, "C");
  EXPECT_TRUE(item->changed_slots.empty());
  item.reset();
  EXPECT_FALSE(index_delta_snapshot_for_save(walk).has_value());
}

}  // namespace
}  // namespace tovlex
