#include "quillet/github_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace tovlex::quillet {
namespace {

// Canned GitHub answers by path. A path without an answer is a 404 for single GETs.
struct CannedGithub {
  bool token = true;
  std::map<std::string, GithubOutcome> rest;
  std::map<std::string, GithubOutcome> pages;
  GithubOutcome graphql_answer = std::string("no graphql answer");
  std::atomic<int> calls{0};
  std::string last_query;
  Json last_variables;
  // When set, every request waits until this many requests are in flight together (or a
  // generous time has passed), and records whether they were.
  int rendezvous = 0;
  std::mutex mutex;
  std::condition_variable cv;
  int in_flight = 0;
  bool all_met = true;

  void meet() {
    if (rendezvous == 0) return;
    std::unique_lock<std::mutex> lock(mutex);
    ++in_flight;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return in_flight >= rendezvous; })) {
      all_met = false;
    }
  }

  GithubRequests requests() {
    GithubRequests r;
    r.has_token = [this] { return token; };
    r.rest_get = [this](const std::string& path) -> GithubOutcome {
      ++calls;
      meet();
      const auto it = rest.find(path);
      if (it == rest.end()) return "Not found: " + path;
      return it->second;
    };
    r.rest_get_pages = [this](const std::string& path, std::size_t, std::size_t) -> GithubOutcome {
      ++calls;
      meet();
      const auto it = pages.find(path);
      if (it == pages.end()) return Json::array();
      return it->second;
    };
    r.graphql = [this](const std::string& query, const Json& variables) -> GithubOutcome {
      ++calls;
      last_query = query;
      last_variables = variables;
      return graphql_answer;
    };
    return r;
  }
};

Json rendered(const FetchOutcome& outcome) {
  const auto* done = std::get_if<FetchedElement>(&outcome);
  if (done == nullptr) {
    ADD_FAILURE() << std::get<std::string>(outcome);
    return Json();
  }
  return Json::parse(done->text);
}

TEST(GithubFetch, IssueDocument) {
  CannedGithub gh;
  gh.rest["repos/o/r/issues/4"] = Json::parse(R"({
    "title": "T", "state": "open", "user": null, "html_url": "https://github.com/o/r/issues/4",
    "labels": [{"name": "bug"}, {"color": "red"}, "x"], "comments": 2,
    "body": "  \n hello #7 and o/r#4 \n\n"})");
  gh.pages["repos/o/r/issues/4/comments"] = Json::parse(R"([
    {"user": {"login": "ann"}, "author_association": "NONE", "created_at": "c1", "body": " see x/y#2 "},
    {"user": null, "body": " \n "},
    {"user": {"login": ""}, "body": "b"},
    {"_skipped_middle": true}])");
  gh.pages["repos/o/r/issues/4/timeline"] = Json::parse(R"([
    {"event": "cross-referenced", "actor": {"login": "z"}, "created_at": "t1",
     "source": {"issue": {"number": 9, "title": "src", "pull_request": null,
                          "html_url": "https://github.com/src/repo/issues/9"}}},
    {"event": "cross-referenced", "source": {"issue": {"number": 3, "html_url": "https://example.com/a/b/issues/3"}}},
    {"event": "cross-referenced", "source": {"issue": {"number": "3"}}},
    {"event": "referenced", "commit_id": "0123456789abcdef0123456789abcdef01234567"},
    {"event": "referenced", "commit_id": "abc1234"},
    {"event": "labeled"}, {"_skipped_middle": true}])");
  const Json doc = rendered(fetch_github_element(gh.requests(), "o/r", 4));
  EXPECT_EQ(doc["type"], "issue");
  EXPECT_EQ(doc["author"], "(deleted)");
  EXPECT_EQ(doc["labels"], Json({"bug"}));
  EXPECT_EQ(doc["body"], "hello #7 and o/r#4");
  EXPECT_EQ(doc["url"], "https://github.com/o/r/issues/4");
  EXPECT_EQ(doc["comment_count"], 2);
  ASSERT_EQ(doc["comments"].size(), 4u);
  EXPECT_EQ(doc["comments"][0], (Json{{"author", "ann"}, {"author_association", "NONE"},
                                      {"created_at", "c1"}, {"body", "see x/y#2"}}));
  EXPECT_EQ(doc["comments"][1]["author"], "(deleted)");
  EXPECT_EQ(doc["comments"][1]["body"], nullptr);
  EXPECT_EQ(doc["comments"][2]["author"], "");
  EXPECT_EQ(doc["comments"][3], (Json{{"author", "[system]"},
                                      {"body", "--- older comments omitted (middle pages skipped) ---"}}));
  const Json& refs = doc["referenced_by"];
  ASSERT_EQ(refs.size(), 4u);
  EXPECT_EQ(refs[0], (Json{{"event", "cross-reference"}, {"source_type", "pull_request"},
                           {"source_number", 9}, {"source_repo", "src/repo"},
                           {"source_title", "src"}, {"author", "z"}, {"created_at", "t1"}}));
  EXPECT_EQ(refs[1]["source_repo"], "o/r");  // another host: the element's own repository
  EXPECT_EQ(refs[2]["commit_sha"], "0123456789");
  EXPECT_EQ(refs[3]["commit_sha"], "abc1234");
  EXPECT_EQ(doc["related_refs"], Json::parse(R"([{"number":3,"repo":"o/r"},{"number":7,"repo":"o/r"},
      {"number":9,"repo":"src/repo"},{"number":2,"repo":"x/y"}])"));
  for (const char* key : {"merged", "base", "head", "reviews", "files", "_errors"}) {
    EXPECT_FALSE(doc.contains(key)) << key;
  }
}

