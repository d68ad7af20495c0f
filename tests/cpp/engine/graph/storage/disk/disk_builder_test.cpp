#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/memory_graph.h"

namespace tovlex {
namespace disk_builder_test {

namespace fs = std::filesystem;

const InternedKey kBuildPerson = InternedKey::from_name("Person");
const InternedKey kBuildWeight = InternedKey::from_name("weight");
// Connection types whose keys are ordered on purpose: the top bit set sorts last.
const InternedKey kBuildLow(5);
const InternedKey kBuildMid(700);
const InternedKey kBuildHigh(0x8000000000000001ull);

class DiskBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tovlex_buildtest_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<std::pair<std::uint32_t, std::uint32_t>> walk(const DiskGraph& g,
                                                                   std::uint32_t node,
                                                                   Direction d) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    EdgeCursor::DiskStep step = g.edge_iter(node, d);
    while (auto ref = step())
      out.emplace_back(ref->edge, d == Direction::Outgoing ? ref->target : ref->source);
    return out;
  }

  static std::vector<std::uint64_t> offsets(const MmapOrVec<std::uint64_t>& a) {
    const auto s = a.as_slice();
    return {s.begin(), s.end()};
  }

  std::string dir_;
};

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST_F(DiskBuilderTest, PendingEdgesBuildIntoGroupedSections) {
  const std::string root = (fs::path(dir_) / "g").string();
  auto g = DiskGraph::open_pending_edges(root);
  const fs::path data = fs::path(root) / "seg_000";
  EXPECT_EQ(fs::file_size(data / "_pending_edges.bin"), 16u * 1048576u);
  EXPECT_EQ(fs::file_size(data / kDiskNodeSlotsFile), 16u * 1024u);
  EXPECT_EQ(fs::file_size(data / kDiskOutOffsetsFile), 8u * 1025u);
  // No pending edges: building changes nothing.
  DiskGraphBuilder::build_csr(*g);
  EXPECT_EQ(g->sections().out_offsets.len(), 0u);

  for (std::uint32_t k = 0; k < 5; ++k) g->add_node(NodeData::columnar(kBuildPerson, k));
  // Node 1 gets edges of three types in mixed order; node 4 none.
  const std::pair<std::uint32_t, InternedKey> out_of_1[] = {
      {2, kBuildHigh}, {3, kBuildLow}, {0, kBuildMid}, {2, kBuildLow}};
  for (const auto& [t, type] : out_of_1) g->try_add_pending_edge(1, t, EdgeData(type));
  const std::uint32_t weighted = g->try_add_pending_edge(
      3, 1, EdgeData(kBuildMid, EdgeProperties{{kBuildWeight, Value::int64(31)}}));
  EXPECT_EQ(weighted, 4u);
  EXPECT_EQ(g->pending_edge_count(), 5u);
  EXPECT_EQ(g->edge_count(), 5u);
  // Pending edges are walked only after the build.
  EXPECT_TRUE(walk(*g, 1, Direction::Outgoing).empty());

  ::setenv("TOVLEX_BUILD_DEBUG", "", 1);
  ::testing::internal::CaptureStderr();
  DiskGraphBuilder::build_csr(*g);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ::unsetenv("TOVLEX_BUILD_DEBUG");
  EXPECT_NE(log.find("CSR total: "), std::string::npos) << log;
  EXPECT_NE(log.find("(5 edges, 5 nodes) [partitioned]"), std::string::npos) << log;

  EXPECT_EQ(g->pending_edge_count(), 0u);
  EXPECT_EQ(offsets(g->sections().out_offsets), (std::vector<std::uint64_t>{0, 0, 4, 4, 5, 5}));
  EXPECT_EQ(offsets(g->sections().in_offsets), (std::vector<std::uint64_t>{0, 1, 2, 4, 5, 5}));
  // Grouped by ascending type key, ties by edge index.
  EXPECT_EQ(walk(*g, 1, Direction::Outgoing), (Pairs{{1, 3}, {3, 2}, {2, 0}, {0, 2}}));
  EXPECT_EQ(walk(*g, 2, Direction::Incoming), (Pairs{{3, 1}, {0, 1}}));
  EXPECT_EQ(walk(*g, 1, Direction::Incoming), (Pairs{{4, 3}}));
  EXPECT_EQ(g->edge_property_list(4)[0].second, Value::int64(31));
  // The sections are files of the graph's working directory, with no build directory left.
  ASSERT_TRUE(g->working_dir());
  EXPECT_TRUE(g->sections().out_edges.is_mapped());
  EXPECT_EQ(g->data_dir(), g->working_dir()->seg);
  EXPECT_TRUE(fs::exists(fs::path(g->working_dir()->seg) / kDiskEdgeEndpointsFile));
  for (const auto& entry : fs::directory_iterator(g->working_dir()->seg))
    EXPECT_EQ(entry.path().filename().string().rfind("_csr_output_", 0), std::string::npos);

  // An ordinary change after the build goes to the overflow lists as before.
  EXPECT_EQ(g->add_edge(4, 0, EdgeData(kBuildLow)), 5u);
  EXPECT_EQ(walk(*g, 4, Direction::Outgoing), (Pairs{{5, 0}}));
}

