/*
 * Runs parsed shortestPath and allShortestPaths patterns against small in-memory graphs and checks
 * the rows that come back. Most tests build a graph, create an executor over it and call run,
 * which parses the pattern and passes its first path assignment to execute_shortest_path;
 * step_nodes and step_edges then flatten the path bound to p for comparison. Tests that need a
 * clause the parser would not produce call execute_shortest_path directly. Budget, cancellation,
 * warnings and identity stamps live on the executor, so tests set or read them there. The last
 * test goes through a whole query instead.
 */
#include "engine/languages/cypher/executor/match_clause/shortest_path.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../cypher_fixture.h"
#include "engine/datatypes/prop_map.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/parser/parser.h"
#include "test_support/engine_error.h"

namespace tovlex::cypher {
namespace shortest_path_test {

using tovlex::test_support::engine_error;
using Nodes = std::vector<std::uint32_t>;

// Adds a node whose id is the current node total plus one, so the first node gets id 1 and later
// additions get fresh ids. The key is an ordinary property and may repeat, which the larger graphs
// use. The returned index is what bindings and path steps are compared with.
std::uint32_t person(DirGraph& g, const std::string& type, const std::string& key) {
  return testing::add_node(g, type, Value::int64(static_cast<std::int64_t>(g.node_total()) + 1),
                           {{"key", Value::string(key)}});
}

// Returns the index of the new relationship, which the tests compare with the edge of a path step.
std::uint32_t link(DirGraph& g, std::uint32_t from, std::uint32_t to, const std::string& type) {
  return testing::add_edge(g, from, to, type);
}

// a -R-> b -R-> c -R-> d (type P), and c -R-> q (type Q).
struct Chain {
  // Nothing leaves d or q, and q is the sole node of type Q. Directed searches therefore have few
  // answers: a, b and c reach both ends, while d and q reach nothing.
  DirGraph g;
  std::uint32_t a, b, c, d, q;
  std::uint32_t ab, bc, cd, cq;
  Chain() {
    a = person(g, "P", "a");
    b = person(g, "P", "b");
    c = person(g, "P", "c");
    d = person(g, "P", "d");
    q = person(g, "Q", "q");
    ab = link(g, a, b, "R");
    bc = link(g, b, c, "R");
    cd = link(g, c, d, "R");
    cq = link(g, c, q, "R");
  }
};

// Returns a copy of the first MATCH clause, since the parsed query dies with this function. The
// patterns must name their path p, because the RETURN and the step helpers use that name.
MatchClause match_of(std::string_view pattern) {
  CypherQuery query = parse_query("MATCH " + std::string(pattern) + " RETURN p");
  for (const Clause& c : query.clauses) {
    if (const auto* m = c.as<Clause::Match>()) return m->clause;
  }
  // ASSERT macros need a void function, so the failure is recorded and an empty clause is returned
  // to satisfy the signature.
  ADD_FAILURE() << "no MATCH in " << pattern;
  return MatchClause{};
}

// An empty RowSet still yields matches, as at the start of a query, so most tests pass no rows. A
// null where means no filter; otherwise the predicate must outlive the call.
RowSet run(CypherExecutor& exec, std::string_view pattern, RowSet rows = {},
           const Predicate* where = nullptr) {
  const MatchClause clause = match_of(pattern);
  EXPECT_FALSE(clause.path_assignments.empty()) << pattern;
  return execute_shortest_path(exec, clause.patterns, clause.path_assignments.front(),
                               std::move(rows), where);
}

// Lists the node each hop arrives at, leaving out the start, which the path keeps separately. For
// a to d this gives b, c, d, one entry per hop.
Nodes step_nodes(const ResultRow& row) {
  Nodes out;
  for (const PathStep& s : row.path_binding("p")->steps) out.push_back(s.node);
  return out;
}

// Lists relationships in travel order, so entry i is the one that leads to entry i of step_nodes.
Nodes step_edges(const ResultRow& row) {
  Nodes out;
  for (const PathStep& s : row.path_binding("p")->steps) out.push_back(s.edge);
  return out;
}

// Checks that a path is reported from s to t whichever way its relationships point. From d back to
// a, the steps are c, b, a over cd, bc, ab.
TEST(ShortestPathMatch, FindsThePathInThePatternsDirection) {
  Chain f;
  CypherExecutor exec(f.g, {});
  struct Case {
    const char* pattern;
    std::size_t rows;
    Nodes nodes, edges;
  };
  const std::vector<Case> cases = {
      {"p = shortestPath((s {key: 'a'})-[:R*]->(t {key: 'd'}))", 1, {f.b, f.c, f.d},
       {f.ab, f.bc, f.cd}},
      {"p = shortestPath((s {key: 'd'})-[:R*]->(t {key: 'a'}))", 0, {}, {}},
      // Searched from the end along the relationships, reported from the start.
      {"p = shortestPath((s {key: 'd'})<-[:R*]-(t {key: 'a'}))", 1, {f.c, f.b, f.a},
       {f.cd, f.bc, f.ab}},
      {"p = shortestPath((s {key: 'd'})-[:R*]-(t {key: 'a'}))", 1, {f.c, f.b, f.a},
       {f.cd, f.bc, f.ab}},
      {"p = allShortestPaths((s {key: 'd'})<-[:R*]-(t {key: 'a'}))", 1, {f.c, f.b, f.a},
       {f.cd, f.bc, f.ab}},
      {"p = allShortestPaths((s {key: 'd'})-[:R*]-(t {key: 'a'}))", 1, {f.c, f.b, f.a},
       {f.cd, f.bc, f.ab}},
  };
  for (const Case& c : cases) {
    RowSet out = run(exec, c.pattern);
    // The row count is asserted first because the checks below read row 0, which the case without
    // an answer does not have.
    ASSERT_EQ(out.rows.size(), c.rows) << c.pattern;
    if (c.rows == 0) continue;
    const ResultRow& row = out.rows[0];
    const PathBinding& path = *row.path_binding("p");
    EXPECT_EQ(path.start, *row.node_binding("s")) << c.pattern;
    EXPECT_EQ(path.hops, c.nodes.size()) << c.pattern;
    EXPECT_FALSE(path.relationship_list) << c.pattern;
    EXPECT_EQ(step_nodes(row), c.nodes) << c.pattern;
    EXPECT_EQ(step_edges(row), c.edges) << c.pattern;
    // The last step must land on t. Indexing the expected nodes with back() is fine here, as cases
    // with no rows have already moved on.
    EXPECT_EQ(row.node_binding("t"), c.nodes.back()) << c.pattern;
    for (const PathStep& s : path.steps) {
      EXPECT_EQ(s.connection_type, InternedKey::from_name("R")) << c.pattern;
    }
  }
}

// A path of length zero needs an explicit lower bound of 0. A plain star starts at one hop, so a
// node does not reach itself in this graph, which has no cycle.
TEST(ShortestPathMatch, LengthBoundsAndZeroLengthPaths) {
  Chain f;
  CypherExecutor exec(f.g, {});
  struct Case {
    const char* pattern;
    std::vector<std::uint64_t> hops;  // one per row
  };
  // From a to d takes three hops, so an upper bound of 2 gives no row and a bound of 3 gives one.
  const std::vector<Case> cases = {
      {"p = shortestPath((s {key: 'a'})-[:R*0..]->(s))", {0}},
      {"p = shortestPath((s {key: 'a'})-[:R*1..]->(s))", {}},
      {"p = shortestPath((s {key: 'a'})-[:R*0..]->(t {key: 'a'}))", {0}},
      {"p = allShortestPaths((s {key: 'a'})-[:R*]->(t {key: 'a'}))", {}},
      // Without a variable length only one hop counts.
      {"p = shortestPath((s {key: 'a'})-[:R]->(t {key: 'b'}))", {1}},
      {"p = shortestPath((s {key: 'a'})-[:R]->(t {key: 'c'}))", {}},
      // The upper bound drops longer paths; the lower bound does not lengthen shorter ones.
      {"p = shortestPath((s {key: 'a'})-[:R*..2]->(t {key: 'd'}))", {}},
      {"p = shortestPath((s {key: 'a'})-[:R*..3]->(t {key: 'd'}))", {3}},
      {"p = shortestPath((s {key: 'a'})-[:NOPE*]->(t {key: 'b'}))", {}},
  };
  for (const Case& c : cases) {
    RowSet out = run(exec, c.pattern);
    std::vector<std::uint64_t> hops;
    for (const ResultRow& row : out.rows) hops.push_back(row.path_binding("p")->hops);
    // Comparing the whole list checks the number of rows and their lengths together; an empty list
    // stands for no match.
    EXPECT_EQ(hops, c.hops) << c.pattern;
    for (const ResultRow& row : out.rows) {
      EXPECT_EQ(row.path_binding("p")->steps.size(), row.path_binding("p")->hops) << c.pattern;
    }
  }

  // A lower bound above the shortest length does not lengthen the path (the parser refuses
  // such bounds, so the clause is edited after parsing).
  MatchClause clause = match_of("p = shortestPath((s {key: 'a'})-[:R*1..]->(t {key: 'b'}))");
  // The nodes are one hop apart, yet a minimum of 3 still returns that single hop. The minimum is
  // thus not a filter on the length of a path between two different nodes.
  clause.patterns[0].elements[1].edge()->var_length->min = 3;
  RowSet out = execute_shortest_path(exec, clause.patterns, clause.path_assignments[0], {}, nullptr);
  ASSERT_EQ(out.rows.size(), 1u);
  EXPECT_EQ(out.rows[0].path_binding("p")->hops, 1u);
}

// The type filter has to apply during the search, not to its result. With R and T allowed the
// answer is the two-hop route through b, although S and U both join a and c directly.
TEST(ShortestPathMatch, OnlyTheGivenTypesCarryThePath) {
  // a -R-> b -T-> c, a -S-> c, a -U-> c.
  DirGraph g;
  const std::uint32_t a = person(g, "P", "a"), b = person(g, "P", "b"), c = person(g, "P", "c");
  const std::uint32_t ab = link(g, a, b, "R"), bc = link(g, b, c, "T"), ac = link(g, a, c, "S");
  // The index is dropped because no pattern names U. It lies parallel to S, so a search that
  // ignored types could pick it up.
  link(g, a, c, "U");
  CypherExecutor exec(g, {});
  struct Case {
    const char* pattern;
    Nodes edges;
  };
  // In the third case both S and R leave a, but S arrives at c in one hop and wins. In the last, T
  // touches b and c but not a, so S alone gives the answer.
  const std::vector<Case> cases = {
      {"p = shortestPath((s {key: 'a'})-[:R|T*]->(t {key: 'c'}))", {ab, bc}},
      {"p = allShortestPaths((s {key: 'a'})-[:R|T*]->(t {key: 'c'}))", {ab, bc}},
      {"p = shortestPath((s {key: 'a'})-[:S|R*]->(t {key: 'c'}))", {ac}},
      {"p = allShortestPaths((s {key: 'a'})-[:T|S*]-(t {key: 'c'}))", {ac}},
  };
  for (const Case& c : cases) {
    RowSet out = run(exec, c.pattern);
    ASSERT_EQ(out.rows.size(), 1u) << c.pattern;
    EXPECT_EQ(step_edges(out.rows[0]), c.edges) << c.pattern;
  }
}

// s = n0 -> n1 -> n2 -> n3 with `width` parallel relationships on every hop.
struct Parallel {
  // Three hops with width choices each give width cubed shortest paths: 8 for a width of 2 and 729
  // for a width of 9. The node sequence is the same in all of them.
  DirGraph g;
  Nodes nodes;
  explicit Parallel(int width) {
    for (const char* k : {"s", "x", "y", "t"}) nodes.push_back(person(g, "P", k));
    // Writing i + 1 < size rather than subtracting from an unsigned size keeps the bound valid for
    // any number of nodes.
    for (std::size_t i = 0; i + 1 < nodes.size(); ++i)
      for (int w = 0; w < width; ++w) link(g, nodes[i], nodes[i + 1], "R");
  }
};

// Two rows may visit the same nodes and still be different paths, so distinctness is judged by
// relationships. Two choices on each of three hops give 8 rows.
TEST(ShortestPathMatch, ParallelRelationshipsGiveOneRowPerCombination) {
  Parallel f(2);
  CypherExecutor exec(f.g, {});
  RowSet all = run(exec, "p = allShortestPaths((s {key: 's'})-[:R*]->(t {key: 't'}))");
  ASSERT_EQ(all.rows.size(), 8u);
  std::set<Nodes> distinct;
  for (const ResultRow& row : all.rows) {
    EXPECT_EQ(step_nodes(row), (Nodes{f.nodes[1], f.nodes[2], f.nodes[3]}));
    distinct.insert(step_edges(row));
  }
  EXPECT_EQ(distinct.size(), 8u);
  // The first hop varies slowest.
  for (std::size_t i = 0; i < 8; ++i) {
    // Rows 0 to 3 must share their first relationship with row 0, and rows 4 to 7 with row 4.
    EXPECT_EQ(step_edges(all.rows[i])[0], step_edges(all.rows[i < 4 ? 0 : 4])[0]);
  }
  EXPECT_NE(step_edges(all.rows[0])[0], step_edges(all.rows[4])[0]);

  RowSet one = run(exec, "p = shortestPath((s {key: 's'})-[:R*]->(t {key: 't'}))");
  ASSERT_EQ(one.rows.size(), 1u);
  // The single form has to agree with the first row of the full form, so the choice among equal
  // paths is the same in both.
  EXPECT_EQ(step_edges(one.rows[0]), step_edges(all.rows[0]));
}

// Here one node path expands into too many relationship combinations, so the limit acts on the
// expansion. The set shows that the rows kept are all different.
TEST(ShortestPathMatch, AllShortestPathsStopsAt256RowsPerPair) {
  Parallel f(9);  // 729 combinations
  CypherExecutor exec(f.g, {});
  RowSet all = run(exec, "p = allShortestPaths((s {key: 's'})-[:R*]->(t {key: 't'}))");
  ASSERT_EQ(all.rows.size(), kMaxShortestPathRowsPerPair);
  std::set<Nodes> distinct;
  for (const ResultRow& row : all.rows) distinct.insert(step_edges(row));
  EXPECT_EQ(distinct.size(), kMaxShortestPathRowsPerPair);
}

// Each diamond offers two ways round, so nine in a row give 2 to the 9th, or 512, node paths of 18
// hops. Unlike the parallel graph, the limit is met by the node paths themselves.
TEST(ShortestPathMatch, AllShortestPathsSaysWhenTheSearchCutPathsOff) {
  // Nine diamonds in a row: 512 shortest node paths from s to t, of which the search keeps 256.
  DirGraph g;
  std::uint32_t from = person(g, "P", "s");
  for (int d = 0; d < 9; ++d) {
    const std::uint32_t up = person(g, "P", "u");
    const std::uint32_t down = person(g, "P", "v");
    // The last join gets key t and so becomes the end of the search; the earlier ones share key j,
    // which the patterns do not look up.
    const std::uint32_t join = person(g, "P", d == 8 ? "t" : "j");
    for (std::uint32_t mid : {up, down}) {
      link(g, from, mid, "R");
      link(g, mid, join, "R");
    }
    // The join of one diamond is the entry of the next, which chains them.
    from = join;
  }
  for (const char* pattern : {"p = allShortestPaths((s {key: 's'})-[:R*]->(t {key: 't'}))",
                              "p = allShortestPaths((s {key: 's'})-[:R*]-(t {key: 't'}))"}) {
    // Warnings collect on the executor, so each pattern gets its own and must produce exactly one.
    CypherExecutor exec(g, {});
    RowSet all = run(exec, pattern);
    EXPECT_EQ(all.rows.size(), 256u) << pattern;
    EXPECT_EQ(exec.warnings.snapshot(),
              std::vector<std::string>{"allShortestPaths found more than 256 shortest paths "
                                       "between two nodes; only the first 256 are returned."})
        << pattern;
  }
  // Below the cap nothing is said.
  Parallel few(2);
  CypherExecutor exec(few.g, {});
  run(exec, "p = allShortestPaths((s {key: 's'})-[:R*]->(t {key: 't'}))");
  EXPECT_TRUE(exec.warnings.empty());
}

// With neither end bound, the candidates are the four P nodes against q. Node d cannot reach q, so
// three rows remain, in the order the nodes were added.
TEST(ShortestPathMatch, UnboundEndpointsSearchEveryCandidatePair) {
  Chain f;
  CypherExecutor exec(f.g, {});
  RowSet start;
  // The input has a column but no rows. The column must still appear in the output.
  start.columns = {"x"};
  RowSet out = run(exec, "p = shortestPath((s:P)-[:R*]->(t:Q))", std::move(start));
  EXPECT_EQ(out.columns, std::vector<std::string>{"x"});
  EXPECT_FALSE(out.lazy_items.has_value());
  Nodes starts;
  for (const ResultRow& row : out.rows) {
    starts.push_back(*row.node_binding("s"));
    EXPECT_EQ(row.node_binding("t"), f.q);
  }
  EXPECT_EQ(starts, (Nodes{f.a, f.b, f.c}));
}

// A node may arrive as a node binding or as a value holding a node reference, and both are
// searched from. Text and null are not nodes, so those rows disappear without an error.
TEST(ShortestPathMatch, EachIncomingRowBindsItsOwnEndpoints) {
  Chain f;
  CypherExecutor exec(f.g, {});
  RowSet rows;
  // Binds s as a plain value, not a node binding, so the clause has to work out which node it
  // means.
  auto add = [&](const char* tag, Value s) {
    ResultRow row;
    row.bind_value("tag", Value::string(tag));
    row.bind_value("s", std::move(s));
    rows.rows.push_back(std::move(row));
  };
  ResultRow bound;
  bound.bind_value("tag", Value::string("node"));
  bound.bind_node("s", f.b);
  rows.rows.push_back(bound);
  add("ref", Value::node_ref(f.c));
  add("text", Value::string("not a node"));
  add("null", Value::null());
  RowSet out = run(exec, "p = shortestPath((s)-[:R*]->(t {key: 'd'}))", std::move(rows));
  ASSERT_EQ(out.rows.size(), 2u);
  EXPECT_EQ(*out.rows[0].projected_value("tag"), Value::string("node"));
  EXPECT_EQ(out.rows[0].path_binding("p")->start, f.b);
  EXPECT_EQ(*out.rows[1].projected_value("tag"), Value::string("ref"));
  // The reference that came in as a value leaves as a node binding.
  EXPECT_EQ(out.rows[1].node_binding("s"), f.c);
  EXPECT_EQ(step_nodes(out.rows[1]), (Nodes{f.d}));
}

// The key comes from the row's own k, so the candidates for s differ from row to row. No node has
// key z; its row drops out and the others keep their order.
TEST(ShortestPathMatch, RowDependentPropertiesAreResolvedPerRow) {
  Chain f;
  CypherExecutor exec(f.g, {});
  RowSet rows;
  for (const char* key : {"a", "b", "z", "c"}) {
    rows.rows.emplace_back();
    rows.rows.back().bind_value("k", Value::string(key));
  }
  RowSet out = run(exec, "p = shortestPath((s {key: k})-[:R*]->(t {key: 'd'}))", std::move(rows));
  Nodes starts;
  for (const ResultRow& row : out.rows) starts.push_back(*row.node_binding("s"));
  EXPECT_EQ(starts, (Nodes{f.a, f.b, f.c}));
}

// Unlike text or null, these values claim to be graph entities but do not name a usable node, so
// the clause fails instead of dropping the row.
TEST(ShortestPathMatch, EndpointValuesThatAreNotLiveNodesFail) {
  Chain f;
  // The node is created and then removed, which leaves an index that a reference can still hold.
  const std::uint32_t gone = person(f.g, "P", "gone");
  f.g.backend.remove_node(gone);
  struct Case {
    const char* name;
    Value s;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"relationship", Value::relationship(RelValue(f.ab, f.a, f.b, "R", make_arc<PropMap>())),
       "Variable 's' holds a relationship, not a node"},
      {"removed node", Value::node_ref(gone), "Node value 's' no longer exists in this graph"},
      {"slot holds another type", Value::node(NodeValue(f.a, {"Q"}, make_arc<PropMap>())),
       "Node value 's' no longer occupies the storage slot it names (expected :Q, found :P)"},
  };
  // Each case gets a fresh executor, so a failed run leaves nothing behind for the next.
  for (const Case& c : cases) {
    CypherExecutor exec(f.g, {});
    RowSet rows;
    rows.rows.emplace_back();
    rows.rows.back().bind_value("s", c.s);
    EXPECT_EQ(engine_error([&] { run(exec, "p = shortestPath((s)-[:R*]->(t))", std::move(rows)); })
                  .message(),
              c.message)
        << c.name;
  }
}

// The patterns are assembled by hand, as these shapes have to reach the clause without going
// through the parser.
TEST(ShortestPathMatch, MalformedAssignmentsFail) {
  Chain f;
  CypherExecutor exec(f.g, {});
  const PatternElement node{NodePattern{}};
  const PatternElement edge{EdgePattern{}};
  struct Case {
    std::vector<PatternElement> elements;
    std::uint64_t index;
    std::string message;
  };
  // Each row breaks one rule as far as possible. The first has a good shape, but index 1 is past
  // the single pattern. Node and edge alone also end wrongly, yet the message is about the form,
  // so the length is checked before the ends.
  const std::vector<Case> cases = {
      {{node, edge, node}, 1, "Invalid pattern index for shortestPath"},
      {{node, edge}, 0, "shortestPath requires a pattern like (a)-[:REL*..N]->(b)"},
      {{edge, node, edge, node}, 0, "shortestPath pattern must start with a node"},
      {{node, edge, node, edge}, 0, "shortestPath pattern must end with a node"},
  };
  for (const Case& c : cases) {
    PathAssignment assignment{"p", c.index, true, false};
    std::vector<Pattern> patterns{Pattern{c.elements}};
    EXPECT_EQ(engine_error([&] {
                execute_shortest_path(exec, patterns, assignment, RowSet{}, nullptr);
              }).message(),
              c.message);
  }
}

// The charge is the number of candidate pairs, known before searching. Four P nodes on each side
// make 16, counting each node paired with itself.
TEST(ShortestPathMatch, TheCandidatePairsAreChargedBeforeAnySearch) {
  Chain f;
  {
    CypherExecutor exec(f.g, {});
    exec.budget->max_work_units = 15;
    EXPECT_EQ(engine_error([&] { run(exec, "p = shortestPath((s:P)-[:R*]->(t:P))"); }).message(),
              work_budget_exceeded_message(16, kUnitRows, "shortestPath", 15));
    // The same executor now fits exactly, so the refused charge must not have stayed on the
    // budget. Of the 16 pairs, six have a path: three from a, two from b and one from c.
    exec.budget->max_work_units = 16;
    EXPECT_EQ(run(exec, "p = shortestPath((s:P)-[:R*]->(t:P))").rows.size(), 6u);
  }
  // Without max_work_units the safety ceiling applies to the pair count.
  for (int i = 0; i < 4000; ++i) person(f.g, "Big", "x");
  // 4000 times 3000 gives the 12000000 pairs in the message. None of these nodes has a
  // relationship, so the failure comes from the count and not from search work.
  for (int i = 0; i < 3000; ++i) person(f.g, "Huge", "y");
  CypherExecutor exec(f.g, {});
  EXPECT_EQ(engine_error([&] { run(exec, "p = shortestPath((s:Big)-[*]->(t:Huge))"); }).message(),
            safety_ceiling_message(12000000, kUnitRows, "shortestPath"));
}

// A path from a to d exists, so an empty result would be a wrong answer rather than a harmless
// one. Both ends are bound, which leaves a single pair to search.
TEST(ShortestPathMatch, ACancelledClauseFailsInsteadOfAnsweringNothing) {
  Chain f;
  CypherExecutor exec(f.g, {});
  // The flag is optional and has to be created before it can be set.
  exec.cancel.emplace();
  exec.cancel->cancel();
  RowSet rows;
  rows.rows.emplace_back();
  rows.rows.back().bind_node("s", f.a);
  rows.rows.back().bind_node("t", f.d);
  EXPECT_EQ(engine_error([&] { run(exec, "p = allShortestPaths((s)-[:R*]->(t))", std::move(rows)); })
                .message(),
            kQueryCancelledText);
}

// Stamps depend on the executor's identities at the time of the run. The same query first returns
// none and then one per hop, two for a to c.
TEST(ShortestPathMatch, PathsCarryIdentityStampsWhenTheStatementKeepsThem) {
  Chain f;
  CypherExecutor exec(f.g, {});
  RowSet plain = run(exec, "p = shortestPath((s {key: 'a'})-[:R*]->(t {key: 'c'}))");
  ASSERT_EQ(plain.rows.size(), 1u);
  EXPECT_FALSE(plain.rows[0].path_binding("p")->stamps.has_value());

  exec.identities = RelationshipIdentity::for_new_statement();
  RowSet stamped = run(exec, "p = shortestPath((s {key: 'a'})-[:R*]->(t {key: 'c'}))");
  ASSERT_EQ(stamped.rows.size(), 1u);
  const PathBinding& path = *stamped.rows[0].path_binding("p");
  ASSERT_TRUE(path.stamps.has_value());
  ASSERT_EQ(path.stamps->size(), 2u);
  for (const auto& stamp : *path.stamps) {
    ASSERT_TRUE(stamp.has_value());
    // A matching nonce ties each stamp to the statement that produced it.
    EXPECT_EQ(stamp->statement_nonce, exec.identities->statement_nonce());
  }
}

// Parses a condition over s and t, the names the search binds, and returns it by value because the
// query is local.
Predicate where_of(std::string_view text) {
  CypherQuery q = parse_query("MATCH (s), (t) WHERE " + std::string(text) + " RETURN s");
  for (const Clause& c : q.clauses) {
    if (const auto* w = c.as<Clause::Where>()) return w->clause.predicate;
  }
  ADD_FAILURE() << "no WHERE in " << text;
  // Reached after a recorded failure; the predicate is there to satisfy the return type.
  return Predicate::IsNull{Expression::Literal{Value::null()}};
}

// The condition is tested on finished rows. Of the six P to P paths, those ending at d start from
// a, b and c.
TEST(ShortestPathMatch, ThePushedWhereKeepsOnlyTrueRows) {
  Chain f;
  CypherExecutor exec(f.g, {});
  const Predicate ends_at_d = where_of("t.key = 'd'");
  RowSet out = run(exec, "p = shortestPath((s:P)-[:R*]->(t:P))", {}, &ends_at_d);
  Nodes starts;
  for (const ResultRow& row : out.rows) starts.push_back(*row.node_binding("s"));
  EXPECT_EQ(starts, (Nodes{f.a, f.b, f.c}));

  // Null drops the row; an error fails the clause.
  const Predicate unknown = where_of("t.missing = 1");
  // A missing property reads as null, and null = 1 is null rather than true, so all six rows are
  // dropped.
  EXPECT_TRUE(run(exec, "p = shortestPath((s:P)-[:R*]->(t:P))", {}, &unknown).rows.empty());
  const Predicate failing = where_of("t.key = 1 / 0");
  EXPECT_EQ(engine_error([&] { run(exec, "p = shortestPath((s:P)-[:R*]->(t:P))", {}, &failing); })
                .message(),
            "Integer division by zero");
}

}  // namespace
}  // namespace tovlex::cypher

namespace tovlex::cypher {
namespace shortest_path_test {

// Checks through complete queries that MATCH passes a path assignment on to this clause and that
// length(p) counts its hops.
TEST(ShortestPathQuery, MatchHandsTheClauseOver) {
  testing::SocialGraph social;
  const QueryResult one = testing::run_read(
      social.graph,
      "MATCH p = shortestPath((a:Person {name: 'Alice'})-[:KNOWS*]->(c:Person {name: 'Carol'})) "
      "RETURN length(p) AS hops");
  ASSERT_EQ(one.rows.size(), 1u);
  EXPECT_EQ(one.rows[0][0], Value::int64(1));

  // Acme's employees Alice and Bob both know Carol: two routes of two hops.
  const QueryResult all = testing::run_read(
      social.graph,
      "MATCH p = allShortestPaths((x:Company {name: 'Acme'})-[*]-(c:Person {name: 'Carol'})) "
      "RETURN length(p) AS hops");
  // The pattern has neither type nor direction, so a route can mix relationship types and follow
  // them either way.
  ASSERT_EQ(all.rows.size(), 2u);
  for (const auto& row : all.rows) EXPECT_EQ(row[0], Value::int64(2));
}

}  // namespace
}  // namespace tovlex::cypher
