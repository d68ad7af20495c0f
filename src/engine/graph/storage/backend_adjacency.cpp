// The neighbour walks of the graph algorithms on every backend (see neighbor_cursor.h).
#include <utility>

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/forked_graph.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

// The in-memory container a memory-like backend keeps its edges in; a fork's edges are its
// base's. Null on a disk graph.
const NodeGraph* adjacency_container(const GraphBackend& in) {
  if (const MemoryGraph* m = in.as_memory()) return &m->graph;
  if (const MappedGraph* m = in.as_mapped()) return &m->graph;
  if (const ForkedGraph* f = in.as_forked()) return &f->base->graph;
  return nullptr;
}

}  // namespace

// Starts a walk over the container's own edge chains, with no list of peers built first. A
// direction that is not wanted starts at kNoIndex, the same as a chain with no edge.
NeighborCursor NeighborCursor::memory(const NodeGraph& g, std::uint32_t node, bool outgoing,
                                      bool incoming, std::uint32_t skip) {
  NeighborCursor c;
  c.weights_ = g.edge_weights();
  c.links_ = g.edge_links();
  c.count_ = g.edge_slot_count();
  c.next_out_ = outgoing ? g.first_edge(node, Direction::Outgoing) : kNoIndex;
  c.next_in_ = incoming ? g.first_edge(node, Direction::Incoming) : kNoIndex;
  c.skip_ = skip;
  return c;
}

NeighborCursor NeighborCursor::vector(std::vector<std::uint32_t> peers) {
  NeighborCursor c;
  c.is_vector_ = true;
  c.peers_ = std::move(peers);
  return c;
}

// Pulls edges from the cursor until one passes the filters, then gives the node at the far end
// with the edge index. That is the target on an outgoing walk and the source on an incoming one:
// walking into node 7 over edge 3, which runs from 2 to 7, gives {2, 3}.
std::optional<std::pair<std::uint32_t, std::uint32_t>> NeighborEdgeIter::next() {
  while (std::optional<EdgeRef> e = cursor_.next()) {
    // With no type set, edges of every type pass. The test also runs on a disk walk that was
    // already narrowed to the type.
    if (type_ && e->connection_type != *type_) continue;
    // A disk walk already leaves removed relationships out; their records are not read again.
    if (disk_ != nullptr && e->edge == kNoIndex) continue;
    const std::uint32_t peer = direction_ == Direction::Outgoing ? e->target : e->source;
    return std::pair{peer, e->edge};
  }
  return std::nullopt;
}

// Drains the whole walk into a vector before returning, so the work grows with the node's edge
// count even if the caller stops at the first peer. Nothing is deduplicated: two parallel edges to
// one node list that node twice.
std::vector<std::uint32_t> disk_neighbors_directed(const DiskGraph& disk, std::uint32_t node,
                                                   Direction d) {
  std::vector<std::uint32_t> peers;
  NeighborEdgeIter walk(EdgeCursor::disk(disk.edge_iter(node, d)), d, std::nullopt, &disk);
  while (auto pe = walk.next()) peers.push_back(pe->first);
  return peers;
}

NeighborCursor GraphBackend::neighbors_directed(std::uint32_t i, Direction d) const {
  const GraphBackend& in = innermost();
  if (const NodeGraph* g = adjacency_container(in)) {
    return NeighborCursor::memory(*g, i, d == Direction::Outgoing, d == Direction::Incoming,
                                  kNoIndex);
  }
  // With recording wrappers already looked through, a null container leaves only the disk kind, so
  // as_disk() can be dereferenced here.
  return NeighborCursor::vector(disk_neighbors_directed(*in.as_disk(), i, d));
}

NeighborCursor GraphBackend::neighbors_undirected(std::uint32_t i) const {
  const GraphBackend& in = innermost();
  if (const NodeGraph* g = adjacency_container(in)) {
    // Both chains are walked, and the node itself is passed as the skip value, where a directed
    // walk passes kNoIndex.
    return NeighborCursor::memory(*g, i, true, true, i);
  }
  const DiskGraph& disk = *in.as_disk();
  std::vector<std::uint32_t> peers = disk_neighbors_directed(disk, i, Direction::Outgoing);
  std::vector<std::uint32_t> incoming = disk_neighbors_directed(disk, i, Direction::Incoming);
  // Outgoing peers come first, then incoming ones. A node linked in both directions appears once
  // for each edge.
  peers.insert(peers.end(), incoming.begin(), incoming.end());
  return NeighborCursor::vector(std::move(peers));
}

NeighborEdgeIter GraphBackend::neighbor_edges(std::uint32_t i, Direction d,
                                              std::optional<InternedKey> type) const {
  const GraphBackend& in = innermost();
  // A disk graph narrows its walk to the type itself.
  if (const DiskGraph* disk = in.as_disk(); disk != nullptr && type)
    return NeighborEdgeIter(EdgeCursor::disk(disk->edge_iter_typed(i, d, type)), d, type, disk);
  // The type goes to the iterator as well, because here edges_directed is not given it and next()
  // has to filter. as_disk() is null on the other backends, which turns off the iterator's check
  // for removed disk edges.
  return NeighborEdgeIter(in.edges_directed(i, d), d, type, in.as_disk());
}

NodeSetIter GraphBackend::nodes_in_set(const absl::flat_hash_set<std::uint32_t>& set) const {
  return NodeSetIter(node_indices(), set);
}

bool GraphBackend::is_forked() const { return innermost().kind() == Kind::Forked; }

// Hands out the single container that holds the entire graph, which only the memory and mapped
// kinds have. A fork also has appended nodes outside its base, so returning the base's container
// would silently leave them out; callers test is_forked() first.
const NodeGraph& GraphBackend::as_stable_digraph() const {
  const GraphBackend& in = innermost();
  if (const MemoryGraph* m = in.as_memory()) return m->graph;
  if (const MappedGraph* m = in.as_mapped()) return m->graph;
  if (in.kind() == Kind::Forked) {
    throw InternalError("GraphBackend",
                        "not implemented: Forked backend: as_stable_digraph — gate on is_forked()");
  }
  throw InternalError("GraphBackend", "not implemented: Disk backend: as_stable_digraph");
}

}  // namespace tovlex
