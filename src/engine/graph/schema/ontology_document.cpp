/*
 * Turns an ontology document, given as a value map or as JSON text, into an OntologyStore or a
 * refusal text. parse_ontology_document checks the top level and hands each class and relationship
 * to its own parser; these share the helpers for keys, scalar fields, property contracts and
 * enforcement. Each helper reports through OntologyFault and the first fault ends the parse, so a
 * caller never receives a half-read store. The finished store must still pass ontology::validate
 * before it is returned.
 */
#include "engine/graph/schema/ontology_document.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/datatypes/name_suggestion.h"
#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value.h"
#include "engine/datatypes/value_json.h"
#include "engine/graph/schema/declared_types.h"
#include "engine/graph/schema/ontology_install.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

// A refusal on its way out; nullopt means "go on".
using OntologyFault = std::optional<std::string>;

// check_known_keys runs against these lists before any field is read, so a key the parsers learn
// to read must be added here too, or documents using it are refused.
constexpr std::string_view kDocumentKeys[] = {"version", "classes", "relationships"};
constexpr std::string_view kClassDocKeys[] = {"is_a",        "abstract",
                                              "description", "by",
                                              "required_properties", "property_types",
                                              "enforcement"};
constexpr std::string_view kRelationshipDocKeys[] = {
    "domain",        "range",           "required_properties", "property_types",
    "inverse_name",  "inverse_enforced", "cardinality",        "required",
    "transitive",    "ancestry",         "symmetric",          "enforcement",
    "exempt",        "description"};
constexpr std::string_view kCardinalityDocKeys[] = {"min", "max"};

// Names of checks, not of document keys, though many coincide: the check is "inverse" while the
// keys are "inverse_name" and "inverse_enforced". These are the keys an enforcement map may use.
constexpr std::string_view kClassChecks[] = {"required_properties", "property_types"};
constexpr std::string_view kRelationshipChecks[] = {
    "domain",   "range",     "required",   "required_properties", "property_types",
    "cardinality", "inverse", "symmetric", "transitive"};
// The checks an exemption may name: both are judged per edge against its source type.
constexpr std::string_view kExemptChecks[] = {"required_properties", "property_types"};

