// EXISTS { } and COUNT { } answer alike for every row that binds the variables they name alike.
// Within one read-only statement each subquery's answers are remembered per such binding, so a
// subquery over rows that repeat their correlated nodes thousands of times runs once per node.
// A miss runs the subquery as before (deadline, cancel flag and budget included); an answer is
// remembered only when the evaluation succeeded. A subquery whose WHERE reads the row beside the
// patterns' own names (`n2 <> n4` beside `n3.name = 'x'`) first asks the patterns' own part alone,
// itself remembered per binding of the fewer names it reads: where that has no match, neither
// has the subquery, which is then not run.
#pragma once

#include <memory>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/util/function_ref.h"

namespace tovlex::cypher {

class CypherExecutor;

// The answer of `site` for `row`: the one remembered for the statement, or `evaluate()` (then
// remembered). Callable from any query thread; `evaluate` runs without a lock held.
bool remembered_exists(const CypherExecutor& exec, const Predicate::Exists& site,
                       const ResultRow& row, FunctionRef<bool()> evaluate);
Value remembered_count(const CypherExecutor& exec, const Expression::CountSubquery& site,
                       const ResultRow& row, FunctionRef<Value()> evaluate);

// What `make` derives from `site` alone for the statement `exec` runs (how it is matched, say,
// which may depend on what the statement's graph holds): made once per statement and subquery
// where the statement keeps a memo, and at every call otherwise.
std::shared_ptr<const void> remembered_derived(const CypherExecutor& exec, const Expression::CountSubquery& site,
                                               FunctionRef<std::shared_ptr<const void>()> make);

}  // namespace tovlex::cypher
