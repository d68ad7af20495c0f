// Which MATCH ... RETURN count(...) statements the count fusion passes replace, and by what. That
// the fused clauses answer exactly as the plain plan is checked end to end in
// tests/python/test_cypher_count_fusion.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fake_planning_graph.h"
#include "engine/languages/cypher/ast/ast_debug.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/fusion/count.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"

namespace tovlex::cypher {
namespace {

using testing::FakePlanningGraph;

FakePlanningGraph count_graph() {
  FakePlanningGraph g;
  g.with_type("Person", {"name"}).with_type("Robot", {"name"}).with_type("City", {"name"});
  g.with_type("Animal", {}).with_type("Cat", {});
  g.parent_types.insert("Animal");
  g.secondary_labels.insert("Robot");
  g.ids[{"Person", "42"}] = {4};
  g.ids[{"Person", "1"}] = {0};
  g.ids[{"Robot", "1"}] = {9};
  g.connections["LIVES_IN"] = ConnectionEndpointTypes{{"Person"}, {"City"}};
  g.connections["KNOWS"] = ConnectionEndpointTypes{{"Person", "Robot"}, {"Person"}};
  return g;
}

// The debug text of the statement's first clause once every pass has run.
std::string first_clause(std::string_view text, const ParamMap& params = {}) {
  CypherQuery q = parse_query(text);
  FakePlanningGraph graph = count_graph();
  // The node-scan aggregate and the match aggregate take shapes the counts leave; kept off here
  // so that "Match" keeps meaning "not fused into a count".
  const NameSet disabled{"fuse_node_scan_aggregate", "fuse_match_return_aggregate"};
  run_optimizer_passes(q, graph, params, disabled, empty_name_set(), empty_name_set());
  return debug_text(q.clauses.front());
}

struct CountCase {
  const char* query;
  // Expected start of the first clause's debug text; "Match" where nothing is fused.
  const char* first;
};

class CountFusion : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountFusion, FusesOnlyWhatTheStoredCountsAnswer) {
  const CountCase& c = GetParam();
  const std::string got = first_clause(c.query);
  EXPECT_EQ(got.substr(0, std::string(c.first).size()), c.first) << c.query << "\n" << got;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CountFusion,
    ::testing::Values(
        // anchored counts: direction seen from the anchor, types without repeats
        CountCase{"MATCH (a)-[:KNOWS]->({id: 42}) RETURN count(a)",
                  "FusedCountAnchoredEdges { anchor_idx: 4, anchor_direction: Incoming, "
                  "edge_types: Some([\"KNOWS\"]), alias: \"count(a)\" }"},
        CountCase{"MATCH ({id: 42})-[:KNOWS]->(a) RETURN count(a)",
                  "FusedCountAnchoredEdges { anchor_idx: 4, anchor_direction: Outgoing"},
        CountCase{"MATCH (a)<-[:R|R|S]-({id: 42}) RETURN count(*)",
                  "FusedCountAnchoredEdges { anchor_idx: 4, anchor_direction: Outgoing, "
                  "edge_types: Some([\"R\", \"S\"])"},
        // an id two types hold: every holder is an anchor
        CountCase{"MATCH (a)-[]->({id: 1}) RETURN count(a) AS n",
                  "FusedCountAnchoredEdges { anchor_idx: 0, anchor_direction: Incoming, "
                  "edge_types: None, alias: \"n\", extra_anchors: [9] }"},
        CountCase{"MATCH (a)-[:KNOWS]->({id: 7}) RETURN count(a)", "Match"},
        CountCase{"MATCH (a)-[r]-({id: 42}) RETURN count(*)", "Match"},
        CountCase{"MATCH (a)-[r:KNOWS]->({id: 42}) WHERE r.since > 2000 RETURN count(a)", "Match"},
        // count(r) and count(a) of a MATCH count its rows, so they fuse like count(*).
        CountCase{"MATCH (a)-[r:KNOWS]->({id: 42}) RETURN count(r)",
                  "FusedCountAnchoredEdges { anchor_idx: 4, anchor_direction: Incoming, "
                  "edge_types: Some([\"KNOWS\"]), alias: \"count(r)\" }"},
        CountCase{"MATCH (a)-[:KNOWS]->({id: 42}) RETURN count(DISTINCT a)", "Match"},
        CountCase{"MATCH (a)-[:KNOWS]->({id: 42}) RETURN DISTINCT count(*)", "Match"},
        CountCase{"MATCH (a)-[:KNOWS]->({id: 42}) RETURN count(a), count(*)", "Match"},
        CountCase{"MATCH (a)-[:KNOWS*1..2]->({id: 42}) RETURN count(a)", "Match"},
        // single nodes
        CountCase{"MATCH (n) RETURN count(n)", "FusedCountAll { alias: \"count(n)\" }"},
        CountCase{"MATCH (n) RETURN count(m)", "Match"},
        CountCase{"MATCH (n) RETURN count(DISTINCT n)", "Match"},
        CountCase{"MATCH (n:Person) RETURN count(*) AS c",
                  "FusedCountTypedNode { node_type: \"Person\", alias: \"c\" }"},
        CountCase{"MATCH (n:Person {name: 'x'}) RETURN count(*)", "Match"},
        CountCase{"MATCH (n:Person) WHERE n.name = 'x' RETURN count(*)", "Match"},
        CountCase{"MATCH (n:Robot) RETURN count(*)", "Match"},   // also a secondary label
        CountCase{"MATCH (n:Animal) RETURN count(*)", "Match"},  // a parent type
        CountCase{"MATCH (n:Person|City|Person) RETURN count(n)",
                  "FusedCountLabelUnion { labels: [\"Person\", \"City\"]"},
        CountCase{"MATCH (n:Person|Robot) RETURN count(n)", "Match"},
        // the graph has secondary labels: labels(n) is not the type alone
        CountCase{"MATCH (n) RETURN n.type AS t, count(*) AS c",
                  "FusedCountByType { type_alias: \"t\", count_alias: \"c\", type_as_list: false"},
        CountCase{"MATCH (n) RETURN labels(n) AS t, count(*) AS c", "Match"},
        CountCase{"MATCH (n) RETURN count(*) AS c, n.type AS t", "Match"},
        // relationships
        CountCase{"MATCH (a)-[r:T]->(b) RETURN count(*) AS n LIMIT 3",
                  "FusedCountTypedEdge { edge_type: \"T\", alias: \"n\", undirected: false }"},
        CountCase{"MATCH (a)-[r:T]-(b) RETURN count(b)",
                  "FusedCountTypedEdge { edge_type: \"T\", alias: \"count(b)\", undirected: true }"},
        CountCase{"MATCH (a)-[r]-(b) RETURN count(*)", "Match"},
        CountCase{"MATCH (a)-[r]->(a) RETURN count(*)", "Match"},
        CountCase{"MATCH (a)-[r]->(b) RETURN count(r)", "FusedCountAllEdges { alias: \"count(r)\" }"},
        CountCase{"MATCH (a)-[r]->(b) RETURN count(a)", "FusedCountAllEdges { alias: \"count(a)\" }"},
        CountCase{"MATCH (a)-[r]->(b) RETURN type(r) AS t, count(*) AS c",
                  "FusedCountEdgesByType { type_alias: \"t\", count_alias: \"c\" }"},
        CountCase{"MATCH (a)-[r]->(b) WHERE r.w > 1 RETURN type(r) AS t, count(*) AS c", "Match"},
        CountCase{"MATCH (a:Person)-[r:LIVES_IN]->(b:City) RETURN count(*)",
                  "FusedCountTypedEdge { edge_type: \"LIVES_IN\""},
        CountCase{"MATCH (a:City)<-[r:LIVES_IN]-(b) RETURN count(*)",
                  "FusedCountTypedEdge { edge_type: \"LIVES_IN\""},
        CountCase{"MATCH (a:Person)-[r:LIVES_IN]-(b) RETURN count(*)", "Match"},
        CountCase{"MATCH (a:Person)-[r:KNOWS]->(b) RETURN count(*)", "Match"},
        CountCase{"MATCH (a:Person)-[r:UNKNOWN]->(b) RETURN count(*)", "Match"},
        CountCase{"MATCH (a)-[r:T]->(b) RETURN count(*) AS c ORDER BY b.name", "Match"}));

TEST(CountFusionParameters, AnAnchorIdFromAParameterIsResolvedForThisRunOnly) {
  ParamMap params;
  params.emplace("id", Value::int64(42));
  const std::string got = first_clause("MATCH (a)-[:KNOWS]->({id: $id}) RETURN count(a)", params);
  EXPECT_EQ(got.rfind("FusedCountAnchoredEdges { anchor_idx: 4,", 0), 0u) << got;
}

TEST(CountFusionOuterScope, AVariableBoundOutsideTheStatementIsNotCounted) {
  CypherQuery q = parse_query("MATCH (a)-[r:T]->(b) RETURN count(*)");
  FakePlanningGraph graph = count_graph();
  const NameSet outer{"a"};
  run_optimizer_passes(q, graph, {}, empty_name_set(), outer, empty_name_set());
  EXPECT_TRUE(q.clauses.front().is<Clause::Match>());
}

}  // namespace
}  // namespace tovlex::cypher
