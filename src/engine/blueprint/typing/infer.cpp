/*
 * Chooses a kind for each requested text column, converts its cells and adds the result to a data
 * frame. infer_columns drives this: a recognised declared type is taken as it stands, other
 * columns are classified cell by cell into votes, and fill_range then parses every column into
 * storage sized beforehand. Large tables do this in stretches of rows on a thread pool, with
 * separate votes and records for each task, merged afterwards in row order. Cells that could not
 * be typed, list cells that look delimited and integers past 64 bits become one counted record per
 * column, which the warning functions turn into messages. typed_cells is the single-pass route for
 * one column whose kind is already known.
 */
#include "engine/blueprint/typing/infer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/blueprint/typing/cell_parse.h"
#include "engine/blueprint/typing/declared_types.h"
#include "engine/datatypes/text_numbers.h"
#include "engine/formats/json/json_reader.h"
#include "engine/languages/cypher/executor/scalar_functions/list_column_warnings.h"
#include "engine/util/parallel.h"
#include "engine/util/utf8.h"

namespace tovlex::typing {

namespace infer_detail {

using blueprint::RowTable;
using Json = nlohmann::json;

// Without a stored number for the row, the zero-based index is reported as a one-based number:
// index 0 gives 1.
std::uint64_t row_number(const RowTable& table, std::size_t row) {
  return row < table.row_numbers.size() ? table.row_numbers[row] : row + 1;
}

bool is_missing(const RowTable& table, std::size_t row, std::size_t column) {
  return table.is_missing(row, column);
}

// Nesting deeper than a list cell may hold (outside strings), or unbalanced text: not read.
bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and expose later
        // brackets to the count.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// The names as a bracketed list of quoted texts: ["a", "b"].
std::string json_names_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += json_message_quote(names[i]);
  }
  out += "]";
  return out;
}

// Keeps one record per column: the first call stores the row and the sample, later ones only raise
// the count. Calls must therefore come in row order for the sample to be the first. A null
// `untyped` turns recording off.
void note_untyped(std::vector<UntypedCells>* untyped, std::string_view column,
                  std::string_view kind, std::uint64_t row, std::string_view sample) {
  if (!untyped) return;
  for (UntypedCells& u : *untyped) {
    if (u.column == column) {
      ++u.count;
      return;
    }
  }
  untyped->push_back(
      UntypedCells{std::string(column), std::string(kind), 1, row, std::string(sample)});
}

// Gives a list for any text. A JSON array yields its elements; other valid JSON, such as 5, yields
// a list of one value; text that is not JSON, or is nested more than 128 deep, yields a list
// holding the text itself.
ValueList list_cell(std::string_view trimmed, std::string_view column, std::uint64_t row,
                    std::vector<ListCellWarning>& warnings) {
  Json parsed = nesting_within(trimmed, 128)
                    ? Json::parse(trimmed.begin(), trimmed.end(), nullptr, false)
                    : Json(Json::value_t::discarded);
  std::vector<Value> out;
  if (parsed.is_array()) {
    out.reserve(parsed.size());
    for (const Json& e : parsed) out.push_back(json_cell_value(e));
    return ValueList(std::move(out));
  }
  if (parsed.is_discarded()) {
    out.push_back(Value::string(trimmed));
  } else {
    out.push_back(json_cell_value(parsed));
  }
  // Only cells that were not arrays get here. A separator suggests that several items were meant:
  // a,b is kept as the single text "a,b" and counted, while a lone word passes without a record.
  if (trimmed.find_first_of(",;|") != std::string_view::npos) {
    bool found = false;
    for (ListCellWarning& w : warnings) {
      if (w.column == column) {
        ++w.count;
        found = true;
        break;
      }
    }
    if (!found) warnings.push_back(ListCellWarning{std::string(column), 1, row, std::string(trimmed)});
  }
  return ValueList(std::move(out));
}

