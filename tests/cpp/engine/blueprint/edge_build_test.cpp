#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/blueprint/build/edge_chunks.h"
#include "engine/blueprint/build/edges.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/mutation/bulk/node_upsert.h"
#include "engine/blueprint/text_tables.h"

namespace tovlex::blueprint {
namespace {

constexpr auto edge_table = testing::marked_rows;

std::vector<std::string> sorted(const manual::IdSet& set) {
  std::vector<std::string> out = set.order;
  std::sort(out.begin(), out.end());
  return out;
}

TEST(BlueprintManualIdsTest, CollectsTrimmedDistinctIdsAcrossTablesAndColumns) {
  manual::IdsByType ids;
  const std::vector<std::pair<std::string, std::string>> pairs{{"c", "C"}, {"gone", "G"}};
  // The column c appears twice: both give ids.
  manual::collect_node_ids(
      edge_table({"c", "x", "c"}, {{"1", "a", " 42 "}, {"~", "b", "2"}, {"  ", "c", "~"}}), pairs,
      ids);
  manual::collect_node_ids(edge_table({"c"}, {{"2"}, {"3"}, {"07"}}), pairs, ids);
  ASSERT_TRUE(ids.contains("C"));
  EXPECT_EQ(sorted(ids["C"]), (std::vector<std::string>{"07", "1", "2", "3", "42"}));
  EXPECT_EQ(ids["C"].order.front(), "1");
  // A pair whose column no table has makes no set.
  EXPECT_FALSE(ids.contains("G"));
  manual::collect_node_ids(RowTable{}, pairs, ids);
  manual::collect_node_ids(edge_table({"c"}, {{"9"}}), {}, ids);
  EXPECT_EQ(ids["C"].order.size(), 5u);
}

// A large column is looked up side by side; the ids and their order must be those of adding
// its cells one by one, also into a set that already holds some of them.
TEST(BlueprintManualIdsTest, LargeColumnsKeepFirstMetOrder) {
  const std::vector<std::string> forms{"{}", " {}", "{} ", "0{}", "~", "  "};
  std::vector<std::vector<std::string>> first_rows;
  std::vector<std::vector<std::string>> second_rows;
  std::uint64_t seed = 12345;
  auto next = [&](std::uint64_t bound) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % bound;
  };
  auto cell = [&](std::uint64_t bound) {
    std::string f = forms[next(forms.size())];
    const std::size_t at = f.find("{}");
    if (at != std::string::npos) f.replace(at, 2, std::to_string(next(bound)));
    return f;
  };
  for (int i = 0; i < 40000; ++i) first_rows.push_back({cell(3000)});
  for (int i = 0; i < 30000; ++i) second_rows.push_back({cell(6000)});

