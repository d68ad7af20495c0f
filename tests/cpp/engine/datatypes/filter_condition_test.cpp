/*
 * Evaluates filter conditions against single stored values and checks how they treat nulls, NaN,
 * mixed number types and regular expressions. Patterns are first compiled into a cache, and
 * matching is then handed that same cache. Two further tests settle which conditions accept a
 * property that is absent and which patterns are refused.
 */
#include "engine/datatypes/filter_condition.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tovlex {
namespace filter_condition_test {

using K = FilterCondition::Kind;

FilterCondition cmp(K kind, Value v) { return FilterCondition::compare(kind, std::move(v)); }

TEST(FilterCondition, ConditionsAgainstStoredValues) {
  const Value nan = Value::float64(std::nan(""));
  struct Case {
    const char* what;
    FilterCondition condition;
    Value value;
    bool expected;
  };
  // Null sorts below numbers, so null < 5 holds, yet null = null does not and null <> 1 does. A
  // text holding a one-element list, ["red"], equals its member. Limits given the wrong way round,
  // 10 and 5, match nothing. A pattern may match anywhere in the text ("ar" in "cart") unless it
  // is anchored at both ends.
  const Case cases[] = {
      {"3 = 3.0", cmp(K::Equals, Value::int64(3)), Value::float64(3.0), true},
      {"3 = '3'", cmp(K::Equals, Value::int64(3)), Value::string("3"), false},
      {"NaN = NaN", cmp(K::Equals, nan), nan, false},
      {"null < 5", cmp(K::LessThan, Value::int64(5)), Value::null(), true},
      {"null = null", cmp(K::Equals, Value::null()), Value::null(), false},
      {"null <> 1", cmp(K::NotEquals, Value::int64(1)), Value::null(), true},
      {"NaN > 1", cmp(K::GreaterThan, Value::int64(1)), nan, false},
      {"between 5 and 5", FilterCondition::between(Value::int64(5), Value::int64(5)),
       Value::float64(5.0), true},
      {"between 10 and 5", FilterCondition::between(Value::int64(10), Value::int64(5)),
       Value::int64(7), false},
      {"[\"red\"] = red", cmp(K::Equals, Value::string("red")), Value::string("[\"red\"]"), true},
      {"in skips null members", FilterCondition::in({Value::null(), Value::int64(2)}),
       Value::int64(2), true},
      {"contains '' on a number", cmp(K::Contains, Value::string("")), Value::int64(1), false},
      {"not not = 1", FilterCondition::negate(FilterCondition::negate(cmp(K::Equals, Value::int64(1)))),
       Value::int64(1), true},
      {"empty all", FilterCondition::all({}), Value::int64(1), true},
      {"regex anywhere", FilterCondition::regex("ar"), Value::string("cart"), true},
      {"whole-text regex", FilterCondition::regex("^(?:ar)$"), Value::string("cart"), false},
      {"regex on a number", FilterCondition::regex("1"), Value::int64(1), false},
  };
  RegexCache cache;
  // All conditions are compiled before the first match and share one cache, so "ar" and its
  // anchored form have to stay apart in it.
  for (const Case& c : cases) compile_condition_regexes(c.condition, cache);
  for (const Case& c : cases) {
    EXPECT_EQ(condition_matches(c.value, c.condition, cache), c.expected) << c.what;
  }
}

// An "all" accepts a missing property only if each of its members does. NotEquals 1 is true for a
// stored null in the table above but still refuses a missing property.
TEST(FilterCondition, OnlyNullTestsAcceptAMissingProperty) {
  EXPECT_TRUE(condition_accepts_missing(FilterCondition::is_null()));
  EXPECT_TRUE(condition_accepts_missing(
      FilterCondition::all({FilterCondition::is_null(), FilterCondition::is_null()})));
  EXPECT_FALSE(condition_accepts_missing(
      FilterCondition::all({FilterCondition::is_null(), FilterCondition::is_not_null()})));
  EXPECT_FALSE(condition_accepts_missing(FilterCondition::negate(cmp(K::Equals, Value::int64(1)))));
  EXPECT_FALSE(condition_accepts_missing(cmp(K::NotEquals, Value::int64(1))));
}

// An empty result means the pattern can be used. Lookahead and back-references are refused, as an
// engine that runs in linear time does not support them.
TEST(FilterCondition, PatternsTheLinearEngineRefuses) {
  EXPECT_FALSE(user_regex_error("a+b").has_value());
  EXPECT_TRUE(user_regex_error("(?=a)").has_value());
  EXPECT_TRUE(user_regex_error("(a)\\1").has_value());
}

}  // namespace filter_condition_test
}  // namespace tovlex
