/*
 * Checks that the parts of a parsed expression or predicate that need no row are replaced by their
 * values before execution, and that the rest of the tree stays as written. The tests parse a text,
 * fold it with an executor that holds the parameters, and compare the result with a tree built by
 * hand or parsed from another text. Parts whose evaluation fails must survive folding, so that the
 * error appears when a row is evaluated. Further tests cover IN lists that become sets,
 * comparisons that stay undecided, and very deep trees.
 */
#include "engine/languages/cypher/executor/expression/constant_folding.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval_test_support.h"
#include "engine/languages/cypher/ast/ast_debug.h"

namespace tovlex::cypher {
namespace {

using eval_test::parse_expr;
using eval_test::parse_pred;

Expression lit(Value v) { return Expression::Literal{std::move(v)}; }
Expression var(const char* name) { return Expression::Variable{name}; }

// Holds the graph and parameters that the executors are built from. GoogleTest constructs the
// fixture anew for each test, so changes to params do not carry over.
class ConstantFoldingTest : public ::testing::Test {
 protected:
  // No parameter called absent is set here; the tests use $absent as a part that is constant but
  // fails to evaluate. The value of text looks like a list but is a string, which matters for IN.
  ConstantFoldingTest() {
    std::vector<Value> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(Value::int64(i));
    params["ids"] = Value::list(std::move(ids));
    params["text"] = Value::string("[1, 2]");
    params["two"] = Value::int64(2);
  }

  Expression fold(std::string_view text) {
    CypherExecutor exec(social.graph, params);
    return fold_constant_expression(exec, parse_expr(text));
  }
  // Returns a usable predicate even when folding gives none: the failure is recorded, and the
  // placeholder lets the calling test go on. ASSERT cannot be used here, since it returns without
  // a value.
  Predicate fold_pred(std::string_view text) {
    CypherExecutor exec(social.graph, params);
    std::optional<Predicate> p = fold_constant_predicate(exec, parse_pred(text));
    EXPECT_TRUE(p.has_value()) << text;
    return p ? std::move(*p) : Predicate::IsNull{lit(Value::null())};
  }

