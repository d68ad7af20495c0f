/*
 * Tests how column sections of a portable graph file turn inline node records into rows of
 * per-type column stores, together with the helpers used on the way. Fixture tests build a small
 * graph and matching compressed sections, then run load_column_sections and inspect the graph, the
 * interner and the spill registry it was given. The tests without a fixture compare
 * type_node_lists with lists built by hand, scan hand-written frames for column names, and check
 * the order of declared columns that have no data. The frames come from the put_ helpers, which
 * can write lengths that disagree with the bytes that follow.
 */
#include "test_support/engine_error.h"
#include "engine/io/file/portable/column_sections.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/storage/column_store.h"
#include "engine/io/file/portable/portable_format.h"
#include "engine/io/file/portable/section_io.h"
#include "engine/util/error.h"
#include "engine/util/temp_dir.h"

namespace tovlex::graph_file {
namespace column_sections_test {

using test_support::engine_error;

// Derives a key from the text alone, without an interner, so a test can look up a column whose
// name only the load has interned.
InternedKey key(std::string_view name) { return InternedKey::from_name(name); }

// Integers are laid down low byte first whatever the host's byte order: 0x0102 becomes 02 01.
void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Writes one column record: name and kind, both behind a 16-bit length, then a 64-bit data length
// and the data. The declared `len` and the `actual` number of zero bytes are separate arguments so
// that a record can promise more than it holds, as 9 and 8 do in the truncation case.
void put_record(Bytes& b, std::string_view name, std::string_view kind, std::uint64_t len,
                std::size_t actual) {
  put_u16(b, static_cast<std::uint16_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  put_u16(b, static_cast<std::uint16_t>(kind.size()));
  b.insert(b.end(), kind.begin(), kind.end());
  put_u64(b, len);
  b.insert(b.end(), actual, 0);
}

// Keeps spill directories of the loads in a private place that goes away with the test.
class ColumnSectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value has to be copied before setenv runs, because the pointer from getenv may stop
    // being valid once the environment changes.
    const char* old = std::getenv("TOVLEX_TMPDIR");
    if (old) saved_ = old;
    // Tells an unset variable from one set to an empty string, so that TearDown can unset the
    // first and restore the second.
    had_ = old != nullptr;
    ::setenv("TOVLEX_TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_)
      ::setenv("TOVLEX_TMPDIR", saved_.c_str(), 1);
    else
      ::unsetenv("TOVLEX_TMPDIR");
  }

  // Four Person nodes in slots 0, 2, 3, 4 (slot 1 vacant) and one City node in slot 5.
  MemoryGraph backend() {
    NodeGraph g;
    for (int i = 0; i < 6; ++i)
      g.add_node(NodeData::inline_node(Value::int64(i), Value::string(fmt::format("t{}", i)),
                                       key(i == 5 ? "City" : "Person")));
    // Removing after all six are added leaves a hole in the middle, so from slot 2 on a node's
    // slot and its row differ.
    g.remove_node(1);
    return MemoryGraph::from_graph(std::move(g));
  }

  // A Person store of four rows with the columns age and name, as a save packs it.
  Bytes person_section(std::uint32_t rows = 4) {
    // The key order given here is the record order of the packed section, which the tests expect
    // to find again after the load.
    Arc<ColumnKeyMap> layout = make_arc<ColumnKeyMap>(
        column_store::intern_key_list(std::vector<InternedKey>{key("age"), key("name")}));
    ColumnStore store = ColumnStore::register_columns(
        layout, ColumnKindMap{{"age", "int64"}, {"name", "string"}}, interner);
    for (std::uint32_t r = 0; r < rows; ++r) {
      // Ids start at 100 while the inline nodes count from 0, and ages start at 20, so a value
      // read back shows which row it came from: age 21 is row 1.
      store.push_id(Value::int64(100 + r));
      store.push_title(Value::string(fmt::format("title {}", r)));
      const KeyValue cells[] = {{key("age"), Value::int64(20 + r)},
                                {key("name"), Value::string(fmt::format("p{}", r))}};
      store.push_row(cells);
    }
    return compress_section(store.to_packed_section(interner, true));
  }

  // Entry i must describe sections[i]: the bytes are joined without separators, and only the
  // compressed size in an entry tells where one section stops. The fixture's interner and registry
  // are passed on, so a test can look at them after the call.
  void load(MemoryGraph& g, std::vector<PortableColumnSection> entries,
            const std::vector<Bytes>& sections) {
    Bytes file;
    for (const Bytes& s : sections) file.insert(file.end(), s.begin(), s.end());
    SectionCursor cursor(file, 0, {});
    load_column_sections(g, type_node_lists(g), {interner, metadata, registry}, cursor, entries);
  }

  TempDir tmp_{"h24_columns_"};
  std::string saved_;
  bool had_ = false;
  // "zip" is left out on purpose. One test checks that the load interns it, and another binds its
  // key to different text first.
  StringInterner interner = [] {
    StringInterner in;
    for (const char* n : {"Person", "City", "age", "name"}) in.intern(n);
    return in;
  }();
  NodeTypeMetadata metadata;
  SpillDirList registry;
};

// Rows are dense while slots are not: the four Person nodes in slots 0, 2, 3 and 4 become rows 0
// to 3, so slot 2 is row 1 and has age 21.
TEST_F(ColumnSectionsTest, NodesBecomeRowsOfTheirTypeInSlotOrder) {
  MemoryGraph g = backend();
  Bytes section = person_section();
  // The declared columns overlap the packed ones only in part: "age" is in both, "name" only in
  // the data and "zip" only in the declaration. The store must end up with all three.
  load(g, {PortableColumnSection{"Person", section.size(), 4, {{"zip", "string"}, {"age", "int64"}}}},
       {section});

  ASSERT_EQ(g.column_stores.size(), 1u);
  const ColumnStore& store = *g.column_stores.at(key("Person"));
  // Packed columns keep their record order; a declared column without data follows.
  EXPECT_EQ(store.key_map->keys(), (std::vector<InternedKey>{key("age"), key("name"), key("zip")}));
  EXPECT_EQ(interner.resolve(key("zip")), "zip");
  const std::uint32_t slots[] = {0, 2, 3, 4};
  for (std::uint32_t row = 0; row < 4; ++row) {
    const NodeData* n = g.graph.node_weight(slots[row]);
    ASSERT_TRUE(n->is_columnar());
    EXPECT_EQ(n->row(), row);
    // The store holds ids and titles, so the records let go of theirs.
    EXPECT_TRUE(n->id.is_null());
    EXPECT_TRUE(n->title.is_null());
    EXPECT_EQ(store.get(row, key("age")).to_value(), Value::int64(20 + row));
  }
  // A type without a section keeps its inline record.
  EXPECT_FALSE(g.graph.node_weight(5)->is_columnar());
  EXPECT_EQ(g.graph.node_weight(5)->id, Value::int64(5));
  // The load's spill directory belongs to the graph now.
  ASSERT_EQ(registry.paths().size(), 1u);
  // The parent directory shows that TOVLEX_TMPDIR was honoured. In the next check rfind with
  // position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(std::filesystem::path(registry.paths()[0]).parent_path(),
            std::filesystem::path(tmp_.path()));
  EXPECT_EQ(std::filesystem::path(registry.paths()[0]).filename().string().rfind("tovlex_portable_", 0),
            0u);
}

// The number in the subdirectory's name is the index of the entry in the section list: Person is
// entry 0 and City entry 1, so the spilled City column lies in type_1.
TEST_F(ColumnSectionsTest, LargeColumnsSpillIntoTheTypesSubdirectory) {
  constexpr std::uint32_t kRows = 40000;  // 320,000 bytes of int64 values
  NodeGraph ng;
  // The nodes carry null ids and titles, and the store below gets none either, so its section is
  // packed with false where person_section passes true.
  for (std::uint32_t i = 0; i < kRows; ++i)
    ng.add_node(NodeData::inline_node(Value::null(), Value::null(), key("City")));
  MemoryGraph g = MemoryGraph::from_graph(std::move(ng));
  Arc<ColumnKeyMap> layout = make_arc<ColumnKeyMap>(
      column_store::intern_key_list(std::vector<InternedKey>{key("age")}));
  ColumnStore store =
      ColumnStore::register_columns(layout, ColumnKindMap{{"age", "int64"}}, interner);
  for (std::uint32_t r = 0; r < kRows; ++r) {
    // Widening before the multiplication keeps the product in 64 bits. The last row holds 39999 *
    // 7919 = 316752081, which is read back below.
    const KeyValue cell[] = {{key("age"), Value::int64(static_cast<std::int64_t>(r) * 7919)}};
    store.push_row(cell);
  }
  Bytes section = compress_section(store.to_packed_section(interner, false));
  // The graph has no Person nodes, so a section of zero rows agrees with the topology and must
  // load. Having nothing to spill, it leaves no type_0 behind.
  Bytes empty_person = person_section(0);
  load(g,
       {PortableColumnSection{"Person", empty_person.size(), 0, {}},
        PortableColumnSection{"City", section.size(), kRows, {}}},
       {empty_person, section});
  ASSERT_EQ(registry.paths().size(), 1u);
  const std::filesystem::path type_dir = std::filesystem::path(registry.paths()[0]) / "type_1";
  EXPECT_TRUE(std::filesystem::is_directory(type_dir));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(registry.paths()[0]) / "type_0"));
  EXPECT_EQ(g.column_stores.at(key("City"))->get(kRows - 1, key("age")).to_value(),
            Value::int64(static_cast<std::int64_t>(kRows - 1) * 7919));
  EXPECT_EQ(g.graph.node_weight(kRows - 1)->row(), kRows - 1);
}

