// OPTIONAL MATCH: each incoming row is extended as a MATCH join would extend it, the clause's own
// WHERE filters the extensions, and a row for which nothing survives is kept once with the
// pattern's new variables bound to null.
#include "engine/languages/cypher/executor/match_clause/optional_match.h"

#include <algorithm>
#include <limits>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/early_checks.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/match_clause/match_join.h"
#include "engine/languages/cypher/executor/match_clause/passing_matches.h"
#include "engine/languages/cypher/executor/match_clause/shortest_path.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

constexpr std::string_view kOptionalLabel = "OPTIONAL MATCH";
constexpr std::string_view kOptionalExpansionLabel = "OPTIONAL MATCH expansion";

const WorkBudget& optional_budget(const CypherExecutor& exec) {
  // Stands in where the executor has no budget, so callers can charge without testing for one.
  static const WorkBudget kNoBudget;
  return exec.budget ? *exec.budget : kNoBudget;
}

// The rows for which `where` is true, in order; evaluation errors propagate.
std::vector<ResultRow> keep_true(const CypherExecutor& exec, const Predicate& where,
                                 std::vector<ResultRow> rows) {
  std::vector<ResultRow> kept;
  for (ResultRow& row : rows) {
    // Only true keeps a row; a null result drops it just as false does.
    if (exec.evaluate_predicate(where, row) == Truth(true)) kept.push_back(std::move(row));
  }
  return kept;
}

}  // namespace

void bind_optional_nulls(const MatchClause& clause, ResultRow& row) {
  for (const Pattern& p : clause.patterns) {
    for (const PatternElement& e : p.elements) {
      if (const NodePattern* n = e.node(); n && n->variable) {
        // A name the row already holds keeps its value, whether it came from an earlier clause or
        // from a previous mention in these patterns.
        if (!row.node_binding(*n->variable) && row.projected_value(*n->variable) == nullptr) {
          row.bind_value(*n->variable, Value::null());
        }
      } else if (const EdgePattern* r = e.edge(); r && r->variable) {
        if (row.edge_binding(*r->variable) == nullptr && row.projected_value(*r->variable) == nullptr) {
          row.bind_value(*r->variable, Value::null());
        }
      }
    }
  }
  bind_null_path_assignments(clause.path_assignments, row);
}

bool optional_match_joins_rows(const MatchClause& clause) {
  // Only the first path assignment decides; execute_optional_match sends the shortest-path case to
  // its own search.
  return clause.path_assignments.empty() || !clause.path_assignments[0].is_shortest_path;
}

// The clause is held by reference and first_key_ points into it, so it must outlive this object.
// One object is meant to serve all incoming rows of a clause, since the caches, the reached nodes
// and the loop counter carry over between calls.
OptionalRowJoin::OptionalRowJoin(CypherExecutor& exec, const MatchClause& clause)
    : exec_(exec),
      clause_(clause),
      several_(several_relationship_patterns(clause.patterns)),
      // The WHERE's conjuncts the first patterns answer drop their partial rows early; a row
      // left with none gets its null row as before.
      early_(exec, clause),
      caches_(clause.patterns.size()) {
  if (clause.where_clause) where_ = fold_constant_predicate(exec, clause.where_clause->predicate);
  // The limit is one above the budget, so with 100 units a join may make a 101st match and the
  // charge gets to see the excess instead of a quietly shortened result. The largest 64-bit value
  // is excluded because adding one would wrap to 0.
  if (exec.budget && exec.budget->max_work_units &&
      *exec.budget->max_work_units < std::numeric_limits<std::uint64_t>::max()) {
    limit_ = *exec.budget->max_work_units + 1;
  }
  // A WHERE that may fail is judged after every match is made, as extend() judges it.
  counts_matches_ = clause.patterns.size() == 1 && clause.path_assignments.empty() &&
                    !early_.any_after(0) && !(where_ && predicate_may_fail(*where_));
  // The memo is given the address of where_, and its last argument depends on limit_, so both must
  // be settled before this line.
  passing_.emplace(clause, where_ ? &*where_ : nullptr, !limit_);
  // The shortcut needs a clause without a WHERE: a match the WHERE rejected could already have
  // marked its node as reached, hiding a later match to the same node that would pass.
  if (clause.first_match_keys.size() == 1 && clause.patterns.size() == 1 &&
      clause.path_assignments.empty() && !where_ && !limit_ && !early_.any_after(0)) {
    const std::vector<PatternElement>& elements = clause.patterns[0].elements;
    const NodePattern* last = elements.empty() ? nullptr : elements.back().node();
    // Three elements mean at least one relationship, and the key must be the pattern's last node,
    // because that is the node by which matches are told apart.
    if (elements.size() >= 3 && last != nullptr && last->variable &&
        *last->variable == clause.first_match_keys[0]) {
      first_key_ = &*last->variable;
    }
  }
}

