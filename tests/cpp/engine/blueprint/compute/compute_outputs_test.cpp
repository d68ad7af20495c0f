/*
 * Checks what the compute steps rely on when they write tables: file names that clash with
 * nothing, conversion between cell text and values, a strict CSV reader, and a writer that puts a
 * table in place only when it is complete. Names are allocated for the whole blueprint at once,
 * since a clash can only be seen across all steps, and are later looked up by key. Most calls
 * report trouble as text in an optional or a variant, so EXPECT_FALSE on a writer's record() or
 * finish() means that it succeeded. The tests work on real files in temporary folders and compare
 * system error texts, numbers included.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/blueprint/compute/csv_table.h"
#include "engine/blueprint/compute/messages.h"
#include "engine/blueprint/compute/paths.h"
#include "engine/blueprint/compute/rows.h"
#include "engine/blueprint/expr/eval.h"
#include "engine/util/error.h"
#include "engine/util/temp_dir.h"

namespace tovlex::compute {
namespace {

// The temporary stream is closed at the end of the statement, so the file is complete on return.
// Binary mode keeps line ends as given. Parent folders are not created, and a failure to open goes
// unnoticed.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorted, because readdir returns names in no fixed order. A folder that cannot be opened gives an
// empty list too, so an empty result alone does not show that the folder exists.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    // Copied at once, since the next readdir call may overwrite the entry.
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The allocated file names of a blueprint's compute list, in key order.
std::vector<std::string> allocate(const std::string& root, const std::string& json) {
  Blueprint bp = Blueprint::parse_text(json);
  auto result = allocate_compute_outputs(bp, root);
  // A failure becomes a one-element list with an "error: " prefix, so that callers can compare
  // names and failures in the same way.
  if (auto* message = std::get_if<std::string>(&result)) return {"error: " + *message};
  std::vector<std::string> out;
  for (const auto& [_, path] : std::get<OutputAllocation>(result)) out.push_back(path);
  return out;
}

TEST(ComputeOutputNamesTest, SanitisedDefaultNames) {
  // Each character outside plain letters and digits becomes one underscore: "é" takes two bytes
  // but gives a single "_".
  EXPECT_EQ(sanitize_name("H\xC3\xA9llo w\xC3\xB6rld-2"), "H_llo_w_rld_2");
  // Two dots and two slashes all turn into underscores, so no path separator is left in the name.
  EXPECT_EQ(sanitize_name("../a/b"), "___a_b");
  // A chain's file is named after its edge alone; the node type "V" is part of the key but not of
  // the name. That is why two chains can ask for the same file.
  EXPECT_EQ(output_file_name(OutputKey::chain("V", "HAS NEXT")), "chain_HAS_NEXT.csv");
  EXPECT_EQ(output_file_name(OutputKey::derived("Order Line")), "Order_Line_derived.csv");
  // The calendar names use the first and last parts of the key and leave out the middle one,
  // "Date" here and "Month" below.
  EXPECT_EQ(output_file_name({OutputKey::Kind::CalendarLink, {"X", "Date", "ON"}}),
            "calendar_link_X_ON.csv");
  EXPECT_EQ(output_file_name({OutputKey::Kind::CalendarHierarchy, {"Date", "Month", "IN_M"}}),
            "calendar_Date_IN_M.csv");
}

TEST(ComputeOutputNamesTest, Allocation) {
  // Y reads a file inside the output folder, whose name is just what a chain with the edge ON
  // would get by default.
  const std::string nodes =
      R"("nodes": {"Orders": {"csv": "o.csv"}, "orders": {"csv": "o.csv"},
                   "X": {"csv": "x.csv"}, "Y": {"csv": "computed/chain_ON.csv"}})";
  struct Case {
    const char* compute;
    std::vector<std::string> existing;
    std::vector<std::string> expected;
  };
  const std::string long_type(108, 'T');  // "{108}_derived.csv" is 120 bytes
  // Names are compared without regard to case. A default name wanted by two outputs goes to
  // neither: "a" and "A" both fall back to compute_N.csv. "Orders" and "orders" do not clash in
  // the first case because the suffixes differ. A file already on disk blocks a name in the same
  // way, and the numbering skips taken numbers too: with compute_0.csv present the fallback is
  // compute_1.csv. The calendar case lists its results in key order, which puts the two renamed
  // links last.
  const std::vector<Case> cases = {
      {R"([{"op": "derive", "from": "Orders", "set": {"a": "1"}},
           {"op": "filter", "from": "orders", "where": "1"}])",
       {},
       {"computed/Orders_derived.csv", "computed/orders_filtered.csv"}},
      {R"([{"op": "filter", "from": "X", "where": "1", "into": "a"},
           {"op": "filter", "from": "X", "where": "1", "into": "A"}])",
       {},
       {"computed/compute_0.csv", "computed/compute_1.csv"}},
      {R"([{"op": "derive", "from": "Orders", "set": {"a": "1"}}])",
       {"ORDERS_derived.CSV"},
       {"computed/compute_0.csv"}},
      {R"([{"op": "derive", "from": "Orders", "set": {"a": "1"}}])",
       {"orders_derived.csv", "compute_0.csv"},
       {"computed/compute_1.csv"}},
      // A file the blueprint reads inside the folder keeps its name.
      {R"([{"op": "chain", "from": "X", "group_by": ["g"], "order_by": "o", "edge": "ON"}])",
       {},
       {"computed/compute_0.csv"}},
      // Two links with one edge in two calendars name one file twice: both fall back.
      {R"([{"op": "calendar", "type": "D1", "start": "2024-01-01", "end": "2024-01-02",
            "links": [{"from": "X", "date_col": "d", "edge": "ON"}]},
           {"op": "calendar", "type": "D2", "start": "2024-01-01", "end": "2024-01-02",
            "in_month_edge": "IN_M", "in_quarter_edge": "IN_Q", "in_year_edge": "IN_Y",
            "links": [{"from": "X", "date_col": "d", "edge": "ON"}]}])",
       {},
       {"computed/calendar_D1.csv", "computed/calendar_D2.csv", "computed/calendar_Month.csv",
        "computed/calendar_Quarter.csv", "computed/calendar_D1_NEXT_DAY.csv",
        "computed/calendar_D2_NEXT_DAY.csv", "computed/calendar_D2_IN_M.csv",
        "computed/calendar_D2_IN_Q.csv", "computed/compute_0.csv", "computed/compute_1.csv"}},
  };
  for (const Case& c : cases) {
    // Each case gets a folder of its own, so that files from one case cannot block names in the
    // next.
    TempDir dir("bp_alloc_");
    ::mkdir(dir.child("computed").c_str(), 0777);
    // The files are empty because only their names matter to the allocation.
    for (const std::string& name : c.existing) write_file(dir.child("computed/" + name), "");
    EXPECT_EQ(allocate(dir.path(), "{" + nodes + R"(, "compute": )" + c.compute + "}"),
              c.expected)
        << c.compute;
  }

  TempDir dir("bp_alloc_");
  // Two types of 108 and 109 letters. With the 12 bytes of "_derived.csv" the names come to 120
  // and 121 bytes; the first is kept and the second falls back, which fixes the limit at 120.
  const std::string long_derive = R"({"nodes": {")" + long_type + R"(": {"csv": "a.csv"}, ")" +
                                  long_type + R"(U": {"csv": "a.csv"}}, "compute": [
      {"op": "derive", "from": ")" + long_type + R"(", "set": {"a": "1"}},
      {"op": "derive", "from": ")" + long_type + R"(U", "set": {"a": "1"}}]})";
  EXPECT_EQ(allocate(dir.path(), long_derive),
            (std::vector<std::string>{"computed/" + long_type + "_derived.csv",
                                      "computed/compute_0.csv"}));
}

TEST(ComputeOutputNamesTest, FolderIsCreatedWithItsParents) {
  TempDir dir("bp_alloc_");
  // Neither "a" nor "a/b" exists yet, so the allocation has to create the whole chain of folders.
  const std::string root = dir.child("a/b");
  EXPECT_EQ(allocate(root, R"({"nodes": {"A": {"csv": "a.csv"}}, "compute": [
      {"op": "derive", "from": "A", "set": {"x": "1"}}]})"),
            std::vector<std::string>{"computed/A_derived.csv"});
  struct stat st {};
  // The folder must be checked on its own, since entries() would also be empty if it were missing.
  // The empty listing then shows that allocation only chooses names and creates no files.
  EXPECT_EQ(::stat((root + "/computed").c_str(), &st), 0);
  EXPECT_TRUE(entries(root + "/computed").empty());

  // A plain file where the folder should be.
  write_file(dir.child("f"), "");
  const auto failed = allocate(dir.child("f"), R"({"nodes": {"A": {"csv": "a.csv"}},
      "compute": [{"op": "derive", "from": "A", "set": {"x": "1"}}]})");
  // Asserted rather than expected, because the next statement reads element 0.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], "error: compute: failed to create " + dir.child("f") +
                           "/computed: Not a directory (os error 20)");
}

TEST(ComputeOutputNamesTest, ReservedPaths) {
  TempDir dir("bp_reserve_");
  // The root and the output folder are normalised here, before they are handed to reserve_path.
  const std::string root = normalize_path(dir.path());
  ::mkdir(dir.child("computed").c_str(), 0777);
  ::mkdir(dir.child("data").c_str(), 0777);
  const std::string computed = normalize_path(root + "/computed");
  write_file(dir.child("computed/t.csv"), "");
  // Link targets are relative to the folder of the link, hence the leading "..". The second link
  // points to a file that does not exist.
  ASSERT_EQ(::symlink("../computed/t.csv", dir.child("data/l.csv").c_str()), 0);
  ASSERT_EQ(::symlink("../computed/gone.csv", dir.child("data/dead.csv").c_str()), 0);

  struct Case {
    const char* path;
    std::vector<std::string> reserved;
  };
  // Only files directly inside the output folder reserve a name, in lower case and without the
  // folder. A path that winds back into the folder counts, and so does a link from outside, which
  // reserves the name of its target t.csv and not its own. A file in a subfolder, a dead link and
  // the folder itself reserve nothing.
  const std::vector<Case> cases = {
      {"computed/People_derived.csv", {"people_derived.csv"}},
      {"./computed/../computed/A.CSV", {"a.csv"}},
      {"computed/sub/x.csv", {}},
      {"other/x.csv", {}},
      {"data/l.csv", {"t.csv"}},
      {"data/dead.csv", {}},
      {"computed", {}},
  };
  for (const Case& c : cases) {
    ReservedNames reserved;
    reserve_path(reserved, root, computed, c.path);
    EXPECT_EQ(std::vector<std::string>(reserved.begin(), reserved.end()), c.reserved) << c.path;
  }
  ReservedNames absolute;
  // An absolute path ignores the root, the file need not exist, and lower-casing covers letters
  // beyond ASCII: "Ä" becomes "ä".
  reserve_path(absolute, "/elsewhere", computed, computed + "/\xC3\x84x.CSV");
  EXPECT_EQ(std::vector<std::string>(absolute.begin(), absolute.end()),
            std::vector<std::string>{"\xC3\xA4x.csv"});

  // Paths that do not exist are still resolved by their text: "." vanishes and "dir/.." cancels
  // out. A ".." with nothing before it is dropped, and one at the root stays at the root.
  EXPECT_EQ(normalize_path("no/such/./dir/../x"), "no/such/x");
  EXPECT_EQ(normalize_path("../x"), "x");
  EXPECT_EQ(normalize_path("/nonexistent_root_dir/../../y"), "/y");
}

TEST(ComputeOutputNamesTest, LookupAndLevels) {
  OutputAllocation outputs{{OutputKey::derived("A"), "computed/A_derived.csv"}};
  EXPECT_EQ(output_path(outputs, OutputKey::derived("A")), "computed/A_derived.csv");
  // Asking for a key that was never allocated is an error of the program, not of the blueprint, so
  // it throws instead of returning a message.
  EXPECT_THROW(output_path(outputs, OutputKey::derived("B")), InternalError);

  HierarchyRegistry levels;
  // With nothing recorded for the level, the given keys are merely sorted and freed of duplicates.
  EXPECT_EQ(levels.merge_keys("Month", {"b", "a", "b"}), (std::vector<std::string>{"a", "b"}));
  levels.record("Month", "month_iso", {"2024-02", "2024-01"});
  // The result is the sorted union of recorded and new keys; "2024-01" is in both lists and
  // appears once.
  EXPECT_EQ(levels.merge_keys("Month", {"2024-03", "2024-01"}),
            (std::vector<std::string>{"2024-01", "2024-02", "2024-03"}));
  // A second record replaces the first entirely, its key column as well as its keys, so only "x"
  // is left afterwards.
  levels.record("Month", "m", {"x"});
  EXPECT_EQ(levels.find("Month")->key_column, "m");
  EXPECT_EQ(levels.merge_keys("Month", {}), std::vector<std::string>{"x"});
}

TEST(ComputeCellsTest, ParseByDeclaredType) {
  struct Case {
    const char* cell;
    CellType type;
    const char* expected;  // kind and display text
  };
  // A cell that does not fit its declared type is kept as its original text rather than lost:
  // "4.5" as Int stays a string. Numbers and booleans are trimmed first, while Str keeps its
  // blanks, but an all-blank cell is null even for Str. Twenty nines exceed the 64-bit integer
  // range, so Int keeps the text and Infer falls back to a float. Infer reads "007" as 7, so codes
  // with leading zeros need to be declared as strings.
  const std::vector<Case> cases = {
      {" 42 ", CellType::Infer, "int 42"},
      {" 42 ", CellType::Str, "string  42 "},
      {"   ", CellType::Int, "null null"},
      {"   ", CellType::Str, "null null"},
      {"4.5", CellType::Int, "string 4.5"},
      {"+7", CellType::Int, "int 7"},
      {"+-7", CellType::Int, "string +-7"},
      {"99999999999999999999", CellType::Int, "string 99999999999999999999"},
      {"99999999999999999999", CellType::Infer, "float 100000000000000000000"},
      {"2.5", CellType::Infer, "float 2.5"},
      {"1e3", CellType::Float, "float 1000"},
      {"Yes", CellType::Bool, "bool true"},
      {" N ", CellType::Bool, "bool false"},
      {"on", CellType::Bool, "string on"},
      {"2020-01-01", CellType::Infer, "string 2020-01-01"},
      {"007", CellType::Infer, "int 7"},
  };
  for (const Case& c : cases) {
    const ExprValue v = parse_cell_value(c.cell, c.type);
    EXPECT_EQ(fmt::format("{} {}", expr::kind_name(v), v.display()), c.expected) << c.cell;
  }
  // NaN equals nothing, itself included, so it is tested apart from the table.
  EXPECT_TRUE(std::isnan(std::get<double>(parse_cell_value("NaN", CellType::Infer).v)));

  // cell_type takes a pointer, with null for an undeclared column, so the keywords need named
  // strings to point to.
  const std::string int_kw = "integer";
  const std::string date_kw = "date";
  EXPECT_EQ(cell_type(&int_kw), CellType::Int);
  // A date is not parsed into a type of its own: it is inferred, and so "2020-01-01" stays text.
  EXPECT_EQ(cell_type(&date_kw), CellType::Infer);
  EXPECT_EQ(cell_type(nullptr), CellType::Infer);
}

TEST(ComputeCellsTest, FormatValues) {
  struct Case {
    ExprValue value;
    const char* text;
  };
  // Null and NaN both become an empty cell, which parse_cell_value reads as null, so the
  // difference is lost in the file. Small whole floats keep ".0" and negative zero loses its sign,
  // whereas 1e15 and 1e20 are written as plain digits. Inside a list the float 2.0 appears as "2".
  // "a,b" is not quoted here, because quoting is the CSV writer's work.
  const std::vector<Case> cases = {
      {{std::monostate{}}, ""},
      {{true}, "true"},
      {{std::int64_t{-7}}, "-7"},
      {{7.0}, "7.0"},
      {{-0.0}, "0.0"},
      {{1e20}, "100000000000000000000"},
      {{1e15}, "1000000000000000"},
      {{0.1}, "0.1"},
      {{std::numeric_limits<double>::quiet_NaN()}, ""},
      {{std::numeric_limits<double>::infinity()}, "inf"},
      {{std::string("a,b")}, "a,b"},
      {{ExprList{{std::int64_t{1}}, {2.0}, {std::string("a")}, {std::monostate{}}}},
       "[1, 2, a, null]"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_cell_value(c.value), c.text);
}

TEST(ComputeCellsTest, FieldsAndGroupColumns) {
  const std::vector<std::string> record = {"a", "b", "c"};
  const std::vector<std::size_t> positions = {2, 0, 9};
  // Position 9 lies past the end of the three fields and gives an empty string instead of failing.
  EXPECT_EQ(pick_fields(record, positions), (std::vector<std::string>{"c", "a", ""}));

  const std::vector<std::string> header = {"id", "g", "g", "h"};
  const std::vector<std::string> twice = {"g", "h", "g"};
  // A name that occurs twice in the header resolves to its first position, 1, and a name asked for
  // twice is returned twice, so positions line up one to one with the request.
  EXPECT_EQ(std::get<std::vector<std::size_t>>(check_group_columns(twice, header, true)),
            (std::vector<std::size_t>{1, 3, 1}));
  const std::vector<std::string> missing = {"g", "x", "y"};
  // Only the first missing column is named; "y" is not mentioned. The last argument selects the
  // wording for chain or for aggregate.
  EXPECT_EQ(std::get<std::string>(check_group_columns(missing, header, true)),
            "chain: group_by column 'x' not in csv headers");
  EXPECT_EQ(std::get<std::string>(check_group_columns(missing, header, false)),
            "aggregate: group_by 'x' not in headers");
  EXPECT_EQ(iso_position(std::vector<std::string>{"a", "iso", "iso"}), 1u);
  // The first text has 16 characters and is refused; the second has exactly 10 and passes, slashes
  // and all.
  EXPECT_FALSE(utf8_char("2024-03-15T10:00", 10));
  EXPECT_TRUE(utf8_char("2024/03/15", 10));
}

// Reads a whole file strictly: the rows, or the first error.
std::string read_strict(const std::string& path) {
  std::string error;
  std::optional<SourceCsv> src = SourceCsv::open(path, error);
  if (!src) return "open: " + error;
  // The header has to be read before the rows, and its length sets the field count that the rows
  // are held to.
  if (auto err = src->read_header()) return "header: " + *err;
  std::string out = fmt::format("{} columns", src->header().size());
  std::vector<std::string> fields;
  for (;;) {
    auto status = src->next(fields);
    if (status == SourceCsv::Status::End) return out;
    // Rows read before the failure stay in the result, so a case can show how far the reader got.
    if (status == SourceCsv::Status::Failed) return out + "; " + src->error();
    out += ";";
    for (const std::string& f : fields) out += " [" + f + "]";
  }
}

TEST(ComputeCsvTest, StrictReading) {
  TempDir dir("bp_csv_");
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "0 columns"},
      {"a,b\r\n1,2\r\n\r\n3,\"x\"\"y\"\r\n", "2 columns; [1] [2]; [3] [x\"y]"},
      {"\xEF\xBB\xBF" "a\n1\n", "1 columns; [1]"},
      {"a,b\n1,2\n3\n",
       "2 columns; [1] [2]; CSV error: record 2 (line: 3, byte: 8): found record with 1 fields, "
       "but the previous record has 2 fields"},
      {"a,b\n\n\n1,2,3\n",
       "2 columns; CSV error: record 1 (line: 4, byte: 6): found record with 3 fields, but the "
       "previous record has 2 fields"},
      {"a,b\n1,\xC3\n",
       "2 columns; CSV parse error: record 1 (line 2, field: 1, byte: 4): incomplete utf-8 byte "
       "sequence from index 0"},
      {"a,\xFF\n", "header: CSV parse error: record 0 (line 1, field: 1, byte: 0): invalid utf-8 "
                   "sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.child("t.csv");
    write_file(path, c.text);
    EXPECT_EQ(read_strict(path), c.expected) << c.text;
  }
  EXPECT_EQ(read_strict(dir.child("missing.csv")), "open: No such file or directory (os error 2)");
}

TEST(ComputeCsvTest, StagedWriterPublishesOnlyWholeTables) {
  TempDir dir("bp_stage_");
  // The folder "out" does not exist yet; opening the writer creates it.
  const std::string target = dir.child("out/t.csv");
  StagedCsvWriter::Failure failure;
  {
    auto w = StagedCsvWriter::open(target, "derive", false, failure);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->csv().record(std::vector<std::string>{"a", "b,c", "d\"e", "f\ng"}));
    // A lone empty field is written as a pair of quotes. As an empty line it would be skipped on
    // reading and the row would be lost. Two empty fields need no quotes, since the comma marks
    // the row.
    EXPECT_FALSE(w->csv().record(std::vector<std::string>{""}));
    EXPECT_FALSE(w->csv().record(std::vector<std::string>{"", ""}));
    EXPECT_EQ(entries(dir.child("out")).size(), 1u);  // only the temporary file so far
    // The temporary file lies in the same folder as the target, named ".tmp" and six more
    // characters, 10 in all. Its leading dot is part of the name that entries() returns.
    EXPECT_EQ(entries(dir.child("out"))[0].rfind(".tmp", 0), 0u);
    EXPECT_EQ(entries(dir.child("out"))[0].size(), 10u);
    EXPECT_FALSE(w->finish());
  }
  EXPECT_EQ(read_file(target), "a,\"b,c\",\"d\"\"e\",\"f\ng\"\n\"\"\n,\n");
  EXPECT_EQ(entries(dir.child("out")), std::vector<std::string>{"t.csv"});

  // Dropped before finishing: no temporary file, the target untouched.
  {
    // The third argument permits replacing an existing target. Even so the target is untouched
    // here, because nothing is published without finish().
    auto w = StagedCsvWriter::open(target, "derive", true, failure);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->csv().record(std::vector<std::string>{"half"}));
  }
  EXPECT_EQ(entries(dir.child("out")), std::vector<std::string>{"t.csv"});

  // A file this run did not write is never replaced.
  {
    // Opening and writing work although the target exists; the clash only shows when finish()
    // publishes, and the temporary file is then removed as well.
    auto w = StagedCsvWriter::open(target, "derive", false, failure);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->csv().record(std::vector<std::string>{"new"}));
    auto f = w->finish();
    // Asserted first, because the message is read through the optional.
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message, "derive: publish " + target + ": File exists (os error 17)");
  }
  EXPECT_EQ(read_file(target), "a,\"b,c\",\"d\"\"e\",\"f\ng\"\n\"\"\n,\n");
  EXPECT_EQ(entries(dir.child("out")), std::vector<std::string>{"t.csv"});

  // This run's own output of the key is replaced.
  {
    auto w = StagedCsvWriter::open(target, "derive", true, failure);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->csv().record(std::vector<std::string>{"new"}));
    EXPECT_FALSE(w->finish());
  }
  EXPECT_EQ(read_file(target), "new\n");

  // A bare file name has no folder in which a temporary file could be placed, so opening fails
  // before anything is written.
  EXPECT_FALSE(StagedCsvWriter::open("t.csv", "filter", false, failure));
  EXPECT_EQ(failure.message, "filter: output t.csv has no parent");
  // A plain file stands where a parent folder is needed, which makes creating "plain/x" fail.
  write_file(dir.child("plain"), "");
  EXPECT_FALSE(StagedCsvWriter::open(dir.child("plain/x/t.csv"), "filter", false, failure));
  EXPECT_EQ(failure.message,
            "filter: create " + dir.child("plain/x") + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace tovlex::compute
