// The type bytes a save writes beside the sections: a reopened graph walks them from its first
// walk, reads no record for an entry it passes over, and a generation without them (written by an
// older build), or with a damaged copy, answers the same by reading the records.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/storage/disk/disk_entry_types_file.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/memory_graph.h"

namespace tovlex {
namespace {

namespace fs = std::filesystem;

const InternedKey kPerson = InternedKey::from_name("Person");

InternedKey type_of(std::uint32_t t) { return InternedKey::from_name("T" + std::to_string(t)); }

// Nodes 0..n-1; node k has one relationship of each of `types` types, the t-th to k + t + 1
// (round the ring): relationship types * k + t.
MemoryGraph ring(std::uint32_t n, std::uint32_t types) {
  MemoryGraph m;
  for (std::uint32_t k = 0; k < n; ++k) m.add_node(NodeData::columnar(kPerson, k));
  for (std::uint32_t k = 0; k < n; ++k)
    for (std::uint32_t t = 0; t < types; ++t) m.add_edge(k, (k + t + 1) % n, EdgeData(type_of(t)));
  return m;
}

std::vector<std::uint32_t> walk(const DiskGraph& g, std::uint32_t node, Direction d,
                                std::optional<InternedKey> type) {
  std::vector<std::uint32_t> out;
  EdgeCursor::DiskStep step = g.edge_iter_typed(node, d, type);
  while (auto ref = step()) out.push_back(ref->edge);
  std::sort(out.begin(), out.end());
  return out;
}

// Every typed walk (and some untyped ones) of a ring made by `ring(n, types)`, against the ring.
void expect_ring(const DiskGraph& g, std::uint32_t n, std::uint32_t types) {
  for (std::uint32_t k = 0; k < n; ++k) {
    SCOPED_TRACE(k);
    for (std::uint32_t t = 0; t < types; t += std::max<std::uint32_t>(1, types / 7)) {
      EXPECT_EQ(walk(g, k, Direction::Outgoing, type_of(t)),
                (std::vector<std::uint32_t>{types * k + t}));
      EXPECT_EQ(walk(g, k, Direction::Incoming, type_of(t)),
                (std::vector<std::uint32_t>{types * ((k + 2 * n - t - 1) % n) + t}));
    }
    EXPECT_EQ(walk(g, k, Direction::Outgoing, std::nullopt).size(), types);
  }
  EXPECT_TRUE(walk(g, 0, Direction::Outgoing, InternedKey::from_name("NONE")).empty());
}

class DiskSavedEntryTypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tovlex_entrytypes_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "saved");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The ring built, saved and reopened; `damage` runs on the saved segment before the open.
  std::unique_ptr<DiskGraph> saved(std::uint32_t n, std::uint32_t types,
                                   const std::function<void(const fs::path&)>& damage = {}) {
    auto built = DiskGraph::bootstrap_csr(ring(n, types), (root_ / "work").string());
    built->write_full_segment((root_ / "saved").string(), false);
    if (damage) damage(root_ / "saved" / "seg_000");
    return std::move(DiskGraph::load_snapshot((root_ / "saved").string()).first);
  }
  fs::path file() const { return root_ / "saved" / "seg_000" / kDiskEntryTypesFile; }

  fs::path root_;
};

TEST_F(DiskSavedEntryTypesTest, AReopenedGraphWalksTheSavedBytesAndReadsNoRecordItPassesOver) {
  constexpr std::uint32_t n = 50, types = 3;
  auto g = saved(n, types);
  ASSERT_TRUE(fs::exists(file()));
  const DiskEntryTypes* kept = g->sections().entry_types->kept();
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->file.is_mapped());
  expect_ring(*g, n, types);
  EXPECT_EQ(g->sections().entry_types->passed(), 0u);
}

