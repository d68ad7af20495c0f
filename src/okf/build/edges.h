// Edge emission: the build's gathered relationships written into the graph in one go, with the
// vault's default edge properties applied and repeated rows dropped.
#pragma once

#include <optional>

#include "okf/build/pending_edges.h"
#include "okf/build/report.h"
#include "okf/config.h"
#include "okf/failure.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::okf {

// One add_connections per (type, source label, target label) key, in key order; counts the rows
// handed over in edges_by_type. The first failure of the row converter or the loader ends it.
std::optional<Failure> emit_pending_edges(
    DirGraph& graph, PendingEdges pending,
    const std::map<std::string, std::vector<PropEntry>>& edge_defaults, VaultReport& report);

}  // namespace tovlex::okf