TEST_F(DiskBuilderTest, PendingEdgesAfterExistingOnesKeepEveryEdge) {
  MemoryGraph m;
  for (std::uint32_t k = 0; k < 3; ++k) m.add_node(NodeData::columnar(kBuildPerson, k));
  m.add_edge(0, 1, EdgeData(kBuildLow, EdgeProperties{{kBuildWeight, Value::int64(1)}}));
  m.add_edge(1, 2, EdgeData(kBuildLow));
  m.add_edge(2, 0, EdgeData(kBuildMid));
  auto g = DiskGraph::bootstrap_csr(m, dir_);
  g->remove_edge(1);
  g->add_edge(0, 2, EdgeData(kBuildHigh));  // overflow edge 3
  // Pending edges continue the numbering; the build must keep edges 0..3 as they are.
  EXPECT_EQ(g->try_add_pending_edge(2, 1, EdgeData(kBuildLow)), 4u);
  EXPECT_EQ(g->try_add_pending_edge(1, 0, EdgeData(kBuildMid)), 5u);
  DiskGraphBuilder::build_csr(*g);
  EXPECT_EQ(g->edge_count(), 5u);
  EXPECT_EQ(g->next_edge_index(), 6u);
  EXPECT_FALSE(g->edge_live(1));
  EXPECT_EQ(walk(*g, 0, Direction::Outgoing), (Pairs{{0, 1}, {3, 2}}));
  EXPECT_EQ(walk(*g, 2, Direction::Outgoing), (Pairs{{4, 1}, {2, 0}}));
  EXPECT_EQ(walk(*g, 1, Direction::Outgoing), (Pairs{{5, 0}}));
  EXPECT_EQ(g->edge_property_list(0)[0].second, Value::int64(1));
  // A compaction afterwards drops the vacant edge and renumbers the rest.
  g->add_edge(1, 1, EdgeData(kBuildLow));
  auto result = g->compact();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->second,
            (std::vector<std::uint32_t>{0, kNoIndex, 1, 2, 3, 4, 5}));
  EXPECT_EQ(walk(*g, 1, Direction::Outgoing), (Pairs{{5, 1}, {4, 0}}));
}

TEST_F(DiskBuilderTest, ACopyTakenWhileEdgesArePendingBuildsOnItsOwn) {
  auto g = DiskGraph::open_pending_edges((fs::path(dir_) / "g").string());
  for (std::uint32_t k = 0; k < 2; ++k) g->add_node(NodeData::columnar(kBuildPerson, k));
  g->try_add_pending_edge(0, 1, EdgeData(kBuildLow));
  auto copy = g->clone();
  g->try_add_pending_edge(1, 0, EdgeData(kBuildLow));
  DiskGraphBuilder::build_csr(*g);
  copy->add_edge(1, 1, EdgeData(kBuildMid));  // builds the copy's one pending edge first
  EXPECT_EQ(walk(*g, 1, Direction::Outgoing), (Pairs{{1, 0}}));
  EXPECT_EQ(walk(*copy, 1, Direction::Outgoing), (Pairs{{1, 1}}));
  EXPECT_EQ(walk(*copy, 0, Direction::Outgoing), (Pairs{{0, 1}}));
}


