// The entries a thread's typed walks passed over are counted for one graph object: a graph put
// where another was (the same record given a new backend, or an object at a freed place) starts
// from nothing rather than from the count of the one before.
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/storage/peer_counts.h"
#include "engine/languages/cypher/executor/relationship_reads.h"
#include "read_fixture.h"

namespace tovlex::cypher {
namespace {

TEST(TypedWalkTallyIdentityTest, AGraphInAnotherGraphsPlaceStartsItsCountAfresh) {
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "memory");
    DirGraph g;
    const std::uint32_t hub = read_fixture::add_inline(g, "Hub", Value::int64(0), Value::null());
    const std::uint32_t city = read_fixture::add_inline(g, "City", Value::int64(1), Value::null());
    read_fixture::add_edge(g, city, hub, "PART_OF");
    // One walk of the hub for PART_OF passes over 3,000 entries: fewer than the 4,096 that pay
    // for the type's table, two walks more.
    const std::uint32_t noise = read_fixture::add_inline(g, "Post", Value::int64(2), Value::null());
    for (int i = 0; i < 3000; ++i) read_fixture::add_edge(g, noise, hub, "IN");
    const InternedKey part_of = g.interner.intern("PART_OF");
    const Arc<MemoryGraph> base = std::get<Arc<MemoryGraph>>(g.backend.variant());
    const auto fresh = [&] {
      return mapped ? GraphBackend::mapped(make_arc<MappedGraph>(MappedGraph::from_graph(base->graph)))
                    : GraphBackend::memory(make_arc<MemoryGraph>(MemoryGraph::from_graph(base->graph)));
    };
    DirGraph graph(g);
    const auto walk = [&] {
      std::vector<std::uint32_t> out;
      TypedEdgeCursor c = edges_directed_typed(graph.backend, hub, tovlex::Direction::Incoming,
                                               true, part_of);
      while (auto e = c.next()) out.push_back(e->edge);
      return out;
    };
    graph.backend = fresh();
    EXPECT_EQ(walk().size(), 1u);
    EXPECT_FALSE(built_type_adjacency(graph.backend, part_of).has_value());
    // The same record over another graph object: its first walk passes over 3,000 of its own.
    graph.backend = fresh();
    EXPECT_EQ(walk().size(), 1u);
    EXPECT_FALSE(built_type_adjacency(graph.backend, part_of).has_value());
    // Its second walk brings its own count past the bound.
    EXPECT_EQ(walk().size(), 1u);
    EXPECT_TRUE(built_type_adjacency(graph.backend, part_of).has_value());
  }
}

}  // namespace
}  // namespace tovlex::cypher
