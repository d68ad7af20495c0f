// MATCH over graphs large enough for the parallel paths and the LIMIT work caps to engage.
#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/match_clause/match_test_support.h"
#include "engine/util/error.h"

namespace tovlex::testing {
namespace {

using cypher::CypherExecutor;
using cypher::MatchClause;
using cypher::RowSet;

// 2,000 Item nodes (every third one "red"), each linked to the next 6 (wrapping): 12,000 LINK
// relationships, so one hop from every node already passes the parallel frontier size.
class MatchScaleTest : public ::testing::Test {
 protected:
  static constexpr int kNodes = 2000;
  static constexpr int kFanOut = 6;
  DirGraph g;
  ParamMap params;

  MatchScaleTest() {
    std::vector<std::uint32_t> nodes;
    for (int i = 0; i < kNodes; ++i) {
      nodes.push_back(add_node(g, "Item", Value::int64(i),
                               {{"colour", Value::string(i % 3 == 0 ? "red" : "blue")}, {"rank", Value::int64(i % 100)}},
                               Value::string(fmt::format("i{}", i))));
    }
    for (int i = 0; i < kNodes; ++i) {
      for (int k = 1; k <= kFanOut; ++k) add_edge(g, nodes[i], nodes[(i + k) % kNodes], "LINK");
    }
  }

  std::vector<std::string> run(const MatchClause& clause, bool parallel) {
    CypherExecutor exec(g, params);
    exec.parallel = parallel;
    RowSet out = exec.execute_match(clause, RowSet{}, nullptr);
    return rows_text(g, out.rows);
  }
};

TEST_F(MatchScaleTest, SerialAndParallelGiveTheSameRowsInTheSameOrder) {
  const char* queries[] = {
      "MATCH (a:Item)-[:LINK]->(b) RETURN 1",
      "MATCH (a:Item {colour: 'red'})-[:LINK]->(b)-[:LINK]->(c {colour: 'blue'}) RETURN 1",
      "MATCH (a:Item {rank: 7})-[:LINK*1..3]->(b) RETURN 1",
      "MATCH (a:Item {colour: 'red'}) RETURN 1",
  };
  for (const char* q : queries) {
    const MatchClause clause = match_clause_of(q);
    const auto serial = run(clause, false);
    EXPECT_FALSE(serial.empty()) << q;
    EXPECT_EQ(run(clause, true), serial) << q;
  }
}

TEST_F(MatchScaleTest, LimitStopsTheMatcherEarly) {
  // 12,000 matches in full; with a budget of 1,000 work units only a matcher that stops near
  // the LIMIT can succeed.
  MatchClause clause = match_clause_of("MATCH (a:Item)-[:LINK]->(b) RETURN 1");
  auto budgeted = [&](CypherExecutor& exec) {
    exec.budget = std::make_shared<cypher::WorkBudget>(std::optional<std::uint64_t>(1000));
  };
  {
    CypherExecutor exec(g, params);
    budgeted(exec);
    EXPECT_THROW(exec.execute_match(clause, RowSet{}, nullptr), EngineError);
  }
  clause.limit_hint = 10;
  for (bool parallel : {false, true}) {
    CypherExecutor exec(g, params);
    budgeted(exec);
    exec.parallel = parallel;
    RowSet out = exec.execute_match(clause, RowSet{}, nullptr);
    EXPECT_EQ(out.rows.size(), 10u);
  }
}

}  // namespace
}  // namespace tovlex::testing
