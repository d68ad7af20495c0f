#include "mcp_server/recipes/catalogue.h"

#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "quillet/server/logging.h"

namespace tovlex::mcp_server {
namespace {

constexpr std::string_view kCatalogueTarget = "tovlex_mcp_server::recipes::catalogue";

using QueryKeys = std::set<std::pair<std::string, std::string>>;

QueryKeys query_keys(const recipes::RecipeCatalog& catalogue) {
  QueryKeys keys;
  for (const auto& [recipe, group] : catalogue) {
    for (const auto& entry : group.queries) keys.emplace(recipe, entry.first);
  }
  return keys;
}

// Only the modes that serve one graph carry its recipes; the workspace modes build graphs of
// other people's repositories, whose recipe nodes are not this server's to publish.
bool reads_graph_recipes(ServeMode::Kind kind) {
  return kind == ServeMode::Kind::SingleGraph || kind == ServeMode::Kind::Watch ||
         kind == ServeMode::Kind::Vault;
}

recipes::LoadedCatalog graph_recipes(const ServeMode& mode, const GraphState& state) {
  if (!reads_graph_recipes(mode.kind)) return {};
  std::shared_lock lock(state.served().mu);
  const ServedGraph& served = state.served().value;
  if (!served.has_graph() || !served.graph) return {};
  return recipes::recipes_load_catalog(*served.graph);
}

}  // namespace

RecipeCatalogueBuild build_recipe_catalogue(const ServeMode& mode, const GraphState& state,
                                            const recipes::RecipeCatalog& producer,
                                            const recipes::RecipeCatalog& manifest) {
  RecipeCatalogueBuild build;
  recipes::LoadedCatalog graph = graph_recipes(mode, state);
  for (const recipes::SkippedRecipe& skipped : graph.skipped) {
    quillet::log::event(quillet::log::Level::Warn, kCatalogueTarget,
                        "graph-carried recipe query skipped",
                        {{"recipe", skipped.recipe}, {"query", skipped.name}, {"reason", skipped.message}});
    build.warnings.push_back(fmt::format("{}/{}: {}", skipped.recipe, skipped.name, skipped.message));
  }

  // Counted on the sources as given, before the merge folds them together.
  const QueryKeys graph_keys = query_keys(graph.catalog);
  const QueryKeys manifest_keys = query_keys(manifest);
  for (const auto& key : graph_keys) {
    ++(manifest_keys.contains(key) ? build.graph_replaced : build.graph_added);
  }
  for (const auto& key : query_keys(producer)) {
    const bool replaced = graph_keys.contains(key) || manifest_keys.contains(key);
    ++(replaced ? build.producer_replaced : build.producer_kept);
  }

  // A lower query that keeps its place but claims a tool a higher one now claims loses the
  // tool (the merge drops it, so no tool name is registered twice); say so, or the tool would
  // vanish without a trace.
  std::vector<std::string> dropped_tools;
  recipes::RecipeCatalog merged =
      recipes::recipe_catalog_merge(producer, std::move(graph.catalog), &dropped_tools);
  merged = recipes::recipe_catalog_merge(std::move(merged), manifest, &dropped_tools);
  for (const std::string& label : dropped_tools) {
    quillet::log::event(quillet::log::Level::Warn, kCatalogueTarget,
                        "recipe query tool taken over by a higher-precedence query",
                        {{"query", label}});
  }
  build.catalogue = std::make_shared<const recipes::RecipeCatalog>(std::move(merged));
  return build;
}

std::optional<RecipeCatalogueSummary> recipe_catalogue_summary(const recipes::RecipeCatalog& catalogue) {
  if (catalogue.empty()) return std::nullopt;
  RecipeCatalogueSummary summary;
  summary.recipes = catalogue.size();
  for (const auto& [recipe, group] : catalogue) {
    for (const auto& entry : group.queries) summary.labels.push_back(recipe + "." + entry.first);
  }
  summary.queries = summary.labels.size();
  return summary;
}

}  // namespace tovlex::mcp_server
