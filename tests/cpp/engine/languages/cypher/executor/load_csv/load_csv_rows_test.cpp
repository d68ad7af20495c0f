/*
 * Writes small CSV files, reads them back through the LOAD CSV row reader, and checks row values
 * and exact error texts. CsvFile supplies the file, open_csv turns it and a clause into a reader,
 * and read_values or load_csv_read_rows pulls a batch from it. The reader keeps its place between
 * calls, so the order of reads matters. The remaining tests need no file: they check which later
 * clauses stop batch-wise streaming, which source values are refused, and how profile rows are
 * summed.
 */
#include "engine/languages/cypher/executor/load_csv/load_csv_rows.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/explain_rows.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/util/error.h"
#include "engine/util/temp_dir.h"

namespace tovlex::cypher {
namespace {

namespace fs = std::filesystem;

struct CsvFile {
  TempDir dir{"load_csv_rows_"};
  std::string path;
  explicit CsvFile(const std::string& bytes) : path(dir.child("f.csv")) {
    // The unnamed stream closes at the end of this statement, so the bytes are on disk before the
    // file is looked up or read. Binary mode keeps them exact, including the lone FF byte one test
    // writes.
    std::ofstream(path, std::ios::binary) << bytes;
    // canonical needs an existing file, hence after the write. The expected messages are built
    // from this path, and the reader's messages name the resolved one.
    path = fs::canonical(path).string();
  }
};

// The source expression is a null literal because open_csv hands the path over directly.
LoadCsvClause csv_clause(bool headers, std::optional<std::uint8_t> delimiter = std::nullopt) {
  return LoadCsvClause{headers, Expression{Expression::Literal{Value::null()}}, "row", delimiter};
}

// With headers the header record is read here, so an empty file, a broken header or a repeated
// column name throws from this call and not from the first read.
CsvRowReader open_csv(const CsvFile& f, const LoadCsvClause& clause) {
  return load_csv_open_reader(clause,
                              load_csv_open_source(f.path, LoadCsvAccess::unrestricted()));
}

// Reads a single batch. The default of 1000 exceeds the record count of the files passed here, so
// one call empties them.
std::vector<Value> read_values(CsvRowReader& reader, std::uint64_t max = 1000) {
  std::vector<Value> out;
  for (const ResultRow& row : load_csv_read_rows(reader, max)) {
    EXPECT_EQ(row.projected.size(), 1u);
    out.push_back(*row.projected_value("row"));
  }
  return out;
}

Value str(const char* s) { return Value::string(s); }

Value map_of(std::vector<PropEntry> entries) {
  return Value::map(PropMap::from_entries(std::move(entries)));
}

// A call that does not throw gives an empty string, which then fails the comparison with an
// expected message. Exceptions other than EngineError pass through to the test.
std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EngineError& e) {
    return e.message();
  }
  return "";
}

TEST(LoadCsvRows, RecordsBecomeListsOrHeaderMapsWithEmptyFieldsNull) {
  {
    CsvFile f("a,,c\nd\n");
    CsvRowReader r = open_csv(f, csv_clause(false));
    EXPECT_EQ(read_values(r), (std::vector<Value>{Value::list({str("a"), Value::null(), str("c")}),
                                                  Value::list({str("d")})}));
  }
  {
    // The second record ends in a delimiter and so has a fourth field; being empty, it is dropped.
    // The third record has one field, and y and z are filled with null.
    CsvFile f("x,y,z\n1,,\n1,2,3,\n5\n");
    CsvRowReader r = open_csv(f, csv_clause(true));
    const Value null = Value::null();
    EXPECT_EQ(read_values(r),
              (std::vector<Value>{map_of({{"x", str("1")}, {"y", null}, {"z", null}}),
                                  map_of({{"x", str("1")}, {"y", str("2")}, {"z", str("3")}}),
                                  map_of({{"x", str("5")}, {"y", null}, {"z", null}})}));
  }
  {
    // Repeated empty names (trailing delimiters) keep one entry: the later column's.
    CsvFile f("k;;\n1;;\n");
    CsvRowReader r = open_csv(f, csv_clause(true, ';'));
    EXPECT_EQ(read_values(r), (std::vector<Value>{map_of({{"", Value::null()}, {"k", str("1")}})}));
  }
}

