/*
 * Pins down how text is turned into values: a bracketed list into elements, a single element into
 * a typed value, and a vector literal into 32-bit floats. The list route is lenient, since
 * malformed or non-list input gives an empty list and an unrecognised element stays a string. The
 * vector route is strict and throws an execution error whose exact text is checked. Each test is a
 * table of inputs and wanted results, so a new edge case is one more row.
 */
#include "engine/languages/cypher/executor/value_coercion.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/datatypes/prop_map.h"
#include "engine/util/error.h"

namespace tovlex::cypher::executor {
namespace value_coercion_test {

Value I(std::int64_t v) { return Value::int64(v); }
Value F(double v) { return Value::float64(v); }
Value S(std::string_view v) { return Value::string(v); }
Value B(bool v) { return Value::boolean(v); }
Value N() { return Value::null(); }

// Returns a marker text when nothing is thrown, so a missing error shows up as a message mismatch
// in the caller. Exceptions of other types pass through and fail the test.
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CypherExecution);
    return e.message();
  }
  return "<no error>";
}

TEST(ValueCoercionTest, ValueAsList) {
  struct Case {
    Value input;
    std::vector<Value> want;
  };
  // Blank and empty differ: "[]" has no elements, but "[ ]" has one blank element that reads as
  // null, just as the gap in "[1,,2]" does. A nested list inside text stays the string "[3,4]",
  // while a real list value keeps its nested lists.
  const Case cases[] = {
      {S("  [1, 2.5, 'a,b', \"c\", null, true, [3,4]]  "),
       {I(1), F(2.5), S("a,b"), S("c"), N(), B(true), S("[3,4]")}},
      {S("[1,,2]"), {I(1), N(), I(2)}},
      {S("[1,]"), {I(1), N()}},
      {S("[ ]"), {N()}},
      {S("[]"), {}},
      {S(" [] "), {}},
      {S("[{a: 1, b: 2}, (x, y)]"), {S("{a: 1, b: 2}"), S("(x, y)")}},
      {S("[x\t,\u00a0y]"), {S("x"), S("y")}},  // Unicode white space is trimmed too
      {S("1,2"), {}},
      {S("[1,2"), {}},
      {S("["), {}},
      {S(""), {}},
      {N(), {}},
      {I(3), {}},
      {Value::map({PropEntry{"a", I(1)}}), {}},
      {Value::list({I(1), S("x"), Value::list({N()})}), {I(1), S("x"), Value::list({N()})}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Value::list(value_as_list(c.input)), Value::list(c.want))
        << c.input.to_display_string();
  }
}

