/*
 * Decides whether a write may go ahead under an optional whitelist of node type names, returning
 * quietly if so and throwing if not. The edge check reads the relationship's type and hands over
 * to the endpoint check, which compares the stored types of the two ends. Stored names come from
 * resolving interned keys while a read pin is held. With no active scope, the checks return before
 * touching the graph.
 */
#include "engine/languages/cypher/executor/write/write_scope.h"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

// A null pointer and a disengaged scope both mean unrestricted, while an engaged scope with no
// names is active and matches nothing. A true result is what makes the `**scope` dereferences in
// the checks valid.
bool active(const WriteScope* scope) { return scope != nullptr && scope->has_value(); }

}  // namespace

std::string node_type_name(const DirGraph& graph, std::uint32_t node) {
  PinGuard pin = graph.backend.pin_reads();
  std::optional<InternedKey> type = graph.backend.node_type_of(node);
  if (!type) return {};
  // An unknown key is a broken invariant; resolve throws the internal error for it.
  return graph.interner.resolve(*type);
}

std::string write_scope_listing(const absl::flat_hash_set<std::string>& scope) {
  // Hash set order is unspecified, so a copy is sorted to keep the error text the same for equal
  // scopes.
  std::vector<std::string> names(scope.begin(), scope.end());
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, ", "));
}

void write_scope_check(const WriteScope* scope, std::string_view type) {
  if (!active(scope)) return;
  const auto& allowed = **scope;
  if (allowed.contains(std::string(type))) return;
  throw EngineError::cypher_execution(
      fmt::format("write scope violation: node type '{}' is not in the allowed write set ({})",
                  type, write_scope_listing(allowed)));
}

void check_relationship_type_write_scope(const DirGraph& graph, const WriteScope* scope,
                                         std::string_view relationship_type) {
  if (!active(scope)) return;
  const auto& allowed = **scope;
  // Absent metadata and an unlisted relationship type both fall through to the throw.
  if (graph.connection_type_metadata) {
    auto it = graph.connection_type_metadata->find(std::string(relationship_type));
    if (it != graph.connection_type_metadata->end()) {
      // One match on either side is enough: with scope {A}, sources {B} and targets {A, C}, the
      // second set passes the check.
      for (const std::set<std::string>* ends : {&it->second.source_types, &it->second.target_types}) {
        for (const std::string& type : *ends) {
          if (allowed.contains(type)) return;
        }
      }
    }
  }
  throw EngineError::cypher_execution(fmt::format(
      "write scope violation: relationship type '{}' has no endpoint type in the allowed write "
      "set ({})",
      relationship_type, write_scope_listing(allowed)));
}

void check_relationship_write_scope(const DirGraph& graph, const WriteScope* scope,
                                    std::string_view relationship_type, std::uint32_t source,
                                    std::uint32_t target) {
  if (!active(scope)) return;
  const auto& allowed = **scope;
  const std::string source_type = node_type_name(graph, source);
  if (allowed.contains(source_type)) return;
  // The target is looked up only once the source has failed.
  const std::string target_type = node_type_name(graph, target);
  if (allowed.contains(target_type)) return;
  throw EngineError::cypher_execution(fmt::format(
      "write scope violation: relationship '{}' connects '{}' to '{}' and neither endpoint type "
      "is in the allowed write set ({})",
      relationship_type, source_type, target_type, write_scope_listing(allowed)));
}

void check_edge_write_scope(const DirGraph& graph, const WriteScope* scope,
                            const EdgeBinding& binding) {
  if (!active(scope)) return;
  std::string type;
  {
    // The type is copied into a string that outlives this block, so the pin can be released before
    // the endpoint check takes its own.
    PinGuard pin = graph.backend.pin_reads();
    if (const EdgeData* edge = graph.backend.edge_record(binding.edge))
      type = graph.interner.resolve(edge->connection_type);
  }
  check_relationship_write_scope(graph, scope, type, binding.source, binding.target);
}

}  // namespace tovlex::cypher
