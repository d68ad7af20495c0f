// The Cypher result text (preview cells, CSV inline and as a file), the representation facts,
// the navigation directory, the envelope's JSON form and its output schema.
#include "mcp_server/tools/cypher_result.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "engine/datatypes/prop_map.h"
#include "engine/util/temp_dir.h"
#include "mcp_server/tools/cypher_result_text.h"

namespace tovlex::mcp_server {
namespace {

using nlohmann::json;

// Days count from 1970-01-01 and seconds count within that day, so ts(0, 3723, 0) is 01:02:03 on
// the first day (3600 + 120 + 3).
Timestamp ts(std::int32_t days, std::uint32_t seconds, std::uint32_t nanos) {
  Timestamp t;
  t.date.days = days;
  t.seconds = seconds;
  t.nanos = nanos;
  return t;
}

TEST(CypherPreviewCells, TextOfEachKind) {
  // The fraction is written with three digits when whole milliseconds are enough and with six for
  // 1000 ns, which is one microsecond. A point prints its second member first. A bare string goes
  // out raw, tab and newline included, but the same kind of value inside a list is quoted as JSON.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::int64(-42), "-42"},
      {Value::unique_id(7), "7"},
      {Value::float64(2.0), "2"},
      {Value::float64(0.1), "0.1"},
      {Value::float64(1e21), "1000000000000000000000"},
      {Value::float64(std::nan("")), "NaN"},
      {Value::float64(-INFINITY), "-inf"},
      {Value::string("tab\there\nline"), "tab\there\nline"},
      {Value::boolean(true), "true"},
      {Value::date_time(Date{19783}), "2024-03-01"},
      {Value::timestamp(ts(0, 3723, 0)), "1970-01-01T01:02:03"},
      {Value::timestamp(ts(0, 3723, 500000000)), "1970-01-01T01:02:03.500"},
      {Value::timestamp(ts(0, 3723, 1000)), "1970-01-01T01:02:03.000001"},
      {Value::point(Point{59.5, 10.25}), "POINT(10.25 59.5)"},
      {Value::null(), "null"},
      {Value::node_ref(3), "node[3]"},
      {Value::duration(Duration{1, 2, -3}), "duration(M=1, D=2, S=-3)"},
      {Value::list({Value::int64(1), Value::string("a")}), R"([1,"a"])"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(preview_cell_text(value), want);
}

// Every cell of a row holds the row's 1-based number, so a test can tell from the last line of a
// rendering which row it stopped at. With zero rows the columns are still set.
cypher::QueryResult table(std::vector<std::string> columns, std::size_t rows) {
  cypher::QueryResult r;
  r.columns = std::move(columns);
  for (std::size_t i = 0; i < rows; ++i) {
    std::vector<Value> row;
    for (std::size_t c = 0; c < r.columns.size(); ++c) row.push_back(Value::int64(static_cast<std::int64_t>(i + 1)));
    r.rows.push_back(std::move(row));
  }
  return r;
}

TEST(CypherResultText, PreviewHeaderAndRows) {
  EXPECT_EQ(render_cypher_text(table({"a"}, 0), false, {}), "No results.");
  // Fifteen rows is the largest result shown whole, so the header carries no "showing first" note.
  // The sixteenth row in the next case adds the note and is itself left out, while the count still
  // gives the full 16.
  const std::string fifteen = render_cypher_text(table({"a", "b"}, 15), false, {});
  EXPECT_TRUE(fifteen.starts_with("15 row(s):\na\tb\n1\t1\n"));
  EXPECT_TRUE(fifteen.ends_with("\n15\t15\n"));
  const std::string sixteen = render_cypher_text(table({"a"}, 16), false, {});
  EXPECT_TRUE(sixteen.starts_with("16 row(s) (showing first 15):\na\n1\n"));
  EXPECT_TRUE(sixteen.ends_with("\n15\n"));
}

TEST(CypherResultText, DiagnosticsSuffix) {
  cypher::QueryResult r = table({"a"}, 1);
  EXPECT_EQ(diagnostics_text_suffix(r), "");
  r.ensure_diagnostics().warnings = {"first", "second"};
  // The suffix opens with its own newline. A preview already ends its last row with one, so a
  // blank line separates the rows from the diagnostics.
  EXPECT_EQ(diagnostics_text_suffix(r), "\nwarnings:\n  - first\n  - second\n");
  // With the list emptied but the diagnostics object still present, the warnings heading has to
  // vanish as well, leaving the retrieval line alone.
  r.diagnostics->warnings.clear();
  // The missing fallback reason must appear as an explicit null in the JSON, not as an absent key.
  r.diagnostics->retrieval.push_back(cypher::RetrievalRoute{"auto", "exact", std::nullopt, "emb"});
  EXPECT_EQ(diagnostics_text_suffix(r),
            "\nretrieval: "
            R"([{"actual_mode":"exact","fallback_reason":null,"requested_policy":"auto","store":"emb"}])"
            "\n");
  EXPECT_TRUE(render_cypher_text(r, false, {}).ends_with("\n1\n\nretrieval: [{\"actual_mode\":\"exact\","
                                                       "\"fallback_reason\":null,\"requested_policy\":"
                                                       "\"auto\",\"store\":\"emb\"}]\n"));
}

TEST(CsvRecords, CountsRecordsOutsideQuotes) {
  // LF, CRLF and a lone CR each end one record, and text after the last line end counts as a
  // record too. An empty line is a record, so "a\n\n" gives 2. Line ends inside quotes do not
  // count, and a doubled quote does not close the field: in the last case the third quote after
  // the a closes it, so the newline ends record one.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"", 0},
      {"a", 1},
      {"a\n", 1},
      {"a\nb", 2},
      {"a\r\nb\r\n", 2},
      {"a\rb\r", 2},
      {"a\n\n", 2},
      {"\"x\ny\"\n", 1},
      {"\"say \"\"hi\"\"\nthere\",2\n3\n", 2},
      {"\"a\"\"\"\n1\n", 2},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(scan_csv_records(text).records, want) << text;
  // The second argument asks for the byte offset just past that many records. "h\n1\n" is 4 bytes,
  // and the CRLF form is 3 + 3 = 6, so a cut made there keeps the whole line end.
  EXPECT_EQ(scan_csv_records("h\n1\n2\n", 2).end_of_mark, 4u);
  EXPECT_EQ(scan_csv_records("h\r\n1\r\n", 2).end_of_mark, 6u);
  // The header is not a data row. Empty text has no header to subtract, and the unsigned count
  // must stay at 0 instead of wrapping.
  EXPECT_EQ(csv_data_rows(""), 0u);
  EXPECT_EQ(csv_data_rows("h\n"), 0u);
}

// One header line comes on top of the numbered rows, so csv_of(200) holds 201 records but 200 data
// rows.
std::string csv_of(std::size_t rows) {
  std::string out = "x\n";
  for (std::size_t i = 1; i <= rows; ++i) out += std::to_string(i) + "\n";
  return out;
}

TEST(CsvInline, WholeUpTo200RowsThenTruncated) {
  const CsvHttpStatus none = CsvHttpStatus::not_configured();
  const CsvHttpStatus disabled = CsvHttpStatus::disabled("/tmp/d", "csv_http_server: bind 127.0.0.1:80 failed");
  const std::string two_hundred = csv_of(200);
  // Exactly 200 rows still fit, and with no listener configured the text comes back without any
  // notice.
  EXPECT_EQ(inline_csv_text(two_hundred, none), two_hundred);
  // A listener that failed to start adds its reason even though the rows are complete.
  EXPECT_EQ(inline_csv_text("x\n1\n", disabled),
            "x\n1\n\nFORMAT CSV: " + csv_listener_message("csv_http_server: bind 127.0.0.1:80 failed") + "\n");
  // When the status says listening, text that still ends up inline means the file could not be
  // written, so the notice is the write message and not the listener one.
  EXPECT_EQ(inline_csv_text("x\n1\n", CsvHttpStatus::listening("/tmp/d", 1)),
            "x\n1\n\nFORMAT CSV: " + std::string(kCsvWriteMessage) + "\n");

  const std::string full = csv_of(201);
  const std::string cut = inline_csv_text(full, none);
  // The cut keeps the header and rows 1 to 200. The byte count in the notice is that of the full
  // text, 698 here, so the reader learns how much was left out.
  EXPECT_TRUE(cut.starts_with(csv_of(200) + "\nFORMAT CSV truncated: showing the first 200 of 201 row(s) (" +
                              std::to_string(full.size()) + " bytes in full). Narrow the query (WHERE / "
                                                            "LIMIT / SKIP / aggregate) to fit, or ask the "
                                                            "operator to enable"))
      << cut;
  EXPECT_TRUE(cut.ends_with("instead of inline text.\n"));
  // The failed listener's own message replaces the hint about asking the operator to enable one.
  EXPECT_TRUE(inline_csv_text(full, disabled).ends_with("to fit. " + csv_listener_message("csv_http_server: bind 127.0.0.1:80 failed") + "\n"));
  // A last record without a line end gets one before the notice.
  std::string crlf = "x\r\n";
  // With CRLF input the cut has to fall after the "\n" of row 200. The notice itself begins with a
  // plain newline whatever the rows use.
  for (int i = 1; i <= 202; ++i) crlf += std::to_string(i) + "\r\n";
  EXPECT_NE(inline_csv_text(crlf, none).find("\r\n200\r\n\nFORMAT CSV truncated: showing the first 200 of 202"),
            std::string::npos);
}

TEST(CypherRepresentation, FactsByCase) {
  using R = cli::agent_response::CypherRepresentation;
  // Compares the four facts as one boolean. A field added to the representation has to be added
  // here too, or a difference in it goes unnoticed.
  auto same = [](const R& a, const R& b) {
    return a.text_complete == b.text_complete && a.text_kind == b.text_kind &&
           a.text_rows == b.text_rows && a.text_row_limit == b.text_row_limit;
  };
  EXPECT_TRUE(same(cypher_representation(false, 15, ""), R{true, "row_preview", 15, 15}));
  EXPECT_TRUE(same(cypher_representation(false, 16, ""), R{false, "row_preview", 15, 15}));
  EXPECT_TRUE(same(cypher_representation(false, 0, ""), R{true, "row_preview", 0, 15}));
  // A delivery sentence carries a link and no rows, so it counts as incomplete with 0 rows even
  // though the query returned 3. The next two cases tell whole inline text from truncated text,
  // which is capped at 200 rows.
  EXPECT_TRUE(same(cypher_representation(true, 3, "FORMAT CSV: 3 row(s) written to"), R{false, "csv", 0, 200}));
  EXPECT_TRUE(same(cypher_representation(true, 3, "x\n1\n2\n3\n"), R{true, "csv", 3, 200}));
  EXPECT_TRUE(same(cypher_representation(true, 201, "...\nFORMAT CSV truncated: ..."), R{false, "csv", 200, 200}));
}

TEST(CsvDelivery, PrivateFileWithAnUnguessableName) {
  TempDir base("csv_delivery_");
  // Neither directory level exists yet, so the delivery has to create both.
  const std::string dir = base.child("nested/csv");
  const CsvHttpStatus listening = CsvHttpStatus::listening(dir, 4567);
  cypher::QueryResult r = table({"x"}, 3);
  const std::string text = render_cypher_text(r, true, listening);
  // The back-reference makes the curl line repeat the very URL given above it, and group 2
  // captures the bare file name used to find the file on disk. regex_match has to cover the whole
  // text, so extra output fails too.
  const std::regex form(
      R"(FORMAT CSV: 3 row\(s\) written to (http://127\.0\.0\.1:4567/(tovlex-[0-9a-f]+-[0-9a-f]+\.csv))\nFetch with: curl \1)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, form)) << text;
  const std::string path = dir + "/" + m[2].str();
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x\n1\n2\n3\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, and the directory is closed to everyone else as
  // well, so other local accounts cannot list the names.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(cypher_representation(true, 3, text).text_rows, 0u);
  // The same content written again gets a name of its own (the clock moves), and the hash
  // part is not the unkeyed hash of the content.
  const std::string again = render_cypher_text(r, true, listening);
  EXPECT_NE(again, text);
}

TEST(CsvDelivery, FailureFallsBackInline) {
  TempDir base("csv_delivery_");
  const std::string blocker = base.child("file");
  // A regular file stands where a parent directory is needed, so creating the csv directory below
  // it must fail.
  std::ofstream(blocker) << "not a directory";
  const CsvHttpStatus listening = CsvHttpStatus::listening(blocker + "/csv", 4567);
  const std::string text = render_cypher_text(table({"x"}, 2), true, listening);
  // The caller still gets every row, with only the general write message after them. The detailed
  // reason comes from deliver_csv_file, called directly next.
  EXPECT_EQ(text, "x\n1\n2\n\nFORMAT CSV: " + std::string(kCsvWriteMessage) + "\n");
  const CsvFileDelivery no_dir = deliver_csv_file("x\n", listening);
  EXPECT_FALSE(no_dir.ok);
  EXPECT_TRUE(no_dir.text.starts_with("csv_http_server: failed to create directory " + blocker + "/csv: "))
      << no_dir.text;
  // A directory name that is a dangling link: nothing is created through it.
  const std::string link = base.child("link");
  // The link exists but its target does not, so the failure shows up when the file is written, not
  // when the directory is made.
  ASSERT_EQ(::symlink(base.child("nowhere").c_str(), link.c_str()), 0);
  const CsvFileDelivery failed = deliver_csv_file("x\n", CsvHttpStatus::listening(link, 1));
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.text.starts_with("csv_http_server: failed to write " + link + "/tovlex-")) << failed.text;
  EXPECT_FALSE(std::filesystem::exists(base.child("nowhere")));
}

TEST(CypherNavigation, DirectoryOfTheEnvelope) {
  std::vector<std::string> columns;
  for (int i = 0; i < 30; ++i) columns.push_back("c" + std::to_string(i));
  // The first two names test the cut at 128 characters. The second is 127 letters, then a two-byte
  // character, then "!": a cut counted in bytes would split the two-byte character, while a cut in
  // characters drops only the "!".
  columns[0] = std::string(200, 'n');
  columns[1] = std::string(127, 'a') + "é!";
  json row = json::array();
  for (int i = 0; i < 30; ++i) row.push_back(i);
  const json nav = build_cypher_navigation(columns, json::array({row, row}), 10);
  EXPECT_EQ(nav["schema_version"], 1);
  EXPECT_EQ(nav["available"]["row_count"], 2);
  EXPECT_EQ(nav["available"]["column_count"], 30);
  EXPECT_EQ(nav["available"]["columns"].size(), 24u);
  EXPECT_EQ(nav["available"]["columns"][0], std::string(128, 'n'));
  EXPECT_EQ(nav["available"]["columns"][1], std::string(127, 'a') + "é");
  // Of 30 names 24 are listed, so 6 are reported as omitted, along with the pointer where the full
  // list can be read.
  EXPECT_EQ(nav["omissions"], (json{{"column_names", 6}, {"complete_column_names_at", "/columns"}}));
  EXPECT_EQ(nav["targets"][0], (json{{"json_pointer", "/rows"}, {"offset", 10},
                                     {"purpose", "continue rows after the text presentation"},
                                     {"response", {{"max_bytes", 4096}, {"mode", "bounded"}}}}));
  EXPECT_EQ(nav["targets"][3]["purpose"], "inspect query and executor limits");
  EXPECT_EQ(nav["composition"], std::string(kCypherNavigationComposition));
  // Targets point into the first row and stop after 16 of its 30 cells, so the last one is column
  // 15.
  ASSERT_EQ(nav["observed_value_targets"].size(), 16u);
  EXPECT_EQ(nav["observed_value_targets"][15]["json_pointer"], "/rows/0/15");
  EXPECT_FALSE(nav["observed_value_targets"][0].contains("purpose"));
  EXPECT_EQ(nav["available"]["sections"].size(), 7u);

  json nested = 1;
  // Seven arrays are wrapped around the value, which is deeper than the walk goes. The pointer
  // expected below has eight steps after /rows: the row, the cell, and six of the seven levels.
  for (int i = 0; i < 7; ++i) nested = json::array({nested});
  const json deep = build_cypher_navigation({"a", "b", "c"}, json::array({json::array({nested, json::array(), json{{"a/b~c", 1}}})}), 1);
  // Three cells give two targets because the empty array has nothing inside to point at.
  ASSERT_EQ(deep["observed_value_targets"].size(), 2u);
  EXPECT_EQ(deep["observed_value_targets"][0]["json_pointer"], "/rows/0/0/0/0/0/0/0/0");
  // JSON Pointer writes "/" in a key as "~1" and "~" as "~0".
  EXPECT_EQ(deep["observed_value_targets"][1]["json_pointer"], "/rows/0/2/a~1b~0c");
}

TEST(CypherEnvelope, EveryKeyWrittenInAscendingOrder) {
  CypherResultEnvelope e;
  // The repeated column name must survive, which works because rows are arrays and not objects
  // keyed by name.
  e.columns = {"x", "x"};
  e.rows = json::array({json::array({1, 2})});
  e.representation.text_kind = "row_preview";
  const json j = cli::agent_response::envelope_to_json(e);
  // Unset optionals are written as null, not dropped. The lookups on this const value also rely on
  // that, since a const operator[] may not be used with a missing key.
  EXPECT_EQ(j["diagnostics"], nullptr);
  EXPECT_EQ(j["coverage"]["engine_row_limit"], nullptr);
  EXPECT_EQ(j["coverage"]["rows_before_engine_limit"], nullptr);
  EXPECT_EQ(j["representation"]["text_row_limit"], nullptr);
  EXPECT_EQ(j["identity"]["rebuild_warning"], nullptr);
  EXPECT_EQ(j["columns"], json::array({"x", "x"}));
  const std::string text = j.dump();
  std::vector<std::size_t> at;
  for (const char* key : {"columns", "coverage", "diagnostics", "identity", "kind", "navigation",
                          "operation", "representation", "rows", "schema_version"}) {
    // find takes the first match in the whole text, so a nested key of the same name that came
    // earlier would be measured instead.
    at.push_back(text.find("\"" + std::string(key) + "\":"));
    ASSERT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
}

TEST(CypherEnvelope, OutputSchemaIsSharedAndUntitled) {
  const auto first = cypher_result_output_schema();
  // Both calls must hand out the same object, so a change made through one pointer would be seen
  // by every holder.
  EXPECT_EQ(first.get(), cypher_result_output_schema().get());
  EXPECT_FALSE(first->contains("title"));
  EXPECT_FALSE(first->contains("description"));
  // diagnostics is not in the required list although the envelope writes it as null when unset.
  // text_row_limit is likewise left out of the list below.
  EXPECT_EQ((*first)["required"],
            json::array({"schema_version", "kind", "columns", "rows", "coverage", "identity",
                         "operation", "representation", "navigation"}));
  EXPECT_EQ((*first)["$defs"]["CypherRepresentation"]["required"],
            json::array({"text_complete", "text_kind", "text_rows"}));
  EXPECT_EQ((*first)["properties"]["schema_version"]["format"], "uint8");
  // The full schema keeps the title and description that the shared one does without.
  const json full = cypher_result_envelope_schema();
  EXPECT_EQ(full["title"], "CypherResultEnvelope");
  EXPECT_EQ(full["description"], std::string(kCypherEnvelopeDescription));
}

}  // namespace
}  // namespace tovlex::mcp_server
