/*
 * Drives the property log and the column builder through real files in a temporary directory,
 * comparing bytes, offsets and messages. Small helpers assemble raw log bytes or whole logs; the
 * tests then read them back, plan a layout from statistics, and write or replay entries into a
 * plain byte vector that stands for the column file. The larger tests check the replay against a
 * reference: the same entries passed to write_type_batch in log order over a layout planned from
 * the same statistics. Layouts carry the row and string cursors and the overflow bags as mutable
 * state, so each write run starts from a newly planned layout and a new buffer.
 */
#include "engine/io/ntriples/column_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine/formats/codec/storage_payloads.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/overflow_store.h"
#include "engine/io/file/disk/metadata_sidecars.h"
#include "engine/io/file/disk/unified_columns.h"
#include "engine/util/temp_dir.h"
#include "engine/util/zstd_frame.h"
#include "test_support/engine_error.h"

namespace tovlex {
namespace {

namespace cb = ntriples::column_builder;
using test_support::engine_error;

// Appends the low `bytes` bytes of v, lowest first: put_le(out, 40, 4) adds 28 00 00 00. At most 8
// may be asked for, since a shift by 64 or more is undefined.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An existing file is replaced as a whole. The stream closes when the function returns, so a
// reader opened afterwards sees all the bytes.
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A log file holding `raw` as its decompressed bytes.
std::string log_file(const TempDir& dir, const std::vector<std::uint8_t>& raw) {
  // The name is fixed, so a second call with the same directory overwrites the first log. Callers
  // finish with one log before they make the next.
  const std::string path = dir.child("properties.log.zst");
  write_bytes(path, zstd_compress_frame(raw, 1));
  return path;
}

// A literal is measured up to its first zero byte, so this suits the five header bytes "TPRL\x02"
// but not data with zeros in it; such fields are added with put_le.
std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

// A property log of `entries`, in their order.
std::string write_log(const TempDir& dir, const std::vector<cb::PropertyLogEntry>& entries) {
  const std::string log = dir.child("props.log.zst");
  property_log::LogWriter w(log);
  for (const cb::PropertyLogEntry& e : entries) {
    // The payload holds the id, title and properties, with keys as raw 64-bit numbers. The group
    // key and ordinal go to append() separately, because they belong to the entry's head and can
    // be read without decoding the payload.
    binary_codec::PropertyLogRecord rec{e.id, e.title, {}};
    for (const auto& [k, v] : e.properties) rec.properties.emplace_back(k.as_u64(), v);
    w.append(e.group_key, e.ordinal, binary_codec::encode_property_log(rec));
  }
  // The writer compresses in another thread, so the log has to be finished before its path is
  // given to a reader.
  w.finish();
  return log;
}

TEST(PropertyLogHeader, DamagedHeadersAreRefusedWithTheirMessages) {
  TempDir dir;
  struct Case {
    std::vector<std::uint8_t> raw;
    std::string message;
  };
  // A header is four letters and a version byte. Nothing at all and the four letters alone both
  // count as truncated; wrong letters are refused even with the current version 2 behind them;
  // versions 3 and 1 each get a message of their own.
  const std::vector<Case> cases = {
      {{}, "unversioned or truncated property log; rebuild the N-Triples graph"},
      {text("TPRL"), "unversioned or truncated property log; rebuild the N-Triples graph"},
      {text("XPRL\x02"), "unversioned property log; rebuild the N-Triples graph"},
      {text("TPRL\x03"), "unsupported property-log format version 3"},
      {text("TPRL\x01"), "property-log format v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string path = log_file(dir, c.raw);
    const EngineError e = engine_error([&] { property_log::open_log(path); });
    // Matches a part of the message, so the texts listed above need not be complete.
    EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
  }
}

// Both halves read past a good header: the first meets an impossible length in an entry's head,
// the second a compressed stream that lost its end.
TEST(PropertyLogHeader, PayloadLimitAndTruncatedStreams) {
  TempDir dir;
  std::vector<std::uint8_t> raw = text("TPRL\x02");
  // An entry's head is an 8-byte group key, a 4-byte ordinal and a 4-byte payload length. The
  // length is one over the limit of 268435456 (256 MiB) and no payload follows, so the expected
  // message can come only from checking the length before reading that many bytes.
  put_le(raw, 1, 8);
  put_le(raw, 0, 4);
  put_le(raw, 268435457, 4);
  {
    auto in = property_log::open_log(log_file(dir, raw));
    const EngineError e = engine_error([&] { property_log::read_entry(*in); });
    EXPECT_EQ(e.message(), "property-log payload is 268435457 bytes; limit is 268435456");
  }
  // A zstd stream cut short is damage, never a shorter log.
  property_log::LogWriter w(dir.child("cut.log.zst"));
  const binary_codec::Bytes payload = binary_codec::encode_property_log(
      {Value::string("Q1"), Value::string(std::string(5000, 'x')), {}});
  for (int i = 0; i < 200; ++i) w.append(7, static_cast<std::uint32_t>(i), payload);
  w.finish();
  std::ifstream f(dir.child("cut.log.zst"), std::ios::binary);
  std::vector<std::uint8_t> whole((std::istreambuf_iterator<char>(f)), {});
  // Three bytes off the end damage the compressed stream itself, not an entry's length field. The
  // file is read completely before it is rewritten under the same name.
  whole.resize(whole.size() - 3);
  write_bytes(dir.child("cut.log.zst"), whole);
  const EngineError e = engine_error([&] {
    auto in = property_log::open_log(dir.child("cut.log.zst"));
    // Entries before the cut may still read well, so the loop goes on until the error. An empty
    // result would end it quietly, which is the outcome this test rules out.
    while (property_log::read_entry(*in)) {
    }
  });
  EXPECT_FALSE(e.message().empty());
}

// The two entries differ in the kind of id, in having a title and in having properties, so a
// mix-up of order or of optional parts shows. A third read gives an empty result, which is how a
// log that ends cleanly is told from a damaged one.
TEST(PropertyLogWriter, EntriesReadBackInOrder) {
  TempDir dir;
  const std::string path = dir.child("p.log.zst");
  property_log::LogWriter w(path);
  w.append(11, 3, binary_codec::encode_property_log({Value::unique_id(1), Value::string("A"), {{5, Value::int64(-2)}}}));
  w.append(12, 4, binary_codec::encode_property_log({Value::string("x"), Value::null(), {}}));
  w.finish();
  EXPECT_EQ(w.entries(), 2u);
  auto in = property_log::open_log(path);
  auto a = property_log::read_entry(*in);
  auto b = property_log::read_entry(*in);
  // Stops the test here if either entry is absent, because the lines below dereference both.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->group_key, 11u);
  EXPECT_EQ(a->ordinal, 3u);
  EXPECT_EQ(a->properties.at(0).second, Value::int64(-2));
  EXPECT_EQ(b->id, Value::string("x"));
  EXPECT_FALSE(property_log::read_entry(*in));
}

// Entries past several hand-offs to the compressing thread read back whole and in order, and
// a write that fails in that thread ends a later call instead of being lost.
TEST(PropertyLogWriter, ManyHandOffsAndAFailedWrite) {
  TempDir dir;
  const std::string path = dir.child("big.log.zst");
  const std::string text(1000, 'x');
  constexpr std::uint32_t kEntries = 5000;  // about 5 MB of payload
  {
    property_log::LogWriter w(path);
    for (std::uint32_t i = 0; i < kEntries; ++i)
      w.append(i % 7, i, binary_codec::encode_property_log({Value::unique_id(i), Value::string(text), {}}));
    w.finish();
  }
  auto in = property_log::open_log(path);
  // The ordinal counts up while the group key cycles through 0 to 6, so a lost, repeated or
  // swapped block shows at the first entry it touches. ASSERT keeps one such fault from printing
  // thousands of failures.
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    auto e = property_log::read_entry(*in);
    ASSERT_TRUE(e) << i;
    ASSERT_EQ(e->ordinal, i);
    ASSERT_EQ(e->group_key, i % 7u);
    ASSERT_EQ(e->id, Value::unique_id(i));
  }
  EXPECT_FALSE(property_log::read_entry(*in));

  // Linux's /dev/full can be opened for writing but fails each write with a no-space error. Where
  // it does not exist the rest is skipped, after the read-back above has already been checked.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full on this machine";
  property_log::LogWriter full("/dev/full");
  bool failed = false;
  // The failure happens in the other thread, so it may surface in any append() after it or not
  // until finish(). Both are inside the try, and either one passes.
  try {
    for (std::uint32_t i = 0; i < kEntries; ++i)
      full.append(1, i, binary_codec::encode_property_log({Value::unique_id(i), Value::string(text), {}}));
    full.finish();
  } catch (const EngineError&) {
    failed = true;
  }
  EXPECT_TRUE(failed);
}

// The text counts mebibytes: "+64" gives 64 * 1048576 = 67108864. Zero is a real setting and stays
// 0, while an unset variable, a negative number, letters, an empty text, a lone plus sign and a
// number too large for 64 bits all fall back to 2 GiB.
TEST(ColumnBuilder, FlushThresholdFromTheEnvironmentText) {
  const std::uint64_t def = std::uint64_t{2} << 30;
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {
      {nullptr, def}, {"0", 0},     {"-5", def}, {"abc", def},
      {"+64", 67108864}, {"", def}, {"+", def},  {"99999999999999999999", def},
  };
  for (const auto& [env, want] : cases) {
    SCOPED_TRACE(env ? env : "(unset)");
    EXPECT_EQ(cb::flush_threshold(env), want);
  }
}

// The sums show the formula: 100 for an entry with an integer id and no title, then 16 for each
// property plus the length of a string value. "abc" adds 16 + 3 to make 119, and the integer adds
// 16 to make 135.
TEST(ColumnBuilder, EntryEstimates) {
  cb::PropertyLogEntry e;
  e.id = Value::unique_id(1);
  EXPECT_EQ(cb::entry_estimate(e), 100u);
  e.properties.emplace_back(InternedKey(1), Value::string("abc"));
  EXPECT_EQ(cb::entry_estimate(e), 119u);
  e.properties.emplace_back(InternedKey(2), Value::int64(9));
  EXPECT_EQ(cb::entry_estimate(e), 135u);
}

// The row count is given apart from the values, so a test can choose how common a property is:
// five values in 100 rows is 5%. Ids and titles are not noted, so a test that writes titles has to
// set title_bytes itself.
cb::TypeStats stats_with(std::uint32_t rows, std::vector<std::pair<std::uint64_t, std::vector<Value>>> props) {
  cb::TypeStats t;
  t.rows = rows;
  for (auto& [k, values] : props)
    for (const Value& v : values) t.props[k].note(v);
  return t;
}

TEST(ColumnBuilder, LayoutDenseSparseAndKinds) {
  // Without any type the planned file is still 8 bytes long, not empty.
  EXPECT_EQ(cb::plan_layout({}).file_len, 8u);

  // Five values in 100 rows earn a column and four do not, which puts the limit at 5%. The
  // properties from 3 on have five values each, so for them only the mixture of kinds decides.
  std::vector<Value> five(5, Value::int64(1)), four(4, Value::int64(1));
  cb::StatsMap stats;
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; stored as one it
  // would become 9007199254740992. 2^53 itself and 2^62 are powers of two and survive exactly.
  stats["T"] = stats_with(100, {{1, five},
                                {2, four},
                                {3, {Value::int64(2), Value::float64(1.5), Value::int64(3), Value::int64(4), Value::int64(5)}},
                                {4, {Value::int64(2), Value::string("x"), Value::int64(3), Value::int64(4), Value::int64(5)}},
                                // An integer a double would round, before or after a fraction.
                                {5, {Value::int64(9007199254740993), Value::float64(1.5), Value::int64(3), Value::int64(4), Value::int64(5)}},
                                {6, {Value::float64(1.5), Value::int64(2), Value::int64(-9007199254740993), Value::int64(4), Value::int64(5)}},
                                // Large integers a double holds exactly still share a float column.
                                {7, {Value::int64(9007199254740992), Value::float64(1.5), Value::int64(1LL << 62), Value::int64(4), Value::int64(5)}}});
  // With zero rows no share can be worked out; the property is expected in the overflow bag even
  // though a value was noted.
  stats["Empty"] = stats_with(0, {{1, {Value::int64(1)}}});
  const cb::Layout layout = cb::plan_layout(stats);
  const cb::TypeColumnLayout& t = layout.types.at("T");
  EXPECT_TRUE(t.column_map.contains(1));
  EXPECT_TRUE(t.sparse.contains(2));
  // Whole and fractional numbers share a float column; other mixtures go to the overflow bag.
  ASSERT_TRUE(t.column_map.contains(3));
  EXPECT_EQ(t.column_map.at(3).kind, cb::ColumnKind::Float64);
  EXPECT_TRUE(t.sparse.contains(4));
  EXPECT_TRUE(t.sparse.contains(5));
  EXPECT_TRUE(t.sparse.contains(6));
  ASSERT_TRUE(t.column_map.contains(7));
  EXPECT_EQ(t.column_map.at(7).kind, cb::ColumnKind::Float64);
  EXPECT_TRUE(layout.types.at("Empty").sparse.contains(1));
  // The columns are properties 1, 3 and 7 of T. The sparse ones are 2, 4, 5 and 6 of T and the one
  // of Empty.
  EXPECT_EQ(layout.dense, 3u);
  EXPECT_EQ(layout.sparse, 5u);
  // Integer ids: no string id regions; every region on a multiple of 8.
  EXPECT_EQ(t.id_str_data.len, 0u);
  // Integer ids take 4 bytes a row, so 100 rows make 400.
  EXPECT_EQ(t.id_data.len, 400u);
  // Null regions use one byte a row, so T's 100 rows end off a multiple of 8 and the region after
  // one needs padding. Checking each start keeps 8-byte cells aligned in the file.
  for (const auto& [name, l] : layout.types) {
    const ColumnTypeMeta m = cb::column_meta_of(name, l);
    for (const RegionMeta& r : {m.id_data, m.id_nulls, m.title_data, m.title_offsets, m.title_nulls})
      EXPECT_EQ(r.offset % 8, 0u);
    for (const FixedColMeta& f : m.fixed_cols) EXPECT_EQ(f.data.offset % 8, 0u);
  }
}

TEST(ColumnBuilder, BatchWriterCellsTitlesAndOverflow) {
  constexpr std::uint64_t kTag = 77, kPlace = 78, kCount = 79;
  cb::StatsMap stats;
  cb::TypeStats t = stats_with(30, {{kCount, {Value::int64(1), Value::int64(2), Value::float64(2.5)}},
                                   {kTag, {Value::boolean(true)}},
                                   {kPlace, {Value::point(Point{51.5, -0.1})}}});
  // Room for "ab" and "cde", the two titles written below.
  t.title_bytes = 5;
  stats["T"] = t;
  // The count is on 3 of 30 rows (a column), the tag on 1 (sparse); a point has no column kind.
  cb::Layout layout = cb::plan_layout(stats);
  ASSERT_TRUE(layout.types.at("T").sparse.contains(kTag));
  ASSERT_TRUE(layout.types.at("T").sparse.contains(kPlace));
  std::vector<std::uint8_t> file(layout.file_len, 0);
  // A null byte of 0xFF means no value, and the writer clears it for cells it fills. The regions
  // must be set before the first batch; otherwise an absent cell would look like a present zero.
  for (const RegionMeta& r : layout.nulls) std::memset(file.data() + r.offset, 0xFF, r.len);
  const cb::FileBytes bytes{file.data(), file.size()};

  auto entry = [](std::uint32_t node, Value title, std::vector<std::pair<InternedKey, Value>> props) {
    cb::PropertyLogEntry e;
    e.ordinal = node;
    e.id = Value::unique_id(node);
    e.title = std::move(title);
    e.properties = std::move(props);
    return e;
  };
  std::vector<cb::PropertyLogEntry> first = {
      entry(10, Value::string("ab"), {{InternedKey(kCount), Value::int64(7)}, {InternedKey(kTag), Value::boolean(true)}})};
  std::vector<cb::PropertyLogEntry> second = {
      entry(11, Value::null(), {{InternedKey(kPlace), Value::point(Point{51.5, -0.1})}}),
      entry(12, Value::string("cde"), {{InternedKey(kCount), Value::float64(2.5)}})};
  cb::RowPairs pairs;
  cb::write_type_batch("T", first, layout.types, bytes, pairs);
  // Row numbers go on from the first batch because the next free row is kept in layout.types:
  // nodes 10, 11 and 12 get rows 0, 1 and 2. A type without a layout writes nothing, returns 0 and
  // adds no pairs.
  cb::write_type_batch("T", second, layout.types, bytes, pairs);
  EXPECT_EQ(cb::write_type_batch("Missing", first, layout.types, bytes, pairs), 0u);
  EXPECT_EQ(pairs, (cb::RowPairs{{10, 0}, {11, 1}, {12, 2}}));
  cb::repair_offsets(layout.types, bytes);

  const cb::TypeColumnLayout& l = layout.types.at("T");
  // Copies the bytes out instead of casting the pointer, which avoids alignment and aliasing
  // trouble in a plain byte buffer.
  auto u64_at = [&](std::uint64_t off) {
    std::uint64_t v;
    std::memcpy(&v, file.data() + off, 8);
    return v;
  };
  // Each offset is where a row's title ends, and its start is the end of the row before. The ends
  // 2, 2, 5 give "ab", nothing and "cde"; the null title in row 1 repeats the previous end and is
  // told from an empty title by its null byte.
  EXPECT_EQ(u64_at(l.title_offsets.offset), 2u);
  EXPECT_EQ(u64_at(l.title_offsets.offset + 8), 2u);
  EXPECT_EQ(u64_at(l.title_offsets.offset + 16), 5u);
  EXPECT_EQ(file[l.title_nulls.offset + 1], 0xFF);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data() + l.title_data.offset), 5), "abcde");
  // The whole number in the float column reads as 7.0.
  const cb::FixedColumnLayout& count = l.fixed.at(l.column_map.at(kCount).index);
  double d;
  std::memcpy(&d, file.data() + count.data.offset, 8);
  EXPECT_EQ(d, 7.0);

  // Row 0's bag: count 1, then key, type 4, value 1 (10 bytes); row 2 holds an empty bag.
  ASSERT_EQ(l.overflow_offsets.size(), 3u);  // closed by the replay, not by the writer
  // The 12 bytes are a 2-byte count and the 10-byte cell, so the cell is taken from offset 2 to
  // 12.
  EXPECT_EQ(l.overflow_offsets[1] - l.overflow_offsets[0], 12u);
  std::vector<std::uint8_t> cell(l.overflow_data.begin() + 2, l.overflow_data.begin() + 12);
  std::vector<std::uint8_t> want;
  put_le(want, kTag, 8);
  want.push_back(4);
  want.push_back(1);
  EXPECT_EQ(cell, want);
  EXPECT_EQ(l.overflow_data.size() - l.overflow_offsets[2], 2u);
  const binary_codec::ByteView bag1(l.overflow_data.data() + l.overflow_offsets[1],
                                    l.overflow_offsets[2] - l.overflow_offsets[1]);
  // A point has no column kind, so the bag keeps it as text and it reads back as a string, not as
  // a point.
  EXPECT_EQ(OverflowStore::find_cell(bag1, InternedKey(kPlace)), Value::string("51.5,-0.1"));
}