// ["a", "b", ...]
std::string quoted_check_list(std::span<const std::string_view> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

bool names_contain(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The first key of `map` (in key order) that `accepted` lacks, as its refusal.
OntologyFault check_known_keys(const PropMap& map, std::span<const std::string_view> accepted,
                               std::string_view context) {
  for (const PropEntry& e : map) {
    if (names_contain(accepted, e.name)) continue;
    const std::vector<std::string> candidates(accepted.begin(), accepted.end());
    // The suggestion is pasted straight after the full stop, so its text has to bring its own
    // leading space. The full list of accepted keys is given only when no close name was found.
    const std::string suggestion = cypher::suggest_closest_name(e.name, candidates);
    if (!suggestion.empty()) return fmt::format("{}: unknown key '{}'.{}", context, e.name, suggestion);
    std::string listed;
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      if (i > 0) listed += ", ";
      listed += fmt::format("'{}'", accepted[i]);
    }
    return fmt::format("{}: unknown key '{}'. Accepted keys: {}.", context, e.name, listed);
  }
  return std::nullopt;
}

// Absent or null: none; a string: its text.
OntologyFault read_string_field(const PropMap& map, std::string_view name, std::string_view key,
                                std::optional<std::string>& out) {
  const Value* v = map.get(key);
  // `out` is left untouched here, so the declaration keeps its default. The same holds for an
  // absent key in read_bool_field.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) return fmt::format("'{}': '{}' must be a string", name, key);
  out = std::string(v->as_str());
  return std::nullopt;
}

// Absent: false. Null is no boolean.
OntologyFault read_bool_field(const PropMap& map, std::string_view name, std::string_view key,
                              bool& out) {
  const Value* v = map.get(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) return fmt::format("'{}': '{}' must be a boolean", name, key);
  out = v->as_bool();
  return std::nullopt;
}

// Shared by classes and relationships. Names and types are written to the outputs as they are
// read, so after a fault these may be partly filled; the callers then give up the whole
// declaration. An explicit null is not treated as absent: it fails the list or map test.
OntologyFault parse_property_contract(const PropMap& map, std::string_view context,
                                      TextList& required, TextMap& types) {
  if (const Value* v = map.get("required_properties")) {
    if (!v->is_list()) return fmt::format("{}: 'required_properties' must be a list", context);
    for (const Value& item : v->as_list()) {
      if (!item.is_string())
        return fmt::format("{}: 'required_properties' entries must be strings", context);
      required.emplace_back(item.as_str());
    }
  }
  if (const Value* v = map.get("property_types")) {
    if (!v->is_map()) return fmt::format("{}: 'property_types' must be a map", context);
    for (const PropEntry& e : *v->as_map()) {
      if (!e.value.is_string())
        return fmt::format("{}: 'property_types' values must be strings", context);
      const std::string_view type = e.value.as_str();
      // Only checks that the word is known. The type is stored below as the document spells it,
      // not in a normalised form.
      if (!ontology_type_word_known(type)) {
        return fmt::format(
            "{}: 'property_types' entry '{}: {}' names an unknown type \u2014 use one of string, "
            "integer, float, boolean, date, datetime, timestamp, point, list (array), any",
            context, e.name, type);
      }
      types.insert_or_assign(e.name, std::string(type));
    }
  }
  return std::nullopt;
}

// The position in enforcement_level_names() is cast to the enum, so that list must follow the
// enumerators' values, starting at 0. Reordering either one alone would silently change
// severities. The comparison is exact, including case.
std::optional<EnforcementLevel> enforcement_level_of(std::string_view text) {
  const std::span<const std::string_view> names = enforcement_level_names();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<EnforcementLevel>(i);
  return std::nullopt;
}

std::string not_a_severity(std::string_view context, std::string_view text) {
  return fmt::format("{}: enforcement '{}' is not one of 'advisory', 'warn', 'error'", context,
                     text);
}

// Accepts two forms. A string such as "warn" sets the level of the whole declaration. A map such
// as {domain: error} only fills `overrides` and leaves `level` at its default, so checks it does
// not mention are not affected. An absent key changes neither.
OntologyFault parse_enforcement(const PropMap& map, std::string_view context,
                                std::span<const std::string_view> checks, EnforcementLevel& level,
                                EnforcementOverrides& overrides) {
  const Value* v = map.get("enforcement");
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) {
    const std::optional<EnforcementLevel> parsed = enforcement_level_of(v->as_str());
    if (!parsed) return not_a_severity(context, v->as_str());
    level = *parsed;
    return std::nullopt;
  }
  if (v->is_map()) {
    for (const PropEntry& e : *v->as_map()) {
      // `checks` depends on the caller, so "domain" is accepted for a relationship and refused for
      // a class.
      if (!names_contain(checks, e.name)) {
        return fmt::format("{}: enforcement key '{}' is not a check \u2014 use one of {}", context,
                           e.name, quoted_check_list(checks));
      }
      if (!e.value.is_string())
        return fmt::format("{}: enforcement['{}'] must be a severity string", context, e.name);
      const std::optional<EnforcementLevel> parsed = enforcement_level_of(e.value.as_str());
      if (!parsed) return not_a_severity(context, e.value.as_str());
      overrides.insert_or_assign(e.name, *parsed);
    }
    return std::nullopt;
  }
  // Any other value ends up here, null included. The doubled braces are fmt's escape and print as
  // single ones.
  return fmt::format("{}: 'enforcement' must be a severity string or a {{check: severity}} map",
                     context);
}

// Called only for a key that is not in kExemptChecks, so it always has something to refuse. It
// separates real checks that cannot take an exemption, which get a reason, from words that are no
// check at all, which get a spelling suggestion.
std::string exempt_refusal(std::string_view relationship, std::string_view key) {
  const std::string accepted = quoted_check_list(kExemptChecks);
  // Together with kTupleChecks and kExemptChecks this covers all nine names in
  // kRelationshipChecks. A check added there must also go into one of these three, or exempting it
  // would be answered with "is not a check name".
  constexpr std::string_view kDomainSide[] = {"domain", "range", "required", "cardinality"};
  constexpr std::string_view kTupleChecks[] = {"inverse", "symmetric", "transitive"};
  std::string_view reason;
  if (names_contain(kDomainSide, key)) {
    reason =
        "that check already tests the domain-side class, so exempting a class would disable it "
        "for that class outright";
  } else if (names_contain(kTupleChecks, key)) {
    reason = "it flags a tuple of nodes rather than one edge, so there is no single domain-side "
             "class to exempt";
  }
  // An empty reason means neither list had the key, which leaves only the unknown-name answer
  // below.
  if (!reason.empty()) {
    return fmt::format(
        "relationship '{}': 'exempt' does not accept check '{}' \u2014 {}. Exemption is accepted "
        "for {} only, where the exempted class is the edge's source type.",
        relationship, key, reason, accepted);
  }
  const std::vector<std::string> candidates(std::begin(kExemptChecks), std::end(kExemptChecks));
  return fmt::format(
      "relationship '{}': 'exempt' key '{}' is not a check name.{} Exemption is accepted for {} "
      "only.",
      relationship, key, cypher::suggest_closest_name(key, candidates), accepted);
}

