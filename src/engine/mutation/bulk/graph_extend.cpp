#include "engine/mutation/bulk/graph_extend.h"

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

// One table's rows column by column: the id (or source id) and title (or target id) columns,
// then one column per property in first-met order, Null where a row lacks the property.
struct ExtendTable {
  std::vector<Value> first;
  std::vector<Value> second;
  absl::flat_hash_map<std::uint64_t, std::size_t> slot_of;  // property key -> column
  std::vector<InternedKey> keys;
  std::vector<std::vector<Value>> columns;
  std::size_t expected = 0;  // rows the table is sized for; a hint only

  std::size_t rows() const noexcept { return first.size(); }

  void expect_rows(std::size_t n) {
    expected = n;
    first.reserve(n);
    second.reserve(n);
  }

  void start_row(Value a, Value b) {
    first.push_back(std::move(a));
    second.push_back(std::move(b));
  }
  // Sets the current row's cell of `key` (a repeated key: the later value).
  void set(InternedKey key, Value v) {
    auto [it, fresh] = slot_of.try_emplace(key.value, columns.size());
    if (fresh) {
      keys.push_back(key);
      columns.emplace_back().reserve(expected);
    }
    std::vector<Value>& column = columns[it->second];
    const std::size_t row = rows() - 1;
    if (column.size() > row) {
      column[row] = std::move(v);
      return;
    }
    column.resize(row, Value::null());
    column.push_back(std::move(v));
  }
  // The table as a frame (consumed): `first_name`, `second_name`, then the property names.
  DataFrameResult take_frame(const StringInterner& interner, std::string first_name,
                             std::string second_name) {
    std::vector<std::string> names = {std::move(first_name), std::move(second_name)};
    std::vector<std::vector<Value>> cells;
    cells.reserve(columns.size() + 2);
    cells.push_back(std::move(first));
    cells.push_back(std::move(second));
    for (std::size_t c = 0; c < columns.size(); ++c) {
      names.push_back(props::key_name(interner, keys[c]));
      columns[c].resize(cells.front().size(), Value::null());
      cells.push_back(std::move(columns[c]));
    }
    *this = ExtendTable{};
    return DataFrame::from_value_columns(std::move(names), std::move(cells));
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
  for (std::uint32_t node = 0; node < bound; ++node) {
    const std::optional<NodeView> view = source.backend.node_view(node);
    const std::optional<InternedKey> type_key = source.backend.node_type_of(node);
    if (!view || !type_key) continue;
    const std::size_t t = node_tables.at(type_key->value);
    ExtendTable& table = node_tables.tables[t].second;
    if (table.expected == 0 && table.rows() == 0)
      table.expect_rows(source.type_node_count(props::key_name(source.interner, *type_key)));
    Value id = view->id();
    Value title = view->title();
    extend_rebind(source, title, cache);
    std::vector<InternedKey> labels = source.secondary_label_keys(node);
    if (!labels.empty()) {
      ExtendLabelEntry entry{props::key_name(source.interner, *type_key), id, {}};
      for (InternedKey label : labels)
        entry.labels.push_back(props::key_name(source.interner, label));
      label_entries.push_back(std::move(entry));
    }
    placed[node] = {static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(table.rows())};
    table.start_row(std::move(id), std::move(title));
    for (KeyValue& kv : view->properties()) {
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
    std::uint32_t edge;
    std::uint32_t table;
    std::uint32_t from;
    std::uint32_t to;
  };
  std::vector<ExtendKeptEdge> kept;
  std::vector<std::size_t> edge_rows;
  const std::uint64_t edge_bound = source.backend.edge_index_bound();
  kept.reserve(edge_bound);
  for (std::uint64_t e = 0; e < edge_bound; ++e) {
    const auto edge = static_cast<std::uint32_t>(e);
    const std::optional<std::pair<std::uint32_t, std::uint32_t>> ends =
        source.backend.edge_endpoints(edge);
    const EdgeData* record = ends ? source.backend.edge_record(edge) : nullptr;
    if (record == nullptr) continue;
    note_edge_name(record->connection_type);
    for (const KeyValue& kv : record->properties) note_edge_name(kv.first);
    const std::uint32_t from = ends->first;
    const std::uint32_t to = ends->second;
    if (from >= bound || placed[from].first == kNoExtendTable) continue;
    if (to >= bound || placed[to].first == kNoExtendTable) continue;
    const std::size_t t = edge_tables.at(
        EdgeTableKey{record->connection_type.value, placed[from].first, placed[to].first});
    if (t >= edge_rows.size()) edge_rows.resize(t + 1, 0);
    ++edge_rows[t];
    kept.push_back({edge, static_cast<std::uint32_t>(t), from, to});
  }
  for (std::size_t t = 0; t < edge_tables.tables.size(); ++t)
    edge_tables.tables[t].second.expect_rows(edge_rows[t]);
  for (const ExtendKeptEdge& k : kept) {
    ExtendTable& table = edge_tables.tables[k.table].second;
    const auto& from = placed[k.from];
    const auto& to = placed[k.to];
    table.start_row(node_tables.tables[from.first].second.first[from.second],
                    node_tables.tables[to.first].second.first[to.second]);
    for (const KeyValue& kv : source.backend.edge_record(k.edge)->properties) {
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
