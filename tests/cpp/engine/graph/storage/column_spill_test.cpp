/*
 * Checks how a column store moves its values from the heap into files, how the spill picks the
 * stores to move, and how the directories for those files are named, created and swept. Stores are
 * built by rich_store or store_of, handed to column_spill::spill_columns through slots that point
 * at the caller's Arc, then compared with a heap copy by expect_same_reads or by listing the files
 * with entries. File names, byte counts and the spill order are pinned exactly, so a change to the
 * layout or the accounting shows up here first. The tests share no mutable state except the
 * process environment, which TmpBase changes for one test and then restores.
 */
#include "engine/graph/storage/column_spill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/graph/storage/spill_dirs.h"
#include "engine/util/temp_dir.h"

namespace tovlex {
namespace column_spill_test {

namespace fs = std::filesystem;

const InternedKey kI = InternedKey::from_name("i");
const InternedKey kF = InternedKey::from_name("f");
const InternedKey kU = InternedKey::from_name("u");
const InternedKey kB = InternedKey::from_name("b");
const InternedKey kD = InternedKey::from_name("d");
const InternedKey kS = InternedKey::from_name("s");
const InternedKey kM = InternedKey::from_name("m");
// rich_store has no column for this key, so comparing it covers reads of a missing column. A later
// test adds an empty column under it.
const InternedKey kUnknown = InternedKey::from_name("never-stored");

// Gives the names directly inside dir, without their paths and without descending. Sorting matters
// because directory iteration has no defined order and callers compare against fixed lists. The
// error_code overload does not throw on a directory that cannot be opened, so a missing one looks
// the same as an empty one.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Dereferences the result of from_days unchecked, so days must be a day count that Date can
// represent.
Value date(std::int64_t days) { return Value::date_time(*Date::from_days(days)); }

// A store with a column of every kind, nulls, string edits, a Mixed column, ids, titles with
// gaps and a removed row.
ColumnStore rich_store(std::uint32_t rows) {
  // rows must be more than 10, because rows 5, 8 and 10 are touched by number after the loop.
  ColumnStore s;
  for (std::uint32_t r = 0; r < rows; ++r) {
    s.push_id(Value::string(fmt::format("n{}", r)));
    if (r % 5 != 3) s.push_title(Value::string(fmt::format("Title {}", r)));
    std::vector<KeyValue> row;
    // Leaves the key out of the row altogether when r % 7 is 2, whereas the f column below pushes
    // an explicit null. Both ways of having no value are therefore covered.
    if (r % 7 != 2) row.emplace_back(kI, Value::int64(static_cast<std::int64_t>(r) * -3 + 11));
    row.emplace_back(kF, r % 4 == 1 ? Value::null() : Value::float64(r * 0.25));
    row.emplace_back(kU, Value::unique_id(r * 7));
    if (r % 3 != 1) row.emplace_back(kB, Value::boolean(r % 2 == 0));
    row.emplace_back(kD, date(static_cast<std::int64_t>(r) - 40));
    // The length cycles from 0 to 8, so row 0 and row 9 hold an empty string, which must stay
    // distinct from the missing value at row 1.
    if (r % 6 != 1) row.emplace_back(kS, Value::string(std::string(r % 9, 'a' + r % 26)));
    row.emplace_back(kM, r % 2 ? Value::int64(r) : Value::string(fmt::format("m{}", r)));
    s.push_row(row);
  }
  // A longer string goes to the edits; a same-length one is rewritten in place on the heap.
  s.set_by_key(8, kS, Value::string("a much longer replacement text"), std::nullopt);
  s.set_by_key(10, kS, Value::string("zzzzzzzzzz"), std::nullopt);
  s.tombstones[5] = 1;
  return s;
}

// An absent column and a row without a value both give nullopt, so comparing two results works
// whether or not the stores have ids or titles.
std::optional<Value> meta(const Arc<TypedColumn>& c, std::uint32_t row) {
  return c ? c->get(row) : std::nullopt;
}

// Compares what two stores return, not how they hold it, so one may be mapped and the other on the
// heap. A failed ASSERT_EQ leaves only this helper; the calling test runs on.
void expect_same_reads(const ColumnStore& a, const ColumnStore& b) {
  ASSERT_EQ(a.row_count, b.row_count);
  const InternedKey keys[] = {kI, kF, kU, kB, kD, kS, kM, kUnknown};
  // Goes two rows past the end so that out-of-range reads must agree as well.
  for (std::uint32_t r = 0; r < a.row_count + 2; ++r) {
    for (InternedKey k : keys) {
      EXPECT_TRUE(a.get(r, k).to_value() == b.get(r, k).to_value()) << "row " << r;
      EXPECT_EQ(a.get_str(r, k), b.get_str(r, k)) << "row " << r;
    }
    EXPECT_EQ(a.row_keys(r), b.row_keys(r)) << "row " << r;
    EXPECT_TRUE(meta(a.id_column, r) == meta(b.id_column, r)) << "row " << r;
    EXPECT_TRUE(meta(a.title_column, r) == meta(b.title_column, r)) << "row " << r;
  }
}

// Spills a single store into dir. A limit of 0 is exceeded by any spillable byte, so size never
// holds the spill back, but the store must be dirty. The slot carries the address of the caller's
// Arc, which lets the spill replace the store that the caller sees.
void spill_one(Arc<ColumnStore>& slot, const std::string& dir) {
  ColumnSpillState state;
  state.memory_limit = 0;
  state.spill_dir = dir;
  SpillStoreSlot s{"T", &slot};
  column_spill::spill_columns(state, {&s, 1});
}

// Points TOVLEX_TMPDIR at a private directory for one test.
class TmpBase {
 public:
  // The old value is copied into a string before setenv, since the pointer from getenv may no
  // longer be valid once the variable changes. The variable belongs to the whole process, so tests
  // using this class must not run in parallel threads.
  TmpBase() {
    if (const char* old = std::getenv("TOVLEX_TMPDIR")) old_ = old;
    ::setenv("TOVLEX_TMPDIR", dir_.path().c_str(), 1);
  }
  // Runs before dir_ is destroyed, so the variable stops naming the directory before the directory
  // goes. An unset variable is unset again instead of being left empty.
  ~TmpBase() {
    if (old_) ::setenv("TOVLEX_TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TOVLEX_TMPDIR");
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_{"tovlex_spilltest_"};
  std::optional<std::string> old_;
};

// ---- accounting ----------------------------------------------------------------------------

TEST(ColumnSpillBytes, PerKindBeforeAndAfterSpilling) {
  struct Case {
    const char* kind;
    std::vector<Value> values;
    std::uint64_t heap;       // before spilling; spillable is the same except for Mixed
  };
  // Fixed-width kinds cost their width plus one null-flag byte per row: three int64 values take 3
  // * 8 + 3 = 27 bytes and three dates 3 * 4 + 3 = 15. Nulls take a full cell too. Strings need
  // one more offset than there are rows, giving 4 * 8 + 5 + 3 = 40. Mixed has no separate flags
  // and counts 32 bytes per value, 96 here.
  const std::vector<Case> cases = {
      {"int64", {Value::int64(1), Value::null(), Value::int64(3)}, 3 * 8 + 3},
      {"float64", {Value::float64(1), Value::null(), Value::float64(3)}, 3 * 8 + 3},
      {"uniqueid", {Value::unique_id(1), Value::null(), Value::unique_id(3)}, 3 * 4 + 3},
      {"bool", {Value::boolean(true), Value::null(), Value::boolean(false)}, 3 + 3},
      {"date", {date(1), Value::null(), date(-1)}, 3 * 4 + 3},
      // offsets [0, 2, 2, 5], bytes "abcde", three null flags
      {"string", {Value::string("ab"), Value::null(), Value::string("cde")}, 4 * 8 + 5 + 3},
      {"mixed", {Value::int64(1), Value::null(), Value::string("x")}, 3 * 32},
  };
  TempDir dir("tovlex_spilltest_");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TypedColumn col = TypedColumn::new_for_type_name(c.kind);
    for (const Value& v : c.values) ASSERT_TRUE(col.push(v).stored());
    const bool mixed = col.kind() == TypedColumnKind::Mixed;
    EXPECT_EQ(col.heap_bytes(), c.heap);
    EXPECT_EQ(col.spillable_bytes(), mixed ? 0 : c.heap);
    EXPECT_EQ(col.has_heap_parts(), !mixed);

    // The kind doubles as the file stem. All cases write into the same directory, so the kinds
    // must differ for the listing at the end to hold every column's files.
    col.spill_to_dir(dir.path(), c.kind);
    EXPECT_EQ(col.heap_bytes(), mixed ? c.heap : 0);
    EXPECT_EQ(col.spillable_bytes(), 0u);
    EXPECT_FALSE(col.has_heap_parts());
    for (std::uint32_t r = 0; r < c.values.size(); ++r)
      EXPECT_TRUE(col.get(r).value_or(Value::null()) == c.values[r]);
  }
  // Mixed columns make no files.
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"bool.bool", "bool.null", "date.i32", "date.null",
                                      "float64.f64", "float64.null", "int64.i64", "int64.null",
                                      "string.null", "string.off", "string.str",
                                      "uniqueid.null", "uniqueid.u32"}));
}

