// tovlex.load, open, from_bytes, open_session, load_rdf and estimate_load_memory.
//
// Each function extracts its arguments, builds the options of the engine operation, releases
// the interpreter lock while the engine reads, and turns the outcome into a new handle or a
// typed exception. No partially built handle survives a failure: the handle object is made only
// after every check has passed, and a writer lease taken early is released on every error path
// by its owning pointer.
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/io/file/guarded_write.h"
#include "engine/io/file/hard_links.h"
#include "engine/io/file/open_graph.h"
#include "engine/mutation/wal_replay/durable_open.h"
#include "engine/session/wal_log.h"
#include "engine/io/file/portable/load_memory.h"
#include "engine/io/file/portable/portable_load.h"
#include "engine/io/file/portable/section_io.h"
#include "engine/io/rdf/loader.h"
#include "python/binding/args.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/error_py.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/session.h"
#include "python/interrupt_guard.h"
#include "python/module_functions.h"

namespace tovlex::py {

namespace {

StorageMode parse_storage(const std::string& name) {
  if (auto mode = storage_mode_from_text(name)) return *mode;
  throw EngineError::invalid_argument(fmt::format(kUnknownStorageModeText, name));
}

// MB -> bytes; values whose byte count does not fit 64 bits mean no effective ceiling.
std::uint64_t megabytes_to_bytes(std::uint64_t mb) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 44;
  return mb >= kLimit ? std::numeric_limits<std::uint64_t>::max() : mb << 20;
}

// The options of load, from_bytes and open_session from their last three arguments, on top of
// the process defaults from the environment.
LoadOptions load_options_from(PyObject* storage, PyObject* defer, PyObject* max_load_mb) {
  std::optional<std::string> storage_name = opt_str(storage, "storage");
  std::optional<bool> defer_flag;
  if (!is_absent(defer)) defer_flag = arg_bool(defer, "defer_index_rebuild");
  std::optional<std::uint64_t> mb = opt_u64(max_load_mb, "max_load_mb");

  LoadOptions options = graph_file::load_env_options();
  if (storage_name) options.storage = parse_storage(*storage_name);
  if (defer_flag) options.defer_index_rebuild = *defer_flag;
  if (mb) options.max_load_bytes = megabytes_to_bytes(*mb);
  return options;
}

// Loads `path` with the interpreter lock released; failures become the typed errors.
Arc<DirGraph> load_released(const std::string& path, const LoadOptions& options) {
  std::optional<EngineError> failure;
  Arc<DirGraph> graph;
  {
    AllowThreads nogil;
    try {
      graph = graph_file::load_path(path, options);
    } catch (const EngineError& e) {
      failure = e;
    }
  }
  if (failure) throw io_error_to_pyerr(*failure, path);
  return graph;
}

constexpr KeywordOnlyParam kLoadKeywords[] = {
    {"storage", false}, {"defer_index_rebuild", false}, {"max_load_mb", false}};
constexpr const char* kPathParams[] = {"path"};
constexpr const char* kDataParams[] = {"data"};

constexpr FunctionDescription kLoadDesc{nullptr, "load", kPathParams, 0, 1, kLoadKeywords};
constexpr FunctionDescription kFromBytesDesc{nullptr, "from_bytes", kDataParams, 0, 1,
                                             kLoadKeywords};
constexpr FunctionDescription kOpenSessionDesc{nullptr, "open_session", kPathParams, 0, 1,
                                               kLoadKeywords};
constexpr FunctionDescription kEstimateDesc{nullptr, "estimate_load_memory", kPathParams, 0, 1};

// A load serves the checkpoint only: when the log beside it holds newer commits, say so (an
// unreadable log, or a warning filter that raises, stays silent).
void warn_if_wal_has_newer_commits(const std::string& path, std::uint64_t checkpoint) {
  if (const std::optional<std::string> text = log_by_link_name_warning(path)) {
    if (text->find('\0') == std::string::npos &&
        PyErr_WarnEx(PyExc_UserWarning, text->c_str(), 1) < 0)
      PyErr_Clear();
  }
  std::uint64_t newer = 0;
  std::string log;
  try {
    std::optional<std::string> found = wal::sidecar_with_commits_after(path, checkpoint);
    if (!found) return;
    log = *found;
    for (const wal::WalFrame& frame : wal::open_and_validate(log))
      if (frame.lsn > checkpoint) ++newer;
  } catch (const EngineError&) {
    if (log.empty()) return;
  }
  // While a live writer holds the path the commits are its own, not yet saved: moving its log
  // aside would throw them away, so the advice names that writer instead.
  const std::optional<WriterLeaseHolder> holder = live_lease_holder(path);
  const std::string text =
      holder ? fmt::format(
                   "the write-ahead log at '{}' holds {} commit(s) newer than this checkpoint: "
                   "{} is open for writing by {}, which has not saved them into the file yet. "
                   "This call serves the checkpoint only — those commits are NOT in the graph "
                   "you just loaded; load again once that process has saved or closed the graph.",
                   log, newer, path, describe_lease_holder(*holder))
             : fmt::format(
                   "the write-ahead log at '{}' holds {} commit(s) newer than this checkpoint. "
                   "This call serves the checkpoint only — those commits are NOT in the graph "
                   "you just loaded. Open the path with tovlex.open(path, durable='full') (or "
                   "'normal') to replay them first, or move the sidecar aside to deliberately "
                   "discard them. Saving this graph back over the path is refused while they are "
                   "there.",
                   log, newer);
  if (text.find('\0') != std::string::npos) return;
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) PyErr_Clear();
}

