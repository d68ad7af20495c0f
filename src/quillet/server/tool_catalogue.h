// The definitions of the framework's built-in tools (the MCP Tool objects tools/list shows) and
// the two ways their handlers read arguments.
//
// The source, liveness and repository tools (grep, ping, list_source, read_source,
// repo_management) publish their record's schema without its root "title" and "description";
// a record that does not read fails the call with "failed to deserialize parameters: ..."
// (tools/call makes that an error result). The GitHub, root and skill tools publish the schema
// as generated and answer a refusal with the error result "invalid arguments: ...".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/server/mcp_server.h"
#include "quillet/server/tool_args.h"

namespace tovlex::quillet {

// The generated schema with its root "title" and "description" removed.
const Json& tool_input_schema(std::string_view record);

Json grep_definition();
Json ping_definition();
Json list_source_definition();
Json read_source_definition();
Json repo_management_definition();

Json github_api_definition();
Json set_root_dir_definition();
Json github_issues_definition();
Json screen_stargazers_definition();
// The skill loader is registered under a name of the registration's choosing ("skill").
Json skill_definition(std::string_view name);

// The arguments of a call as a reader takes them: the object, or null when the call had none.
inline const Json& call_arguments(const ToolCall& call) {
  static const Json kNone;
  return call.arguments ? *call.arguments : kNone;
}

// Reads a source-tool record, with a missing arguments object read as an empty one. A refusal
// throws the -32602 failure "failed to deserialize parameters: {}"; the body never runs.
template <class Args>
Args read_tool_arguments(const ToolCall& call, Args (*reader)(const Json&)) {
  if (call.repeated_argument) {
    throw jsonrpc::McpError(deserialize_failure("duplicate field `" + *call.repeated_argument + "`"));
  }
  try {
    return reader(call.arguments ? *call.arguments : Json::object());
  } catch (const ArgumentError& e) {
    throw jsonrpc::McpError(deserialize_failure(e.what()));
  }
}

// The error result of a GitHub, root or skill tool whose arguments do not read.
Json invalid_arguments_result(std::string_view reader_message);

// A route whose handler reads `Args` the GitHub/root/skill way and runs `body` with it.
template <class Args>
RegisteredTool argument_tool(Json definition, Args (*reader)(const Json&),
                             std::function<ToolResult(const Args&, RequestContext&)> body) {
  return RegisteredTool{
      std::move(definition),
      [reader, body = std::move(body)](const ToolCall& call, RequestContext& ctx) -> ToolResult {
        std::optional<Args> args;
        if (call.repeated_argument) {
          return ToolResult{invalid_arguments_result("duplicate field `" + *call.repeated_argument + "`")};
        }
        try {
          args = reader(call_arguments(call));
        } catch (const ArgumentError& e) {
          return ToolResult{invalid_arguments_result(e.what())};
        }
        return body(*args, ctx);
      },
      /*refuses_repeated_arguments=*/true};
}

// ---- github_api ----------------------------------------------------------------------------

// The GitHub REST client's read-only GET: the body text for `path` (repository-relative paths
// go under the repository, top-level resources pass through), cut at `truncate_at` characters.
class GithubApiClient {
 public:
  virtual ~GithubApiClient() = default;
  virtual std::string github_api_get(const std::string& repository, const std::string& path,
                                     std::uint64_t truncate_at) = 0;
};

// The repository a GitHub tool works on: `repo_name` when given, else the server's active one;
// when none resolves, the explanation is the tool's answer.
struct RepositoryResolution {
  std::optional<std::string> repository;
  std::string explanation;
};
using RepositoryResolver =
    std::function<RepositoryResolution(const std::optional<std::string>& repo_name)>;

inline constexpr std::uint64_t kGithubApiDefaultTruncation = 80000;

// The text of a github_api call: the resolver's explanation when no repository resolves (no
// request is made), else the client's answer at `truncate_at` or 80000 characters.
std::string github_api_request(const GithubApiArgs& args, const RepositoryResolver& resolve,
                               GithubApiClient& client);

}  // namespace tovlex::quillet