TEST(ColumnSpillBytes, StringEditsStayOnTheHeap) {
  TempDir dir("tovlex_spilltest_");
  TypedColumn col = TypedColumn::new_for_type_name("string");
  ASSERT_TRUE(col.push(Value::string("ab")).stored());
  const std::string edit(100, 'e');
  ASSERT_EQ(col.set(0, Value::string(edit)), SetResult::Stored);
  // Two offsets, the two bytes of the original "ab" and one null flag make 19. The replaced bytes
  // still count, and the 100-byte edit does not.
  EXPECT_EQ(col.spillable_bytes(), 2 * 8 + 2 + 1u);
  // Only a lower bound, because the bookkeeping around an edit has no fixed size here.
  EXPECT_GE(col.heap_bytes(), col.spillable_bytes() + edit.size());

  col.spill_to_dir(dir.path(), "s");
  EXPECT_EQ(col.spillable_bytes(), 0u);
  EXPECT_GE(col.heap_bytes(), edit.size());
  // The edit must still win over the "ab" that now lies in the file.
  EXPECT_EQ(col.get_str(0), StrCell::borrowed(edit));
}

TEST(ColumnSpillBytes, StoreCountsEveryHeapPart) {
  ColumnStore s;
  s.push_id(Value::int64(1));
  s.push_row(std::vector<KeyValue>{{kI, Value::int64(5)}, {kM, Value::null()}});
  s.push_id(Value::int64(2));
  s.push_row(std::vector<KeyValue>{{kI, Value::int64(6)}});
  // The second row omits m, yet the column still holds a 32-byte cell for it. The sum is 18 + 64 +
  // 18 = 100.
  const std::uint64_t columns = 2 * 9 /* i */ + 2 * 32 /* m */ + 2 * 9 /* id */;
  // Only i and the ids can move, 36 bytes in all; the Mixed column m is left out.
  EXPECT_EQ(s.spillable_bytes(), 2 * 9 + 2 * 9u);
  EXPECT_EQ(s.heap_bytes(), columns + 2 /* tombstones */);

  // Offsets for two rows: row 0 owns bytes 0 to 3 and row 1 owns none. With the three cell bytes
  // this adds 3 * 8 + 3 = 27.
  const std::uint64_t offsets[] = {0, 3, 3};
  s.overflow_offsets = make_arc<MmapOrVec<std::uint64_t>>(MmapOrVec<std::uint64_t>::new_heap(offsets));
  const std::uint8_t cells[] = {1, 2, 3};
  s.overflow_data = make_arc<MmapBytes>(MmapBytes::new_heap(cells));
  s.overlay = make_arc<WriteOverlay>();
  s.overlay.make_mut().insert(0, 1);
  // Charged by capacity, not by the one entry inserted, and read from the overlay itself so that
  // the test does not depend on its growth policy.
  const std::uint64_t overlay = 9 * s.overlay->capacity();
  ASSERT_GT(overlay, 0u);
  EXPECT_EQ(s.heap_bytes(), columns + 2 + 3 * 8 + 3 + overlay);
  // Overflow cells and the overlay are not column data: spilling does not move them.
  EXPECT_EQ(s.spillable_bytes(), 2 * 9 + 2 * 9u);
}

