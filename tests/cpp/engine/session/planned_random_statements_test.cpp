// Random read statements planned and run through the statement entry, so that the sanitizer
// build sees every planning pass on shapes like those the reference evaluation draws: several
// MATCH clauses with their WHERE, variable-length hops, OPTIONAL MATCH, WITH of arithmetic with a
// WHERE (at times passing a node on under a new name), groupings (their keys and arguments at
// times functions of one node), COUNT { } and EXISTS { } conditions of one or two hops, ORDER BY with LIMIT, and UNION. A pass that reads a tree
// it has moved from or freed shows here as a sanitizer report (or a crash in the plain build);
// the answers themselves are compared with a model of the graph by the Python tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/session/execute.h"
#include "engine/util/error.h"

namespace tovlex::session {
namespace planned_random_statements_test {

// 8 cities (id, region, area float), 24 persons (id, age, score float, name; some missing),
// each living in a city, knowing two others, and 6 companies they work at.
const char* const kGraph[] = {
    "UNWIND range(1, 8) AS i CREATE (:City {id: i, region: CASE i % 2 WHEN 0 THEN 'north' ELSE "
    "'south' END, area: i * 1.5, population: CASE WHEN i % 3 = 0 THEN null ELSE i * 100 END})",
    "UNWIND range(1, 24) AS i CREATE (:Person {id: i, age: CASE WHEN i % 5 = 0 THEN null ELSE 20 "
    "+ i END, score: (i % 7) * 0.5 - 1.0, name: 'p' + toString(i % 6), active: i % 2 = 0})",
    "UNWIND range(1, 6) AS i CREATE (:Company {id: i, revenue: CASE WHEN i = 3 THEN null ELSE i * "
    "10 END})",
    "MATCH (p:Person), (c:City) WHERE c.id = p.id % 8 + 1 CREATE (p)-[:LIVES_IN {w: p.id % 3}]->(c)",
    "MATCH (a:Person), (b:Person) WHERE b.id = (a.id * 5) % 24 + 1 OR b.id = (a.id + 3) % 24 + 1 "
    "CREATE (a)-[:KNOWS {w: (a.id + b.id) % 4}]->(b)",
    "MATCH (p:Person), (c:Company) WHERE c.id = p.id % 6 + 1 AND p.id % 4 <> 0 "
    "CREATE (p)-[:WORKS_AT]->(c)",
};

struct Var {
  std::string name;
  std::string label;  // "" for a value of a WITH
};

// One statement drawn from a seed. Names in scope are tracked across WITH clauses so that the
// statement mostly plans; one that is refused is still planned as far as the check that
// refuses it.
class Draw {
 public:
  explicit Draw(std::uint32_t seed) : rng_(seed) {}

  std::string statement() {
    std::string text = query_part();
    if (chance(0.12)) {
      scope_.clear();
      text += pick({" UNION ", " UNION ALL "}) + query_part_like(columns_);
    }
    return text;
  }

