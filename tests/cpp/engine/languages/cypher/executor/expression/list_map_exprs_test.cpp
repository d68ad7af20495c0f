/*
 * Runs Cypher list and map expressions from text to value and compares the result, or the error
 * message, with what is expected. The fixture holds a social graph and a parameter map; its
 * helpers parse the text, evaluate it on a fresh executor and return the value or the failure
 * text. Variables reach an expression through a ResultRow the test binds first, parameters through
 * the map the test may extend before evaluating. Tables of cases cover indexing, slices,
 * comprehensions, quantifiers, reduce() and maps, while tests of statement limits set up their own
 * executor. The last test calls two of the list helpers without any expression around them.
 */
#include "engine/languages/cypher/executor/expression/list_map_exprs.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval_test_support.h"
#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value_nesting.h"
#include "engine/languages/cypher/executor/query_limits.h"

namespace tovlex::cypher {
namespace list_map_exprs_test {

using eval_test::failure_of;
using eval_test::parse_expr;

Value I(std::int64_t i) { return Value::int64(i); }
Value L(std::initializer_list<Value> items) { return Value::list(items); }

// GoogleTest builds a new fixture object for each test, so a test may add parameters, add nodes or
// remove them without affecting the others.
class ListMapTest : public ::testing::Test {
 protected:
  ListMapTest() {
    params["nums"] = L({I(1), I(2), I(3)});
    // A string holding list text, with outer blanks, single quotes and mixed item types. Indexing,
    // slicing and iterating it must all read it as the list 10, 'b', 30.
    params["text_list"] = Value::string(" [10, 'b', 30] ");
  }

  // The executor is built anew per call over the fixture's current params, so an entry added
  // between two calls is seen by the second one.
  Value eval(std::string_view text, const ResultRow& row = ResultRow()) {
    CypherExecutor exec(social.graph, params);
    return exec.evaluate_expression(parse_expr(text), row);
  }
  // Gives the message of the error that eval raises, or an empty string when it succeeds; the
  // computed value is dropped.
  std::string failure(std::string_view text, const ResultRow& row = ResultRow()) {
    return failure_of([&] { eval(text, row); });
  }

  testing::SocialGraph social;
  // A member and not a temporary, because the executor refers to this map while it evaluates.
  ParamMap params;
};

struct Case {
  const char* text;
  Value want;
};

// A negative index counts from the end: for three items -1 becomes 2 and reads 3, while -4 becomes
// -1 and is out of range. Out of range, a null base, a string that is no list text and an absent
// map key all give null and not an error.
TEST_F(ListMapTest, ElementAccess) {
  ResultRow row;
  row.bind_value("m", Value::map({PropEntry{"k", Value::string("v")}}));
  row.bind_value("xs", L({I(7), I(8)}));
  const std::vector<Case> cases = {
      {"[1, 2, 3][-1]", I(3)},
      {"[1, 2, 3][0]", I(1)},
      {"[1, 2, 3][3]", Value::null()},
      {"[1, 2, 3][-4]", Value::null()},
      {"null[0]", Value::null()},
      {"$nums[1]", I(2)},
      {"xs[-2]", I(7)},
      {"$text_list[1]", Value::string("b")},
      {"'plain text'[0]", Value::null()},
      {"m['k']", Value::string("v")},
      {"m['other']", Value::null()},
      {"null['k']", Value::null()},
      // A null index gives null without evaluating the base.
      {"$absent[null]", Value::null()},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.text, row), c.want) << c.text;
}

TEST_F(ListMapTest, ElementAccessFailures) {
  // A float is refused as an index even when it has no fraction; it is not rounded or converted.
  EXPECT_EQ(failure("[1, 2][1.0]"), "List index must be an integer, got Float64(1.0)");
  EXPECT_EQ(failure("5['k']"), "String index requires a map, node, or relationship; got Int64(5)");
  // The index is evaluated first; a bad index is reported before the base is read.
  EXPECT_EQ(failure("$absent[true]"), "List index must be an integer, got Boolean(true)");
  // With a usable index the base is evaluated after all, so here its own error comes through.
  EXPECT_EQ(failure("$absent[0]"), "Missing parameter: $absent");
}

TEST_F(ListMapTest, StringIndexReadsNodeProperties) {
  ResultRow row;
  row.bind_node("n", social.alice);
  EXPECT_EQ(eval("n['name']", row), Value::string("Alice"));
}

// Indexing a stored property must give what indexing the result of a plain property access gives,
// aliases included.
TEST_F(ListMapTest, ElementsOfStoredNodePropertiesFollowPropertyAccess) {
  DirGraph& g = social.graph;
  // From here on `code` stands for the id of Tagged nodes. The node below also stores a list under
  // that name, so the two readings can be told apart: the stored list would give 7 for n.code[0],
  // the id 9 is no list and gives null.
  g.id_field_aliases_mut()["Tagged"] = "code";
  const std::uint32_t t = testing::add_node(
      g, "Tagged", Value::int64(9),
      {{"tags", L({Value::string("a"), Value::string("b")})}, {"code", L({I(7), I(8)})}});
  ResultRow row;
  row.bind_node("n", t);
  const std::vector<Case> cases = {
      {"n.tags[1]", Value::string("b")},
      {"n.tags[-2]", Value::string("a")},
      {"n.tags[2]", Value::null()},
      // `code` names the type's id: n.code is the id 9, not the stored list.
      {"n.code[0]", Value::null()},
      {"n.missing[0]", Value::null()},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.text, row), c.want) << c.text;
}

