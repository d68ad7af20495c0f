// Registration of the recipe tools: list_recipe_queries, run_recipe_query and, when
// extensions.recipe_tools asks for it, one tool per query that names a tool of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/recipes/catalog.h"
#include "mcp_server/extensions.h"
#include "mcp_server/recipes/catalogue_block.h"
#include "mcp_server/tools/state.h"
#include "quillet/server/mcp_server.h"

namespace tovlex::mcp_server {

// Registers nothing and gives 0 for an empty catalogue; otherwise 2 plus the per-query tools.
// Every conflict is checked before the first route is inserted; throws quillet::Error with the
// conflict's message.
std::size_t recipe_tools(quillet::McpServer& server, const GraphState& state,
                         std::shared_ptr<const recipes::RecipeCatalog> catalogue,
                         const RecipeCatalogSettings& options);

// Sets the "enum" of the property `name` of a JSON Schema "properties" object to `values`
// (replacing an earlier one); nothing when the property is absent or is not an object.
void set_property_enum(nlohmann::json& properties, std::string_view name,
                       const std::vector<std::string>& values);

// The description of list_recipe_queries and of run_recipe_query over a catalogue block.
std::string list_recipe_queries_description(CatalogueBlockVariant variant);
std::string run_recipe_query_description(std::string_view block);

}  // namespace tovlex::mcp_server
