// MATCH: the fresh expansion of the first pattern, joins of further patterns and of incoming
// rows, relationship uniqueness across the clause's patterns, named paths and the row budgets.
#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/hinted_bindings.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/node_check_memo.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/languages/cypher/executor/match_clause/closing_hop.h"
#include "engine/languages/cypher/executor/match_clause/compact_rows.h"
#include "engine/languages/cypher/executor/match_clause/early_checks.h"
#include "engine/languages/cypher/executor/match_clause/first_match_per_key.h"
#include "engine/languages/cypher/executor/match_clause/fresh_rows.h"
#include "engine/languages/cypher/executor/match_clause/indexed_join.h"
#include "engine/languages/cypher/executor/match_clause/last_hop_join.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/match_clause/match_join.h"
#include "engine/languages/cypher/executor/match_clause/passing_matches.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/executor/match_clause/scratch_places.h"
#include "engine/languages/cypher/executor/match_clause/shortest_path.h"
#include "engine/languages/cypher/executor/match_clause/where_clause.h"
#include "engine/languages/cypher/executor/match_clause/written_walk_order.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/first_match_keys.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/deadline.h"
#include "engine/util/error.h"
#include "engine/util/function_ref.h"
#include "engine/util/same_text.h"

namespace tovlex::cypher {

namespace {


std::optional<std::uint64_t> max_work_units(const CypherExecutor& exec) {
  return exec.budget ? exec.budget->max_work_units : std::nullopt;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t prefix_cap_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

bool binds_as_node_or_value(const ResultRow& row, const std::string& name) {
  return row.node_binding(name).has_value() || row.projected_value(name) != nullptr;
}

bool has_plain_named_path(const MatchClause& clause) {
  return std::any_of(clause.path_assignments.begin(), clause.path_assignments.end(),
                     [](const PathAssignment& a) { return !a.is_shortest_path; });
}

std::vector<ResultRow> fresh_regime(CypherExecutor& exec, const MatchClause& clause,
                                    const Predicate* where, std::optional<std::uint64_t> limit,
                                    bool several, bool& paths_bound) {
  // F1: a pushed WHERE that reads a named path needs the path bound before it runs.
  paths_bound = false;
  if (where != nullptr && clause.patterns.size() == 1) {
    for (const PathAssignment& a : clause.path_assignments) {
      if (!a.is_shortest_path && predicate_mentions_variable(*where, a.variable)) paths_bound = true;
    }
  }
  // F2
  std::optional<std::string> dedup;
  if (clause.distinct_node_hint &&
      (where == nullptr || !predicate_mentions_variable(*where, clause.distinct_node_hint->var))) {
    dedup = clause.distinct_node_hint->var;
  }
  // Several patterns keeping the first match per key: one walk through them all, which the
  // WHERE after them filters. Where the walk cannot be taken, the WHERE judges the joined rows.
  const Predicate* late_where = nullptr;
  if (clause.patterns.size() > 1 && !clause.first_match_keys.empty()) {
    const std::optional<FirstMatchChain> chain = first_match_chain(clause.patterns);
    if (chain && first_match_walk_applies(exec, clause, limit, clause.limit_hint, where, false)) {
      return std::get<std::vector<ResultRow>>(
          expand_match(exec, clause, chain->elements, limit, clause.limit_hint, where, std::nullopt, &chain->sources));
    }
    std::swap(late_where, where);
  }
  const auto& first = clause.patterns[0].elements;
  ExpandOutcome outcome = expand_match(exec, clause, first, limit, clause.limit_hint, where, dedup);
  if (std::holds_alternative<DedupInvalidated>(outcome)) {
    outcome = expand_match(exec, clause, first, limit, clause.limit_hint, where, std::nullopt);
    TOVLEX_CHECK(!std::holds_alternative<DedupInvalidated>(outcome),
                 "no matcher dedup leaves nothing to invalidate");
  }
  std::vector<ResultRow> rows = std::move(std::get<std::vector<ResultRow>>(outcome));
  // The WHERE's conjuncts the first patterns answer thin out their rows before the later
  // patterns extend them. A pushed WHERE has judged the first pattern's rows already.
  const EarlyCheckPlan early(exec, clause);
  if (where == nullptr) early.filter(exec, 0, rows, nullptr);
  // F3
  std::vector<std::vector<std::uint32_t>> used;
  if (several) {
    used.reserve(rows.size());
    for (const ResultRow& r : rows) used.push_back(row_used_relationships(r));
  }
  // F4
  const std::vector<std::uint32_t> kNoUsed;
  const bool skip_fixed_path = !has_plain_named_path(clause);
  for (std::size_t p = 1; p < clause.patterns.size(); ++p) {
    if (rows.empty()) break;
    JoinMatchCache cache;
    std::vector<ResultRow> next_rows;
    std::vector<std::vector<std::uint32_t>> next_used;
    std::uint64_t produced = 0;
    std::uint64_t loop = 0;
    bool stop = false;
    for (std::size_t r = 0; r < rows.size() && !stop; ++r) {
      check_loop_limits(exec, loop++);
      if (clause.limit_hint && produced >= *clause.limit_hint) break;
      JoinStep step;
      step.limit = effective_match_limit(
          exec, clause.limit_hint ? std::optional<std::uint64_t>(saturating_sub(*clause.limit_hint, produced))
                                  : std::nullopt);
      step.loop_counter = &loop;
      // The limit hint changes from row to row, so only a run without one is remembered.
      if (!clause.limit_hint) step.cache = &cache;
      step.skip_fixed_path = skip_fixed_path;
      step.used_lists_needed = p + 1 < clause.patterns.size();
      join_pattern_to_row(exec, clause, clause.patterns[p].elements, rows[r],
                          several ? used[r] : kNoUsed, several, step,
                          [&](ResultRow row, std::vector<std::uint32_t> list) {
                            charge_row_budget(budget_of(exec), produced, 1, "MATCH join");
                            next_rows.push_back(std::move(row));
                            if (several && step.used_lists_needed) next_used.push_back(std::move(list));
                            ++produced;
                            if (clause.limit_hint && produced >= *clause.limit_hint) {
                              stop = true;
                              return false;
                            }
                            return true;
                          });
    }
    rows = std::move(next_rows);
    used = std::move(next_used);
    early.filter(exec, p, rows, &used);
  }
  if (late_where != nullptr) {
    std::uint64_t loop = 0;
    std::erase_if(rows, [&](const ResultRow& r) {
      check_loop_limits(exec, loop++);
      return exec.evaluate_predicate(*late_where, r) != Truth(true);
    });
  }
  return rows;
}

// The join of a MATCH clause to incoming rows, one incoming row at a time: the state kept across
// the rows (join indexes, remembered matches, the deduplication set, the loop count) lives here so
// that the rows can be produced all at once or as a stream, in the same order either way.
class RowJoiner {
 public:
  RowJoiner(CypherExecutor& exec, const MatchClause& clause, std::size_t incoming_rows,
            const Predicate* where, bool several)
      : exec_(exec),
        clause_(clause),
        several_(several),
        join_indexes_(build_join_indexes(exec, clause, incoming_rows)),
        caches_(clause.patterns.size()),
        early_(exec, clause),
        skip_fixed_path_(!has_plain_named_path(clause)) {
    // A pattern walked from its far end gives each row's matches in the written walk's order,
    // which only the matcher's own runs are put back in (no deduplication as they are made, no
    // probe of the pattern's relationships).
    const bool written_order = WrittenWalkOrder::applies(clause);
    if (written_order) written_order_ = std::make_unique<WrittenWalkOrder>();
    // J2
    if (!written_order && clause.patterns.size() == 1 && where == nullptr && !clause.limit_hint &&
        clause.distinct_node_hint && clause.distinct_node_hint->aggregate_only && !several &&
        clause.patterns[0].elements.size() >= 2) {
      dedup_ = clause.distinct_node_hint->var;
    }
    // A last pattern whose ends the rows bind is probed rather than matched.
    if (!dedup_ && !written_order && !clause.patterns.empty()) {
      closing_ = ClosingPattern::plan(exec, clause, clause.patterns.size() - 1, incoming_rows);
    }
    // The WHERE after the clause (one that cannot fail) judges each row as it is made.
    where_ = where;
    passing_.emplace(clause, where, !clause.limit_hint);
    if (where != nullptr) {
      NameSet read;
      collect_predicate_variables(*where, read);
      where_names_.assign(read.begin(), read.end());
    }
  }

  // The joiner of a MATCH without incoming rows: the rows of its first pattern come in one at a
  // time, each with the relationships it uses, and the later patterns join them as
  // fresh_regime joins them (the matcher for every pattern, no join index).
  struct LaterParts {};
  RowJoiner(CypherExecutor& exec, const MatchClause& clause, LaterParts)
      : RowJoiner(exec, clause, 0, nullptr, several_relationship_patterns(clause.patterns)) {
    first_ = 1;
    level_totals_.assign(clause.patterns.size(), 0);
  }

  // Whether the limit hint is met by the `total` rows produced so far.
  bool done(std::uint64_t total) const { return clause_.limit_hint && total >= *clause_.limit_hint; }

  // Appends the rows of one incoming row to `out`; `total` counts every row produced so far.
  void extend(ResultRow incoming_row, std::vector<ResultRow>& out, std::uint64_t& total) {
    check_loop_limits(exec_, loop_++);
    if (done(total)) return;
    // Whether the rows made are those the WHERE keeps already.
    bool judged = false;
    if (where_ != nullptr && binds_all(incoming_row, where_names_)) {
      // The WHERE reads only what the row binds already: judged once, on the row.
      if (exec_.evaluate_predicate(*where_, incoming_row) != Truth(true)) return;
      judged = true;
    }
    std::vector<ResultRow> partial;
    partial.push_back(std::move(incoming_row));
    std::vector<std::vector<std::uint32_t>> used(1);
    for (std::size_t p = 0; p < clause_.patterns.size(); ++p) {
      const Pattern& pattern = clause_.patterns[p];
      if (partial.empty()) break;
      std::vector<ResultRow> next;
      std::vector<std::vector<std::uint32_t>> next_used;
      std::uint64_t produced = 0;
      const bool closing = closing_ && !clause_.limit_hint && p + 1 == clause_.patterns.size();
      for (std::size_t q = 0; q < partial.size(); ++q) {
        if (passing_->on() && passing_rows(partial[q], produced, next, next_used)) {
          judged = true;
          continue;
        }
        if (closing && closing_rows(partial[q], used[q], produced, next, next_used)) continue;
        if (join_indexes_[p] && join_index_applies(*join_indexes_[p], partial[q]) &&
            join_rows_from_index(exec_, *join_indexes_[p], partial[q], produced, next)) {
          // No relationship is bound, so each produced row inherits the partial row's list.
          next_used.resize(next.size(), used[q]);
          continue;
        }
        std::optional<std::uint64_t> hint;
        if (clause_.limit_hint && clause_.patterns.size() == 1) {
          hint = saturating_sub(*clause_.limit_hint, total);
        }
        const JoinStep step = step_for(p, partial[q], hint);
        join_pattern_to_row(exec_, clause_, pattern.elements, partial[q], used[q], several_, step,
                            [&](ResultRow row, std::vector<std::uint32_t> list) {
                              charge_row_budget(budget_of(exec_), produced, 1, "MATCH join");
                              next.push_back(std::move(row));
                              next_used.push_back(std::move(list));
                              ++produced;
                              return true;
                            });
      }
      partial = std::move(next);
      used = std::move(next_used);
      early_.filter(exec_, p, partial, &used);
    }
    if (where_ != nullptr && !judged) {
      std::erase_if(partial, [&](const ResultRow& row) {
        check_loop_limits(exec_, loop_++);
        return exec_.evaluate_predicate(*where_, row) != Truth(true);
      });
    }
    for (ResultRow& row : partial) {
      check_loop_limits(exec_, loop_++);
      charge_row_budget(budget_of(exec_), total, 1, "MATCH join");
      out.push_back(std::move(row));
      ++total;
      if (done(total)) break;
    }
  }

  // The rows extend() would append, in its order, handed to `visit` instead (each lives only for
  // the call). The last pattern's rows are bound into one scratch row in turn rather than built
  // one by one; `prepare` runs on each before it is visited (named paths). Only for a clause
  // without a limit hint (a stream).
  void visit(const ResultRow& incoming_row, const RowVisitor& visit,
             const std::function<void(ResultRow&)>& prepare, std::uint64_t& total) {
    visit_runs_of(incoming_row, [&](const ResultRow& row, std::uint64_t) { visit(row); }, nullptr,
                  prepare, total);
  }

  // visit() with `needed` (sorted names): consecutive matches of the last pattern that bind the
  // names of `needed` alike reach `visit` once, weighted by their number. Every match is still
  // counted and charged on its own. Without `needed` every row comes alone.
  void visit_runs(const ResultRow& incoming_row, const WeightedRowVisitor& visit,
                  const std::vector<std::string>* needed,
                  const std::function<void(ResultRow&)>& prepare, std::uint64_t& total) {
    visit_runs_of(incoming_row, visit, needed, prepare, total);
  }
  // visit_runs() of a row of the first pattern (a LaterParts joiner), which uses the
  // relationships of `used`.
  void visit_first_row(const ResultRow& first_row, const std::vector<std::uint32_t>& used,
                       const WeightedRowVisitor& visit, const std::vector<std::string>* needed,
                       std::uint64_t& total) {
    visit_runs_of(first_row, visit, needed, {}, total, &used);
  }

  // Counts and charges `weight` rows of the join (made elsewhere) as visit_last_weighted does.
  // `produced` counts the rows made for one row joined, `total` those of the clause; each row
  // counts as the one-by-one road counts it: two loop steps and one row.
  void charge_joined(std::uint64_t weight, std::uint64_t& produced, std::uint64_t& total) {
    charge_handed(produced, weight);
    produced += weight;
    advance_loop(2 * weight);
    charge_handed(total, weight);
    total += weight;
  }
  void charge_joined(std::uint64_t weight, std::uint64_t& total) {
    std::uint64_t produced = 0;
    charge_joined(weight, produced, total);
  }

  // Whether visit_last_weighted() may serve: the last pattern is matched as it is (neither probed
  // as a closing pattern nor judged by a filter) and the rows bind no named path.
  bool weighs_last_matches() const { return skip_fixed_path_ && !closing_ && filter_ == nullptr; }

  // The matches of the last pattern joined to `base` with none of their relationships taken,
  // each bound into a row and handed to `visit` with the weight `weight_of` gives it (none at 0);
  // consecutive ones that bind `needed` (sorted) alike come as one row, their weights added.
  // Each weighted row is counted and charged as that many rows of the join.
  void visit_last_weighted(const ResultRow& base, FunctionRef<std::uint64_t(const PatternMatch&)> weight_of,
                           const WeightedRowVisitor& visit, const std::vector<std::string>& needed,
                           std::uint64_t& total) {
    check_loop_limits(exec_, loop_++);
    static const std::vector<std::uint32_t> kNoUsed;
    const std::size_t last = clause_.patterns.size() - 1;
    const JoinStep step = step_for(last, base, std::nullopt);
    std::uint64_t produced = 0;
    std::uint64_t pending = 0;
    bool scratch_holds_base = false;
    places_needed_.clear();
    auto flush = [&]() {
      if (pending == 0) return;
      const std::uint64_t weight = pending;
      pending = 0;
      visit(scratch_, weight);
    };
    join_pattern_matches(
        exec_, clause_, clause_.patterns[last].elements, base, kNoUsed, /*track=*/false, step,
        [&](const PatternMatch& match, std::vector<std::uint32_t>, const std::vector<PatternElement>& elements) {
          const std::uint64_t weight = weight_of(match);
          if (weight == 0) return true;
          charge_joined(weight, produced, total);
          if (pending > 0 && scratch_holds_base && same_needed_bindings(match)) {
            pending += weight;
            return true;
          }
          flush();
          if (!scratch_holds_base || !rebind_in_place(match)) {
            reset_scratch_row(scratch_, base);
            bind_match_into_row(exec_, scratch_, match, elements, false);
            scratch_holds_base = record_scratch_places(match) && mark_needed(needed);
          }
          pending = weight;
          return true;
        },
        nullptr);
    flush();
  }

  // visit_runs() over `incoming_row`, which the join reads in place (it is never copied: only
  // the rows of later patterns are held).
  void visit_runs_of(const ResultRow& incoming_row, const WeightedRowVisitor& visit,
                     const std::vector<std::string>* needed,
                     const std::function<void(ResultRow&)>& prepare, std::uint64_t& total,
                     const std::vector<std::uint32_t>* incoming_used = nullptr) {
    TOVLEX_CHECK(!clause_.limit_hint, "a visited join has no limit hint");
    TOVLEX_CHECK(needed == nullptr || !prepare, "weighted runs bind no named path");
    check_loop_limits(exec_, loop_++);
    // A filter that reads only what the row binds already is judged once, on the row: a row it
    // drops makes no rows.
    if (filter_ != nullptr && binds_all(incoming_row, filter_names_)) {
      const Truth truth = exec_.evaluate_predicate(*filter_, incoming_row);
      if (!(truth.has_value() && *truth)) return;
    }
    static const std::vector<std::uint32_t> kNoUsed;
    if (closing_ && clause_.patterns.size() == first_ + 1) {
      // The one pattern closes on the incoming row itself: no partial rows to hold.
      std::uint64_t produced = 0;
      if (visit_closing(incoming_row, incoming_used != nullptr ? *incoming_used : kNoUsed, visit,
                        needed, produced, total)) {
        return;
      }
    }
    const std::vector<std::uint32_t>& first_used = incoming_used != nullptr ? *incoming_used : kNoUsed;
    std::vector<ResultRow> partial;
    std::vector<std::vector<std::uint32_t>> used;
    const std::size_t last = clause_.patterns.size() - 1;
    auto count_row = [&]() {
      check_loop_limits(exec_, loop_++);
      charge_handed(total, 1);
      ++total;
    };
    auto hand_on = [&](ResultRow& row) {
      count_row();
      if (prepare) prepare(row);
      visit(row, 1);
    };
    // The rows of the scratch row's run not yet visited.
    std::uint64_t pending = 0;
    auto flush = [&]() {
      if (pending == 0) return;
      const std::uint64_t weight = pending;
      pending = 0;
      visit(scratch_, weight);
    };
    for (std::size_t p = first_; p < clause_.patterns.size(); ++p) {
      const Pattern& pattern = clause_.patterns[p];
      const bool from_incoming = p == first_;
      const std::size_t bases = from_incoming ? 1 : partial.size();
      if (bases == 0) break;
      const bool final = p == last;
      std::vector<ResultRow> next;
      std::vector<std::vector<std::uint32_t>> next_used;
      std::uint64_t produced = 0;
      for (std::size_t q = 0; q < bases; ++q) {
        const ResultRow& base = from_incoming ? incoming_row : partial[q];
        const std::vector<std::uint32_t>& base_used = from_incoming ? first_used : used[q];
        if (final && closing_ && visit_closing(base, base_used, visit, needed, produced, total)) {
          continue;
        }
        if (join_indexes_[p] && join_index_applies(*join_indexes_[p], base)) {
          const std::size_t before = next.size();
          if (join_rows_from_index(exec_, *join_indexes_[p], base, produced, next)) {
            if (final) {
              for (std::size_t k = before; k < next.size(); ++k) hand_on(next[k]);
              next.clear();
            } else {
              next_used.resize(next.size(), base_used);
            }
            continue;
          }
        }
        JoinStep step = step_for(p, base, std::nullopt);
        bool scratch_holds_base = false;
        if (final && needed != nullptr) places_needed_.clear();
        // Remembered matches come as their runs, worked out once per seed: a row that leaves
        // every variable of the matches free but the seeded ones agrees with all of them.
        auto take_whole = [&](const MatchResult& remembered, bool start_only,
                              const std::vector<PatternElement>& elements) {
          if (remembered.matches.empty()) return true;
          const MatchRuns& runs = runs_of(remembered, *needed);
          const std::string* start = start_only ? &caches_[p].start_name() : nullptr;
          if (!runs.usable || !row_leaves_free(base, remembered.matches.front(), start)) {
            return false;
          }
          for (const auto& [first, weight] : runs.spans) {
            const PatternMatch& match = remembered.matches[first];
            // The span's matches bind the filter's names alike: its first one speaks for all.
            if (filter_ != nullptr && rejected_by_filter(match, elements, true)) {
              // Dropped as they are made: never held, so not among the clause's rows.
              charge_handed(produced, weight);
              produced += weight;
              advance_loop(2 * weight);
              continue;
            }
            charge_joined(weight, produced, total);
            if (!scratch_holds_base || !rebind_in_place(match)) {
              reset_scratch_row(scratch_, base);
              bind_match_into_row(exec_, scratch_, match, elements, false);
              scratch_holds_base = record_scratch_places(match) && mark_needed(*needed);
            }
            visit(scratch_, weight);
          }
          return true;
        };
        const RememberedEmit whole = take_whole;
        bool remembered = false;
        step.remembered = &remembered;
        join_pattern_matches(
            exec_, clause_, pattern.elements, base, base_used, several_, step,
            [&](const PatternMatch& match, std::vector<std::uint32_t> list,
                const std::vector<PatternElement>& elements) {
              charge_handed(produced, 1, final);
              ++produced;
              if (final && filter_ != nullptr && rejected_by_filter(match, elements, remembered)) {
                // Dropped as it is made: never held, so not among the clause's rows.
                check_loop_limits(exec_, loop_++);
                return true;
              }
              if (final) {
                if (needed != nullptr) {
                  // A match binding the needed names as the scratch row does joins its run.
                  count_row();
                  if (pending > 0 && scratch_holds_base && same_needed_bindings(match)) {
                    ++pending;
                    return true;
                  }
                  flush();
                  if (!scratch_holds_base || !rebind_in_place(match)) {
                    reset_scratch_row(scratch_, base);
                    bind_match_into_row(exec_, scratch_, match, elements, false);
                    scratch_holds_base = record_scratch_places(match) && mark_needed(*needed);
                  }
                  pending = 1;
                  return true;
                }
                // After the first match of this row only the match's own bindings change: they
                // are written over in place when this match binds the same names alike.
                if (!scratch_holds_base || !skip_fixed_path_ || !rebind_in_place(match)) {
                  reset_scratch_row(scratch_, base);
                  bind_match_into_row(exec_, scratch_, match, elements, !skip_fixed_path_);
                  scratch_holds_base = skip_fixed_path_ && record_scratch_places(match);
                }
                hand_on(scratch_);
                return true;
              }
              if (!level_totals_.empty() && held_) {
                // The rows of one pattern count together over all first rows, as the ordinary
                // road holds them.
                charge_row_budget(budget_of(exec_), level_totals_[p], 1, "MATCH join");
                ++level_totals_[p];
              }
              next.push_back(extended_row(exec_, base, match, elements, !skip_fixed_path_));
              next_used.push_back(std::move(list));
              return true;
            },
            final && needed != nullptr ? &whole : nullptr);
        // A run never spans two rows of the pattern before: the scratch row is rebuilt.
        flush();
      }
      partial = std::move(next);
      used = std::move(next_used);
      if (!final) early_.filter(exec_, p, partial, &used);
    }
  }

  // Whether runs may be weighted: the clause binds no named path into its rows.
  bool weighs_runs() const { return skip_fixed_path_; }
  // The visited rows of the last pattern reach a consumer that folds them (an aggregation, a
  // filter): never held, they meet no row ceiling here; what the consumer keeps meets it there.
  void hand_on_unheld() { held_ = false; }

  // The filter the visited rows meet after the join (it cannot fail): a match of the last
  // pattern that binds every name it reads decides it alone, as the agreeing row would, so
  // such a match is judged before it is bound into a row (once, for a remembered match) and
  // one the filter rejects is counted but never bound. The visitor still judges every row.
  void prefilter_last_matches(const Predicate* filter) {
    filter_ = filter;
    filter_names_.clear();
    if (filter == nullptr) return;
    NameSet read;
    collect_predicate_variables(*filter, read);
    filter_names_.assign(read.begin(), read.end());
  }

 private:
  // The rows of the one pattern's matches that pass the WHERE, for `base`, appended to `next`
  // (see PassingMatches); false when the memo does not serve the row.
  bool passing_rows(const ResultRow& base, std::uint64_t& produced, std::vector<ResultRow>& next,
                    std::vector<std::vector<std::uint32_t>>& next_used) {
    const std::vector<PatternMatch>* passing =
        passing_->of(exec_, base, caches_[0], step_for(0, base, std::nullopt), several_);
    if (passing == nullptr) return false;
    for (const PatternMatch& match : *passing) {
      check_loop_limits(exec_, loop_++);
      charge_row_budget(budget_of(exec_), produced, 1, "MATCH join");
      next.push_back(extended_row(exec_, base, match, clause_.patterns[0].elements, false));
      next_used.emplace_back();
      ++produced;
    }
    return true;
  }

  // The rows of the closing pattern for `base` appended to `next` (their used lists empty: the
  // pattern is the clause's last); false when the row must be joined the ordinary way.
  bool closing_rows(const ResultRow& base, const std::vector<std::uint32_t>& used,
                    std::uint64_t& produced, std::vector<ResultRow>& next,
                    std::vector<std::vector<std::uint32_t>>& next_used) {
    const bool end_free = closing_->end_name() && !base.node_binding(*closing_->end_name());
    return closing_->for_each_run(base, used, several_, [&](const ClosingPattern::Run& r) {
      for (std::uint64_t k = 0; k < r.count; ++k) {
        check_loop_limits(exec_, loop_++);
        charge_row_budget(budget_of(exec_), produced, 1, "MATCH join");
        // Room for the new bindings up front, so that binding them does not move the copy.
        ResultRow row;
        row.nodes.reserve(base.nodes.size() + 2);
        row.nodes = base.nodes;
        row.edges = base.edges;
        row.paths = base.paths;
        row.projected = base.projected;
        bind_closing_run(row, r, end_free);
        next.push_back(std::move(row));
        next_used.emplace_back();
        ++produced;
      }
    });
  }

  // The closing pattern's matches for `base`, handed to `visit` as visit_runs hands on the last
  // pattern's rows (each row counted and charged as there); false when the row must be joined
  // the ordinary way. The clause binds no named path, so no row needs preparing.
  bool visit_closing(const ResultRow& base, const std::vector<std::uint32_t>& used,
                     const WeightedRowVisitor& visit, const std::vector<std::string>* needed,
                     std::uint64_t& produced, std::uint64_t& total) {
    bool reset = false;
    // Consecutive runs that bind the needed names alike reach the visitor as one.
    const bool middle_read = needed == nullptr || reads(*needed, closing_->middle_name());
    const bool end_read = needed == nullptr || reads(*needed, closing_->end_name());
    // A pattern that binds nothing the row lacks (both ends bound, no named middle) leaves the
    // row as it is: it is visited itself.
    const bool end_free = closing_->end_name() && !hinted_node_binding(base, *closing_->end_name(), base_end_hint_);
    const bool adds = closing_->middle_name() || end_free;
    ClosingPattern::Run pending;
    auto flush = [&]() {
      if (pending.count == 0) return;
      if (!adds) {
        visit(base, pending.count);
        pending.count = 0;
        return;
      }
      if (!reset) reset_scratch_row(scratch_, base);
      reset = true;
      bind_closing_run(scratch_, pending, end_free);
      visit(scratch_, pending.count);
      pending.count = 0;
    };
    const bool probed = closing_->for_each_run(base, used, several_, [&](const ClosingPattern::Run& r) {
      const std::uint64_t n = r.count;
      charge_handed(produced, n);
      produced += n;
      if (needed == nullptr) {
        if (!reset) reset_scratch_row(scratch_, base);
        reset = true;
        bind_closing_run(scratch_, r, end_free);
        for (std::uint64_t k = 0; k < n; ++k) {
          check_loop_limits(exec_, loop_++);
          charge_handed(total, 1);
          ++total;
          visit(scratch_, 1);
        }
        return;
      }
      advance_loop(2 * n);
      charge_handed(total, n);
      total += n;
      if (pending.count > 0 && (!middle_read || pending.middle == r.middle) &&
          (!end_read || pending.end == r.end)) {
        pending.count += n;
        return;
      }
      flush();
      pending = r;
    }, ClosingPattern::Reads{middle_read, end_read});
    flush();
    return probed;
  }

  static bool reads(const std::vector<std::string>& needed, const std::optional<std::string>& name) {
    return name && std::binary_search(needed.begin(), needed.end(), *name);
  }

  // Binds what a run of the closing pattern adds to a copy of its base row: its middle node, and
  // its end node when the base row left the end free (`end_free`).
  void bind_closing_run(ResultRow& row, const ClosingPattern::Run& r, bool end_free) const {
    if (const auto& m = closing_->middle_name()) row.bind_node_at(*m, r.middle, middle_hint_);
    if (end_free) row.bind_node_at(*closing_->end_name(), r.end, end_hint_);
  }

  CypherExecutor& exec_;
  const MatchClause& clause_;
  bool several_;
  std::optional<std::string> dedup_;
  std::vector<std::optional<JoinIndex>> join_indexes_;
  absl::flat_hash_set<std::uint32_t> excluded_;
  std::vector<JoinMatchCache> caches_;
  std::unique_ptr<WrittenWalkOrder> written_order_;
  EarlyCheckPlan early_;
  std::optional<ClosingPattern> closing_;
  // Where the closing pattern's nodes sat in the rows before: the end in the base rows, the
  // middle and the end in the rows a run is bound into.
  mutable std::size_t base_end_hint_ = 0;
  mutable std::size_t middle_hint_ = 0;
  mutable std::size_t end_hint_ = 0;
  // The settings of joining pattern `p` to `row` (with the limit hint `hint`).
  JoinStep step_for(std::size_t p, const ResultRow& row, std::optional<std::uint64_t> hint) {
    JoinStep step;
    if (dedup_ && !binds_as_node_or_value(row, *dedup_)) {
      step.dedup_var = dedup_;
      step.excluded = &excluded_;
    }
    step.limit = effective_match_limit(exec_, hint);
    step.loop_counter = &loop_;
    // One cache per pattern, kept across the incoming rows: many rows share the nodes a
    // pattern starts from (the variables the clauses share).
    step.cache = &caches_[p];
    step.skip_fixed_path = skip_fixed_path_;
    step.written_order = written_order_.get();
    // Only a later pattern of the clause reads the rows' used lists.
    step.used_lists_needed = p + 1 < clause_.patterns.size();
    return step;
  }

  bool record_scratch_places(const PatternMatch& match) { return places_.record(scratch_, match); }
  bool rebind_in_place(const PatternMatch& match) { return places_.rebind(exec_, scratch_, match); }

  // Marks which of the recorded places hold a name of `needed`; true (it always can).
  bool mark_needed(const std::vector<std::string>& needed) {
    places_needed_.assign(places_.list.size(), false);
    for (std::size_t i = 0; i < places_.list.size(); ++i) {
      const ScratchPlaces::Place& place = places_.list[i];
      const std::string& name = place.kind == ScratchPlaces::Place::Kind::Node   ? scratch_.nodes[place.at].name
                                : place.kind == ScratchPlaces::Place::Kind::Edge ? scratch_.edges[place.at].name
                                                                  : scratch_.paths[place.at].name;
      places_needed_[i] = std::binary_search(needed.begin(), needed.end(), name);
    }
    return true;
  }

  // Whether `match` binds the same names at the recorded places as the match in the scratch
  // row, and the needed ones to the same nodes, relationships and paths.
  bool same_needed_bindings(const PatternMatch& match) const {
    if (match.bindings.size() != places_.list.size() || places_needed_.size() != places_.list.size()) {
      return false;
    }
    for (std::size_t i = 0; i < places_.list.size(); ++i) {
      const auto& [name, b] = match.bindings[i];
      const ScratchPlaces::Place& place = places_.list[i];
      switch (place.kind) {
        case ScratchPlaces::Place::Kind::Node: {
          const auto node = b.node_index();
          if (!node) return false;
          const auto& held = scratch_.nodes[place.at];
          if (!same_text(held.name, name)) return false;
          if (places_needed_[i] && held.value != *node) return false;
          break;
        }
        case ScratchPlaces::Place::Kind::Edge: {
          const auto* e = b.edge();
          if (e == nullptr) return false;
          const auto& held = scratch_.edges[place.at];
          if (!same_text(held.name, name)) return false;
          if (places_needed_[i] && (held.value.edge != e->edge || held.value.source != e->source ||
                                    held.value.target != e->target)) {
            return false;
          }
          break;
        }
        case ScratchPlaces::Place::Kind::Path: {
          const auto* p = b.path();
          if (p == nullptr) return false;
          const auto& held = scratch_.paths[place.at];
          if (!same_text(held.name, name)) return false;
          if (places_needed_[i] && (held.value.steps != p->steps || held.value.start != p->start ||
                                    held.value.hops != p->hops)) {
            return false;
          }
          break;
        }
      }
    }
    return true;
  }

  // The runs of a remembered match list: spans of consecutive matches that bind the names of
  // `needed` alike, as (first match, length). Not usable when the matches differ in their names.
  struct MatchRuns {
    bool usable = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  };

  // The runs of `remembered` under `needed` (the same names at every call of one stream). The
  // remembered lists live as long as the join's caches and never move; a cache that stops
  // serving never hands one out again, so an address is never reused for another list here.
  const MatchRuns& runs_of(const MatchResult& remembered, const std::vector<std::string>& needed) {
    auto [it, fresh] = runs_.try_emplace(&remembered);
    MatchRuns& runs = it->second;
    if (!fresh) return runs;
    const auto& first = remembered.matches.front().bindings;
    std::vector<bool> read(first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
      read[i] = std::binary_search(needed.begin(), needed.end(), first[i].first);
    }
    for (const PatternMatch& m : remembered.matches) {
      if (m.bindings.size() != first.size()) return runs;
      for (std::size_t i = 0; i < first.size(); ++i) {
        if (m.bindings[i].first != first[i].first ||
            m.bindings[i].second.kind.index() != first[i].second.kind.index()) {
          return runs;
        }
      }
    }
    if (remembered.matches.size() > std::numeric_limits<std::uint32_t>::max()) return runs;
    for (std::size_t k = 0; k < remembered.matches.size(); ++k) {
      if (k > 0 && alike_where_read(remembered.matches[k - 1], remembered.matches[k], read)) {
        ++runs.spans.back().second;
      } else {
        runs.spans.emplace_back(static_cast<std::uint32_t>(k), 1u);
      }
    }
    runs.usable = true;
    return runs;
  }

  // Whether two matches with the same names bind the ones marked in `read` alike.
  static bool alike_where_read(const PatternMatch& a, const PatternMatch& b,
                               const std::vector<bool>& read) {
    for (std::size_t i = 0; i < read.size(); ++i) {
      if (!read[i]) continue;
      const MatchBinding& x = a.bindings[i].second;
      const MatchBinding& y = b.bindings[i].second;
      if (const auto node = x.node_index()) {
        if (node != y.node_index()) return false;
      } else if (const auto* e = x.edge()) {
        const auto* f = y.edge();
        if (f == nullptr || e->edge != f->edge || e->source != f->source || e->target != f->target) {
          return false;
        }
      } else if (const auto* p = x.path()) {
        const auto* q = y.path();
        if (q == nullptr || p->steps != q->steps || p->start != q->start || p->hops != q->hops ||
            p->end != q->end) {
          return false;
        }
      } else {
        return false;
      }
    }
    return true;
  }

  // Whether `row` agrees with every remembered match whose names are those of `match`: it binds
  // none of them, except as a node the run was seeded with (the start node alone for a
  // start-only seed; any node it binds otherwise, every one of which seeded the run).
  bool row_leaves_free(const ResultRow& row, const PatternMatch& match,
                       const std::string* start_only) const {
    for (const auto& [name, b] : match.bindings) {
      if (row.node_binding(name)) {
        if (!b.node_index()) return false;
        if (start_only != nullptr && name != *start_only) return false;
        continue;
      }
      if (row.projected_value(name) != nullptr || row.edge_binding(name) != nullptr ||
          row.path_binding(name) != nullptr) {
        return false;
      }
    }
    return true;
  }

  // Moves the loop count on by `n` steps, looking at the deadline and the cancel flag when a
  // check position is passed, as `n` single steps would.
  void advance_loop(std::uint64_t n) {
    if (n == 0) return;
    const std::uint64_t from = loop_;
    loop_ += n;
    if (is_check_position(from) || from / kCheckInterval != (loop_ - 1) / kCheckInterval) {
      check_loop_limits(exec_, 0);
    }
  }

  // Whether the filter rejects the row `match` makes whatever it is joined to; false when the
  // match does not bind every name the filter reads. `remembered`: the match lives as long as
  // the join's caches (see runs_of), so its answer is kept.
  bool rejected_by_filter(const PatternMatch& match, const std::vector<PatternElement>& elements,
                          bool remembered) {
    if (remembered) {
      if (auto it = filter_memo_.find(&match); it != filter_memo_.end()) return it->second;
    }
    bool decides = true;
    for (const std::string& name : filter_names_) {
      decides = std::any_of(match.bindings.begin(), match.bindings.end(),
                            [&](const auto& binding) { return binding.first == name; });
      if (!decides) break;
    }
    bool rejected = false;
    if (decides) {
      reset_scratch_row(filter_row_, ResultRow{});
      bind_match_into_row(exec_, filter_row_, match, elements, false);
      const Truth truth = exec_.evaluate_predicate(*filter_, filter_row_);
      rejected = !(truth.has_value() && *truth);
    }
    if (remembered) filter_memo_.emplace(&match, rejected);
    return rejected;
  }

  // Whether `row` binds every name of `names` (as a node, relationship, path or value).
  static bool binds_all(const ResultRow& row, const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
      return binds_as_node_or_value(row, name) || row.edge_binding(name) != nullptr ||
             row.path_binding(name) != nullptr;
    });
  }

