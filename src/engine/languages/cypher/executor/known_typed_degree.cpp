#include "engine/languages/cypher/executor/known_typed_degree.h"

#include "engine/graph/storage/disk/disk_graph.h"

namespace tovlex::cypher {

KnownTypedDegrees::KnownTypedDegrees(const GraphBackend& backend, InternedKey type) : type_(type) {
  const GraphBackend& inner = backend.innermost();
  if (const MemoryGraph* m = inner.as_memory()) {
    // The cache sits behind its own lock; one nobody filled is passed over without taking it.
    if (const_cast<MemoryGraph&>(*m).type_adjacency_cache().maybe_filled())
      table_ = built_type_adjacency(backend, type);
    return;
  }
  if (const MappedGraph* m = inner.as_mapped()) {
    if (const_cast<MappedGraph&>(*m).type_adjacency_cache().maybe_filled())
      table_ = built_type_adjacency(backend, type);
    return;
  }
  const DiskGraph* disk = inner.as_disk();
  if (disk == nullptr) return;
  // One type in the sections and nothing since: a node's slice is its relationships of that type
  // and the count reads only its two offsets.
  const std::optional<InternedKey>& sole = disk->sections().sole_edge_type;
  if (!sole || !disk->built_sections_exact()) return;
  disk_ = disk;
  disk_holds_type_ = *sole == type;
}

std::optional<std::uint64_t> KnownTypedDegrees::of(std::uint32_t node,
                                                   tovlex::Direction direction) const {
  if (table_) {
    const AdjacencyCsr& csr =
        direction == tovlex::Direction::Outgoing ? (*table_)->outgoing : (*table_)->incoming;
    const auto [begin, end] = csr.range_of(node);
    return end - begin;
  }
  if (disk_ == nullptr) return std::nullopt;
  if (!disk_holds_type_) return 0;
  EdgeCountFilter filter;
  filter.direction = direction;
  filter.connection_type = type_;
  return disk_->edges_of_node_filtered(node, filter, Deadline::none());
}

}  // namespace tovlex::cypher
