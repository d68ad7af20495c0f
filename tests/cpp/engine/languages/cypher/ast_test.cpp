#include <gtest/gtest.h>

#include "cypher_test_util.h"

namespace tovlex::cypher {
namespace {

// A statement that touches most node kinds of the tree.
constexpr const char* kRichQuery =
    "EXPLAIN MATCH p = shortestPath((a:A:$l {x: [1], y: $y})-[r:R|S*1..3 {w: 1}]->(b)) "
    "WHERE a.x IS NULL AND NOT b:B AND (a)-->(b) AND any(v IN a.l WHERE v > 1) "
    "OPTIONAL MATCH (c) WHERE c.k STARTS WITH 'x' "
    "WITH a, b, count(DISTINCT c) AS n, collect(c {.name, .*, k: 1}) AS cs "
    "UNWIND [x IN range(1, 3) WHERE x % 2 = 0 | x * 2] AS u "
    "CALL (a) { MATCH (a)-->(d) RETURN d LIMIT 1 } "
    "SET a.v = CASE WHEN n > 1 THEN 'many' ELSE 'one' END, a:Seen "
    "MERGE (a)-[:T]->(e:E {id: reduce(s = 0, i IN [1, 2] | s + i)}) ON CREATE SET e.n = 1 "
    "RETURN DISTINCT a.v AS v, cs[0..2] AS first, u, $p.q, rank() OVER (ORDER BY u DESC) AS r "
    "ORDER BY v DESC NULLS LAST SKIP 1 LIMIT 10 "
    "UNION ALL RETURN 1 AS v, 2 AS first, 3 AS u, 4 AS `$p.q`, 5 AS r";

TEST(CypherTree, DeepCopyIsEqualAndIndependent) {
  const CypherQuery original = parse_query(kRichQuery);
  CypherQuery copy = original;
  EXPECT_EQ(copy, original);
  EXPECT_EQ(debug_text(copy), debug_text(original));

  // Changing the copy deep inside leaves the original alone.
  auto& nested = *copy.clauses.back().as<Clause::Union>()->clause.query;
  nested.optimizer_tags.push_back("tag");
  copy.clauses[0].as<Clause::Match>()->clause.patterns[0].elements[1].edge()->needs_path_info = false;
  EXPECT_NE(copy, original);
  EXPECT_NE(debug_text(copy), debug_text(original));
  EXPECT_TRUE(original.clauses.back().as<Clause::Union>()->clause.query->optimizer_tags.empty());
  EXPECT_TRUE(original.clauses[0].as<Clause::Match>()->clause.patterns[0].elements[1].edge()->needs_path_info);
}

TEST(CypherTree, SubqueryMemoStampsStayWithTheNode) {
  // The memo names a subquery's record by the stamp the node carries: a copy, a node assigned
  // to or moved to is another node and starts blank; the stamp never changes equality or text.
  const CypherQuery parsed = parse_query("RETURN COUNT { MATCH (a)-->(b) } AS c");
  const auto& item = parsed.clauses.back().as<Clause::Return>()->clause.items.at(0);
  const auto* count = item.expression.as<Expression::CountSubquery>();
  ASSERT_NE(count, nullptr);
  count->memo_stamp.store(42);
  Expression::CountSubquery copy = *count;
  EXPECT_EQ(copy.memo_stamp.load(), 0U);
  EXPECT_EQ(copy, *count);
  EXPECT_EQ(debug_text(Expression(copy)), debug_text(item.expression));
  copy.memo_stamp.store(7);
  copy = *count;
  EXPECT_EQ(copy.memo_stamp.load(), 0U);
  copy.memo_stamp.store(7);
  Expression::CountSubquery moved = std::move(copy);
  EXPECT_EQ(moved.memo_stamp.load(), 0U);
  EXPECT_EQ(count->memo_stamp.load(), 42U);
}

TEST(CypherTree, DebugTextIsDeterministicAndCoversFields) {
  // Parsing twice gives the same text; property maps print in key order whatever the
  // written order.
  EXPECT_EQ(debug_text(parse_query(kRichQuery)), debug_text(parse_query(kRichQuery)));
  EXPECT_EQ(debug_text(parse_query("MATCH (n {b: 1, a: 2}) RETURN n").clauses[0]),
            debug_text(parse_query("MATCH (n {a: 2, b: 1}) RETURN n").clauses[0]));

  EXPECT_EQ(debug_text(parse_query("RETURN 1")),
            "CypherQuery { clauses: [Return(ReturnClause { items: [ReturnItem { expression: "
            "Literal(Int64(1)), alias: None }], distinct: false, having: None, lazy_eligible: "
            "false, group_limit_hint: None })], explain: false, profile: false, output_format: "
            "Default, optimizer_tags: [] }");

  // The expression IsNull boxes its operand; the predicate IsNull holds it directly.
  EXPECT_EQ(debug_text(testing::parse_expr("x IS NULL")), "IsNull(Variable(\"x\"))");
  CypherQuery w = parse_query("MATCH (n) WHERE x IS NULL RETURN n");
  EXPECT_EQ(debug_text(w.clauses[1]),
            "Where(WhereClause { predicate: IsNull(Variable(\"x\")) })");

  // No property block is different from an empty one.
  EXPECT_NE(parse_query("MATCH (n) RETURN n"), parse_query("MATCH (n {}) RETURN n"));

  // Planner-only records print every field too.
  std::vector<Clause> fused;
  fused.push_back(Clause::FusedCountAnchoredEdges{7, CreateDirection::Incoming,
                                                  std::vector<std::string>{"R"}, "c"});
  fused.push_back(Clause::FusedOrderByTopK{
      ReturnClause{}, {FusedSortKey{1, Expression::Variable{"x"}, false, true}}, 5});
  fused.push_back(Clause::SpatialJoin{"a", "b", "Area", "Place", ProbeKind::Centroid, std::nullopt});
  EdgePattern e;
  e.edge_filter = RelEdgeFilter{
      EdgeFilterPredicate::And{{EdgeFilterPredicate::StartNodeIs{3},
                                EdgeFilterPredicate::Property{"w", EdgeFilterPredicate::Op::Ge,
                                                              Value::float64(0.5)}}},
      EdgeAnchor::Target};
  EXPECT_EQ(debug_text(fused),
            "[FusedCountAnchoredEdges { anchor_idx: 7, anchor_direction: Incoming, "
            "edge_types: Some([\"R\"]), alias: \"c\" }, FusedOrderByTopK { return_clause: "
            "ReturnClause { items: [], distinct: false, having: None, lazy_eligible: false, "
            "group_limit_hint: None }, sort_keys: [FusedSortKey { expression: Variable(\"x\"), "
            "ascending: false, nulls: Last, return_item: Some(1) }], limit: 5, row_weight: None }, SpatialJoin { "
            "container_var: \"a\", probe_var: \"b\", container_type: \"Area\", probe_type: "
            "\"Place\", probe_kind: Centroid, remainder: None }]");
  EXPECT_EQ(debug_text(e.edge_filter->predicate),
            "And([StartNodeIs(NodeIndex(3)), Property { prop: \"w\", op: Ge, value: Float64(0.5) }])");
  EXPECT_EQ(clause_kind_name(fused[2]), "SpatialJoin");
}

TEST(CypherTree, MembershipSetsKeepTheWrittenList) {
  // The list is kept as written (its order shows in the statement tree), so two lists with the
  // same members in another order are different trees; membership uses Cypher equality.
  MembershipSet a({Value::int64(2), Value::int64(1), Value::int64(2)});
  MembershipSet b({Value::int64(1), Value::int64(2)});
  EXPECT_NE(a, b);
  EXPECT_EQ(b, MembershipSet({Value::int64(1), Value::int64(2)}));
  EXPECT_TRUE(a.contains(Value::int64(1)));
  EXPECT_TRUE(a.contains(Value::float64(1.0)));
  EXPECT_FALSE(a.contains(Value::int64(3)));
  Predicate p = Predicate::InLiteralSet{Expression::Variable{"x"}, b};
  EXPECT_EQ(debug_text(p),
            "InLiteralSet { expr: Variable(\"x\"), values: MembershipSet { values: [Int64(1), "
            "Int64(2)], has_null: false, index: None } }");
}

}  // namespace
}  // namespace tovlex::cypher