TEST(GithubFetch, PullRequestDocumentGatheredInParallel) {
  CannedGithub gh;
  gh.rest["repos/o/r/issues/5"] = Json::parse(R"({"pull_request": {}, "title": "P", "body": "fixes #1"})");
  gh.rest["repos/o/r/pulls/5"] = Json::parse(R"({"merged": true, "merged_by": {"login": "m"},
    "merged_at": "w", "base": {"ref": "main"}, "head": {"label": "u:feat", "ref": "feat"},
    "additions": "7", "changed_files": 1})");
  gh.pages["repos/o/r/pulls/5/reviews"] = Json::parse(R"([
    {"id": 1, "state": "COMMENTED", "body": "  "},
    {"id": 2, "state": "APPROVED", "body": "ok", "user": {"login": "r"}}])");
  gh.pages["repos/o/r/pulls/5/comments"] = Json::parse(R"([
    {"id": 10, "pull_request_review_id": 2, "path": "a.c", "line": 3, "body": "nit",
     "user": {"login": "r"}},
    {"id": 11, "in_reply_to_id": 10, "body": "done see q/w#8", "user": {"login": "a"}}])");
  gh.pages["repos/o/r/pulls/5/files"] = Json::parse(R"([
    {"filename": "a.c", "status": "modified", "additions": 1, "deletions": -1, "patch": "@@ +x"},
    {"filename": "b.bin", "additions": 2.5}])");
  // The record GET comes first and alone; the six requests of the gathering must then be in
  // flight together.
  GithubRequests requests = gh.requests();
  auto first = requests.rest_get;
  bool record_read = false;
  requests.rest_get = [&](const std::string& path) -> GithubOutcome {
    if (!record_read) {
      record_read = true;
      const int saved = gh.rendezvous;
      gh.rendezvous = 0;
      GithubOutcome out = first(path);
      gh.rendezvous = saved;
      return out;
    }
    return first(path);
  };
  gh.rendezvous = 6;
  const Json doc = rendered(fetch_github_element(requests, "o/r", 5));
  EXPECT_TRUE(gh.all_met);
  EXPECT_EQ(doc["type"], "pull_request");
  EXPECT_EQ(doc["merged"], true);
  EXPECT_EQ(doc["merged_by"], "m");
  EXPECT_EQ(doc["merged_at"], "w");
  EXPECT_EQ(doc["base"], "main");
  EXPECT_EQ(doc["head"], "u:feat");
  EXPECT_EQ(doc["additions"], "7");
  EXPECT_EQ(doc["deletions"], 0);
  ASSERT_EQ(doc["reviews"].size(), 1u);
  const Json& review = doc["reviews"][0];
  EXPECT_EQ(review["state"], "APPROVED");
  EXPECT_EQ(review["inline_comments"][0]["replies"][0]["body"], "done see q/w#8");
  ASSERT_EQ(doc["files"].size(), 2u);
  EXPECT_EQ(doc["files"][0]["patch_id"], "patch_1");
  EXPECT_EQ(doc["files"][0]["deletions"], 0);
  EXPECT_EQ(doc["files"][1]["patch"], nullptr);
  EXPECT_EQ(doc["files"][1]["additions"], 0);
  EXPECT_EQ(doc["related_refs"], Json::parse(R"([{"number":1,"repo":"o/r"},{"number":8,"repo":"q/w"}])"));
}

