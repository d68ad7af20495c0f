// Making room ahead of a bulk load is a hint only: the same writes after a reservation hand out
// the same indexes and leave the same graph as without one, a shared graph is neither copied nor
// forked by it, and a reservation that cannot be had is dropped instead of failing the load.
#include <cstddef>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "engine/graph/storage/backend_fixture.h"
#include "engine/graph/storage/forked_graph.h"
#include "engine/graph/storage/graph_backend.h"

namespace tovlex {
namespace backend_reserve_test {

using namespace testing_backend;
using Kind = GraphBackend::Kind;

NodeData person(int id) { return NodeData::inline_node(Value::int64(id), Value::null(), kPerson); }

// A load after the fixture: three nodes, then edges among old and new nodes. Returns the indexes
// handed out, in order.
std::string load(GraphBackend& b) {
  std::string out;
  for (int i = 0; i < 3; ++i) out += "n" + std::to_string(b.add_node(person(100 + i))) + " ";
  out += "e" + std::to_string(b.add_edge(0, 2, EdgeData(kKnows))) + " ";
  out += "e" + std::to_string(b.add_edge(4, 0, EdgeData(kLivesIn))) + " ";
  out += "e" + std::to_string(b.add_edge(5, 5, EdgeData(kKnows)));
  return out;
}

// Loads into the fixture with and without a reservation of (nodes, edges) ahead.
void expect_same_as_without_reservation(std::size_t nodes, std::size_t edges) {
  GraphBackend plain;
  build_fixture(plain);
  GraphBackend reserved;
  build_fixture(reserved);
  reserved.reserve(nodes, edges);
  EXPECT_EQ(load(reserved), load(plain));
  EXPECT_EQ(dump(reserved, fixture_interner()), dump(plain, fixture_interner()));
}

TEST(BackendReserve, SameIndexesAndGraphAsWithoutReservation) {
  // The fixture has vacant node and edge slots, which the load must still reuse first.
  struct Case {
    const char* name;
    std::size_t nodes, edges;
  };
  for (const Case& c : {Case{"none", 0, 0}, Case{"fewer than the vacant slots", 1, 1},
                        Case{"exact", 3, 3}, Case{"generous", 1000, 5000}}) {
    SCOPED_TRACE(c.name);
    expect_same_as_without_reservation(c.nodes, c.edges);
  }
}

TEST(BackendReserve, ReservationPastAnyMemoryIsDropped) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator aborts the process on a request past any memory "
                  "instead of failing it, so the dropped reservation cannot be seen here";
#endif
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
  expect_same_as_without_reservation(huge, huge);
}

TEST(BackendReserve, RepeatedSmallReservationsKeepTheGraphIntact) {
  // Many small hints in a row (one per flush of a streamed load) must grow geometrically and
  // never lose a slot.
  StableGraph<int, int> g;
  for (int i = 0; i < 2000; ++i) {
    g.reserve_additional(1, 1);
    const std::uint32_t n = g.add_node(i);
    ASSERT_EQ(n, static_cast<std::uint32_t>(i));
    g.add_edge(n, 0, -i);
  }
  EXPECT_EQ(g.node_count(), 2000u);
  EXPECT_EQ(g.edge_count(), 2000u);
  EXPECT_EQ(*g.node_weight(1999), 1999);
  EXPECT_EQ(*g.edge_weight(1999), -1999);
}

TEST(BackendReserve, SharedGraphIsNeitherCopiedNorForked) {
  GraphBackend b;
  build_fixture(b);
  // Vacant slots filled again, so that the graph admits a fork.
  b.add_node(person(6));
  b.add_edge(1, 3, EdgeData(kLivesIn));
  b.add_edge(5, 0, EdgeData(kKnows));
  b.add_edge(1, 1, EdgeData(kKnows));
  const Arc<MemoryGraph> other = std::get<Arc<MemoryGraph>>(b.variant());
  const std::string before = dump(GraphBackend::memory(other), fixture_interner());

  b.reserve(10, 10);
  ASSERT_EQ(b.kind(), Kind::Memory);
  EXPECT_EQ(std::get<Arc<MemoryGraph>>(b.variant()).get(), other.get());

  // The write itself decides as before: a node goes into a fork, which then takes the room.
  const std::uint32_t n = b.add_node(person(7));
  ASSERT_EQ(b.kind(), Kind::Forked);
  b.reserve(10, 10);
  EXPECT_EQ(b.add_node(person(8)), n + 1);
  EXPECT_EQ(b.node_id(n + 1), Value::int64(8));
  EXPECT_EQ(dump(GraphBackend::memory(other), fixture_interner()), before);
}

TEST(BackendReserve, RecordingWrapperPassesTheHintThrough) {
  GraphBackend plain;
  build_fixture(plain);
  GraphBackend inner;
  build_fixture(inner);
  GraphBackend wrapped = GraphBackend::recording(std::move(inner));
  wrapped.reserve(50, 50);
  EXPECT_EQ(load(wrapped), load(plain));
  EXPECT_EQ(dump(wrapped.innermost(), fixture_interner()), dump(plain, fixture_interner()));
}

}  // namespace
}  // namespace tovlex
