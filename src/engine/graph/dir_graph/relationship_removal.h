// Taking one relationship out of a graph object.
//
// The storage removes the relationship itself; this is the graph object's side of it: what it
// keeps about relationships outside the storage goes with it: the relationship's vectors in the
// relationship embedding stores (journaled while a statement runs) and, once the graph object
// holds them, its text-index documents. The caches that count or
// connect relationships are left to the caller, which invalidates them once after all its
// removals rather than once per relationship.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/graph/storage/overflow_store.h"

namespace tovlex {

class DirGraph;

// Removes relationship `edge` and returns its property list; none, with nothing changed, when
// the index names no live relationship.
std::optional<std::vector<KeyValue>> remove_edge(DirGraph& g, std::uint32_t edge);

}  // namespace tovlex
