/*
 * Builds graph bodies field by field with a Writer, reads them back and checks where records land
 * among vacant slots. The bodies go past what a graph in memory gives easily: a million vacant
 * edge slots in a row, or holes at the end. The write helpers must be called in body order, with
 * counts before their items, since the Writer puts out just what it is told. Appending to the
 * decoded graph then shows in which order vacant slots are reused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/formats/codec/compact.h"
#include "engine/formats/codec/value_binary.h"
#include "engine/io/file/portable/graph_body.h"

namespace tovlex {
namespace graph_body_vacant_slots_test {

using binary_codec::Bytes;
using binary_codec::Reader;
using binary_codec::Writer;

NodeGraph read_body(const Bytes& bytes) {
  // The table lives no longer than this call, so the returned graph can be checked by slots, keys
  // and values but its names cannot be looked up. It is declared before the guard, so the guard is
  // released first.
  StringInterner table;
  DeserializeInternerGuard bind(table);
  return binary_codec::decode_all(binary_codec::ByteView(bytes),
                                  [](Reader& r) { return GraphBody::read_binary(r); });
}

std::vector<std::uint32_t> walk(const NodeGraph& g, std::uint32_t n, Direction d) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t e = g.first_edge(n, d); e != kNoIndex;
       e = g.edge_links()[e].next[static_cast<int>(d)])
    out.push_back(e);
  return out;
}

// The field order is fixed: id, title, type name, property count.
void write_node(Writer& w) {
  binary_codec::write_value(w, Value::null());  // id
  binary_codec::write_value(w, Value::null());  // title
  w.str("A");
  w.len(0);
}

// The present mark comes first and tells the slot from a vacant one, which is a lone none() with
// no fields after it.
void write_edge(Writer& w, std::uint32_t source, std::uint32_t target) {
  w.some();
  w.u32(source);
  w.u32(target);
  w.str("R");
  w.len(0);
}

// A small file can declare a million vacant edge slots on three nodes; loading it must stay a
// pass over the slots rather than a walk of the node's lists per slot.
TEST(GraphBodyVacantSlotsTest, MillionVacantEdgeSlotsOnThreeNodesDecode) {
  constexpr std::uint32_t kVacant = 1'000'000;
  Bytes bytes;
  Writer w(bytes);
  w.len(3);
  for (int i = 0; i < 3; ++i) write_node(w);
  w.len(0);       // no holes
  w.variant(1);   // directed
  // Counts every slot, vacant or not: one edge in slot 0, vacant slots 1 to 1,000,000, and one
  // edge in slot 1,000,001.
  w.len(kVacant + 2);
  write_edge(w, 0, 1);
  for (std::uint32_t e = 0; e < kVacant; ++e) w.none();
  write_edge(w, 2, 1);

  NodeGraph g = read_body(bytes);
  EXPECT_EQ(g.node_count(), 3u);
  EXPECT_EQ(g.edge_count(), 2u);
  ASSERT_EQ(g.edge_slot_count(), kVacant + 2u);
  // Checks both ends of the vacant run, where a slot count off by one would show.
  EXPECT_FALSE(g.contains_edge(1));
  EXPECT_FALSE(g.contains_edge(kVacant));
  EXPECT_EQ(g.edge_endpoints(kVacant + 1), (std::pair<std::uint32_t, std::uint32_t>{2, 1}));
  // The two edges into node 1 must be linked directly to each other across the vacant run, newest
  // first.
  EXPECT_EQ(walk(g, 1, Direction::Incoming), (std::vector<std::uint32_t>{kVacant + 1, 0}));
  // The highest vacant slot, 1,000,000, is handed out first and then the one below it.
  EXPECT_EQ(g.add_edge(0, 2, EdgeData()), kVacant);
  EXPECT_EQ(g.add_edge(0, 2, EdgeData()), kVacant - 1);
}

// Records are spread over the slots between holes at either end and in a row.
TEST(GraphBodyVacantSlotsTest, RecordsLandBetweenTheirHoles) {
  struct Case {
    std::vector<std::uint32_t> holes;
    std::uint32_t records;
  };
  // For holes 1, 2, 5 and four records there are seven slots: records take 0, 3, 4 and 6. The last
  // case has holes and no record at all.
  const Case cases[] = {
      {{}, 3}, {{0}, 2}, {{0, 1, 2}, 1}, {{1, 2, 5}, 4}, {{4}, 4}, {{0, 3, 6}, 4}, {{0, 1}, 0},
  };
  for (const Case& c : cases) {
    Bytes bytes;
    Writer w(bytes);
    w.len(c.records);
    for (std::uint32_t i = 0; i < c.records; ++i) {
      binary_codec::write_value(w, Value::int64(i));  // id: the record's number
      binary_codec::write_value(w, Value::null());
      w.str("A");
      w.len(0);
    }
    w.len(c.holes.size());
    // Holes are given in ascending order, which the merge in the check below relies on as well.
    for (std::uint32_t h : c.holes) w.u32(h);
    w.variant(1);
    w.len(0);

    NodeGraph g = read_body(bytes);
    const std::uint32_t total = c.records + static_cast<std::uint32_t>(c.holes.size());
    ASSERT_EQ(g.node_slot_count(), total);
    EXPECT_EQ(g.node_count(), c.records);
    std::int64_t next_record = 0;
    std::size_t next_hole = 0;
    // Walks slots and holes together. A slot that matches the next hole must be vacant, and any
    // other must hold the next record, known by the number in its id.
    for (std::uint32_t i = 0; i < total; ++i) {
      if (next_hole < c.holes.size() && c.holes[next_hole] == i) {
        EXPECT_FALSE(g.contains_node(i)) << "slot " << i;
        ++next_hole;
      } else {
        ASSERT_TRUE(g.contains_node(i)) << "slot " << i;
        EXPECT_EQ(g.node_weight(i)->id, Value::int64(next_record++)) << "slot " << i;
      }
    }
    // Holes come back highest first.
    for (auto h = c.holes.rbegin(); h != c.holes.rend(); ++h) EXPECT_EQ(g.add_node(NodeData{}), *h);
    // With the holes filled, the next node extends the graph by one slot.
    EXPECT_EQ(g.add_node(NodeData{}), total);
  }
}

}  // namespace
}  // namespace tovlex
