// The rows of a first MATCH (v:T {...}) built straight from the scan are exactly the matcher's
// rows, in its order; every other shape of MATCH is left to the matcher.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/fused/fused_node_scan_rows.h"
#include "engine/languages/cypher/executor/result_rows.h"
#include "engine/languages/cypher/executor/pipeline/pipeline_test_support.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/warning_policy.h"
#include "engine/util/error.h"
#include "engine/languages/cypher/executor/write/write_harness.h"

namespace tovlex::testing {
namespace {

using cypher::Clause;

class FusedNodeScanRows : public ::testing::Test {
 protected:
  void SetUp() override {
    cypher::set_query_warning_policy("silent");
    // Nodes of two types, a second label on some, and removals that leave holes in the store
    // before later nodes fill it again.
    w.run("UNWIND range(1, 40) AS i CREATE (:Person {id: i, name: 'p' + toString(i), age: i % 7})");
    w.run("UNWIND range(1, 5) AS i CREATE (:Company {id: 100 + i})");
    w.run("MATCH (p:Person) WHERE p.id % 3 = 0 SET p:Staff");
    w.run("MATCH (p:Person) WHERE p.id % 5 = 0 DETACH DELETE p");
    w.run("UNWIND range(41, 45) AS i CREATE (:Person:Staff {id: i})");
  }
  void TearDown() override { cypher::set_query_warning_policy("stderr"); }

  WriteHarness w;
};

struct Case {
  const char* text;
  bool fused;
};

TEST_F(FusedNodeScanRows, SameRowsAsTheMatcherAndOnlyForOneLabelledNode) {
  const std::vector<Case> cases = {
      {"MATCH (p:Person) RETURN p.name", true},
      {"MATCH (p:Company) RETURN p.id", true},
      {"MATCH (s:Staff) RETURN s.id", true},  // a second label, not the node's type
      {"MATCH (x:Nobody) RETURN x", true},
      {"MATCH (p:Person) RETURN p.name ORDER BY p.name", true},
      // A WHERE clause is not the MATCH's: the pipeline pushes it into the matcher and then
      // leaves the fused rows aside (the whole statements below hold that).
      {"MATCH (p:Person) WHERE p.age = 3 RETURN p.id", true},
      // Property conditions are met by the scan itself: its candidates are the matcher's first
      // nodes, by id (a removed one included), by other properties and by several at once.
      {"MATCH (p:Person {age: 3}) RETURN p.id", true},
      {"MATCH (p:Person {id: 7}) RETURN p.name", true},
      {"MATCH (p:Person {id: 5}) RETURN p.name", true},
      {"MATCH (s:Staff {id: 42}) RETURN s.id", true},
      {"MATCH (p:Person {age: 3, name: 'p10'}) RETURN p.id", true},
      {"MATCH (p:Person {age: null}) RETURN p.id", true},
      // Shapes the matcher keeps.
      {"MATCH (p) RETURN p.id", false},
      {"MATCH (:Person) RETURN 1", false},
      {"MATCH (p:Person:Staff) RETURN p.id", false},
      {"MATCH (p:Person|Company) RETURN p.id", false},
      {"MATCH (p:Person), (c:Company) RETURN p.id, c.id", false},
      {"MATCH (p:Person)-[r]->(q) RETURN p.id", false},
      {"MATCH path = (p:Person) RETURN path", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    cypher::CypherQuery q = cypher::parse_query(c.text);
    const auto* m = q.clauses[0].as<Clause::Match>();
    ASSERT_NE(m, nullptr);
    for (const bool parallel : {false, true}) {
      cypher::CypherExecutor exec(w.graph, ParamMap{});
      exec.parallel = parallel;
      std::optional<cypher::RowSet> fused = cypher::execute_fused_node_scan_rows(exec, m->clause);
      ASSERT_EQ(fused.has_value(), c.fused);
      if (!fused) continue;
      const cypher::RowSet plain = exec.execute_match(m->clause, cypher::RowSet{}, nullptr);
      EXPECT_EQ(fused->rows, plain.rows);
      EXPECT_EQ(fused->columns, plain.columns);
    }
  }
}

TEST_F(FusedNodeScanRows, WorkBudgetAndDeadlineAreTheMatchersToo) {
  cypher::CypherQuery q = cypher::parse_query("MATCH (p:Person) RETURN p.id");
  const cypher::MatchClause& match = q.clauses[0].as<Clause::Match>()->clause;
  {
    // A budget is charged per row by the matcher: the fused rows step aside.
    cypher::CypherExecutor exec(w.graph, ParamMap{});
    exec.budget = std::make_shared<cypher::WorkBudget>(std::uint64_t{1000});
    EXPECT_FALSE(cypher::execute_fused_node_scan_rows(exec, match).has_value());
  }
  // A passed deadline fails the statement the same way with and without the fused rows.
  cypher::pipeline_test::Limits limits;
  limits.expired = true;
  const std::string fused = cypher::pipeline_test::failure(w.graph, "MATCH (p:Person) RETURN p.id", limits);
  const std::string plain =
      cypher::pipeline_test::failure(w.graph, "MATCH (p:Person) WHERE true RETURN p.id", limits);
  EXPECT_NE(fused, "");
  EXPECT_EQ(fused, plain);
}

TEST_F(FusedNodeScanRows, WholeStatementsAnswerAsWithAPushedFilter) {
  // `WHERE true` sends the same MATCH through the matcher; the answers must not differ.
  const std::vector<std::pair<const char*, const char*>> pairs = {
      {"MATCH (p:Person) RETURN p.id AS id, p.name AS name, p.age AS age",
       "MATCH (p:Person) WHERE true RETURN p.id AS id, p.name AS name, p.age AS age"},
      {"MATCH (s:Staff) RETURN s.id, s.title, labels(s)",
       "MATCH (s:Staff) WHERE true RETURN s.id, s.title, labels(s)"},
      {"MATCH (p:Person) RETURN count(*) AS n, sum(p.age) AS s",
       "MATCH (p:Person) WHERE true RETURN count(*) AS n, sum(p.age) AS s"},
      {"MATCH (p:Person) WITH p SKIP 3 LIMIT 4 RETURN p.id",
       "MATCH (p:Person) WHERE true WITH p SKIP 3 LIMIT 4 RETURN p.id"},
      {"MATCH (p:Person) MATCH (c:Company) RETURN p.id, c.id",
       "MATCH (p:Person) WHERE true MATCH (c:Company) RETURN p.id, c.id"},
      {"MATCH (p:Person) RETURN p.id LIMIT 3", "MATCH (p:Person) WHERE true RETURN p.id LIMIT 3"},
  };
  for (const auto& [text, plain_text] : pairs) {
    SCOPED_TRACE(text);
    const cypher::QueryResult a = cypher::pipeline_test::run(w.graph, text);
    const cypher::QueryResult b = cypher::pipeline_test::run(w.graph, plain_text);
    EXPECT_EQ(a.columns, b.columns);
    EXPECT_EQ(cypher::pipeline_test::failure(w.graph, text),
              cypher::pipeline_test::failure(w.graph, plain_text));
    std::vector<std::vector<Value>> ra = a.rows, rb = b.rows;
    if (a.lazy) ra = cypher::result_rows_slice(*a.lazy, w.graph, 0, a.lazy->rows.size());
    if (b.lazy) rb = cypher::result_rows_slice(*b.lazy, w.graph, 0, b.lazy->rows.size());
    EXPECT_EQ(ra, rb);
    EXPECT_FALSE(ra.empty());
  }
}

}  // namespace
}  // namespace tovlex::testing
