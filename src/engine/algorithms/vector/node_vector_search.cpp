/*
 * Ranks candidate nodes against a query vector and returns the best k, or a message for a failed
 * check. The entry point validates the query and picks a road: one store for all candidates, or
 * one store per node type. The single-store road tries the nearest-neighbour index first and
 * scores exactly when that yields no result; an empty optional there means "score again", while an
 * empty list is an answer. A whole-graph candidate list stays unwritten until a step needs it, so
 * list_candidates must run before its nodes are read.
 */
#include "engine/algorithms/vector/node_vector_search.h"
#include "engine/datatypes/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <absl/container/flat_hash_set.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/embeddings/hnsw_store.h"
#include "engine/graph/schema/embedding_lookup.h"
#include "engine/graph/schema/embedding_registry.h"

namespace tovlex {

namespace {

// Gives nothing for a node the backend knows no type for; the callers pass over such nodes.
std::optional<std::string> node_search_type_name(const DirGraph& g, std::uint32_t node) {
  const std::optional<InternedKey> key = g.backend.node_type_of(node);
  if (!key) return std::nullopt;
  return g.interner.resolve(*key);
}

// The first component that is NaN or infinite, as the query check reports it.
std::optional<std::string> node_search_query_check(std::span<const float> query) {
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (!std::isfinite(query[i])) {
      return fmt::format("Invalid query vector: vector coordinate {} must be finite (got {})", i,
                         format_float32_shortest(query[i]));
    }
  }
  return std::nullopt;
}

// Compares position by position, so the same nodes in another order count as different. That costs
// only a shortcut: the callers then find out by slower tests whether the store serves the
// candidates.
bool node_search_same_as_store(std::span<const std::uint32_t> nodes, const EmbeddingStore& store) {
  const std::vector<std::uint64_t>& slots = store.slot_to_node();
  if (nodes.size() != slots.size()) return false;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i] != slots[i]) return false;
  }
  return true;
}

std::optional<std::string> node_search_dimension_check(std::span<const float> query,
                                                       const EmbeddingStore& store,
                                                       std::string_view type,
                                                       std::string_view store_name) {
  if (query.size() == store.dimension()) return std::nullopt;
  return fmt::format("Query vector dimension {} does not match embedding dimension {} for '{}.{}'",
                     query.size(), store.dimension(), type, store_name);
}

// The index road: the final result, or none to score exactly instead.
// With `whole_graph` the candidates are every live node (not listed): the store's nodes count as
// covered and each hit is checked to be live instead, a search left short by dead nodes being
// redone exactly as a filtered one is.
std::optional<ScoredNodes> search_via_hnsw(const DirGraph& g, const EmbeddingStore& store,
                                           const HnswIndex& index,
                                           const NodeCandidates& candidates, bool full,
                                           const NodeSearchRequest& request,
                                           const VectorMetric& metric) {
  if (metric.kind() == MetricKind::Poincare) return std::nullopt;
  // An index is linked up by the distances of one metric, so it cannot guide a search under
  // another. Its metric field holds the same codes as MetricKind.
  if (index.metric != static_cast<std::uint8_t>(metric.kind())) return std::nullopt;
  const bool whole_graph = candidates.whole_graph && !candidates.listed;
  const std::size_t n = whole_graph ? g.node_total() : candidates.nodes.size();
  const std::size_t s = store.slot_count();
  // Small or sparse candidate sets are left to exact scoring. With 1000 slots, 450 candidates are
  // refused because 900 < 1000, while 500 pass; with 600 slots, 399 fail the fixed minimum. For a
  // filtered search the covered count cannot exceed n, so failing here saves the slot lookups
  // below.
  if (n < kHnswMinCandidates || 2 * n < s) return std::nullopt;
  std::size_t covered = s;
  if (!full) {
    covered = 0;
    for (std::uint32_t node : candidates.nodes) {
      if (store.slot_of(node)) ++covered;
    }
  }
  if (covered < kHnswMinCandidates || 2 * covered < s) return std::nullopt;
  std::optional<absl::flat_hash_set<std::uint32_t>> filter;
  if (!full) {
    filter.emplace(candidates.nodes.begin(), candidates.nodes.end());
    const bool all_in = std::all_of(
        store.slot_to_node().begin(), store.slot_to_node().end(),
        [&](std::uint64_t node) { return filter->contains(static_cast<std::uint32_t>(node)); });
    // When every stored node is a candidate the filter could turn nothing away. Dropping it saves
    // a lookup per hit and also keeps a short result from being redone at the end.
    if (all_in) filter.reset();
  }
  const std::uint64_t k = request.top_k;
  // Four times k would wrap around for k of 2^62 or more, so it is capped at the largest value
  // instead.
  const std::uint64_t four_k =
      k > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max()
                                                         : 4 * k;
  // Asks for spare hits, since the filter and the liveness check may discard some. With 1000
  // slots, k = 10 gives r = 40 and k = 300 gives 1000, as 1200 is cut to the slot count; k = 5000
  // gives 5000, because r never falls below k.
  const std::uint64_t r = std::max<std::uint64_t>(std::min<std::uint64_t>(s, four_k), k);
  // The search width is raised to r when the index's own ef_search is smaller, as a narrower
  // search could not supply r hits.
  const std::vector<HnswHit> hits =
      index.search(request.query, metric.query_norm(), r, std::max(r, index.ef_search),
                   hnsw_view(store));
  TopKHeap heap(k);
  const std::span<const float> norms = store.norms();
  bool dropped_dead = false;
  // The hits' nodes are scattered over the slot table: asked for together, not one by one.
  for (const HnswHit& hit : hits) __builtin_prefetch(store.slot_to_node().data() + hit.slot);
  for (const HnswHit& hit : hits) {
    const auto node = static_cast<std::uint32_t>(store.slot_to_node()[hit.slot]);
    if (filter && !filter->contains(node)) continue;
    // The heap ranks by this fresh score and not by the order in which the index returned the
    // hits.
    const float score = metric.score(request.query, store.slot_vector(hit.slot), norms[hit.slot]);
    // A hit the heap would turn away leaves the result as it is, live or not, so only the
    // admitted ones are looked up (a result left short admits, and so checks, every hit).
    if (!heap.admits(score)) continue;
    if (whole_graph && !g.backend.node_type_of(node)) {
      dropped_dead = true;
      continue;
    }
    heap.offer(score, node);
  }
  ScoredNodes out = std::move(heap).into_sorted();
  // A filtered search that came up short is redone exactly.
  if ((filter || dropped_dead) && out.size() < k) return std::nullopt;
  // Without a filter or a dropped hit a short list is final: a store of 450 vectors cannot fill k
  // = 500, and exact scoring would find no more.
  return out;
}

