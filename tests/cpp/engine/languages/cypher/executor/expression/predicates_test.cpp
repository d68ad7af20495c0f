/*
 * Decides WHERE conditions under three-valued logic and compares the answers with true, false or
 * null. Condition text goes through the real parser, and the resulting Predicate is passed to
 * evaluate_predicate_with together with a callback that computes operands. That callback comes
 * from a small evaluator which can also throw or count calls, so tests see which operands were
 * computed and not just the answer. Some predicates are built by hand to reach forms such as
 * literal sets. The closing tests use the executor's own evaluation and then whole queries on the
 * social graph.
 */
#include "engine/languages/cypher/executor/expression/predicates.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../cypher_fixture.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace predicates_test {

using Ternary = tovlex::Truth;
using testing::SocialGraph;

// The executor keeps a pointer to its parameters: every test holds them in a named map.

// The condition of `WHERE text`, as the parser builds it.
Predicate condition(std::string_view text) {
  // The text is wrapped in a full query because the parser takes whole queries; n is there just to
  // make it valid.
  CypherQuery q = parse_query("MATCH (n) WHERE " + std::string(text) + " RETURN n");
  for (Clause& c : q.clauses) {
    // The condition may sit inside the MATCH clause or stand as a clause of its own, so both
    // places are searched and the first one found is returned.
    if (auto* m = std::get_if<Clause::Match>(&c.kind); m && m->clause.where_clause) {
      return m->clause.where_clause->predicate;
    }
    if (auto* w = std::get_if<Clause::Where>(&c.kind)) return w->clause.predicate;
  }
  ADD_FAILURE() << "no WHERE in " << text;
  // ADD_FAILURE records the failure but does not leave the function, so some predicate has to be
  // returned.
  return Predicate::IsNull{Expression::Literal{}};
}

// A small stand-in for the expression evaluator: literals, list literals, unary minus,
// parameters, projected variables and property access, plus two functions that make operand
// evaluation observable: fail() throws, tick(x) counts its calls and gives x.
struct Operands {
  // Held by reference, so the executor must outlive this object.
  const CypherExecutor& exec;
  int ticks = 0;

  // Tries the expression kinds one after another and recurses into nested operands. A kind it does
  // not know fails the test and gives null, so a new case with an unsupported operand cannot pass
  // unnoticed.
  Value eval(const Expression& e, const ResultRow& row) {
    if (const auto* l = e.as<Expression::Literal>()) return l->value;
    if (const auto* p = e.as<Expression::Parameter>()) {
      auto it = exec.params().find(p->name);
      // A parameter that is absent reads as null in this evaluator, which the case `tick(1) IN
      // $missing` relies on.
      return it == exec.params().end() ? Value::null() : it->second;
    }
    if (const auto* v = e.as<Expression::Variable>()) {
      // A null pointer means that the row has no projected value of that name; it is turned into a
      // null value.
      const Value* bound = row.projected_value(v->name);
      return bound ? *bound : Value::null();
    }
    if (const auto* pa = e.as<Expression::PropertyAccess>()) {
      // Handed to the executor, so property reads on bound nodes follow its rules and not a copy
      // of them kept here.
      return exec.evaluate_property_access(pa->variable, pa->property, row);
    }
    if (const auto* list = e.as<Expression::ListLiteral>()) {
      std::vector<Value> items;
      for (const Expression& item : list->items) items.push_back(eval(item, row));
      return Value::list(std::move(items));
    }
    if (const auto* neg = e.as<Expression::Negate>()) {
      const Value v = eval(*neg->operand, row);
      return v.is_int64() ? Value::int64(-v.as_int64()) : Value::float64(-v.as_float64());
    }
    if (const auto* f = e.as<Expression::FunctionCall>()) {
      if (f->name == "fail") throw EngineError::cypher_execution("operand failed");
      if (f->name == "tick") {
        // Counted before the argument is evaluated, so nested calls and calls whose argument
        // throws count too.
        ++ticks;
        return eval(f->args.at(0), row);
      }
    }
    ADD_FAILURE() << "the test evaluator does not handle this expression";
    return Value::null();
  }

