#include "engine/languages/cypher/executor/schema/schema_lookups.h"

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_property_registry.h"

namespace tovlex::cypher {

namespace {

bool resolves_structurally(std::string_view resolved) {
  return resolved == "node_type" || resolved == "label" || resolved == "name" || resolved == "type";
}

}  // namespace

bool has_rel_not_null(const DirGraph& graph, std::string_view type, std::string_view property) {
  return graph.constraint_stores().rel_ddl_not_null_constraints.contains(
      TypePropertyKey{std::string(type), std::string(property)});
}

bool is_property_indexed(const DirGraph& graph, std::string_view type, std::string_view property) {
  if (graph.indexed_property_name(type, property)) return true;
  // A disk graph's typed bundle serves the lookup too.
  const DiskGraph* disk = graph.backend.as_disk();
  return disk != nullptr && DiskPropertyIndexes::has_typed(*disk, type, property);
}

std::optional<std::string> index_effectiveness_warning(const DirGraph& graph, std::string_view type,
                                                       std::string_view property) {
  if (is_property_indexed(graph, type, property)) return std::nullopt;
  if (!graph.has_property_index(type, property)) return std::nullopt;
  const std::string_view resolved = graph.resolve_property_alias(type, property);
  if (resolves_structurally(resolved)) {
    const std::string_view answer = resolved == "name" ? "title" : "node type";
    return fmt::format(
        "'{}' is resolved structurally on {}: a node carrying no stored '{}' answers with its {}, "
        "which this index was built from stored values alone and does not hold. Lookups scan "
        "rather than read a subset, so this index accelerates nothing. Index the property the "
        "values are actually stored under, or match on the {} directly.",
        property, type, property, answer, answer);
  }
  return fmt::format(
      "the persistent index bundle for {}.{} has not caught up with writes made since it was "
      "built, so lookups scan until the next reindex() or save().",
      type, property);
}

EngineError constraint_violation_error(ConstraintViolationRecord record) {
  const bool existing_data =
      std::holds_alternative<violation::ExistingDuplicates>(record.detail) ||
      std::holds_alternative<violation::ExistingMissing>(record.detail) ||
      std::holds_alternative<violation::ExistingTypeMismatch>(record.detail);
  std::string text = fmt_constraint_violation(record);
  return existing_data ? EngineError::constraint_creation_failed(std::move(text))
                       : EngineError::constraint_violation(std::move(text));
}

}  // namespace tovlex::cypher