// ---- spilling a store ----------------------------------------------------------------------

TEST(ColumnSpill, SpilledStoreReadsLikeItsHeapCopy) {
  TempDir dir("tovlex_spilltest_");
  Arc<ColumnStore> slot = make_arc<ColumnStore>(rich_store(150));
  // The second reference is what forces the spill to copy. Without it the store could be changed
  // in place and there would be no heap version to compare with.
  Arc<ColumnStore> snapshot = slot;  // another graph copy holding the same store
  spill_one(slot, dir.path());

  // The writer got its own copy; the snapshot's columns stayed on the heap.
  ASSERT_FALSE(Arc<ColumnStore>::ptr_eq(slot, snapshot));
  EXPECT_FALSE(slot->dirty);
  EXPECT_EQ(slot->spillable_bytes(), 0u);
  for (const auto& c : snapshot->columns) EXPECT_FALSE(c->is_mapped());
  EXPECT_FALSE(snapshot->id_column->is_mapped());
  for (const auto& c : slot->columns)
    EXPECT_EQ(c->is_mapped(), c->kind() != TypedColumnKind::Mixed);
  EXPECT_TRUE(slot->id_column->is_mapped());
  EXPECT_TRUE(slot->title_column->is_mapped());
  expect_same_reads(*slot, *snapshot);

  // The id is read after the spill, from the store now in the slot, because that store's id names
  // the directory.
  const std::string store_dir = dir.path() + "/" + std::to_string(slot->store_id);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{std::to_string(slot->store_id)});
  // Slots follow the order in which row 0 introduced the keys, from i at 0 to s at 5. The Mixed
  // column m would be slot 6 and has no file.
  EXPECT_EQ(entries(store_dir),
            (std::vector<std::string>{
                "__id__.null", "__id__.off", "__id__.str", "__title__.null", "__title__.off",
                "__title__.str", "slot_0.i64", "slot_0.null", "slot_1.f64", "slot_1.null",
                "slot_2.null", "slot_2.u32", "slot_3.bool", "slot_3.null", "slot_4.i32",
                "slot_4.null", "slot_5.null", "slot_5.off", "slot_5.str"}));

  // The value file is the raw little-endian array, element i at byte 8 i.
  {
    std::ifstream in(store_dir + "/slot_0.i64", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    // The file may be longer than the rows need, as it can hold room for growth, so only a minimum
    // is checked.
    ASSERT_GE(bytes.size(), 150u * 8);
    for (std::uint32_t r = 0; r < 150; ++r) {
      std::int64_t v;
      std::memcpy(&v, bytes.data() + r * 8, 8);
      // A row without a value still has a cell holding 0, and the .null file marks it as missing.
      // Row 2 reads 0, while row 3 reads 3 * -3 + 11 = 2.
      EXPECT_EQ(v, r % 7 == 2 ? 0 : static_cast<std::int64_t>(r) * -3 + 11) << r;
    }
  }

  // Both go on working alike: growth past the files' room, in-place and edited strings,
  // promotion, titles and truncation.
  for (ColumnStore* s : {&slot.make_mut(), &snapshot.make_mut()}) {
    // Takes both stores from 150 to 240 rows. The later truncate to 230 cuts into these new rows,
    // so 80 of them survive and are compared.
    for (std::uint32_t r = 0; r < 90; ++r) {
      s->push_id(Value::string(fmt::format("x{}", r)));
      s->push_title(Value::string("t"));
      s->push_row(std::vector<KeyValue>{{kI, Value::int64(r)},
                                        {kS, Value::string(std::string(r % 5, 'q'))},
                                        {kD, date(r)}});
    }
    s->set_by_key(3, kS, Value::string("ddd"), std::nullopt);
    s->set_by_key(4, kS, Value::null(), std::nullopt);
    s->set_by_key(7, kB, Value::int64(9), std::nullopt);  // widens the bool column
    s->set_title(9, Value::string("renamed"));
    s->truncate(230);
  }
  // Outgrowing the original file must leave the column mapped, not bring it back to the heap.
  EXPECT_TRUE(slot->columns[0]->is_mapped());
  expect_same_reads(*slot, *snapshot);
}

