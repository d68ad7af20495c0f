#include "engine/algorithms/bidirectional_shortest_path.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/util/error.h"

namespace tovlex::graph_algorithms {

namespace {

// One relationship walk of `node`: the far end of every admitted relationship.
template <class Visit>
bool walk_directed(const DirGraph& graph, std::uint32_t node, Direction d, const TypeKeys* keys,
                   Visit&& visit) {
  EdgeCursor cursor = graph.backend.edges_directed(node, d);
  // Only disk cursors leave the record out; a disk graph's adjacency may still list an edge that
  // was removed since it was built, so each one is checked against its endpoint record.
  const DiskGraph* disk = nullptr;
  bool disk_checked = false;
  while (std::optional<EdgeRef> e = cursor.next()) {
    if (e->data == nullptr) {
      if (!disk_checked) {
        disk = graph.backend.as_disk();
        disk_checked = true;
      }
      if (disk != nullptr && disk->edge_endpoint(e->edge).tombstone()) continue;
    }
    if (!key_admitted(keys, e->connection_type)) continue;
    const std::uint32_t other = d == Direction::Outgoing ? e->target : e->source;
    if (!visit(other, *e)) return false;
  }
  return true;
}

// Expanded nodes between two looks at the limits.
constexpr std::uint64_t kBidirectionalLimitInterval = 1000;

// Graphs up to this many node slots search with dense per-thread marks; larger ones with hash
// maps, so a search on a huge graph never holds two arrays over every node per thread.
constexpr std::uint64_t kBidirectionalDenseBound = std::uint64_t{1} << 22;

// One side of the search on a large graph: node -> the parent that first reached it (a root is
// its own parent).
class HashSearchSide {
 public:
  bool contains(std::uint32_t node) const { return parents_.contains(node); }
  void insert(std::uint32_t node, std::uint32_t parent) { parents_.emplace(node, parent); }
  std::uint32_t parent(std::uint32_t node) const {
    auto it = parents_.find(node);
    TOVLEX_CHECK(it != parents_.end(), "no entry found for key");
    return it->second;
  }

 private:
  absl::flat_hash_map<std::uint32_t, std::uint32_t> parents_;
};

// One side over dense node indices: a slot holds (generation << 32) | parent, and belongs to
// the current search when its generation matches, so nothing is cleared between searches.
class DenseSearchSide {
 public:
  DenseSearchSide(std::vector<std::uint64_t>& slots, std::uint32_t generation)
      : slots_(slots), generation_(std::uint64_t{generation} << 32) {}
  bool contains(std::uint32_t node) const {
    return node < slots_.size() && (slots_[node] & kGenerationMask) == generation_;
  }
  void insert(std::uint32_t node, std::uint32_t parent) {
    TOVLEX_CHECK(node < slots_.size(), "node index beyond the graph's node bound");
    slots_[node] = generation_ | parent;
  }
  std::uint32_t parent(std::uint32_t node) const {
    TOVLEX_CHECK(contains(node), "no entry found for key");
    return static_cast<std::uint32_t>(slots_[node]);
  }

 private:
  static constexpr std::uint64_t kGenerationMask = ~std::uint64_t{0xFFFFFFFF};
  std::vector<std::uint64_t>& slots_;
  std::uint64_t generation_;
};

// The marks a thread's searches reuse; a new generation starts each search.
struct DenseSearchMarks {
  std::vector<std::uint64_t> forward;
  std::vector<std::uint64_t> backward;
  std::uint32_t generation = 0;

