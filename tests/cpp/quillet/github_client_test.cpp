/*
 * Runs the GitHub client against fake servers on the loopback and checks what it sends, what it
 * returns and how long it would wait between tries. Tests on the fixture script the answers with
 * answer or handle, call the client, then read the requests the server recorded and the waits
 * gathered in sleeps_. Settings and tokens come from the environment, so tests set them through
 * ScopedEnv before the call. Failures come back as texts, which is why many checks compare whole
 * messages. The last scripted answer repeats when more requests arrive, and several tests count on
 * that.
 */
#include "quillet/github_client.h"
#include "quillet/github_host.h"

#include <gtest/gtest.h>

#include <set>
#include <nlohmann/json.hpp>

#include "engine/util/temp_dir.h"
#include "github_fake.h"

namespace tovlex::quillet {
namespace {

using test_support::FakeGithub;
using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::kFakeToken;
using test_support::ScopedEnv;
using Json = nlohmann::json;

// No test of this binary may reach a real GitHub: unless a test points them at its own fake
// server, the REST and raw endpoints are a closed port on the loopback.
const bool kEndpointsClosed = [] {
  ::setenv(kGithubApiBaseSetting, "http://127.0.0.1:9", 0);
  ::setenv(kGithubRawBaseSetting, "http://127.0.0.1:9", 0);
  // The value just gives the constant something to hold. The work is in the two setenv calls,
  // which run during static initialization, before the tests start. Their last argument, 0, keeps
  // a value that the environment already has.
  return true;
}();

using GithubClientTest = test_support::FakeGithubTest;

TEST(GithubToken, LookupOrder) {
  struct Case {
    // A null optional stands for an unset variable, which the lookup treats differently from an
    // empty one: unset GITHUB_TOKEN passes on to GH_TOKEN, empty does not.
    std::optional<std::string> github, gh, expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "gh", std::nullopt},  // an empty GITHUB_TOKEN ends the lookup
      {std::nullopt, "gh", "gh"},
      {"a", "gh", "a"},
      {std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"GITHUB_TOKEN", c.github}, {"GH_TOKEN", c.gh}});
    EXPECT_EQ(github_token(), c.expected) << c.github.value_or("<unset>") << " / " << c.gh.value_or("<unset>");
  }
}

// A base that is set but cannot be used is never swapped for the public API (the token would
// go to a host nobody named): it is reported, and the value stays as written.
TEST(GithubSettings, EndpointsAreTakenAsNamedOrRefused) {
  struct Case {
    const char* value;
    std::string base;
    std::string graphql;
  };
  // A closing slash is dropped, so a path can be joined with exactly one. The GraphQL endpoint is
  // the base plus /graphql, except that a base ending in /api/v3 gives /api/graphql. An empty
  // value counts as not set and takes the default.
  const Case usable[] = {
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", "http://127.0.0.1:8080/graphql"},
      {"https://ghe.example.com/api/v3", "https://ghe.example.com/api/v3", "https://ghe.example.com/api/graphql"},
      {"https://h/prefix/", "https://h/prefix", "https://h/prefix/graphql"},
      {"", kDefaultGithubApiBase, std::string(kDefaultGithubApiBase) + "/graphql"},
  };
  for (const Case& c : usable) {
    ScopedEnv env({{kGithubApiBaseSetting, c.value}});
    EXPECT_EQ(github_api_base(), c.base) << c.value;
    EXPECT_EQ(github_graphql_endpoint(), c.graphql) << c.value;
    EXPECT_EQ(github_settings_problem(), std::nullopt) << c.value;
  }
  // The values fail, in order, for a missing scheme, a scheme that is not http or https, an empty
  // host, a port that is no number, a blank, a dot-dot step, user information and a query.
  for (const char* bad : {"api.example", "ftp://h", "https://", "https://h:x", "https://h/a b", "https://h/../x",
                          "https://u@h", "https://h?q=1"}) {
    ScopedEnv env({{kGithubApiBaseSetting, bad}});
    EXPECT_NE(github_api_base(), kDefaultGithubApiBase) << bad;
    const auto problem = github_settings_problem();
    // An ASSERT, because the next line reads through the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(problem) << bad;
    EXPECT_TRUE(problem->starts_with("TOVLEX_GITHUB_API_BASE is set to ")) << *problem;
  }
  {
    ScopedEnv env({{kGithubRawBaseSetting, "raw.example"}});
    ASSERT_TRUE(github_settings_problem());
    EXPECT_TRUE(github_settings_problem()->starts_with("TOVLEX_GITHUB_RAW_BASE is set to \"raw.example\""));
  }
  // Unlike the two bases, the web host is refused when it is written with a scheme.
  ScopedEnv env({{kGithubWebHostSetting, "https://ghe.example.com"}});
  ASSERT_TRUE(github_settings_problem());
  EXPECT_TRUE(github_settings_problem()->starts_with("TOVLEX_GITHUB_WEB_HOST is set to "));
}

