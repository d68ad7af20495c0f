/*
 * Counts relationships in two ways. The per-node functions translate their filter for the storage
 * layer and return what its count_edges_filtered yields. The per-relationship step folds one pair
 * at a time into a TypedCountState, whose backend must be set before the first step. After a step
 * returns false the counts are partial, so error has to be looked at before they are used.
 */
#include "engine/languages/cypher/executor/match_clause/relationship_counts.h"

#include "engine/languages/cypher/executor/query_limits.h"

namespace tovlex::cypher {
namespace {

constexpr std::uint64_t kTypedCountCheckInterval = 16384;

EdgeCountFilter relationship_count_backend_filter(const RelationshipCountFilter& f) {
  EdgeCountFilter out;
  out.direction = f.direction;
  out.connection_type = f.connection_type;
  out.peer_node_type = f.peer_node_type;
  out.exclude_self_loops = f.exclude_self_loops;
  return out;
}

}  // namespace

std::uint64_t memory_node_relationship_count(const MemoryGraph& graph, std::uint32_t node,
                                             const RelationshipCountFilter& filter,
                                             const Deadline& deadline) {
  // The range test comes first, so node_weight is asked only about slots that exist.
  if (node >= graph.graph.node_slot_count() || graph.graph.node_weight(node) == nullptr) return 0;
  return graph.count_edges_filtered(node, relationship_count_backend_filter(filter), deadline);
}

std::uint64_t fused_edge_scan_step(const GraphBackend& backend, std::uint32_t node,
                                   Direction pattern_direction, tovlex::Direction count_direction,
                                   std::optional<InternedKey> connection_type,
                                   std::optional<InternedKey> peer_node_type,
                                   const Deadline& deadline) {
  RelationshipCountFilter filter;
  filter.direction = count_direction;
  filter.connection_type = connection_type;
  filter.peer_node_type = peer_node_type;
  // With one self-loop and no other relationship, a Both pattern gets 1 from the outgoing call and
  // 0 from the incoming one. A pattern written as incoming only keeps its self-loops.
  filter.exclude_self_loops =
      pattern_direction == Direction::Both && count_direction == tovlex::Direction::Incoming;
  const GraphBackend& in = backend.innermost();
  if (const MemoryGraph* m = in.as_memory())
    return memory_node_relationship_count(*m, node, filter, deadline);
  return in.count_edges_filtered(node, relationship_count_backend_filter(filter), deadline);
}

bool typed_count_step(TypedCountState& state, std::uint32_t a, std::uint32_t b) {
  ++state.steps;
  // The counter is raised before this test, so a run of 16383 relationships never reads the clock.
  // The relationship of a failing step is not counted.
  if (state.steps % kTypedCountCheckInterval == 0) {
    std::string_view failure =
        deadline_and_cancel_failure(state.deadline, state.cancel, Deadline::Clock::now());
    if (!failure.empty()) {
      state.error = std::string(failure);
      return false;
    }
  }
  // A source without a type is skipped, and the scan goes on.
  std::optional<InternedKey> type = state.backend->node_type_of(a);
  if (!type) return true;
  for (InternedKey wanted : state.wanted_types) {
    if (wanted == *type) {
      ++state.counts[b];
      // Stopping at the first hit keeps a type listed twice from counting the relationship twice.
      // A target that no wanted source reaches gets no entry, not a zero.
      break;
    }
  }
  return true;
}

bool typed_count_disk_callback(const DiskGraph&, TypedCountState& state, std::uint32_t a,
                               std::uint32_t b, std::uint32_t) {
  return typed_count_step(state, a, b);
}

}  // namespace tovlex::cypher
