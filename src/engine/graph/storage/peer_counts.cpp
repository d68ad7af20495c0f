/*
 * Answers relationship counts by stepping to the innermost backend and then trying the storage
 * kinds in turn. Counts per type and self-loops come from a full scan of the edge slots, while
 * peer tables come from the cache of a memory or mapped graph or from the histogram of a disk
 * graph. For memory and mapped graphs the copying functions go through the sharing ones, so both
 * read the same cached table. Some functions answer a fork from its base and others decline it, so
 * check the branches before relying on either.
 */
#include "engine/graph/storage/peer_counts.h"

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/forked_graph.h"
#include "engine/util/error.h"

namespace tovlex {
namespace {

// The memory graph's cache is filled through shared references to the graph (it sits behind its
// own lock), as every reader of the graph's derived caches does.
SharedPeerTable peer_table_shared_memory(const MemoryGraph& g, InternedKey type, int direction,
                                         const Deadline& deadline = Deadline::none()) {
  // Only the memory handle gets set, which is the one table() tests first. The direction then
  // picks one element of the cached pair, so both directions are served by the same fetch.
  SharedPeerTable out;
  out.direction = direction;
  if (deadline.is_set()) {
    out.memory = const_cast<MemoryGraph&>(g).peer_counts(type, deadline);
    return out;
  }
  try {
    // With no limit to run into, an EngineError from this call is treated as a broken invariant,
    // not as a result that callers handle.
    out.memory = const_cast<MemoryGraph&>(g).peer_counts(type);
  } catch (const EngineError&) {
    TOVLEX_CHECK(false, "peer-count build without a deadline cannot time out");
  }
  return out;
}

// One TypeAdjacency holds both directions, so `direction` plays no part in the fetch and is read
// only later, by table().
SharedPeerTable peer_table_shared_mapped(const MappedGraph& g, InternedKey type, int direction) {
  SharedPeerTable out;
  out.direction = direction;
  out.mapped = const_cast<MappedGraph&>(g).type_adjacency(type);
  return out;
}

CountMap peer_table_copy_memory(const MemoryGraph& g, InternedKey type, int direction) {
  // The shared handle is a temporary that lives until the end of this statement, so the table is
  // copied while the handle still holds it. Passing the reference on instead would leave it
  // without that owner.
  return peer_table_shared_memory(g, type, direction).table();
}

CountMap peer_table_copy_mapped(const MappedGraph& g, InternedKey type, int direction) {
  return peer_table_shared_mapped(g, type, direction).table();
}

template <class Slots>
absl::flat_hash_map<InternedKey, std::uint64_t, InternedKeyHash> relationship_counts_of_slots(
    const Slots& g) {
  absl::flat_hash_map<InternedKey, std::uint64_t, InternedKeyHash> out;
  const auto* w = g.graph.edge_weights();
  const std::size_t slots = g.graph.edge_slot_count();
  // Relationships of one type tend to sit together: count runs of one key, then add the run.
  std::optional<InternedKey> run_key;
  std::uint64_t run = 0;
  for (std::size_t e = 0; e < slots; ++e) {
    // Empty slots do not end a run. Slots A, A, empty, A, B, A give runs of 3, 1 and 1: three map
    // updates for five relationships, with A ending at 4.
    if (!w[e].has_value()) continue;
    const InternedKey k = w[e]->connection_type;
    if (run_key && *run_key == k) {
      ++run;
      continue;
    }
    // A type can return in a later run, so the run is added to the entry instead of replacing it;
    // a type seen for the first time starts at 0.
    if (run_key) out[*run_key] += run;
    run_key = k;
    run = 1;
  }
  // The loop stores a run only when another type begins, so the last run is added here. With no
  // live slot, run_key is still empty and so is the map.
  if (run_key) out[*run_key] += run;
  return out;
}

template <class Slots>
std::uint64_t self_loops_of_slots(const Slots& g, InternedKey type, const Deadline& deadline) {
  const auto* w = g.graph.edge_weights();
  const EdgeLinks* l = g.graph.edge_links();
  const std::size_t slots = g.graph.edge_slot_count();
  std::uint64_t loops = 0;
  std::uint64_t seen = 0;
  for (std::size_t e = 0; e < slots; ++e) {
    if (!w[e].has_value()) continue;
    // Live relationships of every type advance `seen`, not just the matching ones, so a scan that
    // finds few of `type` still keeps checking the deadline.
    check_scan_deadline(deadline, seen++);
    // Links and weights share the slot index. A relationship from node 5 to node 5 adds one, not
    // one per end.
    if (w[e]->connection_type == type && l[e].node[0] == l[e].node[1]) ++loops;
  }
  return loops;
}

}  // namespace

// A result of 0 means the slots were scanned and held no such loop, while none means the backend
// was not scanned at all. Callers must keep the two apart.
std::optional<std::uint64_t> self_loop_count(const GraphBackend& backend, InternedKey type,
                                             const Deadline& deadline) {
  const GraphBackend& in = backend.innermost();
  if (const MemoryGraph* m = in.as_memory()) return self_loops_of_slots(*m, type, deadline);
  if (const ForkedGraph* f = in.as_forked()) return self_loops_of_slots(*f->base, type, deadline);
  if (const MappedGraph* m = in.as_mapped()) return self_loops_of_slots(*m, type, deadline);
  return std::nullopt;
}

std::optional<absl::flat_hash_map<InternedKey, std::uint64_t, InternedKeyHash>>
relationship_counts_by_type(const GraphBackend& backend) {
  const GraphBackend& in = backend.innermost();
  if (const MemoryGraph* m = in.as_memory()) return relationship_counts_of_slots(*m);
  if (const ForkedGraph* f = in.as_forked()) return relationship_counts_of_slots(*f->base);
  if (const MappedGraph* m = in.as_mapped()) return relationship_counts_of_slots(*m);
  return std::nullopt;
}

// Asks the storage for its edge count instead of summing relationship_counts_by_type, so a disk
// graph gets an answer here although that function declines it.
std::uint64_t relationship_total(const GraphBackend& backend) {
  const GraphBackend& in = backend.innermost();
  if (const DiskGraph* d = in.as_disk()) return d->edge_count();
  if (const ForkedGraph* f = in.as_forked()) return f->base->graph.edge_count();
  if (const MemoryGraph* m = in.as_memory()) return m->graph.edge_count();
  if (const MappedGraph* m = in.as_mapped()) return m->graph.edge_count();
  return 0;
}

// Fixed to the by-target direction. A fork is not looked through to its base here, unlike in
// peer_counts_for_type_directed, while a disk graph answers as long as its sections are current.
std::optional<CountMap> peer_counts_for_type(const GraphBackend& backend, InternedKey type) {
  const GraphBackend& in = backend.innermost();
  if (const MemoryGraph* m = in.as_memory()) return peer_table_copy_memory(*m, type, 0);
  if (const MappedGraph* m = in.as_mapped()) return peer_table_copy_mapped(*m, type, 0);
  if (in.as_disk() != nullptr) return disk_peer_counts_for_type(in, type, 0, Deadline::none());
  return std::nullopt;
}

std::optional<CountMap> peer_counts_for_type_directed(const GraphBackend& backend, InternedKey type,
                                                      int direction, const Deadline& deadline) {
  // On a mapped graph table() takes any non-zero direction as the source side, so a stray 2 would
  // otherwise give a plausible but wrong table.
  TOVLEX_CHECK(direction == 0 || direction == 1, "a peer-count direction is 0 or 1");
  const GraphBackend& in = backend.innermost();
  if (const MemoryGraph* m = in.as_memory()) return peer_table_copy_memory(*m, type, direction);
  if (const ForkedGraph* f = in.as_forked()) return peer_table_copy_memory(*f->base, type, direction);
  if (const MappedGraph* m = in.as_mapped()) return peer_table_copy_mapped(*m, type, direction);
  if (in.as_disk() != nullptr) return disk_peer_counts_for_type(in, type, direction, deadline);
  return std::nullopt;
}

std::optional<SharedPeerTable> shared_peer_counts_for_type(const GraphBackend& backend,
                                                           InternedKey type, int direction,
                                                           const Deadline& deadline) {
  TOVLEX_CHECK(direction == 0 || direction == 1, "a peer-count direction is 0 or 1");
  const GraphBackend& in = backend.innermost();
  if (const MemoryGraph* m = in.as_memory())
    return peer_table_shared_memory(*m, type, direction, deadline);
  if (const ForkedGraph* f = in.as_forked())
    return peer_table_shared_memory(*f->base, type, direction, deadline);
  if (const MappedGraph* m = in.as_mapped()) return peer_table_shared_mapped(*m, type, direction);
  // The persisted histogram counts by target node, and only while the sections are exact.
  const DiskGraph* disk = in.as_disk();
  if (disk == nullptr || direction != 0 || !disk->sections_current()) return std::nullopt;
  SharedPeerTable out;
  out.direction = direction;
  out.disk = disk->peer_count_table(type);
  return out;
}

std::optional<CountMap> disk_peer_counts_for_type(const GraphBackend& backend, InternedKey type,
                                                  int direction, const Deadline&) {
  const DiskGraph* disk = backend.innermost().as_disk();
  // The persisted histogram counts by target node, and only while the sections are exact.
  if (disk == nullptr || direction != 0 || !disk->sections_current()) return std::nullopt;
  // Copies the histogram so that the caller owns the result; shared_peer_counts_for_type hands out
  // the same table without the copy.
  return *disk->peer_count_table(type);
}

std::optional<Arc<TypeAdjacency>> shared_type_adjacency(const GraphBackend& backend,
                                                         InternedKey type) {
  const GraphBackend& inner = backend.innermost();
  // The caches sit behind their own locks and are filled through shared references.
  if (const MemoryGraph* m = inner.as_memory()) return const_cast<MemoryGraph&>(*m).type_adjacency(type);
  if (const MappedGraph* m = inner.as_mapped()) return const_cast<MappedGraph&>(*m).type_adjacency(type);
  return std::nullopt;
}

std::optional<Arc<TypeAdjacency>> built_type_adjacency(const GraphBackend& backend,
                                                        InternedKey type) {
  const GraphBackend& inner = backend.innermost();
  if (const MemoryGraph* m = inner.as_memory()) {
    // Looks in the cache directly, because type_adjacency would build a missing entry.
    return const_cast<MemoryGraph&>(*m).type_adjacency_cache().find(type);
  } else if (const MappedGraph* m = inner.as_mapped()) {
    return const_cast<MappedGraph&>(*m).type_adjacency_cache().find(type);
  }
  return std::nullopt;
}

}  // namespace tovlex
