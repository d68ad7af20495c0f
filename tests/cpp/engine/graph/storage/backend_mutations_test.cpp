/*
 * Checks what changing a graph does besides the change itself: which slots are reused, what the
 * rollback journal keeps, which caches are dropped, when shared data is copied, and what a
 * recording wrapper captures. Tests drive GraphBackend's mutators and then look into the variant
 * beneath, at its freed lists, journal entries, cache sizes or captured records. The order of
 * those entries is part of what is checked, so statement order inside a test matters. The last
 * test runs random operations on three variants against a simple model with the same
 * last-in-first-out reuse.
 */
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "engine/graph/storage/backend_fixture.h"
#include "engine/graph/storage/forked_graph.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/recording_graph.h"

namespace tovlex {
namespace backend_mutations_test {

using namespace testing_backend;
using U32s = std::vector<std::uint32_t>;

NodeData person(int id) {
  return NodeData::inline_node(Value::int64(id), Value::null(), kPerson);
}

// Keeps the cursor's order, newest edge first, because tests compare it with the order in which
// slots are vacated. Callers that need index order sort the result.
U32s out_edges(const GraphBackend& b, std::uint32_t i, Direction d = Direction::Outgoing) {
  U32s out;
  EdgeCursor c = b.edges_directed(i, d);
  while (auto e = c.next()) out.push_back(e->edge);
  return out;
}

// Reduces a journal to its entry kinds, in order, for tests where the sequence matters and the
// payload does not.
std::vector<std::uint8_t> tags(const RollbackJournal& j) {
  std::vector<std::uint8_t> out;
  for (const auto& e : j.entries) out.push_back(journal_tag(e));
  return out;
}

TEST(BackendMutations, FreedSlotsAreReusedLastInFirstOut) {
  GraphBackend b;
  for (int i = 0; i < 6; ++i) b.add_node(person(i));
  // Edges 0..9; node 5's only edges are 7 and then 9 (so 9 heads its list).
  for (std::uint32_t e = 0; e < 10; ++e) {
    if (e == 7) b.add_edge(5, 1, EdgeData(kKnows));
    else if (e == 9) b.add_edge(5, 2, EdgeData(kKnows));
    else b.add_edge(e % 3, 3, EdgeData(kKnows));
  }
  ASSERT_EQ(out_edges(b, 5), (U32s{9, 7}));
  // Edges are vacated in list order, 9 and then 7, so 7 ends on top of the stack and is the first
  // to be reused.
  ASSERT_TRUE(b.remove_node(5).has_value());
  const MemoryGraph& g = *b.as_memory();
  EXPECT_EQ(g.freed_edges, (U32s{9, 7}));
  EXPECT_EQ(g.freed_nodes, (U32s{5}));
  EXPECT_EQ(b.add_node(person(50)), 5u);
  EXPECT_EQ(b.add_edge(0, 1, EdgeData(kKnows)), 7u);
  EXPECT_EQ(b.add_edge(0, 1, EdgeData(kKnows)), 9u);
  EXPECT_TRUE(b.as_memory()->freed_edges.empty());
  EXPECT_EQ(b.add_edge(0, 1, EdgeData(kKnows)), 10u);  // then the arrays grow

  // A self-loop is vacated once; a second removal finds nothing and changes nothing.
  b.add_edge(4, 4, EdgeData(kKnows));
  // The self-loop took slot 11 and this edge takes 12. Walking newest first vacates 12, then 11;
  // the loop is also in node 4's incoming list but must not be pushed again.
  b.add_edge(4, 0, EdgeData(kKnows));
  ASSERT_TRUE(b.remove_node(4).has_value());
  EXPECT_EQ(b.as_memory()->freed_edges, (U32s{12, 11}));
  EXPECT_EQ(b.as_memory()->freed_nodes, (U32s{4}));
  EXPECT_FALSE(b.remove_node(4).has_value());
  EXPECT_FALSE(b.remove_edge(11).has_value());
  EXPECT_EQ(b.as_memory()->freed_nodes, (U32s{4}));
  EXPECT_EQ(b.as_memory()->freed_edges, (U32s{12, 11}));
}

TEST(BackendMutations, NodesAddedByTheStatementTakeNoPreimage) {
  struct Case {
    const char* name;
    U32s removed;  // before the statement, in this order
    U32s added;    // the slots the statement's four additions land on
  };
  // With {4, 1} removed, the stack hands out 1, then 4, and then the arrays grow to 6 and 7. The
  // added slots then surround node 5, which is older than the statement, so tracking them as one
  // range from lowest to highest would wrongly treat node 5 as new.
  const Case cases[] = {
      {"appended one after another", {}, {6, 7, 8, 9}},
      {"freed slots reused last in first out", {1, 2, 3}, {3, 2, 1, 6}},
      {"scattered slots", {4, 1}, {1, 4, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphBackend b;
    for (int i = 0; i < 6; ++i) b.add_node(person(i));
    for (std::uint32_t r : c.removed) ASSERT_TRUE(b.remove_node(r).has_value());
    // Started after the removals, so the journal covers the four additions and the title changes
    // alone.
    b.memory_mut().journal.emplace();
    U32s added;
    for (int k = 0; k < 4; ++k) added.push_back(b.add_node(person(10 + k)));
    ASSERT_EQ(added, c.added);
    // Titles live on inline records: each change journals the record unless it needs no
    // preimage. Nodes 0 and 5 were there before the statement (and never removed).
    for (std::uint32_t i : added) b.set_node_title(i, Value::string("new"));
    // Node 0 is changed twice but must give one preimage: the first holds the state to return to,
    // and a later one would hold a title the statement itself set.
    for (std::uint32_t i : {0u, 5u, 0u}) b.set_node_title(i, Value::string("changed"));
    U32s preimages;
    for (const auto& e : b.as_memory()->journal->entries)
      if (const auto* r = std::get_if<journal::NodeRecordChanged>(&e)) preimages.push_back(r->node);
    EXPECT_EQ(preimages, (U32s{0, 5}));
  }
}

TEST(BackendMutations, GraphWithHolesBelowItsBoundDoesNotTrackThem) {
  NodeGraph g;
  for (int i = 0; i < 4; ++i) g.add_node(person(i));
  // Removed on the bare container, before a MemoryGraph exists, so no freed list knows of slot 1.
  g.remove_node(1);
  MemoryGraph m = MemoryGraph::from_graph(std::move(g));
  // With holes of unknown order the freed list could not predict the next slot, so it stays
  // unused. While this flag is false, an empty freed_nodes does not mean that there are no vacant
  // slots.
  EXPECT_FALSE(m.holes_tracked);
  GraphBackend b = GraphBackend::memory(make_arc<MemoryGraph>(std::move(m)));
  b.remove_node(3);
  EXPECT_TRUE(b.as_memory()->freed_nodes.empty());
  EXPECT_EQ(b.add_node(person(9)), 3u);  // the container still reuses LIFO
  EXPECT_EQ(b.add_node(person(9)), 1u);
}

TEST(BackendMutations, JournalRecordsEdgesBeforeTheirNode) {
  GraphBackend b;
  b.insert_column_store(kCity, city_store());
  b.add_node(person(0));
  b.add_node(NodeData::columnar(kCity, 1));
  b.add_node(NodeData::columnar(kCity, 40));  // row past the store's tombstones
  b.add_edge(0, 1, EdgeData(kLivesIn));
  b.add_edge(1, 0, EdgeData(kKnows));
  b.add_edge(1, 1, EdgeData(kKnows));
  b.add_edge(0, 0, EdgeData(kKnows));  // edge 3, untouched by the removals
  b.memory_mut().journal.emplace();

  // Removes three edges, 2 and 1 as outgoing and 0 as incoming; self-loop 2 counts once. Node 1's
  // own entry follows them, so reading the journal backwards meets the node before the edges that
  // need it.
  b.remove_node(1);
  // Row 40 lies outside the two-row store. The removal is still journaled with its RowTombstoned
  // entry, but the tombstone list asserted below does not grow to reach it.
  b.remove_node(2);
  using namespace journal;
  EXPECT_EQ(tags(*b.as_memory()->journal),
            (std::vector<std::uint8_t>{EdgeRemoved::kTag, EdgeRemoved::kTag, EdgeRemoved::kTag,
                                       NodeRemoved::kTag, RowTombstoned::kTag, NodeRemoved::kTag,
                                       RowTombstoned::kTag}));
  const ColumnStore& store = **b.find_column_store(kCity);
  EXPECT_EQ(store.tombstones, (std::vector<std::uint8_t>{0, 1}));
  // The removed columnar record comes back as stored: Null id and title, its row.
  const auto& removed = std::get<NodeRemoved>(b.as_memory()->journal->entries[3]);
  EXPECT_EQ(removed.prior, NodeData::columnar(kCity, 1));

  // Additions and first edge-data changes are journaled once.
  const std::uint32_t n = b.add_node(person(7));
  // Both additions land in slots vacated above, node 2 and edge 0. An edge entry for slot 0 thus
  // already exists as a removal, and must not be mistaken for the addition.
  const std::uint32_t e = b.add_edge(0, n, EdgeData(kKnows));
  b.edge_weight_mut(e);  // added in this statement: the undo removes it, nothing to keep
  b.edge_weight_mut(3);
  b.edge_weight_mut(3);
  const auto& entries = b.as_memory()->journal->entries;
  // Counted from the end, since the seven removal entries come first. The last three must be the
  // node, the edge and a single change of edge 3, although edge 3 was requested twice.
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(journal_tag(entries[entries.size() - 3]), NodeAdded::kTag);
  EXPECT_EQ(journal_tag(entries[entries.size() - 2]), EdgeAdded::kTag);
  EXPECT_EQ(journal_tag(entries.back()), EdgeDataChanged::kTag);
}

TEST(BackendMutations, SharedGraphIsCopiedBeforeAnyChange) {
  GraphBackend b;
  build_fixture(b);
  // A second handle to the same graph makes it shared, so the writes below have to go to a copy.
  Arc<MemoryGraph> snapshot = std::get<Arc<MemoryGraph>>(b.variant());
  const std::string before = dump(GraphBackend::memory(snapshot), fixture_interner());
  b.add_node(person(9));
  b.add_edge(0, 4, EdgeData(kKnows));
  b.remove_node(3);
  b.set_node_property(0, key("age"), Value::int64(31));
  // City values sit in a column store behind its own Arc, so copying the graph is not enough: the
  // store must be copied as well before it is written.
  b.set_node_property(2, key("pop"), Value::int64(1));
  EXPECT_EQ(dump(GraphBackend::memory(snapshot), fixture_interner()), before);
  EXPECT_EQ(b.node_property(2, key("pop")), Value::int64(1));
  EXPECT_EQ(GraphBackend::memory(snapshot).node_property(2, key("pop")), Value::int64(700000));
}

TEST(BackendMutations, CachesAreClearedByTheChangesThatMakeThemStale) {
  GraphBackend mem;
  build_fixture(mem);
  auto peer_cached = [&] { return mem.memory_mut().peer_count_cache().contains(kKnows); };
  // Counts edges per peer, so adding a node or changing a property leaves the entry valid.
  mem.memory_mut().peer_counts(kKnows);
  mem.add_node(person(9));
  mem.set_node_property(0, key("age"), Value::int64(1));
  EXPECT_TRUE(peer_cached());
  // An edge of another type, LIVES_IN, still drops the KNOWS entry: the cache is cleared as a
  // whole and not by type.
  mem.add_edge(0, 4, EdgeData(kLivesIn));
  EXPECT_FALSE(peer_cached());
  // Edge removal that finds nothing still clears.
  mem.memory_mut().peer_counts(kKnows);
  // build_fixture() already removed edge 2, so there is nothing to remove here.
  mem.remove_edge(2);
  EXPECT_FALSE(peer_cached());

  GraphBackend mapped = GraphBackend::mapped(make_arc<MappedGraph>());
  build_fixture(mapped);
  // Puts one entry into each of the three caches, so after a refill each size is 1 and a 0 names
  // the cache that a change cleared.
  auto fill = [&] {
    MappedGraph& g = mapped.mapped_mut();
    g.type_adjacency(kKnows);
    g.property_index_cache().get_or_build({"Person", "age"}, [] { return KeyTable{}; });
    g.type_index_cache().get_or_build("Person", [] { return KeyTable{}; });
  };
  // Sizes in the order adjacency, property index, type index.
  auto state = [&] {
    MappedGraph& g = mapped.mapped_mut();
    return std::tuple{g.type_adjacency_cache().size(), g.property_index_cache().size(),
                      g.type_index_cache().size()};
  };
  fill();
  // Edges affect adjacency alone; both node indexes survive.
  mapped.add_edge(0, 4, EdgeData(kKnows));
  EXPECT_EQ(state(), (std::tuple{0ul, 1ul, 1ul}));
  fill();
  // A property change does the reverse: it drops the node indexes and keeps adjacency.
  mapped.set_node_property(0, key("age"), Value::int64(3));
  EXPECT_EQ(state(), (std::tuple{1ul, 0ul, 0ul}));
  fill();
  mapped.add_node(person(8));
  EXPECT_EQ(state(), (std::tuple{1ul, 0ul, 0ul}));
  fill();
  // person(8) went into vacant slot 1, so index 8 holds no node. A removal that finds nothing
  // still clears all three caches, adjacency included, because removing a node can take edges with
  // it.
  mapped.remove_node(8);
  EXPECT_EQ(state(), (std::tuple{0ul, 0ul, 0ul}));
  fill();
  // Asking for a mutable slot clears the node indexes even if nothing is written, since the caller
  // may change the record through it later.
  mapped.node_slot_mut(0);
  EXPECT_EQ(state(), (std::tuple{1ul, 0ul, 0ul}));
}

TEST(BackendMutations, ForkAppendsNodesInAnOverlay) {
  // Base: node bound 10 with slot 4 vacant.
  auto base = make_arc<MemoryGraph>();
  {
    // Built while nobody else holds the graph: a shared one would be forked by the writes.
    GraphBackend b = GraphBackend::memory(std::move(base));
    for (int i = 0; i < 10; ++i) b.add_node(person(i));
    b.remove_node(4);
    // Takes a handle back before the local backend is destroyed; after the block, `base` is the
    // only holder again.
    base = std::get<Arc<MemoryGraph>>(b.variant());
  }
  GraphBackend fork = GraphBackend::forked(base);
  // Vacant slot 4 is passed over: a fork appends from the base's bound and does not fill holes
  // below it.
  EXPECT_EQ(fork.add_node(person(10)), 10u);
  EXPECT_EQ(fork.add_node(person(11)), 11u);
  fork.set_node_property(2, key("age"), Value::int64(5));
  ASSERT_EQ(fork.kind(), GraphBackend::Kind::Forked);
  // Two appended nodes plus the copied record of node 2.
  EXPECT_EQ(fork.as_forked()->overlay.size(), 3u);
  U32s nodes;
  NodeIndexIter it = fork.node_indices();
  while (auto i = it.next()) nodes.push_back(*i);
  EXPECT_EQ(nodes, (U32s{0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11}));
  // Appended nodes have no edges; the base never sees the fork's writes.
  EXPECT_TRUE(out_edges(fork, 10).empty());
  EXPECT_EQ(fork.node_property(2, key("age")), Value::int64(5));
  EXPECT_FALSE(GraphBackend::memory(base).node_property(2, key("age")).has_value());
  GraphInfo info = graph_info(fork, GraphInfoSources{});
  // Nine base nodes and two appended ones are live, while capacity spans indexes 0 to 11 and so
  // includes the hole at 4.
  EXPECT_EQ(info.node_count, 11u);
  EXPECT_EQ(info.node_capacity, 12u);

}

TEST(BackendMutations, ForkFlattensForEdgesAndCollapsesWhenAlone) {
  auto base = make_arc<MemoryGraph>();
  {
    // Built while nobody else holds the graph: a shared one would be forked by the writes.
    GraphBackend b = GraphBackend::memory(std::move(base));
    for (int i = 0; i < 10; ++i) b.add_node(person(i));
    base = std::get<Arc<MemoryGraph>>(b.variant());
  }
  GraphBackend fork = GraphBackend::forked(base);
  // Node additions and property changes fit in the overlay, so the fork stays a fork up to the
  // edge below.
  fork.add_node(person(10));
  fork.add_node(person(11));
  fork.set_node_property(2, key("age"), Value::int64(5));
  // Adding an edge turns the fork into a memory graph over a copy (the base is still shared).
  const std::uint32_t e = fork.add_edge(10, 11, EdgeData(kKnows));
  ASSERT_EQ(fork.kind(), GraphBackend::Kind::Memory);
  // `base` is still held here, so folding into it would show the fork's nodes to its other holder.
  EXPECT_FALSE(Arc<MemoryGraph>::ptr_eq(base, std::get<Arc<MemoryGraph>>(fork.variant())));
  EXPECT_EQ(out_edges(fork, 10), (U32s{e}));
  EXPECT_EQ(fork.node_property(2, key("age")), Value::int64(5));
  EXPECT_EQ(fork.node_id(11), Value::int64(11));
  EXPECT_EQ(GraphBackend::memory(base).node_record(10), nullptr);

  // A fork whose base nobody else holds folds back in place.
  GraphBackend solo = GraphBackend::forked(make_arc<MemoryGraph>(*base));
  solo.add_node(person(10));
  // Noted before the collapse: finding the same address afterwards shows that the base was reused
  // and not copied.
  const MemoryGraph* own_base = solo.as_forked()->base.get();
  solo.collapse_forks();
  ASSERT_EQ(solo.kind(), GraphBackend::Kind::Memory);
  EXPECT_EQ(solo.as_memory(), own_base);
  EXPECT_EQ(solo.node_id(10), Value::int64(10));
}

TEST(BackendMutations, ForkUsesItsOwnStoreMap) {
  auto base = make_arc<MemoryGraph>();
  {
    // Built while nobody else holds the graph: a shared one would be forked by the writes.
    GraphBackend b = GraphBackend::memory(std::move(base));
    b.insert_column_store(kCity, city_store());
    b.add_node(NodeData::columnar(kCity, 0));
    base = std::get<Arc<MemoryGraph>>(b.variant());
  }
  GraphBackend fork = GraphBackend::forked(base);
  // Replaces the store in the fork's map with an empty one. The node record still comes from the
  // base, so its row must be looked up in the fork's store, where it finds no value.
  fork.insert_column_store(kCity, make_arc<ColumnStore>());
  EXPECT_FALSE(fork.node_property(0, key("pop")).has_value());
  EXPECT_EQ(GraphBackend::memory(base).node_property(0, key("pop")), Value::int64(700000));
  EXPECT_EQ(fork.node_view(0)->store, fork.find_column_store(kCity)->get());
}

TEST(BackendMutations, RecordingWrapperCapturesStructuralChanges) {
  GraphBackend b = GraphBackend::recording(GraphBackend());
  // The reference stays usable while `b` lives, and shows the records growing as writes go through
  // the wrapper.
  RecordingGraph& w = *b.recording_mut();
  w.change_capture = true;
  w.durable = true;
  b.add_node(person(0));
  b.add_node(person(1));
  b.add_edge(0, 1, EdgeData(kKnows, {{key("since"), Value::int64(1)}}));
  const std::size_t after_build = w.records.size();
  EXPECT_FALSE(b.remove_node(7).has_value());
  EXPECT_EQ(w.records.size(), after_build);  // a missing node captures nothing

  // The before-image has to be captured while the node and its edge still exist, so these records
  // are taken ahead of the removal itself.
  ASSERT_TRUE(b.remove_node(1).has_value());
  // identity, endpoints of the edge, the removal with its before-image.
  ASSERT_TRUE(std::holds_alternative<capture::NodeRemoved>(w.records.back()));
  const auto& removal = std::get<capture::NodeRemoved>(w.records.back());
  EXPECT_EQ(removal.id, Value::int64(1));
  ASSERT_TRUE(removal.before.has_value());
  EXPECT_TRUE(w.captured.contains(RecordingGraph::CaptureKey{kCaptureNode, 1}));
  EXPECT_TRUE(std::any_of(w.records.begin() + static_cast<std::ptrdiff_t>(after_build),
                          w.records.end(), [](const CapturedMutation& m) {
                            return std::holds_alternative<capture::RelationshipGroupTouched>(m);
                          }));
  // Re-adding at the freed index forgets the old capture entry and logs that.
  EXPECT_EQ(b.add_node(person(2)), 1u);
  EXPECT_FALSE(w.captured.contains(RecordingGraph::CaptureKey{kCaptureNode, 1}));
  ASSERT_EQ(w.entry_log.size(), 1u);
  // This points into w.records, so it is read before the next write appends to them.
  const auto& added = std::get<capture::NodeCreated>(w.records.back());
  EXPECT_FALSE(added.existed);

  // A changed node carries its before-image once.
  b.set_node_property(0, key("age"), Value::int64(1));
  b.set_node_property(0, key("age"), Value::int64(2));
  // A change is recorded as NodeCreated with `existed` set, the same type as an addition. One
  // further record of the second change lies between the two, which puts the first at the third
  // place from the end.
  const auto& first = std::get<capture::NodeCreated>(w.records[w.records.size() - 3]);
  const auto& second = std::get<capture::NodeCreated>(w.records.back());
  EXPECT_TRUE(first.before.has_value());
  EXPECT_FALSE(second.before.has_value());
  EXPECT_TRUE(second.existed);
}

TEST(BackendMutations, RecordingWrapperCapturesEdgeChanges) {
  GraphBackend b = GraphBackend::recording(GraphBackend());
  RecordingGraph& w = *b.recording_mut();
  b.add_node(person(0));
  b.add_node(person(1));
  const EdgeData since{kKnows, {{key("since"), Value::int64(1)}}};
  // Before-images hold properties as a list, so the expected value is put in that form once. It is
  // a copy and does not follow the edge when its properties are cleared below.
  const std::vector<KeyValue> since_list(since.properties.begin(), since.properties.end());
  b.add_edge(0, 1, since);
  b.add_edge(0, 1, EdgeData(kLivesIn));
  // Switched on after two edges exist, so neither has a record of its own and both count as
  // earlier state.
  w.change_capture = true;
  w.durable = true;
  w.node_rows = true;
  // The endpoints record lists the parallel edges of the same type already there.
  b.add_edge(0, 1, EdgeData(kKnows));
  // The endpoints record comes just before the edge's own. It lists edge 0 alone: edge 1 joins the
  // same nodes but is LIVES_IN, and the new edge is not yet there.
  const auto* ends = std::get_if<capture::RelationshipGroupTouched>(&w.records[w.records.size() - 2]);
  ASSERT_NE(ends, nullptr);
  ASSERT_EQ(ends->prior_members.size(), 1u);
  EXPECT_EQ(ends->prior_members[0].edge, 0u);
  EXPECT_EQ(ends->prior_members[0].properties, since_list);
  EXPECT_EQ(ends->source_id, Value::int64(0));

  // A changed edge carries its before-image once; the removal then carries a copy of it.
  b.edge_weight_mut(0)->properties.clear();
  // Counts as a change although nothing is written, which gives the second record, this time
  // without a before-image.
  b.edge_weight_mut(0);
  std::vector<const capture::EdgeCreated*> changes;
  // `existed` filters out the record of the edge added above, which has the same type but is a
  // real addition.
  for (const auto& r : w.records)
    if (auto* c = std::get_if<capture::EdgeCreated>(&r); c && c->existed) changes.push_back(c);
  ASSERT_EQ(changes.size(), 2u);
  ASSERT_TRUE(changes[0]->before.has_value());
  EXPECT_EQ(changes[0]->before->properties, since_list);
  EXPECT_FALSE(changes[1]->before.has_value());
  // The properties are empty by now, yet the removal must report `since`: its before-image is the
  // state before the first change, not the one just before the removal.
  ASSERT_TRUE(b.remove_edge(0).has_value());
  const auto& removal = std::get<capture::EdgeRemoved>(w.records.back());
  EXPECT_EQ(removal.connection_type, kKnows);
  EXPECT_EQ(removal.target_id, Value::int64(1));
  ASSERT_TRUE(removal.before.has_value());
  EXPECT_EQ(removal.before->properties, since_list);
  // Removing it again captures nothing.
  const std::size_t n = w.records.size();
  EXPECT_FALSE(b.remove_edge(0).has_value());
  EXPECT_EQ(w.records.size(), n);
}

// Random structural changes on every in-memory variant, checked against a plain model: the LIFO
// reuse order, and no removed node or edge in any walk, count or listing.
TEST(BackendMutations, RandomChangesMatchAModel) {
  // Variant 0 is a memory graph, 1 a mapped graph and 2 a recording wrapper around a memory graph.
  for (int variant = 0; variant < 3; ++variant) {
    GraphBackend b = variant == 1   ? GraphBackend::mapped(make_arc<MappedGraph>())
                     : variant == 2 ? GraphBackend::recording(GraphBackend())
                                    : GraphBackend();
    // A fixed seed per variant makes a failure repeatable. The model's sets and maps are ordered,
    // so a given random number picks the same element on each run.
    std::mt19937 rng(1234 + variant);
    std::set<std::uint32_t> nodes;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> edges;
    U32s free_nodes, free_edges;  // the model's LIFO stacks
    std::uint32_t node_end = 0, edge_end = 0;
    // Needs a non-empty container, since the size is used as a divisor. The branches below ensure
    // it: node picks run with at least two nodes, edge picks after a check for edges.
    auto pick = [&](const auto& c) {
      auto it = c.begin();
      std::advance(it, rng() % c.size());
      return it;
    };
    auto remove_edge_model = [&](std::uint32_t e) {
      edges.erase(e);
      free_edges.push_back(e);
    };
    for (int step = 0; step < 3000; ++step) {
      const unsigned op = rng() % 10;
      // Of ten values, three add a node, four add an edge, two remove an edge and one removes a
      // node. With fewer than two nodes a node is added whatever was drawn, and an edge removal
      // with no edges left becomes a node removal.
      if (op < 3 || nodes.size() < 2) {
        // The expected index is the top of the model's stack or, with nothing vacant, the next
        // unused one. For example, after nodes 2 and then 5 are removed, the next two additions
        // must get 5 and 2.
        std::uint32_t want = free_nodes.empty() ? node_end++ : free_nodes.back();
        if (!free_nodes.empty()) free_nodes.pop_back();
        ASSERT_EQ(b.add_node(person(step)), want);
        nodes.insert(want);
      } else if (op < 7) {
        const std::uint32_t s = *pick(nodes), t = *pick(nodes);
        std::uint32_t want = free_edges.empty() ? edge_end++ : free_edges.back();
        if (!free_edges.empty()) free_edges.pop_back();
        ASSERT_EQ(b.add_edge(s, t, EdgeData(rng() % 2 ? kKnows : kLivesIn)), want);
        edges[want] = {s, t};
      } else if (op < 9 && !edges.empty()) {
        const std::uint32_t e = pick(edges)->first;
        ASSERT_TRUE(b.remove_edge(e).has_value());
        remove_edge_model(e);
      } else {
        // The model is updated first, because the edge lists are gone once the node is removed. A
        // self-loop is in both lists; the contains() check skips it the second time, so its slot
        // is pushed once.
        const std::uint32_t n = *pick(nodes);
        // The container vacates out-edges newest first, then in-edges (self-loops once).
        for (Direction d : {Direction::Outgoing, Direction::Incoming})
          for (std::uint32_t e : out_edges(b, n, d))
            if (edges.contains(e)) remove_edge_model(e);
        ASSERT_TRUE(b.remove_node(n).has_value());
        nodes.erase(n);
        free_nodes.push_back(n);
      }
    }
    U32s listed;
    NodeIndexIter ni = b.node_indices();
    while (auto i = ni.next()) listed.push_back(*i);
    // The set is in ascending order, so this also requires the iterator to list nodes by rising
    // index.
    EXPECT_EQ(listed, U32s(nodes.begin(), nodes.end()));
    U32s listed_edges;
    EdgeIndexIter ei = b.edge_indices();
    while (auto e = ei.next()) listed_edges.push_back(*e);
    U32s model_edges;
    for (const auto& [e, st] : edges) model_edges.push_back(e);
    EXPECT_EQ(listed_edges, model_edges);
    // node_end is the first index not yet handed out, so the last two rounds ask about nodes that
    // never existed and expect empty lists and zero counts. Vacant slots below it are covered the
    // same way.
    for (std::uint32_t n = 0; n < node_end + 2; ++n) {
      for (Direction d : {Direction::Outgoing, Direction::Incoming}) {
        U32s walked = out_edges(b, n, d);
        // The cursor gives newest first and reused slots mix the numbers, while the model lists by
        // index.
        std::sort(walked.begin(), walked.end());
        U32s want;
        for (const auto& [e, st] : edges)
          if ((d == Direction::Outgoing ? st.first : st.second) == n) want.push_back(e);
        EXPECT_EQ(walked, want) << "variant " << variant << " node " << n;
        EdgeCountFilter f{d, kKnows, std::nullopt, false};
        std::uint64_t knows = 0;
        // The model does not keep connection types, so they are read from the backend. What is
        // tested is that the filtered count agrees with the edges the model expects at this node.
        for (std::uint32_t e : want) knows += b.edge_record(e)->connection_type == kKnows;
        EXPECT_EQ(b.count_edges_filtered(n, f), knows);
      }
    }
  }
}

}  // namespace
}  // namespace tovlex
