// Neighbours of scoped nodes read from storage on every call, for algorithms that must not hold an
// adjacency of the whole scope on a mapped or disk graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/algorithms/algorithm_frame.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_algorithms {

// Whether the graph's own storage is mapped or on disk (recording wrappers looked through):
// such a graph is read neighbour list by neighbour list rather than gathered into memory.
bool neighbours_live_in_storage(const DirGraph& graph);

// The neighbours of a scoped node: the other ends of its outgoing, then incoming edges that pass
// the type filter, inside the scope, not the node itself, as scope positions, ascending without
// repeats. Keeps references to the graph, the scope and the keys.
class ScopeNeighbourSource {
 public:
  ScopeNeighbourSource(const DirGraph& graph, const std::vector<std::uint32_t>& scope,
                       const std::optional<TypeKeys>& keys);

  void neighbours_of(std::size_t p, std::vector<std::uint32_t>& out) const;

 private:
  const DirGraph& graph_;
  const std::vector<std::uint32_t>& scope_;
  const std::optional<TypeKeys>& keys_;
  std::vector<std::uint32_t> positions_;
};

}  // namespace tovlex::graph_algorithms