// A type whose buffered entries span many blocks is written side by side when the plan holds
// every row and string; the file, the row pairs and the overflow bags must be those of writing
// the entries one after another. A plan short of rows or string bytes must give them too.
TEST(ColumnBuilder, ReplayOfManyBlocksEqualsOneWriterInOrder) {
  constexpr std::uint64_t kName = 501, kCount = 502, kRare = 503, kWhen = 504, kMixed = 505;
  DirGraph g;
  // The log names a type only by its key, so the graph's interner has to know "T" before the
  // replay can find the type's layout.
  g.interner.intern("T");
  const std::uint64_t type_key = InternedKey::from_name("T").as_u64();
  // About 3,000 entries of a few hundred bytes: several blocks of the replay's buffer.
  std::vector<cb::PropertyLogEntry> entries;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    cb::PropertyLogEntry e;
    e.group_key = type_key;
    // The ordinal is kept unlike the row number, 7 * i + 3 against i, so a pair that mixes up the
    // two cannot pass.
    e.ordinal = 7 * i + 3;
    e.id = Value::string("Q" + std::to_string(i));
    // Titles include both nulls and empty strings: entry 49 has a null one, entry 50 an empty one.
    // They take the same zero bytes of text and differ in the null byte.
    e.title = i % 7 == 0 ? Value::null() : Value::string(std::string(i % 50, 'a' + i % 26));
    // One entry larger than the replay's read buffer and than a block.
    if (i == 1500) e.title = Value::string(std::string(1536 * 1024, 't'));
    if (i % 5 != 0) e.properties.emplace_back(InternedKey(kName), Value::string(std::string(100 + i % 300, 'n')));
    e.properties.emplace_back(InternedKey(kCount), i % 3 == 0 ? Value::float64(i / 2.0) : Value::int64(i));
    // 31 of the 3000 entries have it, about 1%, which is below the 5% a column needs.
    if (i % 97 == 0) e.properties.emplace_back(InternedKey(kRare), Value::string("rare"));
    if (i % 2 == 0) e.properties.emplace_back(InternedKey(kWhen), Value::date_time(Date{static_cast<std::int32_t>(i)}));
    // A string among numbers sends the property to the overflow bag of every row that has it.
    e.properties.emplace_back(InternedKey(kMixed), i == 10 ? Value::string("x") : Value::int64(-static_cast<std::int64_t>(i)));
    entries.push_back(std::move(e));
  }
  TempDir dir;
  const std::string log = write_log(dir, entries);
  cb::TypeStats exact;
  for (const cb::PropertyLogEntry& e : entries) exact.note(e.id, e.title, e.properties);

  struct Case {
    const char* name;
    // The amounts taken off the exact statistics below. They make the planned regions too small
    // for the log, as with 2960 planned rows for 3000 entries.
    std::uint32_t rows_short;
    std::uint64_t title_short, name_short;
    // The replay marks the cells null itself, among them those of a type without entries.
    bool replay_sets_nulls = false;
  };
  for (const Case& c : {Case{"exact statistics", 0, 0, 0}, Case{"rows undercounted", 40, 0, 0},
                        Case{"title bytes short", 0, 1, 0}, Case{"string column short", 0, 0, 300},
                        Case{"nulls set by the replay", 0, 0, 0, true},
                        Case{"nulls set by the replay, rows undercounted", 40, 0, 0, true}}) {
    SCOPED_TRACE(c.name);
    cb::StatsMap stats;
    stats["T"] = exact;
    stats["T"].rows -= c.rows_short;
    stats["T"].title_bytes -= c.title_short;
    stats["T"].props[kName].str_bytes -= c.name_short;
    if (c.replay_sets_nulls) {
      // This type has nine planned rows and a column but no entry in the log. No write of cells
      // ever reaches it, so its null bytes match the reference only if the replay fills them for
      // planned types and not just for those it meets.
      cb::TypeStats& none = stats["Absent"];
      none.rows = 9;
      none.title_bytes = 40;
      none.props[kCount].note(Value::int64(1));
      none.props[kCount].count = 9;
    }

    cb::Layout replayed = cb::plan_layout(stats);
    ASSERT_TRUE(replayed.types.at("T").column_map.contains(kName));
    ASSERT_TRUE(replayed.types.at("T").sparse.contains(kRare));
    ASSERT_TRUE(replayed.types.at("T").sparse.contains(kMixed));
    std::vector<std::uint8_t> a(replayed.file_len, 0);
    // In the replay_sets_nulls cases the buffer stays all zero, so a null region the replay leaves
    // out differs from the 0xFF of the reference.
    if (!c.replay_sets_nulls)
      for (const RegionMeta& r : replayed.nulls) std::memset(a.data() + r.offset, 0xFF, r.len);
    const cb::ReplayContext ctx{log, &stats, nullptr, &g, false, {}, c.replay_sets_nulls};
    std::optional<cb::RowPairs> pairs = cb::replay_property_log(ctx, replayed.types, {a.data(), a.size()});
    ASSERT_TRUE(pairs);

    // Planned again from the same statistics, because the replay has moved the cursors and filled
    // the bags of its own layout.
    cb::Layout serial = cb::plan_layout(stats);
    std::vector<std::uint8_t> b(serial.file_len, 0);
    for (const RegionMeta& r : serial.nulls) std::memset(b.data() + r.offset, 0xFF, r.len);
    cb::RowPairs want;
    // The reference writes 250 entries at a time, 12 batches in all. The batch size must not
    // affect the result, since rows and cursors carry over from batch to batch.
    for (std::size_t at = 0; at < entries.size(); at += 250) {
      std::vector<cb::PropertyLogEntry> batch(entries.begin() + at,
                                              entries.begin() + std::min(entries.size(), at + 250));
      cb::write_type_batch("T", batch, serial.types, {b.data(), b.size()}, want);
    }
    // The writer records only where each bag starts. The replay adds the end of the last one, so
    // the reference needs the same closing offset before the two can be compared.
    serial.types.at("T").overflow_offsets.push_back(serial.types.at("T").overflow_data.size());

    // Compared without sorting: with a single type the pairs have to come in log order too.
    EXPECT_EQ(*pairs, want);
    // A plain comparison, since EXPECT_EQ would try to print two buffers of megabytes when they
    // differ.
    EXPECT_TRUE(a == b) << "the column files differ";
    const cb::TypeColumnLayout& x = replayed.types.at("T");
    const cb::TypeColumnLayout& y = serial.types.at("T");
    EXPECT_EQ(x.overflow_offsets, y.overflow_offsets);
    EXPECT_EQ(x.overflow_data, y.overflow_data);
    EXPECT_EQ(x.next_row, y.next_row);
    EXPECT_EQ(x.title_cursor, y.title_cursor);
    EXPECT_EQ(x.id_cursor, y.id_cursor);
    // The name is the one string column; the other two string-bearing properties are sparse. Equal
    // cursors show that both writers used the same number of bytes even where the plan was short.
    EXPECT_EQ(x.strings.at(0).cursor, y.strings.at(0).cursor);
  }
}

