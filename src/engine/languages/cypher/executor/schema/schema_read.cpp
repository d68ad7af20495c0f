// SHOW statements: one binding row per listed item, one projected value per column.
#include "engine/languages/cypher/executor/schema/schema_read.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/csv_output.h"
#include "engine/languages/cypher/executor/scalar_functions/catalogue.h"
#include "engine/languages/cypher/executor/write/constraint_checks.h"
#include "engine/languages/cypher/executor/write/constraint_declarations.h"
#include "engine/util/error.h"

namespace tovlex::cypher::schema_ddl {
namespace {

constexpr std::string_view kMisroutedMutation =
    "internal: a schema mutation reached the read engine; is_schema_read must gate it";

constexpr std::array<std::string_view, 9> kIndexColumns = {
    "name", "type", "entityType", "labelsOrTypes", "properties",
    "state", "stale", "delta", "unembedded"};
constexpr std::array<std::string_view, 6> kConstraintColumns = {
    "name", "type", "entityType", "labelsOrTypes", "properties", "propertyType"};
constexpr std::array<std::string_view, 5> kFunctionYields = {"name", "category", "description",
                                                             "signature", "aliases"};
constexpr std::array<std::string_view, 3> kFunctionDefaults = {"name", "category", "description"};
constexpr std::array<std::string_view, 5> kProcedureYields = {"name", "description", "mode",
                                                              "worksOnSystem", "signature"};
constexpr std::array<std::string_view, 4> kProcedureDefaults = {"name", "description", "mode",
                                                                "worksOnSystem"};
constexpr std::array<std::string_view, 11> kOntologyColumns = {
    "kind", "name", "is_a", "abstract", "domain", "range", "required_properties",
    "property_types", "enforcement", "exempt", "description"};

Value string_list(const std::vector<std::string>& items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const std::string& s : items) out.push_back(Value::string(s));
  return Value::list(std::move(out));
}

Value optional_string(const std::optional<std::string>& s) {
  return s ? Value::string(*s) : Value::null();
}

template <std::size_t N>
std::vector<std::string> column_names(const std::array<std::string_view, N>& names) {
  return {names.begin(), names.end()};
}

// Appends a column unless a yielded item already gave it: the row keeps one binding per name
// (the later value), and the table must not list a name its rows hold once.
void add_column(std::vector<std::string>& columns, std::string name) {
  if (std::find(columns.begin(), columns.end(), name) == columns.end())
    columns.push_back(std::move(name));
}

// One row from values given in column order; a name bound twice keeps the later value.
ResultRow row_of(const std::vector<std::string>& columns, std::vector<Value> values) {
  ResultRow row;
  for (std::size_t i = 0; i < columns.size(); ++i) row.bind_value(columns[i], std::move(values[i]));
  return row;
}

// The yielded columns (alias or name, in the order written), after checking every name
// against what the statement offers.
template <std::size_t N>
std::vector<std::pair<std::string, std::string>> yielded_columns(
    std::string_view statement, const std::vector<YieldItem>& items,
    const std::array<std::string_view, N>& available) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const YieldItem& item : items) {
    if (std::find(available.begin(), available.end(), item.name) == available.end()) {
      throw EngineError::cypher_execution(fmt::format("{} does not yield '{}'. Available: {}",
                                                      statement, item.name,
                                                      fmt::join(available, ", ")));
    }
    out.emplace_back(item.alias ? *item.alias : item.name, item.name);
  }
  return out;
}

// ---- SHOW INDEXES -------------------------------------------------------------------------------

struct IndexListing {
  std::string name;
  std::string type;
  std::string label;
  std::vector<std::string> properties;
};

RowSet show_indexes(const DirGraph& graph) {
  std::vector<IndexListing> listing;
  for (const auto& [key, layer] : graph.property_indices)
    listing.push_back({ddl_index_name(key.first, {key.second}), "PROPERTY", key.first, {key.second}});
  for (const auto& [key, layer] : graph.composite_indices)
    listing.push_back({ddl_index_name(key.first, key.second), "PROPERTY", key.first, key.second});
  for (const auto& [key, layer] : graph.range_indices)
    listing.push_back({ddl_index_name(key.first, {key.second}), "RANGE", key.first, {key.second}});
  // The layers live in hash maps: sort so the listing is the same in every process.
  std::sort(listing.begin(), listing.end(), [](const IndexListing& a, const IndexListing& b) {
    return std::tie(a.name, a.type) < std::tie(b.name, b.type);
  });
  RowSet out;
  out.columns = column_names(kIndexColumns);
  for (const IndexListing& index : listing) {
    out.rows.push_back(row_of(
        out.columns,
        {Value::string(index.name), Value::string(index.type), Value::string("NODE"),
         string_list({index.label}), string_list(index.properties), Value::string("ONLINE"),
         Value::null(), Value::null(), Value::null()}));
  }
  return out;
}

