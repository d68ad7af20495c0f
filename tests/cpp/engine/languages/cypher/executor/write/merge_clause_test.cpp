#include "engine/languages/cypher/executor/write/merge_clause.h"

#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/write/write_harness.h"
#include "test_support/engine_error.h"

namespace tovlex::cypher {
namespace merge_clause_test {

using test_support::engine_error;
using testing::WriteHarness;

MutationStats counts(std::uint64_t nodes, std::uint64_t rels, std::uint64_t set) {
  MutationStats m;
  m.nodes_created = nodes;
  m.relationships_created = rels;
  m.properties_set = set;
  return m;
}

// Out-edges of `node` as (target, type name).
std::vector<std::pair<std::uint32_t, std::string>> out_edges(const DirGraph& g, std::uint32_t node) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  EdgeCursor c = g.backend.edges_directed(node, tovlex::Direction::Outgoing);
  while (std::optional<EdgeRef> e = c.next())
    out.emplace_back(e->target, g.interner.resolve(e->connection_type));
  return out;
}

TEST(MergeClauseTest, CreatesOnceThenMatches) {
  WriteHarness h;
  h.run("MERGE (n:Person {name: 'Zed'}) ON CREATE SET n.new = true ON MATCH SET n.seen = 1");
  EXPECT_EQ(h.stats, counts(1, 0, 1));
  const std::uint32_t zed = h.nodes_of("Person").at(0);
  h.stats = {};
  RowSet rows = h.run("MERGE (n:Person {name: 'Zed'}) ON CREATE SET n.new = true ON MATCH SET n.seen = 1");
  EXPECT_EQ(h.stats, counts(0, 0, 1));
  EXPECT_EQ(h.nodes_of("Person").size(), 1u);
  EXPECT_EQ(rows.rows.at(0).node_binding("n"), zed);
  EXPECT_EQ(h.field(zed, "seen"), Value::int64(1));
  EXPECT_EQ(h.field(zed, "new"), Value::boolean(true));
}

TEST(MergeClauseTest, EqualRowsCreateOneNode) {
  WriteHarness h;
  RowSet rows = h.run("UNWIND [1, 1, 2] AS k MERGE (n:Item {k: k})");
  EXPECT_EQ(h.stats, counts(2, 0, 0));
  ASSERT_EQ(rows.rows.size(), 3u);
  EXPECT_EQ(rows.rows[0].node_binding("n"), rows.rows[1].node_binding("n"));
  EXPECT_NE(rows.rows[0].node_binding("n"), rows.rows[2].node_binding("n"));
}

TEST(MergeClauseTest, MatchingRules) {
  struct Case {
    const char* merge;
    bool matches;
  };
  // Stored: Item {id: 1, qty: 2.0, tags: ['a'], n: null}.
  const Case cases[] = {
      {"MERGE (n:Item {qty: 2})", true},            // coerced numeric equality
      {"MERGE (n:Item {qty: 2, tags: ['a']})", true},
      {"MERGE (n:Item {tags: ['b']})", false},
      {"MERGE (n:Item {n: 1})", false},             // a stored null never matches
      {"MERGE (n:Item {id: 1})", true},
      {"MERGE (n:Item {id: 1, qty: 3})", false},    // the id lookup decides, no further scan
      {"MERGE (n:Item)", true},
      {"MERGE (n:Other)", false},
  };
  for (const Case& c : cases) {
    WriteHarness h;
    h.run("CREATE (:Item {id: 1, qty: 2.0, tags: ['a'], n: null})");
    h.stats = {};
    h.run(c.merge);
    EXPECT_EQ(h.stats.nodes_created, c.matches ? 0u : 1u) << c.merge;
  }
}

TEST(MergeClauseTest, BoundVariableIsAMatchWithoutComparing) {
  WriteHarness h;
  h.run("CREATE (:P {x: 5})");
  h.stats = {};
  h.run("MATCH (n:P) MERGE (n {x: 1}) ON MATCH SET n.hit = 1");
  EXPECT_EQ(h.stats, counts(0, 0, 1));
}

TEST(MergeClauseTest, Refusals) {
  struct Case {
    const char* query;
    const char* message;
  };
  const Case cases[] = {
      {"MERGE (n:P {k: null})", "MERGE cannot use null for property 'k'"},
      {"MATCH (a:P), (b:P) MERGE (a)-[:T {w: null}]->(b)", "MERGE cannot use null for property 'w'"},
      {"MATCH (a:P), (b:P) MERGE (a {k: null})-[:T]->(b)", "MERGE cannot use null for property 'k'"},
      {"MATCH (a:P) MERGE (a)-[:T]->(b)-[:T]->(c)",
       "MERGE supports single-node or single-edge patterns only"},
      {"MERGE (a)-[:T]->(b)", "MERGE path: source node must be bound by prior MATCH"},
      {"MATCH (a:P) MERGE (a)-[:T]->(b)", "MERGE path: target node must be bound by prior MATCH"},
      {"MATCH ()-[r]->() WITH r MERGE (r)", "Variable 'r' holds a relationship, not a node"},
  };
  for (const Case& c : cases) {
    WriteHarness h;
    h.run("CREATE (:P)-[:R]->(:P)");
    h.stats = {};
    EXPECT_EQ(engine_error([&] { h.run(c.query); }).message(), c.message) << c.query;
    EXPECT_EQ(h.stats, MutationStats{}) << c.query;
  }
}

TEST(MergeClauseTest, Relationships) {
  WriteHarness h;
  h.run("CREATE (:P {id: 1})-[:KNOWS {since: 2010}]->(:P {id: 2})");
  const std::uint32_t a = h.nodes_of("P").at(0);
  const std::uint32_t b = h.nodes_of("P").at(1);
  h.stats = {};
  RowSet rows = h.run("MATCH (a:P {id: 1}), (b:P {id: 2}) MERGE (a)-[r:KNOWS {since: 2010.0}]->(b)");
  EXPECT_EQ(h.stats, MutationStats{});
  ASSERT_NE(rows.rows.at(0).edge_binding("r"), nullptr);
  EXPECT_EQ(rows.rows[0].edge_binding("r")->source, a);

  h.run("MATCH (a:P {id: 1}), (b:P {id: 2}) MERGE (a)-[:KNOWS {since: 2011}]->(b)");
  EXPECT_EQ(h.stats, counts(0, 1, 0));
  // An incoming pattern is searched for, and created, from the right-hand node.
  h.run("MATCH (a:P {id: 1}), (b:P {id: 2}) MERGE (a)<-[:LIKES]-(b) ON CREATE SET a.c = 1");
  EXPECT_EQ(h.stats, counts(0, 2, 1));
  EXPECT_EQ(out_edges(h.graph, b), (std::vector<std::pair<std::uint32_t, std::string>>{{a, "LIKES"}}));
  h.run("MATCH (a:P {id: 1}), (b:P {id: 2}) MERGE (a)<-[:LIKES]-(b)");
  EXPECT_EQ(h.stats, counts(0, 2, 1));
}

TEST(MergeClauseTest, EmptyInputDoesNothing) {
  WriteHarness h;
  RowSet rows = h.run("MATCH (n:Missing) MERGE (m:P {k: 1})");
  EXPECT_TRUE(rows.rows.empty());
  EXPECT_EQ(h.stats, MutationStats{});
}

}  // namespace
}  // namespace tovlex::cypher
