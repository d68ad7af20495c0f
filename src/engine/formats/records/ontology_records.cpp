/*
 * Converts the ontology record, its class and relationship declarations and the label modes to and
 * from JSON. Writers leave out most members that hold their default, and readers start from a
 * default-built struct, so an absent member gets its default back. Each declaration type has one
 * name table that serves both its reader and its field_visitor, and the reader's switch depends on
 * the order of that table. The store nests the declarations, which nest the cardinality and
 * override records. The payload functions at the end add label modes to the store's compact text
 * and pick them out again.
 */
#include "engine/formats/records/ontology_records.h"

#include <array>

#include "engine/formats/json/json_reader.h"
#include "engine/formats/json/json_sink.h"
#include "engine/formats/json/json_values.h"
#include "engine/formats/records/schema_records.h"

namespace tovlex {

namespace {

// Indexed by the enum's numeric value, for writing and for reading alike, so the order must match
// EnforcementLevel: "warn" is at 1 and Warn is 1. Reordering one without the other changes the
// meaning of saved files.
constexpr std::string_view kEnforcementNames[] = {"advisory", "warn", "error"};
// Same rule for ManagedLabelMode: Closed is 0, Open is 1.
constexpr std::string_view kLabelModeNames[] = {"closed", "open"};

// Positions are the case numbers in ClassDecl::read_json, and the table's length, 8, is what
// field_visitor gives for an unknown name.
constexpr std::string_view kClassFields[] = {"is_a",           "abstract",
                                             "description",    "required_properties",
                                             "property_types", "enforcement",
                                             "enforcement_overrides", "by"};
// Positions are the case numbers in RelationshipDecl::read_json. "required_properties" at 2 and
// "required" at 7 are separate members, a list and a flag.
constexpr std::string_view kRelationshipFields[] = {
    "domain",      "range",        "required_properties", "property_types",
    "inverse_name", "inverse_enforced", "cardinality",    "required",
    "transitive",  "ancestry",     "symmetric",           "enforcement",
    "enforcement_overrides", "exempt", "description"};

// Exact, case-sensitive linear search. The length N is deduced from the table and doubles as the
// "not found" result, so callers must test for it before using the result as an index.
template <std::size_t N>
std::size_t field_index(const std::string_view (&names)[N], std::string_view key) noexcept {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == key) return i;
  return N;
}

// Builds the field table read_record needs from a plain name table, keeping positions, so the
// names are spelled only once for reading.
template <std::size_t N>
std::array<RecordField, N> all_default(const std::string_view (&names)[N]) {
  std::array<RecordField, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = RecordField{names[i], FieldRule::Default};
  return out;
}

// Every entry is written, advisory ones included. Skipping those, as the single enforcement member
// does, would lose the override itself.
void write_overrides(JsonSink& s, const EnforcementOverrides& o) {
  s.begin_object();
  for (const auto& [k, v] : o) s.member_string(k, enforcement_level_name(v));
  s.end_object();
}

void write_optional_member(JsonSink& s, std::string_view key,
                           const std::optional<std::string>& v) {
  if (v) s.member_string(key, *v);
}

// A clear flag is never written; the reader gets false from the struct's initialiser.
void write_flag_member(JsonSink& s, std::string_view key, bool v) {
  if (v) s.member_bool(key, true);
}

}  // namespace

// The value is used as an index without a range check, so it must be one of the declared
// enumerators.
std::string_view enforcement_level_name(EnforcementLevel e) noexcept {
  return kEnforcementNames[static_cast<int>(e)];
}
std::span<const std::string_view> enforcement_level_names() noexcept { return kEnforcementNames; }
std::string_view managed_label_mode_name(ManagedLabelMode m) noexcept {
  return kLabelModeNames[static_cast<int>(m)];
}

// The position of the matched name becomes the enum value directly, which is the inverse of
// enforcement_level_name.
EnforcementLevel read_enforcement_level(JsonReader& r) {
  return static_cast<EnforcementLevel>(read_unit_variant(r, kEnforcementNames));
}

