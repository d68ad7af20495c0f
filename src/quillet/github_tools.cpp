#include "quillet/github_tools.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/datatypes/unicode_case.h"
#include "engine/util/utf8.h"
#include "quillet/github_client.h"
#include "quillet/github_host.h"
#include "quillet/github_items.h"
#include "quillet/server/logging.h"

namespace tovlex::quillet {
namespace {

template <class T>
void put_optional(Json& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}

ToolResult text_result(std::string text) { return ToolResult{text_tool_result_json(std::move(text), false)}; }

class LiveGithubApi final : public GithubApiClient {
 public:
  std::string github_api_get(const std::string& repository, const std::string& path,
                             std::uint64_t truncate_at) override {
    return quillet::github_api_get(repository, path, truncate_at);
  }
};

RepositoryResolution checked(const std::string& name) {
  if (auto refusal = validate_repo_name(name)) return RepositoryResolution{std::nullopt, *refusal};
  return RepositoryResolution{name, {}};
}

}  // namespace

RepositoryResolution resolve_repository(const RepoProvider& repo_provider,
                                        const std::optional<std::string>& repo_name) {
  if (repo_name) return checked(*repo_name);
  if (repo_provider) {
    if (auto name = repo_provider()) return checked(*name);
  }
  if (auto origin = git_remote_origin_repo("."); origin && !validate_repo_name(*origin)) {
    return RepositoryResolution{*origin, {}};
  }
  return RepositoryResolution{
      std::nullopt,
      fmt::format("No active repository. Pass `repo_name='org/repo'`, configure a default in the server, "
                  "or run from a directory whose git remote points at {}.",
                  github_web_host())};
}

std::optional<RankAxis> parse_rank_axis(std::string_view text) {
  const std::string t = to_lower_full(text);
  if (t == "related" || t == "relevance" || t == "relatedness") return RankAxis::Relatedness;
  if (t == "reach" || t == "popular" || t == "popularity") return RankAxis::Popularity;
  if (t == "effort" || t == "substance") return RankAxis::Effort;
  if (t == "active" || t == "recent" || t == "recency") return RankAxis::Recency;
  return std::nullopt;
}

std::optional<ScreenSelection> cohort_titles(std::string_view preset, std::uint64_t top) {
  static constexpr std::pair<std::string_view, std::string_view> kPresets[] = {
      {"outreach", "OUTREACH (relevant + active, by reach)"},
      {"peers", "PEERS (build in your stack, by effort)"},
      {"legends", "LEGENDS (biggest reach, any domain)"},
      {"intel", "INTEL (on-domain, by popularity)"},
      {"adopters", "ADOPTERS (actual users)"},
  };
  const std::string name = to_lower_full(preset);
  for (const auto& [key, heading] : kPresets) {
    if (name != key) continue;
    ScreenSelection s;
    s.title = std::string(heading);
    s.preset = std::string(key);
    s.top = top;
    return s;
  }
  return std::nullopt;
}

std::variant<ScreenRequest, std::string> screen_request(const RepoProvider& repo_provider,
                                                        const ScreenStargazersArgs& args) {
  ScreenRequest request;
  if (args.users) {
    request.target = split_list(args.users);
  } else {
    const RepositoryResolution resolved = resolve_repository(repo_provider, args.repo);
    if (!resolved.repository) return resolved.explanation;
    if (auto refusal = validate_repo_name(*resolved.repository)) return *refusal;
    request.target = *resolved.repository;
  }
  for (std::string& k : split_list(args.keywords)) request.keywords.push_back(to_lower_full(k));
  request.stack = split_list(args.stack);
  request.max_stargazers = args.max_stargazers;
  const std::uint64_t top = args.top.value_or(10);
  if (args.preset) {
    // A preset wins over every filter of the call, even one it does not know.
    request.selection = cohort_titles(*args.preset, top);
  } else if (args.min_keywords || args.active_since || args.rank_by || args.adopters_only || args.stack_only) {
    ScreenSelection s;
    s.title = "SELECTION";
    s.min_keywords = args.min_keywords;
    s.active_since = args.active_since;
    s.adopters_only = args.adopters_only;
    s.stack_only = args.stack_only;
    s.top = top;
    s.rank = args.rank_by ? parse_rank_axis(*args.rank_by).value_or(RankAxis::Relatedness) : RankAxis::Relatedness;
    request.selection = std::move(s);
  }
  request.element_id = args.element_id;
  request.refresh = args.refresh;
  return request;
}

std::string prepare_screen(const RepoProvider& repo_provider, const ScreenStargazersArgs& args,
                           const ScreenService& screen) {
  auto request = screen_request(repo_provider, args);
  if (auto* text = std::get_if<std::string>(&request)) return std::move(*text);
  if (!screen) return "Stargazer screening is not available in this build.";
  return screen(std::get<ScreenRequest>(request));
}

std::string github_issues_run(const std::string& repository, const GithubIssuesArgs& args,
                              const GithubElementService& element) {
  if (args.number) {
    if (!element) return "Fetching one issue, pull request or discussion is not available in this build.";
    return element(repository, args);
  }
  if (args.element_id) return "element_id requires `number=N` (the issue/PR being drilled into).";
  return github_issues_tool(repository, args);
}

Json rebuilt_arguments(const GithubApiArgs& a) {
  Json o = {{"path", a.path}};
  put_optional(o, "repo_name", a.repo_name);
  put_optional(o, "truncate_at", a.truncate_at);
  return o;
}

Json rebuilt_arguments(const GithubIssuesArgs& a) {
  Json o = {{"kind", a.kind}, {"limit", a.limit}, {"refresh", a.refresh}, {"state", a.state}};
  put_optional(o, "number", a.number);
  put_optional(o, "repo_name", a.repo_name);
  put_optional(o, "query", a.query);
  put_optional(o, "sort", a.sort);
  put_optional(o, "labels", a.labels);
  put_optional(o, "element_id", a.element_id);
  put_optional(o, "lines", a.lines);
  put_optional(o, "grep", a.grep);
  put_optional(o, "context", a.context);
  return o;
}

Json rebuilt_arguments(const ScreenStargazersArgs& a) {
  Json o = {{"adopters_only", a.adopters_only}, {"refresh", a.refresh}, {"stack_only", a.stack_only}};
  put_optional(o, "repo", a.repo);
  put_optional(o, "users", a.users);
  put_optional(o, "preset", a.preset);
  put_optional(o, "rank_by", a.rank_by);
  put_optional(o, "top", a.top);
  put_optional(o, "min_keywords", a.min_keywords);
  put_optional(o, "active_since", a.active_since);
  put_optional(o, "keywords", a.keywords);
  put_optional(o, "stack", a.stack);
  put_optional(o, "max_stargazers", a.max_stargazers);
  put_optional(o, "element_id", a.element_id);
  return o;
}

void register_github_tools(McpServer& server, std::shared_ptr<const BuiltinToolOptions> options) {
  if (!options->builtins.github) {
    log::event(log::Level::Debug, log::kServerTarget,
               "GitHub tools disabled (default) — set `builtins.github: true` in the manifest to register "
               "github_issues / github_api / screen_stargazers.");
    return;
  }
  // Only whether a token exists counts here; its value is read again by every request.
  if (!github_token()) {
    log::event(log::Level::Info, log::kServerTarget,
               "`builtins.github: true` is set but no GitHub token is reachable — github_issues / github_api "
               "tools hidden from the agent. Set GITHUB_TOKEN (env or the manifest's env_file) and restart to "
               "enable them.");
    return;
  }

  server.insert_tool(argument_tool<GithubIssuesArgs>(
      github_issues_definition(), read_github_issues_args,
      [options](const GithubIssuesArgs& args, RequestContext&) {
        const RepositoryResolution resolved = resolve_repository(options->repo_provider, args.repo_name);
        std::string text = resolved.repository
                               ? github_issues_run(*resolved.repository, args, options->github_element)
                               : resolved.explanation;
        return text_result(finish_tool_text(*options, "github_issues", rebuilt_arguments(args), std::move(text)));
      }));

  server.insert_tool(argument_tool<GithubApiArgs>(
      github_api_definition(), read_github_api_args, [options](const GithubApiArgs& args, RequestContext&) {
        LiveGithubApi client;
        std::string text = github_api_request(
            args,
            [&options](const std::optional<std::string>& name) {
              return resolve_repository(options->repo_provider, name);
            },
            client);
        return text_result(finish_tool_text(*options, "github_api", rebuilt_arguments(args), std::move(text)));
      }));

  if (!options->builtins.screen_stargazers) return;
  server.insert_tool(argument_tool<ScreenStargazersArgs>(
      screen_stargazers_definition(), read_screen_stargazers_args,
      [options](const ScreenStargazersArgs& args, RequestContext&) {
        std::string text = prepare_screen(options->repo_provider, args, options->screen_stargazers);
        return text_result(
            finish_tool_text(*options, "screen_stargazers", rebuilt_arguments(args), std::move(text)));
      }));
}

}  // namespace tovlex::quillet
