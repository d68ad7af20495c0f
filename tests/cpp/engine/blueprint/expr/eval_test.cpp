/*
 * Runs expression text against one fixed row and compares the outcome as a single string, which
 * pins down both results and error wording. Text goes through parse and then eval, which asks a
 * lookup callback for column values; run() folds a parse message, an evaluation error or a value
 * into one string, so a plain table can cover them all. The order, truth, equality and row-level
 * checks are called directly on values or trees. The last test takes trees of the greatest
 * accepted height through the same calls on a thread with a small stack.
 */
#include "engine/blueprint/expr/eval.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace tovlex::expr {
namespace {

// A small row: a null, numbers, texts and a list.
const std::map<std::string, ExprValue, std::less<>>& row() {
  // Built once, on the first call, and shared by all lookups after that. The transparent
  // std::less<> lets find() take the string_view from the evaluator without building a
  // std::string. The column "min" shares its name with a function: a bare min reads the column,
  // while min(...) is a call.
  static const std::map<std::string, ExprValue, std::less<>> r = {
      {"n", ExprValue{}},
      {"i", ExprValue{std::int64_t{7}}},
      {"zero", ExprValue{std::int64_t{0}}},
      {"f", ExprValue{2.5}},
      {"nan", ExprValue{std::nan("")}},
      {"s", ExprValue{std::string("héllo")}},
      {"empty", ExprValue{std::string()}},
      {"xs", ExprValue{ExprList{ExprValue{std::int64_t{1}}, ExprValue{std::string("b")}}}},
      {"min", ExprValue{std::numeric_limits<std::int64_t>::min()}},
  };
  return r;
}

// "kind:display" of the value, or "error: " and the error's display text.
std::string run(std::string_view text) {
  // The result holds either a message or a tree, so get_if gives a non-null pointer only when
  // parsing failed.
  auto tree = parse(text);
  if (auto* msg = std::get_if<std::string>(&tree)) return "parse failed: " + *msg;
  // An empty optional means that the name does not exist, which differs from a column that holds
  // null: "missing" ends in an undefined identifier error, while "n" evaluates to null.
  auto lookup = [](std::string_view name) -> std::optional<ExprValue> {
    auto it = row().find(name);
    if (it == row().end()) return std::nullopt;
    return it->second;
  };
  auto r = eval(std::get<Expr>(tree), lookup);
  if (auto* err = std::get_if<EvalError>(&r)) return "error: " + err->display();
  const ExprValue& v = std::get<ExprValue>(r);
  // The kind has to be part of the string because display() drops it: the float 1.0 displays as
  // "1", just as the int 1 does.
  return std::string(kind_name(v)) + ":" + v.display();
}

// In the Values table the expected text is the output of run(); in the row-level table it is the
// bare message, or an empty string when the expression is allowed.
struct EvalCase {
  const char* text;
  const char* expected;
};

// Some rows fix the order of evaluation. nosuch(1 / 0) reports the division, so arguments are
// evaluated before the name is rejected, but sum(missing) reports the aggregate before its
// argument is looked up. if() evaluates both branches, so if(zero != 0, 1 / zero, 0) fails
// although its condition is false. Only && and || skip their right side: false && missing is
// false.
TEST(ExprEvalTest, Values) {
  // Integer division truncates toward zero and the remainder takes the sign of the left side: -7 /
  // 2 is -3 and -7 % 3 is -1. The smallest int cannot be written as a literal, so it comes from
  // the column min or from -9223372036854775807 - 1. On a tie, min and max keep the earlier
  // argument: min(2, 2.0) is the int and max(2.0, 2) the float. Date fields are cut at fixed
  // positions, so month('2024-3-5') sees "3-" and fails, and month('2024-13-45') returns 13
  // because the range is not checked.
  const EvalCase cases[] = {
      // literals, columns, lists
      {"null", "null:null"},
      {"1.0", "float:1"},
      {"0.1 + 0.2", "float:0.30000000000000004"},
      {"1e21", "float:1000000000000000000000"},
      {"[1, 'b', null]", "list:[1, b, null]"},
      {"xs", "list:[1, b]"},
      {"missing", "error: undefined identifier: missing"},
      {"*", "parse failed: unexpected token: Op(\"*\")"},
      {"f(*)", "error: parse: bare '*' only valid inside count(*)"},
      // null propagation
      {"n + 1", "null:null"},
      {"'a' + n", "null:null"},
      {"n > 1", "null:null"},
      {"1 < n", "null:null"},
      {"n == null", "bool:true"},
      {"n == 0", "bool:false"},
      {"n in [null]", "bool:true"},
      {"!n", "bool:true"},
      {"-n", "error: type error: negate: cannot negate null"},
      {"1 in n", "error: type error: in: expected list on right, got null"},
      {"-'a'", "error: type error: negate: cannot negate string"},
      // integer arithmetic
      {"7 / 2", "int:3"},
      {"-7 / 2", "int:-3"},
      {"-7 % 3", "int:-1"},
      {"7 % -3", "int:1"},
      {"9223372036854775807 + 1", "error: type error: integer overflow"},
      {"-9223372036854775807 - 2", "error: type error: integer overflow"},
      {"4611686018427387904 * 2", "error: type error: integer overflow"},
      {"-min", "error: type error: integer overflow"},
      {"min / -1", "error: type error: integer overflow"},
      {"min % -1", "error: type error: integer overflow"},
      {"abs(min)", "error: type error: integer overflow"},
      {"-9223372036854775807 - 1", "int:-9223372036854775808"},
      {"5 / 0", "error: division by zero"},
      {"5 % 0", "error: division by zero"},
      // float arithmetic
      {"5.0 % 0", "float:NaN"},
      {"-5.5 % 2", "float:-1.5"},
      {"5.0 / 0", "error: division by zero"},
      {"5 / -0.0", "error: division by zero"},
      {"5 / nan", "float:NaN"},
      {"1e308 * 10", "float:inf"},
      {"-1e308 * 10", "float:-inf"},
      {"i / 2.0", "float:3.5"},
      {"'a' + 'b'", "string:ab"},
      {"'a' - 'b'", "error: type error: Sub: incompatible types string and string"},
      {"true + 1", "error: type error: Add: incompatible types bool and int"},
      {"xs * 2", "error: type error: Mul: incompatible types list and int"},
      // comparisons
      {"1 == 1.0", "bool:true"},
      {"1 < 1.5", "bool:true"},
      {"'10' < '9'", "bool:true"},
      {"'ab' < 'abc'", "bool:true"},
      {"false < true", "bool:true"},
      {"'a' < 1", "error: type error: cmp: incompatible types string and int"},
      {"xs < xs", "error: type error: cmp: incompatible types list and list"},
      {"nan < 1", "error: type error: NaN comparison"},
      {"1.0 >= nan", "error: type error: NaN comparison"},
      {"nan == nan", "bool:false"},
      {"nan != nan", "bool:true"},
      {"1 == '1'", "bool:false"},
      {"1 == true", "bool:false"},
      {"[1, 'b'] == xs", "bool:true"},
      {"[1] == xs", "bool:false"},
      {"2.0 in [1, 2]", "bool:true"},
      {"'b' in xs", "bool:true"},
      {"3 in []", "bool:false"},
      // logic: truth and short circuit
      {"1 && 'x'", "bool:true"},
      {"0 || empty", "bool:false"},
      {"nan || xs", "bool:true"},
      {"false && missing", "bool:false"},
      {"true || 1 / 0", "bool:true"},
      {"true && missing", "error: undefined identifier: missing"},
      {"!0.0", "bool:true"},
      // functions: arity and conversions
      {"pow(1, 2, 3)", "error: pow: expected 2 args, got 3"},
      {"pow(2, 10)", "float:1024"},
      {"min()", "error: min: expected \u22651 args, got 0"},
      {"log(1, 2, 3)", "error: log: expected 1 or 2 args, got 3"},
      {"if(1, 2)", "error: if: expected 3 args, got 2"},
      {"abs()", "error: abs: expected 1 args, got 0"},
      {"abs(-2)", "int:2"},
      {"abs(-2.5)", "float:2.5"},
      {"abs('x')", "error: type error: abs: expected number, got string"},
      {"exp(0)", "float:1"},
      {"log(8, 2)", "float:3"},
      {"log(0)", "float:-inf"},
      {"sqrt(-1)", "float:NaN"},
      {"ceil(1.2)", "float:2"},
      {"floor(-1.2)", "float:-2"},
      {"sqrt('4')", "error: type error: expected float, got string"},
      {"round(2.5)", "float:3"},
      {"round(-2.5)", "float:-3"},
      {"round(1234.5678, 2)", "float:1234.57"},
      {"round(1250, -2)", "float:1300"},
      {"round(1.5, 'x')", "error: type error: expected int, got string"},
      {"int(-2.9)", "int:-2"},
      {"int(true)", "int:1"},
      {"int(1e300)", "int:9223372036854775807"},
      {"int(nan)", "int:0"},
      {"int('12')", "error: type error: expected int, got string"},
      {"float(3)", "float:3"},
      {"float(n)", "error: type error: expected float, got null"},
      {"len(s)", "int:5"},
      {"len(xs)", "int:2"},
      {"len(3)", "error: type error: len: expected string or list, got int"},
      {"upper('straße')", "string:STRASSE"},
      {"lower('ÀB')", "string:àb"},
      {"upper(1)", "error: type error: upper: expected string, got int"},
      {"string(2.0)", "string:2"},
      {"string(xs)", "string:[1, b]"},
      {"string([1, 'b', null])", "string:[1, b, null]"},
      {"concat('a', null, 1)", "string:anull1"},
      {"concat()", "string:"},
      {"coalesce(n, null, 3, 4)", "int:3"},
      {"coalesce()", "null:null"},
      {"if(zero, 1, 'no')", "string:no"},
      {"if(zero != 0, 1 / zero, 0)", "error: division by zero"},
      {"contains('abc', 'b')", "bool:true"},
      {"contains('abc', '')", "bool:true"},
      {"contains('abc', 'a', 42)", "error: contains: expected 2 args, got 3"},
      {"contains('abc', 1)", "error: type error: contains: expected two strings"},
      {"starts_with('abc', 'a', 42)", "bool:true"},
      {"ends_with('abc', 'bc')", "bool:true"},
      {"starts_with('abc')", "error: type error: starts_with: expected two strings"},
      {"ends_with(1, 'a')", "error: type error: ends_with: expected two strings"},
      {"nosuch(1 / 0)", "error: division by zero"},
      {"nosuch()", "error: unknown function: nosuch"},
      // min and max
      {"min(3, 2.5, 2.5)", "float:2.5"},
      {"min(2, 2.0)", "int:2"},
      {"max(2.0, 2)", "float:2"},
      {"max('b', 'a')", "string:b"},
      {"min(1, null)", "error: type error: min: incompatible types"},
      {"max('a', 1)", "error: type error: max: incompatible types"},
      {"min(true, false)", "error: type error: min: incompatible types"},
      {"min(null)", "null:null"},
      {"max(xs)", "list:[1, b]"},
      {"max(1, nan)", "error: type error: max: NaN"},
      {"min(9223372036854775807, 9223372036854775806)", "int:9223372036854775806"},
      // date fields
      {"year('2024-03-15T10:00:00')", "int:2024"},
      {"month('2024-03-15')", "int:3"},
      {"day('2024-03-15')", "int:15"},
      {"quarter('2024-03-15')", "int:1"},
      {"quarter('2024-10-01')", "int:4"},
      {"month('2024-13-45')", "int:13"},
      {"day('2024-3-5')", "error: type error: date too short: 2024-3-5"},
      {"month('2024-3-5')", "error: type error: invalid date field in '2024-3-5'"},
      {"year('+024-01-01')", "int:24"},
      {"year('202')", "error: type error: date too short: 202"},
      {"year('202é-01-01')", "error: type error: date too short: 202é-01-01"},
      {"year('abcd')", "error: type error: invalid date field in 'abcd'"},
      {"year(2024)", "error: type error: date function: expected string YYYY-MM-DD, got int"},
      // aggregates at row level
      {"count(*)", "error: aggregate function 'count' used outside aggregate context"},
      {"sum(missing)", "error: aggregate function 'sum' used outside aggregate context"},
      {"Sum(1)", "error: unknown function: Sum"},
  };
  // EXPECT rather than ASSERT, so that one failing row does not hide the rows after it; the
  // streamed text tells which row failed.
  for (const EvalCase& c : cases) EXPECT_EQ(run(c.text), c.expected) << c.text;
}

// This is the order for sorting, not the one behind the < operator, which reports an error for
// mixed kinds and for NaN. Here kinds rank as null, list, string, bool, number, and NaN comes
// after infinity. Lists compare element by element and a prefix comes first, so [1] < [1, null] <
// [2]. Strings compare as text, which puts "10" before "9".
TEST(ExprEvalTest, ValueOrderIsTotal) {
  const double nan = std::nan("");
  // Strictly increasing.
  const ExprValue ascending[] = {
      ExprValue{},
      ExprValue{ExprList{}},
      ExprValue{ExprList{ExprValue{std::int64_t{1}}}},
      ExprValue{ExprList{ExprValue{std::int64_t{1}}, ExprValue{}}},
      ExprValue{ExprList{ExprValue{std::int64_t{2}}}},
      ExprValue{std::string()},
      ExprValue{std::string("10")},
      ExprValue{std::string("9")},
      ExprValue{false},
      ExprValue{true},
      ExprValue{-std::numeric_limits<double>::infinity()},
      ExprValue{std::int64_t{-1}},
      ExprValue{0.5},
      ExprValue{std::int64_t{1}},
      // Beyond 2^53 an int and a float are still told apart exactly.
      ExprValue{9007199254740992.0},
      ExprValue{std::int64_t{9007199254740993}},
      ExprValue{std::numeric_limits<std::int64_t>::max()},
      ExprValue{9223372036854775808.0},
      ExprValue{std::numeric_limits<double>::infinity()},
      ExprValue{nan},
  };
  const std::size_t n = std::size(ascending);
  // Both loops start at 0, so the 20 values give 400 comparisons: each pair in both directions and
  // each value with itself. A comparison that is right one way round but not the other fails here.
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      // The position in the array is the expected answer. Comparing indices gives a
      // strong_ordering, which converts to weak_ordering: a = 1 and b = 3 expect less, and a = b
      // expects equivalent. A new value must therefore be inserted at its sorted place.
      const std::weak_ordering expected = a <=> b;
      EXPECT_EQ(value_order(ascending[a], ascending[b]), expected)
          << ascending[a].display() << " vs " << ascending[b].display();
    }
  }
  // The == operator says that NaN differs from itself, but a sort needs each value to be
  // equivalent to itself.
  EXPECT_EQ(value_order(ExprValue{nan}, ExprValue{nan}), std::weak_ordering::equivalent);
  // An int and a float of the same size tie although they are different values, which is why the
  // result is a weak ordering and not a strong one.
  EXPECT_EQ(value_order(ExprValue{std::int64_t{1}}, ExprValue{1.0}),
            std::weak_ordering::equivalent);
  // The fraction has to count for negative numbers too: flooring -2.5 gives -3, and an order that
  // stopped there would call the two equal.
  EXPECT_EQ(value_order(ExprValue{std::int64_t{-3}}, ExprValue{-2.5}), std::weak_ordering::less);
  // -2^63 is exact as a double, so the smallest int has an equal float. At the other end 2^63 is
  // one more than the largest int, and the array above expects it to sort higher.
  EXPECT_EQ(value_order(ExprValue{std::numeric_limits<std::int64_t>::min()},
                        ExprValue{-9223372036854775808.0}),
            std::weak_ordering::equivalent);
  // -1e19 lies below -2^63, and converting it to a 64-bit int is undefined in C++, so the range
  // must be settled before any such conversion.
  EXPECT_EQ(value_order(ExprValue{std::numeric_limits<std::int64_t>::min()},
                        ExprValue{-1e19}),
            std::weak_ordering::greater);
}

