#include "cli/shell.h"

#include <histedit.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "cli/import_fields.h"
#include "cli/interrupt.h"
#include "cli/statement.h"
#include "cli/typed_input.h"
#include <absl/container/flat_hash_set.h>
#include "engine/datatypes/id_key_form.h"
#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value_text.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/export/csv_directory.h"
#include "engine/io/file/open_graph.h"
#include "engine/mutation/write_prologue.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "engine/util/parallel.h"
#include "engine/util/utf8.h"
#include "engine/util/utf8_refusal.h"

namespace tovlex::cli {

namespace {

void print_out(std::string_view text) { write_stdout(text); }
void print_err(std::string_view text) { write_stderr(text); }

void line_out(std::string_view text) { print_out(std::string(text) + "\n"); }
void line_err(std::string_view text) { print_err(std::string(text) + "\n"); }

std::string_view trim(std::string_view s) { return trim_unicode_white_space(s); }

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

const char* mode_name(TextFormat mode) {
  switch (mode) {
    case TextFormat::Table: return "table";
    case TextFormat::Csv: return "csv";
    case TextFormat::Json: return "json";
  }
  return "table";
}

constexpr const char* kDotCommands[] = {".help",   ".quit", ".exit", ".labels", ".rels",
                                        ".schema", ".indexes", ".mode", ".dump", ".read",
                                        ".import", ".save", ".timing"};

constexpr const char* kHelpText =
    "Commands:\n"
    "  .help                  show this help\n"
    "  .quit / .exit          leave the shell\n"
    "  .labels                list node types          (CALL db.labels)\n"
    "  .rels                  list relationship types  (CALL db.relationshipTypes)\n"
    "  .schema                per-type property schema (CALL db.schema)\n"
    "  .indexes               list indexes             (CALL db.indexes)\n"
    "  .mode table|csv|json   set output format\n"
    "  .dump <dir>            export a portable CSV + blueprint copy\n"
    "  .read <file>           run the Cypher statements in a file\n"
    "  .import <csv> <Type>   load a CSV as nodes  [--id <col>] [--title <col>]\n"
    "  .save [path]           save the graph to a .tvx file\n"
    "  .timing on|off         show query wall-time after each statement\n"
    "Anything else is run as Cypher, e.g.\n"
    "  MATCH (n) RETURN labels(n), count(*)\n"
    "Statements can span lines — a statement runs when a trailing ; terminates it\n"
    "(with brackets and quotes closed). Piped (non-interactive) input also runs a\n"
    "final one-line statement at EOF. Tab completes dot-commands + labels.\n"
    "Ctrl-C cancels a running query; Ctrl-D (or .quit) exits.\n";

// ---- CSV for .import --------------------------------------------------------------------------

struct CsvError {
  std::string message;
};

// Comma-separated, double-quote quoting with doubled quotes inside, no trimming. Blank lines
// between records are skipped.
class CsvReader {
 public:
  // `text` must outlive the reader.
  explicit CsvReader(std::string_view text) : text_(text) {}

  // False at the end of the text. The fields stay valid until the next call: a field taken in
  // one piece is a view of the text itself, any other is kept by the reader.
  bool next(std::vector<std::string_view>& record) {
    record.clear();
    built_.clear();
    while (pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r')) {
      if (text_[pos_] == '\n') ++line_;
      ++pos_;
    }
    if (pos_ >= text_.size()) return false;
    const std::size_t start_line = line_;
    std::string field;
    // Set when the field so far is one unquoted run, seen in place.
    std::optional<std::string_view> run;
    const auto finish_field = [&] {
      if (run) {
        record.push_back(*run);
        run.reset();
      } else {
        record.push_back(built_.emplace_back(std::move(field)));
        field.clear();
      }
    };
    bool quoted = false;
    while (true) {
      if (pos_ >= text_.size()) {
        if (quoted) {
          throw CsvError{fmt::format("line {}: unterminated quoted field", start_line)};
        }
        finish_field();
        return true;
      }
      // An unquoted field runs to the next comma or line end with every character literal (a
      // quote inside it is text): it is taken in one piece. Only a separator or the end can
      // follow it.
      if (!quoted && field.empty() && !run) {
        const char first = text_[pos_];
        if (first != '"' && first != ',' && first != '\r' && first != '\n') {
          std::size_t stop = pos_ + 1;
          while (stop < text_.size()) {
            const char d = text_[stop];
            if (d == ',' || d == '\n' || d == '\r') break;
            ++stop;
          }
          run = text_.substr(pos_, stop - pos_);
          pos_ = stop;
          continue;
        }
      }
      const char c = text_[pos_++];
      if (quoted) {
        if (c == '"') {
          if (pos_ < text_.size() && text_[pos_] == '"') {
            field += '"';
            ++pos_;
          } else {
            quoted = false;
          }
        } else {
          if (c == '\n') ++line_;
          field += c;
        }
        continue;
      }
      if (c == '"' && field.empty()) {
        quoted = true;
      } else if (c == ',') {
        finish_field();
      } else if (c == '\n' || c == '\r') {
        if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
        ++line_;
        finish_field();
        return true;
      } else {
        field += c;
      }
    }
  }

  std::size_t line() const { return line_; }
  // The text not read yet.
  std::string_view rest() const { return text_.substr(pos_); }

