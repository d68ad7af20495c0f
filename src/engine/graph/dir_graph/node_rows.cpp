#include "engine/graph/dir_graph/node_rows.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/column_cell_writes.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

bool column_is_mapped(const Arc<TypedColumn>& c) { return c && c->is_mapped(); }

// Whether any part of the store lives in a mapped file: a loaded mapped part, or columns that
// were spilled.
bool store_is_mapped(const ColumnStore& s) {
  if (s.mapped) return true;
  if (column_is_mapped(s.id_column) || column_is_mapped(s.title_column)) return true;
  return std::any_of(s.columns.begin(), s.columns.end(), column_is_mapped);
}

// Whether a column holds a value in any row (a Mixed column of nulls only is a placeholder).
bool holds_a_value(const TypedColumn& c) {
  for (std::uint32_t r = 0; r < c.len(); ++r)
    if (c.mixed_value(r) != nullptr) return true;
  return false;
}

void column_to_heap(Arc<TypedColumn>& c) {
  if (column_is_mapped(c)) c = make_arc<TypedColumn>(c->to_heap());
}

// Brings every mapped row of the store into heap columns, so that a push never has to grow a
// mapped file and the spill files stop being used.
void bring_onto_heap(ColumnStore& s, const ColumnKindMap& kinds, const StringInterner& interner) {
  if (s.mapped) s.materialize_from_mapped(kinds, interner);
  column_to_heap(s.id_column);
  column_to_heap(s.title_column);
  for (Arc<TypedColumn>& c : s.columns) column_to_heap(c);
}

}  // namespace

// ---- registry ----

void TypeKeyRegistry::register_type_keys(std::string_view type, std::span<const InternedKey> keys) {
  if (auto it = types_->find(type); it != types_->end() && it->second) {
    const ColumnKeyMap& known = *it->second;
    if (std::all_of(keys.begin(), keys.end(), [&](InternedKey k) { return known.contains(k); }))
      return;
  }
  Map& types = types_.make_mut();
  auto it = types.find(type);
  if (it == types.end()) it = types.emplace(std::string(type), make_arc<ColumnKeyMap>()).first;
  if (!it->second) it->second = make_arc<ColumnKeyMap>();
  ColumnKeyMap& set = it->second.make_mut();
  for (InternedKey k : keys) column_store::key_slot(set, k);
}

Arc<ColumnKeyMap> TypeKeyRegistry::find(std::string_view type) const {
  auto it = types_->find(type);
  return it == types_->end() ? Arc<ColumnKeyMap>() : it->second;
}

// ---- stores ----

ColumnKindMap column_kinds_of(const DirGraph& g, std::string_view type) {
  ColumnKindMap kinds;
  if (auto it = g.node_type_metadata->find(std::string(type)); it != g.node_type_metadata->end())
    kinds.insert(it->second.begin(), it->second.end());
  // A later write may have recorded another kind than the live typed column holds: a store
  // built anew keeps that column's kind, so later writes meet the same rules. A Mixed column
  // starts again from the recorded kind; the rows carried over widen it where they need to.
  if (const Arc<ColumnStore>* live = g.backend.column_store_for_type(InternedKey::from_name(type));
      live != nullptr && *live) {
    const ColumnStore& store = **live;
    const auto& keys = store.key_map->keys();
    for (std::size_t s = 0; s < keys.size(); ++s) {
      const std::string* name = g.interner.find(keys[s]);
      if (name == nullptr) continue;
      const TypedColumn* heap =
          s < store.columns.size() && store.columns[s] ? store.columns[s].get() : nullptr;
      if (heap != nullptr && (heap->kind() != TypedColumnKind::Mixed || holds_a_value(*heap))) {
        if (heap->kind() != TypedColumnKind::Mixed)
          kinds.insert_or_assign(*name, std::string(typed_column_kind_name(heap->kind())));
      } else if (std::optional<std::string_view> kind =
                     column_store::mapped_column_kind(store, keys[s])) {
        kinds.insert_or_assign(*name, std::string(*kind));
      }
    }
  }
  return kinds;
}

ColumnStore new_store_for_type(const DirGraph& g, const TypeKeyRegistry& registry,
                               std::string_view type) {
  Arc<ColumnKeyMap> keys = registry.find(type);
  if (!keys) keys = make_arc<ColumnKeyMap>();
  return ColumnStore::register_columns(std::move(keys), column_kinds_of(g, type), g.interner);
}

ColumnStore& ensure_column_store_for_push(DirGraph& g, const TypeKeyRegistry& registry,
                                          std::string_view type) {
  const InternedKey key = InternedKey::from_name(type);
  const Arc<ColumnStore>* existing = g.backend.column_store_for_type(key);
  if (!existing) {
    g.backend.insert_column_store(key, make_arc<ColumnStore>(new_store_for_type(g, registry, type)));
  } else if (store_is_mapped(**existing)) {
    Arc<ColumnStore> store = g.backend.remove_column_store(key);
    bring_onto_heap(store.make_mut(), column_kinds_of(g, type), g.interner);
    g.backend.insert_column_store(key, std::move(store));
  }
  Arc<ColumnStore>* slot = g.backend.column_store_for_type_mut(key);
  TOVLEX_CHECK(slot != nullptr && *slot, "ensure_column_store_for_push installed it");
  return slot->make_mut();
}

