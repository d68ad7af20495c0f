/*
 * Builds workspace graphs through injected hooks, installs them as the served graph and queues
 * rebuilds when watched files change. An activation has two steps: preparation does the slow build
 * and yields an object, whose commit() swaps the finished record in. The watcher's path runs from
 * start_workspace_watch to on_workspace_change, which filters the changed paths and tags the
 * served target for rebuild. Both paths share the served graph and the pending rebuild, each
 * behind its own mutex; where both are needed, the served one is locked first.
 */
#include "mcp_server/activation.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "mcp_server/time_texts.h"
#include "mcp_server/tools/graph_reload.h"
#include "mcp_server/tools/served_identity.h"
#include "mcp_server/tools/state_workspace.h"
#include "quillet/server/logging.h"

namespace tovlex::mcp_server {

namespace fs = std::filesystem;
namespace log = quillet::log;
using quillet::Error;

namespace {

constexpr std::string_view kNotConfiguredText =
    "workspace-graph building is not configured in this binary. Embed tovlex-mcp-server and inject "
    "WorkspaceGraphHooks through ServerExtensions::with_workspace_graph. For source-code graphs, use "
    "sorbix-mcp. Reading existing .tvx graphs with --graph remains available.";

// No revisions prints "none", while an empty list prints "[]", so the log tells the two apart.
std::string revisions_text(const std::optional<std::vector<std::string>>& revs) {
  if (!revs) return "none";
  return fmt::format("[{}]", fmt::join(*revs, ", "));
}

// A prepared activation whose text was fixed at preparation: nothing to install.
class FixedActivation final : public quillet::PreparedActivation {
 public:
  explicit FixedActivation(std::optional<std::string> text) : text_(std::move(text)) {}
  // Moves the text out, so commit() is meant to be called once.
  std::optional<std::string> commit() override { return std::move(text_); }

 private:
  std::optional<std::string> text_;
};

// A built record waiting to be installed. The commit runs under the workspace's activation lock
// and touches only the served-graph state.
class BuiltActivation final : public quillet::PreparedActivation {
 public:
  BuiltActivation(GraphState state, ServedGraph record)
      : state_(std::move(state)), record_(std::move(record)) {}
  std::optional<std::string> commit() override {
    // The skill layer is rebuilt by the wrapped workspace tool after the activation, not here:
    // its rebuild may read the workspace's active root, which this lock holds.
    return activate_workspace_root(state_, std::move(record_));
  }