// Parses rows [begin, end) with `parse`, writing only to the slots of those rows, so separate
// ranges of one column can be filled at the same time. `out` must already hold cells of type T and
// cover `end`; std::get throws if it holds another type.
template <class T, class Parse>
void parse_range(FrameCells& out, const RowTable& table, std::size_t column, std::size_t begin,
                 std::size_t end, std::string_view source, std::string_view kind_word,
                 std::vector<UntypedCells>* untyped, Parse parse) {
  auto& cells = std::get<std::vector<std::optional<T>>>(out);
  const std::span<const blueprint::TextRef> texts = table.column_cells(column);
  const std::span<const std::uint8_t> missing = table.column_missing(column);
  end = std::min(end, texts.size());
  for (std::size_t r = begin; r < end; ++r) {
    // A skipped row keeps the empty slot it got when the storage was sized, which reads as
    // missing.
    if (missing[r]) continue;
    const std::string_view cell = texts[r];
    std::optional<T> v = parse(cell);
    // Blank cells become missing without a record; only text that was present and refused is
    // noted.
    if (!v && !trim_cell(cell).empty())
      note_untyped(untyped, source, kind_word, row_number(table, r), trim_cell(cell));
    cells[r] = std::move(v);
  }
}

// The kind of the cells typed_cells builds for a column kind: kinds it has no reader for keep
// their text.
ColumnKind cells_kind_for(ColumnKind kind) noexcept {
  switch (kind) {
    case ColumnKind::Int64:
    case ColumnKind::Float64:
    case ColumnKind::Boolean:
    case ColumnKind::Date:
    case ColumnKind::Timestamp:
    case ColumnKind::List: return kind;
    default: return ColumnKind::String;
  }
}

// Goes through cells_kind_for, as fill_range does, so the vector type created here is the one
// fill_range asks for. The resize leaves every slot empty, and rows that are not filled stay
// missing.
FrameCells sized_cells(ColumnKind kind, std::size_t rows) {
  FrameCells cells = empty_cells(cells_kind_for(kind));
  std::visit([rows](auto& v) { v.resize(rows); }, cells);
  return cells;
}

void note_wide_integer(std::vector<ListCellWarning>& warnings, std::string_view column,
                       std::uint64_t row, std::string_view sample) {
  for (ListCellWarning& w : warnings) {
    // The flag is tested as well as the name, so a list record for the same column is not counted
    // up by mistake.
    if (w.column == column && w.wide_integers) {
      ++w.count;
      return;
    }
  }
  warnings.push_back(ListCellWarning{std::string(column), 1, row, std::string(sample), true});
}

// Types rows [begin, end) of one column into `out` (sized for the whole table), recording list
// and untyped cells in row order; `wide` (a text column typed so for its integers past 64 bits)
// counts those integers.
void fill_range(FrameCells& out, const RowTable& table, std::size_t column, ColumnKind kind,
                std::string_view source, std::size_t begin, std::size_t end,
                std::vector<ListCellWarning>& list_warnings, std::vector<UntypedCells>* untyped,
                bool wide = false) {
  switch (cells_kind_for(kind)) {
    case ColumnKind::Int64:
      return parse_range<std::int64_t>(out, table, column, begin, end, source, "int", untyped,
                                       [](std::string_view c) { return integer::parse_integer_cell(c); });
    case ColumnKind::Float64:
      return parse_range<double>(out, table, column, begin, end, source, "float", untyped,
                                 [](std::string_view c) { return parse_float_text(trim_cell(c)); });
    case ColumnKind::Boolean:
      return parse_range<bool>(out, table, column, begin, end, source, "bool", untyped,
                               [](std::string_view c) { return parse_bool_cell(c); });
    case ColumnKind::Date:
      return parse_range<Date>(out, table, column, begin, end, source, "date", untyped,
                               [](std::string_view c) { return parse_datetime_cell(c); });
    case ColumnKind::Timestamp:
      return parse_range<Timestamp>(out, table, column, begin, end, source, "datetime", untyped,
                                    [](std::string_view c) { return parse_timestamp_cell(c); });
    // A list cell that is not missing or blank always gets a value, so this branch has nothing to
    // record as untyped.
    case ColumnKind::List: {
      auto& cells = std::get<std::vector<std::optional<ValueList>>>(out);
      end = std::min(end, table.row_count());
      for (std::size_t r = begin; r < end; ++r) {
        if (is_missing(table, r, column)) continue;
        const std::string_view t = trim_cell(table.cell(r, column));
        if (t.empty()) continue;
        cells[r] = list_cell(t, source, row_number(table, r), list_warnings);
      }
      return;
    }
    default: {
      auto& cells = std::get<std::vector<std::optional<std::string>>>(out);
      const std::span<const blueprint::TextRef> texts = table.column_cells(column);
      const std::span<const std::uint8_t> missing = table.column_missing(column);
      end = std::min(end, texts.size());
      for (std::size_t r = begin; r < end; ++r) {
        // Only a zero-length text is left missing here. A cell of spaces is kept, and text is
        // stored untrimmed; trimming serves the wide-integer test alone.
        if (missing[r] || texts[r].empty()) continue;
        cells[r].emplace(texts[r]);
        if (wide) {
          const std::string_view t = trim_cell(texts[r]);
          if (is_wide_integer(t)) note_wide_integer(list_warnings, source, row_number(table, r), t);
        }
      }
      return;
    }
  }
}

