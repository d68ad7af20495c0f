// Plan-time scope and semantic checks.
//
// The walk follows the variables in scope from clause to clause and refuses a statement that reads
// a variable nobody bound, redeclares a variable that a CALL scope clause imported, lets a YIELD
// column or a subquery's returned column collide with an outer variable, lists an imported
// variable twice, or orders by something without a single value per group after an aggregating
// RETURN. Every refusal is a SchemaError of kind UndefinedVariable; the statement is never changed.
#pragma once

#include <string_view>
#include <vector>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/planning_graph_view.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {

// The scope walk from an empty scope; then, when the graph knows at least one node type, the
// node-type and property-key checks. Throws the first SchemaError.
void validate_query_semantics(const CypherQuery& query, const PlanningGraphView& graph);

// The scope walk over a clause list, starting from copies of `scope` and `imported`.
void validate_clause_scopes(const std::vector<Clause>& clauses, const NameSet& scope,
                            const NameSet& imported);

void check_variable_defined(std::string_view name, const NameSet& scope);
void check_not_imported(std::string_view name, const NameSet& imported);
void check_expression_scope(const Expression& e, const NameSet& scope);
void check_predicate_scope(const Predicate& p, const NameSet& scope);
void check_set_items_scope(const std::vector<SetItem>& items, const NameSet& scope);

// Aggregate detection is the pipeline's: one definition for planner and executor.
using executor::expression_contains_aggregate;

}  // namespace tovlex::cypher
