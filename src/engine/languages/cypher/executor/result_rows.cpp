#include "engine/languages/cypher/executor/result_rows.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_refs.h"
#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/node_view.h"
#include "engine/graph/storage/node_view_reader.h"
#include "engine/graph/storage/mapped_column_store.h"
#include "engine/graph/storage/typed_column.h"
#include "engine/languages/cypher/executor/hinted_bindings.h"
#include "engine/languages/cypher/executor/node_reads.h"
#include "engine/languages/cypher/executor/relationship_reads.h"
#include "engine/util/parallel.h"

namespace tovlex::cypher {

namespace {

Value map_entry(const Arc<PropMap>& map, std::string_view name) {
  const Value* v = map->get(name);
  return v ? *v : Value::null();
}

// p of a value a projection bound to the variable: an entry of a map, a property of a node or
// relationship value, a property of a referenced node. The eager projection answers v.p on such
// values the same way.
Value projected_property(const DirGraph& graph, const Value& value, std::string_view name) {
  switch (value.tag()) {
    case ValueTag::Map: return map_entry(value.as_map(), name);
    case ValueTag::Node: return map_entry(value.as_node().properties, name);
    case ValueTag::Relationship: return map_entry(value.as_rel().properties, name);
    case ValueTag::NodeRef: {
      std::optional<NodeView> view = graph.backend.node_view(value.as_node_ref());
      return view ? node_property_with_aliases(*view, name, graph) : Value::null();
    }
    default: return Value::null();
  }
}

Value variable_value(const ResultRow& row, const Expression::Variable& var, std::size_t& hint,
                     const DirGraph& graph) {
  if (std::optional<std::uint32_t> node = row.node_binding_at(var.name, hint))
    return node_id_value(graph.backend, *node);
  if (const Value* projected = row.projected_value(var.name)) return *projected;
  return Value::null();
}

// The RETURN items read over row after row: where each variable sits among a row's bindings is
// remembered from the row before (rows of one table bind the same names in the same places), and
// a property name is resolved through the id and title aliases once per node type.
class LazyRowReader {
 public:
  LazyRowReader(std::span<const ReturnItem> items, const DirGraph& graph)
      : graph_(graph),
        plain_(graph.id_field_aliases->empty() && graph.title_field_aliases->empty()),
        views_(graph.backend) {
    items_.reserve(items.size());
    for (const ReturnItem& item : items) {
      Item& out = items_.emplace_back();
      out.access = item.expression.as<Expression::PropertyAccess>();
      out.variable = item.expression.as<Expression::Variable>();
      if (out.access != nullptr) {
        out.reader.emplace(graph, out.access->property);
        out.key = InternedKey::from_name(out.access->property);
        out.plain_name = out.access->property != "id" && out.access->property != "title" &&
                         out.key != kTitlePropertyKey;
      }
    }
  }

  std::vector<Value> values(const ResultRow& row) {
    std::vector<Value> values;
    values.reserve(items_.size());
    for (Item& item : items_) {
      if (item.access != nullptr)
        values.push_back(property_value(row, item));
      else if (item.variable != nullptr)
        values.push_back(variable_value(row, *item.variable, item.hint, graph_));
      else
        values.push_back(Value::null());
    }
    noderefs::NodeValueCache cache;
    for (Value& v : values)
      if (std::optional<Value> fresh = noderefs::rebind_value(graph_, v, cache)) v = std::move(*fresh);
    return values;
  }

  // Item `k` of every row in `rows`, finished, appended to `column`: the values values() gives
  // there. The nodes a property is read from are visited in a run, which finds each type's
  // column store once and, for a stored property, its column once per store.
  void column(std::size_t k, std::span<const ResultRow> rows, ResultColumn& column) {
    if (typed_column(k, rows, column)) return;
    std::vector<Value>& out = chunk_;
    out.assign(rows.size(), Value::null());
    fill_chunk(k, rows, out);
    for (Value& v : out) column.push(std::move(v));
  }

