// Plan-time schema lints: what a statement names that the graph cannot match.
//
// A label no node carries, a relationship type no edge has, an arrow that runs against every
// stored edge of its type, a property no node of the type has, or a comparison between values
// of type families that are never equal make a query quietly return nothing. The lints turn
// them into sentences for the result's warnings; while the schema is locked, an unknown
// property and a comparison against a declared property type become errors instead. The lints
// only read the statement and the graph.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/planning_graph_view.h"
#include "engine/languages/cypher/planner/planning_services.h"
#include "engine/param/json_params.h"

namespace tovlex::cypher {

// Variable name -> node type name, for pattern variables whose single type is known (a map: a
// statement of many clauses binds many names).
using LintVariableTypes = std::map<std::string, std::string, std::less<>>;

// The statement's lints. Never fails.
LintReport lint_unknown_labels(const CypherQuery& query, const PlanningGraphView& graph,
                               const ParamMap& params);

// Under a locked schema: throws the first unknown property the declared schema does not allow,
// then the first blocking comparison.
void check_locked_schema_lints(const LintReport& report, const PlanningGraphView& graph);

// The explanation a cross-type comparison ends with; empty when the operator gives none.
std::string cross_type_comparison_note(ComparisonOp op, std::string_view subject);

// Whether no node of the type has the property (false for the built-in keys and for types
// with no recorded properties).
bool is_unknown_property(const PlanningGraphView& graph, std::string_view type,
                         std::string_view property);

// For a node type or label the graph holds no node of and records nothing of, the "Did you
// mean" of the closest known type ("" when none is close); none for a known one, or when the
// graph records no type at all (every name would be unknown). The fluent and path methods
// warn with it as MATCH does.
std::optional<std::string> unknown_node_label_hint(const PlanningGraphView& graph,
                                                   std::string_view label);

// ---- cross-type comparisons ----

struct CrossTypeLintContext {
  const PlanningGraphView& graph;
  const ParamMap& parameters;
  const LintVariableTypes& variable_types;
  std::string clause_label = "WHERE";
  std::vector<ComparisonLint> notes;
  std::set<std::string> seen_messages;
};

// Appends the notes of one condition.
void check_cross_type_condition(CrossTypeLintContext& ctx, const Predicate& condition);

// The text of a literal for a warning: a string in single quotes, cut after 40 characters.
std::string lint_literal_text(const Value& v);

}  // namespace tovlex::cypher
