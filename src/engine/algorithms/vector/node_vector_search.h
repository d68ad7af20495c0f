// Ranking nodes by their stored vectors against a query vector.
//
// The candidates are the nodes of a selection (or every live node of the graph). One store
// serving every candidate is searched through its nearest-neighbour index when that pays off and
// can be relied on, and exactly otherwise; candidates of several types are scored exactly
// against the store of each one's type. Every score comes from the exact formulas, whichever
// road was taken.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/algorithms/vector/exact_scoring.h"
#include "engine/algorithms/vector/metrics.h"

namespace tovlex {

class DirGraph;

// The index road is taken only for at least this many covered candidates.
inline constexpr std::size_t kHnswMinCandidates = 400;

struct NodeCandidates {
  std::vector<std::uint32_t> nodes;
  // The candidates are every live node of the graph (no selection was ever made). Their list is
  // written out only when a search needs it (`listed`): the index road does not.
  bool whole_graph = false;
  bool listed = true;
};

// The candidates of a whole graph, not yet listed.
NodeCandidates whole_graph_candidates();
// Writes out the list of whole-graph candidates: every live node in node-index order.
void list_candidates(const DirGraph& g, NodeCandidates& candidates);

struct NodeSearchRequest {
  std::span<const float> query;
  std::string store_name;  // the text column followed by "_emb"
  std::uint64_t top_k = 10;
  std::optional<MetricKind> metric;  // none: each store's own metric
  bool exact = false;
  // The graph is read-only: the index is used only when fresh, never refreshed by the search.
  bool no_refresh = false;
};

// (node, score) pairs, best first, or the message of the first failed check.
using NodeSearchResult = std::variant<ScoredNodes, std::string>;
NodeSearchResult vector_search_scored(const DirGraph& g, NodeCandidates candidates,
                                      const NodeSearchRequest& request);

// "vector_search('{column}'): no embedding store '{store}' on node type(s) ...": none of the
// named node types has the store.
std::string missing_node_store_error(const DirGraph& g, std::string_view store_name,
                                     const std::vector<std::string>& types);

}  // namespace tovlex