 private:
  // Held by value, because the commit happens after the preparing call has returned.
  GraphState state_;
  ServedGraph record_;
};

// Decides what the commit will do. A Skip plan never builds: it reports on the graph already
// served or gives a fixed answer. The other plans build here, so a build that throws leaves the
// served graph as it was.
std::unique_ptr<quillet::PreparedActivation> prepare_workspace_activation(
    const GraphState& state, const quillet::ActivationRequest& request) {
  const char* build = request.plan.kind == quillet::BuildPlan::Kind::Skip   ? "Reuse"
                      : request.plan.kind == quillet::BuildPlan::Kind::Revs ? "Revisions"
                                                                            : "Plain";
  log::event(log::Level::Info, kActivationTarget, "preparing workspace graph activation",
             {{"activation_id", std::to_string(request.number)},
              {"root", request.dir},
              {"build", build}});
  if (request.plan.kind == quillet::BuildPlan::Kind::Skip) {
    // Held through the summary below as well, since that reads the served record.
    std::shared_lock lock(state.served().mu);
    const ServedGraph& served = state.served().value;
    // A graph built from revisions does not count as reusable, even for the same directory,
    // because a Skip request names none.
    const bool reusable = served.has_graph() && served.root && same_path(*served.root, request.dir) &&
                          !served.revs;
    if (reusable) return std::make_unique<FixedActivation>(graph_ready_summary(served, state.now()));
    // With hooks present there is nothing to report, so the commit returns no text; without them
    // the user is told why no graph is there.
    if (state.workspace_hooks()) return std::make_unique<FixedActivation>(std::nullopt);
    return std::make_unique<FixedActivation>(std::string(kNotConfiguredText));
  }
  if (!state.workspace_hooks()) {
    log::event(log::Level::Warn, kActivationTarget, "no workspace-graph producer injected; source tools only",
               {{"activation_id", std::to_string(request.number)}});
    return std::make_unique<FixedActivation>(std::string(kNotConfiguredText));
  }
  // Left empty for a plain build; only a Revs plan passes a list on.
  std::optional<std::vector<std::string>> revs;
  if (request.plan.kind == quillet::BuildPlan::Kind::Revs) revs = request.plan.revs;
  ServedGraph record = build_workspace_graph(state, request.dir, revs, std::nullopt);
  return std::make_unique<BuiltActivation>(state, std::move(record));
}

}  // namespace

Error workspace_graph_not_configured() { return Error(std::string(kNotConfiguredText)); }

// Runs the hook and returns a complete record that is not yet served; installing it is left to the
// caller. It takes neither the served nor the pending lock itself, so a long build need not hold
// up readers.
ServedGraph build_workspace_graph(const GraphState& state, const std::string& root,
                                  const std::optional<std::vector<std::string>>& revisions,
                                  const std::optional<std::vector<std::string>>& changed_paths,
                                  bool rebuild_now) {
  const std::shared_ptr<const WorkspaceGraphHooks>& hooks = state.workspace_hooks();
  // The hooks object can be there with its build member unset, so both are tested.
  if (!hooks || !hooks->build) throw workspace_graph_not_configured();
  if (state.workspace_kind() == kNoWorkspaceGraph) {
    throw Error("workspace-graph build requested outside a workspace/watch mode");
  }
  WorkspaceGraphRequest request;
  request.root = root;
  request.revisions = revisions;
  request.changed_paths = changed_paths;
  request.kind = state.workspace_kind();
  request.rebuild_now = rebuild_now;
  WorkspaceGraphBuilt built;
  // An Error passes through unchanged, and other standard exceptions are turned into an Error with
  // the same text. The Error handler comes first so that the general one cannot rewrap it.
  try {
    built = hooks->build(request);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  if (!built.graph) throw Error("the workspace-graph producer returned no graph");
  ServedGraph record;
  record.source_path = ServedSource::without_path();
  record.root = root;
  record.revs = std::move(built.revs);
  record.built_at = state.now();
  record.graph = std::move(built.graph);
  // Done while the record is still private to this call, before other threads can see it through
  // the served state.
  record.manifest_config_unsaved = materialize_manifest_ontology(state, record.graph, record.embedder);
  return record;
}

std::optional<std::string> activate_workspace_root(const GraphState& state, ServedGraph record) {
  // The root is dereferenced below; build_workspace_graph always sets it, so a record without one
  // is a programming error and ends the process.
  if (!record.root) {
    std::fprintf(stderr, "internal error: workspace activation always has a root\n");
    std::abort();
  }
  ServedGraph old;
  std::optional<std::string> text;
  {
    std::unique_lock served_lock(state.served().mu);
    ServedGraph& served = state.served().value;
    // The first graph gets 1 and a replacement the number after the old one, so two loads of the
    // same root remain distinct targets.
    record.load_count = served.has_graph() ? next_load_count(served.load_count) : 1;
    // Taken before the record is moved into place below. If no absolute path can be had, the root
    // is used as given.
    const WorkspaceTarget target{absolute_path(*record.root).value_or(*record.root), record.revs,
                                 record.load_count};
    old = std::exchange(served, std::move(record));
    {
      // Locked while the served lock is held, in the same order as in on_workspace_change; the
      // opposite order in either place could deadlock.
      std::unique_lock pending_lock(state.pending_rebuild().mu);
      auto& pending = state.pending_rebuild().value;
      // A pending rebuild is carried over only if it is for the target now installed, and no
      // changed paths are added to it. One for a different target is dropped, as its paths concern
      // a graph no longer served.
      if (pending && same_target(WorkspaceTarget{pending->root, pending->revs, pending->load_count}, target)) {
        requeue_rebuild(pending, target, {});
      } else {
        pending.reset();
      }
    }
    text = graph_ready_summary(served, state.now());
  }
  // The replaced graph goes with `old`, after the lock.
  return text;
}

quillet::ActivationTransaction workspace_activation_transaction(const GraphState& state) {
  // The state is captured by value, so the returned function does not depend on the caller's
  // reference staying alive.
  return [state](const quillet::ActivationRequest& request) {
    return prepare_workspace_activation(state, request);
  };
}

// For the target "/g/a.tvx", the paths "/g/a.tvx/x" and "/g/a.tvx-wal" match, but "/g/a.tvx2" does
// not, because the character after the target is neither '-' nor '.'.
bool is_save_target_file(const std::string& target, const std::string& path) {
  if (path == target || path.starts_with(target + "/")) return true;
  // Beside it: "{target}-wal", "{target}.lock", "{target}.tmp.*".
  if (!path.starts_with(target) || path.size() == target.size()) return false;
  const char next = path[target.size()];
  return next == '-' || next == '.';
}

void on_workspace_change(const GraphState& state, const std::vector<std::string>& changed) {
  // Taken before the filter runs, so that no lock is held here during calls into the hooks; the
  // target is compared again before anything is queued.
  const std::optional<WorkspaceTarget> snapshot = state.served_workspace_target();
  if (!snapshot) return;
  const std::shared_ptr<const WorkspaceGraphHooks>& hooks = state.workspace_hooks();
  const WorkspaceGraphKind kind = state.workspace_kind();
  if (!hooks || !hooks->filter || kind == kNoWorkspaceGraph) return;
  const fs::path root(snapshot->root);
  std::vector<std::string> relevant;
  for (const std::string& path : changed) {
    std::optional<std::string> absolute = absolute_path(path);
    if (!absolute) continue;
    const fs::path rel = fs::path(*absolute).lexically_relative(root);
    // Under the root "/w", "/w/a/b" becomes "a/b" and stays, while "/x/a" becomes "../x/a" and is
    // skipped. The test looks at the whole first component, so a file named "..a" in the root
    // still counts as inside.
    if (rel.empty() || *rel.begin() == "..") continue;
    bool keep = false;
    try {
      keep = hooks->filter(*absolute, kind);
    } catch (...) {
      // A filter that throws drops only this path; the rest of the batch is still examined.
      keep = false;
    }
    if (keep) relevant.push_back(std::move(*absolute));
  }
  if (relevant.empty()) return;
  // unique() removes only neighbouring duplicates, so the sort has to come first.
  std::sort(relevant.begin(), relevant.end());
  relevant.erase(std::unique(relevant.begin(), relevant.end()), relevant.end());

  std::shared_lock served_lock(state.served().mu);
  const ServedGraph& served = state.served().value;
  if (!served.has_graph() || !served.root) return;
  const std::optional<std::string> current_root = absolute_path(*served.root);
  if (!current_root) return;
  // The graph file this server saves to (after save_graph_as into the served folder), with its
  // log, lock and temporary files: its own saves are no change of what the graph is built from.
  if (served.binding) {
    if (const std::optional<std::string> own = absolute_path(served.binding->graph_path)) {
      std::erase_if(relevant, [&](const std::string& path) { return is_save_target_file(*own, path); });
    }
    // A batch made up only of the server's own saves must not queue a rebuild.
    if (relevant.empty()) return;
  }
  const WorkspaceTarget current{*current_root, served.revs, served.load_count};
  // The graph may have been replaced while the filter ran; these changes were judged against the
  // old target, so they are not charged to the new one.
  if (!same_target(current, *snapshot)) return;
  log::event(log::Level::Debug, kWorkspaceStateTarget, "workspace graph tagged for rebuild",
             {{"target", current.root},
              {"revisions", revisions_text(current.revisions)},
              {"load_count", std::to_string(current.load_count)},
              {"changed_paths", std::to_string(relevant.size())}});
  // The served lock is still held, so the target cannot be replaced between the comparison and the
  // queueing.
  std::unique_lock pending_lock(state.pending_rebuild().mu);
  requeue_rebuild(state.pending_rebuild().value, current,
                  std::set<std::string>(relevant.begin(), relevant.end()));
}

std::unique_ptr<quillet::WatchHandle> start_workspace_watch(const ServeMode& mode,
                                                            const GraphState& state) {
  std::optional<std::string> root;
  // In the other modes the root stays empty and is passed to start_file_watcher that way.
  if (mode.kind == ServeMode::Kind::Watch || mode.kind == ServeMode::Kind::Vault ||
      (mode.kind == ServeMode::Kind::LocalWorkspace && mode.watch)) {
    std::error_code ec;
    // canonical() resolves symbolic links and requires the path to exist, so a missing watch
    // directory fails here at the start.
    const fs::path canonical = fs::canonical(mode.path, ec);
    if (ec) throw Error(fmt::format("failed to canonicalize watch root {}", mode.path));
    root = canonical.string();
  }
  auto callback = std::make_shared<const quillet::ChangeCallback>(
      [state](const std::vector<std::string>& changed) { on_workspace_change(state, changed); });
  return quillet::start_file_watcher(root, std::move(callback));
}

}  // namespace tovlex::mcp_server
