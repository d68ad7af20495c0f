#include "engine/mutation/bulk/graph_extend.h"

#include "engine/mutation/bulk/load_warnings.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/datatypes/data_frame.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_payloads.h"
#include "engine/graph/dir_graph/node_refs.h"
#include "engine/graph/schema/type_counts.h"
#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/node_view.h"
#include "engine/graph/storage/typed_column.h"
#include "engine/graph/storage/wal_record.h"
#include "engine/graph/storage/property_lists.h"
#include "engine/mutation/bulk/edge_upsert.h"
#include "engine/mutation/bulk/node_type_preparation.h"
#include "engine/mutation/bulk/node_upsert.h"
#include "engine/util/error.h"

namespace tovlex::bulk {

namespace {

using ExtendFramesResult = std::variant<std::vector<DataFrame>, std::string>;

// One column of a table. Node-id, integer and float columns (with Nulls) stay typed while they
// are read; a column meeting any other value, or both numbers, turns into plain values. The frame
// column it becomes is the one the values would give.
class ExtendColumn {
 public:
  std::size_t size() const noexcept {
    switch (mode_) {
      case Mode::Ints: return ints_.size();
      case Mode::Ids: return ids_.size();
      case Mode::Floats: return floats_.size();
      case Mode::Values: return values_.size();
    }
    return 0;
  }
  void reserve(std::size_t n) {
    switch (mode_) {
      case Mode::Ints: ints_.reserve(n); break;
      case Mode::Ids: ids_.reserve(n); break;
      case Mode::Floats: floats_.reserve(n); break;
      case Mode::Values: values_.reserve(n); break;
    }
    expected_ = n;
  }
  // Appends a cell; a Value is copied (or moved) only into a column of plain values.
  template <class V>
  void push(V&& v) {
    if (admit(v)) {
      if (mode_ == Mode::Ints) {
        ints_.push_back(v.is_int64() ? std::optional<std::int64_t>(v.as_int64()) : std::nullopt);
      } else if (mode_ == Mode::Ids) {
        ids_.push_back(v.is_unique_id() ? std::optional<std::uint32_t>(v.as_unique_id())
                                        : std::nullopt);
      } else if (mode_ == Mode::Floats) {
        floats_.push_back(v.is_float64() ? std::optional<double>(v.as_float64()) : std::nullopt);
      }
      return;
    }
    values_.push_back(std::forward<V>(v));
  }
  // Replaces the last cell (a key repeated within one record: the later value).
  template <class V>
  void replace_last(V&& v) {
    if (admit(v)) {
      if (mode_ == Mode::Ints) {
        ints_.back() = v.is_int64() ? std::optional<std::int64_t>(v.as_int64()) : std::nullopt;
      } else if (mode_ == Mode::Ids) {
        ids_.back() = v.is_unique_id() ? std::optional<std::uint32_t>(v.as_unique_id())
                                       : std::nullopt;
      } else if (mode_ == Mode::Floats) {
        floats_.back() = v.is_float64() ? std::optional<double>(v.as_float64()) : std::nullopt;
      }
      return;
    }
    values_.back() = std::forward<V>(v);
  }
  void pad_to(std::size_t n) {
    switch (mode_) {
      case Mode::Ints: ints_.resize(std::max(n, ints_.size())); break;
      case Mode::Ids: ids_.resize(std::max(n, ids_.size())); break;
      case Mode::Floats: floats_.resize(std::max(n, floats_.size())); break;
      case Mode::Values: values_.resize(std::max(n, values_.size()), Value::null()); break;
    }
  }
  // Appends a copy of `from`'s cell `row`.
  void push_copy(const ExtendColumn& from, std::size_t row) {
    if (from.mode_ == Mode::Ids && mode_ == Mode::Ids) {
      ids_.push_back(from.ids_[row]);
      return;
    }
    if (from.mode_ == Mode::Ints && mode_ == Mode::Ints && (any_ || !from.ints_[row])) {
      ints_.push_back(from.ints_[row]);
      return;
    }
    push(from.value_at(row));
  }
  Value value_at(std::size_t row) const {
    switch (mode_) {
      case Mode::Ints: return ints_[row] ? Value::int64(*ints_[row]) : Value::null();
      case Mode::Ids: return ids_[row] ? Value::unique_id(*ids_[row]) : Value::null();
      case Mode::Floats: return floats_[row] ? Value::float64(*floats_[row]) : Value::null();
      case Mode::Values: return values_[row];
    }
    return Value::null();
  }
  bool typed() const noexcept { return mode_ != Mode::Values; }
  // The cells of a store's id or title column at `rows` (all Null without a column); values
  // that point into the source are materialised.
  static ExtendColumn from_store_column(const TypedColumn* column,
                                        std::span<const std::uint32_t> rows,
                                        bool materialise, const DirGraph& source,
                                        noderefs::NodeValueCache& cache);
  // The typed column as frame cells (consumed); only for a typed column.
  FrameColumn take_typed(std::string name) {
    if (mode_ == Mode::Floats)
      return FrameColumn{std::move(floats_), std::move(name), ColumnKind::Float64};
    if (mode_ == Mode::Ids)
      return FrameColumn{std::move(ids_), std::move(name), ColumnKind::UniqueId};
    return FrameColumn{std::move(ints_), std::move(name), ColumnKind::Int64};
  }
  std::vector<Value> take_values() { return std::move(values_); }

 private:
  // Ints also stands for a column of Nulls alone (any_ false), which may still become Ids or
  // Floats.
  enum class Mode { Ints, Ids, Floats, Values };
  // Takes gathered cells as a typed column of `mode`; a column with no cell set stays the
  // all-Null integer column a fresh one is.
  template <class Cells>
  void take_gathered(Mode mode, Cells& slot, Cells cells, bool any) {
    if (!any) {
      ints_.resize(cells.size());
      return;
    }
    mode_ = mode;
    slot = std::move(cells);
    any_ = true;
  }

