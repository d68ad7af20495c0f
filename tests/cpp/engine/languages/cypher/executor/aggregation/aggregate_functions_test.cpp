/*
 * Checks the aggregate functions through whole calls, and then the parts beneath them: the budget
 * charged for collected items, the exact integer sum, the lookup of names and the set behind
 * DISTINCT. In the table tests, over builds one row per value and a call on x, and run turns an
 * engine error into text, so a case can state a value or a failure alike. The fake environment
 * counts evaluations and limit checks and holds the work budget, which lets tests observe the work
 * done as well as the result.
 */
#include "engine/languages/cypher/executor/aggregation/aggregate_functions.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/records/debug_text.h"
#include "engine/languages/cypher/ast/aggregate_names.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace aggregate_functions_test {

using E = Expression;

Value I(std::int64_t i) { return Value::int64(i); }
Value D(double f) { return Value::float64(f); }
Value S(std::string_view s) { return Value::string(s); }
const Value N = Value::null();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Evaluates variables from the row (projected values, then node and relationship bindings as
// references) and literals; a call named "boom" fails.
class FakeEnvironment : public AggregateEnvironment {
 public:
  Value evaluate(const Expression& e, const ResultRow& row) override {
    // Counted before the lookup, so an evaluation that fails is counted as well.
    ++evaluations;
    if (const auto* v = e.as<E::Variable>()) {
      // The first match wins: a projected value hides a node of the same name, and a node hides an
      // edge. A name that is not bound gives null instead of an error.
      if (const Value* p = row.projected_value(v->name)) return *p;
      if (auto n = row.node_binding(v->name)) return Value::node_ref(*n);
      if (const EdgeBinding* b = row.edge_binding(v->name)) return I(b->edge);
      return N;
    }
    if (const auto* l = e.as<E::Literal>()) return l->value;
    // Reached by every expression that is neither a variable nor a literal; the name of a call is
    // not looked at.
    throw EngineError::cypher_execution("boom");
  }
  void check_limits() override {
    // Counted first, so a check that ends in cancellation still shows in the count.
    ++checks;
    if (cancelled) throw EngineError::cypher_execution("Query cancelled");
  }
  // Handed out by reference, so what a call charges stays visible in the budget field afterwards.
  WorkBudget& work_budget() override { return budget; }

  WorkBudget budget;
  int evaluations = 0;
  int checks = 0;
  bool cancelled = false;
};

std::vector<ResultRow> rows_of(const std::vector<Value>& xs) {
  std::vector<ResultRow> rows(xs.size());
  // A null is bound like other values, so its row still exists and it is up to the aggregate to
  // skip it.
  for (std::size_t i = 0; i < xs.size(); ++i) rows[i].bind_value("x", xs[i]);
  return rows;
}

// The pointers are valid only while the given rows live and are not resized.
std::vector<const ResultRow*> refs(const std::vector<ResultRow>& rows) {
  std::vector<const ResultRow*> out;
  for (const ResultRow& r : rows) out.push_back(&r);
  return out;
}

E::FunctionCall call(std::string name, std::vector<Expression> args, bool distinct = false) {
  return E::FunctionCall{std::move(name), std::move(args), distinct};
}

// An empty error means success, which keeps a null result apart from a failure.
struct Outcome {
  Value value;
  std::string error;
};

Outcome run(FakeEnvironment& env, const E::FunctionCall& c, const std::vector<ResultRow>& rows) {
  try {
    return {compute_aggregate_call(env, c, refs(rows)), ""};
  } catch (const EngineError& e) {
    return {N, e.message()};
  }
}

// name(x) or name(DISTINCT x), plus p for the percentiles, over rows with x = each value.
Outcome over(std::string name, const std::vector<Value>& xs, bool distinct = false,
             std::optional<Value> p = std::nullopt) {
  // A new environment for each call, so neither budget nor counters carry over between cases.
  FakeEnvironment env;
  std::vector<Expression> args{E::Variable{"x"}};
  if (p) args.push_back(E::Literal{*p});
  return run(env, call(std::move(name), std::move(args), distinct), rows_of(xs));
}

std::string text(const Outcome& o) { return o.error.empty() ? debug_text(o.value) : o.error; }

TEST(AggregateFunctions, ResultsTable) {
  struct Case {
    std::string name;
    std::vector<Value> xs;
    bool distinct;
    std::string want;  // debug text of the value, or the failure
  };
  // Sums skip text and nulls, so two strings give 0, and a single float makes the whole result a
  // float. Integers are added exactly in a wider total and only the end result must fit: the
  // maximum + 1 - 1 is fine, the maximum + 1 overflows, and with a float present the large total
  // is simply returned as a float. Without numbers, avg gives Null where sum gives 0.
  const std::string overflow(kSumOverflowText);
  // Variance of 1 to 4: the mean is 2.5, the squared distances add up to 5, and 5 / 3 = 1.67; one
  // value alone would divide by zero and gives Null. In the query order text comes before numbers,
  // so min of 3, "a", 1 is "a". Mode settles a tie by that order too, giving "a" though "b" came
  // first, and under DISTINCT everything ties. For distinct counts -0.0 and 0.0 are one value: 0,
  // 0.0, -1 and the maximum make 4.
  const std::vector<Case> cases = {
      {"sum", {I(1), I(2), I(3)}, false, "Int64(6)"},
      {"sum", {I(1), D(2.5)}, false, "Float64(3.5)"},
      {"sum", {S("a"), S("b")}, false, "Int64(0)"},
      {"sum", {}, false, "Int64(0)"},
      // A node id sums as the integer it is.
      {"sum", {Value::unique_id(2), I(1), Value::boolean(true)}, false, "Int64(3)"},
      {"sum", {Value::unique_id(2), D(0.5)}, false, "Float64(2.5)"},
      {"sum", {I(kMax), I(1), I(-1)}, false, "Int64(9223372036854775807)"},
      {"sum", {I(kMax), I(1)}, false, overflow},
      {"sum", {I(kMax), I(kMax), D(1.0)}, false, "Float64(1.8446744073709552e19)"},
      // Int64 1 and Float64 1.0 are two values for DISTINCT.
      {"sum", {I(1), I(1), D(1.0), N}, true, "Float64(2.0)"},
      {"avg", {I(1), I(2)}, false, "Float64(1.5)"},
      {"mean", {I(1), I(2), S("x"), N}, false, "Float64(1.5)"},
      {"average", {I(2), I(2), I(5)}, true, "Float64(3.5)"},
      {"avg", {S("x")}, false, "Null"},
      {"variance", {I(1), I(2), I(3), I(4)}, false, "Float64(1.6666666666666667)"},
      {"var_samp", {I(7)}, false, "Null"},
      {"stdev", {I(7)}, false, "Null"},
      {"std", {}, false, "Null"},
      {"median", {I(3), I(1), I(2)}, false, "Float64(2.0)"},
      {"median", {I(4), I(1), I(3), I(2)}, false, "Float64(2.5)"},
      {"median", {I(4), I(4), I(1)}, true, "Float64(2.5)"},
      {"median", {}, false, "Null"},
      {"min", {I(3), S("a"), I(1)}, false, "String(\"a\")"},
      {"max", {I(3), S("a"), I(1)}, false, "Int64(3)"},
      // On a tie under the query order the earlier value stays.
      {"min", {I(2), D(2.0)}, false, "Int64(2)"},
      {"max", {D(2.0), I(2)}, true, "Float64(2.0)"},
      {"min", {N}, false, "Null"},
      {"collect", {I(1), N, S("b"), I(1)}, false, "List([Int64(1), String(\"b\"), Int64(1)])"},
      {"collect", {I(1), N, D(1.0), I(1)}, true, "List([Int64(1), Float64(1.0)])"},
      {"collect", {N}, false, "List([])"},
      {"mode", {S("b"), S("a"), S("b"), S("a")}, false, "String(\"a\")"},
      {"mode", {I(1), D(1.0)}, false, "Float64(1.0)"},
      {"mode", {I(2), I(3), I(3)}, false, "Int64(3)"},
      {"mode", {I(2), I(3), I(3)}, true, "Int64(2)"},
      {"mode", {N}, false, "Null"},
      {"count", {I(1), N, I(1)}, false, "Int64(2)"},
      {"count", {I(1), N, I(1), D(1.0)}, true, "Int64(2)"},
      // Integers are kept apart from the other values under DISTINCT: one that looks alike in
      // another type (a Boolean, a float, a string, a list) is another value still; a loaded
      // unique id is the integer it was given as.
      {"count", {I(1), Value::boolean(true), Value::unique_id(1), D(1.0), S("1"), I(1), D(1.0)},
       true, "Int64(4)"},
      {"count", {Value::unique_id(1001), I(1001), Value::unique_id(7), I(8)}, true, "Int64(3)"},
      {"count", {I(0), D(-0.0), D(0.0), I(-1), I(kMax), I(kMax), I(-1)}, true, "Int64(4)"},
      {"sum", {I(kMax), I(kMax), I(-kMax), I(0), I(0)}, true, "Int64(0)"},
      {"collect", {I(2), D(2.0), I(2), I(3), D(2.0)}, true, "List([Int64(2), Float64(2.0), Int64(3)])"},
      {"COUNT", {}, false, "Int64(0)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(over(c.name, c.xs, c.distinct)), c.want)
        << c.name << (c.distinct ? " DISTINCT" : "") << " over " << debug_text(c.xs);
  }
}

TEST(AggregateFunctions, SampleStandardDeviation) {
  // The mean is 40 / 8 = 5 and the squared distances add up to 32, divided by 7 because one is
  // taken off the 8 values.
  const Outcome o = over("stdev", {I(2), I(4), I(4), I(4), I(5), I(5), I(7), I(9)});
  // Must come before the value is read, since a failed call leaves a null there and not a float.
  ASSERT_TRUE(o.error.empty()) << o.error;
  EXPECT_NEAR(o.value.as_float64(), std::sqrt(32.0 / 7.0), 1e-12);  // not the population 2.0
}

TEST(AggregateFunctions, Percentiles) {
  // Given out of order, so the functions have to sort: 1, 2, 3, 4.
  const std::vector<Value> xs = {I(4), I(1), I(3), I(2)};
  struct Case {
    std::string name;
    std::vector<Value> xs;
    Value p;
    std::string want;
  };
  // The continuous form interpolates: p = 0.5 is position 0.5 x 3 = 1.5, halfway between 2 and 3,
  // hence 2.5. The discrete form takes the first value whose share of the group reaches p: 2
  // covers 2 / 4 and answers 0.5, and it also answers 0.26, because 1 covers only 0.25. Both ends
  // are allowed and may be written as integers. NaN is refused as out of range.
  const std::vector<Case> cases = {
      {"percentile_cont", xs, D(0.5), "Float64(2.5)"},
      {"percentile_disc", xs, D(0.5), "Float64(2.0)"},
      {"percentile_cont", xs, I(0), "Float64(1.0)"},
      {"percentile_disc", xs, D(0.0), "Float64(1.0)"},
      {"percentile_cont", xs, I(1), "Float64(4.0)"},
      {"percentile_disc", xs, D(1.0), "Float64(4.0)"},
      {"percentile_disc", xs, D(0.26), "Float64(2.0)"},
      {"percentile_cont", {I(7)}, D(0.3), "Float64(7.0)"},
      {"percentile_cont", {}, D(0.3), "Null"},
      {"percentile_cont", xs, D(1.5), "percentile_cont(): p must be between 0 and 1"},
      {"percentile_disc", xs, D(std::nan("")), "percentile_disc(): p must be between 0 and 1"},
      {"percentile_disc", xs, S("0.5"), "percentile_disc(): p must be numeric"},
      {"percentile_cont", xs, N, "percentile_cont(): p must be numeric"},
      // p is checked before the group is found to have no values.
      {"percentile_cont", {}, D(-0.1), "percentile_cont(): p must be between 0 and 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(over(c.name, c.xs, false, c.p)), c.want) << c.name << " p=" << debug_text(c.p);
  }
}

TEST(AggregateFunctions, ArgumentCountFailures) {
  FakeEnvironment env;
  const auto rows = rows_of({I(1)});
  EXPECT_EQ(run(env, call("collect", {}), rows).error, "collect() requires an argument");
  // The message repeats the name as the query wrote it, capital included.
  EXPECT_EQ(run(env, call("Sum", {}), rows).error, "Sum() requires an argument");
  // The percentiles have their own message, given for one argument as well as for none.
  EXPECT_EQ(run(env, call("percentile_cont", {E::Variable{"x"}}), rows).error,
            "percentile_cont() requires 2 arguments: percentile_cont(expr, p)");
  EXPECT_EQ(run(env, call("percentile_disc", {}), rows).error,
            "percentile_disc() requires 2 arguments: percentile_disc(expr, p)");
  // Arguments after the first are ignored by the others.
  EXPECT_EQ(text(run(env, call("sum", {E::Variable{"x"}, E::Variable{"y"}}), rows)), "Int64(1)");
}

TEST(AggregateFunctions, CountRowsAndIdentities) {
  FakeEnvironment env;
  std::vector<ResultRow> rows(3);
  rows[0].bind_node("n", 7);
  rows[1].bind_node("n", 7);
  // Nodes 7, 7 and 8: three bound rows but two identities.
  rows[2].bind_node("n", 8);
  const Expression n = E::Variable{"n"};
  EXPECT_EQ(text(run(env, call("count", {E::Star{}}), rows)), "Int64(3)");
  // DISTINCT changes nothing for a star, which has no value to compare, so equal rows still count.
  EXPECT_EQ(text(run(env, call("count", {E::Star{}}, true), rows)), "Int64(3)");
  EXPECT_EQ(env.evaluations, 0);
  // Bound nodes count without being evaluated.
  EXPECT_EQ(text(run(env, call("count", {n}), rows)), "Int64(3)");
  // Still zero after count(n): the binding alone shows that the row counts.
  EXPECT_EQ(env.evaluations, 0);
  EXPECT_EQ(text(run(env, call("count", {n}, true), rows)), "Int64(2)");

  // Relationships count by identity too, apart from nodes with the same number.
  std::vector<ResultRow> mixed(4);
  // Edge 7 twice, node 7 once and a null: the distinct count is 2, edge and node, and the plain
  // count is 3, without the null.
  mixed[0].bind_edge("r", EdgeBinding{std::nullopt, 1, 2, 7});
  mixed[1].bind_edge("r", EdgeBinding{std::nullopt, 1, 2, 7});
  mixed[2].bind_node("r", 7);
  mixed[3].bind_value("r", N);
  EXPECT_EQ(text(run(env, call("count", {E::Variable{"r"}}, true), mixed)), "Int64(2)");
  EXPECT_EQ(text(run(env, call("count", {E::Variable{"r"}}), mixed)), "Int64(3)");
}

TEST(AggregateFunctions, FailuresEndTheCall) {
  FakeEnvironment env;
  const auto rows = rows_of({I(1), I(2)});
  // The argument itself fails for the first row, and its error comes out unchanged instead of
  // being taken as null.
  EXPECT_EQ(run(env, call("sum", {E::FunctionCall{"boom", {}, false}}), rows).error, "boom");
  // Set only now, so the first failure above cannot come from the limit check.
  env.cancelled = true;
  EXPECT_EQ(run(env, call("sum", {E::Variable{"x"}}), rows).error, "Query cancelled");
}

TEST(AggregateFunctions, LimitsAreCheckedEvery4096Rows) {
  // One row more than a full stride of 4096, so a second check falls due. The cancelled call over
  // two rows above shows that the first check does not wait for a full stride.
  std::vector<Value> xs(4097, I(1));
  FakeEnvironment env;
  EXPECT_EQ(text(run(env, call("sum", {E::Variable{"x"}}), rows_of(xs))), "Int64(4097)");
  EXPECT_EQ(env.checks, 2);
}

TEST(CollectionBudget, CollectChargesEveryItem) {
  FakeEnvironment env;
  // The null is neither collected nor charged, so 1 and 2 use up the budget and 3 is the item that
  // fails, with the total it would have brought.
  env.budget.max_work_units = 2;
  const auto rows = rows_of({I(1), N, I(2), I(3)});
  EXPECT_EQ(run(env, call("collect", {E::Variable{"x"}}), rows).error,
            "Query consumed 3 collection items while executing collect(), exceeding the "
            "max_work_units budget of 2. Add a LIMIT clause or raise max_work_units.");
}

TEST(CollectionBudget, CeilingAndOverflow) {
  WorkBudget budget;
  // One item short of the ceiling: the next charge lands exactly on it and passes, and the one
  // after fails. No limit is set here, which is why the ceiling applies.
  budget.used = kRowSafetyCeiling - 1;
  EXPECT_NO_THROW(charge_collection_budget(budget, 1, "collect()"));
  try {
    charge_collection_budget(budget, 1, "collect()");
    // Needed because a charge that wrongly succeeds would otherwise skip the catch block and pass
    // the test.
    FAIL() << "the 10,000,001st item must fail";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(),
              "Query materialized 10000001 collection items while executing collect(), exceeding "
              "the safety ceiling of 10000000 collection items that applies when no "
              "max_work_units is set. Add a LIMIT clause, or set an explicit max_work_units (per "
              "query: max_work_units=…; per graph or session: set_default_max_work_units(…)) to "
              "choose your own ceiling.");
  }
  // With the limit at the counter's own maximum no total can exceed it, which leaves overflow as
  // the only possible failure.
  WorkBudget full(std::numeric_limits<std::uint64_t>::max());
  full.used = std::numeric_limits<std::uint64_t>::max();
  try {
    charge_collection_budget(full, 1, "range()");
    FAIL() << "overflow must fail";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), "Query collection items overflow while executing range()");
  }
  // The refused charge must not wrap the counter round to 0, which would open the budget again.
  EXPECT_EQ(full.used.load(), std::numeric_limits<std::uint64_t>::max());
}

