// Node references in values that leave a query.
//
// Inside a query a node may travel as a bare reference (NodeRef, its index) rather than a full
// node value: lists and maps built by collect(), UNWIND and map literals keep them small. Before
// such a value reaches a caller, or is written into the graph, every reference is turned into the
// node's value as the graph holds it now. A reference to an index that no longer holds a node
// becomes Null.
#pragma once

#include <cstdint>
#include <optional>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/value.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::noderefs {

// Node values already built for one row (or one value), by node index.
using NodeValueCache = absl::flat_hash_map<std::uint32_t, Value>;

// The value with its node references resolved (inside lists and maps at any depth), or nothing
// when it holds none. The caller holds the backend's read pin; `cache` is shared by the values of
// one row so that a node named twice is built once.
std::optional<Value> rebind_value(const DirGraph& graph, const Value& value,
                                  NodeValueCache& cache);

}  // namespace tovlex::noderefs
