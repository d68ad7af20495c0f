#include "engine/session/wal_drain.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/error.h"

namespace tovlex::recording {

namespace {

// (node type key, id): a node as the log names it.
struct DrainNodeKey {
  InternedKey type;
  Value id;
  friend bool operator==(const DrainNodeKey& a, const DrainNodeKey& b) {
    return a.type == b.type && a.id == b.id;
  }
};

// (source type, source id, connection type, target type, target id): a relationship group.
struct DrainGroupKey {
  InternedKey source_type;
  Value source_id;
  InternedKey connection_type;
  InternedKey target_type;
  Value target_id;
  friend bool operator==(const DrainGroupKey& a, const DrainGroupKey& b) {
    return a.source_type == b.source_type && a.connection_type == b.connection_type &&
           a.target_type == b.target_type && a.source_id == b.source_id &&
           a.target_id == b.target_id;
  }
};

class DrainKeyHash {
 public:
  DrainKeyHash() noexcept : key_(SipKey::random()) {}
  std::size_t operator()(const DrainNodeKey& k) const noexcept {
    SipHasher13 h(key_);
    h.write_u64(k.type.value);
    k.id.hash_sip(h);
    return static_cast<std::size_t>(h.finish());
  }
  std::size_t operator()(const DrainGroupKey& k) const noexcept {
    SipHasher13 h(key_);
    h.write_u64(k.source_type.value);
    k.source_id.hash_sip(h);
    h.write_u64(k.connection_type.value);
    h.write_u64(k.target_type.value);
    k.target_id.hash_sip(h);
    return static_cast<std::size_t>(h.finish());
  }

