#include "cli/result_text.h"

#include "cli/arg_parser.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/datatypes/format.h"
#include "engine/datatypes/relationship_text.h"
#include "engine/datatypes/value.h"
#include "engine/datatypes/value_json.h"
#include "engine/datatypes/value_text.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/typed_column.h"
#include "engine/languages/cypher/executor/csv_output.h"
#include "engine/languages/cypher/executor/result_rows.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/util/parallel.h"
#include "engine/util/utf8.h"

namespace tovlex::cli {

namespace {

constexpr std::size_t kMinCap = 20;
constexpr std::size_t kMaxCap = 60;
constexpr std::string_view kTableDateTimePattern = "%Y-%m-%dT%H:%M:%S";

// The byte length of the first `chars` characters of `text`.
std::size_t prefix_bytes(std::string_view text, std::size_t chars) noexcept {
  std::size_t at = 0;
  for (std::size_t n = 0; n < chars && at < text.size(); ++n) {
    const std::size_t len = utf8_sequence_length(text.substr(at));
    at += len == 0 ? 1 : len;
  }
  return at;
}

// The own ids of a graph's nodes, by which printed relationships name their endpoints; read
// under the caller's pin.
class GraphNodeIds final : public NodeOwnIds {
 public:
  explicit GraphNodeIds(const DirGraph& graph) : graph_(graph) {}
  std::optional<Value> own_id(std::uint32_t node) const override {
    std::optional<NodeView> view = graph_.backend.node_view(node);
    if (!view) return std::nullopt;
    return view->id();
  }