// The log is read ahead of the replay: a damage comes after every entry before it has been
// filed and reported, so a cancel before the damage still wins and a replay that is not
// cancelled reports the damage once the entries before it have been counted. Alike for a log
// that ends inside its last entry and for a whole entry whose payload does not decode.
TEST(ColumnBuilder, ReplayReportsDamageAfterTheEntriesBeforeIt) {
  TempDir dir;
  DirGraph g;
  g.interner.intern("T");
  const std::uint64_t type_key = InternedKey::from_name("T").as_u64();
  // Progress is expected at 250000 and 500000 entries, so the damage after entry 600000 lies
  // beyond both reports and before a third.
  constexpr std::uint32_t kEntries = 600000;
  const std::vector<std::uint8_t> payload =
      binary_codec::encode_property_log({Value::unique_id(1), Value::null(), {}});
  // Built by hand so that a damaged tail can be added before compression. The zstd stream is whole
  // in both cases, and the fault lies only in the entries it holds.
  std::vector<std::uint8_t> good = text("TPRL\x02");
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    put_le(good, type_key, 8);
    put_le(good, i, 4);
    put_le(good, payload.size(), 4);
    good.insert(good.end(), payload.begin(), payload.end());
  }
  const std::vector<std::uint8_t> bad_payload = {0xEE, 0x01, 0x02};
  // The expected text is taken from decoding the same payload directly, so the test follows a
  // change of wording and checks only that the replay passes the message on.
  const std::string bad_message =
      engine_error([&] { property_log::decode_entry({type_key, kEntries}, bad_payload); }).message();
  ASSERT_FALSE(bad_message.empty());

  struct Case {
    const char* name;
    std::vector<std::uint8_t> tail;
    std::string message;
  };
  std::vector<std::uint8_t> cut, undecodable;
  put_le(cut, type_key, 8);
  put_le(cut, kEntries, 4);
  // The head promises 40 bytes of payload and one follows.
  put_le(cut, 40, 4);
  cut.push_back(0);  // the last payload ends after one byte
  put_le(undecodable, type_key, 8);
  put_le(undecodable, kEntries, 4);
  put_le(undecodable, bad_payload.size(), 4);
  undecodable.insert(undecodable.end(), bad_payload.begin(), bad_payload.end());
  for (const Case& c : {Case{"log cut inside an entry", cut, "failed to fill whole buffer"},
                        Case{"payload that does not decode", undecodable, bad_message}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> raw = good;
    raw.insert(raw.end(), c.tail.begin(), c.tail.end());
    const std::string path = log_file(dir, raw);
    cb::StatsMap stats;
    stats["T"].rows = kEntries + 1;

    for (const bool cancel : {true, false}) {
      SCOPED_TRACE(cancel ? "cancelled" : "not cancelled");
      cb::Layout layout = cb::plan_layout(stats);
      std::vector<std::uint8_t> file(layout.file_len, 0);
      std::vector<std::uint64_t> updates;
      // The callback's result decides whether to stop: true makes the replay return an empty
      // result at the first report. That leaves 250000 as the only update and the damage
      // unreported, although the reader may have met it by then.
      const cb::ReplayContext ctx{path, &stats, nullptr, &g, false, [&](std::uint64_t n) {
                                    updates.push_back(n);
                                    return cancel;
                                  }};
      if (cancel) {
        EXPECT_FALSE(cb::replay_property_log(ctx, layout.types, {file.data(), file.size()}));
        EXPECT_EQ(updates, std::vector<std::uint64_t>{250000});
      } else {
        const EngineError e = engine_error(
            [&] { cb::replay_property_log(ctx, layout.types, {file.data(), file.size()}); });
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(updates, (std::vector<std::uint64_t>{250000, 500000}));
      }
    }
  }
}

