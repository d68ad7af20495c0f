/*
 * Parses short RETURN items and checks whether expression_contains_aggregate finds an aggregate in
 * a place where it counts. The table covers function names first, then the positions inside larger
 * expressions.
 */
#include "engine/languages/cypher/ast/aggregate_detection.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/languages/cypher/parser/parser.h"

namespace tovlex::cypher::executor {
namespace {

// Puts RETURN in front of the text, so the first clause is a Return and can be dereferenced. The
// items are returned by value because the parsed query ends with this function.
std::vector<ReturnItem> return_items(std::string_view items) {
  CypherQuery q = parse_query("RETURN " + std::string(items));
  return q.clauses.at(0).as<Clause::Return>()->clause.items;
}

TEST(AggregateDetectionTest, ContainsAggregate) {
  struct Case {
    std::string_view expr;
    bool aggregates;
  };
  // Names match whole and in any case, so COUNT counts and counts does not. Position matters as
  // well: CASE is searched in its THEN and ELSE results but not in its operand or conditions, and
  // a list comprehension in its source and projection but not in its WHERE. Comparisons are
  // searched, while NOT, AND and IS NULL are not.
  const Case cases[] = {
      {"count(*)", true},
      {"COUNT(n)", true},
      {"tovlex.sum(n.x)", true},
      {"percentile_disc(n.x, 0.5)", true},
      {"var_samp(n.x)", true},
      {"counts(n.x)", false},
      {"stddev(n.x)", false},
      {"var(n.x)", false},
      {"first(n.x)", false},
      {"percentile(n.x)", false},
      {"n.x", false},
      // Places where an aggregate gives the item its value.
      {"n.x + sum(n.y)", true},
      {"-sum(n.y)", true},
      {"coalesce(max(n.y), 0)", true},
      {"[sum(n.y)]", true},
      {"{total: sum(n.y)}", true},
      {"n {.a, total: sum(n.b)}", true},
      {"n {.a, .*}", false},
      {"collect(n)[0]", true},
      {"xs[count(*)]", true},
      {"collect(n.x)[1..2]", true},
      {"xs[..count(*)]", true},
      {"collect(n)[0].name", true},
      {"[x IN collect(n) | x]", true},
      {"[x IN xs | x + sum(x)]", true},
      {"[x IN xs WHERE sum(x) > 0 | x]", false},
      {"CASE sum(x) WHEN 1 THEN 'a' END", false},
      {"CASE WHEN sum(x) > 1 THEN 1 END", false},
      {"CASE WHEN x > 1 THEN sum(y) END", true},
      {"CASE x WHEN 1 THEN 2 ELSE max(y) END", true},
      {"sum(x) > 3", true},
      {"x STARTS WITH min(y)", true},
      {"sum(x) IN [1, 2]", true},
      {"x IN [1, max(y)]", true},
      {"NOT (sum(x) > 3)", false},
      {"sum(x) > 3 AND true", false},
      {"sum(x) IS NULL", false},
      // Constructs that evaluate per element or per row never aggregate the group.
      {"any(x IN xs WHERE sum(x) > 0)", false},
      {"reduce(s = 0, x IN collect(y) | s + x)", false},
      {"COUNT { (n)-->() }", false},
      {"rank() OVER (ORDER BY n.x)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expression_contains_aggregate(return_items(c.expr).at(0).expression), c.aggregates)
        << c.expr;
  }
}

}  // namespace
}  // namespace tovlex::cypher::executor
