// Listing and search of a repository's issues, pull requests and discussions: the LIST and
// SEARCH modes of the github_issues tool. Every outcome, failures included, is one text.
//
// Every value that comes from the agent (state, sort, labels, the search text) is
// percent-encoded into the request URL, so it stays one query value; the repository name is
// checked by `validate_repo_name` before any of this runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillet/server/tool_args.h"

namespace tovlex::quillet {

// Split at every ",", pieces trimmed of white space, empty pieces dropped; none gives an empty
// list (labels, and the lists of screen_stargazers).
std::vector<std::string> split_list(const std::optional<std::string>& text);

// " [a, b]" from the names of the item's labels (REST `labels` or GraphQL `labels.nodes`).
std::string label_suffix(const nlohmann::json& item);
// "  #{number}{labels} {title} — {author} ({date}{comments})" of a REST issue.
std::string issue_list_line(const nlohmann::json& item);

// kind "issue", "pr" or "discussion", anything else the combined listing of issues and PRs.
std::string list_github_items(const std::string& repo, const std::string& kind,
                              const std::string& state, const std::string& sort,
                              std::uint64_t limit, const std::optional<std::string>& labels);

// " repo:o/r type:issue state:open label:bug label:\"needs triage\"" for the search text.
std::string search_qualifiers(const std::string& repo, const std::string& kind,
                              const std::string& state, const std::optional<std::string>& labels);

inline constexpr std::string_view kSearchRateLimitText =
    "GitHub API rate limit exceeded. Set GITHUB_TOKEN or GH_TOKEN for higher limits.";

std::string search_issues_and_prs(const std::string& repo, const std::string& query,
                                  const std::string& kind, const std::string& state,
                                  const std::optional<std::string>& sort, std::uint64_t limit,
                                  const std::optional<std::string>& labels);
std::string search_discussions(const std::string& repo, const std::string& query,
                               const std::string& state, std::uint64_t limit,
                               const std::optional<std::string>& labels);
// kind "issue", "pr", "discussion", or all three joined.
std::string search_github_items(const std::string& repo, const std::string& query,
                                const std::string& kind, const std::string& state,
                                const std::optional<std::string>& sort, std::uint64_t limit,
                                const std::optional<std::string>& labels);

// The github_issues tool without a number (the element cache answers those): the repository
// (the origin remote of "." when none is given) is checked, then a search when `query` is
// given, else the listing (sorted by "created" unless `sort` says otherwise).
std::string github_issues_tool(const std::optional<std::string>& repo, const GithubIssuesArgs& args);

}  // namespace tovlex::quillet
