#include "engine/languages/cypher/executor/pipeline/clause_pipeline.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/languages/cypher/ast/output_columns.h"
#include "engine/languages/cypher/executor/aggregation/streaming_handoff.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/explain_rows.h"
#include "engine/languages/cypher/executor/load_csv/load_csv_pipeline.h"
#include "engine/languages/cypher/executor/match_clause/match_join.h"
#include "engine/languages/cypher/executor/pipeline/ordering.h"
#include "engine/languages/cypher/executor/pipeline/reading_chain.h"
#include "engine/languages/cypher/executor/pipeline/sorted_driver_top_k.h"
#include "engine/languages/cypher/executor/pipeline/projection.h"
#include "engine/languages/cypher/executor/pipeline/streamed_with.h"
#include "engine/languages/cypher/executor/pipeline/subqueries.h"
#include "engine/languages/cypher/executor/fused/fused_node_scan_rows.h"
#include "engine/languages/cypher/executor/fused/fused_node_scan_topk.h"
#include "engine/languages/cypher/executor/fused/text_retrieval.h"
#include "engine/languages/cypher/executor/fused/relationship_vector_head_route.h"
#include "engine/languages/cypher/executor/fused/vector_head_route.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/util/error.h"

namespace tovlex::cypher::pipeline {
namespace {

using Clock = std::chrono::steady_clock;

// A first clause of these kinds computes from nothing and runs over one empty row.
bool seeded_kind(const Clause& c) {
  return c.is<Clause::Filter>() || c.is<Clause::Return>() || c.is<Clause::With>() ||
         c.is<Clause::Unwind>() || c.is<Clause::Call>() || c.is<Clause::CallSubquery>() ||
         c.is<Clause::FusedOrderByTopK>() || c.is<Clause::FusedVectorScoreTopK>();
}

// Whether charge_row_budget passes for `rows` rows, so that the step's label is built only for
// the failure's text.
bool row_budget_fits(const WorkBudget& budget, std::uint64_t rows) noexcept {
  return rows <= (budget.max_work_units ? *budget.max_work_units : kRowSafetyCeiling);
}

std::uint64_t elapsed_us(Clock::time_point start) {
  const Clock::time_point now = Clock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
}

// Whether the WHERE after a first MATCH of several patterns may filter the first pattern's rows
// before the later patterns are joined to them: the planner allows it, and the WHERE reads only
// the nodes and single relationships the first pattern binds and cannot fail. A join only
// extends each row, so the rows that pass are those the WHERE would keep after the joins, in the
// same order. Left out: named paths, the limit and DISTINCT hints (roads of their own) and a
// work budget, whose counts of the first pattern's rows would change.
bool where_reads_first_pattern_only(const CypherExecutor& exec, const MatchClause& m,
                                    const Predicate& where) {
  if (!m.where_on_first_pattern || m.patterns.size() < 2 || !m.path_assignments.empty() ||
      m.limit_hint || m.distinct_node_hint || m.distinct_limit_hint || m.where_clause) {
    return false;
  }
  if (exec.budget && exec.budget->max_work_units) return false;
  return !predicate_may_fail(where) && first_pattern_binds_reads(m, where);
}

template <class T>
void bind_named(NamedBindings<T>& list, const std::string& name, const T& value) {
  for (auto& entry : list) {
    if (entry.name == name) {
      entry.value = value;
      return;
    }
  }
  list.push_back(NamedBinding<T>{name, value});
}

template <class T>
const T* find_named(const NamedBindings<T>& list, const std::string& name) {
  for (const auto& entry : list) {
    if (entry.name == name) return &entry.value;
  }
  return nullptr;
}

// A WITH inside a subquery body: its WHERE may read the imported variables, which the
// projection alone would drop, so they are bound again before the filter runs.
RowSet run_seeded_with(CypherExecutor& exec, const WithClause& clause, RowSet rows,
                       const PipelineOptions& options) {
  WithClause without_where = clause;
  without_where.where_clause.reset();
  RowSet out = execute_with(exec, without_where, std::move(rows));
  bind_imports_into_rows(out.rows, *options.seed_row, options.imports);
  if (clause.where_clause) {
    std::vector<std::string> columns = std::move(out.columns);
    out = exec.execute_where(clause.where_clause->predicate, std::move(out));
    out.columns = std::move(columns);
  }
  return out;
}

bool is_return_star(const ReturnClause& clause) {
  return clause.items.size() == 1 && clause.items.front().expression.is<Expression::Star>() &&
         !clause.items.front().alias;
}

RowSet run_return(CypherExecutor& exec, const CypherQuery& query, std::size_t i,
                  const ReturnClause& clause, RowSet rows, const PipelineOptions& options) {
  std::vector<std::string> carry = order_by_variables_after(query.clauses, i);
  const std::vector<std::string>* carry_ptr = carry.empty() ? nullptr : &carry;
  if (options.mode == SubqueryMode::None || !is_return_star(clause))
    return execute_projection(exec, clause, std::move(rows), carry_ptr);

  // Inside a subquery body RETURN * returns the body's statically known columns, the same ones
  // the CALL announced before running it, whatever the first row happens to bind.
  const std::vector<std::string> none;
  OutputColumns columns =
      check_union_columns(query.clauses, options.imports, options.seed_row ? options.imports : none);
  if (columns.error) throw EngineError::cypher_execution(*columns.error);
  ReturnClause explicit_items = clause;
  explicit_items.items.clear();
  for (const std::string& name : columns.columns)
    explicit_items.items.push_back(ReturnItem{Expression::Variable{name}, name});
  return execute_projection(exec, explicit_items, std::move(rows), carry_ptr);
}

// MATCH [WHERE] RETURN|WITH DISTINCT ... [SKIP s] LIMIT n, with the MATCH's distinct limit hint
// h = s + n: the match runs over growing prefixes of its matches (the matches under a row cap
// are the first ones of the full answer, in its order) and each prefix is projected, until the
// projection has h distinct rows or the matches run out. The SKIP and LIMIT then cut as before.
RowSet distinct_over_prefixes(CypherExecutor& exec, const CypherQuery& query, const MatchClause& match,
                              const Predicate* pushdown, std::size_t projection,
                              const PipelineOptions& options) {
  const std::uint64_t wanted = *match.distinct_limit_hint;
  std::uint64_t cap = std::max<std::uint64_t>(1024, wanted > (std::uint64_t{1} << 60) ? wanted : wanted * 4);
  MatchClause bounded = match;
  bounded.distinct_limit_hint.reset();
  const Clause& clause = query.clauses[projection];
  for (;;) {
    bounded.limit_hint = cap;
    RowSet matched = exec.execute_match(bounded, RowSet{}, pushdown);
    const bool complete = matched.rows.size() < cap;
    RowSet projected;
    if (const auto* r = clause.as<Clause::Return>()) {
      projected = run_return(exec, query, projection, r->clause, std::move(matched), options);
    } else {
      projected = execute_clause(exec, clause, std::move(matched));
    }
    if (complete || projected.rows.size() >= wanted) return projected;
    cap = cap > (std::uint64_t{1} << 60) ? std::numeric_limits<std::uint64_t>::max() : cap * 8;
  }
}

}  // namespace

void bind_imports_into_rows(std::vector<ResultRow>& rows, const ResultRow& seed,
                            const std::vector<std::string>& names) {
  for (ResultRow& row : rows) {
    for (const std::string& name : names) {
      if (const auto* n = find_named(seed.nodes, name)) bind_named(row.nodes, name, *n);
      if (const auto* e = find_named(seed.edges, name)) bind_named(row.edges, name, *e);
      if (const auto* p = find_named(seed.paths, name)) bind_named(row.paths, name, *p);
      if (const auto* v = find_named(seed.projected, name)) bind_named(row.projected, name, *v);
    }
  }
}

std::vector<std::string> order_by_variables_after(std::span<const Clause> clauses,
                                                  std::size_t i) {
  std::vector<std::string> names;
  if (i + 1 >= clauses.size()) return names;
  const auto* order = clauses[i + 1].as<Clause::OrderBy>();
  if (order == nullptr) return names;
  for (const OrderItem& item : order->clause.items) {
    NameSet used;
    collect_expression_variables(item.expression, used);
    for (const std::string& name : used) {
      bool seen = false;
      for (const std::string& n : names) seen = seen || n == name;
      if (!seen) names.push_back(name);
    }
  }
  return names;
}

RowSet clause_pipeline(CypherExecutor& exec, const CypherQuery& query, RowSet rows,
                       const PipelineOptions& options) {
  const std::vector<Clause>& clauses = query.clauses;
  if (clauses.empty()) return rows;
  if (clauses.front().is<Clause::LoadCsv>()) return run_load_csv_pipeline(exec, query, options);

  std::vector<bool> consumed(clauses.size(), false);
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (consumed[i]) continue;
    const Clause& clause = clauses[i];
    check_deadline_and_cancel(exec.deadline, exec.cancel_flag());

    // MATCH (v:Label) straight into a fused BM25 top-k: the text index may answer from the
    // label's nodes without a row per node.
    if (i == 0 && clauses.size() > 1 && !options.seed_row && !query.profile) {
      const auto* m = clause.as<Clause::Match>();
      const auto* fused = clauses[1].as<Clause::FusedTextBm25TopK>();
      if (m != nullptr && fused != nullptr) {
        if (std::optional<RowSet> answered =
                execute_text_retrieval_over_label(exec, m->clause, *fused)) {
          rows = std::move(*answered);
          consumed[1] = true;
          charge_row_budget(budget_of(exec), 0, rows.rows.size(), "FusedTextBm25TopK");
          continue;
        }
      }
    }

    // A one-hop MATCH or MATCH (v:Label) straight into a descending vector top-k: the
    // relationship stores or the label's store may be searched without a row per candidate.
    if (i == 0 && clauses.size() > 1 && !options.seed_row && !query.profile) {
      const auto* m = clause.as<Clause::Match>();
      const auto* fused = clauses[1].as<Clause::FusedVectorScoreTopK>();
      if (m != nullptr && fused != nullptr) {
        std::optional<RowSet> answered = execute_relationship_vector_head(exec, m->clause, *fused);
        if (!answered) answered = execute_vector_score_over_label(exec, m->clause, *fused);
        if (answered) {
          rows = std::move(*answered);
          consumed[1] = true;
          charge_row_budget(budget_of(exec), 0, rows.rows.size(), "vector retrieval");
          continue;
        }
      }
    }

    // A SKIP of a literal count right after the node-scan top-k (whose limit counts the skipped
    // rows too) is done by the scan: the rows it drops are never projected.
    if (const auto* top = clause.as<Clause::FusedNodeScanTopK>();
        top != nullptr && !query.profile && !options.seed_row) {
      if (const std::optional<std::uint64_t> skip = literal_skip_after(clauses, i)) {
        rows = execute_fused_node_scan_top_k(exec, *top, *skip);
        consumed[i + 1] = true;
        if (!row_budget_fits(budget_of(exec), rows.rows.size())) {
          charge_row_budget(budget_of(exec), 0, rows.rows.size(), executor::clause_operator_label(clause));
        }
        continue;
      }
    }

    const bool is_match = clause.is<Clause::Match>();
    if (i > 0 && rows.rows.empty() && (is_match || clause.is<Clause::OptionalMatch>())) {
      // Nothing to extend: a MATCH over no rows yields no rows.
      if (options.profile)
        options.profile->push_back(ProfileRow{executor::clause_operator_label(clause), 0, 0, 0});
      continue;
    }
    if (i == 0 && rows.rows.empty() && seeded_kind(clause)) rows.rows.emplace_back();

    // ORDER BY ... LIMIT over MATCH clauses sorted first by one node's values: those nodes are
    // walked in that order until no later one can give a row that is kept.
    if (i == 0 && exec.streaming && !query.profile && !options.seed_row &&
        options.mode == SubqueryMode::None && rows.rows.empty()) {
      if (std::optional<StreamedReads> walked = run_sorted_driver_top_k(exec, clauses)) {
        rows = std::move(walked->rows);
        for (std::size_t k = 1; k <= walked->done_through; ++k) consumed[k] = true;
        continue;
      }
    }

    // A WHERE right after a first single-pattern MATCH (or one that keeps the first match per
    // key) filters while the matcher builds rows.
    std::optional<Predicate> pushdown;
    bool fused_where = false;
    if (is_match && rows.rows.empty() && i + 1 < clauses.size() &&
        (clause.as<Clause::Match>()->clause.patterns.size() == 1 ||
         !clause.as<Clause::Match>()->clause.first_match_keys.empty())) {
      if (const auto* where = clauses[i + 1].as<Clause::Where>()) {
        // Joined by a MATCH after the WHERE, the rows are kept by their values, judged as here.
        if (exec.streaming && !query.profile && !options.seed_row && i + 2 < clauses.size() &&
            clauses[i + 2].is<Clause::Match>()) {
          if (std::optional<StreamedReads> streamed = stream_reading_chain(exec, clauses, i, rows, consumed)) {
            rows = std::move(streamed->rows);
            for (std::size_t k = i + 1; k <= streamed->done_through; ++k) consumed[k] = true;
            continue;
          }
        }
        consumed[i + 1] = true;
        fused_where = true;
        pushdown = fold_constant_predicate(exec, where->clause.predicate);
      }
    }
    // One after a first MATCH of several patterns filters the first pattern's rows when it
    // reads nothing the later patterns bind.
    if (is_match && !fused_where && rows.rows.empty() && i + 1 < clauses.size() &&
        !options.seed_row) {
      const auto* where = clauses[i + 1].as<Clause::Where>();
      if (where != nullptr &&
          where_reads_first_pattern_only(exec, clause.as<Clause::Match>()->clause,
                                         where->clause.predicate)) {
        // Streamed into a consumer that folds the rows, the WHERE (which cannot fail) keeps the
        // same joined rows in the same order without all of them being built first; judged on
        // each row of the first pattern before the joins, as here.
        if (exec.streaming && !query.profile && joinable_where_filter(where->clause.predicate)) {
          if (std::optional<StreamedReads> streamed =
                  stream_reading_chain(exec, clauses, i, rows, consumed)) {
            rows = std::move(streamed->rows);
            for (std::size_t k = i + 1; k <= streamed->done_through; ++k) consumed[k] = true;
            continue;
          }
        }
        consumed[i + 1] = true;
        fused_where = true;
        pushdown = fold_constant_predicate(exec, where->clause.predicate);
      }
    }

    // An aggregating RETURN or WITH folds its rows group by group instead of grouping them
    // whole, when the projection has a shape the streaming aggregation takes.
    if (exec.streaming && !query.profile && !fused_where &&
        (clause.is<Clause::Return>() || clause.is<Clause::With>())) {
      std::vector<std::string> carry;
      if (clause.is<Clause::Return>()) carry = order_by_variables_after(clauses, i);
      std::optional<StreamingHandoff> handoff = try_streaming_aggregation(
          exec, clauses, i, rows, options.seed_row, carry.empty() ? nullptr : &carry);
      if (!handoff && !options.seed_row &&
          !pipeline::gains_from_parallel_projection(rows.rows.size()) &&
          streams_its_values(clauses, i)) {
        // A WITH of values into a grouping: the grouping reads each row's values as they are
        // made, and the rows are let go of as they are read. Rows enough to be projected in
        // parallel, where the pool has more than one worker, are projected by the WITH itself.
        std::vector<std::string> after;
        if (clauses[i + 1].is<Clause::Return>()) after = order_by_variables_after(clauses, i + 1);
        handoff = aggregate_streamed_values(
            exec, clauses, i,
            [&rows]() {
              RowStream input = stream_of_made_rows(std::move(rows.columns), std::move(rows.rows));
              rows = RowSet();
              return input;
            },
            after.empty() ? nullptr : &after);
      }
      if (handoff) {
        rows = std::move(handoff->rows);
        for (std::size_t k = 1; k < handoff->clauses_taken && i + k < clauses.size(); ++k)
          consumed[i + k] = true;
        if (options.seed_row)
          bind_imports_into_rows(rows.rows, *options.seed_row, options.imports);
        charge_row_budget(budget_of(exec), 0, rows.rows.size(), "streaming pipeline");
        continue;
      }
    }

    // MATCH, OPTIONAL MATCH and WHERE clauses in a row straight into an aggregating RETURN or
    // WITH, a bounded top-k or a RETURN DISTINCT: the step takes the rows as the clauses make
    // them, never all of them at once.
    if (exec.streaming && !query.profile && !options.seed_row && !fused_where) {
      if (std::optional<StreamedReads> streamed =
              stream_reading_chain(exec, clauses, i, rows, consumed)) {
        rows = std::move(streamed->rows);
        for (std::size_t k = i + 1; k <= streamed->done_through; ++k) consumed[k] = true;
        continue;
      }
    }

    if (const auto* m = clause.as<Clause::Match>();
        m != nullptr && m->clause.distinct_limit_hint && i == 0 && rows.rows.empty() &&
        !options.seed_row && options.mode == SubqueryMode::None && !query.profile) {
      const std::size_t projection = fused_where ? i + 2 : i + 1;
      if (projection < clauses.size() &&
          (clauses[projection].is<Clause::Return>() || clauses[projection].is<Clause::With>())) {
        rows = distinct_over_prefixes(exec, query, m->clause, pushdown ? &*pushdown : nullptr,
                                      projection, options);
        consumed[projection] = true;
        charge_row_budget(budget_of(exec), 0, rows.rows.size(), "MATCH");
        continue;
      }
    }

    // A WHERE after a MATCH that joins incoming rows is judged by the join on each row it makes.
    if (is_match && !fused_where && !rows.rows.empty() && i + 1 < clauses.size()) {
      const auto* where = clauses[i + 1].as<Clause::Where>();
      if (where != nullptr &&
          join_judges_where(exec, clause.as<Clause::Match>()->clause, where->clause.predicate)) {
        consumed[i + 1] = true;
        fused_where = true;
        pushdown = fold_constant_predicate(exec, where->clause.predicate);
      }
    }

    const Clock::time_point start = query.profile ? Clock::now() : Clock::time_point{};
    const std::uint64_t rows_in = rows.rows.size();

    if (const auto* m = clause.as<Clause::Match>()) {
      std::optional<RowSet> scanned;
      if (rows.rows.empty() && !pushdown && !options.seed_row)
        scanned = execute_fused_node_scan_rows(exec, m->clause);
      rows = scanned ? std::move(*scanned)
                     : exec.execute_match(m->clause, std::move(rows), pushdown ? &*pushdown : nullptr);
    } else if (const auto* r = clause.as<Clause::Return>()) {
      rows = run_return(exec, query, i, r->clause, std::move(rows), options);
    } else if (const auto* o = clause.as<Clause::OrderBy>(); o != nullptr && !query.profile) {
      rows = execute_order_by(exec, o->clause, std::move(rows), rows_read_after_order_by(clauses, i));
    } else if (const auto* w = clause.as<Clause::With>(); w != nullptr && options.seed_row) {
      rows = run_seeded_with(exec, w->clause, std::move(rows), options);
    } else if (const auto* u = clause.as<Clause::Union>()) {
      rows = options.mode == SubqueryMode::None
                 ? execute_union_branch(exec, u->clause, std::move(rows))
                 : execute_union_branch_in_subquery(exec, u->clause, std::move(rows), options);
    } else if (const auto* call = clause.as<Clause::CallSubquery>()) {
      NameSet scope = options.in_scope;
      for (std::size_t k = 0; k < i; ++k) update_scope_after_clause(scope, clauses[k]);
      if (options.seed_row) scope.insert(options.imports.begin(), options.imports.end());
      rows = execute_call_subquery_rows(exec, call->import, *call->body, std::move(rows), scope);
    } else {
      rows = execute_clause(exec, clause, std::move(rows));
    }

    if (query.profile && options.profile) {
      const std::string label = executor::clause_operator_label(clause);
      options.profile->push_back(ProfileRow{fused_where ? label + " + Where (fused)" : label,
                                            rows_in, rows.rows.size(), elapsed_us(start)});
    }
    if (options.seed_row) bind_imports_into_rows(rows.rows, *options.seed_row, options.imports);
    if (!row_budget_fits(budget_of(exec), rows.rows.size())) {
      charge_row_budget(budget_of(exec), 0, rows.rows.size(),
                        executor::clause_operator_label(clause));
    }
  }
  return rows;
}

}  // namespace tovlex::cypher::pipeline
