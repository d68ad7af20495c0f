// Which RETURN ... ORDER BY ... LIMIT tails become one bounded top-k clause, and the sort keys
// they get.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "../fake_planning_graph.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/fusion/projection_keys.h"
#include "engine/languages/cypher/planner/fusion/topk.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

using testing::FakePlanningGraph;

// One expected sort key. return_item is the zero-based index of the RETURN item the key stands
// for; nullopt means the key keeps its own expression and is evaluated on the rows that reach the
// RETURN.
struct ExpectedKey {
  std::optional<std::uint64_t> return_item;
  bool ascending;
  // With no written placement the cases below expect true for ascending keys and false for
  // descending ones, so null ranks as the largest value.
  bool nulls_last;
};

// The pointer points into q's own clause list, so the query has to outlive any use of the result.
const Clause::FusedOrderByTopK* fused_tail(const CypherQuery& q) {
  for (const Clause& c : q.clauses) {
    if (const auto* f = c.as<Clause::FusedOrderByTopK>()) return f;
  }
  return nullptr;
}

// Runs the whole pass pipeline on the parsed text, not the fusion alone, so a result also depends
// on what the other passes do to the clauses first. The default sets and map are temporaries that
// live until the call returns, which is enough because the query is returned by value.
CypherQuery optimized(std::string_view text, const NameSet& disabled = empty_name_set(),
                      const ParamMap& params = {}) {
  CypherQuery q = parse_query(text);
  FakePlanningGraph graph;
  run_optimizer_passes(q, graph, params, disabled, empty_name_set(), empty_name_set());
  return q;
}

// The keys are listed in ORDER BY order and compared by position. The limit is the row count the
// fused clause has to carry.
struct FusedCase {
  const char* text;
  std::uint64_t limit;
  std::vector<ExpectedKey> keys;
};

TEST(TopKFusionTest, FusedTailsAndTheirKeys) {
  const std::vector<FusedCase> cases = {
      // A key naming an aliased column stands for that item.
      {"MATCH (n:Person) RETURN n.name AS name, n.age AS age ORDER BY age DESC LIMIT 3", 3,
       {{1, false, false}}},
      // Null placement: unspecified follows the direction, written placement wins.
      {"MATCH (n) RETURN n.age ORDER BY n.age NULLS LAST LIMIT 2", 2, {{0, true, true}}},
      {"MATCH (n) RETURN n.age ORDER BY n.age DESC NULLS LAST LIMIT 2", 2, {{0, false, true}}},
      {"MATCH (n) RETURN n.age ORDER BY n.age ASC NULLS FIRST LIMIT 2", 2, {{0, true, false}}},
      // A raw expression that reads no RETURN name is evaluated on the incoming rows.
      {"MATCH (n) RETURN n.age AS age ORDER BY n.age + 1 LIMIT 5", 5, {{std::nullopt, true, true}}},
      {"MATCH (n) RETURN n.name AS name ORDER BY n.age LIMIT 1", 1, {{std::nullopt, true, true}}},
      // An unaliased variable item republishes the variable: the key stands for it.
      {"UNWIND [1] AS x RETURN x ORDER BY x DESC LIMIT 10", 10, {{0, false, false}}},
      // An unaliased expression item is named only by the same expression.
      {"UNWIND [1] AS x RETURN x + 1 ORDER BY x + 1 LIMIT 1", 1, {{0, true, true}}},
      {"UNWIND [1] AS x RETURN x + 1 ORDER BY x + 2 LIMIT 1", 1, {{std::nullopt, true, true}}},
      // An alias is only named by a bare variable.
      {"MATCH (n) RETURN n.age AS age, n.name ORDER BY age, n.name DESC LIMIT 4", 4,
       {{0, true, true}, {1, false, false}}},
  };
  // A single node scan is taken by its own top-k; its keys are those of this one.
  const NameSet no_scan{"fuse_node_scan_top_k"};
  // A failed ASSERT leaves the whole test, so later cases are not run; the trace line tells which
  // query stopped it.
  for (const FusedCase& c : cases) {
    SCOPED_TRACE(c.text);
    CypherQuery q = optimized(c.text, no_scan);
    // Each text parses to four clauses: the MATCH or UNWIND, then RETURN, ORDER BY and LIMIT. Two
    // are left because the last three collapse into one.
    ASSERT_EQ(q.clauses.size(), 2u);
    const auto* f = fused_tail(q);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->limit, c.limit);
    // The sizes have to agree before the loop, which indexes both lists with the same i.
    ASSERT_EQ(f->sort_keys.size(), c.keys.size());
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      EXPECT_EQ(f->sort_keys[i].return_item, c.keys[i].return_item) << "key " << i;
      EXPECT_EQ(f->sort_keys[i].ascending, c.keys[i].ascending) << "key " << i;
      EXPECT_EQ(f->sort_keys[i].nulls_last, c.keys[i].nulls_last) << "key " << i;
      // A key standing for an item carries that item's expression.
      if (c.keys[i].return_item) {
        // In the first case the key written as age is item 1, so the key must hold n.age, the
        // item's expression, and not the variable age. That name does not exist yet on the
        // incoming rows.
        EXPECT_EQ(f->sort_keys[i].expression,
                  f->return_clause.items[*c.keys[i].return_item].expression);
      }
    }
  }
}

