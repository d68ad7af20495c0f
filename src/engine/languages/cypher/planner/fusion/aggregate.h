// The tests the aggregate fusion passes share.
//
// A MATCH followed by an aggregating WITH or RETURN is replaced by a fused aggregate clause only
// when the fused executor answers exactly what the plain plan would. These tests decide the
// parts of that question the passes have in common: whether a node pattern's label is a plain
// type test, whether a projection aggregates only by counting (and counts only allowed
// variables), whether a WHERE tests an id, which node a projection groups by and whether that
// node is constrained, and which bare variable starts a second MATCH.
#pragma once

#include <optional>
#include <string>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/planning_graph_view.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {

// True when the pattern's label must be checked node by node: the graph has secondary labels
// and the pattern names extra or alternative labels, or a type some node carries as a secondary
// label. A pattern without a type needs no check.
bool label_check_needed(const PlanningGraphView& graph, const NodePattern& node);

// `candidate` when its text equals `a` or `b` (those present), else nothing.
std::optional<std::string> name_matches_either(const std::optional<std::string>& candidate,
                                               const std::optional<std::string>& a,
                                               const std::optional<std::string>& b);

// Every aggregate that produces the expression's value is a count: a call holding an aggregate
// must itself be named "count", and arithmetic, indexing, lists, maps, CASE results,
// comprehensions and slices are looked through (CASE conditions and comprehension filters are
// not examined).
bool only_count_aggregates(const Expression& e);

// Each count call is count(*) or count(v) with v in `allowed`, not DISTINCT; any other call
// that holds an aggregate fails. Arithmetic and negation are looked through.
bool counts_only_allowed_vars(const Expression& e, const NameSet& allowed);

// An equality (either side) or IN test of some variable's property "id", through AND only.
bool has_id_equality(const Predicate& p);

// The variable of a node element that names nothing else (no type, labels or property map).
std::optional<std::string> bare_node_variable(const PatternElement& element);

// The MATCH is one (node)-[rel]-(node) pattern, and the projection's first non-aggregate bare
// variable names one of its end nodes, which has a type or a non-empty property map.
bool grouping_node_constrained(const MatchClause& match, const std::vector<ReturnItem>& items);

}  // namespace tovlex::cypher
