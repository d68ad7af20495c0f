/*
 * Checks the batch that collects node creations and updates and writes them to the graph together.
 * A test pushes pending records, then moves the batch into finish, which applies what is left and
 * returns the totals; afterwards the graph is read back. A batch with a large expected row count
 * can also flush during a push. Further tests cover undoing a statement around a batch, moving
 * columns to disk under a memory limit, and building edge data from names.
 */
#include "engine/mutation/mutation_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/dir_graph/journal_undo.h"
#include "engine/mutation/node_write_undo.h"
#include "../graph/dir_graph/dir_graph_fixture.h"

namespace tovlex {
namespace {

using testing::prop_of;

// Property names are interned in the given graph, so the record has to be pushed into that same
// graph for the names to be turned back into text later.
PendingNode pending(DirGraph& g, const std::string& type, Value id,
                    std::vector<std::pair<std::string, Value>> props, Value title = Value::null()) {
  PendingNode n;
  n.node_type = type;
  for (auto& [name, v] : props) n.properties.emplace_back(g.interner.intern(name), std::move(v));
  n.id = std::move(id);
  n.title = std::move(title);
  return n;
}

// Leaving out the title means the update says nothing about it, which differs from passing a Null
// title.
PendingUpdate update(DirGraph& g, std::uint32_t node, ConflictHandling policy,
                     std::vector<std::pair<std::string, Value>> props,
                     std::optional<Value> title = std::nullopt) {
  PendingUpdate u;
  for (auto& [name, v] : props) u.properties.emplace_back(g.interner.intern(name), std::move(v));
  u.title = std::move(title);
  u.node = node;
  u.policy = policy;
  return u;
}

// A type without an index entry gives an empty list, so a test can compare directly without
// checking for its presence first.
std::vector<std::uint32_t> type_list(const DirGraph& g, const std::string& type) {
  auto l = g.nodes_of_type(type);
  return l ? l->to_vec() : std::vector<std::uint32_t>{};
}

// Everything a user can read of the nodes: per live node its type, id, title and properties.
using NodeState = std::tuple<std::string, Value, Value, std::map<std::string, Value>>;
std::map<std::uint32_t, NodeState> read_nodes(const DirGraph& g) {
  std::map<std::uint32_t, NodeState> out;
  NodeIndexIter it = g.backend.node_indices();
  // The loop tests whether the optional holds a value, not the index itself, so node 0 does not
  // end it.
  while (auto n = it.next()) {
    auto view = g.backend.node_view(*n);
    if (!view) continue;
    std::map<std::string, Value> props;
    // Null values are left out, so a property that is stored as Null and one that is absent
    // compare as equal. Without this, two states that read the same could differ in the snapshot.
    for (auto& [k, v] : view->properties())
      if (!v.is_null()) props.emplace(g.interner.resolve(k), v);
    out.emplace(*n, NodeState{g.interner.resolve(*g.backend.node_type_of(*n)), view->id(),
                              view->title(), std::move(props)});
  }
  return out;
}

// The cases sit on both sides of each boundary. Modes change at 100 and at 1000, and the threshold
// follows the expected count until it is capped: 999 stays 999, while 5000 becomes 1000.
TEST(MutationBatch, CapacityModeAndThresholdFollowTheExpectedRowCount) {
  struct Case {
    std::uint64_t n;
    std::uint64_t threshold;
    std::uint8_t mode;
  };
  const Case cases[] = {{0, 0, 0},       {99, 99, 0},      {100, 100, 1},
                        {999, 999, 1},   {1000, 1000, 2},  {5000, 1000, 2}};
  for (const Case& c : cases) {
    MutationBatch b = batch::with_capacity(c.n);
    EXPECT_EQ(b.flush_threshold, c.threshold) << c.n;
    EXPECT_EQ(b.mode, c.mode) << c.n;
    // Compared with at least, because a vector may reserve more room than it is asked for.
    EXPECT_GE(b.nodes.capacity(), c.threshold) << c.n;
    EXPECT_EQ(b.apply_count, 0u);
    EXPECT_EQ(b.nodes_created + b.nodes_updated, 0u);
  }
}

TEST(MutationBatch, CreatedNodesGetIndexesInPushOrderAndRowsPerType) {
  DirGraph g;
  MutationBatch b = batch::with_capacity(4);
  // Types A and B alternate in the pushes, so the graph-wide node index and the row within a
  // type's store come apart.
  batch::push(b, pending(g, "A", Value::int64(1), {{"x", Value::int64(10)}}, Value::string("a1")),
              g);
  batch::push(b, pending(g, "B", Value::string("b1"), {{"y", Value::string("p")}}), g);
  batch::push(b, pending(g, "A", Value::int64(2), {{"x", Value::int64(20)}}, Value::string("a2")),
              g);
  batch::push(b, pending(g, "B", Value::string("b2"), {{"y", Value::string("q")}}), g);
  EXPECT_EQ(g.backend.node_indices().next(), std::nullopt) << "nothing is written while pushing";

  BatchTotals t = batch::finish(std::move(b), g);
  EXPECT_EQ(t.nodes_created, 4u);
  EXPECT_EQ(t.nodes_updated, 0u);
  EXPECT_EQ(t.apply_count, 1u);

  EXPECT_EQ(type_list(g, "A"), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(type_list(g, "B"), (std::vector<std::uint32_t>{1, 3}));
  // Rows are counted per type: nodes 0 and 1 are the first rows of A and B, and nodes 2 and 3 the
  // second rows.
  const std::uint32_t expected_rows[] = {0, 0, 1, 1};
  for (std::uint32_t n = 0; n < 4; ++n) {
    const NodeData* rec = g.backend.node_record(n);
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(rec->is_columnar());
    EXPECT_EQ(rec->row(), expected_rows[n]);
    EXPECT_TRUE(rec->id.is_null()) << "the id lives in the store's id column";
    EXPECT_TRUE(rec->title.is_null());
  }
  EXPECT_EQ(prop_of(g, 2, "id"), Value::int64(2));
  EXPECT_EQ(prop_of(g, 2, "title"), Value::string("a2"));
  EXPECT_EQ(prop_of(g, 2, "x"), Value::int64(20));
  EXPECT_EQ(prop_of(g, 3, "y"), Value::string("q"));
  // Created nodes can also be found by id, so the batch leaves the id lookup in step with the
  // stores.
  EXPECT_EQ(g.lookup_by_id("A", Value::int64(2)), 2u);
  // A key new to the type gets a column of its first value's kind.
  const ColumnStore& a = **g.backend.column_store_for_type(InternedKey::from_name("A"));
  // The key map gives the position of x among the columns of the store, which is then used to
  // reach the typed column.
  const std::uint16_t x_slot = *a.key_map->slot_of(InternedKey::from_name("x"));
  EXPECT_EQ(typed_column_kind_name(a.columns.at(x_slot)->kind()), "int64");
}

TEST(MutationBatch, LaterPairOfARepeatedKeyWins) {
  DirGraph g;
  MutationBatch b = batch::with_capacity(1);
  // One node carries x twice, as 1 and then 2. The pairs are applied in order, so the second value
  // stays.
  batch::push(b, pending(g, "A", Value::int64(1), {{"x", Value::int64(1)}, {"x", Value::int64(2)}}),
              g);
  batch::finish(std::move(b), g);
  EXPECT_EQ(prop_of(g, 0, "x"), Value::int64(2));
}

// A node with a=1, b=2, "_provisional"=true and title "Old", written columnar (through a batch)
// or inline; then one update {b: 3, c: 4} with title "New".
struct PolicyCase {
  ConflictHandling policy;
  // The number of updates the totals should report: 0 where the policy leaves the node alone.
  std::uint64_t counted;
  // The values expected after the update. Null stands for a property the node no longer has or
  // never received.
  Value a, b, c, provisional, title;
};

TEST(MutationBatch, UpdatePoliciesOnColumnarAndInlineNodes) {
  const Value kTrue = Value::boolean(true);
  // Replace drops a, which the update does not mention, while Update keeps it. Sum also sets b to
  // 3, not to 2 + 3 = 5. Preserve adds just the absent c and leaves b, the title and the mark as
  // they were, yet still counts as an update. Skip changes nothing.
  const PolicyCase cases[] = {
      {ConflictHandling::Replace, 1, Value::null(), Value::int64(3), Value::int64(4), Value::null(),
       Value::string("New")},
      {ConflictHandling::Update, 1, Value::int64(1), Value::int64(3), Value::int64(4),
       Value::null(), Value::string("New")},
      {ConflictHandling::Sum, 1, Value::int64(1), Value::int64(3), Value::int64(4), Value::null(),
       Value::string("New")},
      {ConflictHandling::Preserve, 1, Value::int64(1), Value::int64(2), Value::int64(4), kTrue,
       Value::string("Old")},
      {ConflictHandling::Skip, 0, Value::int64(1), Value::int64(2), Value::null(), kTrue,
       Value::string("Old")},
  };
  // Each policy runs on both storage forms, and the expected values are shared, so the result must
  // not depend on how the node is stored.
  for (bool columnar : {true, false}) {
    for (const PolicyCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << "policy " << static_cast<int>(c.policy)
                                        << (columnar ? " columnar" : " inline"));
      DirGraph g;
      // Stays 0 in the columnar case, since the first node created in an empty graph gets index 0.
      // The inline case sets it from the return value.
      std::uint32_t node = 0;
      std::vector<std::pair<std::string, Value>> base = {
          {"a", Value::int64(1)}, {"b", Value::int64(2)}, {"_provisional", kTrue}};
      if (columnar) {
        MutationBatch first = batch::with_capacity(1);
        batch::push(first, pending(g, "T", Value::int64(7), base, Value::string("Old")), g);
        batch::finish(std::move(first), g);
      } else {
        std::vector<testing::PropSpec> props;
        for (auto& [k, v] : base) props.push_back({k, v});
        node = testing::add_node(g, "T", Value::int64(7), props, Value::string("Old"));
      }

      MutationBatch b = batch::with_capacity(1);
      batch::push(b,
                  update(g, node, c.policy, {{"b", Value::int64(3)}, {"c", Value::int64(4)}},
                         Value::string("New")),
                  g);
      BatchTotals t = batch::finish(std::move(b), g);
      EXPECT_EQ(t.nodes_updated, c.counted);
      EXPECT_EQ(prop_of(g, node, "a"), c.a);
      EXPECT_EQ(prop_of(g, node, "b"), c.b);
      EXPECT_EQ(prop_of(g, node, "c"), c.c);
      EXPECT_EQ(prop_of(g, node, "_provisional"), c.provisional);
      EXPECT_EQ(prop_of(g, node, "title"), c.title);
      // No policy touches the id, not even Replace, which drops the other properties that the
      // update leaves out.
      EXPECT_EQ(prop_of(g, node, "id"), Value::int64(7));
    }
  }
}

TEST(MutationBatch, PreserveSetsATitleOnlyWhereThereIsNone) {
  DirGraph g;
  const std::uint32_t untitled = testing::add_node(g, "T", Value::int64(1));
  const std::uint32_t titled = testing::add_node(g, "T", Value::int64(2), {}, Value::string("x"));
  MutationBatch b = batch::with_capacity(2);
  // The update carries no properties, so the title is the one thing Preserve has to decide on: it
  // fills the empty title and leaves "x" in place.
  batch::push(b, update(g, untitled, ConflictHandling::Preserve, {}, Value::string("new")), g);
  batch::push(b, update(g, titled, ConflictHandling::Preserve, {}, Value::string("new")), g);
  batch::finish(std::move(b), g);
  EXPECT_EQ(prop_of(g, untitled, "title"), Value::string("new"));
  EXPECT_EQ(prop_of(g, titled, "title"), Value::string("x"));
}

TEST(MutationBatch, UpdatesOfMissingNodesAreDroppedUncounted) {
  DirGraph g;
  const std::uint32_t keep = testing::add_node(g, "T", Value::int64(1));
  const std::uint32_t gone = testing::add_node(g, "T", Value::int64(2));
  // Leaves an index that was once in use, while 99 below was never in use. Both have to be dropped
  // without a count.
  g.backend.remove_node(gone);
  MutationBatch b = batch::with_capacity(3);
  batch::push(b, update(g, gone, ConflictHandling::Update, {{"a", Value::int64(1)}}), g);
  // The two updates without a target come before the good one, so this also shows that they do not
  // stop the rest of the batch.
  batch::push(b, update(g, 99, ConflictHandling::Update, {{"a", Value::int64(1)}}), g);
  batch::push(b, update(g, keep, ConflictHandling::Update, {{"a", Value::int64(1)}}), g);
  BatchTotals t = batch::finish(std::move(b), g);
  EXPECT_EQ(t.nodes_updated, 1u);
  EXPECT_EQ(g.backend.node_record(gone), nullptr) << "an update never brings a node back";
  EXPECT_EQ(prop_of(g, keep, "a"), Value::int64(1));
}

TEST(MutationBatch, StreamingBatchFlushesAtTheThresholdOfCreationsOnly) {
  DirGraph g;
  // An expected count of 1000 is the smallest that selects the mode which flushes during pushes.
  MutationBatch b = batch::with_capacity(1000);
  // 1200 updates are more than the threshold, so counting them would have flushed by now. Node 5
  // does not exist yet either: push accepts an update without looking for its target.
  for (int i = 0; i < 1200; ++i)
    batch::push(b, update(g, 5, ConflictHandling::Update, {{"a", Value::int64(i)}}), g);
  EXPECT_EQ(b.apply_count, 0u) << "updates alone never flush";
  // Stops one short of the threshold, so that the next single push is the 1000th creation and sets
  // off the flush.
  for (int i = 0; i < 999; ++i) batch::push(b, pending(g, "T", Value::int64(i), {}), g);
  EXPECT_EQ(b.apply_count, 0u);
  batch::push(b, pending(g, "T", Value::int64(999), {}), g);
  EXPECT_EQ(b.apply_count, 1u);
  EXPECT_TRUE(b.nodes.empty());
  EXPECT_TRUE(b.updates.empty()) << "the flush applies the pending updates too";
  EXPECT_EQ(b.nodes_created, 1000u);

  BatchTotals t = batch::finish(std::move(b), g);
  // The total still counts the flush made by the push. For a streaming batch with nothing pending,
  // finish adds no further apply.
  EXPECT_EQ(t.apply_count, 1u) << "nothing was left for finish to apply";
  EXPECT_EQ(t.nodes_created, 1000u);
  EXPECT_EQ(type_list(g, "T").size(), 1000u);
}

TEST(MutationBatch, SmallBatchFinishAppliesOnceEvenWhenEmpty) {
  DirGraph g;
  // Covers the two lower modes, 0 and 1. Unlike a streaming batch, these count an apply in finish
  // even when nothing was pushed.
  for (std::uint64_t n : {0u, 150u}) {
    BatchTotals t = batch::finish(batch::with_capacity(n), g);
    EXPECT_EQ(t.apply_count, 1u) << n;
    EXPECT_EQ(t.nodes_created + t.nodes_updated, 0u);
  }
}

TEST(MutationBatch, RolledBackStatementRestoresNodesStoresAndTypeIndexExactly) {
  DirGraph g;
  // Existing columnar nodes of type P, and one inline node of type Q.
  {
    MutationBatch b = batch::with_capacity(2);
    batch::push(b, pending(g, "P", Value::int64(1), {{"a", Value::int64(1)}}, Value::string("p1")),
                g);
    batch::push(b, pending(g, "P", Value::int64(2), {{"a", Value::int64(2)}}), g);
    batch::finish(std::move(b), g);
  }
  // Added outside the batch so that it is stored inline: the rollback has to cover both storage
  // forms.
  const std::uint32_t q = testing::add_node(g, "Q", Value::int64(9), {{"z", Value::int64(5)}});
  const auto before = read_nodes(g);
  // Remembered because the statement appends a row to the store of P. A leftover row would not
  // show in the node snapshot, so the count is checked separately.
  const std::uint32_t p_rows =
      (*g.backend.column_store_for_type(InternedKey::from_name("P")))->row_count;

  // The journal has to be open before the batch writes, since it can restore just those changes
  // made after this point.
  GraphStatementUndo undo = begin_graph_statement(g);
  EXPECT_TRUE(batch::has_statement_journal(g));
  MutationBatch b = batch::with_capacity(5);
  batch::push(b, pending(g, "P", Value::int64(3), {{"a", Value::int64(3)}, {"new", Value::string("n")}}),
              g);
  // R does not exist before this statement, so undoing the node must also take away its type entry
  // and its column store.
  batch::push(b, pending(g, "R", Value::int64(4), {{"r", Value::boolean(true)}}), g);
  // Replace drops a from node 0, so the rollback has to bring back a removed value as well as take
  // away the new b and title.
  batch::push(b, update(g, 0, ConflictHandling::Replace, {{"b", Value::int64(8)}}, Value::string("t")),
              g);
  // Puts text into a column that held integers. Undoing it has to return the integer 2, not just
  // clear the cell.
  batch::push(b, update(g, 1, ConflictHandling::Update, {{"a", Value::string("mixed now")}}), g);
  batch::push(b, update(g, q, ConflictHandling::Update, {{"z", Value::int64(6)}}), g);
  BatchTotals t = batch::finish(std::move(b), g);
  ASSERT_EQ(t.nodes_created, 2u);
  ASSERT_EQ(t.nodes_updated, 3u);
  // Makes sure the statement changed something. Otherwise the comparison after the rollback would
  // pass even if the rollback did nothing.
  ASSERT_NE(read_nodes(g), before);

  rollback_graph_statement(g, std::move(undo));
  EXPECT_EQ(read_nodes(g), before);
  // The type list must lose the appended node and keep the order of the first two.
  EXPECT_EQ(type_list(g, "P"), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_FALSE(g.type_indices.holds("R")) << "a type the statement introduced is gone again";
  EXPECT_EQ((*g.backend.column_store_for_type(InternedKey::from_name("P")))->row_count, p_rows);
  EXPECT_EQ(g.backend.column_store_for_type(InternedKey::from_name("R")), nullptr);
}

// The opposite of the rollback test: no statement is opened, so there is no journal, and the batch
// has to write correctly without one.
TEST(MutationBatch, WithoutAStatementNothingIsJournaled) {
  DirGraph g;
  EXPECT_FALSE(batch::has_statement_journal(g));
  MutationBatch b = batch::with_capacity(1);
  batch::push(b, pending(g, "P", Value::int64(1), {}), g);
  EXPECT_EQ(batch::finish(std::move(b), g).nodes_created, 1u);
}

TEST(MutationBatch, FinishSpillsColumnsPastTheMemoryLimitIntoAGraphOwnedDirectory) {
  // Declared outside the inner block because the path is still needed after the graph has been
  // destroyed.
  std::string spilled;
  {
    DirGraph g;
    // So small a limit that the columns of 50 rows are bound to exceed it when finish checks.
    g.memory_limit = 1;
    MutationBatch b = batch::with_capacity(50);
    for (int i = 0; i < 50; ++i)
      batch::push(b, pending(g, "T", Value::int64(i), {{"x", Value::int64(i * 3)}}), g);
    batch::finish(std::move(b), g);
    const ColumnStore& store = **g.backend.column_store_for_type(InternedKey::from_name("T"));
    // x is the one property of T, so it is the column at position 0.
    EXPECT_TRUE(store.columns.at(0)->is_mapped());
    // The last row was written as 49 * 3 = 147. Reading it shows that a moved column still serves
    // its values.
    EXPECT_EQ(prop_of(g, 49, "x"), Value::int64(147)) << "values read back from the mapped files";
    ASSERT_TRUE(g.spill_dir.has_value());
    spilled = g.spill_dir->string();
    // Checked while the graph is alive, so that the absence after the block is due to the graph's
    // end and not to a directory that never existed.
    EXPECT_TRUE(std::filesystem::exists(spilled));
  }
  EXPECT_FALSE(std::filesystem::exists(spilled)) << "the directory leaves with the graph";

  // Without a memory limit no directory is set up, even though a column is written.
  DirGraph unlimited;
  MutationBatch b = batch::with_capacity(1);
  batch::push(b, pending(unlimited, "T", Value::int64(1), {{"x", Value::int64(1)}}), unlimited);
  batch::finish(std::move(b), unlimited);
  EXPECT_FALSE(unlimited.spill_dir.has_value());
}

TEST(EdgeDataFromNames, InternsTheTypeAndEveryPropertyInOrder) {
  StringInterner interner;
  // The names are not in alphabetical order, so sorting the properties would break the checks on
  // their positions below.
  const std::vector<std::pair<std::string, Value>> props = {{"w", Value::int64(1)},
                                                            {"a", Value::string("x")}};
  EdgeData e = edge_data_from_names("KNOWS", props, interner);
  EXPECT_EQ(e.connection_type, InternedKey::from_name("KNOWS"));
  // The key can be computed from the name alone, so the check above does not prove that the name
  // was registered. Resolving it back to text does.
  EXPECT_EQ(interner.resolve(e.connection_type), "KNOWS");
  ASSERT_EQ(e.properties.size(), 2u);
  EXPECT_EQ(e.properties[0], (KeyValue{InternedKey::from_name("w"), Value::int64(1)}));
  EXPECT_EQ(interner.resolve(e.properties[1].first), "a");
}

}  // namespace
}  // namespace tovlex
