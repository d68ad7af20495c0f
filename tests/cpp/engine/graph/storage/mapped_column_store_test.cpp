#include "engine/graph/storage/mapped_column_store.h"

#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/overflow_store.h"
#include "engine/util/temp_dir.h"

namespace tovlex {
namespace mapped_column_store_test {

using binary_codec::Bytes;

const InternedKey kAge = InternedKey::from_name("age");
const InternedKey kName = InternedKey::from_name("name");
const InternedKey kFlag = InternedKey::from_name("flag");
const InternedKey kDay = InternedKey::from_name("day");
const InternedKey kGhost = InternedKey::from_name("ghost");
const InternedKey kExtra = InternedKey::from_name("extra");

template <class T>
Bytes le(std::initializer_list<T> values) {
  Bytes out;
  for (T v : values) {
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.insert(out.end(), b, b + sizeof(T));
  }
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct FileBuilder {
  Bytes bytes{0xEE};  // regions never start at 0, so offsets are really applied
  RegionMeta add(const Bytes& b) {
    RegionMeta r{bytes.size(), b.size()};
    bytes.insert(bytes.end(), b.begin(), b.end());
    return r;
  }
};

// Three rows:
//   age   int64  10, null, 30        name  string "ab", "", "c"
//   flag  bool   2, 0, 1             day   date   0, (out of range), -1
//   ghost string with no nulls region (no column values)
//   ids   int64  100, 101, 102       titles "T0", null, "T2"
//   overflow: row 0 ghost = "from overflow"; row 1 age = 77 and extra = true; row 2 empty
MappedColumnLayout sample_layout(FileBuilder& f, bool with_overflow = true) {
  MappedColumnLayout l;
  l.row_count = 3;
  l.fixed_cols.push_back({f.add(le<std::int64_t>({10, 0, 30})), f.add({0, 1, 0}), 0});
  l.fixed_cols.push_back({f.add({2, 0, 1}), f.add({0, 0, 0}), 3});
  l.fixed_cols.push_back(
      {f.add(le<std::int32_t>({0, std::numeric_limits<std::int32_t>::max(), -1})),
       f.add({0, 0, 0}), 4});
  l.str_cols.push_back({f.add(text("abc")), f.add(le<std::uint64_t>({2, 2, 3})), f.add({0, 0, 0})});
  l.str_cols.push_back({f.add(text("zzz")), f.add(le<std::uint64_t>({1, 2, 3})), RegionMeta{}});
  l.col_map = {{kAge, {ColRef::Kind::Fixed, 0}},
               {kName, {ColRef::Kind::Str, 0}},
               {kFlag, {ColRef::Kind::Fixed, 1}},
               {kDay, {ColRef::Kind::Fixed, 2}},
               {kGhost, {ColRef::Kind::Str, 1}}};
  l.id_fixed = {f.add(le<std::int64_t>({100, 101, 102})), f.add({0, 0, 0}), 0};
  l.title = {f.add(text("T0T2")), f.add(le<std::uint64_t>({2, 2, 4})), f.add({0, 1, 0})};
  if (with_overflow) {
    Bytes e0 = OverflowStore::encode_entry(
        std::vector<KeyValue>{{kGhost, Value::string("from overflow")}});
    Bytes e1 = OverflowStore::encode_entry(
        std::vector<KeyValue>{{kAge, Value::int64(77)}, {kExtra, Value::boolean(true)}});
    Bytes data = e0;
    data.insert(data.end(), e1.begin(), e1.end());
    l.has_overflow = true;
    l.overflow_offsets = f.add(le<std::uint64_t>({0, e0.size(), data.size(), data.size()}));
    l.overflow_data = f.add(data);
  }
  return l;
}

MappedColumnStore sample_store(bool with_overflow = true) {
  FileBuilder f;
  MappedColumnLayout l = sample_layout(f, with_overflow);
  return MappedColumnStore(ColumnFile::from_bytes(f.bytes), l);
}

TEST(MappedColumnStore, ReadsCellsIdsAndTitles) {
  MappedColumnStore m = sample_store();
  EXPECT_EQ(m.get(0, kAge), Value::int64(10));
  EXPECT_EQ(m.get(0, kName), Value::string("ab"));
  EXPECT_EQ(m.get(1, kName), Value::string(""));  // equal offsets: empty, not null
  EXPECT_EQ(m.get(2, kName), Value::string("c"));
  EXPECT_EQ(m.get_str(0, kName), StrCell::borrowed("ab"));
  EXPECT_EQ(m.get_str(0, kName).kind(), StrCell::Kind::Borrowed);
  EXPECT_EQ(m.get_str(0, kAge).kind(), StrCell::Kind::NotString);
  EXPECT_EQ(m.get(0, kFlag), Value::boolean(true));  // byte 2
  EXPECT_EQ(m.get(1, kFlag), Value::boolean(false));
  EXPECT_EQ(m.get(0, kDay), Value::date_time(*Date::from_days(0)));
  EXPECT_EQ(m.get(2, kDay), Value::date_time(*Date::from_days(-1)));
  EXPECT_EQ(m.get(1, kDay), std::nullopt);  // out of the calendar: a null cell, no crash
  EXPECT_EQ(m.get_str(1, kDay).kind(), StrCell::Kind::Null);

  // A null column cell, or a column without a nulls region, falls back to the overflow.
  EXPECT_EQ(m.get(1, kAge), Value::int64(77));
  EXPECT_EQ(m.get_str(1, kAge).kind(), StrCell::Kind::NotString);
  EXPECT_EQ(m.get(0, kGhost), Value::string("from overflow"));
  EXPECT_EQ(m.get_str(0, kGhost), StrCell::owned("from overflow"));
  EXPECT_EQ(m.get(1, kGhost), std::nullopt);
  EXPECT_EQ(m.get_str(1, kGhost).kind(), StrCell::Kind::Null);
  EXPECT_EQ(m.get(1, kExtra), Value::boolean(true));
  EXPECT_EQ(m.overflow_cells(2), std::nullopt);  // start == end

  EXPECT_EQ(m.get_id(1), Value::int64(101));
  EXPECT_EQ(m.get_id_str(1).kind(), StrCell::Kind::NotString);
  EXPECT_EQ(m.get_title(0), Value::string("T0"));
  EXPECT_EQ(m.get_title(1), std::nullopt);
  EXPECT_EQ(m.get_title_str(2), StrCell::borrowed("T2"));

  // Row == row_count: nothing anywhere.
  EXPECT_EQ(m.get(3, kAge), std::nullopt);
  EXPECT_EQ(m.get_str(3, kName).kind(), StrCell::Kind::Null);
  EXPECT_EQ(m.get_id(3), std::nullopt);
  EXPECT_EQ(m.get_id_str(3).kind(), StrCell::Kind::Null);
  EXPECT_EQ(m.get_title(3), std::nullopt);
  EXPECT_EQ(m.overflow_cells(3), std::nullopt);
  EXPECT_TRUE(m.row_properties(3).empty());
  EXPECT_TRUE(m.row_keys(3).empty());

  // Column cells in column order, then the overflow cells: age appears only from the overflow.
  std::vector<KeyValue> expect = {{kName, Value::string("")},
                                  {kFlag, Value::boolean(false)},
                                  {kAge, Value::int64(77)},
                                  {kExtra, Value::boolean(true)}};
  EXPECT_EQ(m.row_properties(1), expect);
  EXPECT_EQ(m.row_keys(1), (std::vector<InternedKey>{kName, kFlag, kAge, kExtra}));

  // Without overflow no row has overflow cells.
  MappedColumnStore bare = sample_store(false);
  for (std::uint32_t r = 0; r < 3; ++r) EXPECT_EQ(bare.overflow_cells(r), std::nullopt);
  EXPECT_EQ(bare.get(0, kGhost), std::nullopt);
}

TEST(MappedColumnStore, StringIdsAndFileMapping) {
  FileBuilder f;
  MappedColumnLayout l;
  l.row_count = 2;
  l.id_is_string = true;
  l.id_str = {f.add(text("n1n22")), f.add(le<std::uint64_t>({2, 5})), f.add({0, 0})};
  TempDir dir("tovlex_mapped_test_");
  std::string path = dir.child("columns.bin");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.bytes.data()),
             static_cast<std::streamsize>(f.bytes.size()));
  MappedColumnStore m(ColumnFile::open(path), l);
  EXPECT_EQ(m.get_id(1), Value::string("n22"));
  EXPECT_EQ(m.get_id_str(0), StrCell::borrowed("n1"));
  EXPECT_EQ(m.get_title(0), std::nullopt);  // no title column
  EXPECT_THROW(ColumnFile::open(dir.child("missing")), EngineError);
}

TEST(MappedColumnStore, LayoutsAreCheckedAgainstTheFile) {
  struct Case {
    const char* what;
    void (*damage)(MappedColumnLayout&);
  };
  const Case cases[] = {
      {"region past the end",
       [](MappedColumnLayout& l) { l.fixed_cols[0].data.offset = 1u << 20; }},
      {"offset overflow",
       [](MappedColumnLayout& l) { l.str_cols[0].data = {~std::uint64_t{0}, 2}; }},
      {"nulls too short", [](MappedColumnLayout& l) { l.fixed_cols[1].nulls.len = 2; }},
      {"data too short", [](MappedColumnLayout& l) { l.fixed_cols[0].data.len = 16; }},
      {"offsets too short", [](MappedColumnLayout& l) { l.title.offsets.len = 8; }},
      {"unknown type code", [](MappedColumnLayout& l) { l.fixed_cols[1].type_code = 9; }},
      {"bad column reference", [](MappedColumnLayout& l) { l.col_map[0].second.index = 7; }},
      {"overflow outside", [](MappedColumnLayout& l) { l.overflow_data.len = 1u << 30; }},
  };
  for (const auto& c : cases) {
    FileBuilder f;
    MappedColumnLayout l = sample_layout(f);
    c.damage(l);
    try {
      MappedColumnStore m(ColumnFile::from_bytes(f.bytes), l);
      ADD_FAILURE() << c.what;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.io_kind(), IoKind::InvalidData) << c.what;
    }
  }
  // A string code among the fixed columns is a broken invariant of the loader.
  FileBuilder f;
  MappedColumnLayout l = sample_layout(f);
  l.fixed_cols[1].type_code = 5;
  MappedColumnStore m(ColumnFile::from_bytes(f.bytes), l);
  try {
    (void)m.get(0, kFlag);
    ADD_FAILURE() << "no internal error";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "string columns use ColRef::Str");
  }
}

