#include "quillet/github_client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>

#include "engine/datatypes/debug_quote.h"
#include "engine/util/env.h"
#include "engine/util/utf8.h"
#include "quillet/github_host.h"
#include "quillet/workspace/git.h"
#include "quillet/workspace/workspace.h"

namespace tovlex::quillet {

using Json = nlohmann::json;

namespace {


constexpr int kAttempts = 4;
constexpr std::chrono::milliseconds kFirstDelay{500};
constexpr std::chrono::milliseconds kMaxDelay{30000};

std::mutex g_sleep_mutex;
std::function<void(std::chrono::milliseconds)> g_sleep;

void retry_sleep(std::chrono::milliseconds delay) {
  std::function<void(std::chrono::milliseconds)> sleep;
  {
    std::lock_guard lock(g_sleep_mutex);
    sleep = g_sleep;
  }
  if (sleep) {
    sleep(delay);
  } else {
    std::this_thread::sleep_for(delay);
  }
}

// "http[s]://host[:port][/path]" with an optional trailing "/"; the form without that slash.
// The path (GitHub Enterprise serves its API under "/api/v3") is plain segments of letters,
// digits and "-._~".
std::optional<std::string> parse_base(const std::string& text) {
  std::string_view scheme;
  if (text.starts_with("https://")) {
    scheme = "https://";
  } else if (text.starts_with("http://")) {
    scheme = "http://";
  } else {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(text).substr(scheme.size());
  while (rest.ends_with('/')) rest.remove_suffix(1);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (!is_valid_web_host(std::string(authority))) return std::nullopt;
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash + 1);
    while (true) {
      const std::size_t next = path.find('/');
      const std::string_view segment = path.substr(0, next);
      if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
      for (char c : segment) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == '_' || c == '~';
        if (!ok) return std::nullopt;
      }
      if (next == std::string_view::npos) break;
      path.remove_prefix(next + 1);
    }
  }
  return std::string(scheme) + std::string(rest);
}

// The setting's base, the fallback when it is not set (or empty). A value that is set but
// unusable is answered as written: a request to it fails rather than going (with the token) to
// a host the operator did not name.
std::string base_setting(const char* name, const char* fallback) {
  const auto v = env_nonempty(name);
  if (!v) return fallback;
  if (auto base = parse_base(*v)) return *base;
  return *v;
}

std::optional<std::string> base_problem(const char* name, const char* fallback) {
  const auto v = env_nonempty(name);
  if (!v || parse_base(*v)) return std::nullopt;
  return fmt::format(
      "{} is set to {}, which is no usable address; set it to https://HOST[:PORT][/PATH] (e.g. "
      "https://github.example.com/api/v3) or unset it to use {}",
      name, debug_quote(*v), fallback);
}

