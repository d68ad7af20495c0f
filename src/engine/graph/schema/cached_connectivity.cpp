/*
 * Checks cached connectivity rows in two stages, so the graph's edge counts are fetched and
 * compared only when some row carries a zero count.
 */
#include "engine/graph/schema/cached_connectivity.h"

#include <map>
#include <string>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {

std::optional<std::vector<TypeConnectivity>> cached_type_connectivity(const DirGraph& graph) {
  std::optional<std::vector<TypeConnectivity>> rows = graph.type_connectivity_cached();
  if (!rows) return std::nullopt;
  bool all_counted = true;
  for (const TypeConnectivity& row : *rows) all_counted &= row.count > 0;
  if (all_counted) return rows;
  std::map<std::string, std::uint64_t, std::less<>> sums;
  for (const TypeConnectivity& row : *rows) sums[row.connection_type] += row.count;
  const Arc<EdgeTypeCounts> counts = graph.edge_type_counts();
  for (const auto& [type, edges] : *counts) {
    auto it = sums.find(type);
    const std::uint64_t sum = it == sums.end() ? 0 : it->second;
    // A connection type without rows passes only with 0 edges; rows summing to 5 against 6 counted
    // edges reject the whole cache.
    if (it == sums.end() ? edges != 0 : sum != edges) return std::nullopt;
  }
  return rows;
}

}  // namespace tovlex