// The end is exclusive and negative bounds count from the end, so -2 on three items starts at 1.
// Bounds outside the list are clamped: -10..10 becomes 0..3. A start past the end gives an empty
// list, and so does a null base, where element access would give null.
TEST_F(ListMapTest, Slices) {
  const std::vector<Case> cases = {
      {"[1, 2, 3, 4][1..3]", L({I(2), I(3)})},
      {"[1, 2, 3][-2..]", L({I(2), I(3)})},
      {"[1, 2, 3][..1]", L({I(1)})},
      {"[1, 2, 3][2..1]", Value::list(ValueList())},
      {"[1, 2, 3][-10..10]", L({I(1), I(2), I(3)})},
      {"null[0..2]", Value::list(ValueList())},
      {"$text_list[1..]", L({Value::string("b"), I(30)})},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.text), c.want) << c.text;
  // A null bound is an error, unlike a null index, which gives null.
  EXPECT_EQ(failure("[1, 2][null..1]"), "Slice start must be integer, got Null");
  EXPECT_EQ(failure("[1, 2][0..1.5]"), "Slice end must be integer, got Float64(1.5)");
}

TEST_F(ListMapTest, ComprehensionsWithoutFilter) {
  ResultRow row;
  // The outer x has another type than the items, so reading it in place of the iteration variable
  // would show in the results.
  row.bind_value("x", Value::string("outer"));
  const std::vector<Case> cases = {
      {"[x IN [1, 2, 3] | x * 10]", L({I(10), I(20), I(30)})},
      {"[x IN $text_list]", L({I(10), Value::string("b"), I(30)})},
      {"[x IN null | x]", Value::null()},
      {"[x IN [] | x]", Value::list(ValueList())},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.text, row), c.want) << c.text;
  // The iteration variable lives in a copy of the row: the outer binding is untouched.
  EXPECT_EQ(*row.projected_value("x"), Value::string("outer"));
  // The message names the type of the source without its value. A string fails in the same way
  // unless it is list text, as $text_list is above.
  EXPECT_EQ(failure("[x IN 5 | x]"), "A list comprehension expects a list to iterate, got Int64");
  EXPECT_EQ(failure("[x IN 'text' | x]"),
            "A list comprehension expects a list to iterate, got String");
}

// An item is kept when its condition is true; false and null both drop it. For the first case 1 >
// 1 is false and null > 1 is null, which leaves 2 and 3 to be doubled.
TEST_F(ListMapTest, ComprehensionsWithFilter) {
  EXPECT_EQ(eval("[x IN [1, 2, 3, null] WHERE x > 1 | x * 2]"), L({I(4), I(6)}));
  EXPECT_EQ(eval("[x IN [1, 2, 3] WHERE x <> 2]"), L({I(1), I(3)}));
}

// A null condition leaves the answer open unless another item decides it. One true decides any()
// and none(), one false decides all(), and two trues decide single() as false. So single() over
// true, null is null, since the null might be a second match, but over true, true, null it is
// false.
TEST_F(ListMapTest, Quantifiers) {
  const std::vector<Case> cases = {
      {"any(x IN [] WHERE x = 1)", Value::boolean(false)},
      {"all(x IN [] WHERE x = 1)", Value::boolean(true)},
      {"none(x IN [] WHERE x = 1)", Value::boolean(true)},
      {"single(x IN [] WHERE x = 1)", Value::boolean(false)},
      {"any(x IN [null, true] WHERE x)", Value::boolean(true)},
      {"any(x IN [null, false] WHERE x)", Value::null()},
      {"all(x IN [null, false] WHERE x)", Value::boolean(false)},
      {"all(x IN [true, null] WHERE x)", Value::null()},
      {"none(x IN [false, true] WHERE x)", Value::boolean(false)},
      {"none(x IN [null, false] WHERE x)", Value::null()},
      {"single(x IN [true, null] WHERE x)", Value::null()},
      {"single(x IN [true, true, null] WHERE x)", Value::boolean(false)},
      {"single(x IN [false, true] WHERE x)", Value::boolean(true)},
      {"any(x IN null WHERE x)", Value::null()},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.text), c.want) << c.text;
  EXPECT_EQ(failure("all(x IN 3 WHERE x)"), "all() expects a list to iterate, got Int64");
}

