// The projection, WITH-boundary, join-order, nested-statement and annotation passes on
// statement trees. That the rewritten plans answer exactly as the plain ones is checked end to
// end in tests/python/test_cypher_plan_rewrites.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../cypher_test_util.h"
#include "engine/languages/cypher/planner/cardinality_estimate.h"
#include "engine/languages/cypher/planner/join_order.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/with_boundary.h"
#include "fake_planning_graph.h"

namespace tovlex::cypher::rewrite_passes_test {
namespace {

using PassFn = void (*)(CypherQuery&, const PassContext&);

// A graph with the counts the estimates read.
class StatsGraph : public testing::FakePlanningGraph {
 public:
  std::map<std::string, std::uint64_t> type_counts;
  std::map<std::string, std::uint64_t> label_counts;
  std::uint64_t total = 0;
  std::map<std::pair<std::string, std::string>, std::uint64_t> distinct;
  // (type, property) pairs with an index; a lookup finds `indexed_hits` nodes.
  std::set<std::pair<std::string, std::string>> indexed;
  std::vector<std::uint32_t> indexed_hits;
  std::optional<RelationshipCounts> rel_counts;
  std::optional<ConnectivityCounts> connectivity;
  bool mapped = false;

  bool mapped_storage() const override { return mapped; }
  std::uint64_t total_node_count() const override { return total; }
  std::uint64_t nodes_in_type(std::string_view t) const override {
    auto it = type_counts.find(std::string(t));
    return it == type_counts.end() ? 0 : it->second;
  }
  std::uint64_t nodes_with_secondary_label(std::string_view t) const override {
    auto it = label_counts.find(std::string(t));
    return it == label_counts.end() ? 0 : it->second;
  }
  std::optional<std::vector<std::uint32_t>> indexed_lookup(std::string_view t, std::string_view p,
                                                           const Value&) const override {
    if (!indexed.contains({std::string(t), std::string(p)})) return std::nullopt;
    return indexed_hits;
  }
  std::optional<std::string> indexed_property(std::string_view t, std::string_view p) const override {
    if (!indexed.contains({std::string(t), std::string(p)})) return std::nullopt;
    return std::string(p);
  }
  std::optional<std::uint64_t> distinct_values(std::string_view t, std::string_view p) const override {
    auto it = distinct.find({std::string(t), std::string(p)});
    if (it == distinct.end()) return std::nullopt;
    return it->second;
  }
  std::optional<RelationshipCounts> cached_relationship_counts() const override { return rel_counts; }
  std::optional<ConnectivityCounts> cached_type_connectivity() const override { return connectivity; }
};

void run_pass(PassFn pass, CypherQuery& q, const PlanningGraphView& g,
              const NameSet& outer = empty_name_set()) {
  const ParamMap params;
  const PassContext ctx{g, params, empty_name_set(), outer, empty_name_set()};
  pass(q, ctx);
}

std::string plan_of(const std::string& text) { return debug_text(parse_query(text).clauses); }

// ---- rewrites whose result is a statement that can be written ----------------------------------

struct RewriteCase {
  const char* pass;
  const char* query;
  const char* expected;  // nullptr: the statement stays exactly as it was
};

PassFn pass_named(std::string_view name) {
  for (const auto& p : optimizer_passes()) {
    if (p.name == name) return p.run;
  }
  return nullptr;
}

class Rewrites : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(Rewrites, GiveTheWrittenEquivalentOrLeaveTheStatement) {
  const RewriteCase& c = GetParam();
  StatsGraph g;
  CypherQuery q = parse_query(c.query);
  const PassFn pass = pass_named(c.pass);
  ASSERT_NE(pass, nullptr) << c.pass;
  run_pass(pass, q, g);
  EXPECT_EQ(debug_text(q.clauses), plan_of(c.expected ? c.expected : c.query)) << c.query;
  // A second run has nothing left to do.
  const std::string once = debug_text(q.clauses);
  run_pass(pass, q, g);
  EXPECT_EQ(debug_text(q.clauses), once) << c.query;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rewrites,
    ::testing::Values(
        // count of a never-null variable counts rows; the column keeps its written name.
        RewriteCase{"rewrite_count_bound_var_to_star", "MATCH (n:Person) RETURN count(n)",
                    "MATCH (n:Person) RETURN count(*) AS `count(n)`"},
        RewriteCase{"rewrite_count_bound_var_to_star", "MATCH (n)-[r]->() RETURN COUNT(r)",
                    "MATCH (n)-[r]->() RETURN COUNT(*) AS `COUNT(r)`"},
        RewriteCase{"rewrite_count_bound_var_to_star", "MATCH (n) RETURN count(n) AS c",
                    "MATCH (n) RETURN count(*) AS c"},
        RewriteCase{"rewrite_count_bound_var_to_star",
                    "MATCH (n) OPTIONAL MATCH (n)-->(m) RETURN count(m)", nullptr},
        RewriteCase{"rewrite_count_bound_var_to_star", "MATCH (n) RETURN count(DISTINCT n)", nullptr},
        RewriteCase{"rewrite_count_bound_var_to_star", "MATCH (n) WITH n RETURN count(n)", nullptr},
        RewriteCase{"rewrite_count_bound_var_to_star", "MATCH (n) RETURN count(n), 1 AS k",
                    "MATCH (n) RETURN count(*) AS `count(n)`, 1 AS k"},
        RewriteCase{"rewrite_count_bound_var_to_star", "MATCH (n)-[r]->(m) RETURN m.k AS k, count(r) * 2 AS c",
                    "MATCH (n)-[r]->(m) RETURN m.k AS k, count(*) * 2 AS c"},
        RewriteCase{"rewrite_count_bound_var_to_star", "MATCH (n) RETURN count(n) + 1",
                    "MATCH (n) RETURN count(*) + 1 AS `count(n) + 1`"},
        RewriteCase{"rewrite_count_bound_var_to_star", "MATCH (n) RETURN DISTINCT count(n)", nullptr},
        // pass-through WITH
        RewriteCase{"fold_pass_through_with", "MATCH (n) WITH n RETURN n.name",
                    "MATCH (n) RETURN n.name"},
        RewriteCase{"fold_pass_through_with", "MATCH (n), (m) WITH n RETURN m", nullptr},
        RewriteCase{"fold_pass_through_with", "MATCH (n), (m) WITH n RETURN *", nullptr},
        RewriteCase{"fold_pass_through_with", "MATCH (n) WITH n LIMIT 1 RETURN n", nullptr},
        RewriteCase{"fold_pass_through_with", "MATCH (n) WITH DISTINCT n RETURN n", nullptr},
        RewriteCase{"fold_pass_through_with", "MATCH (n) WITH n AS x RETURN x", nullptr},
        RewriteCase{"fold_pass_through_with", "MATCH (n) WITH n AS n WITH n RETURN n",
                    "MATCH (n) RETURN n"},
        // `m` is dropped, then bound anew: without the WITH the MATCH would join on it.
        RewriteCase{"fold_pass_through_with", "MATCH (n), (m) WITH n MATCH (m) RETURN count(*)", nullptr},
        // Behind that WITH, one that passes everything read after it goes.
        RewriteCase{"fold_pass_through_with", "MATCH (n), (m) WITH n MATCH (m) WITH n, m RETURN m",
                    "MATCH (n), (m) WITH n MATCH (m) RETURN m"},
        // A name last read by a WITH that goes no longer holds the next one back.
        RewriteCase{"fold_pass_through_with", "MATCH (n), (m) WITH n, m WITH n RETURN n",
                    "MATCH (n), (m) RETURN n"},
        // two MATCH clauses and an aggregate
        RewriteCase{"desugar_multi_match_return_aggregate",
                    "MATCH (a:A) MATCH (b:B) RETURN a.name, count(b) AS n ORDER BY n",
                    "MATCH (a:A) MATCH (b:B) WITH a.name AS __dgr_grp_0, count(b) AS n "
                    "RETURN __dgr_grp_0 AS `a.name`, n AS n ORDER BY n"},
        RewriteCase{"desugar_multi_match_return_aggregate",
                    "MATCH (a) MATCH (b) RETURN a.name, count(b)", nullptr},
        // Behind the WITH, `a` is gone: ORDER BY a.name must keep the plain RETURN.
        RewriteCase{"desugar_multi_match_return_aggregate",
                    "MATCH (a) MATCH (b) RETURN a.name, count(b) AS n ORDER BY a.name", nullptr},
        RewriteCase{"desugar_multi_match_return_aggregate",
                    "MATCH (a) MATCH (b) RETURN a, count(b) AS n ORDER BY a.name LIMIT 2",
                    "MATCH (a) MATCH (b) WITH a AS __dgr_grp_0, count(b) AS n "
                    "RETURN __dgr_grp_0 AS a, n AS n ORDER BY a.name LIMIT 2"},
        RewriteCase{"desugar_multi_match_return_aggregate",
                    "MATCH (a) MATCH (b) RETURN a.name, b.name, count(*) AS c", nullptr},
        // WHERE hoisted over WITH
        RewriteCase{"hoist_with_where", "MATCH (n) WITH n, n.age AS a WHERE n.kind = 'x' RETURN a",
                    "MATCH (n) WHERE n.kind = 'x' WITH n, n.age AS a RETURN a"},
        RewriteCase{"hoist_with_where", "MATCH (n) WITH * WHERE n.kind = 'x' RETURN n",
                    "MATCH (n) WHERE n.kind = 'x' WITH * RETURN n"},
        RewriteCase{"hoist_with_where", "MATCH (n) WITH n WHERE count(n) > 1 RETURN n", nullptr},
        // A name the WITH gives an expression that cannot fail is read as that expression.
        RewriteCase{"hoist_with_where", "MATCH (n) WITH n.x AS x WHERE x > 1 RETURN x",
                    "MATCH (n) WHERE n.x > 1 WITH n.x AS x RETURN x"},
        RewriteCase{"hoist_with_where", "MATCH (a), (b) WITH b AS a WHERE a.x = 1 RETURN a",
                    "MATCH (a), (b) WHERE b.x = 1 WITH b AS a RETURN a"},
        // The projection must still see every row when one of its items can fail.
        RewriteCase{"hoist_with_where",
                    "MATCH (n) WITH n, 10 / n.d AS q WHERE n.d <> 0 RETURN q", nullptr},
        // aliasing WITH folded into the RETURN
        RewriteCase{"fold_aliasing_with", "MATCH (n) WITH n.name AS name RETURN name",
                    "MATCH (n) RETURN n.name AS name"},
        RewriteCase{"fold_aliasing_with",
                    "MATCH (n) WITH n, n.rank * 2 AS s RETURN n.title AS t, s ORDER BY s DESC LIMIT 5",
                    "MATCH (n) RETURN n.title AS t, n.rank * 2 AS s ORDER BY n.rank * 2 DESC LIMIT 5"},
        RewriteCase{"fold_aliasing_with", "MATCH (n) WITH n.name AS n RETURN n", nullptr},
        RewriteCase{"fold_aliasing_with", "MATCH (n) WITH n, n.x AS x RETURN x AS y, n.x AS x", nullptr},
        RewriteCase{"fold_aliasing_with", "MATCH (n) WITH n, size(n.tags) AS k RETURN k", nullptr},
        RewriteCase{"fold_aliasing_with", "MATCH (n) WITH n, n.a + 1 AS k RETURN k",
                    "MATCH (n) RETURN n.a + 1 AS k"},
        RewriteCase{"fold_aliasing_with",
                    "MATCH (n) WITH n, COUNT { (n)-->() } AS d RETURN d",
                    "MATCH (n) RETURN COUNT { (n)-->() } AS d"},
        // An item nothing reads would vanish with the WITH; one that can fail keeps it.
        RewriteCase{"fold_aliasing_with", "MATCH (n) WITH n, 1 / n.d AS q, n.x AS x RETURN x",
                    nullptr},
        RewriteCase{"fold_aliasing_with", "MATCH (n) WITH n, n.d AS q, n.x AS x RETURN x",
                    "MATCH (n) RETURN n.x AS x"},
        // top-k tail behind the RETURN
        RewriteCase{"hoist_terminal_return_over_with_top_k",
                    "MATCH (n) WITH n.title AS t, n.rank + 1 AS s ORDER BY s DESC LIMIT 10 RETURN t, s",
                    "MATCH (n) RETURN n.title AS t, n.rank + 1 AS s ORDER BY n.rank + 1 DESC LIMIT 10"},
        RewriteCase{"hoist_terminal_return_over_with_top_k",
                    "MATCH (n) WITH n.title AS t ORDER BY t LIMIT 3 RETURN count(t) AS c", nullptr},
        // Moved behind the LIMIT, an item that can fail might be computed for the kept rows only.
        RewriteCase{"hoist_terminal_return_over_with_top_k",
                    "MATCH (n) WITH n.t AS t, 1 / n.d AS q ORDER BY t LIMIT 3 RETURN t, q", nullptr},
        RewriteCase{"hoist_terminal_return_over_with_top_k",
                    "MATCH (n) WITH n.t AS t, 1 / n.d AS q ORDER BY q LIMIT 3 RETURN t, q",
                    "MATCH (n) RETURN n.t AS t, 1 / n.d AS q ORDER BY 1 / n.d LIMIT 3"},
        RewriteCase{"hoist_terminal_return_over_with_top_k",
                    "MATCH (n) WITH n.title AS t ORDER BY t LIMIT 3 RETURN DISTINCT t", nullptr}));

// After an OPTIONAL MATCH the condition filters the rows the match leaves, its rows of nulls
// included; as the match's own WHERE it would keep a row of nulls where it fails.
TEST(HoistWithWhere, AfterAnOptionalMatchTheConditionFiltersItsRowsNotTheMatch) {
  StatsGraph g;
  CypherQuery q = parse_query("OPTIONAL MATCH (n) WITH n WHERE n.x = 1 RETURN n");
  run_pass(pass_named("hoist_with_where"), q, g);
  std::string expected = plan_of("OPTIONAL MATCH (n) WITH n RETURN n");
  const std::size_t with_at = expected.find(", With(");
  ASSERT_NE(with_at, std::string::npos);
  expected.insert(with_at,
                  ", Filter(WhereClause { predicate: Comparison { left: PropertyAccess { variable: "
                  "\"n\", property: \"x\" }, operator: Equals, right: Literal(Int64(1)) } })");
  EXPECT_EQ(debug_text(q.clauses), expected);
}

TEST(FoldAliasingWith, CountSubqueriesStayOnMappedStorage) {
  StatsGraph g;
  g.mapped = true;
  const char* text = "MATCH (n) WITH n, COUNT { (n)-->() } AS d RETURN d";
  CypherQuery q = parse_query(text);
  run_pass(fold_aliasing_with, q, g);
  EXPECT_EQ(debug_text(q.clauses), plan_of(text));
}

TEST(FoldAliasingWith, OnlyTheFirstCandidateIsExamined) {
  StatsGraph g;
  CypherQuery q = parse_query("MATCH (n) WITH n, n.x AS x WITH x, x AS y RETURN y");
  const std::string before = debug_text(q.clauses);
  run_pass(fold_aliasing_with, q, g);
  EXPECT_EQ(debug_text(q.clauses), before);
}

// ---- alias substitution ------------------------------------------------------------------------

Expression return_expression(const std::string& text) {
  CypherQuery q = parse_query("RETURN " + text);
  return q.clauses.at(0).as<Clause::Return>()->clause.items.at(0).expression;
}

TEST(AliasSubstitution, ReplacesReferencesOrRefuses) {
  AliasMap to_var{{"a", return_expression("n")}};
  AliasMap to_prop{{"a", return_expression("n.name")}};
  struct Case {
    const AliasMap* map;
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {&to_var, "a.name", "n.name"},
      {&to_var, "a", "n"},
      {&to_prop, "a", "n.name"},
      {&to_prop, "a.x", nullptr},
      {&to_var, "count(DISTINCT a)", "count(DISTINCT n)"},
      {&to_var, "[a, {k: a.x}] + b", "[n, {k: n.x}] + b"},
      {&to_var, "CASE WHEN b THEN 1 END", nullptr},
      {&to_var, "[x IN b | x]", nullptr},
      {&to_var, "-(b.y % 2)", "-(b.y % 2)"},
  };
  for (const Case& c : cases) {
    auto got = substitute_expression_aliases(return_expression(c.in), *c.map);
    if (c.out == nullptr) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(debug_text(*got), debug_text(return_expression(c.out))) << c.in;
    }
  }
}

// ---- LIMIT and DISTINCT hints -----------------------------------------------------------------

struct HintCase {
  const char* query;
  const char* expected;  // "limit N" / "group N" / "distinct v agg|rows" / "" (nothing set)
};

std::string hints_of(const CypherQuery& q) {
  std::string out;
  auto add = [&](const std::string& s) { out += (out.empty() ? "" : ", ") + s; };
  for (const Clause& c : q.clauses) {
    if (const auto* m = c.as<Clause::Match>()) {
      if (m->clause.limit_hint) add("limit " + std::to_string(*m->clause.limit_hint));
      if (const auto& h = m->clause.distinct_node_hint) {
        add("distinct " + h->var + (h->aggregate_only ? " agg" : " rows"));
      }
    }
    if (const auto* r = c.as<Clause::Return>(); r && r->clause.group_limit_hint) {
      add("group " + std::to_string(*r->clause.group_limit_hint));
    }
    if (const auto* w = c.as<Clause::With>(); w && w->clause.group_limit_hint) {
      add("group " + std::to_string(*w->clause.group_limit_hint));
    }
    if (c.is<Clause::Limit>()) add("LIMIT");
  }
  return out;
}

class Hints : public ::testing::TestWithParam<HintCase> {};

TEST_P(Hints, AreSetExactlyWhereTheyCannotChangeTheAnswer) {
  StatsGraph g;
  CypherQuery q = parse_query(GetParam().query);
  for (PassFn pass : {push_limit_into_match, push_limit_into_aggregate, push_distinct_into_match}) {
    run_pass(pass, q, g);
  }
  EXPECT_EQ(hints_of(q), GetParam().expected) << GetParam().query;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Hints,
    ::testing::Values(
        HintCase{"MATCH (n) RETURN n LIMIT 10", "limit 10"},
        HintCase{"MATCH (n) WHERE n.x > 1 RETURN n LIMIT 2", "limit 2"},
        HintCase{"MATCH (n) RETURN n LIMIT 0", "LIMIT"},
        // After a SKIP the MATCH needs the skipped rows too; SKIP and LIMIT stay.
        HintCase{"MATCH (n) RETURN n SKIP 10 LIMIT 5", "limit 15, LIMIT"},
        HintCase{"MATCH (n) WHERE n.x > 1 RETURN n SKIP 0 LIMIT 2", "limit 2, LIMIT"},
        HintCase{"MATCH (n) RETURN n SKIP $s LIMIT 5", "LIMIT"},
        HintCase{"MATCH (n) RETURN n SKIP -1 LIMIT 5", "LIMIT"},
        HintCase{"MATCH (n) RETURN n SKIP 9223372036854775807 LIMIT 5",
                 "limit 9223372036854775812, LIMIT"},
        HintCase{"MATCH (n) RETURN n SKIP 3", ""},
        HintCase{"MATCH (n) RETURN 10 / n.x SKIP 1 LIMIT 2", "LIMIT"},
        // The rows after the n-th must still reach a RETURN or WHERE that can fail.
        HintCase{"MATCH (n) RETURN 10 / n.x LIMIT 2", "LIMIT"},
        HintCase{"MATCH (n) WHERE 10 / n.x > 1 RETURN n LIMIT 2", "LIMIT"},
        HintCase{"MATCH (n) RETURN n LIMIT $n", "LIMIT"},
        HintCase{"MATCH (n) RETURN n LIMIT -1", "LIMIT"},
        HintCase{"MATCH (n) RETURN DISTINCT n LIMIT 3", "distinct n rows, LIMIT"},
        HintCase{"MATCH (a), (b) WHERE a.x = b.x RETURN a, b LIMIT 5", "LIMIT"},
        HintCase{"MATCH (a), (b) RETURN a, b LIMIT 5", "limit 5"},
        HintCase{"MATCH (n) MATCH (m) RETURN n LIMIT 1", "LIMIT"},
        HintCase{"UNWIND [1] AS x MATCH (n) RETURN n LIMIT 1", "LIMIT"},
        HintCase{"MATCH (n) RETURN n.type, count(*) LIMIT 5", "group 5, LIMIT"},
        HintCase{"MATCH (n) RETURN count(*) LIMIT 5", "LIMIT"},
        HintCase{"MATCH (n) RETURN n.type, count(*) ORDER BY n.type LIMIT 5", "LIMIT"},
        HintCase{"MATCH (n) WITH n.type AS t, count(*) AS c LIMIT 2 RETURN t, c", "group 2, LIMIT"},
        HintCase{"MATCH (p:Person)-[:KNOWS]->(f) RETURN DISTINCT f, f.name", "distinct f rows"},
        HintCase{"MATCH (p)-[:KNOWS]->(f) RETURN count(DISTINCT f) AS n", "distinct f agg"},
        HintCase{"MATCH (p)-[:KNOWS]->(f) RETURN count(f)", ""},
        HintCase{"MATCH (p)-[:KNOWS]->(f) RETURN min(f.age), MAX(f.age)", "distinct f agg"},
        HintCase{"MATCH (p)-[:KNOWS]->(f) RETURN collect(f.name)", ""},
        HintCase{"MATCH (p)-[:KNOWS]->(f) RETURN DISTINCT f, p", ""},
        HintCase{"MATCH (p)-[:KNOWS]->(f) RETURN f.name, count(DISTINCT f)", ""},
        HintCase{"MATCH (p)-[:KNOWS]->(f) WHERE f.age > 3 RETURN DISTINCT f", "distinct f rows"},
        // A condition on another variable must see every row before one per f is kept.
        HintCase{"UNWIND [1] AS k MATCH (p)-[:KNOWS]->(f) WHERE p.name =~ 'A.*' RETURN DISTINCT f", ""},
        // A WITH before a RETURN DISTINCT keeps one row per f as well.
        HintCase{"MATCH (p)-[:KNOWS]->(f) WITH f RETURN DISTINCT f", "distinct f rows"},
        HintCase{"MATCH (p)-[:KNOWS]->(f) WITH f RETURN f", ""},
        HintCase{"MATCH (a), (b) RETURN DISTINCT a", ""},
        HintCase{"OPTIONAL MATCH (p)-[:KNOWS]->(f) RETURN DISTINCT f", ""},
        HintCase{"MATCH (p)-[r:KNOWS]->(f) RETURN DISTINCT r", ""},
        HintCase{"MATCH (p)-[:KNOWS]->(f) RETURN COUNT(DISTINCT f)", "distinct f agg"}));

// ---- estimates --------------------------------------------------------------------------------

NodePattern node_of(const std::string& text) {
  CypherQuery q = parse_query("MATCH " + text + " RETURN 1");
  return *q.clauses.at(0).as<Clause::Match>()->clause.patterns.at(0).elements.at(0).node();
}

TEST(NodeCardinality, FromCountsIndexesAndDistinctValues) {
  StatsGraph g;
  g.total = 5000;
  g.type_counts = {{"Person", 500}, {"Big", 1000}, {"A", 3}, {"B", 4}};
  g.label_counts = {{"Person", 20}};
  g.distinct = {{{"Big", "age"}, 40}, {{"Big", "name"}, 500}};
  g.indexed = {{"Person", "age"}};
  g.indexed_hits = {1, 2, 3};
  struct Case {
    const char* node;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"(n)", kUnknownRows},
      {"(n {name: 'x'})", 50},
      {"(n:Person)", 520},
      {"(n:Person {id: 7})", 21},
      {"(n:A|B {x: 1})", 7},
      {"(n:C|D)", 1},
      {"(n:Big {age: 30})", 25},
      {"(n:Big {size: 30})", 10},
      {"(n:Person {age: 30})", 23},
      {"(n:Big {a: 1, b: 2, c: 3})", 1},
      {"(n:Missing)", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(estimate_node_cardinality(node_of(c.node), g), c.expected) << c.node;
  }
  // Ranges divide by ten each, the floor taken after each division.
  NodePattern ranged = node_of("(n:Big)");
  ranged.properties = PropertyMatcherMap{{"a", PropertyMatcher::GreaterThan{Value::int64(1)}},
                                         {"b", PropertyMatcher::StartsWith{"x"}},
                                         {"c", PropertyMatcher::LessThan{Value::int64(1)}}};
  EXPECT_EQ(estimate_node_cardinality(ranged, g), 1u);
  // An IN list scales by its distinct values but never below a tenth of the base.
  NodePattern listed = node_of("(n:Big)");
  listed.properties = PropertyMatcherMap{
      {"name", PropertyMatcher::In{MembershipSet(std::vector<Value>{
                  Value::string("a"), Value::string("b"), Value::string("a")})}}};
  EXPECT_EQ(estimate_node_cardinality(listed, g), 100u);
  // An empty IN list matches nothing, on "id" as on any other key.
  for (const char* key : {"id", "name"}) {
    NodePattern empty = node_of("(n:Person)");
    empty.properties = PropertyMatcherMap{{key, PropertyMatcher::In{MembershipSet(std::vector<Value>{})}}};
    EXPECT_EQ(estimate_node_cardinality(empty, g), 0u) << key;
  }
  NameSet bound{"n"};
  EXPECT_EQ(estimate_start_cost(node_of("(n:Big)"), g, bound), 1u);
}

TEST(MatchClauseRows, SumRelationshipCountsOfAnchoredPatterns) {
  RelationshipCounts counts{{"A", 7}, {"B", 5}, {"KNOWS", 1000}};
  auto rows = [&](const char* text, const ConnectivityCounts* conn = nullptr) {
    CypherQuery q = parse_query(std::string(text) + " RETURN 1");
    return estimate_match_clause_rows(q.clauses.at(0).as<Clause::Match>()->clause, counts, conn);
  };
  EXPECT_EQ(rows("MATCH (a {id: 1})-[:A|A|B]->(b)"), std::optional<std::uint64_t>(12));
  EXPECT_EQ(rows("MATCH (a)-[:A]->(b)"), std::nullopt);
  EXPECT_EQ(rows("MATCH (a {id: 1})-[]->(b)"), std::nullopt);
  EXPECT_EQ(rows("MATCH (a {id: 1})-[:NOPE]->(b)"), std::nullopt);
  ConnectivityCounts conn{{{"P", "KNOWS", "P"}, 40}};
  EXPECT_EQ(rows("MATCH (a:P {id: 1})-[:KNOWS]->(b:P)", &conn), std::optional<std::uint64_t>(80));
  // Both triples missing: the type count.
  EXPECT_EQ(rows("MATCH (a:P {id: 1})-[:KNOWS]->(b:Q)", &conn), std::optional<std::uint64_t>(1000));
  RelationshipCounts huge{{"A", kUnknownRows - 1}, {"B", 5}};
  CypherQuery q = parse_query("MATCH (a {id: 1})-[:A]->(b)-[:B]->(c) RETURN 1");
  EXPECT_EQ(estimate_match_clause_rows(q.clauses[0].as<Clause::Match>()->clause, huge, nullptr),
            std::optional<std::uint64_t>(kUnknownRows));
}

// ---- join order -------------------------------------------------------------------------------

struct OrderCase {
  PassFn pass;
  const char* query;
  const char* expected;  // nullptr: unchanged
};

StatsGraph join_graph() {
  StatsGraph g;
  g.total = 1'000'020;
  g.type_counts = {{"Person", 1'000'000}, {"Tag", 10}, {"Big", 100'000}, {"Small", 50},
                   {"Company", 1000}};
  return g;
}

TEST(JoinOrder, StartsWhereTheEstimatesAreSmallest) {
  const OrderCase cases[] = {
      {reorder_match_patterns, "MATCH (p:Person), (x:Tag) RETURN p, x",
       "MATCH (x:Tag), (p:Person) RETURN p, x"},
      {reorder_match_patterns, "MATCH (p:Tag), (x:Tag) RETURN p, x", nullptr},
      // A filter that reads another pattern's variable needs that pattern matched first.
      {reorder_match_patterns, "MATCH (p:Person), (x:Tag {k: p.k}) RETURN p, x", nullptr},
      {optimize_pattern_start_node,
       "MATCH (a:Person)-[:WORKS_AT]->(c:Company {id: 9, k: a.k}) RETURN a", nullptr},
      {reorder_match_patterns, "MATCH (x:Tag) MATCH (p:Person), (x)-->(y) RETURN p",
       "MATCH (x:Tag) MATCH (x)-->(y), (p:Person) RETURN p"},
      {optimize_pattern_start_node,
       "MATCH (a:Person)-[:WORKS_AT]->(c:Company {id: 9}) RETURN a ORDER BY a",
       "MATCH (c:Company {id: 9})<-[:WORKS_AT]-(a:Person) RETURN a ORDER BY a"},
      // Rows returned as they are met keep the written walk, whose order they show.
      {optimize_pattern_start_node, "MATCH (a:Person)-[:WORKS_AT]->(c:Company {id: 9}) RETURN a",
       nullptr},
      {optimize_pattern_start_node, "MATCH (a)-[:R]->(b) RETURN count(a)", nullptr},
      {optimize_pattern_start_node,
       "MATCH (c:Tag) MATCH (p:Person)-[:LIVES_IN]->(c) RETURN count(p)",
       "MATCH (c:Tag) MATCH (c)<-[:LIVES_IN]-(p:Person) RETURN count(p)"},
      // Rows that show the order of one hop from a free start into a bound end: walked from
      // that end all the same, the written walk kept for the order of its matches.
      {optimize_pattern_start_node, "MATCH (c:Tag) MATCH (p:Person)-[:LIVES_IN]->(c) RETURN p",
       "MATCH (c:Tag) MATCH (c)<-[:LIVES_IN]-(p:Person) RETURN p"},
      {optimize_pattern_start_node, "MATCH p = (a:Person)-[:R]-(c:Tag) RETURN p", nullptr},
      // A node an earlier pattern of the same MATCH binds is where a later one starts.
      {optimize_pattern_start_node,
       "MATCH (t:Tag)<-[:R]-(a:Person), (a)<-[:K*0..2]-(b:Small) RETURN count(*)", nullptr},
      {optimize_pattern_start_node,
       "MATCH (t:Tag)<-[:R]-(a:Person), (b:Small)-[:K]->(a) RETURN count(*)",
       "MATCH (t:Tag)<-[:R]-(a:Person), (a)<-[:K]-(b:Small) RETURN count(*)"},
      // Each next pattern is the cheapest given the ones before it: the one tied to them beats
      // a cheaper one that is not, and is walked from its bound end.
      {reorder_match_patterns,
       "MATCH (p:Big)<-[:R]-(a:Person)<-[:K*2..2]-(b:Person), (b)-[:L]->(c:Tag) RETURN count(*)",
       "MATCH (c:Tag)<-[:L]-(b), (b:Person)-[:K*2..2]->(a:Person)-[:R]->(p:Big) RETURN count(*)"},
      {reorder_match_patterns,
       "MATCH (x:Small), (p:Person)-[:R]->(t:Tag), (q:Big)-[:S]->(p) RETURN count(*)",
       "MATCH (t:Tag)<-[:R]-(p:Person), (p)<-[:S]-(q:Big), (x:Small) RETURN count(*)"},
      // A pattern tied to the ones before it only through a node between its ends is split
      // there.
      {reorder_match_patterns,
       "MATCH (x:Company)-[:W]-(a:Person)-[:L]-(c:Big), (a)-[:K*1..3]-(b:Small) RETURN count(*)",
       "MATCH (b:Small)-[:K*1..3]-(a), (a:Person)-[:W]-(x:Company), (a:Person)-[:L]-(c:Big) "
       "RETURN count(*)"},
      // Where the order of the rows shows, no pattern is turned round.
      {reorder_match_patterns,
       "MATCH (p:Big)-[:R]->(a:Person), (b:Person)-[:L]->(a) RETURN b",
       nullptr},
      {reorder_cyclic_pattern_edges,
       "MATCH (a:Big)-[:R]->(b:Small {id: 3})-[:R]->(c:Big)-[:R]->(a) RETURN a",
       "MATCH (b:Small {id: 3})-[:R]->(c:Big)-[:R]->(a:Big)-[:R]->(b:Small {id: 3}) RETURN a"},
      {reorder_cyclic_pattern_edges, "MATCH (a)-[:R]->(a) RETURN a", nullptr},
      {reorder_cyclic_pattern_edges,
       "MATCH (a:Big)-[r:R]->(b:Small {id: 3})-[:R]->(c:Big)-[:R]->(a) RETURN a", nullptr},
      {reorder_cyclic_pattern_edges,
       "MATCH (a:Big)-[:R*1..2]->(b:Small {id: 3})-[:R]->(c:Big)-[:R]->(a) RETURN a", nullptr},
      // A filter written only on the closing node would be lost by the rotation.
      {reorder_cyclic_pattern_edges,
       "MATCH (a:Big)-[:R]->(b:Small {id: 3})-[:R]->(c:Big)-[:R]->(a {k: 1}) RETURN a", nullptr},
      {reorder_match_clauses,
       "MATCH (a)-[:R]->(b) MATCH (a {id: 5})-[:S]->(c) RETURN a",
       "MATCH (a {id: 5})-[:S]->(c) MATCH (a)-[:R]->(b) RETURN a"},
      {reorder_match_clauses, "MATCH (a)-[:R]->(b) MATCH (a)-[:S]->(c) RETURN a", nullptr},
      {reorder_match_clauses, "MATCH (a)-[:R]->(b) MATCH (x {id: 5})-[:S]->(c) RETURN a", nullptr},
      {reorder_match_clauses, "MATCH (a)-[:R]->(b) MATCH (a {id: 5})-[:S]->(c)", nullptr},
      {reorder_match_clauses,
       "MATCH (a)-[:R]->(b) OPTIONAL MATCH (a {id: 5})-[:S]->(c) RETURN a", nullptr},
  };
  for (const OrderCase& c : cases) {
    StatsGraph g = join_graph();
    CypherQuery q = parse_query(c.query);
    run_pass(c.pass, q, g);
    EXPECT_EQ(debug_text(q.clauses), plan_of(c.expected ? c.expected : c.query)) << c.query;
  }
}

// The start-node pass turns a pattern round only where nothing after it can see the order of
// its matches.
// Where the order of a MATCH's rows shows, a pattern is walked from the end the rows bind only
// when the executor can give its matches back in the written walk's order: one hop from a free
// labelled start, no condition that reads a variable, one pattern of a MATCH. The written pattern
// stays on the clause, and only there.
TEST(JoinOrder, AHopIntoABoundEndKeepsItsWrittenWalkBeside) {
  const std::pair<const char*, bool> cases[] = {
      // (the statement, whether its second MATCH is walked from the bound end)
      {"MATCH (c:Tag) MATCH (p:Person)-[r:LIVES_IN]->(c) RETURN p, r", true},
      {"MATCH (c:Tag) MATCH (p:Person)<-[:LIVES_IN]-(c) WHERE p.x > 1 RETURN p LIMIT 3", true},
      {"MATCH (c:Tag) WITH c MATCH (p:Person)-[:LIVES_IN]-(c) RETURN p ORDER BY p.x LIMIT 3", true},
      {"MATCH (c:Tag) MATCH (p:Person {x: 1})-[:LIVES_IN {y: 2}]->(c) RETURN p", true},
      // the start's candidates or the hop's matches would depend on the row, or need more
      {"MATCH (c:Tag) MATCH (p:Person {x: c.x})-[:LIVES_IN]->(c) RETURN p", false},
      {"MATCH (c:Tag) MATCH (p)-[:LIVES_IN]->(c) RETURN p", false},
      {"MATCH (c:Tag) MATCH (:Person)-[r:LIVES_IN]->(c) RETURN r", false},
      {"MATCH (c:Tag) MATCH (p:Person)-[:LIVES_IN*1..2]->(c) RETURN p", false},
      {"MATCH (c:Tag) MATCH (p:Person)-[:LIVES_IN]->(x)-[:IN]->(c) RETURN p", false},
      {"MATCH (c:Tag) MATCH (p:Person)-[:LIVES_IN]->(c), (p)-[:K]->(q) RETURN p", false},
      {"MATCH (c:Tag) MATCH path = (p:Person)-[:LIVES_IN]->(c) RETURN path", false},
      {"MATCH (c:Tag) OPTIONAL MATCH (p:Person)-[:LIVES_IN]->(c) RETURN p", false},
      {"MATCH (c:Tag) MATCH (p:Person)-[:LIVES_IN]->(q:Person) RETURN p", false},
  };
  for (const auto& [text, walked] : cases) {
    StatsGraph g = join_graph();
    CypherQuery q = parse_query(text);
    const CypherQuery written = parse_query(text);
    run_pass(optimize_pattern_start_node, q, g);
    // The second MATCH (or OPTIONAL MATCH) of the statement.
    const MatchClause* m = nullptr;
    const MatchClause* was = nullptr;
    std::size_t at = 1;
    while (at < q.clauses.size() && !q.clauses[at].is<Clause::Match>() &&
           !q.clauses[at].is<Clause::OptionalMatch>()) {
      ++at;
    }
    ASSERT_LT(at, q.clauses.size()) << text;
    if (const auto* x = q.clauses[at].as<Clause::Match>()) m = &x->clause;
    if (const auto* x = q.clauses[at].as<Clause::OptionalMatch>()) m = &x->clause;
    if (const auto* x = written.clauses[at].as<Clause::Match>()) was = &x->clause;
    if (const auto* x = written.clauses[at].as<Clause::OptionalMatch>()) was = &x->clause;
    ASSERT_TRUE(m != nullptr && was != nullptr) << text;
    ASSERT_EQ(m->written_walk.has_value(), walked) << text;
    if (!walked) {
      EXPECT_EQ(debug_text(q.clauses), debug_text(written.clauses)) << text;
      continue;
    }
    EXPECT_EQ(*m->written_walk, was->patterns.front()) << text;
    Pattern turned = was->patterns.front();
    reverse_pattern_walk(turned);
    EXPECT_EQ(m->patterns.front(), turned) << text;
    for (std::size_t k = 0; k < q.clauses.size(); ++k) {
      if (k == at) continue;
      const auto* other = q.clauses[k].as<Clause::Match>();
      EXPECT_TRUE(other == nullptr || !other->clause.written_walk) << text;
    }
  }
}

TEST(JoinOrder, StartNodeKeepsTheWrittenWalkWhereTheMatchOrderShows) {
  const std::pair<const char*, bool> cases[] = {
      // (what follows the MATCH, whether the pattern is turned round)
      {"RETURN c.id, collect(a.x)", false},
      {"RETURN c.id AS k, collect(a.x) AS xs ORDER BY k", false},
      {"RETURN c.id AS k, sum(a.x) AS s ORDER BY k", false},
      {"RETURN c.id AS k, avg(a.x) AS s ORDER BY k", false},
      {"RETURN c.id AS k, count(*) AS n HAVING sum(a.x) > 1 ORDER BY k", false},
      {"RETURN c.id AS k, count(*) AS n", false},
      {"RETURN a.x AS x LIMIT 3", false},
      {"RETURN a.x AS x, a.y AS y ORDER BY x", false},
      {"WITH a, c RETURN a.x", false},
      {"WITH a, c ORDER BY a.x RETURN a.x", false},
      {"WITH c, count(*) AS n RETURN c.id, n", false},
      {"UNWIND [1, 2] AS k RETURN k, a.x", false},
      {"SET a.seen = true", false},
      {"CALL (a) { RETURN 1 AS one } RETURN count(*) AS n", false},
      {"RETURN count(*) AS n, min(a.x) AS lo, max(a.x) AS hi", true},
      {"RETURN count(DISTINCT a) AS n", true},
      {"RETURN c.id AS k, count(*) AS n, max(a.x) AS hi ORDER BY k DESC", true},
      {"RETURN a.x AS x, a.y AS y ORDER BY x, y", true},
      {"RETURN DISTINCT a.x ORDER BY a.x LIMIT 2", true},
      {"WITH a, c WHERE a.x > 1 RETURN count(*) AS n", true},
      {"WITH c, count(*) AS n RETURN max(n) AS m", true},
      {"WITH c, count(*) AS n ORDER BY c RETURN c.id, n", true},
      {"MATCH (a)-[:KNOWS]->(f) RETURN count(DISTINCT f) AS n", true},
      // nothing reads the matches in order: the body of an existence test
      {"", true},
  };
  const std::string pattern = "MATCH (a:Person)-[:WORKS_AT]->(c:Company {id: 9}) ";
  const std::string turned = "MATCH (c:Company {id: 9})<-[:WORKS_AT]-(a:Person) ";
  for (const auto& [rest, reversed] : cases) {
    StatsGraph g = join_graph();
    CypherQuery q = parse_query(pattern + rest);
    run_pass(optimize_pattern_start_node, q, g);
    EXPECT_EQ(debug_text(q.clauses), plan_of((reversed ? turned : pattern) + rest)) << rest;
  }
}

// Rows a later DISTINCT folds together are folded before the optional matches that multiply
// them; values that compare equal without being the same (1 and 1.0) are never folded.
TEST(DistinctUpstream, FoldsRowsBeforeOptionalMatches) {
  const std::pair<const char*, const char*> cases[] = {
      {"MATCH (z)-[:Q]->(a)-[:R]->(b) OPTIONAL MATCH (b)-[:S]->(c) WITH a OPTIONAL MATCH (a)<-[:K]-(d) "
       "RETURN DISTINCT d.id",
       "MATCH (z)-[:Q]->(a)-[:R]->(b) WITH DISTINCT a, b OPTIONAL MATCH (b)-[:S]->(c) WITH DISTINCT a "
       "OPTIONAL MATCH (a)<-[:K]-(d) RETURN DISTINCT d.id"},
      {"MATCH (z)-[:Q]->(a)-[:R]->(b) OPTIONAL MATCH (b)-[:S]->(c)<-[:S]-(d) WITH d, count(*) AS n "
       "RETURN DISTINCT d.k AS k ORDER BY k LIMIT 3",
       "MATCH (z)-[:Q]->(a)-[:R]->(b) WITH DISTINCT b OPTIONAL MATCH (b)-[:S]->(c)<-[:S]-(d) WITH DISTINCT d "
       "RETURN DISTINCT d.k AS k ORDER BY k LIMIT 3"},
      {"MATCH (z)-[:Q]->(a)-[:R]->(b) MATCH (b)<-[:R]-(c)-[:S]->(d) RETURN DISTINCT a.k, b.k",
       "MATCH (z)-[:Q]->(a)-[:R]->(b) WITH DISTINCT a, b MATCH (b)<-[:R]-(c)-[:S]->(d) RETURN DISTINCT a.k, b.k"},
      // groups that min, max and DISTINCT aggregates alone fold
      {"MATCH (z)-[:Q]->(a)-[:R]->(c)<-[:R]-(b) OPTIONAL MATCH (c)<-[:L]-(k) "
       "RETURN c.id AS c, min(b.k) AS lo, max(k.f) - min(k.f) AS span, count(DISTINCT a) AS n",
       "MATCH (z)-[:Q]->(a)-[:R]->(c)<-[:R]-(b) WITH DISTINCT a, b, c OPTIONAL MATCH (c)<-[:L]-(k) "
       "RETURN c.id AS c, min(b.k) AS lo, max(k.f) - min(k.f) AS span, count(DISTINCT a) AS n"},
      {"MATCH (z)-[:Q]->(a)-[:R]->(c)<-[:R]-(b) OPTIONAL MATCH (c)<-[:L]-(k) RETURN c.id, min(b.k), count(k)",
       nullptr},
      // nothing left out to fold on; the count is read; a value is projected; no DISTINCT
      {"MATCH (a)-[:R]->(b) OPTIONAL MATCH (b)-[:S]->(c) WITH a, count(DISTINCT c) AS n RETURN n",
       nullptr},
      {"MATCH (z)-[:Q]->(a)-[:R]->(b) OPTIONAL MATCH (b)-[:S]->(c) WITH c, count(*) AS n RETURN DISTINCT n",
       nullptr},
      {"UNWIND [1, 1.0] AS x MATCH (a) OPTIONAL MATCH (a)-[:S]->(c) WITH x, c "
       "RETURN DISTINCT toString(x)",
       nullptr},
      {"MATCH (z)-[:Q]->(a)-[:R]->(b) OPTIONAL MATCH (b)-[:S]->(c) WITH a RETURN a.id", nullptr},
  };
  for (const auto& [query, expected] : cases) {
    StatsGraph g = join_graph();
    CypherQuery q = parse_query(query);
    run_pass(push_distinct_into_match, q, g);
    // The written form of the result, through the same pass: it is left as it is (the DISTINCT
    // hints the pass gives a MATCH before a WITH DISTINCT aside).
    if (expected == nullptr) {
      EXPECT_EQ(debug_text(q.clauses), plan_of(query)) << query;
      continue;
    }
    CypherQuery want = parse_query(expected);
    run_pass(push_distinct_into_match, want, g);
    EXPECT_EQ(debug_text(q.clauses), debug_text(want.clauses)) << query;
  }
}

TEST(JoinOrder, ClausesFollowRelationshipCountsWhenEveryClauseHasOne) {
  StatsGraph g;
  g.rel_counts = RelationshipCounts{{"KNOWS", 1'000'000}, {"LIVES_IN", 10'000}};
  const char* text =
      "MATCH (a:Person {id: 1})-[:KNOWS]->(b) MATCH (a {id: 1})-[:LIVES_IN]->(c) RETURN a";
  CypherQuery q = parse_query(text);
  run_pass(reorder_match_clauses, q, g);
  EXPECT_EQ(debug_text(q.clauses),
            plan_of("MATCH (a {id: 1})-[:LIVES_IN]->(c) MATCH (a:Person {id: 1})-[:KNOWS]->(b) RETURN a"));
  // Without the anchor the second clause has no estimate: anchored clauses first, as written.
  const char* unanchored =
      "MATCH (a:Person {id: 1})-[:KNOWS]->(b) MATCH (a)-[:LIVES_IN]->(c) RETURN a";
  CypherQuery q2 = parse_query(unanchored);
  run_pass(reorder_match_clauses, q2, g);
  EXPECT_EQ(debug_text(q2.clauses), plan_of(unanchored));
}

// ---- annotations ------------------------------------------------------------------------------

// needs_path_info of every relationship of every MATCH, in order: "P" kept, "-" cleared.
std::string path_flags(const CypherQuery& q) {
  std::string out;
  for (const Clause& c : q.clauses) {
    const MatchClause* m = nullptr;
    if (const auto* x = c.as<Clause::Match>()) m = &x->clause;
    if (const auto* x = c.as<Clause::OptionalMatch>()) m = &x->clause;
    if (m == nullptr) continue;
    for (const Pattern& p : m->patterns) {
      for (const PatternElement& e : p.elements) {
        if (const EdgePattern* r = e.edge()) out += r->needs_path_info ? "P" : "-";
      }
    }
  }
  return out;
}

TEST(Annotations, PathInformationIsDroppedOnlyWhereDuplicatesCannotMatter) {
  const std::pair<const char*, const char*> cases[] = {
      {"MATCH (a:Person)-[:KNOWS*1..3]->(b) RETURN DISTINCT b", "-"},
      {"MATCH (a:Person)-[:KNOWS*1..3]->(b) RETURN b", "P"},
      {"MATCH (a:Person)-[:KNOWS*1..3]->(b) RETURN DISTINCT b, count(*)", "P"},
      {"MATCH (a:Person)-[:KNOWS*1..3]->(b) RETURN count(DISTINCT b)", "-"},
      {"MATCH (a)-[r:KNOWS*1..3]->(b) RETURN DISTINCT b", "P"},
      {"MATCH (a)-[:KNOWS*2..3]->(b) RETURN DISTINCT b", "P"},
      {"MATCH (a)-[:R*]->(b)-[:S]->(c) RETURN DISTINCT c", "-P"},
      {"MATCH (a)-[:R*]->(b)-[:R]->(c) RETURN DISTINCT c", "PP"},
      {"MATCH (a)-[:R*]->(b)-->(c) RETURN DISTINCT c", "PP"},
      {"MATCH (a)-[:R*]->(b) WHERE b.x > 1 WITH DISTINCT b RETURN b.name", "-"},
      {"MATCH (a)-[:R*]->(b) SET b.seen = true", "P"},
      {"MATCH (a)-[:R]->(b)-[:S]->(c) RETURN c", "--"},
      {"MATCH (a)-[:R]->(b)-[:R]->(c) RETURN c", "PP"},
      {"MATCH (a)-[:R]->(b)-[:S*1..2]->(c) RETURN c", "PP"},
  };
  StatsGraph g;
  for (const auto& [text, flags] : cases) {
    CypherQuery q = parse_query(text);
    run_pass(mark_fast_var_length_paths, q, g);
    run_pass(mark_disjoint_fixed_trails, q, g);
    EXPECT_EQ(path_flags(q), flags) << text;
  }
  CypherQuery q = parse_query("MATCH (a) WHERE EXISTS { (a)-[:R*]->(:X) } RETURN a");
  run_pass(mark_fast_var_length_paths, q, g);
  const auto& where = q.clauses.at(1).as<Clause::Where>()->clause.predicate;
  const auto& exists = *where.as<Predicate::Exists>();
  EXPECT_FALSE(exists.patterns.at(0).elements.at(1).edge()->needs_path_info);
}

TEST(Annotations, TargetLabelTestIsSkippedOnlyWhenTheMetadataGuaranteesIt) {
  StatsGraph g;
  g.connections["LIVES_IN"] = ConnectionEndpointTypes{{"Person"}, {"City"}};
  g.connections["VISITED"] = ConnectionEndpointTypes{{"Person"}, {"City", "Town"}};
  const std::pair<const char*, bool> cases[] = {
      {"MATCH (p)-[:LIVES_IN]->(c:City) RETURN c", true},
      {"MATCH (c:Person)<-[:LIVES_IN]-(p:Person) RETURN c", true},
      {"MATCH (p)-[:VISITED]->(c:City) RETURN c", false},
      {"MATCH (p)-[:OTHER]->(c:City) RETURN c", false},
      {"MATCH (p)-[:LIVES_IN]->(c) RETURN c", false},
      {"MATCH (p)-[:LIVES_IN]->(c:City:Capital) RETURN c", false},
      {"MATCH (p)-[:LIVES_IN]-(c:City) RETURN c", false},
  };
  for (const auto& [text, skip] : cases) {
    CypherQuery q = parse_query(text);
    run_pass(mark_skip_target_type_check, q, g);
    const auto& m = q.clauses.at(0).as<Clause::Match>()->clause;
    EXPECT_EQ(m.patterns.at(0).elements.at(1).edge()->skip_target_type_check, skip) << text;
  }
}

// ---- nested statements ------------------------------------------------------------------------

std::vector<std::string> body_kinds(const CypherQuery& q) {
  std::vector<std::string> out;
  for (const Clause& c : q.clauses) {
    if (const auto* s = c.as<Clause::CallSubquery>()) {
      for (const Clause& b : s->body->clauses) out.emplace_back(clause_kind_name(b));
    }
  }
  return out;
}

TEST(NestedQueries, CorrelatedBodiesRunWithoutFusions) {
  StatsGraph g;
  const ParamMap params;
  CypherQuery correlated =
      parse_query("MATCH (n) CALL (n) { MATCH (n)-[:R]->(m) RETURN count(m) AS c } RETURN n, c");
  run_all_optimizer_passes(correlated, g, params);
  EXPECT_EQ(body_kinds(correlated), (std::vector<std::string>{"Match", "Return"}));

  CypherQuery free = parse_query("CALL () { MATCH (m) RETURN count(m) AS c } RETURN c");
  run_all_optimizer_passes(free, g, params);
  EXPECT_EQ(body_kinds(free), (std::vector<std::string>{"FusedCountAll"}));

  // A pass the caller disabled stays off inside the body.
  CypherQuery off = parse_query("CALL () { MATCH (m) RETURN count(m) AS c } RETURN c");
  NameSet disabled{"fuse_count_short_circuits", "fuse_node_scan_aggregate"};
  run_optimizer_passes(off, g, params, disabled, empty_name_set(), empty_name_set());
  EXPECT_EQ(body_kinds(off), (std::vector<std::string>{"Match", "Return"}));
}

TEST(NestedQueries, BodiesThatReadImportsOutsideTheirPatternsStayUnfused) {
  // A fused aggregate stands for the whole body and never sees the seed row, so an import read
  // in a WHERE or a projection would read as unbound there.
  StatsGraph g;
  const ParamMap params;
  for (const char* text :
       {"UNWIND [1, 2] AS x CALL (x) { MATCH (p) WHERE p.age > x RETURN count(p) AS c } "
        "RETURN x, c",
        "UNWIND [1, 2] AS x CALL { WITH x MATCH (p) WHERE p.age > x RETURN count(p) AS c } "
        "RETURN x, c",
        "UNWIND [1, 2] AS x CALL (x) { MATCH (p) RETURN x AS y, count(p) AS c } RETURN x, c"}) {
    CypherQuery q = parse_query(text);
    run_all_optimizer_passes(q, g, params);
    const std::vector<std::string> kinds = body_kinds(q);
    EXPECT_TRUE(std::none_of(kinds.begin(), kinds.end(),
                             [](const std::string& k) { return k.starts_with("Fused"); }))
        << text;
  }
}

TEST(NestedQueries, ImportingWithClausesOfAUnionBodyStay) {
  // The arms of such a body import through their own leading WITH.
  StatsGraph g;
  const ParamMap params;
  CypherQuery q = parse_query(
      "MATCH (n) CALL { WITH n MATCH (n)-->(m) RETURN m UNION WITH n MATCH (n)<--(m) RETURN m } "
      "RETURN n, m");
  run_all_optimizer_passes(q, g, params);
  const CypherQuery& body = *q.clauses.at(1).as<Clause::CallSubquery>()->body;
  EXPECT_TRUE(body.clauses.at(0).is<Clause::With>());
  const auto* arm = body.clauses.back().as<Clause::Union>();
  ASSERT_NE(arm, nullptr);
  EXPECT_TRUE(arm->clause.query->clauses.at(0).is<Clause::With>());
  // Without a UNION the import list carries the names and the WITH may go.
  CypherQuery plain = parse_query("MATCH (n) CALL { WITH n MATCH (n)-->(m) RETURN m } RETURN n, m");
  run_all_optimizer_passes(plain, g, params);
  EXPECT_EQ(body_kinds(plain), (std::vector<std::string>{"Match", "Return"}));
}

TEST(NestedQueries, BodyChangesAreTaggedOnTheOuterStatement) {
  StatsGraph g;
  const ParamMap params;
  CypherQuery q = parse_query(
      "EXPLAIN MATCH (n) CALL () { MATCH (m) WITH m RETURN m.x AS x } RETURN n, x");
  run_all_optimizer_passes(q, g, params);
  EXPECT_NE(std::find(q.optimizer_tags.begin(), q.optimizer_tags.end(), "optimize_nested_queries"),
            q.optimizer_tags.end());
  EXPECT_EQ(body_kinds(q), (std::vector<std::string>{"Match", "Return"}));
}

}  // namespace
}  // namespace tovlex::cypher::rewrite_passes_test
