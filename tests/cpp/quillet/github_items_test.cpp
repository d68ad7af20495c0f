#include "quillet/github_items.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "github_fake.h"

namespace tovlex::quillet {
namespace {

using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::ScopedEnv;
using Json = nlohmann::json;
using GithubItemsTest = test_support::FakeGithubTest;

const char* const kIssue =
    R"({"number":7,"title":"Bug","user":{"login":"ann"},"labels":[{"name":"bug"}],
        "created_at":"2024-05-01T10:00:00Z","comments":1})";
const char* const kPull =
    R"({"number":8,"title":"Fix","user":{"login":"bo"},"labels":[],"created_at":"2024-05-02T10:00:00Z",
        "comments":0,"pull_request":{"url":"x"},"draft":true,"head":{"ref":"fix"},"base":{"ref":"main"}})";

TEST(GithubItemLines, PiecesTakeTheirDefaults) {
  struct Case {
    const char* item;
    const char* line;
  };
  const Case cases[] = {
      {kIssue, "  #7 [bug] Bug — ann (2024-05-01, 1 comment)"},
      {R"({"number":-1,"user":null,"created_at":"2024-05-01","comments":-3})", "  #0  — (deleted) (2024-05-01)"},
      {R"({"number":2,"title":"t","user":{"login":"u"},"created_at":"2024","comments":2,
           "labels":[{"name":"a"},{"x":1},{"name":"b c"}]})",
       "  #2 [a, b c] t — u (2024, 2 comments)"},
      {R"({"number":3,"title":"t","user":{"login":"u"},"created_at":7,"labels":[{"name":""}]})", "  #3 t — u ()"},
      {"[]", "  #0  — (deleted) ()"},
  };
  for (const Case& c : cases) EXPECT_EQ(issue_list_line(Json::parse(c.item)), c.line) << c.item;
  EXPECT_EQ(label_suffix(Json::parse(R"({"labels":{"nodes":[{"name":"x"},{"name":"y"}]}})")), " [x, y]");
}

TEST_F(GithubItemsTest, IssueListingKeepsIssuesOnly) {
  answer({{200, std::string("[") + kIssue + "," + kPull + "]", {}}});
  EXPECT_EQ(list_github_items("o/r", "issue", "open", "created", 20, "bug,needs triage"),
            "1 issue in o/r (open):\n  #7 [bug] Bug — ann (2024-05-01, 1 comment)");
  const FakeRequest r = server_.requests().back();
  EXPECT_EQ(r.path, "/repos/o/r/issues");
  EXPECT_EQ(r.params, (std::map<std::string, std::string>{{"direction", "desc"},
                                                          {"labels", "bug,needs triage"},
                                                          {"per_page", "20"},
                                                          {"sort", "created"},
                                                          {"state", "open"}}));
  EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + test_support::kFakeToken);

  answer({{200, std::string("[") + kPull + "]", {}}});
  EXPECT_EQ(list_github_items("o/r", "issue", "closed", "created", 500, ""), "No closed issues in o/r.");
  EXPECT_EQ(server_.requests().back().params.at("per_page"), "100");
  EXPECT_FALSE(server_.requests().back().params.contains("labels"));
}

TEST_F(GithubItemsTest, AgentValuesStayOneQueryValue) {
  answer({{200, "[]", {}}});
  list_github_items("o/r", "all", "open&per_page=1", "created#x", 20, "a&state=closed");
  const FakeRequest r = server_.requests().back();
  EXPECT_EQ(r.params.at("state"), "open&per_page=1");
  EXPECT_EQ(r.params.at("per_page"), "20");
  EXPECT_EQ(r.params.at("sort"), "created#x");
  EXPECT_EQ(r.params.at("labels"), "a&state=closed");
  EXPECT_EQ(r.params.size(), 5u);
}

TEST_F(GithubItemsTest, PullRequestAndCombinedListings) {
  answer({{200, std::string("[") + kPull + "]", {}}});
  EXPECT_EQ(list_github_items("o/r", "pr", "open", "updated", 20, "bug"),
            "1 pull request in o/r (open):\n  #8 [draft] Fix — bo (2024-05-02) fix -> main");
  EXPECT_EQ(server_.requests().back().path, "/repos/o/r/pulls");
  EXPECT_FALSE(server_.requests().back().params.contains("labels"));

  answer({{200, std::string("[") + kIssue + "," + kPull + "]", {}}});
  for (const char* kind : {"all", "PR", "issues"}) {
    EXPECT_EQ(list_github_items("o/r", kind, "all", "created", 20, std::nullopt),
              "2 issues and pull requests in o/r (all):\n  #7 [bug] Bug — ann (2024-05-01, 1 comment)\n"
              "  #8 [PR] Fix — bo (2024-05-02)")
        << kind;
  }
  answer({{200, "[]", {}}});
  EXPECT_EQ(list_github_items("o/r", "pr", "open", "created", 20, std::nullopt), "No open pull requests in o/r.");
  EXPECT_EQ(list_github_items("o/r", "all", "open", "created", 20, std::nullopt),
            "No open issues or pull requests in o/r.");
  answer({{200, R"({"message":"x"})", {}}});
  EXPECT_EQ(list_github_items("o/r", "all", "open", "created", 20, std::nullopt), "Unexpected response format.");
  answer({{404, "", {}}});
  EXPECT_EQ(list_github_items("o/r", "issue", "open", "created", 20, std::nullopt),
            "Not found: " + server_.base() + "/repos/o/r/issues?state=open&sort=created&direction=desc&per_page=20");
}