// Many types whose entries take turns in the log: whether the replay writes them at the end,
// after every entry or a few types at a time whenever its estimate passes TOVLEX_FLUSH_MB, each
// type's cells, strings and overflow bags are those of writing the type's entries in log order
// on their own, and every entry gets its row.
TEST(ColumnBuilder, ReplayOfManyTypesInTurnEqualsEachTypeWrittenInOrder) {
  constexpr std::uint64_t kName = 601, kCount = 602, kRare = 603, kOnce = 604;
  constexpr int kTypes = 12;
  DirGraph g;
  std::vector<std::string> names;
  for (int t = 0; t < kTypes; ++t) {
    names.push_back("T" + std::to_string(t));
    g.interner.intern(names.back());
  }
  std::vector<cb::PropertyLogEntry> entries;
  for (std::uint32_t i = 0; i < 6000; ++i) {
    cb::PropertyLogEntry e;
    // Type 0 takes a third of the entries, type 11 one in 50; the rest share alike.
    const int t = i % 3 == 0 ? 0 : i % 50 == 1 ? 11 : static_cast<int>(1 + i % 10);
    e.group_key = InternedKey::from_name(names[t]).as_u64();
    e.ordinal = 5 * i + 1;
    e.id = Value::unique_id(i);
    // Multiples of 9 are multiples of 3 as well, so the null titles all belong to type 0.
    e.title = i % 9 == 0 ? Value::null() : Value::string("title " + std::to_string(i));
    if (i % 4 != 0)
      e.properties.emplace_back(InternedKey(kName), Value::string(std::string(200 + i % 300, 'a' + t)));
    // Whole and fractional numbers: one float column.
    e.properties.emplace_back(InternedKey(kCount), i % 2 ? Value::float64(i + 0.5) : Value::int64(i));
    if (i % 41 == 0) e.properties.emplace_back(InternedKey(kRare), Value::string("rare"));
    // Entry 4001 is one of type 11's 80 entries (4001 % 3 is 2, 4001 % 50 is 1). One in 80 is too
    // rare for a column, so the value goes to an overflow bag late in the log.
    if (i == 4001) e.properties.emplace_back(InternedKey(kOnce), Value::int64(-1));
    entries.push_back(std::move(e));
  }
  TempDir dir;
  const std::string log = write_log(dir, entries);
  cb::StatsMap stats;
  for (const cb::PropertyLogEntry& e : entries)
    stats[*g.interner.find(InternedKey(e.group_key))].note(e.id, e.title, e.properties);
  ASSERT_EQ(stats.size(), static_cast<std::size_t>(kTypes));

  // Unset means 2 GiB, far more than these entries amount to, so all is written at the end. "0" is
  // passed by each entry, and "1" (1 MiB) is passed during the log.
  for (const char* flush_mb : {static_cast<const char*>(nullptr), "0", "1"}) {
    SCOPED_TRACE(flush_mb ? flush_mb : "(unset)");
    // The environment belongs to the whole process, so the first round clears the variable
    // explicitly instead of relying on what the test was started with.
    if (flush_mb)
      ::setenv("TOVLEX_FLUSH_MB", flush_mb, 1);
    else
      ::unsetenv("TOVLEX_FLUSH_MB");
    cb::Layout replayed = cb::plan_layout(stats);
    ASSERT_TRUE(replayed.types.at("T0").column_map.contains(kName));
    ASSERT_TRUE(replayed.types.at("T0").sparse.contains(kRare));
    // Type 0 is the one to check: types 1 to 10 follow i % 10 and type 11 takes odd entries, so
    // each of those sees only whole or only fractional numbers, while type 0 gets both.
    ASSERT_EQ(replayed.types.at("T0").fixed.at(replayed.types.at("T0").column_map.at(kCount).index).kind,
              cb::ColumnKind::Float64);
    std::vector<std::uint8_t> a(replayed.file_len, 0);
    for (const RegionMeta& r : replayed.nulls) std::memset(a.data() + r.offset, 0xFF, r.len);
    const cb::ReplayContext ctx{log, &stats, nullptr, &g, false, {}};
    std::optional<cb::RowPairs> pairs = cb::replay_property_log(ctx, replayed.types, {a.data(), a.size()});
    ::unsetenv("TOVLEX_FLUSH_MB");
    ASSERT_TRUE(pairs);

    cb::Layout serial = cb::plan_layout(stats);
    std::vector<std::uint8_t> b(serial.file_len, 0);
    for (const RegionMeta& r : serial.nulls) std::memset(b.data() + r.offset, 0xFF, r.len);
    cb::RowPairs want;
    // Each type is written alone in a single batch, so nothing from the other types can influence
    // its rows or cursors.
    for (const std::string& name : names) {
      const std::uint64_t key = InternedKey::from_name(name).as_u64();
      std::vector<cb::PropertyLogEntry> batch;
      for (const cb::PropertyLogEntry& e : entries)
        if (e.group_key == key) batch.push_back(e);
      cb::write_type_batch(name, batch, serial.types, {b.data(), b.size()}, want);
      cb::TypeColumnLayout& t = serial.types.at(name);
      // Only a type with sparse properties gets a closing offset, and the comparison below holds
      // the replay to the same rule.
      if (!t.sparse.empty()) t.overflow_offsets.push_back(t.overflow_data.size());
    }

    // The replay may write the types in another order than the reference, so the pairs are
    // compared sorted. Sorting keeps duplicates, and the size check below then shows that each
    // entry got one row.
    std::sort(pairs->begin(), pairs->end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(*pairs, want);
    EXPECT_EQ(pairs->size(), entries.size());
    EXPECT_TRUE(a == b) << "the column files differ";
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const cb::TypeColumnLayout& x = replayed.types.at(name);
      const cb::TypeColumnLayout& y = serial.types.at(name);
      EXPECT_EQ(x.overflow_offsets, y.overflow_offsets);
      EXPECT_EQ(x.overflow_data, y.overflow_data);
      EXPECT_EQ(x.next_row, y.next_row);
      // The statistics were exact, so the rows written must also use up the rows planned.
      EXPECT_EQ(x.next_row, x.rows);
      EXPECT_EQ(x.title_cursor, y.title_cursor);
    }
    // Guards against comparing empty bags: entry 410 belongs to type 1 and is a multiple of 41, so
    // that type has a rare value to store.
    EXPECT_FALSE(replayed.types.at("T1").overflow_data.empty());
  }
}

