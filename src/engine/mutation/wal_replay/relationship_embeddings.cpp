#include "engine/mutation/wal_replay/relationship_embeddings.h"

#include <cmath>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/mutation/mutation_batch.h"
#include "engine/mutation/wal_replay/apply_records.h"

namespace tovlex::wal_replay {

namespace {

constexpr std::uint32_t kNoReplayEndpoint = 0xFFFFFFFF;

// (node type, id) -> the first live node holding it, for the endpoints the groups name.
using ReplayEndpointIndex = absl::flat_hash_map<NodeKey, std::uint32_t, ReplayKeyHash>;

ReplayEndpointIndex replay_endpoint_index(const DirGraph& g,
                                          const std::vector<wal::EdgeGroupEmbeddings>& groups) {
  ReplayEndpointIndex wanted;
  for (const wal::EdgeGroupEmbeddings& s : groups) {
    wanted.try_emplace(NodeKey{s.rel.source_type, s.rel.source_id}, kNoReplayEndpoint);
    wanted.try_emplace(NodeKey{s.rel.target_type, s.rel.target_id}, kNoReplayEndpoint);
  }
  PinGuard pin = g.backend.pin_reads();
  NodeIndexIter live = g.backend.node_indices();
  while (std::optional<std::uint32_t> n = live.next()) {
    const std::optional<InternedKey> type = g.backend.node_type_of(*n);
    const std::string* name = type ? g.interner.find(*type) : nullptr;
    if (!name) continue;
    auto it = wanted.find(NodeKey{*name, g.backend.node_id(*n).value_or(Value::null())});
    // The first live node of that type and id, in node order.
    if (it != wanted.end() && it->second == kNoReplayEndpoint) it->second = *n;
  }
  return wanted;
}

}  // namespace

void install_relationship_embeddings(DirGraph& g, const ReplayPlan& plan) {
  const RelationshipEmbeddingPlan& rp = plan.relationship_embeddings;
  if (rp.empty()) return;

  // 1. Store definitions: dropped, created, or re-created empty when the dimension changed.
  for (const auto& [key, settings] : rp.stores) {
    const auto& [type, column] = key;
    if (type.empty()) throw ReplayRefused("relationship embedding store has an empty relationship type");
    if (column.empty())
      throw ReplayRefused(fmt::format(
          "relationship embedding store '{}' has an empty source text column", type));
    if (settings && settings->dimension == 0)
      throw ReplayRefused(
          fmt::format("relationship embedding store '{}.{}' has zero dimension", type, column));
    if (settings && settings->metric && *settings->metric != "cosine" &&
        *settings->metric != "dot_product" && *settings->metric != "euclidean" &&
        *settings->metric != "poincare")
      throw ReplayRefused(fmt::format("relationship embedding store '{}.{}' has unknown metric '{}'",
                                      type, column, *settings->metric));
    const std::string name = embedding_store_name(column);
    if (!settings) {
      g.edge_embeddings.erase({type, name});
      continue;
    }
    const EmbeddingStore* held = relationship_store(g, type, column);
    if (!held || held->dimension() != settings->dimension) {
      Arc<EmbeddingStore> fresh = make_arc<EmbeddingStore>(settings->dimension);
      fresh->set_metric(settings->metric);
      fresh->set_model(settings->model_id);
      install_relationship_store(g, type, name, std::move(fresh));
    } else if (EmbeddingStore* s = relationship_store_mut(g, type, column)) {
      s->set_metric(settings->metric);
      s->set_model(settings->model_id);
    }
  }

  // 2. Each group rebuilt from its final members, the vectors under the new relationships.
  const ReplayEndpointIndex endpoints = replay_endpoint_index(g, rp.groups);
  for (const wal::EdgeGroupEmbeddings& state : rp.groups) {
    const std::string& type = state.rel.connection_type;
    const EdgeEntry* entry = plan.edge_entry(EdgeKey::of(state.rel));
    if (!entry || !entry->parallel_edges)
      throw ReplayRefused(fmt::format("embedding state precedes topology for {}", type));
    if (entry->parallel_edges->size() != state.member_count)
      throw ReplayRefused(fmt::format(
          "relationship group '{}' has {} embedding members but {} topology members", type,
          state.member_count, entry->parallel_edges->size()));
    for (const wal::EdgeGroupEmbeddingColumn& column : state.columns) {
      if (column.vectors.size() != state.member_count)
        throw ReplayRefused(fmt::format("relationship group '{}.{}' has {} cells, expected {}", type,
                                        column.text_column, column.vectors.size(),
                                        state.member_count));
      const EmbeddingStore* store = relationship_store(g, type, column.text_column);
      if (!store) continue;  // dropped later in the window
      for (const std::optional<EmbeddingVector>& cell : column.vectors) {
        if (!cell) continue;
        if (cell->vector.size() != store->dimension())
          throw ReplayRefused(fmt::format("relationship embedding '{}.{}' has dimension {}, expected {}",
                                          type, column.text_column, cell->vector.size(),
                                          store->dimension()));
        for (std::size_t k = 0; k < cell->vector.size(); ++k) {
          const float x = cell->vector[k];
          if (!std::isfinite(x))
            throw ReplayRefused(fmt::format("vector coordinate {} must be finite (got {})", k,
                                            std::isnan(x) ? "NaN" : (x > 0 ? "inf" : "-inf")));
        }
      }
    }
    auto endpoint = [&](const std::string& node_type, const Value& id) {
      auto it = endpoints.find(NodeKey{node_type, id});
      return it == endpoints.end() ? kNoReplayEndpoint : it->second;
    };
    const std::uint32_t source = endpoint(state.rel.source_type, state.rel.source_id);
    const std::uint32_t target = endpoint(state.rel.target_type, state.rel.target_id);
    if (source == kNoReplayEndpoint || target == kNoReplayEndpoint) {
      if (state.member_count == 0) continue;
      throw ReplayRefused(
          fmt::format("relationship embedding group '{}' has missing endpoints", type));
    }
    const InternedKey type_key = g.interner.intern(type);
    std::vector<std::uint32_t> existing;
    {
      PinGuard pin = g.backend.pin_reads();
      EdgeCursor cursor = g.backend.edges_directed(source, Direction::Outgoing);
      while (auto ref = cursor.next())
        if (ref->target == target && ref->connection_type == type_key) existing.push_back(ref->edge);
    }
    for (std::uint32_t edge : existing) g.remove_edge(edge);
    std::vector<std::uint32_t> rebuilt;
    rebuilt.reserve(entry->parallel_edges->size());
    for (const WalPropertyList& member : *entry->parallel_edges)
      rebuilt.push_back(
          g.backend.add_edge(source, target, edge_data_from_names(type, member, g.interner)));
    for (const wal::EdgeGroupEmbeddingColumn& column : state.columns) {
      EmbeddingStore* store = relationship_store_mut(g, type, column.text_column);
      if (!store) continue;  // dropped later in the window
      for (std::size_t i = 0; i < column.vectors.size() && i < rebuilt.size(); ++i) {
        const std::optional<EmbeddingVector>& cell = column.vectors[i];
        if (!cell) continue;
        store->upsert(rebuilt[i], cell->vector);
        if (cell->source_hash) store->set_text_hash(rebuilt[i], *cell->source_hash);
      }
    }
  }
  g.caches.invalidate_edge_type_caches();
}

}  // namespace tovlex::wal_replay
