/*
 * Computes a projection item's value over a group of rows by recursing from the outermost
 * expression down to the aggregate calls. compute_aggregate picks the path by expression kind:
 * calls, arithmetic, indexing and slicing are combined from the values of their parts, and other
 * kinds with an aggregate inside go to evaluate_with_nested_aggregates. There Substituter computes
 * the aggregate-bearing operands through compute_aggregate again and binds the results in a copy
 * of the first row. The rebuilt expression has to be evaluated on that same row, since the new
 * variables are bound nowhere else.
 */
#include "engine/languages/cypher/executor/aggregation/aggregate_expressions.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value_arith.h"
#include "engine/formats/records/debug_text.h"
#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/executor/expression/constant_folding.h"
#include "engine/languages/cypher/executor/value_coercion.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

using E = Expression;
using P = Predicate;
using Rows = std::span<const ResultRow* const>;

// Marked noreturn so that a function returning a value, such as slice_bound, can end with this
// call.
[[noreturn]] void fail_expression(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

bool contains_aggregate(const Expression& e) { return executor::expression_contains_aggregate(e); }

// Parts without an aggregate read the group's first row; an empty group reads an empty row.
const ResultRow& first_row(Rows rows) {
  // Static, so the reference returned for an empty group stays valid after the call.
  static const ResultRow kEmpty;
  return rows.empty() ? kEmpty : *rows.front();
}

// The entry `name` of a map, node or relationship value; Null when absent or for other values.
Value entry_of(const Value& base, std::string_view name) {
  const PropMap* map = nullptr;
  if (base.is_map()) {
    map = base.as_map().get();
  } else if (base.is_node()) {
    map = base.as_node().properties.get();
  } else if (base.is_relationship()) {
    map = base.as_rel().properties.get();
  }
  if (map == nullptr) return Value::null();
  const Value* v = map->get(name);
  return v ? *v : Value::null();
}

// A slice bound: Int64 as is, Float64 toward zero (saturating, NaN as 0).
std::int64_t slice_bound(const Value& v, std::string_view which) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_float64()) {
    const double d = v.as_float64();
    if (std::isnan(d)) return 0;
    // Casting a double outside the Int64 range is undefined, so both ends are cut off first. The
    // upper test includes 2^63 itself, which is one above the largest Int64, while -2^63 still
    // fits and passes the lower test. In range the cast drops the fraction: 2.9 gives 2 and -1.5
    // gives -1.
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  fail_expression(fmt::format("Slice {} must be integer, got {}", which, debug_text(v)));
}

// A bound counted from the end when negative, then clamped to 0..len.
std::int64_t clamp_bound(std::int64_t b, std::int64_t len) {
  // With len 5, -2 becomes 3, -9 becomes 0 and 9 becomes 5.
  if (b < 0) b = b < -len ? 0 : b + len;
  return b > len ? len : b;
}

Value index_value(const Value& base, const Value& index) {
  if (index.is_string()) return entry_of(base, index.as_str());
  // A Float64 index such as 1.0 gives Null as well, unlike a slice bound, which is truncated.
  if (!index.is_int64()) return Value::null();
  const ValueList list = executor::value_as_list(base);
  const auto len = static_cast<std::int64_t>(list.size());
  std::int64_t i = index.as_int64();
  if (i < 0) {
    // Out of range gives Null, not the nearest element: with len 3, -1 reads element 2, -3 reads
    // element 0, and -4 or 3 gives Null.
    if (i < -len) return Value::null();
    i += len;
  }
  if (i >= len) return Value::null();
  return list[static_cast<std::size_t>(i)];
}

Value slice_value(AggregateEnvironment& env, const E::ListSlice& slice, Rows rows) {
  const ValueList list = executor::value_as_list(compute_aggregate(env, *slice.expr, rows));
  const auto len = static_cast<std::int64_t>(list.size());
  std::int64_t start = 0;
  std::int64_t end = len;
  if (slice.start) start = slice_bound(env.evaluate(**slice.start, first_row(rows)), "start");
  if (slice.end) end = slice_bound(env.evaluate(**slice.end, first_row(rows)), "end");
  start = clamp_bound(start, len);
  end = clamp_bound(end, len);
  std::vector<Value> out;
  // The clamped bounds keep i inside the list. For four elements and [1..-1] they are 1 and 3,
  // giving the second and third element; a start at or past the end gives an empty list.
  for (std::int64_t i = start; i < end; ++i) out.push_back(list[static_cast<std::size_t>(i)]);
  return Value::list(std::move(out));
}

