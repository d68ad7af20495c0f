#include "engine/languages/cypher/executor/known_typed_degree.h"

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/peer_counts.h"

namespace tovlex::cypher {
namespace {

template <class Graph>
std::optional<std::uint64_t> table_degree(const Graph& graph, const GraphBackend& backend,
                                          std::uint32_t node, tovlex::Direction direction,
                                          InternedKey type) {
  // The cache sits behind its own lock; one nobody filled is passed over without taking it.
  if (!const_cast<Graph&>(graph).type_adjacency_cache().maybe_filled()) return std::nullopt;
  const std::optional<Arc<TypeAdjacency>> table = built_type_adjacency(backend, type);
  if (!table) return std::nullopt;
  const AdjacencyCsr& csr = direction == tovlex::Direction::Outgoing ? (*table)->outgoing : (*table)->incoming;
  const auto [begin, end] = csr.range_of(node);
  return end - begin;
}

}  // namespace

std::optional<std::uint64_t> known_typed_degree(const GraphBackend& backend, std::uint32_t node,
                                                tovlex::Direction direction, InternedKey type) {
  const GraphBackend& inner = backend.innermost();
  if (const MemoryGraph* m = inner.as_memory()) return table_degree(*m, backend, node, direction, type);
  if (const MappedGraph* m = inner.as_mapped()) return table_degree(*m, backend, node, direction, type);
  const DiskGraph* disk = inner.as_disk();
  if (disk == nullptr) return std::nullopt;
  // One type in the sections and nothing since: a node's slice is its relationships of that type
  // and the count reads only its two offsets.
  const std::optional<InternedKey>& sole = disk->sections().sole_edge_type;
  if (!sole || !disk->built_sections_exact()) return std::nullopt;
  if (*sole != type) return 0;
  EdgeCountFilter filter;
  filter.direction = direction;
  filter.connection_type = type;
  return disk->edges_of_node_filtered(node, filter, Deadline::none());
}

}  // namespace tovlex::cypher
