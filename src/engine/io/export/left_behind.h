// What a graph holds beside its nodes, relationships and properties that a copy of some of its
// nodes in another form does not carry (a CSV tree, a subgraph): the time series of its nodes
// and its vector stores. The warnings name each, so that nothing is left behind without a word.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex {

class DirGraph;

// The time series of one node type's nodes.
struct SeriesOfType {
  std::uint64_t nodes = 0;
  std::set<std::string> channels;
};

// The vectors of one vector store: of node type (else relationship type) `type`, embedded from
// `column`.
struct VectorsOfStore {
  std::string type;
  std::string column;
  bool of_relationships = false;
  std::uint64_t vectors = 0;
};

struct SeriesAndVectors {
  std::map<std::string, SeriesOfType> series;  // by node type
  std::vector<VectorsOfStore> stores;          // node stores first; none without a vector counted
};

// What of the graph's time series and vectors belongs to the nodes `in_scope` admits: a node's
// series and vectors, and a relationship's vectors when both its endpoints are admitted.
// `every_node`: the scope is the whole graph (no endpoint is looked up).
SeriesAndVectors series_and_vectors_in(const DirGraph& graph,
                                       const std::function<bool(std::uint32_t)>& in_scope,
                                       bool every_node);

// One warning per node type whose exported nodes carry a time series, naming the type, how many
// of its nodes have one and the channels, and one per vector store of node or relationship
// embeddings any exported node (or a relationship between two of them) has a vector in, naming
// the store and the vectors counted. `nodes`: the nodes the copy takes (none: every node). Each
// text starts with `what` ("export_csv", "to_subgraph") and ends with `where`, which tells where
// they are kept. The series of the types in `series_kept` were carried over: they are not named.
std::vector<std::string> left_behind_warnings(const DirGraph& graph,
                                              std::span<const std::uint32_t> nodes, bool all_nodes,
                                              std::string_view what, std::string_view where,
                                              const std::set<std::string>& series_kept = {});

}  // namespace tovlex
