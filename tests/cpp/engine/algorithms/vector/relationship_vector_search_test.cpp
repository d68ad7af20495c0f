/*
 * Checks ranked search over relationship vectors, across several stores and within one.
 * relationship_vector_search_core takes a list of typed stores, validates the query dimension and
 * the metrics, and merges the hits into one ranking. relationship_store_search handles a single
 * store and reports whether the HNSW index or the exact scan answered.
 */
#include "engine/algorithms/vector/relationship_vector_search.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/embeddings/hnsw_store.h"
#include "engine/graph/schema/embedding_store.h"

namespace tovlex {
namespace {

using StoreList = std::vector<std::pair<std::string, const EmbeddingStore*>>;

// The first row sets the dimension, so rows must not be empty.
EmbeddingStore rel_store(std::vector<std::pair<std::uint64_t, std::vector<float>>> rows,
                         std::optional<std::string> metric = std::nullopt) {
  EmbeddingStore s(rows.front().second.size(), std::move(metric));
  for (const auto& [rel, v] : rows) s.upsert(rel, v);
  return s;
}

TEST(RelationshipRankingTest, MergesStoresByScoreThenTypeThenRelationship) {
  const EmbeddingStore a = rel_store({{7, {1, 0}}, {3, {0, 1}}});
  const EmbeddingStore b = rel_store({{5, {1, 0}}, {2, {0.6F, 0.8F}}});
  const std::vector<float> q{1, 0};
  auto rows = std::get<std::vector<VectorHitRow>>(relationship_vector_search_core(
      "Relationship", StoreList{{"A", &a}, {"B", &b}}, "summary", q, {3, {}, false, false}));
  ASSERT_EQ(rows.size(), 3u);
  // Equal scores: type A before B.
  EXPECT_EQ(rows[0], (VectorHitRow{"A", "exact", 7, 1.0}));
  // Slot 5 comes after slot 7, which shows that the type is compared before the relationship
  // number.
  EXPECT_EQ(rows[1], (VectorHitRow{"B", "exact", 5, 1.0}));
  // top_k limits the merged list, not each store: of four candidates, slot 3 of A with score 0 is
  // cut.
  EXPECT_EQ(rows[2].slot, 2u);
  EXPECT_NEAR(rows[2].score, 0.6, 1e-6);
  // top_k 0 still checks dimensions and metrics first.
  const std::vector<float> wide{1, 0, 0};
  EXPECT_EQ(std::get<std::string>(relationship_vector_search_core(
                "Relationship", StoreList{{"A", &a}}, "summary", wide, {0, {}, false, false})),
            "Query dimension 3 does not match store dimension 2 of 'A.summary'");
}

TEST(RelationshipRankingTest, MetricChecks) {
  const EmbeddingStore a = rel_store({{1, {1, 0}}});
  const EmbeddingStore b = rel_store({{2, {1, 0}}}, "euclidean");
  const std::vector<float> q{1, 0};
  // A store without a recorded metric counts as cosine, so it conflicts with the euclidean one,
  // even with top_k 0.
  EXPECT_EQ(std::get<std::string>(relationship_vector_search_core(
                "Relationship", StoreList{{"A", &a}, {"B", &b}}, "summary", q,
                {0, {}, false, false})),
            "Relationship embedding stores 'A.summary' (metric 'cosine') and 'B.summary' "
            "(metric 'euclidean') score under different metrics, so one merged ranking would "
            "compare scores on different scales. Query the types separately, or pass metric to "
            "score every store under one.");
  EXPECT_EQ(std::get<std::string>(relationship_vector_search_core(
                "Relationship", StoreList{{"A", &a}}, "summary", q,
                {5, std::string("Cosine"), false, false})),
            "Unknown metric 'Cosine'");
  auto rows = std::get<std::vector<VectorHitRow>>(relationship_vector_search_core(
      "Relationship", StoreList{{"A", &a}, {"B", &b}}, "summary", q,
      {5, std::string("euclidean"), false, false}));
  ASSERT_EQ(rows.size(), 2u);
  // The query equals both stored vectors, so the distance is 0 for each.
  EXPECT_EQ(rows[0].score, 0.0);
}

TEST(RelationshipRankingTest, IndexRoadScoresLikeTheExactScan) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  EmbeddingStore s(8);
  std::vector<float> v(8);
  for (std::uint64_t rel = 0; rel < 500; ++rel) {
    for (float& x : v) x = normal(rng);
    // Multiples of 3 keep relationship numbers apart from insertion positions, so hits that
    // returned positions would be noticed.
    s.upsert(rel * 3, v);
  }
  // Built after the last upsert, so that the index covers all 500 vectors; nullopt means no error.
  ASSERT_EQ(hnsw_build(s, kHnswCosine, {}, hnsw_build_seed(s)), std::nullopt);
  // v is reused as the query, which is possible because the store is already filled.
  for (float& x : v) x = normal(rng);
  // The fourth argument asks for the exact scan; with false the index may answer.
  const RelationshipSearchResult fast =
      relationship_store_search(s, v, 5, false, MetricKind::Cosine, false);
  const RelationshipSearchResult exact =
      relationship_store_search(s, v, 5, true, MetricKind::Cosine, false);
  EXPECT_EQ(fast.mode, "hnsw");
  EXPECT_EQ(exact.mode, "exact");
  EXPECT_EQ(fast.hits, exact.hits);
  // Another metric than the index's is answered by the scan.
  EXPECT_EQ(relationship_store_search(s, v, 5, false, MetricKind::DotProduct, false).mode,
            "exact");
}

}  // namespace
}  // namespace tovlex
