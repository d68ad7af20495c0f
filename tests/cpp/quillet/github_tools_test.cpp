#include "quillet/github_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/util/temp_dir.h"
#include "github_fake.h"
#include "quillet/server/logging.h"
#include "test_support/tool_client.h"

namespace tovlex::quillet {
namespace {

using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::ScopedEnv;
using GithubToolsTest = test_support::FakeGithubTest;

class GithubToolClient : public test_support::ToolClient {
 public:
  using ToolClient::ToolClient;
  // The text of a result that is not an error.
  std::string text(const std::string& name, std::optional<Json> arguments = std::nullopt) {
    const Json r = tool(name, std::move(arguments));
    EXPECT_EQ(r["isError"], false) << r.dump();
    return r["content"][0]["text"];
  }
};

struct LogLines {
  LogLines() {
    log::set_observer([this](const log::Event& e) {
      if (e.target == log::kServerTarget) lines.emplace_back(e.level, e.message);
    });
  }
  ~LogLines() { log::set_observer({}); }
  std::vector<std::pair<log::Level, std::string>> lines;
};

BuiltinToolOptions github_options(bool github, bool screen = true) {
  BuiltinToolOptions o;
  o.builtins.github = github;
  o.builtins.screen_stargazers = screen;
  return o;
}

TEST_F(GithubToolsTest, RegistrationNeedsTheSwitchAndAToken) {
  const std::vector<std::string> core = {"grep", "list_source", "ping", "read_source", "expand_response"};
  {
    LogLines logs;
    McpServer server;
    register_builtin_tools(server, github_options(false));
    EXPECT_EQ(GithubToolClient(server).tool_names(), core);
    ASSERT_EQ(logs.lines.size(), 1u);
    EXPECT_EQ(logs.lines[0].first, log::Level::Debug);
    EXPECT_TRUE(logs.lines[0].second.starts_with("GitHub tools disabled (default)")) << logs.lines[0].second;
  }
  {
    ScopedEnv no_token({{"GITHUB_TOKEN", std::nullopt}, {"GH_TOKEN", std::nullopt}});
    LogLines logs;
    McpServer server;
    register_builtin_tools(server, github_options(true));
    EXPECT_EQ(GithubToolClient(server).tool_names(), core);
    ASSERT_EQ(logs.lines.size(), 1u);
    EXPECT_EQ(logs.lines[0].first, log::Level::Info);
    EXPECT_TRUE(logs.lines[0].second.starts_with("`builtins.github: true` is set but no GitHub token"));
    EXPECT_EQ(logs.lines[0].second.find(test_support::kFakeToken), std::string::npos);
  }
  McpServer with_screen;
  register_builtin_tools(with_screen, github_options(true));
  EXPECT_EQ(GithubToolClient(with_screen).tool_names(),
            (std::vector<std::string>{"github_api", "github_issues", "grep", "list_source", "ping", "read_source",
                                      "screen_stargazers", "expand_response"}));
  McpServer without_screen;
  register_builtin_tools(without_screen, github_options(true, false));
  EXPECT_EQ(GithubToolClient(without_screen).tool_names(),
            (std::vector<std::string>{"github_api", "github_issues", "grep", "list_source", "ping", "read_source",
                                      "expand_response"}));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(GithubToolsTest, HandlersThroughTheServer) {
  answer({{200, R"({"b":1,"a":[1]})", {}}});
  std::vector<std::pair<std::string, GithubIssuesArgs>> element_calls;
  BuiltinToolOptions options = github_options(true);
  options.repo_provider = [] { return std::optional<std::string>("d/r"); };
  options.github_element = [&](const std::string& repo, const GithubIssuesArgs& a) {
    element_calls.emplace_back(repo, a);
    return std::string("item");
  };
  std::vector<std::pair<std::string, Json>> finished;
  options.result_hook = [&finished](std::string_view tool, const Json& args, const std::string&,
                                    const ResultHookContext&) -> std::optional<std::string> {
    finished.emplace_back(std::string(tool), args);
    return std::nullopt;
  };
  McpServer server;
  register_builtin_tools(server, std::move(options));
  GithubToolClient client(server);

  EXPECT_EQ(client.text("github_api", Json{{"path", "rate_limit"}}), "{\n  \"a\": [\n    1\n  ],\n  \"b\": 1\n}");
  EXPECT_EQ(client.text("github_api", Json{{"path", "pulls"}}), "{\n  \"a\": [\n    1\n  ],\n  \"b\": 1\n}");
  EXPECT_EQ(server_.requests().back().target, "/repos/d/r/pulls");
  EXPECT_EQ(client.text("github_api"), "{\n  \"a\": [\n    1\n  ],\n  \"b\": 1\n}");
  EXPECT_EQ(server_.requests().back().target, "/repos/d/r/");
  ASSERT_EQ(finished.size(), 3u);
  EXPECT_EQ(finished[0], (std::pair<std::string, Json>{"github_api", Json{{"path", "rate_limit"}}}));
  const Json bad = client.tool("github_api", Json{{"path", 3}});
  EXPECT_EQ(bad["isError"], true);
  EXPECT_TRUE(bad["content"][0]["text"].get<std::string>().starts_with("invalid arguments: "));

  const std::size_t before = server_.requests().size();
  EXPECT_EQ(client.text("github_issues", Json{{"repo_name", "numpy"}}), std::string(kInvalidRepoNameText));
  EXPECT_EQ(client.text("github_api", Json{{"path", "x"}, {"repo_name", "o/.."}}), std::string(kInvalidRepoNameText));
  EXPECT_EQ(client.text("github_issues", Json{{"element_id", "comment_3"}}),
            "element_id requires `number=N` (the issue/PR being drilled into).");
  EXPECT_EQ(server_.requests().size(), before);

  // A number goes to the element service, even with a query.
  EXPECT_EQ(client.text("github_issues", Json{{"number", 42}, {"query", "q"}, {"element_id", "cb_1"}}), "item");
  ASSERT_EQ(element_calls.size(), 1u);
  EXPECT_EQ(element_calls[0].first, "d/r");
  EXPECT_EQ(element_calls[0].second.number, 42u);
  EXPECT_EQ(element_calls[0].second.element_id, "cb_1");
  EXPECT_EQ(server_.requests().size(), before);

  // Without arguments: the listing of the provider's repository.
  answer({{200, "[]", {}}});
  EXPECT_EQ(client.text("github_issues"), "No open issues or pull requests in d/r.");
  EXPECT_EQ(server_.requests().back().path, "/repos/d/r/issues");
  EXPECT_EQ(server_.requests().back().params.at("per_page"), "20");
  EXPECT_EQ(finished.back(), (std::pair<std::string, Json>{
                                 "github_issues", Json{{"kind", "all"}, {"limit", 20}, {"refresh", false}, {"state", "open"}}}));
}

TEST_F(GithubToolsTest, RepositoryResolution) {
  EXPECT_EQ(resolve_repository({}, std::string("o/r")).repository, "o/r");
  EXPECT_EQ(resolve_repository([] { return std::optional<std::string>("p/q"); }, std::nullopt).repository, "p/q");
  const RepositoryResolution bad = resolve_repository([] { return std::optional<std::string>("p q"); }, std::nullopt);
  EXPECT_FALSE(bad.repository);
  EXPECT_EQ(bad.explanation, kInvalidRepoNameText);

  // Then the origin remote of the working directory.
  ScopedEnv host({{"TOVLEX_GITHUB_WEB_HOST", std::nullopt}});
  TempDir repo("quillet_gh_cwd_");
  ASSERT_EQ(std::system(("git init -q " + repo.path() + " && git -C " + repo.path() +
                         " remote add origin git@github.com:w/d.git")
                            .c_str()),
            0);
  TempDir plain("quillet_gh_nocwd_");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(repo.path().c_str()), 0);
  const RepositoryResolution from_remote = resolve_repository({}, std::nullopt);
  const RepositoryResolution provider_none = resolve_repository([] { return std::optional<std::string>(); }, std::nullopt);
  ASSERT_EQ(::chdir(plain.path().c_str()), 0);
  const RepositoryResolution none = resolve_repository({}, std::nullopt);
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(from_remote.repository, "w/d");
  EXPECT_EQ(provider_none.repository, "w/d");
  EXPECT_FALSE(none.repository);
  EXPECT_EQ(none.explanation,
            "No active repository. Pass `repo_name='org/repo'`, configure a default in the server, or run from a "
            "directory whose git remote points at github.com.");
}

TEST(GithubScreen, RequestsFromArguments) {
  std::vector<ScreenRequest> seen;
  const ScreenService record = [&seen](const ScreenRequest& r) {
    seen.push_back(r);
    return std::string("report");
  };
  const RepoProvider provider = [] { return std::optional<std::string>("o/r"); };
  auto screen = [&](ScreenStargazersArgs a) {
    const std::string text = prepare_screen(provider, a, record);
    EXPECT_EQ(text, "report");
    return seen.back();
  };

  ScreenStargazersArgs users;
  users.users = " a , ,b";
  users.repo = "not a repo";
  users.keywords = "Rust, ÄRGER ,";
  users.stack = "Go, C++";
  ScreenRequest r = screen(users);
  EXPECT_EQ(std::get<0>(r.target), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.keywords, (std::vector<std::string>{"rust", "ärger"}));
  EXPECT_EQ(r.stack, (std::vector<std::string>{"Go", "C++"}));
  EXPECT_EQ(r.page_size, 100u);
  EXPECT_FALSE(r.selection);

  ScreenStargazersArgs preset;
  preset.preset = "PEERS";
  preset.min_keywords = 2;
  preset.top = 5;
  r = screen(preset);
  EXPECT_EQ(std::get<1>(r.target), "o/r");
  ASSERT_TRUE(r.selection);
  EXPECT_EQ(r.selection->title, "PEERS (build in your stack, by effort)");
  EXPECT_EQ(r.selection->top, 5u);
  EXPECT_FALSE(r.selection->min_keywords);

  preset.preset = "nonsense";  // an unknown preset still wins over the filters
  EXPECT_FALSE(screen(preset).selection);

  ScreenStargazersArgs custom;
  custom.rank_by = "nonsense";
  r = screen(custom);
  ASSERT_TRUE(r.selection);
  EXPECT_EQ(r.selection->title, "SELECTION");
  EXPECT_EQ(r.selection->rank, RankAxis::Relatedness);
  EXPECT_EQ(r.selection->top, 10u);
  custom.rank_by = "Reach";
  custom.adopters_only = true;
  custom.active_since = "2024-01-01";
  custom.element_id = "cohort_x";
  custom.refresh = true;
  r = screen(custom);
  EXPECT_EQ(r.selection->rank, RankAxis::Popularity);
  EXPECT_TRUE(r.selection->adopters_only);
  EXPECT_EQ(r.selection->active_since, "2024-01-01");
  EXPECT_EQ(r.element_id, "cohort_x");
  EXPECT_TRUE(r.refresh);

  // A repository that does not resolve ends the call before the screening.
  const std::size_t calls = seen.size();
  ScreenStargazersArgs bad;
  bad.repo = "numpy";
  EXPECT_EQ(prepare_screen(provider, bad, record), kInvalidRepoNameText);
  EXPECT_EQ(seen.size(), calls);
}

TEST(GithubScreen, PresetsAndAxes) {
  for (const char* name : {"outreach", "peers", "legends", "intel", "adopters", "Intel"}) {
    EXPECT_TRUE(cohort_titles(name, 3)) << name;
  }
  EXPECT_EQ(cohort_titles("adopters", 3)->title, "ADOPTERS (actual users)");
  EXPECT_FALSE(cohort_titles("peer", 3));
  EXPECT_EQ(parse_rank_axis("RECENT"), RankAxis::Recency);
  EXPECT_EQ(parse_rank_axis("substance"), RankAxis::Effort);
  EXPECT_EQ(parse_rank_axis("relevance"), RankAxis::Relatedness);
  EXPECT_EQ(parse_rank_axis("x"), std::nullopt);
}

}  // namespace
}  // namespace tovlex::quillet
