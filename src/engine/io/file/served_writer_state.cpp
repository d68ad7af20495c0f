#include "engine/io/file/served_writer_state.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/file/guarded_write.h"
#include "engine/io/file/loaded_file_state.h"
#include "engine/io/file/portable/portable_save.h"

namespace tovlex {

namespace {

LeaseFailed served_failure(const EngineError& e) {
  if (e.io_kind()) return LeaseFailed{e};
  return LeaseFailed{EngineError::file_io(e.message(), IoKind::Other)};
}

// Whether the served path holds nothing `graph` lacks, or the failure to tell: decided by
// history first, as every road that writes a graph file decides it (a checkpoint of a state the
// graph holds or descends from, whoever wrote it), then by what the record read or last wrote
// there (a file whose checkpoint names no state).
std::variant<bool, LeaseFailed> served_unchanged(const ServedWriterState& state,
                                                 const DirGraph& graph) {
  if (graph_file::holds_checkpoint_at(state.graph_path, graph)) return true;
  try {
    return graph_file::still_holds(state.graph_path, {state.fingerprint, state.head});
  } catch (const EngineError& e) {
    return served_failure(e);
  }
}

}  // namespace

void ServedWriterState::drop_lease() {
  lease.reset();  // releases and closes
  hold_lease = false;
}

void ServedWriterState::install_lease(std::unique_ptr<WriterLease> new_lease,
                                      const Arc<DirGraph>& graph, bool hold) {
  lease.reset();
  lease = std::move(new_lease);
  hold_lease = hold;
  if (keep_snapshot && !snapshot) snapshot = graph;
  highest_version = std::max(highest_version, graph->change_counter);
}

ServedWriteResult ServedWriterState::begin_write(const Arc<DirGraph>& graph) {
  if (lease) {
    highest_version = std::max(highest_version, graph->change_counter);
    return ServedOk{false};
  }
  LeaseAttempt attempt = acquire_writer_lease(graph_path, kServedLeaseTimeout, lease_label);
  if (auto* busy = std::get_if<LeaseBusy>(&attempt)) return std::move(*busy);
  if (auto* failed = std::get_if<LeaseFailed>(&attempt)) return std::move(*failed);
  std::unique_ptr<WriterLease> taken = std::move(std::get<std::unique_ptr<WriterLease>>(attempt));
  auto now = served_unchanged(*this, *graph);
  // On every way out below without storing it, `taken` releases the new lease again, and
  // removes the lock files it created: no write happened.
  if (auto* failed = std::get_if<LeaseFailed>(&now)) {
    taken->leave_no_trace();
    return std::move(*failed);
  }
  if (!std::get<bool>(now)) {
    taken->leave_no_trace();
    return ServedStale{graph_path};
  }
  if (keep_snapshot) snapshot = graph;
  lease = std::move(taken);
  highest_version = std::max(highest_version, graph->change_counter);
  return ServedOk{true};
}

bool ServedWriterState::abort_write(Arc<DirGraph>& slot) {
  highest_version = std::max(highest_version, slot->change_counter);
  bool restored = false;
  if (snapshot) {
    slot = std::move(snapshot);
    snapshot = Arc<DirGraph>{};
    const std::uint64_t bumped = highest_version == std::numeric_limits<std::uint64_t>::max()
                                     ? highest_version
                                     : highest_version + 1;
    DirGraph::make_writable(slot).change_counter = bumped;
    saved_version = bumped;
    highest_version = bumped;
    restored = true;
  }
  if (lease) drop_lease();
  hold_lease = false;
  return restored;
}

ServedWriteResult ServedWriterState::save(Arc<DirGraph>& slot) {
  // A lease taken for this save alone and a save that fails: the lease goes again with the lock
  // files it created, so a failed save leaves the folder as it was found.
  const bool taken_here = !lease;
  const auto failed_save = [&](ServedWriteResult result) -> ServedWriteResult {
    if (taken_here && !hold_lease && lease) {
      lease->leave_no_trace();
      lease.reset();
    }
    return result;
  };
  if (!lease) {
    LeaseAttempt attempt = acquire_writer_lease(graph_path, kServedLeaseTimeout, lease_label);
    if (auto* busy = std::get_if<LeaseBusy>(&attempt)) return std::move(*busy);
    if (auto* failed = std::get_if<LeaseFailed>(&attempt)) return std::move(*failed);
    lease = std::move(std::get<std::unique_ptr<WriterLease>>(attempt));
  }
  auto before = served_unchanged(*this, *slot);
  if (auto* failed = std::get_if<LeaseFailed>(&before)) return failed_save(std::move(*failed));
  if (!std::get<bool>(before)) {
    // With unsaved changes the lease stays: the owner decides what happens to them.
    if (slot->change_counter == saved_version && !hold_lease) drop_lease();
    return ServedStale{graph_path};
  }
  try {
    graph_file::WriteGuards guards;
    guards.lease = graph_file::LeaseRule::Held;
    guards.held = lease.get();
    guards.expected = graph_file::LoadedFileState{fingerprint, head};
    guards.source = slot.get();
    graph_file::GuardedWrite::begin(graph_path, std::move(guards)).write_graph(slot, true);
  } catch (const EngineError& e) {
    // Another program put a file in the path's place while this one was written: the save is
    // refused as one that finds the path changed before it.
    if (graph_file::is_changed_since_refusal(e)) {
      if (slot->change_counter == saved_version && !hold_lease) drop_lease();
      return ServedStale{graph_path};
    }
    return failed_save(served_failure(e));
  }
  graph_file::LoadedFileState after;
  try {
    after = graph_file::loaded_file_state(graph_path);
  } catch (const EngineError& e) {
    return served_failure(e);
  }
  fingerprint = std::move(after.fingerprint);
  head = std::move(after.head);
  saved_version = slot->change_counter;
  highest_version = std::max(highest_version, saved_version);
  snapshot = Arc<DirGraph>{};
  if (!hold_lease) lease.reset();
  return ServedOk{false};
}

void ServedWriterState::rebind(std::string path, GraphFingerprint new_fingerprint) {
  drop_lease();
  graph_path = std::move(path);
  fingerprint = std::move(new_fingerprint);
  head.reset();
}

}  // namespace tovlex
