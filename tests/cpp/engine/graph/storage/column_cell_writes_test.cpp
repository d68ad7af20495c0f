/*
 * Checks how single cells are written into a ColumnStore and read back. The first write to a key
 * creates its column, with a kind taken from the declared type or else from the value, and a later
 * value that does not fit turns the column mixed. The other tests cover refused writes, rows
 * marked as removed, cleared cells recorded in the overlay, and copies that share columns. Stores
 * start with rows but no property columns, so each test sees its columns being created.
 */
#include "engine/graph/storage/column_cell_writes.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/graph/storage/column_store.h"

namespace tovlex {
namespace {

const InternedKey kA = InternedKey::from_name("a");
const InternedKey kB = InternedKey::from_name("b");

// Ids, titles and rows are pushed together so that all three have the same length. The empty rows
// create no property column, which leaves that to the first set_by_key.
ColumnStore store_with_rows(std::uint32_t rows) {
  ColumnStore s;
  for (std::uint32_t i = 0; i < rows; ++i) {
    s.push_id(Value::int64(i));
    s.push_title(Value::null());
    s.push_row({});
  }
  return s;
}

std::string kind_of(const ColumnStore& s, InternedKey key) {
  auto slot = s.key_map->slot_of(key);
  if (!slot || *slot >= s.columns.size()) return "<none>";
  return std::string(typed_column_kind_name(s.columns[*slot]->kind()));
}

TEST(DeclaredColumnType, MapsKnownNamesCaseBlindAndRejectsOthers) {
  struct Case {
    const char* declared;
    std::optional<std::string_view> want;
  };
  // Matching ignores case but takes whole names only: "Boolean" and "DateTime" are accepted as
  // aliases, while "int", "Integer" and "datetimes" give no type.
  const Case cases[] = {{"int64", "int64"},       {"Float64", "float64"}, {"UNIQUEID", "uniqueid"},
                        {"String", "string"},     {"bool", "bool"},       {"Boolean", "bool"},
                        {"date", "date"},         {"DateTime", "date"},   {"Integer", std::nullopt},
                        {"", std::nullopt},       {"int", std::nullopt},  {"datetimes", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(declared_column_type(c.declared), c.want) << c.declared;
}

TEST(ColumnCellWrites, FirstValueDecidesTheKindAndAMismatchTurnsTheColumnMixed) {
  ColumnStore s = store_with_rows(3);
  ASSERT_TRUE(s.set_by_key(1, kA, Value::int64(5), std::nullopt));
  EXPECT_EQ(kind_of(s, kA), "int64");
  EXPECT_FALSE(s.get(0, kA).has_value()) << "earlier rows read as absent";

  ASSERT_TRUE(s.set_by_key(2, kA, Value::string("x"), std::nullopt));
  EXPECT_EQ(kind_of(s, kA), "mixed");
  // The change of kind must carry over the cells already written, so the 5 in row 1 is still an
  // integer and not a text.
  EXPECT_EQ(s.get(1, kA).to_value(), Value::int64(5));
  EXPECT_EQ(s.get(2, kA).to_value(), Value::string("x"));
}

TEST(ColumnCellWrites, NewColumnKindFromDeclaredTypeOrValue) {
  struct Case {
    Value v;
    std::optional<std::string_view> declared;
    const char* want;
  };
  // A recognised declared type decides even for a null value, so null with "DateTime" gives a date
  // column. Without one, null says nothing about the kind and the column starts as mixed.
  const Case cases[] = {
      {Value::null(), std::nullopt, "mixed"},
      {Value::list({Value::int64(1)}), std::nullopt, "mixed"},
      {Value::float64(1.5), std::nullopt, "float64"},
      {Value::boolean(true), std::nullopt, "bool"},
      // An unrecognised declared name leaves the decision to the value.
      {Value::int64(3), std::string_view("Integer"), "int64"},
      {Value::string("s"), std::string_view("Integer"), "string"},
      {Value::null(), std::string_view("DateTime"), "date"},
      {Value::null(), std::string_view("STRING"), "string"},
  };
  for (const Case& c : cases) {
    ColumnStore s = store_with_rows(2);
    ASSERT_TRUE(s.set_by_key(0, kA, c.v, c.declared));
    EXPECT_EQ(kind_of(s, kA), c.want) << c.v.type_name() << " " << c.declared.value_or("-");
  }
}

TEST(ColumnCellWrites, OutOfRangeWritesAreRefusedAndChangeNothing) {
  ColumnStore s = store_with_rows(10);
  EXPECT_FALSE(s.set_by_key(10, kA, Value::int64(1), std::nullopt));
  EXPECT_FALSE(s.key_map->contains(kA)) << "no column is created for a refused write";
  ASSERT_TRUE(s.set_by_key(0, kA, Value::int64(1), std::nullopt));
  const std::uint16_t slot = *s.key_map->slot_of(kA);
  // Rows run from 0 to 9, so row 10 is the first one out of range. The next call does the same for
  // the slot, one past the only column. set_in_column has to check both itself.
  EXPECT_FALSE(column_store::set_in_column(s, 10, slot, Value::int64(2)));
  EXPECT_FALSE(column_store::set_in_column(s, 0, static_cast<std::uint16_t>(slot + 1),
                                           Value::int64(2)));
  EXPECT_EQ(s.get(0, kA).to_value(), Value::int64(1));
}

TEST(ColumnCellWrites, RowReadsSkipNullsAndRemovedRows) {
  ColumnStore s = store_with_rows(2);
  ASSERT_TRUE(s.set_by_key(0, kA, Value::null(), std::nullopt));  // a mixed column holding Null
  ASSERT_TRUE(s.set_by_key(0, kB, Value::int64(7), std::nullopt));
  ASSERT_TRUE(s.set_by_key(1, kA, Value::string("v"), std::nullopt));

  EXPECT_EQ(column_store::row_properties(s, 0), (std::vector<KeyValue>{{kB, Value::int64(7)}}));
  EXPECT_EQ(column_store::row_properties(s, 1),
            (std::vector<KeyValue>{{kA, Value::string("v")}}));
  EXPECT_FALSE(column_store::has_property(s, 0, kA)) << "an explicit Null is no value";
  EXPECT_TRUE(column_store::has_property(s, 0, kB));
  EXPECT_FALSE(column_store::has_property(s, 5, kB));

  // One byte per row, where a nonzero byte marks the row as removed. The cell of kB in row 0 still
  // holds 7, so the reads below must consult this mark and not just the column.
  s.tombstones.assign(2, 0);
  s.tombstones[0] = 1;
  EXPECT_TRUE(column_store::row_properties(s, 0).empty());
  EXPECT_FALSE(column_store::has_property(s, 0, kB));
}

TEST(ColumnCellWrites, WritingAValueOverAClearedCellRemovesItsOverlayRecord) {
  ColumnStore s = store_with_rows(2);
  ASSERT_TRUE(s.set_by_key(0, kA, Value::int64(1), std::nullopt));
  const std::uint16_t slot = *s.key_map->slot_of(kA);
  // A cleared cell as a Null write over older data leaves it.
  s.overlay = make_arc<WriteOverlay>();
  // The records are entered by hand as row and slot pairs, while the cells themselves stay as they
  // are. This isolates the step under test: a write of a real value has to drop the record for its
  // own cell and no other.
  s.overlay.make_mut().insert(0, slot);
  s.overlay.make_mut().insert(1, slot);

  ASSERT_TRUE(s.set_by_key(0, kA, Value::int64(2), std::nullopt));
  ASSERT_TRUE(s.overlay) << "one cleared cell is still outstanding";
  EXPECT_FALSE(s.overlay->contains(0, slot));
  ASSERT_TRUE(s.set_by_key(1, kA, Value::int64(3), std::nullopt));
  // Once the last record is gone, the store may either drop the overlay or keep an empty one.
  EXPECT_TRUE(!s.overlay || s.overlay->empty());
  EXPECT_EQ(s.get(1, kA).to_value(), Value::int64(3));
}

TEST(ColumnCellWrites, WritesLeaveACopySharingTheColumnsUnchanged) {
  ColumnStore s = store_with_rows(2);
  ASSERT_TRUE(s.set_by_key(0, kA, Value::int64(1), std::nullopt));
  ColumnStore copy = s;
  // This write would turn a shared column mixed, and the next one would add kB to a shared key
  // map. Both have to be separated from the original before they are changed.
  ASSERT_TRUE(copy.set_by_key(0, kA, Value::string("changed"), std::nullopt));
  ASSERT_TRUE(copy.set_by_key(1, kB, Value::int64(9), std::nullopt));
  EXPECT_EQ(s.get(0, kA).to_value(), Value::int64(1));
  EXPECT_EQ(kind_of(s, kA), "int64");
  EXPECT_FALSE(s.key_map->contains(kB));
}

}  // namespace
}  // namespace tovlex
