// The graph's cached type connectivity rows, checked before use.
#pragma once

#include <optional>
#include <vector>

#include "engine/graph/dir_graph/graph_caches.h"

namespace tovlex {

class DirGraph;

// The cached rows, or none when the cache is empty or stale. Rows with a count of 0 are only
// trusted when their per-connection-type sums still match the graph's edge counts.
std::optional<std::vector<TypeConnectivity>> cached_type_connectivity(const DirGraph& graph);

}  // namespace tovlex
