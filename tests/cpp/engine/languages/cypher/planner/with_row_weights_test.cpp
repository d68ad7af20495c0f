// The WITH that passes copies on becomes a grouping with a row weight, and the projection it
// feeds counts by the weight. That the plans answer as the plain ones is checked end to end in
// tests/python/test_cypher_with_row_weights.py.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "../cypher_test_util.h"
#include "engine/languages/cypher/ast/ast_debug.h"
#include "engine/languages/cypher/planner/count_only_parts.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/with_row_weights.h"
#include "fake_planning_graph.h"

namespace tovlex::cypher::with_row_weights_test {
namespace {

using testing::sx;

// "WITH a, count(*) AS w | RETURN sum(w) AS n": the items of each projection, in order, and
// the UNWIND clauses among them.
std::string projections(const CypherQuery& q) {
  std::string out;
  for (const Clause& c : q.clauses) {
    if (const auto* u = c.as<Clause::Unwind>()) {
      out += (out.empty() ? "" : " | ") + std::string("UNWIND ") + sx(u->clause.expression) + " AS " +
             u->clause.alias;
      continue;
    }
    const std::vector<ReturnItem>* items = nullptr;
    if (const auto* w = c.as<Clause::With>()) items = &w->clause.items;
    if (const auto* r = c.as<Clause::Return>()) items = &r->clause.items;
    if (items == nullptr) continue;
    if (!out.empty()) out += " | ";
    out += c.is<Clause::With>() ? "WITH" : "RETURN";
    for (std::size_t i = 0; i < items->size(); ++i) {
      out += (i == 0 ? " " : ", ") + sx((*items)[i].expression);
      if ((*items)[i].alias) out += " AS " + *(*items)[i].alias;
    }
  }
  return out;
}

struct WeightCase {
  const char* query;
  const char* projections;  // after the pass; the statement's own when it is left alone
};

class WithRowWeights : public ::testing::TestWithParam<WeightCase> {};

TEST_P(WithRowWeights, GroupsTheWithAndCountsByTheWeight) {
  const WeightCase& c = GetParam();
  CypherQuery q = parse_query(c.query);
  testing::FakePlanningGraph g;
  const ParamMap params;
  const PassContext ctx{g, params, empty_name_set(), empty_name_set(), empty_name_set()};
  weigh_rows_through_with(q, ctx);
  if (std::getenv("SHOW_PLAN") != nullptr) std::cerr << debug_text(q.clauses) << "\n";
  EXPECT_EQ(projections(q), c.projections) << c.query;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithRowWeights,
    ::testing::Values(
        // the WITH groups what is read after it; count(*) and count(x) count by the weight
        WeightCase{"MATCH (a)-[:R]->(b) WITH a, b.k AS unread MATCH (a)-[:S]->(c) RETURN c.k AS k, count(*) AS n",
                   "WITH a, count(*) AS __row_weight_0 | RETURN c.k AS k, sum(__row_weight_0) AS n"},
        WeightCase{"MATCH (a)-[:R]->(b) WITH a, b.k AS unread RETURN count(a.k), min(a.j) AS m",
                   "WITH a, count(*) AS __row_weight_0 | RETURN sum((case [p:(isnull a.k) -> 0] "
                   "else __row_weight_0)) AS count(a.k), min(a.j) AS m"},
        // nothing after it sees the copies: a grouping whose weight nobody reads
        WeightCase{"MATCH (a)-[:R]->(b), (b)-[:S]->(c) WITH b, c.k AS unread RETURN DISTINCT b.k AS k",
                   "WITH b, count(*) AS __row_weight_0 | RETURN b.k AS k"},
        // chained WITHs: the later grouping counts the earlier one's weights
        WeightCase{"MATCH (a)-[:R]->(b) WITH a, b, a.k AS unread MATCH (b)-[:S]->(c) WITH a, c AS d MATCH (a)-[:T]->(e) "
                   "RETURN count(*) AS n",
                   "WITH a, b, count(*) AS __row_weight_1 | WITH a, sum(__row_weight_1) AS __row_weight_0 | "
                   "RETURN sum(__row_weight_0) AS n"},
        // no key read after it: one variable stays as the key, so that no rows give no group
        WeightCase{"MATCH (a)-[:R]->(b) WITH a, b, a.k AS unread MATCH (x) RETURN count(*) AS n",
                   "WITH a, count(*) AS __row_weight_0 | RETURN sum(__row_weight_0) AS n"},
        // rows returned one by one, sorted on every column: the copies are made again, no
        // more of them than the limit can show
        WeightCase{"MATCH (a)-[:R]->(b) WITH a MATCH (a)-[:S]->(c) RETURN a.k AS k, c ORDER BY c, k "
                   "SKIP 2 LIMIT 3",
                   "WITH a, count(*) AS __row_weight_0 | UNWIND range(1 (case [p:(< __row_weight_0 5) "
                   "-> __row_weight_0] else 5)) AS __row_copy_0 | RETURN a.k AS k, c"},
        WeightCase{"MATCH (a)-[:R]->(b), (b)-[:S]->(c) WITH b RETURN b.k ORDER BY b.k",
                   "WITH b, count(*) AS __row_weight_0 | UNWIND range(1 __row_weight_0) AS __row_copy_0 | "
                   "RETURN b.k"},
        // left alone: a grouping that spares nothing, a WITH of variables that is folded away
        // (the counted parts see through it), and ones that would change the answer
        WeightCase{"MATCH (a)-[:R]->(b) WITH b, a.k AS unread RETURN count(*) AS n",
                   "WITH b, a.k AS unread | RETURN count(*) AS n"},
        WeightCase{"MATCH (a)-[:R]->(b) WITH a MATCH (a)-[:S]->(c) RETURN count(*) AS n",
                   "WITH a | RETURN count(*) AS n"},
        WeightCase{"MATCH (a)-[:R]->(b) WITH a RETURN a.k AS k, a.j AS j ORDER BY k LIMIT 3",
                   "WITH a | RETURN a.k AS k, a.j AS j"},
        WeightCase{"MATCH (a)-[:R]->(b) WITH a.k AS k RETURN k, count(*) AS n",
                   "WITH a.k AS k | RETURN k, count(*) AS n"},
        WeightCase{"MATCH (a)-[:R]->(b) WITH a RETURN a.k AS k, avg(a.j) AS m",
                   "WITH a | RETURN a.k AS k, avg(a.j) AS m"},
        WeightCase{"MATCH (a)-[:R]->(b) WITH a MATCH (a)-[:S]->(c) WHERE rand() < 0.5 RETURN count(*) AS n",
                   "WITH a | RETURN count(*) AS n"},
        WeightCase{"UNWIND [1, 2] AS x MATCH (a) WITH x RETURN count(*) AS n",
                   "UNWIND [1 2] AS x | WITH x | RETURN count(*) AS n"},
        WeightCase{"MATCH (a)-[:R]->(b) WITH a RETURN a.k AS k", "WITH a | RETURN a.k AS k"}));

}  // namespace
}  // namespace tovlex::cypher::with_row_weights_test