TEST(LoadCsvRows, EmptyFilesAndBadRecordsFailWithTheirTexts) {
  CsvFile empty("");
  EXPECT_EQ(failure([&] { open_csv(empty, csv_clause(true)); }),
            "LOAD CSV WITH HEADERS was given an empty file: " + empty.path);
  CsvRowReader plain = open_csv(empty, csv_clause(false));
  EXPECT_TRUE(read_values(plain).empty());

  CsvFile bad_header("\"x\n");
  EXPECT_EQ(failure([&] { open_csv(bad_header, csv_clause(true)); }),
            "LOAD CSV header read failed on " + bad_header.path +
                ": field 1 opens a quote that is not closed before the end of the file");

  // The row number counts data records from 1, the header not counted.
  CsvFile bad_row("h\nok\nok\n\xff\n");
  // Opening succeeds because the header is sound; the bad byte surfaces in the read. The two ok
  // records are rows 1 and 2, so FF is in row 3.
  CsvRowReader r = open_csv(bad_row, csv_clause(true));
  EXPECT_EQ(failure([&] { load_csv_read_rows(r, 1000); }),
            "LOAD CSV failed reading " + bad_row.path + " at row 3: field 1 (column 'h') is not valid UTF-8 (the byte FF at byte 1); "
            "save the file as UTF-8 and load it again");

  // With headers, a name given twice or a present field past the header would be lost.
  CsvFile twice("k;k\n1;2\n");
  EXPECT_EQ(failure([&] { open_csv(twice, csv_clause(true, ';')); }),
            "LOAD CSV header of " + twice.path +
                ": column 'k' appears more than once in the CSV header — rename one of them");
  CsvFile long_row("a,b\n1,2\n3,4,5\n");
  // The record 1,2 fits the header and passes. 3,4,5 is row 2, and its third field holds a value,
  // unlike the empty extra field accepted above.
  CsvRowReader lr = open_csv(long_row, csv_clause(true));
  EXPECT_EQ(failure([&] { load_csv_read_rows(lr, 1000); }),
            "LOAD CSV failed reading " + long_row.path +
                " at row 2: found record with 3 fields, but the header has 2 — quote a field "
                "that holds the field terminator, or name the extra column in the header");
}

