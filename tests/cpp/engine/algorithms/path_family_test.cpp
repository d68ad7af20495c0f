// The path searches, path lengths, all paths, the weighted search and weak components, each
// compared with a brute-force search over the same edge list, under every direction, type
// filter and via filter; plus the stops that must not read as answers.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/algorithms/all_paths.h"
#include "engine/algorithms/connected_components.h"
#include "engine/algorithms/path_lengths.h"
#include "engine/algorithms/weighted_shortest_path.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"

namespace tovlex::graph_algorithms {
namespace path_family_test {

using Nodes = std::vector<std::uint32_t>;
using Names = std::optional<std::vector<std::string>>;

// One edge as the brute-force side sees it. The ends are node indices, and the test code relies on
// the i-th added node having index i in the graph too, since the same numbers go to both sides.
struct Edge {
  std::uint32_t source, target;
  std::string type;
  double weight;
};

// A small random graph and the same graph as a plain edge list.
struct RandomGraph {
  DirGraph g;
  std::vector<std::string> node_type;
  std::vector<Edge> edges;

  explicit RandomGraph(std::uint32_t seed) {
    // The seed parameter doubles as the generator's state, so one seed gives one graph on every
    // run. The unsigned product wraps modulo 2^32, and the shift drops the low 8 bits, which
    // repeat with short periods in such a generator.
    auto next = [&](std::uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) % n;
    };
    // Gives 2 to 9 nodes, so indices 0 and 1 exist for every seed, and the graph is small enough
    // to list every simple path.
    const std::uint32_t nodes = 2 + next(8);
    for (std::uint32_t i = 0; i < nodes; ++i) {
      node_type.push_back(next(3) == 0 ? "B" : "A");
      testing::add_node(g, node_type.back(), Value::int64(i));
    }
    // The count runs from 0 to 3 * nodes - 1, so a graph may have no edges at all; with 2 nodes it
    // has at most 5.
    const std::uint32_t count = next(3 * nodes);
    for (std::uint32_t e = 0; e < count; ++e) {
      // Braces evaluate their items left to right, which fixes the order of the four draws;
      // constructor parentheses would leave it open and could change the graph a seed stands for.
      // The ends are drawn independently, so self-loops and parallel edges occur. Weights are
      // whole numbers from 0 to 4.
      Edge edge{next(nodes), next(nodes), next(2) == 0 ? "R" : "S", static_cast<double>(next(5))};
      std::vector<KeyValue> props{{g.interner.intern("w"), Value::int64(static_cast<std::int64_t>(edge.weight))}};
      g.backend.add_edge(edge.source, edge.target, EdgeData(g.interner.intern(edge.type), std::move(props)));
      edges.push_back(edge);
    }
  }
  std::uint32_t size() const { return static_cast<std::uint32_t>(node_type.size()); }

  // (neighbour, weight) of u along the direction and the type filter.
  std::vector<std::pair<std::uint32_t, double>> steps(std::uint32_t u, AdjacencyDirection d,
                                                      const Names& types) const {
    // No type list admits every edge, while an empty list admits none. Each parallel edge adds its
    // own entry, and under Both a self-loop on u matches both tests and appears twice, so callers
    // must tolerate repeats.
    std::vector<std::pair<std::uint32_t, double>> out;
    for (const Edge& e : edges) {
      if (types && std::find(types->begin(), types->end(), e.type) == types->end()) continue;
      if (d != AdjacencyDirection::Incoming && e.source == u) out.emplace_back(e.target, e.weight);
      if (d != AdjacencyDirection::Outgoing && e.target == u) out.emplace_back(e.source, e.weight);
    }
    return out;
  }
  bool via_ok(std::uint32_t n, const Names& via) const {
    // As with types, no list lets every node through and an empty list lets none through. The
    // filter speaks only of inner nodes, so callers exempt the endpoints themselves.
    return !via || std::find(via->begin(), via->end(), node_type[n]) != via->end();
  }

