/*
 * Checks the value of COUNT { ... } subqueries: how many matches a pattern has, given what the
 * outer row already binds. Each test parses the subquery, evaluates it over the social graph
 * against a row, and compares the count or the failure message. The later tests give the executor
 * a work budget and check which stage reports that it was exceeded.
 */
#include "engine/languages/cypher/executor/expression/count_subquery.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval_test_support.h"
#include "engine/languages/cypher/executor/query_limits.h"

namespace tovlex::cypher {
namespace {

using eval_test::failure_of;
using eval_test::parse_expr;

// The social graph: KNOWS alice->bob, bob->carol, alice->carol and the self-loop dave->dave.
class CountSubqueryTest : public ::testing::Test {
 protected:
  // Creates an executor and a WorkBudget per call, so work charged by one count does not reduce
  // what the next may use.
  Value count(std::string_view text, const ResultRow& row, std::optional<std::uint64_t> budget = {}) {
    CypherExecutor exec(social.graph, params);
    exec.budget = std::make_shared<WorkBudget>(budget);
    return exec.evaluate_expression(parse_expr(text), row);
  }
  ResultRow row_with(std::initializer_list<std::pair<const char*, std::uint32_t>> nodes) {
    ResultRow row;
    for (const auto& [name, node] : nodes) row.bind_node(name, node);
    return row;
  }

  testing::SocialGraph social;
  ParamMap params;
};

TEST_F(CountSubqueryTest, CountsMatchesFromTheRowsBindings) {
  struct Case {
    const char* text;
    ResultRow row;
    std::int64_t want;
  };
  // The self-loop of dave counts once in the outgoing direction, and carol has two incoming
  // relationships but no outgoing one.
  const std::vector<Case> cases = {
      {"COUNT { (n)-[:KNOWS]->() }", row_with({{"n", social.alice}}), 2},
      {"COUNT { (n)-[:KNOWS]->() }", row_with({{"n", social.dave}}), 1},
      {"COUNT { (n)-[:KNOWS]->() }", row_with({{"n", social.carol}}), 0},
      {"COUNT { (n)<-[:KNOWS]-() }", row_with({{"n", social.carol}}), 2},
      // A bound far end admits only the agreeing match.
      {"COUNT { (n)-[:KNOWS]->(m) }", row_with({{"n", social.alice}, {"m", social.bob}}), 1},
      {"COUNT { (n)-[:KNOWS]->(m) }", row_with({{"n", social.alice}, {"m", social.dave}}), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(count(c.text, c.row), Value::int64(c.want)) << c.text;
}

TEST_F(CountSubqueryTest, WhereFiltersTheJoinedRows) {
  // alice knows bob (25) and carol (35).
  EXPECT_EQ(count("COUNT { (n)-[:KNOWS]->(m) WHERE m.age > 26 }", row_with({{"n", social.alice}})),
            Value::int64(1));
  EXPECT_EQ(count("COUNT { (n)-[:KNOWS]->(m) WHERE m.age > 99 }", row_with({{"n", social.alice}})),
            Value::int64(0));
}

TEST_F(CountSubqueryTest, RelationshipsAreUniqueWithinOneGroupOnly) {
  const Expression e = parse_expr("COUNT { (a)-[:KNOWS]->(b), (b)-[:KNOWS]->(c) }");
  // alice->bob->carol; dave's self-loop would need the same relationship twice.
  EXPECT_EQ(count("COUNT { (a)-[:KNOWS]->(b), (b)-[:KNOWS]->(c) }", ResultRow()), Value::int64(1));

  // Copies the parsed subquery so that its grouping can be changed by hand.
  Expression::CountSubquery separate = *e.as<Expression::CountSubquery>();
  // Puts the two patterns into separate groups. A relationship may then serve in both, so
  // dave->dave->dave joins alice->bob->carol and the count rises from 1 to 2.
  separate.pattern_groups = {0, 1};
  CypherExecutor exec(social.graph, params);
  EXPECT_EQ(exec.evaluate_expression(separate, ResultRow()), Value::int64(2));
}

TEST_F(CountSubqueryTest, NoMatchForTheFirstPatternCountsZero) {
  // The first pattern finds nothing for dave, so c gets no binding for the second one; the answer
  // is 0 and neither null nor an error.
  EXPECT_EQ(count("COUNT { (n)-[:WORKS_AT]->(c), (c)-[:KNOWS]->() }", row_with({{"n", social.dave}})),
            Value::int64(0));
}

TEST_F(CountSubqueryTest, MatcherWorkIsChargedToTheBudget) {
  const ResultRow row = row_with({{"n", social.alice}});
  // Matching alice's two relationships costs two units, which a budget of exactly 2 still allows.
  EXPECT_EQ(count("COUNT { (n)-[:KNOWS]->() }", row, 2), Value::int64(2));
  EXPECT_EQ(failure_of([&] { count("COUNT { (n)-[:KNOWS]->() }", row, 1); }),
            work_budget_exceeded_message(2, kUnitWorkUnits, "COUNT subquery pattern", 1));
}

TEST_F(CountSubqueryTest, JoinedRowsAreChargedToTheBudget) {
  // Patterns without relationships: every pair of the six nodes is one joined row.
  const std::string msg =
      failure_of([&] { count("COUNT { (a), (b) WHERE a.age > 0 }", ResultRow(), 10); });
  // The failure reports 11, the first row past the budget of 10, and not the 36 rows of the full 6
  // * 6 join: the work stops as soon as the limit is crossed.
  EXPECT_EQ(msg, work_budget_exceeded_message(11, kUnitRows, "COUNT subquery join", 10));
}

}  // namespace
}  // namespace tovlex::cypher
