/*
 * Turns the mutations captured during a write into the records of one write-ahead log frame,
 * reading the present state of nodes and relationships from the graph rather than from the
 * captures. The graph must therefore still be as the write left it when the drain runs. The entry
 * point picks one of two paths: a direct one that translates captures one by one in order, and a
 * merged one that first folds them by identity and then emits final states. The merged path also
 * describes relationship embeddings, either whole through the collector at the end or as a patch
 * with digests of the group before and after.
 */
#include "engine/session/wal_drain.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/graph/storage/edge_embedding_digest.h"
#include "engine/util/error.h"

namespace tovlex::recording {

namespace {

// (node type key, id): a node as the log names it.
struct DrainNodeKey {
  // Interned keys mean something only beside the interner of the graph being drained, so they
  // serve for comparing and hashing here and are resolved to strings when a record is built.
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
    // The three interned keys are compared before the two ids, so groups that differ in a type are
    // told apart without comparing values.
    return a.source_type == b.source_type && a.connection_type == b.connection_type &&
           a.target_type == b.target_type && a.source_id == b.source_id &&
           a.target_id == b.target_id;
  }
};

// Each default-constructed hasher draws its own random key, so the iteration order of a table
// differs from one drain to the next. The merged path therefore only looks keys up in its tables
// and takes its output order from separate vectors.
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

// What the commit's captures add up to for one identity. The last removal or touch decides `live`
// and `node`, while `created`, once set, stays set to the end of the drain.
struct DrainNodeEntry {
  bool live = false;
  std::uint32_t node = 0;
  bool created = false;
};

// The endpoint indexes follow the latest touch of the group, but `prior_members` comes from the
// first one, so it still describes the group before the commit.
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

// Keeps the given order and any repeated key. A caller that needs one pair per name removes the
// repeats first, as read_node_state does.
WalPropertyList named_pairs(std::span<const KeyValue> pairs, const StringInterner& interner) {
  WalPropertyList out;
  out.reserve(pairs.size());
  for (const auto& [key, value] : pairs) out.emplace_back(interner.resolve(key), value);
  return out;
}

// Reads the slot as it stands at the drain, so the result includes changes made after the capture
// that led here. An empty slot, or a view without a record, gives none.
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
  // With pairs (a, 1), (b, 2), (a, 3) the result is (a, 1), (b, 2). The search is linear over the
  // pairs kept so far, which keeps the original order without a second table.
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
  // The endpoints are named by type and id, not by slot, because the log identifies a relationship
  // by its ends and connection type. If either end can't be named, no record can be built.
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
  // An index captured earlier in the commit may by now be empty or hold another node. Checking
  // both type and id keeps a different node's state from being logged under this key.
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
    // An entry whose last capture was a removal ends the search here, even if the slot is occupied
    // again. A live entry replaces the group's own index with the latest one seen for that
    // identity, and that index is still checked against the slot below.
    if (!it->second.live) return std::nullopt;
    node = it->second.node;
  }
  if (!slot_matches(g, key, node)) return std::nullopt;
  return node;
}

// Emits at most one record per capture, in capture order, which is why the captures' count is
// enough to reserve. It handles six kinds of capture and throws on any other, so drain_captured
// must send the rest to drain_merged.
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
            // A node created and then deleted in the same write is no longer readable here and
            // gives no upsert, while its later removal capture still gives a delete.
            if (std::optional<DrainNodeState> s = read_node_state(g, c.index)) {
              out.emplace_back(wal::NodeUpsert{std::move(s->type), std::move(s->id),
                                               std::move(s->title), std::move(s->properties)});
            }
          } else if constexpr (std::is_same_v<T, capture::NodeRemoved>) {
            // A removal is logged from the identity stored in the capture, since the slot can no
            // longer supply it.
            out.emplace_back(wal::NodeDelete{names.resolve(c.node_type), c.id});
          } else if constexpr (std::is_same_v<T, capture::EdgeCreated>) {
            if (std::optional<wal::EdgeUpsert> e = read_edge_state(g, c.index))
              out.emplace_back(std::move(*e));
          } else if constexpr (std::is_same_v<T, capture::EdgeRemoved>) {
            out.emplace_back(wal::EdgeDelete{WalRelationshipIdentity{
                names.resolve(c.connection_type), names.resolve(c.source_type), c.source_id,
                names.resolve(c.target_type), c.target_id}});
          } else if constexpr (std::is_same_v<T, capture::NodeLabelsChanged>) {
            // The record carries the complete label list as it is now, not the single change, so
            // several label changes to one node repeat the same final list.
            if (auto ident = g.backend.node_type_and_id(c.index, names)) {
              out.emplace_back(wal::NodeLabels{std::move(ident->first), std::move(ident->second),
                                               g.label_names(c.index)});
            }
          } else if constexpr (std::is_same_v<T, capture::Declaration>) {
            // The record is copied because the captures are only borrowed: run_logged_write passes
            // the same ones to the change log after the frame has been appended.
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
  // The map is ordered by connection type and then store key, so the stores of one type form a
  // single run that ends at the first entry of another type.
  for (auto it = g.edge_embeddings.lower_bound({connection_type, std::string()});
       it != g.edge_embeddings.end() && it->first.first == connection_type; ++it) {
    const std::string& key = it->first.second;
    // The length test comes first so that the subtraction can't wrap around. A key such as
    // "text_emb" has 8 characters and is returned as its first 4, "text".
    if (key.size() < 4 || key.compare(key.size() - 4, 4, "_emb") != 0)
      throw InternalError("drain_captured", "edge embedding keys are canonical");
    // The store pointers are borrowed from the graph and hold only while its embedding map is left
    // alone.
    out.emplace_back(key.substr(0, key.size() - 4), it->second.get());
  }
  return out;
}

