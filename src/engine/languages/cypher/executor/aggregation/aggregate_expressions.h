// The value of an aggregating projection item over one group of rows.
//
// An item may wrap aggregates in a larger expression: count(*) + 1, pow(avg(n.x), 2),
// collect(n.name)[0], CASE WHEN n.flag THEN sum(n.x) ELSE 0 END. compute_aggregate hands
// aggregate calls to the aggregate functions, combines arithmetic, indexing and slicing over
// their results itself, calls a scalar function on a row that holds only its computed
// arguments ("__agg_arg_0", "__agg_arg_1", ...), and for any other expression replaces each
// aggregate-bearing operand by a variable bound to its group value ("__nested_agg_0", ...) on a
// copy of the group's first row and evaluates the rebuilt expression. Parts that hold no
// aggregate read the group's first row (a grouping variable reads as it does there); over an
// empty group they read an empty row, or are Null unless they cannot depend on a row.
//
// Failures are thrown as EngineError with the message the query reports.
#pragma once

#include <cstddef>
#include <span>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/aggregation/aggregate_functions.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

Value compute_aggregate(AggregateEnvironment& env, const Expression& expr,
                        std::span<const ResultRow* const> rows);

// The rebuild-and-evaluate path of compute_aggregate, for expressions that contain aggregates
// below a kind it does not combine itself.
Value evaluate_with_nested_aggregates(AggregateEnvironment& env, const Expression& expr,
                                      std::span<const ResultRow* const> rows);

}  // namespace tovlex::cypher
