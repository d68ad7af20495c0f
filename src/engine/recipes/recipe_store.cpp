/*
 * Keeps recipe queries as graph nodes, identified by the pair of recipe and name, and turns them
 * back into records. Reads find nodes directly under a read pin, while writes run one of two fixed
 * Cypher statements through run_store_write. Storing validates the record first, then looks for an
 * existing node, then merges. Failures are thrown as EngineError, except that deleting an absent
 * recipe just returns false.
 */
#include "engine/recipes/recipe_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/datatypes/debug_quote.h"
#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value.h"
#include "engine/datatypes/value_json.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/type_counts.h"
#include "engine/recipes/query_checks.h"
#include "engine/recipes/store_nodes.h"
#include "engine/util/error.h"

namespace tovlex::recipes {

namespace {

// MERGE on both keys makes a second store of the same pair update the node instead of adding one.
// += overwrites the properties in $props and leaves others alone. The label must agree with
// kRecipeNodeType, through which the reads look nodes up.
constexpr std::string_view kMergeRecipe =
    "MERGE (r:TovlexRecipe {recipe: $recipe, name: $name}) SET r += $props";
// DETACH also removes relationships attached to the node; a plain DELETE would fail on a connected
// one.
constexpr std::string_view kDeleteRecipe =
    "MATCH (r:TovlexRecipe {recipe: $recipe, name: $name}) DETACH DELETE r";

std::optional<std::uint32_t> find_recipe_node(const DirGraph& graph, std::string_view recipe,
                                              std::string_view name) {
  return find_store_node(graph, kRecipeNodeType, {{"recipe", recipe}, {"name", name}});
}

// The keys must match $recipe and $name in both statements above. Passing the texts as parameters
// means a quote inside a name cannot alter the statement.
ParamMap key_params(std::string_view recipe, std::string_view name) {
  ParamMap params;
  params.emplace("recipe", Value::string(recipe));
  params.emplace("name", Value::string(name));
  return params;
}

}  // namespace

// Describes a query without parameters: nothing is declared and additional properties are off, so
// only an empty object fits.
nlohmann::json default_recipe_parameters() {
  return nlohmann::json{{"type", "object"},
                        {"properties", nlohmann::json::object()},
                        {"required", nlohmann::json::array()},
                        {"additionalProperties", false}};
}

// Both callers hold a read pin around this call, so the separate property reads happen under one
// pin.
RecipeRecord recipe_from_node(const DirGraph& graph, std::uint32_t node) {
  RecipeRecord out;
  out.recipe = text_property(graph, node, "recipe");
  out.name = text_property(graph, node, "name");
  out.description = text_property(graph, node, "description");
  std::optional<Value> parameters = stored_property(graph, node, "parameters");
  // A node without the property yields JSON null, not the default document.
  out.parameters = parameters ? value_to_json(*parameters) : nlohmann::json();
  out.cypher = text_property(graph, node, "cypher");
  out.recipe_description = text_property(graph, node, "recipe_description");
  std::string tool = text_property(graph, node, "tool");
  // Empty text stands for "no tool", the counterpart of what recipe_set writes.
  if (!tool.empty()) out.tool = std::move(tool);
  return out;
}

RecipeRecord recipe_get(const DirGraph& graph, std::string_view recipe, std::string_view name) {
  PinGuard pin = graph.backend.pin_reads();
  if (std::optional<std::uint32_t> node = find_recipe_node(graph, recipe, name)) {
    return recipe_from_node(graph, *node);
  }
  // The message names the pair as one quoted text, such as "sales/top" for recipe sales and name
  // top.
  throw EngineError::node_not_found(std::string(kRecipeNodeType),
                                    debug_quote(fmt::format("{}/{}", recipe, name)));
}

std::vector<RecipeRecord> recipe_list(const DirGraph& graph) {
  PinGuard pin = graph.backend.pin_reads();
  std::vector<RecipeRecord> out;
  for (std::uint32_t node : store_nodes(graph, kRecipeNodeType)) out.push_back(recipe_from_node(graph, node));
  // Sorts by recipe, then name, comparing bytes, so "B" comes before "a". Records with an equal
  // pair keep the order in which store_nodes gave them.
  std::stable_sort(out.begin(), out.end(), [](const RecipeRecord& a, const RecipeRecord& b) {
    if (a.recipe != b.recipe) return a.recipe < b.recipe;
    return a.name < b.name;
  });
  return out;
}

// Throws on the first fault, so a record with several shows one at a time. Names and blank texts
// are tested before the statement is classified.
void recipe_validate(const RecipeRecord& record) {
  if (auto problem = identifier_check("recipe", record.recipe)) {
    throw EngineError::invalid_argument(std::move(*problem));
  }
  if (auto problem = identifier_check("query", record.name)) {
    throw EngineError::invalid_argument(std::move(*problem));
  }
  if (blank_text(record.description)) {
    throw EngineError::invalid_argument(
        "description",
        "a non-empty description — it is what an agent reads before calling the query", "empty");
  }
  if (blank_text(record.recipe_description)) {
    throw EngineError::invalid_argument(
        "recipe_description",
        "a non-empty group description — the catalogue requires one per recipe", "empty");
  }
  if (blank_text(record.cypher)) {
    throw EngineError::invalid_argument("cypher", "a non-empty Cypher statement", "empty");
  }
  if (record.tool) {
    if (auto problem = tool_name_check(*record.tool)) {
      throw EngineError::invalid_argument(std::move(*problem));
    }
  }
  // Only the failure message matters here; the built query is dropped, and recipe_set stores the
  // record's own fields.
  auto built = catalog_query_build(record.name, record.description, record.cypher,
                                   record.parameters, record.tool);
  if (auto* message = std::get_if<std::string>(&built)) {
    throw EngineError::invalid_argument(std::move(*message));
  }
}

// Returns true when the pair was already stored and false when it is new. Validation comes before
// the read-only test, so an invalid record reports its own fault even on a read-only graph.
bool recipe_set(DirGraph& graph, const RecipeRecord& record, bool read_only) {
  recipe_validate(record);
  if (read_only) throw EngineError::invalid_argument(std::string(kRecipeReadOnlyText));
  bool existed = false;
  {
    // Existence has to be read before the write, since after the MERGE the node would be found in
    // either case. The block ends the pin before run_store_write starts.
    PinGuard pin = graph.backend.pin_reads();
    existed = find_recipe_node(graph, record.recipe, record.name).has_value();
  }
  std::vector<PropEntry> props;
  props.push_back({"cypher", Value::string(record.cypher)});
  props.push_back({"description", Value::string(record.description)});
  props.push_back({"name", Value::string(record.name)});
  props.push_back({"parameters", value_from_json(record.parameters)});
  props.push_back({"recipe", Value::string(record.recipe)});
  props.push_back({"recipe_description", Value::string(record.recipe_description)});
  // An absent tool is written as empty text on purpose: if the key were left out, += would keep
  // the tool of an earlier version, and the recipe would still carry it.
  props.push_back({"tool", Value::string(record.tool.value_or(std::string()))});
  ParamMap params = key_params(record.recipe, record.name);
  // The props repeat recipe and name with the same values as the merge keys, so SET leaves the
  // node's identity unchanged.
  params.emplace("props", Value::map(PropMap::from_entries(std::move(props))));
  run_store_write(graph, kMergeRecipe, params);
  return existed;
}

bool recipe_delete(DirGraph& graph, std::string_view recipe, std::string_view name,
                   bool read_only) {
  // Refused before the lookup, so a read-only graph throws even when the pair does not exist.
  if (read_only) throw EngineError::invalid_argument(std::string(kRecipeReadOnlyText));
  {
    PinGuard pin = graph.backend.pin_reads();
    // Without a match no write statement runs at all.
    if (!find_recipe_node(graph, recipe, name)) return false;
  }
  run_store_write(graph, kDeleteRecipe, key_params(recipe, name));
  return true;
}

}  // namespace tovlex::recipes
