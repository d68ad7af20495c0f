/*
 * Checks two pieces that answer short patterns: lists of a node's neighbours sorted by peer, and a
 * plan that turns a row binding the start node into runs of matches. A run carries a middle node,
 * an end node and a count, so parallel relationships can be reported together. Planning may refuse
 * a clause, and a finished plan may still refuse a row, which is a different answer from finding
 * no match. The graphs are small and hold parallel, looping or deleted relationships, so expected
 * counts can be worked out by hand.
 */
#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/match_clause/closing_hop.h"
#include "engine/languages/cypher/executor/match_clause/match_test_support.h"

namespace tovlex::testing {
namespace closing_hop_test {

using cypher::ClosingPattern;
using cypher::CypherExecutor;
using cypher::NeighbourLists;
using cypher::ResultRow;

using Entries = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Copies the list into pairs with the peer first, so that two lists compare whole and std::sort
// orders them by peer and then by relationship.
Entries entries(std::span<const NeighbourLists::Entry> list) {
  Entries out;
  for (const auto& e : list) out.emplace_back(e.peer, e.edge);
  return out;
}

// A hub with parallel, self-looping and deleted relationships of two types.
struct Hub {
  DirGraph g;
  std::vector<std::uint32_t> n;
  std::uint32_t gone = 0;
  Hub() {
    for (int i = 0; i < 5; ++i) {
      n.push_back(add_node(g, "N", Value::int64(i), {}, Value::string(fmt::format("n{}", i))));
    }
    add_edge(g, n[0], n[3], "T");
    add_edge(g, n[0], n[1], "T");
    add_edge(g, n[0], n[3], "T");
    add_edge(g, n[0], n[0], "T");
    add_edge(g, n[0], n[2], "U");
    // Node 2 keeps its U relationship from node 0 when this one goes, so a T list from node 0 that
    // names node 2 has taken in a wrong type or a deleted relationship.
    gone = add_edge(g, n[0], n[2], "T");
    add_edge(g, n[4], n[0], "T");
    // Removed after 4 -> 0 was added, so the gap is not at the end of the relationships.
    g.backend.remove_edge(gone);
  }
};

TEST(ClosingHopTest, NeighbourListsAreSortedByPeerAlikeThroughSlotsAndHashMap) {
  Hub h;
  ParamMap params;
  CypherExecutor exec(h.g, params);
  const InternedKey t = h.g.interner.intern("T");
  for (bool outgoing : {true, false}) {
    // The three objects share type and direction and differ in the last arguments, so they must
    // find the same relationships.
    NeighbourLists dense(t, outgoing, 1u << 20);
    NeighbourLists hashed(t, outgoing, 0);
    NeighbourLists whole(t, outgoing, 0, /*all_at_once=*/true);
    for (std::uint32_t node : h.n) {
      const Entries d = entries(dense.of(exec, node));
      // Compared without sorting: the order among parallel relationships to one peer, such as the
      // two 0 -> 3, must agree as well.
      EXPECT_EQ(d, entries(hashed.of(exec, node)));
      // Read all at once, a list holds the same relationships, by peer (in another order
      // among one peer's).
      Entries w = entries(whole.of(exec, node));
      EXPECT_TRUE(std::is_sorted(w.begin(), w.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; }));
      // Sorting removes the one difference allowed, the order within a peer. It works on a copy
      // because d is compared in its own order again below.
      Entries sorted_d = d;
      std::sort(sorted_d.begin(), sorted_d.end());
      std::sort(w.begin(), w.end());
      EXPECT_EQ(w, sorted_d);
      // Asked again, the kept list is the same.
      EXPECT_EQ(d, entries(hashed.of(exec, node)));
      EXPECT_TRUE(std::is_sorted(d.begin(), d.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; }));
      // Run for both directions, this looks for the deleted relationship from node 0 outgoing and
      // from node 2 incoming.
      for (const auto& [peer, edge] : d) EXPECT_NE(edge, h.gone);
    }
  }
  NeighbourLists out(t, true, 0);
  // 0 -> 0, 1, 3, 3 (the deleted 0 -> 2 and the U relationship left out).
  ASSERT_EQ(out.of(exec, h.n[0]).size(), 4u);
  // The sorted peers are 0, 1, 3, 3, so index 0 is the self-loop and index 3 the second of the
  // parallel pair.
  EXPECT_EQ(out.of(exec, h.n[0])[0].peer, h.n[0]);
  EXPECT_EQ(out.of(exec, h.n[0])[3].peer, h.n[3]);
}

