#include "engine/graph/storage/graph_backend.h"

#include <gtest/gtest.h>

#include "engine/graph/storage/forked_graph.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/graph/storage/backend_fixture.h"

namespace tovlex {
namespace graph_backend_test {

using namespace testing_backend;

GraphBackend built(GraphBackend b) {
  build_fixture(b);
  return b;
}

std::vector<std::uint32_t> collect(NodeIndexIter it) {
  std::vector<std::uint32_t> out;
  while (auto i = it.next()) out.push_back(*i);
  return out;
}
std::vector<std::uint32_t> collect(EdgeIndexIter it) {
  std::vector<std::uint32_t> out;
  while (auto i = it.next()) out.push_back(*i);
  return out;
}
std::vector<std::uint32_t> walk(const GraphBackend& b, std::uint32_t i, Direction d) {
  std::vector<std::uint32_t> out;
  EdgeCursor c = b.edges_directed(i, d);
  while (auto e = c.next()) out.push_back(e->edge);
  return out;
}

TEST(GraphBackendReads, EveryVariantAnswersLikeTheMemoryGraph) {
  const StringInterner interner = fixture_interner();
  GraphBackend memory = built(GraphBackend());
  const std::string expected = dump(memory, interner);

  // Same text apart from the mode line.
  auto body = [](std::string s) { return s.substr(s.find('\n')); };

  GraphBackend mapped = built(GraphBackend::mapped(make_arc<MappedGraph>()));
  EXPECT_EQ(dump(mapped, interner), "mode=mapped" + body(expected));

  // Wrapped after building, and built through the wrapper.
  EXPECT_EQ(dump(GraphBackend::recording(built(GraphBackend())), interner), expected);
  EXPECT_EQ(dump(built(GraphBackend::recording(GraphBackend())), interner), expected);
  EXPECT_EQ(dump(GraphBackend::recording(GraphBackend::recording(built(GraphBackend()))), interner),
            expected);
  EXPECT_EQ(dump(built(GraphBackend::recording(GraphBackend::mapped(make_arc<MappedGraph>()))),
                 interner),
            "mode=mapped" + body(expected));

  // A fork over a memory graph another snapshot still holds.
  Arc<MemoryGraph> base = make_arc<MemoryGraph>(*memory.as_memory());
  GraphBackend fork = GraphBackend::forked(base);
  EXPECT_EQ(dump(fork, interner), expected);
}

TEST(GraphBackendReads, FixtureAnswers) {
  GraphBackend b = built(GraphBackend());
  EXPECT_EQ(collect(b.node_indices()), (std::vector<std::uint32_t>{0, 2, 3, 4, 5}));
  EXPECT_EQ(collect(b.edge_indices()), (std::vector<std::uint32_t>{0, 4, 5}));
  // Newest edge first; the self-loop once in each direction.
  EXPECT_EQ(walk(b, 4, Direction::Outgoing), (std::vector<std::uint32_t>{5, 4}));
  EXPECT_EQ(walk(b, 4, Direction::Incoming), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(walk(b, 0, Direction::Incoming), (std::vector<std::uint32_t>{5}));
  // The removed node and every reference to it are gone.
  EXPECT_EQ(b.node_record(1), nullptr);
  EXPECT_FALSE(b.node_id(1).has_value());
  EXPECT_TRUE(walk(b, 1, Direction::Outgoing).empty());
  EXPECT_FALSE(b.edge_endpoints(2).has_value());

  // Inline Null id is Null, not none; columnar ids and titles come from the store.
  EXPECT_EQ(b.node_title(4), Value::null());
  EXPECT_EQ(b.node_id(2), Value::string("c0"));
  EXPECT_EQ(b.node_title(3), Value::string("Bergen"));
  // "id" is an ordinary key on the in-memory graphs.
  EXPECT_FALSE(b.node_property(0, key("id")).has_value());
  EXPECT_EQ(b.node_property(3, key("pop")), Value::int64(280000));
  EXPECT_EQ(b.node_id_text(0), "p0");
  EXPECT_EQ(b.node_id_text(1), "");
  // Past the end, and the vacant slot, give none from every read.
  for (std::uint32_t i : {1u, 6u, 1000u}) {
    EXPECT_FALSE(b.node_view(i).has_value()) << i;
    EXPECT_FALSE(b.node_title(i).has_value()) << i;
    EXPECT_FALSE(b.node_property(i, key("age")).has_value()) << i;
    EXPECT_EQ(b.count_edges_filtered(i, EdgeCountFilter{}), 0u) << i;
  }
  EXPECT_EQ(b.node_record_expect(0).id, Value::string("p0"));
  EXPECT_THROW(b.node_record_expect(1), InternalError);

  GraphInfo info = graph_info(b, GraphInfoSources{});
  EXPECT_EQ(info.node_count, 5u);
  EXPECT_EQ(info.node_capacity, 6u);
  EXPECT_EQ(info.node_tombstones, 1u);
  EXPECT_EQ(info.edge_count, 3u);
  EXPECT_EQ(info.edge_capacity, 6u);
  EXPECT_EQ(info.edge_tombstones, 3u);
  EXPECT_DOUBLE_EQ(info.fragmentation_ratio, 1.0 / 6.0);
  EXPECT_EQ(info.columnar_total_rows, 2u);
  EXPECT_GT(info.columnar_heap_bytes, 0u);
  EXPECT_FALSE(info.columnar_is_mapped);
}

TEST(GraphBackendReads, ColumnarRecordFallsBackToItsOwnFields) {
  GraphBackend b;
  // A record id that is not Null wins over the store; a type without a store answers from the
  // record alone.
  b.insert_column_store(kCity, city_store());
  b.add_node(NodeData::columnar(kCity, 0, Value::string("own"), Value::null()));
  b.add_node(NodeData::columnar(key("Nowhere"), 7));
  EXPECT_EQ(b.node_id(0), Value::string("own"));
  EXPECT_EQ(b.node_title(0), Value::string("Oslo"));
  EXPECT_EQ(b.node_id(1), Value::null());
  EXPECT_FALSE(b.node_property(1, key("pop")).has_value());
  EXPECT_EQ(b.node_view(1)->store, nullptr);
  // A row the store has no title for falls back to the record's Null title.
  b.add_node(NodeData::columnar(kCity, 9));
  EXPECT_EQ(b.node_title(2), Value::null());
}

TEST(GraphBackendReads, InfoOfEmptyAndFragmentedGraphs) {
  GraphBackend empty;
  GraphInfo e = graph_info(empty, GraphInfoSources{});
  EXPECT_EQ(e, GraphInfo{});
  EXPECT_EQ(storage_mode_text(empty.storage_mode()), "memory");

  // 10 slots, the last occupied at 7, 6 live nodes.
  GraphBackend b;
  for (int i = 0; i < 10; ++i) b.add_node(NodeData::inline_node(Value::int64(i), Value::null(), kPerson));
  for (std::uint32_t i : {9u, 8u, 3u, 5u}) b.remove_node(i);
  GraphInfo info = graph_info(b, GraphInfoSources{});
  EXPECT_EQ(info.node_capacity, 8u);
  EXPECT_EQ(info.node_tombstones, 2u);
  EXPECT_DOUBLE_EQ(info.fragmentation_ratio, 0.25);
}

TEST(GraphBackendRegistry, StoresAreFoundPerVariantAndCopiedOnWrite) {
  GraphBackend b;
  b.insert_column_store(kCity, city_store());
  Arc<MemoryGraph> snapshot = std::get<Arc<MemoryGraph>>(b.variant());
  // Removing a store that isn't there still unshares the graph.
  EXPECT_EQ(b.remove_column_store(kPerson), nullptr);
  EXPECT_FALSE(Arc<MemoryGraph>::ptr_eq(snapshot, std::get<Arc<MemoryGraph>>(b.variant())));

  // Replacing a store releases the map's reference; the snapshot keeps the old one alive.
  const Arc<ColumnStore> old = *b.find_column_store(kCity);
  b.insert_column_store(kCity, make_arc<ColumnStore>());
  EXPECT_FALSE(Arc<ColumnStore>::ptr_eq(old, *b.find_column_store(kCity)));
  EXPECT_TRUE(Arc<ColumnStore>::ptr_eq(old, snapshot->column_stores.at(kCity)));
  EXPECT_EQ(old.strong_count(), 2u);  // `old` and the snapshot's map
}

}  // namespace
}  // namespace tovlex
