// The pipeline hands aggregating projections to the streaming aggregation; its answers must be
// those of the materialised road, also when it takes over a following ORDER BY ... LIMIT.
#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/cypher_fixture.h"
#include "pipeline_test_support.h"

namespace tovlex::cypher::pipeline_test {
namespace {

TEST(StreamingHandoffPipeline, SameRowsAsMaterialisedAggregation) {
  tovlex::testing::SocialGraph social;
  const char* queries[] = {
      "MATCH (p:Person) RETURN count(*) AS c, sum(p.age) AS s, min(p.age) AS lo, max(p.age) AS hi",
      "MATCH (p:Person)-[:KNOWS]->(q) RETURN p.name AS name, count(q) AS c ORDER BY c DESC, name LIMIT 2",
      "MATCH (p:Person)-[:WORKS_AT]->(c) WITH c.name AS company, avg(p.age) AS a "
      "RETURN company, a ORDER BY company",
      "UNWIND [1, 2, 2, 3, 3, 3] AS x WITH x RETURN x, count(DISTINCT x) AS d, count(x) AS n "
      "ORDER BY x DESC LIMIT 2",
  };
  for (const char* q : queries) {
    Limits streaming;
    Limits materialised;
    materialised.streaming = false;
    const QueryResult a = run(social.graph, q, streaming);
    const QueryResult b = run(social.graph, q, materialised);
    EXPECT_EQ(a.columns, b.columns) << q;
    EXPECT_EQ(a.rows, b.rows) << q;
  }
}

TEST(StreamingHandoffPipeline, ProfileTakesTheOrdinaryRoad) {
  tovlex::testing::SocialGraph social;
  const QueryResult r = run(social.graph, "PROFILE MATCH (p:Person) RETURN count(p) AS c");
  ASSERT_TRUE(r.profile.has_value());
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0], Value::int64(4));
  for (const ProfileRow& row : *r.profile) EXPECT_NE(row.clause, "streaming pipeline");
}

}  // namespace
}  // namespace tovlex::cypher::pipeline_test
