/*
 * Combines the rows of two query arms under UNION, INTERSECT or EXCEPT, and runs a CALL subquery
 * once for each incoming row. A set operation runs its right arm to a table, then union_pipeline
 * compares rows by their column values. A CALL seeds a row from the imported bindings, runs the
 * body from it in a child executor and joins the resulting values onto the incoming row. An arm
 * inside a CALL body is seeded again from the same outer row, which PipelineOptions holds by
 * pointer, so that row must stay in place until the body has run.
 */
#include "engine/languages/cypher/executor/pipeline/subqueries.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/languages/cypher/ast/output_columns.h"
#include "engine/languages/cypher/executor/aggregation/aggregate_functions.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/pipeline/projection.h"
#include "engine/languages/cypher/executor/pipeline/result_table.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/result_rows.h"
#include "engine/util/deadline.h"
#include "engine/util/error.h"

namespace tovlex::cypher::pipeline {
namespace {

// A node index that names no node: an imported variable that is unbound in the incoming row
// anchors a pattern that matches nothing.
constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

void check_limits(const CypherExecutor& exec) {
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
}

// Lends the executor's budget, or a shared unlimited one when it has none, so that callers can
// charge without a null check.
const WorkBudget& subquery_budget(const CypherExecutor& exec) {
  static const WorkBudget kUnlimited;
  return exec.budget ? *exec.budget : kUnlimited;
}

std::string_view set_operation_name(UnionKind kind) {
  switch (kind) {
    case UnionKind::Intersect: return "INTERSECT";
    case UnionKind::Except: return "EXCEPT";
    case UnionKind::Union: break;
  }
  return "UNION";
}

using RowKeySet = absl::flat_hash_set<std::vector<Value>, ValueListHash>;

// The key follows the order of `columns`, not the order of the row's own bindings, so keys from
// different rows line up. A column the row does not hold counts as Null and so equals an explicit
// Null.
std::vector<Value> row_key(const ResultRow& row, const std::vector<std::string>& columns) {
  std::vector<Value> key;
  key.reserve(columns.size());
  for (const std::string& c : columns) {
    const Value* v = row.projected_value(c);
    key.push_back(v ? *v : Value::null());
  }
  return key;
}

// A right-side row's value for each output column: by the column's position among the right
// side's names, else by the column's own position, else Null.
std::vector<Value> table_row_key(const std::vector<Value>& row,
                                 const std::vector<std::string>& right_columns,
                                 const std::vector<std::string>& columns) {
  std::vector<Value> key;
  key.reserve(columns.size());
  // With columns [a, b], right_columns [b, a] and row [1, 2], `a` is found at position 1 and `b`
  // at 0, giving the key [2, 1]. A position past the end of a short row gives Null.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    auto it = std::find(right_columns.begin(), right_columns.end(), columns[i]);
    std::size_t pos = it != right_columns.end()
                          ? static_cast<std::size_t>(it - right_columns.begin())
                          : i;
    key.push_back(pos < row.size() ? row[pos] : Value::null());
  }
  return key;
}

// A deferred RETURN on the left of a set operation is projected now: the rows are compared by
// their values.
void project_deferred(CypherExecutor& exec, RowSet& rows) {
  // Without lazy items there is nothing left to compute, and the rows are used as they are.
  if (!rows.lazy_items) return;
  // Constant parts are folded once here instead of again for each row.
  std::vector<Expression> folded;
  for (const ReturnItem& item : *rows.lazy_items)
    folded.push_back(fold_constant_expression(exec, item.expression));
  const std::vector<std::string> columns = projection_column_names(*rows.lazy_items);
  const std::vector<BindingName> names(columns.begin(), columns.end());
  KeptItems kept;
  for (ResultRow& row : rows.rows) project_row(folded, names, nullptr, exec, row, &kept);
  // Cleared last, because the names and expressions above are read from it; once cleared, the rows
  // no longer count as deferred.
  rows.lazy_items.reset();
}

// The value rows of a table, computing a deferred one.
std::vector<std::vector<Value>> table_values(CypherExecutor& exec, QueryResult& table) {
  // The rows are moved out, so the table must not be read for its rows afterwards. A deferred
  // table is computed over its whole range, from 0 to its row count.
  if (!table.lazy) return std::move(table.rows);
  return result_rows_slice(*table.lazy, exec.graph(), 0, table.lazy->rows.size());
}

// Throws at the first name that is not bound. The caller sorts the names first, so with `z` and
// `b` both missing the error is about `b`.
void check_import_scope(const std::vector<std::string>& imports, const NameSet& outer_scope) {
  for (const std::string& name : imports) {
    if (!outer_scope.contains(name))
      throw EngineError::cypher_execution(fmt::format(
          "CALL {{ }} subquery imports variable `{}`, but `{}` is not bound in the outer scope "
          "at the CALL",
          name, name));
  }
}

// Looks only at the body's own clauses, not inside the arms' queries.
bool body_has_union(const CypherQuery& body) {
  for (const Clause& c : body.clauses) {
    if (c.is<Clause::Union>()) return true;
  }
  return false;
}

// Collects those of `names` that a MATCH or OPTIONAL MATCH uses as a node or relationship
// variable, each once and in the order first met. A name used only in expressions, such as in a
// WHERE or RETURN, is not collected. The arms of a UNION are searched, at any depth, only when
// `into_union_arms` is set.
void collect_anchored(const std::vector<Clause>& clauses, const std::vector<std::string>& names,
                      bool into_union_arms, std::vector<std::string>& out) {
  auto consider = [&](const std::optional<std::string>& var) {
    if (!var) return;
    if (std::find(names.begin(), names.end(), *var) == names.end()) return;
    if (std::find(out.begin(), out.end(), *var) == out.end()) out.push_back(*var);
  };
  for (const Clause& c : clauses) {
    const MatchClause* m = nullptr;
    if (const auto* mm = c.as<Clause::Match>()) m = &mm->clause;
    if (const auto* om = c.as<Clause::OptionalMatch>()) m = &om->clause;
    if (m != nullptr) {
      for (const Pattern& p : m->patterns) {
        for (const PatternElement& e : p.elements) {
          if (const NodePattern* n = e.node()) consider(n->variable);
          if (const EdgePattern* r = e.edge()) consider(r->variable);
        }
      }
    }
    if (into_union_arms) {
      if (const auto* u = c.as<Clause::Union>())
        collect_anchored(u->clause.query->clauses, names, true, out);
    }
  }
}

}  // namespace

