/*
 * Checks which parsed expressions count as aggregating, and how finished rows gain extra aggregate
 * keys or take over bindings from another row. Expressions come from query text: return_items puts
 * RETURN in front, parses the result and hands back its items, so the tests see the form that the
 * parser gives. The row tests build both the input and the wanted row with the same bind calls and
 * then compare whole rows.
 */
#include "engine/languages/cypher/executor/aggregate_detection.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/languages/cypher/parser/parser.h"

namespace tovlex::cypher::executor {
namespace aggregate_detection_test {

// The items are copied out because the parsed query that owns them ends with this call.
std::vector<ReturnItem> return_items(std::string_view items) {
  CypherQuery q = parse_query("RETURN " + std::string(items));
  return q.clauses.at(0).as<Clause::Return>()->clause.items;
}

TEST(AggregateDetectionTest, ContainsAggregate) {
  struct Case {
    std::string_view expr;
    bool aggregates;
  };
  // A name must match as a whole, in either case and with or without the tovlex. prefix, so counts
  // and stddev do not pass. Position matters too: CASE looks at its THEN and ELSE results but not
  // at its conditions, and a list comprehension at its source and projection but not at its WHERE.
  // A comparison such as sum(x) > 3 passes, while the same test under NOT, AND or IS NULL does
  // not.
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
    // Commas inside calls or brackets do not split an item, so each text parses to a first item
    // holding the whole expression.
    EXPECT_EQ(expression_contains_aggregate(return_items(c.expr).at(0).expression), c.aggregates)
        << c.expr;
  }
}

ResultRow row_with(std::vector<std::pair<std::string, Value>> values) {
  ResultRow row;
  for (auto& [name, value] : values) row.bind_value(name, value);
  return row;
}

TEST(AggregateDetectionTest, AggregateTextKeys) {
  // With the rows below only count(*) AS c can gain a key: n.k and n.y hold no aggregate, sum(n.x)
  // has no alias, and the alias of max(n.x) is already its text.
  const std::vector<ReturnItem> items =
      return_items("n.k AS k, count(*) AS c, sum(n.x), max(n.x) AS `max(n.x)`, n.y AS y");
  std::vector<ResultRow> rows;
  rows.push_back(row_with({{"k", Value::int64(1)}, {"c", Value::int64(3)}}));
  // Already holds the text: left alone.
  rows.push_back(row_with({{"c", Value::int64(4)}, {"count(*)", Value::int64(9)}}));
  // Lacks the alias: left alone.
  rows.push_back(row_with({{"k", Value::int64(2)}}));
  // A row without bindings must stay empty rather than gain a null under count(*).
  rows.push_back(ResultRow{});

  add_aggregate_text_keys(rows, items);

  EXPECT_EQ(rows[0], row_with({{"k", Value::int64(1)},
                               {"c", Value::int64(3)},
                               {"count(*)", Value::int64(3)}}));
  EXPECT_EQ(rows[1], row_with({{"c", Value::int64(4)}, {"count(*)", Value::int64(9)}}));
  EXPECT_EQ(rows[2], row_with({{"k", Value::int64(2)}}));
  EXPECT_EQ(rows[3], ResultRow{});
}

TEST(AggregateDetectionTest, CopyNamedBindings) {
  PathBinding path;
  path.steps = {PathStep{InternedKey{}, 5, 7}};
  path.hops = 1;
  path.start = 4;
  const EdgeBinding edge{std::nullopt, 1, 2, 3};

  ResultRow source;
  source.bind_node("a", 10);
  source.bind_edge("r", edge);
  source.bind_path("p", path);
  // One name bound as a node and as an edge: both bindings must arrive, since each kind is copied
  // separately.
  source.bind_node("x", 11);
  source.bind_edge("x", EdgeBinding{std::nullopt, 8, 9, 6});
  source.bind_value("v", Value::int64(1));
  source.bind_node("skipped", 12);

  ResultRow target;
  target.bind_node("b", 20);
  // Bound second on purpose, so that a replacement in place can be told by its slot.
  target.bind_node("a", 21);
  target.bind_value("v", Value::int64(2));

  // "missing" is bound in neither row and must be passed over without failing or adding anything.
  const std::set<std::string> names = {"a", "missing", "p", "r", "v", "x"};
  copy_named_bindings(names, source, target);

  ResultRow want;
  want.bind_node("b", 20);
  want.bind_node("a", 10);  // replaced in place
  want.bind_node("x", 11);
  want.bind_edge("r", edge);
  want.bind_edge("x", EdgeBinding{std::nullopt, 8, 9, 6});
  want.bind_path("p", path);
  want.bind_value("v", Value::int64(2));  // projected values are not carried
  EXPECT_EQ(target, want);
  // b keeps slot 0 and a stays in slot 1, ahead of the newly added x.
  EXPECT_EQ(target.nodes[1].name, "a");
}

}  // namespace
}  // namespace tovlex::cypher::executor
