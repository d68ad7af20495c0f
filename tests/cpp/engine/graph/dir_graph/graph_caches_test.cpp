#include "engine/graph/dir_graph/graph_caches.h"

#include <cmath>

#include <gtest/gtest.h>

#include "dir_graph_fixture.h"

namespace tovlex {
namespace {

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
  GraphCaches caches;
  EXPECT_FALSE(caches.has_edge_type_counts());
  EXPECT_FALSE(caches.type_connectivity_cached().has_value());
  EXPECT_TRUE(caches.edge_type_counts(g)->empty());
  EXPECT_TRUE(caches.has_edge_type_counts());
  EXPECT_TRUE(caches.type_connectivity(g).empty());
  ASSERT_TRUE(caches.type_connectivity_cached().has_value()) << "an empty list is a filled cache";
  EXPECT_TRUE(caches.type_connectivity_cached()->empty());
}

TEST(GraphCaches, EdgeCachesCountUntilInvalidated) {
  DirGraph g = small_world();
  GraphCaches caches;
  Arc<EdgeTypeCounts> counts = caches.edge_type_counts(g);
  EXPECT_EQ(*counts, (EdgeTypeCounts{{"KNOWS", 2}, {"LIVES_IN", 2}}));
  const std::vector<TypeConnectivity> expected{{"Person", "KNOWS", "Person", 2},
                                               {"Person", "LIVES_IN", "City", 2}};
  EXPECT_EQ(caches.type_connectivity(g), expected);

  // A new edge is not seen until the writer invalidates.
  add_edge(g, 2, 0, "HOME_OF");
  EXPECT_TRUE(Arc<EdgeTypeCounts>::ptr_eq(caches.edge_type_counts(g), counts));
  caches.invalidate_edge_type_caches();
  EXPECT_FALSE(caches.has_edge_type_counts());
  EXPECT_FALSE(caches.has_type_connectivity());
  EXPECT_FALSE(caches.type_connectivity_cached().has_value());
  EXPECT_EQ(caches.edge_type_counts(g)->at("HOME_OF"), 1u);
  EXPECT_EQ(caches.type_connectivity(g).front(), (TypeConnectivity{"City", "HOME_OF", "Person", 1}));

  caches.set_type_connectivity(std::vector<TypeConnectivity>{{"X", "R", "Y", 7}});
  EXPECT_EQ(caches.type_connectivity(g).size(), 1u) << "a restored list is served as it is";
  caches.set_type_connectivity(std::nullopt);
  EXPECT_FALSE(caches.has_type_connectivity());
}

TEST(GraphCaches, CopiesKeepTheirOwnEdgeCachesAndShareDistinctValues) {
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

TEST(GraphCaches, DistinctValueCounts) {
  DirGraph g;
  std::int64_t i = 0;
  for (double v : std::vector<double>{1.0, 1.0, std::nan(""), std::nan(""), 2.0})
    add_node(g, "T", Value::int64(i++ < 2 ? 1 : 2),
             {{"f", Value::float64(v)}, {"code", Value::string("c")}});
  g.id_field_aliases_mut()["T"] = "code";
  GraphCaches caches;

  EXPECT_EQ(caches.distinct_value_count(g, "T", "f"), 3u) << "NaN counts once";
  EXPECT_EQ(caches.distinct_value_count(g, "T", "type"), 1u);
  EXPECT_EQ(caches.distinct_value_count(g, "T", "missing"), 0u);
  // "code" is the type's id alias: the ids are counted (two distinct ids above).
  EXPECT_EQ(caches.distinct_value_count(g, "T", "code"), 2u);
  EXPECT_EQ(caches.distinct_value_count(g, "Unknown", "f"), std::nullopt);

  // A write that does not move the counter is not seen; once it moves, the count is redone.
  g.backend.set_node_property(0, InternedKey::from_name("f"), Value::float64(9.0));
  EXPECT_EQ(caches.distinct_value_count(g, "T", "f"), 3u);
  ++g.change_counter;
  EXPECT_EQ(caches.distinct_value_count(g, "T", "f"), 4u);
}

TEST(GraphCaches, DistinctValueCountsStopAtTheNodeLimit) {
  for (std::uint64_t n : {kDistinctValueNodeLimit, kDistinctValueNodeLimit + 1}) {
    DirGraph g;
    // Index entries alone: the limit is read from the list length before any node is read.
    TypeIndexLevel& list = type_index_entry(g.type_indices, "Big");
    for (std::uint64_t i = 0; i < n; ++i) list.push_back(static_cast<std::uint32_t>(i));
    GraphCaches caches;
    auto count = caches.distinct_value_count(g, "Big", "p");
    if (n == kDistinctValueNodeLimit) EXPECT_EQ(count, 0u);
    else EXPECT_EQ(count, std::nullopt);
  }
  DirGraph empty;
  type_index_entry(empty.type_indices, "None");
  GraphCaches caches;
  EXPECT_EQ(caches.distinct_value_count(empty, "None", "p"), std::nullopt);
}

}  // namespace
}  // namespace tovlex