std::optional<std::string> token_from(const char* name, bool& decided) {
  const auto v = env_string(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  decided = true;
  if (v->empty()) return std::nullopt;
  return v;
}

// The Authorization header a request to `url` may carry, or why it must not be sent at all.
struct Authorization {
  std::optional<std::string> header;
  std::optional<std::string> refusal;
};

Authorization authorization_for(const std::string& url) {
  const auto token = github_token();
  if (!token) return {};
  const auto target = url_origin(url);
  const auto api = url_origin(github_api_base());
  // Only the API itself sees the token; a link or a full URL to any other place goes without.
  if (!target || !api || !(*target == *api)) return {};
  if (target->scheme != "https" && !is_loopback_host(target->host)) {
    return {std::nullopt, fmt::format("refusing to send the GitHub token over plain http to {}; the "
                                      "API base must use https",
                                      target->host)};
  }
  // A line break in the value would start a header of the token's choosing.
  for (unsigned char c : *token) {
    if (c < 0x20 || c == 0x7f) {
      return {std::nullopt, "the GitHub token holds control characters and is not sent"};
    }
  }
  return {"Authorization: Bearer " + *token, std::nullopt};
}

bool retryable(const HttpOutcome& out) {
  // A request that was never sent (a malformed URL) fails the same way every time.
  if (!out.response) return out.sent;
  const long s = out.response->status;
  return s == 429 || (s >= 500 && s <= 599);
}

bool succeeded(const HttpOutcome& out) { return out.response && out.response->status < 400; }

std::optional<Json> parse_json(const std::string& body, std::string& error) {
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

// The page number N of `page=N` in the query of a URL (the text after the first "?").
std::optional<std::uint64_t> page_number(std::string_view url) {
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  if (const std::size_t q2 = query.find('?'); q2 != std::string_view::npos) query = query.substr(0, q2);
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "page") {
      std::string_view v = piece.substr(eq + 1);
      if (v.starts_with('+')) v.remove_prefix(1);
      std::uint64_t n = 0;
      bool ok = !v.empty();
      for (char c : v) {
        if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (ok) return n;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query = query.substr(amp + 1);
  }
}

}  // namespace

std::string github_api_base() { return base_setting(kGithubApiBaseSetting, kDefaultGithubApiBase); }

std::string github_graphql_endpoint() {
  std::string base = github_api_base();
  // GitHub Enterprise: REST under /api/v3, GraphQL at /api/graphql.
  if (base.ends_with("/api/v3")) base.resize(base.size() - 3);
  return base + "/graphql";
}

std::optional<std::string> github_settings_problem() {
  if (auto p = base_problem(kGithubApiBaseSetting, kDefaultGithubApiBase)) return p;
  if (auto p = base_problem(kGithubRawBaseSetting, kDefaultGithubRawBase)) return p;
  if (const auto host = env_nonempty(kGithubWebHostSetting); host && !is_valid_web_host(*host)) {
    return fmt::format("{} is set to {}, which is no host; set it to HOST or HOST:PORT or unset it to use {}",
                       kGithubWebHostSetting, debug_quote(*host), kDefaultGithubWebHost);
  }
  return std::nullopt;
}

std::string github_raw_base() { return base_setting(kGithubRawBaseSetting, kDefaultGithubRawBase); }

std::optional<std::string> github_token() {
  bool decided = false;
  auto token = token_from("GITHUB_TOKEN", decided);
  if (decided) return token;
  return token_from("GH_TOKEN", decided);
}

void set_retry_sleep(std::function<void(std::chrono::milliseconds)> sleep) {
  std::lock_guard lock(g_sleep_mutex);
  g_sleep = std::move(sleep);
}

HttpOutcome call_with_retry(const std::string& url) {
  if (auto problem = base_problem(kGithubApiBaseSetting, kDefaultGithubApiBase)) {
    return HttpOutcome{std::nullopt, *problem, false};
  }
  std::chrono::milliseconds delay = kFirstDelay;
  HttpOutcome last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const Authorization auth = authorization_for(url);
    if (auth.refusal) return HttpOutcome{std::nullopt, *auth.refusal, false};
    HttpRequest request;
    request.url = url;
    request.headers = {"Accept: application/vnd.github+json", "User-Agent: quillet"};
    if (auth.header) request.headers.push_back(*auth.header);
    last = shared_http_agent().send(request);
    if (succeeded(last) || !retryable(last) || attempt + 1 == kAttempts) return last;
    retry_sleep(delay);
    delay = std::min(delay * 2, kMaxDelay);
  }
  return last;
}

std::string http_failure_text(const std::string& url, const HttpOutcome& outcome) {
  if (!outcome.response) return outcome.error;
  return fmt::format("{}: status code {}", url, outcome.response->status);
}

ForbiddenHint github_api_forbidden_hint(const HttpResponse& response) {
  ForbiddenHint hint;
  if (auto v = response.header("x-accepted-github-permissions")) {
    const std::string_view trimmed = trim_unicode_white_space(*v);
    if (!trimmed.empty()) hint.permissions = std::string(trimmed);
  }
  hint.body = response.body;
  return hint;
}

std::string forbidden_text(const HttpResponse& response, std::string_view rate_limit_text) {
  const ForbiddenHint hint = github_api_forbidden_hint(response);
  if (ascii_lower(hint.body).find("rate limit") != std::string::npos) return std::string(rate_limit_text);
  if (hint.permissions) {
    return fmt::format(
        "GitHub API forbidden: {} (GitHub reports this endpoint requires {}: {} — a fine-grained "
        "PAT must grant exactly those permissions, a classic token the matching scope)",
        hint.body, "x-accepted-github-permissions", *hint.permissions);
  }
  return "GitHub API forbidden: " + hint.body;
}