// A scalar function whose arguments may hold aggregates: the function sees only its computed
// arguments, as projected values of an otherwise empty row.
Value scalar_call_over_group(AggregateEnvironment& env, const E::FunctionCall& call, Rows rows) {
  ResultRow args_row;
  E::FunctionCall rebuilt{call.name, {}, call.distinct};
  rebuilt.args.reserve(call.args.size());
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    const Expression& arg = call.args[i];
    // All arguments are computed before the call, so a failure in one is reported even where the
    // function would not have needed it. pow(avg(n.x), 2) becomes pow(__agg_arg_0, __agg_arg_1).
    Value v = contains_aggregate(arg) ? compute_aggregate(env, arg, rows)
                                      : env.evaluate(arg, first_row(rows));
    std::string name = fmt::format("__agg_arg_{}", i);
    // The value is bound before the next line moves the name away; in the other order the name
    // could already be empty here.
    args_row.bind_value(name, std::move(v));
    rebuilt.args.push_back(E::Variable{std::move(name)});
  }
  return env.evaluate(Expression(std::move(rebuilt)), args_row);
}

template <class Op>
Value binary(AggregateEnvironment& env, const Box<Expression>& left,
             const Box<Expression>& right, Rows rows, Op op) {
  // Operands without an aggregate take the same route: in count(*) + 1 the literal gets its value
  // from the last lines of compute_aggregate.
  const Value l = compute_aggregate(env, *left, rows);
  const Value r = compute_aggregate(env, *right, rows);
  return op(l, r);
}

// ---- rebuilding with substituted aggregates ---------------------------------------------------

class Substituter {
 public:
  Substituter(AggregateEnvironment& env, Rows rows, ResultRow& eval_row)
      : env_(env), rows_(rows), row_(eval_row) {}

  // The operand itself when it holds no aggregate; else a variable bound to its group value.
  Expression operand(const Expression& e) {
    if (!contains_aggregate(e)) return e;
    Value v = compute_aggregate(env_, e, rows_);
    // The counter gives each replaced operand its own name: [min(n.x), n.y, max(n.x)] becomes
    // [__nested_agg_0, n.y, __nested_agg_1], and n.y is left to be read from the row.
    std::string name = fmt::format("__nested_agg_{}", counter_++);
    row_.bind_value(name, std::move(v));
    return E::Variable{std::move(name)};
  }

  void list(std::vector<Expression>& items) {
    for (Expression& item : items) item = operand(item);
  }

  void box(Box<Expression>& b) { *b = operand(*b); }

  void predicate(Predicate& p) {
    if (auto* c = p.as<P::Comparison>()) {
      c->left = operand(c->left);
      c->right = operand(c->right);
    } else if (auto* in = p.as<P::In>()) {
      in->expr = operand(in->expr);
      list(in->list);
    } else if (auto* s = p.as<P::StartsWith>()) {
      s->expr = operand(s->expr);
      s->pattern = operand(s->pattern);
    } else if (auto* en = p.as<P::EndsWith>()) {
      en->expr = operand(en->expr);
      en->pattern = operand(en->pattern);
    } else if (auto* co = p.as<P::Contains>()) {
      co->expr = operand(co->expr);
      co->pattern = operand(co->pattern);
    } else if (auto* ie = p.as<P::InExpression>()) {
      ie->expr = operand(ie->expr);
      ie->list_expr = operand(ie->list_expr);
    }
    // And, Or, Xor, Not, the null tests, literal sets, EXISTS and label checks are evaluated per
    // row on the first row, unchanged.
  }

