/*
 * Prepares a SET clause's rows for writing and supplies the variable lookups and relationship
 * checks that applying its items relies on. execute_set gathers the variable each item writes, has
 * relationships held only as values bound again, and hands the rows to apply_set_items. All rows
 * are resolved before the first write, so a relationship value that is refused stops the clause
 * with the graph unchanged. For a relationship property, constrained_connection_type_of_edge runs
 * first, and the type it yields goes to check_relationship_property_constraints before anything is
 * stored.
 */
#include "engine/languages/cypher/executor/write/set_clause.h"

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/write/create_clause.h"
#include "engine/languages/cypher/executor/write/delete_clause.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

const std::string& set_item_variable(const SetItem& item) {
  // The explicit reference return type matters: without it the lambda would return a copy, and the
  // caller would get a reference to a dead string. Every alternative of the item variant must have
  // a `variable` member for this to compile.
  return std::visit([](const auto& i) -> const std::string& { return i.variable; }, item.kind);
}

}  // namespace

std::string label_of_item(const std::string& label, const std::optional<std::string>& label_param,
                          const ParamMap& params, std::string_view clause) {
  // A label parameter, when present, wins over the written label, which is then ignored.
  if (!label_param) return label;
  auto it = params.find(*label_param);
  if (it == params.end() || !it->second.is_string())
    throw EngineError::cypher_execution(
        fmt::format("{} label parameter '${}' must be a string", clause, *label_param));
  return std::string(it->second.as_str());
}

bool variable_unbound_or_null(const ResultRow& row, std::string_view name) {
  // Tests whether a binding exists, not its number, so a variable bound to node 0 counts as bound.
  if (row.node_binding(name)) return false;
  if (row.edge_binding(name) != nullptr) return false;
  if (row.path_binding(name) != nullptr) return false;
  const Value* v = row.projected_value(name);
  return v == nullptr || v->is_null();
}

std::optional<std::uint32_t> resolve_write_node_variable(const DirGraph& graph,
                                                         const ResultRow& row,
                                                         std::string_view variable,
                                                         std::string_view clause_word) {
  if (std::optional<std::uint32_t> node = row.node_binding(variable)) return node;
  if (std::optional<std::uint32_t> node = resolve_projected_node(graph, row, variable)) return node;
  // Comes after both node lookups, so what reaches the throw is a variable holding something else,
  // such as a relationship, a path or the number 5.
  if (variable_unbound_or_null(row, variable)) return std::nullopt;
  throw EngineError::cypher_execution(
      fmt::format("Variable '{}' not bound to a node in {}", variable, clause_word));
}

std::optional<std::vector<ResultRow>> collect_write_targets(const DirGraph& graph,
                                                            const std::vector<ResultRow>& rows,
                                                            const std::vector<std::string>& names,
                                                            const RelationshipIdentity* identity) {
  if (rows.empty() || names.empty()) return std::nullopt;
  // An existing edge binding takes precedence over a projected value of the same name, so such a
  // row is left alone.
  const auto needs_resolution = [&](const ResultRow& row, const std::string& name) {
    if (row.edge_binding(name) != nullptr) return false;
    const Value* v = row.projected_value(name);
    return v != nullptr && v->is_relationship();
  };
  // A read-only pass first, so that the usual case of no projected relationships copies no rows.
  bool any = false;
  for (const ResultRow& row : rows) {
    for (const std::string& name : names) {
      if (needs_resolution(row, name)) {
        any = true;
        break;
      }
    }
    if (any) break;
  }
  if (!any) return std::nullopt;
  std::vector<ResultRow> out;
  out.reserve(rows.size());
  for (const ResultRow& input : rows) {
    ResultRow row = input;
    for (const std::string& name : names) {
      // Tested again on the copy: `SET r.a = 1, r.b = 2` lists r twice, and the binding made for
      // the first makes the second a no-op.
      if (!needs_resolution(row, name)) continue;
      const RelValue& rel = row.projected_value(name)->as_rel();
      row.bind_edge(name, resolve_relationship_value(graph, name, rel, identity));
    }
    out.push_back(std::move(row));
  }
  return out;
}

void execute_set(DirGraph& graph, const SetClause& clause, const std::vector<ResultRow>& rows,
                 WriteContext& ctx, MutationStats& stats) {
  std::vector<std::string> names;
  names.reserve(clause.items.size());
  for (const SetItem& item : clause.items) names.push_back(set_item_variable(item));
  // Owns the rebuilt rows until the items are applied; when it is empty, the caller's rows are
  // used without a copy.
  std::optional<std::vector<ResultRow>> resolved =
      collect_write_targets(graph, rows, names, ctx.identities.get());
  apply_set_items(graph, clause.items, resolved ? *resolved : rows, ctx, stats);
}

std::string edge_type_name(const DirGraph& graph, std::uint32_t edge) {
  // The record is read under the pin, and the name is returned as a copy that outlives it.
  PinGuard pin = graph.backend.pin_reads();
  const EdgeData* record = graph.backend.edge_record(edge);
  if (record == nullptr) return {};
  const std::string* name = graph.interner.find(record->connection_type);
  return name ? *name : std::string();
}

std::optional<std::string> constrained_connection_type_of_edge(const DirGraph& graph,
                                                               const WriteContext& /*ctx*/,
                                                               std::uint32_t edge) {
  const ConstraintStores& stores = graph.constraint_stores();
  // Spares the edge lookup on every write when the graph declares neither kind of constraint.
  if (stores.rel_ddl_not_null_constraints.empty() &&
      stores.rel_ddl_property_type_constraints.empty())
    return std::nullopt;
  std::string type = edge_type_name(graph, edge);
  if (type.empty()) return std::nullopt;
  if (stores.rel_ddl_property_type_constraints.contains(type)) return type;
  // NOT NULL entries are keyed by type and property together, so finding the type alone takes a
  // scan. A match says nothing about the property being written: with NOT NULL on (KNOWS, since),
  // a write to KNOWS.note also returns KNOWS, and the later check lets it pass.
  for (const auto& [label, property] : stores.rel_ddl_not_null_constraints)
    if (label == type) return type;
  return std::nullopt;
}

void check_relationship_property_constraints(DirGraph& graph, const WriteContext& /*ctx*/,
                                             std::string_view type, std::string_view property,
                                             const std::optional<Value>& value) {
  const ConstraintStores& stores = graph.constraint_stores();
  std::optional<ConstraintViolationRecord> record;
  // Setting null counts as removal. A non-null value can only break a declared type, and a null or
  // absent one can only break NOT NULL, so one store is consulted per call.
  if (value && !value->is_null()) {
    if (std::optional<PropertyType> declared =
            declared_property_type(stores.rel_ddl_property_type_constraints, type, property))
      record = check_relationship_property_type_constraint(*declared, type, property, *value);
  } else if (stores.rel_ddl_not_null_constraints.contains(
                 TypePropertyKey{std::string(type), std::string(property)})) {
    record.emplace();
    record->label = std::string(type);
    record->properties = {std::string(property)};
    record->detail = violation::MissingProperty{std::string(property)};
    record->is_relationship = true;
    record->kind = ConstraintKind::NotNull;
  }
  if (record)
    throw EngineError::constraint_violation(constraint_violation_text(graph, *record));
}

}  // namespace tovlex::cypher
