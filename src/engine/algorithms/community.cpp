#include "engine/algorithms/community.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>

#include "engine/algorithms/edge_weights.h"
#include "engine/algorithms/scope_neighbours.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/prefetch.h"

namespace tovlex::graph_algorithms {

double modularity(const DirGraph& graph, const std::vector<std::size_t>& labels,
                  const std::vector<std::uint8_t>& mask,
                  const std::optional<std::string>& weight_property,
                  const std::optional<std::vector<std::string>>& connection_types,
                  std::optional<double> scale) {
  const std::size_t bound = std::min(labels.size(), mask.size());
  auto taken = [&](std::uint32_t node) { return node < bound && mask[node] == 1; };
  bool any = false;
  std::size_t highest = 0;
  NodeIndexIter it = graph.backend.node_indices();
  while (std::optional<std::uint32_t> node = it.next()) {
    if (!taken(*node)) continue;
    any = true;
    highest = std::max(highest, labels[*node]);
  }
  if (!any) return 0.0;
  const std::size_t k = highest + 1;
  const std::optional<TypeKeys> keys = connection_type_keys(connection_types);
  std::vector<double> inside(k, 0.0);
  std::vector<double> degree(k, 0.0);
  double m = 0.0;
  EdgeWeightReader weights(graph, weight_property);
  // Sums the weights of the edges inside the scope, each multiplied by `factor`.
  auto sum = [&](double factor) {
    WeightSums sums;
    std::fill(inside.begin(), inside.end(), 0.0);
    std::fill(degree.begin(), degree.end(), 0.0);
    m = 0.0;
    AllEdgesIter edges = graph.backend.all_edges();
    EdgeIndexIter indices = graph.backend.edge_indices();
    while (auto e = edges.next()) {
      const std::uint32_t index = *indices.next();
      const auto& [source, target, type] = *e;
      if (!taken(source) || !taken(target)) continue;
      if (!key_admitted(keys ? &*keys : nullptr, type)) continue;
      const std::optional<double> weight = weights(index);
      if (!weight) continue;
      sums.largest = std::max(sums.largest, std::fabs(*weight));
      const double w = *weight * factor;
      const std::size_t a = labels[source];
      const std::size_t b = labels[target];
      degree[a] += w;
      m += w;
      degree[b] += w;
      if (a == b) inside[a] += w;
    }
    sums.total = m;
    return sums;
  };
  // Modularity does not change when every weight is multiplied by one number: weights whose
  // sums would overflow or vanish are summed scaled.
  sum_at_weight_scale(sum, scale);
  if (m == 0.0) return 0.0;
  double q = -0.0;
  for (std::size_t c = 0; c < k; ++c) {
    const double share = degree[c] / (2.0 * m);
    q += inside[c] / m - share * share;
  }
  return q;
}

}  // namespace tovlex::graph_algorithms

namespace tovlex::community {

namespace ga = graph_algorithms;

namespace {

constexpr std::size_t kLocalMovingMaxPasses = 100;
// Local moving and label propagation read the limits once per this many nodes of a pass.
constexpr std::uint64_t kMovesPerLimitReading = 1024;

// The rows of a level held as lists.
class CommunityListRows {
 public:
  explicit CommunityListRows(const std::vector<WeightedList>& adjacency) : adjacency_(adjacency) {}
  std::size_t size() const { return adjacency_.size(); }
  const WeightedList& row(std::size_t p) { return adjacency_[p]; }

 private:
  const std::vector<WeightedList>& adjacency_;
};

// The rows of a level packed in flat arrays: the neighbour positions of all rows end to end, and
// their weights beside them unless every weight is 1 (a graph without weights or parallel links),
// when a row is just its positions. Yields the same (position, weight) pairs in the same order
// as the lists it was built from, with less memory to stream through on every visit.
class CommunityFlatRows {
 public:
  class Row {
   public:
    class Iter {
     public:
      Iter(const std::uint32_t* at, const double* weight) : at_(at), weight_(weight) {}
      std::pair<std::size_t, double> operator*() const {
        return {*at_, weight_ != nullptr ? *weight_ : 1.0};
      }
      Iter& operator++() {
        ++at_;
        if (weight_ != nullptr) ++weight_;
        return *this;
      }
      bool operator!=(const Iter& other) const { return at_ != other.at_; }

