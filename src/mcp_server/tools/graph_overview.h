// graph_overview: the agent's first look at the served graph. A bare call returns the
// inventory behind a one-line <active_graph .../> element (where the graph came from, when it
// was built and saved, whether it holds unsaved changes); arguments drill into node types,
// connection types or the Cypher reference.
//
// A bare call may first wipe the server's own CSV results from its temp directory (the
// manifest's `builtins.temp_cleanup: on_overview`). Only files named tovlex-*.csv are removed,
// never through a linked directory, and never in a directory that holds (or lies above) the
// served graph or the manifest: the directory is operator configuration that can name ".".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mcp_server/tools/lifecycle.h"

namespace tovlex::mcp_server {

inline constexpr std::string_view kRunnersTarget = "tovlex_mcp_server::tools::runners";

// True when `types`, `connections` and `cypher` are all absent.
bool is_bare_overview(const OverviewArgs& args);

// Removes the server's tovlex-*.csv files from `dir`; returns how many were removed. Refuses
// (logged, nothing removed) a linked directory and one that is, or lies above, a directory of
// `protected_dirs`. Never fails.
std::size_t wipe_temp_results(const std::string& dir, const std::vector<std::string>& protected_dirs);

// The " root=... built_at=..." attributes of the header element; the caller holds the lock.
std::string active_graph_attributes(const ServedGraph& served, SystemTime now);

ToolText graph_overview_tool(const GraphToolContext& ctx, const OverviewArgs& args);

// A bare overview's text behind the manifest's overview prefix, followed by the summary of the
// served skills; any other text unchanged.
std::string decorate_bare_overview(const std::optional<std::string>& prefix, std::string text,
                                   bool bare, const std::optional<std::string>& skills_summary);

void register_graph_overview(quillet::McpServer& server, std::shared_ptr<const GraphToolContext> ctx);

}  // namespace tovlex::mcp_server