// The level is read before the key is inserted, as the right side of an assignment is evaluated
// first. A key delivered twice keeps its later level.
EnforcementOverrides read_enforcement_overrides(JsonReader& r) {
  EnforcementOverrides out;
  read_map_entries(r, [&](std::string k) { out[std::move(k)] = read_enforcement_level(r); });
  return out;
}

std::map<std::string, ManagedLabelMode> read_managed_labels(JsonReader& r) {
  std::map<std::string, ManagedLabelMode> out;
  read_map_entries(r, [&](std::string k) {
    out[std::move(k)] = static_cast<ManagedLabelMode>(read_unit_variant(r, kLabelModeNames));
  });
  return out;
}

// Writes an object even when there are no labels; leaving the member out is up to the caller.
void write_managed_labels(JsonSink& s, const std::map<std::string, ManagedLabelMode>& labels) {
  s.begin_object();
  for (const auto& [k, v] : labels) s.member_string(k, managed_label_mode_name(v));
  s.end_object();
}

// ---- CardinalityDecl ----------------------------------------------------------------------------

void CardinalityDecl::write_json(JsonSink& s) const {
  s.begin_object();
  // Each bound is tested for presence, so a bound of 0 is written and stays distinct from no
  // bound. With neither set the result is an empty object.
  if (min) s.member_u64("min", *min);
  if (max) s.member_u64("max", *max);
  s.end_object();
}

CardinalityDecl CardinalityDecl::read_json(JsonReader& r) {
  static constexpr RecordField kFields[] = {{"min", FieldRule::Default},
                                            {"max", FieldRule::Default}};
  CardinalityDecl c;
  read_record(r, "CardinalityDecl", kFields, [&](std::size_t i) {
    if (i == 0) c.min = json_value::read_optional_u64(r);
    else c.max = json_value::read_optional_u64(r);
  });
  return c;
}

// Splits null from a record before read_json runs, since that expects a record.
std::optional<CardinalityDecl> CardinalityDecl::read_optional(JsonReader& r) {
  if (r.at_null()) return std::nullopt;
  return read_json(r);
}

// ---- ClassDecl ----------------------------------------------------------------------------------

std::size_t ClassDecl::field_visitor(std::string_view key) noexcept {
  return field_index(kClassFields, key);
}

// The calls follow the order of kClassFields. Keep the two in step, because the written names are
// separate literals that the table does not check.
void ClassDecl::write_json(JsonSink& s) const {
  s.begin_object();
  write_optional_member(s, "is_a", is_a);
  write_flag_member(s, "abstract", abstract);
  write_optional_member(s, "description", description);
  if (!required_properties.empty()) {
    s.key("required_properties");
    write_text_list(s, required_properties);
  }
  if (!property_types.empty()) {
    s.key("property_types");
    write_text_map(s, property_types);
  }
  // Only Warn and Error are written. Changing the initialiser in the struct would therefore change
  // what existing files without this member mean.
  if (enforcement != EnforcementLevel::Advisory)
    s.member_string("enforcement", enforcement_level_name(enforcement));
  if (!enforcement_overrides.empty()) {
    s.key("enforcement_overrides");
    write_overrides(s, enforcement_overrides);
  }
  write_optional_member(s, "by", by);
  s.end_object();
}

ClassDecl ClassDecl::read_json(JsonReader& r) {
  // Built once, on the first call, and shared by later ones. Its names view string literals, so
  // they stay valid for the life of the program.
  static const auto kFields = all_default(kClassFields);
  ClassDecl d;
  read_record(r, "ClassDecl", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: d.is_a = json_value::read_optional_string(r); break;
      case 1: d.abstract = json_value::read_bool(r); break;
      case 2: d.description = json_value::read_optional_string(r); break;
      case 3: d.required_properties = json_value::read_vec(r); break;
      case 4: d.property_types = json_value::read_string_map(r); break;
      case 5: d.enforcement = read_enforcement_level(r); break;
      case 6: d.enforcement_overrides = read_enforcement_overrides(r); break;
      case 7: d.by = json_value::read_optional_string(r); break;
    }
  });
  return d;
}

