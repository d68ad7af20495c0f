// The retrieval notes of the fused vector top-k steps: which policy a vector_score() call asks
// for, and the records a query's diagnostics list under "retrieval".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

class CypherExecutor;

// What a vector_score(entity, store, query [, metric] [, options]) call asks for: "per_row" when
// its metric or options argument depends on the row (a map literal counts by its entries'
// values), else "exact" when its options set exact to true, else "auto". The metric and options
// are evaluated once; their evaluation and reading errors are thrown as EngineError.
std::string requested_retrieval_policy(const CypherExecutor& exec,
                                       const Expression::FunctionCall& call);

// Records, for every sort key of a RETURN ... ORDER BY ... LIMIT top-k that is a vector_score()
// call of 3 to 5 arguments, that the ordering was computed exactly ("ordering_requires_exact").
void record_exact_orderings(CypherExecutor& exec, const std::vector<FusedSortKey>& keys);

}  // namespace tovlex::cypher
