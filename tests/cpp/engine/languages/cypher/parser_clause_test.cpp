/*
 * Parses Cypher texts and compares the clauses, fields or error messages that come out with what a
 * test row or assertion expects. Most tests call parse_query, then use kinds for the list of
 * top-level clauses or clause<T> to reach one clause and look at its fields; sx and debug_text
 * turn expressions and clauses into text that can be compared. Refused texts are checked through
 * parse_error_head or by catching EngineError. The tests share no state, but references taken with
 * clause<T> point into the query, so a query that is inspected over several statements has to be a
 * named local.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "cypher_test_util.h"

namespace tovlex::cypher {
namespace {

using testing::parse_error_head;
using testing::sx;

// Walks only the top level of the query. The body of a CALL { } and the right arm of a set
// operator live inside their clause and do not show up: RETURN 1 AS x UNION ALL RETURN 2 AS x
// gives "Return Union", with the second Return hidden in the Union. A query without clauses gives
// an empty string.
std::string kinds(const CypherQuery& q) {
  std::string out;
  for (const auto& c : q.clauses) {
    // The separator goes in only once there is text before it, so the result has no leading or
    // trailing space. The tables compare the whole string, and a stray space would fail their
    // rows.
    if (!out.empty()) out += " ";
    out += clause_kind_name(c);
  }
  return out;
}

// The result refers into q and lives no longer than q does. Passing a temporary, as in
// clause<Clause::Union>(parse_query(...), 1).clause.all, works only while the value is used within
// that same full expression; anything kept for later lines needs a named query.
template <class T>
const T& clause(const CypherQuery& q, std::size_t i) {
  // Two things are checked here: at() guards the index when a text yields fewer clauses than the
  // test expects, and as<T>() yields null when the clause at that index is of another type.
  const T* c = q.clauses.at(i).as<T>();
  EXPECT_NE(c, nullptr) << debug_text(q);
  return *c;
}

// Shows which words become clauses of their own and which do not. EXPLAIN, FORMAT CSV and extra
// semicolons leave no entry, OFFSET is listed as Skip, INSERT as Create and NODETACH DELETE as
// Delete. WHERE after MATCH is a separate entry, while FILTER keeps its own name instead of
// turning into Where. Keywords are accepted in any mix of case, as the two spellings of finish
// show.
TEST(CypherStatement, ClauseLists) {
  struct Case {
    const char* text;
    // The exact output of kinds(), so the order of the clauses and the single spaces between them
    // both count.
    const char* kinds;
  };
  const Case cases[] = {
      {";; MATCH (n) RETURN n;", "Match Return"},
      {"EXPLAIN MATCH (n) RETURN n", "Match Return"},
      {"MATCH (n) WHERE n.x > 1 RETURN n", "Match Where Return"},
      {"MATCH (n) FILTER n.x > 1 RETURN n", "Match Filter Return"},
      {"MATCH (n) RETURN n ORDER BY n.x SKIP 1 LIMIT 2", "Match Return OrderBy Skip Limit"},
      {"MATCH (n) RETURN n OFFSET 5", "Match Return Skip"},
      {"MATCH (n) finish", "Match Finish"},
      {"MATCH (n) Finish", "Match Finish"},
      {"UNWIND [1, 2] AS x RETURN x", "Unwind Return"},
      {"OPTIONAL MATCH (n) RETURN n", "OptionalMatch Return"},
      {"MATCH (n) nodetach delete n", "Match Delete"},
      {"INSERT (n:A)", "Create"},
      {"CALL db.labels()", "Call"},
      {"MATCH (n) CALL { RETURN 1 AS x } RETURN x", "Match CallSubquery Return"},
      {"RETURN 1 AS x UNION ALL RETURN 2 AS x", "Return Union"},
      {"RETURN 1 FORMAT CSV", "Return"},
      {"RETURN 1 FORMAT csv;;", "Return"},
      {"LOAD CSV WITH HEADERS FROM $path AS row FIELDTERMINATOR ';' RETURN row", "LoadCsv Return"},
  };
  for (const auto& c : cases) {
    // The exception is caught inside the loop, so a text that is wrongly refused is reported with
    // its own text and the remaining rows still run.
    try {
      EXPECT_EQ(kinds(parse_query(c.text)), c.kinds) << c.text;
    } catch (const EngineError& e) {
      ADD_FAILURE() << c.text << ": " << e.what();
    }
  }
}

// A `;` ends a statement and RETURN ends its query part: a text is never read as one statement
// made of what it says are several.
TEST(CypherStatement, StatementAndQueryPartEnds) {
  // A row sets either kinds or refusal and leaves the other null. The test branches on kinds
  // alone, so a new row that sets both would have its refusal ignored. Accepted rows carry column
  // 0, which is not looked at.
  struct Case {
    const char* text;
    const char* kinds;  // the clauses read, or nothing when refused
    const char* refusal;  // the start of the refusal
    // Counted from 1 within its line. In RETURN 1 AS x; RETURN 2 AS y the semicolon is character
    // 14 and the second RETURN starts at 16, so 16 is expected; with a line break before the
    // second statement it is 1. For several statements it marks the start of the second one, even
    // when the text holds three. For a semicolon inside a subquery it marks the semicolon, and for
    // a clause after RETURN the first word of that clause.
    std::uint32_t column;  // where the refusal points
  };
  // Only statements with content are counted: MATCH (n); ; RETURN n holds two, not three, and the
  // column skips the lone semicolon to land on RETURN at 14. Semicolons inside string literals,
  // backticked names and comments end nothing, which is why the row with {t: ';'} still counts
  // three statements.
  const Case cases[] = {
      // Trailing and leading semicolons, any number, end nothing but the statement.
      {"RETURN 1 AS x;", "Return", nullptr, 0},
      {"RETURN 1 AS x ; ;;", "Return", nullptr, 0},
      {"; RETURN 1 AS x", "Return", nullptr, 0},
      {"RETURN 1 AS x FORMAT CSV;", "Return", nullptr, 0},
      {"SHOW INDEXES;;", "Schema", nullptr, 0},
      {"RETURN ';' AS x, `a;b` AS y // ; RETURN 2", "Return", nullptr, 0},
      // What may come after RETURN in its query part.
      {"MATCH (n) RETURN n ORDER BY n.x SKIP 1 LIMIT 2 UNION MATCH (n) RETURN n", "Match Return OrderBy Skip Limit Union",
       nullptr, 0},
      {"MATCH (n) WITH n ORDER BY n.x LIMIT 1 MATCH (m) RETURN m", "Match With OrderBy Limit Match Return", nullptr, 0},
      // Several statements.
      {"MATCH (c:Course) RETURN c.id AS id; MATCH (d:Course) RETURN count(*) AS m", nullptr,
       "This text holds 2 statements", 37},
      {"RETURN 1 AS x; RETURN 2 AS y", nullptr, "This text holds 2 statements", 16},
      {"MATCH (p {id: 'P1'}) SET p.x = 1;\nMATCH (p {id: 'P2'}) SET p.x = 2;", nullptr,
       "This text holds 2 statements", 1},
      {"MATCH (n); ; RETURN n", nullptr, "This text holds 2 statements", 14},
      {"CREATE (:A); CREATE (:B {t: ';'}); ; CREATE (:C)", nullptr, "This text holds 3 statements", 14},
      {"RETURN 1 AS x UNION RETURN 2 AS x; RETURN 3 AS x", nullptr, "This text holds 2 statements", 36},
      {"RETURN 1 FORMAT CSV; MATCH (n) DETACH DELETE n", nullptr, "This text holds 2 statements", 22},
      {"SHOW INDEXES; MATCH (n) DETACH DELETE n", nullptr, "This text holds 2 statements", 15},
      {"EXPLAIN MATCH (n) RETURN n; MATCH (m) DELETE m", nullptr, "This text holds 2 statements", 29},
      // A semicolon inside braces would cut the statement in two.
      {"CALL { RETURN 1 AS x; } RETURN x", nullptr,
       "A `;` ends a statement, so it cannot stand inside a subquery body", 21},
      // Clauses after a RETURN.
      {"MATCH (c:Course) RETURN c.id AS id MATCH (d:Course) RETURN count(*) AS m", nullptr,
       "MATCH cannot follow RETURN: RETURN ends its query part, and only ORDER BY, SKIP, LIMIT, "
       "UNION or the end of the statement may come after it (pass rows on to more clauses with "
       "WITH)",
       36},
      {"RETURN 1 AS x LIMIT 1 CREATE (:Log)", nullptr, "CREATE cannot follow RETURN", 23},
      {"RETURN 1 AS x ORDER BY x OPTIONAL MATCH (n) RETURN n", nullptr, "OPTIONAL cannot follow RETURN", 26},
      {"CALL { RETURN 1 AS x WITH x RETURN x } RETURN x", nullptr, "WITH cannot follow RETURN", 22},
      {"RETURN 1 AS x UNION RETURN 2 AS x SET x.a = 1", nullptr, "SET cannot follow RETURN", 35},
  };
  for (const auto& c : cases) {
    // A non-null kinds marks a text that has to parse; the rest of the loop body is for texts that
    // have to be refused.
    if (c.kinds) {
      try {
        EXPECT_EQ(kinds(parse_query(c.text)), c.kinds) << c.text;
      } catch (const EngineError& e) {
        ADD_FAILURE() << c.text << ": " << e.what();
      }
      // Accepted rows must not reach the part below: it demands an error, and their refusal is a
      // null pointer that cannot be searched for.
      continue;
    }
    try {
      (void)parse_query(c.text);
      ADD_FAILURE() << c.text << " was read as one statement";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::CypherSyntax) << c.text;
      // rfind with start position 0 can match only at the very beginning, so a result of 0 means
      // the message starts with the expected text. Whatever follows is left open, which lets most
      // rows name just "CREATE cannot follow RETURN" while the first row of that group spells out
      // the whole explanation.
      EXPECT_EQ(std::string(e.message()).rfind(c.refusal, 0), 0u) << c.text << ": " << e.message();
      // An error without a column compares as 0. Refused rows expect 1 or more, so a refusal that
      // loses its position fails here instead of slipping through.
      EXPECT_EQ(e.column().value_or(0), c.column) << c.text;
    }
  }
  // The refusal says what to do with a script.
  const std::string m = parse_error_head("RETURN 1 AS x; RETURN 2 AS y");
  // The table above fixes only how this message begins. The advice comes later in the text, so the
  // three pieces are searched for at any position and in no particular order.
  for (const char* road : {".read", "piped input", "tovlex migrate"}) {
    EXPECT_NE(m.find(road), std::string::npos) << m;
  }
}

// EXPLAIN and PROFILE are recorded as flags on the query and add nothing to its clause list, so
// PROFILE SHOW INDEXES still lists just "Schema". The two flags are independent fields, and
// setting explain leaves profile false.
TEST(CypherStatement, Flags) {
  CypherQuery explain = parse_query("EXPLAIN MATCH (n) RETURN n");
  EXPECT_TRUE(explain.explain);
  EXPECT_FALSE(explain.profile);
  CypherQuery profile = parse_query("PROFILE SHOW INDEXES");
  EXPECT_TRUE(profile.profile);
  EXPECT_EQ(kinds(profile), "Schema");
  EXPECT_EQ(parse_query("RETURN 1 FORMAT CSV").output_format, OutputFormat::Csv);

  // FORMAT belongs to the arm it ends.
  CypherQuery u = parse_query("MATCH (a) RETURN a UNION MATCH (b) RETURN b AS a FORMAT CSV");
  // The outer query keeps the default format because FORMAT CSV was read together with the right
  // arm. The value can be found only by going through the Union clause to the query it holds, as
  // the next lines do.
  EXPECT_EQ(u.output_format, OutputFormat::Default);
  // Index 2 because the left arm contributes Match and Return to the outer list before the Union.
  // The right arm is a full query of its own with its own output format.
  const auto& arm = *clause<Clause::Union>(u, 2).clause.query;
  EXPECT_EQ(arm.output_format, OutputFormat::Csv);
  EXPECT_FALSE(clause<Clause::Union>(u, 2).clause.all);
  EXPECT_TRUE(clause<Clause::Union>(parse_query("RETURN 1 AS x UNION ALL RETURN 2 AS x"), 1).clause.all);
  // EXCEPT produces the same clause type as UNION, and kind is what tells them apart. Code that
  // handles Clause::Union therefore has to look at kind before treating it as a union.
  EXPECT_EQ(clause<Clause::Union>(parse_query("RETURN 1 AS x EXCEPT RETURN 2 AS x"), 1).clause.kind,
            UnionKind::Except);

  // The statement RETURN 1 is one Return clause with one unaliased Int64 literal.
  CypherQuery one = parse_query("RETURN 1");
  // ASSERT rather than EXPECT, since the lines after it index into the list and must not run when
  // it has another size.
  ASSERT_EQ(one.clauses.size(), 1u);
  const auto& items = clause<Clause::Return>(one, 0).clause.items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(sx(items[0].expression), "1");
  // A column without AS has no alias at all; the parser does not fill in the text of the
  // expression as one.
  EXPECT_FALSE(items[0].alias);
}

TEST(CypherStatement, ProjectionsAndOrdering) {
  // The clauses are numbered 0 Match, 1 With, 2 Return, 3 OrderBy. DISTINCT and HAVING are stored
  // in the projection they belong to and take no index, whereas ORDER BY becomes a clause after
  // the Return.
  CypherQuery q = parse_query(
      "MATCH (n) WITH DISTINCT n HAVING n.x > 1 RETURN DISTINCT n.x AS x, count(*) HAVING "
      "count(*) > 1 ORDER BY x DESC NULLS LAST, n.y ASCENDING NULLS first, n.z");
  const auto& w = clause<Clause::With>(q, 1).clause;
  EXPECT_TRUE(w.distinct);
  // HAVING after WITH is stored as the where_clause of the With. After RETURN it goes into a
  // separate having field, so the same word ends up in two different places depending on the
  // projection.
  ASSERT_TRUE(w.where_clause);
  EXPECT_EQ(sx(w.where_clause->predicate), "(> n.x 1)");
  const auto& r = clause<Clause::Return>(q, 2).clause;
  EXPECT_TRUE(r.distinct);
  EXPECT_EQ(r.items.at(0).alias, "x");
  ASSERT_TRUE(r.having);
  EXPECT_EQ(sx(*r.having), "(> count(*) 1)");
  const auto& o = clause<Clause::OrderBy>(q, 3).clause.items;
  ASSERT_EQ(o.size(), 3u);
  EXPECT_FALSE(o[0].ascending);
  EXPECT_EQ(o[0].nulls, NullsOrder::Last);
  EXPECT_TRUE(o[1].ascending);
  EXPECT_EQ(o[1].nulls, NullsOrder::First);
  // Without NULLS FIRST or NULLS LAST the field stays empty. The parser picks no default, and a
  // reader of the clause can tell an unstated order from a written one.
  EXPECT_FALSE(o[2].nulls);

  // WHERE and HAVING after WITH give equal clauses. As the query above shows HAVING landing in
  // where_clause, this also places WHERE inside the With, unlike WHERE after MATCH, which is a
  // clause of its own. Nothing in the parsed clause tells which word was written.
  EXPECT_EQ(parse_query("WITH n WHERE n.x > 1 RETURN n").clauses[0],
            parse_query("WITH n HAVING n.x > 1 RETURN n").clauses[0]);
  // Aliases may be any keyword, with its text as written.
  EXPECT_EQ(clause<Clause::Return>(parse_query("RETURN 1 AS match"), 0).clause.items[0].alias, "match");
  // Repeated expressions are fine as long as the column names differ. RETURN a, a is refused in
  // the Failures table, because there both columns would be called a.
  EXPECT_NO_THROW(parse_query("RETURN a, a AS b"));
}

TEST(CypherStatement, MatchBodies) {
  CypherQuery two = parse_query("MATCH (a), (b)-->(c) RETURN a");
  const auto& m = clause<Clause::Match>(two, 0).clause;
  // Patterns separated by commas stay in one Match clause, and without a p = in front there is no
  // path assignment.
  EXPECT_EQ(m.patterns.size(), 2u);
  EXPECT_TRUE(m.path_assignments.empty());

  // The function name is recognised in any case, so both spellings have to give the same path
  // assignment.
  for (const char* fn : {"shortestPath", "SHORTESTPATH"}) {
    CypherQuery sp = parse_query(std::string("MATCH p = ") + fn + "((a)-[:R*..5]->(b)) RETURN p");
    const auto& pa = clause<Clause::Match>(sp, 0).clause.path_assignments;
    ASSERT_EQ(pa.size(), 1u);
    // The last two values tell the forms apart: a plain path has false and false, shortestPath
    // true and false, allShortestPaths true and true. Code that tests only the first of them
    // therefore treats both functions alike. The extra parentheses around the braced value keep
    // the preprocessor from splitting the macro argument at its commas.
    EXPECT_EQ(pa[0], (PathAssignment{"p", 0, true, false}));
  }
  CypherQuery all = parse_query("MATCH p = allShortestPaths((a)-[:R]->(b)) RETURN p");
  EXPECT_EQ(clause<Clause::Match>(all, 0).clause.path_assignments[0], (PathAssignment{"p", 0, true, true}));
  CypherQuery plain = parse_query("MATCH p = (a)-->(b) RETURN p");
  EXPECT_EQ(clause<Clause::Match>(plain, 0).clause.path_assignments[0], (PathAssignment{"p", 0, false, false}));

  // The query is held in a local because alt is a reference deep inside it and is read by the two
  // checks that follow.
  const CypherQuery alt_query = parse_query("MATCH (n:A|B|$c) RETURN n");
  const NodePattern& alt = *clause<Clause::Match>(alt_query, 0).clause.patterns[0].elements[0].node();
  EXPECT_EQ(alt.alt_labels, (std::vector<std::string>{"A", "B", "$c"}));
  // A label parameter is kept twice: as "$c" in the label list, with its dollar sign, and here as
  // a position and a bare name. Counting from 0, A is 0, B is 1 and $c is 2.
  EXPECT_EQ(alt.label_params, (std::vector<ParamLabel>{{2, "c"}}));

  CypherQuery opt = parse_query("OPTIONAL MATCH (n) WHERE n.x = 1 RETURN n");
  // The WHERE of an OPTIONAL MATCH is folded into the clause, so only OptionalMatch and Return
  // remain. The last check of this test shows the opposite for a plain MATCH, whose own
  // where_clause stays empty.
  ASSERT_EQ(opt.clauses.size(), 2u);
  ASSERT_TRUE(clause<Clause::OptionalMatch>(opt, 0).clause.where_clause);
  EXPECT_EQ(sx(clause<Clause::OptionalMatch>(opt, 0).clause.where_clause->predicate), "(= n.x 1)");
  EXPECT_FALSE(clause<Clause::Match>(parse_query("MATCH (n) WHERE n.x = 1 RETURN n"), 0).clause.where_clause);
}

// Every relationship of a matched pattern gets its own serial number across the statement,
// subqueries included, while the number stays out of equality and the debug text.
TEST(CypherStatement, RelationshipSerials) {
  // Holds six relationships in four places: two in the MATCH, two in the OPTIONAL MATCH, one
  // inside EXISTS and one inside COUNT.
  const CypherQuery q = parse_query(
      "MATCH (a)-[:R*]->(b), (c)-[:R*]->(a) OPTIONAL MATCH (a)-[:R*]->(d)-[r]->() "
      "WHERE EXISTS { (a)-[:R*]->() } RETURN COUNT { (b)-[*]->() } AS n");
  std::vector<std::uint64_t> serials;
  // Nodes and relationships share one element list, and edge() gives null for a node, so only
  // relationships add a number. The calls below have to visit all four places by hand, since
  // subquery patterns sit inside a predicate and an expression and not in the clause list.
  auto add = [&](const std::vector<Pattern>& patterns) {
    for (const Pattern& p : patterns) {
      for (const PatternElement& e : p.elements) {
        if (const EdgePattern* r = e.edge()) serials.push_back(r->serial.value);
      }
    }
  };
  add(clause<Clause::Match>(q, 0).clause.patterns);
  const MatchClause& optional = clause<Clause::OptionalMatch>(q, 1).clause;
  add(optional.patterns);
  ASSERT_TRUE(optional.where_clause);
  const auto* exists = optional.where_clause->predicate.as<Predicate::Exists>();
  ASSERT_NE(exists, nullptr);
  add(exists->patterns);
  const auto* count = clause<Clause::Return>(q, 2).clause.items.at(0).expression.as<Expression::CountSubquery>();
  ASSERT_NE(count, nullptr);
  add(count->patterns);
  // The count is checked before uniqueness: if one of the four places yielded no relationship, the
  // numbers that remain could still be distinct and the test would pass without covering it.
  ASSERT_EQ(serials.size(), 6u);
  // Sorting works on a copy so that a failure prints the numbers in the order the relationships
  // were written, which shows where the repeat came from.
  std::vector<std::uint64_t> sorted = serials;
  std::sort(sorted.begin(), sorted.end());
  // Sorting puts equal numbers next to each other, so finding no equal neighbours means that there
  // are no duplicates at all.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << ::testing::PrintToString(serials);
  // The values are unsigned, so a smallest value other than 0 means that none of the six is 0.
  EXPECT_NE(sorted.front(), 0u);

  // The second pattern of one statement equals, and prints like, the first of another.
  const CypherQuery first = parse_query("MATCH (c)-[:R*]->(a) RETURN 1");
  const Pattern& alone = clause<Clause::Match>(first, 0).clause.patterns[0];
  const Pattern& second = clause<Clause::Match>(q, 0).clause.patterns[1];
  // The two serials must differ first; with equal serials the two comparisons below would hold
  // even if the number took part in them. Index 1 is the relationship, standing between its two
  // nodes.
  EXPECT_NE(alone.elements[1].edge()->serial.value, second.elements[1].edge()->serial.value);
  EXPECT_EQ(alone, second);
  EXPECT_EQ(debug_text(alone), debug_text(second));
}

// The pattern text round trip: names, strings and numbers reach the pattern reader unchanged,
// and map values it cannot read travel as recorded expressions.
TEST(CypherStatement, MatchPatternValues) {
  CypherQuery q = parse_query(
      "MATCH (n:Order:`true`:`a:b`:`Café` {s: 'it\\'s \\\\ x', f: 1.0, big: 1e300, l: [1, 2], "
      "c: toUpper('x'), z: null, p: $p, v: v, pa: m.id, i: -1, b: true}) RETURN n");
  const NodePattern& n = *clause<Clause::Match>(q, 0).clause.patterns[0].elements[0].node();
  EXPECT_EQ(n.node_type, "Order");
  // The first label goes to node_type and the others here, in the order written. Backticks make
  // true an ordinary name and keep a:b as one label in spite of its colon. Labels joined with |
  // are held in alt_labels instead.
  EXPECT_EQ(n.extra_labels, (std::vector<std::string>{"true", "a:b", "Café"}));
  using M = PropertyMatcher;
  const auto& props = *n.properties;
  EXPECT_EQ(props.at("s"), M{M::Equals{Value::string("it's \\ x")}});
  // Compared as a float on purpose: if the 1.0 were passed on as 1, it would come back as an
  // integer, as the value 3 of order does further down.
  EXPECT_EQ(props.at("f"), M{M::Equals{Value::float64(1.0)}});
  EXPECT_EQ(props.at("big"), M{M::Equals{Value::float64(1e300)}});
  EXPECT_EQ(props.at("p"), M{M::EqualsParam{"p"}});
  EXPECT_EQ(props.at("v"), M{M::EqualsVar{"v"}});
  EXPECT_EQ(props.at("pa"), (M{M::EqualsNodeProp{"m", "id"}}));
  EXPECT_EQ(props.at("b"), M{M::Equals{Value::boolean(true)}});
  // Lists, function calls and null are not matched as plain values; they arrive as EqualsExpr with
  // the parsed expression. The pointer is asserted first because the next line dereferences it.
  ASSERT_TRUE(props.at("l").as<M::EqualsExpr>());
  EXPECT_EQ(sx(props.at("l").as<M::EqualsExpr>()->expr), "[1 2]");
  EXPECT_EQ(sx(props.at("c").as<M::EqualsExpr>()->expr), "toUpper('x')");
  EXPECT_EQ(sx(props.at("z").as<M::EqualsExpr>()->expr), "null");
  // The minus sign is an operator applied to 1, so a negative number arrives as an expression and
  // not as Equals with the value -1.
  EXPECT_EQ(sx(props.at("i").as<M::EqualsExpr>()->expr), "(neg 1)");

  // Relationship maps get the same treatment; a keyword as a property key keeps its spelling.
  CypherQuery r = parse_query("MATCH (a)-[e:KNOWS {since: 2000 + 1, order: 3}]->(b) RETURN e");
  const EdgePattern& e = *clause<Clause::Match>(r, 0).clause.patterns[0].elements[1].edge();
  // The sum stays an expression and is not worked out to 2001 while parsing.
  EXPECT_EQ(sx(e.properties->at("since").as<M::EqualsExpr>()->expr), "(+ 2000 1)");
  EXPECT_EQ(e.properties->at("order"), M{M::Equals{Value::int64(3)}});

  // A placeholder without a recorded expression is a broken invariant of the text builder.
  Parser bare({}, {});
  // The parser is called directly here with nothing recorded, and the error is a ParseFailure.
  // Tests that go through parse_query catch EngineError instead, so the two cannot share a
  // handler. The message names placeholder 3, the one under a; the one under b, whose suffix is
  // not a number, does not change the result.
  try {
    bare.parse_pattern_with_inline_expressions("(n {a: $__tovlex_inline_expr_3, b: $__tovlex_inline_expr_x})");
    ADD_FAILURE() << "no failure";
  } catch (const ParseFailure& f) {
    EXPECT_EQ(f.message(), "internal error: inline map expression 3 was not recorded");
  }

  // A user parameter can't pose as an inline-expression placeholder.
  EXPECT_EQ(parse_error_head("MATCH (n {a: [1], b: $__tovlex_inline_expr_0}) RETURN n"),
            "Parameter names starting with '__tovlex_inline_expr_' are reserved: "
            "$__tovlex_inline_expr_0");
}

TEST(CypherStatement, WriteClauses) {
  CypherQuery set = parse_query("MATCH (n) SET n.a = 1, n:L, n += $m, n = {x: 1}, n.a.b[0].c = 2, n:A:$lab");
  const auto& items = clause<Clause::Set>(set, 1).clause.items;
  // Six comma-separated parts give seven items, because n:A:$lab becomes one item for A and one
  // for $lab.
  ASSERT_EQ(items.size(), 7u);
  EXPECT_TRUE(std::holds_alternative<SetItem::Property>(items[0].kind));
  EXPECT_EQ(std::get<SetItem::Label>(items[1].kind).label, "L");
  // += and = with a map share one item type. replace is false for += and true for =, and that flag
  // is all that separates merging properties from replacing them.
  EXPECT_FALSE(std::get<SetItem::Map>(items[2].kind).replace);
  EXPECT_TRUE(std::get<SetItem::Map>(items[3].kind).replace);
  const auto& path = std::get<SetItem::Property>(items[4].kind);
  EXPECT_EQ(path.property, "a");
  // For n.a.b[0].c the property is the first name, a, and the remaining steps b, [0] and c form
  // the path in order. The item is wrapped in a Set clause of its own so that the printed text
  // covers just this one.
  EXPECT_EQ(debug_text(Clause{Clause::Set{SetClause{{items[4]}}}}),
            "Set(SetClause { items: [Property { variable: \"n\", property: \"a\", path: [Field(\"b\"), "
            "Index(Literal(Int64(0))), Field(\"c\")], expression: Literal(Int64(2)) }] })");
  EXPECT_EQ(std::get<SetItem::Label>(items[5].kind).label, "A");
  EXPECT_EQ(std::get<SetItem::Label>(items[6].kind),
            (SetItem::Label{"n", "$lab", std::string("lab")}));

  CypherQuery rem = parse_query("MATCH (n) REMOVE n.a, n:A:B");
  // Labels are split as in SET: n.a is one item and n:A:B two, three in all.
  EXPECT_EQ(clause<Clause::Remove>(rem, 1).clause.items.size(), 3u);
  EXPECT_EQ(kinds(parse_query("MATCH (n) REMOVE n.a RETURN n")), "Match Remove Return");

  CypherQuery del = parse_query("MATCH (a), (b) DETACH DELETE a, b");
  EXPECT_TRUE(clause<Clause::Delete>(del, 1).clause.detach);
  EXPECT_EQ(clause<Clause::Delete>(del, 1).clause.expressions.size(), 2u);
  EXPECT_FALSE(clause<Clause::Delete>(parse_query("MATCH (a) NODETACH DELETE a"), 1).clause.detach);

  CypherQuery create = parse_query(
      "CREATE (a:Person:$l {name: 'A', n: 1})-[r:KNOWS {since: 1}]->(b), (c)<-[:$t]-(d)");
  const auto& pats = clause<Clause::Create>(create, 0).clause.patterns;
  ASSERT_EQ(pats.size(), 2u);
  ASSERT_EQ(pats[0].elements.size(), 3u);
  const auto& a = std::get<CreateNodePattern>(pats[0].elements[0].kind);
  EXPECT_EQ(a.label, "Person");
  EXPECT_EQ(a.extra_labels, std::vector<std::string>{"$l"});
  // The position counts the first label too: Person is 0 and $l is 1, although $l stands at index
  // 0 of extra_labels. Using this number directly as an index into extra_labels would miss by one.
  EXPECT_EQ(a.label_params, (std::vector<ParamLabel>{{1, "l"}}));
  EXPECT_EQ(a.properties.size(), 2u);
  EXPECT_EQ(std::get<CreateEdgePattern>(pats[0].elements[1].kind).direction, CreateDirection::Outgoing);
  const auto& t = std::get<CreateEdgePattern>(pats[1].elements[1].kind);
  EXPECT_EQ(t.direction, CreateDirection::Incoming);
  // A relationship type given as a parameter keeps its dollar sign here, while type_param holds
  // the bare name.
  EXPECT_EQ(t.connection_type, "$t");
  EXPECT_EQ(t.type_param, "t");

  // IS serves both as a label marker and as a name. In (IS:C) it is the variable, since a colon
  // follows; in (IS IS D) the first is the variable and the second introduces the label; in [IS R]
  // it only introduces the type. In this syntax & separates further labels, as in A & B.
  CypherQuery insert = parse_query("INSERT (a IS A & B {x: 1})-[IS R]->(IS:C), (IS IS D)");
  const auto& ip = clause<Clause::Create>(insert, 0).clause.patterns;
  const auto& ia = std::get<CreateNodePattern>(ip[0].elements[0].kind);
  EXPECT_EQ(ia.label, "A");
  EXPECT_EQ(ia.extra_labels, std::vector<std::string>{"B"});
  EXPECT_EQ(std::get<CreateEdgePattern>(ip[0].elements[1].kind).connection_type, "R");
  EXPECT_EQ(std::get<CreateNodePattern>(ip[0].elements[2].kind).variable, "IS");
  EXPECT_EQ(std::get<CreateNodePattern>(ip[0].elements[2].kind).label, "C");
  EXPECT_EQ(std::get<CreateNodePattern>(ip[1].elements[0].kind).variable, "IS");
  EXPECT_EQ(std::get<CreateNodePattern>(ip[1].elements[0].kind).label, "D");

  CypherQuery merge = parse_query(
      "MERGE (n:A {id: 1}) ON CREATE SET n.x = 1 ON MATCH SET n.y = 2 ON CREATE SET n.z = 3, n.w = 4");
  const auto& mc = clause<Clause::Merge>(merge, 0).clause;
  // Both lists are optional and are dereferenced below, so the test stops here if either is
  // absent.
  ASSERT_TRUE(mc.on_create && mc.on_match);
  EXPECT_EQ(mc.on_create->size(), 2u);  // a repeated ON CREATE SET replaces the first
  EXPECT_EQ(mc.on_match->size(), 1u);

  CypherQuery fe = parse_query(
      "FOREACH (x IN [1, 2] | SET x.a = 1 FOREACH (y IN x.l | CREATE (:N {v: y})))");
  const auto& outer = clause<Clause::Foreach>(fe, 0);
  // The SET and the nested FOREACH follow one another without a separator and count as two body
  // clauses. The inner CREATE belongs to the nested one and is not counted here.
  ASSERT_EQ(outer.body.size(), 2u);
  EXPECT_EQ(outer.body[1].as<Clause::Foreach>()->body.size(), 1u);
  // An empty body after the bar is accepted and gives a FOREACH that has nothing to run.
  EXPECT_TRUE(clause<Clause::Foreach>(parse_query("FOREACH (x IN l | )"), 0).body.empty());
}

TEST(CypherStatement, CallsAndSubqueries) {
  CypherQuery call = parse_query("CALL pagerank({damping_factor: 0.85, where: 'x'}) YIELD node, score AS s");
  const auto& c = clause<Clause::Call>(call, 0).clause;
  EXPECT_EQ(c.procedure_name, "pagerank");
  EXPECT_EQ(c.parameters.size(), 2u);
  EXPECT_EQ(c.yield_items, (std::vector<YieldItem>{{"node", std::nullopt}, {"score", "s"}}));
  // A keyword may follow the dot in a procedure name and keeps its text.
  EXPECT_EQ(clause<Clause::Call>(parse_query("CALL a.delete()"), 0).clause.procedure_name, "a.delete");
  EXPECT_EQ(clause<Clause::Call>(parse_query("CALL db.labels() YIELD label"), 0).clause.yield_items.size(), 1u);

  // Returns the first CALL { } of the text by value, because the query it was found in is
  // destroyed when the lambda ends. The checks below can therefore read both the import and the
  // body without keeping a query around.
  auto import_of = [](const char* text) {
    CypherQuery q = parse_query(text);
    for (const auto& cl : q.clauses) {
      if (const auto* s = cl.as<Clause::CallSubquery>()) return *s;
    }
    ADD_FAILURE() << text;
    // Reached only when the text has no such clause, which has already been reported as a failure.
    // It gives the lambda a value of the same type as its other return.
    return Clause::CallSubquery{SubqueryImport{SubqueryImport::Empty{}}, CypherQuery{}};
  };
  auto legacy = import_of("CALL { MATCH (n) RETURN n }");
  // Without parentheses and without a leading WITH, the import is Legacy with no names. That is a
  // different value from Empty, which CALL () gives.
  EXPECT_EQ(legacy.import, SubqueryImport{SubqueryImport::Legacy{}});
  auto with = import_of("MATCH (a) CALL { WITH a MATCH (a)-->(b) RETURN b } RETURN b");
  EXPECT_EQ(with.import, (SubqueryImport{SubqueryImport::Legacy{{"a"}}}));
  // The importing WITH is taken out of the body once its names are recorded, so the body starts at
  // the inner MATCH.
  EXPECT_EQ(kinds(*with.body), "Match Return");
  EXPECT_EQ(import_of("MATCH (a), (b) CALL (a, b) { RETURN 1 AS x } RETURN x").import,
            (SubqueryImport{SubqueryImport::Named{{"a", "b"}}}));
  EXPECT_EQ(import_of("CALL (*) { RETURN 1 AS x } RETURN x").import, SubqueryImport{SubqueryImport::All{}});
  EXPECT_EQ(import_of("CALL () { RETURN 1 AS x } RETURN x").import, SubqueryImport{SubqueryImport::Empty{}});
  auto unioned = import_of(
      "MATCH (a), (b) CALL { WITH a RETURN a AS x UNION WITH b, a RETURN b AS x } RETURN x");
  // The imports of both arms are merged into one list. The left arm gives a, the right arm b and
  // a, and the result is a, b: names stand in the order they first appear, without repeats.
  EXPECT_EQ(unioned.import, (SubqueryImport{SubqueryImport::Legacy{{"a", "b"}}}));
  // ORDER BY and LIMIT may follow the last RETURN without breaking the rule that a subquery body
  // must end with RETURN.
  EXPECT_NO_THROW(parse_query("CALL { MATCH (n) RETURN n.x AS x ORDER BY x LIMIT 3 } RETURN x"));
}

TEST(CypherStatement, Failures) {
  struct Case {
    const char* text;
    // The complete expected message, not just its start, so a change of wording in the parser has
    // to be made here as well.
    const char* message;
  };
  // The same mistake can read differently depending on where it stands. UNION with nothing after
  // it is "Empty query" at the end of a statement, but inside CALL { } it asks for a query in the
  // right arm; a relationship without an arrow has one wording for CREATE and another for INSERT.
  // FIELDTERMINATOR is measured in UTF-8 bytes, so the single character é is refused as 2 bytes,
  // just like ";;".
  const Case cases[] = {
      {"", "Empty query"},
      {";;", "Empty query"},
      {"EXPLAIN", "Empty query"},
      {"PROFILE", "Empty query"},
      {"FINISH", "FINISH must conclude a preceding query clause"},
      {"MATCH (n) FINISH RETURN n", "FINISH must be the final clause of a query"},
      {"MATCH (n) FINISH FINISH", "FINISH must be the final clause of a query"},
      {"MATCH (n) RETURN n FINISH", "FINISH replaces RETURN and cannot follow a RETURN clause"},
      {"MATCH (n) FINISH FORMAT CSV", "FORMAT cannot follow FINISH because FINISH returns no rows"},
      {"CALL db.labels() RETURN 1",
       "CALL requires a YIELD clause when combined with other clauses, e.g. CALL pagerank() YIELD "
       "node, score. A bare CALL is only valid as the entire statement."},
      {"SHOW USERS", "Unexpected token at start of clause: SHOW"},
      {"DROP TABLE x", "Unexpected token at start of clause: DROP"},
      {"EXPLAIN PROFILE MATCH (n) RETURN n", "Unexpected token at start of clause: PROFILE"},
      {"MATCH (n) RETURN n )", "Unexpected token at start of clause: )"},
      {"OPTIONAL RETURN 1", "Expected MATCH after OPTIONAL"},
      {"OPTIONAL", "Expected MATCH after OPTIONAL"},
      {"MATCH (n) RETURN n ORDER n", "Expected By, found Identifier(\"n\")"},
      {"UNWIND [1] x", "Expected As, found Identifier(\"x\")"},
      {"RETURN 1 AS", "Expected alias name after AS"},
      {"RETURN 1 AS 42", "Expected alias name after AS, got 42"},
      {"MATCH (n) LOAD CSV FROM 'f' AS row",
       "LOAD CSV must be the first clause of the query: it is a row source, and Tovlex streams the "
       "rest of the pipeline over batches of its rows. Move it to the front, or load the file "
       "separately and pass the rows in as a parameter."},
      {"CALL { LOAD CSV FROM 'f' AS row RETURN row }",
       "LOAD CSV must be the first clause of the query: it is a row source, and Tovlex streams the "
       "rest of the pipeline over batches of its rows. Move it to the front, or load the file "
       "separately and pass the rows in as a parameter."},
      {"LOAD CSV WITH HEADER FROM 'f' AS row", "Expected HEADERS in LOAD CSV WITH HEADERS, got HEADER"},
      {"LOAD CSV 'f' AS row", "Expected FROM in LOAD CSV, got 'f'"},
      {"LOAD CSV FROM 'f' AS r FIELDTERMINATOR ''", "FIELDTERMINATOR cannot be the empty string"},
      {"LOAD CSV FROM 'f' AS r FIELDTERMINATOR ';;'",
       "FIELDTERMINATOR must be a single-byte character, got \";;\" (2 bytes). Multi-character "
       "and non-ASCII separators are not supported."},
      {"LOAD CSV FROM 'f' AS r FIELDTERMINATOR 'é'",
       "FIELDTERMINATOR must be a single-byte character, got \"é\" (2 bytes). Multi-character and "
       "non-ASCII separators are not supported."},
      {"LOAD CSV FROM 'f' AS r FIELDTERMINATOR tab",
       "FIELDTERMINATOR expects a quoted single-character separator, got Identifier(\"tab\")"},
      {"LOAD CSV FROM 'f' AS r FIELDTERMINATOR",
       "FIELDTERMINATOR expects a quoted single-character separator, but reached end of query"},
      {"RETURN 1 AS x INTERSECT ALL RETURN 1 AS x", "Unexpected token at start of clause: ALL"},
      {"RETURN 1 AS x UNION", "Empty query"},
      {"CALL { RETURN 1 AS x UNION } RETURN x", "A set operator requires a query in its right arm"},
      {"CALL pagerank(0.85)",
       "CALL parameters must use map syntax: CALL pagerank({key: value, ...}). Example: CALL "
       "pagerank({damping_factor: 0.85})"},
      {"CALL 42", "Expected procedure name after CALL (e.g. `pagerank`, `db.labels`), got 42"},
      {"CALL", "Expected procedure name after CALL (e.g. `pagerank`, `db.labels`), got end of input"},
      {"CALL a.(1)", "Expected identifier after `.` in procedure name, got ("},
      {"CALL { WITH a }", "CALL { } subquery body must contain at least one clause after the importing WITH"},
      {"CALL { }", "CALL { } subquery body must contain at least one clause"},
      {"CALL { RETURN 1 AS x", "Expected `}` to close CALL { } subquery"},
      {"CALL (a, a) { RETURN a }", "CALL scope lists variable `a` more than once"},
      {"CALL (a AS b) { RETURN a }", "CALL scope may only list plain variables (no aliases or expressions), got AS"},
      {"CALL (match) { RETURN 1 }",
       "CALL scope may only list plain variables (no aliases or expressions), got MATCH — a "
       "reserved keyword; backtick it (`match`) to use it as a name"},
      {"CALL (*, a) { RETURN a }", "CALL scope `(*)` must contain only `*` (aliases and expressions are not allowed)"},
      {"CALL (a", "CALL scope may only list plain variables (no aliases or expressions), got end of input"},
      {"CALL { RETURN 1 AS x FORMAT CSV } RETURN x", "FORMAT is not allowed inside a CALL { } subquery body"},
      {"CALL { WITH a AS b RETURN b }",
       "the importing WITH of a CALL { } subquery may only list plain variables (no aliasing, "
       "projection, aggregation, DISTINCT, or WHERE)"},
      {"CALL { WITH DISTINCT a RETURN a }",
       "the importing WITH of a CALL { } subquery may only list plain variables (no aliasing, "
       "projection, aggregation, DISTINCT, or WHERE)"},
      {"CALL { WITH * RETURN a }",
       "the importing WITH of a CALL { } subquery may only list plain variables (no aliasing, "
       "projection, aggregation, DISTINCT, or WHERE)"},
      {"CALL { MATCH (n) CREATE (m) RETURN n }",
       "write clauses (CREATE / SET / DELETE / REMOVE / MERGE / FOREACH) inside a CALL { } "
       "subquery are not supported in this version"},
      {"CALL { CALL db.labels() YIELD label }",
       "a CALL { } subquery body must end with RETURN; unit subqueries (no RETURN) are not "
       "supported in this version"},
      {"CALL { RETURN 1 AS x UNION MATCH (n) }",
       "a CALL { } subquery body must end with RETURN; unit subqueries (no RETURN) are not "
       "supported in this version"},
      {"CALL { RETURN 1 AS x UNION RETURN 1 AS y } RETURN x",
       "All sub queries in a UNION must have the same return column names (left side [\"x\"] != "
       "right side [\"y\"])."},
      {"RETURN 1 FORMAT JSON", "Expected format name after FORMAT (supported: CSV), got JSON"},
      {"RETURN 1 FORMAT", "Expected format name after FORMAT (supported: CSV), got end of input"},
      {"RETURN 1 AS x UNION RETURN 2 AS x FORMAT CSV MATCH (n) DELETE n",
       "Unexpected token after FORMAT CSV: MATCH — FORMAT must end the query"},
      // Projections.
      {"RETURN a, a", "Multiple result columns with the same name are not supported: 'a' (rename one with AS)"},
      {"RETURN count(*), count(*)",
       "Multiple result columns with the same name are not supported: 'count(*)' (rename one with AS)"},
      {"MATCH (n) RETURN n.x, 1 AS `n.x`",
       "Multiple result columns with the same name are not supported: 'n.x' (rename one with AS)"},
      // the first name that repeats an earlier one, wherever the earlier one stands
      {"WITH 1 AS a, 2 AS b, 3 AS c, 4 AS b, 5 AS a RETURN a",
       "Multiple result columns with the same name are not supported: 'b' (rename one with AS)"},
      {"MATCH (n) RETURN n ORDER BY n.x NULLS middle",
       "Expected FIRST or LAST after NULLS in ORDER BY, found Some(Identifier(\"middle\"))"},
      {"MATCH (n) RETURN n ORDER BY n.x NULLS", "Expected FIRST or LAST after NULLS in ORDER BY, found None"},
      {"CALL p() YIELD *", "Expected column name in YIELD, got *"},
      {"CALL p() YIELD a,", "Expected column name in YIELD, got end of input"},
      // MATCH bodies.
      {"MATCH RETURN 1", "Expected a pattern in MATCH clause"},
      {"MATCH (a), p = (b) RETURN p", "Unexpected token in MATCH pattern: ="},
      {"MATCH p = shortestPath((a)-[:R*2..5]->(b)) RETURN p",
       "shortestPath() does not support a minimum length other than 0 or 1, but the pattern writes "
       "`*2..5` (minimum 2)."},
      {"MATCH p = shortestPath((a)-[:R*3]->(b)) RETURN p",
       "shortestPath() does not support a minimum length other than 0 or 1, but the pattern writes "
       "`*3` (minimum 3)."},
      {"MATCH p = allShortestPaths((a)-[:R*2..]->(b)) RETURN p",
       "allShortestPaths() does not support a minimum length other than 0 or 1, but the pattern "
       "writes `*2..` (minimum 2)."},
      {"MATCH p = shortestPath((a)-[:R]->(b)-[:S]->(c)) RETURN p",
       "shortestPath() requires a pattern of two nodes joined by exactly one relationship, like "
       "(a)-[:R*..5]-(b); this pattern has 2 relationships across 3 nodes."},
      {"MATCH (n:A&B) RETURN n", "Unexpected token in MATCH pattern: &"},
      {"MATCH (n WHERE n.x = 1) RETURN n",
       "Unexpected token in MATCH pattern: WHERE — a reserved keyword; backtick it (`where`) to use "
       "it as a name"},
      {"MATCH (a)->(b) RETURN a",
       "Pattern parse error: Syntax error: expected '[', but found '>'. Check your pattern syntax."},
      {"MATCH (n) WHERE EXISTS { } RETURN n", "Expected a pattern inside EXISTS { }"},
      {"MATCH (n) WHERE EXISTS { RETURN 1 } RETURN n",
       "Unexpected token in EXISTS pattern: RETURN — a reserved keyword; backtick it (`return`) to "
       "use it as a name"},
      {"MATCH (n) WHERE EXISTS { (n)-->(m) AND } RETURN n",
       "Unexpected token in EXISTS pattern: AND — a reserved keyword; backtick it (`and`) to use it "
       "as a name"},
      {"MATCH (n) WHERE EXISTS { (n)->() } RETURN n",
       "Pattern parse error in EXISTS: Syntax error: expected '[', but found '>'. Check your pattern "
       "syntax."},
      // Write clauses.
      {"MATCH (n) SET n", "Expected '.', ':', '=', or '+=' after variable name in SET"},
      {"MATCH (n) SET n RETURN n", "Expected '.', ':', '=', or '+=' after variable name in SET"},
      {"MATCH (n) SET n.a", "Expected Equals, but reached end of query"},
      {"MATCH (n) SET 1 = 2", "Expected variable name in SET, got 1"},
      {"MATCH (n) SET n.a = 1,", "Expected variable name in SET, got end of input"},
      {"MATCH (n) SET n:", "Expected label name after ':'"},
      {"MATCH (n) REMOVE n", "Expected '.' or ':' after variable name in REMOVE"},
      {"MATCH (n) REMOVE n.", "Expected property name after '.' in REMOVE"},
      {"MATCH (n) REMOVE n:1", "Expected label name after ':' in REMOVE, got 1"},
      {"MATCH (n) REMOVE $x", "Expected variable name in REMOVE, got $x"},
      {"MATCH (n) DETACH n", "Expected Delete, found Identifier(\"n\")"},
      {"MATCH (n) DELETE n.x", "Unexpected token at start of clause: ."},
      {"MATCH (n) DELETE", "Expected variable name in DELETE, got end of input"},
      {"MATCH (n) DELETE MATCH",
       "Expected variable name in DELETE, got MATCH — a reserved keyword; backtick it (`match`) to "
       "use it as a name"},
      {"CREATE (a)-->(b)", "Expected LBracket, found Dash"},
      {"CREATE (a)-[]->(b)", "CREATE requires a relationship type (e.g. [:KNOWS])"},
      {"CREATE (a)-[r]->(b)", "CREATE requires a relationship type (e.g. [:KNOWS])"},
      {"CREATE (a)<-[:R]->(b)", "Cannot have both < and > in CREATE edge pattern"},
      {"CREATE (a)-[:R]-(b)", "CREATE edges must have a direction (-> or <-)"},
      {"CREATE (a)-[:R|S]->(b)", "Expected RBracket, found Pipe"},
      {"CREATE (a {x: 1)", "Expected RBrace, found RParen"},
      {"MATCH (n) CREATE INDEX FOR (p:P) ON (p.x)",
       "schema commands (CREATE/DROP INDEX, CREATE/DROP CONSTRAINT, SHOW INDEXES) are standalone "
       "statements: they cannot follow another clause or appear inside a CALL { } subquery body"},
      {"INSERT (n:A:B)", "INSERT requires '&' between multiple labels; ':' may introduce only the first label"},
      {"INSERT (a)-[:R|S]->(b)", "INSERT relationships require exactly one static type"},
      {"INSERT (a)-[r]->(b)", "INSERT requires exactly one static relationship type introduced by ':' or IS"},
      {"INSERT (a)<-[:R]->(b)", "INSERT relationships must have exactly one direction"},
      {"INSERT (a)-[:R]-(b)", "INSERT relationships must be directed with -> or <-"},
      {"INSERT p = (a)", "INSERT does not allow named paths; remove the path assignment"},
      {"INSERT (a $props)", "INSERT properties must be an inline map, not a map parameter"},
      {"INSERT (a:$L)", "Expected static label after ':' or IS in INSERT, got $L"},
      {"MERGE (n) ON DELETE SET n.x = 1", "Expected CREATE or MATCH after ON in MERGE, got DELETE"},
      {"MERGE (n) ON", "Expected CREATE or MATCH after ON in MERGE, got end of input"},
      {"FOREACH (x IN l | MATCH (n))",
       "FOREACH body may only contain CREATE / INSERT / SET / DELETE / REMOVE / MERGE / FOREACH, "
       "got MATCH"},
      {"FOREACH (x IN l | SET x.a = 1",
       "FOREACH body may only contain CREATE / INSERT / SET / DELETE / REMOVE / MERGE / FOREACH, "
       "got end of input"},
      {"FOREACH (1 IN l | )", "Expected identifier, got 1"},
  };
  // Rows are compared with EXPECT, so one run lists all messages that differ, along with the texts
  // that caused them.
  for (const auto& c : cases) EXPECT_EQ(parse_error_head(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace tovlex::cypher
