#include "engine/session/shared_session.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/session/execute.h"

namespace tovlex::session {
namespace {

std::int64_t count_of(const DirGraph& graph, const std::string& label) {
  ExecuteOutcome out =
      execute_read(graph, "MATCH (n:" + label + ") RETURN count(n) AS c", ExecuteOptions{});
  return out.result.rows.at(0).at(0).as_int64();
}

Arc<DirGraph> graph_with(const std::string& create) {
  Arc<DirGraph> g = make_arc<DirGraph>();
  execute_mut(DirGraph::make_writable(g), create, ExecuteOptions{});
  return g;
}

TEST(SharedSessionTest, DirectWriteCopiesASharedGraphAndLeavesSnapshotsAlone) {
  Arc<DirGraph> source = graph_with("CREATE (:P {v: 1})");
  SharedSession s(source);
  Arc<DirGraph> before = s.snapshot();
  EXPECT_TRUE(Arc<DirGraph>::ptr_eq(before, source));
  SessionWrite w = s.write_direct("CREATE (:P {v: 2})", ExecuteOptions{});
  EXPECT_TRUE(Arc<DirGraph>::ptr_eq(w.graph, s.snapshot()));
  EXPECT_EQ(count_of(*before, "P"), 1);
  EXPECT_EQ(count_of(*source, "P"), 1);
  EXPECT_EQ(count_of(*s.snapshot(), "P"), 2);
  EXPECT_GT(graph_version(*s.snapshot()), graph_version(*before));
}

TEST(SharedSessionTest, IsolatedWritePublishesOneVersionStep) {
  SharedSession s(graph_with("CREATE (:P {v: 1})"));
  Arc<DirGraph> before = s.snapshot();
  const std::uint64_t v = graph_version(*before);
  s.write_isolated("CREATE (:P {v: 2})", ExecuteOptions{});
  EXPECT_EQ(graph_version(*s.snapshot()), v + 1);
  EXPECT_EQ(count_of(*s.snapshot(), "P"), 2);
  EXPECT_EQ(count_of(*before, "P"), 1);
}

TEST(SharedSessionTest, FailedIsolatedWritePublishesNothing) {
  SharedSession s(graph_with("CREATE (:P {v: 1})"));
  Arc<DirGraph> before = s.snapshot();
  EXPECT_THROW(s.write_isolated("CREATE (:P {v: 2}) WITH 1 AS x RETURN x / (x - 1)",
                                ExecuteOptions{}),
               EngineError);
  EXPECT_TRUE(Arc<DirGraph>::ptr_eq(before, s.snapshot()));
}

TEST(SharedSessionTest, ConcurrentDirectWritesAreSerialised) {
  SharedSession s(graph_with("CREATE (:C {n: 0})"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s] {
      for (int i = 0; i < 20; ++i) s.write_direct("MATCH (c:C) SET c.n = c.n + 1", {});
    });
  }
  for (std::thread& t : threads) t.join();
  ExecuteOutcome out =
      execute_read(*s.snapshot(), "MATCH (c:C) RETURN sum(c.n) AS n", ExecuteOptions{});
  EXPECT_EQ(out.result.rows.at(0).at(0).as_int64(), 80);
}

TEST(GraphTransactionTest, MaterializeCopiesOnlyWhenShared) {
  Arc<DirGraph> source = graph_with("CREATE (:P {v: 1})");
  const DirGraph* original = source.get();
  GraphTransaction shared(source, false);
  EXPECT_NE(&shared.materialize(), original);  // `source` still holds the graph

  GraphTransaction alone(std::move(source), false);
  EXPECT_EQ(&alone.materialize(), original);  // the last reference: no copy
  EXPECT_EQ(alone.state(), GraphTransaction::State::Materialized);
}

TEST(GraphTransactionTest, RefusalsAndFinish) {
  Arc<DirGraph> source = graph_with("CREATE (:P {v: 1})");
  GraphTransaction ro(source, true);
  try {
    ro.materialize();
    FAIL() << "a read-only transaction took a write";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgumentMessage);
    EXPECT_NE(e.message().find(std::string(kTransactionReadOnlyText)), std::string::npos);
  }
  EXPECT_EQ(ro.state(), GraphTransaction::State::Deferred);
  EXPECT_FALSE(static_cast<bool>(ro.finish()));  // nothing written: nothing to publish
  EXPECT_THROW(ro.finish(), EngineError);
  EXPECT_THROW(ro.read_graph(), EngineError);
  EXPECT_THROW(ro.discard(), EngineError);
}

TEST(GraphTransactionTest, InstallSetsBasePlusOneWithAFreshLineageWhenGoingBack) {
  Arc<DirGraph> source = graph_with("CREATE (:P {v: 1})");
  GraphTransaction txn(source, false);
  const std::uint64_t base = txn.base_version();
  execute_mut(txn.materialize(), "CREATE (:P {v: 2})", {});
  const std::uint64_t lineage_after_one = txn.read_graph().lineage_id;
  execute_mut(txn.materialize(), "CREATE (:P {v: 3})", {});
  Arc<DirGraph> installed = GraphTransaction::prepare_for_install(txn.finish(), base);
  EXPECT_EQ(graph_version(*installed), base + 1);
  EXPECT_NE(installed->lineage_id, lineage_after_one);
  EXPECT_EQ(count_of(*installed, "P"), 3);
  EXPECT_EQ(count_of(*source, "P"), 1);
}

}  // namespace
}  // namespace tovlex::session
