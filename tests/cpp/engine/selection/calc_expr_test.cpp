/*
 * Checks calculation texts from parsing through to their value over a group of objects.
 * parse_calculation gives either a CalcExpr or a message, and evaluate_aggregate takes that
 * expression with a list of objects and gives either a Value or a message. The small helpers
 * flatten both variants to text so that tables can compare successes and failures alike. Later
 * tests look at the tokens and identifiers of an expression and at the depth at which parsing
 * refuses it.
 */
#include "engine/selection/calc_expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/datatypes/value_debug.h"

namespace tovlex {
namespace calc_expr_test {

// Gives "<ok>" when the text parses, so a text that is accepted by mistake shows up as a mismatch
// in the table instead of as an exception from std::get.
std::string parse_error(std::string_view text) {
  auto r = calc_expr::parse_calculation(text);
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("<ok>");
}

// The frame around errors raised while parsing. Other messages, such as the one for a missing
// closing parenthesis, stand bare, so the tables also fix which kind a text gets.
std::string wrapped(std::string_view inner) {
  return "Failed to parse expression: " + std::string(inner) +
         ". Check for syntax errors or case sensitivity in function names (use 'sum', not "
         "'SUM').";
}

// Evaluates `text` over one object and gives the result's debug text or the message.
std::string eval_one(std::string_view text, const CalcProperties& object) {
  // The "parse: " and "error: " prefixes show which stage failed and keep a message from being
  // mistaken for a value's debug text.
  auto parsed = calc_expr::parse_calculation(text);
  if (std::holds_alternative<std::string>(parsed)) return "parse: " + std::get<std::string>(parsed);
  // The list holds exactly one object because an expression without an aggregate is refused over
  // several, as AggregatesOverManyObjects shows.
  auto r = calc_expr::evaluate_aggregate(std::get<CalcExpr>(parsed), {object});
  if (std::holds_alternative<std::string>(r)) return "error: " + std::get<std::string>(r);
  return value_debug_text(std::get<Value>(r));
}

TEST(CalcExpr, ParseFailuresGiveTheirMessages) {
  // The name is reported in lower case for both `median(x)` and `MEDIAN(x)`.
  const std::string unknown_median =
      "Unknown aggregate function 'median'. Supported functions are: sum, mean, avg, std, min, "
      "max, count";
  // Parenthesis balance decides some messages ahead of the grammar: `sum(x y` is told of the
  // missing parenthesis, while the balanced `sum(x y)` gets the wrapped message about the
  // aggregate. There is no unary minus, so `-5` and `2 * -x` both fail in a factor. `a % b` and
  // the text with no-break spaces end in the same message as blank text, with no mention of the
  // character that was not understood.
  const std::pair<std::string, std::string> cases[] = {
      {"median(x)", unknown_median},
      {"MEDIAN(x)", unknown_median},
      {"count", "Function 'count' requires parentheses. Try 'count(property)' instead."},
      {" Sum ", "Function ' Sum ' requires parentheses. Try ' Sum (property)' instead."},
      {"sum(x", "Missing closing parenthesis in expression."},
      {"x + )", "Unexpected closing parenthesis in expression."},
      {"", "Expression cannot be empty."},
      {"   ", wrapped("Unexpected end of expression")},
      {"a % b", wrapped("Unexpected end of expression")},
      {"x + sum(y)",
       "Property 'x' stands outside an aggregate in an expression that holds one, and a group "
       "has no single value of it. Put it inside an aggregate, e.g. 'max(x)'."},
      {"sum(sum(y))", wrapped("Nested aggregates not supported")},
      // The whole text is one expression: nothing after it is ignored.
      {"a b", wrapped("Unexpected token after the end of the expression")},
      {".5 + 1.2.3", wrapped("Unexpected token after the end of the expression")},
      {"sum(x) count(x)", wrapped("Unexpected token after the end of the expression")},
      {"(a))", wrapped("Unexpected closing parenthesis")},
      {"-5", wrapped("Unexpected token in factor")},
      {"2 * -x", wrapped("Unexpected token in factor")},
      {"price\u00a0*\u00a02", wrapped("Unexpected end of expression")},
      {"(a + b", "Missing closing parenthesis in expression."},
      // Text before the first parenthesis that is no name at all is not a function call.
      {"(a + ) b(", wrapped("Unexpected token in factor")},
      {"sum x", wrapped("Expected opening parenthesis after aggregate function")},
      {"sum(x y", "Missing closing parenthesis in expression."},
      {"sum(x y)", wrapped("Expected closing parenthesis after aggregate expression")},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_error(text), expected) << text;
}

TEST(CalcExpr, ArithmeticFollowsPrecedenceAndValueRules) {
  // The names x, y and price are used below but are not held here; a property the object lacks
  // evaluates as null.
  const CalcProperties object = {
      {"a", Value::int64(10)},       {"b", Value::int64(3)},         {"c", Value::int64(2)},
      {"n", Value::int64(7)},        {"m", Value::int64(5)},         {"s", Value::string("x")},
      {"u", Value::unique_id(4)},    {"v", Value::unique_id(6)},     {"f", Value::float64(0.5)},
      {"big", Value::int64(INT64_MAX)}, {"nul", Value::null()},       {"t", Value::boolean(true)},
  };
  // Subtraction groups from the left: 10 - 3 - 2 is 5, not 9. Number literals are floats, so `n +
  // 1` gives Float64(8.0) while `n + m` stays Int64(12), and dividing two integers gives a float,
  // 7 / 2 = 3.5. Null acts differently per operator: `a + y` keeps 10, but `y - a` and `a * y` are
  // null. Division by zero is null even for a string, whereas multiplying a string by a number is
  // an error. Unique ids add to a unique id, but their difference is an Int64 because it can be
  // negative: 4 - 6 = -2.
  const std::pair<std::string, std::string> cases[] = {
      {"a - b - c", "Int64(5)"},
      {"a / c * b", "Float64(15.0)"},
      {"2 + 3 * 4", "Float64(14.0)"},
      {"price*2", "Null"},
      {"n / 2", "Float64(3.5)"},
      {"n + 1", "Float64(8.0)"},
      {"n + m", "Int64(12)"},
      {"n / c", "Float64(3.5)"},
      {"x / 0", "Null"},
      {"s / 0", "Null"},
      {"a * y", "Null"},
      {"a + y", "Int64(10)"},
      {"y - a", "Null"},
      {"y + s", "error: Cannot add values: Null and String(\"x\")"},
      {"y - s", "Null"},
      {"s * 2", "error: Cannot multiply values: String(\"x\") and Float64(2.0)"},
      {"t / a", "error: Cannot divide values: Boolean(true) and Int64(10)"},
      {"s / y", "Null"},
      {"u + v", "UniqueId(10)"},
      {"u - v", "Int64(-2)"},
      {"u * a", "error: Cannot multiply values: UniqueId(4) and Int64(10)"},
      {"u / v", "Float64(0.6666666666666666)"},
      {"a * f", "Float64(5.0)"},
      {"big + a", "error: Integer overflow in addition: 9223372036854775807 + 10 is outside the "
                  "64-bit integer range"},
      {"sum(a) * 2", "Float64(20.0)"},
      {"2 * sum(a) - min(b)", "Float64(17.0)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(eval_one(text, object), expected) << text;
}

TEST(CalcExpr, AggregatesOverManyObjects) {
  std::vector<CalcProperties> xs;
  // One object for each x from 1 to 4, so the sum is 10 and the mean 2.5.
  for (int i = 1; i <= 4; ++i) xs.push_back({{"x", Value::int64(i)}});
  // Returns the raw variant so that a caller can inspect a message too. If the text does not
  // parse, the expectation records it before std::get throws.
  auto agg = [&](std::string_view text, const std::vector<CalcProperties>& objects) {
    auto parsed = calc_expr::parse_calculation(text);
    EXPECT_TRUE(std::holds_alternative<CalcExpr>(parsed)) << text;
    return calc_expr::evaluate_aggregate(std::get<CalcExpr>(parsed), objects);
  };
  // For cases that must give a value: std::get throws if the evaluation returned a message
  // instead.
  auto number = [&](std::string_view text, const std::vector<CalcProperties>& objects) {
    auto r = agg(text, objects);
    return std::get<Value>(r);
  };
  EXPECT_EQ(number("mean(x)", xs), Value::float64(2.5));
  EXPECT_EQ(number("AVERAGE(x)", xs), Value::float64(2.5));
  // This is the population deviation: the squared distances from 2.5 add up to 5, divided by 4
  // objects gives 1.25. Dividing by 3 would give a different result.
  EXPECT_DOUBLE_EQ(number("std(x)", xs).as_float64(), std::sqrt(1.25));
  // The inputs are Int64, but min, max and count come back as Float64.
  EXPECT_EQ(number("min(x)", xs), Value::float64(1));
  EXPECT_EQ(number("max(x)", xs), Value::float64(4));
  EXPECT_EQ(number("count(x)", xs), Value::float64(4));
  // The inner expression is worked out per object before the sum: 2 + 4 + 6 + 8 = 20. Upper-case
  // function names work as well.
  EXPECT_EQ(number("SUM(x * 2)", xs), Value::float64(20));
  // Aggregates inside arithmetic: each over the group, then the arithmetic between them.
  EXPECT_EQ(number("sum(x) / count(x)", xs), Value::float64(2.5));
  EXPECT_EQ(number("max(x) / min(x)", xs), Value::float64(4));
  EXPECT_EQ(number("sum(x) - sum(x)", xs), Value::float64(0));
  // The aggregates are reduced first, then combined: (4 - 1) / 2 + 1 = 2.5.
  EXPECT_EQ(number("(max(x) - min(x)) / 2 + 1", xs), Value::float64(2.5));
  EXPECT_EQ(number("sum(x) * 0", xs), Value::float64(0));

  // Only the third object has a number in x; count leaves out the null and the string.
  const std::vector<CalcProperties> mixed = {
      {{"x", Value::null()}}, {{"x", Value::string("s")}}, {{"x", Value::int64(5)}}};
  EXPECT_EQ(number("count(x)", mixed), Value::float64(1));
  // Over no objects the mean has no value and is null, while the sum is 0.
  EXPECT_EQ(number("mean(x)", {}), Value::null());
  EXPECT_EQ(number("sum(x)", {}), Value::float64(0));

  // Multiplying a string by a number fails for each object here. The results then equal those of
  // an empty group, 0 for sum and null for max, so the warning on stderr is what tells the two
  // situations apart.
  const std::vector<CalcProperties> failing = {{{"x", Value::string("a")}},
                                               {{"x", Value::string("b")}}};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(number("sum(x * 2)", failing), Value::float64(0));
  EXPECT_EQ(number("max(x * 2)", failing), Value::null());
  const std::string warning = ::testing::internal::GetCapturedStderr();
  // Searches for a part of the captured text, which holds the output of both calls above.
  EXPECT_NE(warning.find("Warning: All evaluations failed. Sample errors: [\"Cannot multiply "
                         "values: String(\\\"a\\\") and Float64(2.0)\""),
            std::string::npos)
      << warning;

  // NaN comes first on purpose: a minimum seeded with it and updated by plain comparison would
  // never move to 3.
  const std::vector<CalcProperties> nans = {{{"x", Value::float64(NAN)}}, {{"x", Value::int64(3)}}};
  EXPECT_EQ(number("min(x)", nans), Value::float64(3));

  // Without an aggregate there is no single x for four objects, so this gives a message. The
  // ASSERT stops the test before std::get could throw on the wrong alternative.
  auto plain = agg("x + 1", xs);
  ASSERT_TRUE(std::holds_alternative<std::string>(plain));
  EXPECT_EQ(std::get<std::string>(plain), "Expected single object for non-aggregate expression");
}

TEST(CalcExpr, IdentifiersAndAggregateDetection) {
  auto parsed = calc_expr::parse_calculation("sum(b * (a + b) / 2)");
  // This reference points into `parsed`, which has to stay alive and unchanged while e is used.
  const CalcExpr& e = std::get<CalcExpr>(parsed);
  // Identifiers come in the order they are written, with repeats kept: b, then a, then b again.
  EXPECT_EQ(calc_expr::collect_identifiers(e), (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_TRUE(calc_expr::contains_aggregate(e));
  EXPECT_FALSE(calc_expr::contains_aggregate(std::get<CalcExpr>(calc_expr::parse_calculation("a+1"))));
  // An identifier may go on with non-ASCII letters but not start with one.
  auto tokens = calc_expr::tokenize("préis * 2");
  // The name, the star and the number. It is an ASSERT because tokens[0] is read next.
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].name, "préis");
  // Text that cannot be tokenized yields an empty list, not the tokens found up to that point.
  EXPECT_TRUE(calc_expr::tokenize("éa").empty());
}

// Both a long flat chain and deep parentheses must end in a message, not in exhausted stack. The
// chain counts as deep even without parentheses.
TEST(CalcExpr, DeepExpressionsAreRefusedNotOverflowed) {
  std::string chain = "a";
  for (int i = 0; i < 5000; ++i) chain += " + a";
  EXPECT_EQ(parse_error(chain), wrapped(calc_expr::kCalcTooDeep));
  std::string nested(5000, '(');
  nested += "a";
  nested += std::string(5000, ')');
  EXPECT_EQ(parse_error(nested), wrapped(calc_expr::kCalcTooDeep));
  // A chain of 500 additions is still accepted, and it has 501 terms of value 1, hence 501.0. The
  // exact limit between 500 and 5000 is not fixed here.
  std::string ok = "a";
  for (int i = 0; i < 500; ++i) ok += " + a";
  EXPECT_EQ(eval_one("sum(" + ok + ")", {{"a", Value::int64(1)}}), "Float64(501.0)");
}

}  // namespace calc_expr_test
}  // namespace tovlex
