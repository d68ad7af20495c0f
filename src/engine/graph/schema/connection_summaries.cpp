/*
 * Folds the rows in one pass into two maps keyed by connection type: counts add up, while endpoint
 * types collect in sets that absorb repeats.
 */
#include "engine/graph/schema/connection_summaries.h"

namespace tovlex {

std::pair<EdgeTypeCounts, ConnectionTypeEndpoints> connection_summaries_from_triples(
    const std::vector<TypeConnectivity>& triples) {
  std::pair<EdgeTypeCounts, ConnectionTypeEndpoints> out;
  for (const TypeConnectivity& t : triples) {
    out.first[t.connection_type] += t.count;
    ConnectionEndpointSets& ends = out.second[t.connection_type];
    ends.sources.insert(t.source_type);
    ends.targets.insert(t.target_type);
  }
  return out;
}

}  // namespace tovlex