  OperandEvaluator fn() {
    // The callback captures this object by pointer: ticks go to this very instance, which has to
    // stay alive and in place while the callback is used.
    return [this](const Expression& e, const ResultRow& row) { return eval(e, row); };
  }
};

// Turns an answer into text so that a failed comparison prints a readable word; whatever is
// neither True nor False is shown as null.
const char* show(Ternary t) {
  return t == Ternary::True ? "true" : t == Ternary::False ? "false" : "null";
}

struct Case {
  const char* text;
  const char* expected;  // "true", "false" or "null"
};

// Decides each case on an empty row of the social graph with a few parameters.
void expect_cases(const std::vector<Case>& cases, const ParamMap& params = {},
                  const ResultRow& row = {}) {
  // A params or row left to its default is a temporary that lives until the call to expect_cases
  // ends, long enough for the executor that refers to it.
  SocialGraph s;
  CypherExecutor exec(s.graph, params);
  Operands operands{exec};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(show(evaluate_predicate_with(exec, condition(c.text), row, operands.fn())),
                 c.expected);
  }
}

// False decides AND and true decides OR from either side, even next to null. XOR needs both sides,
// so one null makes it null. In NOT (null AND false) the inner part is already false, hence true.
// The IS NULL tests always answer true or false.
TEST(PredicateTruth, ThreeValuedLogic) {
  expect_cases({
      {"null AND false", "false"},
      {"false AND null", "false"},
      {"null AND true", "null"},
      {"true AND true", "true"},
      {"null OR false", "null"},
      {"false OR null", "null"},
      {"null OR true", "true"},
      {"false OR false", "false"},
      {"null XOR true", "null"},
      {"true XOR null", "null"},
      {"true XOR false", "true"},
      {"true XOR true", "false"},
      {"NOT null", "null"},
      {"NOT false", "true"},
      {"NOT (null AND false)", "true"},
      {"null IS NULL", "true"},
      {"null IS NOT NULL", "false"},
      {"0 IS NULL", "false"},
      {"'' IS NOT NULL", "true"},
  });
}

// Integers and floats compare by value, and ordering values of unrelated types gives null. A
// regular expression must match the whole string, so 'b' does not match 'abc' but '.*b.*' does. A
// left side that is no string gives false and not null.
TEST(PredicateTruth, ComparisonsGoThroughTheOperatorTable) {
  expect_cases({
      {"2 = 2.0", "true"},
      {"2 <> 2.0", "false"},
      {"null = null", "null"},
      {"1 <> null", "null"},
      {"1 < 'a'", "null"},
      {"'a' <= 'a'", "true"},
      {"3 > 2", "true"},
      {"'abc' =~ 'b'", "false"},
      {"'abc' =~ '.*b.*'", "true"},
      {"1 =~ '1'", "false"},
  });
}

// A match wins wherever it stands; without one, a null member leaves the answer null. Lists
// compare item by item: [1, null] against [1, 2] stays open at the second item, but against [2, 2]
// the first items already differ and the answer is false. Over an empty list even a null probe
// gives false.
TEST(PredicateTruth, InWrittenList) {
  expect_cases({
      {"null IN []", "false"},
      {"null IN [1]", "null"},
      {"2 IN [1, null]", "null"},
      {"1 IN [1, null]", "true"},
      {"1 IN [null, 1]", "true"},
      {"1.0 IN [1]", "true"},
      {"1.5 IN [1]", "false"},
      {"[1, 2] IN [[1, 2], 3]", "true"},
      {"[1, null] IN [[1, 2]]", "null"},
      {"[1, null] IN [[2, 2]]", "false"},
      {"'a' IN ['b', 'a']", "true"},
  });
}

// A null on either side gives null, while another non-string operand gives false. The empty string
// is a prefix and a part of any string, and matching respects case.
TEST(PredicateTruth, StringTests) {
  expect_cases({
      {"'abc' STARTS WITH ''", "true"},
      {"'abc' STARTS WITH 'ab'", "true"},
      {"'ab' STARTS WITH 'abc'", "false"},
      {"'abc' ENDS WITH 'bc'", "true"},
      {"'abc' ENDS WITH 'ab'", "false"},
      {"'ABC' CONTAINS 'b'", "false"},
      {"'abc' CONTAINS 'b'", "true"},
      {"'abc' CONTAINS ''", "true"},
      {"123 STARTS WITH '1'", "false"},
      {"'abc' ENDS WITH 1", "false"},
      {"'abc' ENDS WITH null", "null"},
      {"null CONTAINS 'a'", "null"},
  });
}

