/*
 * Saves a tiny ring graph to a temporary folder, damages or extends the saved files byte by byte,
 * and checks what DiskGraph::load_snapshot and later reads make of them. The fixture writes a
 * sound snapshot in SetUp; tests edit it through the snap_ helpers, then open it again and look at
 * counts, walks or the error text. Some damage is refused by the open itself, and other damage
 * only once a walk or count reads the bad record, so there is a separate probe for each.
 * Table-driven tests that need a sound graph for each case call TearDown and SetUp themselves. The
 * last test builds its own, larger ring.
 */
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/formats/codec/compact.h"
#include "engine/util/error.h"
#include "engine/util/zstd_frame.h"

namespace tovlex {
namespace disk_snapshot_load_test {

namespace fs = std::filesystem;

const InternedKey kSnapPerson = InternedKey::from_name("Person");
const InternedKey kSnapKnows = InternedKey::from_name("KNOWS");

// Returns an empty string when the file cannot be opened, since the iterator of a failed stream is
// at its end from the start.
std::string snap_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void snap_write(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}
// Changes the first match only. The assertion leaves just this helper, so when the text is absent
// the failure is recorded, the file stays as it was and the calling test runs on.
void snap_replace(const fs::path& p, const std::string& from, const std::string& to) {
  std::string text = snap_read(p);
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  snap_write(p, text);
}

// Overwrites little-endian u32 words of a file from word `at` on.
void snap_patch_words(const fs::path& p, std::size_t at, std::vector<std::uint32_t> words) {
  // The checked at() throws when a word lies past the end, so a patch can never lengthen the file.
  // Word 2 starts at byte 8, which in a file of 8-byte adjacency entries is entry 1.
  std::string bytes = snap_read(p);
  for (std::size_t i = 0; i < words.size(); ++i)
    for (int b = 0; b < 4; ++b) bytes.at(4 * (at + i) + b) = static_cast<char>(words[i] >> (8 * b));
  snap_write(p, bytes);
}

// Gives each test a freshly saved graph in a folder of its own, with one probe for errors at the
// open and one for errors during reads.
class DiskSnapshotLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tovlex_snaptest_XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so the template has to be a
    // mutable string and is copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Three people, edges 0 -> 1 -> 2 -> 0, written as a saved graph.
    DiskSections s;
    // The fields are type, row and a live flag; a flag of 0 marks a vacant slot.
    for (std::uint32_t i = 0; i < 3; ++i) s.node_slots.push(NodeSlot{kSnapPerson, i, 1});
    for (std::uint32_t i = 0; i < 3; ++i) s.endpoints.push(EdgeEndpoint{i, (i + 1) % 3, kSnapKnows});
    // Offsets hold one more item than there are nodes: node i owns entries offsets[i] up to, but
    // not including, offsets[i + 1]. Here that is one entry each.
    for (std::uint64_t o : {0, 1, 2, 3}) s.out_offsets.push(o);
    for (std::uint32_t i = 0; i < 3; ++i) s.out_edges.push(AdjacencyEntry{(i + 1) % 3, i});
    for (std::uint64_t o : {0, 1, 2, 3}) s.in_offsets.push(o);
    // An entry is the peer first, then the edge. Edge k starts at node k, so for an incoming entry
    // both numbers are the source: node 0 is reached from node 2 by edge 2.
    for (std::uint32_t i = 0; i < 3; ++i) s.in_edges.push(AdjacencyEntry{(i + 2) % 3, (i + 2) % 3});
    auto g = DiskGraph::from_sections(std::move(s), nullptr);
    g->write_full_segment(dir_, false);
    // A variable inherited from the caller's environment would otherwise put timing lines on
    // stderr and upset the test that expects none.
    unsetenv("TOVLEX_LOAD_TIMING");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Gives the message of a refused open, or an empty string when the open succeeds. Exceptions
  // other than EngineError pass through and fail the test.
  std::string load_error() {
    try {
      DiskGraph::load_snapshot(dir_);
    } catch (const EngineError& e) {
      return e.message();
    }
    return "";
  }

