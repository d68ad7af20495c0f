// Where the WHERE's conjuncts are checked: the patterns split at the nodes where a conjunct
// becomes answerable, and the early checks listed for the executor. That the plans answer as
// the plain ones is checked end to end in tests/python/test_cypher_where_placement.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "../cypher_test_util.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/where_placement.h"
#include "fake_planning_graph.h"

namespace tovlex::cypher::where_placement_test {
namespace {

using testing::sx;

const MatchClause& last_match(const CypherQuery& q) {
  const MatchClause* out = nullptr;
  for (const Clause& c : q.clauses) {
    if (const auto* m = c.as<Clause::Match>()) out = &m->clause;
    if (const auto* m = c.as<Clause::OptionalMatch>()) out = &m->clause;
  }
  return *out;
}

// "a-b, b-c": the node variables of each pattern ("_" for an anonymous node).
std::string pattern_shape(const MatchClause& m) {
  std::string out;
  for (const Pattern& p : m.patterns) {
    if (!out.empty()) out += ", ";
    bool first = true;
    for (const PatternElement& e : p.elements) {
      const NodePattern* n = e.node();
      if (n == nullptr) continue;
      out += (first ? "" : "-") + (n->variable ? *n->variable : std::string("_"));
      first = false;
    }
  }
  return out;
}

// "1:(= ...) fn" per check: the pattern it follows (from 1), the conjunct and its flags
// (f: a false value drops, n: a null value drops, e: may fail).
std::string checks_text(const MatchClause& m) {
  std::string out;
  for (const EarlyCheck& c : m.early_checks) {
    if (!out.empty()) out += " ; ";
    out += std::to_string(early_check_position(m, c) + 1) + ":" + sx(c.predicate) + " " +
           (c.drop_on_false ? "f" : "") + (c.drop_on_null ? "n" : "") + (c.may_fail ? "e" : "");
  }
  return out.empty() ? "-" : out;
}

struct PlacementCase {
  const char* query;
  const char* shape;   // the patterns of the last MATCH after the pass
  const char* checks;  // its early checks
};

class WherePlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(WherePlacement, SplitsAtReadyNodesAndListsTheChecks) {
  const PlacementCase& c = GetParam();
  CypherQuery q = parse_query(c.query);
  testing::FakePlanningGraph g;
  const ParamMap params;
  const PassContext ctx{g, params, empty_name_set(), empty_name_set(), empty_name_set()};
  check_where_conjuncts_early(q, ctx);
  EXPECT_EQ(pattern_shape(last_match(q)), c.shape) << c.query;
  EXPECT_EQ(checks_text(last_match(q)), c.checks) << c.query;
  // A second run changes nothing.
  const std::string once = debug_text(q.clauses);
  check_where_conjuncts_early(q, ctx);
  EXPECT_EQ(debug_text(q.clauses), once) << c.query;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WherePlacement,
    ::testing::Values(
        // comma parts: the conjunct over the first part is checked after it
        PlacementCase{"MATCH (a)-[:R]->(b), (b)-[:S*0..2]-(c) WHERE a.x + b.y = 1 RETURN c",
                      "a-b, b-c", "1:(= (+ a.x b.y) 1) fne"},
        // inside one pattern: split at the node that completes what the conjunct reads
        PlacementCase{"MATCH (a)-[:R]->(b)-[:S*1..3]->(c) WHERE abs(b.y) > 2 RETURN c",
                      "a-b, b-c", "1:(> abs(b.y) 2) fne"},
        PlacementCase{"MATCH (a)-[r:R]->(b)-[:S]->(c)-[:T]->(d) WHERE r.w < 2 OR a.k = 1 RETURN d",
                      "a-b, b-c-d", "1:(or (< r.w 2) (= a.k 1)) fn"},
        // a split where the rest of the pattern multiplies the rows, not before a single hop of
        // a first pattern; the piece split off is matched row by row, and splits before one hop
        PlacementCase{"MATCH (a)-[:R]->(b)-[:S]->(c)-[:T]->(d) WHERE c.k IS NULL AND a.k * 2 = 2 RETURN d",
                      "a, a-b-c, c-d", "1:(= (* a.k 2) 2) fne ; 2:(and (isnull c.k) (= (* a.k 2) 2)) fne"},
        PlacementCase{"MATCH (a)-[:R]->(b)-[:S]->(c)-[:T]->(d) WHERE c.k IS NULL RETURN d",
                      "a-b-c-d", "-"},
        PlacementCase{"MATCH (a)-[:R]->(b), (b)-[:S]->(c)-[:T]->(d) WHERE c.k IS NULL RETURN d",
                      "a-b, b-c, c-d", "2:(isnull c.k) fn"},
        // a conjunct that may fail after the check, ready with it, joins it: a null drops too
        PlacementCase{"MATCH (a)-[:R]->(b), (b)-[:S]->(c)-[:T]->(d) WHERE c.k = 1 AND a.k * 2 = 2 RETURN d",
                      "a-b, b-c, c-d", "1:(= (* a.k 2) 2) fne ; 2:(and (= c.k 1) (= (* a.k 2) 2)) fne"},
        PlacementCase{"MATCH (a)-[:R]->(b), (b)-[:S]->(c)-[:T]->(d) "
                      "WHERE c.k = 1 AND a.k * 2 = 2 AND d.k / 2 = 1 AND a.j * 3 = 3 RETURN d",
                      "a-b, b-c, c-d", "1:(= (* a.k 2) 2) fe ; 2:(and (= c.k 1) (= (* a.k 2) 2)) fe"},
        // a conjunct after one that may fail is checked behind it, in the WHERE's order, where
        // both are ready; after a failing one that reads a later part it waits for the WHERE
        PlacementCase{"MATCH (a)-[:R]->(b), (b)-[:S]->(c) WHERE 10 / a.k > 1 AND a.j = 2 RETURN c",
                      "a-b, b-c", "1:(and (> (/ 10 a.k) 1) (= a.j 2)) fne"},
        PlacementCase{"MATCH (a)-[:R]->(b), (b)-[:S]->(c) WHERE 10 / a.k > 1 AND c.j = 2 AND a.j = 3 RETURN c",
                      "a-b, b-c", "1:(and (> (/ 10 a.k) 1) (= a.j 3)) fne"},
        PlacementCase{"MATCH (a)-[:R]->(b), (b)-[:S]->(c) WHERE 10 / c.k > 1 AND a.j = 2 RETURN c",
                      "a-b, b-c", "-"},
        PlacementCase{"MATCH (a)-[:R]->(b), (b)-[:S]->(c), (c)-[:T]->(d) "
                      "WHERE a.j = 1 AND 10 / b.k > 1 AND c.j = 2 AND 10 / d.k > 1 RETURN d",
                      "a-b, b-c, c-d", "1:(and (= a.j 1) (> (/ 10 b.k) 1)) fe ; 2:(and (> (/ 10 b.k) 1) (= c.j 2)) fe"},
        // a later pattern that binds all a check reads is matched first where the order of the
        // rows cannot show; the start it would take is no dearer (a's label is on its other element)
        PlacementCase{"MATCH (a:Company)-[:S*1..3]-(b), (a)<-[:W]-(c)<-[:K]-(d) "
                      "WHERE (10 / d.k > 1 OR c.x = 2) AND c.j = 2 RETURN max(b.id)",
                      "a-c-d, a-b", "1:(and (or (> (/ 10 d.k) 1) (= c.x 2)) (= c.j 2)) fne"},
        PlacementCase{"MATCH (a:Company)-[:S*1..3]-(b), (a)<-[:W]-(c) WHERE c.j + 1 = 2 "
                      "RETURN b.id AS x, c.id AS y ORDER BY x, y LIMIT 3",
                      "a-c, a-b", "1:(= (+ c.j 1) 2) fne"},
        // ... or to the first place after the patterns that bind its start; never so that a
        // check met early now would wait for the end, or that the first pattern would start at
        // a node nothing binds before it
        PlacementCase{"MATCH (a)-[:R]->(b), (b)-[:S]->(c)-[:T]->(d), (a)-[:U]-(e) "
                      "WHERE b.j = 1 AND e.k + 1 = 2 RETURN max(d.id)",
                      "a-e, a-b, b-c-d", "1:(= (+ e.k 1) 2) fne ; 2:(and (= b.j 1) (= (+ e.k 1) 2)) fne"},
        PlacementCase{"MATCH (a)-[:R]->(b)-[:S]->(c), (c)-[:K]-(d) WHERE d.k + 1 = 2 RETURN max(a.id)",
                      "a-b-c, c-d", "-"},
        PlacementCase{"MATCH (a)-[:R]->(b), (a)-[:S]->(c), (a)-[:U]-(e) "
                      "WHERE c.j = 1 AND e.k + 1 = 2 RETURN max(b.id)",
                      "a-b, a-c, a-e", "2:(= c.j 1) f"},
        PlacementCase{"MATCH (a:Company)-[:S*1..3]-(b), (a)<-[:W]-(c) WHERE c.j + 1 = 2 RETURN b.id, c.id",
                      "a-b, a-c", "-"},
        PlacementCase{"MATCH (a:Company)-[:S*1..3]-(b), (x)<-[:W]-(c) WHERE c.j + 1 = 2 RETURN max(b.id)",
                      "a-b, x-c", "-"},
        // a null may not drop a row whose other conjuncts may fail
        PlacementCase{"MATCH (a)-[:R]->(b), (b)-[:S]->(c) WHERE a.j = 2 AND 10 / c.k > 1 RETURN c",
                      "a-b, b-c", "1:(= a.j 2) f"},
        // nothing to move: one pattern ending where the conjunct is ready, the last part read
        PlacementCase{"MATCH (a)-[:R]->(b) WHERE b.k + 1 = 2 RETURN a", "a-b", "-"},
        PlacementCase{"MATCH (a)-[:R]->(b), (b)-[:S]->(c) WHERE c.k + a.k = 2 RETURN a", "a-b, b-c", "-"},
        // a MATCH joined to incoming rows splits before a single hop too
        PlacementCase{"MATCH (s) MATCH (s)-[:R]->(b)-[:S]->(c) WHERE b.k + 1 = 2 RETURN c",
                      "s-b, b-c", "1:(= (+ b.k 1) 2) fne"},
        // an anonymous node is no place to split; a named path keeps its pattern whole
        PlacementCase{"MATCH (a)-[r:R]->()-[:S]->(c) WHERE r.w + 1 = 2 RETURN c", "a-_-c", "-"},
        PlacementCase{"MATCH p = (a)-[:R]->(b)-[:S]->(c), (c)-[:T]->(d) WHERE b.k + 1 = 2 RETURN p",
                      "a-b-c, c-d", "1:(= (+ b.k 1) 2) fne"},
        // a relationship list of a variable-length part is ready after the part
        PlacementCase{"MATCH (a)-[k:R*1..2]->(b)-[:S]->(c)-[:T]->(d) WHERE size(k) + 0 = 1 RETURN c",
                      "a-b, b-c-d", "1:(= (+ size(k) 0) 1) fne"},
        // a pattern answered at its last node is walked from there where the order cannot show
        PlacementCase{"MATCH (a)-[:R]->(b)-[:S]->(c) WHERE c.k + 1 = 2 RETURN count(*)",
                      "c, c-b-a", "1:(= (+ c.k 1) 2) fne"},
        PlacementCase{"MATCH (a)-[:R*1..2]->(c) WHERE c.k + 1 = 2 RETURN count(*)",
                      "c, c-a", "1:(= (+ c.k 1) 2) fne"},
        PlacementCase{"MATCH (a)-[:R]->(b)-[:S]->(c) WHERE c.k + 1 = 2 RETURN a, c", "a-b-c", "-"},
        PlacementCase{"MATCH (a)-[:R]->(b)-[:S]->(c) WHERE c.k + a.k = 2 RETURN count(*)", "a-b-c", "-"},
        // a check on the middle of a first pattern: the walk starts there where the order
        // cannot show and the first node is free; a check on its first node is met as written
        PlacementCase{"MATCH (a:Person)-[:R]->(b:Person)-[:S]->(c)-[:T]->(d) WHERE b.k * c.k = 2 RETURN count(*)",
                      "b-c, b-a, c-d", "1:(= (* b.k c.k) 2) fne"},
        // (an unlabelled node is no known start)
        PlacementCase{"MATCH (a:Person)-[:R]->(b)-[:S]->(c)-[:T]->(d) WHERE b.k * c.k = 2 RETURN count(*)",
                      "a-b-c-d", "-"},
        PlacementCase{"MATCH (a)-[:R]->(b)-[:S]->(c)-[:T]->(d) WHERE a.j * 2 = 4 AND 10 / b.k = 2 AND d.j = 1 "
                      "RETURN count(*)",
                      "a, a-b, b-c-d", "1:(= (* a.j 2) 4) fe ; 2:(and (= (* a.j 2) 4) (= (/ 10 b.k) 2)) fne"},
        PlacementCase{"MATCH (a:Person)-[:R]->(b)-[:S]->(c:Person)-[:T]->(d)-[:U]->(e) "
                      "WHERE 10 / c.k = 2 AND b.j = 1 RETURN count(*)",
                      "c, c-b, b-a, c-d-e", "1:(= (/ 10 c.k) 2) fne ; 2:(and (= (/ 10 c.k) 2) (= b.j 1)) fne"},
        PlacementCase{"MATCH (a:Person)-[:R]->(b:Person)-[:S]->(c)-[:T]->(d) WHERE b.k * c.k = 2 RETURN a, d",
                      "a-b-c-d", "-"},
        PlacementCase{"MATCH (a:Person) MATCH (a)-[:R]->(b:Person)-[:S]->(c)-[:T]->(d) WHERE b.k * c.k = 2 "
                      "RETURN count(*)",
                      "a-b-c, c-d", "1:(= (* b.k c.k) 2) fne"},
        PlacementCase{"MATCH p = (a:Person)-[:R]->(b:Person)-[:S]->(c)-[:T]->(d) WHERE b.k * c.k = 2 "
                      "RETURN count(p)",
                      "a-b-c-d", "-"},
        // OPTIONAL MATCH: its own WHERE
        PlacementCase{"MATCH (a) OPTIONAL MATCH (a)-[:R]->(b)-[:S*1..2]->(c) WHERE b.k + a.k = 1 RETURN c",
                      "a-b, b-c", "1:(= (+ b.k a.k) 1) fne"}));

}  // namespace
}  // namespace tovlex::cypher::where_placement_test

