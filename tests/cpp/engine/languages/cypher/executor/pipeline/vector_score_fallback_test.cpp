// The vector-score top-k answered without an index: Null scores dropped or placed by direction,
// the best k by score, projected through the RETURN items.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/pipeline/vector_score_fallback.h"
#include "engine/languages/cypher/parser/parser.h"
#include "pipeline_test_support.h"

namespace tovlex::cypher {
namespace {

// Rows a..e with scores 0.5, Null, 0.9, 0.1, Null.
RowSet vsf_rows() {
  // The two Null rows, b and e, stand apart in the input, so the expected tags also show that
  // equal Nulls keep their input order.
  const std::vector<std::pair<std::string, std::optional<double>>> data = {
      {"a", 0.5}, {"b", std::nullopt}, {"c", 0.9}, {"d", 0.1}, {"e", std::nullopt}};
  RowSet rows;
  for (const auto& [tag, score] : data) {
    ResultRow row;
    // A missing score is bound as an explicit Null, so every row has a binding for s.
    row.bind_value("s", score ? Value::float64(*score) : Value::null());
    row.bind_value("t", Value::string(tag));
    rows.rows.push_back(std::move(row));
  }
  return rows;
}

// One table row: the three clause settings, whether the score is given as a RETURN item, and the
// tags expected in rank order.
struct FallbackCase {
  bool non_null_only;
  bool descending;
  std::uint64_t limit;
  bool score_is_item;
  std::vector<std::string> tags;
};

class VectorScoreFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(VectorScoreFallback, RanksTheRowsByTheScore) {
  const FallbackCase& c = GetParam();
  testing::SocialGraph social;
  CypherExecutor exec(social.graph, ParamMap{});
  CypherQuery q = parse_query("RETURN s AS score, t AS t");
  const ReturnClause ret = q.clauses.front().as<Clause::Return>()->clause;
  // Item 0 is `s AS score`; the largest uint64 takes the place of an index when score_is_item is
  // false. The score expression is passed either way, so both forms must rank alike.
  const Clause::FusedVectorScoreTopK clause{
      ret, c.score_is_item ? 0 : std::numeric_limits<std::uint64_t>::max(),
      ret.items.front().expression, c.descending, c.limit, c.non_null_only};
  RowSet out = pipeline::vector_score_top_k_fallback(exec, clause, vsf_rows());
  EXPECT_EQ(out.columns, (std::vector<std::string>{"score", "t"}));
  std::vector<std::string> tags;
  for (const ResultRow& row : out.rows) tags.emplace_back(row.projected_value("t")->as_str());
  EXPECT_EQ(tags, c.tags);
}

// Limit 10 exceeds the three scored rows and returns them all. Ascending without the filter ranks
// d 0.1, a 0.5, c 0.9, then the Nulls, and limit 4 cuts off e. Limit 0 gives no rows, yet the test
// body still expects both columns.
INSTANTIATE_TEST_SUITE_P(
    Table, VectorScoreFallback,
    ::testing::Values(FallbackCase{true, true, 2, true, {"c", "a"}},
                      FallbackCase{true, true, 10, false, {"c", "a", "d"}},
                      // without the non-null filter, descending puts the Null scores first
                      FallbackCase{false, true, 3, true, {"b", "e", "c"}},
                      FallbackCase{false, false, 4, false, {"d", "a", "c", "b"}},
                      FallbackCase{true, false, 0, true, {}}));

}  // namespace
}  // namespace tovlex::cypher