GithubResult github_rest_get(const std::string& path_or_url) {
  const std::string url =
      path_or_url.starts_with("http") ? path_or_url : github_api_base() + "/" + path_or_url;
  const HttpOutcome out = call_with_retry(url);
  if (succeeded(out)) {
    std::string error;
    if (auto json = parse_json(out.response->body, error)) return GithubResult{std::move(*json)};
    return GithubResult{"JSON parse error: " + error};
  }
  if (!out.response) return GithubResult{"GitHub API error: " + out.error};
  const HttpResponse& r = *out.response;
  if (r.status == 403) return GithubResult{forbidden_text(r, kRestRateLimitText)};
  if (r.status == 404) return GithubResult{"Not found: " + path_or_url};
  return GithubResult{fmt::format("GitHub API error ({}): {}", r.status, r.body)};
}

std::variant<std::vector<Json>, std::string> github_rest_get_pages(const std::string& path,
                                                                   std::uint64_t head,
                                                                   std::uint64_t tail) {
  const bool unlimited = head == 0 && tail == 0;
  // Index of the last head page (with head 0 and a tail, only the first page).
  const std::uint64_t head_end = head == 0 ? 0 : head - 1;
  const std::string first_url = github_api_base() + "/" + path;

  std::vector<Json> items;
  auto take = [&items](Json& page) {
    if (!page.is_array()) return;
    for (Json& v : page) items.push_back(std::move(v));
  };
  // Fetches one page (and its Link header); an error text on failure.
  auto fetch = [](const std::string& url, Json& page,
                  std::optional<std::string>& link) -> std::optional<std::string> {
    const HttpOutcome out = call_with_retry(url);
    if (!succeeded(out)) {
      if (out.response && out.response->status == 403) return forbidden_text(*out.response, kRestRateLimitText);
      return "GitHub API error: " + http_failure_text(url, out);
    }
    std::string error;
    auto json = parse_json(out.response->body, error);
    if (!json) return "JSON parse error: " + error;
    page = std::move(*json);
    link = out.response->header("link");
    return std::nullopt;
  };

  std::optional<std::uint64_t> last_page;
  std::string url = first_url;
  for (std::uint64_t index = 0;; ++index) {
    Json page;
    std::optional<std::string> link;
    // A head page that fails loses everything gathered so far.
    if (auto error = fetch(url, page, link)) return *error;
    take(page);
    if (index == 0 && link) {
      if (auto last = link_for_rel(*link, "last")) last_page = page_number(*last);
    }
    if (!unlimited && index == head_end) break;
    std::optional<std::string> next = link ? link_for_rel(*link, "next") : std::nullopt;
    if (!next) break;
    url = std::move(*next);
  }

  if (tail != 0 && last_page) {
    const std::uint64_t n = *last_page;
    const std::uint64_t before_tail = n > tail ? n - tail : 0;
    const std::uint64_t start = std::max(head, before_tail);
    const char* joiner = first_url.find('?') != std::string::npos ? "&" : "?";
    for (std::uint64_t p = start; p < n;) {
      ++p;
      Json page;
      std::optional<std::string> link;
      // A tail page that fails only loses itself.
      if (!fetch(fmt::format("{}{}page={}", first_url, joiner, p), page, link)) take(page);
    }
    if (before_tail > head) items.push_back(Json{{"_skipped_middle", true}});
  }
  return items;
}