std::uint64_t OptionalRowJoin::extend(const ResultRow& incoming, std::uint64_t& produced,
                                      FunctionRef<void(ResultRow&)> emit) {
  if (first_key_ != nullptr) return first_per_key(incoming, produced, emit);
  return extend_all(incoming, produced, emit);
}

std::uint64_t OptionalRowJoin::first_per_key(const ResultRow& incoming, std::uint64_t& produced,
                                             FunctionRef<void(ResultRow&)> emit) {
  // A row that binds the key already matches the pattern from it: every row counts.
  if (incoming.node_binding(*first_key_) || incoming.projected_value(*first_key_) != nullptr) {
    return extend_all(incoming, produced, emit);
  }
  const WorkBudget& budget = optional_budget(exec_);
  // No match cache is set here, because which matches count depends on reached_, which changes
  // from row to row. The probe further down ignores reached_ and so can use the cache.
  JoinStep step;
  step.ceiling_label = kOptionalExpansionLabel;
  step.work_label = kOptionalExpansionLabel;
  step.loop_counter = &loop_;
  step.used_lists_needed = false;
  step.dedup_var = *first_key_;
  // The set lives as long as this object. If the first row reaches nodes 7 and 9 and the second
  // reaches 9 and 12, the second hands on a row for 12 only.
  step.excluded = &reached_;
  std::uint64_t kept = 0;
  join_pattern_matches(exec_, clause_, clause_.patterns[0].elements, incoming, {}, several_, step,
                       [&](const PatternMatch& match, std::vector<std::uint32_t>,
                           const std::vector<PatternElement>& elements) {
                         charge_row_budget(budget, produced, 1, kOptionalLabel);
                         // Copied afresh for each match, since emit may have moved the previous
                         // contents away and bindings of the last match must not remain.
                         scratch_ = incoming;
                         bind_match_into_row(exec_, scratch_, match, elements, false);
                         ++kept;
                         ++produced;
                         emit(scratch_);
                         return true;
                       });
  if (kept > 0) return kept;
  // No new node: the row has its null row only where the pattern has no match at all (its
  // matches all reach nodes of earlier rows, whose rows the DISTINCT keeps instead).
  JoinStep probe;
  // One match is enough to answer whether the pattern matches at all; the callback also returns
  // false to stop there.
  probe.limit = 1;
  probe.ceiling_label = kOptionalExpansionLabel;
  probe.work_label = kOptionalExpansionLabel;
  probe.loop_counter = &loop_;
  probe.cache = &caches_[0];
  probe.used_lists_needed = false;
  bool any = false;
  join_pattern_matches(exec_, clause_, clause_.patterns[0].elements, incoming, {}, several_, probe,
                       [&](const PatternMatch&, std::vector<std::uint32_t>,
                           const std::vector<PatternElement>&) {
                         any = true;
                         return false;
                       });
  // The pattern matches but reaches only known nodes, so no row is handed on and produced stays as
  // it was. The returned 1 is a peak, not a number of rows.
  if (any) return 1;
  charge_row_budget(budget, produced, 1, kOptionalLabel);
  ++produced;
  scratch_ = incoming;
  bind_optional_nulls(clause_, scratch_);
  emit(scratch_);
  return 1;
}