RowSet union_pipeline(CypherExecutor& exec, UnionKind kind, bool all, RowSet left,
                      QueryResult right) {
  // Must come before any key is built: row_key reads projected values, and a deferred RETURN has
  // not written them yet.
  project_deferred(exec, left);
  std::vector<std::string> columns;
  // A left side that names no columns takes the right side's names without a comparison. Otherwise
  // the two lists must be equal in names and in order, so [a, b] against [b, a] is an error.
  if (!left.columns.empty()) {
    if (left.columns != right.columns)
      throw EngineError::cypher_execution(fmt::format(kUnionColumnsText, set_operation_name(kind),
                                                      column_list_text(left.columns),
                                                      column_list_text(right.columns)));
    columns = left.columns;
  } else {
    columns = right.columns;
  }
  std::vector<std::vector<Value>> right_rows = table_values(exec, right);

  RowSet out;
  if (kind == UnionKind::Union) {
    // Charged with both row counts before the right rows are appended, so a budget that refuses
    // the total does so before the combined list is built.
    charge_row_budget(subquery_budget(exec), left.rows.size(), right_rows.size(), "UNION");
    std::vector<ResultRow> combined = std::move(left.rows);
    combined.reserve(combined.size() + right_rows.size());
    for (std::size_t i = 0; i < right_rows.size(); ++i) {
      if (is_check_position(i)) check_limits(exec);
      ResultRow row;
      project_columns_into_row(row, right_rows[i], right.columns);
      combined.push_back(std::move(row));
    }
    if (!all) {
      // Rows are told apart by their values, so two different rows never merge.
      RowKeySet seen;
      // Compacts in place, keeping the first of equal rows in their order. For rows A, A, B, the
      // second A is skipped, B moves from slot 2 to slot 1, and the list is cut to 2. The test of
      // `kept` against `i` avoids moving a row onto itself.
      std::size_t kept = 0;
      for (std::size_t i = 0; i < combined.size(); ++i) {
        if (is_check_position(i)) check_limits(exec);
        if (!seen.insert(row_key(combined[i], columns)).second) continue;
        if (kept != i) combined[kept] = std::move(combined[i]);
        ++kept;
      }
      combined.resize(kept);
    }
    out.rows = std::move(combined);
  } else {
    const bool intersect = kind == UnionKind::Intersect;
    charge_collection_budget(
        *exec.budget, right_rows.size(),
        intersect ? "INTERSECT right-side hash set" : "EXCEPT right-side hash set");
    RowKeySet right_keys;
    for (std::size_t i = 0; i < right_rows.size(); ++i) {
      if (is_check_position(i)) check_limits(exec);
      right_keys.insert(table_row_key(right_rows[i], right.columns, columns));
    }
    // Left keys already given out: both operations return distinct rows whatever `all` says.
    RowKeySet emitted;
    for (std::size_t i = 0; i < left.rows.size(); ++i) {
      if (is_check_position(i)) check_limits(exec);
      std::vector<Value> key = row_key(left.rows[i], columns);
      // One test serves both operations: INTERSECT skips a key the right side lacks, EXCEPT skips
      // one it has. With left 1, 1, 2 and right 1, INTERSECT gives a single 1 and EXCEPT gives 2.
      if (right_keys.contains(key) != intersect) continue;
      if (!emitted.insert(std::move(key)).second) continue;
      out.rows.push_back(std::move(left.rows[i]));
    }
  }
  out.columns = std::move(columns);
  return out;
}