  // Hops from s to t where every inner node passes the via filter.
  std::optional<std::uint64_t> hops(std::uint32_t s, std::uint32_t t, AdjacencyDirection d,
                                    const Names& types, const Names& via) const {
    // Answered before any edge or filter is looked at, so a node is at 0 hops from itself even
    // when no type is admitted.
    if (s == t) return 0;
    std::vector<std::int64_t> dist(size(), -1);
    std::deque<std::uint32_t> queue{s};
    dist[s] = 0;
    while (!queue.empty()) {
      const std::uint32_t u = queue.front();
      queue.pop_front();
      for (auto [v, w] : steps(u, d, types)) {
        if (dist[v] >= 0) continue;
        dist[v] = dist[u] + 1;
        // The target is recognised before the via filter is asked, so a target of an excluded type
        // can still be reached. An excluded inner node gets a distance but is not queued, so
        // nothing is found through it. The source was queued without a check.
        if (v == t) return dist[v];
        if (via_ok(v, via)) queue.push_back(v);
      }
    }
    return std::nullopt;
  }

  // Least total weight from s to t, or nothing when t is out of reach. The weights must not be
  // negative: the rounds are bounded by the node count and do not look for negative cycles.
  std::optional<double> lightest(std::uint32_t s, std::uint32_t t, AdjacencyDirection d,
                                 const Names& types, const Names& via) const {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> dist(size(), inf);
    dist[s] = 0;
    // Bellman-Ford: relax from nodes that may be passed through (the source always).
    for (std::uint32_t round = 0; round < size(); ++round) {
      for (std::uint32_t u = 0; u < size(); ++u) {
        // Skips nodes not reached yet, inner nodes the via filter excludes, and the target, since
        // a path ends there. An excluded node still receives a distance, which matters only if it
        // is t. A lightest path has at most size() - 1 edges, so size() rounds settle every
        // distance.
        if (dist[u] == inf || (u != s && u != t && !via_ok(u, via)) || (u == t && u != s)) continue;
        for (auto [v, w] : steps(u, d, types)) dist[v] = std::min(dist[v], dist[u] + w);
      }
    }
    if (dist[t] == inf) return std::nullopt;
    return dist[t];
  }

