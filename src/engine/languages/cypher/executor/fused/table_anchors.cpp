/*
 * Turns a peer-count table into a sorted node list, and tests whether a pattern leaves its node
 * unconstrained, an empty property map counting as no constraint.
 */
#include "engine/languages/cypher/executor/fused/table_anchors.h"

#include <algorithm>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/internal_nodes.h"

namespace tovlex::cypher {

bool matches_any_node(const NodePattern& n) {
  return !n.node_type && n.extra_labels.empty() && !n.alt_labels &&
         !(n.properties && !n.properties->empty()) && n.label_params.empty();
}

std::vector<std::uint32_t> counted_nodes(const DirGraph& graph, const CountMap& table,
                                         const Deadline& deadline) {
  std::vector<std::uint32_t> out;
  out.reserve(table.size());
  std::uint64_t seen = 0;
  for (const auto& [node, n] : table) {
    check_scan_deadline(deadline, seen++);
    if (n != 0) out.push_back(node);
  }
  // Sorting makes the result independent of the table's iteration order: counts {7:2, 3:0, 5:1}
  // give 5, 7.
  std::sort(out.begin(), out.end());
  drop_internal_nodes(graph, out);
  return out;
}

}  // namespace tovlex::cypher