 private:
  const DirGraph& graph_;
};

// Without a graph, endpoints are written by their places (node#N).
class NoNodeIds final : public NodeOwnIds {
 public:
  std::optional<Value> own_id(std::uint32_t) const override { return std::nullopt; }
};

// A scalar shows its display text; a timestamp is cut to the second; structured values are
// written out in their collection form, with the same timestamp layout inside.
std::string cell_table_text(const Value& v, const NodeOwnIds& ids) {
  switch (v.tag()) {
    case ValueTag::Null: return "NULL";
    case ValueTag::Timestamp: {
      const Timestamp& t = v.as_timestamp();
      return format_date_time_pattern(kTableDateTimePattern, t.date.days, t.seconds, t.nanos);
    }
    case ValueTag::List:
    case ValueTag::Map:
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path: return format_collection_value(v, kTableDateTimePattern, ids);
    default: return v.to_display_string();
  }
}

// A control character would break the table's line or alignment, so cells show them
// escaped: tab, carriage return, line feed and NUL as \t \r \n \0, any other as \u{hex}.
// Text without one is returned as it is.
std::string escape_controls(std::string text) {
  const auto is_control = [](char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); };
  std::size_t at = 0;
  char32_t c = 0;
  while (at < text.size()) {
    const std::size_t len = utf8_decode(std::string_view(text).substr(at), c);
    if (len == 0) {
      ++at;
      continue;
    }
    if (is_control(c)) break;
    at += len;
  }
  if (at == text.size()) return text;
  std::string out = text.substr(0, at);
  while (at < text.size()) {
    const std::size_t len = utf8_decode(std::string_view(text).substr(at), c);
    if (len == 0 || !is_control(c)) {
      const std::size_t n = len == 0 ? 1 : len;
      out.append(text, at, n);
      at += n;
      continue;
    }
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default: out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
    at += len;
  }
  return out;
}

void append_fitted(std::string& out, std::string_view text, std::size_t width) {
  const std::string cut = truncate_cell(text, width);
  out += cut;
  const std::size_t n = char_count(cut);
  if (n < width) out.append(width - n, ' ');
}

std::string render_table(const cypher::QueryResult& result, std::optional<std::size_t> cap,
                         const NodeOwnIds& ids) {
  const std::size_t columns = result.columns.size();
  const std::size_t rows = result.rows.size();
  const std::string footer = fmt::format("({} {})", rows, rows == 1 ? "row" : "rows");
  if (columns == 0) return footer;

  std::vector<std::size_t> widths(columns);
  std::vector<std::string> names(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    names[c] = escape_controls(result.columns[c]);
    widths[c] = char_count(names[c]);
  }
  // First pass: every cell's text and the widths; the layout reads the kept texts.
  std::vector<std::vector<std::string>> texts;
  texts.reserve(rows);
  for (const auto& row : result.rows) {
    std::vector<std::string>& line = texts.emplace_back();
    line.reserve(row.size());
    for (std::size_t c = 0; c < row.size(); ++c) {
      line.push_back(escape_controls(cell_table_text(row[c], ids)));
      if (c < columns) {
        widths[c] = std::max(widths[c], char_count(line.back()));
        if (cap) widths[c] = std::min(widths[c], *cap);
      }
    }
  }
  std::string out;
  auto put_line = [&](auto&& piece, std::size_t count) {
    for (std::size_t c = 0; c < count; ++c) {
      if (c != 0) out += " | ";
      append_fitted(out, piece(c), c < columns ? widths[c] : 0);
    }
    out += '\n';
  };
  put_line([&](std::size_t c) -> std::string_view { return names[c]; }, columns);
  std::vector<std::string> rules(columns);
  for (std::size_t c = 0; c < columns; ++c) rules[c].assign(widths[c], '-');
  put_line([&](std::size_t c) -> std::string_view { return rules[c]; }, columns);
  for (const auto& line : texts) {
    put_line([&](std::size_t c) -> std::string_view { return line[c]; }, line.size());
  }
  return out + footer;
}

// The CSV text of one cell: a scalar as its display text, a list, map, node, relationship or
// path in the CSV form of its value, where floats keep every digit (the collection form of the
// table would round them to two decimals).
void append_csv_cell(std::string& out, const Value& v, const NodeOwnIds& ids) {
  switch (v.tag()) {
    case ValueTag::List:
    case ValueTag::Map:
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path: append_csv_text(out, v, ids); return;
    default: append_display_string(out, v); return;
  }
}

void append_csv_header(std::string& out, const cypher::QueryResult& result) {
  for (std::size_t c = 0; c < result.columns.size(); ++c) {
    if (c != 0) out += ',';
    cypher::csv_write_field(out, result.columns[c]);
  }
  out += '\n';
}

void append_csv_row(std::string& out, std::string& cell, const std::vector<Value>& row,
                    const NodeOwnIds& ids) {
  for (std::size_t c = 0; c < row.size(); ++c) {
    if (c != 0) out += ',';
    cell.clear();
    append_csv_cell(cell, row[c], ids);
    cypher::csv_write_field(out, cell);
  }
  out += '\n';
}

std::string render_csv(const cypher::QueryResult& result, const NodeOwnIds& ids) {
  std::string out;
  std::string cell;
  append_csv_header(out, result);
  for (const auto& row : result.rows) append_csv_row(out, cell, row, ids);
  out.pop_back();
  return out;
}

std::string render_json(const cypher::QueryResult& result) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : result.rows) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (std::size_t c = 0; c < result.columns.size(); ++c) {
      // A repeated column name keeps its first place and the last value.
      object[result.columns[c]] =
          c < row.size() ? nlohmann::ordered_json(value_to_json(row[c])) : nullptr;
    }
    rows.push_back(std::move(object));
  }
  try {
    return rows.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fmt::format("json error: {}", e.what());
  }
}

constexpr std::size_t kCsvPieceBytes = 1 << 20;
constexpr std::uint64_t kCsvSliceRows = 16384;
// From this many deferred rows on, the slices are written on the pool.
constexpr std::uint64_t kParallelCsvFromRows = 4 * kCsvSliceRows;

// Values whose CSV text is their display text as stored: computing the cell the general way
// (node references rebound, results finished) leaves them as they are.
bool plain_cell_value(const Value& v) noexcept {
  switch (v.tag()) {
    case ValueTag::Null:
    case ValueTag::Boolean:
    case ValueTag::Int64:
    case ValueTag::UniqueId:
    case ValueTag::Float64:
    case ValueTag::String: return true;
    default: return false;
  }
}

