/*
 * Writes columns to bytes and reads them back, checking exact layouts, round trips, refusal
 * messages and the size at which a loaded part moves from the heap to a mapped file. Small helpers
 * build the columns; write() runs the writer and parse_record() splits the result, whose encoding
 * and payload then go to read_column with the row count the caller expects. The refusal cases
 * mostly skip the writer and build damaged payloads by hand with le64s and cat. The spill tests
 * use a fixture that supplies a directory path under a temporary directory.
 */
#include "engine/graph/storage/packed_codec.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/codec/value_binary.h"
#include "engine/graph/storage/mended_text_log.h"
#include "engine/util/temp_dir.h"

namespace tovlex {
namespace packed_codec_test {

namespace fs = std::filesystem;
using binary_codec::Bytes;
using packed_codec::read_column;
using packed_codec::write_column;

// One written column, split into its parts. On disk the order is a two-byte name length, the name,
// a two-byte encoding length, the encoding, an eight-byte payload length and the payload.
struct Record {
  std::string name;
  std::string encoding;
  Bytes payload;
};

// Expects exactly one record in the buffer, because the payload is taken as everything after the
// length field.
Record parse_record(const Bytes& b) {
  Record r;
  std::size_t pos = 0;
  auto u16 = [&] {
    // The low byte comes first, so the bytes 03 00 give 3. at() throws when the buffer ends inside
    // a length.
    std::uint16_t v = static_cast<std::uint16_t>(b.at(pos) | (b.at(pos + 1) << 8));
    pos += 2;
    return v;
  };
  std::uint16_t a = u16();
  r.name.assign(b.begin() + pos, b.begin() + pos + a);
  pos += a;
  std::uint16_t e = u16();
  r.encoding.assign(b.begin() + pos, b.begin() + pos + e);
  pos += e;
  std::uint64_t len = 0;
  std::memcpy(&len, b.data() + pos, 8);
  pos += 8;
  // A mismatch is recorded but does not stop the parse, so the payload below still runs to the end
  // of the buffer whatever the length field says.
  EXPECT_EQ(pos + len, b.size()) << "record length field";
  r.payload.assign(b.begin() + pos, b.end());
  return r;
}

// allow_delta only permits the delta form; the writer still picks the encoding, so callers check
// r.encoding to learn which one they got.
Record write(const ColumnData& c, bool allow_delta, std::string_view name = "col") {
  Bytes out;
  write_column(out, name, TypedColumn(c), allow_delta);
  return parse_record(out);
}

// Leaving out nulls means that no row is null: one zero flag is made per value, so both arrays
// have the same length even for an empty column.
template <class T>
FixedColumnData<T> fixed(std::vector<T> values, std::vector<std::uint8_t> nulls = {}) {
  if (nulls.empty()) nulls.assign(values.size(), 0);
  return {MmapOrVec<T>::new_heap(values), MmapOrVec<std::uint8_t>::new_heap(nulls)};
}

// There is one more offset than there are rows, and row i spans offsets i to i + 1. A null row
// adds no text and so repeats the previous offset: "ab", null, "c" gives 0, 2, 2, 3. nulls needs
// an entry for each row, as it is indexed without a check.
StringColumnData strings(const std::vector<std::string>& rows, std::vector<std::uint8_t> nulls) {
  StringColumnData c;
  c.offsets.push(0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (nulls[i] == 0) c.data.append(rows[i]);
    c.offsets.push(c.data.len());
  }
  c.nulls = MmapOrVec<std::uint8_t>::new_heap(nulls);
  return c;
}

// Shifts the bytes out lowest first, so the expected bytes are the same whatever the byte order of
// the host.
Bytes le64s(std::initializer_list<std::uint64_t> v) {
  Bytes out;
  for (auto x : v)
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  return out;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Returns the caught error so that a test can check its message and kind. If nothing is thrown,
// the failure is recorded and a placeholder error comes back, which lets the caller's own checks
// run on. Other exception types pass through.
template <class F>
EngineError catch_engine(F&& f) {
  try {
    f();
  } catch (const EngineError& e) {
    return e;
  }
  ADD_FAILURE() << "no EngineError";
  return EngineError::file_io("none");
}

TEST(PackedCodec, DeltaEncodingIsChosenOnlyWhenSmaller) {
  auto c = fixed<std::int64_t>({1000, 1001, 1002});
  Record d = write(c, true);
  EXPECT_EQ(d.name, "col");
  EXPECT_EQ(d.encoding, "int64d");
  // The first value is stored as its difference from zero. Zigzag doubles 1000 to 2000, which is
  // D0 0F as a varint; the two steps of +1 become 02 each. Three null flags follow, giving 7 bytes
  // in all.
  EXPECT_EQ(d.payload, (Bytes{0xD0, 0x0F, 0x02, 0x02, 0x00, 0x00, 0x00}));

  Record plain = write(c, false);
  EXPECT_EQ(plain.encoding, "int64");
  // Three values of 8 bytes plus three null flags.
  EXPECT_EQ(plain.payload.size(), 27u);

  // Large alternating values need 9 or 10 bytes per delta: plain "int64" stays.
  const std::int64_t big = std::int64_t{1} << 62;
  EXPECT_EQ(write(fixed<std::int64_t>({big, -big, big - 1, -big + 1}), true).encoding, "int64");
  // An empty column never uses deltas.
  EXPECT_EQ(write(fixed<std::int64_t>({}), true).encoding, "int64");

  for (bool delta : {true, false}) {
    // The extremes make differences that do not fit in 64 signed bits: max minus min is 2^64 - 1,
    // which wraps to -1. Adding with the same wraparound restores the exact value. Row 1 is null
    // yet holds -3, and that hidden value must survive too.
    auto src = fixed<std::int64_t>({5, -3, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max(), 0},
                                   {0, 1, 0, 0, 0});
    Record r = write(src, delta);
    auto back = std::get<FixedColumnData<std::int64_t>>(
        read_column(r.encoding, r.payload, 5, std::nullopt, "col").data());
    EXPECT_EQ(back.data.to_vec(), src.data.to_vec());
    EXPECT_EQ(back.nulls.to_vec(), src.nulls.to_vec());
  }
}

TEST(PackedCodec, FixedKindsRoundTripIncludingEmpty) {
  std::vector<ColumnData> columns;
  columns.emplace_back(fixed<double>({1.5, -0.0, 3}, {0, 0, 1}));
  columns.emplace_back(fixed<std::uint32_t>({7, 0, 4000000000u}, {0, 1, 0}));
  columns.emplace_back(fixed<std::uint8_t>({1, 0, 1}));
  columns.emplace_back(fixed<std::int32_t>({-1, 0, 19000}));
  for (const auto& c : columns) {
    Record r = write(c, true);
    EXPECT_EQ(r.encoding, typed_column_kind_name(typed_column_kind(c)));
    ColumnData back = read_column(r.encoding, r.payload, 3, std::nullopt, "col").data();
    // Must stop the test on a mismatch, because std::get<C>(c) below throws if the two variants
    // hold different alternatives.
    ASSERT_EQ(back.index(), c.index());
    std::visit(
        [&](const auto& b) {
          using C = std::decay_t<decltype(b)>;
          if constexpr (!std::is_same_v<C, StringColumnData> &&
                        !std::is_same_v<C, MixedColumnData>) {
            const auto& a = std::get<C>(c);
            EXPECT_EQ(b.data.as_bytes().size(), a.data.as_bytes().size());
            // Bytes are compared instead of values because -0.0 == 0.0 is true, so a lost sign
            // would go unnoticed.
            EXPECT_EQ(0, std::memcmp(b.data.as_bytes().data(), a.data.as_bytes().data(),
                                     a.data.as_bytes().size()));
            EXPECT_EQ(b.nulls.to_vec(), a.nulls.to_vec());
          }
        },
        back);
  }
  // Reader aliases and empty columns.
  for (const char* enc : {"float64", "uniqueid", "bool", "boolean", "date", "datetime", "int64"}) {
    // Unrecognised encoding names are read as mixed value lists, so any other kind here shows that
    // the name was recognised. Zero rows need zero bytes.
    ColumnData back = read_column(enc, {}, 0, std::nullopt, "e").data();
    EXPECT_NE(back.index(), static_cast<std::size_t>(TypedColumnKind::Mixed)) << enc;
  }
  // One date row takes four value bytes and one null flag.
  EXPECT_EQ(read_column("datetime", cat(Bytes(4, 0), Bytes{0}), 1, std::nullopt, "d").kind(),
            TypedColumnKind::Date);
}

TEST(PackedCodec, StringColumnsWithEditsAreRebuilt) {
  StringColumnData c = strings({"ab", "", "c"}, {0, 1, 0});
  // The edit lies beside the stored arrays and replaces "c" in row 2. The writer has to merge it,
  // so the last offset grows from 3 to 5 and the text becomes "abxyz".
  c.edits[2] = "xyz";
  Record r = write(c, true);
  EXPECT_EQ(r.encoding, "string");
  Bytes expect = cat(le64s({0, 2, 2, 5}), Bytes{'a', 'b', 'x', 'y', 'z', 0, 1, 0});
  EXPECT_EQ(r.payload, expect);

  auto back =
      std::get<StringColumnData>(read_column("string", r.payload, 3, std::nullopt, "s").data());
  EXPECT_TRUE(back.edits.empty());
  MmapStrings view{back.offsets, back.data};
  EXPECT_EQ(view.get(0), "ab");
  EXPECT_EQ(view.get(2), "xyz");
  EXPECT_EQ(back.nulls.to_vec(), (std::vector<std::uint8_t>{0, 1, 0}));

  // Without edits the stored arrays are written as they are.
  Record plain = write(strings({"é", "", "d"}, {0, 0, 0}), false);
  // Offsets count bytes, not characters: "é" takes two, so row 0 ends at 2.
  EXPECT_EQ(plain.payload, cat(le64s({0, 2, 2, 3}), Bytes{0xC3, 0xA9, 'd', 0, 0, 0}));
}

TEST(PackedCodec, CorruptPayloadsAreRefused) {
  // rows is the count the caller claims. The sizes the reader demands are worked out from it, not
  // from the payload length.
  struct Case {
    const char* encoding;
    Bytes payload;
    std::uint32_t rows;
    const char* message;
  };
  // Each payload gets past the checks before the one it aims at. Two int64 rows need 2 * 8 + 2 =
  // 18 bytes, while two int64d rows need at least one varint byte and one flag each, so 4. Four
  // 0x80 bytes meet that minimum, but each says that another byte follows. For strings the last
  // offset gives the text size: {0, 2, 1, 3} has the right total length but steps backwards at
  // index 2, and {0, 1, 2} over C3 A9 cuts a two-byte character in half.
  const Case cases[] = {
      {"int64", Bytes(17, 0), 2, "column 'c' (int64): blob too small (17 < 18)"},
      {"float64", Bytes(19, 0), 2, "packed column 'c.null' has 3 bytes; expected 2"},
      {"uniqueid", Bytes(4, 0), 1, "column 'c' (uniqueid): blob too small (4 < 5)"},
      {"bool", Bytes(5, 0), 2, "packed column 'c.null' has 3 bytes; expected 2"},
      {"int64d", Bytes(3, 0), 2, "delta-varint column has 3 bytes; 2 rows need at least 4"},
      {"int64d", Bytes{0x80, 0x80, 0x80, 0x80}, 2, "delta-varint column ends mid-value"},
      {"int64d", cat(Bytes(9, 0xFF), Bytes{0x81, 0, 0}), 1,
       "delta-varint column has an over-long varint"},
      {"int64d", Bytes{0x02, 0x02, 0, 0, 0}, 2,
       "delta-varint column has 3 trailing null bytes; expected 2"},
      {"string", Bytes(15, 0), 1, "column 'c' (string): blob too small for offsets (15 < 16)"},
      {"string", cat(le64s({0, 0xFFFFFFFFFFFFFFFFull}), Bytes{0}), 1, "string data size overflow"},
      {"string", cat(le64s({0, 1}), Bytes{'a', 0, 0}), 1,
       "column 'c' (string): data+nulls has 3 bytes; expected 2"},
      {"string", cat(le64s({0, 2, 1, 3}), Bytes{'a', 'b', 'c', 0, 0, 0}), 3,
       "column 'c' has invalid string offset at index 2"},
      {"string", cat(le64s({0, 1, 2}), Bytes{0xC3, 0xA9, 0, 0}), 2,
       "column 'c' has invalid string offset at index 1"},
      {"string", cat(le64s({1, 1}), Bytes{'a', 0}), 1,
       "column 'c' has invalid string offset at index 0"},
  };
  for (const auto& c : cases) {
    auto e = catch_engine([&] { read_column(c.encoding, c.payload, c.rows, std::nullopt, "c"); });
    EXPECT_EQ(e.message(), c.message) << c.encoding;
    EXPECT_EQ(e.io_kind(), IoKind::InvalidData) << c.message;
  }
  // The tenth byte contributes only its lowest bit (bit 63).
  auto top = std::get<FixedColumnData<std::int64_t>>(read_column(
      "int64d", cat(Bytes(9, 0xFF), Bytes{0x01, 0}), 1, std::nullopt, "c").data());
  // Nine FF bytes fill bits 0 to 62 and the tenth byte sets bit 63. The all-ones result is 2^64 -
  // 1, which zigzag maps to -2^63.
  EXPECT_EQ(top.data.get(0), std::numeric_limits<std::int64_t>::min());
}

// A string column an earlier release saved with bytes that are not UTF-8 reads with U+FFFD in
// their place, row by row (the offsets keep each row's text apart), and the rows are noted.
TEST(PackedCodec, TextThatIsNotUtf8ReadsMendedAndIsNoted) {
  MendedTextLog log;
  TypedColumn column;
  {
    // The reader is given the column name but no type name; the "P" in the noted entry comes from
    // this scope. Reading has to happen while the scope is alive.
    MendedTextLog::Scope scope(&log, "P");
    // The offsets cut the text into "a", C3 A9 and "b" E9. E9 opens a longer sequence that never
    // comes, so only row 2 needs mending.
    column = read_column("string", cat(le64s({0, 1, 3, 5}), Bytes{'a', 0xC3, 0xA9, 'b', 0xE9, 0, 0, 0}),
                         3, std::nullopt, "c");
  }
  EXPECT_EQ(column.get(0), Value::string("a"));
  EXPECT_EQ(column.get(1), Value::string("\xC3\xA9"));
  // The mended row is longer than the stored one: the single byte E9 becomes the three bytes of
  // U+FFFD.
  EXPECT_EQ(column.get(2), Value::string("b\xEF\xBF\xBD"));
  std::vector<MendedTextLog::Entry> noted = log.take();
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].type, "P");
  EXPECT_EQ(noted[0].column, "c");
  EXPECT_EQ(noted[0].rows, std::vector<std::uint32_t>{2});
}

// A save never writes a text that a load would refuse.
TEST(PackedCodec, WritingTextThatIsNotUtf8IsRefused) {
  Bytes out;
  auto e = catch_engine([&] {
    // Rows are counted from zero, so the bad text in the second place is reported as row 1.
    write_column(out, "c", TypedColumn(MixedColumnData{{Value::int64(1), Value::string("b\xE9")}}),
                 false);
  });
  EXPECT_EQ(e.message(),
            "column 'c' holds a text that is not UTF-8 (row 1), which a load would refuse, so "
            "nothing was saved. Set that value to a UTF-8 text, then save again");
}

TEST(PackedCodec, OtherEncodingsAreMixedValueLists) {
  std::vector<Value> values{Value::int64(1), Value::string("x"), Value::null()};
  Record r = write(MixedColumnData{values}, true);
  EXPECT_EQ(r.encoding, "mixed");
  for (const char* enc : {"mixed", "raw", "unknown"}) {
    auto back = std::get<MixedColumnData>(read_column(enc, r.payload, 3, std::nullopt, "m").data());
    // The encoding name makes no difference here: a name that the reader does not know is decoded
    // in the same way as "mixed".
    EXPECT_EQ(back.values, values) << enc;
  }
  // A list that cannot be decoded reports IoKind::Other, whereas a list that decodes but has the
  // wrong number of values, as below, reports InvalidData.
  auto bad = catch_engine([&] { read_column("raw", Bytes{0x01, 0x10}, 1, std::nullopt, "m"); });
  EXPECT_EQ(bad.message(), "codec error for 'm': postcard-v1 decode failed: Deserialization error");
  EXPECT_EQ(bad.io_kind(), IoKind::Other);
  Bytes extra = cat(r.payload, Bytes{0});
  auto trailing = catch_engine([&] { read_column("mixed", extra, 3, std::nullopt, "m"); });
  EXPECT_EQ(trailing.message(), "codec error for 'm': payload has 1 trailing bytes");
  // A value count other than the row count would misalign rows: refused.
  auto count = catch_engine([&] { read_column("mixed", r.payload, 4, std::nullopt, "m"); });
  EXPECT_EQ(count.io_kind(), IoKind::InvalidData);
  EXPECT_EQ(count.message(), "column 'm' (mixed): holds 3 values; expected 4");
}

TEST(PackedCodec, WriterRefusals) {
  // Each turn wraps the value in one more list, which leaves a null inside kMaxValueNesting lists,
  // a depth the encoder refuses.
  Value deep = Value::null();
  for (unsigned i = 0; i < binary_codec::kMaxValueNesting; ++i)
    deep = Value::list(std::vector<Value>{deep});
  Bytes out;
  auto e = catch_engine([&] { write_column(out, "m", TypedColumn::mixed({deep}), true); });
  EXPECT_EQ(e.message(), "column codec error: postcard-v1 encode failed: Serialization error");

  Bytes out2;
  TypedColumn one_flag(fixed<std::uint8_t>({1}));
  auto long_name =
      catch_engine([&] { write_column(out2, std::string(70000, 'n'), one_flag, false); });
  EXPECT_EQ(long_name.io_kind(), IoKind::InvalidInput);
  EXPECT_TRUE(out2.empty());
}

// Hands the tests a spill path under a temporary directory. tmp_ must be declared before spill_,
// whose initialiser uses it.
class PackedCodecSpill : public ::testing::Test {
 protected:
  std::size_t files() const {
    // A missing directory counts as no files, as is the case before anything has been spilled;
    // directory_iterator would throw on it.
    if (!fs::exists(spill_)) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(spill_), fs::directory_iterator()));
  }
  TempDir tmp_{"tovlex_packed_test_"};
  std::string spill_ = tmp_.child("nested/spill");
};

