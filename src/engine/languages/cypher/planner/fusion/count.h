// Recognisers of the queries that only count.
//
// MATCH (n:Person) RETURN count(n), MATCH ()-[r]->() RETURN type(r), count(*) and their kin are
// answered from counts the graph keeps (type-index set sizes, backend totals, cached per-type
// relationship counts) or from one node's adjacency, instead of binding a row per match. The two
// passes fuse_anchored_edge_count and fuse_count_short_circuits replace the MATCH and RETURN of
// such a query by one fused count clause. They only fuse where the stored count is exactly what
// the plain plan would count: a label that some node carries as a secondary label, a parent type
// whose subtypes' nodes also match, and every condition the WHERE pushdown left on the pattern
// keep the plain plan.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/planning_graph_view.h"

namespace tovlex::cypher {

// Which two projection items are the type and the count: each flag says the kind was found, the
// index (0 or 1) where.
struct TypeCountItems {
  bool type_found = false;
  std::size_t type_index = 0;
  bool count_found = false;
  std::size_t count_index = 0;
  bool qualifies() const noexcept { return type_found && count_found; }
};

// count(*) or count(v) (not DISTINCT, one argument), v being `variable` when given.
bool is_count_star_or_var(const Expression& e, const std::optional<std::string>& variable);
// labels(v) with v the given variable.
bool is_labels_call(const Expression& e, const std::optional<std::string>& variable);
// count(*) or count(x), x any of the present variables.
bool is_count_of_pattern_var(const Expression& e, const std::optional<std::string>& a,
                             const std::optional<std::string>& r,
                             const std::optional<std::string>& b);

// A count and a node-type item (v.type, v.node_type, v.label unless some node type declares a
// property of that name; labels(v) unless the graph has secondary labels), in either order.
TypeCountItems classify_type_count_items(const ReturnItem& item0, const ReturnItem& item1,
                                         const std::optional<std::string>& variable,
                                         bool secondary, bool shadowed);
// A count and type(r), in either order.
TypeCountItems classify_edge_type_count_items(const ReturnItem& item0, const ReturnItem& item1,
                                              const std::optional<std::string>& rel_variable);

// Some node type records a property named "type", "node_type" or "label".
bool node_types_declare_reserved_property(const PlanningGraphView& graph);

// The fused clause for MATCH (one node pattern) RETURN items, or none.
std::optional<Clause> single_node_count_clause(const NodePattern& node,
                                               const std::vector<ReturnItem>& items,
                                               const PlanningGraphView& graph);

// The labels of a label alternation without repeats, or none when one of them is also used as a
// secondary label (its nodes would then not be the type's alone) or the list is empty.
std::optional<std::vector<std::string>> label_union_list(const PlanningGraphView& graph,
                                                         const std::vector<std::string>& labels);

// The node pattern admits exactly the nodes of the single type in `types` (or any node when it
// names no type).
bool node_fits_type_set(const NodePattern& node, const std::vector<std::string>& types);
bool endpoints_fit_connection_types(const NodePattern& left, const NodePattern& right,
                                    Direction direction, const ConnectionEndpointTypes& meta);

}  // namespace tovlex::cypher