namespace tovlex::cypher::where_placement_test {
namespace {

// After ORDER BY ... LIMIT has become a top-k, the order of the rows still cannot show when its
// keys cover every returned item, and can when they do not.
TEST(WherePlacementTopK, MovesAPatternForwardOnlyUnderATotalOrder) {
  testing::FakePlanningGraph g;
  const ParamMap params;
  const PassContext ctx{g, params, empty_name_set(), empty_name_set(), empty_name_set()};
  const std::string match = "MATCH (a:Company)-[:S*1..3]-(b), (a)<-[:W]-(c) WHERE c.j + 1 = 2 ";
  struct Case {
    std::string tail;
    const char* shape;
  };
  for (const Case& c : {Case{"RETURN b.id AS x, c.id AS y ORDER BY x, y DESC LIMIT 3", "a-c, a-b"},
                        Case{"RETURN b.id AS x, c.id AS y ORDER BY x LIMIT 3", "a-b, a-c"}}) {
    CypherQuery q = parse_query(match + c.tail);
    fuse_order_by_top_k(q, ctx);
    ASSERT_TRUE(std::any_of(q.clauses.begin(), q.clauses.end(),
                            [](const Clause& k) { return k.is<Clause::FusedOrderByTopK>(); }))
        << c.tail;
    check_where_conjuncts_early(q, ctx);
    EXPECT_EQ(pattern_shape(last_match(q)), c.shape) << c.tail;
  }
}

}  // namespace
}  // namespace tovlex::cypher::where_placement_test