PyRef load(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[4] = {};
  extract_arguments(kLoadDesc, call, argv);
  const std::string given = arg_path(argv[0], "path");
  const LoadOptions options = load_options_from(argv[1], argv[2], argv[3]);
  // What a bare save() writes is fixed now: neither a later chdir nor a link changed afterwards
  // moves it. A disk graph read from here keeps the fixed directory too.
  std::string path = fixed_graph_path(given);
  // Taken before the read: a file replaced while it loads counts as changed since the load.
  std::optional<graph_file::LoadedFileState> before;
  try {
    before = graph_file::loaded_file_state(path);
  } catch (const EngineError&) {
    // The load itself names what is wrong with the path.
  }
  KnowledgeGraphHandle handle = KnowledgeGraphHandle::from_graph(load_released(path, options));
  // By the name given: a log kept by the name of a link there is found only by that name.
  warn_if_wal_has_newer_commits(given, handle.graph->checkpoint_lsn);
  if (before) handle.known_files->note_read(path, std::move(*before));
  handle.remembered_path = std::move(path);
  return knowledge_graph_into_py(std::move(handle));
}

PyRef from_bytes(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[4] = {};
  extract_arguments(kFromBytesDesc, call, argv);
  PyObject* data = argv[0];
  if (!PyBytes_Check(data)) throw_wrong_type(data, "bytes", "data");
  const LoadOptions options = load_options_from(argv[1], argv[2], argv[3]);
  // The caller's argument keeps the bytes object alive; its buffer is read in place.
  const graph_file::ByteView view(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data)),
                      static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
  std::optional<EngineError> failure;
  Arc<DirGraph> graph;
  {
    AllowThreads nogil;
    try {
      graph = graph_file::load_from_bytes(view, options);
    } catch (const EngineError& e) {
      failure = e;
    }
  }
  if (failure) throw io_error_to_pyerr(*failure, "");
  return knowledge_graph_into_py(KnowledgeGraphHandle::from_graph(std::move(graph)));
}

PyRef open_session(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[4] = {};
  extract_arguments(kOpenSessionDesc, call, argv);
  const std::string path = arg_path(argv[0], "path");
  const LoadOptions options = load_options_from(argv[1], argv[2], argv[3]);
  // Taken before the read, as load() does: the Session's cursors know what the file held.
  SessionOwnership ownership;
  try {
    auto known = std::make_shared<graph_file::KnownGraphFiles>();
    known->note_read(fixed_graph_path(path), graph_file::loaded_file_state(path));
    ownership.known_files = std::move(known);
  } catch (const EngineError&) {
    // The load itself names what is wrong with the path.
  }
  Arc<DirGraph> graph = load_released(path, options);
  // A session starts from the checkpoint as load() does, and says so of newer commits as it does.
  warn_if_wal_has_newer_commits(path, graph->checkpoint_lsn);
  return session_into_py(std::move(graph), HandleCapture{}, std::move(ownership));
}

