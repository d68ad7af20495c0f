// Declared column types: the type names a blueprint writes for columns, and the check that the
// places declaring a type for one input column (node properties, foreign-key and junction edge
// property types, at any depth of sub-nodes) agree on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/blueprint/document/blueprint.h"
#include "engine/datatypes/data_frame.h"

namespace tovlex::typing {

// The kind of a declared type name (exact match): "int"/"integer", "float", "str"/"string",
// "bool"/"boolean", "date"/"validFrom"/"validTo" (a calendar date), "datetime" (a date and a
// time of day), "list"/"array"; else nothing.
std::optional<ColumnKind> parse_type_name(std::string_view name) noexcept;

// "int", "float", "string", "bool", "date", "datetime", "list", or "?" for the other kinds.
std::string_view declared_kind_name(ColumnKind kind) noexcept;

// The declarations gathered for one input, both in first-declaration order.
struct DeclaredColumns {
  blueprint::OrderedMap<ColumnKind> kinds;
  blueprint::OrderedMap<std::string> labels;  // column -> label of its first declarer
};

// Records one declaration (unknown type names are ignored) or gives the conflict message.
std::optional<std::string> check_declared_type(DeclaredColumns& seen, std::string_view input,
                                               std::string_view label, std::string_view column,
                                               std::string_view type_name);

// Walks one node specification (node type `type_name`) and its sub-nodes, recording every
// declaration made for `input`; the first conflict ends the walk.
std::optional<std::string> check_input_declared_types(DeclaredColumns& seen,
                                                      std::string_view input,
                                                      std::string_view type_name,
                                                      const blueprint::NodeSpec& spec);

}  // namespace tovlex::typing

namespace tovlex::blueprint {

// The column kinds the blueprint declares for input `input` (every top-level specification in
// document order), or the first conflict.
std::variant<OrderedMap<ColumnKind>, std::string> spec_types(const Blueprint& bp,
                                                             std::string_view input);

}  // namespace tovlex::blueprint