// A store over the sample's mapped part, with its key layout and names.
struct MappedFixture {
  StringInterner interner;
  Arc<ColumnKeyMap> layout;
  ColumnStore store;

  MappedFixture() {
    for (const char* n : {"age", "name", "flag", "day", "ghost", "extra", "new"})
      interner.intern(n);
    const InternedKey keys[] = {kAge, kName, kFlag, kDay, kGhost};
    layout = make_arc<ColumnKeyMap>(column_store::intern_key_list(keys));
    store = ColumnStore::new_shared_store(layout, make_arc<MappedColumnStore>(sample_store()));
  }
};

// A string read as text: Borrowed and Owned cells of one text are the same read.
std::string str_read(const StrCell& c) {
  switch (c.kind()) {
    case StrCell::Kind::NotString: return "<not string>";
    case StrCell::Kind::Null: return "<null>";
    default: return "'" + std::string(c.view()) + "'";
  }
}

void expect_same_reads(const ColumnStore& a, const ColumnStore& b,
                       std::span<const InternedKey> keys) {
  ASSERT_EQ(a.row_count, b.row_count);
  for (std::uint32_t r = 0; r <= a.row_count; ++r) {
    for (InternedKey k : keys) {
      EXPECT_EQ(a.get(r, k).to_value(), b.get(r, k).to_value()) << "row " << r << " " << k.value;
      EXPECT_EQ(str_read(a.get_str(r, k)), str_read(b.get_str(r, k)))
          << "row " << r << " " << k.value;
    }
  }
}

