// The native contents of a Python KnowledgeGraph: the handle record.
//
// A handle points to a shared graph object and carries what belongs to the handle rather than
// to the graph: the query defaults, the statistics of its last committed Cypher write and the
// reports of its recent data-changing calls. Reads
// share the graph object with every other holder; a write first makes it writable, which copies
// it when anyone else still holds it, so handles never see each other's later writes.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/selection/selection.h"
#include "engine/selection/selection_identity.h"
#include "engine/graph/embeddings/embedding_model.h"
#include "engine/languages/cypher/executor/write/mutation_stats.h"
#include "engine/io/file/loaded_file_state.h"
#include "engine/io/file/open_graph.h"
#include "engine/languages/cypher/executor/scalar_functions/validity.h"
#include "engine/session/query_defaults.h"
#include "engine/session/shared_session.h"
#include "engine/util/arc.h"
#include "engine/util/owner_process.h"
#include "python/binding/args.h"
#include "python/binding/py_ref.h"
#include "python/graph/pyapi/kg_reports.h"

namespace tovlex::py {

struct KnowledgeGraphHandle {
  Arc<DirGraph> graph;
  std::optional<cypher::MutationStats> last_mutation_stats;
  std::optional<std::uint64_t> default_timeout_ms;
  std::optional<std::uint64_t> default_max_work_units;
  std::optional<std::uint64_t> default_row_limit;
  // The newest reports, oldest first, at most kReportHistoryCapacity of them.
  std::deque<OperationReport> report_history;
  // Every report recorded on this handle and the handles it was derived from; unlike the
  // history it is never trimmed.
  std::uint64_t last_operation_index = 0;
  // Cypher refuses mutating statements while set. The graph object has no slot for it yet, so
  // the handle keeps it; Sessions and Transactions made from this handle share the flag, so the
  // mode holds for every road by which a write reaches this graph.
  std::shared_ptr<std::atomic<bool>> read_only_flag = std::make_shared<std::atomic<bool>>(false);
  // Moved by every end of persistence ownership (close, __exit__): a Transaction begun before
  // compares it at commit.
  std::shared_ptr<std::atomic<std::uint64_t>> persistence_epoch =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // The marks of a handle that shares its data with a durable graph or a change stream.
  session::DerivedHandleFlags derived;
  // The write-ahead log, on the handle that opened a durable graph only.
  std::unique_ptr<session::HandleWal> wal;
  // Where a bare save() writes; set by the module's load and open and by a save to a path.
  std::optional<std::string> remembered_path;
  // The graph files this graph read (load, open) or wrote (every save road), with what each held
  // then: a write over one of them refuses to write over a state another writer put there
  // meanwhile. Shared with the handles derived from this one (they show the same graph); a
  // copy or a subgraph takes its own copy of it.
  std::shared_ptr<graph_file::KnownGraphFiles> known_files =
      std::make_shared<graph_file::KnownGraphFiles>();
  // The exclusive writer lease of the remembered path, when open() took one.
  std::unique_ptr<WriterLease> writer_lock;
  // Set by open(lock=False): the caller coordinates its writers, so no save takes a lease.
  bool lease_declined = false;
  // The process whose open() made this handle the owner of its path: in a child forked from it
  // every write, save, sync and close through the handle is refused (check_write_allowed).
  std::optional<OwnerProcess> owner_process;
  // The selection the chained methods build and the loaders reset; never saved with the graph.
  Arc<CurrentSelection> selection = new_shared_selection();
  // The model registered with set_embedder, if any. Never saved with the graph; copies,
  // snapshots and running statements share it, so replacing it disturbs none of them.
  std::shared_ptr<EmbeddingModel> embedder;
  // Which moment counts as now for the temporal filters of select(); set by date().
  cypher::TemporalContext temporal_context = cypher::TemporalToday{};
  // The node each selected slot held when the current write began (guard_write notes it, for a
  // write that may free a slot or fill one the selection holds); run_logged_write drops from the
  // selection the slots the write gave to another node.
  std::vector<SelectedNodeIdentity> noted_selection;
  // Set when the selection was left holding the slot of a removed node (it names nothing but
  // still counts): a later write may hand the slot to a new node, so it notes the selection too.
  bool selection_vacancies = false;

