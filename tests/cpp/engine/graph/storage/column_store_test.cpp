#include "engine/graph/storage/column_store.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovlex {
namespace {

const InternedKey kAge = InternedKey::from_name("age");
const InternedKey kName = InternedKey::from_name("name");
const InternedKey kTag = InternedKey::from_name("tag");

std::uint32_t push(ColumnStore& s, std::vector<KeyValue> pairs) { return s.push_row(pairs); }

Value get(const ColumnStore& s, std::uint32_t row, InternedKey k) {
  return s.get(row, k).to_value();
}

TEST(ColumnStore, KeyMaps) {
  const InternedKey keys[] = {kAge, kName, kAge, kTag, kName};
  ColumnKeyMap m = column_store::intern_key_list(keys);
  EXPECT_EQ(m.keys(), (std::vector<InternedKey>{kAge, kName, kTag}));
  EXPECT_EQ(m.slot_of(kTag), 2);
  EXPECT_EQ(column_store::key_slot(m, kName), 1);
  EXPECT_EQ(column_store::key_slot(m, InternedKey(7)), 3);
  EXPECT_EQ(m.slot_of(InternedKey(8)), std::nullopt);
}

// A small map is scanned and a large one hashed: every key finds its slot, and an absent key
// none, whichever way the map is read, as it grows past the size where the reading changes.
TEST(ColumnStore, KeyMapSlotsAsTheMapGrows) {
  ColumnKeyMap m;
  std::vector<InternedKey> added;
  for (std::uint64_t i = 0; i < 40; ++i) {
    const InternedKey key = InternedKey::from_name("p" + std::to_string(i));
    EXPECT_EQ(m.slot_of(key), std::nullopt) << i;
    ASSERT_EQ(column_store::key_slot(m, key), i);
    added.push_back(key);
    for (std::size_t j = 0; j < added.size(); ++j) EXPECT_EQ(m.slot_of(added[j]), j) << i;
    EXPECT_EQ(m.slot_of(InternedKey::from_name("absent")), std::nullopt) << i;
    EXPECT_EQ(column_store::key_slot(m, added.front()), 0) << i;
  }
}

TEST(ColumnStore, PushRowAddsAndWidensColumns) {
  ColumnStore s;
  EXPECT_EQ(push(s, {{kAge, Value::int64(30)}}), 0u);
  // A new key gets a column with nulls for the earlier rows.
  EXPECT_EQ(push(s, {{kName, Value::string("b")}, {kAge, Value::int64(31)}}), 1u);
  EXPECT_EQ(push(s, {}), 2u);
  ASSERT_EQ(s.columns.size(), 2u);
  EXPECT_EQ(s.columns[1]->kind(), TypedColumnKind::String);
  EXPECT_EQ(s.get(0, kName).kind(), ValueRef::Kind::Absent);
  EXPECT_EQ(get(s, 1, kName), Value::string("b"));
  EXPECT_EQ(s.get(2, kAge).kind(), ValueRef::Kind::Absent);  // padded
  for (const auto& c : s.columns) EXPECT_EQ(c->len(), 3u);

  // A float into an integer column promotes it; the earlier integers stay integers.
  push(s, {{kAge, Value::float64(2.5)}});
  EXPECT_EQ(s.columns[0]->kind(), TypedColumnKind::Mixed);
  EXPECT_EQ(get(s, 0, kAge), Value::int64(30));
  EXPECT_EQ(get(s, 3, kAge), Value::float64(2.5));
  // A Mixed cell is lent, a typed one produced.
  EXPECT_EQ(s.get(3, kAge).kind(), ValueRef::Kind::Borrowed);
  EXPECT_EQ(s.get(1, kName).kind(), ValueRef::Kind::Owned);
  EXPECT_EQ(s.get_str(1, kName), StrCell::borrowed("b"));

  // Null for a new key starts a mixed column; a key given twice keeps its last value.
  push(s, {{kTag, Value::null()}, {kName, Value::string("x")}, {kName, Value::string("y")}});
  EXPECT_EQ(s.columns[2]->kind(), TypedColumnKind::Mixed);
  EXPECT_EQ(get(s, 4, kName), Value::string("y"));
  EXPECT_EQ(s.row_count, 5u);
  EXPECT_EQ(s.tombstones.size(), 5u);
  EXPECT_EQ(s.row_keys(4), std::vector<InternedKey>{kName});

  s.tombstones[1] = 1;
  EXPECT_EQ(s.get(1, kName).kind(), ValueRef::Kind::Absent);
  EXPECT_EQ(s.get_str(1, kName).kind(), StrCell::Kind::Null);
  EXPECT_EQ(s.get(9, kName).kind(), ValueRef::Kind::Absent);
}

// An integer met by a column of floats, whether a double holds it exactly or not, turns the
// column Mixed on every write road, so each cell reads back in the kind it was written.
TEST(ColumnStore, AnIntegerBesideFloatsKeepsItsKind) {
  struct Road {
    const char* name;
    void (*write)(ColumnStore&, const Value&);
  };
  const Road roads[] = {
      {"push_row", [](ColumnStore& s, const Value& v) { push(s, {{kAge, v}}); }},
      {"push_carried_row",
       [](ColumnStore& s, const Value& v) {
         const std::vector<KeyValue> row{{kAge, v}};
         s.push_carried_row(row);
       }},
      {"set over a float",
       [](ColumnStore& s, const Value& v) {
         push(s, {{kAge, Value::float64(0.5)}});
         ASSERT_TRUE(s.set_by_key(1, kAge, v, std::nullopt));
       }},
  };
  for (const Road& road : roads) {
    for (const Value& n : {Value::int64(7), Value::int64(0), Value::int64(9007199254740993)}) {
      SCOPED_TRACE(std::string(road.name) + " " + n.to_display_string());
      ColumnStore s;
      push(s, {{kAge, Value::float64(2.5)}});
      ASSERT_EQ(s.columns[0]->kind(), TypedColumnKind::Float64);
      road.write(s, n);
      EXPECT_EQ(s.columns[0]->kind(), TypedColumnKind::Mixed);
      EXPECT_TRUE(get(s, 0, kAge).is_float64());
      ASSERT_TRUE(get(s, 1, kAge).is_int64());
      EXPECT_EQ(get(s, 1, kAge).as_int64(), n.as_int64());
    }
  }
  // Floats alone keep the column typed.
  ColumnStore s;
  push(s, {{kAge, Value::float64(2.5)}});
  push(s, {{kAge, Value::float64(7.0)}});
  EXPECT_EQ(s.columns[0]->kind(), TypedColumnKind::Float64);
  EXPECT_TRUE(get(s, 1, kAge).is_float64());
}

TEST(ColumnStore, IdAndTitleColumns) {
  ColumnStore s;
  s.push_id(Value::string("n1"));
  s.push_title(Value::string("First"));
  push(s, {});
  ASSERT_TRUE(s.id_column);
  EXPECT_EQ(s.id_column->kind(), TypedColumnKind::String);
  // A second row without id or title is padded by push_row.
  push(s, {});
  EXPECT_EQ(s.id_column->len(), 2u);
  EXPECT_EQ(s.title_column->len(), 2u);
  // An integer id widens the id column, keeping the earlier ids.
  s.push_id(Value::int64(3));
  push(s, {});
  EXPECT_EQ(s.id_column->kind(), TypedColumnKind::Mixed);
  EXPECT_EQ(s.id_column->get(0), Value::string("n1"));
  EXPECT_EQ(s.id_column->get(1), std::nullopt);
  EXPECT_EQ(s.id_column->get(2), Value::int64(3));

  // The title column always starts as a string column.
  ColumnStore t;
  t.push_title(Value::int64(5));
  EXPECT_EQ(t.title_column->kind(), TypedColumnKind::Mixed);

  EXPECT_TRUE(s.set_title(1, Value::string("Second")));
  EXPECT_EQ(s.title_column->get(1), Value::string("Second"));
  EXPECT_FALSE(s.set_title(3, Value::string("past")));
  EXPECT_TRUE(s.set_title(0, Value::int64(7)));  // widens the title column
  EXPECT_EQ(s.title_column->kind(), TypedColumnKind::Mixed);
  EXPECT_EQ(s.title_column->get(0), Value::int64(7));
  EXPECT_EQ(s.title_column->get(1), Value::string("Second"));
  ColumnStore no_title;
  push(no_title, {});
  EXPECT_FALSE(no_title.set_title(0, Value::string("x")));
}

TEST(ColumnStore, CloneSharesUntilWritten) {
  ColumnStore a;
  push(a, {{kAge, Value::int64(1)}});
  ColumnStore b = a;
  EXPECT_NE(a.store_id, b.store_id);
  EXPECT_TRUE(Arc<TypedColumn>::ptr_eq(a.columns[0], b.columns[0]));
  EXPECT_TRUE(Arc<ColumnKeyMap>::ptr_eq(a.key_map, b.key_map));
  push(b, {{kAge, Value::int64(2)}, {kName, Value::string("new")}});
  EXPECT_EQ(a.row_count, 1u);
  EXPECT_EQ(a.columns.size(), 1u);
  EXPECT_EQ(a.columns[0]->len(), 1u);
  EXPECT_EQ(a.key_map->size(), 1u);
  EXPECT_EQ(get(b, 1, kAge), Value::int64(2));
  EXPECT_EQ(b.key_map->size(), 2u);
}

TEST(ColumnStore, Truncate) {
  ColumnStore s;
  s.push_id(Value::int64(1));
  push(s, {{kAge, Value::int64(1)}});
  s.push_id(Value::int64(2));
  push(s, {{kAge, Value::int64(2)}, {kName, Value::string("x")}});
  ColumnStore snapshot = s;
  s.truncate(2);
  s.truncate(5);
  EXPECT_EQ(s.row_count, 2u);
  s.truncate(1);
  EXPECT_EQ(s.row_count, 1u);
  EXPECT_EQ(s.tombstones.size(), 1u);
  EXPECT_EQ(s.id_column->len(), 1u);
  for (const auto& c : s.columns) EXPECT_EQ(c->len(), 1u);
  EXPECT_EQ(snapshot.columns[0]->len(), 2u);  // a sharing copy keeps its rows
  EXPECT_EQ(push(s, {{kAge, Value::int64(9)}}), 1u);
  EXPECT_EQ(get(s, 1, kAge), Value::int64(9));
  EXPECT_EQ(s.get(1, kName).kind(), ValueRef::Kind::Absent);
}

TEST(ColumnStore, RegisterColumnsFromDeclaredKinds) {
  StringInterner interner;
  for (const char* n : {"age", "name", "tag"}) interner.intern(n);
  const InternedKey keys[] = {kAge, kName, kTag};
  auto layout = make_arc<ColumnKeyMap>(column_store::intern_key_list(keys));
  ColumnKindMap kinds{{"age", "Int64"}, {"name", "string"}};
  ColumnStore s = ColumnStore::register_columns(layout, kinds, interner);
  ASSERT_EQ(s.columns.size(), 3u);
  EXPECT_EQ(s.columns[0]->kind(), TypedColumnKind::Int64);
  EXPECT_EQ(s.columns[1]->kind(), TypedColumnKind::String);
  EXPECT_EQ(s.columns[2]->kind(), TypedColumnKind::Mixed);
  EXPECT_EQ(s.row_count, 0u);
  EXPECT_TRUE(s.dirty);
  EXPECT_NE(s.store_id, ColumnStore::register_columns(layout, kinds, interner).store_id);

  const InternedKey unknown[] = {InternedKey::from_name("never interned")};
  auto bad = make_arc<ColumnKeyMap>(column_store::intern_key_list(unknown));
  EXPECT_THROW(ColumnStore::register_columns(bad, kinds, interner), InternalError);
}

TEST(ColumnStore, ShortColumnsArePaddedBeforeAnAppend) {
  // A layout column the section did not contain stays empty; a new row must not land on row 0.
  ColumnStore s;
  s.add_column(kAge, "int64");
  s.columns[0] = make_arc<TypedColumn>(TypedColumn::new_for_type_name("int64"));
  s.row_count = 3;
  s.tombstones.assign(3, 0);
  s.id_column = make_arc<TypedColumn>(TypedColumn::new_for_type_name("int64"));
  s.push_id(Value::int64(99));
  EXPECT_EQ(push(s, {{kAge, Value::int64(5)}}), 3u);
  EXPECT_EQ(s.get(0, kAge).kind(), ValueRef::Kind::Absent);
  EXPECT_EQ(get(s, 3, kAge), Value::int64(5));
  EXPECT_EQ(s.id_column->get(0), std::nullopt);
  EXPECT_EQ(s.id_column->get(3), Value::int64(99));
}

TEST(ColumnStore, TooManyColumnsIsRefusedBeforeAnyChange) {
  ColumnStore s;
  std::vector<InternedKey> keys;
  for (std::uint64_t i = 0; i < kMaxColumnSlots; ++i) keys.push_back(InternedKey(i + 1));
  s.key_map = make_arc<ColumnKeyMap>(column_store::intern_key_list(keys));
  for (std::size_t i = 0; i < keys.size(); ++i) s.columns.push_back(make_arc<TypedColumn>());
  try {
    push(s, {{InternedKey(1), Value::int64(1)}, {InternedKey(0xFFFFFF), Value::int64(2)}});
    ADD_FAILURE() << "no error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgumentMessage);
  }
  EXPECT_EQ(s.row_count, 0u);
  EXPECT_EQ(s.columns[0]->len(), 0u);
  EXPECT_EQ(s.key_map->size(), kMaxColumnSlots);
  EXPECT_EQ(push(s, {{InternedKey(1), Value::int64(1)}}), 0u);
}

}  // namespace
}  // namespace tovlex