// Writes the CSV cells of deferred rows straight from the nodes they bind. A column `v.p` over
// a node binding reads the node's field the way the deferred row would (the type's alias of
// the name first, then id and title before stored properties) without building the row's
// values; a cell that takes any other route (no node binding, a built-in other than id and
// title, an absent property, a structured value) is computed the general way.
//
// Each row looks every variable up once and resolves its node once, whatever the number of
// columns that read it. A present cell of a typed column (text, integer, unique id) is written
// from the column itself, with no value built for it; the store and slot it reads are kept per
// column while the rows go on reading the same store.
class DeferredCsvWriter {
 public:
  DeferredCsvWriter(const cypher::LazyResultTable& table, const DirGraph& graph)
      : table_(table), graph_(graph), columns_(table.items.size()) {
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      Column& column = columns_[c];
      column.access = table.items[c].expression.as<cypher::Expression::PropertyAccess>();
      if (column.access == nullptr) continue;
      const std::string& name = column.access->variable;
      auto same = std::find_if(variables_.begin(), variables_.end(),
                               [&](const Variable& v) { return v.name == name; });
      column.variable = static_cast<std::size_t>(same - variables_.begin());
      if (same == variables_.end()) variables_.push_back(Variable{name, std::nullopt});
    }
  }

  // Whether every column reads a property of a variable: the cells of such a table read the
  // graph and nothing else, so slices of it can be written side by side.
  static bool reads_properties_only(const cypher::LazyResultTable& table) {
    return std::all_of(table.items.begin(), table.items.end(), [](const cypher::ReturnItem& item) {
      return item.expression.as<cypher::Expression::PropertyAccess>() != nullptr;
    });
  }

  void append_row(std::string& out, std::string& cell, std::uint64_t index) {
    const cypher::ResultRow& row = table_.rows[index];
    for (Variable& v : variables_) {
      v.view.reset();
      if (const std::optional<std::uint32_t> node = row.node_binding(v.name))
        v.view = graph_.backend.node_view(*node);
    }
    append_cells(out, cell, row);
  }

  // Rows [start, end), `flush` called after each. When every column that reads a node reads
  // the same variable and every row binds it, the slice's nodes are resolved in one walk that
  // finds the column store of a run of one type once, instead of once a row.
  template <class Flush>
  void append_rows(std::string& out, std::string& cell, std::uint64_t start, std::uint64_t end,
                   Flush&& flush) {
    if (variables_.size() == 1 && gather_nodes(start, end)) {
      Variable& v = variables_.front();
      std::uint64_t next = start;
      auto unresolved_until = [&](std::uint64_t stop) {
        for (v.view.reset(); next < stop; ++next) {
          append_cells(out, cell, table_.rows[next]);
          flush();
        }
      };
      graph_.backend.for_each_node_view(nodes_, [&](std::size_t k, const NodeView& view) {
        unresolved_until(start + k);
        v.view = view;
        append_cells(out, cell, table_.rows[next++]);
        flush();
      });
      unresolved_until(end);
      return;
    }
    for (std::uint64_t i = start; i < end; ++i) {
      append_row(out, cell, i);
      flush();
    }
  }

 private:
  enum class Source : std::uint8_t { Id, Title, Stored };

  struct Variable {
    std::string name;
    std::optional<NodeView> view;  // this row's node, when it binds one that resolves
  };

  struct Column {
    const cypher::Expression::PropertyAccess* access = nullptr;
    std::size_t variable = 0;
    // What the name reads on nodes of `type` (the last type met).
    std::optional<InternedKey> type;
    Source source = Source::Stored;
    InternedKey key;
    // The store the last stored cell came from and the key's slot in it.
    const ColumnStore* store = nullptr;
    std::optional<std::uint16_t> slot;
  };

  void append_cells(std::string& out, std::string& cell, const cypher::ResultRow& row) {
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      if (c != 0) out += ',';
      append_cell(out, cell, row, c);
    }
    out += '\n';
  }

  // The node each row of [start, end) binds to the one variable, into nodes_; false when a row
  // binds none.
  bool gather_nodes(std::uint64_t start, std::uint64_t end) {
    nodes_.clear();
    const std::string& name = variables_.front().name;
    for (std::uint64_t i = start; i < end; ++i) {
      const std::optional<std::uint32_t> node = table_.rows[i].node_binding(name);
      if (!node) return false;
      nodes_.push_back(*node);
    }
    return true;
  }

  void resolve(Column& column, InternedKey type) {
    const std::string& type_name = graph_.interner.resolve(type);
    const std::string_view name = graph_.resolve_property_alias(type_name, column.access->property);
    column.type = type;
    column.store = nullptr;
    if (name == "title") {
      column.source = Source::Title;
    } else if (name == "id") {
      column.source = Source::Id;
    } else {
      column.source = Source::Stored;
      column.key = InternedKey::from_name(name);
    }
  }

  // The decimal text of an integer (digits and a minus sign) never needs quoting, so it goes
  // straight into the output.
  template <class T, class Append>
  static bool append_fixed_cell(std::string& out, const TypedColumn& column, std::uint32_t row,
                                Append append) {
    const auto& c = std::get<FixedColumnData<T>>(column.data());
    if (row >= c.nulls.len() || c.nulls.get(row) != 0 || row >= c.data.len()) return false;
    append(out, c.data.get(row));
    return true;
  }

  // Writes a present cell of a typed column as its CSV field; false when the cell is null, the
  // column is of another kind, or the row is not the column's to answer.
  static bool append_typed_cell(std::string& out, const TypedColumn& column, std::uint32_t row) {
    switch (column.kind()) {
      case TypedColumnKind::String: {
        const StrCell text = column.get_str(row);
        if (!text.is_string()) return false;
        cypher::csv_write_field(out, text.view());
        return true;
      }
      case TypedColumnKind::Int64:
        return append_fixed_cell<std::int64_t>(out, column, row, append_int);
      case TypedColumnKind::UniqueId:
        return append_fixed_cell<std::uint32_t>(out, column, row, append_uint);
      default: return false;
    }
  }

  // The column of a heap store that holds the field of `view`, or nullptr when the field is read
  // another way (an inline record, a mapped part, a record that keeps its own id or title).
  const TypedColumn* typed_source(Column& column, const NodeView& view) {
    const ColumnStore* store = view.store;
    if (store == nullptr || store->mapped || view.row >= store->row_count ||
        store->is_tombstoned(view.row))
      return nullptr;
    switch (column.source) {
      case Source::Id: return view.record->id.is_null() ? store->id_column.get() : nullptr;
      case Source::Title:
        return view.record->title.is_null() ? store->title_column.get() : nullptr;
      case Source::Stored:
        if (column.store != store) {
          column.store = store;
          column.slot = store->key_map->slot_of(column.key);
        }
        if (!column.slot || *column.slot >= store->columns.size()) return nullptr;
        return store->columns[*column.slot].get();
    }
    return nullptr;
  }

  void append_cell(std::string& out, std::string& cell, const cypher::ResultRow& row,
                   std::size_t c) {
    Column& column = columns_[c];
    if (column.access != nullptr) {
      if (const std::optional<NodeView>& view = variables_[column.variable].view) {
        if (!column.type || *column.type != view->record->node_type)
          resolve(column, view->record->node_type);
        if (const TypedColumn* typed = typed_source(column, *view))
          if (append_typed_cell(out, *typed, view->row)) return;
        const ValueRef ref = column.source == Source::Id      ? view->id_ref()
                             : column.source == Source::Title ? view->title_ref()
                                                              : view->property_ref(column.key);
        if (ref && plain_cell_value(*ref)) {
          cell.clear();
          append_display_string(cell, *ref);
          cypher::csv_write_field(out, cell);
          return;
        }
      }
    }
    std::vector<Value> value =
        cypher::lazy_row_values(row, std::span(&table_.items[c], 1), graph_);
    cypher::materialize_result_value(value.front());
    cell.clear();
    append_csv_cell(cell, value.front(), ids_);
    cypher::csv_write_field(out, cell);
  }

  const cypher::LazyResultTable& table_;
  const DirGraph& graph_;
  GraphNodeIds ids_{graph_};
  std::vector<Column> columns_;
  std::vector<Variable> variables_;
  std::vector<std::uint32_t> nodes_;
};

}  // namespace

