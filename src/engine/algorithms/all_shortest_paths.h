// Every shortest path between two nodes, for Cypher's allShortestPaths.
//
// A level-by-level breadth-first search records, for each node, every node of the previous level
// that reaches it; the paths are then enumerated from the target back to the source. At most
// kMaxShortestPaths paths are returned, all of the same hop count. A passed deadline or a set
// cancel flag (looked at every 1000 expanded nodes) gives an empty result, like an unreachable
// target, so a caller that must tell the two apart tests the limits itself afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/algorithms/bidirectional_shortest_path.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_algorithms {

inline constexpr std::size_t kMaxShortestPaths = 256;

struct ShortestPathEntry {
  std::vector<std::uint32_t> nodes;  // source first, target last
  std::uint64_t hops = 0;
  bool operator==(const ShortestPathEntry&) const = default;
};
using ShortestPathSet = std::vector<ShortestPathEntry>;

// Follows outgoing relationships only when `directed`, else relationships in both directions.
// The caller holds the graph's read registration. `truncated`, when given, is set when more
// shortest paths exist than the kMaxShortestPaths returned, so that the caller can say so rather
// than pass the cut list off as complete.
ShortestPathSet all_shortest_paths(const DirGraph& graph, std::uint32_t source,
                                   std::uint32_t target,
                                   const std::optional<std::vector<std::string>>& connection_types,
                                   const SearchLimits& limits, bool directed,
                                   bool* truncated = nullptr);

// The directed search, holding the graph's read registration while it runs.
ShortestPathSet shortest_path_for_match(
    const DirGraph& graph, std::uint32_t source, std::uint32_t target,
    const std::optional<std::vector<std::string>>& connection_types, const SearchLimits& limits,
    bool* truncated = nullptr);

}  // namespace tovlex::graph_algorithms
