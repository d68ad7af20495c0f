/*
 * Turns decoded tool-call arguments into recipe answers and wraps them as tool results. The
 * handlers decode the arguments, then call the listing or the run. The run works on one filled map
 * of variables, which is validated, converted to Cypher parameters and echoed in answers that ask
 * for it. The argument checks come before the refresh, and the refresh before the rebuild-failure
 * check, so a refused request costs no graph work and the failure consulted is the latest. The
 * graph is read only inside the callback given to read_active_graph.
 */
#include "mcp_server/recipes/routes.h"

#include <cmath>

#include "engine/param/json_params.h"
#include "engine/param/raw_json.h"
#include "engine/recipes/arguments.h"
#include "mcp_server/time_texts.h"
#include "quillet/server/jsonrpc.h"

namespace tovlex::mcp_server {

namespace recipe_routes_internal {
namespace {

const std::vector<std::string>& arguments_path() {
  static const std::vector<std::string> path = {"params", "arguments"};
  return path;
}

// The parsed object can no longer show that a key came twice, so the raw request text is searched
// instead. Without that text the result is empty and the decoders skip their duplicate check.
std::optional<std::string> repeated_argument(const std::string* raw_line) {
  if (raw_line == nullptr) return std::nullopt;
  return find_repeated_key(*raw_line, arguments_path());
}

// The switch has no default label, which lets a compiler warn when an enumerator is added. A bad
// tagged value leaves it through break and gets the final return.
recipes::ArgumentConversionProblem conversion_problem(ParamDecodeKind kind) {
  switch (kind) {
    case ParamDecodeKind::IntegerOutOfRange: return recipes::ArgumentConversionProblem::IntegerRange;
    case ParamDecodeKind::FloatOutOfRange: return recipes::ArgumentConversionProblem::FloatRange;
    case ParamDecodeKind::InvalidTaggedValue: break;
  }
  return recipes::ArgumentConversionProblem::TaggedPayload;
}

// The path of the first float that is not finite, in the parameter path syntax. A JSON reader
// may hand over an infinity for a literal such as 1e999, which no query parameter can hold.
std::optional<std::string> non_finite_float(const Json& value, const std::string& path) {
  // Integers are not floats here and fall through to the final return as acceptable. The walk is
  // depth first and stops at the first hit, so a single path is reported even when several values
  // are infinite.
  if (value.is_number_float()) {
    if (std::isfinite(value.get<double>())) return std::nullopt;
    return path;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Each element extends its own copy of the path. Appending to a shared string would leave
      // the previous sibling's index in the next path.
      std::string at = path;
      append_path_index(at, i);
      if (auto found = non_finite_float(value[i], at)) return found;
    }
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      std::string at = path;
      append_path_key(at, key);
      if (auto found = non_finite_float(member, at)) return found;
    }
  }
  return std::nullopt;
}

// The answer of a read that ran: the rows, or the refusal of too many of them.
RunRecipeQueryOutput read_answer(const RecipeRequestIdentity& identity, std::string_view cypher,
                                 const session::ExecuteOutcome& outcome) {
  const cypher::QueryResult& result = outcome.result;
  const std::uint64_t rows = result.rows.size();
  // The limit is inclusive: 200 rows are returned, 201 are refused. The test comes before any row
  // is converted to JSON, so an oversized result is not serialised first.
  if (rows > kRecipeRowLimit) {
    return result_limit_exceeded_error(identity, cypher, rows, kRecipeRowLimit);
  }
  RunRecipeQuerySuccess success;
  success.recipe = identity.recipe;
  success.query = identity.query;
  success.result.columns = result.columns;
  success.result.rows = cli::agent_response::result_rows_json(result);
  success.result.row_count = rows;
  if (result.diagnostics) {
    success.result.diagnostics = cli::agent_response::query_diagnostics_json(*result.diagnostics);
  }
  // The echoed parameters are the variables after defaults were filled in, so they can hold more
  // keys than the caller sent.
  if (identity.include_cypher) {
    success.cypher = std::string(cypher);
    success.parameters = identity.variables;
  }
  return success;
}

quillet::ToolResult answer(const RunRecipeQueryOutput& output) {
  return quillet::ToolResult{recipe_tool_result(output)};
}

}  // namespace
}  // namespace recipe_routes_internal

