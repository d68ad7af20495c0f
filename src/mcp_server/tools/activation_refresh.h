// The two workspace tools that change what the server serves (set_root_dir in a local workspace,
// repo_management in a repository workspace) are wrapped so that a call that changed the active
// root rebuilds the skill layer, whose skills may come from the graph just activated (and the
// client hears that the tools and prompts changed). A refused call, or one that only lists or
// re-reads, changes nothing. Their definitions and results stay as they were.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillet/server/mcp_server.h"

namespace tovlex::mcp_server {

// The active root of the workspace, none while it has none.
using ActiveRoot = std::function<std::optional<std::string>()>;

// A route handler that runs the previous handler and, when its result is a tool result not
// flagged as an error and the active root is another than before, the rebuild before handing
// the result back unchanged.
class ActivationRefreshHandler {
 public:
  ActivationRefreshHandler(quillet::ToolHandler previous, std::shared_ptr<const std::function<void()>> rebuild,
                           std::shared_ptr<const ActiveRoot> active_root)
      : previous_(std::move(previous)), rebuild_(std::move(rebuild)), active_root_(std::move(active_root)) {}
  quillet::ToolResult operator()(const quillet::ToolCall& call, quillet::RequestContext& ctx) const;

 private:
  quillet::ToolHandler previous_;
  std::shared_ptr<const std::function<void()>> rebuild_;
  std::shared_ptr<const ActiveRoot> active_root_;
};

// Wraps "set_root_dir" and "repo_management" where registered; a missing name is skipped.
// `rebuild_skill_layer` runs after each successful call that moved `active_root`.
void wrap_workspace_tools(quillet::McpServer& server, std::function<void()> rebuild_skill_layer,
                          ActiveRoot active_root);

}  // namespace tovlex::mcp_server
