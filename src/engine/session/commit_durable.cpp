#include "engine/session/commit_durable.h"

#include <mutex>
#include <utility>
#include <vector>

#include "engine/graph/dir_graph/cdc_capture.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/session/logged_node_kinds.h"
#include "engine/session/wal_drain.h"
#include "engine/util/error.h"

namespace tovlex::session {

namespace {

CommitOutcome durable_refusal(std::string message) {
  CommitOutcome out;
  out.kind = CommitOutcome::Kind::Refused;
  out.message = std::move(message);
  return out;
}

}  // namespace

CommitOutcome commit_durable(SharedSession& session, PendingCommit write, bool check_version) {
  write.snapshot.reset();
  if (!write.working) return {};
  Arc<DirGraph> working = std::move(write.working);
  // The copy is the commit's alone from here; one still held elsewhere is copied (its capture
  // goes with it) so that a refused commit leaves the other holder's graph as it was.
  DirGraph* graph = working.get_mut();
  if (graph == nullptr) graph = &DirGraph::make_writable(working);

  std::unique_lock graph_lock(session.graph_mu_);
  const std::uint64_t current_version = graph_version(*session.current_);
  if (check_version && current_version != write.base_version) {
    graph_lock.unlock();
    CommitOutcome out;
    out.kind = CommitOutcome::Kind::Conflict;
    out.version = current_version;
    out.base_version = write.base_version;
    return out;  // the working copy is dropped outside the lock
  }
  {
    std::lock_guard log_lock(session.log_mu_);
    if (!session.appender_) {
      // Nothing to log to: what the copy captured goes nowhere, not even to the change log.
      take_captured_records(graph->backend);
    } else {
      if (session.unlogged_write_) return durable_refusal(std::string(kUnloggedWriteCommitText));
      if (graph->backend.as_recording() == nullptr) {
        return durable_refusal(std::string(kNoRecorderCommitText));
      }
      std::vector<CapturedMutation> captured = take_captured_records(graph->backend);
      if (!captured.empty()) {
        try {
          std::vector<WalRecord> frame = recording::drain_captured(captured, *graph);
          append_node_type_kinds(*graph, frame);
          session.appender_->append_frame(session.next_lsn_, frame);
        } catch (const EngineError& failure) {
          // The appender cut any partial frame back off, so the log still ends where it did
          // and the next commit may append; nothing of this one is published.
          return durable_refusal(failure.message());
        }
        ++session.next_lsn_;
        cdc::publish_captured_changes(*graph, captured);
      }
    }
  }
  working = GraphTransaction::prepare_for_install(std::move(working), current_version);
  const std::uint64_t version = graph_version(*working);
  session.current_.swap(working);
  // A snapshot still holding the replaced graph frees it later, into the allocators; when none
  // does, what earlier such commits left there can go back to the system (below, outside the
  // lock).
  const bool replaced_unshared = working.is_unique();
  if (!replaced_unshared) {
    working->retired.mark();
    session.note_graph_copy();
  }
  // The replaced graph goes first: while it lives, the levels it shares with the new one can't
  // be merged.
  working.reset();
  // Readers clone the pointer under the graph lock, which is still held: nobody can have taken
  // the new graph yet, so its storage and indexes may be tidied in place.
  if (DirGraph* published = session.current_.get_mut()) {
    published->backend.collapse_forks();
    published->compact_index_layers();
  }
  graph_lock.unlock();
  if (replaced_unshared) session.trim_after_copies();
  CommitOutcome out;
  out.kind = CommitOutcome::Kind::Committed;
  out.version = version;
  return out;
}

}  // namespace tovlex::session
