/*
 * Turns calculation text into an expression tree and computes it for one object or for a group.
 * The tokenizer feeds a recursive-descent parser: parse_expression handles + and -, parse_term
 * handles * and /, and parse_factor handles leaves, parentheses and aggregate calls.
 * parse_calculation adds checks on the raw text and picks the message the user gets. Evaluation
 * then walks the tree per object or per group, and both walks join operands through calc_combine,
 * so the same null, type and overflow rules hold inside and between aggregates. Failures travel
 * upward as the string alternative of CalcResultOf, tested with calc_failed before the value is
 * taken.
 */
#include "engine/selection/calc_expr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "engine/datatypes/debug_quote.h"
#include "engine/datatypes/unicode_case.h"
#include "engine/datatypes/value_arith.h"
#include "engine/datatypes/value_debug.h"
#include "engine/languages/cypher/executor/aggregation/aggregate_functions.h"
#include "engine/selection/number_extremes.h"
#include "engine/util/utf8.h"

namespace tovlex {

// The whole word must match. Words outside the list, such as "median" or "stddev", give nullopt,
// and the tokenizer then reads them as property names.
std::optional<AggregateFunction> aggregate_function_from_name(std::string_view name) {
  const std::string lower = to_lower_full(name);
  if (lower == "sum") return AggregateFunction::Sum;
  if (lower == "avg" || lower == "mean" || lower == "average") return AggregateFunction::Mean;
  if (lower == "std") return AggregateFunction::Std;
  if (lower == "min") return AggregateFunction::Min;
  if (lower == "max") return AggregateFunction::Max;
  if (lower == "count") return AggregateFunction::Count;
  return std::nullopt;
}

namespace {

using Tok = CalcToken::Kind;
using Ex = CalcExpr::Kind;

// Digits count as word characters, but a name cannot begin with one: tokenize tests the first
// character against a narrower ASCII set.
bool calc_is_word_char(char32_t c) { return c == U'_' || u_isalnum(static_cast<UChar32>(c)); }

CalcExpr calc_leaf_number(double v) {
  CalcExpr e;
  e.kind = Ex::Number;
  e.number = v;
  return e;
}

CalcExpr calc_leaf_property(std::string name) {
  CalcExpr e;
  e.kind = Ex::Property;
  e.name = std::move(name);
  return e;
}

// Both children are moved into the node, so their depths are read first. A leaf has depth 1 and a
// node one more than its deeper child: in 1 + 2 * 3 the product has depth 2 and the sum 3. An
// aggregate passes nullopt and fills only `left`; the arithmetic kinds need both children, because
// the tree walks dereference `right` without testing it.
CalcExpr calc_node(Ex kind, CalcExpr left, std::optional<CalcExpr> right) {
  CalcExpr e;
  e.kind = kind;
  e.depth = left.depth + 1;
  if (right) e.depth = std::max(e.depth, right->depth + 1);
  e.left = std::make_unique<CalcExpr>(std::move(left));
  if (right) e.right = std::make_unique<CalcExpr>(std::move(*right));
  return e;
}

// T must not be std::string itself, since std::holds_alternative needs the type to occur exactly
// once in the variant.
template <typename T>
bool calc_failed(const CalcResultOf<T>& r) {
  return std::holds_alternative<std::string>(r);
}

// Moves the text out, so r's message is spent afterwards. Call it only once calc_failed is true:
// std::get throws when r holds a value.
template <typename T>
std::string calc_message(CalcResultOf<T>& r) {
  return std::move(std::get<std::string>(r));
}

// The bounds test makes the end of the input read as "no match", so the parser loops stop there
// without a check of their own.
bool calc_at(const std::vector<CalcToken>& tokens, std::size_t pos, Tok kind) {
  return pos < tokens.size() && tokens[pos].kind == kind;
}

}  // namespace

namespace calc_expr {

std::vector<CalcToken> tokenize(std::string_view text) {
  std::vector<CalcToken> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if ((c >= '0' && c <= '9') || c == '.') {
      const std::size_t start = i;
      bool point = false;
      // A second point ends the literal, so "1.2.3" becomes the numbers 1.2 and .3, which the
      // parser refuses for want of an operator. Signs and exponents are not part of a literal
      // either: "1e5" becomes the number 1 followed by the name e5.
      while (i < text.size()) {
        const char d = text[i];
        if (d >= '0' && d <= '9') {
          ++i;
        } else if (d == '.' && !point) {
          point = true;
          ++i;
        } else {
          break;
        }
      }
      const std::string_view literal = text.substr(start, i - start);
      double value = 0.0;
      auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
      // from_chars leaves `value` unchanged when the literal does not fit a double, so strtod
      // supplies the limit instead: infinity for a literal of 400 nines, zero or a tiny number for
      // a very small fraction. strtod needs a terminated string, hence the copy. ec and ptr are
      // then set so that the acceptance test below passes.
      if (ec == std::errc::result_out_of_range) {
        value = std::strtod(std::string(literal).c_str(), nullptr);
        ec = std::errc();
        ptr = literal.data() + literal.size();
      }
      if (ec == std::errc() && ptr == literal.data() + literal.size()) {
        CalcToken t;
        t.kind = Tok::Number;
        t.number = value;
        out.push_back(std::move(t));
      }
      continue;
    }
    // Number serves as the mark for "not a one-character token". It cannot clash, because numeric
    // literals were handled above.
    Tok single = Tok::Number;
    switch (c) {
      case '(': single = Tok::LeftParen; break;
      case ')': single = Tok::RightParen; break;
      case '+': single = Tok::Plus; break;
      case '-': single = Tok::Minus; break;
      case '*': single = Tok::Star; break;
      case '/': single = Tok::Slash; break;
      default: break;
    }
    if (single != Tok::Number) {
      CalcToken t;
      t.kind = single;
      out.push_back(std::move(t));
      ++i;
      continue;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      const std::size_t start = i++;
      while (i < text.size()) {
        char32_t cp = 0;
        // Steps by whole decoded characters, so a letter of several bytes is never split. A zero
        // length ends the name, which also keeps the loop from standing still.
        const std::size_t len = utf8_decode(text.substr(i), cp);
        if (len == 0 || !calc_is_word_char(cp)) break;
        i += len;
      }
      std::string name(text.substr(start, i - start));
      CalcToken t;
      if (auto fn = aggregate_function_from_name(name)) {
        t.kind = Tok::Function;
        t.function = *fn;
      } else {
        t.kind = Tok::Identifier;
        t.name = std::move(name);
      }
      out.push_back(std::move(t));
      continue;
    }
    // One character that starts no token discards the tokens gathered so far. For "price # 2" the
    // parser gets an empty list and reports an unexpected end of the expression.
    return {};
  }
  return out;
}

// On success pos stands just past the factor; on failure it stays where reading stopped, and the
// caller passes the message up. There is no unary sign: "-3" is refused here, while "0 - 3"
// parses.
CalcResultOf<CalcExpr> parse_factor(const std::vector<CalcToken>& tokens, std::size_t& pos) {
  if (pos >= tokens.size()) return std::string("Unexpected end of expression");
  const CalcToken& t = tokens[pos];
  if (t.kind == Tok::Number) {
    ++pos;
    return calc_leaf_number(t.number);
  }
  if (t.kind == Tok::Identifier) {
    ++pos;
    return calc_leaf_property(t.name);
  }
  // Parentheses only steer the grouping and leave no node behind: "((a))" gives the same tree as
  // "a". The depth stored in nodes therefore says nothing about them.
  if (t.kind == Tok::LeftParen) {
    ++pos;
    CalcResultOf<CalcExpr> inner = parse_expression(tokens, pos);
    if (calc_failed(inner)) return inner;
    if (!calc_at(tokens, pos, Tok::RightParen)) return std::string("Expected closing parenthesis");
    ++pos;
    return inner;
  }
  if (t.kind == Tok::Function) {
    // An aggregate is a factor like any other: `sum(x) / count(x)`, `2 * max(x)`.
    const AggregateFunction fn = t.function;
    // A function word always needs its parenthesis, so a property named "count" cannot be read by
    // that name.
    if (!calc_at(tokens, pos + 1, Tok::LeftParen))
      return std::string("Expected opening parenthesis after aggregate function");
    pos += 2;
    CalcResultOf<CalcExpr> operand = parse_expression(tokens, pos);
    if (calc_failed(operand)) return operand;
    // Tested on the finished operand, so an aggregate buried in arithmetic is found too, as in
    // sum(1 + max(x)).
    if (contains_aggregate(std::get<CalcExpr>(operand)))
      return std::string("Nested aggregates not supported");
    if (!calc_at(tokens, pos, Tok::RightParen))
      return std::string("Expected closing parenthesis after aggregate expression");
    ++pos;
    CalcExpr e = calc_node(Ex::Aggregate, std::move(std::get<CalcExpr>(operand)), std::nullopt);
    e.function = fn;
    if (e.depth > kMaxCalcDepth) return std::string(kCalcTooDeep);
    return e;
  }
  return std::string("Unexpected token in factor");
}

// Each new operator takes the tree so far as its left child, which makes the chain group from the
// left: 8 / 4 / 2 is (8 / 4) / 2 = 1.
CalcResultOf<CalcExpr> parse_term(const std::vector<CalcToken>& tokens, std::size_t& pos) {
  CalcResultOf<CalcExpr> left = parse_factor(tokens, pos);
  if (calc_failed(left)) return left;
  CalcExpr tree = std::move(std::get<CalcExpr>(left));
  while (calc_at(tokens, pos, Tok::Star) || calc_at(tokens, pos, Tok::Slash)) {
    const Ex kind = tokens[pos].kind == Tok::Star ? Ex::Multiply : Ex::Divide;
    ++pos;
    CalcResultOf<CalcExpr> right = parse_factor(tokens, pos);
    if (calc_failed(right)) return right;
    tree = calc_node(kind, std::move(tree), std::move(std::get<CalcExpr>(right)));
    // Every operator in a chain adds a level, so 1000 plain factors reach depth 1000 and pass,
    // while the 1001st is refused. Testing inside the loop stops the tree at the first level too
    // many.
    if (tree.depth > kMaxCalcDepth) return std::string(kCalcTooDeep);
  }
  return tree;
}

// Operands come from parse_term, so products are complete before they are added: 2 + 3 * 4 takes 3
// * 4 as the right child and gives 14. Parentheses and aggregate operands come back here from
// parse_factor.
CalcResultOf<CalcExpr> parse_expression(const std::vector<CalcToken>& tokens, std::size_t& pos) {
  CalcResultOf<CalcExpr> left = parse_term(tokens, pos);
  if (calc_failed(left)) return left;
  CalcExpr tree = std::move(std::get<CalcExpr>(left));
  if (tree.depth > kMaxCalcDepth) return std::string(kCalcTooDeep);
  while (calc_at(tokens, pos, Tok::Plus) || calc_at(tokens, pos, Tok::Minus)) {
    const Ex kind = tokens[pos].kind == Tok::Plus ? Ex::Add : Ex::Subtract;
    ++pos;
    CalcResultOf<CalcExpr> right = parse_term(tokens, pos);
    if (calc_failed(right)) return right;
    tree = calc_node(kind, std::move(tree), std::move(std::get<CalcExpr>(right)));
    if (tree.depth > kMaxCalcDepth) return std::string(kCalcTooDeep);
  }
  return tree;
}

}  // namespace calc_expr

