/*
 * Evaluates EXISTS subqueries and WHERE filters directly against rows built by hand, without
 * running a whole query. The helpers parse a query text, take the condition out of its second
 * clause and hand it to the evaluator with a row that says which pattern variables are already
 * bound. Some tests edit the parsed condition first, to reach forms that the text does not spell
 * out. Errors surface in two ways: evaluating a subquery throws them, while filtering rows returns
 * them as text.
 */
#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/expression/predicates.h"
#include "engine/languages/cypher/executor/match_clause/exists_subquery.h"
#include "engine/languages/cypher/executor/match_clause/match_test_support.h"
#include "engine/util/error.h"

namespace tovlex::testing {
namespace exists_subquery_test {

using cypher::Predicate;
using cypher::ResultRow;

// The WHERE condition of `query` (its second clause).
Predicate where_of(std::string_view query) {
  // The parsed query is local, so the condition is returned by value and outlives it. A text with
  // fewer than two clauses makes at() throw.
  cypher::CypherQuery q = cypher::parse_query(query);
  return q.clauses.at(1).as<cypher::Clause::Where>()->clause.predicate;
}

// Dereferences without a check, so the whole WHERE must be a single EXISTS. The result is a copy
// that a test may edit.
Predicate::Exists exists_of(std::string_view query) { return *where_of(query).as<Predicate::Exists>(); }

class ExistsSubquery : public ::testing::Test {
 protected:
  // Graph and parameters are declared before the executor because members are built in declaration
  // order and the executor is made from them.
  SocialGraph s;
  ParamMap params;
  cypher::CypherExecutor exec{s.graph, params};

