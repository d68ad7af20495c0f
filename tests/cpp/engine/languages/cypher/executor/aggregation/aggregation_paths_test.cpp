// Every road an aggregating statement can take gives the answer of the plain road.
//
// Each query of the table is planned and run eight ways: with and without the streaming
// aggregation, with and without parallel regions, with the optimizer's passes on and all of them
// off. The plain road (no streaming, no parallel region, no pass) is the reference; every other
// road must give its columns, its rows in its order, or its failure.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/planning_views.h"
#include "engine/formats/records/debug_text.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/cypher_fixture.h"
#include "engine/languages/cypher/planner/warning_policy.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/plan_cache.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

struct Road {
  bool streaming = false;
  bool parallel = false;
  bool optimizer = false;

  std::string name() const {
    return std::string(streaming ? "streaming" : "materialised") +
           (parallel ? ", parallel" : ", serial") + (optimizer ? ", optimized" : ", no passes");
  }
};

// Columns and rows as text lines, or the failure.
struct Outcome {
  std::vector<std::string> lines;
  std::string error;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (!o.error.empty()) return os << "error: " << o.error;
  for (const std::string& line : o.lines) os << "\n  " << line;
  return os;
}

Outcome run(const DirGraph& g, std::string_view text, const Road& road, const ParamMap& params) {
  Outcome out;
  try {
    DirGraphPlanningView view(g);
    PlanOptions options;
    options.params = params;
    options.streaming = road.streaming;
    if (!road.optimizer) options.disabled_passes = disabled_pass_set(true, std::nullopt);
    PreparedQuery prepared = plan_cache_get_or_plan(view, text, options);
    CypherExecutor exec(g, prepared.params.empty() ? params : prepared.params);
    exec.streaming = road.streaming;
    exec.parallel = road.parallel;
    QueryResult r = execute_parsed_query(exec, *prepared.plan);
    std::string header;
    for (const std::string& c : r.columns) header += (header.empty() ? "" : ", ") + c;
    out.lines.push_back(header);
    for (const auto& row : r.rows) {
      std::string line;
      for (const Value& v : row) line += (line.empty() ? "" : ", ") + debug_text(v);
      out.lines.push_back(line);
    }
  } catch (const EngineError& e) {
    out.error = e.message();
  }
  return out;
}

class AggregationPaths : public ::testing::Test {
 protected:
  void SetUp() override { set_query_warning_policy("silent"); }
  void TearDown() override { set_query_warning_policy("stderr"); }
  tovlex::testing::SocialGraph social;
};

struct Case {
  const char* text;
  // The expected rows (without the header line) where the case pins the answer down; empty
  // when only the agreement of the roads is checked.
  std::vector<std::string> want = {};
};

