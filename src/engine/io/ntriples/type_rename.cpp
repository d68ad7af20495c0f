#include "engine/io/ntriples/type_rename.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include <absl/container/flat_hash_set.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_rows.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/io/ntriples/disk_phases.h"
#include "engine/util/error.h"

namespace tovlex::ntriples {

namespace {

// Removes the type's node list from the index and returns it (empty when the type had none).
std::vector<std::uint32_t> take_type_list(TypeIndex& index, const std::string& type) {
  std::vector<std::uint32_t> nodes;
  if (std::optional<NodeList> list = nodes_of_type(index, type)) nodes = list->to_vec();
  index.owned.erase(type);
  if (index.base && index.base->find_nodes(type)) index.shadow.insert(type);
  return nodes;
}

// Moves the rows of `nodes` (read through their current type's store) into one fresh store of
// `type`, in list order, and points every node at its new row and type.
void repack_into(DirGraph& g, const std::string& type, const std::vector<std::uint32_t>& nodes) {
  const InternedKey key = InternedKey::from_name(type);
  ColumnStore fresh = new_store_for_type(g, g.type_keys, type);
  std::vector<KeyValue> props;
  std::vector<InternedKey> old_keys;
  for (std::uint32_t n : nodes) {
    std::uint32_t row = 0;
    {
      std::optional<NodeView> view = g.backend.node_view(n);
      if (!view) continue;
      old_keys.push_back(view->record->node_type);
      row = push_node_row(fresh, *view, props);
    }
    NodeData* record = g.backend.innermost_mut().node_slot_mut(n);
    TOVLEX_CHECK(record != nullptr, "a node read a moment ago is still there");
    record->node_type = key;
    record->id = Value::null();
    record->title = Value::null();
    record->properties = ColumnarRow{row};
  }
  std::sort(old_keys.begin(), old_keys.end());
  old_keys.erase(std::unique(old_keys.begin(), old_keys.end()), old_keys.end());
  for (InternedKey old : old_keys)
    if (old != key && g.backend.column_store_for_type(old)) g.backend.remove_column_store(old);
  g.backend.insert_column_store(key, make_arc<ColumnStore>(std::move(fresh)));
}

// New name -> the old names moved onto it, in order, and whether the name held nodes first.
struct Target {
  std::vector<std::string> sources;
  bool had_nodes = false;
};

// The renames of a disk graph whose types have no stores yet (its load lays its columns out
// after the renames): only the types of the listed nodes' slots change. Taken type by type, the
// nodes of a small type lie far apart in the slot array; taken in node order, the slots are
// read one after another. False, with nothing changed, when the renames need more than that: a
// store to move, node lists that share a node, or more types than a byte can tell apart.
bool retype_disk_slots(DirGraph& g, const std::map<std::string, Target>& targets) {
  GraphBackend& in = g.backend.innermost_mut();
  if (in.kind() != GraphBackend::Kind::Disk) return false;
  DiskGraph& disk = *std::get<std::unique_ptr<DiskGraph>>(in.variant());
  struct Retype {
    InternedKey to;
    absl::flat_hash_set<std::uint64_t> from;
  };
  std::vector<Retype> plans;
  std::vector<NodeList> lists;
  for (const auto& [new_name, t] : targets) {
    std::optional<NodeList> list = g.nodes_of_type(new_name);
    if (!list) continue;
    Retype plan{InternedKey::from_name(new_name), {}};
    if (g.backend.column_store_for_type(plan.to) != nullptr) return false;
    for (const std::string& source : t.sources) {
      const InternedKey key = InternedKey::from_name(source);
      if (g.backend.column_store_for_type(key) != nullptr) return false;
      plan.from.insert(key.as_u64());
    }
    plans.push_back(std::move(plan));
    lists.push_back(std::move(*list));
  }
  constexpr std::uint8_t kNone = 0xFF;
  if (plans.size() >= kNone) return false;
  const std::uint64_t capacity = disk.node_slot_capacity();
  std::vector<std::uint8_t> plan_of(capacity, kNone);
  bool shared = false;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    lists[i].for_each([&](std::uint32_t n) {
      if (n >= capacity) return;  // no slot to change
      if (plan_of[n] != kNone) shared = true;
      plan_of[n] = static_cast<std::uint8_t>(i);
    });
  }
  if (shared) return false;
  for (std::uint32_t n = 0; n < capacity; ++n) {
    if (plan_of[n] == kNone) continue;
    const Retype& plan = plans[plan_of[n]];
    const std::optional<InternedKey> now = disk.node_type_of(n);
    if (!now || !plan.from.contains(now->as_u64())) continue;
    relink_disk_slot(disk, n, plan.to, std::nullopt);
  }
  return true;
}

}  // namespace