TEST(MappedColumnStore, ColumnStoreOverAMappedPart) {
  MappedFixture fx;
  ColumnStore& s = fx.store;
  EXPECT_EQ(s.row_count, 3u);
  EXPECT_EQ(s.get(0, kAge).to_value(), Value::int64(10));
  EXPECT_EQ(s.get(1, kAge).to_value(), Value::int64(77));
  EXPECT_EQ(s.get_str(0, kName), StrCell::borrowed("ab"));

  // Clearing a mapped cell records it in the overlay; a value written later wins.
  ASSERT_TRUE(s.set_by_key(0, kAge, Value::null(), std::nullopt));
  EXPECT_EQ(s.get(0, kAge).kind(), ValueRef::Kind::Absent);
  ASSERT_TRUE(s.set_by_key(2, kName, Value::string("changed"), std::nullopt));
  EXPECT_EQ(s.get(2, kName).to_value(), Value::string("changed"));
  EXPECT_EQ(s.get(0, kName).to_value(), Value::string("ab"));  // other rows still mapped

  // Titles: the first set builds the title column from the mapped titles.
  EXPECT_TRUE(s.set_title(1, Value::string("T1")));
  EXPECT_EQ(s.title_column->get(0), Value::string("T0"));
  EXPECT_EQ(s.title_column->get(1), Value::string("T1"));

  // A row appended after loading.
  s.push_id(Value::int64(103));
  s.push_title(Value::string("T3"));
  const InternedKey kNew = InternedKey::from_name("new");
  std::vector<KeyValue> row{{kAge, Value::int64(40)}, {kNew, Value::int64(1)}};
  EXPECT_EQ(s.push_row(row), 3u);
  EXPECT_EQ(s.get(3, kAge).to_value(), Value::int64(40));

  std::vector<KeyValue> props;
  s.read_row(1, props);
  std::vector<KeyValue> expect = {{kName, Value::string("")},
                                  {kFlag, Value::boolean(false)},
                                  {kAge, Value::int64(77)},
                                  {kExtra, Value::boolean(true)}};
  EXPECT_EQ(props, expect);
  EXPECT_EQ(s.row_keys(0), (std::vector<InternedKey>{kName, kFlag, kDay, kGhost}));

  const InternedKey all[] = {kAge, kName, kFlag, kDay, kGhost, kExtra, kNew};

  // Saved through its section, the store reads back identically without overlay or mapping.
  for (bool delta : {true, false}) {
    Bytes section = s.to_packed_section(fx.interner, delta);
    ColumnStore back = ColumnStore::read_packed_section(fx.layout, {}, fx.interner, section,
                                                        s.row_count, std::nullopt);
    EXPECT_FALSE(back.mapped);
    EXPECT_FALSE(back.overlay);
    expect_same_reads(s, back, all);
    EXPECT_EQ(back.id_column->get(0), Value::int64(100));
    EXPECT_EQ(back.id_column->get(3), Value::int64(103));
    EXPECT_EQ(back.title_column->get(3), Value::string("T3"));
    EXPECT_EQ(back.title_column->get(1), Value::string("T1"));
  }

  // Rebuilt on the heap, it reads the same too.
  ColumnStore heap = s;
  heap.materialize_from_mapped({{"age", "int64"}, {"name", "string"}}, fx.interner);
  EXPECT_FALSE(heap.mapped);
  EXPECT_EQ(heap.columns[0]->kind(), TypedColumnKind::Int64);
  expect_same_reads(s, heap, all);
  EXPECT_EQ(heap.id_column->get(3), Value::int64(103));
  EXPECT_EQ(heap.title_column->get(0), Value::string("T0"));
  EXPECT_EQ(heap.title_column->get(2), Value::string("T2"));
}

