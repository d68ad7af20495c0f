#include "engine/languages/cypher/executor/expression/count_subquery.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/expression/evaluator.h"
#include "engine/languages/cypher/executor/expression/predicates.h"
#include "engine/languages/cypher/executor/expression/subquery_memo.h"
#include "engine/languages/cypher/executor/match_clause/early_checks.h"
#include "engine/languages/cypher/executor/match_clause/far_end_set.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/match_clause/match_condition.h"
#include "engine/languages/cypher/executor/match_clause/one_hop_walk.h"
#include "engine/languages/cypher/executor/match_clause/subquery_join.h"
#include "engine/languages/cypher/executor/match_clause/where_clause.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/where_placement.h"
#include "engine/languages/cypher/planner/where_pushdown.h"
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

// The condition of the last count this thread judged match by match, folded and compiled, so
// that the counts of one subquery over many rows of a statement fold and compile it once and
// share what it reads per match. Taken out while in use.
struct KeptCondition {
  // The statement (its budget, watched: a budget met again is the same one, never a new one at
  // a reused address) and the condition it was folded from, with a copy to tell it by.
  std::weak_ptr<WorkBudget> budget;
  const Predicate* where = nullptr;
  std::unique_ptr<const Predicate> source;
  // Whether it was folded (else it is judged as written).
  bool fold = true;
  // The folded condition; null when it folds to true entirely.
  std::unique_ptr<const Predicate> folded;
  // The variables of the pattern it was compiled for, each after a mark of its kind.
  std::vector<std::string> names;
  std::optional<MatchCondition> condition;
};
thread_local std::unique_ptr<KeptCondition> kept_condition;

// The variables of a pattern in order, a relationship's marked by its kind (one or a list).
template <class Fn>
void for_each_pattern_variable(const std::vector<PatternElement>& elements, Fn&& fn) {
  for (const PatternElement& e : elements) {
    if (const NodePattern* n = e.node(); n != nullptr && n->variable) fn(*n->variable, 'n');
    if (const EdgePattern* r = e.edge(); r != nullptr && r->variable) fn(*r->variable, r->var_length ? 'p' : 'r');
  }
}

bool same_variables(const std::vector<std::string>& names, const std::vector<PatternElement>& elements) {
  std::size_t i = 0;
  bool same = true;
  for_each_pattern_variable(elements, [&](const std::string& name, char kind) {
    same = same && i < names.size() && names[i].size() == name.size() + 1 && names[i][0] == kind &&
           std::string_view(names[i]).substr(1) == name;
    ++i;
  });
  return same && i == names.size();
}

// The kept condition where it was folded from `where` in this statement and compiled for
// `elements`; else `where` folded and compiled anew (the compiled form none where the
// condition is not judged match by match). Folding reads no row and never fails, so within one
// statement it gives the same condition every time.
std::unique_ptr<KeptCondition> condition_for(const CypherExecutor& exec, const Predicate& where,
                                             const std::vector<PatternElement>& elements, bool fold = true) {
  std::unique_ptr<KeptCondition> kept = std::move(kept_condition);
  const auto same_budget = [&](const std::weak_ptr<WorkBudget>& a) {
    return !a.expired() && !a.owner_before(exec.budget) && !exec.budget.owner_before(a);
  };
  if (kept != nullptr && kept->where == &where && kept->fold == fold && same_budget(kept->budget) &&
      same_variables(kept->names, elements) && *kept->source == where) {
    if (kept->condition) kept->condition->forget_row();
    return kept;
  }
  kept = std::make_unique<KeptCondition>();
  kept->budget = exec.budget;
  kept->where = &where;
  kept->fold = fold;
  kept->source = std::make_unique<const Predicate>(where);
  if (!fold) {
    kept->folded = std::make_unique<const Predicate>(where);
  } else if (std::optional<Predicate> folded = fold_constant_predicate(exec, where)) {
    kept->folded = std::make_unique<const Predicate>(std::move(*folded));
  }
  for_each_pattern_variable(elements, [&](const std::string& name, char kind) { kept->names.push_back(kind + name); });
  if (kept->folded) kept->condition = MatchCondition::compile(*kept->folded, elements);
  return kept;
}