using namespace recipe_routes_internal;

std::shared_ptr<const RecipeRunContext> served_recipe_context(const GraphState& state) {
  auto ctx = std::make_shared<RecipeRunContext>();
  ctx->cypher = served_cypher_tool_context(state, CsvHttpStatus{});
  // The state is captured by value because the callable is kept in the context and may run after
  // the caller's reference has gone.
  ctx->rebuild_failure = [state] { return state.last_rebuild_failure(); };
  return ctx;
}

ListRecipeQueriesOutput list_recipe_queries(const recipes::RecipeCatalog& catalogue,
                                            const ListRecipeQueriesArgs& args) {
  ListRecipeQueriesSuccess success;
  if (!args.recipe) {
    for (const auto& [name, group] : catalogue) {
      // The empty last member marks a compact entry; to_json then leaves out "queries" altogether,
      // while the count is still given.
      success.recipes.push_back({name, group.description, group.queries.size(), std::nullopt});
    }
    return success;
  }
  const auto found = catalogue.find(*args.recipe);
  if (found == catalogue.end()) return unknown_recipe_error(*args.recipe);
  std::vector<RecipeQuerySummary> queries;
  for (const auto& [name, query] : found->second.queries) {
    // A parameters document that is not a JSON object is listed as an empty object, so clients
    // find an object there in either case.
    const Json& schema = query.parameters.document;
    queries.push_back({name, query.description, schema.is_object() ? schema : Json::object()});
  }
  // Members of a braced list are evaluated left to right, so the count is taken before the vector
  // is moved. Swapping the two would report the size of a moved-from vector.
  success.recipes.push_back(
      {found->first, found->second.description, queries.size(), std::move(queries)});
  return success;
}

RunRecipeQueryOutput run_recipe_query(const RecipeRunContext& ctx,
                                      const recipes::RecipeCatalog& catalogue,
                                      const RunRecipeQueryArgs& args) {
  // Both look-ups come before the identity is built. Their errors carry only names, since there is
  // no stored Cypher to echo until a query has been found.
  const auto recipe = catalogue.find(args.recipe);
  if (recipe == catalogue.end()) return unknown_recipe_error(args.recipe);
  const auto found = recipe->second.queries.find(args.query);
  if (found == recipe->second.queries.end()) return unknown_query_error(args.recipe, args.query);
  const recipes::CatalogQuery& query = found->second;

  // From here on the variables are the filled map: validated, bound and reported as such.
  RecipeRequestIdentity identity{args.recipe, args.query, args.include_cypher, args.variables};
  // A run that fails for want of memory must not need more to free the variables.
  const quillet::jsonrpc::ReleasedOnExit release_variables{identity.variables};
  // Defaults go in before validation; otherwise a required variable that the schema can supply
  // itself would be reported as missing.
  recipes::recipe_arguments_fill_defaults(query.parameters.schema, identity.variables);
  const std::vector<recipes::ParamError> issues =
      recipes::recipe_arguments_validate(query.parameters.schema, identity.variables);
  if (!issues.empty()) return invalid_variables_error(identity, query.cypher, issues);
  if (auto at = non_finite_float(identity.variables, "$")) {
    return invalid_variables_error(
        identity, query.cypher,
        recipes::recipe_argument_conversion_error(*at, recipes::ArgumentConversionProblem::FloatRange));
  }
  // The schema's root is an object type, so a map that passed validation is an object.
  auto converted = params_from_json(identity.variables);
  // Validation against the schema does not rule out a conversion failure, such as an integer out
  // of range. The failure is reported as invalid variables with the path at which it arose.
  if (auto* failure = std::get_if<ParamDecodeError>(&converted)) {
    return invalid_variables_error(
        identity, query.cypher,
        recipes::recipe_argument_conversion_error(failure->path, conversion_problem(failure->kind)));
  }
  const ParamMap& params = std::get<ParamMap>(converted);

  if (ctx.cypher->refresh_before_tool) ctx.cypher->refresh_before_tool();
  // Rows of the graph a failed rebuild left behind would look current; none are given.
  if (ctx.rebuild_failure) {
    if (const std::optional<LastRebuildFailure> failed = ctx.rebuild_failure()) {
      return stale_graph_error(identity, query.cypher,
                               StaleGraphFailure{failed->error, utc_timestamp(failed->failed_at),
                                                 failed->failures, failed->keeps_failing});
    }
  }

  // Filled by the callback below, in each of its branches. The dereference at the end therefore
  // relies on read_active_graph having run the callback by the time it returns.
  std::optional<RunRecipeQueryOutput> out;
  ctx.cypher->read_active_graph([&](const ActiveGraphRead* active) {
    if (active == nullptr || active->graph == nullptr) {
      out = no_active_graph_error(identity, query.cypher);
      return;
    }
    CypherReadOptions options;  // the server's default deadline
    options.embedder = active->embedder;
    options.value_codecs = ctx.cypher->value_codecs;
    options.parallel = ctx.cypher->parallel;
    options.writable_road = kReadToolRefreshRoad;
    auto ran = execute_read_cypher(*active->graph, query.cypher, params, options);
    if (auto* failure = std::get_if<CypherToolError>(&ran)) {
      // A refusal to run a query that is not read-only gets its own fixed cause; other failures
      // are classified from the engine error.
      if (failure->kind == CypherToolError::Kind::ReadOnlyRefusal) {
        out = query_failed_error(identity, query.cypher, not_read_only_cause());
      } else {
        // When the failure carries no structured error, its message is wrapped as a Cypher
        // execution error, so query_failure_cause has a single input type to classify.
        const EngineError error = failure->error.value_or(EngineError::cypher_execution(failure->message));
        out = query_failed_error(identity, query.cypher, query_failure_cause(error));
      }
      return;
    }
    // The rows are turned into JSON here, while the callback is still running, because the outcome
    // lives only in this scope.
    out = read_answer(identity, query.cypher, std::get<session::ExecuteOutcome>(ran));
  });
  return std::move(*out);
}

