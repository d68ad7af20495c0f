#include "engine/graph/dir_graph/removed_node_indexes.h"

#include <algorithm>
#include <map>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/statement_rollback.h"

namespace tovlex {

namespace {

constexpr const char* kFlatLevelInvariant = "a flattened index owns its single level";

using Positions = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

// The keys of a (type, ...) keyed map that belong to `type`, sorted so that the journal and the
// sweep visit them in one order in every run.
template <class Map>
std::vector<typename Map::key_type> keys_of_type(const Map& map, std::string_view type) {
  std::vector<typename Map::key_type> keys;
  for (const auto& [key, layer] : map) {
    if (key.first == type) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Journals each removed node of `list`, in list order, at the position it stands at once the
// removed nodes before it are gone.
void journal_list(RollbackJournal& j, const journal::IndexKey& key,
                  const std::vector<std::uint32_t>& list, const RemovedNodeSet& removed) {
  std::uint64_t gone = 0;
  for (std::uint64_t i = 0; i < list.size(); ++i) {
    if (!removed.contains(list[i])) continue;
    j.entries.emplace_back(journal::IndexEntryRemoved{list[i], i - gone, key});
    ++gone;
  }
}

bool key_less(const Value& a, const Value& b) { return a.cmp(b) < 0; }
bool key_less(const CompositeKey& a, const CompositeKey& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const Value& x, const Value& y) { return x.cmp(y) < 0; });
}

bool holds_removed(const std::vector<std::uint32_t>& list, const RemovedNodeSet& removed) {
  return std::any_of(list.begin(), list.end(), [&](std::uint32_t n) { return removed.contains(n); });
}

template <class Layer, class MakeKey>
void journal_layer(RollbackJournal& j, const Layer& layer, const RemovedNodeSet& removed,
                   MakeKey&& make_key) {
  // collect_entries hands out one reference per live key in no fixed order; sort by key so that
  // records come out the same way every time.
  auto entries = layer.collect_entries();
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return key_less(*a.key, *b.key); });
  for (const auto& e : entries) {
    if (holds_removed(*e.nodes, removed)) journal_list(j, make_key(*e.key), *e.nodes, removed);
  }
}

void journal_removals(DirGraph& g, RollbackJournal& j, const RemovedNodeSet& removed,
                      const RemovedNodeGroups& groups,
                      const std::map<std::string, Positions>& positions) {
  // Records of the type index first, then the other lists, as undo takes them in reverse.
  for (const auto& [type, pos] : positions) {
    for (std::uint64_t i = 0; i < pos.size(); ++i) {
      j.entries.emplace_back(journal::IndexEntryRemoved{
          pos[i].second, pos[i].first - i, journal::index_key::Type{type}});
    }
  }
  for (const auto& [type, group] : groups.by_type) {
    if (positions.contains(type)) continue;
    if (std::optional<NodeList> list = g.nodes_of_type(type)) {
      journal_list(j, journal::index_key::Type{type}, list->to_vec(), removed);
    }
  }
  for (const auto& [type, group] : groups.by_type) {
    for (const TypePropKey& key : keys_of_type(g.property_indices, type)) {
      journal_layer(j, g.property_indices.find(key)->second, removed, [&](const Value& v) {
        return journal::IndexKey(journal::index_key::Property{key.first, key.second, v});
      });
    }
    for (const TypePropKey& key : keys_of_type(g.range_indices, type)) {
      journal_layer(j, g.range_indices.find(key)->second, removed, [&](const Value& v) {
        return journal::IndexKey(journal::index_key::Range{key.first, key.second, v});
      });
    }
    for (const TypePropsKey& key : keys_of_type(g.composite_indices, type)) {
      journal_layer(j, g.composite_indices.find(key)->second, removed, [&](const CompositeKey& k) {
        return journal::IndexKey(journal::index_key::Composite{key.first, key.second, k});
      });
    }
  }
  if (g.has_labels) {
    for (const auto& [label, nodes] : g.secondary_labels) {
      journal_list(j, journal::index_key::Label{label}, nodes, removed);
    }
  }
}

void filter_list(std::vector<std::uint32_t>& list, const RemovedNodeSet& removed) {
  std::erase_if(list, [&](std::uint32_t n) { return removed.contains(n); });
}

// Deletes the entries at the given ascending, distinct positions in one pass.
void remove_positions(std::vector<std::uint32_t>& list, const Positions& pos) {
  if (pos.empty() || pos.back().first >= list.size()) return;
  std::size_t write = pos.front().first;
  for (std::size_t k = 0; k < pos.size(); ++k) {
    const std::size_t from = pos[k].first + 1;
    const std::size_t to = k + 1 < pos.size() ? pos[k + 1].first : list.size();
    for (std::size_t i = from; i < to; ++i) list[write++] = list[i];
  }
  list.resize(list.size() - pos.size());
}

