#include "engine/languages/cypher/executor/match_clause/with_clause.h"

#include <algorithm>

#include "engine/languages/cypher/executor/pipeline/projection.h"

namespace tovlex::cypher {

namespace {

template <class T>
void rescope_vector(NamedBindings<T>& bindings, const RenameList& renames) {
  // A kind the row does not bind stays without a block: kept rows are held by the million.
  if (bindings.empty()) return;
  // WITH a, b over rows bound in that order is the common case: nothing to rebuild.
  if (bindings.size() == renames.size()) {
    bool same = true;
    for (std::size_t i = 0; i < renames.size() && same; ++i) {
      same = bindings[i].name == renames[i].first && bindings[i].name == renames[i].second;
    }
    if (same) return;
  }
  NamedBindings<T> rebuilt;
  rebuilt.reserve(renames.size());
  for (const auto& [new_name, source] : renames) {
    auto it = std::find_if(bindings.begin(), bindings.end(),
                           [&](const NamedBinding<T>& b) { return b.name == source; });
    if (it != bindings.end()) rebuilt.push_back(NamedBinding<T>{new_name, it->value});
  }
  bindings = std::move(rebuilt);
}

}  // namespace

RenameList with_rename_list(const std::vector<ReturnItem>& items) {
  RenameList renames;
  for (const ReturnItem& item : items) {
    const auto* var = item.expression.as<Expression::Variable>();
    if (var == nullptr) continue;
    renames.emplace_back(item.alias.value_or(var->name), var->name);
  }
  return renames;
}

void rescope_bindings(ResultRow& row, const RenameList& renames) {
  if (renames.empty()) {
    // Let go of the blocks, not only of the bindings.
    row.nodes = {};
    row.edges = {};
    row.paths = {};
    return;
  }
  rescope_vector(row.nodes, renames);
  rescope_vector(row.edges, renames);
  rescope_vector(row.paths, renames);
}

// WITH of bare variables that every row binds as nodes or relationships, in a statement that
// writes nothing: what follows reads each through the binding the rescope passes on, so the rows
// need no entity values built (each a copy of its properties). Under DISTINCT the rows are kept
// by their node and relationship indexes, which is the equality of the values. A statement that
// writes keeps the values: they are what the clauses after a SET or DELETE have always read.
bool passes_bound_entities(const CypherExecutor& exec, const WithClause& clause, const RowSet& rows) {
  if (exec.identities || rows.rows.empty()) return false;
  const std::optional<std::vector<const std::string*>> names = pipeline::bare_variable_names(clause.items);
  if (!names) return false;
  for (const ResultRow& row : rows.rows) {
    for (const std::string* name : *names) {
      if (row.projected_value(*name) != nullptr) return false;
      if (!row.node_binding(*name) && row.edge_binding(*name) == nullptr) return false;
    }
  }
  return true;
}

RowSet execute_with(CypherExecutor& exec, const WithClause& clause, RowSet rows) {
  if (passes_bound_entities(exec, clause, rows)) {
    if (clause.distinct) pipeline::drop_rows_of_repeated_nodes(rows.rows, clause.items);
    const RenameList renames = with_rename_list(clause.items);
    for (ResultRow& row : rows.rows) {
      row.projected.clear();
      rescope_bindings(row, renames);
    }
    rows.columns = pipeline::projection_column_names(clause.items);
    rows.lazy_items.reset();
    if (clause.where_clause) return exec.execute_where(clause.where_clause->predicate, std::move(rows));
    return rows;
  }
  ReturnClause projection;
  projection.items = clause.items;
  projection.distinct = clause.distinct;
  projection.lazy_eligible = false;
  projection.group_limit_hint = clause.group_limit_hint;
  RowSet projected = execute_projection(exec, projection, std::move(rows), nullptr);

  const bool star =
      std::any_of(clause.items.begin(), clause.items.end(),
                  [](const ReturnItem& item) { return item.expression.is<Expression::Star>(); });
  if (!star) {
    const RenameList renames = with_rename_list(clause.items);
    for (ResultRow& row : projected.rows) rescope_bindings(row, renames);
  }
  if (clause.where_clause) {
    return exec.execute_where(clause.where_clause->predicate, std::move(projected));
  }
  return projected;
}

}  // namespace tovlex::cypher
