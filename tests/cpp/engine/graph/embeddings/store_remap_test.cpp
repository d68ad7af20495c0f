/*
 * Checks how remap_store_keeping_index gives the entities of an embedding store new numbers and
 * what happens to its HNSW index. Dropping an entity leads to a rebuild with the old settings,
 * keeping them all leaves the index and its pending changes in place, and a store without an index
 * gains none. The index cases start from indexed_store, whose unusual settings would expose a fall
 * back to defaults.
 */
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/embeddings/hnsw_store.h"

namespace tovlex {
namespace {

using Vec = std::vector<float>;

// Entities 5, 6, 7 with distinct vectors and an index of non-default settings over them.
EmbeddingStore indexed_store() {
  EmbeddingStore s(2);
  // Entities 5, 6 and 7 take slots 0, 1 and 2 in insertion order; the slot checks below depend on
  // it.
  for (std::uint64_t e : {5, 6, 7}) s.upsert(e, Vec{float(e), 1.0f / float(e)});
  HnswParams params;
  params.m = 5;
  params.ef_construction = 17;
  params.ef_search = 9;
  // The last argument, 33, is what the tests read back as auto_refresh_limit after a remap.
  s.install_index(HnswIndex::build(hnsw_view(s), kHnswEuclidean, params, 42), 33);
  return s;
}

TEST(StoreRemapTest, AStoreThatLosesAVectorGetsItsIndexBuiltAgainWithItsSettings) {
  EmbeddingStore s = indexed_store();
  remap_store_keeping_index(s, [](std::uint64_t e) -> std::optional<std::uint64_t> {
    if (e == 6) return std::nullopt;
    // Entity 5 becomes 0 and 7 becomes 2, so the two survivors sit in slots 0 and 1.
    return e - 5;
  });
  EXPECT_EQ(s.slot_to_node(), (std::vector<std::uint64_t>{0, 2}));
  ASSERT_TRUE(s.has_index());
  {
    EmbeddingStore::ReadIndex read = s.read_index();
    EXPECT_EQ(read.index->node_count, 2u);
    EXPECT_EQ(read.index->m, 5u);
    EXPECT_EQ(read.index->ef_construction, 17u);
    EXPECT_EQ(read.index->ef_search, 9u);
    EXPECT_EQ(read.index->metric, kHnswEuclidean);
  }
  EXPECT_EQ(s.delta().pending(s.slot_count()), 0u);
  EXPECT_EQ(s.delta().auto_refresh_limit(), 33u);
  // The rebuilt index answers with the survivors' slots.
  const Vec query{7, 1.0f / 7};
  // The query equals the vector of old entity 7, so its Euclidean distance is zero; the hit is a
  // slot, which slot_to_node turns into the new number 2.
  const std::vector<HnswHit> hits =
      s.read_index().index->search(query, vector_norm(query), 1, std::nullopt, hnsw_view(s));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(s.slot_to_node()[hits[0].slot], 2u);
}

TEST(StoreRemapTest, EverySlotKeptKeepsTheIndexAndWhatItLagsBehind) {
  EmbeddingStore s = indexed_store();
  // Copied by value, so the later comparison is against the state before the remap.
  const HnswIndex before = *s.read_index().index;
  s.upsert(9, Vec{1, 2});  // above the indexed bound
  s.upsert(5, Vec{4, 4});  // an indexed slot overwritten
  remap_store_keeping_index(s, [](std::uint64_t e) -> std::optional<std::uint64_t> {
    return e + 100;
  });
  ASSERT_TRUE(s.has_index());
  EXPECT_TRUE(*s.read_index().index == before);
  // The two pending changes are the appended slot of entity 9 and the overwritten slot 0 of entity
  // 5.
  EXPECT_EQ(s.delta().pending(s.slot_count()), 2u);
  EXPECT_TRUE(s.delta().is_marked(0));
  EXPECT_EQ(s.delta().auto_refresh_limit(), 33u);
  EXPECT_EQ(s.slot_of(105), std::optional<std::uint64_t>(0));
}

TEST(StoreRemapTest, AStoreWithoutIndexStaysWithoutOne) {
  EmbeddingStore s(2);
  s.upsert(1, Vec{1, 0});
  s.upsert(2, Vec{0, 1});
  remap_store_keeping_index(s, [](std::uint64_t e) -> std::optional<std::uint64_t> {
    if (e == 1) return std::nullopt;
    return e;
  });
  EXPECT_FALSE(s.has_index());
  EXPECT_EQ(s.slot_count(), 1u);
}

}  // namespace
}  // namespace tovlex