// Adds two byte counts, giving the largest value instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

PyRef estimate_load_memory(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kEstimateDesc, call, argv);
  const std::string path = arg_path(argv[0], "path");
  std::optional<EngineError> failure;
  graph_file::LoadMemoryEstimate estimate;
  {
    AllowThreads nogil;
    try {
      estimate = graph_file::estimate_load_memory(path);
    } catch (const EngineError& e) {
      failure = e;
    }
  }
  if (failure) throw io_error_to_pyerr(*failure, path);

  const std::uint64_t settled =
      saturating_add(estimate.section_heap_bytes, estimate.index_rebuild_bytes);
  const std::uint64_t peak = saturating_add(settled, estimate.transient_peak_bytes);
  const std::pair<const char*, std::uint64_t> entries[] = {
      {"index_rebuild_bytes", estimate.index_rebuild_bytes},
      {"section_heap_bytes", estimate.section_heap_bytes},
      {"transient_peak_bytes", estimate.transient_peak_bytes},
      {"total_settled_bytes", settled},
      {"total_peak_bytes", peak},
      {"node_rows", estimate.node_rows},
      {"declared_indexes", estimate.declared_indexes},
  };
  PyRef dict = checked(PyDict_New());
  for (const auto& [key, value] : entries) {
    PyRef number = checked(PyLong_FromUnsignedLongLong(value));
    if (PyDict_SetItemString(dict.get(), key, number.get()) < 0) throw_pending();
  }
  return dict;
}

// ---- open ---------------------------------------------------------------------------------------

constexpr const char* kLeaseHint =
    "To read this graph while another process writes it, use tovlex.load(path) or "
    "tovlex.open_session(path), which take no lease. Pass tovlex.open(..., lock=False) only if "
    "you are coordinating writers yourself.";

constexpr const char* kLevelList = R"(["full", "normal", "off"])";

enum class Durability { Off, Normal, Full };

// The level `durable` asks for; nothing when it was left to the default.
std::optional<Durability> durability_of(PyObject* durable) {
  if (is_absent(durable)) return std::nullopt;
  if (PyBool_Check(durable)) return durable == Py_True ? Durability::Full : Durability::Off;
  if (PyUnicode_Check(durable)) {
    const std::string text = arg_str(durable, "durable");
    if (text == "off") return Durability::Off;
    if (text == "normal") return Durability::Normal;
    if (text == "full") return Durability::Full;
    throw_value_error(fmt::format(
        "unknown durability level \"{}\". Valid levels are {}: 'full' survives power loss (one "
        "barrier per commit), 'normal' survives the process dying but not an OS crash or power "
        "loss, 'off' keeps no log and relies on save().",
        text, kLevelList));
  }
  throw_type_error(fmt::format(
      "durable must be a bool or one of {} (True is 'full', False is 'off')", kLevelList));
}

constexpr const char* kDiskDurableText =
    "durable=\"{}\" is not supported for storage='disk' (only 'off' is). A disk graph commits by "
    "publishing an immutable generation, so its durability boundary is the generation publish, "
    "not a logical write-ahead log: a replayed WAL frame and a published generation can each "
    "describe the same commit, and reconciling them needs a generation-aware log this release "
    "does not have. Use save() checkpoints for disk graphs, or storage='mapped' / the in-memory "
    "default if you need per-commit crash safety.";

constexpr KeywordOnlyParam kOpenKeywords[] = {
    {"storage", false}, {"durable", false}, {"lock", false}};
constexpr FunctionDescription kOpenDesc{nullptr, "open", kPathParams, 0, 1, kOpenKeywords};