std::uint64_t OptionalRowJoin::count(const ResultRow& incoming, std::uint64_t& produced) {
  // The rows are made and dropped; the caller still gets the right number because extend_all
  // advances produced itself.
  if (!counts_matches_) return extend_all(incoming, produced, [](ResultRow&) {});
  return each_match(incoming, produced, nullptr);
}

std::uint64_t OptionalRowJoin::visit(const ResultRow& incoming, std::uint64_t& produced,
                                     FunctionRef<void(ResultRow&)> emit) {
  // The first-match shortcut is tried before the counting path, as in extend(), so both hand on
  // the same set of rows.
  if (first_key_ != nullptr) return first_per_key(incoming, produced, emit);
  if (!counts_matches_) return extend_all(incoming, produced, emit);
  return each_match(incoming, produced, &emit);
}

std::uint64_t OptionalRowJoin::each_match(const ResultRow& incoming, std::uint64_t& produced,
                                          FunctionRef<void(ResultRow&)>* emit) {
  // Remembered matches have already passed the WHERE, so they are replayed without judging it
  // again.
  if (const std::vector<PatternMatch>* passing = passing_matches(incoming)) {
    return emit_passing(*passing, incoming, produced, emit, false);
  }
  const WorkBudget& budget = optional_budget(exec_);
  JoinStep step;
  step.limit = limit_;
  step.ceiling_label = kOptionalExpansionLabel;
  step.work_label = kOptionalExpansionLabel;
  step.loop_counter = &loop_;
  step.cache = &caches_[0];
  // There is just one pattern on this path, so the lists extend_all carries from one pattern to
  // the next would have no reader.
  step.used_lists_needed = false;
  // Each match is charged as extend() charges it: after the rows made before this one, with
  // the matches of this row so far.
  const std::uint64_t before = produced;
  // Matches and surviving rows are counted apart. With 10 rows made before and 4 matches of which
  // 1 passes, the charges are made at 10, 11, 12 and 13, produced ends at 11 and the call returns
  // 4.
  std::uint64_t matched = 0;
  std::uint64_t kept = 0;
  join_pattern_matches(exec_, clause_, clause_.patterns[0].elements, incoming, {}, several_, step,
                       [&](const PatternMatch& match, std::vector<std::uint32_t>,
                           const std::vector<PatternElement>& elements) {
                         charge_row_budget(budget, before + matched, 1, kOptionalLabel);
                         ++matched;
                         // Without a WHERE or a reader, a match is a row by itself and nothing
                         // needs to be bound.
                         if (!where_ && emit == nullptr) {
                           ++kept;
                           return true;
                         }
                         scratch_ = incoming;
                         bind_match_into_row(exec_, scratch_, match, elements, false);
                         if (where_ && exec_.evaluate_predicate(*where_, scratch_) != Truth(true)) {
                           return true;
                         }
                         ++kept;
                         if (emit != nullptr) (*emit)(scratch_);
                         return true;
                       });
  // Set only after the join, from the rows that survived; until then the charges use the count of
  // matches.
  produced = before + kept;
  if (kept > 0) return matched;
  charge_row_budget(budget, produced, 1, kOptionalLabel);
  ++produced;
  if (emit != nullptr) {
    scratch_ = incoming;
    bind_optional_nulls(clause_, scratch_);
    (*emit)(scratch_);
  }
  // The peak counts matches before the WHERE: three matches that all fail return 3, while no match
  // at all returns 1 for the null row.
  return std::max<std::uint64_t>(matched, 1);
}

const std::vector<PatternMatch>* OptionalRowJoin::passing_matches(const ResultRow& incoming) {
  JoinStep step;
  step.ceiling_label = kOptionalExpansionLabel;
  step.work_label = kOptionalExpansionLabel;
  step.loop_counter = &loop_;
  // Uses the same cache as the other paths for the first pattern. No limit is set on this step,
  // unlike in each_match and extend_all.
  return passing_->of(exec_, incoming, caches_[0], step, several_);
}