     private:
      const std::uint32_t* at_;
      const double* weight_;
    };
    Row(const std::uint32_t* first, const std::uint32_t* last, const double* weights)
        : first_(first), last_(last), weights_(weights) {}
    Iter begin() const { return {first_, weights_}; }
    Iter end() const { return {last_, nullptr}; }
    std::size_t size() const { return static_cast<std::size_t>(last_ - first_); }

   private:
    const std::uint32_t* first_;
    const std::uint32_t* last_;
    const double* weights_;
  };

  explicit CommunityFlatRows(const std::vector<WeightedList>& adjacency) {
    const std::size_t n = adjacency.size();
    offsets_.resize(n + 1, 0);
    bool unit = true;
    for (std::size_t p = 0; p < n; ++p) {
      offsets_[p + 1] = offsets_[p] + adjacency[p].size();
      for (const auto& [q, w] : adjacency[p]) unit = unit && w == 1.0;
    }
    targets_.resize(offsets_[n]);
    if (!unit) weights_.resize(offsets_[n]);
    std::size_t at = 0;
    for (const WeightedList& list : adjacency) {
      for (const auto& [q, w] : list) {
        targets_[at] = static_cast<std::uint32_t>(q);
        if (!unit) weights_[at] = w;
        ++at;
      }
    }
  }
  // Reads every row of `source` (merged rows, as CommunityScanRows yields them) once, in position
  // order, with room for `entries` pairs reserved up front, so that a bound on the pairs keeps
  // the arrays from regrowing. Weights are held only once a row holds one other than 1. Reads
  // the limits as local moving does.
  template <class Source>
  CommunityFlatRows(Source& source, std::size_t entries, const ga::SearchLimits& limits) {
    ga::WorkMeter meter(limits, kMovesPerLimitReading);
    const std::size_t n = source.size();
    offsets_.resize(n + 1, 0);
    targets_.reserve(entries);
    bool unit = true;
    for (std::size_t p = 0; p < n; ++p) {
      meter.check(1);
      for (const auto& [q, w] : source.row(p)) {
        if (unit && w != 1.0) {
          unit = false;
          weights_.reserve(std::max(entries, targets_.size() + 1));
          weights_.assign(targets_.size(), 1.0);
        }
        targets_.push_back(static_cast<std::uint32_t>(q));
        if (!unit) weights_.push_back(w);
      }
      offsets_[p + 1] = targets_.size();
    }
  }
  std::size_t size() const { return offsets_.size() - 1; }
  // Asks for the start of p's row ahead of its visit.
  void prefetch(std::size_t p) const {
    prefetch_for_read(targets_.data() + offsets_[p]);
    if (!weights_.empty()) prefetch_for_read(weights_.data() + offsets_[p]);
  }
  Row row(std::size_t p) const {
    const std::uint32_t* base = targets_.data();
    return {base + offsets_[p], base + offsets_[p + 1],
            weights_.empty() ? nullptr : weights_.data() + offsets_[p]};
  }