 private:
  SipKey key_;
};

struct DrainNodeEntry {
  bool live = false;
  std::uint32_t node = 0;
  bool created = false;
};

struct DrainGroupEntry {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  std::vector<GroupMember> prior_members;
};

// The type, id, title and named properties of a live node slot.
struct DrainNodeState {
  std::string type;
  Value id;
  Value title;
  WalPropertyList properties;
};

WalPropertyList named_pairs(std::span<const KeyValue> pairs, const StringInterner& interner) {
  WalPropertyList out;
  out.reserve(pairs.size());
  for (const auto& [key, value] : pairs) out.emplace_back(interner.resolve(key), value);
  return out;
}

std::optional<DrainNodeState> read_node_state(const DirGraph& g, std::uint32_t node) {
  std::optional<NodeView> view = g.backend.node_view(node);
  if (!view || view->record == nullptr) return std::nullopt;
  DrainNodeState s;
  s.type = g.interner.resolve(view->record->node_type);
  s.id = view->id();
  s.title = view->title();
  std::vector<KeyValue> props = view->properties();
  // One pair per name: the first occurrence wins (a row's typed cell before an overflow copy).
  std::vector<KeyValue> unique;
  unique.reserve(props.size());
  for (KeyValue& kv : props) {
    const bool seen = std::any_of(unique.begin(), unique.end(),
                                  [&](const KeyValue& u) { return u.first == kv.first; });
    if (!seen) unique.push_back(std::move(kv));
  }
  s.properties = named_pairs(unique, g.interner);
  return s;
}

// The relationship's identity and properties, or none when its slot or an endpoint is gone.
std::optional<wal::EdgeUpsert> read_edge_state(const DirGraph& g, std::uint32_t edge) {
  auto ends = g.backend.edge_endpoints(edge);
  if (!ends) return std::nullopt;
  const EdgeData* d = g.backend.edge_record(edge);
  if (d == nullptr) return std::nullopt;
  auto source = g.backend.node_type_and_id(ends->first, g.interner);
  auto target = g.backend.node_type_and_id(ends->second, g.interner);
  if (!source || !target) return std::nullopt;
  wal::EdgeUpsert out;
  out.rel = WalRelationshipIdentity{g.interner.resolve(d->connection_type),
                                    std::move(source->first), std::move(source->second),
                                    std::move(target->first), std::move(target->second)};
  std::vector<KeyValue> props(d->properties.begin(), d->properties.end());
  out.properties = named_pairs(props, g.interner);
  return out;
}

// True when `node` still holds a node of the key's type with the key's id.
bool slot_matches(const DirGraph& g, const DrainNodeKey& key, std::uint32_t node) {
  std::optional<InternedKey> type = g.backend.node_type_of(node);
  if (!type || *type != key.type) return false;
  std::optional<Value> id = g.backend.node_id(node);
  return id && *id == key.id;
}

// The node behind a group endpoint: the drain's own entry decides when it has one.
std::optional<std::uint32_t> group_endpoint(
    const DirGraph& g,
    const absl::flat_hash_map<DrainNodeKey, DrainNodeEntry, DrainKeyHash>& nodes,
    const DrainNodeKey& key, std::uint32_t node) {
  auto it = nodes.find(key);
  if (it != nodes.end()) {
    if (!it->second.live) return std::nullopt;
    node = it->second.node;
  }
  if (!slot_matches(g, key, node)) return std::nullopt;
  return node;
}

std::vector<WalRecord> drain_direct(std::span<const CapturedMutation> captured,
                                    const DirGraph& g) {
  std::vector<WalRecord> out;
  out.reserve(captured.size());
  const StringInterner& names = g.interner;
  for (const CapturedMutation& m : captured) {
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, capture::NodeCreated>) {
            if (std::optional<DrainNodeState> s = read_node_state(g, c.index)) {
              out.emplace_back(wal::NodeUpsert{std::move(s->type), std::move(s->id),
                                               std::move(s->title), std::move(s->properties)});
            }
          } else if constexpr (std::is_same_v<T, capture::NodeRemoved>) {
            out.emplace_back(wal::NodeDelete{names.resolve(c.node_type), c.id});
          } else if constexpr (std::is_same_v<T, capture::EdgeCreated>) {
            if (std::optional<wal::EdgeUpsert> e = read_edge_state(g, c.index))
              out.emplace_back(std::move(*e));
          } else if constexpr (std::is_same_v<T, capture::EdgeRemoved>) {
            out.emplace_back(wal::EdgeDelete{WalRelationshipIdentity{
                names.resolve(c.connection_type), names.resolve(c.source_type), c.source_id,
                names.resolve(c.target_type), c.target_id}});
          } else if constexpr (std::is_same_v<T, capture::NodeLabelsChanged>) {
            if (auto ident = g.backend.node_type_and_id(c.index, names)) {
              out.emplace_back(wal::NodeLabels{std::move(ident->first), std::move(ident->second),
                                               g.label_names(c.index)});
            }
          } else if constexpr (std::is_same_v<T, capture::Declaration>) {
            out.push_back(*c.record);
          } else {
            throw InternalError("drain_captured",
                                "internal error: entered unreachable code: handled above");
          }
        },
        m);
  }
  return out;
}

// The relationship embedding stores of a connection type: store names without "_emb", sorted.
std::vector<std::pair<std::string, const EmbeddingStore*>> relationship_stores(
    const DirGraph& g, const std::string& connection_type) {
  std::vector<std::pair<std::string, const EmbeddingStore*>> out;
  for (auto it = g.edge_embeddings.lower_bound({connection_type, std::string()});
       it != g.edge_embeddings.end() && it->first.first == connection_type; ++it) {
    const std::string& key = it->first.second;
    if (key.size() < 4 || key.compare(key.size() - 4, 4, "_emb") != 0)
      throw InternalError("drain_captured", "edge embedding keys are canonical");
    out.emplace_back(key.substr(0, key.size() - 4), it->second.get());
  }
  return out;
}

