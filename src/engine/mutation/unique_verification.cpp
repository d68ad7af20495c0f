/*
 * Checks stored data against each registered uniqueness key and words what it finds. The audit
 * takes its keys from the registry, has the index builder count repeats over the nodes, and keeps
 * the count and sample while the freshly built index is dropped. The constraint kind is settled
 * when the record is made, so the message functions need no graph.
 */
#include "engine/mutation/unique_verification.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/index_builders.h"
#include "engine/languages/cypher/executor/write/constraint_checks.h"

namespace tovlex {

ConstraintKind unique_constraint_kind(const DirGraph& graph, std::string_view node_type,
                                      const std::vector<std::string>& properties) {
  return cypher::uniqueness_violation_kind(graph, node_type, properties);
}

std::string_view unique_violation_kind_text(const UniqueViolation& v) noexcept {
  return cypher::constraint_kind_display(v.kind, false);
}

std::string unique_violation_message(const UniqueViolation& v) {
  const bool single = v.properties.size() == 1;
  std::string example;
  if (!v.sample.empty()) {
    std::vector<std::string> shown;
    for (const Value& value : v.sample) shown.push_back(value.to_display_string());
    example = fmt::format(" (for example {})", fmt::join(shown, ", "));
  }
  // Two repeats on a single property read "2 duplicate values", one repeat on a pair of properties
  // "1 duplicate value tuple".
  return fmt::format("{} constraint on {} is violated by {} duplicate {}{}{}.",
                     unique_violation_kind_text(v),
                     cypher::constraint_target_text(v.node_type, v.properties), v.duplicate_count,
                     single ? "value" : "value tuple", v.duplicate_count == 1 ? "" : "s", example);
}

std::vector<UniqueViolation> verify_unique_constraints(DirGraph& graph) {
  ensure_deferred_indexes(graph);
  // The keys are copied out first, so the registry is not being iterated while the builds run.
  std::vector<cypher::UniqueIndexKey> keys;
  for (const auto& [key, index] : graph.constraint_stores().unique_indexes) keys.push_back(key);
  std::vector<UniqueViolation> out;
  for (const cypher::UniqueIndexKey& key : keys) {
    UniqueBuild built = build_unique_index(graph, key.first, key.second);
    if (built.duplicates == 0) continue;
    UniqueViolation v;
    v.node_type = key.first;
    v.properties = key.second;
    // Without a sample the message leaves out its "(for example ...)" part.
    if (built.sample) v.sample.assign(built.sample->begin(), built.sample->end());
    v.duplicate_count = built.duplicates;
    v.kind = unique_constraint_kind(graph, key.first, key.second);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tovlex