// False are null, NaN, zero of either sign and the empty list.
TEST(ExprEvalTest, TruthAndEquality) {
  EXPECT_FALSE(truth(ExprValue{}));
  // NaN needs a rule of its own, because a plain C++ conversion of NaN to bool gives true.
  EXPECT_FALSE(truth(ExprValue{std::nan("")}));
  EXPECT_FALSE(truth(ExprValue{-0.0}));
  EXPECT_TRUE(truth(ExprValue{std::int64_t{-1}}));
  EXPECT_FALSE(truth(ExprValue{ExprList{}}));
  // A list is judged by its length and not by its contents, so one null element is enough to make
  // it true.
  EXPECT_TRUE(truth(ExprValue{ExprList{ExprValue{}}}));
  // 2^53 + 1 rounds to 2^53 as a double, so it equals that float.
  EXPECT_TRUE(values_equal(ExprValue{std::int64_t{9007199254740993}}, ExprValue{9007199254740992.0}));
  // List equality applies the int and float rule to the elements, so [1] equals [1.0].
  EXPECT_TRUE(values_equal(ExprValue{ExprList{ExprValue{std::int64_t{1}}}},
                           ExprValue{ExprList{ExprValue{1.0}}}));
  // Values of unrelated kinds are simply unequal; equality reports no error for them, unlike <.
  EXPECT_FALSE(values_equal(ExprValue{std::string("a")}, ExprValue{ExprList{}}));
}

