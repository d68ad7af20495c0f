#include "mcp_server/tools_allow.h"

#include <set>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quillet/error.h"
#include "quillet/server/logging.h"

namespace tovlex::mcp_server {
namespace {

constexpr std::string_view kToolsAllowTarget = "tovlex_mcp_server::tools_allow";

// In the order they are checked.
constexpr std::string_view kFixedRecipeRoutes[] = {"list_recipe_queries", "run_recipe_query"};

// The names of the registered tools. tools/list is the server's one public enumeration; it
// also lists the response-expansion tool, which is generated at listing time and is no route
// of the table, so only names that have a route are kept.
std::vector<std::string> registered_tool_names(quillet::McpServer& server) {
  quillet::jsonrpc::Request request;
  request.method = "tools/list";
  quillet::RequestContext context;
  const quillet::jsonrpc::Outcome listed = server.handle_request(request, context);
  // A listing that fails would leave every tool in place: the list must not be half-applied.
  if (!listed.ok()) {
    throw quillet::Error("the registered tools could not be listed",
                         quillet::Error(listed.error().message));
  }
  const nlohmann::json& result = listed.result();
  const auto tools = result.find("tools");
  if (tools == result.end() || !tools->is_array()) {
    throw quillet::Error("the registered tools could not be listed");
  }
  std::vector<std::string> names;
  for (const nlohmann::json& tool : *tools) {
    const auto name = tool.find("name");
    if (name == tool.end() || !name->is_string()) continue;
    const std::string& text = name->get_ref<const std::string&>();
    if (server.tool_route(text)) names.push_back(text);
  }
  return names;
}

}  // namespace

void apply_tools_allow(quillet::McpServer& server, const std::vector<std::string>& allowed,
                       bool manifest_recipe_catalogue) {
  const std::set<std::string, std::less<>> keep(allowed.begin(), allowed.end());
  const std::vector<std::string> registered = registered_tool_names(server);
  const std::set<std::string, std::less<>> present(registered.begin(), registered.end());

  // A catalogue the manifest configures itself is meant to be served: hiding its routes is a
  // contradiction in the manifest, reported before anything is removed.
  if (manifest_recipe_catalogue) {
    for (const std::string_view route : kFixedRecipeRoutes) {
      if (present.contains(route) && !keep.contains(route)) {
        throw quillet::Error(fmt::format(
            "extensions.tools_allow omits fixed Cypher recipe route {}: a configured recipe catalog "
            "cannot be hidden — add it to the list, or drop extensions.cypher_recipes",
            route));
      }
    }
  }

  std::vector<std::string> disabled;
  for (const std::string& name : registered) {
    if (!keep.contains(name)) disabled.push_back(name);
  }
  // Each occurrence counts, so a repeated unknown name is listed as often as it is written.
  std::vector<std::string> unknown;
  for (const std::string& name : allowed) {
    if (!present.contains(name)) unknown.push_back(name);
  }
  for (const std::string& name : disabled) server.remove_tool(name);

  quillet::log::event(quillet::log::Level::Info, kToolsAllowTarget, "extensions.tools_allow applied",
                      {{"allowed", std::to_string(allowed.size())},
                       {"disabled", std::to_string(disabled.size())}});
  if (!unknown.empty()) {
    quillet::log::event(quillet::log::Level::Debug, kToolsAllowTarget,
                        "extensions.tools_allow names routes that are not registered in this boot",
                        {{"names", fmt::format("{}", fmt::join(unknown, ", "))}});
  }
}

RawRescanTable query_parameter_paths(const quillet::Manifest* manifest, bool has_recipe_catalogue,
                                     const std::vector<std::string>& recipe_tool_names) {
  RawRescanTable table;
  table["cypher_query"] = {"params", "arguments", "params"};
  if (manifest != nullptr) {
    for (const quillet::ToolEntry& entry : manifest->tools) {
      if (const auto* cypher = std::get_if<quillet::CypherToolEntry>(&entry)) {
        table[cypher->name] = {"params", "arguments"};
      }
    }
  }
  if (has_recipe_catalogue) table["run_recipe_query"] = {"params", "arguments", "variables"};
  for (const std::string& name : recipe_tool_names) table[name] = {"params", "arguments"};
  return table;
}

}  // namespace tovlex::mcp_server
