/*
 * Parses each expression as the single item of a RETURN and compares its rendered text with the
 * expected form.
 */
#include "engine/languages/cypher/ast/expression_text.h"

#include <gtest/gtest.h>

#include "engine/languages/cypher/parser/parser.h"

namespace tovlex::cypher {
namespace {

TEST(CypherExpressionText, Forms) {
  struct Case {
    const char* expr;
    const char* text;
  };
  // The text is meant for display and does not always parse back to the same expression. Strings
  // lose their quotes, so 's' and the variable s read alike, and predicates, CASE and subqueries
  // shrink to a fixed placeholder. Whole floats keep their .0, which tells 3.0 from 3.
  const Case cases[] = {
      {"n.name", "n.name"},
      {"3.0", "3.0"},
      {"2.5", "2.5"},
      {"'s'", "s"},
      {"null", "null"},
      {"true", "true"},
      {"count(DISTINCT n.x)", "count(DISTINCT n.x)"},
      {"a + b * -c", "a + b * -c"},
      {"a || b", "a || b"},
      {"[1, 'a']", "[1, a]"},
      {"$p", "$p"},
      {"l[1..]", "l[1..]"},
      {"l[0]", "l[0]"},
      {"n {.a, .*, k: 1}", "n {.a, .*, k: 1}"},
      {"{a: 1, b: x.y}", "{a: 1, b: x.y}"},
      {"x IS NOT NULL", "x IS NOT NULL"},
      {"a <> b", "a <> b"},
      {"a STARTS WITH 'x'", "a STARTS WITH x"},
      {"n:Person", "n:Person"},
      {"a AND b", "predicate(...)"},
      {"CASE WHEN a THEN 1 END", "CASE"},
      {"[x IN l WHERE x > 1 | x * 2]", "[x IN l WHERE ... | x * 2]"},
      {"any(x IN l WHERE x > 1)", "any(x IN l WHERE ...)"},
      {"reduce(s = 0, x IN l | s + x)", "reduce(s = ..., x IN l | ...)"},
      {"rank() OVER (PARTITION BY a ORDER BY b DESC, c)", "rank() OVER (PARTITION BY a ORDER BY b DESC, c)"},
      {"COUNT { (n)-->() }", "count{...}"},
      {"f(x).y", "f(x).y"},
  };
  for (const auto& c : cases) {
    // The query needs a name because the expression below is reached through it.
    CypherQuery q = parse_query(std::string("RETURN ") + c.expr);
    EXPECT_EQ(expression_to_text(q.clauses[0].as<Clause::Return>()->clause.items[0].expression),
              c.text)
        << c.expr;
  }
}

}  // namespace
}  // namespace tovlex::cypher
