/*
 * Converts per-type configuration records (spatial, timeseries, temporal), type metadata and
 * recursive property shapes to and from JSON. As with the schema records, readers fill members
 * through a field table and callback, and map readers apply a record reader to each entry. Spatial
 * and timeseries writers leave out empty or absent members, while the temporal and metadata
 * writers emit all their keys. Connection metadata accepts single type names as well as sets but
 * writes only sets. Property shapes bypass the field tables: their reader dispatches on a tag,
 * recurses for nested shapes and builds results through the make functions, which put map fields
 * into sorted order.
 */
#include "engine/formats/records/type_config_records.h"

#include <algorithm>

#include "engine/formats/json/json_reader.h"
#include "engine/formats/json/json_sink.h"
#include "engine/formats/json/json_values.h"
#include "engine/formats/records/schema_records.h"

namespace tovlex {

namespace {
// Positions are cast to and from ScalarKind, so this order must follow the enumerators.
constexpr std::string_view kScalarNames[] = {"String", "Integer", "Float", "Boolean", "DateTime"};
// Used to recognise a bare tag and to word error messages. PropertyShape::Kind is never derived
// from a position here, and a new kind also needs its own branch in read_json and write_json.
constexpr std::string_view kShapeKinds[] = {"List", "Map", "Scalar"};

void write_prop_pair(JsonSink& s, const TypePropertyKey& p) {
  s.begin_array();
  s.string(p.first);
  s.string(p.second);
  s.end_array();
}
}  // namespace

namespace json_value {

// Keeps null apart from an empty array. ConnectionTypeMetadata::read_json depends on this: an
// empty set overrides a single type name, while null lets that name through.
std::optional<std::set<std::string>> read_optional_text_set(JsonReader& r) {
  if (r.at_null()) return std::nullopt;
  std::set<std::string> out;
  read_seq_elements(r, [&] { out.insert(read_string(r)); });
  return out;
}

std::map<std::string, TypePropertyKey> read_text_pair_map(JsonReader& r) {
  std::map<std::string, TypePropertyKey> out;
  read_map_entries(r, [&](std::string k) { out[std::move(k)] = read_text_pair(r); });
  return out;
}

}  // namespace json_value

// ---- SpatialConfig ------------------------------------------------------------------------------

void SpatialConfig::write_json(JsonSink& s) const {
  s.begin_object();
  // Each member is written only when it holds something, so an empty config becomes {}. The reader
  // marks all four fields as Default to accept the keys left out here.
  if (location) {
    s.key("location");
    write_prop_pair(s, *location);
  }
  if (geometry) s.member_string("geometry", *geometry);
  if (!points.empty()) {
    s.key("points");
    s.begin_object();
    for (const auto& [k, v] : points) {
      s.key(k);
      write_prop_pair(s, v);
    }
    s.end_object();
  }
  if (!shapes.empty()) {
    s.key("shapes");
    write_text_map(s, shapes);
  }
  s.end_object();
}

SpatialConfig SpatialConfig::read_json(JsonReader& r) {
  // Field positions are the case numbers in the callback below and must change together with them.
  static constexpr RecordField kFields[] = {{"location", FieldRule::Default},
                                            {"geometry", FieldRule::Default},
                                            {"points", FieldRule::Default},
                                            {"shapes", FieldRule::Default}};
  SpatialConfig c;
  read_record(r, "SpatialConfig", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: c.location = json_value::read_optional_text_pair(r); break;
      case 1: c.geometry = json_value::read_optional_string(r); break;
      case 2: c.points = json_value::read_text_pair_map(r); break;
      case 3: c.shapes = json_value::read_string_hash_map(r); break;
    }
  });
  return c;
}

std::map<std::string, SpatialConfig> SpatialConfig::read_configs(JsonReader& r) {
  std::map<std::string, SpatialConfig> out;
  read_map_entries(r, [&](std::string k) { out[std::move(k)] = read_json(r); });
  return out;
}

