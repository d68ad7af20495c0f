// The graph functions of Cypher expressions: nodes, relationships (rels), type, id, elementId,
// labels, keys, properties, startNode (start_node), endNode (end_node), degree, inDegree,
// outDegree and shortest_path_length. The family entry is call_graph_function (dispatch.h).
//
// They are lenient by design: an argument that is missing, of another kind, names an element
// that is gone, or even fails to evaluate gives Null. Only properties() and
// shortest_path_length() refuse a wrong argument count, and shortest_path_length() also refuses
// arguments that are not plain variables. A timeout, a cancel or an exhausted budget met while
// evaluating an argument is never a Null: it ends the statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/executor/scalar_functions/function_args.h"

namespace tovlex::cypher {

// Argument i read as a node: a plain variable bound to a node in the row gives its index without
// any evaluation; otherwise the argument is evaluated (a value failure counts as "not a node")
// and a NodeRef gives its index. When the answer is not a node, the evaluated value (Null after
// a failure) is left in `evaluated` for the caller to examine.
struct NodeArgument {
  std::optional<std::uint32_t> index;
  Value evaluated;
};
NodeArgument graph_arg_node_index(FunctionArgs& args, std::size_t i);

// Argument i evaluated, a value failure turned into Null.
Value evaluate_leniently(FunctionArgs& args, std::size_t i);

}  // namespace tovlex::cypher
