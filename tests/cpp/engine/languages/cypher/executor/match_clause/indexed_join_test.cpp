#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/match_clause/indexed_join.h"
#include "engine/languages/cypher/executor/match_clause/match_test_support.h"
#include "engine/util/error.h"

namespace tovlex::testing {
namespace indexed_join_test {

using cypher::CypherExecutor;
using cypher::MatchClause;
using cypher::ResultRow;
using cypher::RowSet;
using Rows = std::vector<std::string>;

// 120 Person rows joined against a handful of City nodes. City "Oslo" appears twice (order of
// the label's node list must be kept), one City holds an integer name, one a float, one none.
class IndexedJoinTest : public ::testing::Test {
 protected:
  DirGraph g;
  ParamMap params;
  std::vector<std::uint32_t> people;

  IndexedJoinTest() {
    add_node(g, "City", Value::int64(1), {{"name", Value::string("Oslo")}, {"size", Value::int64(3)}},
             Value::string("Oslo-1"));
    add_node(g, "City", Value::int64(2), {{"name", Value::string("Bergen")}}, Value::string("Bergen"));
    add_node(g, "City", Value::int64(3), {{"name", Value::string("Oslo")}}, Value::string("Oslo-2"));
    add_node(g, "City", Value::int64(4), {{"name", Value::int64(7)}}, Value::string("Seven"));
    add_node(g, "City", Value::int64(5), {{"name", Value::float64(8.0)}}, Value::string("Eight"));
    add_node(g, "City", Value::int64(6), {}, Value::string("Nameless"));
    add_node(g, "City", Value::int64(7), {{"name", Value::null()}}, Value::string("NullName"));
    const Value cities[] = {Value::string("Oslo"), Value::string("Bergen"),       Value::string("Paris"),
                            Value::int64(7),       Value::int64(8),              Value::float64(7.0),
                            Value::null(),         Value::string("[\"Oslo\"]")};
    for (int i = 0; i < 120; ++i) {
      std::vector<PropSpec> props;
      const Value& city = cities[i % 9 == 8 ? 0 : i % 9];
      // Every ninth person has no city property at all.
      if (i % 9 != 8) props.push_back({"city", city});
      people.push_back(add_node(g, "Person", Value::int64(100 + i), std::move(props),
                                Value::string(fmt::format("P{}", i))));
    }
  }

  // One row per person, binding a, with x = the person's city value (or Null), and every tenth
  // row already binding c (so the ordinary join must run for it). Without `null_keys` the
  // persons whose city is Null or missing are left out: the matcher's inline equality takes a
  // Null key as equal to a stored Null, which the index (like Cypher's = ) never does.
  std::vector<ResultRow> incoming(std::size_t n, bool null_keys = false) const {
    std::vector<ResultRow> rows;
    for (std::size_t i = 0; rows.size() < n && i < people.size(); ++i) {
      if (!null_keys && prop_of(g, people[i], "city").is_null()) continue;
      ResultRow r;
      r.bind_node("a", people[i]);
      r.bind_value("x", prop_of(g, people[i], "city"));
      if (i % 10 == 9) r.bind_node("c", 2);
      rows.push_back(std::move(r));
    }
    return rows;
  }

  Rows run(const MatchClause& clause, std::vector<ResultRow> rows) {
    CypherExecutor exec(g, params);
    RowSet in;
    in.rows = std::move(rows);
    RowSet out = exec.execute_match(clause, std::move(in), nullptr);
    return rows_text(g, out.rows);
  }

