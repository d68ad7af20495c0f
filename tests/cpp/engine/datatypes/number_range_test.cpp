/*
 * Checks range arithmetic against the real arithmetic on values. Each sample has a range and a few
 * values from it, and each operation is run on the ranges of two samples and on all pairs of their
 * values. Agreement is required both ways: a range that is returned must hold every result, and if
 * none is returned, at least one pair tried must really fail. Negation and values that are not
 * numbers have tests of their own.
 */
#include "engine/datatypes/number_range.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/datatypes/value_arith.h"
#include "engine/util/error.h"

namespace tovlex {
namespace number_range_test {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A set of values: its range, and the values of the range an operation is tried on (the ends,
// the values next to them, and 0, 1 and -1 where the range holds them).
struct Sample {
  std::string name;
  NumberRange range;
  std::vector<Value> values;
};

// Widens the range by each held value and then adds extra values to try. For 1 and 5 the extras
// are 1, 5 and 1 again, then 2 and 4, and null. Repeats do no harm.
Sample sample(std::string name, std::vector<Value> held) {
  Sample s{std::move(name), {}, held};
  for (const Value& v : held) EXPECT_TRUE(s.range.add(v)) << s.name;
  if (s.range.has_int) {
    const std::int64_t lo = s.range.int_min;
    const std::int64_t hi = s.range.int_max;
    for (std::int64_t v : {lo, hi, std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}}) {
      if (lo <= v && v <= hi) s.values.push_back(Value::int64(v));
    }
    // With a single value, lo + 1 would lie outside the range, and for the largest integer it
    // would overflow.
    if (lo < hi) {
      s.values.push_back(Value::int64(lo + 1));
      s.values.push_back(Value::int64(hi - 1));
    }
  }
  // Null is tried with every sample, because a set may hold nulls without its range showing it.
  s.values.push_back(Value::null());
  return s;
}

// The sets sit at the edges of 64-bit arithmetic. 3037000499 squared is 9223372030926249001, just
// below 2^63, while 3037000500 squared is 9223372037000250000, just above it. Likewise 2^62 added
// to itself gives 2^63, one more than the largest integer.
std::vector<Sample> samples() {
  const auto i = [](std::int64_t v) { return Value::int64(v); };
  const auto f = [](double v) { return Value::float64(v); };
  return {
      sample("small", {i(1), i(5)}),
      sample("around zero", {i(-3), i(4)}),
      sample("zero", {i(0)}),
      sample("minus one", {i(-1)}),
      sample("negative", {i(-7), i(-2)}),
      sample("smallest", {i(kMin)}),
      sample("largest", {i(kMax)}),
      sample("smallest to minus one", {i(kMin), i(-1)}),
      sample("whole range", {i(kMin), i(kMax)}),
      sample("2^31 to 2^32", {i(std::int64_t{1} << 31), i(std::int64_t{1} << 32)}),
      sample("3037000499 squared fits", {i(-3037000499), i(3037000499)}),
      sample("3037000500 squared does not", {i(3037000500)}),
      sample("2^62", {i(std::int64_t{1} << 62)}),
      sample("unique ids", {Value::unique_id(7), Value::unique_id(4000000000u)}),
      sample("float", {f(3.5)}),
      sample("ints and floats", {i(-2), f(1e308), i(9)}),
      sample("null only", {Value::null()}),
  };
}

using Op = Value (*)(const Value&, const Value&);
using RangeOp = std::optional<NumberRange> (*)(const NumberRange&, const NumberRange&) noexcept;

struct Operation {
  const char* name;
  Op op;
  RangeOp range_op;
};

const Operation kOperations[] = {
    {"+", value_add, range_add}, {"-", value_sub, range_sub}, {"*", value_mul, range_mul},
    {"/", value_div, range_div}, {"%", value_mod, range_mod},
};

// Null fits any range. A float needs only the has_float flag, since floats have no limits here,
// and anything else must be an integer between the two ends.
bool within(const NumberRange& r, const Value& v) {
  if (v.is_null()) return true;
  if (v.is_float64()) return r.has_float;
  return v.is_int64() && r.has_int && r.int_min <= v.as_int64() && v.as_int64() <= r.int_max;
}

// The range an operation gives holds every result of the values tried, none of which fails;
// where it gives none, some pair of them fails.
TEST(NumberRange, OperationsAgreeWithTheArithmeticOnEveryPair) {
  const std::vector<Sample> all = samples();
  for (const Operation& o : kOperations) {
    for (const Sample& a : all) {
      for (const Sample& b : all) {
        const std::optional<NumberRange> r = o.range_op(a.range, b.range);
        bool failed = false;
        for (const Value& x : a.values) {
          for (const Value& y : b.values) {
            // Each pair has its own try block, so one failing pair does not keep the rest from
            // being checked. Results are ignored when there is no range, as some pairs may still
            // succeed then.
            try {
              const Value v = o.op(x, y);
              if (r) {
                EXPECT_TRUE(within(*r, v)) << a.name << " " << o.name << " " << b.name << ": "
                                           << x.to_cypher_string() << " " << o.name << " "
                                           << y.to_cypher_string();
              }
            } catch (const EngineError&) {
              failed = true;
              EXPECT_FALSE(r.has_value()) << a.name << " " << o.name << " " << b.name << ": "
                                          << x.to_cypher_string() << " " << o.name << " "
                                          << y.to_cypher_string() << " fails";
            }
          }
        }
        // This direction depends on the extra values: a range from -3 to 4 includes 0 without
        // having it as an end, so a failure caused by zero would show only because 0 is tried as
        // well.
        if (!r) EXPECT_TRUE(failed) << a.name << " " << o.name << " " << b.name << " never fails";
      }
    }
  }
}

TEST(NumberRange, NegationFailsOnlyOnTheSmallestInteger) {
  for (const Sample& a : samples()) {
    const std::optional<NumberRange> r = range_negate(a.range);
    // Negating -2^63 would give 2^63, one past the largest integer. has_int is tested first
    // because int_min has a meaning only when the range holds integers.
    const bool holds_smallest = a.range.has_int && a.range.int_min == kMin;
    EXPECT_EQ(r.has_value(), !holds_smallest) << a.name;
    if (!r) continue;
    for (const Value& x : a.values) {
      if (!x.is_int64()) continue;
      // The negation here cannot overflow as long as the check above holds, because ranges with
      // the smallest integer have been skipped.
      EXPECT_TRUE(within(*r, Value::int64(-x.as_int64()))) << a.name;
    }
  }
}

TEST(NumberRange, ValuesOtherThanNumbersHaveNoRange) {
  NumberRange r;
  ASSERT_TRUE(r.add(Value::int64(4)));
  EXPECT_FALSE(r.add(Value::string("4")));
  EXPECT_FALSE(r.add(Value::boolean(true)));
  EXPECT_FALSE(r.add(Value::date_time(Date{3})));
  // The refused values must leave the range exactly as the 4 alone made it.
  EXPECT_EQ(r, NumberRange::of(Value::int64(4)));
  // A list has no range even if all its members are numbers.
  EXPECT_FALSE(NumberRange::of(Value::list({Value::int64(1)})).has_value());
}

}  // namespace number_range_test
}  // namespace tovlex
