// Degree, closeness, betweenness and PageRank on small graphs with known answers, their parallel
// modes against the sequential ones, their stops, and the per-node edge counts.
#include "engine/algorithms/centrality.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"

namespace tovlex::centrality {
namespace centrality_test {

using Scores = std::map<std::uint32_t, double>;

// A graph of `n` nodes and the given edges, all of type R unless named.
struct Edge {
  std::uint32_t from;
  std::uint32_t to;
  const char* type = "R";
};

DirGraph graph_of(std::uint32_t n, const std::vector<Edge>& edges) {
  DirGraph g;
  for (std::uint32_t i = 0; i < n; ++i) testing::add_node(g, "N", Value::int64(i));
  for (const Edge& e : edges) g.backend.add_edge(e.from, e.to, EdgeData(g.interner.intern(e.type), {}));
  return g;
}

Scores by_node(const std::vector<ScoredNode>& scores) {
  Scores out;
  for (const ScoredNode& s : scores) out[s.node] = s.score;
  return out;
}

void expect_scores(const std::vector<ScoredNode>& got, const Scores& want, const std::string& what) {
  const Scores have = by_node(got);
  ASSERT_EQ(have.size(), want.size()) << what;
  for (const auto& [node, score] : want) {
    ASSERT_TRUE(have.contains(node)) << what << " node " << node;
    EXPECT_NEAR(have.at(node), score, 1e-12) << what << " node " << node;
  }
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].score, got[i].score) << what;
}

// A seeded graph with skewed degrees, parallel edges and self-loops.
DirGraph skewed_graph(std::uint32_t n, std::uint32_t edges, std::uint64_t seed) {
  DirGraph g;
  for (std::uint32_t i = 0; i < n; ++i) testing::add_node(g, "N", Value::int64(i));
  std::uint64_t x = seed;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const InternedKey type = g.interner.intern("R");
  for (std::uint32_t e = 0; e < edges; ++e) {
    const std::uint32_t a = static_cast<std::uint32_t>(next() % n);
    // Squaring a uniform draw favours low node indices: a few hubs, many leaves.
    const double u = static_cast<double>(next() % 1'000'000) / 1'000'000.0;
    const std::uint32_t b = static_cast<std::uint32_t>(u * u * n);
    g.backend.add_edge(a, b, EdgeData(type, {}));
  }
  return g;
}

TEST(Centrality, SmallGraphsGiveTheKnownScores) {
  // Star: centre 0, leaves 1..3. Path: 0 - 1 - 2 with edges in both directions' senses.
  const DirGraph star = graph_of(4, {{0, 1}, {2, 0}, {0, 3}});
  const DirGraph path = graph_of(3, {{0, 1}, {2, 1}});
  const DirGraph chain = graph_of(3, {{0, 1}, {1, 2}});

  PathCentralityOptions raw;
  raw.normalized = false;
  expect_scores(betweenness_centrality(star, raw), {{0, 3.0}, {1, 0.0}, {2, 0.0}, {3, 0.0}},
                "star betweenness");
  PathCentralityOptions norm;
  expect_scores(betweenness_centrality(path, norm), {{0, 0.0}, {1, 1.0}, {2, 0.0}}, "path betweenness");
  expect_scores(betweenness_centrality(path, raw), {{0, 0.0}, {1, 1.0}, {2, 0.0}}, "path raw");

  // Closeness follows direction towards the scored node: c is reached from b (1) and a (2).
  expect_scores(closeness_centrality(chain, norm), {{0, 0.0}, {1, 0.5}, {2, 2.0 / 3.0}},
                "chain closeness");

  DegreeOptions degree;
  expect_scores(degree_centrality(star, degree), {{0, 1.0}, {1, 1.0 / 3}, {2, 1.0 / 3}, {3, 1.0 / 3}},
                "star degree");
  // A self-loop counts at both ends; one node is scaled by 1 either way.
  const DirGraph loop = graph_of(1, {{0, 0}});
  expect_scores(degree_centrality(loop, degree), {{0, 2.0}}, "self-loop degree");
  EXPECT_EQ(by_node(pagerank(loop, {})).at(0), 1.0);

  // a -> b: b ranks above a and the ranks sum to one.
  const std::vector<ScoredNode> ab = pagerank(graph_of(2, {{0, 1}}), {});
  EXPECT_EQ(ab[0].node, 1u);
  EXPECT_NEAR(ab[0].score + ab[1].score, 1.0, 1e-6);
  // Two parallel edges a->b weigh twice the edge a->c.
  const Scores parallel = by_node(pagerank(graph_of(3, {{0, 1}, {0, 1}, {0, 2}}), {}));
  EXPECT_GT(parallel.at(1), parallel.at(2));

  PageRankOptions none;
  none.max_iterations = 0;
  expect_scores(pagerank(star, none), {{0, 0.25}, {1, 0.25}, {2, 0.25}, {3, 0.25}}, "no iteration");

  // Empty graphs, and empty scopes, give nothing.
  const DirGraph empty;
  EXPECT_TRUE(degree_centrality(empty, {}).empty());
  EXPECT_TRUE(pagerank(empty, {}).empty());
  EXPECT_TRUE(closeness_centrality(empty, {}).empty());
  EXPECT_TRUE(betweenness_centrality(empty, {}).empty());
}

