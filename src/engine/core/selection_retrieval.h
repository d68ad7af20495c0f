// Reading a selection out: where property data is finally read. None of these change the graph
// or the selection; nodes that no longer resolve are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/selection.h"
#include "engine/datatypes/value.h"

namespace tovlex {

class DirGraph;

// One node as the retrieval methods hand it out: type name, id, title and the properties by
// name (in the node's own property order).
struct NodeInfo {
  std::string node_type;
  Value id;
  Value title;
  std::vector<std::pair<std::string, Value>> properties;
};

// One group of a level with its parent's description.
struct NodeGroup {
  std::string title;                        // "Root", the parent's string title, or "Unknown"
  std::optional<std::string> parent_type;   // absent for the root and an unresolved parent
  std::optional<Value> parent_id;           // likewise (and when the parent has no id)
  std::optional<std::uint32_t> parent_index;  // absent for the root group only
  std::vector<NodeInfo> items;
};

// Columns and rows of a node table.
struct NodeRows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// The record of one node, or none when it does not resolve. Node references inside the values
// are kept as they are.
std::optional<NodeInfo> node_info_of(const DirGraph& graph, std::uint32_t node);

// The title rule of groups: "Root" without a parent, the parent's title when it is a string,
// else "Unknown".
std::string group_title(const DirGraph& graph, std::optional<std::uint32_t> parent);

// The groups of the last level with at most `limit` records each. A level nothing was applied
// to, on a selection whose plan is empty, stands for the whole graph: one "Root" group of every
// live node (at most `limit`), or no group when the graph is empty.
std::vector<NodeGroup> collect_grouped(const DirGraph& graph, const CurrentSelection& selection,
                                       std::optional<std::uint64_t> limit);

// The table of `sample` and `collect`: "type", "title", "id", then the property columns sorted
// by name, one row per node that resolves. Above 50 nodes of one declared type the columns come
// from the type's declared properties. Node references are rebound to the nodes' titles.
NodeRows nodes_to_result_rows(const DirGraph& graph, const std::vector<std::uint32_t>& nodes);

// Every node index of the last level, group after group (empty without a level).
std::vector<std::uint32_t> level_node_indices(const CurrentSelection& selection);

}  // namespace tovlex
