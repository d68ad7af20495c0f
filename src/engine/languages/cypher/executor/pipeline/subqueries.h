// UNION, INTERSECT and EXCEPT, and CALL { } subqueries.
//
// A set operation combines the rows produced so far (the left arm's RETURN) with the table of
// the right arm, run as a statement of its own. A CALL subquery runs its body once per incoming
// row, seeded with the imported variables, and joins the incoming row with every row the body
// returns for it.
#pragma once

#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/pipeline/clause_pipeline.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {
class CypherExecutor;
}

namespace tovlex::cypher::pipeline {

// Combines `left` with `right` by `kind`: UNION appends the right rows (and removes repeated rows
// unless `all`), INTERSECT keeps the left rows found on the right, EXCEPT those not found there;
// the last two always remove repeats. Rows are compared by their values under the output
// columns. Fails when the two sides name different columns.
RowSet union_pipeline(CypherExecutor& exec, UnionKind kind, bool all, RowSet left,
                      QueryResult right);

// Runs the right arm of `clause` as a whole statement on `exec` and combines it with `left`.
RowSet execute_union_branch(CypherExecutor& exec, const UnionClause& clause, RowSet left);

// The same inside a CALL subquery body: the arm runs over the body's seed row.
RowSet execute_union_branch_in_subquery(CypherExecutor& exec, const UnionClause& clause,
                                        RowSet left, const PipelineOptions& context);

// The whole CALL { } clause over `rows`; `outer_scope` holds the variables bound at the CALL.
RowSet execute_call_subquery_rows(CypherExecutor& exec, const SubqueryImport& import,
                                  const CypherQuery& body, RowSet rows,
                                  const NameSet& outer_scope);

// Every variable bound in any of the rows (nodes, relationships, paths, projected values).
NameSet variables_bound_in_rows(const std::vector<ResultRow>& rows);

// The seed row of a body run: each of `names` copied from `outer` (node, relationship, path,
// non-null value, in that order of precedence); a name bound to nothing becomes a node that
// matches nothing when it anchors a pattern of the body (`anchored`), else a Null value.
ResultRow build_call_seed_row(const ResultRow& outer, const std::vector<std::string>& names,
                              const std::vector<std::string>& anchored);

// The names of `names` used as node or relationship variables by a MATCH or OPTIONAL MATCH of
// `clauses` (and of UNION arms when `into_union_arms`), first appearance first, each once.
std::vector<std::string> collect_anchored_imports(const std::vector<Clause>& clauses,
                                                  const std::vector<std::string>& names,
                                                  bool into_union_arms);

// The bare, unaliased variables of a leading WITH, in order; empty without one.
std::vector<std::string> leading_with_imports(const std::vector<Clause>& clauses);

// Sets projected value `columns[i]` to `values[i]` for every i both lists have.
void project_columns_into_row(ResultRow& row, const std::vector<Value>& values,
                              const std::vector<std::string>& columns);

// Moves the child's routes, then its warnings, into `outer`, each listed once.
void absorb_notes(CypherExecutor& outer, CypherExecutor& child);

}  // namespace tovlex::cypher::pipeline
