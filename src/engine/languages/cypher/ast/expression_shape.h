// Structural equality of argument expressions, as the planner's vector_score fusions use it to
// tell whether two calls are the same call.
#pragma once

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

// Equal only when both are of the same kind and: variables or parameters of the same name,
// literals of equal value (NaN equals NaN; Int64 1 and Float64 1.0 differ), list literals of
// pairwise equal elements, or map literals with the same keys in the same order and pairwise
// equal values. Every other kind (property accesses, function calls, operators ...) is never
// equal, not even to an identical copy: its value may depend on the row, so two occurrences are
// not known to agree.
bool expression_shape_eq(const Expression& a, const Expression& b);

}  // namespace tovlex::cypher