std::optional<std::string> link_for_rel(std::string_view link, std::string_view rel) {
  const std::string needle = fmt::format("rel=\"{}\"", rel);
  std::size_t start = 0;
  while (start <= link.size()) {
    const std::size_t comma = link.find(',', start);
    const std::string_view part =
        link.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (part.find(needle) != std::string_view::npos) {
      const std::size_t lt = part.find('<');
      if (lt == std::string_view::npos) return std::nullopt;
      const std::size_t gt = part.find('>', lt + 1);
      if (gt == std::string_view::npos) return std::nullopt;
      return std::string(part.substr(lt + 1, gt - lt - 1));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::nullopt;
}

GithubResult github_graphql(const std::string& query, const Json& variables) {
  if (!github_token()) {
    return GithubResult{
        std::string("GitHub token required for Discussions (GraphQL API). Set GITHUB_TOKEN or GH_TOKEN.")};
  }
  if (auto problem = base_problem(kGithubApiBaseSetting, kDefaultGithubApiBase)) {
    return GithubResult{"GitHub GraphQL error: " + *problem};
  }
  const std::string endpoint = github_graphql_endpoint();
  const Authorization auth = authorization_for(endpoint);
  if (auth.refusal) return GithubResult{"GitHub GraphQL error: " + *auth.refusal};
  HttpRequest request;
  request.post = true;
  request.url = endpoint;
  if (auth.header) request.headers.push_back(*auth.header);
  // libcurl would add an Accept header and wait for 100 Continue on a large body; neither is wanted.
  request.headers.insert(request.headers.end(),
                         {"User-Agent: quillet", "Content-Type: application/json", "Accept:", "Expect:"});
  request.body = Json{{"query", query}, {"variables", variables}}.dump(-1, ' ', false,
                                                                        Json::error_handler_t::replace);
  const HttpOutcome out = shared_http_agent().send(request);
  if (!out.response) return GithubResult{"GitHub GraphQL error: " + out.error};
  const HttpResponse& r = *out.response;
  if (r.status == 401) {
    return GithubResult{std::string("GitHub token is invalid or expired. Check GITHUB_TOKEN / GH_TOKEN.")};
  }
  if (r.status >= 400) return GithubResult{fmt::format("GitHub GraphQL error ({}): {}", r.status, r.body)};
  std::string error;
  auto json = parse_json(r.body, error);
  if (!json) return GithubResult{"GraphQL JSON parse error: " + error};
  if (json->is_object()) {
    const auto errors = json->find("errors");
    if (errors != json->end() && errors->is_array() && !errors->empty()) {
      const Json& first = (*errors)[0];
      std::string message = "Unknown GraphQL error";
      if (first.is_object()) {
        const auto m = first.find("message");
        if (m != first.end() && m->is_string()) message = m->get<std::string>();
      }
      return GithubResult{"GitHub GraphQL error: " + message};
    }
    const auto data = json->find("data");
    if (data != json->end()) return GithubResult{std::move(*data)};
  }
  return GithubResult{std::string("GitHub GraphQL: no 'data' in response")};
}

std::optional<std::string> git_remote_origin_repo(const std::string& dir) {
  const auto url = git_remote_origin_url(dir);
  if (!url) return std::nullopt;
  return github_repo_from_remote(*url, github_web_host());
}

std::optional<std::string> validate_repo_name(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return std::string(kInvalidRepoNameText);
  auto piece_ok = [](std::string_view p) {
    if (p.empty() || p == "." || p == "..") return false;
    return std::all_of(p.begin(), p.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
             c == '_' || c == '-';
    });
  };
  if (!piece_ok(name.substr(0, slash)) || !piece_ok(name.substr(slash + 1))) {
    return std::string(kInvalidRepoNameText);
  }
  return std::nullopt;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string github_api_get(const std::string& repository, const std::string& path,
                           std::uint64_t truncate_at) {
  if (auto refusal = validate_repo_name(repository)) return *refusal;
  if (path.find('\0') != std::string::npos) {
    return fmt::format("Invalid path {}: it holds a NUL byte. Pass the API path without it.", debug_quote(path));
  }
  const std::string encoded = encode_url_path_and_query(path);
  std::string_view p = encoded;
  if (p.starts_with('/')) p.remove_prefix(1);
  static constexpr std::string_view kGlobal[] = {"search/", "users/", "orgs/", "gists/", "rate_limit", "repos/"};
  const bool global = std::any_of(std::begin(kGlobal), std::end(kGlobal),
                                  [p](std::string_view prefix) { return p.starts_with(prefix); });
  const std::string url = global ? fmt::format("{}/{}", github_api_base(), p)
                                 : fmt::format("{}/repos/{}/{}", github_api_base(), repository, p);
  GithubResult got = github_rest_get(url);
  if (!got.ok()) return got.error();
  std::string text = got.json().dump(2, ' ', false, Json::error_handler_t::replace);
  if (text.size() <= truncate_at) return text;
  return fmt::format("{}\n\n... (truncated, refine your query)",
                     cut_at_char_boundary(text, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                    truncate_at, text.size()))));
}

}  // namespace tovlex::quillet
