// Input settings, the delimited and CSV readers, XLSX sheets and column typing.
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/blueprint/build/stages.h"
#include "engine/blueprint/input/csv_source.h"
#include "engine/blueprint/input/delimited.h"
#include "engine/blueprint/input/knobs.h"
#include "engine/blueprint/input/xlsx.h"
#include "engine/blueprint/typing/cell_parse.h"
#include "engine/blueprint/typing/infer.h"
#include "engine/util/temp_dir.h"

namespace tovlex::blueprint {
namespace {

// Builds the FileSpec that the settings readers take from a JSON object literal: "format" and
// "path" go to their own members, and the other keys land in extra untouched, so wrong kinds reach
// the reader under test. Malformed JSON, or a "format" or "path" that is not a string, throws out
// of the helper.
FileSpec spec_of(const std::string& json) {
  FileSpec spec;
  const nlohmann::json j = nlohmann::json::parse(json);
  // nlohmann::json keeps object keys sorted, so the loop runs in ascending key order whatever the
  // order in the literal.
  for (const auto& [k, v] : j.items()) {
    if (k == "format") {
      spec.format = v.get<std::string>();
    } else if (k == "path") {
      spec.path = v.get<std::string>();
    } else {
      // The value is copied into its own shared object, so the spec stays valid after the local
      // parse result is gone.
      spec.extra.insert_or_assign(k, std::make_shared<const nlohmann::json>(v));
    }
  }
  return spec;
}

// Returns the reader's refusal text, or an empty string when the settings were accepted. Comparing
// the result with "" is therefore how a test asserts acceptance.
std::string delimited_message(const std::string& json) {
  auto r = knobs::read_delimited_options("f", spec_of(json));
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "";
}

// The sheet counterpart of delimited_message, with the same convention: empty means the settings
// were accepted.
std::string sheet_message(const std::string& json) {
  auto r = knobs::read_sheet_options("f", spec_of(json));
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "";
}

TEST(BlueprintKnobsTest, DelimitedSettingsChecksInOrder) {
  // The settings are raw strings, so \t reaches the JSON parser as an escape and becomes one tab
  // there. "\t|" is thus a two-character delimiter, and the expected message shows its tab escaped
  // again. Where a case breaks two rules, the message shows which check runs first.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "files 'f': a 'delimited' input needs a 'delimiter' — the text between two "
                "fields, e.g. \"\\t\" or \"\\t|\\t\"."},
      {R"({"delimiter": 5})", "files 'f': 'delimiter' must be a string, but it is a number."},
      {R"({"delimiter": ""})",
       "files 'f': 'delimiter' is empty — there is no text between two fields to split on."},
      {R"({"delimiter": ",", "quote": ""})",
       "files 'f': 'quote' must be a single ASCII character, but it is ''."},
      {R"({"delimiter": "||", "quote": "'"})",
       "files 'f': 'quote' cannot be used with the multi-character delimiter '||' — a file split "
       "on a multi-character separator is read line by line, with no quoting. Drop 'quote'."},
      {R"({"delimiter": "\t|", "quote": "'"})",
       "files 'f': 'quote' cannot be used with the multi-character delimiter '\\t|' — a file "
       "split on a multi-character separator is read line by line, with no quoting. Drop "
       "'quote'."},
      {R"({"delimiter": ",", "header": "no"})",
       "files 'f': 'header' must be true or false, but it is a string."},
      {R"({"delimiter": ",", "columns": ["a"]})",
       "files 'f': 'columns' is set together with \"header\": true — the file's own header row "
       "would name the columns and 'columns' would be ignored. Set \"header\": false to name "
       "them here."},
      {R"({"delimiter": ",", "header": false})",
       "files 'f': \"header\": false needs 'columns' — a file with no header row has nothing to "
       "name its columns."},
      {R"({"delimiter": ",", "header": false, "columns": ["a", 1]})",
       "files 'f': every entry of 'columns' must be a column name, but one is a number."},
      {R"({"delimiter": ",", "header": false, "columns": []})",
       "files 'f': 'columns' is empty — a headerless file needs one name per column."},
      {R"({"delimiter": ",", "header": false, "columns": ["a", "b", "a"]})",
       "files 'f': 'columns' names 'a' twice — a spec asking for that column would always read "
       "the first one."},
      {R"({"delimiter": ",", "comment_prefix": ""})",
       "files 'f': 'comment_prefix' is empty — drop the key instead, an empty one matches every "
       "line."},
      {R"({"delimiter": ",", "prefix_strip": ["x"]})",
       "files 'f': 'prefix_strip' must be an object of column name → text, but it is a list."},
      // Kinds are checked over every entry before any emptiness.
      {R"({"delimiter": ",", "prefix_strip": {"a": "", "b": 3}})",
       "files 'f': 'prefix_strip' entry 'b' must be text, but it is a number."},
      {R"({"delimiter": ",", "prefix_strip": {"a": "", "b": "x"}})",
       "files 'f': 'prefix_strip' entry 'a' is empty — every cell starts with an empty prefix, "
       "so there is nothing to strip."},
      {R"({"delimiter": ",", "skip_lines": -1})",
       "files 'f': 'skip_lines' must be a whole number of lines that is not negative, but it is "
       "-1."},
      {R"({"delimiter": ",", "skip_lines": 1.5})",
       "files 'f': 'skip_lines' must be a whole number of lines that is not negative, but it is "
       "1.5."},
      {R"({"delimiter": ",", "skip_lines": "2"})",
       "files 'f': 'skip_lines' must be a whole number of lines, but it is a string."},
      {R"({"delimiter": ",", "encoding": "Shift-JIS"})",
       "files 'f': unknown encoding 'Shift-JIS' — this build decodes 'utf-8' (the default) and "
       "'latin-1'."},
  };
  // The left side is a std::string, so the comparison is by content and not by pointer. Streaming
  // the settings names the failing case, since all of them share this one line.
  for (const auto& [json, message] : cases) EXPECT_EQ(delimited_message(json), message) << json;