  // An upper bound on the records left, for reserving room.
  std::size_t line_breaks_left() const {
    return static_cast<std::size_t>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                               text_.end(), '\n')) + 1;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  // The fields of the last record that are not one piece of the text (a deque keeps them in
  // place as it grows).
  std::deque<std::string> built_;
};

// A cell as the value it reads as: null, integer, float, boolean, else the text itself.
Value typed_cell(std::string_view cell) {
  if (cell.empty()) return Value::null();
  std::string_view digits = cell;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::string_view number = cell;
    if (number[0] == '+') number.remove_prefix(1);
    std::int64_t v = 0;
    const auto r = std::from_chars(number.data(), number.data() + number.size(), v);
    if (r.ec == std::errc{} && r.ptr == number.data() + number.size()) return Value::int64(v);
  }
  {
    std::string_view number = cell;
    if (number[0] == '+') number.remove_prefix(1);
    // A second sign would be accepted by from_chars after the first was taken off.
    if (!number.empty() && number[0] != '+' && !(cell[0] == '+' && number[0] == '-')) {
      double d = 0;
      const auto r = std::from_chars(number.data(), number.data() + number.size(), d,
                                     std::chars_format::general);
      // A cell is a float only when it reads as a finite number in range: "NaN", "Inf" and
      // "Infinity" are words, and "1e999" or "1e-400" would come back as another number.
      if (r.ptr == number.data() + number.size() && r.ec == std::errc{} && std::isfinite(d)) {
        return Value::float64(d);
      }
    }
  }
  if (cell == "true" || cell == "True" || cell == "TRUE") return Value::boolean(true);
  if (cell == "false" || cell == "False" || cell == "FALSE") return Value::boolean(false);
  return Value::string(cell);
}

}  // namespace

namespace {

std::string too_large_to_read(std::uint64_t bytes) {
  return fmt::format("the file ({} bytes) is too large for the memory left — split it into "
                     "smaller files",
                     bytes);
}

}  // namespace