  bool skip_fixed_path_;
  const Predicate* where_ = nullptr;
  std::vector<std::string> where_names_;
  std::optional<PassingMatches> passing_;
  const Predicate* filter_ = nullptr;
  std::vector<std::string> filter_names_;
  absl::flat_hash_map<const PatternMatch*, bool> filter_memo_;
  ResultRow filter_row_;
  // The first pattern joined (1 when the rows are the clause's own first pattern's).
  std::size_t first_ = 0;
  // Rows made so far by each pattern before the last (a LaterParts joiner only).
  std::vector<std::uint64_t> level_totals_;
  bool held_ = true;
  // Charges rows of the join; those handed to the visitor (not held here) only while held_.
  void charge_handed(std::uint64_t counted, std::uint64_t added, bool handed = true) const {
    if (held_ || !handed) charge_row_budget(budget_of(exec_), counted, added, "MATCH join");
  }
  std::uint64_t loop_ = 0;
  ResultRow scratch_;
  ScratchPlaces places_;
  std::vector<bool> places_needed_;
  absl::flat_hash_map<const MatchResult*, MatchRuns> runs_;
};

std::vector<ResultRow> join_regime(CypherExecutor& exec, const MatchClause& clause,
                                   std::vector<ResultRow> incoming, const Predicate* where,
                                   bool several) {
  RowJoiner joiner(exec, clause, incoming.size(), where, several);
  std::vector<ResultRow> result;
  std::uint64_t total = 0;
  for (ResultRow& incoming_row : incoming) {
    if (joiner.done(total)) break;
    joiner.extend(std::move(incoming_row), result, total);
  }
  return result;
}

}  // namespace

