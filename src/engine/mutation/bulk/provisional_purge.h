// Removing the provisional stub nodes a relationship load left behind: every node whose
// "_provisional" property is the Boolean true goes, with all of its relationships, in one bulk
// removal that keeps the indexes in step.
#pragma once

#include <cstdint>

namespace tovlex {

class DirGraph;

namespace bulk {

struct ProvisionalPurgeCounts {
  std::uint64_t nodes_purged = 0;
  std::uint64_t edges_removed = 0;
  bool operator==(const ProvisionalPurgeCounts&) const = default;
};

// A node whose "_provisional" holds anything but the Boolean true (or nothing) stays.
ProvisionalPurgeCounts purge_provisional(DirGraph& graph);

}  // namespace bulk

}  // namespace tovlex
