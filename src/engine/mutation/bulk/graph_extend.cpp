#include "engine/mutation/bulk/graph_extend.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/datatypes/data_frame.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_refs.h"
#include "engine/graph/storage/property_lists.h"
#include "engine/mutation/bulk/edge_upsert.h"
#include "engine/mutation/bulk/node_upsert.h"
#include "engine/util/error.h"

namespace tovlex::bulk {

namespace {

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
    if (mode_ == Mode::Ints) ints_.reserve(n);
    expected_ = n;
  }
  void push(Value v) {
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
    values_.push_back(std::move(v));
  }
  // Replaces the last cell (a key repeated within one record: the later value).
  void replace_last(Value v) {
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
    values_.back() = std::move(v);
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

// One table's rows column by column: the id (or source id) and title (or target id) columns,
// then one column per property in first-met order, Null where a row lacks the property.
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

  std::size_t rows() const noexcept { return first.size(); }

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
  void set(InternedKey key, Value v) {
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
    const std::size_t row = rows() - 1;
    if (column.size() > row) {
      column.replace_last(std::move(v));
      return;
    }
    column.pad_to(row);
    column.push(std::move(v));
  }
  // The table as a frame (consumed): `first_name`, `second_name`, then the property names.
  DataFrameResult take_frame(const StringInterner& interner, std::string first_name,
                             std::string second_name) {
    const std::size_t n = rows();
    std::vector<std::string> names = {std::move(first_name), std::move(second_name)};
    for (InternedKey key : keys) names.push_back(props::key_name(interner, key));
    std::vector<ExtendColumn*> all = {&first, &second};
    for (ExtendColumn& column : columns) all.push_back(&column);
    // The columns holding other values are converted together, then set in their places.
    std::vector<std::string> value_names;
    std::vector<std::vector<Value>> value_cells;
    for (std::size_t c = 0; c < all.size(); ++c) {
      all[c]->pad_to(n);
      if (all[c]->typed()) continue;
      value_names.push_back(names[c]);
      value_cells.push_back(all[c]->take_values());
    }
    std::optional<DataFrame> converted;
    if (!value_names.empty()) {
      DataFrameResult frame =
          DataFrame::from_value_columns(std::move(value_names), std::move(value_cells));
      if (auto* message = std::get_if<std::string>(&frame)) return std::move(*message);
      converted = std::move(std::get<DataFrame>(frame));
    }
    std::vector<FrameColumn> out;
    out.reserve(all.size());
    std::size_t next_converted = 0;
    for (std::size_t c = 0; c < all.size(); ++c) {
      if (all[c]->typed()) {
        out.push_back(all[c]->take_typed(std::move(names[c])));
      } else {
        out.push_back(converted->columns()[next_converted++]);
      }
    }
    *this = ExtendTable{};
    return DataFrame::from_columns(std::move(out));
  }
  // The property names of the table, in column order.
  void append_names(const StringInterner& interner, std::vector<std::string>& out) const {
    for (InternedKey key : keys) out.push_back(props::key_name(interner, key));
  }
};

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

void extend_rebind(const DirGraph& source, Value& value, noderefs::NodeValueCache& cache) {
  if (!noderefs::may_hold_refs(value.tag())) return;
  if (std::optional<Value> rebound = noderefs::rebind_value(source, value, cache))
    value = std::move(*rebound);
}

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
  for (std::uint32_t node = 0; node < bound; ++node) {
    const std::optional<NodeView> view = source.backend.node_view(node);
    if (!view) continue;
    const InternedKey type_key = view->record->node_type;
    if (!last_type || *last_type != type_key) {
      last_type = type_key;
      last_table = node_tables.at(type_key.value);
    }
    const std::size_t t = last_table;
    ExtendTable& table = node_tables.tables[t].second;
    if (table.expected == 0 && table.rows() == 0)
      table.expect_rows(source.type_node_count(props::key_name(source.interner, type_key)));
    Value id = view->id();
    Value title = view->title();
    extend_rebind(source, title, cache);
    std::vector<InternedKey> labels = source.secondary_label_keys(node);
    if (!labels.empty()) {
      ExtendLabelEntry entry{props::key_name(source.interner, type_key), id, {}};
      for (InternedKey label : labels)
        entry.labels.push_back(props::key_name(source.interner, label));
      label_entries.push_back(std::move(entry));
    }
    placed[node] = {static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(table.rows())};
    table.start_row(std::move(id), std::move(title));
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
  }