TEST_F(ListMapTest, Reduce) {
  // The fold runs 0, 1, 3, 6 for the first case. An empty list gives the initial value untouched,
  // whereas a null source gives null and ignores the initial value.
  const std::vector<Case> cases = {
      {"reduce(acc = 0, x IN [1, 2, 3] | acc + x)", I(6)},
      {"reduce(acc = 'init', x IN [] | acc + x)", Value::string("init")},
      {"reduce(acc = 0, x IN null | acc + x)", Value::null()},
      // The item is bound after the accumulator, so an item variable of the same name wins.
      {"reduce(v = 100, v IN [1, 2] | v)", I(2)},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.text), c.want) << c.text;
  // The error of the body at the second item ends the fold.
  params["zero"] = I(0);
  // The first item gives 10 / 1 = 10, the second divides by zero.
  EXPECT_EQ(failure("reduce(acc = 10, x IN [1, 0] | acc / x)"), "Integer division by zero");
  EXPECT_EQ(failure("reduce(acc = 0, x IN {a: 1} | acc)"),
            "reduce() expects a list to iterate, got Map");
}

// A body `acc + rhs` extends the accumulator in place; the results are those of the operator.
TEST_F(ListMapTest, ReduceAppendingToTheAccumulator) {
  // Adding a list joins its items, adding anything else appends one item, so [x] is needed to keep
  // an inner list whole. A null is appended to a list but turns a string into null. With s + s the
  // accumulator doubles per item: one, two, then four entries.
  const std::vector<Case> cases = {
      {"reduce(s = [], x IN [1, 2, 3] | s + [x])", L({I(1), I(2), I(3)})},
      {"reduce(s = [], x IN [1, 2] | s + x)", L({I(1), I(2)})},
      {"reduce(s = [], x IN [[1], [2, 3]] | s + x)", L({I(1), I(2), I(3)})},
      {"reduce(s = [], x IN [[1], [2, 3]] | s + [x])", L({L({I(1)}), L({I(2), I(3)})})},
      // The right side reads the accumulator before it is extended.
      {"reduce(s = [1], x IN [1, 2] | s + s)", L({I(1), I(1), I(1), I(1)})},
      {"reduce(s = [], x IN [1, 2, 3] | s + size(s))", L({I(0), I(1), I(2)})},
      {"reduce(s = '', x IN ['a', 'b'] | s + x)", Value::string("ab")},
      {"reduce(s = 'a', x IN [1, 2.5] | s + x)", Value::string("a12.5")},
      {"reduce(s = 'a', x IN [1] | s + null)", Value::null()},
      {"reduce(s = null, x IN [1] | s + [x])", L({Value::null(), I(1)})},
      {"reduce(s = [0], x IN [1, 2] | s + null)", L({I(0), Value::null(), Value::null()})},
      {"reduce(s = 0, x IN [1, 2, 3] | s + x)", I(6)},
      {"reduce(s = [], x IN $nums | [x] + s)", L({I(3), I(2), I(1)})},
      // An item variable named like the accumulator hides it: `x + [x]` reads the item twice.
      {"reduce(x = [], x IN [1, 2] | x + [x])", L({I(2), I(2)})},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.text), c.want) << c.text;
  // Copying the accumulator at each of the 100000 steps would move about five billion items in
  // total, so this case also shows that appending does not copy.
  EXPECT_EQ(eval("size(reduce(s = [], x IN range(1, 100000) | s + [x]))"), I(100000));
  EXPECT_EQ(eval("size(reduce(s = '', x IN range(1, 100000) | s + 'ab'))"), I(200000));
}