  ResultRow row(std::vector<std::pair<std::string, std::uint32_t>> nodes) {
    ResultRow r;
    for (auto& [name, n] : nodes) r.bind_node(name, n);
    return r;
  }
  bool exists(std::string_view pattern, const ResultRow& r) {
    // The outer (z) is there to make a complete query to parse. It is not bound in the row, and
    // the doubled braces are how fmt writes a literal one.
    return cypher::evaluate_exists_predicate(
        exec, exists_of(fmt::format("MATCH (z) WHERE EXISTS {{ {} }} RETURN 1", pattern)), r);
  }
};

TEST_F(ExistsSubquery, AnswersAgreeWhicheverStrategyRuns) {
  struct Case {
    std::string_view pattern;
    std::vector<std::pair<std::string, std::uint32_t>> bound;
    bool expected;
  };
  // Carol has an incoming KNOWS but no outgoing one, so her answer changes with the arrow. A null
  // property matches nothing, even though Alice does have neighbours.
  const std::vector<Case> cases = {
      // One endpoint bound: the bound node's relationships are walked.
      {"(a)-[:KNOWS]->(b)", {{"a", s.alice}}, true},
      {"(a)-[:KNOWS]->(b)", {{"a", s.carol}}, false},
      {"(a)-[:KNOWS]-(b)", {{"a", s.carol}}, true},
      {"(b)-[:KNOWS]->(a)", {{"a", s.carol}}, true},
      {"(b)-[:KNOWS]->(a)", {{"a", s.alice}}, false},
      {"(a)<-[:WORKS_AT]-(b:Person {name: 'Bob'})", {{"a", s.acme}}, true},
      {"(a)<-[:WORKS_AT]-(b:Person {name: 'Carol'})", {{"a", s.acme}}, false},
      {"(a)-[:KNOWS|WORKS_AT]->(b:Company)", {{"a", s.carol}}, true},
      {"(a)-[:KNOWS]->(b {name: null})", {{"a", s.alice}}, false},
      // Both or neither bound: the matcher runs.
      {"(a)-[:KNOWS]->(b)", {{"a", s.alice}, {"b", s.bob}}, true},
      {"(a)-[:KNOWS]->(b)", {{"a", s.bob}, {"b", s.alice}}, false},
      {"(x)-[:KNOWS]->(y {name: 'Carol'})", {}, true},
      {"(x)-[:WORKS_AT]->(y {name: 'Nobody'})", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exists(c.pattern, row(c.bound)), c.expected) << c.pattern;
  }
}

TEST_F(ExistsSubquery, ConditionsTheWalkCannotDecideFallBackToTheMatcher) {
  Predicate::Exists e = exists_of("MATCH (z) WHERE EXISTS { (a)-[:KNOWS]->(b) } RETURN 1");
  // Elements alternate between nodes and relationships, so index 2 is (b). The edit comes before
  // the first evaluation of this tree.
  auto& neighbour = *e.patterns[0].elements[2].node();
  neighbour.properties = cypher::PropertyMatcherMap{{"age", cypher::PropertyMatcher::GreaterThan{Value::int64(30)}}};
  // Carol, one of the two people Alice knows, is over 30, which is enough for the subquery to
  // hold.
  EXPECT_TRUE(cypher::evaluate_exists_predicate(exec, e, row({{"a", s.alice}})));
  // Dave knows only himself, and has no age.
  EXPECT_FALSE(cypher::evaluate_exists_predicate(exec, e, row({{"a", s.dave}})));
}

TEST_F(ExistsSubquery, RelationshipsAreUniqueWithinAGroupOnly) {
  // Bob has a single outgoing KNOWS relationship.
  Predicate::Exists e = exists_of("MATCH (z) WHERE EXISTS { (a)-[:KNOWS]->(b), (a)-[:KNOWS]->(c) } RETURN 1");
  // One group number per pattern. Sharing group 0, the two patterns need two different
  // relationships: Bob has one and fails, Alice has two and succeeds.
  e.pattern_groups = {0, 0};
  EXPECT_FALSE(cypher::evaluate_exists_predicate(exec, e, row({{"a", s.bob}})));
  EXPECT_TRUE(cypher::evaluate_exists_predicate(exec, e, row({{"a", s.alice}})));
  // Another subquery (a tree is not changed while a statement reads it: the statement's memo
  // knows a subquery it met by the node).
  Predicate::Exists apart = e;
  // In separate groups, Bob's single relationship may serve both patterns at once.
  apart.pattern_groups = {0, 1};
  EXPECT_TRUE(cypher::evaluate_exists_predicate(exec, apart, row({{"a", s.bob}})));
}

TEST_F(ExistsSubquery, AWhereErrorIsTheConditionsErrorUnlessAMatchHolds) {
  EXPECT_TRUE(exists("(a)-[:KNOWS]->(b) WHERE b.age > 30", row({{"a", s.alice}})));
  EXPECT_FALSE(exists("(a)-[:KNOWS]->(b) WHERE b.age > 40", row({{"a", s.alice}})));
  // The walk and the matcher alike.
  for (std::string_view pattern : {"(a)-[:KNOWS]->(b)", "(a:Person)-[:KNOWS]->(b)", "(a)-[r:KNOWS]->(b)",
                                   "(a)-[:KNOWS]->(b), (a)-[:WORKS_AT]->(c)"}) {
    const std::string head(pattern);
    // The pattern '(' is not a valid regular expression, so the condition fails for both of
    // Alice's matches and none is left to answer the subquery.
    EXPECT_THROW(exists(head + " WHERE b.name =~ '('", row({{"a", s.alice}})), EngineError) << pattern;
    // Bob's match fails, Carol's holds: a match that holds answers the subquery, whichever
    // order the matches come in.
    EXPECT_TRUE(exists(head + " WHERE b.name = 'Carol' OR b.name =~ '('", row({{"a", s.alice}}))) << pattern;
    // Neither match is Dave, so the left side of OR is false for both and the error on the right
    // stands.
    EXPECT_THROW(exists(head + " WHERE b.name = 'Dave' OR b.name =~ '('", row({{"a", s.alice}})), EngineError)
        << pattern;
  }
  // No match at all: nothing is evaluated.
  EXPECT_FALSE(exists("(a)-[:WORKS_AT]->(b) WHERE b.name =~ '('", row({{"a", s.acme}})));
}

TEST_F(ExistsSubquery, FilterRowsKeepsTrueRowsAndReportsOnlyUserErrors) {
  std::vector<ResultRow> rows{row({{"a", s.alice}}), row({{"a", s.bob}}), row({{"a", s.carol}})};
  // Rows are filtered in place and nullopt means no error. Bob is under 30 and drops out, while
  // the others keep their order.
  EXPECT_EQ(cypher::filter_rows(exec, rows, where_of("MATCH (a) WHERE a.age >= 30 RETURN 1")), std::nullopt);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].node_binding("a"), s.alice);
  EXPECT_EQ(rows[1].node_binding("a"), s.carol);

  std::vector<ResultRow> typed{row({{"a", s.alice}}), row({{"a", s.bob}})};
  // Division by zero makes the condition not true, so the rows go but no error is reported.
  EXPECT_EQ(cypher::filter_rows(exec, typed, where_of("MATCH (a) WHERE 1 / 0 > 0 RETURN 1")), std::nullopt);
  EXPECT_TRUE(typed.empty());

  std::vector<ResultRow> regex{row({{"a", s.alice}})};
  std::optional<std::string> error =
      cypher::filter_rows(exec, regex, where_of("MATCH (a) WHERE a.name =~ '(' RETURN 1"));
  // Asserted first, because the next check dereferences the optional.
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with("Invalid regular expression")) << *error;
  EXPECT_TRUE(regex.empty());
}

}  // namespace
}  // namespace tovlex::testing