// The accepted texts show that direction is free and that a middle or end node may be unnamed. The
// refused ones bring in an unnamed start, a named relationship, several types or none, a variable
// length, properties, a third hop, a repeated variable or a path name.
TEST(ClosingHopTest, PlansOnlyPlainPatternsOfOneOrTwoHops) {
  Hub h;
  ParamMap params;
  CypherExecutor exec(h.g, params);
  const struct {
    const char* text;
    bool planned;
  } cases[] = {
      {"MATCH (a)-[:T]->(b) RETURN a", true},
      {"MATCH (a)-[:T]-(m)<-[:U]-(b) RETURN a", true},
      {"MATCH (a)-[:T]->()-[:T]->() RETURN a", true},
      {"MATCH ()-[:T]->(b) RETURN b", false},
      {"MATCH (a)-[r:T]->(b) RETURN a", false},
      {"MATCH (a)-[:T|U]->(b) RETURN a", false},
      {"MATCH (a)-->(b) RETURN a", false},
      {"MATCH (a)-[:T*1..2]->(b) RETURN a", false},
      {"MATCH (a)-[:T {w: 1}]->(b) RETURN a", false},
      {"MATCH (a)-[:T]->(b {k: a.k}) RETURN a", false},
      {"MATCH (a)-[:T]->(b)-[:T]->(c)-[:T]->(d) RETURN a", false},
      {"MATCH (a)-[:T]->(a)-[:T]->(b) RETURN a", false},
      {"MATCH p = (a)-[:T]->(b) RETURN p", false},
  };
  for (const auto& c : cases) {
    const cypher::MatchClause clause = match_clause_of(c.text);
    EXPECT_EQ(ClosingPattern::plan(exec, clause, 0, 100).has_value(), c.planned) << c.text;
  }
}

// One plan serves all the rows here, so what decides is how a row binds a, m and b: a must be a
// node, m must be free, and b may be free or a node but not a projected value.
TEST(ClosingHopTest, RowsThatCannotBeProbedAreLeftToTheMatcher) {
  Hub h;
  ParamMap params;
  CypherExecutor exec(h.g, params);
  const cypher::MatchClause clause = match_clause_of("MATCH (a)-[:T]->(m)-[:T]->(b) RETURN a");
  std::optional<ClosingPattern> plan = ClosingPattern::plan(exec, clause, 0, 100);
  ASSERT_TRUE(plan);
  // Returns nullopt when the plan refuses the row, so a refusal cannot be mistaken for an empty
  // list of runs, which would mean no match.
  auto runs = [&](const ResultRow& row) -> std::optional<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> counts;
    if (!plan->for_each_run(row, {}, false, [&](const ClosingPattern::Run& r) { counts.push_back(r.count); })) {
      return std::nullopt;
    }
    return counts;
  };
  ResultRow unbound;
  EXPECT_FALSE(runs(unbound));
  ResultRow middle_bound;
  middle_bound.bind_node("a", h.n[4]);
  middle_bound.bind_node("m", h.n[0]);
  EXPECT_FALSE(runs(middle_bound));
  ResultRow end_as_value;
  end_as_value.bind_node("a", h.n[4]);
  end_as_value.bind_value("b", Value::int64(1));
  EXPECT_FALSE(runs(end_as_value));
  // 4 -> 0, then 0 -> 3 twice: two runs of one match each when the end is free, one run of two
  // when the row binds it.
  ResultRow free_end;
  free_end.bind_node("a", h.n[4]);
  auto walked = runs(free_end);
  ASSERT_TRUE(walked);
  EXPECT_EQ(walked->size(), 4u);  // 0 -> 0, 1, 3, 3 in adjacency order
  ResultRow both;
  both.bind_node("a", h.n[4]);
  both.bind_node("b", h.n[3]);
  // The expected value is a list holding the single count 2: both parallel 0 -> 3 relationships
  // end at the bound b and fall into one run.
  EXPECT_EQ(runs(both), std::vector<std::uint64_t>{2});
}

