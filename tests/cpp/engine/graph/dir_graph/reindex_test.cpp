/*
 * Checks that reindex rebuilds the indexes a graph already has from its live nodes, and that it
 * carries out an index build that was put off. Each test prepares a graph through Cypher
 * statements in WriteHarness, calls reindex once and compares the node indexes held by the index
 * layers with the nodes that should remain.
 */
#include "engine/graph/dir_graph/reindex.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/index_builders.h"
#include "engine/languages/cypher/executor/write/write_harness.h"

namespace tovlex {
namespace {

using testing::WriteHarness;

// Every node index a layer's entries hold.
template <class Layer>
std::set<std::uint32_t> indexed_nodes(const Layer& layer) {
  // The set drops repeats and forgets which key held a node, so it answers only whether the right
  // nodes are present. It fits any layer whose collect_entries yields node lists.
  std::set<std::uint32_t> out;
  for (const auto& entry : layer.collect_entries()) out.insert(entry.nodes->begin(), entry.nodes->end());
  return out;
}

TEST(ReindexTest, LeavesNoDeletedNodeInAnyIndex) {
  WriteHarness h;
  h.run("UNWIND range(1, 6) AS i CREATE (:P {name: 'n' + toString(i), age: i, k: i % 2})");
  h.run("CREATE (:Q {name: 'q'})");
  h.run("CREATE INDEX FOR (p:P) ON (p.name)");
  // This statement is the only one that names age, yet age is looked up below in both
  // property_indices and range_indices: a range index comes with an equality index.
  h.run("CREATE RANGE INDEX FOR (p:P) ON (p.age)");
  h.run("CREATE INDEX FOR (p:P) ON (p.k, p.name)");
  h.run("CREATE CONSTRAINT FOR (p:P) REQUIRE p.name IS UNIQUE");
  // Ages 4, 5 and 6 go, which leaves three live P nodes out of six.
  h.run("MATCH (p:P) WHERE p.age > 3 DELETE p");
  h.run("MATCH (q:Q) DELETE q");
  // A stale entry left by some earlier path must not survive the rebuild either.
  type_index_entry(h.graph.type_indices, "P").push_back(5);

  reindex(h.graph);

  const std::vector<std::uint32_t> alive = h.nodes_of("P");
  ASSERT_EQ(alive.size(), 3u);
  const std::set<std::uint32_t> live(alive.begin(), alive.end());
  EXPECT_TRUE(h.nodes_of("Q").empty());
  EXPECT_EQ(indexed_nodes(h.graph.property_indices.at(TypePropKey{"P", "name"})), live);
  EXPECT_EQ(indexed_nodes(h.graph.property_indices.at(TypePropKey{"P", "age"})), live);
  EXPECT_EQ(indexed_nodes(h.graph.range_indices.at(TypePropKey{"P", "age"})), live);
  EXPECT_EQ(indexed_nodes(h.graph.composite_indices.at(TypePropsKey{"P", {"k", "name"}})), live);
  const auto& unique = h.graph.constraint_stores().unique_indexes.at({"P", {"name"}});
  // The size rules out leftover names of deleted nodes, and the loop then confirms that each
  // remaining name points at a live node.
  EXPECT_EQ(unique.size(), 3u);
  for (const auto& [key, node] : unique) EXPECT_TRUE(live.contains(node));
  // No index is created by a rebuild.
  EXPECT_EQ(h.graph.property_indices.size(), 2u);
  EXPECT_EQ(h.graph.composite_indices.size(), 1u);
  EXPECT_EQ(h.graph.range_indices.size(), 1u);
}

TEST(ReindexTest, RunsAnOwedDeferredBuild) {
  WriteHarness h;
  h.run("CREATE (:P {name: 'a'}), (:P {name: 'b'})");
  // Sets up the deferred state by hand: the key is declared and the flag raised, but no index has
  // been built. After reindex the index must exist with both nodes, and the flag must be down so
  // the build is not owed twice.
  h.graph.declared_indexes.property_index_keys.push_back(TypePropKey{"P", "name"});
  h.graph.declared_indexes.index_build_pending = true;
  reindex(h.graph);
  EXPECT_FALSE(h.graph.declared_indexes.index_build_pending);
  EXPECT_EQ(indexed_nodes(h.graph.property_indices.at(TypePropKey{"P", "name"})).size(), 2u);
}

}  // namespace
}  // namespace tovlex
