// KnowledgeGraph storage upkeep: graph_info(), vacuum(), set_auto_vacuum, set_memory_limit,
// unspill(), reindex() and build_id_indices. The work is the graph object's; these methods pick
// the handle state each touches and shape the results.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/selection/selection.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/reindex.h"
#include "engine/graph/storage/backend_stats.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/disk/generation_hold.h"
#include "engine/io/file/guarded_write.h"
#include "engine/mutation/write_prologue.h"
#include "python/binding/args.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

namespace {

// Text of the error raised for a threshold outside the range, NaN included; None takes the other
// branch in kg_set_auto_vacuum and never meets this check.
constexpr const char* kAutoVacuumRangeText =
    "threshold must be between 0.0 and 1.0, or None to disable";

// A null result from PyFloat_FromDouble means a pending Python error, which checked() deals with,
// so callers use the reference without testing it.
PyRef storage_f64(double v) { return checked(PyFloat_FromDouble(v)); }

// An unset value becomes None rather than 0, so a memory limit of 0 bytes and no limit at all stay
// distinguishable in the graph_info() dict.
PyRef storage_opt_u64(const std::optional<std::uint64_t>& v) {
  return v ? py_u64(*v) : PyRef::borrow(Py_None);
}

PyRef storage_opt_f64(const std::optional<double>& v) {
  return v ? storage_f64(*v) : PyRef::borrow(Py_None);
}

// graph_info() and both measurements in vacuum() go through here, so the before and after figures
// are taken in the same way and can be compared.
GraphInfo measure_storage(const DirGraph& graph) {
  return graph_info(graph.backend, graph.graph_info_sources());
}

// The first step of every method here that changes the graph: this handle's own graph object
// (copied when shared), with its write counter moved on.
DirGraph& storage_writable_graph(KnowledgeGraphHandle& handle) {
  return prepare_graph_for_write(handle.graph);
}

// The disk part: the published generations of the graph's directory (name, bytes, whether
// CURRENT names it and whether this graph reads from it) and their bytes together, a file that
// generations share counted once.
void add_disk_generations(PyObject* d, const DiskGraph& disk) {
  // Without a graph directory the report keeps its initial state, so the loop below adds nothing,
  // yet both keys are still set on the dict.
  DiskGenerationsReport report;
  if (!disk.graph_dir().empty()) {
    // The GIL is released for the directory scan only. The scope must end before the first Python
    // object is created below, because those calls need the GIL again.
    AllowThreads nogil;
    report = list_disk_generations(disk.graph_dir());
  }
  // Both this path and each generation's path are normalised as text so that they can be compared
  // as strings. Symbolic links are not resolved, so two spellings that differ by a link do not
  // match.
  const std::string opened =
      disk.data_dir().empty()
          ? std::string()
          : std::filesystem::path(disk.data_dir()).lexically_normal().string();
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) throw_pending();
  for (const DiskGenerationInfo& gen : report.generations) {
    PyRef item = PyRef::steal(PyDict_New());
    if (!item) throw_pending();
    // The generation's folder is graph_dir / kDiskGenerationsDir / name, brought to the same
    // textual form as `opened`.
    const std::string dir = (std::filesystem::path(disk.graph_dir()) / kDiskGenerationsDir /
                             gen.name).lexically_normal().string();
    dict_set(item.get(), "name", make_str(gen.name));
    dict_set(item.get(), "bytes", py_u64(gen.bytes));
    dict_set(item.get(), "current", py_bool(gen.current));
    // The graph reads from a generation when its data directory is that folder or lies below it.
    // The added "/" keeps names with a common prefix apart: with `opened` ending in "g10", the
    // folder "g1" does not match, since "g10" does not start with "g1/".
    dict_set(item.get(), "opened",
             py_bool(!opened.empty() && (opened == dir || opened.starts_with(dir + "/"))));
    list_append(list.get(), item);
  }
  dict_set(d, "disk_generations", list);
  dict_set(d, "disk_generation_bytes", py_u64(report.total_bytes));
}