 private:
  std::mt19937 rng_;
  std::vector<Var> scope_;
  std::vector<std::string> columns_;
  int next_ = 0;

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  int upto(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string pick(std::initializer_list<const char*> xs) {
    return *(xs.begin() + upto(static_cast<int>(xs.size())));
  }
  std::string fresh(const char* prefix) { return prefix + std::to_string(next_++); }

  // The nodes of the scope (of `label` when given); with `relationships`, the relationships too.
  std::vector<const Var*> nodes(const std::string& label = "", bool relationships = false) const {
    std::vector<const Var*> out;
    for (const Var& v : scope_) {
      if (v.label.empty() || (v.label == "rel" && !relationships)) continue;
      if (label.empty() || v.label == label) out.push_back(&v);
    }
    return out;
  }
  std::vector<const Var*> values() const {
    std::vector<const Var*> out;
    for (const Var& v : scope_) {
      if (v.label.empty()) out.push_back(&v);
    }
    return out;
  }

  static std::vector<const char*> numeric_properties(const std::string& label) {
    if (label == "City") return {"id", "area", "population"};
    if (label == "Person") return {"id", "age", "score"};
    if (label == "Company") return {"id", "revenue"};
    return {"w"};
  }

  std::string number_literal() {
    return chance(0.5) ? std::to_string(upto(30) - 5) : std::to_string(upto(40) * 0.25 - 2.0);
  }

  // A number read from the scope: a property, a value of a WITH, or arithmetic over them.
  std::string number(int depth = 0) {
    const std::vector<const Var*> ns = nodes("", true);
    const std::vector<const Var*> vs = values();
    const int roll = upto(10);
    if (depth < 2 && roll < 3) {
      const std::string op = pick({" + ", " - ", " * ", " / ", " % "});
      const std::string right = op == " / " || op == " % " ? (chance(0.5) ? number(depth + 1) : "2")
                                                           : number(depth + 1);
      return "(" + number(depth + 1) + op + right + ")";
    }
    if (roll < 8 && !ns.empty()) {
      const Var& v = *ns[upto(static_cast<int>(ns.size()))];
      const auto props = numeric_properties(v.label);
      return v.name + "." + props[upto(static_cast<int>(props.size()))];
    }
    if (!vs.empty() && roll < 9) return vs[upto(static_cast<int>(vs.size()))]->name;
    const std::vector<const Var*> people = nodes("Person");
    if (depth < 2 && roll == 9 && !people.empty() && chance(0.7)) return of_one_node(*people[upto(static_cast<int>(people.size()))]);
    return number_literal();
  }

  // A number that is a function of one node, which a grouping or a WHERE may compute once per
  // node: a call, a coalesce, a CASE, the size of a text, a count from the node.
  std::string of_one_node(const Var& p) {
    const std::string v = p.name + "." + pick({"age", "score", "id"});
    switch (upto(6)) {
      case 0: return "abs(" + v + " - 30)";
      case 1: return "coalesce(" + v + ", 0)";
      case 2: return "CASE WHEN " + v + " IS NULL THEN 0 ELSE " + v + " * 2 END";
      case 3: return "size(" + p.name + ".name)";
      case 4: return "COUNT { MATCH (" + p.name + ")-[:KNOWS]-(:Person) }";
      default: return "sign(" + v + " - 25)";
    }
  }

  std::string count_subquery(const Var& v) {
    const std::string x = fresh("x");
    std::string inner;
    if (v.label == "City") inner = "(" + v.name + ")<-[:LIVES_IN]-(" + x + ":Person)";
    else if (v.label == "Company") inner = "(" + v.name + ")<-[:WORKS_AT]-(" + x + ":Person)";
    else inner = "(" + v.name + ")-[:KNOWS]-(" + x + ":Person)";
    // At times a second hop past the first, as in the reference's two-hop counts.
    if (chance(0.3)) inner += "-[:" + std::string(pick({"LIVES_IN]->(:City)", "KNOWS]->(:Person)"}));
    // Its WHERE reads the counted node alone, or the row and the counted node together (judged
    // from the row and each match without a joined row), at times behind an OR.
    std::string where;
    const int kind = upto(4);
    const auto props = numeric_properties("Person");
    const std::string across = "(" + number() + " - " + x + "." +
                               props[upto(static_cast<int>(props.size()))] + ") " +
                               pick({"=", "<", ">="}) + " " + number_literal();
    if (kind == 1) where = " WHERE " + x + ".active";
    else if (kind == 2) where = " WHERE " + across;
    else if (kind == 3) where = " WHERE (" + x + ".active OR " + across + ")";
    return pick({"COUNT", "EXISTS"}) == std::string("COUNT")
               ? "COUNT { MATCH " + inner + where + " } " + pick({"<>", ">=", "="}) + " " +
                     std::to_string(upto(4))
               : "EXISTS { MATCH " + inner + where + " }";
  }

  std::string condition(int depth = 0) {
    const int roll = upto(12);
    if (depth < 2 && roll < 3) {
      const std::string op = pick({" AND ", " OR ", " XOR "});
      return "(" + condition(depth + 1) + op + condition(depth + 1) + ")";
    }
    if (depth < 2 && roll == 3) return "NOT (" + condition(depth + 1) + ")";
    const std::vector<const Var*> ns = nodes();
    if (roll == 4 && !ns.empty()) return count_subquery(*ns[upto(static_cast<int>(ns.size()))]);
    if (roll == 5) return number() + pick({" IS NULL", " IS NOT NULL"});
    if (roll == 6) return number() + " IN [" + number_literal() + ", " + number_literal() + "]";
    const std::vector<const Var*> people = nodes("Person");
    if (roll == 7 && !people.empty()) {
      const Var& p = *people[upto(static_cast<int>(people.size()))];
      return chance(0.5) ? p.name + ".name STARTS WITH 'p" + std::to_string(upto(6)) + "'"
                         : p.name + ".active";
    }
    const std::vector<const Var*> cities = nodes("City");
    if (roll == 8 && !cities.empty()) {
      return cities[upto(static_cast<int>(cities.size()))]->name + ".region " +
             pick({">=", "=", "<"}) + " 'north'";
    }
    return number() + " " + pick({"=", "<>", "<", "<=", ">", ">="}) + " " +
           (chance(0.7) ? number_literal() : number());
  }

  // A node of `label`, new or from the scope; a new one is added to the scope.
  std::string node(const std::string& label, bool reuse) {
    const std::vector<const Var*> known = nodes(label);
    if (reuse && !known.empty() && chance(0.6)) return "(" + known[upto(static_cast<int>(known.size()))]->name + ")";
    const std::string n = fresh("n");
    scope_.push_back({n, label});
    std::string props;
    if (chance(0.1)) props = " {id: " + std::to_string(upto(10) + 1) + "}";
    return "(" + n + (chance(0.85) ? ":" + label : "") + props + ")";
  }

  std::string rel(const char* type, bool forward) {
    std::string name;
    if (chance(0.3)) {
      name = fresh("r");
      scope_.push_back({name, std::string("rel")});
    }
    std::string hops;
    if (std::string(type) == "KNOWS" && name.empty() && chance(0.2)) hops = pick({"*1..2", "*1..3", "*2"});
    // At times a hop of any type, of variable length, as the reference draws.
    const std::string typed = !hops.empty() && chance(0.3) ? "" : std::string(":") + type;
    const std::string body = "[" + name + typed + hops + "]";
    return forward ? "-" + body + "->" : "<-" + body + "-";
  }

  // A chain of one to three hops from a node of the scope or a new one.
  std::string chain(bool anchored) {
    std::string label = pick({"Person", "Person", "City", "Company"});
    if (anchored) {
      const std::vector<const Var*> ns = nodes();
      if (!ns.empty()) label = ns[upto(static_cast<int>(ns.size()))]->label;
    }
    std::string text = node(label, anchored);
    const int hops = 1 + upto(3);
    for (int h = 0; h < hops; ++h) {
      if (label == "City") {
        text += rel("LIVES_IN", false) + node("Person", h > 0);
        label = "Person";
      } else if (label == "Company") {
        text += rel("WORKS_AT", false) + node("Person", h > 0);
        label = "Person";
      } else {
        const int to = upto(4);
        if (to == 0) {
          text += rel("LIVES_IN", true) + node("City", true);
          label = "City";
        } else if (to == 1) {
          text += rel("WORKS_AT", true) + node("Company", true);
          label = "Company";
        } else {
          const bool either = chance(0.3);
          const std::string r = rel("KNOWS", chance(0.5));
          text += (either ? "-" + r.substr(r.find('['), r.find(']') - r.find('[') + 1) + "-" : r) +
                  node("Person", h > 0);
        }
      }
    }
    return text;
  }

  std::string match(bool optional) {
    std::string text = optional ? "OPTIONAL MATCH " : "MATCH ";
    text += chain(optional || !scope_.empty());
    if (chance(0.3)) text += ", " + chain(true);
    if (chance(0.6)) text += " WHERE " + condition();
    return text;
  }

  std::string aggregate() {
    const int roll = upto(6);
    if (roll == 0) return "count(*)";
    if (roll == 1) return "sum(" + number() + ")";
    if (roll == 2) return "min(" + number() + ")";
    if (roll == 3) return "max(" + number() + ")";
    const std::vector<const Var*> ns = nodes();
    if (roll == 4 && !ns.empty()) return "count(DISTINCT " + ns[upto(static_cast<int>(ns.size()))]->name + ")";
    return "collect(" + number() + ")";
  }

  // WITH: values of arithmetic, some variables passed on, at times a grouping, and a WHERE.
  std::string with() {
    std::vector<Var> kept;
    std::string items;
    auto add = [&](const std::string& item) { items += (items.empty() ? "" : ", ") + item; };
    for (const Var& v : scope_) {
      if (!v.label.empty() && v.label != "rel" && chance(0.5)) {
        // At times the node goes on under a new name.
        if (chance(0.2)) {
          const std::string m = fresh("m");
          add(v.name + " AS " + m);
          kept.push_back({m, v.label});
        } else {
          add(v.name);
          kept.push_back(v);
        }
      }
    }
    const int made = 1 + upto(2);
    for (int i = 0; i < made; ++i) {
      const std::string w = fresh("w");
      add(number() + " AS " + w);
      kept.push_back({w, ""});
    }
    if (chance(0.3)) {
      const std::string w = fresh("w");
      add(aggregate() + " AS " + w);
      kept.push_back({w, ""});
    }
    scope_ = kept;
    std::string text = std::string("WITH ") + (chance(0.1) ? "DISTINCT " : "") + items;
    if (chance(0.7)) text += " WHERE " + condition();
    return text;
  }

  std::string ret() {
    columns_.clear();
    std::string items;
    const int n = 1 + upto(3);
    const bool grouped = chance(0.5);
    for (int i = 0; i < n; ++i) {
      const std::string c = "c" + std::to_string(i);
      const std::string e = grouped && i == n - 1 ? aggregate() : number();
      items += (items.empty() ? "" : ", ") + e + " AS " + c;
      columns_.push_back(c);
    }
    std::string text = std::string("RETURN ") + (chance(0.15) ? "DISTINCT " : "") + items;
    if (chance(0.4)) {
      text += " ORDER BY ";
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        text += (i ? ", " : "") + columns_[i] + (chance(0.5) ? " DESC" : "");
      }
      if (chance(0.7)) text += " LIMIT " + std::to_string(1 + upto(10));
    }
    return text;
  }