// Runs the ordinary writer over a private sink, so this text has the same keys and omissions as
// any other written form. The text is taken only once the outer object has been closed.
std::string SpatialConfig::to_compact_json() const {
  JsonTextSink s(JsonTextSink::Layout::Compact);
  write_json(s);
  return s.take();
}

// ---- TimeseriesConfig ---------------------------------------------------------------------------

void TimeseriesConfig::write_json(JsonSink& s) const {
  s.begin_object();
  // Written even when empty, unlike the three members after it, although the reader does not
  // require it.
  s.member_string("resolution", resolution);
  if (!channels.empty()) {
    s.key("channels");
    write_text_list(s, channels);
  }
  if (!units.empty()) {
    s.key("units");
    write_text_map(s, units);
  }
  if (bin_type) s.member_string("bin_type", *bin_type);
  s.end_object();
}

TimeseriesConfig TimeseriesConfig::read_json(JsonReader& r) {
  static constexpr RecordField kFields[] = {{"resolution", FieldRule::Default},
                                            {"channels", FieldRule::Default},
                                            {"units", FieldRule::Default},
                                            {"bin_type", FieldRule::Default}};
  TimeseriesConfig c;
  read_record(r, "TimeseriesConfig", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: c.resolution = json_value::read_string(r); break;
      case 1: c.channels = json_value::read_vec(r); break;
      case 2: c.units = json_value::read_string_hash_map(r); break;
      case 3: c.bin_type = json_value::read_optional_string(r); break;
    }
  });
  return c;
}

std::map<std::string, TimeseriesConfig> TimeseriesConfig::read_configs(JsonReader& r) {
  std::map<std::string, TimeseriesConfig> out;
  read_map_entries(r, [&](std::string k) { out[std::move(k)] = read_json(r); });
  return out;
}

std::string TimeseriesConfig::to_compact_json() const {
  JsonTextSink s(JsonTextSink::Layout::Compact);
  write_json(s);
  return s.take();
}

// ---- TemporalConfig -----------------------------------------------------------------------------

void TemporalConfig::write_json(JsonSink& s) const {
  s.begin_object();
  s.member_string("valid_from", valid_from);
  s.member_string("valid_to", valid_to);
  s.end_object();
}

TemporalConfig TemporalConfig::read_json(JsonReader& r) {
  static constexpr RecordField kFields[] = {{"valid_from", FieldRule::Required},
                                            {"valid_to", FieldRule::Required}};
  TemporalConfig c;
  read_record(r, "TemporalConfig", kFields, [&](std::size_t i) {
    // The else branch covers index 1, valid_to. Both fields are Required, so a period needs both
    // names.
    if (i == 0) c.valid_from = json_value::read_string(r);
    else c.valid_to = json_value::read_string(r);
  });
  return c;
}

std::map<std::string, TemporalConfig> TemporalConfig::read_node_configs(JsonReader& r) {
  std::map<std::string, TemporalConfig> out;
  read_map_entries(r, [&](std::string k) { out[std::move(k)] = read_json(r); });
  return out;
}

std::map<std::string, std::vector<TemporalConfig>> TemporalConfig::read_edge_configs(
    JsonReader& r) {
  std::map<std::string, std::vector<TemporalConfig>> out;
  // An edge type maps to a list of configs, kept in file order. The list is built locally and then
  // assigned, so a repeated type name replaces the earlier list instead of extending it.
  read_map_entries(r, [&](std::string k) {
    std::vector<TemporalConfig> list;
    read_seq_elements(r, [&] { list.push_back(read_json(r)); });
    out[std::move(k)] = std::move(list);
  });
  return out;
}

// ---- ConnectionTypeMetadata -------------------------------------------------------------------------

void ConnectionTypeMetadata::write_json(JsonSink& s) const {
  // Only the set forms are written, in ascending order and as [] when empty. A record read from
  // {"source_type": "Person"} is therefore written back with "source_types": ["Person"].
  s.begin_object();
  s.key("source_types");
  s.begin_array();
  for (const auto& t : source_types) s.string(t);
  s.end_array();
  s.key("target_types");
  s.begin_array();
  for (const auto& t : target_types) s.string(t);
  s.end_array();
  s.key("property_types");
  write_text_map(s, property_types);
  s.end_object();
}

