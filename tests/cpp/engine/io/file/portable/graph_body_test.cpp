/*
 * Checks the binary form of a graph body from both sides: graphs built in memory are written and
 * compared byte by byte, and hand-written bytes are read and compared slot by slot. Graphs hold
 * types and property keys as hashed keys, while the bytes hold names, so a write looks names up in
 * a bound interner and a read with a bound table fills it. The helpers bind these for the length
 * of one call. A body runs in this order: node count, node records, hole count, hole slots, a
 * directed mark, edge slot count, edge slots.
 */
#include "test_support/engine_error.h"
#include "engine/io/file/portable/graph_body.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/formats/codec/compact.h"
#include "engine/util/error.h"

namespace tovlex {
namespace graph_body_test {

using binary_codec::Bytes;
using binary_codec::CompactError;
using binary_codec::CompactErrorKind;
using binary_codec::Reader;

Bytes hex(std::string_view s) { return test_support::hex_bytes(s); }

std::string to_hex(const Bytes& b) {
  std::string out;
  // The space goes before each byte but the first, so the result compares exactly with the
  // literals below. An empty buffer gives an empty string.
  for (std::size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{:02x}", i ? " " : "", b[i]);
  return out;
}

// The key comes from the name alone and nothing is recorded, so a graph built with it can be
// written only when the bound interner knows the name too.
InternedKey key(std::string_view name) { return InternedKey::from_name(name); }

// Names every fixture uses, interned as a graph would have them.
StringInterner fixture_interner() {
  StringInterner in;
  for (const char* n : {"A", "B", "Person", "KNOWS", "role", "since", "k", "name"}) in.intern(n);
  return in;
}

// The interner stays bound for the whole write because the guard lives to the end of the function.
// The columnar guard has a narrower scope, the branch that needs it, so the flag cannot leak into
// the next write.
Bytes write_body(const NodeGraph& g, const StringInterner& interner, bool columnar) {
  Bytes out;
  SerializeInternerGuard bind(interner);
  if (columnar) {
    SerializeColumnarGuard flag;
    GraphBody::write_binary(g, out);
  } else {
    GraphBody::write_binary(g, out);
  }
  return out;
}

// Names met while reading are added to the caller's table, which outlives the guard, so a test can
// inspect afterwards what the bytes taught it.
NodeGraph read_body(const Bytes& bytes, StringInterner& table) {
  DeserializeInternerGuard bind(table);
  return binary_codec::decode_all(binary_codec::ByteView(bytes),
                                  [](Reader& r) { return GraphBody::read_binary(r); });
}

// Title is null and there are no properties, so with type "A" a record is short: id 1 gives 01 02
// 07 01 41 00, where 01 marks an Int64, 02 is zigzag for 1, 07 is null, 01 41 is "A" and 00 is the
// property count.
NodeData node(std::int64_t id, std::string_view type = "A") {
  return NodeData::inline_node(Value::int64(id), Value::null(), key(type));
}

// The edges of a node's list in direction d, from its head.
std::vector<std::uint32_t> walk(const NodeGraph& g, std::uint32_t n, Direction d) {
  std::vector<std::uint32_t> out;
  const EdgeLinks* links = g.edge_links();
  // Each edge carries one next link per direction, so d must pick the same list at the head and at
  // every step. A node without edges starts at kNoIndex and gives an empty result.
  for (std::uint32_t e = g.first_edge(n, d); e != kNoIndex; e = links[e].next[static_cast<int>(d)])
    out.push_back(e);
  return out;
}

TEST(GraphBodyTest, EmptyGraphIsFourBytes) {
  StringInterner in = fixture_interner();
  Bytes b = write_body(NodeGraph{}, in, true);
  // In order: no nodes, no holes, directed, no edge slots.
  EXPECT_EQ(to_hex(b), "00 00 01 00");
  StringInterner table;
  NodeGraph g = read_body(b, table);
  EXPECT_EQ(g.node_slot_count(), 0u);
  EXPECT_EQ(g.edge_slot_count(), 0u);
  // Names enter the table only as they are read, and this body has none.
  EXPECT_TRUE(table.empty());
}

TEST(GraphBodyTest, VacantNodeSlotIsWrittenAsAHoleAndRestored) {
  StringInterner in = fixture_interner();
  NodeGraph g;
  g.add_node(node(1));
  g.add_node(node(9));
  g.add_node(node(2));
  g.remove_node(1);
  Bytes b = write_body(g, in, true);
  // 2 nodes: (Int64 1, Null, "A", {}), (Int64 2, Null, "A", {}); 1 hole: 1; directed; no edges.
  EXPECT_EQ(to_hex(b), "02 01 02 07 01 41 00 01 04 07 01 41 00 01 01 01 00");

  StringInterner table;
  NodeGraph back = read_body(b, table);
  // The slot count is not stored. It is the sum of records and holes, here 2 + 1.
  ASSERT_EQ(back.node_slot_count(), 3u);
  EXPECT_FALSE(back.contains_node(1));
  ASSERT_TRUE(back.contains_node(2));
  // The second record skips the hole at slot 1 and lands in slot 2, so edges that refer to nodes
  // by slot keep pointing at the right one.
  EXPECT_EQ(back.node_weight(2)->id, Value::int64(2));
  EXPECT_EQ(table.resolve(key("A")), "A");
}

TEST(GraphBodyTest, VacantSlotsAtTheEndAreNotWritten) {
  StringInterner in = fixture_interner();
  NodeGraph g;
  const std::uint32_t a = g.add_node(node(1));
  const std::uint32_t b = g.add_node(node(2));
  const std::uint32_t c = g.add_node(node(3));
  g.add_edge(a, b, EdgeData(key("KNOWS")));  // 0, removed below the bound
  g.add_edge(a, b, EdgeData(key("KNOWS")));  // 1
  g.add_edge(b, c, EdgeData(key("KNOWS")));  // 2, removed at the end
  // Edge 0 lies below the live edge 1 and has to keep its place as a single 00 byte. Edge 2 lies
  // above the last live slot, so the written edge slot count falls from 3 to 2.
  g.remove_edge(0);
  g.remove_edge(2);
  g.remove_node(c);
  Bytes bytes = write_body(g, in, true);
  // Two nodes, no hole; two edge slots: vacant, then 0 -> 1 "KNOWS" {}.
  EXPECT_EQ(to_hex(bytes),
            "02 01 02 07 01 41 00 01 04 07 01 41 00 00 01 02 00 01 00 01 05 4b 4e 4f 57 53 00");

  StringInterner table;
  NodeGraph back = read_body(bytes, table);
  EXPECT_EQ(back.node_slot_count(), 2u);
  EXPECT_EQ(back.edge_slot_count(), 2u);
  EXPECT_FALSE(back.contains_edge(0));
  EXPECT_TRUE(back.contains_edge(1));
  // The dropped highest node slot is handed out again by the next append.
  EXPECT_EQ(back.add_node(node(4)), 2u);
  // The vacant edge slot is reused first.
  EXPECT_EQ(back.add_edge(0, 1, EdgeData(key("KNOWS"))), 0u);
}

TEST(GraphBodyTest, EdgePropertiesGoInKeyOrderOncePerKey) {
  // The two hashes are pinned because the expected bytes depend on their order. Entries are sorted
  // by key value, not by name, so "since" comes before "role" although the alphabet says
  // otherwise.
  ASSERT_EQ(key("since").value, 0x2B827D4F5E0ADA9Dull);
  ASSERT_EQ(key("role").value, 0xA358EC1FF0C833B9ull);
  StringInterner in = fixture_interner();
  NodeGraph g;
  g.add_node(node(1));
  // The list names "role" twice. The later value "y" wins, which leaves two entries to write.
  g.add_edge(0, 0,
             EdgeData(key("KNOWS"), {{key("role"), Value::string("x")},
                                     {key("since"), Value::int64(1)},
                                     {key("role"), Value::string("y")}}));
  Bytes b = write_body(g, in, true);
  // ... 01 edge slot, 01 present, 00 00, "KNOWS", 2 entries: since = 1, role = "y".
  EXPECT_EQ(to_hex(b), "01 01 02 07 01 41 00 00 01 01 01 00 00 05 4b 4e 4f 57 53 02 "
                       "05 73 69 6e 63 65 01 02 04 72 6f 6c 65 03 01 79");

  StringInterner table;
  NodeGraph back = read_body(b, table);
  const EdgeData* e = back.edge_weight(0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->properties.size(), 2u);
  EXPECT_EQ(*e->property(key("role")), Value::string("y"));
  EXPECT_EQ(*e->property(key("since")), Value::int64(1));
}

// Columnar writing drops the inline properties of a node but keeps its id, title and type. The
// second node is a columnar record, which holds no id or title of its own here and is written with
// two nulls in both modes.
TEST(GraphBodyTest, ColumnarFlagEmptiesNodePropertiesOnly) {
  StringInterner in = fixture_interner();
  NodeGraph g;
  InlineProps props;
  props.emplace(key("name"), Value::string("n"));
  props.emplace(key("k"), Value::int64(1));
  // The names are inserted before "k", yet the unflagged write below puts "k" first, so the output
  // does not depend on insertion order.
  g.add_node(NodeData::inline_node(Value::int64(1), Value::string("t"), key("A"), props));
  g.add_node(NodeData::columnar(key("A"), 0));

  EXPECT_EQ(to_hex(write_body(g, in, true)),
            "02 01 02 03 01 74 01 41 00 07 07 01 41 00 00 01 00");
  // Without the flag the inline entries are written in key order; a columnar record writes none.
  ASSERT_LT(key("k").value, key("name").value);
  EXPECT_EQ(to_hex(write_body(g, in, false)),
            "02 01 02 03 01 74 01 41 02 01 6b 01 02 04 6e 61 6d 65 03 01 6e "
            "07 07 01 41 00 00 01 00");
  // The flag is cleared when its guard ends.
  EXPECT_FALSE(serialize_columnar());
}

// Compares a graph with its reloaded copy slot by slot, then appends to the copy to see which
// vacant slots it hands out. The body stores neither the edge lists nor the order of removals, so
// the reader has to rebuild both from slot positions.
TEST(GraphBodyTest, RoundTripKeepsSlotsRecordsReuseOrderAndEdgeLists) {
  StringInterner in = fixture_interner();
  NodeGraph g;
  for (int i = 0; i < 9; ++i) {
    InlineProps props;
    // Even nodes get a property and odd ones do not, so both shapes of record are covered.
    if (i % 2 == 0) props.emplace(key("k"), Value::int64(i));
    g.add_node(NodeData::inline_node(Value::string(fmt::format("id{}", i)),
                                     Value::string(fmt::format("title {}", i)),
                                     key(i % 3 ? "Person" : "B"), props));
  }
  // Both nodes go before any edge is added, and the pairs below avoid slots 3 and 7.
  g.remove_node(3);
  g.remove_node(7);
  std::vector<std::uint32_t> e;
  const std::pair<std::uint32_t, std::uint32_t> pairs[] = {{0, 1}, {1, 2}, {2, 4}, {0, 5},
                                                           {4, 5}, {0, 8}, {8, 0}};
  // The edges take slots 0 to 6 in this order, and the self-loop takes 7. As no slot is reused,
  // newest first is the same as highest slot first, an order the reader can restore.
  for (auto [s, t] : pairs)
    e.push_back(g.add_edge(s, t, EdgeData(key("KNOWS"), {{key("since"), Value::int64(s)}})));
  g.add_edge(5, 5, EdgeData(key("KNOWS")));  // a self-loop
  // Leaves vacant slots 1 and 4 with live edges above them, so all eight slots are written. Node 4
  // loses its only outgoing edge, and node 5 keeps incoming edges 7 and 3.
  g.remove_edge(e[1]);
  g.remove_edge(e[4]);

  StringInterner table;
  NodeGraph back = read_body(write_body(g, in, false), table);
  ASSERT_EQ(back.node_slot_count(), g.node_slot_count());
  ASSERT_EQ(back.edge_slot_count(), g.edge_slot_count());
  EXPECT_EQ(back.node_count(), g.node_count());
  EXPECT_EQ(back.edge_count(), g.edge_count());
  for (std::uint32_t i = 0; i < g.node_slot_count(); ++i) {
    ASSERT_EQ(back.contains_node(i), g.contains_node(i)) << i;
    // A vacant slot has no weight to dereference, so only its vacancy is compared.
    if (!g.contains_node(i)) continue;
    EXPECT_EQ(*back.node_weight(i), *g.node_weight(i)) << i;
    for (Direction d : {Direction::Outgoing, Direction::Incoming})
      EXPECT_EQ(walk(back, i, d), walk(g, i, d)) << i;
  }
  for (std::uint32_t x = 0; x < g.edge_slot_count(); ++x) {
    ASSERT_EQ(back.contains_edge(x), g.contains_edge(x)) << x;
    if (!g.contains_edge(x)) continue;
    EXPECT_EQ(*back.edge_weight(x), *g.edge_weight(x));
    EXPECT_EQ(back.edge_endpoints(x), g.edge_endpoints(x));
  }
  // Each of these names is used by a surviving record, so reading must have put it in the table.
  for (const char* n : {"B", "Person", "KNOWS", "since", "k"}) EXPECT_NE(table.find(key(n)), nullptr);
  // Vacant slots are reused highest first, edges and nodes alike.
  EXPECT_EQ(back.add_node(node(0)), 7u);
  EXPECT_EQ(back.add_node(node(0)), 3u);
  // Both vacant slots are used up by now, so the next node goes to the end, after slots 0 to 8.
  EXPECT_EQ(back.add_node(node(0)), 9u);
  EXPECT_EQ(back.add_edge(0, 0, EdgeData(key("KNOWS"))), 4u);
  EXPECT_EQ(back.add_edge(0, 0, EdgeData(key("KNOWS"))), 1u);
}

// The bytes are written by hand because the writer leaves out holes at the end, while the reader
// has to accept them. In the first case one record and holes 0 and 2 make three slots, with the
// record in slot 1.
TEST(GraphBodyTest, ReaderBuildsSlotsFromHoles) {
  struct Case {
    const char* body;
    std::vector<bool> occupied;
    std::vector<std::uint32_t> reuse;  // indices of the next appended nodes
  };
  // Node record (Null, Null, "A", {}) = 07 07 01 41 00.
  const Case cases[] = {
      {"01 07 07 01 41 00 02 00 02 01 00", {false, true, false}, {2, 0, 3}},
      {"02 07 07 01 41 00 07 07 01 41 00 02 00 03 01 00", {false, true, true, false}, {3, 0, 4}},
      {"06 07 07 01 41 00 07 07 01 41 00 07 07 01 41 00 07 07 01 41 00 07 07 01 41 00 "
       "07 07 01 41 00 02 03 07 01 00",
       {true, true, true, false, true, true, true, false}, {7, 3, 8}},
  };
  for (const Case& c : cases) {
    StringInterner table;
    NodeGraph g = read_body(hex(c.body), table);
    ASSERT_EQ(g.node_slot_count(), c.occupied.size()) << c.body;
    for (std::uint32_t i = 0; i < c.occupied.size(); ++i)
      EXPECT_EQ(g.contains_node(i), c.occupied[i]) << c.body << " slot " << i;
    // Every append takes a slot, so the order of the list matters: the vacant slots from the
    // highest down, then the first index past the end.
    for (std::uint32_t want : c.reuse) EXPECT_EQ(g.add_node(node(0)), want) << c.body;
  }
}

// Runs of records a columnar save writes (null id, null title, the type of the record before,
// no property) beside records that only look like them: each reads as the bytes say.
TEST(GraphBodyTest, ReaderTellsPlainColumnarRecordsFromLookAlikes) {
  struct Want {
    Value id;
    Value title;
    const char* type;
    std::optional<std::int64_t> k;  // the one inline property, when there is one
  };
  struct Case {
    const char* what;
    const char* records;  // the node count, then the records
    std::vector<Want> nodes;
  };
  const Value null = Value::null();
  // Each look-alike differs from its predecessor at one point: a property count of 1, an id or
  // title that is not null, a longer or different type name, or null spelled 87 00, a two-byte
  // varint for 7. In the prefix case the third record returns to "A" after "AA", so the type to
  // compare with must follow the last record.
  const Case cases[] = {
      {"a run of one type", "03 07 07 01 41 00 07 07 01 41 00 07 07 01 41 00",
       {{null, null, "A", {}}, {null, null, "A", {}}, {null, null, "A", {}}}},
      {"the same type with a property", "02 07 07 01 41 00 07 07 01 41 01 01 6b 01 06",
       {{null, null, "A", {}}, {null, null, "A", 3}}},
      {"an id, then a title", "03 07 07 01 41 00 01 04 07 01 41 00 07 03 01 74 01 41 00",
       {{null, null, "A", {}}, {Value::int64(2), null, "A", {}},
        {null, Value::string("t"), "A", {}}}},
      {"a type whose name starts with the last one",
       "03 07 07 01 41 00 07 07 02 41 41 00 07 07 01 41 00",
       {{null, null, "A", {}}, {null, null, "AA", {}}, {null, null, "A", {}}}},
      {"another type of the same length", "02 07 07 01 41 00 07 07 01 42 00",
       {{null, null, "A", {}}, {null, null, "B", {}}}},
      {"a null written in two bytes", "02 07 07 01 41 00 87 00 07 01 41 00",
       {{null, null, "A", {}}, {null, null, "A", {}}}},
  };
  for (const Case& c : cases) {
    StringInterner table;
    // The added tail closes the body: no holes, directed, no edges.
    NodeGraph g = read_body(hex(std::string(c.records) + " 00 01 00"), table);
    ASSERT_EQ(g.node_slot_count(), c.nodes.size()) << c.what;
    for (std::uint32_t i = 0; i < c.nodes.size(); ++i) {
      const NodeData& got = *g.node_weight(i);
      const Want& want = c.nodes[i];
      EXPECT_EQ(got.id, want.id) << c.what << " node " << i;
      EXPECT_EQ(got.title, want.title) << c.what << " node " << i;
      EXPECT_EQ(got.node_type, key(want.type)) << c.what << " node " << i;
      const InlineProps* props = got.inline_props();
      // A record without properties may come back with no property map or with an empty one, and
      // both are accepted.
      if (want.k) {
        ASSERT_NE(props, nullptr) << c.what << " node " << i;
        EXPECT_EQ(props->size(), 1u) << c.what;
        EXPECT_EQ(props->at(key("k")), Value::int64(*want.k)) << c.what << " node " << i;
      } else {
        EXPECT_TRUE(props == nullptr || props->empty()) << c.what << " node " << i;
      }
    }
  }
  // A record cut short after a type name it repeats is refused, not read past the end.
  for (const char* body : {"02 07 07 01 41 00 07 07 01 41", "02 07 07 01 41 00 07 07 01"}) {
    StringInterner table;
    try {
      read_body(hex(body), table);
      ADD_FAILURE() << body << " was read";
    } catch (const binary_codec::BinaryCodecError& e) {
      EXPECT_NE(std::string(e.what()).find("end of buffer"), std::string::npos) << e.what();
    }
  }
}

TEST(GraphBodyTest, ReaderLinksEdgesNewestFirstAndKeepsLastRepeatedProperty) {
  // One node whose properties name k twice (1, then 2); two edges 0 -> 0.
  Bytes b = hex("01 07 07 01 41 02 01 6b 01 02 01 6b 01 04 00 01 02 "
                "01 00 00 01 42 00 01 00 00 01 42 00");
  StringInterner table;
  NodeGraph g = read_body(b, table);
  EXPECT_EQ(g.node_weight(0)->inline_props()->at(key("k")), Value::int64(2));
  // Both edges are self-loops on node 0, so each sits in both lists, and the later slot 1 must be
  // at the head of each.
  EXPECT_EQ(walk(g, 0, Direction::Outgoing), (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(walk(g, 0, Direction::Incoming), (std::vector<std::uint32_t>{1, 0}));
}

TEST(GraphBodyTest, NameTableRefusesASecondNameUnderOneKey) {
  StringInterner table;
  // Puts a wrong name under the hash of "A". Reading the real "A" then finds its key taken by
  // another name and has to fail, or two names would share one key.
  ASSERT_FALSE(table.try_intern(key("A"), "not A"));
  Bytes b = hex("01 41");
  DeserializeInternerGuard bind(table);
  Reader r(b);
  try {
    deserialize_interned_key(r);
    FAIL() << "accepted";
  } catch (const CompactError& e) {
    EXPECT_EQ(e.kind(), CompactErrorKind::ReadCustom);
  }
}

TEST(GraphBodyTest, UnboundNamesAreOnlyHashed) {
  // Makes sure that no table is bound here. The key must then come from hashing the name read,
  // with nowhere to record it.
  ASSERT_EQ(deserialize_interner(), nullptr);
  Bytes b = hex("01 41");
  Reader r(b);
  EXPECT_EQ(deserialize_interned_key(r), key("A"));
}

TEST(GraphBodyTest, WritingWithoutAnInternerIsABug) {
  NodeGraph g;
  g.add_node(node(1));
  Bytes out;
  // No interner is bound for this call. In the second one below an interner is bound, but it knows
  // "B" and not the "A" of the node, which must fail in the same way.
  EXPECT_THROW(GraphBody::write_binary(g, out), InternalError);
  StringInterner partial;
  partial.intern("B");
  SerializeInternerGuard bind(partial);
  EXPECT_THROW(GraphBody::write_binary(g, out), InternalError);
}

TEST(GraphBodyTest, StringListReservesOnlyWhatTheBytesCanHold) {
  Bytes ok = hex("02 01 61 00");
  Reader r(ok);
  EXPECT_EQ(binary_codec::read_string_list(r), (std::vector<std::string>{"a", ""}));
  // The first ten bytes are a varint for 2^64 - 1 strings, with two bytes left to hold them.
  // Reserving by that count would fail in the allocator, so the expected CompactError shows that
  // the count is checked against the input.
  Bytes huge = hex("ff ff ff ff ff ff ff ff ff 01 01 61");
  Reader h(huge);
  EXPECT_THROW(binary_codec::read_string_list(h), CompactError);
}

}  // namespace
}  // namespace tovlex
