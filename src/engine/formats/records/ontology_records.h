// The stored ontology record and the modes of the labels it manages.
//
// The schema subsystem owns the live ontology; these are its saved form in the graph metadata
// (and in logged declarations). Absent optional values, clear flags, empty lists and maps and the
// default enforcement level are never written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/formats/records/text_map.h"

namespace tovlex {

class JsonReader;
class JsonSink;

enum class EnforcementLevel : std::uint8_t { Advisory, Warn, Error };
std::string_view enforcement_level_name(EnforcementLevel e) noexcept;
std::span<const std::string_view> enforcement_level_names() noexcept;

enum class ManagedLabelMode : std::uint8_t { Closed, Open };
std::string_view managed_label_mode_name(ManagedLabelMode m) noexcept;

struct CardinalityDecl {
  std::optional<std::uint64_t> min;
  std::optional<std::uint64_t> max;

  bool operator==(const CardinalityDecl&) const = default;
  void write_json(JsonSink& s) const;
  static CardinalityDecl read_json(JsonReader& r);
  // null gives none.
  static std::optional<CardinalityDecl> read_optional(JsonReader& r);
};

using EnforcementOverrides = std::map<std::string, EnforcementLevel>;

struct ClassDecl {
  std::optional<std::string> is_a;
  bool abstract = false;
  std::optional<std::string> description;
  TextList required_properties;
  TextMap property_types;
  EnforcementLevel enforcement = EnforcementLevel::Advisory;
  EnforcementOverrides enforcement_overrides;
  std::optional<std::string> by;

  bool operator==(const ClassDecl&) const = default;
  void write_json(JsonSink& s) const;
  static ClassDecl read_json(JsonReader& r);
  static std::map<std::string, ClassDecl> read_map(JsonReader& r);
  // The field position a member name selects (8 for a name that is no field).
  static std::size_t field_visitor(std::string_view key) noexcept;
};

struct RelationshipDecl {
  std::optional<std::string> domain;
  std::optional<std::string> range;
  TextList required_properties;
  TextMap property_types;
  std::optional<std::string> inverse_name;
  bool inverse_enforced = false;
  std::optional<CardinalityDecl> cardinality;
  bool required = false;
  bool transitive = false;
  bool ancestry = false;
  bool symmetric = false;
  EnforcementLevel enforcement = EnforcementLevel::Advisory;
  EnforcementOverrides enforcement_overrides;
  std::map<std::string, TextList> exempt;  // check name -> class names
  std::optional<std::string> description;

  bool operator==(const RelationshipDecl&) const = default;
  void write_json(JsonSink& s) const;
  static RelationshipDecl read_json(JsonReader& r);
  static std::map<std::string, RelationshipDecl> read_map(JsonReader& r);
  static std::map<std::string, TextList> read_exempt_map(JsonReader& r);
  // The field position a member name selects (15 for a name that is no field).
  static std::size_t field_visitor(std::string_view key) noexcept;
};

struct OntologyStore {
  std::uint32_t version = 1;
  std::map<std::string, ClassDecl> classes;
  std::map<std::string, RelationshipDecl> relationships;

  bool operator==(const OntologyStore&) const = default;
  // Declares at least one class or relationship (an ontology without either is not saved).
  bool declares_anything() const noexcept { return !classes.empty() || !relationships.empty(); }
  void write_json(JsonSink& s) const;
  static OntologyStore deserialize(JsonReader& r);
  // The compact text a logged ontology declaration carries.
  std::string to_compact_json() const;
};

EnforcementLevel read_enforcement_level(JsonReader& r);
EnforcementOverrides read_enforcement_overrides(JsonReader& r);
std::map<std::string, ManagedLabelMode> read_managed_labels(JsonReader& r);
void write_managed_labels(JsonSink& s, const std::map<std::string, ManagedLabelMode>& labels);

// The logged form of an ontology change: the store's compact JSON, and with `managed` a
// "managed_labels" member after its own (readers of the store skip it). The labels are read
// back from such a payload by managed_labels_of_payload: none when the payload has no such
// member. Throws the JSON reader's error for a payload that does not parse.
std::string ontology_payload(const OntologyStore& store,
                             const std::map<std::string, ManagedLabelMode>* managed);
std::optional<std::map<std::string, ManagedLabelMode>> managed_labels_of_payload(
    std::string_view payload);

}  // namespace tovlex
