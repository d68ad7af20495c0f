// CALL on the read path: name and YIELD resolution once per clause, one run per incoming row,
// the join of every produced row to the row that produced it, and the budget checks.
#include "engine/languages/cypher/executor/procedures/call_clause.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/languages/cypher/ast/procedure_catalogue.h"
#include "engine/languages/cypher/executor/pipeline/pipeline_test_support.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "test_support/engine_error.h"

namespace tovlex::cypher {
namespace {

using pipeline_test::failure;
using pipeline_test::Limits;
using pipeline_test::run;

// The statement-tree clause; the fixture below takes its name.
using ProcedureCall = ::tovlex::cypher::CallClause;

// The 100 canonical names in catalogue order, as the unknown-procedure error lists them.
const std::string kAvailable =
    "pagerank, betweenness, degree, closeness, louvain, leiden, label_propagation, "
    "connected_components, k_core, ready_set, clustering_coefficient, triangle_count, "
    "eccentricity, diameter, cluster, orphan_node, self_loop, cycle_2step, "
    "missing_required_edge, missing_inbound_edge, duplicate_title, duplicate_id, "
    "null_property, outline, inverse_violation, transitivity_violation, "
    "cardinality_violation, type_domain_violation, type_range_violation, table.upsert, "
    "table.delete, db.node_embeddings.set, db.node_embeddings.embed, "
    "db.node_embeddings.remove, db.node_embeddings.drop, db.node_embeddings.list, "
    "db.node_embeddings.build_index, db.node_embeddings.refresh_index, "
    "db.node_embeddings.drop_index, db.node_embeddings.query, db.node_text_index.build, "
    "db.node_text_index.refresh, db.node_text_index.drop, db.node_text_index.list, "
    "db.embeddings.set, db.embeddings.embed, db.embeddings.remove, db.embeddings.drop, "
    "db.embeddings.list, db.embeddings.build_index, db.embeddings.refresh_index, "
    "db.embeddings.drop_index, db.embeddings.query, db.text_index.build, "
    "db.text_index.refresh, db.text_index.drop, db.text_index.list, "
    "db.relationship_embeddings.set, db.relationship_embeddings.embed, "
    "db.relationship_embeddings.remove, db.relationship_embeddings.drop, "
    "db.relationship_embeddings.list, db.relationship_embeddings.build_index, "
    "db.relationship_embeddings.refresh_index, db.relationship_embeddings.drop_index, "
    "db.relationship_embeddings.query, db.relationship_text_index.build, "
    "db.relationship_text_index.refresh, db.relationship_text_index.drop, "
    "db.relationship_text_index.list, ontology_audit, node_property_violation, "
    "edge_property_violation, parallel_edges, kg_knn, affected_tests, rev_diff, dead_code, "
    "refresh_stats, list_procedures, db.labels, db.relationshipTypes, db.indexes, "
    "db.constraints, db.propertyKeys, db.schema, db.schema.visualization, "
    "db.schema.nodeTypeProperties, db.schema.relTypeProperties, apoc.meta.nodeTypeProperties, "
    "apoc.meta.relTypeProperties, db.graph_stats, db.property_stats, db.property_uniqueness, "
    "db.cdc.enable, db.cdc.disable, db.cdc.status, db.cdc.current, db.cdc.earliest, "
    "db.cdc.query";

// Shares one small social graph between the tests. The graph is reached through a const reference,
// so every query here runs against a graph it cannot write to.
class CallClause : public ::testing::Test {
 protected:
  testing::SocialGraph social;
  // Bound to the member above, so social must stay declared first: members are initialised in
  // declaration order.
  const DirGraph& g = social.graph;
};

TEST_F(CallClause, ListProceduresShowsTheCatalogueInOrder) {
  QueryResult all = run(g, "CALL list_procedures()");
  EXPECT_EQ(all.columns, (std::vector<std::string>{"name", "description", "yield_columns"}));
  // The fixed indexes below are only valid with all 100 rows present, so a wrong count ends the
  // test here.
  ASSERT_EQ(all.rows.size(), 100u);
  EXPECT_EQ(all.rows[0], (std::vector<Value>{Value::string("pagerank"),
                                             Value::string("Compute PageRank centrality for all nodes"),
                                             Value::string("node, score")}));
  // Row 23, counted from zero, is outline, the procedure with the longest column list among those
  // checked here.
  EXPECT_EQ(all.rows[23][2], Value::string("node, depth, parent_id, node_type, node_id_type, "
                                           "parent_type, parent_id_type, node_token, parent_token"));
  // Aliases are not listed; capitals of canonical names are kept.
  EXPECT_EQ(all.rows[81][0], Value::string("db.relationshipTypes"));

  // Only the yielded columns are produced, under their output names, in YIELD order.
  QueryResult some = run(g, "CALL TOVLEX.List_Procedures() YIELD yield_columns AS y, name");
  EXPECT_EQ(some.columns, (std::vector<std::string>{"y", "name"}));
  EXPECT_EQ(some.rows[0], (std::vector<Value>{Value::string("node, score"), Value::string("pagerank")}));
}

// One incoming row yields 100 joined rows, so three give 300. Rows 0 to 99 belong to x = 1, row
// 100 starts x = 2 with the first procedure again, and row 299 is the last for x = 3.
TEST_F(CallClause, RunsOncePerIncomingRowAndJoinsInRowOrder) {
  QueryResult r = run(g, "UNWIND [1, 2, 3] AS x CALL list_procedures() YIELD name RETURN x, name");
  ASSERT_EQ(r.rows.size(), 300u);
  EXPECT_EQ(r.rows[0], (std::vector<Value>{Value::int64(1), Value::string("pagerank")}));
  EXPECT_EQ(r.rows[99], (std::vector<Value>{Value::int64(1), Value::string("db.cdc.query")}));
  EXPECT_EQ(r.rows[100], (std::vector<Value>{Value::int64(2), Value::string("pagerank")}));
  EXPECT_EQ(r.rows[299][0], Value::int64(3));

  // A MATCH that finds nothing leaves the procedure nothing to run for.
  EXPECT_TRUE(run(g, "MATCH (n:Nobody) CALL list_procedures() YIELD name RETURN n, name").rows.empty());
  // Four Person nodes times 100 procedures gives 400 rows.
  QueryResult people = run(g, "MATCH (n:Person) CALL list_procedures() YIELD name RETURN n.name, name");
  EXPECT_EQ(people.rows.size(), 400u);
}

TEST_F(CallClause, NameAndYieldErrorsComeOncePerClauseBeforeAnyRow) {
  // The cases that match the absent type Nobody bring no incoming row and must still fail, which
  // shows that the checks do not wait for a row. Procedure names are looked up without regard to
  // case, but YIELD names are not: PageRank is found, while its column Score is refused because
  // the column is called score.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"CALL nosuch()", "Unknown procedure 'nosuch'. Available: " + kAvailable},
      // The name is reported as written, though the look-up used "nosuch".
      {"CALL Tovlex.nosuch()", "Unknown procedure 'Tovlex.nosuch'. Available: " + kAvailable},
      {"MATCH (n:Nobody) CALL nosuch() YIELD x RETURN x",
       "Unknown procedure 'nosuch'. Available: " + kAvailable},
      {"CALL list_procedures() YIELD Name",
       "Procedure 'list_procedures' does not yield 'Name'. Available: name, description, "
       "yield_columns"},
      {"MATCH (n:Nobody) CALL PageRank() YIELD node, Score RETURN node",
       "Procedure 'PageRank' does not yield 'Score'. Available: node, score"},
      // A generic prefix with a suffix outside its family is left to the catalogue.
      {"CALL db.embeddings.sets()", "Unknown procedure 'db.embeddings.sets'. Available: " + kAvailable},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(failure(g, text), message) << text;
}

TEST_F(CallClause, StateChangingProceduresAreRefusedOnTheReadPath) {
  // The shared tail of the message. Tests put the procedure name in front of it, and that name
  // appears lowered and without its prefix, so tovlex.Table.Upsert is reported as table.upsert.
  // This differs from the unknown-procedure error, which repeats the name as written.
  const std::string refusal =
      " changes graph state and cannot run on the read path. Run it as its own statement on a "
      "writable graph — a read-only transaction or a read-only graph cannot execute it.";
  EXPECT_EQ(failure(g, "CALL db.cdc.enable()"), "Procedure 'db.cdc.enable'" + refusal);
  EXPECT_EQ(failure(g, "MATCH (n:Nobody) CALL tovlex.Table.Upsert({}) YIELD rows RETURN rows"),
            "Procedure 'table.upsert'" + refusal);
}

// Walks the whole list of state-changing names, so a name added there is covered without a new
// case. The clause is called directly with a row set that has a column but no rows, so the refusal
// cannot depend on a row arriving.
TEST_F(CallClause, EveryStateChangingProcedureIsRefusedWithoutIncomingRows) {
  ParamMap params;
  CypherExecutor exec(g, params);
  for (std::string_view name : MUTATING_PROCEDURES) {
    // The namespaced, capitalised spelling is the same procedure; the refusal names it lowered.
    std::string written = "TOVLEX.";
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (char c : name) written += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(procedure_call_mutates(written)) << written;
    ProcedureCall call{written, {}, {}};
    RowSet none;
    none.columns = {"n"};
    const EngineError e = test_support::engine_error(
        [&] { execute_call_clause(exec, call, std::move(none)); });
    EXPECT_EQ(e.message(),
              fmt::format("Procedure '{}' changes graph state and cannot run on the read path. "
                          "Run it as its own statement on a writable graph — a read-only "
                          "transaction or a read-only graph cannot execute it.",
                          name))
        << written;
  }
  // Reading the change-capture status alters nothing, and an unknown name does not count as
  // state-changing either.
  EXPECT_FALSE(procedure_call_mutates("tovlex.db.cdc.status"));
  EXPECT_FALSE(procedure_call_mutates("tovlex.nosuch"));
}

TEST_F(CallClause, WithoutIncomingRowsOnlyTheColumnsAreChecked) {
  ParamMap params;
  CypherExecutor exec(g, params);
  RowSet none;
  none.columns = {"x", "n"};
  // The first item renames its column and the second has no alias, so the output columns are the
  // incoming x and n followed by proc and description.
  ProcedureCall call{"list_procedures", {}, {YieldItem{"name", "proc"}, YieldItem{"description", {}}}};
  RowSet out = execute_call_clause(exec, call, std::move(none));
  EXPECT_TRUE(out.rows.empty());
  EXPECT_EQ(out.columns, (std::vector<std::string>{"x", "n", "proc", "description"}));

  // With an empty YIELD list the procedure's own column names are used, so its name column meets
  // the incoming one. The clash is found from the column list alone, as there are no rows.
  RowSet clash;
  clash.columns = {"x", "name"};
  ProcedureCall bare{"list_procedures", {}, {}};
  EXPECT_EQ(test_support::engine_error([&] { execute_call_clause(exec, bare, std::move(clash)); })
                .message(),
            "CALL procedure YIELD column `name` already exists in the outer scope; rename it with "
            "YIELD ... AS ...");

  // A passed deadline stops the clause even when there is nothing to run.
  exec.deadline = pipeline_test::expired_deadline();
  // The deadline stays set on exec from here on, so this check has to come after the calls that
  // are expected to succeed. The error must be of the limit kind, not just any failure.
  const EngineError late = test_support::engine_error(
      [&] { execute_call_clause(exec, call, RowSet{}); });
  EXPECT_TRUE(is_limit_error(late)) << late.message();
}

// Names already in use come from the row bindings as well as from the column list. Here the column
// list is empty and only a path binding on the first row holds `name`, yet the call is refused as
// for a column.
TEST_F(CallClause, TheFirstRowsBindingsConflictEvenWhenNotAColumn) {
  ParamMap params;
  CypherExecutor exec(g, params);
  ProcedureCall call{"list_procedures", {}, {YieldItem{"name", {}}}};
  RowSet rows;
  rows.rows.emplace_back();
  rows.rows.back().bind_path("name", PathBinding{});
  EXPECT_EQ(test_support::engine_error([&] { execute_call_clause(exec, call, std::move(rows)); })
                .message(),
            "CALL procedure YIELD column `name` already exists in the outer scope; rename it with "
            "YIELD ... AS ...");
  // The same call succeeds once the incoming rows bind only k. The joined rows come in blocks of
  // one catalogue length each, so the index procedure_catalogue().size() is the first row of the
  // second block, where k is 1 and the procedures start over.
  RowSet joined;
  joined.columns = {"k"};
  for (int k = 0; k < 2; ++k) {
    joined.rows.emplace_back();
    joined.rows.back().bind_value("k", Value::int64(k));
  }
  RowSet out = execute_call_clause(exec, call, std::move(joined));
  EXPECT_EQ(out.columns, (std::vector<std::string>{"k", "name"}));
  ASSERT_EQ(out.rows.size(), 2 * procedure_catalogue().size());
  // Each procedure row is joined onto a copy of the row it was called for.
  EXPECT_EQ(*out.rows[0].projected_value("k"), Value::int64(0));
  EXPECT_EQ(*out.rows[procedure_catalogue().size()].projected_value("k"), Value::int64(1));
  EXPECT_EQ(*out.rows[procedure_catalogue().size()].projected_value("name"),
            Value::string("pagerank"));
}

TEST_F(CallClause, RowsCountedPerIncomingRowWithAnAggregate) {
  QueryResult r = run(g, "UNWIND [1, 2] AS x CALL list_procedures() YIELD name RETURN x, count(*)");
  // Taken from the catalogue, so the expected count follows its size. Grouping by x gives one full
  // count for each incoming row.
  const auto total = static_cast<std::int64_t>(procedure_catalogue().size());
  EXPECT_EQ(r.columns, (std::vector<std::string>{"x", "count(*)"}));
  EXPECT_EQ(r.rows, (std::vector<std::vector<Value>>{{Value::int64(1), Value::int64(total)},
                                                     {Value::int64(2), Value::int64(total)}}));
  // An empty list brings no rows into the clause, but the result must still carry its column
  // names.
  r = run(g, "UNWIND [] AS x CALL list_procedures() YIELD name RETURN x, name");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"x", "name"}));
  EXPECT_TRUE(r.rows.empty());
}

