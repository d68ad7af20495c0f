/*
 * Table tests for arithmetic on Value, including the variant of addition that takes over its
 * operands. Most rows go through run, which checks the result's type and value, while a separate
 * table holds the operations that must throw and their exact messages. In these tables,
 * unsupported operand pairs and dates pushed out of range give null, whereas integer or Duration
 * overflow and integer division by zero throw EngineError. The later tests cover sharing, buffer
 * reuse and the size and nesting limits on built values.
 */
#include "engine/datatypes/value_arith.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <functional>

#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value_nesting.h"
#include "engine/util/error.h"

namespace tovlex {
namespace value_arith_test {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();

// Day counts from 1970-01-01. 2024 is a leap year, so one month after January 31 has to clamp to
// February 29, day 19782.
constexpr std::int32_t kJan31 = 19753;  // 2024-01-31
constexpr std::int32_t kFeb01 = 19754;  // 2024-02-01
constexpr std::int32_t kFeb29 = 19782;  // 2024-02-29
constexpr std::int32_t kMar01 = 19783;  // 2024-03-01
constexpr std::int32_t kMar31 = 19813;  // 2024-03-31

using Op = Value (*)(const Value&, const Value&);

Value i(std::int64_t v) { return Value::int64(v); }
Value f(double v) { return Value::float64(v); }
Value s(const char* v) { return Value::string(v); }
Value null() { return Value::null(); }
Value date(std::int32_t d) { return Value::date_time(Date{d}); }
// The order is months, days, seconds. The three stay separate and are not normalised: adding 3 and
// 86400 seconds gives 86403 seconds, not a day and 3 seconds.
Value dur(std::int32_t m, std::int32_t d, std::int64_t sec) { return Value::duration(m, d, sec); }
// The arguments are the day, the second within that day and the nanosecond.
Value ts(std::int32_t d, std::uint32_t sec, std::uint32_t ns) {
  return Value::timestamp(Date{d}, sec, ns);
}

struct Case {
  const char* what;
  Op op;
  Value a, b;
  Value want;
};

// Applies the operation of a row to its operands and compares the outcome. Rows that are meant to
// throw belong in the error table further down, because an EngineError counts as a failure here.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Value got;
    try {
      got = c.op(c.a, c.b);
    } catch (const EngineError& e) {
      ADD_FAILURE() << c.what << ": unexpected error " << e.message();
      continue;
    }
    // A float 3.0 where the integer 3 is wanted fails here, whatever == makes of that pair.
    EXPECT_EQ(got.type_name(), c.want.type_name()) << c.what;
    EXPECT_TRUE(got == c.want) << c.what;
  }
}

