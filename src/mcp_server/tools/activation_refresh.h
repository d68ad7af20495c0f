// The two workspace tools that change what the server serves (set_root_dir in a local workspace,
// repo_management in a repository workspace) are wrapped so that each successful call rebuilds
// the skill layer, whose skills may come from the graph just activated. Their definitions and
// results stay as they were.
#pragma once

#include <functional>
#include <memory>

#include "quillet/server/mcp_server.h"

namespace tovlex::mcp_server {

// A route handler that runs the previous handler and, when its result is a tool result not
// flagged as an error, the rebuild before handing the result back unchanged.
class ActivationRefreshHandler {
 public:
  ActivationRefreshHandler(quillet::ToolHandler previous, std::shared_ptr<const std::function<void()>> rebuild)
      : previous_(std::move(previous)), rebuild_(std::move(rebuild)) {}
  quillet::ToolResult operator()(const quillet::ToolCall& call, quillet::RequestContext& ctx) const;

 private:
  quillet::ToolHandler previous_;
  std::shared_ptr<const std::function<void()>> rebuild_;
};

// Wraps "set_root_dir" and "repo_management" where registered; a missing name is skipped.
// `rebuild_skill_layer` runs after each successful call.
void wrap_workspace_tools(quillet::McpServer& server, std::function<void()> rebuild_skill_layer);

}  // namespace tovlex::mcp_server
