/*
 * Checks that removing nodes leaves the graph's derived data consistent: type lists, id, equality,
 * range and composite indexes, labels, edge caches and time series. Most tests start from the
 * ten-node graph of populate, call remove_nodes and compare the outcome with indexes rebuilt on a
 * copy, with an earlier snapshot or with the rollback journal. Tests that depend on storage run
 * once per backend from backend_cases. Rollback tests must open the statement before removing
 * anything, since the journal is what the undo replays. The final test covers remove_edge on its
 * own.
 */
#include "engine/graph/dir_graph/node_removal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/relationship_removal.h"
#include "engine/graph/dir_graph/removal_undo.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/graph/storage/statement_rollback.h"
#include "dir_graph_fixture.h"

namespace tovlex {
namespace node_removal_test {

using testing::add_node;
using testing::prop_of;

std::uint32_t add_edge(DirGraph& g, std::uint32_t s, std::uint32_t t, const std::string& type) {
  return g.backend.add_edge(s, t, EdgeData(g.interner.intern(type)));
}

// Persons 0..7 (age, city; Admin on the even ones), companies 8 and 9 (sector), with relationships
// among persons, from persons to companies and a loop on person 1. Equality, range and composite
// indexes on Person, an equality index on Company.
struct People {
  // Entry i is the person with id i + 1, so positions and ids differ by one throughout the tests.
  std::vector<std::uint32_t> persons;
  std::vector<std::uint32_t> companies;
};

People populate(DirGraph& g) {
  People p;
  const char* cities[] = {"Oslo", "Bergen", "Oslo", "Tromsø"};
  // Ages repeat every three persons and cities every four, so index entries are shared: age 20
  // holds persons 0, 3 and 6, and (20, Oslo) holds 0 and 6. Removing one person therefore usually
  // shortens an entry instead of emptying it.
  for (int i = 0; i < 8; ++i) {
    p.persons.push_back(add_node(g, "Person", Value::int64(i + 1),
                                 {{"age", Value::int64(20 + i % 3)},
                                  {"city", Value::string(cities[i % 4])}}));
  }
  for (int i = 0; i < 2; ++i) {
    p.companies.push_back(add_node(g, "Company", Value::string(i == 0 ? "acme" : "initech"),
                                   {{"sector", Value::string("tech")}}));
  }
  // The indexes are built once the nodes have their properties, so they cover all of them.
  testing::build_property_index(g, "Person", "age");
  testing::build_range_index(g, "Person", "age");
  testing::build_composite_index(g, "Person", {"age", "city"});
  testing::build_property_index(g, "Company", "sector");
  const InternedKey admin = g.interner.intern("Admin");
  for (std::size_t i = 0; i < p.persons.size(); i += 2) g.add_node_label(p.persons[i], admin);
  g.add_node_label(p.companies[0], g.interner.intern("Listed"));
  add_edge(g, p.persons[0], p.persons[1], "KNOWS");
  add_edge(g, p.persons[1], p.persons[0], "KNOWS");
  add_edge(g, p.persons[1], p.persons[1], "SELF");
  add_edge(g, p.persons[2], p.persons[3], "KNOWS");
  // Even persons work at company 8 and odd ones at company 9. With the four relationships above
  // this makes twelve in total, the figure behind the expected removal counts.
  for (std::size_t i = 0; i < p.persons.size(); ++i)
    add_edge(g, p.persons[i], p.companies[i % 2], "WORKS_AT");
  return p;
}

// Callers depend on ascending order: expect_matches_rebuild runs a binary search over this list
// and compares type lists with it element by element.
std::vector<std::uint32_t> live_nodes(const DirGraph& g) {
  std::vector<std::uint32_t> out;
  NodeIndexIter it = g.backend.node_indices();
  while (auto n = it.next()) out.push_back(*n);
  return out;
}

std::vector<std::uint32_t> live_of_type(const DirGraph& g, const std::string& type) {
  std::vector<std::uint32_t> out;
  // The key is computed from the name without touching the interner, which lets this helper take a
  // const graph.
  const InternedKey key = InternedKey::from_name(type);
  for (std::uint32_t n : live_nodes(g))
    if (g.backend.node_type_of(n) == key) out.push_back(n);
  return out;
}

std::size_t edge_count(const DirGraph& g) {
  std::size_t n = 0;
  EdgeIndexIter it = g.backend.edge_indices();
  while (it.next()) ++n;
  return n;
}

// The two overloads let entries_of sort single-value and composite layers with the same code.
bool key_less(const Value& a, const Value& b) { return a.cmp(b) < 0; }
bool key_less(const CompositeKey& a, const CompositeKey& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const Value& x, const Value& y) { return x.cmp(y) < 0; });
}