  // Opens the graph (which must succeed), then counts (`counting`) or walks every node's
  // relationships both ways.
  std::string walk_error(bool counting) {
    // Kept outside the try block, so damage already refused at the open escapes as an exception
    // instead of passing for a read error.
    auto [g, cache] = DiskGraph::load_snapshot(dir_);
    try {
      for (std::uint32_t i = 0; i < g->node_slot_capacity(); ++i) {
        if (!counting) {
          g->neighbors(i);
          continue;
        }
        // Both directions are counted because the damage may sit in the outgoing or in the
        // incoming sections, and one direction alone could miss it.
        for (Direction d : {Direction::Outgoing, Direction::Incoming}) {
          EdgeCountFilter f;
          f.direction = d;
          f.connection_type = kSnapKnows;
          g->edges_of_node_filtered(i, f, Deadline::none());
        }
      }
    } catch (const EngineError& e) {
      return e.message();
    }
    return "";
  }

  fs::path meta() const { return fs::path(dir_) / "disk_graph_meta.json"; }
  std::string dir_;
};

TEST_F(DiskSnapshotLoadTest, SavedGraphLoadsWithItsCountsAndWalks) {
  auto [g, cache] = DiskGraph::load_snapshot(dir_);
  EXPECT_EQ(g->node_count(), 3u);
  EXPECT_EQ(g->edge_count(), 3u);
  // Node 0 has the outgoing peer 1 followed by the incoming peer 2.
  EXPECT_EQ(g->neighbors(0), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(g->sealed_nodes_bound(), 3u);
  EXPECT_EQ(g->data_dir(), (fs::path(dir_) / "seg_000").string());
  // The decompression directory is private to the load and made only when needed.
  EXPECT_EQ(fs::path(cache).parent_path(), fs::path(dir_) / "_zst_cache");
  EXPECT_FALSE(fs::exists(cache));
  auto second = DiskGraph::load_snapshot(dir_);
  EXPECT_NE(second.second, cache);
}

// Each case applies one kind of damage to a fresh snapshot and looks for a fragment of the
// resulting message. Cases marked on_read must open successfully and fail only when walked or
// counted.
TEST_F(DiskSnapshotLoadTest, RefusalsNameTheFault) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& meta)> damage;
    const char* message;
    // Refused when the damaged record is read rather than at the open.
    bool on_read = false;
  };
  const std::vector<Case> cases = {
      {"format 4", [](auto&, auto& m) {
         snap_replace(m, "\"edge_properties_format\": 2", "\"edge_properties_format\": 4"); },
       "unsupported edge property format 4"},
      {"format 1", [](auto&, auto& m) {
         snap_replace(m, "\"edge_properties_format\": 2", "\"edge_properties_format\": 1"); },
       "disk graph snapshot uses the persistence encoding of tovlex releases before 0.14"},
      {"no codec version", [](auto&, auto& m) {
         snap_replace(m, "\"serde_codec_version\": 2,", ""); },
       "disk graph snapshot uses the persistence encoding"},
      {"cut core section", [](const fs::path& d, auto&) {
         // Three entries of 8 bytes need 24, so 12 bytes cut the section in the middle of entry 1.
         fs::resize_file(d / "seg_000" / "out_edges.bin", 12); },
       "File too small: 12 bytes for 3 elements of size 8"},
      {"missing core section", [](const fs::path& d, auto&) { fs::remove(d / "seg_000" / "in_edges.bin"); },
       "in_edges"},
      {"no segment", [](const fs::path& d, auto&) { fs::rename(d / "seg_000", d / "old"); },
       "csr_layout_version=1 but no seg_NNN/ directory found under"},
      {"count disagrees", [](auto&, auto& m) {
         snap_replace(m, "\"node_count\": 3", "\"node_count\": 2"); },
       "records 2 nodes"},
      {"relationship count beyond the records", [](auto&, auto& m) {
         snap_replace(m, "\"edge_count\": 3", "\"edge_count\": 4"); },
       "4 relationships and next index 3; the sections hold 3 live nodes and 3 relationship"},
      {"fewer live relationships than records, none removed", [](auto&, auto& m) {
         // Three relationship records remain while the metadata claims two live ones. That could
         // only agree if one had been removed, and none was.
         snap_replace(m, "\"edge_count\": 3", "\"edge_count\": 2"); },
       "none of them removed"},
      // The first damaged item of a section is named.
      {"adjacency entry beyond the graph", [](const fs::path& d, auto&) {
         // Words 2 to 5 are entries 1 and 2, which become (node 2, edge 9) and (node 9, edge 2).
         // Both are bad, and the message must name the earlier one.
         snap_patch_words(d / "seg_000" / "out_edges.bin", 2, {2, 9, 9, 2}); },
       "damaged disk graph out edges section: entry 1 names edge 9 and node 2", true},
      {"adjacency peer beyond the graph", [](const fs::path& d, auto&) {
         // Word 4 is the peer of entry 2; its edge stays 1 as saved, so only the node is out of
         // range.
         snap_patch_words(d / "seg_000" / "in_edges.bin", 4, {5, 1}); },
       "damaged disk graph in edges section: entry 2 names edge 1 and node 5", true},
      {"offsets going back", [](const fs::path& d, auto&) {
         // Offsets are 64-bit, so words 4 and 5 are offset 2. The list becomes 0, 1, 0, 3 and node
         // 1 runs from 1 back to 0.
         snap_patch_words(d / "seg_000" / "in_offsets.bin", 4, {0, 0}); },
       "damaged disk graph in offsets section: node 1 spans entries 1..0 of 3", true},
      {"offsets beyond the adjacency", [](const fs::path& d, auto&) {
         // Words 6 and 7 are the closing offset, which turns from 3 into 9, so the last node
         // reaches past the three entries.
         snap_patch_words(d / "seg_000" / "out_offsets.bin", 6, {9, 0}); },
       "damaged disk graph out offsets section: node 2 spans entries 2..9 of 3", true},
      // A walk answered from the saved type bytes reads no record; without them it reads
      // each one.
      {"endpoint beyond the graph", [](const fs::path& d, auto&) {
         // An endpoint record takes four words (source, target and a 64-bit type), so word 8 is
         // the source of edge 2, saved as 2 -> 0.
         snap_patch_words(d / "seg_000" / "edge_endpoints.bin", 8, {7});
         fs::remove(d / "seg_000" / "entry_types.bin"); },
       "damaged disk graph edge endpoints section: edge 2 joins nodes 7 and 0 of 3", true},
      {"overflow trailing byte", [](const fs::path& d, auto&) {
         binary_codec::Bytes payload = {0, 0, 7};
         auto packed = zstd_compress_frame(payload, 3);
         snap_write(d / "overflow_edges.bin.zst", std::string(packed.begin(), packed.end())); },
       "payload has 1 trailing bytes"},
      {"overflow not zstd", [](const fs::path& d, auto&) {
         snap_write(d / "overflow_edges.bin.zst", "plain"); },
       ""},
      {"overflow beyond the graph", [](const fs::path& d, auto&) {
         binary_codec::Bytes payload = {1, 0, 1, 1, 9, 0};  // node 0 -> (1, edge 9)
         auto packed = zstd_compress_frame(payload, 3);
         snap_write(d / "overflow_edges.bin.zst", std::string(packed.begin(), packed.end())); },
       "beyond the 3 node slots and 3 relationships"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the snapshot so that damage from the previous case does not carry over. dir_
    // changes here, so the paths given to the damage function must be taken afterwards.
    TearDown();
    SetUp();
    c.damage(fs::path(dir_), meta());
    if (!c.on_read) {
      const std::string err = load_error();
      EXPECT_FALSE(err.empty());
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
      continue;
    }
    // Walking and counting are separate ways of reading, and both must report the same fault. Each
    // pass opens the graph anew.
    for (bool counting : {false, true}) {
      const std::string err = walk_error(counting);
      EXPECT_NE(err.find(c.message), std::string::npos) << counting << ": " << err;
    }
  }
}