// Without a whole file of its own sections, the open keeps the road of an older generation:
// the walks read the records (and count what they pass over) and answer the same.
TEST_F(DiskSavedEntryTypesTest, AMissingOrDamagedFileKeepsTheRecordRoad) {
  constexpr std::uint32_t n = 50, types = 3;
  const auto rewrite = [](const fs::path& p, const std::function<void(std::string&)>& edit) {
    std::string bytes;
    {
      std::ifstream in(p, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    edit(bytes);
    fs::remove(p);  // a hard link shared with the working folder is not written through
    std::ofstream(p, std::ios::binary) << bytes;
  };
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
      {"missing", [&](const fs::path& seg) { fs::remove(seg / kDiskEntryTypesFile); }},
      {"empty", [&](const fs::path& seg) {
         rewrite(seg / kDiskEntryTypesFile, [](std::string& b) { b.clear(); }); }},
      {"cut", [&](const fs::path& seg) {
         rewrite(seg / kDiskEntryTypesFile, [](std::string& b) { b.resize(b.size() - 1); }); }},
      {"header only", [&](const fs::path& seg) {
         rewrite(seg / kDiskEntryTypesFile, [](std::string& b) { b.resize(40); }); }},
      {"longer", [&](const fs::path& seg) {
         rewrite(seg / kDiskEntryTypesFile, [](std::string& b) { b.push_back(0); }); }},
      {"a byte changed", [&](const fs::path& seg) {
         rewrite(seg / kDiskEntryTypesFile, [](std::string& b) { b[b.size() - 7] ^= 1; }); }},
      {"a byte past the types", [&](const fs::path& seg) {
         rewrite(seg / kDiskEntryTypesFile, [](std::string& b) { b[b.size() - 7] = 9; }); }},
      {"another magic", [&](const fs::path& seg) {
         rewrite(seg / kDiskEntryTypesFile, [](std::string& b) { b[0] = 'X'; }); }},
      {"another version", [&](const fs::path& seg) {
         rewrite(seg / kDiskEntryTypesFile, [](std::string& b) { b[8] = 2; }); }},
      {"a type count past a byte", [&](const fs::path& seg) {
         rewrite(seg / kDiskEntryTypesFile, [](std::string& b) { b[12] = static_cast<char>(0xFF); }); }},
      {"another graph's node count", [&](const fs::path& seg) {
         rewrite(seg / kDiskEntryTypesFile, [](std::string& b) { b[16] ^= 1; }); }},
      {"a directory", [&](const fs::path& seg) {
         fs::remove(seg / kDiskEntryTypesFile);
         fs::create_directories(seg / kDiskEntryTypesFile); }},
  };
  for (const auto& [name, damage] : cases) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    auto g = saved(n, types, damage);
    EXPECT_EQ(g->sections().entry_types->kept(), nullptr);
    expect_ring(*g, n, types);
    EXPECT_GT(g->sections().entry_types->passed(), 0u);
  }
}

// The open reads only the file's header and type keys: a file damaged past them is taken, its
// bytes wait for their digest, and the first walk refuses them and reads the records. A damaged
// type key is caught by the digest as well.
TEST_F(DiskSavedEntryTypesTest, TheOpenLeavesTheDigestToTheFirstWalk) {
  constexpr std::uint32_t n = 50, types = 3;
  constexpr std::size_t first_key = 56;
  const auto flip = [&](std::function<std::size_t(std::size_t)> at) {
    return [at](const fs::path& seg) {
      const fs::path p = seg / kDiskEntryTypesFile;
      std::string bytes;
      {
        std::ifstream in(p, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
      }
      bytes[at(bytes.size())] ^= 1;
      fs::remove(p);
      std::ofstream(p, std::ios::binary) << bytes;
    };
  };
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
      {"an in byte", flip([](std::size_t size) { return size - 7; })},
      {"an out byte", flip([](std::size_t) { return first_key + 8 * types + 3; })},
      {"the first type key", flip([](std::size_t) { return first_key; })},
      {"the last type key", flip([](std::size_t) { return first_key + 8 * (types - 1) + 7; })},
  };
  for (const auto& [name, damage] : cases) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    auto g = saved(n, types, damage);
    EXPECT_TRUE(g->sections().entry_types->waiting());
    expect_ring(*g, n, types);
    EXPECT_FALSE(g->sections().entry_types->waiting());
    EXPECT_EQ(g->sections().entry_types->kept(), nullptr);
    EXPECT_GT(g->sections().entry_types->passed(), 0u);
  }
  // A whole file waits too, and is kept from the first walk.
  TearDown();
  SetUp();
  auto whole = saved(n, types);
  EXPECT_TRUE(whole->sections().entry_types->waiting());
  expect_ring(*whole, n, types);
  ASSERT_NE(whole->sections().entry_types->kept(), nullptr);
  EXPECT_EQ(whole->sections().entry_types->passed(), 0u);
}

