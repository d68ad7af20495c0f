// CALL of the graph-algorithm procedures: the shared preparation (unknown keys, synonyms, type
// checks, `where` conditions) and the connected_components arm.
#include "engine/languages/cypher/executor/procedures/algorithm_procedures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/languages/cypher/executor/pipeline/pipeline_test_support.h"

namespace tovlex::cypher {
namespace algorithm_procedures_test {

using pipeline_test::failure;
using pipeline_test::run;

using Rows = std::vector<std::vector<Value>>;

Value i(std::int64_t v) { return Value::int64(v); }

class AlgorithmProcedures : public ::testing::Test {
 protected:
  AlgorithmProcedures() {
    // The registries the type checks read, as a load fills them.
    g.note_connection_type("KNOWS", "Person", "Person", {});
    g.note_connection_type("WORKS_AT", "Person", "Company", {});
  }
  testing::SocialGraph social;
  DirGraph& g = social.graph;

  std::vector<std::string> warnings(const std::string& query) {
    QueryResult r = run(g, query);
    return r.diagnostics ? r.diagnostics->warnings : std::vector<std::string>{};
  }
};

TEST_F(AlgorithmProcedures, ConnectedComponentsNumbersComponentsLargestFirst) {
  const std::string tail = " YIELD node, component RETURN node.id AS id, component";
  struct Case {
    const char* config;
    Rows want;
  };
  const std::vector<Case> cases = {
      // Alice, Bob, Carol, Acme and Globex hang together; Dave only knows himself.
      {"", {{i(1), i(0)}, {i(2), i(0)}, {i(3), i(0)}, {i(5), i(0)}, {i(6), i(0)}, {i(4), i(1)}}},
      {"{node_type: 'Company'}", {{i(5), i(0)}, {i(6), i(1)}}},
      {"{node_types: ['Person']}", {{i(1), i(0)}, {i(2), i(0)}, {i(3), i(0)}, {i(4), i(1)}}},
      // Only nodes touched by a KNOWS edge, joined only by KNOWS edges.
      {"{relationship: 'KNOWS'}", {{i(1), i(0)}, {i(2), i(0)}, {i(3), i(0)}, {i(4), i(1)}}},
      {"{connection_types: 'WORKS_AT'}",
       {{i(1), i(0)}, {i(2), i(0)}, {i(5), i(0)}, {i(3), i(1)}, {i(6), i(1)}}},
      {"{node_type: 'Person', relationship: 'WORKS_AT'}",
       {{i(1), i(0)}, {i(2), i(1)}, {i(3), i(2)}, {i(4), i(3)}}},
  };
  for (const Case& c : cases) {
    const Rows got = run(g, std::string("CALL connected_components(") + c.config + ")" + tail).rows;
    std::string shown;
    for (const auto& r : got) shown += r[0].to_display_string() + ":" + r[1].to_display_string() + " ";
    EXPECT_EQ(got, c.want) << c.config << " gave " << shown;
  }
  // The alias and a partial YIELD: the rows are still one per node.
  QueryResult only = run(g, "CALL weakly_connected_components() YIELD component AS c RETURN c");
  EXPECT_EQ(only.rows.size(), 6u);
}

TEST_F(AlgorithmProcedures, UnknownKeysAreRefusedWithASuggestion) {
  EXPECT_EQ(failure(g, "CALL pagerank({dampingfactor: 0.9})"),
            "CALL pagerank(): unknown config key 'dampingfactor'. Did you mean 'damping_factor'?");
  EXPECT_EQ(failure(g, "CALL connected_components({where: 'n.x = 1'})"),
            "CALL connected_components(): unknown config key 'where'.");
  EXPECT_EQ(failure(g, "CALL ready_set({edge: 'KNOWS', done: 'n.done'})"),
            "CALL ready_set(): unknown config key 'edge'.");
  EXPECT_EQ(failure(g, "CALL Degree_Centrality({normalised: true})"),
            "CALL degree_centrality(): unknown config key 'normalised'. Did you mean 'normalized'?");
}

TEST_F(AlgorithmProcedures, UnknownTypesWarnOrAreRefused) {
  EXPECT_EQ(warnings("CALL connected_components({relationship: ['KNOWS', 'KNOWZ']}) YIELD node RETURN count(node)"),
            (std::vector<std::string>{
                "CALL connected_components() references unknown relationship type 'KNOWZ' — the "
                "graph has no such edge type, so the scoped subgraph has no edges of it. Did you "
                "mean 'KNOWS'?"}));
  EXPECT_EQ(warnings("CALL connected_components({node_type: 'Persn'}) YIELD node RETURN count(node)"),
            (std::vector<std::string>{
                "CALL connected_components() references unknown node type 'Persn' — the graph "
                "has no such type, so it contributes no nodes. Did you mean 'Person'?"}));
  // An empty answer of ready_set would claim every node is ready, so it is refused outright.
  EXPECT_EQ(failure(g, "CALL ready_set({relationship: 'DEPENDS_ON', done: 'n.done'})"),
            "CALL ready_set(): unknown relationship type 'DEPENDS_ON'.\n  Valid types: KNOWS, "
            "WORKS_AT\n  A relationship type that matches no edges would report every node as ready "
            "(an empty dependency list satisfies the 'all dependencies done' test vacuously), so "
            "this is refused rather than answered.");

  g.schema_locked = true;
  EXPECT_EQ(failure(g, "CALL connected_components({node_type: 'Persn'})"),
            "CALL connected_components(): unknown node type 'Persn'. Did you mean 'Person'?\n  "
            "Valid types: Company, Person");
  const std::string locked = failure(g, "CALL k_core({relationship: 'NOPE'})");
  EXPECT_EQ(locked.rfind("CALL k_core(): unknown relationship type 'NOPE'.\n  Valid types: KNOWS, WORKS_AT\n", 0), 0u)
      << locked;
}

TEST_F(AlgorithmProcedures, TypeChecksNeedARegistry) {
  DirGraph bare;
  testing::add_node(bare, "Person", Value::int64(1));
  // No relationship type is known at all: nothing to compare with, so no warning.
  QueryResult r = run(bare, "CALL connected_components({relationship: 'NOPE'}) YIELD node RETURN count(node)");
  EXPECT_FALSE(r.diagnostics && !r.diagnostics->warnings.empty());
  EXPECT_EQ(r.rows, (Rows{{i(0)}}));
}

TEST_F(AlgorithmProcedures, WhereMustBeOneConditionAndFailsBeforeTheRun) {
  const std::string incomplete = failure(g, "CALL pagerank({where: 'n.year >'})");
  EXPECT_EQ(incomplete.rfind("invalid `where` predicate 'n.year >': ", 0), 0u) << incomplete;
  // Text that closes the condition and appends a statement of its own is refused, not run.
  EXPECT_EQ(failure(g, "CALL pagerank({where: 'true RETURN n UNION MATCH (n) WHERE true'})"),
            "invalid `where` predicate 'true RETURN n UNION MATCH (n) WHERE true': it must be one "
            "condition over `n`, not a query fragment");
  EXPECT_EQ(failure(g, "CALL pagerank({where: 'true RETURN n, n AS m //'})"),
            "invalid `where` predicate 'true RETURN n, n AS m //': it must be one condition over "
            "`n`, not a query fragment");
  // A blank `where` counts as absent; the run then reaches the (not yet built) algorithm.
  EXPECT_EQ(failure(g, "CALL pagerank({where: '   '})"), "CALL pagerank is not supported yet");
  EXPECT_EQ(failure(g, "CALL pagerank({where: 'n.age > 26'})"), "CALL pagerank is not supported yet");

  const Predicate p = parse_where_predicate("n.age > 26 AND n.name <> 'x'");
  ResultRow row;
  row.bind_node("n", social.alice);
  CypherExecutor exec(g, {});
  EXPECT_EQ(exec.evaluate_predicate(p, row), Truth(true));
  row.bind_node("n", social.bob);
  EXPECT_EQ(exec.evaluate_predicate(p, row), Truth(false));
}

TEST_F(AlgorithmProcedures, CentralityRowsFollowTheYieldItems) {
  CypherExecutor exec(g, {});
  const std::vector<graph_algorithms::ScoredNode> scores = {{0.5, social.carol}, {0.25, social.alice}};
  const std::vector<ResultRow> rows =
      centrality_rows(exec, scores, {YieldItem{"score", std::string("s")}, YieldItem{"node", {}}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].node_binding("node"), social.carol);
  EXPECT_EQ(*rows[1].projected_value("s"), Value::float64(0.25));
  // A query already past its deadline stops before the first row.
  exec.deadline = pipeline_test::expired_deadline();
  EXPECT_THROW(centrality_rows(exec, scores, {YieldItem{"node", {}}}), EngineError);
}

TEST_F(AlgorithmProcedures, CommunityRowsGiveEveryLevelOnlyWhenLevelIsYielded) {
  CypherExecutor exec(g, {});
  community::CommunityResult result;
  result.levels = {{{social.alice, 0}, {social.bob, 1}}, {{social.alice, 0}, {social.bob, 0}}};
  result.assignments = result.levels.back();
  auto shown = [](const std::vector<ResultRow>& rows) {
    std::vector<std::vector<std::int64_t>> out;
    for (const ResultRow& r : rows) {
      std::vector<std::int64_t> line{static_cast<std::int64_t>(*r.node_binding("node")),
                                     r.projected_value("community")->as_int64()};
      if (const Value* level = r.projected_value("level")) line.push_back(level->as_int64());
      out.push_back(line);
    }
    return out;
  };
  const std::int64_t a = social.alice;
  const std::int64_t b = social.bob;
  using Lines = std::vector<std::vector<std::int64_t>>;
  EXPECT_EQ(shown(community_rows(exec, result, {{"node", {}}, {"community", {}}, {"level", {}}})),
            (Lines{{a, 0, 0}, {b, 1, 0}, {a, 0, 1}, {b, 0, 1}}));
  EXPECT_EQ(shown(community_rows(exec, result, {{"node", {}}, {"community", {}}})),
            (Lines{{a, 0}, {b, 0}}));
  // Without recorded levels the last assignment is level 0.
  result.levels.clear();
  EXPECT_EQ(shown(community_rows(exec, result, {{"node", {}}, {"community", {}}, {"level", {}}})),
            (Lines{{a, 0, 0}, {b, 0, 0}}));
}

TEST_F(AlgorithmProcedures, TheGraphIsNotChanged) {
  const std::uint64_t before = g.change_counter;
  run(g, "CALL connected_components({node_types: 'Person', connection_types: 'KNOWS'}) YIELD node RETURN node");
  EXPECT_EQ(g.change_counter, before);
  EXPECT_EQ(g.node_total(), 6u);
}

}  // namespace algorithm_procedures_test
}  // namespace tovlex::cypher
