#include "engine/io/file/disk/disk_save.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/graph/dir_graph/id_index_file.h"
#include "engine/graph/storage/disk/disk_generation.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/disk/disk_meta_records.h"
#include "engine/io/file/disk/type_index_file.h"
#include "engine/util/durable_file.h"
#include "engine/util/zstd_frame.h"
#include "test_support/engine_error.h"

namespace tovlex {
namespace disk_save_test {

namespace fs = std::filesystem;
using test_support::engine_error;
using testing::add_node;

std::uint32_t link(DirGraph& g, std::uint32_t a, std::uint32_t b, const std::string& type) {
  return g.backend.add_edge(a, b, EdgeData(g.interner.intern(type), {}));
}

class DiskSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tovlex_savetest_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A small memory graph: people who know each other and work somewhere.
  static void fill(DirGraph& g, int people) {
    std::vector<std::uint32_t> n;
    for (int i = 0; i < people; ++i)
      n.push_back(add_node(g, "Person", Value::int64(i), {{"age", Value::int64(20 + i)}},
                           Value::string("p" + std::to_string(i))));
    const std::uint32_t acme = add_node(g, "Company", Value::string("acme"));
    for (int i = 0; i + 1 < people; ++i) link(g, n[i], n[i + 1], "KNOWS");
    for (int i = 0; i < people; ++i) link(g, n[i], acme, "WORKS_AT");
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string target() const { return (fs::path(dir_) / "graph").string(); }

  std::string dir_;
};

TEST_F(DiskSaveTest, ConvertPublishesTheFirstGeneration) {
  DirGraph g;
  fill(g, 5);
  ASSERT_EQ(convert_to_disk(g, target()), std::nullopt);
  EXPECT_EQ(g.backend.kind(), GraphBackend::Kind::Disk);
  const fs::path root = target();
  EXPECT_EQ(read(root / "CURRENT"), "gen_00000000000000000001\n");
  EXPECT_EQ(read(root / ".tovlex.lock").rfind("pid=", 0), 0u);
  for (const auto& e : fs::directory_iterator(root))
    EXPECT_NE(e.path().filename().string().rfind(".converting-", 0), 0u) << e.path();

  const fs::path gen = root / "generations" / "gen_00000000000000000001";
  for (const char* f : {"metadata.json", "disk_graph_meta.json", "seg_manifest.json",
                        "interner.bin.zst", "type_indices.bin", "id_indices.bin"})
    EXPECT_TRUE(fs::is_regular_file(gen / f)) << f;
  for (const char* f : {"node_slots.bin", "out_offsets.bin", "out_edges.bin", "in_offsets.bin",
                        "in_edges.bin", "edge_endpoints.bin", "edge_prop_offsets.bin",
                        "edge_prop_heap.bin"})
    EXPECT_TRUE(fs::is_regular_file(gen / "seg_000" / f)) << f;
  EXPECT_FALSE(fs::exists(gen / "embeddings.bin.zst"));
  EXPECT_FALSE(fs::exists(gen / "timeseries.bin.zst"));

  const std::string meta_text = read(gen / "disk_graph_meta.json");
  EXPECT_EQ(meta_text.back(), '}');
  const DiskGraphMeta meta = DiskGraphMeta::deserialize(meta_text);
  EXPECT_EQ(meta.serde_codec_version, 2);
  EXPECT_EQ(meta.csr_layout_version, 1);
  EXPECT_EQ(meta.node_count, 6u);
  EXPECT_EQ(meta.edge_count, 9u);
  EXPECT_EQ(meta.sealed_nodes_bound, 6u);
  EXPECT_EQ(fs::file_size(gen / "seg_000" / "node_slots.bin"), meta.node_slots_len * 16);
  EXPECT_EQ(fs::file_size(gen / "seg_000" / "edge_endpoints.bin"), meta.edge_endpoints_len * 16);
  const std::vector<SegmentSummary> segs = read_segment_manifest(read(gen / "seg_manifest.json"));
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].node_id_hi, 6u);
  EXPECT_EQ(segs[0].conn_types.size(), 2u);

  // The type index file lists every node of each type.
  const auto types = load_type_indices_file(gen.string(), g.interner);
  ASSERT_TRUE(types.has_value());
  EXPECT_EQ(types->at("Person").size(), 5u);
  EXPECT_EQ(types->at("Company").size(), 1u);
}