// The same pending edges built with each algorithm and chunking give the same files.
TEST_F(DiskBuilderTest, EveryAlgorithmAndChunkingGivesTheSameFiles) {
  struct Case {
    const char* name;
    const char* algo;         // TOVLEX_CSR_ALGO, null for unset
    const char* force;        // TOVLEX_CSR_FORCE_CHUNKS
    const char* chunk_mb;     // TOVLEX_CSR_CHUNK_MB
    const char* algo_in_log;  // what the closing debug line names
    const char* chunks_in_log;
    const char* partition = nullptr;  // TOVLEX_CSR_CHUNK
  };
  const Case cases[] = {
      {"default", nullptr, nullptr, nullptr, "[partitioned]", nullptr},
      {"misspelt algorithm", "Merge_Sort", nullptr, nullptr, "[partitioned]", nullptr},
      {"merge sort", "merge_sort", nullptr, nullptr, "[merge_sort]", "single-chunk"},
      {"three forced chunks", "merge_sort", "+3", "1", "[merge_sort]", "out sort 3 chunks"},
      {"one MiB chunks", "merge_sort", "0", "1", "[merge_sort]", "in sort 2 chunks"},
      {"unusable settings", "merge_sort", "x", "0", "[merge_sort]", "single-chunk"},
      // The partitioned build: out-edges through node ranges, in-edges by the external sort.
      {"partitions of one node", nullptr, nullptr, nullptr, "[partitioned]", "out_edges scatter",
       "1"},
      {"partitions of seven nodes, in-sort in 1 MiB chunks", nullptr, nullptr, "1",
       "[partitioned]", "in sort 2 chunks", "7"},
      {"forced chunk counts are the merge sort's only", nullptr, "3", nullptr, "[partitioned]",
       "in single-chunk", "1000"},
      {"a partition size of 0 is unset", nullptr, nullptr, nullptr, "[partitioned]", nullptr,
       "0"},
  };
  const char* files[] = {kDiskOutOffsetsFile, kDiskInOffsetsFile, kDiskOutEdgesFile,
                         kDiskInEdgesFile, kDiskEdgeEndpointsFile};
  const InternedKey types[] = {kBuildLow, kBuildMid, kBuildHigh};
  std::vector<std::string> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = DiskGraph::open_pending_edges((fs::path(dir_) / c.name).string());
    for (std::uint32_t k = 0; k < 300; ++k) g->add_node(NodeData::columnar(kBuildPerson, k));
    std::uint64_t x = 12345;
    for (int e = 0; e < 60000; ++e) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      g->try_add_pending_edge(static_cast<std::uint32_t>((x >> 20) % 300),
                              static_cast<std::uint32_t>((x >> 40) % 300),
                              EdgeData(types[(x >> 10) % 3]));
    }
    auto set = [](const char* name, const char* v) {
      if (v) ::setenv(name, v, 1); else ::unsetenv(name);
    };
    set("TOVLEX_CSR_ALGO", c.algo);
    set("TOVLEX_CSR_FORCE_CHUNKS", c.force);
    set("TOVLEX_CSR_CHUNK_MB", c.chunk_mb);
    set("TOVLEX_CSR_CHUNK", c.partition);
    ::setenv("TOVLEX_BUILD_DEBUG", "1", 1);
    ::testing::internal::CaptureStderr();
    DiskGraphBuilder::build_csr(*g);
    const std::string log = ::testing::internal::GetCapturedStderr();
    for (const char* v : {"TOVLEX_CSR_ALGO", "TOVLEX_CSR_FORCE_CHUNKS", "TOVLEX_CSR_CHUNK_MB",
                          "TOVLEX_CSR_CHUNK", "TOVLEX_BUILD_DEBUG"})
      ::unsetenv(v);
    EXPECT_NE(log.find(c.algo_in_log), std::string::npos) << log;
    if (c.chunks_in_log) EXPECT_NE(log.find(c.chunks_in_log), std::string::npos) << log;
    ASSERT_TRUE(g->working_dir());
    std::vector<std::string> bytes;
    for (const char* f : files) {
      std::ifstream in(fs::path(g->working_dir()->seg) / f, std::ios::binary);
      bytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (const auto& entry : fs::directory_iterator(g->working_dir()->seg)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.rfind("_csr_", 0) == std::string::npos) << name;
    }
    if (first.empty()) {
      first = bytes;
      EXPECT_EQ(bytes[2].size(), 60000u * sizeof(AdjacencyEntry));
    } else {
      for (std::size_t k = 0; k < bytes.size(); ++k) EXPECT_TRUE(bytes[k] == first[k]) << files[k];
    }
  }
}