  // Encoding names match regardless of case, and hyphen, underscore and space are interchangeable:
  // "ISO_8859_1" and "latin 1" are both accepted.
  for (const char* name : {"UTF-8", "utf_8", "Latin-1", "ISO-8859-1", "ISO_8859_1", "latin 1"})
    EXPECT_EQ(delimited_message(std::string(R"({"delimiter": ",", "encoding": ")") + name + "\"}"),
              "")
        << name;
  // std::get throws if the reader returned a message, so refused settings fail the test here
  // instead of reaching the checks below.
  auto o = std::get<DelimitedOptions>(knobs::read_delimited_options(
      "f", spec_of(R"({"delimiter": "\t", "prefix_strip": {"b": "y:", "a": "x:"}})")));
  EXPECT_EQ(o.delimiter, "\t");
  // An unset quote does not switch quoting off: with a one-character delimiter the double quote
  // still works, as the "q" cell in LineCleaningAndCells shows.
  EXPECT_FALSE(o.quote);
  EXPECT_FALSE(o.columns);
  EXPECT_EQ(o.skip_lines, 0u);
  EXPECT_EQ(o.encoding, Encoding::Utf8);
  EXPECT_EQ(o.prefix_strip.front().first, "a");  // ascending key order
}

// Covers the sheet selector, the header row and unpivot. The unpivot cases go from a wrong kind
// through unknown, absent and empty keys to name clashes, because the output columns are the id
// columns plus name_to and value_to and their names must differ.
TEST(BlueprintKnobsTest, SheetSettings) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"sheet": true})",
       "files 'f': 'sheet' must be a sheet name, or its position counting from 0, but it is a "
       "boolean."},
      {R"({"sheet": -1})",
       "files 'f': 'sheet' must be a sheet name, or its position counting from 0, but it is -1."},
      {R"({"header_row": 0})",
       "files 'f': 'header_row' counts rows from 1, the way the spreadsheet does, so 0 is not a "
       "row. The first row is 1."},
      {R"({"unpivot": [1]})",
       "files 'f': 'unpivot' must be an object with 'id_columns', 'name_to' and 'value_to', but "
       "it is a list."},
      {R"({"unpivot": {"id_columns": ["id"], "name_to": "y", "value_to": "v", "x": 1}})",
       "files 'f': 'unpivot' has no key 'x' — it reads 'id_columns', 'name_to', 'value_to'."},
      {R"({"unpivot": {"name_to": "y", "value_to": "v"}})",
       "files 'f': 'unpivot' needs 'id_columns' — the columns that stay columns; every other "
       "column becomes rows."},
      {R"({"unpivot": {"id_columns": [], "name_to": "y", "value_to": "v"}})",
       "files 'f': 'unpivot' has an empty 'id_columns' — every column would become rows and no "
       "row would carry what it is about."},
      {R"({"unpivot": {"id_columns": ["a", "a"], "name_to": "y", "value_to": "v"}})",
       "files 'f': 'unpivot' names 'a' twice in 'id_columns'."},
      {R"({"unpivot": {"id_columns": ["a"], "value_to": "v"}})",
       "files 'f': 'unpivot' needs 'name_to' — it names an output column."},
      {R"({"unpivot": {"id_columns": ["a"], "name_to": "", "value_to": "v"}})",
       "files 'f': 'unpivot' has an empty 'name_to' — it names an output column."},
      {R"({"unpivot": {"id_columns": ["a"], "name_to": "v", "value_to": "v"}})",
       "files 'f': 'unpivot' gives 'name_to' and 'value_to' the same name 'v' — one column "
       "cannot hold both the header and the cell."},
      {R"({"unpivot": {"id_columns": ["a"], "name_to": "a", "value_to": "v"}})",
       "files 'f': 'unpivot' writes 'a', which is already an id column — the output would carry "
       "that name twice."},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(sheet_message(json), message) << json;
  // The two defaults count from different bases: sheet position 0 is the first sheet, while
  // header_row 1 is the first row.
  auto by_default = std::get<SheetOptions>(knobs::read_sheet_options("f", spec_of("{}")));
  EXPECT_EQ(std::get<std::uint64_t>(by_default.sheet), 0u);
  EXPECT_EQ(by_default.header_row, 1u);
  // A JSON string stays a name even when it looks like a number, so "0" asks for a sheet called 0
  // and not for the first sheet.
  auto named = std::get<SheetOptions>(knobs::read_sheet_options("f", spec_of(R"({"sheet": "0"})")));
  EXPECT_EQ(std::get<std::string>(named.sheet), "0");
}

// ---- delimited and CSV reading -------------------------------------------------------------

struct Files {
  // Owns the directory that the paths from write lie in. Tests keep the Files object in scope for
  // as long as they read those paths.
  TempDir dir{"bp_inputs_"};
  // Writes the bytes and returns the full path. Writing the same name again replaces the earlier
  // content, which load_delimited relies on because it reuses one file name.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir.path() + "/" + name;
    // Binary mode keeps CR, LF and invalid bytes exactly as given. The stream closes when the
    // function returns, so the content is on file before a reader opens it.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return path;
  }
};

// Runs one delimited load from bytes and settings to a table. If the load fails, the message goes
// to error when one is given and an empty table comes back; without error, a failure shows up only
// as a wrong row count in the caller. On success error is left as it was.
RowTable load_delimited(Files& files, const std::string& bytes, const std::string& settings,
                        std::string* error = nullptr) {
  const std::string path = files.write("d.txt", bytes);
  // Refused settings throw here, so error carries load failures and not mistakes in the settings.
  auto options = std::get<DelimitedOptions>(knobs::read_delimited_options("d", spec_of(settings)));
  DelimitedSource source("d.txt", path, options);
  auto r = source.load();
  if (auto* m = std::get_if<std::string>(&r)) {
    if (error) *error = *m;
    return {};
  }
  return std::get<RowTable>(r);
}

