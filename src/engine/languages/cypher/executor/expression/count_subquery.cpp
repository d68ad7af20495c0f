#include "engine/languages/cypher/executor/expression/count_subquery.h"

#include <limits>
#include <string>
#include <utility>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/expression/evaluator.h"
#include "engine/languages/cypher/executor/expression/subquery_memo.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/match_clause/one_hop_walk.h"
#include "engine/languages/cypher/executor/match_clause/subquery_join.h"
#include "engine/languages/cypher/executor/match_clause/where_clause.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

constexpr std::string_view kPatternLabel = "COUNT subquery pattern";
constexpr std::string_view kJoinLabel = "COUNT subquery join";

}  // namespace

std::vector<PatternMatch> match_count_subquery_pattern(const CypherExecutor& exec,
                                                       const Pattern& pattern,
                                                       const ResultRow& outer) {
  const std::vector<PatternElement>* elements = &pattern.elements;
  std::vector<PatternElement> substituted;
  if (has_row_dependent_properties(pattern.elements)) {
    substituted = substitute_row_pattern_properties(exec, pattern.elements, outer);
    elements = &substituted;
  }
  std::optional<NodeBindingList> seeded = prebind_pattern_variables(*elements, outer, &exec.graph());
  const NodeBindingList outer_nodes = seeded ? std::move(*seeded) : row_node_bindings(outer);

  const std::optional<std::uint64_t> limit =
      exec.budget ? exec.budget->max_work_units : std::optional<std::uint64_t>();
  PatternMatcher matcher;
  matcher.graph = &exec.graph();
  // One match beyond the budget is enough to know it is exceeded.
  if (limit && *limit < std::numeric_limits<std::uint64_t>::max()) matcher.max_matches = *limit + 1;
  matcher.deadline = exec.deadline;
  matcher.cancel = exec.cancel_flag();
  matcher.params = &exec.params();
  matcher.outer_nodes = &outer_nodes;
  matcher.index_only = true;
  matcher.parallel = exec.parallel;
  matcher.notes = &exec;
  matcher.budget = exec.budget.get();
  if (!limit) matcher.ceiling = std::make_pair(std::string(kPatternLabel), kRowSafetyCeiling);

  MatchResult found = matcher.run_with_retry(*elements);
  if (!found.ok()) throw EngineError::cypher_execution(std::move(*found.error));
  if (limit && found.matches.size() > *limit) {
    throw EngineError::cypher_execution(
        work_budget_exceeded_message(found.matches.size(), kUnitWorkUnits, kPatternLabel, *limit));
  }
  return std::move(found.matches);
}

namespace {

// The rows of `join` for which `where` is true, each judged as the join makes it: the condition
// folded once (when the first row comes, or at the end for none), as the WHERE clause folds it
// for the batch holding that row.
std::uint64_t count_judged_as_made(const CypherExecutor& exec, const SubqueryJoin& join,
                                   const ResultRow& outer, const Predicate& where) {
  std::optional<std::optional<Predicate>> folded;
  std::uint64_t made = 0;
  std::uint64_t counted = 0;
  visit_subquery_join(exec, join, outer, [&](const ResultRow& r) {
    if (!folded) folded.emplace(fold_constant_predicate(exec, where));
    if (made > 0 && is_check_position(made)) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    ++made;
    if (!*folded || exec.evaluate_predicate(**folded, r) == Truth(true)) ++counted;
    return true;
  });
  if (!folded) folded.emplace(fold_constant_predicate(exec, where));
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  if (counted > 0) {
    const std::uint64_t limit = exec.budget->max_work_units.value_or(kRowSafetyCeiling);
    charge_row_budget(*exec.budget, std::min(counted - 1, limit), 1, kCountSubqueryWhereLabel);
  }
  return counted;
}

}  // namespace

