/*
 * Computes, stores and drops the derived values that a graph keeps between writes. Each getter
 * looks under a read lock, releases it, computes from the graph on a miss, then takes the write
 * lock just to store the result. The edge caches stay until they are emptied or replaced
 * explicitly, while distinct counts and number ranges are checked against the graph's lineage id
 * and change counter at each lookup. The DirGraph members at the end forward to the graph's own
 * GraphCaches.
 */
#include "engine/graph/dir_graph/graph_caches.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/type_connectivity_scan.h"
#include "engine/graph/storage/peer_counts.h"

namespace tovlex {

namespace {

constexpr std::string_view kEdgeCountsPoisoned = "edge_type_counts RwLock poisoned";
constexpr std::string_view kConnectivityPoisoned = "type_connectivity RwLock poisoned";
constexpr std::string_view kDistinctPoisoned = "distinct value cache RwLock poisoned";
constexpr std::string_view kNumberRangesPoisoned = "number range cache RwLock poisoned";


}  // namespace

GraphCaches::GraphCaches()
    : edge_counts_(kEdgeCountsPoisoned),
      connectivity_(kConnectivityPoisoned),
      distinct_(make_arc<GraphCacheLock<DistinctValueCache>>(kDistinctPoisoned)),
      number_ranges_(kNumberRangesPoisoned) {}

// Starts from a fresh object, so number_ranges_ begins empty. The new caches can be filled through
// get_mut without locking because no other thread can see them yet; the source is still read under
// its own locks. Assigning distinct_ shares the cache together with its lock.
GraphCaches::GraphCaches(const GraphCaches& o) : GraphCaches() {
  edge_counts_.get_mut() = *o.edge_counts_.read();
  connectivity_.get_mut() = *o.connectivity_.read();
  distinct_ = o.distinct_;
}

// ---- edge caches ----

Arc<EdgeTypeCounts> GraphCaches::edge_type_counts(const DirGraph& g) const {
  {
    // The inner block ends the read lock before the count starts. Holding it further down would
    // make the write lock in this same function wait on itself.
    auto r = edge_counts_.read();
    if (*r) return *r;
  }
  // Counted by interned key, so a name is resolved once per connection type and not once per edge.
  absl::flat_hash_map<InternedKey, std::uint64_t, InternedKeyHash> by_key;
  // The backend's own counts are used when it can give them; otherwise every edge is walked under
  // a read pin.
  if (auto counted = relationship_counts_by_type(g.backend)) {
    by_key = std::move(*counted);
  } else {
    PinGuard pin = g.backend.pin_reads();
    AllEdgesIter edges = g.backend.all_edges();
    while (auto e = edges.next()) ++by_key[std::get<2>(*e)];
  }
  auto counts = make_arc<EdgeTypeCounts>();
  for (const auto& [key, n] : by_key) counts.get_mut()->emplace(g.interner.resolve(key), n);
  auto w = edge_counts_.write();
  *w = counts;
  return counts;
}

bool GraphCaches::has_edge_type_counts() const { return static_cast<bool>(*edge_counts_.read()); }

std::vector<TypeConnectivity> GraphCaches::type_connectivity(const DirGraph& g) const {
  {
    auto r = connectivity_.read();
    // Returns a copy made while the lock is held, so a later invalidation can't change the
    // caller's rows.
    if (*r) return **r;
  }
  std::vector<TypeConnectivity> rows = type_connectivity_scan(g);
  auto w = connectivity_.write();
  *w = rows;
  return rows;
}

std::optional<std::vector<TypeConnectivity>> GraphCaches::type_connectivity_cached() const {
  return *connectivity_.read();
}

bool GraphCaches::has_type_connectivity() const { return connectivity_.read()->has_value(); }

void GraphCaches::set_type_connectivity(std::optional<std::vector<TypeConnectivity>> rows) const {
  auto w = connectivity_.write();
  *w = std::move(rows);
}

void GraphCaches::set_edge_type_counts(Arc<EdgeTypeCounts> counts) const {
  auto w = edge_counts_.write();
  *w = std::move(counts);
}

void GraphCaches::invalidate_edge_type_caches() {
  {
    // The inner block releases this lock before the next is taken; the two are never held
    // together.
    auto w = edge_counts_.write();
    w->reset();
  }
  auto w = connectivity_.write();
  w->reset();
}

// ---- distinct values ----

std::optional<std::uint64_t> GraphCaches::distinct_value_count(const DirGraph& g,
                                                               std::string_view type,
                                                               std::string_view property) const {
  std::optional<NodeList> nodes = g.nodes_of_type(type);
  if (!nodes) return std::nullopt;
  const std::uint64_t size = nodes->size();
  // An empty type gives no value, not 0. The limit is inclusive: 200000 nodes are scanned, 200001
  // are not.
  if (size == 0 || size > kDistinctValueNodeLimit) return std::nullopt;

  // Resolved before the cache is probed, so an alias and the name it stands for share one entry.
  const std::string_view resolved = g.resolve_property_alias(type, property);
  const std::pair<std::string_view, std::string_view> probe(type, resolved);
  GraphCacheLock<DistinctValueCache>& cache = *distinct_;
  {
    auto r = cache.read();
    if (r->lineage == g.lineage_id && r->stamp == g.change_counter) {
      if (auto it = r->counts.find(probe); it != r->counts.end()) return it->second;
    }
  }

  absl::flat_hash_set<Value, ValueHashSip, std::equal_to<>> values;
  {
    PinGuard pin = g.backend.pin_reads();
    const InternedKey key = InternedKey::from_name(resolved);
    nodes->for_each([&](std::uint32_t n) {
      std::optional<NodeView> view = g.backend.node_view(n);
      if (!view) return;
      ValueRef v = view->get_field(type, resolved, key);
      // Nodes without the field add nothing, so absence isn't counted as a value.
      if (v) values.insert(*v);
    });
  }
  const std::uint64_t count = values.size();
  auto w = cache.write();
  // Entries carry no state of their own, only the cache as a whole does, so counts of another
  // state must go before this one is added. If the cache holds stamp 3 and the graph is now at 4,
  // it is emptied and restamped 4. Copies of a graph share this cache, so two of them used in turn
  // empty it for each other.
  if (w->lineage != g.lineage_id || w->stamp != g.change_counter) {
    w->counts.clear();
    w->lineage = g.lineage_id;
    w->stamp = g.change_counter;
  }
  w->counts.insert_or_assign(TypePropKey(std::string(type), std::string(resolved)), count);
  return count;
}

// ---- number ranges ----

namespace {

// The value `pick` finds in the cache for `key` when the cache holds the graph's present state,
// else `scan`'s, kept for that state (a cache of an older state is emptied first).
template <class Pick, class Scan>
auto cached_for_state(GraphCacheLock<NumberRangeCache>& cache, const DirGraph& g, InternedKey key,
                      Pick pick, Scan scan) {
  {
    auto r = cache.read();
    if (r->lineage == g.lineage_id && r->stamp == g.change_counter) {
      // `pick` is called on a const cache here and on a mutable one below, which is why the
      // callers pass generic lambdas returning auto&. The value found is copied out while the lock
      // is still held.
      const auto& held = pick(*r);
      if (auto it = held.find(key); it != held.end()) return it->second;
    }
  }
  auto found = scan();
  auto w = cache.write();
  // One stamp covers all four maps, so all are cleared together; clearing just the picked one
  // would leave old entries in the others under the new stamp.
  if (w->lineage != g.lineage_id || w->stamp != g.change_counter) {
    w->nodes.clear();
    w->relationships.clear();
    w->node_floats.clear();
    w->relationship_floats.clear();
    w->lineage = g.lineage_id;
    w->stamp = g.change_counter;
  }
  // An absent range is stored as well, so a property without one isn't scanned again until the
  // graph changes.
  pick(*w).insert_or_assign(key, found);
  return found;
}

}  // namespace

std::optional<NumberRange> GraphCaches::property_number_range(const DirGraph& g,
                                                              PropertyHolder holder,
                                                              InternedKey key) const {
  return cached_for_state(
      number_ranges_, g, key,
      [holder](auto& c) -> auto& { return holder == PropertyHolder::Node ? c.nodes : c.relationships; },
      [&] { return scan_property_number_range(g, holder, key); });
}

bool GraphCaches::property_holds_floats(const DirGraph& g, PropertyHolder holder, InternedKey key) const {
  return cached_for_state(
      number_ranges_, g, key,
      [holder](auto& c) -> auto& {
        return holder == PropertyHolder::Node ? c.node_floats : c.relationship_floats;
      },
      [&] { return scan_property_holds_floats(g, holder, key); });
}

// ---- the graph object's members ----

Arc<EdgeTypeCounts> DirGraph::edge_type_counts() const { return caches.edge_type_counts(*this); }
bool DirGraph::has_edge_type_counts() const { return caches.has_edge_type_counts(); }
// GraphCaches keeps no reference to its graph, so the members that may compute something pass
// *this.
std::vector<TypeConnectivity> DirGraph::type_connectivity() const {
  return caches.type_connectivity(*this);
}
std::optional<std::vector<TypeConnectivity>> DirGraph::type_connectivity_cached() const {
  return caches.type_connectivity_cached();
}
bool DirGraph::has_type_connectivity() const { return caches.has_type_connectivity(); }
void DirGraph::set_type_connectivity(std::optional<std::vector<TypeConnectivity>> rows) const {
  caches.set_type_connectivity(std::move(rows));
}
void DirGraph::invalidate_edge_type_caches() { caches.invalidate_edge_type_caches(); }
std::optional<std::uint64_t> DirGraph::distinct_value_count(std::string_view type,
                                                            std::string_view property) const {
  return caches.distinct_value_count(*this, type, property);
}

}  // namespace tovlex
