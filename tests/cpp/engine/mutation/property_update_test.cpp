/*
 * Checks the call that writes one property to many nodes and reports what it updated, skipped and
 * found odd. A list of pairs of node and value goes in; the values reach rows of a column store or
 * inline nodes, and the type recorded for the property follows the data. Rows are prepared through
 * a mutation batch, inline nodes through the fixture. The central test repeats the same write
 * while the graph is shared, captured or journaled, and expects equal values each time.
 */
#include "engine/mutation/property_update.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/graph/storage/memory_graph.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/graph/storage/statement_rollback.h"
#include "engine/mutation/mutation_batch.h"
#include "engine/util/error.h"
#include "../graph/dir_graph/dir_graph_fixture.h"

namespace tovlex {
namespace property_update_test {

using testing::add_node;
using testing::prop_of;

TEST(PropertyUpdate, TheDataTypeNameDescribesTheValuesOfLiveNodes) {
  DirGraph g;
  const std::uint32_t n = add_node(g, "T", Value::int64(1));
  struct Case {
    std::vector<Value> values;
    std::string expected;
  };
  // Integers and floats together widen to Float64. Integers next to a unique id keep UniqueId
  // while they fit 32 unsigned bits, as 4294967295 just does; -1 does not, so that pair becomes
  // Int64. A point alone gives Unknown but still makes a set with an integer mixed.
  const Case cases[] = {
      {{Value::int64(1), Value::int64(2)}, "Int64"},
      {{Value::int64(1), Value::float64(2.5)}, "Float64"},
      {{Value::string("a"), Value::int64(1)}, "mixed"},
      {{Value::null(), Value::null()}, "Unknown"},
      {{Value::unique_id(1), Value::int64(7), Value::int64(4294967295)}, "UniqueId"},
      {{Value::unique_id(1), Value::int64(-1)}, "Int64"},
      {{Value::boolean(true)}, "Boolean"},
      {{Value::point(1, 2)}, "Unknown"},
      {{Value::point(1, 2), Value::int64(1)}, "mixed"},
  };
  for (const Case& c : cases) {
    std::vector<PropertyUpdateEntry> entries;
    // All values are aimed at the same live node, so nothing is left out because its target is
    // missing.
    for (const Value& v : c.values) entries.emplace_back(n, v);
    EXPECT_EQ(property_data_type_name(g, entries), c.expected) << c.expected;
  }
  // A value aimed at a node that does not exist says nothing about the type.
  EXPECT_EQ(property_data_type_name(g, {{n, Value::int64(1)}, {99, Value::string("x")}}), "Int64");
}

TEST(PropertyUpdate, WritesRecordsTheTypeAndReportsWhatItSkipped) {
  DirGraph g;
  const std::uint32_t a = add_node(g, "T", Value::int64(1));
  const std::uint32_t b = add_node(g, "T", Value::int64(2));
  // The inner handler checks the message and throws again, so the outer check still sees the
  // exception and its type. If nothing were thrown, the outer check would fail.
  EXPECT_THROW(
      {
        try {
          update_node_properties(g, {}, "p");
        } catch (const EngineError& e) {
          EXPECT_EQ(e.message(), "No nodes to update");
          throw;
        }
      },
      EngineError);

  // Two entries have a live target. Index 77 does not exist, and the last entry has no node at
  // all.
  NodeOperationReport r = update_node_properties(
      g, {{a, Value::string("x")}, {b, Value::string("y")}, {77, Value::string("z")},
          {std::nullopt, Value::string("w")}},
      "p");
  EXPECT_EQ(r.operation, "update_node_properties");
  EXPECT_EQ(r.nodes_updated, 2u);
  EXPECT_EQ(r.nodes_skipped, 2u);
  // Both bad entries count as skipped, but just the one with an index is reported as an error. An
  // entry without a node is passed over silently.
  EXPECT_EQ(r.errors, std::vector<std::string>{"Node index 77 not found in graph"});
  EXPECT_EQ(prop_of(g, a, "p"), Value::string("x"));
  EXPECT_EQ(g.node_type_metadata->at("T").at("p"), "String");

  // The value is written all the same: the changed kind is a warning, not an error.
  r = update_node_properties(g, {{a, Value::int64(3)}}, "p");
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.warnings, std::vector<std::string>{
                            "Type mismatch for property 'p': existing schema has 'String', but "
                            "data has 'Int64'"});
  EXPECT_EQ(prop_of(g, a, "p"), Value::int64(3));
  // The recorded type follows the newest write, from String to Int64, instead of keeping the first
  // one.
  EXPECT_EQ(g.node_type_metadata->at("T").at("p"), "Int64");

