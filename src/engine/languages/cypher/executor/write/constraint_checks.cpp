/*
 * Turns broken constraints into structured records and those records into one paragraph of
 * English. The check functions compare a value or a key tuple with the declared type or the unique
 * indexes, and return nothing when there is no violation. fmt_constraint_violation then picks its
 * wording from the alternative held in the record's detail, while the record's kind supplies the
 * constraint's name. Only constraint_violation_text takes the graph as mutable, because it leaves
 * the report there; the checks themselves change nothing.
 */
#include "engine/languages/cypher/executor/write/constraint_checks.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/datatypes/value_text.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/declared_lookups.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

// The result points into the graph's own schema map, so use it before anything changes that map.
// Null covers two cases alike: a graph with no schema definition, and a definition that does not
// list the label.
const NodeSchemaDefinition* schema_of_label(const DirGraph& graph, std::string_view label) {
  if (!graph.schema_definition) return nullptr;
  const auto& schemas = graph.schema_definition->node_schemas;
  auto it = schemas.find(std::string(label));
  return it == schemas.end() ? nullptr : &it->second;
}

std::string pair_value_text(const Value& v) {
  if (v.is_string()) return fmt::format("'{}'", v.as_str());
  if (v.is_timestamp()) {
    // The collection form quotes a timestamp; the report shows it bare.
    std::string text = format_collection_value(v, "%Y-%m-%dT%H:%M:%S");
    // The length test comes first because front() and back() need a non-empty string, and because
    // a lone quote would otherwise count as both ends. A quoted 2024-01-02T03:04:05 has 21
    // characters and is cut to the 19 between the quotes.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
      text = text.substr(1, text.size() - 2);
    return text;
  }
  return v.to_display_string();
}

// Shared by the node and relationship checks; the flag does not affect the test, only how the
// record is worded later. A passing value returns before any string is built.
std::optional<ConstraintViolationRecord> type_check(PropertyType type, std::string_view label,
                                                    std::string_view property, const Value& value,
                                                    bool is_relationship) {
  if (value_satisfies_property_type(type, value)) return std::nullopt;
  ConstraintViolationRecord record;
  record.label = std::string(label);
  record.properties = {std::string(property)};
  // The record owns copies of its text, since label and property arrive as views that may end
  // before the record does. It keeps the name of the value's type, not the value.
  record.detail = violation::TypeMismatch{std::string(property),
                                          std::string(property_type_display(type)),
                                          std::string(value_type_display(value))};
  record.is_relationship = is_relationship;
  record.kind = ConstraintKind::PropertyType;
  return record;
}

}  // namespace

std::string_view constraint_kind_display(ConstraintKind kind, bool is_relationship) noexcept {
  switch (kind) {
    case ConstraintKind::Unique: return "UNIQUE";
    case ConstraintKind::NotNull: return "NOT NULL";
    case ConstraintKind::NodeKey: return is_relationship ? "RELATIONSHIP KEY" : "NODE KEY";
    case ConstraintKind::PropertyType: return "PROPERTY TYPE";
  }
  // Reached only if kind holds a number outside the enumerators. With no default case in the
  // switch, compilers can warn when a new enumerator is left out.
  return "UNIQUE";
}

std::string_view property_type_display(PropertyType type) noexcept {
  switch (type) {
    case PropertyType::Boolean: return "BOOLEAN";
    case PropertyType::String: return "STRING";
    case PropertyType::Integer: return "INTEGER";
    case PropertyType::Float: return "FLOAT";
    case PropertyType::Date: return "DATE";
    case PropertyType::LocalDateTime: return "LOCAL DATETIME";
    case PropertyType::Duration: return "DURATION";
    case PropertyType::Point: return "POINT";
  }
  return "STRING";
}

std::string constraint_target_text(std::string_view label,
                                   const std::vector<std::string>& properties) {
  if (properties.size() == 1) return fmt::format("{}.{}", label, properties.front());
  return fmt::format("{}.({})", label, fmt::join(properties, ", "));
}

std::string key_value_pairs_text(const std::vector<std::string>& properties,
                                 const std::vector<Value>& values) {
  std::string out;
  // The shorter list sets the number of pairs, so neither vector is read past its end: two
  // properties with one value give one pair.
  const std::size_t n = std::min(properties.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("'{}' = {}", properties[i], pair_value_text(values[i]));
  }
  return out;
}

