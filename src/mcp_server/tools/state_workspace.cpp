/*
 * Runs a due rebuild of the served workspace graph: it takes the pending request, builds from it,
 * then checks under the lock of `served` whether the outcome still fits what is served. The
 * refresh gate is held from the first check until the outcome is settled, so callers arriving
 * meanwhile wait and then look at the pending request afresh. `fit_of` decides what becomes of the
 * outcome: the same generation receives the new graph or a failure record, another load of the
 * same target gets the consumed paths requeued against it, and for a different target both outcome
 * and paths are dropped.
 */
#include "mcp_server/tools/state_workspace.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "mcp_server/activation.h"
#include "mcp_server/time_texts.h"
#include "quillet/error.h"
#include "quillet/server/logging.h"

namespace tovlex::mcp_server {

namespace log = quillet::log;

namespace {

// An absent list gives "none" and a present but empty one "[]", so the log keeps the two apart;
// two revisions give "[a, b]".
std::string revisions_text(const std::optional<std::vector<std::string>>& revs) {
  if (!revs) return "none";
  return fmt::format("[{}]", fmt::join(*revs, ", "));
}

// Copies the root as it stands, whereas `current_target` makes the served one absolute. A request
// holding a relative root would therefore never match the served graph.
WorkspaceTarget target_of(const WorkspaceRebuildRequest& request) {
  return {request.root, request.revs, request.load_count};
}

// The served generation, read under the caller's lock of `served`.
std::optional<WorkspaceTarget> current_target(const ServedGraph& served) {
  if (!served.has_graph() || !served.root) return std::nullopt;
  std::optional<std::string> root = absolute_path(*served.root);
  if (!root) return std::nullopt;
  return WorkspaceTarget{std::move(*root), served.revs, served.load_count};
}

// How the served graph relates to a request: same target and load_count, same target at another
// load_count, or a different target (or none at all).
enum class Fit { Compatible, SameTarget, Other };

// For a request made at load_count 4, a served graph of the same root and revisions gives
// Compatible at 4 and SameTarget at 5. Callers may dereference `served` after either answer, since
// an empty one gives Other.
Fit fit_of(const std::optional<WorkspaceTarget>& served, const WorkspaceTarget& request) {
  if (!served || !same_target(*served, request)) return Fit::Other;
  return served->load_count == request.load_count ? Fit::Compatible : Fit::SameTarget;
}

// Ends the process instead of installing a graph without an absolute root: `current_target` would
// find no target in it, so later rebuilds would all be discarded as Other.
[[noreturn]] void broken_root_invariant() {
  std::fprintf(stderr, "internal error: workspace rebuild always has a root\n");
  std::abort();
}

}  // namespace

void requeue_rebuild(std::optional<WorkspaceRebuildRequest>& pending, const WorkspaceTarget& target,
                     const std::set<std::string>& paths) {
  // The comparison ignores load_count, so a request left over from an earlier load keeps its
  // paths: {x} at load 4, requeued with {y} at load 5, becomes {x, y} at load 5.
  if (!pending || !same_target(target_of(*pending), target)) {
    pending = WorkspaceRebuildRequest{};
  }
  pending->root = target.root;
  pending->revs = target.revisions;
  pending->load_count = target.load_count;
  pending->changed_paths.insert(paths.begin(), paths.end());
  // This also wakes a parked request, whose flag is false.
  pending->fs_changed = true;
}

void refresh_workspace_graph(const GraphState& state) {
  RefreshGate::Hold gate(state.refresh_gate());
  std::optional<WorkspaceRebuildRequest> request;
  {
    // A cheap first look that spares the write lock of `served` when nothing is due. The lock is
    // dropped again, so the answer has to be checked once more below.
    std::unique_lock lock(state.pending_rebuild().mu);
    const auto& pending = state.pending_rebuild().value;
    if (!pending || !pending->fs_changed) return;
  }
  {
    // A rebuild replaces the served graph: while that holds writes not saved yet, it waits (the
    // request stays due) and the footer says so, rather than throwing the writes away.
    std::unique_lock served_lock(state.served().mu);
    ServedGraph& served = state.served().value;
    std::unique_lock lock(state.pending_rebuild().mu);
    auto& pending = state.pending_rebuild().value;
    const bool due = pending && pending->fs_changed;
    served.rebuild_waits_for_save = due && served.holds_unsaved_writes();
    if (!due || served.rebuild_waits_for_save) return;
    request = std::move(pending);
    // Moving from an optional leaves it engaged, and the copied `fs_changed` would still read
    // true. Without the reset the next call would take an emptied request as due.
    pending.reset();
  }
  const WorkspaceTarget wanted = target_of(*request);
  log::event(log::Level::Info, kWorkspaceStateTarget, "rebuilding workspace graph (lazy, FS changed)",
             {{"target", request->root},
              {"revisions", revisions_text(request->revs)},
              {"load_count", std::to_string(request->load_count)},
              {"changed_paths", std::to_string(request->changed_paths.size())}});

  std::optional<ServedGraph> built;
  std::string error;
  try {
    built = build_workspace_graph(
        state, request->root, request->revs,
        std::vector<std::string>(request->changed_paths.begin(), request->changed_paths.end()));
  } catch (const quillet::Error& e) {
    error = e.chain_text();
  } catch (const std::exception& e) {
    error = e.what();
  }

  bool installed = false;
  if (built) {
    if (!built->root) broken_root_invariant();
    std::optional<std::string> root = absolute_path(*built->root);
    if (!root) broken_root_invariant();
    ServedGraph dropped;  // whatever is replaced or refused goes after the lock
    std::unique_lock served_lock(state.served().mu);
    ServedGraph& served = state.served().value;
    const std::optional<WorkspaceTarget> current = current_target(served);
    switch (fit_of(current, wanted)) {
      case Fit::Compatible: {
        // The new number marks a new generation, so whatever was requested against the old one no
        // longer counts as Compatible.
        built->load_count = next_load_count(served.load_count);
        built->root = std::move(*root);
        dropped = std::exchange(served, std::move(*built));
        installed = true;
        {
          std::unique_lock pending_lock(state.pending_rebuild().mu);
          auto& pending = state.pending_rebuild().value;
          // A request that arrived during the build still carries the old load_count. Moving it
          // from, say, 4 to 5 along with the graph lets its own build be installed; left at 4,
          // that build would end as SameTarget and be thrown away.
          if (pending && compatible(target_of(*pending), wanted)) {
            pending->root = *served.root;
            pending->revs = served.revs;
            pending->load_count = served.load_count;
          }
        }
        std::unique_lock failure_lock(state.rebuild_failure().mu);
        state.rebuild_failure().value = RebuildFailureRecord{};
        break;
      }
      case Fit::SameTarget: {
        {
          // The result belongs to a generation that has since been replaced, but its paths may not
          // be reflected in the current one, so they are queued again under the current
          // load_count.
          std::unique_lock pending_lock(state.pending_rebuild().mu);
          requeue_rebuild(state.pending_rebuild().value, *current, request->changed_paths);
        }
        dropped = std::move(*built);
        log::event(log::Level::Debug, kWorkspaceStateTarget,
                   "requeued consumed paths after compatible activation superseded rebuild",
                   {{"target", request->root}, {"load_count", std::to_string(request->load_count)}});
        break;
      }
      case Fit::Other:
        dropped = std::move(*built);
        log::event(log::Level::Debug, kWorkspaceStateTarget,
                   "discarding workspace rebuild prepared for an incompatible graph",
                   {{"target", request->root}, {"load_count", std::to_string(request->load_count)}});
        break;
    }
    served_lock.unlock();
  } else {
    // Shared access is enough because `served` is only read here, and holding it keeps the
    // generation from changing while the failure is recorded against it.
    std::shared_lock served_lock(state.served().mu);
    const std::optional<WorkspaceTarget> current = current_target(state.served().value);
    switch (fit_of(current, wanted)) {
      case Fit::Compatible: {
        std::unique_lock pending_lock(state.pending_rebuild().mu);
        std::unique_lock failure_lock(state.rebuild_failure().mu);
        RebuildFailureRecord& record = state.rebuild_failure().value;
        // Failures add up only for the same root, revisions and load_count; a new generation
        // starts again at 1.
        const bool same = record.target &&
                          compatible(WorkspaceTarget{record.target->root, record.target->revs,
                                                     record.target->load_count},
                                     wanted) &&
                          record.target->load_count == wanted.load_count;
        if (same) {
          // Stays at the maximum, because wrapping to 0 would make the target look newly failing
          // and start the retries again.
          record.failures = record.failures == UINT32_MAX ? record.failures : record.failures + 1;
        } else {
          record.failures = 1;
          record.target = RebuildTarget{request->root, request->revs, request->load_count};
        }
        record.error = error;
        record.failed_at = state.now();
        const std::uint32_t failures = record.failures;
        auto& pending = state.pending_rebuild().value;
        // A request made during the build absorbs the consumed paths and keeps its own
        // `fs_changed`, so a fresh change is retried even after the limit is reached.
        if (pending && compatible(target_of(*pending), wanted)) {
          pending->changed_paths.insert(request->changed_paths.begin(), request->changed_paths.end());
        } else if (!pending) {
          // With a limit of 3, failures 1 and 2 leave the request due for the next call. The third
          // stores it with the flag false: the paths are kept, but the early check returns until
          // something sets the flag.
          request->fs_changed = failures < kRebuildRetryLimit;
          pending = std::move(request);
        }
        // A pending request for another target stays; the consumed paths are dropped.
        log::event(log::Level::Warn, kWorkspaceStateTarget, "lazy workspace graph rebuild failed",
                   {{"error", error}});
        // `request` may have been moved into `pending` by now, so the target is read from
        // `wanted`.
        if (failures > 2) {
          log::event(log::Level::Warn, kWorkspaceStateTarget,
                     "workspace graph rebuild keeps failing \xe2\x80\x94 serving the stale graph; "
                     "retrying only on the next FS event",
                     {{"target", wanted.root}, {"failures", std::to_string(failures)}});
        }
        break;
      }
      case Fit::SameTarget: {
        {
          // The failure is not recorded, since it says nothing about the generation now served;
          // only the paths are carried over to it.
          std::unique_lock pending_lock(state.pending_rebuild().mu);
          requeue_rebuild(state.pending_rebuild().value, *current, request->changed_paths);
        }
        log::event(log::Level::Debug, kWorkspaceStateTarget,
                   "requeued consumed paths after compatible activation superseded failed rebuild",
                   {{"target", request->root}, {"load_count", std::to_string(request->load_count)}});
        break;
      }
      case Fit::Other:
        log::event(log::Level::Debug, kWorkspaceStateTarget,
                   "discarding workspace rebuild failure for an incompatible graph",
                   {{"target", request->root}, {"load_count", std::to_string(request->load_count)}});
        break;
    }
  }
  // Released before the callback, as a callback that started another refresh would otherwise wait
  // for the gate its own thread holds.
  gate.release();
  if (installed) state.notify_graph_changed();
}

}  // namespace tovlex::mcp_server
