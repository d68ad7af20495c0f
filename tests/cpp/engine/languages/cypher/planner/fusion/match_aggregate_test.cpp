// What the match aggregate passes make of MATCH ... RETURN/WITH count statements: the fused kind,
// the folded top-k or pruning hint, the DISTINCT flag, and which clauses stay behind. That the
// fused clauses answer as the plain plan is checked end to end in
// tests/python/test_cypher_match_aggregate_fusion.py.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../fake_planning_graph.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/fusion/match_aggregate.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"

namespace tovlex::cypher {
namespace {

using testing::FakePlanningGraph;

// Plans statements that group matched paths and count or fold over them, then inspects the first
// clause, where a fused clause takes the place of the MATCH. Robot is registered both as a type
// and as a secondary label, so a pattern on it behaves differently from one on Person. The tables
// cover three outcomes: a fused RETURN with its ordering hints, a statement that keeps its MATCH,
// and a fused WITH with an optional ranking. The outer set names variables already bound outside
// the statement. Each call plans against its own graph, so cases are independent.
CypherQuery match_agg_planned(std::string_view text, const NameSet& outer = empty_name_set()) {
  CypherQuery q = parse_query(text);
  FakePlanningGraph graph;
  graph.with_type("Person", {"name"}).with_type("Robot", {"name"});
  graph.secondary_labels.insert("Robot");
  run_optimizer_passes(q, graph, {}, empty_name_set(), outer, empty_name_set());
  return q;
}

// One fused RETURN and what should have been folded into it. The two hints differ in what stays
// behind: top_k replaces ORDER BY and LIMIT, leaving one clause, while candidate_emit only prunes
// groups early, so both clauses remain to do the final ordering and the plan has three.
struct ReturnCase {
  const char* query;
  // The ItemTopK fields are the index of the count among the return items, whether it sorts
  // descending, and the limit. Where a second sort key is itself a return item, its index and
  // direction follow.
  std::optional<ItemTopK> top_k;
  std::optional<ItemTopK> candidate_emit;
  bool distinct = false;
  std::size_t clauses = 1;
};

class MatchReturnFusion : public ::testing::TestWithParam<ReturnCase> {};

TEST_P(MatchReturnFusion, FoldsTheCountAndItsOrdering) {
  const ReturnCase& c = GetParam();
  CypherQuery q = match_agg_planned(c.query);
  // The size is checked before front() is read, and it also tells a folded ordering from one that
  // was only hinted at.
  ASSERT_EQ(q.clauses.size(), c.clauses) << c.query;
  const auto* fused = q.clauses.front().as<Clause::FusedMatchReturnAggregate>();
  ASSERT_NE(fused, nullptr) << c.query;
  EXPECT_EQ(fused->top_k, c.top_k) << c.query;
  EXPECT_EQ(fused->candidate_emit, c.candidate_emit) << c.query;
  EXPECT_EQ(fused->distinct_count, c.distinct) << c.query;
}

// To read a hint, take "RETURN count(b) AS n, a.id ORDER BY n, a.id DESC LIMIT 4": the count is
// item 0, ascending, limit 4, and the tie is broken by item 1, descending, giving {0, false, 4, 1,
// true}. With "ORDER BY n DESC, a.name" the second key is not a return item, so the hint stops
// after the limit. Ordering by something other than a count, or LIMIT 0, gives no hint, and both
// clauses stay.
INSTANTIATE_TEST_SUITE_P(
    Table, MatchReturnFusion,
    ::testing::Values(
        ReturnCase{"MATCH (a:Person)-[r:KNOWS]->(b) RETURN a, count(b) AS n", {}, {}, false, 1},
        ReturnCase{"MATCH (a:Person)-[r:KNOWS]->(b) RETURN a, count(b) AS n ORDER BY n DESC LIMIT 10",
                   ItemTopK{1, true, 10}, {}, false, 1},
        ReturnCase{"MATCH (a:Person)-[r:KNOWS]->(b) RETURN a, count(b) AS n ORDER BY n LIMIT 3",
                   ItemTopK{1, false, 3}, {}, false, 1},
        ReturnCase{"MATCH (a:Person)-[r:KNOWS]->(b) RETURN a, count(b) AS n "
                   "ORDER BY n DESC, a.name LIMIT 10",
                   {}, ItemTopK{1, true, 10}, false, 3},
        // the grouping key the ORDER BY ranks by next, by alias and by expression
        ReturnCase{"MATCH (a:Person)-[r:KNOWS]->(b) RETURN a.id AS id, count(b) AS n "
                   "ORDER BY n DESC, id LIMIT 10",
                   {}, ItemTopK{1, true, 10, 0, false}, false, 3},
        ReturnCase{"MATCH (a:Person)-[r:KNOWS]->(b) RETURN count(b) AS n, a.id "
                   "ORDER BY n, a.id DESC LIMIT 4",
                   {}, ItemTopK{0, false, 4, 1, true}, false, 3},
        ReturnCase{"MATCH (a:Person)-[r:KNOWS]->(b) RETURN a, count(b) AS n ORDER BY a.name LIMIT 10",
                   {}, {}, false, 3},
        ReturnCase{"MATCH (a:Person)-[r:KNOWS]->(b) RETURN a, count(b) AS n ORDER BY n DESC LIMIT 0",
                   {}, {}, false, 3},
        ReturnCase{"MATCH (a:Person)-[:KNOWS]->(b) RETURN a, count(DISTINCT b) AS n", {}, {}, true, 1},
        ReturnCase{"MATCH (a:Person)-[r]->(b) RETURN count(*)", {}, {}, false, 1},
        ReturnCase{"MATCH (a)-[:R]->(m)-[:S]->(b) RETURN b, count(*) AS n", {}, {}, false, 1},
        // properties of the far end folded per match; only counts are ranked by the clause
        ReturnCase{"MATCH (a:Person)-[:KNOWS]->(b) RETURN a, sum(b.x)", {}, {}, false, 1},
        ReturnCase{"MATCH (a:Person)-[r:KNOWS]->(b) RETURN a.name, avg(b.x) AS m, count(r) AS n, "
                   "collect(b.name) AS l",
                   {}, {}, false, 1},
        ReturnCase{"MATCH (a:Person)<-[:KNOWS]-(b:Person) RETURN a, max(b.x) AS m ORDER BY m DESC LIMIT 3",
                   {}, {}, false, 3},
        ReturnCase{"MATCH (a:Person)-[:KNOWS]->(b) WHERE b.x > 3 RETURN a, min(b.x) AS m", {}, {},
                   false, 1}));

// Statements that keep their MATCH.
class MatchAggregateNotFused : public ::testing::TestWithParam<const char*> {};

// Looking at the first clause is enough, because a fusion would have replaced the MATCH there.
TEST_P(MatchAggregateNotFused, KeepsThePlainPlan) {
  CypherQuery q = match_agg_planned(GetParam());
  EXPECT_TRUE(q.clauses.front().is<Clause::Match>()) << GetParam();
}

// Many of these differ in one detail from a statement that fuses above. Grouping count(DISTINCT b)
// by a.name is one: if two people called Ann both know the same b, the right answer for Ann is 1,
// but adding up a distinct count per person gives 2. The last two have a second MATCH that does
// not simply continue from the grouped node b: one starts at a, the other ties both ends to the
// first MATCH.
INSTANTIATE_TEST_SUITE_P(
    Table, MatchAggregateNotFused,
    ::testing::Values(
        "MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name, count(DISTINCT b)",
        "MATCH (a)-[:KNOWS]->(b) RETURN a, count(DISTINCT b)",
        // a far-end property under DISTINCT, an expression, an undirected hop, a relationship
        // property, a property of the group node
        "MATCH (a:Person)-[:KNOWS]->(b) RETURN a, sum(DISTINCT b.x)",
        "MATCH (a:Person)-[:KNOWS]->(b) RETURN a, sum(b.x + 1)",
        "MATCH (a:Person)-[:KNOWS]-(b) RETURN a, sum(b.x)",
        "MATCH (a:Person)-[r:KNOWS]->(b) RETURN a, sum(r.x)",
        "MATCH (a:Person)-[:KNOWS]->(b) RETURN a, sum(a.x)",
        "MATCH (a)-[:R]->(m)-[:S]->(b) RETURN b, sum(a.x)",
        "MATCH (a:Person)-[r:KNOWS]->(b) RETURN a, count(DISTINCT r)",
        "MATCH (a)-[r*1..3]->(b) RETURN a, count(*)",
        "MATCH (a:Person)-[r]->(b) RETURN count(*) AS c HAVING c > 1",
        // a count DISTINCT beside another count would give both the distinct count
        "MATCH (a:Person)-[:KNOWS]->(b) RETURN a, count(*) AS n, count(DISTINCT b) AS d",
        // two hops by a middle node's property, or by the end's over one type met twice
        "MATCH (a)-[:R]->(m)-[:S]->(b) RETURN m.name, count(*)",
        "MATCH (a)-[:R]->(m)-[:R]->(b) RETURN b.name, count(*)",
        // a label some node carries as a secondary label is tested node by node
        "MATCH (a:Robot)-[:KNOWS]->(b) RETURN a, count(*)",
        "MATCH (a:Person)-[:KNOWS]->(b) WHERE b.age > 3 RETURN a, count(*)",
        "MATCH (a:Person)-[:KNOWS]->(a) RETURN count(*)",
        "MATCH (a:Person)-[:KNOWS]->(b {name: a.name}) RETURN a, count(*)",
        "MATCH (a)-[:R]->(b) MATCH (a)-[r2:S]->(c) WITH b, count(r2) AS k RETURN b, k",
        "MATCH (a)-[:R]->(b) MATCH (b)-[r2:S]->(a) WITH b, count(r2) AS k RETURN b, k"));

// Two hops of one type could meet the same relationship twice, which a MATCH does not allow, so R
// followed by R is refused in the table above. When each hop has its own type that can't happen,
// and paths can be counted hop by hop. The second statement shows that mixed directions, a WHERE
// on the start node and two properties of the end node still qualify.
TEST(MatchAggregateChain, HopsOfTheirOwnTypesCountPerEndPropertyByTheChainWalk) {
  for (const char* text : {"MATCH (a)-[:R]->(m)-[:S]->(b) RETURN b.name, count(*)",
                           "MATCH (a)-[:R]->(m)<-[:S]-(x)-[:T]-(b) WHERE a.x > 1 "
                           "RETURN b.name AS n, b.x, count(*) AS c"}) {
    CypherQuery q = match_agg_planned(text);
    const auto* fused = q.clauses.front().as<Clause::FusedMatchReturnAggregate>();
    ASSERT_NE(fused, nullptr) << text;
    EXPECT_TRUE(fused->chain_walk) << text;
  }
}

// With a bound outside, the pattern must start from that one node; a count that scans for every
// possible a would produce groups that don't belong to the incoming row.
TEST(MatchAggregateOuterScope, AnImportedVariableIsNotCountedFromScratch) {
  CypherQuery q = match_agg_planned("MATCH (a)-[r:T]->(b) RETURN a, count(*)", NameSet{"a"});
  EXPECT_TRUE(q.clauses.front().is<Clause::Match>());
}

// The second MATCH begins at b, the node the WITH groups by, and is carried inside the fused
// clause. Both patterns matter to the result: a b reached by 2 R relationships and having 3 S
// relationships yields 6 rows, so k is 6 and not 3. There is no ORDER BY, so no ranking is
// attached.
TEST(MatchWithFusion, SecondMatchCountsFromTheSharedNode) {
  CypherQuery q = match_agg_planned("MATCH (a)-[:R]->(b) MATCH (b)-[r2:S]->(c) WITH b, count(r2) AS k RETURN b, k");
  const auto* fused = q.clauses.front().as<Clause::FusedMatchWithAggregate>();
  ASSERT_NE(fused, nullptr);
  EXPECT_TRUE(fused->secondary_match.has_value());
  EXPECT_FALSE(fused->top_k.has_value());
}

// An empty top_k still expects the WITH to be fused; only the ranking is absent.
struct WithTopKCase {
  const char* query;
  std::optional<AggregateTopK> top_k;
};

class MatchWithTopK : public ::testing::TestWithParam<WithTopKCase> {};

TEST_P(MatchWithTopK, AttachesOnlyARankingByTheCount) {
  const WithTopKCase& c = GetParam();
  CypherQuery q = match_agg_planned(c.query);
  const auto* fused = q.clauses.front().as<Clause::FusedMatchWithAggregate>();
  ASSERT_NE(fused, nullptr) << c.query;
  EXPECT_EQ(fused->top_k, c.top_k) << c.query;
}

// AggregateTopK holds the limit first and then the descending flag, with no item index, unlike
// ItemTopK. For the case with WHERE c < 3, take groups counting 9, 8, 7, 6, 5 and 2: keeping the
// top five first would discard the 2, and the filter would then leave nothing instead of one row.
INSTANTIATE_TEST_SUITE_P(
    Table, MatchWithTopK,
    ::testing::Values(
        WithTopKCase{"MATCH (a:Person)-[:KNOWS]->(b) WITH a, count(b) AS c "
                     "RETURN a.name, c ORDER BY c DESC LIMIT 5",
                     AggregateTopK{5, true}},
        WithTopKCase{"MATCH (a:Person)-[:KNOWS]->(b) WITH a, count(b) AS c "
                     "RETURN a.name, c ORDER BY a.name LIMIT 5",
                     std::nullopt},
        WithTopKCase{"MATCH (a:Person)-[:KNOWS]->(b) WITH a, count(b) AS c "
                     "RETURN a.name, c ORDER BY c DESC LIMIT 0",
                     std::nullopt},
        // the WHERE filters the counted groups: a top-k before it could drop what it keeps
        WithTopKCase{"MATCH (a:Person)-[:KNOWS]->(b) WITH a, count(b) AS c WHERE c < 3 "
                     "RETURN a.name, c ORDER BY c DESC LIMIT 5",
                     std::nullopt},
        // the RETURN's own c is not the count
        WithTopKCase{"MATCH (a:Person)-[:KNOWS]->(b) WITH a, count(b) AS c "
                     "RETURN a.name AS c ORDER BY c DESC LIMIT 5",
                     std::nullopt}));

TEST(MatchAggregateHelpers, RepeatedVariableAndFirstGroupVariable) {
  CypherQuery q = parse_query("MATCH (a)-[r]->(b)-[s]->(a) RETURN a, count(*)");
  // A reference into q, so the query has to stay a named local for as long as the elements are
  // used.
  const auto& el = q.clauses.front().as<Clause::Match>()->clause.patterns.front().elements;
  EXPECT_TRUE(pattern_has_repeated_variable(el));
  CypherQuery q2 = parse_query("MATCH (a)-[r]->(b)-[s]->(c) RETURN b.x, count(*), c, a");
  EXPECT_FALSE(pattern_has_repeated_variable(
      q2.clauses.front().as<Clause::Match>()->clause.patterns.front().elements));
  // b.x is a property and count(*) an aggregate, so both are passed over; c is the first item that
  // is a plain variable and wins over the later a.
  EXPECT_EQ(first_group_variable(q2.clauses[1].as<Clause::Return>()->clause.items), "c");
}

}  // namespace
}  // namespace tovlex::cypher
