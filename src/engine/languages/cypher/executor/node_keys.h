// keys(n) of a bound node: every name under which the node answers a property read.
//
// The list holds the node's stored property names, the built-in "id", "title" and "type", the
// loader's source names of its id and title columns when those hold a value, and, for a columnar
// node whose type declares its properties, the declared names that read as something (the type
// aliases, the spatial keys, or every declared name when some stored key could not be named).
// Provenance stamps ("git_sha", "modified_by", "updated_at") are never listed.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/storage/node_view.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

using NodeKeySet = std::set<std::string, std::less<>>;

// The names, ascending by bytes, without repetitions. A node type key missing from the interner
// is a broken invariant (InternalError); a stored key without a name is skipped.
std::vector<std::string> node_keys(const NodeView& view, const DirGraph& graph);

// Adds `name` to `keys` unless it is reserved, already there, or reads as Null on the node.
void add_key_if_present(const NodeView& view, const DirGraph& graph, NodeKeySet& keys,
                        std::string_view name);

}  // namespace tovlex::cypher