// Null absorbs a string or a number but not a list: "a" + null is null, while [1] + null is [1,
// null]. A list joined with another list takes over its elements, so [1] + [[2]] gives [1, [2]].
// Other operands become one element, placed at the side they came from.
TEST(ValueArithTest, Addition) {
  // Calendar rows apply months first with clamping, then days, then seconds. January 31 at 36000 s
  // plus one month and 72000 s is February 29 at 108000 s, which carries to March 1 at 21600 s. A
  // negative carry works alike: 100 - 200 s becomes 86300 s on the previous day. A plain date
  // drops the seconds, even a full 86400 of them.
  run({
      {"ints", value_add, i(1), i(2), i(3)},
      // A node id computes as the integer it is, as an Int64 id written by CREATE does.
      {"unique id + int is an int", value_add, Value::unique_id(3), i(4), i(7)},
      {"int - unique id", value_sub, i(2), Value::unique_id(1), i(1)},
      {"unique id + float", value_add, Value::unique_id(3), f(0.5), f(3.5)},
      {"highest unique id + 1", value_add, Value::unique_id(4294967295u), i(1), i(4294967296)},
      {"list + unique id keeps the id", value_add, Value::list(std::vector<Value>{}), Value::unique_id(3),
       Value::list({Value::unique_id(3)})},
      {"int + float", value_add, i(3), f(0.5), f(3.5)},
      {"unique ids are ints", value_add, Value::unique_id(1), Value::unique_id(2), i(3)},
      {"string + string", value_add, s("a"), s("b"), s("ab")},
      {"string + int", value_add, s("a"), i(1), s("a1")},
      {"int + string", value_add, i(1), s("a"), s("1a")},
      {"string + integral float", value_add, s("a"), f(1.0), s("a1.0")},
      {"bool + string", value_add, Value::boolean(true), s("x"), s("truex")},
      {"string + null", value_add, s("a"), null(), null()},
      {"null + string", value_add, null(), s("a"), null()},
      {"list + list", value_add, Value::list({i(1)}), Value::list({i(2)}),
       Value::list({i(1), i(2)})},
      {"list + null", value_add, Value::list({i(1)}), null(), Value::list({i(1), null()})},
      {"null + list", value_add, null(), Value::list({i(1)}), Value::list({null(), i(1)})},
      {"list + nested list", value_add, Value::list({i(1)}), Value::list({Value::list({i(2)})}),
       Value::list({i(1), Value::list({i(2)})})},
      {"string + list", value_add, s("a"), Value::list({i(1)}), Value::list({s("a"), i(1)})},
      {"date + month clamps to the month's last day", value_add, date(kJan31), dur(1, 0, 0),
       date(kFeb29)},
      {"date + month then days", value_add, date(kJan31), dur(1, 1, 0), date(kMar01)},
      {"date + twelve months is a year", value_add, date(kFeb29), dur(12, 0, 0),
       date(kFeb29 + 365)},  // 2025-02-28
      {"date + negative months", value_add, date(kMar31), dur(-1, 0, 0), date(kFeb29)},
      {"date + months past range", value_add, date(Date::kMaxDays), dur(1, 0, 0), null()},
      {"date + most months", value_add, date(kJan31), dur(kMax32, 0, 0), null()},
      {"date + fewest months", value_add, date(kJan31), dur(kMin32, 0, 0), null()},
      {"date ignores seconds", value_add, date(kJan31), dur(0, 0, 86400), date(kJan31)},
      {"duration + date", value_add, dur(0, 2, 0), date(kJan31), date(kJan31 + 2)},
      {"date + days", value_add, date(kJan31), i(-1), date(kJan31 - 1)},
      {"days + date", value_add, i(1), date(kJan31), date(kJan31 + 1)},
      {"date + huge days", value_add, date(kJan31), i(kMax), null()},
      {"date past range", value_add, date(Date::kMaxDays), i(1), null()},
      {"timestamp + days keeps the time", value_add, ts(kJan31, 100, 5), i(1),
       ts(kJan31 + 1, 100, 5)},
      {"timestamp + duration", value_add, ts(kJan31, 100, 5), dur(0, 1, -200),
       ts(kJan31, 86300, 5)},
      {"duration + timestamp", value_add, dur(1, 0, 3600), ts(kJan31, 0, 0),
       ts(kFeb29, 3600, 0)},
      {"timestamp + months, days, then seconds", value_add, ts(kJan31, 36000, 7),
       dur(1, 0, 72000), ts(kMar01, 21600, 7)},
      {"timestamp + huge days", value_add, ts(0, 0, 0), i(kMax / 86400 + 1), null()},
      {"timestamp + seconds past range", value_add, ts(Date::kMaxDays, 86399, 0),
       dur(0, 0, 1), null()},
      {"durations component-wise", value_add, dur(1, 2, 3), dur(4, 5, 86400), dur(5, 7, 86403)},
      {"date + date", value_add, date(1), date(2), null()},
      {"null + int", value_add, null(), i(1), null()},
      {"bool + int", value_add, Value::boolean(true), i(1), null()},
      {"map + int", value_add, Value::map({PropEntry{"a", i(1)}}), i(1), null()},
      {"float duration", value_add, f(1.0), dur(0, 1, 0), null()},
  });
}

