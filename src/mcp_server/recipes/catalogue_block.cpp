#include "mcp_server/recipes/catalogue_block.h"

namespace tovlex::mcp_server {

std::string render_catalogue_block(const recipes::RecipeCatalog& /*catalogue*/,
                                   std::string_view header, bool /*shorten*/, std::size_t /*cap*/) {
  return std::string(header);
}

std::string describe_recipe_parameter(std::string_view name, const nlohmann::json& /*property_schema*/,
                                      const nlohmann::json& /*required*/) {
  return std::string(name);
}

CatalogueBlock choose_catalogue_block(const recipes::RecipeCatalog& catalogue,
                                      std::uint64_t /*block_budget*/, std::uint64_t /*description_budget*/) {
  return {render_catalogue_block(catalogue, "Catalogue", false, 0), CatalogueBlockVariant::Full};
}

}  // namespace tovlex::mcp_server