void stream_csv(const cypher::QueryResult& result, const DirGraph& graph,
                const std::function<void(std::string_view)>& sink) {
  std::string out;
  // A piece is handed on once it reaches kCsvPieceBytes: room for that and the row that passes
  // it, so the buffer is not regrown on the way.
  out.reserve(kCsvPieceBytes + (kCsvPieceBytes >> 4));
  std::string cell;
  append_csv_header(out, result);
  auto flush_full = [&]() {
    if (out.size() >= kCsvPieceBytes) {
      sink(out);
      out.clear();
    }
  };
  {
    const PinGuard pin = graph.backend.pin_reads();
    const GraphNodeIds ids(graph);
    for (const auto& row : result.rows) {
      append_csv_row(out, cell, row, ids);
      flush_full();
    }
  }
  if (result.lazy) {
    const cypher::LazyResultTable& table = *result.lazy;
    cypher::check_result_graph_identity(table, graph);
    const std::uint64_t total = table.rows.size();
    if (total >= kParallelCsvFromRows && DeferredCsvWriter::reads_properties_only(table) &&
        parallel::pool_size() > 1) {
      // A window of slices is written on the pool, each slice into a text of its own, and the
      // texts go out in slice order: the output is the one of a serial write. The texts keep
      // their room from one window to the next.
      sink(out);
      out.clear();
      const std::uint64_t slices = (total + kCsvSliceRows - 1) / kCsvSliceRows;
      const std::size_t window = 2 * parallel::pool_size();
      std::vector<std::string> texts(window);
      for (std::uint64_t first = 0; first < slices; first += window) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(window, slices - first));
        // The pin is let go between windows; the pool's slices are read under this one.
        PinGuard pin = graph.backend.pin_reads();
        parallel::for_each_chunk(count, 1, [&](const parallel::Chunk& c) {
          std::string& text = texts[c.index];
          text.clear();
          std::string slice_cell;
          DeferredCsvWriter slice_writer(table, graph);
          const std::uint64_t start = (first + c.index) * kCsvSliceRows;
          slice_writer.append_rows(text, slice_cell, start, std::min(total, start + kCsvSliceRows),
                                   [] {});
        });
        for (std::size_t k = 0; k < count; ++k) sink(texts[k]);
      }
      return;
    }
    DeferredCsvWriter writer(table, graph);
    for (std::uint64_t start = 0; start < total; start += kCsvSliceRows) {
      // The pin is let go between slices: a slice's rows are read under one.
      PinGuard pin = graph.backend.pin_reads();
      const std::uint64_t end = std::min(total, start + kCsvSliceRows);
      writer.append_rows(out, cell, start, end, flush_full);
    }
  }
  sink(out);
}

