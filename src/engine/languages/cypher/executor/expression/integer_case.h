// A searched CASE that sorts one integer into classes: CASE WHEN x < 40 THEN 0 WHEN x < 80
// THEN 1 ... ELSE 3 END, every WHEN comparing the same variable or property with an integer
// literal. The compared value is read once instead of once per WHEN and, when it is an
// integer, compared as one; any other value (null, a float, a text) leaves the CASE to the
// general evaluation, which decides it as before.
#pragma once

#include <optional>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

// The CASE's value when it has the shape above and its compared value is an integer; none
// otherwise (nothing was evaluated but the compared value, which reads nothing that can fail).
std::optional<Value> integer_classes_case(const CypherExecutor& exec, const Expression::Case& c,
                                          const ResultRow& row);

}  // namespace tovlex::cypher