// Subtracting a duration also takes months first. March 31 at 60 s minus one month is February 29,
// and 60 - 120 s then borrows a day, giving February 28 at 86340 s. Differences between timestamps
// are cut toward zero to whole seconds: 10 s minus 11.5 s is -1, and a day less one nanosecond is
// 86399.
TEST(ValueArithTest, Subtraction) {
  // Two dates differ in days alone: 19783 - 19753 gives 30 days and no months. Subtracting kMin
  // days cannot be done by negating the count, as its negation does not fit in 64 bits; the row
  // expects null.
  run({
      {"date - date", value_sub, date(kMar01), date(kJan31), dur(0, 30, 0)},
      {"date - days", value_sub, date(kJan31), i(1), date(kJan31 - 1)},
      {"date - min int", value_sub, date(kJan31), i(kMin), null()},
      {"date - duration ignores seconds", value_sub, date(kMar01), dur(1, 0, 5), date(kFeb01)},
      {"date - month clamps", value_sub, date(kMar31), dur(1, 0, 0), date(kFeb29)},
      {"date - months then days", value_sub, date(kMar31), dur(1, 1, 0), date(kFeb29 - 1)},
      {"timestamp - month clamps", value_sub, ts(kMar31, 60, 0), dur(1, 0, 120),
       ts(kFeb29 - 1, 86340, 0)},
      {"date - timestamp", value_sub, date(1), ts(1, 0, 0), null()},
      {"timestamp - later timestamp", value_sub, ts(0, 10, 0), ts(0, 11, 500000000),
       dur(0, 0, -1)},
      {"timestamp difference truncates", value_sub, ts(1, 0, 0), ts(0, 0, 1), dur(0, 0, 86399)},
      {"timestamp - days", value_sub, ts(5, 7, 9), i(2), ts(3, 7, 9)},
      {"timestamp - duration", value_sub, ts(5, 10, 0), dur(0, 1, 20), ts(3, 86390, 0)},
      {"durations", value_sub, dur(1, 2, 3), dur(2, 2, 2), dur(-1, 0, 1)},
      {"ints", value_sub, i(1), i(3), i(-2)},
      {"float - int", value_sub, f(1.5), i(1), f(0.5)},
      {"strings", value_sub, s("a"), s("b"), null()},
      {"lists", value_sub, Value::list({i(1)}), Value::list({i(1)}), null()},
      {"duration - date", value_sub, dur(0, 1, 0), date(1), null()},
  });
}

// Integer division truncates toward zero and the remainder takes the sign of the dividend: -7 / 2
// is -3 and -7 % 2 is -1, so -3 * 2 + -1 gives back -7. With a float on either side a zero divisor
// yields null; two integers throw instead, as the error table shows.
TEST(ValueArithTest, MultiplicationDivisionModulo) {
  // An integer scales the months, days and seconds of a duration one by one. A float factor gives
  // null, even a whole one such as 2.0.
  run({
      {"int * duration", value_mul, i(2), dur(1, 2, 3), dur(2, 4, 6)},
      {"duration * int", value_mul, dur(1, 2, 3), i(-1), dur(-1, -2, -3)},
      {"float * duration", value_mul, f(2.0), dur(1, 2, 3), null()},
      {"unique id * duration", value_mul, Value::unique_id(2), dur(1, 2, 3), dur(2, 4, 6)},
      {"ints", value_mul, i(3), i(-4), i(-12)},
      {"float * int", value_mul, f(1.5), i(2), f(3.0)},
      {"string * int", value_mul, s("a"), i(2), null()},
      {"7 / 2", value_div, i(7), i(2), i(3)},
      {"-7 / 2", value_div, i(-7), i(2), i(-3)},
      {"float / 0", value_div, f(1.0), i(0), null()},
      {"int / 0.0", value_div, i(1), f(0.0), null()},
      {"int / -0.0", value_div, i(1), f(-0.0), null()},
      {"0.0 / 0.0", value_div, f(0.0), f(0.0), null()},
      {"unique id / int", value_div, Value::unique_id(7), i(2), i(3)},
      {"unique id % int", value_mod, Value::unique_id(7), i(4), i(3)},
      {"unique id / 0.0", value_div, Value::unique_id(7), f(0.0), null()},
      {"string / int", value_div, s("a"), i(1), null()},
      {"-7 % 2", value_mod, i(-7), i(2), i(-1)},
      {"7 % -2", value_mod, i(7), i(-2), i(1)},
      {"min % 1", value_mod, i(kMin), i(1), i(0)},
      {"7.5 % 2", value_mod, f(7.5), i(2), f(1.5)},
      {"-7.5 % 2", value_mod, f(-7.5), i(2), f(-1.5)},
      {"float % 0", value_mod, f(1.0), i(0), null()},
      {"null % 2", value_mod, null(), i(2), null()},
  });
}