  std::vector<std::string> expected;
  std::set<std::string> seen;
  for (const auto* rows : {&first_rows, &second_rows}) {
    for (const auto& row : *rows) {
      std::string id = row[0] == "~" ? "" : row[0];
      id.erase(0, id.find_first_not_of(' '));
      id.erase(id.find_last_not_of(' ') + 1);
      if (!id.empty() && seen.insert(id).second) expected.push_back(id);
    }
  }
  manual::IdsByType ids;
  const std::vector<std::pair<std::string, std::string>> pairs{{"c", "C"}};
  manual::collect_node_ids(edge_table({"c"}, first_rows), pairs, ids);
  manual::collect_node_ids(edge_table({"c"}, second_rows), pairs, ids);
  EXPECT_EQ(ids["C"].order, expected);
  // One id at a time after a large column: a known id adds nothing, a new one comes last.
  ids["C"].add(expected[17]);
  ids["C"].add("new");
  ASSERT_EQ(ids["C"].order.size(), expected.size() + 1);
  EXPECT_EQ(ids["C"].order.back(), "new");
}

FkEdge edge_of(std::vector<std::string> properties,
               std::vector<std::pair<std::string, std::string>> rename) {
  FkEdge e;
  e.target = "T";
  e.fk = "t";
  e.properties = std::move(properties);
  for (auto& [from, to] : rename) e.rename.insert_or_assign(from, to);
  e.property_types.insert_or_assign("a", "int");
  e.property_types.insert_or_assign("b", "decimal");
  return e;
}

TEST(BlueprintFkEdgeTest, PropertySettings) {
  auto ok = fk::prepare_edge_properties("E", "P", edge_of({"a", "a", "b"}, {{"a", "a2"}}), "id");
  ASSERT_TRUE(std::holds_alternative<fk::EdgePropertySpec>(ok));
  const auto& spec = std::get<fk::EdgePropertySpec>(ok);
  EXPECT_EQ(spec.properties, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(spec.property_types.size(), 1u);  // "decimal" is no type name
  EXPECT_EQ(*spec.rename.find("a"), "a2");

  // Renaming onto the pk, or onto the target column of a self-referencing edge, collides.
  auto onto_pk = fk::prepare_edge_properties("E", "P", edge_of({"a"}, {{"a", "id"}}), "id");
  EXPECT_EQ(std::get<std::string>(onto_pk),
            "[P] fk_edge E: rename target 'id' collides with another column");
  FkEdge self = edge_of({"a"}, {{"a", "_target_id"}});
  self.fk = "id";
  EXPECT_EQ(std::get<std::string>(fk::prepare_edge_properties("E", "P", self, "id")),
            "[P] fk_edge E: rename target '_target_id' collides with another column");
}

// The frame of the edge id -> t over a table whose first two columns are id and t.
fk::EdgeFrameResult frame_of(const RowTable& t,
                             const std::variant<fk::EdgePropertySpec, std::string>& spec,
                             const OrderedMap<ColumnKind>* kinds,
                             std::vector<typing::ListCellWarning>& notes) {
  return fk::build_edge_frame(t, "id", 0, "t", 1, std::get<fk::EdgePropertySpec>(spec), kinds,
                              notes);
}

TEST(BlueprintFkEdgeTest, EdgeFramesSelectRowsAndTypeIds) {
  const RowTable t = edge_table(
      {"id", "t", "a"}, {{"1", "7", "5"}, {"2", "~", "6"}, {"~", "7.0", "x"}, {"4", "12", "8"}});
  auto spec = fk::prepare_edge_properties("E", "P", edge_of({"a"}, {}), "id");
  std::vector<typing::ListCellWarning> notes;
  auto built = frame_of(t, spec, nullptr, notes);
  ASSERT_TRUE(std::holds_alternative<fk::EdgeFrame>(built));
  const DataFrame& f = std::get<fk::EdgeFrame>(built).frame;
  EXPECT_EQ(f.column_names(), (std::vector<std::string>{"id", "t", "a"}));
  ASSERT_EQ(f.row_count(), 3u);
  EXPECT_EQ(f.column_kind("t"), ColumnKind::Int64);
  EXPECT_EQ(*f.value_by_name(1, "t"), Value::int64(7));
  EXPECT_TRUE(!f.value_by_name(1, "id") || f.value_by_name(1, "id")->is_null());
  // "x" is not an int: the declared column keeps it as a missing cell.
  EXPECT_TRUE(!f.value_by_name(1, "a") || f.value_by_name(1, "a")->is_null());

  // A text id makes its whole column text; an id map overrides the votes.
  const RowTable text = edge_table({"id", "t"}, {{"1", "7"}, {"2", "x"}});
  auto plain = fk::prepare_edge_properties("E", "P", edge_of({}, {}), "id");
  auto built_text = frame_of(text, plain, nullptr, notes);
  EXPECT_EQ(std::get<fk::EdgeFrame>(built_text).frame.column_kind("t"), ColumnKind::String);
  OrderedMap<ColumnKind> kinds;
  kinds.insert_or_assign("id", ColumnKind::String);
  auto built_kinds = frame_of(text, plain, &kinds, notes);
  EXPECT_EQ(std::get<fk::EdgeFrame>(built_kinds).frame.column_kind("id"), ColumnKind::String);

  // No fk value at all: nothing, and no message.
  const RowTable empty = edge_table({"id", "t"}, {{"1", "~"}});
  EXPECT_TRUE(std::holds_alternative<std::monostate>(frame_of(empty, plain, nullptr, notes)));
}

// A large table's frame is made in parts side by side: the rows with an fk value in order, and
// one fractional id anywhere makes its whole column text.
TEST(BlueprintFkEdgeTest, LargeTablesSelectRowsInOrder) {
  constexpr int kRows = 50'000;
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < kRows; ++r)
    rows.push_back({std::to_string(r), r % 7 == 3 ? "~" : std::to_string(r % 100) + ".0"});
  auto plain = fk::prepare_edge_properties("E", "P", edge_of({}, {}), "id");
  std::vector<typing::ListCellWarning> notes;
  for (const bool fractional : {false, true}) {
    SCOPED_TRACE(fractional ? "one fractional id" : "whole ids");
    if (fractional) rows[kRows - 12][1] = "2.5";  // a row with an fk value (r % 7 != 3)
    auto built = frame_of(edge_table({"id", "t"}, rows), plain, nullptr, notes);
    ASSERT_TRUE(std::holds_alternative<fk::EdgeFrame>(built));
    const DataFrame& f = std::get<fk::EdgeFrame>(built).frame;
    EXPECT_EQ(f.column_kind("t"), fractional ? ColumnKind::String : ColumnKind::Int64);
    std::size_t at = 0;
    for (int r = 0; r < kRows; ++r) {
      if (r % 7 == 3) continue;
      ASSERT_EQ(*f.value_by_name(at, "id"), Value::int64(r)) << "row " << r;
      if (!fractional) ASSERT_EQ(*f.value_by_name(at, "t"), Value::int64(r % 100));
      ++at;
    }
    EXPECT_EQ(f.row_count(), at);
  }
}

DataFrame ids_frame(CellsOf<ColumnKind::Int64> src, CellsOf<ColumnKind::Int64> dst) {
  DataFrame f;
  EXPECT_FALSE(f.add_column("s", ColumnKind::Int64, std::move(src)));
  EXPECT_FALSE(f.add_column("d", ColumnKind::Int64, std::move(dst)));
  return f;
}

TEST(BlueprintEdgeWriterTest, ReportLinesAndCounts) {
  DirGraph g;
  DataFrame nodes;
  ASSERT_FALSE(nodes.add_column("id", ColumnKind::Int64, CellsOf<ColumnKind::Int64>{1, 2}));
  ASSERT_TRUE(std::holds_alternative<NodeOperationReport>(
      bulk::upsert_node_rows(g, nodes, "N", "id", std::nullopt, std::nullopt)));
  BuildReport report;

  // Clean frame: no line, created counts.
  EXPECT_EQ(fk::write_edge_frame(g, ids_frame({1}, {2}), "R", "N", "s", "N", "d", report,
                                 fk::FreshTypeHint::Automatic, {}),
            1u);
  EXPECT_TRUE(report.warnings.empty());
  // The same pair again counts as an update; a null source is skipped and a missing target
  // vivified, the skipped line first.
  EXPECT_EQ(fk::write_edge_frame(g, ids_frame({1, std::nullopt, 2}, {2, 1, 9}), "R", "N", "s",
                                 "N", "d", report, fk::FreshTypeHint::Automatic, {}),
            2u);
  ASSERT_EQ(report.warnings.size(), 2u);
  EXPECT_EQ(report.warnings[0].rfind("[N] -[R]-> N: 1 skipped (", 0), 0u) << report.warnings[0];
  EXPECT_EQ(report.warnings[1], "[N] -[R]-> N: 1 stub node(s) vivified for missing endpoints");
  // A refused frame: one error, count 0, nothing thrown.
  EXPECT_EQ(fk::write_edge_frame(g, ids_frame({1}, {2}), "R", "N", "nope", "N", "d", report,
                                 fk::FreshTypeHint::Automatic, {}),
            0u);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(
      report.errors[0].rfind("[N] edge R: Source ID column 'nope' not found in DataFrame.", 0), 0u);
}

}  // namespace
}  // namespace tovlex::blueprint

