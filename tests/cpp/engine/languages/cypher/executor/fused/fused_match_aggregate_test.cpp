// The refusals of the fused MATCH/RETURN and MATCH/WITH count executors for clauses the planner
// never builds (the rows themselves are compared with the plain plan in
// tests/python/test_cypher_match_aggregate_fusion.py).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/fused/fused_match_aggregate.h"
#include "engine/languages/cypher/executor/match_clause/match_test_support.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/util/error.h"

namespace tovlex::testing {
namespace fused_match_aggregate_test {

using cypher::Clause;

// MATCH then RETURN or WITH, parsed, as the fused clause would hold them.
std::string fma_failure(const std::string& text) {
  SocialGraph s;
  cypher::CypherExecutor exec(s.graph, ParamMap{});
  cypher::CypherQuery q = cypher::parse_query(text);
  const cypher::MatchClause& match = q.clauses[0].as<Clause::Match>()->clause;
  try {
    if (const auto* r = q.clauses[1].as<Clause::Return>()) {
      cypher::execute_fused_match_return_aggregate(
          exec, Clause::FusedMatchReturnAggregate{match, r->clause, {}, {}, false});
    } else {
      cypher::execute_fused_match_with_aggregate(
          exec, Clause::FusedMatchWithAggregate{match, q.clauses[1].as<Clause::With>()->clause,
                                                std::nullopt, std::nullopt, false});
    }
  } catch (const EngineError& e) {
    return e.message();
  }
  return "";
}

TEST(FusedMatchAggregate, ClausesOutsideTheFusedShapesAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MATCH ()-[:KNOWS]->() RETURN count(*)",
       "FusedMatchReturnAggregate: count pattern has no endpoint variable"},
      {"MATCH (a)-[r:KNOWS]->(b) RETURN r, count(*)",
       "FusedMatchReturnAggregate: group variable not in pattern"},
      {"MATCH (a)-[r:KNOWS]->(b) RETURN a.x + 1, count(*)",
       "FusedMatchReturnAggregate: no group-by variable found"},
      {"MATCH (a)-[:KNOWS]->(b) WITH count(*) AS c RETURN c",
       "FusedMatchWithAggregate: no group-by variable found"},
      {"MATCH (a)-[r:KNOWS]->(b) WITH r, count(*) AS c RETURN c",
       "FusedMatchWithAggregate: group variable not in pattern"},
      {"MATCH (a)-[r:KNOWS]->(b) WITH a, count(*) AS c RETURN c", ""},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(fma_failure(text), message) << text;
}

// A HAVING filters every path, also the count-only one and an exact top-k, though the planner
// attaches neither to a HAVING. Four KNOWS relationships, two of them Alice's.
TEST(FusedMatchAggregate, HavingFiltersTheCountOnlyAndTopKPaths) {
  SocialGraph s;
  cypher::CypherExecutor exec(s.graph, ParamMap{});
  auto run = [&](const std::string& text, std::optional<cypher::ItemTopK> top_k) {
    cypher::CypherQuery q = cypher::parse_query(text);
    return cypher::execute_fused_match_return_aggregate(
        exec, Clause::FusedMatchReturnAggregate{q.clauses[0].as<Clause::Match>()->clause,
                                                q.clauses[1].as<Clause::Return>()->clause, top_k,
                                                std::nullopt, false});
  };
  cypher::RowSet none = run("MATCH (a)-[:KNOWS]->(b) RETURN count(*) AS c HAVING c > 5", {});
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(none.columns, std::vector<std::string>{"c"});
  cypher::RowSet all = run("MATCH (a)-[:KNOWS]->(b) RETURN count(*) AS c HAVING c > 2", {});
  ASSERT_EQ(all.rows.size(), 1u);
  EXPECT_EQ(all.rows[0].projected_value("c")->to_display_string(), "4");
  cypher::RowSet top = run("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS n, count(*) AS c "
                           "HAVING c > 1",
                           cypher::ItemTopK{1, true, 5});
  ASSERT_EQ(top.rows.size(), 1u);
  EXPECT_EQ(top.rows[0].projected_value("n")->to_display_string(), "Alice");
}

}  // namespace fused_match_aggregate_test
}  // namespace tovlex::testing