  // Whether `v` goes into the typed cells, switching the column's mode first as needed.
  bool admit(const Value& v) {
    if (mode_ == Mode::Values) return false;
    if (v.is_null()) return true;
    if (v.is_int64() && mode_ == Mode::Ints) {
      any_ = true;
      return true;
    }
    if (v.is_unique_id() && (mode_ == Mode::Ids || !any_)) {
      if (mode_ == Mode::Ints) {  // Nulls only so far
        ids_.assign(ints_.size(), std::nullopt);
        ids_.reserve(std::max(expected_, ints_.size()));
        ints_ = {};
        mode_ = Mode::Ids;
      }
      any_ = true;
      return true;
    }
    if (v.is_float64() && (mode_ == Mode::Floats || !any_)) {
      if (mode_ == Mode::Ints) {  // Nulls only so far
        floats_.assign(ints_.size(), std::nullopt);
        floats_.reserve(std::max(expected_, ints_.size()));
        ints_ = {};
        mode_ = Mode::Floats;
      }
      any_ = true;
      return true;
    }
    to_values();
    return false;
  }
  void to_values() {
    const std::size_t n = size();
    values_.reserve(std::max(expected_, n));
    for (std::size_t row = 0; row < n; ++row) values_.push_back(value_at(row));
    ints_ = {};
    ids_ = {};
    floats_ = {};
    mode_ = Mode::Values;
  }

  Mode mode_ = Mode::Ints;
  bool any_ = false;  // a non-Null cell seen
  std::size_t expected_ = 0;
  std::vector<std::optional<std::int64_t>> ints_;
  std::vector<std::optional<std::uint32_t>> ids_;
  std::vector<std::optional<double>> floats_;
  std::vector<Value> values_;
};

void extend_rebind(const DirGraph& source, Value& value, noderefs::NodeValueCache& cache) {
  if (!noderefs::may_hold_refs(value.tag())) return;
  if (std::optional<Value> rebound = noderefs::rebind_value(source, value, cache))
    value = std::move(*rebound);
}

// A property column copied out of a column store: typed cells, or values (a column of dates or
// of mixed values) that the frame conversion types.
struct GatheredColumn {
  InternedKey key;
  std::optional<FrameColumn> typed;
  std::vector<Value> values;
};

// Whether a store's rows hold all their properties in its typed columns (no mapped part, no
// overflow cells), so a row's properties are its columns' non-Null cells.
bool store_is_plain(const ColumnStore& store) noexcept {
  return store.mapped == nullptr && !store.has_overflow();
}

// The cells of fixed-width column `data` at `rows` (Null past its end).
template <class T, class Cell>
std::vector<std::optional<Cell>> gather_fixed(const FixedColumnData<T>& data,
                                              std::span<const std::uint32_t> rows,
                                              bool& any) {
  const std::span<const T> cells = data.data.as_slice();
  const std::span<const std::uint8_t> nulls = data.nulls.as_slice();
  const std::size_t n = std::min(cells.size(), nulls.size());
  std::vector<std::optional<Cell>> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t r = rows[i];
    if (r < n && nulls[r] == 0) {
      out[i] = static_cast<Cell>(cells[r]);
      any = true;
    }
  }
  return out;
}

ExtendColumn ExtendColumn::from_store_column(const TypedColumn* column,
                                             std::span<const std::uint32_t> rows,
                                             bool materialise, const DirGraph& source,
                                             noderefs::NodeValueCache& cache) {
  ExtendColumn out;
  out.expected_ = rows.size();
  bool any = false;
  switch (column == nullptr ? TypedColumnKind::Mixed : column->kind()) {
    case TypedColumnKind::Int64:
      out.ints_ = gather_fixed<std::int64_t, std::int64_t>(
          std::get<FixedColumnData<std::int64_t>>(column->data()), rows, any);
      out.any_ = any;
      return out;
    case TypedColumnKind::UniqueId: {
      auto cells = gather_fixed<std::uint32_t, std::uint32_t>(
          std::get<FixedColumnData<std::uint32_t>>(column->data()), rows, any);
      out.take_gathered(Mode::Ids, out.ids_, std::move(cells), any);
      return out;
    }
    case TypedColumnKind::Float64: {
      auto cells = gather_fixed<double, double>(
          std::get<FixedColumnData<double>>(column->data()), rows, any);
      out.take_gathered(Mode::Floats, out.floats_, std::move(cells), any);
      return out;
    }
    default:
      break;
  }
  if (column == nullptr) {
    out.ints_.resize(rows.size());
    return out;
  }
  out.reserve(rows.size());
  for (const std::uint32_t r : rows) {
    std::optional<Value> v = column->get(r);
    if (!v) {
      out.push(Value::null());
      continue;
    }
    if (materialise) extend_rebind(source, *v, cache);
    out.push(std::move(*v));
  }
  return out;
}

// Copies the column of `slot` at `rows`; none when no row has a non-Null cell there (such a
// column is not part of the rows' properties).
std::optional<GatheredColumn> gather_store_column(const DirGraph& source,
                                                  const ColumnStore& store, std::size_t slot,
                                                  std::span<const std::uint32_t> rows,
                                                  noderefs::NodeValueCache& cache) {
  const TypedColumn& column = *store.columns[slot];
  GatheredColumn out{store.key_map->keys()[slot], std::nullopt, {}};
  bool any = false;
  auto typed = [&](ColumnKind kind, FrameCells cells) {
    out.typed = FrameColumn{std::move(cells), std::string(), kind};
  };
  switch (column.kind()) {
    case TypedColumnKind::Int64:
      typed(ColumnKind::Int64,
            gather_fixed<std::int64_t, std::int64_t>(
                std::get<FixedColumnData<std::int64_t>>(column.data()), rows, any));
      break;
    case TypedColumnKind::Float64:
      typed(ColumnKind::Float64, gather_fixed<double, double>(
                                     std::get<FixedColumnData<double>>(column.data()), rows, any));
      break;
    case TypedColumnKind::UniqueId:
      typed(ColumnKind::UniqueId,
            gather_fixed<std::uint32_t, std::uint32_t>(
                std::get<FixedColumnData<std::uint32_t>>(column.data()), rows, any));
      break;
    case TypedColumnKind::Bool:
      typed(ColumnKind::Boolean,
            gather_fixed<std::uint8_t, bool>(
                std::get<FixedColumnData<std::uint8_t>>(column.data()), rows, any));
      break;
    case TypedColumnKind::String: {
      std::vector<std::optional<std::string>> cells(rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const StrCell cell = column.get_str(rows[i]);
        if (!cell.is_string()) continue;
        cells[i].emplace(cell.view());
        any = true;
      }
      typed(ColumnKind::String, std::move(cells));
      break;
    }
    case TypedColumnKind::Date:
    case TypedColumnKind::Mixed: {
      out.values.reserve(rows.size());
      for (const std::uint32_t r : rows) {
        std::optional<Value> v = column.get(r);
        if (!v || v->is_null()) {
          out.values.push_back(Value::null());
          continue;
        }
        any = true;
        extend_rebind(source, *v, cache);
        out.values.push_back(std::move(*v));
      }
      break;
    }
  }
  if (!any) return std::nullopt;
  return out;
}

// One table's rows column by column: the id (or source id) and title (or target id) columns,
// then one column per property in first-met order, Null where a row lacks the property.
//
// A node table starts out reading from its type's column store: while every node of the table
// is a row of one plain store, only the row numbers are kept, and the property columns are
// copied from the store column by column once the pass is over. The first node from elsewhere
// (an inline record, another store) reads the rows so far cell by cell and the table goes on
// node by node.
struct ExtendTable {
  ExtendColumn first;
  ExtendColumn second;
  absl::flat_hash_map<std::uint64_t, std::size_t> slot_of;  // property key -> column
  std::vector<InternedKey> keys;
  std::vector<ExtendColumn> columns;
  std::size_t expected = 0;  // rows the table is sized for; a hint only
  // The column after the last one set: records of one type mostly list their keys in the same
  // order, so the next key is usually found there without a lookup.
  std::size_t next_column = 0;
  // Store reading: the store and the row of each table row (the id and title columns stay
  // empty meanwhile); `per_node` once it has ended.
  const ColumnStore* store = nullptr;
  std::vector<std::uint32_t> store_rows;
  bool per_node = false;
  // The store's columns at store_rows, copied after the pass.
  std::vector<GatheredColumn> gathered;