namespace tovlex::blueprint {
namespace {

DataFrame pair_frame(FrameCells src, ColumnKind src_kind, FrameCells dst, ColumnKind dst_kind) {
  DataFrame f;
  EXPECT_FALSE(f.add_column("s", src_kind, std::move(src)));
  EXPECT_FALSE(f.add_column("d", dst_kind, std::move(dst)));
  return f;
}

// The id a stub of N gets from each key cell, by whether the key column's kind is declared and
// whether N's ids are declared text. N holds the nodes 7 and "x".
TEST(BlueprintEdgeWriterTest, DeclaredKeysReadCellsAsTheyStand) {
  using Texts = CellsOf<ColumnKind::String>;
  using Ints = CellsOf<ColumnKind::Int64>;
  struct Case {
    const char* name;
    FrameCells keys;
    ColumnKind kind;
    fk::DeclaredKeys declared;
    std::vector<Value> nodes_after;  // every node of N, in node order
  };
  const fk::DeclaredKeys inferred{};
  const fk::DeclaredKeys declared{false, true, false, false};
  const fk::DeclaredKeys text_ids{false, false, false, true};
  const std::vector<Case> cases = {
      {"texts, inferred", Texts{"1.5", "TRUE", "07", "x"}, ColumnKind::String, inferred,
       {Value::int64(7), Value::string("x"), Value::float64(1.5), Value::boolean(true)}},
      {"texts, declared", Texts{"1.5", "TRUE", "07", "x"}, ColumnKind::String, declared,
       {Value::int64(7), Value::string("x"), Value::string("1.5"), Value::string("TRUE"),
        Value::string("07")}},
      {"texts, to text ids", Texts{"1.5", "TRUE", "x"}, ColumnKind::String, text_ids,
       {Value::int64(7), Value::string("x"), Value::string("1.5"), Value::string("TRUE")}},
      {"integers, inferred", Ints{7, 8}, ColumnKind::Int64, inferred,
       {Value::int64(7), Value::string("x"), Value::int64(8)}},
      {"integers, declared", Ints{7, 8}, ColumnKind::Int64, declared,
       {Value::int64(7), Value::string("x"), Value::int64(8)}},
      {"integers, to text ids", Ints{8}, ColumnKind::Int64, text_ids,
       {Value::int64(7), Value::string("x"), Value::string("8")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirGraph g;
    for (const Value& id : {Value::int64(7), Value::string("x")}) {
      DataFrame node;
      if (id.tag() == ValueTag::Int64)
        ASSERT_FALSE(node.add_column("id", ColumnKind::Int64, Ints{id.as_int64()}));
      else
        ASSERT_FALSE(node.add_column("id", ColumnKind::String, Texts{std::string(id.as_str())}));
      ASSERT_TRUE(std::holds_alternative<NodeOperationReport>(
          bulk::upsert_node_rows(g, node, "N", "id", std::nullopt, std::nullopt)));
    }
    const std::size_t rows = std::visit([](const auto& v) { return v.size(); }, c.keys);
    DataFrame frame;
    ASSERT_FALSE(frame.add_column("s", ColumnKind::String, Texts(rows, std::string("x"))));
    ASSERT_FALSE(frame.add_column("d", c.kind, c.keys));
    BuildReport report;
    EXPECT_EQ(fk::write_edge_frame(g, std::move(frame), "R", "N", "s", "N", "d", report,
                                   fk::FreshTypeHint::Automatic, c.declared),
              rows);
    EXPECT_TRUE(report.errors.empty());
    std::vector<Value> found;
    for (const Value& id : c.nodes_after)
      if (g.lookup_by_id("N", id)) found.push_back(id);
    EXPECT_EQ(found.size(), c.nodes_after.size());
    EXPECT_EQ(g.type_node_count("N"), c.nodes_after.size());
  }
}

TEST(BlueprintWrittenPairsTest, RepeatsAreNeverMissedAndTwinIdsMatch) {
  edge_chunks::WrittenPairs pairs;
  using Ints = CellsOf<ColumnKind::Int64>;
  using Texts = CellsOf<ColumnKind::String>;
  using Floats = CellsOf<ColumnKind::Float64>;
  // Within one frame the second (1, 7) is a repeat.
  EXPECT_EQ(pairs.check_and_add(pair_frame(Ints{1, 1, 2}, ColumnKind::Int64, Ints{7, 7, 7},
                                           ColumnKind::Int64),
                                "s", "d", 0),
            (std::vector<std::uint8_t>{0, 1, 0}));
  // The same ids written as text or as whole floats are the same pairs; another target type is
  // another pair.
  EXPECT_EQ(pairs.check_and_add(pair_frame(Texts{"1", " 2"}, ColumnKind::String, Floats{7.0, 7.0},
                                           ColumnKind::Float64),
                                "s", "d", 0),
            (std::vector<std::uint8_t>{1, 1}));
  // A fraction or truth value written as text is the pair of its value, however it is spelt.
  using Bools = CellsOf<ColumnKind::Boolean>;
  EXPECT_EQ(pairs.check_and_add(pair_frame(Floats{2.5, 2.5}, ColumnKind::Float64,
                                           Bools{true, false}, ColumnKind::Boolean),
                                "s", "d", 0),
            (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(pairs.check_and_add(pair_frame(Texts{"2.50", " 25e-1"}, ColumnKind::String,
                                           Texts{"TRUE", "False"}, ColumnKind::String),
                                "s", "d", 0),
            (std::vector<std::uint8_t>{1, 1}));
  // So is a truth value written as a declared truth column may write it, and a date with its
  // midnight.
  using Dates = CellsOf<ColumnKind::Date>;
  EXPECT_EQ(pairs.check_and_add(pair_frame(Texts{"2.5", "2.5"}, ColumnKind::String,
                                           Texts{"yes", "0"}, ColumnKind::String),
                                "s", "d", 0),
            (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(pairs.check_and_add(pair_frame(Ints{5}, ColumnKind::Int64,
                                           Dates{Date{19787}}, ColumnKind::Date),
                                "s", "d", 0),
            (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(pairs.check_and_add(pair_frame(Ints{5}, ColumnKind::Int64,
                                           Texts{"2024-03-05T00:00:00"}, ColumnKind::String),
                                "s", "d", 0),
            (std::vector<std::uint8_t>{1}));
  // Many fresh pairs (past the first filter layer) and every one of them found again.
  Ints many_s, many_d;
  for (std::int64_t i = 0; i < 300000; ++i) {
    many_s.push_back(i + 10);
    many_d.push_back(i % 977);
  }
  const auto first = pairs.check_and_add(
      pair_frame(many_s, ColumnKind::Int64, many_d, ColumnKind::Int64), "s", "d", 1);
  const auto fresh = std::count(first.begin(), first.end(), 0);
  EXPECT_GT(fresh, 297000);  // false repeats are rare (under 1%)
  const auto again = pairs.check_and_add(
      pair_frame(many_s, ColumnKind::Int64, many_d, ColumnKind::Int64), "s", "d", 1);
  EXPECT_EQ(std::count(again.begin(), again.end(), 1), 300000);
  EXPECT_EQ(pairs.check_and_add(pair_frame(Ints{10}, ColumnKind::Int64, Ints{0}, ColumnKind::Int64),
                                "s", "d", 2),
            (std::vector<std::uint8_t>{0}));
  // A large frame (looked up in pieces) whose second half repeats its first half: every
  // repeat is found, however far from its first row.
  Ints half_s, half_d;
  for (int copy = 0; copy < 2; ++copy) {
    for (std::int64_t i = 0; i < 150000; ++i) {
      half_s.push_back(i * 7 + 1000000);
      half_d.push_back(i % 501);
    }
  }
  const auto halves = pairs.check_and_add(
      pair_frame(half_s, ColumnKind::Int64, half_d, ColumnKind::Int64), "s", "d", 3);
  EXPECT_GT(std::count(halves.begin(), halves.begin() + 150000, 0), 148500);
  EXPECT_EQ(std::count(halves.begin() + 150000, halves.end(), 1), 150000);
}

TEST(BlueprintWrittenPairsTest, SplitRowsKeepsOrderAndColumns) {
  DataFrame f = pair_frame(CellsOf<ColumnKind::Int64>{1, 2, std::nullopt, 4}, ColumnKind::Int64,
                           CellsOf<ColumnKind::String>{"a", "b", "c", std::nullopt},
                           ColumnKind::String);
  auto [fresh, rest] = edge_chunks::split_rows(std::move(f), {0, 1, 0, 1});
  EXPECT_EQ(fresh.column_names(), (std::vector<std::string>{"s", "d"}));
  ASSERT_EQ(fresh.row_count(), 2u);
  ASSERT_EQ(rest.row_count(), 2u);
  EXPECT_EQ(*fresh.value_by_name(0, "s"), Value::int64(1));
  EXPECT_FALSE(fresh.value_by_name(1, "s").has_value());
  EXPECT_EQ(*rest.value_by_name(0, "d"), Value::string("b"));
  EXPECT_FALSE(rest.value_by_name(1, "d").has_value());
}

}  // namespace
}  // namespace tovlex::blueprint
