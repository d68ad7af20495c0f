// The counters of a write statement, reported to Python (ResultView.stats,
// KnowledgeGraph.last_mutation_stats) and to the front ends under the keys below.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tovlex::cypher {

struct MutationStats {
  std::uint64_t nodes_created = 0;
  std::uint64_t relationships_created = 0;
  std::uint64_t properties_set = 0;
  std::uint64_t nodes_deleted = 0;
  std::uint64_t relationships_deleted = 0;
  std::uint64_t properties_removed = 0;
  std::uint64_t indexes_added = 0;
  std::uint64_t indexes_removed = 0;
  std::uint64_t constraints_added = 0;
  std::uint64_t constraints_removed = 0;

  static constexpr std::size_t kCounterCount = 10;
  // The reporting keys, in counter order.
  static constexpr std::array<std::string_view, kCounterCount> kKeys = {
      "nodes_created",      "relationships_created", "properties_set",
      "nodes_deleted",      "relationships_deleted", "properties_removed",
      "indexes_added",      "indexes_removed",       "constraints_added",
      "constraints_removed"};

  // The counters in key order.
  std::array<std::uint64_t, kCounterCount> counters() const noexcept {
    return {nodes_created,       relationships_created, properties_set,  nodes_deleted,
            relationships_deleted, properties_removed,  indexes_added,   indexes_removed,
            constraints_added,   constraints_removed};
  }

  bool operator==(const MutationStats&) const = default;
};

}  // namespace tovlex::cypher