  // Depth-first listing of the paths from x to t with at most `left` more hops. On entry path must
  // already end in x, and it is handed back unchanged. The set merges the equal node sequences
  // that parallel edges produce.
  void simple_paths(std::uint32_t x, std::uint32_t t, std::uint64_t left, AdjacencyDirection d,
                    const Names& types, const Names& via, Nodes& path, std::set<Nodes>& out) const {
    // Tested before the hop limit, so a path that uses up its last hop on reaching t still counts.
    // With s equal to t the result is the single path {s}, because the walk goes no further.
    if (x == t) {
      out.insert(path);
      return;
    }
    if (left == 0) return;
    for (auto [v, w] : steps(x, d, types)) {
      // Keeps the path simple, and drops self-loops as well, since x itself is already on the
      // path.
      if (std::find(path.begin(), path.end(), v) != path.end()) continue;
      if (v != t && !via_ok(v, via)) continue;
      path.push_back(v);
      simple_paths(v, t, left - 1, d, types, via, path, out);
      path.pop_back();
    }
  }
};

// One setting applied alike to the search under test and to the brute force.
struct Filter {
  const char* name;
  AdjacencyDirection direction;
  Names types;
  Names via;
};

const std::vector<Filter>& filters() {
  // Built on the first call and kept, so the returned reference stays valid for the whole run.
  static const std::vector<Filter> kFilters = {
      {"both", AdjacencyDirection::Both, std::nullopt, std::nullopt},
      {"outgoing", AdjacencyDirection::Outgoing, std::nullopt, std::nullopt},
      {"incoming", AdjacencyDirection::Incoming, std::nullopt, std::nullopt},
      {"outgoing over R", AdjacencyDirection::Outgoing, std::vector<std::string>{"R"}, std::nullopt},
      {"both over no type", AdjacencyDirection::Both, std::vector<std::string>{}, std::nullopt},
      {"both via A", AdjacencyDirection::Both, std::nullopt, std::vector<std::string>{"A"}},
      {"incoming over S via B", AdjacencyDirection::Incoming, std::vector<std::string>{"S"},
       std::vector<std::string>{"B"}},
      {"outgoing via nothing", AdjacencyDirection::Outgoing, std::nullopt, std::vector<std::string>{}},
  };
  return kFilters;
}

PathSearchOptions options_of(const Filter& f) {
  // Limits and the other options keep their defaults, so these searches run without a cancel flag
  // set here.
  PathSearchOptions o;
  o.direction = f.direction;
  o.connection_types = f.types;
  o.via_types = f.via;
  return o;
}

TEST(PathFamily, LengthsAndBatchEqualBruteForce) {
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    RandomGraph rg(seed);
    for (const Filter& f : filters()) {
      const PathSearchOptions o = options_of(f);
      std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
      // Runs parallel to pairs: entry i is the answer for pair i, so the batch call must keep the
      // order of its input and repeat the single answers.
      std::vector<std::optional<std::uint64_t>> want;
      for (std::uint32_t s = 0; s < rg.size(); ++s) {
        for (std::uint32_t t = 0; t < rg.size(); ++t) {
          const auto expected = rg.hops(s, t, f.direction, f.types, f.via);
          ASSERT_EQ(shortest_path_length(rg.g, s, t, o), expected)
              << f.name << " seed " << seed << " " << s << "->" << t;
          EXPECT_EQ(are_connected(rg.g, s, t, o), expected.has_value());
          const auto path = shortest_path(rg.g, s, t, o);
          ASSERT_EQ(path.has_value(), expected.has_value());
          if (path) {
            // A path lists both endpoints, so it has one node more than hops; from a node to
            // itself that is one node and 0 hops.
            EXPECT_EQ(path->size() - 1, *expected);
          }
          pairs.emplace_back(s, t);
          want.push_back(expected);
        }
      }
      EXPECT_EQ(shortest_path_lengths_batch(rg.g, pairs, o), want) << f.name << " seed " << seed;
    }
  }
}

TEST(PathFamily, SingleSourceListsEveryReachedNodeOnceInHopOrder) {
  for (std::uint32_t seed = 31; seed <= 50; ++seed) {
    RandomGraph rg(seed);
    for (const Filter& f : filters()) {
      const PathSearchOptions o = options_of(f);
      for (std::uint32_t s = 0; s < rg.size(); ++s) {
        const auto got = shortest_path_lengths_from(rg.g, s, o);
        // A node is listed when it is the source or a neighbour of a node the search may enter.
        std::map<std::uint32_t, std::uint64_t> want;
        for (std::uint32_t v = 0; v < rg.size(); ++v) {
          std::optional<std::uint64_t> best;
          if (v == s) best = 0;
          for (std::uint32_t u = 0; u < rg.size(); ++u) {
            // An excluded node may be listed but not walked through. In a chain s-x-y with x
            // excluded, x is listed at 1 hop and y is missing, because x is skipped here as a
            // stepping stone.
            if (u != s && !rg.via_ok(u, f.via)) continue;
            const auto to_u = rg.hops(s, u, f.direction, f.types, f.via);
            if (!to_u) continue;
            for (auto [w, weight] : rg.steps(u, f.direction, f.types)) {
              // The smallest hop count over all enterable neighbours wins, as v may be reached
              // from several nodes at different depths.
              if (w == v && (!best || *to_u + 1 < *best)) best = *to_u + 1;
            }
          }
          if (best) want[v] = *best;
        }
        // The map keeps one entry per node, so a node listed twice in got shows up as a difference
        // in size.
        std::map<std::uint32_t, std::uint64_t> listed(got.begin(), got.end());
        EXPECT_EQ(listed.size(), got.size()) << "a node listed twice";
        EXPECT_EQ(listed, want) << f.name << " seed " << seed << " from " << s;
        // Only the hop counts must not fall along the list; nodes at the same distance may come in
        // any order.
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                                   [](auto& a, auto& b) { return a.second < b.second; }));
      }
    }
  }
}