TEST(BlueprintDelimitedTest, LineCleaningAndCells) {
  Files files;
  // CRLF reads like LF; a byte-order mark is not part of the first name; blank lines (also a
  // lone CR) give no row, a line of blanks is one.
  RowTable t = load_delimited(files, "\xEF\xBB\xBFid\tname\r\n1\tx\r\n\r\n\r\n \r\n2\t\"q\"\r\n",
                              R"({"delimiter": "\t"})");
  EXPECT_EQ(t.columns, (std::vector<std::string>{"id", "name"}));
  ASSERT_EQ(t.row_count(), 3u);
  EXPECT_EQ(t.row_cells(0), (std::vector<std::string>{"1", "x"}));
  // The line holding one blank has a single field. That field keeps its blank as a real value, and
  // the absent second field is padded.
  EXPECT_EQ(t.row_cells(1), (std::vector<std::string>{" ", ""}));
  // A flag of 1 marks a missing cell. Its text reads as empty, so the flags are what tells a
  // missing cell from one with text.
  EXPECT_EQ(t.row_flags(1), (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(t.row_cells(2), (std::vector<std::string>{"2", "q"}));
  // Row numbers count data rows from 1 and not file lines, so the blank lines leave no gap.
  EXPECT_EQ(t.row_numbers, (std::vector<std::uint64_t>{1, 2, 3}));

  // Skipped lines are never decoded; comments are tested after decoding; the suffix goes once.
  t = load_delimited(files, "\xFF junk\nmore \xFE\na;b;\n#c;d\n #e;f\ng;h\n",
                     R"({"delimiter": ";", "skip_lines": 2, "comment_prefix": "#",
                         "line_suffix": ";"})");
  // The header line "a;b;" loses one suffix and becomes "a;b". Without that step a third, empty
  // column name would follow.
  EXPECT_EQ(t.columns, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(t.row_count(), 2u);
  // The comment prefix has to be the first character of the line. " #e;f" starts with a blank, so
  // it is a row, and the blank stays in its cell; "#c;d" is dropped.
  EXPECT_EQ(t.row_cells(0), (std::vector<std::string>{" #e", "f"}));
  EXPECT_EQ(t.row_cells(1), (std::vector<std::string>{"g", "h"}));

  // A multi-character delimiter splits lines and keeps quotes as text; prefixes go once, and a
  // field equal to its prefix is missing; empty extra fields are dropped, short rows padded.
  t = load_delimited(files, "k||v\n\"a\"||id:id:7||\nid:\n",
                     R"({"delimiter": "||", "prefix_strip": {"v": "id:", "k": "id:"}})");
  ASSERT_EQ(t.row_count(), 2u);
  // "id:id:7" loses one "id:" and keeps the other. The first cell does not start with its column's
  // prefix and is left alone, quotes included. The trailing || made a third, empty field, which is
  // dropped.
  EXPECT_EQ(t.row_cells(0), (std::vector<std::string>{"\"a\"", "id:7"}));
  EXPECT_EQ(t.row_cells(1), (std::vector<std::string>{"", ""}));
  // Two routes lead to a missing cell here: "id:" is nothing but its prefix, and the second field
  // is not in the line at all.
  EXPECT_EQ(t.row_flags(1), (std::vector<std::uint8_t>{1, 1}));

  // A headerless file with its own quote character.
  t = load_delimited(files, "'a,b',c\n", R"({"delimiter": ",", "quote": "'", "header": false,
                                            "columns": ["x", "y"]})");
  // With header false the first line is already data, so a file of one line gives one row.
  ASSERT_EQ(t.row_count(), 1u);
  EXPECT_EQ(t.row_cells(0), (std::vector<std::string>{"a,b", "c"}));
}

TEST(BlueprintDelimitedTest, QuotedFieldsOverLinesAreNotCleaned) {
  Files files;
  // Inside an open quoted field, blank lines, comment-like lines and the suffix belong to the
  // field; the line end the file has there is kept.
  RowTable t = load_delimited(files, "a,b;\n1,\"x\n\n# not a comment;\r\ny\";\n2,z;\n",
                              R"({"delimiter": ",", "comment_prefix": "#", "line_suffix": ";"})");
  ASSERT_EQ(t.row_count(), 2u);
  // The two LFs and the CRLF inside the quotes survive as written, and so does the semicolon after
  // "comment". The semicolon after the closing quote ends the line and is removed as the suffix.
  EXPECT_EQ(t.row_cells(0), (std::vector<std::string>{"1", "x\n\n# not a comment;\r\ny"}));
  EXPECT_EQ(t.row_cells(1), (std::vector<std::string>{"2", "z"}));
}

TEST(BlueprintDelimitedTest, EncodingsAndFailures) {
  Files files;
  RowTable t = load_delimited(files, "name\nCaf\xE9\n", R"({"delimiter": ",", "encoding": "latin-1"})");
  ASSERT_EQ(t.row_count(), 1u);
  // Byte E9 is é in Latin-1. Cells are held as UTF-8, so it comes back as the two bytes C3 A9.
  EXPECT_EQ(t.cell(0, 0), "Caf\xC3\xA9");
  std::string error;
  // The same bytes without a declared encoding are read as UTF-8, where E9 opens a three-byte
  // sequence that the line end cuts off. The message counts the line from 1 with the header
  // included, but the index from 0: C, a and f are 0 to 2.
  load_delimited(files, "name\nCaf\xE9\n", R"({"delimiter": ","})", &error);
  EXPECT_EQ(error,
            "delimited d.txt line 2: incomplete utf-8 byte sequence from index 3 — declare "
            "\"encoding\": \"latin-1\" if the file is not UTF-8.");
  load_delimited(files, "a\n\"open\n", R"({"delimiter": ","})", &error);
  EXPECT_EQ(error,
            "delimited row d.txt: field 1 opens a quote that is not closed before the end of the "
            "file");
  // Options built by hand skip read_delimited_options; the delimiter is the one member this test
  // sets.
  DelimitedOptions comma;
  comma.delimiter = ",";
  // The file is never written. The failure comes back from load as a message, with the label
  // "gone.txt" instead of the full path and the system's own error text at the end.
  DelimitedSource gone("gone.txt", files.dir.path() + "/gone.txt", comma);
  EXPECT_EQ(std::get<std::string>(gone.load()), "delimited open gone.txt: No such file or directory");
}

TEST(BlueprintCsvSourceTest, InvalidUtf8OnlyWhereRead) {
  Files files;
  const std::string path = files.write("c.csv", "a,b\n1,\xFF\n");
  CsvSource source("c.csv", path);
  // The positions in the message use different bases: the index within the cell counts from 0,
  // while the byte and the data row count from 1, and the header is not a data row.
  EXPECT_EQ(std::get<std::string>(source.load()),
            "CSV row c.csv: invalid utf-8 sequence of 1 bytes from index 0 in data row 1, column 'b'"
            " (the byte FF at byte 1 is not UTF-8); the graph keeps only UTF-8 text: save the file as UTF-8, or declare the input \"format\": \"delimited\" with \"encoding\": \"latin-1\"");
  std::vector<std::string> seen;
  // A false result means no error. Reading only column a succeeds although column b of the same
  // row holds a bad byte, so a cell is checked only when its column is asked for.
  EXPECT_FALSE(source.for_each_cell({"a"}, [&](std::size_t, std::string_view c) {
    seen.emplace_back(c);
    // Copies the text, so seen does not depend on how long the reader keeps the memory behind the
    // view.
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"1"}));
  // Asking for column b reaches the bad byte, and the result now holds an error.
  EXPECT_TRUE(source.for_each_cell({"b"}, [](std::size_t, std::string_view) { return true; }));
}

TEST(BlueprintCsvSourceTest, LargeUnquotedFilesReadLikeTheStream) {
  // A large file without quotes is read whole and cut into lines side by side; it must give
  // what the streaming reader gives (chunks always stream).
  Files files;
  std::string bytes = "\xEF\xBB\xBFid,name,n\r\n";
  for (int i = 0; i < 300000; ++i) {
    // Names repeat with period 97 while the ids are unique, so a row lost, doubled or moved shows
    // up in the comparison.
    bytes += std::to_string(i) + ",name " + std::to_string(i % 97);
    // Mixes line shapes, the first match deciding: row 0 ends in CRLF without its third field, row
    // 11 has an extra empty field and a blank line after it, row 13 ends in a lone CR, and row 1
    // is plain. Row 77 divides by both 7 and 11 and takes the CRLF form.
    bytes += i % 7 == 0 ? "\r\n" : i % 11 == 0 ? ",1,\n\n" : i % 13 == 0 ? "\r" : ",5\n";
  }
  CsvSource source("big.csv", files.write("big.csv", bytes));
  const RowTable whole = std::get<RowTable>(source.load());
  std::vector<std::string> streamed_columns;
  std::vector<std::vector<std::string>> streamed_rows;
  std::vector<std::vector<std::uint8_t>> streamed_flags;
  std::vector<std::uint64_t> streamed_numbers;
  // Moves the chunk reader out of the temporary result, so that it stays alive for the loop.
  // std::get throws if chunks returned an error instead.
  auto chunks = std::move(std::get<std::unique_ptr<RowChunks>>(source.chunks(100000)));
  while (auto c = chunks->next()) {
    // The reference points into c and lasts for one pass of the loop, so the rows are copied out
    // into the vectors above.
    RowTable& t = std::get<RowTable>(*c);
    streamed_columns = t.columns;
    for (std::size_t r = 0; r < t.row_count(); ++r) {
      streamed_rows.push_back(t.row_cells(r));
      streamed_flags.push_back(t.row_flags(r));
      streamed_numbers.push_back(t.row_numbers[r]);
    }
  }
  // The exact count also proves that a lone CR ends a row: otherwise row 13 would run into row 14
  // and the total would fall short.
  ASSERT_EQ(whole.row_count(), 300000u);
  EXPECT_EQ(whole.columns, (std::vector<std::string>{"id", "name", "n"}));
  EXPECT_EQ(whole.columns, streamed_columns);
  for (std::size_t r = 0; r < whole.row_count(); ++r) {
    // ASSERT stops at the first differing row; EXPECT could report hundreds of thousands of them.
    ASSERT_EQ(whole.row_cells(r), streamed_rows[r]) << r;
    ASSERT_EQ(whole.row_flags(r), streamed_flags[r]) << r;
  }
  // Numbers from the later chunks must go on from the earlier ones. If a chunk restarted at 1,
  // this comparison would fail.
  EXPECT_EQ(whole.row_numbers, streamed_numbers);
  // A bad byte in a cell is found there too.
  bytes += "1,\xFF,2\n";
  CsvSource bad("bad.csv", files.write("bad.csv", bytes));
  EXPECT_EQ(std::get<std::string>(bad.load()),
            "CSV row bad.csv: invalid utf-8 sequence of 1 bytes from index 0 in data row 300001, "
            "column 'name' (the byte FF at byte 1 is not UTF-8); the graph keeps only UTF-8 text: save the file as UTF-8, or declare the input \"format\": \"delimited\" with \"encoding\": \"latin-1\"");
}

// ---- typing ----------------------------------------------------------------------------------

RowTable table_of(std::vector<std::string> columns, std::vector<std::vector<std::string>> rows) {
  RowTable t;
  t.columns = std::move(columns);
  std::uint64_t n = 0;
  // Rows are numbered from 1 in the order given. An empty text becomes a missing cell, which the
  // flag checks in TableCopiesWriteTheirOwnCells depend on.
  for (auto& r : rows) t.push_text_row(std::move(r), ++n);
  return t;
}

TEST(BlueprintTypingTest, IntegersAreReadExactly) {
  // No value means the text is not exactly an int64. "0012.500e1" is 12.5 times 10, so 125, while
  // "1e-1" leaves a fraction. 9223372036854775807.0 needs exact digits: as a double it would round
  // up to 2^63 and leave the range. Zero stays zero under a huge exponent.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2.000", 2},        {"1.5e3", 1500},  {"100e-2", 1},   {"0012.500e1", 125},
      {"-.5e1", -5},       {"0e999999999999", 0},             {"1.5", std::nullopt},
      {"1e-1", std::nullopt},                {"1e19", std::nullopt},
      {"9223372036854775807.0", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808.000", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt}, {"1e", std::nullopt}, {".", std::nullopt},
      {"1.2.3", std::nullopt},               {"123456789012345678901234567e-10", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(typing::integer::parse_integer_cell(text), expected) << text;
}

// Runs the two steps of inference on a single column: the cells vote into v, then the votes are
// turned into a kind. Nothing is declared, so the texts alone decide.
ColumnKind inferred(std::vector<std::string> cells) {
  std::vector<std::vector<std::string>> rows;
  for (auto& c : cells) rows.push_back({c});
  RowTable t = table_of({"c"}, rows);
  typing::TypeVotes v;
  typing::vote_column(v, t, 0);
  return typing::kind_from_votes(v);
}

TEST(BlueprintTypingTest, VotesAndColumns) {
  // A blank cell casts no vote against the integers; it counts as missing.
  EXPECT_EQ(inferred({"1", "2", " "}), ColumnKind::Int64);
  EXPECT_EQ(inferred({"1", "2.5"}), ColumnKind::Float64);
  EXPECT_EQ(inferred({"1", "x"}), ColumnKind::String);
  EXPECT_EQ(inferred({"true", "FALSE"}), ColumnKind::Boolean);
  // nan and inf are read as floats, and one of them is enough to move the column off integer, even
  // beside a cell with a whole value such as 1e3.
  EXPECT_EQ(inferred({"nan", "inf", "1e3"}), ColumnKind::Float64);
  EXPECT_EQ(inferred({"+"}), ColumnKind::String);
  // With no filled cell there is nothing to decide on, and the column falls back to text.
  EXPECT_EQ(inferred({"", ""}), ColumnKind::String);
  // Booleans among numbers stay text rather than losing the booleans.
  EXPECT_EQ(inferred({"true", "1"}), ColumnKind::String);

  // The header carries "n" twice on purpose. A request for "n" takes the first such column, so the
  // values below come from "12.0" and not from "other".
  RowTable t = table_of({"n", "d", "s", "l", "n"},
                        {{"12.0", "2024-03-05 12:34:56", " a ", "[\"a\",\"b\"]", "other"},
                         {"12.5", "1700000000000", "", "a|b", ""},
                         {" 7 ", "20240305", "x", "42", ""}});
  DataFrame frame;
  std::vector<typing::ListCellWarning> lists;
  std::vector<typing::UntypedCells> untyped;
  TextOrderedMap declared;
  declared.insert_or_assign("n", "int");
  declared.insert_or_assign("d", "datetime");
  declared.insert_or_assign("l", "list");
  declared.insert_or_assign("s", "Integer");  // not a type name: inferred
  // A false result means no error. Cells that do not fit their declared type are not errors: they
  // become missing and are recorded in untyped, a pointer that other calls here leave out.
  ASSERT_FALSE(typing::infer_columns(frame, t, {"n", "d", "s", "l"}, declared, {}, lists, &untyped));
  EXPECT_EQ(frame.value_by_name(0, "n"), Value::int64(12));
  EXPECT_FALSE(frame.value_by_name(1, "n"));
  // Blanks around a number are ignored when it is typed, while the text column further down keeps
  // " a " with its blanks.
  EXPECT_EQ(frame.value_by_name(2, "n"), Value::int64(7));
  // A declared datetime keeps its time of day; milliseconds since the epoch are that instant.
  EXPECT_EQ(frame.value_by_name(0, "d"),
            Value::timestamp(Timestamp{*Date::from_civil(2024, 3, 5), 12 * 3600 + 34 * 60 + 56, 0}));
  // 1700000000000 ms is 1700000000 s, which is 19675 whole days (2023-11-14) and 80000 s, so
  // 22:13:20.
  EXPECT_EQ(frame.value_by_name(1, "d"),
            Value::timestamp(Timestamp{*Date::from_civil(2023, 11, 14), 22 * 3600 + 13 * 60 + 20, 0}));
  EXPECT_FALSE(frame.value_by_name(2, "d"));  // a compact date is not milliseconds
  EXPECT_EQ(frame.column_kind("s"), ColumnKind::String);
  EXPECT_EQ(frame.value_by_name(0, "s"), Value::string(" a "));
  EXPECT_FALSE(frame.value_by_name(1, "s"));
  EXPECT_EQ(frame.value_by_name(0, "l"), Value::list({Value::string("a"), Value::string("b")}));
  // A cell that is not a JSON array becomes a list of one element, and the element is still typed:
  // "42" gives the integer 42.
  EXPECT_EQ(frame.value_by_name(2, "l"), Value::list({Value::int64(42)}));
  // Only "a|b" is recorded, because it holds a character that may have been meant as a separator.
  // It is kept as one element, and the warning tells the user so; "42" has no such character.
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].column, "l");
  // Recorded rows count from 1, so the second row is 2, while value_by_name counts from 0.
  EXPECT_EQ(lists[0].first_row, 2u);
  EXPECT_EQ(lists[0].first_sample, "a|b");
  // One entry per column with unreadable cells: "12.5" is no integer, and "20240305" is not taken
  // as a datetime.
  ASSERT_EQ(untyped.size(), 2u);
  EXPECT_EQ(untyped[0].column, "n");
  EXPECT_EQ(untyped[0].first_sample, "12.5");
  EXPECT_EQ(untyped[1].column, "d");
  EXPECT_EQ(typing::untyped_cell_warnings("node 'P'", untyped)[0],
            "node 'P': column 'n' is typed int but 1 cell(s) cannot be read as int; each was "
            "stored as missing. First at row 2: '12.5'.");

  DataFrame untouched;
  EXPECT_EQ(*typing::infer_columns(untouched, t, {"n", "zz"}, {}, {}, lists),
            "Column 'zz' not found in CSV (available: [\"n\", \"d\", \"s\", \"l\", \"n\"])");
  // "n" exists and comes before "zz" in the request, yet no column was added: the unknown name is
  // found before the frame is touched.
  EXPECT_EQ(untouched.column_count(), 0u);
  TextOrderedMap renames;
  // Maps source column d to output name n. The request also holds the real n, so both would get
  // one name, and the second is refused.
  renames.insert_or_assign("d", "n");
  EXPECT_EQ(*typing::infer_columns(untouched, t, {"n", "d"}, {}, renames, lists),
            "add_column failed: Column n already exists");
}

// A large table is typed in stretches of rows side by side: a cell far down the table still
// decides its column's kind, and the records keep the first cell of the whole column and the
// count over every stretch, as one pass down the rows gives them.
TEST(BlueprintTypingTest, LargeTablesTypeLikeOnePass) {
  const std::size_t n = 100000;
  std::vector<std::vector<std::string>> rows;
  rows.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    const std::string i = std::to_string(r);
    // Puts the deciding cells far from the start: text at 90000, a change from booleans to numbers
    // at 50000, bad integers at 40000, 70000 and 99999, and separator-like lists at 65000 and
    // 80000. Stretches typed on their own would disagree about them.
    rows.push_back({i, r == 90000 ? "x" : i, r < 50000 ? "true" : "1", i,
                    r == 70000 || r == 40000 || r == 99999 ? "bad" + i : i,
                    r == 65000 || r == 80000 ? "a;" + i : "[" + i + "]"});
  }
  RowTable t = table_of({"int", "late_text", "bool_then_int", "float", "declared", "list"}, rows);
  // Row and column count from 0, so this is the float column in the second-to-last row, the single
  // cell there that is not whole.
  t.set_cell(99998, 3, "0.5");
  TextOrderedMap declared;
  declared.insert_or_assign("declared", "int");
  declared.insert_or_assign("list", "list");
  DataFrame frame;
  std::vector<typing::ListCellWarning> lists;
  std::vector<typing::UntypedCells> untyped;
  ASSERT_FALSE(typing::infer_columns(frame, t, t.columns, declared, {}, lists, &untyped));
  EXPECT_EQ(frame.column_kind("int"), ColumnKind::Int64);
  EXPECT_EQ(frame.column_kind("late_text"), ColumnKind::String);
  // Each half alone is a clean boolean or integer column. Text comes out only if the votes of all
  // stretches are added up before the kind is chosen.
  EXPECT_EQ(frame.column_kind("bool_then_int"), ColumnKind::String);
  EXPECT_EQ(frame.column_kind("float"), ColumnKind::Float64);
  EXPECT_EQ(frame.value_by_name(99998, "float"), Value::float64(0.5));
  // Each id equals its row index, so the right value in the last row shows that the stretches were
  // joined in order.
  EXPECT_EQ(frame.value_by_name(n - 1, "int"), Value::int64(static_cast<std::int64_t>(n - 1)));
  EXPECT_EQ(frame.value_by_name(90000, "late_text"), Value::string("x"));
  EXPECT_FALSE(frame.value_by_name(40000, "declared"));
  ASSERT_EQ(untyped.size(), 1u);
  EXPECT_EQ(untyped[0].count, 3u);
  // Index 40000 is row 40001 when counted from 1. The earliest row has to win whichever stretch
  // finishes first.
  EXPECT_EQ(untyped[0].first_row, 40001u);
  EXPECT_EQ(untyped[0].first_sample, "bad40000");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].count, 2u);
  EXPECT_EQ(lists[0].first_row, 65001u);
  EXPECT_EQ(lists[0].first_sample, "a;65000");
}