namespace {

// Parentheses nest by recursion in the parser: their depth is bounded before parsing.
bool calc_parens_too_deep(std::string_view text) {
  std::size_t depth = 0;
  for (char c : text) {
    // The 1001st parenthesis open at once is refused. Closed ones are subtracted, so many short
    // groups side by side pass.
    if (c == '(' && ++depth > calc_expr::kMaxCalcDepth) return true;
    // A stray closing parenthesis must not take the unsigned count below zero, where it would
    // wrap. The parser reports it instead.
    if (c == ')' && depth > 0) --depth;
  }
  return false;
}

// The whole text is one expression: what follows a complete one is refused, never ignored.
CalcResultOf<CalcExpr> calc_parse_tokens(const std::vector<CalcToken>& tokens) {
  std::size_t pos = 0;
  CalcResultOf<CalcExpr> parsed = calc_expr::parse_expression(tokens, pos);
  if (calc_failed(parsed)) return parsed;
  if (pos < tokens.size()) {
    if (tokens[pos].kind == Tok::RightParen) return std::string("Unexpected closing parenthesis");
    return std::string("Unexpected token after the end of the expression");
  }
  return parsed;
}

// The first property an expression reads outside every aggregate; none when it reads none.
const std::string* calc_property_outside_aggregate(const CalcExpr& expr) {
  if (expr.kind == Ex::Property) return &expr.name;
  // An aggregate ends the search, since properties inside it are allowed. This return also has to
  // come before `right` is dereferenced, because an aggregate has none.
  if (expr.kind == Ex::Number || expr.kind == Ex::Aggregate) return nullptr;
  if (const std::string* left = calc_property_outside_aggregate(*expr.left)) return left;
  return calc_property_outside_aggregate(*expr.right);
}

bool calc_is_function_word(std::string_view lower) {
  static constexpr std::string_view kWords[] = {
      "sum", "avg", "min", "max", "std", "var", "mean", "count", "stdev", "median", "stddev",
      "average", "variance"};
  return std::find(std::begin(kWords), std::end(kWords), lower) != std::end(kWords);
}

std::string_view calc_trim(std::string_view s) {
  // Surrounding whitespace in the Unicode sense, as a name check sees it.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// True for an empty text, so a caller that needs a real word must test for that itself.
bool calc_all_word_chars(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t len = utf8_decode(s.substr(i), cp);
    if (len == 0 || !calc_is_word_char(cp)) return false;
    i += len;
  }
  return true;
}

}  // namespace

