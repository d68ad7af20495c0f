// The columns a clause list returns, for written statements and for optimised ones whose ending
// a fused clause stands for.
#include "engine/languages/cypher/ast/output_columns.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cypher_test_util.h"

namespace tovlex::cypher {
namespace output_columns_test {

using Names = std::vector<std::string>;

Names columns_of(const std::vector<Clause>& clauses, const Names& imported = {},
                 const Names& carried = {}) {
  OutputColumns out = check_union_columns(clauses, imported, carried);
  EXPECT_FALSE(out.error) << *out.error;
  return out.columns;
}

TEST(OutputColumns, WrittenStatements) {
  const std::vector<std::pair<const char*, Names>> cases = {
      {"MATCH (n) RETURN n.name, n.age", {"n.name", "n.age"}},
      {"MATCH (a)-[r]->(b) RETURN *", {"a", "r", "b"}},
      {"UNWIND [1] AS a UNWIND [1] AS b UNWIND [1] AS c RETURN *, a", {"b", "c", "a"}},
      {"CREATE (n:N)", {}},
      {"CALL list_procedures() YIELD name AS n, description RETURN *", {"n", "description"}},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(columns_of(parse_query(text).clauses), expected) << text;
  // Imports carried past a WITH are columns of RETURN *; legacy imports are not.
  EXPECT_EQ(columns_of(parse_query("WITH 1 AS one RETURN *").clauses, {"p"}, {"p"}),
            (Names{"one", "p"}));
  EXPECT_EQ(columns_of(parse_query("WITH 1 AS one RETURN *").clauses, {"p"}, {}), (Names{"one"}));
}

TEST(OutputColumns, ArmsMustAgree) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"RETURN 1 AS x UNION RETURN 1 AS y",
       "All sub queries in a UNION must have the same return column names (left side [\"x\"] != "
       "right side [\"y\"])."},
      {"RETURN 1 AS x UNION RETURN 2 AS x INTERSECT RETURN 3 AS y",
       "All sub queries in a INTERSECT must have the same return column names (left side "
       "[\"x\"] != right side [\"y\"])."},
  };
  for (const auto& [text, message] : cases) {
    OutputColumns out = check_union_columns(parse_query(text).clauses, {}, {});
    ASSERT_TRUE(out.error) << text;
    EXPECT_EQ(*out.error, message);
  }
}

// A statement whose RETURN (or MATCH and RETURN, or MATCH and WITH) the optimizer replaced by a
// fused clause keeps the columns of the clauses it replaced.
TEST(OutputColumns, FusedClausesKeepTheColumnsOfWhatTheyReplaced) {
  auto return_of = [](const char* text) {
    CypherQuery q = parse_query(text);
    return q.clauses.back().as<Clause::Return>()->clause;
  };
  auto match_of = [](const char* text) {
    CypherQuery q = parse_query(text);
    return q.clauses.front().as<Clause::Match>()->clause;
  };
  auto with_of = [](const char* text) {
    CypherQuery q = parse_query(text);
    return q.clauses.at(1).as<Clause::With>()->clause;
  };

  std::vector<Clause> top_k = parse_query("UNWIND [2, 1] AS n RETURN n").clauses;
  top_k.back() = Clause::FusedOrderByTopK{return_of("UNWIND [1] AS n RETURN n AS m, *"), {}, 1};
  EXPECT_EQ(columns_of(top_k), (Names{"m", "n"}));

  std::vector<Clause> aggregate{Clause::FusedMatchReturnAggregate{
      match_of("MATCH (p)-[:R]->(f) RETURN p"), return_of("MATCH (p) RETURN p, count(*) AS c"),
      {}, {}, false}};
  EXPECT_EQ(columns_of(aggregate), (Names{"p", "c"}));

  std::vector<Clause> scan{Clause::FusedNodeScanAggregate{
      match_of("MATCH (p:P) RETURN p"), {}, return_of("MATCH (p) RETURN p.city, count(*)")}};
  EXPECT_EQ(columns_of(scan), (Names{"p.city", "count(*)"}));

  std::vector<Clause> counts{Clause::FusedCountAll{"total"}};
  EXPECT_EQ(columns_of(counts), (Names{"total"}));
  std::vector<Clause> by_type{Clause::FusedCountByType{"type", "n", false}};
  EXPECT_EQ(columns_of(by_type), (Names{"type", "n"}));

  // A fused MATCH/WITH is a WITH: the statement goes on to its RETURN.
  std::vector<Clause> with_aggregate = parse_query("MATCH (m) WITH m RETURN *").clauses;
  with_aggregate.erase(with_aggregate.begin());
  with_aggregate.front() = Clause::FusedMatchWithAggregate{
      match_of("MATCH (m)-[:R]->(f) RETURN m"),
      with_of("MATCH (m) WITH m, count(*) AS c RETURN m"), {}, {}, false};
  EXPECT_EQ(columns_of(with_aggregate), (Names{"m", "c"}));

  // Arms are compared on those columns.
  std::vector<Clause> arms = top_k;
  arms.push_back(parse_query("RETURN 1 AS m, 2 AS n UNION RETURN 1 AS m, 2 AS n").clauses.back());
  EXPECT_EQ(columns_of(arms), (Names{"m", "n"}));
}

}  // namespace output_columns_test
}  // namespace tovlex::cypher
