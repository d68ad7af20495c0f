// CALL of the graph-algorithm procedures: the shared preparation (unknown keys, synonyms, type
// checks, `where` conditions) and the connected_components arm.
#include "engine/languages/cypher/executor/procedures/algorithm_procedures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/graph/dir_graph/dir_graph_fixture.h"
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
  ::tovlex::testing::SocialGraph social;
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
  ::tovlex::testing::add_node(bare, "Person", Value::int64(1));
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
  // A blank `where` counts as absent: every node is ranked. A real one scopes the run.
  EXPECT_EQ(run(g, "CALL pagerank({where: '   '}) YIELD node RETURN count(*)").rows, (Rows{{i(6)}}));
  EXPECT_EQ(run(g, "CALL pagerank({where: 'n.age > 26'}) YIELD node RETURN node.id AS id ORDER BY id").rows,
            (Rows{{i(1)}, {i(3)}}));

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

// Two triangles 1-2-3 and 4-5-6 joined by 3-4, and a path 7-8-9 of another type.
class AlgorithmArms : public ::testing::Test {
 protected:
  AlgorithmArms() {
    for (int k = 1; k <= 9; ++k) ::tovlex::testing::add_node(g, k <= 6 ? "T" : "P", i(k));
    const InternedKey link = g.interner.intern("LINK");
    const InternedKey step = g.interner.intern("STEP");
    for (auto [a, b] : std::vector<std::pair<int, int>>{{1, 2}, {2, 3}, {3, 1}, {4, 5}, {5, 6}, {6, 4}, {3, 4}}) {
      g.backend.add_edge(a - 1, b - 1, EdgeData(link, {}));
    }
    g.backend.add_edge(6, 7, EdgeData(step, {}));
    g.backend.add_edge(8, 7, EdgeData(step, {}));
  }
  DirGraph g;

  // (id, value) rows of a node and one value column, in id order.
  Rows by_id(const std::string& call, const std::string& column) {
    return run(g, call + " YIELD node, " + column + " RETURN node.id AS id, " + column +
                      " ORDER BY id").rows;
  }
};

TEST_F(AlgorithmArms, CentralityProcedures) {
  const Value one = Value::float64(1.0);
  const Value zero = Value::float64(0.0);
  EXPECT_EQ(by_id("CALL betweenness({node_type: 'P'})", "score"),
            (Rows{{i(7), zero}, {i(8), one}, {i(9), zero}}));
  EXPECT_EQ(by_id("CALL betweenness_centrality({node_type: 'P', normalized: false})", "score"),
            (Rows{{i(7), zero}, {i(8), one}, {i(9), zero}}));
  // Degree over the STEP edges only, unnormalised; the list literal text names the types.
  EXPECT_EQ(by_id("CALL degree({connection_types: \"['STEP']\", normalized: false, node_type: 'P'})", "score"),
            (Rows{{i(7), one}, {i(8), Value::float64(2.0)}, {i(9), one}}));
  // No iteration: 1/n each. A negative count is no iteration too, never a near-endless run.
  for (const char* count : {"0", "-1"}) {
    const Rows rows = by_id(std::string("CALL pagerank({max_iterations: ") + count + ", node_type: 'P'})", "score");
    ASSERT_EQ(rows.size(), 3u) << count;
    for (const auto& r : rows) EXPECT_EQ(r[1], Value::float64(1.0 / 3)) << count;
  }
  // Closeness along direction: 8 is reached from 7 and 9.
  const Rows closeness = by_id("CALL closeness_centrality({node_type: 'P'})", "score");
  EXPECT_EQ(closeness[1], (std::vector<Value>{i(8), one}));
  EXPECT_EQ(run(g, "CALL pagerank() YIELD score RETURN count(*)").rows, (Rows{{i(9)}}));
}

TEST_F(AlgorithmArms, CommunityProcedures) {
  const Rows louvain = by_id("CALL louvain({node_type: 'T'})", "community");
  EXPECT_EQ(louvain, (Rows{{i(1), i(0)}, {i(2), i(0)}, {i(3), i(0)}, {i(4), i(1)}, {i(5), i(1)}, {i(6), i(1)}}));
  EXPECT_EQ(by_id("CALL leiden_communities({node_type: 'T'})", "community"), louvain);
  // Label propagation spreads one label over both triangles.
  const Rows spread = by_id("CALL label_propagation({node_type: 'T'})", "community");
  for (const auto& r : spread) EXPECT_EQ(r[1], i(0));
  EXPECT_EQ(spread.size(), 6u);
  // A negative sweep count runs no sweep: every node keeps its own community.
  const Rows alone = by_id("CALL label_propagation({node_type: 'T', max_iterations: -5})", "community");
  for (std::size_t k = 0; k < alone.size(); ++k) EXPECT_EQ(alone[k][1], i(static_cast<std::int64_t>(k)));

  // At resolution 0.25 the triangles merge at a second level; `level` yields both.
  const Rows levels = run(g, "CALL louvain({node_type: 'T', resolution: 0.25}) YIELD node, community, level "
                             "RETURN level, count(*) AS n, max(community) AS top ORDER BY level").rows;
  EXPECT_EQ(levels, (Rows{{i(0), i(6), i(1)}, {i(1), i(6), i(0)}}));
  const Rows last = run(g, "CALL louvain({node_type: 'T', resolution: 0.25}) YIELD node, community "
                           "RETURN count(*) AS n, max(community) AS top").rows;
  EXPECT_EQ(last, (Rows{{i(6), i(0)}}));
}

TEST_F(AlgorithmArms, BadInputAndStops) {
  for (const char* name : {"closeness", "betweenness"}) {
    const std::string text = failure(g, std::string("CALL ") + name + "({sample_size: 0}) YIELD node RETURN node");
    EXPECT_TRUE(text.ends_with("sample_size must be greater than 0")) << text;
  }
  // A deadline that passes once the query is running: the algorithm stops with its own text and
  // hands back no rows.
  for (const char* name : {"pagerank", "closeness", "betweenness", "louvain", "leiden",
                           "label_propagation"}) {
    CypherExecutor exec(g, {});
    exec.deadline = pipeline_test::expired_deadline();
    ProcedureParams params;
    try {
      const std::vector<ResultRow> rows =
          execute_graph_algorithm(exec, name, name, {YieldItem{"node", {}}}, params);
      ADD_FAILURE() << name << " gave " << rows.size() << " rows";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.message(), std::string(PROCEDURE_TIMEOUT_MESSAGE)) << name;
    }
  }
}

}  // namespace algorithm_procedures_test
}  // namespace tovlex::cypher
