/*
 * Takes a CALL from its lowered name to result rows along one of three paths. cluster gets the
 * whole incoming row set at once, the store listings are called straight from the clause loop, and
 * other names go through execute_call, where procedure_route picks the family from the name tables
 * below. All three work from the YIELD list that resolve_procedure_call has completed and checked.
 * The clash check has to run before add_yield_columns, because afterwards every output name would
 * be found among the columns. Each run's row count is compared with the work budget, and the
 * per-row paths also charge the joined rows to it.
 */
#include "engine/languages/cypher/executor/procedures/call_clause.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/languages/cypher/ast/procedure_catalogue.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/evaluator.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/procedures/algorithm_procedures.h"
#include "engine/languages/cypher/executor/procedures/change_capture_procedures.h"
#include "engine/languages/cypher/executor/procedures/cluster_procedure.h"
#include "engine/languages/cypher/executor/procedures/code_analysis_procedures.h"
#include "engine/languages/cypher/executor/procedures/embedding_procedures.h"
#include "engine/languages/cypher/executor/procedures/rule_procedures.h"
#include "engine/languages/cypher/executor/procedures/schema_procedures.h"
#include "engine/languages/cypher/executor/procedures/text_index_procedures.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/deadline.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

// Lowered names by route. Aliases are listed too: routing looks at the name as lowered, so
// any spelling of a procedure reaches the same arm.
constexpr std::array<std::string_view, 24> kGraphAlgorithmNames = {
    "pagerank",
    "betweenness",
    "betweenness_centrality",
    "degree",
    "degree_centrality",
    "closeness",
    "closeness_centrality",
    "louvain",
    "louvain_communities",
    "leiden",
    "leiden_communities",
    "label_propagation",
    "connected_components",
    "weakly_connected_components",
    "k_core",
    "coreness",
    "ready_set",
    "dependency_frontier",
    "clustering_coefficient",
    "local_clustering_coefficient",
    "triangle_count",
    "transitivity",
    "eccentricity",
    "diameter",
};

// The length is written by hand in each of these tables. A name too many does not compile, but a
// length larger than the list leaves empty names at the end, and an empty `lowered` would then
// match. Change both together.
constexpr std::array<std::string_view, 14> kSchemaNames = {
    "db.labels",
    "db.relationshiptypes",
    "db.indexes",
    "db.constraints",
    "db.propertykeys",
    "db.schema",
    "db.schema.visualization",
    "db.schema.nodetypeproperties",
    "db.schema.reltypeproperties",
    "apoc.meta.nodetypeproperties",
    "apoc.meta.reltypeproperties",
    "db.graph_stats",
    "db.property_stats",
    "db.property_uniqueness",
};

constexpr std::array<std::string_view, 4> kCodeAnalysisNames = {
    "affected_tests",
    "rev_diff",
    "dead_code",
    "refresh_stats",
};

// Matching is on the full name, so "transitivity_violation" here and "transitivity" among the
// graph algorithms do not get in each other's way.
constexpr std::array<std::string_view, 19> kRuleNames = {
    "orphan_node",
    "self_loop",
    "cycle_2step",
    "missing_required_edge",
    "missing_inbound_edge",
    "duplicate_title",
    "duplicate_id",
    "null_property",
    "outline",
    "inverse_violation",
    "transitivity_violation",
    "cardinality_violation",
    "type_domain_violation",
    "type_range_violation",
    "ontology_audit",
    "node_property_violation",
    "edge_property_violation",
    "parallel_edges",
    "kg_knn",
};

// The listing and query procedures of the embedding and text-index stores: the clause road
// runs them itself, not through execute_call.
constexpr std::array<std::string_view, 6> kStoreListingNames = {
    "db.node_embeddings.list",
    "db.node_text_index.list",
    "db.node_embeddings.query",
    "db.relationship_embeddings.list",
    "db.relationship_text_index.list",
    "db.relationship_embeddings.query",
};

