// COUNT { pattern [, pattern ...] [WHERE ...] }: the number of ways the patterns match in the
// context of the current row. Variables the row binds keep their values inside the subquery;
// the row itself is never changed. All matching work and every joined row is charged to the
// query's budget, so a subquery cannot materialise more than an ordinary MATCH could.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class EarlyCheckPlan;

// The matches of one pattern seeded from `outer`, in matcher order. More matches than
// max_work_units fail with the "work units" budget text of "COUNT subquery pattern".
std::vector<PatternMatch> match_count_subquery_pattern(const CypherExecutor& exec,
                                                       const Pattern& pattern,
                                                       const ResultRow& outer);

// The number of rows the patterns make together from `outer` (copies of it extended by one
// agreeing match of each pattern) for which `where` (when given) is true, counted as the join
// makes them. Relationships stay unique within one comma-separated group when two multi-element
// patterns share it. Every joined row is charged under "COUNT subquery join".
// `checks`, when given, judges the partial rows after each pattern (see EarlyCheckPlan);
// `where_folded_before` as RowsPassingWhere's. With `site` (whose patterns `patterns` are), the
// matches of each pattern are those the statement remembers for it (remembered_matches).
std::uint64_t count_subquery_join(const CypherExecutor& exec, const std::vector<Pattern>& patterns,
                                  const std::vector<std::uint64_t>& groups, const ResultRow& outer,
                                  const Predicate* where, const EarlyCheckPlan* checks = nullptr,
                                  bool where_folded_before = false,
                                  const Expression::CountSubquery* site = nullptr);

// The number of matches of one pattern that agree with `outer`, without building rows; checked
// against the budget under "COUNT subquery".
std::int64_t count_single_pattern_subquery(const CypherExecutor& exec, const Pattern& pattern,
                                           const ResultRow& outer);

// The whole expression: its count as an Int64 value.
Value evaluate_count_subquery(const CypherExecutor& exec, const Expression::CountSubquery& e,
                              const ResultRow& row);

}  // namespace tovlex::cypher
