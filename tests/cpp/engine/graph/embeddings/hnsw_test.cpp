#include "engine/graph/embeddings/hnsw.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/embeddings/hnsw_store.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/embedding_store.h"

namespace tovlex {
namespace {

// A store of `n` random vectors of dimension `dim` for entities 0 .. n-1.
EmbeddingStore random_store(std::size_t n, std::size_t dim, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  EmbeddingStore s(dim);
  std::vector<float> v(dim);
  for (std::size_t e = 0; e < n; ++e) {
    for (float& x : v) x = normal(rng);
    s.upsert(e, v);
  }
  return s;
}

std::vector<float> random_vector(std::size_t dim, std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  return v;
}

// The exact k nearest slots by the index's own distance.
std::vector<std::uint32_t> brute_force(const EmbeddingStore& s, std::uint8_t metric,
                                       std::span<const float> q, std::size_t k) {
  std::vector<std::pair<float, std::uint32_t>> all;
  const float qn = vector_norm(q);
  for (std::uint32_t slot = 0; slot < s.slot_count(); ++slot) {
    all.emplace_back(hnsw_distance(metric, q, qn, s.slot_vector(slot), s.norms()[slot]), slot);
  }
  std::sort(all.begin(), all.end());
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < k && i < all.size(); ++i) out.push_back(all[i].second);
  return out;
}

double recall_at(const HnswIndex& index, const EmbeddingStore& s, std::uint8_t metric,
                 std::size_t queries, std::size_t k) {
  std::mt19937 rng(99);
  std::size_t found = 0;
  for (std::size_t i = 0; i < queries; ++i) {
    const std::vector<float> q = random_vector(s.dimension(), rng);
    const std::vector<std::uint32_t> truth = brute_force(s, metric, q, k);
    const std::set<std::uint32_t> want(truth.begin(), truth.end());
    for (const HnswHit& hit : index.search(q, vector_norm(q), k, std::nullopt, hnsw_view(s))) {
      found += want.count(hit.slot);
    }
  }
  return static_cast<double>(found) / static_cast<double>(queries * k);
}

TEST(HnswIndexTest, LevelDrawsRepeatForOneSeed) {
  const EmbeddingStore s = random_store(300, 8, 1);
  const HnswParams params;
  const HnswIndex a = HnswIndex::build(hnsw_view(s), kHnswCosine, params, 1234);
  const HnswIndex b = HnswIndex::build(hnsw_view(s), kHnswCosine, params, 1234);
  EXPECT_EQ(a.levels, b.levels);
  EXPECT_EQ(a.max_level, b.max_level);
  EXPECT_EQ(a.node_count, 300u);
  EXPECT_EQ(a.draws, 300u);
  // Each node's level is its draw, whatever the build's thread timing.
  for (std::uint64_t j = 0; j < 300; ++j) {
    EXPECT_EQ(a.levels[j], hnsw_draw_level(1234, j, 16) & 0xFF) << j;
    EXPECT_EQ(a.layers[j].size(), hnsw_draw_level(1234, j, 16) + 1) << j;
  }
  ASSERT_TRUE(a.entry_point.has_value());
  EXPECT_EQ(a.levels[*a.entry_point], a.max_level);
  // Another seed draws other levels.
  const HnswIndex c = HnswIndex::build(hnsw_view(s), kHnswCosine, params, 4321);
  EXPECT_NE(a.levels, c.levels);
}

TEST(HnswIndexTest, EmptyAndSingleVectorIndexes) {
  EmbeddingStore empty(4);
  const HnswIndex none = HnswIndex::build(hnsw_view(empty), kHnswCosine, {}, 7);
  EXPECT_FALSE(none.entry_point.has_value());
  EXPECT_EQ(none.node_count, 0u);
  EXPECT_EQ(none.dimension, 4u);
  const std::vector<float> q{1, 0, 0, 0};
  EXPECT_TRUE(none.search(q, 1, 5, std::nullopt, hnsw_view(empty)).empty());

  EmbeddingStore one(4);
  one.upsert(9, std::vector<float>{0, 1, 0, 0});
  const HnswIndex single = HnswIndex::build(hnsw_view(one), kHnswCosine, {}, 7);
  EXPECT_EQ(single.entry_point, std::optional<std::uint32_t>(0));
  for (const auto& layer : single.layers[0]) EXPECT_TRUE(layer.empty());
  const std::vector<HnswHit> hits = single.search(q, 1, 10, std::nullopt, hnsw_view(one));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].slot, 0u);
  EXPECT_FLOAT_EQ(hits[0].distance, 1.0F);  // orthogonal under cosine
  EXPECT_TRUE(single.search(q, 1, 0, std::nullopt, hnsw_view(one)).empty());
}

