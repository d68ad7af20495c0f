#include "engine/languages/cypher/executor/write/schema_ddl.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/index_builders.h"
#include "engine/languages/cypher/executor/schema/schema_read.h"
#include "engine/languages/cypher/executor/write/constraint_declarations.h"
#include "engine/languages/cypher/executor/write/write_scope.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

[[noreturn]] void fail_ddl(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// "INTEGER", "LOCAL DATETIME", ... in any letter case, or the stored spelling of the type.
std::optional<PropertyType> parse_property_type(std::string_view written) {
  const std::string wanted = upper(written);
  for (int code = 0; code <= static_cast<int>(PropertyType::Point); ++code) {
    const auto type = static_cast<PropertyType>(code);
    if (property_type_display(type) == wanted) return type;
  }
  if (wanted == "INT") return PropertyType::Integer;
  if (wanted == "BOOL") return PropertyType::Boolean;
  if (wanted == "LOCALDATETIME" || wanted == "LOCAL_DATETIME") return PropertyType::LocalDateTime;
  return property_type_from_name(written);
}


bool index_exists(const DirGraph& graph, const std::string& label,
                  const std::vector<std::string>& properties, bool range) {
  if (properties.size() == 1) {
    const TypePropKey key{label, properties.front()};
    return range ? graph.range_indices.contains(key) : graph.property_indices.contains(key);
  }
  std::vector<std::string> sorted = properties;
  std::sort(sorted.begin(), sorted.end());
  return graph.composite_indices.contains(TypePropsKey{label, sorted});
}

// Refuses an index on a secondary label that is not also a node type: it would never be used.
void check_index_label(const DirGraph& graph, const std::string& label) {
  if (!graph.has_labels) return;
  if (graph.secondary_labels.find(InternedKey::from_name(label)) == graph.secondary_labels.end())
    return;
  const bool node_type = graph.type_indices.holds(label) ||
                         (graph.schema_definition &&
                          graph.schema_definition->node_schemas.contains(label));
  if (node_type) return;
  fail_ddl(fmt::format(
      "'{}' is a secondary label, not a node type: property indexes are keyed by primary type, "
      "so this index would never be consulted. MATCH (n:{}) already resolves through the "
      "secondary-label candidate index; create property indexes on the nodes' primary type "
      "instead.",
      label, label));
}

void create_index(DirGraph& graph, const CreateIndex& index, MutationStats& stats) {
  const auto* node = std::get_if<IndexTarget::Node>(&index.target.kind);
  if (node == nullptr) fail_ddl("CREATE INDEX supports node labels only");
  if (index.properties.empty()) fail_ddl("CREATE INDEX needs at least one property");
  const bool range = index.index_type == IndexType::Range;
  if (index.if_not_exists && index_exists(graph, node->label, index.properties, range)) return;
  check_index_label(graph, node->label);
  if (index.properties.size() == 1) {
    if (range) {
      build_range_index(graph, node->label, index.properties.front());
    } else {
      build_property_index(graph, node->label, index.properties.front());
    }
  } else {
    build_composite_index(graph, node->label, index.properties);
  }
  ++stats.indexes_added;
}

bool drop_index_entry(DirGraph& graph, const std::string& label,
                      const std::vector<std::string>& properties) {
  if (properties.size() == 1) {
    const TypePropKey key{label, properties.front()};
    const bool equality = graph.property_indices.erase(key) > 0;
    const bool range = graph.range_indices.erase(key) > 0;
    return equality || range;
  }
  std::vector<std::string> sorted = properties;
  std::sort(sorted.begin(), sorted.end());
  return graph.composite_indices.erase(TypePropsKey{label, sorted}) > 0;
}

void drop_index(DirGraph& graph, const DropIndex& drop, MutationStats& stats) {
  bool removed = false;
  std::string shown;
  if (const auto* by_name = std::get_if<IndexSelector::Name>(&drop.selector.kind)) {
    shown = by_name->name;
    // The canonical names: Label.property and Label.(a,b).
    for (const auto& [key, layer] : graph.property_indices) {
      if (ddl_index_name(key.first, {key.second}) == by_name->name) {
        removed = drop_index_entry(graph, key.first, {key.second});
        break;
      }
    }
    if (!removed) {
      for (const auto& [key, layer] : graph.range_indices) {
        if (ddl_index_name(key.first, {key.second}) == by_name->name) {
          removed = drop_index_entry(graph, key.first, {key.second});
          break;
        }
      }
    }
    if (!removed) {
      for (const auto& [key, layer] : graph.composite_indices) {
        if (ddl_index_name(key.first, key.second) == by_name->name) {
          const TypePropsKey copy = key;
          removed = drop_index_entry(graph, copy.first, copy.second);
          break;
        }
      }
    }
  } else {
    const auto& descriptor = std::get<IndexSelector::Descriptor>(drop.selector.kind);
    const auto* node = std::get_if<IndexTarget::Node>(&descriptor.target.kind);
    if (node == nullptr) fail_ddl("DROP INDEX supports node labels only");
    shown = ddl_index_name(node->label, descriptor.properties);
    removed = drop_index_entry(graph, node->label, descriptor.properties);
  }
  if (removed) {
    ++stats.indexes_removed;
    return;
  }
  if (!drop.if_exists) fail_ddl(fmt::format("There is no index '{}' to drop", shown));
}

// A declaration the data refuses fails as a constraint creation, not as a write's violation: the
// structured record the report left on the graph would turn the error into the latter.
[[noreturn]] void refuse_declaration(DirGraph& graph, std::string text) {
  graph.pending_constraint_violation.reset();
  throw EngineError::constraint_creation_failed(std::move(text));
}

void create_constraint(DirGraph& graph, const CreateConstraint& c, WriteContext& ctx,
                       MutationStats& stats) {
  ConstraintStores& stores = graph.constraints_mut();
  if (c.properties.empty()) fail_ddl("CREATE CONSTRAINT needs at least one property");
  RequestedConstraint requested;
  if (std::holds_alternative<ConstraintRequirement::Unique>(c.requirement.kind)) {
    requested.kind = ConstraintKind::Unique;
  } else if (std::holds_alternative<ConstraintRequirement::Key>(c.requirement.kind)) {
    requested.kind = ConstraintKind::NodeKey;
  } else if (std::holds_alternative<ConstraintRequirement::NotNull>(c.requirement.kind)) {
    requested.kind = ConstraintKind::NotNull;
  } else {
    const std::string& written = std::get<ConstraintRequirement::PropertyType>(c.requirement.kind).type;
    requested.kind = ConstraintKind::PropertyType;
    requested.declared_type = parse_property_type(written);
    if (!requested.declared_type)
      fail_ddl(fmt::format("Unknown property type '{}' in CREATE CONSTRAINT", written));
  }

  const auto* rel = std::get_if<IndexTarget::Relationship>(&c.target.kind);
  const std::string label =
      rel ? rel->rel_type : std::get<IndexTarget::Node>(c.target.kind).label;
  if (c.name) {
    if (std::optional<std::string> refused =
            check_constraint_name(stores, *c.name, requested.kind, label, c.properties))
      fail_ddl(std::move(*refused));
  }

  if (rel != nullptr) {
    if (requested.kind == ConstraintKind::Unique || requested.kind == ConstraintKind::NodeKey)
      fail_ddl(fmt::format(
          "{} constraints are not supported on relationship types; declare NOT NULL or PROPERTY "
          "TYPE constraints on '{}' instead",
          requested.kind == ConstraintKind::Unique ? "UNIQUE" : "RELATIONSHIP KEY", label));
    const auto declared = [&](const std::string& p) {
      if (requested.kind == ConstraintKind::NotNull)
        return stores.rel_ddl_not_null_constraints.contains(TypePropertyKey{label, p});
      return declared_property_type(stores.rel_ddl_property_type_constraints, label, p).has_value();
    };
    if (c.if_not_exists && std::all_of(c.properties.begin(), c.properties.end(), declared)) return;
    const ScanLimits limits{ctx.limits.deadline, ctx.limits.cancel_flag()};
    std::vector<std::string> installed;
    for (const std::string& p : c.properties) {
      const bool before = declared(p);
      RelationshipDeclarationOutcome out =
          requested.kind == ConstraintKind::NotNull
              ? create_relationship_not_null_constraint(graph, stores, label, p, limits)
              : create_relationship_property_type_constraint(graph, stores, label, p,
                                                             *requested.declared_type, limits);
      if (!out.ok()) {
        // Nothing of a refused declaration stays.
        for (const std::string& done : installed) {
          if (requested.kind == ConstraintKind::NotNull) {
            drop_relationship_not_null_constraint(stores, label, done);
          } else {
            drop_relationship_property_type_constraint(stores, label, done);
          }
        }
        if (out.interrupted) fail_ddl(std::move(*out.interrupted));
        refuse_declaration(graph, constraint_violation_text(graph, *out.violation));
      }
      if (!before) installed.push_back(p);
    }
  } else {
    if (c.if_not_exists &&
        constraint_already_declared(graph, stores, requested, label, c.properties))
      return;
    if (std::optional<std::string> refused =
            ddl_create_constraint(graph, stores, requested, label, c.properties))
      refuse_declaration(graph, std::move(*refused));
  }
  if (c.name)
    register_constraint_name(stores, *c.name,
                             NamedConstraint{requested.kind,
                                             rel ? ConstraintEntity::Relationship : ConstraintEntity::Node,
                                             label, c.properties});
  ++stats.constraints_added;
}

// What a DROP CONSTRAINT name stands for: a registered name, else the listed name (the
// canonical descriptor of a constraint declared without one).
std::optional<NamedConstraint> resolve_constraint_name(const DirGraph& graph,
                                                       const std::string& name) {
  const ConstraintStores& stores = graph.constraint_stores();
  if (auto it = stores.constraint_names.find(name); it != stores.constraint_names.end())
    return it->second;
  for (const schema_ddl::ConstraintListingRow& row : schema_ddl::constraint_listing_rows(graph)) {
    if (row.name != name) continue;
    return NamedConstraint{row.kind,
                           row.relationship ? ConstraintEntity::Relationship : ConstraintEntity::Node,
                           row.label, row.properties};
  }
  return std::nullopt;
}

void drop_constraint(DirGraph& graph, const ConstraintCommand::Drop& drop, WriteContext& ctx,
                     MutationStats& stats) {
  const std::optional<NamedConstraint> resolved = resolve_constraint_name(graph, drop.name);
  if (!resolved) {
    if (drop.if_exists) return;
    std::vector<std::string> names;
    for (const schema_ddl::ConstraintListingRow& row : schema_ddl::constraint_listing_rows(graph))
      names.push_back(row.name);
    const std::string declared = names.empty()
                                     ? std::string("no constraints are declared")
                                     : fmt::format("declared: {}", fmt::join(names, ", "));
    fail_ddl(fmt::format(
        "no constraint named '{}' exists. A constraint is addressable by the name given to "
        "CREATE CONSTRAINT, or \u2014 when it was declared without one \u2014 by its canonical "
        "descriptor ('Label.property', 'Label.(a, b)'); {}. Run `SHOW CONSTRAINTS` to list them.",
        drop.name, declared));
  }
  const NamedConstraint named = *resolved;
  const std::string& label = named.node_type;
  if (named.entity == ConstraintEntity::Node) {
    write_scope_check(ctx.write_scope(), label);
    const std::optional<std::string> primary = graph.schema_primary_key(label);
    if (primary && named.properties.size() == 1 && named.properties.front() == *primary)
      fail_ddl(fmt::format(
          "DROP CONSTRAINT on '{}.{}' is not supported: it is the node type's declared PRIMARY "
          "KEY, which `define_schema` owns rather than constraint DDL. The key is a single "
          "declaration enforcing uniqueness and presence together, and no DDL store holds it, so "
          "dropping it here would withdraw part of what it enforces while `SHOW CONSTRAINTS` kept "
          "reporting it as NODE_KEY. Re-declare the type without a key instead \u2014 "
          "`define_schema({{'nodes': {{'{}': {{}}}}}})` \u2014 or `clear_schema()` to withdraw the "
          "whole schema. IF EXISTS does not apply: the constraint exists, it is not droppable "
          "through Cypher DDL.",
          label, *primary, label));
  }
  ConstraintStores& stores = graph.constraints_mut();
  bool withdrawn = false;
  if (named.entity == ConstraintEntity::Relationship) {
    for (const std::string& p : named.properties) {
      if (named.kind == ConstraintKind::NotNull) {
        withdrawn = drop_relationship_not_null_constraint(stores, label, p) || withdrawn;
      } else if (named.kind == ConstraintKind::PropertyType) {
        withdrawn = drop_relationship_property_type_constraint(stores, label, p) || withdrawn;
      }
    }
  } else {
    switch (named.kind) {
      case ConstraintKind::Unique:
        withdrawn = withdraw_ddl_unique_constraint(graph, stores, label, named.properties);
        break;
      case ConstraintKind::NodeKey:
        withdrawn = withdraw_ddl_unique_constraint(graph, stores, label, named.properties);
        for (const std::string& p : named.properties)
          withdrawn = drop_not_null_constraint(graph, stores, label, p) || withdrawn;
        break;
      case ConstraintKind::NotNull:
        for (const std::string& p : named.properties)
          withdrawn = drop_not_null_constraint(graph, stores, label, p) || withdrawn;
        break;
      case ConstraintKind::PropertyType:
        for (const std::string& p : named.properties)
          withdrawn = drop_property_type_constraint(stores, label, p) || withdrawn;
        break;
    }
  }
  unregister_constraint_name(stores, drop.name);
  if (withdrawn) {
    ++stats.constraints_removed;
    return;
  }
  if (drop.if_exists) return;
  fail_ddl(fmt::format(
      "DROP CONSTRAINT '{}' found nothing to withdraw: it resolves to {}, but no declaration "
      "backs that any more \u2014 a name outlives the constraint it pointed at when the "
      "declaration was withdrawn another way. Run `SHOW CONSTRAINTS` for what is declared now, or "
      "add IF EXISTS to make this statement a no-op.",
      drop.name, constraint_target_text(label, named.properties)));
}

}  // namespace