PyRef open_graph(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[4] = {};
  extract_arguments(kOpenDesc, call, argv);
  const std::string given = arg_path(argv[0], "path");
  std::optional<std::string> storage_name = opt_str(argv[1], "storage");
  PyObject* durable = argv[2];
  const bool lock = argv[3] == nullptr ? true : arg_bool(argv[3], "lock");

  // The level is judged before any file is touched; a logged level for a disk graph asked for
  // by name is refused here, one found on opening below.
  const std::optional<Durability> asked = durability_of(durable);
  if (asked && *asked != Durability::Off && storage_name && *storage_name == "disk") {
    throw_value_error(fmt::format(kDiskDurableText, *asked == Durability::Full ? "full" : "normal"));
  }

  // A log an earlier release kept beside a link of this name is neither replayed nor emptied.
  refuse_log_by_link_name(given);
  // The handle's path, its log's and its lease's are fixed now, beside the file a link names:
  // a later chdir or a link changed afterwards moves none of them.
  const std::string path = fixed_graph_path(given);
  // (A new graph inside a disk graph's folder is refused by the lease and by the open itself.)

  std::unique_ptr<WriterLease> lease;
  if (lock) {
    std::optional<EngineError> failure;
    {
      AllowThreads nogil;
      try {
        lease = WriterLease::acquire(path);
      } catch (const EngineError& e) {
        failure = e;
      }
    }
    if (failure) {
      const IoKind kind = failure->io_kind().value_or(IoKind::Other);
      if (kind == IoKind::WouldBlock)
        throw EngineError::file_io(fmt::format("{} {}", failure->message(), kLeaseHint), kind);
      throw EngineError::file_io(failure->message(), kind);
    }
  }

  std::optional<StorageMode> mode;
  if (storage_name) mode = parse_storage(*storage_name);
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  if (!mode && !existed) mode = StorageMode::Memory;

  std::optional<EngineError> failure;
  Arc<DirGraph> graph;
  std::optional<graph_file::LoadedFileState> before;
  {
    AllowThreads nogil;
    try {
      // The log beside the path is this open's business (open_durable_wal below).
      graph = open_graph_in_mode(path, mode, /*attaches_log=*/true).graph;
      // Taken once the open is done (creating a disk graph, or converting one, publishes into
      // the path): the handle's saves never write over a state of the path another writer
      // (one that asks for no lease) put there since.
      before = graph_file::loaded_file_state(path);
    } catch (const EngineError& e) {
      failure = e;
    }
  }
  if (failure) {
    // Nothing was opened: the lock files this open created go again with the lease.
    if (lease) lease->leave_no_trace();
    const IoKind kind = failure->io_kind().value_or(IoKind::Other);
    // Where no file was, invalid data is no file's format: a path no graph may be made at.
    if (failure->kind() == ErrorKind::FileIo &&
        (kind == IoKind::WouldBlock || (!existed && kind == IoKind::InvalidData)))
      throw EngineError::file_io(failure->message(), kind);
    if (failure->kind() == ErrorKind::FileIo && kind == IoKind::InvalidInput) {
      if (existed && storage_name) {
        throw EngineError::invalid_argument(fmt::format(
            "cannot open existing graph \"{}\" with storage=\"{}\": {} To accept whatever the "
            "file provides, omit `storage=`.",
            path, *storage_name, failure->message()));
      }
      throw EngineError::invalid_argument(failure->message());
    }
    throw io_error_to_pyerr(*failure, path);
  }

  // A disk graph commits by publishing generations and keeps no log: 'off' unless asked
  // otherwise, and a logged level is refused for it.
  const bool disk = graph->backend.storage_mode() == StorageMode::Disk;
  if (disk && lock) {
    // The owner takes the directory's writer lock now, not at its first change: a handle that
    // only loaded the directory must not write first and lock its owner out.
    std::optional<EngineError> refused;
    {
      AllowThreads nogil;
      try {
        hold_disk_writer_lease(DirGraph::make_writable(graph));
      } catch (const EngineError& e) {
        refused = e;
      }
    }
    if (refused) throw *refused;
  }
  if (disk && asked && *asked != Durability::Off) {
    throw_value_error(fmt::format(kDiskDurableText, *asked == Durability::Full ? "full" : "normal"));
  }
  const Durability level = asked ? *asked : (disk ? Durability::Off : Durability::Full);
  const auto durable_level = level == Durability::Full     ? durable::DurabilityLevel::Full
                             : level == Durability::Normal ? durable::DurabilityLevel::Normal
                                                           : durable::DurabilityLevel::Off;
  if (durable_level != durable::DurabilityLevel::Off) {
    if (std::optional<std::string> refusal = graph_file::durable_link_refusal(path)) {
      if (lease) lease->leave_no_trace();
      throw_value_error(*refusal);
    }
  }
  std::optional<durable::DurableAttachment> attachment;
  try {
    attachment = durable::open_durable_wal(graph, path, durable_level);
  } catch (const durable::DurableOpenError& e) {
    switch (e.kind()) {
      case durable::DurableOpenErrorKind::Io: throw_error(PyExc_OSError, e.what());
      case durable::DurableOpenErrorKind::Replay: throw_runtime_error(e.what());
      case durable::DurableOpenErrorKind::Refused: throw_value_error(e.what());
    }
  }

  if (attachment)
    for (const std::string& text : attachment->warnings)
      if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw_pending();
  KnowledgeGraphHandle handle = KnowledgeGraphHandle::from_graph(std::move(graph));
  if (before) handle.known_files->note_read(path, std::move(*before));
  handle.remembered_path = path;
  handle.writer_lock = std::move(lease);
  handle.lease_declined = !lock;
  handle.owner_process.emplace();
  if (attachment) {
    handle.wal = std::make_unique<session::HandleWal>();
    handle.wal->appender = std::move(attachment->appender);
    handle.wal->next_lsn = attachment->next_lsn;
    handle.wal->level = static_cast<std::uint8_t>(durable_level);
  }
  return knowledge_graph_into_py(std::move(handle));
}

