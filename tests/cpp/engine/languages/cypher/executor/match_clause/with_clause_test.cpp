/*
 * Tests how WITH narrows and renames what a row carries, first on a single hand-built row and then
 * through the whole clause. Clauses are parsed from query text, turned into a list of new and old
 * names, and applied to the node, relationship and path bindings; projected values are a separate
 * matter. The later tests add projection, WHERE and DISTINCT on top, ending with a complete query.
 */
#include "engine/languages/cypher/executor/match_clause/with_clause.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../cypher_fixture.h"
#include "engine/languages/cypher/parser/parser.h"

namespace tovlex::cypher {
namespace {

// The first WITH clause of "MATCH (a)-[r]->(b) <text> RETURN 1".
WithClause with_clause(std::string_view text) {
  CypherQuery q = parse_query("MATCH (a)-[r]->(b) " + std::string(text) + " RETURN 1");
  for (const Clause& c : q.clauses) {
    if (const auto* w = c.as<Clause::With>()) return w->clause;
  }
  ADD_FAILURE() << "no WITH in " << text;
  return WithClause{};
}

template <class T>
std::vector<std::string> names_of(const NamedBindings<T>& bindings) {
  std::vector<std::string> out;
  // Keeps the order of the bindings, which the tests compare along with the names.
  for (const auto& b : bindings) out.push_back(b.name);
  return out;
}

// a=1, b=2 (nodes), r (relationship 7 from 1 to 2), p (path), and a projected value.
ResultRow matched_row() {
  ResultRow row;
  row.bind_node("a", 1);
  row.bind_node("b", 2);
  row.bind_edge("r", EdgeBinding{std::nullopt, 1, 2, 7});
  PathBinding path;
  // The single step uses the same relationship 7 to node 2 as the binding r, so path and
  // relationship describe one match.
  path.steps = {PathStep{InternedKey::from_name("R"), 2, 7}};
  path.hops = 1;
  path.start = 1;
  row.bind_path("p", path);
  row.bind_value("k", Value::int64(5));
  return row;
}

// The new bindings follow the order of the WITH list, not that of the old row: WITH b, a gives 2,
// 1. One variable may be passed twice under different names. An expression such as a.name is no
// variable and adds no binding, and the unknown zz is passed over without an error.
TEST(WithRescope, KeepsExactlyThePassedBindingsUnderTheirNewNames) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* with;
    Names nodes, edges, paths;
    std::vector<std::uint32_t> node_values;
  };
  const std::vector<Case> cases = {
      {"WITH a, b", {"a", "b"}, {}, {}, {1, 2}},
      {"WITH a AS x", {"x"}, {}, {}, {1}},
      {"WITH b, a", {"b", "a"}, {}, {}, {2, 1}},
      {"WITH a, a AS c", {"a", "c"}, {}, {}, {1, 1}},
      {"WITH r AS rel, p, a.name AS name", {}, {"rel"}, {"p"}, {}},
      {"WITH a.name AS name", {}, {}, {}, {}},
      {"WITH a, zz", {"a"}, {}, {}, {1}},
  };
  for (const Case& c : cases) {
    // The scope change edits the row in place, so every case starts from a new one.
    ResultRow row = matched_row();
    rescope_bindings(row, with_rename_list(with_clause(c.with).items));
    EXPECT_EQ(names_of(row.nodes), c.nodes) << c.with;
    EXPECT_EQ(names_of(row.edges), c.edges) << c.with;
    EXPECT_EQ(names_of(row.paths), c.paths) << c.with;
    std::vector<std::uint32_t> values;
    for (const auto& n : row.nodes) values.push_back(n.value);
    EXPECT_EQ(values, c.node_values) << c.with;
    // Projected values belong to the projection, not to the scope change.
    ASSERT_EQ(row.projected.size(), 1u) << c.with;
  }
}

TEST(WithRescope, PayloadsTravelWithTheRename) {
  ResultRow row = matched_row();
  const ResultRow before = row;
  // Each pair holds the new name first and the old name second. No node is listed, so a and b must
  // both disappear.
  rescope_bindings(row, {{"rel", "r"}, {"q", "p"}});
  ASSERT_NE(row.edge_binding("rel"), nullptr);
  EXPECT_EQ(*row.edge_binding("rel"), *before.edge_binding("r"));
  ASSERT_NE(row.path_binding("q"), nullptr);
  EXPECT_EQ(*row.path_binding("q"), *before.path_binding("p"));
  EXPECT_TRUE(row.nodes.empty());
}

RowSet social_rows(const testing::SocialGraph& s) {
  // (a)-[:KNOWS]->(b) for Alice->Bob and Bob->Carol.
  RowSet rows;
  for (auto [a, b] : {std::pair{s.alice, s.bob}, std::pair{s.bob, s.carol}}) {
    ResultRow row;
    row.bind_node("a", a);
    row.bind_node("b", b);
    // Both rows share relationship index 0, which is enough because the tests only ask whether r
    // is still bound.
    row.bind_edge("r", EdgeBinding{std::nullopt, a, b, 0});
    rows.rows.push_back(std::move(row));
  }
  return rows;
}

TEST(WithExecute, ProjectsRescopesAndFilters) {
  testing::SocialGraph social;
  CypherExecutor exec(social.graph, {});

  // WHERE sees the new name, so the rename has to happen before the filter. The rows carry Bob
  // (25) and Carol as x, and only Carol is over 26. The old names b and r must be gone afterwards.
  RowSet out = execute_with(exec, with_clause("WITH b AS x WHERE x.age > 26"), social_rows(social));
  ASSERT_EQ(out.rows.size(), 1u);
  EXPECT_EQ(out.rows[0].node_binding("x"), social.carol);
  EXPECT_EQ(out.rows[0].node_binding("b"), std::nullopt);
  EXPECT_EQ(out.rows[0].edge_binding("r"), nullptr);

  // The star passes on every variable under its own name, relationships included.
  out = execute_with(exec, with_clause("WITH *"), social_rows(social));
  ASSERT_EQ(out.rows.size(), 2u);
  EXPECT_EQ(names_of(out.rows[1].nodes), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(out.rows[1].edge_binding("r"), nullptr);

  // The filter reads a projected value here, not a binding. No variable is passed on, so the
  // surviving row has no nodes or relationships left.
  out = execute_with(exec, with_clause("WITH a.name AS name WHERE name = 'Bob'"), social_rows(social));
  ASSERT_EQ(out.rows.size(), 1u);
  EXPECT_TRUE(out.rows[0].nodes.empty());
  EXPECT_TRUE(out.rows[0].edges.empty());

  // DISTINCT is handed to the projection: equal rows collapse.
  out = execute_with(exec, with_clause("WITH DISTINCT 1 AS one"), social_rows(social));
  EXPECT_EQ(out.rows.size(), 1u);
}

}  // namespace
}  // namespace tovlex::cypher

namespace tovlex::cypher {
namespace {

// Runs the same rename from query text to result, so that MATCH, DISTINCT, WHERE and RETURN must
// all agree on the name x.
TEST(WithQuery, RenamedVariablesAreFilteredUnderTheirNewName) {
  testing::SocialGraph social;
  const QueryResult result =
      testing::run_read(social.graph,
                        "MATCH (a:Person)-[:KNOWS]->(b) WITH DISTINCT b AS x "
                        "WHERE x.age > 26 RETURN x.name AS name");
  // ASSERT stops the test here on a wrong row count, since the next line reads the first row.
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(result.rows[0][0], Value::string("Carol"));
}

}  // namespace
}  // namespace tovlex::cypher
