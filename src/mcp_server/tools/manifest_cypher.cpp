#include "mcp_server/tools/manifest_cypher.h"

#include <nlohmann/json.hpp>

#include "engine/recipes/arguments.h"
#include "mcp_server/recipes/wire.h"
#include "quillet/response_budget.h"
#include "quillet/server/jsonrpc.h"

namespace tovlex::mcp_server {

std::vector<std::pair<std::string, Json>> schema_property_defaults(const Json& input_schema) {
  std::vector<std::pair<std::string, Json>> defaults;
  if (!input_schema.is_object()) return defaults;
  const auto properties = input_schema.find("properties");
  if (properties == input_schema.end() || !properties->is_object()) return defaults;
  // nlohmann's object keeps its members sorted by key, so this walk is in key order.
  for (const auto& [name, property] : properties->items()) {
    if (!property.is_object()) continue;
    const auto value = property.find("default");
    if (value != property.end()) defaults.emplace_back(name, *value);
  }
  return defaults;
}

std::variant<CypherToolAnswer, std::string> run_manifest_cypher_tool(const CypherToolContext& ctx,
                                                                     std::string_view query,
                                                                     const Json& params) {
  // Converted before anything else: a parameter that cannot be taken exactly must not run a
  // query with some other value.
  auto converted = cypher_params_from_args(params);
  if (auto* failure = std::get_if<std::string>(&converted)) return std::move(*failure);
  const ParamMap& map = std::get<ParamMap>(converted);

  if (ctx.refresh_before_tool) ctx.refresh_before_tool();
  std::variant<CypherToolAnswer, std::string> answer = std::string();
  ctx.read_active_graph([&](const ActiveGraphRead* active) {
    if (active == nullptr || active->graph == nullptr) {
      answer = std::string(kNoActiveGraphText);
      return;
    }
    CypherReadOptions options;
    options.embedder = active->embedder;
    options.value_codecs = ctx.value_codecs;
    options.parallel = ctx.parallel;
    options.write_refusal = kManifestToolWriteRefusalText;
    options.writable_road = kReadToolRefreshRoad;
    answer = run_cypher_tool(*active, query, map, options, ctx.csv_status);
  });

  // The warning goes with failures too: a query that fails on a stale graph may well be
  // answered once the graph is rebuilt.
  const std::optional<std::string> warning =
      ctx.served_file_warning ? ctx.served_file_warning() : std::nullopt;
  if (warning) {
    if (auto* error = std::get_if<std::string>(&answer)) {
      *error += "\n\n" + *warning;
    } else {
      CypherToolAnswer& ok = std::get<CypherToolAnswer>(answer);
      ok.text += "\n\n" + *warning;
      ok.envelope.identity.rebuild_warning = *warning;
    }
  }
  return answer;
}

quillet::ToolResult declared_cypher_tool_call(const CypherToolHandler& handler,
                                              const std::optional<Json>& arguments) {
  Json params = arguments && arguments->is_object() ? *arguments : Json::object();
  const quillet::jsonrpc::ReleasedOnExit release_params{params};
  for (const auto& [name, value] : handler.defaults) {
    if (!params.contains(name)) params[name] = value;
  }
  if (handler.schema) {
    const std::vector<recipes::ParamError> issues = recipes::recipe_arguments_validate(*handler.schema, params);
    if (!issues.empty()) {
      // The manifest's `tools:` list stands where a recipe would: the record names the tool.
      const RecipeRequestIdentity identity{"tools", handler.name, false, params};
      return quillet::ToolResult{recipe_tool_result(
          RunRecipeQueryOutput{invalid_variables_error(identity, handler.query, issues)})};
    }
  }
  auto answer = run_manifest_cypher_tool(*handler.context, handler.query, params);
  if (auto* error = std::get_if<std::string>(&answer)) {
    return quillet::ToolResult{quillet::text_tool_result_json(std::move(*error), true)};
  }
  const CypherToolAnswer& ok = std::get<CypherToolAnswer>(answer);
  return quillet::ToolResult{cypher_success_result(ok.text, ok.envelope)};
}

quillet::ToolResult CypherToolHandler::operator()(const quillet::ToolCall& call,
                                                  quillet::RequestContext& /*ctx*/) const {
  return declared_cypher_tool_call(*this, call.arguments);
}

Json manifest_cypher_input_schema(const std::optional<Json>& parameters) {
  Json schema = parameters && parameters->is_object() ? *parameters : Json{{"properties", Json::object()}};
  if (!schema.contains("type")) schema["type"] = "object";
  return schema;
}

Json manifest_cypher_tool_definition(const std::string& name,
                                     const std::optional<std::string>& description,
                                     const Json& input_schema) {
  Json definition = Json::object();
  definition["name"] = name;
  if (description) definition["description"] = *description;
  definition["inputSchema"] = input_schema;
  definition["outputSchema"] = *cypher_result_output_schema();
  return definition;
}

}  // namespace tovlex::mcp_server