TEST_F(PackedCodecSpill, PartsFromTheThresholdGoToMappedFiles) {
  // 32,767 doubles are 262,136 bytes: below the threshold.
  auto small = fixed<double>(std::vector<double>(32767, 2.5));
  Record rs = write(small, true);
  auto s = std::get<FixedColumnData<double>>(
      read_column(rs.encoding, rs.payload, 32767, spill_, "f").data());
  EXPECT_FALSE(s.data.is_mapped());
  EXPECT_EQ(files(), 0u);

  // One more double makes 262,144 bytes, which is enough to spill. Each part is judged by its own
  // size, so the 32,768 null flags stay on the heap and just one file appears.
  auto big = fixed<double>(std::vector<double>(32768, 2.5));
  Record rb = write(big, true);
  auto b = std::get<FixedColumnData<double>>(
      read_column(rb.encoding, rb.payload, 32768, spill_, "f").data());
  EXPECT_TRUE(b.data.is_mapped());
  EXPECT_FALSE(b.nulls.is_mapped());
  EXPECT_EQ(fs::path(b.data.path()).extension(), ".f64");
  EXPECT_EQ(fs::path(b.data.path()).filename().string().rfind("column_", 0), 0u);
  EXPECT_EQ(b.data.get(32767), 2.5);
  EXPECT_EQ(files(), 1u);
  // The directory must be open to its owner alone: read, write and search for the owner, nothing
  // for group or others.
  EXPECT_EQ(fs::status(spill_).permissions() & fs::perms::all, fs::perms::owner_all);

  // Without a spill directory everything stays on the heap.
  auto h = std::get<FixedColumnData<double>>(
      read_column(rb.encoding, rb.payload, 32768, std::nullopt, "f").data());
  EXPECT_FALSE(h.data.is_mapped());
}