const char* const kDiscussionNode =
    R"({"number":3,"title":"Q","author":{"login":"cy"},"createdAt":"2024-01-02T00:00:00Z","closed":true,
        "comments":{"totalCount":2},"category":{"name":"Ideas"},"labels":{"nodes":[]},"answer":{"id":"A"}})";

TEST_F(GithubItemsTest, DiscussionListingQuery) {
  answer({{200, std::string(R"({"data":{"repository":{"discussions":{"nodes":[)") + kDiscussionNode + "]}}}}", {}}});
  EXPECT_EQ(list_github_items("o/r", "discussion", "open", "created", 20, std::nullopt),
            "1 discussion in o/r (open):\n  #3 [Ideas] [answered] [closed] Q — cy (2024-01-02, 2 comments)");
  const Json sent = Json::parse(server_.requests().back().body);
  EXPECT_EQ(sent["variables"], (Json{{"first", 20}, {"owner", "o"}, {"repo", "r"}, {"states", {"OPEN"}}}));
  EXPECT_EQ(sent["query"],
            "query($owner: String!, $repo: String!, $first: Int!, $states: [DiscussionState!]) {\n"
            "  repository(owner: $owner, name: $repo) {\n"
            "    discussions(first: $first, states: $states, orderBy: {field: CREATED_AT, direction: DESC}) {\n"
            "      nodes {\n        number\n        title\n        author { login }\n        createdAt\n"
            "        closed\n        comments { totalCount }\n        category { name }\n"
            "        labels(first: 5) { nodes { name } }\n        answer { id }\n      }\n    }\n  }\n}");

  list_github_items("o/r", "discussion", "all", "updated", 20, std::nullopt);
  const Json all = Json::parse(server_.requests().back().body);
  EXPECT_TRUE(all["variables"]["states"].is_null());
  EXPECT_NE(all["query"].get<std::string>().find("{field: UPDATED_AT,"), std::string::npos);

  answer({{200, R"({"data":{"repository":null}})", {}}});
  EXPECT_EQ(list_github_items("o/r", "discussion", "all", "created", 20, std::nullopt), "No all discussions in o/r.");
  const std::size_t before = server_.requests().size();
  EXPECT_EQ(list_github_items("nodash", "discussion", "open", "created", 20, std::nullopt),
            "Invalid repo format: nodash");
  EXPECT_EQ(server_.requests().size(), before);
}

TEST(GithubSearch, Qualifiers) {
  EXPECT_EQ(search_qualifiers("o/r", "issue", "open", "bug, needs triage"),
            R"( repo:o/r type:issue state:open label:bug label:"needs triage")");
  EXPECT_EQ(search_qualifiers("o/r", "discussion", "all", " , ,"), " repo:o/r");
  EXPECT_EQ(search_qualifiers("o/r", "pr", "closed", std::nullopt), " repo:o/r type:pr state:closed");
}

TEST_F(GithubItemsTest, RestSearch) {
  answer({{200, std::string(R"({"total_count":3,"items":[)") + kIssue + "]}", {}}});
  EXPECT_EQ(search_github_items("o/r", "crash", "issue", "open", std::nullopt, 20, "bug,needs triage"),
            "1 result (of 3) for \"crash\" in o/r:\n  #7 [bug] Bug — ann (2024-05-01, 1 comment)");
  const FakeRequest r = server_.requests().back();
  EXPECT_EQ(r.path, "/search/issues");
  EXPECT_EQ(r.params, (std::map<std::string, std::string>{
                          {"per_page", "20"},
                          {"q", R"(crash repo:o/r type:issue state:open label:bug label:"needs triage")"}}));

  answer({{200, std::string(R"({"total_count":9,"items":[)") + kIssue + "," + kPull + "]}", {}}});
  EXPECT_EQ(search_issues_and_prs("o/r", "x", "pr", "all", "comments", 20, std::nullopt),
            "2 results (of 9) for \"x\" in o/r:\n  #7 [bug] Bug — ann (2024-05-01, 1 comment)\n"
            "  #8 [PR] Fix — bo (2024-05-02)");
  EXPECT_EQ(server_.requests().back().params.at("sort"), "comments");

  struct Case {
    FakeResponse answer;
    std::string expected;
  };
  const std::vector<Case> failures = {
      {{422, R"({"message":"Validation Failed"})", {}}, R"(GitHub search validation error: {"message":"Validation Failed"})"},
      {{403, "You have exceeded a secondary rate limit", {}}, std::string(kSearchRateLimitText)},
      {{403, "no", {}}, "GitHub API forbidden: no"},
      {{500, "x", {}}, "GitHub search error: " + server_.base() + "/search/issues?q=x%20repo%3Ao%2Fr%20type%3Aissue&per_page=20: status code 500"},
      {{200, R"({"total_count":0,"items":[]})", {}}, R"(No results for "x" in o/r.)"},
  };
  for (const Case& c : failures) {
    answer({c.answer});
    const std::string text = search_issues_and_prs("o/r", "x", "issue", "all", std::nullopt, 20, std::nullopt);
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(text.find(test_support::kFakeToken), std::string::npos);
  }
}

