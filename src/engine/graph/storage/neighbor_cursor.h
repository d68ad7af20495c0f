// Neighbour-level walks for the graph algorithms, over every backend.
//
// The algorithms address nodes by index and never look at edge records, so they get the peers of
// a node rather than its edges. On the in-memory graphs a NeighborCursor steps the adjacency
// lists in place and allocates nothing; on a disk graph the peers are collected into a vector
// first (removed edges left out). NeighborEdgeIter adds the edge index and an optional
// connection-type filter; NodeSetIter walks the live nodes that belong to a node set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/storage/edge_iter.h"
#include "engine/graph/storage/node_record.h"
#include "engine/graph/storage/stable_graph.h"

namespace tovlex {

class GraphBackend;
class DiskGraph;

// Peers of one node: in the memory form the edge-slot table and the next outgoing and incoming
// edge (either kNoIndex once its list is done), in the vector form an owned list of peers.
class NeighborCursor {
 public:
  NeighborCursor() = default;  // empty
  // Walks `node`'s outgoing list (when `outgoing`) and then its incoming list (when `incoming`);
  // an incoming peer equal to `skip` is passed over (a self-loop already met going out).
  static NeighborCursor memory(const NodeGraph& g, std::uint32_t node, bool outgoing,
                               bool incoming, std::uint32_t skip);
  static NeighborCursor vector(std::vector<std::uint32_t> peers);

  std::optional<std::uint32_t> next() {
    if (is_vector_) {
      if (pos_ >= peers_.size()) return std::nullopt;
      return peers_[pos_++];
    }
    if (next_out_ != kNoIndex && next_out_ < count_ && weights_[next_out_].has_value()) {
      const EdgeLinks& l = links_[next_out_];
      next_out_ = l.next[0];
      return l.node[1];
    }
    while (next_in_ != kNoIndex && next_in_ < count_ && weights_[next_in_].has_value()) {
      const EdgeLinks& l = links_[next_in_];
      next_in_ = l.next[1];
      if (l.node[0] == skip_) continue;
      return l.node[0];
    }
    return std::nullopt;
  }

 private:
  const std::optional<EdgeData>* weights_ = nullptr;
  const EdgeLinks* links_ = nullptr;
  std::size_t count_ = 0;
  std::uint32_t next_out_ = kNoIndex;
  std::uint32_t next_in_ = kNoIndex;
  std::uint32_t skip_ = kNoIndex;
  bool is_vector_ = false;
  std::vector<std::uint32_t> peers_;
  std::size_t pos_ = 0;
};

// (peer, edge index) of one node's edges in one direction, optionally of one connection type.
class NeighborEdgeIter {
 public:
  NeighborEdgeIter(EdgeCursor cursor, Direction direction, std::optional<InternedKey> type,
                   const DiskGraph* disk)
      : cursor_(std::move(cursor)), direction_(direction), type_(type), disk_(disk) {}

  std::optional<std::pair<std::uint32_t, std::uint32_t>> next();

 private:
  EdgeCursor cursor_;
  Direction direction_;
  std::optional<InternedKey> type_;
  // Set on a disk graph, whose walks leave removed edges out themselves.
  const DiskGraph* disk_;
};

// The live nodes, ascending, that are members of a borrowed node set.
class NodeSetIter {
 public:
  NodeSetIter(NodeIndexIter nodes, const absl::flat_hash_set<std::uint32_t>& set)
      : nodes_(std::move(nodes)), set_(&set) {}
  std::optional<std::uint32_t> next() {
    if (set_->empty()) return std::nullopt;
    while (std::optional<std::uint32_t> n = nodes_.next()) {
      if (set_->contains(*n)) return n;
    }
    return std::nullopt;
  }

 private:
  NodeIndexIter nodes_;
  const absl::flat_hash_set<std::uint32_t>* set_;
};

// The peers of a disk node in one direction: its adjacency walk with removed edges left out
// (the walk of a graph with deletions may still list them).
std::vector<std::uint32_t> disk_neighbors_directed(const DiskGraph& disk, std::uint32_t node,
                                                   Direction d);

}  // namespace tovlex