std::uint64_t OptionalRowJoin::emit_passing(const std::vector<PatternMatch>& passing,
                                            const ResultRow& incoming, std::uint64_t& produced,
                                            FunctionRef<void(ResultRow&)>* emit, bool whole) {
  const WorkBudget& budget = optional_budget(exec_);
  const std::vector<PatternElement>& elements = clause_.patterns[0].elements;
  for (const PatternMatch& match : passing) {
    // Replaying remembered matches runs no join, so the loop limits have to be checked here.
    check_loop_limits(exec_, loop_++);
    charge_row_budget(budget, produced, 1, kOptionalLabel);
    ++produced;
    // A caller that only counts needs the charge and the advance of produced, not the row.
    if (emit == nullptr) continue;
    if (whole) {
      // A whole row is built separately for each match, so emit can keep it. The other branch
      // reuses scratch_, whose contents last only until the next match.
      ResultRow row = extended_row(exec_, incoming, match, elements, true);
      (*emit)(row);
    } else {
      reset_scratch_row(scratch_, incoming);
      bind_match_into_row(exec_, scratch_, match, elements, false);
      (*emit)(scratch_);
    }
  }
  // The memo holds only matches that passed, so an empty list covers both no match and none
  // accepted by the WHERE; either way the null row follows.
  if (!passing.empty()) return passing.size();
  charge_row_budget(budget, produced, 1, kOptionalLabel);
  ++produced;
  if (emit != nullptr) {
    ResultRow nulls = incoming;
    bind_optional_nulls(clause_, nulls);
    (*emit)(nulls);
  }
  return 1;
}

std::uint64_t OptionalRowJoin::extend_all(const ResultRow& incoming, std::uint64_t& produced,
                                          FunctionRef<void(ResultRow&)> emit) {
  if (const std::vector<PatternMatch>* passing = passing_matches(incoming)) {
    return emit_passing(*passing, incoming, produced, &emit, true);
  }
  const WorkBudget& budget = optional_budget(exec_);
  std::uint64_t peak = 0;
  // The patterns are joined from left to right, starting with the incoming row alone. After each
  // pattern, partial holds the rows that match everything up to it.
  std::vector<ResultRow> partial;
  partial.push_back(incoming);
  // Runs parallel to partial: used[q] belongs to partial[q]. Any step that drops or reorders rows
  // must do the same to both.
  std::vector<std::vector<std::uint32_t>> used(1);
  for (std::size_t p = 0; p < clause_.patterns.size(); ++p) {
    const Pattern& pattern = clause_.patterns[p];
    // Once no partial row is left, later patterns cannot bring one back, and the incoming row goes
    // on to its null row.
    if (partial.empty()) break;
    std::vector<ResultRow> next;
    std::vector<std::vector<std::uint32_t>> next_used;
    for (std::size_t q = 0; q < partial.size(); ++q) {
      JoinStep step;
      step.limit = limit_;
      step.ceiling_label = kOptionalExpansionLabel;
      step.work_label = kOptionalExpansionLabel;
      step.loop_counter = &loop_;
      // Many incoming rows share the nodes a pattern starts from.
      step.cache = &caches_[p];
      join_pattern_to_row(exec_, clause_, pattern.elements, partial[q], used[q], several_, step,
                          [&](ResultRow row, std::vector<std::uint32_t> list) {
                            // Charged as the row is made, on top of the rows already produced, so
                            // a join that grows too large is noticed before it is complete.
                            charge_row_budget(budget, produced + next.size(), 1, kOptionalLabel);
                            // The largest size over all patterns, taken before early checks and
                            // the WHERE. If the first pattern makes 5 rows and the second 3, the
                            // peak is 5.
                            peak = std::max<std::uint64_t>(peak, next.size() + 1);
                            next.push_back(std::move(row));
                            next_used.push_back(std::move(list));
                            return true;
                          });
    }
    partial = std::move(next);
    used = std::move(next_used);
    // Gets both vectors so that a dropped row takes its list with it. Without this the next
    // pattern would pair rows with the wrong lists.
    early_.filter(exec_, p, partial, &used);
  }
  // Named paths are bound before the WHERE runs, because it may read them.
  if (!clause_.path_assignments.empty()) {
    for (ResultRow& row : partial) bind_path_assignments(exec_, clause_, row);
  }
  bool any = false;
  for (ResultRow& row : partial) {
    if (where_ && exec_.evaluate_predicate(*where_, row) != Truth(true)) continue;
    any = true;
    // Not charged again: each of these rows was charged when its pattern made it.
    ++produced;
    emit(row);
  }
  if (any) return peak;
  // Nothing survived, so the untouched incoming row is copied and completed with nulls. The
  // partial rows cannot serve, as they may hold bindings of a failed match.
  charge_row_budget(budget, produced, 1, kOptionalLabel);
  ResultRow nulls = incoming;
  bind_optional_nulls(clause_, nulls);
  ++produced;
  emit(nulls);
  return std::max<std::uint64_t>(peak, 1);
}

