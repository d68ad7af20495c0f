// Aggregating queries run end to end through the parser and the read pipeline, over the small
// social graph of the executor tests.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/records/debug_text.h"
#include "engine/languages/cypher/executor/aggregation/streaming_handoff.h"
#include "engine/languages/cypher/executor/cypher_fixture.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

// The defaults ask for streaming on one thread, so a test that passes no options exercises that
// setting.
struct Options {
  bool streaming = true;
  bool parallel = false;
};

// The result as "col=value, ..." lines, or the failure text.
std::vector<std::string> query(const DirGraph& g, std::string_view text, Options o = {}) {
  // The parsed query goes straight to the executor with no planning step and no parameters, so the
  // rows depend only on the text, the graph and the two switches.
  CypherQuery parsed = parse_query(text);
  ParamMap params;
  CypherExecutor exec(g, params);
  exec.streaming = o.streaming;
  exec.parallel = o.parallel;
  QueryResult result = execute_parsed_query(exec, parsed);
  std::vector<std::string> lines;
  for (const auto& row : result.rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += ", ";
      // Values are rendered with their kind, so Int64(1) and Float64(1.0) give different lines and
      // a change of result type fails a test.
      line += result.columns.at(i) + "=" + debug_text(row[i]);
    }
    lines.push_back(line);
  }
  return lines;
}

using Lines = std::vector<std::string>;

class AggregationQueries : public ::testing::Test {
 protected:
  tovlex::testing::SocialGraph social;
};

TEST_F(AggregationQueries, BothAggregationPathsGiveTheSameRows) {
  struct Case {
    std::string text;
    Lines want;
  };
  // With no input rows, an aggregate without group keys still yields one row (count 0, avg Null),
  // while a grouped one yields none. Neither query with several groups has an ORDER BY, so their
  // expected lines also pin the order in which groups come out.
  const std::vector<Case> cases = {
      {"MATCH (n:Person) RETURN count(*) AS c", {"c=Int64(4)"}},
      {"MATCH (n:Person) WHERE n.age > 100 RETURN count(*) AS c, avg(n.age) AS a",
       {"c=Int64(0), a=Null"}},
      {"MATCH (n:Person) WHERE n.age > 100 RETURN n.name AS name, count(*) AS c", {}},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS name, count(b) AS k",
       {R"(name=String("Alice"), k=Int64(2))", R"(name=String("Bob"), k=Int64(1))",
        R"(name=String("Dave"), k=Int64(1))"}},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS name, count(*) AS k ORDER BY k DESC "
       "LIMIT 1",
       {R"(name=String("Alice"), k=Int64(2))"}},
      {"MATCH (p:Person)-[:WORKS_AT]->(c:Company) RETURN c.name AS company, "
       "count(DISTINCT p) AS n, min(p.age) AS lo, max(p.age) AS hi, sum(p.age) AS s",
       {R"(company=String("Acme"), n=Int64(2), lo=Int64(25), hi=Int64(30), s=Int64(55))",
        R"(company=String("Globex"), n=Int64(1), lo=Int64(35), hi=Int64(35), s=Int64(35))"}},
      // Booleans are not numbers on either path.
      {"UNWIND [true, true, false] AS x RETURN sum(x) AS s, avg(x) AS a",
       {"s=Int64(0), a=Null"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(query(social.graph, c.text), c.want) << c.text << " (streaming)";
    // The same literal is expected with streaming off, which holds both settings to one answer
    // rather than merely to each other.
    EXPECT_EQ(query(social.graph, c.text, Options{false, false}), c.want) << c.text;
  }
}

TEST_F(AggregationQueries, MaterializedOnlyShapes) {
  struct Case {
    std::string text;
    Lines want;
  };
  // Dave has no age, so the sum is 30 + 25 + 35 = 90, plus 1 gives 91, yet his name is still
  // collected last. Grouping keeps 1 and 1.0 apart and puts both nulls in one group. The median of
  // the eight numbers is (4 + 5) / 2 = 4.5, whereas percentile_disc picks an element, 4.0.
  const std::vector<Case> cases = {
      {"MATCH (p:Person)-[:WORKS_AT]->(c:Company) RETURN c.name AS company, "
       "collect(p.name) AS people",
       {R"(company=String("Acme"), people=List([String("Alice"), String("Bob")]))",
        R"(company=String("Globex"), people=List([String("Carol")]))"}},
      {"MATCH (n:Person) RETURN sum(n.age) + 1 AS s, collect(n.name)[-1] AS last",
       {R"(s=Int64(91), last=String("Dave"))"}},
      // The grouped node stays a node for the next clause.
      {"MATCH (a:Person)-[:KNOWS]->(b) WITH a, count(b) AS k WHERE k > 1 "
       "MATCH (a)-[:WORKS_AT]->(c) RETURN c.name AS company, k",
       {R"(company=String("Acme"), k=Int64(2))"}},
      {"UNWIND [1, 1.0, 1, null, null] AS x RETURN x, count(*) AS c",
       {"x=Int64(1), c=Int64(2)", "x=Float64(1.0), c=Int64(1)", "x=Null, c=Int64(2)"}},
      {"UNWIND [2, 4, 4, 4, 5, 5, 7, 9] AS x RETURN percentile_disc(x, 0.5) AS p, "
       "median(x) AS m",
       {"p=Float64(4.0), m=Float64(4.5)"}},
  };
  for (const Case& c : cases) EXPECT_EQ(query(social.graph, c.text), c.want) << c.text;
}