TEST_F(GithubItemsTest, DiscussionSearchAndTheJoinedKinds) {
  // Answers by endpoint and kind: REST issue and PR searches, then the GraphQL search.
  std::string issues = R"({"total_count":0,"items":[]})";
  std::string pulls = R"({"total_count":0,"items":[]})";
  std::string discussions = R"({"data":{"search":{"discussionCount":0,"nodes":[]}}})";
  handle([&](const FakeRequest& r) -> FakeResponse {
    if (r.path == "/graphql") return {200, discussions, {}};
    return {200, r.params.at("q").find("type:pr") != std::string::npos ? pulls : issues, {}};
  });
  EXPECT_EQ(search_github_items("o/r", "x", "all", "open", std::nullopt, 20, std::nullopt),
            R"(No results for "x" in o/r.)");
  const Json sent = Json::parse(server_.requests().back().body);
  EXPECT_EQ(sent["variables"], (Json{{"first", 20}, {"q", "x repo:o/r state:open"}}));
  EXPECT_EQ(sent["query"].get<std::string>().size(), 378u);

  pulls = std::string(R"({"total_count":1,"items":[)") + kPull + "]}";
  EXPECT_EQ(search_github_items("o/r", "x", "all", "open", std::nullopt, 20, std::nullopt),
            "1 result (of 1) for \"x\" in o/r:\n  #8 [PR] Fix — bo (2024-05-02)");
  discussions = std::string(R"({"data":{"search":{"discussionCount":4,"nodes":[)") + kDiscussionNode + "]}}}";
  EXPECT_EQ(search_github_items("o/r", "x", "all", "open", std::nullopt, 20, std::nullopt),
            "1 result (of 1) for \"x\" in o/r:\n  #8 [PR] Fix — bo (2024-05-02)\n\n"
            "1 discussion (of 4) for \"x\" in o/r:\n  #3 [Ideas] [answered] Q — cy (2024-01-02, 2 comments)");
  issues = std::string(R"({"total_count":1,"items":[)") + kIssue + "]}";
  pulls = R"({"total_count":0,"items":[]})";
  EXPECT_EQ(search_github_items("o/r", "x", "all", "open", std::nullopt, 20, std::nullopt),
            "1 result (of 1) for \"x\" in o/r:\n  #7 [bug] Bug — ann (2024-05-01, 1 comment)\n\n"
            "1 discussion (of 4) for \"x\" in o/r:\n  #3 [Ideas] [answered] Q — cy (2024-01-02, 2 comments)");

  // Without a token the discussion part is the token text, joined like any content.
  ScopedEnv no_token({{"GITHUB_TOKEN", std::nullopt}});
  EXPECT_EQ(search_github_items("o/r", "x", "all", "open", std::nullopt, 20, std::nullopt),
            "1 result (of 1) for \"x\" in o/r:\n  #7 [bug] Bug — ann (2024-05-01, 1 comment)\n\n"
            "GitHub token required for Discussions (GraphQL API). Set GITHUB_TOKEN or GH_TOKEN.");
  EXPECT_FALSE(server_.requests().back().has_header("authorization"));
}

TEST_F(GithubItemsTest, ToolDispatch) {
  answer({{200, "[]", {}}});
  GithubIssuesArgs r;
  EXPECT_EQ(github_issues_tool("numpy", r), "Invalid repo name. Use 'org/repo' format, e.g. 'numpy/numpy'.");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(github_issues_tool("o/r", r), "No open issues or pull requests in o/r.");
  EXPECT_EQ(server_.requests().back().params.at("sort"), "created");
  r.query = "q";
  EXPECT_EQ(server_.requests().size(), 1u);
  github_issues_tool("o/r", r);
  EXPECT_EQ(server_.requests()[1].path, "/search/issues");
}

}  // namespace
}  // namespace tovlex::quillet
