// LOAD CSV records as binding rows, and the test whether the rest of a statement can take them
// one batch at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/io/csv/csv_record_reader.h"
#include "engine/languages/cypher/executor/load_csv/load_csv_source.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

using io::CsvRecordReader;

// Rows are read and run this many at a time when the later clauses can stream.
inline constexpr std::uint64_t kLoadCsvBatchRows = 1000;
// Rows held at once when they cannot; one more is read to prove a file too large.
inline constexpr std::uint64_t kLoadCsvInMemoryRows = 1000000;

// One open LOAD CSV file, read batch by batch.
struct CsvRowReader {
  CsvRecordReader reader;
  // With headers: the names of the first record's fields.
  std::optional<std::vector<std::string>> headers;
  // With headers: the field position of each distinct name, in name order (a repeated name
  // takes its last position), so that every record's map is built already sorted.
  std::vector<std::size_t> header_order;
  std::string variable;
  std::string path;
  // Data records read so far (the header record not counted).
  std::uint64_t records = 0;
  std::vector<std::string> scratch;
};

// Opens the resolved source and, with headers, reads the header record.
CsvRowReader load_csv_open_reader(const LoadCsvClause& clause, LoadCsvSource source);

// Up to `max_rows` rows, each binding the clause's variable to one record: a list of fields
// without headers, a map by header name with them; an empty field is null. Fewer rows than
// asked means the file has ended.
std::vector<ResultRow> load_csv_read_rows(CsvRowReader& reader, std::uint64_t max_rows);

// Counts the rest of the file's records without turning them into values, reading at most
// `limit` + 1 of them (a file over the limit is refused by the caller as by load_csv_read_rows'
// callers). Malformed records are refused as load_csv_read_rows refuses them.
std::uint64_t load_csv_count_rows(CsvRowReader& reader, std::uint64_t limit);

// Whether the clauses after a LOAD CSV are only a RETURN of plain `count(*)` items, whose answer
// is the number of records and needs none of their values.
bool load_csv_returns_only_count_star(std::span<const Clause> clauses);

// With headers: the header names the clauses after the LOAD CSV can read from its variable, when
// they only ever read it as `variable.key`; nothing when any of them may use the whole record
// (the variable on its own, a map projection of it, a clause this test does not look into).
std::optional<std::vector<std::string>> load_csv_keys_read(std::span<const Clause> clauses,
                                                           const std::string& variable);

// Builds the records' maps with only the named keys (names the header lacks are ignored).
void load_csv_keep_only_keys(CsvRowReader& reader, const std::vector<std::string>& keys);

// Why the clauses after a LOAD CSV cannot run one batch at a time, or nothing when they can.
std::optional<std::string> load_csv_stream_blocker(std::span<const Clause> clauses);

// The refusal of a file too large to hold when the statement cannot stream.
std::string load_csv_too_large_message(const std::string& blocker, const std::string& path);

// The source value of a LOAD CSV as text; null and other kinds are refused.
std::string load_csv_source_text(const Value& source);

// Adds one batch's PROFILE lines to the statement's, position by position.
void merge_profile_rows(std::vector<ProfileRow>& total, std::vector<ProfileRow> batch);

}  // namespace tovlex::cypher