// When the right side is computed, a string with list text is read as a list, here with blanks
// around it; without brackets it is not. A non-null value that is no list holds nothing, so even 5
// IN 5 is false, whereas a null in its place gives null.
TEST(PredicateTruth, InComputedList) {
  ParamMap params;
  params["text"] = Value::string(" [1, 2] ");
  params["five"] = Value::int64(5);
  params["none"] = Value::null();
  params["list"] = Value::list({Value::int64(1), Value::null()});
  params["empty"] = Value::list(std::vector<Value>{});
  params["plain"] = Value::string("1, 2");
  expect_cases(
      {
          {"2 IN $text", "true"},
          {"3 IN $text", "false"},
          {"1 IN $five", "false"},
          {"5 IN $five", "false"},
          {"1 IN $none", "null"},
          {"null IN $none", "null"},
          {"1 IN $list", "true"},
          {"2 IN $list", "null"},
          {"null IN $list", "null"},
          {"null IN $empty", "false"},
          {"1 IN $plain", "false"},
      },
      params);
}

TEST(PredicateTruth, LiteralSetsAnswerLikeTheScan) {
  SocialGraph s;
  const ParamMap params;
  CypherExecutor exec(s.graph, params);
  Operands operands{exec};
  // Eight members are scanned, nine are hashed; both must give the same answers.
  for (std::size_t size : {std::size_t{8}, std::size_t{9}}) {
    for (bool with_null : {false, true}) {
      std::vector<Value> members;
      // The null counts towards the size. For size 8 with a null the loop adds seven integers, 0
      // to 60, and the null becomes the eighth member. In each combination 10 and 20 are members
      // and 11 is not.
      for (std::size_t i = 0; i + (with_null ? 1 : 0) < size; ++i) {
        members.push_back(Value::int64(static_cast<std::int64_t>(i) * 10));
      }
      if (with_null) members.push_back(Value::null());
      const MembershipSet set(members);
      // The index exists from nine members on. Checking it here proves that the two sizes really
      // take different paths.
      ASSERT_EQ(static_cast<bool>(set.index()), size >= 9);
      struct Probe {
        Value value;
        Ternary expected;
      };
      // The float 20.0 has to find the integer 20, so hashing must agree with numeric equality.
      // The probe 11 is absent, and a null member turns that from False into Unknown.
      const Probe probes[] = {
          {Value::int64(10), Ternary::True},
          {Value::float64(20.0), Ternary::True},
          {Value::int64(11), with_null ? Ternary::Unknown : Ternary::False},
          {Value::null(), Ternary::Unknown},
      };
      for (const Probe& p : probes) {
        SCOPED_TRACE(std::to_string(size) + (with_null ? " with null, probe " : ", probe ") +
                     p.value.to_display_string());
        const Predicate pred = Predicate::InLiteralSet{Expression::Literal{p.value}, set};
        EXPECT_EQ(evaluate_predicate_with(exec, pred, {}, operands.fn()), p.expected);
        std::vector<Expression> items;
        for (const Value& m : members) items.push_back(Expression::Literal{m});
        // The same members as a written list, which goes through the ordinary IN and must agree
        // with the set.
        const Predicate scanned = Predicate::In{Expression::Literal{p.value}, items};
        EXPECT_EQ(evaluate_predicate_with(exec, scanned, {}, operands.fn()), p.expected);
      }
    }
  }
  // With no members there is nothing that could match or stay open, so the answer is False.
  const Predicate empty = Predicate::InLiteralSet{Expression::Literal{}, MembershipSet()};
  EXPECT_EQ(evaluate_predicate_with(exec, empty, {}, operands.fn()), Ternary::False);
}

