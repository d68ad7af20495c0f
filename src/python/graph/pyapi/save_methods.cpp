// KnowledgeGraph: save, sync, close, the context-manager pair and to_bytes.
//
// A handle may own the persistence of its graph: the path a bare save() writes to and, for a
// handle from tovlex.open(), the writer lease of that path. save() writes atomically and moves
// that ownership to a new target only once the write succeeded; close() and a clean exit save to
// the remembered path first and give ownership up only when the save worked, so a failed save
// never detaches the in-memory state from the file it has not yet reached.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/io/file/disk/disk_reread.h"
#include "engine/io/file/guarded_write.h"
#include "engine/io/file/wal_sidecar_checks.h"
#include "engine/io/file/open_graph.h"
#include "engine/mutation/wal_replay/durable_open.h"
#include "engine/io/file/portable/portable_save.h"
#include "engine/io/file/portable/section_io.h"
#include "engine/util/stop_scope.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/interrupt_guard.h"

namespace tovlex::py {

namespace {

constexpr const char* kNoPathMessage =
    "save() needs a path: this graph was not opened from a file. Pass an explicit path "
    "(g.save('graph.tvx')) or open it with tovlex.open('graph.tvx') so save() remembers the "
    "target.";

constexpr const char* kNoLogMessage =
    "sync() needs a graph opened with a write-ahead log. This graph has none (durable='off'), so "
    "there is nothing to flush and no power-safe point to take — call save() to write a "
    "checkpoint instead, or reopen with tovlex.open(path, durable='normal') if you want "
    "per-commit logging with on-demand barriers.";

constexpr const char* kDurableNoFsyncWarning =
    "save(fsync=False) is ignored for durable graphs: the checkpoint truncates the write-ahead "
    "log, so it must itself be flushed to disk (fsync forced to True) or a crash would lose both "
    "the checkpoint and the log.";

constexpr const char* kDiskToBytesMessage =
    "to_bytes() is not supported for disk-mode graphs (a disk graph is a directory, not a single "
    "byte stream). Use save('dir/') instead.";

// A failure of the file work, as the save methods raise it: a refusal concerning the target as
// ValueError, an I/O failure as FileIoError.
[[noreturn]] void raise_save_failure(const EngineError& e) {
  if (e.kind() == ErrorKind::FileIo &&
      (e.io_kind() == IoKind::InvalidInput || e.io_kind() == IoKind::InvalidData))
    throw_value_error(e.message());
  if (e.kind() == ErrorKind::FileIo) throw e;
  // A missing directory on the way to the target is an I/O failure of the save, not a file
  // the caller asked to read.
  if (e.kind() == ErrorKind::FileNotFound) {
    throw EngineError::file_io(fmt::format("'{}': No such file or directory", e.message()),
                               IoKind::NotFound);
  }
  throw EngineError::file_io(e.message(), e.io_kind().value_or(IoKind::Other));
}

// Writes the handle's graph to `path` (or the remembered path) and, for a new target, moves the
// remembered path and the writer lease there. Runs under the handle's exclusive borrow.
//
// On a durable handle the save is a checkpoint, in this order: the log is synced and the graph
// stamped with the last logged sequence number, the file is written (with fsync), and only
// then is the log emptied. A failed save leaves the log and the old stamp in force; a crash
// between the file write and the reset leaves frames the new stamp already covers.
void save_core(KnowledgeGraphHandle& handle, const std::optional<std::string>& path, bool fsync) {
  // A log that refused an append no longer describes the graph; a checkpoint of that state
  // would make the unlogged writes look durable.
  if (handle.wal && handle.wal->poisoned) {
    throw EngineError::file_io(std::string(session::kWalPoisonedText));
  }
  check_write_allowed(handle);
  std::string target;
  if (path) {
    // Fixed now, as open() fixes its path: a later chdir does not move what this save (and a
    // bare save() after it) writes.
    target = fixed_graph_path(*path);
  } else if (handle.remembered_path) {
    target = *handle.remembered_path;
  } else {
    // A disk graph made with KnowledgeGraph(storage="disk", path=dir) (or built there by
    // from_blueprint) lives in that directory but does not save there on its own (close()
    // leaves it as last saved): name it.
    const DiskGraph* disk = handle.graph->backend.innermost().as_disk();
    if (disk != nullptr && !disk->graph_dir().empty()) {
      throw_value_error(fmt::format(
          "save() needs a path: this disk graph was made with KnowledgeGraph(storage='disk', "
          "path=...) or from_blueprint(..., storage='disk', path=...), which does not remember "
          "its directory. Pass it, g.save('{0}'), or open the "
          "directory with tovlex.open('{0}', storage='disk') so save() and close() write there.",
          disk->graph_dir()));
    }
    throw_value_error(kNoPathMessage);
  }
  session::HandleWal* handle_log = handle.wal.get();
  if (handle_log && !fsync) {
    if (PyErr_WarnEx(PyExc_UserWarning, kDurableNoFsyncWarning, 1) < 0) throw_pending();
    fsync = true;
  }

  std::optional<EngineError> failure;
  bool same_target = false;
  std::unique_ptr<WriterLease> new_lease;
  std::unique_ptr<wal::FileWalAppender> destination_log;
  bool saved = false;
  {
    AllowThreads nogil;
    std::optional<std::uint64_t> old_stamp;
    try {
      if (handle.remembered_path) {
        same_target = same_graph_destination(*handle.remembered_path, target);
      }
      if (same_target) {
        // The remembered text stays what the handle writes to, whatever words named it now.
        target = *handle.remembered_path;
      }
      graph_file::WriteGuards guards;
      guards.known = handle.known_files.get();
      guards.source = handle.graph.get();
      guards.own_log = handle_log != nullptr && same_target;
      if (handle.owner_process) guards.owner = *handle.owner_process;
      if (handle.writer_lock && same_target) {
        guards.lease = graph_file::LeaseRule::Held;
        guards.held = handle.writer_lock.get();
      } else if (handle.writer_lock) {
        guards.lease = graph_file::LeaseRule::ToKeep;
      } else if (handle.lease_declined) {
        guards.lease = graph_file::LeaseRule::Declined;
      } else {
        // A handle that holds no lease still writes only a path no other handle holds: the
        // holder's close() would otherwise write its older state over this save. The lease is
        // taken for this save alone (another such save is waited for) and leaves no lock files.
        guards.lease = graph_file::LeaseRule::ForThisWrite;
      }
      graph_file::GuardedWrite write = graph_file::GuardedWrite::begin(target, std::move(guards));
      new_lease = write.take_lease();
      // A durable save-as continues its log beside the destination.
      if (handle_log && !same_target) destination_log = write.continue_log(handle_log->level);
      if (handle_log) {
        // The stamp below is no write of the graph's contents: the state is named first and
        // stays the state the graph holds.
        handle.graph->history.current(handle.graph->lineage_id, handle.graph->change_counter);
        DirGraph& g = DirGraph::prepare_graph_for_write(handle.graph);
        g.history.keep(g.lineage_id, g.change_counter);
        old_stamp = g.checkpoint_lsn;
        durable::sync_and_mark(*handle_log->appender, handle_log->next_lsn, g);
        if (!same_target) g.synced_wal_path = destination_log->path();
      }
      write.write_graph(handle.graph, fsync);
      saved = true;
      if (new_lease) new_lease->follow_replaced_file();
      if (handle_log) {
        // From here on the log extends the checkpoint just written.
        const std::optional<StateId> base = graph_file::checkpoint_mark_at(target).id;
        if (same_target) {
          durable::checkpoint_reset(*handle_log->appender, DirGraph::make_writable(handle.graph),
                                    base);
        } else {
          destination_log->reset_file(base);
        }
      }
    } catch (const EngineError& e) {
      failure = e;
      if (!saved && old_stamp) DirGraph::make_writable(handle.graph).checkpoint_lsn = *old_stamp;
    }
  }
  if (failure) {
    // The lease taken for the new target goes with `new_lease`; the handle keeps its own state.
    if (failure->kind() == ErrorKind::FileIo && failure->io_kind() == IoKind::WouldBlock)
      throw *failure;
    if (failure->kind() == ErrorKind::Cancelled) {
      throw_error(PyExc_KeyboardInterrupt,
                  fmt::format("save interrupted: nothing was written, '{}' is as it was", target));
    }
    raise_save_failure(*failure);
  }
  if (!same_target) {
    if (handle.writer_lock) handle.writer_lock = std::move(new_lease);
    new_lease.reset();
    handle.remembered_path = std::move(target);
    if (handle_log) {
      // The old log stays as it was, matching the old file; the handle goes on in the new one.
      take_captured_records(DirGraph::make_writable(handle.graph).backend);
      handle_log->appender = std::move(destination_log);
    }
  }
}

// Ends the writing ownership of a disk graph's directory: the lock inside the directory is
// released (its "released=" line written) for every copy sharing it, so another handle or
// process may write the directory at once; a copy that writes again moves to a private
// directory first. Nothing happens for other graphs or a graph that never wrote.
void release_disk_lease(const KnowledgeGraphHandle& handle) {
  const DiskGraph* disk = handle.graph->backend.as_disk();
  if (disk == nullptr || !disk->registry()) return;
  AllowThreads nogil;
  disk->registry()->end_ownership();
}

// A closed handle no longer holds the disk graph generation it was opened from, for every copy
// of its graph: a later save (of any process) may remove that generation once superseded.
void release_generation_hold(const KnowledgeGraphHandle& handle) {
  if (const DiskGraph* disk = handle.graph->backend.innermost().as_disk())
    disk->release_generation_hold();
}

// The common end of close() and __exit__: the handle keeps an independent copy of the state
// and gives up its path and its leases. After the save that `saved` says was just made, a disk
// graph's copy is read from the generation that save published, so that the folders the graph
// kept its own files in inside the directory go with the graph that made them.
void end_ownership(KnowledgeGraphHandle& handle, bool saved) {
  Arc<DirGraph> reread;
  if (saved) {
    // Read while this handle still holds the directory: its generation is the current one.
    AllowThreads nogil;
    reread = disk::reread_own_publication(*handle.graph);
  }
  release_disk_lease(handle);
  release_generation_hold(handle);
  // A plain copy: it starts without capture, so the detached state captures for no log.
  Arc<DirGraph> kept = make_arc<DirGraph>(*handle.graph);
  // A graph whose changes are still captured (change-data capture) keeps its own copy.
  if (reread && kept->backend.as_recording() == nullptr) kept = std::move(reread);
  {
    // The graph let go here may remove its folders, which takes the file system's time.
    Arc<DirGraph> ended = std::move(handle.graph);
    handle.graph = std::move(kept);
    AllowThreads nogil;
    ended = Arc<DirGraph>{};
  }
  // Transactions begun before this point can no longer commit into the handle.
  handle.persistence_epoch->fetch_add(1, std::memory_order_acq_rel);
  handle.remembered_path.reset();
  handle.wal.reset();
  handle.derived.derived_from_durable = false;
  {
    AllowThreads nogil;
    handle.writer_lock.reset();
  }
}

constexpr const char* kSaveParams[] = {"path"};
constexpr KeywordOnlyParam kSaveKeywords[] = {{"fsync", false}};
constexpr FunctionDescription kSaveDesc{"KnowledgeGraph", "save", kSaveParams, 0, 0,
                                        kSaveKeywords};

PyRef kg_save(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kSaveDesc, call, argv);
  std::optional<std::string> path = opt_path(argv[0], "path");
  const bool fsync = argv[1] == nullptr ? true : arg_bool(argv[1], "fsync");
  ExclusiveBorrow borrow(self);
  // Ctrl-C stops the save up to the moment the file is replaced, leaving it as it was; one that
  // comes later lets the save finish, and the interrupt then says that it did.
  InterruptGuard interruptible;
  {
    StopScope scope(query_interrupt_flag());
    save_core(handle_of(self), path, fsync);
  }
  if (query_interrupt_flag().is_cancelled()) {
    const std::string& saved = *handle_of(self).remembered_path;
    throw_error(PyExc_KeyboardInterrupt,
                fmt::format("save interrupted after it finished: '{}' holds the saved graph",
                            saved));
  }
  return PyRef::borrow(Py_None);
}

PyRef kg_sync(PyObject* self) {
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  check_write_allowed(handle);
  if (!handle.wal) throw_value_error(kNoLogMessage);
  if (handle.wal->poisoned) throw EngineError::file_io(std::string(session::kWalPoisonedText));
  // Changes captured since the last frame go into the log first.
  run_logged_write(handle);
  // At 'full' every frame already took its barrier.
  if (handle.wal->level == 2) return PyRef::borrow(Py_None);
  session::WalAppender& appender = *handle.wal->appender;
  std::optional<EngineError> failure;
  {
    AllowThreads nogil;
    try {
      appender.sync();
    } catch (const EngineError& e) {
      failure = e;
    }
  }
  if (failure) {
    if (failure->kind() == ErrorKind::FileIo) throw *failure;
    throw EngineError::file_io(failure->message(), failure->io_kind().value_or(IoKind::Other));
  }
  return PyRef::borrow(Py_None);
}

PyRef kg_close(PyObject* self) {
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  if (!handle.remembered_path) {
    release_disk_lease(handle);
    release_generation_hold(handle);
    return PyRef::borrow(Py_None);
  }
  save_core(handle, std::nullopt, true);
  end_ownership(handle, true);
  return PyRef::borrow(Py_None);
}

PyRef kg_enter(PyObject* self) { return PyRef::borrow(self); }

constexpr const char* kSaveMethodsExitParams[] = {"exc_type", "_exc_value", "_traceback"};
constexpr FunctionDescription kSaveMethodsExitDesc{"KnowledgeGraph", "__exit__", kSaveMethodsExitParams, 3, 3};

PyRef kg_exit(PyObject* self, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(kSaveMethodsExitDesc, call, argv);
  const bool clean = argv[0] == Py_None;
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  if (!handle.remembered_path) {
    release_disk_lease(handle);
    release_generation_hold(handle);
    return PyRef::borrow(Py_False);
  }
  if (clean) save_core(handle, std::nullopt, true);
  end_ownership(handle, clean);
  return PyRef::borrow(Py_False);
}

PyRef kg_to_bytes(PyObject* self) {
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  if (handle.graph->backend.storage_mode() == StorageMode::Disk)
    throw_value_error(kDiskToBytesMessage);
  std::optional<EngineError> failure;
  graph_file::Bytes bytes;
  {
    AllowThreads nogil;
    try {
      bytes = graph_file::save_to_bytes(handle.graph);
    } catch (const EngineError& e) {
      failure = e;
    }
  }
  if (failure) {
    if (failure->kind() == ErrorKind::FileIo) throw *failure;
    throw EngineError::file_io(failure->message(), failure->io_kind().value_or(IoKind::Other));
  }
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<Py_ssize_t>(bytes.size())));
}

