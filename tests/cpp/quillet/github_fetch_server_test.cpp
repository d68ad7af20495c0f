// github_issues with a number, through the server, against the fake GitHub: the element
// document of an issue, a pull request and a discussion, head-and-tail comment pages, and the
// not-found text.
#include "quillet/github_fetch.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "github_fake.h"
#include "quillet/github_tools.h"
#include "test_support/tool_client.h"

namespace tovlex::quillet {
namespace {

using test_support::FakeRequest;
using test_support::FakeResponse;
using ElementFetchServerTest = test_support::FakeGithubTest;

class ElementClient : public test_support::ToolClient {
 public:
  using ToolClient::ToolClient;
  std::string text(Json arguments) {
    const Json r = tool("github_issues", std::move(arguments));
    EXPECT_EQ(r["isError"], false) << r.dump();
    return r["content"][0]["text"];
  }
};

BuiltinToolOptions fetch_options() {
  BuiltinToolOptions o;
  o.builtins.github = true;
  o.builtins.screen_stargazers = false;
  return o;
}

FakeResponse json_answer(const Json& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return FakeResponse{200, body.dump(), std::move(headers)};
}

TEST_F(ElementFetchServerTest, IssueWithHeadAndTailCommentPages) {
  const std::string base = server_.base();
  handle([&](const FakeRequest& r) -> FakeResponse {
    if (r.path == "/repos/o/r/issues/3") {
      return json_answer(Json::parse(R"({"title": "I", "user": null, "comments": 120,
        "labels": [{"name": "bug"}, {"id": 1}], "body": "\n  see #9  \n",
        "html_url": "https://github.com/o/r/issues/3"})"));
    }
    if (r.path == "/repos/o/r/issues/3/comments") {
      const int page = r.params.contains("page") ? std::stoi(r.params.at("page")) : 1;
      const std::string url = base + "/repos/o/r/issues/3/comments";
      std::string link = fmt::format("<{}?page=12>; rel=\"last\"", url);
      if (page < 12) link = fmt::format("<{}?page={}>; rel=\"next\", ", url, page + 1) + link;
      return json_answer(Json::array({Json{{"user", {{"login", "u"}}}, {"body", fmt::format("page {}", page)}}}),
                         {{"Link", link}});
    }
    if (r.path == "/repos/o/r/issues/3/timeline") {
      return json_answer(Json::parse(R"([
        {"event": "cross-referenced", "source": {"issue": {"number": 8, "title": "x",
         "html_url": "https://github.com/up/stream/pull/8", "pull_request": {}}}},
        {"event": "referenced", "commit_id": "0123456789abcdef0123456789abcdef01234567",
         "actor": {"login": "c"}}])"));
    }
    return FakeResponse{404, R"({"message": "Not Found"})", {}};
  });
  McpServer server;
  register_builtin_tools(server, fetch_options());
  ElementClient client(server);
  const Json doc = Json::parse(client.text(Json{{"number", 3}, {"repo_name", "o/r"}}));
  EXPECT_EQ(doc["type"], "issue");
  EXPECT_EQ(doc["author"], "(deleted)");
  EXPECT_EQ(doc["labels"], Json({"bug"}));
  EXPECT_EQ(doc["body"], "see #9");
  std::vector<std::string> bodies;
  for (const Json& c : doc["comments"]) bodies.push_back(c["body"]);
  EXPECT_EQ(bodies, (std::vector<std::string>{"page 1", "page 2", "page 3", "page 4", "page 5", "page 8",
                                              "page 9", "page 10", "page 11", "page 12",
                                              "--- older comments omitted (middle pages skipped) ---"}));
  EXPECT_EQ(doc["comments"].back()["author"], "[system]");
  EXPECT_EQ(doc["referenced_by"][0]["source_repo"], "up/stream");
  EXPECT_EQ(doc["referenced_by"][0]["source_type"], "pull_request");
  EXPECT_EQ(doc["referenced_by"][1]["commit_sha"], "0123456789");
  EXPECT_EQ(doc["related_refs"], Json::parse(R"([{"number":9,"repo":"o/r"},{"number":8,"repo":"up/stream"}])"));
  for (const char* key : {"merged", "reviews", "files", "base", "head"}) EXPECT_FALSE(doc.contains(key)) << key;
  // Nothing was collapsed, so nothing is cached and the next call fetches again.
  const std::size_t requests = server_.requests().size();
  EXPECT_EQ(Json::parse(client.text(Json{{"number", 3}, {"repo_name", "o/r"}}))["title"], "I");
  EXPECT_EQ(server_.requests().size(), 2 * requests);
}

TEST_F(ElementFetchServerTest, PullRequestDocument) {
  handle([&](const FakeRequest& r) -> FakeResponse {
    if (r.path == "/repos/o/r/issues/7") return json_answer(Json{{"pull_request", {{"url", "u"}}}, {"title", "P"}});
    if (r.path == "/repos/o/r/pulls/7") {
      return json_answer(Json::parse(R"({"merged": true, "merged_by": {"login": "mm"}, "merged_at": "t",
        "base": {"ref": "main"}, "head": {"label": "me:topic", "ref": "topic"}, "additions": 3,
        "deletions": 1, "changed_files": 1})"));
    }
    if (r.path == "/repos/o/r/pulls/7/reviews") {
      return json_answer(Json::parse(R"([{"id": 1, "state": "COMMENTED", "body": ""},
        {"id": 2, "state": "CHANGES_REQUESTED", "body": "fix", "user": {"login": "rv"}}])"));
    }
    if (r.path == "/repos/o/r/pulls/7/comments") {
      return json_answer(Json::parse(R"([{"id": 5, "pull_request_review_id": 2, "path": "a", "line": 1, "body": "here"},
        {"id": 6, "in_reply_to_id": 5, "body": "ok"}])"));
    }
    if (r.path == "/repos/o/r/pulls/7/files") {
      return json_answer(Json::parse(R"([{"filename": "a", "status": "modified", "additions": 3, "deletions": 1,
        "patch": "@@ -1 +1 @@\n-x\n+y"}])"));
    }
    if (r.path.ends_with("/comments") || r.path.ends_with("/timeline")) return json_answer(Json::array());
    return FakeResponse{404, "{}", {}};
  });
  McpServer server;
  register_builtin_tools(server, fetch_options());
  ElementClient client(server);
  const Json doc = Json::parse(client.text(Json{{"number", 7}, {"repo_name", "o/r"}}));
  EXPECT_EQ(doc["type"], "pull_request");
  EXPECT_EQ(doc["merged"], true);
  EXPECT_EQ(doc["merged_by"], "mm");
  EXPECT_EQ(doc["base"], "main");
  EXPECT_EQ(doc["head"], "me:topic");
  ASSERT_EQ(doc["reviews"].size(), 1u);
  EXPECT_EQ(doc["reviews"][0]["inline_comments"][0]["replies"][0]["body"], "ok");
  EXPECT_EQ(doc["files"][0]["patch_id"], "patch_1");
  EXPECT_FALSE(doc.contains("_errors"));
}

TEST_F(ElementFetchServerTest, DiscussionFallbackAndNothingFound) {
  bool discussion = true;
  handle([&](const FakeRequest& r) -> FakeResponse {
    if (r.method == "POST" && r.path == "/graphql") {
      EXPECT_EQ(Json::parse(r.body)["query"], kDiscussionQuery);
      if (!discussion) return json_answer(Json::parse(R"({"data": {"repository": {"discussion": null}}})"));
      return json_answer(Json::parse(R"({"data": {"repository": {"discussion": {"title": "D",
        "category": {"name": "Ideas"}, "answer": {"id": "a"}, "author": {"login": "q"},
        "comments": {"totalCount": 1, "nodes": [{"author": {"login": "z"}, "body": "hi",
          "replies": {"nodes": [{"author": {"login": "y"}, "body": "yo"}]}}]}}}}})"));
    }
    return FakeResponse{404, R"({"message": "Not Found"})", {}};
  });
  McpServer server;
  register_builtin_tools(server, fetch_options());
  ElementClient client(server);
  const Json doc = Json::parse(client.text(Json{{"number", 4}, {"repo_name", "o/r"}}));
  EXPECT_EQ(doc["type"], "discussion");
  EXPECT_EQ(doc["category"], "Ideas");
  EXPECT_EQ(doc["answered"], true);
  EXPECT_EQ(doc["comments"][0]["replies"][0]["body"], "yo");
  discussion = false;
  EXPECT_EQ(client.text(Json{{"number", 5}, {"repo_name", "o/r"}}),
            "#5 not found in o/r (checked Issues, PRs, and Discussions).");
  // A failed fetch leaves nothing cached: the drill-down has nothing to show.
  EXPECT_EQ(client.text(Json{{"number", 5}, {"repo_name", "o/r"}, {"element_id", "cb_1"}}),
            "Element 'cb_1' not found for o/r#5.\nNo cached elements. Call fetch_issue first.");
}

}  // namespace
}  // namespace tovlex::quillet
