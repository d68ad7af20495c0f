/*
 * Parses Cypher text, hands the resulting MATCH clause to CypherExecutor over a small social
 * graph, and compares the bound rows, written as short texts, with exact expected ones. A clause
 * run with an empty RowSet starts from the graph; one run with earlier rows extends those rows, so
 * several tests move the output of one call into the next. Some tests first change the parsed
 * clause, setting path-information flags, limit or distinct hints, or anchors that normal planning
 * would supply. Others lower the work budget, pass a WHERE predicate by pointer, or turn on
 * parallel execution. The later tests run whole queries, then OPTIONAL MATCH, where a row without
 * matches is kept and filled with nulls.
 */
#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/match_clause/match_test_support.h"
#include "engine/languages/cypher/executor/match_clause/shortest_path.h"
#include "engine/languages/cypher/executor/result_rows.h"
#include "engine/util/error.h"

namespace tovlex::testing {
namespace match_clause_test {

using cypher::CypherExecutor;
using cypher::MatchClause;
using cypher::RowSet;
using Rows = std::vector<std::string>;

// GoogleTest builds a new fixture object for every test, so the graph and the parameters start
// afresh each time.
class MatchClauseTest : public ::testing::Test {
 protected:
  // Holds the graph and also the node handles, such as s.bob, that tests use to build rows and
  // anchors by hand.
  SocialGraph s;
  ParamMap params;

