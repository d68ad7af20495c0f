#include "quillet/server/builtin_tools.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/util/utf8.h"
#include "quillet/github_fetch.h"
#include "quillet/github_tools.h"
#include "quillet/response_budget.h"
#include "quillet/screen/screen.h"
#include "quillet/server/source.h"
#include "quillet/server/yaml_value.h"
#include "quillet/server/tool_catalogue.h"
#include "quillet/workspace/workspace.h"

namespace tovlex::quillet {
namespace {

thread_local int t_hook_depth = 0;

Json revs_json(const RevsRequest& r) {
  if (const auto* c = std::get_if<RevsRequest::Count>(&r.value)) return c->n;
  return std::get<RevsRequest::List>(r.value).revs;
}

template <class T>
void put_optional(Json& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}

ToolResult text_result(std::string text) { return ToolResult{text_tool_result_json(std::move(text), false)}; }

std::vector<std::string> current_roots(const BuiltinToolOptions& options) {
  return options.roots_provider ? options.roots_provider() : std::vector<std::string>{};
}

}  // namespace

int result_hook_depth() { return t_hook_depth; }

HookDepthScope::HookDepthScope() { ++t_hook_depth; }
HookDepthScope::~HookDepthScope() {
  if (t_hook_depth > 0) --t_hook_depth;
}

std::vector<std::string> skill_hint_lines(const std::vector<std::string>& skills,
                                          const std::optional<std::set<std::string>>& loaded,
                                          std::string_view loader) {
  std::vector<std::string> out;
  for (const std::string& name : skills) {
    if (loaded && loaded->contains(name)) continue;
    const std::string quoted = quote_text(name);
    out.push_back(fmt::format(
        "Skill {} applies to this tool and has not been loaded this session — call {}({}).", quoted,
        loader, quoted));
  }
  return out;
}

std::string no_active_root_message(const std::vector<std::string>& diagnostics, std::string_view prefix) {
  std::string out = fmt::format(
      "{}: no active source root. Configure source_root in your manifest or activate one (e.g. "
      "via repo_management in workspace mode).",
      prefix);
  for (const std::string& line : diagnostics) {
    out += '\n';
    out += line;
  }
  return out;
}

std::string append_tool_note(std::string text, const std::optional<std::string>& note) {
  if (!note || note->empty()) return text;
  text += "\n\n";
  text += *note;
  return text;
}

// What a source tool's answer keeps free for what is appended to its text: the skill hints and a
// result hook's note.
static std::uint64_t source_note_room(const std::optional<std::string>& hints) {
  constexpr std::uint64_t kHookNote = 1024;
  return kHookNote + (hints ? source::json_text_size(*hints) + 4 : 0);
}

std::string finish_tool_text(const BuiltinToolOptions& options, std::string_view tool,
                             const Json& arguments, std::string text,
                             const std::optional<std::string>& hints) {
  text = append_tool_note(std::move(text), hints);
  if (!options.result_hook) return text;
  ResultHookContext ctx;
  ctx.source_roots = current_roots(options);
  if (options.workspace) ctx.active_repo = options.workspace->active_repo();
  std::optional<std::string> note;
  {
    HookDepthScope depth;
    note = options.result_hook(tool, arguments, text, ctx);
  }
  return append_tool_note(std::move(text), note);
}

RootsProvider workspace_roots_provider(Arc<Workspace> workspace) {
  return [workspace = std::move(workspace)]() -> std::vector<std::string> {
    if (!workspace) return {};
    auto root = workspace->active_root();
    if (!root) return {};
    return {utf8_lossy(*root)};
  };
}

BuiltinToolOptions with_source_roots(BuiltinToolOptions options, std::vector<std::string> roots) {
  options.roots_provider = [roots = std::move(roots)] { return roots; };
  return options;
}

BuiltinToolOptions with_unresolved_source_roots(BuiltinToolOptions options,
                                                std::vector<std::pair<std::string, std::string>> roots) {
  options.unresolved_source_roots = std::move(roots);
  return options;
}

BuiltinToolOptions with_workspace(BuiltinToolOptions options, Arc<Workspace> workspace) {
  options.roots_provider = workspace_roots_provider(workspace);
  // The GitHub tools default to the repository the workspace's active clone comes from.
  if (workspace) options.repo_provider = [ws = workspace] { return ws->detect_github_repo(); };
  if (workspace && !options.repo_management) {
    options.repo_management = [ws = workspace](const RepoManagementArgs& a) {
      return ws->repo_management(a.name, a.delete_, a.update, a.force_rebuild, a.revs);
    };
  }
  if (workspace && !options.set_root_dir) {
    options.set_root_dir = [ws = workspace](const SetRootDirArgs& a) { return ws->set_root_dir(a.path, a.revs); };
  }
  options.workspace = std::move(workspace);
  return options;
}

Json rebuilt_arguments(const ListSourceArgs& a) {
  Json o = {{"depth", a.depth}, {"dirs_only", a.dirs_only}, {"path", a.path}};
  put_optional(o, "glob", a.glob);
  return o;
}

Json rebuilt_arguments(const ReadSourceArgs& a) {
  Json o = {{"file_path", a.file_path}};
  put_optional(o, "start_line", a.start_line);
  put_optional(o, "end_line", a.end_line);
  put_optional(o, "grep", a.grep);
  put_optional(o, "grep_context", a.grep_context);
  put_optional(o, "max_matches", a.max_matches);
  put_optional(o, "max_chars", a.max_chars);
  put_optional(o, "rev", a.rev);
  return o;
}

Json rebuilt_arguments(const GrepArgs& a) {
  Json o = {{"case_insensitive", a.case_insensitive}, {"context", a.context}, {"pattern", a.pattern}};
  put_optional(o, "glob", a.glob);
  put_optional(o, "max_results", a.max_results);
  return o;
}

Json rebuilt_arguments(const PingArgs& a) {
  Json o = Json::object();
  put_optional(o, "message", a.message);
  return o;
}

Json rebuilt_arguments(const RepoManagementArgs& a) {
  Json o = {{"delete", a.delete_}, {"force_rebuild", a.force_rebuild}, {"update", a.update}};
  put_optional(o, "name", a.name);
  if (a.revs) o["revs"] = revs_json(*a.revs);
  return o;
}

void register_builtin_tools(McpServer& server, BuiltinToolOptions options_in) {
  // One element cache per server: github_issues with a number fetches through it.
  if (!options_in.github_element) {
    options_in.github_element = github_element_service(std::make_shared<ElementCache>());
  }
  if (!options_in.screen_stargazers) {
    options_in.screen_stargazers = [cache = std::make_shared<screen::ScreenCache>()](const ScreenRequest& r) { return screen::screen_call(*cache, r); };
  }
  const auto options = std::make_shared<const BuiltinToolOptions>(std::move(options_in));
  // The routes capture the server by reference: they live in it, so it outlives every call.
  server.set_text_finisher([options](std::string_view tool, const Json& arguments, std::string text) {
    return finish_tool_text(*options, tool, arguments, std::move(text));
  });

  server.insert_tool(RegisteredTool{ping_definition(), [options, &server](const ToolCall& call, RequestContext&) {
    const PingArgs args = read_tool_arguments(call, read_ping_args);
    std::string text = args.message.value_or("pong");
    return text_result(finish_tool_text(*options, "ping", rebuilt_arguments(args), std::move(text),
                                        server.skill_hints("ping")));
  }});

  server.insert_tool(RegisteredTool{read_source_definition(), [options, &server](const ToolCall& call, RequestContext& ctx) {
    const ReadSourceArgs args = read_tool_arguments(call, read_read_source_args);
    const auto roots = current_roots(*options);
    if (roots.empty()) return text_result(no_active_root_message(options->diagnostics, "Cannot read source"));
    const std::optional<std::string> hints = server.skill_hints("read_source");
    const source::AnswerCap cap = source::answer_cap_for(ctx.response, source_note_room(hints));
    std::string text = source::read_at_rev(args, roots, cap);
    return text_result(finish_tool_text(*options, "read_source", rebuilt_arguments(args), std::move(text),
                                        hints));
  }});

  server.insert_tool(RegisteredTool{grep_definition(), [options, &server](const ToolCall& call, RequestContext& ctx) {
    const GrepArgs args = read_tool_arguments(call, read_grep_args);
    const auto roots = current_roots(*options);
    if (roots.empty()) return text_result(no_active_root_message(options->diagnostics, "Cannot grep"));
    source::GrepOptions grep;
    grep.max_results = args.max_results.value_or(kGrepDefaultMaxResults);
    grep.glob = args.glob;
    grep.context = args.context;
    grep.case_insensitive = args.case_insensitive;
    const std::optional<std::string> hints = server.skill_hints("grep");
    grep.cap = source::answer_cap_for(ctx.response, source_note_room(hints));
    std::string text = source::grep_roots(roots, args.pattern, grep);
    return text_result(finish_tool_text(*options, "grep", rebuilt_arguments(args), std::move(text),
                                        hints));
  }});

  server.insert_tool(RegisteredTool{list_source_definition(), [options, &server](const ToolCall& call, RequestContext&) {
    const ListSourceArgs args = read_tool_arguments(call, read_list_source_args);
    const auto roots = current_roots(*options);
    if (roots.empty()) return text_result(no_active_root_message(options->diagnostics, "Cannot list source"));
    if (auto refusal = source::listing_path_refusal(args.path)) return text_result(std::move(*refusal));
    const auto dir = source::resolve_listing_dir(args.path, roots);
    if (!dir) {
      return text_result(
          fmt::format("Error: path '{}' resolves outside the configured source roots.", args.path));
    }
    std::string text = source::list_source_tree(*dir, roots.front(), args);
    return text_result(finish_tool_text(*options, "list_source", rebuilt_arguments(args), std::move(text),
                                        server.skill_hints("list_source")));
  }});

  register_github_tools(server, options);

  const bool repository_workspace = options->workspace && !options->workspace->is_local();
  if (repository_workspace && options->repo_management) {
    server.insert_tool(RegisteredTool{repo_management_definition(), [options, &server](const ToolCall& call, RequestContext&) {
      const RepoManagementArgs args = read_tool_arguments(call, read_repo_management_args);
      std::string text = options->workspace ? options->repo_management(args)
                                            : std::string("repo_management requires --workspace mode.");
      return text_result(finish_tool_text(*options, "repo_management", rebuilt_arguments(args), std::move(text),
                                          server.skill_hints("repo_management")));
    }});
  }

  const bool local_workspace = options->workspace && options->workspace->is_local();
  if (local_workspace && options->set_root_dir) {
    server.insert_tool(RegisteredTool{set_root_dir_definition(), [options, &server](const ToolCall& call, RequestContext&) {
      const Json& arguments = call_arguments(call);
      std::string text;
      bool is_error = false;
      try {
        text = options->set_root_dir(read_set_root_dir_args(arguments));
      } catch (const ArgumentError& e) {
        text = "invalid arguments: " + std::string(e.what());
        is_error = true;
      }
      text = finish_tool_text(*options, "set_root_dir", arguments, std::move(text),
                              server.skill_hints("set_root_dir"));
      return ToolResult{text_tool_result_json(std::move(text), is_error)};
    }});
  }
}

}  // namespace tovlex::quillet