TEST_F(DiskSnapshotLoadTest, ManifestNeverFailsAndSetsTheSealedBound) {
  const fs::path manifest = fs::path(dir_) / "seg_manifest.json";
  // The metadata and the manifest both give 3 at first. Setting the metadata to 0 makes them
  // differ, so the 3 expected next can only come from the manifest.
  snap_replace(meta(), "\"sealed_nodes_bound\": 3", "\"sealed_nodes_bound\": 0");
  EXPECT_EQ(DiskGraph::load_snapshot(dir_).first->sealed_nodes_bound(), 3u);
  // Text of the wrong shape, text that does not parse and an empty segment list must all leave the
  // graph loadable, with a bound of 0.
  for (const char* text : {"[]", "not json", "{\"segments\": []}"}) {
    snap_write(manifest, text);
    EXPECT_EQ(DiskGraph::load_snapshot(dir_).first->sealed_nodes_bound(), 0u) << text;
  }
  fs::remove(manifest);
  EXPECT_EQ(DiskGraph::load_snapshot(dir_).first->sealed_nodes_bound(), 0u);
}

TEST_F(DiskSnapshotLoadTest, TimingLinesOnlyWithTheVariable) {
  ::testing::internal::CaptureStderr();
  DiskGraph::load_snapshot(dir_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  setenv("TOVLEX_LOAD_TIMING", "", 1);
  ::testing::internal::CaptureStderr();
  DiskGraph::load_snapshot(dir_);
  const std::string out = ::testing::internal::GetCapturedStderr();
  unsetenv("TOVLEX_LOAD_TIMING");
  std::vector<std::string> stages;
  // Collects the word after each "stage=": the 6 skips that marker and the name runs to the next
  // space. Stepping at by one keeps the next search from finding the same marker again.
  for (std::size_t at = 0; (at = out.find("stage=", at)) != std::string::npos; ++at)
    stages.push_back(out.substr(at + 6, out.find(' ', at) - at - 6));
  EXPECT_EQ(stages, (std::vector<std::string>{"dg.meta_parse", "dg.segment_csr",
                                              "dg.edge_properties", "dg.overflow_edges",
                                              "dg.segment_manifest"}));
}

// Writes the values' memory as it stands, so T must be trivially copyable and laid out in memory
// exactly as in the section file.
template <class T>
void snap_write_array(const fs::path& p, std::initializer_list<T> values) {
  std::vector<T> v(values);
  snap_write(p, std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)));
}

