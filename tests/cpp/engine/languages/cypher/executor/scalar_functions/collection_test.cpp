/*
 * Runs the collection functions through tables of name, arguments and expected outcome, where an
 * outcome is either a value or the exact error text. An argument made with boom() fails if it is
 * evaluated, so a row that holds one and still succeeds proves that the function left it alone.
 * The range tests go further and read the counters of a FakeArgs, to show that limits and budgets
 * are applied before the list is built.
 */
#include <limits>

#include "engine/languages/cypher/executor/value_coercion.h"
#include "fake_function_args.h"
#include "test_support/cypher_testing_namespace.h"

namespace tovlex::cypher::testing {
namespace collection_test {

// The two ends of the 64-bit range, used to show that range() neither overflows when it steps past
// its last item nor miscounts a span that is too wide.
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();

// Builds a path of three nodes and two relationships. The different counts matter: length() must
// answer 2, the number of relationships, and not 3.
Value two_hop_path() {
  PathValue p;
  p.nodes = {NodeValue(), NodeValue(), NodeValue()};
  p.rels = {RelValue(), RelValue()};
  return Value::path(std::move(p));
}

Value ints(std::initializer_list<std::int64_t> items) {
  ValueList out;
  for (std::int64_t v : items) out.push_back(I(v));
  return Value::list(std::move(out));
}

// Covers size, length, head, last and coalesce. Text is measured in characters, so "héllo" gives 5
// although it takes 6 bytes in UTF-8. Values without a size give null rather than an error, while
// a wrong number of arguments is an error for head and last. Coalesce stops at its first non-null
// argument, so a failing argument behind it does no harm, but one in front of it fails the call.
TEST(ScalarCollection, SizesAndEnds) {
  run_table({
      {"size", {S("héllo")}, ok(I(5))},
      {"size", {L({I(1), I(2), I(3)})}, ok(I(3))},
      {"size", {M({{"a", I(1)}})}, ok(I(1))},
      {"size", {I(5)}, ok(N())},
      {"size", {N()}, ok(N())},
      {"size", {S("ab"), boom()}, ok(I(2))},
      {"size", {}, err("size() requires at least one argument")},
      {"length", {path_variable(2)}, ok(I(2))},  // read from the row, not evaluated
      {"length", {two_hop_path()}, ok(I(2))},
      {"length", {S("abc")}, ok(I(3))},
      {"length", {L({I(1)})}, ok(I(1))},
      {"length", {N()}, ok(N())},
      {"length", {B(true)}, ok(N())},
      {"head", {L({})}, ok(N())},
      {"head", {S("[1, 2]")}, ok(I(1))},
      {"head", {S(" ['a b', 2] ")}, ok(S("a b"))},
      {"head", {I(5)}, ok(N())},
      {"head", {S("1, 2")}, ok(N())},
      {"head", {}, err("head() requires 1 argument")},
      {"last", {L({I(1), I(2), I(3)})}, ok(I(3))},
      {"last", {S("[1, 2.5]")}, ok(F(2.5))},
      {"last", {L({}), L({})}, err("last() requires 1 argument")},
      {"coalesce", {}, ok(N())},
      {"coalesce", {N(), N()}, ok(N())},
      {"coalesce", {N(), S("a"), S("b")}, ok(S("a"))},
      {"coalesce", {N(), I(1), boom()}, ok(I(1))},
      {"coalesce", {N(), boom("inner")}, err("inner")},
  });
}

// Text in the form of a list is reversed by item, other text by character. Numbers go through
// their text, so 123 becomes the string "321" and not a number.
TEST(ScalarCollection, Reverse) {
  run_table({
      {"reverse", {L({I(1), I(2), I(3)})}, ok(ints({3, 2, 1}))},
      {"reverse", {S("abc")}, ok(S("cba"))},
      {"reverse", {S("héllo")}, ok(S("olléh"))},
      {"reverse", {S(" [1, 2] ")}, ok(ints({2, 1}))},
      {"reverse", {I(123)}, ok(S("321"))},
      {"reverse", {F(1.5)}, ok(S("5.1"))},
      {"reverse", {N()}, ok(N())},
      {"reverse", {}, err("reverse() requires 1 argument")},
  });
}

// Pins how text is read as a list. Commas split only outside quotes and inner brackets, and an
// empty piece counts as null: "[1,,2,]" has three commas and so four items, 1, null, 2, null. An
// integer too large for 64 bits becomes a float.
TEST(ScalarCollection, ListLiteralTexts) {
  struct Row {
    const char* text;
    Value want;
  };
  for (const Row& r : std::vector<Row>{
           {"[]", L({})},
           {"[ ]", L({N()})},  // one empty piece reads as null
           {"[1, -2, +3]", ints({1, -2, 3})},
           {"[1.5, 1e3, true, false, null]", L({F(1.5), F(1000.0), B(true), B(false), N()})},
           {"['a,b', \"c'd\", 'e\\'f']", L({S("a,b"), S("c'd"), S("e'f")})},
           {"[x, llo]", L({S("x"), S("llo")})},
           {"[[1, 2], [3]]", L({S("[1, 2]"), S("[3]")})},  // nested pieces stay text
           {"[1,,2,]", L({I(1), N(), I(2), N()})},
           {"[99999999999999999999]", L({F(1e20)})},
       }) {
    EXPECT_EQ(Value::list(executor::value_as_list(S(r.text))), r.want) << r.text;
  }
  // Input that is not a list reads as an empty list, without an error. This is why head() of a
  // plain text or a number gives null.
  EXPECT_TRUE(executor::value_as_list(S("not a list")).empty());
  EXPECT_TRUE(executor::value_as_list(I(3)).empty());
}

TEST(ScalarCollection, Range) {
  run_table({
      {"range", {I(1), I(5)}, ok(ints({1, 2, 3, 4, 5}))},
      {"range", {I(5), I(1)}, ok(ints({}))},
      {"range", {I(5), I(1), I(-2)}, ok(ints({5, 3, 1}))},
      {"range", {I(0), I(10), I(3)}, ok(ints({0, 3, 6, 9}))},
      {"range", {I(1), I(1)}, ok(ints({1}))},
      // A node id is an integer bound.
      {"range", {I(0), Value::unique_id(3)}, ok(ints({0, 1, 2, 3}))},
      {"range", {Value::unique_id(4294967295u), I(4294967296)}, ok(ints({4294967295, 4294967296}))},
      {"range", {S("2"), F(4.9)}, ok(ints({2, 3, 4}))},
      {"range", {F(-1.9), S("+1")}, ok(ints({-1, 0, 1}))},
      {"range", {F(std::numeric_limits<double>::quiet_NaN()), I(0)}, ok(ints({0}))},
      {"range", {I(kMaxI64 - 1), I(kMaxI64)}, ok(ints({kMaxI64 - 1, kMaxI64}))},
      {"range", {I(kMinI64), I(kMinI64 + 1)}, ok(ints({kMinI64, kMinI64 + 1}))},
      {"range", {I(kMaxI64), I(kMaxI64 - 4), I(-3)}, ok(ints({kMaxI64, kMaxI64 - 3}))},
      {"range", {I(1), I(5), I(0)}, err("range() step must not be zero")},
      {"range", {I(1), N()}, err("Expected integer, got Null")},
      {"range", {I(1), B(true)}, err("Expected integer, got Boolean(true)")},
      {"range", {S("a"), I(3)}, err("Cannot convert 'a' to integer")},
      {"range", {S(" 1"), boom()}, err("Cannot convert ' 1' to integer")},  // stops at the first
      {"range", {S("99999999999999999999"), I(3)},
       err("Cannot convert '99999999999999999999' to integer")},
      {"range", {I(0), I(8388608)},
       err("range() would materialize 8388609 items (268435488 bytes), exceeding the 256 MiB "
           "collection safety limit")},
      {"range", {I(kMinI64), I(kMaxI64)}, err("range() cardinality exceeds this platform's limits")},
      {"range", {F(-1e300), F(1e300)}, err("range() cardinality exceeds this platform's limits")},
      {"range", {I(0), I(std::int64_t{1} << 59)}, err("range() allocation size overflow")},
      {"range", {I(0), I((std::int64_t{1} << 59) - 2)},
       err("range() would materialize 576460752303423487 items (18446744073709551584 bytes), "
           "exceeding the 256 MiB collection safety limit")},
      {"range", {I(1)}, err("range() requires 2 or 3 arguments: range(start, end[, step])")},
  });
}

TEST(ScalarCollection, RangeChargesBudgetsBeforeBuilding) {
  FakeArgs args({I(0), I(9999)});
  const Outcome o = run(args, "range");
  // The value is read next, so a failed call has to end the test here.
  ASSERT_FALSE(o.failed);
  EXPECT_EQ(o.value.as_list().size(), 10000u);
  EXPECT_EQ(args.work_units, 10000u);
  EXPECT_EQ(args.collection_items, 10000u);
  EXPECT_EQ(args.labels, (std::vector<std::string>{"range()", "range()"}));
  EXPECT_EQ(args.deadline_checks, 3u);  // steps 0, 4096 and 8192
  EXPECT_EQ(args.limit_checks, 1);

  // The largest allowed range reaches the budgets; their refusal is the answer, and nothing
  // was built.
  FakeArgs largest({I(0), I(8388607)});
  largest.collection_limit = 1000;
  EXPECT_EQ(run(largest, "range"), err("collection budget exceeded"));
  // The full request is recorded even though it was refused: the charge is made once for the whole
  // list, not item by item up to the limit of 1000.
  EXPECT_EQ(largest.collection_items, 8388608u);
  EXPECT_EQ(largest.deadline_checks, 0u);
}

}  // namespace
}  // namespace tovlex::cypher::testing
