/*
 * Tests the screening of a repository's stargazers or of a login list in layers: helpers called on
 * hand-built data, then the rendered report, then whole screenings against a fake GitHub. The
 * helper tests go from RepoSummary values through build_profile and score_profiles to
 * render_screen_report, so they need no server. The fixture tests answer requests from handlers
 * that can be swapped mid-test, and several read the server's request log to prove what was
 * fetched or left alone. Order matters there: a screening has to fill the ScreenCache before a
 * drill can answer from it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quillet/screen/screen.h"
#include "../github_fake.h"

namespace tovlex::quillet::screen {
namespace {

using test_support::FakeRequest;
using test_support::FakeResponse;
using Json = nlohmann::json;

RepoSummary repo(std::string name, std::uint64_t stars, std::string pushed, bool fork = false) {
  RepoSummary r;
  r.name = std::move(name);
  r.stargazers_count = stars;
  r.pushed_at = std::move(pushed);
  r.fork = fork;
  return r;
}

TEST(ScreenScoring, PercentileRanks) {
  // Equal values share the mean of their positions, divided by n - 1. In {1, 2, 2} the twos hold
  // positions 1 and 2, mean 1.5, and 1.5 / 2 gives 0.75.
  EXPECT_EQ(percentile_ranks({1, 2, 2}), (std::vector<double>{0, 0.75, 0.75}));
  EXPECT_EQ(percentile_ranks({5}), (std::vector<double>{1.0}));
  EXPECT_EQ(percentile_ranks({3, 0}), (std::vector<double>{1, 0}));
  EXPECT_EQ(percentile_ranks({4, 4}), (std::vector<double>{0.5, 0.5}));
  // Total order: -0 sorts before +0 but they are equal, so they share one run.
  EXPECT_EQ(percentile_ranks({0.0, -0.0, -1.0}), (std::vector<double>{0.75, 0.75, 0}));
}

// The rules overlap, so their precedence is tested as well: 60 and 55 stars stay Established
// although last pushed in 2020, while a 24-star owner last active in 2023 is Dormant.
TEST(ScreenScoring, CohortRuleTable) {
  struct Case {
    const char* what;
    std::vector<RepoSummary> repos;
    Cohort expected;
  };
  std::vector<RepoSummary> six;
  for (int i = 0; i < 6; ++i) six.push_back(repo("r" + std::to_string(i), 20, "2024-05-01"));
  std::vector<RepoSummary> fork_heavy = {repo("a", 4, "2025-02-01"), repo("b", 1, "2025-02-01"), repo("c", 0, "2025-02-01")};
  for (int i = 0; i < 7; ++i) fork_heavy.push_back(repo("f" + std::to_string(i), 0, "2025-01-01", true));
  std::vector<RepoSummary> fork_heavy_old = fork_heavy;
  // The forks are aged along with the originals because a fork's push also counts as activity;
  // left at 2025 they would keep last_active recent.
  for (auto& r : fork_heavy_old) r.pushed_at = "2023-02-01";
  const std::vector<Case> cases = {
      {"one repo of 30 stars", {repo("x", 30, "2025-03-01")}, Cohort::Single},
      {"24 stars pushed 2023", {repo("x", 24, "2023-05-01")}, Cohort::Dormant},
      {"24 stars pushed 2025", {repo("x", 24, "2025-05-01")}, Cohort::Casual},
      {"100 and 40", {repo("x", 100, "2025-01-01"), repo("y", 40, "2025-01-01")}, Cohort::Casual},
      {"60 and 55", {repo("x", 60, "2020-01-01"), repo("y", 55, "2020-01-01")}, Cohort::Established},
      {"one repo of 500", {repo("x", 500, "2019-01-01")}, Cohort::Established},
      {"fork-heavy, recent", fork_heavy, Cohort::Consumers},
      {"fork-heavy, old", fork_heavy_old, Cohort::Dormant},
      {"forks only", {repo("f", 900, "2025-01-01", true)}, Cohort::Consumers},
      {"six modest repos", six, Cohort::Prolific},
      {"nothing", {}, Cohort::Consumers},
      {"2024-01 prefix is before the cut-off", {repo("x", 1, "2024-01")}, Cohort::Dormant},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_profile("p", c.repos, false, {}).cohort, c.expected) << c.what;
  }
}

TEST(ScreenScoring, ScoresWithinTheList) {
  ScreenOptions o;
  o.keywords = {"graph"};
  std::vector<StargazerProfile> ps = {build_profile("a", {repo("graph", 1, "2024-12-31")}, false, o),
                                      build_profile("b", {repo("other", 0, "2025-01-01")}, false, o)};
  ps[1].followers = 5;
  // Ranks are relative to the list passed in, so scoring has to wait until the list is complete.
  // With two different values the lower gets 0 and the higher 1.
  score_profiles(ps);
  EXPECT_EQ(ps[0].relatedness, 1);
  EXPECT_EQ(ps[1].relatedness, 0);
  EXPECT_EQ(ps[0].popularity, 0);  // ln(2) < ln(6)
  EXPECT_EQ(ps[0].recency, 0);     // 2024-12-31 < 2025-01-01
  EXPECT_EQ(ps[1].recency, 1);
  // A person whose listing failed is not ranked at all.
  ps.push_back(build_profile("c", {}, false, o));
  ps.back().listing_failed = true;
  score_profiles(ps);
  EXPECT_EQ(ps[2].recency, 0);
  EXPECT_EQ(ps[1].recency, 1);
}

TEST(ScreenProfile, RepoSummaryDefaultsAndShapes) {
  const RepoSummary d = parse_repo_summary(Json::array());
  EXPECT_TRUE(d.name.empty() && d.topics.empty() && !d.language && !d.description && d.stargazers_count == 0 && !d.fork);
  // Fields are judged one by one: a wrong type or a negative count falls back to the default while
  // its neighbours are still read. The number 1 drops out of topics and both strings stay.
  const RepoSummary r = parse_repo_summary(Json::parse(
      R"({"name":"n","pushed_at":"2025-03-01T10:00:00Z","topics":["a",1,"b"],"language":7,"description":" \u3000 ",
          "stargazers_count":-3,"size":12,"fork":true})"));
  EXPECT_EQ(r.pushed_at, "2025-03-01");
  EXPECT_EQ(r.topics, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(r.language);
  EXPECT_FALSE(r.description);  // only Unicode blanks
  EXPECT_EQ(r.stargazers_count, 0u);
  EXPECT_EQ(r.size, 12u);
  EXPECT_TRUE(r.fork);
}

TEST(ScreenProfile, WordsAndKeywordMatches) {
  // Lower-casing has to know Unicode, as the last sigma takes its word-final form. Hyphen and
  // underscore split words, while the Arabic-Indic digit stays inside one.
  EXPECT_EQ(tokenize_words("ΟΔΟΣ graph-Tools_x ٣d"), (std::set<std::string>{"οδος", "graph", "tools", "x", "٣d"}));
  RepoSummary r = repo("graph-tools", 30, "2025-03-01");
  r.topics = {"rag"};
  r.language = "Java";
  // The name matches graph and the topic matches rag, together 6. Adding java below, which matches
  // just the language, brings 7, so that hit weighs 1.
  auto m = keyword_matches({r}, {"graph", "rag"});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].score, 6u);
  EXPECT_EQ(m[0].matched, (std::vector<std::string>{"graph", "rag"}));
  EXPECT_EQ(keyword_matches({r}, {"graph", "rag", "java"})[0].score, 7u);
  EXPECT_TRUE(keyword_matches({repo("graph", 0, "")}, {"graphs"}).empty());  // only a trailing s is forgiven
  ScreenOptions o;
  o.keywords = {"graph", "rag"};
  // Neither spelling equals the repositories' Java and Kotlin, so stack_match can come true only
  // through a comparison that ignores case.
  o.stack = {"java", "KOTLIN"};
  RepoSummary k = repo("k", 0, "2025-01-01");
  k.language = "Kotlin";
  const auto p = build_profile("ann", {r, k, repo("f", 90, "2026-01-01", true)}, false, o);
  EXPECT_TRUE(p.is_lead);
  EXPECT_TRUE(p.stack_match);
  EXPECT_EQ(p.last_active, "2026-01-01");  // a fork's newer push counts
  EXPECT_EQ(p.total_stars, 30u);           // a fork's stars do not
  EXPECT_EQ(p.top_languages, (std::vector<std::string>{"Java", "Kotlin"}));
}

TEST(ScreenReport, ScalesAndCuts) {
  for (auto [n, s] : std::vector<std::pair<std::size_t, Scale>>{{40, Scale::Small}, {41, Scale::Medium}, {150, Scale::Medium},
                                                                {151, Scale::Large}, {1000, Scale::Large}, {1001, Scale::Extreme}}) {
    EXPECT_EQ(scale_for(n), s) << n;
  }
  const std::string d85(85, 'x');
  EXPECT_EQ(truncate_chars(d85, 85), d85);
  // The limit counts characters, not bytes, and includes the ellipsis: 86 characters become 84
  // plus the mark. A cut by bytes could split the two-byte é.
  EXPECT_EQ(truncate_chars(d85 + "é", 85), std::string(84, 'x') + "…");
  EXPECT_EQ(truncate_chars("ééé", 2), "é…");
  EXPECT_EQ(readme_gist(std::string(2000, 'a') + "\nmore", ""), std::string(2000, 'a') + "\n… (README truncated)");
}

TEST(ScreenReport, EmptyLoginListAndFocusedViewOfOne) {
  ScreenSummary s;
  s.label = "users";
  const std::string text = render_screen_report("users:a,b", {}, s, {}, std::nullopt);
  EXPECT_TRUE(text.starts_with("users:a,b — 0 users · 0 REST requests"));
  EXPECT_EQ(text.find("ADOPTERS"), std::string::npos);
  EXPECT_EQ(text.find("MOST RELEVANT"), std::string::npos);
  std::vector<StargazerProfile> ps = {build_profile("a", {repo("x", 3, "2025-01-01")}, false, {}),
                                      build_profile("b", {repo("y", 9, "2025-01-01")}, false, {})};
  // The percentages in the row below come from these scores: b's 9 stars beat 3 for pop 100, and
  // on the tied axes both get 0.5, shown as 50.
  score_profiles(ps);
  ScreenView v;
  v.title = "T";
  // A top of 0 still prints one row, so b appears and a does not, while the title repeats the 0.
  v.top = 0;
  v.rank_by = Axis::Popularity;
  const std::string focused = render_screen_report("users:a,b", ps, s, {}, v);
  EXPECT_NE(focused.find("▶ T (top 0)"), std::string::npos);
  EXPECT_NE(focused.find("  • b [rel 50 pop 100 eff 50 rec 50] · y 9★ \"\"\n"), std::string::npos) << focused;
  EXPECT_EQ(focused.find("  • a ["), std::string::npos);
}

TEST(ScreenReport, ExtremeScaleWritesOnlyTheCohortTable) {
  std::vector<StargazerProfile> ps;
  // 1001 is one past the last Large count. With 600 stars each, all of them are Established, so a
  // single table row must account for the whole list.
  for (int i = 0; i < 1001; ++i) ps.push_back(build_profile("p" + std::to_string(i), {repo("x", 600, "2025-01-01")}, false, {}));
  ScreenSummary s;
  s.label = "users";
  const std::string text = render_screen_report("k", ps, s, {}, std::nullopt);
  EXPECT_NE(text.find("[scale: Extreme → statistics — drill cohorts]"), std::string::npos);
  EXPECT_NE(text.find("  Established authors  1001  cohort:established"), std::string::npos) << text;
  EXPECT_EQ(text.find("▍"), std::string::npos);
}

// The fake GitHub of the screening: seed o/seed, stargazers O (the owner), ann and bob.
class ScreenFakeTest : public test_support::FakeGithubTest {
 protected:
  // Registered in the constructor, so a test starts with the full set of answers. A test can call
  // handle again and pass the paths it does not change on to answer_for.
  ScreenFakeTest() {
    handle([this](const FakeRequest& r) { return answer_for(r); });
  }
  // The failure switches come first, because the normal answers for the same paths further down
  // would otherwise win. Paths without an entry get a 404.
  FakeResponse answer_for(const FakeRequest& r) {
    if (stargazers_forbidden && r.path == "/repos/o/seed/stargazers") {
      return {403, R"({"message":"Resource not accessible by personal access token"})"};
    }
    if (rate_limited && r.path == "/users/bob/repos") return {429, "{}"};
    if (r.path == "/repos/o/seed") return {200, R"({"topics":["graph","rag"],"description":"Fast graph database"})"};
    if (r.path == "/repos/o/seed/languages") return {200, R"({"Python":500,"Rust":1000})"};
    // The owner is listed as O while the seed says o, so leaving the owner out takes a comparison
    // that ignores case.
    if (r.path == "/repos/o/seed/stargazers") return {200, R"([{"login":"O"},{"login":"ann"},{"login":"bob"}])"};
    if (r.path == "/users/ann/repos") {
      return {200, R"([{"name":"graph-tools","stargazers_count":30,"topics":["rag"],"language":"Java",
                       "description":"Tools for graphs","pushed_at":"2025-03-01T00:00:00Z","fork":false}])"};
    }
    if (r.path == "/users/bob/repos") return {200, R"([{"name":"fork1","fork":true,"pushed_at":"2024-06-01T00:00:00Z"}])"};
    if (r.path == "/search/code") return {200, R"({"items":[]})"};
    if (r.path == "/users/ann" || r.path == "/users/bob") return {200, R"({"followers":3})"};
    if (r.path == "/users/ann/events/public") return {200, "[]"};
    if (r.path == "/repos/ann/graph-tools/readme") {
      return {200, Json{{"download_url", server_.base() + "/raw/ann/graph-tools/README.md"}}.dump()};
    }
    if (r.path == "/raw/ann/graph-tools/README.md") {
      return {200, "# graph-tools\n[![CI](https://img.shields.io/x.svg)](x)\n<p align=center>\n\nTools for graphs.\n"};
    }
    return {404, R"({"message":"Not Found"})"};
  }
  std::size_t request_count() { return server_.requests().size(); }
  std::string call(ScreenCache& cache, ScreenSeed seed, ScreenOptions o = {}, std::optional<std::string> element = {},
                   std::optional<ScreenView> view = {}) {
    // Here view comes before element, the reverse of this helper's own parameters. The final false
    // lets a stored screening answer; true forces a new one.
    return cache.call(seed, o, view, element, false);
  }
  bool stargazers_forbidden = false;
  bool rate_limited = false;
};

TEST_F(ScreenFakeTest, ReportDrillsAndCache) {
  ScreenCache cache;
  const std::string report = call(cache, std::string("o/seed"));
  EXPECT_TRUE(report.starts_with("o/seed — 2 stargazers · 12 REST requests · 0 READMEs  [scale: Small → full detail]\n"))
      << report;
  // The keywords are the two topics plus database from the description. Rust precedes Python
  // because it has 1000 bytes against 500. The 2kw stands for ann's two matches out of three
  // keywords.
  for (const char* part :
       {"(auto-keywords from repo: graph,rag,database)\n", "(auto-stack from repo: Rust+Python)\n",
        "\n✅ ADOPTERS: none found — no screened stargazer's repo declares the package as a dependency.\n",
        "keys=[graph,rag,database] (1 devs):\n  • 2kw  ann/graph-tools 30★ [Java] active 2025-03-01 — \"Tools for graphs\" · "
        "matched: graph,rag · 3 followers\n",
        "  Single-project devs    1  cohort:single      one standout repo\n",
        "  Consumers / lurkers    1  cohort:consumers   mostly forks / no original work\n",
        "\nDRILL: 'user:<login>' → portfolio"}) {
    EXPECT_NE(report.find(part), std::string::npos) << part << "\n---\n" << report;
  }
  for (const auto& r : server_.requests()) {
    EXPECT_NE(r.path, "/users/O/repos");  // the owner is not screened
  }

  const std::size_t before = request_count();
  const ScreenSeed seed = std::string("o/seed");
  // Cohort names are matched exactly, so the capital E is refused, whereas the login in user:ANN
  // is found despite its case. A bare login equals the user: form.
  EXPECT_EQ(call(cache, seed, {}, "cohort:Established"),
            "unknown cohort 'Established'. Try: established, single, prolific, casual, dormant, consumers");
  EXPECT_TRUE(call(cache, seed, {}, "user:ANN")
                  .starts_with("ann — Single-project devs · 1 original repos (0 forks) · 30★ total · active 2025-03-01\n"));
  EXPECT_EQ(call(cache, seed, {}, "user:ANN"), call(cache, seed, {}, "ann"));
  EXPECT_EQ(call(cache, seed, {}, "user:zed"), "no such stargazer in this screen: 'zed'");
  EXPECT_EQ(call(cache, seed, {}, "ann/repo:nope"), "ann has no repo 'nope' in this screen");
  EXPECT_EQ(call(cache, seed, {}, "ann/repo:"), "ann has no repo '' in this screen");
  EXPECT_TRUE(call(cache, seed, {}, "cohort:consumers").starts_with("Consumers / lurkers (1) — mostly forks / no original work\n\n  • bob"));
  // A drill does not start a screening by itself: a key with nothing stored gets this message and
  // no requests.
  EXPECT_EQ(call(cache, std::string("o/other"), {}, "cohort:single").rfind("No screen cached for o/other.", 0), 0u);
  ScreenOptions rerank;
  rerank.keywords = {"tools"};
  const std::string reranked = call(cache, seed, rerank);
  EXPECT_NE(reranked.find("keys=[tools]"), std::string::npos);
  EXPECT_EQ(request_count(), before);  // drills and the re-rank send nothing

  // This drill costs two requests, one for the download address and one for the file. The badge
  // line, the bare p tag and the blank lines are dropped from the text.
  const std::string readme = call(cache, seed, {}, "ann/repo:graph-tools/readme");
  EXPECT_EQ(readme, "README — ann/graph-tools\n\n# graph-tools\nTools for graphs.");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_FALSE(requests.back().has_header("authorization"));  // the download carries no token
  EXPECT_EQ(requests.back().header("user-agent"), "quillet");
}

TEST_F(ScreenFakeTest, LoginListsPresetsAndFailures) {
  ScreenCache cache;
  // The logins are sorted to form the key, so bob, ann is stored as users:ann,bob and the drill
  // below finds it with the names in the other order.
  const std::string users = call(cache, std::vector<std::string>{"bob", "ann"});
  EXPECT_TRUE(users.starts_with("users:ann,bob — 2 users · "));
  // A list of logins names no package, so there is no dependency to search for.
  for (const auto& r : server_.requests()) EXPECT_NE(r.path, "/search/code");
  EXPECT_EQ(call(cache, std::vector<std::string>{"ann", "bob"}, {}, "user:bob").rfind("bob — Consumers", 0), 0u);

  const std::size_t before = request_count();
  EXPECT_EQ(call(cache, std::vector<std::string>{"ann", "../x"}).rfind("invalid GitHub login '../x'", 0), 0u);
  EXPECT_EQ(request_count(), before);  // refused before any request

  ScreenView legends;
  legends.title = "LEGENDS (biggest reach, any domain)";
  legends.rank_by = Axis::Popularity;
  // This is also the first screening of o/seed in this cache, and the check after the forced 403
  // relies on it being stored. The title says top 10 because the view keeps its default.
  EXPECT_NE(call(cache, std::string("o/seed"), {}, {}, legends).find("\n▶ LEGENDS (biggest reach, any domain) (top 10)"),
            std::string::npos);

  stargazers_forbidden = true;
  const std::string forbidden = cache.call(std::string("o/seed"), {}, std::nullopt, std::nullopt, true);
  EXPECT_EQ(forbidden.rfind("GitHub API forbidden: ", 0), 0u) << forbidden;
  EXPECT_NE(forbidden.find("seed the screen with `users=` instead"), std::string::npos);
  // The older screening of the same key is still there.
  EXPECT_EQ(call(cache, std::string("o/seed"), {}, "user:ann").rfind("ann — Single", 0), 0u);

  // Cleared first, because a 403 on the stargazer list would end the run before bob's listing
  // could answer 429.
  stargazers_forbidden = false;
  rate_limited = true;
  const std::string partial = cache.call(std::string("o/seed"), {}, std::nullopt, std::nullopt, true);
  EXPECT_NE(partial.find("(partial: GitHub rate limit hit after 0 of 2 stargazers — retry later or set max_stargazers)"),
            std::string::npos)
      << partial;
}

TEST_F(ScreenFakeTest, ReadmeDownloadOnlyOverHttpsOrLoopback) {
  ScreenCache cache;
  // The screening has to run under the normal handler first, since the README drill needs ann's
  // stored repositories.
  call(cache, std::string("o/seed"));
  handle([this](const FakeRequest& r) {
    if (r.path == "/repos/ann/graph-tools/readme") return FakeResponse{200, R"({"download_url":"http://example.invalid/r.md"})"};
    if (r.path == "/big") return FakeResponse{200, std::string((1 << 20) + 1, 'a')};
    return answer_for(r);
  });
  EXPECT_EQ(call(cache, std::string("o/seed"), {}, "ann/repo:graph-tools/readme"),
            "README fetch error: refusing plain http URL http://example.invalid/r.md");
  // The same drill now gives a different error, so a failed download is not remembered. This
  // address passes the URL check, and the body of 1048577 bytes is one over the limit.
  handle([this](const FakeRequest& r) {
    if (r.path == "/repos/ann/graph-tools/readme") return FakeResponse{200, Json{{"download_url", server_.base() + "/big"}}.dump()};
    if (r.path == "/big") return FakeResponse{200, std::string((1 << 20) + 1, 'a')};
    return answer_for(r);
  });
  EXPECT_EQ(call(cache, std::string("o/seed"), {}, "ann/repo:graph-tools/readme"),
            "README fetch error: the README is larger than 1 MiB");
  // A README suffix in capitals is part of the repository name.
  EXPECT_EQ(call(cache, std::string("o/seed"), {}, "ann/repo:graph-tools/README"),
            "ann has no repo 'graph-tools/README' in this screen");
}

TEST_F(ScreenFakeTest, FailedListingIsNotAConsumer) {
  handle([this](const FakeRequest& r) {
    // The 500 leaves bob's repositories unknown. Read as an empty list it would make bob a
    // consumer, as the "nothing" row of the cohort table shows.
    if (r.path == "/users/bob/repos") return FakeResponse{500, "{}"};
    return answer_for(r);
  });
  ScreenCache cache;
  const std::string report = call(cache, std::vector<std::string>{"ann", "bob"});
  EXPECT_NE(report.find("the repositories of 1 of 2 stargazers could not be listed"), std::string::npos) << report;
  EXPECT_EQ(report.find("cohort:consumers"), std::string::npos);
}

TEST_F(ScreenFakeTest, CacheIsBounded) {
  ScreenCache cache(2);
  // Asking for ann again refreshes that entry, so bob is the least recently used when the next
  // call needs room. Eviction by insertion order would drop ann instead.
  for (const char* u : {"ann", "bob", "ann"}) call(cache, std::vector<std::string>{u});
  call(cache, std::vector<std::string>{"ann", "bob"});
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(call(cache, std::vector<std::string>{"bob"}, {}, "bob").rfind("No screen cached for users:bob.", 0), 0u);
  EXPECT_EQ(call(cache, std::vector<std::string>{"ann"}, {}, "ann").rfind("ann — ", 0), 0u);
}

TEST_F(ScreenFakeTest, AdopterStackAndContributionSignals) {
  // Points the manifest downloads at the fake server. The object must outlive run_screen, or the
  // setting would be gone too early.
  test_support::ScopedEnv raw({{kGithubRawBaseSetting, server_.base()}});
  handle([](const FakeRequest& r) -> FakeResponse {
    if (r.path == "/repos/o/mypkg/stargazers") return {200, R"([{"login":"ann"},{"login":"cy"}])"};
    if (r.path == "/users/ann/repos") {
      return {200, R"([{"name":"j","language":"java","pushed_at":"2025-01-01"},
                       {"name":"k","language":"KOTLIN","pushed_at":"2025-01-01"}])"};
    }
    if (r.path == "/users/cy/repos") return {200, "[]"};
    if (r.path == "/search/code" && r.params.at("q") == "mypkg filename:Cargo.toml") {
      return {200, R"({"items":[{"repository":{"full_name":"ann/app"},"path":"Cargo.toml"},
                                {"repository":{"full_name":"ann/app2"},"path":"sub dir/Cargo.toml"},
                                {"repository":{"full_name":"zed/app"},"path":"Cargo.toml"}]})"};
    }
    // Neither line names the package: mypkg-extra and mypkgé are longer names, and a plain
    // substring search would wrongly take this repository as evidence.
    if (r.path == "/ann/app/HEAD/Cargo.toml") return {200, "[deps]\nmypkg-extra = 1\nmypkgé = 2\n"};
    // The match ignores case, and the evidence loses the indentation and the carriage return. The
    // space in the folder name is escaped in the request but plain in the evidence.
    if (r.path == "/ann/app2/HEAD/sub%20dir/Cargo.toml") return {200, "[deps]\r\n  MyPkg = \"1\"\r\n"};
    if (r.path == "/repos/ann/j/languages") return {200, R"({"Java":10,"Kotlin":3})"};
    if (r.path == "/repos/ann/k/languages") return {200, R"({"Kotlin":10})"};
    if (r.path == "/users/ann/events/public") {
      // Only other/x should remain: its two events make one entry, ANN/own belongs to ann despite
      // the capitals, and a WatchEvent is a star, not a contribution.
      return {200, R"([{"type":"PushEvent","repo":{"name":"other/x"}},{"type":"PushEvent","repo":{"name":"ANN/own"}},
                       {"type":"WatchEvent","repo":{"name":"z/w"}},{"type":"IssuesEvent","repo":{"name":"other/x"}}])"};
    }
    if (r.path == "/users/ann" || r.path == "/users/cy") return {200, R"({"followers":1})"};
    return {404, "{}"};
  });
  ScreenOptions o;
  o.keywords = {"graph"};
  o.stack = {"Java", "Kotlin"};
  auto outcome = run_screen(std::string("o/mypkg"), o);
  ASSERT_EQ(outcome.index(), 0u) << std::get<1>(outcome);
  const auto& res = std::get<ScreenResult>(outcome);
  EXPECT_FALSE(res.summary.auto_keywords);  // both lists were given: no derivation
  // The profiles are not in the order of the stargazer reply: cy is at 0 and ann at 1, so the
  // login is checked before the rest.
  const StargazerProfile& ann = res.profiles[1];
  ASSERT_EQ(ann.login, "ann");
  EXPECT_TRUE(ann.is_adopter);
  EXPECT_EQ(ann.dependency_evidence, "ann/app2/sub dir/Cargo.toml: MyPkg = \"1\"");
  EXPECT_TRUE(ann.stack_match);
  // Repository j contains both languages and k just Kotlin, so one repository combines the stack
  // although both match it.
  EXPECT_EQ(ann.stack_combo_repos, 1u);
  EXPECT_EQ(ann.contributes_to, (std::vector<std::string>{"other/x"}));
  EXPECT_FALSE(res.profiles[0].is_adopter);
  // 2 logins: 1 listing + 2 repository listings + 4 searches + 2 followers + 1 contribution + 6 stack.
  EXPECT_EQ(res.summary.rest_requests, 16u);
  for (const auto& r : server_.requests()) {
    if (r.path.find("/HEAD/") != std::string::npos) {
      EXPECT_FALSE(r.has_header("authorization")) << r.path;
    }
    EXPECT_EQ(r.path.find("zed"), std::string::npos);  // not screened, so never downloaded
  }
  const std::string report = render_screen_report("o/mypkg", res.profiles, res.summary, res.options, std::nullopt);
  EXPECT_NE(report.find("  • ann · 1 followers — ann/app2/sub dir/Cargo.toml: MyPkg = \"1\"\n"), std::string::npos);
  EXPECT_NE(report.find("⚙ STACK MATCH — builds in your stack (Java+Kotlin)"), std::string::npos) << report;
  EXPECT_NE(report.find("  • ann — 1 Java + 1 Kotlin (2 in-stack of 2 repos) · 1 combine both"), std::string::npos);
}

}  // namespace
}  // namespace tovlex::quillet::screen
