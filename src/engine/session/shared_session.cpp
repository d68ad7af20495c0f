#include "engine/session/shared_session.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/session/commit_durable.h"
#include "engine/session/execute.h"
#include "engine/graph/dir_graph/cdc_capture.h"
#include "engine/session/logged_node_kinds.h"
#include "engine/session/wal_drain.h"
#include "engine/util/alloc.h"
#include "engine/util/error.h"

namespace tovlex::session {

std::uint64_t graph_version(const DirGraph& graph) noexcept { return graph.change_counter; }

// ---- SharedSession --------------------------------------------------------------------------

namespace {

// What a committed write captured for a running change log; nothing without one. Each write
// starts a new capture window, so the next write's first change takes a new before-image.
std::vector<CapturedMutation> take_change_captures(DirGraph& g) {
  if (!g.cdc_log || g.backend.as_recording() == nullptr) return {};
  return take_captured_records(g.backend);
}

}  // namespace

SharedSession::SharedSession(Arc<DirGraph> graph)
    : current_(std::move(graph)) {
  TOVLEX_CHECK(static_cast<bool>(current_), "a session needs a graph");
}

SharedSession::~SharedSession() = default;

Arc<DirGraph> SharedSession::snapshot() const {
  std::lock_guard lock(graph_mu_);
  return current_;
}

bool is_durable_recording(const DirGraph& graph) {
  const RecordingGraph* recording = graph.backend.as_recording();
  return recording != nullptr && recording->durable;
}

void SharedSession::detach_from_log() {
  std::lock_guard writer(writer_mu_);
  std::lock_guard graph_lock(graph_mu_);
  if (is_durable_recording(*current_)) current_ = make_arc<DirGraph>(*current_);
}

bool SharedSession::install(Arc<DirGraph> graph, std::optional<std::uint64_t> expected_version) {
  {
    std::lock_guard graph_lock(graph_mu_);
    if (expected_version) {
      const std::uint64_t now = graph_version(*current_);
      if (now != *expected_version) throw EngineError::transaction_conflict(*expected_version, now);
    }
    current_.swap(graph);
  }
  // `graph` now holds the replaced graph; when this was its last holder it is freed here,
  // outside the lock, so readers never wait for a large graph's destruction. Otherwise the
  // snapshots that hold it free it later, and it counts as retired until then.
  if (graph.is_unique()) return false;
  graph->retired.mark();
  return true;
}

void SharedSession::attach_log(std::unique_ptr<WalAppender> appender, std::uint64_t next_lsn) {
  TOVLEX_CHECK(appender != nullptr, "a session's log has an appender");
  std::lock_guard log(log_mu_);
  appender_ = std::move(appender);
  next_lsn_ = next_lsn;
}

std::optional<std::uint64_t> SharedSession::next_lsn() const {
  std::lock_guard log(log_mu_);
  if (!appender_) return std::nullopt;
  return next_lsn_;
}

void SharedSession::note_unlogged_write() {
  std::lock_guard log(log_mu_);
  if (appender_) unlogged_write_ = true;
}

void SharedSession::note_graph_copy() noexcept {
  copies_since_trim_.fetch_add(1, std::memory_order_relaxed);
}

void SharedSession::trim_after_copies() noexcept {
  if (copies_since_trim_.load(std::memory_order_relaxed) < kGraphCopiesBeforeTrim) return;
  copies_since_trim_.store(0, std::memory_order_relaxed);
  trim_memory();
}

void SharedSession::after_replacing(bool replaced_shared,
                                    std::unique_lock<ChildRenewedMutex>& writer) noexcept {
  if (replaced_shared) {
    note_graph_copy();
    return;
  }
  writer.unlock();
  trim_after_copies();
}

SessionWrite SharedSession::write_direct(std::string_view query, const ExecuteOptions& options) {
  std::unique_lock writer(writer_mu_);
  // Taken and released before the graph lock: the two are never held in the other order.
  note_unlogged_write();
  {
    std::unique_lock graph_lock(graph_mu_);
    if (current_.is_unique()) {
      // Nobody holds a snapshot, and none can be taken without this lock: the statement runs in
      // place, with no copy. A reader arriving meanwhile waits for this one statement. The
      // version moves once, when execute_mut commits; a failed statement is rolled back and
      // leaves it where it was.
      DirGraph& g = DirGraph::make_writable(current_);
      ExecuteOutcome out = execute_mut(g, query, options);
      if (out.mutated) cdc::publish_captured_changes(g, take_change_captures(g));
      SessionWrite done{std::move(out), current_};
      graph_lock.unlock();
      // No snapshot holds the graph: what the allocators kept of the graphs earlier snapshots
      // held goes back now, outside both locks.
      after_replacing(false, writer);
      return done;
    }
  }
  // Snapshots share the current graph: the statement runs on a private copy outside the graph
  // lock, so readers go on with the committed graph instead of queueing behind the write. Only
  // writers replace current_, and they are serialised by the writer lock, so the graph copied
  // here is still the current one when the result is installed below.
  Arc<DirGraph> working = snapshot();
  // A copy starts a lineage of its own, so nothing cached against the current graph applies to
  // it: the version moves only once, when execute_mut commits.
  DirGraph::make_writable(working);
  ExecuteOutcome out = execute_mut(*working, query, options);
  if (out.mutated) {
    const std::vector<CapturedMutation> captured = take_change_captures(*working.get_mut());
    const bool replaced_shared = install(working);
    cdc::publish_captured_changes(*working, captured);
    after_replacing(replaced_shared, writer);
  }
  return {std::move(out), std::move(working)};
}

SessionWrite SharedSession::write_isolated(std::string_view query,
                                           const ExecuteOptions& options) {
  std::unique_lock writer(writer_mu_);
  // The session keeps referring to the current graph, so the working copy is always a copy and
  // readers go on seeing the committed state while the statement runs.
  GraphTransaction txn(snapshot(), false);
  const std::uint64_t base = txn.base_version();
  ExecuteOutcome out = execute_mut(txn.materialize(), query, options);
  Arc<DirGraph> working = txn.finish();
  // Nothing changed: nothing to publish.
  if (graph_version(*working) == base) return {std::move(out), std::move(working)};
  // Published like any commit: checked against the base version, logged when the session owns
  // a log, and tidied when nobody else holds it.
  const CommitOutcome committed =
      commit_durable(*this, PendingCommit{std::move(working), Arc<DirGraph>(), base}, true);
  switch (committed.kind) {
    case CommitOutcome::Kind::Conflict:
      throw EngineError::transaction_conflict(committed.base_version, committed.version);
    case CommitOutcome::Kind::Refused:
      throw EngineError::file_io(committed.message);
    case CommitOutcome::Kind::NothingCommitted:
    case CommitOutcome::Kind::Committed:
      break;
  }
  // Deferred result rows are read against what was published (the writer lock is still held,
  // so it is still current).
  return {std::move(out), snapshot()};
}

// ---- GraphTransaction -----------------------------------------------------------------------

GraphTransaction::GraphTransaction(Arc<DirGraph> snapshot, bool read_only)
    : read_only_(read_only), snapshot_(std::move(snapshot)) {
  TOVLEX_CHECK(static_cast<bool>(snapshot_), "a transaction needs a graph");
  base_version_ = graph_version(*snapshot_);
}

void GraphTransaction::check_open() const {
  if (state_ == State::Finished) {
    throw EngineError::invalid_argument(std::string(kTransactionFinishedText));
  }
}

const DirGraph& GraphTransaction::read_graph() const {
  check_open();
  return state_ == State::Materialized ? *working_ : *snapshot_;
}

DirGraph& GraphTransaction::materialize() {
  check_open();
  if (read_only_) throw EngineError::invalid_argument(std::string(kTransactionReadOnlyText));
  if (state_ == State::Deferred) {
    // make_writable copies unless this is the last reference to the snapshot's graph.
    Arc<DirGraph> slot = std::move(snapshot_);
    DirGraph::make_writable(slot);
    working_ = std::move(slot);
    state_ = State::Materialized;
  }
  return *working_;
}

Arc<DirGraph> GraphTransaction::finish() {
  check_open();
  state_ = State::Finished;
  snapshot_.reset();
  return std::exchange(working_, Arc<DirGraph>());
}

void GraphTransaction::discard() { finish(); }

Arc<DirGraph> GraphTransaction::prepare_for_install(Arc<DirGraph> working,
                                                    std::uint64_t base_version) {
  const std::uint64_t target = base_version + 1;
  if (graph_version(*working) > target) {
    // Plans and caches are keyed by (lineage, version); a copy draws a new lineage, so states of
    // the working copy seen at `target` earlier in the transaction can't be mistaken for this.
    // The working copy's log and change capture go with it.
    working = DirGraph::successor_copy(*working);
  }
  DirGraph* g = working.get_mut();
  TOVLEX_CHECK(g != nullptr, "a working copy is owned by its transaction alone");
  g->change_counter = target;
  return working;
}

// ---- logged writes ---------------------------------------------------------------------------

DurableDerivedWriteRefused::DurableDerivedWriteRefused()
    : std::runtime_error(std::string(kDurableDerivedWriteText)) {}

void check_write_allowed(const DerivedHandleFlags& flags) {
  // A handle with both marks gets the stream refusal: it names the narrower way out.
  if (flags.shares_capture_stream) {
    throw EngineError::invalid_argument(std::string(kSharedCaptureStreamWriteText));
  }
  if (flags.derived_from_durable) throw DurableDerivedWriteRefused();
}

void run_logged_write(Arc<DirGraph>& graph, HandleWal* wal, const DerivedHandleFlags& flags) {
  check_write_allowed(flags);
  // A running change log takes the commit's captures as change events; with a write-ahead log,
  // only once they are in its frame, which is drained from the same records.
  const bool change_log = graph && graph->cdc_log && graph->backend.as_recording() != nullptr;
  if (wal == nullptr) {
    // Without a log nothing is recorded; what the wrapper captured stays with it unless a change
    // log takes it.
    if (change_log) {
      DirGraph& writable = DirGraph::make_writable(graph);
      cdc::publish_captured_changes(writable, take_captured_records(writable.backend));
    }
    return;
  }
  if (wal->poisoned) throw EngineError::file_io(std::string(kWalPoisonedText));
  TOVLEX_CHECK(wal->appender != nullptr, "a handle's log has an appender");
  DirGraph& writable = DirGraph::make_writable(graph);
  const std::vector<CapturedMutation> records = take_captured_records(writable.backend);
  if (records.empty()) return;
  try {
    if (wal->fail_appends) {
      throw EngineError::file_io(std::string(kInjectedAppendFailureText));
    }
    std::vector<WalRecord> frame = recording::drain_captured(records, writable);
    append_node_type_kinds(writable, frame);
    wal->appender->append_frame(wal->next_lsn, frame);
  } catch (const EngineError& failure) {
    // The log no longer describes the graph: every later write would sit on an unlogged one.
    wal->poisoned = true;
    throw EngineError::file_io(
        fmt::format("write-ahead log append failed: {}. {}", failure.message(), kWalPoisonedText),
        failure.io_kind().value_or(IoKind::Other));
  }
  ++wal->next_lsn;
  if (change_log) cdc::publish_captured_changes(writable, records);
}

}  // namespace tovlex::session