// Decides whether an empty result is an answer or a mistake by the caller. One candidate of the
// store's type is enough for an empty list, as is having no typed candidate at all. If the store
// belongs to type A and the candidates are of types B, B and C, the message names B and C, each
// once.
NodeSearchResult explain_empty_vector_search(const DirGraph& g,
                                             std::span<const std::uint32_t> candidates,
                                             std::string_view store_type,
                                             std::string_view store_name) {
  std::vector<std::string> types;
  for (std::uint32_t node : candidates) {
    std::optional<std::string> type = node_search_type_name(g, node);
    if (!type) continue;
    if (*type == store_type) return ScoredNodes{};
    if (std::find(types.begin(), types.end(), *type) == types.end()) types.push_back(*type);
  }
  if (types.empty()) return ScoredNodes{};
  return missing_node_store_error(g, store_name, types);
}

// The store must be the one registered for this type and the requested store name. The candidates
// are taken by non-const reference because their list may be written out on the way.
NodeSearchResult single_store_search(const DirGraph& g, NodeCandidates& candidates,
                                     const NodeSearchRequest& request, const std::string& type,
                                     const EmbeddingStore& store) {
  MetricKind kind = MetricKind::Cosine;
  if (request.metric) {
    kind = *request.metric;
  } else {
    // Reached only when the request names no metric, so an unknown name recorded by the store can
    // still be overridden by an explicit one.
    std::variant<MetricKind, std::string> parsed =
        parse_store_metric(store.metric().value_or("cosine"));
    if (auto* message = std::get_if<std::string>(&parsed)) return std::move(*message);
    kind = std::get<MetricKind>(parsed);
  }
  // Has to come before any scoring: the kernels stop at the shorter length and would return
  // plausible scores for vectors that do not match.
  if (auto failure = node_search_dimension_check(request.query, store, type, request.store_name)) {
    return std::move(*failure);
  }
  const VectorMetric metric(kind, request.query);
  std::optional<ScoredNodes> result;
  if (!request.exact) {
    if (std::optional<HnswRead> read = hnsw_read(store, request.no_refresh)) {
      // The whole-graph flag is tested first because the node list may still be unwritten then,
      // and comparing it with the store would be meaningless.
      const bool full = candidates.whole_graph ||
                        node_search_same_as_store(candidates.nodes, store);
      result = search_via_hnsw(g, store, **read, candidates, full, request, metric);
    }
  }
  if (!result) {
    list_candidates(g, candidates);
    // The span is taken after the listing, which refills the vector and could leave an earlier
    // span pointing at freed memory.
    const std::span<const std::uint32_t> nodes = candidates.nodes;
    result = nodes.size() > kExactParallelThreshold
                 ? score_exact_parallel(store, nodes, request.query, request.top_k, metric)
                 : score_exact(store, nodes, request.query, request.top_k, metric);
  }
  if (result->empty()) {
    // The index road can end with an empty result before the list was written, and the explanation
    // needs the nodes.
    list_candidates(g, candidates);
    return explain_empty_vector_search(g, candidates.nodes, type, request.store_name);
  }
  return std::move(*result);
}