// The non-empty entries of a layer, sorted by key, each list sorted.
template <class Layer>
auto entries_of(const Layer& layer) {
  using K = std::remove_cvref_t<decltype(*layer.collect_entries().front().key)>;
  std::vector<std::pair<K, std::vector<std::uint32_t>>> out;
  for (const auto& e : layer.collect_entries()) {
    // An equality index keeps a key whose last node was removed, while a rebuilt index does not
    // have that key. Skipping empty entries makes the two comparable.
    if (e.nodes->empty()) continue;
    // Sorting works on a copy, because the list belongs to the index being examined.
    std::vector<std::uint32_t> nodes = *e.nodes;
    std::sort(nodes.begin(), nodes.end());
    out.emplace_back(*e.key, std::move(nodes));
  }
  // Sorting by key removes any dependence on the order in which a layer hands out its entries.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
  return out;
}

// Every per-type index, every label list and every built id index of `g` agrees with one rebuilt
// from the live nodes.
void expect_matches_rebuild(DirGraph& g) {
  const std::vector<std::uint32_t> live = live_nodes(g);
  for (const std::string& type : g.type_index_names()) {
    SCOPED_TRACE(type);
    EXPECT_EQ(g.nodes_of_type(type)->to_vec(), live_of_type(g, type));
    // An id index that is not built is acceptable, as lookups build it on demand. For a built one,
    // the size check finds leftovers and the loop finds entries that name the wrong node.
    if (Arc<IdIndexSet::IdMap> ids = g.id_indices.find(type)) {
      EXPECT_EQ(ids->size(), live_of_type(g, type).size());
      ids->for_each(
          [&](const Value& id, std::uint32_t n) { EXPECT_TRUE(g.backend.node_id(n) == id); });
    }
  }
  // Rebuilding happens on a copy, so the layers of g stay as the removal left them and can serve
  // as the other side of each comparison.
  DirGraph rebuilt(g);
  for (const auto& [key, layer] : g.property_indices) {
    testing::build_property_index(rebuilt, key.first, key.second);
    EXPECT_TRUE(entries_of(layer) == entries_of(rebuilt.property_indices.at(key))) << key.second;
  }
  for (const auto& [key, layer] : g.range_indices) {
    testing::build_range_index(rebuilt, key.first, key.second);
    EXPECT_TRUE(entries_of(layer) == entries_of(rebuilt.range_indices.at(key))) << key.second;
    // Range indexes are held to a stricter rule than equality indexes: an emptied key must be
    // gone. entries_of skips empty entries, so this needs its own check.
    for (const auto& e : layer.collect_entries()) EXPECT_FALSE(e.nodes->empty());
  }
  for (const auto& [key, layer] : g.composite_indices) {
    testing::build_composite_index(rebuilt, key.first, key.second);
    EXPECT_TRUE(entries_of(layer) == entries_of(rebuilt.composite_indices.at(key)));
  }
  for (const auto& [label, nodes] : g.secondary_labels) {
    // A label without nodes has to be erased, because has_labels is compared below with whether
    // the label map is empty.
    EXPECT_FALSE(nodes.empty());
    for (std::uint32_t n : nodes) EXPECT_TRUE(std::binary_search(live.begin(), live.end(), n)) << n;
  }
  EXPECT_EQ(g.has_labels, !g.secondary_labels.empty());
}

