// Time-series functions over a node with monthly keys for 2020, evaluated through the expression
// evaluator against hand-built rows, plus the slice arithmetic and one whole query.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/formats/records/debug_text.h"
#include "engine/formats/records/type_config_records.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/cypher_fixture.h"
#include "engine/languages/cypher/executor/scalar_functions/timeseries_functions.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace timeseries_functions_test {

// Parses the text as the first item of a RETURN clause, because the parser is entered here through
// whole queries. The expression is returned by value, so it outlives the parsed query, which is
// local to this helper.
Expression parse_expr(std::string_view text) {
  CypherQuery q = parse_query("RETURN " + std::string(text));
  const auto* ret = q.clauses.at(0).as<Clause::Return>();
  EXPECT_NE(ret, nullptr) << text;
  return ret->clause.items.at(0).expression;
}

// These builders fix the value type that a case expects: sums, averages and single readings are
// written as floats, and counts as integers.
Value F(double v) { return Value::float64(v); }
Value I(std::int64_t v) { return Value::int64(v); }
Value S(std::string_view s) { return Value::string(s); }
// The arguments must form a real calendar date, since the result of from_civil is dereferenced
// directly.
Date day(int y, unsigned m, unsigned d) { return *Date::from_civil(y, m, d); }

// Both go into channel y, where they stand for months without a usable reading.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Station n: keys 2020-01-01 ... 2020-12-01; channel x is the month number; channel y the same
// with March NaN and December infinite. Station plain has no series; Other o has a series but its
// type has no configuration.
class TimeseriesFunctionsTest : public ::testing::Test {
 protected:
  // Builds one twelve-month series and stores it on both n and o. Dates and channel values are
  // parallel arrays: index m - 1 holds month m, so each loop pass must push to all three vectors.
  TimeseriesFunctionsTest() {
    n = tovlex::testing::add_node(g, "Station", I(1), {{"name", S("North")}});
    plain = tovlex::testing::add_node(g, "Station", I(2));
    o = tovlex::testing::add_node(g, "Other", I(3));
    TimeSeries series;
    std::vector<double> x, y;
    for (unsigned m = 1; m <= 12; ++m) {
      series.dates.push_back(day(2020, m, 1));
      x.push_back(m);
      // The finite values left in y are 1 to 11 without 3. That gives the sum 66 - 3 = 63 and the
      // count 10 expected further down.
      y.push_back(m == 3 ? kNaN : m == 12 ? kInf : m);
    }
    series.channels["x"] = x;
    series.channels["y"] = y;
    g.set_node_timeseries(n, series);
    // o receives the same data as n while its type Other gets no configuration. A lookup of o.x
    // therefore finds its channel and can fail on the missing configuration alone.
    g.set_node_timeseries(o, series);
    TimeseriesConfig config;
    config.resolution = "month";
    config.channels = {"x", "y"};
    g.set_timeseries_config("Station", config);
  }

  // No relationship is added to the graph; r exists purely as a row binding, so that a channel
  // read through an edge variable can be refused. The variable m is left unbound on purpose, for
  // the same kind of refusal.
  ResultRow row() const {
    ResultRow r;
    r.bind_node("n", n);
    r.bind_node("plain", plain);
    r.bind_node("o", o);
    r.bind_edge("r", EdgeBinding{std::nullopt, n, plain, 0});
    return r;
  }
  // Each call makes its own executor and row, so no case can depend on an earlier one. Parameters
  // come from the params member, which these tests leave empty; that is why $missing fails.
  Value eval(std::string_view text) {
    CypherExecutor exec(g, params);
    return exec.evaluate_expression(parse_expr(text), row());
  }
  // Gives back the engine's message, or a text that starts with "no failure" and shows the value.
  // A case that unexpectedly succeeds thus fails its comparison with a readable result. Exceptions
  // of other types are not caught.
  std::string failure(std::string_view text) {
    try {
      return "no failure, got " + debug_text(eval(text));
    } catch (const EngineError& e) {
      return e.message();
    }
  }