// Each text breaks one condition of the fusion. The full pipeline runs with no pass disabled, and
// the outcome is judged by the absence of a FusedOrderByTopK clause alone.
TEST(TopKFusionTest, TailsThatStayUnfused) {
  const std::vector<const char*> cases = {
      // The key reads a name the RETURN introduces: it cannot be evaluated before it.
      "MATCH (n) RETURN n.age AS age ORDER BY age + 1 LIMIT 2",
      "MATCH (n) RETURN n.age AS age ORDER BY CASE WHEN age > 30 THEN 0 ELSE 1 END LIMIT 2",
      "MATCH (n) RETURN n.age AS age ORDER BY [v IN [age] | v][0] LIMIT 2",
      "MATCH (n) RETURN n.age AS a ORDER BY count(a) LIMIT 2",
      "UNWIND [1, 2] AS x RETURN x + 1 ORDER BY `x + 1` LIMIT 1",
      // Only a literal integer of at least 1 is a usable limit.
      "UNWIND [1, 2] AS x RETURN x ORDER BY x LIMIT 0",
      "UNWIND [1, 2] AS x RETURN x ORDER BY x LIMIT -1",
      "UNWIND [1, 2] AS x RETURN x ORDER BY x LIMIT 2.0",
      "UNWIND [1, 2] AS x RETURN x ORDER BY x LIMIT $k",
      // The projection is not row by row.
      "UNWIND [1, 2] AS x RETURN DISTINCT x ORDER BY x LIMIT 1",
      "UNWIND [1, 2] AS x RETURN x, count(*) AS c ORDER BY c LIMIT 1",
      "UNWIND [1, 2] AS x RETURN x, 1 + sum(x) AS s ORDER BY x LIMIT 1",
      "UNWIND [1, 2] AS x RETURN * ORDER BY x LIMIT 1",
      "UNWIND [1, 2] AS x RETURN x, row_number() OVER (ORDER BY x) AS r ORDER BY x LIMIT 1",
      // A SKIP before the LIMIT counts only when it is a literal integer of at least 0.
      "UNWIND [1, 2] AS x RETURN x ORDER BY x SKIP $k LIMIT 1",
      "UNWIND [1, 2] AS x RETURN x ORDER BY x SKIP -1 LIMIT 1",
      "UNWIND [1, 2] AS x RETURN x ORDER BY x SKIP 1",
      "UNWIND [1, 2] AS x RETURN x ORDER BY x SKIP 1 LIMIT 0",
      // Not the RETURN, ORDER BY, LIMIT shape.
      "UNWIND [1, 2] AS x RETURN x LIMIT 1",
      "UNWIND [1, 2] AS x WITH x ORDER BY x LIMIT 1 RETURN x",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    ParamMap params;
    // The value 1 would be a usable limit or skip. Binding it shows that LIMIT $k and SKIP $k are
    // refused for being parameters in the text, not for lacking a value.
    params.emplace("k", Value::int64(1));
    CypherQuery q = optimized(text, empty_name_set(), params);
    EXPECT_EQ(fused_tail(q), nullptr);
  }
}

