// Row estimates for the join-order passes.
//
// The passes compare node patterns by how many nodes each could match before a relationship is
// expanded, and runs of MATCH clauses by how many relationship rows each would walk. These are
// statistics-only guesses: they read counts, the type and label indexes, equality indexes and
// the graph's cached distinct-value counts, never scan nodes of their own, and change nothing
// but the graph's distinct-value cache. An estimate is an unsigned 64-bit row count whose
// maximum means "no bound known"; sums and products saturate there instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/planning_graph_view.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {

inline constexpr std::uint64_t kUnknownRows = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t saturating_add_rows(std::uint64_t a, std::uint64_t b) noexcept {
  return a > kUnknownRows - b ? kUnknownRows : a + b;
}

inline std::uint64_t saturating_mul_rows(std::uint64_t a, std::uint64_t b) noexcept {
  if (a == 0 || b == 0) return 0;
  return a > kUnknownRows / b ? kUnknownRows : a * b;
}

// The rows a node pattern produces when matching starts from it.
std::uint64_t estimate_node_cardinality(const NodePattern& node, const PlanningGraphView& graph);

// 1 for a node whose variable is already bound, else estimate_node_cardinality.
std::uint64_t estimate_start_cost(const NodePattern& node, const PlanningGraphView& graph,
                                  const NameSet& bound);

// estimate_start_cost after the conditions of `where` (may be null) that read the node's
// variable and nothing else: each keeps a tenth of the rows, as a condition of its map does.
std::uint64_t estimate_start_cost_under(const NodePattern& node, const PlanningGraphView& graph,
                                        const NameSet& bound, const Predicate* where);

// Whether a walk may start at `to` instead of `from`: it starts at no more estimated rows
// (conditions of `where` on either node counted), so a rewrite that turns a walk round never
// trades a narrow start for a wide one.
bool start_no_dearer(const NodePattern& to, const NodePattern& from, const PlanningGraphView& graph,
                     const NameSet& bound, const Predicate* where);

// The node's variable is bound, or its map holds an equality on "id" or, for a typed node, on a
// property with an index.
bool node_pattern_is_index_anchored(const NodePattern& node, const PlanningGraphView& graph,
                                    const NameSet& bound);

using RelationshipCounts = std::map<std::string, std::uint64_t, std::less<>>;
using ConnectivityCounts =
    std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t>;

// A node element whose map has "id" matched by a value or a parameter.
bool node_has_id_anchor(const NodePattern& node);

// A pattern of at least one element whose first or last element is a node with an id anchor.
bool pattern_is_id_anchored(const Pattern& pattern);

// The relationship rows of a plain MATCH, from the relationship counts and, when given, the
// type connectivity; none when a pattern is not id-anchored, has fewer than three elements or
// a relationship whose type has no count.
std::optional<std::uint64_t> estimate_match_clause_rows(const MatchClause& match,
                                                        const RelationshipCounts& counts,
                                                        const ConnectivityCounts* connectivity);

}  // namespace tovlex::cypher
