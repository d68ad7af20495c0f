// The lazy rebuild of a workspace or vault graph: the file watcher and the activations leave a
// pending request; the refresh before the next graph tool takes it, builds through the producer
// with no lock of the served-graph state held, and installs the result only when the served graph
// is still the generation the request was made for. A target that fails three times in a row is
// parked until the next file-system event.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mcp_server/tools/state.h"

namespace tovlex::mcp_server {

// The workspace branch of GraphState::refresh_before_tool. Never throws.
void refresh_workspace_graph(const GraphState& state);

// Makes `pending` a request for this target (keeping its paths when it already was one for the
// same target, else replacing it), adds `paths` and marks it for the next tool call. The caller
// holds the write lock of `pending_rebuild`.
void requeue_rebuild(std::optional<WorkspaceRebuildRequest>& pending, const WorkspaceTarget& target,
                     const std::set<std::string>& paths);

}  // namespace tovlex::mcp_server
