#include "engine/languages/cypher/executor/match_clause/closed_path_search.h"

#include <gtest/gtest.h>

#include "engine/algorithms/bfs_workspace.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/cypher_fixture.h"

namespace tovlex {
namespace closed_path_search_test {

using cypher::ClosedPathOutcome;
using cypher::ClosedPathTypes;
using Kind = ClosedPathOutcome::Kind;
using testing::add_edge;
using testing::add_node;

constexpr tovlex::Direction kOut[] = {tovlex::Direction::Outgoing};
constexpr tovlex::Direction kBoth[] = {tovlex::Direction::Outgoing, tovlex::Direction::Incoming};

ClosedPathOutcome search(const DirGraph& g, std::uint32_t start, std::uint32_t max_hops,
                         std::span<const tovlex::Direction> dirs,
                         const cypher::PropertyMatcherMap& conditions = {},
                         ClosedPathTypes types = {}) {
  const ParamMap params;
  cypher::CypherExecutor exec(g, params);
  return cypher::closed_path_search(exec, start, conditions, max_hops, types, dirs);
}

TEST(ClosedPathSearch, FindsTheShortestClosedPathWithoutReusingARelationship) {
  testing::SocialGraph s;
  const DirGraph& g = s.graph;
  // Dave's self-loop is a closed path of one hop.
  EXPECT_EQ(search(g, s.dave, 5, kOut), (ClosedPathOutcome{Kind::Found, 1}));
  // Alice -> Bob -> Carol never comes back along outgoing relationships alone...
  EXPECT_EQ(search(g, s.alice, 5, kOut).kind, Kind::NotFound);
  // ...but with both directions the triangle closes in three hops; the single Alice-Bob
  // relationship walked out and back does not count as two.
  EXPECT_EQ(search(g, s.alice, 5, kBoth), (ClosedPathOutcome{Kind::Found, 3}));
  // A closed path of exactly the maximum is found; one hop short of it is not.
  EXPECT_EQ(search(g, s.alice, 3, kBoth), (ClosedPathOutcome{Kind::Found, 3}));
  EXPECT_EQ(search(g, s.alice, 2, kBoth).kind, Kind::NotFound);
  // Type filters: the list wins over the single key.
  const InternedKey knows = InternedKey::from_name("KNOWS");
  const InternedKey works = InternedKey::from_name("WORKS_AT");
  EXPECT_EQ(search(g, s.alice, 5, kBoth, {}, {works, std::nullopt}).kind, Kind::NotFound);
  EXPECT_EQ(search(g, s.alice, 5, kBoth, {}, {works, std::vector<InternedKey>{knows}}).kind,
            Kind::Found);
  // A relationship without the named property fails its condition.
  cypher::PropertyMatcherMap since;
  since.emplace("since", cypher::PropertyMatcher::GreaterThan{Value::int64(2000)});
  EXPECT_EQ(search(g, s.alice, 5, kBoth, since).hops, 3u);
  EXPECT_EQ(search(g, s.dave, 5, kBoth, since).kind, Kind::NotFound);
}

TEST(ClosedPathSearch, TwoParallelRelationshipsCloseAndTheBudgetIsReported) {
  DirGraph g;
  const std::uint32_t a = add_node(g, "N", Value::int64(1));
  const std::uint32_t b = add_node(g, "N", Value::int64(2));
  add_edge(g, a, b, "R");
  EXPECT_EQ(search(g, a, 4, kBoth).kind, Kind::NotFound);
  add_edge(g, a, b, "R");
  EXPECT_EQ(search(g, a, 4, kBoth), (ClosedPathOutcome{Kind::Found, 2}));

  DirGraph star;
  const std::uint32_t hub = add_node(star, "N", Value::int64(0));
  for (std::int64_t i = 1; i <= cypher::kClosedPathBudget + 1; ++i)
    add_edge(star, hub, add_node(star, "N", Value::int64(i)), "R");
  EXPECT_EQ(search(star, hub, 3, kOut).kind, Kind::BudgetExhausted);
}

TEST(BfsWorkspace, StartsZeroedAndStampsMarkVisits) {
  graph_algorithms::BfsWorkspace empty = graph_algorithms::bfs_buffers_new(0);
  EXPECT_TRUE(empty.stamps.empty());
  EXPECT_TRUE(empty.queue.empty());
  EXPECT_EQ(empty.stamp, 0u);
  graph_algorithms::BfsWorkspace w = graph_algorithms::bfs_buffers_new(3);
  ++w.stamp;
  EXPECT_FALSE(w.visited(1));
  w.visit(1, 4);
  EXPECT_TRUE(w.visited(1));
  EXPECT_EQ(w.distances[1], 4u);
  ++w.stamp;  // a new search forgets every mark at once
  EXPECT_FALSE(w.visited(1));
}

}  // namespace closed_path_search_test
}  // namespace tovlex
