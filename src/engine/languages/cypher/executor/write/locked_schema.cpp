/*
 * Tests a planned write against the node types, connection types and declared schema that the
 * graph holds, and throws at the first misfit. The validators share the small helpers above them,
 * which gather the known names for the error text and its suggestion. The node and property checks
 * look at the recorded property types first and turn to the declared schema for a name not
 * recorded there. An unknown type is refused for a new node or relationship but passed over for a
 * single property.
 */
#include "engine/languages/cypher/executor/write/locked_schema.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/datatypes/name_suggestion.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/declared_types.h"
#include "engine/graph/schema/type_counts.h"
#include "engine/languages/cypher/executor/write/constraint_checks.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

// Takes its argument by value, so callers move their list in and no second copy is made. Sorting
// gives the error texts a steady order.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> known_node_types(const DirGraph& graph) {
  std::vector<std::string> out;
  for (const auto& [type, props] : *graph.node_type_metadata) out.push_back(type);
  return out;  // the registry is an ordered map: already sorted
}

// The comparison is case-sensitive: "name" skips the property checks, while "Name" is looked up
// like any other property.
bool is_identity_name(std::string_view name) {
  return name == "id" || name == "title" || name == "name" || name == "type";
}

// Being noreturn lets callers use an iterator right after testing it against end(), with no return
// in between.
[[noreturn]] void schema_violation(std::string text) {
  throw EngineError::cypher_execution(std::move(text));
}

// The suggestion and the list of valid names come from the recorded properties only; names known
// just from the declared schema are not listed.
[[noreturn]] void unknown_locked_property(std::string_view type, std::string_view name,
                                           const TextMap& recorded) {
  std::vector<std::string> valid;
  for (const auto& [p, t] : recorded) valid.push_back(p);
  valid = sorted(std::move(valid));
  schema_violation(fmt::format("Schema violation: Unknown property '{}' on {}.{}\n  Valid properties: {}",
                               name, type, suggest_closest_name(name, valid), fmt::join(valid, ", ")));
}

}  // namespace

void validate_locked_property(const DirGraph& graph, std::string_view type,
                              std::string_view name, const Value& value) {
  // A Null is let through before the name is looked up, so setting an unknown property to Null
  // passes.
  if (is_identity_name(name) || value.is_null()) return;
  if (type == kSkillNodeType || type == kRecipeNodeType) return;
  const auto& registry = *graph.node_type_metadata;
  auto entry = registry.find(std::string(type));
  // A type the registry does not list is not checked here.
  if (entry == registry.end()) return;
  const TextMap& recorded = entry->second;
  // A null pointer stands for a graph without a declared schema. Otherwise it points into the
  // graph's own definition, which is not copied.
  const SchemaDefinition* schema = graph.schema_definition ? &*graph.schema_definition : nullptr;
  auto declared = recorded.find(std::string(name));
  if (declared == recorded.end()) {
    // A property that is declared but not yet recorded is accepted here on its name alone; its
    // value is not compared with a type.
    if (!schema_declares_property(type, name, schema)) unknown_locked_property(type, name, recorded);
    return;
  }
  // A PROPERTY TYPE constraint on the pair judges the value itself.
  if (declared_property_type(graph.constraint_stores().ddl_property_type_constraints, type, name))
    return;
  // Compares the kind of the value, not its content. This point is reached only for a recorded
  // property with no PROPERTY TYPE constraint.
  if (!value_matches_declared_type(value.tag(), declared->second))
    schema_violation(fmt::format("Schema violation: {}.{} expects {}, got {}.", type, name,
                                 canonical_declared_type(declared->second),
                                 schema_type_name(value.tag())));
}