TEST(HnswIndexTest, CosineZeroVectorIsAtDistanceOne) {
  const std::vector<float> zero{0, 0, 0};
  const std::vector<float> v{1, 2, 3};
  EXPECT_EQ(hnsw_distance(kHnswCosine, zero, 0, v, vector_norm(v)), 1.0F);
  EXPECT_NEAR(hnsw_distance(kHnswCosine, v, vector_norm(v), v, vector_norm(v)), 0.0F, 1e-6);
  EXPECT_FLOAT_EQ(hnsw_distance(kHnswDotProduct, v, 0, v, 0), -14.0F);
  EXPECT_FLOAT_EQ(hnsw_distance(kHnswEuclidean, zero, 0, v, 0), std::sqrt(14.0F));
}

// The distance kernels sum in eight lanes (lanes i and i+4 folded first), then the tail in
// order, with every product rounded before it is added: whichever clone of the kernels the
// processor selects, a distance is this sum to the last bit (a fused multiply-add would not be).
TEST(HnswIndexTest, DistancesRoundAsTheEightLaneSum) {
  auto lane_sum = [](const std::vector<float>& a, const std::vector<float>& b, bool squared) {
    float lanes[8] = {};
    const std::size_t whole = a.size() - a.size() % 8;
    for (std::size_t i = 0; i < whole; ++i) {
      const float t = squared ? a[i] - b[i] : a[i];
      const float u = squared ? a[i] - b[i] : b[i];
      const volatile float product = t * u;
      lanes[i % 8] += product;
    }
    float total = (lanes[0] + lanes[4]) + (lanes[1] + lanes[5]) + (lanes[2] + lanes[6]) +
                  (lanes[3] + lanes[7]);
    for (std::size_t i = whole; i < a.size(); ++i) {
      const float t = squared ? a[i] - b[i] : a[i];
      const float u = squared ? a[i] - b[i] : b[i];
      const volatile float product = t * u;
      total += product;
    }
    return total;
  };
  std::mt19937 rng(41);
  for (std::size_t dim : {1, 7, 8, 13, 128, 131}) {
    for (int round = 0; round < 20; ++round) {
      const std::vector<float> a = random_vector(dim, rng);
      const std::vector<float> b = random_vector(dim, rng);
      EXPECT_EQ(hnsw_distance(kHnswDotProduct, a, 0.0F, b, 0.0F), -lane_sum(a, b, false))
          << "dimension " << dim;
      EXPECT_EQ(hnsw_distance(kHnswEuclidean, a, 0.0F, b, 0.0F), std::sqrt(lane_sum(a, b, true)))
          << "dimension " << dim;
    }
  }
}

// A search scores most neighbours two or four at a time; every distance it reports must still be
// the single kernel's, bit for bit, whatever the dimension's remainder after chunks of eight.
TEST(HnswIndexTest, SearchDistancesAreTheSingleKernelsToTheBit) {
  std::mt19937 rng(17);
  for (std::size_t dim : {3, 8, 13, 128, 131}) {
    const EmbeddingStore s = random_store(400, dim, static_cast<std::uint32_t>(dim));
    for (std::uint8_t metric : {kHnswCosine, kHnswDotProduct, kHnswEuclidean}) {
      const HnswIndex index = HnswIndex::build(hnsw_view(s), metric, {}, 3);
      for (int round = 0; round < 5; ++round) {
        const std::vector<float> q = random_vector(dim, rng);
        const float qn = vector_norm(q);
        const std::vector<HnswHit> hits = index.search(q, qn, 50, std::nullopt, hnsw_view(s));
        ASSERT_EQ(hits.size(), 50u);
        for (const HnswHit& h : hits) {
          ASSERT_EQ(h.distance,
                    hnsw_distance(metric, q, qn, s.slot_vector(h.slot), s.norms()[h.slot]))
              << "dimension " << dim << " metric " << int(metric) << " slot " << h.slot;
        }
      }
    }
  }
}

TEST(HnswIndexTest, SearchRecallAgainstBruteForce) {
  for (std::uint8_t metric : {kHnswCosine, kHnswDotProduct, kHnswEuclidean}) {
    const EmbeddingStore s = random_store(3000, 24, 5);
    const HnswIndex index = HnswIndex::build(hnsw_view(s), metric, {}, 11);
    EXPECT_GE(recall_at(index, s, metric, 50, 10), 0.95) << int(metric);
  }
}

