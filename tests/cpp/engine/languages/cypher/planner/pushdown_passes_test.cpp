// The WHERE pushdown passes, the relationship filter split and the pattern simplification and
// cost passes, on statement trees. That the rewritten plans answer exactly as the plain ones is
// checked end to end in tests/python/test_cypher_pushdown.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../cypher_test_util.h"
#include "engine/languages/cypher/planner/edge_filter_pushdown.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/predicate_cost.h"
#include "engine/languages/cypher/planner/where_pushdown.h"
#include "fake_planning_graph.h"

namespace tovlex::cypher::pushdown_passes_test {
namespace {

using testing::sx;
using testing::sx_value;
using M = PropertyMatcher;
using F = EdgeFilterPredicate;

// Renders a matcher so that key plus text reads like the condition it stands for: "age" and ">30"
// give "age>30". as<> yields null for another kind, so the branches simply try one kind after the
// other. The prefix tells equalities apart: "=3" for a constant, "=$p" for a parameter, "=var id"
// for a variable and "=a.k" for another node's property.
std::string matcher_text(const PropertyMatcher& m) {
  if (const auto* x = m.as<M::Equals>()) return "=" + sx_value(x->value);
  if (const auto* x = m.as<M::EqualsParam>()) return "=$" + x->name;
  if (const auto* x = m.as<M::EqualsVar>()) return "=var " + x->name;
  if (const auto* x = m.as<M::EqualsNodeProp>()) return "=" + x->var + "." + x->prop;
  // The leading space separates the word from the key printed in front of it, as in "y in[1,2]";
  // the symbol operators do without one.
  if (const auto* x = m.as<M::In>()) {
    std::string out = " in[";
    for (std::size_t i = 0; i < x->values.values().size(); ++i) {
      out += (i ? "," : "") + sx_value(x->values.values()[i]);
    }
    return out + "]";
  }
  if (const auto* x = m.as<M::GreaterThan>()) return ">" + sx_value(x->value);
  if (const auto* x = m.as<M::GreaterOrEqual>()) return ">=" + sx_value(x->value);
  if (const auto* x = m.as<M::LessThan>()) return "<" + sx_value(x->value);
  if (const auto* x = m.as<M::LessOrEqual>()) return "<=" + sx_value(x->value);
  // Brackets follow interval notation, square for an inclusive bound and round for an exclusive
  // one, so age > 30 AND age <= 60 reads " (30..60]".
  if (const auto* x = m.as<M::Range>()) {
    return std::string(" ") + (x->lower_inclusive ? "[" : "(") + sx_value(x->lower) + ".." +
           sx_value(x->upper) + (x->upper_inclusive ? "]" : ")");
  }
  // The text of the three string matchers is printed raw, without the quotes sx_value puts round a
  // string, hence "t ends z" in the expected columns.
  if (const auto* x = m.as<M::StartsWith>()) return " starts " + x->text;
  if (const auto* x = m.as<M::Contains>()) return " contains " + x->text;
  if (const auto* x = m.as<M::EndsWith>()) return " ends " + x->text;
  // Any other kind falls back to the debug form, so it still shows up in a mismatch instead of
  // reading as empty.
  return debug_text(m);
}

// "var: key<matcher> key<matcher>; var2: ..." over the named node elements with a map.
std::string pattern_props(const std::vector<Pattern>& patterns) {
  std::string out;
  for (const Pattern& p : patterns) {
    for (const PatternElement& e : p.elements) {
      const NodePattern* n = e.node();
      // Relationships have no node() and are skipped like nodes without a map or with an empty
      // one, so an empty result means that no node carries a condition.
      if (n == nullptr || !n->properties || n->properties->empty()) continue;
      if (!out.empty()) out += "; ";
      out += (n->variable ? *n->variable : std::string("_")) + ":";
      // Keys come in the map's own iteration order, not in that of the WHERE: b.k = a.k AND b.j =
      // 1 prints as "b: j=1 k=a.k".
      for (const auto& [key, m] : *n->properties) out += " " + key + matcher_text(m);
    }
  }
  return out;
}

// Clause i has to be a MATCH or an OPTIONAL MATCH, because the second as<> is dereferenced without
// a test. The result refers into q, so q has to outlive its use.
const MatchClause& match_at(const CypherQuery& q, std::size_t i) {
  if (const auto* m = q.clauses.at(i).as<Clause::Match>()) return m->clause;
  return q.clauses.at(i).as<Clause::OptionalMatch>()->clause;
}

// The condition of the statement: every WHERE clause's and OPTIONAL MATCH's own, in order.
std::string conditions(const CypherQuery& q) {
  std::string out;
  for (const Clause& c : q.clauses) {
    const Predicate* p = nullptr;
    if (const auto* w = c.as<Clause::Where>()) p = &w->clause.predicate;
    // An OPTIONAL MATCH carries its WHERE inside the clause, while that of a plain MATCH is a
    // clause of its own; both end up in the same text.
    if (const auto* m = c.as<Clause::OptionalMatch>(); m && m->clause.where_clause) {
      p = &m->clause.where_clause->predicate;
    }
    if (p == nullptr) continue;
    if (!out.empty()) out += " ; ";
    // A literal set at the top of a condition is spelled out here with its values, as in "(inset
    // n.x [1 2])". Anything else, nested conditions included, goes through sx.
    if (const auto* set = p->as<Predicate::InLiteralSet>()) {
      out += "(inset " + sx(set->expr) + " [";
      for (std::size_t i = 0; i < set->values.values().size(); ++i) {
        out += (i ? " " : "") + sx_value(set->values.values()[i]);
      }
      out += "])";
    } else {
      out += sx(*p);
    }
  }
  // "-" stands for a statement with no condition left, which keeps a removed WHERE distinct from
  // one that merely prints oddly.
  return out.empty() ? "-" : out;
}

// Runs one pass by itself on the tree as parsed, against a default fake graph and with all three
// name sets of the context empty. Nothing prepares the tree beforehand, so an expectation shows
// the work of that one pass.
void run_pass(void (*pass)(CypherQuery&, const PassContext&), CypherQuery& q,
              const ParamMap& params = {}) {
  testing::FakePlanningGraph g;
  const PassContext ctx{g, params, empty_name_set(), empty_name_set(), empty_name_set()};
  pass(q, ctx);
}

// Covers the clauses alone. The tests use it to show that a pass left a statement untouched, or
// that a second run added nothing.
std::string plan_text(const CypherQuery& q) { return debug_text(q.clauses); }

// ---- WHERE into node patterns --------------------------------------------------------------

struct WhereCase {
  const char* query;
  // The bound parameters. A parameter the query names but this map lacks is unbound, and several
  // cases rest on that difference.
  ParamMap params;
  const char* props;       // node property maps of the first MATCH after the pass
  const char* condition;   // what stays in WHERE
};

class WhereIntoMatch : public ::testing::TestWithParam<WhereCase> {};

// Checks both halves of the split, what the patterns gained and what the WHERE kept, and then that
// the pass is idempotent.
TEST_P(WhereIntoMatch, PushesWhatThePatternCanDecideAndKeepsTheRest) {
  const WhereCase& c = GetParam();
  CypherQuery q = parse_query(c.query);
  run_pass(push_where_into_match, q, c.params);
  // Finds the first match clause, then moves on to the last one, whose patterns are compared with
  // the props column: for "MATCH (a:X) MATCH (b:Y) WHERE ..." it goes from 0 to 1. The search has
  // no end test, so a case needs at least one MATCH or OPTIONAL MATCH.
  std::size_t match = 0;
  while (!q.clauses[match].is<Clause::Match>() && !q.clauses[match].is<Clause::OptionalMatch>()) ++match;
  // The last MATCH is the one with the WHERE in every case of the table.
  for (std::size_t i = match; i < q.clauses.size(); ++i) {
    if (q.clauses[i].is<Clause::Match>() || q.clauses[i].is<Clause::OptionalMatch>()) match = i;
  }
  EXPECT_EQ(pattern_props(match_at(q, match).patterns), c.props) << c.query;
  EXPECT_EQ(conditions(q), c.condition) << c.query;

  // A second run finds everything it could push in the patterns already.
  const std::string once = plan_text(q);
  // The same parameters are passed again, so the second run sees the same constants. Where the
  // WHERE stayed whole it meets n.age > 30 once more and has to recognise that the pattern already
  // holds it.
  run_pass(push_where_into_match, q, c.params);
  EXPECT_EQ(plan_text(q), once) << c.query;
}

// Gives the braced list a type, so that the tables can write {{"p", value}} without naming the
// pair.
ParamMap params_of(std::initializer_list<std::pair<const std::string, Value>> entries) {
  return ParamMap(entries);
}

// How to read a case: in n.age > 30 AND n.age >= 40 AND n.k = 1 the first bound claims the lower
// side of age and k takes its equality, so ">= 40" finds its side taken and is all that stays. A
// condition may also appear in both columns: n.x IN $list is pushed as "x in[1,2]" and remains in
// the WHERE as a literal set, while n.z = 1 beside it is gone from there.
INSTANTIATE_TEST_SUITE_P(
    Cases, WhereIntoMatch,
    ::testing::Values(
        // All pushed: the WHERE stays whole, applied twice but never wrong.
        WhereCase{"MATCH (n:Person) WHERE n.age > 30 RETURN n", {}, "n: age>30", "(> n.age 30)"},
        WhereCase{"MATCH (n) WHERE n.age > 30 AND n.age <= 60 RETURN n", {}, "n: age (30..60]",
                  "(and (> n.age 30) (<= n.age 60))"},
        WhereCase{"MATCH (n) WHERE 5 < n.x RETURN n", {}, "n: x>5", "(< 5 n.x)"},
        // One claim per key: the second bound of a side, a second equality, an equality after a
        // range and a range after an equality stay.
        WhereCase{"MATCH (n) WHERE n.age > 30 AND n.age >= 40 AND n.k = 1 RETURN n", {},
                  "n: age>30 k=1", "(>= n.age 40)"},
        WhereCase{"MATCH (n) WHERE n.x = 1 AND n.x = 2 RETURN n", {}, "n: x=1", "(= n.x 2)"},
        WhereCase{"MATCH (n) WHERE n.x > 1 AND n.x = 5 RETURN n", {}, "n: x>1", "(= n.x 5)"},
        WhereCase{"MATCH (n) WHERE n.x = 5 AND n.x > 1 RETURN n", {}, "n: x=5", "(> n.x 1)"},
        WhereCase{"MATCH (n {x: 1}) WHERE n.x = 2 AND n.x > 0 RETURN n", {}, "n: x=1",
                  "(and (= n.x 2) (> n.x 0))"},
        // Parameters: only a bound one is a constant.
        WhereCase{"MATCH (n) WHERE n.x = $p AND n.y = 1 RETURN n", {}, "n: y=1", "(= n.x $p)"},
        WhereCase{"MATCH (n) WHERE n.x = $p AND n.y =~ 'a' RETURN n",
                  params_of({{"p", Value::int64(3)}}), "n: x=3", "(=~ n.y 'a')"},
        WhereCase{"MATCH (n) WHERE id(n) = 7 AND id(m) = 8 RETURN n", {}, "n: id=7",
                  "(= id(m) 8)"},
        WhereCase{"MATCH (n) WHERE n.name STARTS WITH '' AND n.t ENDS WITH 'z' RETURN n", {},
                  "n: t ends z", "(starts n.name '')"},
        WhereCase{"MATCH (n) WHERE n.x IN [1, $p] AND n.y IN [1, 2] RETURN n", {}, "n: y in[1,2]",
                  "(in n.x [1 $p])"},
        WhereCase{"MATCH (n) WHERE n.x IN $list AND n.z = 1 RETURN n",
                  params_of({{"list", Value::list({Value::int64(1), Value::int64(2)})}}),
                  "n: x in[1,2] z=1", "(inset n.x [1 2])"},
        WhereCase{"MATCH (n) WHERE n.x = null AND n.y = 'a' RETURN n", {}, "n: x=null y='a'",
                  "(and (= n.x null) (= n.y 'a'))"},
        // OR and NOT are never looked into.
        WhereCase{"MATCH (n) WHERE (n.x = 1 OR n.y = 2) AND NOT n.z = 1 RETURN n", {}, "",
                  "(and (or (= n.x 1) (= n.y 2)) (not (= n.z 1)))"},
        // The optional pattern's own WHERE.
        WhereCase{"OPTIONAL MATCH (n)-[:R]->(m) WHERE m.x = 1 AND m.y <> 2 RETURN m", {},
                  "m: x=1", "(<> m.y 2)"},
        // Joins with earlier nodes and scalars; two nodes of one MATCH never join.
        WhereCase{"MATCH (a) WITH a MATCH (a)-[:R]->(b) WHERE b.k = a.k AND b.j = 1 RETURN b", {},
                  "b: j=1", "(= b.k a.k)"},
        WhereCase{"MATCH (a:X) MATCH (b:Y) WHERE b.k = a.k AND b.j = 1 RETURN b", {},
                  "b: j=1 k=a.k", "(and (= b.k a.k) (= b.j 1))"},
        WhereCase{"UNWIND $ids AS id MATCH (n) WHERE n.id = id AND n.v =~ 'x' RETURN n", {},
                  "n: id=var id", "(=~ n.v 'x')"},
        // The condition lands on the first element of its variable.
        WhereCase{"MATCH (a)-[:R]->(b), (b)-[:S]->(c) WHERE b.k = 1 AND c.k =~ 'q' RETURN c", {},
                  "b: k=1", "(=~ c.k 'q')"}));

// Compares the whole plan text, so a change anywhere in the clauses would show, not just one in
// the patterns.
TEST(WhereIntoMatchScope, AWhereNotRightAfterAMatchIsLeftAlone) {
  // The third statement has two conditions: the first belongs to the OPTIONAL MATCH, the second
  // filters the rows it leaves. Pushed into the optional pattern, n.x = 1 would yield a row of
  // nulls where the filter drops the row. The regular expression is not pushable, so it stays as
  // well.
  for (const char* text : {"MATCH (n) WITH n WHERE n.x = 1 RETURN n",
                           "UNWIND [1] AS x WHERE x = 1 MATCH (n) RETURN n",
                           "OPTIONAL MATCH (n) WHERE n.q =~ 'a' WHERE n.x = 1 RETURN n"}) {
    CypherQuery q = parse_query(text);
    const std::string before = plan_text(q);
    run_pass(push_where_into_match, q);
    EXPECT_EQ(plan_text(q), before) << text;
  }
}

// Coverage compares matchers and does not reason about values: {name: 'A'} implies STARTS WITH
// 'A', yet the two differ in kind and the answer is false. Extra keys in the pattern do no harm,
// while a conjunct that cannot be pushed, such as a regular expression or an OR, makes the answer
// false.
TEST(WhereCoveredByPattern, TrueOnlyWhenThePatternHoldsEveryPushedConditionAlready) {
  struct Case {
    const char* pattern_query;
    const char* where;
    bool covered;
  };
  const Case cases[] = {
      {"MATCH (n {age: 30}) RETURN n", "n.age = 30", true},
      {"MATCH (n {age: 30, k: 1}) RETURN n", "n.age = 30", true},
      {"MATCH (n {age: 30}) RETURN n", "n.age = 31", false},
      {"MATCH (n {age: 30}) RETURN n", "n.age = 30 OR n.age = 31", false},
      {"MATCH (n {name: 'A'}) RETURN n", "n.name STARTS WITH 'A'", false},
      {"MATCH (n {age: 30}) RETURN n", "n.age = 30 AND n.name =~ 'x'", false},
      {"MATCH (n) RETURN n", "n.age = 30", false},
  };
  for (const Case& c : cases) {
    CypherQuery q = parse_query(c.pattern_query);
    // The condition is parsed inside a small statement whose clause 1 is the WHERE. The predicate
    // is copied out, since the parsed statement is gone at the end of this line.
    const Predicate where =
        parse_query(std::string("MATCH (n) WHERE ") + c.where + " RETURN n").clauses[1].as<Clause::Where>()->clause.predicate;
    EXPECT_EQ(where_covered_by_pattern(where, match_at(q, 0).patterns, {}), c.covered) << c.where;
  }
  // Pushed ranges join into one Range, which must then equal the written one.
  CypherQuery q = parse_query("MATCH (n) WHERE n.age > 30 AND n.age <= 60 RETURN n");
  run_pass(push_where_into_match, q);
  EXPECT_TRUE(where_covered_by_pattern(q.clauses[1].as<Clause::Where>()->clause.predicate,
                                       match_at(q, 0).patterns, {}));
}

// The result is false as soon as one condition finds no place, but the remaining ones are still
// written. A caller therefore cannot take false to mean that the patterns are unchanged.
TEST(AttachPushedConditions, AKeyAlreadyTakenFailsButTheRestIsWritten) {
  // The patterns are copied before the temporary statement is destroyed. Two elements are named n,
  // and the expected text has a single entry, so the conditions go to one of them and not to both.
  std::vector<Pattern> patterns = match_at(parse_query("MATCH (n {x: 1}), (n) RETURN n"), 0).patterns;
  PushdownExtraction pushed;
  // x already holds 1, so this equality is refused and the written value survives.
  pushed.equalities.push_back({"n", "x", Value::int64(2)});
  // The upper bound comes first and the lower one second; they still join into the one range
  // [3..9). The later y > 4 finds the lower side taken by >= 3 and is refused.
  pushed.ranges.push_back({"n", "y", ComparisonOp::LessThan, Value::int64(9)});
  pushed.ranges.push_back({"n", "y", ComparisonOp::GreaterThanEq, Value::int64(3)});
  pushed.ranges.push_back({"n", "y", ComparisonOp::GreaterThan, Value::int64(4)});
  // No element has this name, so the condition has nowhere to go.
  pushed.equalities.push_back({"nobody", "x", Value::int64(1)});
  EXPECT_FALSE(attach_pushed_conditions(patterns, pushed));
  EXPECT_EQ(pattern_props(patterns), "n: x=1 y [3..9)");
}

// ---- relationship conditions into edge filters -----------------------------------------------

std::string edge_text(const F& f) {
  // Prints a filter as nested lists and calls itself for the operands. Nothing is flattened on the
  // way, so an AND inside an AND would show its own parentheses; the combination tests rely on
  // that.
  if (std::holds_alternative<F::True>(f.kind)) return "true";
  if (std::holds_alternative<F::False>(f.kind)) return "false";
  if (const auto* t = std::get_if<F::TypeIn>(&f.kind)) {
    std::string out = "type[";
    for (std::size_t i = 0; i < t->types.size(); ++i) {
      std::string name = "?";
      // Types are held as interned keys, so the name is found by interning the candidates and
      // comparing. A case that uses another type name prints "?" until the name is added to this
      // list.
      for (const char* n : {"A", "B", "KNOWS"}) {
        if (InternedKey::from_name(n) == t->types[i]) name = n;
      }
      out += (i ? "," : "") + name;
    }
    return out + "]";
  }
  if (const auto* p = std::get_if<F::Property>(&f.kind)) {
    // Indexed by the numeric value of the operator, so the entries have to stand in the order in
    // which F::Op declares its enumerators, with one entry for each.
    static constexpr const char* kOps[] = {"=", "<>", ">", ">=", "<", "<=", " starts ", " contains ", " ends "};
    return p->prop + kOps[static_cast<int>(p->op)] + sx_value(p->value);
  }
  if (std::holds_alternative<F::StartNodeIsPeer>(f.kind)) return "start=peer";
  if (std::holds_alternative<F::EndNodeIsPeer>(f.kind)) return "end=peer";
  auto list = [](const char* head, const std::vector<F>& items) {
    std::string out = std::string("(") + head;
    for (const F& i : items) out += " " + edge_text(i);
    return out + ")";
  };
  if (const auto* a = std::get_if<F::And>(&f.kind)) return list("and", a->items);
  if (const auto* o = std::get_if<F::Or>(&f.kind)) return list("or", o->items);
  if (const auto* n = std::get_if<F::Not>(&f.kind)) return "(not " + edge_text(*n->operand) + ")";
  return debug_text(f);
}

// "r: filter@anchor; s: ..." over the relationships with a filter.
std::string edge_filters(const MatchClause& m) {
  std::string out;
  for (const Pattern& p : m.patterns) {
    for (const PatternElement& e : p.elements) {
      const EdgePattern* edge = e.edge();
      // A relationship without a filter is left out, so the empty string means that the pass
      // attached none.
      if (edge == nullptr || !edge->edge_filter) continue;
      if (!out.empty()) out += "; ";
      // The anchor is part of the text because it settles which end counts as the peer in
      // "start=peer" and "end=peer".
      out += (edge->variable ? *edge->variable : "_") + ": " + edge_text(edge->edge_filter->predicate) +
             (edge->edge_filter->anchor == EdgeAnchor::Source ? "@source" : "@target");
    }
  }
  return out;
}

struct EdgeCase {
  const char* query;
  ParamMap params;
  const char* filters;
  const char* condition;  // "-" when the WHERE clause is gone
};

class EdgeFilterSplit : public ::testing::TestWithParam<EdgeCase> {};

// Unlike the node pushdown, a condition taken here leaves the WHERE, and the clause disappears
// when nothing remains. The second run must then neither add to the filter nor touch what was
// left.
TEST_P(EdgeFilterSplit, TakesWhatOneRelationshipDecides) {
  const EdgeCase& c = GetParam();
  CypherQuery q = parse_query(c.query);
  run_pass(extract_pushable_rel_predicates, q, c.params);
  EXPECT_EQ(edge_filters(match_at(q, 0)), c.filters) << c.query;
  EXPECT_EQ(conditions(q), c.condition) << c.query;
  const std::string once = plan_text(q);
  run_pass(extract_pushable_rel_predicates, q, c.params);
  EXPECT_EQ(plan_text(q), once) << c.query;
}

// An OR moves whole or not at all: r.a = 1 OR r.b = 2 reads just r and is taken, r.c = 1 OR b.x =
// 2 also reads b and stays. For startNode(r) = b AND endNode(r) = a the peer is b, so the first
// becomes "start=peer" and the second, naming the other end, stays. With an unnamed end node the
// peer is a, and the anchor changes to source. Comparisons with null, regular expressions, XOR and
// unbound parameters stay in the WHERE.
INSTANTIATE_TEST_SUITE_P(
    Cases, EdgeFilterSplit,
    ::testing::Values(
        EdgeCase{"MATCH (a)-[r:KNOWS]->(b) WHERE r.since > 2000 RETURN b", {}, "r: since>2000@target", "-"},
        EdgeCase{"MATCH (a)-[r]->(b) WHERE r.w > 5 AND a.name = 'x' RETURN b", {}, "r: w>5@target",
                 "(= a.name 'x')"},
        EdgeCase{"MATCH (a)-[r]->(b) WHERE 5 < r.w RETURN b", {}, "r: w>5@target", "-"},
        EdgeCase{"MATCH (a)-[r]->(b) WHERE r.since = $p RETURN b", {}, "", "(= r.since $p)"},
        EdgeCase{"MATCH (a)-[r]->(b) WHERE r.since = $p RETURN b",
                 params_of({{"p", Value::int64(7)}}), "r: since=7@target", "-"},
        EdgeCase{"MATCH (a)-[r]->(b) WHERE r.flag = null AND r.name =~ 'a.*' AND 'a.*' =~ r.name RETURN b",
                 {}, "", "(and (and (= r.flag null) (=~ r.name 'a.*')) (=~ 'a.*' r.name))"},
        EdgeCase{"MATCH (a)-[r]->(b) WHERE type(r) IN ['A', 'B'] AND type(r) IN ['A', $t] RETURN b",
                 {}, "r: type[A,B]@target", "(in type(r) ['A' $t])"},
        EdgeCase{"MATCH (a)-[r]->(b) WHERE TYPE(r) <> 'A' AND type(r) > 'A' RETURN b", {},
                 "r: (not type[A])@target", "(> type(r) 'A')"},
        EdgeCase{"MATCH (a)-[r]->(b) WHERE type(r) = '[\"A\"]' RETURN b", {}, "",
                 "(= type(r) '[\"A\"]')"},
        EdgeCase{"MATCH (a)-[r]->(b) WHERE r.name STARTS WITH '' AND r.name ENDS WITH 'ab' RETURN b",
                 {}, "r: name ends 'ab'@target", "(starts r.name '')"},
        EdgeCase{"MATCH (a)-[r]->(b) WHERE (r.a = 1 OR r.b = 2) AND (r.c = 1 OR b.x = 2) RETURN b", {},
                 "r: (or a=1 b=2)@target", "(or (= r.c 1) (= b.x 2))"},
        EdgeCase{"MATCH (a)-[r]->(b) WHERE NOT r.a = 1 AND (r.a = 1 XOR r.b = 2) RETURN b", {},
                 "r: (not a=1)@target", "(xor (= r.a 1) (= r.b 2))"},
        // The peer: the node after the relationship, else the one before it.
        EdgeCase{"MATCH (a)-[r]->(b) WHERE startNode(r) = b AND endNode(r) = a RETURN b", {},
                 "r: start=peer@target", "(= endNode(r) a)"},
        EdgeCase{"MATCH (a)-[r]->() WHERE startNode(r) = a RETURN a", {}, "r: start=peer@source", "-"},
        // Two relationships, each its own filter; the second works on what the first left.
        EdgeCase{"MATCH (a)-[r]->(b), (c)-[s]->(d) WHERE r.w > 1 AND s.w > 2 AND a.k = 1 RETURN a", {},
                 "r: w>1@target; s: w>2@target", "(= a.k 1)"},
        // Never candidates: no variable, variable length.
        EdgeCase{"MATCH (a)-[]->(b)-[r*1..3]->(c) WHERE r.w > 1 RETURN a", {}, "", "(> r.w 1)"},
        EdgeCase{"MATCH (n) WHERE true = true RETURN n", {}, "", "-"}));

// In the first statement the condition lies inside the OPTIONAL MATCH, in the second a WITH stands
// between the pattern and the WHERE. Either way the plan has to come out identical.
TEST(EdgeFilterSplitScope, OptionalMatchAndDistantWhereAreNotRead) {
  for (const char* text : {"OPTIONAL MATCH (a)-[r]->(b) WHERE r.w > 1 RETURN b",
                           "MATCH (a)-[r]->(b) WITH r WHERE r.w > 1 RETURN r"}) {
    CypherQuery q = parse_query(text);
    const std::string before = plan_text(q);
    run_pass(extract_pushable_rel_predicates, q);
    EXPECT_EQ(plan_text(q), before) << text;
  }
}

TEST(EdgeFilterSplitScope, AnExistingFilterIsJoinedAndKeepsItsAnchor) {
  CypherQuery q = parse_query("MATCH (a)-[r]->(b) WHERE r.w > 1 RETURN b");
  // Elements alternate between nodes and relationships, so index 1 is r, between a and b.
  EdgePattern* edge = q.clauses[0].as<Clause::Match>()->clause.patterns[0].elements[1].edge();
  // The filter is set by hand, with the source anchor on purpose: a fresh filter for r.w > 1 would
  // get the target anchor, so "@source" in the result proves that the existing one was kept. The
  // old condition also stays in front of the new one.
  edge->edge_filter = RelEdgeFilter{F::Property{"k", F::Op::Eq, Value::int64(1)}, EdgeAnchor::Source};
  run_pass(extract_pushable_rel_predicates, q);
  EXPECT_EQ(edge_filters(match_at(q, 0)), "r: (and k=1 w>1)@source");
}

// True is neutral for AND and False absorbs it; for OR the roles are swapped. Operands of the same
// kind are spliced into one flat list from either side, in order and with duplicates kept: (a, b)
// joined with (b, a) gives a, b, b, a.
TEST(EdgePredicateCombination, TrueAndFalseAbsorbOrDropOut) {
  const F a = F::Property{"a", F::Op::Eq, Value::int64(1)};
  const F b = F::Property{"b", F::Op::Eq, Value::int64(2)};
  EXPECT_EQ(edge_text(and_edge_predicates(F::True{}, a)), "a=1");
  EXPECT_EQ(edge_text(and_edge_predicates(a, F::False{})), "false");
  EXPECT_EQ(edge_text(and_edge_predicates(and_edge_predicates(a, b), and_edge_predicates(b, a))),
            "(and a=1 b=2 b=2 a=1)");
  EXPECT_EQ(edge_text(and_edge_predicates(a, and_edge_predicates(b, a))), "(and a=1 b=2 a=1)");
  EXPECT_EQ(edge_text(or_edge_predicates(F::False{}, a)), "a=1");
  EXPECT_EQ(edge_text(or_edge_predicates(a, F::True{})), "true");
  EXPECT_EQ(edge_text(or_edge_predicates(or_edge_predicates(a, b), a)), "(or a=1 b=2 a=1)");
}

// ---- simplification ----------------------------------------------------------------------------

std::string hops(const MatchClause& m) {
  // Spells out the first pattern alone, for example "(a)-R*2..2-(b)". An unnamed node prints as
  // "()", which makes the nodes inserted between lowered hops visible.
  std::string out;
  for (const PatternElement& e : m.patterns.at(0).elements) {
    if (const NodePattern* n = e.node()) {
      out += "(" + (n->variable ? *n->variable : std::string()) + ")";
    } else {
      const EdgePattern* r = e.edge();
      out += "-" + (r->connection_type ? *r->connection_type : std::string());
      if (r->var_length) out += "*" + std::to_string(r->var_length->min) + ".." + std::to_string(r->var_length->max);
      out += "-";
    }
  }
  return out;
}

// A fixed length is lowered while the whole pattern stays at two hops: *2 alone becomes two plain
// hops with an unnamed node between, but *2 followed by :S would make three and is kept. A named
// relationship, a named path and a true range such as *1..2 keep their variable length too.
TEST(LowerFixedVarLengthHops, ShortFixedLengthsBecomePlainHops) {
  struct Case {
    const char* query;
    const char* pattern;
  };
  const Case cases[] = {
      {"MATCH (a)-[:R*2]->(b) RETURN b", "(a)-R-()-R-(b)"},
      {"MATCH (a)-[:R*1..1]->(b)-[:S]->(c) RETURN c", "(a)-R-(b)-S-(c)"},
      {"MATCH (a)-[:R*2]->(b)-[:S]->(c) RETURN c", "(a)-R*2..2-(b)-S-(c)"},  // three hops
      {"MATCH (a)-[r:R*2]->(b) RETURN b", "(a)-R*2..2-(b)"},
      {"MATCH (a)-[:R*1..2]->(b) RETURN b", "(a)-R*1..2-(b)"},
      {"MATCH (a)-[:R*3]->(b) RETURN b", "(a)-R*3..3-(b)"},
      {"MATCH p = (a)-[:R*2]->(b) RETURN p", "(a)-R*2..2-(b)"},
      {"OPTIONAL MATCH (a)-[:R*2]-(b) RETURN b", "(a)-R-()-R-(b)"},
  };
  for (const Case& c : cases) {
    CypherQuery q = parse_query(c.query);
    run_pass(lower_fixed_var_length_hops, q);
    EXPECT_EQ(hops(match_at(q, 0)), c.pattern) << c.query;
  }
  // The text of hops() shows neither direction nor path information, so both are checked here on
  // the hops made from *2.
  CypherQuery q = parse_query("MATCH (a)-[:R*2]->(b) RETURN b");
  run_pass(lower_fixed_var_length_hops, q);
  for (const PatternElement& e : match_at(q, 0).patterns[0].elements) {
    if (const EdgePattern* r = e.edge()) {
      EXPECT_TRUE(r->needs_path_info);
      EXPECT_EQ(r->direction, Direction::Outgoing);
    }
  }
}

// Equalities are grouped by the property they read, across operands that stand between them:
// n.kind = 'a' OR m.x > 1 OR $k = n.kind gives one list ['a' $k] at the place of the first. The
// same property name on another variable is a different group. The pass looks for an OR inside AND
// and NOT as well, but leaves XOR alone. An empty IN list does not merge and comes out behind the
// equality.
TEST(FoldOrToIn, EqualitiesOnOnePropertyJoinIntoOneList) {
  struct Case {
    const char* where;
    const char* folded;
  };
  const Case cases[] = {
      {"n.a = 1 OR n.a = 2 OR n.b = 3", "(or (in n.a [1 2]) (= n.b 3))"},
      {"n.kind = 'a' OR m.x > 1 OR $k = n.kind", "(or (in n.kind ['a' $k]) (> m.x 1))"},
      {"n.a = 1 OR m.a = 2", "(or (= n.a 1) (= m.a 2))"},
      {"NOT (n.a = 1 OR n.a = 2) AND n.c = 1", "(and (not (in n.a [1 2])) (= n.c 1))"},
      {"n.a = 1 XOR n.a = 2", "(xor (= n.a 1) (= n.a 2))"},
      // Rebuilt without folding: flattened, right-nested, the property on the left.
      {"(1 = n.a OR n.b = m.b) OR n.c > 1", "(or (= n.a 1) (or (= n.b m.b) (> n.c 1)))"},
      // An IN list of constants takes part like the equalities it may have come from.
      {"n.b = 3 OR n.a IN [1, 2] OR n.a = $x", "(or (= n.b 3) (in n.a [1 2 $x]))"},
      {"n.a IN [] OR n.a = 1", "(or (= n.a 1) (in n.a []))"},
  };
  for (const Case& c : cases) {
    // Both n and m are bound by the pattern, so a case can mix properties of two nodes.
    CypherQuery q = parse_query(std::string("MATCH (n), (m) WHERE ") + c.where + " RETURN n");
    run_pass(fold_or_to_in, q);
    EXPECT_EQ(conditions(q), c.folded) << c.where;
  }
  // The WHERE of a WITH is not touched.
  CypherQuery q = parse_query("MATCH (n) WITH n WHERE n.a = 1 OR n.a = 2 RETURN n");
  const std::string before = plan_text(q);
  run_pass(fold_or_to_in, q);
  EXPECT_EQ(plan_text(q), before);
}

// The bound is that of an unsigned 32-bit index: 4294967295 is accepted, 4294967296 is not, and a
// number with far more digits has to be refused rather than wrap round. Strings may carry a plus
// sign, so '+7' anchors at 7. With two different ids for m the first becomes the anchor, and the
// condition that stays rejects the row. A name the pattern does not bind, such as x, gets no
// anchor.
TEST(AnchorElementId, OnlyANonNegativeWholeNumberThatFitsANodeIndexAnchors) {
  struct Case {
    const char* where;
    std::vector<std::pair<std::string, std::uint32_t>> anchors;
  };
  const Case cases[] = {
      {"elementId(n) = '42'", {{"n", 42}}},
      {"42 = ELEMENTID(n)", {{"n", 42}}},
      {"elementId(n) = '+7' AND n.x = 1", {{"n", 7}}},
      {"elementId(n) = '-1'", {}},
      {"elementId(n) = 'abc'", {}},
      {"elementId(n) = ''", {}},
      {"elementId(n) = 1.0", {}},
      {"elementId(n) = -3", {}},
      {"elementId(n) = $missing", {}},
      {"elementId(n) = '4294967295'", {{"n", 4294967295u}}},
      {"elementId(n) = '4294967296'", {}},
      {"elementId(n) = '99999999999999999999999'", {}},
      {"elementId(n) = '1' OR elementId(n) = '2'", {}},
      {"elementId(m) = '1' AND elementId(m) = '2' AND elementId(n) = $id", {{"m", 1}, {"n", 5}}},
      {"elementId(x) = '1'", {}},
  };
  for (const Case& c : cases) {
    CypherQuery q = parse_query(std::string("MATCH (n), (m) WHERE ") + c.where + " RETURN n");
    // $id is a string here and still anchors n at 5; $missing is left unbound on purpose.
    run_pass(anchor_element_id, q, params_of({{"id", Value::string("5")}}));
    EXPECT_EQ(match_at(q, 0).node_anchors, c.anchors) << c.where;
    // Three clauses, MATCH, WHERE and RETURN, show that the anchor is an addition and does not
    // replace the condition.
    EXPECT_EQ(q.clauses.size(), 3u) << "the condition stays: " << c.where;
  }
}

// The list may be given up when no later clause can read it. RETURN * counts as reading it, and so
// does a pattern property such as {v: xs}. A CREATE keeps the list even without naming it, and so
// does an UNWIND whose alias is the name of the list itself. WITH x drops xs from scope, so the
// clauses behind it do not matter.
TEST(NarrowUnwindSource, OnlyWhenNothingLaterReadsTheList) {
  struct Case {
    const char* query;
    bool consumed;
  };
  const Case cases[] = {
      {"UNWIND $xs AS x RETURN x", false},  // not a variable
      {"WITH [1, 2] AS xs UNWIND xs AS x RETURN x", true},
      {"WITH [1, 2] AS xs UNWIND xs AS x RETURN x, size(xs)", false},
      {"WITH [1, 2] AS xs UNWIND xs AS x RETURN *", false},
      {"WITH [1, 2] AS xs UNWIND xs AS x CREATE (:N {v: x})", false},
      {"WITH [1, 2] AS xs UNWIND xs AS x MATCH (n {v: xs}) RETURN n", false},
      {"WITH [1, 2] AS xs UNWIND xs AS x WITH x WHERE x > 1 RETURN x ORDER BY x LIMIT 1", true},
      {"WITH [1, 2] AS xs UNWIND xs AS x", true},
      {"WITH [[1]] AS xs UNWIND xs AS xs RETURN xs", false},
  };
  for (const Case& c : cases) {
    CypherQuery q = parse_query(c.query);
    run_pass(narrow_unwind_source, q);
    bool consumed = false;
    for (const Clause& cl : q.clauses) {
      // The cases have one UNWIND each; with several, the last one would decide.
      if (const auto* u = cl.as<Clause::Unwind>()) consumed = u->clause.consume_source;
    }
    EXPECT_EQ(consumed, c.consumed) << c.query;
  }
}

// Takes the passes from the optimizer's own table, so a newly registered pass is covered without a
// change here. The statements offer work to several kinds of pass: ORs to fold, a fixed length to
// lower, conditions on nodes and relationships, an element id and a list that is unwound.
TEST(PassesRunTwice, TheSecondRunChangesNothing) {
  const char* queries[] = {
      "MATCH (n), (m) WHERE n.a = 1 OR n.b = 2 OR n.a = 3 OR m.x > 1 RETURN n",
      "MATCH (n) WHERE NOT (n.a = 1 OR n.a = $p) AND (n.k IN [1, 2] OR n.j = 1) RETURN n",
      "MATCH (a)-[:R*2]->(b)-[r]->(c) WHERE r.w > 1 AND elementId(c) = '3' RETURN c",
      "MATCH (n) WHERE EXISTS { (n)-->() } AND (n.name STARTS WITH 'a' OR n.a = 1) AND n.b IS NULL RETURN n",
      "WITH [1, 2] AS xs UNWIND xs AS x MATCH (n) WHERE n.v = x AND n.w > 2 RETURN n",
  };
  for (const OptimizerPassEntry& entry : optimizer_passes()) {
    for (const char* text : queries) {
      CypherQuery q = parse_query(text);
      run_pass(entry.run, q);
      const std::string once = plan_text(q);
      run_pass(entry.run, q);
      EXPECT_EQ(plan_text(q), once) << entry.name << ": " << text;
    }
  }
}

// ---- cost ordering -----------------------------------------------------------------------------

TEST(PredicateCost, StaticWeightsPutTheCheaperOperandFirst) {
  // The surrounding statement binds n, a and b, so a text may use any of them; clause 1 is its
  // WHERE.
  auto where = [](const std::string& text) {
    return parse_query("MATCH (n), (a), (b) WHERE " + text + " RETURN n").clauses[1].as<Clause::Where>()->clause.predicate;
  };
  // The exact weights are pinned because the order below rests on their comparison: 4 for a
  // property comparison against 100 for EXISTS moves the comparison to the front.
  EXPECT_EQ(predicate_cost(where("n.age > 30")), 4u);
  EXPECT_EQ(predicate_cost(where("n.name = $p")), 4u);
  EXPECT_EQ(predicate_cost(where("size(n.tags) > 2")), 6u);
  EXPECT_EQ(predicate_cost(where("distance(a.loc, b.loc) < 10")), 16u);
  EXPECT_EQ(predicate_cost(where("n.x IN [1, 2, 3]")), 6u);
  EXPECT_EQ(predicate_cost(where("NOT n.x IS NULL")), 3u);
  EXPECT_EQ(predicate_cost(where("EXISTS { (n)-->() }")), 100u);

  struct Case {
    const char* where;
    const char* ordered;
  };
  // Equal weights keep the written order, as in n.a = 1 AND n.b = 2. An OR that contains an EXISTS
  // costs more than IS NULL and goes behind it. Operands of AND and OR are sorted, inside a NOT
  // too, while those of XOR stay as written.
  const Case cases[] = {
      {"EXISTS { (n)-->() } AND n.age > 30", "(and (> n.age 30) (exists g0:3))"},
      {"n.a = 1 AND n.b = 2", "(and (= n.a 1) (= n.b 2))"},
      {"(n.a = 1 OR EXISTS { (n)-->() }) AND n.b IS NULL",
       "(and (isnull n.b) (or (= n.a 1) (exists g0:3)))"},
      {"n.name STARTS WITH 'a' OR n.a = 1", "(or (= n.a 1) (starts n.name 'a'))"},
      {"n.name STARTS WITH 'a' XOR n.a = 1", "(xor (starts n.name 'a') (= n.a 1))"},
      {"NOT (n.name CONTAINS 'a' AND n.a = 1)", "(not (and (= n.a 1) (contains n.name 'a')))"},
  };
  for (const Case& c : cases) {
    CypherQuery q = parse_query(std::string("MATCH (n) WHERE ") + c.where + " RETURN n");
    run_pass(reorder_predicates_by_cost, q);
    EXPECT_EQ(conditions(q), c.ordered) << c.where;
  }
  // A WITH's WHERE keeps its order.
  CypherQuery q = parse_query("MATCH (n) WITH n WHERE EXISTS { (n)-->() } AND n.a = 1 RETURN n");
  const std::string before = plan_text(q);
  run_pass(reorder_predicates_by_cost, q);
  EXPECT_EQ(plan_text(q), before);
}

// ---- conditions that can fail stay where they were written ------------------------------------

TEST(Fallibility, OnlyWhatCannotRaiseAnErrorCountsAsSafe) {
  struct Case {
    const char* where;
    bool may_fail;
  };
  const Case cases[] = {
      {"n.a = 1 AND n.b IN [1, $p] AND n.c IS NULL", false},
      {"n.name STARTS WITH $p OR NOT n.x < 3", false},
      {"n.name =~ 'A.*'", false},
      {"n.name =~ '('", true},
      {"n.name =~ $p", true},
      {"1 / n.a > 0", true},
      {"n.a + 1 = 2", true},
      {"toInteger(n.a) = 1 AND coalesce(n.a, n.b) = 2 AND id(n) = 3", false},
      {"coalesce(n.a, 1 / n.b) = 1", true},
      {"size(n.tags) > 1", true},
      {"n.a IN $list", false},
      {"EXISTS { (n)-->() }", false},
      {"EXISTS { (n)-->(m) WHERE 1 / m.a = 1 }", true},
      {"n:Person", false},
      // a negative number is the negation of its literal; a negated value may fail
      {"n.score IN [-0.5, -2] AND n.a > -1", false},
      {"-n.a = 1", true},
  };
  for (const Case& c : cases) {
    const Predicate p = parse_query(std::string("MATCH (n) WHERE ") + c.where + " RETURN n")
                            .clauses[1].as<Clause::Where>()->clause.predicate;
    EXPECT_EQ(predicate_may_fail(p), c.may_fail) << c.where;
  }
}

// In these statements the later conditions are ones the pass would otherwise act on. Pushed into
// the pattern, n.age > 30 would drop a node with age 20 and a = 0 before 1 / n.a is computed, and
// the error the written statement reaches would be lost. The whole plan therefore has to stay as
// parsed.
TEST(Fallibility, NoRewriteMovesAConditionPastOneThatCanFail) {
  const std::pair<void (*)(CypherQuery&, const PassContext&), const char*> cases[] = {
      {push_where_into_match, "MATCH (n) WHERE 1 / n.a > 0 AND n.age > 30 RETURN n"},
      {extract_pushable_rel_predicates, "MATCH (a)-[r]->(b) WHERE 1 / b.a > 0 AND r.w > 1 RETURN b"},
      {fold_or_to_in, "MATCH (n) WHERE 1 / n.a = 1 OR n.b = 'z' OR n.b = 'q' RETURN n"},
      {anchor_element_id, "MATCH (n) WHERE 1 / n.a > 0 AND elementId(n) = '1' RETURN n"},
      {reorder_predicates_by_cost, "MATCH (n) WHERE 1 / n.a > 0 AND n.b IS NULL RETURN n"},
  };
  for (const auto& [pass, text] : cases) {
    CypherQuery q = parse_query(text);
    const std::string before = plan_text(q);
    run_pass(pass, q);
    EXPECT_EQ(plan_text(q), before) << text;
  }
}

}  // namespace
}  // namespace tovlex::cypher::pushdown_passes_test
