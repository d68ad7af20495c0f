// The CSV text of a result table (FORMAT CSV), and the plain date-time texts that listings,
// write clauses and records print.
//
// The CSV is fixed for its readers: a header line of column names, one line per row, fields
// separated by single commas, every line (the last too) ended by one line feed, no byte-order
// mark. A field is quoted only when it holds a comma, a double quote, a line feed or a carriage
// return, with inner quotes doubled; an empty field writes nothing. Cells are the CSV texts of
// their values (Value::to_csv_text).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

namespace result {

// The whole table as CSV text. Never fails.
std::string render_csv(const QueryResult& table);

}  // namespace result

// Appends one field, quoted when it needs to be.
void csv_write_field(std::string& out, std::string_view field);

// Whether a field needs quoting: it holds ',', '"', LF or CR.
bool csv_field_needs_quoting(std::string_view field) noexcept;

// A date and time of day to the second, "%Y-%m-%dT%H:%M:%S": no fraction, no zone.
std::string format_datetime_iso(const Timestamp& t);
void append_datetime_iso(std::string& out, const Timestamp& t);

// "key: [a, b]; key2: [c]" in key order; nothing for an empty map.
std::optional<std::string> format_keyed_lists(
    const std::map<std::string, std::vector<std::string>>& lists);

}  // namespace tovlex::cypher