// The rows of `join` for which `where` is true, each judged as the join makes it: the condition
// folded once (when the first row comes, or at the end for none), as the WHERE clause folds it
// for the batch holding that row. Where the condition can be judged from the row before the
// last pattern and one match of it (MatchCondition), no joined row is made.
std::uint64_t count_judged_as_made(const CypherExecutor& exec, const SubqueryJoin& join,
                                   const ResultRow& outer, const Predicate& where) {
  std::optional<std::optional<Predicate>> folded;
  std::uint64_t made = 0;
  std::uint64_t counted = 0;
  const auto made_one = [&]() {
    if (made > 0 && is_check_position(made)) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    ++made;
  };
  if (join.checks == nullptr) {
    std::unique_ptr<KeptCondition> kept;
    ResultRow joined;
    visit_subquery_join_matches(
        exec, join, outer,
        [&](const ResultRow& row, bool fresh_row, const PatternMatch& match,
            const std::vector<PatternElement>& elements,
            const std::shared_ptr<const std::vector<PatternMatch>>& shared) {
          if (kept == nullptr) kept = condition_for(exec, where, elements);
          made_one();
          // A condition folded to true entirely is gone.
          if (!kept->folded) {
            ++counted;
          } else if (kept->condition) {
            if (fresh_row) kept->condition->forget_row();
            if (kept->condition->judge(exec, row, match, shared) == tovlex::Truth::True) ++counted;
          } else {
            joined = row;
            bind_match_into_row(exec, joined, match, elements);
            if (exec.evaluate_predicate(*kept->folded, joined) == Truth(true)) ++counted;
          }
          return true;
        });
    if (kept != nullptr) {
      kept_condition = std::move(kept);
      folded.emplace();
    }
  } else {
    visit_subquery_join(exec, join, outer, [&](const ResultRow& r) {
      if (!folded) folded.emplace(fold_constant_predicate(exec, where));
      made_one();
      if (!*folded || exec.evaluate_predicate(**folded, r) == Truth(true)) ++counted;
      return true;
    });
  }
  // Folded for no rows too.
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
                                  const Predicate* where, const EarlyCheckPlan* checks,
                                  bool where_folded_before, const Expression::CountSubquery* site) {
  // Matched from the outer row (or from the row of an earlier pattern whose variables its map
  // reads); agreement with each partial row is tested by the join.
  auto matches_of = [&](std::size_t i, const ResultRow& from) {
    auto match = [&] { return match_count_subquery_pattern(exec, patterns[i], from); };
    if (site != nullptr) {
      if (auto shared = remembered_matches(exec, *site, i, from, match)) {
        return SubqueryMatches{{}, std::nullopt, std::move(shared)};
      }
    }
    return SubqueryMatches{match(), std::nullopt, nullptr};
  };
  const SubqueryJoin join{patterns, groups, matches_of, kJoinLabel, checks};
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
  RowsPassingWhere passing(exec, *where, where_folded_before);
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

// What the walks of one COUNT subquery share within a statement.
struct WalkShare {
  explicit WalkShare(bool covered) : where_covered(covered) {}
  bool where_covered = false;
  FarEndNodes far;
};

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
  // Within one statement the walks of this subquery share what they learn (its sole derived
  // value: the pieces below are for longer patterns). A WHERE that only repeats the conditions
  // the pattern holds (as the pushdown leaves it) adds nothing to a walk that cannot fail.
  std::shared_ptr<WalkShare> share;
  if (statement_keeps_memo(exec)) {
    share = std::const_pointer_cast<WalkShare>(std::static_pointer_cast<const WalkShare>(
        remembered_derived(exec, e, [&] {
          return std::shared_ptr<const void>(std::make_shared<const WalkShare>(
              where != nullptr && where_covered_by_pattern(*where, e.patterns, exec.params())));
        })));
    if (share->where_covered) where = nullptr;
  }
  // A WHERE over the row and the hop is judged from the row and each hop (MatchCondition)
  // where it can be, else on the row with the hop bound into it.
  std::unique_ptr<KeptCondition> kept;
  if (where != nullptr) kept = condition_for(exec, *where, elements, false);
  MatchCondition* condition = kept != nullptr && kept->condition ? &*kept->condition : nullptr;
  std::optional<ResultRow> eval_row;
  if (where != nullptr && condition == nullptr) eval_row = row;
  const std::optional<std::string>& edge_name = elements[1].edge()->variable;
  std::shared_ptr<const NodeSlotSet> far_set;
  const NodePattern* far = share != nullptr ? one_hop_far_end(elements, row) : nullptr;
  FarEndNodes* far_nodes = far != nullptr ? &share->far : nullptr;
  if (far_nodes != nullptr) far_set = far_nodes->set();
  std::uint64_t reached = 0;
  std::uint64_t count = 0;
  const std::optional<OneHopWalk> walked = walk_one_hop(exec, elements, row, [&](const OneHopMatch& m) {
    if (condition != nullptr) {
      // As bind_one_hop_match binds the hop.
      const EdgeBinding edge{capture_relationship_incarnation(exec.identity(), m.edge.edge), m.edge.source,
                             m.edge.target, m.edge.edge};
      const std::optional<std::string>& far_name = m.far_pattern->variable;
      if (condition->judge_hop(exec, row, far_name ? &*far_name : nullptr, m.far, edge_name ? &*edge_name : nullptr,
                               edge) != tovlex::Truth::True) {
        return true;
      }
    } else if (where != nullptr) {
      bind_one_hop_match(exec, elements, m, *eval_row);
      if (exec.evaluate_predicate(*where, *eval_row) != Truth(true)) return true;
    }
    // Past the ceiling the plain road reports it.
    return ++count <= kRowSafetyCeiling;
  }, far_set.get(), far_nodes != nullptr && far_set == nullptr ? &reached : nullptr);
  if (kept != nullptr) kept_condition = std::move(kept);
  if (far_nodes != nullptr && far_set == nullptr) far_nodes->note_reached(exec, *far, reached);
  if (!walked || *walked != OneHopWalk::Done) return std::nullopt;
  return static_cast<std::int64_t>(count);
}