struct BackendCase {
  const char* name;
  // A factory rather than a stored backend, so each test gets a new one and no graph state passes
  // from one test to the next.
  std::function<GraphBackend()> make;
};

const std::vector<BackendCase>& backend_cases() {
  static const std::vector<BackendCase> cases = {
      {"memory", [] { return GraphBackend(); }},
      {"mapped", [] { return GraphBackend::mapped(make_arc<MappedGraph>()); }},
      {"recording over memory", [] { return GraphBackend::recording(GraphBackend()); }},
  };
  return cases;
}

TEST(NodeRemoval, EveryIndexMatchesARebuildAfterRemoval) {
  for (const BackendCase& bc : backend_cases()) {
    SCOPED_TRACE(bc.name);
    DirGraph g = DirGraph::with_backend(bc.make());
    People p = populate(g);
    ASSERT_TRUE(g.lookup_by_id("Person", Value::int64(1)));  // builds Person's id index
    // Persons 0 and 1 are joined twice and 1 has a loop; 777 names no node at all.
    const RemovedNodeSet removed = {p.persons[0], p.persons[1], p.persons[4], p.companies[1], 777};
    const NodeRemovalCounts counts = remove_nodes(g, removed);
    // KNOWS 0->1, 1->0, SELF 1, WORKS_AT of persons 0, 1, 4, and those of 3, 5, 7 into company 9.
    EXPECT_EQ(counts, (NodeRemovalCounts{5, 9}));
    // The first count above is the size of the requested set, 777 included, while only four nodes
    // really went: ten become six.
    EXPECT_EQ(live_nodes(g).size(), 6u);
    EXPECT_EQ(edge_count(g), 3u);  // KNOWS 2->3, WORKS_AT 2->8 and 6->8
    expect_matches_rebuild(g);
    // An equality entry that lost its last node stays as an empty entry; lookups find nothing.
    auto age = g.lookup_by_property("Company", "sector", Value::string("tech"));
    ASSERT_TRUE(age);
    EXPECT_EQ(*age, std::vector<std::uint32_t>{p.companies[0]});
    EXPECT_FALSE(g.lookup_by_id("Person", Value::int64(1)));
    // The id index built earlier must still answer for the persons that stayed.
    EXPECT_EQ(g.lookup_by_id("Person", Value::int64(3)), p.persons[2]);
  }
}

TEST(NodeRemoval, EmptySetChangesNothing) {
  DirGraph g;
  populate(g);
  GraphCaches caches;
  caches.edge_type_counts(g);
  // Confirms that the cache is filled; without this the check after the removal could not tell a
  // kept cache from one that was empty all along.
  ASSERT_TRUE(caches.has_edge_type_counts());
  // Both pointers in the last argument, the caches and the time series map, are optional, and null
  // leaves that part out.
  EXPECT_EQ(remove_nodes(g, {}, {&caches, nullptr}), (NodeRemovalCounts{0, 0}));
  EXPECT_TRUE(caches.has_edge_type_counts());
  EXPECT_EQ(live_nodes(g).size(), 10u);
}

TEST(NodeRemoval, EdgeCachesAreInvalidatedOnlyWhenARelationshipWent) {
  DirGraph g;
  People p = populate(g);
  // Added after populate, so this person has no relationships and its removal gives no reason to
  // drop the edge counts.
  const std::uint32_t lonely = add_node(g, "Person", Value::int64(99));
  GraphCaches caches;
  caches.edge_type_counts(g);
  EXPECT_EQ(remove_nodes(g, {lonely}, {&caches, nullptr}), (NodeRemovalCounts{1, 0}));
  EXPECT_TRUE(caches.has_edge_type_counts());
  // Person 3 takes two relationships along, KNOWS from person 2 and WORKS_AT to company 9.
  EXPECT_EQ(remove_nodes(g, {p.persons[3]}, {&caches, nullptr}), (NodeRemovalCounts{1, 2}));
  EXPECT_FALSE(caches.has_edge_type_counts());
  expect_matches_rebuild(g);
}

