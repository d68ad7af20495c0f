/*
 * Turns result rows into a framed text table and picks the frame it is drawn in. Rendering takes
 * two passes: the shown rows are first converted to cell strings, because a column's width is
 * known only once its heading and its shown cells have been measured, and then the rules and lines
 * are written to those widths. The style comes from the environment when it gives an answer and
 * from a trial encoding for sys.stdout when it does not. The renderer that is handed a charset
 * skips that choice.
 */
#include "python/results/table_text.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/datatypes/format.h"
#include "engine/datatypes/value_text.h"
#include "engine/util/env.h"
#include "engine/util/utf8.h"
#include "python/binding/errors.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

// The values are positional, so they must stay in the order of the TableCharset members.
const TableCharset kBoxTableCharset{
    " \u2506", "\u2026",                                  // ┆ …
    "\u250C",  "\u252C", "\u2510", "\u2500",              // ┌ ┬ ┐ ─
    "\u2502",                                             // │
    "\u255E",  "\u256A", "\u2561", "\u2550",              // ╞ ╪ ╡ ═
    "\u2514",  "\u2534", "\u2518",                        // └ ┴ ┘
};

// The ellipsis is three characters here and one in the box style, so the narrowest column of an
// elided table differs between the two.
const TableCharset kAsciiTableCharset{
    " |", "...", "+", "+", "+", "-", "|", "+", "+", "+", "=", "+", "+", "+",
};

namespace {

constexpr const char* kAsciiTableVariable = "TOVLEX_ASCII_TABLE";
// Every character either frame style may write; a stream that cannot encode all of them gets
// the ASCII frame.
constexpr const char* kBoxProbeText =
    "\u250C\u252C\u2510\u2500\u2502\u2506\u255E\u256A\u2561\u2550\u2514\u2534\u2518\u2026";

// The explicit choice of the environment: nothing when the variable is unset, not valid UTF-8
// or blank.
std::optional<bool> ascii_from_environment() {
  std::optional<std::string> raw = env_string(kAsciiTableVariable);
  if (!raw) return std::nullopt;
  // The trimmed view points into `raw`, which has to stay alive while the view is used.
  std::optional<std::string_view> trimmed = trim_unicode_space(*raw);
  if (!trimmed || trimmed->empty()) return std::nullopt;
  const std::string word = ascii_lower(*trimmed);
  // "  OFF " trims to "OFF", lowers to "off" and gives false, an explicit request for the box
  // frame; "1" or "yes" gives true.
  return !(word == "0" || word == "no" || word == "off" || word == "false");
}

// Whether sys.stdout refuses to encode the box characters. Only a UnicodeEncodeError counts as
// a refusal; anything else that goes wrong (no stdout, no encoding, an unknown codec) leaves
// the box frame in place, and no Python error survives this function.
bool stdout_refuses_box_characters() {
  // A caller may render while an exception is pending (repr in error reporting); keep it.
  PyRef saved = fetch_pending_exception();
  // Stays false unless the trial encoding itself fails, so each early way out of the nested checks
  // keeps the box frame.
  bool refuses = false;
  PyObject* stdout_obj = PySys_GetObject("stdout");  // borrowed; null when missing
  if (stdout_obj != nullptr && stdout_obj != Py_None) {
    PyObject* raw_encoding = PyObject_GetAttrString(stdout_obj, "encoding");
    if (raw_encoding != nullptr) {
      PyRef encoding = PyRef::steal(raw_encoding);
      // The encoding attribute of a replaced stdout may be None, as with io.StringIO; there is
      // then nothing to try.
      if (PyUnicode_Check(encoding.get())) {
        PyObject* raw_probe = PyUnicode_FromString(kBoxProbeText);
        if (raw_probe != nullptr) {
          PyRef probe = PyRef::steal(raw_probe);
          PyObject* raw_encoded =
              PyObject_CallMethod(probe.get(), "encode", "O", encoding.get());
          if (raw_encoded != nullptr) {
            Py_DECREF(raw_encoded);
          } else {
            // The exception type has to be tested while the error is still pending, before the
            // clear below. An unknown codec raises LookupError and so does not count.
            refuses = PyErr_ExceptionMatches(PyExc_UnicodeEncodeError) != 0;
          }
        }
      }
    }
  }
  // Drops whatever a failed call above left pending. It must come before the restore, or it would
  // wipe out the caller's own exception.
  PyErr_Clear();
  if (saved) restore_exception(std::move(saved));
  return refuses;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), that is, one per character.
// "é…" is five bytes, C3 A9 E2 80 A6, and counts as 2.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The byte offset of the character at position `chars` (the end when the text is shorter).
std::size_t byte_offset_of_char(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Compared before counting, so the result is the lead byte of the wanted character and a cut
      // there never splits one. In "aé…", position 2 gives byte 3.
      if (seen == chars) return i;
      ++seen;
    }
  }
  return text.size();
}

// Formats one value and shortens it in the middle when it is too long. A text of 40 characters
// keeps its first 12 and last 12 around " ... ", 29 in all and so within the limit; one of exactly
// 30 stays whole.
std::string cell_text(const Value& v) {
  std::string text;
  if (v.is_float64()) {
    const double f = v.as_float64();
    // Tiny magnitudes would all read 0.00 in the two-decimal form.
    if (std::isfinite(f) && f != 0.0 && std::fabs(f) < 0.01) {
      text = format_float_frame_scientific(f);
    }
  }
  // Still empty for zero, NaN, infinities, magnitudes from 0.01 up and values that are not floats.
  if (text.empty()) text = format_collection_value(v, kDateTimeSecondsPattern);
  const std::size_t n = char_count(text);
  if (n <= kTableMaxCellChars) return text;
  const std::size_t head_end = byte_offset_of_char(text, kTableCutKeepChars);
  // Cannot wrap below zero: `n` is above 30 here and 12 are kept.
  const std::size_t tail_start = byte_offset_of_char(text, n - kTableCutKeepChars);
  std::string cut(text, 0, head_end);
  cut += " ... ";
  cut.append(text, tail_start, std::string::npos);
  return cut;
}