namespace calc_expr {

// The tree or a finished user message. The parser's own short messages are used only when no more
// specific one fits the raw text.
CalcResultOf<CalcExpr> parse_calculation(std::string_view text) {
  const std::string lower = to_lower_full(text);
  const std::size_t paren = lower.find('(');
  if (paren != std::string::npos) {
    const std::string_view head = calc_trim(std::string_view(lower).substr(0, paren));
    // Looks only at the text before the first parenthesis, and only when that is a single word:
    // "foo(x)" is named as an unknown function, while "a * (b)" passes because its head "a *" is
    // not one word. In "2 * foo(x)" the unknown name is left to the parser, which fails at the
    // parenthesis after foo.
    if (!head.empty() && !aggregate_function_from_name(head) && calc_all_word_chars(head))
      return fmt::format("Unknown aggregate function '{}'. Supported functions are: {}", head,
                         kSupportedAggregates);
  }
  // The parenthesis count has to come before the parser runs, since parsing is what would recurse
  // that deep.
  CalcResultOf<CalcExpr> parsed = calc_parens_too_deep(text)
                                      ? CalcResultOf<CalcExpr>(std::string(kCalcTooDeep))
                                      : calc_parse_tokens(tokenize(text));
  if (!calc_failed(parsed)) {
    const CalcExpr& expr = std::get<CalcExpr>(parsed);
    // Only a mix is refused: "price / sum(price)" fails on price, while "price * 2" holds no
    // aggregate and is left for evaluation against one object.
    if (contains_aggregate(expr))
      if (const std::string* name = calc_property_outside_aggregate(expr))
        return fmt::format(
            "Property '{}' stands outside an aggregate in an expression that holds one, and a "
            "group has no single value of it. Put it inside an aggregate, e.g. 'max({})'.",
            *name, *name);
    return parsed;
  }
  const bool open = text.find('(') != std::string_view::npos;
  const bool close = text.find(')') != std::string_view::npos;
  // The first matching case wins, from the most specific to the general one. Parentheses are only
  // looked for here, not paired, so "(a))" has both kinds and falls through to the general message
  // carrying the parser's text.
  if (text.empty()) return std::string("Expression cannot be empty.");
  if (open && !close) return std::string("Missing closing parenthesis in expression.");
  if (close && !open) return std::string("Unexpected closing parenthesis in expression.");
  // Reached by a bare "sum", which the tokenizer reads as a function and the parser then refuses.
  if (!open && calc_is_function_word(ascii_lower(calc_trim(text))))
    return fmt::format("Function '{}' requires parentheses. Try '{}(property)' instead.", text,
                       text);
  return fmt::format(
      "Failed to parse expression: {}. Check for syntax errors or case sensitivity in function "
      "names (use 'sum', not 'SUM').",
      calc_message(parsed));
}

}  // namespace calc_expr

