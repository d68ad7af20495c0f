/*
 * Reads a dictionary-shaped value into a schema of node and connection declarations, stopping at
 * the first malformed part. Each level follows the same path: the value must be a map, its keys
 * are checked against a fixed list, and then the known entries are read one by one into a fresh
 * record. Errors travel upwards as return values, and the half-filled record is dropped on the
 * way. Entries that are absent leave their field at its default. Two lookups at the end of the
 * schema namespace read an installed schema and do no parsing.
 */
#include "engine/graph/schema/schema_definition_parse.h"

#include <fmt/format.h>

#include "engine/datatypes/name_suggestion.h"
#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/and_list.h"

namespace tovlex {

namespace {

using ParseKind = SchemaParseError::Kind;

// These lists decide which keys check_keys lets through, and their order is the order in which
// error messages name them. A new key needs both an entry here and a branch in the matching parse
// function; with the entry alone it would be accepted and ignored.
constexpr std::string_view kTopLevelKeys[] = {"nodes", "connections"};
constexpr std::string_view kNodeKeys[] = {"required", "optional", "types",         "primary_key",
                                          "unique",   "layer",    "auto_timestamp"};
constexpr std::string_view kConnectionKeys[] = {"source",         "target",
                                                "cardinality",    "required_properties",
                                                "property_types", "auto_timestamp"};

// Takes the kind first for readability at the call, while the struct stores the message first; the
// braces below follow the order of the struct.
SchemaParseError parse_failure(ParseKind kind, std::string message) {
  return SchemaParseError{std::move(message), kind};
}

std::string_view value_kind_name(const Value& v) { return v.type_name(); }

// A null result means the key is absent, which the callers treat as "not declared", except for
// source and target.
const Value* find_entry(const PropMap& map, std::string_view key) { return map.get(key); }

// A type map (types, property_types) read into `target`.
std::optional<SchemaParseError> parse_type_map(const Value& value, std::string_view field,
                                               TextMap& target) {
  // On failure `target` may already hold the entries before the bad one. That does no harm because
  // the callers return the error and drop the record that owns it. An empty map is accepted and
  // adds nothing.
  if (!value.is_map()) return parse_failure(ParseKind::WrongType, fmt::format("{} must be a dictionary", field));
  for (const PropEntry& e : *value.as_map()) {
    if (!e.value.is_string()) {
      return parse_failure(ParseKind::WrongType, fmt::format("{} entry '{}' must name a type as a string, got {}",
                                               field, e.name, value_kind_name(e.value)));
    }
    target.insert_or_assign(std::string(e.name), std::string(e.value.as_str()));
  }
  return std::nullopt;
}

// The unique tuples of a declaration: a name, a list of names, or a list of name lists.
std::optional<std::vector<TextList>> unique_tuples(const Value& value) {
  // A single name becomes one tuple of one: 'email' gives [['email']].
  if (value.is_string()) return std::vector<TextList>{TextList{std::string(value.as_str())}};
  if (!value.is_list()) return std::nullopt;
  // A flat list means several separate one-property tuples, not one combined tuple: ['email',
  // 'code'] gives [['email'], ['code']]. An empty list also ends here, since it counts as a list
  // of strings, and gives no tuples.
  if (std::optional<std::vector<std::string>> names = value_as_string_list(value)) {
    std::vector<TextList> out;
    for (std::string& n : *names) out.push_back(TextList{std::move(n)});
    return out;
  }
  std::vector<TextList> out;
  // Reached when at least one item is not a string, so now each item has to be a list of names:
  // [['first', 'last']] gives one tuple of two. A mix such as ['email', ['first', 'last']] fails
  // on its first item. An inner empty list passes here and is refused by the caller.
  for (const Value& item : value.as_list()) {
    std::optional<std::vector<std::string>> tuple = value_as_string_list(item);
    if (!tuple) return std::nullopt;
    out.push_back(std::move(*tuple));
  }
  return out;
}

// Reads the declaration of one node type. The order of the blocks fixes which error is reported
// when several entries are bad: an unknown key comes before all of them, then required, optional,
// types and so on down.
std::variant<NodeSchemaDefinition, SchemaParseError> parse_node_declaration(
    std::string_view type, const Value& value) {
  if (!value.is_map()) {
    return parse_failure(ParseKind::WrongType,
                fmt::format("Schema for node type '{}' must be a dictionary", type));
  }
  const PropMap& map = *value.as_map();
  // Checked before any entry is read, so a misspelt key is reported rather than silently taken for
  // an absent one.
  if (auto bad = schema::check_keys(map, kNodeKeys, schema::KeyContext::NodeDeclaration, type))
    return std::move(*bad);
  NodeSchemaDefinition d;
  if (const Value* v = find_entry(map, "required")) {
    std::optional<std::vector<std::string>> names = value_as_string_list(*v);
    if (!names) {
      return parse_failure(ParseKind::WrongType,
                  fmt::format("required for node type '{}' must be a list of property names", type));
    }
    d.required_fields = std::move(*names);
  }
  if (const Value* v = find_entry(map, "optional")) {
    std::optional<std::vector<std::string>> names = value_as_string_list(*v);
    if (!names) {
      return parse_failure(ParseKind::WrongType,
                  fmt::format("optional for node type '{}' must be a list of property names", type));
    }
    d.optional_fields = std::move(*names);
  }
  if (const Value* v = find_entry(map, "types")) {
    if (auto bad = parse_type_map(*v, "types", d.field_types)) return std::move(*bad);
  }
  if (const Value* v = find_entry(map, "primary_key")) {
    if (!v->is_string()) {
      return parse_failure(ParseKind::WrongType, fmt::format("primary_key for node type '{}' must be a property "
                                               "name as a string, got {}",
                                               type, value_kind_name(*v)));
    }
    // The shape is right but the content is not, hence BadValue here and WrongType just above. The
    // same split is used for layer.
    if (v->as_str().empty()) {
      return parse_failure(ParseKind::BadValue,
                  fmt::format("primary_key for node type '{}' must name a property.", type));
    }
    d.primary_key = std::string(v->as_str());
  }
  if (const Value* v = find_entry(map, "unique")) {
    std::optional<std::vector<TextList>> tuples = unique_tuples(*v);
    if (!tuples) {
      return parse_failure(ParseKind::BadValue,
                  fmt::format("unique for node type '{}' must be a property name, a list of "
                              "property names, or a list of property tuples — e.g. 'email', "
                              "['email'], or [['first', 'last']].",
                              type));
    }
    // unique_tuples lets an inner empty list through, so [['email'], []] is caught here. An empty
    // outer list has nothing to loop over and declares no unique tuples.
    for (const TextList& t : *tuples) {
      if (t.empty()) {
        return parse_failure(ParseKind::BadValue,
                    fmt::format("unique for node type '{}' contains an empty property tuple.", type));
      }
    }
    d.unique = std::move(*tuples);
  }
  if (const Value* v = find_entry(map, "layer")) {
    if (!v->is_string()) {
      return parse_failure(ParseKind::WrongType, fmt::format("layer for node type '{}' must be a string, got {}",
                                               type, value_kind_name(*v)));
    }
    // The comparison is exact, so 'Managed' is refused.
    if (v->as_str() != "managed" && v->as_str() != "runtime") {
      return parse_failure(ParseKind::BadValue,
                  fmt::format("layer for node type '{}' must be 'managed' or 'runtime'. Got '{}'.",
                              type, v->as_str()));
    }
    d.layer = std::string(v->as_str());
  }
  if (const Value* v = find_entry(map, "auto_timestamp")) {
    if (!v->is_boolean()) {
      return parse_failure(ParseKind::WrongType,
                  fmt::format("auto_timestamp for node type '{}' must be true or false, got {}",
                              type, value_kind_name(*v)));
    }
    d.auto_timestamp = v->as_bool();
  }
  return d;
}

// Reads source or target, the two entries a connection cannot do without. This is the one place
// where an absent key is an error, and it is reported as UnknownKey.
std::variant<std::string, SchemaParseError> endpoint_type(std::string_view type, const PropMap& map,
                                                          std::string_view field) {
  const Value* v = find_entry(map, field);
  if (v == nullptr) {
    return parse_failure(ParseKind::UnknownKey,
                fmt::format("Connection '{}' missing required '{}' field", type, field));
  }
  if (!v->is_string()) {
    return parse_failure(ParseKind::WrongType,
                fmt::format("Connection '{}' field '{}' must name a node type as a string, got {}",
                            type, field, value_kind_name(*v)));
  }
  return std::string(v->as_str());
}

// Works like parse_node_declaration, but with two mandatory entries. Source is read before target,
// so an empty declaration {} is refused for its missing 'source'.
std::variant<ConnectionSchemaDefinition, SchemaParseError> parse_connection_declaration(
    std::string_view type, const Value& value) {
  if (!value.is_map()) {
    return parse_failure(ParseKind::WrongType,
                fmt::format("Schema for connection type '{}' must be a dictionary", type));
  }
  const PropMap& map = *value.as_map();
  if (auto bad = schema::check_keys(map, kConnectionKeys, schema::KeyContext::ConnectionDeclaration,
                                    type))
    return std::move(*bad);
  ConnectionSchemaDefinition d;
  auto source = endpoint_type(type, map, "source");
  if (auto* bad = std::get_if<SchemaParseError>(&source)) return std::move(*bad);
  d.source_type = std::get<std::string>(std::move(source));
  auto target = endpoint_type(type, map, "target");
  if (auto* bad = std::get_if<SchemaParseError>(&target)) return std::move(*bad);
  d.target_type = std::get<std::string>(std::move(target));
  // Only the shape is checked here; the text is stored as written.
  if (const Value* v = find_entry(map, "cardinality")) {
    if (!v->is_string()) {
      return parse_failure(ParseKind::WrongType,
                  fmt::format("cardinality for connection type '{}' must be a string", type));
    }
    d.cardinality = std::string(v->as_str());
  }
  if (const Value* v = find_entry(map, "auto_timestamp")) {
    if (!v->is_boolean()) {
      return parse_failure(ParseKind::WrongType,
                  fmt::format("auto_timestamp for connection type '{}' must be true or false, got {}",
                              type, value_kind_name(*v)));
    }
    d.auto_timestamp = v->as_bool();
  }
  if (const Value* v = find_entry(map, "required_properties")) {
    std::optional<std::vector<std::string>> names = value_as_string_list(*v);
    if (!names) {
      return parse_failure(ParseKind::WrongType, fmt::format("required_properties for connection type '{}' must "
                                               "be a list of property names",
                                               type));
    }
    d.required_properties = std::move(*names);
  }
  if (const Value* v = find_entry(map, "property_types")) {
    // The message of parse_type_map names the field and the entry but not the connection type.
    if (auto bad = parse_type_map(*v, "property_types", d.property_types)) return std::move(*bad);
  }
  return d;
}

}  // namespace

// The result is all or nothing: ['a', 1] gives none, not ['a']. An empty list gives an empty
// vector, which callers must keep apart from none, because none makes them report an error.
std::optional<std::vector<std::string>> value_as_string_list(const Value& value) {
  if (!value.is_list()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.as_list().size());
  for (const Value& item : value.as_list()) {
    if (!item.is_string()) return std::nullopt;
    out.emplace_back(item.as_str());
  }
  return out;
}

std::string join_quoted_names(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += and_list_separator(i, names.size());
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

namespace schema {

// Stops at the first unaccepted key and picks the most helpful message for it. A close match among
// the accepted keys wins over the text for the context, so the switch is reached only when there
// is no suggestion. An empty map passes.
std::optional<SchemaParseError> check_keys(const PropMap& map,
                                           std::span<const std::string_view> accepted,
                                           KeyContext context, std::string_view type_name) {
  for (const PropEntry& e : map) {
    const std::string_view key = e.name;
    if (std::find(accepted.begin(), accepted.end(), key) != accepted.end()) continue;
    const std::vector<std::string> candidates(accepted.begin(), accepted.end());
    const std::string suggestion = cypher::suggest_closest_name(key, candidates);
    if (!suggestion.empty()) {
      // The suggestion follows the full stop directly, so any space between them has to come from
      // the suggestion itself.
      return parse_failure(ParseKind::UnknownKey, fmt::format("Unknown schema key '{}'.{}", key, suggestion));
    }
    const std::string joined = join_quoted_names(accepted);
    switch (context) {
      case KeyContext::TopLevel:
        // A map under an unknown top-level key looks like a node type declared without its
        // wrapper. For {'Person': {}} the message shows define_schema({'nodes': {'Person':
        // {...}}}); the doubled braces in the format string print as single ones.
        if (e.value.is_map()) {
          return parse_failure(ParseKind::UnknownKey,
                      fmt::format("Schema key '{}' is not a top-level schema key. Node types go "
                                  "inside a 'nodes' wrapper: define_schema({{'nodes': {{'{}': "
                                  "{{...}}}}}}). Top-level keys are {}.",
                                  key, key, joined));
        }
        return parse_failure(ParseKind::UnknownKey,
                    fmt::format("Unknown top-level schema key '{}'. Expected {}.", key, joined));
      // Both kinds of declaration share one text, and only the words before the type name differ.
      case KeyContext::NodeDeclaration:
      case KeyContext::ConnectionDeclaration:
        return parse_failure(ParseKind::UnknownKey,
                    fmt::format("Unknown key '{}' in the declaration for {} '{}'. Accepted keys "
                                "are {}.",
                                key,
                                context == KeyContext::NodeDeclaration ? "node type"
                                                                        : "connection type",
                                type_name, joined));
    }
  }
  return std::nullopt;
}

// Returns a copy of the text, so the result does not depend on the schema staying alive.
std::optional<std::string> node_layer(const SchemaDefinition* schema, std::string_view node_type) {
  if (schema == nullptr) return std::nullopt;
  auto it = schema->node_schemas.find(std::string(node_type));
  if (it == schema->node_schemas.end()) return std::nullopt;
  return it->second.layer;
}

// An undeclared connection type, an entry left out and an explicit false all give false. The test
// against end() must stay first, since it guards the read of the entry.
bool connection_auto_timestamp(const DirGraph& graph, std::string_view connection_type) {
  if (!graph.schema_definition) return false;
  const auto& connections = graph.schema_definition->connection_schemas;
  auto it = connections.find(std::string(connection_type));
  return it != connections.end() && it->second.auto_timestamp == std::optional<bool>(true);
}

}  // namespace schema

// Nodes are parsed completely before connections, so a bad node declaration is reported even when
// a connection is bad too. An empty dictionary is valid and gives a schema that declares nothing.
std::variant<SchemaDefinition, SchemaParseError> schema_definition_from_dict(const Value& value) {
  if (!value.is_map()) {
    return parse_failure(ParseKind::WrongType,
                fmt::format("schema must be a dictionary with 'nodes' and/or 'connections' keys, "
                            "got {}",
                            value_kind_name(value)));
  }
  const PropMap& top = *value.as_map();
  // The type name is empty because the top-level messages do not use it.
  if (auto bad = schema::check_keys(top, kTopLevelKeys, schema::KeyContext::TopLevel, ""))
    return std::move(*bad);
  SchemaDefinition schema;
  // A nodes or connections value that is not a dictionary declares nothing.
  if (const Value* nodes = find_entry(top, "nodes"); nodes != nullptr && nodes->is_map()) {
    for (const PropEntry& e : *nodes->as_map()) {
      auto parsed = parse_node_declaration(e.name, e.value);
      // Returning here drops `schema` with the declarations read so far, so the caller gets either
      // the whole schema or one error.
      if (auto* bad = std::get_if<SchemaParseError>(&parsed)) return std::move(*bad);
      schema.node_schemas.insert_or_assign(std::string(e.name),
                                           std::get<NodeSchemaDefinition>(std::move(parsed)));
    }
  }
  if (const Value* connections = find_entry(top, "connections");
      connections != nullptr && connections->is_map()) {
    for (const PropEntry& e : *connections->as_map()) {
      auto parsed = parse_connection_declaration(e.name, e.value);
      if (auto* bad = std::get_if<SchemaParseError>(&parsed)) return std::move(*bad);
      // The variant is known to hold a declaration at this point, as the error case has returned,
      // so std::get cannot throw.
      schema.connection_schemas.insert_or_assign(
          std::string(e.name), std::get<ConnectionSchemaDefinition>(std::move(parsed)));
    }
  }
  return schema;
}

}  // namespace tovlex
