/*
 * Checks the packed section format of ColumnStore in both directions, with to_packed_section
 * writing and read_packed_section reading. Small helpers assemble sections byte by byte, so tests
 * can compare exact output and also build damaged input that the writer would not produce. A
 * section is a record count followed by records, each holding a name, an encoding tag, a payload
 * length and the payload. The larger tests fill one store with many kinds of cell, send it through
 * the format on the heap and through spill files, and then damage its bytes to show that the
 * reader either accepts them or throws EngineError.
 */
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/storage/column_store.h"
#include "engine/formats/codec/value_binary.h"
#include "engine/util/temp_dir.h"

namespace tovlex {
namespace column_section_test {

namespace fs = std::filesystem;
using binary_codec::Bytes;

// Appends the bytes of v as they lie in memory, which is the section's little-endian order on a
// little-endian host. The type argument fixes the width, so callers name it explicitly.
template <class T>
void put(Bytes& out, T v) {
  std::uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.insert(out.end(), b, b + sizeof(T));
}

// Builds one record: a 16-bit name length and the name, a 16-bit tag length and the tag, a 64-bit
// payload length and the payload. Passing len writes a length that disagrees with the payload,
// which the overflow and truncation cases rely on.
Bytes record(std::string_view name, std::string_view enc, const Bytes& payload,
             std::optional<std::uint64_t> len = std::nullopt) {
  Bytes out;
  put<std::uint16_t>(out, static_cast<std::uint16_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  put<std::uint16_t>(out, static_cast<std::uint16_t>(enc.size()));
  out.insert(out.end(), enc.begin(), enc.end());
  put<std::uint64_t>(out, len.value_or(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The count is written as given and not taken from the records, so a test can announce more
// columns than follow.
Bytes section(std::uint32_t count, std::initializer_list<Bytes> records) {
  Bytes out;
  put<std::uint32_t>(out, count);
  for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// T has to be named at the call, because it decides how many bytes each number takes:
// le<std::int64_t>({7, 8}) gives 16.
template <class T>
Bytes le(std::initializer_list<T> values) {
  Bytes out;
  for (T v : values) put<T>(out, v);
  return out;
}

// A string column holds one 64-bit offset more than it has rows, then the text bytes, then one
// null flag per row. For one row holding "a" that is the offsets 0 and 1, the byte 'a' and a flag.
Bytes string_payload(std::initializer_list<std::uint64_t> offsets, const Bytes& rest) {
  return cat({le<std::uint64_t>(offsets), rest});
}

// Each test gets a fresh fixture object, so names interned while reading one section do not carry
// over to another test.
class ColumnSection : public ::testing::Test {
 protected:
  ColumnSection() {
    // The writer puts names, not keys, into the section and is handed this interner to turn one
    // into the other, so the property names used by the stores are registered up front.
    for (const char* n : {"age", "name", "score", "uid", "flag", "day", "misc", "rare"})
      interner.intern(n);
  }
  Arc<ColumnKeyMap> layout_of(std::initializer_list<const char*> names) {
    std::vector<InternedKey> keys;
    for (const char* n : names) keys.push_back(InternedKey::from_name(n));
    return make_arc<ColumnKeyMap>(column_store::intern_key_list(keys));
  }
  // With spill left empty, the columns stay on the heap. The row count is an argument because the
  // section does not carry it, and the reader checks payload sizes against it.
  ColumnStore read(const Bytes& s, std::uint32_t rows, const Arc<ColumnKeyMap>& layout,
                   packed_codec::SpillDir spill = std::nullopt) {
    return ColumnStore::read_packed_section(layout, {}, interner, s, rows, spill);
  }
  static InternedKey key(const char* n) { return InternedKey::from_name(n); }

  StringInterner interner;
};

TEST_F(ColumnSection, EmptyStore) {
  ColumnStore s;
  // Four zero bytes are the 32-bit record count of a section without columns.
  EXPECT_EQ(s.to_packed_section(interner, true), (Bytes{0, 0, 0, 0}));
  auto layout = layout_of({"age", "name"});
  ColumnStore back = read(Bytes{0, 0, 0, 0}, 5, layout);
  EXPECT_EQ(back.row_count, 5u);
  EXPECT_EQ(back.tombstones, std::vector<std::uint8_t>(5, 0));
  ASSERT_EQ(back.columns.size(), 2u);
  // The layout still gets its two columns, but they hold no cells although the store has 5 rows.
  // Reads must therefore treat a row past the end of a column as absent.
  for (const auto& c : back.columns) EXPECT_EQ(c->len(), 0u);
  EXPECT_FALSE(back.id_column);
  EXPECT_FALSE(back.has_overflow());
  EXPECT_EQ(back.get(4, key("age")).kind(), ValueRef::Kind::Absent);
  EXPECT_TRUE(Arc<ColumnKeyMap>::ptr_eq(back.key_map, layout));
}

TEST_F(ColumnSection, ExactBytesOfOneIntegerColumn) {
  ColumnStore s;
  s.push_row(std::vector<KeyValue>{{key("age"), Value::int64(7)}});
  s.push_row(std::vector<KeyValue>{{key("age"), Value::int64(8)}});
  // Two 8-byte integers are followed by one null flag per row, 18 bytes in all.
  Bytes plain = section(1, {record("age", "int64", cat({le<std::int64_t>({7, 8}), Bytes{0, 0}}))});
  EXPECT_EQ(s.to_packed_section(interner, false), plain);
  // Here each value is stored as its difference from the one before, in zigzag varint form: 7 from
  // a start of 0 becomes 14 (0x0E), and the step of 1 to 8 becomes 2 (0x02). The two null flags
  // stay plain bytes.
  Bytes delta = section(1, {record("age", "int64d", Bytes{0x0E, 0x02, 0x00, 0x00})});
  EXPECT_EQ(s.to_packed_section(interner, true), delta);
  for (const Bytes& b : {plain, delta}) {
    ColumnStore back = read(b, 2, layout_of({"age"}));
    EXPECT_EQ(back.get(1, key("age")).to_value(), Value::int64(8));
  }
}

TEST_F(ColumnSection, ShortColumnsArePaddedWithNulls) {
  ColumnStore s;
  s.push_id(Value::string("a"));
  s.push_row(std::vector<KeyValue>{{key("age"), Value::int64(1)}});
  s.push_row({});
  s.push_row({});
  // Cut the columns back as a layout column that was never filled would be.
  s.columns[0].make_mut().truncate(1);
  // Both columns now hold 1 cell while row_count is still 3. The writer has to add the two missing
  // cells as nulls, or the payload would not match the row count given to the reader.
  s.id_column.make_mut().truncate(1);
  ColumnStore back = read(s.to_packed_section(interner, true), 3, layout_of({"age"}));
  EXPECT_EQ(back.columns[0]->len(), 3u);
  EXPECT_EQ(back.id_column->len(), 3u);
  EXPECT_EQ(back.get(0, key("age")).to_value(), Value::int64(1));
  EXPECT_EQ(back.get(2, key("age")).kind(), ValueRef::Kind::Absent);
  EXPECT_EQ(back.id_column->get(2), std::nullopt);
  EXPECT_EQ(s.columns[0]->len(), 1u);  // the store itself is not changed
}

TEST_F(ColumnSection, LayoutKeysAndDuplicateRecords) {
  auto layout = layout_of({"age"});
  Bytes one = cat({le<std::int64_t>({1}), Bytes{0}});
  Bytes two = cat({le<std::int64_t>({2}), Bytes{0}});
  Bytes s = section(3, {record("age", "int64", one), record("rare", "int64", one),
                        record("rare", "int64", two)});
  ColumnStore back = read(s, 1, layout);
  // A key missing from the layout is added to a private copy; the second record wins.
  EXPECT_EQ(layout->size(), 1u);
  EXPECT_EQ(back.key_map->keys(), (std::vector<InternedKey>{key("age"), key("rare")}));
  EXPECT_EQ(back.columns.size(), 2u);
  EXPECT_EQ(back.get(0, key("rare")).to_value(), Value::int64(2));
  // Bytes after the last record are ignored; a count of 1,000,000 is read as far as records go.
  Bytes trailing = cat({section(1, {record("age", "int64", one)}), Bytes{9, 9, 9}});
  EXPECT_EQ(read(trailing, 1, layout).get(0, key("age")).to_value(), Value::int64(1));
}

TEST_F(ColumnSection, DamagedSectionsAreRefused) {
  // The row count belongs to the case because many faults exist only relative to it: the same
  // payload can be right for one count and wrong for another. Messages are compared in full, so a
  // change of wording in the reader has to be repeated here.
  struct Case {
    const char* what;
    Bytes bytes;
    std::uint32_t rows;
    std::string message;
  };
  // The right size for one row, 8 bytes of value and 1 null flag. The cases around it use 8 bytes
  // to be too small, or claim 10 to be truncated.
  const Bytes int1 = cat({le<std::int64_t>({5}), Bytes{0}});
  const Bytes ok = record("age", "int64", int1);
  // Three encoded values, read below with row counts of 2 and 4 so that the list is once too long
  // and once too short.
  const Bytes mixed3 = binary_codec::encode_value_list(
      std::vector<Value>{Value::int64(1), Value::null(), Value::string("x")});
  // The limit lies at 1,000,000 columns: one more is refused by the count alone, while the limit
  // itself passes and fails on the missing first record. In "delta cut" both bytes have the
  // continuation bit set, so the value never ends. In "delta long" ten such bytes come in a row,
  // more than a 64-bit value can use. In "string order" the offsets 0, 2, 1, 3 step backwards at
  // index 2.
  const std::vector<Case> cases = {
      // The section's own framing.
      {"short count", Bytes{1, 0}, 1, "invalid packed column store: failed to fill whole buffer"},
      {"missing record", section(2, {ok}), 1,
       "invalid packed column store: failed to fill whole buffer"},
      {"cut name", cat({section(1, {}), Bytes{5, 0, 'a'}}), 1,
       "invalid packed column store: failed to fill whole buffer"},
      {"cut length", cat({section(1, {}), Bytes{1, 0, 'a', 1, 0, 'x', 0, 0}}), 1,
       "invalid packed column store: failed to fill whole buffer"},
      {"too many", section(1000001, {ok}), 1, "packed column store declares too many columns"},
      {"too many, no records", section(1000000, {}), 1,
       "invalid packed column store: failed to fill whole buffer"},
      {"name", section(1, {record("\xFF", "int64", int1)}), 1,
       "invalid column name: invalid utf-8 sequence of 1 bytes from index 0"},
      {"type tag", section(1, {record("age", "in\xC3", int1)}), 1,
       "invalid type tag: incomplete utf-8 byte sequence from index 2"},
      {"offset overflow", section(1, {record("age", "int64", {}, ~std::uint64_t{0})}), 1,
       "packed column offset overflow"},
      {"truncated", section(1, {record("age", "int64", int1, 10)}), 1,
       "packed column 'age' is truncated"},
      // Refusals of the column payloads, reached through a section.
      {"fixed too small", section(1, {record("age", "int64", Bytes(8, 0))}), 1,
       "column 'age' (int64): blob too small (8 < 9)"},
      {"null flags", section(1, {record("flag", "bool", Bytes{1, 0, 0})}), 1,
       "packed column 'flag.null' has 2 bytes; expected 1"},
      {"delta short", section(1, {record("age", "int64d", Bytes{0})}), 1,
       "delta-varint column has 1 bytes; 1 rows need at least 2"},
      {"delta cut", section(1, {record("age", "int64d", Bytes{0x80, 0x80})}), 1,
       "delta-varint column ends mid-value"},
      {"delta long",
       section(1, {record("age", "int64d", cat({Bytes(9, 0xFF), Bytes{0x80, 0x00, 0x00}}))}), 1,
       "delta-varint column has an over-long varint"},
      {"delta nulls", section(1, {record("age", "int64d", Bytes{0x02, 0, 0})}), 1,
       "delta-varint column has 2 trailing null bytes; expected 1"},
      {"string offsets", section(1, {record("name", "string", Bytes(15, 0))}), 1,
       "column 'name' (string): blob too small for offsets (15 < 16)"},
      {"string size", section(1, {record("name", "string", string_payload({0, ~0ull}, {0}))}), 1,
       "string data size overflow"},
      {"string length", section(1, {record("name", "string", string_payload({0, 1}, {'a'}))}), 1,
       "column 'name' (string): data+nulls has 1 bytes; expected 2"},
      {"string order",
       section(1, {record("name", "string",
                          cat({le<std::uint64_t>({0, 2, 1, 3}), Bytes{'a', 'b', 'c', 0, 0, 0}}))}),
       3, "column 'name' has invalid string offset at index 2"},
      {"mixed count", section(1, {record("misc", "mixed", mixed3)}), 2,
       "column 'misc' (mixed): holds 3 values; expected 2"},
      {"id count", section(1, {record("__id__", "mixed", mixed3)}), 4,
       "column '__id__' (mixed): holds 3 values; expected 4"},
      {"mixed codec", section(1, {record("misc", "raw", Bytes{0x01, 0x10})}), 1,
       "invalid packed column store: codec error for 'misc': postcard-v1 decode failed: "
       "Deserialization error"},
      {"overflow offsets", section(1, {record("__overflow_offsets__", "raw", Bytes(12, 0))}), 1,
       "packed column '__overflow_offsets__.off' has 12 bytes; expected 8"},
      // Several records: the first fault in record order is the one reported, whether it lies in
      // a payload or in a later record's framing.
      {"payload before a cut record",
       cat({section(3, {ok, record("flag", "bool", Bytes{1, 0, 0})}), Bytes{5, 0, 'a'}}), 1,
       "packed column 'flag.null' has 2 bytes; expected 1"},
      {"cut record after good payloads", cat({section(3, {ok, ok}), Bytes{5, 0, 'a'}}), 1,
       "invalid packed column store: failed to fill whole buffer"},
      {"first of two damaged payloads",
       section(2, {record("age", "int64", Bytes(8, 0)), record("flag", "bool", Bytes{1, 0, 0})}),
       1, "column 'age' (int64): blob too small (8 < 9)"},
      {"damaged payload after a good one",
       section(2, {ok, record("flag", "bool", Bytes{1, 0, 0})}), 1,
       "packed column 'flag.null' has 2 bytes; expected 1"},
  };
  auto layout = layout_of({"age", "name", "flag", "misc"});
  for (const auto& c : cases) {
    try {
      read(c.bytes, c.rows, layout);
      // Reached only if the read did not throw. It records a failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << c.what << ": no error";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.message(), c.message) << c.what;
      EXPECT_EQ(e.io_kind(), IoKind::InvalidData) << c.what;
    }
  }
  // The layout is shared by all the reads above, and none of the refused ones may have added a key
  // to it.
  EXPECT_EQ(layout->size(), 4u);
}

// A store holding every kind of cell: typed columns of each kind (a string column with edits),
// a mixed column, overflow cells (some superseded by typed values), cells cleared through the
// overlay, ids and titles.
ColumnStore rich_store(std::uint32_t rows) {
  ColumnStore s;
  auto k = [](const char* n) { return InternedKey::from_name(n); };
  // The remainders of r decide which cells are null, so each pattern recurs at a known distance
  // and the tests can name rows by number.
  for (std::uint32_t r = 0; r < rows; ++r) {
    s.push_id(Value::int64(1000 + r));
    s.push_title(r % 7 == 0 ? Value::null() : Value::string("title " + std::to_string(r)));
    // Ages are null in every fifth row and names in every eleventh. The values of "misc" cycle
    // through a list, a string and null, which no typed column could hold together.
    std::vector<KeyValue> row = {
        {k("age"),
         r % 5 == 0 ? Value::null() : Value::int64(static_cast<std::int64_t>(r) * 37 - 9)},
        {k("score"), Value::float64(r * 0.5)},
        {k("uid"), Value::unique_id(r * 3)},
        {k("flag"), Value::boolean(r % 2 == 0)},
        {k("day"), Value::date_time(*Date::from_days(static_cast<std::int32_t>(r) - 20000))},
        {k("name"), r % 11 == 0 ? Value::null() : Value::string("n" + std::to_string(r))},
        {k("misc"), r % 3 == 0 ? Value::list({Value::int64(r)})
                               : (r % 3 == 1 ? Value::string("m") : Value::null())},
    };
    s.push_row(row);
  }
  // Overflow: "rare" lives only there; "age" cells there are superseded where the column has a
  // value and show through where it is null.
  std::vector<std::uint64_t> offsets{0};
  Bytes data;
  // The entry of row r lies between offsets r and r + 1, which takes rows + 1 offsets starting at
  // 0. A row without cells repeats the previous offset and so has an empty entry.
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::vector<KeyValue> cells;
    if (r % 4 == 0) cells.emplace_back(k("rare"), Value::string("rare " + std::to_string(r)));
    // Every multiple of 10 is also a multiple of 5, where the age column is null, so reading "age"
    // in these rows gives -1.
    if (r % 10 == 0) cells.emplace_back(k("age"), Value::int64(-1));
    if (!cells.empty()) {
      Bytes e = OverflowStore::encode_entry(cells);
      data.insert(data.end(), e.begin(), e.end());
    }
    offsets.push_back(data.size());
  }
  // Offsets and data are set directly, bypassing the row functions, and must be installed together
  // because the offsets point into the data. The writes below come after this, so they act on a
  // store that already has overflow cells.
  s.overflow_offsets =
      make_arc<MmapOrVec<std::uint64_t>>(MmapOrVec<std::uint64_t>::new_heap(offsets));
  s.overflow_data = make_arc<MmapBytes>(MmapBytes::new_heap(data));
  // Edits and cleared cells.
  for (std::uint32_t r = 1; r < rows; r += 97) {
    // The edits hit rows 1, 98, 195 and so on. In the large store they also fill cells that were
    // null, such as row 583, a multiple of 11.
    Value edited = Value::string("edited " + std::to_string(r));
    EXPECT_TRUE(s.set_by_key(r, k("name"), edited, std::nullopt));
  }
  // Each multiple of 8 is also a multiple of 4 and so has a "rare" cell in the overflow data. That
  // data is not rewritten by the null write; the overlay records the cell as cleared, so row 8
  // reads as absent while row 4 keeps its text.
  for (std::uint32_t r = 0; r < rows; r += 8)
    EXPECT_TRUE(s.set_by_key(r, k("rare"), Value::null(), std::nullopt));
  EXPECT_TRUE(s.overlay && !s.overlay->empty());
  return s;
}

// Compares two stores by what they return, not by how they hold it, since a reloaded store may
// keep a value in another place. Both need an id and a title column. A failed ASSERT leaves only
// this function, and the calling test continues.
void expect_same(const ColumnStore& a, const ColumnStore& b) {
  const char* names[] = {"age", "score", "uid", "flag", "day", "name", "misc", "rare"};
  ASSERT_EQ(a.row_count, b.row_count);
  for (std::uint32_t r = 0; r < a.row_count; ++r) {
    for (const char* n : names) {
      InternedKey k = InternedKey::from_name(n);
      ASSERT_EQ(a.get(r, k).to_value(), b.get(r, k).to_value()) << n << " row " << r;
      // get_str is compared as well as get, because text reads have their own result type and have
      // to agree on whether the cell is a string at all.
      StrCell x = a.get_str(r, k), y = b.get_str(r, k);
      ASSERT_EQ(x.is_string(), y.is_string()) << n << " row " << r;
      ASSERT_EQ(x.view(), y.view()) << n << " row " << r;
    }
    std::vector<InternedKey> ka = a.row_keys(r), kb = b.row_keys(r);
    // Only the set of keys matters here: their order may differ between the original and the
    // reloaded store.
    std::sort(ka.begin(), ka.end());
    std::sort(kb.begin(), kb.end());
    ASSERT_EQ(ka, kb) << "row " << r;
    ASSERT_EQ(a.id_column->get(r), b.id_column->get(r)) << "row " << r;
    ASSERT_EQ(a.title_column->get(r), b.title_column->get(r)) << "row " << r;
  }
}

TEST_F(ColumnSection, RichStoreRoundTripsOnTheHeap) {
  ColumnStore s = rich_store(500);
  EXPECT_EQ(s.get(8, key("rare")).kind(), ValueRef::Kind::Absent);  // cleared
  EXPECT_EQ(s.get(4, key("rare")).to_value(), Value::string("rare 4"));
  EXPECT_EQ(s.get(0, key("age")).to_value(), Value::int64(-1));  // null column, overflow shows
  EXPECT_EQ(s.get(10, key("age")).to_value(), Value::int64(-1));
  EXPECT_EQ(s.get(20, key("age")).to_value(), Value::int64(-1));
  EXPECT_EQ(s.get(11, key("age")).to_value(), Value::int64(11 * 37 - 9));
  // "rare" is left out on purpose, so the reader has to cope with a property that the layout does
  // not know.
  auto layout = layout_of({"age", "score", "uid", "flag", "day", "name", "misc"});
  for (bool delta : {true, false}) {
    Bytes bytes = s.to_packed_section(interner, delta);
    ColumnStore back = read(bytes, s.row_count, layout);
    // Cleared cells are settled when the section is written. The reloaded store needs no overlay,
    // yet must still read them as absent.
    EXPECT_FALSE(back.overlay);
    expect_same(s, back);
    // Saving the reloaded store gives the same bytes again.
    EXPECT_EQ(back.to_packed_section(interner, delta), bytes);
  }
}

TEST_F(ColumnSection, RichStoreRoundTripsThroughSpillFiles) {
  TempDir tmp("tovlex_section_test_");
  std::string spill = tmp.child("type_0");
  // The row count is chosen for size: an 8-byte column takes 320,000 bytes here, while a boolean
  // column needs one byte per value.
  ColumnStore s = rich_store(40000);
  auto layout = layout_of({"age", "score", "uid", "flag", "day", "name", "misc"});
  Bytes bytes = s.to_packed_section(interner, false);
  ColumnStore back = read(bytes, s.row_count, layout, spill);
  expect_same(s, back);
  // 8-byte columns of 40,000 rows are past the threshold: they live in mapped files.
  EXPECT_TRUE(back.columns[*layout->slot_of(key("score"))]->is_mapped());
  // Boolean cells come to 40,000 bytes, too few for a file. The 40,001 overflow offsets checked
  // next take 320,008 bytes and are mapped.
  EXPECT_FALSE(back.columns[*layout->slot_of(key("flag"))]->is_mapped());
  EXPECT_TRUE(back.overflow_offsets->is_mapped());
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(spill)) {
    // rfind with a start position of 0 can match only at the beginning, so this tests for the
    // prefix "column_".
    EXPECT_EQ(e.path().filename().string().rfind("column_", 0), 0u);
    ++files;
  }
  EXPECT_GT(files, 3u);
  struct stat st {};
  ASSERT_EQ(::stat(spill.c_str(), &st), 0);
  // The mask keeps the permission bits alone; only the owner may enter the directory, since it
  // holds graph data.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Written again from its mapped columns, the store gives the same section.
  EXPECT_EQ(back.to_packed_section(interner, false), bytes);
  // Without a spill directory everything stays on the heap, whatever its size.
  ColumnStore heap = read(bytes, s.row_count, layout);
  for (const auto& c : heap.columns) EXPECT_FALSE(c->is_mapped());
  EXPECT_FALSE(heap.overflow_offsets->is_mapped());

  // A spill directory that others may write to is refused.
  std::string open_dir = tmp.child("open");
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  // The mode is set separately because mkdir applies the process umask: with a umask of 022,
  // asking it for 0777 would give 0755, which others cannot write to.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  try {
    read(bytes, s.row_count, layout, open_dir);
    ADD_FAILURE() << "no error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
    EXPECT_NE(e.message().find("creating the spill directory '" + open_dir + "'"),
              std::string::npos)
        << e.message();
  }
}

TEST_F(ColumnSection, CorruptedBytesNeverCrashTheReader) {
  ColumnStore s = rich_store(24);
  Bytes good = s.to_packed_section(interner, true);
  auto layout = layout_of({"age", "score", "uid", "flag", "day", "name", "misc"});
  // Two outcomes are allowed: the section is read and every cell can be fetched, or EngineError
  // reports invalid data. Any other exception escapes the lambda and fails the test.
  auto try_read = [&](const Bytes& b) {
    try {
      ColumnStore back = read(b, s.row_count, layout);
      // Whatever was accepted must be readable everywhere.
      for (std::uint32_t r = 0; r <= back.row_count; ++r) {
        // The row loop runs up to and including row_count, so each key is also asked for one row
        // past the end.
        for (InternedKey k : back.key_map->keys()) (void)back.get(r, k);
        (void)back.get(r, key("rare"));
        (void)back.row_keys(r);
      }
    } catch (const EngineError& e) {
      EXPECT_EQ(e.io_kind(), IoKind::InvalidData) << e.message();
    }
  };
  // Tries every cut of the section, from no bytes at all to all but the last one.
  for (std::size_t n = 0; n < good.size(); ++n) try_read(Bytes(good.begin(), good.begin() + n));
  for (std::size_t i = 0; i < good.size(); ++i) {
    // Changes the lowest bit, the highest bit or all bits of a single byte, starting from an
    // intact copy each time. Every byte costs three full reads, which is why this store has only
    // 24 rows.
    for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      Bytes bad = good;
      bad[i] ^= flip;
      try_read(bad);
    }
  }
}

}  // namespace
}  // namespace tovlex