// Adds records of later rows (or columns) to those made before: one record per column, the
// first cell met kept, the counts summed.
bool same_record(const ListCellWarning& a, const ListCellWarning& b) {
  // List records and wide-integer records lead to different messages, so they stay apart even
  // under the same column name.
  return a.column == b.column && a.wide_integers == b.wide_integers;
}
bool same_record(const UntypedCells& a, const UntypedCells& b) { return a.column == b.column; }

template <class Record>
void merge_records(std::vector<Record>& into, std::vector<Record>& later) {
  for (Record& r : later) {
    auto it = std::find_if(into.begin(), into.end(),
                           [&](const Record& e) { return same_record(e, r); });
    if (it != into.end()) {
      it->count += r.count;
    } else {
      into.push_back(std::move(r));
    }
  }
}

}  // namespace infer_detail

using namespace infer_detail;

// Stops after the first cell that sets saw_text, so the other flags may not reflect the whole
// column once that one is set.
void vote_column(TypeVotes& votes, const RowTable& table, std::size_t column) noexcept {
  const std::span<const blueprint::TextRef> texts = table.column_cells(column);
  const std::span<const std::uint8_t> missing = table.column_missing(column);
  for (std::size_t r = 0; r < texts.size() && !votes.saw_text; ++r) {
    if (missing[r]) continue;
    classify_cell(votes, texts[r]);
  }
}

// Sets the flag for a cell that is not blank and has no exact 64-bit integer reading by
// parse_integer_cell: "2.0" leaves it alone, while "2.5" and "abc" set it. It is never cleared
// here, so one flag can be carried across the cells of a column.
void note_fractional_cell(std::uint8_t& flag, std::string_view cell) noexcept {
  if (flag) return;
  const std::string_view t = trim_cell(cell);
  if (t.empty() || is_plain_integer(t)) return;
  if (integer::parse_integer_cell(t)) return;
  flag = 1;
}

Value json_cell_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return Value::null();
    case Json::value_t::boolean: return Value::boolean(v.get<bool>());
    case Json::value_t::number_integer: return Value::int64(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // The JSON parser stores non-negative integers as unsigned. Those up to 9223372036854775807
      // become integers; from 9223372036854775808 on they would overflow, so they become floats
      // and may lose low digits.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value::int64(static_cast<std::int64_t>(u));
      return Value::float64(static_cast<double>(u));
    }
    case Json::value_t::number_float: return Value::float64(v.get<double>());
    case Json::value_t::string: return Value::string(v.get_ref<const std::string&>());
    // Nested arrays and objects are kept as their JSON text, so [1,[2,3]] gives the integer 1 and
    // the string "[2,3]".
    default: return Value::string(v.dump());
  }
}

// Splits the records by their flag. Messages about list cells come first and those about wide
// integers after them, whatever order the records had.
std::vector<std::string> list_column_warnings(std::string_view label,
                                              const std::vector<ListCellWarning>& records) {
  std::vector<cypher::ListCellIssue> issues;
  issues.reserve(records.size());
  std::vector<std::string> wide;
  for (const ListCellWarning& w : records) {
    if (w.wide_integers) {
      wide.push_back(fmt::format(
          "{}: column '{}' holds {} integer(s) past the 64-bit range, which a number column "
          "cannot keep exactly, so the column was loaded as text and keeps their digits. First "
          "at row {}: '{}'. Declare its type (\"float\") to load it as numbers instead.",
          label, w.column, w.count, w.first_row, w.first_sample));
    } else {
      issues.push_back(cypher::ListCellIssue{w.column, w.count, w.first_row, w.first_sample});
    }
  }
  std::vector<std::string> out = cypher::format_list_column_warnings(std::move(issues), label);
  for (std::string& w : wide) out.push_back(std::move(w));
  return out;
}

