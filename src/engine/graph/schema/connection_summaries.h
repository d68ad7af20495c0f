// Per connection type, the total edge count and the source and target node types, derived from
// the type connectivity rows alone: no edge is read.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <set>
#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/hashing.h"
#include "engine/graph/dir_graph/graph_caches.h"

namespace tovlex {

struct ConnectionEndpointSets {
  std::set<std::string> sources;
  std::set<std::string> targets;
};

using ConnectionTypeEndpoints =
    absl::flat_hash_map<std::string, ConnectionEndpointSets, SipStringHash, std::equal_to<>>;

// Counts first. A row with count 0 still creates its connection type's entries.
std::pair<EdgeTypeCounts, ConnectionTypeEndpoints> connection_summaries_from_triples(
    const std::vector<TypeConnectivity>& triples);

}  // namespace tovlex
