// The recipe tools' handlers: list_recipe_queries, run_recipe_query and the per-query tools, and
// the run of one recipe query behind them.
//
// Every answer is a tool result holding one of the recipe records (wire.h); a bad request, an
// unknown name, invalid variables, a missing or stale graph, a failed or oversized query all
// come back as an error envelope, never as a protocol error, and a refused call runs nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/recipes/catalog.h"
#include "mcp_server/recipes/wire.h"
#include "mcp_server/tools/cypher_query.h"
#include "mcp_server/tools/state.h"
#include "quillet/server/mcp_server.h"

namespace tovlex::mcp_server {

// More rows than this are refused whole rather than cut.
inline constexpr std::uint64_t kRecipeRowLimit = 200;

// What a run needs of the served graph. The Cypher context gives the refresh, the read lock
// around one read, the value codecs and the parallel switch (its CSV status is not used: a
// recipe query cannot ask for CSV).
struct RecipeRunContext {
  std::shared_ptr<const CypherToolContext> cypher;
  // The failure of the served workspace's last rebuild while it is still the current one.
  std::function<std::optional<LastRebuildFailure>()> rebuild_failure;
};

std::shared_ptr<const RecipeRunContext> served_recipe_context(const GraphState& state);

// The listing: every recipe compactly, or the one named recipe with its queries.
ListRecipeQueriesOutput list_recipe_queries(const recipes::RecipeCatalog& catalogue,
                                            const ListRecipeQueriesArgs& args);

// The run of one query: look-ups, defaults, validation, conversion, refresh, the stale-graph
// and no-graph checks, the read-only run under the read lock and the row limit.
RunRecipeQueryOutput run_recipe_query(const RecipeRunContext& ctx,
                                      const recipes::RecipeCatalog& catalogue,
                                      const RunRecipeQueryArgs& args);

// The handlers over a call's arguments. `raw_line`, when the call came through the stdio
// transport, is the request's text, in which a repeated argument key can still be seen.
quillet::ToolResult list_recipe_queries_handler(const recipes::RecipeCatalog& catalogue,
                                                const std::optional<Json>& arguments,
                                                const std::string* raw_line = nullptr);
quillet::ToolResult run_recipe_query_handler(const RecipeRunContext& ctx,
                                             const recipes::RecipeCatalog& catalogue,
                                             const std::optional<Json>& arguments,
                                             const std::string* raw_line = nullptr);
// A per-query tool: the arguments are the variables, whatever their keys.
quillet::ToolResult recipe_query_tool_handler(const RecipeRunContext& ctx,
                                              const recipes::RecipeCatalog& catalogue,
                                              const std::string& recipe, const std::string& query,
                                              const std::optional<Json>& arguments);

}  // namespace tovlex::mcp_server