// A copy shares the texts already held and writes its own; the original keeps its cells.
TEST(BlueprintTypingTest, TableCopiesWriteTheirOwnCells) {
  RowTable t = table_of({"a", "b"}, {{"1", "x"}, {"2", ""}});
  RowTable copy = t;
  copy.set_cell(0, 0, "changed");
  copy.set_missing(0, 1);
  // A new column starts out missing in the rows already there, so row 0 reads as empty with flag 1
  // until it is written.
  const std::size_t added = copy.add_column("c");
  copy.set_cell(1, added, "new");
  // Written after the copy was taken, this must not reach the copy, whose cell there stays
  // missing. The sharing has to hold in both directions.
  t.set_cell(1, 1, "filled");
  EXPECT_EQ(t.row_cells(0), (std::vector<std::string>{"1", "x"}));
  EXPECT_EQ(t.row_cells(1), (std::vector<std::string>{"2", "filled"}));
  EXPECT_EQ(copy.row_cells(0), (std::vector<std::string>{"changed", "", ""}));
  EXPECT_EQ(copy.row_flags(0), (std::vector<std::uint8_t>{0, 1, 1}));
  EXPECT_EQ(copy.row_cells(1), (std::vector<std::string>{"2", "", "new"}));
  EXPECT_EQ(copy.row_flags(1), (std::vector<std::uint8_t>{0, 1, 0}));
  // A slice outlives its table.
  RowTable tail = [] {
    RowTable big = table_of({"v"}, {{"p"}, {"q"}, {"r"}});
    big.set_cell(2, 0, std::string(100000, 'z'));
    // The range is half-open: rows 1 and 2 are taken and 3 is not. big is destroyed on return, so
    // the slice must itself keep the texts alive, the 100000-byte one included.
    return big.slice(1, 3);
  }();
  EXPECT_EQ(tail.cell(0, 0), "q");
  EXPECT_EQ(tail.cell(1, 0), std::string(100000, 'z'));
  // A slice keeps the row numbers of its source instead of counting from 1 again, so messages
  // still point to the original row.
  EXPECT_EQ(tail.row_numbers, (std::vector<std::uint64_t>{2, 3}));
}

