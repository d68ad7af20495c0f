/*
 * Refuses a write by throwing, either because of the handle's state or because the data does not
 * fit a locked schema. The load and merge checks sort incoming nodes by whether the graph already
 * holds their type and id: an unknown node is gathered whole and judged once, a known one property
 * by property, with nulls left out of both. The verdicts come from the cypher::validate_locked_*
 * functions, and the first one that throws ends the check. The catalogue check instead compares
 * the metadata from before and after a write.
 */
#include "python/graph/pyapi/write_guard.h"

#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/selection/selection_identity.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/property_lists.h"
#include "engine/languages/cypher/executor/write/locked_schema.h"
#include "engine/util/error.h"

namespace tovlex::py {

// Must run before the write, because the selected nodes' identities can no longer be read once
// they are removed. The old note is cleared only after both refusals have been passed, so a
// refused write leaves it as it was.
void guard_write(KnowledgeGraphHandle& handle, bool may_remove_nodes) {
  if (handle.read_only()) throw EngineError::invalid_argument(kReadOnlyMessage);
  check_write_allowed(handle);
  // Only a removal frees a slot, and only a freed slot can go to another node: a write that
  // removes nothing, through a selection that holds no freed slot, costs no note.
  handle.noted_selection.clear();
  // A selection that still holds the slot of a deleted node needs the note even for a pure insert,
  // since the new node may be given that slot.
  if (may_remove_nodes || handle.selection_vacancies)
    handle.noted_selection = note_selected_identities(*handle.graph, *handle.selection);
}

void guard_locked_node_rows(const DirGraph& graph, std::string_view type, const DataFrame& frame,
                            std::string_view id_field, std::optional<std::string_view> title_field,
                            bool stored_rows_written) {
  if (!graph.schema_locked) return;
  // If the frame lacks the id column, or a cell in it is null, the row cannot match a stored node
  // and is judged as a new one.
  const std::optional<std::size_t> id_column = frame.column_position(id_field);
  std::vector<std::size_t> columns;
  for (std::size_t c = 0; c < frame.column_count(); ++c) {
    const std::string& name = frame.columns()[c].name;
    if (name == id_field || (title_field && name == *title_field)) continue;
    columns.push_back(c);
  }
  // An unknown type is refused even for a load without rows, as CREATE refuses it.
  if (!graph.node_type_metadata->contains(std::string(type)))
    cypher::validate_locked_node(graph, type, {});
  // Reused for all rows and cleared for each, which saves an allocation per row.
  std::vector<std::pair<std::string, Value>> properties;
  PinGuard pin = graph.backend.pin_reads();
  for (std::size_t row = 0; row < frame.row_count(); ++row) {
    std::optional<Value> id;
    if (id_column) id = DataFrame::value_at(frame.columns()[*id_column], row);
    // Nothing is written during the check, so two rows with the same new id are both judged as new
    // nodes.
    const bool known = id && !id->is_null() && graph.lookup_by_id(type, *id).has_value();
    if (known && !stored_rows_written) continue;
    properties.clear();
    for (std::size_t c : columns) {
      std::optional<Value> v = DataFrame::value_at(frame.columns()[c], row);
      // A null cell is not passed on at all: for a new node the property counts as absent, and for
      // a stored one it is not judged.
      if (!v || v->is_null()) continue;
      if (known) {
        cypher::validate_locked_property(graph, type, frame.columns()[c].name, *v);
      } else {
        properties.emplace_back(frame.columns()[c].name, std::move(*v));
      }
    }
    if (!known) cypher::validate_locked_node(graph, type, properties);
  }
}

// The lock is tested here, so callers can call this for every value without asking first.
void guard_locked_property(const DirGraph& graph, std::string_view type, std::string_view name,
                           const Value& value) {
  if (graph.schema_locked) cypher::validate_locked_property(graph, type, name, value);
}

void guard_locked_relationship(const DirGraph& graph, std::string_view connection_type,
                               std::string_view source_type, std::string_view target_type) {
  if (graph.schema_locked)
    cypher::validate_locked_relationship(graph, connection_type, source_type, target_type);
}

// Types are compared by name, because the interned keys belong to the interner of source. With
// stored_rows_written false the nodes target already holds are skipped, but the relationships are
// judged either way.
void guard_locked_merge(const DirGraph& target, const DirGraph& source, bool stored_rows_written) {
  if (!target.schema_locked) return;
  PinGuard pin = source.backend.pin_reads();
  std::vector<std::pair<std::string, Value>> properties;
  const std::uint32_t bound = source.node_bound();
  for (std::uint32_t node = 0; node < bound; ++node) {
    const std::optional<InternedKey> type_key = source.backend.node_type_of(node);
    // Slots below the bound may be empty; those have no type and are passed over.
    if (!type_key) continue;
    const std::optional<NodeView> view = source.backend.node_view(node);
    if (!view) continue;
    const std::string& type = props::key_name(source.interner, *type_key);
    const bool known = target.lookup_by_id(type, view->id()).has_value();
    if (known && !stored_rows_written) continue;
    properties.clear();
    for (NamedValue& nv : view->named_properties(source.interner)) {
      if (nv.value.is_null()) continue;
      if (known) {
        cypher::validate_locked_property(target, type, nv.name, nv.value);
      } else {
        properties.emplace_back(std::move(nv.name), std::move(nv.value));
      }
    }
    if (!known) cypher::validate_locked_node(target, type, properties);
  }
  // Only distinct triples matter, so a thousand KNOWS edges from Person to Person cost one
  // validation.
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  const std::uint64_t edge_bound = source.backend.edge_index_bound();
  // The counter is 64 bits wide like the bound; a 32-bit one would wrap and never reach a bound of
  // 2^32.
  for (std::uint64_t e = 0; e < edge_bound; ++e) {
    const auto edge = static_cast<std::uint32_t>(e);
    const auto ends = source.backend.edge_endpoints(edge);
    if (!ends) continue;
    const EdgeData* record = source.backend.edge_record(edge);
    const std::optional<InternedKey> from = source.backend.node_type_of(ends->first);
    const std::optional<InternedKey> to = source.backend.node_type_of(ends->second);
    if (record == nullptr || !from || !to) continue;
    auto key = std::make_tuple(props::key_name(source.interner, record->connection_type),
                               props::key_name(source.interner, *from),
                               props::key_name(source.interner, *to));
    if (!seen.insert(key).second) continue;
    cypher::validate_locked_relationship(target, std::get<0>(key), std::get<1>(key),
                                         std::get<2>(key));
  }
}

// Judges additions only: what the write removed, or recorded differently for an existing property,
// is not looked at.
void guard_locked_catalogue(const DirGraph& before, const DirGraph& after) {
  if (!before.schema_locked) return;
  const auto& known_types = *before.node_type_metadata;
  for (const auto& [type, properties] : *after.node_type_metadata) {
    auto known = known_types.find(type);
    if (known == known_types.end()) {
      // A new type is judged by its name alone, so its properties are not visited.
      cypher::validate_locked_node(before, type, {});
      continue;
    }
    for (const auto& [name, recorded] : properties) {
      if (known->second.contains(name)) continue;
      // Any value stands for the new property: an unknown name is refused whatever it holds.
      cypher::validate_locked_property(before, type, name, Value::boolean(true));
    }
  }
  const auto& known_connections = *before.connection_type_metadata;
  for (const auto& [connection, meta] : *after.connection_type_metadata) {
    auto known = known_connections.find(connection);
    for (const std::string& source : meta.source_types) {
      for (const std::string& target : meta.target_types) {
        // Sources and targets are separate sets, so pairs come from crossing them. If before has
        // {A} to {C} and after has {A, B} to {C}, A to C is skipped and B to C is validated.
        if (known != known_connections.end() && known->second.source_types.contains(source) &&
            known->second.target_types.contains(target))
          continue;
        cypher::validate_locked_relationship(before, connection, source, target);
      }
    }
  }
}

}  // namespace tovlex::py