namespace {

bool calc_is_numeric(const Value& v) { return v.is_unique_id() || v.is_int64() || v.is_float64(); }

// Anything that is neither a UniqueId nor an Int64 is read as Float64, so callers check the type
// first. Integers beyond 2^53 may be rounded.
double calc_as_f64(const Value& v) {
  if (v.is_unique_id()) return static_cast<double>(v.as_unique_id());
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  return v.as_float64();
}

bool calc_is_zero(const Value& v) {
  if (v.is_unique_id()) return v.as_unique_id() == 0;
  if (v.is_int64()) return v.as_int64() == 0;
  if (v.is_float64()) return v.as_float64() == 0.0;
  return false;
}

// Two UniqueIds: the result stays a UniqueId while it fits 32 bits, else becomes an Int64.
CalcResultOf<Value> calc_unique_result(std::int64_t r) {
  if (r >= 0 && r <= std::int64_t{std::numeric_limits<std::uint32_t>::max()})
    return Value::unique_id(static_cast<std::uint32_t>(r));
  return Value::int64(r);
}

// Joins two operands under one set of type rules. UniqueId pairs only with UniqueId, while Int64
// and Float64 mix freely. Since literals evaluate to Float64, a UniqueId property plus 1 is
// refused with a message.
CalcResultOf<Value> calc_combine(Ex op, const Value& l, const Value& r) {
  const char* verb = op == Ex::Add        ? "add"
                     : op == Ex::Subtract ? "subtract"
                     : op == Ex::Multiply ? "multiply"
                                          : "divide";
  auto refuse = [&]() -> CalcResultOf<Value> {
    return fmt::format("Cannot {} values: {} and {}", verb, value_debug_text(l),
                       value_debug_text(r));
  };
  if (op == Ex::Divide) {
    // A zero divisor gives null before the left side is looked at, so no infinity or NaN arises
    // from dividing by zero.
    if (calc_is_zero(r)) return Value::null();
    const bool both_unique = l.is_unique_id() && r.is_unique_id();
    const bool ints_floats = (l.is_int64() || l.is_float64()) && (r.is_int64() || r.is_float64());
    // Division yields Float64 even for two integers: 7 / 2 is 3.5.
    if (both_unique || ints_floats) return Value::float64(calc_as_f64(l) / calc_as_f64(r));
    if (l.is_null() || r.is_null()) return Value::null();
    return refuse();
  }
  if (op == Ex::Multiply && (l.is_null() || r.is_null())) return Value::null();
  if (op == Ex::Add || op == Ex::Subtract) {
    if (l.is_null() && r.is_null()) return Value::null();
    // A missing right operand counts as nothing to add or take away: 5 + null and 5 - null are
    // both 5. The reverse differs by operator: null + 5 is 5, but null - 5 is null.
    if (calc_is_numeric(l) && r.is_null()) return l;
    if (l.is_null() && calc_is_numeric(r)) return op == Ex::Add ? r : Value::null();
    // Here the right side is neither null nor numeric: adding it is an error, subtracting it from
    // null stays null.
    if (l.is_null()) return op == Ex::Add ? refuse() : CalcResultOf<Value>(Value::null());
  }
  const char* name = op == Ex::Add ? "addition" : op == Ex::Subtract ? "subtraction" : "multiplication";
  const char* symbol = op == Ex::Add ? "+" : op == Ex::Subtract ? "-" : "*";
  if (l.is_unique_id() && r.is_unique_id()) {
    const std::int64_t a = l.as_unique_id();
    const std::int64_t b = r.as_unique_id();
    std::int64_t out = 0;
    // The 64-bit check matters even for 32-bit operands: 4294967295 times itself is about 1.8e19,
    // above the Int64 limit of about 9.2e18. Smaller results that leave the UniqueId range are
    // widened, so 3 - 5 gives the Int64 -2.
    const bool overflow = op == Ex::Add        ? __builtin_add_overflow(a, b, &out)
                          : op == Ex::Subtract ? __builtin_sub_overflow(a, b, &out)
                                               : __builtin_mul_overflow(a, b, &out);
    if (overflow) return integer_overflow_message(name, a, symbol, b);
    return calc_unique_result(out);
  }
  if (l.is_int64() && r.is_int64()) {
    const std::int64_t a = l.as_int64();
    const std::int64_t b = r.as_int64();
    std::int64_t out = 0;
    const bool overflow = op == Ex::Add        ? __builtin_add_overflow(a, b, &out)
                          : op == Ex::Subtract ? __builtin_sub_overflow(a, b, &out)
                                               : __builtin_mul_overflow(a, b, &out);
    // Overflow ends the calculation with a message; there is no fallback to Float64.
    if (overflow) return integer_overflow_message(name, a, symbol, b);
    return Value::int64(out);
  }
  if ((l.is_int64() || l.is_float64()) && (r.is_int64() || r.is_float64())) {
    const double a = calc_as_f64(l);
    const double b = calc_as_f64(r);
    return Value::float64(op == Ex::Add ? a + b : op == Ex::Subtract ? a - b : a * b);
  }
  return refuse();
}

}  // namespace

