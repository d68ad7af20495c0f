/*
 * Reads one node's edges from the backend on each call and maps the far ends to scope positions.
 * Only the position map, built once by the constructor, is held between calls, so the scope must
 * not change afterwards. The caller's buffer is cleared and refilled each time and can be reused.
 */
#include "engine/algorithms/scope_neighbours.h"

#include <algorithm>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"

namespace tovlex::graph_algorithms {

bool neighbours_live_in_storage(const DirGraph& graph) {
  return graph.backend.as_disk() != nullptr || graph.backend.as_mapped() != nullptr;
}

ScopeNeighbourSource::ScopeNeighbourSource(const DirGraph& graph,
                                           const std::vector<std::uint32_t>& scope,
                                           const std::optional<TypeKeys>& keys)
    : graph_(graph), scope_(scope), keys_(keys), positions_(position_map(graph, scope)) {}

void ScopeNeighbourSource::neighbours_of(std::size_t p, std::vector<std::uint32_t>& out) const {
  out.clear();
  const std::uint32_t node = scope_[p];
  const GraphBackend& backend = graph_.backend;
  auto take = [&](std::uint32_t peer) {
    if (peer >= positions_.size()) return;
    const std::uint32_t q = positions_[peer];
    // With scope {4, 10}, peer 10 becomes position 1, while peer 7 has no position and is dropped.
    if (q == kNoPosition || q == p) return;
    out.push_back(q);
  };
  if (!keys_) {
    for (const Direction d : {Direction::Outgoing, Direction::Incoming}) {
      NeighborEdgeIter walk = backend.neighbor_edges(node, d);
      while (auto pe = walk.next()) take(pe->first);
    }
  } else {
    const DiskGraph* disk = backend.as_disk();
    for (const Direction d : {Direction::Outgoing, Direction::Incoming}) {
      EdgeCursor cursor = backend.edges_directed(node, d);
      while (std::optional<EdgeRef> e = cursor.next()) {
        if (disk != nullptr && disk->edge_endpoint(e->edge).tombstone()) continue;
        if (!key_admitted(&*keys_, e->connection_type)) continue;
        take(d == Direction::Outgoing ? e->target : e->source);
      }
    }
  }
  // Parallel edges, or edges both ways, yield a position more than once. Sorting first brings
  // repeats together, as std::unique drops only adjacent ones: {4, 2, 4} becomes {2, 4}.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace tovlex::graph_algorithms
