/*
 * Checks how a GraphBackend is copied, forked and folded back into a plain memory graph.
 * deep_clone() must give an independent backend that hands out the same indexes as its source. A
 * fork keeps its node writes in an overlay above a shared base: collapse_forks() folds them in
 * when the fork is the base's sole holder, while flatten_fork() also works on a shared base and
 * leaves that base as it was. Most tests build a base with people(), write through one handle and
 * compare both sides by their dump() text, so a write leaking across shows as a text difference.
 */
#include <gtest/gtest.h>

#include "engine/graph/storage/backend_fixture.h"
#include "engine/graph/storage/forked_graph.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/graph/storage/statement_rollback.h"

namespace tovlex {
namespace backend_copy_test {

using namespace testing_backend;
using U32s = std::vector<std::uint32_t>;
using Kind = GraphBackend::Kind;

NodeData person(int id) { return NodeData::inline_node(Value::int64(id), Value::null(), kPerson); }

// A memory graph of `n` people with the given nodes then removed, in that order.
Arc<MemoryGraph> people(int n, U32s removed = {}) {
  // A default GraphBackend holds a memory graph, so std::get finds the Arc. The local backend dies
  // on return, which leaves the caller as the only holder; the collapse tests depend on that
  // count.
  GraphBackend b;
  for (int i = 0; i < n; ++i) b.add_node(person(i));
  for (std::uint32_t i : removed) b.remove_node(i);
  return std::get<Arc<MemoryGraph>>(b.variant());
}

std::string dump_of(const MemoryGraph& g) {
  // Dumps a copy, so taking a dump adds no holder to the graph under test.
  return dump(GraphBackend::memory(make_arc<MemoryGraph>(g)), fixture_interner());
}

TEST(BackendCopy, DeepCloneForksOnlyWhenTheNextIndexesAgree) {
  struct Case {
    const char* name;
    U32s removed;
    Kind expected;
  };
  // A fork appends from the base's node bound, while a memory graph pops its freed slots last in
  // first out. With {9, 8} removed the bound is 8 and the stack gives 8, 9, then 10, just as a
  // fork would. With {3} removed the stack gives 3 but a fork would give 10, so a full copy is
  // needed.
  const Case cases[] = {
      {"never lost a node", {}, Kind::Forked},
      {"hole below the bound", {3}, Kind::Memory},
      {"top node removed", {9}, Kind::Forked},
      {"two top nodes removed", {9, 8}, Kind::Forked},
      // The stack reads 8, 9, 3 from the top: a fork would hand out 8, 9, 10.
      {"hole behind the top", {3, 9, 8}, Kind::Memory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arc<MemoryGraph> g = people(10, c.removed);
    GraphBackend src = GraphBackend::memory(g);
    GraphBackend copy = src.deep_clone();
    EXPECT_EQ(copy.kind(), c.expected);
    // The copy hands out the indexes its source would, also after flattening.
    GraphBackend control = GraphBackend::memory(make_arc<MemoryGraph>(*g));
    // Four additions outlast the longest stack, three freed slots, so the step from reused slots
    // to fresh ones is compared too.
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(copy.add_node(person(100 + k)), control.add_node(person(100 + k)));
    // Leaves a copy of kind Memory as it is, so both kinds go through the same lines.
    copy.flatten_fork();
    EXPECT_EQ(dump(copy, fixture_interner()), dump(control, fixture_interner()));
    // The source saw none of it.
    EXPECT_EQ(dump(src, fixture_interner()), dump_of(*people(10, c.removed)));
  }
}

TEST(BackendCopy, WritesThroughACopyNeverReachTheSource) {
  const StringInterner in = fixture_interner();
  std::vector<GraphBackend> sources;
  sources.push_back(GraphBackend());
  sources.push_back(GraphBackend::mapped(make_arc<MappedGraph>()));
  sources.push_back(GraphBackend::recording(GraphBackend()));
  for (GraphBackend& src : sources) {
    build_fixture(src);
    const std::string before = dump(src, in);
    GraphBackend copy = src.deep_clone();
    EXPECT_EQ(dump(copy, in), before);
    // The writes hit different storage: node 0 has inline properties, nodes 2 and 3 live in the
    // shared column store, and node 4 takes a self-loop and an edge to node 0 with it.
    copy.set_node_property(0, key("age"), Value::int64(99));
    copy.set_node_property(2, key("pop"), Value::int64(1));
    copy.set_node_title(3, Value::string("Bergen2"));
    copy.add_node(person(7));
    copy.add_edge(0, 3, EdgeData(kLivesIn));
    copy.remove_node(4);
    EXPECT_NE(dump(copy, in), before);
    EXPECT_EQ(dump(src, in), before);
  }
}

TEST(BackendCopy, CopiesStartWithoutCachesJournalOrCaptures) {
  GraphBackend src;
  build_fixture(src);
  src.remove_node(0);  // a hole below the bound: a full copy
  MemoryGraph& g = src.memory_mut();
  // Fills the cache with one connection type, so the empty cache of the copy below means
  // something.
  g.peer_counts(kKnows);
  ASSERT_EQ(g.peer_count_cache().size(), 1u);
  g.journal.emplace();
  GraphBackend copy = src.deep_clone();
  ASSERT_EQ(copy.kind(), Kind::Memory);
  EXPECT_EQ(const_cast<MemoryGraph*>(copy.as_memory())->peer_count_cache().size(), 0u);
  EXPECT_EQ(statement_journal(copy), nullptr);

  GraphBackend wrapped = GraphBackend::recording(GraphBackend());
  RecordingGraph& w = *wrapped.recording_mut();
  w.durable = true;
  w.change_capture = true;
  wrapped.add_node(person(1));
  wrapped.set_node_property(0, key("age"), Value::int64(1));
  ASSERT_FALSE(w.records.empty());
  GraphBackend wcopy = wrapped.deep_clone();
  const RecordingGraph& c = *wcopy.as_recording();
  // The switches travel with the copy, including node_rows, which was left off; the collected
  // records and capture entries do not.
  EXPECT_TRUE(c.durable);
  EXPECT_FALSE(c.node_rows);
  EXPECT_TRUE(c.change_capture);
  EXPECT_TRUE(c.records.empty());
  EXPECT_TRUE(c.captured.empty());
  // The inner graph lost no node, so the wrapper's copy forks it instead of copying it in full.
  EXPECT_EQ(c.inner.kind(), Kind::Forked);
}

TEST(ForkedBackend, CollapsesOnlyWhenNobodyElseHoldsTheBase) {
  Arc<MemoryGraph> base = people(10);
  GraphBackend fork = GraphBackend::forked(base);
  fork.add_node(person(10));
  fork.set_node_property(2, key("age"), Value::int64(5));
  // `base` is still a second holder, so this must change nothing: the overlay keeps its two
  // records, appended node 10 and changed node 2.
  fork.collapse_forks();
  ASSERT_EQ(fork.kind(), Kind::Forked);
  EXPECT_EQ(fork.as_forked()->overlay.size(), 2u);
  EXPECT_EQ(fork.as_forked()->appended, 1u);

  // A raw pointer does not count as a holder, so it can identify the base without blocking the
  // collapse.
  const MemoryGraph* raw = base.get();
  base = Arc<MemoryGraph>();  // the other snapshot goes away
  fork.collapse_forks();
  ASSERT_EQ(fork.kind(), Kind::Memory);
  EXPECT_EQ(fork.as_memory(), raw);  // folded in place, nothing copied
  EXPECT_EQ(fork.node_id(10), Value::int64(10));
  EXPECT_EQ(fork.node_property(2, key("age")), Value::int64(5));

  // A weak holder also keeps the base shared.
  Arc<MemoryGraph> held = people(3);
  Weak<MemoryGraph> observer(held);
  // Moving `held` in makes the fork the only strong holder, so the weak one alone decides the
  // outcome.
  GraphBackend f2 = GraphBackend::forked(std::move(held));
  f2.collapse_forks();
  EXPECT_EQ(f2.kind(), Kind::Forked);
}

TEST(ForkedBackend, FlattenKeepsAppendedIndexesAndLeavesTheBase) {
  // The base's top vacant slot is its node bound: the fork's first node reuses it.
  Arc<MemoryGraph> base = people(11, {10});
  const std::string base_dump = dump_of(*base);
  GraphBackend fork = GraphBackend::forked(base);
  EXPECT_EQ(fork.add_node(person(20)), 10u);
  EXPECT_EQ(fork.add_node(person(21)), 11u);
  EXPECT_EQ(fork.add_node(person(22)), 12u);
  fork.flatten_fork();
  ASSERT_EQ(fork.kind(), Kind::Memory);
  // Ids were given as 20, 21, 22 for indexes 10, 11, 12, so each id is its index plus 10.
  for (std::uint32_t i = 10; i <= 12; ++i)
    EXPECT_EQ(fork.node_id(i), Value::int64(10 + i)) << i;
  // Slot 10 was on the base's freed list. It is occupied after flattening, so leaving it there
  // would hand it out twice.
  EXPECT_EQ(fork.as_memory()->freed_nodes, U32s{});
  EXPECT_EQ(dump_of(*base), base_dump);
}

TEST(ForkedBackend, OverlayRecordsReplaceOccupiedSlotsOnly) {
  Arc<MemoryGraph> base = people(6);
  ForkedGraph fork(base);
  // Changes go to records in the overlay; the base, and so the copy taken from it below, keeps the
  // old titles.
  fork.node_record_for_change(2)->title = Value::string("two");
  fork.node_record_for_change(4)->title = Value::string("four");
  MemoryGraph target(*base);
  target.remove_node(4);  // vacant in the target: the overlay's record for it is dropped
  fork.apply_overlay(target);
  EXPECT_EQ(target.node_record(2)->title, Value::string("two"));
  EXPECT_EQ(target.node_record(4), nullptr);
  // Six nodes less the removed one: a dropped record must not bring node 4 back.
  EXPECT_EQ(target.graph.node_count(), 5u);
  EXPECT_TRUE(fork.overlay.empty());
  EXPECT_EQ(fork.appended, 0u);

  // An appended index without its record is a broken invariant.
  ForkedGraph broken(base);
  broken.appended = 1;
  MemoryGraph t2(*base);
  EXPECT_THROW(broken.apply_overlay(t2), InternalError);
}

TEST(ForkedBackend, MaterializeForSaveLeavesTheForkAlone) {
  Arc<MemoryGraph> base = people(5);
  GraphBackend fork = GraphBackend::recording(GraphBackend::forked(base));
  fork.add_node(person(5));
  fork.set_node_title(1, Value::string("one"));
  fork.forked_mut()->journal.emplace();
  const std::size_t overlay = fork.as_forked()->overlay.size();
  // apply_overlay() empties the overlay it reads, so saving must not consume the fork's own. A
  // second save giving the same graph shows that it did not.
  const MemoryGraph a = fork.materialize_for_save();
  const MemoryGraph b = fork.materialize_for_save();
  EXPECT_EQ(dump_of(a), dump_of(b));
  EXPECT_EQ(dump_of(a), dump(fork, fixture_interner()));
  EXPECT_FALSE(a.journal.has_value());
  ASSERT_EQ(fork.innermost().kind(), Kind::Forked);
  EXPECT_EQ(fork.as_forked()->overlay.size(), overlay);
  EXPECT_EQ(fork.as_forked()->appended, 1u);
  EXPECT_TRUE(fork.as_forked()->journal.has_value());
}

TEST(ForkedBackend, OperationsLookThroughWrappers) {
  Arc<MemoryGraph> base = people(4);
  GraphBackend b =
      GraphBackend::recording(GraphBackend::recording(GraphBackend::forked(base)));
  b.add_node(person(4));
  // `base` is still held here, so the fork under both wrappers stays a fork; flatten_fork() below
  // does not depend on that.
  b.collapse_forks();
  EXPECT_EQ(b.innermost().kind(), Kind::Forked);
  b.flatten_fork();
  EXPECT_EQ(b.kind(), Kind::Recording);
  EXPECT_EQ(b.innermost().kind(), Kind::Memory);
  EXPECT_EQ(b.node_id(4), Value::int64(4));
  // Nothing to do on a backend that is not a fork.
  const MemoryGraph* m = b.as_memory();
  b.collapse_forks();
  b.flatten_fork();
  EXPECT_EQ(b.as_memory(), m);
}

TEST(ForkedBackend, FlattenCarriesTheJournalAlong) {
  Arc<MemoryGraph> base = people(4);
  GraphBackend fork = GraphBackend::forked(base);
  begin_statement_journal(fork);
  fork.add_node(person(4));
  fork.add_edge(0, 4, EdgeData(kKnows));  // flattens
  ASSERT_EQ(fork.kind(), Kind::Memory);
  const RollbackJournal* j = statement_journal(fork);
  ASSERT_NE(j, nullptr);
  // Exactly two entries: moving node 4 into the flattened graph must not journal it a second time.
  ASSERT_EQ(j->entries.size(), 2u);
  EXPECT_EQ(journal_tag(j->entries[0]), journal::NodeAdded::kTag);
  EXPECT_EQ(journal_tag(j->entries[1]), journal::EdgeAdded::kTag);
}

}  // namespace
}  // namespace tovlex
