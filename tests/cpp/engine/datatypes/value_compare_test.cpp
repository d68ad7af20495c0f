/*
 * Checks the equality and ordering rules for Value, along with the parsing of date and timestamp
 * texts. Coerced equality answers yes or no, ternary equality can also answer Unknown when a null
 * is involved, and the membership form carries that third answer over to a search in a list of
 * values. Ordering is separate again and reports Incomparable for pairs it will not rank. Many
 * rows sit where an integer and a double nearly coincide, because rounding one into the other
 * would give a wrong answer there.
 */
#include "engine/datatypes/value_compare.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/datatypes/prop_map.h"
#include "engine/formats/records/debug_text.h"

namespace tovlex {
namespace value_compare_test {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

Value I(std::int64_t i) { return Value::int64(i); }
Value F(double f) { return Value::float64(f); }
Value S(std::string_view s) { return Value::string(s); }
Value L(std::initializer_list<Value> items) { return Value::list(items); }
// from_civil returns an optional that is dereferenced unchecked, so the arguments must form a real
// calendar date.
Value day(int y, unsigned m, unsigned d) { return Value::date_time(*Date::from_civil(y, m, d)); }
Value at(int y, unsigned m, unsigned d, std::uint32_t secs) {
  return Value::timestamp(*Date::from_civil(y, m, d), secs, 0);
}

TEST(ValueEqualsCoerced, Table) {
  struct Case {
    Value a, b;
    bool equal;
  };
  // A text holding a one-item list equals that item, so ["red"] matches red, but a two-item text
  // does not match its first item. The id 0xFFFFFFFF must not equal -1, although both share the
  // same 32-bit pattern. The largest int64 is one below 9223372036854775808.0 and would round up
  // to it as a double. Nodes match by id, whether given as a reference or in full.
  const std::vector<Case> cases = {
      {I(3), I(3), true},
      {I(3), Value::unique_id(3), true},
      {I(-1), Value::unique_id(0xFFFFFFFFu), false},
      {I(3), F(3.0), true},
      {Value::unique_id(3), F(3.0), true},
      {I(3), F(3.5), false},
      {I(3), S("3"), false},
      // Exact beyond 2^53: the integer is never rounded to a double.
      {I(9007199254740993LL), F(9007199254740992.0), false},
      {I(9007199254740992LL), F(9007199254740992.0), true},
      {I(std::numeric_limits<std::int64_t>::max()), F(9223372036854775808.0), false},
      {F(kNaN), F(kNaN), false},
      {L({F(kNaN)}), L({F(kNaN)}), false},
      {F(0.0), F(-0.0), true},
      {S("red"), S("[\"red\"]"), true},
      {S("[\"red\"]"), S("red"), true},
      {S("[\"red\", \"blue\"]"), S("red"), false},
      {S("[\"\"]"), S(""), true},
      {day(2024, 1, 5), at(2024, 1, 5, 0), true},
      {day(2024, 1, 5), at(2024, 1, 5, 1), false},
      {Value::node_ref(4), Value::node(NodeValue(4, {"T"}, make_arc<PropMap>())), true},
      {Value::node_ref(4), Value::node(NodeValue(5, {"T"}, make_arc<PropMap>())), false},
      {Value::boolean(true), I(1), false},
      {L({I(1), I(2)}), L({I(1), I(2)}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_equals_coerced(c.a, c.b), c.equal) << debug_text(c.a) << " vs " << debug_text(c.b);
    // The rows are written in one direction, and the swapped call covers the other.
    EXPECT_EQ(value_equals_coerced(c.b, c.a), c.equal) << "symmetry";
  }
}

TEST(ValueEqualsTernary, NullsListsAndMaps) {
  const Value null = Value::null();
  EXPECT_EQ(value_equals_ternary(null, null), Truth::Unknown);
  EXPECT_EQ(value_equals_ternary(I(1), null), Truth::Unknown);
  EXPECT_EQ(value_equals_ternary(L({I(1), I(2)}), L({I(1), F(2.0)})), Truth::True);
  EXPECT_EQ(value_equals_ternary(L({I(1), null}), L({I(1), I(2)})), Truth::Unknown);
  // A differing member decides false even after an unknown one.
  EXPECT_EQ(value_equals_ternary(L({null, I(1)}), L({I(2), I(2)})), Truth::False);
  // Different lengths settle the answer as False, although the shared first item matches.
  EXPECT_EQ(value_equals_ternary(L({I(1)}), L({I(1), I(2)})), Truth::False);
  EXPECT_EQ(value_equals_ternary(L({}), L({})), Truth::True);
  EXPECT_EQ(value_equals_ternary(L({I(1)}), I(1)), Truth::False);

  const Value m1 = Value::map(std::vector<PropEntry>{{"a", I(1)}, {"b", null}});
  const Value m2 = Value::map(std::vector<PropEntry>{{"a", F(1.0)}, {"b", I(2)}});
  const Value m3 = Value::map(std::vector<PropEntry>{{"a", I(1)}, {"c", I(2)}});
  // a matches as 1 and 1.0, but b compares null with 2, which leaves the whole map Unknown.
  // Against m3 the key names already differ, so the answer is False in spite of the null.
  EXPECT_EQ(value_equals_ternary(m1, m2), Truth::Unknown);
  EXPECT_EQ(value_equals_ternary(m1, m3), Truth::False);
  EXPECT_EQ(value_equals_ternary(m2, Value::map(std::vector<PropEntry>{{"a", I(1)}, {"b", I(2)}})), Truth::True);
}

TEST(ValueEqualsForCypher, Membership) {
  // With no members there is nothing to compare, so even null gives a definite False.
  EXPECT_EQ(value_equals_for_cypher(Value::null(), {}), Truth::False);
  const std::vector<Value> with_null = {I(1), Value::null()};
  EXPECT_EQ(value_equals_for_cypher(Value::null(), with_null), Truth::Unknown);
  // 2 differs from 1, but the null member might have matched, so the search cannot end in False. A
  // real match, as 1.0 with 1 below, outweighs the null.
  EXPECT_EQ(value_equals_for_cypher(I(2), with_null), Truth::Unknown);
  EXPECT_EQ(value_equals_for_cypher(F(1.0), with_null), Truth::True);
  const std::vector<Value> plain = {I(1), I(3)};
  EXPECT_EQ(value_equals_for_cypher(I(2), plain), Truth::False);
}

TEST(ValueCompare, Table) {
  using C = CompareOutcome;
  struct Case {
    Value a, b;
    C want;
  };
  // Null equals null here and ranks below 1, unlike in ternary equality. Text set against a date
  // is read as one: 05/06/2024 has the month first and 06-05-2024 the day first, so both mean May
  // 6. Lists and durations have no order, so even identical ones are Incomparable.
  const std::vector<Case> cases = {
      {Value::null(), Value::null(), C::Equal},
      {Value::null(), I(1), C::Less},
      {I(1), Value::null(), C::Greater},
      {I(2), F(2.0), C::Equal},
      {I(2), F(2.5), C::Less},
      {F(-0.5), I(0), C::Less},
      {Value::unique_id(7), I(-1), C::Greater},
      {I(9007199254740993LL), F(9007199254740992.0), C::Greater},
      {F(kNaN), I(1), C::Incomparable},
      {F(kNaN), F(kNaN), C::Incomparable},
      {S("ab"), S("abc"), C::Less},
      {S("b"), S("abc"), C::Greater},
      {Value::boolean(false), Value::boolean(true), C::Less},
      {I(1), S("a"), C::Incomparable},
      {Value::boolean(true), I(1), C::Incomparable},
      {day(2024, 1, 5), at(2024, 1, 5, 0), C::Equal},
      {day(2024, 1, 5), at(2024, 1, 5, 1), C::Less},
      {S("2024-01-05"), day(2024, 1, 5), C::Equal},
      {day(2024, 5, 6), S("05/06/2024"), C::Equal},
      {day(2024, 5, 6), S("06-05-2024"), C::Equal},
      {S("2024-01-05T00:00:02"), at(2024, 1, 5, 1), C::Greater},
      {S("not a date"), day(2024, 1, 5), C::Incomparable},
      {L({I(1)}), L({I(1)}), C::Incomparable},
      {Value::duration(1, 0, 0), Value::duration(1, 0, 0), C::Incomparable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_compare(c.a, c.b), c.want) << debug_text(c.a) << " vs " << debug_text(c.b);
  }
}

TEST(CompareFloatWithInteger, ExactOrder) {
  using C = CompareOutcome;
  EXPECT_EQ(compare_f64_with_i64(1.5, 1), C::Greater);
  EXPECT_EQ(compare_f64_with_i64(1.0, 1), C::Equal);
  EXPECT_EQ(compare_f64_with_i64(0.5, 1), C::Less);
  EXPECT_EQ(compare_f64_with_i64(-0.5, 0), C::Less);
  // 9.3e18 lies above the int64 range, which ends near 9.22e18, so the double cannot simply be
  // cast to an integer for the comparison.
  EXPECT_EQ(compare_f64_with_i64(9.3e18, std::numeric_limits<std::int64_t>::max()), C::Greater);
  EXPECT_EQ(compare_f64_with_i64(-9.3e18, std::numeric_limits<std::int64_t>::min()), C::Less);
  // The integer is 2^53 + 1. Converted to a double it would round to 2^53 and wrongly come out
  // Equal.
  EXPECT_EQ(compare_f64_with_i64(9007199254740992.0, 9007199254740993LL), C::Less);
  // NaN ranks as Greater at this level, while value_compare reports it as Incomparable, so a
  // caller that wants NaN unordered has to test for it before calling.
  EXPECT_EQ(compare_f64_with_i64(kNaN, 0), C::Greater);
  EXPECT_EQ(compare_f64_with_i64(-std::numeric_limits<double>::infinity(), 0), C::Less);
  EXPECT_EQ(compare_f64_with_u32(4294967295.5, 0xFFFFFFFFu), C::Greater);
  EXPECT_EQ(compare_f64_with_u32(4294967295.0, 0xFFFFFFFFu), C::Equal);
}

TEST(DateTexts, FormatsInOrder) {
  EXPECT_EQ(parse_date_text("2024-01-05"), Date::from_civil(2024, 1, 5));
  EXPECT_EQ(parse_date_text("2024/1/5"), Date::from_civil(2024, 1, 5));
  EXPECT_EQ(parse_date_text("05/06/2024"), Date::from_civil(2024, 5, 6));
  // A day that does not exist is refused and does not roll over into March. The trailing space in
  // the next case is refused as well, since the whole text has to match.
  EXPECT_EQ(parse_date_text("2024-02-30"), std::nullopt);
  EXPECT_EQ(parse_date_text("2024-01-05 "), std::nullopt);
  // 10:00:01 is 10 * 3600 + 1 = 36001 seconds into the day. A text with no time part, as below,
  // means midnight.
  EXPECT_EQ(parse_timestamp_text("2024-01-05T10:00:01"),
            (Timestamp{*Date::from_civil(2024, 1, 5), 36001, 0}));
  EXPECT_EQ(parse_timestamp_text("2024-01-05"), (Timestamp{*Date::from_civil(2024, 1, 5), 0, 0}));
  // Hour 24 is refused and not taken as midnight of the following day.
  EXPECT_EQ(parse_timestamp_text("2024-01-05T24:00:00"), std::nullopt);
}

}  // namespace value_compare_test
}  // namespace tovlex
