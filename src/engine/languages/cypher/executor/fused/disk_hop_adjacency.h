// The relationships of one type on a disk graph, gathered once into compressed rows by node in
// one direction, for walks that read a large share of the type.
//
// The disk graph's adjacency names each relationship's type only in its endpoint record, so a
// typed walk reads one record at a random place per relationship met. One pass over the
// endpoint records in order (those of relationships written since the save included, removed
// ones left out) gives every node's peers of the type instead. The rows are kept for later
// read-only statements over the same unchanged graph, keyed by the graph's identity, lineage and
// change counter (every committed write moves it), never handed to a statement in a transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/storage/edge_iter.h"

namespace tovlex {
class DiskGraph;
}

namespace tovlex::cypher {

class CypherExecutor;

struct HopAdjacency {
  // Per node slot, where its peers start in `peers`; one more entry than the slots.
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> peers;

  std::pair<std::uint32_t, std::uint32_t> range_of(std::uint32_t node) const noexcept {
    if (std::size_t{node} + 1 >= offsets.size()) return {0, 0};
    return {offsets[node], offsets[node + 1]};
  }
};

// The rows of `type` in `direction` (by source when outgoing, by target when incoming): the kept
// ones when the graph is as it was when they were made, else made now when `build`, else null.
std::shared_ptr<const HopAdjacency> disk_hop_adjacency(const CypherExecutor& exec, const DiskGraph& disk,
                                                       InternedKey type, tovlex::Direction direction, bool build);

}  // namespace tovlex::cypher