// The heap has to keep the skipped rows as well, or the SKIP after it would eat into the wanted
// ones: SKIP 2 LIMIT 3 needs 2 + 3 = 5 rows, SKIP 0 LIMIT 1 needs 0 + 1 = 1.
TEST(TopKFusionTest, SkipBeforeTheLimitWidensTheHeapAndStays) {
  const struct {
    const char* text;
    std::uint64_t limit;
  } cases[] = {
      {"UNWIND [3, 1, 2] AS x RETURN x ORDER BY x SKIP 2 LIMIT 3", 5},
      {"UNWIND [3, 1, 2] AS x RETURN x ORDER BY x SKIP 0 LIMIT 1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CypherQuery q = optimized(c.text);
    const auto* f = fused_tail(q);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->limit, c.limit);
    // The SKIP and the LIMIT still cut the heap's rows.
    ASSERT_EQ(q.clauses.size(), 4u);
    // Only RETURN and ORDER BY are folded in here, so five parsed clauses become four. Dropping
    // the SKIP would return the rows it should remove, and dropping the LIMIT would leave the cut
    // to the heap's wider bound.
    EXPECT_TRUE(q.clauses[1].is<Clause::FusedOrderByTopK>());
    EXPECT_TRUE(q.clauses[2].is<Clause::Skip>());
    EXPECT_TRUE(q.clauses[3].is<Clause::Limit>());
  }
}

TEST(TopKFusionTest, PassCanBeDisabledByNameAndExplainNamesIt) {
  const char* text = "UNWIND [3, 1] AS x RETURN x ORDER BY x LIMIT 1";
  // The optimized query is a temporary that dies at the end of this statement, so the pointer may
  // be compared with null here but not stored.
  EXPECT_NE(fused_tail(optimized(text)), nullptr);
  const NameSet disabled{"fuse_order_by_top_k"};
  CypherQuery off = optimized(text, disabled);
  EXPECT_EQ(fused_tail(off), nullptr);
  // Equality with the plain parse also means that no other pass touches this text. A query that
  // another pass rewrites would fail here even with the fusion off.
  EXPECT_EQ(off, parse_query(text));

  // The tag list must hold exactly this one name, which again relies on a query that the other
  // passes leave alone.
  CypherQuery explained = optimized(std::string("EXPLAIN ") + text);
  EXPECT_EQ(explained.optimizer_tags, std::vector<std::string>{"fuse_order_by_top_k"});
}

// Calls the rewrite directly on a clause list, without the pass runner, so the return value and
// the positions of the clauses can be checked.
TEST(TopKFusionTest, RewriteReplacesTheThreeClausesInPlace) {
  std::vector<Clause> clauses = parse_query("UNWIND [3, 1] AS x RETURN x AS y ORDER BY y LIMIT 1").clauses;
  // A copy is needed: the rewrite replaces the clause at index 1, and a reference into it would no
  // longer show the RETURN as it was.
  const ReturnClause original = clauses[1].as<Clause::Return>()->clause;
  // The return value says whether the list was changed.
  ASSERT_TRUE(fuse_order_by_top_k_clauses(clauses));
  ASSERT_EQ(clauses.size(), 2u);
  EXPECT_TRUE(clauses[0].is<Clause::Unwind>());
  const auto* f = clauses[1].as<Clause::FusedOrderByTopK>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->return_clause, original);
  // The list now holds an UNWIND and the fused clause. With no RETURN left there is nothing to
  // match, so the rewrite reports no change and can be repeated.
  EXPECT_FALSE(fuse_order_by_top_k_clauses(clauses)) << "a second run finds nothing";

  // Taking a RETURN from a position that does not hold one is a broken invariant.
  EXPECT_THROW(take_return_clause(clauses, 0), InternalError);
}

