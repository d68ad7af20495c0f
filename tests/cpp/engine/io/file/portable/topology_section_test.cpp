/*
 * Checks that a graph's topology encodes to repeatable bytes, loads back through a section cursor
 * and is refused with a precise message when damaged. A fixture builds a graph with vacant slots;
 * tests encode it with its interner and read it back with load_topology, or hand raw hex payloads
 * to decode_topology_payload. Encoding and decoding bind an interner in state that outlives the
 * call's arguments, so the tests also check that the binding is gone after success and after
 * failure.
 */
#include "test_support/engine_error.h"
#include "engine/io/file/portable/topology_section.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/formats/codec/compact.h"
#include "engine/io/file/portable/graph_body.h"
#include "engine/util/error.h"

namespace tovlex::graph_file {
namespace topology_section_test {

using binary_codec::CompactErrorKind;
using binary_codec::compact_error_text;

Bytes hex(std::string_view s) { return test_support::hex_bytes(s); }

using test_support::engine_error;

// The key comes from the name alone, with no interner involved, so a name that must be resolved
// later has to be interned separately.
InternedKey key(std::string_view name) { return InternedKey::from_name(name); }

// A graph with a vacant node slot, a vacant edge slot, titles, two types and edge properties.
struct Fixture {
  StringInterner interner;
  NodeGraph graph;