  std::string query_part() {
    std::string text = match(false);
    const int clauses = upto(4);
    for (int i = 0; i < clauses; ++i) {
      const int roll = upto(5);
      if (roll < 2) text += " " + match(false);
      else if (roll < 4) text += " " + match(true);
      else text += " " + with();
    }
    if (chance(0.6)) text += " " + with();
    if (chance(0.3)) text += " " + match(chance(0.5));
    return text + " " + ret();
  }

  // A second branch for UNION, answering the columns of the first.
  std::string query_part_like(const std::vector<std::string>& columns) {
    std::string text = match(false);
    if (chance(0.5)) text += " " + match(true);
    if (chance(0.5)) text += " " + with();
    text += " RETURN ";
    for (std::size_t i = 0; i < columns.size(); ++i) text += (i ? ", " : "") + number() + " AS " + columns[i];
    return text;
  }
};

DirGraph& shared_graph() {
  static DirGraph* graph = [] {
    auto* g = new DirGraph();
    for (const char* text : kGraph) execute_mut(*g, text, ExecuteOptions{});
    return g;
  }();
  return *graph;
}

// Each statement plans and runs to rows or to a Cypher error (a work budget stops the few that
// join too much), on one thread and on several, streamed and whole; EXPLAIN plans it again. Most
// of the draws must run, or the test shows little.
TEST(PlannedRandomStatementsTest, EveryDrawPlansAndRunsWithoutAMemoryFault) {
  const DirGraph& graph = shared_graph();
  constexpr std::uint32_t kDraws = 600;
  std::uint32_t answered = 0;
  for (std::uint32_t seed = 0; seed < kDraws; ++seed) {
    const std::string text = Draw(seed).statement();
    SCOPED_TRACE(text);
    for (int mode = 0; mode < 3; ++mode) {
      ExecuteOptions options;
      options.parallel = mode == 1;
      options.streaming = mode != 2;
      options.max_work_units = 200'000;
      try {
        execute_read(graph, text, options);
        answered += mode == 0 ? 1 : 0;
      } catch (const EngineError&) {
      }
    }
    try {
      execute_read(graph, "EXPLAIN " + text, ExecuteOptions{});
    } catch (const EngineError&) {
    }
  }
  EXPECT_GT(answered, kDraws * 3 / 4);
}

// The statement whose planning read a clause list while a pass had moved half of it away.
TEST(PlannedRandomStatementsTest, AWithOfArithmeticAfterTwoMatchesPlans) {
  const DirGraph& graph = shared_graph();
  const std::string text =
      "MATCH (n0:City)<-[:LIVES_IN]-(n1:Person)<-[:KNOWS]-(n2:Person)-[:KNOWS]-(n3:Person) "
      "WHERE (n0.region >= 'north' AND n3.id <= 233) MATCH (n0)-[:LIVES_IN]-(n4:Person) "
      "WITH (n0.id - n0.area) AS w0 WHERE w0 IN [0.98] RETURN count(*) AS c";
  const ExecuteOutcome out = execute_read(graph, text, ExecuteOptions{});
  ASSERT_EQ(out.result.row_count(), 1u);
  EXPECT_EQ(out.result.rows[0][0], Value::int64(0));
}

}  // namespace planned_random_statements_test
}  // namespace tovlex::session