// A relationship's current cell in `store`, borrowed.
std::optional<edge_embedding_digest::CellView> drain_current_cell(const EmbeddingStore* store,
                                                                  std::uint32_t edge) {
  // A store that no longer exists reads like an empty cell, which lets the caller ask for a name
  // that was present only before the commit.
  if (store == nullptr) return std::nullopt;
  std::optional<std::span<const float>> v = store->get(edge);
  if (!v) return std::nullopt;
  edge_embedding_digest::CellView cell{*v, std::nullopt};
  auto hash = store->text_hashes().find(edge);
  if (hash != store->text_hashes().end()) cell.stamp = hash->second;
  return cell;
}

// The answer has three cases. Null means the commit did not write the cell; a cell with `before`
// gives the value it replaced; a cell without `before` was empty until the commit filled it.
const RelationshipEmbeddingChangeRecord::Cell* drain_changed_cell(
    const RelationshipEmbeddingChangeRecord* merged, std::uint32_t edge, std::string_view store) {
  if (merged == nullptr) return nullptr;
  for (const RelationshipEmbeddingChangeRecord::Cell& c : merged->cells)
    if (c.edge == edge && c.store == store) return &c;
  return nullptr;
}

edge_embedding_digest::GroupDigest drain_digest(std::span<const WalPropertyList> members,
                                                std::span<const edge_embedding_digest::StoreCells> stores) {
  // The digest function returns either a digest or an error text. The text is treated as an
  // internal error, so no patch is ever built without both of its digests.
  auto d = edge_embedding_digest::digest_edge_embedding_group(members, stores);
  if (std::holds_alternative<std::string>(d))
    throw InternalError("drain_captured", "captured values are encodable");
  return std::get<edge_embedding_digest::GroupDigest>(d);
}

