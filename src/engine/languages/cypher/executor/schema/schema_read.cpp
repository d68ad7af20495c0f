// SHOW statements: one binding row per listed item, one projected value per column.
#include "engine/languages/cypher/executor/schema/schema_read.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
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
#include "engine/graph/schema/index_listing.h"
#include "engine/languages/cypher/ast/procedure_catalogue.h"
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

Value optional_count(const std::optional<std::uint64_t>& n) {
  return n ? Value::int64(static_cast<std::int64_t>(*n)) : Value::null();
}

RowSet show_indexes(const DirGraph& graph) {
  RowSet out;
  out.columns = column_names(kIndexColumns);
  for (const IndexListingRow& index : index_listing_rows(graph)) {
    ResultRow row;
    for (auto& [column, value] : index_row_values(index))
      row.bind_value(std::string(column), std::move(value));
    out.rows.push_back(std::move(row));
  }
  return out;
}

// ---- SHOW CONSTRAINTS ---------------------------------------------------------------------------

RowSet show_constraints(const DirGraph& graph) {
  RowSet out;
  out.columns = column_names(kConstraintColumns);
  for (const ConstraintListingRow& c : constraint_listing_rows(graph)) {
    ResultRow row;
    for (auto& [column, value] : constraint_row_values(c))
      row.bind_value(std::string(column), std::move(value));
    out.rows.push_back(std::move(row));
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

// READ, WRITE or SCHEMA: a table procedure writes data, so does a state-changing embedding
// procedure (it changes stored vectors); the other state-changing procedures (change capture,
// text-index builds) change schema-like state.
std::string_view procedure_mode(const ProcedureInfo& procedure) {
  const std::string_view name = procedure.name;
  if (name.starts_with("table.")) return "WRITE";
  const ProcedureInfo* found = find_procedure(name);
  const bool mutating = found != nullptr && is_mutating_procedure(*found);
  if (!mutating) return "READ";
  for (std::string_view prefix :
       {"db.node_embeddings.", "db.relationship_embeddings.", "db.embeddings."}) {
    if (name.starts_with(prefix)) return "WRITE";
  }
  return "SCHEMA";
}

std::string procedure_signature(const ProcedureInfo& procedure) {
  std::vector<std::string> columns;
  columns.reserve(procedure.yield_columns.size());
  for (std::string_view column : procedure.yield_columns)
    columns.push_back(fmt::format("{} :: ANY?", column));
  return fmt::format("{}(config = {{}} :: MAP?) :: ({})", procedure.name, fmt::join(columns, ", "));
}

Value procedure_field(const ProcedureInfo& procedure, std::string_view field) {
  if (field == "name") return Value::string(std::string(procedure.name));
  if (field == "description") return Value::string(std::string(procedure.description));
  if (field == "mode") return Value::string(std::string(procedure_mode(procedure)));
  if (field == "worksOnSystem") return Value::boolean(false);
  return Value::string(procedure_signature(procedure));
}

RowSet show_procedures(const SchemaCommand::ShowProcedures& show) {
  std::vector<std::pair<std::string, std::string>> columns;
  if (show.yield_items.empty()) {
    for (std::string_view c : kProcedureDefaults) columns.emplace_back(c, c);
  } else {
    columns = yielded_columns("SHOW PROCEDURES", show.yield_items, kProcedureYields);
  }
  RowSet out;
  for (const auto& [column, field] : columns) add_column(out.columns, column);
  for (const ProcedureInfo& procedure : procedure_catalogue()) {
    ResultRow row;
    for (const auto& [column, field] : columns)
      row.bind_value(column, procedure_field(procedure, field));
    out.rows.push_back(std::move(row));
  }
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

namespace {

// A shorter text before every longer one it begins: plain byte order.
bool byte_less(std::string_view a, std::string_view b) noexcept { return a < b; }

std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

const NodeSchemaDefinition* node_schema_of(const DirGraph& graph, const std::string& label) {
  if (!graph.schema_definition) return nullptr;
  auto it = graph.schema_definition->node_schemas.find(label);
  return it == graph.schema_definition->node_schemas.end() ? nullptr : &it->second;
}

}  // namespace

std::string constraint_display_name(const DirGraph& graph, bool relationship, ConstraintKind kind,
                                    const std::string& label,
                                    const std::vector<std::string>& properties) {
  const ConstraintEntity entity =
      relationship ? ConstraintEntity::Relationship : ConstraintEntity::Node;
  const std::vector<std::string> wanted = sorted_unique(properties);
  // A key row stands for a unique constraint whose properties are also required, so a name
  // given to the key, else to the uniqueness, else to the existence declaration names it. Every
  // other row takes only a name given to its own kind: two constraints on one target keep their
  // own names, and the name a row shows is the one DROP CONSTRAINT removes it by.
  std::vector<ConstraintKind> accepted{kind};
  if (kind == ConstraintKind::NodeKey)
    accepted = {kind, ConstraintKind::Unique, ConstraintKind::NotNull};
  for (ConstraintKind wanted_kind : accepted) {
    // The registry is ordered by name, so the first match is the smallest.
    for (const auto& [name, named] : graph.constraint_stores().constraint_names) {
      if (named.entity != entity || named.kind != wanted_kind || named.node_type != label) continue;
      if (sorted_unique(named.properties) != wanted) continue;
      return name;
    }
  }
  return constraint_target_text(label, properties);
}

std::string constraint_listing_type(const ConstraintListingRow& row) {
  switch (row.kind) {
    case ConstraintKind::Unique:
      return row.relationship ? "RELATIONSHIP_UNIQUENESS" : "UNIQUENESS";
    case ConstraintKind::NotNull:
      return row.relationship ? "RELATIONSHIP_PROPERTY_EXISTENCE" : "NODE_PROPERTY_EXISTENCE";
    case ConstraintKind::NodeKey:
      return row.relationship ? "RELATIONSHIP_KEY" : "NODE_KEY";
    case ConstraintKind::PropertyType:
      return row.relationship ? "RELATIONSHIP_PROPERTY_TYPE" : "NODE_PROPERTY_TYPE";
  }
  return {};
}

std::vector<ConstraintListingRow> constraint_listing_rows(const DirGraph& graph) {
  const ConstraintStores& stores = graph.constraint_stores();
  std::vector<ConstraintListingRow> rows;
  std::set<TypePropertyKey> covered;

  // Unique constraints: a key when the one property is the declared key, or every property is
  // required as well.
  for (const auto& [key, index] : stores.unique_indexes) {
    const auto& [label, properties] = key;
    const NodeSchemaDefinition* schema = node_schema_of(graph, label);
    const std::optional<std::string> primary = schema ? schema->primary_key : std::nullopt;
    bool is_key = false;
    if (properties.size() == 1 && primary && properties.front() == *primary) {
      is_key = true;
    } else if (!properties.empty() && schema != nullptr) {
      is_key = std::all_of(properties.begin(), properties.end(), [&](const std::string& p) {
        return std::find(schema->required_fields.begin(), schema->required_fields.end(), p) !=
                   schema->required_fields.end() ||
               (primary && *primary == p);
      });
    }
    if (is_key) {
      for (const std::string& p : properties) covered.insert(TypePropertyKey{label, p});
    }
    const ConstraintKind kind = is_key ? ConstraintKind::NodeKey : ConstraintKind::Unique;
    rows.push_back({constraint_display_name(graph, false, kind, label, properties), label,
                    properties, false, kind, std::nullopt});
  }

  // Required node properties: each type's required fields and its declared key.
  if (graph.schema_definition) {
    std::vector<std::string> labels;
    for (const auto& [label, schema] : graph.schema_definition->node_schemas) labels.push_back(label);
    std::sort(labels.begin(), labels.end());
    for (const std::string& label : labels) {
      const NodeSchemaDefinition& schema = graph.schema_definition->node_schemas.at(label);
      std::vector<std::string> required(schema.required_fields.begin(),
                                        schema.required_fields.end());
      if (schema.primary_key) required.push_back(*schema.primary_key);
      required = sorted_unique(std::move(required));
      for (const std::string& p : required) {
        if (covered.contains(TypePropertyKey{label, p})) continue;
        const ConstraintKind kind = schema.primary_key && *schema.primary_key == p
                                        ? ConstraintKind::NodeKey
                                        : ConstraintKind::NotNull;
        rows.push_back({constraint_display_name(graph, false, kind, label, {p}), label, {p}, false,
                        kind, std::nullopt});
      }
    }
  }

  for (const auto& [label, declared] : stores.ddl_property_type_constraints) {
    for (const auto& [property, type] : declared) {
      rows.push_back({constraint_display_name(graph, false, ConstraintKind::PropertyType, label,
                                              {property}),
                      label, {property},
                      false, ConstraintKind::PropertyType, type});
    }
  }
  for (const auto& [type, property] : stores.rel_ddl_not_null_constraints) {
    rows.push_back({constraint_display_name(graph, true, ConstraintKind::NotNull, type, {property}), type,
                    {property}, true, ConstraintKind::NotNull, std::nullopt});
  }
  for (const auto& [type, declared] : stores.rel_ddl_property_type_constraints) {
    for (const auto& [property, ptype] : declared) {
      rows.push_back({constraint_display_name(graph, true, ConstraintKind::PropertyType, type,
                                              {property}),
                      type, {property},
                      true, ConstraintKind::PropertyType, ptype});
    }
  }

  std::stable_sort(rows.begin(), rows.end(),
                   [](const ConstraintListingRow& a, const ConstraintListingRow& b) {
                     if (a.name != b.name) return byte_less(a.name, b.name);
                     return byte_less(constraint_listing_type(a), constraint_listing_type(b));
                   });
  return rows;
}

std::vector<std::pair<std::string_view, Value>> index_row_values(const IndexListingRow& index) {
  return {{"name", Value::string(index.name)},
          {"type", Value::string(std::string(index.type_text()))},
          {"entityType", Value::string(std::string(index.entity_type_text()))},
          {"labelsOrTypes", string_list(index.labels_or_types)},
          {"properties", string_list(index.properties)},
          {"state", Value::string(std::string(index.state_text()))},
          {"stale", index.stale ? Value::boolean(*index.stale) : Value::null()},
          {"delta", optional_count(index.delta)},
          {"unembedded", optional_count(index.unembedded)}};
}

std::vector<std::pair<std::string_view, Value>> constraint_row_values(
    const ConstraintListingRow& c) {
  return {{"name", Value::string(c.name)},
          {"type", Value::string(constraint_listing_type(c))},
          {"entityType", Value::string(c.relationship ? "RELATIONSHIP" : "NODE")},
          {"labelsOrTypes", string_list({c.label})},
          {"properties", string_list(c.properties)},
          {"propertyType", c.property_type ? Value::string(property_type_display(*c.property_type))
                                           : Value::null()}};
}

bool is_schema_read(const SchemaCommand& command) {
  if (const auto* c = std::get_if<SchemaCommand::Constraint>(&command.kind))
    return std::holds_alternative<ConstraintCommand::Show>(c->command.kind);
  return std::holds_alternative<SchemaCommand::ShowOntology>(command.kind) ||
         std::holds_alternative<SchemaCommand::ShowIndexes>(command.kind) ||
         std::holds_alternative<SchemaCommand::ShowProcedures>(command.kind) ||
         std::holds_alternative<SchemaCommand::ShowFunctions>(command.kind);
}

RowSet run_schema_read(const DirGraph& graph, const SchemaCommand& command) {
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
          return show_constraints(graph);
        } else {
          throw EngineError::cypher_execution(std::string(kMisroutedMutation));
        }
      },
      command.kind);
}

}  // namespace tovlex::cypher::schema_ddl
