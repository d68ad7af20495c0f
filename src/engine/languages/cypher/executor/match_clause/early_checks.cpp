/*
 * Drops partial rows between the patterns of a MATCH when a WHERE conjunct already rules them out.
 * The constructor groups the checks by pattern and `filter` runs `keeps` over the rows. The plan
 * holds pointers into the clause's checks, so the clause must outlive it. Memos and seen keys
 * change even in const calls.
 */
#include "engine/languages/cypher/executor/match_clause/early_checks.h"

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/planner/where_placement.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

EarlyCheckPlan::EarlyCheckPlan(const CypherExecutor& exec, const MatchClause& clause) {
  // Each early return leaves `at_` empty, so any_after() is false for every pattern and filter()
  // does nothing.
  if (clause.early_checks.empty() || clause.patterns.size() < 2) return;
  if (exec.budget && exec.budget->max_work_units) return;
  if (clause.limit_hint || clause.distinct_limit_hint || clause.distinct_node_hint) return;
  at_.resize(clause.patterns.size());
  for (const EarlyCheck& check : clause.early_checks) {
    const std::size_t p = early_check_position(clause, check);
    // After the last pattern the WHERE itself judges the rows.
    if (p + 1 < clause.patterns.size()) at_[p].push_back(&check);
  }
  memos_.resize(at_.size());
  for (std::size_t p = 0; p < at_.size(); ++p) {
    // Memo c belongs to check c of the same pattern; keeps() indexes both lists with one counter.
    for (const EarlyCheck* check : at_[p]) memos_[p].emplace_back(exec, check->predicate);
  }
  plan_doomed_keys(clause, at_, doomed_key_names_);
  doomed_seen_.resize(at_.size());
}

bool EarlyCheckPlan::keeps(const CypherExecutor& exec, std::size_t p, const ResultRow& row) const {
  for (std::size_t c = 0; c < at_[p].size(); ++c) {
    const EarlyCheck* check = at_[p][c];
    NodeCheckMemo& memo = memos_[p][c];
    Truth truth;
    if (check->may_fail) {
      try {
        truth = memo.judge(exec, check->predicate, row);
      } catch (const EngineError& e) {
        if (is_limit_error(e)) throw;
        // A failed check only abstains; a later check may still drop the row.
        continue;
      }
    } else {
      truth = memo.judge(exec, check->predicate, row);
    }
    if (truth == Truth(true)) continue;
    if (truth.has_value() ? check->drop_on_false : check->drop_on_null) return false;
  }
  // This records the row's key, so asking twice about one doomed row can give true, then false.
  return !repeats_doomed_row(exec, p, row);
}

void EarlyCheckPlan::forget_rows_met() {
  // Empties the sets but keeps one per pattern, since they are indexed by p.
  for (auto& seen : doomed_seen_) seen.clear();
}

void EarlyCheckPlan::filter(const CypherExecutor& exec, std::size_t p, std::vector<ResultRow>& rows,
                            std::vector<std::vector<std::uint32_t>>* used) const {
  if (!any_after(p)) return;
  const bool with_used = used != nullptr && used->size() == rows.size();
  std::size_t w = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // The deadline and the cancel flag are looked at as the matching loops look at them.
    check_loop_limits(exec, r);
    if (!keeps(exec, p, rows[r])) continue;
    // Skips self-moves; if rows 0 and 2 of three stay, row 2 moves to slot 1.
    if (w != r) {
      rows[w] = std::move(rows[r]);
      if (with_used) (*used)[w] = std::move((*used)[r]);
    }
    ++w;
  }
  rows.resize(w);
  if (with_used) used->resize(w);
}

}  // namespace tovlex::cypher
