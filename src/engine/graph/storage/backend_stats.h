// Whole-backend read services: storage statistics, node-type listings and connection-type keys.
//
// These walk the whole backend rather than one node, always through Recording wrappers to the
// innermost backend. The graph object supplies the figures it keeps itself (its type index and
// index maps) through GraphInfoSources.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/string_interner.h"
#include "engine/graph/storage/graph_backend.h"

namespace tovlex {

struct GraphInfo {
  std::uint64_t node_count = 0;
  std::uint64_t node_capacity = 0;
  std::uint64_t node_tombstones = 0;
  std::uint64_t edge_count = 0;
  std::uint64_t edge_capacity = 0;
  std::uint64_t edge_tombstones = 0;
  double fragmentation_ratio = 0.0;
  std::uint64_t type_count = 0;
  std::uint64_t property_index_count = 0;
  std::uint64_t composite_index_count = 0;
  std::uint64_t columnar_total_rows = 0;
  std::uint64_t columnar_live_rows = 0;
  std::uint64_t columnar_heap_bytes = 0;
  std::uint64_t edge_property_overlay_rows = 0;
  bool columnar_is_mapped = false;
  bool edges_mapped = false;

  friend bool operator==(const GraphInfo&, const GraphInfo&) = default;
};

// What the graph object knows beside its backend.
struct GraphInfoSources {
  const StringInterner* interner = nullptr;
  std::uint64_t type_count = 0;
  std::uint64_t property_index_count = 0;
  std::uint64_t composite_index_count = 0;
  // Nodes the type index holds for a type name (0 for an unknown type).
  std::function<std::uint64_t(std::string_view)> type_node_count;
};

GraphInfo graph_info(const GraphBackend& backend, const GraphInfoSources& sources);

// Heap bytes of one column store: its columns, id and title columns, overflow arrays,
// tombstones and overlay table.
std::uint64_t column_store_heap_bytes(const ColumnStore& store);

// (type name, store) of every store whose type key the interner knows, in the store map's
// (unspecified) order; callers that need an order sort.
std::vector<std::pair<const std::string*, const Arc<ColumnStore>*>> node_type_names(
    const GraphBackend& backend, const StringInterner& interner);

using ConnectionTypeKeys = absl::flat_hash_set<InternedKey, InternedKeyHash>;

// Fills an empty key set: from the connection-type metadata names when there are any
// (registering each name; a collision ends with InternerCollision and keeps the keys added
// before it), else from the live edges of the backend. A set that holds anything is left alone.
void ensure_connection_type_keys(ConnectionTypeKeys& keys,
                                 const std::vector<std::string>& metadata_names,
                                 StringInterner& interner, const GraphBackend& backend);

}  // namespace tovlex
