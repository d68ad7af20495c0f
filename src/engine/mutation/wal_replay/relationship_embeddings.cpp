/*
 * Turns the plan's relationship embedding events into final group states, then writes those into
 * the graph, in two calls. The first only reads the loaded graph: it seeds the replay state with
 * the store definitions and the groups that patches build on, runs the ordered replay and returns
 * one full state per group with an embedding record. The second takes that result with the same
 * plan, brings the stores up to date, rebuilds each group's relationships and attaches the vectors
 * to them.
 */
#include "engine/mutation/wal_replay/relationship_embeddings.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/mutation/mutation_batch.h"
#include "engine/mutation/wal_replay/apply_records.h"
#include "engine/mutation/wal_replay/edge_embedding_delta.h"

namespace tovlex::wal_replay {

namespace {

constexpr std::uint32_t kNoReplayEndpoint = 0xFFFFFFFF;

// (node type, id) -> the first live node holding it, for the endpoints the groups name.
using ReplayEndpointIndex = absl::flat_hash_map<NodeKey, std::uint32_t, ReplayKeyHash>;

// Enters every endpoint the groups name, then fills in nodes during one pass, so the node scan is
// not repeated per group. Endpoints without a live node keep kNoReplayEndpoint. `rel_of` lets the
// same code take patches by pointer and full states by reference.
template <class Groups, class RelOf>
ReplayEndpointIndex replay_endpoint_index(const DirGraph& g, const Groups& groups, RelOf rel_of) {
  ReplayEndpointIndex wanted;
  for (const auto& s : groups) {
    const WalRelationshipIdentity& rel = rel_of(s);
    wanted.try_emplace(NodeKey{rel.source_type, rel.source_id}, kNoReplayEndpoint);
    wanted.try_emplace(NodeKey{rel.target_type, rel.target_id}, kNoReplayEndpoint);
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

std::uint32_t replay_endpoint_of(const ReplayEndpointIndex& endpoints, const std::string& type,
                                 const Value& id) {
  auto it = endpoints.find(NodeKey{type, id});
  return it == endpoints.end() ? kNoReplayEndpoint : it->second;
}

// The relationships of `type_key` from `source` to `target`, in slot order.
std::vector<std::uint32_t> replay_group_members(const DirGraph& g, std::uint32_t source,
                                                std::uint32_t target, InternedKey type_key) {
  std::vector<std::uint32_t> out;
  PinGuard pin = g.backend.pin_reads();
  EdgeCursor cursor = g.backend.edges_directed(source, Direction::Outgoing);
  while (auto ref = cursor.next())
    if (ref->target == target && ref->connection_type == type_key) out.push_back(ref->edge);
  // Positions in this list become the member ordinals patches refer to, so the order must not
  // depend on the cursor. Edges met as 9, 4, 7 become members 0, 1, 2 as 4, 7, 9.
  std::sort(out.begin(), out.end());
  return out;
}

// A group as the loaded graph holds it: its relationships' properties and their cells in every
// store of the connection type.
GroupEmbeddingState replay_loaded_group(const DirGraph& g, const EdgeKey& key,
                                        const ReplayEndpointIndex& endpoints) {
  GroupEmbeddingState state;
  std::vector<std::pair<std::string, const EmbeddingStore*>> stores;
  for (const auto& [reg_key, store] : g.edge_embeddings)
    if (reg_key.first == key.connection_type)
      stores.emplace_back(std::string(embedding_text_column(reg_key.second)), store.get());
  // Gives every store an entry before any member is read, so a group without relationships or
  // endpoints still lists the full store set that a patch's base is compared with.
  for (const auto& [column, store] : stores) state.stores[column];
  const std::uint32_t source = replay_endpoint_of(endpoints, key.source_type, key.source_id);
  const std::uint32_t target = replay_endpoint_of(endpoints, key.target_type, key.target_id);
  if (source == kNoReplayEndpoint || target == kNoReplayEndpoint) return state;
  const InternedKey type_key = InternedKey::from_name(key.connection_type);
  for (std::uint32_t edge : replay_group_members(g, source, target, type_key)) {
    WalPropertyList props;
    // A relationship without a record still adds an empty property list, since members and cells
    // are paired by position.
    if (const EdgeData* d = g.backend.edge_record(edge))
      for (const auto& [k, v] : d->properties) props.emplace_back(g.interner.resolve(k), v);
    state.members.push_back(std::move(props));
    for (const auto& [column, store] : stores) {
      std::optional<EmbeddingVector> cell;
      // The floats are copied, so the state does not lean on the store's memory. A member without
      // a vector still pushes an empty cell, which keeps each column as long as the member list.
      if (std::optional<std::span<const float>> v = store->get(edge)) {
        cell = EmbeddingVector{std::vector<float>(v->begin(), v->end()), std::nullopt};
        auto hash = store->text_hashes().find(edge);
        if (hash != store->text_hashes().end()) cell->source_hash = hash->second;
      }
      state.stores[column].push_back(std::move(cell));
    }
  }
  return state;
}

}  // namespace

// Needs the graph as it was before the logged events, because a patch's base digest is checked
// against a state that starts from it.
std::vector<wal::EdgeGroupEmbeddings> replay_relationship_embedding_log(const DirGraph& g,
                                                                        const ReplayPlan& plan) {
  const RelationshipEmbeddingPlan& rp = plan.relationship_embeddings;
  if (rp.empty()) return {};
  EdgeEmbeddingReplayState state;
  for (const auto& [reg_key, store] : g.edge_embeddings)
    state.store_defs.insert_or_assign(
        std::pair<std::string, std::string>(reg_key.first, embedding_text_column(reg_key.second)),
        wal::RelationshipStoreSettings{store->dimension(), store->metric(), store->model()});
  // The groups a patch applies to start from the loaded graph.
  std::vector<const wal::EdgeGroupEmbeddingPatch*> patches;
  for (const EdgeEmbeddingEvent& e : rp.events)
    if (const auto* p = std::get_if<wal::EdgeGroupEmbeddingPatch>(&e)) patches.push_back(p);
  // Full records bring all their cells, so the nodes are scanned only when a patch needs a
  // starting state.
  if (!patches.empty()) {
    const ReplayEndpointIndex endpoints = replay_endpoint_index(
        g, patches, [](const wal::EdgeGroupEmbeddingPatch* p) -> const WalRelationshipIdentity& {
          return p->rel;
        });
    for (const wal::EdgeGroupEmbeddingPatch* p : patches) {
      const EdgeKey key = EdgeKey::of(p->rel);
      // A group patched several times is read from the graph once; later patches build on what the
      // replay has made of it.
      if (!state.groups.contains(key)) state.groups.emplace(key, replay_loaded_group(g, key, endpoints));
    }
  }
  EdgeEmbeddingReplayState final_state = replay_edge_embedding_events(std::move(state), rp.events);

  // One final state per group with an embedding record, in first-met order.
  std::vector<wal::EdgeGroupEmbeddings> out;
  std::set<EdgeKey, EdgeKeyOrder> seen;
  for (const EdgeEmbeddingEvent& e : rp.events) {
    const WalRelationshipIdentity* rel = nullptr;
    if (const auto* f = std::get_if<wal::EdgeGroupEmbeddings>(&e)) rel = &f->rel;
    if (const auto* p = std::get_if<wal::EdgeGroupEmbeddingPatch>(&e)) rel = &p->rel;
    if (!rel || !seen.insert(EdgeKey::of(*rel)).second) continue;
    const GroupEmbeddingState& group = final_state.groups.at(EdgeKey::of(*rel));
    // Count and cells come from the final state, not from the record at hand, so a group with two
    // records yields only the later result.
    wal::EdgeGroupEmbeddings full{*rel, group.members.size(), {}};
    for (const auto& [column, cells] : group.stores) full.columns.push_back({column, cells});
    out.push_back(std::move(full));
  }
  return out;
}

// Expects `groups` from replay_relationship_embedding_log for the same plan, and the endpoint
// nodes already in the graph. It can still throw after stores or earlier groups have changed, so
// it has to run on a copy that is dropped on failure.
void install_relationship_embeddings(DirGraph& g, const ReplayPlan& plan,
                                     const std::vector<wal::EdgeGroupEmbeddings>& groups) {
  const RelationshipEmbeddingPlan& rp = plan.relationship_embeddings;
  if (rp.empty()) return;

  // 1. Store definitions (checked by the ordered replay): dropped, created, or re-created empty
  // when the dimension changed.
  for (const auto& [key, settings] : rp.stores) {
    const auto& [type, column] = key;
    const std::string name = embedding_store_name(column);
    if (!settings) {
      g.edge_embeddings.erase({type, name});
      continue;
    }
    const EmbeddingStore* held = relationship_store(g, type, column);
    // An equal dimension keeps the stored vectors and updates only metric and model; going from 3
    // to 4 starts an empty store. The replay empties cells by the same rule, so the two must
    // change together.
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
  const ReplayEndpointIndex endpoints = replay_endpoint_index(
      g, groups, [](const wal::EdgeGroupEmbeddings& s) -> const WalRelationshipIdentity& {
        return s.rel;
      });
  for (const wal::EdgeGroupEmbeddings& state : groups) {
    const std::string& type = state.rel.connection_type;
    // Member properties come from the plan's topology entry, while the replayed state supplies the
    // cells, so a group without a member list cannot be rebuilt.
    const EdgeEntry* entry = plan.edge_entry(EdgeKey::of(state.rel));
    if (!entry || !entry->parallel_edges)
      throw ReplayRefused(fmt::format("embedding state precedes topology for {}", type));
    const std::uint32_t source = replay_endpoint_of(endpoints, state.rel.source_type, state.rel.source_id);
    const std::uint32_t target = replay_endpoint_of(endpoints, state.rel.target_type, state.rel.target_id);
    if (source == kNoReplayEndpoint || target == kNoReplayEndpoint) {
      // With no members there is nothing to create, and without both endpoint nodes there are no
      // old relationships to remove.
      if (state.member_count == 0) continue;
      throw ReplayRefused(
          fmt::format("relationship embedding group '{}' has missing endpoints", type));
    }
    const InternedKey type_key = g.interner.intern(type);
    // The list is complete before the first removal, so no cursor is running while edges go.
    // Removing must come before adding, or the lookup would pick up the new relationships and
    // delete them too.
    for (std::uint32_t edge : replay_group_members(g, source, target, type_key)) g.remove_edge(edge);
    std::vector<std::uint32_t> rebuilt;
    rebuilt.reserve(entry->parallel_edges->size());
    // rebuilt[i] is the new edge for member i, the same position its cells hold in each column.
    // With rebuilt [12, 15] and cells [empty, v], only edge 15 receives a vector.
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
  // Comes after the last group, so nothing cached by type before the removals and adds outlives
  // them.
  g.caches.invalidate_edge_type_caches();
}

}  // namespace tovlex::wal_replay
