// The counters of a write statement, reported to Python (ResultView.stats,
// KnowledgeGraph.last_mutation_stats) and to the front ends under the keys below.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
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

  // Mutation work: the sum of the six change counters (nodes_created through
  // properties_removed). The index and constraint counters of schema commands are not work.
  // None when the sum does not fit in 64 bits.
  std::optional<std::uint64_t> mutation_work() const noexcept {
    const std::uint64_t parts[] = {nodes_created,       relationships_created, properties_set,
                                   nodes_deleted,       relationships_deleted, properties_removed};
    std::uint64_t sum = 0;
    for (std::uint64_t p : parts) {
      if (__builtin_add_overflow(sum, p, &sum)) return std::nullopt;
    }
    return sum;
  }

  bool operator==(const MutationStats&) const = default;
};

inline constexpr std::string_view kMutationWorkOverflowText = "Mutation work counter overflow";

}  // namespace tovlex::cypher
