#include "mcp_server/tool_registration.h"

#include "mcp_server/recipes/registration.h"

namespace tovlex::mcp_server {

void register_overrides_and_recipes(quillet::McpServer& server, const GraphState& state,
                                    const quillet::Manifest* /*manifest*/,
                                    const std::shared_ptr<const CsvSideServer>& /*csv*/,
                                    std::shared_ptr<const recipes::RecipeCatalog> catalogue,
                                    const RecipeCatalogSettings& recipe_settings,
                                    const std::function<void(quillet::McpServer&)>& domain_tools) {
  if (domain_tools) domain_tools(server);
  recipe_tools(server, state, std::move(catalogue), recipe_settings);
}

}  // namespace tovlex::mcp_server
