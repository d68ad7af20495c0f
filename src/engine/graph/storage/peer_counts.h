// Relationship totals and per-type peer counts of a backend, whatever its kind.
//
// The fused count paths of the query layer answer "how many relationships" and "how many
// relationships of type T at each node" from what the storage already keeps: the edge count of
// the node-and-edge container, and the per-type peer-count tables that the memory backend and the
// mapped backend build on first use and cache. The answers here look through capture wrappers and
// hand out private copies, which a caller may keep or change.
//
// The disk backend answers from its persisted by-target histogram while its built sections are
// exact; otherwise its branches decline (none), and the callers count another way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/util/deadline.h"

namespace tovlex {

// Live relationships of the backend. A fork's relationships are its base's (a fork never holds
// relationship changes of its own).
std::uint64_t relationship_total(const GraphBackend& backend);

// Live relationships per relationship type, read straight from the relationship slots of a
// memory graph, a fork's base or a mapped graph; none for a disk graph (its callers walk the
// relationships instead).
std::optional<absl::flat_hash_map<InternedKey, std::uint64_t, InternedKeyHash>>
relationship_counts_by_type(const GraphBackend& backend);

// Live relationships of `type` from a node to itself, read from the relationship slots as above;
// none for a disk graph. The deadline is read as in every long relationship scan.
std::optional<std::uint64_t> self_loop_count(const GraphBackend& backend, InternedKey type,
                                             const Deadline& deadline);

// The table of relationships of `type` by target node (the first of the pair the backends keep).
// None for a fork and a disk graph.
std::optional<CountMap> peer_counts_for_type(const GraphBackend& backend, InternedKey type);

// The table at `direction`: 0 counts relationships of the type by target node, 1 by source node.
// A fork answers from the memory graph it shares; a disk graph declines (none). The memory and
// mapped builds take no deadline (`deadline` is for the disk graph's build).
std::optional<CountMap> peer_counts_for_type_directed(const GraphBackend& backend, InternedKey type,
                                                      int direction, const Deadline& deadline);

// A per-type table as the backend's cache holds it, shared instead of copied: table() stays valid
// while the handle lives, whatever happens to the cache meanwhile.
struct SharedPeerTable {
  Arc<PeerCounts> memory;      // a memory graph's (or a fork's base's) cached pair
  Arc<TypeAdjacency> mapped;   // a mapped graph's cached adjacency
  std::shared_ptr<const CountMap> disk;  // a disk graph's persisted histogram, as it keeps it
  int direction = 0;

  const CountMap& table() const {
    if (memory) return memory->element(direction);
    if (disk) return *disk;
    return direction == 0 ? mapped->by_target : mapped->by_source;
  }
};

// The table of peer_counts_for_type_directed without the copy (a disk graph's is read from its
// histogram, as disk_peer_counts_for_type gives it); none where that declines. A memory graph's
// first build of the table looks at `deadline` as it reads the relationships.
std::optional<SharedPeerTable> shared_peer_counts_for_type(const GraphBackend& backend,
                                                           InternedKey type, int direction,
                                                           const Deadline& deadline = Deadline::none());

// The disk graph's persisted per-type peer counts by target node, while its built sections are
// exact (nothing changed since the last build); none otherwise, and for the source direction.
std::optional<CountMap> disk_peer_counts_for_type(const GraphBackend& backend, InternedKey type,
                                                  int direction, const Deadline& deadline);

// The relationships of `type` by source and by target of a memory or mapped graph (looked
// through capture wrappers), built on first use and shared with the graph's cache; none for a
// fork and a disk graph.
std::optional<Arc<TypeAdjacency>> shared_type_adjacency(const GraphBackend& backend, InternedKey type);

// The same when the graph's cache holds the type's adjacency already; none otherwise (nothing is
// built).
std::optional<Arc<TypeAdjacency>> built_type_adjacency(const GraphBackend& backend, InternedKey type);

}  // namespace tovlex