TEST(ColumnBuilder, MetadataFormsDecodeEqual) {
  TempDir dir;
  // An empty list is accepted and leaves no JSON file behind.
  EXPECT_NO_THROW(cb::write_columns_meta(dir.path(), {}, false));
  EXPECT_FALSE(std::ifstream(dir.child("columns_meta.json")).good());

  ColumnTypeMeta m;
  // The quotes and the line break have to be escaped in the JSON form, while the binary form
  // stores the name by length.
  m.type_name = "a \"quoted\"\n type";
  m.row_count = 128;
  m.id_data = {0, 512};
  m.col_map.push_back({42, "float64", 0});
  m.fixed_cols.push_back({"float64", {1024, 1024}, {2048, 128}});
  cb::write_columns_meta(dir.path(), {m}, false);
  std::ifstream jf(dir.child("columns_meta.json"), std::ios::binary);
  const std::string json((std::istreambuf_iterator<char>(jf)), {});
  std::ifstream bf(dir.child("columns_meta.bin.zst"), std::ios::binary);
  const std::vector<std::uint8_t> packed((std::istreambuf_iterator<char>(bf)), {});
  const std::vector<std::uint8_t> framed = zstd_decompress_all(packed, 1u << 20);
  const std::vector<ColumnTypeMeta> from_bin = disk_sidecar::decode_framed(framed, framed.size());
  const std::vector<ColumnTypeMeta> from_json = ColumnTypeMeta::read_json_list(json);
  // Both decoded lists are written out again and compared as text, which covers the fields without
  // an equality operator. The next check shows that reading and writing the JSON form gives back
  // the same bytes.
  EXPECT_EQ(write_column_meta_compact(from_bin), write_column_meta_compact(from_json));
  EXPECT_EQ(write_column_meta_compact(from_json), json);
  // The payload: count 1, the name, then row_count 128 as 80 01.
  const std::vector<std::uint8_t> payload = disk_sidecar::encode_column_meta_payload({m});
  // Skips one byte for the count and one for the name's length, which fits because the name has 16
  // characters. 128 needs two bytes: the low seven bits are zero with the continuation bit set
  // (80), then the remaining 1.
  const std::size_t at = 1 + 1 + m.type_name.size();
  ASSERT_GT(payload.size(), at + 2);
  EXPECT_EQ(payload[at], 0x80);
  EXPECT_EQ(payload[at + 1], 0x01);

  // 8 bytes of id data a row read as 64-bit ids, other widths as 4-byte ids.
  EXPECT_EQ(unified_columns::from_column_meta(m).id_fixed.type_code, std::uint8_t{2});
  m.id_data.len = 1024;
  EXPECT_EQ(unified_columns::from_column_meta(m).id_fixed.type_code, std::uint8_t{0});
  // Names are matched by exact case, and an unknown or empty one falls back to the string code 5.
  for (const auto& [name, code] : std::vector<std::pair<std::string, int>>{
           {"int64", 0}, {"float64", 1}, {"uniqueid", 2}, {"bool", 3}, {"date", 4}, {"string", 5},
           {"Int64", 5}, {"", 5}})
    EXPECT_EQ(unified_columns::column_type_code(name), code) << name;
}

// Goes through build_columns with a log whose only entry is cut short, to show that the error
// arrives before any column store is put into the graph.
TEST(ColumnBuilder, DamagedLogInstallsNothing) {
  TempDir dir;
  DirGraph g;
  g.interner.intern("T");
  std::vector<std::uint8_t> raw = text("TPRL\x02");
  put_le(raw, InternedKey::from_name("T").as_u64(), 8);
  put_le(raw, 0, 4);
  put_le(raw, 40, 4);
  raw.push_back(0);  // the payload ends after one byte
  const std::string path = log_file(dir, raw);
  cb::StatsMap stats;
  stats["T"].rows = 1;
  const EngineError e = engine_error([&] {
    cb::build_columns(g, path, dir.path(), stats, {}, false, {});
  });
  EXPECT_EQ(e.message(), "failed to fill whole buffer");
  EXPECT_TRUE(g.backend.column_stores().empty());
}

}  // namespace
}  // namespace tovlex
