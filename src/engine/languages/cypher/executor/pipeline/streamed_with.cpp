#include "engine/languages/cypher/executor/pipeline/streamed_with.h"

#include <memory>
#include <utility>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/column_reads.h"
#include "engine/languages/cypher/executor/pipeline/projection.h"
#include "engine/languages/cypher/planner/fallibility.h"

namespace tovlex::cypher::pipeline {

namespace {

using E = Expression;

bool item_streams(const ReturnItem& item) {
  const Expression& e = item.expression;
  if (e.is<E::Star>() || e.is<E::Variable>() || e.is<E::WindowFunction>()) return false;
  return !executor::expression_contains_aggregate(e) && !expression_may_fail(e);
}

// The WITH's items, folded once, their reads of node properties compiled where they have that
// shape, and its columns' names. The compiled reads remember the column they read last: the
// stream that owns them is read on one thread.
struct Projection {
  std::vector<Expression> items;
  mutable std::vector<std::optional<ColumnReadExpression>> compiled;
  std::vector<BindingName> names;
};

// The WITH's row of `row`, made in `out` (its block kept from row to row).
void make_row(const CypherExecutor& exec, const Projection& p, const ResultRow& row,
              ResultRow& out) {
  out.projected.clear();
  // A column named twice keeps its first place and the later item's value.
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    std::optional<ColumnReadExpression>& compiled = p.compiled[i];
    set_named_value(out.projected, p.names[i],
                    compiled ? compiled->evaluate(exec, row) : exec.evaluate_expression(p.items[i], row));
  }
}

RowStream projected_stream(const CypherExecutor& exec, RowStream input,
                           std::shared_ptr<const Projection> projection,
                           std::vector<std::string> columns) {
  auto source = std::make_shared<RowStream>(std::move(input));
  RowStream out;
  out.columns = std::move(columns);
  out.visit = [&exec, source, projection](const RowVisitor& visit) {
    ResultRow made;
    made.projected.reserve(projection->items.size());
    auto each = [&](const ResultRow& row) {
      make_row(exec, *projection, row, made);
      visit(made);
    };
    if (source->visit) {
      source->visit(each);
    } else {
      while (std::optional<ResultRow> row = source->next()) each(*row);
    }
    source->visit = nullptr;
    source->next = [] { return std::optional<ResultRow>(); };
  };
  out.next = [&exec, source, projection]() -> std::optional<ResultRow> {
    std::optional<ResultRow> row = source->next ? source->next() : std::nullopt;
    if (!row) return std::nullopt;
    ResultRow made;
    make_row(exec, *projection, *row, made);
    return made;
  };
  return out;
}

}  // namespace

bool streams_its_values(const std::vector<Clause>& clauses, std::size_t index) {
  if (index + 1 >= clauses.size()) return false;
  const auto* with = clauses[index].as<Clause::With>();
  if (with == nullptr || with->clause.distinct || with->clause.where_clause ||
      with->clause.items.empty()) {
    return false;
  }
  if (!clauses[index + 1].is<Clause::Return>() && !clauses[index + 1].is<Clause::With>()) return false;
  for (const ReturnItem& item : with->clause.items) {
    if (!item_streams(item)) return false;
  }
  return true;
}

std::optional<StreamingHandoff> aggregate_streamed_values(
    CypherExecutor& exec, const std::vector<Clause>& clauses, std::size_t index,
    const std::function<RowStream()>& input, const std::vector<std::string>* carry) {
  // Under a work budget the WITH's rows are made whole, so that the texts they hold are charged
  // as the plain WITH charges them.
  if (has_work_budget(exec) || !streams_its_values(clauses, index)) return std::nullopt;
  const WithClause& with = clauses[index].as<Clause::With>()->clause;
  auto made = [&]() {
    auto projection = std::make_shared<Projection>();
    std::vector<std::string> columns = projection_column_names(with.items);
    for (const ReturnItem& item : with.items)
      projection->items.push_back(fold_constant_expression(exec, item.expression));
    // Compiled once every item is in place: a compiled read points into its item.
    for (const Expression& item : projection->items)
      projection->compiled.push_back(ColumnReadExpression::compile(item));
    projection->names.assign(columns.begin(), columns.end());
    return projected_stream(exec, input(), std::move(projection), std::move(columns));
  };
  std::optional<StreamingHandoff> handoff =
      try_streaming_aggregation_of(exec, clauses, index + 1, made, nullptr, carry);
  if (handoff) ++handoff->clauses_taken;
  return handoff;
}

}  // namespace tovlex::cypher::pipeline