// Collects the dict under a shared borrow, since nothing is changed. Counts and column-store
// figures come from one measure_storage() call; versions, limits and vacuum settings are read
// straight from the graph object.
PyRef kg_graph_info(PyObject* self) {
  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  const GraphInfo info = measure_storage(graph);
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) throw_pending();
  PyObject* d = out.get();
  dict_set(d, "node_count", py_u64(info.node_count));
  dict_set(d, "node_capacity", py_u64(info.node_capacity));
  dict_set(d, "node_tombstones", py_u64(info.node_tombstones));
  dict_set(d, "edge_count", py_u64(info.edge_count));
  dict_set(d, "edge_capacity", py_u64(info.edge_capacity));
  dict_set(d, "edge_tombstones", py_u64(info.edge_tombstones));
  dict_set(d, "fragmentation_ratio", storage_f64(info.fragmentation_ratio));
  dict_set(d, "type_count", py_u64(info.type_count));
  dict_set(d, "property_index_count", py_u64(info.property_index_count));
  dict_set(d, "composite_index_count", py_u64(info.composite_index_count));
  dict_set(d, "format_version", py_u64(graph.core_data_version));
  dict_set(d, "library_version", make_str(graph.library_version));
  dict_set(d, "user_schema_version", py_u64(graph.user_schema_version));
  dict_set(d, "storage_mode", make_str(storage_mode_text(graph.backend.storage_mode())));
  dict_set(d, "columnar_heap_bytes", py_u64(info.columnar_heap_bytes));
  dict_set(d, "columnar_is_mapped", py_bool(info.columnar_is_mapped));
  dict_set(d, "edges_mapped", py_bool(info.edges_mapped));
  dict_set(d, "edge_property_overlay_rows", py_u64(info.edge_property_overlay_rows));
  dict_set(d, "memory_limit", storage_opt_u64(graph.memory_limit));
  dict_set(d, "columnar_total_rows", py_u64(info.columnar_total_rows));
  dict_set(d, "columnar_live_rows", py_u64(info.columnar_live_rows));
  dict_set(d, "auto_vacuum_threshold", storage_opt_f64(graph.auto_vacuum_threshold));
  dict_set(d, "auto_vacuums_run", py_u64(graph.auto_vacuums_run));
  // as_disk() yields null for a graph that is not on disk, so the two generation keys are then
  // absent from the dict, not present with empty values.
  if (const DiskGraph* disk = graph.backend.as_disk()) add_disk_generations(d, *disk);
  return out;
}

// Compacts between two measurements and reports from them. The order matters: pending changes are
// logged first, then the handle gets its own graph object, and only then are slots renumbered and
// the selection brought in line.
PyRef kg_vacuum(PyObject* self) {
  ExclusiveBorrow borrow(self, kSingleOwnerMessage);
  KnowledgeGraphHandle& handle = handle_of(self);
  // Changes captured earlier reach the log (or are refused) before anything is renumbered.
  run_logged_write(handle);
  DirGraph& graph = storage_writable_graph(handle);
  // Taken from the writable graph just before compaction, because the tombstone counts needed for
  // the result are gone afterwards.
  const GraphInfo before = measure_storage(graph);
  const VacuumResult result = graph.vacuum();
  const GraphInfo after = measure_storage(graph);
  // The selection stores node indices, which point at other nodes once slots are renumbered. They
  // are translated through node_remap here; without a compaction the indices are still right and
  // the selection is left alone.
  if (result.compacted()) handle.selection.make_mut().remap_node_indices(result.node_remap);
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) throw_pending();
  // Clamped at zero because the subtraction is unsigned: 7 before and 2 after gives 5, while 2
  // before and 7 after would wrap round to 18446744073709551611 instead of giving 0.
  const std::uint64_t edge_removed = before.edge_tombstones > after.edge_tombstones
                                         ? before.edge_tombstones - after.edge_tombstones
                                         : 0;
  dict_set(out.get(), "nodes_remapped", py_u64(result.nodes_remapped));
  dict_set(out.get(), "tombstones_removed", py_u64(before.node_tombstones));
  dict_set(out.get(), "edge_tombstones_removed", py_u64(edge_removed));
  // Inferred from the total row count: 100 rows before and 80 after gives True, equal totals give
  // False.
  dict_set(out.get(), "columnar_rebuilt",
           py_bool(after.columnar_total_rows != before.columnar_total_rows));
  return out;
}

constexpr const char* kAutoVacuumParams[] = {"threshold"};
constexpr FunctionDescription kAutoVacuumDesc{"KnowledgeGraph", "set_auto_vacuum",
                                              kAutoVacuumParams, 0, 1};

