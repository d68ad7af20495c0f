// Whether a graph knows a node type: it has nodes of it, or its type metadata names it (a type
// declared by a schema or left behind by removed nodes). Kept out of dir_graph.h so that its
// users do not make every includer of the graph recompile when it changes.
#pragma once

#include <string_view>

namespace tovlex {

class DirGraph;

bool node_type_known(const DirGraph& graph, std::string_view type);

}  // namespace tovlex