// Expects the candidates to be listed already, as it reads their nodes directly. All types share
// one heap, so scores are compared across stores and a single metric has to hold for the whole
// search.
NodeSearchResult multi_type_search(const DirGraph& g, NodeCandidates& candidates,
                                   const NodeSearchRequest& request) {
  const EmbeddingStoreMap& registry = embedding_registry(g, EmbeddingKind::Node);
  auto store_of = [&](const std::string& type) -> const EmbeddingStore* {
    auto it = registry.find(EmbeddingRegistryKey{type, request.store_name});
    return it == registry.end() ? nullptr : it->second.get();
  };
  MetricKind kind = MetricKind::Cosine;
  if (request.metric) {
    kind = *request.metric;
  } else {
    std::vector<std::string> seen_types;
    std::vector<std::string> names;
    for (std::uint32_t node : candidates.nodes) {
      std::optional<std::string> type = node_search_type_name(g, node);
      if (!type || std::find(seen_types.begin(), seen_types.end(), *type) != seen_types.end()) {
        continue;
      }
      seen_types.push_back(*type);
      if (const EmbeddingStore* store = store_of(*type)) {
        // A store with no recorded metric counts as cosine, so it agrees with one that records
        // "cosine" by name.
        std::string name = store->metric().value_or("cosine");
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      }
    }
    if (names.size() >= 2) {
      // Sorted so that the message does not depend on the order of the candidates.
      std::sort(names.begin(), names.end());
      return fmt::format(
          "Selected embedding stores use multiple stored metrics ({}); pass metric= explicitly",
          fmt::join(names, ", "));
    }
    // With no store found for any type this settles on cosine, and the scoring loop goes on to
    // collect the missing types.
    std::variant<MetricKind, std::string> parsed =
        parse_store_metric(names.empty() ? "cosine" : names.front());
    if (auto* message = std::get_if<std::string>(&parsed)) return std::move(*message);
    kind = std::get<MetricKind>(parsed);
  }
  const VectorMetric metric(kind, request.query);
  TopKHeap heap(request.top_k);
  std::vector<std::string> missing;
  bool any_store = false;
  std::optional<std::string> last_type;
  const EmbeddingStore* store = nullptr;
  for (std::uint32_t node : candidates.nodes) {
    std::optional<std::string> type = node_search_type_name(g, node);
    if (!type) continue;
    // Neighbouring candidates often share a type, so the registry is asked again only when the
    // type changes. last_type starts empty, which makes the first typed node always look its store
    // up.
    if (type != last_type) {
      store = store_of(*type);
      last_type = type;
    }
    // A type without a store does not stop the search. With a store on A and none on B, the A
    // nodes are ranked and the B nodes are left out without a message.
    if (store == nullptr) {
      if (std::find(missing.begin(), missing.end(), *type) == missing.end()) {
        missing.push_back(*type);
      }
      continue;
    }
    any_store = true;
    // A mismatch in one type's store refuses the whole search, even when nodes of other types were
    // already scored.
    if (auto failure =
            node_search_dimension_check(request.query, *store, *type, request.store_name)) {
      return std::move(*failure);
    }
    const auto found = store->get_with_norm(node);
    // A node without a vector is passed over, but its type's store has been counted, so the
    // outcome can be an empty list and not the missing-store message.
    if (!found) continue;
    heap.offer(metric.score(request.query, found->first, found->second), node);
  }
  if (!any_store && !missing.empty()) {
    return missing_node_store_error(g, request.store_name, missing);
  }
  return std::move(heap).into_sorted();
}

}  // namespace

NodeCandidates whole_graph_candidates() {
  NodeCandidates out;
  out.whole_graph = true;
  out.listed = false;
  return out;
}

void list_candidates(const DirGraph& g, NodeCandidates& candidates) {
  // The flag decides, not the emptiness of the vector: a selection's own list is never
  // overwritten, and a second call does nothing.
  if (candidates.listed) return;
  candidates.nodes.clear();
  NodeIndexIter it = g.backend.node_indices();
  while (std::optional<std::uint32_t> node = it.next()) candidates.nodes.push_back(*node);
  candidates.listed = true;
}