RowSet execute_union_branch(CypherExecutor& exec, const UnionClause& clause, RowSet left) {
  QueryResult arm = run_pipeline(exec, *clause.query, std::nullopt);
  // The arm's notes come back inside its result, so they are moved to this executor before the
  // result is handed on and consumed.
  if (arm.diagnostics) {
    for (RetrievalRoute& r : arm.diagnostics->retrieval) exec.retrieval_routes.push(std::move(r));
    for (std::string& w : arm.diagnostics->warnings) exec.warnings.push(std::move(w));
  }
  return union_pipeline(exec, clause.kind, clause.all, std::move(left), std::move(arm));
}

RowSet execute_union_branch_in_subquery(CypherExecutor& exec, const UnionClause& clause,
                                        RowSet left, const PipelineOptions& context) {
  const CypherQuery& arm = *clause.query;
  // In the arm-imports mode each arm names its imports in its own leading WITH; otherwise the arms
  // share the imports of the CALL.
  std::vector<std::string> seeds = context.mode == SubqueryMode::CallBodyArmImports
                                       ? leading_with_imports(arm.clauses)
                                       : context.imports;
  const std::vector<std::string> anchored = collect_anchored_imports(arm.clauses, seeds, false);
  // Stands in when there is no outer row: every seed name is then unbound and becomes Null, or the
  // no-node index if a pattern uses it.
  static const ResultRow kEmpty;
  ResultRow seed = build_call_seed_row(context.outer_row ? *context.outer_row : kEmpty, seeds,
                                       anchored);
  RowSet start;
  start.rows.push_back(std::move(seed));

  PipelineOptions options;
  options.seed_row = context.seed_row;
  options.outer_row = context.outer_row;
  options.imports = context.imports;
  options.mode = context.mode;
  // Only the names seeded for this arm are in scope, which in the arm-imports mode can differ from
  // `imports`.
  options.in_scope = NameSet(seeds.begin(), seeds.end());
  RowSet rows = clause_pipeline(exec, arm, std::move(start), options);
  QueryResult table = build_result_table(exec, std::move(rows));
  return union_pipeline(exec, clause.kind, clause.all, std::move(left), std::move(table));
}

// A name bound in just one of the rows is included, and no rows give an empty set.
NameSet variables_bound_in_rows(const std::vector<ResultRow>& rows) {
  NameSet names;
  for (const ResultRow& row : rows) {
    for (const auto& b : row.nodes) names.insert(b.name);
    for (const auto& b : row.edges) names.insert(b.name);
    for (const auto& b : row.paths) names.insert(b.name);
    for (const auto& b : row.projected) names.insert(b.name);
  }
  return names;
}