TEST(NodeRemoval, RemovingEveryLabelledNodeEmptiesTheLabelIndex) {
  DirGraph g;
  People p = populate(g);
  // Company 8 is the only Listed node and the even persons are the only Admin ones, so this set
  // empties both labels.
  RemovedNodeSet removed = {p.companies[0]};
  for (std::size_t i = 0; i < p.persons.size(); i += 2) removed.insert(p.persons[i]);
  remove_nodes(g, removed);
  EXPECT_TRUE(g.secondary_labels.empty());
  EXPECT_FALSE(g.has_labels);
  expect_matches_rebuild(g);
}

TEST(NodeRemoval, SnapshotTakenBeforeTheRemovalAnswersAsBefore) {
  auto slot = make_arc<DirGraph>();
  People p = populate(DirGraph::make_writable(slot));
  Arc<DirGraph> snapshot = slot;
  const auto by_age = snapshot->lookup_by_property("Person", "age", Value::int64(20));
  const auto range = snapshot->lookup_range_index("Person", "age", RangeBound::unbounded(),
                                                  RangeBound::unbounded());
  const auto persons = snapshot->nodes_of_type("Person")->to_vec();
  const auto admins = snapshot->nodes_with_label("Admin");

  // The slot shares its graph with the snapshot at this point, so make_writable has to hand out a
  // separate one. The assertion after it ensures the later comparisons do not compare one object
  // with itself.
  DirGraph& g = DirGraph::make_writable(slot);
  ASSERT_NE(&g, snapshot.get());
  // These are exactly the three persons aged 20, so the entry is emptied in the new graph while
  // the snapshot must still list all three.
  remove_nodes(g, {p.persons[0], p.persons[3], p.persons[6]});
  expect_matches_rebuild(g);

  EXPECT_EQ(snapshot->lookup_by_property("Person", "age", Value::int64(20)), by_age);
  EXPECT_EQ(snapshot->lookup_range_index("Person", "age", RangeBound::unbounded(),
                                         RangeBound::unbounded()),
            range);
  EXPECT_EQ(snapshot->nodes_of_type("Person")->to_vec(), persons);
  EXPECT_EQ(snapshot->nodes_with_label("Admin"), admins);
  EXPECT_NE(g.lookup_by_property("Person", "age", Value::int64(20)), by_age);
}

// The state a rollback must restore, in comparable form.
struct IndexState {
  // Type lists are kept in their stored order, so a rollback must restore positions as well. The
  // index entries below pass through entries_of and compare regardless of order.
  std::map<std::string, std::vector<std::uint32_t>> types;
  std::vector<std::pair<Value, std::vector<std::uint32_t>>> age;
  std::vector<std::pair<Value, std::vector<std::uint32_t>>> age_range;
  std::vector<std::pair<CompositeKey, std::vector<std::uint32_t>>> composite;
  SecondaryLabelIndex labels;
  std::size_t nodes = 0;
  std::size_t edges = 0;
  bool operator==(const IndexState&) const = default;
};

IndexState state_of(const DirGraph& g) {
  IndexState s;
  for (const std::string& t : g.type_index_names()) s.types[t] = g.nodes_of_type(t)->to_vec();
  // The at() lookups need the Person indexes to exist, so this works only for a graph filled by
  // populate.
  s.age = entries_of(g.property_indices.at({"Person", "age"}));
  s.age_range = entries_of(g.range_indices.at({"Person", "age"}));
  s.composite = entries_of(g.composite_indices.at({"Person", {"age", "city"}}));
  s.labels = g.secondary_labels;
  s.nodes = live_nodes(g).size();
  s.edges = edge_count(g);
  return s;
}