std::vector<std::string> untyped_cell_warnings(std::string_view label,
                                               const std::vector<UntypedCells>& records) {
  std::vector<std::string> out;
  for (const UntypedCells& u : records) {
    out.push_back(fmt::format(
        "{}: column '{}' is typed {} but {} cell(s) cannot be read as {}; each was stored as "
        "missing. First at row {}: '{}'.",
        label, u.column, u.kind, u.count, u.kind, u.first_row, u.first_sample));
  }
  return out;
}

// Reads the whole table in one pass on the calling thread. Warnings are recorded under `source`,
// and wide integers in a text column are not counted, because `wide` keeps its default.
FrameCells typed_cells(const RowTable& table, std::size_t column, ColumnKind kind,
                       std::string_view source, std::vector<ListCellWarning>& list_warnings,
                       std::vector<UntypedCells>* untyped) {
  FrameCells cells = sized_cells(kind, table.row_count());
  fill_range(cells, table, column, kind, source, 0, table.row_count(), list_warnings, untyped);
  return cells;
}

// Resolves the columns, settles their kinds, fills the cells, then merges the records and adds the
// columns to the frame. An unknown name returns its message before the frame or the record lists
// are touched. If add_column refuses a column, those added before it remain in the frame and the
// records have already been handed over.
std::optional<std::string> infer_columns(DataFrame& frame, const RowTable& table,
                                         const std::vector<std::string>& requested,
                                         const blueprint::TextOrderedMap& declared,
                                         const blueprint::TextOrderedMap& renames,
                                         std::vector<ListCellWarning>& list_warnings,
                                         std::vector<UntypedCells>* untyped,
                                         const std::vector<std::string>* wide_by_vote) {
  struct Built {
    std::string name;
    ColumnKind kind = ColumnKind::String;
    FrameCells cells;
    std::vector<ListCellWarning> lists;
    std::vector<UntypedCells> untyped;
  };
  // Table positions in the order of `requested`. `built`, `was_declared` and `wide` use the same
  // index, so a column keeps its place through every step.
  std::vector<std::size_t> positions;
  positions.reserve(requested.size());
  for (const std::string& name : requested) {
    const std::optional<std::size_t> column = table.column_index(name);
    if (!column)
      return fmt::format("Column '{}' not found in CSV (available: {})", name,
                         json_names_list(table.columns));
    positions.push_back(*column);
  }
  std::vector<Built> built(requested.size());
  // Large tables are typed side by side on the query pool in stretches of rows, every column
  // cut alike: votes of the stretches are merged (a vote is a set of flags, so their union is
  // the vote of the whole column), and the records of the stretches are merged in row order,
  // as one pass over the rows would have made them.
  const std::size_t rows = table.row_count();
  constexpr std::size_t kParallelRows = 20000;
  constexpr std::size_t kStretchRows = 32768;
  const bool parallel_rows = rows >= kParallelRows;
  // Rounds up, so 70000 rows make three stretches: [0, 32768), [32768, 65536) and [65536, 70000).
  // From 20000 to 32768 rows there is one stretch, but separate columns can still run side by
  // side.
  const std::size_t stretches = parallel_rows ? (rows + kStretchRows - 1) / kStretchRows : 1;
  auto stretch = [&](std::size_t k) {
    return std::pair<std::size_t, std::size_t>(k * kStretchRows,
                                               parallel_rows ? std::min(rows, (k + 1) * kStretchRows)
                                                             : rows);
  };
  // Tasks may run at the same time and in any order, so each body may write only to slots that
  // belong to its own task number.
  auto run = [&](std::size_t tasks, auto&& body) {
    if (parallel_rows && tasks > 1) {
      parallel::for_each_chunk(tasks, 1, [&](const parallel::Chunk& c) {
        for (std::size_t t = c.begin; t < c.end; ++t) body(t);
      });
    } else {
      for (std::size_t t = 0; t < tasks; ++t) body(t);
    }
  };

  std::vector<std::uint8_t> was_declared(requested.size(), 0);
  std::vector<std::size_t> voted;  // requested positions without a declared kind
  for (std::size_t i = 0; i < requested.size(); ++i) {
    const std::string& name = requested[i];
    std::optional<ColumnKind> kind;
    // An unrecognised type name leaves `kind` empty, and the column is then voted on as if nothing
    // had been declared.
    if (const std::string* type_name = declared.find(name)) kind = parse_type_name(*type_name);
    if (kind) {
      built[i].kind = *kind;
      was_declared[i] = 1;
    } else {
      voted.push_back(i);
    }
    // The new name is used only in the frame; declarations, messages and records go by the
    // requested name.
    const std::string* renamed = renames.find(name);
    built[i].name = renamed ? *renamed : name;
  }
  // One entry per voted column and stretch, with a column's stretches side by side. With three
  // stretches, task 7 is voted column 2 (7 / 3), stretch 1 (7 % 3).
  std::vector<TypeVotes> votes(voted.size() * stretches);
  run(votes.size(), [&](std::size_t t) {
    const std::size_t column = positions[voted[t / stretches]];
    auto [begin, end] = stretch(t % stretches);
    const std::span<const blueprint::TextRef> texts = table.column_cells(column);
    const std::span<const std::uint8_t> missing = table.column_missing(column);
    end = std::min(end, texts.size());
    TypeVotes& v = votes[t];
    // Each stretch stops at its own first text cell; the others carry on, as tasks do not see each
    // other's votes.
    for (std::size_t r = begin; r < end && !v.saw_text; ++r)
      if (!missing[r]) classify_cell(v, texts[r]);
  });
  std::vector<std::uint8_t> wide(requested.size(), 0);
  for (std::size_t u = 0; u < voted.size(); ++u) {
    TypeVotes all;
    for (std::size_t k = 0; k < stretches; ++k) merge_votes(all, votes[u * stretches + k]);
    built[voted[u]].kind = kind_from_votes(all);
    // A stretch that stopped early may have missed a wide integer, but then saw_text is set and
    // the result is false either way.
    wide[voted[u]] = all.saw_wide_integer && !all.saw_text;
  }
  // Lets the caller ask for wide-integer counting on columns whose kind was not voted here. It
  // does not change the kind, and the mark has an effect only where cells are filled as text.
  if (wide_by_vote) {
    for (std::size_t i = 0; i < requested.size(); ++i)
      if (std::find(wide_by_vote->begin(), wide_by_vote->end(), requested[i]) !=
          wide_by_vote->end())
        wide[i] = 1;
  }

  // (Column by column on the pool too: a million cells are tens of megabytes to clear.)
  run(built.size(), [&](std::size_t i) { built[i].cells = sized_cells(built[i].kind, rows); });
  struct Records {
    std::vector<ListCellWarning> lists;
    std::vector<UntypedCells> untyped;
  };
  // Each task gets its own records, laid out like the votes, so no locking is needed and row order
  // can be restored whichever task finishes first.
  std::vector<Records> records(requested.size() * stretches);
  run(records.size(), [&](std::size_t t) {
    const std::size_t i = t / stretches;
    auto [begin, end] = stretch(t % stretches);
    // Inferred kinds read every cell that voted for them; only a declared kind can leave
    // cells unread.
    fill_range(built[i].cells, table, positions[i], built[i].kind, requested[i], begin, end,
               records[t].lists, was_declared[i] && untyped ? &records[t].untyped : nullptr,
               wide[i] != 0);
  });
  for (std::size_t i = 0; i < requested.size(); ++i) {
    // Stretches are merged in ascending order, which keeps the earliest row and its sample as the
    // first one reported.
    for (std::size_t k = 0; k < stretches; ++k) {
      Records& r = records[i * stretches + k];
      merge_records(built[i].lists, r.lists);
      merge_records(built[i].untyped, r.untyped);
    }
  }
  // The caller's lists may already hold records; a column found there has its count raised and
  // keeps its earlier first row.
  for (Built& b : built) {
    merge_records(list_warnings, b.lists);
    if (untyped) merge_records(*untyped, b.untyped);
  }
  // Runs after all tasks are done and in requested order, which fixes the column order in the
  // frame. Names and cells are moved out, so `built` is spent after this loop.
  for (Built& b : built) {
    if (std::optional<std::string> refused =
            frame.add_column(std::move(b.name), b.kind, std::move(b.cells)))
      return fmt::format("add_column failed: {}", *refused);
  }
  return std::nullopt;
}

}  // namespace tovlex::typing
