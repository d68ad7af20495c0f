// Derived caches of a graph object: edge counts per connection type, the type connectivity
// (edges per source type, connection type and target type), distinct-value counts per
// (node type, property) and the number ranges of stored properties (property_number_range.h).
//
// They are filled through a shared (read-only) reference to the graph, so each sits behind its
// own reader-writer lock. A value is computed with no lock held; the write lock is taken only to
// store it, and two readers that miss at once both compute the same answer. A holder that fails
// mid-update poisons its lock, and every later access to that cache is a fatal internal error.
//
// Copies of a graph: the edge caches are copied (a copy that goes on to write must not change
// what the original reads), the distinct-value cache is shared. Its entries carry the lineage id
// and change_counter of the graph they were computed for: a copy keeps its source's counter, so
// two copies that each took one write would look alike by the counter alone, while every copy
// draws its own lineage id. A graph therefore never reads counts computed over another graph's
// contents. The number ranges are keyed the same way; a copy starts without any.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/hashing.h"
#include "engine/graph/dir_graph/property_number_range.h"
#include "engine/graph/dir_graph/type_prop_key.h"
#include "engine/util/arc.h"
#include "engine/util/fork_safety.h"
#include "engine/util/rwlock.h"

namespace tovlex {

class DirGraph;

// Connection-type name -> number of edges.
using EdgeTypeCounts = absl::flat_hash_map<std::string, std::uint64_t, SipStringHash, std::equal_to<>>;

// One (src_type, edge_type, tgt_type, count) row.
struct TypeConnectivity {
  std::string source_type;
  std::string connection_type;
  std::string target_type;
  std::uint64_t count = 0;
  friend bool operator==(const TypeConnectivity&, const TypeConnectivity&) = default;
};

// Types with more nodes than this get no distinct-value estimate: the planner must not scan
// very large types for it.
inline constexpr std::uint64_t kDistinctValueNodeLimit = 200000;

struct DistinctValueCache {
  // The graph state the counts were computed for: its lineage_id and change_counter.
  std::uint64_t lineage = 0;
  std::uint64_t stamp = 0;
  absl::flat_hash_map<TypePropKey, std::uint64_t, TypePropHash, TypePropEq> counts;
};

struct NumberRangeCache {
  // The graph state the ranges were computed for: its lineage_id and change_counter.
  std::uint64_t lineage = 0;
  std::uint64_t stamp = 0;
  absl::flat_hash_map<InternedKey, std::optional<NumberRange>, InternedKeyHash> nodes;
  absl::flat_hash_map<InternedKey, std::optional<NumberRange>, InternedKeyHash> relationships;
  // scan_property_holds_floats of the same state.
  absl::flat_hash_map<InternedKey, bool, InternedKeyHash> node_floats;
  absl::flat_hash_map<InternedKey, bool, InternedKeyHash> relationship_floats;
};

// Each cache's lock: filled by readers, so held across a fork (fork_safety.h).
template <class T>
using GraphCacheLock = RwLock<T, ForkSafeSharedMutex<fork_safety::Rank::GraphCaches>>;

class GraphCaches {
 public:
  GraphCaches();
  GraphCaches(const GraphCaches& o);
  GraphCaches& operator=(const GraphCaches&) = delete;

  // Edge counts per connection type, computed on first use.
  Arc<EdgeTypeCounts> edge_type_counts(const DirGraph& g) const;
  bool has_edge_type_counts() const;
  // Replaces the cached counts (a rebuild that derived them from the connectivity rows).
  void set_edge_type_counts(Arc<EdgeTypeCounts> counts) const;

  // The connectivity rows, computed on first use by type_connectivity_scan: largest count
  // first, equal counts by (source, connection, target).
  // Edges with a missing or vacant endpoint are left out.
  std::vector<TypeConnectivity> type_connectivity(const DirGraph& g) const;
  // The cached rows, never computed.
  std::optional<std::vector<TypeConnectivity>> type_connectivity_cached() const;
  bool has_type_connectivity() const;
  // Replaces the cached rows (absent empties the cache): a load restores them this way.
  void set_type_connectivity(std::optional<std::vector<TypeConnectivity>> rows) const;

  // Empties both edge caches: every write that adds or removes nodes or edges calls it.
  void invalidate_edge_type_caches();

  // Distinct values of a property over a type's nodes (id, title and type fields included, the
  // type's id and title aliases resolved). None for an unknown or empty type, or one with more
  // than kDistinctValueNodeLimit nodes.
  std::optional<std::uint64_t> distinct_value_count(const DirGraph& g, std::string_view type,
                                                    std::string_view property) const;
  // scan_property_number_range for the graph's present state, scanned once per state.
  std::optional<NumberRange> property_number_range(const DirGraph& g, PropertyHolder holder,
                                                   InternedKey key) const;
  // scan_property_holds_floats for the graph's present state, scanned once per state.
  bool property_holds_floats(const DirGraph& g, PropertyHolder holder, InternedKey key) const;
  // Whether both share one distinct-value cache.
  bool shares_distinct_values_with(const GraphCaches& o) const noexcept {
    return Arc<GraphCacheLock<DistinctValueCache>>::ptr_eq(distinct_, o.distinct_);
  }

 private:
  // Filled and emptied through shared references to the graph, under their own locks.
  mutable GraphCacheLock<Arc<EdgeTypeCounts>> edge_counts_;
  mutable GraphCacheLock<std::optional<std::vector<TypeConnectivity>>> connectivity_;
  Arc<GraphCacheLock<DistinctValueCache>> distinct_;
  mutable GraphCacheLock<NumberRangeCache> number_ranges_;
};

}  // namespace tovlex
