// Registration of the recipe tools: list_recipe_queries, run_recipe_query and, when
// extensions.recipe_tools asks for it, one tool per query that names a tool of its own.
#pragma once

#include <cstddef>
#include <memory>

#include "engine/recipes/catalog.h"
#include "mcp_server/extensions.h"
#include "mcp_server/tools/state.h"
#include "quillet/server/mcp_server.h"

namespace tovlex::mcp_server {

// Registers nothing and gives 0 for an empty catalogue; otherwise 2 plus the per-query tools.
// Every conflict is checked before the first route is inserted; throws quillet::Error with the
// conflict's message.
std::size_t recipe_tools(quillet::McpServer& server, const GraphState& state,
                         std::shared_ptr<const recipes::RecipeCatalog> catalogue,
                         const RecipeCatalogSettings& options);

}  // namespace tovlex::mcp_server