TEST(PathFamily, MaxHopsCutsTheSingleSourceList) {
  RandomGraph rg(7);
  DirGraph& g = rg.g;
  // The new chain a-b-c shares no edge with the random graph, so a search from a can list only
  // these three nodes whatever the seed produced.
  const std::uint32_t a = testing::add_node(g, "A", Value::int64(100));
  const std::uint32_t b = testing::add_node(g, "A", Value::int64(101));
  const std::uint32_t c = testing::add_node(g, "A", Value::int64(102));
  g.backend.add_edge(a, b, EdgeData(g.interner.intern("R")));
  g.backend.add_edge(b, c, EdgeData(g.interner.intern("R")));
  using Listed = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
  EXPECT_EQ(shortest_path_lengths_from(g, a, {}, 0), (Listed{{a, 0}}));
  EXPECT_EQ(shortest_path_lengths_from(g, a, {}, 1), (Listed{{a, 0}, {b, 1}}));
  EXPECT_EQ(shortest_path_lengths_from(g, a, {}), (Listed{{a, 0}, {b, 1}, {c, 2}}));
}

TEST(PathFamily, AllPathsAreEverySimplePathOnceWithinTheHopLimit) {
  for (std::uint32_t seed = 51; seed <= 70; ++seed) {
    RandomGraph rg(seed);
    for (const Filter& f : filters()) {
      // With 0 hops only s equal to t has a path, the one-node path. The limits 1 and 3 cut off
      // longer paths in the larger graphs.
      for (std::uint64_t max_hops : {0u, 1u, 3u}) {
        AllPathsOptions o;
        o.direction = f.direction;
        o.connection_types = f.types;
        o.via_types = f.via;
        o.max_hops = max_hops;
        for (std::uint32_t s = 0; s < rg.size(); ++s) {
          for (std::uint32_t t = 0; t < rg.size(); ++t) {
            const auto got = all_paths(rg.g, s, t, o);
            std::set<Nodes> want;
            // The walk expects its start to be on the path already; without it s could be visited
            // again.
            Nodes path{s};
            rg.simple_paths(s, t, max_hops, f.direction, f.types, f.via, path, want);
            const std::set<Nodes> got_set(got.begin(), got.end());
            EXPECT_EQ(got_set.size(), got.size()) << "a path listed twice";
            EXPECT_EQ(got_set, want) << f.name << " seed " << seed << " " << s << "->" << t;
          }
        }
      }
    }
  }
}

TEST(PathFamily, AllPathsCapAndTrivialPaths) {
  RandomGraph rg(3);
  AllPathsOptions o;
  o.max_results = 0;
  EXPECT_TRUE(all_paths(rg.g, 0, 0, o).empty());
  o.max_results = std::nullopt;
  o.max_hops = 0;
  EXPECT_EQ(all_paths(rg.g, 0, 0, o), (std::vector<Nodes>{{0}}));
  // A dense graph: the cap bounds the list.
  DirGraph g;
  for (int i = 0; i < 6; ++i) testing::add_node(g, "A", Value::int64(i));
  for (std::uint32_t i = 0; i < 6; ++i)
    for (std::uint32_t j = 0; j < 6; ++j)
      if (i != j) g.backend.add_edge(i, j, EdgeData(g.interner.intern("R")));
  // The limit is still 0 from the check above and would leave no path from 0 to 5. With 5 hops
  // there are 1 + 4 + 12 + 24 + 24 = 65 simple paths through the four other nodes, so the cap of 7
  // is what decides the size.
  o.max_hops = 5;
  o.max_results = 7;
  EXPECT_EQ(all_paths(g, 0, 5, o).size(), 7u);
}