TEST_F(DiskSaveTest, LaterSavesPublishNewGenerationsAndKeepWrites) {
  DirGraph g;
  fill(g, 3);
  ASSERT_EQ(convert_to_disk(g, target()), std::nullopt);
  // New relationships go to the overflow lists; a save merges them into the sections.
  ensure_disk_write_access(g);
  link(g, 0, 2, "KNOWS");
  ASSERT_EQ(save_disk(g, target()), std::nullopt);
  EXPECT_EQ(read(fs::path(target()) / "CURRENT"), "gen_00000000000000000002\n");
  const fs::path gen2 = fs::path(target()) / "generations" / "gen_00000000000000000002";
  EXPECT_FALSE(fs::exists(gen2 / "overflow_edges.bin.zst"));
  const DiskGraphMeta meta = DiskGraphMeta::deserialize(read(gen2 / "disk_graph_meta.json"));
  EXPECT_EQ(meta.edge_count, 6u);
  EXPECT_EQ(g.backend.as_disk()->edge_count(), 6u);
  // The first generation is never changed.
  const DiskGraphMeta first = DiskGraphMeta::deserialize(
      read(fs::path(target()) / "generations" / "gen_00000000000000000001" / "disk_graph_meta.json"));
  EXPECT_EQ(first.edge_count, 5u);
  // Nothing changed since: the generation just published stays the one in force.
  ASSERT_EQ(save_disk(g, target()), std::nullopt);
  EXPECT_EQ(read(fs::path(target()) / "CURRENT"), "gen_00000000000000000002\n");
  EXPECT_FALSE(fs::exists(fs::path(target()) / "generations" / "gen_00000000000000000003"));
}

TEST_F(DiskSaveTest, SaveDropsTheRowsOfRemovedNodes) {
  DirGraph g;
  fill(g, 6);
  ASSERT_EQ(convert_to_disk(g, target()), std::nullopt);
  ensure_disk_write_access(g);
  ASSERT_TRUE(g.backend.remove_node(1).has_value());
  ASSERT_TRUE(g.backend.remove_node(4).has_value());
  const InternedKey person = InternedKey::from_name("Person");
  const InternedKey company = InternedKey::from_name("Company");
  const Arc<ColumnStore> company_before = *g.backend.column_store_for_type(company);
  ASSERT_EQ(save_disk(g, target()), std::nullopt);
  EXPECT_EQ((*g.backend.column_store_for_type(person))->row_count, 4u);
  // A store without dead rows is kept as it is.
  EXPECT_EQ(g.backend.column_store_for_type(company)->get(), company_before.get());
  std::uint32_t expected_row = 0;
  for (std::uint32_t n : {0u, 2u, 3u, 5u}) {
    const auto view = g.backend.node_view(n);
    ASSERT_TRUE(view.has_value()) << n;
    EXPECT_EQ(view->id(), Value::int64(n)) << n;
    EXPECT_EQ(view->title(), Value::string("p" + std::to_string(n))) << n;
    EXPECT_EQ(view->property(InternedKey::from_name("age")), Value::int64(20 + n)) << n;
    EXPECT_EQ(g.backend.as_disk()->node_slot(n).row, expected_row++) << n;
  }
}

// A column memory limit holds after the save repacks rows: the repacked stores move into the
// spill directory and read the same.
TEST_F(DiskSaveTest, RepackedColumnsSpillUnderAMemoryLimit) {
  DirGraph g;
  fill(g, 6);
  ASSERT_EQ(convert_to_disk(g, target()), std::nullopt);
  ensure_disk_write_access(g);
  ASSERT_TRUE(g.backend.remove_node(2).has_value());
  const fs::path spill = fs::path(dir_) / "spill";
  fs::create_directories(spill);
  g.memory_limit = 1;
  g.spill_dir = spill;
  ASSERT_EQ(save_disk(g, target()), std::nullopt);
  EXPECT_FALSE(fs::is_empty(spill));
  for (std::uint32_t n : {0u, 1u, 3u, 4u, 5u}) {
    const auto view = g.backend.node_view(n);
    ASSERT_TRUE(view.has_value()) << n;
    EXPECT_EQ(view->property(InternedKey::from_name("age")), Value::int64(20 + n)) << n;
  }
}

