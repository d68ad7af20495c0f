// What the Python path results show of a path given as node indices: each node's type, title
// and id, and for each hop the type of a relationship joining its two nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/algorithms/algorithm_frame.h"
#include "engine/algorithms/bidirectional_shortest_path.h"
#include "engine/datatypes/value.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_algorithms {

struct PathNodeInfo {
  std::string node_type;
  // A text title as it is; any other title in its debug form (Int64(5), Null).
  std::string title;
  Value id;
  bool operator==(const PathNodeInfo&) const = default;
};

// None for an index without a node.
std::optional<PathNodeInfo> path_node_info(const DirGraph& graph, std::uint32_t node);

// One entry per hop (none for a one-node path): the type of the relationship that joins the two
// nodes, absent when none does.
//
// The first outgoing relationship from the earlier node to the later one counts, else the first
// from the later to the earlier. A search's own filters narrow this to what it could have
// followed: `keys` admits only those types, Outgoing only relationships from the earlier node,
// Incoming only those from the later one. So a path found over LIKES relationships never reports
// a KNOWS relationship that happens to join the same two nodes.
std::vector<std::optional<std::string>> path_edge_info(
    const DirGraph& graph, const std::vector<std::uint32_t>& path, const TypeKeys* keys = nullptr,
    AdjacencyDirection direction = AdjacencyDirection::Both);

}  // namespace tovlex::graph_algorithms
