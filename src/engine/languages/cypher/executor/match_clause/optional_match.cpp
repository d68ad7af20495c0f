// OPTIONAL MATCH: each incoming row is extended as a MATCH join would extend it, the clause's own
// WHERE filters the extensions, and a row for which nothing survives is kept once with the
// pattern's new variables bound to null.
#include <limits>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/early_checks.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/match_clause/match_join.h"
#include "engine/languages/cypher/executor/match_clause/shortest_path.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

constexpr std::string_view kOptionalLabel = "OPTIONAL MATCH";
constexpr std::string_view kOptionalExpansionLabel = "OPTIONAL MATCH expansion";

const WorkBudget& optional_budget(const CypherExecutor& exec) {
  static const WorkBudget kNoBudget;
  return exec.budget ? *exec.budget : kNoBudget;
}

// The rows for which `where` is true, in order; evaluation errors propagate.
std::vector<ResultRow> keep_true(const CypherExecutor& exec, const Predicate& where,
                                 std::vector<ResultRow> rows) {
  std::vector<ResultRow> kept;
  for (ResultRow& row : rows) {
    if (exec.evaluate_predicate(where, row) == Truth(true)) kept.push_back(std::move(row));
  }
  return kept;
}

// Binds to null every named element of the clause's patterns that `row` does not bind yet, then
// every unbound path variable.
void null_fill(const MatchClause& clause, ResultRow& row) {
  for (const Pattern& p : clause.patterns) {
    for (const PatternElement& e : p.elements) {
      if (const NodePattern* n = e.node(); n && n->variable) {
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

}  // namespace

RowSet CypherExecutor::execute_optional_match(const MatchClause& clause, RowSet rows) {
  std::optional<Predicate> where;
  if (clause.where_clause) where = fold_constant_predicate(*this, clause.where_clause->predicate);

  if (rows.rows.empty()) {
    RowSet empty;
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
    null_fill(clause, nulls);
    out.rows.push_back(std::move(nulls));
    return out;
  }

  if (!clause.path_assignments.empty() && clause.path_assignments[0].is_shortest_path) {
    std::vector<ResultRow> result;
    for (ResultRow& incoming : rows.rows) {
      RowSet one;
      one.rows.push_back(incoming);
      one.columns = rows.columns;
      RowSet found = execute_shortest_path(*this, clause.patterns, clause.path_assignments[0],
                                           std::move(one), where ? &*where : nullptr);
      if (!found.rows.empty()) {
        for (ResultRow& row : found.rows) result.push_back(std::move(row));
        continue;
      }
      charge_row_budget(optional_budget(*this), result.size(), 1, kOptionalLabel);
      null_fill(clause, incoming);
      result.push_back(std::move(incoming));
    }
    RowSet out;
    out.rows = std::move(result);
    out.columns = std::move(rows.columns);
    return out;
  }

  std::optional<std::uint64_t> limit;
  if (budget && budget->max_work_units &&
      *budget->max_work_units < std::numeric_limits<std::uint64_t>::max()) {
    limit = *budget->max_work_units + 1;
  }
  const bool several = several_relationship_patterns(clause.patterns);
  // The WHERE's conjuncts the first patterns answer drop their partial rows early; a row left
  // with none gets its null row as before.
  const EarlyCheckPlan early(*this, clause);
  std::vector<ResultRow> result;
  std::uint64_t loop = 0;
  for (ResultRow& incoming : rows.rows) {
    std::vector<ResultRow> partial;
    partial.push_back(incoming);
    std::vector<std::vector<std::uint32_t>> used(1);
    for (std::size_t p = 0; p < clause.patterns.size(); ++p) {
      const Pattern& pattern = clause.patterns[p];
      if (partial.empty()) break;
      std::vector<ResultRow> next;
      std::vector<std::vector<std::uint32_t>> next_used;
      for (std::size_t q = 0; q < partial.size(); ++q) {
        JoinStep step;
        step.limit = limit;
        step.ceiling_label = kOptionalExpansionLabel;
        step.work_label = kOptionalExpansionLabel;
        step.loop_counter = &loop;
        join_pattern_to_row(*this, clause, pattern.elements, partial[q], used[q], several, step,
                            [&](ResultRow row, std::vector<std::uint32_t> list) {
                              charge_row_budget(optional_budget(*this), result.size() + next.size(), 1,
                                                kOptionalLabel);
                              next.push_back(std::move(row));
                              next_used.push_back(std::move(list));
                              return true;
                            });
      }
      partial = std::move(next);
      used = std::move(next_used);
      early.filter(*this, p, partial, &used);
    }
    if (!clause.path_assignments.empty()) {
      for (ResultRow& row : partial) bind_path_assignments(*this, clause, row);
    }
    if (where) partial = keep_true(*this, *where, std::move(partial));
    if (!partial.empty()) {
      for (ResultRow& row : partial) result.push_back(std::move(row));
      continue;
    }
    charge_row_budget(optional_budget(*this), result.size(), 1, kOptionalLabel);
    null_fill(clause, incoming);
    result.push_back(std::move(incoming));
  }
  RowSet out;
  out.rows = std::move(result);
  out.columns = std::move(rows.columns);
  return out;
}

}  // namespace tovlex::cypher
