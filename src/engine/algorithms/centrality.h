// Centrality scores: degree, closeness, betweenness and PageRank, and the per-node edge counts the
// selection methods read.
//
// Every score list has one entry per scored node, highest score first (sort_scores_descending).
// The runs are deterministic; closeness, betweenness and PageRank split large inputs across the
// query pool (engine/util/parallel.h), where sums may differ from a sequential run in the last
// bits. A run stopped by its deadline or cancel flag throws procedure_timeout_error(); argument
// errors throw an EngineError carrying their message.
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

namespace tovlex::centrality {

using graph_algorithms::NodeScope;
using graph_algorithms::ScoredNode;
using graph_algorithms::SearchLimits;

// Inputs of at least this many nodes (PageRank, betweenness) or sources (closeness) run their
// stages in parallel.
inline constexpr std::size_t kParallelThreshold = 4096;

struct DegreeOptions {
  std::optional<std::vector<std::string>> connection_types;
  const NodeScope* scope = nullptr;
  SearchLimits limits;
  bool normalized = true;
};

// Edges counted at both ends (a self-loop twice, parallel edges each), scaled by 1/(n-1) when
// normalized and n > 1.
std::vector<ScoredNode> degree_centrality(const DirGraph& graph, const DegreeOptions& options);

// The degree counts under `options` (connection types, scope, limits) before any scaling: one
// entry per node index up to the graph's node bound, edges counted at both ends as above.
std::vector<std::uint64_t> edge_end_counts(const DirGraph& graph, const DegreeOptions& options);

struct PathCentralityOptions {
  std::optional<std::uint64_t> sample_size;
  SearchLimits limits;
  std::optional<std::vector<std::string>> connection_types;
  const NodeScope* scope = nullptr;
  bool normalized = true;
  // Forces the sequential or the parallel mode; none chooses by size. For tests and benchmarks.
  std::optional<bool> parallel;
};

// The positions scored: all of 0..n-1, or sample_size evenly spaced ones (i * (n / k), truncated).
// sample_size 0 fails with "sample_size must be greater than 0".
std::vector<std::size_t> select_sources(std::size_t n, std::optional<std::uint64_t> sample_size);

// Reciprocal mean distance from the nodes that reach each scored node along edge direction, with
// the Wasserman-Faust correction (r-1)/(n-1) when normalized. One entry per source.
std::vector<ScoredNode> closeness_centrality(const DirGraph& graph,
                                             const PathCentralityOptions& options);

// Brandes' betweenness over undirected, unweighted links (parallel edges count once), halved,
// then normalised by 2/((n-2)(n-1)) when asked, then scaled by n/k when k < n sources were used.
std::vector<ScoredNode> betweenness_centrality(const DirGraph& graph,
                                               const PathCentralityOptions& options);

struct PageRankOptions {
  std::optional<std::vector<std::string>> connection_types;
  double damping_factor = 0.85;
  std::uint64_t max_iterations = 100;
  double tolerance = 1e-6;
  const NodeScope* scope = nullptr;
  SearchLimits limits;
  std::optional<bool> parallel;
};

// Power iteration with the rank of dangling nodes spread over all nodes; stops when the L1 change
// of an iteration falls below the tolerance or after max_iterations iterations.
std::vector<ScoredNode> pagerank(const DirGraph& graph, const PageRankOptions& options);

// (title text, outgoing plus incoming edge count) of every node of the groups that has a record,
// in group order. A String title is taken as is; any other title shows as its debug text.
std::vector<std::pair<std::string, std::uint64_t>> selection_title_degrees(
    const DirGraph& graph, const std::vector<std::vector<std::uint32_t>>& groups);

// True when the node has no edge in either direction.
bool is_orphan_node(const DirGraph& graph, std::uint32_t node);

}  // namespace tovlex::centrality
