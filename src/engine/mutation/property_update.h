// Writing one property onto a list of existing nodes, each with its own value, as one batch:
// what the chained update method and the stored results of count, calculate and
// collect_children go through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/mutation/bulk/reports.h"

namespace tovlex {

class DirGraph;

// (node index, value); an entry without a node index is not applied.
using PropertyUpdateEntry = std::pair<std::optional<std::uint32_t>, Value>;

// The name under which a call's values are recorded in the node types' metadata: "Int64",
// "Float64", "UniqueId", "String", ..., "mixed", or "Unknown" when nothing tells.
std::string property_data_type_name(const DirGraph& graph,
                                    const std::vector<PropertyUpdateEntry>& entries);

// Writes `property` on each entry's node. Throws EngineError::invalid_argument with "No nodes to
// update" for an empty list and "Failed to execute batch update: {}" when the batch fails.
// A value that breaks a declared constraint refuses the call with the same text before any node
// changes. Missing nodes, type mismatches against the recorded property type and a call that updated
// nothing are listed in the report's errors. The graph must be writable (write prologue run).
// The node id is no property: "id", or a type's id field, is refused with
// node_field_write_refusal before any node changes, as is `title` on a type titled by another
// property. A type's title field writes the node's title.
NodeOperationReport update_node_properties(DirGraph& graph,
                                           const std::vector<PropertyUpdateEntry>& entries,
                                           std::string_view property);

// The refusal of a write of `property` on a node of `type` when the property names the node's
// id ("id", or the type's declared id field), as SET refuses it, or is `title` on a type whose
// title is another property (the write would go over that property); none for any other.
std::optional<std::string> node_field_write_refusal(const DirGraph& graph, std::string_view type,
                                                    std::string_view property);

}  // namespace tovlex
