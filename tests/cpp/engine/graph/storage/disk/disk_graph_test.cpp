#include "engine/graph/storage/disk/disk_graph.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/storage/graph_backend.h"
#include "engine/util/error.h"

namespace tovlex {
namespace disk_graph_test {

namespace fs = std::filesystem;

const InternedKey kPerson = InternedKey::from_name("Person");
const InternedKey kKnows = InternedKey::from_name("KNOWS");
const InternedKey kLikes = InternedKey::from_name("LIKES");
const InternedKey kWeight = InternedKey::from_name("weight");

class DiskGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tovlex_disktest_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Hand-built sections: nodes 0..3 (slot 2 free), edges
  //   0: 0 -KNOWS-> 1, 1: 0 -LIKES-> 3, 2: 1 -KNOWS-> 3, 3: vacant, 4: 3 -KNOWS-> 3 (self loop)
  // with a vacant adjacency entry in node 0's out range.
  static DiskSections sections() {
    DiskSections s;
    for (NodeSlot slot : {NodeSlot{kPerson, 0, 1}, NodeSlot{kPerson, 1, 1}, NodeSlot{},
                          NodeSlot{kPerson, 3, 1}})
      s.node_slots.push(slot);
    for (EdgeEndpoint ep : {EdgeEndpoint{0, 1, kKnows}, EdgeEndpoint{0, 3, kLikes},
                            EdgeEndpoint{1, 3, kKnows}, EdgeEndpoint{}, EdgeEndpoint{3, 3, kKnows}})
      s.endpoints.push(ep);
    for (std::uint64_t o : {0, 3, 4, 4, 5}) s.out_offsets.push(o);
    for (AdjacencyEntry a : {AdjacencyEntry{1, 0}, AdjacencyEntry{0, kNoIndex},
                             AdjacencyEntry{3, 1}, AdjacencyEntry{3, 2}, AdjacencyEntry{3, 4}})
      s.out_edges.push(a);
    for (std::uint64_t o : {0, 0, 1, 1, 4}) s.in_offsets.push(o);
    for (AdjacencyEntry a : {AdjacencyEntry{0, 0}, AdjacencyEntry{0, 1}, AdjacencyEntry{1, 2},
                             AdjacencyEntry{3, 4}})
      s.in_edges.push(a);
    return s;
  }

  static std::vector<std::uint32_t> walk(const DiskGraph& g, std::uint32_t node, Direction d,
                                         std::optional<InternedKey> type = std::nullopt) {
    std::vector<std::uint32_t> out;
    EdgeCursor::DiskStep step = g.edge_iter_typed(node, d, type);
    while (auto ref = step()) out.push_back(ref->edge);
    return out;
  }

