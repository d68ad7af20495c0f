#include "engine/session/shared_session.h"

#include <string>
#include <utility>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/session/execute.h"
#include "engine/util/error.h"

namespace tovlex::session {

std::uint64_t graph_version(const DirGraph& graph) noexcept { return graph.change_counter; }

// ---- SharedSession --------------------------------------------------------------------------

SharedSession::SharedSession(Arc<DirGraph> graph) : current_(std::move(graph)) {
  TOVLEX_CHECK(static_cast<bool>(current_), "a session needs a graph");
}

Arc<DirGraph> SharedSession::snapshot() const {
  std::lock_guard<std::mutex> lock(graph_mu_);
  return current_;
}

SessionWrite SharedSession::write_direct(std::string_view query, const ExecuteOptions& options) {
  std::lock_guard<std::mutex> writer(writer_mu_);
  std::lock_guard<std::mutex> graph_lock(graph_mu_);
  DirGraph& graph = DirGraph::prepare_graph_for_write(current_);
  ExecuteOutcome out = execute_mut(graph, query, options);
  return {std::move(out), current_};
}

SessionWrite SharedSession::write_isolated(std::string_view query,
                                           const ExecuteOptions& options) {
  std::lock_guard<std::mutex> writer(writer_mu_);
  // The session keeps referring to the current graph, so the working copy is always a copy and
  // readers go on seeing the committed state while the statement runs.
  GraphTransaction txn(snapshot(), false);
  const std::uint64_t base = txn.base_version();
  ExecuteOutcome out = execute_mut(txn.materialize(), query, options);
  Arc<DirGraph> working = txn.finish();
  // Nothing changed: nothing to publish.
  if (graph_version(*working) == base) return {std::move(out), std::move(working)};
  working = GraphTransaction::prepare_for_install(std::move(working), base);
  std::lock_guard<std::mutex> graph_lock(graph_mu_);
  const std::uint64_t now = graph_version(*current_);
  if (now != base) throw EngineError::transaction_conflict(base, now);
  current_ = working;
  return {std::move(out), std::move(working)};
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
    working = make_arc<DirGraph>(*working);
  }
  DirGraph* g = working.get_mut();
  TOVLEX_CHECK(g != nullptr, "a working copy is owned by its transaction alone");
  g->change_counter = target;
  return working;
}

}  // namespace tovlex::session