// Arguments are parsed and checked before the graph is borrowed or made writable, so a refused
// threshold leaves the graph and its current setting as they were.
PyRef kg_set_auto_vacuum(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kAutoVacuumDesc, call, argv);
  // Stays empty when the caller passes None, and the empty value is the stored form of "disabled".
  // A threshold of 0.0 is a real setting and is not treated as None.
  std::optional<double> threshold;
  if (argv[0] != Py_None) {
    const double value = arg_f64(argv[0], "threshold");
    // NaN fails both comparisons and so is refused with the rest.
    if (!(value >= 0.0 && value <= 1.0)) throw_value_error(kAutoVacuumRangeText);
    threshold = value;
  }
  ExclusiveBorrow borrow(self, kSingleOwnerMessage);
  DirGraph& graph = DirGraph::prepare_graph_for_write(handle_of(self).graph);
  // Only the setting is stored; no compaction is started here, even when the graph's fragmentation
  // is already above the new threshold.
  graph.auto_vacuum_threshold = threshold;
  return PyRef::borrow(Py_None);
}

constexpr const char* kMemoryLimitParams[] = {"limit_bytes", "spill_dir"};
// The final 1 means one required argument: limit_bytes must be given, even if as None, while
// spill_dir may be left out.
constexpr FunctionDescription kMemoryLimitDesc{"KnowledgeGraph", "set_memory_limit",
                                               kMemoryLimitParams, 0, 1};

// Replaces the cap and the spill folder together. Both arguments are converted and the folder is
// checked first, so an error there leaves the earlier pair in force.
PyRef kg_set_memory_limit(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kMemoryLimitDesc, call, argv);
  // None means no cap and is kept apart from 0, which is stored as a cap of zero bytes.
  const std::optional<std::uint64_t> limit =
      argv[0] == Py_None ? std::nullopt : std::optional<std::uint64_t>(arg_u64(argv[0], "limit_bytes"));
  const std::optional<std::string> spill_dir = opt_path(argv[1], "spill_dir");
  // The spilled columns' folders would lie among a disk graph's own names: the folder's creation
  // refuses that, but the first spill may come much later, so a folder that can never be used
  // is refused here, when it is named.
  if (spill_dir) graph_file::refuse_inside_disk_graph(*spill_dir, /*itself=*/true);
  ExclusiveBorrow borrow(self, kSingleOwnerMessage);
  DirGraph& graph = DirGraph::prepare_graph_for_write(handle_of(self).graph);
  graph.memory_limit = limit;
  // A call without spill_dir clears a folder named earlier. For example, a limit of 1000 with
  // folder "s" followed by a call with only 2000 leaves the limit at 2000 and no folder set.
  if (spill_dir)
    graph.spill_dir = std::filesystem::path(*spill_dir);
  else
    graph.spill_dir.reset();
  return PyRef::borrow(Py_None);
}

// Rebuilds the column stores with the memory limit lifted, then puts the limit back whether the
// rebuild succeeds or throws.
PyRef kg_unspill(PyObject* self) {
  ExclusiveBorrow borrow(self, kSingleOwnerMessage);
  KnowledgeGraphHandle& handle = handle_of(self);
  // With no column stores there is nothing to bring back, so this returns before the graph is made
  // writable: a shared graph is not copied and the write counter does not move.
  if (handle.graph->backend.column_stores().empty()) return PyRef::borrow(Py_None);
  DirGraph& graph = storage_writable_graph(handle);
  // The limit stays out of the way only for this rebuild; the next spill check applies it again.
  std::optional<std::uint64_t> limit = std::exchange(graph.memory_limit, std::nullopt);
  try {
    graph.rebuild_column_stores();
  } catch (...) {
    // Without this a failed rebuild would leave the graph with no cap at all, although the user
    // never cleared it.
    graph.memory_limit = limit;
    throw;
  }
  graph.memory_limit = limit;
  return PyRef::borrow(Py_None);
}

// Works on this handle's own graph object, so a handle that shared the graph before the call keeps
// its indexes untouched.
PyRef kg_reindex(PyObject* self) {
  ExclusiveBorrow borrow(self, kSingleOwnerMessage);
  DirGraph& graph = storage_writable_graph(handle_of(self));
  reindex(graph);
  return PyRef::borrow(Py_None);
}

