// KnowledgeGraph: construction, repr and independent copies.
#include "python/graph/pyapi/knowledge_graph.h"

#include <fmt/format.h>

#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/graph/storage/backend_stats.h"
#include "engine/mutation/mutation_batch.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/error_py.h"

namespace tovlex::py {

TOVLEX_CLASS_CONTENT(knowledge_graph_class, KnowledgeGraphHandle)

const char* const kSingleOwnerMessage =
    "KnowledgeGraph accessed concurrently from another thread while it was being used elsewhere. "
    "A KnowledgeGraph is single-owner: it is not safe to share one instance across threads while "
    "any thread mutates it (add_nodes, add_connections, embed_texts, a CREATE/SET/DELETE query, "
    "or save). For concurrent access, reach for a Session instead of sharing the KnowledgeGraph: "
    "`g.session()` returns a thread-safe handle whose `cypher()` reads run lock-free and "
    "`execute()` writes serialize; `g.freeze()` gives a lock-free read-only snapshot; "
    "`g.session().cursor()` hands each thread its own fluent handle. (Or give each worker its own "
    "`copy()`.) help(tovlex.Session) and the README's shared-access entry tell more.";

const char* const kReadOnlyMessage =
    "Graph is in read-only mode — CREATE, SET, DELETE, REMOVE, MERGE, and schema DDL (CREATE INDEX "
    "/ DROP INDEX) are disabled. Use kg.read_only(False) to re-enable mutations.";
const char* const kReadOnlyModeRefreshRoad =
    "this graph is in read-only mode, so run that call after kg.read_only(False)";

KnowledgeGraphHandle KnowledgeGraphHandle::from_graph(Arc<DirGraph> graph) {
  KnowledgeGraphHandle h;
  h.graph = std::move(graph);
  return h;
}

KnowledgeGraphHandle derive_handle(const KnowledgeGraphHandle& source, bool keep_selection) {
  KnowledgeGraphHandle h;
  h.graph = source.graph;
  if (keep_selection) {
    h.selection = source.selection;
    h.selection_vacancies = source.selection_vacancies;
  }
  h.report_history = source.report_history;
  h.last_operation_index = source.last_operation_index;
  h.temporal_context = source.temporal_context;
  h.default_timeout_ms = source.default_timeout_ms;
  h.default_max_work_units = source.default_max_work_units;
  h.default_row_limit = source.default_row_limit;
  h.embedder = source.embedder;
  h.read_only_flag = source.read_only_flag;
  // A derived handle shows the same graph: what one of them wrote, the other has not lost.
  h.known_files = source.known_files;
  // Every derived handle is made here, so none can miss its marks: the source's log and change
  // stream stay with the source, and a write through the derived handle would reach its own copy
  // of the data only.
  h.derived.derived_from_durable = source.wal != nullptr || source.derived.derived_from_durable;
  h.derived.shares_capture_stream =
      source.derived.shares_capture_stream || (source.graph && source.graph->cdc_log);
  return h;
}

KnowledgeGraphHandle with_selection(const KnowledgeGraphHandle& source) {
  KnowledgeGraphHandle h = derive_handle(source, true);
  h.last_mutation_stats = source.last_mutation_stats;
  // The remembered path stays with the source: a chained handle holds a snapshot and no writer
  // lease, so a bare save() through it would overwrite the file with stale data behind the
  // back of the handle that owns the path. It saves where it is told.
  return h;
}

KnowledgeGraphHandle& handle_of(PyObject* self) noexcept {
  return content<KnowledgeGraphHandle>(self);
}

PyRef knowledge_graph_into_py(KnowledgeGraphHandle handle) {
  return make_instance<KnowledgeGraphHandle>(knowledge_graph_class, std::move(handle));
}

void check_write_allowed(const KnowledgeGraphHandle& handle) {
  if (handle.owner_process && !handle.owner_process->here())
    throw EngineError::file_io(forked_child_refusal(handle.owner_process->pid()),
                               IoKind::PermissionDenied);
  try {
    session::check_write_allowed(handle.derived);
  } catch (const session::DurableDerivedWriteRefused& refused) {
    throw_value_error(refused.what());
  }
}

void run_logged_write(KnowledgeGraphHandle& handle) {
  // A selection never names a node it did not select: slots the write freed, or freed and gave
  // to a new node, leave it.
  if (!handle.noted_selection.empty()) {
    const std::vector<SelectedNodeIdentity> noted = std::move(handle.noted_selection);
    handle.noted_selection.clear();
    handle.selection_vacancies = drop_replaced_nodes(*handle.graph, handle.selection, noted);
  }
  try {
    session::run_logged_write(handle.graph, handle.wal.get(), handle.derived);
  } catch (const session::DurableDerivedWriteRefused& refused) {
    throw_value_error(refused.what());
  }
}

void commit_cypher_write(KnowledgeGraphHandle& handle,
                         const std::optional<cypher::MutationStats>& stats) {
  run_logged_write(handle);
  if (!stats) return;
  if (stats->nodes_deleted != 0 || stats->relationships_deleted != 0) {
    // A compaction renumbers the nodes: the selection follows them.
    std::optional<VacuumResult> vacuumed = DirGraph::make_writable(handle.graph).maybe_auto_vacuum();
    if (vacuumed && vacuumed->compacted())
      handle.selection.make_mut().remap_node_indices(vacuumed->node_remap);
  }
  // A write may take the column stores past the graph's memory limit.
  if (handle.graph->memory_limit) spill_if_over_limit(DirGraph::make_writable(handle.graph));
  handle.last_mutation_stats = *stats;
}

std::string group_thousands(std::uint64_t value) {
  std::string digits = fmt::format("{}", value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

namespace {

Arc<DirGraph> graph_for_storage(const std::optional<std::string>& storage,
                                const std::optional<std::string>& path) {
  if (!storage) return make_arc<DirGraph>();
  const std::optional<StorageMode> mode = storage_mode_from_text(*storage);
  if (!mode) throw EngineError::invalid_argument(fmt::format(kUnknownStorageModeText, *storage));
  return create_graph_in_mode(*mode, path);
}

constexpr KeywordOnlyParam kNewKeywords[] = {{"storage", false}, {"path", false}};
constexpr FunctionDescription kNewDesc{"KnowledgeGraph", "__new__", {}, 0, 0, kNewKeywords};

PyRef kg_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* argv[2] = {};
  extract_arguments(kNewDesc, args, kwargs, argv);
  std::optional<std::string> storage = opt_str(argv[0], "storage");
  std::optional<std::string> path = opt_path(argv[1], "path");
  // A disk graph writes into its directory for as long as it lives: fixed now, so a later chdir
  // does not move it.
  if (path) path = fixed_graph_path(*path);
  Arc<DirGraph> graph = graph_for_storage(storage, path);
  KnowledgeGraphHandle handle = KnowledgeGraphHandle::from_graph(std::move(graph));
  // A graph that writes a directory of its own belongs to this process: a forked child is
  // refused its writes, as for an opened graph.
  if (path && handle.graph->backend.storage_mode() == StorageMode::Disk) {
    handle.owner_process.emplace();
    // What the directory holds now is this graph's: a write there later compares with it.
    handle.known_files->note_written(*path);
  }
  return make_instance_of<KnowledgeGraphHandle>(knowledge_graph_class, type, std::move(handle));
}

PyRef kg_repr(PyObject* self) {
  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  GraphInfo info = graph_info(graph.backend, graph.graph_info_sources());
  return make_str(fmt::format("KnowledgeGraph({} nodes, {} edges)",
                              group_thousands(info.node_count), group_thousands(info.edge_count)));
}

// An independent graph: its own graph object behind its own pointer (the members it shares
// with the source are copied on their first write), the query defaults, nothing else: the
// report history and the operation counter start afresh, as the copy's own lineage does.
PyRef copy_of(PyObject* self) {
  KnowledgeGraphHandle copy;
  {
    SharedBorrow borrow(self);
    const KnowledgeGraphHandle& source = handle_of(self);
    DirGraph graph(*source.graph);
    // A copy of a disk graph writes into a private directory of its own, never the source's.
    detach_disk_copy(graph);
    // Change capture belongs to the handle that turned it on: the copy starts without a log.
    graph.cdc_log.reset();
    copy.graph = make_arc<DirGraph>(std::move(graph));
    copy.default_timeout_ms = source.default_timeout_ms;
    copy.default_max_work_units = source.default_max_work_units;
    copy.default_row_limit = source.default_row_limit;
    copy.embedder = source.embedder;
    // The copy read what its source read: it never writes over a later state of those files.
    copy.known_files = std::make_shared<graph_file::KnownGraphFiles>(*source.known_files);
    // A copy is a graph of its own: the mode's value comes along, the flag is not shared.
    copy.read_only_flag->store(source.read_only(), std::memory_order_release);
  }
  return knowledge_graph_into_py(std::move(copy));
}

PyRef kg_copy(PyObject* self) { return copy_of(self); }

constexpr const char* kMemoParams[] = {"_memo"};
constexpr FunctionDescription kDeepCopyDesc{"KnowledgeGraph", "__deepcopy__", kMemoParams, 0, 1};

PyRef kg_deepcopy(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kDeepCopyDesc, call, argv);
  return copy_of(self);
}

const PyMethodDef kKnowledgeGraphMethods[] = {
    method_noargs<&kg_copy>("copy",
                            "copy($self)\n--\n\n"
                            "Return an independent copy of the graph: writes to either side never "
                            "reach the other."),
    method_noargs<&kg_copy>("__copy__", "__copy__($self)\n--\n\n"),
    method_kw<&kg_deepcopy>("__deepcopy__", "__deepcopy__($self, _memo)\n--\n\n"),
};

const PyType_Slot kKnowledgeGraphSlots[] = {
    slot_new<&kg_new>(),
    slot_unary<&kg_repr>(Py_tp_repr),
};

const MethodBlock kConstructorBlock{kKnowledgeGraphMethods, {}, kKnowledgeGraphSlots};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kConstructorBlock,
                           block_priority(BlockOrder::KgConstructor))

}  // namespace tovlex::py
