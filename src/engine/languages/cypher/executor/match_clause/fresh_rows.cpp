/*
 * Streams the matches of a clause's first pattern to a callback, one reused row at a time, so no
 * list of rows is built here. The pattern is seeded from an empty row and the clause's anchors,
 * then the matcher calls a sink that binds each match into the scratch row, applies the WHERE and
 * passes on what it keeps. A visitor must copy whatever it wants to keep from the row, since the
 * next match overwrites it. Errors surface in a fixed order after the walk: the matcher's own,
 * then a kept WHERE failure, then the row count.
 */
#include "engine/languages/cypher/executor/match_clause/fresh_rows.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/node_check_memo.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/match_clause/scratch_places.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

void final_row_check(const CypherExecutor& exec, std::uint64_t n) {
  // A work budget replaces the ceiling instead of adding to it. A count equal to the limit passes:
  // with a budget of 10, 10 rows pass and 11 throw.
  if (auto m = exec.budget ? exec.budget->max_work_units : std::nullopt) {
    if (n > *m) {
      throw EngineError::cypher_execution(work_budget_exceeded_message(n, kUnitRows, "MATCH", *m));
    }
  } else if (n > kRowSafetyCeiling) {
    throw EngineError::cypher_execution(safety_ceiling_message(n, kUnitRows, "MATCH"));
  }
}

bool passes_where_keeping_failure(const CypherExecutor& exec, NodeCheckMemo& memo,
                                  const Predicate& where, const ResultRow& row, bool may_fail,
                                  std::exception_ptr& failure) {
  if (!may_fail) return memo.judge(exec, where, row) == Truth(true);
  try {
    return memo.judge(exec, where, row) == Truth(true);
  } catch (const EngineError& e) {
    // A limit error must leave at once; kept like the others, it would let the matcher run on past
    // the limit.
    if (is_limit_error(e)) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  return false;
}

RowPatternSeed seed_fresh_pattern(const CypherExecutor& exec, const MatchClause& clause,
                                  const std::vector<PatternElement>& pattern) {
  RowPatternSeed seed;
  if (has_row_dependent_properties(pattern)) {
    seed.substituted = substitute_row_pattern_properties(exec, pattern, ResultRow{});
  }
  if (std::optional<NodeBindingList> anchors = add_node_anchors(clause.node_anchors, NodeBindingList{})) {
    seed.outer = std::move(*anchors);
  }
  return seed;
}

void visit_fresh_rows(CypherExecutor& exec, const MatchClause& clause,
                      FunctionRef<void(const ResultRow&, bool, const PatternMatch&)> visit,
                      bool anonymous_paths, const Predicate* where) {
  // The clause must have at least one pattern; only the first is matched.
  const std::vector<PatternElement>& pattern = clause.patterns[0].elements;
  const RowPatternSeed seed = seed_fresh_pattern(exec, clause, pattern);
  const std::vector<PatternElement>& elements = seed.elements(pattern);
  const NodeBindingList& outer = seed.outer;
  PatternMatcher m;
  set_up_for_statement(m, exec, outer);
  m.ceiling = std::make_pair(std::string("MATCH expansion"), kRowSafetyCeiling);
  ResultRow scratch;
  ScratchPlaces places;
  bool placed = false;
  std::uint64_t step = 0;
  std::uint64_t visited = 0;
  // Whether the scratch row names what the row visited last named.
  bool alike = true;
  std::optional<NodeCheckMemo> memo;
  if (where != nullptr) memo.emplace(exec, *where);
  const bool where_may_fail = where != nullptr && predicate_may_fail(*where);
  std::exception_ptr where_failure;
  const std::function<void(const PatternMatch&)> sink = [&](const PatternMatch& match) {
    // Counted before any filtering, so a WHERE that rejects every match still meets the loop
    // limits.
    check_loop_limits(exec, step++);
    // After a failure the remaining matches are skipped, but the matcher runs on so that an error
    // of its own can come first.
    if (where_failure) return;
    if (placed && places.rebind(exec, scratch, match)) {
      // Written over the places of the row before.
    } else {
      scratch.nodes.clear();
      scratch.edges.clear();
      scratch.paths.clear();
      scratch.projected.clear();
      bind_match_into_row(exec, scratch, match, elements, /*with_fixed_path=*/false, anonymous_paths);
      placed = places.record(scratch, match, !anonymous_paths);
      // Stays false until a row is visited. If match 1 is bound afresh and rejected, and match 2
      // is written over it and kept, match 2 is still reported as not alike, because the visitor
      // never saw that layout.
      alike = false;
    }
    if (where != nullptr &&
        !passes_where_keeping_failure(exec, *memo, *where, scratch, where_may_fail, where_failure)) {
      return;
    }
    ++visited;
    visit(scratch, alike, match);
    alike = true;
  };
  MatchResult found = m.find_matches(elements, /*unbounded=*/false, &sink);
  if (!found.ok()) throw EngineError::cypher_execution(std::move(*found.error));
  if (where_failure) std::rethrow_exception(where_failure);
  // The ordinary road checks the number of rows against the ceiling once more at the end.
  final_row_check(exec, visited);
}

}  // namespace tovlex::cypher
