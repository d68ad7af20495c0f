#include "engine/io/export/left_behind.h"
#include "engine/selection/subgraph.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/selection/selection.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_refs.h"
#include "engine/graph/storage/property_lists.h"
#include "engine/io/file/disk/disk_save.h"
#include "engine/io/file/guarded_write.h"
#include "engine/io/file/loaded_file_state.h"
#include "engine/io/file/portable/portable_save.h"
#include "engine/io/file/writer_lease.h"
#include "engine/languages/cypher/executor/write/index_maintenance.h"
#include "engine/mutation/schema_install.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace tovlex {

namespace {

// The selected nodes, each once, in the level's group order; and the same as a set.
struct SubgraphNodeList {
  std::vector<std::uint32_t> nodes;
  absl::flat_hash_set<std::uint32_t> set;
};

SubgraphNodeList subgraph_node_list(const CurrentSelection& selection) {
  const SelectionLevel* level = selection.current_level();
  if (level == nullptr) throw EngineError::invalid_argument(kNoActiveSelectionLevel);
  SubgraphNodeList out;
  for (std::uint32_t node : level->all_nodes()) {
    if (out.set.insert(node).second) out.nodes.push_back(node);
  }
  return out;
}

// A value as the copy stores it: node references of the source become the referenced title.
Value subgraph_rebound(const DirGraph& source, Value value, noderefs::NodeValueCache& cache) {
  if (!noderefs::may_hold_refs(value.tag())) return value;
  std::optional<Value> rebound = noderefs::rebind_value(source, value, cache);
  return rebound ? std::move(*rebound) : std::move(value);
}

}  // namespace

Arc<DirGraph> to_subgraph(const DirGraph& source, const CurrentSelection& selection) {
  const SubgraphNodeList list = subgraph_node_list(selection);
  Arc<DirGraph> slot = make_arc<DirGraph>();
  DirGraph& g = *slot.get_mut();
  g.interner = source.interner;
  g.ontology = source.ontology;

  PinGuard pin = source.backend.pin_reads();
  noderefs::NodeValueCache cache;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> new_index;
  new_index.reserve(list.nodes.size());
  for (std::uint32_t old : list.nodes) {
    const std::optional<NodeView> view = source.backend.node_view(old);
    const std::optional<InternedKey> type_key = source.backend.node_type_of(old);
    if (!view || !type_key) continue;
    const std::string& type = props::key_name(source.interner, *type_key);
    NodeWriteProperties props;
    for (KeyValue& kv : view->properties()) {
      const std::string* name = source.interner.find(kv.first);
      if (name == nullptr) continue;
      props.insert_or_assign(*name, subgraph_rebound(source, std::move(kv.second), cache));
    }
    Value id = view->id();
    g.note_written_id(type, id);
    Value title = subgraph_rebound(source, view->title(), cache);
    const std::uint32_t node =
        g.write_node(std::move(id), std::move(title), type, std::move(props));
    cypher::add_node_to_type_index(g, type, node);
    new_index.emplace(old, node);
  }

  // (relationship type, start node type, end node type) of every copied relationship, with the
  // property keys their copies hold.
  absl::flat_hash_map<std::tuple<InternedKey, InternedKey, InternedKey>,
                      absl::flat_hash_set<InternedKey>>
      joined;
  for (std::uint32_t old : list.nodes) {
    auto from = new_index.find(old);
    if (from == new_index.end()) continue;
    const std::optional<InternedKey> from_type = source.backend.node_type_of(old);
    EdgeCursor cursor = source.backend.edges(old);
    // The source walks newest first; the copy adds in the source's creation order so that its
    // own walks see the same order.
    std::vector<std::pair<std::uint32_t, EdgeData>> copies;
    while (std::optional<EdgeRef> e = cursor.next()) {
      auto to = new_index.find(e->target);
      if (to == new_index.end()) continue;
      const EdgeData* data = e->data != nullptr ? e->data : source.backend.edge_record(e->edge);
      EdgeData copy(e->connection_type);
      absl::flat_hash_set<InternedKey>& keys =
          joined[{e->connection_type, from_type.value_or(InternedKey()),
                  source.backend.node_type_of(e->target).value_or(InternedKey())}];
      if (data != nullptr) {
        for (const KeyValue& kv : data->properties) {
          copy.properties.emplace_back(kv.first, subgraph_rebound(source, kv.second, cache));
          keys.insert(kv.first);
        }
      }
      copies.emplace_back(to->second, std::move(copy));
    }
    for (auto it = copies.rbegin(); it != copies.rend(); ++it)
      g.backend.add_edge(from->second, it->first, std::move(it->second));
  }
  g.invalidate_edge_type_caches();
  // The cut knows the relationship types it holds as its source knows them (the node types each
  // joins here, the kinds of the properties it holds), so a name that matches none of them is
  // one it does not hold.
  for (const auto& [triple, keys] : joined) {
    const auto& [type_key, from_key, to_key] = triple;
    const std::string& type = props::key_name(source.interner, type_key);
    const auto meta = source.connection_type_metadata->find(type);
    std::vector<std::pair<std::string, std::string>> kinds;
    if (meta != source.connection_type_metadata->end()) {
      for (const InternedKey key : keys) {
        const auto kind = meta->second.property_types.find(props::key_name(source.interner, key));
        if (kind != meta->second.property_types.end()) kinds.emplace_back(kind->first, kind->second);
      }
      std::sort(kinds.begin(), kinds.end());
    }
    g.note_connection_type(type, props::key_name(source.interner, from_key),
                           props::key_name(source.interner, to_key), std::move(kinds));
  }

  // The names a copied type loaded its id and title under keep reading them in the copy, and
  // stay names the type's catalogue knows.
  auto carry_alias = [&](const std::string& type, const std::string& alias, FieldAliasMap& into) {
    if (!g.nodes_of_type(type)) return;
    into.insert_or_assign(type, alias);
    const auto known = source.node_type_metadata->find(type);
    if (known == source.node_type_metadata->end()) return;
    const auto kind = known->second.find(alias);
    if (kind != known->second.end()) g.merge_node_type_metadata(type, {{alias, kind->second}});
  };
  for (const auto& [type, alias] : *source.id_field_aliases)
    carry_alias(type, alias, g.id_field_aliases_mut());
  for (const auto& [type, alias] : *source.title_field_aliases)
    carry_alias(type, alias, g.title_field_aliases_mut());

  for (const auto& [label, members] : source.secondary_labels) {
    std::vector<std::uint32_t> mapped;
    for (std::uint32_t old : members) {
      auto it = new_index.find(old);
      if (it != new_index.end()) mapped.push_back(it->second);
    }
    if (mapped.empty()) continue;
    std::sort(mapped.begin(), mapped.end());
    g.secondary_labels.emplace(label, std::move(mapped));
    g.has_labels = true;
  }

  if (source.schema_definition) {
    try {
      schema::install(g, *source.schema_definition, true);
    } catch (const EngineError& e) {
      throw EngineError::invalid_argument(
          fmt::format("subgraph schema install failed: {}", e.message()));
    }
  }
  // Cut without writes of its own, the subgraph holds nothing its source lacks: its state descends
  // from the one it was cut from, but holds other content (a checkpoint of it is another one).
  g.history.cut_from(source.history.current(source.lineage_id, source.change_counter),
                     g.lineage_id, g.change_counter);
  return slot;
}

