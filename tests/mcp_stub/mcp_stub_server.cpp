// A small MCP server over standard input and output on the tool framework, with stub tools, for
// the Python tests and the benchmark to drive through real MCP clients.
//
// Tools: ping (answers its message, "pong" by default), big (a text of `bytes` bytes, 20000 by
// default), image (an image block of `bytes` bytes of data), slow (answers after `ms`
// milliseconds). Options:
//   --prompt             registers the prompt "greet"
//   --adopt-roots        serves a workspace that adopts client roots; adoptions are logged
//   --adopt-refuses P    that workspace refuses the directory P
//   --builtins           serves the framework's built-in tools instead of the stub tools
//   --source-root D      (repeatable; implies --builtins) a source root of the built-in tools
//   --name N             the server name announced at initialization
//   --diagnostic L       (repeatable) a line appended to the no-root text
//   --github             (implies --builtins) turns the GitHub tools on, as `builtins.github`
//   --no-screen-stargazers  leaves screen_stargazers out, as `builtins.screen_stargazers: false`
//   --repo R             the default repository of the GitHub tools
//   --mcp-config M       (implies --builtins) reads the manifest M and serves the skills it
//                        declares, with the framework's own documents as the built-in layer and
//                        "<stem>.skills" beside M as the project directory
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillet/server/builtin_tools.h"
#include "quillet/server/logging.h"
#include "quillet/server/manifest.h"
#include "quillet/server/mcp_server.h"
#include "quillet/server/skills_registration.h"

namespace {

using namespace tovlex::quillet;

class StubWorkspace : public ClientRootWorkspace {
 public:
  explicit StubWorkspace(std::vector<std::string> refused) : refused_(std::move(refused)) {}
  bool adopts_client_roots() const override { return true; }
  RootOrigin root_origin() const override {
    std::lock_guard lock(mutex_);
    return origin_;
  }
  RootResult adopt_client_root(const std::string& directory) override {
    for (const auto& r : refused_) {
      if (r == directory) return RootResult{false, "the stub workspace refuses " + directory};
    }
    std::lock_guard lock(mutex_);
    origin_ = RootOrigin::Client;
    return RootResult{true, "Activated '" + directory + "'\nsecond line of the report"};
  }

 private:
  std::vector<std::string> refused_;
  mutable std::mutex mutex_;
  RootOrigin origin_ = RootOrigin::None;
};

Json object_schema(Json properties) {
  return Json{{"properties", std::move(properties)}, {"type", "object"}};
}

std::uint64_t unsigned_argument(const ToolCall& call, const char* name, std::uint64_t fallback) {
  if (!call.arguments || !call.arguments->contains(name)) return fallback;
  const Json& v = (*call.arguments)[name];
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    throw jsonrpc::McpError(deserialize_failure(
        "invalid type: " + describe_found(v) + ", expected u64"));
  }
  return v.get<std::uint64_t>();
}

void register_tools(McpServer& server) {
  server.insert_tool(RegisteredTool{
      Json{{"description", "Answers with its message."},
           {"inputSchema", object_schema({{"message", {{"type", "string"}}}})},
           {"name", "ping"}},
      [](const ToolCall& call, RequestContext&) {
        std::string message = "pong";
        if (call.arguments && call.arguments->contains("message")) {
          const Json& m = (*call.arguments)["message"];
          if (!m.is_string()) {
            throw jsonrpc::McpError(deserialize_failure(
                "invalid type: " + describe_found(m) + ", expected a string"));
          }
          message = m.get<std::string>();
        }
        return ToolResult{text_tool_result_json(message, false)};
      }});
  server.insert_tool(RegisteredTool{
      Json{{"description", "A text of the given size."},
           {"inputSchema", object_schema({{"bytes", {{"minimum", 0}, {"type", "integer"}}}})},
           {"name", "big"}},
      [](const ToolCall& call, RequestContext&) {
        const std::uint64_t n = unsigned_argument(call, "bytes", 20000);
        std::string text;
        text.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
        return ToolResult{text_tool_result_json(std::move(text), false)};
      }});
  server.insert_tool(RegisteredTool{
      Json{{"description", "An image block."},
           {"inputSchema", object_schema({{"bytes", {{"minimum", 0}, {"type", "integer"}}}})},
           {"name", "image"}},
      [](const ToolCall& call, RequestContext&) {
        const std::uint64_t n = unsigned_argument(call, "bytes", 40000);
        Json block = {{"data", std::string(n, 'A')}, {"mimeType", "image/png"}, {"type", "image"}};
        return ToolResult{Json{{"content", Json::array({block})}, {"isError", false}}};
      }});
  server.insert_tool(RegisteredTool{
      Json{{"description", "Answers after a while."},
           {"inputSchema", object_schema({{"ms", {{"minimum", 0}, {"type", "integer"}}}})},
           {"name", "slow"}},
      [](const ToolCall& call, RequestContext&) {
        const std::uint64_t ms = unsigned_argument(call, "ms", 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return ToolResult{text_tool_result_json("done", false)};
      }});
}

}  // namespace