std::string quoted_list_text(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const std::string& n : names) quoted.push_back(fmt::format("'{}'", n));
  // A single name must leave here: after the pop below nothing would be left to join, and the text
  // would read " and 'a'".
  if (quoted.size() == 1) return quoted.front();
  // Copied rather than referenced, because pop_back destroys that element. For a, b and c the join
  // then covers 'a', 'b' and this copy supplies 'c'.
  const std::string last = quoted.back();
  quoted.pop_back();
  return fmt::format("{} and {}", fmt::join(quoted, ", "), last);
}

// Builds the phrases shared by the paragraphs first, then visits the detail. Kind and detail are
// set separately and are not compared here, so whoever fills the record must keep them consistent.
std::string fmt_constraint_violation(const ConstraintViolationRecord& r) {
  const bool rel = r.is_relationship;
  const std::string entity = rel ? fmt::format("a relationship of type '{}'", r.label)
                                 : fmt::format("a node with label '{}'", r.label);
  const std::string_view kind = constraint_kind_display(r.kind, rel);
  const std::string target = constraint_target_text(r.label, r.properties);
  const std::string_view plural = rel ? "relationships" : "nodes";
  // Agrees with a count printed just before it: 1 gives the singular, 0 and 2 the plural. The
  // fixed plural above serves the closing advice, which has no number.
  const auto noun = [&](std::uint64_t count) -> std::string_view {
    if (rel) return count == 1 ? "relationship" : "relationships";
    return count == 1 ? "node" : "nodes";
  };
  return std::visit(
      [&](const auto& d) -> std::string {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, violation::Duplicate>) {
          // Values are paired with r.properties by position, so both must be in the same order.
          // Label Person with email 'ann' begins "a node with label 'Person' and property 'email'
          // = 'ann' already exists".
          return fmt::format(
              "{} and {} {} already exists \u2014 the {} constraint on {} rejects the duplicate. {}",
              entity, r.properties.size() == 1 ? "property" : "properties",
              key_value_pairs_text(r.properties, d.values), kind, target,
              rel ? "MATCH the existing relationship and SET its properties instead of creating "
                    "a second one."
                  : "Use MERGE to upsert an existing node instead of CREATE.");
        } else if constexpr (std::is_same_v<D, violation::MissingProperty>) {
          // The detail names the one absent property, while the target lists all the record's
          // properties, so the two can differ for a key over several.
          return fmt::format(
              "{} must have the property '{}' \u2014 the {} constraint on {} rejects the write. "
              "Supply a non-null '{}', {}",
              entity, d.property, kind, target, d.property,
              rel ? "or drop the constraint." : "or drop the requirement from the node type's schema.");
        } else if constexpr (std::is_same_v<D, violation::ExistingDuplicates>) {
          return fmt::format(
              "cannot declare a {} constraint on {}: the existing data already has {} duplicate {} "
              "(for example {}). Deduplicate the {} before declaring the constraint.",
              kind, target, d.count, d.count == 1 ? "value" : "values",
              key_value_pairs_text(r.properties, d.example),
              rel ? "relationship type" : "node type");
        } else if constexpr (std::is_same_v<D, violation::ExistingMissing>) {
          return fmt::format(
              "cannot declare a {} constraint on {}: {} existing {} of type '{}' have no value for "
              "it. Populate or delete those {} before declaring the constraint.",
              kind, target, d.count, noun(d.count), r.label, plural);
        } else if constexpr (std::is_same_v<D, violation::TypeMismatch>) {
          return fmt::format(
              "{} must have a value of type {} for the property '{}', but the write supplies {} "
              "\u2014 the {} constraint on {} rejects it. Supply a value of type {}, or drop the "
              "constraint.",
              entity, d.expected, d.property, d.actual, kind, target, d.expected);
        } else {
          // This branch serves ExistingTypeMismatch by elimination. A new alternative in
          // ViolationDetail would land here too, and would take this wording if it had the same
          // members, so give it its own branch above.
          return fmt::format(
              "cannot declare a {} constraint on {}: {} existing {} of type '{}' hold a value for "
              "'{}' that is not {} (for example {}). Convert or delete those {} before declaring "
              "the constraint.",
              kind, target, d.count, noun(d.count), r.label, d.property, d.expected, d.example,
              plural);
        }
      },
      r.detail);
}

std::string constraint_violation_text(DirGraph& graph, const ConstraintViolationRecord& record) {
  return graph.record_constraint_violation(
      EngineError::constraint_violation(fmt_constraint_violation(record)));
}