std::optional<std::string> read_input_file(const std::string& path, std::string& failure) {
  // A folder, a FIFO or a device is refused before anything is read: a FIFO would wait for a
  // writer for ever and a folder has no text to give.
  const int fd = open_regular_input(path, failure);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Read in blocks into one string whose room is taken once from the file's size. A file the
  // memory left cannot hold is refused with its size; nothing else is changed by the attempt.
  std::string text;
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0 && st.st_size > 0;
  try {
    if (sized) text.reserve(static_cast<std::size_t>(st.st_size));
    char block[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = std::strerror(errno);
        return std::nullopt;
      }
      if (n == 0) break;
      text.append(block, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    failure = too_large_to_read(sized ? static_cast<std::uint64_t>(st.st_size) : text.size());
    return std::nullopt;
  } catch (const std::length_error&) {
    failure = too_large_to_read(sized ? static_cast<std::uint64_t>(st.st_size) : text.size());
    return std::nullopt;
  }
  return text;
}

namespace {

// A statement or dot command that failed: its error goes to standard error and is counted, so
// that input which is not a terminal can end with a failing status.
void failed(ShellSession& session, std::string_view text) {
  line_err(text);
  ++session.failures;
}

// A dot command refused for its arguments: the usage is shown and counted as a failure.
void usage(ShellSession& session, std::string_view text) {
  line_out(text);
  ++session.failures;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// ---- CSV records into rows --------------------------------------------------------------------

// A cell that is not UTF-8: the graph keeps only UTF-8 text, so the import stops before any
// write and names the cell.
struct CsvNotUtf8 {
  std::string where;
};

// Appends one map per record left in `reader` to `rows`, the cells under the header's names in
// name order (`by_name`); a record whose field count is not the header's throws. With
// `check_utf8` (the file is not all UTF-8), the first cell that is not UTF-8 throws CsvNotUtf8.
void read_rows(CsvReader& reader, const std::vector<std::string>& header,
               const std::vector<std::size_t>& by_name, ValueList& rows,
               bool check_utf8 = false) {
  std::vector<std::string_view> record;
  while (true) {
    const std::size_t line = reader.line();
    if (!reader.next(record)) break;
    if (record.size() != header.size()) {
      throw CsvError{fmt::format("line {}: found record with {} fields, but the header has {}",
                                 line, record.size(), header.size())};
    }
    if (check_utf8) {
      for (std::size_t i = 0; i < record.size(); ++i) {
        if (std::optional<std::string> bad = describe_invalid_utf8(record[i])) {
          throw CsvNotUtf8{fmt::format("line {} (data row {}), column '{}': {} is not UTF-8",
                                       line, rows.size() + 1, header[i], *bad)};
        }
      }
    }
    PropEntries entries;
    entries.reserve(header.size());
    for (const std::size_t i : by_name) entries.push_back(PropEntry{header[i], typed_cell(record[i])});
    rows.push_back(Value::map(PropMap::from_held_entries(std::move(entries))));
  }
}

// Pieces smaller than this are not worth a worker.
constexpr std::size_t kMinPieceBytes = std::size_t{256} << 10;

// The rows of `rest` (records after the header) read in pieces side by side, in record order.
// Only a text without any double quote is cut: there every line break ends a record, so a piece
// that starts after one starts at a record. Nothing when the text is small, holds a quote, or a
// piece fails: the one-pass read then gives the rows, or the failure with its line number.
std::optional<ValueList> read_rows_side_by_side(std::string_view rest,
                                                const std::vector<std::string>& header,
                                                const std::vector<std::size_t>& by_name) {
  if (rest.size() < 2 * kMinPieceBytes || rest.find('"') != std::string_view::npos)
    return std::nullopt;
  const std::size_t pieces = std::min(parallel::pool_size() * 2, rest.size() / kMinPieceBytes);
  if (pieces < 2) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  for (std::size_t k = 1; k < pieces; ++k) {
    const std::size_t newline = rest.find('\n', std::max(at, rest.size() / pieces * k));
    if (newline == std::string_view::npos) break;
    parts.push_back(rest.substr(at, newline + 1 - at));
    at = newline + 1;
  }
  parts.push_back(rest.substr(at));
  std::vector<ValueList> read;
  try {
    read = parallel::run_region(parts.size(), 1, [&](const parallel::Chunk& chunk) {
      ValueList out;
      CsvReader piece(parts[chunk.begin]);
      read_rows(piece, header, by_name, out);
      return out;
    });
  } catch (...) {
    return std::nullopt;
  }
  std::size_t total = 0;
  for (const ValueList& part : read) total += part.size();
  ValueList rows;
  rows.reserve(total);
  for (ValueList& part : read)
    for (Value& row : part) rows.push_back(std::move(row));
  return rows;
}

// ---- statements in turn ----------------------------------------------------------------------

// Runs the statements of a script or entry one after the other, a failing one not stopping the
// rest. Ctrl-C stops them all: the statement it lands in (or the one about to start) is cancelled
// and the statements after it are not run; `what` names the script in that notice.
void run_statements_in_turn(ShellSession& session, const std::vector<std::string>& statements,
                            bool echo, const std::string& what) {
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (echo) line_out("tovlex> " + statements[i]);
    run_shell_statement(session, statements[i], nullptr);
    if (shell_cancel_flag().is_cancelled()) {
      const std::size_t left = statements.size() - i - 1;
      if (left > 0) {
        line_out(fmt::format("^C {}stopped: {} statement{} after it not run", what, left,
                             left == 1 ? "" : "s"));
      }
      return;
    }
  }
}

// ---- dot commands -----------------------------------------------------------------------------

void run_read(ShellSession& session, std::string_view args) {
  if (args.empty()) {
    usage(session, "Usage: .read <file>");
    return;
  }
  const std::string path(args);
  std::string failure;
  std::optional<std::string> text = read_input_file(path, failure);
  if (text && !is_valid_utf8(*text)) {
    text.reset();
    failure = std::string(kNotUtf8Text);
  }
  if (!text) {
    failed(session, fmt::format("error: cannot read {}: {}", path, failure));
    return;
  }
  const std::string_view script = without_byte_order_mark(*text);
  if (const std::size_t lines = unended_statement_lines(script); lines > 1) {
    failed(session, fmt::format("error: .read {}: {} — nothing of it was run", path,
                                unended_lines_refusal(lines)));
    return;
  }
  const std::vector<std::string> statements = split_statements(script);
  if (statements.empty()) {
    failed(session, fmt::format("error: .read {}: the file holds no statement (only blank lines "
                                "and comments) — nothing was run",
                                path));
    return;
  }
  run_statements_in_turn(session, statements, true, ".read " + path + " ");
}

void run_import(ShellSession& session, std::string_view args) {
  const std::vector<std::string> words = split_words(args);
  if (words.size() < 2) {
    usage(session, "Usage: .import <file.csv> <NodeType> [--id <col>] [--title <col>]");
    return;
  }
  const std::string& path = words[0];
  const std::string& node_type = words[1];
  if (!is_plain_identifier(node_type)) {
    failed(session, fmt::format(
        "error: '{}' is not a valid node type (letters/digits/_, not starting with a digit)",
        node_type));
    return;
  }
  std::optional<std::string> id_column;
  std::optional<std::string> title_column;
  for (std::size_t i = 2; i < words.size(); i += 2) {
    const bool has_value = i + 1 < words.size();
    if (words[i] == "--id") {
      if (has_value) id_column = words[i + 1];
    } else if (words[i] == "--title") {
      if (has_value) title_column = words[i + 1];
    } else {
      failed(session, fmt::format("error: unknown .import flag '{}'", words[i]));
      return;
    }
  }
  std::string failure;
  std::optional<std::string> text = read_input_file(path, failure);
  if (!text) {
    failed(session, fmt::format("error: cannot read {}: {}", path, failure));
    return;
  }
  CsvReader reader(without_byte_order_mark(*text));
  std::vector<std::string> header;
  try {
    std::vector<std::string_view> fields;
    reader.next(fields);
    header.assign(fields.begin(), fields.end());
  } catch (const CsvError& e) {
    failed(session, fmt::format("error: reading CSV header: {}", e.message));
    return;
  }
  for (const std::string& name : header) {
    if (!is_plain_identifier(name)) {
      failed(session, fmt::format("error: column '{}' is not a valid identifier — rename it in the CSV",
                           name));
      return;
    }
  }
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (std::find(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(i), header[i]) !=
        header.begin() + static_cast<std::ptrdiff_t>(i)) {
      failed(session, fmt::format(
          "error: column '{}' appears more than once in the CSV header — rename one of them",
          header[i]));
      return;
    }
  }
  auto in_header = [&](const std::string& name) {
    return std::find(header.begin(), header.end(), name) != header.end();
  };
  if (id_column && !in_header(*id_column)) {
    failed(session, fmt::format("error: --id column '{}' is not in the CSV header", *id_column));
    return;
  }
  if (title_column && !in_header(*title_column)) {
    failed(session, fmt::format("error: --title column '{}' is not in the CSV header", *title_column));
    return;
  }
  const ImportFields fields{id_column, title_column};
  if (std::optional<std::string> refused =
          import_fields_refusal(*session.graph, node_type, header, fields)) {
    failed(session, "error: " + *refused);
    return;
  }
  // Cells go into each row's map in name order, so the maps need no sorting of their own.
  std::vector<std::size_t> by_name(header.size());
  for (std::size_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
  std::stable_sort(by_name.begin(), by_name.end(),
                   [&](std::size_t a, std::size_t b) { return header[a] < header[b]; });
  // Made as the list value itself: no second pass over the rows to turn a vector into one.
  ValueList rows;
  // Most files are UTF-8 through and through: one look at the whole text spares them a check of
  // every cell.
  const bool check_utf8 = !is_valid_utf8(reader.rest());
  std::optional<ValueList> read;
  if (!check_utf8) read = read_rows_side_by_side(reader.rest(), header, by_name);
  if (read) {
    rows = std::move(*read);
  } else {
    rows.reserve(reader.line_breaks_left());
    try {
      read_rows(reader, header, by_name, rows, check_utf8);
    } catch (const CsvError& e) {
      failed(session, fmt::format("error: reading CSV row: {}", e.message));
      return;
    } catch (const CsvNotUtf8& e) {
      line_err(fmt::format(
          "error: {}: {}; nothing was imported. The graph keeps only UTF-8 text: save the file "
          "as UTF-8 (a spreadsheet's \"CSV UTF-8\", or iconv -f WINDOWS-1252 -t UTF-8) and "
          "import it again",
          path, e.where));
      return;
    }
  }
  // The import creates every row's node, and a type keeps one node per id: rows that repeat an
  // id of the file or leave it empty, and rows whose id the type already holds, would make a
  // second node with one id, so they are refused before anything is written. The ids are the
  // --id column's, else those of a column named id (which is not the --title column).
  std::optional<std::string> id_source = id_column;
  if (!id_source && in_header("id") && title_column != "id") id_source = "id";
  if (id_source) {
    // A text id quoted, any other as its plain text (1.0 for a float).
    auto shown = [](const Value& id) {
      return id.is_string() ? fmt::format("'{}'", id.as_str()) : format_plain_text(id);
    };
    std::uint64_t repeated = 0;
    std::uint64_t empty = 0;
    std::optional<Value> first_repeated;
    std::size_t first_empty = 0;
    // Ids in the one form lookups compare them in (1 and 1.0 are one id).
    absl::flat_hash_set<Value, ValueHashSip, std::equal_to<>> seen;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const Value* id = rows[r].as_map()->get(*id_source);
      if (id == nullptr || id->is_null()) {
        if (empty++ == 0) first_empty = r + 1;
      } else if (!seen.insert(id_key_form(*id)).second && repeated++ == 0) {
        first_repeated = *id;
      }
    }
    if (repeated + empty > 0) {
      std::string what;
      if (repeated > 0)
        what = fmt::format("{} of {} row(s) repeat an id an earlier row gives (the first: {})",
                           repeated, rows.size(), shown(*first_repeated));
      if (empty > 0)
        what += fmt::format("{}{} of {} row(s) leave the id empty (the first: data row {})",
                            what.empty() ? "" : " and ", empty, rows.size(), first_empty);
      failed(session, fmt::format(
          "error: {} in column '{}'; .import creates one {} node per row and a type holds one "
          "node per id, so nothing was imported. Give each row an id of its own",
          what, *id_source, node_type));
      return;
    }
    std::uint64_t held = 0;
    std::optional<Value> first;
    for (const Value& row : rows) {
      const Value* id = row.as_map()->get(*id_source);
      if (id == nullptr || id->is_null() || !session.graph->lookup_by_id(node_type, *id)) continue;
      if (held++ == 0) first = *id;
    }
    if (held > 0) {
      failed(session, fmt::format(
          "error: {} of {} row(s) have an id that a {} node already holds (the first: {}); "
          ".import creates new nodes, so nothing was imported. To update those nodes, use "
          "add_nodes(..., '{}', '{}') from Python, or MERGE (n:{} {{id: ...}}) SET ... in Cypher",
          held, rows.size(), node_type, shown(*first), node_type, *id_source, node_type));
      return;
    }
  }
  // The values go in as the parameter, never into the text.
  const std::string statement = import_statement(node_type, header, fields);
  const std::size_t count = rows.size();
  ParamMap params;
  params.emplace("rows", Value::list(std::move(rows)));
  if (run_shell_statement(session, statement, &params)) {
    declare_import_fields(prepare_graph_for_write(session.graph), node_type, fields);
    line_out(fmt::format("imported {} {} node(s) from {}", count, node_type, path));
  }
  // The rows were made side by side; they are freed so too, not one map after another.
  ValueList& made = params.find("rows")->second.as_list_mut();
  parallel::for_each_chunk(made.size(), 0, [&](const parallel::Chunk& chunk) {
    for (std::size_t k = chunk.begin; k < chunk.end; ++k) made[k] = Value::null();
  });
}

void run_dump(ShellSession& session, std::string_view args) {
  if (args.empty()) {
    usage(session, "Usage: .dump <directory>");
    return;
  }
  const std::string dir(args);
  std::variant<CsvExportReport, std::string> outcome;
  try {
    // A folder of someone's own files is never written over: only a new or empty folder, or
    // one an earlier export wrote.
    outcome = export_csv(*session.graph, dir, std::nullopt, /*beside_other_files=*/false);
  } catch (const EngineError& e) {
    failed(session, "error: " + e.display());
    return;
  }
  if (const auto* failure = std::get_if<std::string>(&outcome)) {
    failed(session, "error: " + *failure);
    return;
  }
  std::string out;
  for (const std::string& line : std::get<CsvExportReport>(outcome).log) out += line + "\n";
  out += fmt::format("exported to {}/ — reload with tovlex.from_blueprint('{}/blueprint.json')\n",
                     dir, dir);
  print_out(out);
}

void run_save(ShellSession& session, std::string_view args) {
  std::string path;
  if (args.empty()) {
    const std::optional<std::string> current = shell_save_path(session);
    if (!current) {
      usage(session, "Usage: .save <path>  (no path is associated with this session yet)");
      return;
    }
    path = *current;
  } else {
    path = std::string(args);
  }
  if (!session.save_target || session.save_target->graph_path != path) {
    GraphFingerprint identity;
    try {
      identity = graph_path_fingerprint(path);
    } catch (const EngineError& e) {
      failed(session, "error: " + e.display());
      return;
    } catch (const std::system_error& e) {
      failed(session, std::string("error: ") + e.what());
      return;
    }
    if (session.save_target) {
      session.save_target->rebind(path, std::move(identity));
    } else {
      LoadState state;
      state.graph_path = path;
      state.fingerprint = std::move(identity);
      state.saved_version = session.graph->change_counter;
      state.highest_version = session.graph->change_counter;
      session.save_target.emplace(std::move(state));
    }
  }
  try {
    save_loaded_graph(session.graph, *session.save_target);
  } catch (const CliError& e) {
    failed(session, "error: " + e.text());
    return;
  } catch (const EngineError& e) {
    failed(session, "error: " + save_failure_error(path, false, e.display()).text());
    return;
  }
  session.unsaved_writes = 0;
  line_out("saved to " + path);
}

// ---- the terminal loop ------------------------------------------------------------------------

struct EditorState {
  std::vector<std::string> words;
  bool continuation = false;
  bool interrupted = false;
};

EditorState* g_editor = nullptr;

char* editor_prompt(EditLine*) {
  static char prompt[] = "tovlex> ";
  static char none[] = "";
  return g_editor && g_editor->continuation ? none : prompt;
}

unsigned char editor_interrupt(EditLine*, int) {
  if (g_editor) g_editor->interrupted = true;
  return CC_NEWLINE;
}

unsigned char editor_complete(EditLine* el, int) {
  if (!g_editor) return CC_ERROR;
  const LineInfo* info = el_line(el);
  const std::string_view line(info->buffer, static_cast<std::size_t>(info->lastchar - info->buffer));
  const auto cursor = static_cast<std::size_t>(info->cursor - info->buffer);
  auto [start, candidates] = complete_shell_word(line, cursor, g_editor->words);
  if (candidates.empty()) return CC_REFRESH_BEEP;
  const std::size_t typed = cursor - start;
  std::string common = candidates[0];
  for (const std::string& c : candidates) {
    std::size_t n = 0;
    while (n < common.size() && n < c.size() && common[n] == c[n]) ++n;
    common.resize(n);
  }
  if (common.size() > typed) {
    const std::string rest = common.substr(typed);
    el_insertstr(el, rest.c_str());
    return CC_REFRESH;
  }
  if (candidates.size() == 1) return CC_REFRESH;
  std::string listing = "\n";
  for (const std::string& c : candidates) listing += c + "  ";
  listing += "\n";
  print_out(listing);
  return CC_REDISPLAY;
}

std::vector<std::string> completion_words(const ShellSession& session) {
  std::vector<std::string> words;
  for (const char* query : {"CALL db.labels() YIELD label RETURN label",
                            "CALL db.relationshipTypes() YIELD relationshipType "
                            "RETURN relationshipType"}) {
    try {
      const cypher::QueryResult result = execute_read_statement(session.graph, query, {});
      for (const auto& row : result.rows) {
        if (!row.empty() && row[0].is_string()) words.emplace_back(row[0].as_str());
      }
    } catch (const std::exception&) {
      // Completion is a convenience: a failing catalogue query offers nothing.
    }
  }
  return words;
}

struct EditorHandles {
  EditLine* el = nullptr;
  History* history = nullptr;
  ~EditorHandles() {
    if (el) el_end(el);
    if (history) history_end(history);
    g_editor = nullptr;
  }
};

// The warning that the graph's changes are not saved and how to keep them: at the terminal the
// next Ctrl-D or .quit leaves; piped input has ended and can only be run again.
void warn_unsaved(const ShellSession& session, bool piped) {
  const std::string save = session.save_target ? ".save" : ".save <path>";
  const std::string what = session.save_target
                               ? session.save_target->graph_path
                               : std::string("this in-memory graph");
  if (piped) {
    line_err(fmt::format("warning: the changes to {} were not saved — end the input with {} to "
                         "keep them",
                         what, save));
  } else {
    line_err(fmt::format("warning: the changes to {} are not saved — type {} to keep them, or "
                         "press Ctrl-D (or type .quit) again to leave without them",
                         what, save));
  }
}

// Leaving with unsaved writes asks once: the first Ctrl-D or .quit says what would be lost and
// how to keep it, a second one (with no write in between) leaves.
bool confirm_leaving(const ShellSession& session, std::uint64_t& warned_at) {
  const std::uint64_t now = session.unsaved_writes;
  if (now == 0 || warned_at == now) return true;
  warned_at = now;
  warn_unsaved(session, false);
  return false;
}

void run_terminal_loop(ShellSession& session) {
  EditorState state;
  std::uint64_t warned_at = 0;
  EditorHandles handles;
  handles.el = el_init("tovlex", stdin, stdout, stderr);
  handles.history = history_init();
  if (!handles.el || !handles.history) throw CliError("failed to start the line editor");
  g_editor = &state;
  HistEvent event;
  history(handles.history, &event, H_SETSIZE, 100);
  history(handles.history, &event, H_SETUNIQUE, 1);
  EditLine* el = handles.el;
  el_set(el, EL_EDITOR, "emacs");
  el_set(el, EL_HIST, history, handles.history);
  el_set(el, EL_PROMPT, editor_prompt);
  // Ctrl-C while editing arrives as a key, so it can drop the entry; while a statement runs
  // the terminal is back in its normal mode and Ctrl-C is a signal that cancels it.
  el_set(el, EL_SETTY, "-d", "-isig", nullptr);
  // A Ctrl-D typed while a statement runs waits for the editor like any other key. As the
  // end-of-file key of the normal mode, the terminal would hand it to the editor as a NUL:
  // lost, and the next line refused for a byte never typed.
  el_set(el, EL_SETTY, "-x", "eof=", nullptr);
  el_set(el, EL_ADDFN, "tovlex-complete", "complete a word", editor_complete);
  el_set(el, EL_ADDFN, "tovlex-interrupt", "drop the entry", editor_interrupt);
  el_set(el, EL_BIND, "^I", "tovlex-complete", nullptr);
  el_set(el, EL_BIND, "^C", "tovlex-interrupt", nullptr);
  TypedBytes typed_bytes;
  typed_bytes.fd = fileno(stdin);
  read_typed_characters(el, typed_bytes);

  while (true) {
    state.words = completion_words(session);
    std::string entry;
    state.continuation = false;
    state.interrupted = false;
    // Between two lines of one entry the terminal is briefly in its normal mode, where Ctrl-C
    // is a signal rather than a key: that drops the entry too.
    shell_cancel_flag().reset();
    bool ended = false;
    bool refused = false;
    while (true) {
      int count = 0;
      errno = 0;
      typed_bytes.refused.reset();
      const char* line = el_gets(el, &count);
      if (shell_cancel_flag().is_cancelled()) state.interrupted = true;
      if (state.interrupted) break;
      if (typed_bytes.refused && line != nullptr && count > 0) {
        // A line that held a byte the editor could not show is refused with the entry it
        // belongs to: what ran would not be what was typed.
        line_err(typed_byte_refusal(*typed_bytes.refused));
        refused = true;
        break;
      }
      if (line == nullptr || count <= 0) {
        if (count < 0 && errno != 0 && errno != EINTR) {
          line_err(fmt::format("input error: {}", std::strerror(errno)));
        }
        ended = true;
        break;
      }
      std::string_view text(line, static_cast<std::size_t>(count));
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      if (!entry.empty()) entry += '\n';
      entry += text;
      if (validate_shell_input(entry)) break;
      state.continuation = true;
    }
    if (state.interrupted) {
      print_out("\n");
      continue;
    }
    if (refused) continue;
    if (ended) {
      // End of input inside an unfinished entry leaves as well; nothing of it runs.
      print_out("\n");
      if (confirm_leaving(session, warned_at)) return;
      continue;
    }
    // History keeps the entry as it was typed, its ";" included: a recalled statement is
    // complete and runs on Enter.
    const std::string_view typed = trim(entry);
    std::string_view text = typed;
    while (!text.empty() && text.back() == ';') text.remove_suffix(1);
    text = trim(text);
    if (text.empty() || (!starts_with(text, ".") && !holds_statement(text))) continue;
    history(handles.history, &event, H_ENTER, std::string(typed).c_str());
    if (dispatch_shell_line(session, text) == ShellAnswer::Stop &&
        confirm_leaving(session, warned_at)) {
      return;
    }
  }
}

// ---- the piped loop ---------------------------------------------------------------------------

// The refusal of piped line `number` (from 1), whose byte `byte` at `offset` (from 1) starts no
// UTF-8 character.
std::string piped_byte_refusal(std::uint64_t number, unsigned char byte, std::size_t offset) {
  return fmt::format("error: line {}: {} (byte 0x{:02X} at byte {} of the line) — nothing of the "
                     "statement it belongs to was run",
                     number, kNotUtf8Text, byte, offset);
}

void run_piped_loop(ShellSession& session) {
  std::string buffer;
  std::string line;
  // The first and last input line (from 1) of what the buffer holds, blank lines aside.
  std::uint64_t first_line = 0;
  std::uint64_t last_line = 0;
  auto run_buffer = [&]() {
    const std::string text = std::move(buffer);
    buffer.clear();
    // An entry that ended at a dot command or the end of the input without a ';' is refused
    // when its unended part spans lines: it may be one statement or one per line.
    if (const std::size_t lines = unended_statement_lines(text);
        lines > 1 && !starts_with(trim(text), ".")) {
      failed(session, fmt::format("error: lines {} to {}: {} — nothing of them was run",
                                  first_line, last_line, unended_lines_refusal(lines)));
      return ShellAnswer::Continue;
    }
    const ShellAnswer answer = run_shell_text(session, text);
    // A Ctrl-C stops the entry it came in; the next entry starts with the flag clear.
    shell_cancel_flag().reset();
    return answer;
  };
  // An entry holding a line that is no UTF-8 text is refused whole, as a typed one is: what ran
  // would not be what was written. Its lines are still gathered (the refused bytes shown as
  // U+FFFD), so that the entry ends where it would have ended, and the input goes on after it.
  bool refused = false;
  auto finish_buffer = [&]() {
    if (!refused) return run_buffer();
    buffer.clear();
    refused = false;
    return ShellAnswer::Continue;
  };
  std::uint64_t line_number = 0;
  // One line of the input, its line end taken off; false once a command stops the input.
  auto take_line = [&](std::string_view raw, bool lost_to_memory) {
    ++line_number;
    line.assign(raw);
    const std::optional<Utf8Error> bad = utf8_first_error(line);
    if (bad) line = utf8_lossy(line);
    if (starts_with(trim_unicode_white_space_left(line), ".") && !trim(buffer).empty() &&
        statement_is_complete(buffer)) {
      if (finish_buffer() == ShellAnswer::Stop) return false;
    }
    if (lost_to_memory) {
      failed(session, fmt::format("error: line {}: {} — nothing of the statement it belongs to "
                                  "was run",
                                  line_number, kOutOfMemoryText));
      refused = true;
    } else if (bad) {
      failed(session, piped_byte_refusal(line_number,
                                         static_cast<unsigned char>(raw[bad->valid_up_to]),
                                         bad->valid_up_to + 1));
      refused = true;
    }
    if (!trim(line).empty()) {
      if (trim(buffer).empty()) first_line = line_number;
      last_line = line_number;
    }
    if (!buffer.empty()) buffer += '\n';
    buffer += line;
    const std::string_view b = trim(buffer);
    // Lines of comments alone are an entry of nothing: they neither run nor wait for more.
    if (starts_with(b, ".") || (!holds_statement(b) && statement_is_complete(b)) ||
        ends_statement(buffer)) {
      if (finish_buffer() == ShellAnswer::Stop) return false;
    }
    return true;
  };
  StdinLines input;
  std::string_view piece;
  bool first_piece = true;
  while (input.next(piece)) {
    if (first_piece) piece = without_byte_order_mark(piece);
    first_piece = false;
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    // A carriage return alone ends a line too (outside quotes, where it is part of the text).
    std::size_t start = 0;
    if (!input.lost_to_memory() && piece.find('\r') != std::string_view::npos) {
      for (const std::size_t end : lone_carriage_returns(buffer, piece)) {
        if (!take_line(piece.substr(start, end - start), false)) return;
        start = end + 1;
      }
    }
    if (!take_line(piece.substr(start), input.lost_to_memory())) return;
  }
  const std::string_view rest = trim(buffer);
  if (rest.empty() || refused) return;
  if (statement_is_complete(buffer)) {
    (void)run_buffer();
    return;
  }
  std::string shown;
  if (char_count(rest) <= 120) {
    shown = std::string(rest);
  } else {
    std::size_t pos = 0;
    for (int i = 0; i < 120; ++i) pos += std::max<std::size_t>(1, utf8_sequence_length(rest.substr(pos)));
    shown = std::string(rest.substr(0, pos)) + "…";
  }
  throw CliError(
      "unterminated input at end of stdin (unclosed quote or bracket) — nothing was run for: " +
      shown);
}

}  // namespace

