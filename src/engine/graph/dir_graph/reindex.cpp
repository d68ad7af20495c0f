/*
 * Derives the node indexes anew from the storage. One scan groups the live nodes by interned type
 * key, and those lists, renamed by type, replace the type index as a whole. The unique, equality,
 * composite and range indexes follow, each found by the keys its own map already holds, so the
 * maps serve both as the list of work and as the place the results go. The order in reindex
 * matters: deferred builds come before any key is read, and the type index is replaced before the
 * other builders run.
 */
#include "engine/graph/dir_graph/reindex.h"

#include <algorithm>
#include <set>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/graph/dir_graph/index_builders.h"

namespace tovlex {

TypeNodeIndex rebuild_type_index(const DirGraph& g, std::size_t expected_types) {
  const std::uint64_t node_count = g.node_total();
  // The floor of 4 also keeps the division below away from zero. With no expected types and 1000
  // nodes each list starts with room for 250; with 3 nodes the share is 0. It is only a reserve
  // size, so a poor estimate costs reallocations, not correctness.
  const std::uint64_t spread = std::max<std::uint64_t>(expected_types, 4);
  const std::size_t per_type = node_count >= spread ? static_cast<std::size_t>(node_count / spread) : 0;

  absl::flat_hash_map<InternedKey, std::vector<std::uint32_t>, InternedKeyHash> by_key;
  by_key.reserve(expected_types);
  {
    PinGuard pin = g.backend.pin_reads();
    NodeIndexIter nodes = g.backend.node_indices();
    // Nodes of one type mostly follow each other: the last type's list is kept at hand (a new
    // key, the only insertion that may move the lists, sets it afresh).
    std::optional<InternedKey> last_type;
    std::vector<std::uint32_t>* last_list = nullptr;
    while (auto n = nodes.next()) {
      std::optional<InternedKey> type = g.backend.node_type_of(*n);
      if (!type) continue;
      // On the first typed node last_type is still empty, so the two differ and last_list is set
      // before it is first used. A type that comes back later (A, B, A) finds its earlier list
      // again and goes on appending to it.
      if (last_type != type) {
        auto [it, fresh] = by_key.try_emplace(*type);
        if (fresh) it->second.reserve(per_type);
        last_type = type;
        last_list = &it->second;
      }
      last_list->push_back(*n);
    }
  }
  TypeNodeIndex out;
  for (auto& [key, list] : by_key) out.emplace(g.interner.resolve(key), std::move(list));
  return out;
}

void replace_type_index(TypeIndex& type_index, TypeNodeIndex index) {
  // Built aside in full, so a failed allocation here leaves the installed index as it was.
  decltype(type_index.owned) owned;
  owned.reserve(index.size());
  for (auto& [type, nodes] : index) owned.emplace(type, TypeIndexLayer(std::move(nodes)));
  type_index.owned = std::move(owned);
  type_index.shadow.clear();
  type_index.base = Arc<TypeIndexFile>();
}

void reindex(DirGraph& g) {
  // Has to run before the key lists below are taken, so that an index it adds to those maps is
  // among them.
  ensure_deferred_indexes(g);

  const std::size_t declared_types = g.node_type_metadata ? g.node_type_metadata->size() : 0;
  replace_type_index(g.type_indices, rebuild_type_index(g, declared_types));

  if (!g.constraint_stores().unique_indexes.empty()) {
    // Two constraints on one type give its name once, so the type is passed a single time.
    std::set<std::string, std::less<>> types;
    for (const auto& [key, set] : g.constraint_stores().unique_indexes) types.insert(key.first);
    rebuild_unique_indexes(g, types, g.constraints_mut().unique_indexes);
  }

  g.id_indices.clear();

  // The builders replace map entries, so the keys are taken out first.
  std::vector<TypePropKey> equality;
  for (const auto& [key, layer] : g.property_indices) equality.push_back(key);
  std::vector<TypePropsKey> composite;
  for (const auto& [key, layer] : g.composite_indices) composite.push_back(key);
  std::vector<TypePropKey> range;
  for (const auto& [key, layer] : g.range_indices) range.push_back(key);
  for (const auto& [type, property] : equality) build_property_index(g, type, property);
  for (const auto& [type, properties] : composite) build_composite_index(g, type, properties);
  for (const auto& [type, property] : range) build_range_index(g, type, property);
  // A disk graph's property bundles are written again too; a failure reaches the caller.
  rebuild_disk_property_indexes(g, true);
}

}  // namespace tovlex