// Tries node, edge, path and then value, and the first binding found wins. A Null value counts as
// unbound: if a pattern in the body uses the name it becomes kNoNode, so the pattern matches
// nothing, and otherwise it is seeded as Null. Every name therefore ends up bound in the seed.
ResultRow build_call_seed_row(const ResultRow& outer, const std::vector<std::string>& names,
                              const std::vector<std::string>& anchored) {
  ResultRow seed;
  for (const std::string& name : names) {
    if (std::optional<std::uint32_t> n = outer.node_binding(name)) {
      seed.bind_node(name, *n);
    } else if (const EdgeBinding* e = outer.edge_binding(name)) {
      seed.bind_edge(name, *e);
    } else if (const PathBinding* p = outer.path_binding(name)) {
      seed.bind_path(name, *p);
    } else if (const Value* v = outer.projected_value(name); v != nullptr && !v->is_null()) {
      seed.bind_value(name, *v);
    } else if (std::find(anchored.begin(), anchored.end(), name) != anchored.end()) {
      seed.bind_node(name, kNoNode);
    } else {
      seed.bind_value(name, Value::null());
    }
  }
  return seed;
}

std::vector<std::string> collect_anchored_imports(const std::vector<Clause>& clauses,
                                                  const std::vector<std::string>& names,
                                                  bool into_union_arms) {
  std::vector<std::string> out;
  if (!names.empty()) collect_anchored(clauses, names, into_union_arms, out);
  return out;
}

// Only bare variables count: `WITH a, b AS c, 1 AS x` gives just `a`. A body that does not start
// with WITH gives no names.
std::vector<std::string> leading_with_imports(const std::vector<Clause>& clauses) {
  std::vector<std::string> names;
  if (clauses.empty()) return names;
  const auto* with = clauses.front().as<Clause::With>();
  if (with == nullptr) return names;
  for (const ReturnItem& item : with->clause.items) {
    const auto* var = item.expression.as<Expression::Variable>();
    if (var != nullptr && !item.alias) names.push_back(var->name);
  }
  return names;
}

// Pairs values and names by position and stops at the shorter list, leaving the rest unbound.
void project_columns_into_row(ResultRow& row, const std::vector<Value>& values,
                              const std::vector<std::string>& columns) {
  const std::size_t n = std::min(values.size(), columns.size());
  for (std::size_t i = 0; i < n; ++i) row.bind_value(columns[i], values[i]);
}

// take() hands over the child's notes, which are appended after those the outer executor already
// has.
void absorb_notes(CypherExecutor& outer, CypherExecutor& child) {
  for (RetrievalRoute& r : child.retrieval_routes.take()) outer.retrieval_routes.push(std::move(r));
  for (std::string& w : child.warnings.take()) outer.warnings.push(std::move(w));
}

