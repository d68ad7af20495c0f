/*
 * Checks the rows that describe a query plan: step number, operator label and estimated row count.
 * A fake graph view supplies the counts and closure answers, so the expected estimates follow from
 * numbers set in the tests. Queries are either parsed from text or assembled clause by clause for
 * operators that the tests build by hand; the resulting rows are converted to a small comparable
 * struct. The label and pattern text functions are also called directly, without a graph.
 */
#include "engine/languages/cypher/executor/explain_rows.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/datatypes/prop_map.h"
#include "engine/languages/cypher/parser/parser.h"

namespace tovlex::cypher::executor {
namespace {

// Answers from public tables that a test can change before explaining a plan, and logs the probes
// it receives so that the test can see what was asked.
class FakeGraph : public ExplainGraphView {
 public:
  // The transparent comparator lets find take a string_view without building a string. Empty is
  // listed with 0 to cover a known type without nodes beside a type that is not listed at all;
  // both count as 0.
  std::map<std::string, std::uint64_t, std::less<>> counts{{"Person", 40}, {"Company", 7},
                                                           {"Empty", 0}};
  std::uint64_t total = 100;
  std::uint64_t indexed_types = 3;
  // label -> (property names asked for -> member types)
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>,
           std::less<>>
      closures;
  // Mutable because closure_probe is const yet has to record its calls.
  mutable std::vector<std::pair<std::string, std::vector<std::string>>> probes;

