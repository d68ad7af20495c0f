// Putting the caller's parameter values into a parsed statement: $param labels and relationship
// types become plain names, missing parameters are reported, and pattern filters whose value is
// a constant expression are evaluated once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/planning_graph_view.h"
#include "engine/param/json_params.h"

namespace tovlex::cypher {

// Binds every $param label, relationship type, SET/REMOVE label and label check, and refuses a
// pattern property filter naming a missing parameter. Throws the first EngineError; the clauses
// are then partly bound and must be discarded.
void bind_dynamic_labels(std::vector<Clause>& clauses, const ParamMap& params);

// The text of a parameter used as a label or relationship type. Throws when it is missing or
// not a string.
std::string resolve_label_parameter(const ParamMap& params, std::string_view name);

// Every parameter name the statement references (expressions, EqualsParam filters, label and
// type parameters still unbound), in ascending byte order, without repeats.
std::vector<std::string> collect_statement_parameters(const CypherQuery& query);

// Evaluates once every expression filter of a MATCH or OPTIONAL MATCH pattern (CALL { } bodies
// included) that reads no variable: a null result matches nothing, any other value becomes an
// equality. Expressions that fail to evaluate, and those that call a function whose result
// changes from call to call (rand(), randomUUID(), timestamp(), date() and the other current-time
// readers), stay expressions evaluated per row. Never fails.
void fold_constant_pattern_properties(std::vector<Clause>& clauses,
                                      const PlanningGraphView& graph, const ParamMap& params);

// Whether the call itself is of a function whose result differs between calls with the same
// arguments (its arguments are not looked into).
bool is_volatile_call(const Expression::FunctionCall& f);
// Whether the expression calls such a function anywhere inside.
bool expression_is_volatile(const Expression& e);
// Likewise for a predicate.
bool predicate_calls_volatile(const Predicate& p);

}  // namespace tovlex::cypher
