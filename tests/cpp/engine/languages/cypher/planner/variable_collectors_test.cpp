/*
 * Parses short Cypher texts and checks which variable names the planner's collectors report for an
 * expression or a clause, which names a clause leaves in scope, and whether a MATCH's property
 * maps mention given names. A table row is parsed with parse_query, one expression or clause is
 * picked from the result, and the function under test runs on it. Collected names land in a
 * NameSet that joined() flattens to a string, so the expected strings list names in the set's
 * iteration order, which is alphabetical here.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {
namespace {

// An empty set gives "", which is what the rows expecting no variables compare against. The comma
// goes in only once something has been written, so {n, x} becomes "n,x".
std::string joined(const NameSet& s) {
  std::string out;
  for (const auto& n : s) out += (out.empty() ? "" : ",") + n;
  return out;
}

// The text is wrapped in a RETURN because the parser takes whole statements. The parsed query is a
// temporary, so the expression is returned by value; a reference into it would dangle.
Expression expr(const std::string& text) {
  return parse_query("RETURN " + text).clauses.at(0).as<Clause::Return>()->clause.items.at(0).expression;
}

// Counts names the expression binds for itself as well as those it takes from outside: x in the
// comprehension, acc and i in reduce. Parameters, property names and map keys are not variables,
// so "{k: v, j: 1}" yields only v.
TEST(VariableCollectorsTest, ExpressionReads) {
  const std::pair<const char*, const char*> cases[] = {
      {"[x IN xs WHERE x > n | x * 2]", "n,x,xs"},
      {"count(*)", ""},
      {"$p + 1", ""},
      {"a.name + b", "a,b"},
      {"CASE WHEN a.x > 1 THEN b ELSE c END", "a,b,c"},
      {"CASE k WHEN 1 THEN v END", "k,v"},
      {"reduce(acc = z, i IN items | acc + i)", "acc,i,items,z"},
      {"n {.name, friend: m.name}", "m,n"},
      {"any(x IN xs WHERE x = y)", "x,xs,y"},
      {"xs[i]", "i,xs"},
      {"xs[a..b]", "a,b,xs"},
      {"{k: v, j: 1}", "v"},
      {"COUNT { (a)-[r]->(b {k: c.x}) WHERE b.y > d }", "a,b,c,d,r"},
      {"size(keys(m))", "m"},
  };
  for (const auto& [text, want] : cases) {
    NameSet s;
    collect_expression_variables(expr(text), s);
    EXPECT_EQ(joined(s), want) << text;
  }
}

// The free reads leave out what a comprehension, a quantifier or reduce binds for itself, and
// only where it binds it.
TEST(VariableCollectorsTest, FreeExpressionReads) {
  // The same name can be bound in one place and free in another. In "[x IN x.list | x]" the list
  // is evaluated before x is bound, so x stays free; in "reduce(acc = acc, i IN i | acc)" the
  // start value and the list are outside the binding too. Pattern variables of a COUNT subquery
  // still count as free.
  const std::pair<const char*, const char*> cases[] = {
      {"[x IN xs WHERE x > n | x * 2]", "n,xs"},
      {"[x IN xs]", "xs"},
      {"[x IN x.list | x]", "x"},
      {"[x IN xs | x] + x", "x,xs"},
      {"[x IN xs | [y IN x WHERE y > x | y + z]]", "xs,z"},
      {"reduce(acc = z, i IN items | acc + i + k)", "items,k,z"},
      {"reduce(acc = acc, i IN i | acc)", "acc,i"},
      {"any(x IN xs WHERE x = y)", "xs,y"},
      {"size([i IN list WHERE i > x])", "list,x"},
      {"CASE WHEN all(v IN vs WHERE v > 0) THEN v END", "v,vs"},
      {"n {.name, friend: [f IN fs | f.name]}", "fs,n"},
      {"COUNT { (a)-->(b) WHERE b.y IN [q IN qs | q] }", "a,b,qs"},
  };
  for (const auto& [text, want] : cases) {
    NameSet s;
    collect_free_expression_variables(expr(text), s);
    EXPECT_EQ(joined(s), want) << text;
  }
}

// Reads and binds overlap on purpose: a MATCH lists its own element variables in both. A RETURN
// item binds its alias, or its own name when it is a bare variable, so "n.name" without an alias
// binds nothing. FOREACH reports its loop variable as read but binds nothing for later clauses.
TEST(VariableCollectorsTest, ClauseReadsAndBinds) {
  struct Case {
    const char* text;
    // Zero-based position of the clause under test; rows with 1 have an earlier clause in front
    // that is parsed but not collected from.
    std::size_t clause;
    const char* reads;
    const char* binds;
  };
  const Case cases[] = {
      {"RETURN count(*)", 0, "", ""},
      {"MATCH (n) RETURN n.name AS name", 1, "n", "name"},
      {"MATCH (n) RETURN n.name", 1, "n", ""},
      {"MATCH (n) RETURN n", 1, "n", "n"},
      {"UNWIND list AS item RETURN item", 0, "list", "item"},
      {"LOAD CSV FROM $f AS row RETURN row", 0, "row", "row"},
      {"MATCH (a) CALL { WITH a MATCH (a)-->(b) RETURN b } RETURN b", 1, "a,b", "b"},
      {"MATCH (a) MATCH (n {owner: a.id}) RETURN n", 1, "a,n", "n"},
      {"MATCH (n {age: 30}) RETURN n", 0, "n", "n"},
      {"MATCH p = (a)-[r]->(b) RETURN p", 0, "a,b,p,r", "a,b,p,r"},
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) WHERE b.x = c RETURN b", 1, "a,b,c", "a,b"},
      // A write clause reads the nodes it joins, what its maps and values read, and what it
      // changes.
      {"CREATE (a:T)-[r:R]->(b:T) RETURN a", 0, "a,b", "a,b,r"},
      {"MATCH (x) CREATE (x)-[r:R {w: x.w + k}]->(:T {v: [i IN l | i]})", 1, "i,k,l,x", "r,x"},
      {"MERGE (a:T {k: 1})", 0, "a", "a"},
      {"MATCH (x) MERGE (a:T {k: x.k}) ON CREATE SET a.n = n ON MATCH SET a += m", 1, "a,m,n,x", "a"},
      {"MATCH (x) SET x.p[i] = v, x:L, y = m", 1, "i,m,v,x,y", ""},
      {"MATCH (x), (y) DELETE x, y", 1, "x,y", ""},
      {"MATCH (x) REMOVE x.p, y:L", 1, "x,y", ""},
      {"CALL db.labels() YIELD label AS l, x RETURN l", 0, "", "l,x"},
      {"FOREACH (x IN xs | CREATE (:T {v: x}))", 0, "x,xs", ""},
  };
  for (const auto& c : cases) {
    CypherQuery q = parse_query(c.text);
    NameSet reads, binds;
    collect_clause_read_variables(q.clauses.at(c.clause), reads);
    collect_clause_bound_variables(q.clauses.at(c.clause), binds);
    EXPECT_EQ(joined(reads), c.reads) << c.text;
    EXPECT_EQ(joined(binds), c.binds) << c.text;
  }
}

// WITH replaces the scope while UNWIND only adds to it. From {a, b, c}, "WITH a, b.x AS y" leaves
// {a, y}, and an unaliased "a.x + 1" leaves nothing because it gives no name.
TEST(VariableCollectorsTest, ScopeAfterWith) {
  const std::pair<const char*, const char*> cases[] = {
      {"WITH a, b.x AS y RETURN 1", "a,y"},
      {"WITH *, b.x AS y RETURN 1", "a,b,c,y"},
      {"WITH a.x + 1 RETURN 1", ""},
      {"UNWIND l AS d RETURN 1", "a,b,c,d"},
  };
  for (const auto& [text, want] : cases) {
    // Rebuilt for each row, since the update changes the set in place.
    NameSet scope = {"a", "b", "c"};
    update_scope_after_clause(scope, parse_query(text).clauses.at(0));
    EXPECT_EQ(joined(scope), want) << text;
  }
}

TEST(VariableCollectorsTest, MatchPropertiesReferenceAny) {
  // The variable b is left out, so the "b.id" row shows that a property map counts only when it
  // reads one of these names.
  const std::vector<std::string> names = {"a", "k"};
  const std::pair<const char*, bool> cases[] = {
      {"MATCH (n {owner: a}) RETURN n", true},
      {"MATCH (n {owner: a.id}) RETURN n", true},
      {"MATCH (n)-[r {w: k}]->(m) RETURN n", true},
      {"MATCH (n {owner: b.id}) RETURN n", false},
      {"MATCH (a) WHERE a.x = k RETURN a", false},  // element variables and WHERE don't count
      {"MATCH (n {v: 30}) RETURN n", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(match_properties_reference_any(names, parse_query(text).clauses.at(0)), want) << text;
  }
}

}  // namespace
}  // namespace tovlex::cypher