 private:
  void fill_chunk(std::size_t k, std::span<const ResultRow> rows, std::vector<Value>& out) {
    Item& item = items_[k];
    if (item.access != nullptr) {
      nodes_.clear();
      at_.clear();
      for (std::size_t r = 0; r < rows.size(); ++r) {
        std::uint32_t node = 0;
        if (hinted_node_binding_into(rows[r], item.access->variable, item.hint, node)) {
          nodes_.push_back(node);
          at_.push_back(r);
        } else {
          out[r] = finished(property_value(rows[r], item));
        }
      }
      StoredColumn stored;
      if (graph_.backend.as_disk() != nullptr) {
        // A disk node that is just its saved row is read through its slot, without a record
        // made and pinned for it.
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
          if (const std::optional<NodeView> view = views_.view(nodes_[i]))
            out[at_[i]] = finished(read_node_property(item, *view, stored));
        }
      } else {
        graph_.backend.for_each_node_view(nodes_, [&](std::size_t i, const NodeView& view) {
          out[at_[i]] = finished(read_node_property(item, view, stored));
        });
      }
    } else if (item.variable != nullptr) {
      for (std::size_t r = 0; r < rows.size(); ++r)
        out[r] = finished(variable_value(rows[r], *item.variable, item.hint, graph_));
    }
  }
  struct Item {
    const Expression::PropertyAccess* access = nullptr;
    const Expression::Variable* variable = nullptr;
    std::size_t hint = 0;
    std::optional<AliasedPropertyReader> reader;
    bool plain_name = false;  // a property name other than the built-in "id" and "title"
    InternedKey key{};
  };

  // Where the cells of one RETURN property lie for the nodes of one column store: the name taken
  // through the type's aliases is the id, or a stored property with its heap column (none when
  // the store has no column for it) and its column of the store's mapped part.
  // The saved cells of one fixed column of a mapped part: a cell of an integer, float, unique
  // id or Boolean column is pushed as it lies; a null cell, or a date, is left to get_at.
  struct MappedCells {
    const std::uint8_t* data = nullptr;
    const std::uint8_t* nulls = nullptr;  // none: no cell holds a value
    std::uint32_t rows = 0;
    std::uint8_t type_code = 0xff;

    void take(const MappedColumnStore& mapped, const MappedFixedColumn& column) {
      // The mapped file holds its numbers little-endian.
      if constexpr (std::endian::native != std::endian::little) return;
      if (!column.type_code || *column.type_code > 3 || column.nulls.len == 0) return;
      data = mapped.layout_region(column.data).data();
      nulls = mapped.layout_region(column.nulls).data();
      rows = mapped.row_count();
      type_code = *column.type_code;
    }

    bool push(std::uint32_t row, ResultColumn& column) const {
      if (nulls == nullptr || row >= rows || nulls[row] != 0) return false;
      switch (type_code) {
        case 0: {
          std::int64_t x = 0;
          std::memcpy(&x, data + std::uint64_t{row} * 8, 8);
          column.push_int64(x);
          return true;
        }
        case 1: {
          double x = 0;
          std::memcpy(&x, data + std::uint64_t{row} * 8, 8);
          column.push_float64(x);
          return true;
        }
        case 2: {
          std::uint32_t x = 0;
          std::memcpy(&x, data + std::uint64_t{row} * 4, 4);
          column.push_unique_id(x);
          return true;
        }
        case 3: column.push_bool(data[row] != 0); return true;
        default: return false;
      }
    }
  };

  struct StoreCells {
    const ColumnStore* store = nullptr;
    bool usable = false;  // false: the title, or a name the store's columns do not answer
    bool id = false;
    InternedKey key{};
    const TypedColumn* heap = nullptr;
    const ColRef* mapped = nullptr;
    MappedCells saved;  // the mapped column's fixed cells, or the saved ids
  };