int main(int argc, char** argv) {
  // The client may close its end of the pipe first; that must end the write, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  log::init_logging();
  bool prompt = false;
  bool adopt = false;
  std::vector<std::string> refused;
  bool builtins = false;
  std::vector<std::string> roots;
  std::vector<std::string> diagnostics;
  std::string name = "tovlex-stub";
  bool github = false;
  bool screen_stargazers = true;
  std::optional<std::string> repo;
  std::string manifest_path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--prompt") == 0) {
      prompt = true;
    } else if (std::strcmp(argv[i], "--adopt-roots") == 0) {
      adopt = true;
    } else if (std::strcmp(argv[i], "--adopt-refuses") == 0 && i + 1 < argc) {
      refused.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--builtins") == 0) {
      builtins = true;
    } else if (std::strcmp(argv[i], "--source-root") == 0 && i + 1 < argc) {
      builtins = true;
      roots.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--diagnostic") == 0 && i + 1 < argc) {
      diagnostics.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--github") == 0) {
      builtins = github = true;
    } else if (std::strcmp(argv[i], "--no-screen-stargazers") == 0) {
      screen_stargazers = false;
    } else if (std::strcmp(argv[i], "--repo") == 0 && i + 1 < argc) {
      repo = argv[++i];
    } else if (std::strcmp(argv[i], "--mcp-config") == 0 && i + 1 < argc) {
      builtins = true;
      manifest_path = argv[++i];
    } else if (std::strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
      name = argv[++i];
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  McpServerOptions options;
  options.name = name;
  std::optional<Manifest> manifest;
  if (!manifest_path.empty()) {
    try {
      manifest = parse_manifest(manifest_path);
    } catch (const ManifestError& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 2;
    }
    options.extensions = manifest->extensions;
  }
  if (adopt) options.workspace = std::make_shared<StubWorkspace>(refused);
  auto server = std::make_shared<McpServer>(std::move(options));
  if (builtins) {
    BuiltinToolOptions tools;
    tools.diagnostics = diagnostics;
    // The manifest's switches, then the command line's.
    if (manifest) tools.builtins = manifest->builtins;
    if (github) tools.builtins.github = true;
    if (!screen_stargazers) tools.builtins.screen_stargazers = false;
    if (repo) tools.repo_provider = [repo] { return repo; };
    register_builtin_tools(*server, with_source_roots(std::move(tools), roots));
    if (manifest) {
      try {
        const ResolvedSkills skills = skills::resolve_layers(builtin_framework_skills(
            SkillLayers{}.with_project_dir(manifest_path).with_manifest_skills(manifest->skills, manifest_path)));
        register_skills(*server, skills);
      } catch (const SkillError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
      }
    }
  } else {
    register_tools(*server);
  }
  if (prompt) {
    server->insert_prompt(RegisteredPrompt{
        Json{{"arguments", Json::array({{{"name", "who"}, {"required", false}}})},
             {"description", "A greeting."},
             {"name", "greet"}},
        [](const Json& arguments, RequestContext&) -> jsonrpc::Outcome {
          std::string who = "world";
          if (arguments.is_object() && arguments.contains("who") && arguments["who"].is_string()) {
            who = arguments["who"].get<std::string>();
          }
          Json message = {{"content", {{"text", "Hello, " + who + "!"}, {"type", "text"}}},
                          {"role", "user"}};
          return Json{{"messages", Json::array({message})}};
        }});
  }
  serve(server, STDIN_FILENO, STDOUT_FILENO);
  return 0;
}
