#include "engine/algorithms/vector/relationship_vector_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "engine/graph/embeddings/hnsw_store.h"
#include "engine/graph/schema/embedding_store.h"

namespace tovlex {

namespace {

// A double's position in the IEEE total order.
std::int64_t relationship_rank_key(double value) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Best first: score descending under the total order, then relationship ascending.
void relationship_keep_best(std::vector<std::pair<std::uint32_t, float>>& hits, std::size_t k) {
  auto better = [](const std::pair<std::uint32_t, float>& a,
                   const std::pair<std::uint32_t, float>& b) {
    const std::int64_t ka = relationship_rank_key(a.second);
    const std::int64_t kb = relationship_rank_key(b.second);
    if (ka != kb) return ka > kb;
    return a.first < b.first;
  };
  if (hits.size() > k) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(),
                      better);
    hits.resize(k);
  } else {
    std::sort(hits.begin(), hits.end(), better);
  }
}

}  // namespace

RelationshipSearchResult relationship_store_search(const EmbeddingStore& store,
                                                   std::span<const float> query, std::size_t k,
                                                   bool exact, MetricKind metric,
                                                   bool no_refresh) {
  RelationshipSearchResult out;
  if (k == 0 || store.slot_count() == 0) return out;
  const VectorMetric scorer(metric, query);
  const std::span<const float> norms = store.norms();
  auto score_slot = [&](std::uint64_t slot) {
    const float norm = slot < norms.size() ? norms[slot] : 0.0F;
    return scorer.score(query, store.slot_vector(slot), norm);
  };
  if (!exact && metric != MetricKind::Poincare) {
    if (std::optional<HnswRead> read = hnsw_read(store, no_refresh)) {
      const HnswIndex& index = **read;
      if (index.metric == static_cast<std::uint8_t>(metric)) {
        const std::vector<HnswHit> found = index.search(
            query, scorer.query_norm(), k, std::max<std::uint64_t>(k, index.ef_search),
            hnsw_view(store));
        for (const HnswHit& hit : found) {
          if (hit.slot >= store.slot_count()) {
            std::fputs("HNSW search returned a slot past the store's slot count\n", stderr);
            std::abort();
          }
          out.hits.emplace_back(static_cast<std::uint32_t>(store.slot_to_node()[hit.slot]),
                                score_slot(hit.slot));
        }
        relationship_keep_best(out.hits, k);
        out.mode = "hnsw";
        return out;
      }
    }
  }
  out.hits.reserve(store.slot_count());
  for (std::uint64_t slot = 0; slot < store.slot_count(); ++slot) {
    out.hits.emplace_back(static_cast<std::uint32_t>(store.slot_to_node()[slot]),
                          score_slot(slot));
  }
  relationship_keep_best(out.hits, k);
  return out;
}

std::variant<std::vector<VectorHitRow>, std::string> relationship_vector_search_core(
    std::string_view entity_word,
    const std::vector<std::pair<std::string, const EmbeddingStore*>>& stores,
    std::string_view text_column, std::span<const float> query,
    const RelationshipRankingOptions& options) {
  for (const auto& [type, store] : stores) {
    if (store->dimension() != query.size()) {
      return fmt::format("Query dimension {} does not match store dimension {} of '{}.{}'",
                         query.size(), store->dimension(), type, text_column);
    }
  }
  if (!options.metric && !stores.empty()) {
    const std::string first = stores.front().second->metric().value_or("cosine");
    for (const auto& [type, store] : stores) {
      const std::string mine = store->metric().value_or("cosine");
      if (mine == first) continue;
      return fmt::format(
          "{0} embedding stores '{1}.{2}' (metric '{3}') and '{4}.{2}' (metric '{5}') score "
          "under different metrics, so one merged ranking would compare scores on different "
          "scales. Query the types separately, or pass metric to score every store under one.",
          entity_word, stores.front().first, text_column, first, type, mine);
    }
  }
  std::vector<VectorHitRow> rows;
  if (options.top_k == 0) return rows;
  for (const auto& [type, store] : stores) {
    if (store->slot_count() == 0) continue;
    std::variant<MetricKind, std::string> metric = store_metric_or_default(*store, options.metric);
    if (auto* message = std::get_if<std::string>(&metric)) return std::move(*message);
    RelationshipSearchResult found =
        relationship_store_search(*store, query, options.top_k, options.exact,
                                  std::get<MetricKind>(metric), options.no_refresh);
    for (const auto& [relationship, score] : found.hits) {
      rows.push_back(VectorHitRow{type, found.mode, relationship, static_cast<double>(score)});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const VectorHitRow& a, const VectorHitRow& b) {
    const std::int64_t ka = relationship_rank_key(a.score);
    const std::int64_t kb = relationship_rank_key(b.score);
    if (ka != kb) return ka > kb;
    if (a.type_name != b.type_name) return a.type_name < b.type_name;
    return a.slot < b.slot;
  });
  if (rows.size() > options.top_k) rows.resize(options.top_k);
  return rows;
}

}  // namespace tovlex