// One pattern cut at the nodes inside it after which conjuncts of the WHERE can already judge
// the partial rows: (a)-[r]->(m)-[s]->(b) WHERE m.k = 1 AND b.k = 2 is matched as (a)-[r]->(m),
// (m)-[s]->(b) in one group (its relationships still told apart), and a middle node m.k = 1
// rules out is left before the hops beyond it are walked. The checks are those a MATCH's WHERE
// gets (see planner/where_placement.h): a row is left early only where the WHERE as written
// drops it without an error.
struct CheckedPieces {
  MatchClause clause;
  std::vector<std::uint64_t> groups;
};

MatchClause cut_at(const Pattern& pattern, const std::vector<std::size_t>& nodes) {
  MatchClause clause;
  const std::vector<PatternElement>& elements = pattern.elements;
  std::size_t from = 0;
  for (std::size_t k = 0; k <= nodes.size(); ++k) {
    const std::size_t to = k < nodes.size() ? nodes[k] : elements.size() - 1;
    Pattern piece;
    // A piece after the first starts at the node the one before ends with, bound by then.
    if (from > 0) piece.elements.push_back(PatternElement{NodePattern{elements[from].node()->variable}});
    for (std::size_t i = from > 0 ? from + 1 : from; i <= to; ++i) piece.elements.push_back(elements[i]);
    clause.patterns.push_back(std::move(piece));
    from = to;
  }
  return clause;
}

