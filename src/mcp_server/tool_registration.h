// The registration step after the built-in and graph tools: the manifest's Cypher tools, the
// embedding program's domain tools, the recipe routes, then the manifest's overrides of
// registered tools (hide, rename, describe).
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/recipes/catalog.h"
#include "mcp_server/csv_http.h"
#include "mcp_server/extensions.h"
#include "mcp_server/raw_stdio.h"
#include "mcp_server/tools/state.h"
#include "quillet/server/manifest.h"
#include "quillet/server/mcp_server.h"

namespace tovlex::mcp_server {

// Throws quillet::Error; the boot stops on it.
void register_overrides_and_recipes(quillet::McpServer& server, const GraphState& state,
                                    const quillet::Manifest* manifest,
                                    const std::shared_ptr<const CsvSideServer>& csv,
                                    std::shared_ptr<const recipes::RecipeCatalog> catalogue,
                                    const RecipeCatalogSettings& recipe_settings,
                                    const std::function<void(quillet::McpServer&)>& domain_tools);

// Moves the entries of the transport's rescan table along the manifest's renames, so that a
// query tool keeps its lenient re-read under its new name (without it, a call of the renamed
// tool whose line holds a number beyond the double range would get no reply at all) and a tool
// that takes over a query tool's old name does not get its arguments re-read.
void follow_tool_renames(RawRescanTable& table, const quillet::Manifest* manifest);

}  // namespace tovlex::mcp_server
