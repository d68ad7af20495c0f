// The recipe catalogue: recipe groups and their validated queries, as the tool server serves
// them and as the JSON catalogue document holds them.
//
// The document is a mapping from recipe name to group {"description", "queries"}; each query is
// {"description", "cypher", "parameters", "tool"?}. It comes from the server manifest's
// extensions.cypher_recipes block, from a JSON catalogue file, or from the graph's own recipe
// nodes. Every query passes the same checks that storing a recipe runs, so a recipe that could
// be stored can be served, and no tool name is claimed by two queries.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/recipes/query_checks.h"
#include "engine/recipes/recipe_store.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::recipes {

struct RecipeGroup {
  std::string description;
  std::map<std::string, CatalogQuery> queries;
};

using RecipeCatalog = std::map<std::string, RecipeGroup>;

// A graph-carried recipe query that could not be served, with the full text of its error.
struct SkippedRecipe {
  std::string recipe;
  std::string name;
  std::string message;

  bool operator==(const SkippedRecipe&) const = default;
};

struct LoadedCatalog {
  RecipeCatalog catalog;
  std::vector<SkippedRecipe> skipped;
};

// Parses a catalogue document (null or an empty object is an empty catalogue). The message of
// the first fault, with its "recipe {}: " and "query {}: " prefixes, otherwise.
std::variant<RecipeCatalog, std::string> recipe_catalog_parse(const nlohmann::json& document);

// Tool name to the query that claims it ("recipe.query"), or the message naming the first tool
// claimed twice (in byte order of recipes, then queries).
std::variant<std::map<std::string, std::string>, std::string> catalog_tool_names_check(
    const RecipeCatalog& catalog);

// The query checks over one stored record.
std::variant<CatalogQuery, std::string> recipe_record_to_catalog_query(const RecipeRecord& record);

// Adds `query` to the group `recipe` (created with `description` when missing; an existing
// group keeps its description), replacing a query of the same name.
void catalogue_entry(RecipeCatalog& catalog, const std::string& recipe,
                     const std::string& description, CatalogQuery query);

// The graph's recipes as a catalogue. A query that fails validation, or that claims a tool an
// earlier query already claims, is skipped with its message; loading itself never fails.
LoadedCatalog recipes_load_catalog(const DirGraph& graph);

// `base` with `overlay` laid over it: overlay groups replace descriptions and same-named
// queries. When an overlay query claims a tool that a remaining base query also claims, the
// base query loses its tool (the overlay wins); each such query is named in `dropped_tools`
// ("recipe.query"), when given.
RecipeCatalog recipe_catalog_merge(RecipeCatalog base, RecipeCatalog overlay,
                                   std::vector<std::string>* dropped_tools = nullptr);

// The JSON catalogue document of the graph's recipes.
nlohmann::json recipes_catalogue_document(const DirGraph& graph);

// The document as the catalogue file holds it: keys in byte order, two-space indent, no final
// line feed.
std::string recipes_catalogue_text(const nlohmann::json& document);

// Writes the graph's catalogue document to `path` (replacing the file).
void recipes_export(const DirGraph& graph, const std::string& path);

// Imports a parsed catalogue document, or a document wrapping one under
// "extensions"."cypher_recipes". Gives the (recipe, name) keys stored, in the order stored.
// `graph` must be writable and held exclusively.
std::vector<std::pair<std::string, std::string>> import_value(DirGraph& graph,
                                                              const nlohmann::json& document,
                                                              bool read_only);

// Fills the empty group descriptions of `records`: from the first record of the batch that
// declares one for its recipe, else from the graph's stored queries of that recipe. Gives the
// recipes still without one, in order of first appearance.
std::vector<std::string> recipe_descriptions_inherit(const DirGraph& graph,
                                                     std::vector<RecipeRecord>& records);

}  // namespace tovlex::recipes
