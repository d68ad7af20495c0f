/*
 * Renders query results as CSV and formats timestamps and keyed lists as text. render_csv writes
 * the header and then each row, and both pass their cells through csv_write_field, which quotes a
 * field only when csv_field_needs_quoting finds a comma, quote or line break. The writers append
 * to a string the caller owns, so one buffer grows through the whole table.
 */
#include "engine/languages/cypher/executor/csv_output.h"

#include <cstdint>
#include <cstring>

#include "engine/datatypes/format.h"
#include "engine/datatypes/value_text.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

bool is_trigger(unsigned char c) noexcept { return c == ',' || c == '"' || c == '\n' || c == '\r'; }

// Bytes of `word` equal to `byte` get their high bit set in the result (exact: no false hits).
constexpr std::uint64_t bytes_equal(std::uint64_t word, unsigned char byte) noexcept {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const std::uint64_t x = word ^ (0x0101010101010101ULL * byte);
  // A matching byte is 0 in x: 0 + 0x7F leaves the high bit clear, and the inversion sets it. For
  // x = 0x01 the sum is 0x80, so the result is 0. Sums reach at most 0xFE, so no carry spills into
  // the next byte.
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

void write_row(std::string& out, std::string& scratch, std::span<const Value> cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += ',';
    const Value& v = cells[i];
    if (v.is_string()) {
      csv_write_field(out, v.as_str());
    } else {
      // append_csv_text adds to the string, so the previous cell's text must go first.
      scratch.clear();
      append_csv_text(scratch, v);
      csv_write_field(out, scratch);
    }
  }
  out += '\n';
}

}  // namespace

bool csv_field_needs_quoting(std::string_view field) noexcept {
  const char* p = field.data();
  std::size_t n = field.size();
  // Long fields are scanned a word at a time.
  if (n >= 16) {
    // A 21-byte field takes two words here and leaves 5 bytes for the loop below. memcpy allows
    // any alignment.
    while (n >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((bytes_equal(w, ',') | bytes_equal(w, '"') | bytes_equal(w, '\n') |
           bytes_equal(w, '\r')) != 0) {
        return true;
      }
      p += 8;
      n -= 8;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (is_trigger(static_cast<unsigned char>(p[i]))) return true;
  }
  return false;
}

void csv_write_field(std::string& out, std::string_view field) {
  if (!csv_field_needs_quoting(field)) {
    out.append(field);
    return;
  }
  out += '"';
  std::size_t start = 0;
  // For a"b, the first pass copies a" and adds a second quote; the tail b follows the loop, giving
  // "a""b" with the outer quotes.
  for (std::size_t q = field.find('"'); q != std::string_view::npos; q = field.find('"', q + 1)) {
    out.append(field.substr(start, q + 1 - start));
    out += '"';
    start = q + 1;
  }
  out.append(field.substr(start));
  out += '"';
}

namespace result {

std::string render_csv(const QueryResult& table) {
  // Deferred rows must be computed first; rendering only the header would lose them silently.
  TOVLEX_CHECK(!table.lazy || table.lazy->rows.empty(), "render_csv needs computed rows");
  std::string out;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) out += ',';
    csv_write_field(out, table.columns[i]);
  }
  out += '\n';
  std::string scratch;
  for (const std::vector<Value>& row : table.rows) write_row(out, scratch, row);
  return out;
}

}  // namespace result

void append_datetime_iso(std::string& out, const Timestamp& t) {
  append_date_time_pattern(out, kDateTimeSecondsPattern, t.date.days, t.seconds, t.nanos);
}

std::string format_datetime_iso(const Timestamp& t) {
  std::string out;
  append_datetime_iso(out, t);
  return out;
}

std::optional<std::string> format_keyed_lists(
    const std::map<std::string, std::vector<std::string>>& lists) {
  // No lists at all gives nullopt, but a key with an empty list is still written: {a: [x, y], b:
  // []} becomes "a: [x, y]; b: []", in the map's key order.
  if (lists.empty()) return std::nullopt;
  std::string out;
  bool first_entry = true;
  for (const auto& [key, texts] : lists) {
    if (!first_entry) out += "; ";
    first_entry = false;
    out += key;
    out += ": [";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) out += ", ";
      out += texts[i];
    }
    out += ']';
  }
  return out;
}

}  // namespace tovlex::cypher