TEST(GithubRepoName, OnlyPlainPiecesPass) {
  // The name becomes part of the request path, so it has to be two plain pieces around one slash.
  // A ? or # would end the path, %2F would smuggle in another slash, and a piece of one or two
  // dots would step to a different path.
  for (const char* ok : {"numpy/numpy", "a-b/c.d_e", "O/R"}) EXPECT_EQ(validate_repo_name(ok), std::nullopt) << ok;
  for (const char* bad : {"numpy", "/r", "o/", "o/r/x", "o/..", "./r", "o/r?x=1", "o/r#f", "o /r", "o/r%2F",
                          "o/r&a=b", "ö/r"}) {
    EXPECT_EQ(validate_repo_name(bad), std::string(kInvalidRepoNameText)) << bad;
  }
}

TEST(GithubLinks, RelationLookup) {
  // The same two links in both orders show that the relation's name decides and not its place. A
  // relation that no part names gives no value.
  const std::string both = "<https://h/x?page=2>; rel=\"next\", <https://h/x?page=9>; rel=\"last\"";
  const std::string last_first = "<https://h/x?page=9>; rel=\"last\", <https://h/x?page=2>; rel=\"next\"";
  EXPECT_EQ(link_for_rel(both, "next"), "https://h/x?page=2");
  EXPECT_EQ(link_for_rel(both, "last"), "https://h/x?page=9");
  EXPECT_EQ(link_for_rel(last_first, "next"), "https://h/x?page=2");
  EXPECT_EQ(link_for_rel(last_first, "last"), "https://h/x?page=9");
  EXPECT_EQ(link_for_rel(both, "prev"), std::nullopt);
  // The first part naming the relation decides, even when it lacks its brackets.
  EXPECT_EQ(link_for_rel("https://h/x; rel=\"next\", <https://h/y>; rel=\"next\"", "next"), std::nullopt);
}

TEST(GithubCut, FallsOnACharacterBoundary) {
  // é takes 2 bytes, so the text has 3. A cut at 2 would split the letter and falls back to 1,
  // while a cut at 3 keeps it. The € below takes 3 bytes, so a cut at 2 leaves nothing.
  EXPECT_EQ(cut_at_char_boundary("aé", 2), "a");
  EXPECT_EQ(cut_at_char_boundary("aé", 3), "aé");
  EXPECT_EQ(cut_at_char_boundary("aé", 1), "a");
  EXPECT_EQ(cut_at_char_boundary("€", 2), "");
}