  std::size_t rows() const noexcept { return store != nullptr ? store_rows.size() : first.size(); }

  void expect_rows(std::size_t n) {
    expected = n;
    first.reserve(n);
    second.reserve(n);
  }

  void start_row(Value a, Value b) {
    first.push(std::move(a));
    second.push(std::move(b));
    next_column = 0;
  }
  // Sets the current row's cell of `key` (a repeated key: the later value).
  template <class V>
  void set(InternedKey key, V&& v) {
    set_at(rows() - 1, key, std::forward<V>(v));
  }
  // Sets row `row`'s cell of `key`; rows are set in ascending order.
  template <class V>
  void set_at(std::size_t row, InternedKey key, V&& v) {
    std::size_t at = next_column;
    if (at >= keys.size() || keys[at] != key) {
      auto [it, fresh] = slot_of.try_emplace(key.value, columns.size());
      if (fresh) {
        keys.push_back(key);
        columns.emplace_back().reserve(expected);
      }
      at = it->second;
    }
    next_column = at + 1;
    ExtendColumn& column = columns[at];
    if (column.size() > row) {
      column.replace_last(std::forward<V>(v));
      return;
    }
    column.pad_to(row);
    column.push(std::forward<V>(v));
  }
  // Whether the node of `view` is read from the store (its id and title are then the store's);
  // ends store reading when it is not.
  bool take_from_store(const DirGraph& source, const NodeView& view, InternedKey id_key,
                       InternedKey title_key, noderefs::NodeValueCache& cache,
                       std::vector<KeyValue>& cells) {
    if (!per_node && view.store != nullptr && store_is_plain(*view.store) &&
        view.row < view.store->row_count && !view.store->is_tombstoned(view.row) &&
        view.record->id.is_null() && view.record->title.is_null()) {
      if (store == nullptr && rows() == 0) {
        store = view.store;
        store_rows.reserve(expected);
      }
      if (store == view.store) return true;
    }
    if (!per_node) end_store_reading(source, id_key, title_key, cache, cells);
    return false;
  }
  // Reads the store rows so far cell by cell; the table goes on node by node.
  void end_store_reading(const DirGraph& source, InternedKey id_key, InternedKey title_key,
                         noderefs::NodeValueCache& cache, std::vector<KeyValue>& cells) {
    per_node = true;
    if (store == nullptr) return;
    take_store_ids(source, cache);
    for (std::size_t i = 0; i < store_rows.size(); ++i) {
      store->read_row(store_rows[i], cells);
      next_column = 0;
      for (KeyValue& kv : cells) {
        if (kv.first == id_key || kv.first == title_key) continue;
        extend_rebind(source, kv.second, cache);
        set_at(i, kv.first, std::move(kv.second));
      }
    }
    store = nullptr;
    store_rows = {};
  }
  // The id and title columns of the rows read from the store.
  void take_store_ids(const DirGraph& source, noderefs::NodeValueCache& cache) {
    first = ExtendColumn::from_store_column(store->id_column.get(), store_rows, false, source,
                                            cache);
    second = ExtendColumn::from_store_column(store->title_column.get(), store_rows, true, source,
                                             cache);
    first.reserve(expected);
    second.reserve(expected);
  }
  // Copies the store's columns at the rows read from it (after the node pass).
  void gather_from_store(const DirGraph& source, InternedKey id_key, InternedKey title_key,
                         noderefs::NodeValueCache& cache) {
    if (store == nullptr) return;
    take_store_ids(source, cache);
    const auto& store_keys = store->key_map->keys();
    for (std::size_t s = 0; s < store_keys.size() && s < store->columns.size(); ++s) {
      if (store_keys[s] == id_key || store_keys[s] == title_key) continue;
      if (auto column = gather_store_column(source, *store, s, store_rows, cache))
        gathered.push_back(std::move(*column));
    }
    store = nullptr;
    store_rows = {};
  }
  // The table as frames (consumed): `first_name`, `second_name`, then the property names. A
  // frame column holds one kind of value, so a column of values of several kinds (ids 5 and 'y',
  // a property 1 in one row and 'x' in another) would be converted to one kind; its rows are
  // split instead into frames whose columns each hold one kind, so every value keeps its own.
  // One frame while no column mixes kinds.
  ExtendFramesResult take_frames(const StringInterner& interner, std::string first_name,
                                 std::string second_name) {
    const std::size_t n = rows();
    // Each output column: typed cells ready, or the index of its values among `value_cells`.
    std::vector<std::variant<FrameColumn, std::size_t>> out_columns;
    std::vector<std::string> value_names;
    std::vector<std::vector<Value>> value_cells;
    auto add_values = [&](std::string name, std::vector<Value> cells) {
      out_columns.emplace_back(value_names.size());
      value_names.push_back(std::move(name));
      value_cells.push_back(std::move(cells));
    };
    std::vector<ExtendColumn*> own = {&first, &second};
    std::vector<std::string> own_names = {std::move(first_name), std::move(second_name)};
    for (std::size_t c = 0; c < columns.size(); ++c) {
      own.push_back(&columns[c]);
      own_names.push_back(props::key_name(interner, keys[c]));
    }
    for (std::size_t c = 0; c < own.size(); ++c) {
      own[c]->pad_to(n);
      if (own[c]->typed()) {
        out_columns.emplace_back(own[c]->take_typed(std::move(own_names[c])));
      } else {
        add_values(std::move(own_names[c]), own[c]->take_values());
      }
    }
    for (GatheredColumn& column : gathered) {
      std::string name = props::key_name(interner, column.key);
      if (column.typed) {
        column.typed->name = std::move(name);
        out_columns.emplace_back(std::move(*column.typed));
      } else {
        add_values(std::move(name), std::move(column.values));
      }
    }
    *this = ExtendTable{};
    std::vector<std::vector<std::uint32_t>> groups = rows_by_value_kinds(value_cells, n);
    std::vector<DataFrame> frames;
    if (groups.empty()) {
      DataFrameResult frame = assemble_frame(std::move(out_columns), std::move(value_names),
                                             std::move(value_cells));
      if (auto* message = std::get_if<std::string>(&frame)) return std::move(*message);
      frames.push_back(std::move(std::get<DataFrame>(frame)));
      return frames;
    }
    for (const std::vector<std::uint32_t>& group : groups) {
      std::vector<std::variant<FrameColumn, std::size_t>> part_columns;
      part_columns.reserve(out_columns.size());
      for (const auto& column : out_columns) {
        if (const auto* ready = std::get_if<FrameColumn>(&column)) {
          part_columns.emplace_back(select_rows(*ready, group));
        } else {
          part_columns.emplace_back(std::get<std::size_t>(column));
        }
      }
      std::vector<std::vector<Value>> part_cells(value_cells.size());
      for (std::size_t c = 0; c < value_cells.size(); ++c) {
        part_cells[c].reserve(group.size());
        for (const std::uint32_t row : group) part_cells[c].push_back(value_cells[c][row]);
      }
      DataFrameResult frame =
          assemble_frame(std::move(part_columns), value_names, std::move(part_cells));
      if (auto* message = std::get_if<std::string>(&frame)) return std::move(*message);
      frames.push_back(std::move(std::get<DataFrame>(frame)));
    }
    return frames;
  }
  // The rows of `n` grouped so that within a group each column of `value_cells` holds values of
  // one tag (Null counted as one more); groups in the order of their first row, rows ascending.
  // Empty when every column already holds one tag besides Null (one frame takes them all).
  static std::vector<std::vector<std::uint32_t>> rows_by_value_kinds(
      const std::vector<std::vector<Value>>& value_cells, std::size_t n) {
    std::vector<std::size_t> mixed;
    for (std::size_t c = 0; c < value_cells.size(); ++c) {
      std::optional<ValueTag> seen;
      for (const Value& v : value_cells[c]) {
        if (v.is_null()) continue;
        if (!seen) {
          seen = v.tag();
        } else if (*seen != v.tag()) {
          mixed.push_back(c);
          break;
        }
      }
    }
    if (mixed.empty()) return {};
    absl::flat_hash_map<std::string, std::size_t> group_of;
    std::vector<std::vector<std::uint32_t>> groups;
    std::string signature(mixed.size(), '\0');
    for (std::size_t row = 0; row < n; ++row) {
      for (std::size_t m = 0; m < mixed.size(); ++m)
        signature[m] = static_cast<char>(value_cells[mixed[m]][row].tag());
      auto [it, fresh] = group_of.try_emplace(signature, groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].push_back(static_cast<std::uint32_t>(row));
    }
    return groups;
  }
  // The cells of `column` at `rows`.
  static FrameColumn select_rows(const FrameColumn& column, std::span<const std::uint32_t> rows) {
    FrameCells cells = std::visit(
        [&](const auto& all) -> FrameCells {
          std::remove_cvref_t<decltype(all)> part;
          part.reserve(rows.size());
          for (const std::uint32_t row : rows) part.push_back(all[row]);
          return part;
        },
        column.cells);
    return FrameColumn{std::move(cells), column.name, column.kind};
  }
  // One frame of ready columns and columns of values (converted together, then set in their
  // places).
  static DataFrameResult assemble_frame(std::vector<std::variant<FrameColumn, std::size_t>> columns,
                                        std::vector<std::string> value_names,
                                        std::vector<std::vector<Value>> value_cells) {
    std::optional<DataFrame> converted;
    if (!value_names.empty()) {
      DataFrameResult frame =
          DataFrame::from_value_columns(std::move(value_names), std::move(value_cells));
      if (auto* message = std::get_if<std::string>(&frame)) return std::move(*message);
      converted = std::move(std::get<DataFrame>(frame));
    }
    std::vector<FrameColumn> out;
    out.reserve(columns.size());
    for (auto& column : columns) {
      if (auto* ready = std::get_if<FrameColumn>(&column)) {
        out.push_back(std::move(*ready));
      } else {
        out.push_back(converted->columns()[std::get<std::size_t>(column)]);
      }
    }
    return DataFrame::from_columns(std::move(out));
  }
  // The property names of the table, in column order.
  void append_names(const StringInterner& interner, std::vector<std::string>& out) const {
    for (InternedKey key : keys) out.push_back(props::key_name(interner, key));
    for (const GatheredColumn& column : gathered)
      out.push_back(props::key_name(interner, column.key));
  }
};

// How the title of a copied node is written. A node loaded without titles holds its id as its
// title, and a stub a relationship load made for a missing end holds nothing but its id: neither
// gives a title of its own, so a node of the target they meet keeps its title (and a stub leaves
// the node untouched). A new node takes its id as its title again, as in the source.
enum class CopiedTitle : std::uint8_t { Own, FromId, Stub };

struct CopiedNodes {
  DataFrame frame;
  CopiedTitle title = CopiedTitle::Own;
};

// The rows of one node frame (`id`, `title`, then the properties) split by the way their titles
// are written; rows keep their order within each part, and a part without its own titles holds
// no title column.
std::vector<CopiedNodes> split_by_copied_title(DataFrame frame) {
  const std::optional<std::size_t> id_at = frame.column_position("id");
  const std::optional<std::size_t> title_at = frame.column_position("title");
  const std::optional<std::size_t> stub_at = frame.column_position("_provisional");
  std::vector<CopiedNodes> out;
  if (!id_at || !title_at) {
    out.push_back(CopiedNodes{std::move(frame), CopiedTitle::Own});
    return out;
  }
  const FrameColumn& ids = frame.columns()[*id_at];
  const FrameColumn& titles = frame.columns()[*title_at];
  std::vector<std::uint32_t> rows[3];
  const std::size_t n = frame.row_count();
  for (std::size_t r = 0; r < n; ++r) {
    CopiedTitle kind = CopiedTitle::Own;
    const std::optional<Value> id = DataFrame::value_at(ids, r);
    const std::optional<Value> title = DataFrame::value_at(titles, r);
    std::optional<Value> stub;
    if (stub_at) stub = DataFrame::value_at(frame.columns()[*stub_at], r);
    if (stub && stub->is_boolean() && stub->as_bool()) {
      kind = CopiedTitle::Stub;
    } else if (id && title && !id->is_null() && id->tag() == title->tag() && *id == *title) {
      kind = CopiedTitle::FromId;
    }
    rows[static_cast<std::size_t>(kind)].push_back(static_cast<std::uint32_t>(r));
  }
  if (rows[0].size() == n) {
    out.push_back(CopiedNodes{std::move(frame), CopiedTitle::Own});
    return out;
  }
  for (const CopiedTitle kind : {CopiedTitle::Own, CopiedTitle::FromId, CopiedTitle::Stub}) {
    const std::vector<std::uint32_t>& part = rows[static_cast<std::size_t>(kind)];
    if (part.empty()) continue;
    std::vector<FrameColumn> columns;
    for (std::size_t c = 0; c < frame.column_count(); ++c) {
      if (c == *title_at && kind != CopiedTitle::Own) continue;
      columns.push_back(ExtendTable::select_rows(frame.columns()[c], part));
    }
    out.push_back(CopiedNodes{DataFrame::from_columns(std::move(columns)), kind});
  }
  return out;
}

// Tables by key in the order they were first met, so the merge applies them in a fixed order.
template <class Key>
struct ExtendTables {
  absl::flat_hash_map<Key, std::size_t> index;
  std::vector<std::pair<Key, ExtendTable>> tables;
  std::size_t at(const Key& key) {
    auto [it, fresh] = index.emplace(key, tables.size());
    if (fresh) tables.emplace_back(key, ExtendTable{});
    return it->second;
  }
};

struct ExtendLabelEntry {
  std::string type;
  Value id;
  std::vector<std::string> labels;
};

std::optional<std::string> extend_storage_refusal(const DirGraph& g, const char* which) {
  const GraphBackend::Kind kind = g.backend.innermost().kind();
  if (kind != GraphBackend::Kind::Mapped && kind != GraphBackend::Kind::Disk) return std::nullopt;
  return fmt::format(
      "extend() requires both graphs to use in-memory (Default) storage, but the {} graph is "
      "mapped/disk-backed. Merge by exporting one graph and re-importing it into the other "
      "(e.g. export to CSV / a blueprint, then add_nodes / add_connections), or rebuild both in "
      "memory before extending.",
      which);
}

// The key a skill or recipe node is known by: its name, and for a recipe also the recipe it
// belongs to. None when a part is not a String (the stores write Strings only).
std::optional<std::string> internal_node_key(const DirGraph& g, std::string_view type,
                                             std::uint32_t node) {
  static constexpr std::string_view kSkillKey[] = {"name"};
  static constexpr std::string_view kRecipeKey[] = {"recipe", "name"};
  const std::span<const std::string_view> fields =
      type == kRecipeNodeType ? std::span<const std::string_view>(kRecipeKey)
                              : std::span<const std::string_view>(kSkillKey);
  std::string key;
  for (std::string_view field : fields) {
    const std::optional<Value> v = g.backend.node_property(node, InternedKey::from_name(field));
    if (!v || !v->is_string()) return std::nullopt;
    key.append(v->as_str());
    key.push_back('\x1f');
  }
  return key;
}

// The ids the source's skill and recipe nodes take in the target, by source node. Those nodes are
// known by their names, not their ids: one whose name the target holds takes that node's id and
// replaces it, any other an id no target node of its type holds, so a merge never holds two
// skills of one name nor overwrites a skill of another name.
absl::flat_hash_map<std::uint32_t, Value> internal_node_ids(const DirGraph& target,
                                                            const DirGraph& source) {
  absl::flat_hash_map<std::uint32_t, Value> out;
  for (std::string_view type : {kSkillNodeType, kRecipeNodeType}) {
    const std::optional<NodeList> incoming = source.nodes_of_type(type);
    if (!incoming) continue;
    absl::flat_hash_map<std::string, Value> held;
    std::int64_t fresh = target.next_auto_id(type);
    {
      PinGuard pin = target.backend.pin_reads();
      if (const std::optional<NodeList> present = target.nodes_of_type(type)) {
        present->for_each([&](std::uint32_t node) {
          const std::optional<Value> id = target.backend.node_id(node);
          if (!id) return;
          if (id->is_int64()) fresh = std::max(fresh, id->as_int64() + 1);
          if (id->is_unique_id()) fresh = std::max<std::int64_t>(fresh, id->as_unique_id() + 1);
          if (std::optional<std::string> key = internal_node_key(target, type, node))
            held.try_emplace(std::move(*key), *id);
        });
      }
    }
    incoming->for_each([&](std::uint32_t node) {
      std::optional<std::string> key = internal_node_key(source, type, node);
      if (!key) {
        out.emplace(node, Value::int64(fresh++));
        return;
      }
      auto [it, added] = held.try_emplace(std::move(*key), Value());
      if (added) it->second = Value::int64(fresh++);
      out.emplace(node, it->second);
    });
  }
  return out;
}

}  // namespace

