/*
 * Scans the graph's existing nodes or relationships for values that break a requested constraint,
 * and writes to the shared ConstraintStores only after the scan finds none. The create functions
 * return a violation record, which the ddl_ functions turn into text. UNIQUE keeps a live index
 * plus a DDL entry, node NOT NULL also goes into the graph's schema definition, and the
 * relationship constraints live in the stores alone. ddl_create_constraint composes these steps
 * per property and undoes its own earlier ones when a later one is refused. Names are held in a
 * separate map, so check_constraint_name has to run before register_constraint_name.
 */
#include "engine/languages/cypher/executor/write/constraint_declarations.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/schema_keys.h"
#include "engine/languages/cypher/executor/write/index_maintenance.h"

namespace tovlex::cypher {

namespace {

// An unknown label gives an empty list, so a declaration on a label without nodes passes its check
// and is installed.
std::vector<std::uint32_t> label_nodes(const DirGraph& graph, std::string_view label) {
  std::optional<NodeList> list = graph.nodes_of_type(label);
  return list ? list->to_vec() : std::vector<std::uint32_t>{};
}

// Turns a property list into a set key: {b, a, b} becomes {a, b}. The sort has to come first
// because std::unique only removes neighbouring repeats.
std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Null when the graph has no schema definition or the definition has no entry for the label. The
// pointer leads into the graph's own map, so look it up again after anything that may change the
// schema.
const NodeSchemaDefinition* node_schema(const DirGraph& graph, std::string_view label) {
  if (!graph.schema_definition) return nullptr;
  auto it = graph.schema_definition->node_schemas.find(std::string(label));
  return it == graph.schema_definition->node_schemas.end() ? nullptr : &it->second;
}

// Only a boolean true marks a stub; a string or number in the field does not. CREATE applies the
// same test when it excuses a node from its required fields.
bool is_provisional(const DirGraph& graph, std::string_view label, std::uint32_t node) {
  std::optional<Value> flag = node_field_value(graph, label, "_provisional", node);
  return flag && flag->is_boolean() && flag->as_bool();
}

// Shared by node and relationship checks. The caller picks the kind because a missing property on
// a node label may break either NOT NULL or the node key.
ConstraintViolationRecord existing_missing(ConstraintKind kind, std::string_view label,
                                           std::string_view property, std::uint64_t count,
                                           bool is_relationship) {
  ConstraintViolationRecord record;
  record.label = std::string(label);
  record.properties = {std::string(property)};
  record.detail = violation::ExistingMissing{count};
  record.is_relationship = is_relationship;
  record.kind = kind;
  return record;
}

// `example` is the displayed type of the first offending value, and `count` is the number of
// offenders, not of entities scanned.
ConstraintViolationRecord existing_type_mismatch(std::string_view label, std::string_view property,
                                                 PropertyType type, std::string example,
                                                 std::uint64_t count, bool is_relationship) {
  ConstraintViolationRecord record;
  record.label = std::string(label);
  record.properties = {std::string(property)};
  record.detail = violation::ExistingTypeMismatch{
      std::string(property), std::string(property_type_display(type)),
      example.empty() ? std::string("a value of another type") : std::move(example), count};
  record.is_relationship = is_relationship;
  record.kind = ConstraintKind::PropertyType;
  return record;
}

// Takes the relationship type and then the number visited, in that order. It is formatted through
// fmt::runtime, so a placeholder that does not fit the arguments shows up only when a scan is
// interrupted.
constexpr std::string_view kInterruptedText =
    "declaring a constraint on relationship type '{}' was interrupted after {} relationships: the "
    "declaration is verified against the existing data, which is a scan of every relationship of "
    "the type. Nothing was installed. Raise the timeout, or declare the constraint before loading "
    "the data.";

// Visits every relationship of `type`; `visit` sees its property value (null when absent). The
// limits are tested before the first relationship and every 4096th after it.
template <class Visit>
std::optional<std::string> scan_relationships(const DirGraph& graph, std::string_view type,
                                              std::string_view property, const ScanLimits& limits,
                                              Visit&& visit) {
  // The names are turned into keys once, before the loop, so each relationship is matched by key
  // and not by text.
  const InternedKey type_key = InternedKey::from_name(type);
  const InternedKey property_key = InternedKey::from_name(property);
  std::uint64_t visited = 0;
  // Declared before the iterator so that it is destroyed after it: the reads stay pinned for the
  // whole walk.
  PinGuard pin = graph.backend.pin_reads();
  EdgeIndexIter edges = graph.backend.edge_indices();
  while (std::optional<std::uint32_t> edge = edges.next()) {
    const EdgeData* data = graph.backend.edge_record(*edge);
    // Relationships of other types are skipped before the limits are tested and are not counted.
    // The number in the interruption text is therefore a multiple of 4096, such as 0 or 8192, and
    // counts only relationships of this type.
    if (data == nullptr || data->connection_type != type_key) continue;
    if ((visited & 0xFFFu) == 0 &&
        (limits.deadline.expired() || (limits.cancel != nullptr && limits.cancel->is_cancelled())))
      return fmt::format(fmt::runtime(kInterruptedText), type, visited);
    ++visited;
    const Value* value = data->property(property_key);
    // An absent property is passed on as Null, so visitors cannot tell it from a stored null.
    visit(value != nullptr ? *value : Value::null());
  }
  return std::nullopt;
}

}  // namespace

// ---- node labels --------------------------------------------------------------------------------

DeclarationOutcome build_unique_index(DirGraph& graph, ConstraintStores& stores,
                                      std::string_view label,
                                      const std::vector<std::string>& properties) {
  DeclarationOutcome out;
  const std::string label_text(label);
  // Without this refusal every node would yield the same empty tuple, and the second node of the
  // label would count as a duplicate of the first.
  if (properties.empty()) {
    ConstraintViolationRecord record;
    record.label = label_text;
    record.detail = violation::ExistingDuplicates{{}, 0};
    record.kind = ConstraintKind::Unique;
    out.violation = std::move(record);
    return out;
  }
  // The new index is built aside: a refused re-declaration keeps the index already enforced.
  UniqueIndex index;
  // Counts the nodes beyond the first holder of each tuple, not the tuples that repeat. Values a,
  // a, b, b, b give 1 + 2 = 3, with a as the example if its repeat is met first.
  std::uint64_t duplicates = 0;
  std::vector<Value> example;
  for (std::uint32_t node : label_nodes(graph, label)) {
    CompositeKey tuple;
    bool complete = true;
    for (const std::string& p : properties) {
      std::optional<Value> v = node_field_value(graph, label, p, node);
      // A node with any of the properties absent or null is left out of the index, so two nodes
      // with (1, null) do not conflict. CREATE likewise builds a unique candidate only from a
      // complete tuple.
      if (!v || v->is_null()) {
        complete = false;
        break;
      }
      tuple.push_back(std::move(*v));
    }
    if (!complete) continue;
    if (index.contains(tuple)) {
      if (duplicates == 0) example.assign(tuple.begin(), tuple.end());
      ++duplicates;
      continue;
    }
    index.emplace(std::move(tuple), node);
  }
  if (duplicates > 0) {
    ConstraintViolationRecord record;
    record.label = label_text;
    record.properties = properties;
    record.detail = violation::ExistingDuplicates{std::move(example), duplicates};
    record.kind = uniqueness_violation_kind(graph, label, properties);
    out.violation = std::move(record);
    return out;
  }
  // Read before the index is moved into the stores. It is the number of nodes with a complete
  // tuple, which can be lower than the number of nodes with the label.
  out.count = index.size();
  // Clears the key from both containers first. The assignment below would replace the old index
  // anyway, but unique_index_keys is a plain list and a repeated declaration would enter the key
  // twice.
  remove_unique_index(stores, label, properties);
  stores.unique_indexes.insert_or_assign(UniqueIndexKey{label_text, properties}, std::move(index));
  stores.unique_index_keys.emplace_back(label_text, properties);
  return out;
}

DeclarationOutcome create_unique_constraint(DirGraph& graph, ConstraintStores& stores,
                                            std::string_view label,
                                            const std::vector<std::string>& properties) {
  DeclarationOutcome out = build_unique_index(graph, stores, label, properties);
  // The DDL entry is keyed by the sorted names, while the index above is keyed by the names in the
  // order given. Each lookup must use the form of its own container.
  if (out.ok()) stores.ddl_unique_constraints.emplace(std::string(label), sorted_unique(properties));
  return out;
}

// The result says whether an index was there under this property order. The DDL entry is erased in
// either case and does not affect the result.
bool drop_unique_constraint(ConstraintStores& stores, std::string_view label,
                            const std::vector<std::string>& properties) {
  stores.ddl_unique_constraints.erase(UniqueIndexKey{std::string(label), sorted_unique(properties)});
  if (!stores.unique_indexes.contains(UniqueIndexKey{std::string(label), properties})) return false;
  remove_unique_index(stores, label, properties);
  return true;
}

bool withdraw_ddl_unique_constraint(const DirGraph& graph, ConstraintStores& stores,
                                    std::string_view label,
                                    const std::vector<std::string>& properties) {
  // Gathers the keys the installed schema declares for itself; with no schema definition a null
  // pointer is passed.
  const std::vector<schema::UniquenessKey> schema_keys =
      schema::uniqueness_keys(graph.schema_definition ? &*graph.schema_definition : nullptr);
  const schema::UniquenessKey key{std::string(label), properties};
  // The binary search relies on uniqueness_keys returning its keys in sorted order. On a match the
  // index stays, because the schema still needs it, and the result tells only whether a DDL entry
  // was removed.
  if (std::binary_search(schema_keys.begin(), schema_keys.end(), key)) {
    return stores.ddl_unique_constraints.erase(
               UniqueIndexKey{std::string(label), sorted_unique(properties)}) > 0;
  }
  return drop_unique_constraint(stores, label, properties);
}

// unique_indexes and unique_index_keys must list the same keys, so both are changed together here.
// A key that is in neither is no error.
void remove_unique_index(ConstraintStores& stores, std::string_view label,
                         const std::vector<std::string>& properties) {
  UniqueIndexKey key{std::string(label), properties};
  stores.unique_indexes.erase(key);
  std::erase(stores.unique_index_keys, key);
}

// `count` covers every node of the label, stubs included, while `missing` leaves stubs out. With
// five nodes, one stub and one ordinary node lacking the property, count is 5 and missing is 1, so
// the declaration is refused. For "type" no node is read and count stays 0.
DeclarationOutcome create_not_null_constraint(DirGraph& graph, ConstraintStores& stores,
                                              std::string_view label, std::string_view property) {
  DeclarationOutcome out;
  // Every node has a type: nothing to verify.
  if (property != "type") {
    std::uint64_t missing = 0;
    for (std::uint32_t node : label_nodes(graph, label)) {
      ++out.count;
      if (is_provisional(graph, label, node)) continue;
      std::optional<Value> v = node_field_value(graph, label, property, node);
      if (!v || v->is_null()) ++missing;
    }
    if (missing > 0) {
      const NodeSchemaDefinition* schema = node_schema(graph, label);
      // A gap in the label's declared primary key is reported as a NODE KEY violation, as CREATE
      // does for a new node.
      const bool key = schema && schema->primary_key && *schema->primary_key == property;
      out.violation = existing_missing(key ? ConstraintKind::NodeKey : ConstraintKind::NotNull,
                                       label, property, missing, false);
      return out;
    }
  }
  // Both writes are needed. The store remembers that DDL declared the property; the schema's
  // required_fields is what CREATE reads when it refuses a node with a missing property.
  stores.ddl_not_null_constraints.emplace(std::string(label), std::string(property));
  add_required_property(graph, label, property);
  return out;
}

// Creates the schema definition and the label's entry when they do not exist yet. The list is kept
// sorted and free of repeats, so requiring a property twice changes nothing and one erase is
// enough to remove it.
void add_required_property(DirGraph& graph, std::string_view label, std::string_view property) {
  if (!graph.schema_definition) graph.schema_definition.emplace();
  TextList& required = graph.schema_definition->node_schemas[std::string(label)].required_fields;
  required.emplace_back(property);
  std::sort(required.begin(), required.end());
  required.erase(std::unique(required.begin(), required.end()), required.end());
}

// The result depends on required_fields alone, not on the DDL entry erased first. The label's
// schema entry stays even when its last required field goes.
bool drop_not_null_constraint(DirGraph& graph, ConstraintStores& stores, std::string_view label,
                              std::string_view property) {
  stores.ddl_not_null_constraints.erase(TypePropertyKey{std::string(label), std::string(property)});
  if (!graph.schema_definition) return false;
  auto it = graph.schema_definition->node_schemas.find(std::string(label));
  if (it == graph.schema_definition->node_schemas.end()) return false;
  return std::erase(it->second.required_fields, property) > 0;
}

// Absent properties do not offend, since a type constraint does not make a property required. On
// refusal the record carries the first offender's type and the number of offenders.
DeclarationOutcome create_property_type_constraint(DirGraph& graph, ConstraintStores& stores,
                                                   std::string_view label,
                                                   std::string_view property, PropertyType type) {
  DeclarationOutcome out;
  const std::vector<std::uint32_t> nodes = label_nodes(graph, label);
  // Handled without reading values: STRING always fits, and any other type is refused as soon as
  // the label has one node, with all its nodes counted as offenders. A label without nodes accepts
  // any declared type.
  if (property == "type") {
    // The property holds the node's type name, a string.
    if (type != PropertyType::String && !nodes.empty()) {
      out.violation = existing_type_mismatch(label, property, type, "STRING", nodes.size(), false);
      return out;
    }
  } else {
    std::uint64_t offenders = 0;
    std::string example;
    for (std::uint32_t node : nodes) {
      ++out.count;
      std::optional<Value> v = node_field_value(graph, label, property, node);
      if (!v || value_satisfies_property_type(type, *v)) continue;
      if (offenders == 0) example = std::string(value_type_display(*v));
      ++offenders;
    }
    if (offenders > 0) {
      out.violation = existing_type_mismatch(label, property, type, std::move(example), offenders, false);
      return out;
    }
  }
  // Reached only after the check, so a refusal never leaves an empty map for the label. Declaring
  // another type for the same property replaces the earlier one.
  stores.ddl_property_type_constraints[std::string(label)].insert_or_assign(std::string(property), type);
  return out;
}

bool drop_property_type_constraint(ConstraintStores& stores, std::string_view label,
                                   std::string_view property) {
  auto it = stores.ddl_property_type_constraints.find(std::string(label));
  if (it == stores.ddl_property_type_constraints.end()) return false;
  const bool removed = it->second.erase(std::string(property)) > 0;
  // An emptied inner map must go. The batched UNWIND ... CREATE path looks only for the label's
  // presence here, and a leftover empty map would keep it from queueing nodes by reference.
  if (it->second.empty()) stores.ddl_property_type_constraints.erase(it);
  return removed;
}

// ---- relationship types -------------------------------------------------------------------------

RelationshipDeclarationOutcome create_relationship_not_null_constraint(
    const DirGraph& graph, ConstraintStores& stores, std::string_view type,
    std::string_view property, const ScanLimits& limits) {
  RelationshipDeclarationOutcome out;
  std::uint64_t missing = 0;
  // The callback only counts. An interrupted scan returns before the count is looked at, so a
  // partial result is never reported as a violation.
  out.interrupted = scan_relationships(graph, type, property, limits, [&](const Value& v) {
    if (v.is_null()) ++missing;
  });
  if (out.interrupted) return out;
  if (missing > 0) {
    out.violation = existing_missing(ConstraintKind::NotNull, type, property, missing, true);
    return out;
  }
  // Unlike the node variant, nothing goes into the schema definition: CREATE checks relationships
  // against this store directly.
  stores.rel_ddl_not_null_constraints.emplace(std::string(type), std::string(property));
  return out;
}

RelationshipDeclarationOutcome create_relationship_property_type_constraint(
    const DirGraph& graph, ConstraintStores& stores, std::string_view type,
    std::string_view property, PropertyType declared, const ScanLimits& limits) {
  RelationshipDeclarationOutcome out;
  std::uint64_t offenders = 0;
  std::string example;
  out.interrupted = scan_relationships(graph, type, property, limits, [&](const Value& v) {
    // A relationship without the property arrives here as Null, so value_satisfies_property_type
    // decides whether it offends.
    if (value_satisfies_property_type(declared, v)) return;
    if (offenders == 0) example = std::string(value_type_display(v));
    ++offenders;
  });
  if (out.interrupted) return out;
  if (offenders > 0) {
    out.violation = existing_type_mismatch(type, property, declared, std::move(example), offenders, true);
    return out;
  }
  stores.rel_ddl_property_type_constraints[std::string(type)].insert_or_assign(std::string(property),
                                                                             declared);
  return out;
}

bool drop_relationship_not_null_constraint(ConstraintStores& stores, std::string_view type,
                                           std::string_view property) {
  return stores.rel_ddl_not_null_constraints.erase(
             TypePropertyKey{std::string(type), std::string(property)}) > 0;
}

// Drops the type's entry along with its last property, so a type present in the store has at least
// one declared property.
bool drop_relationship_property_type_constraint(ConstraintStores& stores, std::string_view type,
                                                std::string_view property) {
  auto it = stores.rel_ddl_property_type_constraints.find(std::string(type));
  if (it == stores.rel_ddl_property_type_constraints.end()) return false;
  const bool removed = it->second.erase(std::string(property)) > 0;
  if (it->second.empty()) stores.rel_ddl_property_type_constraints.erase(it);
  return removed;
}

// ---- composed declarations and names ----------------------------------------------------------

std::optional<std::string> ddl_create_unique(DirGraph& graph, ConstraintStores& stores,
                                             std::string_view label,
                                             const std::vector<std::string>& properties) {
  DeclarationOutcome out = create_unique_constraint(graph, stores, label, properties);
  if (out.ok()) return std::nullopt;
  // Reading the violation is valid here because ok() is false exactly when it is set.
  return constraint_violation_text(graph, *out.violation);
}

std::optional<std::string> ddl_create_constraint(DirGraph& graph, ConstraintStores& stores,
                                                 const RequestedConstraint& requested,
                                                 std::string_view label,
                                                 const std::vector<std::string>& properties) {
  switch (requested.kind) {
    case ConstraintKind::Unique:
      return ddl_create_unique(graph, stores, label, properties);
    case ConstraintKind::NotNull:
    case ConstraintKind::NodeKey: {
      const bool key = requested.kind == ConstraintKind::NodeKey;
      // Noted before the UNIQUE step, which would make it true in any case. An index that was
      // already enforced must survive a refusal of the NOT NULL step.
      const bool unique_before =
          stores.unique_indexes.contains(UniqueIndexKey{std::string(label), properties});
      if (key) {
        if (std::optional<std::string> refused = ddl_create_unique(graph, stores, label, properties))
          return refused;
      }
      // A refusal withdraws what this call installed, so no part of the declaration stays.
      std::vector<std::string> installed;
      // Take NODE KEY on (a, b) with nothing declared before and one node lacking b. The index is
      // built and a becomes required, then b is refused: a is dropped again, the index is removed
      // and the text for b is returned.
      for (const std::string& p : properties) {
        // Has to be read before the create call, which adds the property itself. The schema is
        // looked up afresh each time because the previous round may have created the definition or
        // the label's entry.
        const bool was_required = [&] {
          const NodeSchemaDefinition* schema = node_schema(graph, label);
          return schema && std::find(schema->required_fields.begin(), schema->required_fields.end(),
                                     p) != schema->required_fields.end();
        }();
        const bool was_declared =
            stores.ddl_not_null_constraints.contains(TypePropertyKey{std::string(label), p});
        DeclarationOutcome out = create_not_null_constraint(graph, stores, label, p);
        if (!out.ok()) {
          for (const std::string& done : installed) drop_not_null_constraint(graph, stores, label, done);
          if (key && !unique_before) drop_unique_constraint(stores, label, properties);
          return constraint_violation_text(graph, *out.violation);
        }
        // Only requirements that are new with this call are listed for undoing.
        // drop_not_null_constraint removes the required field whatever declared it, so undoing an
        // older one would lose it.
        if (!was_required && !was_declared) installed.push_back(p);
      }
      return std::nullopt;
    }
    case ConstraintKind::PropertyType: {
      if (!requested.declared_type) return std::string("a PROPERTY TYPE constraint carried no declared type");
      std::vector<std::string> installed;
      for (const std::string& p : properties) {
        // Read before the create call overwrites the entry. A property that already had a type is
        // kept out of `installed`, so a later refusal does not remove its constraint.
        const bool had_type = declared_property_type(stores.ddl_property_type_constraints, label, p).has_value();
        DeclarationOutcome out =
            create_property_type_constraint(graph, stores, label, p, *requested.declared_type);
        if (!out.ok()) {
          for (const std::string& done : installed) drop_property_type_constraint(stores, label, done);
          return constraint_violation_text(graph, *out.violation);
        }
        if (!had_type) installed.push_back(p);
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool constraint_already_declared(const DirGraph& graph, const ConstraintStores& stores,
                                 const RequestedConstraint& requested, std::string_view label,
                                 const std::vector<std::string>& properties) {
  const bool unique = stores.unique_indexes.contains(UniqueIndexKey{std::string(label), properties});
  const NodeSchemaDefinition* schema = node_schema(graph, label);
  // A primary key counts as required even when required_fields does not list it, matching how
  // CREATE builds its own list. Without a schema entry for the label no property is required.
  const bool required = std::all_of(properties.begin(), properties.end(), [&](const std::string& p) {
    if (!schema) return false;
    if (schema->primary_key && *schema->primary_key == p) return true;
    return std::find(schema->required_fields.begin(), schema->required_fields.end(), p) !=
           schema->required_fields.end();
  });
  switch (requested.kind) {
    case ConstraintKind::Unique: return unique;
    case ConstraintKind::NotNull: return required;
    // NODE KEY has no record of its own, so it is recognised from its two parts, even when they
    // were declared separately.
    case ConstraintKind::NodeKey: return unique && required;
    case ConstraintKind::PropertyType:
      return std::all_of(properties.begin(), properties.end(), [&](const std::string& p) {
        return declared_property_type(stores.ddl_property_type_constraints, label, p).has_value();
      });
  }
  return false;
}

// Property lists are compared as sets, so a name given to (a, b) also fits a repeated declaration
// on (b, a). A different entity, kind or label is refused with the target the name already has.
std::optional<std::string> check_constraint_name(const ConstraintStores& stores,
                                                 std::string_view name, ConstraintEntity entity,
                                                 ConstraintKind kind, std::string_view label,
                                                 const std::vector<std::string>& properties) {
  auto it = stores.constraint_names.find(std::string(name));
  if (it == stores.constraint_names.end()) return std::nullopt;
  const NamedConstraint& existing = it->second;
  if (existing.entity == entity && existing.kind == kind && existing.node_type == label &&
      sorted_unique(existing.properties) == sorted_unique(properties))
    return std::nullopt;
  return fmt::format(
      "a constraint named '{}' already exists on {}. Constraint names are unique per graph: drop "
      "it first, or choose another name.",
      name, constraint_target_text(existing.node_type, existing.properties));
}

// Overwrites whatever the name stood for without checking, so callers need check_constraint_name
// to have accepted the name first.
void register_constraint_name(ConstraintStores& stores, std::string_view name,
                              NamedConstraint constraint) {
  stores.constraint_names.insert_or_assign(std::string(name), std::move(constraint));
}

// Removes only the name; the constraint it stood for stays enforced until its own drop function
// runs. An unknown name has no effect.
void unregister_constraint_name(ConstraintStores& stores, std::string_view name) {
  stores.constraint_names.erase(std::string(name));
}

// Properties keep the order given, so {name, age} and {age, name} produce different names. An
// empty list takes the second form and gives "Person.()".
std::string ddl_index_name(std::string_view label, const std::vector<std::string>& properties) {
  if (properties.size() == 1) return fmt::format("{}.{}", label, properties.front());
  return fmt::format("{}.({})", label, fmt::join(properties, ","));
}

std::string canonical_index_name(std::string_view entity_type, std::string_view label,
                                 const std::vector<std::string>& properties) {
  // The match is exact and case-sensitive; any other text gets the plain form. The prefix keeps a
  // relationship type apart from a node label of the same spelling: "relationship:KNOWS.since"
  // against "KNOWS.since".
  if (entity_type == "RELATIONSHIP")
    return fmt::format("relationship:{}", ddl_index_name(label, properties));
  return ddl_index_name(label, properties);
}

}  // namespace tovlex::cypher
