// The Cypher tools a manifest declares under `tools:`: a named tool whose arguments are the
// parameters of one fixed query.
//
// Each tool keeps the defaults of its declared parameters. A call fills in every default the
// caller did not pass (a passed value wins, null included), then runs the query on the read
// road of `cypher_query` against the served graph and answers the Cypher result envelope. All
// manifest Cypher tools of one server share a single query context.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/recipes/param_schema.h"
#include "mcp_server/tools/cypher_query.h"
#include "quillet/server/mcp_server.h"

namespace tovlex::mcp_server {

// The (property name, default) pairs of an input schema's "properties", in key order: every
// property whose schema is an object with a "default" member, that default copied whole (null
// too). Empty when "properties" is missing or not an object.
std::vector<std::pair<std::string, Json>> schema_property_defaults(const Json& input_schema);

// Runs one manifest tool's query with `params` (a JSON object) as its parameters: the parameter
// conversion (a failure ends the call before anything runs), the refresh of the served graph,
// the read under the served graph's lock ("No active graph ..." when none is served), then the
// served file's staleness warning. Answers the text and envelope, or the error text.
std::variant<CypherToolAnswer, std::string> run_manifest_cypher_tool(const CypherToolContext& ctx,
                                                                     std::string_view query,
                                                                     const Json& params);

// The handler of one manifest Cypher tool.
struct CypherToolHandler {
  std::string query;
  std::vector<std::pair<std::string, Json>> defaults;
  std::shared_ptr<const CypherToolContext> context;
  // The tool's name and its parsed input schema: arguments that do not match it are refused
  // with the typed "invalid_variables" record the recipe tools answer, before anything runs.
  // The registration always sets it (the manifest reader refuses a schema it could not read);
  // a handler built without one does not check its arguments.
  std::string name;
  std::shared_ptr<const recipes::ParamSchema> schema;

  quillet::ToolResult operator()(const quillet::ToolCall& call, quillet::RequestContext& ctx) const;
};

// The call step of a manifest Cypher tool: the arguments (absent: an empty object) completed with
// the defaults the caller left out, the query run with them, and an error text turned into an
// error result with one text block.
quillet::ToolResult declared_cypher_tool_call(const CypherToolHandler& handler,
                                              const std::optional<Json>& arguments);

// The input schema a manifest Cypher tool publishes: its `parameters` (an empty object schema
// when absent), with the root "type": "object" every tool's input schema carries.
Json manifest_cypher_input_schema(const std::optional<Json>& parameters);

// The tool definition of a manifest Cypher tool: its name, its description when given, the
// input schema and the envelope's output schema.
Json manifest_cypher_tool_definition(const std::string& name,
                                     const std::optional<std::string>& description,
                                     const Json& input_schema);

}  // namespace tovlex::mcp_server
