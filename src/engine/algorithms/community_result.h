// The one result every community algorithm reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tovlex::community {

// (node index, community label) pairs in node order; labels run 0 to k-1 by first appearance.
using CommunityAssignment = std::vector<std::pair<std::uint32_t, std::size_t>>;

struct CommunityResult {
  // The last level.
  CommunityAssignment assignments;
  // Every recorded level, finest first; the last equals `assignments`. Empty when the algorithm
  // keeps no levels.
  std::vector<CommunityAssignment> levels;
  std::size_t num_communities = 0;
  double modularity = 0.0;
  // Relationships left out for a NaN or infinite weight (left_out_weights_warning tells the
  // caller); the communities and the modularity are those of the graph without them.
  std::uint64_t left_out_weights = 0;
};

}  // namespace tovlex::community
