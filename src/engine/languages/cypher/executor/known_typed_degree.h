// How many relationships of one type a node has in one direction, where the graph keeps that
// number already and nothing needs walking.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/peer_counts.h"

namespace tovlex {
class DiskGraph;
}

namespace tovlex::cypher {

// The counts of nodes' relationships of `type`, the same numbers a walk of edges_directed_typed
// would hand out: from a memory or mapped graph's type table when it is built already (none is
// built here), and from a disk graph whose adjacency holds one relationship type and nothing
// written since it was built. Where the graph is found to keep them is settled once, when the
// counts are made. Nothing elsewhere (a fork, a table not built, a disk graph of several types or
// with writes since its build): the caller walks the relationships then.
class KnownTypedDegrees {
 public:
  KnownTypedDegrees(const GraphBackend& backend, InternedKey type);
  // The count of `node`'s relationships taken `direction`-wards, or nothing.
  std::optional<std::uint64_t> of(std::uint32_t node, tovlex::Direction direction) const;

 private:
  InternedKey type_;
  std::optional<Arc<TypeAdjacency>> table_;
  // A disk graph whose sections hold one type, and whether that type is `type_`.
  const DiskGraph* disk_ = nullptr;
  bool disk_holds_type_ = false;
};

}  // namespace tovlex::cypher
