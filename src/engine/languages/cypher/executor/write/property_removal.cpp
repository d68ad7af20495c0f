/*
 * Takes a property off a node, tells whether a title goes with the name, and tests a
 * single-property write against the constraints of the node's type. A writer runs
 * check_property_write_constraints first and stops on a violation, then changes the node, then
 * hands the same check to update_unique_keys. The order matters because the check reads the node's
 * values as they stand: once the write is done, the old unique tuples survive only in the check's
 * result.
 */
#include "engine/languages/cypher/executor/write/property_removal.h"

#include <algorithm>
#include <map>
#include <string>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/write/index_maintenance.h"
#include "engine/languages/cypher/executor/write/write_scope.h"

namespace tovlex::cypher {

std::optional<Value> take_node_property(DirGraph& graph, std::uint32_t node, InternedKey key) {
  std::optional<Value> old;
  bool inline_map = false;
  std::vector<KeyValue> kept;
  {
    // Pin and view end with this block, before the writes below, so what is needed later is copied
    // out here: the old value and, for an inline map, the pairs that stay.
    PinGuard pin = graph.backend.pin_reads();
    std::optional<NodeView> view = graph.backend.node_view(node);
    if (!view) return std::nullopt;
    const bool disk = graph.backend.innermost().kind() == GraphBackend::Kind::Disk;
    // A disk node is read through its overlay record, which falls back to the persisted value.
    old = disk ? graph.backend.node_property(node, key) : view->property(key);
    if (!old) return std::nullopt;
    // Only a node outside the disk backend, with no column store and with its own property map,
    // can lose the key itself; elsewhere the Null write has to stand for the removal.
    inline_map = !disk && view->store == nullptr && view->record != nullptr &&
                 view->record->inline_props() != nullptr;
    if (inline_map) {
      for (KeyValue& kv : view->properties())
        if (kv.first != key) kept.push_back(std::move(kv));
    }
  }
  // The Null write journals the old value for a failed statement's rollback and, on a column
  // cell or a disk overlay, is the removal itself.
  graph.backend.set_node_property(node, key, Value::null());
  // The kept pairs were gathered before the Null write, so putting them back drops the key
  // altogether. Removing a from {a: 1, b: 2} passes through {a: Null, b: 2} and ends as {b: 2}.
  if (inline_map) graph.backend.replace_node_properties(node, std::move(kept));
  return old;
}

bool title_follows_name(const DirGraph& graph, std::uint32_t node) {
  PinGuard pin = graph.backend.pin_reads();
  const InternedKey name_key = InternedKey::from_name("name");
  const bool disk = graph.backend.innermost().kind() == GraphBackend::Kind::Disk;
  std::optional<Value> name;
  if (disk) {
    name = graph.backend.node_property(node, name_key);
  } else if (std::optional<NodeView> view = graph.backend.node_view(node)) {
    name = view->property(name_key);
  }
  const std::optional<Value> title = graph.backend.node_title(node);
  // With no title there is nothing given apart from the name, so the two count as tied, whatever
  // the name is.
  if (!title || title->is_null()) return true;
  // A removed cell reads as a stored Null: the node holds no name, and its title came from its
  // id (a load without a title field), is the stand-in CREATE makes for a node given nothing
  // but its id, or was given.
  if (!name || name->is_null())
    return graph.backend.node_id(node) == title ||
           is_stand_in_title(*title, node_type_name(graph, node));
  return *title == *name;
}

bool is_stand_in_title(const Value& title, std::string_view type) {
  if (!title.is_string() || type.empty()) return false;
  const std::string_view text = title.as_str();
  // The length test demands at least one character after the underscore, which all_of alone would
  // not, as it accepts an empty range. For type "Person", "Person_12" passes, while "Person_" (7
  // characters, not more than 6 + 1) and "Person_1a" fail.
  if (text.size() <= type.size() + 1 || !text.starts_with(type) || text[type.size()] != '_')
    return false;
  const std::string_view digits = text.substr(type.size() + 1);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Tests run in the order property type, required fields, unique indexes, and the first violation
// ends the check. A violation found before the unique indexes therefore comes back with both key
// lists empty.
PropertyWriteCheck check_property_write_constraints(const DirGraph& graph,
                                                    const ConstraintStores* stores,
                                                    std::string_view type, std::uint32_t node,
                                                    std::string_view property,
                                                    const std::optional<Value>& new_value) {
  PropertyWriteCheck out;
  const std::string type_name(type);

  // PROPERTY TYPE.
  if (stores && new_value && !stores->ddl_property_type_constraints.empty()) {
    // A removal carries no value and skips this test. judges_kind is set as soon as a type is
    // declared, even when the value passes.
    if (std::optional<PropertyType> declared =
            declared_property_type(stores->ddl_property_type_constraints, type, property)) {
      out.judges_kind = true;
      out.violation = check_property_type_constraint(*declared, type, property, *new_value);
      if (out.violation) return out;
    }
  }

  // The names the remaining tests read.
  const NodeSchemaDefinition* schema = nullptr;
  if (graph.schema_definition) {
    auto it = graph.schema_definition->node_schemas.find(type_name);
    if (it != graph.schema_definition->node_schemas.end()) schema = &it->second;
  }
  const std::optional<std::string> primary_key = schema ? schema->primary_key : std::nullopt;
  std::vector<std::string> names;
  if (stores) {
    // Only the names that the schema and this type's unique indexes mention are gathered, so the
    // node's other properties are not read.
    for (const auto& [key, index] : stores->unique_indexes) {
      if (key.first != type) continue;
      names.insert(names.end(), key.second.begin(), key.second.end());
      out.judges_kind = out.judges_kind || std::find(key.second.begin(), key.second.end(),
                                                     property) != key.second.end();
    }
  }
  if (schema) names.insert(names.end(), schema->required_fields.begin(), schema->required_fields.end());
  if (primary_key) names.push_back(*primary_key);
  // Without names there are no fields or tuples to test; the key lists stay empty and
  // update_unique_keys returns at once.
  if (names.empty()) return out;
  names.emplace_back("_provisional");
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  std::map<std::string, Value, std::less<>> before;
  for (const std::string& name : names) {
    // Null values are left out, so for both tests below a name missing from the map means absent
    // or Null alike.
    std::optional<Value> v = node_field_value(graph, type, name, node);
    if (v && !v->is_null()) before.emplace(name, std::move(*v));
  }
  std::map<std::string, Value, std::less<>> after = before;
  if (!new_value || new_value->is_null()) {
    if (auto it = after.find(property); it != after.end()) after.erase(it);
  } else {
    after.insert_or_assign(std::string(property), *new_value);
  }

  // Required fields and the primary key; a provisional stub is exempt.
  std::vector<std::string> required;
  if (schema) required.assign(schema->required_fields.begin(), schema->required_fields.end());
  // The primary key is required even when the schema does not list it, and is added only if it is
  // not there yet.
  if (primary_key && std::find(required.begin(), required.end(), *primary_key) == required.end())
    required.push_back(*primary_key);
  const auto provisional = after.find("_provisional");
  // The flag is read from the state after the write: setting _provisional to true exempts the node
  // at once, and removing it makes the required fields count in that same write. A value that is
  // not a boolean does not exempt.
  const bool stub = provisional != after.end() && provisional->second.is_boolean() &&
                    provisional->second.as_bool();
  if (!stub) {
    for (const std::string& field : required) {
      if (field == "type" || after.contains(field)) continue;
      ConstraintViolationRecord record;
      record.label = type_name;
      record.properties = {field};
      record.detail = violation::MissingProperty{field};
      // A field that is both required and the primary key is reported as a node key.
      record.kind = primary_key && field == *primary_key ? ConstraintKind::NodeKey
                                                         : ConstraintKind::NotNull;
      out.violation = std::move(record);
      return out;
    }
  }

  // Unique indexes.
  if (!stores || stores->unique_indexes.empty()) return out;
  // A tuple exists only when every property of the key has a value. For a key on (a, b), a node
  // holding a = 1 and no b yields no entry and takes no part in uniqueness.
  const auto tuple_of = [](const std::map<std::string, Value, std::less<>>& values,
                           const std::vector<std::string>& properties)
      -> std::optional<std::vector<Value>> {
    std::vector<Value> tuple;
    for (const std::string& p : properties) {
      auto it = values.find(p);
      if (it == values.end()) return std::nullopt;
      tuple.push_back(it->second);
    }
    return tuple;
  };
  // Keys the write does not touch are listed as well, with the same tuple in both lists.
  for (const auto& [key, index] : stores->unique_indexes) {
    if (key.first != type) continue;
    if (auto tuple = tuple_of(before, key.second))
      out.old_keys.push_back(UniqueKeyEntry{key.first, key.second, std::move(*tuple)});
    if (auto tuple = tuple_of(after, key.second))
      out.new_keys.push_back(UniqueKeyEntry{key.first, key.second, std::move(*tuple)});
  }
  out.violation = check_unique_conflicts(graph, *stores, out.new_keys, true, node);
  return out;
}

void update_unique_keys(DirGraph& graph, const PropertyWriteCheck& check, std::uint32_t node) {
  if (check.old_keys.empty() && check.new_keys.empty()) return;
  if (graph.constraint_stores().unique_indexes.empty()) return;
  ConstraintStores* stores = &graph.constraints_mut();
  // Old entries go before new ones are put in. A tuple unchanged by the write is erased and
  // inserted again; in the reverse order it would end up missing from the index.
  for (const UniqueKeyEntry& entry : check.old_keys) {
    auto index = stores->unique_indexes.find(UniqueIndexKey{entry.label, entry.properties});
    if (index == stores->unique_indexes.end()) continue;
    auto hit = index->second.find(entry.values);
    if (hit != index->second.end() && hit->second == node) index->second.erase(hit);
  }
  for (const UniqueKeyEntry& entry : check.new_keys) {
    auto index = stores->unique_indexes.find(UniqueIndexKey{entry.label, entry.properties});
    if (index == stores->unique_indexes.end()) continue;
    // The tuple is assigned to this node whoever held it before, so the caller must already have
    // stopped on a violation.
    index->second.insert_or_assign(entry.values, node);
  }
}

}  // namespace tovlex::cypher
