/*
 * Tests vacuum, which closes the gaps that deletions leave by giving the surviving nodes dense new
 * indexes and packing relationships and column rows. Most tests fill a graph with populate, delete
 * something, run the vacuum and call expect_agrees_with_rebuild, which compares the structures
 * keyed by node index with ones built afresh. Because indexes change, nodes are recognised by
 * their id property, which populate also encodes in their ages, labels and time series. Further
 * tests cover several backends, snapshots, column stores and the conditions for an automatic
 * vacuum.
 */
#include "engine/graph/dir_graph/vacuum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/key_tables.h"
#include "dir_graph_fixture.h"
#include "node_write_fixture.h"

namespace tovlex {
namespace vacuum_test {

using testing::add_node;
using testing::prop_of;

// Stands in node_remap at the old index of a node that no longer exists.
constexpr std::uint32_t kGone = kVacatedNode;

std::vector<std::uint32_t> live_nodes(const DirGraph& g) {
  std::vector<std::uint32_t> out;
  NodeIndexIter it = g.backend.node_indices();
  while (auto n = it.next()) out.push_back(*n);
  return out;
}

std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The id property stays with a node when its index changes, which makes it the means of comparing
// a graph before and after a vacuum.
std::int64_t id_of(const DirGraph& g, std::uint32_t n) { return prop_of(g, n, "id").as_int64(); }

// Source id -> target ids of every live relationship, independent of indexes.
std::multimap<std::int64_t, std::int64_t> edges_by_id(const DirGraph& g) {
  // Comparing two multimaps depends on the order of entries with equal keys. In the chain from
  // populate each source has at most one target, so that order cannot matter.
  std::multimap<std::int64_t, std::int64_t> out;
  AllEdgesIter it = g.backend.all_edges();
  while (auto e = it.next()) out.emplace(id_of(g, std::get<0>(*e)), id_of(g, std::get<1>(*e)));
  return out;
}

std::vector<std::int64_t> ids_of(const DirGraph& g, const std::vector<std::uint32_t>& nodes) {
  std::vector<std::int64_t> out;
  for (std::uint32_t n : nodes) out.push_back(id_of(g, n));
  // Sorted, so that the result does not depend on the order in which an index lists its nodes.
  std::sort(out.begin(), out.end());
  return out;
}

// Persons with ids 0..n-1: age = id % 5, city by id % 3; "Admin" on even ids, "Odd" on odd
// ids; a time series whose one value is the node's id; a chain of NEXT relationships. Equality,
// range and composite indexes over the Person properties.
void populate(DirGraph& g, int n) {
  const char* cities[] = {"Oslo", "Bergen", "Tromsø"};
  const InternedKey admin = g.interner.intern("Admin");
  const InternedKey odd = g.interner.intern("Odd");
  for (int i = 0; i < n; ++i) {
    const std::uint32_t node =
        add_node(g, "Person", Value::int64(i),
                 {{"age", Value::int64(i % 5)}, {"city", Value::string(cities[i % 3])}});
    g.add_node_label(node, i % 2 == 0 ? admin : odd);
    TimeSeries ts;
    ts.channels["v"] = {static_cast<double>(i)};
    g.node_timeseries.emplace(node, ts);
    // Linking to node - 1 assumes consecutive node indexes, so g has to be empty when populate
    // starts. A graph of n nodes gets n - 1 relationships.
    if (i > 0) g.backend.add_edge(node - 1, node, EdgeData(g.interner.intern("NEXT")));
  }
  // Built after the loop, when all nodes and their properties are in place.
  testing::build_property_index(g, "Person", "age");
  testing::build_range_index(g, "Person", "age");
  testing::build_composite_index(g, "Person", {"age", "city"});
}

// Compares a maintained layer with a rebuilt one. Equal numbers of non-empty entries, plus a match
// for each rebuilt key, rule out both missing and extra keys. Node lists are sorted first because
// maintenance and rebuild may list nodes in different orders.
template <class Layer>
void expect_same_layer(const Layer& actual, const Layer& rebuilt, const std::string& what) {
  std::size_t non_empty = 0;
  // Keys whose nodes are all gone may stay behind with an empty list, which a rebuild would not
  // produce, so they are not counted.
  for (const auto& ref : actual.collect_entries()) non_empty += ref.nodes->empty() ? 0 : 1;
  EXPECT_EQ(non_empty, rebuilt.collect_entries().size()) << what;
  for (const auto& ref : rebuilt.collect_entries()) {
    const NodeIndexList* got = actual.get(*ref.key);
    ASSERT_NE(got, nullptr) << what;
    EXPECT_EQ(sorted(*got), sorted(*ref.nodes)) << what;
  }
}

// Everything keyed by node index agrees with what a rebuild from the live nodes gives.
void expect_agrees_with_rebuild(const DirGraph& g) {
  // Expects a graph filled by populate, or nodes made to the same pattern, and no leftovers from
  // deletions, since the figures at the end must be zero. It therefore suits a graph after a
  // vacuum or one that lost nothing.
  const std::vector<std::uint32_t> live = live_nodes(g);
  std::vector<std::uint32_t> persons;
  for (std::uint32_t n : live)
    if (g.backend.node_type_of(n) == InternedKey::from_name("Person")) persons.push_back(n);
  EXPECT_EQ(sorted(g.nodes_of_type("Person")->to_vec()), persons);

  // The rebuild happens in a copy, so g keeps its maintained layers for the comparison.
  DirGraph rebuilt(g);
  for (const auto& [key, layer] : g.property_indices) {
    testing::build_property_index(rebuilt, key.first, key.second);
    expect_same_layer(layer, rebuilt.property_indices.at(key), "eq " + key.second);
  }
  for (const auto& [key, layer] : g.range_indices) {
    testing::build_range_index(rebuilt, key.first, key.second);
    expect_same_layer(layer, rebuilt.range_indices.at(key), "range " + key.second);
  }
  for (const auto& [key, layer] : g.composite_indices) {
    testing::build_composite_index(rebuilt, key.first, key.second);
    expect_same_layer(layer, rebuilt.composite_indices.at(key), "composite");
  }

  for (std::uint32_t n : live) {
    EXPECT_EQ(g.lookup_by_id("Person", prop_of(g, n, "id")), n);
    // Label and time series both follow from the id in populate, so data that ended up on the
    // wrong node after renumbering shows here: id 7 must have "Odd" and the value 7.0.
    const std::int64_t id = id_of(g, n);
    EXPECT_EQ(g.label_names(n), std::vector<std::string>({id % 2 == 0 ? "Admin" : "Odd"}))
        << "node " << n;
    auto ts = g.node_timeseries.find(n);
    ASSERT_NE(ts, g.node_timeseries.end()) << "node " << n;
    EXPECT_EQ(ts->second.channels.at("v"), std::vector<double>{static_cast<double>(id)});
  }
  // Each live node was found above, so equal sizes mean that no entry remains for a removed node.
  EXPECT_EQ(g.node_timeseries.size(), live.size());
  // The binary search needs live in ascending order, which is the order the node iterator is
  // expected to give.
  for (const auto& [label, nodes] : g.secondary_labels)
    for (std::uint32_t n : nodes) EXPECT_TRUE(std::binary_search(live.begin(), live.end(), n));

  const GraphInfo info = graph_info(g.backend, g.graph_info_sources());
  EXPECT_EQ(info.node_tombstones, 0u);
  EXPECT_EQ(info.edge_tombstones, 0u);
  EXPECT_EQ(info.fragmentation_ratio, 0.0);
  EXPECT_EQ(info.node_capacity, live.size());
  EXPECT_EQ(info.columnar_total_rows, info.columnar_live_rows);
}

// Holds a factory instead of a backend, so that each use starts from a fresh, empty one.
struct BackendCase {
  const char* name;
  std::function<GraphBackend()> make;
};

const std::vector<BackendCase>& backend_cases() {
  static const std::vector<BackendCase> cases = {
      {"memory", [] { return GraphBackend(); }},
      {"mapped", [] { return GraphBackend::mapped(make_arc<MappedGraph>()); }},
      {"recording over mapped",
       [] { return GraphBackend::recording(GraphBackend::mapped(make_arc<MappedGraph>())); }},
  };
  return cases;
}

// Persons of one city, read through the mapped graph's sorted key table (filled on first use).
std::vector<std::int64_t> city_through_key_table(const DirGraph& g, std::string_view city) {
  // innermost looks through a recording wrapper. Other backends have no such table and give an
  // empty list, so callers check for a mapped graph first.
  const MappedGraph* m = g.backend.innermost().as_mapped();
  if (m == nullptr) return {};
  return ids_of(g, mapped::lookup_sorted_key(*m->typed_key_table("Person", "city"), city));
}

std::vector<std::int64_t> ids_where(int n, const std::function<bool(int)>& keep) {
  std::vector<std::int64_t> out;
  for (int i = 0; i < n; ++i)
    if (keep(i)) out.push_back(i);
  return out;
}

// The health figures count what removals leave behind and drop to zero after a vacuum; nothing
// keyed by node index, the mapped graph's key tables included, names a removed or moved node.
TEST(VacuumTest, FragmentationFollowsRemovalsOnEveryBackend) {
  for (const BackendCase& bc : backend_cases()) {
    SCOPED_TRACE(bc.name);
    DirGraph g = DirGraph::with_backend(bc.make());
    populate(g, 20);  // a chain 0 -> 1 -> ... -> 19 of 19 relationships
    const bool mapped = g.backend.innermost().as_mapped() != nullptr;
    if (mapped) {
      // Ids 0, 3, ..., 18 make seven. This read also fills the table before anything is removed,
      // so the later reads show whether removal and vacuum are reflected in it.
      ASSERT_EQ(city_through_key_table(g, "Oslo").size(), 7u);
    }
    auto info = [&] { return graph_info(g.backend, g.graph_info_sources()); };
    EXPECT_EQ(info().node_tombstones, 0u);
    EXPECT_EQ(info().fragmentation_ratio, 0.0);

    ASSERT_TRUE(g.remove_edge(0));
    EXPECT_EQ(info().edge_tombstones, 1u);
    EXPECT_EQ(info().node_tombstones, 0u);

    // 3, 7 and 8 take the relationships 2-3, 3-4, 6-7, 7-8 and 8-9 with them.
    g.remove_nodes({3, 7, 8});
    GraphInfo after = info();
    EXPECT_EQ(after.node_count, 17u);
    EXPECT_EQ(after.node_capacity, 20u);
    EXPECT_EQ(after.node_tombstones, 3u);
    // The ratio is node tombstones over node capacity, 3 / 20 = 0.15; the relationship tombstones
    // do not enter into it.
    EXPECT_DOUBLE_EQ(after.fragmentation_ratio, 3.0 / 20.0);
    // One relationship was removed directly and five went with their nodes, so 6 are gone and 19 -
    // 6 = 13 remain.
    EXPECT_EQ(after.edge_tombstones, 6u);
    EXPECT_EQ(after.edge_count, 13u);
    if (mapped) {
      EXPECT_EQ(city_through_key_table(g, "Oslo"),
                ids_where(20, [](int i) { return i % 3 == 0 && i != 3; }));
    }

    const VacuumResult r = g.vacuum();
    // Counts every survivor, including nodes 0, 1 and 2, whose indexes do not change.
    EXPECT_EQ(r.nodes_remapped, 17u);
    EXPECT_EQ(info().edge_capacity, 13u);
    expect_agrees_with_rebuild(g);  // tombstones and ratio back to 0
    if (mapped) {
      EXPECT_EQ(city_through_key_table(g, "Bergen"),
                ids_where(20, [](int i) { return i % 3 == 1 && i != 7; }));
    }
    // A second vacuum finds nothing to do.
    EXPECT_EQ(g.vacuum(), VacuumResult{});
  }
}

TEST(VacuumTest, GraphWithoutDeletionsIsLeftAsItIs) {
  DirGraph g;
  populate(g, 6);
  const auto edges = edges_by_id(g);
  const std::uint64_t counter = g.change_counter;
  EXPECT_EQ(g.vacuum(), VacuumResult{});
  EXPECT_EQ(live_nodes(g), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(edges_by_id(g), edges);
  // A vacuum with nothing to do must not count as a change to the graph.
  EXPECT_EQ(g.change_counter, counter);
  expect_agrees_with_rebuild(g);
}

TEST(VacuumTest, NodesGetDenseIndexesInOldOrder) {
  DirGraph g;
  populate(g, 5);
  g.remove_nodes({1, 3});
  const VacuumResult r = g.vacuum();
  // Indexed by old node index: 0, 2 and 4 become 0, 1 and 2 in their old order, and the two
  // removed slots hold the marker.
  EXPECT_EQ(r.node_remap, (std::vector<std::uint32_t>{0, kGone, 1, kGone, 2}));
  EXPECT_EQ(r.nodes_remapped, 3u);
  EXPECT_EQ(ids_of(g, live_nodes(g)), (std::vector<std::int64_t>{0, 2, 4}));
  EXPECT_EQ(id_of(g, 1), 2);
  // The chain lost every relationship touching 1 and 3.
  EXPECT_TRUE(edges_by_id(g).empty());
  expect_agrees_with_rebuild(g);
}

TEST(VacuumTest, EveryNodeKeyedStructureFollowsTheRenumbering) {
  DirGraph g;
  populate(g, 40);
  // Removes 18 of 40 nodes: the 14 multiples of 3, plus 34, 35, 37 and 38. Pairs such as 1-2 and
  // 4-5 stay linked, so the relationship comparison below has something to compare.
  RemovedNodeSet removed;
  for (std::uint32_t n = 0; n < 40; ++n)
    if (n % 3 == 0 || n > 33) removed.insert(n);
  g.remove_nodes(removed);
  // Taken after the removal and keyed by id, so it must be identical once the nodes are
  // renumbered.
  const auto edges = edges_by_id(g);
  // Filled before the vacuum, read after it.
  g.edge_type_counts();
  g.type_connectivity();
  const VacuumResult r = g.vacuum();
  EXPECT_EQ(r.nodes_remapped, 40u - removed.size());
  EXPECT_EQ(edges_by_id(g), edges);
  expect_agrees_with_rebuild(g);
  DirGraph fresh(g);
  // Dropping the caches in the copy forces a new count, against which the values held by g are
  // checked.
  fresh.invalidate_edge_type_caches();
  EXPECT_EQ(*g.edge_type_counts(), *fresh.edge_type_counts());
  EXPECT_EQ(g.type_connectivity(), fresh.type_connectivity());
  // Range answers name the renumbered nodes.
  auto in_range = g.lookup_range_index("Person", "age", RangeBound::included(Value::int64(4)),
                                       RangeBound::unbounded());
  ASSERT_TRUE(in_range);
  // Age is id % 5, so ages from 4 up mean ids 4, 9, 14, ..., 39. Of these 9, 24 and 39 were
  // removed as multiples of 3 and 34 as greater than 33.
  EXPECT_EQ(ids_of(g, *in_range), (std::vector<std::int64_t>{4, 14, 19, 29}));
}

TEST(VacuumTest, LabelsOfDeletedNodesOnlyLeaveTheIndex) {
  DirGraph g;
  populate(g, 4);
  // Only the odd nodes carry "Odd"; removing them empties the label.
  g.remove_nodes({1, 3});
  g.vacuum();
  EXPECT_TRUE(g.nodes_with_label("Odd").empty());
  EXPECT_FALSE(g.secondary_labels.contains(InternedKey::from_name("Odd")));
  // Admin still has nodes 0 and 2, so the flag stays on although Odd is gone.
  EXPECT_TRUE(g.has_labels);
  // After the first vacuum the remaining nodes sit at indexes 0 and 1, so this removes the last
  // two, not the old node 1.
  g.remove_nodes({0, 1});
  g.vacuum();
  EXPECT_TRUE(g.secondary_labels.empty());
  EXPECT_FALSE(g.has_labels);
}

TEST(VacuumTest, SnapshotTakenBeforeAnswersAsBefore) {
  for (const BackendCase& bc : backend_cases()) {
    SCOPED_TRACE(bc.name);
    Arc<DirGraph> slot = make_arc<DirGraph>(DirGraph::with_backend(bc.make()));
    populate(DirGraph::make_writable(slot), 12);
    // A second holder of the graph makes the next make_writable return a separate copy, which the
    // address check confirms before anything is deleted.
    const Arc<DirGraph> snapshot = slot;
    DirGraph& w = DirGraph::make_writable(slot);
    ASSERT_NE(&w, snapshot.get());
    w.remove_nodes({0, 5, 6, 7});
    w.vacuum();
    expect_agrees_with_rebuild(w);

    const DirGraph& s = *snapshot;
    EXPECT_EQ(live_nodes(s).size(), 12u);
    // The snapshot keeps the old numbering. In the written graph four lower nodes are gone, so id
    // 8 has moved to index 4 there.
    EXPECT_EQ(id_of(s, 8), 8);
    EXPECT_EQ(s.lookup_by_id("Person", Value::int64(8)), 8u);
    // Ids 0 and 5 were deleted from the written graph, so finding them here shows that the index
    // layers are not changed through a shared level.
    EXPECT_EQ(sorted(*s.lookup_by_property("Person", "age", Value::int64(0))),
              (std::vector<std::uint32_t>{0, 5, 10}));
    auto range = s.lookup_range_index("Person", "age", RangeBound::included(Value::int64(4)),
                                      RangeBound::unbounded());
    ASSERT_TRUE(range);
    EXPECT_EQ(sorted(*range), (std::vector<std::uint32_t>{4, 9}));
    EXPECT_EQ(s.node_timeseries.size(), 12u);
    EXPECT_EQ(s.nodes_with_label("Odd").size(), 6u);
    expect_agrees_with_rebuild(s);
  }
}

TEST(VacuumTest, RelationshipOnlyDeletesKeepNodeIndexes) {
  DirGraph g;
  populate(g, 6);
  ASSERT_TRUE(g.remove_edge(1));
  ASSERT_TRUE(g.remove_edge(3));
  const auto edges = edges_by_id(g);
  const VacuumResult r = g.vacuum();
  // The nodes have no gaps, so the map is the identity, yet it is filled in and all 6 nodes are
  // counted. That sets this result apart from the empty one of a vacuum with nothing to do.
  EXPECT_EQ(r.node_remap, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(r.nodes_remapped, 6u);
  // Five relationships less two leave three, packed into indexes 0 to 2.
  EXPECT_EQ(g.backend.edge_index_bound(), 3u);
  EXPECT_EQ(edges_by_id(g), edges);
  expect_agrees_with_rebuild(g);
}

TEST(VacuumTest, ColumnStoresArePackedWithTheirValues) {
  testing::WrittenGraph w;
  for (int i = 0; i < 6; ++i) {
    NodeWriteProperties props;
    // The score is ten times the id, so a value that moved to the wrong row would break the pairs
    // compared at the end.
    props.emplace("score", Value::int64(i * 10));
    w.create("Item", Value::int64(i), std::move(props));
  }
  w.g.remove_nodes({0, 2});
  // Removing nodes leaves their rows in the store; only the vacuum brings the count down to 4.
  ASSERT_EQ(w.store("Item")->row_count, 6u);
  const VacuumResult r = w.g.vacuum();
  EXPECT_EQ(r.nodes_remapped, 4u);
  EXPECT_EQ(w.store("Item")->row_count, 4u);
  std::vector<std::pair<std::int64_t, std::int64_t>> rows;
  for (std::uint32_t n : live_nodes(w.g))
    rows.emplace_back(w.field(n, "id").as_int64(), w.field(n, "score").as_int64());
  EXPECT_EQ(rows, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                      {1, 10}, {3, 30}, {4, 40}, {5, 50}}));
}

TEST(VacuumTest, DeadRowsAloneGetStoresRebuiltWithoutRenumbering) {
  testing::WrittenGraph w;
  for (int i = 0; i < 3; ++i) w.create("Item", Value::int64(i));
  w.g.remove_nodes({1});
  // The new node takes the freed slot; the removed node's row stays behind.
  const std::uint32_t again = w.create("Item", Value::int64(7));
  ASSERT_EQ(again, 1u);
  ASSERT_EQ(w.store("Item")->row_count, 4u);
  // No node slot is free, so nothing is renumbered and the result is empty. The store is still
  // rebuilt, from 4 rows to the 3 in use.
  EXPECT_EQ(w.g.vacuum(), VacuumResult{});
  EXPECT_EQ(w.store("Item")->row_count, 3u);
  EXPECT_EQ(w.field(1, "id"), Value::int64(7));
}

TEST(VacuumTest, WorksThroughARecordingWrapper) {
  DirGraph g;
  populate(g, 8);
  g.backend = GraphBackend::recording(std::move(g.backend));
  g.remove_nodes({2, 4});
  const VacuumResult r = g.vacuum();
  EXPECT_EQ(r.nodes_remapped, 6u);
  // The renumbering takes place beneath the recording wrapper, which must still be there
  // afterwards.
  EXPECT_EQ(g.backend.kind(), GraphBackend::Kind::Recording);
  expect_agrees_with_rebuild(g);
}

TEST(VacuumTest, CleanForkIsNotFlattened) {
  DirGraph g;
  populate(g, 4);
  g.backend = GraphBackend::forked(make_arc<MemoryGraph>(*g.backend.as_memory()));
  // Gives the fork a change of its own. An added node leaves no gap, so the vacuum has no reason
  // to replace the fork with a flat graph.
  add_node(g, "Person", Value::int64(4));
  ASSERT_EQ(g.backend.kind(), GraphBackend::Kind::Forked);
  EXPECT_EQ(g.vacuum(), VacuumResult{});
  EXPECT_EQ(g.backend.kind(), GraphBackend::Kind::Forked);
  EXPECT_EQ(live_nodes(g).size(), 5u);
}

// Auto-vacuum fires only past the threshold and with more than 100 leftovers of some kind.
TEST(VacuumTest, AutoVacuumThreshold) {
  struct Case {
    int nodes;
    int removed;
    std::optional<double> threshold;
    bool fires;
  };
  // Both conditions must hold. 150 of 300 gives 0.5, which passes 0.3 but not 0.6, and exactly 100
  // tombstones are still too few at any ratio.
  const Case cases[] = {
      {300, 101, 0.3, true},            // 101 of 300: 0.336
      {300, 90, 0.3, false},            // below the threshold
      {150, 100, 0.3, false},           // 0.67, but only 100 tombstones
      {400, 101, 0.3, false},           // 0.2525
      {300, 150, std::nullopt, false},  // switched off
      {300, 150, 0.6, false},
  };
  for (const Case& c : cases) {
    DirGraph g;
    // Plain nodes without relationships, so node tombstones alone decide whether the vacuum fires.
    for (int i = 0; i < c.nodes; ++i) add_node(g, "Person", Value::int64(i));
    g.auto_vacuum_threshold = c.threshold;
    RemovedNodeSet removed;
    // Never the last node, so the bound stays put.
    for (int i = 0; i < c.removed; ++i) removed.insert(static_cast<std::uint32_t>(i));
    g.remove_nodes(removed);
    const std::optional<VacuumResult> r = g.maybe_auto_vacuum();
    EXPECT_EQ(r.has_value(), c.fires) << c.nodes << "/" << c.removed;
    // A count of exactly one also shows that remove_nodes did not start a vacuum by itself.
    EXPECT_EQ(g.auto_vacuums_run, c.fires ? 1u : 0u);
    if (c.fires) {
      EXPECT_EQ(r->nodes_remapped, static_cast<std::uint64_t>(c.nodes - c.removed));
      EXPECT_EQ(graph_info(g.backend, g.graph_info_sources()).node_tombstones, 0u);
    }
  }
}

TEST(VacuumTest, AutoVacuumCountsEdgeLeftovers) {
  DirGraph g;
  populate(g, 150);
  // Of 149 relationships 101 go, a share of about 0.68, while no node is removed. The vacuum must
  // fire on relationship leftovers alone and leave 48.
  for (std::uint32_t e = 0; e < 101; ++e) ASSERT_TRUE(g.remove_edge(e));
  const std::optional<VacuumResult> r = g.maybe_auto_vacuum();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nodes_remapped, 150u);
  EXPECT_EQ(g.backend.edge_index_bound(), 48u);
}

}  // namespace
}  // namespace tovlex