std::string missing_node_store_error(const DirGraph& g, std::string_view store_name,
                                     const std::vector<std::string>& types) {
  std::string_view column = store_name;
  // The comparison is strict, so a name that consists of the suffix alone is kept whole and the
  // column shown is not empty. "summary_emb" becomes "summary".
  if (column.size() > kEmbeddingStoreSuffix.size() && column.ends_with(kEmbeddingStoreSuffix)) {
    column.remove_suffix(kEmbeddingStoreSuffix.size());
  }
  std::vector<std::string> quoted;
  quoted.reserve(types.size());
  for (const std::string& t : types) quoted.push_back(fmt::format("'{}'", t));
  std::vector<std::string> relationship_types;
  for (const auto& [key, store] : embedding_registry(g, EmbeddingKind::Relationship)) {
    if (key.second == store_name) relationship_types.push_back(key.first);
  }
  std::sort(relationship_types.begin(), relationship_types.end());
  // Removes repeated names; std::unique only drops equal neighbours, hence the sort before it.
  relationship_types.erase(std::unique(relationship_types.begin(), relationship_types.end()),
                           relationship_types.end());
  std::string other_kind;
  if (!relationship_types.empty()) {
    other_kind = fmt::format(
        " '{0}' is a relationship embedding store (on {1}) — call relationship_vector_search('{0}', "
        "…) or pass entity='relationship'.",
        column, fmt::join(relationship_types, ", "));
  }
  std::string hint = build_index_store_hint(g, types, column, "vector_search()");
  if (hint.empty()) {
    hint = " Call set_embeddings()/embed_texts() first, or list_embeddings() to see what is "
           "embedded.";
  }
  // Both optional parts bring their own leading space, so they can be empty without leaving a gap.
  return fmt::format("vector_search('{}'): no embedding store '{}' on node {} {}.{}{}", column,
                     store_name, types.size() == 1 ? "type" : "types", fmt::join(quoted, ", "),
                     other_kind, hint);
}

NodeSearchResult vector_search_scored(const DirGraph& g, NodeCandidates candidates,
                                      const NodeSearchRequest& request) {
  // Comes before the shortcuts below, so a query with a NaN is refused even when top_k is 0 or
  // there are no candidates.
  if (auto failure = node_search_query_check(request.query)) return std::move(*failure);
  if (request.top_k == 0) return ScoredNodes{};
  // An unlisted whole graph has an empty node vector that says nothing about its size, so the node
  // total is asked instead.
  if (candidates.listed ? candidates.nodes.empty() : g.node_total() == 0) return ScoredNodes{};
  const EmbeddingStoreMap& registry = embedding_registry(g, EmbeddingKind::Node);
  const std::pair<const EmbeddingRegistryKey, Arc<EmbeddingStore>>* only = nullptr;
  // Counts the types that have a store of this name. The entry pointer is used only when the count
  // is exactly one.
  std::size_t named = 0;
  for (const auto& entry : registry) {
    if (entry.first.second != request.store_name) continue;
    ++named;
    only = &entry;
  }
  // With a single store of that name no other type can contribute a score, so the candidates'
  // types need not be read and a whole graph can stay unlisted.
  if (named == 1) {
    return single_store_search(g, candidates, request, only->first.first, *only->second);
  }
  list_candidates(g, candidates);
  if (candidates.nodes.empty()) return ScoredNodes{};
  const std::optional<std::string> first_type = node_search_type_name(g, candidates.nodes.front());
  if (first_type) {
    auto it = registry.find(EmbeddingRegistryKey{*first_type, request.store_name});
    if (it != registry.end()) {
      const EmbeddingStore& store = *it->second;
      // Tried first because comparing numbers is cheaper than resolving a type name for each
      // candidate.
      bool single = node_search_same_as_store(candidates.nodes, store);
      if (!single) {
        single = std::all_of(candidates.nodes.begin(), candidates.nodes.end(),
                             [&](std::uint32_t node) {
                               std::optional<std::string> type = node_search_type_name(g, node);
                               // Nodes without a type do not spoil the single-store road; they
                               // have no type that could call for another store.
                               return !type || *type == *first_type;
                             });
      }
      if (single) return single_store_search(g, candidates, request, *first_type, store);
    }
  }
  // Also taken when no store has the requested name, in which case it produces the missing-store
  // message.
  return multi_type_search(g, candidates, request);
}

}  // namespace tovlex