TEST(PathFamily, WeightedSearchFindsTheLightestPath) {
  for (std::uint32_t seed = 71; seed <= 100; ++seed) {
    RandomGraph rg(seed);
    for (const Filter& f : filters()) {
      const PathSearchOptions o = options_of(f);
      for (std::uint32_t s = 0; s < rg.size(); ++s) {
        for (std::uint32_t t = 0; t < rg.size(); ++t) {
          const auto got = weighted_shortest_path(rg.g, s, t, "w", o);
          const auto want = s == t ? std::optional<double>(0.0)
                                   : rg.lightest(s, t, f.direction, f.types, f.via);
          ASSERT_EQ(got.has_value(), want.has_value()) << f.name << " seed " << seed << " " << s << "->" << t;
          if (!got) continue;
          // Exact comparison holds because the weights are small whole numbers, whose sums a
          // double represents without rounding, whichever order they are added in.
          EXPECT_EQ(got->second, *want);
          EXPECT_EQ(weighted_path_cost(rg.g, s, t, "w", o), want);
          EXPECT_EQ(got->first.front(), s);
          EXPECT_EQ(got->first.back(), t);
        }
      }
    }
  }
}

TEST(PathFamily, NegativeWeightAndStopsAreFailuresNotMissingPaths) {
  DirGraph g;
  for (int i = 0; i < 3; ++i) testing::add_node(g, "A", Value::int64(i));
  // Added first, so it is edge 0 in the expected message. The second edge carries no 'w' at all.
  g.backend.add_edge(0, 1, EdgeData(g.interner.intern("R"), {{g.interner.intern("w"), Value::int64(-1)}}));
  g.backend.add_edge(1, 2, EdgeData(g.interner.intern("R")));
  try {
    weighted_shortest_path(g, 0, 2, "w", {});
    // Reached only when the search returns normally; a thrown EngineError skips it.
    ADD_FAILURE() << "a negative weight must not read as no path";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(),
              "weighted shortest path: edge 0 has a negative weight (-1) in property 'w'; weights "
              "must be zero or more");
  }
  // Without the property every edge weighs 1.
  EXPECT_EQ(weighted_path_cost(g, 0, 2, "absent", {}), 2.0);

  CancelFlag cancel;
  // Raised before any search starts, so the outcome does not depend on timing. The options hold
  // only a pointer, so the flag must outlive the calls.
  cancel.cancel();
  PathSearchOptions stopped;
  stopped.limits.cancel = &cancel;
  g.backend.add_edge(2, 0, EdgeData(g.interner.intern("R")));
  // A disconnected target: the search cannot tell by itself whether it stopped or ran dry.
  const std::uint32_t lone = testing::add_node(g, "A", Value::int64(9));
  // Returns the failure text, or a fixed text that differs from the timeout message, so a search
  // that ends normally fails the comparison. Exceptions other than EngineError pass through.
  auto message_of = [](auto&& fn) {
    try {
      fn();
    } catch (const EngineError& e) {
      return e.message();
    }
    return std::string("no failure");
  };
  const std::string timeout(PROCEDURE_TIMEOUT_MESSAGE);
  EXPECT_EQ(message_of([&] { shortest_path(g, 0, lone, stopped); }), timeout);
  EXPECT_EQ(message_of([&] { shortest_path_length(g, 0, lone, stopped); }), timeout);
  EXPECT_EQ(message_of([&] { are_connected(g, 0, lone, stopped); }), timeout);
  EXPECT_EQ(message_of([&] { shortest_path_lengths_from(g, 0, stopped); }), timeout);
  EXPECT_EQ(message_of([&] { shortest_path_lengths_batch(g, {{0, lone}}, stopped); }), timeout);
  AllPathsOptions all;
  all.limits.cancel = &cancel;
  EXPECT_EQ(message_of([&] { all_paths(g, 0, 2, all); }), timeout);
  // Equal endpoints answer before any limit is looked at.
  EXPECT_EQ(shortest_path_length(g, 1, 1, stopped), 0u);
  EXPECT_EQ(shortest_path_lengths_batch(g, {{1, 1}}, stopped),
            (std::vector<std::optional<std::uint64_t>>{0}));
}

