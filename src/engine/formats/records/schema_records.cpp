/*
 * Converts the declared schema, named constraints and index keys to and from JSON, and maps their
 * enumerations to names. The names sit in tables whose positions are the enumerator values, so
 * lookups and readers cast a position straight to the enum. A record reader hands read_record a
 * field table and a callback that fills one member per field index, and the map readers call it
 * once per entry. Writers emit directly into the sink in a fixed key order, and a key written
 * there must be followed by exactly one value. Nothing is kept between calls except the position
 * of the reader or sink passed in.
 */
#include "engine/formats/records/schema_records.h"

#include "engine/formats/json/json_reader.h"
#include "engine/formats/json/json_sink.h"
#include "engine/formats/json/json_values.h"

namespace tovlex {

namespace {

// The order must match the PropertyType enumerators, because positions are cast to the enum and
// back: "Date" is at index 4 and PropertyType::Date is 4. Reordering one side alone would silently
// rename types in written files.
constexpr std::string_view kPropertyTypeNames[] = {
    "Boolean", "String", "Integer", "Float", "Date", "LocalDateTime", "Duration", "Point"};
constexpr std::string_view kConstraintKindNames[] = {"Unique", "NotNull", "NodeKey",
                                                     "PropertyType"};
constexpr std::string_view kConstraintEntityNames[] = {"Node", "Relationship"};

// Scans for an exact, case-sensitive match and casts the index found to E, so "Float" in the
// property type table gives 3 and "float" gives nothing. N is deduced from the array, which keeps
// the loop in step with the table when a name is added.
template <class E, std::size_t N>
std::optional<E> enum_from_name(const std::string_view (&names)[N], std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

std::string_view property_type_name(PropertyType t) noexcept {
  // Indexes without a range check, so t must be one of the declared enumerators.
  return kPropertyTypeNames[static_cast<int>(t)];
}
std::span<const std::string_view> property_type_names() noexcept { return kPropertyTypeNames; }
std::optional<PropertyType> property_type_from_name(std::string_view name) noexcept {
  return enum_from_name<PropertyType>(kPropertyTypeNames, name);
}

std::string_view constraint_kind_name(ConstraintKind k) noexcept {
  return kConstraintKindNames[static_cast<int>(k)];
}
std::span<const std::string_view> constraint_kind_names() noexcept { return kConstraintKindNames; }
std::optional<ConstraintKind> constraint_kind_from_name(std::string_view name) noexcept {
  return enum_from_name<ConstraintKind>(kConstraintKindNames, name);
}

std::string_view constraint_entity_name(ConstraintEntity e) noexcept {
  return kConstraintEntityNames[static_cast<int>(e)];
}

ConstraintKind read_constraint_kind(JsonReader& r) {
  // The result of read_unit_variant is used as an index into the table it was given, so this cast
  // relies on the same ordering as the name lookups.
  return static_cast<ConstraintKind>(read_unit_variant(r, kConstraintKindNames));
}
ConstraintEntity read_constraint_entity(JsonReader& r) {
  return static_cast<ConstraintEntity>(read_unit_variant(r, kConstraintEntityNames));
}
PropertyType read_property_type(JsonReader& r) {
  return static_cast<PropertyType>(read_unit_variant(r, kPropertyTypeNames));
}

// ---- shared writers -----------------------------------------------------------------------------

void write_text_list(JsonSink& s, const TextList& l) {
  s.begin_array();
  // List order and duplicates are kept, since callers use lists for ordered property tuples.
  for (const auto& t : l) s.string(t);
  s.end_array();
}

void write_text_map(JsonSink& s, const TextMap& m) {
  s.begin_object();
  for (const auto& [k, v] : m) s.member_string(k, v);
  s.end_object();
}

void write_optional_text(JsonSink& s, const std::optional<std::string>& v) {
  // An absent value becomes an explicit null rather than being skipped: callers have already
  // written the key, which would otherwise be left without a value.
  if (v) s.string(*v);
  else s.null();
}

void write_optional_bool(JsonSink& s, const std::optional<bool>& v) {
  if (v) s.boolean(*v);
  else s.null();
}

// ---- NodeSchemaDefinition -----------------------------------------------------------------------

void NodeSchemaDefinition::write_json(JsonSink& s) const {
  // All seven keys are written whatever the contents, with null for absent optionals, unlike the
  // records that leave out empty members.
  s.begin_object();
  s.key("required_fields");
  write_text_list(s, required_fields);
  s.key("optional_fields");
  write_text_list(s, optional_fields);
  s.key("field_types");
  write_text_map(s, field_types);
  s.key("primary_key");
  write_optional_text(s, primary_key);
  s.key("unique");
  // Absent and empty stay distinct: no value gives null, an empty vector gives []. Two tuples (a,
  // b) and (c) give [["a","b"],["c"]].
  if (unique) {
    s.begin_array();
    for (const auto& tuple : *unique) write_text_list(s, tuple);
    s.end_array();
  } else {
    s.null();
  }
  s.key("layer");
  write_optional_text(s, layer);
  s.key("auto_timestamp");
  write_optional_bool(s, auto_timestamp);
  s.end_object();
}

// Counterpart of the "unique" branch in write_json. The null test has to come before the sequence
// read, which expects an array; an empty array yields an engaged, empty vector, not nullopt.
std::optional<std::vector<TextList>> NodeSchemaDefinition::read_unique(JsonReader& r) {
  if (r.at_null()) return std::nullopt;
  std::vector<TextList> out;
  read_seq_elements(r, [&] { out.push_back(json_value::read_vec(r)); });
  return out;
}

NodeSchemaDefinition NodeSchemaDefinition::read_json(JsonReader& r) {
  // The position of a field here is the index the callback receives, so the case numbers below
  // must follow this order. Inserting a field in the middle means renumbering the cases after it.
  static constexpr RecordField kFields[] = {
      {"required_fields", FieldRule::Required}, {"optional_fields", FieldRule::Required},
      {"field_types", FieldRule::Required},     {"primary_key", FieldRule::Default},
      {"unique", FieldRule::Default},           {"layer", FieldRule::Default},
      {"auto_timestamp", FieldRule::Default}};
  NodeSchemaDefinition d;
  read_record(r, "NodeSchemaDefinition", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: d.required_fields = json_value::read_vec(r); break;
      case 1: d.optional_fields = json_value::read_vec(r); break;
      case 2: d.field_types = json_value::read_string_hash_map(r); break;
      case 3: d.primary_key = json_value::read_optional_string(r); break;
      case 4: d.unique = read_unique(r); break;
      case 5: d.layer = json_value::read_optional_string(r); break;
      case 6: d.auto_timestamp = json_value::read_optional_bool(r); break;
    }
  });
  return d;
}

std::map<std::string, NodeSchemaDefinition> NodeSchemaDefinition::read_map(JsonReader& r) {
  std::map<std::string, NodeSchemaDefinition> out;
  // The right side of the assignment is evaluated first, so the definition is read in full before
  // the key is moved into the map, and a read that throws adds no entry. A repeated key replaces
  // the whole earlier definition; the two are not merged.
  read_map_entries(r, [&](std::string key) { out[std::move(key)] = read_json(r); });
  return out;
}

// ---- ConnectionSchemaDefinition -----------------------------------------------------------------

void ConnectionSchemaDefinition::write_json(JsonSink& s) const {
  s.begin_object();
  s.member_string("source_type", source_type);
  s.member_string("target_type", target_type);
  s.key("cardinality");
  write_optional_text(s, cardinality);
  s.key("required_properties");
  write_text_list(s, required_properties);
  s.key("property_types");
  write_text_map(s, property_types);
  s.key("auto_timestamp");
  write_optional_bool(s, auto_timestamp);
  s.end_object();
}

ConnectionSchemaDefinition ConnectionSchemaDefinition::read_json(JsonReader& r) {
  // The order is tied to the case numbers below. Although cardinality and auto_timestamp are both
  // optional members, they carry different rules, so neither entry can simply be copied from the
  // other.
  static constexpr RecordField kFields[] = {
      {"source_type", FieldRule::Required},
      {"target_type", FieldRule::Required},
      {"cardinality", FieldRule::DefaultInObjectOnly},
      {"required_properties", FieldRule::Required},
      {"property_types", FieldRule::Required},
      {"auto_timestamp", FieldRule::Default}};
  ConnectionSchemaDefinition d;
  read_record(r, "ConnectionSchemaDefinition", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: d.source_type = json_value::read_string(r); break;
      case 1: d.target_type = json_value::read_string(r); break;
      case 2: d.cardinality = json_value::read_optional_string(r); break;
      case 3: d.required_properties = json_value::read_vec(r); break;
      case 4: d.property_types = json_value::read_string_hash_map(r); break;
      case 5: d.auto_timestamp = json_value::read_optional_bool(r); break;
    }
  });
  return d;
}