RowSet CypherExecutor::execute_optional_match(const MatchClause& clause, RowSet rows) {
  // With no incoming rows the patterns are matched on their own, and the WHERE is applied to the
  // result afterwards. If nothing is kept, a single row of nulls is returned, so this branch
  // always yields at least one row.
  if (rows.rows.empty()) {
    std::optional<Predicate> where;
    if (clause.where_clause) where = fold_constant_predicate(*this, clause.where_clause->predicate);
    RowSet empty;
    // Copied, not moved, because the same columns are needed again for the output.
    empty.columns = rows.columns;
    RowSet matched = execute_match(clause, std::move(empty), nullptr);
    std::vector<ResultRow> kept =
        where ? keep_true(*this, *where, std::move(matched.rows)) : std::move(matched.rows);
    RowSet out;
    out.columns = std::move(rows.columns);
    if (!kept.empty()) {
      out.rows = std::move(kept);
      return out;
    }
    ResultRow nulls;
    bind_optional_nulls(clause, nulls);
    out.rows.push_back(std::move(nulls));
    return out;
  }

  if (!optional_match_joins_rows(clause)) {
    std::optional<Predicate> where;
    if (clause.where_clause) where = fold_constant_predicate(*this, clause.where_clause->predicate);
    std::vector<ResultRow> result;
    // Searched one row at a time, since a joint search over all rows would not show which of them
    // found nothing and need a null row.
    for (ResultRow& incoming : rows.rows) {
      RowSet one;
      // A copy, because the incoming row is still needed below if the search finds nothing.
      one.rows.push_back(incoming);
      one.columns = rows.columns;
      // The WHERE goes into the search itself, so no separate filter follows and an empty result
      // leads straight to the null row.
      RowSet found = execute_shortest_path(*this, clause.patterns, clause.path_assignments[0],
                                           std::move(one), where ? &*where : nullptr);
      if (!found.rows.empty()) {
        for (ResultRow& row : found.rows) result.push_back(std::move(row));
        continue;
      }
      charge_row_budget(optional_budget(*this), result.size(), 1, kOptionalLabel);
      bind_optional_nulls(clause, incoming);
      result.push_back(std::move(incoming));
    }
    RowSet out;
    out.rows = std::move(result);
    out.columns = std::move(rows.columns);
    return out;
  }

  // One join object for the whole row set, so matches remembered for one row serve later rows that
  // start from the same nodes.
  OptionalRowJoin join(*this, clause);
  std::vector<ResultRow> result;
  // Runs on across the rows, so the budget applies to the clause's total output and not to each
  // incoming row separately.
  std::uint64_t produced = 0;
  for (const ResultRow& incoming : rows.rows) {
    // Moving the row out is allowed by extend(), which does not read a row again after handing it
    // on.
    join.extend(incoming, produced, [&](ResultRow& row) { result.push_back(std::move(row)); });
  }
  RowSet out;
  out.rows = std::move(result);
  // The columns pass through unchanged; the pattern's new variables are found in the rows' own
  // bindings.
  out.columns = std::move(rows.columns);
  return out;
}

}  // namespace tovlex::cypher