// The patch of a group whose members kept their relationships: the digests of the group before
// and after the commit and, per member and store, what became of its cell.
wal::EdgeGroupEmbeddingPatch drain_group_patch(
    const WalRelationshipIdentity& rel, const std::vector<WalPropertyList>& prior,
    const std::vector<std::pair<std::uint32_t, WalPropertyList>>& members,
    const std::vector<std::pair<std::string, const EmbeddingStore*>>& stores,
    const RelationshipEmbeddingChangeRecord* merged) {
  // Finds a store among those that exist now; a name known only from before the commit gives null.
  auto store_named = [&](std::string_view name) -> const EmbeddingStore* {
    for (const auto& [n, store] : stores)
      if (n == name) return store;
    return nullptr;
  };
  wal::EdgeGroupEmbeddingPatch patch{rel, {}, {}, {}, {}, {}};
  for (const auto& [name, store] : stores) patch.second_columns.push_back(name);
  if (merged != nullptr) {
    // The columns before the commit come from the merged change record, sorted and without
    // repeats. Without such a record no cell was written, so the present columns stand for the
    // earlier ones too.
    patch.first_columns = merged->stores;
    std::sort(patch.first_columns.begin(), patch.first_columns.end());
    patch.first_columns.erase(std::unique(patch.first_columns.begin(), patch.first_columns.end()),
                              patch.first_columns.end());
  } else {
    patch.first_columns = patch.second_columns;
  }

  // Before: a cell written in the commit shows its earlier value, every other its current one.
  std::vector<edge_embedding_digest::StoreCells> before;
  for (const std::string& name : patch.first_columns) {
    edge_embedding_digest::StoreCells cells{name, {}};
    const EmbeddingStore* store = store_named(name);
    // One cell is pushed per member, empty or not, so position i in each column belongs to member
    // i. `prior` must list the same relationships in the same order, which drain_merged checks
    // before it calls this.
    for (const auto& [edge, props] : members) {
      if (const auto* changed = drain_changed_cell(merged, edge, name)) {
        if (changed->before)
          cells.cells.emplace_back(
              edge_embedding_digest::CellView{changed->before->vector, changed->before->extra});
        else
          cells.cells.emplace_back(std::nullopt);
      } else {
        cells.cells.push_back(drain_current_cell(store, edge));
      }
    }
    before.push_back(std::move(cells));
  }
  patch.first_digest = drain_digest(prior, before);

  // The later digest uses the members' present properties and the stores' present cells, so it
  // covers property changes as well as vector changes.
  std::vector<WalPropertyList> after_members;
  after_members.reserve(members.size());
  for (const auto& [edge, props] : members) after_members.push_back(props);
  std::vector<edge_embedding_digest::StoreCells> after;
  for (const auto& [name, store] : stores) {
    edge_embedding_digest::StoreCells cells{name, {}};
    for (const auto& [edge, props] : members) cells.cells.push_back(drain_current_cell(store, edge));
    after.push_back(std::move(cells));
  }
  patch.second_digest = drain_digest(after_members, after);

  // The view only borrows the floats from the store, so they are copied into the record, which has
  // to outlive later changes to the store.
  auto set_of = [](const edge_embedding_digest::CellView& c) -> EmbeddingCellChange {
    return embedding_cell::Set{
        EmbeddingVector{std::vector<float>(c.vector.begin(), c.vector.end()), c.stamp}};
  };
  // Each member gets one entry per present store, in the order of `second_columns`. A store that
  // exists only in `first_columns` counts in the first digest but has no entry here.
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::uint32_t edge = members[i].first;
    // The member is named by its position in the group, not by its edge index. With edges 4 and 9,
    // edge 9 is written as member 1.
    embedding_member::Patch member{static_cast<std::uint32_t>(i), {}};
    for (const auto& [name, store] : stores) {
      const std::optional<edge_embedding_digest::CellView> now = drain_current_cell(store, edge);
      const auto* changed = drain_changed_cell(merged, edge, name);
      // Tells whether the store was already there at the first embedding write to this group.
      // Without a merged record it is false for every store.
      const bool listed = merged != nullptr && std::find(merged->stores.begin(), merged->stores.end(),
                                                         name) != merged->stores.end();
      if (changed != nullptr && changed->before) {
        const EmbeddingCellBefore& was = *changed->before;
        // The cell held a value before. Going from [1, 2] to nothing gives Clear, ending again at
        // [1, 2] with the same stamp gives Keep, and ending at [1, 3], or at [1, 2] with another
        // stamp, gives Set. The sizes are compared first because std::equal reads as many elements
        // from the old vector as the new one has.
        if (!now) {
          member.cells.emplace_back(embedding_cell::Clear{});
        } else if (now->vector.size() == was.vector.size() &&
                   std::equal(now->vector.begin(), now->vector.end(), was.vector.begin()) &&
                   now->stamp == was.extra) {
          member.cells.emplace_back(embedding_cell::Keep{});
        } else {
          member.cells.push_back(set_of(*now));
        }
      } else if (changed != nullptr) {
        // The cell was empty before. If it is empty again now, written and then cleared within the
        // commit, there is nothing to undo and it is kept.
        member.cells.push_back(now ? set_of(*now) : EmbeddingCellChange{embedding_cell::Keep{}});
      } else if (listed) {
        // The store existed and this cell was not written, so its earlier value still holds.
        member.cells.emplace_back(embedding_cell::Keep{});
      } else {
        // There is no earlier state to keep for this store, so the cell is spelled out: Set with
        // its vector, or Clear when it has none.
        member.cells.push_back(now ? set_of(*now) : EmbeddingCellChange{embedding_cell::Clear{}});
      }
    }
    patch.members.emplace_back(std::move(member));
  }
  return patch;
}