 private:
  std::vector<std::size_t> offsets_;
  std::vector<std::uint32_t> targets_;
  std::vector<double> weights_;
};

// The rows of a graph read from storage, one node at a time. Each row is merged the way
// weighted_adjacency merges: sorted by neighbour position, parallel edges summed in edge-index
// order and a self-loop as one entry of twice its weight, so that both forms see the same rows.
// A row stays valid until the next call.
class CommunityScanRows {
 public:
  explicit CommunityScanRows(const EdgeScanGraph& view)
      : view_(view), weights_(*view.graph, view.weight_property) {}
  std::size_t size() const { return view_.nodes.size(); }
  const WeightedList& row(std::size_t p) {
    raw_.clear();
    view_.for_each_neighbor_edge(p, weights_, [&](std::uint32_t peer, std::uint32_t edge,
                                                  double w) {
      if (peer >= view_.positions.size()) return;
      const std::uint32_t q = view_.positions[peer];
      if (q == ga::kNoPosition) return;
      raw_.emplace_back(q, edge, w);
    });
    std::sort(raw_.begin(), raw_.end(), [](const auto& a, const auto& b) {
      return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    merged_.clear();
    for (const auto& [q, edge, w] : raw_) {
      if (!merged_.empty() && merged_.back().first == q) {
        merged_.back().second += w;
      } else {
        merged_.emplace_back(q, w);
      }
    }
    return merged_;
  }

 private:
  const EdgeScanGraph& view_;
  // One reader for every row the scan reads.
  ga::EdgeWeightReader weights_;
  std::vector<std::tuple<std::size_t, std::uint32_t, double>> raw_;
  WeightedList merged_;
};

// What local moving keeps between visits: each node's community and strength, each community's
// summed strength, and the scratch of one visit.
struct CommunityMoveState {
  // Positions and communities held in 32 bits (a graph has fewer nodes than that), so that more
  // of them stay in cache.
  std::vector<std::uint32_t> assignment;
  std::vector<double> strength;
  std::vector<double> tot;
  std::vector<double> link;
  // The communities one visit meets, in the order met; as long as the longest row.
  std::vector<std::uint32_t> touched;
  double inv_m = 0.0;
  double g = 0.0;
};

std::vector<std::size_t> community_widened(const std::vector<std::uint32_t>& labels) {
  return {labels.begin(), labels.end()};
}

// Starts local moving from `initial` or from singletons; false when nothing can move (no node or
// no weight), with the assignment already final.
template <class Rows>
bool community_move_start(Rows& rows, double m, const std::vector<std::size_t>* initial,
                          double resolution, CommunityMoveState& st, ga::WorkMeter& meter) {
  const std::size_t n = rows.size();
  if (initial != nullptr) {
    st.assignment.assign(initial->begin(), initial->end());
  } else {
    st.assignment.resize(n);
    std::iota(st.assignment.begin(), st.assignment.end(), std::uint32_t{0});
  }
  if (n == 0 || m == 0.0) return false;
  st.strength.assign(n, 0.0);
  std::size_t longest = 0;
  for (std::size_t p = 0; p < n; ++p) {
    meter.check(1);
    const auto& row = rows.row(p);
    longest = std::max(longest, row.size());
    for (const auto& [q, w] : row) st.strength[p] += w;
  }
  st.tot.assign(n, 0.0);
  for (std::size_t p = 0; p < n; ++p) st.tot[st.assignment[p]] += st.strength[p];
  // Moving p into c changes the modularity by s[c]/m - resolution * tot[c] * k[p] / (2m^2).
  // (A penalty over (2m)^2 would optimise half the resolution asked for and, at resolution 1,
  // let hubs swallow whole graphs.)
  st.inv_m = 1.0 / m;
  st.g = resolution / (2.0 * m * m);
  st.link.assign(n, 0.0);
  st.touched.assign(longest, 0);
  return true;
}

// Moves p into the neighbouring community of the strictly greatest modularity gain (ties to the
// one met first in its row), if any; then calls moved(row, community) while the row is valid.
template <class Rows, class Moved>
void community_move_node(Rows& rows, std::size_t p, CommunityMoveState& st, Moved&& moved) {
  std::vector<std::uint32_t>& assignment = st.assignment;
  std::vector<double>& link = st.link;
  const std::size_t own = assignment[p];
  const double x = st.g * st.strength[p];
  const auto& row = rows.row(p);
  std::uint32_t* const touched = st.touched.data();
  std::size_t met = 0;
  for (const auto& [q, w] : row) {
    if (q == p) continue;
    const std::uint32_t c = assignment[q];
    if (link[c] == 0.0) touched[met++] = c;
    link[c] += w;
  }
  const double base = link[own] * st.inv_m - (st.tot[own] - st.strength[p]) * x;
  std::size_t best = own;
  double best_gain = 0.0;
  for (std::size_t i = 0; i < met; ++i) {
    const std::uint32_t c = touched[i];
    if (c == own) continue;
    const double gain = (link[c] * st.inv_m - st.tot[c] * x) - base;
    if (gain > best_gain) {
      best = c;
      best_gain = gain;
    }
  }
  for (std::size_t i = 0; i < met; ++i) link[touched[i]] = 0.0;
  if (best != own) {
    st.tot[own] -= st.strength[p];
    st.tot[best] += st.strength[p];
    assignment[p] = static_cast<std::uint32_t>(best);
    moved(row, best);
  }
}

template <class Rows>
std::vector<std::size_t> community_local_moving(Rows& rows, double m,
                                                const std::vector<std::size_t>* initial,
                                                double resolution,
                                                const ga::SearchLimits& limits) {
  // A pass over a large graph, or one read from storage, takes seconds: the limits are read
  // inside it too, every few thousand nodes.
  ga::WorkMeter meter(limits, kMovesPerLimitReading);
  CommunityMoveState st;
  if (!community_move_start(rows, m, initial, resolution, st, meter)) {
    return community_widened(st.assignment);
  }
  const std::size_t n = rows.size();
  for (std::size_t pass = 0; pass < kLocalMovingMaxPasses; ++pass) {
    ga::throw_if_limit_reached(limits);
    bool any = false;
    for (std::size_t p = 0; p < n; ++p) {
      meter.check(1);
      community_move_node(rows, p, st, [&](const auto&, std::size_t) { any = true; });
    }
    if (!any) break;
  }
  return community_widened(st.assignment);
}

template <class Rows>
std::vector<WeightedList> community_aggregate(Rows& rows, const std::vector<std::size_t>& labels,
                                              std::size_t k, const ga::SearchLimits& limits) {
  ga::WorkMeter meter(limits, kMovesPerLimitReading);
  const std::size_t n = rows.size();
  // Members of each community in ascending order, so every entry sums its weights in the order
  // of a walk over the nodes.
  std::vector<std::size_t> start(k + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++start[labels[i] + 1];
  for (std::size_t c = 0; c < k; ++c) start[c + 1] += start[c];
  std::vector<std::size_t> members(n);
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < n; ++i) members[fill[labels[i]]++] = i;

  std::vector<WeightedList> out(k);
  std::vector<double> sum(k, 0.0);
  std::vector<std::uint8_t> seen(k, 0);
  std::vector<std::size_t> touched;
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t m = start[c]; m < start[c + 1]; ++m) {
      meter.check(1);
      for (const auto& [j, w] : rows.row(members[m])) {
        const std::size_t d = labels[j];
        if (seen[d] == 0) {
          seen[d] = 1;
          touched.push_back(d);
        }
        sum[d] += w;
      }
    }
    std::sort(touched.begin(), touched.end());
    out[c].reserve(touched.size());
    for (const std::size_t d : touched) {
      out[c].emplace_back(d, sum[d]);
      sum[d] = 0.0;
      seen[d] = 0;
    }
    touched.clear();
  }
  return out;
}

// Louvain from its first level on: local moving from singletons, then level after level until a
// level merges nothing. Returns the recorded levels (the first level always).
template <class Rows>
std::vector<std::vector<std::size_t>> community_louvain_levels(Rows& first, double m,
                                                               const CommunityParams& params) {
  const std::size_t n = first.size();
  std::vector<std::size_t> membership(n);
  std::iota(membership.begin(), membership.end(), std::size_t{0});
  std::vector<std::vector<std::size_t>> levels;

  const std::vector<std::size_t> moved =
      community_local_moving(first, m, nullptr, params.resolution, params.limits);
  auto [labels, k] = renumber(moved);
  for (std::size_t& entry : membership) entry = labels[entry];
  levels.push_back(membership);
  if (k != n) {
    LevelGraph level{community_aggregate(first, labels, k, params.limits), m};
    while (true) {
      const std::vector<std::size_t> next =
          local_moving(level, nullptr, params.resolution, params.limits);
      auto [next_labels, next_k] = renumber(next);
      if (next_k == level.node_count()) break;
      for (std::size_t& entry : membership) entry = next_labels[entry];
      levels.push_back(membership);
      CommunityListRows rows(level.adjacency);
      level.adjacency = community_aggregate(rows, next_labels, next_k, params.limits);
    }
  }
  return levels;
}

template <class Rows>
CommunityResult community_louvain_run(const DirGraph& graph,
                                      const std::vector<std::uint32_t>& nodes, Rows& first,
                                      double m, double scale, const CommunityParams& params) {
  if (nodes.empty()) return {};
  const std::vector<std::vector<std::size_t>> levels =
      community_louvain_levels(first, m, params);
  return build_result(graph, nodes, levels, params.weight_property, params.connection_types,
                      scale);
}

// Leiden's refinement: the connected parts of every community (`local`, renumbered labels),
// grown over links inside the community from the lowest node not yet in a part, with an explicit
// stack. Any link joins, whatever its weight. Returns the part of every node, numbered in the
// order the parts were started, and the number of parts.
template <class Rows>
std::pair<std::vector<std::size_t>, std::size_t> community_connected_parts(
    Rows& rows, const std::vector<std::size_t>& local, const ga::SearchLimits& limits) {
  ga::WorkMeter meter(limits, kMovesPerLimitReading);
  constexpr std::size_t kNoPart = std::numeric_limits<std::size_t>::max();
  const std::size_t n = rows.size();
  TOVLEX_CHECK(local.size() == n, "one community label per level node");
  std::vector<std::size_t> part(n, kNoPart);
  std::vector<std::size_t> stack;
  std::size_t c = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (part[i] != kNoPart) continue;
    part[i] = c;
    stack.push_back(i);
    while (!stack.empty()) {
      const std::size_t x = stack.back();
      stack.pop_back();
      meter.check(1);
      for (const auto& [y, w] : rows.row(x)) {
        if (y == x || local[y] != local[i] || part[y] != kNoPart) continue;
        part[y] = c;
        stack.push_back(y);
      }
    }
    ++c;
  }
  return {std::move(part), c};
}

// What one Leiden level hands to the next.
struct LeidenStep {
  bool stop = true;
  std::vector<std::size_t> parts;
  std::size_t part_count = 0;
  std::vector<std::size_t> next_initial;
};

template <class Rows>
LeidenStep community_leiden_level(Rows& rows, double m, const std::vector<std::size_t>& mapping,
                                  const std::vector<std::size_t>* initial, double resolution,
                                  std::vector<std::vector<std::size_t>>& levels,
                                  const ga::SearchLimits& limits) {
  const std::size_t n = rows.size();
  const std::vector<std::size_t> moved =
      community_local_moving(rows, m, initial, resolution, limits);
  const std::vector<std::size_t> local = renumber(moved).first;
  std::vector<std::size_t> record(mapping.size());
  for (std::size_t j = 0; j < mapping.size(); ++j) record[j] = local[mapping[j]];
  record = renumber(record).first;
  if (!levels.empty() && levels.back() == record) return {};
  levels.push_back(std::move(record));

  // Refinement: every community is cut into its connected parts, which become the next level's
  // nodes, each starting inside the community it came from.
  LeidenStep step;
  std::size_t c = 0;
  std::tie(step.parts, c) = community_connected_parts(rows, local, limits);
  if (c == n) return {};
  step.stop = false;
  step.part_count = c;
  step.next_initial.assign(c, 0);
  for (std::size_t i = 0; i < n; ++i) step.next_initial[step.parts[i]] = local[i];
  return step;
}

// Leiden from its first level on: a level, its refinement into parts, and the next level over
// the parts, until a level repeats the one before or leaves every node a part of its own.
template <class Rows>
CommunityResult community_leiden_run(const DirGraph& graph,
                                     const std::vector<std::uint32_t>& nodes, Rows& first,
                                     double m, double scale, const CommunityParams& params) {
  const std::size_t n = nodes.size();
  if (n == 0) return {};
  std::vector<std::vector<std::size_t>> levels;
  std::vector<std::size_t> mapping(n);
  std::iota(mapping.begin(), mapping.end(), std::size_t{0});
  LeidenStep step = community_leiden_level(first, m, mapping, nullptr, params.resolution, levels,
                                           params.limits);
  LevelGraph level;
  level.total_weight = m;
  bool on_first = true;
  while (!step.stop) {
    if (on_first) {
      level.adjacency = community_aggregate(first, step.parts, step.part_count, params.limits);
    } else {
      CommunityListRows rows(level.adjacency);
      level.adjacency = community_aggregate(rows, step.parts, step.part_count, params.limits);
    }
    on_first = false;
    for (std::size_t& entry : mapping) entry = step.parts[entry];
    const std::vector<std::size_t> initial = std::move(step.next_initial);
    CommunityFlatRows rows(level.adjacency);
    step = community_leiden_level(rows, m, mapping, &initial, params.resolution, levels,
                                  params.limits);
  }
  if (levels.empty()) {
    std::vector<std::size_t> identity(n);
    std::iota(identity.begin(), identity.end(), std::size_t{0});
    levels.push_back(std::move(identity));
  }
  return build_result(graph, nodes, levels, params.weight_property, params.connection_types,
                      scale);
}

// A mapped or disk graph (wrappers looked through) is read from storage unless a scope limits
// the run.
bool community_reads_storage(const DirGraph& graph, const ga::NodeScope* scope) {
  return scope == nullptr && ga::neighbours_live_in_storage(graph);
}

// ---- label propagation ----

// Neighbour positions per position in one flat array, ascending and without repeats.
struct CommunityCsr {
  std::vector<std::size_t> offsets;
  std::vector<std::uint32_t> entries;
};

// Reads the limits as it walks the edges and sorts the rows, as the sweeps do.
CommunityCsr label_propagation_adjacency(const DirGraph& graph,
                                         const std::vector<std::uint32_t>& nodes,
                                         const std::optional<ga::TypeKeys>& keys,
                                         const ga::NodeScope* scope, const ga::SearchLimits& limits) {
  ga::WorkMeter meter(limits, kMovesPerLimitReading);
  const std::size_t n = nodes.size();
  const std::vector<std::uint32_t> positions = ga::position_map(graph, nodes);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  if (scope == nullptr || !scope->empty()) {
    ga::for_each_scoped_edge(graph, keys ? &*keys : nullptr, scope, positions,
                             [&](std::uint32_t ps, std::uint32_t pt) {
                               meter.check(1);
                               // A self-loop is no neighbour.
                               if (ps == pt) return;
                               pairs.emplace_back(ps, pt);
                               pairs.emplace_back(pt, ps);
                             });
  }
  CommunityCsr csr;
  csr.offsets.assign(n + 1, 0);
  for (const auto& [row, entry] : pairs) ++csr.offsets[row + 1];
  for (std::size_t p = 0; p < n; ++p) csr.offsets[p + 1] += csr.offsets[p];
  csr.entries.resize(pairs.size());
  {
    std::vector<std::size_t> fill(csr.offsets.begin(), csr.offsets.end() - 1);
    for (const auto& [row, entry] : pairs) csr.entries[fill[row]++] = entry;
  }
  pairs = {};
  std::size_t out = 0;
  std::size_t row_start = 0;
  for (std::size_t p = 0; p < n; ++p) {
    meter.check(1 + csr.offsets[p + 1] - row_start);
    auto b = csr.entries.begin() + static_cast<std::ptrdiff_t>(row_start);
    auto e = csr.entries.begin() + static_cast<std::ptrdiff_t>(csr.offsets[p + 1]);
    std::sort(b, e);
    auto last = std::unique(b, e);
    row_start = csr.offsets[p + 1];
    csr.offsets[p] = out;
    for (auto it = b; it != last; ++it) csr.entries[out++] = *it;
  }
  csr.offsets[n] = out;
  csr.entries.resize(out);
  return csr;
}

CommunityResult label_propagation_result(const DirGraph& graph,
                                         const std::vector<std::uint32_t>& nodes,
                                         const std::vector<std::uint64_t>& labels,
                                         const std::optional<std::vector<std::string>>& connection_types) {
  const std::size_t n = nodes.size();
  constexpr std::size_t kUnseen = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> id_of_label(n, kUnseen);
  std::size_t next_id = 0;
  CommunityResult result;
  std::vector<std::size_t> by_node(graph.node_bound(), 0);
  std::vector<std::uint8_t> mask(graph.node_bound(), 0);
  result.assignments.reserve(n);
  for (std::size_t p = 0; p < n; ++p) {
    std::size_t& id = id_of_label[labels[p]];
    if (id == kUnseen) id = next_id++;
    result.assignments.emplace_back(nodes[p], id);
    by_node[nodes[p]] = id;
    mask[nodes[p]] = 1;
  }
  result.num_communities = next_id;
  result.modularity = ga::modularity(graph, by_node, mask, std::nullopt, connection_types);
  return result;
}

}  // namespace