// Both sides are turned into text, so 1 and 2.0 become "12.0", where value_add would sum them. A
// null on either side makes the result null.
TEST(ValueArithTest, Concatenation) {
  run({
      {"null left", value_concat, null(), s("a"), null()},
      {"null right", value_concat, s("a"), null(), null()},
      {"string and int", value_concat, s("a"), i(1), s("a1")},
      {"int and float", value_concat, i(1), f(2.0), s("12.0")},
      {"booleans", value_concat, Value::boolean(true), Value::boolean(false), s("truefalse")},
  });
}

// Pins the messages in full, operands included, so a change of wording in the engine has to be
// repeated here.
TEST(ValueArithTest, ErrorsCarryExactMessages) {
  struct ErrCase {
    Op op;
    Value a, b;
    std::string message;
  };
  // Common ending of the integer overflow messages; the Duration messages do not carry it.
  const std::string tail = " is outside the 64-bit integer range";
  // kMin / -1 would be 9223372036854775808, one more than kMax. kMin % -1 would be 0 on paper but
  // is refused too, because C++ leaves a remainder undefined when its quotient does not fit. The
  // last row differs by 2147483648 days, one above the 32-bit day component, and throws where
  // other date overflows give null.
  ErrCase cases[] = {
      {value_add, i(kMax), i(1), "Integer overflow in addition: 9223372036854775807 + 1" + tail},
      {value_add, i(kMin), i(-1),
       "Integer overflow in addition: -9223372036854775808 + -1" + tail},
      {value_sub, i(kMin), i(1),
       "Integer overflow in subtraction: -9223372036854775808 - 1" + tail},
      {value_mul, i(kMax), i(2),
       "Integer overflow in multiplication: 9223372036854775807 * 2" + tail},
      {value_div, i(kMin), i(-1), "Integer overflow in division: -9223372036854775808 / -1" + tail},
      {value_mod, i(kMin), i(-1), "Integer overflow in modulo: -9223372036854775808 % -1" + tail},
      {value_div, i(1), i(0), "Integer division by zero"},
      {value_div, Value::unique_id(7), i(0), "Integer division by zero"},
      {value_mod, i(1), i(0), "Integer modulo by zero"},
      // The first component that overflows names itself: months, then days, then seconds.
      {value_add, dur(kMax32, kMax32, 0), dur(1, 1, 0),
       "Duration month component overflow during addition"},
      {value_add, dur(0, kMax32, kMax), dur(0, 1, 1),
       "Duration day component overflow during addition"},
      {value_add, dur(0, 0, kMax), dur(0, 0, 1),
       "Duration second component overflow during addition"},
      {value_sub, dur(kMin32, 0, 0), dur(1, 0, 0),
       "Duration month component overflow during subtraction"},
      {value_sub, dur(0, kMin32, 0), dur(0, 1, 0),
       "Duration day component overflow during subtraction"},
      {value_sub, dur(0, 0, kMin), dur(0, 0, 1),
       "Duration second component overflow during subtraction"},
      {value_mul, i(2), dur(kMax32, 0, 0),
       "Duration month component overflow during multiplication"},
      {value_mul, dur(0, kMin32, 0), i(-1),
       "Duration day component overflow during multiplication"},
      {value_mul, dur(0, 0, kMax), i(2),
       "Duration second component overflow during multiplication"},
      {value_sub, date(kMax32), date(-1),
       "Date difference exceeds the supported Duration day range"},
  };
  for (const ErrCase& c : cases) {
    try {
      Value v = c.op(c.a, c.b);
      // Reached when nothing was thrown. ADD_FAILURE records the row and lets the loop continue.
      ADD_FAILURE() << "expected \"" << c.message << "\", got a " << v.type_name();
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::CypherExecution) << c.message;
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // The helper only formats its arguments and does not test for overflow, so harmless operands
  // such as 1 and 2 still produce the text.
  EXPECT_EQ(integer_overflow_message("addition", 1, "+", 2),
            "Integer overflow in addition: 1 + 2" + tail);
}

TEST(ValueArithTest, OperandsAreOnlyRead) {
  Value list = Value::list({i(1)});
  Value map = Value::map({PropEntry{"k", i(1)}});
  Value sum = value_add(list, map);
  // The operand still has its single item, so the append went into a new list.
  EXPECT_EQ(list.as_list().size(), 1u);
  ASSERT_EQ(sum.as_list().size(), 2u);
  // The appended map is shared, not copied.
  EXPECT_TRUE(Arc<PropMap>::ptr_eq(sum.as_list()[1].as_map(), map.as_map()));
}

Value list(std::initializer_list<Value> items) { return Value::list(items); }

// `levels` lists around an integer, built by moving so that nothing deep is copied.
Value nested_lists(unsigned levels) {
  // Wraps from the inside out: levels of 2 gives [[1]], and 0 gives the bare integer.
  Value v = i(1);
  for (unsigned n = 0; n < levels; ++n) {
    ValueList outer;
    // v is assigned again right after this move, so the moved-from value is not read.
    outer.push_back(std::move(v));
    v = Value::list(std::move(outer));
  }
  return v;
}

// value_add serves as the reference here, so the rows list operands and no expected results. They
// mix lists, strings, nulls and scalars on both sides, to cover pairs that could reuse a buffer as
// well as pairs that cannot.
TEST(ValueArithTest, AddingOwnedOperandsGivesTheSameResults) {
  const Value map = Value::map({PropEntry{"k", i(1)}});
  const struct {
    const char* what;
    Value a, b;
  } cases[] = {
      {"list and list", list({i(1)}), list({i(2), list({i(3)})})},
      {"list and scalar", list({i(1)}), s("x")},
      {"list and null", list({}), null()},
      {"list and map", list({i(1)}), map},
      {"empty lists", list({}), list({})},
      {"scalar and list", i(0), list({i(1)})},
      {"null and list", null(), list({i(1)})},
      {"strings", s("ab"), s("cd")},
      {"string and int", s("ab"), i(1)},
      {"string and null", s("ab"), null()},
      {"int and string", i(1), s("ab")},
      {"ints", i(1), i(2)},
      {"date and int", date(kJan31), i(30)},
  };
  for (const auto& c : cases) {
    const Value want = value_add(c.a, c.b);
    // c is const, so the first call cannot consume the operands and the second sees the same ones.
    const Value got = value_add_owned(c.a, c.b);
    EXPECT_EQ(got.type_name(), want.type_name()) << c.what;
    EXPECT_TRUE(got == want) << c.what;
  }
}

TEST(ValueArithTest, AddingOwnedOperandsExtendsTheLeftSideInPlace) {
  ValueList items;
  // Room for 16 items means the two appends need no growth, so a changed data pointer below would
  // mean that the list was copied.
  items.reserve(16);
  items.push_back(i(1));
  Value acc = Value::list(std::move(items));
  // A raw pointer watches the buffer without becoming another holder of the list.
  const Value* buffer = acc.as_list().data();
  // Moving acc in leaves it no claim on the list, which is what allows the buffer to be extended.
  // Passing acc as a copy would leave two holders, and the old contents would have to be
  // preserved.
  acc = value_add_owned(std::move(acc), list({i(2)}));
  acc = value_add_owned(std::move(acc), i(3));
  EXPECT_EQ(acc.as_list().data(), buffer);
  EXPECT_TRUE(acc == list({i(1), i(2), i(3)}));

  CompactString text;
  text.reserve(16);
  text.append("a");
  Value str = Value::string(std::move(text));
  const char* bytes = str.as_str().data();
  // The same rule for text: "abc" fits in the reserved 16 bytes, so the bytes have no need to
  // move.
  str = value_add_owned(std::move(str), s("bc"));
  EXPECT_EQ(str.as_str().data(), bytes);
  EXPECT_EQ(str.as_str(), "abc");
}

// The limit is inclusive: 256 * 1024 * 1024 is 268435456 bytes, which passes, and one byte more is
// refused. Lists are measured at 32 bytes an item, so 8388608 items hit the limit exactly and
// 8388609 come to 268435488 bytes. The check functions take just a count, so nothing of that size
// is built here.
TEST(ValueArithTest, BuiltListsAndStringsStopAtTheCollectionSafetyLimit) {
  const std::string limit = ", exceeding the 256 MiB collection safety limit";
  const struct {
    std::function<void()> check;
    std::string refusal;  // empty: passes
  } cases[] = {
      {[] { check_built_string_size(268435456, "string concatenation"); }, ""},
      {[] { check_built_string_size(268435457, "string concatenation"); },
       "string concatenation would build a string of 268435457 bytes" + limit},
      {[] { check_built_list_size(8388608, "list concatenation"); }, ""},
      {[] { check_built_list_size(8388609, "list concatenation"); },
       "list concatenation would materialize 8388609 items (268435488 bytes)" + limit},
  };
  for (const auto& c : cases) {
    try {
      c.check();
      // Returning without an error is right where no refusal was listed; otherwise this fails and
      // shows the message that was due.
      EXPECT_EQ(c.refusal, "");
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::CypherExecution);
      EXPECT_EQ(e.message(), c.refusal);
    }
  }
}