  // Takes the caller's executor so that a test can set its budget beforehand or feed it earlier
  // rows. The null argument means no pushed WHERE. Rows come back in the order the executor
  // produced them, so a test that compares them unsorted also checks that order.
  Rows run(const MatchClause& clause, CypherExecutor& exec, RowSet in = {}) {
    RowSet out = exec.execute_match(clause, std::move(in), nullptr);
    return rows_text(s.graph, out.rows);
  }
  // Builds a new executor for each call, so settings changed on another executor play no part
  // here.
  Rows run(const MatchClause& clause) {
    CypherExecutor exec(s.graph, params);
    return run(clause, exec);
  }
  // Only clause 0 of the text is executed. The RETURN 1 in the queries completes the text for the
  // parser and never runs.
  Rows run(std::string_view text) { return run(match_clause_of(text)); }
  Rows run_sorted(std::string_view text) { return sorted(run(text)); }
};

// Fixture relationships: #0 Alice->Bob, #1 Bob->Carol, #2 Alice->Carol (KNOWS), #3 Alice->Acme,
// #4 Bob->Acme, #5 Carol->Globex (WORKS_AT), #6 Dave->Dave (KNOWS).
TEST_F(MatchClauseTest, SingleHopShapes) {
  struct Case {
    std::string_view query;
    Rows expected;
  };
  // Anonymous elements do not show in the row text. In the undirected Bob case, #0 is stored as
  // Alice->Bob and still matches from Bob's side. The *0..2 case yields a row although no NOPE
  // relationship exists, because zero hops bind b to the start node Acme.
  const Case cases[] = {
      {"MATCH (a:Person)-[r:KNOWS]->(b) RETURN 1",
       {"a=Alice b=Bob r=#0", "a=Alice b=Carol r=#2", "a=Bob b=Carol r=#1", "a=Dave b=Dave r=#6"}},
      {"MATCH (c:Company)<-[:WORKS_AT]-(p) RETURN 1",
       {"c=Acme p=Alice", "c=Acme p=Bob", "c=Globex p=Carol"}},
      {"MATCH (a {name: 'Bob'})-[r:KNOWS]-(b) RETURN 1", {"a=Bob b=Alice r=#0", "a=Bob b=Carol r=#1"}},
      {"MATCH (a:Person)-->(b:Company) RETURN 1", {"a=Alice b=Acme", "a=Bob b=Acme", "a=Carol b=Globex"}},
      {"MATCH (a)-[r:KNOWS|WORKS_AT]->(b {name: 'Carol'}) RETURN 1",
       {"a=Alice b=Carol r=#2", "a=Bob b=Carol r=#1"}},
      // A self-loop walked in both directions is reported once.
      {"MATCH (a)-[r]-(a) RETURN 1", {"a=Dave r=#6"}},
      {"MATCH (a)-[r:NOPE]->(b) RETURN 1", {}},
      {"MATCH (a {name: 'Acme'})-[:NOPE*0..2]->(b) RETURN 1", {"a=Acme b=Acme"}},
      {"MATCH (a:Nope) RETURN 1", {}},
  };
  // Both sides are sorted, so the cases may list rows in any order, but duplicates still count.
  for (const Case& c : cases) {
    EXPECT_EQ(run_sorted(c.query), sorted(c.expected)) << c.query;
  }
}

// Covers both ways of running a variable-length hop: one row for each trail, and one row for each
// reachable node once needs_path_info is cleared.
TEST_F(MatchClauseTest, VariableLengthFollowsTrailsUnlessOnlyEndpointsMatter) {
  // Every path: Carol is reached over two trails; Dave's self-loop is crossed once only.
  EXPECT_EQ(run_sorted("MATCH (a {name: 'Alice'})-[:KNOWS*1..3]->(b) RETURN 1"),
            sorted({"a=Alice b=Bob", "a=Alice b=Carol", "a=Alice b=Carol"}));
  // Naming the relationship shows which trail made each row: Alice>Carol uses #2, Alice>Bob>Carol
  // uses #0 and #1. Carol has no outgoing KNOWS, so the third hop adds nothing.
  EXPECT_EQ(run_sorted("MATCH (a {name: 'Alice'})-[r:KNOWS*1..3]->(b) RETURN 1"),
            sorted({"a=Alice b=Bob r=Alice>Bob", "a=Alice b=Carol r=Alice>Carol",
                    "a=Alice b=Carol r=Alice>Bob>Carol"}));
  EXPECT_EQ(run("MATCH (d {name: 'Dave'})-[:KNOWS*1..3]->(x) RETURN 1"), Rows{"d=Dave x=Dave"});
  // The direct #2 is one hop and falls below the minimum of 2, so just the trail through Bob
  // remains.
  EXPECT_EQ(run_sorted("MATCH (a {name: 'Alice'})-[:KNOWS*2..3]->(b) RETURN 1"),
            Rows{"a=Alice b=Carol"});
  // Walking backwards from Carol gives Bob by #1, Alice by #2, and Alice again by #1 then #0.
  EXPECT_EQ(run_sorted("MATCH (c {name: 'Carol'})<-[:KNOWS*1..2]-(x) RETURN 1"),
            sorted({"c=Carol x=Alice", "c=Carol x=Alice", "c=Carol x=Bob"}));
  // The lower bound 0 lets x be Bob himself with nothing crossed. One hop in either direction then
  // adds Alice by #0 and Carol by #1.
  EXPECT_EQ(run_sorted("MATCH (b {name: 'Bob'})-[:KNOWS*0..1]-(x:Person) RETURN 1"),
            sorted({"b=Bob x=Alice", "b=Bob x=Bob", "b=Bob x=Carol"}));

  // Without path information each node comes once, at its shortest distance; the start comes
  // back only when a closed trail leads to it (Dave's self-loop), as with path information.
  MatchClause reach = match_clause_of("MATCH (a {name: 'Alice'})-[:KNOWS*1..3]->(b) RETURN 1");
  // edges_of returns pointers into the clause itself, so this write changes what the next run
  // executes. The pointers hold as long as the clause's patterns are not altered or destroyed.
  edges_of(reach)[0]->needs_path_info = false;
  EXPECT_EQ(sorted(run(reach)), sorted({"a=Alice b=Bob", "a=Alice b=Carol"}));
  MatchClause loop = match_clause_of("MATCH (d {name: 'Dave'})-[:KNOWS*1..3]->(x) RETURN 1");
  edges_of(loop)[0]->needs_path_info = false;
  EXPECT_EQ(run(loop), Rows{"d=Dave x=Dave"});
  // Undirected, a single relationship walked there and back is no trail; two are.
  MatchClause back = match_clause_of("MATCH (a {name: 'Alice'})-[:KNOWS*1..2]-(x) RETURN 1");
  // Alice must be absent: within two hops she could be reached again only by crossing #0 or #2 a
  // second time.
  edges_of(back)[0]->needs_path_info = false;
  EXPECT_EQ(sorted(run(back)), sorted({"a=Alice x=Bob", "a=Alice x=Carol"}));
  MatchClause triangle = match_clause_of("MATCH (a {name: 'Alice'})-[:KNOWS*1..3]-(x) RETURN 1");
  // With three hops, #0, #1 and #2 form a closed trail Alice-Bob-Carol-Alice, so the start node
  // now appears among the results.
  edges_of(triangle)[0]->needs_path_info = false;
  EXPECT_EQ(sorted(run(triangle)), sorted({"a=Alice x=Alice", "a=Alice x=Bob", "a=Alice x=Carol"}));
}

TEST_F(MatchClauseTest, RelationshipsAreUniqueWithinAPatternAndAcrossPatterns) {
  // Recorded relationships (the parser's default) are never crossed twice.
  const char* q = "MATCH (a {name: 'Alice'})-[:KNOWS]->(b)<-[:KNOWS]-(c) RETURN 1";
  // Through b=Bob the only incoming KNOWS is #0, which is already used. Through b=Carol, #2 is
  // used and #1 is left, which gives c=Bob.
  EXPECT_EQ(run_sorted(q), Rows{"a=Alice b=Carol c=Bob"});
  // Anonymous hops the planner marked as not needing path information are not recorded.
  MatchClause loose = match_clause_of(q);
  // Once nothing is recorded, the second hop may go back over the first one. That adds the two
  // rows ending in c=Alice, by #0 and by #2.
  for (auto* e : edges_of(loose)) e->needs_path_info = false;
  EXPECT_EQ(sorted(run(loose)),
            sorted({"a=Alice b=Bob c=Alice", "a=Alice b=Carol c=Alice", "a=Alice b=Carol c=Bob"}));

  // Two patterns with relationships: r and s never bind the same relationship (4 x 3 rows).
  Rows two = run("MATCH (a)-[r:KNOWS]->(b), (c)-[s:KNOWS]->(d) RETURN 1");
  EXPECT_EQ(two.size(), 12u);
  for (const std::string& row : two) {
    // One character is enough for the id, as the KNOWS relationships are #0, #1, #2 and #6.
    const auto r = row.substr(row.find("r=#") + 3, 1);
    const auto sv = row.substr(row.find("s=#") + 3, 1);
    EXPECT_NE(r, sv) << row;
  }
  // A node-only second pattern is a plain cross product.
  EXPECT_EQ(run("MATCH (a)-[r:KNOWS]->(b), (c:Company) RETURN 1").size(), 8u);

  // A later MATCH clause may bind a relationship an earlier clause bound.
  CypherExecutor exec(s.graph, params);
  RowSet first = exec.execute_match(match_clause_of("MATCH (a {name: 'Bob'})-[r:KNOWS]->(b) RETURN 1"),
                                    RowSet{}, nullptr);
  // The row a=Bob b=Carol r=#1 is the input here. Both relationships into Carol must match,
  // including #1 again, because uniqueness applies within one clause.
  RowSet second = exec.execute_match(match_clause_of("MATCH (x)-[s:KNOWS]->(y {name: 'Carol'}) RETURN 1"),
                                     std::move(first), nullptr);
  EXPECT_EQ(sorted(rows_text(s.graph, second.rows)),
            sorted({"a=Bob b=Carol x=Alice y=Carol r=#1 s=#2", "a=Bob b=Carol x=Bob y=Carol r=#1 s=#1"}));
}

TEST_F(MatchClauseTest, FurtherPatternsAreNotRunWhenTheFirstFindsNothing) {
  // The second pattern alone would give four rows, but combined with an empty first pattern the
  // result is empty.
  EXPECT_EQ(run("MATCH (a:Nope), (b:Person) RETURN 1"), Rows{});
}

// With incoming rows the variable a is already bound, so the pattern is extended from that node
// and not from every node in the graph.
TEST_F(MatchClauseTest, JoinRegimeStartsFromTheRowsNodes) {
  CypherExecutor exec(s.graph, params);
  RowSet people = exec.execute_match(match_clause_of("MATCH (a:Person) RETURN 1"), RowSet{}, nullptr);
  ASSERT_EQ(people.rows.size(), 4u);
  RowSet joined = exec.execute_match(match_clause_of("MATCH (a)-[:WORKS_AT]->(c) RETURN 1"),
                                     std::move(people), nullptr);
  // Compared unsorted: output follows the order of the incoming rows. Dave has no WORKS_AT
  // relationship, so a plain MATCH drops his row.
  EXPECT_EQ(rows_text(s.graph, joined.rows),
            (Rows{"a=Alice c=Acme", "a=Bob c=Acme", "a=Carol c=Globex"}));

  // A projected node seeds the pattern as a bound node would.
  cypher::ResultRow projected;
  // Here a is a value that holds a node reference, not a node binding, as it would be after a
  // projection.
  projected.bind_value("a", Value::node_ref(s.bob));
  RowSet in;
  in.rows.push_back(projected);
  RowSet out = exec.execute_match(match_clause_of("MATCH (a)-[:KNOWS]->(b) RETURN 1"), std::move(in), nullptr);
  // ASSERT stops the test here if the count is wrong, since the next lines index rows[0].
  ASSERT_EQ(out.rows.size(), 1u);
  EXPECT_EQ(out.rows[0].node_binding("b"), s.carol);
  EXPECT_EQ(out.rows[0].node_binding("a"), s.bob);
}

TEST_F(MatchClauseTest, LimitHintStopsEarlyInBothRegimes) {
  MatchClause all = match_clause_of("MATCH (a:Person)-[r:KNOWS]->(b) RETURN 1");
  const Rows full = run(all);
  ASSERT_EQ(full.size(), 4u);
  // A copy, so the hint does not touch the clause that produced the full result.
  MatchClause limited = all;
  limited.limit_hint = 2;
  // The limited run must return the first two rows of the full result in the same order, not just
  // two of the four.
  EXPECT_EQ(run(limited), (Rows{full[0], full[1]}));

  CypherExecutor exec(s.graph, params);
  RowSet people = exec.execute_match(match_clause_of("MATCH (a:Person) RETURN 1"), RowSet{}, nullptr);
  MatchClause join = match_clause_of("MATCH (a)-[:KNOWS]->(b) RETURN 1");
  // The four incoming people lead to four KNOWS matches in all; the hint cuts them to one across
  // the whole join, not one per incoming row.
  join.limit_hint = 1;
  EXPECT_EQ(run(join, exec, std::move(people)).size(), 1u);
}

TEST_F(MatchClauseTest, DistinctNodeHintKeepsOneRowPerNode) {
  MatchClause clause = match_clause_of("MATCH (p:Person)-[:WORKS_AT]->(c) RETURN 1");
  // Without the hint there are three rows, two of them ending in Acme. Which employee is kept for
  // Acme is left open, so the checks below look only at c.
  clause.distinct_node_hint = cypher::DistinctNodeHint{"c", false};
  Rows rows = run(clause);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].find("c="), std::string::npos);
  // The text from "c=" to the end of the row names just the company, because c is printed after p.
  EXPECT_NE(rows[0].substr(rows[0].find("c=")), rows[1].substr(rows[1].find("c=")));