void rename_node_types(DirGraph& g,
                       const std::vector<std::pair<std::string, std::string>>& renames) {
  if (renames.empty()) return;
  std::map<std::string, Target> targets;
  for (const auto& [old_name, new_name] : renames) {
    Target& t = targets[new_name];
    if (t.sources.empty()) {
      std::optional<NodeList> existing = g.nodes_of_type(new_name);
      t.had_nodes = (existing && !existing->empty()) ||
                    g.backend.column_store_for_type(InternedKey::from_name(new_name)) != nullptr;
    }
    t.sources.push_back(old_name);

    // Node lists: the old type's nodes follow those the new name lists already.
    std::vector<std::uint32_t> moved = take_type_list(g.type_indices, old_name);
    if (!moved.empty()) {
      TypeIndexLevel& into = type_index_entry(g.type_indices, new_name);
      into.insert(into.end(), moved.begin(), moved.end());
    }

    // Property metadata: the new name's entries win.
    if (auto it = g.node_type_metadata->find(old_name); it != g.node_type_metadata->end()) {
      NodeTypeMetadata& meta = g.node_type_metadata_mut();
      TextMap old_entry = std::move(meta[old_name]);
      meta.erase(old_name);
      TextMap& into = meta[new_name];
      for (auto& [prop, kind] : old_entry) into.emplace(prop, std::move(kind));
    }
    g.id_indices.remove_type(old_name);
    g.id_indices.remove_type(new_name);
  }

  if (retype_disk_slots(g, targets)) {
    g.invalidate_edge_type_caches();
    return;
  }
  for (const auto& [new_name, t] : targets) {
    std::optional<NodeList> list = g.nodes_of_type(new_name);
    if (!list) continue;
    const InternedKey new_key = InternedKey::from_name(new_name);
    // Nodes whose rows are not written yet (a mapped graph's load lays its columns out after
    // the renames) only change their type; their rows come with their new type's store.
    bool any_store = g.backend.column_store_for_type(new_key) != nullptr;
    for (const std::string& source : t.sources)
      any_store = any_store || g.backend.column_store_for_type(InternedKey::from_name(source)) != nullptr;
    if (!any_store) {
      absl::flat_hash_set<std::uint64_t> old_keys;
      for (const std::string& source : t.sources) old_keys.insert(InternedKey::from_name(source).as_u64());
      list->for_each([&](std::uint32_t n) {
        const std::optional<InternedKey> now = g.backend.node_type_of(n);
        if (now && old_keys.contains(now->as_u64()))
          relink_loaded_node(g.backend, n, new_key, std::nullopt);
      });
      continue;
    }
    if (!t.had_nodes && t.sources.size() == 1) {
      // A plain rename: the store changes its key, the rows stay where they are.
      const InternedKey old_key = InternedKey::from_name(t.sources.front());
      if (g.backend.column_store_for_type(old_key)) {
        Arc<ColumnStore> store = g.backend.remove_column_store(old_key);
        g.backend.insert_column_store(new_key, std::move(store));
      }
      list->for_each([&](std::uint32_t n) {
        if (NodeData* record = g.backend.innermost_mut().node_slot_mut(n);
            record && record->node_type == old_key)
          record->node_type = new_key;
      });
      continue;
    }
    repack_into(g, new_name, list->to_vec());
  }
  g.invalidate_edge_type_caches();
}

}  // namespace tovlex::ntriples