// Records which operands are computed, through the tick count and through whether fail() is
// reached. A null on the left of AND or OR does not decide, so the right side is still needed and
// its error surfaces.
TEST(PredicateTruth, OperandsAreComputedOnlyWhenTheyCanDecide) {
  SocialGraph s;
  const ParamMap params;
  CypherExecutor exec(s.graph, params);
  struct Case {
    const char* text;
    const char* expected;  // the answer, or "error"
    int ticks;             // tick() calls made
  };
  const Case cases[] = {
      // A decided left side skips the right side, errors included.
      {"false AND fail() = 1", "false", 0},
      {"true OR fail() = 1", "true", 0},
      {"null AND fail() = 1", "error", 0},
      {"false OR fail() = 1", "error", 0},
      // XOR, comparisons and the string tests always compute both sides.
      {"null XOR tick(true)", "null", 1},
      {"tick(null) = tick(1)", "null", 2},
      {"fail() = null", "error", 0},
      {"null = fail()", "error", 0},
      {"null STARTS WITH fail()", "error", 0},
      {"tick(1) IN $missing", "null", 1},
      // A written list stops at the first match; its items are not computed for a null probe,
      // but the probe is computed even when the list is empty.
      {"1 IN [tick(2), tick(1), tick(3)]", "true", 2},
      {"null IN [tick(1), fail()]", "null", 0},
      {"fail() IN []", "error", 0},
      {"4 IN [tick(null), tick(4)]", "true", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new evaluator per case starts the tick count at zero.
    Operands operands{exec};
    std::string got;
    try {
      got = show(evaluate_predicate_with(exec, condition(c.text), {}, operands.fn()));
    } catch (const EngineError& e) {
      // Confirms that the error came from fail() and not from some other step that would also have
      // been recorded as an error.
      EXPECT_EQ(e.message(), "operand failed");
      got = "error";
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(operands.ticks, c.ticks);
  }
}

TEST(PredicateTruth, InvalidRegexFailsTheCondition) {
  SocialGraph s;
  const ParamMap params;
  CypherExecutor exec(s.graph, params);
  Operands operands{exec};
  try {
    // The pattern is compiled when the condition is evaluated, not when it is parsed; the check
    // after the try block depends on that.
    evaluate_predicate_with(exec, condition("'x' =~ '('"), {}, operands.fn());
    FAIL() << "an invalid pattern must fail";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CypherExecution);
    // The start of the message is fixed and quotes the pattern; the detail after it is not
    // compared.
    EXPECT_EQ(e.message().rfind("Invalid regular expression '(': ", 0), 0u) << e.message();
  }
  // Skipped by a decided AND, the bad pattern is never compiled.
  EXPECT_EQ(evaluate_predicate_with(exec, condition("false AND 'x' =~ '('"), {}, operands.fn()),
            Ternary::False);
}

TEST(PredicateTruth, LabelChecks) {
  SocialGraph s;
  const std::uint32_t knows_edge = 0;
  // Bob now has two labels, and both must be found.
  s.graph.add_node_label(s.bob, s.graph.interner.intern("Manager"));
  ResultRow row;
  row.bind_node("a", s.alice);
  row.bind_node("b", s.bob);
  row.bind_edge("r", EdgeBinding{std::nullopt, s.alice, s.bob, knows_edge});
  // A node held as a plain value is not a node binding, so a label check on v is false even though
  // Alice is a Person.
  row.bind_value("v", Value::node_ref(s.alice));
  // The binding names an id at which the graph has no node.
  row.bind_node("gone", 4242);
  struct Case {
    const char* variable;
    const char* label;
    bool expected;
  };
  // Labels are compared with case. An edge, a plain value, an unbound name and an id without a
  // node all give False, not Unknown.
  const Case cases[] = {
      {"a", "Person", true},  {"a", "Company", false}, {"a", "person", false},
      {"b", "Manager", true}, {"b", "Person", true},   {"a", "Manager", false},
      {"r", "KNOWS", false},  {"v", "Person", false},  {"nobody", "Person", false},
      {"gone", "Person", false},
  };
  const ParamMap params;
  CypherExecutor exec(s.graph, params);
  Operands operands{exec};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + ":" + c.label);
    const Predicate pred = Predicate::LabelCheck{c.variable, c.label, std::nullopt};
    EXPECT_EQ(evaluate_predicate_with(exec, pred, row, operands.fn()), truth_of(c.expected));
  }
}

