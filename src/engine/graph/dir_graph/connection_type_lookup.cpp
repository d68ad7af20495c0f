// Whether a connection type exists: the question every caller that takes a connection type by
// name asks before it walks anything.
#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {

bool DirGraph::has_connection_type(std::string_view name) const {
  const std::string key(name);
  if (connection_type_metadata && connection_type_metadata->contains(key)) return true;
  // The metadata is kept by the loaders and write paths but need not list every type (a graph
  // loaded from an older file, a type whose relationships came in by a path that records none):
  // the per-type relationship counts, cached on the graph, settle it.
  const Arc<EdgeTypeCounts> counts = edge_type_counts();
  if (!counts) return false;
  auto it = counts->find(name);
  return it != counts->end() && it->second > 0;
}

}  // namespace tovlex