TEST(Centrality, SamplingScopesAndTypeFilters) {
  EXPECT_EQ(select_sources(5, 2), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(select_sources(3, 7), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(select_sources(4, std::nullopt), (std::vector<std::size_t>{0, 1, 2, 3}));
  for (const std::size_t n : {std::size_t{0}, std::size_t{5}}) {
    try {
      select_sources(n, 0);
      ADD_FAILURE() << "sample_size 0 accepted";
    } catch (const EngineError& e) {
      EXPECT_TRUE(std::string(e.display()).ends_with("sample_size must be greater than 0"));
    }
  }

  // Closeness with two of five sources scores exactly those two.
  const DirGraph chain = graph_of(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}});
  PathCentralityOptions sampled;
  sampled.sample_size = 2;
  const Scores two = by_node(closeness_centrality(chain, sampled));
  EXPECT_EQ(two.size(), 2u);
  EXPECT_TRUE(two.contains(0) && two.contains(2));

  // Betweenness of a 4-path sampled at positions 0 and 2, scaled by n/k = 2 after normalising.
  const DirGraph four = graph_of(4, {{0, 1}, {1, 2}, {2, 3}});
  PathCentralityOptions half;
  half.sample_size = 2;
  half.normalized = false;
  // From 0: node 1 lies on 0-2 and 0-3, node 2 on 0-3. From 2: node 1 on 2-0.
  expect_scores(betweenness_centrality(four, half), {{0, 0.0}, {1, 3.0}, {2, 1.0}, {3, 0.0}},
                "sampled betweenness");

  // A scope ignores edges leaving it; an empty type list admits no edge.
  const DirGraph star = graph_of(4, {{0, 1}, {0, 2}, {0, 3, "S"}});
  const NodeScope scope = {0, 1};
  DegreeOptions scoped;
  scoped.scope = &scope;
  scoped.normalized = false;
  expect_scores(degree_centrality(star, scoped), {{0, 1.0}, {1, 1.0}}, "scoped degree");
  DegreeOptions typed;
  typed.connection_types = std::vector<std::string>{"S"};
  typed.normalized = false;
  expect_scores(degree_centrality(star, typed), {{0, 1.0}, {1, 0.0}, {2, 0.0}, {3, 1.0}}, "typed degree");
  typed.connection_types = std::vector<std::string>{};
  expect_scores(degree_centrality(star, typed), {{0, 0.0}, {1, 0.0}, {2, 0.0}, {3, 0.0}}, "no type");

  // With a scope, a node whose only edge leaves it is dangling and its rank spreads inside.
  PageRankOptions inside;
  inside.scope = &scope;
  const Scores ranks = by_node(pagerank(star, inside));
  EXPECT_EQ(ranks.size(), 2u);
  EXPECT_NEAR(ranks.at(0) + ranks.at(1), 1.0, 1e-6);
  EXPECT_GT(ranks.at(1), ranks.at(0));
}

TEST(Centrality, ParallelModesAgreeWithSequentialOnes) {
  const DirGraph g = skewed_graph(5000, 30000, 7);
  auto expect_close = [](const std::vector<ScoredNode>& a, const std::vector<ScoredNode>& b,
                         const char* what) {
    const Scores sa = by_node(a);
    const Scores sb = by_node(b);
    ASSERT_EQ(sa.size(), sb.size()) << what;
    for (const auto& [node, score] : sa) {
      const double other = sb.at(node);
      EXPECT_LE(std::abs(score - other), 1e-9 * std::max({std::abs(score), std::abs(other), 1e-300}))
          << what << " node " << node << ": " << score << " vs " << other;
    }
  };
  PageRankOptions pr;
  pr.parallel = false;
  const auto pr_seq = pagerank(g, pr);
  pr.parallel = true;
  expect_close(pr_seq, pagerank(g, pr), "pagerank");

  PathCentralityOptions path;
  path.sample_size = 300;
  path.parallel = false;
  const auto bt_seq = betweenness_centrality(g, path);
  const auto cl_seq = closeness_centrality(g, path);
  path.parallel = true;
  expect_close(bt_seq, betweenness_centrality(g, path), "betweenness");
  expect_close(cl_seq, closeness_centrality(g, path), "closeness");
}