TEST_F(GithubClientTest, GithubApiPrintsPrettyJsonWithTheHeaders) {
  // The keys arrive as b, a and are printed as a, b, because the answer is parsed and written
  // anew, not passed through.
  answer({{200, R"({"b":1,"a":[1]})", {}}});
  EXPECT_EQ(github_api_get("o/r", "/rate_limit", 80000), "{\n  \"a\": [\n    1\n  ],\n  \"b\": 1\n}");
  EXPECT_EQ(github_api_get("o/r", "issues/1", 80000), "{\n  \"a\": [\n    1\n  ],\n  \"b\": 1\n}");
  EXPECT_EQ(github_api_get("o/r", "", 80000).substr(0, 1), "{");
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // A path with a leading slash starts at the API root. A path without one goes under /repos/o/r/,
  // and an empty path asks for that prefix itself.
  EXPECT_EQ(reqs[0].target, "/rate_limit");
  EXPECT_EQ(reqs[1].target, "/repos/o/r/issues/1");
  EXPECT_EQ(reqs[2].target, "/repos/o/r/");
  EXPECT_EQ(reqs[0].header("authorization"), std::string("Bearer ") + kFakeToken);
  EXPECT_EQ(reqs[0].header("user-agent"), "quillet");
  EXPECT_EQ(reqs[0].header("accept"), "application/vnd.github+json");
  EXPECT_EQ(reqs[0].method, "GET");

  // Without a token a REST call still goes out, just with no authorization header. GraphQL refuses
  // in that case, as GraphqlAnswers shows.
  ScopedEnv no_token({{"GITHUB_TOKEN", std::nullopt}});
  github_api_get("o/r", "users/x", 80000);
  EXPECT_FALSE(server_.requests().back().has_header("authorization"));
}

TEST_F(GithubClientTest, GithubApiRefusesBadNamesAndCutsLongAnswers) {
  answer({{200, R"({"a":"é"})", {}}});
  // "{\n  \"a\": \"" is 10 bytes; the cut at 11 would split the é.
  EXPECT_EQ(github_api_get("o/r", "x", 11), "{\n  \"a\": \"\n\n... (truncated, refine your query)");
  // The full text has 10 + 2 + 3 = 15 bytes: the opening part, the é, then the quote, newline and
  // brace. A limit of 15 is met but not passed, so nothing is cut and no note is added.
  EXPECT_EQ(github_api_get("o/r", "x", 15), "{\n  \"a\": \"é\"\n}");
  const std::size_t before = server_.requests().size();
  EXPECT_EQ(github_api_get("numpy", "x", 10), kInvalidRepoNameText);
  EXPECT_EQ(github_api_get("o/../../x", "x", 10), kInvalidRepoNameText);
  EXPECT_EQ(server_.requests().size(), before);
  // A NUL is refused before anything is sent; it would cut the path short.
  EXPECT_EQ(github_api_get("o/r", std::string("rate_limit\0x", 12), 100),
            "Invalid path \"rate_limit\\0x\": it holds a NUL byte. Pass the API path without it.");
  // The count dates from before the two bad names, so it covers the three refusals together.
  EXPECT_EQ(server_.requests().size(), before);
}

// What a URL cannot carry as written is encoded, so the request that goes out is the one the
// agent wrote: a blank in a search query, a line break that could otherwise start a header.
TEST_F(GithubClientTest, GithubApiEncodesThePathAndQuery) {
  // A path that begins with search/ goes to the API root even without a leading slash. Characters
  // with a meaning in a query (+, &, =) and a complete escape such as %41 stay as written. A #
  // becomes %23, since it would otherwise cut off the rest as a fragment, and a % with no two hex
  // digits after it becomes %25.
  const std::pair<const char*, const char*> cases[] = {
      {"search/issues?q=repo:o/r is:open", "/search/issues?q=repo:o/r%20is:open"},
      {"x\r\nX-Injected: 1", "/repos/o/r/x%0D%0AX-Injected:%201"},
      {"issues?q=a+b&labels=%41#frag", "/repos/o/r/issues?q=a+b&labels=%41%23frag"},
      {"search/code?q=100% caf\xC3\xA9", "/search/code?q=100%25%20caf%C3%A9"},
  };
  for (const auto& [path, sent] : cases) {
    answer({{200, "{}", {}}});
    EXPECT_EQ(github_api_get("o/r", path, 100), "{}") << path;
    ASSERT_FALSE(server_.requests().empty());
    EXPECT_EQ(server_.requests().back().target, sent) << path;
    EXPECT_FALSE(server_.requests().back().has_header("x-injected"));
  }
}