// Weak components by brute force: nodes in scope joined by in-scope edges of admitted types.
std::set<Nodes> weak_partition(const RandomGraph& rg, const std::vector<std::uint32_t>& scope,
                               const Names& types) {
  std::vector<std::uint32_t> label(rg.size());
  for (std::uint32_t i = 0; i < rg.size(); ++i) label[i] = i;
  const std::set<std::uint32_t> in(scope.begin(), scope.end());
  // Each pass lowers both ends of an edge to the smaller label until a pass changes nothing. With
  // edges 1-2 then 0-1, the first pass gives labels 0, 0, 1, the second 0, 0, 0, and the third
  // ends the loop. Labels only fall, so it terminates.
  for (bool changed = true; changed;) {
    changed = false;
    for (const Edge& e : rg.edges) {
      // Both ends must be in scope: an edge leading out of it joins nothing, even if two members
      // share an outside neighbour.
      if (!in.contains(e.source) || !in.contains(e.target)) continue;
      if (types && std::find(types->begin(), types->end(), e.type) == types->end()) continue;
      const std::uint32_t low = std::min(label[e.source], label[e.target]);
      for (std::uint32_t n : {e.source, e.target}) {
        if (label[n] != low) {
          label[n] = low;
          changed = true;
        }
      }
    }
  }
  std::map<std::uint32_t, Nodes> groups;
  // The set is walked in ascending order, so each group comes out sorted and can be compared as a
  // vector. A member without a usable edge forms a group of its own.
  for (std::uint32_t n : in) groups[label[n]].push_back(n);
  std::set<Nodes> out;
  for (auto& [l, members] : groups) out.insert(members);
  return out;
}

TEST(PathFamily, WeakComponentsEqualBruteForceUnderEachScope) {
  for (std::uint32_t seed = 101; seed <= 130; ++seed) {
    RandomGraph rg(seed);
    struct Scope {
      Names node_types;
      Names relationship_types;
    };
    const std::vector<Scope> scopes = {
        {std::nullopt, std::nullopt},
        {std::vector<std::string>{"A"}, std::nullopt},
        {std::nullopt, std::vector<std::string>{"R"}},
        {std::vector<std::string>{"B", "A"}, std::vector<std::string>{"S"}},
    };
    for (const Scope& sc : scopes) {
      std::vector<std::uint32_t> scope;
      for (std::uint32_t n = 0; n < rg.size(); ++n) {
        // Node types decide the scope when given, even beside relationship types, so a matching
        // node without an admitted edge stays as a component of one. With relationship types
        // alone, only nodes touching such an edge are in, and the rest belong to no component.
        bool in = true;
        if (sc.node_types) {
          in = std::find(sc.node_types->begin(), sc.node_types->end(), rg.node_type[n]) !=
               sc.node_types->end();
        } else if (sc.relationship_types) {
          in = std::any_of(rg.edges.begin(), rg.edges.end(), [&](const Edge& e) {
            return (e.source == n || e.target == n) &&
                   std::find(sc.relationship_types->begin(), sc.relationship_types->end(),
                             e.type) != sc.relationship_types->end();
          });
        }
        if (in) scope.push_back(n);
      }
      const auto got = connected_components(
          rg.g, sc.node_types, connection_type_keys(sc.relationship_types), {});
      std::set<Nodes> got_set;
      // Takes a copy, because the order of nodes within a component is not part of the comparison
      // while the order of got itself is checked below.
      for (Nodes c : got) {
        std::sort(c.begin(), c.end());
        got_set.insert(c);
      }
      EXPECT_EQ(got_set, weak_partition(rg, scope, sc.relationship_types)) << "seed " << seed;
      // Components must come largest first; those of equal size may stand in any order.
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                                 [](auto& a, auto& b) { return a.size() > b.size(); }));
    }
  }
}

}  // namespace path_family_test
}  // namespace tovlex::graph_algorithms
