/*
 * Checks how a data frame takes in cells, from whole rows, as typed columns or as one constant
 * repeated down the frame, and how it hands them back. Building from rows infers one kind per
 * column and converts the cells to it. Adding a column reports a refusal as a message and returns
 * nothing on success. Most checks read the cells back by column name, where an empty optional
 * stands for a missing cell.
 */
#include "engine/datatypes/data_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovlex {
namespace {

std::vector<std::optional<Value>> column_values(const DataFrame& f, std::string_view name) {
  std::vector<std::optional<Value>> out;
  for (std::size_t r = 0; r < f.row_count(); ++r) out.push_back(f.value_by_name(r, name));
  return out;
}

// The returned reference points into the result passed in, so the caller must keep that result in
// a variable for as long as it uses the frame. If the result holds an error, its message is
// printed and the second std::get throws, which ends the test.
const DataFrame& frame_of(const DataFrameResult& r) {
  EXPECT_TRUE(std::holds_alternative<DataFrame>(r)) << std::get<std::string>(r);
  return std::get<DataFrame>(r);
}

// Days are counted from 1970-01-01, so 0 is that day and -1 the day before.
Value date(std::int32_t days) { return Value::date_time(*Date::from_days(days)); }

TEST(DataFrameTest, FromRowsInfersKindsAndConverts) {
  const Value list1 = Value::list({Value::int64(1)});
  const Value map = Value::map({PropEntry{"k", Value::int64(1)}});
  struct Case {
    const char* what;
    std::vector<Value> cells;
    ColumnKind kind;
    std::vector<std::optional<Value>> expected;
  };
  // A column takes the narrowest kind that can hold its cells, and text when nothing else fits.
  // Ids mixed with integers stay ids only while the integers fit an unsigned 32-bit id: -1 and
  // 4294967296 turn the column into Int64. A date beside a timestamp becomes midnight of its day,
  // and an integer beside a list becomes a list of one. A node reference counts as missing, and a
  // column with only missing cells is Int64.
  const std::vector<Case> cases = {
      {"only nulls", {Value(), Value::node_ref(3)}, ColumnKind::Int64, {std::nullopt, std::nullopt}},
      {"ids and small ints", {Value::unique_id(5), Value::int64(7)}, ColumnKind::UniqueId,
       {Value::unique_id(5), Value::unique_id(7)}},
      {"ids and a negative int", {Value::unique_id(5), Value::int64(-1)}, ColumnKind::Int64,
       {Value::int64(5), Value::int64(-1)}},
      {"ids and a too large int", {Value::unique_id(5), Value::int64(4294967296)}, ColumnKind::Int64,
       {Value::int64(5), Value::int64(4294967296)}},
      {"int and float", {Value::int64(3), Value::float64(0.5)}, ColumnKind::Float64,
       {Value::float64(3.0), Value::float64(0.5)}},
      {"mixture becomes text",
       {Value::string("a"), Value::int64(7), Value::boolean(true), Value::float64(1.0), Value()},
       ColumnKind::String,
       {Value::string("a"), Value::string("7"), Value::string("true"), Value::string("1"),
        std::nullopt}},
      {"date with text", {date(0), Value::string("x")}, ColumnKind::String,
       {Value::string("1970-01-01"), Value::string("x")}},
      {"point with text", {Value::point(1.5, 2.0), Value::string("x")}, ColumnKind::String,
       {Value::string("POINT(2 1.5)"), Value::string("x")}},
      {"date and timestamp", {date(1), Value::timestamp(*Date::from_days(2), 60, 5)},
       ColumnKind::Timestamp,
       {Value::timestamp(*Date::from_days(1), 0, 0), Value::timestamp(*Date::from_days(2), 60, 5)}},
      {"list and int", {list1, Value::int64(2), Value()}, ColumnKind::List,
       {list1, Value::list({Value::int64(2)}), std::nullopt}},
      {"map only", {map, Value()}, ColumnKind::Map, {map, std::nullopt}},
      {"map and text", {map, Value::string("s")}, ColumnKind::String,
       {Value::string("{k: 1}"), Value::string("s")}},
      {"booleans", {Value::boolean(false)}, ColumnKind::Boolean, {Value::boolean(false)}},
      {"dates", {date(-1)}, ColumnKind::Date, {date(-1)}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<Value>> rows;
    // One row per cell gives a single column, so the inferred kind depends on this case's cells
    // alone.
    for (const Value& v : c.cells) rows.push_back({v});
    DataFrameResult result = DataFrame::from_rows({"c"}, std::move(rows));
    const DataFrame& f = frame_of(result);
    EXPECT_EQ(f.column_kind("c"), c.kind) << c.what;
    EXPECT_EQ(column_values(f, "c"), c.expected) << c.what;
  }
}

TEST(DataFrameTest, FromRowsShapeRules) {
  // Without rows there is nothing to infer from, so the columns exist with the default kind Int64.
  DataFrameResult empty = DataFrame::from_rows({"a", "b"}, {});
  const DataFrame& f = frame_of(empty);
  EXPECT_EQ(f.column_count(), 2u);
  EXPECT_EQ(f.row_count(), 0u);
  EXPECT_EQ(f.column_kind("b"), ColumnKind::Int64);

  // The second row is too long and the third too short. Only the first bad row is reported, with a
  // 0-based index.
  DataFrameResult bad = DataFrame::from_rows(
      {"a", "b"}, {{Value(), Value()}, {Value(), Value(), Value()}, {Value()}});
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_EQ(std::get<std::string>(bad), "Row 1 has 3 values but expected 2 columns");
}

TEST(DataFrameTest, AddColumnChecksInOrderAndLeavesFrameUnchanged) {
  DataFrame f;
  EXPECT_EQ(f.row_count(), 0u);
  // any length on an empty frame
  EXPECT_EQ(f.add_column("a", ColumnKind::Int64, CellsOf<ColumnKind::Int64>{1, std::nullopt, 3}),
            std::nullopt);
  // This column fits in kind and length, so the repeated name is the only reason to refuse it. The
  // next two calls likewise break one rule each: the cells do not match the stated kind, then the
  // length differs from the three rows already there.
  EXPECT_EQ(f.add_column("a", ColumnKind::Int64, CellsOf<ColumnKind::Int64>{1, 2, 3}),
            "Column a already exists");
  EXPECT_EQ(f.add_column("b", ColumnKind::Float64, CellsOf<ColumnKind::Int64>{1, 2, 3}),
            "Data type mismatch for column b");
  EXPECT_EQ(f.add_column("b", ColumnKind::Int64, CellsOf<ColumnKind::Int64>{1}),
            "Column b has 1 rows but the DataFrame has 3 rows");
  // The three refused calls left nothing behind.
  EXPECT_EQ(f.column_names(), std::vector<std::string>{"a"});
  EXPECT_EQ(f.add_column("b", ColumnKind::String,
                         CellsOf<ColumnKind::String>{"x", std::nullopt, "z"}),
            std::nullopt);
  EXPECT_EQ(f.column_position("b"), 1u);
  EXPECT_EQ(f.value_by_name(0, "b"), Value::string("x"));
  EXPECT_EQ(f.value_by_name(1, "b"), std::nullopt);  // missing, not Null
  EXPECT_EQ(f.value_by_name(3, "b"), std::nullopt);  // past the end
  EXPECT_EQ(f.value_by_name(0, "nope"), std::nullopt);
}

TEST(DataFrameTest, WithSchemaKeepsRepeatedNames) {
  DataFrame f = DataFrame::with_schema({{"a", ColumnKind::Int64}, {"a", ColumnKind::String}});
  EXPECT_EQ(f.column_count(), 2u);
  EXPECT_EQ(f.row_count(), 0u);
  // Both columns are kept, but a lookup by name finds the later one, hence String and not Int64.
  EXPECT_EQ(f.column_kind("a"), ColumnKind::String);
}

TEST(DataFrameTest, ConstantColumns) {
  DataFrame f;
  ASSERT_EQ(f.add_column("n", ColumnKind::Int64, CellsOf<ColumnKind::Int64>{1, 2}), std::nullopt);
  // A constant point is stored as its text, with longitude before latitude, and a constant
  // timestamp below is stored as text too.
  EXPECT_EQ(f.add_constant_column("p", Value::point(1.5, 2.0)), std::nullopt);
  EXPECT_EQ(column_values(f, "p"),
            (std::vector<std::optional<Value>>{Value::string("POINT(2 1.5)"),
                                               Value::string("POINT(2 1.5)")}));
  // Day 19724 is 2024-01-02, and 3 * 3600 + 245 seconds is 03:04:05. Half a second is written as
  // ".500", while a timestamp without a fraction gets no decimal part.
  EXPECT_EQ(f.add_constant_column("t", Value::timestamp(*Date::from_days(19724), 3 * 3600 + 245,
                                                        500'000'000)),
            std::nullopt);
  EXPECT_EQ(f.value_by_name(1, "t"), Value::string("2024-01-02T03:04:05.500"));
  EXPECT_EQ(f.add_constant_column("t2", Value::timestamp(*Date::from_days(19724), 5, 0)),
            std::nullopt);
  EXPECT_EQ(f.value_by_name(0, "t2"), Value::string("2024-01-02T00:00:05"));
  EXPECT_EQ(f.add_constant_column("u", Value::unique_id(9)), std::nullopt);
  EXPECT_EQ(f.column_kind("u"), ColumnKind::UniqueId);

  // Kept so that the final count can show that none of the refused constants added a column.
  // Values without a column kind are refused with their own messages, and a name already in use is
  // refused as well.
  const std::size_t before = f.column_count();
  EXPECT_EQ(f.add_constant_column("x", Value()), "Cannot add a constant column with Null value");
  EXPECT_EQ(f.add_constant_column("x", Value::node_ref(1)),
            "Cannot add a constant column with NodeRef value");
  EXPECT_EQ(f.add_constant_column("x", Value::duration(1, 0, 0)),
            "Cannot add a constant column with Duration value — durations are query-time-only "
            "(0.9.0 Cluster 2)");
  EXPECT_EQ(f.add_constant_column("x", Value::list({})),
            "Cannot add a constant column with List/Map/Node/Relationship/Path value — collection "
            "and graph-entity variants are query-result-time values, not column types");
  EXPECT_EQ(f.add_constant_column("n", Value::int64(1)), "Column n already exists");
  EXPECT_EQ(f.column_count(), before);

  DataFrame empty;
  // A constant is repeated once per existing row, so on a frame without rows the column is added
  // but has no cells.
  EXPECT_EQ(empty.add_constant_column("c", Value::int64(1)), std::nullopt);
  EXPECT_EQ(empty.row_count(), 0u);
}

TEST(DataFrameTest, MapCellsAreShared) {
  Value map = Value::map({PropEntry{"k", Value::int64(1)}});
  DataFrameResult r = DataFrame::from_rows({"m"}, {{map}});
  const DataFrame& f = frame_of(r);
  std::optional<Value> back = f.value_by_name(0, "m");
  ASSERT_TRUE(back && back->is_map());
  // Compares addresses, not contents: the map read back is the same object that went in, so
  // neither building the frame nor reading the cell makes a deep copy.
  EXPECT_EQ(back->as_map().get(), map.as_map().get());
}

}  // namespace
}  // namespace tovlex
