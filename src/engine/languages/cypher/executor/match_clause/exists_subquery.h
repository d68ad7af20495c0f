// EXISTS { ... } subqueries (evaluate_exists_predicate, declared with the predicates) and the row
// filter of the clause dispatcher and the fused match paths.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

// The message of the fused EXISTS check reaching its WHERE without one: a broken invariant.
inline constexpr std::string_view kExistsEvalRowInvariant =
    "invariant: eval_row is Some iff WHERE is present";

// Keeps, in place and in order, the rows for which `pred` is true. A row whose evaluation fails
// is dropped; the first failure that a user must see (an invalid regular expression, a missing
// parameter, ...) is returned after the last row, every other failure is discarded. A timeout,
// a cancel or an exhausted budget is thrown at once.
std::optional<std::string> filter_rows(const CypherExecutor& exec, std::vector<ResultRow>& rows,
                                       const Predicate& pred);

}  // namespace tovlex::cypher