  testing::SocialGraph social;
  ParamMap params;
};

// Row independence is judged from the shape of the tree, without evaluating: $p counts as
// independent although the fixture sets no such parameter. Function names are matched without
// regard to case, so RAND() is refused like rand().
TEST_F(ConstantFoldingTest, RowIndependence) {
  struct Case {
    const char* text;
    bool want;
  };
  // Some refused rows contain nothing but constants, such as {a: 1} and [1, 2][0]: the test is
  // about the kind of node, not just about variables.
  const std::vector<Case> cases = {
      {"1", true},
      {"$p", true},
      {"1 + $p * 2", true},
      {"-(1)", true},
      {"[1, $p, 'a' + 'b']", true},
      {"[]", true},
      {"toUpper('a')", true},
      {"ToUpper(toLower($p))", true},
      {"rand()", false},
      {"RAND()", false},
      {"randomUUID()", false},
      {"count(1)", false},
      {"Sum(1)", false},
      {"n.x", false},
      {"x", false},
      {"1 + x", false},
      {"toUpper(x)", false},
      {"{a: 1}", false},
      {"CASE WHEN true THEN 1 END", false},
      {"[x IN [1] | x]", false},
      {"[1, 2][0]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_row_independent(parse_expr(c.text)), c.want) << c.text;
}

// Folding judges row independence as it folds: exactly the row-independent expressions that
// evaluate become literals, whatever their depth.
TEST_F(ConstantFoldingTest, ExactlyTheRowIndependentOnesThatEvaluateBecomeLiterals) {
  CypherExecutor exec(social.graph, params);
  for (const char* text : {"1", "$two", "$absent", "1 + $two * 2", "1 + $absent", "-(1)", "-(x)",
                           "[1, $two, 'a' + 'b']", "[1, x]", "[]", "toUpper('a')", "toUpper(x)",
                           "ToUpper(toLower('A'))", "rand()", "1 + rand()", "count(1)", "1 + count(1)",
                           "n.x", "1 + x", "{a: 1}", "CASE WHEN true THEN 1 END", "[1, 2][0]",
                           "1 / 0", "1 + 1 / 0", "size([1, 1 / 0])", "toString(1 + 1) + 'a'"}) {
    const Expression e = parse_expr(text);
    // Tracks the second condition separately, because each one can hold alone. 1 / 0 is row
    // independent but fails; 1 + x evaluates, to null on this empty row, but depends on a row.
    bool evaluates = true;
    try {
      (void)exec.evaluate_expression(e, ResultRow());
    } catch (const EngineError&) {
      evaluates = false;
    }
    // Compares two independent answers: what folding produced, and what the shape test and a
    // direct evaluation predict. A mismatch in either direction fails.
    EXPECT_EQ(fold(text).is<Expression::Literal>(), is_row_independent(e) && evaluates) << text;
  }
}

TEST_F(ConstantFoldingTest, ConstantPartsBecomeLiterals) {
  struct Case {
    const char* text;
    Expression want;
  };
  // The expected trees show how far folding reaches: in n.age + (1 + 1) the addition stays because
  // its left side reads the row, while its right side becomes 2.
  const std::vector<Case> cases = {
      {"20 + 1", lit(Value::int64(21))},
      {"$two * 3", lit(Value::int64(6))},
      {"toUpper('ab')", lit(Value::string("AB"))},
      {"n.age + (1 + 1)",
       Expression::Add{Expression(Expression::PropertyAccess{"n", "age"}), lit(Value::int64(2))}},
      {"[1 + 1, x]", Expression::ListLiteral{{lit(Value::int64(2)), var("x")}}},
      {"toUpper(x + ('a' + 'b'))",
       Expression::FunctionCall{
           "toUpper", {Expression::Add{var("x"), lit(Value::string("ab"))}}, false}},
      {"x[1 + 1]", Expression::IndexAccess{var("x"), lit(Value::int64(2))}},
  };
  for (const Case& c : cases) {
    // Folded a second time just for the message, which prints the tree that came out.
    EXPECT_EQ(fold(c.text), c.want) << c.text << "\n got " << debug_text(fold(c.text));
  }
}

TEST_F(ConstantFoldingTest, SomeKindsAreKeptAsWritten) {
  // Random draws, aggregates, map literals and CASE stay per row, even over constants.
  for (const char* text : {"rand()", "{a: 1 + 1}", "CASE 1 WHEN 1 THEN 1 + 1 END",
                           "[x IN [1 + 1] | x]", "x {.a, b: 1 + 1}"}) {
    // Comparing with the freshly parsed text proves that constants nested inside these kinds, such
    // as 1 + 1 in a map, are left alone too.
    EXPECT_EQ(fold(text), parse_expr(text)) << text;
  }
  // An aggregate call itself is never evaluated at fold time; its arguments are folded.
  EXPECT_EQ(fold("count(1 + 1)"), parse_expr("count(2)"));
}

TEST_F(ConstantFoldingTest, FailingConstantPartsStayForRunTime) {
  EXPECT_EQ(fold("$absent + 1"), parse_expr("$absent + 1"));
  EXPECT_EQ(fold("1 / 0"), parse_expr("1 / 0"));
  // Only the failing operand stays; the folded tree still fails per row with the same text.
  const Expression folded = fold("x + ($absent * (2 + 3))");
  // The operand is kept whole: because $absent fails, even the inner 2 + 3 is not reduced to 5.
  EXPECT_EQ(folded, parse_expr("x + ($absent * (2 + 3))"));
  CypherExecutor exec(social.graph, params);
  ResultRow row;
  // With x bound, the missing parameter is the one thing left that can fail.
  row.bind_value("x", Value::int64(1));
  EXPECT_EQ(eval_test::failure_of([&] { exec.evaluate_expression(folded, row); }),
            "Missing parameter: $absent");
}

// With x = 5 and $two = 2 the three texts give 5 * 4 + 3 = 23, 5 + 2 = 7 and '5-2', so each mixes
// a folded part with one that reads the row.
TEST_F(ConstantFoldingTest, FoldedTreesAnswerLikeTheOriginal) {
  CypherExecutor exec(social.graph, params);
  ResultRow row;
  row.bind_value("x", Value::int64(5));
  for (const char* text : {"x * (2 + $two) - -(3)", "[x, 1 + 1][0] + size([1, 2])",
                           "toString(x) + ('-' + toString($two))"}) {
    const Expression original = parse_expr(text);
    EXPECT_EQ(exec.evaluate_expression(fold_constant_expression(exec, original), row),
              exec.evaluate_expression(original, row))
        << text;
  }
}

// Folding works on the operands and stops at the comparison: 1 = 1 stays a Comparison node and
// does not turn into a truth value.
TEST_F(ConstantFoldingTest, ComparisonsAreNeverDecided) {
  const Predicate p = fold_pred("1 = 1");
  // as<> gives null when the node is of another kind, so the pointer is asserted before it is
  // followed.
  const auto* cmp = p.as<Predicate::Comparison>();
  ASSERT_NE(cmp, nullptr);
  EXPECT_EQ(cmp->left, lit(Value::int64(1)));
  const Predicate q = fold_pred("n.age > 20 + 1 AND NOT n.x = rand()");
  const auto* both = q.as<Predicate::And>();
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->left->as<Predicate::Comparison>()->right, lit(Value::int64(21)));
  const auto* negated = both->right->as<Predicate::Not>();
  ASSERT_NE(negated, nullptr);
  // Folding goes through AND and NOT down to the operands, and the random call is still a call
  // there.
  EXPECT_TRUE(negated->operand->as<Predicate::Comparison>()->right.is<Expression::FunctionCall>());
}

TEST_F(ConstantFoldingTest, ConstantInListsBecomeMembershipSets) {
  {
    const Predicate p = fold_pred("n.x IN [1, 2, 1 + 2]");
    const auto* set = p.as<Predicate::InLiteralSet>();
    ASSERT_NE(set, nullptr) << debug_text(p);
    // The members keep the order of the list, and 1 + 2 is folded to 3 before the set is built.
    EXPECT_EQ(set->values.values(),
              (std::vector<Value>{Value::int64(1), Value::int64(2), Value::int64(3)}));
  }
  {
    const Predicate p = fold_pred("n.x IN [1, 2, n.y]");
    const auto* in = p.as<Predicate::In>();
    ASSERT_NE(in, nullptr) << debug_text(p);
    // One member that reads the row, n.y, keeps the whole list out of the set form, constants
    // included.
    EXPECT_EQ(in->list.size(), 3u);
  }
  {
    const Predicate p = fold_pred("n.x IN $ids");
    const auto* set = p.as<Predicate::InLiteralSet>();
    ASSERT_NE(set, nullptr) << debug_text(p);
    EXPECT_EQ(set->values.values().size(), 20u);
  }
  {
    // A text is not a list: it stays to be coerced per row.
    const Predicate p = fold_pred("n.x IN $text");
    const auto* in = p.as<Predicate::InExpression>();
    ASSERT_NE(in, nullptr) << debug_text(p);
    // The parameter itself is still replaced by its value; what stays open is how that text is
    // read as a list.
    EXPECT_EQ(in->list_expr, lit(Value::string("[1, 2]")));
  }
  {
    // A missing parameter stays in the tree.
    const Predicate p = fold_pred("n.x IN $absent");
    EXPECT_TRUE(p.is<Predicate::InExpression>()) << debug_text(p);
  }
}

TEST_F(ConstantFoldingTest, InputIsLeftUntouched) {
  CypherExecutor exec(social.graph, params);
  const Expression original = parse_expr("[1 + 1, x]");
  // Taken before folding, so a change made in place to the original would show up as a difference.
  const Expression copy = original;
  (void)fold_constant_expression(exec, original);
  EXPECT_EQ(original, copy);
}

TEST_F(ConstantFoldingTest, DeepTreesFoldWithoutOverflow) {
  CypherExecutor exec(social.graph, params);
  Expression e = var("x");
  // Builds ((x + 1) + 1) + ... with x at the very bottom. No addition has two constant sides, so
  // nothing can be folded at any depth.
  for (int i = 0; i < 5000; ++i) e = Expression::Add{Box<Expression>(std::move(e)), lit(Value::int64(1))};
  const Expression folded = fold_constant_expression(exec, e);
  EXPECT_EQ(folded, e);
}

// A deep tree is judged and folded in one walk: 1 + 1 + ... + 1 of 20,000 terms becomes its sum,
// and a failing leaf at the bottom leaves the whole tree as written, to fail per row.
TEST_F(ConstantFoldingTest, DeepConstantTreesFoldToTheirValue) {
  CypherExecutor exec(social.graph, params);
  constexpr int kTerms = 20000;
  // The sum starts as one term and the loop adds kTerms - 1 more, which gives exactly 20,000.
  Expression sum = lit(Value::int64(1));
  // Placed at the bottom, so the failure has to travel up through 19,999 multiplications.
  Expression failing = Expression::Divide{Box<Expression>(lit(Value::int64(1))), lit(Value::int64(0))};
  for (int i = 1; i < kTerms; ++i) {
    sum = Expression::Add{Box<Expression>(std::move(sum)), lit(Value::int64(1))};
    failing = Expression::Multiply{Box<Expression>(std::move(failing)), lit(Value::int64(2))};
  }
  EXPECT_EQ(fold_constant_expression(exec, sum), lit(Value::int64(kTerms)));
  EXPECT_EQ(fold_constant_expression(exec, failing), failing);
}

}  // namespace
}  // namespace tovlex::cypher