TEST(BlueprintTypingTest, ListCells) {
  RowTable t = table_of({"l"}, {{"[1, 2.5, null, [3]]"}, {"x"}, {"\"a,b\""}, {"  "}});
  DataFrame frame;
  std::vector<typing::ListCellWarning> lists;
  TextOrderedMap declared;
  declared.insert_or_assign("l", "array");
  ASSERT_FALSE(typing::infer_columns(frame, t, {"l"}, declared, {}, lists));
  // null stays in the list as an element, so positions do not shift. A nested array is not opened
  // up but kept as its JSON text.
  EXPECT_EQ(frame.value_by_name(0, "l"),
            Value::list({Value::int64(1), Value::float64(2.5), Value::null(), Value::string("[3]")}));
  EXPECT_EQ(frame.value_by_name(1, "l"), Value::list({Value::string("x")}));
  // A quoted JSON string is unquoted and kept whole as one element; its comma does not split it,
  // though it does lead to the warning below.
  EXPECT_EQ(frame.value_by_name(2, "l"), Value::list({Value::string("a,b")}));
  // A blank cell is missing and not an empty list.
  EXPECT_FALSE(frame.value_by_name(3, "l"));
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].first_row, 3u);
}

// ---- XLSX --------------------------------------------------------------------------------------