TEST(NodeRemoval, RemovalInAFailedStatementIsRolledBackCompletely) {
  for (const BackendCase& bc : backend_cases()) {
    SCOPED_TRACE(bc.name);
    DirGraph g = DirGraph::with_backend(bc.make());
    People p = populate(g);
    // The series map is a local one outside the graph, so the same pointer has to go to the
    // removal and later to the undo.
    NodeTimeseriesMap series;
    series[p.persons[1]] = TimeSeries{};
    series[p.persons[1]].channels["temp"] = {1.0, 2.0};
    const IndexState before = state_of(g);

    // Opens the statement. It must precede the removal, or there would be no journal of the
    // removed entries to replay.
    const BackendUndo undo = prepare_backend_statement(g.backend);
    remove_nodes(g, {p.persons[0], p.persons[1], p.persons[2], p.companies[0]},
                 {nullptr, &series});
    // Person 1 was the only node with a series, so removing it leaves the map empty.
    EXPECT_TRUE(series.empty());
    EXPECT_NE(state_of(g), before);
    // The backend's undo knows nodes and relationships; the indexes, labels and series live
    // outside it and are restored through this target.
    GraphIndexUndo target(g, &series);
    rollback_backend_statement(g.backend, g.interner, undo, &target);

    EXPECT_TRUE(state_of(g) == before);
    ASSERT_EQ(series.count(p.persons[1]), 1u);
    EXPECT_EQ(series[p.persons[1]].channels["temp"], (std::vector<double>{1.0, 2.0}));
    // Goes beyond the comparison above, since IndexState does not include the Company sector
    // index.
    expect_matches_rebuild(g);
  }
}

TEST(NodeRemoval, JournalRecordsOneEntryPerRemovedIndexEntry) {
  DirGraph g;
  People p = populate(g);
  // The returned undo is dropped because nothing is rolled back here; the call serves to start the
  // journal.
  prepare_backend_statement(g.backend);
  // Person 0: type list, age 20, range 20, composite (20, Oslo), Admin. Company 8: type list,
  // sector tech, Listed.
  remove_nodes(g, {p.persons[0], p.companies[0]});
  const RollbackJournal* j = statement_journal(g.backend);
  ASSERT_NE(j, nullptr);
  // Counts by the variant alternative of each entry's key. The expected eight are five for person
  // 0 and three for company 8: two each for type lists, equality entries and labels, and one each
  // for range and composite.
  std::map<std::size_t, int> per_kind;
  for (const JournalEntry& e : j->entries) {
    if (auto* r = std::get_if<journal::IndexEntryRemoved>(&e)) ++per_kind[r->key.index()];
  }
  EXPECT_EQ(per_kind, (std::map<std::size_t, int>{{0, 2}, {1, 2}, {2, 2}, {3, 1}, {4, 1}}));
}

TEST(NodeRemoval, TypePositionThresholds) {
  struct Case {
    std::uint64_t size, removed;
    bool positions;
  } cases[] = {{1024, 100, true}, {1025, 33, false}, {1025, 32, true}, {0, 0, true}};
  // A list of 1024 uses positions even with 100 nodes removed. One element longer, 32 removed
  // nodes still do but 33 do not.
  for (const Case& c : cases)
    EXPECT_EQ(use_type_positions(c.size, c.removed), c.positions) << c.size << "/" << c.removed;
}