  // In the join regime the hint holds across incoming rows.
  CypherExecutor exec(s.graph, params);
  RowSet people = exec.execute_match(match_clause_of("MATCH (p:Person) RETURN 1"), RowSet{}, nullptr);
  MatchClause join = match_clause_of("MATCH (p)-[:WORKS_AT]->(c) RETURN 1");
  // Alice and Bob arrive as separate rows and both lead to Acme, so nodes already seen must be
  // remembered from one incoming row to the next.
  join.distinct_node_hint = cypher::DistinctNodeHint{"c", true};
  EXPECT_EQ(run(join, exec, std::move(people)).size(), 2u);
}

// If the matcher kept Alice's row for Acme and skipped Bob's as a duplicate, the WHERE would then
// reject Alice and nothing would be left. Bob's row must still come out.
TEST_F(MatchClauseTest, MatcherDedupIsDroppedWhenThePushedWhereRejectsAKeptRow) {
  CypherExecutor exec(s.graph, params);
  MatchClause clause = match_clause_of("MATCH (p:Person)-[:WORKS_AT]->(c) RETURN 1");
  clause.distinct_node_hint = cypher::DistinctNodeHint{"c", false};
  // The predicate is copied because the parsed query is a temporary that ends with this statement.
  // Clause 1 is the WHERE, clause 0 the MATCH.
  const cypher::Predicate where =
      cypher::parse_query("MATCH (p) WHERE p.name = 'Bob' RETURN 1").clauses.at(1).as<cypher::Clause::Where>()->clause.predicate;
  RowSet out = exec.execute_match(clause, RowSet{}, &where);
  EXPECT_EQ(rows_text(s.graph, out.rows), Rows{"p=Bob c=Acme"});
}

