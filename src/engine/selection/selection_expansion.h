// The fluent expand step: the current selection level grows by undirected hops.
#pragma once

#include <cstdint>

#include "engine/selection/selection.h"

namespace tovlex {

class DirGraph;

// Replaces the current level by one group without parent holding its nodes (repeats removed)
// and every node within `hops` hops of them. Fails with kNoActiveSelectionLevel when the
// selection has no level.
void expand_selection(const DirGraph& graph, CurrentSelection& selection, std::uint64_t hops);

}  // namespace tovlex