// Many values charged in one step: all of them when they fit, else the ones before the first
// value past the limit, which fails with the total it brings, as one charge per value would.
TEST(CollectionBudget, ManyValuesFailAtTheFirstPastTheLimit) {
  struct Case {
    std::uint64_t used, limit, amount, count;
    std::optional<std::uint64_t> failing_total;
    std::uint64_t used_after;
  };
  // From 400 with a limit of 1500, 1100 single items fit and the next brings 1501. From 10 with
  // items of 7, twelve fit and make 94, and the thirteenth would bring 101. So 94 stays used in
  // both cases, whether the request was for 12 or for 20. An amount or a count of zero charges
  // nothing.
  const Case cases[] = {
      {0, 1500, 1, 1500, std::nullopt, 1500},
      {400, 1500, 1, 3000, 1501, 1500},
      {1500, 1500, 1, 2, 1501, 1500},
      {10, 100, 7, 20, 101, 94},
      {10, 100, 7, 12, std::nullopt, 94},
      {0, 100, 0, 1000, std::nullopt, 0},
      {0, 100, 1, 0, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    WorkBudget budget(c.limit);
    // Stands for work charged earlier in the same query.
    budget.used = c.used;
    std::optional<std::string> failure;
    try {
      charge_collection_budget(budget, c.amount, "collect()", c.count);
    } catch (const EngineError& e) {
      failure = e.message();
    }
    SCOPED_TRACE(::testing::Message() << c.used << " + " << c.count << " x " << c.amount);
    if (c.failing_total) {
      ASSERT_TRUE(failure);
      // Only the total is looked for, as the rest of the wording is covered by the tests above.
      EXPECT_NE(failure->find("consumed " + std::to_string(*c.failing_total) + " collection items"),
                std::string::npos)
          << *failure;
    } else {
      EXPECT_FALSE(failure) << *failure;
    }
    // Checked after failures too: the items before the failing one remain charged.
    EXPECT_EQ(budget.used.load(), c.used_after);
  }
  // Past the counter: the values that fit are kept and the next one overflows.
  WorkBudget full(std::numeric_limits<std::uint64_t>::max());
  // Room for two: of the five items two are kept and the third overflows, leaving the counter at
  // its maximum.
  full.used = std::numeric_limits<std::uint64_t>::max() - 2;
  EXPECT_THROW(charge_collection_budget(full, 1, "collect()", 5), EngineError);
  EXPECT_EQ(full.used.load(), std::numeric_limits<std::uint64_t>::max());
}

TEST(ExactIntSum, WidensAndMerges) {
  ExactIntSum a;
  a.add(kMax);
  a.add(kMax);
  // No value, since twice the maximum does not fit 64 bits, but the total is still held exactly.
  EXPECT_FALSE(a.value());
  ExactIntSum b;
  b.add(-kMax);
  b.add(-kMax);
  // Neither half has a 64-bit value of its own, yet merged they cancel to 0. This works only
  // because merging adds the wide totals and not the narrowed results.
  a.merge(b);
  EXPECT_EQ(a.value(), 0);
  ExactIntSum c;
  // Four times the minimum is -2^65. The wide total holds it, so overflowed() is false, while
  // value() is empty because the result does not fit 64 bits.
  for (int i = 0; i < 4; ++i) c.add(std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(c.overflowed());
  EXPECT_FALSE(c.value());
}

TEST(AggregateNames, KindsCoverExactlyTheAggregateNames) {
  for (std::string_view name :
       {"count", "sum", "avg", "mean", "average", "min", "max", "collect", "std", "stdev",
        "variance", "var_samp", "median", "mode", "percentile_cont", "percentile_disc",
        "tovlex.Count", "AVG"}) {
    // Both lookups are asked about each name, so an aggregate known to one but not to the other is
    // noticed.
    EXPECT_TRUE(aggregate_kind_of(name).has_value()) << name;
    EXPECT_TRUE(is_aggregate_function_name(name)) << name;
  }
  // The last entry is the prefix with no name behind it.
  for (std::string_view name : {"size", "stddev", "percentile", "tovlex."}) {
    EXPECT_FALSE(aggregate_kind_of(name).has_value()) << name;
    EXPECT_FALSE(is_aggregate_function_name(name)) << name;
  }
}

// The distinct test keeps small non-negative integers, other integers and other values apart:
// each value passes once, on both sides of every border between them (0, 63/64, 255/256,
// negatives, the largest integer), an integer never equal to a float or text of the same number.
TEST(DistinctValues, EachValuePassesOnceAcrossItsKinds) {
  // The flag says whether the value is new at that point, so the order of the list matters. Of 19
  // offers 10 are new; 5, 5.0 and "5" are three of them.
  const std::vector<std::pair<Value, bool>> offered = {
      {I(5), true},    {I(5), false},   {I(0), true},    {I(255), true}, {I(256), true},
      {I(256), false}, {I(-1), true},   {I(-1), false},  {I(63), true},  {I(64), true},
      {I(0), false},   {I(255), false}, {D(5.0), true},  {S("5"), true}, {D(5.0), false},
      {I(kMax), true}, {I(kMax), false}, {I(64), false}, {I(63), false},
  };
  // One set takes all the values, as the borders between kinds show only when they share it.
  DistinctValues seen;
  std::size_t passed = 0;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    const auto& [value, first] = offered[i];
    EXPECT_EQ(seen.first_time(value), first) << i << " " << debug_text(value);
    passed += first ? 1 : 0;
    // The size must grow with each new value and stay put on a repeat, whichever kind the value
    // is.
    EXPECT_EQ(seen.size(), passed) << i;
  }
}

}  // namespace
}  // namespace tovlex::cypher
