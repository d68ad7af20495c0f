/*
 * Turns the type names written in a blueprint into column kinds and gathers, for one input, what
 * its specifications declare about each column. spec_types starts with an empty DeclaredColumns
 * and walks the top-level nodes, each walk recursing into sub-nodes and passing every relevant
 * declaration to check_declared_type. That shared record makes the order of the walk matter: the
 * first declaration of a column fixes its kind, and later ones are compared with it. Throughout
 * the checks a returned string is a conflict message and nothing means agreement, so the first
 * string ends the walk.
 */
#include "engine/blueprint/typing/declared_types.h"

#include <fmt/format.h>

namespace tovlex::typing {

// Several spellings share one kind, so declaring a column "int" in one place and "integer" in
// another is no conflict; neither is "validFrom" beside "date".
std::optional<ColumnKind> parse_type_name(std::string_view name) noexcept {
  if (name == "int" || name == "integer") return ColumnKind::Int64;
  if (name == "float") return ColumnKind::Float64;
  if (name == "str" || name == "string") return ColumnKind::String;
  if (name == "bool" || name == "boolean") return ColumnKind::Boolean;
  if (name == "date" || name == "validFrom" || name == "validTo") return ColumnKind::Date;
  if (name == "datetime") return ColumnKind::Timestamp;
  if (name == "list" || name == "array") return ColumnKind::List;
  return std::nullopt;
}

std::string_view declared_kind_name(ColumnKind kind) noexcept {
  switch (kind) {
    case ColumnKind::Int64: return "int";
    case ColumnKind::Float64: return "float";
    case ColumnKind::String: return "string";
    case ColumnKind::Boolean: return "bool";
    case ColumnKind::Date: return "date";
    case ColumnKind::Timestamp: return "datetime";
    case ColumnKind::List: return "list";
    default: return "?";
  }
}

std::optional<std::string> check_declared_type(DeclaredColumns& seen, std::string_view input,
                                               std::string_view label, std::string_view column,
                                               std::string_view type_name) {
  std::optional<ColumnKind> kind = parse_type_name(type_name);
  // An unknown name leaves no record, so it can neither conflict with a declaration nor fix the
  // kind for later ones.
  if (!kind) return std::nullopt;
  if (const ColumnKind* recorded = seen.kinds.find(column)) {
    if (*recorded == *kind) return std::nullopt;
    const std::string* first = seen.labels.find(column);
    // The earlier type appears under its canonical name and the new one as written: "integer"
    // followed by "str" reads "declared as 'int' by ... and as 'str' by ...".
    return fmt::format(
        "input '{}': column '{}' is declared as '{}' by {} and as '{}' by {} \u2014 one input "
        "column has one type.",
        input, column, declared_kind_name(*recorded), first ? *first : "an earlier spec",
        type_name, label);
  }
  // Both maps are written together, so a kind recorded here has a label to name in a later
  // conflict.
  seen.kinds.insert_or_assign(std::string(column), *kind);
  seen.labels.insert_or_assign(std::string(column), std::string(label));
  return std::nullopt;
}

std::optional<std::string> check_input_declared_types(DeclaredColumns& seen,
                                                      std::string_view input,
                                                      std::string_view type_name,
                                                      const blueprint::NodeSpec& spec) {
  // Properties and foreign-key edges describe columns of the node's own input, so they count only
  // when that input is the one being checked.
  const auto& key = spec.input_key();
  if (key && *key == input) {
    std::string label = fmt::format("node '{}'", type_name);
    for (const auto& [column, type] : spec.properties)
      if (auto err = check_declared_type(seen, input, label, column, type)) return err;
    for (const auto& [edge_name, edge] : spec.connections.fk_edges) {
      std::string edge_label = fmt::format("fk_edge '{}' (node '{}')", edge_name, type_name);
      for (const auto& [column, type] : edge.property_types)
        if (auto err = check_declared_type(seen, input, edge_label, column, type)) return err;
    }
  }
  // Junction edges name their own input, so they are examined even when the node reads another
  // one.
  for (const auto& [edge_name, edge] : spec.connections.junction_edges) {
    // `file` takes precedence; `csv` is consulted only when `file` is not set.
    const auto& edge_key = edge.file ? edge.file : edge.csv;
    if (!edge_key || *edge_key != input) continue;
    std::string label = fmt::format("junction '{}' (node '{}')", edge_name, type_name);
    for (const auto& [column, type] : edge.property_types)
      if (auto err = check_declared_type(seen, input, label, column, type)) return err;
  }
  // The descent does not depend on the parent's input, since a sub-node may read this input when
  // its parent does not.
  for (const auto& [sub_name, sub] : spec.sub_nodes)
    if (auto err = check_input_declared_types(seen, input, sub_name, sub)) return err;
  return std::nullopt;
}

}  // namespace tovlex::typing

namespace tovlex::blueprint {

std::variant<OrderedMap<ColumnKind>, std::string> spec_types(const Blueprint& bp,
                                                             std::string_view input) {
  typing::DeclaredColumns seen;
  for (const auto& [type_name, spec] : bp.nodes)
    if (auto err = typing::check_input_declared_types(seen, input, type_name, spec)) return *err;
  // A member is not moved implicitly on return, so without std::move the whole map would be
  // copied.
  return std::move(seen.kinds);
}

}  // namespace tovlex::blueprint
