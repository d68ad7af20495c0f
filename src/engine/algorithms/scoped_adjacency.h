// A node scope and the compact adjacency over it that the structural algorithms and the batch
// path lengths read: every node is named by its position in the scope, and each position's
// neighbour list is sorted, free of repeats and of the position itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/algorithms/algorithm_frame.h"
#include "engine/algorithms/bidirectional_shortest_path.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_algorithms {

// Position -> neighbour positions (ascending unless built with RowOrder::Any): every row lies in one shared array, row p from
// offsets[p] up to offsets[p + 1].
class NeighbourRows {
 public:
  NeighbourRows() = default;
  NeighbourRows(std::vector<std::uint64_t> offsets, std::vector<std::uint32_t> targets)
      : offsets_(std::move(offsets)), targets_(std::move(targets)) {}

  std::span<const std::uint32_t> operator[](std::size_t p) const {
    return {targets_.data() + offsets_[p], static_cast<std::size_t>(offsets_[p + 1] - offsets_[p])};
  }
  std::size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  // Hints for a walk that will soon read row p: its bounds, then (once they are in cache) its
  // entries.
  void prefetch_bounds(std::size_t p) const { __builtin_prefetch(offsets_.data() + p); }
  void prefetch_entries(std::size_t p) const { __builtin_prefetch(targets_.data() + offsets_[p]); }

 private:
  std::vector<std::uint64_t> offsets_;
  std::vector<std::uint32_t> targets_;
};

// How each neighbour row is ordered. Both orders hold every neighbour once and never the row's own
// position; `Any` leaves a row in the order its relationships were met, which spares the sort
// for callers that only count or visit neighbours.
enum class RowOrder : std::uint8_t { Ascending, Any };

struct ScopedAdjacency {
  // Position -> node index.
  std::vector<std::uint32_t> nodes;
  NeighbourRows neighbours;
};

// The scope chosen by the {node_type, relationship} parameters: the nodes of each named type in
// name order (as the type index lists them); else the endpoints of every live edge of a listed
// relationship type, ascending; else every live node, ascending.
std::vector<std::uint32_t> scoped_node_set(const DirGraph& graph,
                                           const std::optional<std::vector<std::string>>& node_types,
                                           const std::optional<TypeKeys>& relationship_types);

// Built from the live edges (each range of them walked twice, counting then placing): an edge
// enters when it passes the type filter, both ends are in the scope and it is not a self-loop,
// as the direction says (Both: into both lists). Consumes the scope. Fails with the algorithm
// timeout text when the limits are reached; they are looked at every 2^20 live edges (every
// 2^20 slots of in-memory relationships).
ScopedAdjacency build_scoped_adjacency(const DirGraph& graph, std::vector<std::uint32_t> scope,
                                       const TypeKeys* relationship_types,
                                       AdjacencyDirection direction, const SearchLimits& limits,
                                       RowOrder order = RowOrder::Ascending);

}  // namespace tovlex::graph_algorithms
