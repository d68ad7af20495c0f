/*
 * Moves a graph onto the disk backend and carries out the disk-only operations on it: write
 * leases, compaction, property indexes and operation tracking. Conversion builds the disk graph
 * from the old backend's slots, replaces the backend, then hands the column stores back to the new
 * one. The other functions first look for the DiskGraph in the innermost backend and do nothing
 * when there is none. Conversion and compaction both renumber relationships, so each also rekeys
 * the relationship embeddings and drops the edge type caches before it returns success.
 */
#include "engine/graph/dir_graph/disk_persistence.h"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <new>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/embeddings/hnsw_store.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/disk/disk_property_registry.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/util/temp_dir.h"

// A step that fails for lack of memory (std::bad_alloc, a library that cannot be mapped among
// them) is not turned into the step's error text: it goes on up as itself, so the caller sees
// MemoryError.
namespace tovlex {

namespace {

// Whether the stores and the node records agree: every live node columnar, with a store of its
// type, rows dense from 0 in node order within each type, a non-Null record title equal to the
// stored one, and as many rows in all as live nodes. A disk graph reads node fields from the
// stores only, so a graph that fails this is rebuilt before it is converted.
bool disk_conversion_stores_match(const GraphBackend& b, std::uint64_t live_nodes) {
  const auto stores = b.column_stores();
  // A graph without stores counts as a mismatch even when it has no nodes, so the caller rebuilds
  // then too.
  if (stores.empty()) return false;
  PinGuard pin = b.pin_reads();
  absl::flat_hash_map<InternedKey, std::uint32_t, InternedKeyHash> seen;
  NodeIndexIter nodes = b.node_indices();
  while (auto n = nodes.next()) {
    const NodeData* r = b.node_record(*n);
    if (r == nullptr) continue;
    if (!r->is_columnar()) return false;
    // A type's counter starts at 0 on first sight and gives the row its next node must have. Nodes
    // of types A, B, A must hold rows 0, 0, 1; a second A at row 2 would mean a gap and fails.
    std::uint32_t& k = seen[r->node_type];
    if (r->row() != k++) return false;
    const Arc<ColumnStore>* store = b.column_store_for_type(r->node_type);
    if (store == nullptr) return false;
    if (r->title.is_null()) continue;
    const std::optional<Value> title = store_title(**store, r->row());
    if (!title || !(*title == r->title)) return false;
  }
  // The walk above sees only rows that some node points to. The total catches the rest, such as
  // trailing rows or a store whose type has no live node: 3 live nodes against stores of 3 and 1
  // rows gives 4, a mismatch.
  std::uint64_t rows = 0;
  for (const auto& [key, store] : stores) rows += (*store)->row_count;
  return rows == live_nodes;
}

}  // namespace

std::optional<std::string> enable_disk_mode(DirGraph& g, std::string dir) {
  if (g.backend.kind() == GraphBackend::Kind::Recording)
    return std::string("enable_disk_mode not supported while wrapped in RecordingGraph.");
  if (g.backend.kind() == GraphBackend::Kind::Disk) return std::string("Already in disk mode");

  // Has to run before the store handles are collected below, since those handles are what the disk
  // backend receives.
  if (!disk_conversion_stores_match(g.backend, g.node_total())) g.rebuild_column_stores();
  {
    std::lock_guard lock(g.scratch_dirs->mu);
    // Registered before anything is built, so the directory is on the list even when the
    // conversion fails part way.
    g.scratch_dirs->dirs.emplace_back(dir);
  }
  // These handles carry the stores across the replacement of the backend, which would otherwise
  // take its own references with it.
  std::vector<std::pair<InternedKey, Arc<ColumnStore>>> stores;
  for (const auto& [key, store] : g.backend.column_stores()) stores.emplace_back(key, *store);
  g.backend.flatten_fork();

  // Relationships are numbered densely by the conversion; vectors keyed by relationship follow.
  std::vector<std::uint32_t> renumber;
  if (!g.edge_embeddings.empty()) {
    const std::uint64_t bound = g.backend.edge_index_bound();
    // The maximum value marks an index with no live relationship. With bound 4 and index 1 vacant
    // the table becomes 0, max, 1, 2. It is filled now because the old backend, which knows the
    // vacant indexes, is gone after the swap.
    renumber.assign(bound, std::numeric_limits<std::uint32_t>::max());
    std::uint32_t next = 0;
    for (std::uint64_t e = 0; e < bound; ++e)
      if (g.backend.edge_endpoints(static_cast<std::uint32_t>(e))) renumber[e] = next++;
  }

  std::unique_ptr<DiskGraph> disk;
  try {
    // Recording and Disk were refused at the top, so any kind other than Mapped is read as the
    // memory backend.
    const GraphSlots& slots = g.backend.kind() == GraphBackend::Kind::Mapped
                                  ? static_cast<const GraphSlots&>(g.backend.mapped_mut())
                                  : static_cast<const GraphSlots&>(g.backend.memory_mut());
    disk = DiskGraph::bootstrap_csr(slots, dir);
  } catch (const std::bad_alloc&) {
    // bad_alloc is itself a std::exception, so this handler must stand before the general one.
    throw;
  } catch (const std::exception& e) {
    // The backend has not been replaced at this point, so the graph goes on with the one it had.
    return fmt::format("Failed to create DiskGraph: {}", e.what());
  }
  g.backend = GraphBackend(GraphBackend::Variant(std::move(disk)));
  if (!renumber.empty()) {
    for (auto& [key, store] : g.edge_embeddings) {
      remap_store_keeping_index(store.make_mut(), [&](std::uint64_t old) -> std::optional<std::uint64_t> {
        // Both an index past the table and a vacant one have no new number. In the example above,
        // a vector kept under 2 moves to 1.
        if (old >= renumber.size() || renumber[old] == std::numeric_limits<std::uint32_t>::max())
          return std::nullopt;
        return renumber[old];
      });
    }
  }
  for (auto& [key, store] : stores) g.backend.insert_column_store(key, std::move(store));
  g.caches.invalidate_edge_type_caches();
  return std::nullopt;
}

namespace {
// The pointer is borrowed from the backend and must not be kept across a replacement of it. Going
// to the innermost backend finds a disk graph inside a recording wrapper as well.
DiskGraph* disk_of_graph(DirGraph& g) {
  GraphBackend& in = g.backend.innermost_mut();
  if (in.kind() != GraphBackend::Kind::Disk) return nullptr;
  return std::get<std::unique_ptr<DiskGraph>>(in.variant()).get();
}
}  // namespace

DiskOperationScope::DiskOperationScope(DirGraph& g) {
  if (DiskGraph* disk = disk_of_graph(g)) {
    // The scope keeps the shared registry and its number, not the graph, so the destructor can
    // release the entry without touching the DiskGraph. For other backends the registry stays
    // null, and release_operation is called with that.
    DiskGraph::OperationHandle handle = disk->register_operation();
    registry_ = std::move(handle.registry);
    number_ = handle.number;
  }
}

DiskOperationScope::~DiskOperationScope() {
  DiskGraph::release_operation({std::move(registry_), number_});
}

std::size_t disk_active_operation_count(const DirGraph& g) {
  const GraphBackend& in = g.backend.innermost();
  if (in.kind() != GraphBackend::Kind::Disk) return 0;
  return std::get<std::unique_ptr<DiskGraph>>(in.variant())->active_operation_count();
}

void ensure_disk_write_access(DirGraph& g) {
  DiskGraph* disk = disk_of_graph(g);
  if (disk == nullptr) return;
  try {
    disk->ensure_working_dir();
  } catch (const EngineError& e) {
    // An I/O failure keeps its kind (a held lease stays "would block") and is not prefixed twice.
    throw EngineError::file_io(
        fmt::format("disk mutation lease failed: {}",
                    e.kind() == ErrorKind::FileIo ? e.message() : e.display()),
        e.io_kind().value_or(IoKind::Other));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw EngineError::file_io(fmt::format("disk mutation lease failed: {}", e.what()));
  }
}

void hold_disk_writer_lease(DirGraph& g) {
  DiskGraph* disk = disk_of_graph(g);
  if (disk == nullptr) return;
  try {
    disk->hold_writer_lease();
  } catch (const EngineError& e) {
    throw EngineError::file_io(
        fmt::format("disk mutation lease failed: {}",
                    e.kind() == ErrorKind::FileIo ? e.message() : e.display()),
        e.io_kind().value_or(IoKind::Other));
  }
}

void rebuild_disk_peer_counts(DirGraph& g) {
  DiskGraph* disk = disk_of_graph(g);
  if (disk == nullptr) return;
  try {
    disk->ensure_working_dir();
    // Only the presence of the variable counts: an empty value or "0" turns the output on too.
    disk->rebuild_peer_counts(std::getenv("TOVLEX_BUILD_DEBUG") != nullptr);
  } catch (const EngineError& e) {
    // Rethrown as it is, so its I/O kind survives; other engine errors are recast as FileIo with
    // their message alone.
    if (e.kind() == ErrorKind::FileIo) throw;
    throw EngineError::file_io(e.message());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw EngineError::file_io(e.what());
  }
}

void detach_disk_copy(DirGraph& g) {
  if (DiskGraph* disk = disk_of_graph(g)) disk->detach_into_copy_dir();
}

std::uint64_t build_disk_typed_index(DirGraph& g, std::string_view type,
                                     std::string_view property) {
  DiskGraph* disk = disk_of_graph(g);
  if (disk == nullptr) return 0;
  return DiskPropertyIndexes::build_typed(*disk, type, g.resolve_property_alias(type, property));
}

std::uint64_t build_disk_global_index(DirGraph& g, std::string_view property) {
  DiskGraph* disk = disk_of_graph(g);
  // With no type at hand, the name is passed on as given, without the alias lookup of the typed
  // functions.
  return disk == nullptr ? 0 : DiskPropertyIndexes::build_global(*disk, property);
}

bool is_disk_graph(const DirGraph& g) {
  return g.backend.innermost().kind() == GraphBackend::Kind::Disk;
}

bool has_disk_typed_index(const DirGraph& g, std::string_view type, std::string_view property) {
  const GraphBackend& in = g.backend.innermost();
  if (in.kind() != GraphBackend::Kind::Disk) return false;
  const DiskGraph& disk = *std::get<std::unique_ptr<DiskGraph>>(in.variant());
  // Resolved the same way as in the build and the drop, so all three agree on the key whichever
  // alias the caller uses.
  return DiskPropertyIndexes::has_typed(disk, type, g.resolve_property_alias(type, property));
}

bool drop_disk_typed_index(DirGraph& g, std::string_view type, std::string_view property) {
  DiskGraph* disk = disk_of_graph(g);
  if (disk == nullptr) return false;
  return DiskPropertyIndexes::drop_typed(*disk, type, g.resolve_property_alias(type, property));
}

std::uint64_t rebuild_disk_property_indexes(DirGraph& g, bool force) {
  DiskGraph* disk = disk_of_graph(g);
  return disk == nullptr ? 0 : DiskPropertyIndexes::rebuild_all(*disk, force);
}

std::optional<std::string> DirGraph::enable_disk_mode_scratch() {
  // Tested here as well as in enable_disk_mode, so that a graph already on disk is refused before
  // a directory is created.
  if (backend.kind() == GraphBackend::Kind::Disk) return std::string("Already in disk mode");
  // A private directory with an unpredictable name: another local user cannot claim or
  // pre-create it, and nobody else can read the graph's files in it.
  std::string dir;
  try {
    dir = make_private_temp_dir("tovlex_disk_");
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return fmt::format("Failed to create DiskGraph: {}", e.what());
  }
  return enable_disk_mode(*this, std::move(dir));
}

std::uint64_t DirGraph::compact_disk() {
  DiskGraph* disk = disk_of_graph(*this);
  if (disk == nullptr) return 0;
  // Throws when the lease or working directory cannot be had, before compaction has begun.
  ensure_disk_write_access(*this);
  auto result = disk->compact();
  // No result means no new numbering, so embeddings and caches are left alone.
  if (!result) return 0;
  const std::vector<std::uint32_t>& renumber = result->second;
  for (auto& [key, store] : edge_embeddings) {
    remap_store_keeping_index(store.make_mut(), [&](std::uint64_t old) -> std::optional<std::uint64_t> {
      // The table maps old to new numbers: with 0, kNoIndex, 1 the vector under 2 moves to 1, and
      // the one under 1 has no successor.
      if (old >= renumber.size() || renumber[old] == kNoIndex) return std::nullopt;
      return renumber[old];
    });
  }
  caches.invalidate_edge_type_caches();
  return result->first;
}

}  // namespace tovlex
