/*
 * Turns a path of node indices into display data by reading the graph directly, one node or one
 * hop at a time. The hop lookup rescans a node's outgoing edges for a match, so it works on any
 * list of indices, not just the result of a search.
 */
#include "engine/algorithms/path_details.h"

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/formats/records/debug_text.h"

namespace tovlex::graph_algorithms {

namespace {

// The type of the first relationship from `from` to `to` the filter admits.
std::optional<InternedKey> first_joining_type(const DirGraph& graph, std::uint32_t from,
                                              std::uint32_t to, const TypeKeys* keys) {
  EdgeCursor cursor = graph.backend.edges(from);
  while (std::optional<EdgeRef> e = cursor.next()) {
    // Among parallel edges the first admitted one in cursor order names the hop.
    if (e->target == to && key_admitted(keys, e->connection_type)) return e->connection_type;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PathNodeInfo> path_node_info(const DirGraph& graph, std::uint32_t node) {
  ReaderRegistration reader(graph);
  std::optional<NodeView> view = graph.backend.node_view(node);
  if (!view) return std::nullopt;
  PathNodeInfo info;
  const Value title = view->title();
  info.title = title.is_string() ? std::string(title.as_str()) : debug_text(title);
  info.node_type = graph.interner.resolve(view->record->node_type);
  info.id = view->id();
  return info;
}

std::vector<std::optional<std::string>> path_edge_info(const DirGraph& graph,
                                                       const std::vector<std::uint32_t>& path,
                                                       const TypeKeys* keys,
                                                       AdjacencyDirection direction) {
  ReaderRegistration reader(graph);
  std::vector<std::optional<std::string>> hops;
  // Without this exit an empty path would wrap path.size() - 1 to a huge reserve.
  if (path.size() < 2) return hops;
  hops.reserve(path.size() - 1);
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    std::optional<InternedKey> type;
    if (direction != AdjacencyDirection::Incoming) {
      type = first_joining_type(graph, path[i], path[i + 1], keys);
    }
    // Incoming relationships are found from the later node's outgoing edges. For the hop 3 to 7
    // under Both, edges 3->7 are tried first and 7->3 only when none is admitted.
    if (!type && direction != AdjacencyDirection::Outgoing) {
      type = first_joining_type(graph, path[i + 1], path[i], keys);
    }
    if (type) {
      hops.emplace_back(graph.interner.resolve(*type));
    } else {
      // The empty entry keeps hops[i] matched to path[i] and path[i + 1].
      hops.emplace_back(std::nullopt);
    }
  }
  return hops;
}

}  // namespace tovlex::graph_algorithms
