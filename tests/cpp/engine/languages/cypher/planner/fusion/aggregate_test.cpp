// The shared tests of the aggregate fusion passes, over parsed statements.
#include <gtest/gtest.h>

#include <string>

#include "../fake_planning_graph.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/fusion/aggregate.h"

namespace tovlex::cypher {
namespace {

using testing::FakePlanningGraph;

// Checks the small predicates that the aggregate fusions use to decide whether a statement
// qualifies, by calling them directly on pieces of parsed statements. No optimizer pass runs here,
// so the syntax trees are just as the parser leaves them. The helpers cut out a node, a return
// item or a WHERE predicate; the node comes back as a reference into the query, which therefore
// has to outlive it, while the other two are returned by value.
const NodePattern& first_node(const CypherQuery& q) {
  return *q.clauses.front().as<Clause::Match>()->clause.patterns.front().elements.front().node();
}

// The MATCH has no WHERE, so clause 1 is the RETURN. The expression is returned by value because
// the parsed query is destroyed on return.
Expression return_item(const std::string& item) {
  const CypherQuery q = parse_query("MATCH (n), (m), (x) RETURN " + item);
  return q.clauses[1].as<Clause::Return>()->clause.items.front().expression;
}

// The parser makes WHERE a clause of its own between MATCH and RETURN, hence index 1.
Predicate where_of(const std::string& where) {
  const CypherQuery q = parse_query("MATCH (n) WHERE " + where + " RETURN n");
  return q.clauses[1].as<Clause::Where>()->clause.predicate;
}

// The same three patterns are tried while the set of secondary labels grows from none to Employee
// to Employee and Person.
TEST(AggregateFusionTests, LabelCheckIsNeededOnlyWhereSecondaryLabelsCanMatch) {
  FakePlanningGraph plain;
  const CypherQuery alternatives = parse_query("MATCH (n:Person|Robot) RETURN n");
  const CypherQuery person = parse_query("MATCH (n:Person) RETURN n");
  const CypherQuery untyped = parse_query("MATCH (n) RETURN n");
  EXPECT_FALSE(label_check_needed(plain, first_node(alternatives)));
  EXPECT_FALSE(label_check_needed(plain, first_node(person)));

  FakePlanningGraph labelled;
  labelled.secondary_labels.insert("Employee");
  // Employee is neither Person nor Robot, yet its presence is enough to require the check for a
  // pattern with alternatives. A single type needs it only once that very label is in the set, and
  // an untyped node has no label to check.
  EXPECT_TRUE(label_check_needed(labelled, first_node(alternatives)));
  EXPECT_FALSE(label_check_needed(labelled, first_node(person)));
  EXPECT_FALSE(label_check_needed(labelled, first_node(untyped)));
  labelled.secondary_labels.insert("Person");
  EXPECT_TRUE(label_check_needed(labelled, first_node(person)));
}

// Two separate questions are asked of each expression: whether its aggregates are all counts, and
// whether those counts read nothing but allowed variables. count(n) + 1 passes the first and fails
// the second, as n is not in {m}; count(*) names no variable and passes both. DISTINCT fails only
// the second, even on the allowed m.
TEST(AggregateFusionTests, CountsOnlyAndAllowedCounts) {
  struct Case {
    const char* item;
    bool only_counts;
    bool allowed;  // with {m} allowed
  };
  const Case cases[] = {
      {"count(n) + 1", true, false},
      {"count(*) * 2", true, true},
      {"count(m)", true, true},
      {"size(collect(x))", false, false},
      {"coalesce(count(x), 0)", false, false},
      {"CASE WHEN sum(x) > 0 THEN 1 ELSE 0 END", true, true},
      {"count(DISTINCT m)", true, false},
      {"avg(m)", false, false},
      {"-count(m)", true, true},
  };
  const NameSet allowed{"m"};
  for (const Case& c : cases) {
    const Expression e = return_item(c.item);
    EXPECT_EQ(only_count_aggregates(e), c.only_counts) << c.item;
    EXPECT_EQ(counts_only_allowed_vars(e, allowed), c.allowed) << c.item;
  }
}

TEST(AggregateFusionTests, IdEqualityThroughAndOnly) {
  for (const char* w : {"n.id = 5", "5 = n.id", "n.id IN [1, 2]", "n.x > 1 AND n.id = 3"})
    EXPECT_TRUE(has_id_equality(where_of(w))) << w;
  // Under NOT or OR a row can match without having the given id, so those must not count as an id
  // lookup. n.ident guards against matching the property name by its prefix.
  for (const char* w : {"n.id > 5", "NOT n.id = 5", "n.x = 1 OR n.id = 3", "n.ident = 1"})
    EXPECT_FALSE(has_id_equality(where_of(w))) << w;
}

TEST(AggregateFusionTests, BareVariablesAndGroupingNodes) {
  const CypherQuery q = parse_query("MATCH (a)-[:R]->(b:City {id: 1}) RETURN a");
  // Elements alternate between nodes and relationships, so index 0 is a and index 2 is b. Because
  // b carries a type and a property map, it is not bare and yields nothing.
  const auto& elements = q.clauses[0].as<Clause::Match>()->clause.patterns[0].elements;
  EXPECT_EQ(bare_node_variable(elements[0]), std::optional<std::string>("a"));
  EXPECT_EQ(bare_node_variable(elements[2]), std::nullopt);
  EXPECT_EQ(name_matches_either(std::string("a"), std::nullopt, std::string("a")),
            std::optional<std::string>("a"));
  EXPECT_EQ(name_matches_either(std::string("c"), std::string("a"), std::string("b")), std::nullopt);

  // Clause 1 is the RETURN whose items name the grouping node. Grouping by the typed a is
  // constrained and grouping by the untyped c is not; a second hop makes the answer false even
  // though a is still typed.
  auto constrained = [](const char* text) {
    const CypherQuery s = parse_query(text);
    return grouping_node_constrained(s.clauses[0].as<Clause::Match>()->clause,
                                     s.clauses[1].as<Clause::Return>()->clause.items);
  };
  EXPECT_TRUE(constrained("MATCH (a:City)-[:IN]->(c) RETURN a, count(c)"));
  EXPECT_FALSE(constrained("MATCH (a:City)-[:IN]->(c) RETURN c, count(a)"));
  EXPECT_FALSE(constrained("MATCH (a:City)-[:IN]->(c)-[:IN]->(d) RETURN a, count(c)"));
}

}  // namespace
}  // namespace tovlex::cypher