// ---- SHOW CONSTRAINTS ---------------------------------------------------------------------------

struct ConstraintListing {
  std::string name;
  std::string type;
  bool relationship = false;
  std::string label;
  std::vector<std::string> properties;
  std::optional<PropertyType> property_type;
};

// The name a declaration was given, or its descriptor when it was declared without one.
std::string listed_name(const ConstraintStores* stores, ConstraintKind kind, bool relationship,
                        const std::string& label, const std::vector<std::string>& properties) {
  if (stores != nullptr) {
    std::vector<std::string> wanted = properties;
    std::sort(wanted.begin(), wanted.end());
    const ConstraintEntity entity =
        relationship ? ConstraintEntity::Relationship : ConstraintEntity::Node;
    for (const auto& [name, named] : stores->constraint_names) {
      std::vector<std::string> have = named.properties;
      std::sort(have.begin(), have.end());
      // A unique constraint whose properties are all required as well is listed as a key,
      // whichever of the two forms it was declared and named in.
      const bool same_kind = named.kind == kind || (kind == ConstraintKind::NodeKey &&
                                                    named.kind == ConstraintKind::Unique);
      if (same_kind && named.entity == entity && named.node_type == label && have == wanted)
        return name;
    }
  }
  return constraint_target_text(label, properties);
}

void add_type_rows(std::vector<ConstraintListing>& out, const ConstraintStores* stores,
                   const PropertyTypeConstraints& declared, bool relationship) {
  for (const auto& [label, properties] : declared) {
    for (const auto& [property, type] : properties) {
      out.push_back({listed_name(stores, ConstraintKind::PropertyType, relationship, label,
                                 {property}),
                     relationship ? "RELATIONSHIP_PROPERTY_TYPE" : "NODE_PROPERTY_TYPE",
                     relationship, label, {property}, type});
    }
  }
}

RowSet show_constraints(const DirGraph& graph, const ConstraintStores* stores) {
  std::vector<ConstraintListing> listing;
  // The primary key a schema declares for a node type is a node key.
  if (graph.schema_definition) {
    for (const auto& [type, schema] : graph.schema_definition->node_schemas) {
      if (!schema.primary_key) continue;
      listing.push_back({listed_name(stores, ConstraintKind::NodeKey, false, type,
                                     {*schema.primary_key}),
                         "NODE_KEY", false, type, {*schema.primary_key}, std::nullopt});
    }
  }
  if (stores != nullptr) {
    for (const auto& [label, properties] : stores->ddl_unique_constraints) {
      // Unique and every property required: declared as (or equivalent to) a node key.
      const bool key = std::all_of(properties.begin(), properties.end(), [&](const auto& p) {
        return stores->ddl_not_null_constraints.contains(TypePropertyKey{label, p});
      });
      const ConstraintKind kind = key ? ConstraintKind::NodeKey : ConstraintKind::Unique;
      listing.push_back({listed_name(stores, kind, false, label, properties),
                         key ? "NODE_KEY" : "UNIQUENESS", false, label, properties,
                         std::nullopt});
    }
    for (const auto& [label, property] : stores->ddl_not_null_constraints) {
      listing.push_back({listed_name(stores, ConstraintKind::NotNull, false, label, {property}),
                         "NODE_PROPERTY_EXISTENCE", false, label, {property}, std::nullopt});
    }
    add_type_rows(listing, stores, stores->ddl_property_type_constraints, false);
    for (const auto& [type, property] : stores->rel_ddl_not_null_constraints) {
      listing.push_back({listed_name(stores, ConstraintKind::NotNull, true, type, {property}),
                         "RELATIONSHIP_PROPERTY_EXISTENCE", true, type, {property},
                         std::nullopt});
    }
    add_type_rows(listing, stores, stores->rel_ddl_property_type_constraints, true);
  }
  RowSet out;
  out.columns = column_names(kConstraintColumns);
  for (ConstraintListing& c : listing) {
    out.rows.push_back(row_of(
        out.columns,
        {Value::string(c.name), Value::string(c.type),
         Value::string(c.relationship ? "RELATIONSHIP" : "NODE"), string_list({c.label}),
         string_list(c.properties),
         c.property_type ? Value::string(property_type_display(*c.property_type))
                         : Value::null()}));
  }
  return out;
}

// ---- SHOW FUNCTIONS -----------------------------------------------------------------------------

Value function_field(const FunctionCatalogueEntry& entry, std::string_view field) {
  if (field == "name") return Value::string(entry.name);
  if (field == "category") return Value::string(entry.category);
  if (field == "description") return Value::string(entry.description);
  if (field == "signature") return Value::string(entry.signature);
  std::vector<Value> aliases;
  for (std::string_view alias : entry.aliases()) aliases.push_back(Value::string(alias));
  return Value::list(std::move(aliases));
}