TEST(ColumnSpill, FileNamesNeverComeFromPropertyNames) {
  TempDir dir("tovlex_spilltest_");
  // Property names that would escape the store directory, or collide with the id's files.
  const InternedKey hostile[] = {InternedKey::from_name("__id__"),
                                 InternedKey::from_name("../../escape"),
                                 InternedKey::from_name("/tmp/abs")};
  ColumnStore s;
  for (std::int64_t r = 0; r < 70; ++r) {
    // Ids start at 1000 while the property called "__id__" starts at 0, so if the two ever shared
    // a file the reads below would differ.
    s.push_id(Value::int64(1000 + r));
    s.push_row(std::vector<KeyValue>{{hostile[0], Value::int64(r)},
                                     {hostile[1], Value::string("v")},
                                     {hostile[2], Value::boolean(true)}});
  }
  Arc<ColumnStore> slot = make_arc<ColumnStore>(std::move(s));
  const ColumnStore heap_copy = *slot;  // shares columns; the spill copies them before moving
  spill_one(slot, dir.path());

  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{std::to_string(slot->store_id)});
  // The property named "__id__" is stored as slot_0, apart from the real ids. Names built from the
  // slot number keep the other two properties inside the store directory as well.
  EXPECT_EQ(entries(dir.path() + "/" + std::to_string(slot->store_id)),
            (std::vector<std::string>{"__id__.i64", "__id__.null", "slot_0.i64", "slot_0.null",
                                      "slot_1.null", "slot_1.off", "slot_1.str", "slot_2.bool",
                                      "slot_2.null"}));
  for (std::uint32_t r = 0; r < 70; ++r) {
    EXPECT_TRUE(slot->get(r, hostile[0]).to_value() == Value::int64(r));
    EXPECT_TRUE(slot->id_column->get(r) == heap_copy.id_column->get(r));
  }
}