// The parallel build keeps layer 0 in a table of its own for an m up to 64 and in the nested lists
// above that; either way every list ends within its cap, without the node itself or a repeat,
// linking only nodes that have the layer, and the search finds the true neighbours.
TEST(HnswIndexTest, BuiltListsKeepTheirCapsForSmallAndLargeM) {
  const EmbeddingStore s = random_store(1500, 12, 21);
  for (const std::uint64_t m : {2u, 16u, 64u, 65u}) {
    SCOPED_TRACE(m);
    HnswParams params;
    params.m = m;
    params.ef_construction = 100;
    const HnswIndex index = HnswIndex::build(hnsw_view(s), kHnswEuclidean, params, 4);
    ASSERT_EQ(index.layers.size(), s.slot_count());
    for (std::uint32_t node = 0; node < index.layers.size(); ++node) {
      ASSERT_EQ(index.layers[node].size(), std::size_t{index.levels[node]} + 1);
      for (std::size_t l = 0; l < index.layers[node].size(); ++l) {
        const std::vector<std::uint32_t>& list = index.layers[node][l];
        EXPECT_LE(list.size(), l == 0 ? 2 * m : m) << node << " " << l;
        EXPECT_EQ(std::set<std::uint32_t>(list.begin(), list.end()).size(), list.size());
        for (std::uint32_t nb : list) {
          EXPECT_NE(nb, node);
          ASSERT_LT(nb, index.layers.size());
          EXPECT_GE(std::size_t{index.levels[nb]}, l);
        }
      }
      // Every node but a lone one has a neighbour on layer 0.
      EXPECT_FALSE(index.layers[node][0].empty()) << node;
    }
    // Built on four threads, the graph depends on the insertion interleaving; with two links a
    // node the recall varies around 0.6 from run to run (0.595 seen), so its floor has room.
    EXPECT_GE(recall_at(index, s, kHnswEuclidean, 40, 10), m == 2 ? 0.5 : 0.95);
  }
}

TEST(HnswIndexTest, SearchWithKAboveNodeCountReturnsEachNodeOnceNearestFirst) {
  const EmbeddingStore s = random_store(30, 4, 3);
  const HnswIndex index = HnswIndex::build(hnsw_view(s), kHnswEuclidean, {}, 1);
  const std::vector<float> q{0.1F, 0.2F, 0.3F, 0.4F};
  const std::vector<HnswHit> hits = index.search(q, 0, 100, std::nullopt, hnsw_view(s));
  std::set<std::uint32_t> slots;
  for (const HnswHit& h : hits) slots.insert(h.slot);
  EXPECT_EQ(slots.size(), hits.size());
  EXPECT_EQ(hits.size(), 30u);
  EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(), [](const HnswHit& a, const HnswHit& b) {
    return a.distance < b.distance;
  }));
}

// The visited marks are reused from search to search on a thread; searches long after the first
// (past any wrap of their numbering) must still reach every node and give the same answer.
TEST(HnswIndexTest, ManySearchesOnOneThreadKeepTheirAnswers) {
  const EmbeddingStore s = random_store(40, 4, 8);
  const HnswIndex index = HnswIndex::build(hnsw_view(s), kHnswEuclidean, {}, 2);
  const std::vector<float> q{0.3F, -0.1F, 0.2F, 0.5F};
  const std::vector<HnswHit> first = index.search(q, 0, 40, std::nullopt, hnsw_view(s));
  ASSERT_EQ(first.size(), 40u);
  for (int i = 0; i < 140000; ++i) {
    const std::vector<HnswHit> again = index.search(q, 0, 40, std::nullopt, hnsw_view(s));
    if (again != first) FAIL() << "search " << i << " differs";
  }
}

