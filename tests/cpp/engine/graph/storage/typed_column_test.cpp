/*
 * Checks what a typed column promises: which kinds of value a push or set takes, how nulls differ
 * from values, and what happens when storage is shared, mapped to a file or unable to grow. The
 * cases push a few rows and then look at the column both through its reads and through the variant
 * behind data(), so a wrong internal layout shows even where reads still look right. String
 * columns need the closest look, since a row there is put together from offsets, bytes, null flags
 * and a side table of edits. The growth test lowers a process-wide file limit and puts it back
 * before its last checks.
 */
#include "engine/graph/storage/typed_column.h"

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/util/temp_dir.h"

namespace tovlex {
namespace typed_column_test {

// Dereferences the result of from_days unchecked, so `days` must be in the range Date accepts.
// Negative counts lie before 1970: -1 is 1969-12-31.
Value date(std::int32_t days) { return Value::date_time(*Date::from_days(days)); }

// std::get throws std::bad_variant_access when the column is not held as strings, so a column that
// lost its typed form ends the test here. The reference points into `c` and follows later writes
// to it.
const StringColumnData& str_data(const TypedColumn& c) {
  return std::get<StringColumnData>(c.data());
}

// Runs `f` while files may not grow past `bytes`, so that growing a mapped array fails.
template <class F>
void with_file_size_limit(std::uint64_t bytes, F&& f) {
  // SIGXFSZ ends the process by default, so it is ignored before the limit drops; growth past the
  // limit then comes back as an error that the column can report. Just the soft limit is lowered,
  // because an unprivileged process cannot raise a hard limit again.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = bytes;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  // The limit holds for the whole process while `f` runs, so `f` should contain little beyond the
  // calls being tested: any other file written in that time meets the same limit.
  f();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
}

TEST(TypedColumn, KindFromTypeName) {
  // Names match without regard to case, but not by resemblance: "int" is no short form of "int64".
  // An unknown or empty name gives Mixed rather than an error.
  const std::pair<const char*, TypedColumnKind> cases[] = {
      {"int64", TypedColumnKind::Int64},     {"Float64", TypedColumnKind::Float64},
      {"UNIQUEID", TypedColumnKind::UniqueId}, {"bool", TypedColumnKind::Bool},
      {"Boolean", TypedColumnKind::Bool},    {"date", TypedColumnKind::Date},
      {"DATETIME", TypedColumnKind::Date},   {"string", TypedColumnKind::String},
      {"Text", TypedColumnKind::Mixed},      {"", TypedColumnKind::Mixed},
      {"int", TypedColumnKind::Mixed},
  };
  for (const auto& [name, kind] : cases) {
    TypedColumn c = TypedColumn::new_for_type_name(name);
    EXPECT_EQ(c.kind(), kind) << name;
    EXPECT_EQ(c.len(), 0u) << name;
    EXPECT_FALSE(c.is_mapped()) << name;
  }
  // Row i spans offsets[i] to offsets[i + 1], so n rows need n + 1 offsets and an empty column
  // already holds the leading 0.
  EXPECT_EQ(str_data(TypedColumn::new_for_type_name("string")).offsets.to_vec(),
            std::vector<std::uint64_t>{0});
}

TEST(TypedColumn, PushAcceptsOnlyItsKindAndReadsBack) {
  struct Case {
    const char* type;
    Value pushed;
    std::optional<Value> read;  // nothing = refused
  };
  // A value must have exactly the column's kind; nothing is converted, not even int64 3 to a
  // double or a timestamp at midnight to its date. 4000000000 lies above the signed 32-bit range,
  // so it would come back changed if unique ids passed through a signed 32-bit integer.
  const Case cases[] = {
      {"int64", Value::int64(-7), Value::int64(-7)},
      {"int64", Value::float64(1.5), std::nullopt},
      {"int64", Value::string("1"), std::nullopt},
      {"float64", Value::float64(2.25), Value::float64(2.25)},
      // An integer is its own kind even where a double holds it exactly.
      {"float64", Value::int64(3), std::nullopt},
      {"float64", Value::int64(0), std::nullopt},
      {"float64", Value::unique_id(3), std::nullopt},
      {"uniqueid", Value::unique_id(4000000000u), Value::unique_id(4000000000u)},
      {"uniqueid", Value::int64(4), std::nullopt},
      {"bool", Value::boolean(true), Value::boolean(true)},
      {"bool", Value::int64(1), std::nullopt},
      {"date", date(0), date(0)},
      {"date", date(-1), date(-1)},
      {"date", Value::timestamp(*Date::from_days(0), 0, 0), std::nullopt},
      {"string", Value::string("héllo"), Value::string("héllo")},
      {"string", Value::int64(1), std::nullopt},
      {"mixed", Value::list({Value::int64(1)}), Value::list({Value::int64(1)})},
  };
  for (const auto& c : cases) {
    TypedColumn col = TypedColumn::new_for_type_name(c.type);
    // Null fits each kind, so row 0 is a null before the value is tried. That gives the refusal
    // branch a row for set to aim at, and the other branch a null to fill.
    ASSERT_TRUE(col.push(Value::null()).stored());
    PushResult r = col.push(c.pushed);
    if (!c.read) {
      EXPECT_EQ(r.outcome, PushResult::Outcome::Refused) << c.type;
      // A refused push must leave no half-added row behind: the length is still that of the single
      // null.
      EXPECT_EQ(col.len(), 1u) << c.type;
      EXPECT_EQ(col.set(0, c.pushed), SetResult::Refused) << c.type;
      continue;
    }
    ASSERT_TRUE(r.stored()) << c.type;
    EXPECT_EQ(col.len(), 2u);
    EXPECT_EQ(col.get(0), std::nullopt) << c.type;
    EXPECT_EQ(col.get(1), c.read) << c.type;
    // Reading past the end looks the same as reading a null, so a caller who needs to tell them
    // apart has to compare with len().
    EXPECT_EQ(col.get(2), std::nullopt) << c.type;
    EXPECT_TRUE(col.has_value_at(1));
    EXPECT_FALSE(col.has_value_at(0));
    // set writes the same conversions in place, and Null clears.
    EXPECT_EQ(col.set(0, c.pushed), SetResult::Stored) << c.type;
    EXPECT_EQ(col.get(0), c.read) << c.type;
    EXPECT_EQ(col.set(1, Value::null()), SetResult::Stored);
    EXPECT_EQ(col.get(1), std::nullopt) << c.type;
    // The value fits here, but row 2 does not exist: set never appends, even at the index just
    // past the end.
    EXPECT_EQ(col.set(2, c.pushed), SetResult::Refused) << c.type;
  }
  // Day 0 is 1970-01-01, -1 the day before.
  EXPECT_EQ((Date::Civil{1970, 1, 1}), date(0).as_date().to_civil());
  EXPECT_EQ((Date::Civil{1969, 12, 31}), date(-1).as_date().to_civil());
}

TEST(TypedColumn, StringReadsAndNulls) {
  TypedColumn c = TypedColumn::new_for_type_name("string");
  ASSERT_TRUE(c.push(Value::string("ab")).stored());
  ASSERT_TRUE(c.push(Value::null()).stored());
  ASSERT_TRUE(c.push(Value::string("")).stored());
  const auto& d = str_data(c);
  // "ab" ends at 2, and neither the null nor the empty string adds bytes, so rows 1 and 2 have the
  // same span 2..2. The null flag is all that tells them apart.
  EXPECT_EQ(d.offsets.to_vec(), (std::vector<std::uint64_t>{0, 2, 2, 2}));
  EXPECT_EQ(d.nulls.to_vec(), (std::vector<std::uint8_t>{0, 1, 0}));
  EXPECT_EQ(c.get(1), std::nullopt);
  EXPECT_EQ(c.get_str(1), StrCell::null());
  EXPECT_EQ(c.get(2), Value::string(""));  // empty, not null
  EXPECT_EQ(c.get_str(0), StrCell::borrowed("ab"));
  // Borrowed means the text is not copied out of the column, so the cell should not outlive it or
  // a later write to it.
  EXPECT_EQ(c.get_str(0).kind(), StrCell::Kind::Borrowed);
  EXPECT_EQ(c.get_str(9), StrCell::null());

  // Other kinds answer NotString for a value, Null otherwise.
  TypedColumn i = TypedColumn::new_for_type_name("int64");
  ASSERT_TRUE(i.push(Value::int64(1)).stored());
  ASSERT_TRUE(i.push(Value::null()).stored());
  EXPECT_EQ(i.get_str(0).kind(), StrCell::Kind::NotString);
  EXPECT_EQ(i.get_str(1).kind(), StrCell::Kind::Null);
  TypedColumn m = TypedColumn::mixed({Value::string("x"), Value::int64(2), Value::null()});
  EXPECT_EQ(m.get_str(0), StrCell::borrowed("x"));
  EXPECT_EQ(m.get_str(1).kind(), StrCell::Kind::NotString);
  EXPECT_EQ(m.get_str(2).kind(), StrCell::Kind::Null);
  EXPECT_EQ(m.get_str(3).kind(), StrCell::Kind::Null);

  // Damaged offsets read as no value instead of reading past the data.
  StringColumnData bad;
  bad.offsets = MmapOrVec<std::uint64_t>::new_heap(std::vector<std::uint64_t>{0, 5, 3});
  // Both rows are flagged as present, so the missing values below come from the bounds checks and
  // not from the null flags. Row 0 claims bytes 0..5 of two, row 1 claims 5..3.
  bad.nulls = MmapOrVec<std::uint8_t>::new_heap(std::vector<std::uint8_t>{0, 0});
  bad.data = MmapBytes::new_heap(std::vector<std::uint8_t>{'a', 'b'});
  TypedColumn b(std::move(bad));
  EXPECT_EQ(b.get(0), std::nullopt);  // end past the data
  EXPECT_EQ(b.get(1), std::nullopt);  // end before start
}

// A string can replace another without moving its neighbours only if the length is equal. Other
// writes are kept per row in `edits`, and offsets and bytes stay as they were. The steps below
// cross from one path to the other and back.
TEST(TypedColumn, StringSetInPlaceOrAsEdit) {
  TypedColumn c = TypedColumn::new_for_type_name("string");
  for (const char* s : {"abc", "de"}) ASSERT_TRUE(c.push(Value::string(s)).stored());
  // Same length on the heap: the bytes change in place.
  ASSERT_EQ(c.set(0, Value::string("xyz")), SetResult::Stored);
  EXPECT_TRUE(str_data(c).edits.empty());
  // Row 0 spans 0..3, so only the first three bytes change and "de" after them is untouched.
  EXPECT_EQ(str_data(c).data.to_vec(), (std::vector<std::uint8_t>{'x', 'y', 'z', 'd', 'e'}));
  // Another length goes to the edits, which take precedence.
  ASSERT_EQ(c.set(1, Value::string("longer")), SetResult::Stored);
  EXPECT_EQ(str_data(c).edits.size(), 1u);
  EXPECT_EQ(c.get(1), Value::string("longer"));
  // Null drops the edit; a later value adds a new one.
  ASSERT_EQ(c.set(1, Value::null()), SetResult::Stored);
  EXPECT_TRUE(str_data(c).edits.empty());
  EXPECT_EQ(c.get(1), std::nullopt);
  // "de" is as long as the text first pushed here, so length alone would allow a write in place;
  // the null flag has to be looked at first.
  ASSERT_EQ(c.set(1, Value::string("de")), SetResult::Stored);  // null row: never in place
  EXPECT_EQ(str_data(c).edits.size(), 1u);
  EXPECT_EQ(c.get(1), Value::string("de"));
  EXPECT_EQ(c.set(1, Value::int64(1)), SetResult::Refused);

  // A mapped string column never overwrites its file: the same write lands in the edits.
  TempDir dir("tovlex_typed_column_test_");
  TypedColumn m = TypedColumn::new_for_type_name("string");
  ASSERT_TRUE(m.push(Value::string("abc")).stored());
  // Only the bytes are moved to a file while offsets and null flags stay on the heap. That alone
  // must make is_mapped() true, and it is enough to rule out writes in place.
  std::get<StringColumnData>(m.data()).data.spill_to_file(dir.child("s.str"));
  ASSERT_TRUE(m.is_mapped());
  ASSERT_EQ(m.set(0, Value::string("xyz")), SetResult::Stored);
  EXPECT_EQ(str_data(m).edits.size(), 1u);
  EXPECT_EQ(m.get(0), Value::string("xyz"));
  // The mapped bytes still spell "abc" although the row reads "xyz": the edit hides them.
  EXPECT_EQ(str_data(m).data.to_vec(), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST(TypedColumn, Truncate) {
  TypedColumn s = TypedColumn::new_for_type_name("string");
  for (const char* v : {"aa", "bbb", "c"}) ASSERT_TRUE(s.push(Value::string(v)).stored());
  // Both new texts differ in length from the old ones, so rows 0 and 2 get edits: one that the cut
  // to a single row must keep and one that it must drop.
  ASSERT_EQ(s.set(0, Value::string("edited!")), SetResult::Stored);
  ASSERT_EQ(s.set(2, Value::string("edited too")), SetResult::Stored);
  // Truncating to the present length or beyond changes nothing; in particular, 7 does not pad the
  // column with nulls.
  s.truncate(3);
  s.truncate(7);
  EXPECT_EQ(s.len(), 3u);
  s.truncate(1);
  EXPECT_EQ(s.len(), 1u);
  EXPECT_EQ(str_data(s).offsets.to_vec(), (std::vector<std::uint64_t>{0, 2}));
  // The two bytes are the "aa" first pushed for row 0. They stay because the offsets still
  // describe them, even though the row reads its edit.
  EXPECT_EQ(str_data(s).data.len(), 2u);
  EXPECT_EQ(str_data(s).edits.size(), 1u);  // row 0's edit stays
  EXPECT_EQ(s.get(0), Value::string("edited!"));
  // The edits must go along with the rows. A leftover edit for row 0 would win over the "new"
  // pushed next, and get(0) would answer "edited!".
  s.truncate(0);
  EXPECT_EQ(str_data(s).offsets.to_vec(), std::vector<std::uint64_t>{0});
  EXPECT_TRUE(str_data(s).edits.empty());
  ASSERT_TRUE(s.push(Value::string("new")).stored());
  EXPECT_EQ(s.get(0), Value::string("new"));

  TypedColumn f = TypedColumn::new_for_type_name("float64");
  for (double v : {1.0, 2.0, 3.0}) ASSERT_TRUE(f.push(Value::float64(v)).stored());
  f.truncate(2);
  EXPECT_EQ(std::get<FixedColumnData<double>>(f.data()).data.len(), 2u);
  EXPECT_EQ(f.get(1), Value::float64(2.0));
  EXPECT_EQ(f.get(2), std::nullopt);
  TypedColumn m = TypedColumn::mixed({Value::int64(1), Value::int64(2)});
  m.truncate(1);
  EXPECT_EQ(m.to_values(), std::vector<Value>{Value::int64(1)});
}

// make_unique_for gives a writable column behind an Arc. When the column is shared it copies with
// spare room for the value announced, since an exact copy would have to be reallocated by the very
// first push.
TEST(TypedColumn, MakeUniqueForCopiesSharedColumnsWithRoom) {
  auto a = make_arc<TypedColumn>(TypedColumn::new_for_type_name("int64"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.make_mut().push(Value::int64(i)).stored());
  Arc<TypedColumn> b = a;
  TypedColumn& w = TypedColumn::make_unique_for(b, Value::int64(9));
  EXPECT_FALSE(Arc<TypedColumn>::ptr_eq(a, b));
  EXPECT_TRUE(b.is_unique());
  const auto& f = std::get<FixedColumnData<std::int64_t>>(w.data());
  // Five rows are held, so 10 is twice the length. The null flags need the same room as the
  // values, because each push adds to both.
  EXPECT_GE(f.data.capacity(), 10u);
  EXPECT_GE(f.nulls.capacity(), 10u);
  ASSERT_TRUE(w.push(Value::int64(9)).stored());
  EXPECT_EQ(a->len(), 5u);  // the other holder is untouched
  EXPECT_EQ(b->get(5), Value::int64(9));

  // An exclusive column is written directly.
  TypedColumn* before = b.get();
  // The same address shows that no copy was made: `b` became the sole holder after the first call.
  EXPECT_EQ(&TypedColumn::make_unique_for(b, Value::int64(1)), before);

  // A string copy keeps edits and reserves for the new string.
  auto s = make_arc<TypedColumn>(TypedColumn::new_for_type_name("string"));
  ASSERT_TRUE(s.make_mut().push(Value::string("abc")).stored());
  ASSERT_EQ(s.make_mut().set(0, Value::string("edited")), SetResult::Stored);
  Arc<TypedColumn> s2 = s;
  TypedColumn& sw = TypedColumn::make_unique_for(s2, Value::string("0123456789"));
  // 13 is the 3 bytes of "abc" plus the 10 of the announced string; the 6 bytes of the edit are
  // not part of this buffer. The 4 offsets below are twice the two that one row needs.
  EXPECT_GE(str_data(sw).data.capacity(), 13u);
  EXPECT_GE(str_data(sw).offsets.capacity(), 4u);
  EXPECT_EQ(sw.get(0), Value::string("edited"));

  // A value of another kind, or a Mixed column, takes the ordinary copy on write.
  Arc<TypedColumn> s3 = s;
  TypedColumn& other = TypedColumn::make_unique_for(s3, Value::int64(1));
  EXPECT_FALSE(Arc<TypedColumn>::ptr_eq(s, s3));
  EXPECT_EQ(other.get(0), Value::string("edited"));
}

TEST(TypedColumn, FailedGrowthOfAMappedColumn) {
  TempDir dir("tovlex_typed_column_test_");
  FixedColumnData<std::int64_t> f;
  // Only the values are mapped. The null flags keep their default storage, so the file limit below
  // bears on the values alone.
  f.data = MmapOrVec<std::int64_t>::create_mapped(dir.child("v.i64"), 0);
  for (std::int64_t i = 0; i < 64; ++i) {
    f.data.push(i);
    // Row 3 is a null, to see later that null flags survive the change to Mixed.
    f.nulls.push(i == 3 ? 1 : 0);
  }
  TypedColumn c(std::move(f));
  ASSERT_TRUE(c.is_mapped());
  // 64 * 8 = 512 bytes is exactly what 64 values take, so the 65th needs a larger file and is
  // stopped. The case depends on the mapping being full at 64 elements; spare capacity there would
  // let the push succeed.
  with_file_size_limit(64 * 8, [&] {
    PushResult r = c.push(Value::int64(64));
    // Failed differs from Refused: the value has the right kind but the storage could not grow,
    // and the error says why.
    EXPECT_EQ(r.outcome, PushResult::Outcome::Failed);
    EXPECT_TRUE(r.error.has_value());
    EXPECT_EQ(c.len(), 64u);  // nothing changed
    // A null row is still added: the column gives up its typed form instead.
    c.push_null();
  });
  // push_null has no result to report a failure with, so the column turns Mixed to keep its
  // promise that the row is added. The 64 earlier rows must come through with their values and
  // nulls.
  EXPECT_EQ(c.kind(), TypedColumnKind::Mixed);
  EXPECT_EQ(c.len(), 65u);
  EXPECT_EQ(c.get(2), Value::int64(2));
  EXPECT_EQ(c.get(3), std::nullopt);
  EXPECT_EQ(c.get(64), std::nullopt);
}

TEST(TypedColumn, AccumulateStats) {
  TypedColumn f = TypedColumn::new_for_type_name("float64");
  for (double v : {std::nan(""), 1.5, 1.5}) ASSERT_TRUE(f.push(Value::float64(v)).stored());
  ASSERT_TRUE(f.push(Value::null()).stored());
  ColumnStats st(10);
  const std::uint32_t all[] = {0, 1, 2, 3};
  EXPECT_TRUE(f.accumulate_stats(st, all));
  EXPECT_EQ(st.non_null(), 2u);  // NaN and null skipped
  // Both 1.5 rows count as non-null, but the sample keeps distinct values and holds 1.5 once.
  EXPECT_EQ(st.sample(), std::vector<Value>{Value::float64(1.5)});
  EXPECT_EQ(st.kind(), "float");
  EXPECT_FALSE(st.mixed());

  // A full sample counts from the null flags alone; a differing kind marks the stats mixed.
  TypedColumn i = TypedColumn::new_for_type_name("int64");
  for (int v : {1, 2, 3}) ASSERT_TRUE(i.push(Value::int64(v)).stored());
  ColumnStats small(1);
  // Row 9 is past the end and is passed over like a null, so three of the four rows count.
  const std::uint32_t rows[] = {0, 1, 2, 9};
  EXPECT_TRUE(i.accumulate_stats(small, rows));
  EXPECT_EQ(small.non_null(), 3u);
  EXPECT_EQ(small.sample(), std::vector<Value>{Value::int64(1)});
  // The same stats now take in a float column. The first kind seen stays as the name, so it is
  // still "int", and only the mixed flag tells that floats followed.
  EXPECT_TRUE(f.accumulate_stats(small, all));
  EXPECT_TRUE(small.mixed());
  EXPECT_EQ(small.kind(), "int");

  TypedColumn m = TypedColumn::mixed({Value::null(), Value::string("a"), Value::int64(1)});
  ColumnStats ms(5);
  const std::uint32_t mrows[] = {0, 1, 2};
  EXPECT_TRUE(m.accumulate_stats(ms, mrows));
  EXPECT_EQ(ms.non_null(), 2u);
  // The leading null does not set the kind; "a" is the first value and does, and the integer after
  // it then marks the stats mixed.
  EXPECT_EQ(ms.kind(), "str");
  EXPECT_TRUE(ms.mixed());
  ColumnStats none(5);
  const std::uint32_t only_null[] = {0};
  // False means that the rows given held no value at all.
  EXPECT_FALSE(m.accumulate_stats(none, only_null));
  EXPECT_EQ(value_kind_name(ValueTag::Null), "unknown");
}

}  // namespace
}  // namespace tovlex