// ---- load_rdf -----------------------------------------------------------------------------------

constexpr KeywordOnlyParam kRdfKeywords[] = {{"languages", false},   {"label_predicates", false},
                                             {"keep_full_iris", false}, {"default_type", false},
                                             {"max_triples", false}};
constexpr FunctionDescription kLoadRdfDesc{nullptr, "load_rdf", kPathParams, 0, 1, kRdfKeywords};

// A collection of language tags: a list, tuple, set or frozenset of str.
std::vector<std::string> language_tags(PyObject* obj) {
  if (PyAnySet_Check(obj)) {
    PyRef list = checked(PySequence_List(obj));
    return arg_str_list(list.get(), "languages");
  }
  return arg_str_list(obj, "languages");
}

PyRef load_rdf(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[6] = {};
  extract_arguments(kLoadRdfDesc, call, argv);
  const std::string path = arg_path(argv[0], "path");
  rdf::RdfLoadOptions options;
  if (!is_absent(argv[1])) options.languages = language_tags(argv[1]);
  if (!is_absent(argv[2])) options.label_predicates = arg_str_list(argv[2], "label_predicates");
  if (!is_absent(argv[3])) options.keep_full_iris = arg_bool(argv[3], "keep_full_iris");
  if (std::optional<std::string> type = opt_str(argv[4], "default_type")) options.default_type = *type;
  options.max_triples = opt_u64(argv[5], "max_triples");

  // Ctrl-C ends the read like it ends a query.
  options.cancel = query_interrupt_flag();

  Arc<DirGraph> graph = make_arc<DirGraph>();
  std::variant<rdf::RdfLoadReport, rdf::RdfLoadError> outcome;
  {
    InterruptGuard interruptible;
    AllowThreads nogil;
    outcome = rdf::load_rdf(*graph, path, options);
  }
  if (const auto* error = std::get_if<rdf::RdfLoadError>(&outcome)) {
    switch (error->kind) {
      case rdf::RdfLoadError::Kind::Open: throw_error(PyExc_OSError, error->message);
      case rdf::RdfLoadError::Kind::Cancelled: throw_error(PyExc_KeyboardInterrupt, error->message);
      default: throw_value_error(error->message);
    }
  }
  PyRef result = knowledge_graph_into_py(KnowledgeGraphHandle::from_graph(std::move(graph)));
  for (const std::string& warning : std::get<rdf::RdfLoadReport>(outcome).warnings)
    if (PyErr_WarnEx(PyExc_UserWarning, warning.c_str(), 1) < 0) throw_pending();
  return result;
}