TEST(ValueCoercionTest, SplitTopLevel) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> want;
  };
  // Pieces are not trimmed, and n cuts give n + 1 pieces, so empty text still yields one empty
  // piece. In "a),b,c" the stray bracket takes the depth to -1, and commas cut only at exactly
  // zero. An unclosed quote hides all commas up to the end.
  const Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,(b,c),'d,e'", {"a", "(b,c)", "'d,e'"}},
      {" a , b ", {" a ", " b "}},
      {"'a\\',b'", {"'a\\',b'"}},             // an escaped quote does not close
      {"\"it's\",x", {"\"it's\"", "x"}},      // the other quote character is plain
      {"[1,[2,3]],{k: 1, j: 2}", {"[1,[2,3]]", "{k: 1, j: 2}"}},
      {"a),b,c", {"a),b,c"}},                 // below depth zero nothing is cut
      {",", {"", ""}},
      {"'unclosed, x", {"'unclosed, x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_top_level(c.text), c.want) << c.text;
}

TEST(ValueCoercionTest, ParseListElement) {
  struct Case {
    std::string_view text;
    Value want;
  };
  // An integer one past the int64 maximum becomes a float instead of failing, and float overflow
  // gives infinity. The words true, false and null match only in lower case, while inf and nan are
  // accepted in other cases too. For quoted text only the outer pair is removed, so 'a'b' becomes
  // a'b.
  const Case cases[] = {
      {"", N()},
      {"   ", N()},
      {"42", I(42)},
      {" +7 ", I(7)},
      {"-9223372036854775808", I(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775807", I(std::numeric_limits<std::int64_t>::max())},
      {"9223372036854775808", F(9223372036854775808.0)},
      {"+", S("+")},
      {"-", S("-")},
      {"2.5", F(2.5)},
      {"1e3", F(1000.0)},
      {".5", F(0.5)},
      {"5.", F(5.0)},
      {"-.5e-1", F(-0.05)},
      {"1E+2", F(100.0)},
      {"inf", F(std::numeric_limits<double>::infinity())},
      {"-Infinity", F(-std::numeric_limits<double>::infinity())},
      {"1e400", F(std::numeric_limits<double>::infinity())},
      {"-1e400", F(-std::numeric_limits<double>::infinity())},
      {"1e-400", F(0.0)},
      {"1e", S("1e")},
      {".", S(".")},
      {"1.2.3", S("1.2.3")},
      {"0x10", S("0x10")},
      {"1_000", S("1_000")},
      {"true", B(true)},
      {"false", B(false)},
      {"null", N()},
      {"TRUE", S("TRUE")},
      {"Null", S("Null")},
      {"''", S("")},
      {"\"\"", S("")},
      {"'abc'", S("abc")},
      {"'it\\'s'", S("it's")},
      {"'a\\\\b'", S("a\\b")},
      {"'ends\\'", S("ends\\")},       // a lone backslash before the closing quote stays
      {"'a'b'", S("a'b")},
      {"'mixed\"", S("'mixed\"")},     // quotes that do not match stay in the text
      {"'", S("'")},
      {"[3,4]", S("[3,4]")},
      {"'__nref:42'", S("__nref:42")},  // text never becomes a node reference
      {"\"__nref:7\"", S("__nref:7")},
      {"'__nref:x'", S("__nref:x")},
      {"hello world", S("hello world")},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_list_element(c.text), c.want) << c.text;

  // NaN is tested through `isnan`, which does not depend on how `Value` equality treats it.
  for (std::string_view nan : {"NaN", "nan", "-nan", "+NAN"}) {
    const Value v = parse_list_element(nan);
    ASSERT_TRUE(v.is_float64()) << nan;
    EXPECT_TRUE(std::isnan(v.as_float64())) << nan;
  }
  const Value neg_zero = parse_list_element("-0.0");
  ASSERT_TRUE(neg_zero.is_float64());
  // -0.0 equals 0.0 in a plain comparison, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(neg_zero.as_float64()));
}

TEST(ValueCoercionTest, ParseVectorLiteral) {
  EXPECT_EQ(parse_vector_literal("[1, 2.5e0, -3]"), (std::vector<float>{1.0f, 2.5f, -3.0f}));
  EXPECT_EQ(parse_vector_literal("  [0.1,.5 , +2.]  "), (std::vector<float>{0.1f, 0.5f, 2.0f}));
  EXPECT_EQ(parse_vector_literal("[]"), std::vector<float>{});
  // Beyond the 32-bit range: too large reads as infinity, too small as zero.
  EXPECT_EQ(parse_vector_literal("[1e39, -1e39, 1e-50]"),
            (std::vector<float>{std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(), 0.0f}));

  const std::string shape = "vector_score(): query vector must be a list like [1.0, 2.0, ...]";
  struct Case {
    std::string_view text;
    std::string message;
  };
  // Missing brackets give the shape message; a bad element gives the number message with the
  // trimmed text of the first one that fails. Elements are cut at every comma without regard to
  // nesting: "[[1,2]]" loses its outer brackets, splits into "[1" and "2]", and fails on "[1".
  // Blank elements are errors here, not nulls.
  const Case cases[] = {
      {"1,2", shape},
      {"", shape},
      {"   ", shape},
      {"[1,2", shape},
      {"[1,]", "vector_score(): cannot parse '' as a number"},
      {"[ ]", "vector_score(): cannot parse '' as a number"},
      {"[1, 'a', 2]", "vector_score(): cannot parse ''a'' as a number"},
      {"[[1,2]]", "vector_score(): cannot parse '[1' as a number"},
      {"[1, two ]", "vector_score(): cannot parse 'two' as a number"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { parse_vector_literal(c.text); }), c.message) << c.text;
  }
}

}  // namespace
}  // namespace tovlex::cypher::executor