// Works in two passes. The first folds the captures by identity, and the second reads final states
// from the graph and emits declarations, store settings, nodes and then relationship groups, so a
// group comes after the records of the nodes it names.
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
  // Per group, the relationship embedding writes of the commit merged: the first store list and,
  // per (relationship, store), the cell's value before its first write.
  absl::flat_hash_map<DrainGroupKey, RelationshipEmbeddingChangeRecord, DrainKeyHash>
      embedding_changed;

  // Finds or adds the entry and notes the first appearance of each key. The reference is good only
  // until the next insertion, which may move the table's entries, so callers use it at once.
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
            // A removal marks the identity as created so that a later touch under the same key
            // counts as a new node. If (T, 5) is removed and then touched at slot 9, the result is
            // live, slot 9, created, whatever the touch itself says.
            e.created = true;
          } else if constexpr (std::is_same_v<T, capture::NodeTouched>) {
            DrainNodeEntry& e = node_entry(DrainNodeKey{c.node_type, c.id});
            e.live = true;
            e.node = c.index;
            e.created = e.created || c.created;
          } else if constexpr (std::is_same_v<T, capture::EdgeRemoved>) {
            // Remembered separately because a relationship may be removed and another added that
            // leaves the group looking unchanged in size and indexes. Its embeddings must then be
            // logged whole.
            removed_groups.insert(DrainGroupKey{c.source_type, c.source_id, c.connection_type,
                                                c.target_type, c.target_id});
          } else if constexpr (std::is_same_v<T, capture::Declaration>) {
            declarations.push_back(*c.record);
          } else if constexpr (std::is_same_v<T, capture::RelationshipGroupTouched>) {
            DrainGroupKey key{c.source_type, c.source_id, c.connection_type, c.target_type,
                              c.target_id};
            // Only the first touch stores the prior members, since a later one already sees the
            // commit's own changes. try_emplace copies the key here, so moving it into the order
            // list afterwards is fine.
            auto [it, inserted] = groups.try_emplace(key);
            if (inserted) {
              it->second.prior_members = c.prior_members;
              group_order.push_back(std::move(key));
            }
            it->second.source = c.source;
            it->second.target = c.target;
          } else if constexpr (std::is_same_v<T, capture::EmbeddingStoreTouched>) {
            std::pair<std::string, std::string> pair{c.entity_type, c.column};
            // Repeats are dropped with a linear search, which keeps the stores in the order they
            // were first touched.
            if (std::find(touched_stores.begin(), touched_stores.end(), pair) ==
                touched_stores.end())
              touched_stores.push_back(std::move(pair));
          } else if constexpr (std::is_same_v<T, capture::RelationshipEmbeddingChange>) {
            auto [it, inserted] = embedding_changed.try_emplace(
                DrainGroupKey{c.change->source_type, c.change->source_id,
                              c.change->connection_type, c.change->target_type,
                              c.change->target_id},
                *c.change);
            // Later changes add only cells not yet held. If a cell goes from A to B and then to C,
            // the records carry A and B as earlier values, and A is the one kept.
            if (!inserted) {
              for (const RelationshipEmbeddingChangeRecord::Cell& cell : c.change->cells) {
                const bool held = std::any_of(
                    it->second.cells.begin(), it->second.cells.end(),
                    [&](const auto& x) { return x.edge == cell.edge && x.store == cell.store; });
                if (!held) it->second.cells.push_back(cell);
              }
            }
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
    // A touched store that is found among neither the relationship stores nor the node stores is
    // logged without settings.
    if (it == g.edge_embeddings.end()) {
      if (g.node_embeddings.contains({entity, column + "_emb"})) continue;
      out.emplace_back(wal::RelationshipEmbeddingStore{entity, column, std::nullopt});
      continue;
    }
    // Only the dimension, metric and model are logged here; the vectors travel with the groups
    // further down.
    const EmbeddingStore& s = *it->second;
    out.emplace_back(wal::RelationshipEmbeddingStore{
        entity, column, wal::RelationshipStoreSettings{s.dimension(), s.metric(), s.model()}});
  }

  for (const DrainNodeKey& key : node_order) {
    const DrainNodeEntry& e = nodes.at(key);
    // Each key yields exactly one record. A live entry whose slot no longer matches, or can't be
    // read, falls through to the delete below, as does a node both created and removed in this
    // commit.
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
    // Stays empty when either endpoint is gone. The group is still logged then, with no members,
    // which states that no such relationship remains.
    std::vector<std::pair<std::uint32_t, WalPropertyList>> members;
    std::optional<std::uint32_t> source =
        group_endpoint(g, nodes, DrainNodeKey{key.source_type, key.source_id}, entry.source);
    std::optional<std::uint32_t> target =
        group_endpoint(g, nodes, DrainNodeKey{key.target_type, key.target_id}, entry.target);
    if (source && target) {
      PinGuard pin = g.backend.pin_reads();
      EdgeCursor cursor = g.backend.edges_directed(*source, Direction::Outgoing);
      while (auto ref = cursor.next()) {
        // The scan covers all outgoing relationships of the source and keeps those of this group,
        // so its cost follows the source's out-degree, not the size of the group.
        if (ref->target != *target || ref->connection_type != key.connection_type) continue;
        // The cursor may come without the relationship's data, in which case it is fetched by
        // index. A relationship without a record still counts as a member, with no properties.
        const EdgeData* d = ref->data ? ref->data : g.backend.edge_record(ref->edge);
        std::vector<KeyValue> props;
        if (d) props.assign(d->properties.begin(), d->properties.end());
        members.emplace_back(ref->edge, named_pairs(props, names));
      }
      // Ordering by edge index gives each member a fixed position, which the comparison with the
      // prior members and the embedding columns below both rely on.
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // The identity is copied, not moved, because the embedding record that may follow needs it
    // again.
    wal::EdgeGroup group{rel, {}};
    group.members.reserve(members.size());
    for (const auto& [edge, props] : members) group.members.push_back(props);
    out.emplace_back(std::move(group));

    // A group whose type carries relationship embeddings is followed by its embedding state, so
    // replay can give each rebuilt relationship its vectors back: whole when the membership
    // changed or the type's stores were rewritten, else as a patch of the cells against the
    // group's state before the commit.
    auto stores = relationship_stores(g, connection);
    const bool type_touched =
        std::any_of(touched_stores.begin(), touched_stores.end(),
                    [&](const auto& p) { return p.first == connection; });
    // Nothing to add when the type has no stores and none was touched. A type whose last store was
    // dropped in this commit goes on, and gets a whole state with no columns.
    if (stores.empty() && !type_touched) continue;
    auto merged_it = embedding_changed.find(key);
    const RelationshipEmbeddingChangeRecord* merged =
        merged_it == embedding_changed.end() ? nullptr : &merged_it->second;
    // A patch needs the same members and a known earlier state. A store that was touched without
    // any recorded cell change for this group leaves the earlier cells unknown, so the state is
    // logged whole.
    bool full_state = stores.empty() || members.size() != entry.prior_members.size() ||
                      removed_groups.contains(key) || (type_touched && merged == nullptr);
    // Equal counts are not enough: prior edges 4 and 7 against present edges 4 and 9 differ at the
    // second position and force the whole state.
    for (std::size_t i = 0; !full_state && i < members.size(); ++i)
      full_state = members[i].first != entry.prior_members[i].edge;
    if (!full_state) {
      std::vector<WalPropertyList> prior;
      prior.reserve(entry.prior_members.size());
      for (const GroupMember& m : entry.prior_members)
        prior.push_back(named_pairs(m.properties, names));
      out.emplace_back(drain_group_patch(rel, prior, members, stores, merged));
      continue;
    }
    wal::EdgeGroupEmbeddings state{rel, members.size(), {}};
    std::vector<std::uint32_t> edges;
    edges.reserve(members.size());
    for (const auto& member : members) edges.push_back(member.first);
    // The edges are passed in member order, so each column's vectors line up with the members of
    // the group record emitted just before.
    state.columns = wal_capture::collect_edge_embedding_group(stores, nullptr, edges);
    out.emplace_back(std::move(state));
  }
  return out;
}

}  // namespace