// A column declared float over integer cells (the kind a later write of a float recorded) is
// rebuilt without turning the integers into floats: the values the indexes hold stay the
// values the store reads.
TEST(MappedColumnStore, RebuildKeepsIntegersUnderADeclaredFloatColumn) {
  MappedFixture fx;
  ColumnStore& s = fx.store;
  ASSERT_TRUE(s.set_by_key(2, kAge, Value::float64(5.5), std::nullopt));
  s.push_id(Value::int64(103));
  s.push_title(Value::string("T3"));
  std::vector<KeyValue> row{{kAge, Value::float64(7.0)}};
  ASSERT_EQ(s.push_row(row), 3u);
  const InternedKey all[] = {kAge, kName, kFlag, kDay, kGhost, kExtra};
  ColumnStore heap = s;
  heap.materialize_from_mapped({{"age", "float64"}, {"name", "string"}}, fx.interner);
  EXPECT_FALSE(heap.mapped);
  expect_same_reads(s, heap, all);
  EXPECT_EQ(heap.get(0, kAge).to_value(), Value::int64(10));
  EXPECT_EQ(heap.get(1, kAge).to_value(), Value::int64(77));
  EXPECT_EQ(heap.get(2, kAge).to_value(), Value::float64(5.5));
  EXPECT_EQ(heap.get(3, kAge).to_value(), Value::float64(7.0));
  // With only floats under it the values read as before, and the column stays the Mixed one
  // the float writes made of the integer column, whatever kind the metadata recorded since.
  ColumnStore floats = s;
  ASSERT_TRUE(floats.set_by_key(0, kAge, Value::float64(1.0), std::nullopt));
  ASSERT_TRUE(floats.set_by_key(1, kAge, Value::null(), std::nullopt));
  EXPECT_EQ(floats.columns[0]->kind(), TypedColumnKind::Mixed);
  floats.materialize_from_mapped({{"age", "float64"}}, fx.interner);
  EXPECT_EQ(floats.columns[0]->kind(), TypedColumnKind::Mixed);
  EXPECT_EQ(floats.get(0, kAge).to_value(), Value::float64(1.0));
  EXPECT_EQ(floats.get(2, kAge).to_value(), Value::float64(5.5));
}

}  // namespace
}  // namespace tovlex
