// Relationship-count primitives of the fused paths.
//
// The fused count and aggregate paths answer "how many relationships" without binding rows. The
// steps here count one node's relationships under filters, count the incoming half of a
// both-directions pattern so that a self-loop is counted once, and fold the relationships of one
// type into a per-node table for the typed counts grouped by node. They only read the graph and
// run on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/util/deadline.h"

namespace tovlex {
class DiskGraph;
}

namespace tovlex::cypher {

// What one node's relationships are counted by: the direction, an optional relationship type,
// an optional node type the other end must have, and whether a relationship from the node to
// itself is left out.
struct RelationshipCountFilter {
  tovlex::Direction direction = tovlex::Direction::Outgoing;
  std::optional<InternedKey> connection_type;
  std::optional<InternedKey> peer_node_type;
  bool exclude_self_loops = false;
};

// The relationships of `node` in an in-memory graph that pass `filter`; 0 for an index outside
// the graph or a vacant slot. The clock is read before the relationships at positions 0, 2^20,
// 2 * 2^20, ...; a passed deadline throws "Query timed out".
std::uint64_t memory_node_relationship_count(const MemoryGraph& graph, std::uint32_t node,
                                             const RelationshipCountFilter& filter,
                                             const Deadline& deadline);

// One direction of the count of `node` for a relationship pattern written in `pattern_direction`:
// the incoming half of a both-directions pattern leaves the node's self-loops out (the outgoing
// half has them), so that outgoing + incoming counts each self-loop once. Every storage kind
// answers through its own adjacency (a fork through its base).
std::uint64_t fused_edge_scan_step(const GraphBackend& backend, std::uint32_t node,
                                   Direction pattern_direction, tovlex::Direction count_direction,
                                   std::optional<InternedKey> connection_type,
                                   std::optional<InternedKey> peer_node_type,
                                   const Deadline& deadline);

// The state of one typed count grouped by node: for every relationship a -> b whose source a has
// one of the wanted node types, b's count goes up by one.
struct TypedCountState {
  const GraphBackend* backend = nullptr;
  Deadline deadline;
  const CancelFlag* cancel = nullptr;
  std::vector<InternedKey> wanted_types;
  std::uint64_t steps = 0;
  std::optional<std::string> error;
  absl::flat_hash_map<std::uint32_t, std::int64_t> counts;
};

// The step every relationship makes; every 16384th step tests the deadline, then the cancel
// flag, and on a failure leaves its message in `error` and returns false (stop).
bool typed_count_step(TypedCountState& state, std::uint32_t a, std::uint32_t b);

// The disk graph's per-relationship callback of the same count: forwards to typed_count_step.
bool typed_count_disk_callback(const DiskGraph& graph, TypedCountState& state, std::uint32_t a,
                               std::uint32_t b, std::uint32_t relationship);

}  // namespace tovlex::cypher