TEST_F(AggregationPaths, EveryRoadGivesThePlainAnswer) {
  const std::vector<Case> cases = {
      // The WHERE of an aggregating WITH filters before the ORDER BY and LIMIT written after it.
      {"UNWIND [1, 1, 1, 2, 2, 3] AS x WITH x, count(*) AS c WHERE c > 1 ORDER BY c LIMIT 1 "
       "RETURN x, c",
       {"Int64(2), Int64(2)"}},
      {"UNWIND [1, 1, 1, 2, 2, 3] AS x WITH x, count(*) AS c WHERE c < 3 ORDER BY c DESC LIMIT 1 "
       "RETURN x, c",
       {"Int64(2), Int64(2)"}},
      {"UNWIND [1, 1, 1, 2, 2, 3] AS x WITH x, count(*) AS c WHERE x <> 1 ORDER BY c DESC, x "
       "LIMIT 5 RETURN x, c"},
      {"UNWIND [1, 1, 1, 2, 2, 3] AS x WITH x, sum(x) AS s, min(x) AS lo, max(x) AS hi, "
       "avg(x) AS a WHERE s > 2 ORDER BY s DESC LIMIT 2 RETURN x, s, lo, hi, a"},
      {"UNWIND [1, 1, 1, 2, 2, 3] AS x WITH x, count(*) AS c WHERE c > 1 ORDER BY c LIMIT 0 "
       "RETURN x, c"},
      {"UNWIND [1, 1, 1, 2, 2, 3] AS x WITH x, count(*) AS c WHERE c > 1 ORDER BY c LIMIT $k "
       "RETURN x, c"},
      // SKIP between ORDER BY and LIMIT, SKIP alone, and a WHERE written after the LIMIT (which
      // then filters the rows the LIMIT kept).
      {"UNWIND [1, 1, 1, 2, 2, 3, 4, 4] AS x WITH x, count(*) AS c WHERE c > 1 "
       "ORDER BY c DESC, x SKIP 1 LIMIT 1 RETURN x, c",
       {"Int64(2), Int64(2)"}},
      {"UNWIND [1, 1, 1, 2, 2, 3] AS x WITH x, count(*) AS c WHERE c >= 1 ORDER BY x SKIP 1 "
       "RETURN x, c"},
      {"UNWIND [1, 1, 1, 2, 2, 3] AS x WITH x, count(*) AS c ORDER BY c LIMIT 2 WHERE c > 1 "
       "RETURN x, c",
       {"Int64(2), Int64(2)"}},
      // Null group keys, DISTINCT projections and a global aggregate filtered away.
      {"UNWIND [1, null, null, 2, 1] AS x WITH x, count(*) AS c WHERE c > 1 ORDER BY c DESC, x "
       "LIMIT 2 RETURN x, c"},
      {"UNWIND [1, 1, 2] AS x WITH DISTINCT x, count(*) AS c WHERE c > 0 ORDER BY c LIMIT 2 "
       "RETURN x, c"},
      {"MATCH (n:Person) WITH count(*) AS c WHERE c > 10 RETURN c"},
      {"MATCH (n:Person) WITH count(*) AS c, max(n.age) AS oldest WHERE c > 1 RETURN c, oldest"},
      // A WHERE that fails on some groups only: every road must reach the same verdict.
      {"UNWIND [1, 1, 1, 2, 2, 3] AS x WITH x, count(*) AS c WHERE 6 / (c - 2) > 0 "
       "ORDER BY c LIMIT 1 RETURN x, c"},
      // Values of mixed kinds, DISTINCT arguments and a failing sum behind the WHERE.
      {"UNWIND [1, 'a', 2.5, null, 1.0, 1] AS x WITH count(DISTINCT x) AS d, min(x) AS lo, "
       "max(x) AS hi, sum(DISTINCT x) AS s WHERE d > 0 RETURN d, lo, hi, s"},
      {"UNWIND [1, 1, 2, 2, true, 3.5] AS x WITH x, sum(x) AS s, avg(x) AS a WHERE s <> 0 "
       "ORDER BY s DESC LIMIT 2 RETURN x, s, a"},
      {"UNWIND [9223372036854775807, 1, 5] AS x WITH x > 2 AS big, sum(x) AS s WHERE s > 0 "
       "RETURN big, s"},
      {"UNWIND [[1, 9223372036854775807], [1, 1], [2, 3]] AS p WITH p[0] AS k, p[1] AS v "
       "WITH k, sum(v) AS s WHERE k > 1 ORDER BY s LIMIT 1 RETURN k, s"},
      // Groups of nodes and of property values, with the WITH's scope afterwards.
      {"MATCH (a:Person)-[:KNOWS]->(b) WITH a, count(b) AS k WHERE k < 2 ORDER BY k DESC, a.name "
       "LIMIT 1 RETURN a.name AS name, k",
       {R"(String("Bob"), Int64(1))"}},
      {"MATCH (a:Person)-[:KNOWS]->(b) WITH a.name AS name, count(*) AS k WHERE k >= 1 "
       "ORDER BY k, name SKIP 1 RETURN name, k"},
      {"MATCH (a:Person)-[:KNOWS]->(b) WITH b, count(DISTINCT a) AS k WHERE k > 1 "
       "RETURN b.name AS name, k"},
      {"MATCH (p:Person)-[:WORKS_AT]->(c) WITH c.name AS company, count(p) AS n, avg(p.age) AS a "
       "WHERE n > 1 ORDER BY a LIMIT 3 RETURN company, n, a"},
      {"MATCH (a:Person)-[:KNOWS]->(b) WITH a.name AS n, count(b) AS c MATCH (a:Person) "
       "RETURN n, c, a.name AS other ORDER BY n, other"},
      {"MATCH (a:Person)-[:KNOWS]->(b) WITH a AS p, count(b) AS c MATCH (a) RETURN count(*) AS n",
       {"Int64(18)"}},
      {"MATCH (a:Person)-[:KNOWS]->(b) WITH a AS p, count(b) AS c WHERE c > 1 "
       "MATCH (p)-[:WORKS_AT]->(w) RETURN p.name AS name, w.name AS company, c"},
      {"MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]->(f) WITH p, count(f) AS k WHERE k = 0 "
       "RETURN p.name AS name ORDER BY name"},
      // Aggregating RETURNs with ORDER BY, SKIP and LIMIT, including ties among the groups.
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS name, count(*) AS k ORDER BY k DESC, name "
       "SKIP 1 LIMIT 2"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS name, count(*) AS k ORDER BY k LIMIT 1"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS name, count(*) AS k ORDER BY k DESC "
       "LIMIT 1"},
      {"MATCH (n:Person) RETURN n.name AS name, count(*) AS c ORDER BY name DESC SKIP 1 LIMIT 2"},
      {"MATCH (n) RETURN n.age AS age, count(*) AS c ORDER BY c DESC, age LIMIT 2"},
      // A RETURN that only orders and limits after the aggregation.
      {"UNWIND [1, 1, 1, 2, 2, 3] AS x WITH x, count(*) AS c WHERE c > 1 RETURN x, c "
       "ORDER BY c DESC LIMIT 1"},
      // Inside a subquery body, whose WITH has the imported variable to re-bind.
      {"UNWIND [1, 2] AS y CALL { WITH y UNWIND [y, y, 3] AS x WITH x, count(*) AS c "
       "ORDER BY c DESC, x LIMIT 1 RETURN x, c } RETURN y, x, c"},
      {"UNWIND [1, 2] AS y CALL { WITH y UNWIND [y, y, 3] AS x WITH x, count(*) AS c WHERE c > 1 "
       "ORDER BY c LIMIT 1 RETURN x, c } RETURN y, x, c"},
      // An ORDER BY that reads the imported variable, which the body re-binds after the WITH.
      {"UNWIND [1, 2] AS y CALL (y) { UNWIND [y, y, 3] AS x WITH x, count(*) AS c "
       "ORDER BY c * (y - 2) DESC, x LIMIT 1 RETURN x, c } RETURN y, x, c",
       {"Int64(1), Int64(3), Int64(1)", "Int64(2), Int64(2), Int64(2)"}},
      // Enough rows for the parallel regions of the projection and of the grouping.
      {"UNWIND range(1, 6000) AS i WITH i % 13 AS k WITH k, count(*) AS c, sum(k) AS s "
       "WHERE c > 461 ORDER BY c DESC, k LIMIT 3 RETURN k, c, s"},
      {"UNWIND range(1, 6000) AS i WITH i % 13 AS k, i RETURN k, count(i) AS c, max(i) AS hi "
       "ORDER BY hi DESC SKIP 2 LIMIT 4"},
  };
  ParamMap params;
  params.emplace("k", Value::int64(1));
  const Road plain;
  std::vector<Road> roads;
  for (bool streaming : {false, true}) {
    for (bool parallel : {false, true}) {
      for (bool optimizer : {false, true}) roads.push_back(Road{streaming, parallel, optimizer});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Outcome reference = run(social.graph, c.text, plain, params);
    if (!c.want.empty()) {
      ASSERT_EQ(reference.error, "");
      EXPECT_EQ(std::vector<std::string>(reference.lines.begin() + 1, reference.lines.end()),
                c.want);
    }
    for (const Road& road : roads) {
      EXPECT_EQ(run(social.graph, c.text, road, params), reference) << road.name();
    }
  }
}

}  // namespace
}  // namespace tovlex::cypher