// The copies of a weighed row made just before the RETURN: the top-k counts the row by their
// number instead, and the UNWIND goes.
TEST(TopKFusionTest, CopiesOfARowBecomeItsWeight) {
  std::vector<Clause> clauses =
      parse_query("MATCH (a) WITH a, count(*) AS w UNWIND range(1, w) AS __row_copy_0 "
                  "RETURN a.k AS k ORDER BY k SKIP 1 LIMIT 2")
          .clauses;
  ASSERT_TRUE(fuse_order_by_top_k_clauses(clauses));
  // Seven clauses become five: MATCH, WITH, the top-k, SKIP and LIMIT. The top-k sits at index 2,
  // where the UNWIND was, so the WITH that defines w still runs before it.
  ASSERT_EQ(clauses.size(), 5u);
  const auto* f = clauses[2].as<Clause::FusedOrderByTopK>();
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->row_weight.has_value());
  // The weight is the upper bound of the range, kept as an expression over the incoming row.
  EXPECT_EQ(*f->row_weight, Expression(Expression::Variable{"w"}));
  // SKIP 1 plus LIMIT 2 gives 3, counted in copies and not in distinct rows: a row with w = 2
  // takes up two of the three places.
  EXPECT_EQ(f->limit, 3u);
  EXPECT_TRUE(clauses[3].is<Clause::Skip>());

  // Left as copies: an UNWIND under a name of the query's own, one whose copies are read, a
  // range that does not count from 1.
  for (const char* text : {
           "MATCH (a) WITH a, count(*) AS w UNWIND range(1, w) AS x RETURN a.k AS k ORDER BY k LIMIT 2",
           "MATCH (a) WITH a, count(*) AS w UNWIND range(1, w) AS __row_copy_0 "
           "RETURN a.k AS k, __row_copy_0 AS c ORDER BY k, c LIMIT 2",
           "MATCH (a) WITH a, count(*) AS w UNWIND range(0, w) AS __row_copy_0 RETURN a.k AS k ORDER BY k LIMIT 2",
           "MATCH (a) WITH a, count(*) AS w UNWIND range(1, w, 2) AS __row_copy_0 "
           "RETURN a.k AS k ORDER BY k LIMIT 2",
       }) {
    // A changed range would make w the wrong count. For w = 3, range(0, w) yields four values and
    // range(1, w, 2) yields two, so neither stands for three copies.
    std::vector<Clause> other = parse_query(text).clauses;
    // The fusion itself still happens in these cases; only the weighting is withheld. The UNWIND
    // therefore stays at index 2 and the top-k follows at index 3.
    ASSERT_TRUE(fuse_order_by_top_k_clauses(other)) << text;
    EXPECT_TRUE(other[2].is<Clause::Unwind>()) << text;
    const auto* top = other[3].as<Clause::FusedOrderByTopK>();
    ASSERT_NE(top, nullptr) << text;
    EXPECT_FALSE(top->row_weight.has_value()) << text;
  }
}

TEST(TopKFusionTest, ProjectionKeys) {
  // Parses the text as the sole item of a RETURN. The item is returned by value, so it survives
  // the local query it came from.
  auto item = [](const char* text) {
    CypherQuery q = parse_query(std::string("RETURN ") + text);
    return q.clauses[0].as<Clause::Return>()->clause.items.at(0);
  };
  // A written alias is the key. Without one, the following cases expect the text of the property
  // or call.
  EXPECT_EQ(projection_item_key(item("n.name AS who")), "who");
  EXPECT_EQ(projection_item_key(item("n.name")), "n.name");
  EXPECT_EQ(projection_item_key(item("coalesce(n.a, n.b)")), "coalesce(n.a, n.b)");
  // DISTINCT inside the call does not take part in the key, so these two different items share
  // one. Code that has to tell them apart needs more than the key.
  EXPECT_EQ(projection_item_key(item("count(x)")), projection_item_key(item("count(DISTINCT x)")));
  // Other kinds are told apart by their whole tree, and spacing does not matter.
  EXPECT_EQ(projection_item_key(item("x+1")), projection_item_key(item("x + 1")));
  // The literal is part of the compared tree, so keys differ as soon as one constant does.
  EXPECT_NE(projection_item_key(item("x + 1")), projection_item_key(item("x + 2")));
  EXPECT_NE(projection_item_key(item("CASE WHEN a THEN 1 END")),
            projection_item_key(item("CASE WHEN b THEN 1 END")));
}