// Adding a value that is not a list to a list makes it an element, one level down: a value
// already as deep as a list may be cannot go there. A list's own elements keep their depth.
TEST(ValueArithTest, AListRefusesAnElementThatWouldNestTooDeep) {
  // nested_lists(n) has n + 1 levels, a map around it one more.
  const Value fits = Value::map({PropEntry{"k", nested_lists(kMaxValueNesting - 3)}});
  // nested_lists(kMaxValueNesting - 2) has kMaxValueNesting - 1 levels and the map adds one, so
  // this value sits exactly at the limit. It is allowed on its own, but as a list element it would
  // be one level too deep.
  const Value too_deep = Value::map({PropEntry{"k", nested_lists(kMaxValueNesting - 2)}});
  // Also exactly at the limit, yet it can be added to a list: being a list, it contributes its
  // elements, which stay at the depth they had.
  const Value deepest_list = nested_lists(kMaxValueNesting - 1);
  // The unary plus turns the lambdas into plain function pointers of one type; without it their
  // types differ and the braced list has no common element type. Taking the operands by value lets
  // the second one move them.
  for (auto add : {+[](Value a, Value b) { return value_add(a, b); },
                   +[](Value a, Value b) { return value_add_owned(std::move(a), std::move(b)); }}) {
    EXPECT_EQ(value_nesting_depth(add(list({}), fits)), kMaxValueNesting);
    EXPECT_EQ(value_nesting_depth(add(list({}), deepest_list)), kMaxValueNesting);
    // With the map on the left it still becomes an element, so the depth rule has to hold in this
    // order too.
    EXPECT_EQ(value_nesting_depth(add(fits, list({}))), kMaxValueNesting);
    try {
      add(list({}), too_deep);
      ADD_FAILURE() << "a map of 128 levels went into a list";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.message(), too_deep_built_value_message());
    }
    // The refusal must not depend on which side the deep value stands.
    EXPECT_THROW(add(too_deep, list({})), EngineError);
  }
}

}  // namespace
}  // namespace tovlex
