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

using ExtendPropMap = absl::flat_hash_map<std::string, Value>;

// Rows of one table with the union of their property names, in first-met order.
struct ExtendRowGroup {
  std::vector<std::string> columns;
  absl::flat_hash_set<std::string> listed;
  // (id or source id, title or target id, properties)
  std::vector<std::tuple<Value, Value, ExtendPropMap>> rows;

  void add(Value first, Value second, ExtendPropMap props) {
    for (const auto& [name, value] : props) {
      if (listed.insert(name).second) columns.push_back(name);
    }
    rows.emplace_back(std::move(first), std::move(second), std::move(props));
  }

  // The rows as table rows (the group's own rows are consumed).
  std::vector<std::vector<Value>> take_table() {
    std::vector<std::vector<Value>> out;
    out.reserve(rows.size());
    for (auto& [first, second, props] : rows) {
      std::vector<Value> row;
      row.reserve(columns.size() + 2);
      row.push_back(std::move(first));
      row.push_back(std::move(second));
      for (const std::string& c : columns) {
        auto it = props.find(c);
        row.push_back(it == props.end() ? Value::null() : std::move(it->second));
      }
      out.push_back(std::move(row));
    }
    rows.clear();
    return out;
  }
};

// Groups by name in the order they were first met, so the merge applies them in a fixed order.
template <class Key>
struct ExtendGroups {
  absl::flat_hash_map<Key, std::size_t> index;
  std::vector<std::pair<Key, ExtendRowGroup>> groups;
  ExtendRowGroup& at(const Key& key) {
    auto [it, fresh] = index.emplace(key, groups.size());
    if (fresh) groups.emplace_back(key, ExtendRowGroup{});
    return groups[it->second].second;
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

  // Nodes, by type.
  ExtendGroups<std::string> node_groups;
  std::vector<ExtendLabelEntry> label_entries;
  const std::uint32_t bound = source.node_bound();
  // Where each node's row went (group, row), so the edge pass reads ends without resolving them
  // again; kNoExtendGroup for a node that does not resolve.
  constexpr std::uint32_t kNoExtendGroup = 0xFFFFFFFF;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> placed(bound, {kNoExtendGroup, 0});
  for (std::uint32_t node = 0; node < bound; ++node) {
    const std::optional<NodeView> view = source.backend.node_view(node);
    const std::optional<InternedKey> type_key = source.backend.node_type_of(node);
    if (!view || !type_key) continue;
    const std::string& type = props::key_name(source.interner, *type_key);
    Value id = view->id();
    Value title = view->title();
    extend_rebind(source, title, cache);
    ExtendPropMap properties = props::collect_to_map(view->properties(), source.interner);
    for (auto& [name, value] : properties) extend_rebind(source, value, cache);
    properties.erase("id");
    properties.erase("title");
    std::vector<InternedKey> labels = source.secondary_label_keys(node);
    if (!labels.empty()) {
      ExtendLabelEntry entry{type, id, {}};
      for (InternedKey label : labels)
        entry.labels.push_back(props::key_name(source.interner, label));
      label_entries.push_back(std::move(entry));
    }
    ExtendRowGroup& group = node_groups.at(type);
    placed[node] = {static_cast<std::uint32_t>(node_groups.index.find(type)->second),
                    static_cast<std::uint32_t>(group.rows.size())};
    group.add(std::move(id), std::move(title), std::move(properties));
  }

  // Edges, by (connection type, source type, target type).
  // (connection type key, source node group, target node group).
  using EdgeGroupKey = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>;
  ExtendGroups<EdgeGroupKey> edge_groups;
  std::vector<std::string> edge_names;
  absl::flat_hash_set<std::uint64_t> named_edge_keys;
  auto note_edge_name = [&](InternedKey key) {
    if (named_edge_keys.insert(key.value).second)
      edge_names.push_back(props::key_name(source.interner, key));
  };
  const std::uint64_t edge_bound = source.backend.edge_index_bound();
  for (std::uint64_t e = 0; e < edge_bound; ++e) {
    const auto edge = static_cast<std::uint32_t>(e);
    const std::optional<std::pair<std::uint32_t, std::uint32_t>> ends =
        source.backend.edge_endpoints(edge);
    const EdgeData* record = ends ? source.backend.edge_record(edge) : nullptr;
    if (record == nullptr) continue;
    note_edge_name(record->connection_type);
    for (const KeyValue& kv : record->properties) note_edge_name(kv.first);
    auto end_of = [&](std::uint32_t node) -> const std::pair<std::uint32_t, std::uint32_t>* {
      if (node >= bound || placed[node].first == kNoExtendGroup) return nullptr;
      return &placed[node];
    };
    const auto* from = end_of(ends->first);
    const auto* to = end_of(ends->second);
    if (!from || !to) continue;
    ExtendPropMap properties = props::collect_to_map(record->properties, source.interner);
    for (auto& [name, value] : properties) extend_rebind(source, value, cache);
    const ExtendRowGroup& from_group = node_groups.groups[from->first].second;
    const ExtendRowGroup& to_group = node_groups.groups[to->first].second;
    edge_groups.at(EdgeGroupKey{record->connection_type.value, from->first, to->first})
        .add(std::get<0>(from_group.rows[from->second]), std::get<0>(to_group.rows[to->second]),
             std::move(properties));
  }

  // Every name the merge may intern, checked before anything changes.
  {
    std::vector<std::string> names = {"id", "title", "src_id", "tgt_id", "__provisional__",
                                      "updated_at"};
    for (const auto& [type, group] : node_groups.groups) {
      names.push_back(type);
      names.insert(names.end(), group.columns.begin(), group.columns.end());
    }
    for (const ExtendLabelEntry& entry : label_entries)
      names.insert(names.end(), entry.labels.begin(), entry.labels.end());
    names.insert(names.end(), edge_names.begin(), edge_names.end());
    auto checked = target.interner.keys_for_names(std::span<const std::string>(names));
    if (auto* collision = std::get_if<InternerCollision>(&checked)) return collision->message();
  }

  ExtendReport report;
  report.node_types_merged = node_groups.groups.size();
  for (auto& [type, group] : node_groups.groups) {
    if (!target.nodes_of_type(type)) {
      if (auto it = source.id_field_aliases->find(type); it != source.id_field_aliases->end())
        target.id_field_aliases_mut().insert_or_assign(type, it->second);
      if (auto it = source.title_field_aliases->find(type);
          it != source.title_field_aliases->end())
        target.title_field_aliases_mut().insert_or_assign(type, it->second);
    }
    std::vector<std::string> names = {"id", "title"};
    names.insert(names.end(), group.columns.begin(), group.columns.end());
    DataFrameResult frame = DataFrame::from_rows(std::move(names), group.take_table());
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
    absl::flat_hash_set<std::string> connection_types;
    for (const auto& [key, group] : edge_groups.groups)
      connection_types.insert(props::key_name(source.interner, InternedKey(std::get<0>(key))));
    report.connection_types_merged = connection_types.size();
  }
  for (auto& [key, group] : edge_groups.groups) {
    const std::string& connection_type =
        props::key_name(source.interner, InternedKey(std::get<0>(key)));
    const std::string& source_type = node_groups.groups[std::get<1>(key)].first;
    const std::string& target_type = node_groups.groups[std::get<2>(key)].first;
    std::vector<std::string> names = {"src_id", "tgt_id"};
    names.insert(names.end(), group.columns.begin(), group.columns.end());
    DataFrameResult frame = DataFrame::from_rows(std::move(names), group.take_table());
    if (auto* message = std::get_if<std::string>(&frame)) return *message;
    ConnectionUpsertResult result = add_connections(
        target, std::move(std::get<DataFrame>(frame)), connection_type, source_type, "src_id",
        target_type, "tgt_id", std::nullopt, std::nullopt, conflict_handling, std::nullopt);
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
