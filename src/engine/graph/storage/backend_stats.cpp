/*
 * Adds up figures over a whole backend without changing it. graph_info picks the slot counters by
 * storage kind, then goes through the column stores for rows, bytes and mapped columns, and copies
 * in the counts its caller supplies. It relies on the heap estimate and the type-name listing
 * defined above it. The connection-type key set is a separate service, filled from metadata names
 * or, failing those, by walking the edges.
 */
#include "engine/graph/storage/backend_stats.h"

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/forked_graph.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

// Estimates a column's size from its element counts, not from what the allocator handed out; a
// null column counts 0. For a fixed-width column of 100 cells, 8 bytes each, with 100 null flags,
// the result is 100 * 8 + 100 = 900.
std::uint64_t column_heap_bytes(const TypedColumn* c) {
  if (!c) return 0;
  return std::visit(
      [](const auto& d) -> std::uint64_t {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, MixedColumnData>) {
          // A flat figure for each value: memory that a value owns elsewhere, such as a long
          // string's text, is not added.
          return 32 * d.values.size();
        } else if constexpr (std::is_same_v<D, StringColumnData>) {
          // Edited strings are kept in a map beside the packed text, so they count on top of it,
          // by capacity. The packed text still counts in full.
          std::uint64_t edits = 0;
          for (const auto& [row, s] : d.edits) edits += s.capacity();
          return edits + 8 * d.offsets.len() + d.data.len() + d.nulls.len();
        } else {
          return d.data.len() * std::decay_t<decltype(d.data)>::kWidth + d.nulls.len();
        }
      },
      c->data());
}

bool column_is_mapped(const TypedColumn* c) { return c && c->is_mapped(); }

}  // namespace

std::uint64_t column_store_heap_bytes(const ColumnStore& store) {
  std::uint64_t total = 0;
  for (const auto& c : store.columns) total += column_heap_bytes(c.get());
  total += column_heap_bytes(store.id_column.get());
  total += column_heap_bytes(store.title_column.get());
  if (store.overflow_offsets) total += 8 * store.overflow_offsets->len();
  if (store.overflow_data) total += store.overflow_data->len();
  total += store.tombstones.size();
  if (store.overlay) total += 9 * store.overlay->capacity();
  return total;
}

// The pairs hold pointers to the interner's names and the backend's store handles, so use them
// while both are alive and unchanged.
std::vector<std::pair<const std::string*, const Arc<ColumnStore>*>> node_type_names(
    const GraphBackend& backend, const StringInterner& interner) {
  std::vector<std::pair<const std::string*, const Arc<ColumnStore>*>> out;
  for (const auto& [key, store] : backend.column_stores())
    if (const std::string* name = interner.find(key)) out.emplace_back(name, store);
  return out;
}

GraphInfo graph_info(const GraphBackend& backend, const GraphInfoSources& sources) {
  GraphInfo info;
  const GraphBackend& in = backend.innermost();
  if (const DiskGraph* d = in.as_disk()) {
    info.node_count = d->node_count();
    info.node_capacity = d->node_slot_capacity();
    info.edge_count = d->edge_count();
    // Capacity is set to the count, so a disk graph reports 0 edge tombstones.
    info.edge_capacity = info.edge_count;
  } else if (const ForkedGraph* f = in.as_forked()) {
    // Appended nodes add to both the count and the capacity, while edges come from the base alone.
    // A base with 10 live nodes in 12 slots and 3 appended nodes gives count 13, capacity 15 and 2
    // tombstones.
    info.node_count = f->base->graph.node_count() + f->appended;
    info.node_capacity = std::uint64_t{f->base->node_bound()} + f->appended;
    info.edge_count = f->base->graph.edge_count();
    info.edge_capacity = f->base->edge_bound();
  } else {
    const GraphSlots* s = in.as_memory() ? static_cast<const GraphSlots*>(in.as_memory())
                                         : static_cast<const GraphSlots*>(in.as_mapped());
    info.node_count = s->graph.node_count();
    info.node_capacity = s->node_bound();
    info.edge_count = s->graph.edge_count();
    info.edge_capacity = s->edge_bound();
  }
  // The node subtraction is unsigned and relies on the capacity being at least the count; the edge
  // one is clamped at 0. An empty graph gets ratio 0.0 instead of a division by zero.
  info.node_tombstones = info.node_capacity - info.node_count;
  info.edge_tombstones =
      info.edge_capacity > info.edge_count ? info.edge_capacity - info.edge_count : 0;
  info.fragmentation_ratio =
      info.node_capacity == 0
          ? 0.0
          : static_cast<double>(info.node_tombstones) / static_cast<double>(info.node_capacity);
  info.type_count = sources.type_count;
  info.property_index_count = sources.property_index_count;
  info.composite_index_count = sources.composite_index_count;

  const auto stores = backend.column_stores();
  for (const auto& [key, store] : stores) {
    info.columnar_total_rows += (*store)->row_count;
    info.columnar_heap_bytes += column_store_heap_bytes(**store);
  }
  // Live rows stay 0 unless both sources are given. A store whose type key the interner does not
  // know adds to the total rows above but not to the live ones.
  if (sources.interner && sources.type_node_count)
    for (const auto& [name, store] : node_type_names(backend, *sources.interner))
      info.columnar_live_rows += sources.type_node_count(*name);
  for (const auto& [key, store] : stores) {
    const ColumnStore& s = **store;
    bool mapped = column_is_mapped(s.id_column.get()) || column_is_mapped(s.title_column.get());
    for (const auto& c : s.columns) mapped = mapped || column_is_mapped(c.get());
    // One mapped column anywhere is enough, so the scan ends at the first store that has one.
    if (mapped) {
      info.columnar_is_mapped = true;
      break;
    }
  }
  std::tie(info.edges_mapped, info.edge_property_overlay_rows) = backend.disk_mode_info();
  return info;
}

void ensure_connection_type_keys(ConnectionTypeKeys& keys,
                                 const std::vector<std::string>& metadata_names,
                                 StringInterner& interner, const GraphBackend& backend) {
  if (!keys.empty()) return;
  if (!metadata_names.empty()) {
    for (const std::string& name : metadata_names) {
      const InternedKey key = InternedKey::from_name(name);
      if (auto collision = interner.try_intern(key, name)) throw collision->to_error();
      keys.insert(key);
    }
    return;
  }
  // Taken before the walk begins and held until the function returns, so the guard covers every
  // edge read.
  PinGuard pin = backend.pin_reads();
  AllEdgesIter edges = backend.all_edges();
  while (auto e = edges.next()) keys.insert(std::get<2>(*e));
}

}  // namespace tovlex
