// Which parts of a match the counted-parts pass takes out, and from where it walks them. That
// the plans answer as the plain ones is checked end to end in
// tests/python/test_cypher_count_only_parts.py.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "../cypher_test_util.h"
#include "engine/languages/cypher/planner/count_only_parts.h"
#include "engine/languages/cypher/planner/join_order.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "fake_planning_graph.h"

namespace tovlex::cypher::count_only_parts_test {
namespace {

using testing::sx;

std::string chain(const Pattern& p) {
  std::string out;
  for (const PatternElement& e : p.elements) {
    if (const NodePattern* n = e.node()) {
      out += "(" + n->variable.value_or("") + ")";
      continue;
    }
    const EdgePattern& r = *e.edge();
    const std::string body = "[" + r.variable.value_or("") + ":" + r.connection_type.value_or("") + "]";
    if (r.direction == Direction::Incoming) out += "<-" + body + "-";
    if (r.direction == Direction::Outgoing) out += "-" + body + "->";
    if (r.direction == Direction::Both) out += "-" + body + "-";
  }
  return out;
}

std::string chains(const std::vector<Pattern>& patterns) {
  std::string out;
  for (const Pattern& p : patterns) out += (out.empty() ? "" : ", ") + chain(p);
  return out;
}

// The conjuncts of a WHERE: each EXISTS as its patterns and conditions, and so each count of
// more than so many matches.
bool counts_matches(const Predicate& p) {
  const auto* x = p.as<Predicate::Comparison>();
  return x != nullptr && x->left.is<Expression::CountSubquery>();
}

void conjuncts(const Predicate& p, std::string& out) {
  if (const auto* a = p.as<Predicate::And>();
      a != nullptr && (!a->left->is<Predicate::Comparison>() || counts_matches(*a->left))) {
    conjuncts(*a->left, out);
    conjuncts(*a->right, out);
    return;
  }
  out += out.empty() ? "" : " AND ";
  if (const auto* x = p.as<Predicate::Exists>()) {
    out += "EXISTS {" + chains(x->patterns) + (x->where_clause ? " " + sx(**x->where_clause) : "") + "}";
    return;
  }
  if (const auto* x = p.as<Predicate::Comparison>(); x != nullptr && x->op == ComparisonOp::GreaterThan) {
    if (const auto* count = x->left.as<Expression::CountSubquery>()) {
      out += "COUNT {" + chains(count->patterns) + (count->where_clause ? " " + sx(**count->where_clause) : "") +
             "} > " + sx(x->right);
      return;
    }
  }
  out += sx(p);
}

// "MATCH (a)-[:R]->(b) | WHERE EXISTS {(b)-[:S]->(c)}": the MATCH clauses and their WHEREs.
std::string matches(const CypherQuery& q) {
  std::string out;
  for (const Clause& c : q.clauses) {
    if (const auto* m = c.as<Clause::Match>()) out += (out.empty() ? "" : " | ") + ("MATCH " + chains(m->clause.patterns));
    if (const auto* w = c.as<Clause::Where>()) {
      std::string text;
      conjuncts(w->clause.predicate, text);
      out += " | WHERE " + text;
    }
  }
  return out;
}

struct PartCase {
  const char* query;
  const char* matches;  // after the pass
};

class CountOnlyParts : public ::testing::TestWithParam<PartCase> {};

// The matches of the query once the pass has run.
std::string matches_after_pass(CypherQuery q) {
  testing::FakePlanningGraph g;
  const ParamMap params;
  const PassContext ctx{g, params, empty_name_set(), empty_name_set(), empty_name_set()};
  weigh_count_only_parts(q, ctx);
  return matches(q);
}

TEST_P(CountOnlyParts, TakesThePartsOut) {
  const PartCase& c = GetParam();
  EXPECT_EQ(matches_after_pass(parse_query(c.query)), c.matches) << c.query;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountOnlyParts,
    ::testing::Values(
        // the head before the first node read, walked from that node; the tail beyond the last
        PartCase{"MATCH (z:P)-[:U]->(x:P)-[:R]->(a:P)-[:S]->(b:Q), (a)-[:T]->(y:C) "
                 "RETURN toString(b.k) AS k, count(*) AS n ORDER BY k, n",
                 "MATCH (a)-[:S]->(b), (a) | WHERE COUNT {(a)<-[:R]-(x)<-[:U]-(z)} > 0 AND COUNT {(a)-[:T]->(y)} > 0"},
        // a head of one hop stays
        PartCase{"MATCH (x:P)-[:R]->(a:P)-[:S]->(b:Q), (a)-[:T]->(y:C) RETURN toString(b.k) AS k, count(*) AS n "
                 "ORDER BY k, n",
                 "MATCH (x)-[:R]->(a)-[:S]->(b), (a) | WHERE COUNT {(a)-[:T]->(y)} > 0"},
        // without a sort the head stays, as the rows would come in another order
        PartCase{"MATCH (x:P)-[:R]->(a:P)-[:S]->(b:Q) RETURN toString(b.k) AS k, count(*) AS n",
                 "MATCH (x)-[:R]->(a)-[:S]->(b)"},
        // a head that filters stays; so does one before groups of a value that may be 0.0 or -0.0
        PartCase{"MATCH (x:P {k: 1})-[:R]->(a:P)-[:S]->(b:Q) RETURN toString(b.k) AS k, count(*) AS n "
                 "ORDER BY k, n",
                 "MATCH (x)-[:R]->(a)-[:S]->(b)"},
        PartCase{"MATCH (x:P)-[:R]->(a:P)-[:S]->(b:Q) RETURN b.k AS k, count(*) AS n ORDER BY k, n",
                 "MATCH (x)-[:R]->(a)-[:S]->(b)"},
        // a relationship of the rest's type: the part tells its own apart from it
        PartCase{"MATCH (a:P)-[:R]->(b:P)-[:R]->(c:P)-[:R]->(d:P) RETURN id(a) AS a, id(b) AS b, count(*) AS n "
                 "ORDER BY a, b",
                 "MATCH (a)-[__counted_rel_1:R]->(b) | WHERE EXISTS {(b)-[__counted_rel_0:R]->(c)-[__counted_rel_2:R]->(d) "
                 "(and (<> __counted_rel_0 __counted_rel_1) (<> __counted_rel_2 __counted_rel_1))}"},
        // ... unless one of them is a walk of several hops
        PartCase{"MATCH (a:P)-[:R*1..2]->(b:P)-[:R]->(c:P) RETURN id(a) AS a, id(b) AS b, count(*) AS n "
                 "ORDER BY a, b",
                 "MATCH (a)-[:R]->(b)-[:R]->(c)"},
        // ... and where the rows' order shows
        PartCase{"MATCH (a:P)-[:R]->(b:P)-[:R]->(c:P) RETURN id(a) AS a, id(b) AS b, count(*) AS n",
                 "MATCH (a)-[:R]->(b)-[:R]->(c)"},
        // a walk of more than two hops is only tested for one walk where repeats do not count
        PartCase{"MATCH (a:P)-[:R]->(b:P)-[:S*1..3]->(c:P) RETURN DISTINCT b.k AS k",
                 "MATCH (a)-[:R]->(b) | WHERE EXISTS {(b)-[:S]->(c)}"},
        PartCase{"MATCH (a:P)-[:R]->(b:P)-[:S*1..3]->(c:P) RETURN b.k AS k, count(*) AS n",
                 "MATCH (a)-[:R]->(b)-[:S]->(c)"},
        // a head that is one walk of several hops is counted from the node it meets the rest at,
        // even a long one: the rest of the match would be walked again for each of its walks
        PartCase{"MATCH (z:P)-[:U*1..3]-(a:P)-[:S]->(b:Q)-[:T]->(y:C) "
                 "RETURN toString(a.k) AS a, toString(b.k) AS k, count(*) AS n ORDER BY a, k, n",
                 "MATCH (a)-[:S]->(b) | WHERE COUNT {(b)-[:T]->(y)} > 0 AND COUNT {(a)-[:U]-(z)} > 0"},
        PartCase{"MATCH (z:P)-[:U*0..2]->(a:P)-[:S]->(b:Q) RETURN count(*) AS n, count(DISTINCT b.k) AS d",
                 "MATCH (a)-[:S]->(b) | WHERE COUNT {(a)<-[:U]-(z)} > 0"},
        // ... but not a walk of one hop at most, nor one of the type of a relationship the rest
        // binds, nor one whose relationships are read after
        PartCase{"MATCH (z:P)-[:U*1..1]-(a:P)-[:S]->(b:Q) RETURN toString(b.k) AS k, count(*) AS n ORDER BY k, n",
                 "MATCH (z)-[:U]-(a)-[:S]->(b)"},
        PartCase{"MATCH (z:P)-[:S*1..3]-(a:P)-[:S]->(b:Q) RETURN toString(b.k) AS k, count(*) AS n ORDER BY k, n",
                 "MATCH (z)-[:S]-(a)-[:S]->(b)"},
        PartCase{"MATCH (z:P)-[*1..3]-(a:P)-[:S]->(b:Q) RETURN toString(b.k) AS k, count(*) AS n ORDER BY k, n",
                 "MATCH (z)-[:]-(a)-[:S]->(b)"},
        PartCase{"MATCH (z:P)-[r:U*1..3]-(a:P)-[:S]->(b:Q) RETURN size(r) AS k, toString(b.k) AS b, count(*) AS n "
                 "ORDER BY k, b, n",
                 "MATCH (z)-[r:U]-(a)-[:S]->(b)"},
        // a part of one hop told apart from the row's relationship at the node where they meet,
        // counted where more matching follows
        PartCase{"MATCH (a:P)-[:R]->(x:P)<-[:R]-(b:Q) MATCH (x)<-[:S]-(d:P) RETURN d.k AS d, count(*) AS n",
                 "MATCH (a)-[__counted_rel_1:R]->(x) | WHERE EXISTS {(x)<-[__counted_rel_0:R]-(b) (<> __counted_rel_0 __counted_rel_1)} "
                 "| MATCH (x)<-[:S]-(d)"},
        PartCase{"MATCH (a:P)-[:R]->(x:P)<-[:R]-(b:Q) OPTIONAL MATCH (x)<-[:S]-(d:P) RETURN d.k AS d, count(*) AS n",
                 "MATCH (a)-[__counted_rel_1:R]->(x) | WHERE EXISTS {(x)<-[__counted_rel_0:R]-(b) (<> __counted_rel_0 __counted_rel_1)}"},
        // ... and where that relationship is always one of the part's matches (of its type, the way
        // it walks it, its far end a node the part takes): its matches less one, answered once per
        // node, which pays even where nothing is matched after it
        PartCase{"MATCH (a:P)-[:R]->(c:C)<-[:R]-(b:P) MATCH (c)<-[:S]-(d:P) RETURN d.k AS d, count(*) AS n",
                 "MATCH (a)-[__counted_rel_1:R]->(c) | WHERE COUNT {(c)<-[__counted_rel_0:R]-(b)} > 1 "
                 "| MATCH (c)<-[:S]-(d)"},
        PartCase{"MATCH (a:P)-[:R]->(c:C)<-[:R]-(b:P) RETURN c.k AS c, count(*) AS n",
                 "MATCH (a)-[__counted_rel_1:R]->(c) | WHERE COUNT {(c)<-[__counted_rel_0:R]-(b)} > 1"},
        PartCase{"MATCH (a:P)-[:R]->(c:C)-[:R]-(b:P) RETURN c.k AS c, count(*) AS n",
                 "MATCH (a)-[__counted_rel_1:R]->(c) | WHERE COUNT {(c)-[__counted_rel_0:R]-(b)} > 1"},
        // ... not where nothing is matched after it and the rest's relationship may not be one of
        // the part's matches (a far end of another label, the other way round, either way), nor where it is
        // told apart from a relationship elsewhere
        PartCase{"MATCH (a:P)-[:R]->(c:C)<-[:R]-(b:Q) RETURN c.k AS c, count(*) AS n",
                 "MATCH (a)-[:R]->(c)<-[:R]-(b)"},
        PartCase{"MATCH (a:P)<-[:R]-(c:C)<-[:R]-(b:P) RETURN c.k AS c, count(*) AS n",
                 "MATCH (a)<-[:R]-(c)<-[:R]-(b)"},
        PartCase{"MATCH (a:P)-[:R]-(c:C)-[:R]->(b:P) RETURN c.k AS c, count(*) AS n",
                 "MATCH (a)-[:R]-(c)-[:R]->(b)"},
        PartCase{"MATCH (a:P)-[:R]->(x:P)-[:S]->(c:C)<-[:R]-(b:P) MATCH (c)<-[:S]-(d:P) RETURN d.k AS d, count(*) AS n",
                 "MATCH (a)-[:R]->(x)-[:S]->(c)<-[:R]-(b) | MATCH (c)<-[:S]-(d)"},
        // ... nor with a condition that may fail
        PartCase{"MATCH (a:P)-[:R]->(c:C)<-[:R]-(b:P) WHERE 1 / b.k > 0 MATCH (c)<-[:S]-(d:P) "
                 "RETURN d.k AS d, count(*) AS n",
                 "MATCH (a)-[:R]->(c)<-[:R]-(b) | WHERE (> (/ 1 b.k) 0) | MATCH (c)<-[:S]-(d)"}));

// A pattern walked against the way it was written (its start moved to the far end of a walk):
// the walk, a head as planned, is taken as a tail of the written way, its far node's filter
// with it; not where that node is found from a value.
struct WrittenWayCase {
  const char* query;
  const char* matches;
};

class CountOnlyPartsWrittenWay : public ::testing::TestWithParam<WrittenWayCase> {};

TEST_P(CountOnlyPartsWrittenWay, WalksThePatternBack) {
  const WrittenWayCase& c = GetParam();
  CypherQuery q = parse_query(c.query);
  reverse_pattern_walk(q.clauses.front().as<Clause::Match>()->clause.patterns.front());
  EXPECT_EQ(matches_after_pass(std::move(q)), c.matches) << c.query;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountOnlyPartsWrittenWay,
    ::testing::Values(
        // an equality on the far node keeps the start there
        WrittenWayCase{"MATCH (b:Q)<-[:S]-(a:P)-[:U*1..3]-(z:P {k: 'x'}) RETURN toString(b.k) AS k, count(*) AS n "
                       "ORDER BY k, n",
                       "MATCH (z)-[:U]-(a)-[:S]->(b)"},
        // a filter that reads the far node alone goes with the walk
        WrittenWayCase{"MATCH (b:Q)<-[:S]-(a:P)-[:U*1..3]-(z:P) WHERE z.k STARTS WITH 'x' "
                       "RETURN b.k AS k, count(*) AS n, max(a.k) AS m ORDER BY k, n, m",
                       "MATCH (b)<-[:S]-(a) | WHERE COUNT {(a)-[:U]-(z) (starts z.k 'x')} > 0"},
        WrittenWayCase{"MATCH (b:Q)<-[:S]-(a:P)-[:U*1..3]-(z:P {id: 4}) RETURN b.k AS k, count(*) AS n ORDER BY k, n",
                       "MATCH (z)-[:U]-(a)-[:S]->(b)"},
        // a condition that may fail stays, and so does the walk where the rows' order shows
        WrittenWayCase{"MATCH (b:Q)<-[:S]-(a:P)-[:U*1..3]-(z:P) WHERE 1 / z.k > 0 "
                       "RETURN b.k AS k, count(*) AS n ORDER BY k, n",
                       "MATCH (z)-[:U]-(a)-[:S]->(b) | WHERE (> (/ 1 z.k) 0)"},
        WrittenWayCase{"MATCH (b:Q)<-[:S]-(a:P)-[:U*1..3]-(z:P) WHERE z.k STARTS WITH 'x' RETURN b.k AS k, count(*) AS n",
                       "MATCH (z)-[:U]-(a)-[:S]->(b) | WHERE (starts z.k 'x')"}));

// A statement that writes, or whose graph was written before it, remembers no counts: the
// parts a row is weighed by are tested with an EXISTS, which stops at the first match, not with
// the count the weight takes.
struct WritingCase {
  const char* query;
  bool written_before;
  const char* matches;
};

class CountOnlyPartsWhenWriting : public ::testing::TestWithParam<WritingCase> {};

TEST_P(CountOnlyPartsWhenWriting, TestsThePartsWithAnExists) {
  const WritingCase& c = GetParam();
  CypherQuery q = parse_query(c.query);
  testing::FakePlanningGraph g;
  const ParamMap params;
  PassContext ctx{g, params, empty_name_set(), empty_name_set(), empty_name_set()};
  ctx.written_before = c.written_before;
  weigh_count_only_parts(q, ctx);
  EXPECT_EQ(matches(q), c.matches) << c.query;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountOnlyPartsWhenWriting,
    ::testing::Values(
        WritingCase{"CREATE (:L) WITH 1 AS one MATCH (z:P)-[:U]->(x:P)-[:R]->(a:P)-[:S]->(b:Q), (a)-[:T]->(y:C) "
                    "RETURN toString(b.k) AS k, count(*) AS n ORDER BY k, n",
                    false, "MATCH (a)-[:S]->(b), (a) | WHERE EXISTS {(a)<-[:R]-(x)<-[:U]-(z)} AND EXISTS {(a)-[:T]->(y)}"},
        WritingCase{"MATCH (z:P)-[:U]->(x:P)-[:R]->(a:P)-[:S]->(b:Q), (a)-[:T]->(y:C) "
                    "RETURN toString(b.k) AS k, count(*) AS n ORDER BY k, n",
                    true, "MATCH (a)-[:S]->(b), (a) | WHERE EXISTS {(a)<-[:R]-(x)<-[:U]-(z)} AND EXISTS {(a)-[:T]->(y)}"},
        // a statement that writes nothing shares the counts
        WritingCase{"MATCH (z:P)-[:U]->(x:P)-[:R]->(a:P)-[:S]->(b:Q), (a)-[:T]->(y:C) "
                    "RETURN toString(b.k) AS k, count(*) AS n ORDER BY k, n",
                    false, "MATCH (a)-[:S]->(b), (a) | WHERE COUNT {(a)<-[:R]-(x)<-[:U]-(z)} > 0 AND COUNT {(a)-[:T]->(y)} > 0"}));

}  // namespace
}  // namespace tovlex::cypher::count_only_parts_test