TEST_F(DiskSaveTest, RelationshipPropertiesAreWrittenUnderTheirIndices) {
  DirGraph g;
  fill(g, 4);
  const auto since = [&](std::int64_t v) {
    return EdgeData(g.interner.intern("KNOWS"), {{g.interner.intern("since"), Value::int64(v)}});
  };
  g.backend.add_edge(0, 2, since(1999));
  g.backend.add_edge(1, 3, since(2001));
  ASSERT_EQ(convert_to_disk(g, target()), std::nullopt);
  ensure_disk_write_access(g);
  // One more with properties, one removed: the save writes what the graph holds now.
  g.backend.add_edge(2, 0, since(2024));
  ASSERT_TRUE(g.backend.remove_edge(0).has_value());
  ASSERT_EQ(save_disk(g, target()), std::nullopt);
  const DiskGraph& disk = *g.backend.as_disk();
  const fs::path seg = fs::path(target()) / "generations" / "gen_00000000000000000002" / "seg_000";
  const auto stored = open_edge_property_files(seg.string());
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->records(), disk.next_edge_index());
  int with_props = 0;
  for (std::uint32_t e = 0; e < disk.next_edge_index(); ++e) {
    const EdgeProperties expected = disk.edge_live(e) ? disk.edge_property_list(e) : EdgeProperties{};
    EXPECT_EQ(stored->read(e), expected) << e;
    with_props += !expected.empty();
  }
  EXPECT_EQ(with_props, 3);
  // Saved again without changes over a generation that lost its file list (so the save cannot
  // tell it is whole and writes it again), the records are carried over byte for byte.
  fs::remove(fs::path(target()) / "generations" / "gen_00000000000000000002" /
             "generation_files.txt");
  ASSERT_EQ(save_disk(g, target()), std::nullopt);
  const fs::path seg3 = fs::path(target()) / "generations" / "gen_00000000000000000003" / "seg_000";
  EXPECT_EQ(read(seg3 / "edge_prop_heap.bin"), read(seg / "edge_prop_heap.bin"));
  EXPECT_EQ(read(seg3 / "edge_prop_offsets.bin"), read(seg / "edge_prop_offsets.bin"));
}

TEST_F(DiskSaveTest, BuiltIdIndexesAreWritten) {
  DirGraph g;
  fill(g, 5);
  ASSERT_EQ(g.lookup_by_id("Person", Value::int64(3)), 3u);
  ASSERT_EQ(convert_to_disk(g, target()), std::nullopt);
  const fs::path gen = fs::path(target()) / "generations" / "gen_00000000000000000001";
  const Arc<MappedIdIndex> ids = load_id_indices_file(gen, g.interner);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->lookup("Person", Value::int64(3)), 3u);
  // The company's index was never built: it is not in the file.
  EXPECT_EQ(ids->record("Company"), nullptr);
}

TEST_F(DiskSaveTest, ConnectivityGoesToItsSidecarOnly) {
  DirGraph g;
  fill(g, 3);
  ASSERT_EQ(convert_to_disk(g, target()), std::nullopt);
  // Never computed: nothing to write.
  EXPECT_FALSE(fs::exists(fs::path(target()) / "generations" / "gen_00000000000000000001" /
                          "type_connectivity.bin.zst"));
  ASSERT_FALSE(g.type_connectivity().empty());  // computes and caches it
  ASSERT_TRUE(g.has_type_connectivity());
  // Saved elsewhere: the unchanged graph's own directory already holds its state and gets no
  // new generation.
  const std::string other = (fs::path(dir_) / "other").string();
  ASSERT_EQ(save_disk(g, other), std::nullopt);
  const fs::path gen = fs::path(other) / "generations" / "gen_00000000000000000001";
  EXPECT_EQ(read(gen / "metadata.json").find("type_connectivity"), std::string::npos);
  const auto triples = read_type_connectivity_sidecar(gen.string(), g.interner);
  ASSERT_TRUE(triples.has_value());
  EXPECT_EQ(triples->size(), 2u);  // Person-KNOWS-Person, Person-WORKS_AT-Company
}

