// The nodes a per-type peer-count table holds, for a count per node that asks nothing of the
// node it counts at: only those nodes have a count.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/graph/storage/peer_counts.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/util/deadline.h"

namespace tovlex {
struct DirGraph;
}

namespace tovlex::cypher {

// A node pattern that any node of the user's matches: no label, no property, no label from a
// parameter.
bool matches_any_node(const NodePattern& n);

// The nodes with a count above zero in `table`, ascending (the order a scan of every node gives),
// the graph's own skill and recipe nodes left out as that scan leaves them out. `deadline` is read
// while the table is read.
std::vector<std::uint32_t> counted_nodes(const DirGraph& graph, const CountMap& table,
                                         const Deadline& deadline);

}  // namespace tovlex::cypher