// ---- single node scans and vector_score rankings ------------------------------------------------

template <class K>
const K* clause_of(const CypherQuery& q) {
  // Walks the clauses in plan order and gives the first of kind K, or null when there is none. The
  // pointer refers into q and is valid only as long as q is.
  for (const Clause& c : q.clauses) {
    if (const auto* k = c.as<K>()) return k;
  }
  return nullptr;
}

// Builds a predicate to compare against or pass in. The WHERE is read at index 1 straight from the
// parser, before any pass could move it into the MATCH, and is returned as a copy. The text may
// refer to n.
Predicate where_of(const char* text) {
  CypherQuery q = parse_query(std::string("MATCH (n) WHERE ") + text + " RETURN n");
  return q.clauses[1].as<Clause::Where>()->clause.predicate;
}

// The counterpart of where_of for a single expression: the first RETURN item of a parsed text,
// copied out of the local query.
Expression expression_of(const char* text) {
  CypherQuery q = parse_query(std::string("RETURN ") + text);
  return q.clauses[0].as<Clause::Return>()->clause.items.at(0).expression;
}

TEST(TopKFusionTest, NodeScanTakesASingleNodeHead) {
  // filter tells whether a predicate has to be left in the fused scan. It matters only for fused
  // cases. STARTS WITH is kept as a predicate, while the equality that repeats the pattern's own
  // lang filter leaves none.
  struct ScanCase {
    const char* text;
    bool fused;
    bool filter;
  };
  const std::vector<ScanCase> cases = {
      {"MATCH (n:Doc) RETURN n.title ORDER BY n.date DESC LIMIT 10", true, false},
      {"MATCH (n:Doc {lang: 'en'}) RETURN n ORDER BY n.date LIMIT 5", true, false},
      {"MATCH (n:Doc) WHERE n.lang STARTS WITH 'e' RETURN n ORDER BY n.date LIMIT 5", true, true},
      {"MATCH (n:Doc {lang: 'en'}) WHERE n.lang = 'en' RETURN n ORDER BY n.date LIMIT 5", true,
       false},
      {"MATCH (:Doc) RETURN 1 AS one ORDER BY one LIMIT 1", true, false},
      // Left to the later passes.
      {"MATCH (n:Doc) RETURN n.title ORDER BY n.date DESC LIMIT 0", false, false},
      {"MATCH (n:Doc) RETURN n.title ORDER BY n.date DESC LIMIT $k", false, false},
      {"MATCH (n:Doc) RETURN toUpper(n.title) ORDER BY n.date DESC LIMIT 3", false, false},
      {"MATCH (n:Doc) RETURN DISTINCT n.title ORDER BY n.title LIMIT 3", false, false},
      {"MATCH (n:Doc) RETURN n.title, count(*) AS c ORDER BY c LIMIT 3", false, false},
      {"MATCH (n:Doc) RETURN n.title ORDER BY vector_score(n, 'emb', $q) DESC LIMIT 3", false,
       false},
      {"MATCH (n:Doc) RETURN n ORDER BY text_bm25(n, 'body', 'graph') DESC LIMIT 3", false,
       false},
      {"MATCH (n:Doc) WHERE vector_score(n, 'emb', $q) IS NOT NULL RETURN n "
       "ORDER BY vector_score(n, 'emb', $q) DESC LIMIT 3", false, false},
      {"MATCH (n:Doc) WHERE n.id = 4 RETURN n.title ORDER BY n.date LIMIT 3", false, false},
      {"MATCH (a)-[:R]->(b) RETURN a.name, b.name ORDER BY a.name LIMIT 3", false, false},
      {"MATCH (n:Doc), (m:Doc) RETURN n.title ORDER BY n.date LIMIT 3", false, false},
      {"UNWIND [1] AS x MATCH (n:Doc) RETURN n.title ORDER BY n.date LIMIT 3", false, false},
      {"MATCH (n:Doc) RETURN n.title ORDER BY n.date SKIP $k LIMIT 3", false, false},
      // The scan keeps the skipped rows too; the SKIP and the LIMIT stay after it.
      {"MATCH (n:Doc) RETURN n.title ORDER BY n.date SKIP 1 LIMIT 3", true, false},
      {"MATCH (n:Doc) WHERE n.lang STARTS WITH 'e' RETURN n ORDER BY n.date SKIP 2 LIMIT 5", true,
       true},
  };
  // Both parameters are bound so that no case fails for a missing one. The queries are planned and
  // never run, so a plain number will do for $q.
  ParamMap params;
  params.emplace("k", Value::int64(1));
  params.emplace("q", Value::int64(1));
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.text);
    CypherQuery q = optimized(c.text, empty_name_set(), params);
    const auto* f = clause_of<Clause::FusedNodeScanTopK>(q);
    // Compares presence with expectation, which covers both kinds of case. The checks after the
    // continue read f and are meant for fused plans only.
    ASSERT_EQ(f != nullptr, c.fused);
    if (f == nullptr) continue;
    // The scan takes over the MATCH as well as the tail, so the fused clause has to be the first
    // one in the plan.
    EXPECT_EQ(q.clauses.front().is<Clause::FusedNodeScanTopK>(), true);
    EXPECT_EQ(f->where_predicate.has_value(), c.filter);
    // The filter lives in where_predicate now; a WHERE left in the plan would apply it a second
    // time.
    EXPECT_EQ(clause_of<Clause::Where>(q), nullptr);
    const auto* skip = clause_of<Clause::Skip>(q);
    // The expectation is read from the query text, so a case that skips rows must spell SKIP in
    // capitals, and no other case may contain that word.
    EXPECT_EQ(skip != nullptr, std::string_view(c.text).find("SKIP") != std::string_view::npos);
    if (skip != nullptr) {
      ASSERT_EQ(q.clauses.size(), 3u);
      EXPECT_TRUE(q.clauses[1].is<Clause::Skip>());
      EXPECT_TRUE(q.clauses[2].is<Clause::Limit>());
      const auto* limit = q.clauses[2].as<Clause::Limit>();
      const auto* skipped = skip->clause.count.as<Expression::Literal>();
      const auto* kept = limit->clause.count.as<Expression::Literal>();
      ASSERT_TRUE(skipped != nullptr && kept != nullptr);
      // The two texts give 1 + 3 = 4 and 2 + 5 = 7. The signed sum is cast because the limit is
      // unsigned.
      EXPECT_EQ(f->limit, static_cast<std::uint64_t>(skipped->value.as_int64() + kept->value.as_int64()));
    }
  }
}