TEST(GithubFetch, FailedRequestsAreRecordedNotPassedOffAsEmpty) {
  CannedGithub gh;
  gh.rest["repos/o/r/issues/5"] = Json::parse(R"({"pull_request": null})");
  gh.pages["repos/o/r/issues/5/comments"] = std::string("GitHub API error: rate limit");
  gh.pages["repos/o/r/pulls/5/files"] = std::string("GitHub API error: 502");
  const Json doc = rendered(fetch_github_element(gh.requests(), "o/r", 5));
  EXPECT_EQ(doc["comments"], Json::array());
  EXPECT_EQ(doc["files"], Json::array());
  EXPECT_EQ(doc["reviews"], Json::array());
  EXPECT_FALSE(doc.contains("merged"));  // the record GET answered not-found
  EXPECT_EQ(doc["_errors"]["comments"], "GitHub API error: rate limit");
  EXPECT_EQ(doc["_errors"]["files"], "GitHub API error: 502");
  EXPECT_EQ(doc["_errors"]["pull_request"], "Not found: repos/o/r/pulls/5");
}

TEST(GithubFetch, WorkerThatFailsAbnormallyFailsTheFetch) {
  CannedGithub gh;
  gh.rest["repos/o/r/issues/5"] = Json::object();
  GithubRequests requests = gh.requests();
  auto pages = requests.rest_get_pages;
  requests.rest_get_pages = [&](const std::string& path, std::size_t h, std::size_t t) {
    if (path.find("timeline") != std::string::npos) throw std::runtime_error("worker broke");
    return pages(path, h, t);
  };
  const FetchOutcome out = fetch_github_element(requests, "o/r", 5);
  ASSERT_TRUE(std::holds_alternative<std::string>(out));
  EXPECT_EQ(std::get<std::string>(out), "worker broke");
}