ExpandOutcome expand_match(CypherExecutor& exec, const MatchClause& clause,
                           const std::vector<PatternElement>& pattern,
                           std::optional<std::uint64_t> limit,
                           std::optional<std::uint64_t> limit_hint, const Predicate* where,
                           const std::optional<std::string>& dedup_key,
                           const std::vector<std::size_t>* chain) {
  const RowPatternSeed seed = seed_fresh_pattern(exec, clause, pattern);
  const std::vector<PatternElement>& elements = seed.elements(pattern);
  const NodeBindingList& outer = seed.outer;

  PatternMatcher m;
  set_up_for_statement(m, exec, outer);
  m.distinct_var = dedup_key;
  if (!max_work_units(exec)) m.ceiling = std::make_pair(std::string("MATCH expansion"), kRowSafetyCeiling);

  bool paths_bound = false;
  if (where != nullptr && clause.patterns.size() == 1) {
    for (const PathAssignment& a : clause.path_assignments) {
      if (!a.is_shortest_path && predicate_mentions_variable(*where, a.variable)) paths_bound = true;
    }
  }

  // The hidden paths of a match (its fixed-length part, the paths of its anonymous
  // variable-length relationships) serve named paths and the relationship uniqueness across the
  // clause's patterns only; without either, rows need not carry (and copy) them. The matcher
  // still keeps a walk's relationships apart from the pattern's others while it matches.
  const bool with_fixed_path =
      has_plain_named_path(clause) || (chain == nullptr && several_relationship_patterns(clause.patterns));
  std::vector<ResultRow> rows;
  absl::flat_hash_set<std::uint32_t> seen;
  std::uint64_t step = 0;
  if ((clause.patterns.size() == 1 || chain != nullptr) &&
      first_match_walk_applies(exec, clause, limit, limit_hint, where, paths_bound)) {
    m.distinct_var.reset();
    return first_match_rows(exec, m, elements, clause.first_match_keys, where, with_fixed_path, chain);
  }
  // Turns matches [from, end) into rows; true once the limit hint has its rows, false when the
  // deduplication turned out unsound (the caller answers DedupInvalidated).
  bool invalidated = false;
  ResultRow row;
  std::optional<NodeCheckMemo> memo;
  if (where != nullptr) memo.emplace(exec, *where);
  auto consume = [&](const std::vector<PatternMatch>& matches, std::size_t from) {
    for (std::size_t k = from; k < matches.size(); ++k) {
      const PatternMatch& match = matches[k];
      check_loop_limits(exec, step++);
      std::optional<std::uint32_t> remembered;
      bool duplicate = false;
      if (clause.distinct_node_hint) {
        for (const auto& [name, b] : match.bindings) {
          if (name != clause.distinct_node_hint->var) continue;
          if (auto node = b.node_index()) {
            duplicate = seen.contains(*node);
            remembered = node;
          }
          break;
        }
      }
      if (duplicate) continue;
      // A match the WHERE drops leaves its lists to the next one.
      rebind_row_to_match(exec, row, match, elements, with_fixed_path, with_fixed_path);
      if (paths_bound) bind_path_assignments(exec, clause, row);
      if (where != nullptr) {
        const Truth truth = memo->judge(exec, *where, row);
        if (truth != Truth(true)) {
          if (dedup_key) {
            invalidated = true;
            return true;
          }
          continue;
        }
      }
      if (remembered) seen.insert(*remembered);
      charge_row_budget(budget_of(exec), rows.size(), 1, "MATCH");
      rows.push_back(std::move(row));
      if (limit_hint && rows.size() >= *limit_hint) return true;
    }
    return false;
  };

  // A filtered match that wants only a few rows: the matcher's answer under a cap is the first
  // matches of its full answer, in the same order, so the matches are produced in growing
  // prefixes and filtered as they come until the hint has its rows or the matches run out. Each
  // prefix repeats the one before it; growing eightfold keeps that under a seventh of the work.
  // The first prefix holds just the rows wanted: where the pattern's own conditions already
  // carry the WHERE (a pushed comparison stays as a residual), it is all the match needs.
  if (where != nullptr && limit_hint && !limit && !dedup_key) {
    std::uint64_t cap = std::max<std::uint64_t>(64, *limit_hint);
    std::size_t evaluated = 0;
    for (;;) {
      m.max_matches = cap;
      MatchResult found = m.run_with_retry(elements);
      if (!found.ok()) throw EngineError::cypher_execution(std::move(*found.error));
      const bool complete = found.matches.size() < cap;
      const bool full = consume(found.matches, evaluated);
      if (full || complete) {
        charge_work_units(budget_of(exec), found.matches.size(), "MATCH expansion");
        return rows;
      }
      evaluated = found.matches.size();
      cap = prefix_cap_product(cap, 8);
    }
  }

  m.max_matches = limit;
  // A pushed WHERE judges each match as the matcher makes it: with no work budget nothing is
  // charged per row. A WHERE that may fail keeps its first failure (other than a deadline,
  // Ctrl-C or budget, which stop the statement at once) until the matcher is done, and no row is
  // bound after it: a failure of the matcher comes first, as when every match is judged
  // afterwards, so the rows and the failures are those of that order.
  const bool judged_as_made = where != nullptr && !limit_hint && !max_work_units(exec);
  if (!limit && !dedup_key && (where == nullptr || judged_as_made) && !clause.distinct_node_hint &&
      !paths_bound) {
    // Every match becomes a row: each is bound as the matcher makes it, so the matches are
    // never held all at once. The matcher's own ceiling stops a run before the rows pass it.
    const bool where_may_fail = where != nullptr && predicate_may_fail(*where);
    std::exception_ptr where_failure;
    std::uint64_t made = 0;
    const std::function<void(const PatternMatch&)> sink = [&](const PatternMatch& match) {
      check_loop_limits(exec, step++);
      ++made;
      if (where_failure) return;
      rebind_row_to_match(exec, row, match, elements, with_fixed_path, with_fixed_path);
      if (where != nullptr &&
          !passes_where_keeping_failure(exec, *memo, *where, row, where_may_fail, where_failure)) {
        return;
      }
      rows.push_back(std::move(row));
    };
    MatchResult found = m.find_matches(elements, /*unbounded=*/false, &sink);
    if (!found.ok()) throw EngineError::cypher_execution(std::move(*found.error));
    charge_work_units(budget_of(exec), made, "MATCH expansion");
    if (where_failure) std::rethrow_exception(where_failure);
    charge_row_budget(budget_of(exec), 0, rows.size(), "MATCH");
    return rows;
  }
  MatchResult found = m.run_with_retry(elements);
  if (!found.ok()) throw EngineError::cypher_execution(std::move(*found.error));
  charge_work_units(budget_of(exec), found.matches.size(), "MATCH expansion");
  if (where == nullptr || dedup_key) {
    std::size_t n = found.matches.size();
    if (limit_hint) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *limit_hint));
    rows.reserve(n);
  }
  if (clause.distinct_node_hint && !found.matches.empty()) {
    seen.reserve(std::min<std::size_t>(found.matches.size(), 10000));
  }
  consume(found.matches, 0);
  if (invalidated) return DedupInvalidated{};
  if (where == nullptr && limit_hint && rows.size() > *limit_hint) {
    rows.resize(static_cast<std::size_t>(*limit_hint));
  }
  return rows;
}

