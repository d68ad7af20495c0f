// The expression evaluator: one recursive walk over the statement's expression tree for one row.
//
// It reads the row, the parameters and the graph and changes none of them; constructs that need
// per-item rows (comprehensions, reduce) work on private copies. Every failure is an exception
// that passes up unchanged, so the query reports the innermost message as it was raised. Each
// kind is handled by its own function, which keeps the frame of the recursive dispatch small;
// the dispatch itself moves to a larger stack when the thread's runs low, so hand-built or
// rewritten trees deeper than the parser allows cannot overflow it.
#include "engine/languages/cypher/executor/expression/evaluator.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "engine/datatypes/value_arith.h"
#include "engine/datatypes/value_compare.h"
#include "engine/datatypes/value_nesting.h"
#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/executor/aggregation/aggregate_functions.h"
#include "engine/languages/cypher/executor/expression/bound_values.h"
#include "engine/languages/cypher/executor/expression/count_subquery.h"
#include "engine/languages/cypher/executor/expression/constant_folding.h"
#include "engine/languages/cypher/executor/expression/integer_case.h"
#include "engine/languages/cypher/executor/expression/list_map_exprs.h"
#include "engine/languages/cypher/executor/match_clause/where_clause.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/scalar_functions/dispatch.h"
#include "engine/util/error.h"
#include "engine/util/stack.h"