void keep_integer_for_constraint(DirGraph& g, std::string_view type, std::string_view property,
                                 const Value& value) {
  if (!value.is_int64() || property == "id" || property == "title") return;
  if (auto it = g.node_type_metadata->find(std::string(type)); it != g.node_type_metadata->end()) {
    auto kind = it->second.find(std::string(property));
    if (kind != it->second.end() && (kind->second == "Float64" || kind->second == "float64"))
      g.merge_node_type_metadata(type, {{std::string(property), "mixed"}});
  }
  Arc<ColumnStore>* slot = g.backend.column_store_for_type_mut(InternedKey::from_name(type));
  if (slot == nullptr || !*slot || store_is_mapped(**slot)) return;
  const std::optional<std::uint16_t> column =
      (*slot)->key_map->slot_of(InternedKey::from_name(property));
  if (!column || *column >= (*slot)->columns.size() ||
      (*slot)->columns[*column]->kind() != TypedColumnKind::Float64)
    return;
  slot->make_mut().promote_column(*column);
}

// ---- rebuilds ----

TypeKeyRegistry rebuild_type_key_registry(DirGraph& g) {
  TypeKeyRegistry registry;
  std::vector<InternedKey> keys;
  // The metadata map is ordered by type and each entry by property name.
  for (const auto& [type, properties] : *g.node_type_metadata) {
    keys.clear();
    for (const auto& [name, kind] : properties) keys.push_back(g.interner.intern(name));
    registry.register_type_keys(type, keys);
  }
  PinGuard pin = g.backend.pin_reads();
  NodeIndexIter nodes = g.backend.node_indices();
  while (auto n = nodes.next()) {
    std::optional<NodeView> view = g.backend.node_view(*n);
    if (!view) continue;
    keys.clear();
    for (const auto& [k, v] : view->properties()) keys.push_back(k);
    // Inline maps have no order of their own; sorting keeps the registration order the same in
    // every process.
    std::sort(keys.begin(), keys.end());
    registry.register_type_keys(g.interner.resolve(view->record->node_type), keys);
  }
  return registry;
}

std::uint32_t push_node_row(ColumnStore& store, const NodeView& view,
                            std::vector<KeyValue>& scratch) {
  store.push_id(view.id());
  store.push_title(view.title());
  scratch = view.properties();
  std::sort(scratch.begin(), scratch.end(),
            [](const KeyValue& a, const KeyValue& b) { return a.first < b.first; });
  return store.push_carried_row(scratch);
}

void rebuild_column_stores(DirGraph& g, TypeKeyRegistry& registry) {
  if (registry.empty()) registry = rebuild_type_key_registry(g);
  PinGuard pin = g.backend.pin_reads();

  std::vector<std::pair<std::string, ColumnStore>> rebuilt;
  std::vector<KeyValue> props;
  for (const std::string& type : g.type_indices.names()) {
    std::optional<NodeList> list = g.nodes_of_type(type);
    if (!list) continue;
    std::vector<std::uint32_t> nodes = list->to_vec();
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());

    const InternedKey type_key = InternedKey::from_name(type);
    ColumnStore fresh = new_store_for_type(g, registry, type);
    for (std::uint32_t n : nodes) {
      std::optional<std::uint32_t> row;
      {
        std::optional<NodeView> view = g.backend.node_view(n);
        // A stale entry (vacant slot, or a node of another type) must not take a row here.
        if (!view || view->record->node_type != type_key) continue;
        row = push_node_row(fresh, *view, props);
      }
      // Below the capture wrapper: moving a row changes no node a log or change feed sees.
      NodeData* record = g.backend.innermost_mut().node_slot_mut(n);
      TOVLEX_CHECK(record != nullptr, "a node read a moment ago is still there");
      record->properties = ColumnarRow{*row};
    }
    rebuilt.emplace_back(type, std::move(fresh));
  }
  for (auto& [type, store] : rebuilt)
    g.backend.insert_column_store(InternedKey::from_name(type), make_arc<ColumnStore>(std::move(store)));
}

// ---- the graph object's members ----

ColumnStore& DirGraph::ensure_column_store_for_push(std::string_view type) {
  return tovlex::ensure_column_store_for_push(*this, type_keys, type);
}

void DirGraph::rebuild_type_key_registry() { type_keys = tovlex::rebuild_type_key_registry(*this); }

void DirGraph::rebuild_column_stores() { tovlex::rebuild_column_stores(*this, type_keys); }

}  // namespace tovlex
