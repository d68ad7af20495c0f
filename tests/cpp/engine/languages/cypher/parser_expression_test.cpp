/*
 * Parses small Cypher texts and compares the result with expected text, so that a change in
 * precedence, tree shape or error wording shows up as a failed row. Whole trees are checked
 * through the short form from sx, bulky nodes through a fragment of debug_text, and equivalent
 * spellings by comparing two dumps. Refused queries go through parse_error_head, whose result is
 * compared with the message. The nesting test runs on its own thread with a small stack, so a
 * parser that recursed without a bound would crash there instead of reporting an error.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include "cypher_test_util.h"

namespace tovlex::cypher {
namespace {

using testing::parse_error_head;
using testing::parse_expr;
using testing::sx;

// Each row gives an expression and the prefix form that sx prints for it, where brackets show the
// grouping that the parser chose.
TEST(CypherExpression, PrecedenceAndShapes) {
  struct Case {
    const char* text;
    const char* tree;
  };
  // A bare operand in a boolean position becomes a comparison with false, so a in "a OR b" prints
  // as (<> a false), while a real comparison such as a = 1 stays as it is. In the exists rows the
  // number after the colon counts pattern elements: (a)-[:KNOWS]->(b) is node, edge, node, hence
  // 3. The number after g is the group: patterns parted by a comma share g0, and the one after a
  // further MATCH gets g1. The row 1 - 9223372036854775808 turns into an addition because that
  // magnitude is one above the largest signed 64-bit integer and fits only as a negative.
  const Case cases[] = {
      {"a OR b OR c", "(or (or (<> a false) (<> b false)) (<> c false))"},
      {"a XOR b AND c", "(xor (<> a false) (and (<> b false) (<> c false)))"},
      {"a AND b AND c", "(and (and (<> a false) (<> b false)) (<> c false))"},
      {"n.flag AND n.x IS NULL", "(and (<> n.flag false) (isnull n.x))"},
      {"NOT a = 1", "(not (= a 1))"},
      {"NOT NOT x", "(not (not (<> x false)))"},
      {"NOT a AND b", "(and (not (<> a false)) (<> b false))"},
      {"x IN [1, 2]", "(in x [1 2])"},
      {"x IN []", "(in x [])"},
      {"x IN $list", "(in x $list)"},
      {"x IN y", "(in x y)"},
      // The right side of IN is a whole operand, brackets or not.
      {"x IN [1] + [2]", "(in x (+ [1] [2]))"},
      {"x IN [1, 2, 3][1..]", "(in x (slice [1 2 3] 1 _))"},
      {"x IN [1, 2][0]", "(in x (idx [1 2] 0))"},
      {"x IN [[1]] + y", "(in x (+ [[1]] y))"},
      {"a.name STARTS WITH 'A'", "(starts a.name 'A')"},
      {"a ENDS WITH b || 'x'", "(ends a (|| b 'x'))"},
      {"a CONTAINS 'x'", "(contains a 'x')"},
      {"a =~ 'x.*'", "(=~ a 'x.*')"},
      {"a <> b", "(<> a b)"},
      {"a <= b", "(<= a b)"},
      {"a >= b", "(>= a b)"},
      {"1 + 2 * 3", "(+ 1 (* 2 3))"},
      {"a - -b", "(- a (neg b))"},
      {"1 - 9223372036854775808", "(+ 1 -9223372036854775808)"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"--x", "(neg (neg x))"},
      {"-a.b", "(neg a.b)"},
      {"a || b + c", "(+ (|| a b) c)"},
      {"a - b - c", "(- (- a b) c)"},
      {"a * b / c % d", "(% (/ (* a b) c) d)"},
      {"a + b IS NULL", "(isnull (+ a b))"},
      {"x IS NOT NULL", "(notnull x)"},
      {"n:Person:Admin", "(and (label n Person) (label n Admin))"},
      {"n:$lbl", "(label n $lbl param=lbl)"},
      {"n:Order", "(label n Order)"},
      {"l[1..3]", "(slice l 1 3)"},
      {"l[..3]", "(slice l _ 3)"},
      {"l[1..]", "(slice l 1 _)"},
      {"l[..]", "(slice l _ _)"},
      {"l[0][1]", "(idx (idx l 0) 1)"},
      {"l[i + 1]", "(idx l (+ i 1))"},
      {"$p.a.b", "(. (. $p a) b)"},
      {"n.a.b", "(. n.a b)"},
      {"n.order", "n.order"},
      {"(a + b) * c", "(* (+ a b) c)"},
      {"1.5", "f1.5"},
      {"'s'", "'s'"},
      {"null", "null"},
      {"TRUE", "true"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"{a: 1, b: x, a: 2}", "{a: 1, b: x, a: 2}"},
      {"{order: 1}", "{order: 1}"},
      {"count(*)", "count(*)"},
      {"COUNT(x)", "COUNT(x)"},
      {"count(DISTINCT x)", "count(DISTINCT x)"},
      {"f(distinct)", "f(distinct)"},
      {"f(DISTINCT, 1)", "f(DISTINCT 1)"},
      {"tovlex.foo(1)", "tovlex.foo(1)"},
      {"db.labels()", "db.labels()"},
      {"contains(a, b)", "contains(a b)"},
      {"any(l)", "any(l)"},
      {"reduce(0, x)", "reduce(0 x)"},
      {"size(list)", "size(list)"},
      {"f(x).name", "(. f(x) name)"},
      {"CASE WHEN x THEN 1 END", "(case [p:(<> x false) -> 1])"},
      {"CASE x WHEN 1 THEN 'a' ELSE 'b' END", "(case x [e:1 -> 'a'] else 'b')"},
      {"CASE WHEN a IS NULL THEN 1 WHEN b THEN 2 ELSE 3 END",
       "(case [p:(isnull a) -> 1] [p:(<> b false) -> 2] else 3)"},
      {"(a)-[:KNOWS]->(b)", "(exists g0:3)"},
      {"(n:Person)", "(exists g0:1)"},
      {"(a)", "a"},
      {"NOT (a)-->(b)", "(not (exists g0:3))"},
      {"EXISTS { (n)-->(), (n)--() MATCH (m) WHERE m.x = 1 }",
       "(exists g0:3 g0:3 g1:1 where (= m.x 1))"},
      {"EXISTS((n)-[:R]->())", "(exists g0:3)"},
      {"exists { MATCH (n) }", "(exists g0:1)"},
  };
  // The try block sits inside the loop, so a row that is refused fails alone and the rows after it
  // still run.
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(sx(parse_expr(c.text)), c.tree) << c.text;
    } catch (const EngineError& e) {
      ADD_FAILURE() << c.text << ": " << e.what();
    }
  }
}

// Only a fragment of the dump is compared, because these nodes print long texts; the fragment pins
// the node kind and the fields that matter for the row.
TEST(CypherExpression, LargerForms) {
  struct Case {
    const char* text;
    const char* debug_fragment;
  };
  // Keywords match in any case, and window function names are stored in lower case: RANK() gives
  // name "rank", whereas a plain call such as COUNT(x) keeps its spelling. A pattern inside size()
  // yields the same CountSubquery node as COUNT { }.
  const Case cases[] = {
      {"[x IN l WHERE x > 1 | x * 2]", "ListComprehension { variable: \"x\""},
      {"[x IN l]", "filter: None, map_expr: None }"},
      {"any(x IN l WHERE x > 1)", "QuantifiedList { quantifier: Any"},
      {"ANY(x IN l WHERE x > 1)", "QuantifiedList { quantifier: Any"},
      {"none(x IN l WHERE x > 1)", "QuantifiedList { quantifier: None"},
      {"Single(x IN l WHERE x > 1)", "QuantifiedList { quantifier: Single"},
      {"all(x IN l WHERE x > 0)", "QuantifiedList { quantifier: All"},
      {"reduce(s = 0, x IN l | s + x)", "Reduce { accumulator: \"s\", init: Literal(Int64(0))"},
      {"n {.name, .*, age: n.born}",
       "MapProjection { variable: \"n\", items: [Property(\"name\"), AllProperties, Alias { key: "
       "\"age\""},
      {"n {}", "MapProjection { variable: \"n\", items: [] }"},
      {"COUNT { (n)-->() }", "CountSubquery { patterns: [Pattern"},
      {"count { (n)-->() WHERE n.x > 1 }", "where_clause: Some(Comparison"},
      {"size((a)-->(b))", "CountSubquery { patterns: [Pattern"},
      {"row_number() OVER (ORDER BY n.x)",
       "WindowFunction { name: \"row_number\", partition_by: [], order_by: [OrderItem"},
      {"RANK() OVER (PARTITION BY n.t, n.u ORDER BY n.x DESC)",
       "WindowFunction { name: \"rank\", partition_by: [PropertyAccess"},
      // A comprehension on the right of IN, as anywhere else.
      {"1 IN [x IN range(1, 3) | x]",
       "InExpression { expr: Literal(Int64(1)), list_expr: ListComprehension { variable: \"x\""},
      {"1 IN [x IN l WHERE x > 1]", "list_expr: ListComprehension { variable: \"x\""},
  };
  for (const auto& c : cases) {
    try {
      // The dump is kept in a variable so that a failing row can print it in full beside the query
      // text.
      const std::string dump = debug_text(parse_expr(c.text));
      EXPECT_NE(dump.find(c.debug_fragment), std::string::npos) << c.text << "\n" << dump;
    } catch (const EngineError& e) {
      ADD_FAILURE() << c.text << ": " << e.what();
    }
  }
}

// A parenthesis followed by COUNT { or EXISTS { opens an expression that starts with the
// subquery; an identifier with a property map in parentheses is still a node pattern.
TEST(CypherExpression, ParenthesisedSubqueries) {
  // Both spellings are parsed and their dumps must be equal, which proves that the outer
  // parentheses leave no node of their own and do not change the grouping.
  struct Same {
    const char* parenthesised;
    const char* plain;
  };
  // The third row has two pairs of parentheses around different parts, so it also covers an
  // operator that follows a closed subquery: the inner pair ends before + 1, and the outer pair
  // takes in the whole comparison.
  const Same same[] = {
      {"(COUNT { MATCH (a)-[:R]->(:P) } > 1)", "COUNT { MATCH (a)-[:R]->(:P) } > 1"},
      {"(count { (a)-->() WHERE a.x > 1 } = 0)", "count { (a)-->() WHERE a.x > 1 } = 0"},
      {"((COUNT { (a)-->() }) + 1 > 2)", "COUNT { (a)-->() } + 1 > 2"},
      {"(COUNT { (a)-->() })", "COUNT { (a)-->() }"},
      {"NOT (EXISTS { MATCH (a)-[:R]->() })", "NOT EXISTS { MATCH (a)-[:R]->() }"},
      {"(EXISTS { (a)-->() } AND a.x = 1)", "EXISTS { (a)-->() } AND a.x = 1"},
      {"(Count {(a)-->()} > 0) OR false", "Count {(a)-->()} > 0 OR false"},
  };
  for (const Same& c : same) {
    try {
      EXPECT_EQ(debug_text(parse_expr(c.parenthesised)), debug_text(parse_expr(c.plain))) << c.parenthesised;
    } catch (const EngineError& e) {
      ADD_FAILURE() << c.parenthesised << ": " << e.what();
    }
  }

  // From here to the end of the test this local type hides the Pattern of the enclosing namespace.
  struct Pattern {
    const char* text;
    const char* tree;
  };
  // The word count is an ordinary variable when its braces hold a property map or nothing. In the
  // last row the backticks make match a property key, so it must not be taken for the MATCH that
  // can open a subquery.
  const Pattern patterns[] = {
      {"(n {id: 1})", "(exists g0:1)"},
      {"(n {id: 1})-->(m)", "(exists g0:3)"},
      {"(count {id: 1})-->(m)", "(exists g0:3)"},
      {"(count {})-->(m)", "(exists g0:3)"},
      {"(count {`match`: 1})", "(exists g0:1)"},
  };
  for (const Pattern& c : patterns) {
    try {
      const Expression e = parse_expr(c.text);
      EXPECT_EQ(sx(e), c.tree) << c.text;
      // The tree text gives only element counts, so the node is unpacked to see its variable:
      // expression, then predicate, then Exists, then the first element of the first pattern.
      const auto* exists = e.as<Expression::PredicateExpr>()->predicate->as<Predicate::Exists>();
      // ASSERT rather than EXPECT, since the pointer is dereferenced on the next line; a failure
      // leaves the test function and skips the remaining rows.
      ASSERT_NE(exists, nullptr) << c.text;
      const NodePattern* first = exists->patterns.at(0).elements.at(0).node();
      ASSERT_NE(first, nullptr) << c.text;
      // Seeing count as the variable name proves that the parser read a node pattern and not a
      // subquery.
      EXPECT_TRUE(first->variable == "n" || first->variable == "count") << c.text;
    } catch (const EngineError& e) {
      ADD_FAILURE() << c.text << ": " << e.what();
    }
  }
}

// Messages are compared whole, so rewording one in the parser means changing its row here.
TEST(CypherExpression, Failures) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A token is worded in two ways: "found IntLit(1)" where one specific token was required, and
  // "got 1" or a trailing ")" where the source form is shown. Function names are echoed as
  // written, so Sum() is reported as Sum(), while reserved words appear in upper case with a
  // lower-case backtick hint. The call all(l) is refused because ALL is reserved, although any(l)
  // parses as a plain call in the first table.
  const Case cases[] = {
      {"RETURN a.name STARTS 1", "Expected With, found IntLit(1)"},
      {"RETURN x IS 5", "Expected Null, found IntLit(5)"},
      {"RETURN x IS NOT 5", "Expected Null, found IntLit(5)"},
      {"RETURN x IS", "Expected Null, but reached end of query"},
      {"RETURN count()", "count() requires an argument — use count(*) to count rows"},
      {"RETURN Sum()", "Sum() requires an argument"},
      {"RETURN rank() OVER (PARTITION BY n.t)", "Window function requires ORDER BY in OVER clause"},
      {"RETURN sum(x) OVER (ORDER BY y)",
       "OVER clause is only supported for window functions (row_number, rank, dense_rank), not 'sum'"},
      {"RETURN reduce(s = 0, 1 IN l | s)", "Expected iteration variable in reduce(), got 1"},
      {"RETURN all(x IN l)", "Expected Where, found RParen"},
      {"RETURN all(l)", "Unexpected token in expression: ALL — a reserved keyword; backtick it (`all`) to use it as a name"},
      {"RETURN n {name}", "Expected Colon, found RBrace"},
      {"RETURN CASE END", "CASE expression requires at least one WHEN clause"},
      {"RETURN EXISTS(n.name)",
       "exists(n.prop) is Neo4j legacy syntax for property-existence. Use `WHERE n.prop IS NOT "
       "NULL` instead. (For pattern-existence, EXISTS takes a pattern: `EXISTS { (n)-[:REL]->() }` "
       "or `EXISTS((n)-[:REL]->())`.)"},
      {"RETURN EXISTS(n)",
       "EXISTS(...) requires a pattern in parentheses, e.g. EXISTS((n)-[:REL]->()). For "
       "property-existence checks, use `WHERE n.prop IS NOT NULL` (Neo4j-style `exists(n.prop)` "
       "is not supported)."},
      {"RETURN EXISTS n", "Expected '{' or '(' after EXISTS"},
      {"RETURN", "Unexpected end of query in expression"},
      {"RETURN )", "Unexpected token in expression: )"},
      {"RETURN MATCH", "Unexpected token in expression: MATCH — a reserved keyword; backtick it (`match`) to use it as a name"},
      {"RETURN n.", "Expected property name after '.'"},
      {"RETURN n.MATCH", "Expected property name after '.', got MATCH — a reserved keyword; backtick it (`match`) to use it as a name"},
      {"RETURN {'a': 1}", "Expected key name in map literal, got 'a'"},
      {"RETURN [(a)-->(b) | b.name]", "Expected RBracket, found Pipe"},
      {"RETURN l[a OR b]", "Expected RBracket, found Or"},
      {"MATCH (n) WHERE n:", "Expected label name after ':'"},
      {"RETURN n {.}", "Expected property name or '*' after '.' in map projection, got }"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error_head(c.text), c.message) << c.text;
}

// Builds a WHERE with the given number of comparisons. With 3 terms and " OR " the condition is
// n.x = 0 OR n.x = 1 OR n.x = 2. The operator must bring its own spaces, as none are added here.
std::string chain(std::size_t terms, const char* op) {
  std::string out = "MATCH (n) WHERE ";
  for (std::size_t i = 0; i < terms; ++i) {
    if (i) out += op;
    out += "n.x = " + std::to_string(i);
  }
  return out + " RETURN n";
}

// Runs fn on a thread with a small stack, as a host application's worker thread might be.
template <class F>
void on_small_stack(F fn) {
  // The default stack size of a thread depends on the platform, so it is set explicitly to make
  // the test mean the same everywhere.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 1 MiB: far too little for the deep inputs below without the parser's own stack guard, with
  // room for the parsed trees' recursive destructors, which run as the test code is compiled.
  pthread_attr_setstacksize(&attr, 1024 * 1024);
  // The thread entry point takes a single void*, so the callable travels as a pointer inside this
  // struct. Box and fn both live in this stack frame.
  struct Box {
    F* fn;
  } box{&fn};
  pthread_t thread;
  // The lambda captures nothing, which lets it convert to the plain function pointer that
  // pthread_create wants. An exception that escaped from fn would end the process, as nothing on
  // the new thread catches it.
  ASSERT_EQ(pthread_create(&thread, &attr, [](void* p) -> void* {
    (*static_cast<Box*>(p)->fn)();
    return nullptr;
  }, &box), 0);
  // Waiting here keeps box, fn and the locals that fn captured by reference alive until the thread
  // is done with them.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Pairs inputs that must be accepted with inputs that must be refused, so both a limit that is too
// strict and one that is missing make the test fail.
TEST(CypherExpression, NestingLimit) {
  const std::string nesting = "Expression nesting exceeds 512 levels; simplify the query.";
  on_small_stack([&] {
    // The limit is hit exactly: 512 comparisons joined by 511 operators pass, and one more
    // comparison is refused. Each operator has its own row because each has its own precedence
    // level.
    for (const char* op : {" OR ", " AND ", " XOR "}) {
      EXPECT_NO_THROW(parse_query(chain(512, op))) << op;
      // The comparison stops at the length of the expected sentence, so text that follows it in
      // the message does not matter.
      EXPECT_EQ(testing::parse_error_head(chain(513, op)).substr(0, nesting.size()), nesting) << op;
    }
    // One IN list nests one level however long it is.
    std::string in = "MATCH (n) WHERE n.x IN [";
    // The parentheses around the conditional are needed, since + binds tighter than ?: and would
    // otherwise join the number to the empty string only.
    for (int i = 0; i < 5000; ++i) in += (i ? ", " : "") + std::to_string(i);
    EXPECT_NO_THROW(parse_query(in + "] RETURN n"));

    // Parentheses, unary minus and lists nest one level each and are refused, not overflowed.
    for (auto [open, close] : {std::pair{"(", ")"}, std::pair{"-", ""}, std::pair{"[", "]"},
                               std::pair{"NOT ", ""}, std::pair{"{a: ", "}"}}) {
      // Closers are added too, so that the depth of 100000 is the only thing wrong with the text.
      // Minus and NOT have no closer, hence their empty second string.
      std::string deep = "RETURN ";
      for (int i = 0; i < 100000; ++i) deep += open;
      deep += "1";
      for (int i = 0; i < 100000; ++i) deep += close;
      EXPECT_EQ(testing::parse_error_head(deep).substr(0, nesting.size()), nesting) << open;
    }
    // Sibling expressions never add up: each clause item starts from the clause's own depth.
    std::string wide = "MATCH (n {a: [1], b: f(x)}) SET ";
    // Writes n.a0 = -(1 + 2), n.a1 = -(1 + 2) and so on. With 1000 items, a depth counter that was
    // not restored after each one would pass 512 and the query would be refused.
    for (int i = 0; i < 1000; ++i) wide += (i ? ", " : "") + std::string("n.a") + std::to_string(i) + " = -(1 + 2)";
    wide += " WITH n, [";
    // The same check inside one list literal, whose 1000 elements each open and close a
    // parenthesis.
    for (int i = 0; i < 1000; ++i) wide += (i ? ", " : "") + std::string("(x OR y)");
    wide += "] AS l RETURN l";
    EXPECT_NO_THROW(parse_query(wide));

    // Clause nesting (set-operator chains, CALL bodies, FOREACH bodies) is bounded as well.
    const std::string clause_nesting = "Query nesting exceeds 512 levels";
    // The result has n + 1 RETURN parts, so unions(1) is RETURN 1 AS x UNION RETURN 1 AS x.
    auto unions = [](int n) {
      std::string q = "RETURN 1 AS x";
      for (int i = 0; i < n; ++i) q += " UNION RETURN 1 AS x";
      return q;
    };
    EXPECT_NO_THROW(parse_query(unions(300)));
    EXPECT_EQ(testing::parse_error_head(unions(5000)).substr(0, clause_nesting.size()), clause_nesting);
    // These bodies are never closed, and neither are the CALL bodies below. The nesting error must
    // therefore come while descending, before the parser can reach the end of the text and
    // complain about that instead.
    std::string foreach_deep;
    for (int i = 0; i < 5000; ++i) foreach_deep += "FOREACH (x IN l | ";
    EXPECT_EQ(testing::parse_error_head(foreach_deep).substr(0, clause_nesting.size()), clause_nesting);
    std::string calls;
    for (int i = 0; i < 5000; ++i) calls += "CALL { ";
    EXPECT_EQ(testing::parse_error_head(calls).substr(0, clause_nesting.size()), clause_nesting);

    std::string ok = "RETURN ";
    // 200 levels lie well below 512 and must still parse within the 1 MiB stack, which ties the
    // stack used per level to the limit.
    for (int i = 0; i < 200; ++i) ok += "(";
    ok += "1";
    for (int i = 0; i < 200; ++i) ok += ")";
    EXPECT_NO_THROW(parse_query(ok));
  });
}

}  // namespace
}  // namespace tovlex::cypher
