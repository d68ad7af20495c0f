// Helpers around CypherExecutor::evaluate_expression that other stages call.
//
// The evaluator itself is the executor member; what lives here are the ways to evaluate several
// expressions at once (argument lists, named argument maps), the FunctionArgs adapter that lets
// the scalar functions read their arguments lazily against a row, and the two small row-count
// helpers of COUNT { ... } subqueries. Failures are thrown (EngineError, mostly
// CypherExecution) and pass through unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/executor/scalar_functions/expression_args.h"

namespace tovlex::cypher {

// Unary minus: an Int64 negated (the minimum fails with "Integer overflow in negation: -({})
// is outside the 64-bit integer range"), a Float64 with its sign flipped, a UniqueId as a negated
// float; anything else is Null.
Value negate_value(const Value& v);

// Values by name, as named argument maps and write-clause property maps need them.
using NamedValues = absl::flat_hash_map<std::string, Value>;

// The values of `exprs` for `row`, in order, with a deadline and cancel check before each one
// (on the executor's usual cadence). The first failure ends the list.
std::vector<Value> evaluate_expressions_timed(const CypherExecutor& exec,
                                              std::span<const Expression> exprs,
                                              const ResultRow& row);

// The entries evaluated in order; a later entry with a name already seen replaces its value.
// The first failure drops the map and is thrown.
NamedValues evaluate_named_expressions(const CypherExecutor& exec,
                                       std::span<const std::pair<std::string, Expression>> entries,
                                       const ResultRow& row);
NamedValues evaluate_named_expressions(const CypherExecutor& exec,
                                       std::span<const PropertyEntry> entries,
                                       const ResultRow& row);
NamedValues evaluate_named_expressions(const CypherExecutor& exec,
                                       std::span<const CallParameter> entries,
                                       const ResultRow& row);

// FunctionArgs over a call's argument expressions, evaluated with `exec` against `row` only
// when a function asks for them. Budget and deadline hooks go to the executor's limits.
class RowFunctionArgs : public ExpressionFunctionArgs {
 public:
  RowFunctionArgs(const CypherExecutor& exec, std::span<const Expression> args,
                  const ResultRow& row)
      : ExpressionFunctionArgs(args), exec_(exec), row_(row), exprs_(args) {}

  const CypherExecutor* executor() const override { return &exec_; }
  const ResultRow* row() const override { return &row_; }
  const Expression* expression(std::size_t i) const override {
    return i < exprs_.size() ? &exprs_[i] : nullptr;
  }

  void charge_work_units(std::uint64_t count, std::string_view label) override;
  void charge_collection_items(std::uint64_t count, std::string_view label) override;
  void check_deadline_and_cancel() override;
  void check_deadline(std::uint64_t step) override;

 protected:
  Value evaluate(const Expression& e) override;
  std::optional<std::uint64_t> path_length_of(std::string_view variable) const override;

 private:
  const CypherExecutor& exec_;
  const ResultRow& row_;
  std::span<const Expression> exprs_;
};

// The stage the rows a COUNT subquery's WHERE keeps are charged under.
inline constexpr std::string_view kCountSubqueryWhereLabel = "COUNT subquery WHERE";

// Counts the rows of a COUNT subquery for which `where` is true, judged in order as the WHERE
// clause judges them (filter_where), a batch at a time as the join makes them; the counted rows
// are charged to the row budget under "COUNT subquery WHERE". A predicate failure ends it.
class RowsPassingWhere {
 public:
  // `folded_before`: the condition was folded without failing for an earlier count in the
  // statement, and folding reads no row, so it would again: over no rows only the deadline and
  // the cancel flag are looked at.
  RowsPassingWhere(const CypherExecutor& exec, const Predicate& where, bool folded_before = false)
      : exec_(exec), where_(where), folded_before_(folded_before) {}
  void add(const ResultRow& row);
  // The count once every row was added.
  std::uint64_t finish();

 private:
  void judge_batch();

  const CypherExecutor& exec_;
  const Predicate& where_;
  std::vector<ResultRow> batch_;
  std::uint64_t counted_ = 0;
  bool judged_once_ = false;
  bool folded_before_ = false;
};

// The final count of a COUNT subquery against max_work_units, or the safety ceiling without it
// (stage "COUNT subquery", unit "rows"). A count equal to the limit passes.
void check_materialized_rows(const WorkBudget& budget, std::uint64_t count);

}  // namespace tovlex::cypher
