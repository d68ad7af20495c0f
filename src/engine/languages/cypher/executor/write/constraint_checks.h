// Declared constraints as the write clauses see them: the violation report (a structured record
// and its one-paragraph text) and the write-time checks that produce it.
//
// A check never throws: it returns a ConstraintViolationRecord and the caller decides when to
// turn it into its text. Writes report through constraint_violation_text, which also leaves the
// record on the graph so that the error layer can hand the structured details to the caller
// beside the text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/value_type_words.h"
#include "engine/datatypes/value.h"
#include "engine/graph/dir_graph/constraint_stores.h"
#include "engine/graph/dir_graph/index_layer.h"
#include "engine/formats/records/schema_records.h"
#include "engine/formats/records/text_map.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// ---- the report -------------------------------------------------------------------------------

namespace violation {
struct Duplicate {
  std::vector<Value> values;
  bool operator==(const Duplicate&) const = default;
};
struct MissingProperty {
  std::string property;
  bool operator==(const MissingProperty&) const = default;
};
struct ExistingDuplicates {
  std::vector<Value> example;
  std::uint64_t count = 0;
  bool operator==(const ExistingDuplicates&) const = default;
};
struct ExistingMissing {
  std::uint64_t count = 0;
  bool operator==(const ExistingMissing&) const = default;
};
struct TypeMismatch {
  std::string property;
  std::string expected;
  std::string actual;
  bool operator==(const TypeMismatch&) const = default;
};
struct ExistingTypeMismatch {
  std::string property;
  std::string expected;
  std::string example;
  std::uint64_t count = 0;
  bool operator==(const ExistingTypeMismatch&) const = default;
};
}  // namespace violation

using ViolationDetail =
    std::variant<violation::Duplicate, violation::MissingProperty, violation::ExistingDuplicates,
                 violation::ExistingMissing, violation::TypeMismatch,
                 violation::ExistingTypeMismatch>;

struct ConstraintViolationRecord {
  std::string label;
  std::vector<std::string> properties;
  ViolationDetail detail;
  bool is_relationship = false;
  ConstraintKind kind = ConstraintKind::Unique;

  bool operator==(const ConstraintViolationRecord&) const = default;
};

// "UNIQUE", "NOT NULL", "NODE KEY" ("RELATIONSHIP KEY" on a relationship), "PROPERTY TYPE".
std::string_view constraint_kind_display(ConstraintKind kind, bool is_relationship) noexcept;
// "BOOLEAN", "STRING", "INTEGER", "FLOAT", "DATE", "LOCAL DATETIME", "DURATION", "POINT".
std::string_view property_type_display(PropertyType type) noexcept;

// "Person.email" for one property, "Person.(first, last)" for any other count.
std::string constraint_target_text(std::string_view label, const std::vector<std::string>& properties);
// "'email' = 'ann', 'age' = 42": Strings quoted, other values in their display form.
std::string key_value_pairs_text(const std::vector<std::string>& properties,
                                 const std::vector<Value>& values);
// "'a'", "'a' and 'b'", "'a', 'b' and 'c'"; empty for no names.
std::string quoted_list_text(const std::vector<std::string>& names);

// The paragraph that explains the violation.
std::string fmt_constraint_violation(const ConstraintViolationRecord& record);
// The paragraph, also left on the graph (replacing an earlier report) as a constraint-violation
// error so that the caller's error can carry the structured details.
std::string constraint_violation_text(DirGraph& graph, const ConstraintViolationRecord& record);

// A uniqueness violation is a NODE KEY violation when the properties are also required (the
// type's primary key, or all among its required fields and primary key), else UNIQUE.
ConstraintKind uniqueness_violation_kind(const DirGraph& graph, std::string_view label,
                                         const std::vector<std::string>& properties);

// ---- write-time checks ------------------------------------------------------------------------

// The declared type of (label, property), or none.
std::optional<PropertyType> declared_property_type(const PropertyTypeConstraints& declared,
                                                   std::string_view label,
                                                   std::string_view property);
// Whether `value` satisfies `type` (Null satisfies every type; no widening between kinds).
bool value_satisfies_property_type(PropertyType type, const Value& value) noexcept;

// None when the value passes, else a TypeMismatch record.
std::optional<ConstraintViolationRecord> check_property_type_constraint(
    PropertyType type, std::string_view label, std::string_view property, const Value& value);
std::optional<ConstraintViolationRecord> check_relationship_property_type_constraint(
    PropertyType type, std::string_view label, std::string_view property, const Value& value);

// One unique-index key a write is about to store.
struct UniqueKeyEntry {
  std::string label;
  std::vector<std::string> properties;
  std::vector<Value> values;
};

// Equal when the labels and the property names are byte-equal and the values equal pairwise
// (NaN equals NaN; Int64 1, Float64 1.0 and UniqueId 1 are three different keys).
bool unique_key_eq(const UniqueKeyEntry& a, const UniqueKeyEntry& b) noexcept;

// The first entry whose tuple another node already holds, as a Duplicate record. With
// `exclude` set, an entry held by `node` itself is no conflict (the caller rewrites that node).
std::optional<ConstraintViolationRecord> check_unique_conflicts(
    const DirGraph& graph, const ConstraintStores& stores, const std::vector<UniqueKeyEntry>& entries,
    bool exclude, std::uint32_t node);

}  // namespace tovlex::cypher
