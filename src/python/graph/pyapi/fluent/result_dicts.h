// The Python dictionaries of grouped selection results. Keys are made distinct by the rules of
// engine/selection/group_keys.h, so equal data always gives equal keys; values are converted with
// value_to_py after their node references are rebound to titles where the result shows data of
// the graph.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/selection/group_keys.h"
#include "engine/selection/selection_retrieval.h"
#include "python/binding/py_ref.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::py {

// A node as a dict: the node type under `type_key`, "title", "id", then its properties by name.
PyRef node_info_to_py(const NodeInfo& info, std::string_view type_key = "type");

// The key the node type takes in the dicts of `nodes`: "type", or, when one of them stores a
// property named "type", a free key; then `method` warns once that the node type moved.
std::string node_dict_type_key(const std::vector<const NodeInfo*>& nodes, std::string_view method);

// A group of collect_grouped: its node dicts (the node type under `type_key`), or with
// `parent_info` and a parent a dict of the parent's "type", "title" and "id" (those known) with
// the node dicts under `nodes_key`.
PyRef node_group_to_py(const NodeGroup& group, bool parent_info, const char* nodes_key,
                       std::string_view type_key = "type");

// name -> value, node references rebound against the graph.
PyRef property_map_to_py(const DirGraph& graph, const std::vector<std::pair<std::string, Value>>& map);

// connection type -> other node's key -> {"node_id", "connection_properties"[, "node_properties"]}.
PyRef connections_by_type_to_py(const DirGraph& graph, const std::vector<ConnectionInfo>& entries);

// Adds one entry per node to `target`: key -> {"node_id", "type", "incoming", "outgoing"}. Keys
// already in the target are never reused (they must be strings).
void nodes_to_py_grouped(const DirGraph& graph, const std::vector<NodeConnections>& nodes,
                         PyObject* target);

// key -> int, float or None for count and calculate: None for a result with an error and for
// values that are not numbers.
PyRef parent_values_to_py(const std::vector<ComputedValue>& results);

}  // namespace tovlex::py
