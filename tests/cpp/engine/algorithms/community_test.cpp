// Louvain, Leiden and label propagation on small graphs with known answers, modularity, and the
// same communities from a memory graph and its mapped copy.
#include "engine/algorithms/community.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/graph/storage/memory_graph.h"

namespace tovlex::community {
namespace community_test {

using Labels = std::vector<std::size_t>;

struct Link {
  std::uint32_t from;
  std::uint32_t to;
  double weight = 1.0;
};

void fill(DirGraph& g, std::uint32_t n, const std::vector<Link>& links) {
  for (std::uint32_t i = 0; i < n; ++i) testing::add_node(g, "N", Value::int64(i));
  const InternedKey w = g.interner.intern("w");
  const InternedKey r = g.interner.intern("R");
  for (const Link& l : links) {
    g.backend.add_edge(l.from, l.to, EdgeData(r, {{w, Value::float64(l.weight)}}));
  }
}

DirGraph memory_graph(std::uint32_t n, const std::vector<Link>& links) {
  DirGraph g;
  fill(g, n, links);
  return g;
}

DirGraph mapped_graph(std::uint32_t n, const std::vector<Link>& links) {
  DirGraph g = DirGraph::with_backend(GraphBackend::mapped(make_arc<MappedGraph>()));
  fill(g, n, links);
  return g;
}

Labels labels_of(const CommunityAssignment& pairs) {
  Labels out;
  for (const auto& [node, label] : pairs) out.push_back(label);
  return out;
}

std::vector<Labels> levels_of(const CommunityResult& r) {
  std::vector<Labels> out;
  for (const CommunityAssignment& level : r.levels) out.push_back(labels_of(level));
  return out;
}

// Two triangles 0-1-2 and 3-4-5 joined by 2-3.
const std::vector<Link> kTwoTriangles = {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}, {2, 3}};

TEST(Community, TwoTrianglesAtTwoResolutions) {
  const DirGraph g = memory_graph(6, kTwoTriangles);
  struct Case {
    const char* what;
    bool leiden;
    double resolution;
    std::vector<Labels> levels;
  };
  const std::vector<Case> cases = {
      {"louvain 1", false, 1.0, {{0, 0, 0, 1, 1, 1}}},
      {"louvain 0.5", false, 0.5, {{0, 0, 0, 1, 1, 1}}},
      {"leiden 1", true, 1.0, {{0, 0, 0, 1, 1, 1}}},
      {"leiden 0.5", true, 0.5, {{0, 0, 0, 1, 1, 1}}},
      // Joining the triangles pays once the resolution is below 2/7.
      {"louvain 0.25", false, 0.25, {{0, 0, 0, 1, 1, 1}, {0, 0, 0, 0, 0, 0}}},
      {"leiden 0.25", true, 0.25, {{0, 0, 0, 1, 1, 1}, {0, 0, 0, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    CommunityParams params;
    params.resolution = c.resolution;
    const CommunityResult r = c.leiden ? leiden(g, params) : louvain(g, params);
    EXPECT_EQ(levels_of(r), c.levels) << c.what;
    EXPECT_EQ(labels_of(r.assignments), c.levels.back()) << c.what;
    EXPECT_EQ(r.num_communities, c.levels.back().back() + 1) << c.what;
    const double want = c.levels.size() == 1 ? 5.0 / 14.0 : 0.0;
    EXPECT_NEAR(r.modularity, want, 1e-12) << c.what;
  }
}

TEST(Community, OneRunKeepsWhereItsFirstLevelSettledANode) {
  // The first level settles node 5 beside 1 and 2, the second joins that community with 3 and 7,
  // and levels move only whole communities (Leiden: whole connected parts), so 5 stays there
  // (modularity 51/242). Moving it over to 0, 4 and 6 would gain (5/22), but only a second whole
  // run, started from these communities, would find that: the run is not repeated.
  const DirGraph g = memory_graph(8, {{0, 6}, {1, 3}, {1, 6}, {2, 1}, {2, 5}, {3, 6}, {3, 7},
                                      {4, 0}, {4, 6}, {5, 6}, {7, 2}});
  const Labels settled = {0, 1, 1, 1, 0, 1, 0, 1};
  const Labels better = {0, 1, 1, 1, 0, 0, 0, 1};
  auto q = [&](const Labels& labels) {
    return graph_algorithms::modularity(g, labels, std::vector<std::uint8_t>(8, 1), std::nullopt,
                                        std::nullopt);
  };
  ASSERT_NEAR(q(better), 5.0 / 22.0, 1e-12);
  for (const bool use_leiden : {false, true}) {
    const CommunityResult r = use_leiden ? leiden(g, {}) : louvain(g, {});
    const char* what = use_leiden ? "leiden" : "louvain";
    EXPECT_EQ(levels_of(r), (std::vector<Labels>{{0, 1, 1, 2, 0, 1, 0, 2}, settled})) << what;
    EXPECT_NEAR(r.modularity, 51.0 / 242.0, 1e-12) << what;
    EXPECT_EQ(r.num_communities, 2u) << what;
  }
}

TEST(Community, RefinementCutsCommunitiesIntoConnectedParts) {
  // Level lists built from unit or given links; `labels` are the communities.
  struct Case {
    const char* what;
    std::size_t n;
    std::vector<Link> links;
    Labels labels;
    Labels parts;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"a connected community is one part", 4, {{0, 1}, {1, 2}, {2, 3}}, {0, 0, 0, 0},
       {0, 0, 0, 0}, 1},
      // 0-1 and 2-3 meet only through node 4 of another community.
      {"joined only through another community", 5, {{0, 1}, {1, 4}, {4, 2}, {2, 3}},
       {0, 0, 0, 0, 1}, {0, 0, 1, 1, 2}, 3},
      {"a link of weight 0 still joins", 2, {{0, 1, 0.0}}, {0, 0}, {0, 0}, 1},
      {"a self-loop joins nothing", 2, {{0, 0}, {1, 1}}, {0, 0}, {0, 1}, 2},
      // Parts are numbered from their lowest node, in ascending order.
      {"interleaved communities", 4, {{0, 2}, {1, 3}}, {0, 1, 0, 1}, {0, 1, 0, 1}, 2},
      {"no nodes", 0, {}, {}, {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<WeightedList> adjacency(c.n);
    for (const Link& l : c.links) {
      adjacency[l.from].emplace_back(l.to, l.weight);
      if (l.from != l.to) adjacency[l.to].emplace_back(l.from, l.weight);
    }
    for (WeightedList& row : adjacency) std::sort(row.begin(), row.end());
    const auto [parts, count] = connected_parts(adjacency, c.labels);
    EXPECT_EQ(parts, c.parts) << c.what;
    EXPECT_EQ(count, c.count) << c.what;
  }
}

TEST(Community, EmptyAndEdgelessGraphs) {
  const DirGraph empty;
  for (const bool use_leiden : {false, true}) {
    const CommunityResult r = use_leiden ? leiden(empty, {}) : louvain(empty, {});
    EXPECT_TRUE(r.assignments.empty() && r.levels.empty());
    EXPECT_EQ(r.num_communities, 0u);
    EXPECT_EQ(r.modularity, 0.0);
  }
  EXPECT_TRUE(label_propagation(empty, std::nullopt, 100, nullptr, {}).assignments.empty());

  // Nodes without an accepted edge stay alone, in one recorded level.
  const DirGraph g = memory_graph(3, {{0, 1}});
  CommunityParams none;
  none.connection_types = std::vector<std::string>{};
  for (const bool use_leiden : {false, true}) {
    const CommunityResult r = use_leiden ? leiden(g, none) : louvain(g, none);
    EXPECT_EQ(levels_of(r), (std::vector<Labels>{{0, 1, 2}}));
    EXPECT_EQ(r.num_communities, 3u);
    EXPECT_EQ(r.modularity, 0.0);
  }
  // A scope with no live member gives the empty result.
  const graph_algorithms::NodeScope nobody = {42};
  CommunityParams scoped;
  scoped.scope = &nobody;
  EXPECT_TRUE(louvain(g, scoped).levels.empty());
}

TEST(Community, ModularityOfSmallPartitions) {
  const DirGraph g = memory_graph(6, kTwoTriangles);
  const std::vector<std::uint8_t> all(6, 1);
  auto q = [&](const DirGraph& graph, const Labels& labels, const std::vector<std::uint8_t>& mask) {
    return graph_algorithms::modularity(graph, labels, mask, std::nullopt, std::nullopt);
  };
  EXPECT_NEAR(q(g, {0, 0, 0, 1, 1, 1}, all), 5.0 / 14.0, 1e-15);
  EXPECT_NEAR(q(g, {0, 0, 0, 0, 0, 0}, all), 0.0, 1e-15);
  EXPECT_EQ(q(g, {0, 0, 0, 0, 0, 0}, std::vector<std::uint8_t>(6, 0)), 0.0);
  // Without node 5 the 5-3 and 4-5 edges drop out: m = 5, community 1 is the link 3-4.
  EXPECT_NEAR(q(g, {0, 0, 0, 1, 1, 1}, {1, 1, 1, 1, 1, 0}),
              (3.0 / 5 - 0.7 * 0.7) + (1.0 / 5 - 0.3 * 0.3), 1e-15);
  // A lone self-loop is Q = 1 - 1.
  EXPECT_EQ(q(memory_graph(1, {{0, 0}}), {0}, {1}), 0.0);
  // Weights count from the named property.
  const DirGraph weighted = memory_graph(2, {{0, 1, 3.0}, {1, 1, 1.0}});
  EXPECT_NEAR(graph_algorithms::modularity(weighted, {0, 1}, {1, 1}, "w", std::nullopt),
              -((3.0 / 8) * (3.0 / 8)) + (1.0 / 4 - (5.0 / 8) * (5.0 / 8)), 1e-15);
}

// Modularity of `labels` over a level's lists at `resolution`: the sum over communities of
// inner weight / 2m - resolution * (strength / 2m)^2, with 2m the summed strengths.
double level_modularity(const LevelGraph& level, const Labels& labels, double resolution) {
  std::vector<double> inner(level.node_count(), 0.0);
  std::vector<double> strength(level.node_count(), 0.0);
  double two_m = 0.0;
  for (std::size_t p = 0; p < level.node_count(); ++p) {
    for (const auto& [q, w] : level.adjacency[p]) {
      if (labels[q] == labels[p]) inner[labels[p]] += w;
      strength[labels[p]] += w;
      two_m += w;
    }
  }
  double q = 0.0;
  for (std::size_t c = 0; c < level.node_count(); ++c) {
    q += inner[c] / two_m - resolution * (strength[c] / two_m) * (strength[c] / two_m);
  }
  return q;
}

// A seeded graph of n nodes and about n * per_node links, a few heavy nodes among them, as a
// level: both directions of each link, weights 1 to 3, the pairs merged.
LevelGraph seeded_level(std::size_t n, std::size_t per_node, std::uint64_t seed) {
  std::vector<std::vector<double>> dense(n, std::vector<double>(n, 0.0));
  std::uint64_t x = seed;
  auto next = [&x]() {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x >> 33;
  };
  for (std::size_t e = 0; e < n * per_node; ++e) {
    const std::size_t a = next() % n;
    // Targets drawn towards low positions, as in a graph with hubs.
    const std::size_t b = (next() % n) * (next() % n) / n;
    if (a == b) continue;
    const double w = static_cast<double>(1 + next() % 3);
    dense[a][b] += w;
    dense[b][a] += w;
  }
  LevelGraph level;
  level.adjacency.resize(n);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      if (dense[a][b] == 0.0) continue;
      level.adjacency[a].emplace_back(b, dense[a][b]);
      level.total_weight += dense[a][b] / 2.0;
    }
  }
  return level;
}

TEST(Community, SweepsEndWhereNoSingleMoveGains) {
  // Moving any one node into a neighbour's community gains nothing where the sweeps stop.
  struct Case {
    const char* what;
    LevelGraph level;
    double resolution;
  };
  const std::vector<Case> cases = {
      {"40 nodes, 3 links each", seeded_level(40, 3, 7), 1.0},
      {"60 nodes, 5 links each", seeded_level(60, 5, 11), 1.0},
      {"60 nodes at resolution 0.5", seeded_level(60, 5, 11), 0.5},
      {"120 nodes, 4 links each", seeded_level(120, 4, 23), 1.0},
      {"120 nodes at resolution 2", seeded_level(120, 4, 23), 2.0},
  };
  for (const Case& c : cases) {
    const Labels labels = local_moving(c.level, nullptr, c.resolution, {});
    ASSERT_EQ(labels.size(), c.level.node_count()) << c.what;
    const double q = level_modularity(c.level, labels, c.resolution);
    EXPECT_GT(q, 0.0) << c.what;
    for (std::size_t p = 0; p < c.level.node_count(); ++p) {
      for (const auto& [peer, w] : c.level.adjacency[p]) {
        if (labels[peer] == labels[p]) continue;
        Labels moved = labels;
        moved[p] = labels[peer];
        EXPECT_LE(level_modularity(c.level, moved, c.resolution), q + 1e-12)
            << c.what << ": node " << p << " gains by joining node " << peer;
      }
    }
  }
}

TEST(Community, LabelPropagationSweeps) {
  struct Case {
    const char* what;
    std::uint32_t n;
    std::vector<Link> links;
    std::uint64_t max_iterations;
    Labels want;
  };
  const std::vector<Case> cases = {
      {"path", 3, {{0, 1}, {1, 2}}, 100, {0, 0, 0}},
      {"two triangles", 6, kTwoTriangles, 100, {0, 0, 0, 0, 0, 0}},
      {"no edges", 3, {}, 100, {0, 1, 2}},
      {"no sweep", 3, {{0, 1}, {1, 2}}, 0, {0, 1, 2}},
      // Node 0 takes 1's label, node 1 keeps its own, node 2 has only a self-loop.
      {"self-loop", 3, {{0, 1}, {2, 2}}, 1, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    for (const bool mapped : {false, true}) {
      const DirGraph g = mapped ? mapped_graph(c.n, c.links) : memory_graph(c.n, c.links);
      const CommunityResult r = label_propagation(g, std::nullopt, c.max_iterations, nullptr, {});
      EXPECT_EQ(labels_of(r.assignments), c.want) << c.what << (mapped ? " (mapped)" : "");
      EXPECT_TRUE(r.levels.empty());
    }
  }
  // A type no edge has: every node alone.
  const DirGraph g = memory_graph(3, {{0, 1}, {1, 2}});
  const CommunityResult typed =
      label_propagation(g, std::vector<std::string>{"NOPE"}, 100, nullptr, {});
  EXPECT_EQ(labels_of(typed.assignments), (Labels{0, 1, 2}));
}

// A seeded graph with weights, parallel edges in both directions and self-loops.
std::vector<Link> seeded_links(std::uint32_t n, std::uint32_t count, std::uint64_t seed) {
  std::uint64_t x = seed;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::vector<Link> links;
  for (std::uint32_t e = 0; e < count; ++e) {
    const std::uint32_t a = static_cast<std::uint32_t>(next() % n);
    // Mostly near neighbours, so that there are communities to find.
    std::uint32_t b = next() % 5 == 0 ? static_cast<std::uint32_t>(next() % n)
                                      : (a + static_cast<std::uint32_t>(next() % 7)) % n;
    links.push_back({a, b, static_cast<double>(1 + next() % 4)});
    if (e % 50 == 0) links.push_back({b, a, 1.0});
  }
  return links;
}

TEST(Community, AMappedCopyGivesTheSameCommunities) {
  const std::vector<Link> links = seeded_links(400, 1600, 11);
  const DirGraph memory = memory_graph(400, links);
  const DirGraph mapped = mapped_graph(400, links);
  ASSERT_NE(mapped.backend.as_mapped(), nullptr);
  for (const std::optional<std::string>& weight : {std::optional<std::string>(), std::optional<std::string>("w")}) {
    CommunityParams params;
    params.weight_property = weight;
    for (const bool use_leiden : {false, true}) {
      const CommunityResult a = use_leiden ? leiden(memory, params) : louvain(memory, params);
      const CommunityResult b = use_leiden ? leiden(mapped, params) : louvain(mapped, params);
      EXPECT_EQ(levels_of(a), levels_of(b)) << (use_leiden ? "leiden" : "louvain");
      EXPECT_EQ(a.modularity, b.modularity);
      EXPECT_GT(a.modularity, 0.3);
      EXPECT_LT(a.num_communities, 100u);
    }
  }
  const CommunityResult a = label_propagation(memory, std::nullopt, 100, nullptr, {});
  const CommunityResult b = label_propagation(mapped, std::nullopt, 100, nullptr, {});
  EXPECT_EQ(a.assignments, b.assignments);
}

TEST(Community, StopsReportTheTimeoutOnEveryBackend) {
  const auto now = Deadline::Clock::now();
  const graph_algorithms::SearchLimits passed{Deadline::at(now, now - std::chrono::milliseconds(1)),
                                              nullptr};
  CancelFlag cancel;
  cancel.cancel();
  const graph_algorithms::SearchLimits cancelled{Deadline::none(), &cancel};
  for (const bool mapped : {false, true}) {
    const DirGraph g = mapped ? mapped_graph(6, kTwoTriangles) : memory_graph(6, kTwoTriangles);
    for (const graph_algorithms::SearchLimits& limits : {passed, cancelled}) {
      CommunityParams params;
      params.limits = limits;
      for (int which = 0; which < 3; ++which) {
        try {
          if (which == 0) louvain(g, params);
          if (which == 1) leiden(g, params);
          if (which == 2) label_propagation(g, std::nullopt, 100, nullptr, limits);
          ADD_FAILURE() << "algorithm " << which << " ran to its end";
        } catch (const EngineError& e) {
          EXPECT_EQ(e.display(), std::string(PROCEDURE_TIMEOUT_MESSAGE));
        }
      }
      // No sweep, no look at the clock.
      EXPECT_EQ(label_propagation(g, std::nullopt, 0, nullptr, limits).num_communities, 6u);
    }
  }
}

}  // namespace community_test
}  // namespace tovlex::community
