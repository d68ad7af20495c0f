// Reading a selection out: where property data is finally read. None of these change the graph
// or the selection; nodes that no longer resolve are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/selection/selection.h"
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
  // The node type's column: "type", unless a stored property of that name took it (see
  // engine_row_key); the caller then warns.
  std::string type_column = "type";
};

// Rows of named values per group (behind titles and get_properties).
struct GroupedRows {
  std::string title;
  std::optional<std::uint32_t> parent;
  std::vector<std::vector<Value>> rows;
};

// The distinct values of one property per group, or over the whole level ("All").
struct GroupedValues {
  std::string name;
  std::vector<Value> values;  // in the order first met
  std::optional<std::uint32_t> parent;
};

// The listing text of one group, to be written on its parent.
struct ListingEntry {
  std::optional<std::uint32_t> parent;
  Value text;
};

// One connection of a node as the relationship listings show it.
struct ConnectionInfo {
  std::string connection_type;
  Value other_id;     // Null when the node at the other end has none
  Value other_title;  // likewise
  std::vector<std::pair<std::string, Value>> properties;
  std::optional<std::vector<std::pair<std::string, Value>>> other_properties;
};

struct NodeConnections {
  std::string title;  // the node's string title, else "Unknown"
  std::string node_type;
  Value id;
  std::vector<ConnectionInfo> incoming;
  std::vector<ConnectionInfo> outgoing;
};

struct ConnectionGroup {
  std::string title;
  std::optional<std::string> parent_type;
  std::optional<Value> parent_id;
  std::optional<std::uint32_t> parent_index;
  std::vector<NodeConnections> items;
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

// Per group of the level (the last when no index is given; an index past the end gives no
// group), one row per kept node holding each named value, Null where the node lacks it or is
// gone. `indices` keeps only the listed nodes; `limit` counts per group after it. Groups left
// without rows are still listed.
std::vector<GroupedRows> titles_and_properties(const DirGraph& graph,
                                               const CurrentSelection& selection,
                                               std::optional<std::size_t> level_index,
                                               const std::vector<std::string>& names,
                                               const std::vector<std::uint32_t>* indices,
                                               std::optional<std::uint64_t> limit);

// The distinct values of `property` (missing ones skipped): per group when `group_by_parent`,
// else one "All" group even for an empty level.
std::vector<GroupedValues> unique_values(const DirGraph& graph, const CurrentSelection& selection,
                                         std::string_view property,
                                         std::optional<std::size_t> level_index,
                                         bool group_by_parent,
                                         const std::vector<std::uint32_t>* indices);

// One sorted ", "-joined text of each group's distinct display texts (strings without their
// quotes, date-times as "%Y-%m-%dT%H:%M:%S"). Above `max_length` texts the list is cut, with a
// warning on standard output.
std::vector<ListingEntry> value_display_for_listing(const std::vector<GroupedValues>& groups,
                                                    std::optional<std::size_t> max_length);

// The incoming and outgoing connections of every node of every group of the last level (or of
// `indices` alone, as one "Direct Lookup" group). Nodes without any connection are left out;
// groups are always listed.
std::vector<ConnectionGroup> selection_connections(const DirGraph& graph,
                                                   const CurrentSelection& selection,
                                                   const std::vector<std::uint32_t>* indices,
                                                   bool include_node_properties);

// The property columns of a data frame over these nodes: every property name met, minus the
// fixed columns the frame writes itself, sorted.
std::vector<std::string> to_df_columns(const DirGraph& graph,
                                       const std::vector<std::uint32_t>& nodes,
                                       const std::vector<std::string>& fixed_columns);

// The value ready for output: node references (also inside lists and maps) become the
// referenced node's title, Null for a node that is gone.
Value resolve_value_noderefs(const DirGraph& graph, const Value& value);

// Every node index of the last level, group after group (empty without a level).
std::vector<std::uint32_t> level_node_indices(const CurrentSelection& selection);

}  // namespace tovlex