TEST(LoadCsvRows, BatchesEndShortAtTheEndOfTheFile) {
  std::string bytes;
  for (int i = 0; i < 2500; ++i) bytes += std::to_string(i) + "\n";
  CsvFile f(bytes);
  CsvRowReader r = open_csv(f, csv_clause(false));
  std::vector<std::size_t> sizes;
  for (;;) {
    // A batch below the limit marks the end: 2500 records give 1000, 1000 and 500. With exactly
    // 2000 this loop would need a third, empty batch to stop.
    const std::size_t n = load_csv_read_rows(r, kLoadCsvBatchRows).size();
    sizes.push_back(n);
    if (n < kLoadCsvBatchRows) break;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(r.records, 2500u);
}

TEST(LoadCsvRows, StreamBlockerNamesTheFirstClauseThatNeedsTheWholeInput) {
  struct Case {
    const char* query;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"LOAD CSV FROM 'f' AS r CREATE (:T {v: r[0]})", std::nullopt},
      {"LOAD CSV FROM 'f' AS r MATCH (n) WHERE n.v = r[0] SET n.w = 1 RETURN n", std::nullopt},
      {"LOAD CSV FROM 'f' AS r WITH r UNWIND r AS x RETURN x", std::nullopt},
      {"LOAD CSV FROM 'f' AS r RETURN DISTINCT r", "RETURN DISTINCT dedupes across the whole result"},
      {"LOAD CSV FROM 'f' AS r RETURN count(r)", "RETURN aggregates over the whole result"},
      {"LOAD CSV FROM 'f' AS r WITH DISTINCT r RETURN r", "WITH DISTINCT dedupes across the whole result"},
      {"LOAD CSV FROM 'f' AS r WITH r[0] AS k, count(*) AS c RETURN k", "WITH aggregates over the whole result"},
      {"LOAD CSV FROM 'f' AS r RETURN r, row_number() OVER (ORDER BY r[0]) AS n",
       "RETURN computes window functions over the whole result"},
      {"LOAD CSV FROM 'f' AS r WITH r, rank() OVER (ORDER BY r[0]) AS k CREATE (:T {k: k})",
       "WITH computes window functions over the whole result"},
      {"LOAD CSV FROM 'f' AS r RETURN r ORDER BY r[0]", "ORDER BY sorts the whole result"},
      {"LOAD CSV FROM 'f' AS r RETURN r SKIP 1", "SKIP counts across the whole result"},
      {"LOAD CSV FROM 'f' AS r RETURN r LIMIT 1", "LIMIT counts across the whole result"},
      {"LOAD CSV FROM 'f' AS r RETURN r UNION RETURN 1 AS r", "UNION combines whole result sets"},
      {"LOAD CSV FROM 'f' AS r CALL { WITH r RETURN r AS s } RETURN s",
       "a CALL { } subquery crosses the LOAD CSV batch boundary"},
      // The first blocking clause wins.
      {"LOAD CSV FROM 'f' AS r WITH DISTINCT r RETURN r LIMIT 2",
       "WITH DISTINCT dedupes across the whole result"},
  };
  for (const Case& c : cases) {
    const CypherQuery q = parse_query(c.query);
    ASSERT_TRUE(q.clauses.front().is<Clause::LoadCsv>()) << c.query;
    // LOAD CSV itself is cut off first, since a LoadCsv clause in the span is a blocker too, as
    // the last check of this test shows.
    EXPECT_EQ(load_csv_stream_blocker(std::span<const Clause>(q.clauses).subspan(1)), c.reason)
        << c.query;
  }

  CallClause cluster;
  cluster.procedure_name = "TOVLEX.Cluster";
  CallClause other;
  other.procedure_name = "db.labels";
  // db.labels comes first and does not block, so the reason must come from the second call, whose
  // mixed-case name still matches.
  const std::vector<Clause> calls = {Clause{Clause::Call{other}}, Clause{Clause::Call{cluster}}};
  EXPECT_EQ(load_csv_stream_blocker(calls), "cluster() consumes the whole incoming row cohort");
  const std::vector<Clause> fused = {Clause{Clause::FusedCountAll{"n"}}};
  EXPECT_EQ(load_csv_stream_blocker(fused),
            executor::clause_operator_label(fused.front()) + " is not batchable");
  const std::vector<Clause> twice = {Clause{Clause::LoadCsv{csv_clause(false)}}};
  EXPECT_EQ(load_csv_stream_blocker(twice), "LOAD CSV cannot appear twice");
}

TEST(LoadCsvRows, SourceValueMustBeAString) {
  EXPECT_EQ(failure([] { load_csv_source_text(Value::null()); }),
            "LOAD CSV FROM evaluated to null — check the parameter you passed");
  EXPECT_EQ(failure([] { load_csv_source_text(Value::int64(42)); }),
            "LOAD CSV FROM expects a string path or file:// URL, got Int64");
  EXPECT_EQ(failure([] { load_csv_source_text(Value::list({})); }),
            "LOAD CSV FROM expects a string path or file:// URL, got List");
  EXPECT_EQ(load_csv_source_text(str("a.csv")), "a.csv");
}

TEST(LoadCsvRows, ProfileRowsAddUpByPosition) {
  std::vector<ProfileRow> total;
  merge_profile_rows(total, {{"A", 1, 2, 3}, {"B", 4, 5, 6}});
  // Rows pair up by index and the total keeps its own label: "ignored" is added to A (1 + 10, 2 +
  // 20, 3 + 30), while C has no partner and is appended.
  merge_profile_rows(total, {{"ignored", 10, 20, 30}, {"B", 1, 1, 1}, {"C", 7, 8, 9}});
  EXPECT_EQ(total, (std::vector<ProfileRow>{{"A", 11, 22, 33}, {"B", 5, 6, 7}, {"C", 7, 8, 9}}));
}

}  // namespace
}  // namespace tovlex::cypher