TEST_F(DiskSaveTest, RefusalsLeaveTheGenerationInForce) {
  DirGraph memory;
  fill(memory, 2);
  EXPECT_EQ(save_disk(memory, target()), "save_disk requires disk mode");
  EXPECT_FALSE(fs::exists(target()));

  DirGraph g;
  fill(g, 2);
  ASSERT_EQ(convert_to_disk(g, target()), std::nullopt);
  // A malformed pointer stops the next generation before anything is written.
  std::ofstream(fs::path(target()) / "CURRENT") << "gen_1\n";
  EXPECT_EQ(save_disk(g, target()),
            "Failed to begin disk generation: CURRENT contains an invalid generation name");
  std::ofstream(fs::path(target()) / "CURRENT") << "gen_00000000000000000001\n";
  EXPECT_EQ(save_disk(g, target()), std::nullopt);
}

TEST_F(DiskSaveTest, ColumnPacksUseEncodedTypeNames) {
  DirGraph g;
  add_node(g, "../../escape", Value::int64(1), {{"k", Value::int64(1)}});
  add_node(g, "Person", Value::int64(2), {{"k", Value::int64(2)}});
  ASSERT_EQ(convert_to_disk(g, target()), std::nullopt);
  const fs::path columns =
      fs::path(target()) / "generations" / "gen_00000000000000000001" / "columns";
  EXPECT_TRUE(fs::is_regular_file(columns / column_pack_dir_name("../../escape") / "columns.zst"));
  EXPECT_EQ(column_pack_dir_name("Person"), "t506572736f6e");
  const std::string packed = read(columns / column_pack_dir_name("Person") / "columns.zst");
  const std::vector<std::uint8_t> raw = zstd_decompress_all(
      {reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()}, 1 << 20);
  ASSERT_GE(raw.size(), 12u);
  EXPECT_EQ(std::string(raw.begin(), raw.begin() + 8), "TVXCOLv2");
  EXPECT_EQ(raw[8], 1);
  for (const auto& e : fs::recursive_directory_iterator(target()))
    EXPECT_EQ(e.path().string().rfind(target(), 0), 0u);
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "escape"));
}

TEST_F(DiskSaveTest, TypeIndexFileChecks) {
  StringInterner interner;
  interner.intern("A");
  interner.intern("B");
  const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> types = {
      {"A", {3, 1, 2}}, {"B", {}}};
  const std::vector<std::uint8_t> good = encode_type_indices(types);
  const auto back = decode_type_indices(good, interner);
  EXPECT_EQ(back.at("A"), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_TRUE(back.at("B").empty());

  const auto refusal = [&](std::vector<std::uint8_t> bytes) {
    return engine_error([&] { decode_type_indices(bytes, interner); }).message();
  };
  std::vector<std::uint8_t> v = good;
  v[8] = 2;
  EXPECT_EQ(refusal(v), "invalid type_indices.bin: unsupported raw index version");
  v = good;
  v[24] += 1;
  EXPECT_EQ(refusal(v), "type_indices.bin has an invalid directory/data boundary");
  v = good;
  v.pop_back();
  EXPECT_NE(refusal(v).find("invalid type_indices.bin:"), std::string::npos);
  v = good;
  v[16] += 1;  // header total
  EXPECT_EQ(refusal(v), "invalid type_indices.bin: payload cardinality does not match the header");
  StringInterner empty;
  EXPECT_EQ(engine_error([&] { decode_type_indices(good, empty); }).message(),
            "invalid type_indices.bin: directory contains an unresolved type key");
}

TEST_F(DiskSaveTest, FramedColumnMetaSidecar) {
  const auto refusal = [](std::vector<std::uint8_t> bytes) {
    return engine_error([&] { disk_sidecar::decode_framed(bytes, bytes.size()); }).message();
  };
  const std::vector<std::uint8_t> magic(disk_sidecar::kDiskSidecarMagic,
                                        disk_sidecar::kDiskSidecarMagic + 8);
  EXPECT_NE(refusal({1, 2, 3, 4, 5, 6, 7}).find("unframed disk sidecar"), std::string::npos);
  EXPECT_EQ(refusal(magic), "disk codec frame is truncated");
  std::vector<std::uint8_t> v = magic;
  v.push_back(3);
  EXPECT_EQ(refusal(v), "disk sidecar has an invalid codec tag: unknown binary codec version 3");
  v.back() = 2;
  EXPECT_NE(refusal(v).find("disk sidecar payload is undecodable: "), std::string::npos);
  v.push_back(0);
  EXPECT_TRUE(disk_sidecar::decode_framed(v, v.size()).empty());
  v.push_back(0xFF);
  EXPECT_NE(refusal(v).find("disk sidecar payload is undecodable: "), std::string::npos);

  ColumnTypeMeta t;
  t.type_name = "T";
  t.row_count = 3;
  t.col_map.push_back({1, "int64", 0});
  const std::vector<std::uint8_t> framed =
      disk_sidecar::frame(disk_sidecar::encode_column_meta_payload({t}));
  const std::vector<ColumnTypeMeta> back = disk_sidecar::decode_framed(framed, framed.size());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].type_name, "T");
  EXPECT_EQ(back[0].col_map[0].col_type_str, "int64");
}

