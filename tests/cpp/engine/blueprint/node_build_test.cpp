/*
 * Exercises the steps that turn blueprint input tables into node rows: picking and filtering rows,
 * inferring column types, planning time keys, reading geometry and choosing columns. Most tests
 * build a small text table in which "~" stands for a missing cell, run one build step on it, and
 * compare the remaining cells or row numbers. Some steps return a new table while others edit the
 * table they are given, so those tests read the same table after the call. Where a step can fail,
 * its result is a variant holding either the value or a message, and the tests check both sides.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/blueprint/build/nodes.h"
#include "engine/blueprint/build/prepass.h"
#include "engine/blueprint/build/row_filter.h"
#include "engine/blueprint/build/table_ops.h"
#include "engine/blueprint/build/typed_columns.h"
#include "engine/blueprint/geometry.h"
#include "engine/blueprint/timeseries.h"
#include "engine/languages/cypher/executor/expression/geometry_ops.h"
#include "engine/blueprint/text_tables.h"

namespace tovlex::blueprint {
namespace {

constexpr auto node_rows_of = testing::marked_rows;

// Writes a missing cell back as "~", so expected lists use the same notation as the input tables.
std::vector<std::string> column_cells(const RowTable& t, std::size_t c) {
  std::vector<std::string> out;
  for (std::size_t r = 0; r < t.row_count(); ++r)
    out.push_back(t.is_missing(r, c) ? "~" : std::string(t.cell(r, c)));
  return out;
}

TEST(BlueprintTableOpsTest, TakeAndDedup) {
  // The repeated "a" in the third row is the only duplicate here. Keys are compared as exact text,
  // so "A" and "a " count as different keys, and the two missing keys are not merged with each
  // other.
  RowTable t = node_rows_of({"k"}, {{"a"}, {"b"}, {"a"}, {"A"}, {"~"}, {"~"}, {"a "}});
  RowTable taken = table_ops::take_rows(t, {2, 0});
  EXPECT_EQ(column_cells(taken, 0), (std::vector<std::string>{"a", "a"}));
  // The source table has no row numbers, so the result carries 1-based source positions in the
  // order asked for: indices 2 and 0 give 3 and 1.
  EXPECT_EQ(taken.row_numbers, (std::vector<std::uint64_t>{3, 1}));
  // Taking no rows still keeps the column names.
  EXPECT_EQ(table_ops::take_rows(t, {}).columns, t.columns);

  RowTable d = table_ops::dedup_by_key(t, "k");
  EXPECT_EQ(column_cells(d, 0), (std::vector<std::string>{"a", "b", "A", "~", "~", "a "}));
  EXPECT_EQ(d.row_numbers, (std::vector<std::uint64_t>{1, 2, 4, 5, 6, 7}));
  // A key column the table lacks leaves the rows as they were.
  EXPECT_EQ(column_cells(table_ops::dedup_by_key(t, "other"), 0), column_cells(t, 0));
}

TEST(BlueprintPrepassTest, ScanStopsAtTheFirstFraction) {
  RowTable t = node_rows_of({"a", "b"}, {{"1", "1"}, {"2.0", "2.5"}, {" ", "x"}});
  FlagMap flags;
  // A requested column that is not in the table gets no flag at all, rather than a flag of 0.
  prepass::scan(flags, t, {"missing"});
  EXPECT_TRUE(flags.empty());
  prepass::scan(flags, t, {"a", "b"});
  // "2.0" is a whole number and " " is blank, so neither sets the flag of "a". In "b" the value
  // "2.5" sets the flag to 1, and the later "x" does not change that.
  EXPECT_EQ(*flags.find("a"), 0);
  EXPECT_EQ(*flags.find("b"), 1);

  // A streamed read ends as soon as every column is decided.
  prepass::VisitorState state{1, {coltype::TypeVotes{}}, {0}, 2};
  // A true result asks for more cells. The "x" in column 0 does not end the read, and the whole
  // number "3" in column 1 leaves the question open; only the fraction "3.5" settles it and
  // returns false.
  EXPECT_TRUE(prepass::cell_visitor(state, 0, "x"));
  EXPECT_TRUE(prepass::cell_visitor(state, 1, "3"));
  EXPECT_FALSE(prepass::cell_visitor(state, 1, "3.5"));
}

TEST(BlueprintTypedColumnsTest, VotesNamesAndWarning) {
  RowTable chunk = node_rows_of({"weight", "since", "decl", "blank"},
                            {{"1", "true", "x", "~"}, {"2.5", "FALSE", "y", " "}});
  TextOrderedMap declared;
  declared.insert_or_assign("decl", "int");
  VoteMap votes;
  // "weight" sees 1 and 2.5 and widens to float, and "since" reads its words in any letter case.
  // "decl" already has a declared type and "nope" is not in the chunk, so neither gets a name,
  // while "blank" has nothing to vote on and falls back to string.
  chunk_types::vote_chunk_columns(votes, chunk, {"weight", "since", "decl", "blank", "nope"},
                                  declared);
  TextOrderedMap names = chunk_types::type_names_from_votes(votes);
  std::vector<std::pair<std::string, std::string>> got(names.begin(), names.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"weight", "float"}, {"since", "bool"}, {"blank", "string"}}));
  // With false as the last argument there is no warning, even though three inferred names are
  // passed.
  EXPECT_FALSE(chunk_types::two_pass_warning("node 'N'", names, false));
  TextOrderedMap two;
  two.insert_or_assign("weight", "float");
  two.insert_or_assign("since", "int");
  EXPECT_EQ(*chunk_types::two_pass_warning("node 'N'", two, true),
            "node 'N': 2 column(s) have no declared type (weight, since), so the loader read the "
            "input twice \u2014 once to infer them over every row, once to load. Declaring them "
            "keeps the type stable and skips the extra pass.");
  FlagMap flags;
  flags.insert_or_assign("id", 0);
  flags.insert_or_assign("code", 1);
  // A flag of 0 keeps the column as 64-bit integers, and a flag of 1 turns it into text.
  OrderedMap<ColumnKind> kinds = chunk_types::id_kinds_from_flags(flags);
  EXPECT_EQ(*kinds.find("id"), ColumnKind::Int64);
  EXPECT_EQ(*kinds.find("code"), ColumnKind::String);
}

// Keeps the rows of column "v" that meet `condition`; the kept cells in order.
std::vector<std::string> kept(const std::vector<std::string>& cells, const char* condition) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& c : cells) rows.push_back({c});
  RowTable t = node_rows_of({"v"}, rows);
  OrderedMap<GenericValue> filter;
  filter.insert_or_assign("v", std::make_shared<const nlohmann::json>(nlohmann::json::parse(condition)));
  // The mask removes rows from the table itself, so the cells are read from the same table
  // afterwards.
  filter::row_mask(t, filter);
  return column_cells(t, 0);
}

TEST(BlueprintRowFilterTest, Conditions) {
  using V = std::vector<std::string>;
  const V numbers{"5", "+5", "05", "5.0", " 5e0 ", "five", "~", "6"};
  // A numeric condition compares values, not spelling: a sign, a leading zero, an exponent and
  // surrounding blanks still equal 5, and writing the condition as 5.0 changes nothing.
  EXPECT_EQ(kept(numbers, "5"), (V{"5", "+5", "05", "5.0", " 5e0 "}));
  EXPECT_EQ(kept(numbers, "5.0"), (V{"5", "+5", "05", "5.0", " 5e0 "}));
  // "Not equal" keeps cells that are no number as well as missing ones, whereas the ordering test
  // on the next line drops both.
  EXPECT_EQ(kept(numbers, R"({"!=": 5})"), (V{"five", "~", "6"}));
  EXPECT_EQ(kept(numbers, R"({">": 0})"), (V{"5", "+5", "05", "5.0", " 5e0 ", "6"}));
  EXPECT_EQ(kept(numbers, R"({">=": 5, "<": 6})"), (V{"5", "+5", "05", "5.0", " 5e0 "}));
  // Plain text equality is exact, so the trailing blank in "active " makes it fail. The ordering
  // operators below ignore that blank, which lets the same cell pass both >= and <=.
  EXPECT_EQ(kept({"active", "active ", "~"}, R"("active")"), (V{"active"}));
  EXPECT_EQ(kept({"active", "active ", "~"}, R"({">=": "active", "<=": "active"})"),
            (V{"active", "active "}));
  // A boolean condition reads the cell as a truth word in any letter case. "maybe" and a missing
  // cell are neither true nor false and are dropped.
  EXPECT_EQ(kept({"Yes", "TRUE", "t", "1", "maybe", "~"}, "true"), (V{"Yes", "TRUE", "t", "1"}));
  // A null condition selects exactly the missing cells.
  EXPECT_EQ(kept({"a", "~"}, "null"), (V{"~"}));
  // A bare list as the condition matches no row, but an object whose operator is "in" leaves both
  // rows in place.
  EXPECT_EQ(kept({"a", "b"}, "[1]"), (V{}));
  EXPECT_EQ(kept({"a", "b"}, R"({"in": [1]})"), (V{"a", "b"}));
  // 2^63 is above the signed range and compares as a double.
  EXPECT_EQ(kept({"9223372036854775808", "1"}, "9223372036854775808"), (V{"9223372036854775808"}));

  RowTable t = node_rows_of({"v"}, {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}});
  OrderedMap<GenericValue> odd;
  odd.insert_or_assign("v", std::make_shared<const nlohmann::json>(nlohmann::json::parse(R"({"!=": 2})")));
  odd.insert_or_assign("v2", std::make_shared<const nlohmann::json>(1));
  // Assigning "v" again replaces the first condition, so the row holding 2 survives and only the
  // row holding 4 goes. The condition on "v2", which is not a column, removes nothing.
  odd.insert_or_assign("v", std::make_shared<const nlohmann::json>(nlohmann::json::parse(R"({"!=": 4})")));
  filter::row_mask(t, odd);
  EXPECT_EQ(t.row_numbers, (std::vector<std::uint64_t>{1, 2, 3, 5}));
}

// Builds a spec whose time key is a map from part name to column name. When no resolution is given
// it stays unset, so the check has to derive one from the parts.
TimeseriesSpec parts_spec(std::vector<std::pair<std::string, std::string>> parts,
                          std::optional<std::string> resolution = std::nullopt) {
  TextOrderedMap map;
  for (auto& [k, v] : parts) map.insert_or_assign(k, v);
  TimeseriesSpec spec;
  spec.time_key.form = std::move(map);
  spec.resolution = std::move(resolution);
  return spec;
}

TEST(BlueprintTimeKeyTest, PlansAndErrors) {
  struct Case {
    TimeseriesSpec spec;
    std::string expected;  // resolution, or the message
  };
  // With a single time column there are no parts to derive a resolution from, and the expected
  // default is month.
  TimeseriesSpec column;
  column.time_key.form = std::string("when");
  // Without an explicit resolution the finest part decides, except that an hour part still gives
  // day. An explicit "day" is accepted even when only a year column exists. A part needs the
  // levels above it: year with day lacks month, and month with day lacks year, which is reported
  // for 'month' as the first part with a gap.
  std::vector<Case> cases = {
      {column, "month"},
      {parts_spec({{"year", "y"}}), "year"},
      {parts_spec({{"month", "m"}, {"year", "y"}}), "month"},
      {parts_spec({{"year", "y"}, {"month", "m"}, {"day", "d"}, {"hour", "h"}}), "day"},
      {parts_spec({{"year", "y"}}, "day"), "day"},
      {parts_spec({{"year", "y"}, {"day", "d"}}),
       "timeseries time_key has 'day' but is missing a higher-level component"},
      {parts_spec({{"month", "m"}, {"day", "d"}}),
       "timeseries time_key has 'month' but is missing a higher-level component"},
      {parts_spec({{"week", "w"}}), "timeseries time_key must contain at least 'year'"},
      {parts_spec({{"year", "y"}}, "hour"),
       "Unknown timeseries resolution 'hour'. Expected: year, month, or day"},
  };
  for (const Case& c : cases) {
    auto got = timeseries::check_time_key(c.spec);
    if (auto* plan = std::get_if<timeseries::TimeKeyPlan>(&got)) EXPECT_EQ(plan->resolution, c.expected);
    else EXPECT_EQ(std::get<std::string>(got), c.expected);
  }
  auto plan = std::get<timeseries::TimeKeyPlan>(
      timeseries::check_time_key(parts_spec({{"month", "m"}, {"year", "y"}})));
  // Columns come out from the coarsest part to the finest, although the spec named the month
  // first.
  EXPECT_EQ(plan.time_columns, (std::vector<std::string>{"y", "m"}));
}

TEST(BlueprintTimeKeyTest, ZeroRowsPartValuesAndPositions) {
  // The month column decides which rows go. "0" and " 0 " are dropped because blanks around the
  // digit are ignored, but "00" stays, since the match is on the text and not on the number. A
  // missing month also stays.
  RowTable t = node_rows_of({"y", "m", "h"}, {{"2020", "0", "1"}, {"2020", "00", "0"}, {"2020", "~", "5"},
                                          {"2020", " 0 ", "2"}, {"2020", "3", "0"}});
  timeseries::drop_zero_part_rows(t, parts_spec({{"year", "y"}, {"month", "m"}, {"hour", "h"}}));
  // Month 0 rows are totals; hour 0 is midnight and stays.
  EXPECT_EQ(column_cells(t, 1), (std::vector<std::string>{"00", "~", "3"}));
  EXPECT_EQ(t.row_numbers, (std::vector<std::uint64_t>{2, 3, 5}));

  // Part values are unsigned 32-bit numbers, and text that does not fit gives 0 instead of an
  // error. A plus sign and leading zeros are accepted, while "-1", "7.0", a blank, a missing cell
  // and 4294967296 (one above the largest value) give 0.
  RowTable cells = node_rows_of({"p"}, {{"+7"}, {"7"}, {"0007"}, {"-1"}, {"7.0"}, {" "}, {"4294967296"}, {"~"}});
  std::vector<std::uint32_t> got;
  for (std::size_t r = 0; r < cells.row_count(); ++r) got.push_back(timeseries::part_value(cells, 0, r));
  EXPECT_EQ(got, (std::vector<std::uint32_t>{7, 7, 7, 0, 0, 0, 0, 0}));

  // Positions follow the order of the requested names, not the header. "m" occurs twice in the
  // header and the first occurrence wins, so {"m", "y"} gives {1, 0}.
  auto found = timeseries::time_column_positions({"m", "y"}, {"y", "m", "m"});
  EXPECT_EQ(std::get<std::vector<std::size_t>>(found), (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(std::get<std::string>(timeseries::time_column_positions({"t"}, {"y"})),
            "timeseries time column 't' not in CSV");
}

// Text that does not parse makes std::get throw, which fails the calling test, so an empty result
// here comes from the centroid and not from a bad input.
std::optional<cypher::GeoPoint> wkt_centroid(const char* wkt) {
  auto parsed = cypher::geom::parse_wkt(wkt);
  return geometry::centroid(*std::get<cypher::SharedGeometry>(parsed));
}

TEST(BlueprintGeometryTest, DimensionAwareCentroid) {
  struct Case {
    const char* wkt;
    std::optional<std::pair<double, double>> lat_lon;
  };
  // WKT writes x before y, so the expected pairs of latitude and longitude look swapped. With the
  // hole, area 4 centred at 1 minus area 1 centred at 1.5 gives (4 - 1.5) / 3 = 5/6. In a
  // collection only the parts of the highest dimension count, so the point at (100 100) does not
  // move the square's centre. A line of zero length falls back to its point.
  const std::vector<Case> cases = {
      {"POINT(10.5 59.9)", {{59.9, 10.5}}},
      {"LINESTRING(0 0,2 0)", {{0, 1}}},
      {"LINESTRING(3 4,3 4)", {{4, 3}}},
      {"POLYGON((0 0,1 0,1 1,0 1,0 0))", {{0.5, 0.5}}},
      // A hole in the upper right quarter pulls the centre down and left.
      {"POLYGON((0 0,2 0,2 2,0 2,0 0),(1 1,2 1,2 2,1 2,1 1))", {{5.0 / 6, 5.0 / 6}}},
      // Collinear ring: length-weighted centre of its segments (3, 2, 1 long).
      {"POLYGON((0 0,3 0,1 0,0 0))", {{0, (3 * 1.5 + 2 * 2 + 1 * 0.5) / 6}}},
      {"MULTIPOINT((0 0),(2 2))", {{1, 1}}},
      {"GEOMETRYCOLLECTION(POINT(100 100),POLYGON((0 0,2 0,2 2,0 2,0 0)))", {{1, 1}}},
      {"GEOMETRYCOLLECTION(POINT(4 0),LINESTRING(0 0,2 0))", {{0, 1}}},
      {"MULTIPOINT EMPTY", std::nullopt},
      {"GEOMETRYCOLLECTION EMPTY", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<cypher::GeoPoint> got = wkt_centroid(c.wkt);
    // This must be an assertion that stops the test, because the code below dereferences both
    // optionals once one is known to be set.
    ASSERT_EQ(got.has_value(), c.lat_lon.has_value()) << c.wkt;
    if (!got) continue;
    EXPECT_NEAR(got->lat, c.lat_lon->first, 1e-12) << c.wkt;
    EXPECT_NEAR(got->lon, c.lat_lon->second, 1e-12) << c.wkt;
  }
}

TEST(BlueprintGeometryTest, RowGeometryFieldsAsAsked) {
  RowTable t = node_rows_of({"_geometry"}, {{R"({"type":"Point","coordinates":[10.5,59.9]})"},
                                        {R"({"type":"FeatureCollection","features":[]})"},
                                        {"not json"},
                                        {"~"}});
  // The arguments after the table are the column, the row, whether to return WKT and whether to
  // return a centroid. The two checks further down show that the part not asked for stays empty.
  geometry::RowGeometry both = geometry::row_geometry(t, 0, 0, true, true);
  EXPECT_EQ(both.wkt, "POINT(10.5 59.9)");
  EXPECT_EQ(both.centroid, (std::pair<double, double>{59.9, 10.5}));
  EXPECT_FALSE(geometry::row_geometry(t, 0, 0, true, false).centroid);
  EXPECT_FALSE(geometry::row_geometry(t, 0, 0, false, true).wkt);
  for (std::size_t r = 1; r < 4; ++r) {
    geometry::RowGeometry none = geometry::row_geometry(t, 0, r, true, true);
    EXPECT_FALSE(none.wkt || none.centroid) << r;
  }
}

TEST(BlueprintGeometryTest, CellsWithoutAShapeNameTheirProblem) {
  using geometry::CellProblem;
  // Exactly the permitted number of brackets. It is valid JSON but no geometry, so it must be
  // reported as unreadable; one more pair of brackets turns the answer into "too deep".
  const std::string deep = std::string(geometry::kMaxGeometryNesting, '[') + "1" +
                           std::string(geometry::kMaxGeometryNesting, ']');
  const std::string deeper = "[" + deep + "]";
  // Brackets inside strings are text, not nesting.
  const std::string quoted = R"({"type":"Point","coordinates":[1,2],"note":")" +
                             std::string(2000, '[') + R"("})";
  // A null geometry and an empty MultiPoint are not problems, although neither has a position.
  // Only cells that cannot be read as a geometry are reported.
  const std::pair<std::string, CellProblem> cases[] = {
      {R"({"type":"Point","coordinates":[1,2]})", CellProblem::None},
      {R"({"type":"Feature","properties":{},"geometry":null})", CellProblem::None},
      {R"({"type":"MultiPoint","coordinates":[]})", CellProblem::None},
      {quoted, CellProblem::None},
      {R"({"type":"FeatureCollection","features":[]})", CellProblem::Unreadable},
      {"not json", CellProblem::Unreadable},
      {R"({"type":"Polygon","coordinates":"x"})", CellProblem::Unreadable},
      {deep, CellProblem::Unreadable},
      {deeper, CellProblem::TooDeep},
  };
  for (const auto& [cell, problem] : cases) {
    RowTable t = node_rows_of({"_geometry"}, {{cell}});
    // The message shows the first 80 characters, since the nested cells are very long.
    EXPECT_EQ(geometry::row_geometry(t, 0, 0, true, true).problem, problem) << cell.substr(0, 80);
  }
}

TEST(BlueprintNodeColumnsTest, KeyAndPropertyColumns) {
  SpecEntry e;
  e.type_name = "S";
  e.spec.parent = "P";
  e.spec.parent_fk = "pid";
  e.spec.connections.fk_edges.insert_or_assign("E1", FkEdge{"T", "tid", {}, {}, {}, {}});
  e.spec.connections.fk_edges.insert_or_assign("E2", FkEdge{"T", "id", {}, {}, {}, {}});
  // The id column comes first, then the edge columns, then the parent's key. E2 points at "id"
  // itself, which must not be listed a second time.
  EXPECT_EQ(nodes::key_columns(e, "id"), (std::vector<std::string>{"id", "tid", "pid"}));
  std::set<std::string, std::less<>> skipped{"id", "x"};
  std::set<std::string, std::less<>> excluded{"pid", "name"};
  // The id and title columns survive although they appear in the skipped and excluded sets. "x"
  // and "pid" are removed by those sets, and the repeated "v" is kept once, in header order.
  EXPECT_EQ(nodes::property_columns({"id", "x", "pid", "name", "v", "v"}, "id", "name", skipped,
                                    excluded),
            (std::vector<std::string>{"id", "name", "v"}));
}

TEST(BlueprintNodeColumnsTest, ChunkSizeSetting) {
  const char* name = "TOVLEX_BLUEPRINT_NODE_CHUNK_SIZE";
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {
      {"+500", 500}, {"0", 0}, {"12a", 250000}, {"-3", 250000}, {"", 250000}, {"+", 250000},
      {" 7", 250000}, {"99999999999999999999", 250000}};
  // Only digits with an optional plus sign are accepted, and 0 is a valid setting. Trailing
  // letters, a minus sign, a leading blank, a lone plus and a number beyond 64 bits fall back to
  // 250000.
  for (const auto& [text, expected] : cases) {
    ::setenv(name, text, 1);
    EXPECT_EQ(nodes::chunk_size(), expected) << text;
  }
  ::unsetenv(name);
  // With the variable removed the default applies again, and tests that run later in this process
  // do not inherit a setting.
  EXPECT_EQ(nodes::chunk_size(), 250000u);
}

}  // namespace
}  // namespace tovlex::blueprint