OntologyFault parse_exempt(const PropMap& map, std::string_view relationship,
                           std::map<std::string, TextList>& out) {
  const Value* v = map.get("exempt");
  if (v == nullptr) return std::nullopt;
  // Tested ahead of the general map test, which would refuse a list as well but without showing
  // how to rewrite it.
  if (v->is_list()) {
    return fmt::format(
        "relationship '{}': 'exempt' must be a {{check: [class, ...]}} map, not a list \u2014 name "
        "the check each exemption applies to, e.g. exempt: {{required_properties: "
        "['PetregLicence']}}",
        relationship);
  }
  if (!v->is_map()) {
    return fmt::format("relationship '{}': 'exempt' must be a {{check: [class, ...]}} map",
                       relationship);
  }
  for (const PropEntry& e : *v->as_map()) {
    if (!names_contain(kExemptChecks, e.name)) return exempt_refusal(relationship, e.name);
    if (!e.value.is_list()) {
      return fmt::format("relationship '{}': exempt['{}'] must be a list of class names",
                         relationship, e.name);
    }
    // Collected locally and stored only once each entry has passed. An empty list is accepted and
    // leaves an entry for the check with no classes.
    TextList classes;
    for (const Value& item : e.value.as_list()) {
      if (!item.is_string()) {
        return fmt::format("relationship '{}': exempt['{}'] entries must be strings",
                           relationship, e.name);
      }
      if (item.as_str().empty()) {
        return fmt::format("relationship '{}': exempt['{}'] has an empty class name",
                           relationship, e.name);
      }
      classes.emplace_back(item.as_str());
    }
    out[e.name] = std::move(classes);
  }
  return std::nullopt;
}

// Absent: none; an Int64 of 0 or more: that count.
OntologyFault read_cardinality_bound(const PropMap& map, std::string_view relationship,
                                     std::string_view key, std::optional<std::uint64_t>& out) {
  const Value* v = map.get(key);
  if (v == nullptr) return std::nullopt;
  // The type is tested before as_int64 is called. Refusing negatives keeps the cast below exact,
  // as -1 would otherwise become the largest 64-bit count. Zero is allowed, and an explicit null
  // is refused because only a missing key means "no bound".
  if (!v->is_int64() || v->as_int64() < 0) {
    return fmt::format("relationship '{}': cardinality '{}' must be a non-negative integer",
                       relationship, key);
  }
  out = static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

// Fills `d` in a fixed order, which decides the message shown when a class has several faults:
// keys, then property contract, enforcement and single fields. The single-field readers get the
// bare name, so their messages begin with 'Person' where the others begin with class 'Person'.
OntologyFault parse_class(const std::string& name, const Value& value, ClassDecl& d) {
  if (!value.is_map()) return fmt::format("class '{}' must be a map", name);
  const PropMap& map = *value.as_map();
  const std::string context = fmt::format("class '{}'", name);
  // Done first so that a misspelt key is reported; the readers below look up fixed names and would
  // take it for an absent field.
  if (auto f = check_known_keys(map, kClassDocKeys, context)) return f;
  if (auto f = parse_property_contract(map, context, d.required_properties, d.property_types))
    return f;
  if (auto f = parse_enforcement(map, context, kClassChecks, d.enforcement,
                                 d.enforcement_overrides))
    return f;
  if (auto f = read_string_field(map, name, "is_a", d.is_a)) return f;
  if (auto f = read_bool_field(map, name, "abstract", d.abstract)) return f;
  if (auto f = read_string_field(map, name, "description", d.description)) return f;
  if (auto f = read_string_field(map, name, "by", d.by)) return f;
  return std::nullopt;
}

OntologyFault parse_relationship(const std::string& name, const Value& value,
                                 RelationshipDecl& d) {
  if (!value.is_map()) return fmt::format("relationship '{}' must be a map", name);
  const PropMap& map = *value.as_map();
  const std::string context = fmt::format("relationship '{}'", name);
  if (auto f = check_known_keys(map, kRelationshipDocKeys, context)) return f;
  // Read before the property contract here, the reverse of parse_class, so with faults in both the
  // enforcement one is reported.
  if (auto f = parse_enforcement(map, context, kRelationshipChecks, d.enforcement,
                                 d.enforcement_overrides))
    return f;
  if (const Value* c = map.get("cardinality")) {
    if (!c->is_map()) return fmt::format("relationship '{}': 'cardinality' must be a map", name);
    const PropMap& bounds = *c->as_map();
    if (auto f = check_known_keys(bounds, kCardinalityDocKeys,
                                  fmt::format("relationship '{}' cardinality", name)))
      return f;
    // Each bound stays unset when its key is missing: {min: 1} gives a minimum and no maximum.
    // Even an empty map sets d.cardinality, with neither bound.
    CardinalityDecl decl;
    if (auto f = read_cardinality_bound(bounds, name, "min", decl.min)) return f;
    if (auto f = read_cardinality_bound(bounds, name, "max", decl.max)) return f;
    d.cardinality = decl;
  }
  if (auto f = parse_property_contract(map, context, d.required_properties, d.property_types))
    return f;
  if (auto f = read_string_field(map, name, "inverse_name", d.inverse_name)) return f;
  if (auto f = read_bool_field(map, name, "inverse_enforced", d.inverse_enforced)) return f;
  // Has to follow both reads above. Since read_string_field treats null as absent,
  // inverse_enforced: true with inverse_name: null is refused here as well.
  if (d.inverse_enforced && !d.inverse_name)
    return fmt::format("relationship '{}': 'inverse_enforced' requires 'inverse_name'", name);
  if (auto f = parse_exempt(map, name, d.exempt)) return f;
  if (auto f = read_string_field(map, name, "domain", d.domain)) return f;
  if (auto f = read_string_field(map, name, "range", d.range)) return f;
  if (auto f = read_bool_field(map, name, "required", d.required)) return f;
  if (auto f = read_bool_field(map, name, "transitive", d.transitive)) return f;
  if (auto f = read_bool_field(map, name, "ancestry", d.ancestry)) return f;
  if (auto f = read_bool_field(map, name, "symmetric", d.symmetric)) return f;
  if (auto f = read_string_field(map, name, "description", d.description)) return f;
  return std::nullopt;
}

}  // namespace