  // column() for a property of nodes bound in every row: a number or Boolean cell of a typed
  // column is pushed as it lies, and a cell of a disk graph's saved column as the value read from
  // it, without the node's property read by name; every other cell takes the full road. False,
  // with nothing pushed, when the rows are not so.
  bool typed_column(std::size_t k, std::span<const ResultRow> rows, ResultColumn& column) {
    Item& item = items_[k];
    if (item.access == nullptr) return false;
    nodes_.clear();
    for (const ResultRow& row : rows) {
      std::uint32_t node = 0;
      if (!hinted_node_binding_into(row, item.access->variable, item.hint, node)) return false;
      nodes_.push_back(node);
    }
    StoredColumn stored;
    StoreCells cells;
    std::size_t next = 0;
    const auto visit = [&](std::size_t i, const NodeView& view) {
      for (; next < i; ++next) column.push(Value::null());  // a node no longer there
      ++next;
      if (view.store != nullptr) {
        if (view.store != cells.store) cells = store_cells(item, view);
        if (cells.usable && push_stored_cell(cells, view, column)) return;
      }
      column.push(finished(read_node_property(item, view, stored)));
    };
    if (graph_.backend.as_disk() != nullptr) {
      // A disk node that is just its saved row is read through its slot, without a record
      // made and pinned for it; each view is done with before the next is taken.
      for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (const std::optional<NodeView> view = views_.view(nodes_[i])) visit(i, *view);
      }
    } else {
      graph_.backend.for_each_node_view(nodes_, visit);
    }
    for (; next < rows.size(); ++next) column.push(Value::null());
    return true;
  }

  StoreCells store_cells(const Item& item, const NodeView& view) const {
    StoreCells out;
    const ColumnStore& store = *view.store;
    out.store = &store;
    std::string_view name = item.access->property;
    if (!plain_) {
      name = graph_.resolve_property_alias(graph_.interner.resolve(view.record->node_type), name);
    }
    if (name == "id") {
      out.usable = true;
      out.id = true;
      out.heap = store.id_column.get();
      if (store.mapped != nullptr && !store.mapped->layout().id_is_string)
        out.saved.take(*store.mapped, store.mapped->layout().id_fixed);
      return out;
    }
    out.key = InternedKey::from_name(name);
    if (name == "title" || out.key == kTitlePropertyKey) return out;
    out.usable = true;
    const std::optional<std::uint16_t> slot = store.key_map->slot_of(out.key);
    if (slot && *slot < store.columns.size()) out.heap = store.columns[*slot].get();
    if (store.mapped != nullptr) out.mapped = store.mapped->column_ref(out.key);
    if (out.mapped != nullptr && out.mapped->kind == ColRef::Kind::Fixed)
      out.saved.take(*store.mapped, store.mapped->layout().fixed_cols[out.mapped->index]);
    return out;
  }

  // Pushes the view's cell when it is found where `cells` says, as the full road would read it
  // (ColumnStore::get for a property, NodeView::id for the id); false, with nothing pushed, for
  // a cell the full road must decide.
  bool push_stored_cell(const StoreCells& cells, const NodeView& view, ResultColumn& column) {
    const ColumnStore& store = *view.store;
    const std::uint32_t row = view.row;
    if (cells.id) {
      // A record that keeps its own id answers before its store's id column.
      if (!view.record->id.is_null()) {
        if (!view.record->id.is_int64()) return false;
        column.push_int64(view.record->id.as_int64());
        return true;
      }
      if (store.mapped != nullptr) {
        if (cells.saved.push(row, column)) return true;
        std::optional<Value> id = store.mapped->get_id(row);
        if (!id) return false;
        column.push(std::move(*id));
        return true;
      }
      return cells.heap != nullptr && push_raw_cell(*cells.heap, row, column);
    }
    if (row >= store.row_count || store.is_tombstoned(row)) return false;
    if (cells.heap != nullptr) {
      if (push_raw_cell(*cells.heap, row, column)) return true;
      if (cells.heap->has_value_at(row)) return false;  // a cell of another kind
    }
    if (store.mapped == nullptr || cells.mapped == nullptr) return false;
    if (ColumnStore::overlay_has_cell(*store.key_map, store.overlay, row, cells.key)) return false;
    if (cells.saved.push(row, column)) return true;
    std::optional<Value> v = store.mapped->get_at(row, cells.mapped, cells.key);
    if (!v) return false;
    column.push(finished(std::move(*v)));
    return true;
  }