// The spill directory is made on demand: without entries nothing is registered and the temporary
// directory stays empty.
TEST_F(ColumnSectionsTest, NoSectionsMakeNoDirectory) {
  MemoryGraph g = backend();
  load(g, {}, {});
  EXPECT_TRUE(registry.paths().empty());
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

// The first section is good and only the second fails, so nodes that are still inline afterwards
// prove that records are switched after all sections have been checked, not one section at a time.
TEST_F(ColumnSectionsTest, RowCountMustMatchTheTopologyAndNothingIsSwitchedOnFailure) {
  MemoryGraph g = backend();
  Bytes good = person_section();
  Bytes five = person_section(5);
  EngineError e = engine_error([&] {
    load(g,
         {PortableColumnSection{"Person", good.size(), 4, {}},
          PortableColumnSection{"Person", five.size(), 5, {}}},
         {good, five});
  });
  EXPECT_EQ(e.message(), "column section 1 for 'Person' declares 5 rows; topology has 4");
  EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
  for (std::uint32_t i : {0u, 2u, 3u, 4u}) EXPECT_FALSE(g.graph.node_weight(i)->is_columnar());

  MemoryGraph h = backend();
  // The row count is compared for a type the topology does not know as well: it counts as 0 nodes,
  // so one declared row is already too many.
  Bytes city = person_section(1);
  EXPECT_EQ(engine_error([&] {
              load(h, {PortableColumnSection{"Nowhere", city.size(), 1, {}}}, {city});
            }).message(),
            "column section 0 for 'Nowhere' declares 1 rows; topology has 0");
}

TEST_F(ColumnSectionsTest, NameCollisionIsInvalidData) {
  MemoryGraph g = backend();
  // A copy is spoiled rather than the fixture's interner. Since load always passes the fixture's
  // own, this test calls load_column_sections directly.
  StringInterner clashing = interner;
  // Another name already holds the key of "zip".
  ASSERT_FALSE(clashing.try_intern(key("zip"), "not zip"));
  Bytes section = person_section();
  Bytes file = section;
  SectionCursor cursor(file, 0, {});
  const PortableColumnSection entry{"Person", section.size(), 4, {{"zip", "string"}}};
  EngineError e = engine_error([&] {
    load_column_sections(g, type_node_lists(g), {clashing, metadata, registry}, cursor,
                         std::span(&entry, 1));
  });
  EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
  EXPECT_NE(e.message().find("conflicts with 'zip'"), std::string::npos) << e.message();
}

// Compares the lists with ones gathered by a plain loop over the slots. Results joined from chunks
// in the wrong order, or a type missed because it first appears in a late chunk, would show as a
// difference.
TEST(TypeNodeListsTest, ListsAreAscendingPerTypeAcrossChunksOfTheSlots) {
  // Layouts over enough slots to be listed in chunks: one type, long runs, a type on every other
  // slot, and types that start late; every third slot of a stretch left vacant.
  struct Case {
    const char* name;
    std::size_t slots;
    std::function<const char*(std::size_t)> type_of;
  } cases[] = {
      {"one type", 200000, [](std::size_t) { return "A"; }},
      {"long runs", 300000, [](std::size_t i) { return (i / 70000) % 2 ? "B" : "A"; }},
      {"alternating", 140000, [](std::size_t i) { return i % 2 ? "B" : "A"; }},
      {"late types", 200000,
       [](std::size_t i) { return i < 150000 ? "A" : (i % 5 == 0 ? "C" : "B"); }},
      {"few slots", 5, [](std::size_t i) { return i == 3 ? "B" : "A"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeGraph g;
    for (std::size_t i = 0; i < c.slots; ++i)
      g.add_node(NodeData::inline_node(Value::int64(static_cast<std::int64_t>(i)), Value::null(),
                                       key(c.type_of(i))));
    std::map<std::string, std::vector<std::uint32_t>> expected;
    for (std::size_t i = 0; i < c.slots; ++i) {
      // Removes 60000, 60003 and so on up to 79998, which are 6667 slots. The case with five slots
      // never reaches this range and stays without holes.
      if (i >= 60000 && i < 80000 && i % 3 == 0) {
        g.remove_node(static_cast<std::uint32_t>(i));
        continue;
      }
      expected[c.type_of(i)].push_back(static_cast<std::uint32_t>(i));
    }
    const TypeNodeLists lists = type_node_lists(MemoryGraph::from_graph(std::move(g)));
    // Equal sizes, together with the lookups below, rule out an extra type that the lists might
    // hold.
    ASSERT_EQ(lists.size(), expected.size());
    for (const auto& [type, nodes] : expected) {
      SCOPED_TRACE(type);
      ASSERT_TRUE(lists.contains(key(type)));
      EXPECT_EQ(lists.at(key(type)), nodes);
    }
  }
}

TEST(PackedColumnFrameTest, ScanRefusesDamagedFrames) {
  struct Case {
    const char* what;
    Bytes payload;
    std::string message;
    IoKind kind;
  };
  // The count is written as given and not derived from the records, so a frame can announce a
  // column and then end.
  auto frame = [](std::uint32_t count, auto&& records) {
    Bytes b;
    put_u32(b, count);
    records(b);
    return b;
  };
  Bytes bad_name;
  put_u32(bad_name, 1);
  put_u16(bad_name, 3);
  // 0xff can start no UTF-8 sequence, so the name is invalid at index 1 even though a valid byte
  // follows.
  bad_name.insert(bad_name.end(), {'a', 0xff, 'b'});
  Bytes cut_name;
  put_u32(cut_name, 1);
  put_u16(cut_name, 2);
  // 0xc3 opens a two-byte sequence and the name ends right there, which is reported as incomplete
  // and not as invalid.
  cut_name.insert(cut_name.end(), {'a', 0xc3});
  // In the last case the data would start at 4 + 2 + 3 + 2 + 5 + 8 = 24, and adding the declared
  // 2^64 - 5 passes the 64-bit range. It must be refused as an overflow, since a wrapped end of 19
  // would look as if it lay inside the frame.
  const Case cases[] = {
      {"three bytes", Bytes{0, 0, 0}, "failed to fill whole buffer", IoKind::UnexpectedEof},
      {"too many columns", frame(1000001, [](Bytes&) {}),
       "packed column store declares too many columns", IoKind::InvalidData},
      {"record header cut", frame(1, [](Bytes& b) { put_u16(b, 4); }),
       "failed to fill whole buffer", IoKind::UnexpectedEof},
      {"invalid name", bad_name, "invalid column name: invalid utf-8 sequence of 1 bytes from index 1",
       IoKind::InvalidData},
      {"incomplete name", cut_name,
       "invalid column name: incomplete utf-8 byte sequence from index 1", IoKind::InvalidData},
      {"data past the end", frame(1, [](Bytes& b) { put_record(b, "age", "int64", 9, 8); }),
       "packed column 'age' is truncated", IoKind::InvalidData},
      {"length overflows", frame(1, [](Bytes& b) { put_record(b, "age", "int64", ~0ull - 4, 0); }),
       "packed column offset overflow", IoKind::InvalidData},
  };
  for (const Case& c : cases) {
    EngineError e = engine_error([&] { scan_packed_column_names(c.payload); });
    EXPECT_EQ(e.message(), c.message) << c.what;
    EXPECT_EQ(e.io_kind(), c.kind) << c.what;
  }
}

// The id and title records are stepped over by their lengths but not listed, as they are not
// property columns.
TEST(PackedColumnFrameTest, ScanListsPropertyColumnsInRecordOrder) {
  Bytes b;
  put_u32(b, 4);
  put_record(b, "__id__", "int64", 0, 0);
  put_record(b, "name", "string", 2, 2);
  put_record(b, "__title__", "string", 0, 0);
  put_record(b, "age", "int64", 0, 0);
  b.push_back(0x55);  // bytes after the last record are not looked at
  EXPECT_EQ(scan_packed_column_names(b), (std::vector<std::string>{"name", "age"}));
  // A count of exactly 1000000 passes the limit, so the scan goes on and fails for want of the
  // first record instead.
  Bytes limit;
  put_u32(limit, 1000000);
  EXPECT_EQ(engine_error([&] { scan_packed_column_names(limit); }).message(),
            "failed to fill whole buffer");
}

// Byte order puts "Zip" (0x5a) before "a" (0x61), and the name starting with 0xc3 last. Comparing
// bytes as signed values would move that one to the front.
TEST(PackedColumnFrameTest, AbsentDeclaredColumnsAreSortedByBytes) {
  const TextMap declared{{"b", "int64"}, {"Zip", "string"}, {"a", "int64"}, {"\xc3\xa9", "string"}};
  EXPECT_EQ(absent_declared_columns(declared, {}),
            (std::vector<std::string>{"Zip", "a", "b", "\xc3\xa9"}));
  EXPECT_EQ(absent_declared_columns(declared, {"a", "Zip"}),
            (std::vector<std::string>{"b", "\xc3\xa9"}));
}

}  // namespace
}  // namespace tovlex::graph_file
