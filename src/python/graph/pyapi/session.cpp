#include "python/graph/pyapi/session.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/type_counts.h"
#include "engine/languages/cypher/planner/parse_cache.h"
#include "engine/session/execute.h"
#include "engine/session/shared_session.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/graph/pyapi/frozen_graph.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/interrupt_guard.h"

namespace tovlex::py {

namespace {

struct SessionHandle {
  // Behind a pointer: the engine session holds its locks and never moves.
  std::unique_ptr<session::SharedSession> shared;
  HandleCapture capture;
  SessionOwnership ownership;
};

}  // namespace

TOVLEX_CLASS_CONTENT(session_class, SessionHandle)

PyRef session_into_py(Arc<DirGraph> graph, HandleCapture capture, SessionOwnership ownership) {
  SessionHandle handle{std::make_unique<session::SharedSession>(std::move(graph)),
                       std::move(capture), std::move(ownership)};
  return make_instance<SessionHandle>(session_class, std::move(handle));
}

namespace {

constexpr const char* kSessionMutationMessage =
    "Session.cypher() is read-only — CREATE/SET/DELETE/REMOVE/MERGE are not allowed here. Use "
    "Session.execute() for serialized writes.";
constexpr const char* kReentryMessage =
    "An embedding callback cannot re-enter writes on the same Session; read its committed "
    "snapshot instead.";

// The object is immutable from Python's side: no method borrows it, so any number of threads
// may be inside its methods at once.
SessionHandle& session_of(PyObject* self) noexcept { return content<SessionHandle>(self); }

// Sessions whose isolated write runs on this thread. An embedder callback of such a write that
// tries another write on the same session would wait forever for the writer lock its own thread
// holds; it is refused instead.
thread_local std::vector<const void*> t_active_session_writes;

bool write_active_here(const void* id) {
  return std::find(t_active_session_writes.begin(), t_active_session_writes.end(), id) !=
         t_active_session_writes.end();
}

class ActiveSessionWrite {
 public:
  explicit ActiveSessionWrite(const void* id) : id_(id) { t_active_session_writes.push_back(id); }
  ~ActiveSessionWrite() {
    auto it = std::find(t_active_session_writes.begin(), t_active_session_writes.end(), id_);
    if (it != t_active_session_writes.end()) t_active_session_writes.erase(it);
  }
  ActiveSessionWrite(const ActiveSessionWrite&) = delete;
  ActiveSessionWrite& operator=(const ActiveSessionWrite&) = delete;

