/*
 * Checks exact nearest-vector scoring and the helpers declared with it. TopKHeap takes offers of
 * score and node and gives back the best ones in descending order, and float_total_order_key makes
 * floats comparable where plain comparison fails. The last test runs the sequential and the
 * parallel scan over one store and requires identical lists.
 */
#include "engine/algorithms/vector/exact_scoring.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/schema/embedding_store.h"

namespace tovlex {
namespace {

TEST(ExactScoringTest, TopKAdmission) {
  TopKHeap none(0);
  none.offer(1.0F, 1);
  EXPECT_TRUE(std::move(none).into_sorted().empty());

  // Once full, a score equal to the minimum is dropped.
  TopKHeap heap(2);
  heap.offer(0.5F, 1);
  heap.offer(0.5F, 2);
  heap.offer(0.5F, 3);
  heap.offer(0.1F, 4);
  ScoredNodes tied = std::move(heap).into_sorted();
  ASSERT_EQ(tied.size(), 2u);
  // Offers take the score first, but results hold the node first. The sum 3 can only be nodes 1
  // and 2, in either order.
  EXPECT_EQ(tied[0].first + tied[1].first, 3u);

  TopKHeap best(3);
  // 37 and 50 share no factor, so the scores are 0 to 49, each once: i = 27 gives 999 % 50 = 49.
  for (std::uint32_t i = 0; i < 50; ++i) best.offer(static_cast<float>((i * 37) % 50), i);
  const ScoredNodes top = std::move(best).into_sorted();
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].second, 49.0F);
  EXPECT_EQ(top[1].second, 48.0F);
  EXPECT_EQ(top[2].second, 47.0F);
}

TEST(ExactScoringTest, TotalOrderRanksNaNAndSignedZeros) {
  // With plain operators NaN compares false to everything and the two zeros are equal, so neither
  // could be ranked.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_GT(float_total_order_key(nan), float_total_order_key(inf));
  EXPECT_GT(float_total_order_key(0.0F), float_total_order_key(-0.0F));
  EXPECT_GT(float_total_order_key(-1.0F), float_total_order_key(-2.0F));
  EXPECT_LT(float_total_order_key(-inf), float_total_order_key(-1e30F));
}

TEST(ExactScoringTest, ChunkLengths) {
  EXPECT_EQ(exact_chunk_len(10001, 8), 1250u);
  EXPECT_EQ(exact_chunk_len(10001, 3), 3333u);
  // 10001 / 16 is 625, which is raised to the minimum of 1024; the lengths above are plain
  // quotients rounded down.
  EXPECT_EQ(exact_chunk_len(10001, 16), 1024u);
}

TEST(ExactScoringTest, ParallelAgreesWithSequentialAndSkipsNodesWithoutVector) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  EmbeddingStore s(16);
  std::vector<std::uint32_t> candidates;
  std::vector<float> v(16);
  for (std::uint32_t e = 0; e < 12000; ++e) {
    candidates.push_back(e);
    if (e % 7 == 0) continue;  // a candidate without a vector
    for (float& x : v) x = normal(rng);
    s.upsert(e, v);
  }
  std::vector<float> q(16);
  for (float& x : q) x = normal(rng);
  for (MetricKind kind : {MetricKind::Cosine, MetricKind::DotProduct, MetricKind::Euclidean,
                          MetricKind::Poincare}) {
    const VectorMetric metric(kind, q);
    const ScoredNodes a = score_exact(s, candidates, q, 25, metric);
    const ScoredNodes b = score_exact_parallel(s, candidates, q, 25, metric);
    ASSERT_EQ(a.size(), 25u);
    // Nodes and scores must match exactly, without a tolerance.
    ASSERT_EQ(a, b) << metric_name(kind);
    for (const auto& [node, score] : a) EXPECT_NE(node % 7, 0u);
    for (std::size_t i = 1; i < a.size(); ++i) EXPECT_GE(a[i - 1].second, a[i].second);
  }
  EXPECT_TRUE(score_exact(s, candidates, q, 0, VectorMetric(MetricKind::Cosine, q)).empty());
}

}  // namespace
}  // namespace tovlex