// The import and column checks come before the test for empty input, so a faulty subquery is
// reported even when no row would run it. After that the body runs once per incoming row, and each
// row is repeated for every row its body returns: two rows whose bodies give 3 and 0 rows yield 3
// in all.
RowSet execute_call_subquery_rows(CypherExecutor& exec, const SubqueryImport& import,
                                  const CypherQuery& body, RowSet rows,
                                  const NameSet& outer_scope) {
  check_limits(exec);
  const bool scoped = std::holds_alternative<SubqueryImport::Named>(import.kind) ||
                      std::holds_alternative<SubqueryImport::All>(import.kind);
  std::vector<std::string> imports;
  if (const auto* legacy = std::get_if<SubqueryImport::Legacy>(&import.kind)) {
    imports = legacy->names;
  } else if (const auto* named = std::get_if<SubqueryImport::Named>(&import.kind)) {
    imports = named->names;
  } else if (std::holds_alternative<SubqueryImport::All>(import.kind)) {
    imports.assign(outer_scope.begin(), outer_scope.end());
  }
  std::sort(imports.begin(), imports.end());
  check_import_scope(imports, outer_scope);

  const std::vector<std::string> no_names;
  OutputColumns static_columns =
      check_union_columns(body.clauses, imports, scoped ? imports : no_names);
  if (static_columns.error) throw EngineError::cypher_execution(*static_columns.error);
  // Called twice: on the columns read from the query text, then on those the body really produced.
  // With no overlap, joining the values cannot replace an outer variable.
  auto collision = [&](const std::vector<std::string>& columns, std::string_view tail) {
    if (outer_scope.empty()) return;
    for (const std::string& c : columns) {
      if (outer_scope.contains(c))
        throw EngineError::cypher_execution(fmt::format(
            "CALL {{ }} subquery returns a column `{}` that already exists in the outer scope; "
            "rename the subquery's RETURN alias{}",
            c, tail));
    }
  };
  collision(static_columns.columns, "");

  auto output_columns = [&](const std::vector<std::string>& added) {
    // Moves the incoming column list out, so it may run only once; the empty-input return and the
    // final return are separate paths.
    std::vector<std::string> cols = std::move(rows.columns);
    for (const std::string& c : added) {
      if (std::find(cols.begin(), cols.end(), c) == cols.end()) cols.push_back(c);
    }
    return cols;
  };
  if (rows.rows.empty()) {
    RowSet out;
    out.columns = output_columns(static_columns.columns);
    return out;
  }

  // One child serves all incoming rows. It shares the graph, parameters, deadline, cancellation
  // and budget, while its routes and warnings stay apart until absorb_notes passes them on after
  // the last row.
  CypherExecutor child(exec.graph(), exec.params(), exec.deadline);
  child.cancel = exec.cancel;
  child.budget = exec.budget;
  child.identities = exec.identities;
  child.streaming = exec.streaming;
  child.parallel = exec.parallel;
  child.read_only_graph = exec.read_only_graph;
  child.writable_road = exec.writable_road;

  PipelineOptions options;
  options.mode = SubqueryMode::CallBody;
  std::vector<std::string> seeds = imports;
  const bool bare = std::holds_alternative<SubqueryImport::Legacy>(import.kind) ||
                    std::holds_alternative<SubqueryImport::Empty>(import.kind);
  // Without a scope clause, each arm of a union names its own imports. In `WITH a RETURN a.x AS v
  // UNION WITH b RETURN b.x AS v` the first arm is seeded with `a` here, and the second with `b`
  // by execute_union_branch_in_subquery.
  if (bare && body_has_union(body)) {
    seeds = leading_with_imports(body.clauses);
    options.mode = SubqueryMode::CallBodyArmImports;
  }
  const std::vector<std::string> anchored = collect_anchored_imports(body.clauses, seeds, false);
  options.imports = seeds;
  options.in_scope = NameSet(seeds.begin(), seeds.end());

  // Column names are settled on the first incoming row and reused for the later ones, so all
  // joined rows carry the same names.
  std::optional<std::vector<std::string>> fixed;
  std::vector<ResultRow> joined;
  for (std::size_t r = 0; r < rows.rows.size(); ++r) {
    if (is_check_position(r)) check_limits(exec);
    ResultRow& incoming = rows.rows[r];
    ResultRow seed = build_call_seed_row(incoming, seeds, anchored);
    options.outer_row = &incoming;
    RowSet start;
    if (scoped) {
      // Copied rather than moved, because `seed_row` points at `seed` while the body runs.
      start.rows.push_back(seed);
      options.seed_row = &seed;
    } else {
      start.rows.push_back(std::move(seed));
      options.seed_row = nullptr;
    }
    RowSet body_rows = clause_pipeline(child, body, std::move(start), options);
    QueryResult table = build_result_table(child, std::move(body_rows));
    std::vector<std::vector<Value>> values = table_values(child, table);

    if (!fixed) {
      fixed = values.empty() ? static_columns.columns : table.columns;
      collision(*fixed,
                " (re-returning an imported variable under the same name is a collision in "
                "Neo4j)");
    }
    // An incoming row whose body returns nothing is dropped from the output.
    if (values.empty()) continue;
    charge_row_budget(subquery_budget(exec), joined.size(), values.size(), "CALL subquery row join");
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (k + 1 < values.size() && is_check_position(k)) check_limits(exec);
      // The last output row takes the incoming row by move and the earlier ones copy it, so one
      // body row costs no copy. The move has to come last, since every copy reads the same row.
      ResultRow out = k + 1 == values.size() ? std::move(incoming) : incoming;
      project_columns_into_row(out, values[k], *fixed);
      joined.push_back(std::move(out));
    }
  }

  absorb_notes(exec, child);
  RowSet out;
  out.columns = output_columns(fixed ? *fixed : static_columns.columns);
  out.rows = std::move(joined);
  return out;
}

}  // namespace tovlex::cypher::pipeline
