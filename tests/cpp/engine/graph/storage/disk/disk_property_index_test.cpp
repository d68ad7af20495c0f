/*
 * Tests the on-disk string property index at three levels: one four-file bundle, the discovery of
 * bundles in a directory, and the registry that ties indexes to a disk graph. Bundles are written
 * into a temporary directory, reopened or deliberately damaged, and then judged by lookups, raw
 * file bytes or exact error text. The damage tests write a good bundle first and then patch bytes
 * at computed positions, so they depend on the file layout. The registry tests build indexes from
 * a small graph and follow when they count as present, current, stale or failed.
 */
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/disk/disk_property_index.h"
#include "engine/graph/storage/disk/disk_property_registry.h"
#include "engine/graph/storage/memory_graph.h"

namespace tovlex {
namespace disk_property_index_test {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::uint32_t>>;
using Nodes = std::vector<std::uint32_t>;

// A file that cannot be opened reads as an empty string, so a missing file does not raise an error
// here.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Truncates and rewrites the file under its existing name, so a path keeps whatever other bundle
// members stand beside it.
void spit(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
// Overwrites eight bytes in place, lowest byte first, which is how the offsets file stores its
// numbers. The string must already reach at + 8. For example, at = 16 replaces the third offset.
void put64(std::string& s, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// The error text of a call that must fail, or "" when it did not.
template <class F>
std::string failure_of(F&& f) {
  // Only EngineError is turned into text. Another exception type passes through and fails the test
  // by itself.
  try {
    f();
  } catch (const EngineError& e) {
    return e.message();
  }
  return "";
}

// Gives each test its own directory, so bundles from one test cannot be discovered by another.
class DiskPropertyIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters inside the buffer it is given, so the template has to
    // be a writable string, and it is copied to dir_ only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "tovlex_propidx_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the bundle's paths in the fixed order meta, keys, offsets, ids. The damage code below
  // addresses them as 0 to 3 in that order.
  std::array<std::string, 4> typed_paths(const std::string& type, const std::string& prop) const {
    return DiskPropertyIndex::bundle_paths(
        dir_, DiskPropertyIndex::v2_name(IndexIdentity::typed(type, prop)));
  }

  // Root of the files a test makes; removed with its contents in TearDown.
  std::string dir_;
};

TEST_F(DiskPropertyIndexTest, NamesDigestsAndSanitizing) {
  const IndexIdentity typed = IndexIdentity::typed("Person", "name");
  const IndexIdentity global = IndexIdentity::global("name");
  const std::string t = DiskPropertyIndex::v2_name(typed);
  const std::string g = DiskPropertyIndex::v2_name(global);
  // The digest part is 64 characters whatever the lengths of the type and property, so long names
  // cannot make the file name too long.
  ASSERT_EQ(t.size(), std::string("property_index_v2_").size() + 64);
  ASSERT_EQ(g.size(), std::string("global_index_v2_").size() + 64);
  EXPECT_TRUE(t.starts_with("property_index_v2_"));
  // The typed prefix is 18 characters long and the global one 16, so these positions start at the
  // digest.
  EXPECT_TRUE(std::all_of(t.begin() + 18, t.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  // The kind takes part in the digest.
  EXPECT_NE(t.substr(18), g.substr(16));
  // The digest is fixed by the identity alone.
  EXPECT_EQ(t, DiskPropertyIndex::v2_name(IndexIdentity::typed("Person", "name")));
  EXPECT_NE(t, DiskPropertyIndex::v2_name(IndexIdentity::typed("Person", "nam")));
  // Length prefixes keep ("ab", "c") and ("a", "bc") apart.
  EXPECT_NE(DiskPropertyIndex::v2_name(IndexIdentity::typed("ab", "c")),
            DiskPropertyIndex::v2_name(IndexIdentity::typed("a", "bc")));

  // Replacement works per character, not per byte: the space, the slash and the two-byte letter
  // each become one underscore.
  EXPECT_EQ(DiskPropertyIndex::sanitize_name("Person name/\xc3\xa4"), "Person_name__");
  EXPECT_EQ(DiskPropertyIndex::sanitize_name("\xc3\x89t\xc3\xa9"), "_t_");
  // The older names carry the sanitized text itself instead of a digest, so different characters
  // can end up as the same underscore.
  EXPECT_EQ(DiskPropertyIndex::legacy_name(IndexIdentity::typed("Person", "full name")),
            "property_index_Person_full_name");
  EXPECT_EQ(DiskPropertyIndex::legacy_name(IndexIdentity::typed("\xc3\x89t\xc3\xa9", "a b")),
            "property_index__t__a_b");
  EXPECT_EQ(DiskPropertyIndex::legacy_name(IndexIdentity::global("x.y")), "global_index_x_y");
  const auto paths = DiskPropertyIndex::bundle_paths("/d", "s");
  EXPECT_EQ(paths[0], "/d/s_meta.bin");
  EXPECT_EQ(paths[1], "/d/s_keys.bin");
  EXPECT_EQ(paths[2], "/d/s_offsets.bin");
  EXPECT_EQ(paths[3], "/d/s_ids.bin");
}

TEST_F(DiskPropertyIndexTest, WrittenBundleAnswersEqualityAndPrefixLookups) {
  const IndexIdentity id = IndexIdentity::typed("City", "name");
  const auto paths = typed_paths("City", "name");
  // The pairs are given unsorted. On disk they become ("", 4), ("ab", 2), ("ab", 9), ("abc", 7),
  // ("b", 1) and the non-ASCII key with 3, and the positions and results below follow that order.
  auto index = DiskPropertyIndex::write(
      paths, Pairs{{"abc", 7}, {"ab", 9}, {"b", 1}, {"ab", 2}, {"", 4}, {"\xc3\xa4", 3}}, id);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 6u);
  EXPECT_EQ(index->key_at(0), "");
  EXPECT_EQ(index->key_at(1), "ab");
  EXPECT_EQ(index->lookup_eq("ab"), (Nodes{2, 9}));
  EXPECT_EQ(index->lookup_eq(""), (Nodes{4}));
  // A longer key that merely starts with a stored one is not a match: "abcd" would sort just after
  // "abc" but equals no entry.
  EXPECT_EQ(index->lookup_eq("abcd"), Nodes{});
  EXPECT_EQ(index->lookup_eq("zzzzzz"), Nodes{});
  // Results come in key order and by node within a key, so 7 follows 9 because "abc" sorts after
  // "ab". The limit then cuts this sequence from the end.
  EXPECT_EQ(index->lookup_prefix("ab", 10), (Nodes{2, 9, 7}));
  EXPECT_EQ(index->lookup_prefix("ab", 2), (Nodes{2, 9}));
  EXPECT_EQ(index->lookup_prefix("ab", 0), Nodes{});
  // The empty prefix matches every key, so the limit alone decides: the first three entries are
  // nodes 4, 2 and 9.
  EXPECT_EQ(index->lookup_prefix("", 3), (Nodes{4, 2, 9}));
  // Bytes compare unsigned: the non-ASCII key sorts last.
  EXPECT_EQ(index->key_at(5), "\xc3\xa4");

  // Reopening gives the same answers; nothing is left under a temporary name.
  auto again = DiskPropertyIndex::open_validate(paths, &id);
  // Passing the identity makes opening also check that the metadata belongs to City and name.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->lookup_prefix("a", 10), (Nodes{2, 9, 7}));
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

  // An empty bundle: empty keys and ids, one zero offset.
  const auto empty_paths = typed_paths("City", "none");
  auto empty = DiskPropertyIndex::write(empty_paths, {}, IndexIdentity::typed("City", "none"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(fs::file_size(empty_paths[1]), 0u);
  // The offsets file holds one number more than there are entries, so zero entries still need
  // eight bytes.
  EXPECT_EQ(slurp(empty_paths[2]), std::string(8, '\0'));
  EXPECT_EQ(fs::file_size(empty_paths[3]), 0u);
  EXPECT_EQ(empty->lookup_eq(""), Nodes{});
  EXPECT_EQ(empty->lookup_prefix("", 5), Nodes{});
}

// The files hold the pairs sorted by (key bytes unsigned, node) with repeats once, whatever the
// pairs' order: keys that agree on their first eight bytes or more, keys that are prefixes of
// others, NUL and high bytes inside the first eight, and repeated pairs.
TEST_F(DiskPropertyIndexTest, FilesHoldThePairsSortedOnceEachInAnyInputOrder) {
  // The explicit lengths keep the NUL bytes, which a plain literal conversion would cut off at the
  // first one.
  const std::vector<std::string> keys = {
      "", "a", std::string("a\0", 2), std::string("a\0b", 3), "abcdefgh", "abcdefghi",
      "abcdefgh\xc3\xa4", "abcdefgg", "abcdefghij", "\xc3\xa4", "\xc3\xa4\xc3\xa4", "\x7f",
      "Q1", "Q10", "Q100000001", "Q100000002", "Q2", "b"};
  Pairs pairs;
  std::uint32_t seed = 12345;
  // A fixed seed gives the same pairs on each run. There are 18 keys and 7 nodes, so at most 126
  // different pairs, and 400 draws are certain to contain repeats.
  for (int i = 0; i < 400; ++i) {
    seed = seed * 1103515245u + 12345u;
    pairs.emplace_back(keys[(seed >> 8) % keys.size()], (seed >> 20) % 7);
  }
  Pairs expected = pairs;
  // std::string compares its bytes as unsigned and std::pair then compares the node, which is
  // exactly the order the files must have. Sorting first is also what lets unique find the
  // repeats, since it only drops neighbours.
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  std::string want_keys, want_offsets, want_ids;
  std::uint64_t at = 0;
  for (const auto& [key, node] : expected) {
    // The offset is written before the key's size is added, so it marks where the key starts. Keys
    // "a" and "b" would give 0, 1 and, from the line after the loop, 2.
    for (int b = 0; b < 8; ++b) want_offsets.push_back(static_cast<char>(at >> (8 * b)));
    at += key.size();
    want_keys += key;
    for (int b = 0; b < 4; ++b) want_ids.push_back(static_cast<char>(node >> (8 * b)));
  }
  // The closing offset is the total key length; without it the last key would have no end.
  for (int b = 0; b < 8; ++b) want_offsets.push_back(static_cast<char>(at >> (8 * b)));

  const IndexIdentity id = IndexIdentity::typed("Item", "label");
  const auto paths = typed_paths("Item", "label");
  // The same pairs are written in generated order, reversed, and already sorted without repeats.
  // The three files must come out byte for byte the same.
  for (int round = 0; round < 3; ++round) {
    Pairs input = pairs;
    if (round == 1) std::reverse(input.begin(), input.end());
    if (round == 2) input = expected;
    auto index = DiskPropertyIndex::write(paths, input, id);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->size(), expected.size());
    EXPECT_EQ(slurp(paths[1]), want_keys) << round;
    EXPECT_EQ(slurp(paths[2]), want_offsets) << round;
    EXPECT_EQ(slurp(paths[3]), want_ids) << round;
  }
}

// Rewriting must put new files in place of the old ones. Truncating the mapped files instead would
// pull the pages from under a reader that still has them open.
TEST_F(DiskPropertyIndexTest, RewritingABundleLeavesOpenedReadersIntact) {
  const IndexIdentity id = IndexIdentity::typed("City", "name");
  const auto paths = typed_paths("City", "name");
  Pairs many;
  for (std::uint32_t i = 0; i < 2000; ++i) many.emplace_back("key" + std::to_string(i), i);
  auto old = DiskPropertyIndex::write(paths, many, id);
  auto fresh = DiskPropertyIndex::write(paths, Pairs{{"x", 1}}, id);
  // The old reader still sees every entry of the files it mapped.
  EXPECT_EQ(old->size(), 2000u);
  EXPECT_EQ(old->lookup_eq("key1999"), (Nodes{1999}));
  // The prefix matches key19 itself, the ten keys key190 to key199 and the hundred keys key1900 to
  // key1999, which makes 111.
  EXPECT_EQ(old->lookup_prefix("key19", 1000).size(), 111u);
  EXPECT_EQ(fresh->lookup_eq("x"), (Nodes{1}));
  EXPECT_EQ(fresh->size(), 1u);
}

// Separates two outcomes: a bundle with a missing member opens as null without an error, while one
// whose members are present but wrong raises an error that names the first failed check.
TEST_F(DiskPropertyIndexTest, DamagedBundlesAreRefusedOrAbsent) {
  const IndexIdentity id = IndexIdentity::typed("City", "name");
  const auto paths = typed_paths("City", "name");
  // One-byte keys keep the layout easy to patch: the keys file is "abc", the offsets are 0, 1, 2,
  // 3, and the ids take four bytes each.
  const Pairs pairs{{"a", 1}, {"b", 2}, {"c", 3}};
  struct Case {
    const char* name;
    std::function<void(const std::array<std::string, 4>&)> damage;
    const char* message;  // "" for an absent bundle
  };
  // A well-formed meta file for the same pairs under another property, so that the identity is the
  // only thing that can be refused. It is built once, before the cases run.
  const std::string foreign_meta = [&] {
    const auto other = typed_paths("City", "other");
    DiskPropertyIndex::write(other, pairs, IndexIdentity::typed("City", "other"));
    return slurp(other[0]);
  }();
  const std::vector<Case> cases = {
      {"short keys file",
       [](const auto& p) { spit(p[1], slurp(p[1]).substr(0, 2)); },
       "invalid property index: one or more index files are truncated"},
      {"keys file one byte longer",
       [](const auto& p) { spit(p[1], slurp(p[1]) + "x"); },
       "invalid property index: one or more index files are truncated"},
      {"unsorted pairs",
       [](const auto& p) { spit(p[1], "cba"); },
       "invalid property index: (key, id) pairs are not strictly sorted"},
      {"repeated pair",
       [](const auto& p) {
         // With the offsets unchanged, the keys now read a, a, b. Byte 4 is the low byte of the
         // second id, so setting it to 1 yields ("a", 1) twice.
         spit(p[1], "aab");
         std::string ids = slurp(p[3]);
         ids[4] = 1;
         spit(p[3], ids);
       },
       "invalid property index: (key, id) pairs are not strictly sorted"},
      {"same key, ids descending",
       [](const auto& p) {
         spit(p[1], "aab");
         std::string ids = slurp(p[3]);
         // The first two entries become ("a", 5) and ("a", 3): the keys agree, so the ids must
         // rise and do not.
         ids[0] = 5;
         ids[4] = 3;
         spit(p[3], ids);
       },
       "invalid property index: (key, id) pairs are not strictly sorted"},
      {"first offset not zero",
       [](const auto& p) {
         std::string o = slurp(p[2]);
         put64(o, 0, 1);
         spit(p[2], o);
       },
       "invalid property index: offsets are not monotonic or contained"},
      {"offset going back",
       [](const auto& p) {
         std::string o = slurp(p[2]);
         // Byte 16 starts the third offset. Setting it to 0 makes the second key run from 1 to 0,
         // so its end lies before its start.
         put64(o, 16, 0);
         spit(p[2], o);
       },
       "invalid property index: key range is outside keys file"},
      {"invalid UTF-8 key",
       [](const auto& p) { spit(p[1], "a\xff" "c"); },
       "invalid property index: key bytes contain invalid UTF-8"},
      {"1,048,577-byte meta",
       [](const auto& p) { spit(p[0], std::string(1048577, 'x')); },
       "invalid property index: v2 metadata exceeds the size limit"},
      {"39-byte meta",
       [](const auto& p) { spit(p[0], slurp(p[0]).substr(0, 39)); },
       "invalid property index: v2 metadata header is invalid"},
      {"kind 2",
       [](const auto& p) {
         std::string m = slurp(p[0]);
         // Byte 8 holds the kind, and 2 is not an accepted value.
         m[8] = 2;
         spit(p[0], m);
       },
       "invalid property index: v2 metadata kind or reserved bytes are invalid"},
      {"identity length off",
       [](const auto& p) { spit(p[0], slurp(p[0]) + "x"); },
       "invalid property index: v2 metadata identity length is inconsistent"},
      {"global kind with a node type",
       [](const auto& p) {
         std::string m = slurp(p[0]);
         // Here the kind itself is valid, but the stored identity still names the type City, which
         // a global index must not have.
         m[8] = 1;
         spit(p[0], m);
       },
       "invalid property index: v2 metadata identity is invalid"},
      {"another identity's meta",
       [&](const auto& p) { spit(p[0], foreign_meta); },
       "invalid property index: v2 metadata identity does not match the requested index"},
      {"symlinked member",
       [](const auto& p) {
         // The link leads to the correct bytes, so the refusal can only come from the member not
         // being a regular file.
         fs::rename(p[1], p[1] + ".real");
         fs::create_symlink(p[1] + ".real", p[1]);
       },
       "invalid property index: v2 bundle member is not a regular file"},
      {"missing ids file", [](const auto& p) { fs::remove(p[3]); }, ""},
      {"missing meta file", [](const auto& p) { fs::remove(p[0]); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The symlink case leaves its renamed keys file behind; it is cleared before the bundle is
    // written again.
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().find("_keys.bin.real") != std::string::npos)
        fs::remove(e.path());
    // Each case starts from a good bundle, so damage does not carry over. After the symlink case,
    // this write also has to replace the link with a regular file.
    DiskPropertyIndex::write(paths, pairs, id);
    c.damage(paths);
    std::shared_ptr<const DiskPropertyIndex> opened;
    const std::string message =
        failure_of([&] { opened = DiskPropertyIndex::open_validate(paths, &id); });
    EXPECT_EQ(message, c.message);
    // An empty expected message stands for the absent bundle, where it is not enough that no error
    // came: the result must be null as well.
    if (std::string_view(c.message).empty()) EXPECT_FALSE(opened);
  }

  // Exactly 1,048,576 bytes passes the size check (and fails the next one).
  DiskPropertyIndex::write(paths, pairs, id);
  std::string big = slurp(paths[0]);
  // The padding leaves the front of the metadata intact, so the header passes and the surplus
  // bytes are caught by the identity length check.
  big.resize(1048576, 'x');
  spit(paths[0], big);
  EXPECT_EQ(failure_of([&] { DiskPropertyIndex::parse_meta(paths[0]); }),
            "invalid property index: v2 metadata identity length is inconsistent");
}

TEST_F(DiskPropertyIndexTest, TheFirstDamageInTheFilesIsTheOneReported) {
  // Entries are checked a range at a time; whatever the ranges, a bundle damaged in two places
  // reports the damage nearer the front, and a broken key range fails at the entry that owns it.
  const IndexIdentity id = IndexIdentity::typed("City", "name");
  const auto paths = typed_paths("City", "name");
  Pairs pairs;
  char key[8];
  for (std::uint32_t i = 0; i < 1000; ++i) {
    // Zero padding makes each key five bytes long and keeps numeric order equal to byte order.
    // Entry i therefore begins at byte 5 * i of the keys file, and its offset at byte 8 * i of the
    // offsets file.
    std::snprintf(key, sizeof key, "k%04u", i);
    pairs.emplace_back(key, i);
  }
  enum class Damage { BadUtf8, Unsorted, OffsetBack };
  struct Case {
    std::vector<std::pair<Damage, std::size_t>> damages;  // (kind, entry)
    const char* message;
  };
  // The expected message follows the position in the file, not the order in this list: in the
  // fourth case the damage at 300 is listed second but reported.
  const std::vector<Case> cases = {
      {{{Damage::BadUtf8, 200}, {Damage::Unsorted, 800}}, "key bytes contain invalid UTF-8"},
      {{{Damage::Unsorted, 200}, {Damage::BadUtf8, 800}}, "(key, id) pairs are not strictly sorted"},
      {{{Damage::OffsetBack, 500}, {Damage::BadUtf8, 900}}, "key range is outside keys file"},
      {{{Damage::BadUtf8, 600}, {Damage::OffsetBack, 300}}, "key range is outside keys file"},
      {{{Damage::Unsorted, 999}}, "(key, id) pairs are not strictly sorted"},
      {{{Damage::OffsetBack, 2}, {Damage::Unsorted, 3}}, "key range is outside keys file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    DiskPropertyIndex::write(paths, pairs, id);
    std::string keys = slurp(paths[1]);
    std::string offsets = slurp(paths[2]);
    for (const auto& [kind, entry] : c.damages) {
      // The byte 0xff never occurs in UTF-8. It also makes this key sort after its successor, but
      // that shows only at the next entry, so the encoding error comes first.
      if (kind == Damage::BadUtf8) keys[5 * entry + 1] = '\xff';
      // The smallest key in the middle of the file sorts below the entry before it, so the order
      // breaks at exactly this entry.
      if (kind == Damage::Unsorted) keys.replace(5 * entry, 5, "k0000");
      // Clearing the start of an entry breaks the range of the one before it: with entry 500, key
      // 499 would run from 2495 to 0. The entry has to be at least 2, because key 0 would merely
      // become empty.
      if (kind == Damage::OffsetBack) put64(offsets, 8 * entry, 0);
    }
    spit(paths[1], keys);
    spit(paths[2], offsets);
    EXPECT_EQ(failure_of([&] { DiskPropertyIndex::open_validate(paths, &id); }),
              std::string("invalid property index: ") + c.message);
  }
}

TEST_F(DiskPropertyIndexTest, OlderLayoutIsReadWithItsLooserRules) {
  const IndexIdentity id = IndexIdentity::typed("City", "name");
  const auto v2 = typed_paths("City", "name");
  DiskPropertyIndex::write(v2, Pairs{{"a", 1}, {"b", 2}}, id);
  const auto legacy = DiskPropertyIndex::bundle_paths(dir_, DiskPropertyIndex::legacy_name(id));
  // The older meta file is just 16 bytes, two 64-bit numbers, and holds no identity to compare.
  std::string meta(16, '\0');
  put64(meta, 0, 2);
  put64(meta, 8, 2);
  spit(legacy[0], meta);
  spit(legacy[1], slurp(v2[1]) + "extra");  // longer than needed: accepted
  fs::copy_file(v2[2], legacy[2]);
  fs::copy_file(v2[3], legacy[3]);
  // With the newer files gone, opening by type and property has to fall back to the older file
  // names.
  for (const std::string& p : v2) fs::remove(p);
  auto index = DiskPropertyIndexes::open_typed_bundle(dir_, "City", "name");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->lookup_eq("b"), (Nodes{2}));
  // One surplus byte is refused in the meta file, although surplus bytes in the keys file were
  // accepted above.
  spit(legacy[0], meta + "x");
  EXPECT_EQ(failure_of([&] { DiskPropertyIndexes::open_typed_bundle(dir_, "City", "name"); }),
            "meta file too small");
}

TEST_F(DiskPropertyIndexTest, DiscoveryListsTypedBundlesAndRefusesForeignNames) {
  // A directory that does not exist lists as empty and is not an error.
  EXPECT_TRUE(list_typed_bundles((fs::path(dir_) / "missing").string()).empty());
  DiskPropertyIndex::write(typed_paths("B", "x"), {}, IndexIdentity::typed("B", "x"));
  DiskPropertyIndex::write(typed_paths("A", "y"), {}, IndexIdentity::typed("A", "y"));
  DiskPropertyIndex::write(typed_paths("A", "x"), {}, IndexIdentity::typed("A", "x"));
  const IndexIdentity g = IndexIdentity::global("x");
  DiskPropertyIndex::write(DiskPropertyIndex::bundle_paths(dir_, DiskPropertyIndex::v2_name(g)), {},
                           g);
  using Ids = std::vector<std::pair<std::string, std::string>>;
  // The bundles were written in another order; the list comes back sorted by type and then
  // property, and the global bundle is left out of it.
  EXPECT_EQ(list_typed_bundles(dir_), (Ids{{"A", "x"}, {"A", "y"}, {"B", "x"}}));
  EXPECT_EQ(DiskPropertyIndexes::scan_global_bundles(dir_), (std::set<std::string>{"x"}));

  // A meta file under a name whose digest belongs to another identity.
  const std::string wrong =
      (fs::path(dir_) / (std::string("property_index_v2_") + std::string(64, '0') + "_meta.bin"))
          .string();
  fs::copy_file(typed_paths("A", "x")[0], wrong);
  EXPECT_EQ(failure_of([&] { list_typed_bundles(dir_); }),
            "invalid property index: v2 metadata digest does not match its filename");
  // The name has to be free again, since copy_file without options fails when its target exists.
  fs::remove(wrong);
  // Global metadata under a typed name.
  fs::copy_file(DiskPropertyIndex::bundle_paths(dir_, DiskPropertyIndex::v2_name(g))[0], wrong);
  // The digest would not fit this name either, so the expected text shows that the kind is checked
  // before the digest.
  EXPECT_EQ(failure_of([&] { list_typed_bundles(dir_); }),
            "invalid property index: typed filename contains global metadata");
  fs::remove(wrong);
  fs::create_symlink(typed_paths("A", "x")[0], wrong);
  // The same metadata gave the digest error when it was copied under this name, so a link is
  // refused before its content is judged.
  EXPECT_EQ(failure_of([&] { list_typed_bundles(dir_); }),
            "invalid property index: v2 metadata path is not a regular file");
}

// ---- the registry over a disk graph ----

const InternedKey kPiCity = InternedKey::from_name("City");
const InternedKey kPiPerson = InternedKey::from_name("Person");
const InternedKey kPiName = InternedKey::from_name("name");

// Passing nullopt leaves the property out altogether, which is not the same as storing an empty
// string.
NodeData pi_node(InternedKey type, Value id, Value title, std::optional<Value> name) {
  InlineProps props;
  if (name) props.emplace(kPiName, *name);
  return NodeData::inline_node(std::move(id), std::move(title), type, std::move(props));
}

// Adds a five-node graph to the temporary directory. Nodes are numbered from 0 in the order they
// are added, and the expected lookup results rely on those numbers.
class DiskPropertyRegistryTest : public DiskPropertyIndexTest {
 protected:
  // 0 City "Oslo" name "Oslo", 1 City name "" , 2 Person name "Oslo", 3 City name 7 (not a
  // string), 4 City without name, title "Bergen".
  std::unique_ptr<DiskGraph> graph() {
    auto g = DiskGraph::open_pending_edges((fs::path(dir_) / "g").string());
    g->add_node(pi_node(kPiCity, Value::int64(1), Value::string("Oslo"), Value::string("Oslo")));
    g->add_node(pi_node(kPiCity, Value::int64(2), Value::string(""), Value::string("")));
    g->add_node(pi_node(kPiPerson, Value::int64(3), Value::string("Ann"), Value::string("Oslo")));
    g->add_node(pi_node(kPiCity, Value::int64(4), Value::string("Num"), Value::int64(7)));
    g->add_node(pi_node(kPiCity, Value::string("b-1"), Value::string("Bergen"), std::nullopt));
    return g;
  }
};

TEST_F(DiskPropertyRegistryTest, BuildsTypedAndGlobalIndexesFromTheColumns) {
  auto g = graph();
  EXPECT_FALSE(DiskPropertyIndexes::has_typed(*g, "City", "name"));
  DiskPropertyIndexes::build_typed(*g, "City", "name");
  ASSERT_TRUE(DiskPropertyIndexes::has_typed(*g, "City", "name"));
  auto typed = DiskPropertyIndexes::get_typed(*g, "City", "name");
  ASSERT_TRUE(typed);
  // Typed: the empty string is a key; non-strings never are; other types are left out.
  EXPECT_EQ(typed->size(), 2u);
  EXPECT_EQ(typed->lookup_eq(""), (Nodes{1}));
  EXPECT_EQ(typed->lookup_eq("Oslo"), (Nodes{0}));
  EXPECT_TRUE(g->property_indexes().indexes_written());

  DiskPropertyIndexes::build_global(*g, "name");
  auto global = DiskPropertyIndexes::open_global(*g, "name");
  ASSERT_TRUE(global);
  // The global index spans types, so the Person node 2 appears beside the City node 0.
  EXPECT_EQ(global->lookup_eq("Oslo"), (Nodes{0, 2}));
  // Unlike the typed index, the global one leaves out empty strings, so node 1 is not found.
  EXPECT_EQ(global->lookup_eq(""), Nodes{});
  EXPECT_TRUE(DiskPropertyIndexes::global_state_check(*g, "name"));

  // "title" and "id" read the nodes' own fields (non-empty strings only); any other name
  // without a column finds nothing, never the titles.
  DiskPropertyIndexes::build_typed(*g, "City", "title");
  auto titles = DiskPropertyIndexes::get_typed(*g, "City", "title");
  ASSERT_TRUE(titles);
  EXPECT_EQ(titles->lookup_eq("Bergen"), (Nodes{4}));
  EXPECT_EQ(titles->lookup_eq("Num"), (Nodes{3}));
  EXPECT_EQ(titles->size(), 3u);  // node 1's title is empty
  DiskPropertyIndexes::build_typed(*g, "City", "id");
  auto ids = DiskPropertyIndexes::get_typed(*g, "City", "id");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 1u);  // only node 4's id is a string
  EXPECT_EQ(ids->lookup_eq("b-1"), (Nodes{4}));
  DiskPropertyIndexes::build_global(*g, "city");
  // The build still produces an index that can be opened; it just has no entries.
  EXPECT_EQ(DiskPropertyIndexes::open_global(*g, "city")->size(), 0u);
}

TEST_F(DiskPropertyRegistryTest, IndexesGoStaleOnNodeChangesAndRebuildOnlyWhatIsStale) {
  auto g = graph();
  DiskPropertyIndexes::build_typed(*g, "City", "name");
  DiskPropertyIndexes::build_typed(*g, "Person", "name");
  ASSERT_TRUE(DiskPropertyIndexes::get_typed(*g, "City", "name"));
  // A copy shares the opened index and its currency.
  auto copy = g->clone();
  EXPECT_TRUE(DiskPropertyIndexes::get_typed(*copy, "City", "name"));

  g->add_node(pi_node(kPiCity, Value::int64(9), Value::string("Rome"), Value::string("Rome")));
  // The two queries differ once nodes change: get_typed hands out only a current index, while
  // has_typed still reports that one exists.
  EXPECT_FALSE(DiskPropertyIndexes::get_typed(*g, "City", "name"));
  EXPECT_TRUE(DiskPropertyIndexes::has_typed(*g, "City", "name"));
  // The copy did not change.
  EXPECT_TRUE(DiskPropertyIndexes::get_typed(*copy, "City", "name"));

  // Both indexes are rebuilt although only a City node was added, because a node change makes the
  // indexes of other types stale too.
  EXPECT_EQ(DiskPropertyIndexes::rebuild_all(*g, false), 2u);
  auto rebuilt = DiskPropertyIndexes::get_typed(*g, "City", "name");
  ASSERT_TRUE(rebuilt);
  // Nodes 0 to 4 existed before, so the added one is number 5.
  EXPECT_EQ(rebuilt->lookup_eq("Rome"), (Nodes{5}));
  EXPECT_EQ(DiskPropertyIndexes::rebuild_all(*g, false), 0u);
  // With true, indexes that are already current are written again as well; with false just above,
  // none was.
  EXPECT_EQ(DiskPropertyIndexes::rebuild_all(*g, true), 2u);

  // Writing a node's cells (not only adding nodes) makes the index stale too.
  g->column_stores_mut();
  // Asking for mutable access is enough. No cell is written here, yet the index can no longer be
  // taken as current.
  EXPECT_FALSE(DiskPropertyIndexes::get_typed(*g, "City", "name"));
}

TEST_F(DiskPropertyRegistryTest, DropAndDamageAreRememberedUntilBuilt) {
  auto g = graph();
  // Dropping reports whether there was something to drop.
  EXPECT_FALSE(DiskPropertyIndexes::drop_typed(*g, "City", "name"));
  DiskPropertyIndexes::build_typed(*g, "City", "name");
  const std::string dir = g->working_dir()->seg;
  EXPECT_TRUE(DiskPropertyIndexes::drop_typed(*g, "City", "name"));
  EXPECT_FALSE(DiskPropertyIndexes::has_typed(*g, "City", "name"));
  for (const std::string& f : DiskPropertyIndexes::typed_bundle_files(dir, "City", "name"))
    EXPECT_FALSE(fs::exists(f)) << f;
  // A dropped pair is not brought back by a rebuild.
  EXPECT_EQ(DiskPropertyIndexes::rebuild_all(*g, true), 0u);

  // A damaged bundle in a directory the graph reads. Until the pair is asked for, every check
  // looks at the files afresh; once it was, the failure is remembered until the pair is built.
  const IndexIdentity id = IndexIdentity::typed("Person", "name");
  // The bundle is written straight into the graph's directory, not through build_typed, so the
  // registry learns of it only by looking at the files.
  const auto paths =
      DiskPropertyIndex::bundle_paths(g->graph_dir(), DiskPropertyIndex::v2_name(id));
  DiskPropertyIndex::write(paths, Pairs{{"Oslo", 2}}, id);
  const std::string good = slurp(paths[1]);
  // One byte in place of the four in "Oslo" no longer agrees with the offsets, so opening fails.
  spit(paths[1], "X");
  EXPECT_FALSE(DiskPropertyIndexes::has_typed(*g, "Person", "name"));
  spit(paths[1], good);
  // The earlier has_typed call failed without leaving a trace, so restoring the bytes is enough to
  // make the pair visible.
  EXPECT_TRUE(DiskPropertyIndexes::has_typed(*g, "Person", "name"));
  spit(paths[1], "X");
  // This is the first real request for the pair, and its failure is what gets remembered. From
  // here on, restoring the file changes neither answer until build_typed runs.
  EXPECT_FALSE(DiskPropertyIndexes::get_typed(*g, "Person", "name"));
  spit(paths[1], good);
  EXPECT_FALSE(DiskPropertyIndexes::get_typed(*g, "Person", "name"));
  EXPECT_FALSE(DiskPropertyIndexes::has_typed(*g, "Person", "name"));
  DiskPropertyIndexes::build_typed(*g, "Person", "name");
  EXPECT_TRUE(DiskPropertyIndexes::get_typed(*g, "Person", "name"));

  // An excluded pair has no index, whatever its files hold.
  g->property_indexes_mut().exclude_typed("Person", "name");
  EXPECT_FALSE(DiskPropertyIndexes::get_typed(*g, "Person", "name"));
  EXPECT_FALSE(DiskPropertyIndexes::has_typed(*g, "Person", "name"));
}

// Readers that miss one pair at once each open it; all of them get the same answers.
TEST_F(DiskPropertyRegistryTest, ConcurrentReadersOpenAndShareOneAnswer) {
  auto g = graph();
  DiskPropertyIndexes::build_typed(*g, "City", "name");
  DiskPropertyIndexes::build_global(*g, "name");
  // A copy shares the built indexes; a new graph over a directory holding a bundle opens it.
  auto copy = g->clone();
  // This graph has not opened the bundle yet, so the threads below compete for the first opening,
  // while the copy already has its typed index.
  auto fresh = DiskGraph::open_pending_edges((fs::path(dir_) / "g2").string());
  const IndexIdentity id = IndexIdentity::global("name");
  DiskPropertyIndex::write(
      DiskPropertyIndex::bundle_paths(fresh->graph_dir(), DiskPropertyIndex::v2_name(id)),
      Pairs{{"Oslo", 0}, {"Oslo", 2}, {"Rome", 1}}, id);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed. A thread that never gets both
  // indexes leaves its slot empty and fails the comparison.
  std::vector<Nodes> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k) {
        auto index = DiskPropertyIndexes::open_global(*fresh, "name");
        auto typed = DiskPropertyIndexes::get_typed(*copy, "City", "name");
        if (index && typed) seen[t] = index->lookup_eq("Oslo");
      }
    });
  }
  // The slots may be read only after the threads are joined.
  for (std::thread& th : threads) th.join();
  for (const Nodes& s : seen) EXPECT_EQ(s, (Nodes{0, 2}));
}

// Indexes found on disk by a graph that changed no node since it was made are current.
TEST_F(DiskPropertyRegistryTest, BundlesOnDiskServeAnUnchangedGraph) {
  auto g = DiskGraph::open_pending_edges((fs::path(dir_) / "fresh").string());
  const IndexIdentity id = IndexIdentity::global("name");
  // The entry names node 0 while the graph is still empty; opening the index does not depend on
  // that node being there.
  DiskPropertyIndex::write(
      DiskPropertyIndex::bundle_paths(g->graph_dir(), DiskPropertyIndex::v2_name(id)),
      Pairs{{"x", 0}}, id);
  EXPECT_TRUE(DiskPropertyIndexes::global_state_check(*g, "name"));
  ASSERT_TRUE(DiskPropertyIndexes::open_global(*g, "name"));
  g->add_node(pi_node(kPiCity, Value::int64(1), Value::string("x"), Value::string("x")));
  // Adding the node makes the bundle stale even though its one entry happens to match the new
  // node.
  EXPECT_FALSE(DiskPropertyIndexes::global_state_check(*g, "name"));
  // Global indexes count in the rebuild too, including one that was found on disk and not built by
  // this graph.
  EXPECT_EQ(DiskPropertyIndexes::rebuild_all(*g, false), 1u);
  EXPECT_TRUE(DiskPropertyIndexes::global_state_check(*g, "name"));
  EXPECT_EQ(DiskPropertyIndexes::open_global(*g, "name")->lookup_eq("x"), (Nodes{0}));
}

}  // namespace disk_property_index_test
}  // namespace tovlex