TEST(GithubFetch, DiscussionFallbackAndFailures) {
  CannedGithub gh;
  gh.graphql_answer = Json::parse(R"({"repository": {"discussion": {
    "title": "D", "body": "  q  ", "author": null, "closed": false, "answer": {"id": "x"},
    "category": {"name": "Q&A"}, "labels": {"nodes": [{"name": "l"}, {}]},
    "comments": {"totalCount": -1, "nodes": [
      {"author": {"login": "a"}, "body": "yes", "isAnswer": true,
       "replies": {"nodes": [{"author": null, "body": "thanks"}]}},
      {"author": {"login": ""}, "isAnswer": false, "replies": {"nodes": []}}]}}}})");
  const Json doc = rendered(fetch_github_element(gh.requests(), "o/r", 4));
  EXPECT_EQ(gh.last_query, kDiscussionQuery);
  EXPECT_EQ(std::string(kDiscussionQuery).size(), 757u);
  EXPECT_EQ(gh.last_variables, (Json{{"owner", "o"}, {"repo", "r"}, {"number", 4}}));
  EXPECT_EQ(doc["type"], "discussion");
  EXPECT_EQ(doc["category"], "Q&A");
  EXPECT_EQ(doc["answered"], true);
  EXPECT_EQ(doc["author"], "(deleted)");
  EXPECT_EQ(doc["body"], "q");
  EXPECT_EQ(doc["state"], "open");
  EXPECT_EQ(doc["labels"], Json({"l"}));
  EXPECT_EQ(doc["comment_count"], 0);
  EXPECT_EQ(doc["comments"][0]["is_answer"], true);
  EXPECT_EQ(doc["comments"][0]["replies"][0]["author"], "(deleted)");
  EXPECT_FALSE(doc["comments"][1].contains("is_answer"));
  EXPECT_FALSE(doc["comments"][1].contains("replies"));
  EXPECT_EQ(doc["comments"][1]["author"], "");

  gh.graphql_answer = Json::parse(R"({"repository": {"discussion": null}})");
  EXPECT_EQ(std::get<std::string>(fetch_github_element(gh.requests(), "o/r", 4)),
            "#4 not found in o/r (checked Issues, PRs, and Discussions).");

  // Other failures of the issue request are the answer, without a discussion lookup.
  gh.rest["repos/o/r/issues/4"] = std::string("GitHub API rate limit exceeded.");
  const int before = gh.calls;
  EXPECT_EQ(std::get<std::string>(fetch_github_element(gh.requests(), "o/r", 4)),
            "GitHub API rate limit exceeded.");
  EXPECT_EQ(gh.calls, before + 1);

  gh.token = false;
  EXPECT_EQ(std::get<std::string>(fetch_github_element(gh.requests(), "o/r", 4)), kMissingTokenText);
  EXPECT_EQ(gh.calls, before + 1);
}

TEST(GithubFetch, DiscussionShapes) {
  CannedGithub gh;
  gh.graphql_answer = Json::parse(R"({"repository": {"discussion": "odd"}})");
  const Json doc = std::get<Json>(fetch_discussion(gh.requests(), "o/r/x", 2));
  EXPECT_EQ(gh.last_variables["owner"], "o");
  EXPECT_EQ(gh.last_variables["repo"], "r/x");
  EXPECT_EQ(doc, Json::parse(R"js({"author":"(deleted)","author_association":"","body":null,
      "comment_count":0,"comments":[],"created_at":"","labels":[],"number":2,"repo":"o/r/x",
      "state":"open","title":"","type":"discussion","updated_at":"","url":""})js"));
  for (const char* data : {R"({"repository": {}})", R"({"repository": null})", "{}"}) {
    gh.graphql_answer = Json::parse(data);
    EXPECT_EQ(std::get<std::string>(fetch_discussion(gh.requests(), "o/r", 2)),
              "Discussion #2 not found in o/r");
  }
  EXPECT_EQ(std::get<std::string>(fetch_discussion(gh.requests(), "or", 2)),
            "Invalid repo format for GraphQL");
}

TEST(GithubFetch, ReviewThreads) {
  const std::vector<Json> reviews = {
      Json::parse(R"({"id": 1, "state": "COMMENTED", "body": ""})"),
      Json::parse(R"({"id": 2, "state": "COMMENTED", "body": null, "user": null})"),
      Json::parse(R"({"id": 3, "state": "APPROVED"})")};
  const std::vector<Json> comments = {
      Json::parse(R"({"id": 20, "pull_request_review_id": 2, "line": null, "original_line": 4, "body": "root"})"),
      Json::parse(R"({"id": 21, "in_reply_to_id": 20, "body": "a1"})"),
      Json::parse(R"({"id": 22, "in_reply_to_id": 21, "body": "answer to an answer"})"),
      Json::parse(R"({"id": 23, "in_reply_to_id": 20, "body": "a2"})"),
      Json::parse(R"({"id": 30, "pull_request_review_id": 99, "original_line": 8, "created_at": "c", "user": {"login": "o"}})"),
      Json::parse(R"({"id": 31, "body": "no review"})")};
  const Json threads = build_review_threads(reviews, comments);
  ASSERT_EQ(threads.size(), 4u);
  EXPECT_EQ(threads[0]["author"], "(deleted)");
  EXPECT_EQ(threads[0]["body"], nullptr);
  const Json& root = threads[0]["inline_comments"][0];
  EXPECT_EQ(root["line"], nullptr);
  EXPECT_EQ(root["replies"].size(), 2u);
  EXPECT_EQ(root["replies"][1]["body"], "a2");
  EXPECT_EQ(threads[1]["state"], "APPROVED");
  EXPECT_EQ(threads[1]["inline_comments"], Json::array());
  // Pseudo reviews follow the real ones.
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(threads[i]["state"], "COMMENTED");
    EXPECT_EQ(threads[i]["body"], nullptr);
  }
  const Json& orphan = threads[2]["inline_comments"][0]["body"] == "no review" ? threads[3] : threads[2];
  EXPECT_EQ(orphan["submitted_at"], "c");
  EXPECT_EQ(orphan["inline_comments"][0]["line"], 8);
  EXPECT_EQ(build_review_threads({}, {}), Json::array());
}