// A workbook of the given parts, written with libzip.
void write_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& parts) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // The ASSERT macros return from this function only, which is why it returns void. A caller goes
  // on after a failure here.
  ASSERT_NE(z, nullptr);
  for (const auto& [name, body] : parts) {
    // The final 0 tells libzip not to free the buffer. It does not copy it either and reads it in
    // zip_close, so parts must stay alive until then.
    zip_source_t* src = zip_source_buffer(z, body.data(), body.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  // The archive is written at this point; the calls before it only queue the entries.
  ASSERT_EQ(zip_close(z), 0);
}

// Builds the workbook part. Sheet i gets relationship id rId(i+1), which must match the ids that
// rels_xml writes. Names go in unescaped, so they must hold no XML special characters.
std::string workbook_xml(bool date1904, const std::vector<std::string>& sheets) {
  std::string s = R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)";
  if (date1904) s += R"(<workbookPr date1904="1"/>)";
  s += "<sheets>";
  for (std::size_t i = 0; i < sheets.size(); ++i)
    s += "<sheet name=\"" + sheets[i] + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"rId" +
         std::to_string(i + 1) + "\"/>";
  return s + "</sheets></workbook>";
}

// Links rId1 to rIdN with worksheets/s1.xml to sN.xml. Targets are relative to xl/, so the sheet
// parts must be stored as xl/worksheets/sN.xml.
std::string rels_xml(std::size_t n) {
  std::string s = R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  // Listed in reverse, so that sheet order must come from the workbook.
  for (std::size_t i = n; i >= 1; --i)
    s += "<Relationship Id=\"rId" + std::to_string(i) + "\" Target=\"worksheets/s" +
         std::to_string(i) + ".xml\"/>";
  return s + "</Relationships>";
}