TEST_F(MatchClauseTest, AnchorsFixVariablesAndTheFirstAnchorWins) {
  MatchClause clause = match_clause_of("MATCH (a)-[:KNOWS]->(b) RETURN 1");
  // An anchor of Alice would give b=Bob and b=Carol. The single row from Bob shows that the second
  // entry for a is ignored.
  clause.node_anchors = {{"a", s.bob}, {"a", s.alice}};
  EXPECT_EQ(run(clause), Rows{"a=Bob b=Carol"});
}

TEST_F(MatchClauseTest, InlinePropertiesThatReadTheRow) {
  CypherExecutor exec(s.graph, params);
  RowSet alice = exec.execute_match(match_clause_of("MATCH (a {name: 'Alice'}) RETURN 1"), RowSet{}, nullptr);
  // The property value a.age + 5 can only be computed from the incoming row, so it is worked out
  // during matching, not in advance.
  RowSet out = exec.execute_match(match_clause_of("MATCH (b:Person {age: a.age + 5}) RETURN 1"), std::move(alice),
                                  nullptr);
  EXPECT_EQ(rows_text(s.graph, out.rows), Rows{"a=Alice b=Carol"});
  // The earlier row set was moved into the previous call, so Alice is matched again.
  RowSet again = exec.execute_match(match_clause_of("MATCH (a {name: 'Alice'}) RETURN 1"), RowSet{}, nullptr);
  RowSet same = exec.execute_match(match_clause_of("MATCH (b:Person {age: a.age}) RETURN 1"), std::move(again),
                                   nullptr);
  // Two node variables may bind the same node; only relationships have to differ within a clause.
  EXPECT_EQ(rows_text(s.graph, same.rows), Rows{"a=Alice b=Alice"});
}