// The order fixes which misfit is reported: first the type, then the properties in the order
// given, then the required fields. A node with both a wrong value and a missing field fails on the
// value.
void validate_locked_node(const DirGraph& graph, std::string_view type,
                          const std::vector<std::pair<std::string, Value>>& properties) {
  // The graph's skill and recipe nodes are its own, not user types the lock guards.
  if (type == kSkillNodeType || type == kRecipeNodeType) return;
  const auto& registry = *graph.node_type_metadata;
  auto entry = registry.find(std::string(type));
  if (entry == registry.end()) {
    const std::vector<std::string> known = known_node_types(graph);
    schema_violation(fmt::format("Schema violation: Unknown node type '{}'.{}\n  Valid types: {}", type,
                          suggest_closest_name(type, known), fmt::join(known, ", ")));
  }
  const TextMap& recorded = entry->second;
  for (const auto& [name, value] : properties) {
    // A Null passes here, but it does not satisfy a required field further down.
    if (is_identity_name(name) || value.is_null()) continue;
    if (auto it = recorded.find(name); it != recorded.end()) {
      if (!value_matches_declared_type(value.tag(), it->second))
        schema_violation(fmt::format("Schema violation: {}.{} expects {}, got {}.", type, name,
                              canonical_declared_type(it->second), value.type_name()));
      continue;
    }
    if (schema_declares_property(type, name,
                                 graph.schema_definition ? &*graph.schema_definition : nullptr))
      continue;
    unknown_locked_property(type, name, recorded);
  }
  // Required fields come only from the declared schema, so without one, or without an entry for
  // the type, the check ends here.
  if (!graph.schema_definition) return;
  auto schema = graph.schema_definition->node_schemas.find(std::string(type));
  if (schema == graph.schema_definition->node_schemas.end()) return;
  for (const std::string& field : schema->second.required_fields) {
    // Callers have taken identity entries out of `properties`, so a required "title" would look
    // missing if it were tested.
    if (is_identity_name(field)) continue;
    auto it = std::find_if(properties.begin(), properties.end(),
                           [&](const auto& p) { return p.first == field; });
    // A field given as Null counts as missing: with age required, a node created with age: null is
    // refused.
    if (it != properties.end() && !it->second.is_null()) continue;
    std::vector<std::string> provided;
    for (const auto& [p, v] : properties) provided.push_back(p);
    provided = sorted(std::move(provided));
    schema_violation(fmt::format("Schema violation: {} nodes require '{}'. Properties provided: {}.", type,
                          field,
                          provided.empty() ? std::string("(none)")
                                           : fmt::format("{}", fmt::join(provided, ", "))));
  }
}

// Tests the connection type, then the source type, the target type, and last whether the
// connection type allows them.
void validate_locked_relationship(const DirGraph& graph, std::string_view connection_type,
                                  std::string_view source_type, std::string_view target_type) {
  const auto& connections = *graph.connection_type_metadata;
  auto meta = connections.find(std::string(connection_type));
  if (meta == connections.end()) {
    std::vector<std::string> known;
    for (const auto& [name, m] : connections) known.push_back(name);
    schema_violation(fmt::format("Schema violation: Unknown edge type '{}'.{}\n  Valid edge types: {}",
                          connection_type, suggest_closest_name(connection_type, known),
                          fmt::join(known, ", ")));
  }
  const std::vector<std::string> known_types = known_node_types(graph);
  const auto known = [&](std::string_view t) {
    return graph.node_type_metadata->contains(std::string(t));
  };
  // Comes before the test of the allowed ends, so a misspelled type gets a suggestion and not the
  // list of what the edge connects.
  if (!known(source_type))
    schema_violation(fmt::format("Schema violation: Unknown source node type '{}' for {} edge.{}",
                          source_type, connection_type,
                          suggest_closest_name(source_type, known_types)));
  if (!known(target_type))
    schema_violation(fmt::format("Schema violation: Unknown target node type '{}' for {} edge.{}",
                          target_type, connection_type,
                          suggest_closest_name(target_type, known_types)));
  const ConnectionTypeMetadata& m = meta->second;
  // The two ends are tested apart from each other, not as a pair. With sources Person and Company
  // and targets City and Person, Company -> Person passes.
  if (!m.source_types.contains(std::string(source_type)) ||
      !m.target_types.contains(std::string(target_type)))
    schema_violation(fmt::format("Schema violation: {} edges connect {} -> {}, not {} -> {}.",
                          connection_type, fmt::join(m.source_types, "|"),
                          fmt::join(m.target_types, "|"), source_type, target_type));
}

}  // namespace tovlex::cypher