std::vector<WalRecord> drain_merged(std::span<const CapturedMutation> captured,
                                    const DirGraph& g) {
  const StringInterner& names = g.interner;
  absl::flat_hash_map<DrainNodeKey, DrainNodeEntry, DrainKeyHash> nodes;
  std::vector<DrainNodeKey> node_order;
  absl::flat_hash_map<DrainGroupKey, DrainGroupEntry, DrainKeyHash> groups;
  std::vector<DrainGroupKey> group_order;
  absl::flat_hash_set<DrainGroupKey, DrainKeyHash> removed_groups;
  std::vector<WalRecord> declarations;
  std::vector<std::pair<std::string, std::string>> touched_stores;
  absl::flat_hash_set<DrainGroupKey, DrainKeyHash> embedding_changed;

  auto node_entry = [&](const DrainNodeKey& key) -> DrainNodeEntry& {
    auto [it, inserted] = nodes.try_emplace(key);
    if (inserted) node_order.push_back(key);
    return it->second;
  };

  for (const CapturedMutation& m : captured) {
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, capture::NodeRemoved>) {
            DrainNodeEntry& e = node_entry(DrainNodeKey{c.node_type, c.id});
            e.live = false;
            e.created = true;
          } else if constexpr (std::is_same_v<T, capture::NodeTouched>) {
            DrainNodeEntry& e = node_entry(DrainNodeKey{c.node_type, c.id});
            e.live = true;
            e.node = c.index;
            e.created = e.created || c.created;
          } else if constexpr (std::is_same_v<T, capture::EdgeRemoved>) {
            removed_groups.insert(DrainGroupKey{c.source_type, c.source_id, c.connection_type,
                                                c.target_type, c.target_id});
          } else if constexpr (std::is_same_v<T, capture::Declaration>) {
            declarations.push_back(*c.record);
          } else if constexpr (std::is_same_v<T, capture::RelationshipGroupTouched>) {
            DrainGroupKey key{c.source_type, c.source_id, c.connection_type, c.target_type,
                              c.target_id};
            auto [it, inserted] = groups.try_emplace(key);
            if (inserted) {
              it->second.prior_members = c.prior_members;
              group_order.push_back(std::move(key));
            }
            it->second.source = c.source;
            it->second.target = c.target;
          } else if constexpr (std::is_same_v<T, capture::EmbeddingStoreTouched>) {
            std::pair<std::string, std::string> pair{c.entity_type, c.column};
            if (std::find(touched_stores.begin(), touched_stores.end(), pair) ==
                touched_stores.end())
              touched_stores.push_back(std::move(pair));
          } else if constexpr (std::is_same_v<T, capture::RelationshipEmbeddingChange>) {
            embedding_changed.insert(DrainGroupKey{c.change->source_type, c.change->source_id,
                                                   c.change->connection_type,
                                                   c.change->target_type, c.change->target_id});
          }
          // NodeCreated, EdgeCreated and NodeLabelsChanged: the identity and group entries
          // written beside them carry their effect.
        },
        m);
  }

  std::vector<WalRecord> out = std::move(declarations);

  // Store states. The log's store-state record describes a relationship embedding store; a
  // node store's changes travel as their own declarations, so only relationship stores are
  // logged here.
  for (const auto& [entity, column] : touched_stores) {
    auto it = g.edge_embeddings.find({entity, column + "_emb"});
    if (it == g.edge_embeddings.end()) {
      if (g.node_embeddings.contains({entity, column + "_emb"})) continue;
      out.emplace_back(wal::RelationshipEmbeddingStore{entity, column, std::nullopt});
      continue;
    }
    const EmbeddingStore& s = *it->second;
    out.emplace_back(wal::RelationshipEmbeddingStore{
        entity, column, wal::RelationshipStoreSettings{s.dimension(), s.metric(), s.model()}});
  }

  for (const DrainNodeKey& key : node_order) {
    const DrainNodeEntry& e = nodes.at(key);
    if (e.live && slot_matches(g, key, e.node)) {
      if (std::optional<DrainNodeState> s = read_node_state(g, e.node)) {
        out.emplace_back(wal::NodeState{std::move(s->type), key.id, std::move(s->title),
                                        std::move(s->properties), g.label_names(e.node),
                                        e.created});
        continue;
      }
    }
    out.emplace_back(wal::NodeDelete{names.resolve(key.type), key.id});
  }

  for (const DrainGroupKey& key : group_order) {
    const DrainGroupEntry& entry = groups.at(key);
    const std::string& connection = names.resolve(key.connection_type);
    WalRelationshipIdentity rel{connection, names.resolve(key.source_type), key.source_id,
                                names.resolve(key.target_type), key.target_id};
    std::vector<std::pair<std::uint32_t, WalPropertyList>> members;
    std::optional<std::uint32_t> source =
        group_endpoint(g, nodes, DrainNodeKey{key.source_type, key.source_id}, entry.source);
    std::optional<std::uint32_t> target =
        group_endpoint(g, nodes, DrainNodeKey{key.target_type, key.target_id}, entry.target);
    if (source && target) {
      PinGuard pin = g.backend.pin_reads();
      EdgeCursor cursor = g.backend.edges_directed(*source, Direction::Outgoing);
      while (auto ref = cursor.next()) {
        if (ref->target != *target || ref->connection_type != key.connection_type) continue;
        const EdgeData* d = ref->data ? ref->data : g.backend.edge_record(ref->edge);
        std::vector<KeyValue> props;
        if (d) props.assign(d->properties.begin(), d->properties.end());
        members.emplace_back(ref->edge, named_pairs(props, names));
      }
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    wal::EdgeGroup group{rel, {}};
    group.members.reserve(members.size());
    for (const auto& [edge, props] : members) group.members.push_back(props);
    out.emplace_back(std::move(group));

    // A group whose type carries relationship embeddings is followed by its full embedding
    // state, so replay can give each rebuilt relationship its vectors back.
    auto stores = relationship_stores(g, connection);
    const bool type_touched =
        std::any_of(touched_stores.begin(), touched_stores.end(),
                    [&](const auto& p) { return p.first == connection; });
    if (stores.empty() && !type_touched) continue;
    wal::EdgeGroupEmbeddings state{rel, members.size(), {}};
    std::vector<std::uint32_t> edges;
    edges.reserve(members.size());
    for (const auto& member : members) edges.push_back(member.first);
    state.columns = wal_capture::collect_edge_embedding_group(stores, nullptr, edges);
    out.emplace_back(std::move(state));
  }
  return out;
}

}  // namespace