SubgraphStats subgraph_stats(const DirGraph& source, const CurrentSelection& selection) {
  const SubgraphNodeList list = subgraph_node_list(selection);
  SubgraphStats stats;
  stats.node_count = list.nodes.size();
  PinGuard pin = source.backend.pin_reads();
  for (std::uint32_t node : list.nodes) {
    if (std::optional<InternedKey> key = source.backend.node_type_of(node))
      ++stats.node_types[props::key_name(source.interner, *key)];
  }
  for (std::uint32_t node : list.nodes) {
    if (!source.backend.node_type_of(node)) continue;
    EdgeCursor cursor = source.backend.edges(node);
    while (std::optional<EdgeRef> e = cursor.next()) {
      if (!list.set.contains(e->target) || !source.backend.node_type_of(e->target)) continue;
      ++stats.edge_count;
      ++stats.connection_types[props::key_name(source.interner, e->connection_type)];
    }
  }
  return stats;
}

std::vector<std::string> subgraph_left_behind(const DirGraph& source,
                                              const CurrentSelection& selection,
                                              std::string_view what) {
  const SubgraphNodeList list = subgraph_node_list(selection);
  return left_behind_warnings(source, list.nodes, false, what,
                              "the graph they were taken from keeps them");
}

void selection_save_subset(const DirGraph& source, const CurrentSelection& selection,
                           const std::string& path, std::uint64_t disk_threshold,
                           graph_file::KnownGraphFiles* known) {
  Arc<DirGraph> slot = to_subgraph(source, selection);
  if (!is_valid_utf8(path)) {
    throw EngineError::file_io(fmt::format("save_subset: out_path is not valid UTF-8: {}", path),
                               IoKind::InvalidInput);
  }
  // The subset writes only a path no handle holds, in this process or another: the holder's
  // close() would otherwise write its older state over it. The lease is this save's alone.
  const auto named = [](const EngineError& e) {
    // A missing file or directory carries only its path; the system's reason goes with it, as
    // every other failure's text already has it.
    const std::string reason = e.kind() == ErrorKind::FileNotFound
                                   ? fmt::format("'{}': {}", e.message(), std::strerror(ENOENT))
                                   : e.message();
    return EngineError::file_io(fmt::format("save_subset: write_tvx failed: {}", reason),
                                e.io_kind().value_or(IoKind::Other));
  };
  graph_file::WriteGuards guards;
  guards.known = known;
  guards.source = &source;
  std::optional<graph_file::GuardedWrite> write;
  try {
    write.emplace(graph_file::GuardedWrite::begin(path, std::move(guards)));
  } catch (const EngineError& e) {
    // A file the source graph read or wrote and another writer changed since keeps its own
    // words; every other refusal names the call.
    if (graph_file::is_changed_since_refusal(e)) throw;
    throw named(e);
  }
  if (slot->node_total() > disk_threshold) {
    if (std::optional<std::string> failure = convert_to_disk(DirGraph::make_writable(slot), path))
      throw EngineError::file_io(*failure);
    write->finish();
    return;
  }
  try {
    write->write_graph(slot, true);
  } catch (const EngineError& e) {
    throw named(e);
  }
}

}  // namespace tovlex
