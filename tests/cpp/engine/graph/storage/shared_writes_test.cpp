// Writes on a memory graph that another snapshot still holds. Node writes go into a fork over the
// shared graph: nothing of it is copied and the other holder never sees them. Changes a fork
// cannot hold (edges, removals) copy the graph instead. A fork whose base nobody else holds any
// more is folded back in place by the next copy-on-write step.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/storage/backend_fixture.h"
#include "engine/graph/storage/forked_graph.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/graph/storage/statement_rollback.h"

namespace tovlex {
namespace shared_writes_test {

using namespace testing_backend;
using Kind = GraphBackend::Kind;

NodeData person(int id) { return NodeData::inline_node(Value::int64(id), Value::null(), kPerson); }

// What a reader observes, without the capacity line (a fork and a plain graph holding the same
// nodes report their slot capacity differently).
std::string seen(const GraphBackend& b) {
  const std::string d = dump(b, fixture_interner());
  return d.substr(0, d.find("\ninfo:"));
}
std::string seen(const Arc<MemoryGraph>& g) { return seen(GraphBackend::memory(g)); }

// The fixture with its vacant node and edge slots filled again, so that it admits a fork; or, with
// `hole`, the fixture as built (node 1 vacant below the node bound), which does not.
Arc<MemoryGraph> fixture_graph(bool hole = false) {
  GraphBackend b;
  build_fixture(b);
  if (!hole) {
    b.add_node(person(6));
    b.add_edge(1, 3, EdgeData(kLivesIn));
    b.add_edge(5, 0, EdgeData(kKnows));
    b.add_edge(1, 1, EdgeData(kKnows));
  }
  return std::get<Arc<MemoryGraph>>(b.variant());
}

Arc<ColumnStore> town_store() {
  auto s = make_arc<ColumnStore>();
  ColumnStore& m = *s.get_mut();
  m.push_id(Value::string("t0"));
  std::vector<KeyValue> row{{key("pop"), Value::int64(5)}};
  m.push_row(row);
  return s;
}

struct Write {
  const char* name;
  std::function<void(GraphBackend&)> run;
  // The writer's storage afterwards, when another snapshot holds the graph.
  Kind on_shared;
};

const Write kWrites[] = {
    {"inline property", [](GraphBackend& b) { b.set_node_property(0, key("age"), Value::int64(31)); },
     Kind::Forked},
    {"column cell", [](GraphBackend& b) { b.set_node_property(2, key("pop"), Value::int64(1)); },
     Kind::Forked},
    {"new column",
     [](GraphBackend& b) { b.set_node_property(3, key("age"), Value::string("x")); },
     Kind::Forked},
    {"titles",
     [](GraphBackend& b) {
       b.set_node_title(0, Value::string("Anna"));
       b.set_node_title(2, Value::string("Christiania"));
     },
     Kind::Forked},
    {"replace properties",
     [](GraphBackend& b) {
       b.replace_node_properties(5, {{key("age"), Value::int64(1)}});
       b.replace_node_properties(3, {{key("name"), Value::string("B")}});
     },
     Kind::Forked},
    {"set if absent",
     [](GraphBackend& b) {
       b.set_node_property_if_absent(4, key("age"), Value::int64(2));
       b.set_node_property_if_absent(0, key("age"), Value::int64(2));
     },
     Kind::Forked},
    {"nodes appended",
     [](GraphBackend& b) {
       const std::uint32_t n = b.add_node(person(9));
       b.set_node_property(n, key("age"), Value::int64(9));
       b.add_node(NodeData::columnar(kCity, 0));
     },
     Kind::Forked},
    {"record changed in place",
     [](GraphBackend& b) { b.node_slot_mut(4)->title = Value::string("four"); }, Kind::Forked},
    {"new type's first node (store registered, then the node appended)",
     [](GraphBackend& b) {
       b.add_node(person(8));
       b.insert_column_store(key("Town"), town_store());
       b.add_node(NodeData::columnar(key("Town"), 0));
     },
     Kind::Forked},
    // Registering or dropping a store on a graph that is not yet forked copies the graph.
    {"store registered and removed",
     [](GraphBackend& b) {
       b.insert_column_store(key("Town"), town_store());
       b.remove_column_store(kCity);
     },
     Kind::Memory},
    {"edge added", [](GraphBackend& b) { b.add_edge(0, 3, EdgeData(kKnows)); }, Kind::Memory},
    {"node removed", [](GraphBackend& b) { b.remove_node(4); }, Kind::Memory},
    {"edge data changed",
     [](GraphBackend& b) { b.edge_weight_mut(0)->connection_type = kKnows; }, Kind::Memory},
    {"edge removed", [](GraphBackend& b) { b.remove_edge(5); }, Kind::Memory},
};

TEST(SharedWrites, NodeWritesForkTheSharedGraphOthersCopyIt) {
  for (const bool wrapped : {false, true}) {
    for (const Write& w : kWrites) {
      SCOPED_TRACE(std::string(wrapped ? "wrapped: " : "") + w.name);
      const Arc<MemoryGraph> snapshot = fixture_graph();
      const std::string before = seen(snapshot);
      auto wrap = [wrapped](GraphBackend b) {
        return wrapped ? GraphBackend::recording(std::move(b)) : std::move(b);
      };
      GraphBackend writer = wrap(GraphBackend::memory(snapshot));
      GraphBackend control = wrap(GraphBackend::memory(make_arc<MemoryGraph>(*snapshot)));
      w.run(writer);
      w.run(control);

      EXPECT_EQ(writer.innermost().kind(), w.on_shared);
      if (const ForkedGraph* f = writer.as_forked()) {
        EXPECT_TRUE(Arc<MemoryGraph>::ptr_eq(f->base, snapshot));
      } else {
        EXPECT_NE(writer.as_memory(), snapshot.get());
      }
      EXPECT_EQ(seen(writer), seen(control));
      EXPECT_EQ(seen(snapshot), before);
      // A graph nobody else holds is written in place.
      EXPECT_EQ(control.innermost().kind(), Kind::Memory);
    }
  }
}

TEST(SharedWrites, OnlyAGraphThatHandsOutTheForksIndexesIsForked) {
  struct Case {
    const char* name;
    std::function<Arc<MemoryGraph>()> make;
    Kind expected;
  };
  const Case cases[] = {
      {"slots all filled", [] { return fixture_graph(); }, Kind::Forked},
      {"vacant slot below the bound", [] { return fixture_graph(true); }, Kind::Memory},
      {"top node removed",
       [] {
         GraphBackend b = GraphBackend::memory(fixture_graph());
         b.remove_node(b.add_node(person(7)));
         return std::get<Arc<MemoryGraph>>(b.variant());
       },
       Kind::Forked},
      {"node with edges removed: the edge stack's top is below the edge bound",
       [] {
         GraphBackend b = GraphBackend::memory(fixture_graph());
         b.remove_node(5);
         return std::get<Arc<MemoryGraph>>(b.variant());
       },
       Kind::Memory},
      {"holes not tracked",
       [] {
         Arc<MemoryGraph> g = fixture_graph();
         g.get_mut()->holes_tracked = false;
         return g;
       },
       Kind::Memory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Arc<MemoryGraph> snapshot = c.make();
    const std::string before = seen(snapshot);
    GraphBackend writer = GraphBackend::memory(snapshot);
    GraphBackend control = GraphBackend::memory(make_arc<MemoryGraph>(*snapshot));
    for (GraphBackend* b : {&writer, &control}) {
      const std::uint32_t n = b->add_node(person(7));
      b->set_node_property(n, key("age"), Value::int64(70));
      b->add_node(person(8));
    }
    EXPECT_EQ(writer.kind(), c.expected);
    EXPECT_EQ(seen(writer), seen(control));
    EXPECT_EQ(seen(snapshot), before);
    // Folded into a plain graph, the appended nodes keep the indexes the fork gave them.
    writer.flatten_fork();
    EXPECT_EQ(seen(writer), seen(control));
  }
}

TEST(SharedWrites, MakeWritableCopiesOnlyWhatOthersStillHold) {
  enum class Expect { SameGraph, ForkOverIt, Copy, FoldedInPlace, StillForked };
  struct Case {
    const char* name;
    bool mapped;
    bool shared;
    bool fork;
    Expect expected;
  };
  const Case cases[] = {
      {"memory held alone", false, false, false, Expect::SameGraph},
      {"memory shared", false, true, false, Expect::ForkOverIt},
      {"fork whose base is held alone", false, false, true, Expect::FoldedInPlace},
      {"fork whose base is shared", false, true, true, Expect::StillForked},
      {"mapped held alone", true, false, false, Expect::SameGraph},
      {"mapped shared", true, true, false, Expect::Copy},
  };
  for (const bool wrapped : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(wrapped ? "wrapped: " : "") + c.name);
      GraphBackend b;
      Arc<MemoryGraph> base = fixture_graph();
      Arc<MappedGraph> mapped;
      const void* graph = base.get();
      if (c.mapped) {
        b = GraphBackend::mapped(make_arc<MappedGraph>());
        build_fixture(b);
        mapped = std::get<Arc<MappedGraph>>(b.variant());
        graph = mapped.get();
      } else if (c.fork) {
        b = GraphBackend::forked(base);
        b.set_node_property(0, key("age"), Value::int64(99));
        b.add_node(person(7));
      } else {
        b = GraphBackend::memory(base);
      }
      if (!c.shared) {
        base = Arc<MemoryGraph>();
        mapped = Arc<MappedGraph>();
      }
      if (wrapped) b = GraphBackend::recording(std::move(b));
      const std::string before = seen(b);

      b.make_writable();

      EXPECT_EQ(seen(b), before);
      const GraphBackend& in = b.innermost();
      switch (c.expected) {
        case Expect::SameGraph:
          EXPECT_EQ(c.mapped ? static_cast<const void*>(in.as_mapped())
                             : static_cast<const void*>(in.as_memory()),
                    graph);
          break;
        case Expect::ForkOverIt:
        case Expect::StillForked:
          ASSERT_EQ(in.kind(), Kind::Forked);
          EXPECT_EQ(in.as_forked()->base.get(), graph);
          break;
        case Expect::Copy:
          ASSERT_EQ(in.kind(), Kind::Mapped);
          EXPECT_NE(static_cast<const void*>(in.as_mapped()), graph);
          break;
        case Expect::FoldedInPlace:
          ASSERT_EQ(in.kind(), Kind::Memory);
          EXPECT_EQ(static_cast<const void*>(in.as_memory()), graph);
          break;
      }
    }
  }
}

// A statement on a shared graph: its journal lives in the fork, the shared graph is never
// written, and a failure puts the writer's view back without copying anything.
TEST(SharedWrites, StatementOnASharedGraphJournalsInAFork) {
  struct Statement {
    const char* name;
    std::function<void(GraphBackend&)> run;
    // Whether the writer still works in a fork after the rollback (undoing a node insertion is
    // a removal, which a fork cannot hold).
    bool stays_forked;
  };
  const Statement statements[] = {
      {"properties, cells and titles",
       [](GraphBackend& b) {
         b.set_node_property(0, key("age"), Value::int64(31));
         b.set_node_property(2, key("pop"), Value::int64(1));
         b.set_node_property(3, key("age"), Value::string("new column"));
         b.set_node_title(3, Value::string("Bjørgvin"));
         b.set_node_title(4, Value::string("four"));
         b.replace_node_properties(5, {{key("age"), Value::int64(1)}});
       },
       true},
      {"node appended and written",
       [](GraphBackend& b) {
         const std::uint32_t n = b.add_node(person(9));
         b.set_node_property(n, key("age"), Value::int64(1));
         b.set_node_property(0, key("age"), Value::int64(2));
       },
       false},
      {"node writes, then an edge (the fork is folded into a copy mid-statement)",
       [](GraphBackend& b) {
         b.set_node_property(0, key("age"), Value::int64(2));
         const std::uint32_t n = b.add_node(person(9));
         b.add_edge(n, 0, EdgeData(kKnows));
         b.set_node_property(n, key("age"), Value::int64(3));
       },
       false},
  };
  for (const Statement& s : statements) {
    SCOPED_TRACE(s.name);
    const Arc<MemoryGraph> snapshot = fixture_graph();
    const std::string before = seen(snapshot);
    GraphBackend b = GraphBackend::memory(snapshot);

    const BackendUndo undo = prepare_backend_statement(b);
    ASSERT_EQ(b.kind(), Kind::Forked);
    EXPECT_TRUE(Arc<MemoryGraph>::ptr_eq(b.as_forked()->base, snapshot));
    EXPECT_NE(statement_journal(b), nullptr);
    EXPECT_FALSE(snapshot->journal.has_value());

    s.run(b);
    EXPECT_NE(seen(b), before);
    rollback_backend_statement(b, fixture_interner(), undo);

    EXPECT_EQ(seen(b), before);
    EXPECT_EQ(seen(snapshot), before);
    EXPECT_EQ(statement_journal(b), nullptr);
    EXPECT_EQ(b.kind() == Kind::Forked, s.stays_forked);
    // Slots are handed out as the snapshot would hand them out.
    GraphBackend control = GraphBackend::memory(make_arc<MemoryGraph>(*snapshot));
    EXPECT_EQ(b.add_node(person(50)), control.add_node(person(50)));
  }
}

TEST(SharedWrites, SuccessfulStatementsOnAForkFoldBackOnceTheSnapshotIsGone) {
  Arc<MemoryGraph> snapshot = fixture_graph();
  const MemoryGraph* raw = snapshot.get();
  const std::string before = seen(snapshot);
  GraphBackend b = GraphBackend::memory(snapshot);

  prepare_backend_statement(b);
  b.set_node_property(0, key("age"), Value::int64(31));
  const std::uint32_t n = b.add_node(person(9));
  finalize_backend_statement(b);
  ASSERT_EQ(b.kind(), Kind::Forked);
  EXPECT_EQ(statement_journal(b), nullptr);
  EXPECT_EQ(seen(snapshot), before);

  // Still shared: the next statement goes on in the same fork.
  prepare_backend_statement(b);
  b.set_node_title(0, Value::string("Anna"));
  finalize_backend_statement(b);
  ASSERT_EQ(b.kind(), Kind::Forked);
  EXPECT_EQ(seen(snapshot), before);

  // The snapshot goes away: the next statement folds the fork into the graph in place.
  snapshot = Arc<MemoryGraph>();
  prepare_backend_statement(b);
  ASSERT_EQ(b.kind(), Kind::Memory);
  EXPECT_EQ(b.as_memory(), raw);
  EXPECT_NE(statement_journal(b), nullptr);
  b.set_node_property(n, key("age"), Value::int64(10));
  finalize_backend_statement(b);
  EXPECT_EQ(b.node_property(0, key("age")), Value::int64(31));
  EXPECT_EQ(b.node_title(0), Value::string("Anna"));
  EXPECT_EQ(b.node_id(n), Value::int64(9));
  EXPECT_EQ(b.node_property(n, key("age")), Value::int64(10));
}

}  // namespace
}  // namespace tovlex
