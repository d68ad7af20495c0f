/*
 * Tests how query parameters are put into a parsed statement before planning: label and type
 * parameters become plain names, referenced parameters are collected, and constant property
 * filters are folded to values. The binding tests parse a text, bind it in place, and compare it
 * with a plain query or an expected error message. The folding tests install a small evaluator as
 * the planning service and look at which kind of matcher a pattern property ends up with. Its call
 * counter also shows when the evaluator was left out.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/languages/cypher/ast/ast_debug.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/planning_services.h"
#include "engine/util/error.h"
#include "fake_planning_graph.h"

namespace tovlex::cypher {
namespace {

using testing::FakePlanningGraph;

// The error message of binding `text` with `params`, or the debug text of the bound statement
// compared against `expected_text` parsed as written.
std::string bind_error(const std::string& text, const ParamMap& params) {
  // The parse stays outside the try block, so a text that does not parse is not mistaken for a
  // binding error.
  CypherQuery q = parse_query(text);
  try {
    bind_dynamic_labels(q.clauses, params);
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CypherExecution);
    return e.message();
  }
  // An empty string means that binding succeeded; the table of refused parameters uses it for its
  // null case.
  return "";
}

// The expected side is an ordinary query without parameters, so a bound statement must look the
// same as if the name had been written out.
void expect_binds_as(const std::string& text, const ParamMap& params, const std::string& plain) {
  CypherQuery q = parse_query(text);
  bind_dynamic_labels(q.clauses, params);
  EXPECT_EQ(debug_text(q.clauses), debug_text(parse_query(plain).clauses)) << text;
}

TEST(ParameterBindingTest, LabelsAndTypesBecomePlainNames) {
  const ParamMap p = {{"t", Value::string("Person")},
                      {"u", Value::string("Manager")},
                      {"r", Value::string("KNOWS")}};
  const std::pair<const char*, const char*> cases[] = {
      {"MATCH (n:$t) RETURN n", "MATCH (n:Person) RETURN n"},
      {"MATCH (n:$t:$u) RETURN n", "MATCH (n:Person:Manager) RETURN n"},
      {"MATCH (a)-[:$r]->(b) RETURN a", "MATCH (a)-[:KNOWS]->(b) RETURN a"},
      {"MATCH (n:$t|$u) RETURN n", "MATCH (n:Person|Manager) RETURN n"},
      {"MATCH (n) WHERE n:$u RETURN n", "MATCH (n) WHERE n:Manager RETURN n"},
      {"MATCH (n) WHERE EXISTS { (n)-[:$r]->(:$t) } RETURN n",
       "MATCH (n) WHERE EXISTS { (n)-[:KNOWS]->(:Person) } RETURN n"},
      {"CREATE (a:$t)-[:$r]->(b:$u)", "CREATE (a:Person)-[:KNOWS]->(b:Manager)"},
      {"MATCH (n) SET n:$u", "MATCH (n) SET n:Manager"},
      {"MATCH (n) REMOVE n:$u", "MATCH (n) REMOVE n:Manager"},
      {"MERGE (n:$t {id: 1}) ON CREATE SET n:$u", "MERGE (n:Person {id: 1}) ON CREATE SET n:Manager"},
      {"MATCH (n) CALL { WITH n MATCH (n)-[:$r]->(m) RETURN m } RETURN m",
       "MATCH (n) CALL { WITH n MATCH (n)-[:KNOWS]->(m) RETURN m } RETURN m"},
  };
  // All cases share one map, and each uses only some of its entries, so supplying a parameter that
  // the query does not use is no error.
  for (const auto& [text, plain] : cases) expect_binds_as(text, p, plain);
}

TEST(ParameterBindingTest, LabelSlotBeyondExtraLabelsIsDropped) {
  CypherQuery q = parse_query("MATCH (n:Person) RETURN n");
  auto& node = *q.clauses[0].as<Clause::Match>()->clause.patterns[0].elements[0].node();
  // Put in by hand: slot 3 does not exist on a node with a single label. Binding must neither
  // write there nor fail, and the slot has to be gone afterwards for the query to equal the plain
  // parse.
  node.label_params.push_back(ParamLabel{3, "u"});
  bind_dynamic_labels(q.clauses, {{"u", Value::string("X")}});
  EXPECT_EQ(q, parse_query("MATCH (n:Person) RETURN n"));
}

// Of several missing parameters the first by name is reported, not the first in the text: $b is
// written before $a, but $a is named. A parameter bound to null counts as supplied, so the last
// case succeeds.
TEST(ParameterBindingTest, RefusedParameters) {
  const std::tuple<const char*, ParamMap, const char*> cases[] = {
      {"MATCH (n:$t) RETURN n", {{"t", Value::int64(5)}},
       "Parameter $t is used as a label or relationship type, so it must be a string, but a Int64 "
       "was supplied."},
      {"MATCH (n:$t) RETURN n", {{"t", Value::list({Value::string("A")})}},
       "Parameter $t is used as a label or relationship type, so it must be a string, but a List "
       "was supplied."},
      {"MATCH (n:$t) RETURN n", {}, "Missing parameter: $t (used as a label or relationship type)"},
      {"MATCH (n {id: $b, k: $a}) RETURN n", {}, "Missing parameter: $a"},
      {"MATCH (n {id: $b, k: $a}) RETURN n", {{"a", Value::int64(1)}}, "Missing parameter: $b"},
      {"MATCH (n {id: $a}) RETURN n", {{"a", Value::null()}}, ""},
  };
  for (const auto& [text, params, want] : cases) EXPECT_EQ(bind_error(text, params), want) << text;
}

// Collection reaches labels, ORDER BY, SKIP, LIMIT, CALL bodies and FOREACH. A name used twice,
// such as $s, is listed once.
TEST(ParameterBindingTest, CollectsEveryReferencedParameterSorted) {
  const std::pair<const char*, const char*> cases[] = {
      {"MATCH (n {id: $z}) WHERE n.x = $b AND n:$l RETURN n, $a", "a,b,l,z"},
      {"MATCH (n) RETURN n.x + $p AS v ORDER BY $o SKIP $s LIMIT $s", "o,p,s"},
      {"UNWIND $list AS x CREATE (:T {v: x, w: $w})", "list,w"},
      {"MATCH (n) CALL { WITH n RETURN $inner AS i } RETURN i", "inner"},
      {"MATCH (n) FOREACH (x IN $xs | SET n.v = $v)", "v,xs"},
      {"RETURN 1", ""},
  };
  for (const auto& [text, want] : cases) {
    std::string got;
    for (const auto& n : collect_statement_parameters(parse_query(text))) {
      // Joins with a comma before each name but the first, so a query without parameters gives the
      // empty string.
      got += (got.empty() ? "" : ",") + n;
    }
    EXPECT_EQ(got, want) << text;
  }
}

// Evaluates literals, parameters and additions of integers; anything else fails.
class TinyEvaluator : public ConstantEvaluator {
 public:
  explicit TinyEvaluator(const ParamMap& p, int* calls) : params_(p), calls_(calls) {}
  std::optional<Value> evaluate(const Expression& e) override {
    // Counts calls from outside only. The recursion goes through eval, so 1 + $k counts as one
    // call and not three.
    ++*calls_;
    return eval(e);
  }

 private:
  std::optional<Value> eval(const Expression& e) {
    if (const auto* l = e.as<Expression::Literal>()) return l->value;
    if (const auto* p = e.as<Expression::Parameter>()) {
      auto it = params_.find(p->name);
      // A parameter that is missing is a failure (nullopt), while one bound to null gives a null
      // value. The folding treats the two results differently.
      return it == params_.end() ? std::nullopt : std::optional<Value>(it->second);
    }
    if (const auto* a = e.as<Expression::Add>()) {
      auto l = eval(*a->left), r = eval(*a->right);
      // Failure is checked before null, so both optionals hold a value by the time they are read.
      if (!l || !r) return std::nullopt;
      if (l->is_null() || r->is_null()) return Value::null();
      if (!l->is_int64() || !r->is_int64()) return std::nullopt;
      return Value::int64(l->as_int64() + r->as_int64());
    }
    // The arguments are not looked at. The fixed string makes it visible in a matcher that a call
    // was folded.
    if (e.is<Expression::FunctionCall>()) return Value::string("called");
    return std::nullopt;
  }
  // Held by reference, so the map given to the evaluator has to outlive it.
  const ParamMap& params_;
  int* calls_;
};

const PropertyMatcher& first_matcher(const CypherQuery& q) {
  // Needs a query that starts with a MATCH whose first node has a property. The result refers into
  // q, so with a temporary query it may be used only within the same statement.
  return q.clauses[0].as<Clause::Match>()->clause.patterns[0].elements[0].node()->properties->begin()->second;
}

TEST(ParameterBindingTest, FoldsConstantPatternFilters) {
  int calls = 0;
  ScopedPlanningServices services({.make_constant_evaluator = [&](const PlanningGraphView&,
                                                                  const ParamMap& p) {
    return std::make_unique<TinyEvaluator>(p, &calls);
  }});
  FakePlanningGraph g;
  // Parses, folds in place and returns the query, so that each check starts from a fresh
  // statement.
  auto fold = [&](const std::string& text, const ParamMap& params) {
    CypherQuery q = parse_query(text);
    fold_constant_pattern_properties(q.clauses, g, params);
    return q;
  };
  // With $k = 2 the sum 1 + 2 is replaced by the value 3.
  EXPECT_EQ(first_matcher(fold("MATCH (n {x: 1 + $k}) RETURN n", {{"k", Value::int64(2)}})),
            PropertyMatcher(PropertyMatcher::Equals{Value::int64(3)}));
  // Equality with null is never true in Cypher, so a filter that folds to null becomes membership
  // in an empty set, which matches no row.
  EXPECT_EQ(first_matcher(fold("MATCH (n {x: 1 + $k}) RETURN n", {{"k", Value::null()}})),
            PropertyMatcher(PropertyMatcher::In{MembershipSet{}}));
  // Reads a variable: stays an expression.
  {
    CypherQuery q = fold("MATCH (m) MATCH (n {x: m.y + 1}) RETURN n", {});
    // The filter sits on the second MATCH, hence index 1; first_matcher would look at the first
    // one, whose node has no properties.
    const auto& props = *q.clauses[1].as<Clause::Match>()->clause.patterns[0].elements[0].node()->properties;
    EXPECT_NE(props.at("x").as<PropertyMatcher::EqualsExpr>(), nullptr);
  }
  // Evaluation fails: stays an expression, evaluated per row later.
  EXPECT_NE(first_matcher(fold("MATCH (n {x: 1 + 'a'}) RETURN n", {})).as<PropertyMatcher::EqualsExpr>(),
            nullptr);
}

TEST(ParameterBindingTest, NonDeterministicCallsAreNotFolded) {
  int calls = 0;
  ScopedPlanningServices services({.make_constant_evaluator = [&](const PlanningGraphView&,
                                                                  const ParamMap& p) {
    return std::make_unique<TinyEvaluator>(p, &calls);
  }});
  FakePlanningGraph g;
  // The result of these calls can differ from one evaluation to the next, so folding would fix a
  // single value for all rows. The last text hides rand() inside another call, so the check has to
  // look into arguments.
  for (const char* text : {"MATCH (n {x: rand()}) RETURN n", "MATCH (n {x: randomUUID()}) RETURN n",
                           "MATCH (n {x: date()}) RETURN n", "MATCH (n {x: timestamp()}) RETURN n",
                           "MATCH (n {x: toString(rand())}) RETURN n"}) {
    CypherQuery q = parse_query(text);
    fold_constant_pattern_properties(q.clauses, g, {});
    EXPECT_NE(first_matcher(q).as<PropertyMatcher::EqualsExpr>(), nullptr) << text;
  }
  // The evaluator would have answered "called" for each of these, so the calls must be held back
  // before it is asked at all.
  EXPECT_EQ(calls, 0);
  // A deterministic call is folded.
  CypherQuery q = parse_query("MATCH (n {x: date('2024-01-01')}) RETURN n");
  // The same function name as in one of the texts above, but with a fixed argument: whether date
  // may be folded depends on its arguments and not on its name alone.
  fold_constant_pattern_properties(q.clauses, g, {});
  EXPECT_EQ(first_matcher(q), PropertyMatcher(PropertyMatcher::Equals{Value::string("called")}));
}

}  // namespace
}  // namespace tovlex::cypher