TEST(NodeRemoval, TypeListsAreExactOnEveryPath) {
  struct Case {
    const char* name;
    std::uint32_t count;
    std::uint32_t step;   // every step-th node goes
    bool reversed;        // the type list is not ascending
    bool with_dead;       // the set also names no live node
  } cases[] = {
      {"short list by positions", 40, 3, false, false},
      {"long list filtered", 1100, 2, false, false},
      {"long list by positions", 1100, 64, false, false},
      {"list not ascending", 40, 3, true, false},
      {"dead index forces filtering", 40, 3, false, true},
  };
  // The numbers choose the path: step 3 removes 14 of 40, a short list; step 2 removes 550 of
  // 1100, too many for positions; step 64 removes 18 of 1100, few enough.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirGraph g;
    // A new graph numbers its nodes from 0, which is why the loop below can use i as a node index.
    for (std::uint32_t i = 0; i < c.count; ++i) add_node(g, "T", Value::int64(i));
    if (c.reversed) {
      auto& list = type_index_entry(g.type_indices, "T");
      std::reverse(list.begin(), list.end());
    }
    // Read after the optional reversal and filtered in place, so the survivors are expected in
    // their stored order, ascending or not.
    std::vector<std::uint32_t> expected = g.nodes_of_type("T")->to_vec();
    RemovedNodeSet removed;
    for (std::uint32_t i = 0; i < c.count; i += c.step) removed.insert(i);
    // Five past the node count, so no live node can have this index.
    if (c.with_dead) removed.insert(c.count + 5);
    std::erase_if(expected, [&](std::uint32_t n) { return removed.contains(n); });
    remove_nodes(g, removed);
    EXPECT_EQ(g.nodes_of_type("T")->to_vec(), expected);
  }
}

