#include "mcp_server/recipes/registration.h"

namespace tovlex::mcp_server {

std::size_t recipe_tools(quillet::McpServer& /*server*/, const GraphState& /*state*/,
                         std::shared_ptr<const recipes::RecipeCatalog> /*catalogue*/,
                         const RecipeCatalogSettings& /*options*/) {
  return 0;
}

}  // namespace tovlex::mcp_server