TEST(ColumnSpill, RefusesStemsThatAreNotPlainNames) {
  TempDir dir("tovlex_spilltest_");
  // The explicit length 3 keeps the embedded zero byte. Without it the string would end after "a"
  // and be an ordinary valid stem.
  for (std::string stem : {std::string(), std::string("."), std::string(".."),
                           std::string("a/b"), std::string("../x"), std::string("a\0b", 3)}) {
    TypedColumn col = TypedColumn::new_for_type_name("int64");
    ASSERT_TRUE(col.push(Value::int64(1)).stored());
    try {
      col.spill_to_dir(dir.path(), stem);
      ADD_FAILURE() << "accepted stem '" << stem << "'";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.io_kind(), IoKind::InvalidInput);
    }
    // A refused stem must leave the column on the heap, and the final check shows that no file was
    // created either.
    EXPECT_FALSE(col.is_mapped());
  }
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(ColumnSpill, ColumnsAlreadyMappedStayShared) {
  TempDir dir("tovlex_spilltest_");
  Arc<ColumnStore> first = make_arc<ColumnStore>(rich_store(20));
  spill_one(first, dir.path());
  // A copy of the spilled store shares its mapped columns; spilling the copy (for a column of
  // its own) must neither pull them back onto the heap nor write them out again.
  Arc<ColumnStore> second = make_arc<ColumnStore>(*first);
  // Gives the copy something to spill and leaves first without the column. The returned slot
  // number is needed for the expected file names.
  const std::uint16_t added = second.make_mut().add_column(kUnknown, "int64");
  spill_one(second, dir.path());
  EXPECT_FALSE(second->dirty);
  // Also covers the Mixed column, which is on the heap but has nothing to spill and so must not be
  // copied either.
  for (std::size_t s = 0; s < first->columns.size(); ++s)
    EXPECT_TRUE(Arc<TypedColumn>::ptr_eq(first->columns[s], second->columns[s])) << s;
  EXPECT_TRUE(Arc<TypedColumn>::ptr_eq(first->id_column, second->id_column));
  EXPECT_TRUE(Arc<TypedColumn>::ptr_eq(first->title_column, second->title_column));
  // Just the added column's two files appear, which also shows that the copy has a store id, and
  // so a directory, of its own.
  EXPECT_EQ(entries(dir.path() + "/" + std::to_string(second->store_id)),
            (std::vector<std::string>{fmt::format("slot_{}.i64", added),
                                      fmt::format("slot_{}.null", added)}));
  // Passes although only second has the added column, since a column without values must read, and
  // list its keys, as if it were absent.
  expect_same_reads(*first, *second);
}

// ---- the spill decision --------------------------------------------------------------------

// A store whose spillable bytes are exactly `bytes` (one bool column: 2 bytes a row).
Arc<ColumnStore> store_of(std::uint64_t bytes, bool dirty = true) {
  ColumnStore s;
  for (std::uint64_t r = 0; r < bytes / 2; ++r)
    s.push_row(std::vector<KeyValue>{{kB, Value::boolean(r % 2 == 0)}});
  EXPECT_EQ(s.spillable_bytes(), bytes);
  s.dirty = dirty;
  return make_arc<ColumnStore>(std::move(s));
}

// Looks at column 0 only, which is enough for the one-column stores of store_of; a store without
// columns would be indexed out of range.
bool spilled(const Arc<ColumnStore>& s) { return !s->columns[0]->has_heap_parts(); }

