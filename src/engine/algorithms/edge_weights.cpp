#include "engine/algorithms/edge_weights.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "engine/datatypes/debug_quote.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"

namespace tovlex::graph_algorithms {

namespace {

EdgeWeightRead weight_of(const EdgeData* record, InternedKey key) {
  if (record == nullptr) return {};
  const Value* v = record->property(key);
  if (v == nullptr) return {};
  if (v->is_unique_id()) return {static_cast<double>(v->as_unique_id()), WeightKind::Number};
  if (v->is_int64()) return {static_cast<double>(v->as_int64()), WeightKind::Number};
  if (v->is_float64()) {
    const double w = v->as_float64();
    if (!std::isfinite(w)) return {w, WeightKind::NonFinite};
    return {w, WeightKind::Number};
  }
  return {};
}

}  // namespace

EdgeWeightReader::EdgeWeightReader(const DirGraph& graph,
                                   const std::optional<std::string>& weight_property)
    : graph_(graph), scratch_(graph.backend.innermost()) {
  if (weight_property) key_ = InternedKey::from_name(*weight_property);
}

EdgeWeightRead EdgeWeightReader::read(std::uint32_t edge) {
  if (!key_) return {1.0, WeightKind::Number};
  const EdgeWeightRead r = weight_of(graph_.backend.edge_record(edge), *key_);
  // Only the number is kept: the record goes as soon as it is read.
  scratch_.drop();
  return r;
}

double weight_scale(double largest, double total) {
  // Sums of squares of totals in the runs stay finite and nonzero well inside these bounds.
  constexpr double kHigh = 0x1p+400;
  constexpr double kLow = 0x1p-400;
  if (!(largest > 0.0) || !std::isfinite(largest)) return 1.0;
  if (std::isfinite(total) && std::fabs(total) <= kHigh && std::fabs(total) >= kLow) return 1.0;
  return power_of_two_below(largest, 0);
}

double power_of_two_below(double largest, int headroom) {
  int exponent = 0;
  std::frexp(largest, &exponent);
  // A subnormal largest weight would ask for a factor past the doubles: 2^1000 brings it into
  // range all the same.
  return std::ldexp(1.0, std::clamp(-exponent - headroom, -1000, 1000));
}

double sum_at_weight_scale(absl::FunctionRef<WeightSums(double)> sum,
                           std::optional<double> known) {
  if (known) {
    sum(*known);
    return *known;
  }
  const WeightSums plain = sum(1.0);
  const double scale = weight_scale(plain.largest, plain.total);
  if (scale != 1.0) sum(scale);
  return scale;
}

std::string defaulted_weights_warning(std::string_view algorithm, const std::string& property,
                                      std::uint64_t count) {
  return fmt::format(
      "{}() read no usable weight in {} of {} relationship{} (no such property, or a value "
      "that is not a number) and took {} to weigh 1.0",
      algorithm, debug_quote(property), count, count == 1 ? "" : "s",
      count == 1 ? "it" : "each");
}

std::string left_out_weights_warning(std::string_view algorithm, const std::string& property,
                                     std::uint64_t count) {
  return fmt::format(
      "{}() left out {} relationship{} whose {} {} NaN or infinite, as if the relationship "
      "were not there",
      algorithm, count, count == 1 ? "" : "s", debug_quote(property), count == 1 ? "is" : "are");
}

}  // namespace tovlex::graph_algorithms