  std::string dir_;
};

TEST_F(DiskGraphTest, SlotsReadThroughOverridesAndAppendedSlots) {
  auto g = DiskGraph::from_sections(sections(), nullptr);
  EXPECT_EQ(g->node_count(), 3u);
  EXPECT_EQ(g->node_slot_capacity(), 4u);
  // Past the end and a free slot read as free.
  EXPECT_FALSE(g->node_slot(4).live());
  EXPECT_EQ(g->node_slot(4).node_type, InternedKey());
  EXPECT_FALSE(g->node_slot(2).live());
  // An override wins over the mapped slot, which keeps the old value.
  g->set_node_slot(1, NodeSlot{kPerson, 77, 1});
  EXPECT_EQ(g->node_slot(1).row, 77u);
  EXPECT_EQ(g->sections().node_slots.get(1).row, 1u);
  // A removed node's index is reused last in, first out; new nodes append after that.
  ASSERT_TRUE(g->remove_node(0).has_value());
  ASSERT_TRUE(g->remove_node(3).has_value());
  EXPECT_FALSE(g->remove_node(3).has_value());
  EXPECT_EQ(g->node_count(), 1u);
  EXPECT_EQ(g->add_node(NodeData::columnar(kPerson, 9)), 3u);
  EXPECT_EQ(g->add_node(NodeData::columnar(kPerson, 10)), 0u);
  EXPECT_EQ(g->add_node(NodeData::columnar(kPerson, 11)), 4u);
  EXPECT_EQ(g->node_slot(4).row, 11u);
  EXPECT_EQ(g->node_count(), 4u);
}

TEST_F(DiskGraphTest, EdgeWalksSkipVacantAndRemovedEntries) {
  auto g = DiskGraph::from_sections(sections(), nullptr);
  EXPECT_EQ(g->edge_count(), 4u);
  EXPECT_EQ(g->next_edge_index(), 5u);
  struct Case {
    const char* what;
    std::uint32_t node;
    Direction dir;
    std::optional<InternedKey> type;
    std::vector<std::uint32_t> edges;
  };
  const Case cases[] = {
      {"out of 0, vacant entry skipped", 0, Direction::Outgoing, std::nullopt, {0, 1}},
      {"typed out of 0", 0, Direction::Outgoing, kLikes, {1}},
      {"in of 3", 3, Direction::Incoming, std::nullopt, {1, 2, 4}},
      {"free node", 2, Direction::Outgoing, std::nullopt, {}},
      {"past the offsets", 9, Direction::Outgoing, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(walk(*g, c.node, c.dir, c.type), c.edges);
  }
  // Removing a CSR edge hides it from walks, neighbours, counts and endpoint reads although
  // the mapped record still holds it.
  ASSERT_TRUE(g->remove_edge(2).has_value());
  EXPECT_FALSE(g->remove_edge(2).has_value());
  EXPECT_FALSE(g->remove_edge(3).has_value());  // vacant in the section
  EXPECT_TRUE(g->edge_endpoint(2).tombstone());
  EXPECT_FALSE(g->sections().endpoints.get(2).tombstone());
  EXPECT_EQ(walk(*g, 3, Direction::Incoming), (std::vector<std::uint32_t>{1, 4}));
  std::vector<std::uint32_t> peers = g->neighbors(1);
  EXPECT_EQ(peers, (std::vector<std::uint32_t>{0}));
  // The whole-graph counts leave the removed edge out too.
  auto targets = g->count_type_targets();
  EXPECT_EQ((targets[{kKnows.value, 3}]), 1u);  // only the self loop is left
  EXPECT_EQ((targets[{kLikes.value, 3}]), 1u);
  EXPECT_EQ((targets[{kKnows.value, 1}]), 1u);
  auto triples = g->count_type_triples();
  EXPECT_EQ((triples[{kPerson, kKnows, kPerson}]), 2u);
  EXPECT_EQ((triples[{kPerson, kLikes, kPerson}]), 1u);
  // The typed scan stops when asked and skips the removed and the vacant entries.
  std::vector<std::uint32_t> seen;
  EXPECT_TRUE(g->for_each_edge_of_type(0, kKnows, [&](std::uint32_t e, std::uint32_t) {
    seen.push_back(e);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0}));
  EXPECT_FALSE(g->for_each_edge_of_type(3, kKnows, [](std::uint32_t, std::uint32_t) { return false; }));
  EXPECT_TRUE(g->for_each_edge_of_type(1, kKnows, [](std::uint32_t, std::uint32_t) { return false; }));
  EdgeCountFilter all;
  all.direction = Direction::Outgoing;
  EXPECT_EQ(g->edges_of_node_filtered(1, all, Deadline::none()), 0u);
  EXPECT_EQ(g->edge_count(), 3u);
}

// The first typed walk learns every entry's type in one pass; an entry or record that points
// outside the sections is still refused only by a walk that reads it, naming its section, and
// the other nodes' walks answer as before.
TEST_F(DiskGraphTest, TypedWalksRefuseADamagedEntryOnlyWhereTheyReadIt) {
  struct Case {
    const char* what;
    std::function<void(DiskSections&)> damage;
    std::uint32_t node;
    Direction dir;
    const char* message;
  };
  const Case cases[] = {
      {"out entry naming a relationship past the records",
       [](DiskSections& s) { s.out_edges.set(3, AdjacencyEntry{3, 9}); }, 1, Direction::Outgoing,
       "damaged disk graph out edges section: entry 3 names edge 9 and node 3"},
      {"in entry naming a node past the slots",
       [](DiskSections& s) { s.in_edges.set(1, AdjacencyEntry{7, 1}); }, 3, Direction::Incoming,
       "damaged disk graph in edges section: entry 1 names edge 1 and node 7"},
      {"record joining a node past the slots",
       [](DiskSections& s) { s.endpoints.set(2, EdgeEndpoint{1, 8, kKnows}); }, 1,
       Direction::Outgoing, "damaged disk graph edge endpoints section: edge 2 joins nodes 1 and 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiskSections s = sections();
    c.damage(s);
    auto g = DiskGraph::from_saved_sections(std::move(s), nullptr, 4, true);
    EXPECT_EQ(walk(*g, 0, Direction::Outgoing, kLikes), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(walk(*g, 0, Direction::Outgoing, kKnows), (std::vector<std::uint32_t>{0}));
    for (std::optional<InternedKey> type : {std::optional<InternedKey>(kKnows),
                                            std::optional<InternedKey>(kLikes),
                                            std::optional<InternedKey>()}) {
      try {
        walk(*g, c.node, c.dir, type);
        ADD_FAILURE() << "not refused";
      } catch (const EngineError& e) {
        EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
      }
    }
  }
}

TEST_F(DiskGraphTest, OverflowEdgesAndCounts) {
  auto g = DiskGraph::from_sections(sections(), nullptr);
  const std::uint32_t fresh = g->add_node(NodeData::columnar(kPerson, 4));
  const std::uint32_t e1 = g->add_edge(fresh, 0, EdgeData(kKnows));
  const std::uint32_t e2 = g->add_edge(0, fresh, EdgeData(kLikes));
  EXPECT_EQ(e1, 5u);
  EXPECT_EQ(e2, 6u);
  // A node added after the build has only overflow edges; an old node lists CSR then overflow.
  EXPECT_EQ(walk(*g, fresh, Direction::Outgoing), (std::vector<std::uint32_t>{e1}));
  EXPECT_EQ(walk(*g, 0, Direction::Outgoing), (std::vector<std::uint32_t>{0, 1, e2}));
  EXPECT_EQ(walk(*g, 0, Direction::Outgoing, kLikes), (std::vector<std::uint32_t>{1, e2}));

  struct Case {
    const char* what;
    std::uint32_t node;
    EdgeCountFilter f;
    std::uint64_t count;
  };
  EdgeCountFilter out{Direction::Outgoing, std::nullopt, std::nullopt, false};
  EdgeCountFilter out_knows{Direction::Outgoing, kKnows, std::nullopt, false};
  EdgeCountFilter in_no_loops{Direction::Incoming, std::nullopt, std::nullopt, true};
  EdgeCountFilter in_person{Direction::Incoming, std::nullopt, kPerson, false};
  const Case cases[] = {
      {"all out of 0 (vacant entry not counted)", 0, out, 3},
      {"KNOWS out of 0", 0, out_knows, 1},
      {"in of 3 without the self loop", 3, in_no_loops, 2},
      {"in of 3 from Person peers", 3, in_person, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(g->edges_of_node_filtered(c.node, c.f, Deadline::none()), c.count);
  }
  // Removing a node takes its edges once, the self loop included.
  const std::uint64_t edges_before = g->edge_count();
  ASSERT_TRUE(g->remove_node(3).has_value());
  EXPECT_EQ(g->edge_count(), edges_before - 3);
  EXPECT_EQ(g->node_count(), 3u);
  for (const auto& [triple, n] : g->count_type_triples()) EXPECT_NE(triple.target_type, InternedKey());
  std::uint64_t total = 0;
  for (const auto& [triple, n] : g->count_type_triples()) total += n;
  EXPECT_EQ(total, g->edge_count());
}

TEST_F(DiskGraphTest, EdgePropertiesThroughOverlayAndPendingWrites) {
  EdgePropertyStoreWriter w(dir_);
  w.append(1, EdgeProperties{{kWeight, Value::int64(7)}});
  auto g = DiskGraph::from_sections(sections(), w.finish(5));
  EXPECT_TRUE(g->edge_property_list(0).empty());
  ASSERT_EQ(g->edge_property_list(1).size(), 1u);
  EXPECT_EQ(g->edge_property_list(1)[0].second, Value::int64(7));
  // A write through the mutable record is seen by reads at once, and kept when applied.
  EdgeData* d = g->edge_data_mut(1);
  ASSERT_NE(d, nullptr);
  d->properties[0].second = Value::int64(8);
  EXPECT_EQ(g->edge_property_list(1)[0].second, Value::int64(8));
  g->apply_pending_writes();
  EXPECT_EQ(g->edge_property_list(1)[0].second, Value::int64(8));
  // Clearing a persisted edge's properties hides the persisted record.
  g->edge_data_mut(1)->properties.clear();
  g->apply_pending_writes();
  EXPECT_TRUE(g->edge_property_list(1).empty());
  EXPECT_EQ(g->edge_data_mut(3), nullptr);  // vacant
  // A copy made with writes pending holds them; later writes on either side stay there.
  g->edge_data_mut(0)->properties.emplace_back(kWeight, Value::int64(1));
  auto copy = g->clone();
  EXPECT_EQ(copy->edge_property_list(0).size(), 1u);
  g->remove_edge(0);
  copy->edge_data_mut(4)->properties.emplace_back(kWeight, Value::int64(4));
  copy->apply_pending_writes();
  EXPECT_TRUE(copy->edge_live(0));
  EXPECT_TRUE(g->edge_property_list(4).empty());
}

TEST_F(DiskGraphTest, PinnedRecordsLiveAsLongAsTheirScope) {
  auto g = DiskGraph::from_sections(sections(), nullptr);
  // With no scope open, records pinned now are dropped when the next scope opens.
  g->pin_edge_properties(EdgeData(kKnows));
  EXPECT_EQ(g->pinned_record_count(), 1u);
  {
    std::shared_ptr<void> outer = g->pin_guard();
    EXPECT_EQ(g->pinned_record_count(), 0u);
    const EdgeData& kept = g->edge_properties(0);
    {
      std::shared_ptr<void> inner = g->pin_guard();
      g->edge_properties(1);
      EXPECT_EQ(g->pinned_record_count(), 2u);
    }
    // The inner scope was not the oldest: nothing is freed while the outer one is open.
    EXPECT_EQ(g->pinned_record_count(), 2u);
    // Applying pending writes must not free what an open scope still references.
    g->edge_data_mut(0)->properties.emplace_back(kWeight, Value::int64(3));
    g->apply_pending_writes();
    EXPECT_EQ(kept.connection_type, kKnows);
    EXPECT_EQ(g->pinned_record_count(), 2u);
  }
  EXPECT_EQ(g->pinned_record_count(), 0u);
  // Closing the oldest of two scopes frees what only it could see.
  std::shared_ptr<void> first = g->pin_guard();
  g->edge_properties(0);
  std::shared_ptr<void> second = g->pin_guard();
  g->edge_properties(1);
  first.reset();
  EXPECT_EQ(g->pinned_record_count(), 1u);
  second.reset();
  EXPECT_EQ(g->pinned_record_count(), 0u);
}

TEST_F(DiskGraphTest, DamagedSectionsAreRefused) {
  struct Case {
    const char* what;
    void (*damage)(DiskSections&);
  };
  const Case cases[] = {
      {"offset past the adjacency", [](DiskSections& s) { s.out_offsets.set(4, 99); }},
      {"offsets going backwards", [](DiskSections& s) { s.in_offsets.set(2, 0); s.in_offsets.set(1, 1); }},
      {"entry naming a missing edge", [](DiskSections& s) { s.in_edges.set(0, {0, 40}); }},
      {"entry naming a missing node", [](DiskSections& s) { s.out_edges.set(0, {40, 0}); }},
      {"endpoint naming a missing node", [](DiskSections& s) { s.endpoints.set(0, {0, 40, kKnows}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiskSections s = sections();
    c.damage(s);
    EXPECT_THROW(DiskGraph::from_sections(std::move(s), nullptr), EngineError);
  }
}

TEST_F(DiskGraphTest, DamagedPropertyFilesAreRefusedNamingTheFile) {
  const std::string offsets = (fs::path(dir_) / kDiskEdgePropOffsetsFile).string();
  const std::string heap = (fs::path(dir_) / kDiskEdgePropHeapFile).string();
  auto write = [](const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  auto u64s = [](std::vector<std::uint64_t> v) {
    std::vector<std::uint8_t> out(v.size() * 8);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  };
  auto message_of = [&]() -> std::string {
    try {
      auto store = open_edge_property_files(dir_);
      if (store) store->read(0);
    } catch (const EngineError& e) {
      return e.what();
    }
    return "";
  };
  std::vector<std::uint8_t> good;
  disk_encode_property_list(EdgeProperties{{kWeight, Value::int64(5)}}, good);

  // Offsets that run past the heap, go backwards, or are cut mid-value.
  write(heap, good);
  write(offsets, u64s({0, good.size() + 10}));
  EXPECT_NE(message_of().find(offsets), std::string::npos);
  write(offsets, u64s({0, 3, 1, good.size()}));
  EXPECT_NE(message_of().find(offsets), std::string::npos);
  write(offsets, std::vector<std::uint8_t>(12, 0));
  EXPECT_NE(message_of().find(offsets), std::string::npos);
  // A record that does not decode (a cut value, trailing bytes) is refused naming the heap,
  // never read as a relationship without properties.
  std::vector<std::uint8_t> cut(good.begin(), good.end() - 1);
  write(heap, cut);
  write(offsets, u64s({0, cut.size()}));
  EXPECT_NE(message_of().find(heap), std::string::npos);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  write(heap, trailing);
  write(offsets, u64s({0, trailing.size()}));
  EXPECT_NE(message_of().find(heap), std::string::npos);
  // The intact pair reads back.
  write(heap, good);
  write(offsets, u64s({0, good.size()}));
  EXPECT_EQ(message_of(), "");
  EXPECT_EQ(open_edge_property_files(dir_)->read(0)[0].second, Value::int64(5));
}

TEST_F(DiskGraphTest, ConversionKeepsNodesAndRenumbersLiveEdges) {
  MemoryGraph m;
  for (std::uint32_t k = 0; k < 5; ++k) m.add_node(NodeData::columnar(kPerson, k));
  const std::uint32_t dead = m.add_edge(0, 1, EdgeData(kKnows, EdgeProperties{{kWeight, Value::int64(1)}}));
  m.add_edge(1, 2, EdgeData(kKnows, EdgeProperties{{kWeight, Value::int64(2)}}));
  m.add_edge(2, 2, EdgeData(kLikes));
  m.add_edge(3, 1, EdgeData(kLikes, EdgeProperties{{kWeight, Value::int64(4)}}));
  m.remove_edge(dead);
  m.remove_node(4);
  auto g = DiskGraph::bootstrap_csr(m, dir_);
  EXPECT_EQ(g->node_slot_capacity(), 4u);  // the trailing removed node gets no slot
  EXPECT_EQ(g->node_count(), 4u);
  EXPECT_EQ(g->edge_count(), 3u);
  EXPECT_EQ(g->next_edge_index(), 3u);
  EXPECT_EQ(g->edge_endpoint(0).source, 1u);
  EXPECT_EQ(g->edge_property_list(0)[0].second, Value::int64(2));
  EXPECT_TRUE(g->edge_property_list(1).empty());
  EXPECT_EQ(g->edge_property_list(2)[0].second, Value::int64(4));
  EXPECT_EQ(walk(*g, 1, Direction::Incoming), (std::vector<std::uint32_t>{2}));
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "seg_000" / kDiskOutEdgesFile));
  EXPECT_TRUE(g->mode_info().first);
}

TEST_F(DiskGraphTest, ReleasingTheWriterLeaseLeavesALineAndUnlocks) {
  const std::string lock_path = (fs::path(dir_) / ".tovlex.lock").string();
  auto registry = std::make_shared<DiskWriterRegistry>();
  DiskWriterRegistry::acquire(registry, dir_).reset();
  std::ifstream in(lock_path);
  std::string pid_line, released;
  std::getline(in, pid_line);
  std::getline(in, released);
  EXPECT_EQ(pid_line, "pid=" + std::to_string(::getpid()));
  EXPECT_TRUE(released.starts_with("released=") && released.ends_with("Z")) << released;

  // A lock file removed meanwhile is not created again by the release.
  auto lease = DiskWriterRegistry::acquire(std::make_shared<DiskWriterRegistry>(), dir_);
  fs::remove(lock_path);
  lease.reset();
  EXPECT_FALSE(fs::exists(lock_path));
}

}  // namespace disk_graph_test
}  // namespace tovlex

namespace tovlex {
namespace disk_graph_test {

TEST_F(DiskGraphTest, WriterLeaseIsExclusiveSharedByCopiesAndNeverFollowsALink) {
  MemoryGraph m;
  m.add_node(NodeData::columnar(kPerson, 0));
  auto g = DiskGraph::bootstrap_csr(m, dir_);
  g->ensure_working_dir();
  ASSERT_TRUE(g->lease());
  std::ifstream stamp(fs::path(dir_) / ".tovlex.lock");
  std::string line;
  std::getline(stamp, line);
  EXPECT_EQ(line, "pid=" + std::to_string(::getpid()));
  ASSERT_TRUE(g->working_dir());
  EXPECT_TRUE(fs::is_directory(g->working_dir()->seg));

  // A copy of the graph shares the lease through the registry, with a working directory of
  // its own; another registry on the same directory is refused.
  auto copy = g->clone();
  EXPECT_EQ(copy->lease().get(), g->lease().get());
  EXPECT_FALSE(copy->working_dir());
  copy->ensure_working_dir();
  EXPECT_EQ(copy->lease().get(), g->lease().get());
  EXPECT_NE(copy->working_dir()->root, g->working_dir()->root);
  auto other = std::make_shared<DiskWriterRegistry>();
  try {
    DiskWriterRegistry::acquire(other, dir_);
    FAIL() << "a second writer got the lease";
  } catch (const EngineError& e) {
    EXPECT_NE(std::string(e.what()).find("already has an active writer"), std::string::npos);
  }

  // Once ownership ends, the next change detaches the graph into a private copy directory.
  const std::string old_root = g->working_dir()->root;
  g->registry()->end_ownership();
  EXPECT_THROW(DiskWriterRegistry::acquire(g->registry(), dir_), EngineError);
  g->ensure_working_dir();
  EXPECT_NE(g->graph_dir(), dir_);
  EXPECT_EQ(fs::status(g->graph_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(fs::path(g->graph_dir()) / ".tovlex.lock"));
  EXPECT_TRUE(fs::exists(old_root));  // kept while the graph may still map files there
  const std::string copy_dir = g->graph_dir();
  g.reset();
  copy.reset();
  EXPECT_FALSE(fs::exists(copy_dir));

  // A lock file that is a symbolic link is never opened.
  const std::string linked = (fs::path(dir_) / "linked").string();
  fs::create_directories(linked);
  const std::string victim = (fs::path(dir_) / "victim").string();
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, fs::path(linked) / ".tovlex.lock");
  EXPECT_THROW(DiskWriterRegistry::acquire(std::make_shared<DiskWriterRegistry>(), linked),
               EngineError);
  std::ifstream kept(victim);
  std::getline(kept, line);
  EXPECT_EQ(line, "keep");
}

}  // namespace disk_graph_test
}  // namespace tovlex

namespace tovlex {
namespace disk_graph_test {

// Everything a reader can see of the graph, as text.
std::string disk_state(const DiskGraph& g) {
  std::string out = "nodes " + std::to_string(g.node_count()) + " edges " +
                    std::to_string(g.edge_count()) + " next " +
                    std::to_string(g.next_edge_index()) + "\n";
  for (std::uint32_t i = 0; i < g.node_slot_capacity() + 1; ++i) {
    const NodeSlot s = g.node_slot(i);
    out += "slot " + std::to_string(i) + " " + std::to_string(s.row) + " " +
           std::to_string(s.flags) + "\n";
    for (Direction d : {Direction::Outgoing, Direction::Incoming}) {
      EdgeCursor::DiskStep step = g.edge_iter(i, d);
      while (auto r = step()) {
        out += " e" + std::to_string(r->edge) + " " + std::to_string(r->source) + ">" +
               std::to_string(r->target);
        for (const auto& [k, v] : g.edge_property_list(r->edge)) out += " " + v.to_display_string();
      }
      out += "\n";
    }
  }
  return out;
}

TEST_F(DiskGraphTest, RolledBackStatementLeavesTheGraphAsItWas) {
  EdgePropertyStoreWriter w(dir_);
  w.append(0, EdgeProperties{{kWeight, Value::int64(10)}});
  auto g = DiskGraph::from_sections(sections(), w.finish(5));
  // Changes made before the statement stay.
  g->add_edge(1, 0, EdgeData(kLikes, EdgeProperties{{kWeight, Value::int64(5)}}));
  EXPECT_FALSE(g->remove_node(2).has_value());  // a free slot
  g->edge_data_mut(4)->properties.emplace_back(kWeight, Value::int64(44));
  const std::uint32_t kept = g->add_node(NodeData::columnar(kPerson, 20));
  ASSERT_TRUE(g->remove_edge(1).has_value());

  struct Case {
    const char* what;
    void (*change)(DiskGraph&);
  };
  const Case cases[] = {
      {"nodes added, one into a freed slot",
       [](DiskGraph& d) {
         d.remove_node(0);
         d.add_node(NodeData::columnar(kPerson, 30));
         d.add_node(NodeData::columnar(kPerson, 31));
       }},
      {"relationships added and removed",
       [](DiskGraph& d) {
         const std::uint32_t e = d.add_edge(3, 0, EdgeData(kKnows));
         d.add_edge(0, 0, EdgeData(kKnows, EdgeProperties{{kWeight, Value::int64(1)}}));
         d.remove_edge(e);
         d.remove_edge(0);
         d.remove_edge(5);
       }},
      {"properties set, cleared and left pending",
       [](DiskGraph& d) {
         d.edge_data_mut(0)->properties.clear();
         d.apply_pending_writes();
         d.edge_data_mut(5)->properties[0].second = Value::int64(-5);
         d.apply_pending_writes();
         d.edge_data_mut(2)->properties.emplace_back(kWeight, Value::int64(2));
       }},
      {"slots rewritten and a node removed with its edges",
       [](DiskGraph& d) {
         d.set_node_slot(1, NodeSlot{kLikes, 9, 1});
         d.set_node_slot(4, NodeSlot{kLikes, 8, 1});
         d.remove_node(3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = disk_state(*g);
    g->begin_statement();
    c.change(*g);
    // A copy made during the statement carries on with it and rolls back alike.
    auto copy = g->clone();
    EXPECT_NE(disk_state(*g), before);
    g->rollback_statement();
    EXPECT_EQ(disk_state(*g), before);
    copy->rollback_statement();
    EXPECT_EQ(disk_state(*copy), before);
  }
  // A committed statement keeps its changes.
  g->begin_statement();
  g->remove_node(kept);
  g->commit_statement();
  EXPECT_FALSE(g->node_slot(kept).live());
  EXPECT_FALSE(g->in_statement());
}

}  // namespace disk_graph_test
}  // namespace tovlex

namespace tovlex {
namespace disk_graph_test {

// Nodes 0..n-1; node k has one relationship of `first` to k+1 and one of `second` to k+2 (round
// the ring), made in that order, so relationship 2k is the first and 2k+1 the second.
MemoryGraph ring(std::uint32_t n, InternedKey first, InternedKey second) {
  MemoryGraph m;
  for (std::uint32_t k = 0; k < n; ++k) m.add_node(NodeData::columnar(kPerson, k));
  for (std::uint32_t k = 0; k < n; ++k) {
    m.add_edge(k, (k + 1) % n, EdgeData(first));
    m.add_edge(k, (k + 2) % n, EdgeData(second));
  }
  return m;
}

// Every typed walk of every node of a ring made by `ring(n, first, second)`, against the ring.
void expect_ring_walks(const DiskGraph& g, std::uint32_t n, InternedKey first, InternedKey second) {
  auto typed = [&](std::uint32_t node, Direction d, InternedKey t) {
    std::vector<std::uint32_t> out;
    EdgeCursor::DiskStep step = g.edge_iter_typed(node, d, t);
    while (auto ref = step()) out.push_back(ref->edge);
    std::sort(out.begin(), out.end());
    return out;
  };
  for (std::uint32_t k = 0; k < n; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(typed(k, Direction::Outgoing, first), (std::vector<std::uint32_t>{2 * k}));
    EXPECT_EQ(typed(k, Direction::Outgoing, second), (std::vector<std::uint32_t>{2 * k + 1}));
    EXPECT_EQ(typed(k, Direction::Incoming, first),
              (std::vector<std::uint32_t>{2 * ((k + n - 1) % n)}));
    EXPECT_EQ(typed(k, Direction::Incoming, second),
              (std::vector<std::uint32_t>{2 * ((k + n - 2) % n) + 1}));
  }
}

// A few point lookups read the records; the type bytes are made only once the typed walks have
// passed over as many other types' entries as a memory graph's walks do before its type table
// is built (4096 at least), and the walks answer alike before and after.
TEST_F(DiskGraphTest, TypeBytesWaitForTheTypedWalksToPassOverEnoughEntries) {
  // Each round of typed walks over the ring passes over 4n entries: 4400, past the floor.
  constexpr std::uint32_t n = 1100;
  auto g = DiskGraph::bootstrap_csr(ring(n, kKnows, kLikes), dir_);
  const DiskEntryTypesSlot& slot = *g->sections().entry_types;
  for (std::uint32_t k = 0; k < 9; ++k) {
    EXPECT_EQ(walk(*g, k, Direction::Outgoing, kKnows), (std::vector<std::uint32_t>{2 * k}));
    EXPECT_EQ(walk(*g, k, Direction::Outgoing), (std::vector<std::uint32_t>{2 * k, 2 * k + 1}));
  }
  EXPECT_EQ(slot.kept(), nullptr);
  EXPECT_EQ(slot.passed(), 9u);
  for (std::uint32_t k = 0; k < n; ++k)
    EXPECT_EQ(walk(*g, k, Direction::Outgoing, kLikes), (std::vector<std::uint32_t>{2 * k + 1}));
  EXPECT_EQ(slot.kept(), nullptr);
  EXPECT_EQ(slot.passed(), 9u + n);
  expect_ring_walks(*g, n, kKnows, kLikes);
  ASSERT_NE(slot.kept(), nullptr);
  expect_ring_walks(*g, n, kKnows, kLikes);
}

// A save into the same folder puts new files at the sections' names; a graph opened before it
// makes its type bytes from the files it mapped and answers its own relationships.
TEST_F(DiskGraphTest, TypeBytesComeFromTheMappedFilesAfterTheFolderIsWrittenAnew) {
  constexpr std::uint32_t n = 1100;
  auto before = DiskGraph::bootstrap_csr(ring(n, kKnows, kLikes), dir_);
  ASSERT_TRUE(before->sections().endpoints.is_mapped());
  auto after = DiskGraph::bootstrap_csr(ring(n, kLikes, kKnows), dir_);
  expect_ring_walks(*before, n, kKnows, kLikes);
  ASSERT_NE(before->sections().entry_types->kept(), nullptr);
  expect_ring_walks(*before, n, kKnows, kLikes);
  expect_ring_walks(*after, n, kLikes, kKnows);
  expect_ring_walks(*after, n, kLikes, kKnows);
}

}  // namespace disk_graph_test
}  // namespace tovlex
