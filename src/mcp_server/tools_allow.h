// extensions.tools_allow, and the key paths under which the query tools' parameters sit in a
// raw tools/call line (for the lenient re-read of the stdio transport).
#pragma once

#include <string>
#include <vector>

#include "mcp_server/raw_stdio.h"
#include "quillet/server/manifest.h"
#include "quillet/server/mcp_server.h"

namespace tovlex::mcp_server {

// Removes every registered tool not in `allowed`. Throws quillet::Error when the list cannot be
// applied (the caller adds "extensions.tools_allow could not be applied").
void apply_tools_allow(quillet::McpServer& server, const std::vector<std::string>& allowed,
                       bool has_recipe_catalogue);

// The tools whose raw-parameter wrappers may read a leniently re-read line: cypher_query always,
// each Cypher tool of the manifest, run_recipe_query with a recipe catalogue, and each recipe
// tool. A later entry for a name replaces an earlier one.
RawRescanTable build_raw_rescan_table(const quillet::Manifest* manifest, bool has_recipe_catalogue,
                                      const std::vector<std::string>& recipe_tool_names);

}  // namespace tovlex::mcp_server
