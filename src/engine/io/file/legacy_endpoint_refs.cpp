#include "engine/io/file/legacy_endpoint_refs.h"

#include <limits>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_refs.h"
#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/mapped_column_store.h"
#include "engine/graph/storage/overflow_store.h"
#include "engine/graph/storage/typed_column.h"
#include "engine/languages/cypher/executor/schema/constraint_snapshot.h"
#include "engine/util/error.h"
#include "engine/util/parallel.h"

namespace tovlex::graph_file {

namespace {

struct LegacyNodeCandidate {
  std::string type;
  std::uint32_t node = 0;
  std::optional<Value> title;  // kept only when it holds a reference
  std::vector<KeyValue> properties;
};

struct LegacyEdgeCandidate {
  std::uint32_t edge = 0;
  std::vector<KeyValue> properties;
};

// The slice of a long screen (column cells, node slots) that one task of the pool reads.
constexpr std::size_t kScreenChunk = 1 << 16;

std::uint64_t legacy_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::vector<KeyValue> legacy_refs_of(std::span<const KeyValue> props) {
  std::vector<KeyValue> kept;
  for (const KeyValue& kv : props)
    if (value_contains_node_ref(kv.second)) kept.push_back(kv);
  return kept;
}

// The rows of a type's column store whose stored cells may hold a reference: cells of its mixed
// columns (the title column included) that hold one, and rows whose overflow entry, on the heap
// or in a mapped file, holds one. Typed columns never hold a reference.
absl::flat_hash_set<std::uint32_t> legacy_rows_of(const ColumnStore& store) {
  absl::flat_hash_set<std::uint32_t> rows;
  auto scan_mixed = [&](const Arc<TypedColumn>& column) {
    if (!column) return;
    const auto* mixed = std::get_if<MixedColumnData>(&column->data());
    if (!mixed) return;
    const std::vector<Value>& values = mixed->values;
    // A long column is read in chunks on the pool; the rows found come back in row order.
    const std::vector<std::vector<std::uint32_t>> found = parallel::run_region(
        values.size(), kScreenChunk, [&](const parallel::Chunk& c) {
          std::vector<std::uint32_t> part;
          for (std::size_t r = c.begin; r < c.end; ++r)
            if (value_contains_node_ref(values[r])) part.push_back(static_cast<std::uint32_t>(r));
          return part;
        });
    for (const std::vector<std::uint32_t>& part : found) rows.insert(part.begin(), part.end());
  };
  for (const Arc<TypedColumn>& column : store.columns) scan_mixed(column);
  scan_mixed(store.title_column);
  if (store.has_overflow()) {
    const MmapOrVec<std::uint64_t>& offsets = *store.overflow_offsets;
    const std::span<const std::uint8_t> data = store.overflow_data->as_slice();
    for (std::uint64_t r = 0; r + 1 < offsets.len(); ++r) {
      const std::uint64_t start = offsets.get(r);
      const std::uint64_t end = offsets.get(r + 1);
      if (end <= start || end > data.size()) continue;
      if (OverflowStore::row_has_node_ref(data.subspan(start, end - start)))
        rows.insert(static_cast<std::uint32_t>(r));
    }
  }
  // Only overflow cells may hold one: a mapped part without them has no such row.
  if (store.mapped && store.mapped->overflow_regions()) {
    for (std::uint32_t r = 0; r < store.mapped->row_count(); ++r)
      if (std::optional<binary_codec::ByteView> cells = store.mapped->overflow_cells(r))
        if (OverflowStore::row_has_node_ref(*cells)) rows.insert(r);
  }
  return rows;
}

}  // namespace

NormalizedPropertyKeys normalize_legacy_endpoint_references(DirGraph& g,
                                                            std::optional<LoadBudget> budget) {
  NormalizedPropertyKeys out;
  const GraphBackend& backend = g.backend;
  const bool disk = backend.innermost().kind() == GraphBackend::Kind::Disk;

  // 1. Nodes that hold a reference in their title or properties.
  std::vector<LegacyNodeCandidate> nodes;
  {
    PinGuard pin = backend.pin_reads();
    absl::flat_hash_map<std::uint64_t, std::optional<absl::flat_hash_set<std::uint32_t>>> row_sets;
    // Nodes of one type mostly follow each other, so the last type's set is kept at hand.
    std::optional<std::uint64_t> last_type;
    const std::optional<absl::flat_hash_set<std::uint32_t>>* last_rows = nullptr;
    auto rows_for = [&](InternedKey type) -> const std::optional<absl::flat_hash_set<std::uint32_t>>& {
      if (last_type == type.value) return *last_rows;
      auto [it, fresh] = row_sets.try_emplace(type.value);
      if (fresh) {
        if (const Arc<ColumnStore>* store = backend.find_column_store(type))
          it->second = legacy_rows_of(**store);
      }
      last_type = type.value;
      last_rows = &it->second;
      return it->second;
    };
    // A disk graph without overlaid nodes holds every live node as the columnar row its slot
    // names: only the rows found above are looked at, and none when no store holds one.
    const DiskGraph* slots_only = disk ? backend.innermost().as_disk() : nullptr;
    if (slots_only && slots_only->has_node_overlay()) slots_only = nullptr;
    bool any_rows = slots_only == nullptr;
    if (slots_only) {
      for (const auto& [type, store] : slots_only->column_stores()) {
        const auto& rows = rows_for(type);
        if (rows && !rows->empty()) any_rows = true;
      }
    }
    // A plain memory graph is screened over its slots: a columnar node of a type whose store
    // holds no reference is passed over without a call through the backend.
    const MemoryGraph* memory =
        backend.kind() == GraphBackend::Kind::Memory ? backend.as_memory() : nullptr;
    std::vector<std::uint32_t> screened;
    if (memory != nullptr) {
      // Every store's rows are found first; the slots are then screened in chunks on the pool,
      // which only read the sets, and the nodes kept come back in slot order.
      for (const auto& [type, store] : memory->column_stores) rows_for(type);
      const NodeGraph& slots = memory->graph;
      const std::uint8_t* live = slots.node_live();
      const auto* records = slots.node_weights();
      const std::vector<std::vector<std::uint32_t>> parts = parallel::run_region(
          slots.node_slot_count(), kScreenChunk, [&](const parallel::Chunk& c) {
            std::vector<std::uint32_t> part;
            std::optional<std::uint64_t> type;
            const std::optional<absl::flat_hash_set<std::uint32_t>>* rows = nullptr;
            for (std::size_t i = c.begin; i < c.end; ++i) {
              if (live[i] == 0) continue;
              const NodeData& record = *records[i];
              if (record.is_columnar()) {
                if (type != record.node_type.value) {
                  type = record.node_type.value;
                  auto it = row_sets.find(*type);
                  rows = it == row_sets.end() ? nullptr : &it->second;
                }
                // As below: a store that holds no reference in this row rules the node out.
                if (rows != nullptr && *rows &&
                    ((*rows)->empty() || !(*rows)->contains(record.row())))
                  continue;
              }
              part.push_back(static_cast<std::uint32_t>(i));
            }
            return part;
          });
      for (const std::vector<std::uint32_t>& part : parts)
        screened.insert(screened.end(), part.begin(), part.end());
    }
    std::size_t next_screened = 0;
    NodeIndexIter live = backend.node_indices();
    auto next_node = [&]() -> std::optional<std::uint32_t> {
      if (memory == nullptr) return any_rows ? live.next() : std::nullopt;
      if (next_screened == screened.size()) return std::nullopt;
      return screened[next_screened++];
    };
    while (std::optional<std::uint32_t> n = next_node()) {
      std::optional<InternedKey> type;
      if (slots_only) {
        const NodeSlot slot = slots_only->node_slot(*n);
        const auto& rows = rows_for(slot.node_type);
        if (!rows || !rows->contains(slot.row)) continue;
        type = slot.node_type;
      } else {
        type = backend.node_type_of(*n);
        if (!type) continue;
        const NodeData* record = backend.node_record(*n);
        if (!record) continue;
        bool examine = !record->is_columnar();
        if (!examine) {
          const auto& rows = rows_for(*type);
          examine = rows ? !rows->empty() && rows->contains(record->row()) : !disk;
        }
        if (!examine) continue;
      }
      const std::string* type_name = g.interner.find(*type);
      if (!type_name) continue;
      LegacyNodeCandidate c{*type_name, *n, std::nullopt, {}};
      std::optional<Value> title = backend.node_title(*n);
      if (title && value_contains_node_ref(*title)) c.title = std::move(title);
      if (std::optional<NodeView> view = backend.node_view(*n))
        c.properties = legacy_refs_of(view->properties());
      if (c.title || !c.properties.empty()) nodes.push_back(std::move(c));
    }
  }

  // 2. Relationships that hold one; a disk graph screens its persisted records first.
  std::vector<LegacyEdgeCandidate> edges;
  {
    PinGuard pin = backend.pin_reads();
    const DiskGraph* disk_graph = disk ? backend.innermost().as_disk() : nullptr;
    const auto keep_edge = [&](std::uint32_t e) {
      const EdgeData* record = backend.edge_record(e);
      if (!record) return;
      std::vector<KeyValue> kept = legacy_refs_of(record->properties);
      if (!kept.empty()) edges.push_back({e, std::move(kept)});
    };
    if (disk_graph) {
      // The screen only reads the graph: it runs in chunks on the pool, and the live edges it
      // picks are then read in full here, in index order.
      if (disk_graph->any_edge_may_hold_node_ref()) {
        const std::vector<std::vector<std::uint32_t>> picked = parallel::run_region(
            disk_graph->next_edge_index(), 0, [&](const parallel::Chunk& c) {
              std::vector<std::uint32_t> found;
              for (std::size_t e = c.begin; e < c.end; ++e) {
                const auto edge = static_cast<std::uint32_t>(e);
                if (!disk_graph->edge_endpoint(edge).tombstone() &&
                    disk_graph->edge_may_hold_node_ref(edge))
                  found.push_back(edge);
              }
              return found;
            });
        for (const std::vector<std::uint32_t>& part : picked)
          for (std::uint32_t e : part) keep_edge(e);
      }
    } else {
      EdgeIndexIter live = backend.edge_indices();
      while (std::optional<std::uint32_t> e = live.next()) keep_edge(*e);
    }
  }
  if (nodes.empty() && edges.empty()) return out;

  // 3. The constraint baseline and the keys the rewrite touches.
  const cypher::ViolationSnapshot before = cypher::build_constraint_snapshot(g);
  for (const LegacyNodeCandidate& c : nodes) {
    for (const KeyValue& kv : c.properties)
      if (const std::string* name = g.interner.find(kv.first))
        out.node_keys.emplace(c.type, *name);
    if (c.title) {
      out.node_keys.emplace(c.type, "title");
      if (auto it = g.title_field_aliases->find(c.type); it != g.title_field_aliases->end())
        out.node_keys.emplace(c.type, it->second);
    }
  }
  {
    PinGuard pin = backend.pin_reads();
    for (const LegacyEdgeCandidate& c : edges) {
      const EdgeData* record = backend.edge_record(c.edge);
      if (!record) continue;
      for (const KeyValue& kv : c.properties)
        out.edge_keys.emplace(record->connection_type.value, kv.first.value);
    }
  }

  // 4. The rewritten values, on the candidates' copies only.
  {
    PinGuard pin = backend.pin_reads();
    noderefs::NodeValueCache cache;
    auto rebind = [&](Value& v) {
      if (std::optional<Value> rebound = noderefs::rebind_value(g, v, cache)) v = std::move(*rebound);
    };
    for (LegacyNodeCandidate& c : nodes) {
      if (c.title) rebind(*c.title);
      for (KeyValue& kv : c.properties) rebind(kv.second);
    }
    for (LegacyEdgeCandidate& c : edges)
      for (KeyValue& kv : c.properties) rebind(kv.second);
  }

  // 5. What the rewrite holds, charged against the load's ceiling.
  if (budget) {
    std::uint64_t state = 0;
    for (const LegacyNodeCandidate& c : nodes) {
      state = legacy_add(state, 88);
      if (c.title) state = legacy_add(state, approx_heap_bytes(*c.title));
      for (const KeyValue& kv : c.properties)
        state = legacy_add(state, legacy_add(40, approx_heap_bytes(kv.second)));
    }
    for (const LegacyEdgeCandidate& c : edges) {
      state = legacy_add(state, 32);
      for (const KeyValue& kv : c.properties)
        state = legacy_add(state, legacy_add(40, approx_heap_bytes(kv.second)));
    }
    const std::uint64_t peak = legacy_add(budget->peak, state);
    if (peak > budget->ceiling) {
      throw EngineError::load_memory_limit(fmt::format(
          "loading this .tvx is estimated to peak at {} after discovering {} of legacy "
          "endpoint-reference normalization state, over the {} ceiling supplied by "
          "LoadOptions::max_load_bytes / {}. The metadata-only estimate passed before "
          "decompression; this additional term can be measured only after decoding the affected "
          "values. The private load workspace was not published. Raise the ceiling or repair the "
          "legacy references with a compatible build",
          format_byte_size(peak), format_byte_size(state), format_byte_size(budget->ceiling),
          "TOVLEX_MAX_LOAD_MB"));
    }
  }

  // 6. Written back.
  for (LegacyNodeCandidate& c : nodes) {
    if (c.title) g.backend.set_node_title(c.node, std::move(*c.title));
    for (KeyValue& kv : c.properties) g.backend.set_node_property(c.node, kv.first, std::move(kv.second));
  }
  for (LegacyEdgeCandidate& c : edges) {
    EdgeData* record = g.backend.edge_weight_mut(c.edge);
    if (!record) continue;
    for (KeyValue& kv : c.properties)
      for (KeyValue& held : record->properties)
        if (held.first == kv.first) held.second = std::move(kv.second);
  }

  // 7. Refused when the rewrite broke a declared constraint.
  const cypher::ViolationSnapshot after = cypher::build_constraint_snapshot(g);
  if (std::optional<std::string> violation = cypher::verify_constraints_after_batch(
          before, after, "legacy endpoint-reference normalization")) {
    throw EngineError::file_io(
        fmt::format("legacy endpoint-reference normalization was refused before publication: {}",
                    *violation),
        IoKind::InvalidData);
  }
  return out;
}

void load_disk_dir_normalize(DirGraph& g) { normalize_legacy_endpoint_references(g, std::nullopt); }

}  // namespace tovlex::graph_file
