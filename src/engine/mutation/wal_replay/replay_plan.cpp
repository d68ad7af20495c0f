/*
 * Folds log records one at a time into vectors that hold one entry per node, relationship group or
 * declaration, with hash maps from key to vector position beside most of them. ReplayPlan::observe
 * is the entry point: it offers a record to DeclarationPlan::fold first and treats it as a row or
 * relationship embedding change only when fold declines it. Later records overwrite or merge into
 * the entry found by key, so entries keep first-seen order. Records must arrive in log order,
 * because relationships store the endpoint generations current when they are observed. Any code
 * that erases from a vector has to correct the positions in its map as well.
 */
#include "engine/mutation/wal_replay/replay_plan.h"

#include <algorithm>

namespace tovlex::wal_replay {

// Each default-constructed hasher asks for its own key, so hash values from two maps cannot be
// compared with each other.
ReplayKeyHash::ReplayKeyHash() noexcept : key_(SipKey::random()) {}

std::size_t ReplayKeyHash::operator()(const NodeKey& k) const noexcept {
  SipHasher13 h(key_);
  h.write_str(k.node_type);
  k.id.hash_sip(h);
  return static_cast<std::size_t>(h.finish());
}

// Feeds the same five fields that equality compares, so equal keys hash alike. Direction counts:
// A/1 to B/2 feeds A, 1, B, 2, while the reverse relationship feeds B, 2, A, 1.
std::size_t ReplayKeyHash::operator()(const EdgeKey& k) const noexcept {
  SipHasher13 h(key_);
  h.write_str(k.connection_type);
  h.write_str(k.source_type);
  k.source_id.hash_sip(h);
  h.write_str(k.target_type);
  k.target_id.hash_sip(h);
  return static_cast<std::size_t>(h.finish());
}

// Finds or creates the entry. The returned reference points into `nodes`, so a later call that
// adds a node may invalidate it. Positions in node_index_ stay right only while `nodes` is neither
// reordered nor erased from.
NodeEntry& ReplayPlan::node_entry(const NodeKey& key) {
  auto [it, inserted] = node_index_.try_emplace(key, nodes.size());
  if (inserted) nodes.push_back(NodeEntry{key, std::nullopt, std::nullopt, 0, false, false});
  return nodes[it->second];
}

// A node the window has not mentioned counts as generation 0, the same value a new entry starts
// with. A relationship logged before its endpoint's first plain upsert therefore still matches
// that endpoint afterwards.
std::uint64_t ReplayPlan::node_generation(const NodeKey& key) const {
  auto it = node_index_.find(key);
  return it == node_index_.end() ? 0 : nodes[it->second].generation;
}

bool ReplayPlan::node_deleted(const NodeKey& key) const {
  auto it = node_index_.find(key);
  return it != node_index_.end() && nodes[it->second].deleted;
}

// Checking deletion alone is not enough. A relationship written at source generation 0, followed
// by a delete (generation 1) and an upsert of the same node, finds the source not deleted, yet 0
// differs from 1 and the result is false.
bool ReplayPlan::edge_endpoints_current(const EdgeEntry& edge, std::uint64_t source_generation,
                                        std::uint64_t target_generation) const {
  const NodeKey source{edge.key.source_type, edge.key.source_id};
  const NodeKey target{edge.key.target_type, edge.key.target_id};
  return !node_deleted(source) && !node_deleted(target) &&
         node_generation(source) == source_generation &&
         node_generation(target) == target_generation;
}

// Records the latest action on a group; absent `properties` means removal.
void ReplayPlan::upsert_edge(const EdgeKey& key, std::optional<WalPropertyList> properties) {
  auto it = edge_index_.find(key);
  // Worked out before `properties` is moved from below, and carried over from the existing entry
  // so that a later upsert cannot clear it.
  const bool removal_seen =
      !properties.has_value() || (it != edge_index_.end() && edges[it->second].removal_seen);
  // Generations are read now: a later deletion of an endpoint must not revive this edge.
  const std::uint64_t sg = node_generation(NodeKey{key.source_type, key.source_id});
  const std::uint64_t tg = node_generation(NodeKey{key.target_type, key.target_id});
  if (it != edge_index_.end()) {
    EdgeEntry& e = edges[it->second];
    e.properties = std::move(properties);
    // A single-relationship action supersedes an earlier group image, so its member list must not
    // survive.
    e.parallel_edges.reset();
    e.source_generation = sg;
    e.target_generation = tg;
    e.removal_seen = removal_seen;
    return;
  }
  edge_index_.emplace(key, edges.size());
  edges.push_back(EdgeEntry{key, std::move(properties), std::nullopt, sg, tg, removal_seen});
}

// ---- declarations ----

void NodeStoreDelta::clear_entries() {
  entries.clear();
  index_.clear();
}

// One vector per id: a repeated id overwrites its entry in place and keeps its position.
void NodeStoreDelta::put(const EmbeddingEntry& entry) {
  auto [it, inserted] = index_.try_emplace(entry.id, entries.size());
  if (inserted) {
    entries.push_back(entry);
  } else {
    entries[it->second] = entry;
  }
}

// Erases the entry and closes the gap in the index. With a, b, c at 0, 1, 2, removing a moves b to
// 0 and c to 1; without the shift, later lookups would hit the wrong vector. The cost grows with
// the number of entries, and an unknown id changes nothing.
void NodeStoreDelta::remove(const Value& id) {
  auto it = index_.find(id);
  if (it == index_.end()) return;
  const std::size_t at = it->second;
  index_.erase(it);
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at));
  for (auto& [key, pos] : index_)
    if (pos > at) --pos;
}

