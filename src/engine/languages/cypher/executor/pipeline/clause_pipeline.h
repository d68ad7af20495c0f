// The loop that runs the clauses of one plan over a row set.
//
// For every clause it checks the deadline, skips a MATCH that has no input rows, seeds one empty
// row before a first clause that computes from nothing (RETURN 1), folds the WHERE that follows a
// first MATCH into the matcher, runs the clause, records its PROFILE line, re-binds the imported
// variables of a subquery body and checks the size of the new row set against the row budget.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {
class CypherExecutor;
}

namespace tovlex::cypher::pipeline {

// How a plan relates to an enclosing CALL { } subquery.
enum class SubqueryMode : std::uint8_t {
  // The body of a CALL subquery.
  CallBody = 0,
  // A CALL body whose UNION arms import through their own importing WITH.
  CallBodyArmImports = 1,
  // Not a subquery body.
  None = 2,
};

struct PipelineOptions {
  // PROFILE lines are appended here when present.
  std::vector<ProfileRow>* profile = nullptr;
  // The seed row of a CALL (x, y) or CALL (*) body: the `imports` it binds are bound again after
  // every step, so a WITH inside the body cannot drop them.
  const ResultRow* seed_row = nullptr;
  // A subquery body's incoming row and the variables it imports.
  const ResultRow* outer_row = nullptr;
  std::vector<std::string> imports;
  SubqueryMode mode = SubqueryMode::None;
  // Variables bound before the plan starts.
  NameSet in_scope;
};

// Runs every clause of `query` over `rows`. A failing step throws; its partial rows are dropped
// and the PROFILE lines already appended stay in the sink.
RowSet clause_pipeline(CypherExecutor& exec, const CypherQuery& query, RowSet rows,
                       const PipelineOptions& options);

// Copies the seed row's binding of every name in `names` (node, relationship, path and projected
// value, each looked up by name) into every row, replacing or appending. Names the seed row does
// not bind are left alone.
void bind_imports_into_rows(std::vector<ResultRow>& rows, const ResultRow& seed,
                            const std::vector<std::string>& names);

// The variables the sort items of clause `i + 1` read, when that clause is ORDER BY (in order of
// first appearance, each once); else nothing.
std::vector<std::string> order_by_variables_after(std::span<const Clause> clauses,
                                                  std::size_t i);

}  // namespace tovlex::cypher::pipeline