RowSet CypherExecutor::execute_match(const MatchClause& clause, RowSet rows, const Predicate* pushdown) {
  if (!clause.path_assignments.empty() && clause.path_assignments[0].is_shortest_path) {
    return execute_shortest_path(*this, clause.patterns, clause.path_assignments[0], std::move(rows),
                                 pushdown);
  }
  // A WHERE the pattern decides is not judged again; the limit the clause carries then bounds
  // the matches themselves.
  pushdown = where_left_to_judge(*this, clause, pushdown);
  const std::optional<std::uint64_t> hint = pushdown != nullptr ? std::nullopt : clause.limit_hint;
  const std::optional<std::uint64_t> limit = effective_match_limit(*this, hint);
  const bool several = several_relationship_patterns(clause.patterns);

  std::vector<ResultRow> result;
  bool paths_bound = false;
  if (!rows.rows.empty()) {
    result = join_regime(*this, clause, std::move(rows.rows), pushdown, several);
  } else if (!clause.patterns.empty()) {
    result = fresh_regime(*this, clause, pushdown, limit, several, paths_bound);
  }
  if (!paths_bound && has_plain_named_path(clause)) {
    std::uint64_t step = 0;
    for (ResultRow& row : result) {
      check_loop_limits(*this, step++);
      bind_path_assignments(*this, clause, row);
    }
  }
  final_row_check(*this, result.size());
  RowSet out;
  out.rows = std::move(result);
  out.columns = std::move(rows.columns);
  return out;
}