TEST_F(MatchClauseTest, NamedPaths) {
  struct Case {
    std::string_view query;
    Rows expected;
  };
  // Paths are joined from single hops and variable-length parts in different positions, and the
  // node where two parts meet must be listed once. A pattern of one node gives a path with no
  // steps, printed as p=Dave.
  const Case cases[] = {
      {"MATCH p = (a {name: 'Alice'})-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN 1",
       {"a=Alice b=Bob c=Carol p=Alice>Bob>Carol"}},
      {"MATCH p = (a {name: 'Alice'})-[:KNOWS*2]->(c) RETURN 1", {"a=Alice c=Carol p=Alice>Bob>Carol"}},
      {"MATCH p = (a {name: 'Alice'})-[:KNOWS]->(b)-[:KNOWS*1..1]->(c) RETURN 1",
       {"a=Alice b=Bob c=Carol p=Alice>Bob>Carol"}},
      {"MATCH p = (a)-[:KNOWS*1..1]->(b)-[:WORKS_AT]->(c {name: 'Globex'}) RETURN 1",
       {"a=Alice b=Carol c=Globex p=Alice>Carol>Globex", "a=Bob b=Carol c=Globex p=Bob>Carol>Globex"}},
      {"MATCH p = (a {name: 'Dave'}) RETURN 1", {"a=Dave p=Dave"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_sorted(c.query), sorted(c.expected)) << c.query;
  }
  // Without recorded steps the path is built from the row's own bindings, when every node is named.
  MatchClause named = match_clause_of("MATCH p = (a {name: 'Bob'})-[r:KNOWS]->(b) RETURN 1");
  edges_of(named)[0]->needs_path_info = false;
  EXPECT_EQ(run(named), Rows{"a=Bob b=Carol r=#1 p=Bob>Carol"});
  MatchClause anonymous = match_clause_of("MATCH p = (a {name: 'Alice'})-[r:KNOWS]->()-[s:KNOWS]->(c) RETURN 1");
  for (auto* e : edges_of(anonymous)) e->needs_path_info = false;
  // The middle node has no name in the row, so the path cannot be rebuilt. The variable p is then
  // missing from the row altogether, not null.
  EXPECT_EQ(run(anonymous), Rows{"a=Alice c=Carol r=#0 s=#1"});
}

TEST_F(MatchClauseTest, ShortestPathIsHandedOff) {
  const MatchClause clause =
      match_clause_of("MATCH p = shortestPath((a {name: 'Alice'})-[:KNOWS*]->(b {name: 'Carol'})) RETURN 1");
  CypherExecutor exec(s.graph, params);
  // Calls the shortest-path code directly, to compare its rows with what execute_match returns for
  // the same clause.
  RowSet direct = cypher::execute_shortest_path(exec, clause.patterns, clause.path_assignments[0], RowSet{},
                                                nullptr);
  EXPECT_EQ(run(clause), rows_text(s.graph, direct.rows));
  // Alice reaches Carol in one hop by #2, so the two-hop way through Bob is not reported.
  EXPECT_EQ(run(clause), Rows{"a=Alice b=Carol p=Alice>Carol"});

  // OPTIONAL: a row whose endpoints have no path keeps the row with the path variable null.
  cypher::ResultRow dave;
  // Dave's only KNOWS relationship is his self-loop, so he can never reach Carol.
  dave.bind_node("a", s.dave);
  RowSet in;
  in.rows.push_back(dave);
  RowSet out = exec.execute_optional_match(
      match_clause_of("OPTIONAL MATCH p = shortestPath((a)-[:KNOWS*]->(b {name: 'Carol'})) RETURN 1"),
      std::move(in));
  EXPECT_EQ(rows_text(s.graph, out.rows), Rows{"a=Dave b=null p=null"});
}

TEST_F(MatchClauseTest, WorkBudgetFailsWithTheStageText) {
  CypherExecutor exec(s.graph, params);
  // The pattern has four KNOWS matches. The third one passes the budget of 2, so the message
  // reports 3 units.
  exec.budget->max_work_units = 2;
  // Caught by hand to compare the exact message; FAIL covers the case where nothing is thrown.
  try {
    run(match_clause_of("MATCH (a:Person)-[:KNOWS]->(b) RETURN 1"), exec);
    FAIL() << "expected an error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(),
              "Query produced 3 work units while executing MATCH expansion, exceeding the "
              "max_work_units budget of 2. Add a LIMIT clause or raise max_work_units.");
  }
  // A join of one row that finds more matches than the budget fails on its work units.
  CypherExecutor join_exec(s.graph, params);
  RowSet alice = join_exec.execute_match(match_clause_of("MATCH (a {name: 'Alice'}) RETURN 1"), RowSet{}, nullptr);
  // Lowered only after the row for Alice has been made, so the setup does not run under the small
  // budget.
  join_exec.budget->max_work_units = 2;
  try {
    // Alice has three outgoing relationships, #0, #2 and #3. The third exceeds the budget, and the
    // message names the join stage instead of expansion.
    run(match_clause_of("MATCH (a)-->(b) RETURN 1"), join_exec, std::move(alice));
    FAIL() << "expected an error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(),
              "Query produced 3 work units while executing MATCH join, exceeding the "
              "max_work_units budget of 2. Add a LIMIT clause or raise max_work_units.");
  }
}