bool is_schema_write(const SchemaCommand& command) {
  if (std::holds_alternative<SchemaCommand::CreateIndexCmd>(command.kind) ||
      std::holds_alternative<SchemaCommand::DropIndexCmd>(command.kind))
    return true;
  if (const auto* constraint = std::get_if<SchemaCommand::Constraint>(&command.kind))
    return !std::holds_alternative<ConstraintCommand::Show>(constraint->command.kind);
  return false;
}

void run_schema_write(DirGraph& graph, const SchemaCommand& command, WriteContext& ctx,
                      MutationStats& stats) {
  // A role confined to some node types may not change the declarations every writer obeys.
  if (ctx.write_scope() != nullptr)
    fail_ddl("write scope violation: schema commands are not allowed under a write scope");
  if (const auto* create = std::get_if<SchemaCommand::CreateIndexCmd>(&command.kind)) {
    create_index(graph, create->index, stats);
  } else if (const auto* drop = std::get_if<SchemaCommand::DropIndexCmd>(&command.kind)) {
    drop_index(graph, drop->drop, stats);
  } else if (const auto* constraint = std::get_if<SchemaCommand::Constraint>(&command.kind)) {
    if (const auto* c = std::get_if<ConstraintCommand::Create>(&constraint->command.kind)) {
      create_constraint(graph, c->constraint, ctx, stats);
    } else if (const auto* d = std::get_if<ConstraintCommand::Drop>(&constraint->command.kind)) {
      drop_constraint(graph, *d, ctx, stats);
    }
  }
}

}  // namespace tovlex::cypher