// ---- shared rules -----------------------------------------------------------------------------

const CancelFlag& shell_cancel_flag() { return command_cancel_flag(); }

std::pair<std::size_t, std::vector<std::string>> complete_shell_word(
    std::string_view line, std::size_t cursor, const std::vector<std::string>& words) {
  cursor = std::min(cursor, line.size());
  std::size_t start = cursor;
  // A label or type is typed right after the punctuation of a pattern, as in "(n:Per" or
  // "[:KN", so those end the word as white space does.
  const auto word_break = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '(' || c == ':' || c == '[';
  };
  while (start > 0 && !word_break(line[start - 1])) --start;
  const std::string_view word = line.substr(start, cursor - start);
  std::vector<std::string> out;
  if (starts_with(word, ".")) {
    for (const char* c : kDotCommands) {
      if (starts_with(c, word)) out.emplace_back(c);
    }
  } else {
    for (const std::string& w : words) {
      if (starts_with(w, word)) out.push_back(w);
    }
  }
  return {start, std::move(out)};
}

bool validate_shell_input(std::string_view buffer) {
  const std::string_view t = trim(buffer);
  if (starts_with(t, ".")) return true;
  return (!holds_statement(t) && statement_is_complete(t)) || ends_statement(buffer);
}

bool is_plain_identifier(std::string_view text) {
  if (text.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(text[0])) return false;
  for (const char c : text.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::optional<std::string> shell_save_path(const ShellSession& session) {
  if (!session.save_target) return std::nullopt;
  return session.save_target->graph_path;
}

ShellAnswer run_shell_text(ShellSession& session, std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  text = trim(text);
  if (text.empty() || (!starts_with(text, ".") && !holds_statement(text))) {
    return ShellAnswer::Continue;
  }
  return dispatch_shell_line(session, text);
}

bool run_shell_statement(ShellSession& session, std::string_view text, const ParamMap* params) {
  // The flag is cleared when the entry is taken (at the prompt, or per piped entry), not here:
  // a Ctrl-C that came while `.read` read or echoed the statement cancels it before it starts.
  if (shell_cancel_flag().is_cancelled()) {
    line_out("^C query cancelled");
    return false;
  }
  const bool timing = session.timing;
  const auto started = std::chrono::steady_clock::now();
  StatementOptions options;
  options.cancel = shell_cancel_flag();
  options.params = params;
  cypher::QueryResult result;
  agent_response::StatementFlags flags;
  try {
    result = execute_write_statement(session.graph, text, options, &flags);
    if (flags.mutated) ++session.unsaved_writes;
  } catch (const InternalError&) {
    throw;
  } catch (const std::bad_alloc&) {
    // A write that ran out of memory was rolled back; the shell goes on with the graph as it was.
    failed(session, fmt::format("error: {}", kOutOfMemoryText));
    return false;
  } catch (const std::exception& e) {
    if (shell_cancel_flag().is_cancelled()) {
      line_out("^C query cancelled");
    } else if (const auto* engine = dynamic_cast<const EngineError*>(&e)) {
      failed(session, "error: " + engine->display());
    } else {
      failed(session, std::string("error: ") + e.what());
    }
    return false;
  }
  // A statement that ends in FORMAT CSV asks for its rows as CSV, whatever the mode.
  print_out(render_result(flags.csv_output ? TextFormat::Csv : session.mode, result,
                          terminal_width(), session.graph.get()) +
            "\n");
  if (timing) {
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - started;
    line_out(fmt::format("({:.3f} ms)", elapsed.count()));
  }
  return true;
}

ShellAnswer dispatch_shell_line(ShellSession& session, std::string_view text) {
  if (!starts_with(text, ".")) {
    // An entry may hold several statements, as a script does: each runs in turn.
    const std::vector<std::string> statements = split_statements(text);
    if (statements.size() > 1) {
      run_statements_in_turn(session, statements, false, "");
    } else if (!statements.empty()) {
      run_shell_statement(session, statements.front(), nullptr);
    }
    return ShellAnswer::Continue;
  }
  std::string_view rest = text.substr(1);
  std::size_t word_end = 0;
  while (word_end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[word_end]))) {
    ++word_end;
  }
  const std::string word(rest.substr(0, word_end));
  const std::string_view args = trim(rest.substr(word_end));
  if (word == "help" || word == "h" || word == "?") {
    print_out(std::string(kHelpText) + "\n");
  } else if (word == "quit" || word == "exit" || word == "q") {
    return ShellAnswer::Stop;
  } else if (word == "labels") {
    run_shell_statement(session, "CALL db.labels() YIELD label RETURN label ORDER BY label",
                        nullptr);
  } else if (word == "rels" || word == "relationshiptypes") {
    run_shell_statement(session,
                        "CALL db.relationshipTypes() YIELD relationshipType RETURN "
                        "relationshipType ORDER BY relationshipType",
                        nullptr);
  } else if (word == "schema") {
    run_shell_statement(session,
                        "CALL db.schema() YIELD nodeType, properties RETURN nodeType, properties "
                        "ORDER BY nodeType",
                        nullptr);
  } else if (word == "indexes") {
    run_shell_statement(session,
                        "CALL db.indexes() YIELD name, type, properties RETURN name, type, "
                        "properties ORDER BY name",
                        nullptr);
  } else if (word == "mode") {
    if (args == "table" || args == "csv" || args == "json") {
      session.mode = args == "table" ? TextFormat::Table
                     : args == "csv" ? TextFormat::Csv
                                     : TextFormat::Json;
      line_out(fmt::format("output mode: {}", args));
    } else {
      // Without a word it shows the mode; a word it does not know is refused.
      const std::string text =
          fmt::format("Usage: .mode table|csv|json (current: {})", mode_name(session.mode));
      args.empty() ? line_out(text) : usage(session, text);
    }
  } else if (word == "timing") {
    if (args == "on") {
      session.timing = true;
      line_out("timing on");
    } else if (args == "off") {
      session.timing = false;
      line_out("timing off");
    } else {
      const std::string text =
          fmt::format("Usage: .timing on|off (current: {})", session.timing ? "on" : "off");
      args.empty() ? line_out(text) : usage(session, text);
    }
  } else if (word == "dump") {
    run_dump(session, args);
  } else if (word == "read" || word == "import") {
    // A file that fits but whose statements or rows do not is refused alike: the shell goes on
    // with the graph as the statements that finished left it.
    try {
      if (word == "read") {
        run_read(session, args);
      } else {
        run_import(session, args);
      }
    } catch (const std::bad_alloc&) {
      failed(session, fmt::format("error: .{} {}: {}", word, args, kFileOutOfMemoryText));
    }
  } else if (word == "save") {
    run_save(session, args);
  } else {
    usage(session, fmt::format("Unknown command '.{}'. Try .help.", word));
  }
  return ShellAnswer::Continue;
}