ExtendResult extend_graph(DirGraph& target, const DirGraph& source,
                          std::optional<std::string_view> conflict_handling) {
  const auto started = std::chrono::steady_clock::now();
  if (auto refusal = extend_storage_refusal(target, "target")) return *refusal;
  if (auto refusal = extend_storage_refusal(source, "source")) return *refusal;

  PinGuard pin = source.backend.pin_reads();
  noderefs::NodeValueCache cache;

  // A target forked over a graph another snapshot shares takes new nodes into the fork's overlay
  // one by one, and its first new edge copies the base and folds the overlay in anyway. When
  // edges will come, or the base is no larger than what arrives, take the copy up front: the
  // loaders then append straight to a plain graph.
  if (target.backend.is_forked() &&
      (source.backend.edge_index_bound() > 0 || target.node_bound() <= source.node_bound()))
    target.backend.flatten_fork();

  const absl::flat_hash_map<std::uint32_t, Value> internal_ids = internal_node_ids(target, source);

  // Nodes, by type.
  const InternedKey id_key = InternedKey::from_name("id");
  const InternedKey title_key = InternedKey::from_name("title");
  ExtendTables<std::uint64_t> node_tables;
  std::vector<ExtendLabelEntry> label_entries;
  const std::uint32_t bound = source.node_bound();
  // Where each node's row went (table, row), so the edge pass reads ends without resolving them
  // again; kNoExtendTable for a node that does not resolve.
  constexpr std::uint32_t kNoExtendTable = 0xFFFFFFFF;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> placed(bound, {kNoExtendTable, 0});
  // Nodes of one type mostly come in runs: the table of the previous node is tried first.
  std::optional<InternedKey> last_type;
  std::size_t last_table = 0;
  // One property list reused across the nodes a column store holds.
  std::vector<KeyValue> cells;
  // Every node index, walked through views that find the store of a run of one type once.
  std::vector<std::uint32_t> all_nodes(bound);
  std::iota(all_nodes.begin(), all_nodes.end(), 0u);
  source.backend.for_each_node_view(all_nodes, [&](std::size_t k, const NodeView& v) {
    const std::uint32_t node = all_nodes[k];
    const NodeView* view = &v;
    const InternedKey type_key = view->record->node_type;
    if (!last_type || *last_type != type_key) {
      last_type = type_key;
      last_table = node_tables.at(type_key.value);
    }
    const std::size_t t = last_table;
    ExtendTable& table = node_tables.tables[t].second;
    if (table.expected == 0 && table.rows() == 0)
      table.expect_rows(source.type_node_count(props::key_name(source.interner, type_key)));
    const std::vector<InternedKey> labels = source.secondary_label_keys(node);
    if (!labels.empty()) {
      ExtendLabelEntry entry{props::key_name(source.interner, type_key), view->id(), {}};
      for (InternedKey label : labels)
        entry.labels.push_back(props::key_name(source.interner, label));
      label_entries.push_back(std::move(entry));
    }
    const auto internal_id = internal_ids.find(node);
    const bool from_store =
        internal_id == internal_ids.end() &&
        table.take_from_store(source, *view, id_key, title_key, cache, cells);
    placed[node] = {static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(table.rows())};
    if (from_store) {
      table.store_rows.push_back(view->row);
      return;
    }
    Value title = view->title();
    extend_rebind(source, title, cache);
    table.start_row(internal_id == internal_ids.end() ? view->id() : internal_id->second,
                    std::move(title));
    if (view->store != nullptr) {
      view->store->read_row(view->row, cells);
    } else {
      cells = view->properties();
    }
    for (KeyValue& kv : cells) {
      if (kv.first == id_key || kv.first == title_key) continue;
      extend_rebind(source, kv.second, cache);
      table.set(kv.first, std::move(kv.second));
    }
  });
  all_nodes = {};

  for (auto& [type, table] : node_tables.tables)
    table.gather_from_store(source, id_key, title_key, cache);

  // Edges, by (connection type, source node table, target node table).
  using EdgeTableKey = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>;
  ExtendTables<EdgeTableKey> edge_tables;
  std::vector<std::string> edge_names;
  absl::flat_hash_set<std::uint64_t> named_edge_keys;
  auto note_edge_name = [&](InternedKey key) {
    if (named_edge_keys.insert(key.value).second)
      edge_names.push_back(props::key_name(source.interner, key));
  };
  // Two walks over the edges: the first notes names and counts the rows of each table, so each
  // table is sized once; the second fills the rows, in edge order. Walking twice costs less than
  // keeping a list of the edges between the two.
  std::vector<std::size_t> edge_rows;
  const std::uint64_t edge_bound = source.backend.edge_index_bound();
  // The edge slots themselves where the source keeps its edges in memory.
  const NodeGraph* edge_slots = source.backend.memory_edge_slots();
  // Calls fn(record, table) for every live edge both of whose ends were read; `all`, when given,
  // first for every live edge.
  auto walk_edges = [&](auto&& all, auto&& fn) {
    // Edges of one table mostly come in runs: the previous edge's table is tried first.
    std::optional<EdgeTableKey> last_key;
    std::size_t last_table = 0;
    for (std::uint64_t e = 0; e < edge_bound; ++e) {
      const auto edge = static_cast<std::uint32_t>(e);
      std::optional<std::pair<std::uint32_t, std::uint32_t>> ends;
      const EdgeData* record = nullptr;
      if (edge_slots != nullptr) {
        ends = edge_slots->edge_endpoints(edge);
        if (ends) record = edge_slots->edge_weight(edge);
      } else {
        ends = source.backend.edge_endpoints(edge);
        if (ends) record = source.backend.edge_record(edge);
      }
      if (record == nullptr) continue;
      all(*record);
      const std::uint32_t from = ends->first;
      const std::uint32_t to = ends->second;
      if (from >= bound || placed[from].first == kNoExtendTable) continue;
      if (to >= bound || placed[to].first == kNoExtendTable) continue;
      const EdgeTableKey key{record->connection_type.value, placed[from].first,
                             placed[to].first};
      if (!last_key || *last_key != key) {
        last_table = edge_tables.at(key);
        last_key = key;
      }
      fn(*record, last_table, placed[from], placed[to]);
    }
  };
  {
    std::optional<InternedKey> last_edge_type;
    std::vector<InternedKey> last_edge_keys;
    walk_edges(
        [&](const EdgeData& record) {
          // A key at the same place in the previous record was noted then.
          if (!last_edge_type || *last_edge_type != record.connection_type) {
            note_edge_name(record.connection_type);
            last_edge_type = record.connection_type;
          }
          for (std::size_t p = 0; p < record.properties.size(); ++p) {
            const InternedKey key = record.properties[p].first;
            if (p < last_edge_keys.size() && last_edge_keys[p] == key) continue;
            note_edge_name(key);
            if (p >= last_edge_keys.size()) last_edge_keys.resize(p + 1, key);
            last_edge_keys[p] = key;
          }
        },
        [&](const EdgeData&, std::size_t t, const auto&, const auto&) {
          if (t >= edge_rows.size()) edge_rows.resize(t + 1, 0);
          ++edge_rows[t];
        });
  }
  for (std::size_t t = 0; t < edge_tables.tables.size(); ++t)
    edge_tables.tables[t].second.expect_rows(edge_rows[t]);
  walk_edges([](const EdgeData&) {},
             [&](const EdgeData& record, std::size_t t, const auto& from, const auto& to) {
               ExtendTable& table = edge_tables.tables[t].second;
               table.first.push_copy(node_tables.tables[from.first].second.first, from.second);
               table.second.push_copy(node_tables.tables[to.first].second.first, to.second);
               table.next_column = 0;
               for (const KeyValue& kv : record.properties) {
                 if (!noderefs::may_hold_refs(kv.second.tag())) {
                   table.set(kv.first, kv.second);
                   continue;
                 }
                 Value v = kv.second;
                 extend_rebind(source, v, cache);
                 table.set(kv.first, std::move(v));
               }
             });

  // Every name the merge may intern, checked before anything changes.
  {
    std::vector<std::string> names = {"id", "title", "src_id", "tgt_id", "__provisional__",
                                      "updated_at"};
    for (const auto& [type, table] : node_tables.tables) {
      names.push_back(props::key_name(source.interner, InternedKey(type)));
      table.append_names(source.interner, names);
    }
    for (const ExtendLabelEntry& entry : label_entries)
      names.insert(names.end(), entry.labels.begin(), entry.labels.end());
    names.insert(names.end(), edge_names.begin(), edge_names.end());
    auto checked = target.interner.keys_for_names(std::span<const std::string>(names));
    if (auto* collision = std::get_if<InternerCollision>(&checked)) return collision->message();
  }

  ExtendReport report;
  report.node_types_merged = node_tables.tables.size();
  // The type names the edge pass refers to by table, read before the tables are consumed.
  std::vector<std::string> node_type_names;
  for (const auto& [type, table] : node_tables.tables)
    node_type_names.push_back(props::key_name(source.interner, InternedKey(type)));
  for (std::size_t t = 0; t < node_tables.tables.size(); ++t) {
    const std::string& type = node_type_names[t];
    if (!target.nodes_of_type(type)) {
      std::optional<std::string> id_alias;
      std::optional<std::string> title_alias;
      if (auto it = source.id_field_aliases->find(type); it != source.id_field_aliases->end()) {
        target.id_field_aliases_mut().insert_or_assign(type, it->second);
        id_alias = it->second;
      }
      if (auto it = source.title_field_aliases->find(type);
          it != source.title_field_aliases->end()) {
        target.title_field_aliases_mut().insert_or_assign(type, it->second);
        title_alias = it->second;
      }
      // Logged as a load declares them, so a replay of the log names the same fields.
      if (id_alias || title_alias)
        record_change(target.backend, WalRecord(wal::TypeFieldAliases{type, id_alias, title_alias}));
    }
    ExtendFramesResult frames =
        node_tables.tables[t].second.take_frames(source.interner, "id", "title");
    if (auto* message = std::get_if<std::string>(&frames)) return *message;
    std::vector<CopiedNodes> parts;
    for (DataFrame& frame : std::get<std::vector<DataFrame>>(frames))
      for (CopiedNodes& part : split_by_copied_title(std::move(frame)))
        parts.push_back(std::move(part));
    // The parts of one table are one load: each meets the kinds the type had before the merge,
    // so only a kind that differs from those is named, once, not the parts' kinds among
    // themselves.
    std::optional<std::optional<TextMap>> recorded;
    if (parts.size() > 1) {
      const auto it = target.node_type_metadata->find(type);
      recorded.emplace(it == target.node_type_metadata->end() ? std::nullopt
                                                              : std::optional<TextMap>(it->second));
    }
    absl::flat_hash_set<std::string> said;
    NodeOperationReport summed;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      if (p > 0) {
        if (*recorded) {
          target.node_type_metadata_mut()[type] = **recorded;
        } else {
          target.node_type_metadata_mut().erase(type);
        }
      }
      // A stub meets a target node as the end of its relationships alone: it is made when the
      // target lacks the node and skipped otherwise.
      const CopiedTitle titles = parts[p].title;
      if (titles == CopiedTitle::Stub) {
        auto parsed = parse_conflict_handling(conflict_handling);
        if (auto* message = std::get_if<std::string>(&parsed)) return *message;
      }
      NodeUpsertResult result = upsert_node_rows(
          target, parts[p].frame, type, "id",
          titles == CopiedTitle::Own ? std::optional<std::string_view>("title") : std::nullopt,
          titles == CopiedTitle::Stub ? std::optional<std::string_view>("skip")
                                      : conflict_handling,
          TitleColumn::Titles);
      if (auto* message = std::get_if<std::string>(&result)) return *message;
      NodeOperationReport& r = std::get<NodeOperationReport>(result);
      report.nodes_created += r.nodes_created;
      report.nodes_updated += r.nodes_updated;
      report.nodes_skipped += r.nodes_skipped;
      for (std::string& m : r.errors)
        if (said.insert(m).second) report.errors.push_back(std::move(m));
      for (const std::string& m : r.warnings)
        if (std::string w = fmt::format("extend('{}'): {}", type, m); said.insert(w).second)
          report.warnings.push_back(std::move(w));
      if (r.sum_as_update) summed.nodes_updated += r.nodes_updated;
    }
    // 'sum' asked of nodes updates them: said once per type.
    summed.sum_as_update = true;
    for (std::string& m :
         node_load_warnings(summed, "extend", fmt::format("extend('{}')", type), false)) {
      report.warnings.push_back(m);
      report.errors.push_back(std::move(m));
    }
  }

  for (const ExtendLabelEntry& entry : label_entries) {
    const std::optional<std::uint32_t> node = target.lookup_by_id(entry.type, entry.id);
    if (!node) continue;
    const std::optional<InternedKey> primary = target.primary_type_of(*node);
    for (const std::string& name : entry.labels) {
      const InternedKey key = target.interner.intern(name);
      if (primary && *primary == key) continue;
      if (target.add_node_label(*node, key)) ++report.labels_unioned;
    }
  }

  {
    absl::flat_hash_set<std::uint64_t> connection_types;
    for (const auto& [key, table] : edge_tables.tables) connection_types.insert(std::get<0>(key));
    report.connection_types_merged = connection_types.size();
  }
  for (auto& [key, table] : edge_tables.tables) {
    const std::string& connection_type =
        props::key_name(source.interner, InternedKey(std::get<0>(key)));
    ExtendFramesResult frames = table.take_frames(source.interner, "src_id", "tgt_id");
    if (auto* message = std::get_if<std::string>(&frames)) return *message;
    for (DataFrame& frame : std::get<std::vector<DataFrame>>(frames)) {
      ConnectionUpsertResult result = add_connections(
          target, std::move(frame), connection_type, node_type_names[std::get<1>(key)],
          "src_id", node_type_names[std::get<2>(key)], "tgt_id", std::nullopt, std::nullopt,
          conflict_handling, std::nullopt);
      if (auto* message = std::get_if<std::string>(&result)) return *message;
      ConnectionOperationReport& r = std::get<ConnectionOperationReport>(result);
      report.edges_created += r.connections_created;
      report.edges_updated += r.connections_updated;
      report.edges_skipped += r.connections_skipped;
      for (std::string& m : r.errors) report.errors.push_back(std::move(m));
    }
  }

  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - started;
  report.processing_time_ms = elapsed.count();
  return report;
}

}  // namespace tovlex::bulk
