// Distinct dictionary keys for grouped results whose labels (mostly titles) repeat.
//
// Labels that are all distinct come back unchanged. Otherwise the entries are ranked by (label,
// tie-break) and, for each label, the first keeps it while the later ones get "{label}_{n}",
// n counting from 2 and skipping every candidate that is some entry's label, a reserved key or
// already handed out. The numbering therefore follows the entries' content, never the order a
// hash table or a traversal produced them in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/selection/selection_retrieval.h"
#include "engine/datatypes/value.h"
#include "engine/util/function_ref.h"

namespace tovlex {

// One key per label, at the label's position. `tie_less(i, j)` orders two entries with the same
// label; entries it leaves equal keep their input order.
std::vector<std::string> unique_group_keys(std::span<const std::string> labels,
                                           std::span<const std::string> reserved,
                                           FunctionRef<bool(std::size_t, std::size_t)> tie_less);

// Keys of groups told apart by their parent (relationships, unique_values, collect_grouped): a
// group without a parent ranks first, then parents by index.
std::vector<std::string> parent_group_keys(std::span<const std::string> labels,
                                           std::span<const std::optional<std::uint32_t>> parents);

// Keys of the groups of titles and get_properties: ties ranked by the groups' rows (lists of
// values in storage order).
std::vector<std::string> row_group_keys(const std::vector<GroupedRows>& groups);

// Keys of the nodes of one relationship listing: each node's title key, ties ranked by type name
// and then id; never one of `reserved` (the keys the target dictionary holds already).
std::vector<std::string> node_connection_keys(const std::vector<NodeConnections>& nodes,
                                              std::span<const std::string> reserved);

// The entries of one direction grouped by connection type (types in byte order, entries in
// their order), each with its key: the other node's string title, else "Unknown", ties ranked
// by the other node's id, the connection's properties and the other node's properties (each
// sorted by name). Keys are unique within one type.
struct KeyedConnection {
  std::string key;
  const ConnectionInfo* entry = nullptr;
};
std::vector<std::pair<std::string, std::vector<KeyedConnection>>> connections_by_type(
    const std::vector<ConnectionInfo>& entries);

// One computed number of count or calculate: per group (parent) or per node.
struct ComputedValue {
  std::optional<std::string> title;
  std::optional<std::string> error;
  std::optional<std::uint32_t> node_index;
  std::optional<std::uint32_t> parent_index;
  Value value;
};

// Their keys: the title, else "node_{parent index}", else "result_{position}"; ties ranked by
// parent index, node index and value.
std::vector<std::string> computed_value_keys(const std::vector<ComputedValue>& results);

}  // namespace tovlex