RowSet show_functions(const SchemaCommand::ShowFunctions& show) {
  std::vector<std::pair<std::string, std::string>> columns;
  if (show.yield_items.empty()) {
    for (std::string_view c : kFunctionDefaults) columns.emplace_back(c, c);
  } else {
    columns = yielded_columns("SHOW FUNCTIONS", show.yield_items, kFunctionYields);
  }
  RowSet out;
  for (const auto& [column, field] : columns) add_column(out.columns, column);
  for (const FunctionCatalogueEntry* entry : function_catalogue_by_name()) {
    ResultRow row;
    for (const auto& [column, field] : columns) row.bind_value(column, function_field(*entry, field));
    out.rows.push_back(std::move(row));
  }
  return out;
}

// ---- SHOW PROCEDURES ----------------------------------------------------------------------------

RowSet show_procedures(const SchemaCommand::ShowProcedures& show) {
  RowSet out;
  if (show.yield_items.empty()) {
    out.columns = column_names(kProcedureDefaults);
  } else {
    for (auto& [column, field] : yielded_columns("SHOW PROCEDURES", show.yield_items,
                                                 kProcedureYields))
      add_column(out.columns, std::move(column));
  }
  // No procedure is callable in this build yet, so the listing has its columns and no rows.
  return out;
}

// ---- SHOW ONTOLOGY ------------------------------------------------------------------------------

std::string enforcement_summary(EnforcementLevel level, const EnforcementOverrides& overrides) {
  std::string out(enforcement_level_name(level));
  if (overrides.empty()) return out;
  out += "; ";
  bool first = true;
  for (const auto& [check, override_level] : overrides) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}={}", check, enforcement_level_name(override_level));
  }
  return out;
}

Value type_map(const TextMap& types) {
  std::vector<PropEntry> entries;
  for (const auto& [property, type] : types) entries.push_back({property, Value::string(type)});
  return Value::map(std::move(entries));
}

RowSet show_ontology(const DirGraph& graph) {
  RowSet out;
  out.columns = column_names(kOntologyColumns);
  if (!graph.ontology) return out;
  const OntologyStore& store = *graph.ontology;
  for (const auto& [name, decl] : store.classes) {
    out.rows.push_back(row_of(
        out.columns,
        {Value::string("class"), Value::string(name), optional_string(decl.is_a),
         Value::boolean(decl.abstract), Value::null(), Value::null(),
         string_list(decl.required_properties), type_map(decl.property_types),
         Value::string(enforcement_summary(decl.enforcement, decl.enforcement_overrides)),
         Value::null(), optional_string(decl.description)}));
  }
  for (const auto& [name, decl] : store.relationships) {
    const std::map<std::string, std::vector<std::string>> exempt(decl.exempt.begin(),
                                                                 decl.exempt.end());
    out.rows.push_back(row_of(
        out.columns,
        {Value::string("relationship"), Value::string(name), Value::null(), Value::null(),
         optional_string(decl.domain), optional_string(decl.range),
         string_list(decl.required_properties), type_map(decl.property_types),
         Value::string(enforcement_summary(decl.enforcement, decl.enforcement_overrides)),
         optional_string(format_keyed_lists(exempt)), optional_string(decl.description)}));
  }
  return out;
}

}  // namespace

bool is_schema_read(const SchemaCommand& command) {
  if (const auto* c = std::get_if<SchemaCommand::Constraint>(&command.kind))
    return std::holds_alternative<ConstraintCommand::Show>(c->command.kind);
  return std::holds_alternative<SchemaCommand::ShowOntology>(command.kind) ||
         std::holds_alternative<SchemaCommand::ShowIndexes>(command.kind) ||
         std::holds_alternative<SchemaCommand::ShowProcedures>(command.kind) ||
         std::holds_alternative<SchemaCommand::ShowFunctions>(command.kind);
}

RowSet run_schema_read(const DirGraph& graph, const SchemaCommand& command,
                       const ConstraintStores* constraints) {
  if (!is_schema_read(command)) throw EngineError::cypher_execution(std::string(kMisroutedMutation));
  return std::visit(
      [&](const auto& c) -> RowSet {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, SchemaCommand::ShowIndexes>) {
          return show_indexes(graph);
        } else if constexpr (std::is_same_v<C, SchemaCommand::ShowFunctions>) {
          return show_functions(c);
        } else if constexpr (std::is_same_v<C, SchemaCommand::ShowProcedures>) {
          return show_procedures(c);
        } else if constexpr (std::is_same_v<C, SchemaCommand::ShowOntology>) {
          return show_ontology(graph);
        } else if constexpr (std::is_same_v<C, SchemaCommand::Constraint>) {
          return show_constraints(graph, constraints);
        } else {
          throw EngineError::cypher_execution(std::string(kMisroutedMutation));
        }
      },
      command.kind);
}

}  // namespace tovlex::cypher::schema_ddl