TEST_F(DiskSnapshotLoadTest, SeveralSegmentsMergeIntoOneGraph) {
  // seg_001 holds nodes 3 and 4 (local rows) and one edge 3 -> 4, its own edge 0.
  const fs::path seg = fs::path(dir_) / "seg_001";
  fs::create_directories(seg);
  // Rows in this segment's files are local, but the node numbers inside its records are those of
  // the whole graph: local row 0 is node 3, and its entry names peer 4.
  snap_write_array<NodeSlot>(seg / "node_slots.bin", {{kSnapPerson, 3, 1}, {kSnapPerson, 4, 1}});
  // Node 3 has one outgoing entry and node 4 has none; the incoming offsets below are the mirror
  // image.
  snap_write_array<std::uint64_t>(seg / "out_offsets.bin", {0, 1, 1});
  snap_write_array<AdjacencyEntry>(seg / "out_edges.bin", {{4, 0}});
  snap_write_array<std::uint64_t>(seg / "in_offsets.bin", {0, 0, 1});
  snap_write_array<AdjacencyEntry>(seg / "in_edges.bin", {{3, 0}});
  snap_write_array<EdgeEndpoint>(seg / "edge_endpoints.bin", {{3, 4, kSnapKnows}});
  snap_write_array<std::uint64_t>(seg / "conn_type_index_types.bin", {kSnapKnows.value});
  snap_write_array<std::uint64_t>(seg / "conn_type_index_offsets.bin", {0, 1});
  snap_write_array<std::uint32_t>(seg / "conn_type_index_sources.bin", {0});
  // The metadata must state the totals of both segments, 3 + 2 nodes and 3 + 1 edges, because the
  // open compares its counts with the sections.
  snap_replace(meta(), "\"node_count\": 3", "\"node_count\": 5");
  snap_replace(meta(), "\"edge_count\": 3", "\"edge_count\": 4");
  snap_replace(meta(), "\"next_edge_idx\": 3", "\"next_edge_idx\": 4");
  auto [g, cache] = DiskGraph::load_snapshot(dir_);
  EXPECT_EQ(g->node_count(), 5u);
  EXPECT_EQ(g->edge_count(), 4u);
  EXPECT_EQ(g->neighbors(0), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(g->neighbors(3), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(g->neighbors(4), (std::vector<std::uint32_t>{3}));
  // The second segment's edge 0 comes after the three edges of seg_000 and so becomes edge 3 of
  // the merged graph.
  EXPECT_EQ(g->edge_endpoint(3).source, 3u);
  // seg_000 was written without a connection-type index; seg_001's local row 0 is node 3.
  const std::span<const std::uint32_t> sources = g->sources_of_type(kSnapKnows);
  EXPECT_EQ(std::vector<std::uint32_t>(sources.begin(), sources.end()),
            (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(g->data_dir(), (fs::path(dir_) / "seg_000").string());

  // A segment whose offsets point outside its entries is refused, not read.
  snap_write_array<std::uint64_t>(seg / "out_offsets.bin", {0, 9, 9});
  EXPECT_NE(load_error().find("damaged disk graph segment"), std::string::npos) << load_error();
}

}  // namespace disk_snapshot_load_test
}  // namespace tovlex

namespace tovlex {
namespace disk_snapshot_load_test {

// The open counts the live slots per type in chunks read from the file: the counts and highest
// rows of runs that cross a chunk boundary add up, vacant slots count for no type, and only a
// graph whose every slot is live and of one type has a sole node type.
TEST_F(DiskSnapshotLoadTest, OpenCountsTheLiveSlotsOfEachType) {
  const InternedKey place = InternedKey::from_name("Place");
  struct Case {
    const char* name;
    std::vector<NodeSlot> slots;
    std::vector<DiskSlotTypeCount> want;  // in order of first appearance
    bool sole;
  };
  // 300,000 slots (the chunks hold 262,144): people, then places with a person every seventh
  // slot; the last slot (a person's) is vacant, so its row is no type's bound.
  std::vector<NodeSlot> many;
  // The expected totals are built up slot by slot, independently of the loader: a type, its live
  // slots and its row bound.
  DiskSlotTypeCount people{kSnapPerson, 0, 0}, places{place, 0, 0};
  for (std::uint32_t i = 0; i < 300'000; ++i) {
    const bool person = i < 200'000 || i % 7 == 0;
    const bool live = i != 299'999;
    many.push_back(NodeSlot{person ? kSnapPerson : place, i, live ? 1u : 0u});
    DiskSlotTypeCount& t = person ? people : places;
    // The bound is one past the highest live row. The last live person is at row 299,992 and the
    // last place at 299,998, giving bounds 299,993 and 299,999; the live counts are 214,285 and
    // 85,714.
    if (live) t = {t.type, t.live + 1, std::uint64_t{i} + 1};
  }
  // 299,999 is a multiple of 7, so the vacant last slot is indeed a person's, as the expected
  // people count relies on.
  ASSERT_EQ(many[299'999].node_type, kSnapPerson);
  const std::vector<Case> cases = {
      {"one type", {{kSnapPerson, 4, 1}, {kSnapPerson, 0, 1}, {kSnapPerson, 1, 1}},
       {{kSnapPerson, 3, 5}}, true},
      {"a vacant slot", {{kSnapPerson, 0, 1}, {kSnapPerson, 7, 0}, {kSnapPerson, 1, 1}},
       {{kSnapPerson, 2, 2}}, false},
      {"two types", {{place, 2, 1}, {kSnapPerson, 0, 1}, {place, 0, 1}},
       {{place, 2, 3}, {kSnapPerson, 1, 1}}, false},
      {"runs across chunks", many, {people, places}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Only the node slots are replaced. The adjacency still describes three nodes, so this test
    // reads counts and never walks the graph.
    snap_write(fs::path(dir_) / "seg_000" / "node_slots.bin",
               std::string(reinterpret_cast<const char*>(c.slots.data()),
                                  c.slots.size() * sizeof(NodeSlot)));
    std::uint64_t live = 0;
    for (const DiskSlotTypeCount& t : c.want) live += t.live;
    // The recorded node count covers live slots only, while node_slots_len below counts vacant
    // ones too. For "a vacant slot" they are 2 and 3.
    snap_replace(meta(), "\"node_count\": 3", fmt::format("\"node_count\": {}", live));
    snap_replace(meta(), "\"node_slots_len\": 3",
                 fmt::format("\"node_slots_len\": {}", c.slots.size()));
    auto [g, cache] = DiskGraph::load_snapshot(dir_);
    const DiskSections& s = g->sections();
    ASSERT_TRUE(s.slot_types_known);
    // Must stop the test on a mismatch, since the loop below indexes slot_types by the expected
    // size.
    ASSERT_EQ(s.slot_types.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(s.slot_types[i].type, c.want[i].type) << i;
      EXPECT_EQ(s.slot_types[i].live, c.want[i].live) << i;
      EXPECT_EQ(s.slot_types[i].row_bound, c.want[i].row_bound) << i;
    }
    EXPECT_EQ(g->node_count(), live);
    // "a vacant slot" holds people only and still has no sole type, because one of its slots is
    // not live.
    EXPECT_EQ(s.sole_node_type.has_value(), c.sole);
  }
}

// The connection-type index is a derived file read in place: offsets that run back or past its
// sources are refused when read, never sliced.
TEST_F(DiskSnapshotLoadTest, ConnectionTypeIndexOffsetsAreCheckedWhenRead) {
  const fs::path seg = fs::path(dir_) / "seg_000";
  struct Case {
    const char* name;
    std::vector<std::uint64_t> offsets;
    const char* message;  // empty: read as the sources
  };
  // One type needs two offsets, its start and its end in the sources. The bad cases run past the
  // three sources, run backwards, or lack the end.
  const std::vector<Case> cases = {
      {"sound", {0, 3}, ""},
      {"past the sources", {0, 9}, "type 0 spans sources 0..9 of 3"},
      {"running back", {2, 1}, "type 0 spans sources 2..1 of 3"},
      {"too few offsets", {0}, "1 offsets for 1 types"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three index files are rewritten for each case, so the fixture needs no reset between
    // cases.
    snap_write_array<std::uint64_t>(seg / "conn_type_index_types.bin", {kSnapKnows.value});
    snap_write_array<std::uint32_t>(seg / "conn_type_index_sources.bin", {0, 1, 2});
    snap_write(seg / "conn_type_index_offsets.bin",
               std::string(reinterpret_cast<const char*>(c.offsets.data()), 8 * c.offsets.size()));
    // The open must succeed even with bad offsets; the refusal is expected only from
    // sources_of_type.
    auto [g, cache] = DiskGraph::load_snapshot(dir_);
    if (*c.message == '\0') {
      const std::span<const std::uint32_t> sources = g->sources_of_type(kSnapKnows);
      EXPECT_EQ(std::vector<std::uint32_t>(sources.begin(), sources.end()),
                (std::vector<std::uint32_t>{0, 1, 2}));
      continue;
    }
    try {
      g->sources_of_type(kSnapKnows);
      ADD_FAILURE() << "read";
    } catch (const EngineError& e) {
      EXPECT_NE(e.message().find("damaged disk graph connection-type index section: "),
                std::string::npos) << e.message();
      EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
    }
  }
}

}  // namespace disk_snapshot_load_test
}  // namespace tovlex

namespace tovlex {
namespace disk_snapshot_load_test {

// An opened graph's adjacency is read point by point until walks have read a share of its rows,
// then with read-ahead again; the answers are the same either side of the switch.
TEST(DiskSnapshotPointReads, WalksAnswerAlikeBeforeAndAfterTheSwitch) {
  std::string tmpl = (fs::temp_directory_path() / "tovlex_snapreads_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  // A ring of 5000 people, each knowing the next.
  constexpr std::uint32_t n = 5000;
  // The same layout as the fixture's three-node ring, at a size where the walks below read enough
  // rows to bring about the switch.
  DiskSections s;
  for (std::uint32_t i = 0; i < n; ++i) s.node_slots.push(NodeSlot{kSnapPerson, i, 1});
  for (std::uint32_t i = 0; i < n; ++i) s.endpoints.push(EdgeEndpoint{i, (i + 1) % n, kSnapKnows});
  for (std::uint64_t i = 0; i <= n; ++i) s.out_offsets.push(i);
  for (std::uint32_t i = 0; i < n; ++i) s.out_edges.push(AdjacencyEntry{(i + 1) % n, i});
  for (std::uint64_t i = 0; i <= n; ++i) s.in_offsets.push(i);
  // Adding n before subtracting keeps the unsigned arithmetic from wrapping: for node 0 it gives
  // 4999, whereas 0 - 1 would wrap to 4294967295 and leave 2295.
  for (std::uint32_t i = 0; i < n; ++i) s.in_edges.push(AdjacencyEntry{(i + n - 1) % n, (i + n - 1) % n});
  DiskGraph::from_sections(std::move(s), nullptr)->write_full_segment(dir.string(), false);
  auto [g, cache] = DiskGraph::load_snapshot(dir.string());
  // A borrowed pointer into the graph's sections, valid only while g lives. It is kept so that the
  // same object can be asked before and after the walks.
  const DiskRandomReads* reads = g->sections().random_reads.get();
  ASSERT_NE(reads, nullptr);
  // With this false before the loop and true after it, the switch must happen during the walks, so
  // the per-node checks cover both ways of reading.
  EXPECT_FALSE(reads->normal());
  EdgeCountFilter f;
  f.direction = Direction::Outgoing;
  f.connection_type = kSnapKnows;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Both readers: the walk of a node and the count of its edges.
    const std::vector<std::uint32_t> peers = g->neighbors(i);
    EXPECT_EQ(peers, (std::vector<std::uint32_t>{(i + 1) % n, (i + n - 1) % n})) << i;
    total += g->edges_of_node_filtered(i, f, Deadline::none());
  }
  // Each node has exactly one outgoing edge, so the counts add up to n only if none was lost or
  // doubled around the switch.
  EXPECT_EQ(total, n);
  EXPECT_TRUE(reads->normal());
  fs::remove_all(dir);
}

}  // namespace disk_snapshot_load_test
}  // namespace tovlex
