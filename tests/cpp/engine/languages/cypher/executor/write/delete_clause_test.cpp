#include "engine/languages/cypher/executor/write/delete_clause.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/datatypes/prop_map.h"

#include "engine/languages/cypher/executor/cypher_fixture.h"
#include "engine/languages/cypher/executor/write/write_driver.h"
#include "test_support/engine_error.h"

namespace tovlex::cypher {
namespace {

using test_support::engine_error;

// The social graph, a statement context with identities, and DELETE clauses run on hand-built
// rows (the rows a MATCH would produce).
struct DeleteFixture {
  testing::SocialGraph s;
  WriteContext ctx;
  MutationStats stats;
  DirGraph& g = s.graph;

  DeleteFixture() {
    ctx.identities = RelationshipIdentity::for_new_statement();
  }

  void run(std::string_view text, std::vector<ResultRow> rows) {
    CypherQuery q = parse_query(text);
    const DeleteClause& clause = std::get<Clause::Delete>(q.clauses.at(0).kind).clause;
    stamp_relationship_identities(rows, *ctx.identities);
    execute_delete(g, clause, rows, stats, ctx);
  }

  // The edge index of the first relationship from `a` to `b`.
  std::uint32_t edge(std::uint32_t a, std::uint32_t b) const {
    EdgeCursor c = g.backend.edges_directed(a, tovlex::Direction::Outgoing);
    while (std::optional<EdgeRef> e = c.next())
      if (e->target == b) return e->edge;
    ADD_FAILURE() << "no edge";
    return 0;
  }
  bool live(std::uint32_t n) const { return g.backend.node_view(n).has_value(); }
};

ResultRow node_row(std::string name, std::uint32_t node) {
  ResultRow r;
  r.bind_node(std::move(name), node);
  return r;
}

MutationStats deleted(std::uint64_t nodes, std::uint64_t rels) {
  MutationStats m;
  m.nodes_deleted = nodes;
  m.relationships_deleted = rels;
  return m;
}

TEST(DeleteClauseTest, PlainDeleteRefusesAConnectedNodeAndChangesNothing) {
  DeleteFixture f;
  EXPECT_EQ(engine_error([&] { f.run("DELETE n", {node_row("n", f.s.alice)}); }).message(),
            "Cannot delete node 'Alice' because it still has relationships. Use DETACH DELETE to "
            "delete the node and all its relationships.");
  EXPECT_TRUE(f.live(f.s.alice));
  EXPECT_EQ(f.stats, MutationStats{});
}

TEST(DeleteClauseTest, PlainDeleteWithEveryRelationshipNamed) {
  DeleteFixture f;
  ResultRow row = node_row("n", f.s.globex);
  const std::uint32_t e = f.edge(f.s.carol, f.s.globex);
  row.bind_edge("r", EdgeBinding{std::nullopt, f.s.carol, f.s.globex, e});
  f.run("DELETE r, n", {row});
  EXPECT_EQ(f.stats, deleted(1, 1));
  EXPECT_FALSE(f.live(f.s.globex));
  EXPECT_EQ(f.ctx.identities->generation(e), 1u);
}

TEST(DeleteClauseTest, DetachDeleteCountsEveryRelationshipOnce) {
  DeleteFixture f;
  // Dave's self-loop is both outgoing and incoming; Dave is named by two rows.
  f.run("DETACH DELETE n", {node_row("n", f.s.alice), node_row("n", f.s.dave), node_row("n", f.s.dave)});
  EXPECT_EQ(f.stats, deleted(2, 4));
  EXPECT_FALSE(f.live(f.s.alice));
  EXPECT_FALSE(f.live(f.s.dave));
  EXPECT_TRUE(f.live(f.s.bob));
  EXPECT_EQ(f.g.nodes_of_type("Person")->size(), 2u);
}

TEST(DeleteClauseTest, ProjectedValuesAndUnboundNames) {
  DeleteFixture f;
  ResultRow row;
  row.bind_value("xs", Value::list({Value::node_ref(f.s.acme), Value::node_ref(f.s.globex)}));
  row.bind_value("nothing", Value::null());
  row.bind_value("k", Value::int64(3));
  f.run("DETACH DELETE xs, nothing, k, missing", {row});
  EXPECT_EQ(f.stats, deleted(2, 3));
  EXPECT_FALSE(f.live(f.s.acme));
}

TEST(DeleteClauseTest, OnlyVariablesMayBeDeleted) {
  DeleteFixture f;
  // The parser already refuses most such statements; a rewritten tree can still carry one.
  DeleteClause clause;
  clause.expressions.push_back(Expression::Literal{Value::int64(2)});
  const std::vector<ResultRow> rows(1);
  const std::string message =
      engine_error([&] { execute_delete(f.g, clause, rows, f.stats, f.ctx); }).message();
  EXPECT_EQ(message.rfind("DELETE expects variable names, got Literal", 0), 0u) << message;
}

TEST(DeleteClauseTest, NodesWithoutNameOrTitleAreNamedByIndex) {
  DeleteFixture f;
  const std::uint32_t bare = testing::add_node(f.g, "Thing", Value::int64(99));
  testing::add_edge(f.g, bare, f.s.bob, "SEES");
  EXPECT_EQ(engine_error([&] { f.run("DELETE n", {node_row("n", bare)}); }).message(),
            fmt::format("Cannot delete node 'index {}' because it still has relationships. Use "
                        "DETACH DELETE to delete the node and all its relationships.",
                        bare));
  EXPECT_EQ(node_display_name(f.g, 12345), "unknown");
}

TEST(DeleteClauseTest, ARelationshipDeletedEarlierInTheStatementIsStale) {
  DeleteFixture f;
  const std::uint32_t e = f.edge(f.s.alice, f.s.bob);
  std::vector<ResultRow> rows(1);
  rows[0].bind_edge("r", EdgeBinding{std::nullopt, f.s.alice, f.s.bob, e});
  stamp_relationship_identities(rows, *f.ctx.identities);
  CypherQuery q = parse_query("DELETE r, r");
  const DeleteClause& clause = std::get<Clause::Delete>(q.clauses.at(0).kind).clause;
  execute_delete(f.g, clause, rows, f.stats, f.ctx);
  EXPECT_EQ(f.stats, deleted(0, 1));
  EXPECT_EQ(engine_error([&] { execute_delete(f.g, clause, rows, f.stats, f.ctx); }).message(),
            "Relationship 'r' is stale after its storage slot was reused");

  std::vector<ResultRow> unstamped(1);
  unstamped[0].bind_edge("q", EdgeBinding{std::nullopt, f.s.bob, f.s.carol, f.edge(f.s.bob, f.s.carol)});
  CypherQuery q2 = parse_query("DELETE q");
  EXPECT_EQ(engine_error([&] {
              execute_delete(f.g, std::get<Clause::Delete>(q2.clauses.at(0).kind).clause,
                             unstamped, f.stats, f.ctx);
            }).message(),
            "Relationship 'q' has no statement-local identity");
}

TEST(DeleteClauseTest, RelationshipValuesAreCheckedAgainstTheirSlot) {
  DeleteFixture f;
  const std::uint32_t e = f.edge(f.s.alice, f.s.bob);
  const RelationshipIncarnation current{f.ctx.identities->statement_nonce(), 0};
  RelValue rel;
  rel.id = e;
  rel.start_id = f.s.alice;
  rel.end_id = f.s.bob;
  EXPECT_EQ(engine_error([&] { resolve_relationship_value(f.g, "r", rel, f.ctx.identities.get()); })
                .message(),
            "Relationship value 'r' was not bound by this statement");
  rel.incarnation = current;
  rel.end_id = f.s.carol;
  EXPECT_EQ(engine_error([&] { resolve_relationship_value(f.g, "r", rel, f.ctx.identities.get()); })
                .message(),
            "Relationship 'r' no longer occupies the storage slot it names");
  rel.end_id = f.s.bob;
  ResultRow row;
  row.bind_value("r", Value::relationship(rel));
  f.run("DELETE r", {row});
  EXPECT_EQ(f.stats, deleted(0, 1));
}

TEST(DeleteClauseTest, WriteScope) {
  DeleteFixture f;
  f.ctx.scope = absl::flat_hash_set<std::string>{"Company"};
  // The relationships of a node in scope go with it, whatever they connect.
  f.run("DETACH DELETE c", {node_row("c", f.s.acme)});
  EXPECT_EQ(f.stats, deleted(1, 2));
  EXPECT_EQ(engine_error([&] { f.run("DETACH DELETE n", {node_row("n", f.s.carol)}); }).message(),
            "write scope violation: node type 'Person' is not in the allowed write set (Company)");
  EXPECT_TRUE(f.live(f.s.carol));
}

TEST(DeleteClauseTest, PathsDeleteTheirRelationshipsAndNodes) {
  DeleteFixture f;
  PathBinding path;
  path.start = f.s.bob;
  path.steps.push_back(PathStep{InternedKey::from_name("KNOWS"), f.s.carol, f.edge(f.s.bob, f.s.carol)});
  path.steps.push_back(PathStep{InternedKey::from_name("WORKS_AT"), f.s.globex, f.edge(f.s.carol, f.s.globex)});
  ResultRow row;
  row.bind_path("p", path);
  f.run("DETACH DELETE p", {row});
  // bob, carol, globex; their relationships: 2 on the path, alice->bob, bob->acme, alice->carol.
  EXPECT_EQ(f.stats, deleted(3, 5));

  DeleteFixture g;
  PathBinding list = path;
  list.steps = {PathStep{InternedKey::from_name("KNOWS"), g.s.carol, g.edge(g.s.bob, g.s.carol)}};
  list.start = g.s.bob;
  list.relationship_list = true;
  ResultRow rels;
  rels.bind_path("rs", list);
  g.run("DELETE rs", {rels});
  EXPECT_EQ(g.stats, deleted(0, 1));
}

}  // namespace
}  // namespace tovlex::cypher