const PyMethodDef kSaveMethodsMethods[] = {
    method_kw<&kg_save>("save",
                        "save($self, path=None, *, fsync=True)\n--\n\n"
                        "Serialise the graph to disk, atomically and durably. Without a path the "
                        "graph goes to the path it was loaded from or last saved to."),
    method_noargs<&kg_sync>(
        "sync",
        "sync($self)\n--\n\n"
        "Flush the write-ahead log to stable storage. 'normal' does the real work; 'full' returns "
        "immediately; 'off' or a non-durable graph raises ValueError. Pending mutations are "
        "folded into the log first."),
    method_noargs<&kg_to_bytes>(
        "to_bytes",
        "to_bytes($self)\n--\n\n"
        "Serialize the in-memory graph to a `.tvx` byte buffer: the same bytes save() writes, "
        "returned as bytes; tovlex.from_bytes(data) loads them back."),
    method_noargs<&kg_close>("close",
                             "close($self)\n--\n\n"
                             "Save to the remembered path and end persistence ownership, "
                             "retaining detached usable data."),
    method_noargs<&kg_enter>("__enter__", "__enter__($self)\n--\n\n"),
    method_kw<&kg_exit>("__exit__",
                        "__exit__($self, exc_type, _exc_value, _traceback)\n--\n\n"
                        "End persistence ownership, checkpointing only on clean exit without "
                        "undoing committed WAL writes."),
};

const MethodBlock kSaveBlock{kSaveMethodsMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kSaveBlock, block_priority(BlockOrder::KgCore))

}  // namespace tovlex::py