  Fixture() {
    // The keys used below do not register their names in this interner. The load test expects to
    // get back exactly these six names.
    for (const char* n : {"Person", "City", "LIVES_IN", "KNOWS", "since", "role"})
      interner.intern(n);
    for (int i = 0; i < 4; ++i)
      graph.add_node(NodeData::inline_node(Value::int64(i), Value::string(fmt::format("n{}", i)),
                                           key(i == 3 ? "City" : "Person")));
    // Edges take slots 0, 1 and 2 in the order they are added. The two edges between nodes 2 and 3
    // are parallel and differ only in type.
    graph.add_edge(0, 2, EdgeData(key("KNOWS"), {{key("role"), Value::string("friend")},
                                                 {key("since"), Value::int64(2020)}}));
    graph.add_edge(2, 3, EdgeData(key("KNOWS")));
    graph.add_edge(2, 3, EdgeData(key("LIVES_IN")));
    // Removal keeps the other indices in place: nodes 0, 2 and 3 and edges 0 and 2 remain, while
    // slot 1 of each kind stays vacant. Node 1 has no edges, so removing it takes no edge with it.
    graph.remove_edge(1);
    graph.remove_node(1);
  }
};

std::string decode_failure(const Bytes& payload) {
  return engine_error([&] { decode_topology_payload(payload); }).message();
}

TEST(TopologySectionTest, SameGraphGivesSameBytes) {
  Fixture a;
  Fixture b;
  // The same edge with its properties set in the other order.
  b.graph.edge_weight_mut(0)->properties = {{key("since"), Value::int64(2020)},
                                            {key("role"), Value::string("friend")}};
  const Bytes first = encode_topology_section(a.graph, a.interner);
  EXPECT_EQ(first, encode_topology_section(a.graph, a.interner));
  EXPECT_EQ(first, encode_topology_section(b.graph, b.interner));
  // The bindings are gone afterwards.
  EXPECT_EQ(serialize_interner(), nullptr);
  EXPECT_FALSE(serialize_columnar());
}

TEST(TopologySectionTest, LoadsThroughTheCursorWithNamesAndLaterSectionSizes) {
  Fixture f;
  const Bytes section = encode_topology_section(f.graph, f.interner);
  Bytes file = hex("aa bb cc");  // stands for the header and head
  file.insert(file.end(), section.begin(), section.end());
  // A byte after the section shows that the loader stops at the recorded size: the cursor must end
  // at 3 plus the section size, not at the end of the file.
  file.push_back(0x77);  // the next section

  FileMetadata meta;
  meta.topology_compressed_size = section.size();
  meta.column_sections.push_back(PortableColumnSection{"Person", 9, 2, {}});
  // Sizes are given for just two of the named sections, so the array checked below also shows that
  // the rest read as 0 and that each size lands in its own position, 5 at index 2 and 8 at index
  // 7.
  set_named_section_size(meta, NamedSection::Timeseries, 5);
  set_named_section_size(meta, NamedSection::EdgeTextIndex, 8);
  SectionCursor::DigestMap digests{{"topology", section_crc32(section)}};
  SectionCursor cursor(file, 3, digests);

  LoadedTopology loaded = load_topology(cursor, meta);
  EXPECT_EQ(cursor.offset(), 3 + section.size());
  EXPECT_EQ(loaded.column_sections, meta.column_sections);
  EXPECT_EQ(loaded.later_section_sizes,
            (std::array<std::uint64_t, kNamedSectionCount>{0, 0, 5, 0, 0, 0, 0, 8}));
  const NodeGraph& g = loaded.topology.backend.graph;
  // The count covers slots, not live nodes, so the vacant slot 1 is included and node 3 keeps its
  // index.
  EXPECT_EQ(g.node_slot_count(), 4u);
  EXPECT_FALSE(g.contains_node(1));
  EXPECT_EQ(g.node_weight(3)->title, Value::string("n3"));
  EXPECT_EQ(g.node_weight(3)->node_type, key("City"));
  // Node properties travel elsewhere; the loaded records are inline and empty.
  EXPECT_TRUE(g.node_weight(0)->inline_props()->empty());
  const EdgeData* e = g.edge_weight(0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->connection_type, key("KNOWS"));
  EXPECT_EQ(e->properties.size(), 2u);
  EXPECT_EQ(*e->property(key("role")), Value::string("friend"));
  EXPECT_EQ(g.edge_endpoints(0), (std::pair<std::uint32_t, std::uint32_t>{0, 2}));
  EXPECT_FALSE(g.contains_edge(1));
  EXPECT_TRUE(loaded.topology.backend.column_stores.empty());
  for (const char* n : {"Person", "City", "LIVES_IN", "KNOWS", "since", "role"})
    EXPECT_EQ(loaded.topology.interner.resolve(key(n)), n);
  EXPECT_EQ(loaded.topology.interner.size(), 6u);
  EXPECT_EQ(deserialize_interner(), nullptr);
}

TEST(TopologySectionTest, CursorRefusalsNameTheTopologySection) {
  Fixture f;
  const Bytes section = encode_topology_section(f.graph, f.interner);
  FileMetadata meta;
  // Claims one byte more than the input holds. No digest is supplied, so the refusal can come only
  // from the length check.
  meta.topology_compressed_size = section.size() + 1;
  SectionCursor short_cursor(section, 0, {});
  EXPECT_EQ(engine_error([&] { load_topology(short_cursor, meta); }).message(),
            fmt::format("file is truncated — topology section needs {} bytes at offset 0",
                        section.size() + 1));

  Bytes damaged = section;
  // One flipped bit keeps the length right, so the read gets as far as the digest check, and CRC32
  // detects every single-bit change. The digest passed below is that of the undamaged bytes.
  damaged[damaged.size() / 2] ^= 0x01;
  meta.topology_compressed_size = section.size();
  SectionCursor cursor(damaged, 0, {{"topology", section_crc32(section)}});
  const std::string msg = engine_error([&] { load_topology(cursor, meta); }).message();
  EXPECT_NE(msg.find("the 'topology' section of this .tvx file is corrupt"), std::string::npos);
  EXPECT_NE(msg.find(fmt::format("recorded 0x{:08x}", section_crc32(section))), std::string::npos);
}

TEST(TopologySectionTest, DamagedPayloadsAreRefusedWithTheirMessages) {
  const std::string decode = "binary deserialization failed: postcard-v1 decode failed: ";
  // The rows with huge counts expect this error too. Nine ff bytes and 01 encode 2^64 - 1, so the
  // decoder must run out of input rather than reserve memory for the claimed count.
  const std::string end = decode + std::string(compact_error_text(CompactErrorKind::UnexpectedEnd));
  const std::string custom = decode + std::string(compact_error_text(CompactErrorKind::ReadCustom));
  // A varint byte carries seven bits. Nine bytes give 63 bits, so the tenth byte of a 64-bit count
  // may be at most 1; four give 28, so the fifth byte of a 32-bit hole index may be at most 0f,
  // and 1f is refused.
  const std::string varint = decode + std::string(compact_error_text(CompactErrorKind::BadVarint));
  struct Case {
    const char* what;
    // Layout: node count, node records, hole count, hole indices, a direction byte that must be 1,
    // edge slot count, then for each slot a presence byte and, if it is 1, source, target, type
    // name and properties.
    const char* payload;
    // The node bound is the number of records plus the number of holes, and holes must rise
    // strictly below it. With four records and two holes the bound is 6, so holes 5 and 3 are both
    // in range and fail only on their order. With one record and hole 0, the record sits in slot
    // 1, so an edge to 0 is refused.
    std::string message;
  };
  // Node record (Null, Null, "A", {}) = 07 07 01 41 00.
  const Case cases[] = {
      {"empty", "", end},
      {"cut inside a node record", "01 07 07 01", end},
      {"huge node count", "ff ff ff ff ff ff ff ff ff 01", end},
      {"huge hole count", "00 ff ff ff ff ff ff ff ff ff 01 00", end},
      {"huge property count", "01 07 07 01 41 ff ff ff ff ff ff ff ff ff 01", end},
      {"huge edge slot count", "00 00 01 ff ff ff ff ff ff ff ff ff 01", end},
      {"count over ten bytes", "80 80 80 80 80 80 80 80 80 80 00", varint},
      {"tenth count byte above 1", "ff ff ff ff ff ff ff ff ff 02", varint},
      {"hole over five bytes", "00 01 ff ff ff ff 1f 01 00", varint},
      {"node type name not UTF-8", "01 07 07 01 ff 00 00 01 00",
       "the topology of this .tvx file holds a node type name that is not UTF-8, "
       "'\xEF\xBF\xBD' (invalid utf-8 sequence of 1 bytes from index 0); this build reads only "
       "UTF-8 type names. Open the file with the release that saved it, give the type a UTF-8 "
       "name and save it again"},
      {"relationship type name not UTF-8", "01 07 07 01 41 00 00 01 01 01 00 00 02 42 c3 00",
       "the topology of this .tvx file holds a relationship type name that is not UTF-8, "
       "'B\xEF\xBF\xBD' (incomplete utf-8 byte sequence from index 1); this build reads only "
       "UTF-8 type names. Open the file with the release that saved it, give the type a UTF-8 "
       "name and save it again"},
      {"undirected", "00 00 00 00", custom},
      {"direction 2", "00 00 02 00", custom},
      {"repeated hole", "00 02 01 01 01 00", custom},
      {"holes 5 then 3", "04 07 07 01 41 00 07 07 01 41 00 07 07 01 41 00 07 07 01 41 00 "
                         "02 05 03 01 00",
       custom},
      {"hole equal to the node bound", "00 01 01 01 00", custom},
      {"edge target equal to the node bound", "01 07 07 01 41 00 00 01 01 01 00 01 01 42 00",
       custom},
      {"edge source equal to the node bound", "01 07 07 01 41 00 00 01 01 01 01 00 01 42 00",
       custom},
      {"edge on a vacant node slot", "01 07 07 01 41 00 01 00 01 01 01 01 00 01 42 00", custom},
      {"vacant edge slots without any node", "00 00 01 01 00", custom},
      {"edge presence byte 2", "00 00 01 01 02",
       decode + std::string(compact_error_text(CompactErrorKind::BadOptionTag))},
      {"one stray byte", "00 00 01 00 00",
       "binary deserialization failed: payload has 1 trailing bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_failure(hex(c.payload)), c.message) << c.what;
    EXPECT_EQ(engine_error([&] { decode_topology_payload(hex(c.payload)); }).io_kind(),
              IoKind::InvalidData)
        << c.what;
    // Checked in each round, because a binding left by a failed decode would carry over into the
    // next case.
    EXPECT_EQ(deserialize_interner(), nullptr) << c.what;
  }
}

TEST(TopologySectionTest, EmptyPayloadLoadsAnEmptyGraph) {
  // The four bytes mean no nodes, no holes, directed and no edge slots.
  DecodedTopology t = decode_topology_payload(hex("00 00 01 00"));
  EXPECT_EQ(t.backend.graph.node_slot_count(), 0u);
  EXPECT_EQ(t.backend.graph.edge_slot_count(), 0u);
  EXPECT_TRUE(t.interner.empty());
}

TEST(TopologySectionTest, EncodingFailureIsReportedAndUnbinds) {
  StringInterner in;
  in.intern("A");
  NodeGraph g;
  // A value nested deeper than any reader accepts cannot be written.
  Value deep = Value::int64(0);
  for (int i = 0; i < 200; ++i) deep = Value::list({deep});
  // The title is null and the type name is interned, which leaves the nested id as the only reason
  // for the encoder to fail.
  g.add_node(NodeData::inline_node(deep, Value::null(), key("A")));
  EngineError e = engine_error([&] { encode_topology_payload(g, in); });
  EXPECT_EQ(e.message(), fmt::format("postcard-v1 encode failed: {}",
                                     compact_error_text(CompactErrorKind::WriteCustom)));
  EXPECT_EQ(serialize_interner(), nullptr);
  EXPECT_FALSE(serialize_columnar());
}

}  // namespace
}  // namespace tovlex::graph_file
