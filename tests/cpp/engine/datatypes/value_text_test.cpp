/*
 * Pins the text that values turn into when displayed, nested in collections, exported to CSV or
 * written in Cypher form, plus the exact variants that keep full float precision. Small builders
 * make the dates, nodes and relationships, and tables pair a value with its expected texts. The
 * first five tests feed their rows to one shared checker that compares five renderings, so a
 * change to one form is seen next to the other four. The remaining tests use their own tables and
 * assertions for the exact forms and for date-time patterns passed in by the caller. The tests
 * share no mutable state, so they can run in any order.
 */
#include "engine/datatypes/value_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value.h"

namespace tovlex {
namespace value_text_test {

// NaN is unequal to itself, so these tests compare rendered text rather than values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Turns a calendar date into the day count since 1970-01-01 that Date holds; 2024-03-01 becomes
// 19783. Years may be negative or beyond four digits, which the date rows rely on. The parts are
// not validated here, so callers must pass a real date.
Date date(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return Date{static_cast<std::int32_t>(
      sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count())};
}

// 2024-01-02 03:04:05 plus `nanos`.
Value timestamp(std::uint32_t nanos) {
  // The time of day is passed as seconds since midnight, 11045 here, with the sub-second part kept
  // separately in nanoseconds.
  return Value::timestamp(date(2024, 1, 2), 3 * 3600 + 4 * 60 + 5, nanos);
}

Value list(std::vector<Value> elems) { return Value::list(std::move(elems)); }

Value map(std::vector<PropEntry> entries) { return Value::map(std::move(entries)); }

// Carries a name but no `id` property, so its expected text falls back to the place: `node(7,
// {"Person"})` prints as `(:Person node#7)`. The name is there to show that other properties stay
// out of the text.
NodeValue node(std::uint32_t id, std::vector<std::string> labels) {
  return NodeValue(id, std::move(labels),
                   PropMap::from_entries({PropEntry{"name", Value::string("Ann")}}));
}

// A node at place `place` of its graph whose own `id` property is `id`.
NodeValue node_with_id(std::uint32_t place, std::vector<std::string> labels, Value id) {
  // The `id` is a Value rather than an integer so that rows can try integer, text and float ids.
  // The place should differ from the id where a row must prove which one is printed, as with place
  // 7 and id 20.
  return NodeValue(place, std::move(labels),
                   PropMap::from_entries({PropEntry{"id", std::move(id)},
                                          PropEntry{"name", Value::string("Ann")}}));
}

// Place 3, running from node 1 to node 2, with no `id` property, so it prints as `[:KNOWS rel#3
// {start: node#1, end: node#2}]`. The property `w` and the incarnation numbers appear in no
// expected text.
RelValue rel() {
  return RelValue(3, 1, 2, "KNOWS", PropMap::from_entries({PropEntry{"w", Value::int64(1)}}),
                  RelationshipIncarnation{99, 4});
}

// One value with its five expected texts. Rows are filled by position, so the field order here
// must match the order of the strings in the tables; swapping two columns would still compile.
struct Case {
  const char* what;
  Value value;
  // Top-level text for people: strings and dates are unquoted, null is empty, and a timestamp has
  // a space between date and time.
  const char* display;
  const char* collection;  // with the default date-time pattern
  // A top-level CSV field: null is empty, a node reference is the bare number, and a point is
  // written with its coordinates swapped, so `point(59.9, 10.7)` becomes `POINT(10.7 59.9)`.
  const char* csv;
  // The CSV form for a value inside another. It quotes strings, dates and timestamps, writes null
  // as `NULL` and a reference as `node#4`, but keeps the full digits of floats, unlike the
  // collection form.
  const char* csv_nested;
  // Here a top-level null is `null` and a whole float keeps one decimal, so 1.0 stays distinct
  // from the integer 1.
  const char* cypher;
};

// Uses EXPECT rather than ASSERT, so one wrong form does not hide the results of the other four.
void check(const Case& c) {
  // All rows fail at the same source lines, so the row name in the trace is what identifies the
  // failing one.
  SCOPED_TRACE(c.what);
  EXPECT_EQ(c.value.to_display_string(), c.display);
  EXPECT_EQ(format_collection_value(c.value, kDateTimePattern), c.collection);
  EXPECT_EQ(c.value.to_csv_text(), c.csv);
  EXPECT_EQ(c.value.to_csv_nested_text(), c.csv_nested);
  EXPECT_EQ(c.value.to_cypher_string(), c.cypher);
}

TEST(ValueText, Scalars) {
  // The unique id is the largest 32-bit unsigned number, which would print as -1 if it were
  // treated as signed. Quotes inside a string are not escaped even where the string itself is
  // quoted, so `say "hi"` becomes `"say "hi""`.
  const Case cases[] = {
      {"unique id", Value::unique_id(4294967295u), "4294967295", "4294967295", "4294967295",
       "4294967295", "4294967295"},
      {"int", Value::int64(-42), "-42", "-42", "-42", "-42", "-42"},
      {"bool", Value::boolean(false), "false", "false", "false", "false", "false"},
      {"string with a quote", Value::string("say \"hi\""), "say \"hi\"", "\"say \"hi\"\"",
       "say \"hi\"", "\"say \"hi\"\"", "say \"hi\""},
      {"empty string", Value::string(""), "", "\"\"", "", "\"\"", ""},
      {"null", Value::null(), "", "NULL", "", "NULL", "null"},
      {"node ref", Value::node_ref(4), "node#4", "node#4", "4", "node#4", "node#4"},
      {"point", Value::point(59.9, 10.7), "point(59.9, 10.7)", "point(59.9, 10.7)",
       "POINT(10.7 59.9)", "POINT(10.7 59.9)", "point(59.9, 10.7)"},
      {"integral point", Value::point(-1.0, 2.0), "point(-1, 2)", "point(-1, 2)", "POINT(2 -1)",
       "POINT(2 -1)", "point(-1, 2)"},
      {"duration", Value::duration(1, 2, -3), "duration(M=1, D=2, S=-3)",
       "duration(months=1, days=2, seconds=-3)", "duration(M=1, D=2, S=-3)",
       "duration(M=1, D=2, S=-3)", "duration(M=1, D=2, S=-3)"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ValueText, Floats) {
  // The collection form rounds to two decimals, so 0.126 gives `0.13` and 1e-7 gives `0.00`, and
  // it alone turns NaN into `NULL`. No form switches to exponent notation, even for 1e21, which is
  // too large for a 64-bit integer. Negative zero keeps its sign everywhere.
  const Case cases[] = {
      {"1.0", Value::float64(1.0), "1", "1.00", "1", "1", "1.0"},
      {"0.1", Value::float64(0.1), "0.1", "0.10", "0.1", "0.1", "0.1"},
      {"0.126", Value::float64(0.126), "0.126", "0.13", "0.126", "0.126", "0.126"},
      {"1e21", Value::float64(1e21), "1000000000000000000000", "1000000000000000000000.00",
       "1000000000000000000000", "1000000000000000000000", "1000000000000000000000.0"},
      {"1e-7", Value::float64(1e-7), "0.0000001", "0.00", "0.0000001", "0.0000001",
       "0.0000001"},
      {"NaN", Value::float64(kNaN), "NaN", "NULL", "NaN", "NaN", "NaN"},
      {"inf", Value::float64(kInf), "inf", "inf", "inf", "inf", "inf"},
      {"-inf", Value::float64(-kInf), "-inf", "-inf", "-inf", "-inf", "-inf"},
      {"-0", Value::float64(-0.0), "-0", "-0.00", "-0", "-0", "-0.0"},
      {"-2.5", Value::float64(-2.5), "-2.5", "-2.50", "-2.5", "-2.5", "-2.5"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ValueText, DatesAndTimestamps) {
  // Years past 9999 take a plus sign and negative years are padded to four digits. The fraction is
  // left out when zero and otherwise printed in groups of three digits: 500,000,000 ns gives
  // `.500` and 1,000 ns gives `.000001`. A leap second is stored as second 86399 with a full
  // 1,000,000,000 ns, and must print as `23:59:60` without a fraction rather than roll into the
  // next day.
  const Case cases[] = {
      {"date", Value::date_time(date(2024, 3, 1)), "2024-03-01", "\"2024-03-01\"", "2024-03-01",
       "\"2024-03-01\"", "2024-03-01"},
      {"year 12345", Value::date_time(date(12345, 1, 1)), "+12345-01-01", "\"+12345-01-01\"",
       "+12345-01-01", "\"+12345-01-01\"", "+12345-01-01"},
      {"year -1", Value::date_time(date(-1, 12, 31)), "-0001-12-31", "\"-0001-12-31\"",
       "-0001-12-31", "\"-0001-12-31\"", "-0001-12-31"},
      {"timestamp .5", timestamp(500'000'000), "2024-01-02 03:04:05.500",
       "\"2024-01-02T03:04:05.500\"", "2024-01-02T03:04:05.500", "\"2024-01-02T03:04:05.500\"",
       "2024-01-02T03:04:05.500"},
      {"timestamp whole", timestamp(0), "2024-01-02 03:04:05", "\"2024-01-02T03:04:05\"",
       "2024-01-02T03:04:05", "\"2024-01-02T03:04:05\"", "2024-01-02T03:04:05"},
      {"timestamp micros", timestamp(1'000), "2024-01-02 03:04:05.000001",
       "\"2024-01-02T03:04:05.000001\"", "2024-01-02T03:04:05.000001",
       "\"2024-01-02T03:04:05.000001\"", "2024-01-02T03:04:05.000001"},
      {"leap second", Value::timestamp(date(2016, 12, 31), 86399, 1'000'000'000),
       "2016-12-31 23:59:60", "\"2016-12-31T23:59:60\"", "2016-12-31T23:59:60",
       "\"2016-12-31T23:59:60\"", "2016-12-31T23:59:60"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ValueText, StructuredValues) {
  // A path prints only its counts, so the contents of these nodes and the relationship do not
  // affect the expected text.
  PathValue path;
  path.nodes = {node(1, {"A"}), node(2, {"B"})};
  path.rels = {rel()};
  // In these rows all five forms agree, at top level too. Labels keep the order they were given,
  // `Person` before `Admin`, and a node with no labels still prints the colon, as in `(: {id:
  // 1})`.
  const Case cases[] = {
      // A node shows its own id, never its place in the graph; without an id property the
      // place is written as a reference.
      {"node", Value::node(node_with_id(7, {"Person", "Admin"}, Value::int64(20))),
       "(:Person:Admin {id: 20})", "(:Person:Admin {id: 20})", "(:Person:Admin {id: 20})",
       "(:Person:Admin {id: 20})", "(:Person:Admin {id: 20})"},
      {"node with a text id", Value::node(node_with_id(0, {"S"}, Value::string("s-1"))),
       "(:S {id: \"s-1\"})", "(:S {id: \"s-1\"})", "(:S {id: \"s-1\"})", "(:S {id: \"s-1\"})",
       "(:S {id: \"s-1\"})"},
      {"node without labels", Value::node(node_with_id(7, {}, Value::int64(1))), "(: {id: 1})",
       "(: {id: 1})", "(: {id: 1})", "(: {id: 1})", "(: {id: 1})"},
      {"node without an id", Value::node(node(7, {"Person"})), "(:Person node#7)",
       "(:Person node#7)", "(:Person node#7)", "(:Person node#7)", "(:Person node#7)"},
      // A relationship and its endpoints likewise: places are written as references, where
      // no one reads them as ids; a relationship's own id property is written as its id.
      {"relationship", Value::relationship(rel()), "[:KNOWS rel#3 {start: node#1, end: node#2}]",
       "[:KNOWS rel#3 {start: node#1, end: node#2}]", "[:KNOWS rel#3 {start: node#1, end: node#2}]",
       "[:KNOWS rel#3 {start: node#1, end: node#2}]", "[:KNOWS rel#3 {start: node#1, end: node#2}]"},
      {"relationship with an id", Value::relationship(RelValue(3, 1, 2, "R", PropMap::from_entries({PropEntry{"id", Value::string("r-1")}}))),
       "[:R {id: \"r-1\", start: node#1, end: node#2}]", "[:R {id: \"r-1\", start: node#1, end: node#2}]",
       "[:R {id: \"r-1\", start: node#1, end: node#2}]", "[:R {id: \"r-1\", start: node#1, end: node#2}]",
       "[:R {id: \"r-1\", start: node#1, end: node#2}]"},
      {"path", Value::path(path), "path(nodes=2, rels=1)", "path(nodes=2, rels=1)",
       "path(nodes=2, rels=1)", "path(nodes=2, rels=1)", "path(nodes=2, rels=1)"},
      {"empty path", Value::path(PathValue{}), "path(nodes=0, rels=0)", "path(nodes=0, rels=0)",
       "path(nodes=0, rels=0)", "path(nodes=0, rels=0)", "path(nodes=0, rels=0)"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ValueText, Collections) {
  const Value point = Value::point(59.9, 10.7);
  const Value dur = Value::duration(1, 2, -3);
  // Inside a list or map the five forms fall into two groups. Display and Cypher text both take on
  // the collection form, so a nested null is `NULL` in Cypher although a top-level one is `null`.
  // The two CSV forms agree with each other, so a nested node reference is `node#4` and not the
  // bare `4` of a top-level field.
  const Case cases[] = {
      {"empty list", list({}), "[]", "[]", "[]", "[]", "[]"},
      {"empty map", map({}), "{}", "{}", "{}", "{}", "{}"},
      {"floats", list({Value::float64(1.0), Value::float64(0.126), Value::float64(kNaN)}),
       "[1.00, 0.13, NULL]", "[1.00, 0.13, NULL]", "[1, 0.126, NaN]", "[1, 0.126, NaN]",
       "[1.00, 0.13, NULL]"},
      {"null inside", list({Value::null()}), "[NULL]", "[NULL]", "[NULL]", "[NULL]", "[NULL]"},
      {"map with null", map({PropEntry{"a", Value::null()}}), "{a: NULL}", "{a: NULL}",
       "{a: NULL}", "{a: NULL}", "{a: NULL}"},
      {"quoted string inside", list({Value::string("say \"hi\"")}), "[\"say \"hi\"\"]",
       "[\"say \"hi\"\"]", "[\"say \"hi\"\"]", "[\"say \"hi\"\"]", "[\"say \"hi\"\"]"},
      {"scalars inside",
       list({Value::node_ref(4), dur, point, Value::date_time(date(2024, 3, 1)),
             timestamp(500'000'000), Value::boolean(true), Value::int64(-1)}),
       "[node#4, duration(months=1, days=2, seconds=-3), point(59.9, 10.7), \"2024-03-01\", "
       "\"2024-01-02T03:04:05.500\", true, -1]",
       "[node#4, duration(months=1, days=2, seconds=-3), point(59.9, 10.7), \"2024-03-01\", "
       "\"2024-01-02T03:04:05.500\", true, -1]",
       "[node#4, duration(M=1, D=2, S=-3), POINT(10.7 59.9), \"2024-03-01\", "
       "\"2024-01-02T03:04:05.500\", true, -1]",
       "[node#4, duration(M=1, D=2, S=-3), POINT(10.7 59.9), \"2024-03-01\", "
       "\"2024-01-02T03:04:05.500\", true, -1]",
       "[node#4, duration(months=1, days=2, seconds=-3), point(59.9, 10.7), \"2024-03-01\", "
       "\"2024-01-02T03:04:05.500\", true, -1]"},
      // Entries print in name order whatever order they were given in, and the nested forms
      // recurse: the float two levels down still has two decimals in the collection form.
      {"nested",
       list({map({PropEntry{"b", list({Value::float64(1.5), Value::string("x")})},
                  PropEntry{"a", Value::node(node(1, {"L"}))}}),
             list({})}),
       "[{a: (:L node#1), b: [1.50, \"x\"]}, []]", "[{a: (:L node#1), b: [1.50, \"x\"]}, []]",
       "[{a: (:L node#1), b: [1.5, \"x\"]}, []]", "[{a: (:L node#1), b: [1.5, \"x\"]}, []]",
       "[{a: (:L node#1), b: [1.50, \"x\"]}, []]"},
      {"structured inside", list({Value::relationship(rel()), Value::path(PathValue{})}),
       "[[:KNOWS rel#3 {start: node#1, end: node#2}], path(nodes=0, rels=0)]",
       "[[:KNOWS rel#3 {start: node#1, end: node#2}], path(nodes=0, rels=0)]",
       "[[:KNOWS rel#3 {start: node#1, end: node#2}], path(nodes=0, rels=0)]",
       "[[:KNOWS rel#3 {start: node#1, end: node#2}], path(nodes=0, rels=0)]",
       "[[:KNOWS rel#3 {start: node#1, end: node#2}], path(nodes=0, rels=0)]"},
  };
  for (const auto& c : cases) check(c);
}

// The exact collection form differs from the collection form in its floats alone: every digit,
// an integral value with one decimal, NaN and the infinities spelled out, at every depth. The
// exact display text is the display text for everything but the structured values.
TEST(ValueText, ExactCollectionsKeepEveryDigitOfTheirFloats) {
  // Needs only two expected texts, because for these values the display text equals the collection
  // text and the exact display text equals the exact collection text.
  struct ExactCase {
    const char* what;
    Value value;
    const char* collection;
    const char* exact;
  };
  // 0.125 lies exactly halfway between two-decimal values and goes to the even digit, giving
  // `0.12`, where 0.126 would give `0.13`. The sum 0.1 + 0.2 needs 17 significant digits to be
  // told apart from 0.3. The node row shows that a float used as an id is formatted as a nested
  // value, although the node itself is at top level.
  const ExactCase cases[] = {
      {"floats",
       list({Value::float64(1.0 / 3), Value::float64(1e-7), Value::float64(123456.789),
             Value::float64(2.0), Value::float64(-0.0)}),
       "[0.33, 0.00, 123456.79, 2.00, -0.00]",
       "[0.3333333333333333, 0.0000001, 123456.789, 2.0, -0.0]"},
      {"non-finite", list({Value::float64(kNaN), Value::float64(kInf), Value::float64(-kInf)}),
       "[NULL, inf, -inf]", "[NaN, inf, -inf]"},
      {"large", list({Value::float64(1e21), Value::float64(123456789012345680.0)}),
       "[1000000000000000000000.00, 123456789012345680.00]",
       "[1000000000000000000000.0, 123456789012345680.0]"},
      {"nested",
       map({PropEntry{"k", Value::float64(1.0 / 3)},
            PropEntry{"l", list({map({PropEntry{"z", Value::float64(0.125)}}), Value::null(),
                                 Value::int64(3), Value::string("x")})}}),
       "{k: 0.33, l: [{z: 0.12}, NULL, 3, \"x\"]}",
       "{k: 0.3333333333333333, l: [{z: 0.125}, NULL, 3, \"x\"]}"},
      {"inside a node", Value::node(node_with_id(0, {"S"}, Value::float64(0.1 + 0.2))),
       "(:S {id: 0.30})", "(:S {id: 0.30000000000000004})"},
      {"other values inside",
       list({Value::point(59.9, 10.7), Value::duration(1, 2, -3), timestamp(500'000'000)}),
       "[point(59.9, 10.7), duration(months=1, days=2, seconds=-3), \"2024-01-02T03:04:05.500\"]",
       "[point(59.9, 10.7), duration(months=1, days=2, seconds=-3), \"2024-01-02T03:04:05.500\"]"},
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(format_collection_value(c.value, kDateTimePattern), c.collection);
    EXPECT_EQ(c.value.to_display_string(), c.collection);
    EXPECT_EQ(format_exact_collection_value(c.value, kDateTimePattern), c.exact);
    EXPECT_EQ(format_exact_display_string(c.value), c.exact);
  }
  // Outside a structured value the exact display text adds nothing: a top-level 2.0 still displays
  // as `2`, not as the `2.0` it gets inside a list.
  for (const Value& scalar : {Value::float64(1.0 / 3), Value::float64(kNaN), Value::float64(2.0),
                              Value::string("a"), Value::null(), timestamp(500'000'000),
                              Value::point(1.5, 2.0), Value::date_time(date(2024, 3, 1))}) {
    // The trace is the value's own display text, so it is blank for the null row.
    SCOPED_TRACE(scalar.to_display_string());
    EXPECT_EQ(format_exact_display_string(scalar), scalar.to_display_string());
  }
}

// The text of the files a loader reads back: a float as toString writes it, at the top as inside
// a collection; every other value as its exact display text.
TEST(ValueText, ExactTextKeepsAWholeFloatApartFromAnInteger) {
  // The float 2.0 and the integer 2 must give different text, while the string "2.0" is written
  // without quotes and so matches the float. Null is empty text.
  const std::pair<Value, const char*> cases[] = {
      {Value::float64(2.0), "2.0"},
      {Value::float64(-0.0), "-0.0"},
      {Value::float64(1.0 / 3), "0.3333333333333333"},
      {Value::float64(1e21), "1000000000000000000000.0"},
      {Value::float64(1e-7), "0.0000001"},
      {Value::float64(kNaN), "NaN"},
      {Value::float64(-kInf), "-inf"},
      {Value::int64(2), "2"},
      {Value::string("2.0"), "2.0"},
      {Value::null(), ""},
      {Value::date_time(date(2024, 3, 1)), "2024-03-01"},
      {list({Value::float64(2.0), Value::float64(0.125)}), "[2.0, 0.125]"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_exact_text(value), text);
    // Limited to floats because other values can differ: null is empty here but `null` in Cypher
    // text, and the list row keeps 0.125 where the Cypher form of a list rounds to two decimals.
    if (value.is_float64()) EXPECT_EQ(format_exact_text(value), value.to_cypher_string());
  }
}

// Callers that list values pass a pattern without the fraction; it reaches Timestamps at every
// depth, while a top-level or nested date keeps its own form.
TEST(ValueText, CollectionPatternReachesNestedTimestamps) {
  // The timestamp sits in a list inside a map, so the pattern has to be handed down through two
  // levels. Its half second is nonzero so that dropping the fraction is visible in the result.
  const Value v = map({PropEntry{"at", list({timestamp(500'000'000)})},
                       PropEntry{"on", Value::date_time(date(2024, 3, 1))}});
  EXPECT_EQ(format_collection_value(v, kDateTimeSecondsPattern),
            "{at: [\"2024-01-02T03:04:05\"], on: \"2024-03-01\"}");
  // A pattern of the caller's own replaces the whole layout, here day first with no time, and the
  // surrounding quotes are added even though the pattern does not contain them.
  EXPECT_EQ(format_collection_value(timestamp(0), "%d/%m/%Y"), "\"02/01/2024\"");
}

}  // namespace
}  // namespace tovlex