// Runs asked for with only some of their bindings read are the full runs with consecutive ones
// alike in the read bindings merged, in order, whether walked afresh or replayed from the runs
// kept per start node (asked twice, then under other reads).
TEST(ClosingHopTest, RunsMergeOnlyOverBindingsNotRead) {
  DirGraph g;
  std::vector<std::uint32_t> n;
  for (int i = 0; i < 6; ++i) n.push_back(add_node(g, "N", Value::int64(i), {}, Value::string(fmt::format("n{}", i))));
  // 0 -> 1 -> {2, 2, 3}; 0 -> 4 -> {2}; 0 -> 1 again (parallel): its matches repeat 1's.
  add_edge(g, n[0], n[1], "T");
  add_edge(g, n[1], n[2], "T");
  add_edge(g, n[1], n[2], "T");
  add_edge(g, n[1], n[3], "T");
  add_edge(g, n[0], n[4], "T");
  add_edge(g, n[4], n[2], "T");
  add_edge(g, n[0], n[1], "T");
  ParamMap params;
  CypherExecutor exec(g, params);
  const cypher::MatchClause clause = match_clause_of("MATCH (a)-[:T]->(m)-[:T]->(b) RETURN a");
  using Reads = ClosingPattern::Reads;
  using Runs = std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>>;
  // Works out the expected runs independently of the plan. A merged run keeps the middle and end
  // of its first member and adds up the counts: (1, 2, 2) and (1, 3, 1) become (1, 2, 3) when the
  // end is not read.
  auto merged = [](const Runs& full, Reads reads) {
    Runs out;
    for (const auto& [m, b, c] : full) {
      // A binding that is not read cannot keep two runs apart. Comparing with the last run alone
      // leaves equal runs separate when another lies between them.
      if (!out.empty() && (!reads.middle || std::get<0>(out.back()) == m) &&
          (!reads.end || std::get<1>(out.back()) == b)) {
        std::get<2>(out.back()) += c;
      } else {
        out.emplace_back(m, b, c);
      }
    }
    return out;
  };
  ResultRow row;
  row.bind_node("a", n[0]);
  auto runs_of = [&](ClosingPattern& plan, Reads reads) {
    Runs out;
    EXPECT_TRUE(plan.for_each_run(row, {}, false, [&](const ClosingPattern::Run& r) {
      out.emplace_back(r.middle, r.end, r.count);
    }, reads));
    return out;
  };
  // A plan of its own supplies the reference, so nothing it has kept can help the plans under
  // test.
  std::optional<ClosingPattern> reference = ClosingPattern::plan(exec, clause, 0, 100);
  ASSERT_TRUE(reference);
  const Runs full = runs_of(*reference, Reads{true, true});
  std::uint64_t matches = 0;
  for (const auto& r : full) matches += std::get<2>(r);
  // Each of the two 0 -> 1 relationships gives 3 matches and 0 -> 4 gives 1, so 3 + 1 + 3 = 7.
  ASSERT_EQ(matches, 7u);
  const Reads cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const Reads first : cases) {
    // Made anew for each first choice of reads, so that each of the four gets to be the first
    // request a plan sees.
    std::optional<ClosingPattern> plan = ClosingPattern::plan(exec, clause, 0, 100);
    ASSERT_TRUE(plan);
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(runs_of(*plan, first), merged(full, first)) << first.middle << first.end << pass;
    }
    for (const Reads other : cases) {
      EXPECT_EQ(runs_of(*plan, other), merged(full, other)) << first.middle << first.end;
    }
  }
  // With neither binding read nothing separates the runs, so all 7 matches collapse into one.
  EXPECT_EQ(merged(full, Reads{false, false}).size(), 1u);
}

}  // namespace closing_hop_test
}  // namespace tovlex::testing