  // Pushes the cell of `row` when `cells` holds it as a present Int64, UniqueId, Float64 or
  // Boolean.
  static bool push_raw_cell(const TypedColumn& cells, std::uint32_t row, ResultColumn& column) {
    const ColumnData& data = cells.data();
    if (const auto* ints = std::get_if<FixedColumnData<std::int64_t>>(&data)) {
      if (cells.kind() != TypedColumnKind::Int64 || !present(*ints, row)) return false;
      column.push_int64(ints->data.get(row));
      return true;
    }
    if (const auto* floats = std::get_if<FixedColumnData<double>>(&data)) {
      if (cells.kind() != TypedColumnKind::Float64 || !present(*floats, row)) return false;
      column.push_float64(floats->data.get(row));
      return true;
    }
    if (const auto* ids = std::get_if<FixedColumnData<std::uint32_t>>(&data)) {
      if (cells.kind() != TypedColumnKind::UniqueId || !present(*ids, row)) return false;
      column.push_unique_id(ids->data.get(row));
      return true;
    }
    if (const auto* flags = std::get_if<FixedColumnData<std::uint8_t>>(&data)) {
      if (cells.kind() != TypedColumnKind::Bool || !present(*flags, row)) return false;
      column.push_bool(flags->data.get(row) != 0);
      return true;
    }
    return false;
  }

  template <class T>
  static bool present(const FixedColumnData<T>& c, std::uint32_t row) {
    return row < c.nulls.len() && row < c.data.len() && c.nulls.get(row) == 0;
  }

  // A value of a kind that may hold node references or relationship stamps, rebound and
  // finished as values() and finished_values() do; any other value as it is.
  Value finished(Value v) {
    if (!noderefs::may_hold_refs(v.tag())) return v;
    noderefs::NodeValueCache cache;
    if (std::optional<Value> fresh = noderefs::rebind_value(graph_, v, cache)) v = std::move(*fresh);
    materialize_result_value(v);
    return v;
  }

  Value property_value(const ResultRow& row, Item& item) {
    const Expression::PropertyAccess& access = *item.access;
    if (std::optional<std::uint32_t> node = row.node_binding_at(access.variable, item.hint)) {
      // Each view is read before the next is taken: a disk node that is just its columnar row
      // is read without a record made and pinned for it.
      std::optional<NodeView> view = views_.view(*node);
      return view ? item.reader->read(*view) : Value::null();
    }
    if (const EdgeBinding* edge = row.edge_binding(access.variable))
      return relationship_property_value(graph_, *edge, access.property);
    if (const Value* projected = row.projected_value(access.variable))
      return projected_property(graph_, *projected, access.property);
    return Value::null();
  }

  // The column of one stored property in the store met last (a run of one type meets one).
  struct StoredColumn {
    const ColumnStore* store = nullptr;
    std::optional<std::uint16_t> slot;
  };

  // item.reader->read(view), with the plain case (no aliases, a name other than the built-in id
  // and title, a node of a column store) read from the store's column directly; a cell it does
  // not hold takes the reader's full road.
  Value read_node_property(Item& item, const NodeView& view, StoredColumn& stored) {
    if (plain_ && view.store != nullptr && item.plain_name) {
      if (view.store != stored.store) {
        stored.store = view.store;
        stored.slot = view.store->key_map->slot_of(item.key);
      }
      ValueRef cell = view.store->get_in_slot(view.row, stored.slot, item.key);
      // A value made from a typed cell belongs to `cell` alone: it is moved out, not copied.
      if (cell.kind() == ValueRef::Kind::Owned) return std::move(const_cast<Value&>(*cell));
      if (cell) return *cell;
    }
    return item.reader->read(view);
  }

  const DirGraph& graph_;
  bool plain_ = false;  // whether the graph declares no id or title alias
  NodeViewReader views_;
  std::vector<Item> items_;
  std::vector<std::uint32_t> nodes_;
  std::vector<std::size_t> at_;
  std::vector<Value> chunk_;  // the cells of one column of the rows under one pin
};

// A disk graph keeps every record read under a pin until the pin is dropped: a long slice takes
// a new pin every so many rows, so it never holds the whole graph.
constexpr std::uint64_t kRowsPerPin = 4096;
// Fewer rows than this are read on the calling thread even for a statement run on the pool.
constexpr std::uint64_t kParallelColumnRows = 4 * kRowsPerPin;

std::vector<Value> finished_values(LazyRowReader& reader, const ResultRow& row) {
  std::vector<Value> values = reader.values(row);
  for (Value& v : values) materialize_result_value(v);
  return values;
}

}  // namespace

void check_result_graph_identity(const LazyResultTable& table, const DirGraph& graph) {
  check_result_graph_identity(table, graph.instance_id, graph.change_counter);
}

