// The rows of a MATCH without incoming rows, one at a time as its matcher makes them.
#pragma once

#include <cstdint>
#include <exception>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/match_clause/match_join.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/util/function_ref.h"

namespace tovlex::cypher {

class CypherExecutor;
class NodeCheckMemo;

// Whether `row` passes a MATCH's `where` as the matcher makes it. When the WHERE may fail
// (`may_fail`), a failure other than a deadline, Ctrl-C or budget is kept in `failure` for the
// matcher's end and the row does not pass; those limits stop the statement at once.
bool passes_where_keeping_failure(const CypherExecutor& exec, NodeCheckMemo& memo,
                                  const Predicate& where, const ResultRow& row, bool may_fail,
                                  std::exception_ptr& failure);

// The check of a MATCH's rows, `n` of them, against max_work_units, else the row ceiling.
void final_row_check(const CypherExecutor& exec, std::uint64_t n);

// The first pattern of a MATCH without incoming rows made ready to match: its row-dependent
// conditions replaced by their values for an empty row, and the clause's node anchors as the
// bindings the matcher starts from.
RowPatternSeed seed_fresh_pattern(const CypherExecutor& exec, const MatchClause& clause,
                                  const std::vector<PatternElement>& pattern);

// The rows of a fresh match, in the matcher's order, each bound into one scratch row in turn and
// handed to `visit` with whether only its values changed since the row visited before (the match
// binds the same names in the same places, written over them) and the match itself. Failures are
// thrown. Without `anonymous_paths` the rows leave out the paths of anonymous variable-length
// relationships (for a clause of one pattern and no named path, which nothing reads). With
// `where`, only the rows it keeps are visited, judged as the ordinary road's matcher judges them
// as it makes them (expand_match): a failure of the WHERE (other than a deadline, Ctrl-C or
// budget) is kept until the matcher is done, and no row is visited after it.
void visit_fresh_rows(CypherExecutor& exec, const MatchClause& clause,
                      FunctionRef<void(const ResultRow&, bool, const PatternMatch&)> visit,
                      bool anonymous_paths = true, const Predicate* where = nullptr);

}  // namespace tovlex::cypher