TEST_F(AggregationQueries, Failures) {
  // The last query fails only after aggregating: over no rows both sum and count are 0, so the
  // division is 0 / 0.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"UNWIND [9223372036854775807, 1] AS x RETURN sum(x) AS s",
            "Integer overflow in sum: result is outside the 64-bit integer range"},
           {"UNWIND [1, 2] AS x RETURN percentile_cont(x, 2) AS p",
            "percentile_cont(): p must be between 0 and 1"},
           {"UNWIND [] AS x RETURN sum(x) / count(*) AS r", "Integer division by zero"},
       }) {
    // The exception has to leave query() for the catch to see it; a query that returns normally is
    // recorded as a failure and the loop goes on to the next one.
    try {
      query(social.graph, text);
      ADD_FAILURE() << text << " must fail";
    } catch (const EngineError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << text << ": " << e.what();
    }
  }
}

TEST_F(AggregationQueries, ParallelGroupsMatchSequential) {
  // The slice of collect depends on input order: for k = 1 it must be 1, 98, 195, so partial
  // groups merged out of order would show. The sd column is compared as text, which leaves no
  // tolerance for rounding differences.
  const std::string text =
      "UNWIND range(1, 6000) AS i RETURN i % 97 AS k, collect(i)[0..3] AS first, "
      "sum(i) AS s, stdev(i) AS sd";
  const Lines sequential = query(social.graph, text, Options{true, false});
  ASSERT_EQ(sequential.size(), 97u);
  EXPECT_EQ(query(social.graph, text, Options{true, true}), sequential);
}


// The streaming hand-off over rows that bind nodes, with the real evaluator.
TEST_F(AggregationQueries, StreamingHandOffOverBoundNodes) {
  // Seven rows make four groups by age: 30 twice (Alice), 25 and 35 once each, and Null three
  // times (Dave).
  const auto& s = social;
  RowSet rows;
  for (std::uint32_t n : {s.alice, s.bob, s.alice, s.carol, s.dave, s.dave, s.dave}) {
    ResultRow row;
    row.bind_node("n", n);
    rows.rows.push_back(std::move(row));
  }
  auto lines = [](const RowSet& set) {
    Lines out;
    for (const ResultRow& row : set.rows) {
      std::string line;
      for (const std::string& c : set.columns) {
        if (!line.empty()) line += ", ";
        // A null pointer means the row lacks the column, which is kept distinct from a column
        // holding Null.
        const Value* v = row.projected_value(c);
        line += c + "=" + (v ? debug_text(*v) : "<missing>");
      }
      out.push_back(line);
    }
    return out;
  };
  ParamMap params;
  CypherExecutor exec(s.graph, params);

  const CypherQuery top =
      parse_query("MATCH (n) RETURN n.age AS age, count(*) AS c ORDER BY c DESC LIMIT 2");
  // The clauses are MATCH, RETURN, ORDER BY and LIMIT; the hand-built rows stand for the output of
  // MATCH, so the hand-off starts at index 1.
  ASSERT_EQ(top.clauses.size(), 4u);
  RowSet input;
  input.rows = rows.rows;
  auto taken = try_streaming_aggregation(exec, top.clauses, 1, input, nullptr);
  ASSERT_TRUE(taken);
  // RETURN, ORDER BY and LIMIT are taken together, so a caller must skip all three and not sort or
  // cut the rows again.
  EXPECT_EQ(taken->clauses_taken, 3u);
  EXPECT_EQ(lines(taken->rows), (Lines{"age=Null, c=Int64(3)", "age=Int64(30), c=Int64(2)"}));

  const CypherQuery with =
      parse_query("MATCH (n) WITH n.age AS age, count(*) AS c WHERE c > 1 RETURN age, c");
  // Refilled from the untouched rows, so the second call starts from the same seven whatever the
  // first did to its input.
  input.rows = rows.rows;
  taken = try_streaming_aggregation(exec, with.clauses, 1, input, nullptr);
  ASSERT_TRUE(taken);
  // The WHERE belongs to the WITH clause, so one clause is taken and its filter is already
  // applied: the groups for 25 and 35, with count 1, are gone. Without an ORDER BY the groups keep
  // the order of first appearance, 30 before Null.
  EXPECT_EQ(taken->clauses_taken, 1u);
  EXPECT_EQ(lines(taken->rows), (Lines{"age=Int64(30), c=Int64(2)", "age=Null, c=Int64(3)"}));
}

}  // namespace
}  // namespace tovlex::cypher