std::vector<Value> result_row_values(const LazyResultTable& table, const DirGraph& graph,
                                     std::uint64_t index) {
  check_result_graph_identity(table, graph);
  check_result_row_index(table.rows.size(), index);
  PinGuard pin = graph.backend.pin_reads();
  LazyRowReader reader(table.items, graph);
  return finished_values(reader, table.rows[index]);
}

std::vector<std::vector<Value>> result_rows_slice(const LazyResultTable& table,
                                                  const DirGraph& graph, std::uint64_t start,
                                                  std::uint64_t end) {
  check_result_graph_identity(table, graph);
  check_result_row_range(table.rows.size(), start, end);
  std::vector<std::vector<Value>> out;
  out.reserve(end - start);
  LazyRowReader reader(table.items, graph);
  PinGuard pin;
  for (std::uint64_t i = start; i < end; ++i) {
    if ((i - start) % kRowsPerPin == 0) {
      pin = PinGuard();
      pin = graph.backend.pin_reads();
    }
    out.push_back(finished_values(reader, table.rows[i]));
  }
  return out;
}

std::vector<ResultColumn> result_columns_slice(const LazyResultTable& table,
                                               const DirGraph& graph, std::uint64_t start,
                                               std::uint64_t end) {
  check_result_graph_identity(table, graph);
  check_result_row_range(table.rows.size(), start, end);
  const std::span<const ResultRow> rows(table.rows);
  // The columns of rows [from, to), read a pin's run of rows at a time.
  const auto read = [&](std::uint64_t from, std::uint64_t to) {
    LazyRowReader reader(table.items, graph);
    std::vector<ResultColumn> columns(table.items.size());
    for (ResultColumn& c : columns) c.reserve(to - from);
    for (std::uint64_t i = from; i < to; i += kRowsPerPin) {
      const std::uint64_t stop = std::min(to, i + kRowsPerPin);
      PinGuard pin = graph.backend.pin_reads();
      for (std::size_t k = 0; k < columns.size(); ++k)
        reader.column(k, rows.subspan(i, stop - i), columns[k]);
    }
    return columns;
  };
  const std::uint64_t n = end - start;
  if (!table.parallel || n < kParallelColumnRows || parallel::pool_size() < 2) return read(start, end);
  // Each chunk of the query pool reads its rows' columns; they are joined in chunk order, so
  // the columns are those the rows read one after the other make.
  const std::uint64_t runs = (parallel::default_chunk_len(n) + kRowsPerPin - 1) / kRowsPerPin;
  std::vector<std::vector<ResultColumn>> parts =
      parallel::run_region(n, runs * kRowsPerPin, [&](const parallel::Chunk& chunk) {
        return read(start + chunk.begin, start + chunk.end);
      });
  std::vector<ResultColumn> columns(table.items.size());
  for (std::size_t k = 0; k < columns.size(); ++k) {
    columns[k].reserve(n);
    for (std::vector<ResultColumn>& part : parts) columns[k].append(std::move(part[k]));
  }
  return columns;
}

std::vector<Value> lazy_row_values(const ResultRow& row, std::span<const ReturnItem> items,
                                   const DirGraph& graph) {
  LazyRowReader reader(items, graph);
  return reader.values(row);
}

Value relationship_property_value(const DirGraph& graph, const EdgeBinding& binding,
                                  std::string_view name) {
  PinGuard pin = graph.backend.pin_reads();
  auto ends = graph.backend.edge_endpoints(binding.edge);
  if (!ends) return Value::null();
  const EdgeData* record = graph.backend.edge_record(binding.edge);
  if (record == nullptr) return Value::null();
  const EdgeRef rel{binding.edge, ends->first, ends->second, record->connection_type, record};
  return relationship_property_by_name(graph, rel, record->properties, name);
}

void fetch_node_value(const DirGraph& graph, Value& value) {
  PinGuard pin = graph.backend.pin_reads();
  noderefs::NodeValueCache cache;
  if (std::optional<Value> fresh = noderefs::rebind_value(graph, value, cache))
    value = std::move(*fresh);
}

void compute_deferred_rows(QueryResult& result, const DirGraph& graph) {
  if (!result.lazy) return;
  result.rows = result_rows_slice(*result.lazy, graph, 0, result.lazy->rows.size());
  result.lazy.reset();
  for (auto& row : result.rows) {
    for (Value& cell : row) materialize_result_value(cell);
  }
}

}  // namespace tovlex::cypher
