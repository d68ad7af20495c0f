/*
 * Computes the value of an expression tree for one row and defines how values are compared,
 * ordered and tested for truth. eval enters eval_node, which dispatches on the node type and
 * recurses through eval_unary, eval_binary or, for calls, detail::call_function, reading columns
 * through the caller's lookup. Errors are thrown as EvalError inside the recursion and become a
 * returned value in eval. check_row_level walks the same tree without evaluating it, so it needs
 * no row. Both walks recurse through ensure_stack, because their depth follows the nesting of the
 * expression.
 */
#include "engine/blueprint/expr/eval.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "engine/util/stack.h"

namespace tovlex::expr {

namespace {

// The numbers must match the order of the alternatives in ExprValue's variant, because kind_of
// returns the variant index unchanged. Reordering the alternatives without changing this enum
// would make the std::get calls below throw.
enum Kind : std::size_t { kNull = 0, kBool = 1, kInt = 2, kFloat = 3, kString = 4, kList = 5 };

std::size_t kind_of(const ExprValue& v) noexcept { return v.v.index(); }

}  // namespace

std::string_view kind_name(const ExprValue& v) noexcept {
  switch (kind_of(v)) {
    case kNull: return "null";
    case kBool: return "bool";
    case kInt: return "int";
    case kFloat: return "float";
    case kString: return "string";
    default: return "list";
  }
}

// Only emptiness counts for strings, so "false" and "0" are both true. Negative zero compares
// equal to 0 and is false.
bool truth(const ExprValue& v) noexcept {
  switch (kind_of(v)) {
    case kNull: return false;
    case kBool: return std::get<bool>(v.v);
    case kInt: return std::get<std::int64_t>(v.v) != 0;
    case kFloat: {
      const double f = std::get<double>(v.v);
      return f != 0 && !std::isnan(f);
    }
    case kString: return !std::get<std::string>(v.v).empty();
    default: return !std::get<ExprList>(v.v).empty();
  }
}

// The two mixed number cases must come before the kind comparison, which would otherwise make 1
// and 1.0 unequal.
bool values_equal(const ExprValue& a, const ExprValue& b) noexcept {
  const std::size_t ka = kind_of(a);
  const std::size_t kb = kind_of(b);
  if (ka == kInt && kb == kFloat) {
    // The conversion rounds beyond 2^53: 9007199254740993 equals 9007199254740992.0 here, though
    // value_order puts the integer after the float. Equality is therefore not transitive for such
    // large numbers.
    return static_cast<double>(std::get<std::int64_t>(a.v)) == std::get<double>(b.v);
  }
  if (ka == kFloat && kb == kInt) {
    return std::get<double>(a.v) == static_cast<double>(std::get<std::int64_t>(b.v));
  }
  if (ka != kb) return false;
  switch (ka) {
    case kNull: return true;
    case kBool: return std::get<bool>(a.v) == std::get<bool>(b.v);
    case kInt: return std::get<std::int64_t>(a.v) == std::get<std::int64_t>(b.v);
    case kFloat: return std::get<double>(a.v) == std::get<double>(b.v);
    case kString: return std::get<std::string>(a.v) == std::get<std::string>(b.v);
    default: {
      const ExprList& la = std::get<ExprList>(a.v);
      const ExprList& lb = std::get<ExprList>(b.v);
      if (la.size() != lb.size()) return false;
      for (std::size_t i = 0; i < la.size(); ++i) {
        // Elements follow the same rules, so [1] equals [1.0], and a list holding NaN does not
        // equal itself.
        if (!values_equal(la[i], lb[i])) return false;
      }
      return true;
    }
  }
}

namespace {

// Values of different ranks are ordered by rank alone, without looking at their contents. Sharing
// one rank is what lets ints and floats go on to a numeric comparison.
int order_rank(std::size_t kind) {
  switch (kind) {
    case kNull: return 0;
    case kList: return 1;
    case kString: return 2;
    case kBool: return 3;
    default: return 4;  // int and float share the rank of numbers
  }
}

// An integer against a float by exact value: the float's integer part first, its fraction on
// a tie. NaN is after every number.
std::weak_ordering int_vs_float(std::int64_t i, double f) noexcept {
  if (std::isnan(f)) return std::weak_ordering::less;
  constexpr double kTwo63 = 9223372036854775808.0;
  // 2^63 is one above the largest int64 and exact as a double, so it is excluded with >=. The
  // lower bound uses < because -2^63 is itself a valid int64. Without both tests, the cast below
  // would be undefined for large floats.
  if (f >= kTwo63) return std::weak_ordering::less;
  if (f < -kTwo63) return std::weak_ordering::greater;
  const double whole = std::trunc(f);
  const auto w = static_cast<std::int64_t>(whole);  // in range: -2^63 <= whole < 2^63
  if (i != w) return i < w ? std::weak_ordering::less : std::weak_ordering::greater;
  // The fraction has the sign of f. For i = -2 and f = -2.5 the whole parts tie at -2 and the
  // fraction is -0.5, so the integer is the greater.
  const double frac = f - whole;
  if (frac > 0) return std::weak_ordering::less;
  if (frac < 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// Plain < and > are both false for NaN, which would make it tie with every number and break the
// order a sort needs. Placing NaN last, and equal to itself, keeps the order consistent.
std::weak_ordering float_vs_float(double a, double b) noexcept {
  const bool na = std::isnan(a);
  const bool nb = std::isnan(b);
  if (na || nb) {
    if (na && nb) return std::weak_ordering::equivalent;
    return na ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  if (a < b) return std::weak_ordering::less;
  if (a > b) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering reverse(std::weak_ordering o) noexcept {
  if (o == std::weak_ordering::less) return std::weak_ordering::greater;
  if (o == std::weak_ordering::greater) return std::weak_ordering::less;
  return o;
}

}  // namespace

// Ranks are compared first, so past that point both values are of the same kind or both are
// numbers.
std::weak_ordering value_order(const ExprValue& a, const ExprValue& b) noexcept {
  const std::size_t ka = kind_of(a);
  const std::size_t kb = kind_of(b);
  const int ra = order_rank(ka);
  const int rb = order_rank(kb);
  if (ra != rb) return ra < rb ? std::weak_ordering::less : std::weak_ordering::greater;
  switch (ka) {
    case kNull: return std::weak_ordering::equivalent;
    case kBool: return std::get<bool>(a.v) <=> std::get<bool>(b.v);
    case kString: return std::get<std::string>(a.v) <=> std::get<std::string>(b.v);
    case kList: {
      const ExprList& la = std::get<ExprList>(a.v);
      const ExprList& lb = std::get<ExprList>(b.v);
      // The common prefix decides first, then the length: [1, 2] comes before [1, 2, 0], while [2]
      // comes after [1, 9].
      const std::size_t n = std::min(la.size(), lb.size());
      for (std::size_t i = 0; i < n; ++i) {
        const std::weak_ordering o = value_order(la[i], lb[i]);
        if (o != 0) return o;
      }
      return la.size() <=> lb.size();
    }
    default: break;
  }
  // Numbers.
  if (ka == kInt && kb == kInt) return std::get<std::int64_t>(a.v) <=> std::get<std::int64_t>(b.v);
  if (ka == kInt) return int_vs_float(std::get<std::int64_t>(a.v), std::get<double>(b.v));
  // int_vs_float takes the integer first, so the operands are swapped and the answer turned round.
  if (kb == kInt) return reverse(int_vs_float(std::get<std::int64_t>(b.v), std::get<double>(a.v)));
  return float_vs_float(std::get<double>(a.v), std::get<double>(b.v));
}

// Both the static check and eval_node rely on this list, so a name added here is refused in
// row-level expressions before and during evaluation.
bool is_aggregate_function(std::string_view name) noexcept {
  return name == "sum" || name == "avg" || name == "count" || name == "first" || name == "last" ||
         name == "count_distinct";
}

EvalError err_integer_overflow() { return EvalError::type_error("integer overflow"); }
EvalError err_nan_comparison() { return EvalError::type_error("NaN comparison"); }

// ---- the static row-level check -------------------------------------------------------------

namespace {

// The result points into the tree and is valid only as long as the tree is; check_row_level copies
// the name out at once.
const CallNode* first_aggregate_call(const Expr& e) {
  return ensure_stack([&]() -> const CallNode* {
    struct Visitor {
      const CallNode* operator()(const LiteralNode&) const { return nullptr; }
      const CallNode* operator()(const ColumnNode&) const { return nullptr; }
      const CallNode* operator()(const UnaryNode& n) const {
        return first_aggregate_call(*n.operand);
      }
      const CallNode* operator()(const BinaryNode& n) const {
        if (const CallNode* c = first_aggregate_call(*n.left)) return c;
        return first_aggregate_call(*n.right);
      }
      const CallNode* operator()(const CallNode& n) const {
        if (is_aggregate_function(n.name)) return &n;
        for (const CallArg& a : n.args) {
          if (const CallNode* c = first_aggregate_call(*a.value)) return c;
        }
        return nullptr;
      }
      const CallNode* operator()(const ListNode& n) const {
        for (const Expr& item : n.items) {
          if (const CallNode* c = first_aggregate_call(item)) return c;
        }
        return nullptr;
      }
    };
    return std::visit(Visitor{}, e.node);
  });
}

}  // namespace

std::optional<std::string> check_row_level(const Expr& e) {
  if (const CallNode* c = first_aggregate_call(e)) {
    return "aggregate function '" + c->name + "' not allowed in row-level expression";
  }
  return std::nullopt;
}

// ---- operators ------------------------------------------------------------------------------

namespace {

// Being [[noreturn]], it can end a branch or a function that must return a value, with no dummy
// return after it.
[[noreturn]] void throw_type(std::string message) {
  throw EvalError::type_error(std::move(message));
}

bool is_number(std::size_t k) { return k == kInt || k == kFloat; }

double as_double(const ExprValue& v) {
  return kind_of(v) == kInt ? static_cast<double>(std::get<std::int64_t>(v.v))
                            : std::get<double>(v.v);
}

// The operands come by value so that string addition can append to the left one's buffer and
// return it.
ExprValue arithmetic(BinOp op, ExprValue left, ExprValue right) {
  const std::size_t kl = kind_of(left);
  const std::size_t kr = kind_of(right);
  // Null is tested before the kinds, so null plus a list is null, not a type error.
  if (kl == kNull || kr == kNull) return ExprValue{};
  if (op == BinOp::Add && kl == kString && kr == kString) {
    std::get<std::string>(left.v) += std::get<std::string>(right.v);
    return left;
  }
  // Two ints stay ints and division truncates toward zero: 7 / 2 is 3, -7 / 2 is -3 and -7 % 2 is
  // -1.
  if (kl == kInt && kr == kInt) {
    const std::int64_t a = std::get<std::int64_t>(left.v);
    const std::int64_t b = std::get<std::int64_t>(right.v);
    std::int64_t r = 0;
    switch (op) {
      case BinOp::Add:
        if (__builtin_add_overflow(a, b, &r)) throw err_integer_overflow();
        return ExprValue{r};
      case BinOp::Sub:
        if (__builtin_sub_overflow(a, b, &r)) throw err_integer_overflow();
        return ExprValue{r};
      case BinOp::Mul:
        if (__builtin_mul_overflow(a, b, &r)) throw err_integer_overflow();
        return ExprValue{r};
      default:
        // Division and modulo share this branch, and both need a non-zero divisor.
        if (b == 0) throw EvalError::div_by_zero();
        // The quotient would be 2^63, which does not fit. The remainder of the same pair is
        // undefined in C++ as well, so modulo is refused with it.
        if (a == std::numeric_limits<std::int64_t>::min() && b == -1) {
          throw err_integer_overflow();
        }
        return ExprValue{op == BinOp::Div ? a / b : a % b};
    }
  }
  // One float operand makes the whole operation float: 7 / 2.0 is 3.5, where 7 / 2 is 3.
  if (is_number(kl) && is_number(kr)) {
    const double a = as_double(left);
    const double b = as_double(right);
    switch (op) {
      case BinOp::Add: return ExprValue{a + b};
      case BinOp::Sub: return ExprValue{a - b};
      case BinOp::Mul: return ExprValue{a * b};
      case BinOp::Div:
        if (b == 0) throw EvalError::div_by_zero();
        return ExprValue{a / b};
      // The result takes the sign of the dividend: -7.5 % 2.0 is -1.5.
      default: return ExprValue{std::fmod(a, b)};
    }
  }
  throw_type(std::string(binop_name(op)) + ": incompatible types " +
             std::string(kind_name(left)) + " and " + std::string(kind_name(right)));
}

// A comparison with null gives null, which counts as false when it reaches a truth test. That
// differs from == and !=, which give a bool for null too.
ExprValue ordering(BinOp op, const ExprValue& left, const ExprValue& right) {
  const std::size_t kl = kind_of(left);
  const std::size_t kr = kind_of(right);
  if (kl == kNull || kr == kNull) return ExprValue{};
  // A partial ordering is needed because only that type can hold the unordered result a NaN
  // operand produces.
  std::partial_ordering o = std::partial_ordering::unordered;
  if (kl == kBool && kr == kBool) {
    o = std::get<bool>(left.v) <=> std::get<bool>(right.v);
  } else if (kl == kInt && kr == kInt) {
    o = std::get<std::int64_t>(left.v) <=> std::get<std::int64_t>(right.v);
  } else if (kl == kString && kr == kString) {
    o = std::get<std::string>(left.v) <=> std::get<std::string>(right.v);
  } else if (is_number(kl) && is_number(kr)) {
    // Two ints were compared exactly above. A mixed pair is compared as doubles, so a large int
    // may be rounded first.
    o = as_double(left) <=> as_double(right);
    // All four operators would answer false for an unordered result, so NaN is made an error
    // before they are applied.
    if (o == std::partial_ordering::unordered) throw err_nan_comparison();
  } else {
    throw_type("cmp: incompatible types " + std::string(kind_name(left)) + " and " +
               std::string(kind_name(right)));
  }
  switch (op) {
    case BinOp::Lt: return ExprValue{o < 0};
    case BinOp::Le: return ExprValue{o <= 0};
    case BinOp::Gt: return ExprValue{o > 0};
    default: return ExprValue{o >= 0};
  }
}

ExprValue eval_node(const Expr& e, ColumnLookup lookup);

ExprValue eval_unary(const UnaryNode& n, ColumnLookup lookup) {
  ExprValue v = eval_node(*n.operand, lookup);
  // Negation goes through truth and accepts every kind: not null is true, and so is not "".
  if (n.op == UnaryOp::Not) return ExprValue{!truth(v)};
  switch (kind_of(v)) {
    case kInt: {
      const std::int64_t i = std::get<std::int64_t>(v.v);
      // The smallest int64 has no positive counterpart, so negating it would overflow.
      if (i == std::numeric_limits<std::int64_t>::min()) throw err_integer_overflow();
      return ExprValue{-i};
    }
    case kFloat: return ExprValue{-std::get<double>(v.v)};
    // Null ends up here too: unlike in binary arithmetic, negating it is a type error.
    default: throw_type("negate: cannot negate " + std::string(kind_name(v)));
  }
}

ExprValue eval_binary(const BinaryNode& n, ColumnLookup lookup) {
  // The right side is not evaluated once the left decides, so a left side that tests b against
  // zero protects a division by b on the right. The result is a bool even when an operand is null
  // or a number.
  if (n.op == BinOp::And) {
    if (!truth(eval_node(*n.left, lookup))) return ExprValue{false};
    return ExprValue{truth(eval_node(*n.right, lookup))};
  }
  if (n.op == BinOp::Or) {
    if (truth(eval_node(*n.left, lookup))) return ExprValue{true};
    return ExprValue{truth(eval_node(*n.right, lookup))};
  }
  // Both sides are evaluated, left first, before null is considered. An error on the right
  // therefore surfaces even when the left is null, and with two errors the left one is reported.
  ExprValue left = eval_node(*n.left, lookup);
  ExprValue right = eval_node(*n.right, lookup);
  switch (n.op) {
    case BinOp::Add:
    case BinOp::Sub:
    case BinOp::Mul:
    case BinOp::Div:
    case BinOp::Mod: return arithmetic(n.op, std::move(left), std::move(right));
    case BinOp::Eq: return ExprValue{values_equal(left, right)};
    case BinOp::Ne: return ExprValue{!values_equal(left, right)};
    case BinOp::In: {
      const auto* list = std::get_if<ExprList>(&right.v);
      if (list == nullptr) {
        throw_type("in: expected list on right, got " + std::string(kind_name(right)));
      }
      for (const ExprValue& item : *list) {
        // Membership uses the equality of ==, so 1 is found in [1.0] and null in a list that holds
        // null, but NaN is never found. An empty list gives false.
        if (values_equal(left, item)) return ExprValue{true};
      }
      return ExprValue{false};
    }
    default: return ordering(n.op, left, right);
  }
}

ExprValue eval_node(const Expr& e, ColumnLookup lookup) {
  struct Visitor {
    ColumnLookup lookup;
    // The literal is copied, since the tree is const and can be evaluated again for another row.
    ExprValue operator()(const LiteralNode& n) const { return n.value; }
    ExprValue operator()(const ColumnNode& n) const {
      if (n.name == "*") throw EvalError::parse("bare '*' only valid inside count(*)");
      std::optional<ExprValue> v = lookup(n.name);
      // A missing column is an error, while a column that is present with a null value is returned
      // as null.
      if (!v) throw EvalError::undefined_ident(n.name);
      return std::move(*v);
    }
    ExprValue operator()(const UnaryNode& n) const {
      return ensure_stack([&] { return eval_unary(n, lookup); });
    }
    ExprValue operator()(const BinaryNode& n) const {
      return ensure_stack([&] { return eval_binary(n, lookup); });
    }
    ExprValue operator()(const CallNode& n) const {
      // Refused before the arguments are evaluated, so an error inside them cannot hide this one.
      if (is_aggregate_function(n.name)) throw EvalError::aggregate_outside_agg(n.name);
      return ensure_stack([&] {
        std::vector<ExprValue> args;
        args.reserve(n.args.size());
        // Every argument is evaluated before the call, left to right. Functions such as if and
        // coalesce therefore cannot shield an argument: if(b == 0, 0, a / b) still fails with
        // division by zero when b is 0.
        for (const CallArg& a : n.args) args.push_back(eval_node(*a.value, lookup));
        return detail::call_function(n.name, args);
      });
    }
    ExprValue operator()(const ListNode& n) const {
      return ensure_stack([&] {
        ExprList items;
        items.reserve(n.items.size());
        for (const Expr& item : n.items) items.push_back(eval_node(item, lookup));
        return ExprValue{std::move(items)};
      });
    }
  };
  return std::visit(Visitor{lookup}, e.node);
}

}  // namespace

// Only EvalError becomes a result. Other exceptions, such as std::bad_alloc, pass through to the
// caller.
std::variant<ExprValue, EvalError> eval(const Expr& e, ColumnLookup lookup) {
  try {
    return eval_node(e, lookup);
  } catch (EvalError& err) {
    return std::move(err);
  }
}

}  // namespace tovlex::expr