// A file of another generation whose sections have the same counts is not taken: the one a
// generation's record names is its own.
TEST_F(DiskSavedEntryTypesTest, AFileOfAnotherGenerationIsNotTaken) {
  constexpr std::uint32_t n = 50, types = 3;
  // The ring with its types met in the other order: the same counts, other type keys per byte.
  MemoryGraph other;
  for (std::uint32_t k = 0; k < n; ++k) other.add_node(NodeData::columnar(kPerson, k));
  for (std::uint32_t k = 0; k < n; ++k)
    for (std::uint32_t t = 0; t < types; ++t)
      other.add_edge(k, (k + types - t) % n, EdgeData(type_of(types - 1 - t)));
  fs::create_directories(root_ / "other_work");
  fs::create_directories(root_ / "other");
  DiskGraph::bootstrap_csr(std::move(other), (root_ / "other_work").string())
      ->write_full_segment((root_ / "other").string(), false);
  const fs::path theirs = root_ / "other" / "seg_000" / kDiskEntryTypesFile;
  ASSERT_TRUE(fs::exists(theirs));
  auto g = saved(n, types, [&](const fs::path& seg) {
    fs::remove(seg / kDiskEntryTypesFile);
    fs::copy_file(theirs, seg / kDiskEntryTypesFile);
  });
  expect_ring(*g, n, types);
  EXPECT_EQ(g->sections().entry_types->kept(), nullptr);
}

// Sections the walks never read bytes for write none: no adjacency entries, or one type.
TEST_F(DiskSavedEntryTypesTest, SectionsOfOneTypeOrNoEntriesWriteNone) {
  for (const std::uint32_t types : {0u, 1u}) {
    SCOPED_TRACE(types);
    TearDown();
    SetUp();
    auto g = saved(20, types);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(g->edge_count(), 20u * types);
    if (types > 0) expect_ring(*g, 20, types);
  }
}

// More types than a byte names: no file is written, and the walks read the records.
TEST_F(DiskSavedEntryTypesTest, AGraphOfMoreTypesThanAByteNamesWritesNone) {
  constexpr std::uint32_t n = 300, types = 255;
  auto g = saved(n, types);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(g->sections().entry_types->kept(), nullptr);
  expect_ring(*g, n, types);
  // 254 types fit.
  TearDown();
  SetUp();
  auto fits = saved(n, 254);
  EXPECT_TRUE(fs::exists(file()));
  ASSERT_NE(fits->sections().entry_types->kept(), nullptr);
  expect_ring(*fits, n, 254);
  EXPECT_EQ(fits->sections().entry_types->passed(), 0u);
}

// An adjacency entry damaged after the save is refused by a walk, as without the bytes.
TEST_F(DiskSavedEntryTypesTest, AnEntryDamagedSinceTheSaveIsRefused) {
  auto g = saved(10, 2, [](const fs::path& seg) {
    const fs::path p = seg / kDiskOutEdgesFile;
    std::string bytes;
    {
      std::ifstream in(p, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    bytes[0] = 99;  // entry 0 names node 99 of 10
    fs::remove(p);
    std::ofstream(p, std::ios::binary) << bytes;
  });
  ASSERT_NE(g->sections().entry_types->kept(), nullptr);
  try {
    walk(*g, 0, Direction::Outgoing, type_of(0));
    ADD_FAILURE() << "the damaged entry was taken";
  } catch (const EngineError& e) {
    EXPECT_NE(e.message().find("damaged disk graph out edges section: entry 0"), std::string::npos)
        << e.message();
  }
}

}  // namespace
}  // namespace tovlex
