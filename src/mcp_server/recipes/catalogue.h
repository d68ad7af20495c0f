// The recipe catalogue the server serves: the producer's, the active graph's and the manifest's
// recipes merged query by query (manifest over graph over producer), with the counts and
// warnings the boot report shows.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/recipes/catalog.h"
#include "mcp_server/modes.h"
#include "mcp_server/tools/state.h"

namespace tovlex::mcp_server {

struct RecipeCatalogueBuild {
  std::shared_ptr<const recipes::RecipeCatalog> catalogue;
  // "{recipe}/{query}: {reason}" per graph-carried query that could not be served.
  std::vector<std::string> warnings;
  std::size_t producer_kept = 0;
  std::size_t producer_replaced = 0;
  std::size_t graph_added = 0;
  std::size_t graph_replaced = 0;
};

// Never fails. The graph's recipes are read only in the single-graph, watch and vault modes.
RecipeCatalogueBuild build_recipe_catalogue(const ServeMode& mode, const GraphState& state,
                                            const recipes::RecipeCatalog& producer,
                                            const recipes::RecipeCatalog& manifest);

struct RecipeCatalogueSummary {
  std::size_t recipes = 0;
  std::size_t queries = 0;
  // "{recipe}.{query}" in catalogue order.
  std::vector<std::string> labels;
};

// Nothing for a catalogue without recipes.
std::optional<RecipeCatalogueSummary> recipe_catalogue_summary(const recipes::RecipeCatalog& catalogue);

}  // namespace tovlex::mcp_server