quillet::ToolResult list_recipe_queries_handler(const recipes::RecipeCatalog& catalogue,
                                                const std::optional<Json>& arguments,
                                                const std::string* raw_line) {
  auto args = decode_list_recipe_queries_args(arguments, repeated_argument(raw_line));
  if (auto* reason = std::get_if<std::string>(&args)) {
    return quillet::ToolResult{recipe_tool_result(ListRecipeQueriesOutput{invalid_request_error(*reason)})};
  }
  return quillet::ToolResult{
      recipe_tool_result(list_recipe_queries(catalogue, std::get<ListRecipeQueriesArgs>(args)))};
}

quillet::ToolResult run_recipe_query_handler(const RecipeRunContext& ctx,
                                             const recipes::RecipeCatalog& catalogue,
                                             const std::optional<Json>& arguments,
                                             const std::string* raw_line) {
  auto args = decode_run_recipe_query_args(arguments, repeated_argument(raw_line));
  if (auto* reason = std::get_if<std::string>(&args)) {
    return answer(invalid_request_error(*reason));
  }
  RunRecipeQueryArgs& run = std::get<RunRecipeQueryArgs>(args);
  // `run` refers into `args`, and the guard is declared after both. Locals are destroyed in
  // reverse order, so the variables are released before the destructor of `args` runs.
  const quillet::jsonrpc::ReleasedOnExit release_variables{run.variables};
  return answer(run_recipe_query(ctx, catalogue, run));
}

quillet::ToolResult recipe_query_tool_handler(const RecipeRunContext& ctx,
                                              const recipes::RecipeCatalog& catalogue,
                                              const std::string& recipe, const std::string& query,
                                              const std::optional<Json>& arguments) {
  // include_cypher is not set here and keeps the default of the struct. An argument with that name
  // is an ordinary variable of the query, and so are "recipe" and "query".
  RunRecipeQueryArgs args;
  args.recipe = recipe;
  args.query = query;
  // Absent and null arguments both mean no variables. Any other value is passed on unchanged, even
  // one that is not an object, and is left to the schema validation in run_recipe_query.
  args.variables = arguments && !arguments->is_null() ? *arguments : Json::object();
  const quillet::jsonrpc::ReleasedOnExit release_variables{args.variables};
  return answer(run_recipe_query(ctx, catalogue, args));
}

}  // namespace tovlex::mcp_server
