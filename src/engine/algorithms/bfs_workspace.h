// Scratch state reused by many breadth-first searches over one graph.
//
// A node counts as visited in the current search when its stamp equals `stamp`. The caller bumps
// `stamp` before each search, so the two per-node arrays never need clearing between searches
// (handling the wrap after 2^32 searches is the caller's).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace tovlex::graph_algorithms {

struct BfsWorkspace {
  std::vector<std::uint32_t> stamps;
  std::vector<std::uint32_t> distances;
  std::deque<std::uint32_t> queue;
  std::uint32_t stamp = 0;

  bool visited(std::uint32_t node) const noexcept { return stamps[node] == stamp; }
  void visit(std::uint32_t node, std::uint32_t distance) noexcept {
    stamps[node] = stamp;
    distances[node] = distance;
  }
};

// A workspace for a graph of `node_count` nodes: zeroed arrays, an empty queue, stamp 0.
BfsWorkspace bfs_buffers_new(std::uint32_t node_count);

}  // namespace tovlex::graph_algorithms