bool join_judges_where(const CypherExecutor& exec, const MatchClause& clause, const Predicate& where) {
  // Judged row by row and unable to fail, the WHERE keeps the rows the WHERE step would keep,
  // in their order. A work budget counts the joined rows before it, a limit hint the rows
  // after it; a named path is bound only once the rows are made.
  return joinable_where_filter(where) && !max_work_units(exec) && clause.path_assignments.empty() &&
         !clause.limit_hint && !clause.distinct_node_hint && !clause.distinct_limit_hint &&
         clause.first_match_keys.empty() && !clause.patterns.empty();
}

bool match_join_streams(const CypherExecutor& exec, const MatchClause& clause, const RowSet& rows) {
  // The stream gives the rows of execute_match in its order. Left out: shortest paths and
  // the limit hint (their own roads), and a work budget, whose final count over all rows must
  // be taken before any later clause runs.
  // Without incoming rows the MATCH is a fresh one.
  if (rows.rows.empty()) return fresh_match_streams(exec, clause);
  if (clause.patterns.empty() || clause.limit_hint) return false;
  if (!clause.path_assignments.empty() && clause.path_assignments[0].is_shortest_path) return false;
  if (exec.budget && exec.budget->max_work_units) return false;
  return true;
}

namespace {

// The incoming rows of a streamed join: full rows, or rows kept by their values (each loaded
// into one held row in turn).
struct JoinStreamState {
  std::vector<ResultRow> incoming;
  CompactRows compact;
  bool from_compact = false;
  ResultRow held;
  std::size_t incoming_count = 0;
  std::size_t next_incoming = 0;
  std::vector<ResultRow> buffer;
  std::size_t next_out = 0;
  std::uint64_t total = 0;
  std::unique_ptr<RowJoiner> joiner;
};

RowStream join_stream(CypherExecutor& exec, const MatchClause& clause,
                      std::shared_ptr<JoinStreamState> state, std::vector<std::string> columns,
                      const Predicate* filter);
RowStream fresh_stream(CypherExecutor& exec, const MatchClause& clause, std::vector<std::string> columns,
                       const Predicate* filter);

}  // namespace