std::map<std::string, ConnectionSchemaDefinition> ConnectionSchemaDefinition::read_map(
    JsonReader& r) {
  std::map<std::string, ConnectionSchemaDefinition> out;
  read_map_entries(r, [&](std::string key) { out[std::move(key)] = read_json(r); });
  return out;
}

// ---- SchemaDefinition ---------------------------------------------------------------------------

void SchemaDefinition::write_json(JsonSink& s) const {
  s.begin_object();
  s.key("node_schemas");
  s.begin_object();
  // Definitions are nested under their names, and the map's ordering makes the output independent
  // of the order in which types were declared.
  for (const auto& [name, def] : node_schemas) {
    s.key(name);
    def.write_json(s);
  }
  s.end_object();
  s.key("connection_schemas");
  s.begin_object();
  for (const auto& [name, def] : connection_schemas) {
    s.key(name);
    def.write_json(s);
  }
  s.end_object();
  s.end_object();
}

SchemaDefinition SchemaDefinition::read_json(JsonReader& r) {
  static constexpr RecordField kFields[] = {{"node_schemas", FieldRule::Required},
                                            {"connection_schemas", FieldRule::Required}};
  SchemaDefinition d;
  read_record(r, "SchemaDefinition", kFields, [&](std::size_t i) {
    // With only two fields, the else branch stands for index 1. A third field would need its own
    // case, or its value would be read as connection schemas.
    if (i == 0) d.node_schemas = NodeSchemaDefinition::read_map(r);
    else d.connection_schemas = ConnectionSchemaDefinition::read_map(r);
  });
  return d;
}