void update_type_list(DirGraph& g, const std::string& type, const Positions* pos,
                      const RemovedNodeSet& removed) {
  TypeIndex& index = g.type_indices;
  if (pos != nullptr) {
    if (auto it = index.owned.find(type); it != index.owned.end())
      remove_positions(it->second.flat_mut(), *pos);
    return;
  }
  if (auto it = index.owned.find(type); it != index.owned.end()) {
    filter_list(it->second.flat_mut(), removed);
    return;
  }
  if (index.shadow.contains(type)) return;
  // A type only the loaded file knows gets an owned copy; the file itself is never written.
  if (index.base && index.base->find_nodes(type)) filter_list(type_index_entry(index, type), removed);
}

void update_id_index(DirGraph& g, const std::string& type,
                     const std::vector<std::pair<Value, std::uint32_t>>& group, bool complete) {
  Arc<IdIndexSet::IdMap> current = complete ? g.id_indices.find(type) : Arc<IdIndexSet::IdMap>();
  if (!current) {
    // Not known to cover the type exactly: dropped, and built again on its next use.
    g.id_indices.remove_type(type);
    return;
  }
  // Built maps are shared with snapshots: the trimmed map is a new one.
  IdIndexSet::IdMap trimmed = *current;
  // An id that maps to another node by now is that node's, and stays.
  for (const auto& [id, node] : group) trimmed.erase_if_node(id, node);
  trimmed.node_count = g.type_node_count(type);
  g.id_indices.insert(type, std::move(trimmed));
}

// Flattens a layer and takes the removed nodes out of its lists; lists left empty stay.
template <class Layer>
void sweep_layer(Layer& layer, const RemovedNodeSet& removed) {
  layer.flatten();
  if (layer.level_count() == 0) return;
  auto* level = layer.flat_level_mut();
  TOVLEX_CHECK(level != nullptr, kFlatLevelInvariant);
  for (auto& [key, entry] : *level) {
    if (entry && !entry->empty() && holds_removed(*entry, removed)) filter_list(*entry, removed);
  }
}

void update_layers(DirGraph& g, const std::string& type, const RemovedNodeSet& removed) {
  for (const TypePropKey& key : keys_of_type(g.property_indices, type))
    sweep_layer(g.property_indices.find(key)->second, removed);
  for (const TypePropsKey& key : keys_of_type(g.composite_indices, type))
    sweep_layer(g.composite_indices.find(key)->second, removed);
  for (const TypePropKey& key : keys_of_type(g.range_indices, type)) {
    RangeIndexLayer& layer = g.range_indices.find(key)->second;
    sweep_layer(layer, removed);
    // A range walk must not meet a key without nodes: empty entries leave the level.
    if (RangeIndexLevel* level = layer.flat_level_mut()) {
      std::vector<Value> empty;
      for (const auto& [k, entry] : *level) {
        if (!entry || entry->empty()) empty.push_back(k);
      }
      for (const Value& k : empty) level->take(k);
    }
  }
}

}  // namespace

bool use_type_positions(std::uint64_t list_size, std::uint64_t removed_count) {
  return list_size <= 1024 || 32 * removed_count <= list_size;
}

void remove_nodes_from_indexes(DirGraph& g, const RemovedNodeSet& removed,
                               const RemovedNodeGroups& groups) {
  // Positions turn the type-list update into one compaction pass; they are only trusted when
  // every removed index named a live node and each node was found at its own slot.
  std::map<std::string, Positions> positions;
  if (groups.all_live) {
    for (const auto& [type, group] : groups.by_type) {
      const bool held = g.type_indices.holds(type);
      if (held && !use_type_positions(g.type_node_count(type), group.size())) continue;
      std::vector<std::uint32_t> nodes;
      nodes.reserve(group.size());
      for (const auto& member : group) nodes.push_back(member.second);
      if (auto found = type_index_positions(g.type_indices, type, nodes))
        positions.emplace(type, std::move(*found));
    }
  }

  if (RollbackJournal* j = statement_journal_mut(g.backend))
    journal_removals(g, *j, removed, groups, positions);

  for (const auto& [type, group] : groups.by_type) {
    auto pos = positions.find(type);
    update_type_list(g, type, pos == positions.end() ? nullptr : &pos->second, removed);
    update_id_index(g, type, group, groups.complete_id_indexes.contains(type));
    update_layers(g, type, removed);
    // Per-node composite key tables drop the removed rows here once the graph object keeps them.
  }
}

}  // namespace tovlex
