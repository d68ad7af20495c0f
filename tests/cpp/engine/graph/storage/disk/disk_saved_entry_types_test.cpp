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