TEST_F(GithubClientTest, RestFailuresBecomeTheirTexts) {
  struct Case {
    std::vector<FakeResponse> answers;
    std::string expected;  // a prefix when it ends with "…"
    std::size_t requests;
    std::vector<long> sleeps;
  };
  // The waits double from 500 ms, and there are three of them, so a failure that lasts costs 1 + 3
  // = 4 requests.
  const std::vector<long> backoff = {500, 1000, 2000};
  // 429, 500, 502 and 503 are tried again; 400, 403, 404 and a 200 that does not parse are final
  // after one request. In a 403, a rate limit text is matched in either letter case and wins over
  // the permission header. That header is found whatever the case of its name, is trimmed, and
  // counts as absent when blank.
  const std::vector<Case> cases = {
      {{{503, "down", {}}}, "GitHub API error (503): down", 4, backoff},
      {{{429, "slow", {}}, {200, "[1]", {}}}, "[1]", 2, {500}},
      {{{500, "", {}}, {502, "", {}}, {200, "{}", {}}}, "{}", 3, {500, 1000}},
      {{{404, "nope", {}}}, "Not found: repos/o/r/x", 1, {}},
      {{{400, "bad", {}}}, "GitHub API error (400): bad", 1, {}},
      {{{403, "API Rate Limit exceeded", {{"x-accepted-github-permissions", "contents=read"}}}},
       std::string(kRestRateLimitText), 1, {}},
      {{{403, "no", {{"X-Accepted-GitHub-Permissions", "  contents=read  "}}}},
       "GitHub API forbidden: no (GitHub reports this endpoint requires x-accepted-github-permissions: "
       "contents=read — a fine-grained PAT must grant exactly those permissions, a classic token the "
       "matching scope)",
       1, {}},
      {{{403, "no", {{"x-accepted-github-permissions", "   "}}}}, "GitHub API forbidden: no", 1, {}},
      {{{200, "{oops", {}}}, "JSON parse error: …", 1, {}},
  };
  for (const Case& c : cases) {
    const std::size_t before = server_.requests().size();
    // Waits pile up over the whole test, so they are cleared before each row. The request log
    // keeps growing and is compared by difference.
    sleeps_.clear();
    answer(c.answers);
    const GithubResult got = github_rest_get("repos/o/r/x");
    const std::string text = got.ok() ? got.json().dump() : got.error();
    // The … takes 3 bytes in UTF-8, so dropping 3 leaves the prefix. It marks a row whose message
    // ends in the JSON parser's own wording, which the test does not pin down.
    if (c.expected.ends_with("…")) {
      EXPECT_TRUE(text.starts_with(c.expected.substr(0, c.expected.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
    // No branch may let the token slip into a result or an error text.
    EXPECT_EQ(text.find(kFakeToken), std::string::npos) << text;
    EXPECT_EQ(server_.requests().size() - before, c.requests) << c.expected;
    EXPECT_EQ(sleeps_, c.sleeps) << c.expected;
  }
}

TEST_F(GithubClientTest, AFullUrlNamesItselfWhenNotFound) {
  answer({{404, "", {}}});
  // A relative path is reported as it was passed, as the 404 row in the table above shows. A full
  // address is reported with its host.
  const std::string url = server_.base() + "/repos/o/r/issues/9";
  EXPECT_EQ(github_rest_get(url).error(), "Not found: " + url);
}

TEST_F(GithubClientTest, ThreadsShareTheAgent) {
  // The server answers with the path it was asked for, as a JSON string, so an answer that reached
  // the wrong thread would not match.
  handle([](const FakeRequest& r) { return FakeResponse{200, "\"" + r.path + "\"", {}}; });
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 6; ++t) {
    // t is copied because the loop goes on changing it. right is shared by reference, which holds
    // because the threads are joined before it goes away, and it is atomic because several threads
    // raise it.
    threads.emplace_back([t, &right] {
      for (int i = 0; i < 5; ++i) {
        const std::string path = "t" + std::to_string(t) + "/" + std::to_string(i);
        const GithubResult got = github_rest_get(path);
        // The thread passes a path without a leading slash, while the server sees it with one,
        // hence the added "/".
        if (got.ok() && got.json() == "/" + path) ++right;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 6 threads with 5 requests each make 30. The check runs after the joins, so no thread is still
  // counting.
  EXPECT_EQ(right.load(), 30);
}

TEST_F(GithubClientTest, ThreeUnavailableAnswersAreWaitedOutInRealTime) {
  // An empty function takes out the recorder that fills sleeps_, so the client really waits.
  set_retry_sleep({});
  answer({{503, "", {}}, {503, "", {}}, {503, "", {}}, {200, R"({"ok":true})", {}}});
  const auto start = std::chrono::steady_clock::now();
  const GithubResult got = github_rest_get("rate_limit");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.json(), Json({{"ok", true}}));
  // 500 + 1000 + 2000 = 3500 ms is the least that three waits can take. There is no upper bound,
  // since a busy machine may take longer, and the steady clock is not thrown off by changes to the
  // system time.
  EXPECT_GE(waited, std::chrono::milliseconds(3500));
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(GithubClientTest, TransportFailuresAreRetriedAndNamed) {
  // Nothing listens on this port, so a try fails before there is any HTTP status. The three waits
  // expected below show that such a failure is retried just like a 503.
  ScopedEnv closed({{kGithubApiBaseSetting, "http://127.0.0.1:9"}});
  const GithubResult got = github_rest_get("rate_limit");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().starts_with("GitHub API error: http://127.0.0.1:9/rate_limit: ")) << got.error();
  EXPECT_EQ(got.error().find(kFakeToken), std::string::npos);
  EXPECT_EQ(sleeps_, (std::vector<long>{500, 1000, 2000}));
}

// A request that could not even be made fails the same way every time: no retry, no waiting.
TEST_F(GithubClientTest, ARequestNeverSentIsNotRetried) {
  // One address holds a raw blank, the other an IPv6 bracket that is not closed.
  for (const std::string url : {"http://127.0.0.1:9/a b", "http://[::1/x"}) {
    sleeps_.clear();
    const GithubResult got = github_rest_get(url);
    ASSERT_FALSE(got.ok()) << url;
    // The missing waits are the proof: a retry would have recorded at least the first 500 ms.
    EXPECT_TRUE(sleeps_.empty()) << url << ": " << got.error();
  }
  // An unusable API base is refused before anything is sent, token and all.
  ScopedEnv bad({{kGithubApiBaseSetting, "ghe.example.com/api/v3"}});
  sleeps_.clear();
  const GithubResult got = github_rest_get("rate_limit");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().starts_with("GitHub API error: TOVLEX_GITHUB_API_BASE is set to ")) << got.error();
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(GithubClientTest, TheTokenStaysOnTheApiHost) {
  // Another server on the loopback: another port, so another origin.
  FakeGithub other([](const FakeRequest&) { return FakeResponse{200, "[2]", {}}; });
  // The API server leads to the other host in two ways, by a redirect and by a next link. The
  // other server sends no Link header, so paging ends with its page.
  handle([&](const FakeRequest& r) -> FakeResponse {
    if (r.path == "/redirect") return {302, "", {{"Location", other.base() + "/landed"}}};
    return {200, "[1]", {{"Link", "<" + other.base() + "/page2>; rel=\"next\""}}};
  });
  // With head and tail both 0, the next links are followed to the end. The arrays [1] and [2] are
  // joined into one list.
  const auto pages = github_rest_get_pages("items", 0, 0);
  ASSERT_EQ(pages.index(), 0u);
  EXPECT_EQ(std::get<0>(pages), (std::vector<Json>{1, 2}));
  ASSERT_TRUE(github_rest_get("redirect").ok());
  ASSERT_TRUE(github_rest_get(other.base() + "/direct").ok());
  const auto api = server_.requests();
  // items and redirect went to the API host with the token. page2, landed and direct make up the
  // three requests on the other server, so a next link, a redirect and an address given in full
  // are covered.
  ASSERT_EQ(api.size(), 2u);
  EXPECT_TRUE(api[0].has_header("authorization"));
  EXPECT_TRUE(api[1].has_header("authorization"));
  const auto off = other.requests();
  ASSERT_EQ(off.size(), 3u);
  for (const FakeRequest& r : off) EXPECT_FALSE(r.has_header("authorization")) << r.target;
  EXPECT_EQ(off[1].path, "/landed");

  // A plain-http API that is not on the loopback never gets the token: nothing is sent.
  ScopedEnv remote({{kGithubApiBaseSetting, "http://github.invalid"}});
  // The fake servers use plain http too and do get the token, so the refusal depends on the host
  // being off the loopback. GraphQL below applies the same rule under its own message prefix.
  const GithubResult refused = github_rest_get("rate_limit");
  EXPECT_EQ(refused.error(),
            "GitHub API error: refusing to send the GitHub token over plain http to github.invalid; the API "
            "base must use https");
  EXPECT_EQ(github_graphql("{ x }", Json::object()).error(),
            "GitHub GraphQL error: refusing to send the GitHub token over plain http to github.invalid; the "
            "API base must use https");
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(GithubClientTest, ATokenWithALineBreakIsNotSent) {
  // Written into a header as it is, the line break would end that header and begin another.
  ScopedEnv bad({{"GITHUB_TOKEN", std::string(kFakeToken) + "\r\nX-Injected: 1"}});
  const GithubResult got = github_rest_get("rate_limit");
  // The message states the problem without quoting the token.
  EXPECT_EQ(got.error(), "GitHub API error: the GitHub token holds control characters and is not sent");
  EXPECT_TRUE(server_.requests().empty());
}

// Pages 1..n of "items": each answers [page], with Link headers like GitHub's.
FakeResponse paged(const FakeRequest& r, const std::string& base, int n, const std::string& path,
                   std::set<int> failing = {}) {
  // The first request carries no page parameter, so a missing one means page 1.
  const int page = r.params.contains("page") ? std::stoi(r.params.at("page")) : 1;
  if (failing.contains(page)) return {404, "", {}};
  std::string link;
  // A path that already has a query gets the page number with &, otherwise the link would hold two
  // question marks.
  const std::string sep = path.find('?') == std::string::npos ? "?" : "&";
  // The last page gets no next link, which ends a walk along the links. The last link below is
  // sent with each page, so the client learns the page count from its first answer.
  if (page < n) link = "<" + base + "/" + path + sep + "page=" + std::to_string(page + 1) + ">; rel=\"next\", ";
  link += "<" + base + "/" + path + sep + "page=" + std::to_string(n) + ">; rel=\"last\"";
  return {200, "[" + std::to_string(page) + "]", {{"Link", link}}};
}

TEST_F(GithubClientTest, PagesByHeadAndTail) {
  struct Case {
    int pages;
    std::uint64_t head, tail;
    std::string path;
    std::vector<Json> items;
    std::vector<std::string> targets;
  };
  // The object that marks a gap. It stands at the end of the list, after the tail pages, and not
  // where the pages are missing.
  const Json skipped = {{"_skipped_middle", true}};
  // Of 12 pages, head 5 and tail 5 fetch 1 to 5 and 8 to 12, leave out 6 and 7, and add the
  // marker. Of 7 pages the tail would begin at 3, inside the head, so just 6 and 7 follow; no page
  // is fetched twice and no marker is added. Head 0 with tail 0 fetches the whole list.
  const std::vector<Case> cases = {
      {12, 5, 5, "items", {1, 2, 3, 4, 5, 8, 9, 10, 11, 12, skipped},
       {"/items", "/items?page=2", "/items?page=3", "/items?page=4", "/items?page=5", "/items?page=8",
        "/items?page=9", "/items?page=10", "/items?page=11", "/items?page=12"}},
      {7, 5, 5, "items", {1, 2, 3, 4, 5, 6, 7},
       {"/items", "/items?page=2", "/items?page=3", "/items?page=4", "/items?page=5", "/items?page=6",
        "/items?page=7"}},
      {4, 0, 0, "items", {1, 2, 3, 4}, {"/items", "/items?page=2", "/items?page=3", "/items?page=4"}},
      {9, 3, 2, "items?per_page=2", {1, 2, 3, 8, 9, skipped},
       {"/items?per_page=2", "/items?per_page=2&page=2", "/items?per_page=2&page=3", "/items?per_page=2&page=8",
        "/items?per_page=2&page=9"}},
  };
  for (const Case& c : cases) {
    const std::size_t before = server_.requests().size();
    // The handler refers to c and is replaced at the start of the next row, before a new request
    // is made.
    handle([&](const FakeRequest& r) { return paged(r, server_.base(), c.pages, c.path); });
    const auto got = github_rest_get_pages(c.path, c.head, c.tail);
    ASSERT_EQ(got.index(), 0u) << std::get<1>(got);
    EXPECT_EQ(std::get<0>(got), c.items) << c.pages;
    std::vector<std::string> targets;
    const auto reqs = server_.requests();
    for (std::size_t i = before; i < reqs.size(); ++i) targets.push_back(reqs[i].target);
    // Comparing the targets in order also catches a page that is fetched twice or a request that
    // was not needed, which the items alone might not show.
    EXPECT_EQ(targets, c.targets) << c.pages;
  }
}

TEST_F(GithubClientTest, PageFailures) {
  // No Link header: one page, whatever head and tail say.
  answer({{200, "[1,2]", {}}});
  auto got = github_rest_get_pages("items", 5, 5);
  ASSERT_EQ(got.index(), 0u);
  EXPECT_EQ(std::get<0>(got), (std::vector<Json>{1, 2}));
  EXPECT_EQ(server_.requests().size(), 1u);

  // A failed tail page only loses itself; a failed head page loses everything.
  handle([&](const FakeRequest& r) { return paged(r, server_.base(), 12, "items", {10}); });
  // Page 10 belongs to the tail, 8 to 12, so 8, 9, 11 and 12 are kept. The result gives no sign of
  // the loss, since the marker stands for the skipped pages 6 and 7.
  got = github_rest_get_pages("items", 5, 5);
  ASSERT_EQ(got.index(), 0u);
  EXPECT_EQ(std::get<0>(got), (std::vector<Json>{1, 2, 3, 4, 5, 8, 9, 11, 12, Json{{"_skipped_middle", true}}}));

  handle([&](const FakeRequest& r) { return paged(r, server_.base(), 12, "items", {3}); });
  // Page 3 belongs to the head, so pages 1 and 2 are given up as well. The result then holds its
  // second alternative, the error text, which names the full address and the status.
  got = github_rest_get_pages("items", 5, 5);
  ASSERT_EQ(got.index(), 1u);
  EXPECT_EQ(std::get<1>(got), "GitHub API error: " + server_.base() + "/items?page=3: status code 404");

  handle([](const FakeRequest&) { return FakeResponse{403, "secondary rate limit hit", {}}; });
  got = github_rest_get_pages("items", 5, 5);
  // A 403 that speaks of a rate limit gives the same text here as for a single REST request.
  EXPECT_EQ(std::get<1>(got), kRestRateLimitText);
  handle([](const FakeRequest&) { return FakeResponse{200, "<html>", {}}; });
  got = github_rest_get_pages("items", 5, 5);
  EXPECT_TRUE(std::get<1>(got).starts_with("JSON parse error: ")) << std::get<1>(got);
}

TEST_F(GithubClientTest, GraphqlAnswers) {
  struct Case {
    FakeResponse answer;
    std::string expected;
  };
  // An empty errors list is no failure, and data that is null is an answer, unlike data that is
  // missing. A filled errors list wins over data that came with it. Its message is used if there
  // is one; an entry without a message, or one that is not an object, gives the unknown error
  // text.
  const std::vector<Case> cases = {
      {{200, R"({"data":{"x":1},"errors":[]})", {}}, R"({"x":1})"},
      {{200, R"({"data":null})", {}}, "null"},
      {{200, R"({"errors":[{"message":"boom"}],"data":{}})", {}}, "GitHub GraphQL error: boom"},
      {{200, R"({"errors":[{"path":[]}]})", {}}, "GitHub GraphQL error: Unknown GraphQL error"},
      {{200, R"({"errors":["x"]})", {}}, "GitHub GraphQL error: Unknown GraphQL error"},
      {{200, R"({"other":1})", {}}, "GitHub GraphQL: no 'data' in response"},
      {{401, "bad creds", {}}, "GitHub token is invalid or expired. Check GITHUB_TOKEN / GH_TOKEN."},
      {{502, "gateway", {}}, "GitHub GraphQL error (502): gateway"},
      {{200, "nope", {}}, "GraphQL JSON parse error: …"},
  };
  for (const Case& c : cases) {
    const std::size_t before = server_.requests().size();
    answer({c.answer});
    const GithubResult got = github_graphql("query { x }", Json{{"v", 1}});
    const std::string text = got.ok() ? got.json().dump() : got.error();
    if (c.expected.ends_with("…")) {
      EXPECT_TRUE(text.starts_with(c.expected.substr(0, c.expected.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
    // Holds for the 502 row as well, a status that a REST call would try again.
    EXPECT_EQ(server_.requests().size() - before, 1u) << "GraphQL is never retried";
  }
  // The rows send the same query and variables, so the last request can stand for them.
  const FakeRequest r = server_.requests().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/graphql");
  EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kFakeToken);
  EXPECT_EQ(r.header("user-agent"), "quillet");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_FALSE(r.has_header("accept"));
  EXPECT_EQ(Json::parse(r.body), (Json{{"query", "query { x }"}, {"variables", {{"v", 1}}}}));

  // The empty GITHUB_TOKEN ends the lookup, so GH_TOKEN is not used and the client has no token.
  // The call is then refused before a request goes out, as the unchanged count below shows.
  ScopedEnv no_token({{"GITHUB_TOKEN", ""}, {"GH_TOKEN", "ignored"}});
  const std::size_t before = server_.requests().size();
  EXPECT_EQ(github_graphql("q", Json::object()).error(),
            "GitHub token required for Discussions (GraphQL API). Set GITHUB_TOKEN or GH_TOKEN.");
  EXPECT_EQ(server_.requests().size(), before);
}

TEST(GithubRemote, OriginOnTheWebHost) {
  // With the setting removed, the host to match is github.com, whatever the environment of the
  // test run holds.
  ScopedEnv env({{"TOVLEX_GITHUB_WEB_HOST", std::nullopt}});
  struct Case {
    std::string url;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"git@github.com:Org/Repo.git", "Org/Repo"},
      {"https://github.com/Org/Repo.git", "Org/Repo"},
      {"https://github.com/Org/Repo", "Org/Repo"},
      {"https://gitlab.com/Org/Repo.git", std::nullopt},
  };
  for (const Case& c : cases) {
    // A new directory per row, because git refuses to add a remote named origin twice.
    TempDir dir("quillet_gh_remote_");
    // Needs git on the search path. Adding a remote writes the address into the repository's
    // configuration and contacts no host.
    ASSERT_EQ(std::system(("git init -q " + dir.path() + " && git -C " + dir.path() + " remote add origin " + c.url)
                              .c_str()),
              0);
    EXPECT_EQ(git_remote_origin_repo(dir.path()), c.expected) << c.url;
  }
  // A directory that is no repository has no origin. That gives an empty result, the same as an
  // origin on another host.
  TempDir plain("quillet_gh_plain_");
  EXPECT_EQ(git_remote_origin_repo(plain.path()), std::nullopt);
}

}  // namespace
}  // namespace tovlex::quillet