// A save moves the sections the graph built in its working directory into the generation
// instead of copying them, and never moves a file that only bears a section's name: the
// published bytes are always those the graph maps, and the graph keeps reading them after the
// move and through later saves that write them out again.
TEST_F(DiskSaveTest, BuiltSectionsGoIntoTheGenerationAsTheGraphMapsThem) {
  const char* sections[] = {kDiskNodeSlotsFile, kDiskOutOffsetsFile, kDiskOutEdgesFile,
                            kDiskInOffsetsFile, kDiskInEdgesFile,    kDiskEdgeEndpointsFile};
  for (const bool name_taken : {false, true}) {
    SCOPED_TRACE(name_taken ? "another file under a section's name" : "sections as built");
    const std::string root = (fs::path(dir_) / (name_taken ? "taken" : "moved")).string();
    Arc<DirGraph> arc = create_disk_graph(root);
    DirGraph& g = DirGraph::make_writable(arc);
    ensure_disk_write_access(g);
    std::vector<std::uint32_t> n;
    // Enough nodes and relationships that no section file has room beyond its array (a file
    // sized past its array is written out, never moved).
    constexpr int kNodes = 100;
    for (int i = 0; i < kNodes; ++i) n.push_back(add_node(g, "Person", Value::int64(i)));
    DiskGraph& disk = *std::get<std::unique_ptr<DiskGraph>>(g.backend.variant());
    const InternedKey knows = g.interner.intern("KNOWS");
    for (int i = 0; i < kNodes; ++i)
      disk.try_add_pending_edge(n[i], n[(i * 37 + 1) % kNodes], EdgeData(knows, {}));
    DiskGraphBuilder::build_csr(disk);
    const fs::path seg = disk.working_dir()->seg;
    std::map<std::string, std::string> built;
    for (const char* f : sections) built[f] = read(seg / f);
    const std::string replacement(built[kDiskOutEdgesFile].size(), 'x');
    if (name_taken) {
      const fs::path aside = seg / "aside.tmp";
      std::ofstream(aside, std::ios::binary) << replacement;
      fs::rename(aside, seg / kDiskOutEdgesFile);
    }
    const std::vector<std::uint32_t> before = disk.neighbors(n[0]);
    ASSERT_EQ(save_disk(g, root), std::nullopt);
    const fs::path gen = fs::path(resolve_current_generation(root).data_dir) / "seg_000";
    for (const char* f : sections) {
      EXPECT_EQ(read(gen / f), built[f]) << f;
      EXPECT_EQ(fs::hard_link_count(gen / f), 1u) << f;
      // Moved out of the working directory, except the file that was not the graph's.
      const bool left = name_taken && std::string(f) == kDiskOutEdgesFile;
      EXPECT_EQ(fs::exists(seg / f), left) << f;
      if (left) EXPECT_EQ(read(seg / f), replacement);
    }
    EXPECT_EQ(disk.neighbors(n[0]), before);
    EXPECT_EQ(disk.edge_count(), static_cast<std::uint64_t>(kNodes));
    // A save into another directory writes every section from the mapping: the same bytes.
    const std::string other = root + "_copy";
    ASSERT_EQ(save_disk(g, other), std::nullopt);
    const fs::path gen3 = fs::path(resolve_current_generation(other).data_dir) / "seg_000";
    for (const char* f : sections) EXPECT_EQ(read(gen3 / f), built[f]) << f;
  }
}