TEST(HnswIndexTest, IncrementalInsertAndItsChecks) {
  EmbeddingStore s = random_store(4, 3, 8);
  HnswIndex index = HnswIndex::build(hnsw_view(s), kHnswCosine, {}, 42);
  s.upsert(4, std::vector<float>{1, 1, 1});
  s.upsert(5, std::vector<float>{1, 0, 1});
  EXPECT_EQ(index.incremental_insert_checked(5, hnsw_view(s)),
            "incremental insert slot must be the next contiguous slot");
  EXPECT_EQ(index.node_count, 4u);
  ASSERT_EQ(index.incremental_insert_checked(4, hnsw_view(s)), std::nullopt);
  ASSERT_EQ(index.incremental_insert_checked(5, hnsw_view(s)), std::nullopt);
  EXPECT_EQ(index.node_count, 6u);
  EXPECT_EQ(index.draws, 6u);
  // Inserted slots get the levels a bulk build would give them.
  const HnswIndex bulk = HnswIndex::build(hnsw_view(s), kHnswCosine, {}, 42);
  EXPECT_EQ(index.levels, bulk.levels);

  HnswDataView wrong = hnsw_view(s);
  wrong.dimension = 2;
  EXPECT_EQ(index.incremental_insert_checked(6, wrong), "dimension mismatch on incremental insert");
  EXPECT_EQ(index.incremental_insert_checked(6, hnsw_view(s)),
            "incremental insert buffers do not contain the new slot");
  EXPECT_EQ(index.relink_checked(6, hnsw_view(s)), "relink slot is outside the topology");
  EXPECT_EQ(index.relink_checked(1, wrong), "dimension mismatch on relink");
  EXPECT_EQ(index.relink_checked(1, hnsw_view(s)), std::nullopt);

  HnswIndex broken = index;
  broken.draws = 3;
  EXPECT_EQ(broken.relink_checked(1, hnsw_view(s)),
            "HNSW incremental topology cardinalities are inconsistent");
  broken = index;
  broken.m = 1;
  EXPECT_EQ(broken.incremental_insert_checked(6, hnsw_view(s)),
            "HNSW tuning parameters are outside their valid range");
  broken = index;
  broken.max_level = 40;
  EXPECT_EQ(broken.relink_checked(1, hnsw_view(s)),
            "HNSW entry point does not participate in the maximum layer");
}

TEST(HnswIndexTest, InsertAboveTheTopLevelBecomesTheEntryPoint) {
  // With m 2 levels are high often enough to find a draw above the first node's quickly.
  EmbeddingStore s(2);
  s.upsert(0, std::vector<float>{1, 0});
  HnswParams params;
  params.m = 2;
  HnswIndex index = HnswIndex::build(hnsw_view(s), kHnswEuclidean, params, 3);
  for (std::uint32_t slot = 1; slot < 64; ++slot) {
    const std::uint64_t before = index.max_level;
    const std::uint64_t level = hnsw_draw_level(3, slot, 2);
    s.upsert(slot, std::vector<float>{float(slot), 1});
    ASSERT_EQ(index.incremental_insert_checked(slot, hnsw_view(s)), std::nullopt);
    if (level > before) {
      EXPECT_EQ(index.entry_point, std::optional<std::uint32_t>(slot));
      EXPECT_EQ(index.max_level, level);
      return;
    }
  }
  FAIL() << "no draw rose above the entry point";
}

TEST(HnswStoreTest, BuildRefusalsLeaveTheStoreAlone) {
  EmbeddingStore s = random_store(10, 4, 2);
  EXPECT_EQ(hnsw_build(s, kHnswPoincare, {}, 1), kHnswPoincareRefusal);
  HnswParams bad;
  bad.ef_search = 0;
  EXPECT_EQ(hnsw_build(s, kHnswCosine, bad, 1),
            "HNSW tuning parameters are outside their valid range");
  HnswParams huge;
  huge.m = std::numeric_limits<std::uint64_t>::max() / 2 + 1;
  EXPECT_EQ(hnsw_build(s, kHnswCosine, huge, 1),
            "HNSW option 'm' must be between 2 and 1024 (got 9223372036854775808).");
  EmbeddingStore zero_dim(0);
  EXPECT_EQ(hnsw_build(zero_dim, kHnswCosine, {}, 1),
            "HNSW index construction requires a non-zero embedding dimension");
  EXPECT_FALSE(s.has_index());
  ASSERT_EQ(hnsw_build(s, kHnswCosine, {}, hnsw_build_seed(s)), std::nullopt);
  EXPECT_TRUE(s.has_index());
  EXPECT_EQ(s.delta().pending(s.slot_count()), 0u);
}

