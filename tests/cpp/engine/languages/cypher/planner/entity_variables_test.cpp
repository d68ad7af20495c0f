// Which names of a statement can only hold a matched node or relationship.
#include "engine/languages/cypher/planner/entity_variables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/languages/cypher/parser/parser.h"

namespace tovlex::cypher {
namespace {

// "a:n r:r" for the entity variables, in name order.
std::string entities_of(const std::string& text) {
  std::string out;
  for (const auto& [name, kind] : statement_entity_variables(parse_query(text))) {
    if (!out.empty()) out += ' ';
    out += name + (kind == BoundEntity::Node ? ":n" : ":r");
  }
  return out;
}

TEST(EntityVariables, OnlyNamesBoundByPatternsEverywhere) {
  struct Case {
    const char* statement;
    const char* entities;
  };
  const std::vector<Case> cases = {
      {"MATCH (a)-[r]->(b) WHERE a.x + r.w > b.x RETURN a.x AS x", "a:n b:n r:r"},
      // passed on unchanged by WITH and RETURN
      {"MATCH (a)-[r]->(b) WITH a, r RETURN a, r AS r", "a:n b:n r:r"},
      {"MATCH (a) OPTIONAL MATCH (a)-->(c) RETURN count(c) AS n", "a:n c:n"},
      {"MATCH (a) WHERE EXISTS { MATCH (a)-[s]->(d) WHERE d.x > 1 } RETURN a", "a:n d:n s:r"},
      {"MATCH (a) RETURN COUNT { MATCH (a)-[s]->(d) } AS n", "a:n d:n s:r"},
      {"MATCH (a) CALL { MATCH (e) RETURN e } RETURN a, e", "a:n e:n"},
      // another binding anywhere in the statement
      {"MATCH (a)-->(b) WITH a AS b RETURN b", "a:n"},
      {"MATCH (a)-->(b) RETURN a.x AS a, b", "b:n"},
      {"MATCH (a) UNWIND [1] AS a RETURN a", ""},
      {"MATCH (a) RETURN a UNION UNWIND [{x: 1}] AS a RETURN a", ""},
      {"MATCH (a) CALL { WITH a RETURN 1 AS b } MATCH (b) RETURN a", "a:n"},
      {"MATCH p = (a)-[r]->(b) RETURN p", "a:n b:n r:r"},
      {"MATCH p = (a)-[r*1..2]->(b) RETURN p", "a:n b:n"},
      {"MATCH p = shortestPath((a)-[r]->(b)) RETURN p", "a:n b:n"},
      {"MATCH (a) RETURN [a IN [1] | a] AS l", ""},
      {"MATCH (a) RETURN any(a IN [1] WHERE a > 0) AS l", ""},
      {"MATCH (a), (b) RETURN reduce(a = 0, b IN [1] | a + b) AS s", ""},
      {"MATCH (a)-[a]->(b) RETURN b", "b:n"},
      // statements whose values the statement itself may make
      {"MATCH (a) SET a.x = 1 RETURN a", ""},
      {"MATCH (a) CREATE (a)-[:T]->(c) RETURN c", ""},
      {"MATCH (a) FOREACH (x IN [1] | CREATE (:T)) RETURN a", ""},
      {"CALL db.labels() YIELD label MATCH (a) RETURN a", ""},
      {"LOAD CSV FROM 'x.csv' AS row MATCH (a) RETURN a", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(entities_of(c.statement), c.entities) << c.statement;
}

}  // namespace
}  // namespace tovlex::cypher
