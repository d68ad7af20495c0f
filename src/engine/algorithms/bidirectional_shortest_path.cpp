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

// node -> (parent, depth); a side's root is its own parent at depth 0.
using SearchSideMap = absl::flat_hash_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>;

const std::pair<std::uint32_t, std::uint32_t>& side_entry(const SearchSideMap& map,
                                                          std::uint32_t node) {
  auto it = map.find(node);
  TOVLEX_CHECK(it != map.end(), "no entry found for key");
  return it->second;
}

std::vector<std::uint32_t> build_meeting_path(const SearchSideMap& forward,
                                              const SearchSideMap& backward,
                                              std::uint32_t meeting) {
  std::vector<std::uint32_t> path;
  path.reserve(16);
  std::uint32_t current = meeting;
  for (;;) {
    path.push_back(current);
    const std::uint32_t parent = side_entry(forward, current).first;
    if (parent == current) break;
    current = parent;
  }
  std::reverse(path.begin(), path.end());
  current = meeting;
  for (;;) {
    const std::uint32_t parent = side_entry(backward, current).first;
    if (parent == current) break;
    path.push_back(parent);
    current = parent;
  }
  return path;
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

  SearchSideMap forward_map;
  SearchSideMap backward_map;
  forward_map.emplace(source, std::make_pair(source, 0u));
  backward_map.emplace(target, std::make_pair(target, 0u));
  std::vector<std::uint32_t> forward_frontier{source};
  std::vector<std::uint32_t> backward_frontier{target};
  std::vector<std::uint32_t> next;
  std::uint64_t expanded = 0;
  std::optional<std::uint32_t> meeting;

  for (;;) {
    // The smaller side grows, which keeps the searched area small around hubs.
    const bool forward = forward_frontier.size() <= backward_frontier.size();
    std::vector<std::uint32_t>& frontier = forward ? forward_frontier : backward_frontier;
    SearchSideMap& mine = forward ? forward_map : backward_map;
    const SearchSideMap& other = forward ? backward_map : forward_map;
    const AdjacencyDirection walk = forward ? direction : reverse(direction);

    for (const std::uint32_t u : frontier) {
      ++expanded;
      if (expanded % kBidirectionalLimitInterval == 0 && algorithm_limit_reached(limits)) {
        return std::nullopt;
      }
      const std::uint32_t depth = side_entry(mine, u).second;
      for_each_neighbor(graph, u, walk, keys, [&](std::uint32_t v) {
        if (meeting) return false;
        if (mine.contains(v)) return true;
        if (v != source && v != target && !node_passes_via_types(graph, v, via)) return true;
        mine.emplace(v, std::make_pair(u, depth + 1));
        next.push_back(v);
        if (other.contains(v)) {
          meeting = v;
          return false;
        }
        return true;
      });
      if (meeting) return build_meeting_path(forward_map, backward_map, *meeting);
    }
    frontier.swap(next);
    next.clear();
    if (forward_frontier.empty() || backward_frontier.empty()) return std::nullopt;
  }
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