// The variant holds the store on success and the refusal text otherwise. All three top-level keys
// may be missing, so an empty map reaches validation as version 1 with no classes or
// relationships.
std::variant<OntologyStore, std::string> parse_ontology_document(const Value& document) {
  if (!document.is_map()) return std::string("ontology document must be a map");
  const PropMap& map = *document.as_map();
  if (auto f = check_known_keys(map, kDocumentKeys, "ontology")) return std::move(*f);
  OntologyStore store;
  store.version = 1;
  if (const Value* v = map.get("version")) {
    // The version is stored in 32 bits; a larger one is refused rather than cut down.
    if (!v->is_int64() || v->as_int64() < 1 ||
        v->as_int64() > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      return std::string("ontology 'version' must be a positive integer");
    }
    // The cast is exact because only 1 to 4294967295 gets past the test above; 4294967296 would
    // have become 0.
    store.version = static_cast<std::uint32_t>(v->as_int64());
  }
  if (const Value* v = map.get("classes")) {
    if (!v->is_map()) return std::string("ontology 'classes' must be a map");
    for (const PropEntry& e : *v->as_map()) {
      // A fresh declaration for each entry, so fields that one class leaves out start from their
      // defaults and not from the previous class.
      ClassDecl decl;
      if (auto f = parse_class(e.name, e.value, decl)) return std::move(*f);
      store.classes.emplace(e.name, std::move(decl));
    }
  }
  if (const Value* v = map.get("relationships")) {
    if (!v->is_map()) return std::string("ontology 'relationships' must be a map");
    for (const PropEntry& e : *v->as_map()) {
      RelationshipDecl decl;
      if (auto f = parse_relationship(e.name, e.value, decl)) return std::move(*f);
      store.relationships.emplace(e.name, std::move(decl));
    }
  }
  // Runs after both maps are filled, so a declaration that names one further down the document is
  // judged with that one already present.
  if (std::optional<std::string> refused = ontology::validate(store)) return std::move(*refused);
  return store;
}

// Converts the text to a Value and passes it to parse_ontology_document, so JSON input obeys the
// same rules and gets the same refusals as a map. Failures of the text itself are returned with
// the "ontology JSON parse" prefix instead of being thrown.
std::variant<OntologyStore, std::string> ontology_from_json(std::string_view text) {
  nlohmann::json parsed;
  try {
    // Throws on malformed text, and on empty text too. The conversion below has its own try block
    // because it reports failure with EngineError, which is not one of the library's exceptions.
    parsed = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fmt::format("ontology JSON parse: {}", e.what());
  }
  Value document;
  try {
    document = value_from_json(parsed);
  } catch (const EngineError& e) {
    // Only a document nested past the conversion's depth limit gets here.
    return fmt::format("ontology JSON parse: {}", e.message());
  }
  return parse_ontology_document(document);
}

}  // namespace tovlex