TEST_F(MatchClauseTest, ParallelFrontierGivesTheSerialRowsInOrder) {
  DirGraph g;
  const std::uint32_t n = 9000;
  for (std::uint32_t i = 0; i < n; ++i) add_node(g, "N", Value::int64(i));
  // Node numbers are used directly as i, which relies on the new graph numbering its nodes from 0
  // in the order they were added.
  for (std::uint32_t i = 0; i < n; ++i) {
    add_edge(g, i, (i + 1) % n, "E");
    // Every third node gets a second relationship, 12,000 in all, so nodes differ in fan-out. For
    // i = 3 the target is 21; for i = 1500 it is 10500 % 9000 = 1500, a self-loop.
    if (i % 3 == 0) add_edge(g, i, (i * 7) % n, "E");
  }
  const MatchClause clause = match_clause_of("MATCH (a:N)-[r:E]->(b)-[s:E]->(c) RETURN 1");
  CypherExecutor serial(g, params);
  CypherExecutor parallel(g, params);
  parallel.parallel = true;
  RowSet one = serial.execute_match(clause, RowSet{}, nullptr);
  RowSet two = parallel.execute_match(clause, RowSet{}, nullptr);
  EXPECT_GT(one.rows.size(), 9000u);
  // Compares the complete rows position by position, so parallel work must be merged back in
  // serial order.
  EXPECT_TRUE(one.rows == two.rows);
}