std::optional<SchemaDefinition> SchemaDefinition::read_optional(JsonReader& r) {
  // Checked ahead of read_json, which expects a record and has no null case of its own.
  if (r.at_null()) return std::nullopt;
  return read_json(r);
}

// ---- NamedConstraint ----------------------------------------------------------------------------

void NamedConstraint::write_json(JsonSink& s) const {
  s.begin_object();
  s.member_string("kind", constraint_kind_name(kind));
  // Node is left implicit: the key appears only for relationship constraints. The reader lists
  // entity as Default and the member starts as Node, so a constraint without the key comes back as
  // a node constraint. The literal must equal the second entry of kConstraintEntityNames, which
  // the reader matches against.
  if (entity == ConstraintEntity::Relationship) s.member_string("entity", "Relationship");
  s.member_string("node_type", node_type);
  s.key("properties");
  write_text_list(s, properties);
  s.end_object();
}

NamedConstraint NamedConstraint::read_json(JsonReader& r) {
  static constexpr RecordField kFields[] = {{"kind", FieldRule::Required},
                                            {"entity", FieldRule::Default},
                                            {"node_type", FieldRule::Required},
                                            {"properties", FieldRule::Required}};
  NamedConstraint c;
  read_record(r, "NamedConstraint", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: c.kind = read_constraint_kind(r); break;
      case 1: c.entity = read_constraint_entity(r); break;
      case 2: c.node_type = json_value::read_string(r); break;
      case 3: c.properties = json_value::read_vec(r); break;
    }
  });
  return c;
}

