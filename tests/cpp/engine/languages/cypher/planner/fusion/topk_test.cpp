// Which RETURN ... ORDER BY ... LIMIT tails become one bounded top-k clause, and the sort keys
// they get.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../fake_planning_graph.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/fusion/projection_keys.h"
#include "engine/languages/cypher/planner/fusion/topk.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

using testing::FakePlanningGraph;

struct ExpectedKey {
  std::optional<std::uint64_t> return_item;
  bool ascending;
  bool nulls_last;
};

const Clause::FusedOrderByTopK* fused_tail(const CypherQuery& q) {
  for (const Clause& c : q.clauses) {
    if (const auto* f = c.as<Clause::FusedOrderByTopK>()) return f;
  }
  return nullptr;
}

CypherQuery optimized(std::string_view text, const NameSet& disabled = empty_name_set(),
                      const ParamMap& params = {}) {
  CypherQuery q = parse_query(text);
  FakePlanningGraph graph;
  run_optimizer_passes(q, graph, params, disabled, empty_name_set(), empty_name_set());
  return q;
}

struct FusedCase {
  const char* text;
  std::uint64_t limit;
  std::vector<ExpectedKey> keys;
};

TEST(TopKFusionTest, FusedTailsAndTheirKeys) {
  const std::vector<FusedCase> cases = {
      // A key naming an aliased column stands for that item.
      {"MATCH (n:Person) RETURN n.name AS name, n.age AS age ORDER BY age DESC LIMIT 3", 3,
       {{1, false, false}}},
      // Null placement: unspecified follows the direction, written placement wins.
      {"MATCH (n) RETURN n.age ORDER BY n.age NULLS LAST LIMIT 2", 2, {{0, true, true}}},
      {"MATCH (n) RETURN n.age ORDER BY n.age DESC NULLS LAST LIMIT 2", 2, {{0, false, true}}},
      {"MATCH (n) RETURN n.age ORDER BY n.age ASC NULLS FIRST LIMIT 2", 2, {{0, true, false}}},
      // A raw expression that reads no RETURN name is evaluated on the incoming rows.
      {"MATCH (n) RETURN n.age AS age ORDER BY n.age + 1 LIMIT 5", 5, {{std::nullopt, true, true}}},
      {"MATCH (n) RETURN n.name AS name ORDER BY n.age LIMIT 1", 1, {{std::nullopt, true, true}}},
      // An unaliased variable item republishes the variable: the key stands for it.
      {"UNWIND [1] AS x RETURN x ORDER BY x DESC LIMIT 10", 10, {{0, false, false}}},
      // An unaliased expression item is named only by the same expression.
      {"UNWIND [1] AS x RETURN x + 1 ORDER BY x + 1 LIMIT 1", 1, {{0, true, true}}},
      {"UNWIND [1] AS x RETURN x + 1 ORDER BY x + 2 LIMIT 1", 1, {{std::nullopt, true, true}}},
      // An alias is only named by a bare variable.
      {"MATCH (n) RETURN n.age AS age, n.name ORDER BY age, n.name DESC LIMIT 4", 4,
       {{0, true, true}, {1, false, false}}},
  };
  for (const FusedCase& c : cases) {
    SCOPED_TRACE(c.text);
    CypherQuery q = optimized(c.text);
    ASSERT_EQ(q.clauses.size(), 2u);
    const auto* f = fused_tail(q);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->limit, c.limit);
    ASSERT_EQ(f->sort_keys.size(), c.keys.size());
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      EXPECT_EQ(f->sort_keys[i].return_item, c.keys[i].return_item) << "key " << i;
      EXPECT_EQ(f->sort_keys[i].ascending, c.keys[i].ascending) << "key " << i;
      EXPECT_EQ(f->sort_keys[i].nulls_last, c.keys[i].nulls_last) << "key " << i;
      // A key standing for an item carries that item's expression.
      if (c.keys[i].return_item) {
        EXPECT_EQ(f->sort_keys[i].expression,
                  f->return_clause.items[*c.keys[i].return_item].expression);
      }
    }
  }
}

