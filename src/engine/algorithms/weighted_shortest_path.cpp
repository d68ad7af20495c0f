#include "engine/algorithms/weighted_shortest_path.h"

#include <algorithm>
#include <limits>
#include <queue>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/algorithms/edge_weights.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"

namespace tovlex::graph_algorithms {

namespace {

constexpr std::uint64_t kDijkstraLimitInterval = 1000;

struct HeapEntry {
  double cost;
  std::uint32_t node;
};

// The top of the heap is the smaller cost; among equal (or incomparable) costs the larger node
// index.
struct HeapAfter {
  bool operator()(const HeapEntry& a, const HeapEntry& b) const {
    if (a.cost < b.cost) return false;
    if (b.cost < a.cost) return true;
    return a.node < b.node;
  }
};

std::optional<std::pair<std::vector<std::uint32_t>, double>> dijkstra(
    const DirGraph& graph, std::uint32_t source, std::uint32_t target,
    const std::string& weight_property, const PathSearchOptions& options) {
  if (source == target) return std::pair{std::vector<std::uint32_t>{source}, 0.0};
  const std::optional<TypeKeys> keys = connection_type_keys(options.connection_types);
  std::optional<ViaSet> via;
  if (options.via_types) via.emplace(options.via_types->begin(), options.via_types->end());
  const std::optional<std::string> property(weight_property);

  const std::size_t bound = graph.node_bound();
  if (source >= bound || target >= bound) return std::nullopt;
  std::vector<double> distance(bound, std::numeric_limits<double>::infinity());
  std::vector<std::uint32_t> predecessor(bound, kNoIndex);
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, HeapAfter> heap;
  distance[source] = 0.0;
  heap.push({0.0, source});
  std::uint64_t settled = 0;
  const DiskGraph* disk = graph.backend.as_disk();
  absl::flat_hash_set<std::uint32_t> left_out;

  while (!heap.empty()) {
    const HeapEntry top = heap.top();
    heap.pop();
    if (top.cost > distance[top.node]) continue;
    if (top.node == target) {
      std::vector<std::uint32_t> path;
      std::uint32_t current = target;
      while (current != source) {
        path.push_back(current);
        current = predecessor[current];
      }
      path.push_back(source);
      std::reverse(path.begin(), path.end());
      return std::pair{std::move(path), top.cost};
    }
    ++settled;
    if (settled % kDijkstraLimitInterval == 0) throw_if_limit_reached(options.limits);

    auto relax = [&](Direction d) {
      EdgeCursor cursor = graph.backend.edges_directed(top.node, d);
      while (std::optional<EdgeRef> e = cursor.next()) {
        if (disk != nullptr && disk->edge_endpoint(e->edge).tombstone()) continue;
        if (!key_admitted(keys ? &*keys : nullptr, e->connection_type)) continue;
        std::uint32_t neighbour;
        if (options.direction == AdjacencyDirection::Both) {
          neighbour = e->source == top.node ? e->target : e->source;
        } else {
          neighbour = d == Direction::Outgoing ? e->target : e->source;
        }
        if (neighbour >= bound) continue;
        if (neighbour != target && !node_passes_via_types(graph, neighbour, via ? &*via : nullptr)) {
          continue;
        }
        const std::optional<double> weight = edge_weight(graph, e->edge, property);
        if (!weight) {
          if (options.left_out_weights != nullptr && left_out.insert(e->edge).second)
            ++*options.left_out_weights;
          continue;
        }
        const double w = *weight;
        if (w < 0.0) {
          throw EngineError::invalid_argument(
              fmt::format(kNegativeEdgeWeightText, e->edge, w, weight_property));
        }
        const double cost = top.cost + w;
        if (cost < distance[neighbour]) {
          distance[neighbour] = cost;
          predecessor[neighbour] = top.node;
          heap.push({cost, neighbour});
        }
      }
    };
    switch (options.direction) {
      case AdjacencyDirection::Outgoing: relax(Direction::Outgoing); break;
      case AdjacencyDirection::Incoming: relax(Direction::Incoming); break;
      case AdjacencyDirection::Both:
        relax(Direction::Outgoing);
        relax(Direction::Incoming);
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::vector<std::uint32_t>, double>> weighted_shortest_path(
    const DirGraph& graph, std::uint32_t source, std::uint32_t target,
    const std::string& weight_property, const PathSearchOptions& options) {
  ReaderRegistration reader(graph);
  return dijkstra(graph, source, target, weight_property, options);
}

std::optional<double> weighted_path_cost(const DirGraph& graph, std::uint32_t source,
                                         std::uint32_t target, const std::string& weight_property,
                                         const PathSearchOptions& options) {
  ReaderRegistration reader(graph);
  auto found = dijkstra(graph, source, target, weight_property, options);
  if (!found) return std::nullopt;
  return found->second;
}

}  // namespace tovlex::graph_algorithms
