// The framework's GitHub tools: github_api, github_issues and screen_stargazers. Their handlers
// settle the repository, map the arguments onto the GitHub client, the listing and search, the
// element cache and the stargazer screening, and finish the text like every framework tool.
// Every outcome except undecodable arguments is a normal text result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillet/github_items.h"
#include "quillet/server/builtin_tools.h"
#include "quillet/server/tool_catalogue.h"

namespace tovlex::quillet {

// `repo_name` when given (checked), else the provider's name (checked), else the origin remote
// of the working directory when it passes the check; else the no-repository text.
RepositoryResolution resolve_repository(const RepoProvider& repo_provider,
                                        const std::optional<std::string>& repo_name);

enum class RankAxis : std::uint8_t { Relatedness, Popularity, Effort, Recency };

// "related"/"relevance"/"relatedness", "reach"/"popular"/"popularity", "effort"/"substance",
// "active"/"recent"/"recency", in any letter case.
std::optional<RankAxis> parse_rank_axis(std::string_view text);

// Which screened people a report shows: a named preset or the call's own filters.
struct ScreenSelection {
  std::string title;
  std::optional<std::string> preset;  // "outreach", "peers", "legends", "intel" or "adopters"
  std::optional<std::uint64_t> min_keywords;
  std::optional<std::string> active_since;
  bool adopters_only = false;
  bool stack_only = false;
  std::uint64_t top = 10;
  RankAxis rank = RankAxis::Relatedness;
  bool operator==(const ScreenSelection&) const = default;
};

// The preset of that name (letter case ignored) with its heading and `top`; none for others.
std::optional<ScreenSelection> cohort_titles(std::string_view preset, std::uint64_t top);

// What one screen_stargazers call asks of the screening.
struct ScreenRequest {
  // The listed users, or the repository whose stargazers are screened.
  std::variant<std::vector<std::string>, std::string> target;
  std::optional<std::uint64_t> max_stargazers;
  std::vector<std::string> keywords;  // lower-cased
  std::vector<std::string> stack;
  std::uint64_t page_size = 100;
  std::optional<ScreenSelection> selection;
  std::optional<std::string> element_id;
  bool refresh = false;
};

// The screening request of a call, or the text that ends it (a repository that does not resolve).
std::variant<ScreenRequest, std::string> screen_request(const RepoProvider& repo_provider,
                                                        const ScreenStargazersArgs& args);
// The screen_stargazers body: the request handed to `screen`.
std::string prepare_screen(const RepoProvider& repo_provider, const ScreenStargazersArgs& args,
                           const ScreenService& screen);

// The github_issues body for a resolved repository: an item (through `element`) when `number`
// is given, the refusal of an element id without a number, else the listing or the search.
std::string github_issues_run(const std::string& repository, const GithubIssuesArgs& args,
                              const GithubElementService& element);

Json rebuilt_arguments(const GithubApiArgs& a);
Json rebuilt_arguments(const GithubIssuesArgs& a);
Json rebuilt_arguments(const ScreenStargazersArgs& a);

// Registers the GitHub tools that `options.builtins` and a reachable token allow, logging why
// when they are left out.
void register_github_tools(McpServer& server, std::shared_ptr<const BuiltinToolOptions> options);

}  // namespace tovlex::quillet