// Has no entry in the route tables, so procedure_route gives None for it; execute_call_clause must
// branch off before it would call execute_call.
constexpr std::string_view kClusterName = "cluster";
// A prefix covers db.cdc.enable and db.cdc.disable as well as the reads.
// execute_change_capture_read therefore tests for state-changing names itself.
constexpr std::string_view kChangeCapturePrefix = "db.cdc.";

// Exact, case-sensitive comparison: the caller must pass a name that is already lowered.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view lowered) {
  return std::find(names.begin(), names.end(), lowered) != names.end();
}

[[noreturn]] void fail(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

// The view points into `item` and is valid only as long as the item is; code that keeps the name
// makes a string of it.
std::string_view output_name(const YieldItem& item) { return item.alias ? *item.alias : item.name; }

// A name can be held by a row in four separate places, and being present in one of them is enough
// for a clash.
bool row_binds(const ResultRow& row, std::string_view name) {
  return row.node_binding(name) || row.edge_binding(name) != nullptr ||
         row.path_binding(name) != nullptr || row.projected_value(name) != nullptr;
}

}  // namespace

ProcedureRoute procedure_route(std::string_view lowered) {
  if (listed(kGraphAlgorithmNames, lowered)) return ProcedureRoute::GraphAlgorithm;
  if (lowered == "list_procedures") return ProcedureRoute::ListProcedures;
  if (listed(kSchemaNames, lowered)) return ProcedureRoute::Schema;
  if (listed(kCodeAnalysisNames, lowered)) return ProcedureRoute::CodeAnalysis;
  if (listed(kRuleNames, lowered)) return ProcedureRoute::RulesOntologySpatial;
  if (lowered.starts_with(kChangeCapturePrefix)) return ProcedureRoute::ChangeCaptureRead;
  // cluster, the store listings and the generic embedding and text-index names end here, and
  // execute_call turns this answer into an error.
  return ProcedureRoute::None;
}

std::vector<YieldItem> resolve_procedure_call(std::string_view lowered, std::string_view written,
                                              const std::vector<YieldItem>& yield_items) {
  // The lookup uses the lowered name, while the messages below quote the query's own spelling.
  const ProcedureInfo* row = find_procedure(lowered);
  if (row == nullptr) {
    std::string available;
    for (const ProcedureInfo& p : procedure_catalogue()) {
      if (!available.empty()) available += ", ";
      available += p.name;
    }
    fail(fmt::format("Unknown procedure '{}'. Available: {}", written, available));
  }
  // No YIELD means all columns without aliases. For a procedure with the columns node and score
  // this gives the two items node and score, just as if the query had listed them.
  if (yield_items.empty()) {
    std::vector<YieldItem> all;
    all.reserve(row->yield_columns.size());
    for (std::string_view column : row->yield_columns) all.push_back(YieldItem{std::string(column), {}});
    return all;
  }
  // The column name is checked, not the alias: `YIELD score AS s` looks for score. The first name
  // that is no column ends the call.
  for (const YieldItem& item : yield_items) {
    const auto& columns = row->yield_columns;
    if (std::find(columns.begin(), columns.end(), item.name) == columns.end()) {
      fail(fmt::format("Procedure '{}' does not yield '{}'. Available: {}", written, item.name,
                       fmt::join(columns, ", ")));
    }
  }
  return yield_items;
}

