/*
 * Builds small id indexes, writes them to id_indices.bin in a temporary directory and checks what
 * the loader makes of the bytes. A file that is absent, too short or without the magic gives a
 * null result, while a recognised file with broken contents throws an EngineError whose message is
 * compared. The damage tests patch encoded bytes at fixed offsets, so they depend on the layout: a
 * 32-byte header, 48-byte directory entries, then the payloads. Writer and loader both take an
 * interner, because the file names its types by interned key.
 */
#include "engine/graph/dir_graph/id_index_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/formats/codec/value_binary.h"
#include "engine/util/error.h"

namespace tovlex {
namespace id_index_file_test {

namespace fs = std::filesystem;

// Owns its directory and removes it with its contents on destruction. Do not copy it: the copy's
// destructor would remove the directory under the other.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "idx_file_test_XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer it is given, so it needs a writable string and
    // not a temporary.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path file() const { return path / "id_indices.bin"; }
  // Truncation keeps the tail of a longer earlier file from surviving, and the stream closes on
  // return, so the bytes are on file before a loader opens it.
  void write_bytes(const std::vector<std::uint8_t>& b) const {
    std::ofstream f(file(), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  std::vector<std::uint8_t> read_bytes() const {
    std::ifstream f(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
};

using Indexes = std::vector<std::pair<std::string, GeneralIdMap>>;

// "P": unique ids 7 and 3 (stored as sorted arrays); "Q": a string id and Int64 5.
Indexes sample_indexes() {
  // P's ids go in falling, 7 then 3, though the loader demands strictly increasing integer keys;
  // the order in the file is therefore the writer's work.
  Indexes out;
  GeneralIdMap p;
  p.emplace(Value::unique_id(7), 10);
  p.emplace(Value::unique_id(3), 11);
  GeneralIdMap q;
  q.emplace(Value::string("a"), 20);
  q.emplace(Value::int64(5), 21);
  out.emplace_back("P", std::move(p));
  out.emplace_back("Q", std::move(q));
  return out;
}

// A type key in a file resolves only if its name was interned here, which the tests use to make
// types known or unknown to a reader.
StringInterner interner_with(std::initializer_list<const char*> names) {
  StringInterner in;
  for (const char* n : names) in.intern(n);
  return in;
}

// Turns the outcome into text, so that a file accepted by mistake shows up as "<loaded>" in the
// comparison. Exceptions of other types pass through and fail the test.
std::string load_error(const TempDir& d, const StringInterner& in) {
  try {
    load_id_indices_file(d.path, in);
  } catch (const EngineError& e) {
    return e.message();
  }
  return "<loaded>";
}

// Overwrites width bytes in place, lowest byte first, and never grows the buffer, so at + width
// must lie within it. The value 40 in 8 bytes becomes 40 followed by seven zeros.
void put_le(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(IdIndexFile, AbsentShortOrForeignFilesAreIgnored) {
  TempDir d;
  const StringInterner in;
  EXPECT_FALSE(load_id_indices_file(d.path, in)) << "no file";
  // The larger size is one byte short of the 32-byte header.
  for (std::size_t size : {0u, 31u}) {
    d.write_bytes(std::vector<std::uint8_t>(size, 'T'));
    EXPECT_FALSE(load_id_indices_file(d.path, in)) << size;
  }
  // This one is long enough for a header, so its contents have to give it away.
  d.write_bytes(std::vector<std::uint8_t>(64, 'x'));
  EXPECT_FALSE(load_id_indices_file(d.path, in)) << "no magic";
}

TEST(IdIndexFile, EmptySetWritesAHeaderOnlyFile) {
  TempDir d;
  const StringInterner in;
  ASSERT_EQ(write_id_indices_file(d.path, Indexes{}, in), std::nullopt);
  EXPECT_EQ(d.read_bytes().size(), 32u);
  Arc<MappedIdIndex> m = load_id_indices_file(d.path, in);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type_count(), 0u);
}

TEST(IdIndexFile, RoundTripAnswersNumericTwinsAsTheFileRulesSay) {
  TempDir d;
  const StringInterner in = interner_with({"P", "Q"});
  ASSERT_EQ(write_id_indices_file(d.path, sample_indexes(), in), std::nullopt);
  Arc<MappedIdIndex> m = load_id_indices_file(d.path, in);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->type_count(), 2u);
  // P holds nothing but unique ids and gets the integer form; the string id in Q forces the
  // general one.
  EXPECT_EQ(m->record("P")->variant, MappedIdIndex::Variant::Integer);
  EXPECT_EQ(m->record("Q")->variant, MappedIdIndex::Variant::General);

  struct Case {
    const char* type;
    Value id;
    std::optional<std::uint32_t> want;
  };
  // P answers any numeric kind whose value is exactly a stored id: 7.0 finds node 10, while 7.5,
  // -7 and the text "7" find nothing. Q finds its Int64 5 through 5.0 as well, unlike IdMap::find,
  // which keeps a float key apart from the integer.
  const Case cases[] = {
      {"P", Value::unique_id(7), 10u},     {"P", Value::int64(7), 10u},
      {"P", Value::float64(7.0), 10u},     {"P", Value::unique_id(3), 11u},
      {"P", Value::float64(7.5), std::nullopt}, {"P", Value::int64(-7), std::nullopt},
      {"P", Value::string("7"), std::nullopt},  {"P", Value::unique_id(5), std::nullopt},
      {"Q", Value::string("a"), 20u},      {"Q", Value::int64(5), 21u},
      {"Q", Value::unique_id(5), 21u},     {"Q", Value::float64(5.0), 21u},
      {"Q", Value::float64(5.5), std::nullopt}, {"Q", Value::string("b"), std::nullopt},
      {"Nope", Value::int64(5), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(m->lookup(c.type, c.id), c.want) << c.type << " " << c.id.type_name();

  std::optional<GeneralIdMap> p = m->materialize_type("P");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, sample_indexes()[0].second);
  EXPECT_EQ(m->materialize_type("Q"), sample_indexes()[1].second);
  EXPECT_EQ(m->materialize_type("Nope"), std::nullopt);

  // Equal indexes write equal bytes.
  const std::vector<std::uint8_t> first = d.read_bytes();
  ASSERT_EQ(write_id_indices_file(d.path, sample_indexes(), in), std::nullopt);
  EXPECT_EQ(d.read_bytes(), first);
}

TEST(IdIndexFile, DamagedFilesAreRefusedWithTheirReason) {
  const StringInterner in = interner_with({"P", "Q"});
  std::vector<std::uint8_t> good;
  ASSERT_EQ(encode_id_indices(sample_indexes(), in, good), std::nullopt);
  // Directory entries start at 32; "P" sorts first or second by key.
  const bool p_first = InternedKey::from_name("P").as_u64() < InternedKey::from_name("Q").as_u64();
  // The directory is ordered by the numeric value of the interned key and not by name, so P's
  // entry is the one at 32 or the one at 32 + 48 = 80.
  const std::size_t p_entry = p_first ? 32 : 80;
  const std::size_t second = 80;

  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string want;
  };
  // In an entry the key is at +0, the variant at +8, the payload size at +16 and the payload
  // offset at +24. Each damage has to leave the rest consistent, or another check would report
  // first.
  const Case cases[] = {
      {"version 3", [](auto& b) { put_le(b, 8, 3, 4); },
       "invalid id_indices.bin: unsupported raw index version"},
      {"directory offset", [](auto& b) { put_le(b, 16, 40, 8); },
       "invalid id_indices.bin: invalid directory/data boundary"},
      {"repeated key", [&](auto& b) { std::copy(b.begin() + 32, b.begin() + 40, b.begin() + second); },
       "invalid id_indices.bin: directory keys are not strictly increasing"},
      {"unknown variant", [](auto& b) { b[32 + 8] = 2; },
       "invalid id_indices.bin: directory contains an unknown variant"},
      {"extra byte", [](auto& b) { b.push_back(0); },
       "invalid id_indices.bin: payload directory does not cover the file exactly"},
      {"gap", [&](auto& b) {
         // Moving the last payload up by one and adding one byte keeps its end at the end of the
         // file, so the hole before it is the fault that remains.
         put_le(b, second + 24, b[second + 24] + 1, 1);
         b.push_back(0);
       },
       "invalid id_indices.bin: payloads overlap, contain gaps, or exceed the file"},
      {"integer size", [&](auto& b) { put_le(b, p_entry + 16, 3, 8); },
       "invalid id_indices.bin: integer payload has invalid size"},
      {"integer order", [&](auto& b) {
         // One byte is the whole little-endian offset as long as it stays below 256.
         const std::size_t at = b[p_entry + 24];
         // Swaps the first two 4-byte keys, so 3, 7 becomes 7, 3.
         std::swap_ranges(b.begin() + at, b.begin() + at + 4, b.begin() + at + 4);
       },
       "invalid id_indices.bin: integer keys are not strictly increasing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    // A fresh copy per case keeps the damages from adding up.
    std::vector<std::uint8_t> bad = good;
    c.damage(bad);
    d.write_bytes(bad);
    EXPECT_EQ(load_error(d, in), c.want);
  }

  TempDir v1;
  std::vector<std::uint8_t> old = good;
  // Version 1 gets a message of its own, apart from the general one for unsupported versions such
  // as 3.
  put_le(old, 8, 1, 4);
  v1.write_bytes(old);
  EXPECT_NE(load_error(v1, in).find("id_indices.bin v1"), std::string::npos);
}

TEST(IdIndexFile, RepeatedGeneralKeyIsRefused) {
  const StringInterner in = interner_with({"Q"});
  Indexes q;
  GeneralIdMap ids;
  ids.emplace(Value::string("a"), 1);
  ids.emplace(Value::string("b"), 2);
  q.emplace_back("Q", std::move(ids));
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(encode_id_indices(q, in, bytes), std::nullopt);
  // With a single entry the payload starts at 32 + 48 = 80. Changing one letter keeps the lengths
  // valid and leaves two entries with the key "a".
  auto b = std::find(bytes.begin() + 80, bytes.end(), static_cast<std::uint8_t>('b'));
  ASSERT_NE(b, bytes.end());
  *b = 'a';
  TempDir d;
  d.write_bytes(bytes);
  EXPECT_EQ(load_error(d, in), "invalid id_indices.bin: general payload has duplicate or missing keys");
}

// Files of earlier releases kept a unique id and the Int64 of its number as two keys of one
// type. They are one key now: such a file still opens, and the number finds the first node.
TEST(IdIndexFile, AnEarlierFileWithAUniqueIdAndItsIntegerTwinOpens) {
  const StringInterner in = interner_with({"Q"});
  Indexes q;
  GeneralIdMap ids;
  ids.emplace(Value::unique_id(5), 1);
  ids.emplace(Value::int64(6), 2);
  q.emplace_back("Q", std::move(ids));
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(encode_id_indices(q, in, bytes), std::nullopt);
  // The entry (Int64 6, node 2) becomes (Int64 5, node 2), as an earlier release wrote it
  // beside the unique id 5.
  const auto entry = [](std::int64_t id) {
    // A general payload entry is the encoded id followed by its node as a 32-bit number; the
    // search below relies on that shape.
    binary_codec::Bytes out;
    binary_codec::Writer w(out);
    binary_codec::write_value(w, Value::int64(id));
    w.u32(2);
    return out;
  };
  const binary_codec::Bytes six = entry(6), five = entry(5);
  // Equal lengths let the patch go in without touching sizes or offsets in the directory.
  ASSERT_EQ(six.size(), five.size());
  auto at = std::search(bytes.begin() + 80, bytes.end(), six.begin(), six.end());
  ASSERT_NE(at, bytes.end());
  std::copy(five.begin(), five.end(), at);
  TempDir d;
  d.write_bytes(bytes);
  Arc<MappedIdIndex> m = load_id_indices_file(d.path, in);
  ASSERT_TRUE(m);
  // The count is that of the stored entries, so both are still there although they share one key.
  ASSERT_EQ(m->record("Q")->count, 2u);
  const std::optional<std::uint32_t> by_int = m->lookup("Q", Value::int64(5));
  ASSERT_TRUE(by_int);
  // Either node may answer, but the integer and the unique id must agree on it.
  EXPECT_TRUE(*by_int == 1u || *by_int == 2u);
  EXPECT_EQ(m->lookup("Q", Value::unique_id(5)), by_int);
  EXPECT_EQ(m->lookup("Q", Value::int64(6)), std::nullopt);
  // One key of the two, so a loader that counts the type's nodes builds its map afresh.
  const std::optional<GeneralIdMap> held = m->materialize_type("Q");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->size(), 1u);
}

// The reader's interner does not know P. An empty index loses nothing and is dropped, whereas one
// with ids must be refused.
TEST(IdIndexFile, UnresolvedTypeKeysPassOnlyWhenEmpty) {
  const StringInterner writer = interner_with({"P"});
  const StringInterner reader;
  for (bool empty : {true, false}) {
    Indexes p;
    GeneralIdMap ids;
    if (!empty) ids.emplace(Value::unique_id(1), 0);
    p.emplace_back("P", std::move(ids));
    TempDir d;
    ASSERT_EQ(write_id_indices_file(d.path, p, writer), std::nullopt);
    if (empty) {
      Arc<MappedIdIndex> m = load_id_indices_file(d.path, reader);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->type_count(), 0u);
    } else {
      EXPECT_EQ(load_error(d, reader),
                "invalid id_indices.bin: directory contains an unresolved type key");
    }
  }
}

TEST(IdIndexFile, WriterRefusesANonEmptyIndexOfAnUninternedType) {
  TempDir d;
  const StringInterner in;
  Indexes ix;
  ix.emplace_back("Ghost", GeneralIdMap{});
  // The writer reports failure through its return value; nullopt means the file was written.
  EXPECT_EQ(write_id_indices_file(d.path, ix, in), std::nullopt);
  EXPECT_EQ(d.read_bytes().size(), 32u) << "an empty index of an unknown type is dropped";
  ix[0].second.emplace(Value::int64(1), 0);
  EXPECT_EQ(write_id_indices_file(d.path, ix, in),
            "id index for type 'Ghost' holds 1 ids but the type name is not in the graph's "
            "interner; refusing to write an id_indices.bin that cannot be read back");
}

}  // namespace
}  // namespace tovlex