// A cell's s attribute is an index into cellXfs: 0 is general, 1 the built-in date format 14, 2 a
// date and time with milliseconds, and 3 a plain number format whose quoted text contains the
// letters d and y.
const char* kStyles = R"(<?xml version="1.0"?><styleSheet><numFmts><numFmt numFmtId="164" formatCode="yyyy\-mm\-dd hh:mm:ss.000"/><numFmt numFmtId="165" formatCode="&quot;day&quot; 0.00"/></numFmts><cellXfs><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/><xf numFmtId="165"/></cellXfs></styleSheet>)";

std::string sheet_xml(const std::string& rows) {
  return R"(<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
         rows + "</sheetData></worksheet>";
}

// Loads one sheet under the given settings. Tests can lower bound to reach the size limit with a
// small file.
std::variant<LoadedSheet, std::string> load(const std::string& path, const std::string& settings,
                                            std::uint64_t bound = xlsx::kMaxEntryBytes) {
  auto options = std::get<SheetOptions>(knobs::read_sheet_options("w", spec_of(settings)));
  return xlsx::load_sheet(path, "w.xlsx", options, bound);
}

TEST(BlueprintXlsxTest, CellsKindsErrorsAndDates) {
  for (const bool date1904 : {false, true}) {
    Files files;
    // The 1904 date system starts 1462 days after the 1900 one. Lowering the serials by that much
    // keeps the dates the same, so one set of expected values serves both passes.
    const int shift = date1904 ? 1462 : 0;
    // fmt prints the shortest text that reads back as the same double. std::to_string would cut to
    // six decimals, which is up to about 43 ms of a day and would spoil the time checks.
    const auto serial = [&](double s) { return fmt::format("{}", s - shift); };
    // Serial 45356 is 2024-03-05, and .604166… of a day is 14:30. Row 5 adds half a second. Row 3
    // is left out of the XML, and the three cells of column C are errors.
    const std::string rows =
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"inlineStr\"><is><t> when "
        "</t></is></c><c r=\"C1\" t=\"s\"><v>1</v></c><c r=\"D1\" t=\"inlineStr\"><is><t>  </t></is></c></row>"
        "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\" s=\"1\"><v>" + serial(45356) +
        "</v></c><c r=\"C2\" t=\"e\"><v>#N/A</v></c></row>"
        "<row r=\"4\"><c r=\"A4\"><v>2.0</v></c><c r=\"B4\" s=\"2\"><v>" + serial(45356.604166666664) +
        "</v></c><c r=\"C4\" t=\"e\"><v>#DIV/0!</v></c></row>"
        "<row r=\"5\"><c r=\"A5\"><v>3</v></c><c r=\"B5\" s=\"2\"><v>" +
        serial(45356.60416666667 + 0.5 / 86400) + "</v></c><c r=\"C5\" t=\"e\"><v>#N/A</v></c></row>";
    const std::string path = files.dir.path() + "/w.xlsx";
    write_zip(path, {{"xl/workbook.xml", workbook_xml(date1904, {"Data"})},
                     {"xl/_rels/workbook.xml.rels", rels_xml(1)},
                     {"xl/styles.xml", kStyles},
                     {"xl/sharedStrings.xml",
                      R"(<sst><si><t>n</t></si><si><r><t>v</t></r><r><t>al</t></r><rPh><t>x</t></rPh></si></sst>)"},
                     {"xl/worksheets/s1.xml", sheet_xml(rows)}});
    auto r = load(path, "{}");
    // The streamed std::get is evaluated only when the assertion fails, so it does not throw on a
    // sheet that loaded.
    ASSERT_TRUE(std::holds_alternative<LoadedSheet>(r)) << std::get<std::string>(r);
    const LoadedSheet& s = std::get<LoadedSheet>(r);
    // The blank header cell D1 names no column: a value under it is refused, not dropped.
    {
      std::string with_d2 = rows;
      const std::string end_of_c2 = "<v>#N/A</v></c></row>";
      // find stops at the first match, in row 2, though row 5 ends with the same text. Taking off
      // 6, the length of "</row>", puts the new cell just inside the row.
      with_d2.insert(with_d2.find(end_of_c2) + end_of_c2.size() - 6, "<c r=\"D2\"><v>9</v></c>");
      const std::string refused_path = files.dir.path() + "/w2.xlsx";
      write_zip(refused_path,
                {{"xl/workbook.xml", workbook_xml(date1904, {"Data"})},
                 {"xl/_rels/workbook.xml.rels", rels_xml(1)},
                 {"xl/styles.xml", kStyles},
                 {"xl/sharedStrings.xml",
                  R"(<sst><si><t>n</t></si><si><r><t>v</t></r><r><t>al</t></r><rPh><t>x</t></rPh></si></sst>)"},
                 {"xl/worksheets/s1.xml", sheet_xml(with_d2)}});
      EXPECT_EQ(std::get<std::string>(load(refused_path, "{}")),
                "xlsx w.xlsx sheet 'Data' row 2: column D (position 4) holds a value, but its "
                "header cell in row 1 is blank — name the column in the header row, or clear its "
                "cells");
    }
    // Header names are trimmed, so " when " becomes "when". "val" is joined from two text runs of
    // one shared string, and its phonetic part "x" is left out.
    EXPECT_EQ(s.table.columns, (std::vector<std::string>{"n", "when", "val"}));
    ASSERT_EQ(s.table.row_count(), 4u);  // the empty row 3 included
    EXPECT_EQ(s.table.row_cells(0), (std::vector<std::string>{"1", "2024-03-05", ""}));
    EXPECT_EQ(s.table.row_flags(1), (std::vector<std::uint8_t>{1, 1, 1}));
    // "2.0" is written as "2", and the slightly inexact serial is rounded to a full 14:30:00. The
    // next row shows that a real half second survives the rounding.
    EXPECT_EQ(s.table.row_cells(2), (std::vector<std::string>{"2", "2024-03-05T14:30:00", ""}));
    EXPECT_EQ(s.table.row_cells(3), (std::vector<std::string>{"3", "2024-03-05T14:30:00.500", ""}));
    EXPECT_EQ(s.declared_types.at("n"), ColumnKind::Int64);
    // Cells with a time of day make a date-time column: a date column would drop the times.
    EXPECT_EQ(s.declared_types.at("when"), ColumnKind::Timestamp);
    // The column holds nothing but errors, so there is no value to take a type from.
    EXPECT_FALSE(s.declared_types.contains("val"));
    // One warning stands for the whole column: it names the first error cell and counts all three,
    // the #DIV/0! among them.
    EXPECT_EQ(s.warnings, (std::vector<std::string>{
                              "xlsx w.xlsx sheet 'Data' column 'val': cell C2 is #N/A (3 cells in "
                              "this column); stored as null"}));
  }
}

