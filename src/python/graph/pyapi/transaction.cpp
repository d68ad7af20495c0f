#include "python/graph/pyapi/transaction.h"

#include <chrono>
#include <utility>

#include "engine/selection/selection.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/session/execute.h"
#include "engine/session/shared_session.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

namespace {

using Clock = Deadline::Clock;

struct TransactionHandle {
  session::GraphTransaction txn;
  HandleCapture capture;
  // The transaction's own deadline, set by begin's timeout_ms.
  std::optional<Clock::time_point> deadline;
  PyRef source;
  // The source's persistence epoch at begin.
  std::uint64_t epoch = 0;
};

}  // namespace

TOVLEX_CLASS_CONTENT(transaction_class, TransactionHandle)

PyRef transaction_into_py(Arc<DirGraph> snapshot, bool read_only, HandleCapture capture,
                          std::optional<std::uint64_t> timeout_ms, PyObject* source,
                          std::uint64_t epoch) {
  std::optional<Clock::time_point> deadline;
  if (timeout_ms && *timeout_ms != 0) {
    // A deadline the clock cannot reach is no deadline.
    const Clock::time_point now = Clock::now();
    const auto headroom =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (*timeout_ms < static_cast<std::uint64_t>(headroom.count())) {
      deadline = now + std::chrono::milliseconds(static_cast<std::int64_t>(*timeout_ms));
    }
  }
  TransactionHandle handle{session::GraphTransaction(std::move(snapshot), read_only),
                           std::move(capture), deadline, PyRef::borrow(source), epoch};
  return make_instance<TransactionHandle>(transaction_class, std::move(handle));
}

namespace {

constexpr const char* kDeadlineMessage =
    "Transaction deadline expired before the statement ran. Begin a new transaction, or raise "
    "timeout_ms on begin().";
constexpr const char* kFinishedMessage = "Transaction already committed or rolled back";
constexpr const char* kOwnershipEndedMessage =
    "Transaction cannot commit: its graph's persistence ownership has ended";
constexpr const char* kReadOnlyTxnMessage =
    "Read-only transaction does not support mutations (CREATE, SET, DELETE, REMOVE, MERGE). Use "
    "begin() for read-write.";

TransactionHandle& txn_of(PyObject* self) noexcept { return content<TransactionHandle>(self); }

[[noreturn]] void throw_finished() { throw EngineError::invalid_argument(kFinishedMessage); }

// The statement's deadline is the earlier of its own and the transaction's; a statement without
// one takes the transaction's.
void clamp_to_transaction(query_defaults::ResolvedLimits& limits,
                          const std::optional<Clock::time_point>& txn_deadline) {
  if (!txn_deadline) return;
  if (limits.deadline.is_set() && limits.deadline.instant() <= *txn_deadline) return;
  const Clock::time_point now = Clock::now();
  limits.deadline = Deadline::at(now, *txn_deadline);
  limits.timeout_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(*txn_deadline - now).count());
}

session::ExecuteOutcome run_statement(TransactionHandle& t, const std::string& query,
                                      bool mutation, const session::ExecuteOptions& options) {
  if (mutation) {
    DirGraph& working = t.txn.materialize();
    return session::execute_mut(working, query, options);
  }
  return session::execute_read(t.txn.read_graph(), query, options);
}

PyRef txn_cypher(PyObject* self, const FastArgs& call) {
  ExclusiveBorrow borrow(self);
  TransactionHandle& t = txn_of(self);
  const StatementArgs args = read_statement_args(StatementMethod::TransactionCypher, call);
  if (t.deadline && Clock::now() >= *t.deadline) {
    throw EngineError::cypher_timeout(kDeadlineMessage, 0, 0);
  }
  query_defaults::ResolvedLimits limits = query_defaults::resolve_limits(
      t.capture.defaults, args.timeout_ms, args.max_work_units, args.row_limit);
  clamp_to_transaction(limits, t.deadline);
  const ParamMap params = statement_params(args);
  const StatementShape shape = statement_shape(args.query);
  if (t.txn.state() == session::GraphTransaction::State::Finished) throw_finished();
  if (shape.mutates && t.txn.read_only()) {
    throw EngineError::invalid_argument(kReadOnlyTxnMessage);
  }
  // The KnowledgeGraph's read-only mode covers its transactions too; the commit would refuse
  // anyway, but the statement is stopped before it does any work.
  if (shape.mutates && !shape.explain && t.capture.read_only_now()) {
    throw EngineError::invalid_argument(kReadOnlyMessage);
  }
  // A transaction begun on a derived handle commits through that handle, whose write guard
  // refuses it: the write is refused here, before it does any work, not at the commit.
  if (shape.mutates && !shape.explain) check_write_allowed(handle_of(t.source.get()));
  // No cancel flag: a transaction statement is not stopped by Ctrl-C.
  session::ExecuteOptions options =
      statement_options(args, limits, params, t.capture.embedder, t.capture.model);
  if (t.txn.read_only()) {
    options.writable_road =
        "a transaction from begin_read() only reads, so run that call with cypher() on the "
        "graph, or in a transaction from begin()";
  } else if (t.capture.read_only_now()) {
    options.writable_road = kReadOnlyModeRefreshRoad;
  }
  // An EXPLAIN only shows the plan: it needs no working copy.
  const bool mutation = shape.mutates && !shape.explain;
  session::ExecuteOutcome outcome;
  if (t.capture.embedder) {
    // The embedder may call back into Python from the engine, so the lock must be free.
    AllowThreads unlocked;
    outcome = run_statement(t, args.query, mutation, options);
  } else {
    outcome = run_statement(t, args.query, mutation, options);
  }
  return deliver_statement_result(std::move(outcome), t.txn.read_graph(), args.to_df, true,
                                  limits.timeout_ms);
}

