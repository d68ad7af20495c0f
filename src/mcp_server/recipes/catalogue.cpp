#include "mcp_server/recipes/catalogue.h"

namespace tovlex::mcp_server {

RecipeCatalogueBuild build_recipe_catalogue(const ServeMode& /*mode*/, const GraphState& /*state*/,
                                            const recipes::RecipeCatalog& producer,
                                            const recipes::RecipeCatalog& manifest) {
  RecipeCatalogueBuild build;
  build.catalogue = std::make_shared<const recipes::RecipeCatalog>(
      recipes::recipe_catalog_merge(producer, manifest));
  return build;
}

std::optional<RecipeCatalogueSummary> recipe_catalogue_summary(const recipes::RecipeCatalog& catalogue) {
  if (catalogue.empty()) return std::nullopt;
  RecipeCatalogueSummary summary;
  summary.recipes = catalogue.size();
  for (const auto& [recipe, group] : catalogue) {
    for (const auto& [query, entry] : group.queries) {
      (void)entry;
      summary.labels.push_back(recipe + "." + query);
    }
  }
  summary.queries = summary.labels.size();
  return summary;
}

}  // namespace tovlex::mcp_server