TEST(BlueprintXlsxTest, SheetsHeaderRowsUnpivotAndDamage) {
  Files files;
  const std::string path = files.dir.path() + "/w.xlsx";
  // The first sheet starts at row 3 and its C4 is absent; the second sheet has no rows. The styles
  // and shared strings parts are left out, and the sheet loads without them.
  write_zip(path,
            {{"xl/workbook.xml", workbook_xml(false, {"Data", "Notes"})},
             {"xl/_rels/workbook.xml.rels", rels_xml(2)},
             {"xl/worksheets/s1.xml",
              sheet_xml("<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t>id</t></is></c><c r=\"B3\"><v>2020</v></c><c r=\"C3\"><v>2021</v></c></row>"
                        "<row r=\"4\"><c r=\"A4\"><v>7</v></c><c r=\"B4\"><v>10</v></c></row>")},
             {"xl/worksheets/s2.xml", sheet_xml("")}});
  EXPECT_EQ(std::get<std::string>(load(path, R"({"sheet": 2})")),
            "xlsx w.xlsx: no sheet at position 2 (counting from 0) — it has 'Data', 'Notes'.");
  EXPECT_EQ(std::get<std::string>(load(path, R"({"sheet": "data"})")),
            "xlsx w.xlsx: no sheet named 'data' — it has 'Data', 'Notes'.");
  EXPECT_EQ(std::get<std::string>(load(path, "{}")),
            "xlsx w.xlsx sheet 'Data': 'header_row' is 1, but the sheet's rows with content are "
            "3–4.");
  // With the last filled row as header there is no data below it, and the result is an empty table
  // instead of an error.
  auto last = std::get<LoadedSheet>(load(path, R"({"header_row": 4})"));
  EXPECT_EQ(last.table.row_count(), 0u);
  auto wide = load(path, R"({"header_row": 3, "unpivot": {"id_columns": ["id"], "name_to": "year",
                                                          "value_to": "v"}})");
  ASSERT_TRUE(std::holds_alternative<LoadedSheet>(wide)) << std::get<std::string>(wide);
  const RowTable& t = std::get<LoadedSheet>(wide).table;
  EXPECT_EQ(t.columns, (std::vector<std::string>{"id", "year", "v"}));
  ASSERT_EQ(t.row_count(), 1u);
  // Row 7 has a value under 2020 and none under 2021, so unpivoting gives one row; an empty cell
  // makes none. The numeric header 2020 becomes the text in the "year" column.
  EXPECT_EQ(t.row_cells(0), (std::vector<std::string>{"7", "2020", "10"}));
  EXPECT_EQ(t.row_numbers[0], 1u);
  EXPECT_EQ(std::get<std::string>(load(path, R"({"header_row": 3, "unpivot": {"id_columns":
                                                  ["key"], "name_to": "y", "value_to": "v"}})")),
            "xlsx w.xlsx sheet 'Data': 'unpivot' names id column 'key', which the header row does "
            "not have — it has 'id', '2020', '2021'.");

  // Damaged and hostile files.
  EXPECT_TRUE(std::get<std::string>(load(files.write("bad.xlsx", "not a zip"), "{}"))
                  .starts_with("xlsx open w.xlsx: "));
  const std::string dtd = files.dir.path() + "/dtd.xlsx";
  write_zip(dtd, {{"xl/workbook.xml",
                   "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY a \"aaaaaaaaaa\">]><workbook/>"}});
  // The declaration alone is enough for a refusal; the entity it defines is never used in the
  // document.
  EXPECT_EQ(std::get<std::string>(load(dtd, "{}")),
            "xlsx open w.xlsx: part 'xl/workbook.xml' holds a document type declaration");
  // An entry that inflates past the bound is refused, not read.
  const std::string bomb = files.dir.path() + "/bomb.xlsx";
  // The 5000 blanks put the sheet part over the 4096 bytes passed below, while the workbook and
  // relationship parts stay under it, so the message names the sheet.
  write_zip(bomb, {{"xl/workbook.xml", workbook_xml(false, {"S"})},
                   {"xl/_rels/workbook.xml.rels", rels_xml(1)},
                   {"xl/worksheets/s1.xml", sheet_xml(std::string(5000, ' '))}});
  EXPECT_EQ(std::get<std::string>(load(bomb, "{}", 4096)),
            "xlsx w.xlsx sheet 'S': part 'xl/worksheets/s1.xml' inflates to more than 4096 bytes");

  XlsxSource source("w.xlsx", path, SheetOptions{});
  EXPECT_TRUE(source.warnings().empty());  // never starts a load
  // The default header row 1 lies above this sheet's content in rows 3 and 4, so the load fails.
  // declared_types must then still be empty.
  EXPECT_TRUE(std::holds_alternative<std::string>(source.load()));
  EXPECT_TRUE(source.declared_types().empty());
}

}  // namespace
}  // namespace tovlex::blueprint
