/*
 * Registers the recipe tools on a server: a tool of its own for each query that names one, when
 * that option is on, then a listing tool and a running tool for the catalogue as a whole. Name
 * checks come before the first insertion. The handlers hold the catalogue by shared pointer, so it
 * lives as long as they do. One catalogue block serves both general tools: its text goes into the
 * running tool's description, and its variant decides what the listing tool says about that text.
 */
#include "mcp_server/recipes/registration.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "mcp_server/raw_query_routes.h"
#include "mcp_server/recipes/routes.h"
#include "mcp_server/recipes/wire.h"
#include "quillet/error.h"

namespace tovlex::mcp_server {

namespace recipe_registration_internal {
namespace {

constexpr std::string_view kListName = "list_recipe_queries";
constexpr std::string_view kRunName = "run_recipe_query";

constexpr std::string_view kRunBase =
    "Run one exact, boot-validated, read-only Cypher recipe query with strictly validated "
    "variables. Returns all rows up to the MCP payload limit or a structured error; use "
    "cypher_query for unmatched or broader questions.";

constexpr std::string_view kVariablesEnumDescription =
    "Variables for the chosen query, as named in the catalogue block in this tool's description. "
    "Required even for a parameter-free query (pass `{}`).";

// Names gathered while the checks run, so that the insertion loop need not consult the option or
// walk the catalogue again.
struct PerQueryTool {
  std::string tool;
  std::string recipe;
  std::string query;
};

// Hints to the client under MCP; they describe the tools but enforce nothing.
Json read_only_annotations() {
  return Json{{"readOnlyHint", true},
              {"destructiveHint", false},
              {"idempotentHint", true},
              {"openWorldHint", false}};
}

Json definition(std::string_view name, std::string description, Json input, Json output) {
  return Json{{"name", name},
              {"description", std::move(description)},
              {"inputSchema", std::move(input)},
              {"outputSchema", std::move(output)},
              {"annotations", read_only_annotations()}};
}

// Null when the call carries no raw line. Otherwise the pointer is borrowed from the request's
// extensions and must not be kept after the call.
const std::string* raw_line_of(const quillet::RequestContext& rc) {
  const RawRequestLine* raw = rc.extensions == nullptr ? nullptr : rc.extensions->get<RawRequestLine>();
  return raw != nullptr && raw->text ? raw->text.get() : nullptr;
}

// Returns a phrase for the error message, or an empty string when the name is free. The two fixed
// names are tested first because they are not registered yet when this runs, so the server lookup
// alone would let a query claim them.
std::string owner_text(const quillet::McpServer& server, const std::string& tool,
                       const RecipeCatalogSettings& options) {
  if (tool == kListName || tool == kRunName) return "the recipe catalogue's own fixed route";
  if (!server.tool_definition(tool)) return {};
  // Asked only once the server is known to have the tool, so a manifest name that was not
  // registered does not count as taken.
  const bool manifest = std::find(options.manifest_tools.begin(), options.manifest_tools.end(),
                                  tool) != options.manifest_tools.end();
  return manifest ? "a manifest `tools:` entry"
                  : "an already-registered tool \xe2\x80\x94 a built-in or a downstream domain tool";
}

}  // namespace
}  // namespace recipe_registration_internal

using namespace recipe_registration_internal;

// Adds the enum to an existing property or replaces the one it has. A missing property is left
// missing: looking it up with find avoids the entry that operator[] would create.
void set_property_enum(Json& properties, std::string_view name, const std::vector<std::string>& values) {
  if (!properties.is_object()) return;
  const auto found = properties.find(name);
  if (found == properties.end() || !found->is_object()) return;
  (*found)["enum"] = values;
}

// The sentence has to agree with the text that run_recipe_query's description carries, so the
// variant passed in must come from the same block.
std::string list_recipe_queries_description(CatalogueBlockVariant variant) {
  std::string_view sentence;
  switch (variant) {
    case CatalogueBlockVariant::Full:
      sentence =
          "The routing is already in run_recipe_query's description; call this only for a recipe "
          "not listed there.";
      break;
    case CatalogueBlockVariant::Shortened:
      sentence =
          "run_recipe_query's description carries every query's name and parameters, with "
          "descriptions shortened to fit; call this for the full description of a query before "
          "using it.";
      break;
    case CatalogueBlockVariant::NamesOnly:
      sentence =
          "run_recipe_query's description lists the `recipe.query` names only; call this for "
          "their descriptions and parameter schemas.";
      break;
  }
  return fmt::format(
      "List the boot-validated Cypher recipe catalog. Omit `recipe` for compact recipe summaries; "
      "provide it to inspect that recipe's named queries and parameter schemas. {}",
      sentence);
}

std::string run_recipe_query_description(std::string_view block) {
  return fmt::format("{}\n\n{}", kRunBase, block);
}

// Returns the number of tools registered: 0 for a null or empty catalogue, otherwise the two
// general tools plus the per-query ones, so 5 when three queries have their own tool. A name
// conflict throws quillet::Error.
std::size_t recipe_tools(quillet::McpServer& server, const GraphState& state,
                         std::shared_ptr<const recipes::RecipeCatalog> catalogue,
                         const RecipeCatalogSettings& options) {
  if (!catalogue || catalogue->empty()) return 0;

  // Every check runs before the first route goes in, so a refused boot leaves no recipe route.
  std::vector<PerQueryTool> per_query;
  if (options.recipe_tools) {
    auto claimed = recipes::catalog_tool_names_check(*catalogue);
    // The string alternative of the result is the failure message. This check looks at the
    // catalogue alone; clashes with the server's tools are looked for further down.
    if (auto* failure = std::get_if<std::string>(&claimed)) throw quillet::Error(*failure);
    for (const auto& [recipe, group] : *catalogue) {
      for (const auto& [name, query] : group.queries) {
        // A query without a tool name gets no route of its own and stays reachable through
        // run_recipe_query.
        if (query.tool) per_query.push_back({*query.tool, recipe, name});
      }
    }
  }
  // Collects both fixed names before throwing, so one message can report two conflicts.
  std::vector<std::string_view> taken;
  for (std::string_view name : {kListName, kRunName}) {
    if (server.tool_definition(name)) taken.push_back(name);
  }
  if (!taken.empty()) {
    throw quillet::Error(fmt::format("Cypher recipe routes conflict with already-registered tool(s): {}",
                                     fmt::join(taken, ", ")));
  }
  for (const PerQueryTool& t : per_query) {
    const std::string owner = owner_text(server, t.tool, options);
    if (owner.empty()) continue;
    throw quillet::Error(fmt::format(
        "recipe query {}.{} asks to be served as tool {}, a name already owned by {}: rename the "
        "query's `tool:`, or drop it and reach the query through run_recipe_query",
        t.recipe, t.query, t.tool, owner));
  }

  // Built once, after the checks, and shared by the per-query handlers and the run handler.
  const std::shared_ptr<const RecipeRunContext> ctx = served_recipe_context(state);

  for (const PerQueryTool& t : per_query) {
    // The names were read from this same const catalogue above, so neither lookup can miss.
    const recipes::CatalogQuery& query = catalogue->at(t.recipe).queries.at(t.query);
    const Json& schema = query.parameters.document;
    // Recipe and query names are captured by value because per_query is gone once this function
    // returns, while the handler stays in the server.
    quillet::ToolHandler handler = [ctx, catalogue, recipe = t.recipe, name = t.query](
                                       const quillet::ToolCall& call, quillet::RequestContext&) {
      return recipe_query_tool_handler(*ctx, *catalogue, recipe, name, call.arguments);
    };
    server.insert_tool(quillet::RegisteredTool{
        definition(t.tool, query.description, schema.is_object() ? schema : Json::object(),
                   *run_recipe_query_output_schema()),
        std::move(handler)});
    // Must follow the insertion, since wrapping an unregistered name does nothing. The arguments
    // object of a per-query tool holds the variables directly, so the checked path ends at
    // "arguments".
    wrap_raw_query_route(server, t.tool, {"params", "arguments"});
  }

  // Chosen before either general tool is inserted, because the listing tool's description already
  // depends on the variant.
  const CatalogueBlock block =
      choose_catalogue_block(*catalogue, options.block_budget, options.description_budget);

  quillet::ToolHandler list_handler = [catalogue](const quillet::ToolCall& call,
                                                  quillet::RequestContext& rc) {
    return list_recipe_queries_handler(*catalogue, call.arguments, raw_line_of(rc));
  };
  server.insert_tool(quillet::RegisteredTool{
      definition(kListName, list_recipe_queries_description(block.variant),
                 *list_recipe_queries_input_schema(), *list_recipe_queries_output_schema()),
      std::move(list_handler), /*refuses_repeated_arguments=*/true});

  // A copy, so the names added below stay out of the schema the function returns.
  Json input = *run_recipe_query_input_schema();
  std::vector<std::string> recipe_names;
  std::vector<std::string> query_names;
  for (const auto& [recipe, group] : *catalogue) {
    recipe_names.push_back(recipe);
    for (const auto& [name, query] : group.queries) {
      // Two recipes may each have a query of the same name; it is listed once, in order of first
      // appearance. The recipe and query enums are independent, so a recipe paired with another
      // recipe's query still satisfies the schema.
      if (std::find(query_names.begin(), query_names.end(), name) == query_names.end()) {
        query_names.push_back(name);
      }
    }
  }
  // If the schema object had no properties, operator[] would add a null here, which
  // set_property_enum and the test below both pass over.
  Json& properties = input["properties"];
  set_property_enum(properties, "recipe", recipe_names);
  set_property_enum(properties, "query", query_names);
  if (properties.is_object()) {
    const auto variables = properties.find("variables");
    if (variables != properties.end() && variables->is_object()) {
      (*variables)["description"] = kVariablesEnumDescription;
    }
  }
  quillet::ToolHandler run_handler = [ctx, catalogue](const quillet::ToolCall& call,
                                                      quillet::RequestContext& rc) {
    return run_recipe_query_handler(*ctx, *catalogue, call.arguments, raw_line_of(rc));
  };
  server.insert_tool(quillet::RegisteredTool{
      definition(kRunName, run_recipe_query_description(block.text), std::move(input),
                 *run_recipe_query_output_schema()),
      std::move(run_handler), /*refuses_repeated_arguments=*/true});
  // Here the variables sit one level deeper than in a per-query tool, beside "recipe" and "query",
  // so the path goes on to "variables" and the other two stay outside the number check.
  wrap_raw_query_route(server, kRunName, {"params", "arguments", "variables"});

  return 2 + per_query.size();
}

}  // namespace tovlex::mcp_server