std::size_t char_count(std::string_view text) noexcept {
  std::size_t n = 0;
  while (!text.empty()) {
    const std::size_t len = utf8_sequence_length(text);
    text.remove_prefix(len == 0 ? 1 : len);
    ++n;
  }
  return n;
}

std::string truncate_cell(std::string_view text, std::size_t width) {
  if (char_count(text) <= width) return std::string(text);
  if (width > 1) return std::string(text.substr(0, prefix_bytes(text, width - 1))) + "\u2026";
  return std::string(text.substr(0, prefix_bytes(text, width)));
}

std::string csv_field(std::string_view text) {
  std::string out;
  cypher::csv_write_field(out, text);
  return out;
}

std::optional<std::size_t> terminal_width_for(bool stdout_is_terminal,
                                              std::optional<std::string_view> columns) {
  if (!stdout_is_terminal) return std::nullopt;
  if (!columns || !is_valid_utf8(*columns)) return kMaxCap;
  const std::optional<std::uint64_t> n = parse_plus_decimal(trim_unicode_white_space(*columns));
  if (!n) return kMaxCap;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, kMinCap, kMaxCap));
}

std::optional<std::size_t> terminal_width() {
  const char* columns = std::getenv("COLUMNS");
  return terminal_width_for(::isatty(STDOUT_FILENO) == 1,
                            columns ? std::optional<std::string_view>(columns) : std::nullopt);
}

std::string render_result(TextFormat format, const cypher::QueryResult& result,
                          std::optional<std::size_t> width_cap, const DirGraph* graph) {
  std::optional<PinGuard> pin;
  std::optional<GraphNodeIds> graph_ids;
  if (graph != nullptr && format != TextFormat::Json) {
    pin.emplace(graph->backend.pin_reads());
    graph_ids.emplace(*graph);
  }
  const NoNodeIds no_ids;
  const NodeOwnIds& ids = graph_ids ? static_cast<const NodeOwnIds&>(*graph_ids) : no_ids;
  switch (format) {
    case TextFormat::Table: return render_table(result, width_cap, ids);
    case TextFormat::Csv: return render_csv(result, ids);
    case TextFormat::Json: return render_json(result);
  }
  return {};
}

}  // namespace tovlex::cli