TEST(ColumnSpill, SpillsTheLargestStoresUntilUnderTheLimit) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> limit;
    std::vector<std::uint64_t> bytes;
    std::vector<bool> spilled;
    std::vector<bool> dirty = {true, true, true};
    std::vector<bool> named = {true, true, true};
  };
  // Most totals are 1100. With limit 1000, moving 600 leaves 500 and the spill stops; 1100 itself
  // is not over a limit of 1100. In the tie case 800 exceeds 600, and moving the first 300 leaves
  // 500. The unnamed 600 still counts, so 300 has to move to reach 800; if it were ignored, the
  // other 500 would already fit.
  const std::vector<Case> cases = {
      {"no limit", std::nullopt, {600, 300, 200}, {false, false, false}},
      {"limit 1000", 1000, {600, 300, 200}, {true, false, false}},
      {"limit at the total", 1100, {600, 300, 200}, {false, false, false}},
      {"one byte under the total", 1099, {600, 300, 200}, {true, false, false}},
      {"limit 0 spills everything", 0, {600, 300, 200}, {true, true, true}},
      {"largest first whatever the order", 1000, {200, 300, 600}, {false, false, true}},
      {"ties keep the given order", 600, {200, 300, 300}, {false, true, false}},
      {"no dirty store", 0, {600, 300, 200}, {false, false, false}, {false, false, false}},
      {"one dirty store suffices", 1000, {600, 300, 200}, {true, false, false},
       {false, false, true}},
      // A store of a type the interner cannot name counts but never moves.
      {"unnamed store", 1000, {600, 300, 200}, {false, true, false}, {true, true, true},
       {false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("tovlex_spilltest_");
    std::vector<Arc<ColumnStore>> stores;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) stores.push_back(store_of(c.bytes[i], c.dirty[i]));
    // Slots keep pointers to elements of stores, so the vector is filled completely first; a later
    // push_back could move the elements and leave the pointers dangling.
    std::vector<SpillStoreSlot> slots;
    for (std::size_t i = 0; i < stores.size(); ++i)
      slots.push_back({c.named[i] ? std::optional<std::string>(fmt::format("T{}", i)) : std::nullopt,
                       &stores[i]});
    slots.push_back({"NoStore", nullptr});  // a type without a store is skipped
    ColumnSpillState state;
    state.memory_limit = c.limit;
    state.spill_dir = dir.path();
    column_spill::spill_columns(state, slots);
    for (std::size_t i = 0; i < stores.size(); ++i) {
      EXPECT_EQ(spilled(stores[i]), c.spilled[i]) << "store " << i;
      if (c.spilled[i]) {
        EXPECT_FALSE(stores[i]->dirty);
      }
    }
  }
}

TEST(ColumnSpill, AFailingStoreIsSkippedAndTheOthersGoOn) {
  TempDir dir("tovlex_spilltest_");
  TempDir outside("tovlex_spilltest_");
  std::vector<Arc<ColumnStore>> stores = {store_of(600), store_of(300), store_of(200)};
  // Someone planted a link where the largest store's directory goes.
  ASSERT_EQ(::symlink(outside.path().c_str(),
                      (dir.path() + "/" + std::to_string(stores[0]->store_id)).c_str()),
            0);
  std::vector<SpillStoreSlot> slots;
  for (auto& s : stores) slots.push_back({"T", &s});
  ColumnSpillState state;
  state.memory_limit = 1000;
  state.spill_dir = dir.path();
  column_spill::spill_columns(state, slots);

  EXPECT_FALSE(spilled(stores[0]));
  EXPECT_TRUE(stores[0]->dirty);  // tried again after the next change
  EXPECT_TRUE(spilled(stores[1]));  // the estimate 1100 - 300 is under the limit
  EXPECT_FALSE(spilled(stores[2]));
  // Nothing may have been written through the planted link.
  EXPECT_TRUE(entries(outside.path()).empty());
}