// The commit core shared by commit() and __exit__; the caller holds the exclusive borrow.
void commit_core(TransactionHandle& t) {
  using State = session::GraphTransaction::State;
  if (t.txn.state() == State::Finished) throw_finished();
  if (t.txn.state() == State::Deferred) {
    // Nothing was written: no swap, no version change, no check.
    t.txn.finish();
    return;
  }
  // Refusals that the caller can clear — the KnowledgeGraph busy in another thread right now,
  // or switched to read-only mode — come before the state is taken out: the working copy stays
  // and commit() can be retried instead of the transaction's work being lost.
  PyObject* source = t.source.get();
  ExclusiveBorrow source_borrow(source, kSingleOwnerMessage);
  KnowledgeGraphHandle& target = handle_of(source);
  if (target.read_only()) throw EngineError::invalid_argument(kReadOnlyMessage);
  const std::uint64_t base = t.txn.base_version();
  Arc<DirGraph> working = t.txn.finish();
  // The refusals from here on are final: the working copy is dropped with the transaction.
  if (target.persistence_epoch->load(std::memory_order_acquire) != t.epoch) {
    throw EngineError::invalid_argument(kOwnershipEndedMessage);
  }
  check_write_allowed(target);
  const std::uint64_t now = session::graph_version(*target.graph);
  if (now != base) throw EngineError::transaction_conflict(base, now);
  // Readers holding the old graph go on using it.
  Arc<DirGraph> installed =
      session::GraphTransaction::prepare_for_install(std::move(working), base);
  // Instructions are guidance rather than versioned data: the graph may be given new ones while
  // the transaction is open, and what it holds now stays.
  installed.get_mut()->graph_instructions = target.graph->graph_instructions;
  target.graph = std::move(installed);
  // The old selection's node indices describe the graph that was just replaced.
  reset_selection(target.selection);
  // The installed graph stays installed when logging fails; the failure is raised from here.
  run_logged_write(target);
}

PyRef txn_commit(PyObject* self) {
  ExclusiveBorrow borrow(self);
  commit_core(txn_of(self));
  return PyRef::borrow(Py_None);
}

PyRef txn_rollback(PyObject* self) {
  ExclusiveBorrow borrow(self);
  TransactionHandle& t = txn_of(self);
  if (t.txn.state() == session::GraphTransaction::State::Finished) throw_finished();
  t.txn.discard();
  return PyRef::borrow(Py_None);
}

PyRef txn_enter(PyObject* self) { return PyRef::borrow(self); }

constexpr const char* kTransactionExitParams[] = {"exc_type", "_exc_val", "_exc_tb"};
constexpr FunctionDescription kTransactionExitDesc{"Transaction", "__exit__", kTransactionExitParams, 0, 3};

PyRef txn_exit(PyObject* self, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(kTransactionExitDesc, call, argv);
  ExclusiveBorrow borrow(self);
  TransactionHandle& t = txn_of(self);
  if (t.txn.state() == session::GraphTransaction::State::Finished) {
    return PyRef::borrow(Py_False);
  }
  if (argv[0] == Py_None) {
    commit_core(t);
  } else {
    // The body failed: discard silently so its exception propagates unchanged.
    t.txn.discard();
  }
  return PyRef::borrow(Py_False);
}

PyRef txn_is_read_only(PyObject* self) {
  SharedBorrow borrow(self);
  const session::GraphTransaction& txn = txn_of(self).txn;
  const bool value =
      txn.state() != session::GraphTransaction::State::Finished && txn.read_only();
  return PyRef::borrow(value ? Py_True : Py_False);
}

const PyMethodDef kTransactionMethods[] = {
    method_kw<&txn_cypher>(
        "cypher",
        "cypher($self, query, params=None, to_df=False, timeout_ms=None, max_work_units=None, "
        "row_limit=None, write_scope=None, git_sha=None, modified_by=None)\n--\n\n"
        "Execute a Cypher query — read **or write** — within this transaction.\n\n"
        "Mutations (CREATE, MERGE, SET, REMOVE, DELETE, DETACH DELETE, FOREACH and schema DDL) "
        "go to the transaction's working copy, made at the first mutation, and become visible "
        "to others only at commit(). Reads see the working copy too. text_score() uses the "
        "embedder captured at begin."),
    method_noargs<&txn_commit>(
        "commit",
        "commit($self)\n--\n\n"
        "Commit the transaction — apply all changes to the original graph.\n\n"
        "Raises TransactionConflictError when the graph was changed since begin(). Committing "
        "a transaction that never mutated is a no-op: no version bump and no concurrency "
        "check."),
    method_noargs<&txn_rollback>("rollback",
                                 "rollback($self)\n--\n\n"
                                 "Roll back the transaction — discard all changes."),
    method_noargs<&txn_enter>("__enter__",
                              "__enter__($self)\n--\n\n"
                              "Context manager entry — returns self."),
    method_kw<&txn_exit>("__exit__",
                         "__exit__($self, exc_type, _exc_val, _exc_tb)\n--\n\n"
                         "Context manager exit — commits on success, rolls back on exception."),
};

const PyGetSetDef kTransactionProperties[] = {
    property<&txn_is_read_only>("is_read_only", "Whether this is a read-only transaction."),
};

const MethodBlock kTransactionBlock{kTransactionMethods, kTransactionProperties, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(transaction_class, kTransactionBlock,
                           block_priority(BlockOrder::Transaction))

}  // namespace tovlex::py