constexpr const char* kIdIndicesParams[] = {"node_types"};
constexpr FunctionDescription kIdIndicesDesc{"KnowledgeGraph", "build_id_indices",
                                             kIdIndicesParams, 0, 0};

// Takes only a shared borrow, and builds the missing lookups with the GIL released.
PyRef kg_build_id_indices(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kIdIndicesDesc, call, argv);
  // Tells an omitted argument from an empty list: None leaves this unset and selects every type,
  // whereas [] gives an empty vector and builds nothing.
  std::optional<std::vector<std::string>> named;
  // The list is converted to C++ strings here, while the GIL is held, so that the loop below does
  // not touch Python objects.
  if (!is_absent(argv[0])) named = arg_str_list(argv[0], "node_types");
  SharedBorrow borrow(self);
  // The id lookups are a cache behind their own lock: the graph object is not written.
  const Arc<DirGraph> graph = handle_of(self).graph;
  AllowThreads unlocked;
  std::vector<std::string> types;
  if (named) {
    types = std::move(*named);
  } else {
    types = graph->type_indices.names();
  }
  // A type that already has a lookup is skipped, so repeating the call does not rebuild it. The
  // map returned by id_map_of is discarded, since the call is made for its effect on the cache.
  for (const std::string& type : types)
    if (!graph->id_indices.find(type)) (void)graph->id_map_of(type);
  return PyRef::borrow(Py_None);
}

// Each docstring opens with a signature line closed by "--" and a blank line; CPython splits that
// off as __text_signature__ for help() and inspect. Keep the form and the parameter names in step
// with the k...Params arrays above when an argument changes.
const PyMethodDef kStorageMethods[] = {
    method_noargs<&kg_graph_info>(
        "graph_info",
        "graph_info($self)\n--\n\n"
        "Storage health of the graph: node and edge counts, capacities and tombstones, the "
        "fragmentation ratio, index counts, versions, the storage mode, column-store figures, "
        "the memory limit and the automatic vacuum settings, as a dict. A disk graph adds "
        "'disk_generations' (one dict per generation in its directory: 'name', 'bytes', "
        "'current', 'opened') and 'disk_generation_bytes' (all of them, a file they share "
        "counted once)."),
    method_noargs<&kg_vacuum>(
        "vacuum",
        "vacuum($self)\n--\n\n"
        "Compact the graph after deletions: node and edge slots are renumbered densely and the "
        "column stores packed. The selection, embeddings and text indexes follow the "
        "renumbering.\n\n"
        "Returns {'nodes_remapped': int, 'tombstones_removed': int, "
        "'edge_tombstones_removed': int, 'columnar_rebuilt': bool}."),
    method_kw<&kg_set_auto_vacuum>(
        "set_auto_vacuum",
        "set_auto_vacuum($self, threshold)\n--\n\n"
        "Set the fragmentation ratio (0.0 to 1.0) above which a Cypher delete leaving more than "
        "100 dead slots compacts the graph; None disables it."),
    method_kw<&kg_set_memory_limit>(
        "set_memory_limit",
        "set_memory_limit($self, limit_bytes, spill_dir=None)\n--\n\n"
        "Cap the heap bytes of the column stores (None: no cap). Past the cap, whole stores "
        "move to memory-mapped files in spill_dir (None: a fresh temporary directory) at the "
        "next write. Nothing is spilled by this call."),
    method_noargs<&kg_unspill>(
        "unspill",
        "unspill($self)\n--\n\n"
        "Bring every column store back onto the heap. The memory limit stays set and applies "
        "again at the next write; clear it with set_memory_limit(None) to stay resident."),
    method_noargs<&kg_reindex>(
        "reindex",
        "reindex($self)\n--\n\n"
        "Rebuild the type, property and composite indexes from the live nodes; id lookups and "
        "other lazy caches are rebuilt on their next use."),
    method_kw<&kg_build_id_indices>(
        "build_id_indices",
        "build_id_indices($self, node_types=None)\n--\n\n"
        "Build the id lookup of each named node type (None: every type) that has none yet."),
};

const MethodBlock kStorageBlock{kStorageMethods, {}, {}};

}  // namespace

// The block registers under a name made from its line: this file keeps it clear of the lines
// the other method files of the batch use.












TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kStorageBlock,
                           block_priority(BlockOrder::KgMaintenance))

}  // namespace tovlex::py