TEST_F(DiskBuilderTest, ConnectionTypeIndexListsEachSourceOncePerType) {
  const std::string root = (fs::path(dir_) / "g").string();
  auto g = DiskGraph::open_pending_edges(root);
  for (std::uint32_t k = 0; k < 5; ++k) g->add_node(NodeData::columnar(kBuildPerson, k));
  const InternedKey kAllOnes(0xFFFFFFFFFFFFFFFFull);
  // Node 3 has Low twice and High; node 1 Low and the all-ones key; node 0 only an edge that
  // is removed before the build; node 4 gets an edge only after it.
  g->try_add_pending_edge(3, 0, EdgeData(kBuildLow));
  g->try_add_pending_edge(1, 2, EdgeData(kAllOnes));
  g->try_add_pending_edge(3, 1, EdgeData(kBuildHigh));
  g->try_add_pending_edge(3, 2, EdgeData(kBuildLow));
  g->try_add_pending_edge(1, 1, EdgeData(kBuildLow));
  g->try_add_pending_edge(0, 4, EdgeData(kBuildMid));
  DiskGraphBuilder::build_csr(*g);
  g->remove_edge(5);
  g->add_edge(4, 0, EdgeData(kBuildMid));

  using Nodes = std::vector<std::uint32_t>;
  auto nodes = [&](InternedKey t) {
    const auto span = g->sources_of_type(t);
    return Nodes(span.begin(), span.end());
  };
  EXPECT_EQ(nodes(kBuildLow), (Nodes{1, 3}));
  EXPECT_EQ(nodes(kBuildHigh), (Nodes{3}));
  EXPECT_EQ(nodes(kAllOnes), (Nodes{1}));
  // Built before the removal, and overflow edges are never listed.
  EXPECT_EQ(nodes(kBuildMid), (Nodes{0}));
  EXPECT_EQ(nodes(kBuildPerson), Nodes{});
  // Types ascending as unsigned numbers: the top-bit keys last.
  const auto types = g->sections().conn_types.as_slice();
  EXPECT_EQ(std::vector<std::uint64_t>(types.begin(), types.end()),
            (std::vector<std::uint64_t>{kBuildLow.as_u64(), kBuildMid.as_u64(),
                                        kBuildHigh.as_u64(), kAllOnes.as_u64()}));
  // The files hold exactly the data.
  const fs::path seg = g->working_dir()->seg;
  EXPECT_EQ(fs::file_size(seg / kDiskConnTypesFile), 8u * 4u);
  EXPECT_EQ(fs::file_size(seg / kDiskConnOffsetsFile), 8u * 5u);
  EXPECT_EQ(fs::file_size(seg / kDiskConnSourcesFile), 4u * 5u);

  // After compaction the removed edge is gone from the index and the overflow edge is in it.
  ASSERT_TRUE(g->compact().has_value());
  EXPECT_EQ(nodes(kBuildMid), (Nodes{4}));
  EXPECT_EQ(nodes(kBuildLow), (Nodes{1, 3}));

  // A graph without edges: no types, one offset, no sources.
  auto empty = DiskGraph::open_pending_edges((fs::path(dir_) / "e").string());
  empty->add_node(NodeData::columnar(kBuildPerson, 0));
  empty->try_add_pending_edge(0, 0, EdgeData(kBuildLow));
  DiskGraphBuilder::build_csr(*empty);
  empty->remove_edge(0);
  empty->add_edge(0, 0, EdgeData(kBuildLow));
  empty->remove_edge(1);
  ASSERT_TRUE(empty->compact().has_value());
  EXPECT_EQ(empty->sections().conn_types.len(), 0u);
  EXPECT_EQ(empty->sections().conn_offsets.len(), 1u);
  EXPECT_EQ(empty->sections().conn_sources.len(), 0u);
  EXPECT_EQ(fs::file_size(fs::path(empty->data_dir()) / kDiskConnOffsetsFile), 8u);
  EXPECT_EQ(fs::file_size(fs::path(empty->data_dir()) / kDiskConnTypesFile), 0u);
}