std::pair<std::vector<std::size_t>, std::size_t> renumber(const std::vector<std::size_t>& labels) {
  constexpr std::size_t kUnseen = std::numeric_limits<std::size_t>::max();
  std::size_t highest = 0;
  for (const std::size_t l : labels) highest = std::max(highest, l);
  std::vector<std::size_t> fresh(labels.empty() ? 0 : highest + 1, kUnseen);
  std::vector<std::size_t> out(labels.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::size_t& f = fresh[labels[i]];
    if (f == kUnseen) f = k++;
    out[i] = f;
  }
  return {std::move(out), k};
}

std::vector<std::size_t> local_moving(const LevelGraph& level,
                                      const std::vector<std::size_t>* initial, double resolution,
                                      const ga::SearchLimits& limits) {
  CommunityListRows rows(level.adjacency);
  return community_local_moving(rows, level.total_weight, initial, resolution, limits);
}

std::pair<std::vector<std::size_t>, std::size_t> connected_parts(
    const std::vector<WeightedList>& adjacency, const std::vector<std::size_t>& labels) {
  CommunityListRows rows(adjacency);
  return community_connected_parts(rows, labels, ga::SearchLimits{});
}

std::vector<std::size_t> local_moving_scan(const EdgeScanGraph& view, double resolution,
                                           const ga::SearchLimits& limits) {
  CommunityScanRows scan(view);
  CommunityFlatRows rows(scan, 2 * view.edges, limits);
  return community_local_moving(rows, view.total_weight, nullptr, resolution, limits);
}

