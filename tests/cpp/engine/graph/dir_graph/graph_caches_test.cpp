#include "engine/graph/dir_graph/graph_caches.h"

#include <cmath>

#include <gtest/gtest.h>

#include "dir_graph_fixture.h"

namespace tovlex {
namespace graph_caches_test {

using testing::add_node;

void add_edge(DirGraph& g, std::uint32_t s, std::uint32_t t, const std::string& type) {
  g.backend.add_edge(s, t, EdgeData(g.interner.intern(type)));
}

// Two people who know each other, both living in one city.
DirGraph small_world() {
  DirGraph g;
  const std::uint32_t ann = add_node(g, "Person", Value::int64(1));
  const std::uint32_t bob = add_node(g, "Person", Value::int64(2));
  const std::uint32_t oslo = add_node(g, "City", Value::string("oslo"));
  add_edge(g, ann, bob, "KNOWS");
  add_edge(g, bob, ann, "KNOWS");
  add_edge(g, ann, oslo, "LIVES_IN");
  add_edge(g, bob, oslo, "LIVES_IN");
  return g;
}

TEST(GraphCaches, EmptyGraphFillsEmptyCaches) {
  DirGraph g;
  EXPECT_FALSE(g.has_edge_type_counts());
  EXPECT_FALSE(g.type_connectivity_cached().has_value());
  EXPECT_TRUE(g.edge_type_counts()->empty());
  EXPECT_TRUE(g.has_edge_type_counts());
  EXPECT_TRUE(g.type_connectivity().empty());
  ASSERT_TRUE(g.type_connectivity_cached().has_value()) << "an empty list is a filled cache";
  EXPECT_TRUE(g.type_connectivity_cached()->empty());
}

TEST(GraphCaches, EdgeCachesCountUntilInvalidated) {
  DirGraph g = small_world();
  Arc<EdgeTypeCounts> counts = g.edge_type_counts();
  EXPECT_EQ(*counts, (EdgeTypeCounts{{"KNOWS", 2}, {"LIVES_IN", 2}}));
  const std::vector<TypeConnectivity> expected{{"Person", "KNOWS", "Person", 2},
                                               {"Person", "LIVES_IN", "City", 2}};
  EXPECT_EQ(g.type_connectivity(), expected);

  // A new edge is not seen until the writer invalidates.
  add_edge(g, 2, 0, "HOME_OF");
  EXPECT_TRUE(Arc<EdgeTypeCounts>::ptr_eq(g.edge_type_counts(), counts));
  g.invalidate_edge_type_caches();
  EXPECT_FALSE(g.has_edge_type_counts());
  EXPECT_FALSE(g.has_type_connectivity());
  EXPECT_FALSE(g.type_connectivity_cached().has_value());
  EXPECT_EQ(g.edge_type_counts()->at("HOME_OF"), 1u);
  // Largest count first: the new single edge comes last.
  EXPECT_EQ(g.type_connectivity().back(), (TypeConnectivity{"City", "HOME_OF", "Person", 1}));

  g.set_type_connectivity(std::vector<TypeConnectivity>{{"X", "R", "Y", 7}});
  EXPECT_EQ(g.type_connectivity().size(), 1u) << "a restored list is served as it is";
  g.set_type_connectivity(std::nullopt);
  EXPECT_FALSE(g.has_type_connectivity());
}

TEST(GraphCaches, CopiesKeepTheirOwnEdgeCachesAndShareDistinctValues) {
  // The cache object alone.
  {
    DirGraph g = small_world();
    GraphCaches original;
    original.edge_type_counts(g);
    original.type_connectivity(g);
    GraphCaches copy(original);
    EXPECT_TRUE(copy.has_edge_type_counts());
    EXPECT_TRUE(copy.has_type_connectivity());
    copy.invalidate_edge_type_caches();
    EXPECT_TRUE(original.has_edge_type_counts());
    EXPECT_TRUE(original.has_type_connectivity());
    EXPECT_TRUE(copy.shares_distinct_values_with(original));
  }
  // The same through copies of the graph object, the way a writer's copy is made.
  auto slot = make_arc<DirGraph>(small_world());
  slot->edge_type_counts();
  slot->type_connectivity();
  Arc<DirGraph> snapshot = slot;
  DirGraph& writer = DirGraph::prepare_graph_for_write(slot);
  EXPECT_TRUE(writer.has_edge_type_counts());
  EXPECT_TRUE(writer.has_type_connectivity());
  add_edge(writer, 2, 0, "HOME_OF");
  writer.invalidate_edge_type_caches();
  EXPECT_EQ(writer.edge_type_counts()->size(), 3u);
  EXPECT_TRUE(snapshot->has_edge_type_counts());
  EXPECT_TRUE(snapshot->has_type_connectivity());
  EXPECT_EQ(snapshot->edge_type_counts()->size(), 2u);
  EXPECT_TRUE(writer.caches.shares_distinct_values_with(snapshot->caches));
}

TEST(GraphCaches, DistinctValueCounts) {
  DirGraph g;
  std::int64_t i = 0;
  for (double v : std::vector<double>{1.0, 1.0, std::nan(""), std::nan(""), 2.0})
    add_node(g, "T", Value::int64(i++ < 2 ? 1 : 2),
             {{"f", Value::float64(v)}, {"code", Value::string("c")}});
  g.id_field_aliases_mut()["T"] = "code";

  EXPECT_EQ(g.distinct_value_count("T", "f"), 3u) << "NaN counts once";
  EXPECT_EQ(g.distinct_value_count("T", "type"), 1u);
  EXPECT_EQ(g.distinct_value_count("T", "missing"), 0u);
  // "code" is the type's id alias: the ids are counted (two distinct ids above).
  EXPECT_EQ(g.distinct_value_count("T", "code"), 2u);
  EXPECT_EQ(g.distinct_value_count("Unknown", "f"), std::nullopt);

  // A write that does not move the counter is not seen; once it moves, the count is redone.
  g.backend.set_node_property(0, InternedKey::from_name("f"), Value::float64(9.0));
  EXPECT_EQ(g.distinct_value_count("T", "f"), 3u);
  ++g.change_counter;
  EXPECT_EQ(g.distinct_value_count("T", "f"), 4u);
}

// Two writers' copies of one graph share the distinct-value cache and reach the same
// change_counter after one write each; neither may be answered with the other's counts.
TEST(GraphCaches, CopiesThatEachWriteOnceKeepTheirOwnDistinctCounts) {
  auto slot = make_arc<DirGraph>();
  {
    DirGraph& g = DirGraph::make_writable(slot);
    for (std::int64_t i = 0; i < 3; ++i) add_node(g, "T", Value::int64(i), {{"p", Value::int64(0)}});
  }
  Arc<DirGraph> other_slot = slot;
  DirGraph& a = DirGraph::prepare_graph_for_write(slot);
  DirGraph& b = DirGraph::prepare_graph_for_write(other_slot);
  ASSERT_NE(&a, &b);
  ASSERT_EQ(a.change_counter, b.change_counter);
  ASSERT_TRUE(a.caches.shares_distinct_values_with(b.caches));
  a.backend.set_node_property(1, InternedKey::from_name("p"), Value::int64(1));
  a.backend.set_node_property(2, InternedKey::from_name("p"), Value::int64(2));

  EXPECT_EQ(a.distinct_value_count("T", "p"), 3u);
  EXPECT_EQ(b.distinct_value_count("T", "p"), 1u);
  EXPECT_EQ(a.distinct_value_count("T", "p"), 3u);
}

TEST(GraphCaches, DistinctValueCountsStopAtTheNodeLimit) {
  for (std::uint64_t n : {kDistinctValueNodeLimit, kDistinctValueNodeLimit + 1}) {
    DirGraph g;
    // Index entries alone: the limit is read from the list length before any node is read.
    TypeIndexLevel& list = type_index_entry(g.type_indices, "Big");
    for (std::uint64_t i = 0; i < n; ++i) list.push_back(static_cast<std::uint32_t>(i));
    auto count = g.distinct_value_count("Big", "p");
    if (n == kDistinctValueNodeLimit) EXPECT_EQ(count, 0u);
    else EXPECT_EQ(count, std::nullopt);
  }
  DirGraph empty;
  type_index_entry(empty.type_indices, "None");
  EXPECT_EQ(empty.distinct_value_count("None", "p"), std::nullopt);
}

}  // namespace
}  // namespace tovlex