// The map key is the class name's only place; ClassDecl itself does not hold it.
std::map<std::string, ClassDecl> ClassDecl::read_map(JsonReader& r) {
  std::map<std::string, ClassDecl> out;
  read_map_entries(r, [&](std::string k) { out[std::move(k)] = read_json(r); });
  return out;
}

// ---- RelationshipDecl ---------------------------------------------------------------------------

std::size_t RelationshipDecl::field_visitor(std::string_view key) noexcept {
  return field_index(kRelationshipFields, key);
}

void RelationshipDecl::write_json(JsonSink& s) const {
  s.begin_object();
  write_optional_member(s, "domain", domain);
  write_optional_member(s, "range", range);
  if (!required_properties.empty()) {
    s.key("required_properties");
    write_text_list(s, required_properties);
  }
  if (!property_types.empty()) {
    s.key("property_types");
    write_text_map(s, property_types);
  }
  write_optional_member(s, "inverse_name", inverse_name);
  write_flag_member(s, "inverse_enforced", inverse_enforced);
  // Presence is tested, not content: a cardinality with neither bound is written as an empty
  // object and so stays distinct from none.
  if (cardinality) {
    s.key("cardinality");
    cardinality->write_json(s);
  }
  write_flag_member(s, "required", required);
  write_flag_member(s, "transitive", transitive);
  write_flag_member(s, "ancestry", ancestry);
  write_flag_member(s, "symmetric", symmetric);
  if (enforcement != EnforcementLevel::Advisory)
    s.member_string("enforcement", enforcement_level_name(enforcement));
  if (!enforcement_overrides.empty()) {
    s.key("enforcement_overrides");
    write_overrides(s, enforcement_overrides);
  }
  // Left out as a whole when the map is empty, but a check whose list is empty keeps its key.
  if (!exempt.empty()) {
    s.key("exempt");
    s.begin_object();
    for (const auto& [k, v] : exempt) {
      s.key(k);
      write_text_list(s, v);
    }
    s.end_object();
  }
  write_optional_member(s, "description", description);
  s.end_object();
}

std::map<std::string, TextList> RelationshipDecl::read_exempt_map(JsonReader& r) {
  std::map<std::string, TextList> out;
  read_map_entries(r, [&](std::string k) { out[std::move(k)] = json_value::read_vec(r); });
  return out;
}

RelationshipDecl RelationshipDecl::read_json(JsonReader& r) {
  static const auto kFields = all_default(kRelationshipFields);
  RelationshipDecl d;
  read_record(r, "RelationshipDecl", kFields, [&](std::size_t i) {
    // Cases follow kRelationshipFields, 0 to 14. A new field needs a table entry, a case and a
    // line in write_json.
    switch (i) {
      case 0: d.domain = json_value::read_optional_string(r); break;
      case 1: d.range = json_value::read_optional_string(r); break;
      case 2: d.required_properties = json_value::read_vec(r); break;
      case 3: d.property_types = json_value::read_string_map(r); break;
      case 4: d.inverse_name = json_value::read_optional_string(r); break;
      case 5: d.inverse_enforced = json_value::read_bool(r); break;
      case 6: d.cardinality = CardinalityDecl::read_optional(r); break;
      case 7: d.required = json_value::read_bool(r); break;
      case 8: d.transitive = json_value::read_bool(r); break;
      case 9: d.ancestry = json_value::read_bool(r); break;
      case 10: d.symmetric = json_value::read_bool(r); break;
      case 11: d.enforcement = read_enforcement_level(r); break;
      case 12: d.enforcement_overrides = read_enforcement_overrides(r); break;
      case 13: d.exempt = read_exempt_map(r); break;
      case 14: d.description = json_value::read_optional_string(r); break;
    }
  });
  return d;
}

