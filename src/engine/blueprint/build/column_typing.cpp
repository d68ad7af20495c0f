/*
 * Turns the text columns of a RowTable into typed frame columns and supplies the cell tests used
 * to settle a column's kind. A column takes its kind from its declared type or, failing that, from
 * votes: each present cell sets a flag in TypeVotes, and the strongest flag picks the kind. The
 * cells are then parsed a second time under that kind, and one that does not parse becomes null
 * instead of failing the build. Vote and fraction flags are only ever set, not cleared, so a
 * caller can carry them across successive chunks of one input.
 */
#include "engine/blueprint/build/column_typing.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/blueprint/typing/cell_parse.h"
#include "engine/blueprint/typing/declared_types.h"
#include "engine/datatypes/text_numbers.h"
#include "engine/util/parallel.h"

namespace tovlex::blueprint::coltype {

namespace {

// Below this many cells a table is typed on the calling thread.
constexpr std::size_t kParallelCells = 200000;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Tells whether the text is an optional sign and digits that fit a signed 64-bit integer. A lone
// sign or an empty text fails, because no digit follows.
bool is_plain_integer(std::string_view t) noexcept {
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i == t.size()) return false;
  for (std::size_t k = i; k < t.size(); ++k)
    if (!is_digit(t[k])) return false;
  // Fifteen digits at most always fit in 64 bits, so short numbers skip the real parse. Longer
  // ones must go through it: 9223372036854775807 passes, 9223372036854775808 does not.
  return t.size() - i <= 15 || plain_integer(t).has_value();
}

// Only `a` is lowered, so `b` must be given in lower case.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

Value json_cell_value(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value::null();
    case nlohmann::json::value_t::boolean: return Value::boolean(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value::int64(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      std::uint64_t u = j.get<std::uint64_t>();
      // The JSON parser stores non-negative integers as unsigned, so an ordinary 7 comes through
      // here and becomes an int64. Only values above INT64_MAX turn into doubles, which may round
      // them.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Value::int64(static_cast<std::int64_t>(u));
      return Value::float64(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float: return Value::float64(j.get<double>());
    case nlohmann::json::value_t::string: return Value::string(j.get_ref<const std::string&>());
    // Arrays and objects nested inside a list are kept as their JSON text.
    default: return Value::string(j.dump());
  }
}

bool has_separator(std::string_view t) noexcept {
  return t.find_first_of(",;|") != std::string_view::npos;
}

// Reads one cell as a list. A JSON array gives its elements, any other JSON value a list of one,
// and text that is not JSON a list holding the whole trimmed text. A blank cell is null, whereas
// "[]" is an empty list.
std::optional<ValueList> list_cell(std::string_view cell, std::string_view column,
                                   std::uint64_t row_number,
                                   std::vector<ListCellWarning>& warnings) {
  std::string_view t = typing::trim_cell(cell);
  if (t.empty()) return std::nullopt;
  std::vector<Value> out;
  // The false argument makes a syntax error come back as a discarded value instead of an
  // exception, since plain text is expected here.
  nlohmann::json doc = nlohmann::json::parse(t, nullptr, false);
  bool array = false;
  if (doc.is_discarded()) {
    out.push_back(Value::string(t));
  } else if (doc.is_array()) {
    array = true;
    out.reserve(doc.size());
    for (const auto& e : doc) out.push_back(json_cell_value(e));
  } else {
    out.push_back(json_cell_value(doc));
  }
  // A cell such as "a;b" stays one element, which may not be what the input meant, so it is
  // counted. The record keeps the row and text of the column's first such cell; later ones only
  // raise the count.
  if (!array && has_separator(t)) {
    auto it = std::find_if(warnings.begin(), warnings.end(),
                           [&](const ListCellWarning& w) { return w.column == column; });
    if (it != warnings.end()) {
      ++it->cells;
    } else {
      warnings.push_back(ListCellWarning{std::string(column), 1, row_number, std::string(t)});
    }
  }
  return ValueList(std::move(out));
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : names[i]) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
      } else {
        out += c;
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

// A missing cell and a cell that `parse` rejects both end as null, and the result keeps one entry
// per table row.
template <class T, class Parse>
FrameCells typed_cells(const RowTable& t, std::size_t col, Parse parse) {
  std::vector<std::optional<T>> cells(t.rows.size());
  for (std::size_t r = 0; r < t.rows.size(); ++r)
    if (!t.missing[r][col]) cells[r] = parse(t.rows[r][col]);
  return FrameCells(std::move(cells));
}

// Falls back to the 1-based position when the table carries no number for the row.
std::uint64_t row_number_of(const RowTable& t, std::size_t r) {
  return r < t.row_numbers.size() ? t.row_numbers[r] : r + 1;
}

FrameCells build_cells(const RowTable& t, std::size_t col, ColumnKind kind,
                       std::string_view source, std::vector<ListCellWarning>& warnings) {
  switch (kind) {
    case ColumnKind::Int64:
      return typed_cells<std::int64_t>(t, col, [](const std::string& c) {
        return typing::integer::parse_integer_cell(c);
      });
    case ColumnKind::Float64:
      return typed_cells<double>(t, col, [](const std::string& c) {
        return typing::parse_float_text(typing::trim_cell(c));
      });
    case ColumnKind::Boolean:
      return typed_cells<bool>(t, col,
                               [](const std::string& c) { return typing::parse_bool_cell(c); });
    case ColumnKind::Date:
      return typed_cells<Date>(t, col,
                               [](const std::string& c) { return typing::parse_datetime_cell(c); });
    // Lists need the row number and the warnings, which the parse callback of typed_cells does not
    // receive.
    case ColumnKind::List: {
      std::vector<std::optional<ValueList>> cells(t.rows.size());
      for (std::size_t r = 0; r < t.rows.size(); ++r)
        if (!t.missing[r][col])
          cells[r] = list_cell(t.rows[r][col], source, row_number_of(t, r), warnings);
      return FrameCells(std::move(cells));
    }
    default:
      return typed_cells<std::string>(t, col, [](const std::string& c) -> std::optional<std::string> {
        // Only a truly empty text is null; a cell of blanks is kept, and text is stored untrimmed.
        if (c.empty()) return std::nullopt;
        return c;
      });
  }
}

}  // namespace

std::optional<std::int64_t> plain_integer(std::string_view t) noexcept {
  // from_chars accepts a leading minus but no plus, so the plus is removed first. The check after
  // it keeps "+-5" from being read as -5.
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (t.empty() || t[0] == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

void classify_cell(TypeVotes& votes, std::string_view cell) {
  // Text outranks every other vote, so further cells cannot change the outcome.
  if (votes.saw_text) return;
  std::string_view t = typing::trim_cell(cell);
  if (t.empty()) return;
  // Only the words true and false vote boolean; 0 and 1 vote integer. A digit run too long for 64
  // bits fails the integer test and is tried as a float.
  if (ascii_iequals(t, "true") || ascii_iequals(t, "false")) {
    votes.saw_boolean = 1;
  } else if (is_plain_integer(t)) {
    votes.saw_integer = 1;
  } else if (typing::parse_float_text(t)) {
    votes.saw_float = 1;
  } else {
    votes.saw_text = 1;
  }
}

void vote_column(TypeVotes& votes, const RowTable& table, std::size_t column) {
  for (std::size_t r = 0; r < table.rows.size() && !votes.saw_text; ++r)
    if (!table.missing[r][column]) classify_cell(votes, table.rows[r][column]);
}

ColumnKind kind_from_votes(const TypeVotes& v) noexcept {
  if (v.saw_text) return ColumnKind::String;
  // Votes may be mixed: cells "1" and "2.5" set both number flags, and the column becomes Float64.
  if (v.saw_float) return ColumnKind::Float64;
  if (v.saw_integer) return ColumnKind::Int64;
  if (v.saw_boolean) return ColumnKind::Boolean;
  return ColumnKind::String;
}

void note_fractional_cell(std::uint8_t& flag, std::string_view cell) {
  if (flag) return;
  std::string_view t = typing::trim_cell(cell);
  if (t.empty() || is_plain_integer(t)) return;
  std::optional<double> d = typing::parse_float_text(t);
  // "7.0" equals its truncation and passes; "2.5" and "abc" set the flag. The finite test is
  // needed because an infinity also equals its own truncation.
  if (d && std::isfinite(*d) && *d == std::trunc(*d)) return;
  flag = 1;
}

std::optional<std::string> infer_columns(DataFrame& frame, const RowTable& table,
                                         const std::vector<std::string>& names,
                                         const TextOrderedMap& declared,
                                         const TextOrderedMap& renames,
                                         std::vector<ListCellWarning>& list_warnings) {
  // Holds one column's result with its own warnings, so columns built on different threads share
  // no list.
  struct Built {
    std::string name;
    ColumnKind kind;
    FrameCells cells;
    std::vector<ListCellWarning> warnings;
  };
  // Every name is resolved before any typing starts, so an unknown column leaves the frame
  // untouched.
  std::vector<std::size_t> positions;
  positions.reserve(names.size());
  for (const std::string& name : names) {
    std::optional<std::size_t> col = table.column_index(name);
    if (!col)
      return fmt::format("Column '{}' not found in CSV (available: {})", name,
                         quoted_names(table.columns));
    positions.push_back(*col);
  }
  // Columns are independent: large tables type them side by side on the pool.
  auto build_one = [&](std::size_t i) {
    const std::string& name = names[i];
    std::optional<ColumnKind> kind;
    if (const std::string* type = declared.find(name)) kind = typing::parse_type_name(*type);
    // Cells are read for votes only when the declaration settles no kind. Votes never give Date or
    // List, so those must be declared.
    if (!kind) {
      TypeVotes votes;
      vote_column(votes, table, positions[i]);
      kind = kind_from_votes(votes);
    }
    // Declarations, positions and warnings go by the input's column name; only the frame column
    // takes the new one.
    const std::string* renamed = renames.find(name);
    Built b{renamed ? *renamed : name, *kind, FrameCells{}, {}};
    b.cells = build_cells(table, positions[i], *kind, name, b.warnings);
    return b;
  };
  std::vector<Built> built;
  // With 50,000 rows, four columns reach the 200,000 limit and go to the pool. A single column
  // stays here, as the work is divided by column.
  if (table.rows.size() * names.size() >= kParallelCells && names.size() > 1) {
    built = parallel::collect(names.size(), build_one);
  } else {
    built.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) built.push_back(build_one(i));
  }
  // Merged on the calling thread once all columns are built. If the caller's list already holds 3
  // cells for a column and this table adds 2, the record shows 5 and keeps its earlier row and
  // text.
  for (Built& b : built) {
    for (ListCellWarning& w : b.warnings) {
      auto it = std::find_if(list_warnings.begin(), list_warnings.end(),
                             [&](const ListCellWarning& e) { return e.column == w.column; });
      if (it != list_warnings.end()) it->cells += w.cells;
      else list_warnings.push_back(std::move(w));
    }
  }
  // Adding stops at the first refusal; columns added before it stay in the frame, and the warnings
  // are already merged.
  for (Built& b : built)
    if (auto refused = frame.add_column(std::move(b.name), b.kind, std::move(b.cells)))
      return fmt::format("add_column failed: {}", *refused);
  return std::nullopt;
}

}  // namespace tovlex::blueprint::coltype
