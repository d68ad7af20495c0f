// The declared schema and the constraint records of the graph metadata.
//
// Plain records: the schema subsystem fills them from its live declarations when a graph is
// saved and restores its declarations from them when one is loaded. Each record has one JSON
// writer (write_json, for every written form) and one reader (the static read functions).
// The readers check JSON types only; what a declaration means is checked where it is declared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/formats/records/text_map.h"

namespace tovlex {

class JsonReader;
class JsonSink;

// The value types a PROPERTY TYPE constraint can require.
enum class PropertyType : std::uint8_t {
  Boolean,
  String,
  Integer,
  Float,
  Date,
  LocalDateTime,
  Duration,
  Point,
};
std::string_view property_type_name(PropertyType t) noexcept;
std::span<const std::string_view> property_type_names() noexcept;
// The type named exactly `name`; nothing for any other text.
std::optional<PropertyType> property_type_from_name(std::string_view name) noexcept;

enum class ConstraintKind : std::uint8_t { Unique, NotNull, NodeKey, PropertyType };
std::string_view constraint_kind_name(ConstraintKind k) noexcept;
std::span<const std::string_view> constraint_kind_names() noexcept;
std::optional<ConstraintKind> constraint_kind_from_name(std::string_view name) noexcept;

enum class ConstraintEntity : std::uint8_t { Node, Relationship };
std::string_view constraint_entity_name(ConstraintEntity e) noexcept;

struct NodeSchemaDefinition {
  TextList required_fields;
  TextList optional_fields;
  TextMap field_types;  // property -> declared type name
  std::optional<std::string> primary_key;
  std::optional<std::vector<TextList>> unique;  // tuples of property names, orders kept
  std::optional<std::string> layer;
  std::optional<bool> auto_timestamp;

  bool operator==(const NodeSchemaDefinition&) const = default;

  void write_json(JsonSink& s) const;
  static NodeSchemaDefinition read_json(JsonReader& r);
  static std::map<std::string, NodeSchemaDefinition> read_map(JsonReader& r);
  static std::optional<std::vector<TextList>> read_unique(JsonReader& r);
};

struct ConnectionSchemaDefinition {
  std::string source_type;
  std::string target_type;
  std::optional<std::string> cardinality;
  TextList required_properties;
  TextMap property_types;
  std::optional<bool> auto_timestamp;

  bool operator==(const ConnectionSchemaDefinition&) const = default;

  void write_json(JsonSink& s) const;
  static ConnectionSchemaDefinition read_json(JsonReader& r);
  static std::map<std::string, ConnectionSchemaDefinition> read_map(JsonReader& r);
};

struct SchemaDefinition {
  std::map<std::string, NodeSchemaDefinition> node_schemas;
  std::map<std::string, ConnectionSchemaDefinition> connection_schemas;

  bool operator==(const SchemaDefinition&) const = default;

  void write_json(JsonSink& s) const;
  static SchemaDefinition read_json(JsonReader& r);
  // null gives no schema.
  static std::optional<SchemaDefinition> read_optional(JsonReader& r);
};

struct NamedConstraint {
  ConstraintKind kind = ConstraintKind::Unique;
  ConstraintEntity entity = ConstraintEntity::Node;
  std::string node_type;  // the relationship type when entity is Relationship
  TextList properties;

  bool operator==(const NamedConstraint&) const = default;

  void write_json(JsonSink& s) const;
  static NamedConstraint read_json(JsonReader& r);
  static std::map<std::string, NamedConstraint> read_map(JsonReader& r);
};

// type -> property -> required type
using PropertyTypeConstraints = std::map<std::string, std::map<std::string, PropertyType>>;

namespace index_keys {
std::vector<TypePropertyKey> read_pair_list(JsonReader& r);
std::vector<TypePropertyListKey> read_list_pair_list(JsonReader& r);
std::set<TypePropertyListKey> read_list_pair_set(JsonReader& r);
std::set<TypePropertyKey> read_pair_set(JsonReader& r);
PropertyTypeConstraints read_property_type_constraints(JsonReader& r);

void write_pair(JsonSink& s, const TypePropertyKey& k);
void write_list_pair(JsonSink& s, const TypePropertyListKey& k);
void write_property_type_constraints(JsonSink& s, const PropertyTypeConstraints& c);
}  // namespace index_keys

// Reads a data-less enumeration value of the records (PropertyType, ConstraintKind, ...).
ConstraintKind read_constraint_kind(JsonReader& r);
ConstraintEntity read_constraint_entity(JsonReader& r);
PropertyType read_property_type(JsonReader& r);

// Writers of the small shapes shared by every record.
void write_text_list(JsonSink& s, const TextList& l);
void write_text_map(JsonSink& s, const TextMap& m);
void write_optional_text(JsonSink& s, const std::optional<std::string>& v);
void write_optional_bool(JsonSink& s, const std::optional<bool>& v);

}  // namespace tovlex