TEST(TopKFusionTest, TailsThatStayUnfused) {
  const std::vector<const char*> cases = {
      // The key reads a name the RETURN introduces: it cannot be evaluated before it.
      "MATCH (n) RETURN n.age AS age ORDER BY age + 1 LIMIT 2",
      "MATCH (n) RETURN n.age AS age ORDER BY CASE WHEN age > 30 THEN 0 ELSE 1 END LIMIT 2",
      "MATCH (n) RETURN n.age AS age ORDER BY [v IN [age] | v][0] LIMIT 2",
      "MATCH (n) RETURN n.age AS a ORDER BY count(a) LIMIT 2",
      "UNWIND [1, 2] AS x RETURN -x AS x ORDER BY x LIMIT 1",
      "UNWIND [1, 2] AS x RETURN x + 1 ORDER BY `x + 1` LIMIT 1",
      // Only a literal integer of at least 1 is a usable limit.
      "UNWIND [1, 2] AS x RETURN x ORDER BY x LIMIT 0",
      "UNWIND [1, 2] AS x RETURN x ORDER BY x LIMIT -1",
      "UNWIND [1, 2] AS x RETURN x ORDER BY x LIMIT 2.0",
      "UNWIND [1, 2] AS x RETURN x ORDER BY x LIMIT $k",
      // The projection is not row by row.
      "UNWIND [1, 2] AS x RETURN DISTINCT x ORDER BY x LIMIT 1",
      "UNWIND [1, 2] AS x RETURN x, count(*) AS c ORDER BY c LIMIT 1",
      "UNWIND [1, 2] AS x RETURN x, 1 + sum(x) AS s ORDER BY x LIMIT 1",
      "UNWIND [1, 2] AS x RETURN * ORDER BY x LIMIT 1",
      "UNWIND [1, 2] AS x RETURN x, row_number() OVER (ORDER BY x) AS r ORDER BY x LIMIT 1",
      // Not the RETURN, ORDER BY, LIMIT shape.
      "UNWIND [1, 2] AS x RETURN x ORDER BY x SKIP 1 LIMIT 1",
      "UNWIND [1, 2] AS x RETURN x LIMIT 1",
      "UNWIND [1, 2] AS x WITH x ORDER BY x LIMIT 1 RETURN x",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    ParamMap params;
    params.emplace("k", Value::int64(1));
    CypherQuery q = optimized(text, empty_name_set(), params);
    EXPECT_EQ(fused_tail(q), nullptr);
  }
}

TEST(TopKFusionTest, PassCanBeDisabledByNameAndExplainNamesIt) {
  const char* text = "UNWIND [3, 1] AS x RETURN x ORDER BY x LIMIT 1";
  EXPECT_NE(fused_tail(optimized(text)), nullptr);
  const NameSet disabled{"fuse_order_by_top_k"};
  CypherQuery off = optimized(text, disabled);
  EXPECT_EQ(fused_tail(off), nullptr);
  EXPECT_EQ(off, parse_query(text));

  CypherQuery explained = optimized(std::string("EXPLAIN ") + text);
  EXPECT_EQ(explained.optimizer_tags, std::vector<std::string>{"fuse_order_by_top_k"});
}

TEST(TopKFusionTest, RewriteReplacesTheThreeClausesInPlace) {
  std::vector<Clause> clauses = parse_query("UNWIND [3, 1] AS x RETURN x AS y ORDER BY y LIMIT 1").clauses;
  const ReturnClause original = clauses[1].as<Clause::Return>()->clause;
  ASSERT_TRUE(fuse_order_by_top_k_clauses(clauses));
  ASSERT_EQ(clauses.size(), 2u);
  EXPECT_TRUE(clauses[0].is<Clause::Unwind>());
  const auto* f = clauses[1].as<Clause::FusedOrderByTopK>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->return_clause, original);
  EXPECT_FALSE(fuse_order_by_top_k_clauses(clauses)) << "a second run finds nothing";

  // Taking a RETURN from a position that does not hold one is a broken invariant.
  EXPECT_THROW(take_return_clause(clauses, 0), InternalError);
}

TEST(TopKFusionTest, ProjectionKeys) {
  auto item = [](const char* text) {
    CypherQuery q = parse_query(std::string("RETURN ") + text);
    return q.clauses[0].as<Clause::Return>()->clause.items.at(0);
  };
  EXPECT_EQ(projection_item_key(item("n.name AS who")), "who");
  EXPECT_EQ(projection_item_key(item("n.name")), "n.name");
  EXPECT_EQ(projection_item_key(item("coalesce(n.a, n.b)")), "coalesce(n.a, n.b)");
  EXPECT_EQ(projection_item_key(item("count(x)")), projection_item_key(item("count(DISTINCT x)")));
  // Other kinds are told apart by their whole tree, and spacing does not matter.
  EXPECT_EQ(projection_item_key(item("x+1")), projection_item_key(item("x + 1")));
  EXPECT_NE(projection_item_key(item("x + 1")), projection_item_key(item("x + 2")));
  EXPECT_NE(projection_item_key(item("CASE WHEN a THEN 1 END")),
            projection_item_key(item("CASE WHEN b THEN 1 END")));
}

}  // namespace
}  // namespace tovlex::cypher
