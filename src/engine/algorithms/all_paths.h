// Every simple path (no node twice) from a source to a target with at most max_hops edges, by an
// exhaustive depth-first search. max_results bounds how many paths, and so how much memory, a
// dense graph can take.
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

struct AllPathsOptions {
  std::optional<std::uint64_t> max_results;
  std::uint64_t max_hops = 5;
  std::optional<std::vector<std::string>> connection_types;
  std::optional<std::vector<std::string>> via_types;
  SearchLimits limits;
  AdjacencyDirection direction = AdjacencyDirection::Both;
};

// The paths in depth-first order (paths through a node's earlier neighbours first; for Both the
// neighbours ascend by node index, otherwise they come in the storage's edge order). Parallel
// relationships do not repeat a path: paths are node lists, so copies could not be told apart.
// A stop on the deadline or the cancel flag fails with the algorithm timeout text rather than
// passing a partial list off as every path.
std::vector<std::vector<std::uint32_t>> all_paths(const DirGraph& graph, std::uint32_t source,
                                                  std::uint32_t target,
                                                  const AllPathsOptions& options);

}  // namespace tovlex::graph_algorithms