std::vector<WalRecord> drain_captured(std::span<const CapturedMutation> captured,
                                      const DirGraph& graph) {
  const bool merged = std::any_of(captured.begin(), captured.end(),
                                  [](const CapturedMutation& m) { return m.index() >= 6; });
  return merged ? drain_merged(captured, graph) : drain_direct(captured, graph);
}

}  // namespace tovlex::recording

namespace tovlex::wal_capture {

std::vector<wal::EdgeGroupEmbeddingColumn> collect_edge_embedding_group(
    std::span<const std::pair<std::string, const EmbeddingStore*>> stores,
    const std::vector<std::string>* include, std::span<const std::uint32_t> edges,
    std::span<const PendingEdgeEmbedding> pending) {
  std::vector<wal::EdgeGroupEmbeddingColumn> out;
  for (const auto& [name, store] : stores) {
    if (include != nullptr && std::find(include->begin(), include->end(), name) == include->end())
      continue;
    wal::EdgeGroupEmbeddingColumn column{name, {}};
    column.vectors.reserve(edges.size());
    for (std::uint32_t edge : edges) {
      auto change = std::find_if(pending.begin(), pending.end(), [&](const auto& p) {
        return p.edge == edge && p.store == name;
      });
      if (change != pending.end()) {
        column.vectors.push_back(change->cell);
        continue;
      }
      std::optional<std::span<const float>> v = store->get(edge);
      if (!v) {
        column.vectors.emplace_back(std::nullopt);
        continue;
      }
      EmbeddingVector cell{std::vector<float>(v->begin(), v->end()), std::nullopt};
      auto hash = store->text_hashes().find(edge);
      if (hash != store->text_hashes().end()) cell.source_hash = hash->second;
      column.vectors.emplace_back(std::move(cell));
    }
    out.push_back(std::move(column));
  }
  return out;
}

}  // namespace tovlex::wal_capture