  DirGraph g;
  ParamMap params;
  // Node ids, assigned by the constructor and bound under the same names in row().
  std::uint32_t n = 0, plain = 0, o = 0;
};

// One element of a ts_series() result. The time is the key's full date, such as "2020-02-01", even
// when the query named a month as '2020-2'.
Value point(std::string_view time, Value value) {
  return Value::map(std::vector<PropEntry>{{"time", S(time)}, {"value", std::move(value)}});
}

TEST_F(TimeseriesFunctionsTest, ValuesOverPeriods) {
  // A date text covers a whole period, and a range includes both of its end periods: '2020-3' to
  // '2020-5' sums 3 + 4 + 5 = 12. A null bound leaves that side open, so from '2020-11' onward
  // gives 11 + 12 = 23, and no bounds at all give 78. For ts_delta the first period is subtracted
  // from the second: 12 - 1 = 11 for January to December, and 6 - 1 = 5 for '2020' to '2020-6'.
  const std::vector<std::pair<std::string, Value>> cases = {
      {"ts_at(n.x, '2020-3')", F(3)},
      {"ts_at(n.x, '2020-03-01')", F(3)},
      {"ts_at(n.x, date('2020-04-01'))", F(4)},
      {"ts_at(n.x, '2020-3-15')", Value::null()},  // exact keys only
      {"ts_at(n.x, null)", Value::null()},
      {"ts_at(n.x, '2021')", Value::null()},
      {"ts_sum(n.x)", F(78)},
      {"ts_sum(n.x, '2020')", F(78)},
      {"ts_sum(n.x, 2020)", F(78)},
      {"ts_sum(n.x, null)", F(78)},
      {"ts_sum(n.x, '2020-3', '2020-5')", F(12)},
      {"ts_sum(n.x, '2020-3-1', '2020-5-1')", F(12)},
      {"ts_sum(n.x, null, '2020-2')", F(3)},
      {"ts_sum(n.x, '2020-11', null)", F(23)},
      {"ts_sum(n.x, '2020-2')", F(2)},
      {"ts_avg(n.x, '2020-1', '2020-3')", F(2)},
      {"ts_min(n.x, '2020-4', '2020-6')", F(4)},
      {"ts_max(n.x, '2020-4', '2020-6')", F(6)},
      {"ts_count(n.x, '2020-4', '2020-6')", I(3)},
      {"ts_count(n.x, '2021')", I(0)},
      {"ts_avg(n.x, '2021')", Value::null()},
      {"ts_min(n.x, '2019')", Value::null()},
      {"ts_first(n.x)", F(1)},
      {"ts_last(n.x)", F(12)},
      {"ts_delta(n.x, '2020-1', '2020-12')", F(11)},
      {"ts_delta(n.x, '2020', '2020-6')", F(5)},  // the first entry of each period
      {"ts_delta(n.x, '2019', '2020')", Value::null()},
      {"ts_delta(n.x, null, '2020')", Value::null()},
      {"ts_series(n.x, '2020-2', '2020-3')",
       Value::list({point("2020-02-01", F(2)), point("2020-03-01", F(3))})},
      {"size(ts_series(n.x))", I(12)},
      {"TS_SUM(n.x, '2020-1')", F(1)},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(eval(text), want) << text;
}

TEST_F(TimeseriesFunctionsTest, NonFiniteValuesAreNoObservation) {
  // Aggregates skip the NaN and the infinity: February to April averages (2 + 4) / 2 = 3, and
  // ts_last falls back from December to 11. Functions that read one particular month give Null for
  // it, while ts_series keeps the point and sets its value to Null, so the time stays visible.
  const std::vector<std::pair<std::string, Value>> cases = {
      {"ts_sum(n.y)", F(63)},
      {"ts_count(n.y)", I(10)},
      {"ts_avg(n.y, '2020-2', '2020-4')", F(3)},
      {"ts_min(n.y, '2020-3')", Value::null()},
      {"ts_max(n.y)", F(11)},
      {"ts_last(n.y)", F(11)},
      {"ts_at(n.y, '2020-3')", Value::null()},
      {"ts_delta(n.y, '2020-1', '2020-3')", Value::null()},
      {"ts_series(n.y, '2020-3')", Value::list({point("2020-03-01", Value::null())})},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(eval(text), want) << text;
}

TEST_F(TimeseriesFunctionsTest, EmptySlicesIncludingAnEndBeforeTheStart) {
  // One slice lies outside the keys and the other ends before it starts; both must act as empty,
  // not as errors.
  for (const char* text : {"ts_sum(n.x, '2021')", "ts_sum(n.x, '2020-6', '2020-3')"}) {
    const Value sum = eval(text);
    ASSERT_TRUE(sum.is_float64()) << text;
    EXPECT_EQ(sum.as_float64(), 0.0) << text;
    // The empty sum is negative zero. Because -0.0 == 0.0 holds, the equality above cannot tell
    // the two apart, and the sign bit has to be tested separately.
    EXPECT_TRUE(std::signbit(sum.as_float64())) << text;
  }
  EXPECT_EQ(eval("ts_count(n.x, '2020-6', '2020-3')"), I(0));
  EXPECT_EQ(eval("ts_avg(n.x, '2020-6', '2020-3')"), Value::null());
  EXPECT_EQ(eval("ts_max(n.x, '2020-6', '2020-3')"), Value::null());
  EXPECT_EQ(eval("ts_series(n.x, '2020-6', '2020-3')"), Value::list({}));
}

TEST_F(TimeseriesFunctionsTest, Refusals) {
  // Shared tail of the count message for the functions that take an optional range; the function's
  // own name is put in front.
  const std::string range_sig = "() requires 1-3 arguments: (n.channel [, 'start'] [, 'end'])";
  // Counts are refused under the function's real name, while channel and date problems use the
  // common "ts_*()" prefix. The order of checks shows in cases with two problems: ts_series(5, 6,
  // 7, 8) reports its count, although 5 is no property access either.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // argument counts, tested before anything is read
      {"ts_at(n.x)", "ts_at() requires 2 arguments: (n.channel, '2020-2')"},
      {"ts_first(n.x, '2020')", "ts_first() requires 1 argument: (n.channel)"},
      {"ts_last()", "ts_last() requires 1 argument: (n.channel)"},
      {"ts_delta(n.x, '2020')", "ts_delta() requires 3 arguments: (n.channel, '2019-12', '2021-1')"},
      {"ts_sum(n.x, '2020', '2021', '2022')", "ts_sum" + range_sig},
      {"ts_count()", "ts_count" + range_sig},
      {"ts_series(5, 6, 7, 8)", "ts_series" + range_sig},
      // the channel
      {"ts_sum(5)", "ts_*() first argument must be a property access (e.g. n.channel)"},
      {"ts_sum(n)", "ts_*() first argument must be a property access (e.g. n.channel)"},
      {"ts_sum(m.x)", "ts_*(): variable 'm' is not bound to a node"},
      {"ts_sum(r.x)", "ts_*(): variable 'r' is not bound to a node"},
      {"ts_sum(plain.x)", "ts_*(): node 'plain' has no timeseries data"},
      {"ts_sum(n.nosuch)", "ts_*(): channel 'nosuch' not found on node 'n'. Available: [\"x\", \"y\"]"},
      {"ts_sum(o.x)", "ts_*(): no timeseries config for node type 'Other'"},
      // the channel is resolved before any date is evaluated
      {"ts_sum(m.x, $missing)", "ts_*(): variable 'm' is not bound to a node"},
      // dates
      {"ts_sum(n.x, $missing)", "Missing parameter: $missing"},
      {"ts_sum(n.x, 'spring')", "Invalid year 'spring' in date string 'spring'"},
      {"ts_sum(n.x, '2020-13')", "Invalid date: 2020-13 out of range"},
      {"ts_sum(n.x, 1.5)",
       "ts_*() date argument must be a string, integer, date, or null, got Float64(1.5)"},
      {"ts_delta(n.x, '2020', true)",
       "ts_*() date argument must be a string, integer, date, or null, got Boolean(true)"},
      {"ts_at(n.x, 300000)", "ts_*() invalid year: 300000"},
      {"ts_sum(n.x, '2020', -262144)", "ts_*() invalid year: -262144"},
  };
  // The whole message is compared, so a change of wording in the engine has to be matched here.
  for (const auto& [text, want] : cases) EXPECT_EQ(failure(text), want) << text;
}

TEST(TimeseriesIndexRange, SlicesOfMonthlyKeys) {
  std::vector<Date> keys;
  // The keys are in ascending order, with month m at index m - 1.
  for (unsigned m = 1; m <= 12; ++m) keys.push_back(day(2020, m, 1));
  // A default-constructed bound sets no limit, as a null date argument does.
  const TsDateBound open;
  // The precision turns a date into a period: with Year this bound covers all of 2020, whereas
  // mar15 below covers a single day.
  const TsDateBound y2020 = ParsedDate{day(2020, 1, 1), DatePrecision::Year};
  const TsDateBound y2019 = ParsedDate{day(2019, 1, 1), DatePrecision::Year};
  const TsDateBound mar = ParsedDate{day(2020, 3, 1), DatePrecision::Month};
  const TsDateBound jun = ParsedDate{day(2020, 6, 1), DatePrecision::Month};
  const TsDateBound mar15 = ParsedDate{day(2020, 3, 15), DatePrecision::Day};
  struct Case {
    const char* what;
    // Empty for no limit, one element for a single period, two for a start and an end.
    std::vector<TsDateBound> bounds;
    // Half-open index pair: the first matching key and one past the last, so equal numbers mean an
    // empty slice.
    std::pair<std::size_t, std::size_t> want;
  };
  // For March alone the slice is {2, 3}, just index 2. For 15 March both ends fall on index 3, the
  // April key, which leaves nothing. When the end precedes the start, the end is raised to the
  // start: June to March gives {5, 5}, not {5, 3}, so the length can't go negative.
  const std::vector<Case> cases = {
      {"no bound", {}, {0, 12}},
      {"one open bound", {open}, {0, 12}},
      {"a year", {y2020}, {0, 12}},
      {"a year without keys", {y2019}, {0, 0}},
      {"a month", {mar}, {2, 3}},
      {"a day between keys", {mar15}, {3, 3}},
      {"start and end", {mar, jun}, {2, 6}},
      {"open start", {open, mar}, {0, 3}},
      {"open end", {jun, open}, {5, 12}},
      {"both open", {open, open}, {0, 12}},
      {"end before start", {jun, mar}, {5, 5}},
      {"end before every key", {mar, y2019}, {2, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(ts_index_range(keys, c.bounds), c.want) << c.what;
  // Without keys the bounds have nothing to select, and both ends stay at 0.
  EXPECT_EQ(ts_index_range({}, std::vector<TsDateBound>{mar, jun}), (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST_F(TimeseriesFunctionsTest, WholeQuery) {
  // A node variable renamed by WITH still names the node.
  const QueryResult result =
      tovlex::testing::run_read(g, "MATCH (s:Station) WITH s AS st WHERE st.name = 'North' "
                           "RETURN ts_sum(st.x, '2020-3', '2020-5') AS spring, "
                           "ts_last(st.y) AS last");
  // The name filter has to drop the second Station before RETURN, since that node has no series
  // and ts_sum would refuse it. The row count is asserted first because the next line indexes the
  // rows.
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(result.rows[0], (std::vector<Value>{F(12), F(11)}));
}

}  // namespace
}  // namespace tovlex::cypher
