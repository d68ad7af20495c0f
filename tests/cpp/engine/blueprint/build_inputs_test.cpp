/*
 * Checks the first stages of a build, from the raw input to a typed table of text cells. Sources
 * built from a CSV file or a data frame give up their rows whole through load() or table(), or in
 * pieces through chunks(), and a BuildCache keeps what load() gave under the input's name. Many
 * results are variants with the error text as their string alternative, so std::get<std::string>
 * asserts a failure and std::get of a table asserts success. Separate tests cover the progress
 * text and the rule that one input column has one declared type across all nodes and edges that
 * read it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "engine/blueprint/build/cache.h"
#include "engine/blueprint/build/report.h"
#include "engine/blueprint/input/csv_source.h"
#include "engine/blueprint/input/frame_source.h"
#include "engine/blueprint/typing/declared_types.h"
#include "engine/util/temp_dir.h"

namespace tovlex::blueprint {
namespace {

TEST(BlueprintReportTest, ProgressText) {
  BuildReport empty;
  // The flag decides whether there is any text at all. With it off even the heading is left out,
  // and with it on an empty report still gets its heading and its totals line.
  EXPECT_EQ(progress_report(empty, false), "");
  EXPECT_EQ(progress_report(empty, true),
            "Loading blueprint...\nLoaded 0 nodes (0 types), 0 edges (0 types)\n");

  // The totals come from the sums, not from the lines above them: 10+4+2 gives 16 input rows,
  // 7+4+3 gives 14 edges, and 16-14 gives 2 deduped, although the lines for T and U show 3 and 2.
  // "Only" has edges but no input rows, so it gets no line of its own yet counts among the 3 edge
  // types, while U has rows but no edges and does not.
  BuildReport r;
  r.nodes_by_type = {{"b", 1}, {"A", 3}};
  r.edge_input_rows = {{"T", 10}, {"S", 4}, {"U", 2}};
  r.edges_by_type = {{"T", 7}, {"S", 4}, {"Only", 3}};
  r.purged_provisional = 2;
  EXPECT_EQ(progress_report(r, true),
            "Loading blueprint...\n"
            "  A: 3 nodes\n"
            "  b: 1 nodes\n"
            "  [S]: 4 edges\n"
            "  [T]: 7 edges (10 input rows, 3 deduped)\n"
            "  [U]: 0 edges (2 input rows, 2 deduped)\n"
            "Loaded 4 nodes (2 types), 14 edges (3 types) \u2014 16 input rows, 2 deduped\n"
            "  auto_purge: dropped 2 unpromoted provisional stub node(s)\n");
}

// A source that counts its loads, failing when asked to.
class CountingSource final : public InputSource {
 public:
  explicit CountingSource(bool fail) : fail_(fail) {}
  std::string name() const override { return "counted"; }
  std::optional<std::uint64_t> size_bytes() const override { return std::nullopt; }
  bool supports_streaming() const override { return false; }
  // The count goes up before the outcome is chosen, so a failed load is counted like a good one.
  // That is what lets the cache test prove that failures are not retried.
  RowTableResult load() const override {
    ++loads;
    if (fail_) return std::string("CSV open x.csv: No such file or directory");
    RowTable t;
    t.columns = {"id"};
    t.push_text_row({"1"}, 1);
    return t;
  }
  RowChunksResult chunks(std::uint64_t) const override { return std::string("unused"); }
  DeclaredTypes declared_types() const override { return {}; }
  std::vector<std::string> warnings() const override { return {}; }
  // Returning nullopt means "no error", the same convention the real sources follow, and the
  // callback is never called.
  std::optional<std::string> for_each_cell(
      const std::vector<std::string>&, FunctionRef<bool(std::size_t, std::string_view)>) const override {
    return std::nullopt;
  }
  // Mutable because load() is const.
  mutable std::atomic<int> loads{0};

 private:
  bool fail_;
};

TEST(BlueprintCacheTest, LoadsOnceAndKeepsFailures) {
  InputsMap inputs;
  // A map with no inputs gets its own wording, since there are no names to offer as alternatives.
  EXPECT_EQ(std::get<std::string>(lookup_named_spec(inputs, "x")),
            "input 'x' is not declared (no inputs declared)");
  // The map takes ownership below; the raw pointers are kept only to read the counters and are
  // valid as long as `inputs` holds the sources.
  auto* good = new CountingSource(false);
  auto* bad = new CountingSource(true);
  inputs.insert_or_assign("a", std::unique_ptr<InputSource>(good));
  inputs.insert_or_assign("b", std::unique_ptr<InputSource>(bad));
  EXPECT_EQ(std::get<std::string>(lookup_named_spec(inputs, "c")),
            "input 'c' is not declared; declared inputs: a, b");

  BuildCache cache;
  auto first = cache.get_or_load(inputs, "a");
  auto second = cache.get_or_load(inputs, "a");
  EXPECT_EQ(good->loads.load(), 1);
  // Equal pointers show that both callers share one table rather than receiving copies.
  EXPECT_EQ(std::get<SharedTable>(first).get(), std::get<SharedTable>(second).get());
  // The failure is stored as well: two requests return the same text, and the source was still
  // asked only once.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(std::get<std::string>(cache.get_or_load(inputs, "b")),
              "CSV open x.csv: No such file or directory");
  EXPECT_EQ(bad->loads.load(), 1);
  // For an undeclared name the cache gives the same message as lookup_named_spec.
  EXPECT_EQ(std::get<std::string>(cache.get_or_load(inputs, "zz")),
            "input 'zz' is not declared; declared inputs: a, b");
}

TEST(BlueprintFrameSourceTest, CellTextsKindsAndWarnings) {
  // One column for each kind of interest, three rows each; from_columns receives them by move, so
  // `cols` is not used afterwards.
  std::vector<FrameColumn> cols;
  cols.push_back({CellsOf<ColumnKind::UniqueId>{7u, std::nullopt, 9u}, "id", ColumnKind::UniqueId});
  cols.push_back({CellsOf<ColumnKind::Float64>{2.0, -0.5, 1e16}, "f", ColumnKind::Float64});
  cols.push_back({CellsOf<ColumnKind::String>{"a", "", std::nullopt}, "s", ColumnKind::String});
  // 14*3600 + 30*60 is 52200 seconds into the day, or 14:30:00, and 500'000'000 nanoseconds add
  // the half second that is printed as ".500".
  Timestamp ts{*Date::from_civil(2024, 3, 5), 14 * 3600 + 30 * 60, 500'000'000};
  cols.push_back({CellsOf<ColumnKind::Timestamp>{ts, std::nullopt, std::nullopt}, "when",
                  ColumnKind::Timestamp});
  cols.push_back({CellsOf<ColumnKind::List>{ValueList{Value::int64(1), Value::string("x")},
                                            std::nullopt, std::nullopt},
                  "l", ColumnKind::List});
  DataFrame frame = DataFrame::from_columns(std::move(cols));
  std::vector<std::string> warnings;
  auto source = frame_to_source("people", frame, warnings);
  // Only the timestamp column warns. The UniqueId column also changes its kind, to Int64, but does
  // so silently.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "frame 'people' column 'when' has type timestamp, which the blueprint vocabulary "
            "cannot hold; stored as string");
  const RowTable& t = source->table();
  EXPECT_EQ(t.columns, (std::vector<std::string>{"id", "f", "s", "when", "l"}));
  // Whole floats keep their ".0", and a list becomes JSON text in which strings stay quoted.
  EXPECT_EQ(t.row_cells(0), (std::vector<std::string>{"7", "2.0", "a", "2024-03-05T14:30:00.500",
                                                  "[1,\"x\"]"}));
  EXPECT_EQ(t.cell(1, 1), "-0.5");
  EXPECT_EQ(t.cell(2, 1), "1e16");
  // A missing cell and an empty text are both missing.
  EXPECT_EQ(t.row_flags(1), (std::vector<std::uint8_t>{1, 0, 1, 1, 1}));
  // Row numbers start at 1, not 0.
  EXPECT_EQ(t.row_numbers, (std::vector<std::uint64_t>{1, 2, 3}));
  DeclaredTypes types = source->declared_types();
  EXPECT_EQ(types.at("id"), ColumnKind::Int64);
  EXPECT_EQ(types.at("when"), ColumnKind::String);
  EXPECT_EQ(types.at("l"), ColumnKind::List);
  EXPECT_EQ(frame_cell_text(Value::float64(0.00001)), "1e-5");

  // Chunks of size 0 are chunks of one row.
  auto chunks = std::move(std::get<std::unique_ptr<RowChunks>>(source->chunks(0)));
  // Collects the first row number of each chunk; at(0) would throw on an empty chunk, so each
  // chunk must hold at least one row.
  std::vector<std::uint64_t> numbers;
  while (auto c = chunks->next()) numbers.push_back(std::get<RowTable>(*c).row_numbers.at(0));
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 3}));

  std::vector<std::pair<std::size_t, std::string>> seen;
  // The position passed to the callback is the index in the requested list, not the column's index
  // in the table: "s" is 0 and "id" is 2. The unknown name "nope" is skipped without an error, and
  // missing cells are not reported, so three of the nine possible cells remain. Returning true
  // asks for more.
  source->for_each_cell({"s", "nope", "id"}, [&](std::size_t pos, std::string_view text) {
    seen.emplace_back(pos, std::string(text));
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::string>>{
                      {0, "a"}, {2, "7"}, {2, "9"}}));
}

TEST(BlueprintCsvSourceTest, RowsChunksAndFailures) {
  TempDir dir("bp_csv_");
  const std::string path = dir.path() + "/t.csv";
  {
    // The inner block closes the stream, and so flushes it, before the source reads the file.
    std::ofstream out(path);
    out << "id,name,age\n";
    // Row 2 has two fields for three columns; the other rows end in a comma and so have four, the
    // last one empty. Neither is refused: short rows are padded with missing cells and an empty
    // surplus cell is dropped.
    for (int i = 1; i <= 150; ++i) out << i << ",n" << i << (i == 2 ? "\n" : ",30,\n");
  }
  CsvSource source("t.csv", path);
  auto loaded = source.load();
  const RowTable& t = std::get<RowTable>(loaded);
  ASSERT_EQ(t.row_count(), 150u);
  EXPECT_EQ(t.row_cells(1), (std::vector<std::string>{"2", "n2", ""}));  // padded
  EXPECT_EQ(t.is_missing(1, 2), 1);
  EXPECT_EQ(t.row_cells(0), (std::vector<std::string>{"1", "n1", "30"}));  // empty extra cell
  // 150 rows in chunks of 100 give 100 and then 50, after which next() returns nothing. Row
  // numbers run on across chunks, so the second starts at 101.
  auto chunks = std::move(std::get<std::unique_ptr<RowChunks>>(source.chunks(100)));
  auto c1 = chunks->next();
  auto c2 = chunks->next();
  EXPECT_FALSE(chunks->next());
  EXPECT_EQ(std::get<RowTable>(*c1).row_count(), 100u);
  EXPECT_EQ(std::get<RowTable>(*c2).row_numbers.front(), 101u);
  EXPECT_EQ(source.size_bytes().has_value(), true);
  // A chunk size of 0 reads row by row rather than nothing.
  auto single = std::move(std::get<std::unique_ptr<RowChunks>>(source.chunks(0)));
  EXPECT_EQ(std::get<RowTable>(*single->next()).row_numbers, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(std::get<RowTable>(*single->next()).row_numbers, (std::vector<std::uint64_t>{2}));

  {
    // The same `source` object is used after the file is rewritten: it reads the file afresh for
    // each request and keeps nothing from the earlier load.
    std::ofstream out(path);
    out << "id,name\n";
  }
  auto header_only = std::move(std::get<std::unique_ptr<RowChunks>>(source.chunks(10)));
  // A header without rows yields no chunk at all, so the column names can only be had from load().
  EXPECT_FALSE(header_only->next());
  EXPECT_EQ(std::get<RowTable>(source.load()).columns, (std::vector<std::string>{"id", "name"}));

  // A present cell past the header, or a name given twice, would be lost: refused, naming them.
  {
    std::ofstream out(path);
    out << "id,name\n1,a\n2,b,c\n";
  }
  const std::string long_row =
      "CSV row t.csv: data row 2: found record with 3 fields, but the header has 2 — quote a "
      "field that holds the delimiter, or name the extra column in the header";
  EXPECT_EQ(std::get<std::string>(source.load()), long_row);
  // Reading in chunks finds the bad row only on reaching it: the first chunk is delivered intact
  // and the error comes as the result of the second next().
  auto long_chunks = std::move(std::get<std::unique_ptr<RowChunks>>(source.chunks(1)));
  EXPECT_EQ(std::get<RowTable>(*long_chunks->next()).row_count(), 1u);
  EXPECT_EQ(std::get<std::string>(*long_chunks->next()), long_row);
  // Only "id" is asked for, yet the surplus cell in row 2 still fails the scan, so asking for few
  // columns does not hide a malformed row.
  EXPECT_EQ(source.for_each_cell({"id"}, [](std::size_t, std::string_view) { return true; }),
            long_row);
  {
    std::ofstream out(path);
    out << "id,name,id\n1,a,2\n";
  }
  EXPECT_EQ(std::get<std::string>(source.load()),
            "CSV header t.csv: column 'id' appears more than once in the CSV header — rename one "
            "of them");

  // The first argument is the name used in messages, the second the path that is opened; the error
  // shows the name without the folder.
  CsvSource missing("gone.csv", dir.path() + "/gone.csv");
  EXPECT_EQ(std::get<std::string>(missing.load()),
            "CSV open gone.csv: No such file or directory");
  // The size of a file that cannot be found is simply absent; the error is left to load().
  EXPECT_FALSE(missing.size_bytes());
}

TEST(BlueprintDeclaredTypesTest, OneTypePerInputColumn) {
  // Input "f" is read by node A and by junction J, which is declared under node B but names "f" as
  // its file. J's types therefore count towards "f" and not towards B's own input "other". E's
  // "integer" is the same kind as A's "int" and raises no conflict.
  auto bp = Blueprint::parse_text(R"({"nodes": {
      "A": {"file": "f", "properties": {"amount": "int", "g": "geometry"},
            "connections": {"fk_edges": {"E": {"target": "B", "fk": "b",
                                               "property_types": {"amount": "integer"}}}}},
      "B": {"file": "other", "properties": {"amount": "float"},
            "connections": {"junction_edges": {"J": {"file": "f", "source_fk": "s",
                "target": "A", "target_fk": "t", "property_types": {"amount": "float"}}}}}}})");
  // The message quotes the type words as they were written and names both places that declared
  // them.
  EXPECT_EQ(std::get<std::string>(spec_types(bp, "f")),
            "input 'f': column 'amount' is declared as 'int' by node 'A' and as 'float' by "
            "junction 'J' (node 'B') \u2014 one input column has one type.");
  // The result is held in a local because `kinds` refers to the map inside it.
  auto other = spec_types(bp, "other");
  const auto& kinds = std::get<OrderedMap<ColumnKind>>(other);
  ASSERT_EQ(kinds.size(), 1u);
  EXPECT_EQ(*kinds.find("amount"), ColumnKind::Float64);

  // A node and its sub-node share one file; "int" and "integer" are two spellings of one kind, so
  // their declarations of "amount" agree.
  auto agree = Blueprint::parse_text(R"({"nodes": {
      "A": {"csv": "a.csv", "properties": {"amount": "int", "shape": "geometry"},
            "sub_nodes": {"S": {"csv": "a.csv", "properties": {"amount": "integer",
                                                            "when": "validFrom"}}}}}})");
  auto agreed = spec_types(agree, "a.csv");
  const auto& k = std::get<OrderedMap<ColumnKind>>(agreed);
  ASSERT_EQ(k.size(), 2u);  // the unknown 'geometry' takes no part
  EXPECT_EQ(*k.find("when"), ColumnKind::Date);
}

}  // namespace
}  // namespace tovlex::blueprint