// The statement's limits hold inside the fold: the deadline, the cancel flag and the work
// budget (one unit per item).
TEST_F(ListMapTest, ReduceAndComprehensionsStopAtTheStatementsLimits) {
  const std::string sum = "reduce(s = 0, x IN $items | s + x)";
  const std::string comprehension = "[x IN $items | x + 1]";
  // No item is below zero, so no early match can end the quantifier before a limit is noticed.
  const std::string quantifier = "any(x IN $items WHERE x < 0)";
  ValueList items;
  for (int n = 0; n < 10; ++n) items.push_back(I(n));
  params["items"] = Value::list(std::move(items));
  // The fixture's eval hides its executor, so this helper builds one, lets limit change it before
  // evaluation starts, and returns the failure text, empty on success.
  auto run = [&](const std::string& text, auto&& limit) {
    CypherExecutor exec(social.graph, params);
    limit(exec);
    return failure_of([&] { exec.evaluate_expression(parse_expr(text), ResultRow()); });
  };
  auto past_deadline = [](CypherExecutor& exec) {
    const auto now = Deadline::Clock::now();
    // Both time points are already past, so the first look at the deadline has to fail.
    exec.deadline = Deadline::at(now - std::chrono::seconds(2), now - std::chrono::seconds(1));
  };
  auto cancelled = [](CypherExecutor& exec) {
    // The flag is optional and must be created before it can be set.
    exec.cancel.emplace();
    exec.cancel->cancel();
  };
  for (const std::string& text : {sum, comprehension, quantifier}) {
    // A position of 0 from rfind means the message starts with this text; what follows it is not
    // compared.
    EXPECT_EQ(run(text, past_deadline).rfind("Query timed out", 0), 0u) << text;
    EXPECT_EQ(run(text, cancelled), "Query cancelled") << text;
  }
  auto budget = [](std::uint64_t units) {
    // units is captured by value because the returned lambda outlives this call. Each run gets a
    // new WorkBudget, so no units spent earlier count against it.
    return [units](CypherExecutor& exec) { exec.budget = std::make_shared<WorkBudget>(units); };
  };
  // Ten items cost ten units. A budget of exactly ten is enough; with nine the tenth item is
  // refused, and the message reports the count that went over.
  EXPECT_EQ(run(sum, budget(10)), "");
  EXPECT_EQ(run(sum, budget(9)),
            "Query produced 10 work units while executing reduce(), exceeding the "
            "max_work_units budget of 9. Add a LIMIT clause or raise max_work_units.");
}

// Lists and maps built while a statement runs stop at the nesting a saved graph can hold.
TEST_F(ListMapTest, BuiltValuesStopAtTheNestingASaveCanHold) {
  const std::string refusal = too_deep_built_value_message();
  // A list may have 128 levels, a map standing alone 129. Inside a list or another map the inner
  // levels count too: 127 maps around an integer are 128 levels, so one list around them makes 129
  // and is refused, while 126 maps in a list make 128 and pass. Joining lists adds no level, but
  // appending a map to a list puts it one level down.
  const struct {
    std::string text;
    bool builds;
  } cases[] = {
      // reduce(.. range(1, n) | [s]) wraps the integer in n lists: n + 1 levels.
      {"reduce(s = 1, x IN range(1, 127) | [s])", true},
      {"reduce(s = 1, x IN range(1, 128) | [s])", false},
      {"reduce(s = [], x IN range(1, 100000) | [s])", false},
      // A map's entries may be as deep as a property: the map may become a node's properties.
      {"reduce(s = 1, x IN range(1, 128) | {k: s})", true},
      {"reduce(s = 1, x IN range(1, 129) | {k: s})", false},
      {"[reduce(s = 1, x IN range(1, 127) | {k: s})]", false},
      {"{k: reduce(s = 1, x IN range(1, 128) | {k: s})}", false},
      {"reduce(s = 1, x IN range(1, 128) | [y IN [1] | s])", false},
      {"reduce(s = 1, x IN range(1, 127) | [y IN [1] | s])", true},
      {"reduce(s = 1, x IN range(1, 128) | s + [])", true},  // adds no level
      {"[reduce(s = 1, x IN range(1, 126) | {k: s})] + reduce(s = 1, x IN range(1, 126) | {k: s})",
       true},
      {"[] + reduce(s = 1, x IN range(1, 127) | {k: s})", false},
      {"reduce(s = [], x IN [1] | s + reduce(s = 1, x IN range(1, 127) | {k: s}))", false},
  };
  for (const auto& c : cases) {
    // Empty for a case that builds, which is why the expected text below is empty as well.
    const std::string failed = failure(c.text);
    EXPECT_EQ(failed, c.builds ? "" : refusal) << c.text;
  }
}

