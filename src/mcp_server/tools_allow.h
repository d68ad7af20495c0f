// extensions.tools_allow, and the key paths under which the query tools' parameters sit in a
// raw tools/call line (for the lenient re-read of the stdio transport).
#pragma once

#include <string>
#include <vector>

#include "mcp_server/raw_stdio.h"
#include "quillet/server/manifest.h"
#include "quillet/server/mcp_server.h"

namespace tovlex::mcp_server {

// Removes every registered tool not in `allowed` (duplicates allowed; names that are not
// registered are only logged). When `manifest_recipe_catalogue` is set (the manifest's own
// extensions.cypher_recipes holds a recipe), the fixed recipe routes may not be left out: a
// quillet::Error naming the first one omitted, and nothing is removed (the caller adds
// "extensions.tools_allow could not be applied").
void apply_tools_allow(quillet::McpServer& server, const std::vector<std::string>& allowed,
                       bool manifest_recipe_catalogue);

// The tools whose raw-parameter wrappers may read a leniently re-read line, with the key path
// to their query parameters: cypher_query always, each Cypher tool of the manifest,
// run_recipe_query when the merged recipe catalogue has a recipe (graph-carried and producer
// recipes count), and each per-query recipe tool. A later entry for a name replaces an earlier
// one. The transport's rescan table is this table.
RawRescanTable query_parameter_paths(const quillet::Manifest* manifest, bool has_recipe_catalogue,
                                     const std::vector<std::string>& recipe_tool_names);

}  // namespace tovlex::mcp_server
