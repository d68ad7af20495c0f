// KnowledgeGraph.enable_disk_mode: converting an in-memory graph onto the disk backend.
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/file/disk/disk_save.h"
#include "engine/io/file/guarded_write.h"
#include "engine/io/file/loaded_file_state.h"
#include "engine/io/file/open_graph.h"
#include "engine/mutation/write_prologue.h"
#include "engine/util/error.h"
#include "engine/util/temp_dir.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/binding/args.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

namespace {

constexpr const char* kDiskModeParams[] = {"path"};
constexpr FunctionDescription kDiskModeDesc{"KnowledgeGraph", "enable_disk_mode",
                                            kDiskModeParams, 0, 0};

constexpr const char* kAlreadyDiskText =
    "this graph is already disk-backed \xe2\x80\x94 there is nothing to convert. Use save(path) "
    "to publish it into another directory, or save() to publish a new generation into the one "
    "it already has.";
constexpr const char* kDurableDiskText =
    "a durable graph cannot be converted to disk mode: disk mode keeps no write-ahead log, so "
    "the conversion would drop the capture layer along with anything it has buffered. Open the "
    "graph with durable=False (or tovlex.load(path)) and convert that handle, or build into "
    "disk storage directly with KnowledgeGraph(storage='disk', path=...).";
// Converts the handle's graph into the directory `path`, publishes it there and makes the path
// the handle's save target. A handle that holds the writer lease of its path takes the lease of
// the new directory first (and gives up the old one once the conversion worked), so the
// directory it now writes is never left to a second writer.
void enable_disk_mode_at_path(KnowledgeGraphHandle& handle, const std::string& path) {
  check_write_allowed(handle);
  std::optional<EngineError> failure;
  std::unique_ptr<WriterLease> new_lease;
  {
    AllowThreads nogil;
    try {
      graph_file::WriteGuards guards;
      guards.kind = graph_file::WriteKind::DiskGeneration;
      guards.known = handle.known_files.get();
      guards.source = handle.graph.get();
      if (handle.owner_process) guards.owner = *handle.owner_process;
      // A handle that holds the lease of its path keeps one of the new directory too; any other
      // takes one for the conversion alone, as a save does.
      guards.lease = handle.writer_lock    ? graph_file::LeaseRule::ToKeep
                     : handle.lease_declined ? graph_file::LeaseRule::Declined
                                             : graph_file::LeaseRule::ForThisWrite;
      graph_file::GuardedWrite write = graph_file::GuardedWrite::begin(path, std::move(guards));
      if (handle.writer_lock) new_lease = write.take_lease();
      check_open_wal(path, 0);
      DirGraph& graph = prepare_graph_for_write(handle.graph);
      if (std::optional<std::string> err = convert_to_disk(graph, path))
        throw EngineError::file_io(std::move(*err));
      // The next save compares with what this directory holds, not the file the graph came from.
      write.finish();
    } catch (const EngineError& e) {
      failure = e;
    }
  }
  if (failure) {
    if (failure->kind() == ErrorKind::FileIo &&
        (failure->io_kind() == IoKind::InvalidInput || failure->io_kind() == IoKind::InvalidData))
      throw_value_error(failure->message());
    if (failure->kind() == ErrorKind::FileIo) throw *failure;
    throw EngineError::file_io(failure->message(), failure->io_kind().value_or(IoKind::Other));
  }
  if (new_lease) handle.writer_lock = std::move(new_lease);
  handle.remembered_path = path;
  // The directory is this process's to write: a forked child is refused, as for an opened graph.
  if (!handle.owner_process) handle.owner_process.emplace();
}

PyRef kg_enable_disk_mode(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kDiskModeDesc, call, argv);
  std::optional<std::string> path = opt_path(argv[0], "path");
  // The directory the graph writes from now on is fixed here: a later chdir does not move it.
  if (path) path = fixed_graph_path(*path);
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  if (handle.graph->backend.storage_mode() == StorageMode::Disk) throw_value_error(kAlreadyDiskText);
  if (handle.wal) throw_value_error(kDurableDiskText);
  if (path) {
    enable_disk_mode_at_path(handle, *path);
    return PyRef::borrow(Py_None);
  }

  const std::string warning = fmt::format(
      "enable_disk_mode() without a path materializes the edge structures into a scratch "
      "directory under {} and deletes them when this graph is dropped \xe2\x80\x94 they do not "
      "survive the process, a reboot, or a temp-directory sweep, and a graph larger than that "
      "filesystem will fail there rather than where you meant to write. Pass a directory "
      "\xe2\x80\x94 enable_disk_mode(path='graph.tvx') \xe2\x80\x94 to convert into it and "
      "publish it, so tovlex.open('graph.tvx') reopens it later.",
      temp_base_dir());
  if (PyErr_WarnEx(PyExc_UserWarning, warning.c_str(), 1) < 0) throw_pending();

  DirGraph& graph = prepare_graph_for_write(handle.graph);
  if (std::optional<std::string> failure = graph.enable_disk_mode_scratch())
    throw_runtime_error(*failure);
  return PyRef::borrow(Py_None);
}

PyRef kg_compact(PyObject* self) {
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  if (handle.graph->backend.storage_mode() != StorageMode::Disk) return py_u64(0);
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  std::uint64_t merged = 0;
  try {
    merged = graph.compact_disk();
  } catch (const EngineError& e) {
    throw_runtime_error(e.message());
  } catch (const std::exception& e) {
    throw_runtime_error(e.what());
  }
  return py_u64(merged);
}

const PyMethodDef kDiskMethods[] = {
    method_kw<&kg_enable_disk_mode>(
        "enable_disk_mode",
        "enable_disk_mode($self, path=None)\n--\n\n"
        "Materialize the in-memory graph as a disk-backed one.\n\n"
        "With a path the graph is converted into that directory and published there as its "
        "first generation (CURRENT names it); the path becomes the graph's save target, and "
        "each later save() publishes the next generation. Without a path the edge structures are written into a private scratch directory under "
        "the temporary directory, removed when the graph is dropped. The conversion does not "
        "shrink the running process: the allocator keeps the freed pages until "
        "tovlex.trim_memory() is called; the small footprint comes from reopening the directory "
        "in a fresh process. Afterwards graph_info() reports storage_mode 'disk' and "
        "edges_mapped True while columnar_is_mapped stays False."),
    method_noargs<&kg_compact>(
        "compact",
        "compact($self)\n--\n\n"
        "Merge a disk-mode graph's overflow edges back into its CSR arrays.\n\n"
        "Returns the number of overflow edges merged (relationships added since the last "
        "build), 0 when there were none or when the graph is not in disk mode. Removed "
        "relationships are dropped and the rest renumbered densely. Only edges are touched: "
        "dead column rows are dropped by save(), and node slots freed by deletions are "
        "reclaimed by neither."),
};

const MethodBlock kDiskBlock{kDiskMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kDiskBlock, block_priority(BlockOrder::KgCore))

}  // namespace tovlex::py
