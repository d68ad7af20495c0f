#include "engine/mutation/schema_install.h"

#include <algorithm>
#include <map>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "engine/formats/json/json_sink.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_payloads.h"
#include "engine/graph/storage/wal_record.h"
#include "engine/graph/schema/property_shape_text.h"
#include "engine/graph/schema/schema_keys.h"
#include "engine/languages/cypher/executor/write/constraint_declarations.h"
#include "engine/util/utf8.h"

namespace tovlex::schema {

namespace {

bool starts_structured(std::string_view text) {
  return text.starts_with("list<") || text.starts_with("map{");
}

std::string shape_key(std::string_view type, std::string_view property) {
  std::string key(type);
  key += '\x1F';
  key += property;
  return key;
}

// The shapes of every structured node type text; throws the Schema error of the first bad one.
std::map<std::string, PropertyShape> collect_shapes(const SchemaDefinition& schema) {
  std::map<std::string, PropertyShape> shapes;
  for (const auto& [type, decl] : schema.node_schemas) {
    for (const auto& [property, text] : decl.field_types) {
      const std::string_view trimmed = trim_unicode_white_space(text);
      if (!starts_structured(trimmed)) continue;
      std::variant<PropertyShape, std::string> parsed = parse_property_shape_text(trimmed);
      if (auto* failed = std::get_if<std::string>(&parsed)) {
        throw EngineError::schema(
            fmt::format("define_schema types for {}.{}: {}", type, property, *failed));
      }
      shapes.insert_or_assign(shape_key(type, property), std::get<PropertyShape>(std::move(parsed)));
    }
  }
  return shapes;
}

bool ddl_declares_unique(const DirGraph& graph, std::string_view type,
                         const std::vector<std::string>& properties) {
  // The DDL store keeps each key's names sorted and once.
  std::vector<std::string> names = properties;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return graph.constraint_stores().ddl_unique_constraints.contains(
      cypher::UniqueIndexKey{std::string(type), std::move(names)});
}

// Builds and enforces the key over the existing nodes; the violation when they share a value.
std::optional<cypher::ConstraintViolationRecord> register_unique_constraint(
    DirGraph& graph, const UniquenessKey& key) {
  cypher::DeclarationOutcome out =
      cypher::build_unique_index(graph, graph.constraints_mut(), key.first, key.second);
  return std::move(out.violation);
}

}  // namespace

void retire_unique_key(DirGraph& graph, std::string_view node_type,
                       const std::vector<std::string>& properties) {
  if (ddl_declares_unique(graph, node_type, properties)) return;
  cypher::remove_unique_index(graph.constraints_mut(), node_type, properties);
}

namespace {

// A durable graph logs the schema an installation or a clear left, so a crash keeps it; other
// graphs keep it only through their next save.
void log_installed_schema(DirGraph& graph) {
  wal::SchemaDefinitionChange change;
  if (graph.schema_definition) {
    JsonTextSink sink(JsonTextSink::Layout::Compact);
    graph.schema_definition->write_json(sink);
    change.definition = sink.take();
  }
  record_change(graph.backend, std::move(change));
}

void install_unlogged(DirGraph& graph, const SchemaDefinition& incoming, bool replace) {
  SchemaDefinition to_install =
      replace ? incoming
              : merge(graph.schema_definition.value_or(SchemaDefinition{}), incoming);
  std::map<std::string, PropertyShape> shapes = collect_shapes(to_install);

  std::optional<SchemaDefinition> previous = std::move(graph.schema_definition);
  graph.schema_definition.reset();
  const std::vector<UniquenessKey> old_keys = uniqueness_keys(previous ? &*previous : nullptr);
  for (const UniquenessKey& key : old_keys) retire_unique_key(graph, key.first, key.second);

  graph.schema_definition = std::move(to_install);
  // A NOT NULL declared by DDL outlives every installation: it is folded into the new schema.
  const std::set<TypePropertyKey> not_null = graph.constraint_stores().ddl_not_null_constraints;
  for (const auto& [type, property] : not_null) cypher::add_required_property(graph, type, property);

  const std::vector<UniquenessKey> new_keys =
      uniqueness_keys(graph.schema_definition ? &*graph.schema_definition : nullptr);
  for (std::size_t i = 0; i < new_keys.size(); ++i) {
    std::optional<cypher::ConstraintViolationRecord> violation =
        register_unique_constraint(graph, new_keys[i]);
    if (!violation) continue;
    // The message names the kind under the schema that asked for the key.
    EngineError error =
        EngineError::constraint_creation_failed(cypher::fmt_constraint_violation(*violation));
    for (std::size_t j = 0; j < i; ++j) retire_unique_key(graph, new_keys[j].first, new_keys[j].second);
    graph.schema_definition = std::move(previous);
    for (const UniquenessKey& key : old_keys) (void)register_unique_constraint(graph, key);
    throw error;
  }
  graph.property_shapes = std::move(shapes);
  // The version step is the write prologue's (prepare_graph_for_write): one definition, one step.
}

}  // namespace

void install(DirGraph& graph, const SchemaDefinition& incoming, bool replace) {
  install_unlogged(graph, incoming, replace);
  log_installed_schema(graph);
}

void clear(DirGraph& graph) {
  try {
    install_unlogged(graph, SchemaDefinition{}, true);
  } catch (const EngineError&) {
    // An empty schema declares no key, so nothing can be refused.
  }
  if (graph.schema_definition && graph.schema_definition->node_schemas.empty() &&
      graph.schema_definition->connection_schemas.empty())
    graph.schema_definition.reset();
  log_installed_schema(graph);
}

}  // namespace tovlex::schema
