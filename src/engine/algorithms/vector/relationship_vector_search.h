// Ranking relationships by their stored vectors: one relationship store searched through its
// nearest-neighbour index or exactly, and the merged top k over the stores of several
// relationship types.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/algorithms/vector/metrics.h"

namespace tovlex {

class EmbeddingStore;

// The hits of one store, (relationship, score) best first, and how they were found: "exact" or
// "hnsw".
struct RelationshipSearchResult {
  std::vector<std::pair<std::uint32_t, float>> hits;
  std::string mode = "exact";
};

// The best k relationships of one store (the query has the store's dimension). The index
// answers only for its own metric and never for poincare; every hit is scored again exactly.
RelationshipSearchResult relationship_store_search(const EmbeddingStore& store,
                                                   std::span<const float> query, std::size_t k,
                                                   bool exact, MetricKind metric,
                                                   bool no_refresh);

// One row of a merged relationship ranking.
struct VectorHitRow {
  std::string type_name;
  std::string mode;
  std::uint32_t slot = 0;  // the relationship
  double score = 0;
  bool operator==(const VectorHitRow&) const = default;
};

struct RelationshipRankingOptions {
  std::uint64_t top_k = 10;
  std::optional<std::string> metric;  // none: every store's own (they must agree)
  bool exact = false;
  bool no_refresh = false;
};

// The best top_k hits over the stores, given as (type name, store) in type order: the query
// must match every store's dimension and, without a requested metric, the stores must declare
// one metric. Rows by score descending, then type name, then relationship.
std::variant<std::vector<VectorHitRow>, std::string> relationship_vector_search_core(
    std::string_view entity_word,
    const std::vector<std::pair<std::string, const EmbeddingStore*>>& stores,
    std::string_view text_column, std::span<const float> query,
    const RelationshipRankingOptions& options);

}  // namespace tovlex