TEST(TopKFusionTest, ScoredOrderLimitFindsTheCallAndItsItem) {
  // Index 1 is the position of the RETURN, so each text needs exactly one clause before it. The
  // parsed query is gone when the lambda returns, so the result has to own everything read from it
  // below.
  auto recognised = [](const char* text, std::string_view fn) {
    return match_scored_order_limit(parse_query(text).clauses, 1, fn);
  };
  auto by_item = recognised(
      "MATCH (n) RETURN n, vector_score(n.v, $q) AS s ORDER BY s DESC LIMIT 10", "vector_score");
  ASSERT_TRUE(by_item.has_value());
  // Items count from zero: n is 0 and s is 1.
  EXPECT_EQ(by_item->score_item_index, 1u);
  EXPECT_EQ(by_item->limit, 10u);
  EXPECT_TRUE(by_item->descending);
  EXPECT_FALSE(by_item->nulls_last);
  // The sort key was written as s, yet the result holds the call behind the alias.
  EXPECT_EQ(by_item->score_call, expression_of("vector_score(n.v, $q)"));

  auto direct = recognised("MATCH (n) RETURN n ORDER BY vector_score(n.v, $q) DESC NULLS LAST LIMIT 3",
                           "vector_score");
  ASSERT_TRUE(direct.has_value());
  // The largest 64-bit value stands for no item: the score is used for ordering but is not
  // returned. Code that indexes the items must check for it first.
  EXPECT_EQ(direct->score_item_index, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(direct->nulls_last);

  auto ascending = recognised("MATCH (n) RETURN n, text_bm25(n, 'b', 'x') AS s ORDER BY s LIMIT 5",
                              "text_bm25");
  ASSERT_TRUE(ascending.has_value());
  // The matcher accepts either direction and reports it. Whether an ascending ranking can be fused
  // is left to the caller; the vector_score pass, tested further down, does not fuse one.
  EXPECT_FALSE(ascending->descending);
  EXPECT_TRUE(ascending->nulls_last);

  for (const char* text : {
           "MATCH (n) RETURN n, vector_score(n.v, $q) AS s ORDER BY s DESC LIMIT 0",
           "MATCH (n) RETURN n, vector_score(n.v, $q) AS s ORDER BY s DESC LIMIT -1",
           "MATCH (n) RETURN n, vector_score(n.v, $q) AS s ORDER BY s DESC LIMIT 2.0",
           "MATCH (n) RETURN n, vector_score(n.v, $q) AS s ORDER BY s DESC LIMIT $k",
           "MATCH (n) RETURN DISTINCT n, vector_score(n.v, $q) AS s ORDER BY s DESC LIMIT 2",
           "MATCH (n) RETURN n, vector_score(n.v, $q) AS s ORDER BY s DESC, n LIMIT 2",
           "MATCH (n) RETURN n, vector_score(n.v, $q) AS s ORDER BY n.x DESC LIMIT 2",
           "MATCH (n) RETURN count(n) AS c, vector_score(n.v, $q) AS s ORDER BY s DESC LIMIT 2",
           "MATCH (n) RETURN n, text_bm25(n, 'b', 'x') AS s ORDER BY s DESC LIMIT 2",
       }) {
    SCOPED_TRACE(text);
    // Parameters are not bound here, so LIMIT $k is judged from the syntax alone. The last text is
    // a proper text_bm25 ranking and is refused because another function was asked for.
    EXPECT_FALSE(recognised(text, "vector_score").has_value());
  }
}

// The strip takes a predicate and a score call and removes a closing test that the call is not
// null. found tells whether it did, and remainder holds what is left of the predicate.
TEST(TopKFusionTest, ScoreNotNullStripLooksAtTheLastConjunctOnly) {
  const Expression call = expression_of("vector_score(n.v, $q)");
  ScoreNotNullStrip whole = strip_score_not_null(where_of("vector_score(n.v, $q) IS NOT NULL"), call);
  EXPECT_TRUE(whole.found);
  // An empty remainder means that the score test was the whole predicate, so no WHERE is needed
  // any more.
  EXPECT_FALSE(whole.remainder.has_value());

  ScoreNotNullStrip last =
      strip_score_not_null(where_of("n.a = 1 AND n.b = 2 AND vector_score(n.v, $q) IS NOT NULL"), call);
  EXPECT_TRUE(last.found);
  ASSERT_TRUE(last.remainder.has_value());
  // The remainder must equal a fresh parse of the first two conjuncts, so their order and nesting
  // have to survive the strip.
  EXPECT_EQ(*last.remainder, where_of("n.a = 1 AND n.b = 2"));

  // The call has to match in full: another parameter ($p) or another property (n.w) is a different
  // score. Under OR the test cannot be taken out without changing which rows pass.
  for (const char* text : {
           "vector_score(n.v, $q) IS NOT NULL AND n.a = 1",
           "vector_score(n.v, $p) IS NOT NULL",
           "vector_score(n.w, $q) IS NOT NULL",
           "vector_score(n.v, $q) IS NULL",
           "n.a = 1 OR vector_score(n.v, $q) IS NOT NULL",
           "n.a IS NOT NULL",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(strip_score_not_null(where_of(text), call).found);
  }
  // Test and call agree here, so the refusal comes from the function: a text_bm25 test stays in
  // the predicate.
  EXPECT_FALSE(strip_score_not_null(where_of("text_bm25(n, 'b', 'x') IS NOT NULL"),
                                    expression_of("text_bm25(n, 'b', 'x')"))
                   .found);
}

TEST(TopKFusionTest, VectorScoreRankingBecomesOneClause) {
  // score_item, non_null_only and where_left are read only when fused is true; the unfused rows
  // carry fillers there.
  struct VectorCase {
    const char* text;
    bool fused;
    std::uint64_t score_item;
    bool non_null_only;
    const char* where_left;  // the WHERE that stays, or nullptr
  };
  // The same marker for a score that is not among the RETURN items as in the matcher's result.
  constexpr std::uint64_t kNoItem = std::numeric_limits<std::uint64_t>::max();
  // The two mixed WHERE cases differ in order only. With the score test last it is stripped and
  // becomes non_null_only; with it first the entire WHERE stays and the flag is false, but the
  // ranking is fused all the same. ASC and DESC NULLS LAST are not fused, though the matcher
  // recognises both.
  const std::vector<VectorCase> cases = {
      {"MATCH (n:Doc) RETURN n, vector_score(n, 'emb', $q) AS s ORDER BY s DESC LIMIT 5", true, 1,
       false, nullptr},
      {"MATCH (n:Doc) RETURN n ORDER BY vector_score(n, 'emb', $q) DESC LIMIT 3", true, kNoItem,
       false, nullptr},
      {"MATCH (n:Doc) WHERE vector_score(n, 'emb', $q) IS NOT NULL "
       "RETURN n, vector_score(n, 'emb', $q) AS s ORDER BY s DESC LIMIT 5", true, 1, true, nullptr},
      {"MATCH (n:Doc) WITH n WHERE n.a STARTS WITH 'x' AND vector_score(n, 'emb', $q) IS NOT NULL "
       "RETURN n, vector_score(n, 'emb', $q) AS s ORDER BY s DESC LIMIT 5", true, 1, true,
       "n.a STARTS WITH 'x'"},
      {"MATCH (n:Doc) WITH n WHERE vector_score(n, 'emb', $q) IS NOT NULL AND n.a STARTS WITH 'x' "
       "RETURN n, vector_score(n, 'emb', $q) AS s ORDER BY s DESC LIMIT 5", true, 1, false,
       "vector_score(n, 'emb', $q) IS NOT NULL AND n.a STARTS WITH 'x'"},
      {"MATCH (n:Doc) RETURN n, vector_score(n, 'emb', $q) AS s ORDER BY s ASC LIMIT 5", false, 0,
       false, nullptr},
      {"MATCH (n:Doc) RETURN n, vector_score(n, 'emb', $q) AS s ORDER BY s DESC NULLS LAST LIMIT 5",
       false, 0, false, nullptr},
  };
  ParamMap params;
  params.emplace("q", Value::int64(1));
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.text);
    CypherQuery q = optimized(c.text, empty_name_set(), params);
    const auto* f = clause_of<Clause::FusedVectorScoreTopK>(q);
    ASSERT_EQ(f != nullptr, c.fused);
    // Checked before the early continue, so the plans that stay unfused must not be taken by the
    // node scan pass either.
    EXPECT_EQ(clause_of<Clause::FusedNodeScanTopK>(q), nullptr);
    if (f == nullptr) continue;
    EXPECT_EQ(f->score_item_index, c.score_item);
    EXPECT_EQ(f->non_null_only, c.non_null_only);
    EXPECT_TRUE(f->descending);
    const auto* where = clause_of<Clause::Where>(q);
    ASSERT_EQ(where != nullptr, c.where_left != nullptr);
    // Both sides are parsed trees, so the expected text has to match in structure, not in spacing.
    if (where != nullptr) EXPECT_EQ(where->clause.predicate, where_of(c.where_left));
  }
}

}  // namespace
}  // namespace tovlex::cypher