// Holds at most one cell per column and fewer when the row was short.
struct ShownRow {
  std::vector<std::string> cells;
};

// Pads by characters, not bytes. The comparison also keeps the unsigned subtraction from wrapping
// when the text is wider than the column.
void append_padded(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  const std::size_t n = char_count(text);
  if (n < width) out.append(width - n, ' ');
}

// Widths {3, 5} give 5 line pieces, a junction and 7 line pieces. The extra 2 per column match the
// spaces around a cell in append_line, so junctions stand exactly under the separators.
void append_rule(std::string& out, const std::vector<std::size_t>& widths,
                 std::string_view left, std::string_view junction, std::string_view right,
                 std::string_view line) {
  out += left;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) out += junction;
    for (std::size_t k = 0; k < widths[i] + 2; ++k) out += line;
  }
  out += right;
  out += '\n';
}

// `cell(i)` gives the text of cell i, or nothing for a row without one.
template <class CellAt>
void append_line(std::string& out, const std::vector<std::size_t>& widths,
                 const TableCharset& cs, CellAt&& cell) {
  out += cs.vertical;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    // The separator begins with a space, which is the right-hand padding of the cell before it;
    // the last cell gets its space after the loop.
    if (i > 0) out += cs.separator;
    out += ' ';
    append_padded(out, cell(i), widths[i]);
  }
  out += ' ';
  out += cs.vertical;
  out += '\n';
}

}  // namespace

const TableCharset& choose_table_charset() {
  // Tests whether a choice was made, not which one: an explicit "off" also enters here and skips
  // the stdout probe.
  if (std::optional<bool> ascii = ascii_from_environment()) {
    return *ascii ? kAsciiTableCharset : kBoxTableCharset;
  }
  return stdout_refuses_box_characters() ? kAsciiTableCharset : kBoxTableCharset;
}

std::string render_result_table(std::span<const std::string> columns, std::size_t row_count,
                                const TableRowAt& row_at, const TableCharset& charset) {
  const std::size_t column_count = columns.size();
  // Returns before any row is read or any frame drawn, so three columns give "shape: (0, 3)" and
  // "(empty)", without a final newline.
  if (row_count == 0) {
    return "shape: (0, " + std::to_string(column_count) + ")\n(empty)";
  }
  // Above 20 rows the head of 10 and tail of 5 cannot overlap: 21 rows show 0 to 9 and 16 to 20.
  const bool elided = row_count > kTableMaxWholeRows;

  std::vector<ShownRow> shown;
  auto add_row = [&](std::size_t r) {
    std::span<const Value> values = row_at(r);
    ShownRow row;
    // Values beyond the column list are dropped. The rest become strings at once, so the span from
    // `row_at` is not used after this call.
    const std::size_t n = std::min(values.size(), column_count);
    row.cells.reserve(n);
    for (std::size_t i = 0; i < n; ++i) row.cells.push_back(cell_text(values[i]));
    shown.push_back(std::move(row));
  };
  if (!elided) {
    for (std::size_t r = 0; r < row_count; ++r) add_row(r);
  } else {
    for (std::size_t r = 0; r < kTableHeadRows; ++r) add_row(r);
    for (std::size_t r = row_count - kTableTailRows; r < row_count; ++r) add_row(r);
  }

  std::vector<std::size_t> widths(column_count, 0);
  const std::size_t ellipsis_chars = char_count(charset.ellipsis);
  for (std::size_t i = 0; i < column_count; ++i) {
    widths[i] = char_count(columns[i]);
    for (const ShownRow& row : shown) {
      if (i < row.cells.size()) widths[i] = std::max(widths[i], char_count(row.cells[i]));
    }
    // The ellipsis line is not part of `shown`, so its width must be allowed for separately.
    if (elided) widths[i] = std::max(widths[i], ellipsis_chars);
  }

  std::string out = "shape: (" + std::to_string(row_count) + ", " +
                    std::to_string(column_count) + ")\n";
  append_rule(out, widths, charset.top_left, charset.top_junction, charset.top_right,
              charset.top_line);
  append_line(out, widths, charset, [&](std::size_t i) { return std::string_view(columns[i]); });
  append_rule(out, widths, charset.header_left, charset.header_junction, charset.header_right,
              charset.header_line);
  auto row_line = [&](const ShownRow& row) {
    append_line(out, widths, charset, [&](std::size_t i) {
      // A short row gets empty cells padded to full width, which keeps the frame straight.
      return i < row.cells.size() ? std::string_view(row.cells[i]) : std::string_view();
    });
  };
  // `shown` holds head and tail without a gap: when elided, entries 0 to 9 come before the
  // ellipsis line and 10 to 14 after it.
  const std::size_t head = elided ? kTableHeadRows : shown.size();
  for (std::size_t r = 0; r < head; ++r) row_line(shown[r]);
  if (elided) {
    append_line(out, widths, charset, [&](std::size_t) { return charset.ellipsis; });
    for (std::size_t r = head; r < shown.size(); ++r) row_line(shown[r]);
  }
  append_rule(out, widths, charset.bottom_left, charset.bottom_junction, charset.bottom_right,
              charset.top_line);
  return out;
}

std::string render_result_table(std::span<const std::string> columns, std::size_t row_count,
                                const TableRowAt& row_at) {
  const TableCharset& charset = choose_table_charset();
  return render_result_table(columns, row_count, row_at, charset);
}

}  // namespace tovlex::py