// The clash is judged by the output name, so yielding the same column AS n removes it.
TEST_F(CallClause, YieldedNamesMayNotShadowTheRows) {
  EXPECT_EQ(failure(g, "UNWIND [1] AS name CALL list_procedures() YIELD name RETURN name"),
            "CALL procedure YIELD column `name` already exists in the outer scope; rename it "
            "with YIELD ... AS ...");
  EXPECT_EQ(run(g, "UNWIND [1] AS name CALL list_procedures() YIELD name AS n RETURN n").rows.size(),
            100u);
}

TEST_F(CallClause, ProcedureRowsAreHeldToTheBudget) {
  // A single run produces 100 rows, twice this budget, so the procedure's own output is refused
  // before any join matters.
  Limits fifty;
  fifty.max_work_units = 50;
  EXPECT_EQ(failure(g, "CALL list_procedures() YIELD name", fifty),
            "Query produced 100 work units while executing CALL list_procedures, exceeding the "
            "max_work_units budget of 50. Add a LIMIT clause or raise max_work_units.");
  // Each run passes on its own; the joined rows are charged to the statement.
  Limits one_fifty;
  // Each run's 100 rows fit within 150, but two runs join to 200. The message therefore names the
  // row join and counts rows, where the first one names the procedure and counts work units.
  one_fifty.max_work_units = 150;
  EXPECT_EQ(failure(g, "UNWIND [1, 2] AS x CALL list_procedures() YIELD name RETURN x", one_fifty),
            "Query produced 200 rows while executing CALL list_procedures row join, exceeding the "
            "max_work_units budget of 150. Add a LIMIT clause or raise max_work_units.");
}