TEST_F(DiskSaveTest, NewDirectoryPublishesAnEmptyFirstGeneration) {
  Arc<DirGraph> g = create_disk_graph(target());
  EXPECT_EQ(g->backend.kind(), GraphBackend::Kind::Disk);
  EXPECT_EQ(read(fs::path(target()) / "CURRENT"), "gen_00000000000000000001\n");
  EXPECT_EQ(resolve_current_generation(target()).number, 1u);
  // While it lives, a second new graph over the directory is refused: it would replace the
  // files the first one maps.
  const EngineError second = engine_error([&] { create_disk_graph(target()); });
  EXPECT_NE(second.message().find("already has an active writer"), std::string::npos)
      << second.message();
  // A directory already holding a disk graph is opened as it is: no new generation, none of its
  // files replaced, and a directory whose metadata is not a disk graph's is refused.
  const std::string other = (fs::path(dir_) / "other").string();
  { create_disk_graph(other); }
  const std::string current = read(fs::path(other) / "CURRENT");
  {
    Arc<DirGraph> opened = create_disk_graph(other);
    EXPECT_EQ(opened->backend.kind(), GraphBackend::Kind::Disk);
    EXPECT_EQ(read(fs::path(other) / "CURRENT"), current);
  }
  // The new graph's own files went with it.
  for (const auto& e : fs::directory_iterator(other))
    EXPECT_NE(e.path().filename().string().rfind(".new-", 0), 0u) << e.path();
  const std::string fake = (fs::path(dir_) / "fake").string();
  fs::create_directories(fake);
  std::ofstream(fs::path(fake) / "disk_graph_meta.json") << "{}";
  const EngineError refused = engine_error([&] { create_disk_graph(fake); });
  EXPECT_NE(refused.message().find("missing field `node_count`"), std::string::npos)
      << refused.message();
  EXPECT_EQ(read(fs::path(fake) / "disk_graph_meta.json"), "{}");
}

// A child saves in a loop and is killed at a random moment; CURRENT always names a complete
// generation afterwards.
TEST_F(DiskSaveTest, KilledSaveLoopAlwaysLeavesACompleteGeneration) {
  std::mt19937 rng(53);
  int checked = 0;
  for (int round = 0; round < 6; ++round) {
    const std::string root = (fs::path(dir_) / ("crash" + std::to_string(round))).string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      DirGraph g;
      fill(g, 200);
      if (convert_to_disk(g, root)) ::_exit(2);
      for (;;) {
        ensure_disk_write_access(g);
        link(g, 0, 1, "KNOWS");
        if (save_disk(g, root)) ::_exit(3);
      }
    }
    // The kill lands at a random moment of the save loop, after the first publish: on a busy
    // machine the conversion alone can take longer than any fixed delay.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(fs::path(root) / "CURRENT") && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    if (!fs::exists(fs::path(root) / "CURRENT")) continue;  // killed before the first publish
    const ResolvedGraphDir r = resolve_current_generation(root);
    ASSERT_TRUE(r.generational);
    ++checked;
    const fs::path gen = r.data_dir;
    EXPECT_TRUE(fs::is_regular_file(gen / "disk_graph_meta.json"));
    EXPECT_TRUE(fs::is_regular_file(gen / "seg_manifest.json"));
    const DiskGraphMeta meta = DiskGraphMeta::deserialize(read(gen / "disk_graph_meta.json"));
    // Every save after the first seals its relationship into a segment of its own: the segments
    // together hold every record.
    std::uintmax_t endpoint_bytes = 0;
    for (const auto& e : fs::directory_iterator(gen))
      if (e.is_directory() && e.path().filename().string().rfind("seg_", 0) == 0)
        endpoint_bytes += fs::file_size(e.path() / "edge_endpoints.bin");
    EXPECT_EQ(endpoint_bytes, meta.edge_endpoints_len * 16);
    // And the generation opens whole, its segments merged.
    {
      auto [loaded, cache] = DiskGraph::load_snapshot(gen.string());
      EXPECT_EQ(loaded->node_count(), 201u);
      EXPECT_EQ(loaded->edge_count(), meta.edge_count);
      EXPECT_EQ(loaded->edge_count(), meta.edge_endpoints_len);
      fs::remove_all(cache);
    }
    // The next save of the directory removes the killed save's stage.
    if (r.number > 0) {
      const GenerationStage next = generation_dir_create(root);
      std::size_t stages = 0;
      for (const auto& e : fs::directory_iterator(fs::path(root) / "generations"))
        stages += e.path().filename().string().rfind(".stage-", 0) == 0;
      EXPECT_EQ(stages, 1u);
      EXPECT_GT(parse_generation_name(next.generation_name), r.number);
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace disk_save_test
}  // namespace tovlex
