/*
 * Looks a type name up in the type index first, then in the metadata.
 */
#include "engine/graph/dir_graph/node_type_known.h"

#include <string>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {

bool node_type_known(const DirGraph& graph, std::string_view type) {
  if (graph.type_indices.holds(type)) return true;
  // A null metadata map knows no types.
  return graph.node_type_metadata && graph.node_type_metadata->contains(std::string(type));
}

}  // namespace tovlex
