// The calculation language of `calculate`: numbers, property names, + - * /, parentheses and
// one optional aggregate call around the whole expression (sum(price * quantity)).
//
// The front end (parse_calculation) always hands back a final user text on failure; the
// evaluators return values or messages and never throw.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/value.h"

namespace tovlex {

enum class AggregateFunction : std::uint8_t { Sum, Mean, Std, Min, Max, Count };

// "sum", "avg"/"mean"/"average", "std", "min", "max", "count", matched without regard to case.
std::optional<AggregateFunction> aggregate_function_from_name(std::string_view name);

// The names shown to users.
inline constexpr const char* kSupportedAggregates = "sum, mean, avg, std, min, max, count";

struct CalcToken {
  enum class Kind : std::uint8_t {
    Number, Identifier, Plus, Minus, Star, Slash, LeftParen, RightParen, Function
  };
  Kind kind = Kind::Number;
  double number = 0.0;
  std::string name;
  AggregateFunction function = AggregateFunction::Sum;
  bool operator==(const CalcToken&) const = default;
};

struct CalcExpr {
  enum class Kind : std::uint8_t { Number, Property, Add, Subtract, Multiply, Divide, Aggregate };
  Kind kind = Kind::Number;
  double number = 0.0;
  std::string name;
  AggregateFunction function = AggregateFunction::Sum;
  std::unique_ptr<CalcExpr> left;   // also the operand of an aggregate
  std::unique_ptr<CalcExpr> right;
  std::size_t depth = 1;  // levels of the tree below and including this node
};

// The object an expression is evaluated against: property name -> value.
using CalcProperties = absl::flat_hash_map<std::string, Value>;

template <typename T>
using CalcResultOf = std::variant<T, std::string>;  // the value or a message

namespace calc_expr {

// Deeper trees (nesting or chains of operators) are refused with kCalcTooDeep rather than
// exhausting the stack while they are evaluated.
inline constexpr std::size_t kMaxCalcDepth = 1000;
inline constexpr const char* kCalcTooDeep = "Expression is nested too deeply";

CalcResultOf<CalcExpr> parse_calculation(std::string_view text);
std::vector<CalcToken> tokenize(std::string_view text);
CalcResultOf<CalcExpr> parse_expression(const std::vector<CalcToken>& tokens, std::size_t& pos);
CalcResultOf<CalcExpr> parse_term(const std::vector<CalcToken>& tokens, std::size_t& pos);
CalcResultOf<CalcExpr> parse_factor(const std::vector<CalcToken>& tokens, std::size_t& pos);

CalcResultOf<Value> evaluate(const CalcExpr& expr, const CalcProperties& object);
CalcResultOf<Value> evaluate_aggregate(const CalcExpr& expr,
                                       const std::vector<CalcProperties>& objects);

std::vector<std::string> collect_identifiers(const CalcExpr& expr);
bool contains_aggregate(const CalcExpr& expr);

}  // namespace calc_expr

}  // namespace tovlex
