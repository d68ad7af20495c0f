#include "engine/mutation/write_prologue.h"

#include <algorithm>
#include <utility>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {

void build_deferred_indexes(DirGraph& g, DeclaredIndexes& declared) {
  {
    std::vector<TypePropKey> keys = std::move(declared.property_index_keys);
    declared.property_index_keys.clear();
    for (const auto& [type, property] : keys) build_property_index(g, type, property);
    declared.property_index_keys = std::move(keys);
  }
  {
    std::vector<TypePropsKey> keys = std::move(declared.composite_index_keys);
    declared.composite_index_keys.clear();
    for (const auto& [type, properties] : keys) build_composite_index(g, type, properties);
    // The list is rewritten from what was built: every key in its canonical (sorted) form.
    std::vector<TypePropsKey> built;
    built.reserve(g.composite_indices.size());
    for (const auto& [key, layer] : g.composite_indices) built.push_back(key);
    std::sort(built.begin(), built.end());
    declared.composite_index_keys = std::move(built);
  }
  {
    std::vector<TypePropKey> keys = std::move(declared.range_index_keys);
    declared.range_index_keys.clear();
    for (const auto& [type, property] : keys) build_range_index(g, type, property);
    declared.range_index_keys = std::move(keys);
  }
  {
    std::vector<TypePropsKey> keys = std::move(declared.unique_constraint_keys);
    declared.unique_constraint_keys.clear();
    for (const auto& [type, properties] : keys) {
      UniqueBuild built = build_unique_index(g, type, properties);
      declared.unique_indices[cypher::UniqueIndexKey{type, properties}] = std::move(built.set);
    }
    declared.unique_constraint_keys = std::move(keys);
  }
}

bool ensure_deferred_indexes(DirGraph& g, DeclaredIndexes& declared) {
  if (!declared.index_build_pending) return false;
  declared.index_build_pending = false;
  build_deferred_indexes(g, declared);
  return true;
}

DirGraph& prepare_graph_for_write(Arc<DirGraph>& slot, DeclaredIndexes& declared) {
  DirGraph& g = DirGraph::prepare_graph_for_write(slot);
  ensure_deferred_indexes(g, declared);
  return g;
}

}  // namespace tovlex