TEST(ColumnSpill, MakesOnePrivateSpillDirectoryPerGraphAndListsItOnce) {
  TmpBase base;
  Arc<ColumnStore> store = store_of(100);
  SpillStoreSlot slot{"T", &store};
  ColumnSpillState state;
  // Well below the 100 bytes of the store, so a spill is due. With spill_dir unset, the spill has
  // to make a directory itself and record it in the state.
  state.memory_limit = 10;
  column_spill::spill_columns(state, {&slot, 1});

  ASSERT_TRUE(state.spill_dir);
  const fs::path made(*state.spill_dir);
  EXPECT_EQ(made.parent_path(), fs::path(base.path()));
  const std::string name = made.filename();
  EXPECT_TRUE(name.starts_with("tovlex_spill_"));
  EXPECT_EQ(spill_dirs::owner_pid(name), static_cast<std::uint32_t>(::getpid()));
  struct stat st {};
  // lstat does not follow links, so the mode belongs to the entry itself. The mask 0077 covers
  // every permission bit for group and others.
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_TRUE(spilled(store));

  // A change makes the store dirty again; the graph reuses its directory.
  store.make_mut().push_row(std::vector<KeyValue>{{kB, Value::boolean(true)}});
  // Introduces a second column, which starts on the heap. Its offsets alone take at least 16
  // bytes, over the limit of 10, so the next call must spill again.
  store.make_mut().push_row(std::vector<KeyValue>{{kS, Value::string("new")}});
  column_spill::spill_columns(state, {&slot, 1});
  EXPECT_EQ(*state.spill_dir, made.string());
  EXPECT_FALSE(store->columns[1]->has_heap_parts());
  EXPECT_EQ(state.spill_dirs->paths(), std::vector<std::string>{made.string()});

  // A copy of the graph without a directory of its own makes another; the list is shared.
  ColumnSpillState copy = state;
  copy.spill_dir.reset();
  Arc<ColumnStore> other = store_of(100);
  SpillStoreSlot other_slot{"T", &other};
  column_spill::spill_columns(copy, {&other_slot, 1});
  ASSERT_TRUE(copy.spill_dir);
  EXPECT_NE(*copy.spill_dir, made.string());
  // The new directory shows up in the list of the original state too, in order of creation, and
  // the reused first one is not listed twice.
  EXPECT_EQ(state.spill_dirs->paths(), (std::vector<std::string>{made.string(), *copy.spill_dir}));
}

// ---- stale spill directories ---------------------------------------------------------------

