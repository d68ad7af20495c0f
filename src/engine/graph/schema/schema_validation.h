// The schema validation report: how far the stored nodes and relationships have drifted from
// the declared schema. Only reads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/formats/records/schema_records.h"

namespace tovlex {

class DirGraph;

namespace drift {
struct MissingRequiredField {
  std::string node_type, node_title, field;
  bool operator==(const MissingRequiredField&) const = default;
};
struct TypeMismatch {
  std::string node_type, node_title, field, expected_type, actual_type;
  bool operator==(const TypeMismatch&) const = default;
};
struct InvalidConnectionEndpoint {
  std::string connection_type, expected_source, expected_target, actual_source, actual_target;
  bool operator==(const InvalidConnectionEndpoint&) const = default;
};
struct MissingConnectionProperty {
  std::string connection_type, source_title, target_title, property;
  bool operator==(const MissingConnectionProperty&) const = default;
};
struct UndefinedNodeType {
  std::string node_type;
  std::uint64_t count = 0;
  bool operator==(const UndefinedNodeType&) const = default;
};
struct UndefinedConnectionType {
  std::string connection_type;
  std::uint64_t count = 0;
  bool operator==(const UndefinedConnectionType&) const = default;
};
}  // namespace drift

using SchemaDriftFinding =
    std::variant<drift::MissingRequiredField, drift::TypeMismatch, drift::InvalidConnectionEndpoint,
                 drift::MissingConnectionProperty, drift::UndefinedNodeType,
                 drift::UndefinedConnectionType>;

// "missing_required_field", "type_mismatch", ...
std::string_view drift_error_type(const SchemaDriftFinding& finding) noexcept;
// The finding's one-line message.
std::string drift_message(const SchemaDriftFinding& finding);

// Node findings per declared type (required fields, then declared types), then with `strict`
// the undeclared node types, then relationship findings in storage order, then with `strict`
// the undeclared connection types.
std::vector<SchemaDriftFinding> validate_schema_report(const DirGraph& graph,
                                                       const SchemaDefinition& schema, bool strict);

// (type name, title text) of a node; ("Unknown", "Unknown") for an index that names none.
std::pair<std::string, std::string> node_type_and_title(const DirGraph& graph, std::uint32_t node);

}  // namespace tovlex
