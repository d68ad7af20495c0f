#include "engine/algorithms/weighted_shortest_path.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <queue>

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

// A search whose path costs outgrew the doubles: run again with the weights scaled down.
struct CostsOverflowed {};

// The search with every weight multiplied by `scale`; the cost it answers is the scaled one.
std::optional<std::pair<std::vector<std::uint32_t>, double>> dijkstra(
    const DirGraph& graph, std::uint32_t source, std::uint32_t target,
    const std::string& weight_property, const PathSearchOptions& options, double scale) {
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
  // A node is expanded once (only the last push of a node has its settled cost). Walking one
  // way, each relationship is met once, from its source or its target; walking both ways it is
  // met again from its far end when that is expanded too, and a self-loop comes in both of its
  // node's walks. It is counted the first time only.
  std::vector<std::uint8_t> expanded(bound, 0);
  EdgeWeightReader weights(graph, property);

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
    expanded[top.node] = 1;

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
        const EdgeWeightRead weight = weights.read(e->edge);
        const bool first_meeting = options.direction != AdjacencyDirection::Both ||
                                   (neighbour == top.node ? d == Direction::Outgoing
                                                          : expanded[neighbour] == 0);
        if (weight.kind == WeightKind::NonFinite) {
          if (options.left_out_weights != nullptr && first_meeting) ++*options.left_out_weights;
          continue;
        }
        if (weight.kind == WeightKind::Defaulted && options.defaulted_weights != nullptr &&
            first_meeting) {
          ++*options.defaulted_weights;
        }
        if (weight.weight < 0.0) {
          throw EngineError::invalid_argument(
              fmt::format(kNegativeEdgeWeightText, e->edge, weight.weight, weight_property));
        }
        const double cost = top.cost + weight.weight * scale;
        if (!std::isfinite(cost)) throw CostsOverflowed{};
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

// The power of two that keeps every simple path's cost finite: below 1 once the largest weight
// of the admitted relationships is scaled under 1 and multiplied by their count.
double path_cost_scale(const DirGraph& graph, const std::string& weight_property,
                       const PathSearchOptions& options) {
  const std::optional<TypeKeys> keys = connection_type_keys(options.connection_types);
  EdgeWeightReader weights(graph, std::optional<std::string>(weight_property));
  WorkMeter meter(options.limits);
  double largest = 0.0;
  std::uint64_t count = 0;
  AllEdgesIter edges = graph.backend.all_edges();
  EdgeIndexIter indices = graph.backend.edge_indices();
  while (auto e = edges.next()) {
    meter.check(1);
    const std::uint32_t index = *indices.next();
    if (!key_admitted(keys ? &*keys : nullptr, std::get<2>(*e))) continue;
    if (const std::optional<double> w = weights(index)) {
      largest = std::max(largest, std::fabs(*w));
      ++count;
    }
  }
  return power_of_two_below(largest, static_cast<int>(std::bit_width(count)));
}

// The search over the weights as stored; when a path's cost outgrows the doubles, again over
// weights scaled so that none can, which finds the same lightest path. The cost answered is the
// unscaled one (infinite when the lightest path's own cost lies past the doubles). The counts
// of the options are those of the search that answered.
std::optional<std::pair<std::vector<std::uint32_t>, double>> lightest_path(
    const DirGraph& graph, std::uint32_t source, std::uint32_t target,
    const std::string& weight_property, const PathSearchOptions& options) {
  const std::uint64_t left_out = options.left_out_weights ? *options.left_out_weights : 0;
  const std::uint64_t defaulted = options.defaulted_weights ? *options.defaulted_weights : 0;
  try {
    return dijkstra(graph, source, target, weight_property, options, 1.0);
  } catch (const CostsOverflowed&) {
  }
  if (options.left_out_weights) *options.left_out_weights = left_out;
  if (options.defaulted_weights) *options.defaulted_weights = defaulted;
  const double scale = path_cost_scale(graph, weight_property, options);
  auto found = dijkstra(graph, source, target, weight_property, options, scale);
  if (found) found->second /= scale;
  return found;
}

}  // namespace

std::optional<std::pair<std::vector<std::uint32_t>, double>> weighted_shortest_path(
    const DirGraph& graph, std::uint32_t source, std::uint32_t target,
    const std::string& weight_property, const PathSearchOptions& options) {
  ReaderRegistration reader(graph);
  return lightest_path(graph, source, target, weight_property, options);
}

std::optional<double> weighted_path_cost(const DirGraph& graph, std::uint32_t source,
                                         std::uint32_t target, const std::string& weight_property,
                                         const PathSearchOptions& options) {
  ReaderRegistration reader(graph);
  auto found = lightest_path(graph, source, target, weight_property, options);
  if (!found) return std::nullopt;
  return found->second;
}

}  // namespace tovlex::graph_algorithms
