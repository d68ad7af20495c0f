// How conditions and expressions of a fused node scan compile into slot-reading trees: which
// parts read a slot, which fall back to the general evaluator, how slots are numbered and which
// trees count as cheap. That the trees answer as the general evaluator does is checked end to
// end in tests/python/test_cypher_aggregate_fusion.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../read_fixture.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/fused/fused_aggregates.h"
#include "engine/languages/cypher/executor/match_clause/scan_expressions.h"
#include "engine/languages/cypher/parser/parser.h"

namespace tovlex::cypher {
namespace {

// A small text form of a compiled tree: C(slot), K (constant), B(l,r), N(x), F (fallback), and
// for conditions And/Or/Xor/Not(...), Cmp(l,r), S<op>(slot), Null(x), NotNull(x), In(x), F.
std::string shape(const ScanExpr& e) {
  switch (e.kind) {
    case ScanExpr::Kind::Constant: return "K";
    case ScanExpr::Kind::Column: return "C" + std::to_string(e.slot);
    case ScanExpr::Kind::Binary: return "B(" + shape(*e.left) + "," + shape(*e.right) + ")";
    case ScanExpr::Kind::Negate: return "N(" + shape(*e.left) + ")";
    case ScanExpr::Kind::Fallback: return "F";
  }
  return "?";
}

std::string shape(const ScanPredicate& p) {
  using K = ScanPredicate::Kind;
  switch (p.kind) {
    case K::And: return "And(" + shape(*p.left) + "," + shape(*p.right) + ")";
    case K::Or: return "Or(" + shape(*p.left) + "," + shape(*p.right) + ")";
    case K::Xor: return "Xor(" + shape(*p.left) + "," + shape(*p.right) + ")";
    case K::Not: return "Not(" + shape(*p.left) + ")";
    case K::Compare:
      return "Cmp" + std::to_string(static_cast<int>(p.compare)) + "(" + shape(*p.lhs) + "," +
             shape(*p.rhs) + ")";
    case K::ColumnString:
      return "S" + std::to_string(static_cast<int>(p.string_op)) + "(" + std::to_string(p.slot) +
             ":" + std::string(p.text.as_str()) + ")";
    case K::IsNull: return "Null(" + shape(*p.lhs) + ")";
    case K::IsNotNull: return "NotNull(" + shape(*p.lhs) + ")";
    case K::InSet: return "In(" + shape(*p.lhs) + ")";
    case K::Fallback: return "F";
  }
  return "?";
}

struct Compiled {
  CypherQuery query;
  std::string text;
  std::vector<std::string> slots;
  bool cheap = false;
};

// Compiles the WHERE of `MATCH (n) WHERE <where> RETURN <ret>` or the RETURN's first item.
Compiled compile_where(const std::string& where, bool columnar = true) {
  Compiled c{parse_query("MATCH (n) WHERE " + where + " RETURN n"), "", {}, false};
  ScanCompiler compiler{{}, "n", columnar};
  const Predicate& pred = c.query.clauses[1].as<Clause::Where>()->clause.predicate;
  ScanPredicate p = compile_scan_predicate(compiler, pred);
  c.text = shape(p);
  c.slots = compiler.slots;
  c.cheap = scan_predicate_is_cheap(p);
  return c;
}

Compiled compile_item(const std::string& item, bool columnar = true) {
  Compiled c{parse_query("MATCH (n), (m) RETURN " + item), "", {}, false};
  ScanCompiler compiler{{}, "n", columnar};
  const Expression& e = c.query.clauses[1].as<Clause::Return>()->clause.items.front().expression;
  ScanExpr x = compile_scan_expression(compiler, e);
  c.text = shape(x);
  c.slots = compiler.slots;
  c.cheap = scan_expression_is_cheap(x);
  return c;
}

struct ItemCase {
  const char* item;
  const char* shape;
  std::vector<std::string> slots;
  bool cheap;
};

class ScanItemCompilation : public ::testing::TestWithParam<ItemCase> {};

TEST_P(ScanItemCompilation, ReadsSlotsWhereItCanAndFallsBackElsewhere) {
  const ItemCase& c = GetParam();
  const Compiled got = compile_item(c.item);
  EXPECT_EQ(got.text, c.shape) << c.item;
  EXPECT_EQ(got.slots, c.slots) << c.item;
  EXPECT_EQ(got.cheap, c.cheap) << c.item;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanItemCompilation,
    ::testing::Values(
        ItemCase{"n.a + n.a * 2", "B(C0,B(C0,K))", {"a"}, true},
        ItemCase{"n.b + n.a", "B(C0,C1)", {"b", "a"}, true},
        ItemCase{"n.x + m.x", "B(C0,F)", {"x"}, false},
        ItemCase{"m.x + m.y", "F", {}, false},
        ItemCase{"-n.x", "N(C0)", {"x"}, true},
        ItemCase{"-size(n.x)", "F", {}, false},
        ItemCase{"n.name + '!'", "B(C0,K)", {"name"}, true},
        ItemCase{"$p", "F", {}, false},
        ItemCase{"toUpper(n.name)", "F", {}, false}));

struct WhereCase {
  const char* where;
  const char* shape;
  bool cheap;
};

class ScanWhereCompilation : public ::testing::TestWithParam<WhereCase> {};

TEST_P(ScanWhereCompilation, KeepsTheConditionShape) {
  const WhereCase& c = GetParam();
  const Compiled got = compile_where(c.where);
  EXPECT_EQ(got.text, c.shape) << c.where;
  EXPECT_EQ(got.cheap, c.cheap) << c.where;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanWhereCompilation,
    ::testing::Values(
        // A string literal against a slot reads the column; the literal on the left mirrors.
        WhereCase{"n.name = 'x'", "S0(0:x)", true},
        WhereCase{"'x' < n.name", "S4(0:x)", true},
        WhereCase{"n.age > 3", "Cmp4(C0,K)", true},
        WhereCase{"n.name =~ 'a.*'", "Cmp6(C0,K)", true},
        WhereCase{"n.name STARTS WITH 'a'", "S6(0:a)", true},
        WhereCase{"n.name ENDS WITH 'a'", "S7(0:a)", true},
        WhereCase{"n.name CONTAINS 'a'", "S8(0:a)", true},
        WhereCase{"n.name STARTS WITH $p", "F", false},
        WhereCase{"NOT (n.a = 'x')", "Not(S0(0:x))", true},
        WhereCase{"n.a > 1 AND n.b IS NULL", "And(Cmp4(C0,K),Null(C1))", true},
        WhereCase{"n.a > 1 OR m.b > 2", "Or(Cmp4(C0,K),Cmp4(F,K))", false},
        // A list of expressions (not yet a literal set) goes to the general evaluator.
        WhereCase{"n.a IN [1, 2, 3]", "F", false},
        WhereCase{"exists((n)-->())", "F", false},
        WhereCase{"NOT exists((n)-->())", "Not(F)", false}));

TEST(ScanCompilation, WithoutColumnsEveryTreeIsOneFallback) {
  for (const char* item : {"n.a + 1", "-n.x", "n.name"}) {
    const Compiled got = compile_item(item, false);
    EXPECT_EQ(got.text, "F") << item;
    EXPECT_TRUE(got.slots.empty());
    EXPECT_FALSE(got.cheap);
  }
  const Compiled where = compile_where("n.a > 1 AND n.name = 'x'", false);
  EXPECT_EQ(where.text, "F");
  EXPECT_FALSE(where.cheap);
}

// A slot reads what n.<name> reads for a bound node: ids and titles through the type's aliases
// (also from a columnar record that keeps none itself), stored properties before the names every
// node answers (`name` as the title, `type`, `label` and `node_type` as the type name), Null for
// anything else and for an index that holds no node.
TEST(ScanContext, SlotsReadWhatThePropertyAccessReads) {
  read_fixture::ReadGraph f;
  CypherExecutor exec(f.g, ParamMap{});
  const std::vector<std::string> names = {"person_id", "full_name", "id",  "title",     "name",
                                          "type",      "label",     "age", "node_type", "pop",
                                          "hidden",    "missing",   ""};
  ScanContext context(names);
  // The node types in turn, and back, so the slots are resolved again for each change of type.
  for (std::uint32_t v : {f.ann, f.bee, f.pet, f.oslo, f.untitled_city, f.anon, f.depot, f.ann}) {
    const std::optional<NodeView> view = context.fetch(f.g, v);
    ASSERT_TRUE(view.has_value()) << v;
    ResultRow row;
    row.bind_node("n", v);
    for (std::uint32_t slot = 0; slot < names.size(); ++slot) {
      EXPECT_EQ(context.column_value(slot, *view),
                exec.evaluate_property_access("n", names[slot], row))
          << "node " << v << " name '" << names[slot] << "'";
    }
  }
  EXPECT_FALSE(context.fetch(f.g, f.deleted_node).has_value());
  EXPECT_FALSE(context.fetch(f.g, 100000).has_value());
}

TEST(CountSubstitution, PutsCountsInPlaceThroughTheCarryingKinds) {
  CypherQuery q = parse_query(
      "MATCH (p) OPTIONAL MATCH (p)-->(c) RETURN p, count(c) * 2 + 1, [count(c), count(*)], "
      "{a: count(*)}, CASE WHEN p.x > 0 THEN count(c) ELSE -count(*) END, size(count(c))");
  const auto& items = q.clauses[2].as<Clause::Return>()->clause.items;
  auto sub = [&](std::size_t i) {
    return substitute_count_calls(items[i].expression, 7, 3);
  };
  const Expression arithmetic = sub(1);
  const auto* add = arithmetic.as<Expression::Add>();
  ASSERT_NE(add, nullptr);
  const auto* mul = add->left->as<Expression::Multiply>();
  ASSERT_NE(mul, nullptr);
  EXPECT_EQ(mul->left->as<Expression::Literal>()->value, Value::int64(3));

  const Expression list = sub(2);
  const auto& listed = list.as<Expression::ListLiteral>()->items;
  EXPECT_EQ(listed[0].as<Expression::Literal>()->value, Value::int64(3));
  EXPECT_EQ(listed[1].as<Expression::Literal>()->value, Value::int64(7));

  const Expression map = sub(3);
  EXPECT_EQ(map.as<Expression::MapLiteral>()->entries[0].value.as<Expression::Literal>()->value,
            Value::int64(7));

  const Expression cased = sub(4);
  const auto* c = cased.as<Expression::Case>();
  EXPECT_EQ(c->when_clauses[0].result.as<Expression::Literal>()->value, Value::int64(3));
  EXPECT_TRUE((*c->else_expr)->as<Expression::Negate>()->operand->is<Expression::Literal>());

  // Inside a function call the count stays as it is.
  const Expression call = sub(5);
  EXPECT_TRUE(call.as<Expression::FunctionCall>()->args[0].is<Expression::FunctionCall>());
}

}  // namespace
}  // namespace tovlex::cypher
