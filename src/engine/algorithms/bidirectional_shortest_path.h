// One unweighted shortest path between two nodes, searched from both ends at once, and the
// neighbour walk that every path search shares.
//
// Nodes are addressed by node index; callers resolve ids first. A search reads the graph only.
// It looks at its deadline and cancel flag every 1000 expanded nodes and then ends with no path,
// so a caller that must tell a stop from an unreachable target tests the limits itself after
// the search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>

#include "engine/algorithms/algorithm_frame.h"
#include "engine/datatypes/interned_key.h"
#include "engine/util/deadline.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_algorithms {

// The direction of travel from the node a search starts at.
enum class AdjacencyDirection : std::uint8_t { Both = 0, Outgoing = 1, Incoming = 2 };

// The direction a search uses when it walks back from its target.
constexpr AdjacencyDirection reverse(AdjacencyDirection d) noexcept {
  switch (d) {
    case AdjacencyDirection::Outgoing: return AdjacencyDirection::Incoming;
    case AdjacencyDirection::Incoming: return AdjacencyDirection::Outgoing;
    default: return AdjacencyDirection::Both;
  }
}

struct PathSearchOptions {
  // Relationship types a path may use; none admits every type, an empty list none.
  std::optional<std::vector<std::string>> connection_types;
  // Node types an intermediate node must have; none admits every node, an empty list none.
  std::optional<std::vector<std::string>> via_types;
  SearchLimits limits;
  AdjacencyDirection direction = AdjacencyDirection::Both;
  // A weighted search adds here each relationship it left out for a NaN or infinite weight
  // (once per relationship); none keeps no count.
  std::uint64_t* left_out_weights = nullptr;
  // A weighted search adds here each relationship it read with no usable weight (no such
  // property, or a value that is no number) and took to weigh 1.0; none keeps no count.
  std::uint64_t* defaulted_weights = nullptr;
};

using ViaSet = absl::flat_hash_set<std::string>;

// Calls `visit` once per admissible neighbour entry of `node`, until it returns false.
// Without keys: Outgoing and Incoming give one entry per relationship (parallel relationships
// repeat the neighbour), Both the outgoing entries and then the incoming ones, a self-loop once.
// With keys: the matching collect_neighbors_* list below.
void for_each_neighbor(const DirGraph& graph, std::uint32_t node, AdjacencyDirection direction,
                       const TypeKeys* keys, absl::FunctionRef<bool(std::uint32_t)> visit);

// Targets of the outgoing relationships in edge order, repeats kept.
std::vector<std::uint32_t> collect_neighbors_outgoing(const DirGraph& graph, std::uint32_t node,
                                                      const TypeKeys* keys);
// Sources of the incoming relationships in edge order, repeats kept.
std::vector<std::uint32_t> collect_neighbors_incoming(const DirGraph& graph, std::uint32_t node,
                                                      const TypeKeys* keys);
// The other ends of both, ascending and without repeats.
std::vector<std::uint32_t> collect_neighbors_both(const DirGraph& graph, std::uint32_t node,
                                                  const TypeKeys* keys);

// Whether `node` may be passed through: always without a via set; otherwise when its primary
// type's name is in the set (a vacant slot never passes).
bool node_passes_via_types(const DirGraph& graph, std::uint32_t node, const ViaSet* via);

// The core search: the node list from `source` to `target`, or none when there is no path or a
// limit stopped the search. The caller holds the graph's read registration.
std::optional<std::vector<std::uint32_t>> bidirectional_bfs(const DirGraph& graph,
                                                            std::uint32_t source,
                                                            std::uint32_t target,
                                                            const TypeKeys* keys,
                                                            const ViaSet* via,
                                                            AdjacencyDirection direction,
                                                            const SearchLimits& limits);

// One shortest path from `source` to `target` (starting with the source, ending with the
// target), or none. Holds the graph's read registration while it runs.
std::optional<std::vector<std::uint32_t>> bidirectional_bfs_path(const DirGraph& graph,
                                                                 std::uint32_t source,
                                                                 std::uint32_t target,
                                                                 const PathSearchOptions& options);

// One shortest path for callers without limit checks of their own (the Python pair methods): as
// bidirectional_bfs_path, but a stop on the deadline or the cancel flag fails with the algorithm
// timeout text instead of reading as "no path".
std::optional<std::vector<std::uint32_t>> shortest_path(const DirGraph& graph, std::uint32_t source,
                                                        std::uint32_t target,
                                                        const PathSearchOptions& options);

}  // namespace tovlex::graph_algorithms
