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

// A bare overview's text behind the manifest's overview prefix, followed by the recipe
// catalogue's element (when a catalogue is served) and the summary of the served skills, each
// joined by a line feed unless the text so far ends with one; any other text unchanged.
std::string decorate_bare_overview(const std::optional<std::string>& prefix, std::string text,
                                   bool bare, const std::optional<std::string>& recipe_catalogue,
                                   const std::optional<std::string>& skills_summary);

// The element a bare overview shows for a served recipe catalogue: `<query-catalog recipes="N"
// queries="M" list-tool="list_recipe_queries" run-tool="run_recipe_query" names="a, b"/>`.
std::string query_catalog_element(std::size_t recipes, std::size_t queries,
                                  const std::vector<std::string>& names);

void register_graph_overview(quillet::McpServer& server, std::shared_ptr<const GraphToolContext> ctx);

}  // namespace tovlex::mcp_server
