// The relationships that leave and enter the nodes of one node type, counted by connection type
// and by the node type at the other end. Only reads the graph.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex {

class DirGraph;

struct ConnectionCount {
  std::string connection_type;
  std::string other_type;
  std::uint64_t count = 0;
  friend bool operator==(const ConnectionCount&, const ConnectionCount&) = default;
};

struct ConnectionStats {
  std::vector<ConnectionCount> outgoing;
  std::vector<ConnectionCount> incoming;
};

// Types above this many nodes are counted over their first kConnectionSampleNodes nodes.
inline constexpr std::uint64_t kConnectionExactNodes = 50'000;
inline constexpr std::uint64_t kConnectionSampleNodes = 10'000;

// Exact counts over every node of the type, ordered by connection type, then by the other type.
// A self-relationship counts once in each list. An unknown type throws InvalidArgument
// "Node type '{}' not found".
ConnectionStats neighbors_schema_stats(const DirGraph& graph, std::string_view node_type);

// neighbors_schema_stats for types of at most kConnectionExactNodes nodes; larger types are
// counted over their first kConnectionSampleNodes nodes, scaled up, and ordered by count
// (largest first, ties by connection type).
ConnectionStats connection_stats(const DirGraph& graph, std::string_view node_type);

}  // namespace tovlex