TEST(NodeRemoval, TypeOnlyInTheLoadedBaseGetsAnOwnedCopy) {
  DirGraph g;
  for (int i = 0; i < 4; ++i) add_node(g, "T", Value::int64(i));
  // Move the list into a base, as a loaded graph holds it.
  auto base = make_arc<TypeIndexFile>();
  // Each node index is stored as four bytes, lowest first, so node 3 becomes 3, 0, 0, 0 and the
  // region holds sixteen bytes.
  for (std::uint32_t n = 0; n < 4; ++n)
    for (int b = 0; b < 4; ++b) base->region.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
  // The entry starts at 0 and its length counts nodes, not bytes.
  base->entries["T"] = {0, 4};
  // With the owned lists gone, the base is the only source for type T. The removal must copy the
  // survivors into an owned list and leave the base, which other graphs may share, with all four
  // nodes.
  g.type_indices.owned.clear();
  g.type_indices.base = base;
  remove_nodes(g, {1, 2});
  ASSERT_TRUE(g.type_indices.owned.contains("T"));
  EXPECT_EQ(g.nodes_of_type("T")->to_vec(), (std::vector<std::uint32_t>{0, 3}));
  EXPECT_EQ(NodeList::packed(*base->find_nodes("T")).to_vec(),
            (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

TEST(NodeRemoval, CompleteIdIndexIsTrimmedOthersAreDropped) {
  DirGraph g;
  People p = populate(g);
  ASSERT_EQ(g.lookup_by_id("Person", Value::int64(2)), p.persons[1]);  // builds Person's index
  ASSERT_TRUE(g.id_indices.find("Person"));
  // Nothing has looked up a company by id, so that type has no index, and the removal must not
  // create one.
  ASSERT_FALSE(g.id_indices.find("Company"));
  remove_nodes(g, {p.persons[1], p.companies[0]});
  Arc<IdIndexSet::IdMap> ids = g.id_indices.find("Person");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 7u);
  EXPECT_FALSE(ids->contains(Value::int64(2)));
  EXPECT_EQ(g.lookup_by_id("Person", Value::int64(3)), p.persons[2]);
  EXPECT_FALSE(g.id_indices.find("Company"));

  // A partial index (one id missing) is dropped, and rebuilt on demand.
  IdIndexSet::IdMap partial = *g.id_indices.find("Person");
  // Seven persons are left but the index now has six entries. That mismatch marks it as
  // incomplete, so the next removal discards it instead of trimming it.
  ASSERT_TRUE(partial.erase_if_node(Value::int64(5), p.persons[4]));
  g.id_indices.remove_type("Person");
  g.id_indices.insert("Person", std::move(partial));
  remove_nodes(g, {p.persons[0]});
  EXPECT_FALSE(g.id_indices.find("Person"));
  // The partial index had no entry for id 5; finding it again shows that the lookup rebuilt the
  // index from the nodes.
  EXPECT_EQ(g.lookup_by_id("Person", Value::int64(5)), p.persons[4]);
}

TEST(NodeRemoval, IdNowMappedToAnotherNodeStays) {
  DirGraph g;
  People p = populate(g);
  ASSERT_TRUE(g.lookup_by_id("Person", Value::int64(1)));
  // The index claims id 2 for person 0 (as after a rename), and still covers every node.
  IdIndexSet::IdMap map = *g.id_indices.find("Person");
  ASSERT_TRUE(map.erase_if_node(Value::int64(1), p.persons[0]));
  ASSERT_TRUE(map.erase_if_node(Value::int64(2), p.persons[1]));
  ASSERT_TRUE(map.add(Value::int64(2), p.persons[0]));
  // Brings the map back to eight entries, one per person, so that it still counts as complete and
  // is trimmed rather than dropped.
  ASSERT_TRUE(map.add(Value::int64(99), p.persons[1]));
  g.id_indices.remove_type("Person");
  g.id_indices.insert("Person", std::move(map));
  // Person 1 has id 2 in the store, but the index maps id 2 to person 0. Erasing by id alone would
  // lose that entry, so the node has to match as well.
  remove_nodes(g, {p.persons[1]});
  Arc<IdIndexSet::IdMap> ids = g.id_indices.find("Person");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->find(Value::int64(2)), p.persons[0]);
}

TEST(NodeRemoval, CapturedImageKeepsTheRemovedNodesLabels) {
  DirGraph g = DirGraph::with_backend(GraphBackend::recording(GraphBackend()));
  People p = populate(g);
  RecordingGraph* rec = g.backend.recording_mut();
  rec->change_capture = true;
  // Both containers are emptied so that nothing left over from populate can be mistaken for the
  // removal.
  rec->records.clear();
  rec->captured.clear();
  remove_nodes(g, {p.persons[0]});
  bool found = false;
  for (CapturedMutation& m : rec->records) {
    if (auto* r = std::get_if<capture::NodeRemoved>(&m); r && r->before) {
      found = true;
      // The same removal takes person 0 out of the Admin list, so its labels must be collected
      // before that happens.
      ASSERT_TRUE(r->before->labels);
      EXPECT_EQ(*r->before->labels, std::vector<std::string>{"Admin"});
    }
  }
  EXPECT_TRUE(found);
}

TEST(RelationshipRemoval, RemovesOnceAndReturnsTheProperties) {
  for (const BackendCase& bc : backend_cases()) {
    SCOPED_TRACE(bc.name);
    DirGraph g = DirGraph::with_backend(bc.make());
    const std::uint32_t a = add_node(g, "T", Value::int64(1));
    const std::uint32_t b = add_node(g, "T", Value::int64(2));
    const InternedKey w = g.interner.intern("weight");
    const std::uint32_t e =
        g.backend.add_edge(a, b, EdgeData(g.interner.intern("R"), {{w, Value::int64(7)}}));
    auto props = remove_edge(g, e);
    ASSERT_TRUE(props);
    ASSERT_EQ(props->size(), 1u);
    EXPECT_TRUE((*props)[0].second == Value::int64(7));
    // A relationship that is already gone and an index that was not in use both give an empty
    // result instead of an error.
    EXPECT_FALSE(remove_edge(g, e));
    EXPECT_FALSE(remove_edge(g, 12345));
    // Removing the relationship leaves both of its end nodes in place.
    EXPECT_EQ(live_nodes(g).size(), 2u);
  }
}

}  // namespace
}  // namespace tovlex