TEST_F(DiskBuilderTest, PeerCountHistogramCountsLiveEdgesPerTargetAndType) {
  auto g = DiskGraph::open_pending_edges((fs::path(dir_) / "g").string());
  for (std::uint32_t k = 0; k < 4; ++k) g->add_node(NodeData::columnar(kBuildPerson, k));
  g->try_add_pending_edge(0, 2, EdgeData(kBuildLow));
  g->try_add_pending_edge(1, 2, EdgeData(kBuildLow));
  g->try_add_pending_edge(2, 2, EdgeData(kBuildLow));   // a self loop counts once
  g->try_add_pending_edge(0, 2, EdgeData(kBuildHigh));
  g->try_add_pending_edge(3, 1, EdgeData(kBuildHigh));
  g->try_add_pending_edge(3, 0, EdgeData(kBuildMid));
  ::setenv("TOVLEX_BUILD_DEBUG", "1", 1);
  ::testing::internal::CaptureStderr();
  DiskGraphBuilder::build_csr(*g);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ::unsetenv("TOVLEX_BUILD_DEBUG");
  EXPECT_NE(log.find("    Built peer-count histogram: 3 types, 4 (peer, count) pairs ("),
            std::string::npos)
      << log;
  using Counts = absl::flat_hash_map<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(g->peer_counts_of_type(kBuildLow), (Counts{{2, 3}}));
  EXPECT_EQ(g->peer_counts_of_type(kBuildHigh), (Counts{{1, 1}, {2, 1}}));
  EXPECT_EQ(g->peer_counts_of_type(kBuildMid), (Counts{{0, 1}}));
  EXPECT_EQ(g->peer_counts_of_type(kBuildPerson), std::nullopt);
  const fs::path seg = g->working_dir()->seg;
  EXPECT_EQ(fs::file_size(seg / kDiskPeerTypesFile), 8u * 3u);
  EXPECT_EQ(fs::file_size(seg / kDiskPeerEntriesFile), 8u * 4u);

  // Rebuilt by compaction: a removed edge no longer counts, a type with none left is absent.
  g->remove_edge(5);
  g->remove_edge(0);
  g->add_edge(1, 3, EdgeData(kBuildHigh));
  ASSERT_TRUE(g->compact().has_value());
  EXPECT_EQ(g->peer_counts_of_type(kBuildLow), (Counts{{2, 2}}));
  EXPECT_EQ(g->peer_counts_of_type(kBuildHigh), (Counts{{1, 1}, {2, 1}, {3, 1}}));
  EXPECT_EQ(g->peer_counts_of_type(kBuildMid), std::nullopt);
}

