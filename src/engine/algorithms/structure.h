// Structural measures over a {node_type, relationship} scope, read as a simple undirected graph
// (direction ignored, parallel edges once, self-loops not at all): coreness, eccentricity and
// diameter, triangles with transitivity, and local clustering coefficients. Each run holds the
// read registration of a disk graph and fails with the algorithm timeout text when its deadline
// passes or its cancel flag is set; a stopped run returns nothing of its work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/algorithms/algorithm_frame.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_algorithms {

using NodeTypeNames = std::optional<std::vector<std::string>>;

// Eccentricity runs one breadth-first search per scoped node; larger scopes are refused.
inline constexpr std::uint64_t kEccentricityNodeCap = 20'000;

// (node, k-core number) for every scoped node, in scope order (bucket peeling, linear time).
std::vector<std::pair<std::uint32_t, std::uint64_t>> coreness(
    const DirGraph& graph, const NodeTypeNames& node_types,
    const std::optional<TypeKeys>& relationship_types, const SearchLimits& limits);

// (node, longest shortest hop distance to a node it reaches) for every scoped node, in scope
// order; an isolated node has 0. Fails above kEccentricityNodeCap scoped nodes.
std::vector<std::pair<std::uint32_t, std::uint64_t>> eccentricity(
    const DirGraph& graph, const NodeTypeNames& node_types,
    const std::optional<TypeKeys>& relationship_types, const SearchLimits& limits);

// The largest eccentricity; 0 for an empty scope.
std::uint64_t diameter(const DirGraph& graph, const NodeTypeNames& node_types,
                       const std::optional<TypeKeys>& relationship_types,
                       const SearchLimits& limits);

struct TriangleCount {
  std::uint64_t triangles = 0;
  // Closed wedges over all wedges; 0 when there is no wedge.
  double transitivity = 0.0;
};
TriangleCount triangle_count(const DirGraph& graph, const NodeTypeNames& node_types,
                             const std::optional<TypeKeys>& relationship_types,
                             const SearchLimits& limits);

// (node, share of its neighbour pairs that are linked) for every scoped node, in scope order;
// nodes with fewer than two neighbours get 0.
std::vector<std::pair<std::uint32_t, double>> local_clustering_coefficient(
    const DirGraph& graph, const NodeTypeNames& node_types,
    const std::optional<TypeKeys>& relationship_types, const SearchLimits& limits);

}  // namespace tovlex::graph_algorithms
