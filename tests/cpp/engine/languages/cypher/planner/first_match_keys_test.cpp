// Which matches keep only their first match per key, and the chain their comma patterns are
// walked as. That the rows stay those of the plain plans is checked end to end in
// tests/python/test_cypher_first_match_keys.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../cypher_test_util.h"
#include "engine/languages/cypher/planner/first_match_keys.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "fake_planning_graph.h"

namespace tovlex::cypher::first_match_keys_test {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// "(a:P)-(b)|(a)-(d)": the chain's nodes with their labels, "|" where a hop leaves from a node
// other than the one before it (then that node).
std::string chain_text(const FirstMatchChain& chain) {
  std::string out;
  for (std::size_t i = 0; i < chain.elements.size(); i += 2) {
    const NodePattern& n = *chain.elements[i].node();
    out += "(" + n.variable.value_or("") + (n.node_type ? ":" + *n.node_type : "") + ")";
    if (i + 2 < chain.elements.size()) {
      out += chain.sources[i] != i ? "|(" + chain.elements[chain.sources[i]].node()->variable.value_or("") + ")-" : "-";
    }
  }
  return out;
}

struct KeyCase {
  const char* query;
  const char* keys;   // the first MATCH's keys after the pass ("" for none)
  const char* chain;  // its patterns as one chain ("" where they are not one)
};

class FirstMatchKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(FirstMatchKeys, KeysAndChain) {
  const KeyCase& c = GetParam();
  CypherQuery q = parse_query(c.query);
  testing::FakePlanningGraph g;
  const ParamMap params;
  const PassContext ctx{g, params, empty_name_set(), empty_name_set(), empty_name_set()};
  keep_first_match_per_key(q, ctx);
  const MatchClause& m = q.clauses[0].as<Clause::Match>()->clause;
  EXPECT_EQ(joined(m.first_match_keys), c.keys) << c.query;
  const std::optional<FirstMatchChain> chain = first_match_chain(m.patterns);
  EXPECT_EQ(chain ? chain_text(*chain) : "", c.chain) << c.query;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstMatchKeys,
    ::testing::Values(
        // a pattern going on from the end of the one before, or from a node inside it
        KeyCase{"MATCH (a:P)-[:R]->(b:P), (b)-[:S]->(c:Q)-[:T]->(d:Q) WITH DISTINCT b RETURN b", "b",
                "(a:P)-(b:P)-(c:Q)-(d:Q)"},
        KeyCase{"MATCH (a:P)-[:R]->(b:P)-[:R]->(c:P), (a)-[:S]->(d:Q) WITH DISTINCT a, b RETURN a, b",
                "a,b", "(a:P)-(b:P)-(c:P)|(a)-(d:Q)"},
        // the node they meet at takes the labels written on one side
        KeyCase{"MATCH (a)-[:R]->(b:P), (b)-[:S]->(c:Q), (a:P) WITH DISTINCT b RETURN b", "b",
                "(a:P)-(b:P)-(c:Q)"},
        KeyCase{"MATCH (a:P)-[:R]->(b), (b:Q)-[:S]->(c:Q) WITH DISTINCT a RETURN a", "a",
                "(a:P)-(b:Q)-(c:Q)"},
        // not two labels, nor a later pattern that meets the chain again, nor one that starts
        // elsewhere
        KeyCase{"MATCH (a:P)-[:R]->(b:P), (b:Q)-[:S]->(c:Q) WITH DISTINCT a RETURN a", "", ""},
        KeyCase{"MATCH (a:P)-[:R]->(b:P)-[:R]->(c:P), (a)-[:R]->(c) WITH DISTINCT a, b RETURN a, b", "", ""},
        KeyCase{"MATCH (a:P)-[:R]->(b:P), (c:P)-[:R]->(b) WITH DISTINCT b RETURN b", "", ""},
        // a node a later pattern brought is where the next may start, and what it may not meet
        KeyCase{"MATCH (a:P)-[:R]->(b:P), (b)-[:S]->(c:Q), (c)-[:T]->(d:Q), (b)-[:T]->(e:Q) "
                "WITH DISTINCT b RETURN b",
                "b", "(a:P)-(b:P)-(c:Q)-(d:Q)|(b)-(e:Q)"},
        KeyCase{"MATCH (a:P)-[:R]->(b:P), (b)-[:S]->(c:Q), (a)-[:T]->(c) WITH DISTINCT b RETURN b", "", ""},
        // a WHERE that may fail keeps several patterns, or one, on their own road, which is
        // not turned round for a walk that is not taken
        KeyCase{"MATCH (a:P)-[:R]->(b:P), (b)-[:S]->(c:Q)-[:T]->(d:Q) WHERE a.x * c.x > 5 "
                "WITH DISTINCT b RETURN b",
                "", "(a:P)-(b:P)-(c:Q)-(d:Q)"},
        KeyCase{"MATCH (a:P)-[:R]->(b:P)-[:S]->(c:Q)-[:T]->(d:Q) WHERE a.x * c.x > 5 "
                "WITH DISTINCT b RETURN b",
                "", "(a:P)-(b:P)-(c:Q)-(d:Q)"},
        KeyCase{"MATCH (a:P)-[:R]->(b:P)-[:S]->(c:Q)-[:T]->(d:Q) WHERE a.x < c.x "
                "WITH DISTINCT b RETURN b",
                "b", "(a:P)-(b:P)-(c:Q)-(d:Q)"},
        KeyCase{"MATCH (d:P)-[:L]->(c:C)<-[:L]-(b:P)-[:K*1..2]->(a:P) WHERE d.x - a.x > 0 "
                "RETURN c.id AS c, min(a.x) AS lo ORDER BY c DESC, lo",
                "", "(d:P)-(c:C)-(b:P)-(a:P)"},
        KeyCase{"MATCH (d:P)-[:L]->(c:C)<-[:L]-(b:P)-[:K*1..2]->(a:P) WHERE d.x > a.x "
                "RETURN c.id AS c, min(a.x) AS lo ORDER BY c DESC, lo",
                "c,a", "(a:P)-(b:P)-(c:C)-(d:P)"},
        // a projection that ignores repeats: the nodes it reads, in the chain's order
        KeyCase{"MATCH (c:C)<-[:L]-(a:P)-[:K]->(g:P)-[:K]->(f:P), (c)<-[:L]-(b:P)-[:K]-(x:P) "
                "RETURN x.name AS x, f.id AS f, min(x.age) AS lo, count(DISTINCT f.k) AS n",
                "f,x", "(c:C)-(a:P)-(g:P)-(f:P)|(c)-(b:P)-(x:P)"},
        KeyCase{"MATCH (c:C)<-[:L]-(a:P)-[:K*1..2]->(f:P), (c)<-[:L]-(b:P) "
                "RETURN DISTINCT f.id AS f, COUNT { MATCH (b)-[:K]->(:P) } AS n",
                "f,b", "(c:C)-(a:P)-(f:P)|(c)-(b:P)"},
        // ... where the patterns before bind those alike many times only
        KeyCase{"MATCH (c:C)<-[:L]-(a:P)-[:K]->(f:P), (c)<-[:L]-(b:P) RETURN DISTINCT f.id AS f, b.id AS b",
                "", "(c:C)-(a:P)-(f:P)|(c)-(b:P)"},
        // ... and not one that counts, reads a relationship or calls rand()
        KeyCase{"MATCH (c:C)<-[:L]-(a:P)-[:K*1..2]->(f:P), (c)<-[:L]-(b:P) RETURN f.id AS f, count(*) AS n",
                "", "(c:C)-(a:P)-(f:P)|(c)-(b:P)"},
        KeyCase{"MATCH (c:C)<-[:L]-(a:P)-[:K]->(g:P)-[k:K]->(f:P), (c)<-[:L]-(b:P) "
                "RETURN DISTINCT f.id AS f, k.w AS w",
                "", "(c:C)-(a:P)-(g:P)-(f:P)|(c)-(b:P)"},
        KeyCase{"MATCH (c:C)<-[:L]-(a:P)-[:K*1..2]->(f:P), (c)<-[:L]-(b:P) RETURN DISTINCT f.id AS f, rand() AS r",
                "", "(c:C)-(a:P)-(f:P)|(c)-(b:P)"}));

}  // namespace
}  // namespace tovlex::cypher::first_match_keys_test
