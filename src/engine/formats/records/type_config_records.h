// Per-type settings and bookkeeping carried by the graph metadata: spatial, time-series and
// temporal configurations, node and connection type metadata, and declared property shapes.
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

struct SpatialConfig {
  std::optional<TypePropertyKey> location;  // [latitude property, longitude property]
  std::optional<std::string> geometry;      // WKT property
  std::map<std::string, TypePropertyKey> points;
  TextMap shapes;  // shape name -> WKT property

  bool operator==(const SpatialConfig&) const = default;
  void write_json(JsonSink& s) const;
  static SpatialConfig read_json(JsonReader& r);
  static std::map<std::string, SpatialConfig> read_configs(JsonReader& r);
  // The compact text a logged spatial configuration carries.
  std::string to_compact_json() const;
};

struct TimeseriesConfig {
  std::string resolution;
  TextList channels;
  TextMap units;  // channel -> unit
  std::optional<std::string> bin_type;

  bool operator==(const TimeseriesConfig&) const = default;
  void write_json(JsonSink& s) const;
  static TimeseriesConfig read_json(JsonReader& r);
  static std::map<std::string, TimeseriesConfig> read_configs(JsonReader& r);
  // The compact text a logged time-series configuration carries.
  std::string to_compact_json() const;
};

struct TemporalConfig {
  std::string valid_from;
  std::string valid_to;

  bool operator==(const TemporalConfig&) const = default;
  void write_json(JsonSink& s) const;
  static TemporalConfig read_json(JsonReader& r);
  static std::map<std::string, TemporalConfig> read_node_configs(JsonReader& r);
  static std::map<std::string, std::vector<TemporalConfig>> read_edge_configs(JsonReader& r);
};

// What the graph has seen of a connection type. Older files name a single source_type and
// target_type; they are read into the sets.
struct ConnectionTypeMetadata {
  std::set<std::string> source_types;
  std::set<std::string> target_types;
  TextMap property_types;

  bool operator==(const ConnectionTypeMetadata&) const = default;
  void write_json(JsonSink& s) const;
  static ConnectionTypeMetadata read_json(JsonReader& r);
  static std::map<std::string, ConnectionTypeMetadata> read_metadata(JsonReader& r);
};

// node type -> text map kept for the type
using NodeTypeMetadata = std::map<std::string, TextMap>;
NodeTypeMetadata read_node_type_metadata(JsonReader& r);
void write_node_type_metadata(JsonSink& s, const NodeTypeMetadata& m);

enum class ScalarKind : std::uint8_t { String, Integer, Float, Boolean, DateTime };
std::string_view scalar_kind_name(ScalarKind k) noexcept;
std::optional<ScalarKind> scalar_kind_from_name(std::string_view name) noexcept;

struct PropertyShapeField;

// The declared shape of a structured property: a list of a shape, a map of named fields, or a
// scalar.
struct PropertyShape {
  enum class Kind : std::uint8_t { List, Map, Scalar };
  Kind kind = Kind::Scalar;
  ScalarKind scalar = ScalarKind::String;        // Scalar
  std::vector<PropertyShape> element;            // List: exactly one
  std::vector<PropertyShapeField> fields;        // Map: ascending by name, names unique

  static PropertyShape make_scalar(ScalarKind k);
  static PropertyShape make_list(PropertyShape element);
  // Sorts the fields by name; a repeated name keeps the later field.
  static PropertyShape make_map(std::vector<PropertyShapeField> fields);

  bool operator==(const PropertyShape&) const;
  void write_json(JsonSink& s) const;
  static PropertyShape read_json(JsonReader& r);
  // shape key (type, U+001F, property) -> shape
  static std::map<std::string, PropertyShape> read_shapes(JsonReader& r);
};

struct PropertyShapeField {
  std::string name;
  PropertyShape shape;
  bool required = false;  // declared non-null
  bool operator==(const PropertyShapeField&) const = default;
};

namespace json_value {
std::optional<std::set<std::string>> read_optional_text_set(JsonReader& r);
std::map<std::string, TypePropertyKey> read_text_pair_map(JsonReader& r);
}  // namespace json_value

}  // namespace tovlex