TEST_F(MatchClauseTest, PushedWhereFiltersRows) {
  CypherExecutor exec(s.graph, params);
  cypher::CypherQuery q = cypher::parse_query("MATCH (a:Person)-[:KNOWS]->(b) WHERE b.age > 30 RETURN 1");
  // A reference into q, which must therefore stay alive until the match below has run.
  const auto& where = q.clauses.at(1).as<cypher::Clause::Where>()->clause.predicate;
  // This clause is parsed without a WHERE; the filter arrives only through the pointer. It removes
  // Alice->Bob and Dave's self-loop from the four KNOWS matches.
  RowSet out = exec.execute_match(match_clause_of("MATCH (a:Person)-[:KNOWS]->(b) RETURN 1"), RowSet{}, &where);
  EXPECT_EQ(sorted(rows_text(s.graph, out.rows)), sorted({"a=Alice b=Carol", "a=Bob b=Carol"}));
}

TEST_F(MatchClauseTest, WholeQueriesThroughThePipeline) {
  struct Case {
    std::string_view query;
    std::vector<std::vector<Value>> rows;
  };
  const Case cases[] = {
      {"MATCH (a:Person)-[:KNOWS]->(b) WHERE b.age > 30 RETURN a.name, b.name ORDER BY a.name",
       {{Value::string("Alice"), Value::string("Carol")}, {Value::string("Bob"), Value::string("Carol")}}},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:WORKS_AT]->(c) RETURN a.name, c.name ORDER BY a.name",
       {{Value::string("Alice"), Value::string("Acme")},
        {Value::string("Bob"), Value::string("Acme")},
        {Value::string("Carol"), Value::string("Globex")},
        {Value::string("Dave"), Value::null()}}},
      {"MATCH p = (a {name: 'Alice'})-[:KNOWS*2]->(c) RETURN length(p), c.name", {{Value::int64(2), Value::string("Carol")}}},
      {"MATCH (a:Person) WHERE EXISTS { (a)-[:WORKS_AT]->(:Company {name: 'Acme'}) } RETURN a.name ORDER BY a.name",
       {{Value::string("Alice")}, {Value::string("Bob")}}},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name ORDER BY a.name LIMIT 1", {{Value::string("Alice")}}},
  };
  for (const Case& c : cases) {
    // The result may hold finished rows or a lazy projection. Reading result.rows alone would miss
    // the second form.
    cypher::QueryResult result = run_read(s.graph, c.query, params);
    // A projection left for the reader is computed here.
    std::vector<std::vector<Value>> rows =
        result.lazy ? cypher::result_rows_slice(*result.lazy, s.graph, 0, result.lazy->rows.size())
                    : result.rows;
    // Rows are compared in order, which works because each query either has an ORDER BY or returns
    // a single row.
    EXPECT_EQ(rows, c.rows) << c.query;
  }
}

// ---- OPTIONAL MATCH -------------------------------------------------------------------------------

