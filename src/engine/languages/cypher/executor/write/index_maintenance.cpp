/*
 * Keeps a type's equality, range and composite indexes, and its node list, in step with node
 * writes. The public functions pick the index layers a change touches, then hand each one to
 * append_entry or remove_entry, which write the journal record before they alter the layer.
 * Equality and range values come from the caller when a property changes, but composite tuples are
 * read back from the stored node. So the node must already hold its new fields when a composite is
 * re-indexed, while an old value has to be passed in.
 */
#include "engine/languages/cypher/executor/write/index_maintenance.h"

#include <algorithm>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/statement_rollback.h"

namespace tovlex::cypher {

namespace {

using journal::IndexEntryAdded;
using journal::IndexEntryRemoved;

// With no journal the record is dropped and the caller's index change still goes ahead.
// `key_was_new` has to be worked out before the index is touched.
void journal_added(DirGraph& graph, bool key_was_new, std::uint32_t node, journal::IndexKey key) {
  if (RollbackJournal* j = statement_journal_mut(graph.backend))
    j->entries.emplace_back(IndexEntryAdded{key_was_new, node, std::move(key)});
}

// `position` is the node's place in the list before the removal, so it must be taken while the
// node is still there.
void journal_removed(DirGraph& graph, std::uint64_t position, std::uint32_t node,
                     journal::IndexKey key) {
  if (RollbackJournal* j = statement_journal_mut(graph.backend))
    j->entries.emplace_back(IndexEntryRemoved{node, position, std::move(key)});
}

// Gives the list's size when the node is absent, so remove_entry tests for presence first. For the
// list 4, 9, 9 and node 9 the result is 1.
std::uint64_t first_position(const NodeIndexList& list, std::uint32_t node) {
  return static_cast<std::uint64_t>(std::find(list.begin(), list.end(), node) - list.begin());
}

// Appends the node under `value`, journaling first (the journal says whether the value was new).
template <class Layer, class Key>
void append_entry(DirGraph& graph, Layer& layer, const Key& value, std::uint32_t node,
                  journal::IndexKey journal_key) {
  // The lookup has to come before entry_mut, which makes the entry when there is none; afterwards
  // no value would look new.
  journal_added(graph, layer.get(value) == nullptr, node, std::move(journal_key));
  // There is no test for a node already listed: indexing it twice under one value lists it twice.
  layer.entry_mut(value).push_back(node);
}

// Takes every occurrence of the node out of the entry of `value`; an emptied entry leaves.
template <class Layer, class Key>
void remove_entry(DirGraph& graph, Layer& layer, const Key& value, std::uint32_t node,
                  journal::IndexKey journal_key) {
  // Both early returns come before the journal record, so a removal that finds nothing to remove
  // leaves no trace in the journal.
  const NodeIndexList* current = layer.get(value);
  if (current == nullptr) return;
  if (std::find(current->begin(), current->end(), node) == current->end()) return;
  journal_removed(graph, first_position(*current, node), node, std::move(journal_key));
  // The list is fetched again for writing, and `current` is not read past this point, so nothing
  // rests on the two being the same object.
  NodeIndexList* list = layer.get_mut(value);
  if (list == nullptr) return;
  // The other nodes keep their order: 4, 9, 7 without 9 becomes 4, 7.
  std::erase(*list, node);
  // Dropping the emptied entry keeps "no entry" equal to "no node has this value", which
  // append_entry relies on when it reports a value as new.
  if (list->empty()) layer.remove(value);
}

// The node's tuple for a composite index over `properties`; Null for an absent field.
CompositeKey composite_tuple(const DirGraph& graph, std::string_view type,
                             const std::vector<std::string>& properties, std::uint32_t node) {
  // The slots follow the order of `properties`, which is part of the index key. Over city and age,
  // a node that has only the city Rome gives (Rome, Null).
  CompositeKey tuple;
  tuple.reserve(properties.size());
  for (const std::string& p : properties)
    tuple.push_back(node_field_value(graph, type, p, node).value_or(Value::null()));
  return tuple;
}

// One value that is not Null is enough to keep a tuple in the index, so (Rome, Null) is indexed
// and (Null, Null) is not. An empty tuple counts as all Null.
bool all_null(const CompositeKey& tuple) {
  return std::all_of(tuple.begin(), tuple.end(), [](const Value& v) { return v.is_null(); });
}

// The keys of the type's composite indexes, sorted so that every run visits them in one order.
std::vector<TypePropsKey> composite_keys_of(const DirGraph& graph, std::string_view type) {
  // The keys are copied out, so callers can change the layers while they walk the result. They
  // look each key up again without testing the iterator, which holds because they alter entries
  // inside a layer and do not drop the layer itself.
  std::vector<TypePropsKey> keys;
  for (const auto& [key, layer] : graph.composite_indices) {
    if (key.first == type) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// With both alias tables empty a property has just its own name, which lets
// index_names_for_property skip the scan of the index keys.
bool no_aliases(const DirGraph& graph) {
  return graph.id_field_aliases->empty() && graph.title_field_aliases->empty();
}

}  // namespace

// Walks the index keys of the whole graph, not just those of one type, and stops at the first hit.
// The callers use it to leave early for a type without indexes.
bool type_has_indexes(const DirGraph& graph, std::string_view type) {
  for (const auto& [key, layer] : graph.property_indices)
    if (key.first == type) return true;
  for (const auto& [key, layer] : graph.range_indices)
    if (key.first == type) return true;
  for (const auto& [key, layer] : graph.composite_indices)
    if (key.first == type) return true;
  return false;
}

std::vector<std::string> indexed_property_names(const DirGraph& graph, std::string_view type) {
  std::vector<std::string> names;
  for (const auto& [key, layer] : graph.property_indices)
    if (key.first == type) names.push_back(key.second);
  for (const auto& [key, layer] : graph.range_indices)
    if (key.first == type) names.push_back(key.second);
  // std::unique drops only neighbouring duplicates, so the sort must come first. A property with
  // both an equality and a range index is collected twice: age, city, age becomes age, city.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// `property` must already be resolved, because it is compared with the resolved form of each index
// name. If isbn is a type's id alias and an index is named isbn, asking for "id" gives isbn and
// id.
std::vector<std::string> index_names_for_property(const DirGraph& graph, std::string_view type,
                                                  std::string_view property) {
  if (no_aliases(graph)) return {std::string(property)};
  std::vector<std::string> names;
  for (std::string& name : indexed_property_names(graph, type)) {
    if (graph.resolve_property_alias(type, name) == property) names.push_back(std::move(name));
  }
  // The name itself is part of the result even when no index carries it; the later lookup by key
  // then finds nothing and does no harm.
  if (std::find(names.begin(), names.end(), property) == names.end())
    names.emplace_back(property);
  return names;
}

std::optional<Value> node_field_value(const DirGraph& graph, std::string_view type,
                                      std::string_view property, std::uint32_t node) {
  const std::string_view resolved = graph.resolve_property_alias(type, property);
  // The returned value is built before the guard is destroyed, so the read takes place while the
  // pin is held.
  PinGuard pin = graph.backend.pin_reads();
  if (resolved == "title") return graph.backend.node_title(node);
  if (resolved == "id") return graph.backend.node_id(node);
  return graph.backend.node_property(node, InternedKey::from_name(resolved));
}

bool add_node_to_type_index(DirGraph& graph, std::string_view type, std::uint32_t node) {
  // Must be read before type_index_entry, which supplies a list for a type that has none.
  const bool bucket_new = !graph.type_indices.holds(type);
  journal_added(graph, bucket_new, node, journal::index_key::Type{std::string(type)});
  type_index_entry(graph.type_indices, type).push_back(node);
  return bucket_new;
}

// Extends a run without building a record for the node. With journal records for nodes 5 and 6,
// the type list's 5 and 6, and then node 7 alone, the first two become 5, 6, 7 and the third is
// taken off.
void add_created_node_to_type_index(DirGraph& graph, std::string_view type, std::uint32_t node,
                                    std::vector<std::uint32_t>** list) {
  RollbackJournal* journal = statement_journal_mut(graph.backend);
  if (journal != nullptr && journal->entries.size() >= 3) {
    JournalEntries& entries = journal->entries;
    const std::size_t n = entries.size();
    // std::get_if gives null for a record of another kind, so anything else journaled in between
    // breaks the run and sends the node down the slower path below.
    const auto* added = std::get_if<journal::NodeAdded>(&entries[n - 1]);
    auto* nodes = std::get_if<journal::NodesAdded>(&entries[n - 3]);
    auto* appended = std::get_if<journal::TypeIndexAppended>(&entries[n - 2]);
    // What the folding of the node's own two entries would come to: the run grows by the node.
    // The run's last node went into the type's list with nothing but this node's record since,
    // so the list is there.
    if (added != nullptr && nodes != nullptr && appended != nullptr && added->node == node &&
        nodes->node_type == added->node_type && appended->node_type == type) {
      nodes->nodes.push_back(node);
      appended->nodes.push_back(node);
      // `added` points at the record removed here and must not be read from now on; `nodes` and
      // `appended` lie before it and stay valid.
      entries.pop_back();
      TypeIndexLevel& nodes_of_type =
          list != nullptr && *list != nullptr ? **list : type_index_entry(graph.type_indices, type);
      if (list != nullptr) *list = &nodes_of_type;
      nodes_of_type.push_back(node);
      return;
    }
  }
  // Forgets the caller's list. A change of type breaks the run and passes through here, so a
  // pointer kept for one type is not used for the next.
  if (list != nullptr) *list = nullptr;
  add_node_to_type_index(graph, type, node);
  // The call above has just journaled the type index entry behind the node's own record, which
  // gives the folding its two entries.
  if (journal != nullptr) fold_added_node_entries(*journal);
}

// The node's fields must be stored before this call, since the values are read back from the
// graph.
void index_new_node(DirGraph& graph, std::string_view type, std::uint32_t node) {
  if (!type_has_indexes(graph, type)) return;
  const std::string type_name(type);
  for (const std::string& name : indexed_property_names(graph, type)) {
    std::optional<Value> value = node_field_value(graph, type, name, node);
    // Only an absent property is passed over.
    if (!value) continue;
    if (auto it = graph.property_indices.find(TypePropKey{type_name, name});
        it != graph.property_indices.end()) {
      append_entry(graph, it->second, *value, node,
                   journal::index_key::Property{type_name, name, *value});
    }
    if (auto it = graph.range_indices.find(TypePropKey{type_name, name});
        it != graph.range_indices.end()) {
      append_entry(graph, it->second, *value, node,
                   journal::index_key::Range{type_name, name, *value});
    }
  }
  for (const TypePropsKey& key : composite_keys_of(graph, type)) {
    CompositeKey tuple = composite_tuple(graph, type, key.second, node);
    // move_composite_entry and reindex_node_composites leave such tuples out too, so they need not
    // look for one when they remove.
    if (all_null(tuple)) continue;
    append_entry(graph, graph.composite_indices.find(key)->second, tuple, node,
                 journal::index_key::Composite{type_name, key.second, tuple});
  }
}

// The key is used as given, with no alias resolved, and `value` must be the one the node was filed
// under; under another value the node is not found and stays where it is.
void unindex_property_value(DirGraph& graph, const TypePropKey& key, const Value& value,
                            std::uint32_t node) {
  if (auto it = graph.property_indices.find(key); it != graph.property_indices.end()) {
    remove_entry(graph, it->second, value, node,
                 journal::index_key::Property{key.first, key.second, value});
  }
  if (auto it = graph.range_indices.find(key); it != graph.range_indices.end()) {
    remove_entry(graph, it->second, value, node,
                 journal::index_key::Range{key.first, key.second, value});
  }
}

// Does not take the node out of its former value. A caller that changes a property must unindex
// the old value as well, or the node stays listed under both.
void index_property_value(DirGraph& graph, const TypePropKey& key, const Value& value,
                          std::uint32_t node) {
  if (auto it = graph.property_indices.find(key); it != graph.property_indices.end()) {
    append_entry(graph, it->second, value, node,
                 journal::index_key::Property{key.first, key.second, value});
  }
  if (auto it = graph.range_indices.find(key); it != graph.range_indices.end()) {
    append_entry(graph, it->second, value, node,
                 journal::index_key::Range{key.first, key.second, value});
  }
}

// The property must already be changed or gone on the node: the composite step reads the current
// tuple, and that is why the old value comes in as an argument.
void unindex_node_property(DirGraph& graph, std::string_view type, std::uint32_t node,
                           std::string_view property, const Value& old_value) {
  if (!type_has_indexes(graph, type)) return;
  const std::string resolved(graph.resolve_property_alias(type, property));
  for (const std::string& name : index_names_for_property(graph, type, resolved))
    unindex_property_value(graph, TypePropKey{std::string(type), name}, old_value, node);
  reindex_node_composites(graph, type, node, property);
}

// Knowing the old tuple saves the scan that reindex_node_composites needs. `old_tuple` must follow
// the order of `properties`, and that order must be the index's own, as the list is part of the
// key.
void move_composite_entry(DirGraph& graph, std::string_view type,
                          const std::vector<std::string>& properties, std::uint32_t node,
                          const std::vector<Value>& old_tuple) {
  const std::string type_name(type);
  auto it = graph.composite_indices.find(TypePropsKey{type_name, properties});
  if (it == graph.composite_indices.end()) return;
  if (!all_null(old_tuple)) {
    remove_entry(graph, it->second, old_tuple, node,
                 journal::index_key::Composite{type_name, properties, old_tuple});
  }
  // Read after the removal from the node as it now stands. If the tuple has not changed, the node
  // still moves to the end of its entry's list.
  CompositeKey current = composite_tuple(graph, type, properties, node);
  if (all_null(current)) return;
  append_entry(graph, it->second, current, node,
               journal::index_key::Composite{type_name, properties, current});
}

void reindex_node_composites(DirGraph& graph, std::string_view type, std::uint32_t node,
                             std::string_view property) {
  const std::string resolved(graph.resolve_property_alias(type, property));
  const std::string type_name(type);
  for (const TypePropsKey& key : composite_keys_of(graph, type)) {
    // Both sides are resolved, so an index declared over an id alias is found when the change
    // names "id".
    const bool covers = std::any_of(key.second.begin(), key.second.end(), [&](const auto& p) {
      return graph.resolve_property_alias(type, p) == resolved;
    });
    if (!covers) continue;
    auto& layer = graph.composite_indices.find(key)->second;
    // The node's previous tuple is not known: find it by scanning the layer.
    std::vector<CompositeKey> held;
    // Reads through all entries and their node lists, so the cost grows with the index. Keys are
    // copied and removed only after the walk, because remove_entry changes the layer being walked.
    for (const auto& entry : layer.collect_entries()) {
      if (std::find(entry.nodes->begin(), entry.nodes->end(), node) != entry.nodes->end())
        held.push_back(*entry.key);
    }
    // Gives the removals, and so their journal records, an order that does not depend on how the
    // layer lists its entries.
    std::sort(held.begin(), held.end(), [](const CompositeKey& a, const CompositeKey& b) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [](const Value& x, const Value& y) { return x.cmp(y) < 0; });
    });
    for (const CompositeKey& tuple : held)
      remove_entry(graph, layer, tuple, node,
                   journal::index_key::Composite{type_name, key.second, tuple});
    CompositeKey current = composite_tuple(graph, type, key.second, node);
    // Moves on rather than returning, since the type's other composite indexes may cover the
    // property too.
    if (all_null(current)) continue;
    append_entry(graph, layer, current, node,
                 journal::index_key::Composite{type_name, key.second, current});
  }
}

}  // namespace tovlex::cypher