std::vector<WeightedList> aggregate(const std::vector<WeightedList>& adjacency,
                                    const std::vector<std::size_t>& labels, std::size_t k) {
  CommunityListRows rows(adjacency);
  return community_aggregate(rows, labels, k, ga::SearchLimits{});
}

std::vector<WeightedList> aggregate_scan(const EdgeScanGraph& view,
                                         const std::vector<std::size_t>& labels, std::size_t k) {
  CommunityScanRows rows(view);
  return community_aggregate(rows, labels, k, ga::SearchLimits{});
}

CommunityResult build_result(const DirGraph& graph, const std::vector<std::uint32_t>& nodes,
                             const std::vector<std::vector<std::size_t>>& levels,
                             const std::optional<std::string>& weight_property,
                             const std::optional<std::vector<std::string>>& connection_types,
                             std::optional<double> weight_scale) {
  TOVLEX_CHECK(!levels.empty(), "a community run records at least one level");
  const std::vector<std::size_t>& last = levels.back();
  TOVLEX_CHECK(last.size() == nodes.size(), "a level holds one label per node");
  std::vector<std::size_t> by_node(graph.node_bound(), 0);
  std::vector<std::uint8_t> mask(graph.node_bound(), 0);
  std::size_t highest = 0;
  for (std::size_t j = 0; j < nodes.size(); ++j) {
    by_node[nodes[j]] = last[j];
    mask[nodes[j]] = 1;
    highest = std::max(highest, last[j]);
  }
  CommunityResult result;
  result.num_communities = last.empty() ? 0 : highest + 1;
  result.modularity =
      ga::modularity(graph, by_node, mask, weight_property, connection_types, weight_scale);
  result.levels.reserve(levels.size());
  for (const std::vector<std::size_t>& level : levels) {
    CommunityAssignment pairs;
    pairs.reserve(nodes.size());
    for (std::size_t j = 0; j < nodes.size(); ++j) pairs.emplace_back(nodes[j], level[j]);
    result.levels.push_back(std::move(pairs));
  }
  result.assignments = result.levels.back();
  return result;
}

