// Node references in values that leave a query.
//
// Inside a query a node may travel as a bare reference (NodeRef, its 32-bit index). The index
// means something only inside one graph and only until the graph is vacuumed or reloaded, so
// wherever a value leaves the row machinery (result rows, values written by CREATE and SET,
// values copied elsewhere) every reference inside it is rebound: it becomes the referenced node's
// title, and the lists, maps, nodes, relationships and paths around it are rebuilt. A reference
// to a node that no longer exists becomes Null, and so does a reference met again while its own
// title is being rebound (a title that refers back to its node, directly or through others).
//
// Values that hold no reference are reported unchanged and never copied; containers are copied
// only from their first changed element on. Long chains of titles that refer to further nodes,
// and deeply nested values, run on a larger stack when the thread's own runs low.
#pragma once

#include <cstdint>
#include <optional>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/value.h"
#include "engine/util/arc.h"

namespace tovlex {
class DirGraph;
class PropMap;
}  // namespace tovlex

namespace tovlex::noderefs {

// Rebound titles by node index, shared by the values of one row so that a node named many times
// is resolved once. Only resolutions started outside any other resolution are kept: one made
// while a chain of titles is being followed depends on that chain (it may be cut short there).
using NodeValueCache = absl::flat_hash_map<std::uint32_t, Value>;

// Whether a value of this kind can hold a node reference (containers and graph values); every
// other kind is passed over without a look inside.
bool may_hold_refs(ValueTag tag) noexcept;

// The value with its node references rebound, or nothing when it holds none (the caller then
// keeps its value as it is). The caller holds the backend's read pin.
std::optional<Value> rebind_value(const DirGraph& graph, const Value& value,
                                  NodeValueCache& cache);

// The same for a property map: a private copy with the rebound entries, or nothing when no entry
// changed (the shared map is never changed in place).
std::optional<Arc<PropMap>> rebind_prop_map(const DirGraph& graph, const Arc<PropMap>& map,
                                            NodeValueCache& cache);

}  // namespace tovlex::noderefs