TEST_F(MatchClauseTest, OptionalMatchNullFillsRowsWithoutMatches) {
  CypherExecutor exec(s.graph, params);
  RowSet people = exec.execute_match(match_clause_of("MATCH (a:Person) RETURN 1"), RowSet{}, nullptr);
  RowSet out = exec.execute_optional_match(
      match_clause_of("OPTIONAL MATCH p = (a)-[r:WORKS_AT]->(c) RETURN 1"), std::move(people));
  // Dave has no employer, so his row stays with r, c and p all null. The text lists them after a
  // because nulls are held as projected values, which print last.
  EXPECT_EQ(rows_text(s.graph, out.rows),
            (Rows{"a=Alice c=Acme r=#3 p=Alice>Acme", "a=Bob c=Acme r=#4 p=Bob>Acme",
                  "a=Carol c=Globex r=#5 p=Carol>Globex", "a=Dave r=null c=null p=null"}));
}

TEST_F(MatchClauseTest, OptionalMatchAsFirstClause) {
  CypherExecutor exec(s.graph, params);
  RowSet none = exec.execute_optional_match(
      match_clause_of("OPTIONAL MATCH p = (x:Nope)-[r]->(y), (z) RETURN 1"), RowSet{});
  // With no incoming rows and no match, exactly one row of nulls comes out. It names the variables
  // of both patterns: z is null too, although (z) alone would match every node.
  EXPECT_EQ(rows_text(s.graph, none.rows), Rows{"x=null r=null y=null z=null p=null"});
  RowSet some = exec.execute_optional_match(
      match_clause_of("OPTIONAL MATCH (c:Company) RETURN 1"), RowSet{});
  // When there are matches, no extra null row is added.
  EXPECT_EQ(rows_text(s.graph, some.rows), (Rows{"c=Acme", "c=Globex"}));
}

TEST_F(MatchClauseTest, OptionalMatchKeepsAProjectedValueAndChargesItsBudget) {
  CypherExecutor exec(s.graph, params);
  cypher::ResultRow row;
  row.bind_node("a", s.dave);
  // The name c already holds 7 before the clause runs, and the pattern also uses c.
  row.bind_value("c", Value::int64(7));
  RowSet in;
  in.rows.push_back(row);
  // The same row goes in twice; both copies must come out, as equal input rows are not merged.
  in.rows.push_back(row);
  RowSet out = exec.execute_optional_match(match_clause_of("OPTIONAL MATCH (a)-[:WORKS_AT]->(c) RETURN 1"),
                                           std::move(in));
  // Dave has no match, and null filling leaves a name that already has a value alone, so c stays
  // 7.
  EXPECT_EQ(rows_text(s.graph, out.rows), (Rows{"a=Dave c=7", "a=Dave c=7"}));

  CypherExecutor limited(s.graph, params);
  limited.budget->max_work_units = 2;
  cypher::ResultRow alice;
  alice.bind_node("a", s.alice);
  RowSet one;
  one.rows.push_back(alice);
  try {
    // Alice's three outgoing relationships exceed the budget of 2 here as well, this time under
    // the OPTIONAL MATCH stage name.
    limited.execute_optional_match(match_clause_of("OPTIONAL MATCH (a)-->(b) RETURN 1"), std::move(one));
    FAIL() << "expected an error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(),
              "Query produced 3 work units while executing OPTIONAL MATCH expansion, exceeding the "
              "max_work_units budget of 2. Add a LIMIT clause or raise max_work_units.");
  }
}

TEST_F(MatchClauseTest, OptionalMatchWhereNullFillsWhenNothingSurvives) {
  CypherExecutor exec(s.graph, params);
  RowSet people = exec.execute_match(match_clause_of("MATCH (a {name: 'Bob'}) RETURN 1"), RowSet{}, nullptr);
  RowSet out = exec.execute_optional_match(
      match_clause_of("OPTIONAL MATCH (a)-[:KNOWS]-(b) WHERE b.age > 40 RETURN 1"), std::move(people));
  // Bob's neighbours Alice and Carol both fail b.age > 40. The WHERE decides what counts as a
  // match, so Bob's row is kept with b null: one row, not one for each rejected neighbour.
  EXPECT_EQ(rows_text(s.graph, out.rows), Rows{"a=Bob b=null"});
}

}  // namespace
}  // namespace tovlex::testing