namespace calc_expr {

// Computes an expression for one object, left operand before right, so the leftmost failure is the
// one reported. A property the object lacks reads as null and then follows the null rules of
// calc_combine. The recursion is as deep as the tree, which the parser limits to kMaxCalcDepth.
CalcResultOf<Value> evaluate(const CalcExpr& expr, const CalcProperties& object) {
  switch (expr.kind) {
    case Ex::Number: return Value::float64(expr.number);
    case Ex::Property: {
      auto it = object.find(expr.name);
      return it == object.end() ? Value::null() : it->second;
    }
    case Ex::Aggregate: return std::string("Nested aggregates not supported");
    default: break;
  }
  CalcResultOf<Value> l = evaluate(*expr.left, object);
  if (calc_failed(l)) return l;
  CalcResultOf<Value> r = evaluate(*expr.right, object);
  if (calc_failed(r)) return r;
  return calc_combine(expr.kind, std::get<Value>(l), std::get<Value>(r));
}

namespace {

CalcResultOf<Value> evaluate_one_aggregate(const CalcExpr& expr,
                                           const std::vector<CalcProperties>& objects);

// An expression that holds an aggregate, over a group: each aggregate over the group's objects,
// numbers as they are, and the arithmetic between them. A property outside every aggregate has
// no one value in a group.
CalcResultOf<Value> evaluate_over_group(const CalcExpr& expr,
                                        const std::vector<CalcProperties>& objects) {
  switch (expr.kind) {
    case Ex::Number: return Value::float64(expr.number);
    // Refused when the expression is parsed.
    case Ex::Property: return std::string("Property outside an aggregate");
    case Ex::Aggregate: return evaluate_one_aggregate(expr, objects);
    default: break;
  }
  CalcResultOf<Value> l = evaluate_over_group(*expr.left, objects);
  if (calc_failed(l)) return l;
  CalcResultOf<Value> r = evaluate_over_group(*expr.right, objects);
  if (calc_failed(r)) return r;
  return calc_combine(expr.kind, std::get<Value>(l), std::get<Value>(r));
}

}  // namespace

// Without an aggregate the expression is computed on an object directly, so the group must hold
// exactly one; an empty group is an error too.
CalcResultOf<Value> evaluate_aggregate(const CalcExpr& expr,
                                       const std::vector<CalcProperties>& objects) {
  if (contains_aggregate(expr)) return evaluate_over_group(expr, objects);
  if (objects.size() != 1) return std::string("Expected single object for non-aggregate expression");
  return evaluate(expr, objects.front());
}

namespace {

// Computes the operand for each object and reduces the numeric results. Nulls, non-numeric values
// and failed evaluations are left out: operand values 2, null and 4 give count 2, sum 6 and mean
// 3.
CalcResultOf<Value> evaluate_one_aggregate(const CalcExpr& expr,
                                           const std::vector<CalcProperties>& objects) {
  std::vector<double> kept;
  kept.reserve(objects.size());
  std::vector<std::string> messages;
  for (const CalcProperties& object : objects) {
    CalcResultOf<Value> r = evaluate(*expr.left, object);
    if (calc_failed(r)) {
      // Failures do not stop the aggregate. Three messages are kept as a sample, and they are
      // printed only when no object gave a number.
      if (messages.size() < 3) messages.push_back(calc_message(r));
      continue;
    }
    const Value& v = std::get<Value>(r);
    if (calc_is_numeric(v)) kept.push_back(calc_as_f64(v));
  }
  if (kept.empty()) {
    if (!objects.empty() && !messages.empty()) {
      std::string sample = "[";
      for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i) sample += ", ";
        sample += debug_quote(messages[i]);
      }
      sample += ']';
      std::fprintf(stderr, "Warning: All evaluations failed. Sample errors: %s\n", sample.c_str());
    }
    // With nothing to reduce, sum and count are 0, while the mean, deviation and extremes have no
    // value and become null.
    if (expr.function == AggregateFunction::Sum || expr.function == AggregateFunction::Count)
      return Value::float64(0.0);
    return Value::null();
  }
  const double n = static_cast<double>(kept.size());
  switch (expr.function) {
    case AggregateFunction::Sum: {
      cypher::ExactFloatSum sum;
      for (double x : kept) sum.add(x);
      return Value::float64(sum.value());
    }
    case AggregateFunction::Mean: return Value::float64(cypher::mean_of(kept));
    case AggregateFunction::Std:
      return Value::float64(cypher::deviation_of(kept, n));
    case AggregateFunction::Min:
    case AggregateFunction::Max: {
      NumberExtremes extremes;
      for (double x : kept) extremes.add(x);
      const std::optional<double> m =
          expr.function == AggregateFunction::Min ? extremes.min() : extremes.max();
      return m ? Value::float64(*m) : Value::null();
    }
    case AggregateFunction::Count: return Value::float64(n);
  }
  return Value::null();
}

}  // namespace

// Names come out in the order written, repeats included: "a + b * a" gives a, b, a. The right
// child is pushed first so that the left one is popped first. Names inside aggregates are
// collected as well.
std::vector<std::string> collect_identifiers(const CalcExpr& expr) {
  std::vector<std::string> out;
  std::vector<const CalcExpr*> stack{&expr};
  while (!stack.empty()) {
    const CalcExpr* e = stack.back();
    stack.pop_back();
    if (e->kind == Ex::Property) out.push_back(e->name);
    if (e->right) stack.push_back(e->right.get());
    if (e->left) stack.push_back(e->left.get());
  }
  return out;
}

bool contains_aggregate(const CalcExpr& expr) {
  // The leaf and aggregate cases return before both children are dereferenced, which only the
  // arithmetic kinds have.
  if (expr.kind == Ex::Aggregate) return true;
  if (expr.kind == Ex::Number || expr.kind == Ex::Property) return false;
  return contains_aggregate(*expr.left) || contains_aggregate(*expr.right);
}

}  // namespace calc_expr
}  // namespace tovlex
