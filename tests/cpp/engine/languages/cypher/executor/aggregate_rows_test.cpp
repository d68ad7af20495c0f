/*
 * Checks two helpers that finish rows around an aggregation: one makes an aliased aggregate's
 * value readable under the aggregate's own text as well, the other carries chosen node, edge and
 * path bindings from one row to another. Both change their target in place, so each test prepares
 * the rows, makes a single call and compares the outcome with rows built by hand.
 */
#include "engine/languages/cypher/executor/aggregate_rows.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/languages/cypher/parser/parser.h"

namespace tovlex::cypher::executor {
namespace aggregate_detection_test {

// Going through the parser gives each item the expression and alias that a real query would have.
std::vector<ReturnItem> return_items(std::string_view items) {
  CypherQuery q = parse_query("RETURN " + std::string(items));
  return q.clauses.at(0).as<Clause::Return>()->clause.items;
}

ResultRow row_with(std::vector<std::pair<std::string, Value>> values) {
  ResultRow row;
  for (auto& [name, value] : values) row.bind_value(name, value);
  return row;
}

TEST(AggregateDetectionTest, AggregateTextKeys) {
  const std::vector<ReturnItem> items =
      return_items("n.k AS k, count(*) AS c, sum(n.x), max(n.x) AS `max(n.x)`, n.y AS y");
  std::vector<ResultRow> rows;
  rows.push_back(row_with({{"k", Value::int64(1)}, {"c", Value::int64(3)}}));
  // Already holds the text: left alone.
  rows.push_back(row_with({{"c", Value::int64(4)}, {"count(*)", Value::int64(9)}}));
  // Lacks the alias: left alone.
  rows.push_back(row_with({{"k", Value::int64(2)}}));
  rows.push_back(ResultRow{});

  // The alias is where the value is read: c = 3 in the first row is stored again as count(*) = 3,
  // while k, a plain column, is not mirrored.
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
  source.bind_node("x", 11);
  source.bind_edge("x", EdgeBinding{std::nullopt, 8, 9, 6});
  source.bind_value("v", Value::int64(1));
  // Bound in the source but absent from the names, so it must not reach the target.
  source.bind_node("skipped", 12);

  ResultRow target;
  target.bind_node("b", 20);
  target.bind_node("a", 21);
  // Differs from the source's 1, so a projected value carried over by mistake would show.
  target.bind_value("v", Value::int64(2));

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
  EXPECT_EQ(target.nodes[1].name, "a");
}

}  // namespace
}  // namespace tovlex::cypher::executor