// The check needs only the tree, with no row and no lookup, and names the first aggregate it
// meets. An outer call comes before its arguments, so count(sum(x)) names count, and the left side
// comes before the right, so avg is reported ahead of last. min and max are allowed at row level.
// Names match by case, so Sum passes here and is refused only by eval, as an unknown function.
TEST(ExprEvalTest, RowLevelCheck) {
  const EvalCase cases[] = {
      {"sum(x) + 1", "aggregate function 'sum' not allowed in row-level expression"},
      {"upper(first(x))", "aggregate function 'first' not allowed in row-level expression"},
      {"count(sum(x))", "aggregate function 'count' not allowed in row-level expression"},
      {"[1, -avg(x)] == last(y)", "aggregate function 'avg' not allowed in row-level expression"},
      {"!count_distinct(x)",
       "aggregate function 'count_distinct' not allowed in row-level expression"},
      {"min(x) + max(y) + Sum(z)", ""},
      {"x + 1", ""},
  };
  for (const EvalCase& c : cases) {
    auto tree = parse(c.text);
    // Must hold before the std::get below, which throws if the text did not parse.
    ASSERT_TRUE(std::holds_alternative<Expr>(tree)) << c.text;
    // No finding comes back as an empty optional, which value_or turns into the empty string used
    // in the table.
    EXPECT_EQ(check_row_level(std::get<Expr>(tree)).value_or(""), c.expected) << c.text;
  }
}

