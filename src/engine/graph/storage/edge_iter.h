// Walks over a backend's edges and nodes.
//
// EdgeCursor steps one node's adjacency list in one direction; on the in-memory graphs it reads
// the link array by index and allocates nothing. EdgeIndexIter and NodeIndexIter yield the
// indices of all live edges or nodes in ascending order and fix their end when they start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/graph/storage/node_record.h"
#include "engine/graph/storage/stable_graph.h"
#include "engine/util/error.h"

namespace tovlex {

class DiskGraph;

// One edge of a walk. `data` is set by memory cursors only.
struct EdgeRef {
  std::uint32_t edge = kNoIndex;
  std::uint32_t source = kNoIndex;
  std::uint32_t target = kNoIndex;
  InternedKey connection_type;
  const EdgeData* data = nullptr;
};

// A walk over one node's edges in one direction, newest first on the in-memory graphs.
class EdgeCursor {
 public:
  using DiskStep = std::function<std::optional<EdgeRef>()>;

  EdgeCursor() = default;  // empty
  static EdgeCursor memory(const NodeGraph& g, std::uint32_t node, Direction d);
  static EdgeCursor disk(DiskStep step);

  // Inline: walks call this once per edge.
  std::optional<EdgeRef> next() {
    if (disk_) return disk_();
    const std::uint32_t e = next_;
    if (e == kNoIndex || e >= count_) return std::nullopt;
    if (!weights_[e].has_value()) return vacant_slot();
    const EdgeLinks& l = links_[e];
    next_ = l.next[static_cast<int>(dir_)];
    return EdgeRef{e, l.node[0], l.node[1], weights_[e]->connection_type, &*weights_[e]};
  }

 private:
  // An outgoing list ends at a vacant slot; an incoming one never meets one while the lists are
  // consistent.
  std::optional<EdgeRef> vacant_slot();

  Direction dir_ = Direction::Outgoing;
  const std::optional<EdgeData>* weights_ = nullptr;
  const EdgeLinks* links_ = nullptr;
  std::size_t count_ = 0;
  std::uint32_t next_ = kNoIndex;
  DiskStep disk_;
};

// The indices of all live edges, ascending.
class EdgeIndexIter {
 public:
  EdgeIndexIter() = default;
  static EdgeIndexIter memory(const NodeGraph& g);
  static EdgeIndexIter disk(const DiskGraph& g);
  std::optional<std::uint32_t> next() {
    if (disk_) return disk_next();
    while (pos_ < end_) {
      const auto e = static_cast<std::uint32_t>(pos_++);
      if (weights_[e].has_value()) return e;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::uint32_t> disk_next();

  const std::optional<EdgeData>* weights_ = nullptr;
  const DiskGraph* disk_ = nullptr;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// The indices of all live nodes, ascending.
class NodeIndexIter {
 public:
  NodeIndexIter() = default;
  static NodeIndexIter memory(const NodeGraph& g);
  // The base's slots, then the range [start, end) of nodes appended through a fork.
  static NodeIndexIter fork(const NodeGraph& base, std::uint32_t start, std::uint32_t end);
  static NodeIndexIter disk(const DiskGraph& g);
  std::optional<std::uint32_t> next() {
    if (disk_) return disk_next();
    while (pos_ < end_) {
      const auto i = static_cast<std::uint32_t>(pos_++);
      if (live_[i] != 0) return i;
    }
    if (range_pos_ < range_end_) return static_cast<std::uint32_t>(range_pos_++);
    return std::nullopt;
  }

 private:
  std::optional<std::uint32_t> disk_next();

  const std::uint8_t* live_ = nullptr;
  const DiskGraph* disk_ = nullptr;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t range_pos_ = 0;
  std::uint64_t range_end_ = 0;
};

}  // namespace tovlex