RowStream stream_match_join(CypherExecutor& exec, const MatchClause& clause, RowSet rows,
                            const Predicate* filter) {
  if (rows.rows.empty()) return fresh_stream(exec, clause, std::move(rows.columns), filter);
  auto state = std::make_shared<JoinStreamState>();
  state->incoming = std::move(rows.rows);
  state->incoming_count = state->incoming.size();
  return join_stream(exec, clause, std::move(state), std::move(rows.columns), filter);
}

RowStream stream_compact_join(CypherExecutor& exec, const MatchClause& clause, CompactRows rows,
                              const Predicate* filter) {
  auto state = std::make_shared<JoinStreamState>();
  state->incoming_count = rows.size();
  state->compact = std::move(rows);
  state->from_compact = true;
  state->held = state->compact.prepare();
  return join_stream(exec, clause, std::move(state), {}, filter);
}

namespace {

RowStream join_stream(CypherExecutor& exec, const MatchClause& clause,
                      std::shared_ptr<JoinStreamState> state, std::vector<std::string> columns,
                      const Predicate* filter) {
  state->joiner = std::make_unique<RowJoiner>(exec, clause, state->incoming_count, nullptr,
                                              several_relationship_patterns(clause.patterns));
  const bool named_paths = has_plain_named_path(clause);
  // The WHERE as its own step judges the folded condition.
  std::shared_ptr<const Predicate> folded;
  if (filter != nullptr) {
    std::optional<Predicate> f = fold_constant_predicate(exec, *filter);
    folded = std::make_shared<const Predicate>(f ? std::move(*f) : *filter);
  }
  if (!named_paths) state->joiner->prefilter_last_matches(folded.get());
  auto kept = [&exec, folded](const ResultRow& row) {
    if (!folded) return true;
    const Truth truth = exec.evaluate_predicate(*folded, row);
    return truth.has_value() && *truth;
  };
  RowStream out;
  out.columns = std::move(columns);
  out.next = [state, &exec, &clause, named_paths, kept]() -> std::optional<ResultRow> {
    for (;;) {
      while (state->next_out >= state->buffer.size()) {
        if (state->next_incoming >= state->incoming_count) return std::nullopt;
        state->buffer.clear();
        state->next_out = 0;
        ResultRow row;
        if (state->from_compact) {
          state->compact.load(state->next_incoming++, state->held);
          row = state->held;
        } else {
          row = std::move(state->incoming[state->next_incoming++]);
        }
        state->joiner->extend(std::move(row), state->buffer, state->total);
      }
      ResultRow row = std::move(state->buffer[state->next_out++]);
      if (named_paths) bind_path_assignments(exec, clause, row);
      if (kept(row)) return row;
    }
  };
  out.visit = [state, &exec, &clause, named_paths, kept, folded](const RowVisitor& visit) {
    std::function<void(ResultRow&)> prepare;
    if (named_paths) prepare = [&](ResultRow& row) { bind_path_assignments(exec, clause, row); };
    RowVisitor filtered;
    if (folded) {
      filtered = [&](const ResultRow& row) {
        if (kept(row)) visit(row);
      };
    }
    const RowVisitor& to = folded ? filtered : visit;
    state->joiner->hand_on_unheld();
    while (state->next_incoming < state->incoming_count) {
      if (state->from_compact) {
        state->compact.load(state->next_incoming++, state->held);
        state->joiner->visit(state->held, to, prepare, state->total);
        continue;
      }
      ResultRow row = std::move(state->incoming[state->next_incoming++]);
      state->joiner->visit(std::move(row), to, prepare, state->total);
    }
  };
  if (!named_paths && state->joiner->weighs_runs()) {
    out.weighted_visit = [state, kept, folded](const std::vector<std::string>& needed,
                                               const WeightedRowVisitor& visit) {
      // The filter reads the row too: its names decide the runs as well.
      const std::vector<std::string> names = names_deciding_runs(needed, folded.get());
      WeightedRowVisitor filtered;
      if (folded) {
        filtered = [&](const ResultRow& row, std::uint64_t weight) {
          if (kept(row)) visit(row, weight);
        };
      }
      const WeightedRowVisitor& to = folded ? filtered : visit;
      state->joiner->hand_on_unheld();
      while (state->next_incoming < state->incoming_count) {
        if (state->from_compact) {
          state->compact.load(state->next_incoming++, state->held);
          state->joiner->visit_runs(state->held, to, &names, {}, state->total);
          continue;
        }
        ResultRow row = std::move(state->incoming[state->next_incoming++]);
        state->joiner->visit_runs(std::move(row), to, &names, {}, state->total);
      }
    };
  }
  return out;
}

}  // namespace

