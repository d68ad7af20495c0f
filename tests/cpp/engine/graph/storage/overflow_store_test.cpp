/*
 * Checks the byte format that keeps a row's property values outside typed columns, and how
 * ColumnStore combines those cells with its columns. Small helpers assemble entries by hand: a
 * 16-bit count, then cells made of a 64-bit key, a code byte and a payload. Damaged bytes can thus
 * be fed straight to the decoder. Later tests put entries into a store through an offset table and
 * follow one key through typed values, the overlay of cleared cells, compaction and section
 * output.
 */
#include "engine/graph/storage/overflow_store.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/storage/column_store.h"
#include "engine/formats/codec/value_binary.h"

namespace tovlex {
namespace overflow_store_test {

using binary_codec::Bytes;

const InternedKey kA = InternedKey::from_name("a");
const InternedKey kB = InternedKey::from_name("b");
const InternedKey kC = InternedKey::from_name("c");

// Appends the value's bytes as they lie in memory. The position is kept as an index because resize
// may move the buffer, and memcpy needs no alignment.
template <class T>
void put(Bytes& out, T v) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

// One raw cell: key, code, payload bytes as given.
Bytes cell(InternedKey k, std::uint8_t code, const Bytes& payload = {}) {
  Bytes out;
  put<std::uint64_t>(out, k.value);
  out.push_back(code);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Puts a 32-bit byte length in front of a payload. This prefix lets a scan step over a cell whose
// code it cannot decode.
Bytes with_len(const Bytes& b) {
  Bytes out;
  put<std::uint32_t>(out, static_cast<std::uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The count is passed separately from the cells so that a test can make the two disagree.
Bytes entry(std::uint16_t count, std::initializer_list<Bytes> cells) {
  Bytes out;
  put<std::uint16_t>(out, count);
  for (const auto& c : cells) out.insert(out.end(), c.begin(), c.end());
  return out;
}

template <class T>
Bytes le(T v) {
  Bytes out;
  put<T>(out, v);
  return out;
}

Value date(std::int32_t days) { return Value::date_time(*Date::from_days(days)); }

Bytes list_payload(std::vector<Value> values) {
  return binary_codec::encode_value_list(values);
}

TEST(OverflowStore, DecodesEveryCellCode) {
  struct Case {
    std::uint8_t code;
    Bytes payload;
    std::optional<Value> expected;
  };
  Bytes map_bytes;
  {
    binary_codec::Writer w(map_bytes);
    binary_codec::write_prop_map(w, *PropMap::from_entries({{"k", Value::int64(1)}}));
  }
  // Code 7 counts seconds and must round towards earlier days: -1 becomes day -1 at second 86399,
  // not day 0 with a negative time. Invalid UTF-8 in a string is replaced by U+FFFD, so the bytes
  // FF 41 read as that character and "A". A list with a byte left over after its last value is
  // refused.
  const Case cases[] = {
      {0, {}, Value::null()},
      {1, le<std::int64_t>(-5), Value::int64(-5)},
      {2, le<double>(2.5), Value::float64(2.5)},
      {3, le<std::uint32_t>(7), Value::unique_id(7)},
      {4, {2}, Value::boolean(true)},
      {4, {0}, Value::boolean(false)},
      {5, le<std::int32_t>(-1), date(-1)},
      {6, with_len({0xFF, 0x41}), Value::string("\xEF\xBF\xBD" "A")},
      {6, with_len({'h', 0xC3}), Value::string("h\xEF\xBF\xBD")},
      {7, le<std::int64_t>(-1), Value::timestamp(*Date::from_days(-1), 86399, 0)},
      {7, le<std::int64_t>(86400), Value::timestamp(*Date::from_days(1), 0, 0)},
      {9, with_len(list_payload({Value::int64(1), Value::string("x")})),
       Value::list({Value::int64(1), Value::string("x")})},
      {10, with_len(map_bytes), Value::map(PropMap::from_entries({{"k", Value::int64(1)}}))},
      // Refused payloads read as no value.
      {9, with_len({0x01, 0x10}), std::nullopt},
      {9, with_len([] { Bytes b = list_payload({Value::int64(1)}); b.push_back(0); return b; }()),
       std::nullopt},
      {10, with_len({0x05}), std::nullopt},
      {8, with_len({1, 2}), std::nullopt},
      {200, with_len({1}), std::nullopt},
      // Out of the calendar: a damaged file, read as no value.
      {5, le<std::int32_t>(std::numeric_limits<std::int32_t>::max()), std::nullopt},
      {7, le<std::int64_t>(std::numeric_limits<std::int64_t>::max()), std::nullopt},
  };
  for (const auto& c : cases) {
    // The same cell goes through both readers. A stored Null counts as a value, whereas a refused
    // payload gives nullopt from find_cell and no item from decode_row.
    Bytes e = entry(1, {cell(kA, c.code, c.payload)});
    EXPECT_EQ(OverflowStore::find_cell(e, kA), c.expected) << int(c.code);
    auto row = OverflowStore::decode_row(e);
    if (c.expected) {
      ASSERT_EQ(row.size(), 1u) << int(c.code);
      EXPECT_EQ(row[0].second, *c.expected);
    } else {
      EXPECT_TRUE(row.empty()) << int(c.code);
    }
  }
  // A payload cut short leaves the position where it was.
  Bytes short_int = {1, 2, 3};
  // From position 1 just two bytes remain, too few for an 8-byte integer.
  std::size_t pos = 1;
  EXPECT_EQ(OverflowStore::decode_cell(short_int, pos, 1), std::nullopt);
  EXPECT_EQ(pos, 1u);
}

TEST(OverflowStore, ScansStopQuietlyOnBrokenEntries) {
  EXPECT_EQ(OverflowStore::find_cell(Bytes{}, kA), std::nullopt);
  EXPECT_EQ(OverflowStore::find_cell(Bytes{1}, kA), std::nullopt);
  EXPECT_TRUE(OverflowStore::decode_row(Bytes{1}).empty());
  // The count governs the scan: with 0, the complete cell behind it is not read.
  EXPECT_TRUE(OverflowStore::decode_row(entry(0, {cell(kA, 1, le<std::int64_t>(1))})).empty());

  // The count says 3 but two cells are there.
  Bytes two = entry(3, {cell(kA, 1, le<std::int64_t>(1)), cell(kB, 4, {1})});
  auto row = OverflowStore::decode_row(two);
  // Cells read before the bytes run out are kept, so a wrong count does not discard the row.
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[1], (KeyValue{kB, Value::boolean(true)}));
  EXPECT_EQ(OverflowStore::find_cell(two, kC), std::nullopt);

  // Opaque codes are stepped over; a later decodable cell of the key answers.
  Bytes skip = entry(3, {cell(kA, 8, with_len({9, 9})), cell(kA, 200, with_len({})),
                         cell(kA, 1, le<std::int64_t>(42))});
  EXPECT_EQ(OverflowStore::find_cell(skip, kA), Value::int64(42));
  EXPECT_EQ(OverflowStore::decode_row(skip).size(), 1u);

  // The first cell of a key answers, even when it fails to decode.
  Bytes twice = entry(2, {cell(kA, 1, le<std::int64_t>(1)), cell(kA, 1, le<std::int64_t>(2))});
  EXPECT_EQ(OverflowStore::find_cell(twice, kA), Value::int64(1));
  Bytes bad_first =
      entry(2, {cell(kA, 9, with_len({0x01, 0x10})), cell(kA, 1, le<std::int64_t>(2))});
  // Unlike the opaque codes 8 and 200 above, a code 9 cell that fails to decode still settles its
  // key: the valid 2 behind it is not used.
  EXPECT_EQ(OverflowStore::find_cell(bad_first, kA), std::nullopt);
  // A length running past the entry ends the scan.
  Bytes runaway =
      entry(2, {cell(kB, 6, le<std::uint32_t>(1000)), cell(kA, 1, le<std::int64_t>(2))});
  // The length claims 1000 bytes but just the 17 of the next cell follow. With no way to find
  // where that cell starts, the scan ends before kA.
  EXPECT_EQ(OverflowStore::find_cell(runaway, kA), std::nullopt);
  EXPECT_TRUE(OverflowStore::decode_row(runaway).empty());
}

// The search has to descend through lists, maps, node properties and the nodes of a path, since a
// reference can sit at any of these depths.
TEST(OverflowStore, NodeReferencesInsideValues) {
  Value ref = Value::node_ref(3);
  Value nested = Value::list({Value::int64(1), Value::list({ref})});
  Value in_map = Value::map(PropMap::from_entries({{"x", nested}}));
  EXPECT_TRUE(value_contains_node_ref(ref));
  EXPECT_TRUE(value_contains_node_ref(nested));
  EXPECT_TRUE(value_contains_node_ref(in_map));
  EXPECT_TRUE(value_contains_node_ref(
      Value::node(NodeValue(1, {"L"}, PropMap::from_entries({{"p", ref}})))));
  PathValue path;
  path.nodes.emplace_back(1, std::vector<std::string>{}, PropMap::from_entries({{"p", in_map}}));
  EXPECT_TRUE(value_contains_node_ref(Value::path(path)));
  EXPECT_FALSE(value_contains_node_ref(Value::list({Value::int64(1)})));

  Bytes with_ref = entry(2, {cell(kA, 1, le<std::int64_t>(1)),
                             cell(kB, 9, with_len(list_payload({nested})))});
  EXPECT_TRUE(OverflowStore::row_has_node_ref(with_ref));
  Bytes plain = entry(1, {cell(kB, 9, with_len(list_payload({Value::int64(1)})))});
  EXPECT_FALSE(OverflowStore::row_has_node_ref(plain));
  Bytes broken = entry(2, {cell(kB, 9, with_len({0x01, 0x10})),
                           cell(kC, 9, with_len(list_payload({nested})))});
  // The second cell does hold a reference, but a cell ahead of it that fails to decode makes the
  // answer false.
  EXPECT_FALSE(OverflowStore::row_has_node_ref(broken));
  EXPECT_FALSE(OverflowStore::row_has_node_ref(Bytes{1}));
}

TEST(OverflowStore, EncodedEntriesReadBack) {
  std::vector<KeyValue> cells = {
      {kA, Value::int64(1)},           {kB, Value::string("s")},
      {kC, date(19000)},               {kA, Value::null()},
      {kB, Value::timestamp(*Date::from_days(2), 5, 0)},
      {kC, Value::list({Value::boolean(false)})},
  };
  Bytes e = OverflowStore::encode_entry(cells);
  // Order and repeated keys come back unchanged: the encoder neither sorts nor merges cells.
  EXPECT_EQ(OverflowStore::decode_row(e), cells);
  // Values no code can hold exactly are refused and append nothing.
  for (const Value& v : {Value::point(1, 2), Value::duration(1, 0, 0), Value::node_ref(1),
                         Value::timestamp(*Date::from_days(0), 1, 5)}) {
    // A fresh buffer for each value shows that a refusal leaves not even the key or code behind;
    // such a fragment would garble the cells after it. The timestamp is refused because its last
    // part is 5, while code 7 carries whole seconds.
    Bytes out;
    EXPECT_FALSE(OverflowStore::append_cell(out, kA, v)) << v.type_name();
    EXPECT_TRUE(out.empty());
  }
}

// A store whose rows hold the given overflow entries, with no columns.
ColumnStore store_with_entries(const std::vector<Bytes>& entries) {
  ColumnStore s;
  // Row r spans offset r to offset r + 1, so n rows need n + 1 offsets and an empty entry repeats
  // the previous one.
  std::vector<std::uint64_t> offsets{0};
  Bytes data;
  for (const auto& e : entries) {
    data.insert(data.end(), e.begin(), e.end());
    offsets.push_back(data.size());
  }
  // The fields are filled directly, so the row count, the tombstones and the offsets have to agree
  // here.
  s.row_count = static_cast<std::uint32_t>(entries.size());
  s.tombstones.assign(entries.size(), 0);
  s.overflow_offsets =
      make_arc<MmapOrVec<std::uint64_t>>(MmapOrVec<std::uint64_t>::new_heap(offsets));
  s.overflow_data = make_arc<MmapBytes>(MmapBytes::new_heap(data));
  return s;
}

TEST(OverflowStore, StoreReadsAndRowKeys) {
  ColumnStore s = store_with_entries({
      entry(1, {cell(kA, 1, le<std::int64_t>(10))}),
      Bytes{},
      entry(2, {cell(kB, 4, {1}), cell(kB, 4, {0})}),
  });
  EXPECT_EQ(OverflowStore::get(s, 0, kA), Value::int64(10));
  EXPECT_EQ(OverflowStore::get(s, 1, kA), std::nullopt);
  EXPECT_EQ(OverflowStore::get(s, 3, kA), std::nullopt);  // row + 1 == offsets length
  EXPECT_EQ(s.get(0, kA).to_value(), Value::int64(10));
  // An integer cell exists but is not text, which is reported differently from a cleared cell.
  EXPECT_EQ(s.get_str(0, kA).kind(), StrCell::Kind::NotString);
  // A key held twice without a typed value is listed twice.
  EXPECT_EQ(s.row_keys(2), (std::vector<InternedKey>{kB, kB}));

  // A typed column shadows the overflow cell of its key: listed once.
  std::uint16_t slot = s.add_column(kA, "int64");
  // The new value goes into the typed column, and the overflow cell with 10 stays in the data.
  // Reads must prefer the column, or the old 10 would return.
  ASSERT_TRUE(s.set_by_key(0, kA, Value::int64(11), std::nullopt));
  EXPECT_EQ(s.columns[slot]->get(0), Value::int64(11));
  EXPECT_EQ(s.row_keys(0), std::vector<InternedKey>{kA});
  EXPECT_EQ(s.get(0, kA).to_value(), Value::int64(11));

  // The row's overflow bytes are still there; the tombstone alone hides them.
  s.tombstones[2] = 1;
  EXPECT_TRUE(s.row_keys(2).empty());
  EXPECT_EQ(s.get(2, kB).kind(), ValueRef::Kind::Absent);
}

TEST(OverflowStore, CompactionDropsShadowedCells) {
  std::vector<Bytes> entries;
  for (int r = 0; r < 5; ++r) entries.push_back(entry(1, {cell(kA, 1, le<std::int64_t>(r))}));
  entries[1] = entry(2, {cell(kA, 1, le<std::int64_t>(1)), cell(kB, 1, le<std::int64_t>(7))});
  entries[2] = Bytes{5};  // malformed: one byte
  ColumnStore s = store_with_entries(entries);

  // No typed columns, no overlay: plain copies, malformed entries included.
  auto plain = OverflowStore::compact_for_save(s);
  ASSERT_TRUE(plain.has_value());
  // With nothing to shadow a cell the data is copied byte for byte, so row 2 keeps its single byte
  // here.
  EXPECT_EQ(plain->second, s.overflow_data->to_vec());

  // Naming the type is needed because the store has no column for kA yet. Row 3's overflow cell is
  // now shadowed; the kA cells of the other rows are not.
  ASSERT_TRUE(s.set_by_key(3, kA, Value::int64(30), "int64"));
  auto compacted = OverflowStore::compact_for_save(s);
  ASSERT_TRUE(compacted.has_value());
  // The rebuilt store gets the compacted overflow but no columns, so its reads show exactly which
  // cells survived.
  ColumnStore back = store_with_entries({});
  back.overflow_offsets =
      make_arc<MmapOrVec<std::uint64_t>>(MmapOrVec<std::uint64_t>::from_raw_bytes(
          compacted->first.data(), compacted->first.size() / 8));
  back.overflow_data = make_arc<MmapBytes>(MmapBytes::new_heap(compacted->second));
  back.row_count = 5;
  // Five rows need six offsets. Rows are kept even when their cells are dropped, because an offset
  // is found by row number.
  EXPECT_EQ(back.overflow_offsets->len(), 6u);
  EXPECT_EQ(OverflowStore::get(back, 3, kA), std::nullopt);
  EXPECT_EQ(OverflowStore::get(back, 4, kA), Value::int64(4));
  EXPECT_EQ(OverflowStore::get(back, 1, kB), Value::int64(7));
  // Row 3's only cell went: its entry keeps the two bytes 00 00, as does the one-byte entry.
  auto off = back.overflow_offsets->to_vec();
  EXPECT_EQ(off[4] - off[3], 2u);
  EXPECT_EQ(back.overflow_data->range(off[3], off[4]).size(), 2u);
  EXPECT_EQ(back.overflow_data->range(off[3], off[3] + 2)[0], 0);
  // Row 2 was one malformed byte. Once entries are rewritten it becomes a valid empty entry with a
  // zero count.
  EXPECT_EQ(off[3] - off[2], 2u);

  // The records of a section, offsets first.
  Bytes out;
  OverflowStore::write_packed(out, compacted);
  // The first two bytes precede the name, whose 20 characters fill positions 2 to 21.
  EXPECT_EQ(std::string(out.begin() + 2, out.begin() + 22), "__overflow_offsets__");
  OverflowStore::write_packed(out, std::nullopt);
  // Two records have 2 + 2 + 3 + 8 = 15 fixed bytes each, plus names of 20 and 17 bytes and their
  // data. The second call was given nullopt and must add nothing to this sum.
  EXPECT_EQ(out.size(), 2 * (2 + 2 + 3 + 8) + 20 + 17 + compacted->first.size() +
                            compacted->second.size());
}

TEST(OverflowStore, WriteOverlayHidesClearedCells) {
  // A store without mapped part and overflow never gets an overlay.
  ColumnStore plain;
  plain.push_row(std::vector<KeyValue>{{kA, Value::int64(1)}});
  ASSERT_TRUE(plain.set_by_key(0, kA, Value::null(), std::nullopt));
  EXPECT_FALSE(plain.overlay);

  ColumnStore s = store_with_entries({entry(1, {cell(kA, 1, le<std::int64_t>(9))}),
                                      entry(1, {cell(kB, 1, le<std::int64_t>(8))})});
  // Overflow data is not edited in place, so clearing a cell there is noted in the overlay, which
  // reads then have to consult.
  ASSERT_TRUE(s.set_by_key(0, kA, Value::null(), std::nullopt));
  ASSERT_TRUE(s.overlay);
  EXPECT_EQ(s.get(0, kA).kind(), ValueRef::Kind::Absent);
  // Before clearing, an integer cell would have answered NotString; the overlay turns that into
  // Null.
  EXPECT_EQ(s.get_str(0, kA).kind(), StrCell::Kind::Null);
  EXPECT_TRUE(s.row_keys(0).empty());
  std::vector<KeyValue> row;
  s.read_row(0, row);
  EXPECT_TRUE(row.empty());
  ASSERT_TRUE(s.set_by_key(0, kA, Value::int64(5), std::nullopt));
  EXPECT_EQ(s.get(0, kA).to_value(), Value::int64(5));
  // Writing a value removes the row's overlay mark. The overlay object stays but is empty, so the
  // 5 is not stored in it.
  EXPECT_TRUE(s.overlay->empty());

  // A key without a slot never reports a cell, even on a row the overlay holds for another key.
  ASSERT_TRUE(s.set_by_key(1, kA, Value::null(), std::nullopt));
  // The clear is recorded although row 1 has no kA cell. It must not spill over to kB, whose 8
  // still comes from overflow.
  EXPECT_TRUE(ColumnStore::overlay_has_cell(*s.key_map, s.overlay, 1, kA));
  EXPECT_FALSE(ColumnStore::overlay_has_cell(*s.key_map, s.overlay, 1, kB));
  EXPECT_EQ(s.get(1, kB).to_value(), Value::int64(8));

  // Truncation cuts the overlay with the rows.
  s.truncate(1);
  // Row 1 held the one remaining mark. Left behind, it could hide cells of a row added later at
  // that index.
  EXPECT_TRUE(s.overlay->empty());
}

}  // namespace
}  // namespace tovlex