  std::uint32_t begin(std::size_t bound) {
    if (forward.size() < bound) {
      forward.resize(bound, 0);
      backward.resize(bound, 0);
    }
    if (++generation == 0) {
      std::fill(forward.begin(), forward.end(), 0);
      std::fill(backward.begin(), backward.end(), 0);
      generation = 1;
    }
    return generation;
  }
};

template <class Side>
std::vector<std::uint32_t> build_meeting_path(const Side& forward, const Side& backward,
                                              std::uint32_t meeting) {
  std::vector<std::uint32_t> path;
  path.reserve(16);
  std::uint32_t current = meeting;
  for (;;) {
    path.push_back(current);
    const std::uint32_t parent = forward.parent(current);
    if (parent == current) break;
    current = parent;
  }
  std::reverse(path.begin(), path.end());
  current = meeting;
  for (;;) {
    const std::uint32_t parent = backward.parent(current);
    if (parent == current) break;
    path.push_back(parent);
    current = parent;
  }
  return path;
}

// The search proper over two sides of one kind. Each iteration grows the side with the shorter
// frontier (ties go forward), which keeps the searched area small around hubs; the first node
// reached from both sides ends it, and each node keeps the first parent that reached it.
template <class Side>
std::optional<std::vector<std::uint32_t>> bidirectional_search(
    const DirGraph& graph, std::uint32_t source, std::uint32_t target, const TypeKeys* keys,
    const ViaSet* via, AdjacencyDirection direction, const SearchLimits& limits,
    Side& forward_side, Side& backward_side) {
  forward_side.insert(source, source);
  backward_side.insert(target, target);
  std::vector<std::uint32_t> forward_frontier{source};
  std::vector<std::uint32_t> backward_frontier{target};
  std::vector<std::uint32_t> next;
  std::uint64_t expanded = 0;
  std::optional<std::uint32_t> meeting;

  for (;;) {
    const bool forward = forward_frontier.size() <= backward_frontier.size();
    std::vector<std::uint32_t>& frontier = forward ? forward_frontier : backward_frontier;
    Side& mine = forward ? forward_side : backward_side;
    const Side& other = forward ? backward_side : forward_side;
    const AdjacencyDirection walk = forward ? direction : reverse(direction);

    for (const std::uint32_t u : frontier) {
      ++expanded;
      if (expanded % kBidirectionalLimitInterval == 0 && algorithm_limit_reached(limits)) {
        return std::nullopt;
      }
      for_each_neighbor(graph, u, walk, keys, [&](std::uint32_t v) {
        if (meeting) return false;
        if (mine.contains(v)) return true;
        if (v != source && v != target && !node_passes_via_types(graph, v, via)) return true;
        mine.insert(v, u);
        next.push_back(v);
        if (other.contains(v)) {
          meeting = v;
          return false;
        }
        return true;
      });
      if (meeting) return build_meeting_path(forward_side, backward_side, *meeting);
    }
    frontier.swap(next);
    next.clear();
    if (forward_frontier.empty() || backward_frontier.empty()) return std::nullopt;
  }
}

}  // namespace

std::vector<std::uint32_t> collect_neighbors_outgoing(const DirGraph& graph, std::uint32_t node,
                                                      const TypeKeys* keys) {
  std::vector<std::uint32_t> out;
  walk_directed(graph, node, Direction::Outgoing, keys, [&](std::uint32_t v, const EdgeRef&) {
    out.push_back(v);
    return true;
  });
  return out;
}

std::vector<std::uint32_t> collect_neighbors_incoming(const DirGraph& graph, std::uint32_t node,
                                                      const TypeKeys* keys) {
  std::vector<std::uint32_t> out;
  walk_directed(graph, node, Direction::Incoming, keys, [&](std::uint32_t v, const EdgeRef&) {
    out.push_back(v);
    return true;
  });
  return out;
}

std::vector<std::uint32_t> collect_neighbors_both(const DirGraph& graph, std::uint32_t node,
                                                  const TypeKeys* keys) {
  std::vector<std::uint32_t> out = collect_neighbors_outgoing(graph, node, keys);
  std::vector<std::uint32_t> in = collect_neighbors_incoming(graph, node, keys);
  out.insert(out.end(), in.begin(), in.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void for_each_neighbor(const DirGraph& graph, std::uint32_t node, AdjacencyDirection direction,
                       const TypeKeys* keys, absl::FunctionRef<bool(std::uint32_t)> visit) {
  if (keys != nullptr) {
    std::vector<std::uint32_t> list;
    switch (direction) {
      case AdjacencyDirection::Outgoing:
        list = collect_neighbors_outgoing(graph, node, keys);
        break;
      case AdjacencyDirection::Incoming:
        list = collect_neighbors_incoming(graph, node, keys);
        break;
      case AdjacencyDirection::Both:
        list = collect_neighbors_both(graph, node, keys);
        break;
    }
    for (std::uint32_t v : list) {
      if (!visit(v)) return;
    }
    return;
  }
  auto pass_on = [&](std::uint32_t v, const EdgeRef&) { return visit(v); };
  switch (direction) {
    case AdjacencyDirection::Outgoing:
      walk_directed(graph, node, Direction::Outgoing, nullptr, pass_on);
      return;
    case AdjacencyDirection::Incoming:
      walk_directed(graph, node, Direction::Incoming, nullptr, pass_on);
      return;
    case AdjacencyDirection::Both:
      if (!walk_directed(graph, node, Direction::Outgoing, nullptr, pass_on)) return;
      // A self-loop was already reported by the outgoing walk.
      walk_directed(graph, node, Direction::Incoming, nullptr,
                    [&](std::uint32_t v, const EdgeRef& e) {
                      return e.source == e.target || visit(v);
                    });
      return;
  }
}

bool node_passes_via_types(const DirGraph& graph, std::uint32_t node, const ViaSet* via) {
  if (via == nullptr) return true;
  std::optional<InternedKey> type = graph.backend.node_type_of(node);
  if (!type) return false;
  const std::string& name = graph.interner.resolve(*type);
  return !via->empty() && via->contains(name);
}

std::optional<std::vector<std::uint32_t>> bidirectional_bfs(const DirGraph& graph,
                                                            std::uint32_t source,
                                                            std::uint32_t target,
                                                            const TypeKeys* keys,
                                                            const ViaSet* via,
                                                            AdjacencyDirection direction,
                                                            const SearchLimits& limits) {
  if (source == target) return std::vector<std::uint32_t>{source};
  const std::uint64_t bound = graph.node_bound();
  if (bound <= kBidirectionalDenseBound) {
    thread_local DenseSearchMarks marks;
    const std::uint32_t generation = marks.begin(bound);
    DenseSearchSide forward_side(marks.forward, generation);
    DenseSearchSide backward_side(marks.backward, generation);
    return bidirectional_search(graph, source, target, keys, via, direction, limits,
                                forward_side, backward_side);
  }
  HashSearchSide forward_side;
  HashSearchSide backward_side;
  return bidirectional_search(graph, source, target, keys, via, direction, limits, forward_side,
                              backward_side);
}

std::optional<std::vector<std::uint32_t>> bidirectional_bfs_path(const DirGraph& graph,
                                                                 std::uint32_t source,
                                                                 std::uint32_t target,
                                                                 const PathSearchOptions& options) {
  ReaderRegistration reader(graph);
  std::optional<TypeKeys> keys;
  if (options.connection_types) keys = connection_type_keys(*options.connection_types);
  std::optional<ViaSet> via;
  if (options.via_types) via.emplace(options.via_types->begin(), options.via_types->end());
  return bidirectional_bfs(graph, source, target, keys ? &*keys : nullptr,
                                          via ? &*via : nullptr, options.direction,
                                          options.limits);
}

std::optional<std::vector<std::uint32_t>> shortest_path(const DirGraph& graph, std::uint32_t source,
                                                        std::uint32_t target,
                                                        const PathSearchOptions& options) {
  std::optional<std::vector<std::uint32_t>> path =
      bidirectional_bfs_path(graph, source, target, options);
  // A stop ends the search like an unreachable target; the limits, which never go back once
  // reached, tell the two apart.
  if (!path) throw_if_limit_reached(options.limits);
  return path;
}

}  // namespace tovlex::graph_algorithms
