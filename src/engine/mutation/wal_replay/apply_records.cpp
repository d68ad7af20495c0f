/*
 * Brings a graph to the state a replay plan describes, in an order where later steps rely on
 * earlier ones. One map from (type, id) to node index ties the steps together: it is filled from
 * the existing nodes, pruned when old incarnations go, extended as rows create nodes, and then
 * used to find label targets and relationship endpoints. Logged rows and placeholder nodes go
 * through the same install path. Relationships come last, either as a whole parallel group matched
 * by property content or as a single entry that updates, adds or deletes one.
 */
#include "engine/mutation/wal_replay/apply_records.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_rows.h"
#include "engine/graph/dir_graph/removed_node_indexes.h"
#include "engine/mutation/mutation_batch.h"
#include "engine/util/error.h"

namespace tovlex::wal_replay {

namespace {

// The recorded kinds of a type after these rows, as live node writes leave them: a property
// keeps the kind it was first seen with (Null says nothing), the title is recorded when one is
// given, and the id never (a bulk load records its own id column's kind as it reads it).
void record_property_types(DirGraph& g, const std::string& type,
                           const std::vector<const NodeRow*>& rows) {
  // Followed only until node_type_metadata_mut is called below; after that the pointer is not read
  // again.
  const TextMap* existing = nullptr;
  if (auto it = g.node_type_metadata->find(type); it != g.node_type_metadata->end())
    existing = &it->second;
  std::map<std::string, std::string> first_seen;
  auto note = [&](const std::string& key, const Value& value) {
    if (value.is_null() || (existing && existing->contains(key))) return;
    // try_emplace keeps the first kind: when one row gives a property 3 and a later row 2.5, the
    // kind of 3 is recorded.
    first_seen.try_emplace(key, std::string(value.type_name()));
  };
  for (const NodeRow* row : rows) {
    note("title", row->title);
    for (const auto& [name, value] : row->properties) note(name, value);
  }
  if (first_seen.empty()) {
    // A type whose rows hold nothing but nulls still gets an entry, an empty one, so the metadata
    // knows the type.
    if (!existing) g.node_type_metadata_mut()[type];
    return;
  }
  TextMap& entry = g.node_type_metadata_mut()[type];
  for (auto& [key, name] : first_seen) entry.emplace(key, std::move(name));
}

// The last `k` nodes of the type's node list, in list order; none when it holds fewer.
std::optional<std::vector<std::uint32_t>> last_type_nodes(const DirGraph& g,
                                                          const std::string& type,
                                                          std::uint64_t k) {
  std::optional<NodeList> list = g.nodes_of_type(type);
  if (!list || list->size() < k) return std::nullopt;
  std::vector<std::uint32_t> out;
  out.reserve(k);
  // The size check above keeps this from going below zero. With 10 nodes listed and k = 3, skip is
  // 7 and the nodes at positions 7, 8 and 9 are returned.
  const std::uint64_t skip = list->size() - k;
  std::uint64_t position = 0;
  list->for_each([&](std::uint32_t n) {
    if (position++ >= skip) out.push_back(n);
  });
  return out;
}

// The pairs keep the log's order, so a caller that compares property lists has to sort them first.
// Names new to the graph are interned on the way.
std::vector<KeyValue> interned_pairs(DirGraph& g, const WalPropertyList& props) {
  std::vector<KeyValue> out;
  out.reserve(props.size());
  for (const auto& [name, value] : props) out.emplace_back(g.interner.intern(name), value);
  return out;
}

std::vector<std::pair<std::string, std::string>> property_type_names(const WalPropertyList& p) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(p.size());
  for (const auto& [name, value] : p) out.emplace_back(name, std::string(value.type_name()));
  return out;
}

// The relationships of `type` from `source` to `target`, in walk order.
std::vector<std::uint32_t> matching_edges(const DirGraph& g, std::uint32_t source,
                                          std::uint32_t target, InternedKey type) {
  // The matches are collected rather than handled during the walk, because callers remove
  // relationships, and by then the cursor and the read pin are gone.
  std::vector<std::uint32_t> out;
  PinGuard pin = g.backend.pin_reads();
  EdgeCursor cursor = g.backend.edges_directed(source, Direction::Outgoing);
  while (auto ref = cursor.next())
    if (ref->target == target && ref->connection_type == type) out.push_back(ref->edge);
  return out;
}

// Sorting by interned key makes two lists with the same pairs compare equal whatever order they
// were stored in. A relationship without a record gives an empty list.
std::vector<KeyValue> sorted_edge_properties(const DirGraph& g, std::uint32_t edge) {
  std::vector<KeyValue> out;
  if (const EdgeData* d = g.backend.edge_record(edge))
    out.assign(d->properties.begin(), d->properties.end());
  std::sort(out.begin(), out.end(),
            [](const KeyValue& a, const KeyValue& b) { return a.first.value < b.first.value; });
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> resolve_edge_endpoints(
    const ReplayNodeIndex& index, const EdgeKey& key) {
  auto s = index.find(NodeKey{key.source_type, key.source_id});
  if (s == index.end()) return std::nullopt;
  auto t = index.find(NodeKey{key.target_type, key.target_id});
  if (t == index.end()) return std::nullopt;
  return std::pair{s->second, t->second};
}

std::uint32_t add_replayed_edge(DirGraph& g, std::uint32_t source, std::uint32_t target,
                                const EdgeKey& key, const WalPropertyList& props) {
  EdgeData data = edge_data_from_names(key.connection_type, props, g.interner);
  return g.backend.add_edge(source, target, std::move(data));
}

// Makes the relationships of one type between two nodes equal to the logged group, counting
// repeats. Existing ones that equal a logged member stay untouched, the rest are removed, and
// unmatched members are added. With {w:1}, {w:1}, {w:2} on the graph and {w:1}, {w:3} in the log,
// one {w:1} stays, the other and {w:2} go, and {w:3} is added.
void apply_group_state(DirGraph& g, const EdgeEntry& e, std::uint32_t source,
                       std::uint32_t target, ReplayApplyResult& result) {
  const InternedKey type = g.interner.intern(e.key.connection_type);
  // Buckets of existing relationships by their whole (key-sorted) property list.
  std::vector<std::pair<std::vector<KeyValue>, std::vector<std::uint32_t>>> buckets;
  for (std::uint32_t edge : matching_edges(g, source, target, type)) {
    std::vector<KeyValue> props = sorted_edge_properties(g, edge);
    auto it = std::find_if(buckets.begin(), buckets.end(),
                           [&](const auto& b) { return b.first == props; });
    if (it == buckets.end()) {
      buckets.emplace_back(std::move(props), std::vector<std::uint32_t>{edge});
    } else {
      it->second.push_back(edge);
    }
  }
  std::vector<const WalPropertyList*> additions;
  for (const WalPropertyList& member : *e.parallel_edges) {
    std::vector<KeyValue> props = interned_pairs(g, member);
    std::sort(props.begin(), props.end(),
              [](const KeyValue& a, const KeyValue& b) { return a.first.value < b.first.value; });
    // A bucket used up by earlier members no longer matches, so two equal logged members need two
    // existing relationships to be kept.
    auto it = std::find_if(buckets.begin(), buckets.end(),
                           [&](const auto& b) { return b.first == props && !b.second.empty(); });
    if (it != buckets.end()) {
      it->second.pop_back();  // this relationship already matches: it stays as it is
    } else {
      additions.push_back(&member);
    }
    g.note_connection_type(e.key.connection_type, e.key.source_type, e.key.target_type,
                           property_type_names(member));
  }
  // What is left in the buckets matched no logged member. An empty logged group leaves everything
  // here, so all relationships of this type between the two nodes are removed.
  for (auto& [props, edges] : buckets)
    for (std::uint32_t edge : edges) g.remove_edge(edge);
  for (const WalPropertyList* member : additions)
    result.added_edges.insert(add_replayed_edge(g, source, target, e.key, *member));
}

// Applies an entry that carries no group state: without properties it is a deletion, with them a
// write. Such an entry cannot tell parallel relationships apart, so more than one existing match
// stops the replay instead of picking one.
void apply_single_edge(DirGraph& g, const EdgeEntry& e, std::uint32_t source,
                       std::uint32_t target, ReplayApplyResult& result) {
  const InternedKey type = g.interner.intern(e.key.connection_type);
  std::vector<std::uint32_t> matches = matching_edges(g, source, target, type);
  if (matches.size() > 1) {
    throw ReplayRefused(fmt::format(
        "ambiguous legacy WAL edge action for {} from {}({}) to {}({}): multiple matching "
        "relationships have no v2/v3 edge discriminator; refusing recovery without complete "
        "group state",
        e.key.connection_type, e.key.source_type, e.key.source_id.to_display_string(),
        e.key.target_type, e.key.target_id.to_display_string()));
  }
  std::optional<std::uint32_t> match;
  if (!matches.empty()) match = matches.front();
  // Deleting a relationship that is already gone does nothing.
  if (!e.properties) {
    if (match) g.remove_edge(*match);
    return;
  }
  // Overwriting in place keeps the relationship's index and leaves it out of added_edges. Once a
  // removal was seen, the old one is taken out and a new one is added and reported, as it is
  // another relationship with the same key.
  if (match && !e.removal_seen) {
    EdgeData* d = g.backend.edge_weight_mut(*match);
    if (d != nullptr) *d = edge_data_from_names(e.key.connection_type, *e.properties, g.interner);
  } else {
    if (match) g.remove_edge(*match);
    result.added_edges.insert(add_replayed_edge(g, source, target, e.key, *e.properties));
  }
  g.note_connection_type(e.key.connection_type, e.key.source_type, e.key.target_type,
                         property_type_names(*e.properties));
}

}  // namespace

// The groups point into `rows`, so that vector must stay unchanged until the end. A new (type, id)
// may occur only once in the rows: the index learns of created nodes after the whole group is
// written, so a second row would create a second node.
void install_rows(DirGraph& g, std::vector<NodeRow> rows, ReplayNodeIndex& index,
                  absl::flat_hash_set<std::uint32_t>& created) {
  std::vector<std::string> type_order;
  std::map<std::string, std::vector<const NodeRow*>> groups;
  for (const NodeRow& row : rows) {
    auto [it, inserted] = groups.try_emplace(row.node_type);
    if (inserted) type_order.push_back(row.node_type);
    it->second.push_back(&row);
  }
  for (const std::string& type : type_order) {
    const std::vector<const NodeRow*>& group = groups.at(type);
    record_property_types(g, type, group);

    // The log holds each value as the live graph stored it: an integer it kept beside floats
    // (a constraint judged it) is put back as an integer.
    std::set<std::string> names;
    // The insert stands first in the condition so that each name is collected. The call then runs
    // for the first value of a name and again for each later integer value.
    for (const NodeRow* row : group)
      for (const auto& [name, value] : row->properties)
        if (names.insert(name).second || value.is_int64())
          keep_integer_for_constraint(g, type, name, value);
    std::vector<InternedKey> keys;
    for (const std::string& name : names) keys.push_back(g.interner.intern(name));
    g.register_type_keys(type, keys);

    MutationBatch batch = batch::with_capacity(group.size());
    std::vector<Value> new_ids;
    for (const NodeRow* row : group) {
      // Called for updated nodes as well as new ones.
      g.note_written_id(type, row->id);
      std::vector<KeyValue> props = interned_pairs(g, row->properties);
      auto found = index.find(NodeKey{type, row->id});
      if (found != index.end()) {
        batch::push(batch,
                    PendingUpdate{std::move(props), row->title, found->second,
                                  ConflictHandling::Replace},
                    g);
      } else {
        new_ids.push_back(row->id);
        batch::push(batch, PendingNode{type, std::move(props), row->id, row->title}, g);
      }
    }
    batch::finish(std::move(batch), g);
    // The type's id lookup is built again from the nodes on its next use.
    g.id_indices.remove_type(type);

    // A group that only updated nodes has nothing to add to the index.
    if (new_ids.empty()) continue;
    // The batch does not report the indexes it created, so they are read back from the end of the
    // type's node list, and the i-th new id is paired with the i-th of them. This rests on the
    // batch appending new nodes in the order they were pushed. Nothing else may add nodes of this
    // type between the finish and this read.
    std::optional<std::vector<std::uint32_t>> fresh = last_type_nodes(g, type, new_ids.size());
    if (!fresh || fresh->size() != new_ids.size())
      throw ReplayRefused("WAL replay lost newly created node slots");
    for (std::size_t i = 0; i < new_ids.size(); ++i) {
      index.insert_or_assign(NodeKey{type, std::move(new_ids[i])}, (*fresh)[i]);
      created.insert((*fresh)[i]);
    }
  }
}

ReplayApplyResult apply_records(DirGraph& g, const ReplayPlan& plan) {
  ReplayApplyResult result;

  // 1. The node types the plan mentions.
  absl::flat_hash_set<std::string> types;
  for (const NodeEntry& n : plan.nodes) types.insert(n.key.node_type);
  for (const EdgeEntry& e : plan.edges) {
    types.insert(e.key.source_type);
    types.insert(e.key.target_type);
  }

  // Every node the window wrote moves its type's automatic ids past its id, a node deleted
  // again within the window too: the graph that wrote the log counted it, and a replay must hand
  // out the same ids next.
  for (const NodeEntry& n : plan.nodes) g.note_written_id(n.key.node_type, n.key.id);

  // 2. The existing nodes of those types; of two nodes with one key the higher index wins.
  ReplayNodeIndex index;
  // A plan that names no type skips the walk over all nodes.
  if (!types.empty()) {
    // The pin lives in this block, so it is released before step 3 removes nodes.
    PinGuard pin = g.backend.pin_reads();
    NodeIndexIter it = g.backend.node_indices();
    while (std::optional<std::uint32_t> node = it.next()) {
      std::optional<InternedKey> type_key = g.backend.node_type_of(*node);
      // A slot without a type or an id cannot be keyed and stays out of the index.
      if (!type_key) continue;
      const std::string& name = g.interner.resolve(*type_key);
      if (!types.contains(name)) continue;
      std::optional<Value> id = g.backend.node_id(*node);
      if (!id) continue;
      index.insert_or_assign(NodeKey{name, std::move(*id)}, *node);
    }
  }

  // 3. Earlier incarnations of nodes deleted or re-created in the window.
  RemovedNodeSet removed;
  for (const NodeEntry& n : plan.nodes) {
    if (!n.replaced) continue;
    if (auto it = index.find(n.key); it != index.end()) removed.insert(it->second);
  }
  if (!removed.empty()) {
    g.remove_nodes(removed);
    // Without this, step 4 would find the removed index under the old key and update a node that
    // is gone instead of creating a new one.
    absl::erase_if(index, [&](const auto& kv) { return removed.contains(kv.second); });
  }

  // 4. Node rows.
  std::vector<NodeRow> rows;
  for (const NodeEntry& n : plan.nodes) {
    // An entry without an image writes no row, but its labels may still be set in step 7.
    if (!n.image) continue;
    rows.push_back(NodeRow{n.key.node_type, n.key.id, n.image->title, n.image->properties});
  }
  install_rows(g, std::move(rows), index, result.created_nodes);

  // 5. Provisional endpoints: a relationship written to a node that exists nowhere gets a
  // placeholder node carrying its id, so the relationship is not lost.
  absl::flat_hash_set<NodeKey, ReplayKeyHash> provisional;
  std::vector<NodeRow> stubs;
  for (const EdgeEntry& e : plan.edges) {
    // Group entries and deletions get no placeholder. In step 8 a missing endpoint makes them
    // either a no-op or, for a group with members, a refusal.
    if (e.parallel_edges || !e.properties) continue;
    // The same test as in step 8, so no placeholder is created for a relationship that step would
    // skip.
    if (!plan.edge_endpoints_current(e, e.source_generation, e.target_generation)) continue;
    for (NodeKey key : {NodeKey{e.key.source_type, e.key.source_id},
                        NodeKey{e.key.target_type, e.key.target_id}}) {
      // Several relationships may name the same missing node; it gets one placeholder, which also
      // keeps the keys unique as install_rows needs.
      if (!provisional.insert(key).second) continue;
      if (index.contains(key)) continue;
      WalPropertyList props;
      props.emplace_back("_provisional", Value::boolean(true));
      // The id serves as the title too, as nothing else is known about the node.
      stubs.push_back(NodeRow{key.node_type, key.id, key.id, std::move(props)});
    }
  }
  install_rows(g, std::move(stubs), index, result.created_nodes);

  // 7. Secondary label sets.
  for (const NodeEntry& n : plan.nodes) {
    // Absent labels leave the node's set as it is, while a present but empty list strips all
    // secondary labels.
    if (n.deleted || !n.labels) continue;
    auto it = index.find(n.key);
    if (it == index.end()) continue;
    const std::uint32_t node = it->second;
    const std::optional<InternedKey> own = g.primary_type_of(node);
    for (const std::string& current : g.label_names(node)) {
      if (std::find(n.labels->begin(), n.labels->end(), current) != n.labels->end()) continue;
      const InternedKey key = g.interner.intern(current);
      // The primary type may show up among the label names. It is not a secondary label and must
      // not be removed, nor added in the loop below.
      if (own && *own == key) continue;
      g.remove_node_label(node, key);
    }
    for (const std::string& label : *n.labels) {
      const InternedKey key = g.interner.intern(label);
      if (own && *own == key) continue;
      g.add_node_label(node, key);
    }
  }

  // 8. Relationships.
  for (const EdgeEntry& e : plan.edges) {
    if (!plan.edge_endpoints_current(e, e.source_generation, e.target_generation)) continue;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> ends =
        resolve_edge_endpoints(index, e.key);
    if (e.parallel_edges) {
      if (!ends) {
        // With an endpoint gone there is nothing left to remove, so an empty group is done; the
        // same holds for a single deletion further down.
        if (e.parallel_edges->empty()) continue;
        throw ReplayRefused(
            fmt::format("WAL v4 group {} has missing endpoints", e.key.connection_type));
      }
      apply_group_state(g, e, ends->first, ends->second, result);
      continue;
    }
    if (!ends) {
      if (!e.properties) continue;
      throw ReplayRefused(
          fmt::format("WAL replay has missing endpoints for {}", e.key.connection_type));
    }
    apply_single_edge(g, e, ends->first, ends->second, result);
  }

  // 9. Derived caches follow the new contents.
  g.invalidate_edge_type_caches();
  return result;
}

}  // namespace tovlex::wal_replay
