// Which statements the node-scan and OPTIONAL MATCH aggregate fusions replace. That the fused
// clauses answer exactly as the plain plan is checked end to end in
// tests/python/test_cypher_aggregate_fusion.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fake_planning_graph.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"

namespace tovlex::cypher {
namespace {

using testing::FakePlanningGraph;

// Parses a statement, runs the full optimizer over a fake graph that knows Item and Person, and
// compares the clause kinds that remain with a table of expected lists. The whole pass sequence
// runs, so an expected list also shows what other passes did, such as a WHERE that has moved into
// the pattern. The two plain tests after the table open the fused clause and check what it
// carries. A new graph is built on each call, so cases share no state and can run in any order.
CypherQuery planned(std::string_view text) {
  CypherQuery q = parse_query(text);
  FakePlanningGraph graph;
  graph.with_type("Item", {"price", "cost", "kind", "name"}).with_type("Person", {"name"});
  // The empty arguments mean no parameters, no disabled passes and no variables bound outside the
  // statement, so whichever pass claims a shape first decides the result.
  run_optimizer_passes(q, graph, {}, empty_name_set(), empty_name_set(), empty_name_set());
  return q;
}

// Keeps clause order but reduces each clause to its kind name, so the table can't notice a fused
// clause with wrong contents. The plain tests below cover that for a few fields.
std::vector<std::string> kinds(const CypherQuery& q) {
  std::vector<std::string> out;
  for (const Clause& c : q.clauses) out.emplace_back(clause_kind_name(c));
  return out;
}

using Kinds = std::vector<std::string>;

// The clause list is the complete expected plan, compared exactly: a leftover Where or OrderBy
// fails a case just as a wrong first clause does.
struct FusionCase {
  const char* query;
  Kinds clauses;
};

class AggregateFusion : public ::testing::TestWithParam<FusionCase> {};

TEST_P(AggregateFusion, ReplacesOnlyTheShapesItAnswers) {
  const FusionCase& c = GetParam();
  EXPECT_EQ(kinds(planned(c.query)), c.clauses) << c.query;
}

// Cases mostly come in near pairs, where one small change decides the outcome. collect(n.name)
// fuses but collect(DISTINCT n.name) does not; grouping by p.name fuses but grouping by c.name,
// which the OPTIONAL MATCH binds, does not; a WITH fuses until it gets a WHERE. ORDER BY and LIMIT
// are not absorbed by the node scan and stay behind it as clauses of their own. When a pass learns
// a new shape, change the case that pins it and keep its neighbour.
INSTANTIATE_TEST_SUITE_P(
    Table, AggregateFusion,
    ::testing::Values(
        FusionCase{"MATCH (n:Item) WHERE n.price > n.cost RETURN avg(n.price)",
                   {"FusedNodeScanAggregate"}},
        FusionCase{"MATCH (n:Item) RETURN COUNT(DISTINCT n.kind)", {"FusedNodeScanAggregate"}},
        FusionCase{"MATCH (n:Item) RETURN n.kind AS k, sum(n.price) AS s ORDER BY s LIMIT 2",
                   {"FusedNodeScanAggregate", "OrderBy", "Limit"}},
        FusionCase{"MATCH (n:Item) WHERE n.id = 5 RETURN count(n.cost)",
                   {"Match", "Where", "Return"}},
        FusionCase{"MATCH (n:Item) RETURN n.kind, collect(n.name)", {"FusedNodeScanAggregate"}},
        FusionCase{"MATCH (n:Item) RETURN n.kind, collect(DISTINCT n.name)", {"Match", "Return"}},
        FusionCase{"MATCH (n:Item) RETURN DISTINCT n.kind", {"FusedNodeScanAggregate"}},
        // An aggregating WITH: a WITH of its names keeps the scope of the clauses after it.
        FusionCase{"MATCH (n:Item) WITH n.kind AS k, count(*) AS c RETURN k, c",
                   {"FusedNodeScanAggregate", "With", "Return"}},
        FusionCase{"MATCH (n:Item) WITH n.kind AS k, count(*) AS c WHERE c > 1 RETURN k",
                   {"Match", "With", "Return"}},
        FusionCase{"MATCH (n:Item) WITH n, count(*) AS c RETURN c", {"Match", "With", "Return"}},
        FusionCase{"MATCH (n:Item) RETURN count(DISTINCT *)", {"Match", "Return"}},
        FusionCase{"MATCH (n:Item) RETURN sum(n.price) + 1", {"Match", "Return"}},
        // Not fused: the second pattern is counted for each row instead.
        FusionCase{"MATCH (n:Item), (m:Item) RETURN sum(n.price)", {"Match", "Where", "Return"}},
        FusionCase{"MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) WITH p, count(c) AS n "
                   "RETURN p.name, n",
                   {"Match", "FusedOptionalMatchAggregate", "Return"}},
        FusionCase{"MATCH (p:Person) OPTIONAL MATCH (p)-[r]->(c) RETURN p.name, count(c)",
                   {"Match", "FusedOptionalMatchAggregate"}},
        FusionCase{"MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) "
                   "WITH p, [count(c), count(*)] AS l RETURN l",
                   {"Match", "FusedOptionalMatchAggregate", "Return"}},
        FusionCase{"MATCH (p:Person) OPTIONAL MATCH (p)-[r]->(c) RETURN c.name, count(c)",
                   {"Match", "OptionalMatch", "Return"}},
        FusionCase{"MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) WITH p, count(DISTINCT c) "
                   "AS n RETURN n",
                   {"Match", "OptionalMatch", "With", "Return"}},
        FusionCase{"MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) WITH p, sum(c.x) AS n "
                   "RETURN n",
                   {"Match", "OptionalMatch", "With", "Return"}},
        // Not fused; the OPTIONAL MATCH only multiplies the rows count(p) counts, so it is
        // counted per row instead of matched.
        FusionCase{"MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) WITH p, count(p) AS n "
                   "RETURN n",
                   {"Match", "With", "Return"}},
        FusionCase{"MATCH (p:Person)-[r]->(q) OPTIONAL MATCH (p)-[r]->(c) "
                   "RETURN p.name, count(c)",
                   {"Match", "OptionalMatch", "Return"}},
        // A count whose CASE condition reads what the OPTIONAL MATCH binds is left alone.
        FusionCase{"MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) "
                   "WITH p, CASE WHEN c.x > 0 THEN count(c) END AS n RETURN n",
                   {"Match", "OptionalMatch", "With", "Return"}},
        // With nothing before it there is no incoming row to count for.
        FusionCase{"OPTIONAL MATCH (c:Item) RETURN c.name, count(*)",
                   {"OptionalMatch", "Return"}}));

// A condition between two properties of the node, n.price > n.cost, has no fixed value to put in
// the pattern, so the fused clause must keep it as its predicate. A comparison with a literal,
// n.price > 10, moves into the node's property map and need not be tested a second time.
TEST(AggregateFusion, WhereStatedByThePatternIsDropped) {
  const CypherQuery kept = planned("MATCH (n:Item) WHERE n.price > n.cost RETURN avg(n.price)");
  // Stops the test here if nothing was fused, since the next line dereferences the result of as().
  ASSERT_TRUE(kept.clauses[0].is<Clause::FusedNodeScanAggregate>());
  EXPECT_TRUE(kept.clauses[0].as<Clause::FusedNodeScanAggregate>()->where_predicate.has_value());

  const CypherQuery covered = planned("MATCH (n:Item) WHERE n.price > 10 RETURN avg(n.price)");
  ASSERT_TRUE(covered.clauses[0].is<Clause::FusedNodeScanAggregate>());
  const auto& fused = *covered.clauses[0].as<Clause::FusedNodeScanAggregate>();
  EXPECT_FALSE(fused.where_predicate.has_value());
  // Checked together with the missing predicate: without this line the test would also pass if the
  // condition had been lost altogether, and the average would then include items priced 10 or
  // less.
  EXPECT_TRUE(fused.match_clause.patterns[0].elements[0].node()->properties.has_value());
}

// The fused OPTIONAL MATCH clause stores its projection as a WithClause even when the statement
// ends in RETURN, so whatever the RETURN carried has to survive the conversion.
TEST(AggregateFusion, ReturnBecomesTheFusedProjection) {
  const CypherQuery q = planned(
      "MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) RETURN DISTINCT p.name, count(c) "
      "HAVING count(c) > 1");
  // The first MATCH stays in place as clause 0 and supplies the incoming rows, so the fused clause
  // is at index 1.
  ASSERT_TRUE(q.clauses[1].is<Clause::FusedOptionalMatchAggregate>());
  const WithClause& with = q.clauses[1].as<Clause::FusedOptionalMatchAggregate>()->with_clause;
  EXPECT_EQ(with.items.size(), 2u);
  EXPECT_TRUE(with.distinct);
  // HAVING count(c) > 1 becomes the WHERE of the stored WITH. If it were dropped, people with a
  // count of 0 or 1 would be returned too.
  EXPECT_TRUE(with.where_clause.has_value());
}

}  // namespace
}  // namespace tovlex::cypher
