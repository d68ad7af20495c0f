// The one doorway of the tool framework to GitHub: the token, REST GETs with a fixed retry
// policy, paged REST listings, GraphQL queries, the repository of a git remote, and the body of
// the github_api tool. Every operation blocks and answers a JSON value or the error text the
// agent reads; nothing here throws past its caller.
//
// Endpoints are settings read when used: TOVLEX_GITHUB_API_BASE (scheme, host, port and an
// optional path of the REST API, https://api.github.com by default; GraphQL is that base plus
// "/graphql", or ".../api/graphql" for a GitHub Enterprise base ending in "/api/v3") and
// TOVLEX_GITHUB_RAW_BASE (raw file contents, https://raw.githubusercontent.com by default).
// A value that is set but unusable is never replaced by the default: the server refuses it at
// boot (github_settings_problem), and a REST or GraphQL request made anyway is refused.
//
// The token goes only where it belongs: the Authorization header is set only on a request whose
// scheme, host and port are those of the API base, and a base that is plain http takes no token
// unless its host is a loopback address. The token never appears in an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillet/github_http.h"

namespace tovlex::quillet {

using GithubJson = nlohmann::json;

inline constexpr const char* kGithubApiBaseSetting = "TOVLEX_GITHUB_API_BASE";
inline constexpr const char* kGithubRawBaseSetting = "TOVLEX_GITHUB_RAW_BASE";
inline constexpr const char* kDefaultGithubApiBase = "https://api.github.com";
inline constexpr const char* kDefaultGithubRawBase = "https://raw.githubusercontent.com";

// "scheme://host[:port]" without a trailing slash.
std::string github_api_base();
std::string github_graphql_endpoint();
std::string github_raw_base();

// The first GitHub setting (API base, raw base, web host) that is set but unusable, as a
// message naming it and saying what to set; none when all can be used.
std::optional<std::string> github_settings_problem();

// GITHUB_TOKEN when set (empty meaning none, and GH_TOKEN is then not read), else a non-empty
// GH_TOKEN. Read again at every call.
std::optional<std::string> github_token();

// A JSON value, or the error text.
struct GithubResult {
  std::variant<GithubJson, std::string> value;
  bool ok() const { return value.index() == 0; }
  const GithubJson& json() const { return std::get<0>(value); }
  GithubJson& json() { return std::get<0>(value); }
  const std::string& error() const { return std::get<1>(value); }
};

// Up to 4 GETs of `url` with the REST headers; transport failures, 429 and 5xx are retried after
// 500, 1000 and 2000 ms (a request that could not be sent at all is not retried). The outcome of the last attempt: success when it has a status below 400.
HttpOutcome call_with_retry(const std::string& url);
// The client's description of a failed outcome: the transport error, or "{url}: status code N".
std::string http_failure_text(const std::string& url, const HttpOutcome& outcome);

// The permission text of a 403 (the trimmed x-accepted-github-permissions header) and the body.
struct ForbiddenHint {
  std::optional<std::string> permissions;
  std::string body;
};
ForbiddenHint github_api_forbidden_hint(const HttpResponse& response);
// The three texts of a 403: rate limit (with `rate_limit_text`), forbidden with the required
// permissions, forbidden.
std::string forbidden_text(const HttpResponse& response, std::string_view rate_limit_text);

inline constexpr std::string_view kRestRateLimitText =
    "GitHub API rate limit exceeded. Set GITHUB_TOKEN or GH_TOKEN env var for higher limits.";

// A full URL (text beginning with "http") or an API path without a leading slash.
GithubResult github_rest_get(const std::string& path_or_url);

// The items of a paged listing at `path` (no leading slash): all pages when head and tail are 0,
// else the first `head` pages by "next" links and the last `tail` by page number, with the
// marker {"_skipped_middle": true} last when pages between were not fetched.
std::variant<std::vector<GithubJson>, std::string> github_rest_get_pages(const std::string& path,
                                                                         std::uint64_t head,
                                                                         std::uint64_t tail);

// The URL of relation `rel` in a Link header value.
std::optional<std::string> link_for_rel(std::string_view link, std::string_view rel);

// POSTs one query; the response's `data`, or the error text.
GithubResult github_graphql(const std::string& query, const GithubJson& variables);

// "owner/repo" of the origin remote of the checkout at `dir`, when it is on the GitHub web host.
std::optional<std::string> git_remote_origin_repo(const std::string& dir);

inline constexpr std::string_view kInvalidRepoNameText =
    "Invalid repo name. Use 'org/repo' format, e.g. 'numpy/numpy'.";
// "owner/repo": two pieces of A-Z a-z 0-9 . _ - around one "/", neither "." nor "..". The
// pieces go into request paths, so nothing else may pass. None when valid, else the message.
std::optional<std::string> validate_repo_name(std::string_view name);

// The github_api tool's body: one GET, the JSON pretty-printed and cut at `truncate_at` bytes.
// The path is percent-encoded where a URL cannot hold it as written (blanks, controls, "#",
// bytes beyond ASCII, a "%" that starts no escape); a NUL byte in it is refused.
std::string github_api_get(const std::string& repository, const std::string& path,
                           std::uint64_t truncate_at);

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit);

// Tests replace the sleep between attempts (to record or skip it); an empty function restores it.
void set_retry_sleep(std::function<void(std::chrono::milliseconds)> sleep);

}  // namespace tovlex::quillet