TEST_F(ListMapTest, MapLiteralsSortKeysAndKeepTheLastRepeat) {
  const Value m = eval("{b: 1, a: 2, b: 3}");
  ASSERT_TRUE(m.is_map());
  // Three entries are written but b repeats, so two remain. The check must stop the test on
  // failure, since the next line indexes the map.
  ASSERT_EQ(m.as_map()->size(), 2u);
  EXPECT_EQ((*m.as_map())[0].name, "a");
  EXPECT_EQ(*m.as_map()->get("b"), I(3));
  // An error in an entry's expression fails the whole literal and is not stored as null.
  EXPECT_EQ(failure("{a: $absent}"), "Missing parameter: $absent");
}

TEST_F(ListMapTest, MapProjections) {
  ResultRow row;
  row.bind_node("n", social.alice);
  // The map has a name entry, so a null from projecting it below cannot be explained by an absent
  // key.
  row.bind_value("w", Value::map({PropEntry{"name", Value::string("map")}}));

  const Value picked = eval("n {.name, .missing, twice: 2 * 2}", row);
  ASSERT_TRUE(picked.is_map());
  EXPECT_EQ(*picked.as_map()->get("name"), Value::string("Alice"));
  // A property the node lacks still yields an entry, holding null; were it left out, there would
  // be nothing to dereference here.
  EXPECT_EQ(*picked.as_map()->get("missing"), Value::null());
  EXPECT_EQ(*picked.as_map()->get("twice"), I(4));

  // The later of the all-properties selector and an explicit key of the same name wins.
  const Value override_after = eval("n {.*, name: 'Override'}", row);
  EXPECT_EQ(*override_after.as_map()->get("name"), Value::string("Override"));
  EXPECT_EQ(*override_after.as_map()->get("age"), I(30));
  const Value override_before = eval("n {name: 'Override', .*}", row);
  EXPECT_EQ(*override_before.as_map()->get("name"), Value::string("Alice"));

  // Only node bindings project; a projected map or an unbound name gives null.
  EXPECT_EQ(eval("w {.name}", row), Value::null());
  EXPECT_EQ(eval("u {.name}", row), Value::null());
}

TEST_F(ListMapTest, MapProjectionOfADeletedNodeIsNull) {
  ResultRow row;
  // The binding is made before the removal, so the row still carries the id of a node that no
  // longer exists.
  row.bind_node("n", social.dave);
  social.graph.backend.remove_node(social.dave);
  EXPECT_EQ(eval("n {.name}", row), Value::null());
}

// nodes(p) and relationships(p) are given a path bound in the row, with no MATCH to produce it,
// and must yield full node and relationship values.
TEST_F(ListMapTest, ComprehensionsOverBoundPathsWalkTheBinding) {
  const InternedKey knows = social.graph.interner.intern("KNOWS");
  std::uint32_t ab = 0;
  // The edge is looked up by its target among Alice's outgoing edges, so the test does not rely on
  // how the graph numbers its edges.
  for (auto cursor = social.graph.backend.edges_directed(social.alice, tovlex::Direction::Outgoing);
       auto e = cursor.next();) {
    if (e->target == social.bob) ab = e->edge;
  }
  PathBinding path;
  path.start = social.alice;
  // A step holds the relationship type, the node reached and the edge; the start node is kept
  // apart. One step therefore gives two nodes, start first, and one relationship.
  path.steps = {{knows, social.bob, ab}};
  path.hops = 1;
  ResultRow row;
  row.bind_path("p", path);

  const Value nodes = eval("[x IN nodes(p)]", row);
  ASSERT_TRUE(nodes.is_list());
  ASSERT_EQ(nodes.as_list().size(), 2u);
  EXPECT_EQ(nodes.as_list()[1].as_node().id, social.bob);

  const Value rels = eval("[r IN relationships(p)]", row);
  ASSERT_EQ(rels.as_list().size(), 1u);
  EXPECT_EQ(rels.as_list()[0].as_rel().id, ab);
  EXPECT_EQ(rels.as_list()[0].as_rel().rel_type, "KNOWS");
}

TEST_F(ListMapTest, ListElementAtAndIterationListDirectly) {
  // An index of -2 on two items becomes 0 and reads 1.
  EXPECT_EQ(list_element_at(L({I(1), I(2)}), -2), I(1));
  EXPECT_EQ(list_element_at(Value::string("[1, 2]"), 1), I(2));
  EXPECT_EQ(list_element_at(I(4), 0), Value::null());
  EXPECT_EQ(value_to_iteration_list(Value::string("[]"), "ctx"), std::vector<Value>{});
  // A null source is an error here, although comprehensions, quantifiers and reduce() give null
  // for one. The second argument becomes the start of the message.
  EXPECT_EQ(failure_of([] { value_to_iteration_list(Value::null(), "ctx"); }),
            "ctx expects a list to iterate, got Null");
}

}  // namespace
}  // namespace tovlex::cypher