std::vector<ResultRow> list_procedure_rows(const std::vector<YieldItem>& yield_items) {
  std::vector<ResultRow> out;
  out.reserve(procedure_catalogue().size());
  for (const ProcedureInfo& p : procedure_catalogue()) {
    ResultRow row;
    for (const YieldItem& item : yield_items) {
      Value value;
      if (item.name == "name") {
        value = Value::string(p.name);
      } else if (item.name == "description") {
        value = Value::string(p.description);
      } else {
        // Takes any name other than the two above as the yield_columns column, which holds because
        // the list was checked first. A procedure that yields node and score shows the text "node,
        // score".
        value = Value::string(fmt::format("{}", fmt::join(p.yield_columns, ", ")));
      }
      row.bind_value(std::string(output_name(item)), std::move(value));
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<ResultRow> execute_call(CypherExecutor& exec, std::string_view lowered,
                                    const std::vector<YieldItem>& yield_items,
                                    ProcedureParams& params, std::string_view written) {
  // Checked on entry to each run, so a query whose time is already up does not start another
  // procedure.
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  std::vector<ResultRow> rows;
  switch (procedure_route(lowered)) {
    case ProcedureRoute::ListProcedures:
      rows = list_procedure_rows(yield_items);
      break;
    case ProcedureRoute::GraphAlgorithm:
      rows = execute_graph_algorithm(exec, lowered, written.empty() ? lowered : written,
                                     yield_items, params);
      break;
    case ProcedureRoute::Schema:
      rows = execute_schema_procedure(exec, lowered, yield_items, params);
      break;
    case ProcedureRoute::ChangeCaptureRead:
      // `written` is handed on as it came, possibly empty; the callee falls back to the lowered
      // name itself, where the graph-algorithm arm has that done for it here.
      rows = execute_change_capture_read(exec.graph(), lowered, written, params, yield_items);
      break;
    case ProcedureRoute::CodeAnalysis:
      rows = execute_code_analysis_procedure(exec.graph(), lowered, params, yield_items);
      break;
    case ProcedureRoute::RulesOntologySpatial:
      // The rule procedures get the graph rather than the executor, so the deadline and the cancel
      // flag travel separately. The deadline is passed by address and must stay alive for the
      // whole run.
      rows = rule_procedures(exec.graph(), lowered, params, yield_items,
                             RuleLimits{&exec.deadline, exec.cancel_flag()});
      break;
    case ProcedureRoute::None:
      // Only a generic db.embeddings.* / db.text_index.* name built without the parser, or a
      // name the clause road should have kept, gets here.
      fail(fmt::format(
          "Procedure '{}' cannot run through this path: the generic db.embeddings.* and "
          "db.text_index.* names must name their node or relationship form "
          "(db.node_embeddings.*, db.relationship_embeddings.*, db.node_text_index.*, "
          "db.relationship_text_index.*)",
          lowered));
  }
  // This comes after the run because the row count is not known earlier. It stops an oversized
  // result before the caller joins it to anything.
  if (std::optional<std::string> over = check_procedure_budget(exec, lowered, rows.size())) {
    fail(std::move(*over));
  }
  return rows;
}

// With the columns [a], `YIELD score AS a` is refused and plain `YIELD score` passes. Items are
// compared with the outer scope, not with one another.
void check_yield_clash(const RowSet& rows, const std::vector<YieldItem>& items) {
  for (const YieldItem& item : items) {
    const std::string_view name = output_name(item);
    const bool in_columns =
        std::find(rows.columns.begin(), rows.columns.end(), name) != rows.columns.end();
    // The columns can lack a name that the rows do bind, so the first row is asked too. An empty
    // row set leaves the columns as the one source.
    if (in_columns || (!rows.rows.empty() && row_binds(rows.rows.front(), name))) {
      fail(fmt::format(
          "CALL procedure YIELD column `{}` already exists in the outer scope; rename it with "
          "YIELD ... AS ...",
          name));
    }
  }
}

void add_yield_columns(std::vector<std::string>& columns, const std::vector<YieldItem>& items) {
  for (const YieldItem& item : items) {
    const std::string_view name = output_name(item);
    // Keeps the header free of repeats: [a, b] with the output names b and c becomes [a, b, c].
    if (std::find(columns.begin(), columns.end(), name) == columns.end()) {
      columns.emplace_back(name);
    }
  }
}

// True for the single blank row that a CALL with nothing before it starts from.
// execute_call_clause uses it to skip a merge that would add nothing.
bool binds_nothing(const ResultRow& row) {
  return row.nodes.empty() && row.edges.empty() && row.paths.empty() && row.projected.empty();
}

// The base is copied first because one incoming row is merged with each row its run produced and
// has to stay unchanged for the next.
ResultRow merge_rows(const ResultRow& base, const ResultRow& other) {
  ResultRow out = base;
  for (const auto& b : other.nodes) out.bind_node(b.name, b.value);
  for (const auto& b : other.edges) out.bind_edge(b.name, b.value);
  for (const auto& b : other.paths) out.bind_path(b.name, b.value);
  for (const auto& b : other.projected) out.bind_value(b.name, b.value);
  return out;
}

RowSet execute_call_clause(CypherExecutor& exec, const CallClause& clause, RowSet rows) {
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  const std::string lowered = lowered_procedure_name(clause.procedure_name);
  const std::vector<YieldItem> items =
      resolve_procedure_call(lowered, clause.procedure_name, clause.yield_items);
  // Must see `rows` before this clause adds its own columns to them.
  check_yield_clash(rows, items);
  if (lowered == kClusterName) {
    // Once over all rows, with the parameters evaluated against an empty row; its rows replace
    // the incoming ones.
    ProcedureParams params = evaluate_named_expressions(exec, clause.parameters, ResultRow{});
    std::vector<ResultRow> produced = execute_cluster_procedure(exec, params, items, rows.rows);
    if (std::optional<std::string> over = check_procedure_budget(exec, lowered, produced.size()))
      fail(std::move(*over));
    // The incoming variables end here: after cluster, the output names of `items` are the columns
    // left for later clauses.
    rows.columns.clear();
    add_yield_columns(rows.columns, items);
    rows.rows = std::move(produced);
    return rows;
  }
  // Tested before the loop, so the refusal comes even when there are no incoming rows and before
  // any parameter is evaluated.
  if (procedure_call_mutates(clause.procedure_name)) {
    fail(fmt::format(
        "Procedure '{}' changes graph state and cannot run on the read path. Run it as its own "
        "statement on a writable graph — a read-only transaction or a read-only graph cannot "
        "execute it.",
        lowered));
  }
  // Done outside the loop so that a CALL over zero rows still returns its full column list.
  add_yield_columns(rows.columns, items);

  const std::string join_label = fmt::format("CALL {} row join", lowered);
  const bool runs_listing = listed(kStoreListingNames, lowered);
  std::vector<ResultRow> joined;
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    if (is_check_position(i)) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    const ResultRow& row = rows.rows[i];
    // Built anew for each row, since the argument map may refer to that row's variables. A run
    // that completes or changes its parameters therefore cannot affect the next one.
    ProcedureParams params = evaluate_named_expressions(exec, clause.parameters, row);
    std::vector<ResultRow> produced;
    // The leading underscore matches db.node_text_index.list and db.relationship_text_index.list;
    // the four embedding names in the table take the branch below.
    if (runs_listing && lowered.find("_text_index.") != std::string::npos) {
      produced = list_text_index_rows(exec.graph(), lowered, params, items);
      if (std::optional<std::string> over = check_procedure_budget(exec, lowered, produced.size()))
        fail(std::move(*over));
    } else if (runs_listing) {
      produced = run_embedding_listing_procedure(exec, lowered, params, items);
      if (std::optional<std::string> over = check_procedure_budget(exec, lowered, produced.size()))
        fail(std::move(*over));
    } else {
      produced = execute_call(exec, lowered, items, params, clause.procedure_name);
    }
    // Charged before the rows are appended, so going over the budget stops the join before the
    // merged copies are made. Three incoming rows with 10 results each are charged as 0 plus 10,
    // 10 plus 10 and 20 plus 10.
    charge_row_budget(budget_of(exec), joined.size(), produced.size(), join_label);
    if (binds_nothing(row)) {
      // A standalone CALL: the produced rows are the joined rows as they are.
      if (joined.empty()) {
        // The first batch is taken over whole; later ones are moved in row by row.
        joined = std::move(produced);
      } else {
        joined.reserve(joined.size() + produced.size());
        std::move(produced.begin(), produced.end(), std::back_inserter(joined));
      }
      continue;
    }
    joined.reserve(joined.size() + produced.size());
    // Works as an inner join: an incoming row whose run returns nothing drops out of the result.
    // Two rows with 0 and 3 results leave 3 rows.
    for (const ResultRow& p : produced) joined.push_back(merge_rows(row, p));
  }
  rows.rows = std::move(joined);
  return rows;
}

}  // namespace tovlex::cypher