TEST(GithubFetch, RelatedRefsAreCappedSortedAndExcludeTheElement) {
  Json doc{{"body", "O/r#4 o/r#4 #4 a/b#20 a/b#3 ab/c#1 a/bc#1"}};
  std::string many;
  for (int i = 1; i <= 12; ++i) many += fmt::format(" z/z#{}", i);
  doc["comments"] = {{{"body", many}}};
  doc["referenced_by"] = {{{"event", "cross-reference"}, {"source_number", 6}},
                          {{"event", "commit-reference"}, {"source_number", 7}}};
  std::set<RefPair> refs = collect_related_refs(doc, "o/r");
  EXPECT_EQ(refs.count(RefPair("o/r", 6)), 1u);
  EXPECT_EQ(refs.count(RefPair("o/r", 7)), 0u);
  CannedGithub gh;
  gh.rest["repos/o/r/issues/4"] = Json{{"body", doc["body"]}};
  gh.pages["repos/o/r/issues/4/comments"] = Json::array({Json{{"body", many}}});
  const Json got = rendered(fetch_github_element(gh.requests(), "o/r", 4));
  EXPECT_EQ(got["related_refs"], Json::parse(R"([{"number":4,"repo":"O/r"},{"number":3,"repo":"a/b"},
      {"number":20,"repo":"a/b"},{"number":1,"repo":"a/bc"},{"number":1,"repo":"ab/c"},
      {"number":1,"repo":"z/z"},{"number":2,"repo":"z/z"},{"number":3,"repo":"z/z"},
      {"number":4,"repo":"z/z"},{"number":5,"repo":"z/z"}])"));
}

