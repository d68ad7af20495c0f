#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "engine/languages/cypher/executor/fused/fused_aggregates.h"
#include "engine/languages/cypher/executor/match_clause/match_test_support.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/error.h"

namespace tovlex::testing {
namespace fused_aggregates_test {

// The per-row count of an OPTIONAL MATCH aggregate: the matches that agree with the row, held to
// its own cap (without max_work_units) or to the budget, never cut short in silence.
TEST(OptionalCountMatches, CountsAgreeingMatchesUnderTheCapOrTheBudget) {
  SocialGraph s;
  ParamMap params;
  struct Case {
    std::string pattern;
    bool bind_bob;
    std::uint64_t cap;
    std::optional<std::uint64_t> budget;
    std::int64_t expected;
    std::string failure;  // the start of the failure text, empty when the count comes back
  };
  // Alice has three outgoing relationships: KNOWS Bob, KNOWS Carol, WORKS_AT Acme.
  const std::vector<Case> cases = {
      {"(a)-[r]->(b)", false, 3, std::nullopt, 3, ""},
      {"(a)-[r]->(b)", true, 3, std::nullopt, 1, ""},
      {"(a)-[:KNOWS]->(b:Person)", false, cypher::kOptionalCountMatchCap, std::nullopt, 2, ""},
      {"(a)-[r]->(b)", false, 2, std::nullopt, 0,
       "Query materialized 3 rows while executing OPTIONAL MATCH count expansion, exceeding the "
       "safety ceiling of 2 rows that applies when no max_work_units is set."},
      // A frontier past the cap before the last hop fails the same way.
      {"(a)-[:KNOWS]->(m)-[:KNOWS]->(b)", false, 1, std::nullopt, 0,
       "Query materialized 2 rows while executing OPTIONAL MATCH count expansion"},
      {"(a)-[r]->(b)", false, 2, std::uint64_t{3}, 3, ""},
      {"(a)-[r]->(b)", false, 3, std::uint64_t{2}, 0,
       "Query produced 3 work units while executing OPTIONAL MATCH count expansion, exceeding the "
       "max_work_units budget of 2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " cap " + std::to_string(c.cap));
    cypher::CypherExecutor exec(s.graph, params);
    exec.budget = std::make_shared<cypher::WorkBudget>(c.budget);
    const cypher::MatchClause match =
        match_clause_of("MATCH (a) OPTIONAL MATCH " + c.pattern + " RETURN a", 1);
    cypher::ResultRow row;
    row.bind_node("a", s.alice);
    if (c.bind_bob) row.bind_node("b", s.bob);
    try {
      const std::int64_t n = cypher::count_optional_pattern_matches(exec, match, row, c.cap);
      EXPECT_TRUE(c.failure.empty()) << "counted " << n;
      EXPECT_EQ(n, c.expected);
    } catch (const EngineError& e) {
      EXPECT_FALSE(c.failure.empty()) << e.message();
      EXPECT_TRUE(std::string(e.message()).starts_with(c.failure)) << e.message();
    }
  }
}

}  // namespace fused_aggregates_test
}  // namespace tovlex::testing