TEST_F(PackedCodecSpill, DeltaAndStringPartsSpill) {
  // The steps of 3 take one varint byte each, so the delta form wins. Once decoded, the values
  // take 2,400,000 bytes and the flags 300,000, so both parts are mapped.
  std::vector<std::int64_t> ids(300000);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(i) * 3;
  Record r = write(fixed<std::int64_t>(ids), true);
  EXPECT_EQ(r.encoding, "int64d");
  auto back = std::get<FixedColumnData<std::int64_t>>(
      read_column(r.encoding, r.payload, 300000, spill_, "id").data());
  EXPECT_TRUE(back.data.is_mapped());
  EXPECT_TRUE(back.nulls.is_mapped());
  EXPECT_EQ(fs::path(back.data.path()).extension(), ".i64");
  EXPECT_EQ(fs::path(back.nulls.path()).extension(), ".null");
  EXPECT_EQ(back.data.to_vec(), ids);

  std::vector<std::string> rows(40000, "text-");
  StringColumnData sc = strings(rows, std::vector<std::uint8_t>(rows.size(), 0));
  Record rs = write(sc, true);
  auto sb =
      std::get<StringColumnData>(read_column("string", rs.payload, 40000, spill_, "t").data());
  // 40,000 rows need 40,001 offsets of 8 bytes, so the offsets can spill while the shorter text
  // stays on the heap. The view then reads across both kinds of storage.
  EXPECT_TRUE(sb.offsets.is_mapped());  // 320,008 bytes
  EXPECT_FALSE(sb.data.is_mapped());    // 200,000 bytes
  EXPECT_EQ(fs::path(sb.offsets.path()).extension(), ".off");
  MmapStrings view{sb.offsets, sb.data};
  EXPECT_EQ(view.get(39999), "text-");
}