// The FETCH mode end to end: a fetch, the cached summary, and drill-downs into what compaction
// kept aside.
TEST(GithubElementCall, FetchSummaryAndDrillDown) {
  CannedGithub gh;
  std::string yaml = "```yaml\n";
  for (int i = 1; i <= 25; ++i) yaml += fmt::format("key{}: v\n", i);
  yaml += "```";
  gh.rest["repos/o/r/issues/5"] = Json{{"title", "t"}, {"body", yaml}, {"comments", 56}};
  Json comments = Json::array();
  for (int i = 0; i < 56; ++i) {
    comments.push_back(Json{{"user", {{"login", i == 20 ? "ci[bot]" : fmt::format("u{}", i)}}},
                            {"author_association", "NONE"},
                            {"created_at", fmt::format("2024-01-{:02}", i % 28 + 1)},
                            {"body", fmt::format("comment number {}", i)}});
  }
  gh.pages["repos/o/r/issues/5/comments"] = comments;
  ElementCache cache;
  GithubIssuesArgs args;
  args.number = 5;
  const Json doc = Json::parse(github_element_call(cache, gh.requests(), "o/r", args));
  const std::string body = doc["body"];
  EXPECT_EQ(body.substr(0, body.find('\n')), "```yaml [id:cb_1, 25 lines]");
  EXPECT_NE(body.find("key5: v\n  ... (15 lines hidden)\nkey21: v"), std::string::npos);
  EXPECT_EQ(doc["_bot_comments_hidden"], 1);
  EXPECT_EQ(doc["comments"].size(), 11u);
  EXPECT_EQ(doc["_compaction"],
            "1 bot comments filtered; thread digest (56 total comments, 10 shown inline, 0 "
            "maintainer highlights). Use element_id to drill down.");

  const std::string summary = github_element_call(cache, gh.requests(), "o/r", args);
  EXPECT_EQ(summary.rfind("Cached o/r#5 \xE2\x80\x94 ", 0), 0u);
  EXPECT_NE(summary.find(" elements available: cb_1, comment_10, "), std::string::npos);
  EXPECT_NE(summary.find("\nUse element_id='...' to drill down, or refresh=True to re-fetch."),
            std::string::npos);

  args.element_id = "cb_1";
  args.lines = "2-3";
  const Json lines = Json::parse(github_element_call(cache, gh.requests(), "o/r", args));
  EXPECT_EQ(lines["lines_shown"], "2-3");
  EXPECT_EQ(lines["content"], "key2: v\nkey3: v");
  args.lines = "5";
  EXPECT_EQ(github_element_call(cache, gh.requests(), "o/r", args),
            "Invalid lines format: '5'. Use 'start-end', e.g. '40-60'.");

  args.element_id = "comments_middle";
  args.lines.reset();
  const Json middle = Json::parse(github_element_call(cache, gh.requests(), "o/r", args));
  EXPECT_TRUE(middle.contains("hint"));
  EXPECT_EQ(middle["total_comments"], 45);
  args.grep = "number 3[0-9]";
  const Json hits = Json::parse(github_element_call(cache, gh.requests(), "o/r", args));
  ASSERT_EQ(hits["matches"].size(), 10u);
  for (const Json& m : hits["matches"]) {
    const std::uint64_t index = m["comment_index"];
    EXPECT_EQ(m["field"], fmt::format("[{}].body", index - 5));
    EXPECT_EQ(m["element_id"], fmt::format("comment_{}", index));
  }
  args.grep = "[";
  EXPECT_EQ(github_element_call(cache, gh.requests(), "o/r", args).rfind("Invalid grep pattern: ", 0), 0u);
  // The middle comment's own entry is there to read.
  args.grep.reset();
  args.element_id = "comment_10";
  const Json one = Json::parse(github_element_call(cache, gh.requests(), "o/r", args));
  EXPECT_EQ(one["content"]["_index"], 10);
  EXPECT_EQ(one["content"]["body"], "comment number 10");
}

TEST(GithubElementCall, OverflowOfALargeDocument) {
  CannedGithub gh;
  gh.rest["repos/o/r/issues/6"] = Json{{"pull_request", {}}, {"title", "big"}};
  gh.rest["repos/o/r/pulls/6"] = Json::object();
  Json files = Json::array();
  for (int i = 0; i < 1000; ++i) {
    files.push_back(Json{{"filename", fmt::format("{:0>150}", i)}, {"status", "added"}});
  }
  gh.pages["repos/o/r/pulls/6/files"] = files;
  ElementCache cache;
  GithubIssuesArgs args;
  args.number = 6;
  const std::string answer = github_element_call(cache, gh.requests(), "o/r", args);
  ASSERT_NE(answer.find("\nUse element_id='overflow' with lines='N-M' or grep='pattern' to explore the full result."),
            std::string::npos);
  args.element_id = "overflow";
  args.lines = "1-3";
  const Json first = Json::parse(github_element_call(cache, gh.requests(), "o/r", args));
  EXPECT_EQ(first["content"], "{\n  \"_compaction\": \"Budget compaction (tier 9). code blocks collapsed; "
                              "non-maintainer comments truncated; large patches (>80 lines) collapsed; "
                              "maintainer comments truncated; medium patches (>30 lines) collapsed; PR body "
                              "truncated; review comments compacted; all patches removed (use patch_id to "
                              "drill down); aggressive compaction applied. Use element_id to drill down.\",\n"
                              "  \"additions\": 0,");
  EXPECT_GT(first["total_chars"].get<std::uint64_t>(), 200000u);
}

}  // namespace
}  // namespace tovlex::quillet