// Runs `fn` on a thread with a stack of `bytes`.
void on_small_stack(std::size_t bytes, void (*fn)()) {
  // Uses pthreads directly because std::thread has no way to set the stack size.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t t;
  // The start routine must be a plain function pointer, so the lambda captures nothing and
  // receives fn through the void* argument, cast back before the call.
  ASSERT_EQ(pthread_create(&t, &attr, [](void* f) -> void* {
    reinterpret_cast<void (*)()>(f)();
    return nullptr;
  }, reinterpret_cast<void*>(fn)), 0);
  // Waits for the thread, so the checks made in fn are finished before the test goes on.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// The deepest trees the parser accepts parse, evaluate, print and are dropped on the ordinary
// stack and on a small one alike.
TEST(ExprEvalTest, DeepTreesOnASmallStack) {
  // Static, so that the lambda handed to on_small_stack can use it without a capture; a capturing
  // lambda would not convert to a function pointer. A failed ASSERT inside leaves only this
  // lambda, not the whole test.
  static auto body = [] {
    std::string chain = "1";
    // Each " + 1" puts one more level on top of the left-leaning tree, so 998 additions give
    // height 999 and the value 999.
    for (int i = 0; i < 998; ++i) chain += " + 1";
    auto tree = parse("(" + chain + ")");
    ASSERT_TRUE(std::holds_alternative<Expr>(tree));
    // Knows no names. The chain has only literals and never needs it; in the nested tree it makes
    // the innermost leaf fail, which shows that evaluation got to the bottom.
    auto none = [](std::string_view) -> std::optional<ExprValue> { return std::nullopt; };
    auto r = eval(std::get<Expr>(tree), none);
    ASSERT_TRUE(std::holds_alternative<ExprValue>(r));
    EXPECT_EQ(std::get<ExprValue>(r).display(), "999");

    const std::string nested = std::string(998, '[') + "-x" + std::string(998, ']');
    auto deep = parse(nested);
    ASSERT_TRUE(std::holds_alternative<Expr>(deep));
    // 998 lists, one negation and the leaf x make 1000 levels, exactly the limit named in the
    // refusal message. One more bracket would be too many.
    EXPECT_EQ(std::get<Expr>(deep).height, 1000u);
    EXPECT_EQ(check_row_level(std::get<Expr>(deep)), std::nullopt);
    auto err = eval(std::get<Expr>(deep), none);
    ASSERT_TRUE(std::holds_alternative<EvalError>(err));
    EXPECT_EQ(std::get<EvalError>(err).display(), "undefined identifier: x");
    // Each list prints as "List(" and ")", six characters, and the core "Neg(x)" is six more: 5994
    // in all.
    EXPECT_EQ(expr_debug(std::get<Expr>(deep)).size(), 998u * 6 + 6);

    // Refused input unwinds through the partial trees it built.
    std::string long_chain = "1";
    for (int i = 0; i < 100000; ++i) long_chain += "+1";
    // The two inputs hit the limit in different ways: the brackets while still opening, before any
    // operand is read, and the chain after a tall left operand has been built.
    for (const std::string& hostile :
         {std::string(100000, '(') + "1" + std::string(100000, ')'), long_chain}) {
      auto refused = parse(hostile);
      ASSERT_TRUE(std::holds_alternative<std::string>(refused));
      EXPECT_EQ(std::get<std::string>(refused),
                "expression nested too deeply (more than 1000 levels)");
    }
  };
  // The ordinary stack goes first, so a plain logic error shows up before stack size can play a
  // part.
  body();
  // 256 << 10 is 262144 bytes. A walk that recursed once per level would have about 262 bytes for
  // each frame at height 1000, so larger frames in parsing, evaluating, printing or destroying a
  // tree can crash here.
  on_small_stack(256 << 10, [] { body(); });
}

}  // namespace
}  // namespace tovlex::expr
