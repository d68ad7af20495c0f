// Edge weights, and the two weighted, undirected views of a graph the community algorithms read.
//
// A weight comes from a property the caller names; without one every edge weighs 1.0.
// WeightedAdjacency copies the graph into merged, sorted neighbour lists over node positions.
// EdgeScanGraph copies no edge: it keeps the node list and position map and reads each node's
// edges from storage when asked (Louvain and Leiden read every row of a mapped or disk graph
// through it once).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/functional/function_ref.h>

#include "engine/algorithms/algorithm_frame.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_algorithms {

// How one relationship's weight was read.
enum class WeightKind : std::uint8_t {
  Number,     // the property holds a finite number (or no property is named: 1.0)
  Defaulted,  // the relationship has no such property, or a value that is no number: it
              // weighs 1.0
  NonFinite,  // NaN or an infinity: the relationship is left out
};

struct EdgeWeightRead {
  double weight = 1.0;  // meaningful unless kind is NonFinite
  WeightKind kind = WeightKind::Defaulted;
};

// Reads one weight property of many relationships: the named property of the edge as a number
// (a unique id, integer or float as a 64-bit float); 1.0 without a property name, for a missing
// or removed edge, and for any other value. None for a NaN or an infinity, which weighs nothing
// a sum could use: the edge is left out of the algorithm that asked, and the run counts it.
// Never fails. On a disk graph the record read for each weight is freed again once its number
// is taken, so a run that reads millions of weights holds none of their records. Opened and
// closed on one thread.
class EdgeWeightReader {
 public:
  EdgeWeightReader(const DirGraph& graph, const std::optional<std::string>& weight_property);
  EdgeWeightReader(const EdgeWeightReader&) = delete;
  EdgeWeightReader& operator=(const EdgeWeightReader&) = delete;

  EdgeWeightRead read(std::uint32_t edge);
  // The weight, none for a NaN or an infinity.
  std::optional<double> operator()(std::uint32_t edge) {
    const EdgeWeightRead r = read(edge);
    if (r.kind == WeightKind::NonFinite) return std::nullopt;
    return r.weight;
  }
  // Frees what the thread read since the last weight (a walk's cursor records): the caller
  // holds nothing it read.
  void drop() noexcept { scratch_.drop(); }

 private:
  const DirGraph& graph_;
  std::optional<InternedKey> key_;
  ScratchReads scratch_;
};

// The power of two every weight of a run is multiplied by before the run sums them: 1.0 while the
// total weight of the run lies where its square neither overflows nor underflows (so ordinary
// weights are used exactly as stored); otherwise the one that brings the largest weight's
// magnitude into [0.5, 1), so that sums and squares of sums stay finite and nonzero. A power of
// two scales every finite weight exactly (bar weights far below the largest, which become
// zero or subnormal), so the partition or ranking of the scaled weights is the one of the
// weights as stored. `largest` is the largest magnitude of the run's weights, `total` their sum
// as a double (possibly infinite).
double weight_scale(double largest, double total);

// 2^-(e + headroom), where e is the binary exponent of `largest` (frexp's: a magnitude in
// [2^(e-1), 2^e)), the power kept within 2^-1000 .. 2^1000. Multiplied by it, `largest` lies in
// [2^-(headroom+1), 2^-headroom).
double power_of_two_below(double largest, int headroom);

// What a walk over a run's weights summed: the total of the weights, each multiplied by the
// factor the walk was given, and the largest magnitude of the weights as stored.
struct WeightSums {
  double total = 0.0;
  double largest = 0.0;
};

// Walks a run's weights with `sum` at the factor weight_scale picks for them: once at 1.0 and,
// when that total would overflow or vanish in the run's sums, once again at weight_scale's
// factor. With `known`, the factor an earlier walk over the same weights found, once at that.
// Answers the factor of the last walk.
double sum_at_weight_scale(absl::FunctionRef<WeightSums(double)> sum,
                           std::optional<double> known = std::nullopt);

// The warning of a run that read `count` (> 0) relationships with no usable weight under
// `property` (no such property, or a value that is not a number), each taken to weigh 1.0.
std::string defaulted_weights_warning(std::string_view algorithm, const std::string& property,
                                      std::uint64_t count);

// The warning of a run that left out `count` (> 0) relationships whose weight property is NaN or
// infinite; `algorithm` names the run as the caller knows it ("louvain", "leiden", ...).
std::string left_out_weights_warning(std::string_view algorithm, const std::string& property,
                                     std::uint64_t count);

}  // namespace tovlex::graph_algorithms

namespace tovlex::community {

struct WeightedAdjacency {
  // Node indices ascending; a node's position is its place here.
  std::vector<std::uint32_t> nodes;
  // Per position: (neighbour position, summed weight), ascending, each neighbour once.
  std::vector<std::vector<std::pair<std::size_t, double>>> adjacency;
  // Every accepted edge's weight counted once.
  double total_weight = 0.0;
  // Accepted edges left out for a NaN or infinite weight.
  std::uint64_t left_out = 0;
  // The factor every weight above was multiplied by (weight_scale).
  double scale = 1.0;
};

// Directed edges count as undirected links; parallel edges fold into one pair per side with the
// summed weight; a self-loop of weight w is the pair (p, 2w) and adds w to the total.
// Both views read `limits` (none by default) every few thousand edges of their scan.
WeightedAdjacency weighted_adjacency(const DirGraph& graph,
                                     const std::optional<std::string>& weight_property,
                                     const std::optional<std::vector<std::string>>& connection_types,
                                     const graph_algorithms::NodeScope* scope,
                                     const graph_algorithms::SearchLimits& limits = {});

struct EdgeScanGraph {
  const DirGraph* graph = nullptr;
  std::vector<std::uint32_t> nodes;
  std::vector<std::uint32_t> positions;
  std::optional<graph_algorithms::TypeKeys> keys;
  // No weight property and at most one connection type: every neighbour weighs 1.0 and the
  // storage's typed neighbour walk serves.
  bool unweighted = false;
  std::optional<InternedKey> single_type;
  std::optional<std::string> weight_property;
  double total_weight = 0.0;
  // The edges total_weight counts: a node's walk below meets at most twice as many in all.
  std::uint64_t edges = 0;
  // Edges left out for a NaN or infinite weight; the walks below skip them too.
  std::uint64_t left_out = 0;
  // The factor the walks below multiply every weight by, and total_weight holds (weight_scale).
  double scale = 1.0;

  // (neighbour node index, weight) of the node at `position`: outgoing edges, then incoming
  // ones, unmerged (a self-loop comes twice).
  void for_each_neighbor(std::size_t position,
                         absl::FunctionRef<void(std::uint32_t, double)> visit) const;
  // The same walk with each edge's index: (neighbour node index, edge index, weight).
  void for_each_neighbor_edge(
      std::size_t position,
      absl::FunctionRef<void(std::uint32_t, std::uint32_t, double)> visit) const;
  // Alike, with the weights read through `weights` (opened on this view's graph and weight
  // property), so that a scan over many rows opens one reader rather than one per row.
  void for_each_neighbor_edge(
      std::size_t position, graph_algorithms::EdgeWeightReader& weights,
      absl::FunctionRef<void(std::uint32_t, std::uint32_t, double)> visit) const;
};

EdgeScanGraph edge_scan_graph(const DirGraph& graph,
                              const std::optional<std::string>& weight_property,
                              const std::optional<std::vector<std::string>>& connection_types,
                              const graph_algorithms::SearchLimits& limits = {});

}  // namespace tovlex::community
