// Workspace graphs: how a graph is built from a directory through the workspace-graph producer,
// installed as the served graph, activated by the framework workspace through the server's
// activation transaction, and how file changes under the served root are recorded as a pending
// lazy rebuild (which the refresh before the next tool call performs).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp_server/modes.h"
#include "mcp_server/tools/state.h"
#include "quillet/error.h"
#include "quillet/workspace/activation.h"
#include "quillet/workspace/watch.h"

namespace tovlex::mcp_server {

inline constexpr std::string_view kWorkspaceStateTarget = "tovlex_mcp_server::tools::state_workspace";
inline constexpr std::string_view kActivationTarget = "tovlex_mcp_server::activation";

// "workspace-graph building is not configured in this binary. ..."
quillet::Error workspace_graph_not_configured();

// Builds a graph for `root` through the producer, outside every lock of `state`, and makes the
// served record (no binding, no watched path; load_count is set at activation). The embedder and
// the manifest ontology are attached. Throws quillet::Error: the not-configured text, the
// outside-a-workspace-mode text, or the producer's own error unchanged. `rebuild_now` asks the
// producer for a build from the files even when nothing seems to have changed.
ServedGraph build_workspace_graph(const GraphState& state, const std::string& root,
                                  const std::optional<std::vector<std::string>>& revisions,
                                  const std::optional<std::vector<std::string>>& changed_paths,
                                  bool rebuild_now = false);

// Installs a built record as the served graph with the next load_count; a pending rebuild of the
// same target is re-targeted to it (its paths kept, marked for the lazy rebuild), any other is
// cleared. Gives the graph-ready text of the installed graph.
std::optional<std::string> activate_workspace_root(const GraphState& state, ServedGraph record);

// The activation transaction attached to the framework workspace.
quillet::ActivationTransaction workspace_activation_transaction(const GraphState& state);

// The watcher callback: records the relevant changed paths of one debounced batch as a pending
// rebuild of the served target.
void on_workspace_change(const GraphState& state, const std::vector<std::string>& changed);

// Whether `path` (absolute) is the graph file `target` (absolute) or one of the files a save
// keeps beside it or inside it: its log, its lock, its temporary files, a disk graph's folder.
bool is_save_target_file(const std::string& target, const std::string& path);

// The framework watcher over the served root (the watch and vault directories, a local
// workspace's root when it asks to be watched); none in the other modes. Throws quillet::Error
// "failed to canonicalize watch root {}" or the watcher's start error.
std::unique_ptr<quillet::WatchHandle> start_workspace_watch(const ServeMode& mode,
                                                            const GraphState& state);

}  // namespace tovlex::mcp_server
