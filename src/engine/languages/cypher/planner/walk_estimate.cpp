#include "engine/languages/cypher/planner/walk_estimate.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/languages/cypher/planner/cardinality_estimate.h"

namespace tovlex::cypher {
namespace {

Direction flipped(Direction d) {
  if (d == Direction::Outgoing) return Direction::Incoming;
  if (d == Direction::Incoming) return Direction::Outgoing;
  return d;
}

// The share of the nodes a node pattern stands for that it keeps: one of them where it is bound,
// the share its map and the conditions of `where` on it alone keep otherwise.
double kept_share(const NodePattern& node, const PlanningGraphView& graph, const NameSet& bound,
                  const Predicate* where) {
  const bool is_bound = node.variable && bound.contains(*node.variable);
  NodePattern bare = node;
  bare.properties.reset();
  const std::uint64_t all = estimate_node_cardinality(bare, graph);
  if (all == 0 || all == kUnknownRows) {
    // A node of no label: a tenth for each condition, one node in a thousand where it is bound.
    if (is_bound) return 1e-3;
    const std::uint64_t of_conditions = (node.properties ? node.properties->size() : 0);
    double share = 1.0;
    for (std::uint64_t i = 0; i < of_conditions; ++i) share /= 10.0;
    return share;
  }
  if (is_bound) return 1.0 / static_cast<double>(all);
  const std::uint64_t kept = estimate_start_cost_under(node, graph, bound, where);
  if (kept == kUnknownRows) return 1.0;
  return std::min(1.0, static_cast<double>(kept) / static_cast<double>(all));
}

}  // namespace

std::optional<double> estimate_walk_rows(const Pattern& pattern, bool from_last, const PlanningGraphView& graph,
                                         const NameSet& bound, const Predicate* where) {
  std::vector<const PatternElement*> walk;
  for (const PatternElement& e : pattern.elements) walk.push_back(&e);
  if (from_last) std::reverse(walk.begin(), walk.end());
  if (walk.size() < 3 || walk.front()->node() == nullptr) return std::nullopt;
  for (const PatternElement* e : walk) {
    const NodePattern* n = e->node();
    if (n != nullptr && (!n->extra_labels.empty() || n->alt_labels || !n->label_params.empty())) return std::nullopt;
  }
  const NodePattern& first = *walk.front()->node();
  const std::uint64_t start = estimate_start_cost_under(first, graph, bound, where);
  if (start == kUnknownRows) return std::nullopt;
  double rows = static_cast<double>(start);
  // A start of conditions not found from an index tests every node of its label.
  double total = rows;
  if (!node_pattern_is_index_anchored(first, graph, bound)) {
    NodePattern bare = first;
    bare.properties.reset();
    std::uint64_t scanned = estimate_node_cardinality(bare, graph);
    // A start of no label scans every node of the graph.
    if (scanned == kUnknownRows && !bare.node_type) scanned = graph.total_node_count();
    if (scanned != kUnknownRows && scanned > start) total = static_cast<double>(scanned);
  }
  for (std::size_t i = 1; i + 1 < walk.size(); i += 2) {
    const EdgePattern* r = walk[i]->edge();
    const NodePattern* near = walk[i - 1]->node();
    const NodePattern* far = walk[i + 1]->node();
    if (r == nullptr || near == nullptr || far == nullptr) return std::nullopt;
    const Direction d = from_last ? flipped(r->direction) : r->direction;
    const auto degree_of = [&](std::string_view type, std::string_view connection, Direction way,
                               std::optional<std::string_view> far_type) {
      return graph.relationships_per_node(type, connection, way, far_type);
    };
    const std::optional<double> degree = hop_degree(graph, near->node_type, *r, d, far->node_type, degree_of);
    if (!degree) return std::nullopt;
    // The hop reads every relationship of its type at the near node, of whatever far label.
    std::optional<double> read = degree;
    if (far->node_type) {
      read = hop_degree(graph, near->node_type, *r, d, std::nullopt, degree_of);
      if (!read) return std::nullopt;
    }
    total += rows * std::max(*read, *degree);
    rows *= *degree;
    if (r->edge_filter || r->properties) rows /= 10.0;
    // A far node of conditions is tested on every row that reaches it.
    const double share = kept_share(*far, graph, bound, where);
    if (share < 1.0) total += rows;
    rows *= share;
    total += rows;
  }
  return total;
}

// A walk turned round against its starts must make this many times fewer rows.
constexpr double kTurnAgainstStarts = 2.0;

bool walk_turns_round(const Pattern& pattern, const PlanningGraphView& graph, const NameSet& bound, bool by_starts) {
  const std::optional<double> forward = estimate_walk_rows(pattern, false, graph, bound, nullptr);
  if (!forward) return by_starts;
  const std::optional<double> backward = estimate_walk_rows(pattern, true, graph, bound, nullptr);
  if (!backward) return by_starts;
  return by_starts ? *backward <= *forward : *backward * kTurnAgainstStarts < *forward;
}

}  // namespace tovlex::cypher