std::vector<WalRecord> drain_captured(std::span<const CapturedMutation> captured,
                                      const DirGraph& graph) {
  // The test depends on the order of the variant's alternatives: those the direct path can handle
  // must keep the indexes below 6. One capture from the others is enough to send the whole batch
  // through the merged path. An empty batch takes the direct path and gives no records.
  const bool merged = std::any_of(captured.begin(), captured.end(),
                                  [](const CapturedMutation& m) { return m.index() >= 6; });
  return merged ? drain_merged(captured, graph) : drain_direct(captured, graph);
}

}  // namespace tovlex::recording

namespace tovlex::wal_capture {

// Builds one column per store, with one slot per edge in the order given. A null `include` takes
// every store; otherwise a store whose name is not in the list is left out entirely.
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
      // A pending change takes precedence over what the store holds for the same edge and store
      // name, so the caller can describe a state that has not been written yet. The first match is
      // used.
      auto change = std::find_if(pending.begin(), pending.end(), [&](const auto& p) {
        return p.edge == edge && p.store == name;
      });
      if (change != pending.end()) {
        column.vectors.push_back(change->cell);
        continue;
      }
      std::optional<std::span<const float>> v = store->get(edge);
      if (!v) {
        // An edge without a vector still takes a slot; leaving it out would shift every later
        // vector onto the wrong relationship.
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