// The row keeps its binding after the removal, so the lookup has to notice that the node is gone
// for its own type as well as for the label added later.
TEST(PredicateTruth, DeletedNodeKeepsNoLabel) {
  SocialGraph s;
  s.graph.add_node_label(s.dave, s.graph.interner.intern("Manager"));
  ResultRow row;
  row.bind_node("d", s.dave);
  s.graph.backend.remove_node(s.dave);
  EXPECT_FALSE(row_node_has_label(s.graph, row, "d", "Person"));
  EXPECT_FALSE(row_node_has_label(s.graph, row, "d", "Manager"));
}

TEST(PredicateTruth, ConditionsOverBoundVariables) {
  SocialGraph s;
  ResultRow row;
  row.bind_node("n", s.alice);
  row.bind_node("m", s.dave);
  row.bind_value("x", Value::int64(30));
  ParamMap params;
  params["names"] = Value::list({Value::string("Bob"), Value::string("Alice")});
  CypherExecutor exec(s.graph, params);
  Operands operands{exec};
  // Alice is 30 and Dave has no age. For the OR case, Dave's name is not in the list and null < 1
  // is null, so false OR null gives null. In the XOR case both sides are true, which gives false.
  const Case cases[] = {
      {"n.age = x", "true"},
      {"n.age > 30", "false"},
      {"m.age > 30", "null"},
      {"m.age IS NULL AND n:Person", "true"},
      {"n.name IN $names", "true"},
      {"m.name IN $names OR m.age < 1", "null"},
      {"n.name STARTS WITH 'Al' XOR m.name ENDS WITH 've'", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(show(evaluate_predicate_with(exec, condition(c.text), row, operands.fn())),
                 c.expected);
  }
}

// Here the executor computes the operands itself, with no callback passed in. Truth() stands for
// the unknown answer, as for the property that Bob does not have.
TEST(PredicateTruth, ExecutorEntryAnswersAsOptional) {
  SocialGraph s;
  ResultRow row;
  row.bind_node("n", s.bob);
  const ParamMap params;
  CypherExecutor exec(s.graph, params);
  EXPECT_EQ(exec.evaluate_predicate(condition("n:Person"), row), Truth(true));
  EXPECT_EQ(exec.evaluate_predicate(condition("NOT n:Company"), row), Truth(true));
  EXPECT_EQ(exec.evaluate_predicate(condition("n.age < 30 AND n.name = 'Bob'"), row),
            Truth(true));
  EXPECT_EQ(exec.evaluate_predicate(condition("n.age > 30"), row), Truth(false));
  EXPECT_EQ(exec.evaluate_predicate(condition("n.missing > 30"), row), Truth());
  EXPECT_EQ(exec.evaluate_predicate(condition("n.age IN [25, null]"), row), Truth(true));
}

TEST(PredicateTruth, WhereEndToEnd) {
  // Bob is 25 and fails both sides. Dave has no age, so his left side is null, but his name makes
  // the OR true. WHERE keeps rows whose condition is true, and ORDER BY makes the row positions
  // below reliable.
  SocialGraph s;
  const QueryResult result = testing::run_read(
      s.graph,
      "MATCH (n:Person) WHERE n.age >= 30 OR n.name STARTS WITH 'D' RETURN n.name AS name "
      "ORDER BY name");
  ASSERT_EQ(result.rows.size(), 3u);
  EXPECT_EQ(result.rows[0][0], Value::string("Alice"));
  EXPECT_EQ(result.rows[1][0], Value::string("Carol"));
  EXPECT_EQ(result.rows[2][0], Value::string("Dave"));
}

// The pattern in the condition is a test for existence: people with at least one matching WORKS_AT
// edge are dropped by the NOT, which leaves Dave.
TEST(PredicateTruth, PatternConditionEndToEnd) {
  SocialGraph s;
  const QueryResult result =
      testing::run_read(s.graph,
                        "MATCH (n:Person) WHERE NOT (n)-[:WORKS_AT]->(:Company) "
                        "RETURN n.name AS name");
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(result.rows[0][0], Value::string("Dave"));
}

}  // namespace
}  // namespace tovlex::cypher