std::optional<CheckedPieces> checked_pieces(const CypherExecutor& exec, const Expression::CountSubquery& e) {
  const std::vector<PatternElement>& elements = e.patterns.front().elements;
  std::vector<std::size_t> inner;
  for (std::size_t i = 2; i + 1 < elements.size(); i += 2) {
    const NodePattern* n = elements[i].node();
    if (n != nullptr && n->variable) inner.push_back(i);
  }
  if (inner.empty()) return std::nullopt;
  const Predicate& where = **e.where_clause;
  MatchClause all = cut_at(e.patterns.front(), inner);
  all.early_checks = plan_early_checks(all, where, exec.params());
  // Cut only where a check is met: each piece after the first is matched once per row before it.
  std::vector<std::size_t> used;
  for (const EarlyCheck& check : all.early_checks) {
    const std::size_t p = early_check_position(all, check);
    if (p < inner.size()) used.push_back(inner[p]);
  }
  if (used.empty()) return std::nullopt;
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  CheckedPieces out{used.size() == inner.size() ? std::move(all) : cut_at(e.patterns.front(), used), {}};
  if (used.size() != inner.size()) out.clause.early_checks = plan_early_checks(out.clause, where, exec.params());
  if (out.clause.early_checks.empty()) return std::nullopt;
  out.groups.assign(out.clause.patterns.size(), e.pattern_groups.empty() ? 0 : e.pattern_groups.front());
  return out;
}

// The pieces of `e` for the statement `exec` runs (which conjuncts may fail depends on the
// ranges of its graph), planned once per statement where it keeps a memo; null or none where the
// pattern is matched whole. Under a work budget the partial rows are counted as the plain join
// makes them.
std::shared_ptr<const std::optional<CheckedPieces>> pieces_of(const CypherExecutor& exec,
                                                              const Expression::CountSubquery& e) {
  if (e.patterns.size() != 1 || !e.where_clause || e.patterns.front().elements.size() < 5) return nullptr;
  if (exec.budget && exec.budget->max_work_units) return nullptr;
  return std::static_pointer_cast<const std::optional<CheckedPieces>>(
      remembered_derived(exec, e, [&]() -> std::shared_ptr<const void> {
        return std::make_shared<const std::optional<CheckedPieces>>(checked_pieces(exec, e));
      }));
}

// The checks of the last pieces this thread counted with, between two of their evaluations: made
// once per thread and statement, and what they remember per node serves every row. Taken out
// while in use, so that a count evaluated inside another makes its own.
struct KeptChecks {
  std::shared_ptr<const std::optional<CheckedPieces>> pieces;
  std::unique_ptr<EarlyCheckPlan> checks;
};
thread_local KeptChecks kept_checks;

// Also whether the pieces were counted before (their WHERE then folded without failing).
std::pair<std::unique_ptr<EarlyCheckPlan>, bool> checks_for(
    const CypherExecutor& exec, const std::shared_ptr<const std::optional<CheckedPieces>>& pieces) {
  if (kept_checks.pieces == pieces && kept_checks.checks) {
    std::unique_ptr<EarlyCheckPlan> checks = std::move(kept_checks.checks);
    checks->forget_rows_met();
    return {std::move(checks), true};
  }
  return {std::make_unique<EarlyCheckPlan>(exec, (*pieces)->clause), false};
}

Value count_subquery_value(const CypherExecutor& exec, const Expression::CountSubquery& e,
                           const ResultRow& row) {
  if (const std::optional<std::int64_t> walked = walked_count(exec, e, row)) return Value::int64(*walked);
  if (std::shared_ptr<const std::optional<CheckedPieces>> pieces = pieces_of(exec, e); pieces && *pieces) {
    auto [checks, counted_before] = checks_for(exec, pieces);
    const std::uint64_t count = count_subquery_join(exec, (*pieces)->clause.patterns, (*pieces)->groups, row,
                                                    &**e.where_clause, checks.get(), counted_before);
    check_materialized_rows(*exec.budget, count);
    kept_checks = KeptChecks{std::move(pieces), std::move(checks)};
    return Value::int64(static_cast<std::int64_t>(count));
  }
  if (!e.where_clause && e.patterns.size() == 1) {
    return Value::int64(count_single_pattern_subquery(exec, e.patterns.front(), row));
  }
  const Predicate* where = e.where_clause ? &e.where_clause->get() : nullptr;
  const std::uint64_t count = count_subquery_join(exec, e.patterns, e.pattern_groups, row, where, nullptr, false, &e);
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