TEST_F(PackedCodecSpill, SpillFailuresNameThePath) {
  std::ofstream(tmp_.child("file")) << "x";
  // A directory cannot be created below a regular file, which forces the failure. The part has to
  // reach the threshold, since a smaller one stays on the heap.
  std::string under_file = tmp_.child("file/sub");
  Bytes big(packed_codec::kSpillThreshold, 0);
  auto e = catch_engine([&] { packed_codec::spill_column(big, under_file, "dat"); });
  // Only the start is compared, because the rest of the message is the reason for the failure.
  EXPECT_EQ(e.message().rfind("creating the spill directory '" + under_file + "': ", 0), 0u)
      << e.message();

  auto ok = packed_codec::spill_column(big, spill_, "dat");
  EXPECT_TRUE(ok.is_mapped());
  EXPECT_EQ(ok.len(), big.size());
  auto small = packed_codec::spill_column(Bytes{1, 2}, spill_, "dat");
  EXPECT_FALSE(small.is_mapped());

  // Annotating puts the action and the path in front of the message and must keep the error kind,
  // which callers may test.
  EngineError inner = EngineError::file_io("File too small for byte buffer", IoKind::InvalidData);
  EngineError wrapped =
      annotate_io_error("memory-mapping the spill column", "/x/column_1.dat", inner);
  EXPECT_EQ(wrapped.message(),
            "memory-mapping the spill column '/x/column_1.dat': File too small for byte buffer");
  EXPECT_EQ(wrapped.io_kind(), IoKind::InvalidData);
}

TEST(PackedCodec, PartLengthsAreExact) {
  auto e = catch_engine([&] {
    // Two values need 2 * 8 = 16 bytes. The message adds ".off" to the name that was passed in.
    packed_codec::load_u64_part(Bytes(12, 0), 2, std::nullopt, "__overflow_offsets__");
  });
  EXPECT_EQ(e.message(), "packed column '__overflow_offsets__.off' has 12 bytes; expected 16");
  auto ok = packed_codec::load_u64_part(le64s({3, 4}), 2, std::nullopt, "o");
  EXPECT_EQ(ok.to_vec(), (std::vector<std::uint64_t>{3, 4}));
}

}  // namespace
}  // namespace tovlex