std::map<std::string, RelationshipDecl> RelationshipDecl::read_map(JsonReader& r) {
  std::map<std::string, RelationshipDecl> out;
  read_map_entries(r, [&](std::string k) { out[std::move(k)] = read_json(r); });
  return out;
}

// ---- OntologyStore ------------------------------------------------------------------------------

void OntologyStore::write_json(JsonSink& s) const {
  s.begin_object();
  // Written without a test, so the store's text has at least one member; ontology_payload builds
  // on that text.
  s.member_u64("version", version);
  if (!classes.empty()) {
    s.key("classes");
    s.begin_object();
    for (const auto& [k, v] : classes) {
      s.key(k);
      v.write_json(s);
    }
    s.end_object();
  }
  if (!relationships.empty()) {
    s.key("relationships");
    s.begin_object();
    for (const auto& [k, v] : relationships) {
      s.key(k);
      v.write_json(s);
    }
    s.end_object();
  }
  s.end_object();
}

// A record that lacks "version" keeps the struct's 1. That differs from metadata with no ontology
// member at all, where FileMetadata's own initialiser gives 0.
OntologyStore OntologyStore::deserialize(JsonReader& r) {
  static constexpr RecordField kFields[] = {{"version", FieldRule::Default},
                                            {"classes", FieldRule::Default},
                                            {"relationships", FieldRule::Default}};
  OntologyStore o;
  read_record(r, "OntologyStore", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: o.version = json_value::read_u32(r); break;
      case 1: o.classes = ClassDecl::read_map(r); break;
      case 2: o.relationships = RelationshipDecl::read_map(r); break;
    }
  });
  return o;
}

// Writes directly to text, so members stay in the order of write_json, not sorted as in
// FileMetadata::to_compact_json.
std::string OntologyStore::to_compact_json() const {
  JsonTextSink s(JsonTextSink::Layout::Compact);
  write_json(s);
  return s.take();
}

// Extends the finished text instead of the store's writer, so labels never become part of the
// stored record. `managed` is only read during the call, and null means no label member. A
// non-null empty map still adds the member with an empty object, which reads back as an empty map
// and not as none.
std::string ontology_payload(const OntologyStore& store,
                             const std::map<std::string, ManagedLabelMode>* managed) {
  std::string out = store.to_compact_json();
  // The edit below replaces a closing brace, so text that does not end in one is returned as it
  // is.
  if (!managed || out.size() < 2 || out.back() != '}') return out;
  JsonTextSink labels(JsonTextSink::Layout::Compact);
  write_managed_labels(labels, *managed);
  // Reopens the object, appends and closes it again. Version 1 with no declarations goes from
  // {"version":1} to {"version":1 and then to {"version":1,"managed_labels":{"A":"open"}} for one
  // open label A. The comma is added only if something follows the opening brace.
  out.pop_back();
  if (out.size() > 1) out += ',';
  out += "\"managed_labels\":";
  out += labels.take();
  out += '}';
  return out;
}

// Walks the top-level members only and does not build the store.
std::optional<std::map<std::string, ManagedLabelMode>> managed_labels_of_payload(
    std::string_view payload) {
  JsonReader r(payload);
  // Empty input and anything that is not an object give none here instead of an error.
  if (r.peek() != '{') return std::nullopt;
  r.open('{');
  std::optional<std::map<std::string, ManagedLabelMode>> out;
  bool first = true;
  std::string key;
  while (r.next_key(first, key)) {
    if (key == "managed_labels") {
      out = read_managed_labels(r);
    } else {
      // The value of a member that is not wanted must still be consumed, or next_key would start
      // in the middle of it.
      r.skip_value();
    }
  }
  return out;
}

}  // namespace tovlex