std::uint64_t count_subquery_join(const CypherExecutor& exec, const std::vector<Pattern>& patterns,
                                  const std::vector<std::uint64_t>& groups, const ResultRow& outer,
                                  const Predicate* where) {
  // Matched from the outer row (or from the row of an earlier pattern whose variables its map
  // reads); agreement with each partial row is tested by the join.
  auto matches_of = [&](std::size_t i, const ResultRow& from) {
    return SubqueryMatches{match_count_subquery_pattern(exec, patterns[i], from), std::nullopt};
  };
  const SubqueryJoin join{patterns, groups, matches_of, kJoinLabel};
  if (where == nullptr) {
    std::uint64_t count = 0;
    visit_subquery_join(exec, join, outer, [&](const ResultRow&) {
      ++count;
      return true;
    });
    return count;
  }
  // One pattern is matched before the first row is made, and without a work budget nothing but
  // the row ceiling can stop the join after that: each row may be judged as it is made instead of
  // a batch of copies, in the same order and with the same first failure.
  if (patterns.size() == 1 && !(exec.budget && exec.budget->max_work_units) && judged_row_by_row(*where)) {
    return count_judged_as_made(exec, join, outer, *where);
  }
  RowsPassingWhere passing(exec, *where);
  visit_subquery_join(exec, join, outer, [&](const ResultRow& r) {
    passing.add(r);
    return true;
  });
  return passing.finish();
}

std::int64_t count_single_pattern_subquery(const CypherExecutor& exec, const Pattern& pattern,
                                           const ResultRow& outer) {
  const std::vector<PatternMatch> matches = match_count_subquery_pattern(exec, pattern, outer);
  std::uint64_t count = 0;
  for (const PatternMatch& m : matches) {
    if (row_agrees_with_pattern(outer, m.bindings)) ++count;
  }
  check_materialized_rows(*exec.budget, count);
  return static_cast<std::int64_t>(count);
}

namespace {

// The count of a one-hop pattern from a bound node, its matches walked one by one and none made
// a row. Only without a work budget, which the plain road charges with every match and row, and
// for a WHERE that cannot fail: the plain road judges the matches in its own order, and the
// first one that fails must stay the one that is reported.
std::optional<std::int64_t> walked_count(const CypherExecutor& exec, const Expression::CountSubquery& e,
                                         const ResultRow& row) {
  if (e.patterns.size() != 1 || (exec.budget && exec.budget->max_work_units)) return std::nullopt;
  const std::vector<PatternElement>& elements = e.patterns.front().elements;
  if (!one_hop_walk_applies(elements, row)) return std::nullopt;
  const Predicate* where = e.where_clause ? &e.where_clause->get() : nullptr;
  if (where != nullptr && predicate_may_fail(*where)) return std::nullopt;
  std::optional<ResultRow> eval_row;
  if (where != nullptr) eval_row = row;
  std::uint64_t count = 0;
  const std::optional<OneHopWalk> walked = walk_one_hop(exec, elements, row, [&](const OneHopMatch& m) {
    if (where != nullptr) {
      bind_one_hop_match(exec, elements, m, *eval_row);
      if (exec.evaluate_predicate(*where, *eval_row) != Truth(true)) return true;
    }
    // Past the ceiling the plain road reports it.
    return ++count <= kRowSafetyCeiling;
  });
  if (!walked || *walked != OneHopWalk::Done) return std::nullopt;
  return static_cast<std::int64_t>(count);
}

Value count_subquery_value(const CypherExecutor& exec, const Expression::CountSubquery& e,
                           const ResultRow& row) {
  if (const std::optional<std::int64_t> walked = walked_count(exec, e, row)) return Value::int64(*walked);
  if (!e.where_clause && e.patterns.size() == 1) {
    return Value::int64(count_single_pattern_subquery(exec, e.patterns.front(), row));
  }
  const Predicate* where = e.where_clause ? &e.where_clause->get() : nullptr;
  const std::uint64_t count = count_subquery_join(exec, e.patterns, e.pattern_groups, row, where);
  check_materialized_rows(*exec.budget, count);
  return Value::int64(static_cast<std::int64_t>(count));
}

}  // namespace

Value evaluate_count_subquery(const CypherExecutor& exec, const Expression::CountSubquery& e,
                              const ResultRow& row) {
  return remembered_count(exec, e, row, [&]() {
    // The answer is a number: nothing read for it outlives the count.
    const ScratchReads scratch(exec.graph().backend);
    return count_subquery_value(exec, e, row);
  });
}

}  // namespace tovlex::cypher