  r = update_node_properties(g, {{std::nullopt, Value::int64(3)}}, "p");
  EXPECT_EQ(r.nodes_updated, 0u);
  // A list whose entries all lack a target does not throw, unlike an empty list. The failure is
  // told through the report.
  EXPECT_EQ(r.errors, std::vector<std::string>{"No nodes were updated"});
}


// Adds three nodes of type R kept as rows of R's column store, with p = 0, 1, 2 (and any extra
// properties given for row 0); they are nodes 0, 1 and 2.
void add_rows(DirGraph& g, std::vector<KeyValue> extra_on_first = {}) {
  MutationBatch b = batch::with_capacity(3);
  for (int i = 0; i < 3; ++i) {
    PendingNode n;
    n.node_type = "R";
    n.id = Value::int64(i);
    n.title = Value::null();
    n.properties.emplace_back(g.interner.intern("p"), Value::int64(i));
    // The extra properties go on row 0 alone, so the other two rows serve as the contrast.
    if (i == 0)
      for (const KeyValue& kv : extra_on_first) n.properties.push_back(kv);
    batch::push(b, std::move(n), g);
  }
  // The pushes only collect the nodes, so none of them can be used before this call.
  batch::finish(std::move(b), g);
}

// Writing one property onto rows of a column store, in the settings where the write must also
// reach a snapshot guard, a change capture, a statement journal or a stub mark: every setting
// ends with the same values on the graph, and each keeps its own promise.
TEST(PropertyUpdate, RowWritesKeepEveryPromiseOfTheBatch) {
  // The first function prepares the setting once the rows exist, and the second checks its promise
  // after the write.
  struct Case {
    const char* name;
    std::function<void(DirGraph&)> before;
    std::function<void(DirGraph&)> after;
  };
  // Node 0 is written twice, 10.5 and then 20.5, and node 1 not at all. The floats go into a
  // column of integers, so the write also has to cope with a change of kind.
  const std::vector<PropertyUpdateEntry> entries = {
      {0, Value::float64(10.5)}, {2, Value::float64(12.5)}, {0, Value::float64(20.5)}};
  // Lives outside the cases because it has to hold the graph from the preparation, through the
  // write, to the check.
  Arc<MemoryGraph> snapshot;
  const Case cases[] = {
      {"held alone", [](DirGraph&) {}, [](DirGraph&) {}},
      {"another snapshot holds the graph",
       [&](DirGraph& g) { snapshot = std::get<Arc<MemoryGraph>>(g.backend.variant()); },
       [&](DirGraph&) {
         GraphBackend old = GraphBackend::memory(snapshot);
         // The holder of the old graph still reads the integer 0, so the write must not have
         // changed the data they shared.
         EXPECT_EQ(old.node_property(0, InternedKey::from_name("p")), Value::int64(0));
         // Lets go of the old graph, so the cases that follow start without another holder.
         snapshot = Arc<MemoryGraph>();
       }},
      {"a capture wrapper records the changes",
       [](DirGraph& g) { g.backend = GraphBackend::recording(std::move(g.backend)); },
       [](DirGraph& g) {
         std::vector<std::uint32_t> touched;
         for (const CapturedMutation& m : take_captured_records(g.backend))
           if (const auto* c = std::get_if<capture::NodeCreated>(&m); c && c->existed)
             touched.push_back(c->index);
         // Node 0 was written twice and may be recorded more than once, so the list is sorted and
         // duplicates removed. Node 1 must not appear in it.
         std::sort(touched.begin(), touched.end());
         touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
         EXPECT_EQ(touched, (std::vector<std::uint32_t>{0, 2}));
       }},
      {"a statement journal is open",
       [](DirGraph& g) { begin_statement_journal(g.backend); },
       [](DirGraph& g) {
         // Rolled back, every cell is as it was.
         RollbackContext ctx;
         undo_journal(g.backend, g.interner, *take_statement_journal(g.backend), ctx, nullptr);
         // Node 0 went from 0 to 10.5 to 20.5. The undo has to reach the first value, not stop at
         // 10.5.
         EXPECT_EQ(testing::prop_of(g, 0, "p"), Value::int64(0));
         EXPECT_EQ(testing::prop_of(g, 2, "p"), Value::int64(2));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirGraph g;
    add_rows(g);
    // Runs after the rows are in place, so a capture or journal holds the property write and not
    // the creation of the rows.
    c.before(g);
    const NodeOperationReport r = update_node_properties(g, entries, "p");
    // Counts written entries, not distinct nodes: three entries for two nodes give 3.
    EXPECT_EQ(r.nodes_updated, 3u);
    EXPECT_EQ(testing::prop_of(g, 0, "p"), Value::float64(20.5)) << "the later entry wins";
    EXPECT_EQ(testing::prop_of(g, 1, "p"), Value::int64(1));
    EXPECT_EQ(testing::prop_of(g, 2, "p"), Value::float64(12.5));
    EXPECT_EQ(g.node_type_metadata->at("R").at("p"), "Float64");
    c.after(g);
  }
}

TEST(PropertyUpdate, AWrittenStubBecomesARealNode) {
  DirGraph g;
  // Row 0 starts with the mark of a stub. The write below names a different property, and that
  // alone has to remove the mark.
  add_rows(g, {{g.interner.intern("_provisional"), Value::boolean(true)}});
  update_node_properties(g, {{0, Value::int64(7)}, {1, Value::int64(8)}}, "q");
  EXPECT_EQ(testing::prop_of(g, 0, "q"), Value::int64(7));
  EXPECT_EQ(testing::prop_of(g, 0, "_provisional"), Value::null());
  EXPECT_EQ(testing::prop_of(g, 1, "q"), Value::int64(8));
}

TEST(PropertyUpdate, RowsAndInlineNodesOfTwoTypesAreWrittenTogether) {
  DirGraph g;
  add_rows(g);
  const std::uint32_t inline_node = testing::add_node(g, "I", Value::int64(9));
  // The entries switch between a row, an inline node and another row, so each value has to stay
  // with its own node however the writes are grouped.
  update_node_properties(g, {{2, Value::string("a")}, {inline_node, Value::string("b")},
                             {1, Value::string("c")}},
                         "s");
  EXPECT_EQ(testing::prop_of(g, 2, "s"), Value::string("a"));
  EXPECT_EQ(testing::prop_of(g, inline_node, "s"), Value::string("b"));
  EXPECT_EQ(testing::prop_of(g, 1, "s"), Value::string("c"));
  // The store of R now has a column for s, but the row that was not written still reads Null.
  EXPECT_EQ(testing::prop_of(g, 0, "s"), Value::null());
  EXPECT_EQ(g.node_type_metadata->at("I").at("s"), "String");
}

}  // namespace property_update_test
}  // namespace tovlex
