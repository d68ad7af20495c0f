// Recipe queries carried by a graph: one TovlexRecipe node per (recipe, name) key.
//
// A recipe groups read-only, parameterised Cypher queries that an agent can run by name. Each
// query is an ordinary node, so recipes travel with the graph through saves, copies,
// transactions and the write-ahead log without a format of their own. Writes go through the
// ordinary mutating statement path with fixed MERGE and DETACH DELETE statements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovlex {
class DirGraph;
}

namespace tovlex::recipes {

struct RecipeRecord {
  std::string recipe;       // the group key
  std::string name;         // the query key within the group
  std::string description;  // what an agent reads before calling the query
  std::string cypher;
  nlohmann::json parameters;  // the parameter document; null when the node has none
  std::string recipe_description;
  std::optional<std::string> tool;

  bool operator==(const RecipeRecord&) const = default;
};

// The refusal of every recipe write on a graph in read-only mode.
inline constexpr std::string_view kRecipeReadOnlyText =
    "Graph is in read-only mode — recipes cannot be created, updated or deleted. Re-enable "
    "mutations before writing recipes.";

// The parameter document of a query that declares none: {"additionalProperties": false,
// "properties": {}, "required": [], "type": "object"}.
nlohmann::json default_recipe_parameters();

// The record of the recipe node at `node`; unreadable values read as empty texts.
RecipeRecord recipe_from_node(const DirGraph& graph, std::uint32_t node);

// The first recipe node, in node order, whose `recipe` and `name` are String values equal to the
// key; NodeNotFound ("TovlexRecipe", "recipe/name" quoted) when there is none.
RecipeRecord recipe_get(const DirGraph& graph, std::string_view recipe, std::string_view name);

// Every recipe node's record, sorted by recipe, then name (byte order, stable).
std::vector<RecipeRecord> recipe_list(const DirGraph& graph);

// Throws the InvalidArgument error of the first check the record fails.
void recipe_validate(const RecipeRecord& record);

// Validates, refuses a read-only graph, then creates or replaces the query. True when a query
// with the key existed before. `graph` must be writable and held exclusively.
bool recipe_set(DirGraph& graph, const RecipeRecord& record, bool read_only);

// Removes every recipe node of the key; false (and nothing run) when there is none.
bool recipe_delete(DirGraph& graph, std::string_view recipe, std::string_view name,
                   bool read_only);

}  // namespace tovlex::recipes