  // The same rows, each joined on its own: below the threshold, so the matcher answers.
  Rows run_one_by_one(const MatchClause& clause, const std::vector<ResultRow>& rows) {
    Rows all;
    for (const ResultRow& r : rows) {
      Rows part = run(clause, {r});
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }

  bool builds_index(const MatchClause& clause, std::size_t rows) {
    CypherExecutor exec(g, params);
    auto indexes = cypher::build_join_indexes(exec, clause, rows);
    return std::any_of(indexes.begin(), indexes.end(), [](const auto& i) { return i.has_value(); });
  }
};

TEST_F(IndexedJoinTest, GivesExactlyTheRowsOfThePlainMatcher) {
  struct Case {
    std::string_view query;
    bool indexed;
  };
  const Case cases[] = {
      {"MATCH (c:City {name: a.city}) RETURN 1", true},
      {"MATCH (c:City {name: x}) RETURN 1", true},
      // Expressions over the row: evaluated per row as the matcher would, keys filed alike.
      {"MATCH (c:City {name: coalesce(a.city, 'Oslo')}) RETURN 1", true},
      {"MATCH (c:City {name: a.city + ''}) RETURN 1", true},
      {"MATCH (c:City {name: CASE WHEN x = 7 THEN 8.0 ELSE x END}) RETURN 1", true},
      // Two patterns: the second is indexed, the first joins through the matcher.
      {"MATCH (a)-[:NONE*0..0]->(a), (c:City {name: a.city}) RETURN 1", true},
      // Shapes that never use the join index.
      // The title is filed as the matcher reads it.
      {"MATCH (c:City {title: a.city}) RETURN 1", true},
      {"MATCH (c:City {id: a.city}) RETURN 1", false},
      {"MATCH (c:City:Place {name: a.city}) RETURN 1", false},
      {"MATCH (c:City|Town {name: a.city}) RETURN 1", false},
      {"MATCH (:City {name: a.city}) RETURN 1", false},
      {"MATCH (c:City {name: a.city, size: 3}) RETURN 1", false},
      {"MATCH (c:City {name: 'Oslo'}) RETURN 1", false},
      {"MATCH (c {name: a.city}) RETURN 1", false},
      {"MATCH (c:Nowhere {name: a.city}) RETURN 1", false},
  };
  const std::vector<ResultRow> rows = incoming(80);
  for (const Case& c : cases) {
    MatchClause clause = match_clause_of(c.query);
    EXPECT_EQ(builds_index(clause, rows.size()), c.indexed) << c.query;
    EXPECT_FALSE(builds_index(clause, cypher::kJoinIndexMinRows - 1)) << c.query;
    EXPECT_EQ(run(clause, rows), run_one_by_one(clause, rows)) << c.query;
  }
}

TEST_F(IndexedJoinTest, KeysFollowTheMatchersEqualityInLabelOrder) {
  MatchClause clause = match_clause_of("MATCH (c:City {name: a.city}) RETURN 1");
  std::vector<ResultRow> rows = incoming(64, true);
  for (ResultRow& r : rows) r.nodes.resize(1);  // only a bound, so every row is indexed
  const Rows expected = {
      "a=P0 c=Oslo-1 x=Oslo", "a=P0 c=Oslo-2 x=Oslo",  // both Oslo nodes, in the label's order
      "a=P1 c=Bergen x=Bergen",
      "a=P3 c=Seven x=7",  // Int64 7
      "a=P4 c=Eight x=8",  // Int64 8 finds the Float64 8.0 name
      "a=P5 c=Seven x=7",  // Float64 7.0 finds the Int64 7 name
      "a=P7 c=Oslo-1 x=[\"Oslo\"]", "a=P7 c=Oslo-2 x=[\"Oslo\"]",  // the list text ["Oslo"]
  };
  const Rows joined = run(clause, rows);
  ASSERT_GE(joined.size(), expected.size());
  EXPECT_EQ(Rows(joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
  // Null keys (P6) and missing properties (P8) produce nothing; nodes without a name are never
  // produced.
  for (const std::string& row : joined) {
    EXPECT_FALSE(row.starts_with("a=P6 ") || row.starts_with("a=P8 ")) << row;
    EXPECT_EQ(row.find("Nameless"), std::string::npos) << row;
    EXPECT_EQ(row.find("NullName"), std::string::npos) << row;
  }
}

TEST_F(IndexedJoinTest, PersistentIndexTakesPrecedence) {
  // An index on an ordinary property answers each row itself: no transient index is built.
  MatchClause by_size = match_clause_of("MATCH (c:City {size: x}) RETURN 1");
  const std::vector<ResultRow> rows = incoming(80);
  const Rows size_before = run(by_size, rows);
  build_property_index(g, "City", "size");
  EXPECT_FALSE(builds_index(by_size, rows.size()));
  EXPECT_EQ(run(by_size, rows), size_before);
  // An index on `name` holds the stored names only; the join goes through it and still finds
  // the nodes without a name by their titles, with no map of its own.
  MatchClause by_name = match_clause_of("MATCH (c:City {name: a.city}) RETURN 1");
  const Rows name_before = run(by_name, rows);
  build_property_index(g, "City", "name");
  CypherExecutor exec(g, params);
  auto indexes = cypher::build_join_indexes(exec, by_name, rows.size());
  ASSERT_EQ(indexes.size(), 1U);
  ASSERT_TRUE(indexes[0].has_value());
  EXPECT_NE(indexes[0]->by_name, nullptr);
  EXPECT_TRUE(indexes[0]->map.empty());
  EXPECT_EQ(run(by_name, rows), name_before);
}

TEST_F(IndexedJoinTest, RowBudgetCountsIndexedRows) {
  MatchClause clause = match_clause_of("MATCH (c:City {name: x}) RETURN 1");
  std::vector<ResultRow> rows;
  for (int i = 0; i < 70; ++i) {
    ResultRow r;
    r.bind_value("x", Value::string("Oslo"));
    rows.push_back(std::move(r));
  }
  CypherExecutor exec(g, params);
  exec.budget = std::make_shared<cypher::WorkBudget>(std::optional<std::uint64_t>(100));
  RowSet in;
  in.rows = std::move(rows);
  try {
    exec.execute_match(clause, std::move(in), nullptr);
    FAIL() << "expected the row budget to stop the join";
  } catch (const EngineError& e) {
    EXPECT_NE(std::string(e.message()).find("max_work_units budget of 100"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace tovlex::testing