PyMethodDef load_def = method_kw<&load>(
    "load",
    "load(path, *, storage=None, defer_index_rebuild=None, max_load_mb=None)\n--\n\n"
    "Load a graph from a .tvx file; a bare save() on the result writes back to `path`.");
PyMethodDef estimate_def = method_kw<&estimate_load_memory>(
    "estimate_load_memory",
    "estimate_load_memory(path)\n--\n\n"
    "Estimate the memory a load of `path` needs, from the file header alone.");
PyMethodDef load_rdf_def = method_kw<&load_rdf>(
    "load_rdf",
    "load_rdf(path, *, languages=None, label_predicates=None, keep_full_iris=False, "
    "default_type=None, max_triples=None)\n--\n\n"
    "Load a Turtle (.ttl), N-Triples (.nt), N-Quads (.nq) or TriG (.trig) file into a new "
    "in-memory graph.\n\n"
    "Every subject and resource object becomes a node with a UniqueId id (0, 1, 2 ... in order "
    "of first appearance) and the property `uri`; its first rdf:type is its node type "
    "(`default_type`, 'Resource' when None, without one) and two or more types are listed in "
    "`rdf_types`. The first literal of a `label_predicates` IRI (rdfs:label when None) is the "
    "title. Other literals become properties, typed by their XSD datatype (integers, decimals, "
    "floats, booleans, dates, date-times) or a GeoSPARQL WKT point; a repeated predicate gives "
    "a list. A literal whose name would be the node's own id, title, type, `uri` or `rdf_types` is kept under the first free name (`id_2`, ...) with a warning. Resource objects become relationships. Names are compacted as prefix__local with "
    "the well-known prefixes (rdf, rdfs, owl, xsd, foaf, schema, skos, dct, dc) and the "
    "document's own; outside every known namespace the local name alone is used, so files "
    "without prefix declarations (N-Triples, N-Quads) merge same-named IRIs of different "
    "namespaces: pass keep_full_iris=True to keep them apart. Named graphs are merged.\n\n"
    "`languages`: keep only literals tagged with one of these languages (untagged ones are "
    "always kept). `max_triples`: stop after this many statements (0 reads none).\n\n"
    "Raises ValueError for an unsupported extension or a file that does not parse (nothing is "
    "loaded then), OSError when the file cannot be opened, KeyboardInterrupt on Ctrl-C.");
PyMethodDef open_session_def = method_kw<&open_session>(
    "open_session",
    "open_session(path, *, storage=None, defer_index_rebuild=None, max_load_mb=None)\n--\n\n"
    "Load a graph from a .tvx file into a new thread-safe Session.");
PyMethodDef from_bytes_def = method_kw<&from_bytes>(
    "from_bytes",
    "from_bytes(data, *, storage=None, defer_index_rebuild=None, max_load_mb=None)\n--\n\n"
    "Load a graph from the bytes KnowledgeGraph.to_bytes() returned.");
PyMethodDef open_def = method_kw<&open_graph>(
    "open",
    "open(path, *, storage=None, durable=None, lock=True)\n--\n\n"
    "Open the graph at `path` for writing, creating it when missing; the handle owns the "
    "path's writer lease until close() or the end of a with block.");

}  // namespace

TOVLEX_MODULE_FUNCTION(ModuleFunction::Load, load_def)
TOVLEX_MODULE_FUNCTION(ModuleFunction::EstimateLoadMemory, estimate_def)
TOVLEX_MODULE_FUNCTION(ModuleFunction::LoadRdf, load_rdf_def)
TOVLEX_MODULE_FUNCTION(ModuleFunction::OpenSession, open_session_def)
TOVLEX_MODULE_FUNCTION(ModuleFunction::FromBytes, from_bytes_def)
TOVLEX_MODULE_FUNCTION(ModuleFunction::Open, open_def)

}  // namespace tovlex::py