// The primary key is tried first, as it settles the answer without the required fields. With
// primary key id, {id} is a NodeKey at once; {first, last} with only first required is Unique.
ConstraintKind uniqueness_violation_kind(const DirGraph& graph, std::string_view label,
                                         const std::vector<std::string>& properties) {
  const NodeSchemaDefinition* schema = schema_of_label(graph, label);
  const std::optional<std::string> primary_key =
      schema ? schema->primary_key : std::optional<std::string>();
  if (properties.size() == 1 && primary_key && properties.front() == *primary_key)
    return ConstraintKind::NodeKey;
  // Needed because all_of is true for an empty range, which would turn an empty property list into
  // a NodeKey whenever the label has required fields.
  if (properties.empty()) return ConstraintKind::Unique;
  const std::vector<std::string> required = declared_constraints_of_type(graph, label);
  if (required.empty()) return ConstraintKind::Unique;
  const bool all_required = std::all_of(properties.begin(), properties.end(), [&](const auto& p) {
    return std::find(required.begin(), required.end(), p) != required.end();
  });
  return all_required ? ConstraintKind::NodeKey : ConstraintKind::Unique;
}

// Looks up the label, then the property within it. A miss at either level gives none, so the
// caller cannot tell an unknown label from an undeclared property.
std::optional<PropertyType> declared_property_type(const PropertyTypeConstraints& declared,
                                                   std::string_view label,
                                                   std::string_view property) {
  auto outer = declared.find(std::string(label));
  if (outer == declared.end()) return std::nullopt;
  auto inner = outer->second.find(std::string(property));
  if (inner == outer->second.end()) return std::nullopt;
  return inner->second;
}

bool value_satisfies_property_type(PropertyType type, const Value& value) noexcept {
  // Null passes before the type is looked at, so a type constraint alone does not make a property
  // mandatory.
  if (value.is_null()) return true;
  switch (type) {
    case PropertyType::Boolean: return value.is_boolean();
    case PropertyType::String: return value.is_string();
    // Integer is the one type that accepts two kinds of value. The reverse does not hold for Float
    // below, where an Int64 1 is rejected rather than converted.
    case PropertyType::Integer: return value.is_int64() || value.is_unique_id();
    case PropertyType::Float: return value.is_float64();
    case PropertyType::Date: return value.is_date_time();
    case PropertyType::LocalDateTime: return value.is_timestamp();
    case PropertyType::Duration: return value.is_duration();
    case PropertyType::Point: return value.is_point();
  }
  // A type outside the enumerators rejects every non-null value.
  return false;
}

std::optional<ConstraintViolationRecord> check_property_type_constraint(
    PropertyType type, std::string_view label, std::string_view property, const Value& value) {
  return type_check(type, label, property, value, false);
}

std::optional<ConstraintViolationRecord> check_relationship_property_type_constraint(
    PropertyType type, std::string_view label, std::string_view property, const Value& value) {
  return type_check(type, label, property, value, true);
}

// Takes entries in order and stops at the first conflict, so a write that breaks several
// constraints reports one. Entries are compared with the stored tuples, not with one another; two
// equal entries in the same list do not conflict here.
std::optional<ConstraintViolationRecord> check_unique_conflicts(
    const DirGraph& graph, const ConstraintStores& stores,
    const std::vector<UniqueKeyEntry>& entries, bool exclude, std::uint32_t node) {
  for (const UniqueKeyEntry& entry : entries) {
    if (stores.unique_indexes.empty()) return std::nullopt;
    auto index = stores.unique_indexes.find(UniqueIndexKey{entry.label, entry.properties});
    // Without an index for this label and property list there is nothing to compare with, so the
    // entry passes and the next one is tried.
    if (index == stores.unique_indexes.end()) continue;
    auto hit = index->second.find(entry.values);
    if (hit == index->second.end()) continue;
    // If node 7 is rewritten with the email it already holds, the hit is 7 itself and is skipped.
    // When exclude is false, node is ignored and any hit counts.
    if (exclude && hit->second == node) continue;
    ConstraintViolationRecord record;
    record.label = entry.label;
    record.properties = entry.properties;
    record.detail = violation::Duplicate{entry.values};
    record.is_relationship = false;
    // Worked out only after a hit, which keeps the schema lookups off the path of writes without
    // conflicts.
    record.kind = uniqueness_violation_kind(graph, entry.label, entry.properties);
    return record;
  }
  return std::nullopt;
}

// Property order matters: (first, last) and (last, first) are different keys even when their
// values match up.
bool unique_key_eq(const UniqueKeyEntry& a, const UniqueKeyEntry& b) noexcept {
  // Vector equality compares lengths first, then element by element with the strict Value
  // equality.
  return a.label == b.label && a.properties == b.properties && a.values == b.values;
}

}  // namespace tovlex::cypher