std::map<std::string, NamedConstraint> NamedConstraint::read_map(JsonReader& r) {
  std::map<std::string, NamedConstraint> out;
  read_map_entries(r, [&](std::string key) { out[std::move(key)] = read_json(r); });
  return out;
}

// ---- index and constraint keys ------------------------------------------------------------------

namespace index_keys {

namespace {
// Reads one [type, [properties...]] key, such as ["Person", ["name", "age"]], with one callback
// for each half in that order.
TypePropertyListKey read_list_pair(JsonReader& r) {
  TypePropertyListKey k;
  read_pair(r, [&] { k.first = json_value::read_string(r); },
            [&] { k.second = json_value::read_vec(r); });
  return k;
}
}  // namespace

// The vector readers keep file order and repeated keys, while the set readers below sort the keys
// and drop duplicates.
std::vector<TypePropertyKey> read_pair_list(JsonReader& r) {
  std::vector<TypePropertyKey> out;
  read_seq_elements(r, [&] { out.push_back(json_value::read_text_pair(r)); });
  return out;
}

std::vector<TypePropertyListKey> read_list_pair_list(JsonReader& r) {
  std::vector<TypePropertyListKey> out;
  read_seq_elements(r, [&] { out.push_back(read_list_pair(r)); });
  return out;
}

std::set<TypePropertyListKey> read_list_pair_set(JsonReader& r) {
  std::set<TypePropertyListKey> out;
  // Property order is part of the key, so ["Person", ["a", "b"]] and ["Person", ["b", "a"]] remain
  // two entries.
  read_seq_elements(r, [&] { out.insert(read_list_pair(r)); });
  return out;
}

std::set<TypePropertyKey> read_pair_set(JsonReader& r) {
  std::set<TypePropertyKey> out;
  read_seq_elements(r, [&] { out.insert(json_value::read_text_pair(r)); });
  return out;
}

PropertyTypeConstraints read_property_type_constraints(JsonReader& r) {
  PropertyTypeConstraints out;
  // The inner map is completed before it is stored. For {"Person": {"age": "Integer"}} the outer
  // callback gets "Person" and the inner one "age". If a type name is repeated, its later map
  // replaces the earlier one entirely, whereas a property repeated within one type keeps its last
  // value.
  read_map_entries(r, [&](std::string type) {
    std::map<std::string, PropertyType> inner;
    read_map_entries(r, [&](std::string prop) { inner[std::move(prop)] = read_property_type(r); });
    out[std::move(type)] = std::move(inner);
  });
  return out;
}

void write_pair(JsonSink& s, const TypePropertyKey& k) {
  s.begin_array();
  s.string(k.first);
  s.string(k.second);
  s.end_array();
}

// Writes the shape that read_list_pair accepts: a two-element array whose second element is itself
// an array, even for a single property.
void write_list_pair(JsonSink& s, const TypePropertyListKey& k) {
  s.begin_array();
  s.string(k.first);
  write_text_list(s, k.second);
  s.end_array();
}

void write_property_type_constraints(JsonSink& s, const PropertyTypeConstraints& c) {
  s.begin_object();
  // A type with no properties is still written, as an empty object, so its entry survives a round
  // trip.
  for (const auto& [type, props] : c) {
    s.key(type);
    s.begin_object();
    for (const auto& [prop, t] : props) s.member_string(prop, property_type_name(t));
    s.end_object();
  }
  s.end_object();
}

}  // namespace index_keys

}  // namespace tovlex