TEST(SpillDirs, OwnerPidFromName) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> pid;
  };
  // A name is one of two prefixes, a decimal process id, one underscore and a hexadecimal token in
  // either case. The highest id accepted is 2147483647; 2147483648 would fit an unsigned 32-bit
  // result but is refused all the same.
  const std::vector<Case> cases = {
      {"tovlex_spill_4242_1a2b", 4242},
      {"tovlex_portable_77_ABCdef09", 77},
      {"tovlex_spill_2147483647_0", 2147483647},
      {"tovlex_spill_4242", std::nullopt},           // no token
      {"tovlex_spill_4242_", std::nullopt},          // empty token
      {"tovlex_spill__1a", std::nullopt},            // no process id
      {"tovlex_spill_42x_1a", std::nullopt},         // not a decimal id
      {"tovlex_spill_42_1g", std::nullopt},          // not a hexadecimal token
      {"tovlex_spill_42_1a_2b", std::nullopt},       // a second separator
      {"tovlex_spill_0_1a", std::nullopt},           // process 0
      {"tovlex_spill_2147483648_1a", std::nullopt},  // 2^31
      {"tovlex_spill_99999999999_1a", std::nullopt}, // beyond 32 bits
      {"tovlex_tmp_42_1a", std::nullopt},
      {"xtovlex_spill_42_1a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(spill_dirs::owner_pid(c.name), c.pid) << c.name;
}

// Sets the access and modification times of the entry itself; for a link that is the link, not its
// target. The time must not lie before 1970, since a negative remainder is not a valid nanosecond
// field.
void set_mtime(const std::string& path, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(ns % 1000000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
  // The child leaves through _exit, so it neither runs the parent's exit handlers nor flushes
  // output buffered by the test program. Reaping matters because an ended child that has not been
  // waited for still counts as an existing process.
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  int status = 0;
  ::waitpid(p, &status, 0);
  return p;
}

TEST(SpillDirs, SweepRemovesOnlyOurOldDirectoriesOfDeadProcesses) {
  TempDir base("tovlex_spilltest_");
  TempDir outside("tovlex_spilltest_");
  const auto now = std::chrono::system_clock::now();
  const auto old = now - std::chrono::hours(2);
  const pid_t dead = dead_pid();
  const pid_t me = ::getpid();
  auto at = [&](const std::string& n) { return base.path() + "/" + n; };
  std::ofstream(outside.path() + "/keep.txt") << "keep";
  fs::create_directory(outside.path() + "/target");
  std::ofstream(outside.path() + "/target/inner.txt") << "inner";

  struct Entry {
    std::string name;
    enum { Dir, File, Link } type;
    std::chrono::system_clock::time_point mtime;
    bool removed;
  };
  // The first two entries meet every condition, and the others each break one: too recent, dated
  // in the future, a living owner, a malformed name, or not a real directory. The table places the
  // age limit somewhere between ten minutes and two hours.
  const std::vector<Entry> table = {
      {fmt::format("tovlex_spill_{}_1a2b", dead), Entry::Dir, old, true},
      {fmt::format("tovlex_portable_{}_ABCDEF", dead), Entry::Dir, old, true},
      {fmt::format("tovlex_spill_{}_1a2c", dead), Entry::Dir, now - std::chrono::minutes(10), false},
      {fmt::format("tovlex_spill_{}_1a2d", dead), Entry::Dir, now + std::chrono::hours(2), false},
      {fmt::format("tovlex_spill_{}_1a2e", me), Entry::Dir, old, false},
      {"tovlex_spill_1_1a2f", Entry::Dir, old, false},  // init is alive
      {fmt::format("tovlex_spill_{}", dead), Entry::Dir, old, false},
      {"tovlex_spill_42x_1a", Entry::Dir, old, false},
      {fmt::format("tovlex_spill_{}_1a30", dead), Entry::File, old, false},
      {fmt::format("tovlex_spill_{}_1a31", dead), Entry::Link, old, false},
  };
  for (const Entry& e : table) {
    switch (e.type) {
      case Entry::Dir: fs::create_directory(at(e.name)); break;
      case Entry::File: std::ofstream(at(e.name)) << "x"; break;
      case Entry::Link: fs::create_directory_symlink(outside.path() + "/target", at(e.name)); break;
    }
  }
  // The removed tree holds store directories, files and a link out of it.
  const std::string victim = at(table[0].name);
  fs::create_directories(victim + "/7/deeper");
  std::ofstream(victim + "/7/slot_0.i64") << "12345678";
  std::ofstream(victim + "/7/deeper/f") << "f";
  fs::create_symlink(outside.path() + "/keep.txt", victim + "/7/link");
  fs::create_directory_symlink(outside.path() + "/target", victim + "/dirlink");
  // Someone else's directory is left alone even when everything else says stale.
  std::optional<std::string> foreign;
  // Giving a directory to another user needs root, so this part is left out in an ordinary run.
  if (::geteuid() == 0) {
    foreign = at(fmt::format("tovlex_spill_{}_1a32", dead));
    fs::create_directory(*foreign);
    ASSERT_EQ(::chown(foreign->c_str(), 4242, 4242), 0);
    set_mtime(*foreign, old);
  }
  // Must come after the trees are filled, because creating an entry updates its directory's
  // modification time and the victim would look fresh.
  for (const Entry& e : table) set_mtime(at(e.name), e.mtime);
  set_mtime(outside.path() + "/target", old);  // a followed link would look stale too

  spill_dirs::sweep_stale_in(base.path(), now);

  for (const Entry& e : table) {
    // lstat reports a link as present even if its target is gone, so this tests the entry and not
    // what it points to.
    struct stat st {};
    EXPECT_EQ(::lstat(at(e.name).c_str(), &st) != 0, e.removed) << e.name;
  }
  if (foreign) {
    EXPECT_TRUE(fs::exists(*foreign));
  }
  // The removed tree held links to both places, so the removal must delete links without following
  // them.
  EXPECT_TRUE(fs::exists(outside.path() + "/keep.txt"));
  EXPECT_TRUE(fs::exists(outside.path() + "/target/inner.txt"));

  // A base that cannot be read ends the sweep quietly.
  spill_dirs::sweep_stale_in(base.path() + "/missing", now);
}

TEST(SpillDirs, CreatePortableDirMakesDistinctPrivateDirectories) {
  TmpBase base;
  const std::string a = spill_dirs::create_portable_dir("tovlex_portable_");
  const std::string b = spill_dirs::create_portable_dir("tovlex_portable_");
  EXPECT_NE(a, b);
  for (const std::string& p : {a, b}) {
    EXPECT_EQ(fs::path(p).parent_path(), fs::path(base.path()));
    EXPECT_EQ(spill_dirs::owner_pid(fs::path(p).filename().string()),
              static_cast<std::uint32_t>(::getpid()));
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);
  }
  // A prefix that would lead out of the base directory is refused with an exception.
  EXPECT_THROW(spill_dirs::create_portable_dir("../x_"), EngineError);
}

}  // namespace
}  // namespace tovlex