// A graph large enough for the build to cut its work into many node ranges and chunks, with
// eleven types (the top-bit ones sorting last), one node that most relationships point at, and
// records naming a node beyond the slots (built as vacant edges): the sections and both derived
// indexes equal the ones worked out edge by edge.
TEST_F(DiskBuilderTest, ABuildCutIntoRangesMatchesTheEdgeByEdgeResult) {
  constexpr std::uint32_t kNodes = 40000;
  constexpr std::uint32_t kHub = 7;
  std::vector<InternedKey> types;
  for (std::uint64_t k = 0; k < 11; ++k)
    types.push_back(InternedKey(k % 3 == 0 ? 0x8000000000000000ull + k : 1000 - k));
  auto g = DiskGraph::open_pending_edges((fs::path(dir_) / "g").string());
  for (std::uint32_t k = 0; k < kNodes; ++k) g->add_node(NodeData::columnar(kBuildPerson, k));
  struct Rec {
    std::uint32_t source, target;
    InternedKey type;
  };
  std::vector<Rec> recs;
  std::uint64_t x = 99;
  for (std::uint32_t e = 0; e < 150000; ++e) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const std::uint32_t source = static_cast<std::uint32_t>((x >> 33) % kNodes);
    std::uint32_t target = static_cast<std::uint32_t>((x >> 17) % kNodes);
    InternedKey type = types[(x >> 7) % types.size()];
    if ((x >> 50) % 10 < 4) {
      target = kHub;
      if ((x >> 45) % 4 != 0) type = types[2];
    }
    if (e % 9973 == 5) target = kNodes + 3;  // beyond the slots
    recs.push_back({source, target, type});
    ASSERT_EQ(g->try_add_pending_edge(source, target, EdgeData(type)), e);
  }
  DiskGraphBuilder::build_csr(*g);

  // Edge by edge: each node's entries ordered by type key, then edge index.
  struct Entry {
    std::uint64_t type;
    std::uint32_t edge, peer;
  };
  std::vector<std::vector<Entry>> outs(kNodes), ins(kNodes);
  std::map<std::uint64_t, std::set<std::uint32_t>> sources;
  std::map<std::uint64_t, std::map<std::uint32_t, std::uint32_t>> peers;
  for (std::uint32_t e = 0; e < recs.size(); ++e) {
    const Rec& r = recs[e];
    if (r.target >= kNodes) continue;
    outs[r.source].push_back({r.type.as_u64(), e, r.target});
    ins[r.target].push_back({r.type.as_u64(), e, r.source});
    sources[r.type.as_u64()].insert(r.source);
    ++peers[r.type.as_u64()][r.target];
  }
  const auto expect_direction = [&](std::vector<std::vector<Entry>>& lists,
                                    const MmapOrVec<std::uint64_t>& offs,
                                    const MmapOrVec<AdjacencyEntry>& entries) {
    std::vector<std::uint64_t> want_offsets{0};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> want, got;
    for (std::vector<Entry>& list : lists) {
      std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
        return a.type != b.type ? a.type < b.type : a.edge < b.edge;
      });
      for (const Entry& en : list) want.emplace_back(en.peer, en.edge);
      want_offsets.push_back(want.size());
    }
    for (const AdjacencyEntry& a : entries.as_slice()) got.emplace_back(a.peer, a.edge);
    EXPECT_EQ(offsets(offs), want_offsets);
    EXPECT_TRUE(got == want);
  };
  const DiskSections& s = g->sections();
  expect_direction(outs, s.out_offsets, s.out_edges);
  expect_direction(ins, s.in_offsets, s.in_edges);
  EXPECT_EQ(g->edge_count(), recs.size() - (recs.size() + 9973 - 6) / 9973);
  EXPECT_FALSE(g->edge_live(5));
  for (const InternedKey t : types) {
    SCOPED_TRACE(t.as_u64());
    const auto span = g->sources_of_type(t);
    EXPECT_EQ(std::vector<std::uint32_t>(span.begin(), span.end()),
              std::vector<std::uint32_t>(sources[t.as_u64()].begin(), sources[t.as_u64()].end()));
    const auto counts = g->peer_counts_of_type(t);
    ASSERT_TRUE(counts.has_value());
    const std::map<std::uint32_t, std::uint32_t> got(counts->begin(), counts->end());
    EXPECT_EQ(got, peers[t.as_u64()]);
  }
  const auto listed = s.conn_types.as_slice();
  std::vector<std::uint64_t> want_types;
  for (const auto& [t, unused] : sources) want_types.push_back(t);
  EXPECT_EQ(std::vector<std::uint64_t>(listed.begin(), listed.end()), want_types);
}