ConnectionTypeMetadata ConnectionTypeMetadata::read_json(JsonReader& r) {
  static constexpr RecordField kFields[] = {{"source_type", FieldRule::DefaultInObjectOnly},
                                            {"target_type", FieldRule::DefaultInObjectOnly},
                                            {"source_types", FieldRule::Default},
                                            {"target_types", FieldRule::Default},
                                            {"property_types", FieldRule::Default}};
  // Held aside until the whole record has been read, because JSON keys may come in any order and
  // the choice between the single and set forms must not depend on which came first.
  std::optional<std::string> source_type, target_type;
  std::optional<std::set<std::string>> source_types, target_types;
  ConnectionTypeMetadata info;
  read_record(r, "Legacy", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: source_type = json_value::read_optional_string(r); break;
      case 1: target_type = json_value::read_optional_string(r); break;
      case 2: source_types = json_value::read_optional_text_set(r); break;
      case 3: target_types = json_value::read_optional_text_set(r); break;
      case 4: info.property_types = json_value::read_string_hash_map(r); break;
    }
  });
  // The sets win over the single names of the older form, even when empty.
  if (source_types) info.source_types = std::move(*source_types);
  else if (source_type) info.source_types.insert(std::move(*source_type));
  // Targets are decided independently of sources, so one record may give a set for one side and a
  // single name for the other. When neither form is present, the set stays empty.
  if (target_types) info.target_types = std::move(*target_types);
  else if (target_type) info.target_types.insert(std::move(*target_type));
  return info;
}

std::map<std::string, ConnectionTypeMetadata> ConnectionTypeMetadata::read_metadata(JsonReader& r) {
  std::map<std::string, ConnectionTypeMetadata> out;
  read_map_entries(r, [&](std::string k) { out[std::move(k)] = read_json(r); });
  return out;
}

NodeTypeMetadata read_node_type_metadata(JsonReader& r) {
  NodeTypeMetadata out;
  // Each node type's property map is read whole, so a repeated type replaces its earlier
  // properties.
  read_map_entries(r, [&](std::string k) { out[std::move(k)] = json_value::read_text_map(r); });
  return out;
}

void write_node_type_metadata(JsonSink& s, const NodeTypeMetadata& m) {
  s.begin_object();
  for (const auto& [k, v] : m) {
    s.key(k);
    write_text_map(s, v);
  }
  s.end_object();
}

// ---- PropertyShape ------------------------------------------------------------------------------

std::string_view scalar_kind_name(ScalarKind k) noexcept {
  return kScalarNames[static_cast<int>(k)];
}

// Exact match only; nullopt lets the shape reader report the unknown name itself.
std::optional<ScalarKind> scalar_kind_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < std::size(kScalarNames); ++i)
    if (kScalarNames[i] == name) return static_cast<ScalarKind>(i);
  return std::nullopt;
}

PropertyShape PropertyShape::make_scalar(ScalarKind k) {
  PropertyShape s;
  s.kind = Kind::Scalar;
  s.scalar = k;
  return s;
}

// A list holds exactly one element shape, stored in a container because a shape cannot directly
// contain itself. Both write_json and comparison rely on that single entry.
PropertyShape PropertyShape::make_list(PropertyShape element) {
  PropertyShape s;
  s.kind = Kind::List;
  s.element.push_back(std::move(element));
  return s;
}

// Gives the fields a canonical form: ascending by name, one entry per name, the last one given
// winning. Inputs b (optional), a, b (required) sort to a, b (optional), b (required), and end as
// a, b (required).
PropertyShape PropertyShape::make_map(std::vector<PropertyShapeField> fields) {
  PropertyShape s;
  s.kind = Kind::Map;
  // Stability matters: fields with equal names must keep their input order, or the loop below
  // could retain an earlier duplicate instead of the last.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  for (auto& f : fields) {
    // After sorting, duplicates are adjacent, so comparing with the last kept field is enough. The
    // empty test must come first, since back() needs an element.
    if (!s.fields.empty() && s.fields.back().name == f.name) s.fields.back() = std::move(f);
    else s.fields.push_back(std::move(f));
  }
  return s;
}