namespace tovlex::cypher {

namespace {

constexpr std::string_view kWindowFunctionText = "Window function must appear in RETURN/WITH clause";
constexpr std::string_view kCountSubqueryLabel = "COUNT subquery";

enum class ArithOp : std::uint8_t { Add, Sub, Mul, Div, Mod, Concat };

// Both operands are always evaluated, left first; the value operations own the type rules.
Value evaluate_binary_arithmetic(const CypherExecutor& exec, const Expression& left,
                                 const Expression& right, const ResultRow& row, ArithOp op) {
  const Value l = exec.evaluate_expression(left, row);
  const Value r = exec.evaluate_expression(right, row);
  switch (op) {
    case ArithOp::Add: return value_add(l, r);
    case ArithOp::Sub: return value_sub(l, r);
    case ArithOp::Mul: return value_mul(l, r);
    case ArithOp::Div: return value_div(l, r);
    case ArithOp::Mod: return value_mod(l, r);
    case ArithOp::Concat: return value_concat(l, r);
  }
  return Value::null();
}

Value evaluate_negate(const CypherExecutor& exec, const Expression& operand, const ResultRow& row) {
  return negate_value(exec.evaluate_expression(operand, row));
}

}  // namespace

Value negate_value(const Value& v) {
  if (v.is_float64()) return Value::float64(-v.as_float64());
  // A node id is an integer, as in the binary operators.
  if (v.is_unique_id()) return Value::int64(-static_cast<std::int64_t>(v.as_unique_id()));
  if (v.is_int64()) {
    const std::int64_t i = v.as_int64();
    if (i == std::numeric_limits<std::int64_t>::min()) {
      throw EngineError::cypher_execution(fmt::format(
          "Integer overflow in negation: -({}) is outside the 64-bit integer range", i));
    }
    return Value::int64(-i);
  }
  return Value::null();
}

namespace {

Value evaluate_function_call(const CypherExecutor& exec, const Expression& whole,
                             const Expression::FunctionCall& call, const ResultRow& row) {
  // An earlier aggregating projection may already carry this aggregate's value. It is found by
  // a key that names this expression and no other (two CASE sums share their text "sum(CASE)").
  if (!row.projected.empty() && executor::expression_contains_aggregate(whole)) {
    if (const Value* stored = row.projected_value(executor::aggregate_value_key(whole)))
      return *stored;
  }
  RowFunctionArgs args(exec, call.args, row);
  return call_scalar_function(call.name, args);
}

Value evaluate_list_literal(const CypherExecutor& exec, const Expression::ListLiteral& list,
                            const ResultRow& row) {
  ValueList out;
  out.reserve(list.items.size());
  LiteralCharge charge(exec, kListLiteralBudgetLabel);
  for (const Expression& item : list.items) {
    Value value = exec.evaluate_expression(item, row);
    check_nestable(value);
    charge.add(item, value);
    out.push_back(std::move(value));
  }
  charge.flush();
  return Value::list(std::move(out));
}

// Simple CASE: numbers match across Int64, Float64 and UniqueId; lists and maps match member
// by member, where an unknown member comparison is no match.
bool case_operand_matches(const Value& operand, const Value& candidate) {
  if (operand.is_null() || candidate.is_null()) return false;
  if ((operand.is_list() && candidate.is_list()) || (operand.is_map() && candidate.is_map())) {
    return value_equals_ternary(operand, candidate) == tovlex::Truth::True;
  }
  return value_equals_coerced(operand, candidate);
}

Value evaluate_case(const CypherExecutor& exec, const Expression::Case& c, const ResultRow& row) {
  if (c.operand) {
    const Value operand = exec.evaluate_expression(**c.operand, row);
    for (const CaseWhen& when : c.when_clauses) {
      const auto* cond = std::get_if<Expression>(&when.condition.kind);
      if (cond == nullptr) continue;
      // Evaluated even when the operand is Null, so a failing WHEN value still fails.
      const Value candidate = exec.evaluate_expression(*cond, row);
      if (case_operand_matches(operand, candidate)) {
        return exec.evaluate_expression(when.result, row);
      }
    }
  } else {
    if (std::optional<Value> classed = integer_classes_case(exec, c, row)) return std::move(*classed);
    for (const CaseWhen& when : c.when_clauses) {
      const auto* cond = std::get_if<Predicate>(&when.condition.kind);
      if (cond == nullptr) continue;
      if (exec.evaluate_predicate(*cond, row) == true) {
        return exec.evaluate_expression(when.result, row);
      }
    }
  }
  if (c.else_expr) return exec.evaluate_expression(**c.else_expr, row);
  return Value::null();
}

Value evaluate_parameter(const CypherExecutor& exec, const std::string& name) {
  const ParamMap& params = exec.params();
  auto it = params.find(name);
  if (it == params.end()) {
    throw EngineError::cypher_execution(fmt::format("Missing parameter: ${}", name));
  }
  return it->second;
}

Value evaluate_kind(const CypherExecutor& exec, const Expression& expr, const ResultRow& row) {
  using E = Expression;
  switch (expr.kind.index()) {
    case 0: {
      const auto& e = *expr.as<E::PropertyAccess>();
      return exec.evaluate_property_access(e.variable, e.property, row);
    }
    case 1: return variable_value(exec, expr.as<E::Variable>()->name, row);
    case 2: return expr.as<E::Literal>()->value;
    case 3: return evaluate_function_call(exec, expr, *expr.as<E::FunctionCall>(), row);
    case 4: {
      const auto& e = *expr.as<E::Add>();
      return evaluate_binary_arithmetic(exec, *e.left, *e.right, row, ArithOp::Add);
    }
    case 5: {
      const auto& e = *expr.as<E::Subtract>();
      return evaluate_binary_arithmetic(exec, *e.left, *e.right, row, ArithOp::Sub);
    }
    case 6: {
      const auto& e = *expr.as<E::Multiply>();
      return evaluate_binary_arithmetic(exec, *e.left, *e.right, row, ArithOp::Mul);
    }
    case 7: {
      const auto& e = *expr.as<E::Divide>();
      return evaluate_binary_arithmetic(exec, *e.left, *e.right, row, ArithOp::Div);
    }
    case 8: {
      const auto& e = *expr.as<E::Modulo>();
      return evaluate_binary_arithmetic(exec, *e.left, *e.right, row, ArithOp::Mod);
    }
    case 9: {
      const auto& e = *expr.as<E::Concat>();
      return evaluate_binary_arithmetic(exec, *e.left, *e.right, row, ArithOp::Concat);
    }
    case 10: return evaluate_negate(exec, *expr.as<E::Negate>()->operand, row);
    case 11: return Value::int64(1);  // the argument of count(*) read as a value
    case 12: return evaluate_list_literal(exec, *expr.as<E::ListLiteral>(), row);
    case 13: return evaluate_case(exec, *expr.as<E::Case>(), row);
    case 14: return evaluate_parameter(exec, expr.as<E::Parameter>()->name);
    case 15: return evaluate_list_comprehension(exec, *expr.as<E::ListComprehension>(), row);
    case 16: return evaluate_index_access(exec, *expr.as<E::IndexAccess>(), row);
    case 17: return evaluate_list_slice(exec, *expr.as<E::ListSlice>(), row);
    case 18: return evaluate_map_projection(exec, *expr.as<E::MapProjection>(), row);
    case 19:
      return Value::boolean(exec.evaluate_expression(*expr.as<E::IsNull>()->operand, row).is_null());
    case 20:
      return Value::boolean(
          !exec.evaluate_expression(*expr.as<E::IsNotNull>()->operand, row).is_null());
    case 21: return evaluate_map_literal(exec, *expr.as<E::MapLiteral>(), row);
    case 22: return evaluate_quantified_list(exec, *expr.as<E::QuantifiedList>(), row);
    case 23: return evaluate_reduce(exec, *expr.as<E::Reduce>(), row);
    case 24: {
      const Truth t = exec.evaluate_predicate(*expr.as<E::PredicateExpr>()->predicate, row);
      return t ? Value::boolean(*t) : Value::null();
    }
    case 25: {
      const auto& e = *expr.as<E::ExprPropertyAccess>();
      const Value base = exec.evaluate_expression(*e.expr, row);
      return value_field(exec, base, e.property);
    }
    case 26: throw EngineError::cypher_execution(std::string(kWindowFunctionText));
    case 27: return evaluate_count_subquery(exec, *expr.as<E::CountSubquery>(), row);
    default: break;
  }
  throw InternalError(__FILE__, "unknown expression kind");
}

// The dispatch above relies on the order of the kinds in the variant.
static_assert(std::variant_size_v<Expression::Kind> == 28);
static_assert(std::is_same_v<std::variant_alternative_t<0, Expression::Kind>, Expression::PropertyAccess>);
static_assert(std::is_same_v<std::variant_alternative_t<1, Expression::Kind>, Expression::Variable>);
static_assert(std::is_same_v<std::variant_alternative_t<2, Expression::Kind>, Expression::Literal>);
static_assert(std::is_same_v<std::variant_alternative_t<11, Expression::Kind>, Expression::Star>);
static_assert(std::is_same_v<std::variant_alternative_t<14, Expression::Kind>, Expression::Parameter>);
static_assert(std::is_same_v<std::variant_alternative_t<19, Expression::Kind>, Expression::IsNull>);
static_assert(std::is_same_v<std::variant_alternative_t<24, Expression::Kind>, Expression::PredicateExpr>);
static_assert(std::is_same_v<std::variant_alternative_t<27, Expression::Kind>, Expression::CountSubquery>);

template <class Entries, class Name, class Expr>
NamedValues evaluate_entries(const CypherExecutor& exec, const Entries& entries,
                             const ResultRow& row, Name name_of, Expr expr_of) {
  NamedValues out;
  for (const auto& entry : entries) {
    Value v = exec.evaluate_expression(expr_of(entry), row);
    out.insert_or_assign(name_of(entry), std::move(v));
  }
  return out;
}

}  // namespace

Value CypherExecutor::evaluate_expression(const Expression& expr, const ResultRow& row) const {
  // A property read, a variable or a literal evaluates no expression of its own: the check of
  // the stack left, made by the expression around it, covers it (these are most reads per row).
  if (expr.kind.index() <= 2) return evaluate_kind(*this, expr, row);
  return ensure_stack([&]() -> Value { return evaluate_kind(*this, expr, row); });
}

void CypherExecutor::check_deadline(std::uint32_t step) const {
  // Only every 4096th step looks at the clock and the flag.
  if ((step & 0xFFFu) != 0) return;
  check_deadline_and_cancel(deadline, cancel_flag());
}

// ---- helpers ------------------------------------------------------------------------------------

std::vector<Value> evaluate_expressions_timed(const CypherExecutor& exec,
                                              std::span<const Expression> exprs,
                                              const ResultRow& row) {
  std::vector<Value> out;
  out.reserve(exprs.size());
  std::uint32_t step = 0;
  for (const Expression& e : exprs) {
    exec.check_deadline(step++);
    out.push_back(exec.evaluate_expression(e, row));
  }
  return out;
}

NamedValues evaluate_named_expressions(const CypherExecutor& exec,
                                       std::span<const std::pair<std::string, Expression>> entries,
                                       const ResultRow& row) {
  return evaluate_entries(
      exec, entries, row, [](const auto& e) -> const std::string& { return e.first; },
      [](const auto& e) -> const Expression& { return e.second; });
}

NamedValues evaluate_named_expressions(const CypherExecutor& exec,
                                       std::span<const PropertyEntry> entries,
                                       const ResultRow& row) {
  return evaluate_entries(
      exec, entries, row, [](const PropertyEntry& e) -> const std::string& { return e.key; },
      [](const PropertyEntry& e) -> const Expression& { return e.value; });
}

NamedValues evaluate_named_expressions(const CypherExecutor& exec,
                                       std::span<const CallParameter> entries,
                                       const ResultRow& row) {
  return evaluate_entries(
      exec, entries, row, [](const CallParameter& e) -> const std::string& { return e.name; },
      [](const CallParameter& e) -> const Expression& { return e.value; });
}

void RowFunctionArgs::charge_work_units(std::uint64_t count, std::string_view label) {
  ::tovlex::cypher::charge_work_units(*exec_.budget, count, label);
}

void RowFunctionArgs::charge_collection_items(std::uint64_t count, std::string_view label) {
  charge_collection_budget(*exec_.budget, count, label);
}

void RowFunctionArgs::check_deadline_and_cancel() {
  ::tovlex::cypher::check_deadline_and_cancel(exec_.deadline, exec_.cancel_flag());
}

void RowFunctionArgs::check_deadline(std::uint64_t step) {
  if (is_check_position(step)) ::tovlex::cypher::check_deadline_and_cancel(exec_.deadline, exec_.cancel_flag());
}

Value RowFunctionArgs::evaluate(const Expression& e) { return exec_.evaluate_expression(e, row_); }

std::optional<std::uint64_t> RowFunctionArgs::path_length_of(std::string_view variable) const {
  const PathBinding* path = row_.path_binding(variable);
  if (path == nullptr) return std::nullopt;
  return path->steps.size();
}

namespace {
constexpr std::size_t kWhereBatchRows = 4096;
}  // namespace

void RowsPassingWhere::add(const ResultRow& row) {
  batch_.push_back(row);
  if (batch_.size() >= kWhereBatchRows) judge_batch();
}

std::uint64_t RowsPassingWhere::finish() {
  // Judged at least once, for no rows too: the condition's folding and the deadline test happen
  // whether or not the join made a row.
  if (batch_.empty() && !judged_once_ && folded_before_) {
    check_deadline_and_cancel(exec_.deadline, exec_.cancel_flag());
    return counted_;
  }
  if (!batch_.empty() || !judged_once_) judge_batch();
  return counted_;
}

void RowsPassingWhere::judge_batch() {
  judged_once_ = true;
  // Judged as the WHERE clause judges rows, its roads for spatial and distance conditions
  // included: a row without the data they read is dropped, negated or not.
  const CypherExecutor& exec = exec_;
  const WhereSteps steps{[&exec](const Predicate& p) { return fold_constant_predicate(exec, p); },
                         [&exec](const Predicate& p, const ResultRow& row) { return exec.evaluate_predicate(p, row); }};
  RowSet set;
  set.rows = std::move(batch_);
  batch_.clear();
  counted_ += filter_where(exec, where_, std::move(set), steps).rows.size();
  // Charged as if counted one by one: the first row past the budget is the one reported.
  if (counted_ > 0) {
    const std::uint64_t limit = exec.budget->max_work_units.value_or(kRowSafetyCeiling);
    charge_row_budget(*exec.budget, std::min(counted_ - 1, limit), 1, kCountSubqueryWhereLabel);
  }
}

void check_materialized_rows(const WorkBudget& budget, std::uint64_t count) {
  if (budget.max_work_units) {
    if (count > *budget.max_work_units) {
      throw EngineError::cypher_execution(
          work_budget_exceeded_message(count, kUnitRows, kCountSubqueryLabel, *budget.max_work_units));
    }
    return;
  }
  if (count > kRowSafetyCeiling) {
    throw EngineError::cypher_execution(safety_ceiling_message(count, kUnitRows, kCountSubqueryLabel));
  }
}

}  // namespace tovlex::cypher
