// When two argument expressions count as the same for the planner's vector_score fusions.
#include "engine/languages/cypher/ast/expression_shape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/languages/cypher/parser/parser.h"

namespace tovlex::cypher {
namespace {

// The single RETURN item of "RETURN {text}".
Expression expr(const std::string& text) {
  return parse_query("RETURN " + text).clauses.at(0).as<Clause::Return>()->clause.items.at(0).expression;
}

bool same(const std::string& a, const std::string& b) { return expression_shape_eq(expr(a), expr(b)); }

// Literals must agree in type as well as value, so 1 and 1.0 differ. Map entries are compared in
// written order, so swapping two keys is enough to break the match.
TEST(ExpressionShape, VariablesParametersAndLiteralsCompareByValue) {
  EXPECT_TRUE(same("n", "n"));
  EXPECT_TRUE(same("$q", "$q"));
  EXPECT_TRUE(same("'emb'", "'emb'"));
  EXPECT_TRUE(same("[1.5, $q, 'x']", "[1.5, $q, 'x']"));
  EXPECT_TRUE(same("{exact: true, metric: 'cosine'}", "{exact: true, metric: 'cosine'}"));

  EXPECT_FALSE(same("n", "m"));
  EXPECT_FALSE(same("n", "$n"));
  EXPECT_FALSE(same("1", "1.0"));
  EXPECT_FALSE(same("[1, 2]", "[1, 2, 3]"));
  EXPECT_FALSE(same("{a: 1, b: 2}", "{b: 2, a: 1}"));

  // NaN is unequal to itself under ordinary floating-point comparison, so this passes only if
  // literals are compared in another way.
  const Expression nan = Expression::Literal{Value::float64(std::nan(""))};
  EXPECT_TRUE(expression_shape_eq(nan, nan));
}

// Calls and arithmetic are refused by kind, even when constant like 1 + 2. Lists and maps fail as
// soon as one element does.
TEST(ExpressionShape, RowDependentKindsNeverMatchEvenThemselves) {
  for (const char* text : {"n.embedding", "toLower('x')", "1 + 2", "[n.a]", "{k: n.a}"}) {
    const Expression e = expr(text);
    EXPECT_FALSE(expression_shape_eq(e, e)) << text;
  }
}

}  // namespace
}  // namespace tovlex::cypher