bool fresh_match_streams(const CypherExecutor& exec, const MatchClause& clause) {
  if (clause.patterns.empty() || !clause.path_assignments.empty()) return false;
  if (clause.limit_hint || clause.distinct_limit_hint || clause.distinct_node_hint) return false;
  if (!clause.first_match_keys.empty() || max_work_units(exec)) return false;
  // The later patterns are matched for each row of the first as it comes, where the ordinary
  // road matches them for all its rows in turn: a pattern condition that can fail would fail
  // on another row first.
  return clause.patterns.size() == 1 ||
         !any_pattern_property_expression(clause.patterns,
                                          [](const Expression& e) { return expression_may_fail(e); });
}

bool fresh_match_join_streams(const CypherExecutor& exec, const MatchClause& first,
                              const MatchClause& join) {
  // No work budget (fresh_match_streams): the rows of the first MATCH meet only the ceiling,
  // which the fresh stream checks once they are all made, as the ordinary road does.
  if (!fresh_match_streams(exec, first)) return false;
  if (join.patterns.empty() || join.limit_hint) return false;
  return join.path_assignments.empty() || !join.path_assignments[0].is_shortest_path;
}

namespace {

// The rows of a fresh MATCH of several patterns, in the order of the ordinary road: each row of
// the first pattern, as the matcher makes it, meets the early checks and is joined by the later
// patterns at once (relationships kept unique across the patterns), so that no pattern's rows
// are ever held all at once. With `needed`, runs of the last pattern's rows that bind those
// names alike come as one weighted row (see RowJoiner::visit_runs). Only the rows `filter`
// (which cannot fail and calls nothing volatile, or none) keeps are handed to `visit`.
// Where the second pattern is one hop from a node of the first (LastHop), its rows are joined
// by that node (LastHopJoin): counted where nothing needed is bound by the hop, grouped where
// `any_order` (what a consumer whose result does not depend on the order of its rows reads) holds
// nothing of the first pattern but the node, and `keys` (where given: what decides the order of
// the consumer's groups) only the node. `held`: whether `visit` holds the rows (then they count
// against the row ceiling here).
void visit_fresh_parts(CypherExecutor& exec, const MatchClause& clause, const Predicate* filter,
                       const std::vector<std::string>* needed, const WeightedRowVisitor& visit,
                       bool held, const std::vector<std::string>* any_order = nullptr,
                       const std::vector<std::string>* keys = nullptr) {
  RowJoiner joiner(exec, clause, RowJoiner::LaterParts{});
  if (!held) joiner.hand_on_unheld();
  // A filter reading only what the first pattern binds is judged on each of its rows alone: the
  // joins only add bindings, so the joined rows would all give the same answer.
  const bool first_decides = filter != nullptr && first_pattern_binds_reads(clause, *filter);
  if (!first_decides) joiner.prefilter_last_matches(filter);
  std::optional<LastHopJoin> hop_join;
  if (needed != nullptr && (filter == nullptr || first_decides) && joiner.weighs_last_matches()) {
    if (std::optional<LastHop> hop = last_hop_of(clause)) {
      const auto outside = [&](const std::string& name) { return name != hop->meets && !hop->binds(name); };
      if (std::none_of(needed->begin(), needed->end(), [&](const std::string& name) { return hop->binds(name); })) {
        hop_join.emplace(*hop, LastHopJoin::Way::Counted);
      } else if (any_order != nullptr && std::none_of(any_order->begin(), any_order->end(), outside) &&
                 (keys == nullptr ||
                  std::all_of(keys->begin(), keys->end(), [&](const std::string& k) { return k == hop->meets; }))) {
        hop_join.emplace(*hop, LastHopJoin::Way::Grouped);
      }
    }
  }
  const EarlyCheckPlan early(exec, clause);
  const bool several = several_relationship_patterns(clause.patterns);
  std::vector<std::uint32_t> used;
  std::uint64_t first_rows = 0;
  std::uint64_t total = 0;
  // Otherwise a first row that binds every name the filter reads is judged too, and so is each
  // joined row.
  std::vector<std::string> filter_names;
  if (filter != nullptr) {
    NameSet read;
    collect_predicate_variables(*filter, read);
    filter_names.assign(read.begin(), read.end());
  }
  const auto binds = [](const ResultRow& row, const std::string& name) {
    return row.node_binding(name).has_value() || row.edge_binding(name) != nullptr ||
           row.path_binding(name) != nullptr || row.projected_value(name) != nullptr;
  };
  const auto holds = [&](const ResultRow& row) {
    const Truth truth = exec.evaluate_predicate(*filter, row);
    return truth.has_value() && *truth;
  };
  WeightedRowVisitor judged;
  if (filter != nullptr && !first_decides) {
    judged = [&](const ResultRow& row, std::uint64_t weight) {
      if (holds(row)) visit(row, weight);
    };
  }
  const WeightedRowVisitor& to = judged ? judged : visit;
  const auto join_hop = [&](const ResultRow& base, FunctionRef<std::uint64_t(const PatternMatch&)> weight_of) {
    joiner.visit_last_weighted(base, weight_of, visit, *needed, total);
  };
  const auto counted = [&](const ResultRow& row, std::uint64_t weight) {
    joiner.charge_joined(weight, total);
    to(row, weight);
  };
  visit_fresh_rows(exec, clause, [&](const ResultRow& row, bool, const PatternMatch& match) {
    if (early.any_after(0)) {
      check_loop_limits(exec, first_rows++);
      if (!early.keeps(exec, 0, row)) return;
    }
    if (filter != nullptr &&
        std::all_of(filter_names.begin(), filter_names.end(),
                    [&](const std::string& name) { return binds(row, name); }) &&
        !holds(row)) {
      return;
    }
    used.clear();
    if (several) match_relationship_slots(match, used);
    if (hop_join) {
      if (hop_join->take(row, used, join_hop, counted)) return;
      hop_join->flush(join_hop);
    }
    joiner.visit_first_row(row, used, to, needed, total);
  });
  if (hop_join) hop_join->flush(join_hop);
  if (held) final_row_check(exec, total);
}

// The rows of a fresh MATCH, kept where `filter` holds (a WHERE that joinable_where_filter
// accepts, or none), as a stream.
RowStream fresh_stream(CypherExecutor& exec, const MatchClause& clause, std::vector<std::string> columns,
                       const Predicate* filter) {
  std::shared_ptr<const Predicate> folded;
  if (filter != nullptr) {
    std::optional<Predicate> f = fold_constant_predicate(exec, *filter);
    folded = std::make_shared<const Predicate>(f ? std::move(*f) : *filter);
  }
  auto kept = [&exec, folded](const ResultRow& row) {
    if (!folded) return true;
    const Truth truth = exec.evaluate_predicate(*folded, row);
    return truth.has_value() && *truth;
  };
  RowStream out;
  out.columns = std::move(columns);
  // Pulled one by one, the rows are those of the ordinary road.
  out.next = [&exec, &clause, kept, rows = std::optional<std::vector<ResultRow>>(),
              next = std::size_t{0}]() mutable -> std::optional<ResultRow> {
    if (!rows) {
      RowSet all = exec.execute_match(clause, RowSet{}, nullptr);
      rows = std::move(all.rows);
    }
    while (next < rows->size()) {
      ResultRow& row = (*rows)[next++];
      if (kept(row)) return std::move(row);
    }
    return std::nullopt;
  };
  if (clause.patterns.size() == 1) {
    out.visit = [&exec, &clause, kept](const RowVisitor& visit) {
      visit_fresh_rows(
          exec, clause,
          [&](const ResultRow& row, bool, const PatternMatch&) {
            if (kept(row)) visit(row);
          },
          /*anonymous_paths=*/false);
    };
    return out;
  }
  out.visit = [&exec, &clause, folded](const RowVisitor& visit) {
    visit_fresh_parts(exec, clause, folded.get(), nullptr,
                      [&](const ResultRow& row, std::uint64_t) { visit(row); }, false);
  };
  out.weighted_visit = [&exec, &clause, folded](const std::vector<std::string>& needed,
                                               const WeightedRowVisitor& visit) {
    // The filter reads the row too: its names decide the runs as well.
    const std::vector<std::string> names = names_deciding_runs(needed, folded.get());
    visit_fresh_parts(exec, clause, folded.get(), &names, visit, false);
  };
  out.unordered_visit = [&exec, &clause, folded](const std::vector<std::string>& needed,
                                                const WeightedRowVisitor& visit) {
    const std::vector<std::string> names = names_deciding_runs(needed, folded.get());
    visit_fresh_parts(exec, clause, folded.get(), &names, visit, false, &needed);
  };
  out.keyed_visit = [&exec, &clause, folded](const std::vector<std::string>& needed,
                                            const std::vector<std::string>& keys, const WeightedRowVisitor& visit) {
    const std::vector<std::string> names = names_deciding_runs(needed, folded.get());
    visit_fresh_parts(exec, clause, folded.get(), &names, visit, false, &needed, &keys);
  };
  return out;
}

}  // namespace

CompactRows fresh_compact_rows(CypherExecutor& exec, const MatchClause& clause, const Predicate* where) {
  CompactRows rows;
  if (clause.patterns.size() > 1) {
    TOVLEX_CHECK(where == nullptr, "a WHERE judged with the rows of a fresh MATCH of one pattern only");
    visit_fresh_parts(exec, clause, nullptr, nullptr,
                      [&](const ResultRow& row, std::uint64_t) { rows.add(row); }, true);
    return rows;
  }
  visit_fresh_rows(
      exec, clause,
      [&](const ResultRow& row, bool same_names, const PatternMatch&) {
        if (same_names) {
          rows.add_alike(row);
        } else {
          rows.add(row);
        }
      },
      /*anonymous_paths=*/false, where);
  return rows;
}

RowStream stream_fresh_match(CypherExecutor& exec, const MatchClause& clause) {
  return fresh_stream(exec, clause, {}, nullptr);
}

}  // namespace tovlex::cypher
