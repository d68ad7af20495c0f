/*
 * Checks the helpers shared by scalar functions directly, without an evaluator or a query. Most
 * tests pass plain values in and compare the result; the last builds a one-node graph, because its
 * helpers read through a node view. The expected values fix the edge cases callers depend on:
 * empty tokens, month ends, the limits of 64-bit integers and properties stored as null.
 */
#include "engine/languages/cypher/executor/scalar_functions/function_helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value_json.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/graph/storage/node_view.h"

namespace tovlex::cypher {
namespace {

using Tokens = absl::flat_hash_set<std::string>;

// With a separator, empty pieces are kept as a token: "a,b,,a" splits into a, b, "" and a, giving
// a set of three. Without one, runs of whitespace separate and empty pieces are dropped. An empty
// text therefore gives {""} in the first mode and an empty set in the second.
TEST(FunctionHelpers, TokenSets) {
  EXPECT_EQ(token_set("a,b,,a", ","), (Tokens{"a", "b", ""}));
  EXPECT_EQ(token_set(",a,", ","), (Tokens{"", "a"}));
  EXPECT_EQ(token_set("a::b", "::"), (Tokens{"a", "b"}));
  EXPECT_EQ(token_set("", ","), (Tokens{""}));
  EXPECT_EQ(token_set("  a \t b\n\na  ", std::nullopt), (Tokens{"a", "b"}));
  // A no-break space (U+00A0) and an ideographic space (U+3000) separate too.
  EXPECT_EQ(token_set("x\u00a0y\u3000z", std::nullopt), (Tokens{"x", "y", "z"}));
  EXPECT_EQ(token_set("", std::nullopt), Tokens{});
  EXPECT_EQ(token_set("   ", std::nullopt), Tokens{});
}

// The day is clamped to the length of the target month: January 31 plus 1 month is February 29 in
// 2024, and plus 13 months is February 28 in 2025. A shift with no representable result gives
// nullopt, as does one month past December of kMaxYear.
TEST(FunctionHelpers, MonthShifts) {
  const auto date = [](int y, unsigned m, unsigned d) { return *Date::from_civil(y, m, d); };
  struct Case {
    Date from;
    std::int64_t months;
    std::optional<Date> expected;
  };
  const Case cases[] = {
      {date(2024, 1, 31), 1, date(2024, 2, 29)},
      {date(2024, 1, 31), -1, date(2023, 12, 31)},
      {date(2024, 1, 31), 13, date(2025, 2, 28)},
      {date(2024, 1, 31), 0, date(2024, 1, 31)},
      {date(2024, 1, 31), 2147483648LL, std::nullopt},
      {date(2024, 1, 31), -2147483648LL, std::nullopt},
      {date(Date::kMaxYear, 12, 1), 1, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shift_date_by_months(c.from, c.months), c.expected) << c.months;
  }
}

TEST(FunctionHelpers, JsonToValue) {
  auto conv = [](const char* text) {
    return *json_to_value(nlohmann::json::parse(text));
  };
  // 2^64 - 1 does not fit a signed 64-bit integer, so it becomes a float, and the nearest double
  // is 2^64. The two int64 limits below must stay exact integers.
  EXPECT_EQ(conv("18446744073709551615"), Value::float64(18446744073709551616.0));
  EXPECT_EQ(conv("-9223372036854775808"), Value::int64(INT64_MIN));
  EXPECT_EQ(conv("9223372036854775807"), Value::int64(INT64_MAX));
  EXPECT_EQ(conv("1.5e3"), Value::float64(1500.0));
  EXPECT_EQ(conv("[1, \"a\", null, true]"),
            Value::list({Value::int64(1), Value::string("a"), Value::null(), Value::boolean(true)}));
  // The text names b before a, but the map is walked in name order.
  const Value map = conv("{\"b\": 1, \"a\": {\"$date\": \"x\"}}");
  ASSERT_TRUE(map.is_map());
  std::vector<std::string> keys;
  for (const PropEntry& e : *map.as_map()) keys.push_back(e.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(map.as_map()->get("a")->is_map());  // typed forms are not recognised here
}

// Metric names must match whole and in case. A stored metric that is absent is reported as
// 'cosine', and a time series point keeps its value entry even when that value is null.
TEST(FunctionHelpers, NamesAndTexts) {
  EXPECT_EQ(metric_kind_of("cosine"), MetricKind::Cosine);
  EXPECT_EQ(metric_kind_of("dot_product"), MetricKind::DotProduct);
  EXPECT_EQ(metric_kind_of("euclidean"), MetricKind::Euclidean);
  EXPECT_EQ(metric_kind_of("poincare"), MetricKind::Poincare);
  EXPECT_EQ(metric_kind_of("Cosine"), std::nullopt);
  EXPECT_EQ(metric_kind_of("dot"), std::nullopt);
  EXPECT_EQ(unknown_stored_metric_error("manhattan"), "vector_score(): unknown stored metric 'manhattan'");
  EXPECT_EQ(unknown_stored_metric_error(std::nullopt), "vector_score(): unknown stored metric 'cosine'");
  EXPECT_EQ(range_overflow_error(), "range() value overflow");
  EXPECT_EQ(abs_overflow_error(), "Integer overflow in abs()");
  const Value point = time_series_point("time", Value::string("2024-01"), "value", Value::null());
  ASSERT_TRUE(point.is_map());
  EXPECT_EQ(*point.as_map()->get("time"), Value::string("2024-01"));
  EXPECT_TRUE(point.as_map()->get("value")->is_null());
}

TEST(FunctionHelpers, NodePropertiesAndIds) {
  DirGraph g;
  const std::uint32_t n = tovlex::testing::add_node(
      g, "Person", Value::int64(42), {{"age", Value::int64(30)}, {"nick", Value::null()}}, Value::string("Ann"));
  const NodeView view = *g.backend.node_view(n);
  EXPECT_EQ(node_id_of(view).to_value(), Value::int64(42));

  std::map<std::string, Value, std::less<>> map{{"age", Value::int64(1)}};
  // None of the other five names may add an entry: nick is stored as null, missing is not stored,
  // and title, id and type are not supplied from the node's own fields. Hence the size of 1 below.
  for (std::string_view name : {"title", "id", "age", "nick", "missing", "type"}) {
    add_node_property_if_absent(map, view, name);
  }
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map["age"], Value::int64(1));  // an entry already present is kept
  // With the map emptied, the same call now takes age from the node, which shows that the 1 above
  // survived because it was already there.
  map.clear();
  add_node_property_if_absent(map, view, "age");
  EXPECT_EQ(map["age"], Value::int64(30));
}

}  // namespace
}  // namespace tovlex::cypher