// The lookup is given names in lower case, so db.relationshipTypes appears here as
// db.relationshiptypes. The names transitivity and dependency_frontier are aliases that are not in
// the catalogue listing, yet they reach the graph algorithms. The route None does not mean
// unknown: cluster, db.node_embeddings.query and db.embeddings.list are all catalogue names.
TEST(ProcedureRoute, AliasesAndCapitalisedNamesReachTheSameRoute) {
  const std::vector<std::pair<const char*, ProcedureRoute>> cases = {
      {"pagerank", ProcedureRoute::GraphAlgorithm},
      {"transitivity", ProcedureRoute::GraphAlgorithm},
      {"dependency_frontier", ProcedureRoute::GraphAlgorithm},
      {"list_procedures", ProcedureRoute::ListProcedures},
      {"db.relationshiptypes", ProcedureRoute::Schema},
      {"apoc.meta.reltypeproperties", ProcedureRoute::Schema},
      {"refresh_stats", ProcedureRoute::CodeAnalysis},
      {"kg_knn", ProcedureRoute::RulesOntologySpatial},
      {"db.cdc.query", ProcedureRoute::ChangeCaptureRead},
      {"cluster", ProcedureRoute::None},
      {"db.node_embeddings.query", ProcedureRoute::None},
      {"db.embeddings.list", ProcedureRoute::None},
  };
  for (const auto& [name, route] : cases) EXPECT_EQ(procedure_route(name), route) << name;
}

}  // namespace
}  // namespace tovlex::cypher