 private:
  const void* id_;
};

// The current graph. The interpreter lock is released meanwhile: a direct write that copies
// nothing holds the graph lock for its statement, which may itself need the interpreter lock
// (embedder callbacks). Session.cypher takes its snapshot inside its own section without the
// interpreter lock instead (run_guarded_session_read).
Arc<DirGraph> take_snapshot(PyObject* self) {
  session::SharedSession& shared = *session_of(self).shared;
  // Kept outside the released scope, whose end may end the thread at interpreter shutdown.
  Arc<DirGraph> snapshot;
  {
    AllowThreads unlocked;
    snapshot = shared.snapshot();
  }
  return snapshot;
}

query_defaults::ResolvedLimits resolve(PyObject* self, const StatementArgs& args) {
  return query_defaults::resolve_limits(session_of(self).capture.defaults, args.timeout_ms,
                                        args.max_work_units, args.row_limit);
}

PyRef read_on_snapshot(PyObject* self, const StatementArgs& args,
                       const query_defaults::ResolvedLimits& limits, const ParamMap& params) {
  session::ExecuteOptions options =
      statement_options(args, limits, params, session_of(self).capture.embedder);
  // write_scope and provenance play no part in a read.
  options.write_scope = nullptr;
  options.git_sha.reset();
  options.modified_by.reset();
  return run_guarded_session_read(*session_of(self).shared, args, options, limits.timeout_ms);
}

PyRef session_cypher(PyObject* self, const FastArgs& call) {
  const StatementArgs args = read_statement_args(StatementMethod::SessionCypher, call);
  if (statement_shape(args.query).mutates) {
    throw EngineError::invalid_argument(kSessionMutationMessage);
  }
  const ParamMap params = statement_params(args);
  const query_defaults::ResolvedLimits limits = resolve(self, args);
  return read_on_snapshot(self, args, limits, params);
}

PyRef session_execute(PyObject* self, const FastArgs& call) {
  const StatementArgs args = read_statement_args(StatementMethod::SessionExecute, call);
  const StatementShape shape = statement_shape(args.query);
  const ParamMap params = statement_params(args);
  SessionHandle& handle = session_of(self);
  const bool has_embedder = static_cast<bool>(handle.capture.embedder);
  // An EXPLAIN only shows the plan: it runs on a snapshot and leaves the version alone.
  const bool writes = shape.mutates && !shape.explain;
  // A write that may call the embedder (an embed procedure, or a query text the planner embeds)
  // runs isolated: the embedder is Python code that may read this session, and a direct write
  // can hold the graph lock that such a read waits for.
  const bool isolated =
      writes && has_embedder &&
      (shape.calls_embed ||
       session::statement_embeds_query_texts(cypher::parse_cache_get_or_parse(args.query), params));
  const query_defaults::ResolvedLimits limits = resolve(self, args);
  if (!writes) return read_on_snapshot(self, args, limits, params);
  // The read-only mode of the KnowledgeGraph the session came from holds here as well.
  if (handle.capture.read_only_now()) throw EngineError::invalid_argument(kReadOnlyMessage);

  if (has_embedder && write_active_here(self)) {
    throw EngineError::invalid_argument(kReentryMessage);
  }
  bool durable_recording = false;
  {
    // Looked at and let go before the write: a reference held across it would make the write
    // copy the whole graph instead of changing it in place, and keep the replaced graph alive.
    const Arc<DirGraph> current = take_snapshot(self);
    // The session's writes fork its data from the source graph, whose change stream it shares:
    // events for them would describe changes the source never saw.
    if (current->cdc_log) {
      throw EngineError::invalid_argument(std::string(session::kSessionCaptureWriteText));
    }
    durable_recording = session::is_durable_recording(*current);
  }
  // A graph still recording for its handle's write-ahead log takes no session write: the log
  // would never see it. Once that handle has given the log up, the session writes to its own
  // independent copy.
  if (durable_recording) {
    if (handle.ownership.source_still_owns()) {
      throw EngineError::invalid_argument(std::string(session::kSessionDurableWriteText));
    }
    handle.shared->detach_from_log();
  }
  // The source holds the lease of the path it was opened at and saves there itself (its close()
  // publishes its own state): a cursor of this Session could never save a write there.
  if (handle.ownership.held_path && handle.ownership.source_still_owns()) {
    throw EngineError::invalid_argument(fmt::format(
        "this Session cannot take writes: the graph it was made from holds '{0}' open for "
        "writing (tovlex.open), and only that graph saves there, so what this Session wrote "
        "could never be saved into '{0}'. Write through the graph itself (g.cypher(...)), or "
        "close it first (g.close()) and make the Session then, or write on a copy "
        "(g.copy().session()) and save that elsewhere.",
        *handle.ownership.held_path));
  }
  std::optional<ActiveSessionWrite> active;
  if (isolated) active.emplace(self);

  session::ExecuteOptions options =
      statement_options(args, limits, params, handle.capture.embedder, handle.capture.model);
  options.cancel = query_interrupt_flag();
  // A Session publishes no change events: its data forks from the source graph, and a log
  // switched on here would stop every later write of the Session.
  options.keeps_no_change_log = true;
  session::SessionWrite written;
  {
    InterruptGuard interruptible;
    ReleasedForStatement unlocked;
    written = isolated ? handle.shared->write_isolated(args.query, options)
                       : handle.shared->write_direct(args.query, options);
  }
  return deliver_statement_result(std::move(written.outcome), *written.graph, args.to_df, false,
                                  limits.timeout_ms);
}

PyRef session_snapshot(PyObject* self) {
  FrozenGraphHandle frozen{take_snapshot(self), session_of(self).capture};
  return frozen_graph_into_py(std::move(frozen));
}

PyRef session_cursor(PyObject* self) {
  Arc<DirGraph> graph = take_snapshot(self);
  bool derived_from_durable = false;
  if (session::is_durable_recording(*graph)) {
    // Its writes would fork away from the log: refused while the source owns the log, free on
    // an independent copy once it has given the log up.
    if (session_of(self).ownership.source_still_owns()) {
      derived_from_durable = true;
    } else {
      graph = make_arc<DirGraph>(*graph);
    }
  }
  const bool shares_capture_stream = static_cast<bool>(graph->cdc_log);
  KnowledgeGraphHandle handle = KnowledgeGraphHandle::from_graph(std::move(graph));
  handle.derived.derived_from_durable = derived_from_durable;
  handle.derived.shares_capture_stream = shares_capture_stream;
  const query_defaults::QueryDefaults& defaults = session_of(self).capture.defaults;
  handle.default_timeout_ms = defaults.timeout_ms;
  handle.default_max_work_units = defaults.max_work_units;
  handle.default_row_limit = defaults.row_limit;
  handle.embedder = session_of(self).capture.model;
  // The cursor writes as its own graph, knowing the files its source read or wrote.
  if (session_of(self).ownership.known_files) {
    handle.known_files =
        std::make_shared<graph_file::KnownGraphFiles>(*session_of(self).ownership.known_files);
  }
  return knowledge_graph_into_py(std::move(handle));
}

PyRef session_version(PyObject* self) {
  return checked(PyLong_FromUnsignedLongLong(session::graph_version(*take_snapshot(self))));
}

PyRef session_node_count(PyObject* self) {
  return checked(PyLong_FromUnsignedLongLong(take_snapshot(self)->node_total()));
}

PyRef session_node_types(PyObject* self) { return sorted_type_names(*take_snapshot(self)); }

PyRef session_repr(PyObject* self) {
  const Arc<DirGraph> graph = take_snapshot(self);
  return make_str(fmt::format("Session(nodes={}, types={}, version={})", graph->node_total(),
                              node_type_names(*graph).size(), session::graph_version(*graph)));
}

const PyMethodDef kSessionMethods[] = {
    method_kw<&session_cypher>(
        "cypher",
        "cypher($self, query, to_df=False, params=None, timeout_ms=None, max_work_units=None, "
        "row_limit=None)\n--\n\n"
        "Run a **read-only** Cypher query against a momentary snapshot.\n\n"
        "The snapshot is taken when the call starts and the query runs without holding any "
        "lock, so reads from many threads proceed in parallel. Writes are refused; use "
        "execute() for them."),
    method_kw<&session_execute>(
        "execute",
        "execute($self, query, to_df=False, params=None, timeout_ms=None, max_work_units=None, "
        "row_limit=None, write_scope=None, git_sha=None, modified_by=None)\n--\n\n"
        "Run a Cypher **write** against the shared graph, serialized.\n\n"
        "Writes of one Session run one at a time behind its writer lock, each seeing the "
        "earlier ones; snapshots already taken keep the graph they had. Read-only statements "
        "take the lock-free snapshot path of cypher()."),
    method_noargs<&session_snapshot>(
        "snapshot",
        "snapshot($self)\n--\n\n"
        "Take an immutable, concurrently-readable snapshot of the current state.\n\n"
        "Returns a FrozenGraph that later writes through the Session never change."),
    method_noargs<&session_cursor>(
        "cursor",
        "cursor($self)\n--\n\n"
        "Spawn a per-thread **query cursor**: a\n"
        "KnowledgeGraph over the current snapshot. It is independent: its own writes copy its "
        "graph and never reach the Session."),
    method_noargs<&session_version>(
        "version",
        "version($self)\n--\n\n"
        "Monotonic version of the current graph. Bumped by each committed\n"
        "write."),
    method_noargs<&session_node_count>("node_count",
                                       "node_count($self)\n--\n\n"
                                       "Number of nodes in the current snapshot."),
};

const PyGetSetDef kSessionProperties[] = {
    property<&session_node_types>("node_types",
                                  "Node type names present in the current snapshot."),
};

const PyType_Slot kSessionSlots[] = {
    slot_unary<&session_repr>(Py_tp_repr),
};

const MethodBlock kSessionBlock{kSessionMethods, kSessionProperties, kSessionSlots};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(session_class, kSessionBlock, block_priority(BlockOrder::Session))

}  // namespace tovlex::py