namespace {

// Runs a community method over the scope: rows read from storage (each once) on mapped and disk
// graphs, from a weighted adjacency list otherwise. `run` takes (graph, nodes, rows, total
// weight, the factor the weights were scaled by, params).
template <class Run>
CommunityResult community_over_scope(const DirGraph& graph, const CommunityParams& params,
                                     Run&& run) {
  ga::ReaderRegistration reader(graph);
  if (community_reads_storage(graph, params.scope)) {
    EdgeScanGraph view =
        edge_scan_graph(graph, params.weight_property, params.connection_types, params.limits);
    // Every pass visits every row: each is read from storage once, into the flat form the
    // in-memory road uses, rather than once per pass. The scan's reader closes once they are
    // read.
    CommunityFlatRows rows = [&] {
      CommunityScanRows scan(view);
      return CommunityFlatRows(scan, 2 * view.edges, params.limits);
    }();
    view.positions = {};
    CommunityResult result =
        run(graph, view.nodes, rows, view.total_weight, view.scale, params);
    result.left_out_weights = view.left_out;
    return result;
  }
  WeightedAdjacency first = weighted_adjacency(graph, params.weight_property,
                                               params.connection_types, params.scope,
                                               params.limits);
  CommunityFlatRows rows(first.adjacency);
  first.adjacency = {};
  CommunityResult result =
      run(graph, first.nodes, rows, first.total_weight, first.scale, params);
  result.left_out_weights = first.left_out;
  return result;
}

}  // namespace