TEST(HnswStoreTest, ReadsFoldInWithinTheLimitOnly) {
  EmbeddingStore s = random_store(20, 4, 4);
  ASSERT_EQ(hnsw_build(s, kHnswCosine, {}, 1, 2), std::nullopt);
  std::mt19937 rng(1);
  for (std::uint64_t e = 20; e < 23; ++e) s.upsert(e, random_vector(4, rng));
  // Three outstanding slots over a limit of two: exact answers until a refresh.
  EXPECT_FALSE(hnsw_read(s, false).has_value());
  EXPECT_EQ(refresh_hnsw(s), 3u);
  EXPECT_TRUE(hnsw_read(s, false).has_value());
  // Two within the limit are folded in by the reader; a read-only reader does not fold.
  s.upsert(23, random_vector(4, rng));
  s.upsert(3, random_vector(4, rng));  // an overwrite of a covered slot
  EXPECT_EQ(s.delta().pending(s.slot_count()), 2u);
  EXPECT_FALSE(hnsw_read(s, true).has_value());
  {
    std::optional<HnswRead> read = hnsw_read(s, false);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ((*read)->node_count, 24u);
  }
  EXPECT_EQ(s.delta().pending(s.slot_count()), 0u);
  EXPECT_EQ(refresh_hnsw(s), 0u);
  // A removal drops the index; a refresh then does nothing.
  s.remove_node(5);
  EXPECT_FALSE(s.has_index());
  EXPECT_EQ(refresh_hnsw(s), 0u);
  EXPECT_FALSE(hnsw_read(s, false).has_value());
}

TEST(HnswStoreTest, NodeBuildEntries) {
  DirGraph g;
  EmbeddingStore store = random_store(12, 4, 6);
  store.set_metric(std::string("cosine"));
  install_node_store(g, "Doc", "summary_emb", make_arc<EmbeddingStore>(std::move(store)));

  // The metric is checked before the store's existence.
  VectorIndexOptions poincare;
  poincare.metric = "poincare";
  EXPECT_EQ(std::get<std::string>(build_node_vector_index_checked(g, "Nope", "x", poincare)),
            "build_vector_index: the 'poincare' metric is not supported by HNSW; Poincaré "
            "search stays on the exact (brute-force) path.");
  VectorIndexOptions unknown;
  unknown.metric = "Cosine";
  EXPECT_EQ(std::get<std::string>(build_node_vector_index_checked(g, "Doc", "summary", unknown)),
            "Unknown metric 'Cosine'. Use 'cosine', 'dot_product', or 'euclidean'.");
  EXPECT_TRUE(std::get<std::string>(build_node_vector_index_checked(g, "Doc", "body", {}))
                  .starts_with("No embedding store 'Doc.body_emb' to index."));

  // A refused build changes neither the declared metric nor the refresh limit.
  VectorIndexOptions overflow;
  overflow.m = std::numeric_limits<std::uint64_t>::max();
  overflow.metric = "euclidean";
  overflow.auto_refresh_limit = 3;
  EXPECT_EQ(std::get<std::string>(build_node_vector_index_checked(g, "Doc", "summary", overflow)),
            "HNSW option 'm' must be between 2 and 1024 (got 18446744073709551615).");
  const EmbeddingStore* s = node_store(g, "Doc", "summary");
  EXPECT_EQ(s->metric(), std::optional<std::string>("cosine"));
  EXPECT_EQ(s->delta().auto_refresh_limit(), kDefaultAutoRefreshLimit);
  EXPECT_FALSE(s->has_index());

  // An unknown name is refused by its own message before the declared metric is looked at.
  EXPECT_EQ(std::get<std::string>(build_node_vector_index_entry(g, "Doc", "summary", unknown)),
            "Unknown metric 'Cosine'. Use 'cosine', 'dot_product', or 'euclidean'.");
  EXPECT_EQ(node_store(g, "Doc", "summary")->metric(), std::optional<std::string>("cosine"));
  // The entry builds with a metric other than the declared one and declares it.
  VectorIndexOptions other;
  other.metric = "dot_product";
  EXPECT_EQ(std::get<VectorIndexBuild>(build_node_vector_index_entry(g, "Doc", "summary", other)),
            (VectorIndexBuild{"dot_product", 12, kHnswDefaultM}));
  EXPECT_EQ(node_store(g, "Doc", "summary")->metric(),
            std::optional<std::string>("dot_product"));
  other.metric = "cosine";
  ASSERT_TRUE(std::holds_alternative<VectorIndexBuild>(
      build_node_vector_index_entry(g, "Doc", "summary", other)));
  // m below 2 is raised to 2.
  VectorIndexOptions small;
  small.m = 0;
  small.auto_refresh_limit = 5;
  EXPECT_EQ(std::get<VectorIndexBuild>(build_node_vector_index_entry(g, "Doc", "summary", small)),
            (VectorIndexBuild{"cosine", 12, 2}));
  s = node_store(g, "Doc", "summary");
  EXPECT_TRUE(s->has_index());
  EXPECT_EQ(s->delta().auto_refresh_limit(), 5u);
  EXPECT_TRUE(has_node_vector_index(g, "Doc", "summary"));
  EXPECT_EQ(std::get<std::uint64_t>(
                refresh_node_vector_index(g, "Doc", "summary", LookupContext::Python)),
            0u);

  EXPECT_TRUE(drop_node_hnsw(g, "Doc", "summary"));
  EXPECT_FALSE(drop_node_hnsw(g, "Doc", "summary"));
  EXPECT_FALSE(drop_node_hnsw(g, "Nope", "summary"));
  EXPECT_EQ(std::get<std::string>(
                refresh_node_vector_index(g, "Doc", "summary", LookupContext::Python)),
            "no vector index on 'Doc.summary_emb' to refresh — none was built, or a delete of "
            "an embedded node (or a vacuum()) dropped it. Build one with "
            "build_vector_index('Doc', 'summary').");
  EXPECT_TRUE(std::get<std::string>(
                  refresh_node_vector_index(g, "Doc", "body", LookupContext::Python))
                  .starts_with("refresh_vector_index: no embedding store 'Doc.body'."));
}

}  // namespace
}  // namespace tovlex