namespace {

// Makes the key independent of order and repeats: b, a, b becomes a, b. Only the key is
// normalised; the stored record keeps its own list.
std::vector<std::string> canonical_declaration_properties(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

std::optional<DeclarationKey> DeclarationKey::of(const WalRecord& record) {
  return std::visit(
      [&](const auto& r) -> std::optional<DeclarationKey> {
        using T = std::decay_t<decltype(r)>;
        DeclarationKey k;
        // The variant index keeps apart record kinds whose other key fields coincide, such as a
        // parent type and a spatial config for the same node type.
        k.kind = record.variant_index();
        if constexpr (std::is_same_v<T, wal::ParentType> || std::is_same_v<T, wal::SpatialConfig> ||
                      std::is_same_v<T, wal::TimeseriesConfig> ||
                      std::is_same_v<T, wal::NodeTypeKinds>) {
          k.type_name = r.node_type;
          return k;
        } else if constexpr (std::is_same_v<T, wal::Ontology> ||
                             std::is_same_v<T, wal::SchemaVersion> ||
                             std::is_same_v<T, wal::SchemaDefinitionChange>) {
          // The kind alone is the key here, so the window keeps a single record of each of these
          // kinds, the last one.
          return k;
        } else if constexpr (std::is_same_v<T, wal::IndexChange>) {
          k.subkind = static_cast<std::uint32_t>(r.kind);
          k.type_name = r.node_type;
          k.properties = canonical_declaration_properties(r.properties);
          return k;
        } else if constexpr (std::is_same_v<T, wal::ConstraintChange>) {
          // With an entity of 0 or 1 the pairs do not collide: kind 1 with entity 1 gives 3, kind
          // 2 with entity 0 gives 4.
          k.subkind = static_cast<std::uint32_t>(r.kind) * 2u + r.entity;
          k.type_name = r.type_name;
          k.properties = canonical_declaration_properties(r.properties);
          return k;
        } else if constexpr (std::is_same_v<T, wal::TemporalDeclaration>) {
          k.subkind = r.relationship ? 1u : 0u;
          k.type_name = r.type_name;
          return k;
        } else if constexpr (std::is_same_v<T, wal::TextIndexDeclaration>) {
          k.subkind = r.relationship ? 1u : 0u;
          k.type_name = r.type_name;
          k.column = r.property;
          return k;
        } else if constexpr (std::is_same_v<T, wal::NodeVectorIndex>) {
          k.type_name = r.node_type;
          k.column = r.text_column;
          return k;
        } else if constexpr (std::is_same_v<T, wal::RelationshipVectorIndex>) {
          k.type_name = r.relationship_type;
          k.column = r.text_column;
          return k;
        } else {
          return std::nullopt;
        }
      },
      record.v);
}

// Returns true once the record is absorbed, which stops ReplayPlan::observe from looking at it
// further.
bool DeclarationPlan::fold(const WalRecord& record) {
  if (const auto* r = std::get_if<wal::TypeFieldAliases>(&record.v)) {
    auto [it, inserted] = alias_index_.try_emplace(r->node_type, field_aliases.size());
    if (inserted) field_aliases.push_back(FieldAliasEntry{r->node_type, {}, {}});
    FieldAliasEntry& e = field_aliases[it->second];
    // Aliases merge field by field: a record carrying just a title alias leaves an earlier id
    // alias standing.
    if (r->id_alias) e.id_alias = r->id_alias;
    if (r->title_alias) e.title_alias = r->title_alias;
    return true;
  }
  if (std::optional<DeclarationKey> key = DeclarationKey::of(record)) {
    auto [it, inserted] = keyed_index_.try_emplace(std::move(*key), keyed.size());
    if (inserted) {
      keyed.push_back(record);
    } else {
      keyed[it->second] = record;
    }
    return true;
  }
  if (const auto* r = std::get_if<wal::NodeTimeseries>(&record.v)) {
    NodeKey key{r->node_type, r->id};
    auto [it, inserted] = series_index_.try_emplace(key, node_timeseries.size());
    if (inserted) {
      node_timeseries.push_back(NodeTimeseriesEntry{std::move(key), r->series});
    } else {
      node_timeseries[it->second].series = r->series;
    }
    return true;
  }
  if (const auto* r = std::get_if<wal::EmbeddingStoreChange>(&record.v)) {
    auto [it, inserted] =
        store_index_.try_emplace(std::make_pair(r->node_type, r->text_column),
                                 node_embeddings.size());
    if (inserted) {
      NodeStoreDelta fresh;
      fresh.node_type = r->node_type;
      fresh.text_column = r->text_column;
      node_embeddings.push_back(std::move(fresh));
    }
    NodeStoreDelta& d = node_embeddings[it->second];
    // A store made anew or removed leaves the index built over its old vectors behind: an
    // index record folded before it no longer describes the store.
    if (r->change != EmbeddingStoreChangeKind::Added) forget_node_vector_index(*r);
    // Set and Removed discard the pending vectors and raise `reset`, which no later change lowers.
    // Added builds on what is there: Set with a and b, then Added with b and c, leaves a, the
    // newer b, and c. Removed followed by Added ends present with `reset` still true.
    switch (r->change) {
      case EmbeddingStoreChangeKind::Set:
        d.clear_entries();
        d.present = true;
        d.reset = true;
        break;
      case EmbeddingStoreChangeKind::Added:
        d.present = true;
        break;
      case EmbeddingStoreChangeKind::Removed:
        d.clear_entries();
        d.present = false;
        d.reset = true;
        break;
    }
    // A dimension of 0, or an absent metric or model, leaves the value folded earlier.
    if (r->dimension != 0) d.dimension = r->dimension;
    if (r->metric) d.metric = r->metric;
    if (r->model_id) d.model = r->model_id;
    for (const EmbeddingEntry& entry : r->entries) d.put(entry);
    return true;
  }
  return false;
}

void DeclarationPlan::forget_node_vector_index(const wal::EmbeddingStoreChange& change) {
  // The probe exists just to build the lookup key through the same code that filed the index
  // record; its settings are not part of the key.
  WalRecord probe;
  probe.v = wal::NodeVectorIndex{change.node_type, change.text_column, {}};
  std::optional<DeclarationKey> key = DeclarationKey::of(probe);
  if (!key) return;
  auto it = keyed_index_.find(*key);
  if (it == keyed_index_.end()) return;
  auto* index = std::get_if<wal::NodeVectorIndex>(&keyed[it->second].v);
  if (index != nullptr) index->index = wal::VectorIndexSettings{};
}

// Drops the node's pending series, shifting later positions down by one as NodeStoreDelta::remove
// does, then its vectors in each store delta of its type.
void DeclarationPlan::purge_node(const NodeKey& key) {
  auto it = series_index_.find(key);
  if (it != series_index_.end()) {
    const std::size_t at = it->second;
    series_index_.erase(it);
    node_timeseries.erase(node_timeseries.begin() + static_cast<std::ptrdiff_t>(at));
    for (auto& [k, pos] : series_index_)
      if (pos > at) --pos;
  }
  for (NodeStoreDelta& d : node_embeddings)
    if (d.node_type == key.node_type) d.remove(key.id);
}

// ---- rows ----

void ReplayPlan::observe(const WalRecord& record) {
  if (declarations.fold(record)) return;
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // Labels, generation and `replaced` stay untouched, so an upsert after a delete still
        // shows that the earlier node was replaced.
        if constexpr (std::is_same_v<T, wal::NodeUpsert>) {
          NodeEntry& e = node_entry(NodeKey{r.node_type, r.id});
          e.image = NodeImage{r.title, r.properties};
          e.deleted = false;
        } else if constexpr (std::is_same_v<T, wal::NodeDelete>) {
          declarations.purge_node(NodeKey{r.node_type, r.id});
          NodeEntry& e = node_entry(NodeKey{r.node_type, r.id});
          e.image.reset();
          e.deleted = true;
          e.replaced = true;
          // Relationships folded so far hold the old number and stop matching from here on.
          e.generation += 1;
          e.labels.reset();
        } else if constexpr (std::is_same_v<T, wal::NodeLabels>) {
          node_entry(NodeKey{r.node_type, r.id}).labels = r.labels;
        } else if constexpr (std::is_same_v<T, wal::NodeState>) {
          NodeEntry& e = node_entry(NodeKey{r.node_type, r.id});
          // Creation counts as a new incarnation even without a logged delete. Delete followed by
          // a created state takes the generation from 0 to 2.
          if (r.created) {
            e.replaced = true;
            e.generation += 1;
          }
          e.image = NodeImage{r.title, r.properties};
          e.deleted = false;
          e.labels = r.labels;
        } else if constexpr (std::is_same_v<T, wal::EdgeUpsert>) {
          upsert_edge(EdgeKey::of(r.rel), r.properties);
        } else if constexpr (std::is_same_v<T, wal::EdgeDelete>) {
          upsert_edge(EdgeKey::of(r.rel), std::nullopt);
        } else if constexpr (std::is_same_v<T, wal::EdgeGroup>) {
          const EdgeKey key = EdgeKey::of(r.rel);
          // Must come before the members are stored, because upsert_edge clears `parallel_edges`.
          // It also marks the removal, reads the endpoint generations and guarantees that the `at`
          // lookup finds the key.
          upsert_edge(key, std::nullopt);
          edges[edge_index_.at(key)].parallel_edges = r.members;
          relationship_embeddings.events.emplace_back(r);
        } else if constexpr (std::is_same_v<T, wal::RelationshipEmbeddingStore>) {
          relationship_embeddings.observe_store(r);
          relationship_embeddings.events.emplace_back(r);
        } else if constexpr (std::is_same_v<T, wal::EdgeGroupEmbeddings>) {
          relationship_embeddings.observe_group(r);
          relationship_embeddings.events.emplace_back(r);
        } else if constexpr (std::is_same_v<T, wal::EdgeGroupEmbeddingPatch>) {
          // Counted so that a window holding nothing but patches is not taken for empty; the patch
          // itself is kept in `events` and leaves `groups` as it was.
          relationship_embeddings.patches += 1;
          relationship_embeddings.events.emplace_back(r);
        }
      },
      record.v);
}

// The pointer is into `edges` and may dangle after a later upsert_edge adds a group.
const EdgeEntry* ReplayPlan::edge_entry(const EdgeKey& key) const {
  auto it = edge_index_.find(key);
  return it == edge_index_.end() ? nullptr : &edges[it->second];
}

void RelationshipEmbeddingPlan::observe_store(const wal::RelationshipEmbeddingStore& r) {
  std::pair<std::string, std::string> key{r.relationship_type, r.text_column};
  for (auto& [k, settings] : stores) {
    if (k == key) {
      settings = r.store;
      return;
    }
  }
  stores.emplace_back(std::move(key), r.store);
}

// A full state replaces the earlier one for the same relationship identity. The search is linear,
// so the cost of folding grows with the number of distinct groups.
void RelationshipEmbeddingPlan::observe_group(const wal::EdgeGroupEmbeddings& r) {
  for (wal::EdgeGroupEmbeddings& g : groups) {
    if (g.rel == r.rel) {
      g = r;
      return;
    }
  }
  groups.push_back(r);
}

}  // namespace tovlex::wal_replay