CommunityResult louvain(const DirGraph& graph, const CommunityParams& params) {
  return community_over_scope(graph, params, [](auto&&... a) {
    return community_louvain_run(a...);
  });
}

CommunityResult leiden(const DirGraph& graph, const CommunityParams& params) {
  return community_over_scope(graph, params, [](auto&&... a) {
    return community_leiden_run(a...);
  });
}

CommunityResult label_propagation(const DirGraph& graph,
                                  const std::optional<std::vector<std::string>>& connection_types,
                                  std::uint64_t max_iterations, const ga::NodeScope* scope,
                                  const ga::SearchLimits& limits) {
  ga::ReaderRegistration reader(graph);
  const std::optional<ga::TypeKeys> keys = ga::connection_type_keys(connection_types);
  const std::vector<std::uint32_t> nodes = ga::scoped_node_list(graph, scope);
  const std::size_t n = nodes.size();
  if (n == 0) return {};

  // Every sweep visits every row, so the rows are gathered once, on every backend: one walk over
  // the edges costs less than a walk per node even when the edges live in storage.
  const CommunityCsr adjacency = label_propagation_adjacency(graph, nodes, keys, scope, limits);

  std::vector<std::uint64_t> labels(n);
  std::iota(labels.begin(), labels.end(), std::uint64_t{0});
  std::vector<std::uint64_t> counts(n, 0);
  std::vector<std::uint64_t> touched;
  touched.reserve(64);
  std::uint64_t iterations = 0;
  ga::WorkMeter meter(limits, kMovesPerLimitReading);
  while (max_iterations > 0) {
    ga::throw_if_limit_reached(limits);
    ++iterations;
    bool changed = false;
    for (std::size_t v = 0; v < n; ++v) {
      meter.check(1);
      const std::uint32_t* first = adjacency.entries.data() + adjacency.offsets[v];
      const std::uint32_t* last = adjacency.entries.data() + adjacency.offsets[v + 1];
      if (first == last) continue;
      for (const std::uint32_t* u = first; u != last; ++u) {
        const std::uint64_t label = labels[*u];
        if (counts[label] == 0) touched.push_back(label);
        ++counts[label];
      }
      std::uint64_t winner = labels[v];
      std::uint64_t best = 0;
      for (const std::uint64_t label : touched) {
        if (counts[label] > best) {
          best = counts[label];
          winner = label;
        }
      }
      for (const std::uint64_t label : touched) counts[label] = 0;
      touched.clear();
      if (winner != labels[v]) {
        labels[v] = winner;
        changed = true;
      }
    }
    if (!changed || iterations >= max_iterations) break;
  }
  return label_propagation_result(graph, nodes, labels, connection_types);
}

}  // namespace tovlex::community
