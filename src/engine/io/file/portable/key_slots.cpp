#include "engine/io/file/portable/key_slots.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "engine/util/error.h"

namespace tovlex::graph_file {

namespace {

using KeyLists = std::vector<std::pair<std::string, std::vector<InternedKey>>>;

// From the declared metadata alone; the interner learns every declared name.
KeyLists lists_from_metadata(DirGraph& g) {
  KeyLists out;
  for (const auto& [type, properties] : *g.node_type_metadata) {
    // The map is ordered by std::string, which compares bytes: the names come sorted.
    std::vector<InternedKey> keys;
    keys.reserve(properties.size());
    for (const auto& [name, kind] : properties) {
      const InternedKey key = InternedKey::from_name(name);
      // File content must never abort the process: a colliding name is refused as bad data.
      if (auto collision = g.interner.try_intern(key, name))
        throw EngineError::file_io(collision->message(), IoKind::InvalidData);
      keys.push_back(key);
    }
    out.emplace_back(type, std::move(keys));
  }
  return out;
}

// From the inline properties of the live nodes, for a graph without type metadata.
KeyLists lists_from_nodes(const DirGraph& g) {
  KeyLists out;
  absl::flat_hash_map<InternedKey, std::size_t, InternedKeyHash> position;
  PinGuard pin = g.backend.pin_reads();
  NodeIndexIter nodes = g.backend.node_indices();
  std::vector<InternedKey> keys;
  while (auto n = nodes.next()) {
    const NodeData* record = g.backend.node_record(*n);
    if (record == nullptr) continue;
    auto [it, fresh] = position.try_emplace(record->node_type, out.size());
    if (fresh) out.emplace_back(g.interner.resolve(record->node_type), std::vector<InternedKey>{});
    const InlineProps* props = record->inline_props();
    if (props == nullptr) continue;
    keys.clear();
    for (const auto& [k, v] : *props) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    std::vector<InternedKey>& list = out[it->second].second;
    for (InternedKey k : keys)
      if (std::find(list.begin(), list.end(), k) == list.end()) list.push_back(k);
  }
  return out;
}

}  // namespace

namespace {

void install_key_lists(DirGraph& g, const KeyLists& lists) {
  TypeKeyRegistry registry;
  for (const auto& [type, keys] : lists) registry.register_type_keys(type, keys);
  g.type_keys = std::move(registry);
}

}  // namespace

void rebuild_type_key_slots(DirGraph& g) {
  KeyLists lists = lists_from_metadata(g);
  if (lists.empty()) lists = lists_from_nodes(g);
  replace_type_index(g.type_indices, rebuild_type_index(g, lists.size()));
  install_key_lists(g, lists);
}

void rebuild_type_key_slots(DirGraph& g, const TypeNodeLists& nodes_by_type) {
  KeyLists lists = lists_from_metadata(g);
  if (lists.empty()) lists = lists_from_nodes(g);
  TypeNodeIndex index;
  for (const auto& [type, nodes] : nodes_by_type) index.emplace(g.interner.resolve(type), nodes);
  replace_type_index(g.type_indices, std::move(index));
  install_key_lists(g, lists);
}

bool register_declared_key_slots(DirGraph& g) {
  const KeyLists lists = lists_from_metadata(g);
  if (lists.empty()) return false;
  install_key_lists(g, lists);
  return true;
}

}  // namespace tovlex::graph_file