// A recount from the live relationships makes the histogram exact again without a build: the
// removed and the appended relationships count as they stand, until the next change.
TEST_F(DiskBuilderTest, PeerCountRecountFollowsLiveEdgesUntilTheNextChange) {
  auto g = DiskGraph::open_pending_edges((fs::path(dir_) / "g").string());
  for (std::uint32_t k = 0; k < 4; ++k) g->add_node(NodeData::columnar(kBuildPerson, k));
  g->try_add_pending_edge(0, 2, EdgeData(kBuildLow));
  g->try_add_pending_edge(1, 2, EdgeData(kBuildLow));
  g->try_add_pending_edge(3, 0, EdgeData(kBuildMid));
  EXPECT_FALSE(g->sections_current());  // waiting edges
  DiskGraphBuilder::build_csr(*g);
  EXPECT_TRUE(g->sections_current());

  using Counts = absl::flat_hash_map<std::uint32_t, std::uint32_t>;
  g->remove_edge(0);
  g->remove_edge(2);
  g->add_edge(1, 3, EdgeData(kBuildHigh));
  EXPECT_FALSE(g->sections_current());
  // Stale until recounted: the build's counts are still there.
  EXPECT_EQ(g->peer_counts_of_type(kBuildLow), (Counts{{2, 2}}));
  g->rebuild_peer_counts(false);
  EXPECT_TRUE(g->sections_current());
  EXPECT_EQ(g->peer_counts_of_type(kBuildLow), (Counts{{2, 1}}));
  EXPECT_EQ(g->peer_counts_of_type(kBuildHigh), (Counts{{3, 1}}));
  EXPECT_EQ(g->peer_counts_of_type(kBuildMid), std::nullopt);
  // A copy keeps the recount; the next change in either makes it stale there alone.
  auto copy = g->clone();
  EXPECT_TRUE(copy->sections_current());
  g->add_edge(0, 3, EdgeData(kBuildHigh));
  EXPECT_FALSE(g->sections_current());
  EXPECT_TRUE(copy->sections_current());
  // An undone statement counts as a change too.
  copy->begin_statement();
  copy->remove_edge(1);
  copy->rollback_statement();
  EXPECT_FALSE(copy->sections_current());
  copy->rebuild_peer_counts(false);
  EXPECT_TRUE(copy->sections_current());
  EXPECT_EQ(copy->peer_counts_of_type(kBuildLow), (Counts{{2, 1}}));
  // A compaction's build replaces the recount with its own histogram.
  ASSERT_TRUE(g->compact().has_value());
  EXPECT_TRUE(g->sections_current());
  EXPECT_EQ(g->peer_counts_of_type(kBuildHigh), (Counts{{3, 2}}));
}

// Targets spread far apart are counted by sorting instead of in a dense array; both give the
// same histogram: types ascending, targets ascending within a type.
TEST_F(DiskBuilderTest, PeerCountHistogramIsTheSameForNearAndFarTargets) {
  for (const std::uint32_t far : {7u, 40'000'000u}) {
    SCOPED_TRACE(far);
    DiskSections s;
    for (EdgeEndpoint ep : {EdgeEndpoint{0, far, kBuildHigh}, EdgeEndpoint{1, 3, kBuildLow},
                            EdgeEndpoint{}, EdgeEndpoint{2, far, kBuildHigh},
                            EdgeEndpoint{2, 3, kBuildHigh}, EdgeEndpoint{0, 3, kBuildLow}})
      s.endpoints.push(ep);
    DiskGraphBuilder::build_peer_counts(s, "", false);
    EXPECT_EQ(offsets(s.peer_types), (std::vector<std::uint64_t>{kBuildLow.as_u64(),
                                                                 kBuildHigh.as_u64()}));
    EXPECT_EQ(offsets(s.peer_offsets), (std::vector<std::uint64_t>{0, 1, 3}));
    const auto e = s.peer_entries.as_slice();
    EXPECT_EQ(std::vector<std::uint32_t>(e.begin(), e.end()),
              (std::vector<std::uint32_t>{3, 2, 3, 1, far, 2}));
  }
}

}  // namespace disk_builder_test
}  // namespace tovlex