void run_shell(const std::optional<std::string>& graph) {
  ShellSession session;
  if (graph) {
    OpenedForCommand opened;
    try {
      opened = open_graph_for_command(*graph, StorageMode::Memory);
    } catch (const InternalError&) {
      throw;
    } catch (const std::exception& e) {
      throw CliError(fmt::format("failed to open or create {}", *graph), e);
    }
    if (opened.created) {
      line_err(fmt::format("note: {} does not exist — starting an empty in-memory graph", *graph));
    }
    session.graph = std::move(opened.graph);
    session.save_target.emplace(std::move(opened.state));
  } else {
    try {
      session.graph = create_graph_in_mode(StorageMode::Memory, std::nullopt);
    } catch (const EngineError& e) {
      throw CliError("failed to create an in-memory graph: " + e.display());
    }
  }
  InterruptHook hook;
  if (session.save_target) {
    line_out("tovlex shell — " + session.save_target->graph_path);
  } else {
    line_out("tovlex shell — in-memory graph (not saved)");
  }
  line_out("Type .help for commands, .quit to exit.");
  if (::isatty(STDIN_FILENO)) {
    run_terminal_loop(session);
  } else {
    run_piped_loop(session);
    // Piped input cannot be asked again: its end (or its .quit) leaves, and says what is lost.
    if (session.unsaved_writes > 0) warn_unsaved(session, true);
    // A script or a CI step reads the status: input in which anything failed ends with a
    // failing one, the count named; what ran besides stays as reported above.
    if (session.failures > 0) {
      throw CliError(fmt::format(
          "{} of the statements and commands of the input failed (each error is shown above)",
          session.failures));
    }
  }
}

}  // namespace tovlex::cli