  // The rebuilt expression, or nothing when the kind is not rebuilt.
  std::optional<Expression> rebuild(const Expression& e) {
    // The caller's tree stays as written, because the substituted variables stand for this group's
    // values only.
    Expression out = e;
    if (auto* neg = out.as<E::Negate>()) {
      box(neg->operand);
    } else if (auto* lit = out.as<E::ListLiteral>()) {
      list(lit->items);
    } else if (auto* c = out.as<E::Case>()) {
      // Each result that holds an aggregate is computed before the CASE picks a branch; the
      // operand and the conditions stay in place and are tested on the first row.
      for (CaseWhen& w : c->when_clauses) w.result = operand(w.result);
      if (c->else_expr) box(*c->else_expr);
    } else if (auto* lc = out.as<E::ListComprehension>()) {
      box(lc->list_expr);
    } else if (auto* mp = out.as<E::MapProjection>()) {
      for (MapProjectionItem& item : mp->items) {
        if (auto* alias = std::get_if<MapProjectionItem::Alias>(&item.kind)) {
          alias->expr = operand(alias->expr);
        }
      }
    } else if (auto* ml = out.as<E::MapLiteral>()) {
      for (MapEntry& entry : ml->entries) entry.value = operand(entry.value);
    } else if (auto* pe = out.as<E::PredicateExpr>()) {
      predicate(*pe->predicate);
    } else if (auto* epa = out.as<E::ExprPropertyAccess>()) {
      box(epa->expr);
    } else {
      return std::nullopt;
    }
    return out;
  }

 private:
  AggregateEnvironment& env_;
  Rows rows_;
  ResultRow& row_;
  std::size_t counter_ = 0;
};

}  // namespace

Value compute_aggregate(AggregateEnvironment& env, const Expression& expr, Rows rows) {
  if (const auto* call = expr.as<E::FunctionCall>()) {
    if (aggregate_kind_of(call->name)) {
      if (call->args.empty()) fail_expression(fmt::format("{}() requires an argument", call->name));
      return compute_aggregate_call(env, *call, rows);
    }
    // Taken even by a call with no aggregate inside, so over an empty group the function still
    // runs, with such arguments evaluated on an empty row.
    return scalar_call_over_group(env, *call, rows);
  }
  if (const auto* k = expr.as<E::Add>()) return binary(env, k->left, k->right, rows, value_add);
  if (const auto* k = expr.as<E::Subtract>()) {
    return binary(env, k->left, k->right, rows, value_sub);
  }
  if (const auto* k = expr.as<E::Multiply>()) {
    return binary(env, k->left, k->right, rows, value_mul);
  }
  if (const auto* k = expr.as<E::Divide>()) return binary(env, k->left, k->right, rows, value_div);
  if (const auto* k = expr.as<E::Modulo>()) return binary(env, k->left, k->right, rows, value_mod);
  if (const auto* k = expr.as<E::Concat>()) {
    return binary(env, k->left, k->right, rows, value_concat);
  }
  if (const auto* k = expr.as<E::IndexAccess>()) {
    const Value base = compute_aggregate(env, *k->expr, rows);
    // The index is an ordinary per-row expression, read from the first row.
    const Value index = env.evaluate(*k->index, first_row(rows));
    return index_value(base, index);
  }
  if (const auto* k = expr.as<E::ListSlice>()) return slice_value(env, *k, rows);

  // Tested before the group is checked for rows, so that an expression such as [count(*)] still
  // reaches its aggregate over an empty group.
  if (contains_aggregate(expr)) return evaluate_with_nested_aggregates(env, expr, rows);
  if (!rows.empty()) return env.evaluate(expr, *rows.front());
  // Over an empty group a literal keeps its value, while n.x has no row to come from and becomes
  // Null.
  if (is_row_independent(expr)) return env.evaluate(expr, first_row(rows));
  return Value::null();
}

Value evaluate_with_nested_aggregates(AggregateEnvironment& env, const Expression& expr,
                                      Rows rows) {
  // A copy, since the substituter adds variables to it and the group's own rows are const.
  ResultRow eval_row = rows.empty() ? ResultRow() : *rows.front();
  Substituter substituter(env, rows, eval_row);
  std::optional<Expression> rebuilt = substituter.rebuild(expr);
  if (!rebuilt) {
    if (rows.empty()) return Value::null();
    return env.evaluate(expr, *rows.front());
  }
  return env.evaluate(*rebuilt, eval_row);
}

}  // namespace tovlex::cypher