// Compares only the member that belongs to the kind and ignores the others. Map fields are
// compared in sequence, so shapes from make_map are equal whatever order their fields were
// supplied in.
bool PropertyShape::operator==(const PropertyShape& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Scalar: return scalar == o.scalar;
    case Kind::List: return element == o.element;
    case Kind::Map: return fields == o.fields;
  }
  return false;
}

// Writes an object with a single key naming the kind: {"Scalar": "Integer"}, {"List": {"Scalar":
// "String"}}, or for a map {"Map": {"age": [{"Scalar": "Integer"}, true]}}, where the boolean says
// whether the field is required.
void PropertyShape::write_json(JsonSink& s) const {
  s.begin_object();
  switch (kind) {
    case Kind::Scalar: s.member_string("Scalar", scalar_kind_name(scalar)); break;
    case Kind::List:
      s.key("List");
      // Needs the element placed by make_list; at() throws if a list shape has none.
      element.at(0).write_json(s);
      break;
    case Kind::Map:
      s.key("Map");
      s.begin_object();
      for (const auto& f : fields) {
        s.key(f.name);
        s.begin_array();
        f.shape.write_json(s);
        s.boolean(f.required);
        s.end_array();
      }
      s.end_object();
      break;
  }
  s.end_object();
}

PropertyShape PropertyShape::read_json(JsonReader& r) {
  // The next character is examined before anything is consumed, so end of input, a bare string and
  // other non-objects each get their own message. Later code relies on fail not returning, as
  // where *k is dereferenced after the check for an unknown scalar.
  int c = r.peek();
  if (c == -1) r.fail("EOF while parsing a value");
  if (c == '"') {
    std::string name = r.read_string_token();
    // A bare string is never a valid shape. "List" is a known tag lacking its content, while "Foo"
    // is not a tag, and the two are reported differently.
    for (auto k : kShapeKinds)
      if (k == name) r.fail("invalid type: unit variant, expected newtype variant");
    r.fail(unknown_variant_message(name, kShapeKinds));
  }
  if (c != '{') r.fail_at_next("expected value");
  // Opens the object and yields its key; the matching close below must run after the branch has
  // read exactly one value.
  std::string tag = r.open_tagged_object();
  PropertyShape shape;
  if (tag == "List") {
    shape = make_list(read_json(r));
  } else if (tag == "Map") {
    std::vector<PropertyShapeField> fields;
    read_map_entries(r, [&](std::string name) {
      PropertyShapeField f;
      f.name = std::move(name);
      // Each field is a [shape, required] pair, and the shape half recurses, so maps and lists can
      // nest in one another.
      read_pair(r, [&] { f.shape = read_json(r); }, [&] { f.required = json_value::read_bool(r); });
      fields.push_back(std::move(f));
    });
    // Fields are gathered in file order and handed over together, which lets make_map sort them
    // and keep the last of any repeated name.
    shape = make_map(std::move(fields));
  } else if (tag == "Scalar") {
    // The usual string form is looked up here; anything else goes to read_unit_variant, whose
    // result is an index into the same table.
    if (r.peek() == '"') {
      std::string name = r.read_string_token();
      auto k = scalar_kind_from_name(name);
      if (!k) r.fail(unknown_variant_message(name, kScalarNames));
      shape = make_scalar(*k);
    } else {
      shape = make_scalar(static_cast<ScalarKind>(read_unit_variant(r, kScalarNames)));
    }
  } else {
    r.fail(unknown_variant_message(tag, kShapeKinds));
  }
  r.close_tagged_object();
  return shape;
}

std::map<std::string, PropertyShape> PropertyShape::read_shapes(JsonReader& r) {
  std::map<std::string, PropertyShape> out;
  read_map_entries(r, [&](std::string k) { out[std::move(k)] = read_json(r); });
  return out;
}

}  // namespace tovlex