namespace tovlex {
namespace {

// FNV-1a over the entry point, the levels and every list in order.
std::uint64_t topology_hash(const HnswIndex& index) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](std::uint64_t v) {
    for (int b = 0; b < 8; ++b) {
      h ^= (v >> (8 * b)) & 0xFF;
      h *= 0x100000001b3ULL;
    }
  };
  mix(index.entry_point.value_or(~0U));
  for (std::size_t node = 0; node < index.layers.size(); ++node) {
    mix(index.levels[node]);
    for (const std::vector<std::uint32_t>& list : index.layers[node]) {
      mix(list.size());
      for (std::uint32_t nb : list) mix(nb);
    }
  }
  return h;
}

// The links a build makes are saved with the graph and answer every later search, so they are a
// fixed function of the vectors and the settings: the same on every machine and every release
// until a change of the build means them to differ. The cases cover each metric, a dimension
// with a tail past the eight-lane chunks, an odd m, the layer-0 table (m up to 64) and the nested
// lists above it, lists pruned many times over (small m, many nodes), and slots inserted one by
// one after the build.
struct FixedBuild {
  std::uint8_t metric;
  std::size_t n;
  std::size_t dim;
  std::uint64_t m;
  std::uint64_t ef_construction;
  std::size_t inserted;
  std::uint64_t hash;
};

class HnswFixedBuildTest : public ::testing::TestWithParam<FixedBuild> {};

TEST_P(HnswFixedBuildTest, BuiltLinksAreAFixedFunctionOfTheVectors) {
  const FixedBuild& c = GetParam();
  EmbeddingStore s = random_store(c.n + c.inserted, c.dim, 17);
  HnswDataView all = hnsw_view(s);
  HnswDataView first = all;
  first.data = all.data.first(c.n * c.dim);
  first.norms = all.norms.first(c.n);
  HnswParams params;
  params.m = c.m;
  params.ef_construction = c.ef_construction;
  HnswIndex index = HnswIndex::build(first, c.metric, params, 3);
  for (std::size_t slot = c.n; slot < c.n + c.inserted; ++slot) {
    HnswDataView upto = all;
    upto.data = all.data.first((slot + 1) * c.dim);
    upto.norms = all.norms.first(slot + 1);
    ASSERT_EQ(index.incremental_insert_checked(slot, upto), std::nullopt);
  }
  EXPECT_EQ(topology_hash(index), c.hash) << std::hex << topology_hash(index);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HnswFixedBuildTest,
    ::testing::Values(FixedBuild{kHnswCosine, 6000, 13, 16, 100, 0, 0x859387e0165f49efULL},
                      FixedBuild{kHnswCosine, 5000, 32, 3, 40, 0, 0xcfda61dbcc92a64cULL},
                      FixedBuild{kHnswEuclidean, 5000, 24, 5, 60, 200, 0xf520c572ccd48345ULL},
                      FixedBuild{kHnswDotProduct, 4000, 16, 8, 50, 0, 0x75bee3a5550bfa61ULL},
                      FixedBuild{kHnswEuclidean, 2500, 9, 70, 80, 50, 0xc177bd597b413636ULL}));

}  // namespace
}  // namespace tovlex