  // Edges, by (connection type, source node table, target node table).
  using EdgeTableKey = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>;
  ExtendTables<EdgeTableKey> edge_tables;
  std::vector<std::string> edge_names;
  absl::flat_hash_set<std::uint64_t> named_edge_keys;
  auto note_edge_name = [&](InternedKey key) {
    if (named_edge_keys.insert(key.value).second)
      edge_names.push_back(props::key_name(source.interner, key));
  };
  // First the table of every edge both of whose ends were read, so each table is sized once;
  // then the rows, in edge order.
  struct ExtendKeptEdge {
    const EdgeData* record;
    std::uint32_t table;
    std::uint32_t from;
    std::uint32_t to;
  };
  std::vector<ExtendKeptEdge> kept;
  std::vector<std::size_t> edge_rows;
  const std::uint64_t edge_bound = source.backend.edge_index_bound();
  kept.reserve(edge_bound);
  std::optional<InternedKey> last_edge_type;
  std::vector<InternedKey> last_edge_keys;
  for (std::uint64_t e = 0; e < edge_bound; ++e) {
    const auto edge = static_cast<std::uint32_t>(e);
    const std::optional<std::pair<std::uint32_t, std::uint32_t>> ends =
        source.backend.edge_endpoints(edge);
    const EdgeData* record = ends ? source.backend.edge_record(edge) : nullptr;
    if (record == nullptr) continue;
    // A key at the same place in the previous record was noted then.
    if (!last_edge_type || *last_edge_type != record->connection_type) {
      note_edge_name(record->connection_type);
      last_edge_type = record->connection_type;
    }
    for (std::size_t p = 0; p < record->properties.size(); ++p) {
      const InternedKey key = record->properties[p].first;
      if (p < last_edge_keys.size() && last_edge_keys[p] == key) continue;
      note_edge_name(key);
      if (p >= last_edge_keys.size()) last_edge_keys.resize(p + 1, key);
      last_edge_keys[p] = key;
    }
    const std::uint32_t from = ends->first;
    const std::uint32_t to = ends->second;
    if (from >= bound || placed[from].first == kNoExtendTable) continue;
    if (to >= bound || placed[to].first == kNoExtendTable) continue;
    const std::size_t t = edge_tables.at(
        EdgeTableKey{record->connection_type.value, placed[from].first, placed[to].first});
    if (t >= edge_rows.size()) edge_rows.resize(t + 1, 0);
    ++edge_rows[t];
    kept.push_back({record, static_cast<std::uint32_t>(t), from, to});
  }
  for (std::size_t t = 0; t < edge_tables.tables.size(); ++t)
    edge_tables.tables[t].second.expect_rows(edge_rows[t]);
  for (const ExtendKeptEdge& k : kept) {
    ExtendTable& table = edge_tables.tables[k.table].second;
    const auto& from = placed[k.from];
    const auto& to = placed[k.to];
    table.first.push_copy(node_tables.tables[from.first].second.first, from.second);
    table.second.push_copy(node_tables.tables[to.first].second.first, to.second);
    table.next_column = 0;
    for (const KeyValue& kv : k.record->properties) {
      Value v = kv.second;
      extend_rebind(source, v, cache);
      table.set(kv.first, std::move(v));
    }
  }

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
      if (auto it = source.id_field_aliases->find(type); it != source.id_field_aliases->end())
        target.id_field_aliases_mut().insert_or_assign(type, it->second);
      if (auto it = source.title_field_aliases->find(type);
          it != source.title_field_aliases->end())
        target.title_field_aliases_mut().insert_or_assign(type, it->second);
    }
    DataFrameResult frame =
        node_tables.tables[t].second.take_frame(source.interner, "id", "title");
    if (auto* message = std::get_if<std::string>(&frame)) return *message;
    NodeUpsertResult result = upsert_node_rows(target, std::get<DataFrame>(frame), type, "id",
                                               "title", conflict_handling);
    if (auto* message = std::get_if<std::string>(&result)) return *message;
    NodeOperationReport& r = std::get<NodeOperationReport>(result);
    report.nodes_created += r.nodes_created;
    report.nodes_updated += r.nodes_updated;
    report.nodes_skipped += r.nodes_skipped;
    for (std::string& m : r.errors) report.errors.push_back(std::move(m));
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
    DataFrameResult frame = table.take_frame(source.interner, "src_id", "tgt_id");
    if (auto* message = std::get_if<std::string>(&frame)) return *message;
    ConnectionUpsertResult result = add_connections(
        target, std::move(std::get<DataFrame>(frame)), connection_type,
        node_type_names[std::get<1>(key)], "src_id", node_type_names[std::get<2>(key)], "tgt_id",
        std::nullopt, std::nullopt, conflict_handling, std::nullopt);
    if (auto* message = std::get_if<std::string>(&result)) return *message;
    ConnectionOperationReport& r = std::get<ConnectionOperationReport>(result);
    report.edges_created += r.connections_created;
    report.edges_updated += r.connections_updated;
    report.edges_skipped += r.connections_skipped;
    for (std::string& m : r.errors) report.errors.push_back(std::move(m));
  }

  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - started;
  report.processing_time_ms = elapsed.count();
  return report;
}

}  // namespace tovlex::bulk