TEST(Centrality, StopsReportTheTimeoutAndKeepNothing) {
  const DirGraph small = graph_of(3, {{0, 1}, {1, 2}});
  const DirGraph large = skewed_graph(5000, 20000, 3);
  const auto now = Deadline::Clock::now();
  SearchLimits passed{Deadline::at(now, now - std::chrono::milliseconds(1)), nullptr};
  CancelFlag cancel;
  cancel.cancel();
  SearchLimits cancelled{Deadline::none(), &cancel};

  auto expect_timeout = [](auto&& run, const char* what) {
    try {
      run();
      ADD_FAILURE() << what << " ran to its end";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.display(), std::string(PROCEDURE_TIMEOUT_MESSAGE)) << what;
    }
  };
  for (const SearchLimits& limits : {passed, cancelled}) {
    for (const DirGraph* g : {&small, &large}) {
      PageRankOptions pr;
      pr.limits = limits;
      expect_timeout([&] { pagerank(*g, pr); }, "pagerank");
      PathCentralityOptions path;
      path.limits = limits;
      expect_timeout([&] { closeness_centrality(*g, path); }, "closeness");
      expect_timeout([&] { betweenness_centrality(*g, path); }, "betweenness");
    }
    // Degree centrality looks only every 2^20 edges, so a small graph completes.
    DegreeOptions degree;
    degree.limits = limits;
    EXPECT_EQ(degree_centrality(small, degree).size(), 3u);
  }
}

TEST(Centrality, ParallelClosenessSkipsEverySourceOnceStopped) {
  // A chain: every source's search walks the whole graph, so a run that keeps computing sources
  // after the stop costs about as much as the full run.
  std::vector<Edge> links;
  constexpr std::uint32_t kNodes = 12000;
  for (std::uint32_t i = 0; i + 1 < kNodes; ++i) links.push_back({i, i + 1});
  const DirGraph chain = graph_of(kNodes, links);
  using Clock = std::chrono::steady_clock;
  PathCentralityOptions path;
  path.parallel = true;
  const Clock::time_point full_start = Clock::now();
  ASSERT_EQ(closeness_centrality(chain, path).size(), kNodes);
  const Clock::duration full = Clock::now() - full_start;

  const auto now = Clock::now();
  CancelFlag cancel;
  cancel.cancel();
  const std::vector<std::pair<const char*, SearchLimits>> stops = {
      {"deadline passed", {Deadline::at(now, now - std::chrono::milliseconds(1)), nullptr}},
      {"cancelled", {Deadline::none(), &cancel}},
  };
  for (const auto& [what, limits] : stops) {
    path.limits = limits;
    // The fastest of a few stopped runs: one run can lose its workers to other processes for
    // longer than the whole stopped run takes (ctest runs tests side by side), while a run that
    // kept computing sources would be slow every time.
    Clock::duration stopped = Clock::duration::max();
    for (int attempt = 0; attempt < 5; ++attempt) {
      const Clock::time_point start = Clock::now();
      try {
        closeness_centrality(chain, path);
        ADD_FAILURE() << what << ": ran to its end";
      } catch (const EngineError& e) {
        EXPECT_EQ(e.display(), std::string(PROCEDURE_TIMEOUT_MESSAGE)) << what;
      }
      stopped = std::min(stopped, Clock::duration(Clock::now() - start));
    }
    // Measured against the full run in the same process, so a busy machine slows both alike.
    EXPECT_LT(stopped * 10, full) << what << ": the fastest stopped run took "
                                  << std::chrono::duration<double>(stopped).count() << " s of "
                                  << std::chrono::duration<double>(full).count() << " s";
  }
}

TEST(Centrality, TitleDegreesAndOrphans) {
  DirGraph g;
  const std::uint32_t a = testing::add_node(g, "N", Value::int64(1), {}, Value::string("a"));
  const std::uint32_t b = testing::add_node(g, "N", Value::int64(2), {}, Value::int64(5));
  const std::uint32_t c = testing::add_node(g, "N", Value::int64(3), {}, Value::null());
  const std::uint32_t lone = testing::add_node(g, "N", Value::int64(4), {}, Value::string("lone"));
  const InternedKey r = g.interner.intern("R");
  g.backend.add_edge(a, b, EdgeData(r, {}));
  g.backend.add_edge(a, b, EdgeData(r, {}));
  g.backend.add_edge(c, c, EdgeData(r, {}));
  using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(selection_title_degrees(g, {{a, b}, {c, 99, lone}}),
            (Pairs{{"a", 2}, {"Int64(5)", 2}, {"Null", 2}, {"lone", 0}}));
  EXPECT_FALSE(is_orphan_node(g, a));
  EXPECT_FALSE(is_orphan_node(g, b));
  EXPECT_FALSE(is_orphan_node(g, c));
  EXPECT_TRUE(is_orphan_node(g, lone));
}

}  // namespace centrality_test
}  // namespace tovlex::centrality
