#include "engine/mutation/write_prologue.h"

#include <utility>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/mutation/index_builders.h"

namespace tovlex {

void build_deferred_indexes(DirGraph& g) {
  DeclaredIndexes declared = std::exchange(g.declared_indexes, DeclaredIndexes{});
  for (const auto& [type, property] : declared.property_index_keys)
    build_property_index(g, type, property);
  for (const auto& [type, properties] : declared.composite_index_keys)
    build_composite_index(g, type, properties);
  for (const auto& [type, property] : declared.range_index_keys)
    build_range_index(g, type, property);
}

bool ensure_deferred_indexes(DirGraph& g) {
  if (!g.declared_indexes.index_build_pending) return false;
  g.declared_indexes.index_build_pending = false;
  build_deferred_indexes(g);
  return true;
}

DirGraph& prepare_graph_for_write(Arc<DirGraph>& slot) {
  DirGraph& g = DirGraph::make_writable(slot);
  ensure_deferred_indexes(g);
  ++g.change_counter;
  return g;
}

}  // namespace tovlex