  std::uint64_t node_type_count(std::string_view type) const override {
    auto it = counts.find(type);
    return it == counts.end() ? 0 : it->second;
  }
  std::uint64_t node_total() const override { return total; }
  std::uint64_t indexed_node_type_count() const override { return indexed_types; }
  // Logs the call first, then answers only if the property names equal the stored list, order
  // included. Asking for name, code would miss an entry stored as code, name, so the tests also
  // pin the order in which the names are offered.
  std::optional<std::vector<std::string>> closure_probe(
      std::string_view label, const std::vector<std::string>& properties) const override {
    probes.emplace_back(std::string(label), properties);
    auto it = closures.find(label);
    if (properties.empty() || it == closures.end() || it->second.first != properties) {
      return std::nullopt;
    }
    return it->second.second;
  }
};

// The defaulted comparison lets whole vectors of rows be compared at once. An estimate without a
// value stands for a null cell, which is not the same as an estimate of 0.
struct Row {
  std::int64_t step;
  std::string operation;
  std::optional<std::int64_t> estimate;
  bool operator==(const Row&) const = default;
};

// Lets the test library print rows when a comparison fails; it is found by argument lookup because
// it shares Row's namespace.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "(" << r.step << ", " << r.operation << ", "
            << (r.estimate ? std::to_string(*r.estimate) : "null") << ")";
}

// Checks the shape of the result before converting it: three named columns, three cells in a row,
// and none of the optional parts set. It uses EXPECT because the fatal ASSERT form cannot be used
// in a function that returns a value.
std::vector<Row> rows_of(const QueryResult& result) {
  EXPECT_EQ(result.columns, (std::vector<std::string>{"step", "operation", "estimated_rows"}));
  EXPECT_FALSE(result.stats || result.diagnostics || result.profile || result.lazy);
  std::vector<Row> out;
  for (const auto& r : result.rows) {
    EXPECT_EQ(r.size(), 3u);
    out.push_back(Row{r[0].as_int64(), std::string(r[1].as_str()),
                      r[2].is_null() ? std::nullopt : std::optional(r[2].as_int64())});
  }
  return out;
}

// The tags replace whatever the parsed query carries, so a test decides exactly which optimizer
// pass rows appear.
std::vector<Row> explain(std::string_view query, const FakeGraph& graph,
                         std::vector<std::string> tags = {}) {
  CypherQuery plan = parse_query(query);
  plan.optimizer_tags = std::move(tags);
  return rows_of(explain_plan_rows(plan, graph));
}

TEST(ExplainRowsTest, ClauseRowsAndEstimates) {
  const FakeGraph g;
  // Without a label the estimate falls back to the node total, 100 here.
  EXPECT_EQ(explain("MATCH (n) RETURN n", g),
            (std::vector<Row>{{1, "Match", 100}, {2, "Return", std::nullopt}}));
  // Steps number rows, not source clauses: the variable-length relationship adds an Expand row
  // after its Match, and the WITH part gives separate rows for With, OrderBy and Limit.
  EXPECT_EQ(explain("MATCH (a:Person)-[:KNOWS*1..3]->(b) WITH b ORDER BY b.x LIMIT 2 RETURN b", g),
            (std::vector<Row>{{1, "Match :Person", 40},
                              {2, "Expand (:Person)-[:KNOWS*1..3]->()", std::nullopt},
                              {3, "With", std::nullopt},
                              {4, "OrderBy", std::nullopt},
                              {5, "Limit", std::nullopt},
                              {6, "Return", std::nullopt}}));
  // The smallest count among the named labels; alternatives each count; extra labels do not.
  EXPECT_EQ(explain("MATCH (a:Person)-[:WORKS_AT]->(c:Company) RETURN a", g)[0],
            (Row{1, "Match :Person, :Company", 7}));
  // Of the two alternatives the smaller count wins, 7 against 40. The unlabelled b adds nothing to
  // the label text.
  EXPECT_EQ(explain("MATCH (a:Person|Company), (b) RETURN a", g)[0],
            (Row{1, "Match :Person|Company", 7}));
  // Nope has no nodes, so counting the extra label would turn this 40 into 0.
  EXPECT_EQ(explain("MATCH (a:Person:Nope) RETURN a", g)[0], (Row{1, "Match :Person", 40}));
  // As the main label of a second node, Nope does count and pulls the minimum down to 0.
  EXPECT_EQ(explain("MATCH (a:Person), (b:Nope) RETURN a", g)[0],
            (Row{1, "Match :Person, :Nope", 0}));
  EXPECT_EQ(explain("OPTIONAL MATCH (a:Company) RETURN a", g)[0],
            (Row{1, "OptionalMatch :Company", 7}));
  EXPECT_EQ(explain("OPTIONAL MATCH (a)-->(b) RETURN a", g)[0], (Row{1, "OptionalMatch", 100}));
}

TEST(ExplainRowsTest, ExpandRows) {
  const FakeGraph g;
  struct Case {
    std::string_view match;
    std::vector<std::string> expands;
  };
  // An Expand row depends on a length range being written: a plain hop gives none, while *3..3
  // gives one although it allows a single length. The text keeps the arrow's direction and shows
  // labels instead of variable names. Rows follow pattern order, also across comma-separated
  // patterns.
  const Case cases[] = {
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN a", {}},
      {"MATCH (a)<-[:A|B*2..4]-(b:Company:Org) RETURN a",
       {"Expand ()<-[:A|B*2..4]-(:Company:Org)"}},
      {"MATCH (a:Person|Company)-[*1..2]-(b) RETURN a", {"Expand (:Person|Company)-[*1..2]-()"}},
      {"MATCH (a)-[:R*0..1]->(b)-[:S]->(c)-[:T*3..3]->(d:Person) RETURN a",
       {"Expand ()-[:R*0..1]->()", "Expand ()-[:T*3..3]->(:Person)"}},
      {"MATCH (a)-[:R*1..2]->(b), (c:Company)-[*2..5]->(d) RETURN a",
       {"Expand ()-[:R*1..2]->()", "Expand (:Company)-[*2..5]->()"}},
  };
  for (const Case& c : cases) {
    std::vector<Row> rows = explain(c.match, g);
    std::vector<std::string> got;
    // Skips the Match row in front and the Return row at the end. Writing i + 1 < size avoids the
    // unsigned wrap that size - 1 would have on an empty list.
    for (std::size_t i = 1; i + 1 < rows.size(); ++i) {
      // Steps start at 1, so the row at index 1 has step 2.
      EXPECT_EQ(rows[i].step, static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(rows[i].estimate, std::nullopt);
      got.push_back(rows[i].operation);
    }
    EXPECT_EQ(got, c.expands) << c.match;
    EXPECT_EQ(rows.back().operation, "Return");
  }
}

TEST(ExplainRowsTest, ClosureProbeRows) {
  FakeGraph g;
  // Stored in name order, whereas the query writes name before code; the fake matches only if the
  // names were sorted before the probe.
  g.closures["Asset"] = {{"code", "name"}, {"Bond", "Equity"}};
  // The query gives isin as a parameter, so this entry must not lead to a ClosureProbe row for
  // Fund.
  g.closures["Fund"] = {{"isin"}, {"EtfFund"}};
  // Neither Asset nor Fund has a count in the fake graph, which makes the Match estimate 0. The
  // probe row comes before the Expand row, and the optimizer tags follow the clauses in their
  // given order.
  const std::vector<Row> rows =
      explain("MATCH (a:Asset {name: 'x', code: 1, v: $p})-[:R*1..2]->(f:Fund {isin: $i}), "
              "(b:Asset|Fund {code: 1}) RETURN a",
              g, {"reorder_match_clauses", "fuse_order_by_top_k"});
  EXPECT_EQ(rows, (std::vector<Row>{{1, "Match :Asset, :Fund, :Asset|Fund", 0},
                                    {2, "ClosureProbe :Asset (Bond, Equity)", std::nullopt},
                                    {3, "Expand (:Asset)-[:R*1..2]->(:Fund)", std::nullopt},
                                    {4, "Return", std::nullopt},
                                    {5, "OptimizerPass reorder_match_clauses", std::nullopt},
                                    {6, "OptimizerPass fuse_order_by_top_k", std::nullopt}}));
  // Only fixed equalities are offered to the probe, in name order: a parameter's value is not
  // known yet. Alternatives are never probed.
  using Probe = std::pair<std::string, std::vector<std::string>>;
  std::vector<Probe> asked;
  // Probes with no properties are dropped, so the test does not depend on whether the view is also
  // asked about labels that have nothing fixed, such as Fund here.
  for (const Probe& p : g.probes) {
    if (!p.second.empty()) asked.push_back(p);
  }
  EXPECT_EQ(asked, (std::vector<Probe>{{"Asset", {"code", "name"}}}));
}

// Parses the call as the single item of a RETURN, then moves that expression into a fused clause
// built by hand. The 5 is the limit, and comes back as the estimate of these rows.
Clause vector_top_k(std::string_view call) {
  CypherQuery q = parse_query("RETURN " + std::string(call));
  Expression score = q.clauses.at(0).as<Clause::Return>()->clause.items.at(0).expression;
  return Clause::FusedVectorScoreTopK{ReturnClause{}, 0, std::move(score), true, 5, false};
}

TEST(ExplainRowsTest, FusedClauseEstimatesAndRequestedMode) {
  FakeGraph g;
  CypherQuery plan;
  // The requested mode is read from the call's options. A literal exact: true gives exact. A
  // parameter, as the whole options argument or as the value of exact, gives dynamic because its
  // value is not known when explaining. No options, exact: false or other keys give auto, as does
  // a call without arguments; an expression that is not a call gives dynamic.
  plan.clauses.push_back(vector_top_k("vector_score(n, 'emb', [1.0], {exact: true})"));
  plan.clauses.push_back(vector_top_k("vector_score(n, 'emb', $q, $opts)"));
  plan.clauses.push_back(vector_top_k("vector_score(n, 'emb', $q)"));
  plan.clauses.push_back(vector_top_k("vector_score(n, 'emb', $q, 'cosine')"));
  plan.clauses.push_back(vector_top_k("vector_score(n, 'emb', $q, 'cosine', {exact: false})"));
  plan.clauses.push_back(vector_top_k("vector_score(n, 'emb', $q, 'cosine', {k: 1})"));
  plan.clauses.push_back(vector_top_k("vector_score(n, 'emb', $q, {exact: $e})"));
  plan.clauses.push_back(vector_top_k("vector_score()"));
  plan.clauses.push_back(vector_top_k("n.score"));
  {
    // An options map already folded to a literal value.
    Clause c = vector_top_k("vector_score(n, 'emb', $q)");
    // Adds the map as one literal value in the fourth position instead of a map expression with
    // entries, and the mode must still come out as exact.
    c.as<Clause::FusedVectorScoreTopK>()->score_call.as<Expression::FunctionCall>()->args.push_back(
        Expression::Literal{Value::map({PropEntry{"exact", Value::boolean(true)}})});
    plan.clauses.push_back(std::move(c));
  }
  // A plain count returns one row, and a count by type one row for each indexed type, 3 in the
  // fake graph.
  plan.clauses.push_back(Clause::FusedCountAll{"c"});
  plan.clauses.push_back(Clause::FusedCountByType{"t", "c", false});
  // The estimate is the number of result rows, not of nodes: 1 for Person with its 40 nodes, 0
  // when the type has none or is unknown.
  plan.clauses.push_back(Clause::FusedCountTypedNode{"Person", "c"});
  plan.clauses.push_back(Clause::FusedCountTypedNode{"Empty", "c"});
  plan.clauses.push_back(Clause::FusedCountTypedNode{"Nope", "c"});
  // The view offers no number of relationship types, so this estimate stays null.
  plan.clauses.push_back(Clause::FusedCountEdgesByType{"t", "c"});
  Clause::FusedOrderByTopK top;
  // The limit becomes the estimate, 12.
  top.limit = 12;
  plan.clauses.push_back(top);

  const std::vector<Row> rows = rows_of(explain_plan_rows(plan, g));
  const std::vector<Row> want = {
      {1, "FusedVectorScoreTopK [requested=exact]", 5},
      {2, "FusedVectorScoreTopK [requested=dynamic]", 5},
      {3, "FusedVectorScoreTopK [requested=auto]", 5},
      {4, "FusedVectorScoreTopK [requested=auto]", 5},
      {5, "FusedVectorScoreTopK [requested=auto]", 5},
      {6, "FusedVectorScoreTopK [requested=auto]", 5},
      {7, "FusedVectorScoreTopK [requested=dynamic]", 5},
      {8, "FusedVectorScoreTopK [requested=auto]", 5},
      {9, "FusedVectorScoreTopK [requested=dynamic]", 5},
      {10, "FusedVectorScoreTopK [requested=exact]", 5},
      {11, "FusedCountAll", 1},
      {12, "FusedCountByType", 3},
      {13, "FusedCountTypedNode :Person", 1},
      {14, "FusedCountTypedNode :Empty", 0},
      {15, "FusedCountTypedNode :Nope", 0},
      {16, "FusedCountEdgesByType", std::nullopt},
      {17, "FusedOrderByTopK", 12},
  };
  EXPECT_EQ(rows, want);
}

SchemaCommand constraint(ConstraintCommand c) {
  return SchemaCommand{SchemaCommand::Constraint{std::move(c)}};
}

TEST(ExplainRowsTest, OperatorLabels) {
  // The clause is copied out by value, since the parsed query is a temporary that ends with this
  // statement.
  MatchClause scan = parse_query("MATCH (n:Doc) RETURN n").clauses[0].as<Clause::Match>()->clause;
  Predicate filter = Predicate::IsNotNull{Expression::Variable{"n"}};
  Clause::FusedNodeScanTopK top_k;
  top_k.limit = 10;
  // Copied after the limit is set, so both variants show k=10 and differ just in the filter
  // suffix.
  Clause::FusedNodeScanTopK top_k_filtered = top_k;
  top_k_filtered.where_predicate = filter;
  Clause::FusedNodeScanAggregate agg;
  Clause::FusedNodeScanAggregate agg_filtered;
  agg_filtered.where_predicate = filter;
  const Expression path = Expression::Literal{Value::string("file:///x.csv")};
  const Clause::LoadCsv csv{LoadCsvClause{false, path, "row", std::nullopt}};
  const Clause::LoadCsv csv_headers{LoadCsvClause{true, path, "row", std::nullopt}};

  struct Case {
    Clause clause;
    std::string label;
  };
  // Labels add the details that tell variants of an operator apart: the anchor index with an arrow
  // for direction, :* when no type list is given, +filter when a predicate is present, and the
  // index type in capitals, with INDEX for the unspecified one.
  const Case cases[] = {
      {Clause::Match{scan}, "Match :Doc"},
      {Clause::Finish{}, "Finish"},
      {csv, "LoadCsv"},
      {csv_headers, "LoadCsv (with headers)"},
      {Clause::CallSubquery{SubqueryImport{SubqueryImport::All{}}, CypherQuery{}}, "CallSubquery"},
      {Clause::FusedCountLabelUnion{{"A", "B", "C"}, "c"}, "FusedCountLabelUnion :A|B|C"},
      {Clause::FusedCountTypedEdge{"KNOWS", "c", false}, "FusedCountTypedEdge :KNOWS"},
      {Clause::FusedCountTypedEdge{"KNOWS", "c", true}, "FusedCountTypedEdge :KNOWS undirected"},
      {Clause::FusedCountAnchoredEdges{2, CreateDirection::Outgoing,
                                       std::vector<std::string>{"A", "B"}, "c", {}},
       "FusedCountAnchoredEdges (anchor#2 → :A|B)"},
      {Clause::FusedCountAnchoredEdges{0, CreateDirection::Incoming, std::nullopt, "c", {}},
       "FusedCountAnchoredEdges (anchor#0 ← :*)"},
      {agg, "FusedNodeScanAggregate"},
      {agg_filtered, "FusedNodeScanAggregate +filter"},
      {top_k, "FusedNodeScanTopK (k=10)"},
      {top_k_filtered, "FusedNodeScanTopK (k=10) +filter"},
      {Clause::SpatialJoin{"a", "b", "Area", "City", ProbeKind::Location, std::nullopt},
       "SpatialJoin :Area ⊇ :City"},
      {Clause::FusedMatchWithAggregate{}, "FusedMatchWithAggregate"},
      {Clause::Schema{SchemaCommand{SchemaCommand::ShowOntology{}}}, "ShowOntology"},
      {Clause::Schema{SchemaCommand{SchemaCommand::CreateIndexCmd{}}}, "CreateIndex"},
      {Clause::Schema{SchemaCommand{SchemaCommand::UnsupportedIndexType{IndexType::Text, "t"}}},
       "CreateIndex (TEXT)"},
      {Clause::Schema{SchemaCommand{
           SchemaCommand::UnsupportedIndexType{IndexType::Unspecified, std::nullopt}}},
       "CreateIndex (INDEX)"},
      {Clause::Schema{SchemaCommand{SchemaCommand::DropIndexCmd{}}}, "DropIndex"},
      {Clause::Schema{SchemaCommand{SchemaCommand::ShowIndexes{}}}, "ShowIndexes"},
      {Clause::Schema{SchemaCommand{SchemaCommand::ShowProcedures{}}}, "ShowProcedures"},
      {Clause::Schema{SchemaCommand{SchemaCommand::ShowFunctions{}}}, "ShowFunctions"},
      {Clause::Schema{constraint(ConstraintCommand{ConstraintCommand::Create{}})},
       "CreateConstraint"},
      {Clause::Schema{constraint(ConstraintCommand{ConstraintCommand::Drop{"c", false}})},
       "DropConstraint"},
      {Clause::Schema{constraint(ConstraintCommand{ConstraintCommand::Show{}})},
       "ShowConstraints"},
  };
  for (const Case& c : cases) EXPECT_EQ(clause_operator_label(c.clause), c.label);

  // Statement clauses as the parser builds them.
  struct Parsed {
    std::string_view query;
    std::vector<std::string> labels;
  };
  // Shows which clauses the parser yields at the top level. SKIP and LIMIT after WITH are clauses
  // of their own, the CREATE inside FOREACH is not listed, and the query to the right of UNION
  // stays within the Union clause.
  const Parsed parsed[] = {
      {"MATCH (n) WHERE n.x > 1 WITH n SKIP 1 LIMIT 2 UNWIND [1] AS x RETURN x",
       {"Match", "Where", "With", "Skip", "Limit", "Unwind", "Return"}},
      {"CREATE (n:A) SET n.x = 1 REMOVE n.y DELETE n", {"Create", "Set", "Remove", "Delete"}},
      {"MERGE (n:A) FOREACH (x IN [1] | CREATE (:B))", {"Merge", "Foreach"}},
      {"CALL db.labels() YIELD label RETURN label UNION RETURN 1 AS label",
       {"Call", "Return", "Union"}},
  };
  for (const Parsed& p : parsed) {
    std::vector<std::string> got;
    // The loop binds to a data member of the temporary query, which keeps the whole query alive
    // until the loop ends; reaching the clauses through a function that returns a reference would
    // not.
    for (const Clause& c : parse_query(p.query).clauses) got.push_back(clause_operator_label(c));
    EXPECT_EQ(got, p.labels) << p.query;
  }
}

TEST(ExplainRowsTest, PatternText) {
  NodePattern plain;
  NodePattern typed;
  typed.node_type = "Person";
  typed.extra_labels = {"Manager", "Admin"};
  NodePattern alts = typed;
  alts.alt_labels = std::vector<std::string>{"Person", "Bot"};
  NodePattern alts_without_type;
  alts_without_type.alt_labels = std::vector<std::string>{"A", "B"};
  // A null pattern reads the same as a node without labels.
  EXPECT_EQ(explain_pattern_text(nullptr), "()");
  EXPECT_EQ(explain_pattern_text(&plain), "()");
  EXPECT_EQ(explain_pattern_text(&typed), "(:Person:Manager:Admin)");
  // Alternatives replace the type and the extra labels: this pattern still holds Manager and
  // Admin, but they are not shown.
  EXPECT_EQ(explain_pattern_text(&alts), "(:Person|Bot)");
  // Alternatives are ignored as long as the main type is missing.
  EXPECT_EQ(explain_pattern_text(&alts_without_type), "()");
}

}  // namespace
}  // namespace tovlex::cypher::executor