  // A fresh handle over `graph` with every default.
  static KnowledgeGraphHandle from_graph(Arc<DirGraph> graph);

  // Counts `report` and appends it to the history, dropping the oldest beyond the capacity.
  // Callers record only once their call has fully succeeded.
  void record_report(OperationReport report);

  bool read_only() const { return read_only_flag->load(std::memory_order_acquire); }

  // The per-handle defaults as the limit resolution reads them.
  query_defaults::QueryDefaults defaults() const {
    return {default_timeout_ms, default_max_work_units, default_row_limit};
  }
};

// The handle inside a KnowledgeGraph object (no borrow taken).
KnowledgeGraphHandle& handle_of(PyObject* self) noexcept;

// A new Python KnowledgeGraph holding `handle`.
PyRef knowledge_graph_into_py(KnowledgeGraphHandle handle);

// "1,234,567": decimal digits grouped by three from the right.
std::string group_thousands(std::uint64_t value);

// A handle over the same graph for a method that returns one after a write or a computation:
// the selection is shared when `keep_selection` (else a fresh one), the report history, the
// temporal context, the query defaults and the embedder come along; no statistics, no path, no
// log, no lease. The derived-handle marks follow the source (a source with a log marks it, and
// a graph with change capture on marks it as sharing that change stream).
KnowledgeGraphHandle derive_handle(const KnowledgeGraphHandle& source, bool keep_selection);

// The handle every chained method returns: derive_handle keeping the selection (still shared;
// the caller copies it on its first change), plus the last statistics. Not the remembered path:
// a bare save() of a chained handle would overwrite the owner's file with a stale snapshot.
KnowledgeGraphHandle with_selection(const KnowledgeGraphHandle& source);

// The refusal cypher() raises for any borrow it cannot take.
extern const char* const kSingleOwnerMessage;

// The text a mutating statement gets on a read-only graph.
extern const char* const kReadOnlyMessage;
// Where a stale index's refresh runs when the graph is in read-only mode (which refuses it).
extern const char* const kReadOnlyModeRefreshRoad;

// The write guard of derived handles: the shared-stream refusal as ArgumentError, the durable
// derivation as ValueError; and of a handle open() made, used in a child forked from the
// process that opened it, as FileIoError (forked_child_refusal). Nothing changes.
void check_write_allowed(const KnowledgeGraphHandle& handle);

// The guard every method that changes the graph passes before it writes anything: refuses a
// read-only handle with the text a Cypher write gets and runs check_write_allowed. For a write
// that may remove nodes (`may_remove_nodes`), or on a handle whose selection holds a removed
// node's slot, it also notes which node each selected slot holds, so that run_logged_write
// drops the slots the write hands to another node. Nothing changes when it refuses.
// (write_guard.h holds the checks of a locked schema.)
void guard_write(KnowledgeGraphHandle& handle, bool may_remove_nodes = false);

// Logs the change a method just made on the handle's graph (one frame when the handle has a
// log and something was captured). Refusals as check_write_allowed; log failures as
// FileIoError. The change stays applied in memory when it fails.
void run_logged_write(KnowledgeGraphHandle& handle);

// The commit of a Cypher write: the logged write, then the automatic vacuum after deletions and
// the statement's statistics stored on the handle. When the logged write fails neither follows.
void commit_cypher_write(KnowledgeGraphHandle& handle,
                         const std::optional<cypher::MutationStats>& stats);

// KnowledgeGraph.cypher (its own file).
PyRef kg_cypher(PyObject* self, const FastArgs& call);

}  // namespace tovlex::py
