// The framework's own tools on a server: ping, read_source, grep and list_source always;
// repo_management with a repository workspace; set_root_dir with a local one; the GitHub tools
// when `builtins.github` is on and a token is reachable (quillet/github_tools.h).
//
// The source tools ask `roots_provider` for the current roots on every call; with none they
// answer with the no-root text. Bodies run on the calling (blocking) thread, so the per-thread
// hook depth of the finishing step is right.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/arc.h"
#include "quillet/workspace/workspace.h"
#include "quillet/server/manifest.h"
#include "quillet/server/mcp_server.h"
#include "quillet/server/tool_args.h"

namespace tovlex::quillet {


// What a result hook sees besides the tool, the arguments and the text.
struct ResultHookContext {
  std::vector<std::string> source_roots;
  std::optional<std::string> active_repo;
};
using ResultHook = std::function<std::optional<std::string>(
    std::string_view tool, const Json& arguments, const std::string& text, const ResultHookContext&)>;

using RootsProvider = std::function<std::vector<std::string>()>;
// The repository the GitHub tools use when the caller names none.
using RepoProvider = std::function<std::optional<std::string>()>;

struct ScreenRequest;
// The stargazer screening behind screen_stargazers: the report or drill-down text of a request.
using ScreenService = std::function<std::string(const ScreenRequest&)>;
// github_issues with a `number`: the item through the element cache, for a checked repository.
using GithubElementService = std::function<std::string(const std::string& repository, const GithubIssuesArgs&)>;

struct BuiltinToolOptions {
  std::vector<std::string> diagnostics;  // lines appended to the no-root text
  RootsProvider roots_provider;
  Arc<Workspace> workspace;
  ResultHook result_hook;
  // The bodies of the root tools, given by the workspace's owner.
  std::function<std::string(const RepoManagementArgs&)> repo_management;
  std::function<std::string(const SetRootDirArgs&)> set_root_dir;
  // Declared source roots that did not resolve: (declared text, path).
  std::vector<std::pair<std::string, std::string>> unresolved_source_roots;
  // The manifest's switches: `github` and `screen_stargazers` decide the GitHub tools.
  BuiltinsSettings builtins;
  RepoProvider repo_provider;
  ScreenService screen_stargazers;
  GithubElementService github_element;
};

// The source tools serve exactly `roots`.
BuiltinToolOptions with_source_roots(BuiltinToolOptions options, std::vector<std::string> roots);
BuiltinToolOptions with_unresolved_source_roots(BuiltinToolOptions options,
                                                std::vector<std::pair<std::string, std::string>> roots);
// Serves `workspace`: the source tools see its active root, and repo_management and
// set_root_dir run the workspace's own bodies unless the options name others.
BuiltinToolOptions with_workspace(BuiltinToolOptions options, Arc<Workspace> workspace);

// "{prefix}: no active source root. Configure source_root in your manifest or activate one
// (e.g. via repo_management in workspace mode)." and one line per diagnostics line.
std::string no_active_root_message(const std::vector<std::string>& diagnostics, std::string_view prefix);

// The text, then a blank line and the note when there is a non-empty one.
std::string append_tool_note(std::string text, const std::optional<std::string>& note);

// The finishing step of a tool's text: the skill hints (McpServer::skill_hints) after a blank
// line, then the result hook's note (the hook runs with the thread's hook depth raised).
std::string finish_tool_text(const BuiltinToolOptions& options, std::string_view tool,
                             const Json& arguments, std::string text,
                             const std::optional<std::string>& hints = std::nullopt);

// One line per skill that `loaded` does not hold (all of them when the session has no record):
// "Skill \"name\" applies to this tool and has not been loaded this session — call
// loader(\"name\")."
std::vector<std::string> skill_hint_lines(const std::vector<std::string>& skills,
                                          const std::optional<std::set<std::string>>& loaded,
                                          std::string_view loader);

// The depth of result hooks (and skill registration passes) running on this thread.
int result_hook_depth();
// Raises this thread's hook depth for its lifetime.
class HookDepthScope {
 public:
  HookDepthScope();
  ~HookDepthScope();
  HookDepthScope(const HookDepthScope&) = delete;
  HookDepthScope& operator=(const HookDepthScope&) = delete;
};

// The roots a workspace offers the source tools: its active root, or none.
RootsProvider workspace_roots_provider(Arc<Workspace> workspace);

// The rebuilt argument objects the finishing step sees.
Json rebuilt_arguments(const ListSourceArgs& a);
Json rebuilt_arguments(const ReadSourceArgs& a);
Json rebuilt_arguments(const GrepArgs& a);
Json rebuilt_arguments(const PingArgs& a);
Json rebuilt_arguments(const RepoManagementArgs& a);

void register_builtin_tools(McpServer& server, BuiltinToolOptions options);

}  // namespace tovlex::quillet
