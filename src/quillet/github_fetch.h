// The FETCH of `github_issues`: one issue, pull request or discussion as one element document
// (the record, its conversation, timeline references and pull-request detail gathered in
// parallel, and its related references), compacted for the agent, with the element store that
// the element cache keeps for drill-down.
//
// Every request goes through `GithubRequests`, a narrow interface the GitHub client fills, so
// the fetch can be exercised against canned answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillet/cache.h"
#include "quillet/git_refs.h"
#include "quillet/server/builtin_tools.h"
#include "quillet/server/tool_args.h"

namespace tovlex::quillet {

using Json = nlohmann::json;

// A JSON value, or the error text the agent reads.
using GithubOutcome = std::variant<Json, std::string>;

struct GithubRequests {
  // Whether a token is available (only that is asked).
  std::function<bool()> has_token;
  // One GET of a path under the REST endpoint; a 404 gives a text beginning "Not found:".
  std::function<GithubOutcome(const std::string& path)> rest_get;
  // A paged GET: the array of the items of the first `head` and last `tail` pages (0 and 0:
  // every page), ending with {"_skipped_middle": true} when pages between were skipped.
  std::function<GithubOutcome(const std::string& path, std::size_t head, std::size_t tail)>
      rest_get_pages;
  // A GraphQL query: the response's `data`.
  std::function<GithubOutcome(const std::string& query, const Json& variables)> graphql;
};

inline constexpr const char* kMissingTokenText =
    "No GitHub token found. A token is required for fetching issues/PRs (cross-references, "
    "higher rate limits).\n\nSet the GITHUB_TOKEN or GH_TOKEN environment variable, or use "
    "load_env() to load it from a .env file.\n\nThe token needs no special scopes \xE2\x80\x94 a "
    "classic PAT with default (no) permissions works for public repos.";

extern const char* const kDiscussionQuery;

// Review entries with their inline comments threaded (first comment and its answers).
Json build_review_threads(const std::vector<Json>& reviews, const std::vector<Json>& comments);

// Adds comments, timeline references and pull-request detail to `document`, on up to six
// threads started together. A request that fails is recorded under `_errors` with its
// message instead of passing for empty data. A worker that cannot be started, or that fails
// abnormally for the comments, timeline, record or files, fails the gathering: the text.
std::optional<std::string> gather_element_details(const GithubRequests& requests,
                                                  const std::string& repo, std::uint64_t number,
                                                  bool with_timeline, bool is_pull_request,
                                                  bool with_files, Json& document);

GithubOutcome fetch_discussion(const GithubRequests& requests, const std::string& repo,
                               std::uint64_t number);

std::set<RefPair> collect_related_refs(const Json& document, const std::string& repo);

// The rendered (compacted) text and the element store, or a failure text.
FetchOutcome fetch_github_element(const GithubRequests& requests, const std::string& repo,
                                  std::uint64_t number);

// A `github_issues` call with `number`, for a checked repository: the item through the element
// cache (a drill-down when `element_id` is given, else the cached summary or a fetch).
std::string github_element_call(ElementCache& cache, const GithubRequests& requests,
                                const std::string& repo, const GithubIssuesArgs& args);

// The requests of the live GitHub client (its token, REST, paging and GraphQL).
GithubRequests live_github_requests();

// The FETCH service of `github_issues` over one element cache, which it keeps alive.
GithubElementService github_element_service(std::shared_ptr<ElementCache> cache);

}  // namespace tovlex::quillet
