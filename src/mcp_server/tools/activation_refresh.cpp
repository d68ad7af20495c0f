/*
 * Re-registers a workspace tool under its own name with a handler that compares the active root
 * read before and after the call. The wrapped handlers share one rebuild callable and one root
 * reader through shared pointers, so copying a handler copies neither.
 */
#include "mcp_server/tools/activation_refresh.h"

#include <string_view>

namespace tovlex::mcp_server {

quillet::ToolResult ActivationRefreshHandler::operator()(const quillet::ToolCall& call,
                                                         quillet::RequestContext& ctx) const {
  const auto root = [&]() -> std::optional<std::string> {
    return active_root_ && *active_root_ ? (*active_root_)() : std::nullopt;
  };
  // Read before the wrapped handler runs, because that call may move the root. From none to "/a"
  // counts as a move, from "/a" to "/a" does not.
  const std::optional<std::string> before = root();
  // A protocol-level error leaves by exception and triggers nothing.
  quillet::ToolResult result = previous_(call, ctx);
  // A result without `isError`, or with one that is not a boolean, counts as not failed.
  const bool failed = result.value.is_object() && result.value.contains("isError") &&
                      result.value["isError"].is_boolean() && result.value["isError"].get<bool>();
  // Refusals come back as plain texts too: only a root that moved tells.
  if (result.ordinary && !failed && root() != before && rebuild_ && *rebuild_) (*rebuild_)();
  return result;
}

void wrap_workspace_tools(quillet::McpServer& server, std::function<void()> rebuild_skill_layer,
                          ActiveRoot active_root) {
  auto rebuild = std::make_shared<const std::function<void()>>(std::move(rebuild_skill_layer));
  auto root = std::make_shared<const ActiveRoot>(std::move(active_root));
  for (std::string_view name : {"set_root_dir", "repo_management"}) {
    std::optional<quillet::RegisteredTool> route = server.tool_route(name);
    if (!route) continue;
    // The old handler moves into the wrapper before the wrapper takes its place; the route's other
    // fields stay untouched.
    route->handler = ActivationRefreshHandler(std::move(route->handler), rebuild, root);
    server.insert_tool(std::move(*route));
  }
}

}  // namespace tovlex::mcp_server
