// The declared schema as a dictionary: the parser that turns the value a front end converted
// from its dict into a SchemaDefinition, with the exact refusal of every malformed part, and the
// small lookups other write paths make in the installed schema.
//
// The parser reads only its argument; nothing in the graph changes while parsing, and a record
// is handed back only when the whole dictionary parsed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/formats/records/schema_records.h"

namespace tovlex {

class DirGraph;

struct SchemaParseError {
  // WrongType: a value of the wrong shape; UnknownKey: an unknown key, or a missing source or
  // target; BadValue: a value of the right shape whose content is refused.
  enum class Kind : std::uint8_t { WrongType, UnknownKey, BadValue };
  std::string message;
  Kind kind = Kind::WrongType;
};

std::variant<SchemaDefinition, SchemaParseError> schema_definition_from_dict(const Value& value);

// The texts of a List whose items are all Strings, in order; none for anything else.
std::optional<std::vector<std::string>> value_as_string_list(const Value& value);

// 'a'; 'a' and 'b'; 'a', 'b' and 'c'; empty for no names.
std::string join_quoted_names(std::span<const std::string_view> names);

namespace schema {

// Where a map whose keys are checked stands: at the top level, or inside the declaration of a
// node type or a connection type (named `type_name`).
enum class KeyContext : std::uint8_t { TopLevel, NodeDeclaration, ConnectionDeclaration };

// The first key (in key order) outside `accepted` refuses the map.
std::optional<SchemaParseError> check_keys(const PropMap& map,
                                           std::span<const std::string_view> accepted,
                                           KeyContext context, std::string_view type_name);

// The declared layer of a node type: none without a schema, a declaration or a layer.
std::optional<std::string> node_layer(const SchemaDefinition* schema, std::string_view node_type);

// Whether the declaration of the connection type asks for time stamps.
bool connection_auto_timestamp(const DirGraph& graph, std::string_view connection_type);

}  // namespace schema

}  // namespace tovlex