namespace tovlex::community {

namespace ga = graph_algorithms;

namespace {

// One end's view of an accepted edge: the row it belongs to, the neighbour and the weight.
struct WeightedHalfEdge {
  std::uint32_t row;
  std::uint32_t peer;
  double weight;
};

// Lays the half-edges out row by row, each row sorted by neighbour with equal neighbours in the
// order given (a stable counting pass by neighbour, then a walk that appends to the rows), and
// folds each run of one neighbour into a single pair, adding its weights in that order. Takes the
// half-edges to free them early.
std::vector<std::vector<std::pair<std::size_t, double>>> weighted_rows(
    std::vector<WeightedHalfEdge> halves, std::size_t n) {
  std::vector<std::size_t> start(n + 1, 0);
  std::vector<std::size_t> raw(n, 0);
  for (const WeightedHalfEdge& h : halves) {
    ++start[h.peer + 1];
    ++raw[h.row];
  }
  for (std::size_t p = 0; p < n; ++p) start[p + 1] += start[p];
  std::vector<WeightedHalfEdge> by_peer(halves.size());
  for (const WeightedHalfEdge& h : halves) by_peer[start[h.peer]++] = h;
  halves = {};

  std::vector<std::vector<std::pair<std::size_t, double>>> rows(n);
  for (std::size_t p = 0; p < n; ++p) rows[p].reserve(raw[p]);
  for (const WeightedHalfEdge& h : by_peer) {
    std::vector<std::pair<std::size_t, double>>& row = rows[h.row];
    if (!row.empty() && row.back().first == h.peer) {
      row.back().second += h.weight;
    } else {
      row.emplace_back(h.peer, h.weight);
    }
  }
  return rows;
}

}  // namespace

WeightedAdjacency weighted_adjacency(const DirGraph& graph,
                                     const std::optional<std::string>& weight_property,
                                     const std::optional<std::vector<std::string>>& connection_types,
                                     const ga::NodeScope* scope, const ga::SearchLimits& limits) {
  ga::WorkMeter meter(limits);
  ga::ReaderRegistration reader(graph);
  WeightedAdjacency out;
  out.nodes = ga::scoped_node_list(graph, scope);
  const std::vector<std::uint32_t> positions = ga::position_map(graph, out.nodes);
  const std::optional<ga::TypeKeys> keys = ga::connection_type_keys(connection_types);
  out.adjacency.resize(out.nodes.size());
  if (scope != nullptr && scope->empty()) return out;
  std::vector<WeightedHalfEdge> halves;
  ga::EdgeWeightReader weights(graph, weight_property);
  double largest = 0.0;

  // Both walks yield the same live edges in the same ascending order.
  AllEdgesIter edges = graph.backend.all_edges();
  EdgeIndexIter indices = graph.backend.edge_indices();
  while (auto e = edges.next()) {
    meter.check(1);
    const std::uint32_t index = *indices.next();
    const auto& [source, target, type] = *e;
    if (!ga::key_admitted(keys ? &*keys : nullptr, type)) continue;
    if (source >= positions.size() || target >= positions.size()) continue;
    const std::uint32_t ps = positions[source];
    const std::uint32_t pt = positions[target];
    if (ps == ga::kNoPosition || pt == ga::kNoPosition) continue;
    const std::optional<double> weight = weights(index);
    if (!weight) {
      ++out.left_out;
      continue;
    }
    const double w = *weight;
    halves.push_back({ps, pt, w});
    halves.push_back({pt, ps, w});
    out.total_weight += w;
    largest = std::max(largest, std::fabs(w));
  }
  out.scale = ga::weight_scale(largest, out.total_weight);
  if (out.scale != 1.0) {
    // The halves come in pairs, one pair per edge, in the order the total was summed.
    out.total_weight = 0.0;
    for (std::size_t i = 0; i < halves.size(); i += 2) {
      halves[i].weight *= out.scale;
      halves[i + 1].weight *= out.scale;
      out.total_weight += halves[i].weight;
    }
  }
  out.adjacency = weighted_rows(std::move(halves), out.nodes.size());
  return out;
}

EdgeScanGraph edge_scan_graph(const DirGraph& graph,
                              const std::optional<std::string>& weight_property,
                              const std::optional<std::vector<std::string>>& connection_types,
                              const ga::SearchLimits& limits) {
  ga::ReaderRegistration reader(graph);
  ga::WorkMeter meter(limits);
  EdgeScanGraph out;
  out.graph = &graph;
  out.nodes = ga::scoped_node_list(graph, nullptr);
  out.positions = ga::position_map(graph, out.nodes);
  out.keys = ga::connection_type_keys(connection_types);
  out.weight_property = weight_property;
  out.unweighted = !weight_property && (!connection_types || connection_types->size() <= 1);
  if (!weight_property && connection_types && connection_types->size() == 1) {
    out.single_type = (*out.keys)[0];
  }
  ga::EdgeWeightReader weights(graph, weight_property);
  // Sums the accepted weights, each multiplied by `scale`; weights so large or so small that
  // their sums would overflow or vanish are summed again scaled.
  out.scale = ga::sum_at_weight_scale([&](double scale) {
    ga::WeightSums sums;
    out.edges = 0;
    out.left_out = 0;
    AllEdgesIter edges = graph.backend.all_edges();
    EdgeIndexIter indices = graph.backend.edge_indices();
    while (auto e = edges.next()) {
      meter.check(1);
      const std::uint32_t index = *indices.next();
      if (!ga::key_admitted(out.keys ? &*out.keys : nullptr, std::get<2>(*e))) continue;
      if (const std::optional<double> w = weights(index)) {
        sums.total += *w * scale;
        sums.largest = std::max(sums.largest, std::fabs(*w));
        ++out.edges;
      } else {
        ++out.left_out;
      }
    }
    out.total_weight = sums.total;
    return sums;
  });
  return out;
}

void EdgeScanGraph::for_each_neighbor(std::size_t position,
                                      absl::FunctionRef<void(std::uint32_t, double)> visit) const {
  for_each_neighbor_edge(position,
                         [&](std::uint32_t peer, std::uint32_t, double w) { visit(peer, w); });
}

namespace {

// A row's walk; `weights` is read unless the view is unweighted (then it may be null). What the
// walk read is freed at its end.
void neighbor_edge_walk(const EdgeScanGraph& view, std::size_t position,
                        ga::EdgeWeightReader* weights,
                        absl::FunctionRef<void(std::uint32_t, std::uint32_t, double)> visit) {
  const std::uint32_t node = view.nodes[position];
  const GraphBackend& backend = view.graph->backend;
  // An empty type list admits no edge; the typed walk below would otherwise admit every one.
  if (view.keys && view.keys->empty()) return;
  if (view.unweighted) {
    for (const Direction d : {Direction::Outgoing, Direction::Incoming}) {
      NeighborEdgeIter walk = backend.neighbor_edges(node, d, view.single_type);
      while (auto pe = walk.next()) visit(pe->first, pe->second, 1.0);
    }
    return;
  }
  const DiskGraph* disk = backend.as_disk();
  for (const Direction d : {Direction::Outgoing, Direction::Incoming}) {
    EdgeCursor cursor = backend.edges_directed(node, d);
    while (std::optional<EdgeRef> e = cursor.next()) {
      if (disk != nullptr && disk->edge_endpoint(e->edge).tombstone()) continue;
      if (!ga::key_admitted(view.keys ? &*view.keys : nullptr, e->connection_type)) continue;
      const std::uint32_t peer = d == Direction::Outgoing ? e->target : e->source;
      if (const std::optional<double> w = (*weights)(e->edge)) {
        visit(peer, e->edge, *w * view.scale);
      }
    }
  }
  weights->drop();
}

}  // namespace

void EdgeScanGraph::for_each_neighbor_edge(
    std::size_t position,
    absl::FunctionRef<void(std::uint32_t, std::uint32_t, double)> visit) const {
  if (unweighted) {
    neighbor_edge_walk(*this, position, nullptr, visit);
    return;
  }
  ga::EdgeWeightReader weights(*graph, weight_property);
  neighbor_edge_walk(*this, position, &weights, visit);
}

void EdgeScanGraph::for_each_neighbor_edge(
    std::size_t position, ga::EdgeWeightReader& weights,
    absl::FunctionRef<void(std::uint32_t, std::uint32_t, double)> visit) const {
  neighbor_edge_walk(*this, position, &weights, visit);
}

}  // namespace tovlex::community
